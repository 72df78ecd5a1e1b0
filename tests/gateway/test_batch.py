"""Batch jobs through vnl_gateway on real varnelCBL_batch workers (GnuCOBOL
runtime): a job followed from its submission to its result with its
progress, the owner's view of jobs, cancels in every state, a killed
worker, a time limit, the gateway killed and started again, and the
scheduler's limits under a burst from several users."""

import json
import os
import re
import signal
import sqlite3
import subprocess
import sys
import threading
import unittest

from gateway_fixture import EVENT_LIMIT, Keys, epoch, token_rs256, wait_until
from real_workers import RealGateway, alive, service, wait_gone, worker_entry

SERVICES = {
    "primes": service("PRIMES", wait=False, **{"worker-timeout": 120, "batch-maxvalue": 1000}),
    "nap": service("NAP", wait=False, **{"worker-timeout": 60}),
    "forever": service("FOREVER", wait=False, **{"worker-timeout": 1}),
    "spare": service("NAP", wait=False, lang="spare"),
}

TERMINAL = ("done", "failed", "cancelled", "lost")
VNL_JOB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "vnl_job")


class Users:
    """Bearer tokens of users, each with a tenant, signed once."""

    def __init__(self, keys):
        self.keys = keys
        self.tokens = {}

    def config(self):
        return {"jwt_public_key_data": {"*": self.keys.public_pem(self.keys.rsa_public)}}

    def headers(self, sub, tid="t0"):
        if (sub, tid) not in self.tokens:
            now = epoch()
            claims = {"sub": sub, "tid": tid, "aud": "urn:briselws", "iat": now - 5,
                      "exp": now + 3600}
            self.tokens[(sub, tid)] = token_rs256(self.keys.rsa, claims)
        return {"Authorization": "Bearer " + self.tokens[(sub, tid)]}


class JobClient:
    """Submits and follows jobs on `gateway` as one user."""

    def __init__(self, gateway, headers=None):
        self.g = gateway
        self.headers = headers or {}

    def submit(self, service, body=b""):
        status, headers, reply = self.g.request("POST", "/demo/" + service, body=body,
                                                headers=self.headers)
        assert status == 202, (status, reply)
        job = json.loads(reply)
        assert headers["location"] == "/-/jobs/" + job["id"], headers
        return job["id"]

    def get(self, job_id, suffix=""):
        return self.g.request("GET", "/-/jobs/" + job_id + suffix, headers=self.headers)

    def job(self, job_id):
        status, _, body = self.get(job_id)
        assert status == 200, (status, body)
        return json.loads(body)

    def wait(self, job_id, ready, limit=EVENT_LIMIT):
        return wait_until(lambda: self.job(job_id), ready, "the job", limit, pause=0.05)

    def wait_end(self, job_id, limit=EVENT_LIMIT):
        return self.wait(job_id, lambda j: j["state"] in TERMINAL, limit)

    def delete(self, job_id):
        return self.g.request("DELETE", "/-/jobs/" + job_id, headers=self.headers)


def batch_worker_pid(gateway, job_id):
    match = gateway.wait_for_log(r"job %s runs on worker (\d+)" % job_id)
    return int(match.group(1))


class BatchJobsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = Keys()
        cls.users = Users(cls.keys)
        config = cls.users.config()
        config["batch_limits"] = {"running": {"user": 1, "tenant": 0, "server": 0},
                                  "scheduled": {"user": 4, "tenant": 0, "server": 0}}
        config["batch_latency"] = 1
        cls.gateway = RealGateway(cls.keys, SERVICES, config=config,
                                  workers={"cobol": worker_entry(pool_size=1),
                                           "spare": worker_entry(enabled=False)})

    @classmethod
    def tearDownClass(cls):
        cls.gateway.stop()

    def client(self, sub):
        return JobClient(self.gateway, self.users.headers(sub))

    def test_a_job_is_followed_from_its_submission_to_its_result(self):
        c = JobClient(self.gateway)  # the devel session
        job_id = c.submit("primes")
        seen = set()
        job = c.wait(job_id, lambda j: seen.add(j["progress"]) or j["state"] in TERMINAL,
                     limit=120)
        self.assertEqual((job["state"], job["status"], job["progress"], job["maxvalue"]),
                         ("done", 200, 1000, 1000), job)
        self.assertTrue(any(0 < p < 1000 for p in seen), seen)
        self.assertTrue(job["created"] <= job["started"] <= job["ended"], job)
        status, headers, body = c.get(job_id, "/result")
        self.assertEqual((status, headers["content-type"]), (200, "application/json"))
        self.assertEqual(json.loads(body), {"limit": 200000, "primes": 17984, "largest": 199999})
        # Newest first.
        second = c.submit("nap", b"1")
        c.wait_end(second)
        status, _, body = self.gateway.request("GET", "/-/jobs")
        ids = [j["id"] for j in json.loads(body)["jobs"]]
        self.assertEqual(ids[:2], [second, job_id])
        self.gateway.wait_for_access(r" job=" + job_id + r"\n")
        metrics = self.gateway.request("GET", "/-/metrics")[2].decode()
        self.assertRegex(metrics, r'vnl_gateway_batch_jobs\{state="done"\} [1-9]')
        self.assertIn("vnl_gateway_batch_queue_length 0", metrics)
        self.assertRegex(metrics, r"vnl_gateway_batch_job_duration_seconds_count [1-9]")

    def test_only_the_owner_sees_a_job_and_its_result_waits_for_the_end(self):
        ada, bob = self.client("ada"), self.client("bob")
        job_id = ada.submit("nap", b"3000")
        self.assertEqual(ada.get(job_id, "/result")[0], 409)
        for path in ("", "/result"):
            status, _, body = bob.get(job_id, path)
            self.assertEqual(status, 404, body)
        self.assertEqual(bob.delete(job_id)[0], 404)
        self.assertNotIn(job_id, bob.g.request("GET", "/-/jobs", headers=bob.headers)[2].decode())
        for unknown in ("0" * 32, "not-an-id", job_id.upper()):
            self.assertEqual(ada.get(unknown)[0], 404, unknown)
        self.assertEqual(ada.wait_end(job_id)["state"], "done")
        self.assertEqual(ada.get(job_id, "/result")[2], b"3000")

    def test_cancel_while_scheduled_while_running_and_after_the_end(self):
        c = self.client("carol")
        running = c.submit("nap", b"30000")
        c.wait(running, lambda j: j["state"] == "running")
        # Carol may run one job at a time: this one waits.
        scheduled = c.submit("nap", b"1")
        self.assertEqual(c.job(scheduled)["state"], "scheduled")
        status, _, body = c.delete(scheduled)
        self.assertEqual((status, json.loads(body)["state"]), (200, "cancelled"))
        pid = batch_worker_pid(self.gateway, running)
        status, _, body = c.delete(running)
        self.assertIn(status, (200, 202), body)
        job = c.wait_end(running)
        self.assertEqual(job["state"], "cancelled", job)
        wait_gone(pid)
        self.gateway.wait_for_log(r"worker %d \(cobol batch\) ended with exit code 84" % pid)
        for job_id in (scheduled, running):
            self.assertEqual(c.delete(job_id)[0], 409)
            self.assertEqual(c.get(job_id, "/result")[0], 409)
        # A job's path also takes DELETE, and its 405 says so.
        status, headers, _ = self.gateway.request("PUT", "/-/jobs/" + running, headers=c.headers)
        self.assertEqual((status, headers["allow"]), (405, "GET, HEAD, DELETE"))

    def test_a_kind_that_cannot_run_batch_jobs_is_503_and_stores_nothing(self):
        status, _, problem = self.gateway.problem("POST", "/demo/spare")
        self.assertEqual(status, 503)
        self.assertIn("worker kind 'spare'", problem["detail"])

    def test_past_the_scheduled_limit_a_submission_is_429(self):
        c = self.client("dave")
        first = c.submit("nap", b"30000")
        c.wait(first, lambda j: j["state"] == "running")
        waiting = [c.submit("nap", b"1") for _ in range(4)]
        status, headers, body = self.gateway.request("POST", "/demo/nap", headers=c.headers)
        self.assertEqual(status, 429, body)
        self.assertIn("batch_limits.scheduled", json.loads(body)["detail"])
        self.assertIn("retry-after", headers)
        for job_id in [first] + waiting:
            c.delete(job_id)

    def test_a_killed_worker_fails_its_job_and_a_time_limit_is_kept(self):
        c = self.client("erin")
        job_id = c.submit("nap", b"30000")
        c.wait(job_id, lambda j: j["state"] == "running")
        os.kill(batch_worker_pid(self.gateway, job_id), signal.SIGKILL)
        job = c.wait_end(job_id)
        self.assertEqual(job["state"], "failed")
        self.assertIn("signal", job["reason"])
        self.assertEqual(c.get(job_id, "/result")[0], 502)

        job_id = c.submit("forever")
        job = c.wait_end(job_id)
        self.assertEqual(job["state"], "failed")
        self.assertIn("time limit", job["reason"])
        self.assertEqual(c.get(job_id, "/result")[0], 504)


    def test_vnl_job_follows_a_job_to_its_result(self):
        base = "http://127.0.0.1:%d" % self.gateway.port
        run = lambda *args: subprocess.run([sys.executable, VNL_JOB, "--interval", "0.1"] +
                                           list(args), capture_output=True, timeout=120)
        done = run(base + "/demo/primes")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(json.loads(done.stdout)["primes"], 17984)
        self.assertRegex(done.stderr.decode(), r"running \d+/1000\n(.|\n)*done 1000/1000\n")
        failed = run(base + "/demo/forever")
        self.assertEqual(failed.returncode, 3, failed.stderr)
        self.assertIn("time limit", failed.stderr.decode())
        refused = run(base + "/demo/nowhere")
        self.assertEqual(refused.returncode, 1)
        self.assertIn("404", refused.stderr.decode())


class BatchRestartTest(unittest.TestCase):
    def test_after_sigkill_scheduled_jobs_run_running_ones_are_lost(self):
        keys = Keys()
        config = {"batch_limits": {"running": {"user": 0, "tenant": 0, "server": 1}}}
        g = RealGateway(keys, SERVICES, config=config,
                        workers={"cobol": worker_entry(pool_size=1)})
        try:
            c = JobClient(g)
            finished = c.submit("nap", b"7")
            c.wait_end(finished)
            running = c.submit("nap", b"30000")
            c.wait(running, lambda j: j["state"] == "running")
            pid = batch_worker_pid(g, running)
            scheduled = [c.submit("nap", str(n).encode()) for n in (11, 12)]
            g.process.kill()
            g.process.wait()
            wait_gone(pid)  # it died with the gateway
            g.start()
            self.assertEqual(c.job(running)["state"], "lost")
            self.assertEqual(c.get(running, "/result")[0], 502)
            for job_id, body in zip(scheduled, (b"11", b"12")):
                self.assertEqual(c.wait_end(job_id)["state"], "done")
                self.assertEqual(c.get(job_id, "/result")[2], body)
            self.assertEqual(c.get(finished, "/result")[2], b"7")
            results = os.path.join(g.config["path_temp"], "vnl_gateway_jobs", "results")
            self.assertEqual([f for f in os.listdir(results) if f.endswith(".tmp")], [])
            # The lost job never ran again.
            self.assertEqual(len(re.findall("job %s runs on" % running, g.log_text())), 0)
        finally:
            g.stop()

    def test_an_end_the_store_refuses_is_recorded_once_it_takes_writes_again(self):
        keys = Keys()
        g = RealGateway(keys, SERVICES, config={"batch_latency": 1},
                        workers={"cobol": worker_entry(pool_size=1)})
        try:
            c = JobClient(g)
            job_id = c.submit("nap", b"1000")
            c.wait(job_id, lambda j: j["state"] == "running")
            # Another writer holds the database while the job ends.
            database = os.path.join(g.config["path_temp"], "vnl_gateway_jobs", "jobs.sqlite3")
            holder = sqlite3.connect(database, timeout=60, isolation_level=None)
            try:
                holder.execute("BEGIN IMMEDIATE")
                g.wait_for_log(r"job %s: its end \(done\) cannot be recorded yet: .*locked"
                               % job_id)
                self.assertEqual(c.job(job_id)["state"], "running")
                holder.execute("ROLLBACK")
            finally:
                holder.close()
            job = c.wait_end(job_id)
            self.assertEqual(job["state"], "done", job)
            self.assertEqual(c.get(job_id, "/result")[2], b"1000")
        finally:
            g.stop()

    def test_jobs_wait_while_memory_is_low_and_start_once_the_limit_allows(self):
        keys = Keys()
        g = RealGateway(keys, SERVICES, config={"batch_spawn_min_men": 1 << 62, "batch_latency": 1},
                        workers={"cobol": worker_entry(pool_size=1)})
        try:
            c = JobClient(g)
            job_id = c.submit("nap", b"1")
            g.wait_for_log(r"batch jobs wait: MemAvailable is \d+ bytes, below batch_spawn_min_men")
            self.assertEqual(c.job(job_id)["state"], "scheduled")
            g.config["batch_spawn_min_men"] = 0
            g.write_config()
            g.signal(signal.SIGHUP)
            self.assertEqual(c.wait_end(job_id)["state"], "done")
        finally:
            g.stop()

    def test_ended_jobs_are_removed_after_batch_trashold(self):
        keys = Keys()
        g = RealGateway(keys, SERVICES, config={"batch_trashold": 1, "batch_latency": 1},
                        workers={"cobol": worker_entry(pool_size=1)})
        try:
            c = JobClient(g)
            job_id = c.submit("nap", b"1")
            c.wait_end(job_id)
            results = os.path.join(g.config["path_temp"], "vnl_gateway_jobs", "results")
            wait_until(lambda: c.get(job_id)[0], lambda status: status == 404,
                       "the ended job's removal", pause=0.1)
            self.assertEqual(os.listdir(results), [])
        finally:
            g.stop()


def mount_tmpfs(directory, size):
    """A tmpfs of `size` at `directory`; False when this may not mount."""
    os.makedirs(directory, exist_ok=True)
    return subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s" % size, "tmpfs", directory],
                          capture_output=True).returncode == 0


class BatchDiskFullTest(unittest.TestCase):
    def test_a_result_that_does_not_fit_fails_its_job_and_the_gateway_goes_on(self):
        keys = Keys()
        config = {"max_request_size": 1 << 20, "max_response_size": 1 << 20}
        g = RealGateway(keys, SERVICES, config=config, start=False,
                        workers={"cobol": worker_entry(pool_size=1)})
        temp = g.config["path_temp"]
        if os.getuid() != 0 or not mount_tmpfs(temp, "4m"):
            g.stop()
            self.skipTest("needs root to mount a small tmpfs as path_temp")
        try:
            g.start()
            c = JobClient(g)
            warm = c.submit("nap", b"1")
            c.wait_end(warm)
            filler = os.path.join(temp, "filler")
            fd = os.open(filler, os.O_RDWR | os.O_CREAT, 0o600)
            self.addCleanup(os.close, fd)

            def leave(free):  # a filler of real pages: tmpfs files may be sparse
                stat = os.statvfs(temp)
                size = os.fstat(fd).st_size + stat.f_bavail * stat.f_frsize - free
                os.ftruncate(fd, min(size, os.fstat(fd).st_size))
                os.posix_fallocate(fd, 0, size)
            # NAP answers the request as it is, 600 KB, after 3 s.
            request = b"3000" + b" " * 600000
            # No room for the job's record: refused, nothing stored.
            leave(256 << 10)
            status, _, body = g.problem("POST", "/demo/nap", body=request)
            self.assertEqual(status, 503)
            self.assertIn("disk is full", body["detail"])
            # Room for the record, then none for the result while the job runs.
            os.ftruncate(fd, 0)
            big = c.submit("nap", request)
            batch_worker_pid(g, big)
            leave(0)
            job = c.wait_end(big)
            self.assertEqual(job["state"], "failed", job)
            self.assertIn("No space left on device", job["reason"])
            self.assertEqual(c.get(big, "/result")[0], 500)
            results = os.path.join(temp, "vnl_gateway_jobs", "results")
            self.assertNotIn(big + ".tmp", os.listdir(results))
            os.ftruncate(fd, 0)  # room again
            after = c.submit("nap", b"5")
            self.assertEqual(c.wait_end(after)["state"], "done")
        finally:
            g.stop()
            subprocess.run(["umount", temp], capture_output=True)


class BatchLimitsTest(unittest.TestCase):
    def test_limits_hold_under_a_burst_from_several_users(self):
        keys = Keys()
        users = Users(keys)
        config = users.config()
        limits = {"running": {"user": 1, "tenant": 2, "server": 3},
                  "scheduled": {"user": 20, "tenant": 30, "server": 45}}
        config["batch_limits"] = limits
        g = RealGateway(keys, SERVICES, config=config,
                        workers={"cobol": worker_entry(pool_size=1)})
        owners = {"u1": "t1", "u2": "t1", "u3": "t2", "u4": "t2", "u5": "t3"}
        accepted = {}  # id -> (user, body)
        refused = []
        lock = threading.Lock()

        def burst(user):
            c = JobClient(g, users.headers(user, owners[user]))
            for n in range(40):
                body = ("%d" % (n % 5)).encode()
                status, _, reply = g.request("POST", "/demo/nap", body=body, headers=c.headers)
                with lock:
                    if status == 202:
                        accepted[json.loads(reply)["id"]] = (user, body)
                    else:
                        refused.append((status, reply))

        try:
            for user in owners:  # the tokens are signed before the burst
                users.headers(user, owners[user])
            threads = [threading.Thread(target=burst, args=(u,)) for u in owners]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(len(accepted) + len(refused), 200)
            self.assertTrue(refused, "no submission was refused")
            self.assertTrue(all(s == 429 for s, _ in refused), refused[:3])
            intervals = []
            for job_id, (user, body) in accepted.items():
                c = JobClient(g, users.headers(user, owners[user]))
                job = c.wait_end(job_id, limit=300)
                self.assertEqual(job["state"], "done", job)
                self.assertEqual(c.get(job_id, "/result")[2], body)
                intervals.append((job["started"], job["ended"], user, owners[user]))
            log = g.log_text()
            for job_id in accepted:
                self.assertEqual(len(re.findall("job %s runs on" % job_id, log)), 1)
            # At no moment did more jobs run than the limits allow.
            events = sorted([(s, 1, u, t) for s, e, u, t in intervals] +
                            [(e, -1, u, t) for s, e, u, t in intervals],
                            key=lambda e: (e[0], e[1]))
            running, by_user, by_tenant = 0, {}, {}
            for _, step, user, tenant in events:
                running += step
                by_user[user] = by_user.get(user, 0) + step
                by_tenant[tenant] = by_tenant.get(tenant, 0) + step
                self.assertLessEqual(running, 3)
                self.assertLessEqual(by_user[user], 1)
                self.assertLessEqual(by_tenant[tenant], 2)
        finally:
            g.stop()


if __name__ == "__main__":
    unittest.main()
