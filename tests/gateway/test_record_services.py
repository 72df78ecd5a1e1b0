"""Record services through vnl_gateway with real pooled workers: the example
services CUSTOMER (a lookup in line-sequential files: a packed balance that
may be negative, a table of orders sized by a count, 404 from the status
field) and GREET, their copybooks beside the descriptors. What the client
gets for good and bad requests, what reaches a worker, the status the
metrics and the access log count, a response record that does not hold what
its copybook says, copybooks changed under a running gateway, and the API
description (/-/openapi.json, /-/docs)."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from decimal import Decimal

from gateway_fixture import Keys, wait_until
from real_workers import EXAMPLES_DIR, RealGateway, service, worker_entry

CUSTOMER_DIR = os.path.join(EXAMPLES_DIR, "customer")
GREET_DIR = os.path.join(EXAMPLES_DIR, "greet")

CUSTOMER_RECORD = {"request": "CUSTREQ.cpy", "response": "CUSTRES.cpy",
                   "prefix": ["CQ-", "CR-"], "status": "CR-STATUS"}
GREET_RECORD = {"request": "GREETREQ.cpy", "response": "GREETRES.cpy"}

SERVICES = {
    "customer": service("CUSTOMER", record=CUSTOMER_RECORD),
    "greet": service("GREET", record=GREET_RECORD),
    # GREET's response read with a copybook that takes its text for digits.
    "misread": service("GREET", record={"request": "GREETREQ.cpy", "response": "MISREAD.cpy"}),
    "changing": service("GREET", record={"request": "GREETREQ.cpy", "response": "CHANGING.cpy"}),
    "broken": service("GREET", record={"request": "GREETREQ.cpy", "response": "BROKEN.cpy"}),
    "batch": service("GREET", wait=False, record=GREET_RECORD),
}

ADA = {
    "customer_id": 1001, "name": "Ada Lovelace", "city": "London",
    "balance": Decimal("1250.50"), "credit_limit": Decimal("5000.00"), "error": "",
    "order_count": 3,
    "orders": [
        {"order_id": 9012, "order_date": "2024-11-30", "amount": Decimal("199.90")},
        {"order_id": 8770, "order_date": "2024-10-02", "amount": Decimal("50.00")},
        {"order_id": 8012, "order_date": "2024-08-17", "amount": Decimal("-12.50")},
    ],
}


def decimal_json(body):
    return json.loads(body, parse_float=Decimal)


class RecordServicesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = Keys()
        g = cls.gateway = RealGateway(cls.keys, SERVICES, workers={"cobol": worker_entry()},
                                      start=False)
        root = g.path("services", "demo")
        for directory in (CUSTOMER_DIR, GREET_DIR):
            for name in os.listdir(directory):
                if name.endswith(".cpy"):
                    shutil.copy(os.path.join(directory, name), root)
        shutil.copy(os.path.join(GREET_DIR, "GREETRES.cpy"), os.path.join(root, "CHANGING.cpy"))
        with open(os.path.join(root, "MISREAD.cpy"), "w") as f:
            f.write("       01 MISREAD.\n          05 GREETING PIC 9(18).\n")
        with open(os.path.join(root, "BROKEN.cpy"), "w") as f:
            f.write("       01 BROKEN.\n          05 GREETING PIC X(60) USAGE.\n")
        g.resources["demo"]["DD_CUSTOMERS"] = os.path.join(CUSTOMER_DIR, "customers.dat")
        g.resources["demo"]["DD_ORDERS"] = os.path.join(CUSTOMER_DIR, "orders.dat")
        g.write_resources()
        g.start()

    @classmethod
    def tearDownClass(cls):
        cls.gateway.stop()

    def setUp(self):
        self.gateway.wait_idle()

    def calls_served(self):
        return sum(w["calls"] for w in self.gateway.status()["workers"])

    def post(self, path, value):
        body = value if isinstance(value, (bytes, str)) else json.dumps(value)
        return self.gateway.request("POST", path, body=body,
                                    headers={"Content-Type": "application/json"})

    def test_a_known_customer_comes_back_whole_with_its_orders(self):
        status, headers, body = self.post("/demo/customer", {"customer_id": 1001})
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["content-type"], "application/json")
        self.assertEqual(decimal_json(body), ADA)

        # GET: the query fills the top-level fields, percent-decoded.
        status, _, body = self.gateway.request("GET", "/demo/customer?customer_id=%31002&max_orders=1")
        self.assertEqual(status, 200, body)
        reply = decimal_json(body)
        self.assertEqual(reply["balance"], Decimal("-432.17"))
        self.assertEqual(reply["orders"], [{"order_id": 9031, "order_date": "2024-12-01",
                                            "amount": Decimal("1200.00")}])
        self.assertNotIn("status", reply)

    def test_the_program_sets_the_status_and_the_metrics_count_it(self):
        status, headers, body = self.post("/demo/customer", {"customer_id": 4242})
        self.assertEqual(status, 404, body)
        self.assertEqual(headers["content-type"], "application/json")
        reply = decimal_json(body)
        self.assertEqual(reply["error"], "no customer 004242")
        self.assertEqual(reply["orders"], [])
        _, _, metrics = self.gateway.request("GET", "/-/metrics")
        self.assertRegex(metrics.decode(), r'environment="demo",service="customer",'
                                           r'status="404"\} [1-9]')
        # The access log is written behind the reply.
        wait_until(self.gateway.access_text, lambda text: " POST /demo/customer 404 " in text,
                   "the access log line of the 404")

    def test_every_fault_of_a_request_is_listed_and_no_worker_is_involved(self):
        before = self.calls_served()
        status, headers, problem = self.gateway.problem(
            "POST", "/demo/customer",
            body=json.dumps({"customer_id": "12a", "max_orders": 100, "nickname": "x"}),
            headers={"Content-Type": "application/json"})
        self.assertEqual(status, 400)
        faults = {f["pointer"]: f for f in problem["errors"]}
        self.assertEqual(set(faults), {"/customer_id", "/max_orders", "/nickname"})
        self.assertEqual(faults["/customer_id"]["code"], "not_a_number")
        self.assertEqual(faults["/max_orders"]["code"], "too_many_digits")
        self.assertEqual(faults["/max_orders"]["offset"], 6)
        self.assertIn("CQ-MAX-ORDERS", faults["/max_orders"]["field"])
        self.assertEqual(faults["/nickname"]["code"], "unknown_member")

        for path, body in (("/demo/customer", "[1, 2]"), ("/demo/customer", "{"),
                           ("/demo/customer?customer_id=-1", None)):
            method = "GET" if body is None else "POST"
            status, _, problem = self.gateway.problem(method, path, body=body)
            self.assertEqual(status, 400, (path, body, problem))
            self.assertTrue(problem["errors"], problem)
        self.assertEqual(self.calls_served(), before)

    def test_a_record_service_without_members_takes_the_values_of_its_copybook(self):
        status, _, body = self.post("/demo/greet", b"")
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body), {"greeting": "Hello, world!", "greet_user": "nobody",
                                            "name_length": 5})
        status, _, body = self.post("/demo/greet", {"greet_name": "Ada Lovelace"})
        self.assertEqual(json.loads(body)["greeting"], "Hello, Ada Lovelace!")

    def test_a_response_field_that_does_not_hold_its_picture_is_a_500_with_the_bytes_logged(self):
        status, _, problem = self.gateway.problem("POST", "/demo/misread", body="{}")
        self.assertEqual(status, 500)
        error_id = problem["error_id"]
        self.assertNotIn("GREETING", json.dumps(problem))
        line = self.gateway.wait_for_log(r"[^\n]*" + re.escape(error_id) + r"[^\n]*").group(0)
        self.assertIn("GREETING", line)
        self.assertIn("48656c6c6f", line)  # "Hello" in hex

    def test_a_copybook_changed_under_the_gateway_takes_effect_on_the_next_call(self):
        root = self.gateway.path("services", "demo")
        status, _, body = self.post("/demo/changing", {})
        self.assertIn("greet_user", json.loads(body))
        with open(os.path.join(root, "CHANGING.cpy")) as f:
            text = f.read()
        with open(os.path.join(root, "CHANGING.cpy.new"), "w") as f:
            f.write(text.replace("GREET-USER      PIC X(40)", "CALLER-NAME     PIC X(40)"))
        os.replace(os.path.join(root, "CHANGING.cpy.new"), os.path.join(root, "CHANGING.cpy"))
        status, _, body = self.post("/demo/changing", {})
        self.assertEqual(status, 200, body)
        reply = json.loads(body)
        self.assertEqual(reply["caller_name"], "nobody")
        self.assertNotIn("greet_user", reply)

    def test_a_record_member_that_cannot_be_used_is_a_descriptor_error_named_in_the_log(self):
        status, _, problem = self.gateway.problem("POST", "/demo/broken", body="{}")
        self.assertEqual(status, 500)
        self.gateway.wait_for_log(r"BROKEN\.cpy:2:\d+")
        status, _, problem = self.gateway.problem("POST", "/demo/batch", body="{}")
        self.assertEqual(status, 500)
        self.gateway.wait_for_log(r"batch\.json': a record service must be a pooled service")

    def test_the_openapi_document_describes_every_record_service(self):
        g = self.gateway
        status, headers, body = g.request("GET", "/-/openapi.json")
        self.assertEqual(status, 200, body)
        document = json.loads(body)
        self.assertEqual(document["openapi"], "3.1.0")
        self.assertEqual(set(document["paths"]),
                         {"/demo/customer", "/demo/greet", "/demo/misread", "/demo/changing"})
        post = document["paths"]["/demo/customer"]["post"]
        self.assertEqual(set(post["responses"]), {"200", "400", "401", "500"})
        schemas = document["components"]["schemas"]
        request = schemas["demo.customer.request"]
        self.assertEqual(set(request["properties"]), {"customer_id", "max_orders"})
        response = schemas["demo.customer.response"]
        self.assertNotIn("status", response["properties"])
        self.assertEqual(response["properties"]["orders"]["maxItems"], 10)
        parameters = document["paths"]["/demo/customer"]["get"]["parameters"]
        self.assertEqual({p["name"] for p in parameters}, {"customer_id", "max_orders"})
        # The broken descriptor is left out, and told to the log.
        g.wait_for_log(r"openapi: demo/broken left out")

        status, _, body = g.request("GET", "/-/openapi/demo.json")
        self.assertEqual(status, 200)
        self.assertEqual(set(json.loads(body)["paths"]), set(document["paths"]))
        # The environment is percent-decoded, as in a call's path.
        status, _, encoded = g.request("GET", "/-/openapi/d%65mo.json")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(encoded), json.loads(body))
        status, _, problem = g.problem("GET", "/-/openapi/nowhere.json")
        self.assertEqual(status, 404)
        status, _, problem = g.problem("GET", "/-/openapi/d%6.json")
        self.assertEqual(status, 400)
        status, _, problem = g.problem("POST", "/-/openapi.json", body="{}")
        self.assertEqual(status, 405)

        status, headers, page = g.request("GET", "/-/docs")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        self.assertIn(b"/-/openapi.json", page)

    @unittest.skipUnless(shutil.which("chromium"), "chromium is not installed (scripts/setup)")
    def test_the_docs_page_shows_the_services_in_a_browser(self):
        directory = tempfile.mkdtemp(prefix="vnl_docs_")
        try:
            url = "http://127.0.0.1:%d/-/docs" % self.gateway.port
            browser = ["chromium", "--headless", "--no-sandbox", "--disable-gpu",
                       "--disable-background-networking", "--disable-component-update",
                       "--disable-sync", "--no-first-run", "--disable-dev-shm-usage",
                       "--user-data-dir=" + os.path.join(directory, "profile"),
                       "--virtual-time-budget=10000", "--window-size=1200,1600"]
            dom = subprocess.run(browser + ["--dump-dom", url], capture_output=True,
                                 timeout=120, check=True).stdout.decode()
            for text in ("/demo/customer", "customer_id", "array of object", "maxItems 10",
                         "4 record services"):
                self.assertIn(text, dom)
            screenshot = os.path.join(directory, "docs.png")
            subprocess.run(browser + ["--screenshot=" + screenshot, url], capture_output=True,
                           timeout=120, check=True)
            with open(screenshot, "rb") as f:
                image = f.read()
            self.assertTrue(image.startswith(b"\x89PNG"))
            self.assertGreater(len(image), 10000)
            kept = os.environ.get("VNL_DOCS_SCREENSHOT")
            if kept:
                shutil.copy(screenshot, kept)
        finally:
            shutil.rmtree(directory, ignore_errors=True)


class RecordServicesWithoutSessionTest(unittest.TestCase):
    """Without a devel_session, the document tells nothing to a caller
    without a token, as calls do."""

    def test_the_document_needs_a_session_and_the_page_does_not(self):
        g = RealGateway(Keys(), {"greet": SERVICES["greet"]},
                        config={"devel_session": None}, start=False)
        try:
            del g.config["devel_session"]
            g.write_config()
            g.start()
            status, _, _ = g.problem("GET", "/-/openapi.json")
            self.assertEqual(status, 401)
            status, _, _ = g.request("GET", "/-/docs")
            self.assertEqual(status, 200)
        finally:
            g.stop()


if __name__ == "__main__":
    unittest.main()
