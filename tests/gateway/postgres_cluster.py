"""Throw-away servers for the tests of several gateways: a PostgreSQL
cluster (initdb and pg_ctl in a temporary directory, on a Unix socket
there, as an unprivileged user since PostgreSQL refuses to run as root)
and an nginx in front of gateways, with its own configuration, pid file
and logs in a temporary directory. Both are removed by stop()."""

import glob
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time

from gateway_fixture import EVENT_LIMIT


def _bin(name):
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/" + name))
    return found[-1] if found else shutil.which(name)


def postgres_available():
    return _bin("initdb") is not None and _bin("pg_ctl") is not None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PostgresCluster:
    """A cluster with one database, "vnl", reachable at `uri`."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vnl_pg_test_")
        os.chmod(self.dir, 0o755)
        self.data = os.path.join(self.dir, "data")
        self.socket_dir = os.path.join(self.dir, "socket")
        os.makedirs(self.socket_dir)
        self.user = None
        if os.geteuid() == 0:
            self.user = "nobody"
            entry = pwd.getpwnam(self.user)
            for path in (self.dir, self.socket_dir):
                os.chown(path, entry.pw_uid, entry.pw_gid)
            os.chmod(self.socket_dir, 0o777)
        self.run(_bin("initdb"), "-D", self.data, "-A", "trust", "-U", "vnl", "-E", "UTF8",
                 "--no-sync")
        with open(os.path.join(self.data, "postgresql.conf"), "a") as f:
            f.write("listen_addresses = ''\n")
            f.write("unix_socket_directories = '%s'\n" % self.socket_dir)
            f.write("fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n")
            f.write("max_connections = 100\n")
        self.start()
        self.run(_bin("createdb"), "-h", self.socket_dir, "-U", "vnl", "vnl")
        self.uri = "postgresql:///vnl?host=%s&user=vnl" % self.socket_dir

    def run(self, *command):
        if self.user:
            command = ("runuser", "-u", self.user, "--") + command
        result = subprocess.run(command, capture_output=True, cwd=self.dir)
        if result.returncode != 0:
            raise AssertionError("%s failed: %s" % (" ".join(command),
                                                    (result.stdout + result.stderr).decode()))
        return result.stdout.decode()

    def start(self):
        self.run(_bin("pg_ctl"), "-D", self.data, "-l", os.path.join(self.dir, "server.log"),
                 "-w", "-t", str(int(EVENT_LIMIT)), "start")

    def stop(self, mode="fast"):
        self.run(_bin("pg_ctl"), "-D", self.data, "-m", mode, "-w", "stop")

    def psql(self, sql):
        return self.run(_bin("psql"), "-h", self.socket_dir, "-U", "vnl", "-d", "vnl", "-At",
                        "-c", sql).strip()

    def remove(self):
        try:
            self.stop("immediate")
        except AssertionError:
            pass
        shutil.rmtree(self.dir, ignore_errors=True)


class Nginx:
    """nginx on a free local port balancing `ports` (gateways on
    127.0.0.1), with passive health checks: a node that fails is taken out
    for a while and the request tried on the next one."""

    def __init__(self, ports):
        self.dir = tempfile.mkdtemp(prefix="vnl_nginx_test_")
        self.port = free_port()
        servers = "".join("    server 127.0.0.1:%d max_fails=1 fail_timeout=2s;\n" % p
                          for p in ports)
        config = """
daemon off;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log warn;
worker_processes 1;
events { worker_connections 256; }
http {
  access_log %(dir)s/access.log;
  client_body_temp_path %(dir)s/body;
  proxy_temp_path %(dir)s/proxy;
  fastcgi_temp_path %(dir)s/fastcgi;
  uwsgi_temp_path %(dir)s/uwsgi;
  scgi_temp_path %(dir)s/scgi;
  upstream gateways {
%(servers)s    keepalive 16;
  }
  server {
    listen 127.0.0.1:%(port)d;
    location / {
      proxy_pass http://gateways;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_connect_timeout 1s;
      proxy_next_upstream error timeout http_502 http_503;
      proxy_next_upstream_tries 3;
    }
  }
}
""" % {"dir": self.dir, "servers": servers, "port": self.port}
        self.config = os.path.join(self.dir, "nginx.conf")
        with open(self.config, "w") as f:
            f.write(config)
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        self.process = subprocess.Popen([nginx, "-c", self.config, "-p", self.dir],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + EVENT_LIMIT
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                if self.process.poll() is not None:
                    raise AssertionError("nginx ended: " + self.process.stderr.read().decode())
                time.sleep(0.05)
        raise AssertionError("nginx does not listen")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(EVENT_LIMIT)
        self.process.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)
