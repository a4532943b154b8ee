"""Support of the end-to-end tests of the device command groups: the real
qlix binary against Debian's adb server with one stand-in headset attached,
through either backend, plus golden-output comparison.

A test class names its stand-in fixtures in FIXTURES; the mixins in the test
files are combined with `CliBackend` (QLIX_USE_ADB=1, the adb executable)
and `ProtocolBackend` (QLIX_USE_ADB unset, the built-in protocol client).
While the protocol client is missing from the build, its cases skip with
the reason below; they run unchanged once it is there.

Golden files live in golden/<group>/<name>; UPDATE_GOLDEN=1 rewrites them.
"""
import os
import subprocess
import sys
import unittest

from qlix_run import BINARY, QlixTestCase

SOURCE_DIR = os.environ.get("QLIX_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "standin"))
from harness import Harness, make_dummy_apk  # noqa: E402,F401

GOLDEN_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden")
FIXTURE_DIR = os.path.join(SOURCE_DIR, "tests", "standin", "fixtures")
NO_PROTOCOL_CLIENT = "The built-in ADB protocol client is not available in this build"


def fixture(*parts):
    return os.path.join(FIXTURE_DIR, *parts)


def golden_check(test, group, name, text):
    """Compares `text` with golden/<group>/<name> (UPDATE_GOLDEN=1 writes it)."""
    path = os.path.join(GOLDEN_DIR, group, name)
    if os.environ.get("UPDATE_GOLDEN"):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    with open(path, encoding="utf-8") as f:
        test.assertEqual(text, f.read(), "golden %s/%s" % (group, name))


def start_harness(**kw):
    """A started harness for a test class (Harness's arguments); the class is
    skipped when qlix is not built."""
    if not BINARY or not os.path.exists(BINARY):
        raise unittest.SkipTest("QLIX_BINARY is not built")
    harness = Harness(**kw)
    harness.start()
    return harness


class DeviceCase(QlixTestCase):
    """One stand-in per test class; every qlix run reaches it."""

    FIXTURES = ()
    BACKEND_ENV = {}
    BACKEND = ""

    @classmethod
    def setUpClass(cls):
        cls.harness = start_harness(devices=1, fixtures=list(cls.FIXTURES))

    @classmethod
    def tearDownClass(cls):
        cls.harness.stop()

    def setUp(self):
        super().setUp()
        self.device = self.harness.device
        self.serial = self.harness.serial
        self.env.update({
            "ANDROID_ADB_SERVER_PORT": str(self.harness.adb_port),
            "HOME": self.harness.home,
        })
        for key, value in self.BACKEND_ENV.items():
            if value is None:
                self.env.pop(key, None)
            else:
                self.env[key] = value
        self.cwd = os.path.join(self.tmp, "work")
        os.makedirs(self.cwd)

    def run_qlix(self, *args, env=None, timeout=60):
        """qlix with these arguments in the test's work folder; skips the test
        while the protocol backend is missing from the build."""
        full_env = dict(self.env)
        full_env.update(env or {})
        full_env = {k: v for k, v in full_env.items() if v is not None}
        r = subprocess.run([self.program or BINARY, *args], env=full_env, cwd=self.cwd, capture_output=True,
                           timeout=timeout)
        r.out = r.stdout.decode("utf-8", "replace")
        r.err = r.stderr.decode("utf-8", "replace")
        if NO_PROTOCOL_CLIENT in r.err and self.BACKEND == "protocol":
            self.skipTest("the built-in ADB protocol client is not in this build yet")
        return r

    def ok(self, *args, **kw):
        r = self.run_qlix(*args, **kw)
        self.assertEqual(r.returncode, 0, "qlix %s\nstdout: %s\nstderr: %s" % (" ".join(args), r.out, r.err))
        return r

    def fails(self, code, *args, **kw):
        r = self.run_qlix(*args, **kw)
        self.assertEqual(r.returncode, code, "qlix %s\nstdout: %s\nstderr: %s" % (" ".join(args), r.out, r.err))
        return r

    def assertGolden(self, group, name, text):
        golden_check(self, group, name, text)

    def commands(self):
        """Every command line the headset ran, oldest first."""
        return [c["command"] if isinstance(c, dict) else c for c in self.device.state()["commands"]]

    def last_commands(self, n):
        return self.commands()[-n:]


class CliBackend:
    BACKEND = "adb"
    BACKEND_ENV = {"QLIX_USE_ADB": "1"}


class ProtocolBackend:
    BACKEND = "protocol"
    BACKEND_ENV = {"QLIX_USE_ADB": None}


class NoDeviceCase(QlixTestCase):
    """A private adb server with no headset attached."""

    @classmethod
    def setUpClass(cls):
        cls.harness = start_harness(devices=1, connect=False)

    @classmethod
    def tearDownClass(cls):
        cls.harness.stop()

    def setUp(self):
        super().setUp()
        self.env.update({"ANDROID_ADB_SERVER_PORT": str(self.harness.adb_port), "HOME": self.harness.home,
                         "QLIX_USE_ADB": "1"})

    def fails_without_device(self, args, needle, timeout=30):
        r = self.qlix(*args, timeout=timeout)
        self.assertEqual(r.returncode, 1, "qlix %s\nstdout: %s\nstderr: %s" % (" ".join(args), r.stdout, r.stderr))
        self.assertIn("Error: ", r.stderr)
        self.assertTrue(r.stderr.endswith("\n"), r.stderr)
        self.assertIn(needle, r.stderr)
        return r
