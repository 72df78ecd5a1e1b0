"""Several vnl_gateway nodes sharing one PostgreSQL job store behind nginx,
all real servers started here: jobs seen, fetched and cancelled from any
node, a killed node's running job lost once its lease runs out (never run
again) and its scheduled jobs run elsewhere, a store restart in the middle
of a run, and a bounded chaos run (VNL_CHAOS_JOBS jobs, 300 by default)
while random nodes are killed and started again.

A job's runs are counted from every node's log ("job <id> runs on"), kept
when a node is killed: a job that ran twice shows two such lines."""

import glob
import json
import os
import random
import re
import signal
import subprocess
import threading
import time
import unittest

from gateway_fixture import EVENT_LIMIT, Keys, wait_until
from postgres_cluster import Nginx, PostgresCluster, free_port, postgres_available
from real_workers import RealGateway, service, worker_entry
from test_batch import Users

SERVICES = {"nap": service("NAP", wait=False, **{"worker-timeout": 120})}
TERMINAL = ("done", "failed", "cancelled", "lost")
LEASE = 3


class Node(RealGateway):
    """A gateway on a fixed port (kept across restarts, so nginx finds it
    again) whose logs of earlier runs are kept."""

    def __init__(self, keys, store, config=None):
        self.fixed_port = free_port()
        self.runs = 0
        config = dict(config or {})
        config.update({"batch_store": store, "batch_lease": LEASE, "batch_latency": 1})
        super().__init__(keys, SERVICES, workers={"cobol": worker_entry(pool_size=1)},
                         config=config, start=False)
        self.start()

    def start(self, expect_banner=True):
        self.runs += 1
        for f in (getattr(self, "stdout", None), getattr(self, "stderr", None)):
            if f:
                f.close()
        command = [self.exe, "--config", self.path("config.json"),
                   "--listen", "127.0.0.1:%d" % self.fixed_port, "--http"]
        self.stdout = open(self.path("stdout.log"), "w+b")
        self.stderr = open(self.path("stderr.log"), "w+b")
        self.process = subprocess.Popen(command, stdout=self.stdout, stderr=self.stderr,
                                        cwd=self.dir)
        self.port = self.fixed_port
        wait_until(lambda: self.process.poll() is not None or
                   re.search(r"https?://127\.0\.0\.1:\d+/", self.access_text()),
                   lambda started: started, "the start banner")
        if self.process.poll() is not None:
            raise AssertionError("vnl_gateway ended with %s: %s"
                                 % (self.process.returncode, self.log_text()))

    def log_path(self):
        return self.path("stderr.log")

    def kill(self):
        self.process.kill()
        self.process.wait()
        self.stdout.close()
        self.stderr.close()
        # Keep what this run logged; the next run writes a fresh file.
        os.rename(self.path("stderr.log"), self.path("stderr.%d.log" % self.runs))

    def all_logs(self):
        text = ""
        for path in glob.glob(self.path("stderr*.log")):
            with open(path, "rb") as f:
                text += f.read().decode(errors="replace")
        return text


class Client:
    """Requests to one address (a node or nginx) as the devel user."""

    def __init__(self, port, headers=None):
        self.port = port
        self.headers = headers or {}

    def request(self, method, path, body=None):
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=EVENT_LIMIT)
        try:
            conn.request(method, path, body=body, headers=self.headers)
            response = conn.getresponse()
            return response.status, response.read()
        finally:
            conn.close()

    def submit(self, body):
        status, reply = self.request("POST", "/demo/nap", body)
        assert status == 202, (status, reply)
        return json.loads(reply)["id"]

    def job(self, job_id):
        status, body = self.request("GET", "/-/jobs/" + job_id)
        assert status == 200, (status, body)
        return json.loads(body)

    def wait_end(self, job_id, limit=EVENT_LIMIT):
        return wait_until(lambda: self.job(job_id), lambda j: j["state"] in TERMINAL,
                          "the job's end", limit, pause=0.05)


def runs_of(nodes, job_id):
    return sum(len(re.findall("job %s runs on" % job_id, n.all_logs())) for n in nodes)


def node_running(nodes, job_id):
    def find():
        for n in nodes:
            if re.search("job %s runs on" % job_id, n.log_text()):
                return n
        return None
    return wait_until(find, lambda n: n is not None, "the node running the job")


@unittest.skipUnless(postgres_available(), "PostgreSQL is not installed")
class SeveralNodesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = Keys()
        cls.pg = PostgresCluster()

    @classmethod
    def tearDownClass(cls):
        cls.pg.remove()

    def setUp(self):
        self.pg.psql("DROP TABLE IF EXISTS vnl_jobs, vnl_schema")
        self.users = Users(self.keys)
        self.nodes = []
        self.nginx = None

    def tearDown(self):
        if self.nginx:
            self.nginx.stop()
        for n in self.nodes:
            if n.process.poll() is not None:
                n.start()  # so that stop() judges a clean exit
            n.stop()

    def start_nodes(self, count=3, config=None):
        config = dict(config or {})
        config.update(self.users.config())
        self.nodes = [Node(self.keys, self.pg.uri, config) for _ in range(count)]
        self.nginx = Nginx([n.port for n in self.nodes])
        return Client(self.nginx.port)

    def test_jobs_are_seen_fetched_and_cancelled_through_every_node(self):
        front = self.start_nodes()
        ids = [front.submit(b"%d" % (100 + i)) for i in range(6)]
        for i, job_id in enumerate(ids):
            front.wait_end(job_id)
            for n in self.nodes:
                direct = Client(n.port)
                job = direct.job(job_id)
                self.assertEqual(job["state"], "done", job)
                self.assertEqual(direct.request("GET", "/-/jobs/%s/result" % job_id),
                                 (200, b"%d" % (100 + i)))
            self.assertEqual(runs_of(self.nodes, job_id), 1)
        listed = json.loads(Client(self.nodes[2].port).request("GET", "/-/jobs")[1])["jobs"]
        self.assertEqual([j["id"] for j in listed], list(reversed(ids)))

        # A cancel through one node reaches the worker on another.
        long_job = Client(self.nodes[0].port).submit(b"60000")
        runner = node_running(self.nodes, long_job)
        other = next(n for n in self.nodes if n is not runner)
        status, _ = Client(other.port).request("DELETE", "/-/jobs/" + long_job)
        self.assertIn(status, (200, 202))
        job = Client(other.port).wait_end(long_job, limit=LEASE * 4)
        self.assertEqual(job["state"], "cancelled", job)

    def test_a_killed_node_loses_its_running_job_and_others_run_its_scheduled_ones(self):
        # One running job per user at a time: the rest wait in the store.
        front = self.start_nodes(config={"batch_limits": {"running": {"user": 1}}})
        first = front.submit(b"60000")
        runner = node_running(self.nodes, first)
        waiting = [front.submit(b"%d" % (200 + i)) for i in range(3)]
        runner.kill()
        survivors = [n for n in self.nodes if n is not runner]
        job = Client(survivors[0].port).wait_end(first, limit=LEASE * 5)
        self.assertEqual(job["state"], "lost", job)
        for i, job_id in enumerate(waiting):
            job = Client(survivors[1].port).wait_end(job_id)
            self.assertEqual(job["state"], "done", job)
            self.assertEqual(front.request("GET", "/-/jobs/%s/result" % job_id),
                             (200, b"%d" % (200 + i)))
        runner.start()
        time.sleep(LEASE)  # a restarted node must not take the lost job up again
        for job_id in [first] + waiting:
            self.assertEqual(runs_of(self.nodes, job_id), 1, job_id)

    def test_a_store_restart_in_the_middle_of_a_run_loses_nothing(self):
        front = self.start_nodes(count=2)
        ids = [front.submit(b"%d" % (300 + i * 100)) for i in range(8)]
        self.pg.stop()
        wait_until(lambda: Client(self.nodes[0].port).request("GET", "/-/ready"),
                   lambda r: r[0] == 503 and b"job store" in r[1], "not ready while the store is down")
        # Pooled paths of the gateway go on meanwhile.
        self.assertEqual(Client(self.nodes[0].port).request("GET", "/-/health")[0], 200)
        time.sleep(1)
        self.pg.start()
        wait_until(lambda: Client(self.nodes[0].port).request("GET", "/-/ready")[0],
                   lambda s: s == 200, "ready again")
        for i, job_id in enumerate(ids):
            job = front.wait_end(job_id)
            self.assertEqual(job["state"], "done", job)
            self.assertEqual(front.request("GET", "/-/jobs/%s/result" % job_id),
                             (200, b"%d" % (300 + i * 100)))
            self.assertEqual(runs_of(self.nodes, job_id), 1, job_id)

    def test_chaos_every_job_ends_once_and_none_runs_twice(self):
        total = int(os.environ.get("VNL_CHAOS_JOBS", "300"))
        users = ["u%d" % i for i in range(4)]
        front = self.start_nodes()
        submitted = {}  # id -> body
        lock = threading.Lock()
        stop = threading.Event()

        def chaos():
            rng = random.Random(24)
            while not stop.wait(rng.uniform(2, 4)):
                n = rng.choice(self.nodes)
                n.kill()
                time.sleep(0.5)
                n.start()

        def submitter(k):
            c = Client(self.nginx.port, self.users.headers(users[k], "t%d" % (k % 2)))
            for i in range(k, total, len(users)):
                body = b"%d.%06d" % (i % 3, i)  # a few ms, and unique
                for _ in range(50):
                    try:
                        status, reply = c.request("POST", "/demo/nap", body)
                    except OSError:
                        status = None
                    if status == 202:
                        with lock:
                            submitted[json.loads(reply)["id"]] = body
                        break
                    time.sleep(0.2)

        killer = threading.Thread(target=chaos)
        killer.start()
        started = time.monotonic()
        threads = [threading.Thread(target=submitter, args=(k,)) for k in range(len(users))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        stop.set()
        killer.join()
        for n in self.nodes:
            if n.process.poll() is not None:
                n.start()

        def ends():
            rows = self.pg.psql("SELECT state, count(*) FROM vnl_jobs GROUP BY state")
            return dict(line.split("|") for line in rows.splitlines())
        counts = wait_until(ends, lambda c: "scheduled" not in c and "running" not in c,
                            "every job's end", limit=max(EVENT_LIMIT, total / 5))
        elapsed = time.monotonic() - started
        rows = self.pg.psql("SELECT id, state, encode(result, 'escape') FROM vnl_jobs")
        logs = "".join(n.all_logs() for n in self.nodes)
        runs = {}
        for job_id in re.findall(r"job ([0-9a-f]{32}) runs on", logs):
            runs[job_id] = runs.get(job_id, 0) + 1
        stored = 0
        for line in rows.splitlines():
            job_id, state, result = line.split("|")
            if job_id not in submitted:
                continue  # accepted while its 202 was lost: counted, not compared
            stored += 1
            self.assertLessEqual(runs.get(job_id, 0), 1, job_id)
            if state == "done":
                self.assertEqual(result.encode(), submitted[job_id], job_id)
            else:
                self.assertIn(state, ("lost", "failed"), (job_id, state))
        self.assertEqual(stored, len(submitted))
        print("\nchaos: %d jobs submitted, %d accepted in %.1f s; by state %s; "
              "%d node restarts; max runs of a job %d"
              % (total, len(submitted), elapsed, counts, sum(n.runs - 1 for n in self.nodes),
                 max(runs.values() or [0])))


if __name__ == "__main__":
    unittest.main()
