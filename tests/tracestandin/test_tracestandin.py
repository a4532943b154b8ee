"""Self-test of the trace processor stand-in: every fixture trace builds and
loads, and queries answer in one batch or several, packed or not."""

import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import make_trace  # noqa: E402
import trace_processor_standin as tps  # noqa: E402


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def decode_fields(buf):
    """(field, wire, value) triples of one message."""
    out = []
    i = 0
    while i < len(buf):
        tag, i = tps.read_varint(buf, i)
        num, wire = tag >> 3, tag & 7
        if wire == 0:
            v, i = tps.read_varint(buf, i)
        elif wire == 2:
            n, i = tps.read_varint(buf, i)
            v = buf[i:i + n]
            i += n
        elif wire == 1:
            v = buf[i:i + 8]
            i += 8
        else:
            raise ValueError(wire)
        out.append((num, wire, v))
    return out


class StandinTest(unittest.TestCase):
    def start(self, env=None):
        port = free_port()
        e = dict(os.environ)
        e.update(env or {})
        p = subprocess.Popen([sys.executable, os.path.join(HERE, "trace_processor_standin.py"), "-D",
                              "--http-port", str(port)], env=e, stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: (p.kill(), p.wait()))
        for _ in range(100):
            try:
                urllib.request.urlopen("http://127.0.0.1:%d/status" % port, timeout=1)
                return port
            except OSError:
                time.sleep(0.05)
        self.fail("stand-in did not start")

    def post(self, port, path, body):
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=body, method="POST")
        return urllib.request.urlopen(req, timeout=10).read()

    def test_every_fixture_loads_and_answers(self):
        for name in sorted(f[:-3] for f in os.listdir(os.path.join(HERE, "traces")) if f.endswith(".py")):
            with self.subTest(name=name), tempfile.TemporaryDirectory() as d:
                path = os.path.join(d, "t")
                self.assertEqual(make_trace.main([name, path]), 0)
                port = self.start({"TRACE_STANDIN_BATCH_ROWS": "1", "TRACE_STANDIN_UNPACKED": "1"})
                with open(path, "rb") as f:
                    reply = decode_fields(self.post(port, "/parse", f.read()))
                self.assertNotIn(2, [n for n, _, _ in reply])  # no error
                out = decode_fields(self.post(port, "/query", tps.field_bytes(1, b"SELECT upid, name FROM process")))
                self.assertEqual([v for n, _, v in out if n == 1], [b"upid", b"name"])
                batches = [v for n, _, v in out if n == 3]
                self.assertGreaterEqual(len(batches), 1)

    def test_query_error(self):
        port = self.start()
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "t")
            make_trace.main(["empty", path])
            with open(path, "rb") as f:
                self.post(port, "/parse", f.read())
        out = decode_fields(self.post(port, "/query", tps.field_bytes(1, b"SELECT * FROM nowhere")))
        self.assertEqual([v for n, _, v in out if n == 2], [b"no such table: nowhere"])


if __name__ == "__main__":
    unittest.main()
