"""Every leaf command of the command tree and every agent tool the server
lists has a row in the device-step sweep (sweep_rows.py), and every row
names one that exists: a new command or tool cannot be left out. And the
sweep's checks find what they are there to find, on made-up runs."""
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


def step(what, kind="shell", failed=None):
    s = {"kind": kind, "what": what}
    if failed:
        s["failed"] = failed
    return s


class SweepChecks(unittest.TestCase):
    """The checks of one failing run (sweep.SweepCase.judge), without a
    headset: each case is a run that must be found out, or must not."""

    def setUp(self):
        import sweep
        self.sweep = sweep
        self.case = sweep.SweepCase("judge")
        self.ordinary = {"changes": ["config/ours.json"], "steps": ["settings get x", "rm -f /sdcard/made"]}

    def judge(self, row, code=1, out="", err="error: rstest: refused by the headset", steps=(), before=None,
              after=None, mode="words"):
        run = self.sweep.Run(code, out, err, list(steps), 0, before or {}, after or {})
        return self.case.judge(row, self.ordinary, [], run, 1, mode)

    def test_a_step_read_as_its_own_still_has_its_later_steps_and_files_judged(self):
        own = sweep_rows.cmd("device info", own=[("settings get x", "*", "read by the command itself")])
        failed = step("settings get x", failed="words")
        # Its status is its own: status 0 with no words is its ordinary road.
        self.assertEqual(self.judge(own, code=0, err="", steps=[failed, step("rm -f /sdcard/made")]), [])
        found = self.judge(own, code=0, err="", steps=[failed, step("rm -rf /sdcard/theirs")])
        self.assertEqual(len(found), 1)
        self.assertIn("ran 'rm -rf /sdcard/theirs' after the failed step", found[0])
        found = self.judge(own, code=0, err="", steps=[failed], before={"config/ours.json": b"1"},
                           after={"config/ours.json": b"2", "config/theirs.json": b"x"})
        self.assertEqual(len(found), 1)
        self.assertIn("local files changed: ['config/theirs.json']", found[0])

    def test_a_tool_that_promises_json_answers_json_unless_it_answers_an_error(self):
        row = sweep_rows.tool("device_battery")
        self.assertTrue(row.json)
        self.assertFalse(sweep_rows.tool("hex_to_datetime").json)
        failed = [step("dumpsys battery", failed="words")]
        self.assertEqual(self.judge(row, code=1, out="rstest: refused by the headset", steps=failed), [])
        # A step the tool reads itself: its answer is still its JSON.
        own = sweep_rows.tool("device_battery", own=[("dumpsys battery", "*", "read by the tool itself")])
        found = self.judge(own, code=0, out="level: unknown", steps=failed)
        self.assertEqual(len(found), 1)
        self.assertIn("JSON output does not parse", found[0])

    def test_the_run_past_the_last_step_must_pass(self):
        row = sweep_rows.cmd("device info")
        self.assertEqual(self.sweep.SweepCase.judge_last(row, self.sweep.Run(0, "", "", [], None, {}, {}), 3,
                                                         "words"), [])
        found = self.sweep.SweepCase.judge_last(row, self.sweep.Run(1, "", "Error: stuck", [], None, {}, {}), 3,
                                                "words")
        self.assertEqual(len(found), 1)
        self.assertIn("with nothing failing after 2 steps (words): status 1", found[0])


if __name__ == "__main__":
    unittest.main()
