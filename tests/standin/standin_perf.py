"""Performance capture on the stand-in headset: `which`, `perfetto` (timed
and --background), `pidof`, `kill` and the GPU profiler switch.

State under "perf" (settable over the control channel; the fixture's "perf"
object gives the defaults):
  perfetto_available  `which perfetto` finds it (default true)
  trace_source        host path of the file a capture writes as its trace
                      (default: a tiny valid stand-in trace); a background
                      capture's file holds RUNNING_TRACE until its signal
  hang                a timed capture never ends by itself (until killed)
  fail                a timed capture fails with this error text
  capture_ms          how long a timed capture runs at most (default 100)
  gpu_profiler_output what `qmvgpuprofiler -e` prints
Records: "configs" (the configuration texts read), "processes" (running
perfetto processes by pid; each also has /proc/PID/cmdline in the device
root), "signals" ([pid, signal] per kill), "gpu_profiler" (calls).
"""

import os
import re
import shutil
import threading
import time

from standin_commands import command, is_known

DEFAULT_TRACE = b"-- qlix trace stand-in v1\nCREATE TABLE slice (id INTEGER, ts INTEGER, dur INTEGER, name TEXT, track_id INTEGER);\n-- end\n"

# What a background capture's file holds while it still runs.
RUNNING_TRACE = b"-- qlix trace stand-in v1 (still being written)\n"

_next_pid = [4711]
_pid_lock = threading.Lock()


def _perf(dev):
    return dev.state.setdefault("perf", {})


def _setting(dev, name, default=None):
    with dev.lock:
        st = _perf(dev)
        if name in st:
            return st[name]
        return (dev.fixture.get("perf") or {}).get(name, default)


def _write_trace(ctx, out):
    src = _setting(ctx.device, "trace_source")
    hp = ctx.host_path(out)
    os.makedirs(os.path.dirname(hp), exist_ok=True)
    if src:
        shutil.copyfile(src, hp)
    else:
        with open(hp, "wb") as f:
            f.write(DEFAULT_TRACE)


def _start_process(ctx, argv, out):
    with _pid_lock:
        pid = _next_pid[0]
        _next_pid[0] += 1
    dev = ctx.device
    proc_dir = ctx.host_path("/proc/%d" % pid)
    os.makedirs(proc_dir, exist_ok=True)
    with open(os.path.join(proc_dir, "cmdline"), "wb") as f:
        f.write(b"".join(a.encode("utf-8") + b"\0" for a in argv))
    with dev.lock:
        _perf(dev).setdefault("processes", {})[str(pid)] = {"out": out, "argv": argv, "signal": None}
    return pid


def _end_process(ctx, pid):
    dev = ctx.device
    with dev.lock:
        proc = _perf(dev).setdefault("processes", {}).pop(str(pid), None)
    shutil.rmtree(ctx.host_path("/proc/%s" % pid), ignore_errors=True)
    return proc


@command("which")
def cmd_which(ctx, args):
    status = 0
    for name in args:
        if name.startswith("-"):
            continue
        if name == "perfetto":
            found = bool(_setting(ctx.device, "perfetto_available", True))
        else:
            found = is_known(name)
        if found:
            ctx.write("/system/bin/%s\n" % name)
        else:
            status = 1
    return status


@command("perfetto")
def cmd_perfetto(ctx, args):
    config_path = None
    out = None
    background = False
    a = list(args)
    while a:
        x = a.pop(0)
        if x == "-c" and a:
            config_path = a.pop(0)
        elif x == "-o" and a:
            out = a.pop(0)
        elif x == "--background":
            background = True
    if config_path is None or out is None:
        ctx.error("perfetto: a config (-c) and an output (-o) are needed\n")
        return 1
    if config_path == "-":
        text = ctx.stdin.read_all().decode("utf-8", "replace")
    else:
        hp = ctx.host_path(config_path)
        if not os.path.exists(hp):
            ctx.error("perfetto: could not open %s\n" % config_path)
            return 1
        with open(hp, "r", encoding="utf-8", errors="replace") as f:
            text = f.read()
    dev = ctx.device
    with dev.lock:
        _perf(dev).setdefault("configs", []).append(text)
    argv = ["perfetto"] + list(args)
    if background:
        pid = _start_process(ctx, argv, out)
        # A running capture writes its trace file as it goes: the part
        # written so far is there until the signal completes it.
        hp = ctx.host_path(out)
        os.makedirs(os.path.dirname(hp), exist_ok=True)
        with open(hp, "wb") as f:
            f.write(RUNNING_TRACE)
        ctx.write("%d\n" % pid)
        return 0
    fail = _setting(dev, "fail")
    if fail:
        ctx.error(str(fail) + "\n")
        return 1
    pid = _start_process(ctx, argv, out)
    if _setting(dev, "hang"):
        # Runs until a signal ends it, whatever happens to the host's stream.
        end = time.monotonic() + 120
        while time.monotonic() < end:
            with dev.lock:
                if str(pid) not in _perf(dev).get("processes", {}):
                    return 137
            time.sleep(0.05)
        _end_process(ctx, pid)
        return 1
    m = re.search(r"^duration_ms: (\d+)$", text, re.M)
    wait = min(int(m.group(1)) if m else 0, int(_setting(dev, "capture_ms", 100)))
    time.sleep(wait / 1000.0)
    if _end_process(ctx, pid) is None:
        return 137
    _write_trace(ctx, out)
    return 0


@command("pidof")
def cmd_pidof(ctx, args):
    dev = ctx.device
    with dev.lock:
        procs = dict(_perf(dev).get("processes", {}))
    pids = [p for p, info in procs.items() if args and os.path.basename(info["argv"][0]) in args]
    if not pids:
        return 1
    ctx.write(" ".join(pids) + "\n")
    return 0


SIGNALS = {"INT": "INT", "2": "INT", "SIGINT": "INT", "KILL": "KILL", "9": "KILL", "SIGKILL": "KILL",
           "TERM": "TERM", "15": "TERM", "SIGTERM": "TERM"}


@command("kill")
def cmd_kill(ctx, args):
    sig = "TERM"
    a = list(args)
    pids = []
    while a:
        x = a.pop(0)
        if x == "-s" and a:
            sig = SIGNALS.get(a.pop(0).upper(), "TERM")
        elif x.startswith("-") and len(x) > 1:
            sig = SIGNALS.get(x[1:].upper(), "TERM")
        else:
            pids.append(x)
    dev = ctx.device
    status = 0
    for p in pids:
        with dev.lock:
            _perf(dev).setdefault("signals", []).append([p, sig])
            running = _perf(dev).get("processes", {}).get(p)
        if running is None:
            ctx.error("kill: %s: No such process\n" % p)
            status = 1
            continue
        proc = _end_process(ctx, p)
        if sig in ("INT", "TERM") and proc is not None and "--background" in proc["argv"]:
            _write_trace(ctx, proc["out"])
    return status


@command("qmvgpuprofiler")
def cmd_qmvgpuprofiler(ctx, args):
    dev = ctx.device
    with dev.lock:
        _perf(dev).setdefault("gpu_profiler", []).append(list(args))
    ctx.write(str(_setting(dev, "gpu_profiler_output", "GPU profiler enabled\n")))
    return 0
