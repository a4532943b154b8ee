"""Files that several qlix processes change at once (the settings, the login
file, an editor's client configuration, the tools manifest), and what runs
killed in the middle leave behind: every change made concurrently lands,
a logout is never undone by a writer that read the file before it, and the
temporary files of a killed run go on the next run."""
import json
import os
import signal
import stat
import subprocess
import time

from qlix_run import BINARY, QlixTestCase

ADB_SCRIPT = """#!/bin/sh
[ "$1" = version ] && echo "Android Debug Bridge version 1.0.41" && echo "Version 35.0.0"
exit 0
"""


def start_time(pid):
    """Field 22 of /proc/PID/stat: the process's start in clock ticks."""
    with open("/proc/%d/stat" % pid) as f:
        text = f.read()
    return int(text[text.rindex(")") + 2:].split()[19])


class SharedFileCase(QlixTestCase):
    def setUp(self):
        super().setUp()
        self.config_json = os.path.join(self.config_dir, "config.json")
        self.auth_json = os.path.join(self.config_dir, "auth.json")
        # No credential store answers in the tests; the file is the one place.
        self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.tmp, "no-bus")
        self.env.pop("DISPLAY", None)

    def start(self, *args, cwd=None):
        return subprocess.Popen([BINARY, *args], env=self.env, cwd=cwd or self.home, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def finish(self, procs):
        for p in procs:
            p.out, p.err = p.communicate(timeout=120)
            self.assertEqual(p.returncode, 0, "%s failed:\n%s%s" % (p.args, p.out, p.err))

    def load(self, path):
        with open(path) as f:
            return json.load(f)

    def dead_tag(self):
        """The identity of a process that has ended."""
        p = subprocess.Popen(["sleep", "30"])
        tag = "%d-%d" % (p.pid, start_time(p.pid))
        p.kill()
        p.wait()
        return tag

    def assert_no_temporaries(self, folder):
        left = [n for n in os.listdir(folder) if ".tmp-" in n or "qlix-pull-" in n]
        self.assertEqual(left, [], "left in %s" % folder)


class ConcurrentWriters(SharedFileCase):
    ROUNDS = 12

    def test_concurrent_config_sets_all_land(self):
        adbs = []
        for i in range(2):
            adbs.append(os.path.join(self.tmp, "adb%d" % i))
            with open(adbs[-1], "w") as f:
                f.write(ADB_SCRIPT)
            os.chmod(adbs[-1], 0o755)
        lost = []
        for r in range(self.ROUNDS):
            # Every key changes in every round, so a lost write shows as the
            # previous round's value; each key is set by two processes with
            # the same value, eight writers in all.
            wanted = {"adb_path": adbs[r % 2], "default_device": "dev-%d" % r,
                      "output_format": ["json", "plain", "table"][r % 3], "color": r % 2 == 1}
            args = [("adb-path", wanted["adb_path"]), ("default-device", wanted["default_device"]),
                    ("output-format", wanted["output_format"]), ("color", str(wanted["color"]).lower())]
            procs = [self.start("config", "set", k, v) for k, v in args + args]
            self.finish(procs)
            got = self.load(self.config_json)
            lost += ["round %d: %s" % (r, k) for k, v in wanted.items() if got.get(k) != v]
        self.assertEqual(lost, [])

    def test_logout_is_not_undone_by_a_concurrent_config_set(self):
        came_back = []
        for r in range(40):
            os.makedirs(self.config_dir, exist_ok=True)
            with open(self.config_json, "w") as f:
                json.dump({"output_format": "table", "color": True, "user_token": "legacy-%d" % r}, f)
            with open(self.auth_json, "w") as f:
                json.dump({"user_token": "tok-%d" % r, "user_id": None, "user_email": None}, f)
            os.chmod(self.auth_json, 0o600)
            # Three setters, so that one of them reads the file before the
            # logout and writes after it in most rounds.
            setters = [self.start("config", "set", "color", "false" if r % 2 else "true") for _ in range(2)]
            logout = self.start("auth", "logout")
            setters.append(self.start("config", "set", "color", "false" if r % 2 else "true"))
            self.finish(setters + [logout])
            self.assertIn("Logout complete.", logout.out)
            got = self.load(self.config_json)
            if "user_token" in got:
                came_back.append(r)
            self.assertEqual(got["color"], r % 2 == 0, "round %d lost the config set" % r)
            self.assertIsNone(self.load(self.auth_json).get("user_token"))
        self.assertEqual(came_back, [], "the token came back in these rounds")

    def test_logout_while_a_config_set_checks_its_adb(self):
        # The setter has read the file (with the token) and is running the
        # adb it was given when the logout runs from start to end.
        adb = os.path.join(self.tmp, "slow-adb")
        started = os.path.join(self.tmp, "adb-started")
        go_on = os.path.join(self.tmp, "adb-go-on")
        with open(adb, "w") as f:
            f.write('#!/bin/sh\ntouch "%s"\ni=0\nwhile [ ! -e "%s" ] && [ $i -lt 600 ]; do sleep 0.05; '
                    'i=$((i+1)); done\n' % (started, go_on) + ADB_SCRIPT.split("\n", 1)[1])
        os.chmod(adb, 0o755)
        os.makedirs(self.config_dir)
        for r in range(3):
            for mark in (started, go_on):
                if os.path.exists(mark):
                    os.unlink(mark)
            with open(self.config_json, "w") as f:
                json.dump({"output_format": "table", "color": True, "user_token": "legacy-%d" % r}, f)
            setter = self.start("config", "set", "adb-path", adb)
            deadline = time.monotonic() + 60
            while not os.path.exists(started) and time.monotonic() < deadline and setter.poll() is None:
                time.sleep(0.02)
            logout = self.qlix("auth", "logout")
            self.assertIn("Cleared token from legacy config file", logout.stdout)
            open(go_on, "w").close()
            self.finish([setter])
            got = self.load(self.config_json)
            self.assertNotIn("user_token", got)
            self.assertEqual(got.get("adb_path"), adb)

    def test_concurrent_mcp_installs_keep_every_entry(self):
        config = os.path.join(self.home, ".cursor", "mcp.json")
        codex = os.path.join(self.home, ".codex", "config.toml")
        for r in range(6):
            names = ["srv-%d-%d" % (r, i) for i in range(6)]
            procs = [self.start("mcp", "install", "cursor", "--confirm", "--name", n) for n in names]
            procs += [self.start("mcp", "install", "codex", "--confirm", "--name", n) for n in names]
            self.finish(procs)
            servers = self.load(config)["mcpServers"]
            missing = [n for n in names if n not in servers]
            self.assertEqual(missing, [], "round %d lost entries of %s" % (r, config))
            with open(codex) as f:
                toml = f.read()
            missing = [n for n in names if "[mcp_servers.%s]" % n not in toml and
                       "[mcp_servers.\"%s\"]" % n not in toml]
            self.assertEqual(missing, [], "round %d lost entries of %s" % (r, codex))


class KilledRuns(SharedFileCase):
    def test_leftovers_of_ended_runs_go_on_the_next_write(self):
        os.makedirs(self.config_dir)
        cursor_dir = os.path.join(self.home, ".cursor")
        os.makedirs(cursor_dir)
        with open(os.path.join(cursor_dir, "mcp.json"), "w") as f:
            f.write("{}")
        dead = self.dead_tag()
        me = "%d-%d" % (os.getpid(), start_time(os.getpid()))
        # This process's pid with another start time: the pid was reused.
        reused = "%d-%d" % (os.getpid(), start_time(os.getpid()) + 1)
        cases = []
        for folder, name in ((self.config_dir, "config.json"), (self.config_dir, "auth.json"),
                             (cursor_dir, "mcp.json")):
            for tag, stays in ((dead, False), (reused, False), (dead.split("-")[0], False), (me, True)):
                path = os.path.join(folder, ".%s.tmp-%s-17" % (name, tag))
                with open(path, "w") as f:
                    f.write('{"user_token": "secret"}')
                cases.append((path, stays))
        with open(self.auth_json, "w") as f:
            json.dump({"user_token": "tok", "user_id": None, "user_email": None}, f)
        # Another program's file of a similar name is not ours to remove.
        foreign = os.path.join(self.config_dir, ".config.json.tmp-backup")
        open(foreign, "w").close()
        cases.append((foreign, True))

        r = self.qlix("config", "set", "color", "false")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.qlix("auth", "logout")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.qlix("mcp", "install", "cursor", "--confirm")
        self.assertEqual(r.returncode, 0, r.stderr)
        wrong = [(os.path.basename(path), stays) for path, stays in cases if os.path.exists(path) != stays]
        self.assertEqual(wrong, [], "(name, should stay) pairs handled wrongly")

    def test_killed_writers_leave_nothing_after_a_normal_run(self):
        os.makedirs(self.config_dir, mode=0o700)
        with open(self.config_json, "w") as f:
            json.dump({"output_format": "table", "color": True, "user_token": "secret"}, f)
        cursor_dir = os.path.join(self.home, ".cursor")
        os.makedirs(cursor_dir)
        cursor_json = os.path.join(cursor_dir, "mcp.json")
        with open(cursor_json, "w") as f:
            json.dump({"mcpServers": {"other": {"command": "x", "env": {"API_KEY": "secret"}}}}, f)
        writers = [
            (self.config_dir, self.config_json, lambda r: ["config", "set", "color", "false" if r % 2 else "true"]),
            (cursor_dir, cursor_json, lambda r: ["mcp", "install", "cursor", "--confirm", "--name", "s%d" % r]),
        ]
        for folder, target, args in writers:
            os.chmod(target, 0o600)
            seen_modes = set()
            for r in range(40):
                p = self.start(*args(r))
                time.sleep((r % 8) * 0.002)
                p.send_signal(signal.SIGKILL)
                p.communicate()
                for name in os.listdir(folder):
                    if ".tmp-" in name:
                        seen_modes.add(stat.S_IMODE(os.stat(os.path.join(folder, name)).st_mode))
            # A temporary file of a file holding a secret is never readable
            # by others.
            self.assertEqual([oct(m) for m in seen_modes if m & 0o077], [], target)
            r = self.qlix(*args(99))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assert_no_temporaries(folder)
            self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o600)
            with open(target) as f:
                self.assertIn("secret", f.read())
