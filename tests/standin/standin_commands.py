"""The device's commands. Each entry of COMMANDS simulates one device program
over the shared state and the device root; sub-command families (pm, am,
settings, dumpsys, ...) have tables of their own. To teach the stand-in a new
command, add a function with @command("name"); to answer a command without
code, add it to a fixture's "commands" or "patterns".

A handler gets (ctx, args) and returns the exit status. It may raise
NotHandled to let the fixture patterns answer, with an optional fallback
when none does.
"""

import base64
import fnmatch
import os
import re
import shutil
import stat as statmod
import struct
import threading
import time
import zipfile
import zlib

import standin_shell as shell

COMMANDS = {}
# Functions (ctx, argv) -> status or None that run programs named by a path
# before the built-in table is asked.
PROGRAM_HOOKS = []


class NotHandled(Exception):
    def __init__(self, fallback=None):
        super().__init__()
        self.fallback = fallback


def command(*names):
    def register(fn):
        for n in names:
            COMMANDS[n] = fn
        return fn
    return register


def is_known(name):
    return os.path.basename(name) in COMMANDS


# --- fixture answers ---------------------------------------------------------

def _take(entry, ctx):
    """The answer an entry gives now, or None when it gives none.

    An entry with "times" answers that many command lines; one with
    "sequence" answers each command line with the next element in turn (an
    element {"pass": true} lets the command run as if the entry were not
    there). Once used up, either kind no longer matches. Such an entry
    advances at most once per command line, however many of its commands
    match; its count of uses is kept in the entry as "used"."""
    if "times" not in entry and "sequence" not in entry:
        return entry
    taken = ctx.taken if ctx is not None else None
    if taken is not None and id(entry) in taken:
        return None
    used = int(entry.get("used", 0))
    if "sequence" in entry:
        seq = entry["sequence"] or []
        if used >= len(seq):
            return None
        ans = seq[used] or {"pass": True}
    else:
        if used >= int(entry["times"]):
            return None
        ans = entry
    entry["used"] = used + 1
    if taken is not None:
        taken.add(id(entry))
    return None if ans.get("pass") else ans


def _matches(p, text):
    return ("glob" in p and fnmatch.fnmatchcase(text, p["glob"])) or \
        ("regex" in p and re.fullmatch(p["regex"], text, re.S) is not None)


def fixture_answer(dev, text, whole_line=False, ctx=None):
    """The answer of the fixture for a command text: an exact entry, then the
    first pattern that matches (glob or regex, over the whole text)."""
    return exact_answer(dev, text, ctx) or pattern_answer(dev, text, ctx)


def exact_answer(dev, text, ctx=None):
    with dev.lock:
        ans = (dev.fixture.get("commands") or {}).get(text)
        return _take(ans, ctx) if ans is not None else None


def pattern_answer(dev, text, ctx=None):
    with dev.lock:
        for p in dev.fixture.get("patterns") or []:
            if _matches(p, text):
                ans = _take(p, ctx)
                if ans is not None:
                    return ans
    return None


def unknown_answer(dev, name):
    u = dict(dev.fixture.get("unknown") or {})
    u.setdefault("stderr", "/system/bin/sh: {name}: inaccessible or not found\n")
    u.setdefault("exit_code", 127)
    for k in ("stdout", "stderr"):
        if isinstance(u.get(k), str):
            u[k] = u[k].replace("{name}", name)
    return u


def play_answer(ctx, ans):
    if ans.get("delay_ms"):
        shell.sleep_cancellable(ctx, int(ans["delay_ms"]) / 1000.0)
    data = b""
    if "stdout_b64" in ans:
        data = base64.b64decode(ans["stdout_b64"])
    elif "stdout" in ans:
        data = str(ans["stdout"]).encode("utf-8")
    for _ in range(int(ans.get("repeat", 1))):
        ctx.write(data)
    if "stdout_file" in ans:
        _stream_file(ctx, ctx.host_path(ans["stdout_file"]))
    if ans.get("stderr"):
        ctx.error(str(ans["stderr"]))
    if ans.get("cut"):
        # The device goes away mid-command: what was written arrives, the
        # exit status never does ("drop" also drops the connection).
        for out in (ctx.out, ctx.err):
            try:
                out.flush()
            except shell.StreamCut:
                raise
            except Exception:  # the host has gone already
                pass
        raise shell.StreamCut("drop" if ans["cut"] == "drop" else "close")
    return int(ans.get("exit_code", 0))


def run_command(ctx, argv, src):
    dev = ctx.device
    joined = " ".join(argv)
    ans = exact_answer(dev, src, ctx) or exact_answer(dev, joined, ctx)
    if ans is not None:
        return play_answer(ctx, ans)
    for hook in PROGRAM_HOOKS:
        status = hook(ctx, argv)
        if status is not None:
            return status
    handler = COMMANDS.get(os.path.basename(argv[0])) if argv[0] else None
    fallback = None
    if handler is not None:
        try:
            return int(handler(ctx, argv[1:]) or 0)
        except NotHandled as e:
            fallback = e.fallback
    ans = pattern_answer(dev, src, ctx) or pattern_answer(dev, joined, ctx)
    if ans is not None:
        return play_answer(ctx, ans)
    if fallback is not None:
        return int(fallback() or 0)
    return play_answer(ctx, unknown_answer(dev, argv[0]))


def _stream_file(ctx, hp, limit=None):
    with open(hp, "rb") as f:
        left = limit
        while left is None or left > 0:
            data = f.read(65536 if left is None else min(65536, left))
            if not data:
                break
            ctx.write(data)
            if left is not None:
                left -= len(data)


def _opts(args, with_value=""):
    """Split leading single-letter options: returns (set of flags, values of
    options that take one, remaining args). "--" ends options."""
    flags = set()
    values = {}
    rest = list(args)
    while rest and rest[0].startswith("-") and rest[0] != "-":
        a = rest.pop(0)
        if a == "--":
            break
        if a.startswith("--"):
            flags.add(a)
            continue
        letters = a[1:]
        for j, ch in enumerate(letters):
            if ch in with_value:
                val = letters[j + 1:] or (rest.pop(0) if rest else "")
                values[ch] = val
                break
            flags.add(ch)
    return flags, values, rest


# --- simple programs ------------------------------------------------------------

@command("true")
def cmd_true(ctx, args):
    return 0


@command("false")
def cmd_false(ctx, args):
    return 1


@command("exit")
def cmd_exit(ctx, args):
    try:
        code = int(args[0]) & 0xFF if args else int(ctx.env.get("?", "0"))
    except ValueError:
        ctx.error("/system/bin/sh: exit: %s: bad number\n" % args[0])
        code = 2
    raise shell.ShellExit(code)


@command("export")
def cmd_export(ctx, args):
    for a in args:
        name, eq, value = a.partition("=")
        if eq:
            ctx.env[name] = value
    return 0


@command("unset")
def cmd_unset(ctx, args):
    for a in args:
        ctx.env.pop(a, None)
    return 0


@command("exec")
def cmd_exec(ctx, args):
    """exec CMD...: the command takes over the shell, its status ends it."""
    if not args:
        return 0
    raise shell.ShellExit(run_command(ctx, list(args), " ".join(args)))


@command("sleep")
def cmd_sleep(ctx, args):
    try:
        secs = float(args[0]) if args else 0.0
    except ValueError:
        ctx.error("sleep: invalid number '%s'\n" % args[0])
        return 1
    shell.sleep_cancellable(ctx, secs)
    return 0


@command("echo")
def cmd_echo(ctx, args):
    newline = True
    escapes = False
    while args and re.fullmatch(r"-[neE]+", args[0]):
        if "n" in args[0]:
            newline = False
        if "e" in args[0]:
            escapes = True
        args = args[1:]
    text = " ".join(args)
    if escapes:
        text = text.encode("utf-8").decode("unicode_escape")
    ctx.write(text + ("\n" if newline else ""))
    return 0


@command("printf")
def cmd_printf(ctx, args):
    if not args:
        ctx.error("printf: Needs 1 argument\n")
        return 1
    fmt = args[0].encode("utf-8").decode("unicode_escape")
    vals = list(args[1:])
    out = []
    while True:
        used = [0]

        def conv(m):
            spec = m.group(0)
            if spec == "%%":
                return "%"
            v = vals.pop(0) if vals else ""
            used[0] += 1
            if spec[-1] in "di":
                try:
                    return ("%" + spec[1:-1] + "d") % int(v or 0)
                except ValueError:
                    return "0"
            return ("%" + spec[1:-1] + "s") % v
        out.append(re.sub(r"%[-0-9.]*[sdi%]", conv, fmt))
        if not vals or not used[0]:
            break
    ctx.write("".join(out))
    return 0


@command("seq")
def cmd_seq(ctx, args):
    try:
        nums = [int(a) for a in args]
    except ValueError:
        ctx.error("seq: invalid argument\n")
        return 1
    if len(nums) == 1:
        first, step, last = 1, 1, nums[0]
    elif len(nums) == 2:
        first, step, last = nums[0], 1, nums[1]
    elif len(nums) == 3:
        first, step, last = nums
    else:
        ctx.error("seq: needs 1 to 3 arguments\n")
        return 1
    buf = []
    n = first
    while (step > 0 and n <= last) or (step < 0 and n >= last):
        buf.append("%d\n" % n)
        if len(buf) >= 4096:
            ctx.write("".join(buf))
            buf = []
        n += step
        if step == 0:
            break
    ctx.write("".join(buf))
    return 0


@command("id")
def cmd_id(ctx, args):
    if ctx.device.state.get("root"):
        ctx.write("uid=0(root) gid=0(root) groups=0(root) context=u:r:su:s0\n")
    else:
        ctx.write("uid=2000(shell) gid=2000(shell) groups=2000(shell),1004(input),1007(log),"
                  "1011(adb),1015(sdcard_rw),1028(sdcard_r),3001(net_bt_admin),3002(net_bt),"
                  "3003(inet),3006(net_bw_stats) context=u:r:shell:s0\n")
    return 0


@command("whoami")
def cmd_whoami(ctx, args):
    ctx.write("root\n" if ctx.device.state.get("root") else "shell\n")
    return 0


@command("pwd")
def cmd_pwd(ctx, args):
    ctx.write(ctx.cwd + "\n")
    return 0


@command("cd")
def cmd_cd(ctx, args):
    target = args[0] if args else "/"
    if not os.path.isdir(ctx.host_path(target)):
        ctx.error("/system/bin/sh: cd: %s: No such file or directory\n" % target)
        return 2
    ctx.cwd = ctx.device_path(target)
    return 0


@command("date")
def cmd_date(ctx, args):
    now = time.time()
    fmt = next((a[1:] for a in args if a.startswith("+")), None)
    if fmt is None:
        ctx.write(time.strftime("%a %b %d %H:%M:%S %Z %Y", time.localtime(now)) + "\n")
    else:
        ctx.write(time.strftime(fmt.replace("%s", str(int(now))), time.localtime(now)) + "\n")
    return 0


@command("sh")
def cmd_sh(ctx, args):
    if len(args) >= 2 and args[0] == "-c":
        return shell.run_line(ctx.derive(), args[1])
    if args:
        hp = ctx.host_path(args[0])
        if not os.path.isfile(hp):
            ctx.error("sh: can't open '%s': No such file or directory\n" % args[0])
            return 127
        with open(hp, "r", encoding="utf-8", errors="replace") as f:
            return shell.run_line(ctx.derive(), f.read())
    status = 0
    for line in ctx.stdin.lines():
        status = shell.run_line(ctx.derive(), line.decode("utf-8", "replace"))
    return status


@command("test", "[")
def cmd_test(ctx, args):
    if args and args[-1] == "]":
        args = args[:-1]

    def path_test(op, p):
        hp = ctx.host_path(p)
        return {"-e": os.path.exists, "-f": os.path.isfile, "-d": os.path.isdir,
                "-s": lambda x: os.path.isfile(x) and os.path.getsize(x) > 0,
                "-r": os.path.exists, "-w": os.path.exists, "-x": os.path.exists}[op](hp)

    def evaluate(a):
        if not a:
            return False
        if a[0] == "!":
            return not evaluate(a[1:])
        if len(a) == 1:
            return a[0] != ""
        if len(a) == 2:
            op, v = a
            if op == "-n":
                return v != ""
            if op == "-z":
                return v == ""
            if op in ("-e", "-f", "-d", "-s", "-r", "-w", "-x"):
                return path_test(op, v)
            raise ValueError(op)
        if len(a) == 3:
            l, op, r = a
            if op in ("=", "=="):
                return l == r
            if op == "!=":
                return l != r
            ints = {"-eq": int.__eq__, "-ne": int.__ne__, "-lt": int.__lt__,
                    "-le": int.__le__, "-gt": int.__gt__, "-ge": int.__ge__}
            if op in ints:
                return ints[op](int(l), int(r))
        for j, tok in enumerate(a):
            if tok == "-a":
                return evaluate(a[:j]) and evaluate(a[j + 1:])
            if tok == "-o":
                return evaluate(a[:j]) or evaluate(a[j + 1:])
        raise ValueError(" ".join(a))

    try:
        return 0 if evaluate(args) else 1
    except (ValueError, KeyError):
        ctx.error("test: bad expression\n")
        return 2


# --- files ------------------------------------------------------------------------

@command("cat")
def cmd_cat(ctx, args):
    files = [a for a in args if not (a.startswith("-") and a != "-")]
    if not files:
        while True:
            c = ctx.stdin.chunk()
            if not c:
                return 0
            ctx.write(c)
    status = 0
    for p in files:
        if p == "-":
            ctx.write(ctx.stdin.read_all())
            continue
        hp = ctx.host_path(p)
        if os.path.isdir(hp):
            ctx.error("cat: %s: Is a directory\n" % p)
            status = 1
        elif not os.path.exists(hp):
            ctx.error("cat: %s: No such file or directory\n" % p)
            status = 1
        else:
            _stream_file(ctx, hp)
    return status


def _mode_string(mode):
    kinds = ((statmod.S_ISDIR, "d"), (statmod.S_ISLNK, "l"), (statmod.S_ISCHR, "c"),
             (statmod.S_ISBLK, "b"), (statmod.S_ISFIFO, "p"), (statmod.S_ISSOCK, "s"))
    t = next((c for f, c in kinds if f(mode)), "-")
    bits = ""
    for who in (6, 3, 0):
        p = (mode >> who) & 7
        bits += ("r" if p & 4 else "-") + ("w" if p & 2 else "-") + ("x" if p & 1 else "-")
    return t + bits


def _owner(ctx, dev_path):
    owners = ctx.device.fixture.get("owners") or {}
    best = ("root", "root")
    best_len = -1
    for prefix, og in owners.items():
        if (dev_path == prefix or dev_path.startswith(prefix.rstrip("/") + "/")) and len(prefix) > best_len:
            best = tuple(og.split(":", 1)) if ":" in og else (og, og)
            best_len = len(prefix)
    return best


def _ls_line(ctx, name, hp, dev_path):
    st = os.lstat(hp)
    owner, group = _owner(ctx, dev_path)
    when = time.strftime("%Y-%m-%d %H:%M", time.localtime(st.st_mtime))
    line = "%s %d %s %s %d %s %s" % (_mode_string(st.st_mode), st.st_nlink, owner, group,
                                    st.st_size, when, name)
    if statmod.S_ISLNK(st.st_mode):
        line += " -> " + os.readlink(hp)
    return line, st


def _columns(rows):
    """Align the columns as the device's ls does (numbers right-aligned)."""
    if not rows:
        return []
    split = [r.split(" ", 6) for r in rows]
    widths = [max(len(s[j]) for s in split) for j in range(6)]
    out = []
    for s in split:
        out.append("%s %*s %-*s %-*s %*s %s %s" % (
            s[0], widths[1], s[1], widths[2], s[2], widths[3], s[3], widths[4], s[4],
            s[5], s[6]))
    return out


@command("ls")
def cmd_ls(ctx, args):
    flags, _, paths = _opts(args)
    long_fmt = bool(flags & {"l", "n", "g", "o"})
    show_all = "a" in flags
    almost_all = "A" in flags
    by_time = "t" in flags
    dir_itself = "d" in flags
    if not paths:
        paths = ["."]
    status = 0
    files = []
    dirs = []
    for p in paths:
        hp = ctx.host_path(p)
        if not os.path.lexists(hp):
            ctx.error("ls: %s: No such file or directory\n" % p)
            status = 1
        elif p.endswith("/") and not os.path.isdir(hp):
            ctx.error("ls: %s: Not a directory\n" % p)
            status = 1
        elif os.path.isdir(hp) and not dir_itself and not (
                long_fmt and os.path.islink(hp) and not p.endswith("/")):
            # As on the device: the long form shows a linked folder named
            # without a trailing "/" as the link itself.
            dirs.append((p, hp))
        else:
            files.append((p, hp))

    def order(entries):
        if by_time:
            return sorted(entries, key=lambda e: (-os.lstat(e[1]).st_mtime_ns, e[0]))
        return sorted(entries, key=lambda e: e[0])

    def emit(entries, with_total):
        if long_fmt:
            rows = []
            blocks = 0
            for name, hp in entries:
                line, st = _ls_line(ctx, name, hp, ctx.device_path(hp_to_dev(ctx, hp)))
                rows.append(line)
                blocks += (st.st_blocks + 1) // 2
            if with_total:
                ctx.write("total %d\n" % blocks)
            for r in _columns(rows):
                ctx.write(r + "\n")
        else:
            for name, _ in entries:
                ctx.write(name + "\n")

    if files:
        emit(order(files), False)
    for j, (p, hp) in enumerate(dirs):
        if len(paths) > 1:
            ctx.write(("\n" if files or j else "") + "%s:\n" % p)
        names = os.listdir(hp)
        if not (show_all or almost_all):
            names = [n for n in names if not n.startswith(".")]
        entries = [(n, os.path.join(hp, n)) for n in names]
        entries = order(entries)
        if show_all:
            entries = [(".", hp), ("..", os.path.dirname(hp) if hp != ctx.device.root else hp)] + entries
        emit(entries, True)
    return status


def hp_to_dev(ctx, hp):
    rel = os.path.relpath(hp, ctx.device.root)
    return "/" if rel == "." else "/" + rel


@command("rm")
def cmd_rm(ctx, args):
    flags, _, paths = _opts(args)
    recursive = bool(flags & {"r", "R"})
    force = "f" in flags
    status = 0
    if not paths and not force:
        ctx.error("rm: Needs 1 argument\n")
        return 1
    for p in paths:
        hp = ctx.host_path(p)
        if os.path.abspath(hp) == ctx.device.root:
            ctx.error("rm: %s: Device or resource busy\n" % p)
            status = 1
        elif not os.path.lexists(hp):
            if not force:
                ctx.error("rm: %s: No such file or directory\n" % p)
                status = 1
        elif os.path.isdir(hp) and not os.path.islink(hp):
            if not recursive:
                ctx.error("rm: %s: Is a directory\n" % p)
                status = 1
            else:
                shutil.rmtree(hp, ignore_errors=True)
        else:
            os.unlink(hp)
    return status


@command("mkdir")
def cmd_mkdir(ctx, args):
    flags, values, paths = _opts(args, with_value="m")
    parents = "p" in flags
    status = 0
    if not paths:
        ctx.error("mkdir: Needs 1 argument\n")
        return 1
    for p in paths:
        hp = ctx.host_path(p)
        if os.path.exists(hp):
            if not parents or not os.path.isdir(hp):
                ctx.error("mkdir: '%s': File exists\n" % p)
                status = 1
            continue
        if parents:
            os.makedirs(hp, exist_ok=True)
        elif not os.path.isdir(os.path.dirname(hp)):
            ctx.error("mkdir: '%s': No such file or directory\n" % p)
            status = 1
        else:
            os.mkdir(hp)
    return status


@command("touch")
def cmd_touch(ctx, args):
    _, _, paths = _opts(args)
    status = 0
    for p in paths:
        hp = ctx.host_path(p)
        if not os.path.isdir(os.path.dirname(hp)):
            ctx.error("touch: '%s': No such file or directory\n" % p)
            status = 1
            continue
        with open(hp, "ab"):
            pass
        os.utime(hp)
    return status


@command("cp")
def cmd_cp(ctx, args):
    _, _, paths = _opts(args)
    if len(paths) < 2:
        ctx.error("cp: Needs 2 arguments\n")
        return 1
    src, dst = ctx.host_path(paths[0]), ctx.host_path(paths[-1])
    if not os.path.exists(src):
        ctx.error("cp: %s: No such file or directory\n" % paths[0])
        return 1
    if os.path.isdir(dst):
        dst = os.path.join(dst, os.path.basename(src))
    if os.path.isdir(src):
        shutil.copytree(src, dst, dirs_exist_ok=True)
    else:
        shutil.copyfile(src, dst)
    return 0


@command("mv")
def cmd_mv(ctx, args):
    _, _, paths = _opts(args)
    if len(paths) < 2:
        ctx.error("mv: Needs 2 arguments\n")
        return 1
    src, dst = ctx.host_path(paths[0]), ctx.host_path(paths[-1])
    if not os.path.lexists(src):
        ctx.error("mv: %s: No such file or directory\n" % paths[0])
        return 1
    if os.path.isdir(dst):
        dst = os.path.join(dst, os.path.basename(src))
    os.replace(src, dst)
    return 0


@command("chown", "sync")
def cmd_noop(ctx, args):
    return 0


_PERM_BITS = {"r": 0o444, "w": 0o222, "x": 0o111}
_WHO_BITS = {"u": 0o700, "g": 0o070, "o": 0o007, "a": 0o777}


def _new_mode(mode, spec):
    """The mode after an octal or symbolic ([ugoa]*[+-=][rwx]*, comma-separated)
    chmod argument; None when the argument is not a mode."""
    if re.fullmatch(r"[0-7]{1,4}", spec):
        return (mode & ~0o7777) | int(spec, 8)
    for clause in spec.split(","):
        m = re.fullmatch(r"([ugoa]*)([+=-])([rwx]*)", clause)
        if m is None:
            return None
        who = 0
        for c in m.group(1) or "a":
            who |= _WHO_BITS[c]
        bits = 0
        for c in m.group(3):
            bits |= _PERM_BITS[c]
        bits &= who
        if m.group(2) == "+":
            mode |= bits
        elif m.group(2) == "-":
            mode &= ~bits
        else:
            mode = (mode & ~who) | bits
    return mode


@command("chmod")
def cmd_chmod(ctx, args):
    a = [x for x in args if x not in ("-R", "-f")]
    if len(a) < 2:
        ctx.error("chmod: Needs 2 arguments\n")
        return 1
    spec, paths = a[0], a[1:]
    status = 0
    for p in paths:
        hp = ctx.host_path(p)
        if not os.path.lexists(hp):
            ctx.error("chmod: %s: No such file or directory\n" % p)
            status = 1
            continue
        mode = _new_mode(os.stat(hp).st_mode, spec)
        if mode is None:
            ctx.error("chmod: bad mode '%s'\n" % spec)
            return 1
        os.chmod(hp, mode & 0o7777)
    return status


_FILE_TYPES = ((statmod.S_ISDIR, "directory"), (statmod.S_ISLNK, "symbolic link"),
               (statmod.S_ISREG, "regular file"))


def stat_format(ctx, fmt, p, hp, st):
    owner, group = _owner(ctx, ctx.device_path(p))

    def conv(m):
        c = m.group(1)
        if c == "%":
            return "%"
        table = {
            "s": str(st.st_size), "Y": str(int(st.st_mtime)), "X": str(int(st.st_atime)),
            "Z": str(int(st.st_ctime)), "f": "%x" % st.st_mode,
            "a": "%o" % (st.st_mode & 0o7777), "A": _mode_string(st.st_mode), "n": p,
            "N": p, "u": "0" if owner == "root" else "2000", "g": "0" if group == "root" else "2000",
            "U": owner, "G": group, "i": str(st.st_ino), "h": str(st.st_nlink),
            "b": str(st.st_blocks), "B": "512", "o": "4096",
            "F": next((n for f, n in _FILE_TYPES if f(st.st_mode)), "file"),
            "y": time.strftime("%Y-%m-%d %H:%M:%S.000000000 %z", time.localtime(st.st_mtime)),
        }
        if c == "F" and statmod.S_ISREG(st.st_mode) and st.st_size == 0:
            return "regular empty file"
        return table.get(c, "?")
    return re.sub(r"%(.)", conv, fmt)


@command("stat")
def cmd_stat(ctx, args):
    fmt = None
    rest = []
    a = list(args)
    while a:
        x = a.pop(0)
        if x == "-c" and a:
            fmt = a.pop(0)
        elif x.startswith("--format="):
            fmt = x.split("=", 1)[1]
        elif x in ("-L", "-f"):
            continue
        else:
            rest.append(x)
    if not rest:
        ctx.error("stat: Needs 1 argument\n")
        return 1
    status = 0
    for p in rest:
        hp = ctx.host_path(p)
        if not os.path.lexists(hp):
            ctx.error("stat: '%s': No such file or directory\n" % p)
            status = 1
            continue
        st = os.lstat(hp)
        if fmt is not None:
            ctx.write(stat_format(ctx, fmt, p, hp, st) + "\n")
        else:
            ctx.write(stat_format(ctx, "  File: `%n'\n  Size: %s\t Blocks: %b\t IO Blocks: %o\t%F\n"
                                  "Access: (0%a/%A)\tUid: (%u/%U)\tGid: (%g/%G)\n"
                                  "Modify: %y", p, hp, st) + "\n")
    return status


@command("df")
def cmd_df(ctx, args):
    _, _, paths = _opts(args)
    storage = ctx.device.state.get("storage") or {}
    mounts = sorted(storage.items(), key=lambda kv: -len(kv[0]))
    chosen = []
    if not paths:
        chosen = list(storage.items())
    for p in paths:
        dp = ctx.device_path(p)
        m = next(((k, v) for k, v in mounts
                  if dp == k or dp.startswith(k.rstrip("/") + "/") or k == "/"), None)
        if m is None:
            ctx.error("df: %s: No such file or directory\n" % p)
            return 1
        chosen.append(m)
    ctx.write("Filesystem       1K-blocks     Used Available Use% Mounted on\n")
    for mount, v in chosen:
        size = int(v.get("size_kb", 0))
        used = int(v.get("used_kb", 0))
        avail = max(size - used, 0)
        pct = (used * 100 + size - 1) // size if size else 0
        ctx.write("%-16s %9d %8d %9d %3d%% %s\n" % (v.get("filesystem", "/dev/block/dm-0"),
                                                  size, used, avail, pct, mount))
    return 0


# --- text filters (pipeline stages) -------------------------------------------------

def _bre_to_re(p):
    out = []
    i = 0
    while i < len(p):
        c = p[i]
        if c == "\\" and i + 1 < len(p):
            n = p[i + 1]
            out.append(n if n in "|(){}+?" else "\\" + n)
            i += 2
            continue
        out.append("\\" + c if c in "|(){}+?" else c)
        i += 1
    return "".join(out)


@command("egrep")
def cmd_egrep(ctx, args):
    return cmd_grep(ctx, ["-E"] + list(args))


@command("fgrep")
def cmd_fgrep(ctx, args):
    return cmd_grep(ctx, ["-F"] + list(args))


@command("grep")
def cmd_grep(ctx, args):
    flags = set()
    patterns = []
    positional = []
    a = list(args)
    while a:
        x = a.pop(0)
        if x == "--":
            positional.extend(a)
            break
        if x == "-e" and a:
            patterns.append(a.pop(0))
        elif x.startswith("-") and len(x) > 1:
            flags.update(x[1:])
        else:
            positional.append(x)
    if not patterns:
        if not positional:
            ctx.error("grep: No pattern\n")
            return 2
        patterns.append(positional.pop(0))
    files = positional
    extended = "E" in flags
    fixed = "F" in flags
    regs = []
    for p in patterns:
        src = re.escape(p) if fixed else (p if extended else _bre_to_re(p))
        if "w" in flags:
            src = r"\b(?:%s)\b" % src
        if "x" in flags:
            src = r"^(?:%s)$" % src
        try:
            regs.append(re.compile(src, re.I if "i" in flags else 0))
        except re.error:
            ctx.error("grep: bad regex '%s'\n" % p)
            return 2
    invert = "v" in flags
    count = 0
    quiet = "q" in flags
    sources = []
    if files:
        for f in files:
            hp = ctx.host_path(f)
            if not os.path.isfile(hp):
                ctx.error("grep: %s: No such file or directory\n" % f)
                continue
            sources.append(shell.FileInput(hp))
    else:
        sources.append(ctx.stdin)
    for src in sources:
        for raw in src.lines():
            line = raw.decode("utf-8", "replace").rstrip("\n")
            hit = any(r.search(line) for r in regs)
            if hit != invert:
                count += 1
                if quiet:
                    return 0
                if "c" not in flags:
                    if "o" in flags and not invert:
                        for r in regs:
                            for m in r.finditer(line):
                                ctx.write(m.group(0) + "\n")
                    else:
                        ctx.write(line + "\n")
    if "c" in flags:
        ctx.write("%d\n" % count)
    return 0 if count else 1


def _count_arg(args, default=10):
    n = default
    plus = False
    byte_mode = False
    files = []
    a = list(args)
    while a:
        x = a.pop(0)
        if x in ("-n", "-c") and a:
            v = a.pop(0)
            byte_mode = x == "-c"
            plus = v.startswith("+")
            n = int(v.lstrip("+-"))
        elif re.fullmatch(r"-\d+", x):
            n = int(x[1:])
        elif re.fullmatch(r"-[nc]\+?\d+", x):
            byte_mode = x[1] == "c"
            plus = "+" in x
            n = int(x[2:].lstrip("+"))
        else:
            files.append(x)
    return n, plus, byte_mode, files


def _filter_input(ctx, files):
    if not files:
        return ctx.stdin
    hp = ctx.host_path(files[0])
    if not os.path.isfile(hp):
        return None
    return shell.FileInput(hp)


@command("head")
def cmd_head(ctx, args):
    n, _, byte_mode, files = _count_arg(args)
    src = _filter_input(ctx, files)
    if src is None:
        ctx.error("head: %s: No such file or directory\n" % files[0])
        return 1
    if byte_mode:
        ctx.write(src.read_exact(n))
        return 0
    for j, line in enumerate(src.lines()):
        if j >= n:
            break
        ctx.write(line)
    return 0


@command("tail")
def cmd_tail(ctx, args):
    n, plus, byte_mode, files = _count_arg(args)
    src = _filter_input(ctx, files)
    if src is None:
        ctx.error("tail: %s: No such file or directory\n" % files[0])
        return 1
    data = src.read_all()
    if byte_mode:
        ctx.write(data[n - 1:] if plus else (data[-n:] if n else b""))
        return 0
    lines = data.splitlines(keepends=True)
    ctx.write(b"".join(lines[n - 1:] if plus else (lines[-n:] if n else [])))
    return 0


@command("wc")
def cmd_wc(ctx, args):
    flags, _, files = _opts(args)
    src = _filter_input(ctx, files)
    if src is None:
        ctx.error("wc: %s: No such file or directory\n" % files[0])
        return 1
    data = src.read_all()
    counts = {"l": data.count(b"\n"), "w": len(data.split()), "c": len(data)}
    chosen = [k for k in "lwc" if k in flags] or ["l", "w", "c"]
    ctx.write(" ".join(str(counts[k]) for k in chosen) + ("\n" if not files else " %s\n" % files[0]))
    return 0


# --- properties --------------------------------------------------------------------

@command("getprop")
def cmd_getprop(ctx, args):
    props = ctx.device.state["properties"]
    with ctx.device.lock:
        if not args:
            for k in sorted(props):
                ctx.write("[%s]: [%s]\n" % (k, props[k]))
            return 0
        ctx.write("%s\n" % props.get(args[0], args[1] if len(args) > 1 else ""))
    return 0


@command("setprop")
def cmd_setprop(ctx, args):
    if len(args) != 2:
        ctx.error("setprop: need 2 arguments\n")
        return 1
    name, value = args
    dev = ctx.device
    with dev.lock:
        props = dev.state["properties"]
        if name.startswith("ro.") and name in props:
            ctx.error("setprop: failed to set property '%s' to '%s'\n" % (name, value))
            return 1
        if value == "":
            props.pop(name, None)
        else:
            props[name] = value
    return 0


# --- settings --------------------------------------------------------------------------

@command("settings")
def cmd_settings(ctx, args):
    a = list(args)
    while a and a[0] in ("--user", "--lineage"):
        a = a[2:] if a[0] == "--user" else a[1:]
    usage = "usage:  settings [--user <USER_ID> | current] get namespace key\n"
    if not a:
        ctx.error(usage)
        return 1
    verb = a[0]
    if verb == "list" and len(a) >= 2:
        ns = a[1]
    elif len(a) >= 3:
        ns, key = a[1], a[2]
    else:
        ctx.error(usage)
        return 1
    dev = ctx.device
    with dev.lock:
        table = dev.state["settings"]
        if ns not in ("global", "secure", "system"):
            ctx.error("Invalid namespace '%s'\n" % ns)
            return 1
        space = table.setdefault(ns, {})
        if verb == "get":
            v = space.get(key)
            ctx.write("%s\n" % ("null" if v is None else v))
        elif verb == "put":
            if len(a) < 4:
                ctx.error(usage)
                return 1
            space[key] = a[3]
        elif verb == "delete":
            existed = space.pop(key, None) is not None
            ctx.write("Deleted %d rows\n" % (1 if existed else 0))
        elif verb == "list":
            for k in sorted(space):
                ctx.write("%s=%s\n" % (k, space[k]))
        else:
            ctx.error(usage)
            return 1
    return 0


# --- packages ----------------------------------------------------------------------------

def package_record(name, rec):
    """A package's record with every field filled in."""
    r = dict(rec or {})
    r.setdefault("system", False)
    base = "/system/app/%s/%s.apk" % (name, name.split(".")[-1]) if r["system"] \
        else "/data/app/%s-1/base.apk" % name
    r.setdefault("path", base)
    r.setdefault("version_code", 1)
    r.setdefault("version_name", "1.0")
    r.setdefault("uid", 10000 + (zlib.crc32(name.encode()) % 9000))
    r.setdefault("first_install_time", "2024-01-01 00:00:00")
    r.setdefault("last_update_time", r["first_install_time"])
    r.setdefault("data_dir", "/data/user/0/%s" % name)
    r.setdefault("enabled", True)
    r.setdefault("activity", "%s.MainActivity" % name)
    r.setdefault("launchable", True)
    return r


def _text_manifest(data):
    text = data.decode("utf-8", "replace")
    m = re.search(r'\bpackage\s*=\s*"([^"]+)"', text)
    if not m:
        return None
    info = {"package": m.group(1)}
    vc = re.search(r'versionCode\s*=\s*"(\d+)"', text)
    vn = re.search(r'versionName\s*=\s*"([^"]*)"', text)
    if vc:
        info["version_code"] = int(vc.group(1))
    if vn:
        info["version_name"] = vn.group(1)
    return info


def _binary_manifest(data):
    """package/versionCode/versionName of the first element of a compiled XML
    manifest, or None."""
    try:
        if len(data) < 8 or struct.unpack_from("<H", data, 0)[0] != 0x0003:
            return None
        pos = struct.unpack_from("<H", data, 2)[0]
        strings = []
        while pos + 8 <= len(data):
            ctype, hsize, csize = struct.unpack_from("<HHI", data, pos)
            if csize < 8:
                return None
            if ctype == 0x0001:
                count, _, flags, str_start, _ = struct.unpack_from("<IIIII", data, pos + 8)
                utf8 = bool(flags & 0x100)
                offs = struct.unpack_from("<%dI" % count, data, pos + hsize)
                for o in offs:
                    p = pos + str_start + o
                    if utf8:
                        n = data[p]
                        p += 2 if n & 0x80 else 1
                        n = data[p]
                        if n & 0x80:
                            n = ((n & 0x7F) << 8) | data[p + 1]
                            p += 2
                        else:
                            p += 1
                        strings.append(data[p:p + n].decode("utf-8", "replace"))
                    else:
                        n = struct.unpack_from("<H", data, p)[0]
                        p += 2
                        if n & 0x8000:
                            n = ((n & 0x7FFF) << 16) | struct.unpack_from("<H", data, p)[0]
                            p += 2
                        strings.append(data[p:p + 2 * n].decode("utf-16-le", "replace"))
            elif ctype == 0x0102:
                attr_start, attr_size, attr_count = struct.unpack_from("<HHH", data, pos + 16 + 8)
                base = pos + 16 + attr_start
                info = {}
                for j in range(attr_count):
                    _, name, raw, _, _, dtype, value = struct.unpack_from(
                        "<IIIHBBI", data, base + j * attr_size)
                    key = strings[name] if name < len(strings) else ""
                    sval = strings[raw] if raw != 0xFFFFFFFF and raw < len(strings) else None
                    if key == "package":
                        info["package"] = sval
                    elif key == "versionCode":
                        info["version_code"] = value if dtype in (0x10, 0x11) else int(sval or 0)
                    elif key == "versionName":
                        info["version_name"] = sval if sval is not None else ""
                return info if info.get("package") else None
            pos += csize
    except (struct.error, IndexError, ValueError):
        return None
    return None


def apk_identity(path):
    """What a package file says about itself: package name, version code and
    version name from its manifest (plain-text or compiled), or None."""
    try:
        with zipfile.ZipFile(path) as z:
            data = z.read("AndroidManifest.xml")
    except (zipfile.BadZipFile, KeyError, OSError):
        return None
    return _text_manifest(data) if data.lstrip()[:1] == b"<" else _binary_manifest(data)


def install_package(ctx, apk_host_path, options):
    """Adds (or replaces) the package the file describes; the package
    manager's answer line and exit status."""
    dev = ctx.device
    ident = apk_identity(apk_host_path)
    if ident is None:
        return ("Failure [INSTALL_PARSE_FAILED_NOT_APK: Failed to parse %s]" %
                os.path.basename(apk_host_path)), 1
    name = ident["package"]
    with dev.lock:
        pkgs = dev.state["packages"]
        old = pkgs.get(name)
        code = int(ident.get("version_code", 1))
        if old is not None:
            old = package_record(name, old)
            if code < int(old["version_code"]) and "-d" not in options:
                return ("Failure [INSTALL_FAILED_VERSION_DOWNGRADE: Downgrade detected: "
                        "Update version code %d is older than current %d]" %
                        (code, int(old["version_code"]))), 1
        now = time.strftime("%Y-%m-%d %H:%M:%S")
        rec = dict(pkgs.get(name) or {})
        rec.update({"system": False, "version_code": code,
                    "version_name": ident.get("version_name", "1.0"),
                    "path": "/data/app/%s-1/base.apk" % name,
                    "last_update_time": now,
                    "installed_with": options})
        rec.setdefault("first_install_time", now)
        dest = dev.host_path(rec["path"])
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        if os.path.abspath(apk_host_path) != dest:
            shutil.copyfile(apk_host_path, dest)
        pkgs[name] = rec
    dev.record("events", {"event": "install", "package": name, "options": options})
    return "Success", 0


def _pm_list(ctx, a):
    if not a or a[0] != "packages":
        raise NotHandled()
    flags = set()
    filt = None
    for x in a[1:]:
        if x.startswith("-"):
            flags.update(x[1:])
        elif x not in ("--user",):
            filt = x
    dev = ctx.device
    with dev.lock:
        items = [(n, package_record(n, r)) for n, r in dev.state["packages"].items()]
    for name, r in items:
        if "3" in flags and r["system"]:
            continue
        if "s" in flags and not r["system"]:
            continue
        if "d" in flags and r["enabled"]:
            continue
        if "e" in flags and not r["enabled"]:
            continue
        if filt and filt not in name:
            continue
        line = "package:"
        if "f" in flags:
            line += r["path"] + "="
        line += name
        if "U" in flags:
            line += " uid:%d" % r["uid"]
        ctx.write(line + "\n")
    return 0


def _pm_path(ctx, a):
    names = [x for x in a if not x.startswith("-")]
    if not names:
        ctx.error("Error: no package specified\n")
        return 1
    with ctx.device.lock:
        rec = ctx.device.state["packages"].get(names[-1])
    if rec is None:
        return 1
    ctx.write("package:%s\n" % package_record(names[-1], rec)["path"])
    return 0


def _pm_install(ctx, a):
    options = []
    size = None
    path = None
    it = iter(a)
    for x in it:
        if x == "-S":
            size = int(next(it, "0"))
        elif x in ("-i", "--user", "--install-location", "-p", "--originating-uri",
                   "--referrer", "--abi", "--pkg", "--install-reason"):
            options.extend([x, next(it, "")])
        elif x.startswith("-"):
            options.append(x)
        else:
            path = x
    dev = ctx.device
    if path is None:
        if size is None:
            ctx.error("Error: APK content must be streamed\n")
            return 1
        # Streamed install: the package file arrives on stdin.
        tmp_dir = dev.host_path("/data/app/.staging")
        os.makedirs(tmp_dir, exist_ok=True)
        tmp = os.path.join(tmp_dir, "stream-%d-%d.apk" % (os.getpid(), threading.get_ident()))
        got = 0
        with open(tmp, "wb") as f:
            while got < size:
                c = ctx.stdin.chunk_max(min(size - got, 1 << 20))
                if not c:
                    break
                f.write(c)
                got += len(c)
        try:
            if got < size:
                ctx.write("Failure [INSTALL_FAILED_INVALID_APK: short read (%d of %d bytes)]\n" % (got, size))
                return 1
            msg, status = install_package(ctx, tmp, options)
        finally:
            try:
                os.unlink(tmp)
            except OSError:
                pass
        ctx.write(msg + "\n")
        return status
    hp = ctx.host_path(path)
    if not os.path.isfile(hp):
        ctx.write("Failure [INSTALL_FAILED_INVALID_URI: Unable to open file: %s]\n" % path)
        return 1
    msg, status = install_package(ctx, hp, options)
    ctx.write(msg + "\n")
    return status


def _pm_uninstall(ctx, a):
    keep = "-k" in a
    names = [x for x in a if not x.startswith("-")]
    if "--user" in a:
        names = [x for x in names if x != a[a.index("--user") + 1]]
    if not names:
        ctx.error("Error: package name not specified\n")
        return 1
    name = names[-1]
    dev = ctx.device
    with dev.lock:
        rec = dev.state["packages"].get(name)
        if rec is None or package_record(name, rec)["system"]:
            ctx.write("Failure [DELETE_FAILED_INTERNAL_ERROR]\n")
            return 1
        del dev.state["packages"][name]
        if dev.state["window"].get("focus", "").startswith(name + "/"):
            dev.state["window"]["focus"] = ""
    apk = dev.host_path(package_record(name, rec)["path"])
    shutil.rmtree(os.path.dirname(apk), ignore_errors=True)
    dev.record("events", {"event": "uninstall", "package": name, "keep_data": keep})
    ctx.write("Success\n")
    return 0


def _pm_clear(ctx, a):
    names = [x for x in a if not x.startswith("-")]
    dev = ctx.device
    with dev.lock:
        known = bool(names) and names[-1] in dev.state["packages"]
    if not known:
        ctx.write("Failed\n")
        return 1
    dev.record("events", {"event": "clear", "package": names[-1]})
    ctx.write("Success\n")
    return 0


def _pm_grant(ctx, a, verb):
    if len(a) < 2:
        ctx.error("Error: no package or permission specified\n")
        return 1
    ctx.device.record("events", {"event": verb, "package": a[-2], "permission": a[-1]})
    return 0


def _pm_enable(ctx, a, enable):
    names = [x for x in a if not x.startswith("-")]
    dev = ctx.device
    with dev.lock:
        if not names or names[-1] not in dev.state["packages"]:
            ctx.error("Error: Unknown package: %s\n" % (names[-1] if names else ""))
            return 1
        dev.state["packages"][names[-1]]["enabled"] = enable
    ctx.write("Package %s new state: %s\n" % (names[-1], "enabled" if enable else "disabled-user"))
    return 0


PM_VERBS = {
    "list": _pm_list,
    "path": _pm_path,
    "install": _pm_install,
    "uninstall": _pm_uninstall,
    "clear": _pm_clear,
    "grant": lambda ctx, a: _pm_grant(ctx, a, "grant"),
    "revoke": lambda ctx, a: _pm_grant(ctx, a, "revoke"),
    "enable": lambda ctx, a: _pm_enable(ctx, a, True),
    "disable": lambda ctx, a: _pm_enable(ctx, a, False),
    "disable-user": lambda ctx, a: _pm_enable(ctx, a, False),
}


@command("pm")
def cmd_pm(ctx, args):
    if not args:
        ctx.error("usage: pm [list|path|install|uninstall|clear] ...\n")
        return 1
    fn = PM_VERBS.get(args[0])
    if fn is None:
        raise NotHandled(lambda: (ctx.error("Unknown command: %s\n" % args[0]), 1)[1])
    return fn(ctx, args[1:])


# --- activities and the window manager ----------------------------------------------

def _set_focus(ctx, component):
    with ctx.device.lock:
        ctx.device.state["window"]["focus"] = component


def _intent_args(a):
    info = {}
    it = iter(a)
    extras = {}
    for x in it:
        if x == "-n":
            info["component"] = next(it, "")
        elif x == "-a":
            info["action"] = next(it, "")
        elif x == "-d":
            info["data"] = next(it, "")
        elif x == "-c":
            info.setdefault("categories", []).append(next(it, ""))
        elif x in ("--ei", "--es", "--ez", "--el", "--ef", "-e"):
            k = next(it, "")
            extras[k] = next(it, "")
        elif x == "--user":
            next(it, None)
        elif x.startswith("-"):
            info.setdefault("flags", []).append(x)
        else:
            info.setdefault("rest", []).append(x)
    if extras:
        info["extras"] = extras
    return info


def _intent_text(info):
    parts = []
    if "action" in info:
        parts.append("act=" + info["action"])
    if "categories" in info:
        parts.append("cat=[%s]" % ",".join(info["categories"]))
    if "data" in info:
        parts.append("dat=" + info["data"])
    if "component" in info:
        parts.append("cmp=" + info["component"])
    if "extras" in info:
        parts.append("(has extras)")
    return "Intent { %s }" % " ".join(parts)


def _full_component(comp):
    pkg, _, act = comp.partition("/")
    if act.startswith("."):
        act = pkg + act
    return pkg, act


def _am_start(ctx, a):
    info = _intent_args(a)
    ctx.device.record("activities", dict(info, verb="start"))
    ctx.write("Starting: %s\n" % _intent_text(info))
    comp = info.get("component")
    if comp:
        pkg, act = _full_component(comp)
        with ctx.device.lock:
            known = pkg in ctx.device.state["packages"]
        if not known or not act:
            ctx.write("Error type 3\nError: Activity class {%s} does not exist.\n" % comp)
            return 1
        _set_focus(ctx, "%s/%s" % (pkg, act))
    return 0


def _am_force_stop(ctx, a):
    names = [x for x in a if not x.startswith("-")]
    if not names:
        ctx.error("Error: no package specified\n")
        return 1
    ctx.device.record("activities", {"verb": "force-stop", "package": names[-1]})
    with ctx.device.lock:
        w = ctx.device.state["window"]
        if w.get("focus", "").startswith(names[-1] + "/"):
            w["focus"] = w.get("home", "")
    return 0


def _am_broadcast(ctx, a):
    info = _intent_args(a)
    ctx.device.record("broadcasts", info)
    ctx.write("Broadcasting: %s\nBroadcast completed: result=0\n" % _intent_text(info))
    return 0


def _am_startservice(ctx, a):
    info = _intent_args(a)
    ctx.device.record("activities", dict(info, verb="startservice"))
    ctx.write("Starting service: %s\n" % _intent_text(info))
    if info.get("component") == CAPTURE_SERVICE:
        action = CAPTURE_ACTIONS.get(info.get("action", ""))
        if action is not None:
            action(ctx.device)
    return 0


# --- the capture service ------------------------------------------------------
#
# The fixture's "capture" object says what the service writes:
# {"screenshot": {"delay_ms": N, "size": BYTES}, "recording": {...}}; with
# "in_place_ms": M the file is written under its final name: created empty,
# it grows every 50 ms and is whole after M ms. Without
# an entry the service accepts the request and writes nothing (a capture
# that never shows up). A recording file is written when a started recording
# is stopped; stopping without a start writes nothing.

CAPTURE_SERVICE = "com.ambrel.zeltcam/.capture.CaptureService"
CAPTURE_SCREENSHOTS = "/sdcard/Ambrel/Screenshots"
CAPTURE_RECORDINGS = "/sdcard/Ambrel/VideoShots"
_capture_counter = [0]


def _capture_write(dev, kind, folder, ext, magic):
    """Writes the service's next file of `kind` into `folder`, at once or
    after the fixture's delay (on a timer thread)."""
    with dev.lock:
        spec = (dev.fixture.get("capture") or {}).get(kind)
        _capture_counter[0] += 1
        n = _capture_counter[0]
    if spec is None:
        return
    size = max(int(spec.get("size", 2048)), len(magic))
    name = "%s_%s_%d.%s" % (kind, time.strftime("%Y%m%d-%H%M%S"), n, ext)

    data = magic + b"\0" * (size - len(magic))
    step = int(spec.get("in_place_ms", 0)) / 1000.0

    def write():
        hp = dev.host_path(folder + "/" + name)
        os.makedirs(os.path.dirname(hp), exist_ok=True)
        if step > 0:
            steps = max(int(step / 0.05), 1)
            for n in range(steps + 1):
                if n:
                    time.sleep(0.05)
                with open(hp, "wb") as f:
                    f.write(data[:len(data) * n // steps])
            dev.record("events", {"event": "capture", "kind": kind, "path": folder + "/" + name})
            return
        # Written beside the final name and renamed, as the service does, so
        # a half-written file never matches the pattern.
        with open(hp + ".part", "wb") as f:
            f.write(magic + b"\0" * (size - len(magic)))
        os.replace(hp + ".part", hp)
        dev.record("events", {"event": "capture", "kind": kind, "path": folder + "/" + name})

    delay = int(spec.get("delay_ms", 0)) / 1000.0
    if delay > 0 or step > 0:
        t = threading.Timer(delay, write)
        t.daemon = True
        t.start()
    else:
        write()


def _capture_recording(dev, active):
    with dev.lock:
        was = dev.state.get("capture_recording", False)
        dev.state["capture_recording"] = active
    if was and not active:
        _capture_write(dev, "recording", CAPTURE_RECORDINGS, "mp4", b"\0\0\0\x18ftypmp42")


CAPTURE_ACTIONS = {
    "TAKE_SCREENSHOT": lambda dev: _capture_write(dev, "screenshot", CAPTURE_SCREENSHOTS, "jpg",
                                                  b"\xff\xd8\xff\xe0\0\x10JFIF"),
    "com.ambrel.zeltcam.SET_RECORDING_PARAMS": lambda dev: None,
    "com.ambrel.zeltcam.START_RECORDING": lambda dev: _capture_recording(dev, True),
    "com.ambrel.zeltcam.STOP_RECORDING": lambda dev: _capture_recording(dev, False),
}


AM_VERBS = {
    "start": _am_start,
    "start-activity": _am_start,
    "force-stop": _am_force_stop,
    "kill": _am_force_stop,
    "broadcast": _am_broadcast,
    "startservice": _am_startservice,
    "start-service": _am_startservice,
    "start-foreground-service": _am_startservice,
}


@command("am")
def cmd_am(ctx, args):
    if not args:
        ctx.error("usage: am [start|force-stop|broadcast|startservice] ...\n")
        return 1
    fn = AM_VERBS.get(args[0])
    if fn is None:
        raise NotHandled(lambda: (ctx.error("Unknown command: %s\n" % args[0]), 1)[1])
    return fn(ctx, args[1:])


@command("monkey")
def cmd_monkey(ctx, args):
    pkg = None
    if "-p" in args:
        j = args.index("-p")
        pkg = args[j + 1] if j + 1 < len(args) else None
    dev = ctx.device
    with dev.lock:
        rec = dev.state["packages"].get(pkg) if pkg else None
        rec = package_record(pkg, rec) if rec is not None else None
    dev.record("activities", {"verb": "monkey", "package": pkg, "args": list(args)})
    for x in args:
        ctx.write("  bash arg: %s\n" % x)
    if rec is None or not rec["launchable"]:
        ctx.write("** No activities found to run, monkey aborted.\n")
        return 252
    _set_focus(ctx, "%s/%s" % (pkg, rec["activity"]))
    ctx.write("Events injected: 1\n## Network stats: elapsed time=8ms (0ms mobile, 0ms wifi, 8ms not connected)\n")
    return 0


def _focus_line(ctx):
    f = ctx.device.state["window"].get("focus") or ""
    return "Window{1f2e3d4 u0 %s}" % f if f else "null"


def _dumpsys_window(ctx, a):
    w = ctx.device.state["window"]
    focus = _focus_line(ctx)
    lines = ["WINDOW MANAGER WINDOWS (dumpsys window windows)"]
    if w.get("focus"):
        lines.append("  Window #0 %s:" % focus)
        lines.append("    mDisplayId=0 rootTaskId=1 mSession=Session{5a6b u0a}")
    lines.append("  mCurrentFocus=%s" % focus)
    app = w.get("focus") or ""
    lines.append("  mFocusedApp=%s" % ("ActivityRecord{7c8d9e u0 %s t12}" % app if app else "null"))
    ctx.write("\n".join(lines) + "\n")
    return 0


def _dumpsys_activity(ctx, a):
    app = ctx.device.state["window"].get("focus") or ""
    rec = "ActivityRecord{7c8d9e u0 %s t12}" % app if app else "null"
    ctx.write("ACTIVITY MANAGER ACTIVITIES (dumpsys activity activities)\n"
              "  mResumedActivity: %s\n  ResumedActivity: %s\n  mFocusedApp=%s\n" % (rec, rec, rec))
    return 0


def _dumpsys_battery(ctx, a):
    with ctx.device.lock:
        b = dict(ctx.device.state.get("battery") or {})
    lines = ["Current Battery Service state:"]
    for k, v in b.items():
        if isinstance(v, bool):
            v = "true" if v else "false"
        lines.append("  %s: %s" % (k, v))
    ctx.write("\n".join(lines) + "\n")
    return 0


def _dumpsys_power(ctx, a):
    p = ctx.device.state.get("power") or {}
    disp = p.get("display", "ON")
    ctx.write("POWER MANAGER (dumpsys power)\n  mWakefulness=%s\n"
              "Display Power: state=%s\n" % ("Awake" if disp == "ON" else "Asleep", disp))
    return 0


def _dumpsys_package(ctx, a):
    names = [x for x in a if not x.startswith("-")]
    if not names:
        raise NotHandled()
    name = names[0]
    with ctx.device.lock:
        rec = ctx.device.state["packages"].get(name)
    if rec is None:
        ctx.write("Unable to find package: %s\n" % name)
        return 0
    r = package_record(name, rec)
    flags = "[ SYSTEM HAS_CODE ALLOW_CLEAR_USER_DATA ]" if r["system"] \
        else "[ HAS_CODE ALLOW_CLEAR_USER_DATA ALLOW_BACKUP ]"
    ctx.write("Packages:\n  Package [%s] (a1b2c3d):\n    userId=%d\n    pkg=Package{a1b2c3d %s}\n"
              "    codePath=%s\n    resourcePath=%s\n    dataDir=%s\n"
              "    versionCode=%s minSdk=29 targetSdk=32\n    versionName=%s\n"
              "    pkgFlags=%s\n    timeStamp=%s\n    firstInstallTime=%s\n    lastUpdateTime=%s\n" % (
                  name, r["uid"], name, os.path.dirname(r["path"]), os.path.dirname(r["path"]),
                  r["data_dir"], r["version_code"], r["version_name"], flags,
                  r["last_update_time"], r["first_install_time"], r["last_update_time"]))
    return 0


DUMPSYS = {
    "window": _dumpsys_window,
    "activity": _dumpsys_activity,
    "battery": _dumpsys_battery,
    "power": _dumpsys_power,
    "package": _dumpsys_package,
}


@command("dumpsys")
def cmd_dumpsys(ctx, args):
    if not args:
        raise NotHandled()
    fn = DUMPSYS.get(args[0])
    if fn is None:
        raise NotHandled(lambda: (ctx.write("Can't find service: %s\n" % args[0]), 0)[1])
    return fn(ctx, args[1:])


@command("wm")
def cmd_wm(ctx, args):
    w = ctx.device.state["window"]
    if args[:1] == ["size"]:
        if len(args) == 1:
            ctx.write("Physical size: %s\n" % w.get("size", "1832x1920"))
            if w.get("override_size"):
                ctx.write("Override size: %s\n" % w["override_size"])
            return 0
        with ctx.device.lock:
            if args[1] == "reset":
                w.pop("override_size", None)
            elif re.fullmatch(r"\d+x\d+", args[1]):
                w["override_size"] = args[1]
            else:
                ctx.error("Error: bad size %s\n" % args[1])
                return 1
        return 0
    if args[:1] == ["density"]:
        if len(args) == 1:
            ctx.write("Physical density: %s\n" % w.get("density", 320))
            return 0
        with ctx.device.lock:
            if args[1] == "reset":
                w.pop("override_density", None)
            else:
                w["override_density"] = args[1]
        return 0
    raise NotHandled()


# --- input, audio, power ---------------------------------------------------------------

KEY_POWER_EFFECT = {"224": "ON", "KEYCODE_WAKEUP": "ON", "223": "OFF", "KEYCODE_SLEEP": "OFF"}


@command("input")
def cmd_input(ctx, args):
    a = list(args)
    source = None
    if a and a[0] in ("touchscreen", "keyboard", "dpad", "gamepad", "mouse", "trackball",
                      "joystick", "touchpad", "stylus"):
        source = a.pop(0)
    if not a:
        ctx.error("Usage: input [<source>] <command> [<arg>...]\n")
        return 1
    verb, rest = a[0], a[1:]
    dev = ctx.device
    if verb == "keyevent":
        longpress = "--longpress" in rest
        codes = [x for x in rest if not x.startswith("--")]
        if not codes:
            ctx.error("Error: didn't specify KEYCODE\n")
            return 1
        for code in codes:
            dev.record("inputs", {"type": "keyevent", "code": code, "longpress": longpress,
                                  "source": source})
            with dev.lock:
                power = dev.state.setdefault("power", {})
                if code in KEY_POWER_EFFECT:
                    power["display"] = KEY_POWER_EFFECT[code]
                elif code in ("26", "KEYCODE_POWER"):
                    power["display"] = "OFF" if power.get("display", "ON") == "ON" else "ON"
        return 0
    if verb in ("tap", "swipe", "text", "draganddrop", "press", "roll", "motionevent"):
        dev.record("inputs", {"type": verb, "args": rest, "source": source})
        return 0
    ctx.error("Error: Unknown command: %s\n" % verb)
    return 1


def _volume(ctx, a):
    stream = "3"
    op = None
    value = None
    it = iter(a)
    for x in it:
        if x == "--stream":
            stream = next(it, "3")
        elif x == "--get":
            op = "get"
        elif x == "--set":
            op = "set"
            value = next(it, "")
        elif x == "--adj":
            op = "adj"
            value = next(it, "")
        elif x == "--show":
            pass
    dev = ctx.device
    with dev.lock:
        vol = dev.state["volume"]
        maximum = int(vol.get("max", 15))
        current = int(vol.get(stream, vol.get("default", 8)))
        if op == "get":
            ctx.write("[V] will get volume\nvolume is %d in range [0..%d]\n" % (current, maximum))
            return 0
        if op == "set":
            try:
                level = int(value)
            except ValueError:
                ctx.error("Error: bad volume index '%s'\n" % value)
                return 1
            ctx.write("[V] will set volume to index=%d\n" % level)
            vol[stream] = max(0, min(level, maximum))
            return 0
        if op == "adj":
            step = {"raise": 1, "lower": -1, "same": 0}.get(value)
            if step is None:
                ctx.error("Error: unknown volume direction '%s'\n" % value)
                return 1
            ctx.write("[V] will adjust volume\n")
            vol[stream] = max(0, min(current + step, maximum))
            return 0
    ctx.error("Error: no valid volume operation, specify --get, --adj or --set\n")
    return 1


@command("media")
def cmd_media(ctx, args):
    if args[:1] == ["volume"]:
        return _volume(ctx, args[1:])
    raise NotHandled()


@command("cmd")
def cmd_cmd(ctx, args):
    if not args:
        raise NotHandled()
    service, rest = args[0], args[1:]
    if service == "package":
        return cmd_pm(ctx, rest)
    if service == "settings":
        return cmd_settings(ctx, rest)
    if service == "activity":
        return cmd_am(ctx, rest)
    if service == "window":
        return cmd_wm(ctx, rest)
    if service == "input":
        return cmd_input(ctx, rest)
    if service in ("media_session", "audio") and rest[:1] == ["volume"]:
        return _volume(ctx, rest[1:])
    raise NotHandled(lambda: (ctx.error("cmd: Can't find service: %s\n" % service), 20)[1])


@command("uiautomator")
def cmd_uiautomator(ctx, args):
    if args[:1] != ["dump"]:
        raise NotHandled()
    target = next((x for x in args[1:] if not x.startswith("-")), "/sdcard/window_dump.xml")
    if target != "/dev/null":
        hp = ctx.host_path(target)
        if os.path.isdir(os.path.dirname(hp)):
            with open(hp, "w", encoding="utf-8") as f:
                f.write("<?xml version='1.0' encoding='UTF-8' standalone='yes' ?>"
                        "<hierarchy rotation=\"0\"></hierarchy>")
    ctx.write("UI hierchary dumped to: %s\n" % target)
    return 0


@command("reboot")
def cmd_reboot(ctx, args):
    mode = next((x for x in args if not x.startswith("-")), "")
    server = ctx.server
    if server is not None:
        ctx.after.append(lambda: server.reboot(mode, by="shell"))
    return 0


# --- screen ---------------------------------------------------------------------------------

def make_png(width, height):
    """A real (tiny) PNG: an RGB gradient, compressed with zlib."""
    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows += bytes(((x * 255) // max(width - 1, 1), (y * 255) // max(height - 1, 1), 128))
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
            chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def screen_size(dev):
    s = dev.fixture.get("screenshot") or {}
    return int(s.get("width", 64)), int(s.get("height", 36))


def raw_screen(dev):
    w, h = screen_size(dev)
    px = bytearray()
    for y in range(h):
        for x in range(w):
            px += bytes(((x * 255) // max(w - 1, 1), (y * 255) // max(h - 1, 1), 128, 255))
    return w, h, bytes(px)


@command("screencap")
def cmd_screencap(ctx, args):
    png = "-p" in args
    files = [x for x in args if not x.startswith("-")]
    if "-d" in args:
        j = args.index("-d")
        files = [x for x in files if x != (args[j + 1] if j + 1 < len(args) else None)]
    dev = ctx.device
    if files:
        target = files[-1]
        png = png or target.endswith(".png")
    if png:
        data = make_png(*screen_size(dev))
    else:
        w, h, px = raw_screen(dev)
        data = struct.pack("<III", w, h, 1) + px
    if files:
        hp = ctx.host_path(files[-1])
        if not os.path.isdir(os.path.dirname(hp)):
            ctx.error("Error opening file: %s (No such file or directory)\n" % files[-1])
            return 1
        with open(hp, "wb") as f:
            f.write(data)
        return 0
    ctx.write(data)
    return 0


# --- logs -------------------------------------------------------------------------------------

_THREADTIME = re.compile(
    r"^(\d\d-\d\d) (\d\d:\d\d:\d\d\.\d+)\s+(\d+)\s+(\d+) ([VDIWEFS]) (.*?)\s*: (.*)$")
_PRIO_ORDER = "VDIWEFS"


def _format_line(line, fmt):
    m = _THREADTIME.match(line)
    if m is None:
        return line
    date, tm, pid, tid, prio, tag, msg = m.groups()
    if fmt == "brief":
        return "%s/%-8s(%5s): %s" % (prio, tag, pid, msg)
    if fmt == "time":
        return "%s %s %s/%-8s(%5s): %s" % (date, tm, prio, tag, pid, msg)
    if fmt == "tag":
        return "%s/%-8s: %s" % (prio, tag, msg)
    if fmt == "process":
        return "%s(%5s) %s  (%s)" % (prio, pid, msg, tag)
    if fmt == "raw":
        return msg
    return line


class LogFilter:
    def __init__(self, specs, silent_default, pid, regex):
        self.rules = {}
        self.default = "S" if silent_default else "V"
        for s in specs:
            tag, _, prio = s.partition(":")
            prio = (prio or "V")[:1].upper()
            if tag == "*":
                self.default = prio
            else:
                self.rules[tag] = prio
        self.pid = pid
        self.regex = regex

    def accepts(self, line):
        m = _THREADTIME.match(line)
        if m is None:
            return self.default != "S" and not self.rules and self.pid is None and self.regex is None
        _, _, pid, _, prio, tag, msg = m.groups()
        if self.pid is not None and pid != self.pid:
            return False
        if self.regex is not None and not self.regex.search(msg):
            return False
        need = self.rules.get(tag, self.default)
        if need == "S":
            return False
        return _PRIO_ORDER.index(prio) >= _PRIO_ORDER.index(need)


@command("logcat")
def cmd_logcat(ctx, args):
    dump = False
    clear = False
    tail = None
    fmt = "threadtime"
    silent = False
    pid = None
    regex = None
    max_count = None
    specs = []
    follow_tail = None
    a = list(args)
    while a:
        x = a.pop(0)
        if x == "-d":
            dump = True
        elif x == "-c":
            clear = True
        elif x == "-s":
            silent = True
        elif x in ("-t", "-T"):
            n = a.pop(0) if a else "0"
            if x == "-t":
                tail = int(n) if n.isdigit() else 0
                dump = True
            else:
                follow_tail = int(n) if n.isdigit() else 0
        elif x.startswith("-t") and x[2:].isdigit():
            tail, dump = int(x[2:]), True
        elif x == "-v":
            fmt = a.pop(0) if a else fmt
        elif x.startswith("-v") and len(x) > 2:
            fmt = x[2:]
        elif x == "-b":
            a.pop(0) if a else None
        elif x.startswith("-b") and len(x) > 2:
            pass
        elif x.startswith("--pid"):
            pid = x.split("=", 1)[1] if "=" in x else (a.pop(0) if a else "")
        elif x in ("-e", "--regex") or x.startswith("--regex="):
            pat = x.split("=", 1)[1] if "=" in x else (a.pop(0) if a else "")
            try:
                regex = re.compile(pat)
            except re.error:
                ctx.error("logcat: bad regex '%s'\n" % pat)
                return 1
        elif x in ("-m", "--max-count") or x.startswith("--max-count="):
            v = x.split("=", 1)[1] if "=" in x else (a.pop(0) if a else "0")
            max_count = int(v) if v.isdigit() else None
        elif x == "-g":
            ctx.write("main: ring buffer is 256 KiB (0 B consumed), max entry is 5120 B, "
                      "max payload is 4068 B\n")
            return 0
        elif x.startswith("-"):
            continue
        else:
            specs.append(x)
    dev = ctx.device
    if clear:
        with dev.lock:
            dev.state["logcat"] = []
        return 0
    filt = LogFilter(specs, silent, pid, regex)
    printed = [0]
    header_done = [False]

    def emit(lines):
        out = []
        for line in lines:
            if not filt.accepts(line):
                continue
            if not header_done[0]:
                out.append("--------- beginning of main")
                header_done[0] = True
            out.append(_format_line(line, fmt))
            printed[0] += 1
            if max_count is not None and printed[0] >= max_count:
                break
        if out:
            ctx.write("\n".join(out) + "\n")

    with dev.lock:
        lines = list(dev.state["logcat"])
        seen = len(dev.state["logcat"])
    if tail is not None:
        lines = [ln for ln in lines if filt.accepts(ln)][-tail:] if tail else []
    elif follow_tail is not None:
        lines = [ln for ln in lines if filt.accepts(ln)][-follow_tail:] if follow_tail else []
    emit(lines)
    if dump or (max_count is not None and printed[0] >= max_count):
        return 0
    # Follow mode: new lines as they come, until the host goes away.
    ctx.out.flush()
    while not ctx.cancelled():
        with dev.lock:
            buf = dev.state["logcat"]
            if len(buf) < seen:  # cleared meanwhile
                seen = 0
            if len(buf) == seen:
                dev.logcat_cond.wait(0.2)
            new = buf[seen:]
            seen = len(buf)
        if new:
            emit(new)
            ctx.out.flush()
            if max_count is not None and printed[0] >= max_count:
                return 0
    return 0


@command("log")
def cmd_log(ctx, args):
    prio = "I"
    tag = "log"
    a = list(args)
    while a and a[0].startswith("-"):
        x = a.pop(0)
        if x == "-p" and a:
            prio = a.pop(0)[:1].upper()
        elif x == "-t" and a:
            tag = a.pop(0)
    ctx.device.add_log(prio, tag, " ".join(a))
    return 0

import standin_media  # noqa: E402,F401  (dumpsys audio)
import standin_perf  # noqa: E402,F401  (performance capture programs)
import standin_root  # noqa: E402,F401  (su, start/stop)
import standin_ui  # noqa: E402,F401  (uiautomator dump screens)
import standin_simpleperf  # noqa: E402,F401  (CPU profiling programs)
import standin_programs  # noqa: E402  (declared device programs, killall)

PROGRAM_HOOKS.append(standin_programs.run_program)
