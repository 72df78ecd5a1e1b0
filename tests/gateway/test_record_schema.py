"""The OpenAPI document's request schemas and the gateway agree: every body
the schema accepts, the gateway accepts (the call reaches the program), and
every body it rejects, the gateway rejects with 400. Bodies are generated
here from the schema itself, mostly near its limits (lengths, digits,
decimals, ranges, table sizes, closed values, unknown members, wrong types),
checked with python3-jsonschema, and sent over one keep-alive connection per
copybook. Numbers are read and written as exact decimals on both sides."""

import json
import os
import random
import shutil
import unittest
from decimal import Decimal

import jsonschema

from gateway_fixture import Keys
from real_workers import EXAMPLES_DIR, RealGateway, service, worker_entry

HERE = os.path.dirname(os.path.abspath(__file__))
# A few thousand per copybook; fewer in the sanitizer builds, whose gateway
# is many times slower and which run the same conversions either way.
BODIES = int(os.environ.get("VNL_SCHEMA_BODIES",
                            "500" if os.environ.get("VNL_SANITIZE") else "2000"))

# Each request copybook under test, served by GREET (which ignores its
# request), so that every accepted body is answered 200.
COPYBOOKS = {
    "schema": (os.path.join(HERE, "copybooks", "SCHEMAREQ.cpy"), {"closed": ["KIND"]}),
    "customer": (os.path.join(EXAMPLES_DIR, "customer", "CUSTREQ.cpy"), {"prefix": "CQ-"}),
    "greet": (os.path.join(EXAMPLES_DIR, "greet", "GREETREQ.cpy"), {}),
}

# A table's OCCURS DEPENDING ON count and the table, by member name: given
# together, they must agree, which no JSON Schema keyword says; the bodies
# made here then give the count the table's length.
COUNTS = {"line_count": "order_lines"}

# Disagreements of the record library's schema that are known and left to
# it, by the fault code the gateway gives a body the schema accepts: a
# numeric text with a fraction for a field without decimals (the text
# pattern allows one). Each is counted and printed, not failed; remove an
# entry once the schema says it.
KNOWN_GAPS = {"too_many_decimals"}


def encode(value):
    """JSON text with Decimals written exactly."""
    if isinstance(value, dict):
        return "{" + ", ".join(json.dumps(k) + ": " + encode(v) for k, v in value.items()) + "}"
    if isinstance(value, list):
        return "[" + ", ".join(encode(v) for v in value) + "]"
    if isinstance(value, Decimal):
        return format(value, "f")
    return json.dumps(value)


class Generator:
    """Values for a schema: mostly valid, near the limits, and now and then
    one fault."""

    def __init__(self, document, seed):
        self.document = document
        self.random = random.Random(seed)

    def resolve(self, schema):
        while "$ref" in schema:
            node = self.document
            for key in schema["$ref"].lstrip("#/").split("/"):
                node = node[key]
            schema = node
        return schema

    def types(self, schema):
        kind = schema.get("type", [])
        return kind if isinstance(kind, list) else [kind]

    def value(self, schema, fault_rate):
        schema = self.resolve(schema)
        r = self.random
        faulty = r.random() < fault_rate
        if "anyOf" in schema:
            options = [self.resolve(v) for v in schema["anyOf"]]
            if r.random() < 0.05 and any("null" in self.types(v) for v in options):
                return None
            numbers = [v for v in options if {"number", "integer"} & set(self.types(v))]
            texts = [v for v in options if "string" in self.types(v) and "pattern" in v]
            if numbers and texts and r.random() < 0.2:
                # A numeric text: a number of the field written as text.
                value = self.number(numbers[0], faulty)
                return format(value, "f") if isinstance(value, Decimal) else str(value)
            structured = [v for v in options if "null" not in self.types(v) or
                          len(self.types(v)) > 1]
            return self.value(r.choice(numbers or structured or options), fault_rate)
        if "enum" in schema:
            if faulty:
                return r.choice(["?", "", 7, None, "RW"])
            return r.choice(schema["enum"])
        kinds = [k for k in self.types(schema) if k != "null"]
        kind = kinds[0] if kinds else "string"
        if faulty and r.random() < 0.2:
            return r.choice([{}, [], True, "x" if kind != "string" else 1])
        if kind == "object":
            out = {}
            for name, sub in schema.get("properties", {}).items():
                if r.random() < 0.8:
                    out[name] = self.value(sub, fault_rate)
            for count, table in COUNTS.items():
                if isinstance(out.get(count), (int, str, Decimal)) and isinstance(out.get(table), list):
                    out[count] = len(out[table])
            if faulty:
                out[r.choice(["extra", "Quantity", "item_qty"])] = 1
            return out
        if kind == "array":
            most = schema.get("maxItems", 5)
            count = r.randint(0, most + (2 if faulty else 0))
            return [self.value(schema.get("items", {}), fault_rate / 2) for _ in range(count)]
        if kind in ("integer", "number"):
            return self.number(schema, faulty)
        if kind == "boolean":
            return r.choice([True, False])
        return self.text(schema, faulty)

    def number(self, schema, faulty):
        r = self.random
        low = Decimal(str(schema.get("minimum", -10**6)))
        high = Decimal(str(schema.get("maximum", 10**6)))
        step = Decimal(str(schema.get("multipleOf", 1)))
        choice = r.random()
        if choice < 0.25:
            value = r.choice([low, high])
        elif choice < 0.5:
            value = Decimal(0)
        else:
            steps = int((high - low) / step)
            value = low + step * r.randint(0, max(steps, 0))
        if faulty:
            value = r.choice([high + step, low - step, value + step / 10, -value - step])
        if schema.get("type") == "integer" or "integer" in self.types(schema):
            if value == value.to_integral_value():
                return int(value)
        # Also numeric text, which the gateway takes where a number is.
        if r.random() < 0.1 and not faulty:
            return value
        return value.normalize() if r.random() < 0.5 else value

    def text(self, schema, faulty):
        r = self.random
        most = schema.get("maxLength", 10)
        length = r.choice([0, 1, most, max(most - 1, 0), r.randint(0, most)])
        if faulty:
            length = most + r.randint(1, 3)
        return "".join(r.choice("abcXYZ 09-_") for _ in range(length))


class SchemaAgreementTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        services = {}
        for name, (copybook, options) in COPYBOOKS.items():
            record = {"request": os.path.basename(copybook), "response": "GREETRES.cpy"}
            record.update(options)
            services[name] = service("GREET", record=record)
        g = cls.gateway = RealGateway(Keys(), services, workers={"cobol": worker_entry()},
                                      start=False)
        root = g.path("services", "demo")
        for copybook, _ in COPYBOOKS.values():
            shutil.copy(copybook, root)
        shutil.copy(os.path.join(EXAMPLES_DIR, "greet", "GREETRES.cpy"), root)
        g.start()
        g.wait_idle()
        status, _, body = g.request("GET", "/-/openapi/demo.json")
        assert status == 200, body
        cls.document = json.loads(body, parse_float=Decimal)

    @classmethod
    def tearDownClass(cls):
        cls.gateway.stop()

    def agree(self, name):
        schema = dict(self.document["components"]["schemas"]["demo.%s.request" % name])
        # The component's references resolve in the whole document.
        schema["components"] = self.document["components"]
        validator = jsonschema.Draft202012Validator(schema)
        generator = Generator(self.document, seed=name)
        connection = self.gateway.connection()
        mismatches = []
        accepted = 0
        try:
            for _ in range(BODIES):
                body = generator.value(schema, fault_rate=generator.random.choice([0, 0.05, 0.3]))
                expected = validator.is_valid(body)
                accepted += expected
                text = encode(body)
                status, _, reply = self.gateway.request(
                    "POST", "/demo/" + name, body=text,
                    headers={"Content-Type": "application/json"}, connection=connection)
                # Accepted: the call reached the program (GREET answers
                # 200, or 500 when it echoes request bytes that are no text).
                if (status == 400) == expected:
                    mismatches.append((text, expected, status, reply))
        finally:
            connection.close()
        def known(mismatch):
            text, expected, status, reply = mismatch
            if not expected or status != 400:
                return False
            codes = {f["code"] for f in json.loads(reply)["errors"]}
            return codes <= KNOWN_GAPS
        gaps = [m for m in mismatches if known(m)]
        if gaps:
            print("\n%s: %d bodies the schema accepts hit a known schema gap, such as %s"
                  % (name, len(gaps), gaps[0][0]))
        mismatches = [m for m in mismatches if not known(m)]
        self.assertEqual(mismatches[:5], [],
                         "%d of %d bodies disagree" % (len(mismatches), BODIES))
        # Both sides were exercised.
        self.assertGreater(accepted, BODIES // 10)
        self.assertLess(accepted, BODIES - BODIES // 10)

    def test_schema_and_gateway_agree_on_a_record_of_every_kind_of_field(self):
        self.agree("schema")

    def test_schema_and_gateway_agree_on_the_customer_request(self):
        self.agree("customer")

    def test_schema_and_gateway_agree_on_the_greet_request(self):
        self.agree("greet")


if __name__ == "__main__":
    unittest.main()
