"""CPU profiling on the stand-in headset: `simpleperf` (stat, stat
--per-thread, record, report), `pidof` for app packages, `which simpleperf`
and `dumpsys activity top`.

State under "simpleperf" (settable over the control channel; the fixture's
"simpleperf" object gives the defaults):
  available       `which simpleperf` finds it (default true)
  pids            {package: "pid text"} answered by pidof
  top             component names ("pkg/.Activity"), the activity lines of
                  `dumpsys activity top`, in order
  stat            text printed by `simpleperf stat` (a fixture file name in
                  fixtures/simpleperf/ when it ends in ".txt")
  per_thread      text printed by `simpleperf stat --per-thread`
  record_output   text printed by `simpleperf record` (default none)
  record_status   exit status of `simpleperf record` (default 0); a failed
                  recording writes no data file
  record_error    text `simpleperf record` writes to standard error
  report          text printed by `simpleperf report`
  data            bytes written as the record's data file (default a short text)
Records: "runs" (the argument lists simpleperf got).
"""

import os

import standin_commands
import standin_perf
from standin_commands import command

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "simpleperf")


def _sp(dev):
    return dev.state.setdefault("simpleperf", {})


def _setting(dev, name, default=None):
    with dev.lock:
        st = _sp(dev)
        if name in st:
            return st[name]
        return (dev.fixture.get("simpleperf") or {}).get(name, default)


def _text(dev, name, default=""):
    value = _setting(dev, name, default)
    if isinstance(value, str) and value.endswith(".txt") and "\n" not in value:
        with open(os.path.join(FIXTURES, value), encoding="utf-8") as f:
            return f.read()
    return value or ""


def _option(args, name):
    if name in args:
        i = args.index(name)
        if i + 1 < len(args):
            return args[i + 1]
    return None


@command("simpleperf")
def cmd_simpleperf(ctx, args):
    dev = ctx.device
    with dev.lock:
        _sp(dev).setdefault("runs", []).append(list(args))
    verb = args[0] if args else ""
    if verb == "stat":
        ctx.write(_text(dev, "per_thread" if "--per-thread" in args else "stat"))
        return 0
    if verb == "record":
        out = _option(args, "-o") or "perf.data"
        hp = ctx.host_path(out)
        status = int(_setting(dev, "record_status", 0) or 0)
        if status != 0:
            ctx.write(_text(dev, "record_output"))
            ctx.error(_text(dev, "record_error"))
            return status
        if os.path.isdir(os.path.dirname(hp)):
            with open(hp, "w", encoding="utf-8") as f:
                f.write(_setting(dev, "data", "stand-in perf data\n"))
        ctx.write(_text(dev, "record_output"))
        return 0
    if verb == "report":
        data = _option(args, "-i") or "perf.data"
        if not os.path.exists(ctx.host_path(data)):
            ctx.error("simpleperf E report: failed to open %s\n" % data)
            return 1
        ctx.write(_text(dev, "report"))
        return 0
    ctx.error("simpleperf: unknown command %s\n" % verb)
    return 1


@command("pidof")
def cmd_pidof(ctx, args):
    pids = _setting(ctx.device, "pids", {}) or {}
    found = [str(pids[a]) for a in args if a in pids]
    if found:
        ctx.write(" ".join(found) + "\n")
        return 0
    return standin_perf.cmd_pidof(ctx, args)


@command("which")
def cmd_which(ctx, args):
    if "simpleperf" in args and not _setting(ctx.device, "available", True):
        rest = [a for a in args if a != "simpleperf"]
        if rest:
            standin_perf.cmd_which(ctx, rest)
        return 1
    return standin_perf.cmd_which(ctx, args)


_dumpsys_activity = standin_commands.DUMPSYS["activity"]


def _dumpsys_activity_top(ctx, a):
    if a[:1] != ["top"]:
        return _dumpsys_activity(ctx, a)
    lines = ["TASK 10001:com.ambrel.shell id=1 userId=0"]
    for i, comp in enumerate(_setting(ctx.device, "top", []) or []):
        lines.append("  ACTIVITY %s %x pid=%d" % (comp, 0x1a2b + i, 1000 + i))
        lines.append("    Local Activity %x State:" % (0x3c4d + i))
        lines.append("   ACTIVITY com.example.nested/.Ignored 1 pid=1")
    ctx.write("\n".join(lines) + "\n")
    return 0


standin_commands.DUMPSYS["activity"] = _dumpsys_activity_top
