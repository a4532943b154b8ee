#!/usr/bin/env python3
"""Scripted loopback HTTP(S) server standing in for the maker's web services.

Each answer comes from a route table (per-route status, body, headers, delay,
sequences of answers, dropped connections); every request is kept in a log
for assertions. HTTPS uses a throw-away certificate authority and server
certificate made with `openssl` in a temporary folder when the server starts.

In Python tests:

    sys.path.insert(0, "<repo>/tests/services")
    from services import Services

    with Services(https=True, routes=[{"path": "/graphql", "json": {"data": {}}}]) as s:
        s.url, s.ca_cert            # "https://127.0.0.1:P", PEM file to trust
        s.add_route({...}); s.set_routes([...])
        s.requests()                # list of logged requests (dicts)

For tests in other languages:

    python3 services.py serve [--https] [--routes FILE] [--cert-dir DIR] [--port N]

prints one JSON line once listening, then serves until stdin reaches end of
file (or SIGTERM/SIGINT; `--ignore-stdin` waits for the signal only). See
README.md for the route fields, the control channel and the log format.
"""

import argparse
import base64
import copy
import json
import os
import re
import shutil
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))

# Largest request body the stand-in reads; a larger one is answered with 413.
MAX_REQUEST_BODY = 64 << 20
# Longest a client may sit idle inside a request or between keep-alive
# requests before the connection is closed.
IDLE_TIMEOUT = 30.0
# Largest generated body ("body_repeat").
MAX_GENERATED_BODY = 256 << 20

DEBUG = os.environ.get("SERVICES_DEBUG") == "1"


def _debug(*args):
    if DEBUG:
        print("services:", *args, file=sys.stderr, flush=True)


class ServicesError(Exception):
    pass


# ---------------------------------------------------------------------------
# Certificates


def make_certificates(folder):
    """Makes (or reuses) `ca.pem`, `server.pem` and `server.key` in `folder`:
    a private test authority and a server certificate it signed for
    127.0.0.1, ::1 and localhost. Returns (ca, cert, key) paths. Test use only."""
    ca = os.path.join(folder, "ca.pem")
    ca_key = os.path.join(folder, "ca.key")
    cert = os.path.join(folder, "server.pem")
    key = os.path.join(folder, "server.key")
    if all(os.path.exists(p) for p in (ca, cert, key)):
        return ca, cert, key
    openssl = shutil.which("openssl")
    if not openssl:
        raise ServicesError("openssl is not installed")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    ext = os.path.join(folder, "server.ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n")
    csr = os.path.join(folder, "server.csr")
    steps = [
        [openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=qlix test services CA",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
        [openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"],
        [openssl, "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
         "-out", cert, "-days", "2", "-extfile", ext],
    ]
    for argv in steps:
        r = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if r.returncode != 0:
            raise ServicesError("openssl failed: %s" % r.stderr.decode(errors="replace").strip())
    for p in (ca_key, key):
        os.chmod(p, 0o600)
    return ca, cert, key


# ---------------------------------------------------------------------------
# Routes


def _route_matches(route, req):
    method = route.get("method", "*")
    if method != "*" and method.upper() != req["method"]:
        return False
    path = req["path"]
    if "path" in route and route["path"] != path:
        return False
    if "path_prefix" in route and not path.startswith(route["path_prefix"]):
        return False
    if "path_regex" in route and not re.fullmatch(route["path_regex"], path):
        return False
    for name, value in (route.get("query") or {}).items():
        if req["query"].get(name) != value:
            return False
    for name, value in (route.get("form") or {}).items():
        if (req.get("form") or {}).get(name) != value:
            return False
    for name, value in (route.get("headers_match") or {}).items():
        got = req["headers"].get(name.lower())
        if value is None:
            if got is not None:
                return False
        elif got != value:
            return False
    if "body_contains" in route and route["body_contains"] not in req["body"]:
        return False
    if "json_match" in route:
        if not _json_subset(route["json_match"], req.get("json")):
            return False
    return True


def _json_subset(want, got):
    if isinstance(want, dict):
        return isinstance(got, dict) and all(k in got and _json_subset(v, got[k]) for k, v in want.items())
    return want == got


_TEMPLATE = re.compile(r"\$\{(query|form|header|json|path|method|body)(?:\.([^}]*))?\}")


def _expand(text, req):
    def one(m):
        kind, name = m.group(1), m.group(2)
        if kind == "path":
            return req["path"]
        if kind == "method":
            return req["method"]
        if kind == "body":
            return req["body"]
        if kind == "query":
            return req["query"].get(name or "", "")
        if kind == "form":
            return (req.get("form") or {}).get(name or "", "")
        if kind == "header":
            return req["headers"].get((name or "").lower(), "")
        if kind == "json":
            value = req.get("json")
            for part in (name or "").split("."):
                if part == "":
                    continue
                value = value.get(part) if isinstance(value, dict) else None
            if value is None:
                return ""
            return value if isinstance(value, str) else json.dumps(value)
        return m.group(0)
    return _TEMPLATE.sub(one, text)


class RouteTable:
    """Routes in order; the first one that matches and is not used up answers.
    Thread-safe."""

    def __init__(self, routes=None, fallback=None):
        self._lock = threading.Lock()
        self._routes = []
        self._fallback = fallback
        self.set(routes or [])

    @staticmethod
    def _check(route):
        if not isinstance(route, dict):
            raise ServicesError("a route must be an object")
        for key in ("path_regex",):
            if key in route:
                re.compile(route[key])
        answers = route.get("responses")
        if answers is not None and (not isinstance(answers, list) or not answers):
            raise ServicesError("responses must be a non-empty list")

    def set(self, routes, fallback=None):
        for r in routes:
            self._check(r)
        with self._lock:
            self._routes = [{"route": copy.deepcopy(r), "used": 0} for r in routes]
            if fallback is not None:
                self._fallback = fallback

    def add(self, route, first=False):
        self._check(route)
        with self._lock:
            entry = {"route": copy.deepcopy(route), "used": 0}
            if first:
                self._routes.insert(0, entry)
            else:
                self._routes.append(entry)

    def snapshot(self):
        with self._lock:
            return [dict(copy.deepcopy(e["route"]), _used=e["used"]) for e in self._routes]

    def pick(self, req):
        """(route id or None, answer dict)."""
        with self._lock:
            for index, entry in enumerate(self._routes):
                route = entry["route"]
                times = route.get("times")
                if times is not None and entry["used"] >= times:
                    continue
                if not _route_matches(route, req):
                    continue
                n = entry["used"]
                entry["used"] += 1
                answers = route.get("responses")
                if answers:
                    answer = dict(answers[min(n, len(answers) - 1)])
                else:
                    answer = {k: v for k, v in route.items()
                              if k in ("status", "body", "json", "body_base64", "body_repeat", "headers",
                                       "delay_ms", "body_delay_ms", "drop", "template", "reason",
                                       "content_type", "file")}
                return route.get("id", "#%d" % index), answer
            if self._fallback is not None:
                return None, dict(self._fallback)
        return None, {"status": 404, "json": {"error": "no route", "method": req["method"], "path": req["path"]}}


# ---------------------------------------------------------------------------
# Server


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "services-standin"
    sys_version = ""

    def setup(self):
        self.connection = self.request
        self.connection.settimeout(IDLE_TIMEOUT)
        if isinstance(self.connection, ssl.SSLSocket):
            try:
                self.connection.do_handshake()
            except (ssl.SSLError, OSError) as e:
                _debug("TLS handshake failed:", e)
                self.server.owner._note_tls_failure(str(e))
                raise
        super().setup()

    def handle(self):
        try:
            super().handle()
        except (ConnectionError, ssl.SSLError, socket.timeout, OSError) as e:
            _debug("connection ended:", e)

    def log_message(self, fmt, *args):  # quiet unless debugging
        _debug(self.address_string(), fmt % args)

    def _read_body(self):
        te = (self.headers.get("Transfer-Encoding") or "").lower()
        if "chunked" in te:
            out = bytearray()
            while True:
                line = self.rfile.readline(1024)
                if not line:
                    raise ConnectionError("cut inside a chunked body")
                size = int(line.split(b";", 1)[0].strip() or b"0", 16)
                if size == 0:
                    while True:  # trailers
                        t = self.rfile.readline(8192)
                        if t in (b"\r\n", b"\n", b""):
                            break
                    return bytes(out), False
                if len(out) + size > MAX_REQUEST_BODY:
                    return bytes(out), True
                out += self.rfile.read(size)
                self.rfile.readline(16)
        length = self.headers.get("Content-Length")
        if not length:
            return b"", False
        n = int(length)
        if n > MAX_REQUEST_BODY:
            return b"", True
        return self.rfile.read(n), False

    def _serve(self):
        owner = self.server.owner
        raw_target = self.path
        target = raw_target
        absolute = False
        if "://" in target.split("?", 1)[0]:
            absolute = True
            parts = urllib.parse.urlsplit(target)
            target = parts.path + ("?" + parts.query if parts.query else "")
        path, _, query_text = target.partition("?")
        body, too_big = self._read_body()
        headers_list = [[k, v] for k, v in self.headers.items()]
        headers = {}
        for k, v in headers_list:
            k = k.lower()
            headers[k] = v if k not in headers else headers[k] + ", " + v
        try:
            text = body.decode("utf-8")
            body_b64 = None
        except UnicodeDecodeError:
            text = body.decode("utf-8", errors="replace")
            body_b64 = base64.b64encode(body).decode()
        ctype = headers.get("content-type", "").split(";", 1)[0].strip().lower()
        req = {
            "method": self.command,
            "path": urllib.parse.unquote(path),
            "raw_path": path,
            "target": raw_target,
            "absolute_form": absolute,
            "query": dict(urllib.parse.parse_qsl(query_text, keep_blank_values=True)),
            "query_text": query_text,
            "http_version": self.request_version,
            "headers": headers,
            "header_list": headers_list,
            "body": text,
            "scheme": "https" if owner.https else "http",
            "client": "%s:%d" % self.client_address[:2],
            "time": time.time(),
        }
        if body_b64 is not None:
            req["body_base64"] = body_b64
        if ctype == "application/x-www-form-urlencoded":
            req["form"] = dict(urllib.parse.parse_qsl(text, keep_blank_values=True))
        elif ctype == "application/json" or ctype.endswith("+json"):
            try:
                req["json"] = json.loads(text)
            except ValueError:
                pass
        owner.reload_routes_file()
        if too_big:
            route_id, answer = None, {"status": 413, "json": {"error": "request body too large"}}
            self.close_connection = True
        else:
            route_id, answer = owner.routes.pick(req)
        req["route"] = route_id
        req["status"] = None if answer.get("drop") else int(answer.get("status", 200))
        owner._log_request(req)
        _debug(req["method"], req["target"], "->", route_id, req["status"])
        self._answer(answer, req)

    def _answer(self, answer, req):
        owner = self.server.owner
        delay = float(answer.get("delay_ms", 0)) / 1000.0
        if delay > 0 and owner.stopping.wait(delay):
            self.close_connection = True
            return
        if answer.get("drop"):
            # Close without an answer; "reset" sends a TCP reset instead of FIN.
            if answer.get("drop") == "reset":
                try:
                    self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                except OSError:
                    pass
            self.close_connection = True
            return
        if "file" in answer:
            _answer_file(self, answer, req)
            return
        template = bool(answer.get("template"))
        if "json" in answer:
            payload = json.dumps(answer["json"])
            if template:
                payload = _expand(payload, req)
            data = payload.encode()
            default_type = "application/json"
        elif "body_base64" in answer:
            data = base64.b64decode(answer["body_base64"])
            default_type = "application/octet-stream"
        elif "body_repeat" in answer:
            spec = answer["body_repeat"]
            unit = str(spec.get("text", "x")).encode()
            count = int(spec.get("count", 0))
            if len(unit) * count > MAX_GENERATED_BODY:
                raise ServicesError("body_repeat too large")
            data = unit * count
            default_type = "application/octet-stream"
        else:
            body = str(answer.get("body", ""))
            if template:
                body = _expand(body, req)
            data = body.encode()
            default_type = "text/plain; charset=utf-8"
        status = int(answer.get("status", 200))
        self.send_response_only(status, answer.get("reason"))
        names = set()
        for name, value in (answer.get("headers") or {}).items():
            values = value if isinstance(value, list) else [value]
            for v in values:
                v = str(v)
                if template:
                    v = _expand(v, req)
                self.send_header(name, v)
            names.add(name.lower())
        if "content-type" not in names and data and status not in (204, 304):
            self.send_header("Content-Type", answer.get("content_type", default_type))
        if "content-length" not in names and status not in (204, 304):
            self.send_header("Content-Length", str(len(data)))
        if "date" not in names:
            self.send_header("Date", self.date_time_string())
        self.end_headers()
        if req["method"] == "HEAD" or status in (204, 304):
            self.wfile.flush()
            return
        body_delay = float(answer.get("body_delay_ms", 0)) / 1000.0
        if body_delay > 0 and data:
            # Part of the body now, the rest after the delay (a stalled transfer).
            half = max(1, len(data) // 2)
            self.wfile.write(data[:half])
            self.wfile.flush()
            if owner.stopping.wait(body_delay):
                self.close_connection = True
                return
            data = data[half:]
        self.wfile.write(data)
        self.wfile.flush()

    def do_GET(self):
        self._serve()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = do_GET


# ---------------------------------------------------------------------------
# Download host: a file from disk with byte ranges and the faults a download
# client must survive. Answer field `file`: {"path": P, plus any of
#   "ranges": false          no Accept-Ranges header, Range ignored (200)
#   "accept_ranges": "none"   the Accept-Ranges value sent (default "bytes")
#   "ignore_range": true      advertise ranges but answer a ranged GET with 200
#   "short_by": N             a ranged answer sends N bytes less than asked
#   "wrong_range": true       a ranged answer names a different Content-Range
#   "head_status": 405        status of a HEAD request
#   "no_length": true         no Content-Length on a plain GET (body to close)
#   "stall_ms": N             wait N ms after the first 64 KiB of a body
#   "gate": "NAME"            after the first 64 KiB, wait until the gate NAME
#                             is opened (control op "open_gate"; at most 50 s) }


def _answer_file(handler, answer, req):
    spec = answer["file"]
    path = spec["path"]
    size = os.path.getsize(path)
    ranges = spec.get("ranges", True)
    status = int(answer.get("status", 200))
    start, end = 0, size - 1
    rng = req["headers"].get("range")
    ranged = False
    if ranges and rng and not spec.get("ignore_range") and rng.startswith("bytes="):
        a, _, b = rng[6:].partition("-")
        start = int(a)
        end = min(int(b), size - 1) if b else size - 1
        ranged = True
        status = 206
    if req["method"] == "HEAD":
        status = int(spec.get("head_status", status))
    handler.send_response_only(status)
    if ranges:
        handler.send_header("Accept-Ranges", spec.get("accept_ranges", "bytes"))
    for name, value in (answer.get("headers") or {}).items():
        handler.send_header(name, str(value))
    length = end - start + 1
    if ranged:
        shown = (start + 1, end + 1) if spec.get("wrong_range") else (start, end)
        handler.send_header("Content-Range", "bytes %d-%d/%d" % (shown[0], shown[1], size))
        length = max(0, length - int(spec.get("short_by", 0)))
    handler.send_header("Content-Type", "application/octet-stream")
    if spec.get("no_length") and req["method"] != "HEAD" and not ranged:
        handler.send_header("Connection", "close")
        handler.close_connection = True
    else:
        handler.send_header("Content-Length", str(length))
    handler.end_headers()
    if req["method"] == "HEAD" or status >= 300:
        handler.wfile.flush()
        return
    stall = float(spec.get("stall_ms", 0)) / 1000.0
    gate = spec.get("gate")
    with open(path, "rb") as f:
        f.seek(start)
        left = length
        sent = 0
        while left > 0:
            # A gate holds the answer after exactly its first 64 KiB.
            chunk = f.read(min(left, 65536 if gate and sent < 65536 else 1 << 20))
            if not chunk:
                break
            handler.wfile.write(chunk)
            left -= len(chunk)
            sent += len(chunk)
            if stall and sent >= 65536:
                handler.wfile.flush()
                if handler.server.owner.stopping.wait(stall):
                    break
                stall = 0
            if gate and sent >= 65536:
                handler.wfile.flush()
                if not handler.server.owner.pass_gate(gate):
                    break
                gate = None
    handler.wfile.flush()
    if spec.get("short_by") or spec.get("no_length"):
        handler.close_connection = True


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, owner, address, context):
        self.owner = owner
        self.context = context
        family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        self.address_family = family
        super().__init__(address, _Handler)

    def get_request(self):
        sock, addr = self.socket.accept()
        if self.context is not None:
            sock = self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        if DEBUG:
            super().handle_error(request, client_address)


class Services:
    """One scripted server. Use as a context manager, or call start()/stop().

    https: serve TLS with the test certificate (`ca_cert` is the authority
    to trust). routes: the initial route table. routes_file: a JSON file
    (`{"routes": [...], "fallback": {...}}` or a bare list) read at start and
    again whenever it changes. log_file: also append each logged request as
    one JSON line there. host: "127.0.0.1" or "::1"."""

    def __init__(self, https=False, routes=None, routes_file=None, cert_dir=None, port=0,
                 host="127.0.0.1", log_file=None, fallback=None):
        if host not in ("127.0.0.1", "::1", "localhost"):
            raise ServicesError("the stand-in listens on loopback only")
        self.https = https
        self.host = "127.0.0.1" if host == "localhost" else host
        self.routes = RouteTable(routes, fallback)
        self.routes_file = routes_file
        self._routes_stamp = None
        self._cert_dir = cert_dir
        self._own_dir = None
        self._port = port
        self.log_file = log_file
        self._log = []
        self._log_lock = threading.Condition()
        self._tls_failures = []
        self.stopping = threading.Event()
        # Gates of file answers: name -> [open, answers waiting at it].
        self._gates = {}
        self._gate_lock = threading.Condition()
        self._server = None
        self._thread = None
        self.ca_cert = self.cert = self.key = None

    # -- lifecycle
    def start(self):
        context = None
        if self.https:
            folder = self._cert_dir
            if folder is None:
                self._own_dir = tempfile.mkdtemp(prefix="qlix-services-")
                folder = self._own_dir
            self.ca_cert, self.cert, self.key = make_certificates(folder)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(self.cert, self.key)
            context.set_alpn_protocols(["http/1.1"])
        if self.routes_file:
            self._reload_routes(force=True)
        self._server = _Server(self, (self.host, self._port), context)
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.1},
                                        name="services", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self.stopping.set()
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None
        if self._own_dir:
            shutil.rmtree(self._own_dir, ignore_errors=True)
            self._own_dir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def url(self):
        host = "[::1]" if self.host == "::1" else self.host
        return "%s://%s:%d" % ("https" if self.https else "http", host, self.port)

    def info(self):
        return {"port": self.port, "url": self.url, "scheme": "https" if self.https else "http",
                "host": self.host, "ca_cert": self.ca_cert, "log_file": self.log_file, "pid": os.getpid()}

    # -- routes
    def set_routes(self, routes, fallback=None):
        self.routes.set(routes, fallback)

    def add_route(self, route, first=False):
        self.routes.add(route, first)

    def _reload_routes(self, force=False):
        if not self.routes_file:
            return
        try:
            st = os.stat(self.routes_file)
        except FileNotFoundError:
            if force:
                raise ServicesError("routes file not found: %s" % self.routes_file)
            return
        stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
        if not force and stamp == self._routes_stamp:
            return
        with open(self.routes_file) as f:
            doc = json.load(f)
        if isinstance(doc, list):
            self.routes.set(doc)
        else:
            self.routes.set(doc.get("routes", []), doc.get("fallback"))
        self._routes_stamp = stamp

    # -- log
    def reload_routes_file(self):
        try:
            self._reload_routes()
        except (ServicesError, ValueError, OSError) as e:
            _debug("routes file not reloaded:", e)

    def _log_request(self, req):
        with self._log_lock:
            req["seq"] = len(self._log) + 1
            self._log.append(req)
            if self.log_file:
                with open(self.log_file, "a") as f:
                    f.write(json.dumps(req) + "\n")
            self._log_lock.notify_all()

    def _note_tls_failure(self, text):
        with self._log_lock:
            self._tls_failures.append(text)

    def tls_failures(self):
        with self._log_lock:
            return list(self._tls_failures)

    def requests(self, path=None):
        with self._log_lock:
            items = [copy.deepcopy(r) for r in self._log]
        return [r for r in items if path is None or r["path"] == path]

    # -- gates (the "gate" of a file answer)
    def pass_gate(self, name, limit=50.0):
        """Holds an answer at gate `name` until it opens; False when the server
        stops or the limit passes first."""
        deadline = time.monotonic() + limit
        with self._gate_lock:
            gate = self._gates.setdefault(name, [False, 0])
            gate[1] += 1
            self._gate_lock.notify_all()
            while not gate[0] and not self.stopping.is_set():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._gate_lock.wait(min(left, 0.2))
            return gate[0]

    def open_gate(self, name):
        with self._gate_lock:
            self._gates.setdefault(name, [False, 0])[0] = True
            self._gate_lock.notify_all()

    def wait_at_gate(self, name, count, timeout=10.0):
        """Waits until `count` answers reached gate `name`; returns how many did."""
        deadline = time.monotonic() + timeout
        with self._gate_lock:
            while True:
                reached = self._gates.get(name, [False, 0])[1]
                left = deadline - time.monotonic()
                if reached >= count or left <= 0:
                    return reached
                self._gate_lock.wait(left)

    def clear_log(self):
        with self._log_lock:
            self._log.clear()
            self._tls_failures.clear()

    def wait_for_requests(self, count, timeout=10.0, path=None):
        """Waits until at least `count` requests (to `path`, when given) are
        logged; returns them (fewer on time-out)."""
        deadline = time.monotonic() + timeout
        with self._log_lock:
            while True:
                items = [r for r in self._log if path is None or r["path"] == path]
                left = deadline - time.monotonic()
                if len(items) >= count or left <= 0:
                    return copy.deepcopy(items)
                self._log_lock.wait(left)


# ---------------------------------------------------------------------------
# Control channel (serve mode): one JSON object per line in, one per line out.


def _control_reply(services, request):
    op = request.get("op")
    if op == "ping":
        return {"ok": True}
    if op == "routes":
        services.set_routes(request.get("routes", []), request.get("fallback"))
        return {"ok": True}
    if op == "add_route":
        services.add_route(request["route"], bool(request.get("first")))
        return {"ok": True}
    if op == "get_routes":
        return {"ok": True, "routes": services.routes.snapshot()}
    if op == "log":
        return {"ok": True, "requests": services.requests(request.get("path"))}
    if op == "wait":
        items = services.wait_for_requests(int(request.get("count", 1)), float(request.get("timeout", 10)),
                                           request.get("path"))
        return {"ok": len(items) >= int(request.get("count", 1)), "requests": items}
    if op == "clear_log":
        services.clear_log()
        return {"ok": True}
    if op == "tls_failures":
        return {"ok": True, "failures": services.tls_failures()}
    if op == "open_gate":
        services.open_gate(request["gate"])
        return {"ok": True}
    if op == "wait_gate":
        count = int(request.get("count", 1))
        reached = services.wait_at_gate(request["gate"], count, float(request.get("timeout", 10)))
        return {"ok": reached >= count, "reached": reached}
    return {"ok": False, "error": "unknown op: %r" % (op,)}


class _ControlHandler(socketserver.StreamRequestHandler):
    def handle(self):
        self.request.settimeout(IDLE_TIMEOUT * 4)
        for line in self.rfile:
            line = line.strip()
            if not line:
                continue
            try:
                reply = _control_reply(self.server.services, json.loads(line))
            except Exception as e:  # the reply carries every failure
                reply = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
            self.wfile.write((json.dumps(reply) + "\n").encode())
            self.wfile.flush()


class _ControlServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(argv):
    p = argparse.ArgumentParser(prog="services.py serve")
    p.add_argument("--https", action="store_true")
    p.add_argument("--host", default="127.0.0.1", choices=["127.0.0.1", "::1"])
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--control-port", type=int, default=0)
    p.add_argument("--routes", help="route-script file, re-read when it changes")
    p.add_argument("--cert-dir", help="reuse or create the test certificates here")
    p.add_argument("--log-file", help="append each request as one JSON line")
    p.add_argument("--ignore-stdin", action="store_true")
    args = p.parse_args(argv)

    services = Services(https=args.https, routes_file=args.routes, cert_dir=args.cert_dir, port=args.port,
                        host=args.host, log_file=args.log_file)
    try:
        services.start()
    except (ServicesError, OSError, ValueError) as e:
        print(json.dumps({"error": str(e)}), flush=True)
        return 1
    control = _ControlServer(("127.0.0.1", args.control_port), _ControlHandler)
    control.services = services
    threading.Thread(target=control.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()

    done = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: done.set())
    info = services.info()
    info["control_port"] = control.server_address[1]
    print(json.dumps(info), flush=True)
    if not args.ignore_stdin:
        def watch_stdin():
            try:
                while sys.stdin.buffer.read(4096):
                    pass
            except OSError:
                pass
            done.set()
        threading.Thread(target=watch_stdin, daemon=True).start()
    while not done.wait(0.5):
        pass
    control.shutdown()
    control.server_close()
    services.stop()
    return 0


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "serve":
        return serve(sys.argv[2:])
    if len(sys.argv) >= 2 and sys.argv[1] == "certs":
        if len(sys.argv) != 3:
            print("usage: services.py certs DIR", file=sys.stderr)
            return 2
        print(json.dumps(dict(zip(("ca_cert", "cert", "key"), make_certificates(sys.argv[2])))))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
