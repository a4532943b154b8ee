"""End-to-end tests of usage telemetry: the `telemetry` command's texts, and
a `qlix` command whose event reaches the (stand-in) logging endpoint through
the detached background uploader."""

import json
import os
import subprocess
import sys
import time
import unittest

from qlix_run import BINARY, TEST_BINARY, QlixTestCase

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "services"))
from services import Services  # noqa: E402

PROXY_VARS = ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy")


@unittest.skipUnless(BINARY and os.path.exists(BINARY), "QLIX_BINARY is not built")
class TelemetryCommandTest(QlixTestCase):
    program = TEST_BINARY  # its telemetry addresses stay on loopback

    def setUp(self):
        super().setUp()
        # Nothing may leave loopback.
        self.env["DEVTELEMETRY_UPLOAD_URL"] = "https://127.0.0.1:9/logging_client_events"
        self.env["DEVTELEMETRY_CONSENT_URL"] = "https://127.0.0.1:9/machine_user_consent"

    def test_subcommands_print_their_texts(self):
        r = self.qlix("telemetry")
        self.assertEqual(r.returncode, 2)
        self.assertIn("error: a subcommand is required but one was not provided", r.stderr)
        cases = [
            (["status"], "Telemetry status: Not set (consent needed)\n"),
            (["consent-needed"], "true\n"),
            (["consent-needed", "--json"], '{"consent_needed":true}\n'),
            (["enable"], "Telemetry enabled. Thank you for helping improve Zelt developer tools!\n"),
            (["status", "-o", "plain"], "Telemetry status: Enabled (sharing additional data)\n"),
            (["consent-needed"], "false\n"),
            (["disable"], "Additional telemetry disabled. Essential data will still be collected.\n"),
            (["status"], "Telemetry status: Disabled (essential only)\n"),
            (["log-event", "install", "-s", "zoptra", "-d", "{oops"], ""),
        ]
        for args, out in cases:
            with self.subTest(args=args):
                r = self.qlix("telemetry", *args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, out)
        info = json.loads(self.qlix("telemetry", "info").stdout)
        self.assertEqual(list(info), ["status", "needs_consent", "can_change_settings", "title", "consent_text"])
        self.assertEqual(info["status"], "opted_out")
        about = self.qlix("telemetry", "about").stdout
        self.assertEqual(about, info["consent_text"] + "\n")
        r = self.qlix("telemetry", "consent", input_text="")
        self.assertTrue(r.stdout.endswith("[y/N]: \nAdditional telemetry disabled. Essential data will still be "
                                          "collected.\n"), r.stdout)
        consent = os.path.join(self.home, ".local", "share", "ZeltXR", "device_data", "tools_consent.txt")
        self.assertEqual(oct(os.stat(consent).st_mode & 0o777), "0o600")
        with open(consent) as f:
            self.assertEqual(json.load(f)["ConsentValue"], 0)



    def test_status_gives_its_json_record_to_the_program_wide_json(self):
        own = self.qlix("telemetry", "status", "-o", "json")
        self.assertEqual(own.returncode, 0, own.stderr)
        for words in (["--json", "telemetry", "status"], ["telemetry", "status", "--json"],
                      ["--format", "json", "telemetry", "status"]):
            with self.subTest(words=words):
                r = self.qlix(*words)
                self.assertEqual((r.returncode, r.stdout), (0, own.stdout), r.stderr)
                json.loads(r.stdout)

    def test_a_choice_that_cannot_be_saved_fails_the_command(self):
        device_data = os.path.join(self.home, ".local", "share", "ZeltXR", "device_data")
        consent = os.path.join(device_data, "tools_consent.txt")
        self.assertEqual(self.qlix("telemetry", "enable").returncode, 0)
        # Tests run as root, where modes do not stop a write: a file where the
        # folder belongs, and a folder where the file belongs, do.
        def file_for_folder():
            os.rename(device_data, device_data + ".kept")
            with open(device_data, "w") as f:
                f.write("not a folder")

            def undo():
                os.remove(device_data)
                os.rename(device_data + ".kept", device_data)
            return undo

        def folder_for_file():
            os.rename(consent, consent + ".kept")
            os.makedirs(consent)

            def undo():
                os.rmdir(consent)
                os.rename(consent + ".kept", consent)
            return undo

        for block in (file_for_folder, folder_for_file):
            for args, input_text in ((["disable"], None), (["consent"], "n\n"), (["enable"], None)):
                with self.subTest(block=block.__name__, args=args):
                    undo = block()
                    try:
                        r = self.qlix("telemetry", *args, input_text=input_text)
                    finally:
                        undo()
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                    self.assertNotIn("telemetry disabled", r.stdout)
                    self.assertNotIn("Telemetry enabled", r.stdout)
                    self.assertIn("Error: Failed to save your telemetry choice", r.stderr)
                    self.assertEqual(self.qlix("telemetry", "status").stdout,
                                     "Telemetry status: Enabled (sharing additional data)\n")
        # Once the file can be written, the same command saves the choice.
        r = self.qlix("telemetry", "disable")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.qlix("telemetry", "status").stdout, "Telemetry status: Disabled (essential only)\n")


@unittest.skipUnless(BINARY and os.path.exists(BINARY), "QLIX_BINARY is not built")
class BackgroundUploadTest(QlixTestCase):
    program = TEST_BINARY  # its telemetry addresses stay on loopback

    def setUp(self):
        super().setUp()
        self.server = Services(https=True, routes=[
            {"method": "POST", "path": "/logging_client_events", "status": 200, "json": {"success": True}},
            {"path": "/machine_user_consent", "json": {}},
        ])
        self.server.__enter__()
        self.addCleanup(self.server.__exit__, None, None, None)
        self.env.pop("QLIX_DISABLE_TELEMETRY")
        self.env.update({
            "DEVTELEMETRY_UPLOAD_URL": self.server.url + "/logging_client_events",
            "DEVTELEMETRY_CONSENT_URL": self.server.url + "/machine_user_consent",
            "DEVTELEMETRY_CA_FILE": self.server.ca_cert,
            "DEVTELEMETRY_VERBOSE": "1",
        })
        self.zelt = os.path.join(self.home, ".local", "share", "ZeltXR")
        self.db = os.path.join(self.zelt, "telemetry", "events.db")
        os.makedirs(os.path.join(self.zelt, "device_data"))
        with open(os.path.join(self.zelt, "device_data", "tools_consent.txt"), "w") as f:
            json.dump({"ConsentValue": 1, "ConsentVersion": 1, "UserConsentCachedValue": 2}, f)

    def pending(self):
        return subprocess.run(["sqlite3", "-cmd", ".timeout 5000", self.db, "SELECT COUNT(*) FROM events;"],
                              capture_output=True, text=True, check=True).stdout.strip()

    def uploader_running(self):
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    words = f.read().split(b"\0")
            except OSError:
                continue
            if b"--devtelemetry-upload" in words and self.db.encode() in words:
                return True
        return False

    def test_a_command_is_recorded_and_uploaded_by_the_detached_uploader(self):
        r = self.qlix("config", "list")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("devtelemetry", r.stderr)  # the detached uploader writes nowhere we see
        deadline = time.time() + 30
        while time.time() < deadline and (self.uploader_running() or os.path.exists(self.db + ".upload.lock")):
            time.sleep(0.1)
        self.assertFalse(self.uploader_running())
        self.assertFalse(os.path.exists(self.db + ".upload.lock"))
        self.assertEqual(self.pending(), "0")
        uploads = self.server.requests("/logging_client_events")
        self.assertEqual(len(uploads), 1)
        items = uploads[0]["json"]["message"]["data"]
        names = [i["extra"].get("event_name") for i in items]
        self.assertEqual(names, ["cli_startup", "tool_call", "cli_shutdown"])
        call = items[1]["extra"]
        self.assertEqual(call["event_cmd"], "cli:config:list")
        self.assertEqual(call["event_result"], "SUCCESS")
        self.assertEqual(call["event_request_json"], '{"command":"config","subcommand":"list"}')
        self.assertEqual(oct(os.stat(self.db).st_mode & 0o777), "0o600")

    def wait_for_uploader_to_finish(self):
        deadline = time.time() + 30
        while time.time() < deadline and (self.uploader_running() or os.path.exists(self.db + ".upload.lock")):
            time.sleep(0.1)

    def test_no_second_uploader_starts_while_one_holds_a_fresh_lock(self):
        r = self.qlix("config", "list")  # creates the store; its own uploader empties it
        self.assertEqual(r.returncode, 0, r.stderr)
        self.wait_for_uploader_to_finish()
        self.assertEqual(self.pending(), "0")
        lock = self.db + ".upload.lock"
        with open(lock, "w") as f:
            f.write("12345")
        r = self.qlix("config", "list")
        self.assertEqual(r.returncode, 0, r.stderr)
        time.sleep(1.0)  # an uploader started at close would be running or done by now
        self.assertFalse(self.uploader_running())
        with open(lock) as f:
            self.assertEqual(f.read(), "12345")
        self.assertEqual(self.pending(), "3")  # left for the lock's holder
        self.assertEqual(len(self.server.requests("/logging_client_events")), 1)
        # A stale lock is an uploader that died: the next command starts one.
        old = time.time() - 301
        os.utime(lock, (old, old))
        r = self.qlix("config", "list")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.wait_for_uploader_to_finish()
        self.assertEqual(self.pending(), "0")
        self.assertFalse(os.path.exists(lock))

    def test_disabled_telemetry_leaves_nothing_behind(self):
        r = self.qlix("config", "list", env={"QLIX_DISABLE_TELEMETRY": "1"})
        self.assertEqual(r.returncode, 0, r.stderr)
        time.sleep(0.5)
        self.assertFalse(os.path.exists(self.db))
        self.assertEqual(self.server.requests(), [])


if __name__ == "__main__":
    unittest.main()
