"""Shared set-up of the device command tests: the stand-in headset on a
private adb server, qlix pointed at it through either backend, and golden
output files.

A test class mixes its cases with `ExternalBackend` (QLIX_USE_ADB=1, the
adb executable) or `ProtocolBackend` (QLIX_USE_ADB unset, the built-in
client). While the built-in client is missing from the build, the protocol
classes are skipped with the reason; they run unchanged once it is there.
"""
import contextlib
import fnmatch
import json
import os
import re
import sys
import unittest

from qlix_run import QlixTestCase

SOURCE_DIR = os.environ.get("QLIX_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
STANDIN_DIR = os.path.join(SOURCE_DIR, "tests", "standin")
GOLDEN_DIR = os.path.join(SOURCE_DIR, "tests", "e2e", "golden")
sys.path.insert(0, STANDIN_DIR)

from harness import Harness  # noqa: E402

PROTOCOL_MISSING = "The built-in ADB protocol client is not available in this build"

# The fixtures every device command test loads: controllers and proximity
# dumps, the multi-window dumps, and a log buffer with tags X and Unity.
DEVICE_FIXTURES = [
    os.path.join(STANDIN_DIR, "fixtures", "features", "device.json"),
    os.path.join(STANDIN_DIR, "fixtures", "features", "windows.json"),
    os.path.join(STANDIN_DIR, "fixtures", "features", "logcat.json"),
]


def fixture(*parts):
    return os.path.join(STANDIN_DIR, "fixtures", *parts)


class StandinCase(QlixTestCase):
    """One stand-in (or none, with `devices = 0`) per test class."""

    devices = 1
    fixtures = DEVICE_FIXTURES
    use_external_adb = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not os.path.exists("/usr/bin/adb"):
            raise unittest.SkipTest("Debian's adb (/usr/bin/adb) is not installed")
        cls.harness = Harness(devices=cls.devices, fixtures=list(cls.fixtures))
        try:
            cls.harness.start()
        except BaseException:
            cls.harness.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.harness.stop()
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        h = self.harness
        self.env["HOME"] = h.home
        self.env["ANDROID_ADB_SERVER_PORT"] = str(h.adb_port)
        adb_dir = os.path.dirname(h.adb_path)
        self.env["PATH"] = adb_dir + os.pathsep + self.env["PATH"]
        if self.use_external_adb:
            self.env["QLIX_USE_ADB"] = "1"
        else:
            self.env.pop("QLIX_USE_ADB", None)
            probe = self.qlix("adb", "devices")
            if PROTOCOL_MISSING in probe.stderr:
                self.skipTest("the built-in ADB protocol client is not part of this build yet")
        self.serial = h.serial if self.devices else None

    # --- running qlix ---------------------------------------------------------------------

    def q(self, *args, **kw):
        """qlix with --device set to the stand-in."""
        return self.qlix("--device", self.serial, *args, **kw)

    def ok(self, *args, **kw):
        r = self.q(*args, **kw)
        self.assertEqual(r.returncode, 0, "qlix %s failed:\n%s" % (" ".join(args), r.stderr))
        return r

    def json_of(self, text):
        """Strict decoding: a member given twice is a failure."""
        def pairs(items):
            keys = [k for k, _ in items]
            self.assertEqual(len(keys), len(set(keys)), "duplicate member in %s" % keys)
            return dict(items)
        return json.loads(text, object_pairs_hook=pairs)

    def key_order(self, text):
        return [k for k, _ in json.loads(text, object_pairs_hook=lambda items: items)]

    # --- the stand-in ---------------------------------------------------------------------

    @property
    def device(self):
        return self.harness.device

    def device_commands(self):
        """The command lines the headset ran so far."""
        out = []
        for entry in self.device.get("commands") or []:
            out.append(entry["command"] if isinstance(entry, dict) else entry)
        return out

    def new_commands(self, before):
        return self.device_commands()[len(before):]

    @contextlib.contextmanager
    def answering(self, glob, **answer):
        """Within the block, the command lines that match `glob` get `answer`,
        also those the fixture answers exactly (set aside meanwhile)."""
        commands = self.device.get(["fixture", "commands"]) or {}
        self.device.set(["fixture", "commands"], {k: v for k, v in commands.items()
                                                  if not fnmatch.fnmatchcase(k, glob)})
        self.device.pattern(glob=glob, **answer)
        try:
            yield
        finally:
            self.device.unpattern(glob=glob)
            self.device.set(["fixture", "commands"], commands)

    # --- golden files ---------------------------------------------------------------------

    def assert_golden(self, name, text):
        """Compares `text` (the serial replaced by {serial}) with
        golden/NAME; QLIX_UPDATE_GOLDEN=1 writes the file instead."""
        if self.serial:
            text = text.replace(self.serial, "{serial}")
        text = re.sub(r"transport_id:\d+", "transport_id:{tid}", text)
        text = re.sub(r'"transport_id": "\d+"', '"transport_id": "{tid}"', text)
        path = os.path.join(GOLDEN_DIR, name)
        if os.environ.get("QLIX_UPDATE_GOLDEN") == "1":
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            return
        with open(path, encoding="utf-8") as f:
            expected = f.read()
        self.assertEqual(text, expected, "output differs from golden/%s" % name)


class ExternalBackend:
    use_external_adb = True


class ProtocolBackend:
    use_external_adb = False
