"""End-to-end tests of `qlix config`: the built binary against a temporary
configuration directory, with fake adb executables so the machine's own adb
never takes part."""

import json
import os
import shutil
import stat
import subprocess
import tempfile
import textwrap
import unittest

BINARY = os.environ.get("QLIX_BINARY", "")


def write_script(path, body, mode=0o755):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + textwrap.dedent(body))
    os.chmod(path, mode)


@unittest.skipUnless(BINARY and os.path.exists(BINARY), "QLIX_BINARY is not built")
class ConfigCommandTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qlix-e2e-config-")
        self.cfg = os.path.join(self.tmp, "cfg")
        self.config_json = os.path.join(self.cfg, "config.json")
        os.makedirs(os.path.join(self.tmp, "home"))
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith("QLIX_") and k not in ("ANDROID_SERIAL", "ANDROID_HOME")}
        self.env.update({"QLIX_CONFIG_DIR": self.cfg, "HOME": os.path.join(self.tmp, "home"),
                         "QLIX_DISABLE_TELEMETRY": "1"})
        # A fake adb that leaves a mark each time it runs.
        self.adb = os.path.join(self.tmp, "fake-adb")
        write_script(self.adb, """\
            touch "$0.ran"
            [ "$1" = version ] && echo "Android Debug Bridge version 1.0.41" && echo "Version 35.0.0"
            """)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def qlix(self, *args, **env):
        merged = dict(self.env)
        for key, value in env.items():
            if value is None:
                merged.pop(key, None)
            else:
                merged[key] = value
        p = subprocess.run([BINARY, *args], env=merged, capture_output=True, timeout=60)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def read_config(self):
        with open(self.config_json) as f:
            return f.read()

    def write_config(self, text):
        os.makedirs(self.cfg, exist_ok=True)
        with open(self.config_json, "w") as f:
            f.write(text)

    def test_list_and_show_text(self):
        for word in ("list", "show"):
            with self.subTest(word):
                rc, out, err = self.qlix("config", word, QLIX_ADB_PATH=self.adb)
                self.assertEqual(rc, 0, err)
                self.assertEqual(out, "Config file: %s\n\n"
                                      "adb_path:       (auto-detect)\n"
                                      "default_device: (not set)\n"
                                      "output_format:  table\n"
                                      "color:          true\n" % self.config_json)
                self.assertEqual(err, "                \u2192 %s\n" % self.adb)
        self.assertFalse(os.path.exists(self.config_json), "list must not write the file")

    def test_list_json(self):
        self.write_config('{"default_device": "STORED", "color": false}')
        rc, out, err = self.qlix("--json", "config", "list", QLIX_ADB_PATH=self.adb, ANDROID_SERIAL="AS1")
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.endswith("}\n"))
        doc = json.loads(out)
        self.assertEqual(out, json.dumps(doc, indent=2, sort_keys=True, ensure_ascii=False) + "\n")
        self.assertEqual(doc, {
            "config_file": self.config_json,
            "settings": {
                "adb_path": {"configured": None, "effective": self.adb, "source": "QLIX_ADB_PATH env"},
                "color": False,
                "default_device": {"configured": "STORED", "effective": "AS1", "source": "ANDROID_SERIAL env"},
                "output_format": "table",
            },
        })
        self.assertEqual(err, "")

    def test_set_and_get_values(self):
        rc, out, err = self.qlix("config", "set", "color", "YES")
        self.assertEqual((rc, out), (0, "color set to: true\n"), err)
        rc, out, err = self.qlix("config", "set", "output-format", "Plain")
        self.assertEqual((rc, out), (0, "output_format set to: Plain\n"), err)
        rc, out, err = self.qlix("config", "set", "default-device", "1WMHH")
        self.assertEqual((rc, out), (0, "default_device set to: 1WMHH\n"), err)
        self.assertEqual(self.read_config(),
                         '{\n  "default_device": "1WMHH",\n  "output_format": "plain",\n  "color": true\n}')
        self.assertEqual(self.qlix("config", "get", "output-format")[:2], (0, "plain\n"))
        self.assertEqual(self.qlix("config", "get", "color", "--json")[:2],
                         (0, '{\n  "key": "color",\n  "value": true\n}\n'))
        rc, out, err = self.qlix("config", "get", "default-device")
        self.assertEqual((rc, out, err), (0, "1WMHH\n", "Source: config\n"))

        rc, out, err = self.qlix("config", "reset", "output-format")
        self.assertEqual((rc, out), (0, "output_format reset to: table\n"), err)
        rc, out, err = self.qlix("config", "reset", "default-device")
        self.assertEqual((rc, out), (0, "default_device reset. No default device set.\n"), err)
        self.assertEqual(self.read_config(), '{\n  "output_format": "table",\n  "color": true\n}')

    def test_set_and_reset_keep_members_they_do_not_know(self):
        # A sign-in token and settings of other versions share the file; a
        # set or reset must not log the user out or lose them.
        self.write_config('{"user_token": "tok-kept", "theme": {"dark": true, "size": 12345678901234567890123},'
                          ' "offset": -0, "color": false}')
        os.chmod(self.config_json, 0o600)
        env = {"QLIX_NO_KEYRING": "1"}
        for args in (("set", "default-device", "1WMHH"), ("set", "color", "on"), ("reset", "default-device")):
            with self.subTest(args):
                rc, out, err = self.qlix("config", *args, **env)
                self.assertEqual(rc, 0, err)
                text = self.read_config()
                self.assertIn('  "user_token": "tok-kept",\n  "theme": {\n    "dark": true,\n'
                              '    "size": 12345678901234567890123\n  },\n  "offset": -0\n}', text)
                self.assertEqual(stat.S_IMODE(os.stat(self.config_json).st_mode), 0o600)
                rc, out, err = self.qlix("auth", "status", "--quick", **env)
                self.assertEqual((rc, out), (0, "Authentication: ✓ Authenticated\nToken source: auth/config file\n"),
                                 err)
        self.assertEqual(json.loads(self.read_config())["color"], True)

    def test_validation_failures_leave_the_file_alone(self):
        self.write_config('{"color": false}')
        cases = [
            (("color", "maybe"), "Invalid value for color: maybe. Valid values: true, false, 1, 0, yes, no, on, off"),
            (("output-format", "xml"), "Invalid output format: xml. Valid values: table, json, plain"),
            (("default-device", ""), "Device ID cannot be empty"),
            (("adb-path", "/no/such/file"), "Path does not exist: /no/such/file"),
        ]
        for args, message in cases:
            with self.subTest(args):
                rc, out, err = self.qlix("config", "set", *args)
                self.assertEqual(rc, 1, err)
                self.assertEqual(out, "")
                self.assertIn("Error: " + message + "\n", err)
                self.assertEqual(self.read_config(), '{"color": false}')

    def test_bad_key_is_a_usage_error(self):
        rc, out, err = self.qlix("config", "get", "adb_path")
        self.assertEqual(rc, 2)
        self.assertEqual(out, "")
        for key in ("adb-path", "default-device", "output-format", "color"):
            self.assertIn(key, err)

    def test_default_device_sources(self):
        rc, out, err = self.qlix("config", "get", "default-device")
        self.assertEqual((rc, out, err), (0, "(not set)\n", ""))
        rc, out, err = self.qlix("config", "get", "default-device", "--json")
        self.assertEqual((rc, out), (0, '{\n  "key": "default_device",\n  "source": "not set",\n  "value": null\n}\n'))
        # An empty variable names no headset for any command, so the one
        # shown is the next one down, with its source.
        rc, out, err = self.qlix("config", "get", "default-device", QLIX_DEVICE="", ANDROID_SERIAL="AS1")
        self.assertEqual((rc, out, err), (0, "AS1\n", "Source: ANDROID_SERIAL env\n"))
        rc, out, err = self.qlix("config", "get", "default-device", "--json", QLIX_DEVICE="", ANDROID_SERIAL="")
        self.assertEqual((rc, json.loads(out)), (0, {"key": "default_device", "source": "not set", "value": None}))
        rc, out, err = self.qlix("--json", "config", "list", QLIX_DEVICE="", ANDROID_SERIAL="AS1")
        self.assertEqual(rc, 0, err)
        self.assertEqual(json.loads(out)["settings"]["default_device"],
                         {"configured": None, "effective": "AS1", "source": "ANDROID_SERIAL env"})

    def test_adb_path_commands(self):
        rc, out, err = self.qlix("config", "set-adb-path", self.adb)
        self.assertEqual(rc, 0, err)
        self.assertEqual(err, "Verified ADB: Android Debug Bridge version 1.0.41\n")
        self.assertEqual(out, "adb_path set to: %s\n" % self.adb)

        os.remove(self.adb + ".ran")
        rc, out, err = self.qlix("config", "get", "adb-path", "--json")
        self.assertEqual((rc, json.loads(out)), (0, {"key": "adb_path", "source": "config", "value": self.adb}))
        self.assertFalse(os.path.exists(self.adb + ".ran"), "JSON output must not run the version query")

        for args in (("get", "adb-path"), ("get-adb-path",)):
            with self.subTest(args):
                rc, out, err = self.qlix("config", *args)
                self.assertEqual((rc, out), (0, self.adb + "\n"), err)
                self.assertEqual(err, "Source: config\nVersion: Android Debug Bridge version 1.0.41\n")

        # With QLIX_ADB_PATH naming the fake, the reset finds it again.
        rc, out, err = self.qlix("config", "reset-adb-path", QLIX_ADB_PATH=self.adb)
        self.assertEqual((rc, out), (0, "adb_path reset. Auto-detected: %s\n" % self.adb), err)
        self.assertEqual(self.read_config(), '{\n  "output_format": "table",\n  "color": true\n}')
        rc, out, err = self.qlix("config", "get", "adb-path", "--json", QLIX_ADB_PATH=self.adb)
        self.assertEqual(json.loads(out)["source"], "auto-detected")

    def test_adb_that_cannot_run_is_refused(self):
        plain = os.path.join(self.tmp, "plain-adb")
        write_script(plain, "exit 0\n", mode=0o644)
        rc, out, err = self.qlix("config", "set", "adb-path", plain)
        self.assertEqual(rc, 1)
        self.assertIn("Error: Failed to execute ADB at %s: " % plain, err)
        self.assertFalse(os.path.exists(self.config_json))

    def test_unreadable_settings_are_reported(self):
        self.write_config('{"output_format": "TABLE"}')
        rc, out, err = self.qlix("config", "get", "color")
        self.assertEqual((rc, out), (1, ""))
        self.assertIn("Error: Failed to parse config file %s: unknown variant `TABLE`" % self.config_json, err)
        self.assertIn("Caused by:", err)


if __name__ == "__main__":
    unittest.main()
