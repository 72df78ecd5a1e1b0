"""A redeploy under load, with the real vnl_gateway (plain HTTP) and a pool
of two varnelCBL_pooled workers on the GnuCOBOL runtime: clients call a
program on keep-alive connections while its module is rebuilt in place
(cobc -m -o over the loaded file), several times.

Printed per swap and over all of them: calls and failed calls during the
run, the latency (p50, p99) before the swaps and while one runs (from the
file's replacement until no call answers with the former version), the
time from the replacement to the first call served by the new code, and
to the last call served by the former code.

Run by scripts/bench (name "redeploy") from the repository's root after a
Release build in build/. --quick: two swaps instead of five."""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from real_build import BUILD, ROOT  # noqa: E402,F401  (sets up the fixture)

from gateway_fixture import Keys  # noqa: E402
from real_workers import RealGateway, service, worker_entry  # noqa: E402
from test_redeploy import VERSIONED  # noqa: E402

CLIENTS = 4


def compile_version(sources, version, output):
    """The test's program without its DISPLAY, whose log line per call
    would weigh on the figures."""
    source = os.path.join(sources, "VERSIONED.cbl")
    text = "".join(line for line in VERSIONED.splitlines(True) if "DISPLAY" not in line)
    with open(source, "w") as f:
        f.write(text.replace("@V@", str(version)))
    subprocess.run(["cobc", "-m", "-o", output, source], check=True)


class Load:
    """Clients that call the service and record (start, seconds, version)."""

    def __init__(self, gateway):
        self.g = gateway
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.calls = []  # (start, seconds, version or None)
        self.failures = []
        self.threads = [threading.Thread(target=self.run) for _ in range(CLIENTS)]
        for t in self.threads:
            t.start()

    def run(self):
        c = self.g.connection()
        while not self.stop.is_set():
            start = time.monotonic()
            try:
                status, _, body = self.g.request("POST", "/demo/v", body=b"{}", connection=c)
            except Exception as e:  # a dropped call
                c.close()
                c = self.g.connection()
                with self.lock:
                    self.failures.append(repr(e))
                continue
            seconds = time.monotonic() - start
            with self.lock:
                if status != 200:
                    self.failures.append("%d %s" % (status, body[:100]))
                    self.calls.append((start, seconds, None))
                else:
                    self.calls.append((start, seconds, json.loads(body)["version"]))
        c.close()

    def since(self, moment):
        with self.lock:
            return [c for c in self.calls if c[0] >= moment]

    def end(self):
        self.stop.set()
        for t in self.threads:
            t.join()


def us(values, q):
    values = sorted(values)
    return "%.0f µs" % (values[min(len(values) - 1, int(q * (len(values) - 1)))] * 1e6)


def main():
    swaps = 2 if "--quick" in sys.argv else 5
    sources = tempfile.mkdtemp(prefix="vnl_redeploy_bench_")
    g = RealGateway(Keys(), {}, workers={"cobol": worker_entry(pool_size=2)}, start=False)
    g.write_service("demo", "v", service("VERSIONED", **{"worker-timeout": 10}))
    module = g.path("services", "demo", "VERSIONED.so")
    compile_version(sources, 1, module)
    g.start()
    try:
        g.wait_idle()
        load = Load(g)
        time.sleep(2)
        steady_from = time.monotonic() - 2
        steady = [s for _, s, _ in load.since(steady_from)]
        print("redeploy: %d clients on keep-alive connections, pool of 2, %d swaps" %
              (CLIENTS, swaps))
        print("  before the swaps   %d calls, p50 %s, p99 %s" %
              (len(steady), us(steady, 0.5), us(steady, 0.99)))
        firsts, lasts, during_all = [], [], []
        for version in range(2, swaps + 2):
            replaced = time.monotonic()
            compile_version(sources, version, module)
            # Until 200 calls in a row have answered the new version.
            while True:
                calls = load.since(replaced)
                tail = calls[-200:]
                if len(tail) == 200 and all(v == version for _, _, v in tail):
                    break
                time.sleep(0.05)
            new = [start + s for start, s, v in calls if v == version]
            old = [start + s for start, s, v in calls if v != version]
            first = min(new) - replaced
            last = (max(old) - replaced) if old else 0.0
            during = [s for start, s, _ in calls if start + s <= replaced + last]
            during_all += during
            firsts.append(first)
            lasts.append(last)
            print("  swap to version %d: first new-code call after %.2f s, last former-code "
                  "call after %.2f s; %d calls during the swap, p50 %s, p99 %s" %
                  (version, first, last, len(during), us(during or [0], 0.5),
                   us(during or [0], 0.99)))
            time.sleep(1)
        load.end()
        print("  over %d swaps: replacement to first new-code call median %.2f s (max %.2f s); "
              "to the last former-code call median %.2f s" %
              (swaps, statistics.median(firsts), max(firsts), statistics.median(lasts)))
        print("  latency during the swaps: %d calls, p50 %s, p99 %s" %
              (len(during_all), us(during_all or [0], 0.5), us(during_all or [0], 0.99)))
        print("  calls in all: %d, failed or dropped: %d%s" %
              (len(load.calls), len(load.failures),
               "" if not load.failures else " (first: %s)" % load.failures[0]))
        return 1 if load.failures else 0
    finally:
        g.stop()
        shutil.rmtree(sources, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
