"""End-to-end tests of the hidden bridges `xxzoptra` and `xxvscode`: the
acknowledgement line and the event left in a real event store (read with
sqlite3), with telemetry on and off."""

import json
import os
import subprocess
import unittest

from qlix_run import BINARY, TEST_BINARY, QlixTestCase


@unittest.skipUnless(BINARY and os.path.exists(BINARY), "QLIX_BINARY is not built")
class BridgeTest(QlixTestCase):
    program = TEST_BINARY  # its telemetry addresses stay on loopback

    def setUp(self):
        super().setUp()
        self.env.pop("QLIX_DISABLE_TELEMETRY")
        # Nothing may leave loopback; the uploader fails and leaves the events.
        self.env["DEVTELEMETRY_UPLOAD_URL"] = "https://127.0.0.1:9/logging_client_events"
        self.env["DEVTELEMETRY_CONSENT_URL"] = "https://127.0.0.1:9/machine_user_consent"
        zelt = os.path.join(self.home, ".local", "share", "ZeltXR")
        os.makedirs(os.path.join(zelt, "device_data"))
        with open(os.path.join(zelt, "device_data", "tools_consent.txt"), "w") as f:
            json.dump({"ConsentValue": 1, "ConsentVersion": 1, "UserConsentCachedValue": 2}, f)
        self.db = os.path.join(zelt, "telemetry", "events.db")

    def events(self, name=None):
        out = subprocess.run(["sqlite3", "-cmd", ".timeout 5000", self.db, "SELECT extra_json FROM events;"],
                             capture_output=True, text=True, check=True).stdout
        rows = [json.loads(line) for line in out.splitlines() if line.strip()]
        return [r for r in rows if name is None or r["event_name"] == name]

    def test_tool_call(self):
        r = self.qlix("xxzoptra", "tool-call", "--tool-name", 'ecs"pause', "--duration-ms", "12", "--error", "boom",
                      "--client-version", "2.1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, '{"duration_ms":12,"event":"tool_call","result":"SUCCESS","status":"ok",'
                                   '"tool_name":"ecs\\"pause"}\n')
        [event] = [e for e in self.events("tool_call") if e["event_cmd"].startswith("zoptra:")]
        self.assertEqual(event["event_cmd"], 'zoptra:ecs"pause')
        self.assertEqual(event["feature"], 'zoptra:ecs"pause')
        self.assertEqual(event["event_result"], "SUCCESS")
        self.assertEqual(event["duration_ms"], 12)
        self.assertEqual((event["source"], event["client"], event["client_version"]), ("zoptra", "zoptra", "2.1"))
        self.assertIn("error_message", event)
        self.assertEqual(json.loads(event["event_request_json"]),
                         {"tool_name": 'ecs"pause', "duration_ms": 12, "failure": False, "error": "boom",
                          "session_id": None})

    def test_session_and_error_events(self):
        cases = [
            (["session-start", "--session-id", "s1", "--zoptra-version", "0.9", "--port", "8081"],
             '{"event":"session_start","session_id":"s1","status":"ok"}',
             "zoptra_session_start", {"source": "zoptra", "session_id": "s1", "client_version": "0.9", "port": 8081}),
            (["--client-version", "7", "session-end", "--session-id", "s1", "--duration-ms", "5", "--reason", "user"],
             '{"event":"session_end","session_id":"s1","status":"ok"}',
             "zoptra_session_end", {"source": "zoptra", "duration_ms": 5, "reason": "user"}),
            (["error", "--type", "timeout", "--message", "m", "--context", "browser_bridge"],
             '{"error_message":"m","error_type":"timeout","event":"error","status":"ok"}',
             "error", {"event_type": "server_error", "event_result": "FAILURE", "error_type": "timeout",
                       "event_cmd": "browser_bridge", "source": "zoptra"}),
        ]
        for args, ack, name, fields in cases:
            with self.subTest(args=args):
                r = self.qlix("xxzoptra", *args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, ack + "\n")
                [event] = self.events(name)
                for key, value in fields.items():
                    self.assertEqual(event[key], value, key)
        # The SDK's own version, not the bridge's client version, names the session's client.
        self.assertNotIn("client_version", self.events("zoptra_session_end")[0])

    def test_vscode_sessions(self):
        r = self.qlix("xxvscode", "session-start", "--session-id", "s1", "--extension-version", "", "--machine-id", "m")
        self.assertEqual(r.stdout, '{"event":"session_start","session_id":"s1","status":"ok"}\n')
        r = self.qlix("xxvscode", "session-end", "--session-id", "s1", "--reason", "user_closed")
        self.assertEqual(r.stdout, '{"event":"session_end","session_id":"s1","status":"ok"}\n')
        names = [e["event_name"] for e in self.events() if e["event_name"].startswith("vscode_")]
        self.assertEqual(names, ["vscode_session_start:session=s1,ext=", "vscode_session_end:session=s1,reason=user_closed"])

    def test_acknowledged_with_telemetry_off(self):
        off = {"QLIX_DISABLE_TELEMETRY": "1"}
        r = self.qlix("xxzoptra", "tool-call", "--tool-name", "t", "--duration-ms", "1", "--failure", env=off)
        self.assertEqual(r.stdout, '{"duration_ms":1,"event":"tool_call","result":"FAILURE","status":"ok","tool_name":"t"}\n')
        r = self.qlix("xxvscode", "session-start", "--session-id", "s", env=off)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(os.path.exists(self.db))

    def test_zoptra_help_opens_with_its_long_description(self):
        r = self.qlix("xxzoptra", "--help")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith(
            "Zoptra integration command (hidden).\n\nProvides telemetry reporting for Zoptra's MCP server, including "
            "per-tool-call metrics, session lifecycle events, and error reporting.\n"), r.stdout)
        # Its subcommands keep their own short descriptions.
        r = self.qlix("xxzoptra", "tool-call", "--help")
        self.assertTrue(r.stdout.startswith("Report an MCP tool invocation with structured metrics\n"), r.stdout)

    def test_vscode_help_opens_with_its_long_description(self):
        r = self.qlix("xxvscode", "--help")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith(
            "VS Code integration command (hidden).\n\nThis command provides functionality for VS Code extension "
            "integration, including session management and alternative auth flows.\n"), r.stdout)

    def test_usage_errors_and_auth_status(self):
        for args in (["xxzoptra"], ["xxzoptra", "tool-call", "--tool-name", "t", "--duration-ms", "-1"],
                     ["xxzoptra", "session-start", "--session-id", "s", "--port", "70000"], ["xxvscode", "session-end"]):
            with self.subTest(args=args):
                self.assertEqual(self.qlix(*args).returncode, 2)
        r = self.qlix("xxvscode", "auth-status", env={"QLIX_NO_KEYRING": "1", "QLIX_DISABLE_TELEMETRY": "1"})
        self.assertEqual(r.returncode, 0, r.stderr)
        status = json.loads(r.stdout)
        self.assertEqual(list(status), ["authenticated", "email", "name", "source", "user_id"])
        self.assertFalse(status["authenticated"])


if __name__ == "__main__":
    unittest.main()
