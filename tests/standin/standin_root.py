"""Device programs the device command groups need beyond the base set:
`su` (run one command line as root, when the fixture allows it) and the
`start`/`stop` service verbs, with which `su -c '...; stop adbd; start adbd'`
restarts the daemon as root after `setprop service.adb.root 1`. With the
fixture's "adbd_restart" set to "cut" or "drop", the restart ends the stream
of the command line that runs it, as a headset's daemon does."""

import standin_shell as shell
from standin_commands import COMMANDS, command, unknown_answer, play_answer

_base_id = COMMANDS["id"]

# Set in the variables of a command line run by `su`.
_AS_ROOT = "__standin_su"


@command("su")
def cmd_su(ctx, args):
    if not ctx.device.fixture.get("su_allowed", True):
        return play_answer(ctx, unknown_answer(ctx.device, "su"))
    a = list(args)
    if a and a[0] not in ("-c",) and not a[0].startswith("-"):
        a.pop(0)  # the user: su 0 CMD... / su root -c CMD
    if len(a) >= 2 and a[0] == "-c":
        line = a[1]
    elif a and not a[0].startswith("-"):
        line = " ".join(a)
    else:
        ctx.error("su: interactive use is not simulated\n")
        return 1
    sub = ctx.derive()
    sub.env = dict(ctx.env)
    sub.env[_AS_ROOT] = "1"
    return shell.run_line(sub, line)


@command("id")
def cmd_id_su(ctx, args):
    if ctx.env.get(_AS_ROOT) == "1":
        ctx.write("uid=0(root) gid=0(root) groups=0(root) context=u:r:su:s0\n")
        return 0
    return _base_id(ctx, args)


@command("start", "stop")
def cmd_service(ctx, args):
    if ctx.env.get(_AS_ROOT) != "1":
        ctx.error("Must be root\n")
        return 1
    dev = ctx.device
    if args[:1] == ["adbd"]:
        with dev.lock:
            wants_root = str(dev.state["properties"].get("service.adb.root", "0")) == "1"
            dev.state["root"] = wants_root
        dev.record("events", {"service": "adbd", "root": wants_root})
        ends = dev.fixture.get("adbd_restart")
        if ends in ("cut", "drop"):
            # As on a headset: the daemon that runs this command line goes
            # away with it, so its stream ends without an exit status (and
            # "drop" also drops the connection); the restart stands.
            raise shell.StreamCut("drop" if ends == "drop" else "close")
    return 0
