"""One call over HTTP against scripted pools: what reaches the pool (submit
arguments, limits), how every outcome becomes an answer, X-Request-Id on
every response, the access log, and the operations endpoints while calls
run."""

import json
import re
import threading
import unittest

from gateway_fixture import EVENT_LIMIT, Gateway, Keys, descriptor

SERVICES = {
    "echo": descriptor("ECHO", **{"content-type": "text/plain; charset=utf-8"}),
    "call": descriptor("CALL", **{"worker-timeout": 9}),
    "unlimited": descriptor("CALL", **{"worker-timeout": 0}),
    "sleep": descriptor("SLEEP"),
    "post_only": descriptor("CALL", methods=["POST"]),
    "get_only": descriptor("CALL", methods=["GET"]),
    "bad_methods": descriptor("CALL", methods=["POST", "TRACE"]),
}
OUTCOMES = ["FAIL", "BAD_REQUEST", "BAD_SESSION", "STATUS_302", "TIMEOUT", "LOST", "FULL",
            "EXPIRED", "NOTREADY", "STOPPING"]
for program in OUTCOMES:
    SERVICES[program.lower()] = descriptor(program)

RESOURCES = {"demo": {"PATH_AMBIENTE": "services/demo", "CODE_PREFIX": "/srv/lib",
                      "SW_TEMP": None}}


class CallsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = Keys()
        config = {"devel_session": {"ses": {"sub": "dev"}}, "vnl_proxies": {"127.0.0.1": {}}}
        cls.gateway = Gateway(cls.keys, config=config, resources=RESOURCES, services=SERVICES)
        cls.debug = Gateway(cls.keys, config=dict(config, vnl_debug=True), resources=RESOURCES,
                            services=SERVICES, http=True)

    @classmethod
    def tearDownClass(cls):
        cls.gateway.stop()
        cls.debug.stop()

    def test_the_pool_gets_the_descriptor_session_resources_and_request(self):
        status, headers, body = self.gateway.request(
            "PUT", "/demo/call?a=1&b=%20", body=b'{"n": 1}',
            headers={"Content-Type": "application/json", "X-Request-Id": "call-1",
                     "X-Forwarded-For": "203.0.113.9, 127.0.0.1"})
        self.assertEqual(status, 200, body)
        seen = json.loads(body)
        svc = seen["args"]["SVC"]
        self.assertEqual((svc["program"], svc["worker-timeout"], svc["_path_json"]),
                         ("CALL", 9, "call.json"))
        self.assertEqual(svc["_service_json"], self.gateway.path("services/demo/call.json"))
        self.assertEqual(seen["args"]["RES"], RESOURCES["demo"])
        self.assertEqual(seen["args"]["SES"], {
            "ses": {"sub": "dev"},
            "http": {"method": "PUT", "path": "/demo/call", "query": "a=1&b=%20",
                     "content_type": "application/json", "remote": "203.0.113.9"}})
        self.assertEqual(list(seen["args"]), ["SVC", "SES", "RES"])
        self.assertEqual(seen["request"], '{"n": 1}')
        self.assertEqual((seen["request_id"], seen["environment"], seen["service"]),
                         ("call-1", "demo", "call"))
        self.assertEqual((seen["time_limit"], seen["wait_limit"], seen["reply_limit"]),
                         (9, 9, 123))
        self.assertEqual(headers["x-request-id"], "call-1")

    def test_a_service_takes_the_methods_its_descriptor_allows(self):
        standard = "GET, HEAD, POST, PUT, DELETE, PATCH, OPTIONS"
        cases = [
            ("TRACE", "/demo/call", 405, standard),
            ("CONNECT", "/demo/call", 405, standard),
            ("GET", "/demo/post_only", 405, "POST"),
            ("POST", "/demo/get_only", 405, "GET, HEAD"),
            ("POST", "/demo/post_only", 200, None),
            ("HEAD", "/demo/get_only", 200, None),
            ("OPTIONS", "/demo/call", 200, None),
            ("PATCH", "/demo/call", 200, None),
        ]
        for method, path, expected, allow in cases:
            with self.subTest(method=method, path=path):
                status, headers, body = self.gateway.request(method, path)
                self.assertEqual(status, expected, body)
                if allow:
                    self.assertEqual(headers["allow"], allow)
                    self.assertNotIn(b"args", body)  # no program ran
        status, _, problem = self.gateway.problem("POST", "/demo/bad_methods")
        self.assertEqual(status, 500)
        self.gateway.wait_for_log(r"error %s.*methods" % problem["error_id"])

    def test_a_service_without_time_limit_waits_by_the_configured_limits(self):
        seen = json.loads(self.gateway.request("GET", "/demo/unlimited")[2])
        # worker_timeout 7 bounds the wait for a worker, res_timeout 123 the reply.
        self.assertEqual((seen["time_limit"], seen["wait_limit"], seen["reply_limit"]),
                         (0, 7, 123))

    def test_replies_pass_with_the_descriptor_content_type_byte_for_byte(self):
        body = bytes(range(256))
        status, headers, echoed = self.gateway.request("POST", "/demo/echo", body=body)
        self.assertEqual((status, echoed), (200, body))
        self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")

    def test_every_outcome_becomes_its_answer(self):
        cases = {
            "bad_request": (400, "application/json", None),
            "bad_session": (401, "application/json", None),
            "fail": (500, "application/problem+json", None),
            "status_302": (502, "application/problem+json", None),
            "timeout": (504, "application/problem+json", None),
            "lost": (502, "application/problem+json", None),
            "full": (503, "application/problem+json", "1"),
            "expired": (503, "application/problem+json", "1"),
            "notready": (503, "application/problem+json", "5"),
            "stopping": (503, "application/problem+json", "5"),
        }
        for service, (status, content_type, retry_after) in cases.items():
            with self.subTest(service):
                got, headers, body = self.gateway.request("GET", "/demo/" + service)
                self.assertEqual((got, headers["content-type"]), (status, content_type), body)
                self.assertEqual(headers.get("retry-after"), retry_after)
                self.assertTrue(headers["x-request-id"])
        self.assertEqual(self.gateway.request("GET", "/demo/bad_request")[2],
                         b'{"Error": "InvalidRequest"}')

    def test_a_failed_program_is_500_with_an_error_id_and_its_reply_in_the_log(self):
        status, _, problem = self.gateway.problem("GET", "/demo/fail")
        self.assertEqual(status, 500)
        self.assertNotIn("debug", problem)
        line = self.gateway.wait_for_log(r".*error " + problem["error_id"] + r"\b.*")
        self.assertIn('"Exception": "CobolError"', line.group(0))
        self.assertIn(problem["request_id"], line.group(0))
        # With vnl_debug the client sees the worker's reply too.
        status, _, problem = self.debug.problem("GET", "/demo/fail")
        self.assertEqual((status, problem["debug"]["Exception"]), (500, "CobolError"))

    def test_the_request_id_is_taken_when_sane_and_made_otherwise(self):
        cases = {"abc-DEF_1.2:3": True, "x" * 128: True, "x" * 129: False, "a b": False,
                 "a/b": False, "": False, "é": False}
        for offered, kept in cases.items():
            with self.subTest(offered=offered):
                status, headers, _ = self.gateway.request(
                    "GET", "/demo/nothing", headers={"X-Request-Id": offered.encode()})
                self.assertEqual(status, 404)
                self.assertEqual(headers["x-request-id"] == offered, kept)
                self.assertRegex(headers["x-request-id"], r"^[A-Za-z0-9._:-]{1,128}$")
        ids = {self.gateway.request("GET", "/-/health")[1]["x-request-id"] for _ in range(5)}
        self.assertEqual(len(ids), 5)

    def test_operations_answer_while_calls_run_and_count_them(self):
        g = self.debug
        done = {}
        slow = threading.Thread(target=lambda: done.update(
            r=g.request("POST", "/demo/sleep", body=b"1500", headers={"X-Request-Id": "slow-1"})))
        slow.start()
        try:
            status = None
            for _ in range(int(EVENT_LIMIT * 20)):
                status = json.loads(g.request("GET", "/-/status")[2])
                if status["pools"][0]["busy"]:
                    break
            worker = status["pools"][0]["workers"][0]
            self.assertEqual((worker["state"], worker["request_id"], worker["service"]),
                             ("busy", "slow-1", "sleep"))
            self.assertEqual(g.request("GET", "/-/ready")[0], 200)
            self.assertEqual(g.request("GET", "/-/health")[0], 200)
        finally:
            slow.join()
        self.assertEqual(done["r"][0], 200)
        metrics = g.request("GET", "/-/metrics")[2].decode()
        self.assertRegex(metrics, r'vnl_gateway_calls_total\{environment="demo",service="sleep",'
                                  r'status="200"\} 1\n')
        self.assertRegex(metrics, r'vnl_gateway_workers\{kind="cobol",state="idle"\} 2\n')
        self.assertRegex(metrics, r'vnl_gateway_call_duration_seconds_bucket\{le="\+Inf"\} \d+\n')
        self.assertRegex(metrics, r'vnl_gateway_queue_wait_seconds_count \d+\n')
        self.assertRegex(metrics, r'vnl_gateway_queue_depth\{kind="cobol"\} 0\n')

    def test_the_access_log_has_one_line_per_answer(self):
        self.gateway.request("POST", "/demo/echo?secret=1", body=b"12345",
                             headers={"X-Request-Id": "log-me"})
        self.gateway.request("GET", "/nowhere/x", headers={"X-Request-Id": "log-me-too"})
        access = self.gateway.wait_for_access(r" log-me-too\n")
        self.assertRegex(access, r"\n\S+Z 127\.0\.0\.1 POST /demo/echo 200 5 [0-9.]+ 4242 log-me\n")
        self.assertRegex(access, r"\n\S+Z 127\.0\.0\.1 GET /nowhere/x 404 \d+ [0-9.]+ 0 log-me-too\n")
        self.assertNotIn("secret=1", access)


if __name__ == "__main__":
    unittest.main()
