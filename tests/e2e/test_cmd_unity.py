"""End-to-end tests of `qlix unity`: the hub's editor commands against a hub
stand-in named by UNITY_HUB_PATH, the project registry under a temporary
HOME, and opening and closing projects with a compiled editor stand-in whose
process is named "Unity"."""

import json
import os
import re
import shutil
import signal
import subprocess
import time
import unittest

from qlix_run import BINARY, QlixTestCase

STANDIN = os.environ.get("UNITY_EDITOR_STANDIN", "")
VERSION = "2022.3.10f1"

HUB = """#!/bin/sh
printf '%s\\n' "$*" >> "$HUB_LOG"
case "$3 $4" in
  "editors --installed") printf '%s' "$HUB_INSTALLED" ;;
  "editors --releases") printf 'Available releases:\\n6000.0.1f1\\n2022.3.20f1, x64\\n' ;;
  *) echo "hub progress line"; exit "${HUB_EXIT:-0}" ;;
esac
"""


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


@unittest.skipUnless(BINARY and os.path.exists(BINARY), "QLIX_BINARY is not built")
class UnityEditorsTest(QlixTestCase):
    def setUp(self):
        super().setUp()
        self.hub = os.path.join(self.tmp, "hub")
        with open(self.hub, "w") as f:
            f.write(HUB)
        os.chmod(self.hub, 0o755)
        self.log = os.path.join(self.tmp, "hub.log")
        self.env.update({"UNITY_HUB_PATH": self.hub, "HUB_LOG": self.log,
                         "HUB_INSTALLED": "2022.3.20f1 , installed at /opt/u/2022.3.20f1\n6000.0.1f1\n"})

    def hub_calls(self):
        with open(self.log) as f:
            return f.read().splitlines()

    def test_listing(self):
        r = self.qlix("unity", "editors")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([line.rstrip() for line in r.stdout.splitlines()[2:4]],
                         ["2022.3.20f1  /opt/u/2022.3.20f1", "6000.0.1f1   \u2014"])
        r = self.qlix("unity", "editors", "ls", "--json")
        self.assertEqual(json.loads(r.stdout), [{"version": "2022.3.20f1", "location": "/opt/u/2022.3.20f1"},
                                                {"version": "6000.0.1f1"}])
        r = self.qlix("unity", "editors", "releases", "--format", "plain")
        self.assertEqual(r.stdout, "6000.0.1f1\n2022.3.20f1\n")
        self.assertEqual(self.hub_calls(), ["-- --headless editors --installed"] * 2 + ["-- --headless editors --releases"])
        r = self.qlix("unity", "editors", "list", "--json", env={"HUB_INSTALLED": "Nothing here\n"})
        self.assertEqual(r.stdout, "No editors installed. Use Unity Hub or `qlix unity editors releases` to see "
                                   "available versions.\n")

    def test_install_and_add_modules(self):
        r = self.qlix("unity", "editors", "install", "2022.3.20f1", "-m", "ios", "-m", "android,webgl", "--cm")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "Installing Unity Editor 2022.3.20f1...\n  Modules: ios, android, webgl\n"
                                   "  Including child modules\n\nhub progress line\n\n"
                                   "Unity Editor 2022.3.20f1 installed successfully.\n")
        r = self.qlix("unity", "editors", "add-modules", "2022.3.20f1", env={"HUB_EXIT": "4"})
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "Adding modules to Unity Editor 2022.3.20f1...\n  Modules: \n\nhub progress line\n")
        self.assertIn("Error: Failed to install modules. Is editor version 2022.3.20f1 installed?", r.stderr)
        self.assertIn("Unity Hub command failed (exit code 4): Install command failed (see output above)", r.stderr)
        self.assertEqual(self.hub_calls(), ["-- --headless install -v 2022.3.20f1 -m ios,android,webgl --cm",
                                            "-- --headless install-modules -v 2022.3.20f1 -m "])

    def test_no_hub(self):
        r = self.qlix("unity", "editors", env={"UNITY_HUB_PATH": None})
        self.assertEqual(r.returncode, 1)
        self.assertIn("Error: Unity Hub is not installed.", r.stderr)
        r = self.qlix("unity")
        self.assertEqual(r.returncode, 2)


@unittest.skipUnless(BINARY and os.path.exists(BINARY), "QLIX_BINARY is not built")
class UnityProjectsTest(QlixTestCase):
    def setUp(self):
        super().setUp()
        self.started = os.path.join(self.tmp, "editor.log")
        self.env["UNITY_STANDIN_LOG"] = self.started
        self.addCleanup(self.kill_editors)

    def kill_editors(self):
        for pid in self.editor_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def editor_pids(self):
        if not os.path.exists(self.started):
            return []
        with open(self.started) as f:
            return [int(line.split("\t")[0]) for line in f if line.strip()]

    def project(self, rel, version=VERSION):
        path = os.path.join(self.tmp, rel)
        os.makedirs(os.path.join(path, "Assets"))
        os.makedirs(os.path.join(path, "ProjectSettings"))
        with open(os.path.join(path, "ProjectSettings", "ProjectVersion.txt"), "w") as f:
            f.write("m_EditorVersion: %s\nm_EditorVersionWithRevision: %s (abc)\n" % (version, version))
        return path

    def install_editor(self, version=VERSION):
        if not STANDIN or not os.path.exists(STANDIN):
            self.skipTest("the editor stand-in is not built")
        target = os.path.join(self.home, "Unity", "Hub", "Editor", version, "Editor", "Unity")
        os.makedirs(os.path.dirname(target))
        shutil.copy(STANDIN, target)
        return target

    def test_list_reads_the_registry_or_scans(self):
        a = self.project("code/a")
        self.project("code/x/y/deep/b")  # four levels below "code"
        hub = os.path.join(self.home, ".config", "UnityHub")
        os.makedirs(hub)
        with open(os.path.join(hub, "projects-v1.json"), "w") as f:
            json.dump({"data": {a: {}, "/gone/project": {"version": "2021.1.1f1"}}}, f)
        r = self.qlix("unity", "projects", "--format", "plain")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "/gone/project\t2021.1.1f1\tfalse\n%s\t%s\tfalse\n" % (a, VERSION))
        r = self.qlix("unity", "projects", "list", os.path.join(self.tmp, "code"), "--json")
        self.assertEqual(json.loads(r.stdout), [{"path": a, "editor_version": VERSION, "running": False}])
        r = self.qlix("unity", "projects", "list", os.path.join(self.tmp, "code"), "--depth", "4", "--json")
        self.assertEqual(len(json.loads(r.stdout)), 2)
        # A depth is a whole number: anything else is a usage error.
        for depth in ("1.5", "-1", "3x", "", "1e2"):
            with self.subTest(depth=depth):
                r = self.qlix("unity", "projects", "list", os.path.join(self.tmp, "code"), "--depth", depth)
                self.assertEqual((r.returncode, r.stdout), (2, ""), r.stderr)
                self.assertIn("--depth", r.stderr)
        r = self.qlix("unity", "projects", "list", os.path.join(a, "Assets", "..", "ProjectSettings",
                                                                "ProjectVersion.txt"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("Error: Not a directory: " + os.path.join(a, "ProjectSettings", "ProjectVersion.txt"), r.stderr)
        self.assertEqual(self.qlix("unity", "projects", "list", self.home, "--json").stdout, "[]\n")

    def test_open_status_and_a_graceful_close(self):
        editor = self.install_editor()
        p = self.project("game with space")
        r = self.qlix("unity", "projects", "open", p, "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        opened = json.loads(r.stdout)
        self.assertEqual(list(opened), ["pid", "editor_version", "project_path", "editor_path"])
        self.assertEqual(opened["editor_path"], editor)
        self.assertEqual(opened["project_path"], os.path.realpath(p))
        with open(self.started) as f:
            self.assertEqual(f.read(), "%d\t-projectPath\t%s\n" % (opened["pid"], os.path.realpath(p)))
        with open("/proc/%d/stat" % opened["pid"]) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        self.assertEqual(int(fields[3]), opened["pid"])  # a session of its own

        r = self.qlix("unity", "projects", "open", p)
        self.assertEqual(r.returncode, 1)
        self.assertIn("Unity Editor is already running for project: %s\nPID: %d" % (os.path.realpath(p), opened["pid"]),
                      r.stderr)
        self.assertEqual(len(self.editor_pids()), 1)

        r = self.qlix("unity", "projects", "status", p, "--json")
        self.assertEqual(json.loads(r.stdout), {"project_path": p, "running": True})
        r = self.qlix("unity", "projects", "status", "--format", "plain")
        self.assertEqual(r.stdout, "%d\t%s\t%s\n" % (opened["pid"], os.path.realpath(p), VERSION))
        r = self.qlix("unity", "projects", "list", self.tmp, "--json")
        self.assertTrue(json.loads(r.stdout)[0]["running"])

        r = self.qlix("unity", "projects", "close", p)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "Closed Unity Editor gracefully (PID %d) for project: %s\n"
                         % (opened["pid"], os.path.realpath(p)))
        self.assertFalse(alive(opened["pid"]))
        r = self.qlix("unity", "projects", "status", p)
        self.assertEqual(r.stdout, "Unity is not running for: %s\n" % p)
        r = self.qlix("unity", "projects", "close", p)
        self.assertEqual(r.returncode, 1)
        self.assertIn("No Unity Editor instance found for project: " + os.path.realpath(p), r.stderr)
        for fmt, text in (([], "No Unity Editor instances running.\n"), (["--json"], "[]\n")):
            self.assertEqual(self.qlix("unity", "projects", "close", *fmt).stdout, text)

    def open_stuck_editor(self):
        """Opens a project in an editor that ignores SIGTERM; its path and pid."""
        self.install_editor()
        p = self.project("stuck")
        r = self.qlix("unity", "projects", "open", p, "--no-wait", "--json", env={"UNITY_STANDIN_IGNORE_TERM": "1"})
        self.assertEqual(r.returncode, 0, r.stderr)
        pid = json.loads(r.stdout)["pid"]
        deadline = time.time() + 10
        while time.time() < deadline and not os.path.exists(self.started):
            time.sleep(0.05)
        return p, pid

    def test_an_editor_that_ignores_sigterm_is_killed_after_the_grace_period(self):
        p, pid = self.open_stuck_editor()
        start = time.time()
        r = self.qlix("unity", "projects", "close", p, "--json")
        took = time.time() - start
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout), {"pid": pid, "project_path": os.path.realpath(p), "graceful": False})
        self.assertGreater(took, 9.5)
        self.assertLess(took, 20)
        deadline = time.time() + 5
        while time.time() < deadline and alive(pid):
            time.sleep(0.05)
        self.assertFalse(alive(pid))

    def test_ctrl_c_ends_the_grace_period_of_a_close(self):
        # The editor ignores SIGTERM; Ctrl-C during the wait ends the close
        # quietly with the signal's status, leaving the editor unkilled.
        p, pid = self.open_stuck_editor()
        for args in (["close", p], ["close"]):
            with self.subTest(args=args):
                proc = subprocess.Popen([BINARY, "unity", "projects", *args], env=dict(self.env),
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                try:
                    time.sleep(1)
                    self.assertIsNone(proc.poll(), "the close waits for the editor")
                    proc.send_signal(signal.SIGINT)
                    out, err = proc.communicate(timeout=5)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.communicate()
                self.assertEqual(proc.returncode, 130, err)
                self.assertEqual(out, "")
                self.assertTrue(alive(pid))

    def test_close_all_names_an_editor_without_a_project(self):
        editor = self.install_editor()
        p = subprocess.Popen([editor], env=dict(self.env), stdin=subprocess.DEVNULL)
        self.addCleanup(p.kill)
        deadline = time.time() + 10
        while time.time() < deadline and not os.path.exists(self.started):
            time.sleep(0.05)
        r = self.qlix("unity", "projects", "status", "--json")
        self.assertEqual(json.loads(r.stdout), [{"pid": p.pid, "project_path": "\u2014", "editor_version": VERSION}])
        r = self.qlix("unity", "projects", "close")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "Closed 1 Unity Editor instance(s):\n  PID %d (gracefully) \u2014 "
                                   "(unknown project, PID %d)\n" % (p.pid, p.pid))
        self.assertEqual(p.wait(timeout=5), -signal.SIGTERM)

    def test_open_refuses_what_it_cannot_run(self):
        self.install_editor()
        cases = [
            (os.path.join(self.tmp, "missing"), "Not a Unity project: " + os.path.join(self.tmp, "missing")),
            # A version that would name a program outside the editors' folder.
            (self.project("evil", version="../../../../../../bin/sh"), "Could not parse editor version from"),
            (self.project("other", version="2019.1.1f1"), "Unity editor version 2019.1.1f1 is not installed."),
        ]
        for path, text in cases:
            with self.subTest(path=path):
                r = self.qlix("unity", "projects", "open", path, "--no-wait")
                self.assertEqual(r.returncode, 1)
                self.assertIn(text, r.stderr)
        self.assertEqual(self.editor_pids(), [])

    def test_commands_named_in_messages_exist(self):
        # Each "`qlix ...`" a message suggests parses as a command.
        self.install_editor()
        r = self.qlix("unity", "projects", "open", self.project("other", version="2019.1.1f1"), "--no-wait")
        self.assertIn("run `qlix unity editors install 2019.1.1f1`.", r.stderr)
        no_hub = self.qlix("unity", "editors", env={"UNITY_HUB_PATH": None})
        self.assertIn("or run `qlix tools install unity-hub`.", no_hub.stderr)
        for text in (r.stderr, no_hub.stderr):
            for suggested in re.findall(r"`qlix ([^`]*)`", text):
                with self.subTest(suggested=suggested):
                    words = suggested.split()
                    h = self.qlix(*words, "--help")
                    self.assertEqual(h.returncode, 0, h.stdout + h.stderr)


if __name__ == "__main__":
    unittest.main()
