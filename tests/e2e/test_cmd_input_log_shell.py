"""`input key`, the top-level `shell` and `log` against the stand-in,
through both backends."""
import os
import select
import signal
import subprocess
import time
import unittest

from qlix_run import BINARY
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
        # "--" ends qlix's options there, as with the platform's adb: the
        # words after it are the device command's, whatever they look like.
        for group in (["shell"], ["adb", "shell"]):
            for words, said in ((["echo", "x"], "x\n"), (["echo", "-d", "y", "--help"], "-d y --help\n"),
                                (["echo", "a", "--", "b"], "a -- b\n")):
                with self.subTest(group=group, words=words):
                    before = self.device_commands()
                    self.assertEqual(self.ok(*group, "--", *words).stdout, said)
                    self.assertEqual(self.new_commands(before), [" ".join(words)])

    def test_an_empty_device_is_the_only_headset(self):
        # Regression: `export QLIX_DEVICE=` (or -d "") made the built-in
        # client fail "invalid device serial" where the adb program took the
        # only headset; both take it now.
        for opts, env in (([], {"QLIX_DEVICE": ""}), (["-d", ""], {})):
            for args, out in ((["shell", "echo", "hi"], "hi\n"), (["input", "key", "back"], "Sent KEYCODE_BACK\n")):
                with self.subTest(opts=opts, env=env, args=args):
                    r = self.qlix(*opts, *args, env=env)
                    self.assertEqual((r.returncode, r.stdout, r.stderr), (0, out, ""))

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

    def start_shell(self, *words):
        env = dict(self.env)
        p = subprocess.Popen([BINARY, "--device", self.serial, *words], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
        return p

    def read_upto(self, pipe, size, within=60):
        """The first `size` bytes of `pipe` (fewer when it ends), read as they
        arrive (None when they did not come in time)."""
        got = b""
        deadline = time.monotonic() + within
        while len(got) < size:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([pipe], [], [], left)[0]:
                return None
            c = os.read(pipe.fileno(), 1)
            if not c:
                return got
            got += c
        return got

    def test_shell_shows_output_as_it_arrives(self):
        # Each stream's first words are shown while the device command is
        # still running (it pauses for a minute before the rest), a prompt
        # or a progress mark without a line feed too, and words that begin
        # like adb's own refusal; Ctrl-C then ends it without the rest.
        for group in (["shell"], ["adb", "shell"]):
            for stream, line, first in (("stdout", "echo first; sleep 60; echo second", b"first\n"),
                                        ("stderr", "echo first >&2; sleep 60; echo second >&2", b"first\n"),
                                        ("stderr", "printf first >&2; sleep 60; echo second >&2", b"first"),
                                        ("stderr", "printf 'error: device' >&2; sleep 60; echo second >&2",
                                         b"error: device")):
                with self.subTest(group=group, line=line):
                    p = self.start_shell(*group, line)
                    self.assertEqual(self.read_upto(getattr(p, stream), len(first)), first)
                    self.assertIsNone(p.poll(), "qlix is still running the device command")
                    p.send_signal(signal.SIGINT)
                    out, err = p.communicate(timeout=60)
                    self.assertNotEqual(p.returncode, 0)
                    self.assertNotIn(b"second", out + err)

    def test_shell_output_of_any_size_in_bounded_memory(self):
        # 96 MiB through qlix: its peak memory stays far below the output's
        # size (with the output held, it is at least that size).
        size = 96 << 20
        block = os.urandom(1 << 20)
        with open(self.harness.device.host_path("/sdcard/big.bin"), "wb") as f:
            for _ in range(size >> 20):
                f.write(block)
        self.addCleanup(os.remove, self.harness.device.host_path("/sdcard/big.bin"))
        p = self.start_shell("shell", "cat /sdcard/big.bin; exit 5")
        got = 0
        while True:
            chunk = p.stdout.read(1 << 20)
            if not chunk:
                break
            got += len(chunk)
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        p.stdout.close()
        p.stderr.close()
        self.assertEqual((got, p.returncode), (size, 5))
        self.assertLess(usage.ru_maxrss * 1024, size // 3, "peak memory %d KiB" % usage.ru_maxrss)

    def test_shell_passes_standard_input_to_the_device_command(self):
        # As `adb shell` does: what is piped or redirected into qlix is the
        # device command's input, up to its end.
        payload = "payload-123\nsecond line\n"
        target = self.harness.device.host_path("/sdcard/stdin.txt")
        self.addCleanup(lambda: os.path.exists(target) and os.remove(target))
        for group in (["shell"], ["adb", "shell"]):
            with self.subTest(group=group):
                if os.path.exists(target):
                    os.remove(target)
                r = self.q(*group, "cat > /sdcard/stdin.txt", input_text=payload)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                with open(target, encoding="utf-8") as f:
                    self.assertEqual(f.read(), payload)
                self.assertEqual(self.ok(*group, "cat", input_text="hi\n").stdout, "hi\n")
                self.assertEqual(self.ok(*group, "wc -c", input_text="").stdout, "0\n")

    def test_shell_input_of_any_size_and_a_command_that_ends_before_it(self):
        # 96 MiB of input reaches the device whole while qlix's peak memory
        # stays far below its size; a command that ends while its input is
        # still open ends qlix with its status (the rest is not waited for).
        size = 96 << 20
        source = os.path.join(self.tmp, "input.bin")
        block = os.urandom(1 << 20)
        with open(source, "wb") as f:
            for _ in range(size >> 20):
                f.write(block)
        target = self.harness.device.host_path("/sdcard/big_in.bin")
        self.addCleanup(lambda: os.path.exists(target) and os.remove(target))
        for group in (["shell"], ["adb", "shell"]):
            with self.subTest(group=group, input="large"), open(source, "rb") as given:
                p = subprocess.Popen([BINARY, "--device", self.serial, *group, "cat > /sdcard/big_in.bin; exit 4"],
                                     env=dict(self.env), stdin=given, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
                self.addCleanup(lambda p=p: p.poll() is None and (p.kill(), p.wait()))
                out = p.stdout.read()
                _, status, usage = os.wait4(p.pid, 0)
                p.returncode = os.waitstatus_to_exitcode(status)
                p.stdout.close()
                p.stderr.close()
                self.assertEqual((out, p.returncode), (b"", 4))
                self.assertLess(usage.ru_maxrss * 1024, size // 3, "peak memory %d KiB" % usage.ru_maxrss)
                with open(target, "rb") as f:
                    for _ in range(size >> 20):
                        self.assertEqual(f.read(1 << 20), block)
                    self.assertEqual(f.read(1), b"")
                os.remove(target)
            with self.subTest(group=group, input="never ends"):
                p = subprocess.Popen([BINARY, "--device", self.serial, *group, "echo done; exit 3"],
                                     env=dict(self.env), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
                self.addCleanup(lambda p=p: p.poll() is None and (p.kill(), p.wait()))
                self.addCleanup(p.stdin.close)
                self.assertEqual(p.wait(timeout=60), 3)
                self.assertEqual(p.stdout.read(), b"done\n")
                p.stdout.close()
                p.stderr.close()

    def test_shell_without_words(self):
        r = self.q("shell")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "Error: Interactive shell is not supported. Please provide a command, e.g.: "
                                   "qlix adb shell ls\n")

    def test_a_blank_command_line_runs_the_script_on_standard_input(self):
        # Regression (adb program): a blank command line went unmarked, so a
        # script on standard input whose stream was cut part-way ended 0.
        # Both roads end with the script's status, and a cut says so.
        script = "getprop ro.product.model\nexit 4\n"
        r = self.q("shell", "", input_text=script, timeout=60)
        self.assertEqual(r.returncode, 4, r.stderr)
        self.assertIn("Zelt", r.stdout)
        self.device.fault("cutoff", bytes=40, service="shell", times=1)
        try:
            r = self.q("shell", "", input_text=script, timeout=60)
        finally:
            self.device.clear_faults()
        self.assertEqual(r.returncode, 255, r.stdout + r.stderr)
        self.assertIn("the device output may be incomplete", r.stderr)

    def test_a_cut_shell_ends_alike_on_both_backends(self):
        # Regression: a shell whose stream was cut before any output ended
        # with status 1 on the built-in client and 255 on the adb program.
        # A cut is 255 with the note on standard error, on both roads, with
        # or without output first; the device's own 255 has no note.
        for group in (["shell"], ["adb", "shell"]):
            for out in ("", "part\n"):
                with self.subTest(group=group, out=out):
                    with self.answering("cutme*", stdout=out, cut=True):
                        r = self.q(*group, "cutme", timeout=60)
                    self.assertEqual((r.returncode, r.stdout), (255, out), r.stderr)
                    self.assertIn("qlix: the device output may be incomplete", r.stderr)
                    self.assertNotIn("Error:", r.stderr)
            with self.subTest(group=group, line="exit 255"):
                r = self.q(*group, "exit 255")
                self.assertEqual((r.returncode, r.stdout, r.stderr), (255, "", ""))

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

    def test_log_level_that_names_no_priority_is_a_usage_error(self):
        # Refused before anything reaches the device, instead of showing
        # every line; a word or a letter of any case is a priority.
        for group in (["log"], ["adb", "logcat"]):
            for level in ("Z", "warnings", ""):
                with self.subTest(group=group, level=level):
                    before = self.device_commands()
                    r = self.q(*group, "-l", level)
                    self.assertEqual((r.returncode, r.stdout), (2, ""), r.stderr)
                    self.assertIn("Invalid level '%s'. Valid: V, D, I, W, E, F, S" % level, r.stderr)
                    self.assertEqual(self.new_commands(before), [])
        self.assertEqual(self.ok("log", "-n", "1", "-l", "warn").returncode, 0)

    def test_logcat_filter_that_names_no_priority_is_a_usage_error(self):
        # As with -l: nothing is sent, instead of a silenced or unfiltered log.
        for spec in ("Foo:Q *:S", "Foo:Q", "Unity:W Bar:"):
            with self.subTest(spec=spec):
                before = self.device_commands()
                r = self.q("adb", "logcat", "--filter", spec)
                self.assertEqual((r.returncode, r.stdout), (2, ""), r.stderr)
                self.assertIn("Invalid filter '%s'" % spec.split()[-1 if spec.startswith("Unity") else 0], r.stderr)
                self.assertEqual(self.new_commands(before), [])
        self.assertEqual(self.ok("adb", "logcat", "-n", "1", "--filter", "Unity:warn ActivityManager *:S").returncode, 0)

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

    def test_app_list_says_what_shell_and_log_say(self):
        said = {" ".join(args): self.qlix(*args).stderr for args in (["shell", "echo", "ok"], ["log"], ["app", "list"])}
        self.assertEqual(len(set(said.values())), 1, said)
        self.assertTrue(said["app list"].startswith("Error: No devices connected.\n"), said)


class NoDeviceExternal(NoDeviceCases, ExternalBackend, StandinCase):
    pass


class NoDeviceProtocol(NoDeviceCases, ProtocolBackend, StandinCase):
    pass


if __name__ == "__main__":
    unittest.main()
