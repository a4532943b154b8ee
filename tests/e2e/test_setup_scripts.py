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
  -S) mkdir -p "$4"; : > "$4/build.ninja"; tree="$4"
      [ -f "$tree/CMakeCache.txt" ] || echo "QLIX_WERROR:BOOL=OFF" > "$tree/CMakeCache.txt" ;;
  *) tree="$1" ;;
esac
# The cache keeps a -DQLIX_WERROR given on any configure.
for arg in "$@"; do
  case "$arg" in -DQLIX_WERROR=*) echo "QLIX_WERROR:BOOL=${arg#-DQLIX_WERROR=}" > "$tree/CMakeCache.txt" ;; esac
done
"""

FAKE_CTEST = """#!/bin/sh
echo "100% tests passed, 0 tests failed out of 0"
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

    def test_both_commands_share_one_configuration_and_ci_makes_warnings_errors(self):
        bindir = os.path.join(self.tmp, "bin")
        os.makedirs(bindir)
        for name, text in (("cmake", FAKE_CMAKE), ("ctest", FAKE_CTEST), ("npm", "#!/bin/sh\n")):
            with open(os.path.join(bindir, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(bindir, name), 0o755)
        build = os.path.join(self.tmp, "build")
        log = os.path.join(self.tmp, "cmake.log")
        env = dict(os.environ, PATH=bindir + os.pathsep + os.environ["PATH"], QLIX_BUILD_DIR=build, CMAKE_LOG=log)
        env.pop("QLIX_WERROR", None)

        def run(*argv, **extra):
            r = subprocess.run([os.path.join(SOURCE_DIR, *argv)], env=dict(env, **extra), capture_output=True,
                               text=True, timeout=120)
            if r.returncode != 0 and "These Debian packages are missing" in r.stderr:
                self.skipTest("packages of scripts/packages.txt are missing here")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            with open(log) as f:
                calls = f.read().splitlines()
            os.remove(log)
            return [c for c in calls if not c.startswith("--build")]

        def werror():
            with open(os.path.join(build, "CMakeCache.txt")) as f:
                return f.read().strip()

        # The README's two commands, in order: the second configures nothing
        # again, so it rebuilds nothing the first built.
        first = run("scripts", "qlix")
        self.assertEqual(len(first), 1, first)
        self.assertEqual(run("scripts", "test"), [])
        self.assertEqual(werror(), "QLIX_WERROR:BOOL=OFF")
        # CI turns warnings into errors, once; later runs keep the tree's setting.
        self.assertEqual(run(".ci", "run"), ["%s -DQLIX_WERROR=ON" % build])
        self.assertEqual(run("scripts", "test"), [])
        self.assertEqual(run(".ci", "run"), [])
        self.assertEqual(werror(), "QLIX_WERROR:BOOL=ON")
        # Asked for explicitly, the setting changes.
        self.assertEqual(run("scripts", "qlix", QLIX_WERROR="off"), ["%s -DQLIX_WERROR=OFF" % build])


if __name__ == "__main__":
    unittest.main()
