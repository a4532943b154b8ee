#!/usr/bin/env python3
"""A stand-in for the trace processor program in its HTTP RPC mode, for tests.

Command line as the real program: `-D --http-port N`. It serves
  GET  /status       200 once ready
  POST /parse        body: the trace bytes; reply AppendTraceDataResult
  GET  /notify_eof   200
  POST /query        body QueryArgs; reply QueryResult
with the same protobuf bodies. A "trace" here is an SQL script (written by
make_trace.py) that builds SQLite tables named like the real ones; queries
run on them.

Behaviour switches, from the environment:
  TRACE_STANDIN_BATCH_ROWS=N     rows per CellsBatch (default: all in one)
  TRACE_STANDIN_UNPACKED=1       repeated numbers unpacked instead of packed
  TRACE_STANDIN_START_DELAY_MS=N wait before listening
  TRACE_STANDIN_NEVER_READY=1    /status answers 503
  TRACE_STANDIN_FAIL_BIND_FILE=F while F holds a number above 0, count it
                                 down and exit 1 without listening
  TRACE_STANDIN_BIND_ALL=1       listen on every interface (tests of the
                                 loopback check only)
  TRACE_STANDIN_REQUEST_LOG=F    append "METHOD PATH" per request to F
The program ends when its parent ends.
"""

import http.server
import os
import sqlite3
import struct
import sys
import threading
import time

MAGIC = b"-- qlix trace stand-in v1\n"
END = b"\n-- end\n"


# --- protobuf wire ------------------------------------------------------------

def varint(v):
    if v < 0:
        v += 1 << 64
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def field_bytes(num, data):
    return varint((num << 3) | 2) + varint(len(data)) + data


def field_varint(num, v):
    return varint(num << 3) + varint(v)


def read_varint(buf, i):
    shift = 0
    v = 0
    while True:
        b = buf[i]
        i += 1
        v |= (b & 0x7F) << shift
        if b < 0x80:
            return v, i
        shift += 7


def parse_query_args(body):
    i = 0
    sql = ""
    while i < len(body):
        tag, i = read_varint(body, i)
        num, wire = tag >> 3, tag & 7
        if wire == 2:
            n, i = read_varint(body, i)
            if num == 1:
                sql = body[i:i + n].decode("utf-8", "replace")
            i += n
        elif wire == 0:
            _, i = read_varint(body, i)
        elif wire == 1:
            i += 8
        elif wire == 5:
            i += 4
        else:
            raise ValueError("bad wire type")
    return sql


def repeated_varints(num, values, packed):
    if not values:
        return b""
    if packed:
        return field_bytes(num, b"".join(varint(v) for v in values))
    return b"".join(field_varint(num, v) for v in values)


def repeated_doubles(num, values, packed):
    if not values:
        return b""
    if packed:
        return field_bytes(num, struct.pack("<%dd" % len(values), *values))
    return b"".join(varint((num << 3) | 1) + struct.pack("<d", v) for v in values)


def encode_batch(rows, last, packed):
    cells, ints, floats, blobs, strings = [], [], [], [], []
    for row in rows:
        for v in row:
            if v is None:
                cells.append(1)
            elif isinstance(v, bool) or isinstance(v, int):
                cells.append(2)
                ints.append(int(v))
            elif isinstance(v, float):
                cells.append(3)
                floats.append(v)
            elif isinstance(v, str):
                cells.append(4)
                strings.append(v.encode("utf-8") + b"\0")
            else:
                cells.append(5)
                blobs.append(bytes(v))
    out = repeated_varints(1, cells, packed) + repeated_varints(2, ints, packed)
    out += repeated_doubles(3, floats, packed)
    for b in blobs:
        out += field_bytes(4, b)
    if strings:
        out += field_bytes(5, b"".join(strings))
    if last:
        out += field_varint(6, 1)
    return out


def encode_query_result(columns, rows, error, batch_rows, packed):
    out = b"".join(field_bytes(1, c.encode("utf-8")) for c in columns)
    if error is not None:
        out += field_bytes(2, error.encode("utf-8"))
    if columns:
        size = batch_rows if batch_rows > 0 else max(len(rows), 1)
        chunks = [rows[i:i + size] for i in range(0, len(rows), size)] or [[]]
        for k, chunk in enumerate(chunks):
            out += field_bytes(3, encode_batch(chunk, k == len(chunks) - 1, packed))
    out += field_varint(4, 1)
    return out


# --- the server ------------------------------------------------------------------

class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.db = None
        self.received = bytearray()


STATE = State()


def env_int(name, default=0):
    try:
        return int(os.environ.get(name, default))
    except ValueError:
        return default


def log_request(method, path):
    target = os.environ.get("TRACE_STANDIN_REQUEST_LOG")
    if target:
        with open(target, "a") as f:
            f.write("%s %s\n" % (method, path))


def load_trace(data):
    if not data.startswith(MAGIC):
        return "Unknown trace type: not a stand-in trace"
    script = data[len(MAGIC):]
    end = script.find(END)
    if end >= 0:
        script = script[:end]
    db = sqlite3.connect(":memory:", check_same_thread=False)
    try:
        db.executescript(script.decode("utf-8"))
    except (sqlite3.Error, UnicodeDecodeError) as e:
        return "Failed to parse trace: %s" % e
    with STATE.lock:
        STATE.db = db
    return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, body=b""):
        self.send_response(status)
        self.send_header("Content-Type", "application/x-protobuf")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        chunks = []
        while n > 0:
            c = self.rfile.read(min(n, 1 << 20))
            if not c:
                break
            chunks.append(c)
            n -= len(c)
        return b"".join(chunks)

    def do_GET(self):
        log_request("GET", self.path)
        if self.path == "/status":
            if os.environ.get("TRACE_STANDIN_NEVER_READY"):
                self.reply(503)
            else:
                self.reply(200, field_bytes(1, b"stand-in"))
        elif self.path == "/notify_eof":
            self.reply(200)
        else:
            self.reply(404)

    def do_POST(self):
        log_request("POST", self.path)
        data = self.body()
        if self.path == "/parse":
            error = load_trace(data)
            out = field_varint(1, len(data))
            if error:
                out += field_bytes(2, error.encode("utf-8"))
            self.reply(200, out)
        elif self.path == "/query":
            self.reply(200, self.query(parse_query_args(data)))
        else:
            self.reply(404)

    def query(self, sql):
        batch_rows = env_int("TRACE_STANDIN_BATCH_ROWS")
        packed = not os.environ.get("TRACE_STANDIN_UNPACKED")
        with STATE.lock:
            db = STATE.db
            if db is None:
                return encode_query_result([], [], "no trace loaded", 0, packed)
            try:
                cur = db.execute(sql)
                columns = [d[0] for d in cur.description or []]
                rows = cur.fetchall()
            except (sqlite3.Error, sqlite3.Warning) as e:
                return encode_query_result([], [], str(e), 0, packed)
        return encode_query_result(columns, rows, None, batch_rows, packed)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False


def watch_parent():
    parent = os.getppid()
    while True:
        time.sleep(0.2)
        if os.getppid() != parent:
            os._exit(0)


def main(argv):
    port = None
    i = 0
    while i < len(argv):
        if argv[i] == "--http-port" and i + 1 < len(argv):
            port = int(argv[i + 1])
            i += 2
        else:
            i += 1
    if port is None:
        sys.stderr.write("usage: -D --http-port N\n")
        return 2
    threading.Thread(target=watch_parent, daemon=True).start()
    fail_file = os.environ.get("TRACE_STANDIN_FAIL_BIND_FILE")
    if fail_file and os.path.exists(fail_file):
        left = int(open(fail_file).read().strip() or 0)
        if left > 0:
            with open(fail_file, "w") as f:
                f.write(str(left - 1))
            sys.stderr.write("Failed to listen on port %d\n" % port)
            return 1
    delay = env_int("TRACE_STANDIN_START_DELAY_MS")
    if delay:
        time.sleep(delay / 1000.0)
    host = "0.0.0.0" if os.environ.get("TRACE_STANDIN_BIND_ALL") else "127.0.0.1"
    try:
        server = Server((host, port), Handler)
    except OSError as e:
        sys.stderr.write("Failed to listen on port %d: %s\n" % (port, e))
        return 1
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
