"""The shared PostgreSQL job store against the embedded SQLite one, with
the real vnl_gateway and varnelCBL_batch on the GnuCOBOL runtime running
NAP with an empty request (it answers at once), and a throw-away
PostgreSQL cluster started here (tests/gateway/postgres_cluster.py).

  throughput  trivial jobs submitted at once through one gateway with
              batch_limits.running.server = 2, SQLite and PostgreSQL
              alternating by round: jobs per second, and their ratio
  per job     trivial jobs one after the other, POST to a readable result
              (polled every millisecond): median and p99 for each store,
              and what PostgreSQL adds over SQLite
  nodes       the same burst spread over 1, 2 and 3 gateways on one
              PostgreSQL store (running.server = 2, counted over all of them). On a
              machine with two cores this shows the store's contention and
              the nodes competing for the cores, not scaling.

Run by scripts/bench (name "jobstore") after a Release build in build/."""

import json
import os
import statistics
import sys
import time

from real_build import BUILD, ROOT  # noqa: E402,F401  (sets up the fixture)

from gateway_fixture import Keys  # noqa: E402
from postgres_cluster import PostgresCluster  # noqa: E402
from real_workers import RealGateway, service, worker_entry  # noqa: E402

SERVICES = {"nap": service("NAP", wait=False, **{"worker-timeout": 60})}


def gateway(keys, store):
    config = {"batch_limits": {"running": {"user": 0, "tenant": 0, "server": 2},
                               "scheduled": {"user": 0, "tenant": 0, "server": 0}},
              "batch_latency": 1}
    if store:
        config["batch_store"] = store
    return RealGateway(keys, SERVICES, config=config,
                       workers={"cobol": worker_entry(pool_size=1)})


def submit(g, c):
    status, _, body = g.request("POST", "/demo/nap", body=b"", connection=c)
    assert status == 202, body
    return json.loads(body)["id"]


def wait_ended(g, c, ids):
    for job_id in ids:
        while g.request("GET", "/-/jobs/%s/result" % job_id, connection=c)[0] == 409:
            time.sleep(0.005)


def burst(gateways, count):
    """Jobs per second of `count` jobs submitted round-robin to `gateways`."""
    connections = [g.connection() for g in gateways]
    begin = time.perf_counter()
    ids = [(i % len(gateways), submit(gateways[i % len(gateways)], connections[i % len(gateways)]))
           for i in range(count)]
    for k, g in enumerate(gateways):
        wait_ended(g, connections[k], [job_id for n, job_id in ids if n == k])
    elapsed = time.perf_counter() - begin
    for c in connections:
        c.close()
    return count / elapsed


def per_job(g, count):
    c = g.connection()
    times = []
    for _ in range(count):
        begin = time.perf_counter()
        job_id = submit(g, c)
        wait_ended(g, c, [job_id])
        times.append(time.perf_counter() - begin)
    c.close()
    times.sort()
    return statistics.median(times), times[min(len(times) - 1, int(0.99 * len(times)))]


def main():
    quick = "--quick" in sys.argv[1:]
    jobs = 100 if quick else 400
    sequential = 20 if quick else 100
    keys = Keys()
    pg = PostgresCluster()
    try:
        stores = {"SQLite": None, "PostgreSQL": pg.uri}
        rates = {name: [] for name in stores}
        latency = {}
        for round_ in range(2):
            for name, store in stores.items():
                pg.psql("DROP TABLE IF EXISTS vnl_jobs, vnl_schema")
                g = gateway(keys, store)
                try:
                    rates[name].append(burst([g], jobs))
                    if round_ == 0:
                        latency[name] = per_job(g, sequential)
                finally:
                    g.stop()
        print("throughput: %d trivial jobs at once through one gateway, running.server = 2, "
              "two rounds alternating" % jobs)
        for name in stores:
            print("  %-10s %s jobs/s" % (name, " ".join("%.1f" % r for r in rates[name])))
        ratio = statistics.mean(rates["PostgreSQL"]) / statistics.mean(rates["SQLite"])
        print("  PostgreSQL / SQLite: %.2f (target at least 0.7)" % ratio)
        print("per job: %d trivial jobs one after the other, POST to readable result" % sequential)
        for name in stores:
            print("  %-10s median %.1f ms  p99 %.1f ms" % (name, latency[name][0] * 1000,
                                                          latency[name][1] * 1000))
        print("  PostgreSQL adds   median %.1f ms  p99 %.1f ms" % (
            (latency["PostgreSQL"][0] - latency["SQLite"][0]) * 1000,
            (latency["PostgreSQL"][1] - latency["SQLite"][1]) * 1000))
        print("nodes: %d trivial jobs spread over N gateways on one PostgreSQL store "
              "(%d cores: contention, not scaling)" % (jobs, os.cpu_count()))
        for n in (1, 2, 3):
            pg.psql("DROP TABLE IF EXISTS vnl_jobs, vnl_schema")
            nodes = [gateway(keys, pg.uri) for _ in range(n)]
            try:
                print("  %d gateway(s): %.1f jobs/s" % (n, burst(nodes, jobs)))
            finally:
                for g in nodes:
                    g.stop()
        if quick:
            print("  (--quick: %d jobs instead of 400, %d sequential instead of 100)"
                  % (jobs, sequential))
    finally:
        pg.remove()


if __name__ == "__main__":
    main()
