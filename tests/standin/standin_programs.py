"""Device programs that a fixture declares, which listen on a device TCP port,
and the `tcp:PORT` service that reaches such a port (what `adb forward`
opens on the device for each connection to its local port).

The fixture key "programs" maps a device path to what running that file
does:

  "programs": {
    "/data/local/tmp/TessarineService": {
      "target": "127.0.0.1:40123",  # where the device port leads, on the host
      "listen": 43125,              # the device port (default: the target's port)
      "stdout": "{port}\\n",         # what the start prints ({port}: the device port)
      "stderr": "", "exit_code": 0, "delay_ms": 0
    }
  }

Running the path (as a command word, absolute or relative to the current
folder) needs the file under the device root, pushed or laid out by the
fixture, with an execute bit (`chmod +x` sets it); otherwise the shell says
"inaccessible or not found" (127) or "Permission denied" (126). A started
program prints its output and returns at once, as a daemon that detaches
does; it goes on "running" (state "running", by pid) after its file is
removed, until `killall NAME` ends it. While it runs, `tcp:PORT` of its
device port connects to the target and relays bytes both ways; ending the
program closes those relays. A device port that nothing listens on, or a
target that refuses, closes the stream at once. Nothing runs on the host:
the test starts whatever listens at the target itself.

Records: events "program-start", "program-end" and "tcp" (each connection,
with "port" and "target" or "refused").
"""

import os
import socket
import stat as statmod
import threading
import time

import standin_commands as commands
from standin_commands import command

_next_pid = [9100]
_pid_lock = threading.Lock()


def _relays(dev):
    with dev.lock:
        if not hasattr(dev, "tcp_relays"):
            dev.tcp_relays = {}
        return dev.tcp_relays


def _target_of(spec):
    host, _, port = str(spec).rpartition(":")
    return (host or "127.0.0.1", int(port))


def run_program(ctx, argv):
    """Runs a declared program; None when argv[0] names none."""
    if "/" not in argv[0]:
        return None
    dev = ctx.device
    path = ctx.device_path(argv[0])
    with dev.lock:
        spec = dict((dev.fixture.get("programs") or {}).get(path) or {})
    if not spec:
        return None
    hp = ctx.host_path(path)
    if not os.path.isfile(hp):
        return commands.play_answer(ctx, commands.unknown_answer(dev, argv[0]))
    if not os.stat(hp).st_mode & (statmod.S_IXUSR | statmod.S_IXGRP | statmod.S_IXOTH):
        ctx.error("/system/bin/sh: %s: can't execute: Permission denied\n" % argv[0])
        return 126
    target = _target_of(spec["target"]) if spec.get("target") else None
    port = int(spec.get("listen", target[1] if target else 0))
    with _pid_lock:
        pid = _next_pid[0]
        _next_pid[0] += 1
    with dev.lock:
        dev.state.setdefault("running", {})[str(pid)] = {
            "name": os.path.basename(path), "path": path, "argv": list(argv),
            "port": port, "target": "%s:%d" % target if target else None}
    dev.record("events", {"event": "program-start", "path": path, "pid": pid, "port": port})
    answer = {k: v for k, v in spec.items() if k in ("stderr", "exit_code", "delay_ms", "stdout_b64")}
    answer["stdout"] = str(spec.get("stdout", "{port}\n")).replace("{port}", str(port))
    return commands.play_answer(ctx, answer)


@command("killall")
def cmd_killall(ctx, args):
    names = [a for a in args if not a.startswith("-")]
    if not names:
        ctx.error("killall: Needs 1 argument\n")
        return 1
    dev = ctx.device
    status = 0
    for name in names:
        with dev.lock:
            running = dev.state.setdefault("running", {})
            pids = [p for p, info in running.items() if info.get("name") == name]
            ended = [running.pop(p) for p in pids]
        if not ended:
            ctx.error("killall: %s: no process killed\n" % name)
            status = 1
        for pid, info in zip(pids, ended):
            dev.record("events", {"event": "program-end", "path": info["path"], "pid": int(pid)})
            _close_relays(dev, info["port"])
    return status


def _close_relays(dev, port):
    relays = _relays(dev)
    with dev.lock:
        socks = list(relays.get(port, ()))
    for s in socks:
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def _listener(dev, port):
    with dev.lock:
        for info in (dev.state.get("running") or {}).values():
            if info.get("port") == port and info.get("target"):
                return info["target"]
    return None


def svc_tcp(server, stream, rest):
    """tcp:PORT (or tcp:localhost:PORT): a connection to a device port."""
    dev = server.device
    host, _, port_text = rest.rpartition(":")
    try:
        port = int(port_text)
    except ValueError:
        port = -1
    target = _listener(dev, port) if host in ("", "localhost", "127.0.0.1") else None
    sock = None
    if target is not None:
        try:
            sock = socket.create_connection(_target_of(target), timeout=5)
            sock.settimeout(None)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            sock = None
    if sock is None:
        dev.record("events", {"event": "tcp", "port": port, "refused": True})
        stream.refuse()
        return
    dev.record("events", {"event": "tcp", "port": port, "target": target, "time": time.time()})
    relays = _relays(dev)
    with dev.lock:
        relays.setdefault(port, set()).add(sock)
    stream.accept()

    def host_to_device():
        try:
            while True:
                data = stream.read()
                if not data:
                    break
                sock.sendall(data)
        except OSError:
            pass
        finally:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    upstream = threading.Thread(target=host_to_device, daemon=True)
    upstream.start()
    try:
        while True:
            try:
                data = sock.recv(65536)
            except OSError:
                break
            if not data:
                break
            stream.write(data)
            stream.flush()
    finally:
        with dev.lock:
            relays.get(port, set()).discard(sock)
        stream.close()
        stream.on_close()  # wakes the reader when the device side ended first
        upstream.join()
        sock.close()
