"""The device-step sweep: every command of the command tree and every agent
tool, run against the stand-in headset with device step k failing, for
k = 1, 2, ... until the run no longer reaches step k, in each way a device
command fails (status 1 with words, 1 silent, 255, 127, a stream cut before
its end), through the backend this run is given.

The commands and tools come from the program itself (the command tree's
leaves from qlix-command-paths, the tools from the server's tools/list), so
one with no row in sweep_rows.py fails the coverage test.

Each failing run is checked against the same row's passing run:
  * a non-zero status (isError for a tool), unless the row names that step
    as one whose status the command reads itself, and why;
  * nothing on standard output that the passing run printed as a reading;
  * output asked for as JSON parses;
  * no destructive device step after the failed one, unless it removes
    what this command made (the row's `cleanup`);
  * the local files the command owns read back as they were;
  * the failure carries the device's words (for a silent failure its
    status, for a cut stream that the output ended early).
A step marked `own` is the command's own reading: its status, its words and
what it prints are the command's ordinary road, but its JSON, the device
steps after it and the local files are judged as for any other (a local
file the passing run changed may change here too). The run after the last
step, which fails nothing, must pass as the first did.

SWEEP_BACKEND (adb | protocol), SWEEP_SHARD and SWEEP_SHARDS pick this
run's part, so CTest runs the parts side by side."""
import fnmatch
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from device_e2e import BINARY, SOURCE_DIR, fixture, start_harness

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "standin"))
from standin_state import STEP_MODES  # noqa: E402

import sweep_rows  # noqa: E402

MODES = list(STEP_MODES)
BACKEND = os.environ.get("SWEEP_BACKEND", "protocol")
SHARD = int(os.environ.get("SWEEP_SHARD", "0"))
SHARDS = int(os.environ.get("SWEEP_SHARDS", "1"))

FIXTURES = [fixture("features", name) for name in (
    "device.json", "windows.json", "logcat.json", "app.json", "audio.json", "capture.json", "files.json")] + [
    fixture("perf", "perf.json"), fixture("simpleperf", "simpleperf.json")]

# Device steps that change or remove what the headset holds.
DESTRUCTIVE = ["settings put *", "settings delete *", "rm *", "kill *", "killall *", "pm install*",
               "cmd package install*", "pm uninstall*", "cmd package uninstall*", "pm clear *", "SEND *",
               "am force-stop *", "reboot*"]

# What a failure must say, by mode: the device's words; for a silent
# failure, its status; for a cut stream, that the output ended early.
WORDS = {mode: [STEP_MODES[mode][1]] for mode in ("words", "255", "127")}
WORDS["silent"] = ["status 1"]
WORDS["cut"] = ["incomplete", "without an exit status", "ended before", "early", "connection",
                 "couldn't read from device"]

# Lines that tell what is about to happen, whatever the headset says.
PROGRESS = [r"\.\.\.$", r"^[\[\]{},]+$"]

# Files the runs may change whatever the command: the agent server's own log.
LOCAL_NOISE = ["*.log", "*/logs/*"]


def simple_commands(line):
    return [p.strip() for p in re.split(r"\|\||&&|;|\|", line) if p.strip()]


def matches(glob, line):
    return fnmatch.fnmatchcase(line, glob) or any(fnmatch.fnmatchcase(p, glob) for p in simple_commands(line))


def json_requested(args):
    joined = " ".join(args)
    return bool(re.search(r"(--format|-f) json\b|--json\b|--format=json", joined))


def snapshot(root):
    """Every file below `root`: relative path -> bytes."""
    out = {}
    for base, dirs, files in os.walk(root):
        for name in files:
            p = os.path.join(base, name)
            rel = os.path.relpath(p, root)
            if any(fnmatch.fnmatchcase(rel, g) for g in LOCAL_NOISE):
                continue
            try:
                with open(p, "rb") as f:
                    out[rel] = f.read()
            except OSError as e:
                out[rel] = "unreadable: %s" % e
    return out


class Run:
    def __init__(self, code, out, err, steps, failed_at, local_before, local_after):
        self.code, self.out, self.err = code, out, err
        self.steps, self.failed_at = steps, failed_at
        self.local_before, self.local_after = local_before, local_after


class SweepCase(unittest.TestCase):
    """One harness (adb server + stand-in) for this part of the sweep."""

    @classmethod
    def setUpClass(cls):
        cls.harness = start_harness(devices=1, fixtures=FIXTURES)
        cls.device = cls.harness.device
        cls.device.set(["ui"], {"screens": ["typical.xml"]})
        # The capture service writes its files at once: a file written late
        # by one run's service must not land in the next run.
        for kind in ("screenshot", "recording"):
            if cls.device.get(["fixture", "capture"]).get(kind) is not None:
                cls.device.set(["fixture", "capture", kind, "delay_ms"], 0)
        # The fixtures' folder lists replace one another: lay out them all.
        for folder in ("/sdcard/Ambrel/Screenshots", "/sdcard/Ambrel/VideoShots", "/sdcard/Download"):
            os.makedirs(cls.device.host_path(folder), exist_ok=True)
        cls.device.control("checkpoint")
        cls.saved_root = tempfile.mkdtemp(prefix="sweep-root-")
        shutil.rmtree(cls.saved_root)
        shutil.copytree(cls.device.root, cls.saved_root, symlinks=True)

    @classmethod
    def tearDownClass(cls):
        cls.harness.stop()
        shutil.rmtree(cls.saved_root, ignore_errors=True)

    # --- one run ----------------------------------------------------------------------------

    def reset(self):
        self.device.control("restore")
        # A reboot or a restart of the daemon drops the connection for a while.
        if self.harness.states().get(self.harness.serial) != "device":
            try:
                self.harness.connect_device(self.device)
            except Exception:
                self.harness.wait_state(self.harness.serial, "device", 30)
        root = self.device.root
        for name in os.listdir(root):
            p = os.path.join(root, name)
            if os.path.isdir(p) and not os.path.islink(p):
                shutil.rmtree(p)
            else:
                os.unlink(p)
        for name in os.listdir(self.saved_root):
            src = os.path.join(self.saved_root, name)
            if os.path.isdir(src) and not os.path.islink(src):
                shutil.copytree(src, os.path.join(root, name), symlinks=True)
            else:
                shutil.copy2(src, os.path.join(root, name), follow_symlinks=False)

    def fresh_local(self):
        """A new local world for one run: configuration, data and trace
        folders and the work folder, all below one root."""
        root = tempfile.mkdtemp(prefix="sweep-run-", dir=self.tmp)
        dirs = {k: os.path.join(root, k) for k in ("config", "data", "xdgconfig", "cache", "state", "traces",
                                                   "work", "tmp")}
        for d in dirs.values():
            os.makedirs(d)
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.harness.home,
            "LANG": "C.UTF-8",
            "QLIX_CONFIG_DIR": dirs["config"],
            "QLIX_DISABLE_TELEMETRY": "1",
            "XDG_DATA_HOME": dirs["data"],
            "XDG_CONFIG_HOME": dirs["xdgconfig"],
            "XDG_CACHE_HOME": dirs["cache"],
            "XDG_STATE_HOME": dirs["state"],
            "PZRK_PERFETTO_TRACES_PATH": dirs["traces"],
            "TMPDIR": dirs["tmp"],
            "ANDROID_ADB_SERVER_PORT": str(self.harness.adb_port),
            "QLIX_DEVICE": self.harness.serial,
        }
        if BACKEND == "adb":
            env["QLIX_USE_ADB"] = "1"
        return root, dirs, env

    def qlix(self, args, env, cwd, timeout=120):
        p = subprocess.run([BINARY, "--device", self.harness.serial, *args], env=env, cwd=cwd,
                           capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")

    def tool(self, name, arguments, env, cwd, timeout=120):
        lines = [{"jsonrpc": "2.0", "id": 1, "method": "initialize",
                  "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                             "clientInfo": {"name": "sweep", "version": "0"}}},
                 {"jsonrpc": "2.0", "method": "notifications/initialized"},
                 {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                  "params": {"name": name, "arguments": arguments}}]
        p = subprocess.run([BINARY, "mcp", "server"], input="".join(json.dumps(m) + "\n" for m in lines).encode(),
                           env=env, cwd=cwd, capture_output=True, timeout=timeout)
        for line in p.stdout.decode("utf-8", "replace").splitlines():
            try:
                m = json.loads(line)
            except ValueError:
                continue
            if m.get("id") == 2:
                result = m.get("result")
                if result is None:
                    return 1, "", json.dumps(m)
                text = "\n".join(c.get("text", "") if c.get("type") == "text" else "<%s>" % c.get("type")
                                 for c in result.get("content", []))
                return (1 if result.get("isError") else 0), text, ""
        return 1, "", "no answer to the tool call: %s" % p.stderr.decode("utf-8", "replace")[-2000:]

    def run_row(self, row, k, mode):
        self.reset()
        root, dirs, env = self.fresh_local()
        cwd = dirs["work"]
        values = {"serial": self.harness.serial}
        for prep in row.prepare:
            code, out, err = self.qlix(prep, env, cwd)
            self.assertEqual(code, 0, "preparing %r failed:\n%s\n%s" % (prep, out, err))
            m = re.search(r"PID: (\d+)", out)
            if m:
                values["pid"] = m.group(1)

        def fill(v):
            if isinstance(v, str) and re.fullmatch(r"\{\w+\}", v):
                got = values[v[1:-1]]
                return int(got) if v == "{pid}" and row.tool else got
            return v
        for path, content in row.local_files(dirs).items():
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content)
        before_steps = len(self.device.get("steps"))
        local_before = snapshot(root)
        self.device.fail_step(k, mode if k else None)
        try:
            if row.tool:
                code, out, err = self.tool(row.tool, {k: fill(v) for k, v in row.arguments.items()}, env, cwd,
                                           timeout=row.timeout)
            else:
                code, out, err = self.qlix([fill(a) for a in row.args], env, cwd, timeout=row.timeout)
        finally:
            self.device.fail_step(0)
        steps = self.device.get("steps")[before_steps:]
        failed_at = next((i for i, s in enumerate(steps) if s.get("failed")), None)
        local_after = snapshot(root)
        shutil.rmtree(root, ignore_errors=True)
        return Run(code, out, err, steps, failed_at, local_before, local_after)

    # --- the checks -------------------------------------------------------------------------

    def sweep(self, row):
        if row.skip:
            self.skipTest(row.skip)
        clean = self.run_row(row, 0, None)
        what = row.describe()
        self.assertEqual(clean.code, 0, "%s: the passing run failed\nstdout: %s\nstderr: %s"
                         % (what, clean.out, clean.err))
        if self.promises_json(row):
            json.loads(clean.out)
        ordinary = {"changes": self.local_changes(clean), "steps": [s["what"] for s in clean.steps]}
        readings = [line.strip() for line in clean.out.splitlines()
                    if line.strip() and not any(re.search(p, line.strip()) for p in PROGRESS + row.progress)]
        problems = []
        runs = 0
        for mode in MODES:
            k = 1
            while True:
                run = self.run_row(row, k, mode)
                runs += 1
                if run.failed_at is None:
                    problems += self.judge_last(row, run, k, mode)
                    break
                problems += self.judge(row, ordinary, readings, run, k, mode)
                k += 1
                if k > 80:
                    problems.append("%s: still reaching step %d" % (what, k))
                    break
        # The sweep's size, one line a row (the closing figures add these up).
        sys.stderr.write("\nsweep %s [%s]: %d steps, %d runs\n" % (what, BACKEND, len(clean.steps), runs + 1))
        if os.environ.get("SWEEP_VERBOSE"):
            sys.stderr.write("  steps: %r\n  stdout: %s\n" % ([s["what"] for s in clean.steps], clean.out[:2000]))
        self.assertEqual(problems, [], "\n\n".join(problems))

    @staticmethod
    def judge_last(row, run, k, mode):
        """The run that no longer reaches step k fails nothing: it must pass
        as the first one did."""
        if run.code == 0:
            return []
        return ["%s, with nothing failing after %d steps (%s): status %d\n  stdout: %s\n  stderr: %s"
                % (row.describe(), k - 1, mode, run.code, run.out[-600:], run.err[-600:])]

    @staticmethod
    def promises_json(row):
        return row.json if row.tool else json_requested(row.args or [])

    @staticmethod
    def local_changes(run):
        return sorted(p for p in set(run.local_before) | set(run.local_after)
                      if run.local_before.get(p) != run.local_after.get(p))

    def judge(self, row, ordinary, readings, run, k, mode):
        step = run.steps[run.failed_at]["what"]
        where = "%s, step %d (%s) failing %s" % (row.describe(), k, step, mode)
        own = row.reads_own_status(step, mode)
        found = []
        # A tool's answer that is an error is words, not its JSON.
        if self.promises_json(row) and run.out.strip() and not (row.tool and run.code != 0):
            try:
                json.loads(run.out)
            except ValueError as e:
                found.append("JSON output does not parse (%s): %r" % (e, run.out[:300]))
        if own is None:
            found += self.judge_failure(row, readings, run, mode, run.steps[run.failed_at])
        # A command that reads the step's status itself goes on by its
        # ordinary road: the device steps and the local changes the passing
        # run made are its own, anything more is judged.
        for later in run.steps[run.failed_at + 1:]:
            line = later["what"]
            if own is not None and line in ordinary["steps"]:
                continue
            for glob in DESTRUCTIVE:
                if matches(glob, line) and not any(matches(c, line) for c in row.cleanup):
                    found.append("ran %r after the failed step" % line)
                    break
        allowed = row.local_changes + (ordinary["changes"] + row.own_changes if own is not None else [])
        changed = [p for p in self.local_changes(run) if not any(fnmatch.fnmatchcase(p, g) for g in allowed)]
        if changed:
            found.append("local files changed: %s" % changed)
        return self.report(row, where, found, run)

    def judge_failure(self, row, readings, run, mode, failed):
        """The checks of a run whose failed step the command does not read
        itself: a non-zero status with the device's words, and none of the
        passing run's readings."""
        found = []
        if run.code == 0:
            found.append("ended with status 0")
        elif (row.words and not (mode == "silent" and failed["kind"] in ("sync", "service"))
              and not (mode == "cut" and failed["kind"] == "service")
              and row._lookup(row.words_by, failed["what"], mode) is None):
            # (A transfer or a service refused with no text has no status to
            # name; a service's answer has no end to be cut before.)
            words = WORDS[mode]
            said = run.err + ("\n" + run.out if row.tool or row.report else "")
            if not any(w in said for w in words):
                found.append("the failure does not carry the device's words (%s)" % " or ".join(map(repr, words)))
        printed = [r for r in readings if r in run.out and not any(re.search(p, r) for p in row.partial)]
        if printed:
            found.append("printed the passing run's readings: %r" % printed[:5])
        return found

    def report(self, row, where, found, run):
        step = run.steps[run.failed_at]["what"]
        if not found:
            return []
        if os.environ.get("SWEEP_FINDINGS"):
            with open(os.environ["SWEEP_FINDINGS"], "a") as f:
                f.write(json.dumps({"row": row.describe(), "backend": BACKEND, "where": where, "step": step,
                                    "found": found, "code": run.code, "out": run.out[-1500:],
                                    "err": run.err[-1500:]}) + "\n")
        return ["%s:\n  %s\n  status %d\n  stdout: %s\n  stderr: %s" % (
            where, "\n  ".join(found), run.code, run.out[-600:], run.err[-600:])]


def add_rows(cls):
    """One test method per row of this part, so a failure names its row."""
    rows = sorted(sweep_rows.ROWS, key=lambda r: r.describe())
    for j, row in enumerate(rows):
        if j % SHARDS != SHARD:
            continue
        slug = re.sub(r"[^a-z0-9]+", "_", row.describe().lower()).strip("_")

        def test(self, row=row):
            self.sweep(row)
        test.__name__ = "test_" + slug
        setattr(cls, test.__name__, test)
    return cls


@add_rows
class Sweep(SweepCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="sweep-")
        self.addCleanup(shutil.rmtree, self.tmp, True)


if __name__ == "__main__":
    unittest.main()
