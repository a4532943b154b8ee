"""The client programs themselves read what `qlix mcp install` wrote: the
Codex CLI lists its servers from config.toml, and the Gemini CLI and
OpenCode list theirs and connect to each one, so they start the installed
`qlix mcp server` and speak to it. The programs come from
tests/clients/package-lock.json (installed by scripts/test); all of them
work offline."""
import json
import os
import subprocess
import unittest

from qlix_run import BINARY, QlixTestCase

SOURCE_DIR = os.environ.get("QLIX_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
CLIENTS = os.path.join(SOURCE_DIR, "tests", "clients", "node_modules", ".bin")
QLIX = os.path.realpath(BINARY) if BINARY else ""


def client(name):
    return os.path.join(CLIENTS, name)


@unittest.skipUnless(os.path.exists(client("codex")), "tests/clients is not installed (npm ci in tests/clients)")
class RealClients(QlixTestCase):
    def setUp(self):
        super().setUp()
        self.work = os.path.join(self.home, "work")
        os.makedirs(self.work)
        self.env["PATH"] = "/usr/bin:/bin"

    def install(self, *args):
        r = subprocess.run([BINARY, "mcp", "install", *args, "-y"], env=self.env, cwd=self.work,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def run_client(self, name, *args):
        r = subprocess.run([client(name), *args], env=self.env, cwd=self.work, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout + r.stderr

    def test_codex_lists_the_server(self):
        config = os.path.join(self.home, ".codex", "config.toml")
        os.makedirs(os.path.dirname(config))
        with open(config, "w", encoding="utf-8") as f:
            f.write('# mine\nmodel = "o3"\n\n[mcp_servers.other]\ncommand = "/bin/true"\n')
        self.install("codex")
        self.install("codex", "--name", "my.server")
        self.install("codex", "--force")
        odd = os.path.join(self.tmp, 'we"ird $(touch x) \\ it\'s', "qlix")
        os.makedirs(os.path.dirname(odd))
        with open(odd, "w", encoding="utf-8") as f:
            f.write('#!/bin/sh\nexec "%s" "$@"\n' % QLIX)
        os.chmod(odd, 0o755)
        self.install("codex", "--name", "odd", "--executable", odd)
        servers = {s["name"]: s for s in self.codex_json()}
        self.assertEqual(sorted(servers), ["my.server", "odd", "other", "qlix"])
        self.assertEqual(servers["odd"]["transport"]["command"], odd)
        for name in ("qlix", "my.server"):
            self.assertEqual(servers[name]["transport"]["command"], QLIX)
            self.assertEqual(servers[name]["transport"]["args"], ["mcp", "server"])

    def codex_json(self):
        r = subprocess.run([client("codex"), "mcp", "list", "--json"], env=self.env, cwd=self.work,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def test_gemini_connects_to_the_server(self):
        self.install("gemini-cli")
        with open(os.path.join(self.home, ".gemini", "trustedFolders.json"), "w", encoding="utf-8") as f:
            json.dump({self.work: "TRUST_FOLDER"}, f)
        out = self.run_client("gemini", "mcp", "list")
        self.assertIn("✓ qlix: %s mcp server (stdio) - Connected" % QLIX, out)

    def test_opencode_connects_to_the_server(self):
        for extra in ([], ["--workspace", "."]):
            with self.subTest(extra=extra):
                self.install("open-code", *extra)
                out = self.run_client("opencode", "mcp", "list")
                self.assertIn("✓ qlix", out)
                self.assertIn("connected", out)
                self.assertIn(QLIX + " mcp server", out)


if __name__ == "__main__":
    unittest.main()
