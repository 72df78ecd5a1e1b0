"""The Release build in build/ as the gateway benchmarks run it: the
executables and directories the gateway fixture of tests/gateway reads from
the environment (a variable already set wins), and that fixture on the
import path. Import it before the fixture."""

import os
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
BUILD = os.path.join(ROOT, "build")
for name, path in (("VNL_GATEWAY_EXE", "vnl_gateway"),
                   ("VNL_POOLED_EXE", "varnelCBL_pooled"),
                   ("VNL_BATCH_EXE", "varnelCBL_batch"),
                   ("VNL_VCBL_DIR", "vcbl"),
                   ("VNL_GATEWAY_COBOL_DIR", os.path.join("tests", "gateway", "cobol")),
                   ("VNL_EXAMPLE_SERVICES_DIR", os.path.join("examples", "services"))):
    os.environ.setdefault(name, os.path.join(BUILD, path))
sys.path.insert(0, os.path.join(ROOT, "tests", "gateway"))
