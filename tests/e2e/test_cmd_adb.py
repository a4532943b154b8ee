"""The `adb` group against the stand-in headset, through both backends: its
sixteen subcommands, logcat with each option (dump and follow), usage
errors, and every device subcommand failing cleanly with no device."""
import os
import re
import signal
import subprocess
import time
import unittest

from standin_case import ExternalBackend, ProtocolBackend, StandinCase, fixture
from harness import make_dummy_apk


class AdbCases:
    def test_devices_short_and_long(self):
        r = self.qlix("adb", "devices")
        self.assertEqual((r.returncode, r.stdout), (0, "List of devices attached\n%s\tdevice\n\n" % self.serial))
        # --device is ignored: the listing is the bridge's.
        self.assertEqual(self.qlix("--device", "nope", "adb", "devices").stdout, r.stdout)
        long_form = self.ok("adb", "devices", "-l")
        self.assertRegex(long_form.stdout, r"^List of devices attached\n%s\tdevice model:Zelt_One device:zelt "
                         r"product:zelt_one transport_id:\d+\n\n$" % self.serial.replace(".", r"\."))
        if self.use_external_adb:
            self.assert_golden("adb/devices-l.text", long_form.stdout)

    def test_connect_appends_the_default_port_and_disconnect(self):
        r = self.qlix("adb", "connect", self.serial)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(self.serial, r.stdout)
        self.assertTrue(r.stdout.endswith("\n"))
        gone = self.qlix("adb", "disconnect", "127.0.0.1:1")
        self.assertEqual(gone.returncode, 1, gone.stdout)
        self.assertTrue(gone.stderr.startswith("Error: "), gone.stderr)

    def test_shell(self):
        self.assertEqual(self.ok("adb", "shell", "echo", "ok").stdout, "ok\n")
        before = self.device_commands()
        self.ok("adb", "shell", "ls", "-la", "/sdcard")
        self.assertEqual(self.new_commands(before), ["ls -la /sdcard"])
        empty = self.q("adb", "shell")
        self.assertEqual((empty.returncode, empty.stdout), (1, ""))
        self.assertIn("Interactive shell is not supported", empty.stderr)

    def test_push_then_pull(self):
        local = os.path.join(self.tmp, "payload.txt")
        with open(local, "w") as f:
            f.write("hello from the host\n")
        r = self.ok("adb", "push", local, "/sdcard/payload.txt")
        self.assertEqual(r.stdout, "1 file pushed. %s -> /sdcard/payload.txt\n" % local)
        self.assertTrue(os.path.exists(self.device.host_path("/sdcard/payload.txt")))
        dest = os.path.join(self.tmp, "back.txt")
        r = self.ok("adb", "pull", "/sdcard/payload.txt", dest)
        self.assertEqual(r.stdout, "1 file pulled. /sdcard/payload.txt -> %s\n" % dest)
        with open(dest) as f:
            self.assertEqual(f.read(), "hello from the host\n")
        # A folder's count is its files' (regression: "1 file" whatever it held).
        folder = os.path.join(self.tmp, "tree")
        os.makedirs(os.path.join(folder, "sub"))
        os.makedirs(os.path.join(folder, "empty"))
        for name in ("a.txt", os.path.join("sub", "b.txt")):
            with open(os.path.join(folder, name), "w") as f:
                f.write(name)
        r = self.ok("adb", "push", folder, "/sdcard/tree")
        self.assertEqual(r.stdout, "2 files pushed. %s -> /sdcard/tree\n" % folder)
        back = os.path.join(self.tmp, "tree_back")
        r = self.ok("adb", "pull", "/sdcard/tree", back)
        self.assertEqual(r.stdout, "2 files pulled. /sdcard/tree -> %s\n" % back)
        self.assertTrue(os.path.isfile(os.path.join(back, "sub", "b.txt")))
        r = self.ok("adb", "push", os.path.join(folder, "empty"), "/sdcard/none")
        self.assertEqual(r.stdout, "0 files pushed. %s -> /sdcard/none\n" % os.path.join(folder, "empty"))
        # A missing file whose path names a device state fails with the
        # device's words (regression: the built-in client said "Device offline").
        for path in ("/sdcard/offline/x.txt", "/sdcard/unauthorized/x.txt"):
            r = self.q("adb", "pull", path, dest)
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertIn(path, r.stderr)
            self.assertIn("No such file or directory", r.stderr)

    def test_push_and_pull_of_a_folder_copy_it_whole(self):
        folder = os.path.join(self.tmp, "tree")
        os.makedirs(os.path.join(folder, "sub", "deeper"))
        os.makedirs(os.path.join(folder, "empty"))
        files = {"top.txt": "top\n", "sub/mid.txt": "mid\n", "sub/deeper/low.bin": "\x00\x01low"}
        for rel, text in files.items():
            with open(os.path.join(folder, rel), "w") as f:
                f.write(text)

        def tree(root):
            out = {}
            for base, dirs, names in os.walk(root):
                for d in dirs:
                    out[os.path.relpath(os.path.join(base, d), root) + "/"] = None
                for n in names:
                    with open(os.path.join(base, n)) as f:
                        out[os.path.relpath(os.path.join(base, n), root)] = f.read()
            return out

        # An empty folder is not copied by a push (as with the adb program).
        want = {k: v for k, v in tree(folder).items() if k != "empty/"}
        # To a device path that does not exist: the folder becomes it.
        self.ok("adb", "push", folder, "/sdcard/copied")
        self.assertEqual(tree(self.device.host_path("/sdcard/copied")), want)
        # To an existing device folder: it goes inside, under its own name.
        os.makedirs(self.device.host_path("/sdcard/Existing"), exist_ok=True)
        self.ok("adb", "push", folder, "/sdcard/Existing")
        self.assertEqual(tree(self.device.host_path("/sdcard/Existing/tree")), want)

        # Pull into a local path that does not exist, then into an existing folder.
        os.makedirs(self.device.host_path("/sdcard/copied/vacant"))
        want["vacant/"] = None
        fresh = os.path.join(self.tmp, "fresh")
        self.ok("adb", "pull", "/sdcard/copied", fresh)
        self.assertEqual(tree(fresh), want)
        into = os.path.join(self.tmp, "into")
        os.mkdir(into)
        self.ok("adb", "pull", "/sdcard/copied/", into)
        self.assertEqual(tree(os.path.join(into, "copied")), want)
        if not self.use_external_adb:
            # Into a new path below folders not there yet: the built-in
            # client makes them.
            deep = os.path.join(self.tmp, "deep", "er", "copy")
            self.ok("adb", "pull", "/sdcard/copied", deep)
            self.assertEqual(tree(deep), want)

    def test_a_folder_copy_whose_file_status_fails(self):
        """A status request that fails is no answer about the path: a push
        whose destination could not be told a folder or not sends nothing
        (regression: its files went into the folder itself, over the
        device's own), and a pull whose link could not be told a file or not
        fails when the stream was cut (the device's I/O error skips it, as
        a special file is skipped)."""
        self.addCleanup(self.device.clear_faults)
        mine = os.path.join(self.tmp, "mine")
        os.makedirs(mine, exist_ok=True)
        with open(os.path.join(mine, "a.txt"), "w") as f:
            f.write("MINE")
        lk = self.device.host_path("/sdcard/lk")
        os.makedirs(lk, exist_ok=True)
        with open(os.path.join(lk, "real.txt"), "w") as f:
            f.write("real")
        if not os.path.lexists(os.path.join(lk, "link.txt")):
            os.symlink("real.txt", os.path.join(lk, "link.txt"))
        for fault, words in (({"errno": 5}, "error"), ({"cut": True}, "")):
            with self.subTest("push", fault=fault):
                target = self.device.host_path("/sdcard/pf")
                os.makedirs(target, exist_ok=True)
                with open(os.path.join(target, "a.txt"), "w") as f:
                    f.write("abc")
                pushes = len([e for e in self.device.get("events") if e.get("event") == "push"])
                self.device.fault("stat", path="/sdcard/pf", times=1, **fault)
                r = self.q("adb", "push", mine, "/sdcard/pf")
                self.device.clear_faults()
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(words, r.stderr)
                self.assertNotIn("pushed", r.stdout)
                with open(os.path.join(target, "a.txt")) as f:
                    self.assertEqual(f.read(), "abc")
                self.assertEqual(sorted(os.listdir(target)), ["a.txt"])
                self.assertEqual(len([e for e in self.device.get("events") if e.get("event") == "push"]), pushes)
            with self.subTest("pull", fault=fault):
                dest = os.path.join(self.tmp, "lk-%s" % "-".join(fault))
                self.device.fault("stat", path="/sdcard/lk/link.txt", times=1, **fault)
                r = self.q("adb", "pull", "/sdcard/lk", dest)
                self.device.clear_faults()
                if "cut" in fault:
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                    self.assertNotIn("pulled", r.stdout)
                    self.assertFalse(os.path.exists(dest), os.listdir(self.tmp))
                else:
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(sorted(os.listdir(dest)), ["real.txt"])

    def test_push_of_a_missing_file_contacts_nothing(self):
        before = self.device_commands()
        r = self.q("adb", "push", os.path.join(self.tmp, "missing"), "/sdcard/x")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "Error: Local file not found: %s\n" % os.path.join(self.tmp, "missing"))
        self.assertEqual(self.new_commands(before), [])
        r = self.q("adb", "install", "/no/such.apk")
        self.assertEqual(r.stderr, "Error: APK file not found: /no/such.apk\n")

    def test_push_of_a_special_file_is_refused(self):
        fifo = os.path.join(self.tmp, "pipe")
        os.mkfifo(fifo)
        # A folder that holds one: adb would skip it and exit 0.
        folder = os.path.join(self.tmp, "folder")
        os.mkdir(folder)
        with open(os.path.join(folder, "a.txt"), "w") as f:
            f.write("a")
        os.mkfifo(os.path.join(folder, "pipe"))
        for local in ("/dev/zero", fifo, folder):
            with self.subTest(local):
                r = self.q("adb", "push", local, "/sdcard/special.bin", timeout=30)
                self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
                self.assertRegex(r.stderr, re.escape(local) + "(/pipe)? is not a regular file")
                self.assertFalse(os.path.exists(self.device.host_path("/sdcard/special.bin")))

    def test_install_and_uninstall(self):
        apk = make_dummy_apk(os.path.join(self.tmp, "demo.apk"), "com.example.adbdemo")
        # A file of that name on the headset is the developer's, not a copy
        # to write over and remove (regression).
        theirs = self.device.host_path("/data/local/tmp/demo.apk")
        os.makedirs(os.path.dirname(theirs), exist_ok=True)
        with open(theirs, "w") as f:
            f.write("the developer's own file\n")
        self.addCleanup(os.remove, theirs)
        self.assertEqual(self.ok("adb", "install", apk).stdout, "Success\n")
        self.assertIn("com.example.adbdemo", self.device.get("packages"))
        with open(theirs) as f:
            self.assertEqual(f.read(), "the developer's own file\n")
        self.assertEqual(os.listdir(os.path.dirname(theirs)), ["demo.apk"])
        self.assertEqual(self.ok("adb", "uninstall", "com.example.adbdemo").stdout, "Success\n")
        self.assertNotIn("com.example.adbdemo", self.device.get("packages"))
        # A refusal names the file: "Success" in its name is no "Success"
        # line (regression: the built-in client printed "Success", exit 0).
        junk = os.path.join(self.tmp, "MissionSuccess.apk")
        with open(junk, "wb") as f:
            f.write(b"not a package\n" * 20)
        r = self.q("adb", "install", junk)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertNotEqual(r.stdout, "Success\n")
        self.assertIn("INSTALL_PARSE_FAILED_NOT_APK", r.stdout + r.stderr)

    def test_forward_and_reverse_print_their_spec(self):
        self.addCleanup(self.harness.adb, "-s", self.serial, "forward", "--remove-all")
        self.assertEqual(self.ok("adb", "forward", "tcp:18090", "tcp:8080").stdout, "tcp:18090\n")
        # For any free port, the port the server took, as adb prints it: the
        # one its forward list holds.
        r = self.ok("adb", "forward", "tcp:0", "tcp:8081")
        self.assertRegex(r.stdout, r"^[1-9][0-9]*\n$")
        listed = self.harness.adb("forward", "--list").stdout.decode()
        self.assertIn("%s tcp:%s tcp:8081" % (self.serial, r.stdout.strip()), listed)
        self.harness.adb("-s", self.serial, "forward", "--remove-all")
        r = self.q("adb", "reverse", "tcp:18080", "tcp:18081")
        if r.returncode == 0:
            self.assertEqual(r.stdout, "tcp:18080\n")
            self.harness.adb("-s", self.serial, "reverse", "--remove-all")
        else:
            self.assertTrue(r.stderr.startswith("Error: "), r.stderr)

    def test_reverse_to_a_port_that_cannot_exist_is_refused(self):
        # Both backends, as the adb program: nothing is set up.
        for local in ("tcp:abc", "tcp:", "tcp:-1"):
            with self.subTest(local=local):
                r = self.q("adb", "reverse", "tcp:5001", local)
                self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
                self.assertIn("Invalid destination port: '%s'" % local[4:], r.stderr)

    def test_getprop_setprop_version(self):
        self.assertEqual(self.ok("adb", "getprop", "ro.product.model").stdout, "Zelt One\n")
        self.assertEqual(self.ok("adb", "setprop", "debug.adbdemo", "on air").stdout, "")
        self.assertEqual(self.device.get(["properties", "debug.adbdemo"]), "on air")
        v = self.qlix("adb", "version")
        self.assertEqual((v.returncode, v.stdout),
                         (0, "qlix version 1.1.0\nSorvane Debug Bridge - ADB-compatible interface\n"))

    def test_root(self):
        # What adbd runs as is read from its own shell; su answering uid=0 says
        # nothing about the daemon.
        self.addCleanup(self.device.set, ["root"], False)
        self.assertFalse(self.device.get(["root"]))
        before = self.device_commands()
        self.assertEqual(self.ok("adb", "root").stdout, "restarting adbd as root\n")
        self.assertEqual(self.new_commands(before),
                         ["id", "su -c 'setprop service.adb.root 1; stop adbd; start adbd'", "id"])
        self.assertTrue(self.device.get(["root"]))
        self.assertTrue(self.ok("shell", "id").stdout.startswith("uid=0(root)"))
        before = self.device_commands()
        self.assertEqual(self.ok("adb", "root").stdout, "adbd is already running as root\n")
        self.assertEqual(self.new_commands(before), ["id"])

    def test_root_that_cannot_happen_fails(self):
        self.addCleanup(self.device.set, ["root"], False)
        cases = [
            # No su on the device: nothing restarted.
            ("su -c 'setprop service.adb.root 1; stop adbd; start adbd'",
             dict(stderr="/system/bin/sh: su: inaccessible or not found\n", exit_code=127),
             "Error: Root access not available: "),
            # su runs, yet the daemon comes back as the shell user.
            ("su -c 'setprop service.adb.root 1; stop adbd; start adbd'", dict(stdout=""),
             "Error: Failed to restart adbd as root: it still runs as uid=2000(shell)"),
        ]
        for command, answer, message in cases:
            with self.subTest(message):
                self.device.answer(command, **answer)
                try:
                    r = self.q("adb", "root")
                finally:
                    self.device.control("delete", path=["fixture", "commands", command])
                self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
                self.assertTrue(r.stderr.startswith(message), r.stderr)
                self.assertFalse(self.device.get(["root"]))

    def test_root_restart_that_ends_its_own_command(self):
        # On a headset the restart stops the daemon that runs it: the stream
        # ends without an exit status, or the connection drops. That is the
        # restart happening, not su refusing it; what adbd runs as then is
        # the answer (a check that the drop cuts too lets the restart stand).
        restart = "su -c 'setprop service.adb.root 1; stop adbd; start adbd'"
        self.addCleanup(self.device.set, ["root"], False)
        self.addCleanup(self.device.control, "delete", path=["fixture", "adbd_restart"])
        for ends in ("cut", "drop"):
            with self.subTest(ends=ends):
                self.device.set(["root"], False)
                self.device.set(["fixture", "adbd_restart"], ends)
                before = self.device_commands()
                r = self.q("adb", "root")
                self.back_online()
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "restarting adbd as root\n", ""))
                self.assertEqual(self.new_commands(before)[:2], ["id", restart])
                self.assertTrue(self.device.get(["root"]))
        # The restart is cut, yet the daemon comes back as the shell user.
        self.device.set(["root"], False)
        self.device.control("delete", path=["fixture", "adbd_restart"])
        with self.answering("su -c *", cut=True):
            r = self.q("adb", "root")
        self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
        self.assertTrue(r.stderr.startswith("Error: Failed to restart adbd as root: it still runs as uid=2000(shell)"),
                        r.stderr)
        # Regression: a restart line whose connection dropped (nothing was
        # restarted), then a check that could not reach the headset or was
        # cut, printed "restarting adbd as root" with status 0. Only an
        # answer of root confirms the restart.
        for su, check in (({"cut": "drop"}, None), ({"cut": True}, {"cut": True})):
            with self.subTest(su=su, check=check):
                self.back_online()
                if check:
                    self.device.pattern(glob="id", sequence=[{"pass": True}] + [check] * 200)
                try:
                    with self.answering("su -c *", **su):
                        r = self.q("adb", "root", timeout=90)
                finally:
                    self.device.unpattern(glob="id")
                self.back_online()
                self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
                self.assertTrue(r.stderr.startswith("Error: Failed to restart adbd as root: it still runs as ") or
                                r.stderr.startswith("Error: adbd was asked to restart as root, but it could not be "
                                                    "confirmed: "), r.stderr)
                self.assertFalse(self.device.get(["root"]))

    def test_root_waits_past_the_old_daemons_answer(self):
        # The daemon asked to stop may answer the first check before it has
        # gone, as the shell user: the check is tried again (regression: that
        # answer failed the restart at once).
        restart = "su -c 'setprop service.adb.root 1; stop adbd; start adbd'"
        self.addCleanup(self.device.set, ["root"], False)
        self.device.pattern(glob="id", sequence=[
            {"pass": True}, {"stdout": "uid=2000(shell) gid=2000(shell) groups=2000(shell)\n"}, {"pass": True}])
        self.addCleanup(self.device.unpattern, glob="id")
        before = self.device_commands()
        r = self.q("adb", "root")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "restarting adbd as root\n", ""))
        self.assertEqual(self.new_commands(before), ["id", restart, "id", "id"])
        self.assertTrue(self.device.get(["root"]))

    def back_online(self):
        """Waits until the server lists the stand-in again after a dropped
        connection."""
        if self.harness.states().get(self.harness.serial) != "device":
            try:
                self.harness.connect_device(self.device)
            except Exception:
                self.harness.wait_state(self.harness.serial, "device", 30)

    # --- logcat ---------------------------------------------------------------------------

    def logcat(self, *args):
        before = self.device_commands()
        r = self.ok("adb", "logcat", *args)
        return r.stdout, self.new_commands(before)

    def test_logcat_sends_one_quoted_line_per_option(self):
        cases = [
            ([], "logcat -d -t 100"),
            (["-n", "0"], "logcat -d"),
            (["-t", "Unity"], "logcat -d -t 100 Unity:V '*:S'"),
            (["-l", "W"], "logcat -d -t 100 '*:W'"),
            (["-t", "Unity", "--filter", "ActivityManager:I"], "logcat -d -t 100 ActivityManager:I Unity:V '*:S'"),
            (["-n", "0", "-b", "crash"], "logcat -d -b crash"),
            (["--filter", "Unity:W *:S", "--pid", "42"], "logcat -d -t 100 --pid 42 Unity:W '*:S'"),
            (["-n", "20", "--log-format", "time", "-e", "crash"], "logcat -d -t 20 -v time -e crash"),
            (["--out-format", "THREADTIME"], "logcat -d -t 100 -v threadtime"),
            # A pattern and a tag with shell characters stay one word each.
            (["-e", "crash|fatal; echo owned"], "logcat -d -t 100 -e 'crash|fatal; echo owned'"),
            (["-t", "My Tag$(id)"], "logcat -d -t 100 'My Tag$(id):V' '*:S'"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                _, sent = self.logcat(*args)
                self.assertEqual(sent, [line])

    def test_logcat_filters_what_the_device_prints(self):
        out, _ = self.logcat("-n", "0", "-e", "crash", "--out-format", "brief")
        lines = [l for l in out.split("\n") if l and not l.startswith("---")]
        self.assertEqual(lines, ["E/X       ( 2048): crash report from X",
                                 "E/Unity   ( 3001): crash: NullReferenceException in Update()"])
        out, _ = self.logcat("--pid", "3001")
        self.assertEqual([l for l in out.split("\n") if "Unity" in l][0].split(": ", 1)[-1],
                         "crash: NullReferenceException in Update()")

    def test_invalid_format_or_buffer_clears_nothing(self):
        lines = self.device.get("logcat")
        for args, message in ((["-C", "-b", "bogus"],
                               "Error: Invalid buffer 'bogus'. Valid: main, system, crash, radio, events, all, default\n"),
                              (["-C", "--out-format", "fancy"],
                               "Error: Invalid format 'fancy'. Valid: brief, long, process, raw, tag, thread, "
                               "threadtime, time\n")):
            with self.subTest(args=args):
                before = self.device_commands()
                r = self.q("adb", "logcat", *args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", message))
                self.assertEqual(self.new_commands(before), [], "nothing sent, the buffer is not cleared")
        self.assertEqual(self.device.get("logcat"), lines)

    def test_logcat_clear_then_dump(self):
        lines = self.device.get("logcat")
        self.addCleanup(self.device.set, ["logcat"], lines)
        out, sent = self.logcat("-C", "-n", "5")
        self.assertEqual(sent, ["logcat -c", "logcat -d -t 5"])
        self.assertEqual(out, "")

    def test_follow_streams_lines_and_a_signal_ends_it_with_the_signals_status(self):
        # A stopped follow exits 128 + the signal, as every other long
        # command does, so a supervisor can tell it from a log that ended.
        for signum, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
            with self.subTest(signal=signum):
                self._follow_then_signal(signum, status)

    def test_follow_starts_with_the_lines_asked_for(self):
        # As `adb logcat -T N`: the last N lines, then what arrives; without
        # -n the log as it is, then what arrives.
        kept = self.device.get("logcat")
        self.addCleanup(self.device.set, ["logcat"], kept)
        for args, count in ((["-n", "2"], 2), ([], None)):
            with self.subTest(args=args):
                whole, _ = self.logcat("-n", "0", "--out-format", "brief")
                old = [l for l in whole.split("\n") if l and not l.startswith("---------")]
                self.assertGreater(len(old), 2)
                shown = old[-count:] if count else old
                before = self.device_commands()
                proc = subprocess.Popen([os.environ["QLIX_BINARY"], "--device", self.serial, "adb", "logcat", "-f",
                                         "--out-format", "brief", *args],
                                        env=dict(self.env), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.addCleanup(lambda p=proc: p.poll() is None and (p.kill(), p.communicate()))
                got, pending, marker = [], b"", None
                deadline = time.time() + 30
                while time.time() < deadline:
                    if marker is None and len(got) >= len(shown):
                        marker = "marker %d" % int(time.time() * 1000)
                        self.device.log(marker, tag="Marker", priority="W")
                    if not self._has_output(proc):
                        time.sleep(0.1)
                        continue
                    pending += os.read(proc.stdout.fileno(), 65536)
                    *lines, pending = pending.split(b"\n")
                    lines = [l.decode() for l in lines if not l.startswith(b"---------")]
                    if marker and any(marker in l for l in lines):
                        got += lines[:[marker in l for l in lines].index(True)]
                        break
                    got += lines
                proc.send_signal(signal.SIGINT)
                proc.communicate(timeout=20)
                self.assertEqual(got, shown)
                sent = self.new_commands(before)
                self.assertEqual(len(sent), 1, sent)
                self.assertEqual(bool(re.search(r"'?-T'? '?2'?", sent[0])), bool(args), sent)

    def _follow_then_signal(self, signum, status):
        env = dict(self.env)
        proc = subprocess.Popen([os.environ["QLIX_BINARY"], "--device", self.serial, "adb", "logcat", "-f",
                                 "--log-format", "brief", "-e", "live", "-n", "3"],
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.time() + 20
            # The line appears while logcat keeps running: it is streamed.
            while time.time() < deadline:
                self.device.log("live line %d" % int(time.time() * 1000), tag="Follow", priority="W")
                time.sleep(0.3)
                if self._has_output(proc):
                    break
            line = proc.stdout.readline()
            while line.startswith("---------"):
                line = proc.stdout.readline()
            self.assertRegex(line, r"^W/Follow  \(\s*\d+\): live line \d+\n$")
            self.assertIsNone(proc.poll(), "follow mode keeps running")
            proc.send_signal(signum)
            out, err = proc.communicate(timeout=20)
            self.assertEqual(proc.returncode, status, err)
            self.assertEqual(err, "")
            self.assertNotIn("Frame 1 rendered", line + out, "the pattern is kept in follow mode")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()

    @staticmethod
    def _has_output(proc):
        import select
        return bool(select.select([proc.stdout], [], [], 0)[0])

    def test_usage_errors_exit_2(self):
        for args in (["adb"], ["adb", "connect"], ["adb", "push", "a"], ["adb", "logcat", "-n", "many"],
                     ["adb", "logcat", "--pid", "-1"], ["adb", "nope"]):
            with self.subTest(args=args):
                r = self.q(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, "")


class AdbExternal(AdbCases, ExternalBackend, StandinCase):
    pass


class AdbProtocol(AdbCases, ProtocolBackend, StandinCase):
    pass


class RootRefusedCases:
    """A user build without su: both bridges see the failed exit."""

    fixtures = [fixture("features", "nosu.json")]

    def test_root_not_available(self):
        r = self.q("adb", "root")
        self.assertEqual((r.returncode, r.stdout), (1, ""))
        self.assertTrue(r.stderr.startswith("Error: Root access not available: "), r.stderr)
        self.assertNotIn("restarting", r.stderr)


class RootRefusedExternal(RootRefusedCases, ExternalBackend, StandinCase):
    pass


class RootRefusedProtocol(RootRefusedCases, ProtocolBackend, StandinCase):
    pass


class NoDeviceCases:
    devices = 0

    def test_device_subcommands_fail_with_exit_1(self):
        local = os.path.join(self.tmp, "f.txt")
        with open(local, "w") as f:
            f.write("x")
        for args in (["adb", "shell", "echo", "ok"], ["adb", "pull", "/sdcard/x", local + ".out"],
                     ["adb", "push", local, "/sdcard/f.txt"], ["adb", "getprop", "ro.product.model"],
                     ["adb", "setprop", "a.b", "c"], ["adb", "logcat"],
                     ["adb", "root"], ["adb", "reboot"], ["--device", "127.0.0.1:9", "adb", "logcat", "-f"],
                     ["--device", "127.0.0.1:9", "adb", "shell", "echo", "ok"]):
            with self.subTest(args=args):
                r = self.qlix(*args, timeout=60)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertTrue(r.stderr.startswith("Error: "), r.stderr)
        for args in (["adb", "logcat", "-f"], ["adb", "uninstall", "com.example"]):
            with self.subTest(args=args):
                r = self.qlix(*args, timeout=60)
                self.assertEqual(r.returncode, 1, "adb would wait for a device")
                self.assertTrue(r.stderr.startswith("Error: No devices connected.\n"), r.stderr)
        self.assertFalse(os.path.exists(local + ".out"))

    def test_devices_lists_none(self):
        r = self.qlix("adb", "devices")
        self.assertEqual((r.returncode, r.stdout), (0, "List of devices attached\n\n"))


class NoDeviceExternal(NoDeviceCases, ExternalBackend, StandinCase):
    pass


class NoDeviceProtocol(NoDeviceCases, ProtocolBackend, StandinCase):
    pass


if __name__ == "__main__":
    unittest.main()
