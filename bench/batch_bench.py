"""What the gateway's batch path costs, against a batch worker's own start,
with the real vnl_gateway (plain HTTP) and varnelCBL_batch on the GnuCOBOL
runtime, running NAP with an empty request (it answers at once).

  overhead   trivial jobs one after the other: the time from POST to a
             readable result (the client polls every millisecond), the
             worker's start-up in that job (spawn to ONLINE, from the
             gateway log), and the difference: what the gateway adds
             (HTTP, store, scheduler, submission, result file, polling),
             split by the job's run time in the gateway log into the
             gateway's part before the job's thread and after its end
             is recorded, and ONLINE to the end recorded (submission, the
             program, the reply, the result file, the record)
  throughput jobs submitted at once with batch_limits.running.server = 2,
             in rounds (two, or --rounds N): jobs per second through the
             scheduler, and the gateway's resident memory before and after
             each round

Run by scripts/bench (name "batch") from the repository's root after a
Release build in build/. The gateway fixture of tests/gateway starts it."""

import json
import os
import re
import statistics
import sys
import time

from real_build import BUILD, ROOT  # noqa: E402,F401  (sets up the fixture)

from gateway_fixture import Keys  # noqa: E402
from real_workers import RealGateway, service, worker_entry  # noqa: E402


def result_time(g, connection, job_id):
    while True:
        status, _, _ = g.request("GET", "/-/jobs/%s/result" % job_id, connection=connection)
        if status != 409:
            return time.perf_counter(), status
        time.sleep(0.001)


def overhead(g, count):
    c = g.connection()
    totals, starts, runs = [], [], []
    for _ in range(count):
        begin = time.perf_counter()
        status, _, body = g.request("POST", "/demo/nap", body=b"", connection=c)
        assert status == 202, body
        job_id = json.loads(body)["id"]
        end, status = result_time(g, c, job_id)
        assert status == 200, status
        # The log lines may land just after the result is readable.
        started = g.wait_for_log(r"job %s runs on .*ONLINE after ([0-9.]+) s" % job_id)
        ended = g.wait_for_log(r"job %s done after ([0-9.]+) s" % job_id)
        totals.append(end - begin)
        starts.append(float(started.group(1)))
        runs.append(float(ended.group(1)))
    c.close()
    added = [t - s for t, s in zip(totals, starts)]
    ms = lambda v: "%.1f ms" % (v * 1000)
    print("overhead: %d trivial jobs one after the other" % count)
    print("  POST to readable result  median %s  p90 %s" % (
        ms(statistics.median(totals)), ms(sorted(totals)[int(0.9 * (count - 1))])))
    print("  worker start (to ONLINE) median %s" % ms(statistics.median(starts)))
    print("  gateway adds             median %s = %.0f %% of a worker start" % (
        ms(statistics.median(added)), 100 * statistics.median(added) / statistics.median(starts)))
    outside = [t - r for t, r in zip(totals, runs)]
    inside = [r - s for r, s in zip(runs, starts)]
    print("    of it, POST to the job's thread and its recorded end to the read  median %s" %
          ms(statistics.median(outside)))
    print("    of it, ONLINE to the recorded end (submit, program, reply, result file, record)"
          "  median %s" % ms(statistics.median(inside)))


def done_count(g):
    text = g.request("GET", "/-/metrics")[2].decode()
    return sum(int(n) for n in re.findall(
        r'vnl_gateway_batch_jobs\{state="(?:done|failed|cancelled|lost)"\} (\d+)', text))


def throughput(g, count):
    before_done = done_count(g)
    rss_before = g.rss_kib()
    c = g.connection()
    begin = time.perf_counter()
    for _ in range(count):
        status, _, body = g.request("POST", "/demo/nap", body=b"", connection=c)
        assert status == 202, body
    submitted = time.perf_counter() - begin
    c.close()
    while done_count(g) < before_done + count:
        time.sleep(0.05)
    elapsed = time.perf_counter() - begin
    rss_after = g.rss_kib()
    failed = re.search(r'vnl_gateway_batch_jobs\{state="failed"\} (\d+)',
                       g.request("GET", "/-/metrics")[2].decode()).group(1)
    print("throughput: %d trivial jobs submitted at once, running.server = 2" % count)
    print("  submitted in %.2f s (%.0f submissions/s)" % (submitted, count / submitted))
    print("  all ended in %.2f s: %.1f jobs/s (failed: %s)" % (elapsed, count / elapsed, failed))
    print("  gateway RSS %d KiB before, %d KiB after" % (rss_before, rss_after))


def main():
    args = sys.argv[1:]
    quick = "--quick" in args
    rounds = int(args[args.index("--rounds") + 1]) if "--rounds" in args else 2
    jobs = 200 if quick else 1000
    keys = Keys()
    config = {"batch_limits": {"running": {"user": 0, "tenant": 0, "server": 2},
                               "scheduled": {"user": 0, "tenant": 0, "server": 0}}}
    g = RealGateway(keys, {"nap": service("NAP", wait=False, **{"worker-timeout": 60})},
                    config=config, workers={"cobol": worker_entry(pool_size=1)})
    try:
        overhead(g, 10 if quick else 30)
        # From the second round on: whether memory keeps growing.
        for _ in range(rounds):
            throughput(g, jobs)
        if quick:
            print("  (--quick: %d jobs instead of 1000, 10 sequential instead of 30)" % jobs)
    finally:
        g.stop()


if __name__ == "__main__":
    main()
