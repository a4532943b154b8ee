"""The fault-injection table over the device steps whose output becomes a
reading or a decision: the stand-in headset answers the step's command with
each way a device command fails (status 1 with words, status 1 silent, 255,
127, a stream cut before its status), and the command (or agent tool) that
runs the step must end non-zero with the device's words, print no reading,
and leave the headset as the step's failure leaves it.

Shared by test_fault_table_adb.py and test_fault_table_protocol.py, one
CTest entry per backend, so the two halves run side by side."""
import json
import os
import re
import subprocess
import unittest

from device_e2e import BINARY, DeviceCase, fixture

WORDS = "rstest: refused by the headset"
MODES = {
    "words": ({"stderr": WORDS + "\n", "exit_code": 1}, WORDS),
    "silent": ({"exit_code": 1}, "exited with status 1 and printed nothing"),
    "255": ({"stderr": "java.lang.SecurityException: Permission Denial\n", "exit_code": 255},
            "java.lang.SecurityException: Permission Denial"),
    "127": ({"stderr": "/system/bin/sh: rstest: inaccessible or not found\n", "exit_code": 127},
            "rstest: inaccessible or not found"),
    "cut": ({"stdout": "12", "cut": True}, "incomplete"),
}

# Answers with status 0 that are no reading, for the steps whose real tool
# always prints one: a row lists the ones it takes in `quiet`.
QUIET = "rstest: service not ready"
QUIET_MODES = {
    "empty": ({"exit_code": 0}, "answered nothing"),
    "notready": ({"stdout": QUIET + "\n", "exit_code": 0}, QUIET),
    # What dumpsys prints for a service that did not answer in time.
    "timeout": ({"stdout": "*** SERVICE 'activity' DUMP TIMEOUT (10000ms) EXPIRED ***\n", "exit_code": 0},
                "*** SERVICE 'activity' DUMP TIMEOUT (10000ms) EXPIRED ***"),
    # What the activity manager prints for a service request it refused.
    "refused": ({"stdout": "Error: Not found; no service started.\n", "exit_code": 0},
                "Error: Not found; no service started."),
    # What input prints for an event it may not send, with status 0.
    "exception": ({"stderr": "java.lang.SecurityException: Injecting to another application requires "
                             "INJECT_EVENTS permission\n", "exit_code": 0},
                  "java.lang.SecurityException: Injecting to another application"),
    # A package manager answer whose status contradicts its words.
    "success1": ({"stdout": "Success\n", "exit_code": 1}, "status 1"),
}

LISTING = "LATEST=*"
TRACE = "/data/misc/perfetto-traces/trace"


class Row:
    """One call site: the command line, the device command failed there, what
    must never be printed, and what the headset must (not) have run after it.
    `legit` maps a mode to the outcome the step gives it by its own reading
    of the status (a grep or which that finds nothing)."""

    def __init__(self, name, args, glob, invented, never_after=(), legit=None, prepare=None, tool=None,
                 quiet=(), raw_shell=False):
        self.name, self.args, self.glob, self.invented = name, args, glob, invented
        # Whether the row also runs on a headset without the shell protocol,
        # where the device's standard error arrives inside standard output.
        self.raw_shell = raw_shell
        self.quiet = quiet
        self.never_after, self.legit, self.prepare, self.tool = never_after, legit or {}, prepare, tool


def start_capture(case):
    r = case.ok("perf", "start", "-o", "bg_" + case.id().rsplit("_", 1)[-1], "--app", "com.example.game")
    pid = re.search(r"PID: (\d+)", r.out).group(1)
    return ["perf", "stop", pid, "bg_" + case.id().rsplit("_", 1)[-1]]


def stop_tool(case):
    """The agent's stop of a capture that `perf start` left running."""
    args = start_capture(case)
    return "stop_perfetto_capture", {"pid": int(args[2]), "output_name": args[3]}


ROWS = [
    Row("screenshot listing", ["capture", "screenshot", "-o", "shot.jpg"], LISTING, "Screenshot saved",
        never_after=["TAKE_SCREENSHOT"]),
    Row("video stop listing", ["capture", "video", "stop"], LISTING, "Video saved", never_after=["STOP_RECORDING"]),
    Row("perf stop kill", None, "kill -INT *", "captured successfully",
        never_after=["rm -f " + TRACE, "ls -la " + TRACE], prepare=start_capture),
    Row("perf stop cmdline", None, "cat /proc/*/cmdline", "captured successfully",
        never_after=["kill -INT", "rm -f " + TRACE, "ls -la " + TRACE], prepare=start_capture,
        quiet=("empty",)),
    Row("agent stop_perfetto_capture cmdline", None, "cat /proc/*/cmdline", "session_id",
        never_after=["kill -INT", "rm -f " + TRACE, "ls -la " + TRACE], tool=stop_tool,
        quiet=("empty",)),
    Row("perf stop size", None, "stat -c*", "captured successfully", never_after=["rm -f " + TRACE],
        prepare=start_capture, quiet=("empty", "notready")),
    Row("perf start config", ["perf", "start", "-o", "cfgrow", "--app", "com.example.game"], "echo *",
        "started in background", never_after=["perfetto -c /data/local/tmp/qlix_perfetto.cfg"]),
    Row("perf which", ["perf", "start", "-o", "whichrow", "--app", "com.example.game"], "which perfetto",
        "started in background", never_after=["perfetto -c"],
        legit={"silent": "Perfetto binary not found on device"}),
    Row("perf capture perfetto", ["perf", "capture", "--duration", "300", "-o", "caprow", "--app",
                                  "com.example.game", "-f", "json"],
        "cat /data/local/tmp/qlix_perfetto_capture.cfg | perfetto *", "trace_path",
        never_after=["ls -la " + TRACE, "stat -c"]),
    Row("perf capture trace check", ["perf", "capture", "--duration", "300", "-o", "lsrow", "--app",
                                     "com.example.game", "-f", "json"],
        "ls -la " + TRACE, "trace_path", never_after=["stat -c"]),
    Row("simpleperf report", ["perf", "simpleperf", "record", "--duration", "1"], "simpleperf report*",
        "Hotspot Profile", quiet=("empty", "notready")),
    Row("simpleperf record", ["perf", "simpleperf", "record", "--duration", "1"], "simpleperf record*",
        "Hotspot Profile", never_after=["simpleperf report"]),
    Row("simpleperf kernel stat", ["perf", "simpleperf", "kernel-overhead", "--duration", "1"],
        "simpleperf stat*", "Kernel", quiet=("empty", "notready")),
    Row("simpleperf classify stat", ["perf", "simpleperf", "classify", "--duration", "1"], "simpleperf stat*",
        "Classification", quiet=("empty", "notready")),
    Row("simpleperf pidof", ["perf", "simpleperf", "classify", "--app", "com.example.game", "--duration", "1"],
        "pidof*", "Classification",
        legit={"silent": "not running on device"}, quiet=("empty", "notready")),
    Row("simpleperf which", ["perf", "simpleperf", "classify", "--duration", "1"], "which simpleperf",
        "Classification", never_after=["simpleperf stat"],
        legit={"silent": "simpleperf binary not found on device"}),
    Row("simpleperf foreground", ["perf", "simpleperf", "classify", "--duration", "1"], "dumpsys activity top",
        "Classification", never_after=["pidof", "simpleperf stat"], quiet=("empty", "timeout")),
    Row("files list", ["files", "ls", "/sdcard"], "ls -l -- '/sdcard'", "No files found"),
    Row("configure-testing read", ["device", "configure-testing", "setup"], "settings get*",
        "Device configured for testing", never_after=["settings put", "settings delete"],
        quiet=("empty", "notready")),
    Row("app foreground", ["app", "foreground"], "dumpsys activity activities*", "Could not determine",
        legit={"silent": None}),
    # Every headset names its model: an empty answer is no read of it.
    Row("ui tap model", ["ui", "tap", "--text", "OK"], "getprop*ro.product.model*", "Tapped",
        never_after=["input tap"], quiet=("empty",)),
    Row("agent ui_tap model", None, "getprop*ro.product.model*", "Tapped", never_after=["input tap"],
        tool=("ui_tap", {"text": "OK"}), quiet=("empty",)),
    Row("ui type target model", ["ui", "type", "hello", "--text-match", "OK"], "getprop*ro.product.model*", "Typed",
        never_after=["input tap", "input text"], quiet=("empty",)),
    Row("agent ui_type target model", None, "getprop*ro.product.model*", "typed",
        never_after=["input tap", "input text"], tool=("ui_type", {"input_text": "hello", "text_match": "OK"}),
        quiet=("empty",)),
    # The request the activity manager refused starts no capture: its words,
    # at once, with no wait for a file.
    Row("screenshot request", ["capture", "screenshot", "-o", "shot.jpg"], "am startservice * TAKE_SCREENSHOT *",
        "Screenshot saved", never_after=["LATEST=", "pull"], quiet=("refused",)),
    Row("agent take_screenshot request", None, "am startservice * TAKE_SCREENSHOT *", "image",
        never_after=["LATEST=", "pull"], tool=("take_screenshot", {}), quiet=("refused",)),
    Row("agent take_screenshot", None, LISTING, "image", never_after=["TAKE_SCREENSHOT"],
        tool=("take_screenshot", {})),
    Row("agent get_device_logcat", None, "*logcat*", "first warning",
        tool=("get_device_logcat", {"lines": 5})),
    Row("agent get_device_logcat pidof", None, "pidof*", "first warning", never_after=["logcat"],
        legit={"silent": "Package not running: com.example.game"}, quiet=("empty", "notready"),
        tool=("get_device_logcat", {"lines": 5, "package": "com.example.game", "pid": 4321})),
    Row("app path", ["app", "path", "com.example.game"], "pm path*", "/data/app",
        legit={"silent": "Package not found: com.example.game"}, quiet=("empty", "notready"),
        raw_shell=True),
    # Cleared or uninstalled only when the status agrees with the words.
    Row("app clear", ["app", "clear", "com.example.game"], "pm clear *", "Cleared", quiet=("success1",)),
    Row("agent app_clear", None, "pm clear *", "success", quiet=("success1",),
        tool=lambda case: ("app_clear", {"package": "com.example.game", "device_id": case.serial})),
    Row("app uninstall", ["app", "uninstall", "com.example.game"], "pm uninstall *", "Uninstall successful",
        quiet=("success1",)),
    Row("agent app_uninstall", None, "pm uninstall *", "success", quiet=("success1",),
        tool=lambda case: ("app_uninstall", {"package": "com.example.game", "device_id": case.serial})),
    # An input event refused with status 0, on either stream.
    Row("input key", ["input", "key", "back"], "input keyevent*", "KEYCODE_BACK", quiet=("exception",),
        raw_shell=True),
    Row("agent input_key", None, "input keyevent*", "KEYCODE_BACK", quiet=("exception",),
        raw_shell=True, tool=lambda case: ("input_key", {"key": "back", "device_id": case.serial})),
    Row("device wake", ["device", "wake"], "input keyevent 224", "awake", quiet=("exception",),
        raw_shell=True),
    Row("ui tap send", ["ui", "tap", "--text", "OK"], "input tap *", "Tapped", quiet=("exception",),
        raw_shell=True),
    Row("agent stream_device_logcat", None, "*logcat*", "first warning",
        tool=("stream_device_logcat", {"duration_seconds": 20})),
]


def call_tool(case, name, arguments):
    """One tools/call through `qlix mcp server`; the call's result."""
    lines = [{"jsonrpc": "2.0", "id": 1, "method": "initialize",
              "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                         "clientInfo": {"name": "fault-table", "version": "0"}}},
             {"jsonrpc": "2.0", "method": "notifications/initialized"},
             {"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": name, "arguments": arguments}}]
    env = {k: v for k, v in case.env.items() if v is not None}
    env["QLIX_DEVICE"] = case.serial
    p = subprocess.run([BINARY, "mcp", "server"], input="".join(json.dumps(m) + "\n" for m in lines).encode(),
                       env=env, cwd=case.cwd, capture_output=True, timeout=120)
    for line in p.stdout.decode("utf-8", "replace").splitlines():
        m = json.loads(line)
        if m.get("id") == 2:
            return m.get("result") or {"isError": True, "content": [{"type": "text", "text": json.dumps(m)}]}
    case.fail("no answer to the tool call: %r" % p.stderr[-2000:])


class FaultTableCases:
    FIXTURES = (fixture("perf", "perf.json"), fixture("simpleperf", "simpleperf.json"),
                fixture("features", "capture.json"))
    # A headset whose daemon has no shell protocol.
    RAW_SHELL_FIXTURES = FIXTURES + (fixture("features", "raw_shell.json"),)

    def setUp(self):
        super().setUp()
        self.tmpdir = os.path.join(self.tmp, "tmp")
        os.makedirs(self.tmpdir)
        self.env.update({"PZRK_PERFETTO_TRACES_PATH": os.path.join(self.tmp, "traces"), "TMPDIR": self.tmpdir})
        self.device.control("checkpoint")
        self.device.set(["ui"], {"screens": ["typical.xml"]})
        self.addCleanup(self.device.control, "restore")

    def run_row(self, row, mode):
        answer, words = MODES[mode] if mode in MODES else QUIET_MODES[mode]
        args = row.prepare(self) if row.prepare else row.args
        before = len(self.commands())
        self.device.pattern(glob=row.glob, times=1, **answer)
        self.addCleanup(self.device.unpattern, glob=row.glob)
        if row.tool:
            result = call_tool(self, *(row.tool(self) if callable(row.tool) else row.tool))
            text = "".join(c.get("text", "") for c in result.get("content", []))
            kinds = [c.get("type") for c in result.get("content", [])]
            code, out, err = (1 if result.get("isError") else 0), "", text
            self.assertNotIn("image", kinds, text)
        else:
            r = self.run_qlix("--device", self.serial, *args, timeout=120)
            code, out, err = r.returncode, r.out, r.err
        ran = self.commands()[before:]
        self.assertTrue(any(self.matches(row.glob, c) for c in ran), "the step never ran: %r" % ran)
        if mode in row.legit:
            # The step reads this status itself.
            expected = row.legit[mode]
            if expected is not None:
                self.assertEqual(code, 1, out + err)
                self.assertIn(expected, err)
            return
        self.assertEqual(code, 1, "stdout: %s\nstderr: %s" % (out, err))
        self.assertIn(words, err)
        self.assertNotIn(row.invented, out)
        if not row.tool:
            self.assertIn("Error: ", err)
        failed_at = next(i for i, c in enumerate(ran) if self.matches(row.glob, c))
        for later in ran[failed_at + 1:]:
            for never in row.never_after:
                self.assertNotIn(never, later, "ran after the failed step: %r" % ran)
        self.assertFalse(os.path.exists(os.path.join(self.cwd, "shot.jpg")))

    @staticmethod
    def matches(glob, command):
        import fnmatch
        return fnmatch.fnmatchcase(command, glob) or any(
            fnmatch.fnmatchcase(part.strip(), glob) for part in re.split(r"\|\||&&|;|\|", command))


def add_rows(cls, raw_shell=False):
    """One test method per row and mode, so a failure names both (with
    `raw_shell`, the rows that run on a headset without the shell
    protocol)."""
    for row in ROWS:
        if raw_shell and not row.raw_shell:
            continue
        for mode in list(MODES) + list(row.quiet):
            slug = re.sub(r"[^a-z0-9]+", "_", row.name.lower()).strip("_")

            def test(self, row=row, mode=mode):
                self.run_row(row, mode)
            test.__name__ = "test_%s_%s" % (slug, mode)
            setattr(cls, test.__name__, test)
    return cls


def add_raw_shell_rows(cls):
    return add_rows(cls, raw_shell=True)


if __name__ == "__main__":
    unittest.main()
