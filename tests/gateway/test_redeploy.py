"""vnl_gateway with real pooled workers while a program's module is
replaced on disk: the next calls run the new code within seconds and no
call fails or is dropped; a replacement that is no module leaves the former
workers serving; SIGHUP right after an automatic reload of the same change
is one reload and no error."""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from gateway_fixture import EVENT_LIMIT, Keys, wait_until
from real_workers import RealGateway, service, worker_entry
from test_pool_lifecycle import CallingClients

COBC = shutil.which("cobc") or "cobc"

# A program that answers {"version": N}; the linkage items are written out
# so that the test needs no copybook.
VERSIONED = """\
       IDENTIFICATION DIVISION.
       PROGRAM-ID. VERSIONED.
       DATA DIVISION.
       LINKAGE SECTION.
       01 L-VERSION  BINARY-DOUBLE UNSIGNED.
       01 L-SES-PTR  USAGE POINTER.
       01 L-SES-LEN  BINARY-DOUBLE UNSIGNED.
       01 L-REQ-PTR  USAGE POINTER.
       01 L-REQ-LEN  BINARY-DOUBLE UNSIGNED.
       01 L-RES-PTR  USAGE POINTER.
       01 L-RES-LEN  BINARY-DOUBLE UNSIGNED.
       01 L-PROGRESS BINARY-SHORT UNSIGNED.
       01 L-RES      PIC X(64).
       PROCEDURE DIVISION USING L-VERSION L-SES-PTR L-SES-LEN
           L-REQ-PTR L-REQ-LEN L-RES-PTR L-RES-LEN L-PROGRESS.
           SET ADDRESS OF L-RES TO L-RES-PTR
           DISPLAY "serving version @V@"
           STRING '{"version": @V@}' X"00" DELIMITED BY SIZE INTO L-RES
           GOBACK.
"""


class VersionedClients(CallingClients):
    """Clients that call the versioned service and note each version."""

    path, body = "/demo/v", b"{}"

    def __init__(self, gateway, threads=3):
        self.versions = []
        super().__init__(gateway, threads)

    def answered(self, body):
        self.versions.append(json.loads(body)["version"])

    def last_versions(self, n):
        with self.lock:
            return self.versions[-n:]


class RedeployTest(unittest.TestCase):
    def setUp(self):
        self.keys = Keys()
        self.sources = tempfile.mkdtemp(prefix="vnl_redeploy_")
        self.addCleanup(shutil.rmtree, self.sources, True)
        self.gateway = RealGateway(self.keys, {}, workers={"cobol": worker_entry(pool_size=2)},
                                   config={"config_autoreload": 1}, start=False)
        self.gateway.write_service("demo", "v", service("VERSIONED", **{"worker-timeout": 10}))
        self.module = self.gateway.path("services", "demo", "VERSIONED.so")
        self.compile(1, self.module)
        self.gateway.start()
        self.addCleanup(self.gateway.stop)

    def compile(self, version, output):
        """cobc -m -o OUTPUT, as a developer rebuilds a program in place."""
        source = os.path.join(self.sources, "VERSIONED.cbl")
        with open(source, "w") as f:
            f.write(VERSIONED.replace("@V@", str(version)))
        subprocess.run([COBC, "-m", "-o", output, source], check=True)

    def version(self):
        status, _, body = self.gateway.request("POST", "/demo/v", body=b"{}")
        self.assertEqual(status, 200, body)
        return json.loads(body)["version"]

    def test_a_replaced_module_runs_at_once_without_a_failed_call(self):
        g = self.gateway
        first = g.wait_idle()
        for _ in range(4):  # both workers load the module
            self.assertEqual(self.version(), 1)
        clients = VersionedClients(g)
        self.addCleanup(clients.stop)
        wait_until(lambda: len(clients.versions), lambda n: n >= 20, "calls of version 1")

        # Rebuilt in place under load: every later call runs version 2.
        replaced = time.monotonic()
        self.compile(2, self.module)
        wait_until(lambda: clients.last_versions(20), lambda v: len(v) == 20 and set(v) == {2},
                   "calls of version 2 alone")
        print("replacement to version 2 alone: %.2f s" % (time.monotonic() - replaced))
        g.wait_for_log(r"module .*VERSIONED\.so was replaced: worker kind cobol replaces 2 worker")
        second = g.wait_idle()
        self.assertFalse(set(first) & set(second), (first, second))

        # A broken build: the workers keep version 2, the log says why.
        since = len(g.log_text())
        broken = os.path.join(self.sources, "broken.so")
        with open(broken, "wb") as f:
            f.write(b"not a module")
        os.replace(broken, self.module)
        g.wait_for_log(r"module .*VERSIONED\.so was replaced, but the new file is not an ELF file:"
                       r" the workers keep running the former one", since=since)
        count = len(clients.versions)
        wait_until(lambda: len(clients.versions), lambda n: n >= count + 20, "calls after it")
        self.assertEqual(set(clients.last_versions(20)), {2})
        self.assertEqual(g.wait_idle(), second)

        # Fixed: looked at again, and version 3 runs.
        self.compile(3, os.path.join(self.sources, "VERSIONED.so"))
        os.replace(os.path.join(self.sources, "VERSIONED.so"), self.module)
        wait_until(lambda: clients.last_versions(20), lambda v: len(v) == 20 and set(v) == {3},
                   "calls of version 3 alone")
        clients.stop()
        self.assertEqual(clients.failures, [])

    def test_a_programs_display_lines_carry_the_request_id_of_its_call(self):
        g = self.gateway
        g.wait_idle()
        status, _, body = g.request("POST", "/demo/v", body=b"{}",
                                    headers={"X-Request-Id": "display-1"})
        self.assertEqual(status, 200, body)
        g.wait_for_log(r"worker \d+ \(cobol\) request display-1 stdout: serving version 1\n")

    def test_a_module_rebuilt_beside_its_former_file_runs_after_sighup(self):
        g = self.gateway
        g.wait_idle()
        for _ in range(4):
            self.assertEqual(self.version(), 1)
        # Changed while the watch cannot see it: SIGHUP finds it in the maps.
        os.rename(self.module, self.module + ".old")
        self.compile(2, self.module)
        g.signal(signal.SIGHUP)
        wait_until(lambda: [self.version() for _ in range(4)], lambda v: set(v) == {2},
                   "calls of version 2")

    def test_sighup_right_after_an_automatic_reload_is_no_error(self):
        g = self.gateway
        g.wait_idle()
        g.config["vnl_workers"]["cobol"]["variables"] = {"CHANGED": "1"}
        g.write_config()
        since = len(g.log_text())
        g.wait_for_log(r"reloading the configuration \(a configuration file changed\)", since=since)
        g.signal(signal.SIGHUP)
        g.wait_for_log(r"worker pools reloaded", since=since)
        g.wait_for_log(r"reloading the configuration \(SIGHUP\)", since=since)
        g.wait_idle()
        wait_until(lambda: g.log_text()[since:].count("worker pools reloaded"), lambda n: n >= 2,
                   "both reloads told")
        log = g.log_text()[since:]
        self.assertNotRegex(log, r"ERROR", log)
        self.assertEqual(len(re.findall(r"starting 2 worker\(s\) with the new settings", log)), 1,
                         log)


if __name__ == "__main__":
    unittest.main()
