"""Sessions over HTTP: only a verified bearer token (or, without any
Authorization header, the devel session) makes a session; every other token
is 401 and reaches no worker. The descriptor's audience is checked (403).
The session document the program gets is built by the gateway."""

import json
import time
import unittest

from gateway_fixture import (EVENT_LIMIT, Gateway, Keys, descriptor, epoch, parse_responses,
                             read_response, read_until_closed, token_es256, token_hs256,
                             token_rs256, token_unsigned)

MIN_IAT = 1_000_000_000


class SessionsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = k = Keys()
        services = {
            "call": descriptor("CALL"),
            "other": descriptor("CALL", audience=["urn:other", "urn:more"]),
        }
        cls.gateway = Gateway(k, services=services, config={
            "jwt_public_key_data": {"*": k.public_pem(k.rsa_public),
                                    "ec.example": k.public_pem(k.ec_public)},
            "session_min_iat": MIN_IAT,
        })
        cls.devel = Gateway(k, services=services, config={
            "jwt_public_key_data": k.public_pem(k.rsa_public),
            "devel_session": {"ses": {"sub": "developer", "environ": {"DEMO": "1"}}},
        })

    @classmethod
    def tearDownClass(cls):
        cls.gateway.stop()
        cls.devel.stop()

    @staticmethod
    def claims(**changes):
        now = epoch()
        value = {"sub": "ada", "aud": "urn:briselws", "iat": now - 5, "exp": now + 300,
                 "environ": {"USER_LEVEL": "7"}}
        value.update(changes)
        return {k: v for k, v in value.items() if v is not None}

    def call(self, gateway, token=None, path="/demo/call", host=None, authorization=None):
        headers = {}
        if token is not None:
            headers["Authorization"] = "Bearer " + token
        if authorization is not None:
            headers["Authorization"] = authorization
        if host:
            headers["Host"] = host
        return gateway.request("POST", path, body=b"{}", headers=headers)

    def test_a_verified_token_becomes_the_session_of_the_call(self):
        claims = self.claims()
        status, _, body = self.call(self.gateway, token_rs256(self.keys.rsa, claims))
        self.assertEqual(status, 200, body)
        ses = json.loads(body)["args"]["SES"]
        self.assertEqual(ses["ses"], claims)
        self.assertEqual(ses["http"], {"method": "POST", "path": "/demo/call", "query": "",
                                       "content_type": "", "remote": "127.0.0.1"})

    def test_tokens_that_must_not_make_a_session_get_401(self):
        k, now = self.keys, epoch()
        with open(k.rsa_public, "rb") as f:
            public = f.read()
        tampered = token_rs256(k.rsa, self.claims()).split(".")
        tampered[1] = token_rs256(k.rsa, self.claims(sub="root")).split(".")[1]
        cases = {
            "no token": (None, "no bearer token"),
            "expired": (token_rs256(k.rsa, self.claims(exp=now - 10)), "expired"),
            "not valid yet": (token_rs256(k.rsa, self.claims(nbf=now + 300)), "not valid yet"),
            "issued before session_min_iat": (token_rs256(k.rsa, self.claims(iat=MIN_IAT - 1)),
                                              "session_min_iat"),
            "no iat while session_min_iat is set": (token_rs256(k.rsa, self.claims(iat=None)),
                                                    "session_min_iat"),
            "exp not a number": (token_rs256(k.rsa, self.claims(exp="tomorrow")), "exp"),
            "signed by another key": (token_rs256(k.other_rsa, self.claims()), "signature"),
            "claims changed after signing": (".".join(tampered), "signature"),
            "alg none": (token_unsigned(self.claims()), "algorithm 'none'"),
            "HS256 with the public key as secret": (token_hs256(public, self.claims()),
                                                    "algorithm 'HS256'"),
            "RS256 header on an EC host": (token_rs256(k.rsa, self.claims()), "algorithm"),
            "not a JWT": ("abc.def", "not a signed JWT"),
        }
        for name, (token, detail) in cases.items():
            with self.subTest(name):
                host = "ec.example" if "EC host" in name else None
                status, headers, body = self.call(self.gateway, token, host=host)
                self.assertEqual(status, 401, body)
                self.assertEqual(headers["www-authenticate"], "Bearer")
                self.assertIn(detail, json.loads(body)["detail"])
                self.assertNotIn(b"args", body)

    def test_a_request_that_names_its_credentials_or_host_twice_is_400(self):
        k = self.keys
        bob = "Bearer " + token_rs256(k.rsa, self.claims(sub="bob"))
        alice = "Bearer " + token_rs256(k.rsa, self.claims(sub="alice"))
        cases = {
            "two valid tokens": [("Authorization", bob), ("Authorization", alice)],
            "a valid token and garbage": [("Authorization", bob), ("Authorization", "garbage")],
            "two hosts": [("Host", "ec.example"), ("Host", "x"), ("Authorization", bob)],
        }
        for name, fields in cases.items():
            with self.subTest(name):
                s = self.gateway.socket()
                self.addCleanup(s.close)
                head = "POST /demo/call HTTP/1.1\r\n"
                if all(n != "Host" for n, _ in fields):
                    head += "Host: x\r\n"
                head += "".join("%s: %s\r\n" % field for field in fields)
                s.sendall(head.encode() + b"Content-Length: 2\r\n\r\n{}")
                (response,) = parse_responses(read_until_closed(s))
                status, _, body = response
                self.assertEqual(status, 400, body)
                self.assertIn("more than one", json.loads(body)["detail"])
                self.assertNotIn(b"args", body)

    def test_an_absolute_form_target_names_the_path_and_the_host(self):
        # The host of the target chooses the key: ec.example has the EC one.
        token = token_es256(self.keys.ec, self.claims())
        s = self.gateway.socket()
        self.addCleanup(s.close)
        s.sendall(b"POST http://ec.example:8443/demo/call?x=1 HTTP/1.1\r\nHost: elsewhere\r\n"
                  b"Authorization: Bearer %s\r\nContent-Length: 2\r\n\r\n{}" % token.encode())
        status, _, body = read_response(s)
        self.assertEqual(status, 200, body)
        http = json.loads(body)["args"]["SES"]["http"]
        self.assertEqual((http["path"], http["query"]), ("/demo/call", "x=1"))

    def test_a_key_with_an_issuer_takes_only_that_issuers_tokens(self):
        k = self.keys
        g = Gateway(k, services={"call": descriptor("CALL")}, config={
            "jwt_public_key_data": {"*": k.public_pem(k.rsa_public),
                                    "ec.example": k.public_pem(k.ec_public)},
            "jwt_issuer": {"*": "https://idp.example"},
        })
        self.addCleanup(g.stop)
        cases = [
            (token_rs256(k.rsa, self.claims(iss="https://idp.example")), None, 200),
            (token_rs256(k.rsa, self.claims(iss="https://other.example")), None, 401),
            (token_rs256(k.rsa, self.claims()), None, 401),
            # A key without an issuer takes any.
            (token_es256(k.ec, self.claims(iss="https://other.example")), "ec.example", 200),
        ]
        for token, host, expected in cases:
            with self.subTest(host=host, expected=expected):
                status, _, body = self.call(g, token, host=host)
                self.assertEqual(status, expected, body)
                if expected == 401:
                    self.assertIn("issuer", json.loads(body)["detail"])

    def test_a_token_that_was_verified_before_still_expires(self):
        token = token_rs256(self.keys.rsa, self.claims(exp=epoch() + 2))
        self.assertEqual(self.call(self.gateway, token)[0], 200)
        deadline = time.monotonic() + EVENT_LIMIT
        while self.call(self.gateway, token)[0] == 200:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.2)
        status, _, body = self.call(self.gateway, token)
        self.assertEqual(status, 401)
        self.assertIn("expired", json.loads(body)["detail"])

    def test_a_host_with_an_ec_key_verifies_es256(self):
        status, _, body = self.call(self.gateway, token_es256(self.keys.ec, self.claims()),
                                    host="ec.example:8443")
        self.assertEqual(status, 200, body)

    def test_another_authorization_scheme_is_401_even_with_a_devel_session(self):
        status, _, body = self.call(self.devel, authorization="Basic YWRhOnNlY3JldA==")
        self.assertEqual(status, 401, body)

    def test_the_audience_of_the_service_is_checked(self):
        k = self.keys
        cases = [
            ("/demo/call", "urn:briselws", 200),
            ("/demo/call", ["urn:x", "urn:briselws"], 200),
            ("/demo/call", "urn:other", 403),
            ("/demo/call", None, 403),
            ("/demo/other", "urn:more", 200),
            ("/demo/other", ["urn:briselws"], 403),
        ]
        for path, aud, expected in cases:
            with self.subTest(path=path, aud=aud):
                status, _, body = self.call(self.gateway, token_rs256(k.rsa, self.claims(aud=aud)),
                                            path=path)
                self.assertEqual(status, expected, body)

    def test_the_devel_session_serves_calls_without_authorization_only(self):
        status, _, body = self.call(self.devel, path="/demo/other")
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["args"]["SES"]["ses"],
                         {"sub": "developer", "environ": {"DEMO": "1"}})
        # A token that does not verify never falls back to the devel session.
        status, _, body = self.call(self.devel, token_unsigned(self.claims()))
        self.assertEqual(status, 401, body)
        # A verified one is the session, with its audience checked.
        status, _, body = self.call(self.devel, token_rs256(self.keys.rsa, self.claims()))
        self.assertEqual(json.loads(body)["args"]["SES"]["ses"]["sub"], "ada")

    def test_the_session_is_checked_before_anything_about_services_is_told(self):
        for path in ("/demo/call", "/demo/nothing", "/nowhere/call"):
            with self.subTest(path):
                self.assertEqual(self.call(self.gateway, path=path)[0], 401)


if __name__ == "__main__":
    unittest.main()
