"""scripts/qlix, the README's first command: it builds both programs before
running qlix. A recording cmake on PATH stands in for the build."""
import os
import subprocess
import unittest

from qlix_run import QlixTestCase

SOURCE_DIR = os.environ.get("QLIX_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))

FAKE_CMAKE = """#!/bin/sh
echo "$@" >> "$CMAKE_LOG"
case "$1" in
  --build)
    mkdir -p "$2/src"
    printf '#!/bin/sh\\necho "ran qlix $*"\\n' > "$2/src/qlix"
    chmod +x "$2/src/qlix" ;;
  -S) mkdir -p "$4"; : > "$4/build.ninja" ;;
esac
"""


class SetupScriptTest(QlixTestCase):
    def test_first_command_builds_qlix_and_the_agent_server(self):
        bindir = os.path.join(self.tmp, "bin")
        os.makedirs(bindir)
        with open(os.path.join(bindir, "cmake"), "w") as f:
            f.write(FAKE_CMAKE)
        os.chmod(os.path.join(bindir, "cmake"), 0o755)
        build = os.path.join(self.tmp, "build")
        log = os.path.join(self.tmp, "cmake.log")
        env = dict(os.environ, PATH=bindir + os.pathsep + os.environ["PATH"], QLIX_BUILD_DIR=build, CMAKE_LOG=log)
        r = subprocess.run([os.path.join(SOURCE_DIR, "scripts", "qlix"), "--version"], env=env,
                           capture_output=True, text=True, timeout=60)
        if r.returncode != 0 and "These Debian packages are missing" in r.stderr:
            self.skipTest("packages of scripts/packages.txt are missing here")
        self.assertEqual((r.returncode, r.stdout), (0, "ran qlix --version\n"), r.stderr)
        with open(log) as f:
            calls = f.read().splitlines()
        self.assertEqual(calls[-1], "--build %s --target qlix nuvik-dev-mcp" % build)


if __name__ == "__main__":
    unittest.main()
