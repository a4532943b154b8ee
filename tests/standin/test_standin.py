"""Self-test of the stand-in headset against the real adb server and client."""

import hashlib
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import standin_shell as sh  # noqa: E402
import standin_state as st  # noqa: E402
from harness import Harness, make_dummy_apk  # noqa: E402

MB = 1024 * 1024


def out(r):
    return r.stdout.decode("utf-8", "replace")


def write_random(path, size):
    h = hashlib.sha256()
    with open(path, "wb") as f:
        left = size
        while left:
            chunk = os.urandom(min(left, MB))
            f.write(chunk)
            h.update(chunk)
            left -= len(chunk)
    return h.hexdigest()


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(MB), b""):
            h.update(chunk)
    return h.hexdigest()


class WithDevice(unittest.TestCase):
    """One private adb server and one stand-in shared by the tests of the class."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="standin-test-")
        cls.h = Harness(devices=1)
        cls.h.__enter__()
        cls.addClassCleanup(cls.tmp.cleanup)
        cls.addClassCleanup(cls.h.stop)

    def adb(self, *args, **kw):
        return self.h.adb("-s", self.h.serial, *args, **kw)


class TransportTest(WithDevice):
    def test_listing_shows_identity_from_fixture(self):
        line = out(self.h.adb("devices", "-l")).splitlines()[1]
        self.assertTrue(line.startswith(self.h.serial))
        fields = line.split()
        self.assertEqual(fields[1], "device")
        self.assertIn("product:zelt_one", fields)
        self.assertIn("model:Zelt_One", fields)
        self.assertIn("device:zelt", fields)
        self.assertEqual(out(self.adb("shell", "getprop", "ro.product.model")), "Zelt One\n")

    def test_shell_protocol_keeps_exit_status_and_streams_apart(self):
        r = self.adb("shell", "echo hi")
        self.assertEqual((r.returncode, r.stdout), (0, b"hi\n"))
        self.assertEqual(self.adb("shell", "false").returncode, 1)
        self.assertEqual(self.adb("shell", "exit 42").returncode, 42)
        r = self.adb("shell", "echo out; echo err >&2; exit 3")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (3, b"out\n", b"err\n"))
        r = self.adb("shell", "no_such_tool --x")
        self.assertEqual(r.returncode, 127)
        self.assertIn(b"no_such_tool: inaccessible or not found", r.stderr)
        # standard input travels as stdin packets, ended by close-stdin
        r = self.adb("shell", "cat", input=b"line one\nline two\n")
        self.assertEqual((r.returncode, r.stdout), (0, b"line one\nline two\n"))

    def test_raw_shell_merges_streams_and_drops_status(self):
        # -x turns the shell protocol off: the old "shell:" service.
        r = self.adb("shell", "-x", "echo out; echo err >&2; exit 3")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(sorted(r.stdout.splitlines()), [b"err", b"out"])
        services = [e["service"] for e in self.h.device.state()["history"]]
        self.assertIn("shell:echo out; echo err >&2; exit 3", services)

    def test_ten_megabytes_of_shell_output(self):
        block = "0123456789abcdef" * 64
        self.h.device.answer("big-output", stdout=block, repeat=10 * 1024)
        r = self.adb("shell", "big-output", timeout=60)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(len(r.stdout), 10 * MB)
        self.assertEqual(r.stdout, block.encode() * (10 * 1024))

    def test_push_pull_byte_exact(self):
        src = os.path.join(self.tmp.name, "up.bin")
        digest = write_random(src, 10 * MB + 123)
        r = self.adb("push", src, "/sdcard/Download/up.bin")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sha256_file(self.h.device.host_path("/sdcard/Download/up.bin")), digest)
        dst = os.path.join(self.tmp.name, "down.bin")
        r = self.adb("pull", "/sdcard/Download/up.bin", dst)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sha256_file(dst), digest)
        # the same bytes through exec-out and the device's cat
        r = self.adb("exec-out", "cat /sdcard/Download/up.bin")
        self.assertEqual(hashlib.sha256(r.stdout).hexdigest(), digest)
        # and the device's own view of the file
        self.assertEqual(out(self.adb("shell", "stat -c '%s' /sdcard/Download/up.bin")).strip(),
                         str(10 * MB + 123))
        r = self.adb("pull", "/sdcard/none.bin", os.path.join(self.tmp.name, "none.bin"))
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"No such file or directory", r.stdout + r.stderr)

    def test_push_of_a_directory_and_listing(self):
        d = os.path.join(self.tmp.name, "tree")
        os.makedirs(os.path.join(d, "sub"))
        with open(os.path.join(d, "a.txt"), "w") as f:
            f.write("alpha\n")
        with open(os.path.join(d, "sub", "b.txt"), "w") as f:
            f.write("beta\n")
        self.assertEqual(self.adb("push", d, "/sdcard/tree").returncode, 0)
        self.assertEqual(out(self.adb("shell", "cat /sdcard/tree/sub/b.txt")), "beta\n")
        listing = out(self.adb("shell", "ls", "-l", "/sdcard/tree")).splitlines()
        self.assertTrue(listing[0].startswith("total "))
        rows = {ln.split()[-1]: ln.split() for ln in listing[1:]}
        self.assertEqual(rows["a.txt"][0][0], "-")
        self.assertEqual(rows["a.txt"][4], "6")
        self.assertEqual(rows["sub"][0][0], "d")
        names = [ln.split()[-1] for ln in out(self.adb("shell", "ls -la /sdcard/tree")).splitlines()[1:]]
        self.assertEqual(names, [".", "..", "a.txt", "sub"])

    def test_a_failing_file_status(self):
        host = self.h.device.host_path("/sdcard/Download/st.txt")
        os.makedirs(os.path.dirname(host), exist_ok=True)
        with open(host, "w") as f:
            f.write("status")
        self.addCleanup(self.h.device.clear_faults)
        dst = os.path.join(self.tmp.name, "st.txt")
        for fault in ({"errno": 5}, {"cut": True}):
            with self.subTest(fault):
                events = len(self.h.device.get("events"))
                self.h.device.fault("stat", path="/sdcard/Download/st*", times=1, **fault)
                # Another path is not touched; the matching one fails once.
                self.assertEqual(self.adb("pull", "/sdcard/Download", os.path.join(self.tmp.name, "dl")).returncode, 0)
                r = self.adb("pull", "/sdcard/Download/st.txt", dst)
                self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)
                if "cut" not in fault:
                    self.assertIn(b"Input/output error", r.stdout + r.stderr)
                self.assertEqual(self.adb("pull", "/sdcard/Download/st.txt", dst).returncode, 0)
                hits = [e for e in self.h.device.get("events")[events:] if e.get("event") == "stat-fault"]
                self.assertEqual([e["path"] for e in hits], ["/sdcard/Download/st.txt"])

    def test_settings_and_properties_change_state(self):
        self.assertEqual(out(self.adb("shell", "settings get global qlix_probe")), "null\n")
        self.assertEqual(self.adb("shell", "settings put global qlix_probe 7").returncode, 0)
        self.assertEqual(out(self.adb("shell", "settings get global qlix_probe")), "7\n")
        self.assertEqual(self.h.device.get(["settings", "global", "qlix_probe"]), "7")
        self.assertEqual(out(self.adb("shell", "settings delete global qlix_probe")), "Deleted 1 rows\n")
        self.assertEqual(self.adb("shell", "setprop debug.qlix.x 'a b'").returncode, 0)
        self.assertEqual(out(self.adb("shell", "getprop debug.qlix.x")), "a b\n")
        r = self.adb("shell", "setprop ro.product.model Other")
        self.assertEqual(r.returncode, 1)
        # a test changes what the device reports through the control channel
        self.h.device.set(["properties", "ro.build.id"], "TEST.1")
        self.assertEqual(out(self.adb("shell", "getprop ro.build.id")), "TEST.1\n")

    def test_install_list_uninstall(self):
        apk = make_dummy_apk(os.path.join(self.tmp.name, "dummy.apk"), "com.example.dummy", 3, "1.2")
        r = self.h.adb("-s", self.h.serial, "install", apk)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"Success", r.stdout)
        self.assertIn("package:com.example.dummy", out(self.adb("shell", "pm list packages -3")).splitlines())
        self.assertEqual(out(self.adb("shell", "pm path com.example.dummy")),
                         "package:/data/app/com.example.dummy-1/base.apk\n")
        info = out(self.adb("shell", "dumpsys package com.example.dummy"))
        self.assertIn("versionName=1.2", info)
        # the old way: push, then the package manager on the pushed file
        older = make_dummy_apk(os.path.join(self.tmp.name, "older.apk"), "com.example.dummy", 2)
        self.assertEqual(self.adb("push", older, "/data/local/tmp/older.apk").returncode, 0)
        r = self.adb("shell", "pm install /data/local/tmp/older.apk")
        self.assertIn(b"INSTALL_FAILED_VERSION_DOWNGRADE", r.stdout)
        self.assertEqual(out(self.adb("shell", "pm install -r -d /data/local/tmp/older.apk")), "Success\n")
        r = self.adb("uninstall", "com.example.dummy")
        self.assertEqual((r.returncode, r.stdout.strip()), (0, b"Success"))
        self.assertNotIn("com.example.dummy", out(self.adb("shell", "pm list packages")))
        r = self.adb("uninstall", "com.example.dummy")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"Failure [DELETE_FAILED_INTERNAL_ERROR]", r.stdout + r.stderr)

    def test_screencap_is_a_png(self):
        for args in (("exec-out", "screencap -p"), ("shell", "screencap", "-p")):
            data = self.adb(*args).stdout
            self.assertEqual(data[:8], b"\x89PNG\r\n\x1a\n", args)
            self.assertEqual(data[12:16], b"IHDR")
            self.assertEqual(struct.unpack(">II", data[16:24]), (64, 36))
            self.assertEqual(data[-8:-4], b"IEND")

    def test_logcat_buffer(self):
        self.assertEqual(self.adb("shell", "log -p w -t QlixTest 'hello there'").returncode, 0)
        lines = out(self.adb("logcat", "-d", "-s", "QlixTest:W")).splitlines()
        self.assertEqual(len([ln for ln in lines if "QlixTest" in ln]), 1)
        self.assertRegex(lines[-1], r"^\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} +\d+ +\d+ W QlixTest: hello there$")
        self.assertEqual(self.adb("logcat", "-c").returncode, 0)
        self.assertNotIn("QlixTest", out(self.adb("logcat", "-d")))

    def test_logcat_follow_streams_until_closed(self):
        proc = subprocess.Popen([self.h.adb_path, "-P", str(self.h.adb_port), "-s", self.h.serial,
                                 "logcat", "-s", "Follow"], env=self.h.env,
                                stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        try:
            time.sleep(0.5)
            self.h.device.log("first line", tag="Follow")
            seen = b""
            deadline = time.monotonic() + 10
            while b"first line" not in seen and time.monotonic() < deadline:
                seen += os.read(proc.stdout.fileno(), 4096)
            self.assertIn(b"first line", seen)
            # the follow stream stays open while other streams come and go
            for j in range(3):
                self.assertEqual(self.adb("shell", "echo %d" % j).stdout, b"%d\n" % j)
            self.h.device.log("second line", tag="Follow")
            deadline = time.monotonic() + 10
            while b"second line" not in seen and time.monotonic() < deadline:
                seen += os.read(proc.stdout.fileno(), 4096)
            self.assertIn(b"second line", seen)
        finally:
            proc.terminate()
            proc.wait(10)
            proc.stdout.close()

    def test_other_services(self):
        self.assertEqual(out(self.adb("tcpip", "5555")), "restarting in TCP mode port: 5555\n")
        self.assertEqual(self.h.device.get("tcpip"), 5555)
        self.assertEqual(out(self.adb("root")), "restarting adbd as root\n")
        self.adb("wait-for-device", timeout=30, check=True)
        self.assertTrue(out(self.adb("shell", "id")).startswith("uid=0(root)"))
        self.assertEqual(out(self.adb("root")), "adbd is already running as root\n")
        self.assertEqual(out(self.adb("unroot")), "restarting adbd as non root\n")
        self.adb("wait-for-device", timeout=30, check=True)
        self.assertEqual(out(self.adb("shell", "whoami")), "shell\n")

    def test_framebuffer_service(self):
        data = smart_socket(self.h.adb_port, self.h.serial, "framebuffer:")
        fields = struct.unpack("<13I", data[:52])
        self.assertEqual(fields[:5], (1, 32, 64 * 36 * 4, 64, 36))
        self.assertEqual(len(data), 52 + 64 * 36 * 4)


def smart_socket(adb_port, serial, service):
    """Open a device service through the adb server by hand; all it sends."""
    def request(s, text):
        s.sendall(b"%04x%s" % (len(text), text.encode()))
        status = s.recv(4)
        if status != b"OKAY":
            raise AssertionError("%s: %r" % (text, status + s.recv(1024)))
    with socket.create_connection(("127.0.0.1", adb_port), timeout=30) as s:
        request(s, "host:transport:" + serial)
        request(s, service)
        chunks = []
        while True:
            c = s.recv(65536)
            if not c:
                return b"".join(chunks)
            chunks.append(c)


class ShellLanguageTest(unittest.TestCase):
    """The device shell, run in-process over a temporary device root."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="standin-shell-")
        self.dev = st.Device(st.load_fixtures([]), self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def run_line(self, line, stdin=b""):
        o, e = sh.BufferOutput(), sh.BufferOutput()
        ctx = sh.Context(self.dev, None, sh.BytesInput(stdin), o, e)
        status = sh.run_line(ctx, line)
        return bytes(o.buf).decode(), bytes(e.buf).decode(), status

    def test_command_lines(self):
        cases = [
            # quoting and expansion
            ("echo 'unterminated", None, None, None),
            ("echo 'a  b' \"c  d\" e\\ f", "a  b c  d e f\n", "", 0),
            ("X='it'\\''s'; echo \"$X\" ${X}", "it's it's\n", "", 0),
            ("echo $(getprop ro.product.device)-`echo x`", "zelt-x\n", "", 0),
            # lists, status, redirections
            ("false; echo $?", "1\n", "", 0),
            ("false && echo yes || echo no", "no\n", "", 0),
            ("echo out; echo err >&2", "out\n", "err\n", 0),
            ("ls /nope 2>/dev/null; echo $?", "1\n", "", 0),
            ("ls /nope 2>&1 | grep -c 'No such'", "1\n", "", 0),
            ("echo one > /sdcard/f.txt; echo two >> /sdcard/f.txt; wc -l < /sdcard/f.txt", "2\n", "", 0),
            ("cat /sdcard/f.txt | grep -v one | head -1", "two\n", "", 0),
            # control flow and globs, as the screenshot lookup sends them
            ("LATEST=\"$(ls -t /sdcard/*.txt 2>/dev/null | head -1)\"; if [ -n \"$LATEST\" ]; "
             "then stat -c '%s|%n' \"$LATEST\"; fi", "8|/sdcard/f.txt\n", "", 0),
            ("ls -t /sdcard/Pictures/*.jpg 2>/dev/null | head -1", "", "", 0),
            ("if [ -d /sdcard ]; then echo dir; else echo no; fi", "dir\n", "", 0),
            ("sh -c 'exit 4'", "", "", 4),
            ("exit 7; echo never", "", "", 7),
            ("for i in 1 2; do echo $i; done", "", "/system/bin/sh: syntax error: 'for' is not supported\n", 2),
            # device programs
            ("dumpsys battery | grep level", "  level: 85\n", "", 0),
            ("df /data | tail -1", "/dev/block/dm-33 115289600 20480000  94809600  18% /data\n", "", 0),
            ("dumpsys power | grep 'Display Power'", "Display Power: state=ON\n", "", 0),
            ("uiautomator dump /dev/null 2>&1", "UI hierchary dumped to: /dev/null\n", "", 0),
            ("cmd media_session volume --set 5 --stream 3 >/dev/null; "
             "cmd media_session volume --get --stream 3 | grep 'volume is'",
             "volume is 5 in range [0..15]\n", "", 0),
            ("pm path 'com.nope'", "", "", 1),
            ("monkey -p com.nope -c android.intent.category.LAUNCHER 1 | tail -1",
             "** No activities found to run, monkey aborted.\n", "", 0),
            ("am start -n 'com.nope/.Main' | tail -1", "Error: Activity class {com.nope/.Main} does not exist.\n", "", 0),
            ("dumpsys package com.nope", "Unable to find package: com.nope\n", "", 0),
            ("mkdir /sdcard/a/b", "", "mkdir: '/sdcard/a/b': No such file or directory\n", 1),
            ("mkdir -p /sdcard/a/b && rm /sdcard/a", "", "rm: /sdcard/a: Is a directory\n", 1),
            ("rm -rf /sdcard/a && ls /sdcard/a", "", "ls: /sdcard/a: No such file or directory\n", 1),
            ("cat ../../../../etc/hostname", "", "cat: ../../../../etc/hostname: No such file or directory\n", 1),
        ]
        for line, want_out, want_err, want_status in cases:
            with self.subTest(line=line):
                got = self.run_line(line)
                if want_out is None:
                    self.assertEqual(got[2], 2)  # unterminated: a syntax error
                    continue
                self.assertEqual(got, (want_out, want_err, want_status))

    def test_fixture_answers_win_in_order(self):
        self.dev.merge_fixture({
            "commands": {"dumpsys vrpowermanager": {"stdout": "isAutosleepDisabled: true\n"}},
            "patterns": [{"regex": r"rstest info( --json)?", "stdout": "[]\n"},
                         {"glob": "dumpsys *", "stdout": "pattern\n", "exit_code": 3}],
        })
        self.assertEqual(self.run_line("dumpsys vrpowermanager"), ("isAutosleepDisabled: true\n", "", 0))
        self.assertEqual(self.run_line("rstest info --json"), ("[]\n", "", 0))
        self.assertEqual(self.run_line("dumpsys whatever"), ("pattern\n", "", 3))
        # a pattern also answers one stage of a pipeline
        self.assertEqual(self.run_line("rstest info | wc -l"), ("1\n", "", 0))

    def test_answers_in_turn_and_counted(self):
        self.dev.merge_fixture({"patterns": [
            {"glob": "settings get *", "sequence": [
                {"stderr": "cmd: Failure calling service settings\n", "exit_code": 1},
                {"exit_code": 1}, {"pass": True}, {"exit_code": 255}, {"exit_code": 127},
                {"stdout": "30", "cut": True}]},
            {"glob": "getprop *", "stdout": "twice\n", "times": 2}]})
        self.dev.state["settings"]["system"]["screen_off_timeout"] = "300000"
        line = "settings get system screen_off_timeout"
        self.assertEqual(self.run_line(line), ("", "cmd: Failure calling service settings\n", 1))
        self.assertEqual(self.run_line(line), ("", "", 1))
        self.assertEqual(self.run_line(line), ("300000\n", "", 0))  # passed to the store
        self.assertEqual(self.run_line(line)[2], 255)
        self.assertEqual(self.run_line(line)[2], 127)
        with self.assertRaises(sh.StreamCut) as cut:
            self.run_line(line)
        self.assertEqual(cut.exception.action, "close")
        self.assertEqual(self.run_line(line), ("300000\n", "", 0))  # used up
        self.assertEqual(self.dev.fixture["patterns"][0]["used"], 6)
        # one command line advances an entry once, whichever lookups see it
        self.assertEqual(self.run_line("getprop a | cat"), ("twice\n", "", 0))
        self.assertEqual(self.run_line("getprop b"), ("twice\n", "", 0))
        self.assertEqual(self.run_line("getprop b"), ("\n", "", 0))

    def test_settings_store(self):
        self.dev.state["settings"]["secure"]["immersive_mode_confirmations"] = "confirmed"
        cases = [
            ("settings get secure immersive_mode_confirmations", "confirmed\n", 0),
            ("settings put system screen_off_timeout 300000", "", 0),
            ("settings get system screen_off_timeout", "300000\n", 0),
            ("settings delete secure immersive_mode_confirmations", "Deleted 1 rows\n", 0),
            ("settings delete secure immersive_mode_confirmations", "Deleted 0 rows\n", 0),
            ("settings get secure immersive_mode_confirmations", "null\n", 0),
            ("settings get nowhere key", "", 1),
        ]
        for line, want, status in cases:
            with self.subTest(line=line):
                got = self.run_line(line)
                self.assertEqual((got[0], got[2]), (want, status))
        self.assertEqual(self.dev.state["settings"]["system"]["screen_off_timeout"], "300000")
        self.assertNotIn("immersive_mode_confirmations", self.dev.state["settings"]["secure"])


class StateFileTest(unittest.TestCase):
    def test_state_survives_a_restart_through_the_state_file(self):
        with tempfile.TemporaryDirectory(prefix="standin-state-") as tmp:
            path = os.path.join(tmp, "state.json")
            dev = st.Device(st.load_fixtures([]), os.path.join(tmp, "root"), path)
            ctx = sh.Context(dev, None, sh.BytesInput(b""), sh.BufferOutput(), sh.BufferOutput())
            self.assertEqual(sh.run_line(ctx, "settings put secure kept yes; setprop debug.kept 1"), 0)
            dev.save()
            again = st.Device(st.load_fixtures([]), os.path.join(tmp, "root"), path)
            self.assertEqual(again.state["settings"]["secure"]["kept"], "yes")
            self.assertEqual(again.prop("debug.kept"), "1")


class OldProtocolTest(unittest.TestCase):
    def test_checksummed_version_and_small_maxdata(self):
        with tempfile.TemporaryDirectory(prefix="standin-v1-") as tmp:
            fixture = os.path.join(tmp, "v1.json")
            with open(fixture, "w") as f:
                json.dump({"version": 0x01000000, "maxdata": 4096}, f)
            src = os.path.join(tmp, "f.bin")
            digest = write_random(src, MB + 7)
            with Harness(fixtures=[fixture]) as h:
                cnxn = [e for e in h.device.state()["events"] if e["event"] == "cnxn"][-1]
                self.assertEqual((cnxn["version"], cnxn["maxdata"]), (0x01000000, 4096))
                h.adb("-s", h.serial, "push", src, "/sdcard/f.bin", check=True)
                h.adb("-s", h.serial, "pull", "/sdcard/f.bin", os.path.join(tmp, "g.bin"), check=True)
                self.assertEqual(sha256_file(os.path.join(tmp, "g.bin")), digest)
                self.assertEqual(h.adb("-s", h.serial, "shell", "echo ok").stdout, b"ok\n")


class FaultTest(unittest.TestCase):
    def test_offline_and_back(self):
        with Harness() as h:
            h.device.fault("offline")
            h.wait_state(h.serial, "offline", 15)
            r = h.adb("-s", h.serial, "shell", "echo hi", timeout=30)
            self.assertNotEqual(r.returncode, 0)
            self.assertIn(b"offline", r.stderr)
            h.device.clear_faults()
            h.wait_state(h.serial, "device", 20)
            self.assertEqual(h.adb("-s", h.serial, "shell", "echo hi").stdout, b"hi\n")

    def test_unauthorized(self):
        with Harness() as h:
            h.device.fault("unauthorized")
            h.wait_state(h.serial, "unauthorized", 15)
            r = h.adb("-s", h.serial, "shell", "echo hi", timeout=30)
            self.assertNotEqual(r.returncode, 0)
            self.assertIn(b"unauthorized", r.stderr)
            offered = [e for e in h.device.state()["events"] if e.get("how") == "public-key offered"]
            self.assertTrue(offered)

    def test_reboot_records_and_comes_back(self):
        with Harness() as h:
            h.adb("-s", h.serial, "shell", "log -t Before gone-after-reboot", check=True)
            r = h.adb("-s", h.serial, "reboot", "bootloader")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(h.adb("-s", h.serial, "wait-for-device", timeout=30).returncode, 0)
            self.assertEqual(h.adb("-s", h.serial, "shell", "echo back").stdout, b"back\n")
            reboots = h.device.get("reboots")
            self.assertEqual([r["mode"] for r in reboots], ["bootloader"])
            self.assertNotIn(b"gone-after-reboot", h.adb("-s", h.serial, "logcat", "-d").stdout)

    def test_cutoff_delay_and_drop(self):
        with Harness() as h:
            h.device.answer("lots", stdout="x" * 1000, repeat=1000)
            h.device.fault("cutoff", bytes=5000, service="shell")
            r = h.adb("-s", h.serial, "shell", "lots")
            self.assertGreater(len(r.stdout), 0)
            self.assertLessEqual(len(r.stdout), 5000)
            self.assertEqual(set(r.stdout), {ord("x")})
            h.device.clear_faults()
            h.device.fault("delay", ms=700)
            t0 = time.monotonic()
            self.assertEqual(h.adb("-s", h.serial, "shell", "echo slow").stdout, b"slow\n")
            self.assertGreaterEqual(time.monotonic() - t0, 0.7)
            h.device.clear_faults()
            h.device.fault("drop", on="open", times=1)
            r = h.adb("-s", h.serial, "shell", "echo dropped")
            self.assertNotEqual(r.returncode, 0)
            h.adb("-s", h.serial, "wait-for-device", timeout=30, check=True)
            self.assertEqual(h.adb("-s", h.serial, "shell", "echo again").stdout, b"again\n")

    def test_answers_per_command_through_adb(self):
        with Harness() as h:
            h.device.set(["settings", "system", "screen_off_timeout"], "300000")
            h.device.pattern(glob="settings get system *", sequence=[
                {"stderr": "Failure calling service settings\n", "exit_code": 1},
                {"exit_code": 255}, {"pass": True}, {"stdout": "30", "cut": True},
                {"stdout": "30", "cut": "drop"}])
            line = "settings get system screen_off_timeout"
            r = h.adb("-s", h.serial, "shell", line)
            self.assertEqual((r.returncode, r.stdout), (1, b""))
            self.assertIn(b"Failure calling service settings", r.stderr)
            self.assertEqual(h.adb("-s", h.serial, "shell", line).returncode, 255)
            self.assertEqual(h.adb("-s", h.serial, "shell", line).stdout, b"300000\n")
            # cut: the fragment arrives, then the stream ends without a status
            r = h.adb("-s", h.serial, "shell", line)
            self.assertEqual(r.stdout, b"30")
            r = h.adb("-s", h.serial, "shell", line)
            self.assertEqual(r.stdout, b"30")
            h.adb("-s", h.serial, "wait-for-device", timeout=30, check=True)
            self.assertEqual(h.adb("-s", h.serial, "shell", line).stdout, b"300000\n")
            h.adb("-s", h.serial, "shell", "settings put system screen_off_timeout 5", check=True)
            self.assertEqual(h.device.setting("system", "screen_off_timeout"), "5")
            self.assertIsNone(h.device.setting("secure", "immersive_mode_confirmations"))
            h.device.pattern(glob="echo *", stdout="once\n", times=1)
            self.assertEqual(h.adb("-s", h.serial, "shell", "echo x").stdout, b"once\n")
            h.device.pattern(glob="echo *", stdout="again\n")
            h.device.unpattern(glob="echo *")
            self.assertEqual(h.adb("-s", h.serial, "shell", "echo x").stdout, b"x\n")

    def test_the_kth_step_fails_whatever_it_is(self):
        with Harness() as h:
            local = os.path.join(h.tmp, "up.txt")
            with open(local, "w") as f:
                f.write("payload")
            h.adb("-s", h.serial, "push", local, "/sdcard/kept.txt", check=True)
            # Each command line and each file transfer is one step, counted
            # from the arming; only the k-th fails, the ones after it run.
            for mode, status, words in [("words", 1, b"rstest: refused by the headset"), ("silent", 1, b""),
                                        ("255", 255, b"Permission Denial"),
                                        ("127", 127, b"inaccessible or not found")]:
                with self.subTest(mode=mode):
                    h.device.fail_step(2, mode)
                    self.assertEqual(h.adb("-s", h.serial, "shell", "echo one").stdout, b"one\n")
                    r = h.adb("-s", h.serial, "shell", "echo two")
                    self.assertEqual((r.returncode, r.stdout), (status, b""))
                    self.assertIn(words, r.stderr)
                    self.assertEqual(h.adb("-s", h.serial, "shell", "echo three").stdout, b"three\n")
            h.device.fail_step(1, "cut")
            self.assertEqual(h.adb("-s", h.serial, "shell", "echo four").stdout, b"12")
            h.adb("-s", h.serial, "wait-for-device", timeout=30, check=True)
            h.device.fail_step(1, "words")
            r = h.adb("-s", h.serial, "pull", "/sdcard/kept.txt", os.path.join(h.tmp, "down.txt"))
            self.assertNotEqual(r.returncode, 0)
            # (adb prints a failed copy on its standard output)
            self.assertIn(b"rstest: refused by the headset", r.stdout + r.stderr)
            h.device.fail_step(1, "127")
            with open(local, "w") as f:
                f.write("other")
            r = h.adb("-s", h.serial, "push", local, "/sdcard/kept.txt")
            self.assertNotEqual(r.returncode, 0)
            with open(h.device.host_path("/sdcard/kept.txt")) as f:
                self.assertEqual(f.read(), "payload")
            steps = h.device.get("steps")
            self.assertEqual([s["what"] for s in steps if s.get("failed")],
                             ["echo two"] * 4 + ["echo four", "RECV /sdcard/kept.txt", "SEND /sdcard/kept.txt"])
            h.device.fail_step(0)
            self.assertEqual(h.adb("-s", h.serial, "shell", "echo five").stdout, b"five\n")

    def test_a_marked_command_ends_with_its_status_unless_cut(self):
        def marked(command, token="0a1b"):
            return "(%s\n); echo '~end''%s' $?" % (command, token)

        with Harness() as h:
            # The command runs in a subshell (an exit ends only it); the
            # marker line carries its status and the shell itself ends 0.
            r = h.adb("-s", h.serial, "shell", marked("echo out; echo err >&2; exit 7"))
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"out\n~end0a1b 7\n", b"err\n"))
            # Fixtures match the command itself, which is also what is recorded.
            h.device.pattern(glob="settings get system screen_off_timeout", stdout="60000\n", times=1)
            r = h.adb("-s", h.serial, "shell", marked("settings get system screen_off_timeout"))
            self.assertEqual(r.stdout, b"60000\n~end0a1b 0\n")
            self.assertEqual(h.device.get("commands")[-1]["command"], "settings get system screen_off_timeout")
            self.assertTrue(h.device.get("commands")[-1]["marked"])
            # A failing step answers as the command and the marker follows;
            # a cut step ends before the marker, and adb exits 0 as it does
            # for any cut stream.
            for mode, status in [("words", 1), ("silent", 1), ("255", 255), ("127", 127)]:
                with self.subTest(mode=mode):
                    h.device.fail_step(1, mode)
                    r = h.adb("-s", h.serial, "shell", marked("echo two"))
                    self.assertEqual((r.returncode, r.stdout), (0, b"~end0a1b %d\n" % status))
            h.device.fail_step(1, "cut")
            r = h.adb("-s", h.serial, "shell", marked("echo four"))
            self.assertEqual((r.returncode, r.stdout), (0, b"12"))
            h.adb("-s", h.serial, "wait-for-device", timeout=30, check=True)
            h.device.pattern(glob="dumpsys battery", stdout="level: 8", cut=True, times=1)
            self.assertEqual(h.adb("-s", h.serial, "shell", marked("dumpsys battery")).stdout, b"level: 8")
            h.device.fail_step(0)

    def test_every_other_service_is_a_step_too(self):
        with Harness() as h:
            # A reboot, a reverse forward, a daemon request: each service
            # opened is one step, and fails as the daemon fails it. (The adb
            # program prints what a reboot answered and exits 0.)
            for mode, reboot, reverse in [
                    ("words", (0, b"rstest: refused by the headset\n"), b"rstest: refused by the headset"),
                    ("silent", (1, b""), b"closed"),
                    ("255", (0, b"java.lang.SecurityException: Permission Denial\n"), b"Permission Denial"),
                    ("cut", (0, b"12"), b"couldn't read status")]:
                with self.subTest(mode=mode):
                    h.device.fail_step(1, mode)
                    r = h.adb("-s", h.serial, "reboot", "bootloader")
                    self.assertEqual((r.returncode, r.stdout), reboot)
                    h.device.fail_step(1, mode)
                    r = h.adb("-s", h.serial, "reverse", "tcp:43126", "tcp:43127")
                    self.assertNotEqual(r.returncode, 0)
                    self.assertIn(reverse, r.stderr)
            h.device.fail_step(0)
            self.assertEqual(h.device.state().get("reboots", []), [])
            self.assertEqual(h.device.state().get("reverse", {}), {})
            self.assertEqual([s["what"] for s in h.device.get("steps") if s.get("failed")],
                             ["reboot:bootloader", "reverse:forward:tcp:43126;tcp:43127"] * 4)

class TwoDevicesAndAuthTest(unittest.TestCase):
    def test_two_devices_have_their_own_state(self):
        with Harness(devices=2) as h:
            serials = [d.serial for d in h.devices]
            listed = h.states()
            self.assertEqual({s: listed.get(s) for s in serials}, {s: "device" for s in serials})
            h.adb_dev(0, "shell", "setprop debug.which first", check=True)
            self.assertEqual(h.adb_dev(0, "shell", "getprop debug.which").stdout, b"first\n")
            self.assertEqual(h.adb_dev(1, "shell", "getprop debug.which").stdout, b"\n")
            r = h.adb("shell", "echo ambiguous")
            self.assertNotEqual(r.returncode, 0)
            self.assertIn(b"more than one", r.stderr)

    def test_auth_with_known_and_unknown_key(self):
        with Harness(auth=True) as h:
            self.assertEqual(h.adb("-s", h.serial, "shell", "echo hi").stdout, b"hi\n")
            how = [e["how"] for e in h.device.state()["events"] if e["event"] == "auth"]
            self.assertEqual(how, ["signature"])
        # adb makes itself a fresh key in the empty HOME: the device refuses it
        with Harness(standin_args=["--auth"], connect=False) as h:
            r = h.adb("connect", h.serial)
            self.assertIn(b"failed to authenticate", r.stdout)
            h.wait_state(h.serial, "unauthorized")
            self.assertNotEqual(h.adb("-s", h.serial, "shell", "true").returncode, 0)


RIVET_STANDIN = os.path.join(HERE, "..", "rivet_standin", "standin.js")
SERVICE_PATH = "/data/local/tmp/TessarineService"
DEVICE_PORT = 43125


def rivet_frame(stream_id, word, body=b""):
    frame = struct.pack(">IH", stream_id, word) + body
    return struct.pack(">I", len(frame))[1:] + frame


def rivet_setup():
    """SETUP 1.0 with the rivet MIME types, the protocol key and Compact setup
    metadata {minVersion 8, maxVersion 10}."""
    mime_md, mime_data = b"application/x-rocket-metadata+compact", b"application/x-rocket-payload"
    metadata = bytes.fromhex("F09F9A80") + bytes([0x35, 16, 0x15, 20, 0x00])
    body = (struct.pack(">HHII", 1, 0, 0x7FFFFFFF, 0x7FFFFFFF) + bytes([len(mime_md)]) + mime_md
            + bytes([len(mime_data)]) + mime_data + struct.pack(">I", len(metadata))[1:] + metadata)
    return rivet_frame(0, (1 << 10) | 0x100, body)


def read_rivet_frame(sock):
    def exact(n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                raise EOFError("connection closed after %d of %d bytes" % (len(data), n))
            data += chunk
        return data
    length = int.from_bytes(exact(3), "big")
    frame = exact(length)
    stream_id, word = struct.unpack_from(">IH", frame)
    return stream_id, word >> 10, word & 0x3FF, frame[6:]


def varint(data, at):
    value = shift = 0
    while True:
        b = data[at]
        at += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, at


class DeviceProgramTest(unittest.TestCase):
    """A declared device program started through Debian's adb, and `adb
    forward` reaching the service stand-in that stands for it on the host."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="standin-program-")
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name

    def start(self, *service_args):
        """The service stand-in on a host port, then the headset whose program
        listens on DEVICE_PORT and leads there."""
        # The service appends through a descriptor of its own: a reader that
        # shared its file offset would move where the service's next record
        # lands (a late "closed" written over the first line while it reads).
        self.events_path = os.path.join(self.tmp, "service.log")
        with open(self.events_path, "ab") as events:
            service = subprocess.Popen(["node", RIVET_STANDIN, "--port", "0", *service_args],
                                       stdout=subprocess.PIPE, stderr=events, stdin=subprocess.DEVNULL)
        self.addCleanup(service.wait, 10)
        self.addCleanup(service.terminate)
        self.addCleanup(service.stdout.close)
        self.service_port = int(service.stdout.readline())
        fixture = os.path.join(self.tmp, "programs.json")
        with open(fixture, "w") as f:
            json.dump({"programs": {SERVICE_PATH: {"target": "127.0.0.1:%d" % self.service_port,
                                                   "listen": DEVICE_PORT, "stdout": "  {port}\n"}}}, f)
        self.h = Harness(devices=1, fixtures=[fixture])
        self.h.__enter__()
        self.addCleanup(self.h.stop)

    def launch(self):
        """Push, chmod, start and forward; the local port adb chose."""
        program = os.path.join(self.tmp, "TessarineService")
        with open(program, "wb") as f:
            f.write(b"#!/system/bin/sh\n")
        for args in (("push", program, SERVICE_PATH), ("shell", "chmod", "+x", SERVICE_PATH)):
            self.assertEqual(self.adb(*args).returncode, 0)
        self.assertEqual(self.adb("shell", SERVICE_PATH).stdout, b"  43125\n")
        r = self.adb("forward", "tcp:0", "tcp:%d" % DEVICE_PORT)
        self.assertEqual(r.returncode, 0, r.stderr)
        return int(r.stdout)

    def adb(self, *args):
        return self.h.adb("-s", self.h.serial, *args)

    def service_events(self):
        with open(self.events_path, "rb") as f:
            return [json.loads(line) for line in f.read().splitlines() if line.startswith(b"{")]

    def test_launch_commands_forward_and_keepalive(self):
        self.start()
        program = os.path.join(self.tmp, "TessarineService")
        with open(program, "wb") as f:
            f.write(b"#!/system/bin/sh\n")
        os.chmod(program, 0o644)
        # The launch's command sequence, as the addon runs it.
        r = self.adb("shell", "killall", "TessarineService")
        self.assertEqual((r.returncode, r.stderr), (1, b"killall: TessarineService: no process killed\n"))
        start = ("shell", SERVICE_PATH)
        r = self.adb(*start)
        self.assertEqual((r.returncode, r.stdout), (127, b""))  # not pushed yet
        self.assertEqual(self.adb("push", program, SERVICE_PATH).returncode, 0)
        r = self.adb(*start)
        self.assertEqual((r.returncode, r.stdout), (126, b""))
        self.assertIn(b"Permission denied", r.stderr)
        self.assertEqual(self.adb("shell", "chmod", "+x", SERVICE_PATH).returncode, 0)
        self.assertEqual(os.stat(os.path.join(self.h.devices[0].root, SERVICE_PATH.lstrip("/"))).st_mode & 0o777,
                         0o755)
        r = self.adb(*start)
        self.assertEqual((r.returncode, r.stdout), (0, b"  43125\n"))
        self.assertEqual(self.adb("shell", "rm", SERVICE_PATH).returncode, 0)
        self.assertEqual(self.adb(*start).returncode, 127)  # the file is gone, the program runs on
        r = self.adb("forward", "tcp:0", "tcp:%d" % DEVICE_PORT)
        self.assertEqual(r.returncode, 0, r.stderr)
        local = int(r.stdout)

        with socket.create_connection(("127.0.0.1", local), timeout=10) as sock:
            sock.sendall(rivet_setup())
            stream_id, ftype, flags, _ = read_rivet_frame(sock)
            self.assertEqual((stream_id, ftype, flags), (0, 12, 0x100))  # METADATA_PUSH: setup response
            # KEEPALIVE with the respond flag, position 0, data "ping": echoed without the flag.
            sock.sendall(rivet_frame(0, (3 << 10) | 0x80, bytes(8) + b"ping"))
            self.assertEqual(read_rivet_frame(sock), (0, 3, 0, bytes(8) + b"ping"))

            # Ending the program closes its connections and its port.
            self.assertEqual(self.adb("shell", "killall", "TessarineService").returncode, 0)
            self.assertEqual(sock.recv(1), b"")
        with socket.create_connection(("127.0.0.1", local), timeout=10) as sock:
            self.assertEqual(sock.recv(1), b"")  # nothing listens on the device port now

        events = [e["event"] for e in self.service_events()]
        self.assertEqual(events[:2], ["connected", "setup"])
        self.assertEqual(events.count("connected"), 1)
        state = self.h.devices[0].control("state")["state"]
        tcp = [e for e in state["events"] if e["event"] == "tcp"]
        self.assertEqual([e.get("target") for e in tcp], ["127.0.0.1:%d" % self.service_port, None])
        self.assertEqual(state["running"], {})
        commands = [c["command"] for c in state["commands"]]
        self.assertIn("chmod +x " + SERVICE_PATH, commands)

    def test_a_video_stream_crosses_the_forward_intact(self):
        video = os.path.join(self.tmp, "video.bin")
        with open(video, "wb") as f:
            f.write(os.urandom(3 * MB + 123))
        self.start("--video", video, "--video-chunk", "16384")
        local = self.launch()
        with socket.create_connection(("127.0.0.1", local), timeout=20) as sock:
            sock.sendall(rivet_setup())
            self.assertEqual(read_rivet_frame(sock)[1], 12)
            name = b"subscribeToVideo"
            metadata = bytes([0x15, 4, 0x18, len(name)]) + name + bytes([0x15, 8, 0x00])
            args = bytes.fromhex("14800A14C0071580 92F40100".replace(" ", ""))  # 640, 480, 2000000
            body = struct.pack(">I", 1000) + struct.pack(">I", len(metadata))[1:] + metadata + args
            sock.sendall(rivet_frame(1, (6 << 10) | 0x100, body))
            self.assertEqual(read_rivet_frame(sock)[:3], (1, 10, 0x120))  # the first response
            received, stamps = [], []
            while True:
                stream_id, ftype, flags, rest = read_rivet_frame(sock)
                self.assertEqual((stream_id, ftype), (1, 10))
                if flags == 0x40:
                    break
                self.assertEqual(flags, 0x120)
                md_len = int.from_bytes(rest[:3], "big")
                item = rest[3 + md_len:]
                # {0: VideoPacket {1: zigzag i64, 2: binary}}
                self.assertEqual(item[:3], b"\x0c\x00\x16")
                ts, at = varint(item, 3)
                self.assertEqual(item[at], 0x18)
                size, at = varint(item, at + 1)
                self.assertEqual(item[at + size:], b"\x00\x00")
                stamps.append(ts >> 1)
                received.append(item[at:at + size])
        with open(video, "rb") as f:
            self.assertEqual(b"".join(received), f.read())
        self.assertEqual(stamps, [33333333 * i for i in range(len(received))])


class ServeModeTest(unittest.TestCase):
    def test_serve_prints_ports_and_tears_down_on_eof(self):
        env = {k: v for k, v in os.environ.items() if k != "STANDIN_KEEP"}
        proc = subprocess.Popen([sys.executable, os.path.join(HERE, "harness.py"), "serve"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd=HERE, env=env)
        try:
            info = json.loads(proc.stdout.readline())
            dev = info["devices"][0]
            env = dict(os.environ, HOME=info["home"])
            r = subprocess.run(["adb", "-P", str(info["adb_port"]), "-s", dev["serial"], "shell",
                                "getprop ro.product.name"], env=env, capture_output=True, timeout=60,
                               stdin=subprocess.DEVNULL)
            self.assertEqual(r.stdout, b"zelt_one\n")
            with socket.create_connection(("127.0.0.1", dev["control_port"])) as s:
                s.sendall(b'{"op":"ping"}\n')
                self.assertTrue(json.loads(s.makefile("rb").readline())["ok"])
            proc.stdin.close()
            self.assertEqual(proc.wait(30), 0)
            self.assertFalse(os.path.exists(dev["root"]))
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", info["adb_port"]), timeout=2).close()
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()


if __name__ == "__main__":
    unittest.main()
