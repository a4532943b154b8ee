#!/usr/bin/env python3
"""A stand-in headset: the device side of the ADB transport over loopback TCP.

Run alone:  python3 standin.py --port 0 [--control-port 0] [--fixture F]...
It prints one JSON line with its ports and device root once it listens, then
serves until SIGTERM/SIGINT (or until stdin reaches EOF with --stdin-eof).
"""

import argparse
import collections
import json
import os
import random
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import standin_services as services  # noqa: E402
import standin_state as st  # noqa: E402
import standin_wire as wire  # noqa: E402

DEFAULT_MAXDATA = 256 * 1024
MAXDATA_V1 = 4096  # what every host accepts before the handshake settles it
KEYS_DIR = os.path.join(HERE, "keys")


def log(*parts):
    if os.environ.get("STANDIN_DEBUG"):
        sys.stderr.write("standin: " + " ".join(str(p) for p in parts) + "\n")
        sys.stderr.flush()


class StreamClosed(Exception):
    """The host closed the stream, or the connection went away."""


class OutputCut(StreamClosed):
    """The cut-off fault stopped the output of this stream."""


class Stream:
    """One multiplexed stream (an OPENed service). The service thread reads
    and writes; the connection's reader thread delivers OKAY/WRTE/CLSE.

    Flow control follows the transport: one WRTE in flight per direction.
    Incoming data is acknowledged only when the service takes it, so a slow
    consumer holds back the host instead of filling memory."""

    def __init__(self, conn, local_id, remote_id, service):
        self.conn = conn
        self.local_id = local_id
        self.remote_id = remote_id
        self.service = service
        self.cond = threading.Condition()
        self.inbox = collections.deque()
        self.can_write = True
        self.peer_closed = False
        self.closed = False
        self.accepted = False
        self.outbuf = bytearray()
        self.sent = 0
        self.cutoff = None
        self.cutoff_action = "close"
        self.received = 0
        self.stall = None

    # --- called by the reader thread -------------------------------------

    def on_okay(self):
        with self.cond:
            self.can_write = True
            self.cond.notify_all()

    def on_write(self, data):
        with self.cond:
            self.inbox.append(data)
            self.cond.notify_all()

    def on_close(self):
        with self.cond:
            self.peer_closed = True
            self.cond.notify_all()

    def on_dead(self):
        with self.cond:
            self.peer_closed = True
            self.cond.notify_all()

    # --- called by the service thread ------------------------------------

    def accept(self):
        self.accepted = True
        self.conn.send(wire.A_OKAY, self.local_id, self.remote_id)

    def refuse(self):
        self.closed = True
        self.conn.send(wire.A_CLSE, 0, self.remote_id)
        self.conn.forget(self)

    def is_gone(self):
        with self.cond:
            return self.peer_closed or self.conn.dead

    def read(self, timeout=None):
        """Next chunk the host wrote, b"" once the host closed the stream,
        None on time-out."""
        deadline = None if timeout is None else time.monotonic() + timeout
        if self.stall is not None and self.received >= self.stall:
            self._stall_until_closed()
            return b""
        with self.cond:
            while not self.inbox and not self.peer_closed and not self.conn.dead:
                if deadline is None:
                    self.cond.wait()
                else:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        return None
                    self.cond.wait(left)
            if not self.inbox:
                return b""
            data = self.inbox.popleft()
        self.received += len(data)
        self.conn.send(wire.A_OKAY, self.local_id, self.remote_id)
        return data

    def settle(self, timeout=10.0):
        """Wait until the host has taken the last data sent (its OKAY), so a
        stream cut or a connection dropped right after it does not race the
        host's own handling of that data."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while not self.can_write and not self.peer_closed and not self.conn.dead:
                left = deadline - time.monotonic()
                if left <= 0:
                    return
                self.cond.wait(left)

    def _stall_until_closed(self):
        """The stall fault: take nothing more and send nothing more until the
        host gives up on the stream."""
        with self.cond:
            while not self.peer_closed and not self.conn.dead:
                self.cond.wait()

    def write(self, data):
        """Queue bytes; full WRTE payloads go out at once, the rest at flush."""
        if not data:
            return
        self.outbuf += data
        limit = self.conn.maxdata
        while len(self.outbuf) >= limit:
            chunk = bytes(self.outbuf[:limit])
            del self.outbuf[:limit]
            self._send_chunk(chunk)

    def flush(self):
        limit = self.conn.maxdata
        while self.outbuf:
            chunk = bytes(self.outbuf[:limit])
            del self.outbuf[:limit]
            self._send_chunk(chunk)

    def _send_chunk(self, chunk):
        if self.stall is not None:
            if self.sent >= self.stall:
                self.outbuf.clear()
                self._stall_until_closed()
                raise StreamClosed()
            chunk = chunk[:self.stall - self.sent]
        if self.cutoff is not None:
            allowed = self.cutoff - self.sent
            if allowed <= 0:
                self.outbuf.clear()
                raise OutputCut()
            if len(chunk) > allowed:
                chunk = chunk[:allowed]
        with self.cond:
            while not self.can_write and not self.peer_closed and not self.conn.dead:
                self.cond.wait()
            if self.peer_closed or self.conn.dead:
                self.outbuf.clear()
                raise StreamClosed()
            self.can_write = False
        self.conn.send(wire.A_WRTE, self.local_id, self.remote_id, chunk)
        self.sent += len(chunk)
        if self.cutoff is not None and self.sent >= self.cutoff:
            self.outbuf.clear()
            raise OutputCut()

    def close(self):
        """Flush what is left and close our side; safe to call twice."""
        if self.closed:
            return
        try:
            self.flush()
        except StreamClosed:
            pass
        self.closed = True
        with self.cond:
            peer_gone = self.peer_closed
        if not peer_gone and not self.conn.dead:
            self.conn.send(wire.A_CLSE, self.local_id, self.remote_id)
        self.conn.forget(self)


class Connection:
    """One TCP connection from the host: the handshake, then the streams."""

    def __init__(self, server, sock, addr):
        self.server = server
        self.device = server.device
        self.sock = sock
        self.addr = addr
        self.reader = wire.SocketReader(sock)
        self.send_lock = threading.Lock()
        self.streams = {}
        self.streams_lock = threading.Lock()
        self.next_id = 1
        self.version = wire.VERSION_MIN
        self.maxdata = MAXDATA_V1
        self.skip_checksum = False
        self.online = False
        self.dead = False
        self.token = None
        self.host_banner = ""

    # --- sending -----------------------------------------------------------

    def send(self, command, arg0, arg1, data=b""):
        with_checksum = not self.skip_checksum or command in (wire.A_CNXN, wire.A_AUTH)
        try:
            with self.send_lock:
                if self.dead:
                    return
                wire.send_message(self.sock, command, arg0, arg1, data, with_checksum)
        except OSError:
            self.kill()

    def forget(self, stream):
        with self.streams_lock:
            if self.streams.get(stream.local_id) is stream:
                del self.streams[stream.local_id]

    def kill(self):
        """Drop the connection at once (the host sees the device vanish)."""
        if self.dead:
            return
        self.dead = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        with self.streams_lock:
            streams = list(self.streams.values())
        for s in streams:
            s.on_dead()

    # --- the reader thread -------------------------------------------------

    def run(self):
        try:
            while not self.dead:
                msg = wire.read_message(self.reader, self.online and not self.skip_checksum)
                if msg is None:
                    break
                self.handle(msg)
        except (OSError, wire.ProtocolError) as e:
            log("connection", self.addr, "ended:", e)
        finally:
            self.kill()
            try:
                self.sock.close()
            except OSError:
                pass
            self.server.connection_ended(self)

    def handle(self, msg):
        cmd = msg.command
        if cmd == wire.A_CNXN:
            self.on_cnxn(msg)
        elif cmd == wire.A_AUTH:
            self.on_auth(msg)
        elif not self.online:
            return
        elif cmd == wire.A_OPEN:
            self.on_open(msg)
        elif cmd in (wire.A_OKAY, wire.A_WRTE, wire.A_CLSE):
            with self.streams_lock:
                stream = self.streams.get(msg.arg1)
            if stream is None:
                return
            if cmd == wire.A_OKAY:
                if stream.remote_id == 0:
                    stream.remote_id = msg.arg0
                stream.on_okay()
            elif cmd == wire.A_WRTE:
                stream.on_write(msg.data)
            else:
                stream.on_close()

    def on_cnxn(self, msg):
        dev = self.device
        self.host_banner = msg.data.rstrip(b"\0").decode("utf-8", "replace")
        ours = int(dev.fixture.get("version", wire.VERSION_SKIP_CHECKSUM))
        self.version = min(msg.arg0, ours) if msg.arg0 >= wire.VERSION_MIN else wire.VERSION_MIN
        ours_max = int(dev.fixture.get("maxdata", DEFAULT_MAXDATA))
        self.maxdata = max(MAXDATA_V1, min(msg.arg1 or ours_max, ours_max))
        dev.record("events", {"event": "cnxn", "host": self.host_banner,
                              "version": self.version, "maxdata": self.maxdata})
        if dev.peek_fault("offline") is not None:
            return
        if dev.peek_fault("unauthorized") is not None or self.server.auth_keys is not None:
            self.send_token()
            return
        self.go_online()

    def send_token(self):
        self.token = random.randbytes(wire.TOKEN_SIZE)
        self.send(wire.A_AUTH, wire.AUTH_TOKEN, 0, self.token)

    def go_online(self):
        self.skip_checksum = self.version >= wire.VERSION_SKIP_CHECKSUM
        self.send(wire.A_CNXN, self.version, self.maxdata, self.device.banner())
        self.online = True

    def on_auth(self, msg):
        dev = self.device
        if self.online or self.token is None:
            return
        unauthorized = dev.peek_fault("unauthorized") is not None
        keys = self.server.auth_keys or []
        if msg.arg0 == wire.AUTH_SIGNATURE:
            if not unauthorized:
                for key in keys:
                    if wire.verify_token_signature(key, self.token, msg.data):
                        dev.record("events", {"event": "auth", "how": "signature",
                                              "key": wire.key_fingerprint(key)})
                        self.go_online()
                        return
            self.send_token()
        elif msg.arg0 == wire.AUTH_RSAPUBLICKEY:
            offered = wire.parse_public_key(msg.data)
            dev.record("events", {"event": "auth", "how": "public-key offered",
                                  "key": wire.key_fingerprint(offered) if offered else None})
            if not unauthorized and offered is not None and offered in keys:
                self.go_online()
            elif not unauthorized and offered is not None and self.server.accept_new_keys:
                self.server.auth_keys = keys + [offered]
                dev.record("events", {"event": "auth", "how": "public-key accepted",
                                      "key": wire.key_fingerprint(offered)})
                self.go_online()

    def on_open(self, msg):
        name = msg.data.split(b"\0", 1)[0].decode("utf-8", "replace")
        dev = self.device
        dev.record("history", {"service": name, "time": time.time()})
        if dev.peek_fault("hang") is not None:
            return
        drop = dev.fault("drop", name)
        if drop is not None and drop.get("on") == "open":
            self.kill()
            return
        with self.streams_lock:
            local_id = self.next_id
            self.next_id += 1
            stream = Stream(self, local_id, msg.arg0, name)
            self.streams[local_id] = stream
        cut = dev.fault("cutoff", name)
        if cut is not None:
            stream.cutoff = int(cut.get("bytes", 0))
            stream.cutoff_action = cut.get("action", "close")
        stall = dev.fault("stall", name)
        if stall is not None:
            stream.stall = int(stall.get("bytes", 0))
        delay = dev.fault("delay", name)
        t = threading.Thread(target=self.serve_stream, args=(stream, delay),
                             name="svc-%d" % local_id, daemon=True)
        t.start()

    def serve_stream(self, stream, delay):
        try:
            if delay is not None:
                time.sleep(int(delay.get("ms", 0)) / 1000.0)
            services.dispatch(self.server, stream)
        except OutputCut:
            stream.settle()
            if stream.cutoff_action == "drop":
                self.kill()
        except services.shell.StreamCut as cut:
            stream.cut = True
            stream.settle()
            if cut.action == "drop":
                self.kill()
        except StreamClosed:
            pass
        except Exception as e:  # a bug in a handler must not take down the stand-in
            log("service", stream.service, "failed:", repr(e))
            import traceback
            traceback.print_exc(file=sys.stderr)
        finally:
            if not stream.accepted and not stream.closed:
                stream.refuse()
            stream.close()
            try:
                self.device.save()
            except OSError:
                pass


class Server:
    """Listener, connections, control channel and the shared device."""

    def __init__(self, device, port=0, control_port=None, auth_keys=None, host="127.0.0.1"):
        self.device = device
        self.auth_keys = auth_keys
        # Accept a public key the host offers (as a user tapping "allow"
        # would) and know it from then on.
        self.accept_new_keys = False
        self.listener = socket.create_server((host, port))
        self.port = self.listener.getsockname()[1]
        self.control = None
        self.control_port = None
        if control_port is not None:
            self.control = socket.create_server((host, control_port))
            self.control_port = self.control.getsockname()[1]
        self.conns = set()
        self.conns_lock = threading.Lock()
        self.down_until = 0.0
        self.stopping = False
        self.threads = []

    def start(self):
        for target in (self.accept_loop, self.control_loop):
            if target == self.control_loop and self.control is None:
                continue
            t = threading.Thread(target=target, daemon=True)
            t.start()
            self.threads.append(t)

    def serial(self):
        return "127.0.0.1:%d" % self.port

    def accept_loop(self):
        while not self.stopping:
            try:
                sock, addr = self.listener.accept()
            except OSError:
                if self.stopping:
                    return
                continue
            if (self.device.peek_fault("refuse") is not None
                    or time.monotonic() < self.down_until):
                sock.close()
                continue
            wire.set_nodelay(sock)
            conn = Connection(self, sock, addr)
            with self.conns_lock:
                self.conns.add(conn)
            threading.Thread(target=conn.run, daemon=True).start()

    def connection_ended(self, conn):
        with self.conns_lock:
            self.conns.discard(conn)

    def drop_all(self, only_pending=False):
        """Drop every connection (or only those still in the handshake)."""
        with self.conns_lock:
            conns = [c for c in self.conns if not (only_pending and c.online)]
        for c in conns:
            c.kill()

    def clear_faults(self, kind=None):
        self.device.clear_fault(kind)
        # A host held in the handshake by an offline or unauthorized fault
        # waits there forever; drop it so that its reconnect gets the
        # healthy device.
        self.drop_all(only_pending=True)

    def reboot(self, mode="", down_ms=None, by="service"):
        """Record a reboot, drop every connection and refuse new ones for a
        while; the host's reconnect then brings the device back."""
        dev = self.device
        if down_ms is None:
            down_ms = int((dev.fixture.get("reboot") or {}).get("down_ms", 600))
        with dev.lock:
            dev.record("reboots", {"mode": mode, "time": time.time(), "by": by})
            dev.state["root"] = bool(dev.fixture.get("root", False))
            if (dev.fixture.get("reboot") or {}).get("clears_logcat", True):
                dev.state["logcat"] = []
        dev.save()
        self.down_until = time.monotonic() + down_ms / 1000.0
        self.drop_all()

    def stop(self):
        self.stopping = True
        for s in (self.listener, self.control):
            if s is not None:
                try:
                    s.close()
                except OSError:
                    pass
        self.drop_all()

    # --- control channel -----------------------------------------------------

    def control_loop(self):
        while not self.stopping:
            try:
                sock, _ = self.control.accept()
            except OSError:
                if self.stopping:
                    return
                continue
            threading.Thread(target=self.control_client, args=(sock,), daemon=True).start()

    def control_client(self, sock):
        with sock:
            f = sock.makefile("rwb")
            for line in f:
                line = line.strip()
                if not line:
                    continue
                try:
                    req = json.loads(line)
                    if not isinstance(req, dict):
                        raise ValueError("request must be a JSON object")
                    reply = self.control_op(req)
                except Exception as e:  # every failure goes back to the caller
                    reply = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
                try:
                    f.write(json.dumps(reply).encode("utf-8") + b"\n")
                    f.flush()
                except OSError:
                    return

    def control_op(self, req):
        op = req.get("op")
        dev = self.device
        if op == "ping":
            return {"ok": True, "port": self.port, "serial": self.serial()}
        if op == "state":
            return {"ok": True, "state": dev.snapshot()}
        if op == "fixture":
            if isinstance(req.get("merge"), dict):
                dev.merge_fixture(req["merge"])
            with dev.lock:
                return {"ok": True, "fixture": json.loads(json.dumps(dev.fixture))}
        if op == "get":
            return {"ok": True, "value": dev.get_path(req["path"])}
        if op == "set":
            dev.set_path(req["path"], req.get("value"))
            return {"ok": True}
        if op == "delete":
            dev.set_path(req["path"], None, delete=True)
            return {"ok": True}
        if op == "command":
            answer = {k: v for k, v in req.items() if k not in ("op", "command")}
            dev.merge_fixture({"commands": {req["command"]: answer}})
            return {"ok": True}
        if op == "pattern":
            # A pattern answer put before the others ("glob" or "regex").
            entry = {k: v for k, v in req.items() if k != "op"}
            if "glob" not in entry and "regex" not in entry:
                raise ValueError("a pattern needs \"glob\" or \"regex\"")
            with dev.lock:
                dev.fixture["patterns"] = [entry] + list(dev.fixture.get("patterns") or [])
            return {"ok": True}
        if op == "unpattern":
            # Remove the pattern answers of that glob or regex.
            key = "glob" if "glob" in req else "regex"
            with dev.lock:
                dev.fixture["patterns"] = [p for p in dev.fixture.get("patterns") or []
                                           if p.get(key) != req.get(key)]
            return {"ok": True}
        if op == "log":
            dev.add_log(req.get("priority", "I"), req.get("tag", "standin"),
                        req.get("message", ""), req.get("pid"))
            return {"ok": True}
        if op == "fault":
            kind = req.get("kind")
            params = {k: v for k, v in req.items() if k not in ("op", "kind")}
            if kind in (None, "none", "clear"):
                self.clear_faults(params.get("clear"))
                return {"ok": True, "faults": dict(dev.faults)}
            if kind == "reboot":
                self.reboot(params.get("mode", ""), params.get("down_ms"), by="control")
                return {"ok": True}
            if kind == "drop" and params.get("on") != "open":
                self.drop_all()
                return {"ok": True}
            dev.set_fault(kind, params)
            if kind in ("offline", "unauthorized") and params.get("drop", True):
                # The host keeps a live transport; drop it so that it sees
                # the new state on its reconnect.
                self.drop_all()
            return {"ok": True, "faults": dict(dev.faults)}
        if op == "clear_faults":
            self.clear_faults(req.get("kind"))
            return {"ok": True}
        if op == "checkpoint":
            dev.checkpoint()
            return {"ok": True}
        if op == "fail_step":
            dev.arm_step(int(req.get("k", 0)), req.get("mode"))
            return {"ok": True}
        if op == "restore":
            self.clear_faults(None)
            dev.arm_step(0, None)
            dev.restore()
            return {"ok": True}
        if op == "connections":
            with self.conns_lock:
                return {"ok": True, "count": len(self.conns),
                        "online": sum(1 for c in self.conns if c.online)}
        raise ValueError("unknown op %r" % (op,))


def load_auth_keys(paths):
    keys = []
    for p in paths:
        with open(p, "r", encoding="ascii") as f:
            for line in f:
                k = wire.parse_public_key(line)
                if k is not None:
                    keys.append(k)
    if not keys:
        raise st.FixtureError("no usable public key in %s" % ", ".join(paths))
    return keys


def main(argv=None):
    ap = argparse.ArgumentParser(description="Stand-in headset for tests.")
    ap.add_argument("--port", type=int, default=0, help="transport port (0: any free one)")
    ap.add_argument("--control-port", type=int, default=0,
                    help="JSON control port (0: any free one, -1: none)")
    ap.add_argument("--fixture", action="append", default=[],
                    help="fixture file merged over fixtures/default.json (repeatable)")
    ap.add_argument("--no-default-fixture", action="store_true")
    ap.add_argument("--root", help="device root directory (default: a new temporary one)")
    ap.add_argument("--state", help="state JSON file: loaded at start, rewritten on change")
    ap.add_argument("--auth", action="store_true",
                    help="require AUTH with a known key (keys/adbkey.pub unless --auth-key)")
    ap.add_argument("--auth-key", action="append", default=[], help="accepted public key file")
    ap.add_argument("--auth-accept-new", action="store_true",
                    help="require AUTH, and accept (then know) a public key the host offers")
    ap.add_argument("--fault", action="append", default=[],
                    help="fault at start: KIND or KIND:JSON-params, e.g. delay:{\"ms\":200}")
    ap.add_argument("--stdin-eof", action="store_true", help="stop when stdin reaches EOF")
    args = ap.parse_args(argv)

    try:
        fixture = st.load_fixtures(args.fixture, with_default=not args.no_default_fixture)
    except st.FixtureError as e:
        sys.stderr.write("standin: %s\n" % e)
        return 2
    own_root = args.root is None
    root = args.root or tempfile.mkdtemp(prefix="standin-root-")
    try:
        device = st.Device(fixture, root, args.state)
        for spec in args.fault:
            kind, _, params = spec.partition(":")
            device.set_fault(kind, json.loads(params) if params else {})
        auth_keys = None
        if args.auth or args.auth_key:
            auth_keys = load_auth_keys(args.auth_key or [os.path.join(KEYS_DIR, "adbkey.pub")])
        elif args.auth_accept_new:
            auth_keys = []
        server = Server(device, args.port,
                        None if args.control_port < 0 else args.control_port, auth_keys)
        server.accept_new_keys = args.auth_accept_new
    except (st.FixtureError, OSError, ValueError) as e:
        sys.stderr.write("standin: %s\n" % e)
        if own_root:
            shutil.rmtree(root, ignore_errors=True)
        return 2
    server.start()
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    if args.stdin_eof:
        def wait_eof():
            try:
                while os.read(0, 4096):
                    pass
            except (OSError, ValueError):
                pass
            done.set()
        threading.Thread(target=wait_eof, daemon=True).start()
    sys.stdout.write(json.dumps({"port": server.port, "control_port": server.control_port,
                                 "serial": server.serial(), "root": root,
                                 "pid": os.getpid()}) + "\n")
    sys.stdout.flush()
    try:
        while not done.wait(0.5):
            pass
    finally:
        server.stop()
        try:
            device.save()
        except OSError:
            pass
        if own_root:
            shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
