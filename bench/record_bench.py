"""A record service through the gateway against the same program taking a
raw body, with the real vnl_gateway (plain HTTP) and two varnelCBL_pooled
workers on the GnuCOBOL runtime running GREET:

  record     POST /demo/greet {"greet_name": "Ada Lovelace"}: the gateway
             converts the JSON into the 40-byte request record, the worker
             returns the whole 102-byte response record, the gateway
             converts it into the JSON reply
  raw        POST /demo/greet_raw with the 40-byte record itself, the
             response cut at its first zero byte, no conversion
  invalid    POST /demo/greet with a body that does not fit the record
             (every reply a 400 made by the gateway alone): calls per
             second, and the calls the workers served meanwhile (0)

Each runs under wrk (keep-alive, 4 connections) for --seconds, the two
compared ones alternately in rounds, and the ratio record/raw of calls per
second is printed per round and as the median.

Run by scripts/bench (name "record") from the repository's root after a
Release build in build/. The gateway fixture of tests/gateway starts it."""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

from real_build import BUILD, ROOT  # noqa: E402,F401  (sets up the fixture)

from gateway_fixture import Keys  # noqa: E402
from real_workers import EXAMPLES_DIR, RealGateway, service, worker_entry  # noqa: E402

GREET = {"request": "GREETREQ.cpy", "response": "GREETRES.cpy"}
SERVICES = {
    "greet": service("GREET", record=GREET),
    "greet_raw": service("GREET", **{"content-type": "application/octet-stream"}),
}
BODIES = {
    "record": ("/demo/greet", '{"greet_name": "Ada Lovelace"}'),
    "raw": ("/demo/greet_raw", "Ada Lovelace".ljust(40)),
    "invalid": ("/demo/greet", '{"greet_name": "%s", "age": 3}' % ("x" * 50)),
}


def wrk(port, name, seconds, directory):
    path, body = BODIES[name]
    script = os.path.join(directory, name + ".lua")
    with open(script, "w") as f:
        f.write('wrk.method = "POST"\nwrk.body = %s\n'
                'wrk.headers["Content-Type"] = "application/json"\n' % lua_text(body))
    out = subprocess.run(["wrk", "-t2", "-c4", "-d%ds" % seconds, "-s", script,
                          "http://127.0.0.1:%d%s" % (port, path)],
                         capture_output=True, text=True, check=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    statuses = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rate, int(statuses.group(1)) if statuses else 0


def lua_text(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def calls_served(g):
    return sum(w["calls"] for w in g.status()["workers"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="2 rounds of 2 s")
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=4)
    args = parser.parse_args()
    if args.quick:
        args.seconds, args.rounds = 2, 2
    if not shutil.which("wrk"):
        sys.exit("record bench: wrk is not installed (scripts/setup wrk)")

    g = RealGateway(Keys(), SERVICES, workers={"cobol": worker_entry(pool_size=2)}, start=False)
    directory = tempfile.mkdtemp(prefix="vnl_record_bench_")
    try:
        root = g.path("services", "demo")
        for name in ("GREETREQ.cpy", "GREETRES.cpy"):
            shutil.copy(os.path.join(EXAMPLES_DIR, "greet", name), root)
        g.start()
        g.wait_idle()
        print("record services: GREET through vnl_gateway, 2 pooled workers, wrk -c4, %d s a run"
              % args.seconds)
        wrk(g.port, "record", 1, directory)  # warm-up of both paths
        wrk(g.port, "raw", 1, directory)
        ratios = []
        for round_number in range(args.rounds):
            record, record_bad = wrk(g.port, "record", args.seconds, directory)
            raw, raw_bad = wrk(g.port, "raw", args.seconds, directory)
            assert record_bad == 0 and raw_bad == 0, (record_bad, raw_bad)
            ratios.append(record / raw)
            print("  round %d: record %8.0f calls/s, raw body %8.0f calls/s, ratio %.3f"
                  % (round_number + 1, record, raw, record / raw))
        print("  median ratio record/raw: %.3f (target >= 0.9)" % statistics.median(ratios))

        before = calls_served(g)
        invalid, refused = wrk(g.port, "invalid", args.seconds, directory)
        after = calls_served(g)
        print("  invalid bodies: %8.0f calls/s, all 400 (%d non-2xx); calls the workers served "
              "meanwhile: %d" % (invalid, refused, after - before))
    finally:
        g.stop()
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
