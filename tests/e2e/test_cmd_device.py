"""The `device` group against the stand-in headset, through both backends:
list, info, connect, disconnect, wake, reboot, battery, controllers,
proximity and configure-testing; usage errors; no device attached."""
import json
import os
import subprocess
import unittest

from qlix_run import BINARY
from standin_case import ExternalBackend, ProtocolBackend, StandinCase


DENIAL = ("Permission Denial: can't dump battery from from pid=4321, uid=2000 due to missing "
          "android.permission.DUMP permission")


class DeviceCases:
    def test_list_in_the_three_formats(self):
        table = self.ok("device", "list")
        self.assertEqual(table.stderr, "")
        lines = table.stdout.split("\n")
        self.assertEqual(lines[0].split(), ["ID", "STATE", "MODEL", "DEVICE"])
        self.assertEqual(lines[1].split(), ["-" * len(self.serial), "------", "--------", "------"])
        # Columns padded to the widest cell, two blanks between them.
        self.assertEqual(lines[2], "%s  device  Zelt One  zelt  " % self.serial)
        self.assertTrue(table.stdout.endswith("\n"))

        # Every rendering ends with a line feed, so line readers see each row.
        plain = self.ok("device", "list", "--format", "plain")
        self.assertEqual(plain.stdout, self.serial + "\n")

        for args in (["--json"], ["--format", "json"], ["--format", "plain", "--json"]):
            with self.subTest(args=args):
                r = self.ok("device", "list", *args)
                self.assertTrue(r.stdout.endswith("]\n"), "one line feed after the array")
                devices = self.json_of(r.stdout)
                self.assertEqual(len(devices), 1)
                self.assertEqual(devices[0]["id"], self.serial)
                self.assertEqual(devices[0]["state"], "device")
                self.assertEqual(devices[0]["model"], "Zelt One")
                self.assertEqual(list(devices[0])[:2], ["id", "state"])
        if self.use_external_adb:
            self.assert_golden("device/list.table", table.stdout)
            self.assert_golden("device/list.plain", plain.stdout)
            self.assert_golden("device/list.json", self.ok("device", "list", "--json").stdout)

    def test_info_text_and_json(self):
        r = self.ok("device", "info", self.serial)
        self.assertEqual(r.stdout.count("Device: "), 2, "the id, then the device name")
        self.assert_golden("device/info.text", r.stdout)
        j = self.ok("device", "info", self.serial, "--json")
        info = self.json_of(j.stdout)
        self.assertEqual(list(info)[:2], ["id", "state"])
        for key, value in (("build_id", "SQ3A.220705.003"), ("android_version", "12"), ("sdk_version", "32"),
                           ("serial", "ZT01A0000042"), ("device_family", "zelt")):
            self.assertEqual(info[key], value)
        self.assertEqual(list(info)[-5:], ["build_id", "android_version", "sdk_version", "serial", "device_family"])

    def test_info_of_a_headset_gone_half_way_fails(self):
        # The connection drops during the second property read: the reads
        # after it are not answered. Regression: through the adb program those
        # fields were left out and the command ended with status 0.
        glob = "getprop 'ro.build.version.release'"
        self.device.pattern(glob=glob, times=1, stdout="", cut="drop")

        def back():
            self.device.unpattern(glob=glob)
            try:
                self.harness.wait_state(self.serial, "device", 5)
            except Exception:
                self.harness.connect_device(self.device)
        self.addCleanup(back)
        r = self.q("device", "info", self.serial, "--json")
        self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
        self.assertIn("Error: ", r.stderr)

    def test_info_of_an_unlisted_device_fails(self):
        r = self.q("device", "info", "nope-123")
        self.assertEqual((r.returncode, r.stdout), (1, ""))
        self.assertEqual(r.stderr, "Error: Device not found: nope-123\n")

    def test_controllers_without_the_controller_tool(self):
        # The shell says the tool is missing and exits 127: the command fails
        # with those words, it does not report that there are no controllers.
        command = ["fixture", "commands", "rstest info --json"]
        saved = self.device.get(command)
        self.addCleanup(self.device.set, command, saved)
        self.device.control("delete", path=command)
        r = self.q("device", "controllers")
        self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
        self.assertIn("rstest: inaccessible or not found", r.stderr)
        self.assertNotIn("No controllers found", r.stderr)
        # Regression: an answer that came with status 0 but is no controller
        # list (the tool not ready, a list cut short on the way) read as "No
        # controllers found". It fails with the device's words.
        for said in ("rstest: controller service not ready, try again later\n",
                     '[{"type": "left", "status": "connected", "batteryLevel": 8'):
            with self.subTest(said=said):
                self.device.answer("rstest info --json", stdout=said)
                for args in (["device", "controllers"], ["device", "controllers", "--json"]):
                    r = self.q(*args)
                    self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
                    self.assertIn("rstest info --json did not answer with the controller list", r.stderr)
                    self.assertIn(said.strip()[:40], r.stderr)
                    self.assertNotIn("No controllers found", r.stderr)

    def test_battery(self):
        r = self.ok("device", "battery")
        self.assertTrue(r.stdout.startswith("Current Battery Service state:\n"), r.stdout)
        self.assertIn("  level: 85\n", r.stdout)
        j = self.ok("device", "battery", "--json")
        self.assertEqual(self.key_order(j.stdout), ["level", "status", "health", "present", "ac_powered",
                                                     "usb_powered", "temperature", "voltage", "technology",
                                                     "message"])
        b = self.json_of(j.stdout)
        self.assert_golden("device/battery.json", j.stdout)
        self.assertEqual((b["level"], b["status"], b["health"], b["voltage"], b["temperature"]), (85, 2, 2, 4211, 290))
        self.assertEqual((b["present"], b["ac_powered"], b["usb_powered"], b["technology"]), (True, False, True, "Li-ion"))
        self.assertEqual(b["message"].rstrip("\n"), r.stdout.rstrip("\n"))

    def test_controllers(self):
        r = self.ok("device", "controllers")
        self.assert_golden("device/controllers.text", r.stdout)
        self.assertIn("  Battery:  Unknown\n", r.stdout)
        j = self.json_of(self.ok("device", "controllers", "--json").stdout)
        self.assertEqual([list(c) for c in j["controllers"]],
                         [["type", "status", "batteryLevel", "serial", "trackingStatus"]] * 2)
        self.assertEqual(j["controllers"][1]["batteryLevel"], -1)

    def test_proximity(self):
        hint = self.ok("device", "proximity")
        self.assertEqual(hint.stdout, "")
        self.assertEqual(hint.stderr.split("\n")[0], "Hint: Use --enable or --disable to change proximity sensor state")
        self.assertEqual(len(hint.stderr.strip("\n").split("\n")), 4)

        status = self.json_of(self.ok("device", "proximity", "--status", "--json").stdout)
        self.assertEqual(status, {"enabled": False, "prox_override": "CLOSE", "power_state": "ON",
                                  "autosleep_disabled": True,
                                  "message": "Proximity sensor: overridden (headset stays awake regardless of wear)"})
        self.assertEqual(self.ok("device", "proximity", "-s").stdout,
                         "Proximity sensor: overridden (headset stays awake regardless of wear)\n")

        before = self.device_commands()
        off = self.ok("device", "proximity", "--disable", "--duration-ms", "5000")
        self.assertIn("Broadcast completed", off.stdout)
        on = self.json_of(self.ok("device", "proximity", "--enable", "--json").stdout)
        self.assertEqual(list(on), ["message"])
        self.assertEqual(self.new_commands(before),
                         ["am broadcast -a com.ambrel.vrpowermanager.prox_close --ei duration 5000",
                          "am broadcast -a com.ambrel.vrpowermanager.automation_disable"])

    def test_wake_refuses_json_and_sends_nothing(self):
        # Its output is a sentence: a JSON reader would get text.
        before = self.device_commands()
        r = self.q("device", "wake", "--json")
        self.assertEqual((r.returncode, r.stdout), (2, ""), r.stderr)
        self.assertIn("'device wake' has no JSON output", r.stderr)
        self.assertEqual(self.new_commands(before), [])
        self.assertEqual(self.ok("device", "wake").stdout, "Device wake signal sent\n")
        self.assertEqual(self.new_commands(before), ["input keyevent 224"])

    def test_connect_and_disconnect(self):
        r = self.ok("device", "connect", self.serial)
        self.assertEqual(r.stdout, "Successfully connected to %s\n" % self.serial)
        j = self.json_of(self.ok("device", "connect", self.serial, "--json").stdout)
        self.assertEqual(j, {"address": self.serial, "success": True,
                             "message": "Successfully connected to " + self.serial})
        # Nothing listens on the loopback port 1: a refused connection exits 1.
        bad = self.qlix("device", "connect", "127.0.0.1:1")
        self.assertEqual(bad.returncode, 1, bad.stdout + bad.stderr)
        self.assertTrue(bad.stderr.startswith("Error: Connection failed: "), bad.stderr)
        bad_json = self.qlix("device", "connect", "127.0.0.1:1", "--json")
        self.assertEqual(bad_json.returncode, 1)
        self.assertEqual(self.json_of(bad_json.stdout)["success"], False)
        self.assertEqual(bad_json.stderr, "")
        # Disconnecting an address the bridge does not know is a failure too.
        gone = self.qlix("device", "disconnect", "127.0.0.1:1")
        self.assertEqual(gone.returncode, 1, gone.stdout)
        self.assertTrue(gone.stderr.startswith("Error: "), gone.stderr)

    def test_configure_testing_setup_then_restore(self):
        settings = self.device.get("settings")
        self.device.set(["settings", "global", "window_animation_scale"], "0.5")
        # Outside the range this tool sets, but the user's own: put back as it was.
        self.device.set(["settings", "system", "screen_off_timeout"], "86400001")
        self.addCleanup(self.device.set, ["settings"], settings)
        saved = os.path.join(self.config_dir, "testing-originals-%s.json" % self.serial.replace(".", "_").replace(":", "_"))

        setup = self.ok("device", "configure-testing", "setup")
        self.assert_golden("device/configure-testing-setup.text", setup.stdout)
        self.assertEqual(setup.stdout.count("[OK]"), 7)
        self.assertEqual(setup.stderr, "")
        with open(saved) as f:
            self.assertEqual(json.load(f)["values"]["global.window_animation_scale"], "0.5")
        self.assertEqual(self.device.get(["settings", "global", "window_animation_scale"]), "0.0")
        self.assertEqual(self.device.get(["settings", "secure", "immersive_mode_confirmations"]), "confirmed")

        restore = self.q("device", "configure-testing", "restore", "--json")
        self.assertEqual(restore.returncode, 0, restore.stderr)
        self.assertEqual(self.key_order(restore.stdout),
                         ["success", "mode", "changes", "applied_count", "failed_count", "message"])
        result = self.json_of(restore.stdout)
        self.assertEqual((result["success"], result["mode"], result["applied_count"], result["failed_count"]),
                         (True, "restore", 7, 0))
        self.assertEqual(result["message"], "Device restored to original settings (7 settings reverted)")
        self.assertEqual(list(result["changes"][0]), ["namespace", "key", "value", "success"])
        self.assertEqual(self.device.get(["settings", "global", "window_animation_scale"]), "0.5")
        self.assertEqual(self.device.get(["settings", "system", "screen_off_timeout"]), "86400001")
        self.assertFalse(os.path.exists(saved), "the saved originals are removed after restore")

        # Regression: a restore with nothing recorded wrote factory values
        # over the user's settings, deleted the immersive-mode one and ended
        # 0. It changes nothing and fails.
        self.device.set(["settings", "secure", "immersive_mode_confirmations"], "com.example.game")
        before = self.device.get("settings")
        ran = len(self.device.get("commands"))
        for args in ([], ["--json"]):
            again = self.q("device", "configure-testing", "restore", *args)
            self.assertEqual((again.returncode, again.stdout), (1, ""), again.stderr)
            self.assertEqual(again.stderr, "Error: Configuration failed: nothing to restore: no original settings are "
                             "recorded for this device (no setup changed it since the last restore), nothing was "
                             "changed\n")
        self.assertEqual(self.device.get("settings"), before)
        self.assertEqual(self.device.get("commands")[ran:], [])

    def test_configure_testing_with_and_without_device_share_one_record(self):
        # Regression: the record was keyed by the serial as typed ("default"
        # without --device): a second setup that named the headset the other
        # way found no record, recorded the test values as the originals, and
        # its restore put those back saying "restored to original settings".
        settings = self.device.get("settings")
        self.addCleanup(self.device.set, ["settings"], settings)
        for first, second in ((False, True), (True, False)):
            with self.subTest(first_with_device=first):
                self.device.set(["settings", "global", "window_animation_scale"], "0.5")
                self.device.set(["settings", "system", "screen_off_timeout"], "300000")
                run = lambda named, *args: self.q(*args) if named else self.qlix(*args)
                for named in (first, second):
                    r = run(named, "device", "configure-testing", "setup")
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(self.device.get(["settings", "global", "window_animation_scale"]), "0.0")
                r = run(second, "device", "configure-testing", "restore")
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn("Device restored to original settings (7 settings reverted)", r.stdout)
                self.assertEqual(self.device.get(["settings", "global", "window_animation_scale"]), "0.5")
                self.assertEqual(self.device.get(["settings", "system", "screen_off_timeout"]), "300000")
                self.assertEqual([f for f in os.listdir(self.config_dir) if f.startswith("testing-originals-")], [])

    def test_two_setups_at_once_keep_the_users_originals(self):
        # Regression: two setups of one headset side by side (two terminals,
        # or two agent calls) both found no record; the one whose first read
        # answered late read the other's test values and recorded them as the
        # originals, so the restore put the test values back.
        settings = self.device.get("settings")
        self.addCleanup(self.device.set, ["settings"], settings)
        self.device.set(["settings", "global", "window_animation_scale"], "0.5")
        self.device.set(["settings", "system", "screen_off_timeout"], "60000")
        self.device.set(["settings", "global", "stay_on_while_plugged_in"], "0")
        glob = "settings get global window_animation_scale"
        self.device.pattern(glob=glob, sequence=[{"stdout": "0.5\n"}, {"stdout": "0.5\n", "delay_ms": 3000}])
        self.addCleanup(self.device.unpattern, glob=glob)
        argv = [self.program or BINARY, "--device", self.serial, "device", "configure-testing", "setup"]
        runs = [subprocess.Popen(argv, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for _ in range(2)]
        for run in runs:
            out, err = run.communicate(timeout=120)
            self.assertEqual(run.returncode, 0, out + err)
        self.device.unpattern(glob=glob)
        self.assertEqual(self.device.setting("system", "screen_off_timeout"), "1800000")
        r = self.q("device", "configure-testing", "restore")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual((self.device.setting("global", "window_animation_scale"),
                          self.device.setting("system", "screen_off_timeout"),
                          self.device.setting("global", "stay_on_while_plugged_in")), ("0.5", "60000", "0"))
        self.assertEqual([f for f in os.listdir(self.config_dir) if f.startswith("testing-originals-")], [])

    def test_configure_testing_finds_a_record_kept_without_a_serial(self):
        # A record an earlier version kept under "default" (a setup that named
        # no headset) is still this headset's, by either name.
        settings = self.device.get("settings")
        self.addCleanup(self.device.set, ["settings"], settings)
        record = os.path.join(self.config_dir, "testing-originals-default.json")
        for named in (False, True):
            with self.subTest(with_device=named):
                self.device.set(["settings", "global", "window_animation_scale"], "0.0")
                os.makedirs(self.config_dir, exist_ok=True)
                with open(record, "w") as f:
                    json.dump({"values": {"global.window_animation_scale": "0.5"}}, f)
                r = (self.q if named else self.qlix)("device", "configure-testing", "restore")
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(self.device.get(["settings", "global", "window_animation_scale"]), "0.5")
                self.assertFalse(os.path.exists(record))

    def test_usage_errors_exit_2(self):
        for args in (["device"], ["device", "configure-testing"], ["device", "info"],
                     ["device", "proximity", "--enable", "--disable"],
                     ["device", "proximity", "--status", "--enable"],
                     ["device", "proximity", "--duration-ms", "5000"],
                     ["device", "proximity", "--disable", "--duration-ms", "soon"]):
            with self.subTest(args=args):
                r = self.q(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, "")

    def test_no_device_given_and_no_default_takes_the_one_attached(self):
        # Like every other group: with one headset attached, no --device and
        # no stored default, the group works on that headset.
        for args, seen in ((["device", "battery"], "dumpsys battery"), (["device", "controllers"], None),
                           (["device", "wake"], "input keyevent 224"),
                           (["device", "proximity", "--status"], None)):
            with self.subTest(args=args):
                before = self.device_commands()
                r = self.qlix(*args)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertNotIn("No device connected", r.stderr)
                if seen:
                    self.assertIn(seen, self.new_commands(before))

    def test_a_dump_that_is_no_reading_fails_with_what_the_device_said(self):
        # dumpsys answers each of these with status 0: a missing service with
        # its note (on either stream), a service that did not answer in time
        # with its timeout line; nothing at all is no reading either.
        timeout = "*** SERVICE 'battery' DUMP TIMEOUT (10000ms) EXPIRED ***"
        for answer, words in (({"stderr": "Can't find service: battery\n"}, "Can't find service: battery"),
                              ({"stdout": "Can't find service: battery\n"}, "Can't find service: battery"),
                              ({"stdout": ""}, "answered nothing"),
                              ({"stdout": "\n\n"}, "answered nothing"),
                              ({"stdout": "\n" + timeout + "\n\n"}, timeout),
                              # A refusal with status 0, and text that is not
                              # the report (no level line, none of the power
                              # manager's lines): no reading, no level 0.
                              ({"stdout": DENIAL + "\n"}, DENIAL),
                              ({"stdout": "Error: battery service not ready\n"}, "Error: battery service not ready"),
                              ({"stdout": "Current Battery Service state:\n"}, "Current Battery Service state:")):
            with self.subTest(answer=answer):
                with self.answering("dumpsys*", **answer):
                    results = {" ".join(args): self.q(*args) for args in (
                        ["device", "battery"], ["--json", "device", "battery"],
                        ["device", "proximity", "--status"], ["--json", "device", "proximity", "--status"])}
                for args, r in results.items():
                    self.assertEqual((r.returncode, r.stdout), (1, ""), args + ": " + r.stderr)
                    self.assertIn(words, r.stderr, args)

    def test_reboot_last(self):
        r = self.ok("device", "reboot", "--json")
        self.assertEqual(self.json_of(r.stdout), {"device_id": self.serial, "message": "Rebooting device: " + self.serial})
        self.harness.wait_state(self.serial, "device")


class DeviceExternal(DeviceCases, ExternalBackend, StandinCase):
    pass


class DeviceProtocol(DeviceCases, ProtocolBackend, StandinCase):
    pass


class NoDeviceCases:
    devices = 0

    def test_every_device_command_fails_with_exit_1(self):
        cases = [
            (["device", "info", "127.0.0.1:9"], "Error: Device not found: 127.0.0.1:9\n"),
            # The sentence `shell` and `log` give with no headset.
            (["device", "battery"], "SAME AS SHELL"),
            (["device", "wake"], "SAME AS SHELL"),
            (["--device", "127.0.0.1:9", "device", "battery"], None),
            (["--device", "127.0.0.1:9", "device", "controllers"], None),
            (["--device", "127.0.0.1:9", "device", "proximity", "--status"], None),
            (["--device", "127.0.0.1:9", "device", "wake"], None),
            (["device", "configure-testing", "setup"], None),
            (["device", "configure-testing", "restore"], None),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = self.qlix(*args, timeout=60)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                if message == "SAME AS SHELL":
                    self.assertEqual(r.stderr, self.qlix("shell", "echo", "ok").stderr)
                    self.assertTrue(r.stderr.startswith("Error: No devices connected.\n"), r.stderr)
                elif message is not None:
                    self.assertEqual(r.stderr, message)
                elif "setup" in args:
                    # Nothing can be read, so nothing is written or recorded.
                    self.assertEqual(r.stdout, "")
                    self.assertTrue(r.stderr.startswith("Error: Configuration failed: could not read "), r.stderr)
                elif "configure-testing" in args:
                    # Nothing recorded: nothing of ours to undo.
                    self.assertEqual(r.stdout, "")
                    self.assertTrue(r.stderr.startswith("Error: Configuration failed: nothing to restore"), r.stderr)
                else:
                    self.assertTrue(r.stderr.startswith("Error: "), r.stderr)
        # With a record, every change fails with its reason, and the record
        # stays for another restore.
        record = os.path.join(self.config_dir, "testing-originals-default.json")
        os.makedirs(self.config_dir, exist_ok=True)
        with open(record, "w") as f:
            json.dump({"values": {"global.window_animation_scale": "0.5"}}, f)
        r = self.qlix("device", "configure-testing", "restore", timeout=60)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertRegex(r.stdout, r"  \[FAIL\] global\.window_animation_scale = 0\.5 \(.+\)\n")
        self.assertTrue(os.path.exists(record))

    def test_list_is_empty_not_an_error(self):
        r = self.qlix("device", "list")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", "No devices connected\n"))
        j = self.qlix("device", "list", "--json")
        self.assertEqual((j.returncode, j.stdout), (0, "[]\n"))


class NoDeviceExternal(NoDeviceCases, ExternalBackend, StandinCase):
    pass


class NoDeviceProtocol(NoDeviceCases, ProtocolBackend, StandinCase):
    pass


if __name__ == "__main__":
    unittest.main()
