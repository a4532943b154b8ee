"""`qlix audio` against the stand-in headset (volume, mute state, the
remembered pre-mute volume), and `qlix casting` on this host, where the
desktop casting client cannot run (its macOS flow is covered by the
handler's own tests with a fake client)."""
import glob
import json
import os
import re
import textwrap
import unittest

from device_e2e import CliBackend, DeviceCase, NoDeviceCase, ProtocolBackend, golden_check
from qlix_run import QlixTestCase

GROUP = "audio"


class AudioTests:
    def setUp(self):
        super().setUp()
        self.device.set(["volume", "3"], 8)

    def pre_mute_files(self):
        return sorted(glob.glob(os.path.join(self.config_dir, "pre-mute-volume-*.txt")))

    def own_record(self):
        """The pre-mute record of the headset, however it is named."""
        return os.path.join(self.config_dir, "pre-mute-volume-%s.txt" % re.sub(r"[.:]", "_", self.serial))

    def test_status_in_every_format(self):
        table = self.ok("audio", "status").out
        self.assertEqual(table, "  Volume: 8/15\n  Muted: no\n")
        self.assertGolden(GROUP, "status_table.txt", table)
        self.assertEqual(self.ok("--format", "plain", "audio", "status").out, table)
        out = self.ok("--json", "audio", "status").out
        self.assertGolden(GROUP, "status.json", out)
        self.assertEqual(list(json.loads(out)), ["volume", "volume_max", "muted", "message"])

    def test_set_mute_unmute(self):
        r = self.ok("audio", "set", "5")
        self.assertEqual(r.out, "Volume set to 5\n")
        self.assertEqual(self.last_commands(1), ["cmd media_session volume --set 5 --stream 3"])
        self.assertEqual(self.device.get(["volume", "3"]), 5)

        out = self.ok("--json", "audio", "mute").out
        self.assertEqual(json.loads(out), {"success": True, "action": "mute", "message": "Audio muted (was 5)"})
        self.assertGolden(GROUP, "mute.json", out)
        self.assertEqual(self.device.get(["volume", "3"]), 0)
        files = self.pre_mute_files()
        self.assertEqual(files, [self.own_record()])
        with open(files[0]) as f:
            self.assertEqual(f.read(), "5")
        # The music stream's mute line, not the voice-call stream's listed
        # before it.
        self.assertEqual(self.ok("audio", "status").out, "  Volume: 0/15\n  Muted: yes\n")
        self.assertIs(json.loads(self.ok("--json", "audio", "status").out)["muted"], True)

        self.assertEqual(self.ok("audio", "unmute").out, "Audio unmuted (volume restored to 5)\n")
        self.assertEqual(self.device.get(["volume", "3"]), 5)
        self.assertEqual(self.pre_mute_files(), [])
        # Nothing remembered and the stream can be heard: not muted, left as
        # it is (regression: it was set to the default, 8).
        before = len(self.commands())
        self.assertEqual(self.ok("audio", "unmute").out,
                         "Audio not muted (volume is 5; no volume was saved by a mute, so it was left as it is)\n")
        self.assertEqual(self.device.get(["volume", "3"]), 5)
        self.assertNotIn("cmd media_session volume --set 8 --stream 3", self.commands()[before:])
        r = json.loads(self.ok("--json", "audio", "unmute").out)
        self.assertEqual((r["success"], r["action"]), (True, "unmute"))
        self.ok("audio", "set", "12")
        self.assertIn("left as it is", self.ok("audio", "unmute").out)
        self.assertEqual(self.device.get(["volume", "3"]), 12)
        # Nothing remembered and silent: the middle volume, named as the default.
        self.ok("audio", "set", "0")
        self.assertEqual(self.ok("audio", "unmute").out, "Audio unmuted (no volume was saved by a mute; set to the default volume, 8)\n")
        self.assertEqual(self.device.get(["volume", "3"]), 8)
        # A volume set while muted is the user's: the unmute leaves the
        # audible stream as it is and drops the volume the mute saved
        # (regression: it raised 3 back to 8).
        self.ok("audio", "mute")
        self.ok("audio", "set", "3")
        self.assertEqual(self.ok("audio", "unmute").out,
                         "Audio not muted (volume is 3, left as it is; the volume saved by the earlier mute, 8, "
                         "was dropped)\n")
        self.assertEqual(self.device.get(["volume", "3"]), 3)
        self.assertEqual(self.pre_mute_files(), [])
        self.assertIn("no volume was saved by a mute", self.ok("audio", "unmute").out)
        self.assertEqual(self.device.get(["volume", "3"]), 3)

    def test_one_headset_has_one_remembered_volume_however_it_is_named(self):
        # Regression: the record was keyed by how the headset was named: a
        # mute without --device and an unmute with it (or the reverse) lost
        # the saved volume, and the unmute set the default.
        self.ok("--device", self.serial, "audio", "set", "7")
        self.assertEqual(self.ok("audio", "mute").out, "Audio muted (was 7)\n")
        files = [os.path.basename(f) for f in self.pre_mute_files()]
        self.assertEqual(files, [os.path.basename(self.own_record())])
        self.assertNotIn(":", files[0])
        self.assertEqual(self.ok("--device", self.serial, "audio", "unmute").out,
                         "Audio unmuted (volume restored to 7)\n")
        self.assertEqual(self.device.get(["volume", "3"]), 7)
        self.ok("--device", self.serial, "audio", "mute")
        self.assertEqual(self.ok("audio", "unmute").out, "Audio unmuted (volume restored to 7)\n")
        self.assertEqual(self.pre_mute_files(), [])
        # A record an older mute without --device left is still read.
        with open(os.path.join(self.config_dir, "pre-mute-volume-default.txt"), "w") as f:
            f.write("20")
        self.ok("audio", "set", "0")
        self.assertEqual(self.ok("--device", self.serial, "audio", "unmute").out,
                         "Audio unmuted (volume restored to 15)\n")
        self.assertEqual(self.pre_mute_files(), [])

    def test_a_mute_never_loses_the_volume_before_it(self):
        # Regression: a volume that could not be saved was a debug line (the
        # mute said "(was 7)", the unmute then set 8), and a retry of a mute
        # that saved nothing saved the muted 0, which the unmute "restored".
        self.ok("audio", "set", "7")
        os.makedirs(os.path.join(self.own_record(), "in-the-way"))
        r = self.fails(1, "audio", "mute")
        self.assertEqual(r.out, "")
        self.assertIn("Error: Audio operation failed: Failed to mute: could not save the volume before the mute (7): ",
                      r.err)
        self.assertIn("; nothing was changed", r.err)
        self.assertEqual(self.device.get(["volume", "3"]), 7)
        os.rmdir(os.path.join(self.own_record(), "in-the-way"))
        os.rmdir(self.own_record())

        glob_ = "cmd media_session volume --get *"
        self.device.pattern(glob=glob_, times=1, stdout="media_session: service not ready\n", exit_code=0)
        self.addCleanup(self.device.unpattern, glob=glob_)
        self.assertIn("unmute sets the default volume, 8", self.ok("audio", "mute").out)
        self.assertEqual(self.device.get(["volume", "3"]), 0)
        self.assertEqual(self.ok("audio", "mute").out,
                         "Audio muted (the volume was already 0, so none was saved; unmute sets the default volume, "
                         "8)\n")
        self.assertEqual(self.pre_mute_files(), [])
        self.assertEqual(self.ok("audio", "unmute").out,
                         "Audio unmuted (no volume was saved by a mute; set to the default volume, 8)\n")
        self.assertEqual(self.device.get(["volume", "3"]), 8)

    def test_level_checks(self):
        before = len(self.commands())
        r = self.fails(1, "audio", "set", "16")
        self.assertEqual(r.err, "Error: Audio operation failed: Volume must be 0-15, got 16\n")
        self.assertEqual(len(self.commands()), before)
        self.fails(2, "audio", "set", "-1")
        self.fails(2, "audio", "set", "loud")
        self.fails(2, "audio", "set")
        self.fails(2, "audio")


class AudioCliBackend(CliBackend, AudioTests, DeviceCase):
    pass


class AudioProtocolBackend(ProtocolBackend, AudioTests, DeviceCase):
    pass


class AudioNoDevice(NoDeviceCase):
    def test_fails_without_a_device(self):
        self.fails_without_device(["audio", "status"], "ADB error: ")
        self.fails_without_device(["audio", "set", "3"], "Audio operation failed: Failed to set volume: ")
        self.fails_without_device(["audio", "mute"], "Audio operation failed: Failed to mute: ")
        self.fails_without_device(["audio", "unmute"], "Audio operation failed: Failed to unmute: ")


class CastingOnThisHost(QlixTestCase):
    assertGolden = golden_check
    """Linux: the client is macOS-only, so both flows refuse to run, and the
    fake `open` and `osascript` placed on PATH are never started."""

    def setUp(self):
        super().setUp()
        self.bin = os.path.join(self.tmp, "bin")
        os.makedirs(self.bin)
        for name in ("open", "osascript"):
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write(textwrap.dedent("""\
                    #!/bin/sh
                    echo "$0 $*" >> "%s/calls"
                    """ % self.tmp))
            os.chmod(path, 0o755)
        self.env["PATH"] = self.bin + ":" + self.env["PATH"]

    def calls(self):
        path = os.path.join(self.tmp, "calls")
        return open(path).read() if os.path.exists(path) else ""

    def test_not_installed(self):
        r = self.qlix("casting", "start")
        self.assertEqual(r.returncode, 1)
        self.assertGolden("casting", "start_not_installed.stderr", r.stderr)
        # Regression: on this host the advice was "qlix tools install
        # quorvel", which answers that it is not available here.
        self.assertEqual(r.stderr, "Error: Casting failed\n\nCaused by:\n"
                                   "    Failed to launch Quorvel: Quorvel is only available on macOS\n")

    def test_refused_on_this_host(self):
        bundle = os.path.join(self.tmp, "Apps", "Quorvel.app")
        os.makedirs(os.path.join(bundle, "Contents", "MacOS"))
        os.makedirs(os.path.join(self.config_dir, "tools"))
        with open(os.path.join(self.config_dir, "tools", "manifest.json"), "w") as f:
            json.dump({"tools": {"quorvel": {"alias": "quorvel", "display_name": "Quorvel", "version": "1",
                                             "install_path": bundle, "installed_at": "2025-01-02T03:04:05Z"}}}, f)
        for word in ("casting", "cast"):
            with self.subTest(word):
                r = self.qlix(word, "start", "--panel", "com.example.panel", "--", "--extra")
                self.assertEqual((r.returncode, r.stdout), (1, ""))
                self.assertEqual(r.stderr, "Error: Casting failed\n\nCaused by:\n"
                                           "    Failed to launch Quorvel: Quorvel is only available on macOS\n")
                r = self.qlix(word, "stop")
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, "Error: Stopping casting failed\n\nCaused by:\n"
                                           "    Failed to stop Quorvel: Quorvel is only available on macOS\n")
        self.assertEqual(self.calls(), "")

    def test_usage_errors_exit_2(self):
        for args in (["casting"], ["cast"], ["casting", "start", "--panel"], ["casting", "pause"],
                     ["casting", "start", "foo"]):
            with self.subTest(args):
                self.assertEqual(self.qlix(*args).returncode, 2)
        r = self.qlix("casting", "start", "foo")
        self.assertTrue(r.stderr.startswith('error: The following argument was not expected: foo (arguments for '
                                            'Quorvel go after "--")\n'), r.stderr)


if __name__ == "__main__":
    unittest.main()
