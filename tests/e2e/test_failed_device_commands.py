"""Device commands that exit with failure, through both backends: every
command that reads what a device command printed fails with the device's
own words and status 1, and never prints an empty or invented result.
Afterwards the same headset answers again and the readers work as before."""
import os
import sys
import unittest

from standin_case import ExternalBackend, ProtocolBackend, StandinCase

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standin"))
from harness import free_port  # noqa: E402

# How a device command fails: a tool's own error, a refused service call and a
# program that is not on the headset.
FAILURES = [
    (1, "Error: Can't find service: power"),
    (255, "java.lang.SecurityException: Permission Denial: getprop from pid=4242, uid=2000"),
    (127, "/system/bin/sh: rstest: inaccessible or not found"),
]

# Each reader with what it must never print for a failed command.
READERS = [
    (["log", "-n", "5"], None),
    (["adb", "logcat", "-n", "5"], None),
    (["window", "list"], "No windows found"),
    (["window", "focus"], "No focused window found"),
    (["device", "battery"], "Level"),
    (["device", "battery", "--json"], "present"),
    (["device", "proximity", "--status"], "Proximity sensor"),
    (["adb", "getprop", "ro.product.model"], None),
    (["device", "controllers"], "No controllers found"),
]


class FailedDeviceCommandCases:
    def fail_every_command(self, status, words):
        """Every device shell line, pipelines included, exits with `status`
        (the fixture's exact answers set aside, since they come first)."""
        patterns = self.device.get(["fixture", "patterns"]) or []
        commands = self.device.get(["fixture", "commands"]) or {}
        self.device.set(["fixture", "commands"], {})
        self.device.set(["fixture", "patterns"],
                        [{"glob": "*", "stderr": words + "\n", "exit_code": status}] + patterns)

        def restore():
            self.device.set(["fixture", "patterns"], patterns)
            self.device.set(["fixture", "commands"], commands)
        return restore

    def test_readers_fail_with_the_device_words(self):
        for status, words in FAILURES:
            restore = self.fail_every_command(status, words)
            self.addCleanup(restore)
            try:
                for args, invented in READERS:
                    with self.subTest(args=args, status=status):
                        r = self.q(*args)
                        self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
                        self.assertTrue(r.stderr.startswith("Error: "), r.stderr)
                        self.assertIn(words, r.stderr)
                        if invented:
                            self.assertNotIn(invented, r.stderr)
                with self.subTest(args=["device", "info"], status=status):
                    r = self.qlix("device", "info", self.serial)
                    self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
                    self.assertIn(words, r.stderr)
            finally:
                restore()
        # The headset answers again: the same readers read it.
        self.assertIn("Focused: ", self.ok("window", "focus").stdout)
        self.assertEqual(self.ok("adb", "getprop", "ro.product.model").stdout, "Zelt One\n")
        self.assertIn("Build ID: ", self.ok("device", "info", self.serial).stdout)

    def test_a_failure_that_says_nothing_names_its_status(self):
        restore = self.fail_every_command(1, "")
        self.addCleanup(restore)
        try:
            for args, _ in READERS:
                with self.subTest(args=args):
                    r = self.q(*args)
                    self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
                    self.assertTrue(r.stderr.startswith("Error: "), r.stderr)
                    self.assertIn("the command exited with status 1 and printed nothing", r.stderr)
        finally:
            restore()
        self.assertEqual(self.ok("adb", "getprop", "ro.product.model").stdout, "Zelt One\n")

    def test_health_check_grades_failed_probes(self):
        status, words = FAILURES[1]
        restore = self.fail_every_command(status, words)
        self.addCleanup(restore)
        try:
            r = self.q("device", "health-check")
            j = self.q("device", "health-check", "--json")
        finally:
            restore()
        self.assertEqual(r.returncode, 1, r.stderr)
        lines = r.stdout.splitlines()
        self.assertIn("  [FAIL] connectivity     Cannot reach device: ", r.stdout)
        self.assertIn(words, r.stdout)
        self.assertIn("  [FAIL] device_info      Failed to query device info: ", r.stdout)
        self.assertIn("  [SKIP] display          Could not query display state", lines)
        self.assertIn("  [SKIP] battery          Could not query battery", lines)
        self.assertIn("  [SKIP] storage          Could not query storage", lines)
        self.assertIn("  [FAIL] ui_responsive    UI automation not responding", lines)
        self.assertEqual(lines[-1], "Device NOT healthy (3 failure(s), 0 warning(s), 0 passed)")
        self.assertEqual(j.returncode, 1, j.stderr)
        result = self.json_of(j.stdout)
        self.assertEqual([c["status"] for c in result["checks"]], ["fail", "fail", "skip", "skip", "skip", "fail"])
        self.assertFalse(result["healthy"])
        # One failed probe among passing ones is graded alone.
        dump = "dumpsys power | grep 'Display Power'"
        self.device.answer(dump, stderr="Error: " + words + "\n", exit_code=1)
        self.addCleanup(self.device.control, "delete", path=["fixture", "commands", dump])
        r = self.q("device", "health-check")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("  [SKIP] display          Could not query display state\n", r.stdout)
        self.assertTrue(r.stdout.endswith("Device healthy (5/6 checks passed)\n"), r.stdout)

    def test_connect_to_a_closed_port_fails(self):
        address = "127.0.0.1:%d" % free_port()
        for args in (["adb", "connect", address], ["device", "connect", address]):
            with self.subTest(args=args):
                r = self.qlix(*args)
                self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
                self.assertTrue(r.stderr.startswith("Error: "), r.stderr)
                self.assertIn("failed to connect", r.stderr.lower())
                self.assertNotIn("connected to", r.stderr.replace("failed to connect to", ""))
        # The server still serves the headset it has.
        self.assertEqual(self.ok("adb", "getprop", "ro.product.model").stdout, "Zelt One\n")


class FailedDeviceCommandsExternal(FailedDeviceCommandCases, ExternalBackend, StandinCase):
    pass


class FailedDeviceCommandsProtocol(FailedDeviceCommandCases, ProtocolBackend, StandinCase):
    def test_a_cut_stream_is_never_a_reading(self):
        # The headset goes away mid-command: part of the output arrives, the
        # exit status never does. (Through the adb program the same cut exits
        # 0 with its fragment, so only this backend can tell.)
        fragment = "  level: 4"
        patterns = self.device.get(["fixture", "patterns"]) or []
        commands = self.device.get(["fixture", "commands"]) or {}

        def restore():
            self.device.set(["fixture", "patterns"], patterns)
            self.device.set(["fixture", "commands"], commands)
        self.addCleanup(restore)
        self.device.set(["fixture", "commands"], {})
        self.device.set(["fixture", "patterns"], [{"glob": "*", "stdout": fragment, "cut": True}] + patterns)
        readers = [["device", "battery"], ["device", "battery", "--json"], ["device", "proximity", "--status"],
                   ["device", "controllers"], ["window", "focus"], ["window", "list"],
                   ["adb", "getprop", "ro.product.model"]]
        for args in readers:
            with self.subTest(args=args):
                r = self.q(*args)
                self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
                self.assertTrue(r.stderr.startswith("Error: "), r.stderr)
                self.assertIn("the device output may be incomplete", r.stderr)
        # The pass-through commands print what arrived, then fail.
        for args in (["adb", "shell", "dumpsys", "battery"], ["adb", "logcat", "-n", "5"], ["log", "-n", "5"]):
            with self.subTest(args=args):
                r = self.q(*args)
                self.assertNotEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, fragment)
                self.assertIn("the device output may be incomplete", r.stderr)
        restore()
        self.assertEqual(self.ok("adb", "getprop", "ro.product.model").stdout, "Zelt One\n")


if __name__ == "__main__":
    unittest.main()
