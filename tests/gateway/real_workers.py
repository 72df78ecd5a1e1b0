"""What the tests of vnl_gateway with real worker pools share: a gateway
(the real program, plain HTTP) whose pools run varnelCBL_pooled on the
GnuCOBOL runtime, with services whose COBOL programs are compiled by the
build, and the views of it that the tests judge: /-/status, the workers'
processes, the files below path_temp.

The build hands the paths over in the environment: VNL_POOLED_EXE,
VNL_BATCH_EXE,
VNL_VCBL_DIR (the runtime), VNL_GATEWAY_COBOL_DIR (the test programs:
NAP, FOREVER, RUNLOG) and VNL_EXAMPLE_SERVICES_DIR (HELLO, FAILING, PRIMES, and
the record services GREET and CUSTOMER with their copybooks)."""

import json
import os

from gateway_fixture import EVENT_LIMIT, REAL_EXE, Gateway, descriptor, wait_until

POOLED_EXE = os.environ.get("VNL_POOLED_EXE", "")
BATCH_EXE = os.environ.get("VNL_BATCH_EXE", "")
VCBL_DIR = os.environ.get("VNL_VCBL_DIR", "")
COBOL_DIR = os.environ.get("VNL_GATEWAY_COBOL_DIR", "")
EXAMPLES_DIR = os.environ.get("VNL_EXAMPLE_SERVICES_DIR", "")

# Program name -> its compiled module.
PROGRAMS = {
    "HELLO": os.path.join(EXAMPLES_DIR, "hello", "HELLO.so"),
    "FAILING": os.path.join(EXAMPLES_DIR, "failing", "FAILING.so"),
    "NAP": os.path.join(COBOL_DIR, "NAP.so"),
    "FOREVER": os.path.join(COBOL_DIR, "FOREVER.so"),
    "RUNLOG": os.path.join(COBOL_DIR, "RUNLOG.so"),
    "PRIMES": os.path.join(EXAMPLES_DIR, "primes", "PRIMES.so"),
    "GREET": os.path.join(EXAMPLES_DIR, "greet", "GREET.so"),
    "CUSTOMER": os.path.join(EXAMPLES_DIR, "customer", "CUSTOMER.so"),
}


def worker_entry(**members):
    """A member of vnl_workers running varnelCBL_pooled on our runtime."""
    entry = {"debug": False, "enabled": True, "encoding": "utf-8", "pool_size": 2,
             "proc_threads": 1, "variables": {}, "environ": {},
             "pooled_cmd": [POOLED_EXE], "batch_cmd": [BATCH_EXE] if BATCH_EXE else [],
             "extra": {"path_vcbl": VCBL_DIR}}
    entry.update(members)
    return entry


def service(program, **members):
    """A descriptor of a service run by `program`, JSON in and out."""
    members.setdefault("content-type", "application/json")
    return descriptor(program, **members)


class RealGateway(Gateway):
    """A gateway with real pools. `workers` is vnl_workers; `services` maps
    names to descriptors in environment "demo", whose programs are linked
    beside them."""

    def __init__(self, keys, services, workers=None, config=None, args=(), start=True):
        config = dict(config or {})
        config.setdefault("devel_session", {"ses": {"sub": "dev", "environ": {}}})
        config["vnl_workers"] = workers or {"cobol": worker_entry()}
        super().__init__(keys, config=config, services=services, http=True, exe=REAL_EXE,
                         args=args, start=False)
        root = self.path("services", "demo")
        for program in {value["program"] for value in services.values()}:
            os.symlink(PROGRAMS[program], os.path.join(root, program + ".so"))
        if start:
            self.start()

    # ------------------------------------------------------------- views
    def status(self, kind="cobol"):
        status, _, body = self.request("GET", "/-/status")
        assert status == 200, (status, body)
        for pool in json.loads(body)["pools"]:
            if pool["kind"] == kind:
                return pool
        raise AssertionError("no pool of kind %s: %s" % (kind, body))

    def wait_status(self, ready, kind="cobol", limit=EVENT_LIMIT):
        """The first pool status of `kind` for which `ready` holds."""
        return wait_until(lambda: self.status(kind), ready, "the pool", limit)

    def wait_idle(self, n=None, kind="cobol"):
        """Waits until the pool has `n` (default: pool size) idle workers and
        nothing else; returns their pids."""
        pool = self.wait_status(
            lambda p: p["idle"] == (n or p["size"]) and len(p["workers"]) == p["idle"], kind)
        return sorted(w["pid"] for w in pool["workers"])

    def workers(self):
        """The pids of the gateway's child processes: its workers."""
        pid = self.process.pid
        children = set()
        for task in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                    children.update(int(p) for p in f.read().split())
            except FileNotFoundError:
                pass
        return children

    def open_fds(self):
        return len(os.listdir("/proc/%d/fd" % self.process.pid))

    def rss_kib(self):
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise AssertionError("no VmRSS")

    def temp_entries(self):
        """What lies below path_temp: the workers' files and the pools'
        endpoint directories."""
        temp = self.config["path_temp"]
        return sorted(os.listdir(temp)) if os.path.isdir(temp) else []


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is gone but for its entry.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def wait_gone(pid, limit=EVENT_LIMIT):
    wait_until(lambda: alive(pid), lambda running: not running, "the end of process %d" % pid,
               limit)
