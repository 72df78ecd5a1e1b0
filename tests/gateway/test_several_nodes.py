"""Several vnl_gateway nodes sharing one PostgreSQL job store behind nginx,
all real servers started here: jobs seen, fetched and cancelled from any
node, a killed node's running job lost once its lease runs out (never run
again) and its scheduled jobs run elsewhere, a store restart in the middle
of a run, and a bounded chaos run (VNL_CHAOS_JOBS jobs, 300 by default)
while random nodes are killed and started again.

The chaos run's jobs record their own runs (RUNLOG appends a line to one
file shared by the nodes before it answers), so a job run twice shows two
lines. The other tests count a job's runs from every node's log ("job <id>
runs on"), kept when a node is killed."""

import collections
import concurrent.futures
import glob
import json
import os
import random
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from gateway_fixture import EVENT_LIMIT, Keys, wait_until
from postgres_cluster import Nginx, PostgresCluster, free_port, postgres_available
from real_workers import RealGateway, service, worker_entry
from test_batch import Users

SERVICES = {"nap": service("NAP", wait=False, **{"worker-timeout": 120}),
            "runlog": service("RUNLOG", wait=False, **{"worker-timeout": 120})}
TERMINAL = ("done", "failed", "cancelled", "lost")
LEASE = 3


class Node(RealGateway):
    """A gateway on a fixed port (kept across restarts, so nginx finds it
    again) whose logs of earlier runs are kept."""

    def __init__(self, keys, store, config=None, environ=None):
        self.fixed_port = free_port()
        self.runs = 0
        self.killed = []  # the pids of the runs ended by kill()
        config = dict({"batch_lease": LEASE}, **(config or {}))
        config.update({"batch_store": store, "batch_latency": 1})
        workers = {"cobol": worker_entry(pool_size=1, environ=environ or {})}
        super().__init__(keys, SERVICES, workers=workers, config=config, start=False)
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
        self.killed.append(self.process.pid)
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


def recorded_runs(path, problems):
    """token -> [(pid, node)]: the runs RUNLOG recorded in `path`. A line
    that is not one whole record goes to `problems`."""
    runs = collections.defaultdict(list)
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                record = line.split()
                if len(record) == 3:
                    runs[record[0]].append(tuple(record[1:]))
                else:
                    problems.append("a torn record of a run: %r" % line)
    return runs


def logged_ends(logs):
    """job id -> the ends that the nodes' `logs` say were stored."""
    ends = collections.defaultdict(list)
    for job_id, state in re.findall(r"job (\w+) (done|failed|cancelled|lost) after", logs):
        ends[job_id].append(state)
    for job_id in re.findall(r"job (\w+) cancelled while scheduled", logs):
        ends[job_id].append("cancelled")
    for job_id in re.findall(r"job (\w+) is lost: its gateway stopped", logs):
        ends[job_id].append("lost")
    # An end that came after another node marked the job lost is not stored.
    for job_id, state in re.findall(r"job (\w+) ended \((\w+)\) after its lease ran out", logs):
        if state in ends[job_id]:
            ends[job_id].remove(state)
    return ends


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
        self.pg.psql("DROP TABLE IF EXISTS vnl_jobs, vnl_schema, chaos_tokens; "
                     "DROP FUNCTION IF EXISTS chaos_token")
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

    def start_nodes(self, count=3, config=None, environ=None):
        """`environ` goes to every node's workers, with VNL_TEST_NODE
        naming the node."""
        config = dict(config or {})
        config.update(self.users.config())
        self.nodes = [Node(self.keys, self.pg.uri, config,
                           dict(environ or {}, VNL_TEST_NODE="node%d" % k))
                      for k in range(count)]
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
        # Leases far longer than the store's absence, which a busy machine
        # stretches past a few seconds: a job whose lease runs out while the
        # store is away is lost by design.
        front = self.start_nodes(count=2, config={"batch_lease": 60})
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
        shared = tempfile.mkdtemp(prefix="vnl_chaos_")
        self.addCleanup(shutil.rmtree, shared, True)
        runs_file = os.path.join(shared, "runs.log")
        self.start_nodes(environ={"VNL_TEST_RUN_LOG": runs_file})
        # A node clears a job's request when it claims it: keep each job's
        # token, even of a job whose 202 was lost, beside the store.
        self.pg.psql("""
            CREATE TABLE chaos_tokens (id TEXT PRIMARY KEY, token TEXT NOT NULL);
            CREATE FUNCTION chaos_token() RETURNS trigger LANGUAGE plpgsql AS $$
              BEGIN
                INSERT INTO chaos_tokens
                  VALUES (NEW.id, split_part(convert_from(NEW.request, 'UTF8'), ' ', 1));
                RETURN NEW;
              END $$;
            CREATE TRIGGER chaos_token AFTER INSERT ON vnl_jobs
              FOR EACH ROW EXECUTE FUNCTION chaos_token();""")
        clients = [Client(self.nginx.port, self.users.headers(u, "t%d" % (k % 2)))
                   for k, u in enumerate(users)]
        answered = {}  # token -> job id, for the submissions answered 202
        cancels = set()  # the tokens of the jobs asked to be cancelled
        resent = collections.Counter()  # what made a submission go again
        lock = threading.Lock()
        stop = threading.Event()
        broken = []  # what stopped the chaos early

        def chaos():
            rng = random.Random(24)
            try:
                while not stop.wait(rng.uniform(2, 4)):
                    n = rng.choice(self.nodes)
                    n.kill()
                    time.sleep(0.5)
                    n.start()
            except Exception as e:
                broken.append(e)

        def send(client, method, path, body=None):
            try:
                return client.request(method, path, body)
            except OSError as e:
                return type(e).__name__, b""

        def cancel_job(client, job_id):
            for _ in range(100):
                status, reply = send(client, "DELETE", "/-/jobs/" + job_id)
                if status in (200, 202, 409):  # 409: it ended first
                    return
                time.sleep(0.2)
            raise AssertionError("job %s never cancelled: %s %s" % (job_id, status, reply))

        # Job i goes to user i % 4 as token "j<i>.<attempt>": a submission
        # that is sent again is a new job, since the first one may have been
        # taken with its answer lost. One job in 20 naps half a second and
        # is cancelled at once, so some are cancelled before they start and
        # some while they run.
        def submitter(k):
            for i in range(k, total, len(users)):
                cancel = i % 20 == 10
                for attempt in range(100):
                    token = "j%06d.%d" % (i, attempt)
                    body = b"%s %d" % (token.encode(), 500 if cancel else i % 3)
                    status, reply = send(clients[k], "POST", "/demo/runlog", body)
                    if status == 202:
                        break
                    with lock:
                        resent[status] += 1
                    time.sleep(0.2)
                else:
                    raise AssertionError("job %d never taken: %s %s" % (i, status, reply))
                job_id = json.loads(reply)["id"]
                with lock:
                    answered[token] = job_id
                    if cancel:
                        cancels.add(token)
                if cancel:
                    cancel_job(clients[k], job_id)

        started = time.monotonic()
        killer = threading.Thread(target=chaos)
        killer.start()
        try:
            with concurrent.futures.ThreadPoolExecutor(len(users)) as pool:
                for submitted in [pool.submit(submitter, k) for k in range(len(users))]:
                    submitted.result()
        finally:
            stop.set()
            killer.join()
        if broken:
            raise broken[0]
        for n in self.nodes:
            if n.process.poll() is not None:
                n.start()
        wait_until(lambda: self.pg.psql("SELECT count(*) FROM vnl_jobs "
                                        "WHERE state IN ('scheduled', 'running')"),
                   lambda left: left == "0", "every job's end", limit=max(EVENT_LIMIT, total / 5))
        elapsed = time.monotonic() - started

        # What the store, the runs' file and the nodes' logs say.
        rows = [line.split("|", 5) for line in self.pg.psql(
            "SELECT id, state, coalesce(node, ''), started IS NOT NULL, coalesce(token, ''), "
            "replace(reason, E'\\n', ' ') FROM vnl_jobs LEFT JOIN chaos_tokens USING (id)"
        ).splitlines()]
        problems = []
        runs = recorded_runs(runs_file, problems)
        ends = logged_ends("".join(n.all_logs() for n in self.nodes))
        killed = {pid for n in self.nodes for pid in n.killed}

        by_state = collections.Counter()
        histogram = collections.defaultdict(collections.Counter)  # state -> {records: jobs}
        failures = collections.Counter()
        tokens = set()
        results = []  # (client, job id, what its run wrote)
        for job_id, state, node, started_on, token, reason in rows:
            if not token:
                problems.append("job %s has no token" % job_id)
                continue
            tokens.add(token)
            records = runs.get(token, [])
            by_state[state] += 1
            histogram[state][len(records)] += 1
            if answered.get(token, job_id) != job_id:
                problems.append("%s was answered as job %s, stored as %s"
                                % (token, answered[token], job_id))
            if len(records) > 1:
                problems.append("job %s (%s) ran %d times: %s" % (job_id, token, len(records),
                                                                 records))
            if len(ends[job_id]) > 1 or ends[job_id][:1] not in ([], [state]):
                problems.append("job %s is %s, its nodes logged the ends %s"
                                % (job_id, state, ends[job_id]))
            if state == "done":
                if len(records) == 1:
                    results.append((clients[int(token[1:7]) % len(users)], job_id,
                                    "%s %s" % (token, records[0][0])))
                else:
                    problems.append("job %s (%s) is done with %d runs" % (job_id, token,
                                                                         len(records)))
            elif state == "lost":
                parts = node.split(":")
                if started_on != "t" or len(parts) < 3 or int(parts[-2]) not in killed:
                    problems.append("job %s is lost, but it ran on %r, a node not killed"
                                    % (job_id, node))
            elif state == "cancelled":
                if token not in cancels:
                    problems.append("job %s (%s) is cancelled unasked" % (job_id, token))
                if started_on != "t" and records:
                    problems.append("job %s (%s) ran, but was cancelled before it started"
                                    % (job_id, token))
            elif state == "failed":
                failures[reason] += 1
            else:
                problems.append("job %s ended %s" % (job_id, state))
        missing = set(answered) - tokens
        if missing:
            problems.append("%d jobs answered 202 are not stored: %s" % (len(missing),
                                                                        sorted(missing)[:5]))
        phantoms = set(runs) - tokens
        if phantoms:
            problems.append("runs of no stored job: %s" % sorted(phantoms)[:5])

        def fetch(item):
            client, job_id, written = item
            status, body = send(client, "GET", "/-/jobs/%s/result" % job_id)
            return job_id, status, body, written.encode()
        with concurrent.futures.ThreadPoolExecutor(len(users)) as pool:
            fetched = list(pool.map(fetch, results))
        equal = 0
        for job_id, status, body, written in fetched:
            if (status, body) == (200, written):
                equal += 1
            else:
                problems.append("job %s: result %s %r, its run wrote %r" % (job_id, status, body,
                                                                          written))

        def counts(counter):
            return ", ".join("%s %d" % item for item in sorted(counter.items())) or "none"
        report = [
            "chaos run: %d jobs from %d users through nginx to %d nodes; every job ended "
            "after %.1f s" % (total, len(users), len(self.nodes), elapsed),
            "  nodes killed and started again: %d" % len(killed),
            "  jobs stored: %d (%d answered 202, %d taken while their answer was lost); "
            "submissions sent again: %d (%s)"
            % (len(rows), len(answered), len(rows) - len(answered), sum(resent.values()),
               counts(resent)),
            "  jobs by end state: %s" % counts(by_state),
            "  runs recorded per job, by end state (runs: jobs): %s"
            % "; ".join("%s %s" % (state, counts(h)) for state, h in sorted(histogram.items())),
            "  cancels asked: %d" % len(cancels),
            "  results fetched: %d, equal to what their run wrote: %d" % (len(fetched), equal),
            "  failed jobs' reasons: %s" % counts(failures),
            "  problems: %d" % len(problems),
        ]
        print("\n" + "\n".join(report + ["    " + p for p in problems[:20]]))
        self.assertEqual(problems, [])

if __name__ == "__main__":
    unittest.main()
