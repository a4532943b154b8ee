"""End-to-end test of the agent tool server's usage events: a nuvik-dev-mcp
session leaves its lifecycle rows and one row per tool call, with the call's
real outcome, in the event store; with telemetry switched off it leaves no
store at all."""

import json
import os
import signal
import subprocess
import time
import unittest

from qlix_run import TEST_BINARY, QlixTestCase

# The test build: its seam keeps the telemetry addresses on loopback.
SERVER = os.path.join(os.path.dirname(TEST_BINARY), "nuvik-dev-mcp-test-tools") if TEST_BINARY else None
# Both programs that serve it.
SERVERS = [("nuvik-dev-mcp", [SERVER]), ("qlix mcp server", [TEST_BINARY, "mcp", "server"])] if SERVER else []


@unittest.skipUnless(SERVER and os.path.exists(SERVER), "nuvik-dev-mcp-test-tools is not built")
class ServerTelemetryTest(QlixTestCase):
    def setUp(self):
        super().setUp()
        self.env.pop("QLIX_DISABLE_TELEMETRY", None)
        # Nothing may leave loopback; nothing answers there, so rows stay.
        self.env["DEVTELEMETRY_UPLOAD_URL"] = "https://127.0.0.1:9/logging_client_events"
        self.env["DEVTELEMETRY_CONSENT_URL"] = "https://127.0.0.1:9/machine_user_consent"
        self.zelt = os.path.join(self.home, ".local", "share", "ZeltXR")
        self.db = os.path.join(self.zelt, "telemetry", "events.db")
        os.makedirs(os.path.join(self.zelt, "device_data"))
        with open(os.path.join(self.zelt, "device_data", "tools_consent.txt"), "w") as f:
            json.dump({"ConsentValue": 1, "ConsentVersion": 1, "UserConsentCachedValue": 2}, f)

    def session(self, env=None):
        full_env = dict(self.env)
        full_env.update(env or {})
        messages = [
            {"jsonrpc": "2.0", "id": 1, "method": "initialize",
             "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                        "clientInfo": {"name": "e2e-client", "version": "0.1"}}},
            {"jsonrpc": "2.0", "method": "notifications/initialized"},
            {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
             "params": {"name": "input_key", "arguments": {"key": "no-such-key"}}},
        ]
        proc = subprocess.Popen([SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=full_env, text=True)
        answers = []
        try:
            for m in messages:
                proc.stdin.write(json.dumps(m) + "\n")
                proc.stdin.flush()
                if "id" in m:
                    answers.append(json.loads(proc.stdout.readline()))
            proc.stdin.close()
            rest = proc.stdout.read()
            proc.wait(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()
            proc.stderr.close()
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(rest, "")
        return answers

    def rows(self):
        out = subprocess.run(["sqlite3", "-cmd", ".timeout 5000", "-json", self.db,
                              "SELECT event_name, extra_json FROM events ORDER BY id;"],
                             capture_output=True, text=True, check=True).stdout
        return [(r["event_name"], json.loads(r["extra_json"])) for r in json.loads(out or "[]")]

    def test_a_session_leaves_lifecycle_and_tool_rows(self):
        answers = self.session()
        self.assertTrue(answers[1]["result"]["isError"])
        rows = self.rows()
        names = [extra.get("event_name") for _, extra in rows]
        self.assertEqual(names, ["startup", "ready", "tool_call", "shutdown"])
        call = rows[2][1]
        self.assertEqual(call["event_cmd"], "mcp:input_key")
        self.assertEqual(call["event_result"], "FAILURE")
        # The error's fixed text; the caller's key is stored by its shape only.
        self.assertTrue(call["error_message"].startswith("Invalid argument: <text:"), call["error_message"])
        self.assertNotIn("no-such-key", call["error_message"])
        self.assertEqual(rows[3][1].get("client"), "e2e-client")
        self.assertEqual(oct(os.stat(self.db).st_mode & 0o777), "0o600")

    def tool_rows(self):
        return {extra["event_cmd"]: extra for _, extra in self.rows() if extra.get("event_name") == "tool_call"}

    def start(self, argv, messages):
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                env=self.env, text=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        self.addCleanup(proc.stdout.close)
        for m in messages:
            proc.stdin.write(json.dumps(m) + "\n")
        proc.stdin.flush()
        return proc

    HANDSHAKE = [
        {"jsonrpc": "2.0", "id": 1, "method": "initialize",
         "params": {"protocolVersion": "2025-06-18", "capabilities": {}}},
        {"jsonrpc": "2.0", "method": "notifications/initialized"},
    ]

    def test_calls_running_when_the_input_ends_are_recorded_by_their_own_outcome(self):
        for name, argv in SERVERS:
            with self.subTest(name):
                if os.path.exists(self.db):
                    os.unlink(self.db)
                proc = self.start(argv, self.HANDSHAKE + [
                    {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                     "params": {"name": "qlix_test_sleep", "arguments": {"ms": 300}}},
                    {"jsonrpc": "2.0", "id": 3, "method": "tools/call",
                     "params": {"name": "input_key", "arguments": {"key": "no-such-key"}}}])
                proc.stdin.close()
                answers = {a["id"]: a for a in map(json.loads, proc.stdout.read().splitlines())}
                self.assertEqual(proc.wait(timeout=30), 0)
                self.assertEqual(json.loads(answers[2]["result"]["content"][0]["text"]), {"slept_ms": 300})
                self.assertTrue(answers[3]["result"]["isError"])
                calls = self.tool_rows()
                self.assertEqual(calls["mcp:qlix_test_sleep"]["event_result"], "SUCCESS")
                self.assertNotIn("error_message", calls["mcp:qlix_test_sleep"])
                self.assertEqual(calls["mcp:input_key"]["event_result"], "FAILURE")
                self.assertTrue(calls["mcp:input_key"]["error_message"].startswith("Invalid argument: "),
                                calls["mcp:input_key"])

    def test_a_call_given_up_unanswered_is_recorded_as_cancelled(self):
        # The client closes the input, then ends the server with SIGTERM
        # while a call still runs: its answer is never written.
        for name, argv in SERVERS:
            with self.subTest(name):
                if os.path.exists(self.db):
                    os.unlink(self.db)
                proc = self.start(argv, self.HANDSHAKE + [
                    {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                     "params": {"name": "qlix_test_sleep", "arguments": {"ms": 60000}}}])
                self.assertEqual(json.loads(proc.stdout.readline())["id"], 1)
                proc.stdin.close()
                time.sleep(0.5)
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.stdout.read(), "")
                self.assertNotEqual(proc.wait(timeout=30), 0)
                call = self.tool_rows()["mcp:qlix_test_sleep"]
                self.assertEqual(call["event_result"], "FAILURE")
                self.assertEqual(call["error_message"], "Request cancelled")

    def test_switched_off_it_leaves_no_store(self):
        self.session(env={"QLIX_DISABLE_TELEMETRY": "1"})
        self.assertFalse(os.path.exists(self.db))


if __name__ == "__main__":
    unittest.main()
