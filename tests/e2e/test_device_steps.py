"""Device steps whose failure used to read as a result: the simulator
status over an adb that fails, the foreground app of a headset that cannot
be reached, the agent's log stream over a failing or absent logcat, and a
capture stop whose process is already gone."""
import json
import os
import re
import signal
import subprocess
import time
import unittest

from device_e2e import BINARY, CliBackend, DeviceCase, NoDeviceCase, ProtocolBackend, fixture
from fault_table import call_tool
from harness import make_dummy_apk
from qlix_run import QlixTestCase


class SimulatorStatusOverAFailingAdb(QlixTestCase):
    def test_status_fails_with_the_adb_words(self):
        bindir = os.path.join(self.tmp, "bin")
        os.makedirs(bindir)
        cases = [("exit 1", "exited with status 1 and printed nothing"),
                 ("echo 'adb: cannot reach the server' >&2; exit 255", "adb: cannot reach the server")]
        for i, (body, words) in enumerate(cases):
            adb = os.path.join(bindir, "adb%d" % i)
            with open(adb, "w") as f:
                f.write("#!/bin/sh\n%s\n" % body)
            os.chmod(adb, 0o755)
            for args in (["dorq", "status", "--json"], ["dorq", "status"]):
                with self.subTest(body=body, args=args):
                    r = self.qlix(*args, env={"QLIX_ADB_PATH": adb})
                    self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
                    self.assertTrue(r.stderr.startswith("Error: Failed to query ADB for Orvex status"), r.stderr)
                    self.assertIn(words, r.stderr)
                    self.assertNotIn('"running"', r.stderr)
            with self.subTest(body=body, args="inject-token"):
                r = self.qlix("dorq", "inject-token", "--status", env={"QLIX_ADB_PATH": adb})
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertNotIn("No Orvex", r.stdout)
                self.assertIn(words, r.stderr)


class DeviceStepCases:
    FIXTURES = (fixture("perf", "perf.json"), fixture("features", "capture.json"))

    def setUp(self):
        super().setUp()
        self.env.update({"PZRK_PERFETTO_TRACES_PATH": os.path.join(self.tmp, "traces")})
        self.device.control("checkpoint")
        self.addCleanup(self.device.control, "restore")

    def test_foreground_of_a_headset_that_cannot_be_reached(self):
        r = self.run_qlix("--device", "127.0.0.1:1", "app", "foreground")
        self.assertEqual((r.returncode, r.out), (1, ""), r.err)
        self.assertTrue(r.err.startswith("Error: "), r.err)
        self.assertIn("127.0.0.1:1", r.err)
        self.assertNotIn("Could not determine foreground app", r.err)

    def test_stop_of_a_capture_already_gone_pulls_its_trace(self):
        r = self.ok("--device", self.serial, "perf", "start", "-o", "gone", "--app", "com.example.game")
        pid = re.search(r"PID: (\d+)", r.out).group(1)
        self.device.pattern(glob="kill -INT *", times=1, stderr="kill: %s: No such process\n" % pid, exit_code=1)
        self.addCleanup(self.device.unpattern, glob="kill -INT *")
        before = len(self.commands())
        r = self.run_qlix("--device", self.serial, "perf", "stop", pid, "gone")
        # The stop goes on to look for the trace (the stand-in's capture,
        # never signalled, wrote none).
        self.assertNotIn("Failed to stop perfetto", r.err)
        self.assertIn("ls -la /data/misc/perfetto-traces/trace", self.commands()[before:])

    def test_stop_of_another_pid_leaves_the_running_capture(self):
        # Regression: a pid that is gone (or another program) was read as
        # "the capture has ended": the trace of the perfetto still running
        # was pulled half-written and removed from the device.
        r = self.ok("--device", self.serial, "perf", "start", "-o", "running", "--app", "com.example.game")
        pid = re.search(r"PID: (\d+)", r.out).group(1)
        before = len(self.commands())
        r = self.run_qlix("--device", self.serial, "perf", "stop", "1", "wrong_pid")
        self.assertEqual((r.returncode, r.out.count("captured successfully")), (1, 0), r.out + r.err)
        self.assertIn("perfetto PID %s is still writing /data/misc/perfetto-traces/trace" % pid, r.err)
        ran = self.commands()[before:]
        self.assertFalse([c for c in ran if "rm -f /data/misc/perfetto-traces/trace" in c or "kill" in c], ran)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "traces", "wrong_pid.pftrace")))
        # The capture itself still stops and is pulled.
        self.ok("--device", self.serial, "perf", "stop", pid, "running")
        self.assertTrue(os.path.exists(os.path.join(self.tmp, "traces", "running.pftrace")))

    def test_stop_of_a_capture_still_writing_after_the_wait_leaves_its_trace(self):
        # Regression: after the signal and the fixed wait, a perfetto still
        # finishing its trace had the part-written file pulled as the capture
        # and removed from the device under it.
        r = self.ok("--device", self.serial, "perf", "start", "-o", "slow", "--app", "com.example.game")
        pid = re.search(r"PID: (\d+)", r.out).group(1)
        trace = "/data/misc/perfetto-traces/trace"
        # The signal is taken, and the capture goes on writing.
        self.device.pattern(glob="kill -INT %s" % pid, exit_code=0)
        self.addCleanup(self.device.unpattern, glob="kill -INT %s" % pid)
        before = len(self.commands())
        r = self.run_qlix("--device", self.serial, "perf", "stop", pid, "slow", timeout=120)
        self.assertEqual((r.returncode, r.out.count("captured successfully")), (1, 0), r.out + r.err)
        self.assertIn("perfetto (PID %s) is still running" % pid, r.err)
        self.assertIn("left on the device at " + trace, r.err)
        ran = self.commands()[before:]
        self.assertFalse([c for c in ran if "rm -f " + trace in c or c.startswith(("ls -la", "stat "))], ran)
        self.assertTrue(os.path.exists(self.device.host_path(trace)))
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "traces", "slow.pftrace")))
        # Once it has ended, the same stop pulls it.
        self.device.unpattern(glob="kill -INT %s" % pid)
        self.ok("--device", self.serial, "perf", "stop", pid, "slow")
        self.assertTrue(os.path.exists(os.path.join(self.tmp, "traces", "slow.pftrace")))

    def test_an_interrupted_capture_ends_its_device_perfetto(self):
        # Regression: the kill and clean-up after Ctrl-C ran under the
        # interrupted command's stop, so none ran and the device perfetto
        # went on writing the trace the next capture uses.
        self.device.set(["perf", "capture_ms"], 60000)
        self.addCleanup(self.device.set, ["perf", "capture_ms"], 100)
        env = {k: v for k, v in self.env.items() if v is not None}
        proc = subprocess.Popen([BINARY, "--device", self.serial, "perf", "capture", "--duration", "50000", "-o",
                                 "cut", "--app", "com.example.game"], env=env, cwd=self.cwd,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        deadline = time.monotonic() + 60
        while not any("| perfetto -c -" in c for c in self.commands()):
            self.assertLess(time.monotonic(), deadline, "the capture never started")
            self.assertIsNone(proc.poll(), proc.stderr.read() if proc.poll() is not None else "")
            time.sleep(0.1)
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=90)
        err = err.decode("utf-8", "replace")
        self.assertEqual(proc.returncode, 130, err)
        self.assertNotIn("cancelled", err)
        procs = self.device.get(["perf", "processes"]) or {}
        self.assertEqual({k: v.get("argv") for k, v in procs.items()}, {}, err)
        ran = self.commands()
        after = ran[max(i for i, c in enumerate(ran) if "| perfetto -c -" in c) + 1:]
        self.assertIn("rm -f /data/misc/perfetto-traces/trace", after)
        self.assertTrue([c for c in after if c.startswith("kill -KILL")], after)

    def test_log_stream_over_a_failing_logcat(self):
        for status, said, words in [(1, "logcat: Unknown buffer 'radio'\n", "Unknown buffer 'radio'"),
                                    (1, "", "exited with status 1 and printed nothing"),
                                    (255, "error: closed\n", "error: closed")]:
            with self.subTest(status=status, said=said):
                self.device.pattern(glob="*logcat*", times=1, stderr=said, exit_code=status)
                self.addCleanup(self.device.unpattern, glob="*logcat*")
                result = call_tool(self, "stream_device_logcat", {"duration_seconds": 5})
                text = "".join(c.get("text", "") for c in result.get("content", []))
                self.assertTrue(result.get("isError"), text)
                # The follow's words are the pass-through's: what logcat
                # said, or the status when it said nothing.
                self.assertIn("Logcat failed: ", text)
                self.assertIn(words, text)
                self.device.unpattern(glob="*logcat*")
        # The same stream reads the log once logcat answers again.
        self.device.log("stream marker line", tag="FaultTable")
        result = call_tool(self, "stream_device_logcat", {"duration_seconds": 2})
        self.assertFalse(result.get("isError"), result)


    def test_failures_that_say_nothing_name_their_status(self):
        apk = os.path.join(self.tmp, "quiet.apk")
        make_dummy_apk(apk, "com.example.quiet")
        for glob, args, prefix in [("*install*", ["app", "install", apk], "Installation failed: "),
                                   ("*logcat*", ["adb", "logcat", "-f"], "Error: ")]:
            with self.subTest(args=args):
                self.device.pattern(glob=glob, times=1, exit_code=1)
                self.addCleanup(self.device.unpattern, glob=glob)
                r = self.run_qlix("--device", self.serial, *args, timeout=60)
                self.device.unpattern(glob=glob)
                self.assertEqual(r.returncode, 1, r.out + r.err)
                # Never a blank after the prefix: the status, or what adb
                # itself said about the silent failure.
                after = r.err.split(prefix, 1)[1]
                self.assertTrue(after.strip(), r.err)
                self.assertNotRegex(r.err, r"(failed|Error): *\n")
                if args[0] == "adb" or self.BACKEND == "protocol":
                    self.assertIn("status 1", r.err)

    def test_silent_device_steps_name_their_status(self):
        # Regression: steps that failed without a word ended "ADB command
        # failed:" and nothing, or with a guess about a lost connection (the
        # capture service, screencap), or as "Package not found" (`pm path`
        # exiting 255).
        rows = [("input keyevent *", ["input", "key", "home"], 1),
                ("cmd media_session volume --set *", ["audio", "set", "5"], 1),
                ("cmd media_session volume --set *", ["audio", "mute"], 1),
                ("input keyevent 224", ["device", "wake"], 1),
                ("am broadcast*", ["device", "proximity", "--disable"], 1),
                ("*START_RECORDING*", ["capture", "video", "start"], 1),
                ("screencap *", ["capture", "screenshot", "--method", "screencap"], 1),
                ("pm path *", ["app", "path", "com.example.game"], 255)]
        for glob, args, status in rows:
            with self.subTest(args=args):
                self.device.pattern(glob=glob, times=1, exit_code=status)
                self.addCleanup(self.device.unpattern, glob=glob)
                r = self.run_qlix("--device", self.serial, *args, timeout=60)
                self.device.unpattern(glob=glob)
                self.assertEqual(r.returncode, 1, r.out + r.err)
                self.assertIn("the command exited with status %d and printed nothing" % status, r.err)
                self.assertNotRegex(r.err, r"(failed|Error): *(\n|$)")
                self.assertNotIn("connection", r.err)
                self.assertNotIn("Package not found", r.err)
        # A failed change of configure-testing says why on its line.
        glob = "settings put global window_animation_scale *"
        self.device.pattern(glob=glob, times=1, exit_code=1)
        self.addCleanup(self.device.unpattern, glob=glob)
        r = self.run_qlix("--device", self.serial, "device", "configure-testing", "setup")
        self.assertEqual(r.returncode, 1, r.out + r.err)
        self.assertIn("  [FAIL] global.window_animation_scale = 0.0 (ADB command failed: the command exited with "
                      "status 1 and printed nothing)\n", r.out)
        self.assertIn("  [OK] global.transition_animation_scale = 0.0\n", r.out)
        self.ok("--device", self.serial, "device", "configure-testing", "restore")


    def test_answers_with_status_zero_that_are_no_reading(self):
        # Regression: each answer below ends with status 0 but is not what
        # the step reads (a listing, a dump, a started activity); it read as
        # an empty list, default details, an old file as the new capture, or
        # "Launched".
        old_shot = self.device.host_path("/sdcard/Ambrel/Screenshots/old_2025.jpg")
        os.makedirs(os.path.dirname(old_shot), exist_ok=True)
        with open(old_shot, "wb") as f:
            f.write(b"\xff\xd8OLD-SCREENSHOT" * 10)
        day_ago = time.time() - 86400
        os.utime(old_shot, (day_ago, day_ago))
        pm_down = "Error: Could not access the Package Manager.  Is the system running?"
        ls_error = "ls: /sdcard: I/O error"
        refused = "Error: Injecting to another application requires INJECT_EVENTS permission"
        no_activity = "Error: Activity class {com.example.game/com.example.game.Nope} does not exist."
        no_service = "Error: Not found; no service started."
        rows = [
            (["capture", "screenshot", "-o", "shot.jpg"], "LATEST=*Screenshots*", {"stdout": "12"},
             "not a file listing: 12", "Screenshot saved", ["TAKE_SCREENSHOT"]),
            (["capture", "video", "stop", "-p", "clip.mp4"], "LATEST=*VideoShots*", {"stdout": "12"},
             "not a file listing: 12", "Video saved", ["STOP_RECORDING"]),
            (["app", "list", "-s"], "pm list packages -s", {"stdout": pm_down + "\n"}, pm_down, "No apps found", []),
            (["app", "list"], "pm list packages*", {"stdout": pm_down + "\n"}, pm_down, "No apps found", []),
            (["app", "info", "com.ambrel.home"], "dumpsys package *", {"stdout": pm_down + "\n"}, pm_down,
             "is_system", []),
            (["app", "info", "com.ambrel.home"], "dumpsys package *", {}, "printed nothing", "is_system", []),
            (["files", "ls", "/sdcard"], "ls -l -- *", {"stdout": ls_error + "\n"}, ls_error, "No files found", []),
            (["files", "ls", "/sdcard"], "ls -l -- *", {}, "ls printed nothing", "No files found", []),
            (["app", "launch", "com.example.game", "--activity", ".Nope"], "am start -n *",
             {"stdout": "Starting: Intent { cmp=com.example.game/.Nope }\n",
              "stderr": "Error type 3\n" + no_activity + "\n"}, no_activity, "Launched", []),
            (["input", "key", "home"], "input *", {"stderr": refused + "\n"}, refused, "Sent", []),
            (["ui", "type", "hello"], "input *", {"stderr": refused + "\n"}, refused, "Typed", []),
            (["device", "wake"], "input keyevent 224", {"stderr": refused + "\n"}, refused, "wake signal sent", []),
            (["capture", "video", "start"], "*START_RECORDING*",
             {"stdout": "Starting service: Intent { act=com.ambrel.zeltcam.START_RECORDING }\n",
              "stderr": no_service + "\n"}, no_service, "Video recording started", []),
            (["capture", "video", "stop", "-p", "clip.mp4"], "*STOP_RECORDING*",
             {"stdout": "Starting service: Intent { act=com.ambrel.zeltcam.STOP_RECORDING }\n",
              "stderr": no_service + "\n"}, no_service, "Video saved", []),
        ]
        for args, glob, answer, words, invented, never_after in rows:
            with self.subTest(args=args, answer=answer):
                before = len(self.commands())
                self.device.pattern(glob=glob, times=1, exit_code=0, **answer)
                self.addCleanup(self.device.unpattern, glob=glob)
                r = self.run_qlix("--device", self.serial, *args, timeout=60)
                self.device.unpattern(glob=glob)
                self.assertEqual(r.returncode, 1, "stdout: %s\nstderr: %s" % (r.out, r.err))
                self.assertTrue(r.err.startswith("Error: "), r.err)
                self.assertIn(words, r.err)
                self.assertNotIn(invented, r.out)
                for name in ("shot.jpg", "clip.mp4"):
                    self.assertFalse(os.path.exists(os.path.join(self.cwd, name)), name)
                for later in self.commands()[before:]:
                    for never in never_after:
                        self.assertNotIn(never, later)
        # Without the faults the same steps read as before.
        self.assertIn("com.ambrel.home", self.ok("--device", self.serial, "app", "list", "-s").out)
        self.assertIn("Download", self.ok("--device", self.serial, "files", "ls", "/sdcard").out)

    def test_agent_dump_of_a_screen_the_dumper_could_not_read(self):
        # Regression: the dumper's "ERROR:" answer (status 0, nothing
        # written) was not read, and an earlier run's dump was answered as
        # the screen with isError false.
        self.device.set(["ui"], {"screens": ["typical.xml"], "tty": "no_close", "file": "error"})
        stale = self.device.host_path("/sdcard/qlix_ui_dump.xml")
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standin", "fixtures", "ui",
                               "typical.xml"), encoding="utf-8") as f, open(stale, "w", encoding="utf-8") as out:
            out.write(f.read())
        result = call_tool(self, "ui_dump", {})
        text = "".join(c.get("text", "") for c in result.get("content", []))
        self.assertTrue(result.get("isError"), text)
        self.assertIn("ERROR: null root node returned by UiTestAutomationBridge.", text)
        self.assertFalse(os.path.exists(stale))


class DeviceStepsAdbProgram(CliBackend, DeviceStepCases, DeviceCase):
    pass


class DeviceStepsProtocol(ProtocolBackend, DeviceStepCases, DeviceCase):
    pass


class WithoutAHeadset(NoDeviceCase):
    def test_capture_stop_names_the_missing_headset(self):
        r = self.fails_without_device(["perf", "stop", "4711", "nothing"], "No devices connected")
        self.assertNotIn("Trace file is empty", r.stderr)

    def test_stream_refuses_like_the_dump(self):
        self.cwd = self.tmp
        self.serial = ""
        for tool in ("stream_device_logcat", "get_device_logcat"):
            with self.subTest(tool=tool):
                env = dict(self.env)
                lines = [{"jsonrpc": "2.0", "id": 1, "method": "initialize",
                          "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                                     "clientInfo": {"name": "t", "version": "0"}}},
                         {"jsonrpc": "2.0", "method": "notifications/initialized"},
                         {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                          "params": {"name": tool, "arguments": {"duration_seconds": 2} if tool.startswith("stream")
                                     else {}}}]
                p = subprocess.run([BINARY, "mcp", "server"],
                                   input="".join(json.dumps(m) + "\n" for m in lines).encode(), env=env,
                                   capture_output=True, timeout=60)
                answers = [json.loads(l) for l in p.stdout.decode().splitlines() if l.strip()]
                result = next(a for a in answers if a.get("id") == 2)["result"]
                text = "".join(c.get("text", "") for c in result.get("content", []))
                self.assertTrue(result.get("isError"), text)
                self.assertIn("no devices/emulators found", text.lower().replace("no devices connected",
                                                                                  "no devices/emulators found"))


if __name__ == "__main__":
    unittest.main()
