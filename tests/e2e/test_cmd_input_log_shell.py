"""`input key`, the top-level `shell` and `log` against the stand-in,
through both backends."""
import unittest

from standin_case import ExternalBackend, ProtocolBackend, StandinCase


class InputLogShellCases:
    def key_events(self):
        return [e["code"] for e in self.device.get("inputs") or [] if e.get("type") == "keyevent"]

    def test_input_key_home_count_3_is_one_shell_command(self):
        events, before = self.key_events(), self.device_commands()
        r = self.ok("input", "key", "home", "--count", "3")
        self.assertEqual(r.stdout, "Sent KEYCODE_HOME x3\n")
        self.assertEqual(self.new_commands(before), ["input keyevent KEYCODE_HOME KEYCODE_HOME KEYCODE_HOME"])
        self.assertEqual(self.key_events()[len(events):], ["KEYCODE_HOME"] * 3)

    def test_input_key_forms(self):
        for args, text in ((["HOME"], "Sent KEYCODE_HOME\n"), (["KEYCODE_BACK"], "Sent KEYCODE_BACK\n"),
                           (["4"], "Sent 4\n"), (["volume_up", "--format", "plain"], "Sent KEYCODE_VOLUME_UP\n")):
            with self.subTest(args=args):
                self.assertEqual(self.ok("input", "key", *args).stdout, text)
        j = self.ok("input", "key", "back", "--count", "2", "--json")
        self.assertEqual(self.key_order(j.stdout), ["success", "keycode", "count", "message"])
        self.assertEqual(self.json_of(j.stdout),
                         {"success": True, "keycode": "KEYCODE_BACK", "count": 2, "message": "Sent KEYCODE_BACK x2"})
        self.assert_golden("input/key.json", j.stdout)

    def test_input_unknown_key_sends_nothing(self):
        before = self.device_commands()
        r = self.q("input", "key", "foo")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("Error: Invalid argument: Unknown key 'foo'. Supported: back, home,"),
                        r.stderr)
        self.assertEqual(self.new_commands(before), [])

    def test_input_usage_errors(self):
        for args in (["input"], ["input", "key"], ["input", "key", "home", "--count", "three"]):
            with self.subTest(args=args):
                self.assertEqual(self.q(*args).returncode, 2)

    def test_shell_words_with_dashes(self):
        before = self.device_commands()
        r = self.ok("shell", "ls", "-la", "/sdcard")
        self.assertEqual(self.new_commands(before), ["ls -la /sdcard"])
        self.assertIn(" .\n", r.stdout)
        self.assertEqual(self.ok("adb", "shell", "ls", "-la", "/sdcard").stdout, r.stdout)
        self.assertEqual(self.ok("shell", "echo", "ok").stdout, "ok\n")

    def test_shell_passes_on_both_streams_and_the_exit_status(self):
        # As `adb shell` does: the device's bytes unchanged, each stream to
        # its own, and the remote command's status as ours.
        for group in (["shell"], ["adb", "shell"]):
            for line, status, out, err in (("echo out; echo err >&2; exit 3", 3, "out\n", "err\n"),
                                           ("false", 1, "", ""),
                                           ("printf 'no newline'", 0, "no newline", ""),
                                           ("sh -c 'exit 4'", 4, "", "")):
                with self.subTest(group=group, line=line):
                    r = self.q(*group, line)
                    self.assertEqual((r.returncode, r.stdout, r.stderr), (status, out, err))

    def test_shell_without_words(self):
        r = self.q("shell")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "Error: Interactive shell is not supported. Please provide a command, e.g.: "
                                   "qlix adb shell ls\n")

    def test_log_tag_and_level(self):
        before = self.device_commands()
        r = self.ok("log", "-n", "5", "-t", "X", "-l", "W")
        self.assertEqual(self.new_commands(before), ["logcat -d -t 5 X:W '*:S'"])
        lines = [l for l in r.stdout.split("\n") if l and not l.startswith("---------")]
        self.assertEqual(len(lines), 2, r.stdout)
        self.assertIn(" W X", lines[0])
        self.assertIn("crash report from X", lines[1])
        self.assertEqual(self.ok("log", "--format", "json", "-n", "1", "-t", "X").stdout.count("\n"), 2,
                         "log ignores the output format")

    def test_log_clear(self):
        lines = self.device.get("logcat")
        self.addCleanup(self.device.set, ["logcat"], lines)
        before = self.device_commands()
        r = self.ok("log", "-c")
        self.assertEqual(self.new_commands(before), ["logcat -c", "logcat -d -t 100"])
        self.assertEqual(r.stdout, "")

    def test_device_commands_that_exit_non_zero_are_errors(self):
        # Commands that send one device command and report it done: a
        # refusal (255, the exception on standard error) or a missing
        # program (127) fails them with the device's own words.
        denied = "java.lang.SecurityException: Injecting input events requires the INJECT_EVENTS permission"
        missing = "/system/bin/sh: input: inaccessible or not found"
        cases = [
            (["input", "key", "home"], "input keyevent KEYCODE_HOME", 255, denied),
            (["input", "key", "back"], "input keyevent KEYCODE_BACK", 127, missing),
            (["device", "wake"], "input keyevent 224", 255, denied),
            (["device", "proximity", "--enable"], "am broadcast -a com.ambrel.vrpowermanager.automation_disable",
             255, "java.lang.SecurityException: Permission Denial: not allowed to send broadcast"),
            (["ui", "tap", "--coords", "10,20"], "input tap 10 20", 127, missing),
            (["log", "-c"], "logcat -c", 1, "failed to clear the 'main' log"),
        ]
        for args, command, status, stderr in cases:
            with self.subTest(args=args, status=status):
                self.device.answer(command, stderr=stderr + "\n", exit_code=status)
                self.addCleanup(self.device.control, "delete", path=["fixture", "commands", command])
                r = self.q(*args)
                self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
                self.assertTrue(r.stderr.startswith("Error: "), r.stderr)
                self.assertIn(stderr, r.stderr)
        # A property the device will not set fails `adb setprop` the same way.
        r = self.q("adb", "setprop", "ro.product.model", "Other")
        self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
        self.assertIn("setprop: failed to set property 'ro.product.model' to 'Other'", r.stderr)
        self.assertEqual(self.device.get(["properties", "ro.product.model"]), "Zelt One")


class InputLogShellExternal(InputLogShellCases, ExternalBackend, StandinCase):
    pass


class InputLogShellProtocol(InputLogShellCases, ProtocolBackend, StandinCase):
    pass


class NoDeviceCases:
    devices = 0

    def test_fail_with_exit_1(self):
        for args in (["input", "key", "home"], ["shell", "echo", "ok"], ["log"], ["log", "-c"]):
            with self.subTest(args=args):
                r = self.qlix(*args)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertTrue(r.stderr.startswith("Error: "), r.stderr)


class NoDeviceExternal(NoDeviceCases, ExternalBackend, StandinCase):
    pass


class NoDeviceProtocol(NoDeviceCases, ProtocolBackend, StandinCase):
    pass


if __name__ == "__main__":
    unittest.main()
