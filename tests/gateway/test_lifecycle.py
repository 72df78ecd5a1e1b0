"""Start, reload and stop of vnl_gateway as a process: a bad configuration
or unusable TLS files end the start with status 1 and a message before
anything listens; the banner; SIGTERM drains running calls and exits 0;
SIGHUP and a changed file reload on the same socket, a failed reload keeps
the former configuration."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from gateway_fixture import (EVENT_LIMIT, REAL_EXE, SCRIPTED_EXE, START_LIMIT, STOP_LIMIT,
                             Gateway, Keys, descriptor, read_until_closed)


class LifecycleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = Keys()

    def gateway(self, **kwargs):
        config = kwargs.pop("config", {})
        config.setdefault("devel_session", {"ses": {"sub": "dev"}})
        g = Gateway(self.keys, config=config, **kwargs)
        self.addCleanup(g.stop)
        return g

    def failed_start(self, gateway):
        """Starts `gateway`, expects status 1; returns standard error."""
        gateway.start(expect_banner=False)
        self.assertEqual(gateway.wait(START_LIMIT), 1)
        self.assertEqual(gateway.access_text(), "")  # no banner: nothing listened
        return gateway.log_text()

    def test_a_start_that_cannot_work_ends_with_1_and_says_why(self):
        long_temp = os.path.join(tempfile.gettempdir(), "vnl_gateway_" + "p" * 100)
        self.addCleanup(shutil.rmtree, long_temp, True)
        cases = {
            "a path_temp too long for the workers' sockets": (
                {"path_temp": long_temp}, {}, "would be longer than the limit of 107 bytes"),
            "a mandatory key missing": ({"listen_port": None}, {}, "listen_port"),
            "a worker entry lacking a member": (
                {"vnl_workers": {"cobol": {"debug": False}}}, {},
                "Invalid worker 'cobol', missing key 'enabled'"),
            "an enabled kind without workers": (
                {"vnl_workers": {"cobol": dict(debug=False, enabled=True, encoding="utf-8",
                                               pool_size=0, proc_threads=1, variables={},
                                               environ={}, pooled_cmd=["/bin/true"],
                                               batch_cmd=[])}},
                {}, "vnl_workers.cobol.pool_size"),
            "a bad optional worker member": (
                {"vnl_workers": {"cobol": dict(debug=False, enabled=True, encoding="utf-8",
                                               pool_size=1, proc_threads=1, variables={},
                                               environ={}, pooled_cmd=["/bin/true"],
                                               batch_cmd=[], max_calls=0)}},
                {}, "vnl_workers.cobol.max_calls"),
            "no resources file": ({"resources_db": "missing.json"}, {}, "missing.json"),
            "no PATH_AMBIENTE": ({}, {"demo": {"CODE_PREFIX": "x"}}, "PATH_AMBIENTE"),
            "a key that is no public key": ({"jwt_public_key_data": {"api.example": "secret"}},
                                            {}, "jwt_public_key_data.api.example"),
            "no certificate": ({"path_ssl_crt": "/nonexistent/server.crt"}, {},
                               "path_ssl_crt '/nonexistent/server.crt'"),
            "no private key": ({"path_ssl_key": "/nonexistent/server.key"}, {},
                               "path_ssl_key '/nonexistent/server.key'"),
            "a key that does not match": ({"path_ssl_key": self.keys.rsa}, {}, self.keys.rsa),
        }
        for name, (config, resources, message) in cases.items():
            with self.subTest(name):
                g = self.gateway(config=config, resources=resources or None,
                                 services={} if resources else None, start=False)
                if config.get("listen_port", 0) is None:
                    del g.config["listen_port"]
                    g.write_config()
                self.assertIn(message, self.failed_start(g))

    def test_running_out_of_descriptors_is_logged_once_and_accepting_resumes(self):
        # A hard limit of 64 open files, which the gateway cannot raise.
        wrapper = os.path.join(tempfile.mkdtemp(prefix="vnl_gateway_nofile_"), "gateway")
        self.addCleanup(shutil.rmtree, os.path.dirname(wrapper), True)
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nulimit -n 64\nexec "%s" "$@"\n' % SCRIPTED_EXE)
        os.chmod(wrapper, 0o755)
        g = self.gateway(http=True, exe=wrapper)
        # One whole exchange before the descriptors run out. A sanitized
        # build checks each dynamic type the first time it meets it by
        # writing the vtable into a pipe; during the shortage it could not
        # make one and would report a sound connection as invalid.
        with socket.create_connection(("127.0.0.1", g.port), timeout=EVENT_LIMIT) as s:
            s.sendall(b"GET /-/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            while s.recv(65536):
                pass
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        for _ in range(100):
            s = socket.create_connection(("127.0.0.1", g.port), timeout=EVENT_LIMIT)
            s.sendall(b"GET /-/health HTTP/1.1\r\nHost: x\r\n\r\n")
            held.append(s)
        g.wait_for_log(r"accepting a connection failed: Too many open files")
        time.sleep(1)  # the fault lasts: every failed attempt meanwhile is counted, not logged
        for s in held:
            s.close()
        held.clear()
        self.assertEqual(g.request("GET", "/-/health")[0], 200)
        g.wait_for_log(r"accepting connections again after \d+ failed attempt")
        self.assertEqual(g.log_text().count("accepting a connection failed"), 1)

    def test_the_configuration_file_comes_from_config_or_vnl_config_file(self):
        g = self.gateway(start=False)
        env = dict(os.environ)
        env.pop("VNL_CONFIG_FILE", None)
        result = subprocess.run([SCRIPTED_EXE, "--http"], capture_output=True, env=env,
                                timeout=START_LIMIT)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"give --config FILE or set VNL_CONFIG_FILE", result.stderr)

        env["VNL_CONFIG_FILE"] = g.path("config.json")
        process = subprocess.Popen([SCRIPTED_EXE, "--http", "--listen", "127.0.0.1:0"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        try:
            self.assertRegex(process.stdout.readline(), rb"^vnl_gateway serves http://")
            self.assertEqual(process.stdout.readline().strip(),
                             b"configuration: " + g.path("config.json").encode())
        finally:
            process.send_signal(signal.SIGTERM)
            self.assertEqual(process.wait(STOP_LIMIT), 0)
            process.stdout.close()

    def test_plain_http_serves_without_tls_files_and_says_so(self):
        g = self.gateway(config={"path_ssl_crt": "/nonexistent/x.crt"}, http=True)
        banner = g.access_text()
        self.assertRegex(banner, r"^vnl_gateway serves http://127\.0\.0\.1:\d+/ \(plain HTTP")
        self.assertIn("environments: demo\n", banner)
        self.assertIn("worker kind cobol: 2 pooled workers, command: /bin/true pooled\n", banner)
        self.assertEqual(g.request("GET", "/-/health")[0], 200)

    def test_the_real_program_starts_serves_its_own_paths_and_stops(self):
        g = self.gateway(exe=REAL_EXE)
        self.assertRegex(g.access_text(), r"^vnl_gateway serves https://127\.0\.0\.1:\d+/\n")
        self.assertEqual(g.request("GET", "/-/health")[0], 200)
        g.signal(signal.SIGTERM)
        self.assertEqual(g.wait(), 0)

    def test_sigterm_lets_running_calls_finish_then_exits_0(self):
        g = self.gateway()
        results = []
        calls = [threading.Thread(target=lambda: results.append(
            g.request("POST", "/demo/sleep", body=b"1500"))) for _ in range(2)]
        for call in calls:
            call.start()
        deadline = time.monotonic() + EVENT_LIMIT
        while json.loads(g.request("GET", "/-/status")[2])["pools"][0]["busy"] < 2:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.02)
        idle = g.socket()  # a connection without a request: closed at once
        self.addCleanup(idle.close)
        g.signal(signal.SIGTERM)
        self.assertEqual(g.wait(), 0)
        for call in calls:
            call.join()
        self.assertEqual([r[0] for r in results], [200, 200])
        self.assertEqual(read_until_closed(idle), b"")
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", g.port), timeout=EVENT_LIMIT)
        self.assertIn("SIGTERM: stopping", g.log_text())

    def test_sighup_reloads_on_the_same_socket_and_keeps_connections(self):
        g = self.gateway()
        c = g.connection()
        self.addCleanup(c.close)
        self.assertEqual(g.request("GET", "/-/health", connection=c)[0], 200)

        g.resources["second"] = {"PATH_AMBIENTE": "services/second"}
        g.write_resources()
        g.write_service("second", "hello", descriptor("HELLO"))
        g.config["vnl_workers"]["cobol"]["pool_size"] = 3
        g.config["max_request_size"] = 10
        g.write_config()
        g.signal(signal.SIGHUP)
        g.wait_for_log(r"configuration reloaded")
        g.wait_for_log(r"scripted pools reloaded: cobol=3")

        self.assertEqual(g.request("GET", "/second/hello", connection=c)[:3:2], (200, b"HELLO"))
        self.assertEqual(g.request("POST", "/demo/echo", body=b"x" * 11)[0], 413)
        self.assertEqual(json.loads(g.request("GET", "/-/status")[2])["pools"][0]["size"], 3)

    def test_a_failed_reload_keeps_the_former_configuration(self):
        g = self.gateway()
        for name, write in (("invalid JSON", lambda: g.write_config("{ not json")),
                            ("a resources file without roots",
                             lambda: g.write_resources('{"demo": {}}'))):
            with self.subTest(name):
                write()
                since = len(g.log_text())
                g.signal(signal.SIGHUP)
                g.wait_for_log(r"reload failed, the former configuration stays", since=since)
                self.assertEqual(g.request("POST", "/demo/echo", body=b"still")[:3:2],
                                 (200, b"still"))
                g.write_config()
                g.write_resources()

    def test_a_changed_file_reloads_when_config_autoreload_is_on(self):
        g = self.gateway(config={"config_autoreload": 1})
        g.resources["later"] = {"PATH_AMBIENTE": "services/demo"}
        g.write_resources()
        deadline = time.monotonic() + EVENT_LIMIT
        while g.request("POST", "/later/echo", body=b"new")[0] != 200:
            self.assertLess(time.monotonic(), deadline, g.log_text())
            time.sleep(0.1)
        self.assertIn("reloading the configuration (a configuration file changed)", g.log_text())


if __name__ == "__main__":
    unittest.main()
