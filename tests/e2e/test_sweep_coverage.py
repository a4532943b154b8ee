"""Every leaf command of the command tree and every agent tool the server
lists has a row in the device-step sweep (sweep_rows.py), and every row
names one that exists: a new command or tool cannot be left out."""
import json
import os
import subprocess
import unittest

from qlix_run import BINARY, QlixTestCase

import sweep_rows

PATHS_PROGRAM = os.environ.get("QLIX_COMMAND_PATHS", "")


def listed_tools(env):
    lines = [{"jsonrpc": "2.0", "id": 1, "method": "initialize",
              "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                         "clientInfo": {"name": "sweep", "version": "0"}}},
             {"jsonrpc": "2.0", "method": "notifications/initialized"},
             {"jsonrpc": "2.0", "id": 2, "method": "tools/list", "params": {}}]
    p = subprocess.run([BINARY, "mcp", "server"], input="".join(json.dumps(m) + "\n" for m in lines),
                       env=env, capture_output=True, text=True, timeout=60)
    for line in p.stdout.splitlines():
        m = json.loads(line)
        if m.get("id") == 2:
            return sorted(t["name"] for t in m["result"]["tools"])
    raise AssertionError("no tool list: %s" % p.stderr[-2000:])


class SweepCoverage(QlixTestCase):
    def test_every_command_and_tool_has_a_row(self):
        self.assertTrue(PATHS_PROGRAM and os.path.exists(PATHS_PROGRAM), "qlix-command-paths is not built")
        paths = subprocess.run([PATHS_PROGRAM], capture_output=True, text=True, check=True).stdout.split("\n")
        paths = sorted(p.strip() for p in paths if p.strip())
        tools = listed_tools(self.env)
        self.assertGreater(len(paths), 100)
        self.assertGreater(len(tools), 40)
        command_rows = sorted({r.path for r in sweep_rows.ROWS if r.path})
        tool_rows = sorted({r.tool for r in sweep_rows.ROWS if r.tool})
        self.assertEqual([p for p in paths if p not in command_rows], [], "commands without a sweep row")
        self.assertEqual([t for t in tools if t not in tool_rows], [], "tools without a sweep row")
        self.assertEqual([p for p in command_rows if p not in paths], [], "rows of commands that do not exist")
        self.assertEqual([t for t in tool_rows if t not in tools], [], "rows of tools that do not exist")
        for row in sweep_rows.ROWS:
            if row.path and not row.skip:
                self.assertEqual(row.args[:len(row.path.split())], row.path.split(), row.describe())


if __name__ == "__main__":
    unittest.main()
