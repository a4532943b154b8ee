"""`qlix mcp install` answered through a real terminal: qlix runs in a tmux
pane (its own server on a private socket), the test waits for the question
on the screen and types the answer."""
import json
import os
import shlex
import shutil
import subprocess
import time
import unittest

from qlix_run import BINARY, QlixTestCase


@unittest.skipUnless(shutil.which("tmux"), "tmux is not installed (scripts/packages.txt lists it)")
class TerminalPrompts(QlixTestCase):
    def setUp(self):
        super().setUp()
        self.runs = 0
        self.env.update({"TERM": "xterm-256color", "SHELL": "/bin/sh"})

    def tmux(self, *args, check=True):
        return subprocess.run(["tmux", "-S", self.socket, "-f", "/dev/null", *args], env=self.env,
                              capture_output=True, text=True, check=check, timeout=30)

    def start(self, *args):
        # One tmux server per run, each on its own socket.
        self.runs += 1
        self.socket = os.path.join(self.tmp, "tmux-%d.sock" % self.runs)
        self.addCleanup(subprocess.run, ["tmux", "-S", self.socket, "kill-server"], capture_output=True,
                        env=self.env, timeout=30)
        line = " ".join(shlex.quote(a) for a in [BINARY, "mcp", "install", *args])
        self.tmux("new-session", "-d", "-x", "200", "-y", "60", "-c", self.home,
                  "sh", "-c", line + "; echo EXIT=$?; sleep 60")

    def screen(self):
        return self.tmux("capture-pane", "-p", "-S", "-200").stdout

    def wait_for(self, text, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            shown = self.screen()
            if text in shown:
                return shown
            time.sleep(0.05)
        self.fail("%r never appeared; screen:\n%s" % (text, self.screen()))

    def answer(self, *keys):
        self.tmux("send-keys", *keys)

    def test_yes_and_no_at_the_prompt(self):
        config = os.path.join(self.home, ".gemini", "antigravity", "mcp_config.json")
        for key, written in (("n", False), ("y", True)):
            with self.subTest(answer=key):
                self.start("antigravity")
                self.wait_for("Apply these changes? [Y/n]")
                self.answer(key, "Enter")
                shown = self.wait_for("EXIT=")
                self.assertIn("EXIT=0", shown)
                self.assertEqual(os.path.exists(config), written)
                self.assertEqual("Installation cancelled by user." in shown, not written)

    def test_project_menu_then_prompt(self):
        os.makedirs(os.path.join(self.home, "proj"))
        self.start("project", "-p", "proj")
        self.wait_for("Select option [1/2/3] (default: 1):")
        self.answer("3", "Enter")
        self.wait_for("Apply these changes? [Y/n]")
        self.answer("Enter")
        shown = self.wait_for("EXIT=")
        self.assertIn("EXIT=0", shown)
        self.assertIn("Command type: qlix (requires PATH)", shown)
        with open(os.path.join(self.home, "proj", "mcp.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["mcpServers"]["qlix"], {"args": ["mcp", "server"], "command": "qlix"})

    def test_claude_asks_through_the_shared_console(self):
        # `claude` may ask its own questions: with --execute it shares the
        # terminal, its standard input included.
        bindir = os.path.join(self.tmp, "bin")
        os.makedirs(bindir)
        record = os.path.join(self.tmp, "claude.json")
        with open(os.path.join(bindir, "claude"), "w") as f:
            f.write("#!/usr/bin/env python3\n"
                    "import json, sys\n"
                    "print('Add it for every project? [y/N] ', end='', flush=True)\n"
                    "answer = sys.stdin.readline()\n"
                    "with open(%r, 'w') as f:\n"
                    "    json.dump({'args': sys.argv[1:], 'answer': answer}, f)\n" % record)
        os.chmod(os.path.join(bindir, "claude"), 0o755)
        self.env["PATH"] = bindir + os.pathsep + self.env["PATH"]
        self.start("claude-code", "--execute")
        self.wait_for("Add it for every project? [y/N]")
        self.answer("y", "Enter")
        shown = self.wait_for("EXIT=")
        self.assertIn("EXIT=0", shown)
        self.assertIn("Successfully added 'qlix' to Claude Code.", shown)
        with open(record, encoding="utf-8") as f:
            run = json.load(f)
        self.assertEqual(run["answer"], "y\n")
        self.assertEqual(run["args"][:4], ["mcp", "add", "qlix", "--"])


if __name__ == "__main__":
    unittest.main()
