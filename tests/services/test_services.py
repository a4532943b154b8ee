"""Self-test of the scripted services stand-in: routes, answers, the request
log, HTTPS with its test authority (Python's TLS and the curl program), the
route-script file and the serve mode with its control channel."""

import http.client
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from services import Services  # noqa: E402


def request(s, method, path, body=None, headers=None, timeout=10):
    if s.https:
        ctx = ssl.create_default_context(cafile=s.ca_cert)
        conn = http.client.HTTPSConnection("127.0.0.1", s.port, context=ctx, timeout=timeout)
    else:
        conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, dict((k.lower(), v) for k, v in r.getheaders()), r.read()
    finally:
        conn.close()


class RoutesAndLog(unittest.TestCase):
    def test_answers_and_log_over_both_schemes(self):
        routes = [
            {"id": "gql", "method": "POST", "path": "/graphql", "form": {"doc_id": "42"},
             "json": {"data": {"ok": True}}, "headers": {"X-Trace": "t1"}},
            {"id": "teapot", "path": "/brew", "status": 418, "body": "short and stout"},
            {"id": "seq", "path": "/seq", "responses": [{"status": 500}, {"status": 200, "body": "second"}]},
            {"id": "once", "path": "/once", "times": 1, "body": "only once"},
        ]
        for https in (False, True):
            with self.subTest(https=https), Services(https=https, routes=routes) as s:
                self.assertTrue(s.url.startswith("https://" if https else "http://"))
                st, hd, body = request(s, "POST", "/graphql?x=1", "doc_id=42&variables=%7B%7D",
                                       {"Content-Type": "application/x-www-form-urlencoded",
                                        "Authorization": "OAuth abc"})
                self.assertEqual((st, json.loads(body)), (200, {"data": {"ok": True}}))
                self.assertEqual(hd["x-trace"], "t1")
                self.assertEqual(hd["content-type"], "application/json")
                # Form not matching: falls through to the 404 answer naming the path.
                st, _, body = request(s, "POST", "/graphql", "doc_id=7",
                                      {"Content-Type": "application/x-www-form-urlencoded"})
                self.assertEqual(st, 404)
                self.assertEqual(json.loads(body)["path"], "/graphql")
                self.assertEqual(request(s, "GET", "/brew")[0::2], (418, b"short and stout"))
                self.assertEqual([request(s, "GET", "/seq")[0] for _ in range(3)], [500, 200, 200])
                self.assertEqual([request(s, "GET", "/once")[0] for _ in range(2)], [200, 404])

                log = s.requests()
                self.assertEqual([r["route"] for r in log], ["gql", None, "teapot", "seq", "seq", "seq", "once", None])
                first = log[0]
                self.assertEqual(first["method"], "POST")
                self.assertEqual(first["path"], "/graphql")
                self.assertEqual(first["query"], {"x": "1"})
                self.assertEqual(first["form"], {"doc_id": "42", "variables": "{}"})
                self.assertEqual(first["headers"]["authorization"], "OAuth abc")
                self.assertEqual(first["scheme"], "https" if https else "http")
                self.assertEqual(first["status"], 200)
                self.assertEqual([r["seq"] for r in log], list(range(1, 9)))
                self.assertEqual(len(s.requests("/seq")), 3)
                s.clear_log()
                self.assertEqual(s.requests(), [])

    def test_json_body_templates_and_added_routes(self):
        with Services(routes=[{"path": "/echo", "template": True,
                               "json": {"you_sent": "${json.user.name}", "q": "${query.a}"},
                               "headers": {"Location": "http://127.0.0.1/cb?code=${json.code}"}}]) as s:
            st, hd, body = request(s, "POST", "/echo?a=b", json.dumps({"user": {"name": "ann"}, "code": 7}),
                                   {"Content-Type": "application/json"})
            self.assertEqual(json.loads(body), {"you_sent": "ann", "q": "b"})
            self.assertEqual(hd["location"], "http://127.0.0.1/cb?code=7")
            self.assertEqual(s.requests()[0]["json"]["code"], 7)
            s.add_route({"path": "/echo", "status": 503}, first=True)
            self.assertEqual(request(s, "POST", "/echo", "{}", {"Content-Type": "application/json"})[0], 503)
            s.set_routes([])
            self.assertEqual(request(s, "GET", "/echo")[0], 404)

    def test_delays_and_dropped_connections(self):
        with Services(routes=[{"path": "/slow", "delay_ms": 1500, "body": "late"},
                              {"path": "/stall", "body_delay_ms": 1500, "body": "0123456789"},
                              {"path": "/drop", "drop": True},
                              {"path": "/reset", "drop": "reset"}]) as s:
            started = time.monotonic()
            with self.assertRaises((socket.timeout, TimeoutError)):
                request(s, "GET", "/slow", timeout=0.3)
            self.assertLess(time.monotonic() - started, 1.2)
            self.assertEqual(request(s, "GET", "/slow")[2], b"late")
            self.assertEqual(request(s, "GET", "/stall")[2], b"0123456789")
            for path in ("/drop", "/reset"):
                with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
                    request(s, "GET", path)
            self.assertEqual([r["status"] for r in s.requests()], [200, 200, 200, None, None])

    def test_a_gated_file_answer_waits_for_its_gate(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        path = os.path.join(folder, "blob")
        data = os.urandom(200_000)
        with open(path, "wb") as f:
            f.write(data)
        with Services(routes=[{"path": "/blob", "file": {"path": path, "gate": "g"}}]) as s:
            got = {}
            reader = threading.Thread(target=lambda: got.update(r=request(s, "GET", "/blob", timeout=60)))
            reader.start()
            self.assertEqual(s.wait_at_gate("g", 1, timeout=30), 1)
            self.assertEqual(s.wait_at_gate("g", 2, timeout=0.2), 1)  # only one answer there
            self.assertTrue(reader.is_alive())
            s.open_gate("g")
            reader.join(60)
            self.assertEqual(got["r"][0], 200)
            self.assertEqual(got["r"][2], data)
            # An open gate lets later answers through.
            self.assertEqual(request(s, "GET", "/blob")[2], data)

    def test_routes_file_is_reread_when_it_changes(self):
        folder = tempfile.mkdtemp()
        try:
            path = os.path.join(folder, "routes.json")
            with open(path, "w") as f:
                json.dump({"routes": [{"path": "/a", "body": "one"}]}, f)
            with Services(routes_file=path) as s:
                self.assertEqual(request(s, "GET", "/a")[2], b"one")
                tmp = path + ".new"
                with open(tmp, "w") as f:
                    json.dump({"routes": [{"path": "/a", "body": "two"}], "fallback": {"status": 410}}, f)
                os.replace(tmp, path)
                self.assertEqual(request(s, "GET", "/a")[2], b"two")
                self.assertEqual(request(s, "GET", "/other")[0], 410)
        finally:
            shutil.rmtree(folder)


class Https(unittest.TestCase):
    def test_curl_trusts_the_test_authority_only_when_told(self):
        curl = shutil.which("curl")
        if not curl:
            self.skipTest("curl is not installed")
        with Services(https=True, routes=[{"path": "/hi", "body": "hello"}]) as s:
            for host in ("127.0.0.1", "localhost"):
                url = "https://%s:%d/hi" % (host, s.port)
                r = subprocess.run([curl, "-sS", "--noproxy", "*", "--cacert", s.ca_cert, url],
                                   capture_output=True, timeout=30)
                self.assertEqual((r.returncode, r.stdout), (0, b"hello"), r.stderr)
            r = subprocess.run([curl, "-sS", "--noproxy", "*", "--capath", "/nonexistent", "--cacert",
                                "/etc/ssl/certs/ca-certificates.crt", s.url + "/hi"], capture_output=True, timeout=30)
            self.assertEqual(r.returncode, 60)  # certificate not trusted
            self.assertEqual(len(s.requests()), 2)


class ServeMode(unittest.TestCase):
    def test_ready_line_control_channel_and_log_file(self):
        folder = tempfile.mkdtemp()
        try:
            log_file = os.path.join(folder, "log.jsonl")
            proc = subprocess.Popen([sys.executable, os.path.join(HERE, "services.py"), "serve", "--https",
                                     "--cert-dir", folder, "--log-file", log_file],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            try:
                info = json.loads(proc.stdout.readline())
                self.assertEqual(info["scheme"], "https")
                self.assertEqual(info["ca_cert"], os.path.join(folder, "ca.pem"))
                ctl = socket.create_connection(("127.0.0.1", info["control_port"]), timeout=10)
                f = ctl.makefile("rwb")

                def control(msg):
                    f.write((json.dumps(msg) + "\n").encode())
                    f.flush()
                    return json.loads(f.readline())

                self.assertTrue(control({"op": "routes", "routes": [{"path": "/x", "status": 201, "body": "made"}]})["ok"])
                ctx = ssl.create_default_context(cafile=info["ca_cert"])
                conn = http.client.HTTPSConnection("127.0.0.1", info["port"], context=ctx, timeout=10)
                conn.request("PUT", "/x", body=b"\xff\x00", headers={"Content-Type": "application/octet-stream"})
                r = conn.getresponse()
                self.assertEqual((r.status, r.read()), (201, b"made"))
                conn.close()
                waited = control({"op": "wait", "count": 1, "timeout": 5})
                self.assertTrue(waited["ok"])
                self.assertEqual(waited["requests"][0]["body_base64"], "/wA=")
                self.assertFalse(control({"op": "nonsense"})["ok"])
                with open(log_file) as lf:
                    lines = [json.loads(line) for line in lf]
                self.assertEqual([(x["method"], x["path"], x["status"]) for x in lines], [("PUT", "/x", 201)])
                ctl.close()
            finally:
                proc.stdin.close()
                self.assertEqual(proc.wait(timeout=30), 0)
                proc.stdout.close()
        finally:
            shutil.rmtree(folder)

    def test_refuses_non_loopback_hosts(self):
        from services import ServicesError
        with self.assertRaises(ServicesError):
            Services(host="0.0.0.0")


if __name__ == "__main__":
    unittest.main()
