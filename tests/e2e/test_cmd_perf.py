"""`qlix perf`: capture on the stand-in headset, the trace store, the
analyses through the trace processor stand-in, the one-shot viewer server
with a recording opener, and CPU profiling with the stand-in's simpleperf.
Goldens in golden/perf/ (machine-dependent parts replaced by <...>)."""
import concurrent.futures
import json
import os
import re
import signal
import socket
import stat
import subprocess
import sys
import time
import unittest

from device_e2e import BINARY, SOURCE_DIR, CliBackend, DeviceCase, NoDeviceCase, ProtocolBackend, fixture

E2E_DIR = os.path.dirname(os.path.abspath(__file__))
TRACESTANDIN = os.path.join(SOURCE_DIR, "tests", "tracestandin")


def make_trace(name, out):
    subprocess.run([sys.executable, os.path.join(TRACESTANDIN, "make_trace.py"), name, out], check=True)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class PerfTests(CliBackend, DeviceCase):
    FIXTURES = (fixture("perf", "perf.json"), fixture("simpleperf", "simpleperf.json"))

    def setUp(self):
        super().setUp()
        self.traces = os.path.join(self.tmp, "traces")
        os.makedirs(self.traces)
        bindir = os.path.join(self.tmp, "bin")
        os.makedirs(bindir)
        tp = os.path.join(bindir, "trace_processor_shell")
        with open(tp, "w") as f:
            f.write("#!/bin/sh\nexec %s %s \"$@\"\n" % (sys.executable,
                                                        os.path.join(TRACESTANDIN, "trace_processor_standin.py")))
        os.chmod(tp, 0o755)
        opener = os.path.join(bindir, "xdg-open")
        with open(opener, "w") as f:
            f.write("#!/bin/sh\nexec %s %s \"$@\"\n" % (sys.executable, os.path.join(E2E_DIR, "fake_xdg_open.py")))
        os.chmod(opener, 0o755)
        self.record = os.path.join(self.tmp, "opener.json")
        self.tmpdir = os.path.join(self.tmp, "tmp")
        os.makedirs(self.tmpdir)
        self.env.update({
            "PATH": bindir + os.pathsep + self.env["PATH"],
            "PZRK_PERFETTO_TRACES_PATH": self.traces,
            "QLIX_TRACE_PROCESSOR_PATH": tp,
            "FAKE_OPENER_RECORD": self.record,
            "QLIX_PERF_VIEWER_PORT": str(free_port()),
            "TMPDIR": self.tmpdir,
        })
        self.device_trace = os.path.join(self.tmp, "device.trace")
        make_trace("vr_game", self.device_trace)
        self.device.set(["perf", "trace_source"], self.device_trace)
        self.device.set(["simpleperf"], {})

    def norm(self, text):
        text = text.replace(self.traces, "<TRACES>")
        text = re.sub(r"(PID:? ?)\d+", r"\g<1><PID>", text)
        return re.sub(r"qlix perf stop \d+", "qlix perf stop <PID>", text)

    def store(self, *ids):
        for i, sid in enumerate(ids):
            path = os.path.join(self.traces, sid + ".pftrace")
            make_trace("vr_game", path)
            os.utime(path, (1_700_000_000 + i, 1_700_000_000 + i))

    # --- capture family -------------------------------------------------------

    def test_capture_gpu_json(self):
        # In JSON the output is the one document; the progress lines go to
        # standard error. The program-wide --json asks for the same.
        for fmt in (["-f", "json"], ["--json"]):
            with self.subTest(fmt=fmt):
                r = self.ok("perf", "capture", "--mode", "gpu", "--duration", "300", "-o", "gpu1", *fmt)
                self.assertTrue(r.err.startswith("Starting Perfetto capture (mode: gpu) for 300ms...\n  Mode: "), r.err)
                self.assertTrue(r.err.endswith("\n  Auto-detecting running app...\n"), r.err)
                self.assertEqual(json.loads(r.out)["session_id"], "gpu1")
                self.assertGolden("perf", "capture_gpu_json.txt", self.norm(r.out))
                self.assertTrue(os.path.exists(os.path.join(self.traces, "gpu1.pftrace")))
        # A format of its own wins over the program-wide one.
        r = self.ok("perf", "capture", "--duration", "300", "-o", "plain1", "--app", "com.example.game", "--json",
                    "-f", "plain")
        self.assertTrue(r.out.startswith("Starting Perfetto capture (mode: standard) for 300ms...\n"), r.out)

    def test_start_then_stop_in_json(self):
        r = self.ok("perf", "start", "-o", "bgj", "--app", "com.example.game", "--json")
        self.assertEqual(r.err, "Starting background Perfetto capture (mode: standard)...\n  Mode: " +
                         r.err.split("  Mode: ", 1)[1])
        started = json.loads(r.out)
        r = self.ok("perf", "stop", str(started["pid"]), "bgj", "-f", "json")
        self.assertEqual(r.err, "Stopping Perfetto capture (PID %s)...\n" % started["pid"])
        self.assertEqual(json.loads(r.out)["session_id"], "bgj")

    def test_the_detected_app_is_the_resumed_components_package(self):
        # Regression: the first "com." of the resumed-activity line was taken,
        # here the activity's class under a package of another name.
        focus = self.device.get(["window", "focus"])
        self.addCleanup(self.device.set, ["window", "focus"], focus)
        self.device.set(["window", "focus"], "io.example.game/com.unity3d.player.UnityPlayerActivity")
        r = self.ok("perf", "capture", "--duration", "300", "-o", "det1", "--json")
        self.assertEqual(json.loads(r.out)["app"], "io.example.game")
        self.assertIn('atrace_apps: "io.example.game"', self.device.get(["perf", "configs"])[-1])
        r = self.ok("perf", "start", "-o", "det2", "--json")
        started = json.loads(r.out)
        self.assertEqual(started["app"], "io.example.game")
        r = self.ok("perf", "stop", str(started["pid"]), "det2", "--json")
        self.assertEqual(json.loads(r.out)["app"], "io.example.game")

    def test_unknown_mode_prints_nothing_first(self):
        r = self.fails(1, "perf", "capture", "--mode", "turbo")
        self.assertEqual(r.out, "")
        self.assertIn("Unknown capture mode 'turbo'. Valid modes: standard, gpu, cpu, lightweight, full, custom",
                      r.err)

    def test_start_then_stop(self):
        r = self.ok("perf", "start", "-o", "bg1", "--app", "com.example.game")
        self.assertGolden("perf", "start.txt", self.norm(r.out))
        pid = re.search(r"PID: (\d+)", r.out).group(1)
        r = self.ok("perf", "stop", pid, "bg1")
        self.assertTrue(r.out.startswith("Stopping Perfetto capture (PID %s)...\n" % pid), r.out)
        self.assertGolden("perf", "stop.txt", self.norm(r.out))
        self.assertTrue(os.path.exists(os.path.join(self.traces, "bg1.pftrace")))

    def test_two_starts_at_once_start_one_capture(self):
        # Regression: both read "none running" before either started, and
        # two perfettos wrote the one trace file.
        for _ in range(3):
            with concurrent.futures.ThreadPoolExecutor(2) as pool:
                runs = list(pool.map(lambda name: self.run_qlix("perf", "start", "-o", name, "--app",
                                                                 "com.example.game"), ("race1", "race2")))
            started = [r for r in runs if r.returncode == 0]
            refused = [r for r in runs if r.returncode != 0]
            self.assertEqual((len(started), len(refused)), (1, 1), [(r.out, r.err) for r in runs])
            self.assertEqual(refused[0].returncode, 1)
            self.assertIn("A Perfetto capture is already running on the device", refused[0].err)
            self.assertNotIn("started", refused[0].out)
            pid = re.search(r"PID: (\d+)", started[0].out).group(1)
            self.assertEqual(list(self.device.get(["perf", "processes"])), [pid])
            name = "race1" if runs[0] is started[0] else "race2"
            self.ok("perf", "stop", pid, name)

    def test_stop_under_a_stored_name_keeps_that_trace(self):
        # An older session id typed by mistake must not cost that trace: the
        # new one takes the next free name, and the output says which.
        earlier = os.path.join(self.traces, "earlier.pftrace")
        with open(earlier, "wb") as f:
            f.write(b"EARLIER-CAPTURE")
        for expected in ("earlier_2", "earlier_3"):
            started = json.loads(self.ok("perf", "start", "--app", "com.example.game", "--json").out)
            r = self.ok("perf", "stop", str(started["pid"]), "earlier")
            self.assertIn("Session ID: %s\n" % expected, r.out)
            self.assertIn("a trace named earlier is already stored and was kept", r.out)
            self.assertIn(os.path.join(self.traces, expected + ".pftrace"), r.out)
            self.assertGreater(os.path.getsize(os.path.join(self.traces, expected + ".pftrace")), 0)
        with open(earlier, "rb") as f:
            self.assertEqual(f.read(), b"EARLIER-CAPTURE")

    def test_stop_refuses_a_perfetto_that_writes_another_trace(self):
        # Another tool's background perfetto, and a trace of ours left on the
        # headset by an earlier capture: the stop neither signals the other
        # capture nor reports the old file as its result.
        trace = "/data/misc/perfetto-traces/trace"
        for stale in (False, True):
            with self.subTest(stale=stale):
                r = self.harness.adb("-s", self.serial, "shell",
                                     "echo 'duration_ms: 0' > /data/local/tmp/other.cfg; perfetto -c "
                                     "/data/local/tmp/other.cfg --txt -o /data/misc/perfetto-traces/other_tool "
                                     "--background", check=True)
                pid = r.stdout.decode().strip()
                if stale:
                    with open(self.device.host_path(trace), "wb") as f:
                        f.write(b"an earlier capture's trace\n")
                r = self.fails(1, "perf", "stop", pid, "other")
                self.assertIn("PID %s is a perfetto that does not write %s" % (pid, trace), r.err)
                self.assertIn("-o /data/misc/perfetto-traces/other_tool", r.err)
                self.assertNotIn("captured successfully", r.out)
                self.assertIn(pid, self.device.get(["perf", "processes"]), "the other capture was stopped")
                self.assertNotIn([pid, "INT"], self.device.get(["perf"]).get("signals", []))
                self.assertFalse(os.path.exists(os.path.join(self.traces, "other.pftrace")))
                self.assertEqual(os.path.exists(self.device.host_path(trace)), stale)
                self.harness.adb("-s", self.serial, "shell", "kill", "-INT", pid, check=True)
                if stale:
                    os.remove(self.device.host_path(trace))

    # --- store ----------------------------------------------------------------

    def test_traces_and_hex_to_datetime(self):
        self.assertEqual(self.ok("perf", "traces", "-f", "json").out, "[]\n")
        self.assertEqual(self.ok("perf", "traces", "--json").out, "[]\n")
        self.assertEqual(self.ok("perf", "traces", "-f", "table").out, "No traces found.\n")
        self.store("65A06512_capture", "65A06600_capture", "named")
        self.assertGolden("perf", "traces_table.txt", self.ok("perf", "traces", "-f", "table").out)
        self.assertGolden("perf", "traces.json", self.ok("perf", "traces", "-f", "json").out)
        self.assertEqual(self.ok("perf", "traces", "-l", "2").out, "named\n65A06600_capture\n")
        # Newest first means by time, whatever the names: a trace written
        # last leads, and "-l 1" names the trace that load and analyze-trace
        # take by default. A limit of 0 would list nothing over a full store
        # and say none was found: a usage error.
        newest = os.path.join(self.traces, "65A06512_capture.pftrace")
        os.utime(newest, (1_700_000_100, 1_700_000_100))
        self.assertEqual(self.ok("perf", "traces", "-l", "2").out, "65A06512_capture\nnamed\n")
        self.assertEqual(self.ok("perf", "traces", "-l", "1", "-f", "json").out, '[\n  "65A06512_capture"\n]\n')
        for fmt in ("table", "json"):
            r = self.fails(2, "perf", "traces", "-l", "0", "-f", fmt)
            self.assertIn("--limit", r.err)
            self.assertEqual(r.out, "")
        self.assertEqual(self.ok("perf", "hex-to-datetime", "65A06512_capture").out, "2024-01-11T22:00:50+00:00\n")
        r = self.fails(1, "perf", "hex-to-datetime", "xyz")
        self.assertEqual(r.err, "Error: Invalid hex timestamp: xyz\n")

    # --- analyses -------------------------------------------------------------

    def test_analysis_commands(self):
        self.store("65A06512_capture", "s1")
        r = self.ok("perf", "load", "s1")
        self.assertGolden("perf", "load.txt", r.out)
        sql = "SELECT upid, name FROM process ORDER BY upid"
        plain = self.ok("perf", "query", "s1", sql).out
        self.assertEqual(plain, self.ok("perf", "query", "s1", sql, "-f", "json").out)
        self.assertEqual(plain.count("\n"), 1)
        self.assertGolden("perf", "query_table.json", self.ok("perf", "query", "s1", sql, "-f", "table").out)
        self.assertEqual(json.loads(plain), json.loads(self.ok("perf", "query", "s1", sql, "-f", "table").out))
        ts = self.ok("perf", "thread-state", "s1", "1").out
        self.assertEqual(self.ok("perf", "thread-state", "s1", "1", "-f", "table").out, ts)
        # A report, not JSON: a JSON request is refused, not answered in text.
        self.assertIn("has no JSON output", self.fails(2, "perf", "thread-state", "s1", "1", "-f", "json").err)
        self.assertGolden("perf", "thread_state.txt", ts)
        gpu = self.ok("perf", "gpu-counters", "s1", "--start-ts", "0", "--end-ts", "1000000000").out
        self.assertGolden("perf", "gpu_counters.json", gpu)
        r = self.fails(1, "perf", "gpu-counters", "s1", "--start-ts", "1,2", "--end-ts", "3")
        self.assertIn("start_ts and end_ts arrays must have the same length", r.err)
        # The newest stored trace, JSON in every format.
        a = self.ok("perf", "analyze-trace", "-f", "table").out
        self.assertEqual(json.loads(a)["session_id"], "s1")
        self.assertGolden("perf", "analyze_trace.json", a)
        ctx = self.ok("perf", "context").out
        self.assertFalse(ctx.endswith("\n\n"))
        self.assertEqual(self.ok("perf", "context", "no-such-trace").out, ctx)
        self.assertGolden("perf", "context.md", ctx)
        r = self.fails(1, "perf", "query", "missing", "SELECT 1")
        self.assertIn("Error: Trace file not found: ", r.err)

    def test_analyze_trace_on_an_empty_store(self):
        r = self.fails(1, "perf", "analyze-trace")
        self.assertTrue(r.err.startswith("Error: Failed to resolve session ID\n\nCaused by:\n    "), r.err)

    # --- viewer ---------------------------------------------------------------

    def test_open_serves_the_trace_once(self):
        data = os.urandom(3_670_016)
        with open(os.path.join(self.traces, "big.pftrace"), "wb") as f:
            f.write(data)
        port = self.env["QLIX_PERF_VIEWER_PORT"]
        r = self.ok("perf", "open", "big")
        self.assertEqual(r.out, "Serving trace (3.5 MB) on http://127.0.0.1:%s\n"
                                "Perfetto UI will load the trace automatically.\n" % port)
        self.assertEqual(r.err, "Trace served to Perfetto UI.\n")
        with open(self.record) as f:
            rec = json.load(f)
        self.assertEqual(len(rec["argv"]), 1)
        self.assertRegex(rec["link"], r"^https://ui\.perfetto\.dev#!/\?url=http%%3A%%2F%%2F127\.0\.0\.1%%3A%s%%2F"
                                      r"[0-9a-f]{32}$" % port)
        not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
        for name in ("root", "favicon", "wrong_token"):
            self.assertEqual(rec[name], {"code": 0, "headers": not_found}, name)
        self.assertEqual(rec["trace"]["code"], 0)
        self.assertEqual(rec["trace"]["headers"],
                         "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: https://ui.perfetto.dev\r\n"
                         "Content-Type: application/octet-stream\r\nContent-Length: 3670016\r\n"
                         "Connection: close\r\n\r\n")
        with open(self.record + ".body", "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertNotEqual(rec["again"]["code"], 0)  # nothing listens any more

    def test_open_ends_on_ctrl_c_and_gives_the_port_back(self):
        self.store("waiting")
        port = int(self.env["QLIX_PERF_VIEWER_PORT"])
        env = dict(self.env, FAKE_OPENER_FETCH="no")
        p = subprocess.Popen([BINARY, "perf", "open", "waiting"], env=env, cwd=self.cwd,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            self.assertTrue(p.stdout.readline().startswith(b"Serving trace"))
            deadline = time.monotonic() + 60
            while not os.path.exists(self.record) and time.monotonic() < deadline:
                time.sleep(0.05)
            p.send_signal(signal.SIGINT)
            rc = p.wait(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            p.stdout.close()
            p.stderr.close()
        self.assertEqual(rc, 130)
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
        finally:
            s.close()

    # --- simpleperf -----------------------------------------------------------

    def test_simpleperf_classify(self):
        j = self.ok("perf", "simpleperf", "classify", "--format", "JSON").out
        self.assertGolden("perf", "simpleperf_classify.json", j)
        self.assertEqual(json.loads(j)["classification"], "cpu_bound")
        text = self.ok("perf", "simpleperf", "classify", "--app", "com.example.game", "--duration", "3").out
        self.assertGolden("perf", "simpleperf_classify.txt", text)
        cmds = self.commands()
        self.assertIn("pidof 'com.example.game'", cmds)
        self.assertIn("simpleperf stat -p '4321' -e cpu-cycles,instructions,cache-misses,context-switches,"
                      "stalled-cycles-backend --duration '3'", cmds)
        # Foreground detection skipped the system packages and the app without a pid.
        self.assertIn("pidof 'com.example.idle'", cmds)
        self.assertNotIn("pidof 'com.ambrel.shell'", cmds)

    def test_simpleperf_record(self):
        r = self.ok("perf", "simpleperf", "record", "--frequency", "1000", "--duration", "2")
        m = re.search(r"^Output: (.*)$", r.out, re.M)
        local = m.group(1)
        self.assertTrue(local.startswith(self.tmpdir + "/qlix-simpleperf-"), local)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(local)).st_mode), 0o700)
        with open(local) as f:
            self.assertEqual(f.read(), "stand-in perf data\n")
        self.assertGolden("perf", "simpleperf_record.txt", r.out.replace(local, "<LOCAL>"))
        # Recorded in a folder of the run's own, removed once pulled.
        self.assertEqual(os.listdir(self.device.host_path("/data/local/tmp")), [])
        recorded = [c for c in self.commands() if c.startswith("simpleperf record")]
        self.assertRegex(recorded[-1], r"^simpleperf record -e cpu-cycles -f '1000' -p '4321' -o "
                                       r"/data/local/tmp/qlix-[0-9a-f]{32}/perf\.data --duration '2'$")
        j = json.loads(self.ok("perf", "simpleperf", "record", "-f", "json").out)
        self.assertEqual([h["samples"] for h in j["hotspots"]], [4000, 2500, 1200, 600, 600])
        self.assertEqual(j["total_samples"], 8900)

    def test_simpleperf_record_failures(self):
        self.device.set(["simpleperf", "record_output"], "simpleperf E cmd_record.cpp: failed to open perf event\n")
        r = self.fails(1, "perf", "simpleperf", "record")
        self.assertEqual(r.err, "Error: simpleperf recording failed: simpleperf E cmd_record.cpp: failed to open "
                                "perf event\n")
        # A pull that fails is a failure, not a result naming a missing file:
        # here the recording wrote no data file at all.
        record = r"^simpleperf record -e cpu-cycles -f '4000' -p '4321' -o (\S+) --duration '10'$"
        self.device.pattern(regex=record, stdout="")
        self.addCleanup(self.device.unpattern, regex=record)
        r = self.fails(1, "perf", "simpleperf", "record")
        # The report of a run that wrote no data fails first, with
        # simpleperf's words, and nothing is pulled.
        self.assertRegex(r.err, r"^Error: ADB error: simpleperf report failed: simpleperf E report: failed to open "
                                r"/data/local/tmp/qlix-[0-9a-f]{32}/perf\.data\n$")
        self.assertEqual(os.listdir(self.tmpdir), [])
        # A report that answers, and a pull that then fails: a failure, not a
        # result naming a missing file.
        report = r"^simpleperf report -i \S+ --sort dso,symbol -n --print-event-count$"
        self.device.pattern(regex=report, stdout="Cmdline: /system/bin/simpleperf record\nSamples: 0\n")
        self.addCleanup(self.device.unpattern, regex=report)
        r = self.fails(1, "perf", "simpleperf", "record")
        self.assertRegex(r.err, r"Error: ADB error: Failed to pull perf data from device: adb: error: failed to stat "
                                r"remote object '/data/local/tmp/qlix-[0-9a-f]{32}/perf\.data'")
        self.assertEqual(os.listdir(self.tmpdir), [])
        # Every run removed its own folder on the headset.
        self.assertEqual(os.listdir(self.device.host_path("/data/local/tmp")), [])

    def test_a_failed_record_never_reports_an_older_data_file(self):
        data = self.device.host_path("/data/local/tmp/perf.data")
        os.makedirs(os.path.dirname(data), exist_ok=True)
        with open(data, "w") as f:
            f.write("perf data of an earlier run\n")
        self.addCleanup(os.remove, data)
        words = "simpleperf E cmd_record.cpp:1201] perf_event_open failed: Permission denied"
        self.device.set(["simpleperf", "record_status"], 1)
        self.device.set(["simpleperf", "record_error"], words + "\n")
        for fmt in ("plain", "json"):
            with self.subTest(fmt=fmt):
                r = self.fails(1, "perf", "simpleperf", "record", "-f", fmt)
                self.assertEqual(r.err, "Error: simpleperf recording failed: " + words + "\n")
                self.assertEqual(r.out, "")
                self.assertEqual(os.listdir(self.tmpdir), [])
        # The same device once recording works again: this run's data only.
        self.device.set(["simpleperf", "record_status"], 0)
        r = self.ok("perf", "simpleperf", "record")
        local = re.search(r"^Output: (.*)$", r.out, re.M).group(1)
        with open(local) as f:
            self.assertEqual(f.read(), "stand-in perf data\n")
        # The developer's own recording of that name is still there.
        with open(data) as f:
            self.assertEqual(f.read(), "perf data of an earlier run\n")
        self.assertEqual(os.listdir(os.path.dirname(data)), ["perf.data"])

    def test_simpleperf_kernel_overhead(self):
        self.assertGolden("perf", "simpleperf_kernel_overhead.txt",
                          self.ok("perf", "simpleperf", "kernel-overhead").out)
        j = json.loads(self.ok("perf", "simpleperf", "kernel-overhead", "-f", "json").out)
        render = [t for t in j["threads"] if t["thread_name"] == "RenderThread"][0]
        self.assertEqual((render["tid"], render["user_cycles"], render["kernel_cycles"]), (4400, 700000, 500000))

    def test_simpleperf_errors(self):
        r = self.fails(1, "perf", "simpleperf", "classify", "--app", "com.missing")
        self.assertEqual(r.err, "Error: Process not found: Process 'com.missing' not running on device\n")
        self.device.set(["simpleperf", "available"], False)
        r = self.fails(1, "perf", "simpleperf", "classify")
        self.assertEqual(r.err, "Error: simpleperf not available on device: simpleperf binary not found on device\n")
        self.device.set(["simpleperf", "available"], True)
        self.device.set(["simpleperf", "top"], ["com.android.launcher/.Home"])
        r = self.fails(1, "perf", "simpleperf", "kernel-overhead")
        self.assertEqual(r.err, "Error: No running app found and no --app specified\n")
        self.fails(2, "perf", "simpleperf", "classify", "--duration", "0")


class PerfStopProtocol(ProtocolBackend, PerfTests):
    """The stop's keeping of a stored trace, through the built-in backend."""


for _name in dir(PerfTests):
    if _name.startswith("test_") and _name != "test_stop_under_a_stored_name_keeps_that_trace":
        setattr(PerfStopProtocol, _name, None)


class PerfWithoutDevice(NoDeviceCase):
    def test_simpleperf_needs_a_device(self):
        r = self.fails_without_device(["perf", "simpleperf", "classify"], "No device connected")
        self.assertEqual(r.stderr, "Error: No device connected\n")
        self.assertEqual(r.stdout, "")


if __name__ == "__main__":
    unittest.main()
