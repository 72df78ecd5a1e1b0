"""Calls through vnl_gateway to real pooled workers running COBOL programs
on the GnuCOBOL runtime: a reply, a failing program, a worker killed during
a call, a program that never returns, a slow call seen on /-/status and in
the log, and calls that wait in the queue."""

import json
import os
import re
import signal
import threading
import time
import unittest

from gateway_fixture import EVENT_LIMIT, Keys
from real_workers import RealGateway, alive, service, wait_gone, worker_entry

SERVICES = {
    "hello": service("HELLO", **{"worker-timeout": 10}),
    "failing": service("FAILING", **{"worker-timeout": 10}),
    "nap": service("NAP", **{"worker-timeout": 10}),
    "forever": service("FOREVER", **{"worker-timeout": 1}),
    "forever_unlimited": service("FOREVER", **{"worker-timeout": 0}),
}


# The first line of a worker log entry as the worker echoes it on its
# standard output: its local time ("Thu Dec 17 22:36:30 2026"), then " - ".
ENTRY_HEAD = r"\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4} - "


def failure_lines(log, error_id, pid, request_id):
    """The gateway log's lines naming `error_id`, and the standard-output
    lines of worker `pid` tagged with `request_id`."""
    lines = log.splitlines()
    tag = "worker %d (cobol) request %s stdout: " % (pid, request_id)
    return ([l for l in lines if error_id in l], [l for l in lines if tag in l])


def in_thread(target):
    """Runs `target` on a thread; the thread's `result` holds its value."""
    thread = threading.Thread(target=lambda: setattr(thread, "result", target()))
    thread.start()
    return thread


class PooledCallsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = Keys()
        # res_timeout bounds the wait for the reply of a call without a limit.
        cls.gateway = RealGateway(cls.keys, SERVICES, config={"res_timeout": 2},
                                  workers={"cobol": worker_entry(pool_size=2)},
                                  args=["--slow-call-ms", "300"])

    @classmethod
    def tearDownClass(cls):
        cls.gateway.stop()

    def setUp(self):
        self.pids = self.gateway.wait_idle()

    def replaced(self, pid):
        """Waits until the pool is whole again without `pid`."""
        wait_gone(pid)
        self.assertNotIn(pid, self.gateway.wait_idle())

    def test_hello_answers_get_and_post(self):
        g = self.gateway
        status, headers, body = g.request("GET", "/demo/hello")
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["content-type"], "application/json")
        reply = json.loads(body)
        self.assertEqual(reply["greeting"], "Hello, world!")
        self.assertEqual(reply["session"]["http"]["method"], "GET")
        status, headers, body = g.request("POST", "/demo/hello", body=b'{"name": "Ada"}',
                                          headers={"X-Request-Id": "hello-post"})
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["greeting"], "Hello, Ada!")
        self.assertEqual(headers["x-request-id"], "hello-post")
        access = g.wait_for_access(r" hello-post\n")
        line = [l for l in access.splitlines() if "hello-post" in l][0]
        self.assertTrue(any(str(pid) in line.split() for pid in self.pids), line)

    def test_a_failing_program_is_500_with_an_error_id_and_its_worker_is_replaced(self):
        g = self.gateway
        before = g.status()["restarts"].get("exit_99", 0)
        status, headers, body = g.problem("POST", "/demo/failing", body=b"overrun",
                                          headers={"X-Request-Id": "fail-1"})
        self.assertEqual(status, 500)
        error_id = body["error_id"]
        self.assertNotIn("debug", body)
        # The full failure reply is in the log, under the error id.
        logged = g.wait_for_log(r"call fail-1 to demo/failing \(program FAILING, worker (\d+)\) "
                                r"failed, error %s: (.*)" % re.escape(error_id))
        failure = json.loads(logged.group(2))
        self.assertEqual(failure["ExitCode"], 6)
        pid = int(logged.group(1))
        ended = g.wait_for_log(r"worker %d \(cobol\) ended with exit code 99 \(after a failed "
                               r"call\); \d+ registered path\(s\) removed; logs kept: (.*)" % pid)
        # Its worker log outlives it, and holds the failure.
        kept = ended.group(1).split(", ")
        worker_log = [path for path in kept if re.search(r"/%d_vnl_[^/]*\.log$" % pid, path)]
        self.assertEqual(len(worker_log), 1, kept)
        with open(worker_log[0], errors="replace") as f:
            self.assertIn("FAILING", f.read())
        # At the default level the failure is that one ERROR line: the worker's
        # echo of its log entry (FAILING displays nothing) is left out.
        errors, echo = failure_lines(g.log_text(), error_id, pid, "fail-1")
        self.assertEqual(len(errors), 1, errors)
        self.assertIn(" ERROR call fail-1 ", errors[0])
        self.assertEqual(echo, [])
        self.replaced(pid)
        self.assertEqual(g.status()["restarts"]["exit_99"], before + 1)
        self.assertEqual(g.request("GET", "/demo/hello")[0], 200)

    def test_a_worker_killed_during_a_call_is_502_and_the_next_call_succeeds(self):
        g = self.gateway
        call = in_thread(lambda: g.problem("POST", "/demo/nap", body=b"8000",
                                           headers={"X-Request-Id": "killed-1"}))
        busy = g.wait_status(lambda p: p["busy"] == 1)
        pid = [w["pid"] for w in busy["workers"] if w.get("request_id") == "killed-1"][0]
        os.kill(pid, signal.SIGKILL)
        call.join(EVENT_LIMIT)
        status, _, problem = call.result
        self.assertEqual(status, 502)
        self.assertIn("signal 9", problem["detail"])
        g.wait_for_log(r"call killed-1 to demo/nap \(program NAP, worker %d \(cobol\)\) ended "
                       r"without a reply after [\d.]+ s: the worker ended during the call" % pid)
        self.replaced(pid)
        self.assertEqual(g.request("POST", "/demo/nap", body=b"1")[:3:2], (200, b"1"))

    def test_a_program_that_never_returns_is_504_and_its_worker_is_ended(self):
        g = self.gateway
        cases = [
            # The worker enforces the service's limit itself and reports TIMEDOUT.
            ("forever", 1.0, "passed its time limit of 1 s", "exit code 84"),
            # No limit of its own: the gateway cancels after res_timeout.
            ("forever_unlimited", 2.0, "no reply within 2 s", "exit code 84"),
        ]
        for name, limit, detail, end in cases:
            with self.subTest(name):
                pids = g.wait_idle()
                started = time.monotonic()
                status, _, problem = g.problem("GET", "/demo/" + name)
                took = time.monotonic() - started
                self.assertEqual(status, 504, problem)
                self.assertIn(detail, problem["detail"])
                self.assertGreaterEqual(took, limit)
                logged = g.wait_for_log(r"call %s to demo/%s \(program FOREVER, worker (\d+) "
                                        r"\(cobol\)\) ended without a reply after"
                                        % (problem["request_id"], name))
                pid = int(logged.group(1))
                self.assertIn(pid, pids)
                g.wait_for_log(r"worker %d \(cobol\) ended with %s" % (pid, end))
                self.replaced(pid)

    def test_a_slow_call_shows_on_status_and_in_the_log_while_it_runs(self):
        g = self.gateway
        call = in_thread(lambda: g.request("POST", "/demo/nap", body=b"1500",
                                           headers={"X-Request-Id": "slow-1"}))
        g.wait_for_log(r"call slow-1 to demo/nap \(program NAP, worker \d+ \(cobol\)\) still "
                       r"running after 0\.[3-9]")
        busy = g.status()
        worker = [w for w in busy["workers"] if w["state"] == "busy"][0]
        self.assertEqual((worker["request_id"], worker["service"]), ("slow-1", "demo/nap"))
        # The log counts from the call's arrival, the status from the moment
        # the worker took it: only a clearly running call is asserted here.
        self.assertGreater(worker["elapsed"], 0.1)
        self.assertGreater(worker["rss_kib"], 0)
        call.join(EVENT_LIMIT)
        self.assertEqual(call.result[0], 200)
        self.assertEqual(call.result[2], b"1500")


class QueueTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = Keys()
        services = {"nap": service("NAP", **{"worker-timeout": 10}),
                    "nap_hurried": service("NAP", **{"worker-timeout": 0.5})}
        cls.gateway = RealGateway(cls.keys, services,
                                  workers={"cobol": worker_entry(pool_size=1, queue_size=4)})

    @classmethod
    def tearDownClass(cls):
        cls.gateway.stop()

    def test_calls_beyond_the_workers_wait_in_order_and_beyond_the_queue_get_503(self):
        g = self.gateway
        g.wait_idle()
        finished = []

        def call(path, body):
            result = g.request("POST", path, body=body)
            finished.append(body)
            return result

        first = in_thread(lambda: call("/demo/nap", b"1500"))
        g.wait_status(lambda p: p["busy"] == 1)
        queued = []
        # The second call may wait 0.5 s at most (its worker-timeout).
        for path, body in [("/demo/nap", b"101"), ("/demo/nap_hurried", b"102"),
                           ("/demo/nap", b"103"), ("/demo/nap", b"104")]:
            queued.append(in_thread(lambda path=path, body=body: call(path, body)))
            n = len(queued)
            g.wait_status(lambda p: p["queue_length"] == n or p["busy"] == 0)
        pool = g.status()
        self.assertEqual(pool["queue_length"], 4)
        self.assertGreater(pool["oldest_wait"], 0)
        status, headers, problem = g.problem("POST", "/demo/nap", body=b"105")
        self.assertEqual(status, 503)
        self.assertEqual(headers["retry-after"], "1")
        self.assertIn("queue is full", problem["detail"])

        for thread in [first] + queued:
            thread.join(EVENT_LIMIT)
        self.assertEqual(first.result[:3:2], (200, b"1500"))
        hurried = queued[1].result
        self.assertEqual(hurried[0], 503)
        self.assertEqual(hurried[1]["retry-after"], "1")
        self.assertIn(b"no worker became free", hurried[2])
        self.assertEqual([t.result[:3:2] for t in queued[0:1] + queued[2:]],
                         [(200, b"101"), (200, b"103"), (200, b"104")])
        self.assertEqual(finished, [b"102", b"1500", b"101", b"103", b"104"])
        self.assertEqual(g.status()["queue_length"], 0)


class DebugLogTest(unittest.TestCase):
    """With --debug the worker's echo of its log reaches the gateway log."""

    def test_a_failed_call_logs_the_workers_echo_at_debug(self):
        keys = Keys()
        g = RealGateway(keys, {"failing": SERVICES["failing"]},
                        workers={"cobol": worker_entry(pool_size=1)}, args=["--debug"])
        try:
            g.wait_idle()
            status, _, body = g.problem("POST", "/demo/failing", body=b"overrun",
                                        headers={"X-Request-Id": "debug-1"})
            self.assertEqual(status, 500)
            logged = g.wait_for_log(r"ERROR call debug-1 to demo/failing \(program FAILING, "
                                    r"worker (\d+)\) failed, error %s: "
                                    % re.escape(body["error_id"]))
            pid = int(logged.group(1))
            g.wait_for_log(r"DEBUG worker %d \(cobol\) request debug-1 stdout: %s"
                           % (pid, ENTRY_HEAD))
            g.wait_for_log(r"worker %d \(cobol\) ended with exit code 99" % pid)
            errors, echo = failure_lines(g.log_text(), body["error_id"], pid, "debug-1")
            self.assertEqual(len(errors), 1, errors)
            # Every line of the entry, its traceback's too, is the echo.
            self.assertGreater(len(echo), 1, echo)
            self.assertEqual([l for l in echo if " DEBUG worker " not in l], [])
        finally:
            g.stop()


if __name__ == "__main__":
    unittest.main()
