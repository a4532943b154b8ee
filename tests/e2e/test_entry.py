"""The process entry: help, version, the bare help with its data notice,
usage errors, the markdown reference and completion scripts."""
import json
import os
import re
import shutil
import subprocess
import unittest

from qlix_run import QlixTestCase

ANSI = re.compile("\x1b\\[[0-9;]*m")


class EntryTest(QlixTestCase):
    def test_bare_qlix_prints_banner_help_and_wrapped_notice(self):
        r = self.qlix()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotRegex(r.stdout, ANSI, "no colour codes into a pipe")
        self.assertIn("qlix - CLI for Zelt Trelk device development", r.stdout)
        self.assertNotIn("--version", r.stdout)
        help_text, _, notice = r.stdout.rpartition("\n\n")
        self.assertTrue(notice.startswith("Zelt collects essential data"), notice)
        lines = notice.rstrip("\n").split("\n")
        self.assertGreater(len(lines), 1)
        self.assertTrue(all(len(line) <= 80 for line in lines), lines)
        self.assertEqual(" ".join(lines), " ".join(notice.split()))
        self.assertTrue(notice.rstrip().endswith("Run `qlix telemetry about` to learn more."), notice)

    def test_notice_names_the_executable_it_runs_from(self):
        copy = os.path.join(self.tmp, "devbridge")
        shutil.copy(os.environ["QLIX_BINARY"], copy)
        r = self.qlix(binary=copy)
        self.assertEqual(r.returncode, 0)
        self.assertIn("`devbridge telemetry about`", " ".join(r.stdout.split()))

    def test_help_has_banner_and_version_flag_but_no_notice(self):
        r = self.qlix("--help")
        self.assertEqual(r.returncode, 0)
        banner = r.stdout.split("\n")[:15]
        self.assertTrue(banner[0].startswith("  ┌") and banner[14].startswith("  └"), banner)
        self.assertTrue(all(len(line) == 62 for line in banner), [len(l) for l in banner])
        self.assertIn("-V,--version", r.stdout)
        self.assertNotIn("Zelt collects", r.stdout)
        for hidden in ("self-update", "completions", "xxvscode", "telemetry"):
            self.assertNotIn(hidden, r.stdout.replace("telemetry about", ""))
        sub = self.qlix("config", "--help")
        self.assertEqual(sub.returncode, 0)
        self.assertNotIn("┌", sub.stdout)

    def test_version(self):
        for flag in ("-V", "--version"):
            r = self.qlix(flag)
            self.assertEqual((r.returncode, r.stdout), (0, "qlix 1.1.0dev\n"))

    def test_help_and_version_alone_print_what_the_parser_prints(self):
        # Alone on the line they are answered without the parse; with another
        # global option before them the parser answers.
        for alone, parsed in ((["--help"], ["-v", "--help"]), (["-h"], ["-q", "-h"]), (["-V"], ["-v", "-V"]),
                              (["--version"], ["-q", "--version"])):
            with self.subTest(args=alone):
                a, b = self.qlix(*alone), self.qlix(*parsed)
                self.assertEqual((a.returncode, a.stdout, a.stderr), (b.returncode, b.stdout, b.stderr))

    def test_usage_errors_exit_2(self):
        for args in (["no-such-command"], ["-v", "-q", "config", "list"], ["--format", "xml", "config", "list"],
                     ["config"], ["completions", "tcsh"]):
            with self.subTest(args=args):
                r = self.qlix(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertNotEqual(r.stderr, "")

    def test_unexpected_words_are_named_in_the_order_given(self):
        for args, said in ((["config", "list", "devcie"], "argument was not expected: devcie\n"),
                           (["shel", "echo", "hi"], "arguments were not expected: shel echo hi\n"),
                           (["config", "list", "a", "b c", "d"], "arguments were not expected: a b c d\n")):
            with self.subTest(args=args):
                r = self.qlix(*args)
                self.assertEqual((r.returncode, r.stdout), (2, ""))
                self.assertIn(said, r.stderr)
        # A group's help for a word that names none of its subcommands says
        # which word that was.
        r = self.qlix("config", "frob")
        self.assertEqual((r.returncode, r.stdout), (2, ""))
        self.assertIn("Usage: qlix config", r.stderr)
        self.assertTrue(r.stderr.endswith("error: unrecognized subcommand 'frob' for 'qlix config'\n"), r.stderr)

    def test_help_lists_what_the_commands_offer_and_no_alias(self):
        r = self.qlix("--help")
        self.assertIn("  casting ", r.stdout)
        self.assertNotRegex(r.stdout, r"\bcast\b")
        for args, subs in ((["telemetry", "--help"], ["status", "enable", "disable", "consent", "about"]),
                           (["capture", "video", "--help"], ["start", "stop"])):
            with self.subTest(args=args):
                r = self.qlix(*args)
                self.assertEqual(r.returncode, 0, r.stderr)
                listed = r.stdout.partition("Subcommands:\n")[2]
                self.assertEqual([line.split()[0] for line in listed.splitlines() if line.strip()
                                  and line.split()[0] != "help"], subs)
        # Still hidden where they are hidden.
        self.assertNotIn("video", self.qlix("capture", "--help").stdout)
        self.assertNotIn("consent-needed", self.qlix("telemetry", "--help").stdout)

    def test_format_is_case_insensitive_and_json_wins(self):
        for args in (["--format", "JSON", "config", "list"], ["--json", "--format", "plain", "config", "list"],
                     ["config", "list", "--json", "-vv"]):
            with self.subTest(args=args):
                r = self.qlix(*args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("config_file", json.loads(r.stdout))

    def test_agent_server_programs_refuse_what_they_cannot_take_at_once(self):
        # The standalone server takes no arguments: an option meant for the
        # server (or a typo) was dropped and a server started with defaults.
        nuvik = os.path.join(os.path.dirname(os.environ["QLIX_BINARY"]), "nuvik-dev-mcp")
        for args in (["--disable-perf-tools"], ["--bogus-option"], ["--help", "--debug"], ["stdio"], ["--version"]):
            with self.subTest(args=args):
                r = self.qlix(*args, binary=nuvik, input_text="")
                self.assertEqual((r.returncode, r.stdout), (2, ""), r.stderr)
                self.assertTrue(r.stderr.startswith(f"error: nuvik-dev-mcp takes no arguments; got '{args[0]}'\n"),
                                r.stderr)
                self.assertIn("qlix mcp server", r.stderr)
        for asked in ("--help", "-h"):
            r = self.qlix(asked, binary=nuvik, input_text="")
            self.assertEqual((r.returncode, r.stderr), (0, ""))
            self.assertTrue(r.stdout.startswith("Usage: nuvik-dev-mcp\n"), r.stdout)
        # The transports the help names that the server cannot serve are
        # refused before it reads a byte: the client's input stays open.
        self.assertIn("Transport type (stdio, sse, streamable-http)", self.qlix("mcp", "server", "--help").stdout)
        for transport in ("sse", "streamable-http"):
            with self.subTest(transport=transport):
                proc = subprocess.Popen([os.environ["QLIX_BINARY"], "mcp", "server", "--transport", transport,
                                         "--log-output", "none"], env=self.env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                try:
                    proc.wait(timeout=60)
                    out, err = proc.stdout.read(), proc.stderr.read()
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    for stream in (proc.stdin, proc.stdout, proc.stderr):
                        stream.close()
                self.assertEqual((proc.returncode, out), (1, ""), err)
                self.assertEqual(err, f"Error: Unsupported transport: {transport}. Only 'stdio' is currently supported.\n")

    def test_commands_without_a_json_record_refuse_json_mode(self):
        # Their output is a sentence, a saved file or a text page: a JSON
        # reader would get text, so the request is a usage error and nothing runs.
        commands = (["capture", "screenshot", "-o", os.path.join(self.tmp, "shot.png")], ["self-update"], ["device", "wake"],
                    ["docs", "fetch", "documentation/unity/ts-adb.md"], ["perf", "context"],
                    ["app", "path", "com.example.game"], ["perf", "hex-to-datetime", "65A06512"],
                    ["perf", "load", "missing_capture"], ["perf", "open", "missing_capture"],
                    ["files", "mkdir", "/sdcard/j"], ["files", "push", __file__, "/sdcard/j"],
                    ["files", "pull", "/sdcard/j", os.path.join(self.tmp, "pulled")], ["files", "rm", "/sdcard/j"],
                    ["config", "set", "default-device", "abc"], ["config", "reset", "default-device"], ["telemetry", "enable"],
                    ["telemetry", "disable"], ["auth", "logout"], ["mcp", "install", "cursor", "--dry-run", "-y"],
                    ["perf", "thread-state", "S", "1"])
        for words in commands:
            name = " ".join(w for w in words[:2] if not w.startswith("-"))
            for asked in (["--json", *words], [*words, "--json"], ["--format", "json", *words]):
                with self.subTest(asked=asked):
                    r = self.qlix(*asked)
                    self.assertEqual((r.returncode, r.stdout), (2, ""), r.stderr)
                    self.assertTrue(r.stderr.startswith(
                        f"error: '{name}' has no JSON output; leave out --json and --format json\n"), r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "shot.png")))
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "pulled")))
        self.assertNotIn("abc", self.qlix("config", "list", "--json").stdout)
        # The thread-state report is text in every format: its own format
        # option refuses json too.
        r = self.qlix("perf", "thread-state", "S", "1", "-f", "json")
        self.assertEqual((r.returncode, r.stdout), (2, ""), r.stderr)
        self.assertIn("'perf thread-state' has no JSON output", r.stderr)
        # Without it they run as before.
        self.assertEqual(self.qlix("self-update").returncode, 0)
        # A command with a JSON form of its own gives it to the program-wide flag.
        own = self.qlix("tools", "list", "--json")
        self.assertEqual(own.returncode, 0, own.stderr)
        json.loads(own.stdout)
        for asked in (["--json", "tools", "list"], ["--format", "json", "tools", "list"]):
            r = self.qlix(*asked)
            self.assertEqual((r.returncode, r.stdout), (0, own.stdout), r.stderr)

    def test_self_update_notice(self):
        r = self.qlix("self-update")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(len(r.stdout), 131)
        self.assertTrue(r.stdout.startswith("This build of qlix does not support self-update."))

    def test_markdown_reference_wins_over_the_command_and_hides_hidden_commands(self):
        r = self.qlix("--markdown-help", "config", "list")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith("# qlix\n"), r.stdout[:40])
        self.assertNotIn("Config file:", r.stdout)
        self.assertIn("## config", r.stdout)
        for hidden in ("self-update", "completions", "-V, --version", "--help"):
            self.assertNotIn(hidden, r.stdout)
        self.assertIn("| `-d, --device <DEVICE>` | Target device ID (also reads QLIX_DEVICE env var) |", r.stdout)
        # The tables show the help text alone: no value list, no fallback.
        self.assertIn("| `--zelt-pellin-token <ZELT_PELLIN_TOKEN>` | Zelt Pellin API token for 3D model search |\n",
                      r.stdout)
        self.assertIn("| `--command-type <COMMAND_TYPE>` | Command type to use in configuration If not specified, "
                      "will prompt interactively (or auto-detect based on how qlix was invoked) |\n", r.stdout)
        self.assertNotIn("[env:", r.stdout)
        self.assertNotIn("requires npm/node", r.stdout)
        # The help pages still tell them.
        self.assertIn("ZELT_PELLIN_TOKEN.", self.qlix("mcp", "server", "--help").stdout)
        self.assertIn("npx:  Use `npx -y qlix` - portable, requires npm/node",
                      self.qlix("mcp", "install", "project", "--help").stdout)

    def test_completion_scripts_parse_in_their_shells(self):
        checks = {"bash": ["bash", "-n"], "zsh": ["zsh", "-n"], "fish": ["fish", "--no-execute"]}
        for shell in ("bash", "zsh", "fish", "powershell", "elvish"):
            with self.subTest(shell=shell):
                r = self.qlix("completions", shell)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("config", r.stdout)
                self.assertNotIn("self-update", r.stdout)
                self.assertNotIn("xxvscode", r.stdout)
                if shell in checks and shutil.which(checks[shell][0]):
                    path = os.path.join(self.tmp, "completion." + shell)
                    with open(path, "w") as f:
                        f.write(r.stdout)
                    check = subprocess.run(checks[shell] + [path], capture_output=True, text=True)
                    self.assertEqual(check.returncode, 0, check.stderr)

    def test_failing_command_reports_error_and_exits_1(self):
        r = self.qlix("config", "set", "color", "maybe")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("Error: Invalid value for color: maybe."), r.stderr)
        self.assertNotIn("Stack backtrace:", r.stderr)

    def test_backtrace_section_when_asked_for(self):
        for value, wanted in (("1", True), ("full", True), ("0", False), ("", False)):
            with self.subTest(value=value):
                r = self.qlix("config", "set", "color", "maybe", env={"QLIX_BACKTRACE": value})
                self.assertEqual(r.returncode, 1)
                self.assertTrue(r.stderr.startswith("Error: Invalid value for color: maybe."), r.stderr)
                if wanted:
                    report, _, section = r.stderr.partition("\n\nStack backtrace:\n")
                    self.assertTrue(section, r.stderr)
                    self.assertNotIn("Stack backtrace", report)
                    frames = section.splitlines()
                    self.assertGreater(len(frames), 1)
                    self.assertTrue(all(re.match(r"^ *[0-9]+: \S", f) for f in frames), frames)
                else:
                    self.assertNotIn("Stack backtrace:", r.stderr)


if __name__ == "__main__":
    unittest.main()
