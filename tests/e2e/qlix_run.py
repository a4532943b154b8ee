"""Runs the built qlix binary for end-to-end tests, each in its own HOME and
configuration directory."""
import os
import shutil
import subprocess
import tempfile
import unittest

BINARY = os.environ.get("QLIX_BINARY", "")
# The test build: the shipped program with the test seam (the telemetry,
# consent and documentation addresses follow their variables to loopback
# peers) and the test-only agent tools. A case that needs it sets
# `program = TEST_BINARY`.
TEST_BINARY = os.environ.get("QLIX_TEST_BINARY", "")


class QlixTestCase(unittest.TestCase):
    program = None  # the program `qlix` runs: BINARY unless a case names another

    def setUp(self):
        if not BINARY or not os.path.exists(BINARY):
            self.fail("QLIX_BINARY does not name the built qlix")
        if self.program is not None and not os.path.exists(self.program):
            self.fail("%r is not built" % self.program)
        self.tmp = tempfile.mkdtemp(prefix="qlix-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.config_dir = os.path.join(self.tmp, "config")
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "QLIX_CONFIG_DIR": self.config_dir,
            "QLIX_DISABLE_TELEMETRY": "1",
            "LANG": "C.UTF-8",
        }

    def qlix(self, *args, env=None, binary=None, input_text=None, timeout=60):
        full_env = dict(self.env)
        for key, value in (env or {}).items():
            if value is None:
                full_env.pop(key, None)
            else:
                full_env[key] = value
        return subprocess.run(
            [binary or self.program or BINARY, *args],
            env=full_env,
            input=input_text,
            capture_output=True,
            text=True,
            timeout=timeout,
        )
