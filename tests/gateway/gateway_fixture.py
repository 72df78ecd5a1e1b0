"""What the HTTP-level tests of vnl_gateway share: a working directory with a
configuration, a resources file and descriptors; a self-signed certificate
and signing keys made with openssl; JWTs signed here; and a running gateway
(the scripted-pool build unless a test asks for the real program) with
clients over TLS or plain HTTP.

The programs come from the environment: VNL_GATEWAY_SCRIPTED_EXE (pools
answer from a script chosen by the service's program name, see
scripted_pools.h) and VNL_GATEWAY_EXE (the real program)."""

import atexit
import base64
import hashlib
import hmac
import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time

SCRIPTED_EXE = os.environ.get("VNL_GATEWAY_SCRIPTED_EXE", "")
REAL_EXE = os.environ.get("VNL_GATEWAY_EXE", "")

# Generous limits: these machines are shared and noisy.
START_LIMIT = 30.0
STOP_LIMIT = 60.0
EVENT_LIMIT = 20.0


def openssl(*args, data=None):
    return subprocess.run(("openssl",) + args, check=True, capture_output=True,
                          input=data).stdout


class Keys:
    """A self-signed certificate for 127.0.0.1 and signing keys (RSA, EC)."""

    def __init__(self):
        directory = tempfile.mkdtemp(prefix="vnl_gateway_keys_")
        atexit.register(shutil.rmtree, directory, True)
        p = lambda name: os.path.join(directory, name)
        self.cert, self.cert_key = p("server.crt"), p("server.key")
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                "-keyout", self.cert_key, "-out", self.cert)
        self.rsa, self.rsa_public = p("rsa.pem"), p("rsa.pub")
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                "-out", self.rsa)
        openssl("pkey", "-in", self.rsa, "-pubout", "-out", self.rsa_public)
        self.other_rsa = p("other.pem")
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                "-out", self.other_rsa)
        self.ec, self.ec_public = p("ec.pem"), p("ec.pub")
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-out", self.ec)
        openssl("pkey", "-in", self.ec, "-pubout", "-out", self.ec_public)

    def public_pem(self, path):
        with open(path) as f:
            return f.read()


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def _signing_input(header, claims):
    part = lambda value: b64url(json.dumps(value).encode())
    return part(header) + "." + part(claims)


def _der_to_raw(der, size):
    """An ECDSA signature in DER (SEQUENCE of two INTEGERs) as JWS wants it:
    r and s, each `size` bytes, big-endian."""
    assert der[0] == 0x30
    pos = 2 if der[1] < 0x80 else 2 + (der[1] & 0x7F)
    out = b""
    for _ in range(2):
        assert der[pos] == 0x02
        length = der[pos + 1]
        value = der[pos + 2:pos + 2 + length].lstrip(b"\0")
        out += value.rjust(size, b"\0")
        pos += 2 + length
    return out


def token_rs256(key_path, claims, header=None):
    header = header or {"alg": "RS256", "typ": "JWT"}
    signing = _signing_input(header, claims)
    signature = openssl("dgst", "-sha256", "-sign", key_path, "-binary", data=signing.encode())
    return signing + "." + b64url(signature)


def token_es256(key_path, claims):
    signing = _signing_input({"alg": "ES256", "typ": "JWT"}, claims)
    der = openssl("dgst", "-sha256", "-sign", key_path, "-binary", data=signing.encode())
    return signing + "." + b64url(_der_to_raw(der, 32))


def token_hs256(secret, claims):
    signing = _signing_input({"alg": "HS256", "typ": "JWT"}, claims)
    mac = hmac.new(secret, signing.encode(), hashlib.sha256).digest()
    return signing + "." + b64url(mac)


def token_unsigned(claims):
    return _signing_input({"alg": "none", "typ": "JWT"}, claims) + "."


def base_config(workdir, keys):
    return {
        "service_name": "gateway-tests",
        "listen_port": 0,
        "listen_address": "127.0.0.1",
        "path_ssl_crt": keys.cert,
        "path_ssl_key": keys.cert_key,
        "path_temp": os.path.join(workdir, "temp"),
        "vnl_debug": False,
        "max_session_size": 16384,
        "max_request_size": 4096,
        "max_response_size": 65536,
        "worker_timeout": 7,
        "res_timeout": 123,
        "resources_db": "resources.json",
        "config_autoreload": 0,
        "vnl_workers": {
            "cobol": {
                "debug": False, "enabled": True, "encoding": "utf-8", "pool_size": 2,
                "proc_threads": 1, "variables": {}, "environ": {},
                "pooled_cmd": ["/bin/true", "pooled"], "batch_cmd": ["/bin/true"],
            }
        },
    }


def descriptor(program, **members):
    value = {"program": program, "encoding": "utf-8", "lang": "cobol", "wait": True}
    value.update(members)
    return value


# The services every gateway of the tests has, in environment "demo".
DEFAULT_SERVICES = {
    "echo": descriptor("ECHO", **{"content-type": "text/plain; charset=utf-8"}),
    "call": descriptor("CALL", **{"worker-timeout": 9}),
    "sleep": descriptor("SLEEP"),
}


class Gateway:
    """One gateway process in a working directory of its own."""

    def __init__(self, keys, config=None, resources=None, services=None, http=False,
                 args=(), exe=None, start=True):
        self.keys = keys
        self.dir = tempfile.mkdtemp(prefix="vnl_gateway_test_")
        self.http = http
        self.exe = exe or SCRIPTED_EXE
        self.args = list(args)
        self.config = base_config(self.dir, keys)
        self.config.update(config or {})
        self.resources = resources or {
            "demo": {"PATH_AMBIENTE": "services/demo", "CODE_PREFIX": "/srv/lib"}}
        self.write_config()
        self.write_resources()
        for name, value in (services if services is not None else DEFAULT_SERVICES).items():
            self.write_service("demo", name, value)
        self.process = None
        self.port = None
        if start:
            self.start()

    # ------------------------------------------------------------------ files
    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write_config(self, text=None):
        self._replace(self.path("config.json"), text or json.dumps(self.config, indent=2))

    def write_resources(self, text=None):
        self._replace(self.path("resources.json"), text or json.dumps(self.resources))

    def write_service(self, environment, name, value):
        root = self.resources[environment]["PATH_AMBIENTE"]
        file = os.path.join(self.dir, root, name + ".json")
        os.makedirs(os.path.dirname(file), exist_ok=True)
        self._replace(file, value if isinstance(value, str) else json.dumps(value))
        return file

    @staticmethod
    def _replace(path, text):
        temporary = path + ".new"
        with open(temporary, "w") as f:
            f.write(text)
        os.replace(temporary, path)

    # ---------------------------------------------------------------- process
    def start(self, expect_banner=True):
        command = [self.exe, "--config", self.path("config.json"),
                   "--listen", "127.0.0.1:0"] + self.args
        if self.http:
            command.append("--http")
        self.stdout = open(self.path("stdout.log"), "w+b")
        self.stderr = open(self.path("stderr.log"), "w+b")
        self.process = subprocess.Popen(command, stdout=self.stdout, stderr=self.stderr,
                                        cwd=self.dir)
        if not expect_banner:
            return
        deadline = time.monotonic() + START_LIMIT
        while time.monotonic() < deadline:
            match = re.search(r"https?://127\.0\.0\.1:(\d+)/", self.access_text())
            if match:
                self.port = int(match.group(1))
                return
            if self.process.poll() is not None:
                raise AssertionError("vnl_gateway ended with %s: %s"
                                     % (self.process.returncode, self.log_text()))
            time.sleep(0.02)
        raise AssertionError("no start banner: " + self.log_text())

    def wait(self, limit=STOP_LIMIT):
        return self.process.wait(limit)

    def signal(self, number):
        self.process.send_signal(number)

    def stop(self):
        """Stops the gateway with SIGTERM and removes its directory; a
        gateway that does not then exit 0 (a crash, a sanitizer's report)
        fails the test."""
        status = None
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                status = self.process.wait(STOP_LIMIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                status = "no exit after SIGTERM"
        log = self.log_text() if self.process else ""
        for f in (getattr(self, "stdout", None), getattr(self, "stderr", None)):
            if f:
                f.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        if status not in (None, 0):
            raise AssertionError("vnl_gateway ended with %s after SIGTERM: %s" % (status, log))

    def log_text(self):
        with open(self.path("stderr.log"), "rb") as f:
            return f.read().decode(errors="replace")

    def access_text(self):
        with open(self.path("stdout.log"), "rb") as f:
            return f.read().decode(errors="replace")

    def wait_for_access(self, pattern, limit=EVENT_LIMIT):
        """The access log once `pattern` matches in it (its lines are
        written by the gateway's log writer, just after the answers)."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            text = self.access_text()
            if re.search(pattern, text):
                return text
            time.sleep(0.02)
        raise AssertionError("no access log line matches %r: %s" % (pattern, self.access_text()))

    def wait_for_log(self, pattern, limit=EVENT_LIMIT, since=0):
        """The first match of `pattern` in the gateway log after its first
        `since` characters, waiting for it up to `limit` seconds."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            match = re.search(pattern, self.log_text()[since:])
            if match:
                return match
            time.sleep(0.02)
        raise AssertionError("no log line matches %r: %s" % (pattern, self.log_text()))

    # ---------------------------------------------------------------- clients
    def tls_context(self):
        context = ssl.create_default_context(cafile=self.keys.cert)
        return context

    def connection(self, timeout=EVENT_LIMIT):
        if self.http:
            return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=timeout,
                                           context=self.tls_context())

    def request(self, method, path, body=None, headers=None, connection=None):
        """(status, headers with lower-case names, body bytes)."""
        own = connection is None
        c = connection or self.connection()
        try:
            c.request(method, path, body=body, headers=headers or {})
            response = c.getresponse()
            data = response.read()
            return response.status, {k.lower(): v for k, v in response.getheaders()}, data
        finally:
            if own:
                c.close()

    def problem(self, method, path, **kwargs):
        """(status, headers, problem body as a dict)."""
        status, headers, body = self.request(method, path, **kwargs)
        assert headers.get("content-type") == "application/problem+json", (status, headers, body)
        return status, headers, json.loads(body)

    def socket(self, timeout=EVENT_LIMIT):
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        if self.http:
            return raw
        return self.tls_context().wrap_socket(raw, server_hostname="127.0.0.1")


def read_until_closed(sock, limit=EVENT_LIMIT):
    """Everything the peer sends until it closes the connection."""
    sock.settimeout(limit)
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, ssl.SSLError):
            break
        if not chunk:
            break
        data += chunk
    return data


def read_response(sock, limit=EVENT_LIMIT):
    """One HTTP response from `sock`: (status, headers, body); reads exactly
    its bytes, so a pipelined response after it stays unread."""
    sock.settimeout(limit)
    response = http.client.HTTPResponse(sock)
    response.begin()
    body = response.read()
    return response.status, {k.lower(): v for k, v in response.getheaders()}, body


def epoch():
    return int(time.time())


def wait_until(probe, ready, what, limit=EVENT_LIMIT, pause=0.02):
    """The first value of probe() for which ready(value) holds, asking again
    every `pause` seconds for up to `limit` seconds."""
    deadline = time.monotonic() + limit
    while True:
        value = probe()
        if ready(value):
            return value
        if time.monotonic() > deadline:
            raise AssertionError("%s never got there: %s" % (what, value))
        time.sleep(pause)


def parse_responses(data):
    """The HTTP responses in `data`, in order: a list of (status, headers,
    body) where every response has a Content-Length."""
    responses = []
    while data:
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        responses.append((status, headers, rest[:length]))
        data = rest[length:]
    return responses
