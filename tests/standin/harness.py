#!/usr/bin/env python3
"""Test harness: a private adb server (own port, own HOME) with one or more
stand-in headsets attached to it.

In Python tests:

    with Harness(devices=1, fixtures=["my.json"]) as h:
        h.adb("-s", h.serial, "shell", "echo", "hi")
        h.device.fault("offline")

For tests in other languages:

    python3 harness.py serve [--devices N] [--fixture F]... [--auth]

prints one JSON line once everything is ready, then stays until its stdin
reaches EOF (or SIGTERM/SIGINT) and tears everything down.
"""

import argparse
import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, "standin.py")
KEYS_DIR = os.path.join(HERE, "keys")

# Ports the adb server probes for emulators on its own; never use them.
EMULATOR_PORTS = range(5554, 5586)

# Variables that would point adb somewhere else than our private server.
SCRUBBED_ENV = ("ANDROID_SERIAL", "ADB_VENDOR_KEYS", "ADB_TRACE", "ANDROID_SDK_HOME",
                "ANDROID_USER_HOME", "ANDROID_ADB_SERVER_ADDRESS", "ADB_SERVER_SOCKET",
                "ADB_MDNS", "ADB_LIBUSB", "ANDROID_PRODUCT_OUT")


class HarnessError(Exception):
    pass


def _die_with_parent():
    """Child setup: get SIGTERM when the process that started us dies, so a
    crashed test run leaves no stand-in or adb server behind."""
    try:
        libc = ctypes.CDLL("libc.so.6", use_errno=True)
        libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def free_port():
    for _ in range(50):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in EMULATOR_PORTS and port != 5037:
            return port
    raise HarnessError("no free loopback port")


def make_dummy_apk(path, package, version_code=1, version_name="1.0", size=0):
    """A package file the stand-in's package manager understands: a zip with a
    plain-text manifest naming the package (plus `size` bytes of padding)."""
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("AndroidManifest.xml",
                   '<manifest xmlns:android="http://schemas.android.com/apk/res/android" '
                   'package="%s" android:versionCode="%d" android:versionName="%s"/>'
                   % (package, version_code, version_name))
        z.writestr("classes.dex", b"dex\n035\0" + os.urandom(size))
    return path


class StandinDevice:
    """One running stand-in and its control channel."""

    def __init__(self, proc, info, log_path):
        self.proc = proc
        self.port = info["port"]
        self.control_port = info["control_port"]
        self.serial = info["serial"]
        self.root = info["root"]
        self.pid = info["pid"]
        self.log_path = log_path
        self._lock = threading.Lock()
        self._sock = None
        self._file = None

    def describe(self):
        return {"serial": self.serial, "port": self.port, "control_port": self.control_port,
                "root": self.root}

    def control(self, op, **params):
        """One request on the control channel; its reply (raises on failure)."""
        req = dict(params, op=op)
        with self._lock:
            if self._sock is None:
                self._sock = socket.create_connection(("127.0.0.1", self.control_port), timeout=30)
                self._file = self._sock.makefile("rwb")
            self._file.write(json.dumps(req).encode("utf-8") + b"\n")
            self._file.flush()
            line = self._file.readline()
        if not line:
            raise HarnessError("control channel closed")
        reply = json.loads(line)
        if not reply.get("ok"):
            raise HarnessError("control %s failed: %s" % (op, reply.get("error")))
        return reply

    # shorthands
    def state(self):
        return self.control("state")["state"]

    def get(self, path):
        return self.control("get", path=path)["value"]

    def set(self, path, value):
        self.control("set", path=path, value=value)

    def fault(self, kind, **params):
        return self.control("fault", kind=kind, **params)

    def clear_faults(self, kind=None):
        self.control("clear_faults", **({"kind": kind} if kind else {}))

    def answer(self, command, stdout="", stderr="", exit_code=0, **extra):
        self.control("command", command=command, stdout=stdout, stderr=stderr,
                     exit_code=exit_code, **extra)

    def pattern(self, glob=None, regex=None, **answer):
        """Answer the commands that match (first of all patterns): an answer
        ("stdout", "stderr", "exit_code", "cut": true or "drop"), with
        "times": N, or "sequence": [answer or {"pass": true}, ...] in turn."""
        key = {"glob": glob} if glob is not None else {"regex": regex}
        self.control("pattern", **key, **answer)

    def unpattern(self, glob=None, regex=None):
        self.control("unpattern", **({"glob": glob} if glob is not None else {"regex": regex}))

    def fail_step(self, k, mode=None):
        """Device step number k from now (1 = the next command line or file
        transfer) fails in `mode` (a key of standin_state.STEP_MODES); k = 0
        disarms. The record "steps" lists every step, the failed one with
        "failed": mode."""
        self.control("fail_step", k=k, mode=mode)

    def setting(self, namespace, key):
        """A setting's value in the headset's store, None when absent."""
        return (self.get(["settings", namespace]) or {}).get(key)

    def log(self, message, tag="standin", priority="I"):
        self.control("log", message=message, tag=tag, priority=priority)

    def host_path(self, device_path):
        return os.path.join(self.root, device_path.lstrip("/"))

    def close_control(self):
        with self._lock:
            for x in (self._file, self._sock):
                try:
                    if x is not None:
                        x.close()
                except OSError:
                    pass
            self._sock = self._file = None


class Harness:
    """A private adb server plus stand-ins, torn down on exit (also when the
    test fails). Attributes once started: adb_port, home, env, devices,
    device (the first one), serial (its serial)."""

    def __init__(self, devices=1, fixtures=(), auth=False, connect=True, state_files=False,
                 adb=None, standin_args=(), ready_timeout=20.0):
        self.count = devices
        self.fixtures = [os.path.abspath(f) for f in fixtures]
        self.auth = auth
        self.connect = connect
        self.state_files = state_files
        self.adb_path = adb or os.environ.get("STANDIN_ADB") or shutil.which("adb") or "/usr/bin/adb"
        self.standin_args = list(standin_args)
        self.ready_timeout = ready_timeout
        self.tmp = None
        self.devices = []
        self.server = None
        self.adb_port = None
        self.home = None
        self.env = None

    # --- life cycle --------------------------------------------------------

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    @property
    def device(self):
        return self.devices[0]

    @property
    def serial(self):
        return self.devices[0].serial

    def start(self):
        self.tmp = tempfile.mkdtemp(prefix="standin-harness-")
        self.home = os.path.join(self.tmp, "home")
        android = os.path.join(self.home, ".android")
        os.makedirs(android, mode=0o700)
        if self.auth:
            for name in ("adbkey", "adbkey.pub"):
                shutil.copyfile(os.path.join(KEYS_DIR, name), os.path.join(android, name))
            os.chmod(os.path.join(android, "adbkey"), 0o600)
        for j in range(self.count):
            self.devices.append(self._start_standin(j))
        self._start_server()
        if self.connect:
            for d in self.devices:
                self.connect_device(d)

    def _start_standin(self, j):
        root = os.path.join(self.tmp, "device%d" % j)
        os.makedirs(root)
        cmd = [sys.executable, STANDIN, "--port", "0", "--control-port", "0", "--root", root,
               "--stdin-eof"]
        for f in self.fixtures:
            cmd += ["--fixture", f]
        if self.auth:
            cmd += ["--auth"]
        if self.state_files:
            cmd += ["--state", os.path.join(self.tmp, "state%d.json" % j)]
        cmd += self.standin_args
        log_path = os.path.join(self.tmp, "standin%d.log" % j)
        with open(log_path, "wb") as log:
            proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=log, preexec_fn=_die_with_parent, cwd=HERE)
        line = proc.stdout.readline()
        if not line:
            proc.wait(5)
            with open(log_path, "rb") as f:
                raise HarnessError("stand-in did not start: %s" % f.read().decode(errors="replace"))
        return StandinDevice(proc, json.loads(line), log_path)

    def _start_server(self):
        last = None
        for _ in range(3):
            self.adb_port = free_port()
            env = {k: v for k, v in os.environ.items() if k not in SCRUBBED_ENV}
            env["HOME"] = self.home
            env["ANDROID_ADB_SERVER_PORT"] = str(self.adb_port)
            env["TMPDIR"] = self.tmp
            self.env = env
            log = open(os.path.join(self.tmp, "adb-server.log"), "ab")
            self.server = subprocess.Popen(
                [self.adb_path, "-P", str(self.adb_port), "nodaemon", "server"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env,
                preexec_fn=_die_with_parent, cwd=self.tmp)
            log.close()
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                if self.server.poll() is not None:
                    break
                try:
                    socket.create_connection(("127.0.0.1", self.adb_port), timeout=1).close()
                    return
                except OSError:
                    time.sleep(0.05)
            last = "adb server on port %d did not come up" % self.adb_port
            self._stop_server()
        raise HarnessError(last)

    def connect_device(self, dev, state="device"):
        """`adb connect`, then wait until the device is listed in that state
        (None: don't wait). Only a device expected to come up as "device"
        must answer the connect with "connected to"."""
        r = self.adb("connect", dev.serial, timeout=20)
        if state == "device" and b"connected to" not in r.stdout:
            raise HarnessError("adb connect %s failed: %r %r" % (dev.serial, r.stdout, r.stderr))
        if state is not None:
            self.wait_state(dev.serial, state, self.ready_timeout)

    def states(self):
        """serial -> state word, from `adb devices`."""
        out = self.adb("devices", timeout=20).stdout.decode("utf-8", "replace")
        res = {}
        for line in out.splitlines()[1:]:
            parts = line.split()
            if len(parts) >= 2:
                res[parts[0]] = parts[1]
        return res

    def wait_state(self, serial, state, timeout=20.0):
        deadline = time.monotonic() + timeout
        seen = None
        while time.monotonic() < deadline:
            seen = self.states().get(serial)
            if seen == state:
                return
            time.sleep(0.1)
        raise HarnessError("%s did not become %r (last seen: %r)" % (serial, state, seen))

    def adb(self, *args, timeout=120, input=None, check=False):
        """Run the adb client against the private server; CompletedProcess
        with bytes output."""
        r = subprocess.run([self.adb_path, "-P", str(self.adb_port)] + [str(a) for a in args],
                           env=self.env, input=input, capture_output=True, timeout=timeout,
                           stdin=None if input is not None else subprocess.DEVNULL)
        if check and r.returncode != 0:
            raise HarnessError("adb %s failed (%d): %s" % (" ".join(map(str, args)), r.returncode,
                                                           r.stderr.decode(errors="replace")))
        return r

    def adb_dev(self, index, *args, **kw):
        return self.adb("-s", self.devices[index].serial, *args, **kw)

    # --- tear-down ---------------------------------------------------------------

    def _stop_server(self):
        if self.server is None:
            return
        if self.server.poll() is None and self.adb_port:
            try:
                subprocess.run([self.adb_path, "-P", str(self.adb_port), "kill-server"],
                               env=self.env, capture_output=True, timeout=10,
                               stdin=subprocess.DEVNULL)
            except (subprocess.TimeoutExpired, OSError):
                pass
        _end_process(self.server)
        self.server = None
        self._reap_strays()

    def _reap_strays(self):
        """An adb client run after our server died starts a daemon server on
        our port; end those (identified by our port and our HOME)."""
        if not self.adb_port or not os.path.isdir("/proc"):
            return
        marker = "tcp:%d" % self.adb_port
        for pid in os.listdir("/proc"):
            if not pid.isdigit() or int(pid) == os.getpid():
                continue
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    argv = f.read().split(b"\0")
                with open("/proc/%s/environ" % pid, "rb") as f:
                    environ = f.read().split(b"\0")
            except OSError:
                continue
            args = [a.decode("utf-8", "replace") for a in argv]
            if (args and os.path.basename(args[0]) == "adb" and "fork-server" in args
                    and any(marker in a for a in args)
                    and ("HOME=%s" % self.home).encode() in environ):
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except OSError:
                    pass

    def stop(self):
        try:
            self._stop_server()
        finally:
            for d in self.devices:
                d.close_control()
                try:
                    d.proc.stdin.close()
                except OSError:
                    pass
                _end_process(d.proc)
                try:
                    d.proc.stdout.close()
                except OSError:
                    pass
            self.devices = []
            if self.tmp and not os.environ.get("STANDIN_KEEP"):
                shutil.rmtree(self.tmp, ignore_errors=True)

    def describe(self):
        return {"adb_port": self.adb_port, "adb": self.adb_path, "home": self.home,
                "devices": [d.describe() for d in self.devices]}


def _end_process(proc, grace=5.0):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(grace)


def main(argv=None):
    ap = argparse.ArgumentParser(description="Stand-in headsets behind a private adb server.")
    sub = ap.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("serve", help="start, print one JSON line, stay until stdin EOF or SIGTERM")
    s.add_argument("--devices", type=int, default=1)
    s.add_argument("--fixture", action="append", default=[])
    s.add_argument("--auth", action="store_true")
    s.add_argument("--no-connect", action="store_true", help="leave the devices unconnected")
    s.add_argument("--state-files", action="store_true", help="persist each device's state")
    s.add_argument("--ignore-stdin", action="store_true", help="stay until SIGTERM only")
    args = ap.parse_args(argv)

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    h = Harness(devices=args.devices, fixtures=args.fixture, auth=args.auth,
                connect=not args.no_connect, state_files=args.state_files)
    try:
        h.start()
    except Exception as e:
        h.stop()
        sys.stderr.write("harness: %s\n" % e)
        return 1
    try:
        sys.stdout.write(json.dumps(h.describe()) + "\n")
        sys.stdout.flush()
        if not args.ignore_stdin:
            def wait_eof():
                try:
                    while os.read(0, 4096):
                        pass
                except (OSError, ValueError):
                    pass
                done.set()
            threading.Thread(target=wait_eof, daemon=True).start()
        while not done.wait(0.5):
            pass
    finally:
        h.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
