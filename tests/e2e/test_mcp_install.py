"""`qlix mcp install` end to end: every target writes into a temporary HOME
(or project folder), the written files are read back by a parser (JSON,
Python's tomllib) and compared with golden files, prompts are answered
through a pipe, deep links go to a recording opener and `claude` is a
recording stand-in on PATH. The real client programs read the same files in
test_mcp_install_clients.py; answers through a real terminal are in
test_mcp_install_tty.py."""
import base64
import hashlib
import json
import os
import signal
import stat
import subprocess
import sys
import time
import tomllib
import urllib.parse

from device_e2e import golden_check
from qlix_run import BINARY, QlixTestCase

QLIX = os.path.realpath(BINARY) if BINARY else ""
RUNNER_VARS = {"BUN_INSTALL": None, "npm_execpath": None, "NPX_CLI_JS": None, "XDG_CONFIG_HOME": None}

RECORDER = """#!/usr/bin/env python3
import json, os, sys
with open(os.environ["RECORD_FILE"], "a", encoding="utf-8") as f:
    f.write(json.dumps({"argv0": sys.argv[0], "args": sys.argv[1:]}) + "\\n")
sys.exit(int(os.environ.get("RECORD_STATUS", "0")))
"""

# Target, extra options, the file written (relative to HOME) and its label.
JSON_TARGETS = [
    ("cursor", [], ".cursor/mcp.json"),
    ("cursor", ["--workspace", "ws"], "ws/.cursor/mcp.json"),
    ("windsurf", [], ".codeium/windsurf/mcp_config.json"),
    ("antigravity", [], ".gemini/antigravity/mcp_config.json"),
    ("android-studio", [], ".config/Google/AndroidStudio2024.2/mcp.json"),
    ("gemini-cli", [], ".gemini/settings.json"),
    ("gemini-cli", ["--workspace", "ws"], "ws/.gemini/settings.json"),
    ("open-code", [], ".config/opencode/opencode.json"),
    ("open-code", ["--workspace", "ws"], "ws/opencode.json"),
    ("zed", [], ".config/zed/settings.json"),
    ("vscode", ["--file"], ".kestrav/mcp.json"),
    ("vscode", ["--workspace", "ws", "--kestrav"], "ws/.vscode/mcp.json"),
    ("vscode-insiders", ["--workspace", "ws2"], "ws2/.vscode/mcp.json"),
    ("project", ["-p", "ws"], "ws/mcp.json"),
]


def tree_digest(root):
    """Every path under `root` with its type, mode, size, mtime and content hash."""
    out = []
    for base, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(dirs + files):
            p = os.path.join(base, name)
            st = os.lstat(p)
            digest = ""
            if stat.S_ISREG(st.st_mode):
                with open(p, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            out.append((os.path.relpath(p, root), st.st_mode, st.st_size, st.st_mtime_ns, digest))
    return out


class InstallCase(QlixTestCase):
    def setUp(self):
        super().setUp()
        self.bin = os.path.join(self.tmp, "bin")
        os.makedirs(self.bin)
        self.record = os.path.join(self.tmp, "record.jsonl")
        self.env["PATH"] = self.bin + ":/usr/bin:/bin"
        self.env["RECORD_FILE"] = self.record

    def install(self, *args, env=None, input_text="", cwd=None):
        full = dict(RUNNER_VARS)
        full.update(env or {})
        # Relative workspace and project paths are taken from HOME.
        old = os.getcwd()
        os.chdir(cwd or self.home)
        try:
            return self.qlix("mcp", "install", *args, env=full, input_text=input_text)
        finally:
            os.chdir(old)

    def ok(self, *args, **kw):
        r = self.install(*args, **kw)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout

    def fail_with(self, message, *args, **kw):
        r = self.install(*args, **kw)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("Error: " + message, r.stderr)
        return r

    def subst(self, text):
        return text.replace(QLIX, "$QLIX").replace(self.home, "$HOME")

    def golden(self, name, text):
        golden_check(self, "mcp_install", name, self.subst(text))

    def path(self, rel):
        return os.path.join(self.home, rel)

    def read(self, rel):
        with open(self.path(rel), encoding="utf-8", newline="") as f:
            return f.read()

    def write(self, rel, text, mode=None):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w", encoding="utf-8", newline="") as f:
            f.write(text)
        if mode is not None:
            os.chmod(p, mode)

    def recorded(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def tool(self, name, directory=None):
        p = os.path.join(directory or self.bin, name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w", encoding="utf-8") as f:
            f.write(RECORDER)
        os.chmod(p, 0o755)
        return p


class JsonTargets(InstallCase):
    def entry_of(self, target, doc):
        if target == "open-code":
            return doc["mcp"]["qlix"]
        if target == "zed":
            return doc["context_servers"]["qlix"]
        return doc["mcpServers"]["qlix"]

    def test_every_json_target_installs_once_then_reports_installed(self):
        for target, extra, rel in JSON_TARGETS:
            with self.subTest(target=target, extra=extra):
                tag = "-".join([target] + [a.strip("-") for a in extra])
                os.makedirs(self.path("ws"), exist_ok=True)
                os.makedirs(self.path("ws2"), exist_ok=True)
                out = self.ok(target, *extra, "-y")
                self.golden(tag + ".out", out)
                text = self.read(rel)
                self.golden(tag + ".file", text)
                self.assertFalse(text.endswith("\n"))
                entry = self.entry_of(target, json.loads(text))
                if target == "project":
                    self.assertEqual(entry, {"args": ["-y", "qlix", "mcp", "server"], "command": "npx"})
                elif target == "open-code":
                    self.assertEqual(entry, {"command": [QLIX, "mcp", "server"], "enabled": True, "type": "local"})
                elif target == "zed":
                    self.assertEqual(entry, {"command": {"args": ["mcp", "server"], "path": QLIX}})
                else:
                    self.assertEqual(entry, {"args": ["mcp", "server"], "command": QLIX})
                # The second run touches nothing.
                before = tree_digest(self.home)
                again = self.ok(target, *extra, "-y")
                self.assertIn("✅ Server 'qlix' is already installed with the same configuration.\n"
                              "   Use --force to reinstall.\n", again)
                self.assertEqual(tree_digest(self.home), before)
                # --force rewrites, after a backup of the old text.
                forced = self.ok(target, *extra, "-y", "--force")
                self.assertRegex(forced, "📋 Created backup: (" + self.home + "/)?" + rel + ".bak\\n")
                if target not in ("open-code", "zed"):
                    self.assertIn("✓ Existing servers (unchanged): qlix", forced)
                with open(self.path(rel) + ".bak", encoding="utf-8") as f:
                    self.assertEqual(f.read(), text)
                self.assertEqual(self.read(rel), text)
        # Both editors' file installs share one file.
        self.assertIn("is already installed", self.ok("vscode-insiders", "--file", "-y"))

    def test_other_servers_keys_and_private_mode_are_kept(self):
        original = ('{"z": 1, "mcpServers": {"other": {"command": "o", "env": {"API_KEY": "s3cret"}}},'
                    ' "a": {"n": [1, 2.5, null]}}')
        self.write(".cursor/mcp.json", original, 0o600)
        out = self.ok("cursor", "-y")
        self.golden("cursor-merge.out", out)
        self.golden("cursor-merge.file", self.read(".cursor/mcp.json"))
        doc = json.loads(self.read(".cursor/mcp.json"))
        self.assertEqual(list(doc), ["a", "mcpServers", "z"])
        self.assertEqual(doc["mcpServers"]["other"], {"command": "o", "env": {"API_KEY": "s3cret"}})
        for rel in (".cursor/mcp.json", ".cursor/mcp.json.bak"):
            self.assertEqual(stat.S_IMODE(os.stat(self.path(rel)).st_mode), 0o600, rel)
        self.assertEqual(self.read(".cursor/mcp.json.bak"), original)
        self.assertEqual(sorted(os.listdir(self.path(".cursor"))), ["mcp.json", "mcp.json.bak"])

    def test_numbers_are_written_back_as_their_owner_wrote_them(self):
        # Rounded through doubles, the id would change and -0 would become 0.
        for target, rel in (("cursor", ".cursor/mcp.json"), ("zed", ".config/zed/settings.json"),
                            ("open-code", ".config/opencode/opencode.json")):
            with self.subTest(target=target):
                self.write(rel, '{"id": 12345678901234567890123, "offset": -0, "scale": 1.50, "exp": 1E3,'
                                ' "small": -9223372036854775809, "plain": [7, 2.5]}')
                self.ok(target, "-y")
                text = self.read(rel)
                for member in ('"id": 12345678901234567890123,', '"offset": -0,', '"scale": 1.50,', '"exp": 1E3,',
                               '"small": -9223372036854775809', '"plain": [\n    7,\n    2.5\n  ]'):
                    self.assertIn(member, text)
                json.loads(text)

    def test_refusals_leave_the_file_as_it_was(self):
        cases = [
            ("zed", ".config/zed/settings.json", "[]", "settings.json must be a JSON object"),
            ("zed", ".config/zed/settings.json", '// Zed settings\n{"theme": "x"}', "Failed to parse settings.json"),
            ("cursor", ".cursor/mcp.json", '{"mcpServers": {"qlix": {"command": "/old"}}}',
             "Server 'qlix' already exists in configuration. Use --force to overwrite."),
            ("open-code", ".config/opencode/opencode.json",
             '{"mcp": {"qlix": {"type": "local", "command": ["%s", "mcp", "server"], "enabled": false}}}' % QLIX,
             "Server 'qlix' already exists in configuration. Use --force to overwrite."),
            ("gemini-cli", ".gemini/settings.json", '{"a": 1, "a": 2}', "Failed to parse settings.json"),
        ]
        for target, rel, text, message in cases:
            with self.subTest(target=target, text=text):
                self.write(rel, text)
                before = tree_digest(self.home)
                r = self.fail_with(message, target, "-y")
                self.assertNotIn("Apply these changes", r.stdout)
                self.assertEqual(tree_digest(self.home), before)

    def test_blank_and_array_files(self):
        self.write(".codeium/windsurf/mcp_config.json", "  \n")
        out = self.ok("windsurf", "-y")
        self.assertIn("📝 Updating configuration for Windsurf:", out)
        self.assertIn("   Changes:\n", out)
        self.assertIn("📋 Created backup: ", out)
        self.write(".gemini/antigravity/mcp_config.json", "[1, 2]")
        self.ok("antigravity", "-y")
        self.assertEqual(list(json.loads(self.read(".gemini/antigravity/mcp_config.json"))), ["mcpServers"])
        self.assertEqual(self.read(".gemini/antigravity/mcp_config.json.bak"), "[1, 2]")

    def test_android_studio_picks_the_last_version_folder(self):
        for d in ("AndroidStudio2023.3", "AndroidStudio2024.1", "AndroidStudioPreview2024.2"):
            os.makedirs(self.path(".config/Google/" + d))
        out = self.ok("android-studio", "-y")
        self.assertTrue(os.path.exists(self.path(".config/Google/AndroidStudioPreview2024.2/mcp.json")))
        self.assertTrue(out.endswith("\n   To enable MCP servers in Android Studio:\n"
                                     "   1. Go to: File → Settings → Tools → Gemini → MCP Servers\n"
                                     "   2. Enable the 'Enable MCP Servers' option\n"))
        self.ok("android-studio", "--version", "AndroidStudio2022.1", "-y")
        self.assertTrue(os.path.exists(self.path(".config/Google/AndroidStudio2022.1/mcp.json")))

    def test_xdg_config_home_is_followed(self):
        xdg = os.path.join(self.tmp, "xdg")
        self.ok("zed", "-y", env={"XDG_CONFIG_HOME": xdg})
        self.ok("open-code", "-y", env={"XDG_CONFIG_HOME": xdg})
        self.assertEqual(sorted(os.listdir(xdg)), ["opencode", "zed"])

    def test_claude_desktop_has_no_linux_form(self):
        r = self.fail_with("Claude Desktop has no Linux version", "claude-desktop", "-y")
        self.assertEqual(r.stdout, "")
        self.assertEqual(os.listdir(self.home), [])

    def test_runners_and_executable_choice(self):
        self.ok("cursor", "-y", env={"npm_execpath": "/usr/lib/node_modules/npm/bin/npm-cli.js"})
        self.assertEqual(json.loads(self.read(".cursor/mcp.json"))["mcpServers"]["qlix"]["command"], "npx")
        self.ok("cursor", "-y", "--force", env={"npm_execpath": "/x", "BUN_INSTALL": "/b"})
        self.assertEqual(json.loads(self.read(".cursor/mcp.json"))["mcpServers"]["qlix"],
                         {"args": ["qlix", "mcp", "server"], "command": "bunx"})
        # Targets that only take a path never use the runners.
        self.ok("zed", "-y", env={"BUN_INSTALL": "/b"})
        self.assertIn(QLIX, self.read(".config/zed/settings.json"))
        missing = os.path.join(self.tmp, "nope", "qlix")
        self.fail_with("Specified executable does not exist: " + missing, "cursor", "--force", "-y",
                       "--executable", missing, env={"BUN_INSTALL": "/b"})
        link = os.path.join(self.tmp, "qlix-link")
        os.symlink(QLIX, link)
        self.ok("windsurf", "-y", "--executable", link, env={"BUN_INSTALL": "/b"})
        self.assertEqual(json.loads(self.read(".codeium/windsurf/mcp_config.json"))["mcpServers"]["qlix"]["command"],
                         QLIX)


class Prompts(InstallCase):
    def test_piped_answers(self):
        cases = [("n\n", False), ("no\n", False), ("whatever\n", False),
                 ("y\n", True), (" YES \n", True), ("\n", True)]
        for answer, writes in cases:
            with self.subTest(answer=answer):
                rel = ".gemini/antigravity/mcp_config.json"
                if os.path.exists(self.path(rel)):
                    os.remove(self.path(rel))
                out = self.ok("antigravity", input_text=answer)
                self.assertIn("Apply these changes? [Y/n] ", out)
                self.assertEqual(os.path.exists(self.path(rel)), writes)
                self.assertEqual("❌ Installation cancelled by user." in out, not writes)
        # End of input without an answer (nobody could answer): a failure
        # that says how to apply, never "cancelled by user"; nothing written.
        before = tree_digest(self.home)
        for target in ("codex", "cursor", "zed"):
            with self.subTest(target=target):
                r = self.fail_with("No answer on standard input (not a terminal), so nothing was changed; "
                                   "use --confirm to apply without asking", target, input_text="")
                if target == "codex":
                    self.golden("codex-eof.out", r.stdout)
                self.assertNotIn("cancelled", r.stdout + r.stderr)
        self.assertEqual(tree_digest(self.home), before, "nothing written")

    def test_dry_run_changes_nothing(self):
        self.write(".cursor/mcp.json", '{"mcpServers": {"other": {"command": "o"}}}')
        self.write(".codex/config.toml", "model = \"o3\"\n")
        os.makedirs(self.path("ws"))
        opener = self.tool("opener")
        targets = [t[:2] for t in JSON_TARGETS] + [("codex", []), ("vscode", []), ("lm-studio", []),
                                                    ("claude-code", ["--execute"])]
        for target, extra in targets:
            for flags in (["--dry-run"], ["--dry-run", "-y"], ["--dry-run", "--force"]):
                with self.subTest(target=target, flags=flags):
                    before = tree_digest(self.tmp)
                    out = self.ok(target, *extra, *flags, env={"QLIX_OPENER": opener})
                    self.assertIn("Dry run", out)
                    self.assertNotIn("cancelled", out)
                    self.assertNotIn("Apply these changes", out)
                    self.assertEqual(tree_digest(self.tmp), before)
                    self.assertEqual(self.recorded(), [])
        self.golden("cursor-dry-run.out", self.ok("cursor", "--dry-run"))


class Codex(InstallCase):
    def toml(self):
        with open(self.path(".codex/config.toml"), "rb") as f:
            return tomllib.load(f)

    def test_new_file_then_installed_then_forced(self):
        out = self.ok("codex", "-y")
        self.golden("codex-new.out", out)
        self.assertEqual(self.read(".codex/config.toml"),
                         '[mcp_servers.qlix]\ncommand = "%s"\nargs = ["mcp", "server"]\n' % QLIX)
        self.assertEqual(self.toml(), {"mcp_servers": {"qlix": {"command": QLIX, "args": ["mcp", "server"]}}})
        before = tree_digest(self.home)
        self.assertIn("is already installed", self.ok("codex", "-y"))
        self.assertEqual(tree_digest(self.home), before)
        self.assertIn("📋 Created backup: " + self.path(".codex/config.toml.bak"), self.ok("codex", "-y", "--force"))

    def test_the_rest_of_the_file_keeps_its_bytes(self):
        head = ('# Codex settings\r\nmodel = "o3"   # fast\r\n\r\n[profiles.work]\nmodel = "x"\n'
                'notes = """\n[mcp_servers.qlix]\n"""\n\n')
        tail = '# the other server\n[mcp_servers.other]\ncommand = "o"\nenv = { TOKEN = "s" }\n\n\n'
        old = '[mcp_servers.qlix]\n# installed by hand\ncommand = "/old/qlix"\nargs = ["mcp"]\n[mcp_servers.qlix.env]\nA = "1"\n\n'
        self.write(".codex/config.toml", head + old + tail, 0o600)
        self.fail_with("Server 'qlix' already exists in configuration. Use --force to overwrite.", "codex", "-y")
        out = self.ok("codex", "-y", "--force")
        self.golden("codex-force.out", out)
        text = self.read(".codex/config.toml")
        self.assertEqual(text, head + tail.rstrip() + "\n" +
                         '[mcp_servers.qlix]\ncommand = "%s"\nargs = ["mcp", "server"]\n' % QLIX)
        doc = self.toml()
        self.assertEqual(doc["mcp_servers"]["qlix"], {"command": QLIX, "args": ["mcp", "server"]})
        self.assertEqual(doc["mcp_servers"]["other"], {"command": "o", "env": {"TOKEN": "s"}})
        self.assertEqual(doc["profiles"]["work"]["notes"], "[mcp_servers.qlix]\n")
        self.assertEqual(stat.S_IMODE(os.stat(self.path(".codex/config.toml")).st_mode), 0o600)
        self.assertEqual(self.read(".codex/config.toml.bak"), head + old + tail)

    def test_each_form_of_an_existing_entry_is_updated_in_place(self):
        # A user may have written the server outside its own table; a second
        # table would define it twice and the file would no longer parse.
        forms = [
            ("inline table", '[mcp_servers]\nqlix = { command = "/old/qlix", args = ["mcp"] }\n'
                             'other = { command = "o" }\n'),
            ("dotted keys", '[mcp_servers]\nqlix.command = "/old/qlix"\nqlix.env.A = "1"\nother.command = "o"\n'),
            ("top-level dotted keys", 'mcp_servers.qlix.command = "/old/qlix"\nmcp_servers.other.command = "o"\n'),
            ("top-level inline table", 'mcp_servers.qlix = { command = "/old/qlix" }\n'
                                       'mcp_servers.other = { command = "o" }\n'),
            ("quoted table header", '[ "mcp_servers" . "qlix" ]\ncommand = "/old/qlix"\n[mcp_servers.other]\n'
                                    'command = "o"\n'),
        ]
        for name, body in forms:
            with self.subTest(name):
                text = 'model = "o3"\n' + body + '\n[profiles.work]\nmodel = "x"\n'
                self.write(".codex/config.toml", text)
                tomllib.loads(text)
                self.fail_with("Server 'qlix' already exists in configuration. Use --force to overwrite.",
                               "codex", "-y")
                self.assertEqual(self.read(".codex/config.toml"), text)
                self.assertIn("✅ Successfully installed 'qlix' MCP server into Codex.", self.ok("codex", "-y", "--force"))
                doc = self.toml()
                self.assertEqual(doc["mcp_servers"], {"qlix": {"command": QLIX, "args": ["mcp", "server"]},
                                                      "other": {"command": "o"}})
                self.assertEqual((doc["model"], doc["profiles"]), ("o3", {"work": {"model": "x"}}))
                self.assertIn("is already installed", self.ok("codex", "-y"))
                self.assertIn("✅ Successfully installed", self.ok("codex", "-y", "--force"))
                self.assertEqual(self.toml(), doc)

    def test_a_server_list_written_as_one_value_is_left_alone(self):
        text = 'mcp_servers = { other = { command = "o" } }\n'
        self.write(".codex/config.toml", text)
        for args in (["-y"], ["-y", "--force"]):
            with self.subTest(args=args):
                self.fail_with("The MCP server list is written as one value (mcp_servers = { ... }); write it as "
                               "[mcp_servers] tables to install into it", "codex", *args)
                self.assertEqual(self.read(".codex/config.toml"), text)

    def test_appends_after_trailing_blank_lines_and_quotes_odd_names(self):
        self.write(".codex/config.toml", 'model = "o3"\n\n\n')
        self.ok("codex", "-y", "--name", "my.server")
        self.ok("codex", "-y", "--name", 'we"ird \\ name')
        text = self.read(".codex/config.toml")
        self.assertTrue(text.startswith('model = "o3"\n[mcp_servers."my.server"]\n'), text)
        doc = self.toml()
        self.assertEqual(sorted(doc["mcp_servers"]), ["my.server", 'we"ird \\ name'])
        self.assertIn("is already installed", self.ok("codex", "-y", "--name", "my.server"))


class HostilePaths(InstallCase):
    """Paths with spaces, quotes, command substitutions and separators stay
    one literal program path: running the written entry the way a client
    does starts exactly that file and nothing else."""

    NAMES = ["my tools", "it's", "$(touch pwned)", "a;touch pwned;b", "`touch pwned`", 'q"uote\\s', "new\nline"]

    def run_entry(self, command, args):
        r = subprocess.run([command, *args], cwd=self.tmp, env={"PATH": "/usr/bin:/bin", "RECORD_FILE": self.record},
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)

    def check_ran(self, exe):
        runs = self.recorded()
        self.assertEqual(len(runs), 1)
        self.assertEqual(runs[0]["args"], ["mcp", "server"])
        self.assertEqual(os.path.realpath(runs[0]["argv0"]), os.path.realpath(exe))
        os.remove(self.record)
        found = [os.path.join(b, f) for b, _, fs in os.walk(self.tmp) for f in fs if f == "pwned"]
        self.assertEqual(found, [])

    def test_cursor_and_codex_entries_run_only_the_program(self):
        for name in self.NAMES:
            with self.subTest(name=name):
                exe = self.tool("qlix", os.path.join(self.tmp, "apps", name))
                self.ok("cursor", "-y", "--force", "--executable", exe)
                entry = json.loads(self.read(".cursor/mcp.json"))["mcpServers"]["qlix"]
                if " " in exe:
                    self.assertEqual(entry["command"], "sh")
                self.run_entry(entry["command"], entry["args"])
                self.check_ran(exe)

                self.ok("codex", "-y", "--force", "--executable", exe)
                with open(self.path(".codex/config.toml"), "rb") as f:
                    server = tomllib.load(f)["mcp_servers"]["qlix"]
                self.assertEqual(server["command"], exe)
                self.run_entry(server["command"], server["args"])
                self.check_ran(exe)

                if "\n" in exe:
                    continue
                # The printed Claude Code command, pasted into a shell, names the same file.
                printed = self.ok("claude-code", "--executable", exe).splitlines()[2].strip()
                words = subprocess.run(["sh", "-c", 'printf "%s\\0" ' + printed.split(" -- ", 1)[1]],
                                       capture_output=True, text=True, cwd=self.tmp).stdout.split("\0")
                self.assertEqual(words[:3], [exe, "mcp", "server"])
                self.check_ran_nothing()

    def check_ran_nothing(self):
        self.assertEqual(self.recorded(), [])
        found = [os.path.join(b, f) for b, _, fs in os.walk(self.tmp) for f in fs if f == "pwned"]
        self.assertEqual(found, [])


class DeepLinksAndClaude(InstallCase):
    def test_deep_links_reach_the_opener(self):
        opener = self.tool("opener")
        env = {"QLIX_OPENER": opener}
        out = self.ok("vscode", "--name", "my tools", env=env)
        self.assertIn("✅ Deep link opened in VS Code.\n", out)
        (run,) = self.recorded()
        link = run["args"][0]
        self.assertEqual(run["args"], [link])
        self.assertTrue(link.startswith("vscode:mcp/install?%7B"))
        self.assertEqual(json.loads(urllib.parse.unquote(link.split("?", 1)[1])),
                         {"args": ["mcp", "server"], "command": QLIX, "name": "my tools"})
        os.remove(self.record)

        self.ok("vscode-insiders", "-y", env=env)
        (run,) = self.recorded()
        self.assertTrue(run["args"][0].startswith("vscode-insiders:mcp/install?"))
        os.remove(self.record)

        out = self.ok("lm-studio", "--name", "my tools", env=dict(env, npm_execpath="/x"))
        self.golden("lm-studio-link.out", out)
        (run,) = self.recorded()
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(run["args"][0]).query)
        self.assertEqual(query["name"], ["my tools"])
        self.assertEqual(json.loads(base64.b64decode(query["config"][0], validate=True)),
                         {"args": ["-y", "qlix", "mcp", "server"], "command": "npx"})
        # Golden outputs use the npx form: the link text holds no local path.
        self.golden("vscode-link.out", self.ok("vscode", "-y", env=dict(env, npm_execpath="/x")))
        self.golden("lm-studio-dry-run.out", self.ok("lm-studio", "--dry-run", env=dict(env, npm_execpath="/x")))

    def test_an_opener_that_fails_is_an_error(self):
        r = self.fail_with("Failed to open URL with 'xdg-open' command", "vscode",
                           env={"QLIX_OPENER": self.tool("opener"), "RECORD_STATUS": "3"})
        self.assertIn("exited 3", r.stderr)
        self.assertNotIn("✅", r.stdout)
        r = self.fail_with("Failed to open URL with 'xdg-open' command", "lm-studio",
                           env={"QLIX_OPENER": os.path.join(self.tmp, "missing-opener")})
        # The Insiders target words it on one line, the cause after a colon;
        # the other two give the cause below.
        failing = {"QLIX_OPENER": self.tool("opener"), "RECORD_STATUS": "3"}
        vscode = self.fail_with("Failed to open URL with 'xdg-open' command\n", "vscode", env=failing)
        self.assertRegex(vscode.stderr.split("Caused by:", 1)[1].strip(),
                         r"^Failed to open vscode:mcp/install\?\S+: \S+/opener exited 3$")
        r = self.fail_with("Failed to open URL with 'xdg-open' command: Failed to open vscode-insiders:mcp/install?",
                           "vscode-insiders", env=failing)
        self.assertRegex(r.stderr, r"^Error: [^\n]*: \S+/opener exited 3\n$")

    def slow_opener(self):
        # Notes its pid, then hangs the way an opener that waits for the
        # program it started does.
        opener = os.path.join(self.bin, "slow-opener")
        self.pid_file = os.path.join(self.tmp, "opener.pid")
        with open(opener, "w") as f:
            f.write('#!/bin/sh\necho $$ > "%s.tmp" && mv "%s.tmp" "%s"\nexec sleep 300\n'
                    % (self.pid_file, self.pid_file, self.pid_file))
        os.chmod(opener, 0o755)
        return opener

    def opener_gone(self, wait=10):
        with open(self.pid_file) as f:
            pid = int(f.read())
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            try:
                with open("/proc/%d/stat" % pid) as f:
                    if f.read().split(") ", 1)[1].startswith("Z"):
                        return True
            except FileNotFoundError:
                return True
            time.sleep(0.05)
        return False

    def test_a_signal_ends_the_wait_for_the_opener_at_once(self):
        for signum, status in ((signal.SIGTERM, 143), (signal.SIGINT, 130)):
            with self.subTest(signal=signum):
                env = {k: v for k, v in self.env.items() if k not in RUNNER_VARS}
                env["QLIX_OPENER"] = self.slow_opener()
                proc = subprocess.Popen([BINARY, "mcp", "install", "vscode"], env=env, cwd=self.home,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
                try:
                    deadline = time.monotonic() + 20
                    while not os.path.exists(self.pid_file) and time.monotonic() < deadline:
                        time.sleep(0.05)
                    self.assertTrue(os.path.exists(self.pid_file), "the opener was started")
                    proc.send_signal(signum)
                    # Far less than the opener's own five minutes.
                    out, err = proc.communicate(timeout=30)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.communicate()
                self.assertEqual(proc.returncode, status, err)
                self.assertNotIn("✅", out)
                self.assertTrue(self.opener_gone(), "the opener is ended too")
                os.remove(self.pid_file)

    def test_an_opener_that_never_ends_is_no_longer_waited_for(self):
        # It handed the link over and waits for what it opened: after the
        # time limit the install goes on, and the opener (with whatever it
        # started) is left running.
        r = self.install("vscode", env={"QLIX_OPENER": self.slow_opener()})
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("✅ Deep link opened in VS Code.\n", r.stdout)
        self.assertIn("is still running after 10 s; it is left to finish on its own", r.stderr)
        with open(self.pid_file) as f:
            pid = int(f.read())
        self.addCleanup(subprocess.run, ["kill", "-9", str(pid)], capture_output=True)
        self.assertFalse(self.opener_gone(wait=0.5))


    def test_claude_code(self):
        self.golden("claude-code.out", self.ok("claude-code"))
        self.assertEqual(self.recorded(), [])
        self.fail_with("Failed to execute 'claude' command. Is Claude Code CLI installed?", "claude-code", "--execute")
        self.tool("claude")
        spaced = self.tool("qlix", os.path.join(self.tmp, "My Tools"))
        out = self.ok("claude-code", "--execute", "--name", "tools", "--executable", spaced)
        self.golden("claude-code-execute.out", out.replace(self.tmp, "$TMP"))
        (run,) = self.recorded()
        self.assertEqual(run["args"], ["mcp", "add", "tools", "--", spaced, "mcp", "server"])
        r = self.fail_with("claude mcp add command failed with exit code: 1", "claude-code", "--execute",
                           env={"RECORD_STATUS": "1"})
        self.assertNotIn("Successfully", r.stdout)


class Project(InstallCase):
    def test_project_files(self):
        proj = self.path("proj")
        os.makedirs(proj)
        self.write("proj/.gitignore", "*.json\n")
        out = self.ok("project", "-y", cwd=proj)
        self.golden("project-new.out", out)
        self.assertEqual(json.loads(self.read("proj/mcp.json")),
                         {"mcpServers": {"qlix": {"args": ["-y", "qlix", "mcp", "server"], "command": "npx"}}})
        # Piped standard input: no menu, the runner decides.
        self.write("proj2/.mcp.json", '{"other": true}')
        self.write("proj2/.gitignore", "/.mcp.json\n")
        out = self.ok("project", "-p", "proj2", env={"BUN_INSTALL": "/b"}, input_text="y\n")
        self.assertNotIn("Select option", out)
        self.assertNotIn("Tip", out)
        self.assertIn("Project (.mcp.json)", out)
        self.assertEqual(json.loads(self.read("proj2/.mcp.json"))["mcpServers"]["qlix"]["command"], "bunx")
        # Both files: mcp.json after the warning; --dotfile false makes mcp.json beside .mcp.json.
        self.write("proj2/mcp.json", "{}")
        out = self.ok("project", "-p", "proj2", "-y", "--command-type", "path")
        self.assertTrue(out.startswith("⚠️  Found both .mcp.json and mcp.json - using mcp.json. "
                                       "Use --dotfile to specify.\n\n"), out)
        self.assertEqual(json.loads(self.read("proj2/mcp.json"))["mcpServers"]["qlix"],
                         {"args": ["mcp", "server"], "command": "qlix"})
        self.write("proj3/.mcp.json", "{}")
        self.ok("project", "-p", self.path("proj3"), "--dotfile", "false", "-y")
        self.assertEqual(sorted(os.listdir(self.path("proj3"))), [".mcp.json", "mcp.json"])
        self.fail_with("Path is not a directory: " + self.path("proj/mcp.json"), "project", "-p", "proj/mcp.json")
        self.fail_with("Project directory does not exist: " + self.path("none"), "project", "-p", "none")


if __name__ == "__main__":
    import unittest
    unittest.main()
