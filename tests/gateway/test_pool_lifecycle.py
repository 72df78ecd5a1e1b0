"""vnl_gateway with real pooled workers over time: reloads while calls run
(to a larger pool, then to workers that cannot start) lose no call, and
many calls leave nothing behind (file descriptors, files below path_temp,
memory). VNL_LEAK_CALLS sets how many calls the leak check makes (default
3000; 100000 for a long run by hand)."""

import json
import os
import signal
import threading
import unittest

from gateway_fixture import Keys
from real_workers import RealGateway, alive, service, wait_gone, worker_entry

SERVICES = {"hello": service("HELLO", **{"worker-timeout": 10})}
LEAK_CALLS = int(os.environ.get("VNL_LEAK_CALLS", "3000"))
# A sanitizer's allocator keeps freed memory (quarantine, its own arenas):
# resident sizes mean nothing in such a build.
SANITIZED = bool(os.environ.get("VNL_SANITIZE"))


class CallingClients:
    """Threads that call hello on keep-alive connections until stopped,
    counting every answer by status."""

    path, body = "/demo/hello", b'{"name": "load"}'

    def __init__(self, gateway, threads=3):
        self.gateway = gateway
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.statuses = {}
        self.failures = []
        self.threads = [threading.Thread(target=self._run) for _ in range(threads)]
        for thread in self.threads:
            thread.start()

    def _run(self):
        connection = self.gateway.connection()
        try:
            while not self.stopping.is_set():
                try:
                    status, _, body = self.gateway.request(
                        "POST", self.path, body=self.body, connection=connection)
                except Exception as e:  # a dropped connection is a lost call
                    with self.lock:
                        self.failures.append(repr(e))
                    connection.close()
                    connection = self.gateway.connection()
                    continue
                with self.lock:
                    self.statuses[status] = self.statuses.get(status, 0) + 1
                    if status != 200:
                        self.failures.append("%d %s" % (status, body[:200]))
                    else:
                        self.answered(body)
        finally:
            connection.close()

    def answered(self, body):
        """Called under the lock with the body of each 200."""

    def calls(self):
        with self.lock:
            return sum(self.statuses.values())

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join()


class PoolLifecycleTest(unittest.TestCase):
    def setUp(self):
        self.keys = Keys()
        self.gateway = RealGateway(self.keys, SERVICES, workers={"cobol": worker_entry(pool_size=2)})
        self.addCleanup(self.gateway.stop)

    def test_reloads_under_load_lose_no_call_and_a_pool_that_cannot_start_keeps_the_former(self):
        g = self.gateway
        first = g.wait_idle()
        clients = CallingClients(g)
        self.addCleanup(clients.stop)

        def calls_go_on():
            start = clients.calls()
            g.wait_status(lambda _: clients.calls() >= start + 20)

        calls_go_on()
        # A larger pool: new workers take over once ONLINE, the former retire.
        g.config["vnl_workers"]["cobol"]["pool_size"] = 3
        g.write_config()
        g.signal(signal.SIGHUP)
        g.wait_for_log(r"worker pools reloaded")
        second = g.wait_status(lambda p: p["size"] == 3 and p["starting"] == 0
                               and len(p["workers"]) == 3
                               and not set(w["pid"] for w in p["workers"]) & set(first))
        second = sorted(w["pid"] for w in second["workers"])
        calls_go_on()

        # Workers that cannot start: the reload is refused, the former serve on.
        since = len(g.log_text())
        g.config["vnl_workers"]["cobol"]["pooled_cmd"] = ["/bin/false"]
        g.write_config()
        g.signal(signal.SIGHUP)
        g.wait_for_log(r"worker pools not reloaded, the former workers stay", since=since)
        calls_go_on()
        clients.stop()

        self.assertEqual(clients.failures, [])
        # The refused candidates go; the workers of the second generation stay.
        g.wait_status(lambda p: sorted(w["pid"] for w in p["workers"]) == second)
        for pid in first:
            self.assertFalse(alive(pid), "a former worker %d outlived the reload" % pid)

    def test_a_larger_body_limit_holds_only_once_the_new_workers_take_over(self):
        g = self.gateway
        g.wait_idle()
        former = g.config["max_request_size"]
        body = json.dumps({"name": "x" * (former + former // 2)}).encode()
        status, _, reply = g.request("POST", "/demo/hello", body=body)
        self.assertEqual(status, 413, reply)

        # New workers with larger buffers that cannot start: the former
        # workers and their limit stay.
        since = len(g.log_text())
        g.config["max_request_size"] = 2 * former
        g.config["vnl_workers"]["cobol"]["pooled_cmd"] = ["/bin/false"]
        g.write_config()
        g.signal(signal.SIGHUP)
        g.wait_for_log(r"configuration reloaded", since=since)
        status, _, reply = g.request("POST", "/demo/hello", body=body)
        self.assertEqual(status, 413, reply)
        self.assertIn(b"(%d bytes)" % former, reply)
        g.wait_for_log(r"worker pools not reloaded, the former workers stay", since=since)
        status, _, reply = g.request("POST", "/demo/hello", body=body)
        self.assertEqual(status, 413, reply)

        # Once they can start and have taken over, the body passes.
        since = len(g.log_text())
        g.config["vnl_workers"]["cobol"]["pooled_cmd"] = worker_entry()["pooled_cmd"]
        g.write_config()
        g.signal(signal.SIGHUP)
        g.wait_for_log(r"worker pools reloaded", since=since)
        status, _, reply = g.request("POST", "/demo/hello", body=body)
        self.assertEqual(status, 200, reply)

    def test_many_calls_leave_no_descriptor_file_or_memory_behind(self):
        g = self.gateway
        g.wait_idle()
        connection = g.connection()
        self.addCleanup(connection.close)

        def call(n):
            for i in range(n):
                status, _, body = g.request("POST", "/demo/hello",
                                            body=json.dumps({"name": "n%d" % i}).encode(),
                                            connection=connection)
                self.assertEqual(status, 200, body)

        call(300)  # warm-up: caches, buffers, the allocator's arenas
        fds, entries, rss = g.open_fds(), g.temp_entries(), g.rss_kib()
        call(LEAK_CALLS)
        self.assertEqual(g.open_fds(), fds)
        self.assertEqual(g.temp_entries(), entries)
        # Memory: allow for the allocator's noise, not for growth per call.
        if not SANITIZED:
            self.assertLess(g.rss_kib() - rss, 4096 + LEAK_CALLS // 100,
                            "the gateway grew from %d KiB over %d calls" % (rss, LEAK_CALLS))



class LeftoversTest(unittest.TestCase):
    def test_the_next_start_removes_what_a_killed_gateway_left_and_only_that(self):
        keys = Keys()
        g = RealGateway(keys, SERVICES)
        self.addCleanup(g.stop)
        workers = g.wait_idle()
        killed = g.process.pid
        # The batch jobs' store outlives every gateway on purpose.
        left = set(g.temp_entries()) - {"vnl_gateway_jobs"}
        self.assertIn("vnl_gateway.%d" % killed, left)
        g.process.kill()
        g.process.wait()
        for pid in workers:
            wait_gone(pid)
        self.assertEqual(set(g.temp_entries()) - {"vnl_gateway_jobs"}, left)  # nobody removed them

        # Another gateway of the same path_temp serves meanwhile: its files
        # stay whatever the next start does.
        live = RealGateway(keys, SERVICES, config={"path_temp": g.config["path_temp"]})
        self.addCleanup(live.stop)
        live.wait_idle()
        live.wait_for_log(r"removed what a stopped gateway left: '.*vnl_gateway\.%d'" % killed)
        theirs = set(live.temp_entries()) - left
        self.assertFalse(left & set(live.temp_entries()), live.temp_entries())

        g.stdout.close()
        g.stderr.close()
        g.start()
        g.wait_idle()
        self.assertTrue(theirs <= set(g.temp_entries()), (theirs, g.temp_entries()))
        self.assertEqual(live.request("POST", "/demo/hello", body=b'{"name": "x"}')[0], 200)


def config_file_of(pid):
    """VNL_CONFIG_FILE of a running process."""
    with open("/proc/%d/environ" % pid, "rb") as f:
        for item in f.read().split(b"\0"):
            if item.startswith(b"VNL_CONFIG_FILE="):
                return item.split(b"=", 1)[1].decode()
    raise AssertionError("process %d has no VNL_CONFIG_FILE" % pid)


class BrokenConfigurationTest(unittest.TestCase):
    def test_a_broken_configuration_file_under_load_keeps_the_pool_serving(self):
        # Workers are recycled every few calls, so new ones keep starting
        # while the file is broken.
        keys = Keys()
        g = RealGateway(keys, SERVICES, workers={"cobol": worker_entry(pool_size=2, max_calls=15)},
                        config={"config_autoreload": 1})
        self.addCleanup(g.stop)
        g.wait_idle()
        with open(g.path("config.json")) as f:
            accepted = json.load(f)
        clients = CallingClients(g)
        self.addCleanup(clients.stop)

        since = len(g.log_text())
        g.write_config('{"service_name": "half-written", "listen_po')
        g.wait_for_log(r"reload failed, the former configuration stays", since=since)
        before = set(w["pid"] for w in g.status()["workers"])
        start = clients.calls()

        def serving(pool):
            return [w for w in pool["workers"] if w["state"] in ("idle", "busy")]
        # The pool stays full of workers started since, ONLINE on what the
        # gateway accepted.
        pool = g.wait_status(lambda p: clients.calls() >= start + 100 and len(serving(p)) == 2
                             and not set(w["pid"] for w in serving(p)) & before)
        for worker in serving(pool):
            snapshot = config_file_of(worker["pid"])
            self.assertTrue(snapshot.startswith(g.config["path_temp"] + "/"), snapshot)
            with open(snapshot) as f:
                self.assertEqual(json.load(f), accepted)

        # The next valid save is taken.
        since = len(g.log_text())
        g.config["vnl_workers"]["cobol"]["pool_size"] = 3
        g.write_config()
        g.wait_for_log(r"worker pools reloaded", since=since)
        g.wait_status(lambda p: p["size"] == 3 and len(serving(p)) == 3)
        clients.stop()
        self.assertEqual(clients.failures, [])

if __name__ == "__main__":
    unittest.main()
