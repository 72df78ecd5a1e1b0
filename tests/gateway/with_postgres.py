"""Runs a command with VNL_TEST_PG_URI naming a database of a throw-away
PostgreSQL cluster, removed afterwards; exits with the command's status.

  python3 with_postgres.py COMMAND [ARG...]"""

import os
import subprocess
import sys

from postgres_cluster import PostgresCluster


def main():
    cluster = PostgresCluster()
    try:
        env = dict(os.environ, VNL_TEST_PG_URI=cluster.uri)
        return subprocess.run(sys.argv[1:], env=env).returncode
    finally:
        cluster.remove()


if __name__ == "__main__":
    sys.exit(main())
