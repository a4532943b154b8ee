"""Two stand-in headsets on one adb server, through both backends: the
chosen headset (--device, QLIX_DEVICE, ANDROID_SERIAL, the stored
default-device) is the one
every step reaches, and a command that needs one headset and was given none
fails at once with the bridge's several-devices error."""
import json
import os
import re
import subprocess
import time
import unittest

from qlix_run import BINARY
from standin_case import DEVICE_FIXTURES, ExternalBackend, ProtocolBackend, StandinCase, fixture

MULTIPLE = "Multiple devices connected. Please specify a device with --device"


class TwoHeadsetsCases:
    devices = 2
    fixtures = DEVICE_FIXTURES + [fixture("perf", "perf.json"), fixture("features", "capture.json")]

    def setUp(self):
        super().setUp()
        self.first, self.second = self.harness.devices
        self.traces = os.path.join(self.tmp, "traces")
        os.makedirs(self.traces)
        self.env["PZRK_PERFETTO_TRACES_PATH"] = self.traces
        self.env.pop("QLIX_DEVICE", None)
        self.env.pop("ANDROID_SERIAL", None)

    def seen(self, dev):
        return [e["command"] if isinstance(e, dict) else e for e in dev.get("commands") or []]

    def test_perf_capture_reaches_the_chosen_headset(self):
        before = len(self.seen(self.first))
        r = self.qlix("-d", self.second.serial, "perf", "capture", "--duration", "200", "-o", "on_second")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Perfetto trace captured successfully!", r.stdout)
        self.assertTrue(os.path.exists(os.path.join(self.traces, "on_second.pftrace")))
        self.assertEqual(len(self.second.get(["perf", "configs"]) or []), 1)
        self.assertEqual(self.seen(self.first)[before:], [], "nothing ran on the other headset")

        # QLIX_DEVICE chooses too, for a background capture and its stop.
        r = self.qlix("perf", "start", "-o", "bg_second", "--app", "com.example.game",
                      env={"QLIX_DEVICE": self.second.serial})
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        pid = re.search(r"PID: (\d+)", r.stdout).group(1)
        r = self.qlix("perf", "stop", pid, "bg_second", env={"QLIX_DEVICE": self.second.serial})
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.traces, "bg_second.pftrace")))
        self.assertEqual(self.seen(self.first)[before:], [])

    def run_on_both(self, *args, cwd=None, env=None):
        """`args` on both headsets at once; their results, first then second."""
        full = dict(self.env, **(env or {}))
        procs = [subprocess.Popen([self.program or BINARY, "-d", dev.serial, *args], env=full, cwd=cwd, text=True,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                 for dev in (self.first, self.second)]
        out = []
        for p in procs:
            stdout, stderr = p.communicate(timeout=120)
            self.assertEqual(p.returncode, 0, stdout + stderr)
            out.append(stdout)
        return out

    def test_captures_of_one_second_keep_every_file(self):
        # Two headsets captured at once, each run in a second that already
        # has a trace or a shot of that name (files laid down for the next
        # minutes): every file stays, and the two runs report two files.
        for dev in (self.first, self.second):
            self.addCleanup(dev.control, "delete", path=["perf", "configs"])
        now = int(time.time())
        earlier = {}
        for t in range(now - 1, now + 120):
            name = os.path.join(self.traces, "%X_capture.pftrace" % t)
            with open(name, "w") as f:
                f.write("earlier")
            earlier[name] = "earlier"
        runs = [json.loads(out) for out in self.run_on_both("perf", "capture", "--duration", "200", "-f", "json")]
        paths = [r["trace_path"] for r in runs]
        self.assertEqual(len({r["session_id"] for r in runs}), 2, runs)
        self.assertEqual(len(set(paths)), 2, runs)
        for r, path in zip(runs, paths):
            self.assertEqual(os.path.basename(path), r["session_id"] + ".pftrace")
            with open(path) as f:
                self.assertNotEqual(f.read(), "earlier")
        for name, content in earlier.items():
            with open(name) as f:
                self.assertEqual(f.read(), content, name)
        self.assertEqual(sorted(n for n in os.listdir(self.traces) if not n.endswith(".pftrace")), [])

        shots = os.path.join(self.tmp, "shots")
        os.makedirs(shots)
        for t in range(now - 1, now + 120):
            with open(os.path.join(shots, time.strftime("screenshot_%Y%m%d_%H%M%S.png", time.gmtime(t))), "w") as f:
                f.write("earlier")
        said = self.run_on_both("capture", "screenshot", "--method", "screencap", cwd=shots, env={"TZ": "UTC"})
        names = [re.search(r"Screenshot saved to: (\S+) \(", out).group(1) for out in said]
        self.assertEqual(len(set(names)), 2, said)
        for name in names:
            with open(os.path.join(shots, name), "rb") as f:
                self.assertNotEqual(f.read(), b"earlier")
        kept = 0
        for n in os.listdir(shots):
            with open(os.path.join(shots, n), "rb") as f:
                kept += f.read() == b"earlier"
        self.assertEqual(kept, 121)

    def test_none_chosen_fails_at_once_with_the_bridge_error(self):
        for args in (["perf", "capture", "--duration", "200"], ["perf", "start"],
                     ["capture", "screenshot"], ["capture", "screenshot", "--method", "screencap"],
                     ["app", "list"], ["shell", "echo", "ok"], ["device", "battery"], ["device", "wake"],
                     ["device", "proximity", "--status"], ["device", "controllers"]):
            with self.subTest(args=args):
                started = time.monotonic()
                r = self.qlix(*args)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(MULTIPLE, r.stderr)
                if args[0] in ("app", "shell", "device"):
                    # The same sentence, as the bridge says it.
                    self.assertEqual(r.stderr, "Error: " + MULTIPLE + "\n")
                self.assertNotIn("No fresh screenshot", r.stderr)
                self.assertNotIn("Perfetto binary not found", r.stderr)
                self.assertLess(time.monotonic() - started, 5)

    def test_screenshot_of_the_chosen_headset(self):
        out = os.path.join(self.tmp, "shot.png")
        r = self.qlix("--device", self.second.serial, "capture", "screenshot", "--method", "screencap", "-o", out)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(os.path.getsize(out) > 0)
        self.assertTrue(any(c.startswith("screencap") for c in self.seen(self.second)))

    def test_stored_default_device_is_used_where_the_tools_fall_back_to_it(self):
        # Without a choice the device tools refuse (they never pick one of
        # several); the stored default-device chooses.
        r = self.qlix("device", "battery")
        self.assertEqual((r.returncode, r.stderr), (1, "Error: " + MULTIPLE + "\n"))
        r = self.qlix("config", "set", "default-device", self.second.serial)
        self.assertEqual(r.returncode, 0, r.stderr)
        before = len(self.seen(self.first))
        for args in (["device", "battery"], ["device", "wake"], ["device", "proximity", "--status"],
                     ["app", "list"]):
            with self.subTest(args=args):
                r = self.qlix(*args)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.seen(self.first)[before:], [])
        # Every command that reaches one headset takes the same choice; these
        # said "Please specify a device with --device" with a default stored.
        for args in (["shell", "echo", "ok"], ["adb", "shell", "echo", "ok"], ["log"], ["files", "ls"],
                     ["app", "path", "com.ambrel.home"], ["ui", "list"], ["audio", "status"], ["window", "list"],
                     ["device", "health-check"], ["adb", "getprop", "ro.product.model"]):
            with self.subTest(args=args):
                on_second = len(self.seen(self.second))
                r = self.qlix(*args)
                self.assertNotIn("specify a device", r.stdout + r.stderr)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertGreater(len(self.seen(self.second)), on_second)
        self.assertEqual(self.seen(self.first)[before:], [])
        # QLIX_DEVICE comes before the stored choice.
        r = self.qlix("shell", "echo", "ok", env={"QLIX_DEVICE": self.first.serial})
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("echo ok", " ".join(self.seen(self.first)[before:]))
        before = len(self.seen(self.first))
        # --device still wins over the stored choice.
        self.assertEqual(self.qlix("--device", self.first.serial, "device", "wake").returncode, 0)
        self.assertIn("input keyevent 224", self.seen(self.first)[before:])

    def test_android_serial_ranks_over_the_stored_default(self):
        # ANDROID_SERIAL chooses alone, then over a stored default-device;
        # QLIX_DEVICE and --device come before it. Each row: what is stored,
        # the environment, the options, the headset that must be reached.
        commands = (["shell", "echo", "ok"], ["adb", "shell", "echo", "ok"], ["files", "ls"], ["device", "battery"],
                    ["app", "list"], ["audio", "status"], ["log"])
        first, second = self.first.serial, self.second.serial
        rows = (
            (None, {"ANDROID_SERIAL": second}, [], self.second),
            (first, {"ANDROID_SERIAL": second}, [], self.second),
            (first, {"ANDROID_SERIAL": second, "QLIX_DEVICE": first}, [], self.first),
            (None, {"ANDROID_SERIAL": second}, ["--device", first], self.first),
            (first, {"ANDROID_SERIAL": ""}, [], self.first),
        )
        for stored, env, opts, target in rows:
            r = self.qlix("config", *(["set", "default-device", stored] if stored else ["reset", "default-device"]))
            self.assertEqual(r.returncode, 0, r.stderr)
            shown = self.qlix("config", "get", "default-device", env=env)
            if not opts and "QLIX_DEVICE" not in env and env["ANDROID_SERIAL"]:
                self.assertEqual(shown.stdout.strip(), target.serial, (stored, env))
            other = self.second if target is self.first else self.first
            for args in commands:
                with self.subTest(stored=stored, env=env, opts=opts, args=args):
                    on_target, on_other = len(self.seen(target)), len(self.seen(other))
                    r = self.qlix(*opts, *args, env=env)
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertGreater(len(self.seen(target)), on_target)
                    self.assertEqual(self.seen(other)[on_other:], [])


class TwoHeadsetsExternal(TwoHeadsetsCases, ExternalBackend, StandinCase):
    pass


class TwoHeadsetsProtocol(TwoHeadsetsCases, ProtocolBackend, StandinCase):
    pass


if __name__ == "__main__":
    unittest.main()
