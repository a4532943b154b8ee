"""The device services a host can OPEN: shell (raw and shell protocol),
exec, sync (file transfer), reboot, tcpip/usb, root/unroot, remount,
framebuffer and reverse. SERVICES maps a service-name prefix to its handler;
add an entry to teach the stand-in a new service.
"""

import errno
import os
import re
import struct
import threading
import time

import standin_commands as commands
import standin_programs as programs
import standin_shell as shell
import standin_state as st

# Shell protocol packet ids.
SHELL_STDIN = 0
SHELL_STDOUT = 1
SHELL_STDERR = 2
SHELL_EXIT = 3
SHELL_CLOSE_STDIN = 4
SHELL_WINDOW_SIZE = 5
SHELL_HEADER = struct.Struct("<BI")

SYNC_DATA_MAX = 64 * 1024
SYNC_PATH_MAX = 1024


def _stream_error():
    import standin
    return standin.StreamClosed


# --- shell streams -----------------------------------------------------------

class RawOut(shell.Output):
    """Both output streams of a raw shell go into the stream as they are
    (with a pty, line feeds become CR LF as a terminal would send them)."""

    def __init__(self, stream, pty=False):
        self.stream = stream
        self.pty = pty

    def write(self, data):
        if self.pty:
            data = bytes(data).replace(b"\n", b"\r\n")
        self.stream.write(data)

    def flush(self):
        self.stream.flush()


class PacketOut(shell.Output):
    """One output stream (stdout or stderr) of the shell protocol."""

    def __init__(self, stream, packet_id):
        self.stream = stream
        self.id = packet_id

    def write(self, data):
        if not data:
            return
        limit = max(min(self.stream.conn.maxdata, 256 * 1024) - SHELL_HEADER.size, 1024)
        view = memoryview(bytes(data))
        for off in range(0, len(view), limit):
            piece = view[off:off + limit]
            self.stream.write(SHELL_HEADER.pack(self.id, len(piece)) + piece)

    def flush(self):
        self.stream.flush()


class RawIn(shell.Input):
    def __init__(self, stream):
        self.stream = stream

    def chunk(self):
        left = getattr(self, "_left", b"")
        if left:
            self._left = b""
            return left
        return self.stream.read()


class PacketIn(shell.Input):
    """Standard input of the shell protocol: stdin packets until close-stdin
    (or the stream's end); window-size packets are noted and skipped."""

    def __init__(self, stream):
        self.stream = stream
        self.buf = bytearray()
        self.eof = False

    def _fill(self, n):
        while len(self.buf) < n:
            c = self.stream.read()
            if not c:
                return False
            self.buf += c
        return True

    def chunk(self):
        left = getattr(self, "_left", b"")
        if left:
            self._left = b""
            return left
        while not self.eof:
            if not self._fill(SHELL_HEADER.size):
                self.eof = True
                break
            pid, length = SHELL_HEADER.unpack_from(self.buf, 0)
            if not self._fill(SHELL_HEADER.size + length):
                self.eof = True
                break
            data = bytes(self.buf[SHELL_HEADER.size:SHELL_HEADER.size + length])
            del self.buf[:SHELL_HEADER.size + length]
            if pid == SHELL_STDIN and data:
                return data
            if pid == SHELL_CLOSE_STDIN:
                self.eof = True
        return b""


# A host that must tell a finished command from a cut stream runs it as
# "(COMMAND\n); echo '~end''TOKEN' $?": the command in a subshell, then a
# line that carries its status. The device shell runs both parts; the
# command is what the host asked for (it is recorded, matched by fixtures
# and counted as a step), and a step cut short never reaches the echo.
MARKED = re.compile(r"\((?P<command>.*)\n\); (?P<end>echo '~end''[0-9a-f]+' \$\?)", re.DOTALL)


def _run_marked(ctx, kind, line, end):
    failing = ctx.device.take_step(kind, line)
    if failing is not None:
        status = commands.play_answer(ctx, st.STEP_MODES[failing][0])
    else:
        status = shell.run_line(ctx, line)
    ctx.env["?"] = str(status)
    return shell.Shell(ctx).run_text(ctx, end)


def _run_command_service(server, stream, line, kind, v2, pty):
    dev = server.device
    stream.accept()
    marked = MARKED.fullmatch(line)
    if marked:
        line = marked.group("command")
        dev.record("commands", {"service": kind, "command": line, "marked": True, "time": time.time()})
    else:
        dev.record("commands", {"service": kind, "command": line, "time": time.time()})
    if v2:
        out, err, stdin = PacketOut(stream, SHELL_STDOUT), PacketOut(stream, SHELL_STDERR), PacketIn(stream)
    else:
        out = RawOut(stream, pty)
        err = out
        stdin = RawIn(stream)
    ctx = shell.Context(dev, server, stdin, out, err, service=kind, cancelled=stream.is_gone)
    if marked:
        status = _run_marked(ctx, kind, line, marked.group("end"))
    elif line.strip() == "":
        status = _interactive(ctx, out, pty)
    else:
        failing = dev.take_step(kind, line)
        if failing is not None:
            status = commands.play_answer(ctx, st.STEP_MODES[failing][0])
        else:
            status = shell.run_line(ctx, line)
    try:
        if v2:
            stream.write(SHELL_HEADER.pack(SHELL_EXIT, 1) + bytes([status & 0xFF]))
        stream.flush()
    finally:
        stream.close()
        for action in ctx.after:
            action()


def _interactive(ctx, out, pty):
    prompt = ("%s:/ %s " % (ctx.device.prop("ro.product.device", "device"),
                            "#" if ctx.device.state.get("root") else "$")).encode()
    status = 0
    buf = b""
    out.write(prompt)
    out.flush()
    while True:
        c = ctx.stdin.chunk()
        if not c:
            return status
        if pty:
            out.write(c.replace(b"\r", b"\n"))  # terminal echo
            c = c.replace(b"\r", b"\n")
        buf += c
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            text = line.decode("utf-8", "replace")
            ctx.device.record("commands", {"service": "shell", "command": text,
                                           "interactive": True, "time": time.time()})
            try:
                status = shell.run_line(ctx, text)
            except shell.ShellExit as e:
                return e.code
            if text.strip().split()[:1] == ["exit"]:
                return status
            out.write(prompt)
            out.flush()


def svc_shell(server, stream, rest):
    # "shell:CMD" or "shell,v2,TERM=xterm,raw:CMD"
    opts, _, line = rest.partition(":")
    args = [a for a in opts.split(",") if a]
    v2 = "v2" in args
    if "pty" in args:
        pty = True
    elif "raw" in args:
        pty = False
    else:
        pty = line == ""
    _run_command_service(server, stream, line, "shell", v2, pty)


def svc_exec(server, stream, rest):
    _run_command_service(server, stream, rest, "exec", False, False)


# --- sync ---------------------------------------------------------------------

class SyncReader:
    """Exact reads over the stream's incoming chunks."""

    def __init__(self, stream):
        self.stream = stream
        self.buf = bytearray()
        self.pos = 0

    def read(self, n):
        while len(self.buf) - self.pos < n:
            c = self.stream.read()
            if not c:
                raise _stream_error()()
            if self.pos:
                del self.buf[:self.pos]
                self.pos = 0
            self.buf += c
        out = bytes(self.buf[self.pos:self.pos + n])
        self.pos += n
        if self.pos == len(self.buf):
            self.buf.clear()
            self.pos = 0
        return out


def _errno_of(e):
    return e.errno if isinstance(e, OSError) and e.errno else errno.EIO


def _stat_v1(hp):
    try:
        st = os.stat(hp)
    except OSError:
        return struct.pack("<4sIII", b"STAT", 0, 0, 0)
    return struct.pack("<4sIII", b"STAT", st.st_mode & 0xFFFFFFFF,
                       st.st_size & 0xFFFFFFFF, int(st.st_mtime) & 0xFFFFFFFF)


_STAT2 = struct.Struct("<4sIQQIIIIQqqq")
_DENT = struct.Struct("<4sIIII")
_DENT2 = struct.Struct("<4sIQQIIIIQqqqI")


def _owner_ids(dev, dev_path):
    u, g = dev.fixture.get("owner_ids", [0, 0]) if isinstance(dev.fixture.get("owner_ids"), list) else (0, 0)
    return int(u), int(g)


def _stat_v2(dev, hp, dev_path, follow, tag=b"STA2"):
    try:
        st = os.stat(hp) if follow else os.lstat(hp)
    except OSError as e:
        return _STAT2.pack(tag, _errno_of(e), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)
    uid, gid = _owner_ids(dev, dev_path)
    return _STAT2.pack(tag, 0, st.st_dev, st.st_ino, st.st_mode, st.st_nlink, uid, gid,
                       st.st_size, int(st.st_atime), int(st.st_mtime), int(st.st_ctime))


def _sync_fail(stream, message):
    data = message.encode("utf-8")
    stream.write(struct.pack("<4sI", b"FAIL", len(data)) + data)
    stream.flush()


def _sync_list(dev, stream, hp, dev_path, v2):
    try:
        names = sorted(os.listdir(hp))
        entries = [".", ".."] + names
    except OSError:
        entries = []
    for name in entries:
        p = os.path.join(hp, name) if name not in (".", "..") else (hp if name == "." else os.path.dirname(hp))
        nb = name.encode("utf-8")
        try:
            st = os.lstat(p)
        except OSError:
            continue
        if v2:
            uid, gid = _owner_ids(dev, dev_path)
            stream.write(_DENT2.pack(b"DNT2", 0, st.st_dev, st.st_ino, st.st_mode, st.st_nlink,
                                     uid, gid, st.st_size, int(st.st_atime), int(st.st_mtime),
                                     int(st.st_ctime), len(nb)) + nb)
        else:
            stream.write(_DENT.pack(b"DENT", st.st_mode & 0xFFFFFFFF, st.st_size & 0xFFFFFFFF,
                                    int(st.st_mtime) & 0xFFFFFFFF, len(nb)) + nb)
    if v2:
        stream.write(_DENT2.pack(b"DONE", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0))
    else:
        stream.write(_DENT.pack(b"DONE", 0, 0, 0, 0))
    stream.flush()


def _sync_recv(dev, stream, hp, dev_path):
    try:
        if os.path.isdir(hp):
            raise IsADirectoryError(errno.EISDIR, "Is a directory")
        f = open(hp, "rb")
    except OSError as e:
        _sync_fail(stream, "open failed: %s" % os.strerror(_errno_of(e)))
        return
    with f:
        while True:
            data = f.read(SYNC_DATA_MAX)
            if not data:
                break
            stream.write(struct.pack("<4sI", b"DATA", len(data)) + data)
    stream.write(struct.pack("<4sI", b"DONE", 0))
    stream.flush()
    dev.record("events", {"event": "pull", "path": dev_path})


def _sync_send(dev, stream, reader, spec):
    # "path,mode": the mode is everything after the last comma.
    path, comma, mode_text = spec.rpartition(",")
    if not comma:
        path, mode_text = spec, "33188"
    try:
        mode = int(mode_text)
    except ValueError:
        mode = 0o100644
    dev_path = dev.device_path(path)
    hp = dev.host_path(path)
    failure = None
    f = None
    tmp = None
    if os.path.isdir(hp):
        failure = "couldn't create file: Is a directory"
    else:
        try:
            os.makedirs(os.path.dirname(hp), exist_ok=True)
            tmp = hp + ".standin-partial"
            f = open(tmp, "wb")
        except OSError as e:
            failure = "couldn't create file: %s" % os.strerror(_errno_of(e))
    mtime = None
    total = 0
    try:
        while True:
            hdr = reader.read(8)
            tag, length = struct.unpack("<4sI", hdr)
            if tag == b"DATA":
                if length > SYNC_DATA_MAX:
                    failure = failure or "data chunk too large"
                    raise _stream_error()()
                left = length
                while left:
                    piece = reader.read(min(left, 1 << 20))
                    left -= len(piece)
                    total += len(piece)
                    if f is not None:
                        f.write(piece)
            elif tag == b"DONE":
                mtime = length
                break
            else:
                failure = failure or "unexpected sync id %r during SEND" % tag
                break
    except BaseException:
        if f is not None:
            f.close()
            os.unlink(tmp)
        raise
    if f is not None:
        f.close()
        if failure is None:
            os.replace(tmp, hp)
            try:
                os.chmod(hp, mode & 0o7777 or 0o644)
                if mtime:
                    os.utime(hp, (mtime, mtime))
            except OSError:
                pass
        else:
            os.unlink(tmp)
    if failure is not None:
        _sync_fail(stream, failure)
        return
    dev.record("events", {"event": "push", "path": dev_path, "size": total})
    stream.write(struct.pack("<4sI", b"OKAY", 0))
    stream.flush()


def _sync_drain_send(reader):
    """Reads a SEND's data up to its DONE, keeping none of it."""
    while True:
        tag, length = struct.unpack("<4sI", reader.read(8))
        if tag != b"DATA":
            return
        left = length
        while left:
            left -= len(reader.read(min(left, 1 << 20)))


def _sync_fail_step(stream, mode, partial):
    """A transfer that fails as device step: FAIL with the mode's words, or
    (cut) a piece of data and then the stream's end with no DONE."""
    if mode == "cut":
        if partial:
            stream.write(struct.pack("<4sI", b"DATA", len(partial)) + partial)
        stream.flush()
        raise shell.StreamCut("close")
    _sync_fail(stream, st.STEP_MODES[mode][1] or "")


def _stat_failing(dev, stream, tag, arg):
    """The "stat" fault: a file status request for a matching path answers
    the fault's errno (the first version of the request has no errno field:
    all zeros, as the daemon answers any failed lstat there), or the stream
    is cut before the answer ("cut": true). True when it answered."""
    f = dev.stat_fault(dev.device_path(arg))
    if f is None:
        return False
    dev.record("events", {"event": "stat-fault", "request": tag.decode("ascii"), "path": dev.device_path(arg)})
    if f.get("cut"):
        stream.flush()
        raise shell.StreamCut("close")
    if tag == b"STAT":
        stream.write(struct.pack("<4sIII", b"STAT", 0, 0, 0))
    else:
        stream.write(_STAT2.pack(tag, int(f.get("errno", errno.EIO)), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0))
    stream.flush()
    return True


def svc_sync(server, stream, rest):
    dev = server.device
    stream.accept()
    reader = SyncReader(stream)
    StreamClosed = _stream_error()
    try:
        while True:
            tag, length = struct.unpack("<4sI", reader.read(8))
            if tag == b"QUIT":
                return
            if length > SYNC_PATH_MAX and tag != b"SND2":
                _sync_fail(stream, "path too long")
                return
            arg = reader.read(length).decode("utf-8", "surrogateescape")
            dev.record("sync", {"request": tag.decode("ascii", "replace"),
                                "path": arg, "time": time.time()})
            if tag in (b"STAT", b"STA2", b"LST2") and _stat_failing(dev, stream, tag, arg):
                continue
            if tag == b"STAT":
                stream.write(_stat_v1(dev.host_path(arg)))
                stream.flush()
            elif tag in (b"STA2", b"LST2"):
                stream.write(_stat_v2(dev, dev.host_path(arg), dev.device_path(arg),
                                      follow=tag == b"STA2", tag=tag))
                stream.flush()
            elif tag in (b"LIST", b"LIS2"):
                _sync_list(dev, stream, dev.host_path(arg), dev.device_path(arg), tag == b"LIS2")
            elif tag == b"RECV":
                failing = dev.take_step("sync", "RECV " + dev.device_path(arg))
                if failing is not None:
                    _sync_fail_step(stream, failing, b"12")
                    continue
                _sync_recv(dev, stream, dev.host_path(arg), dev.device_path(arg))
            elif tag == b"SEND":
                path = arg.rpartition(",")[0] or arg
                failing = dev.take_step("sync", "SEND " + dev.device_path(path))
                if failing is not None:
                    _sync_drain_send(reader)
                    _sync_fail_step(stream, failing, b"")
                    continue
                _sync_send(dev, stream, reader, arg)
            else:
                _sync_fail(stream, "unknown sync request %r" % tag.decode("ascii", "replace"))
                return
    except StreamClosed:
        return


# --- one-shot services ------------------------------------------------------------

def _answer_and_close(stream, text):
    stream.accept()
    stream.write(text.encode("utf-8"))
    stream.close()


def svc_reboot(server, stream, rest):
    stream.accept()
    # The device goes down at once, as a real one does: the host sees the
    # stream end with the connection.
    server.reboot(rest, by="service")


def svc_tcpip(server, stream, rest):
    dev = server.device
    try:
        port = int(rest)
        if not 0 < port < 65536:
            raise ValueError
    except ValueError:
        _answer_and_close(stream, "invalid port %s\n" % rest)
        return
    with dev.lock:
        dev.state["tcpip"] = port
    dev.record("events", {"event": "tcpip", "port": port})
    _answer_and_close(stream, "restarting in TCP mode port: %d\n" % port)


def svc_usb(server, stream, rest):
    with server.device.lock:
        server.device.state["tcpip"] = None
    server.device.record("events", {"event": "usb"})
    _answer_and_close(stream, "restarting in USB mode\n")


def svc_root(server, stream, rest):
    dev = server.device
    allowed = bool(dev.fixture.get("root_allowed", True))
    with dev.lock:
        already = bool(dev.state.get("root"))
        if allowed and not already:
            dev.state["root"] = True
    if not allowed:
        _answer_and_close(stream, "adbd cannot run as root in production builds\n")
    elif already:
        _answer_and_close(stream, "adbd is already running as root\n")
    else:
        _answer_and_close(stream, "restarting adbd as root\n")
        _restart_daemon(server, True)


def svc_unroot(server, stream, rest):
    dev = server.device
    with dev.lock:
        was = bool(dev.state.get("root"))
        dev.state["root"] = False
    if not was:
        _answer_and_close(stream, "adbd not running as root\n")
    else:
        _answer_and_close(stream, "restarting adbd as non root\n")
        _restart_daemon(server, False)


def _restart_daemon(server, root):
    def restart():
        # A daemon restart is not a reboot: the connection drops briefly and
        # the root state stays as just set.
        server.down_until = time.monotonic() + 0.2
        server.drop_all()
        with server.device.lock:
            server.device.state["root"] = root
        server.device.record("events", {"event": "adbd-restart", "root": root})
    threading.Timer(0.05, restart).start()


def svc_remount(server, stream, rest):
    if server.device.state.get("root"):
        _answer_and_close(stream, "remount succeeded\n")
    else:
        _answer_and_close(stream, "Not running as root. Try \"adb root\" first.\n")


def svc_framebuffer(server, stream, rest):
    w, h, px = commands.raw_screen(server.device)
    # version 1 header: bpp, size, width, height, then offset/length of R, B, G, A.
    header = struct.pack("<13I", 1, 32, len(px), w, h, 0, 8, 16, 8, 8, 8, 24, 8)
    stream.accept()
    stream.write(header + px)
    stream.close()


def svc_reverse(server, stream, rest):
    """Reverse forwards are recorded (and listed), never connected."""
    dev = server.device
    stream.accept()
    with dev.lock:
        table = dev.state.setdefault("reverse", {})
        if rest == "list-forward":
            body = "".join("%s %s %s\n" % (server.serial(), r, l) for r, l in table.items())
            stream.write(b"OKAY" + ("%04x" % len(body)).encode() + body.encode())
        elif rest == "killforward-all":
            table.clear()
            stream.write(b"OKAY")
        elif rest.startswith("killforward:"):
            found = table.pop(rest.split(":", 1)[1], None) is not None
            msg = b"listener '%s' not found" % rest.split(":", 1)[1].encode()
            stream.write(b"OKAY" if found else b"FAIL" + b"%04x" % len(msg) + msg)
        elif rest.startswith("forward:") or rest.startswith("forward:norebind:"):
            spec = rest.split(":", 1)[1]
            norebind = spec.startswith("norebind:")
            if norebind:
                spec = spec.split(":", 1)[1]
            remote, _, local = spec.partition(";")
            if norebind and remote in table:
                msg = b"cannot rebind"
                stream.write(b"FAIL" + b"%04x" % len(msg) + msg)
            else:
                table[remote] = local
                # The device answers twice: once for the request, once for the bind.
                stream.write(b"OKAY" + b"OKAY")
        else:
            msg = b"unknown reverse request"
            stream.write(b"FAIL" + b"%04x" % len(msg) + msg)
    stream.close()


SERVICES = [
    ("shell", svc_shell),
    ("exec:", svc_exec),
    ("sync:", svc_sync),
    ("reboot:", svc_reboot),
    ("tcpip:", svc_tcpip),
    ("usb:", svc_usb),
    ("root:", svc_root),
    ("unroot:", svc_unroot),
    ("remount:", svc_remount),
    ("framebuffer:", svc_framebuffer),
    ("reverse:", svc_reverse),
    ("tcp:", programs.svc_tcp),
]


# The services that count their own device steps: each command line, each
# file transfer. Every other service opened is one step.
STEPPED_INSIDE = ("shell", "exec:", "sync:")
# Services whose answer is a protocol status ("OKAY" / "FAIL" and a length).
STATUS_ANSWER = ("reverse:",)
# Services that carry bytes, not an answer a person reads.
BYTE_STREAMS = ("framebuffer:", "tcp:")


def _fail_service(stream, prefix, mode):
    """A service that fails as device step, as the daemon fails it: silent,
    the open is refused; with words, a status answer says FAIL and the words
    and a text answer (a refused reboot, root or port change) is the words;
    cut, a fragment of the answer and then the stream's end. A stream of
    bytes has no words: it is refused."""
    if mode == "silent" or (prefix in BYTE_STREAMS and mode != "cut"):
        stream.refuse()
        return
    stream.accept()
    if mode == "cut":
        stream.write(b"OK" if prefix in STATUS_ANSWER else b"12")
        stream.flush()
        raise shell.StreamCut("close")
    words = (st.STEP_MODES[mode][1] or "").encode("utf-8")
    if prefix in STATUS_ANSWER:
        stream.write(b"FAIL" + b"%04x" % len(words) + words)
    else:
        stream.write(words + b"\n")
    stream.close()


def dispatch(server, stream):
    name = stream.service
    for prefix, handler in SERVICES:
        if name.startswith(prefix):
            rest = name[len(prefix):]
            if prefix == "shell" and rest[:1] not in (":", ","):
                continue
            if prefix not in STEPPED_INSIDE:
                failing = server.device.take_step("service", name)
                if failing is not None:
                    _fail_service(stream, prefix, failing)
                    return
            handler(server, stream, rest)
            return
    server.device.record("events", {"event": "refused", "service": name})
    stream.refuse()
