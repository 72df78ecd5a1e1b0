"""Routing over HTTP: paths that could leave an environment's root in any
spelling are 404 and read nothing outside it; unknown environments and
services are 404; a descriptor error is 500 with the loader's message in the
gateway log; a changed descriptor counts from the next call; batch services
and the jobs paths are 501 for now; the gateway's own paths."""

import json
import os
import shutil
import time
import unittest

from gateway_fixture import Gateway, Keys, descriptor, parse_responses, read_until_closed


class PathsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = Keys()
        # "current" is a deployment's link to the root of "demo".
        resources = {"demo": {"PATH_AMBIENTE": "services/demo", "CODE_PREFIX": "/srv/lib"},
                     "current": {"PATH_AMBIENTE": "services/current", "CODE_PREFIX": "/srv/lib"}}
        cls.gateway = Gateway(cls.keys, config={"devel_session": {"ses": {"sub": "dev"}}},
                              resources=resources, start=False)
        g = cls.gateway
        os.symlink("demo", g.path("services", "current"))
        g.start()
        # Valid descriptors outside the root of "demo" (services/demo): a call
        # that reached one would answer with its program's name.
        for file in ("services/secret.json", "secret.json", "services/demo-secret.json"):
            with open(g.path(file), "w") as f:
                json.dump(descriptor("SECRET"), f)
        g.write_service("demo", "sub/inner", descriptor("INNER"))
        g.write_service("demo", "batch", descriptor("BATCH", wait=False))

    @classmethod
    def tearDownClass(cls):
        cls.gateway.stop()

    def raw_status(self, target):
        """The status and body of GET `target`, sent byte for byte."""
        s = self.gateway.socket()
        self.addCleanup(s.close)
        s.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        (response,) = parse_responses(read_until_closed(s))
        return response

    def test_paths_that_could_leave_the_root_are_404_in_every_spelling(self):
        targets = [
            b"/demo/../secret", b"/demo/%2e%2e/secret", b"/demo/%2E%2E/secret",
            b"/demo/.%2e/secret", b"/demo/..%2fsecret", b"/demo/..%2Fsecret",
            b"/demo/sub/..%2f..%2fsecret", b"/demo/..\\secret", b"/demo/..%5csecret",
            b"/demo/..%5Csecret", b"/demo/%00/echo", b"/demo/echo%00", b"/demo//echo",
            b"/demo/echo/", b"/demo/./echo", b"/demo/%2e/echo", b"/../secret",
            b"/%2e%2e/secret", b"/demo/sub%2finner", b"/demo/%ff", b"/demo-secret/../../secret",
            b"/demo/", b"/demo", b"/",
        ]
        for target in targets:
            with self.subTest(target=target):
                status, headers, body = self.raw_status(target)
                self.assertEqual(status, 404, body)
                self.assertEqual(headers["content-type"], "application/problem+json")
                self.assertNotIn(b"SECRET", body)
        self.assertNotIn("SECRET", self.gateway.log_text())

    def test_links_are_followed_only_while_they_stay_below_the_root(self):
        g = self.gateway
        root = g.path("services", "demo")
        links = {
            "out.json": g.path("services", "secret.json"),
            "relative-out.json": "../secret.json",
            "passwd.json": "/etc/passwd",
            "outdir": g.path("services"),
            "inside.json": "sub/inner.json",
            "absolute-inside.json": os.path.join(root, "sub", "inner.json"),
            "subdir": "sub",
        }
        for name, target in links.items():
            os.symlink(target, os.path.join(root, name))
        since = len(g.log_text())
        for path in ("/demo/out", "/demo/relative-out", "/demo/passwd", "/demo/outdir/secret"):
            with self.subTest(path=path):
                self.assert_leads_outside(path, since)
        log = g.log_text()[since:]
        self.assertNotIn("SECRET", log)
        self.assertNotIn("root:", log)  # nothing of /etc/passwd was read
        for path in (b"/demo/inside", b"/demo/absolute-inside", b"/demo/subdir/inner",
                     b"/current/sub/inner", b"/current/inside"):
            with self.subTest(path=path):
                self.assertEqual(self.raw_status(path)[:3:2], (200, b"INNER"))

    def test_a_served_descriptor_whose_path_now_leads_outside_is_not_served_again(self):
        # Served once (and so kept by the cache), then its path is made to
        # lead out of the root: by the file, and by a directory on the way.
        g = self.gateway
        root = g.path("services", "demo")
        g.write_service("demo", "moving", descriptor("MOVING"))
        g.write_service("demo", "way/moving", descriptor("MOVING"))
        outside = g.path("services", "way-outside")
        os.makedirs(outside, exist_ok=True)
        with open(os.path.join(outside, "moving.json"), "w") as f:
            json.dump(descriptor("SECRET"), f)
        for path, swap in (
                ("/demo/moving", lambda: os.replace(
                    self.link(g.path("services", "secret.json")), os.path.join(root, "moving.json"))),
                ("/demo/way/moving", lambda: (shutil.rmtree(os.path.join(root, "way")),
                                              os.symlink(outside, os.path.join(root, "way")))),
        ):
            with self.subTest(path=path):
                self.assertEqual(g.request("GET", path)[:3:2], (200, b"MOVING"))
                since = len(g.log_text())
                swap()
                self.assert_leads_outside(path, since)

    def assert_leads_outside(self, path, since):
        """GET `path` is 500, shows nothing of the outside file, and the log
        (from offset `since`) says that the path leads outside the root."""
        status, _, body = self.raw_status(path.encode())
        self.assertEqual(status, 500, body)
        self.assertNotIn(b"SECRET", body)
        problem = json.loads(body)
        line = self.gateway.wait_for_log(r".*error " + problem["error_id"] + r"\b.*", since=since)
        self.assertIn("leads outside the environment's root", line.group(0))

    def link(self, target):
        """A new symbolic link to `target`, beside the gateway's files."""
        path = self.gateway.path("link-%d" % len(os.listdir(self.gateway.path())))
        os.symlink(target, path)
        return path

    def test_segments_are_decoded_before_the_lookup(self):
        for target, program in ((b"/demo/sub/inner", b"INNER"), (b"/demo/%73ub/%69nner", b"INNER"),
                                (b"/%64emo/echo?x=1", b"")):
            with self.subTest(target=target):
                status, _, body = self.raw_status(target)
                self.assertEqual((status, body), (200, program))

    def test_unknown_environments_and_services_are_404_with_a_problem(self):
        for path, detail in (("/nowhere/echo", "no environment 'nowhere'"),
                             ("/demo/nothing", "no service 'nothing' in environment 'demo'"),
                             ("/demo/sub", "no service 'sub' in environment 'demo'")):
            with self.subTest(path):
                status, headers, problem = self.gateway.problem("GET", path)
                self.assertEqual((status, problem["detail"]), (404, detail))
                self.assertEqual(problem["request_id"], headers["x-request-id"])

    def test_a_descriptor_error_is_500_and_the_loader_says_why_in_the_log(self):
        cases = {
            "no_program": (json.dumps({"encoding": "utf-8", "lang": "cobol", "wait": True}),
                           "Missing key 'program'"),
            "bad_lang": (json.dumps(descriptor("X", lang="fortran")),
                         "does not support 'fortran' services"),
            "not_json": ("{ this is not json", "JSONDecodeError"),
            "too_big": (json.dumps(descriptor("X", pad="p" * 5000)), "is too big"),
            "bad_timeout": (json.dumps(descriptor("X", **{"worker-timeout": "soon"})),
                            "worker-timeout"),
        }
        for name, (text, message) in cases.items():
            with self.subTest(name):
                self.gateway.write_service("demo", name, text)
                status, _, problem = self.gateway.problem("GET", "/demo/" + name)
                self.assertEqual(status, 500)
                self.assertNotIn(message, json.dumps(problem))
                line = self.gateway.wait_for_log(r".*error " + problem["error_id"] + r"\b.*")
                self.assertIn(message, line.group(0))
                self.assertIn(problem["request_id"], line.group(0))

    def test_a_changed_descriptor_counts_from_the_next_call(self):
        g = self.gateway
        g.write_service("demo", "changing", descriptor("ONE"))
        self.assertEqual(g.request("GET", "/demo/changing")[2], b"ONE")
        # Same size, same second: the cache must still see the new file.
        g.write_service("demo", "changing", descriptor("TWO"))
        self.assertEqual(g.request("GET", "/demo/changing")[2], b"TWO")
        file = g.write_service("demo", "changing", descriptor("SIX"))
        os.utime(file, ns=(0, 0))
        self.assertEqual(g.request("GET", "/demo/changing")[2], b"SIX")
        os.remove(file)
        self.assertEqual(g.request("GET", "/demo/changing")[0], 404)

    def test_batch_services_and_job_paths_are_not_served_yet(self):
        for method, path in (("POST", "/demo/batch"), ("GET", "/-/jobs"), ("GET", "/-/jobs/12"),
                             ("DELETE", "/-/jobs/12")):
            with self.subTest(path=path, method=method):
                status, _, problem = self.gateway.problem(method, path)
                self.assertEqual(status, 501)
                self.assertIn("batch jobs are not served", problem["detail"])

    def test_the_gateways_own_paths(self):
        g = self.gateway
        self.assertEqual(g.request("GET", "/-/health")[:3:2], (200, b'{"status": "ok"}'))
        self.assertEqual(g.problem("GET", "/-/nothing")[0], 404)
        self.assertEqual(g.problem("GET", "/-")[0], 404)
        status, headers, _ = g.problem("POST", "/-/health")
        self.assertEqual((status, headers["allow"]), (405, "GET, HEAD"))


if __name__ == "__main__":
    unittest.main()
