"""The HTTP front's limits, over TLS with real clients: keep-alive and
pipelining, malformed requests (400), oversized headers (431), bodies over
max_request_size (413 before the body is read, chunked too), slow clients
(408, or a quiet close of an idle connection)."""

import json
import os
import socket
import time
import unittest

from gateway_fixture import (EVENT_LIMIT, Gateway, Keys, parse_responses, read_response,
                             read_until_closed)

READ_TIMEOUT = 2  # seconds: --read-timeout of the gateway under test


class HttpLimitsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = Keys()
        cls.gateway = Gateway(cls.keys, config={"devel_session": {"ses": {"sub": "dev"}}},
                              args=["--read-timeout", str(READ_TIMEOUT)])
        cls.limit = cls.gateway.config["max_request_size"]

    @classmethod
    def tearDownClass(cls):
        cls.gateway.stop()

    def socket(self):
        s = self.gateway.socket()
        self.addCleanup(s.close)
        return s

    def assertProblem(self, status, headers, body, expected):
        self.assertEqual(status, expected, body)
        self.assertEqual(headers["content-type"], "application/problem+json")
        self.assertTrue(headers.get("x-request-id"))
        problem = json.loads(body)
        self.assertEqual(problem["status"], expected)
        self.assertEqual(problem["request_id"], headers["x-request-id"])
        return problem

    def test_keep_alive_serves_several_requests_on_one_connection(self):
        c = self.gateway.connection()
        try:
            for text in (b"one", b"two", b""):
                status, _, body = self.gateway.request("POST", "/demo/echo", body=text,
                                                       connection=c)
                self.assertEqual((status, body), (200, text))
        finally:
            c.close()

    def test_pipelined_requests_are_answered_in_order(self):
        s = self.socket()
        requests = b"".join(
            b"POST /demo/sleep HTTP/1.1\r\nHost: x\r\nX-Request-Id: r%d\r\n"
            b"Content-Length: %d\r\n%s\r\n%s" % (i, len(body), close, body)
            for i, body, close in ((1, b"300", b""), (2, b"0", b""),
                                   (3, b"10", b"Connection: close\r\n")))
        s.sendall(requests)
        responses = parse_responses(read_until_closed(s))
        self.assertEqual([(r[0], r[1]["x-request-id"], r[2]) for r in responses],
                         [(200, "r1", b"300"), (200, "r2", b"0"), (200, "r3", b"10")])

    def test_malformed_requests_get_400_and_the_connection_closes(self):
        cases = {
            "garbage request line": b"NOT HTTP AT ALL\r\n\r\n",
            "bad version": b"GET /demo/echo HTTP/2.7\r\nHost: x\r\n\r\n",
            "header without colon": b"GET /demo/echo HTTP/1.1\r\nHost: x\r\nBroken\r\n\r\n",
            "two lengths": b"POST /demo/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n"
                           b"Content-Length: 2\r\n\r\nab",
            "length and chunked": b"POST /demo/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                                  b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
            "bad chunk size": b"POST /demo/echo HTTP/1.1\r\nHost: x\r\n"
                              b"Transfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
            "target not a path": b"GET demo/echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
            "bad escape": b"GET /demo/%zz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        }
        for name, request in cases.items():
            with self.subTest(name):
                s = self.socket()
                s.sendall(request)
                responses = parse_responses(read_until_closed(s))
                self.assertEqual(len(responses), 1, responses)
                self.assertProblem(*responses[0], 400)

    def test_framing_that_could_smuggle_a_request_is_refused_and_the_connection_closed(self):
        # After each header comes a request that a gateway reading the body
        # the wrong way would answer too.
        smuggled = b"GET /-/health HTTP/1.1\r\nHost: x\r\n\r\n"
        post = b"POST /demo/echo HTTP/1.1\r\nHost: x\r\n"
        cases = [
            ("chunked not last", post + b"Transfer-Encoding: chunked, identity\r\n\r\n"
             b"0\r\n\r\n", 400),
            ("identity on a GET", b"GET /demo/echo HTTP/1.1\r\nHost: x\r\n"
             b"Transfer-Encoding: identity\r\n\r\n", 400),
            ("unknown coding and a length", post + b"Transfer-Encoding: xchunked\r\n"
             b"Content-Length: 5\r\n\r\nhello", 400),
            ("a length and an unknown coding", post + b"Content-Length: 5\r\n"
             b"Transfer-Encoding: xchunked\r\n\r\nhello", 400),
            ("chunked twice", post + b"Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
             400),
            ("an empty coding list", post + b"Transfer-Encoding: ,\r\n\r\n", 400),
            ("chunked in HTTP/1.0", b"POST /demo/echo HTTP/1.0\r\nHost: x\r\n"
             b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
            ("gzip before chunked", post + b"Transfer-Encoding: gzip, chunked\r\n\r\n"
             b"0\r\n\r\n", 501),
            ("gzip and chunked in two fields", post + b"Transfer-Encoding: gzip\r\n"
             b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501),
            ("two Host fields", b"GET /demo/echo HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400),
            ("no Host in HTTP/1.1", b"GET /demo/echo HTTP/1.1\r\n\r\n", 400),
            ("two Authorization fields", b"GET /demo/echo HTTP/1.1\r\nHost: x\r\n"
             b"Authorization: Bearer a\r\nAuthorization: Bearer b\r\n\r\n", 400),
            ("an unknown method", b"FOO /demo/echo HTTP/1.1\r\nHost: x\r\n\r\n", 501),
        ]
        for name, request, expected in cases:
            with self.subTest(name):
                s = self.socket()
                s.sendall(request + smuggled)
                responses = parse_responses(read_until_closed(s))
                self.assertEqual(len(responses), 1, responses)
                problem = self.assertProblem(*responses[0], expected)
                self.assertTrue(problem["detail"], problem)

    def test_framing_within_the_rules_is_served(self):
        post = b"POST /demo/echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        cases = [
            ("chunked in capitals", post + b"Transfer-Encoding: CHUNKED\r\n\r\n"
             b"2\r\nab\r\n0\r\n\r\n"),
            ("empty list elements", post + b"Transfer-Encoding: , chunked\r\n\r\n"
             b"2\r\nab\r\n0\r\n\r\n"),
            ("extensions and a trailer", post + b"Transfer-Encoding: chunked\r\n\r\n"
             b"2;name=value\r\nab\r\n0\r\nX-Trailer: t\r\n\r\n"),
            ("HTTP/1.0 without Host", b"POST /demo/echo HTTP/1.0\r\nContent-Length: 2\r\n\r\nab"),
        ]
        for name, request in cases:
            with self.subTest(name):
                s = self.socket()
                s.sendall(request)
                (response,) = parse_responses(read_until_closed(s))
                self.assertEqual((response[0], response[2]), (200, b"ab"), response)

    def test_chunk_extensions_and_trailers_count_against_the_header_limit(self):
        head = b"POST /demo/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        many = b"".join(b"1;e=%s\r\na\r\n" % (b"x" * 1000) for _ in range(20))
        cases = [
            # One line, or one trailer field, far past the limit: refused
            # long before the client is done sending.
            ("a huge extension", head, b"2;ext=", b"a" * (1 << 20)),
            ("a huge trailer field", head + b"2\r\nab\r\n", b"0\r\nX-Big: ", b"a" * (1 << 20)),
            ("many extensions", head + many, b"0\r\n\r\n", b""),
        ]
        for name, start, middle, flood in cases:
            with self.subTest(name):
                s = self.socket()
                s.sendall(start + middle)
                try:
                    for at in range(0, len(flood), 1 << 16):
                        s.sendall(flood[at:at + (1 << 16)])
                except OSError:
                    pass  # the gateway answered and stopped reading
                (response,) = parse_responses(read_until_closed(s))
                self.assertProblem(*response, 431)

    def test_a_header_over_the_limit_gets_431(self):
        s = self.socket()
        s.sendall(b"GET /demo/echo HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 20000 + b"\r\n\r\n")
        (response,) = parse_responses(read_until_closed(s))
        self.assertProblem(*response, 431)

    def test_a_body_over_the_limit_is_refused_before_it_is_read(self):
        # Only the header goes out: the answer cannot wait for the body.
        s = self.socket()
        s.sendall(b"POST /demo/echo HTTP/1.1\r\nHost: x\r\nX-Request-Id: big-1\r\n"
                  b"Content-Length: %d\r\n\r\n" % (self.limit + 1))
        status, headers, body = read_response(s)
        problem = self.assertProblem(status, headers, body, 413)
        self.assertEqual(problem["request_id"], "big-1")
        self.assertIn("max_request_size", problem["detail"])

    def test_a_client_that_expects_100_continue_gets_413_instead(self):
        s = self.socket()
        s.sendall(b"POST /demo/echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                  b"Content-Length: %d\r\n\r\n" % (self.limit + 1))
        status, headers, body = read_response(s)
        self.assertProblem(status, headers, body, 413)

    def test_a_client_that_expects_100_continue_within_the_limit_is_served(self):
        s = self.socket()
        s.sendall(b"POST /demo/echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                  b"Content-Length: 5\r\nConnection: close\r\n\r\n")
        s.settimeout(EVENT_LIMIT)
        self.assertEqual(s.recv(100), b"HTTP/1.1 100 Continue\r\n\r\n")
        s.sendall(b"hello")
        (response,) = parse_responses(read_until_closed(s))
        self.assertEqual((response[0], response[2]), (200, b"hello"))

    def test_a_body_sent_whole_over_the_limit_still_gets_its_413(self):
        status, headers, body = self.gateway.request("POST", "/demo/echo",
                                                     body=b"x" * (self.limit * 8))
        self.assertProblem(status, headers, body, 413)

    def test_a_chunked_body_over_the_limit_gets_413(self):
        s = self.socket()
        chunk = b"x" * 1000
        s.sendall(b"POST /demo/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
        for _ in range(self.limit // len(chunk) + 1):
            s.sendall(b"%x\r\n%s\r\n" % (len(chunk), chunk))
        s.sendall(b"0\r\n\r\n")
        (response,) = parse_responses(read_until_closed(s))
        self.assertProblem(*response, 413)

    def test_bodies_up_to_the_limit_pass_with_a_length_or_chunked(self):
        body = os.urandom(self.limit)
        status, _, echoed = self.gateway.request("POST", "/demo/echo", body=body)
        self.assertEqual((status, echoed), (200, body))
        s = self.socket()
        s.sendall(b"POST /demo/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                  b"Connection: close\r\n\r\n%x\r\n%s\r\n0\r\n\r\n" % (len(body), body))
        (response,) = parse_responses(read_until_closed(s))
        self.assertEqual((response[0], response[2]), (200, body))

    def test_a_request_that_stalls_gets_408_and_the_connection_closes(self):
        stalls = {
            "in the header": b"GET /demo/echo HTTP/1.1\r\nHost: x\r\n",
            "in the body": b"POST /demo/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
        }
        for name, partial in stalls.items():
            with self.subTest(name):
                s = self.socket()
                s.sendall(partial)
                started = time.monotonic()
                (response,) = parse_responses(read_until_closed(s))
                self.assertProblem(*response, 408)
                self.assertGreaterEqual(time.monotonic() - started, READ_TIMEOUT * 0.5)

    def test_an_idle_connection_is_closed_without_an_answer(self):
        s = self.socket()
        self.assertEqual(read_until_closed(s), b"")

    def test_a_head_request_gets_the_length_without_the_body(self):
        s = self.socket()
        s.sendall(b"HEAD /-/health HTTP/1.1\r\nHost: x\r\n\r\nGET /-/health HTTP/1.1\r\n"
                  b"Host: x\r\nConnection: close\r\n\r\n")
        data = read_until_closed(s)
        head, _, rest = data.partition(b"\r\n\r\n")
        self.assertIn(b"Content-Length: 16", head)
        self.assertTrue(rest.startswith(b"HTTP/1.1 200"), data)

    def test_plain_http_to_the_tls_port_gets_no_answer(self):
        raw = socket.create_connection(("127.0.0.1", self.gateway.port), timeout=EVENT_LIMIT)
        self.addCleanup(raw.close)
        raw.sendall(b"GET /-/health HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertNotIn(b"HTTP/1.1 200", read_until_closed(raw))


if __name__ == "__main__":
    unittest.main()
