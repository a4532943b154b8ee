"""End-to-end tests of qlix under faults: signals to a command waiting on a
hung headset or in the middle of a large transfer, through both backends.
An interrupted command ends promptly with the shell's status for the signal,
keeps the file it was replacing, and leaves no temporary file and no child
process behind."""

import fcntl
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import termios
import time
import unittest
import zipfile

from device_e2e import BINARY, CliBackend, DeviceCase, ProtocolBackend
from qlix_run import TEST_BINARY, QlixTestCase

# Generous bounds: the suite runs in parallel on a busy machine.
PROMPT_S = 10.0
START_S = 30.0
BIG = 1 << 30
STALL_AT = 8 << 20


def children_of(pid):
    """Pids whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def processes_naming(text):
    """Pids of live processes whose command line holds `text`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read().decode("utf-8", "replace")
        except OSError:
            continue
        if text in cmdline and alive(int(entry)):
            found.append(int(entry))
    return found


def wait_for(predicate, timeout=START_S, what="condition"):
    until = time.monotonic() + timeout
    while time.monotonic() < until:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class SignalMixin:
    FIXTURES = ()

    def setUp(self):
        super().setUp()
        self.device.clear_faults()
        self.addCleanup(self.device.clear_faults)

    def start(self, *args):
        env = {k: v for k, v in self.env.items() if v is not None}
        proc = subprocess.Popen([BINARY, *args], env=env, cwd=self.cwd, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        return proc

    def interrupt(self, proc, signals, expected_status):
        """Sends the signals; the command must end within the bound with the
        status, leaving none of the children it had."""
        kids = children_of(proc.pid)
        began = time.monotonic()
        for s in signals:
            proc.send_signal(s)
        try:
            out, err = proc.communicate(timeout=PROMPT_S)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            self.fail("still running %.0f s after %s; stderr: %s" % (PROMPT_S, signals, err.decode()))
        self.assertEqual(proc.returncode, expected_status, err.decode())
        self.assertLess(time.monotonic() - began, PROMPT_S)
        wait_for(lambda: not [k for k in kids if alive(k)], timeout=5, what="children of qlix to end")
        self.assertEqual(processes_naming(self.cwd), [], "a child that names the work folder is left")
        return out.decode("utf-8", "replace"), err.decode("utf-8", "replace")

    def hidden_entries(self, folder):
        return sorted(n for n in os.listdir(folder) if n.startswith("."))

    # --- a command waiting on the device -------------------------------------

    def test_signals_end_a_device_command_with_the_signals_status(self):
        cases = [
            ("a long command, Ctrl-C", None, ["shell", "sleep", "30"], [signal.SIGINT], 130),
            ("a long command, SIGTERM", None, ["shell", "sleep", "30"], [signal.SIGTERM], 143),
            ("a hung device, SIGTERM", "hang", ["shell", "echo", "hi"], [signal.SIGTERM], 143),
            ("a hung device, Ctrl-C twice", "hang", ["shell", "echo", "hi"], [signal.SIGINT, signal.SIGINT], 130),
        ]
        for name, fault, args, signals, status in cases:
            with self.subTest(name):
                self.device.clear_faults()
                if fault:
                    self.device.fault(fault)
                before = len(self.device.state()["history"])
                proc = self.start("-d", self.serial, *args)
                # The service was asked for: the command is waiting on the device.
                wait_for(lambda: len(self.device.state()["history"]) > before, what="the device command")
                time.sleep(0.3)
                out, _ = self.interrupt(proc, signals, status)
                self.assertNotIn("hi", out)

    # --- transfers --------------------------------------------------------------

    def big_device_file(self, name):
        host = self.device.host_path("/sdcard/" + name)
        os.makedirs(os.path.dirname(host), exist_ok=True)
        with open(host, "wb") as f:
            f.truncate(BIG)
        self.addCleanup(lambda: os.path.exists(host) and os.unlink(host))
        return host

    def check_interrupted_pull(self, args, signals):
        target = os.path.join(self.cwd, "big.bin")
        with open(target, "w") as f:
            f.write("the old file")
        self.device.fault("stall", bytes=STALL_AT, service="sync:")
        proc = self.start("-d", self.serial, *args)
        wait_for(lambda: self.hidden_entries(self.cwd), what="the pull's temporary file")
        self.interrupt(proc, signals, 130)
        with open(target) as f:
            self.assertEqual(f.read(), "the old file")
        self.assertEqual(sorted(os.listdir(self.cwd)), ["big.bin"])

    def test_an_interrupted_pull_keeps_the_old_file(self):
        self.big_device_file("big.bin")
        for cmd in (["files", "pull", "/sdcard/big.bin", "big.bin"], ["adb", "pull", "/sdcard/big.bin", "big.bin"],
                    ["adb", "pull", "/sdcard/big.bin", "."]):
            for signals in ([signal.SIGINT], [signal.SIGINT, signal.SIGINT]):
                with self.subTest(cmd=cmd, signals=len(signals)):
                    self.device.clear_faults()
                    for name in os.listdir(self.cwd):
                        os.unlink(os.path.join(self.cwd, name))
                    self.check_interrupted_pull(cmd, signals)

    def test_an_interrupted_folder_pull_leaves_nothing(self):
        # A folder whose first file stalls half-way: neither the folder nor
        # any part of it stays behind, so a second pull is not taken for a
        # copy into an existing folder.
        self.big_device_file("bigdir/big.bin")
        small = self.device.host_path("/sdcard/bigdir/small.txt")
        with open(small, "w") as f:
            f.write("small")
        self.addCleanup(lambda: os.path.exists(small) and os.unlink(small))
        for signals, status in (([signal.SIGINT], 130), ([signal.SIGTERM], 143), ([signal.SIGINT] * 2, 130)):
            with self.subTest(signals=[s.name for s in signals]):
                self.device.clear_faults()
                self.device.fault("stall", bytes=STALL_AT, service="sync:")
                proc = self.start("-d", self.serial, "adb", "pull", "/sdcard/bigdir", "bigdir")
                wait_for(lambda: os.listdir(self.cwd), what="the pull's first local entry")
                time.sleep(0.3)
                self.interrupt(proc, signals, status)
                self.assertEqual(os.listdir(self.cwd), [])

    def test_an_interrupted_install_removes_its_copy_from_the_headset(self):
        # The copy's own folder goes however the install ends, also after
        # the stop request that ended it.
        tmp = self.device.host_path("/data/local/tmp")
        os.makedirs(tmp, exist_ok=True)

        def copies():
            return [n for n in os.listdir(tmp) if n.startswith("qlix-")]

        apk = os.path.join(self.cwd, "big.apk")
        with zipfile.ZipFile(apk, "w") as z:
            z.writestr("AndroidManifest.xml", "x")
            z.writestr("classes.dex", os.urandom(2 * STALL_AT))
        for cmd in (["app", "install"], ["adb", "install"]):
            with self.subTest(cmd=cmd[0]):
                self.device.clear_faults()
                self.device.fault("stall", bytes=STALL_AT, service="sync:")
                proc = self.start("-d", self.serial, *cmd, "big.apk")
                wait_for(lambda: copies(), what="the package copy's folder on the headset")
                time.sleep(0.3)
                self.interrupt(proc, [signal.SIGINT], 130)
                self.device.clear_faults()
                wait_for(lambda: not copies(), timeout=10, what="the copy's folder to go")

    def test_an_interrupted_push_keeps_the_device_file(self):
        for case, (cmd, signals) in enumerate(((["files", "push"], [signal.SIGINT]),
                                               (["files", "push"], [signal.SIGINT] * 2),
                                               (["adb", "push"], [signal.SIGTERM]))):
            with self.subTest(cmd=cmd[0], signals=len(signals)):
                self.device.clear_faults()
                local = os.path.join(self.cwd, "big.bin")
                with open(local, "wb") as f:
                    f.truncate(BIG)
                # A file of its own for each case: the stand-in drops a cut-off
                # push's partial file only when its stalled reader gives up,
                # so the last case's could still be there and meet the wait
                # below before this command has even started.
                device_path = "/sdcard/pushed-%d.bin" % case
                remote = self.device.host_path(device_path)
                os.makedirs(os.path.dirname(remote), exist_ok=True)
                with open(remote, "w") as f:
                    f.write("the old file")
                self.device.fault("stall", bytes=STALL_AT, service="sync:")
                partial = remote + ".standin-partial"
                proc = self.start("-d", self.serial, *cmd, "big.bin", device_path)
                wait_for(lambda: os.path.exists(partial) and os.path.getsize(partial) > 0, what="the push")
                self.interrupt(proc, signals, 143 if signals[0] == signal.SIGTERM else 130)
                with open(remote) as f:
                    self.assertEqual(f.read(), "the old file")


class SignalsThroughAdb(SignalMixin, CliBackend, DeviceCase):
    pass


class SignalsThroughProtocol(SignalMixin, ProtocolBackend, DeviceCase):
    def test_signals_end_one_request_the_server_never_answers(self):
        # A listing makes one request to the ADB server and waits for it with
        # no thread of its own besides the main one.
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen(8)
            silent.settimeout(START_S)
            saved = self.env.get("ANDROID_ADB_SERVER_PORT")
            self.env["ANDROID_ADB_SERVER_PORT"] = str(silent.getsockname()[1])
            try:
                for args in (["device", "list"], ["device", "list", "--json"]):
                    for signals, status in (([signal.SIGINT], 130), ([signal.SIGTERM], 143),
                                            ([signal.SIGINT, signal.SIGINT], 130)):
                        with self.subTest(args=args, signals=signals):
                            proc = self.start(*args)
                            conn, _ = silent.accept()
                            time.sleep(0.3)
                            out, err = self.interrupt(proc, signals, status)
                            conn.close()
                            self.assertEqual(out, "")
                            self.assertEqual(err, "")
            finally:
                self.env["ANDROID_ADB_SERVER_PORT"] = saved


if __name__ == "__main__":
    unittest.main()


SERVERS = [("qlix mcp server", [BINARY, "mcp", "server"]),
           ("nuvik-dev-mcp", [os.path.join(os.path.dirname(BINARY), "nuvik-dev-mcp")])] if BINARY else []
# The same two programs built with the test-only tools (qlix_test_sleep).
TEST_TOOL_SERVERS = [("qlix mcp server", [os.path.join(os.path.dirname(BINARY), "qlix-test-tools"), "mcp", "server"]),
                     ("nuvik-dev-mcp", [os.path.join(os.path.dirname(BINARY), "nuvik-dev-mcp-test-tools")])] \
    if BINARY else []


class AgentClient:
    """A minimal newline-delimited JSON-RPC client of the agent server."""

    def __init__(self, argv, env, cwd, stderr=subprocess.DEVNULL):
        self.proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=stderr)
        self.next_id = 1
        self.pending = b""

    def send(self, message):
        self.proc.stdin.write((json.dumps(message) + "\n").encode())
        self.proc.stdin.flush()

    def send_raw(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def request(self, method, params=None, wait=True):
        rid = self.next_id
        self.next_id += 1
        msg = {"jsonrpc": "2.0", "id": rid, "method": method}
        if params is not None:
            msg["params"] = params
        self.send(msg)
        return self.answer() if wait else rid

    def answer(self, timeout=START_S):
        """The next message, within `timeout` seconds."""
        until = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.pending:
            left = until - time.monotonic()
            ready, _, _ = select.select([fd], [], [], max(left, 0))
            if not ready:
                raise AssertionError("no answer within %.0f s" % timeout)
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                raise AssertionError("the server closed its output")
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return json.loads(line)

    def drain_until_exit(self, timeout):
        """Reads (and drops) what the server still writes until it ends."""
        until = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while time.monotonic() < until:
            ready, _, _ = select.select([fd], [], [], 0.1)
            if ready and not os.read(fd, 1 << 20):
                break
        self.proc.wait(timeout=max(until - time.monotonic(), 0.1))

    def initialize(self):
        r = self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                        "clientInfo": {"name": "faults", "version": "0"}})
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        return r

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if f is None:
                continue
            try:
                f.close()
            except OSError:
                pass


class AgentMixin:
    def client(self, argv, stderr=subprocess.DEVNULL):
        if not os.path.exists(argv[0]):
            self.skipTest("%s is not built" % argv[0])
        env = {k: v for k, v in self.env.items() if v is not None}
        c = AgentClient(argv, env, getattr(self, "cwd", self.tmp), stderr=stderr)
        self.addCleanup(c.close)
        self.assertIn("result", c.initialize())
        return c


def status_value(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


class AgentServerUnderHostileInput(AgentMixin, QlixTestCase):
    def calls(self, c, count, ms):
        first = c.next_id
        for _ in range(count):
            c.request("tools/call", {"name": "qlix_test_sleep", "arguments": {"ms": ms}}, wait=False)
        return set(range(first, c.next_id))

    def test_deep_nesting_is_a_parse_error_in_bounded_memory(self):
        for name, argv in TEST_TOOL_SERVERS:
            with self.subTest(name):
                c = self.client(argv)
                c.send_raw(b"[" * 100000 + b"\n")
                r = c.answer()
                self.assertEqual(r["error"]["code"], -32700, r)
                self.assertIn("nesting deeper than 512 levels", r["error"]["message"])
                # Still serving, and the line cost little memory (kB).
                self.assertEqual(c.request("ping")["result"], {})
                self.assertLess(status_value(c.proc.pid, "VmHWM"), 200 * 1024)

    def test_a_flood_of_slow_calls_holds_few_threads_and_ping_still_answers(self):
        for name, argv in TEST_TOOL_SERVERS:
            with self.subTest(name):
                c = self.client(argv)
                self.calls(c, 2000, 60000)
                time.sleep(8.0)  # an unbounded pool has grown past the cap by now (about 50 a second)
                began = time.monotonic()
                ping = c.request("ping", wait=False)
                while True:
                    r = c.answer(timeout=PROMPT_S)
                    if r.get("id") == ping:
                        break
                self.assertLess(time.monotonic() - began, PROMPT_S)
                self.assertLessEqual(status_value(c.proc.pid, "Threads"), 256 + 40)
                # A queued call can be cancelled; the client closing the input
                # and then sending SIGTERM ends the rest.
                c.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 1999}})
                c.proc.stdin.close()
                c.proc.send_signal(signal.SIGTERM)
                c.drain_until_exit(timeout=START_S)
                self.assertIsNotNone(c.proc.returncode)

    def test_concurrent_slow_calls_run_side_by_side(self):
        # 200 calls of 3 s: with the pool growing at once they all end after
        # about 3 s (a pool that adds a worker every few milliseconds needed
        # over 5 s).
        for name, argv in TEST_TOOL_SERVERS:
            with self.subTest(name):
                c = self.client(argv)
                began = time.monotonic()
                waiting = self.calls(c, 200, 3000)
                while waiting:
                    r = c.answer(timeout=START_S)
                    self.assertIn("result", r)
                    waiting.discard(r["id"])
                self.assertLess(time.monotonic() - began, 5.0)


GUIDE = "trelk-perf-docs://analysis-guide"


class AgentServerWithAStalledClient(AgentMixin, QlixTestCase):
    """A client that stops reading its answers (or cannot take them): the
    server still ends on the first SIGTERM, or after the input ends once the
    output took nothing for its stall limit; it refuses calls past its
    bounds, and a write that fails ends it with an error."""

    def stall(self, c):
        # About 1 MB of answers (the guide is 4.7 kB) against a pipe of 64 kB
        # that nobody reads: call tasks wait on the output, and the pings
        # after them hold the reader too.
        for i in range(200):
            c.send({"jsonrpc": "2.0", "id": 1000 + i, "method": "resources/read", "params": {"uri": GUIDE}})
        for i in range(20):
            c.send({"jsonrpc": "2.0", "id": 5000 + i, "method": "ping"})
        time.sleep(1.0)
        self.assertIsNone(c.proc.poll())

    def test_the_first_sigterm_ends_the_server(self):
        for name, argv in TEST_TOOL_SERVERS:
            with self.subTest(name):
                c = self.client(argv)
                self.stall(c)
                c.proc.send_signal(signal.SIGTERM)
                try:
                    c.proc.wait(timeout=PROMPT_S)
                except subprocess.TimeoutExpired:
                    self.fail("%s still running %.0f s after SIGTERM" % (name, PROMPT_S))

    def test_the_end_of_the_input_ends_the_server_once_the_output_stalls(self):
        # The output's stall limit (30 s) shortened through the test seam: a
        # client that closed its input and takes nothing is given up then,
        # and the loss is told.
        self.env["QLIX_TEST_MCP_OUTPUT_STALL_MS"] = "1000"
        for name, argv in TEST_TOOL_SERVERS:
            with self.subTest(name):
                with open(os.path.join(self.tmp, "stderr"), "w+b") as err:
                    c = self.client(argv, stderr=err)
                    self.stall(c)
                    c.proc.stdin.close()
                    try:
                        c.proc.wait(timeout=PROMPT_S)
                    except subprocess.TimeoutExpired:
                        self.fail("%s still running %.0f s after its input closed" % (name, PROMPT_S))
                    self.assertEqual(c.proc.returncode, 1)
                    err.seek(0)
                    self.assertRegex(err.read().decode(), r"\d+ answers? (was|were) not written")

    def test_calls_past_the_bound_are_refused_as_overloaded(self):
        # 256 run, 1024 wait; the rest are answered at once, and SIGTERM
        # ends the rest.
        for name, argv in TEST_TOOL_SERVERS:
            with self.subTest(name):
                c = self.client(argv)
                first = c.next_id
                for _ in range(1400):
                    c.request("tools/call", {"name": "qlix_test_sleep", "arguments": {"ms": 120000}}, wait=False)
                refused = []
                while len(refused) < 120:
                    r = c.answer(timeout=PROMPT_S)
                    self.assertEqual(r["error"], {"code": -32000,
                                                  "message": "Server overloaded: too many calls in progress"}, r)
                    refused.append(r["id"])
                self.assertEqual(sorted(refused), list(range(first + 1280, first + 1400)))
                self.assertEqual(c.request("ping")["result"], {})
                c.proc.stdin.close()
                c.proc.send_signal(signal.SIGTERM)
                c.drain_until_exit(timeout=START_S)
                self.assertIsNotNone(c.proc.returncode)

    def test_a_failed_write_ends_the_session_with_an_error(self):
        env = {k: v for k, v in self.env.items() if v is not None}
        init = (json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                            "params": {"protocolVersion": "2025-06-18", "capabilities": {}}}) + "\n").encode()
        for name, argv in TEST_TOOL_SERVERS:
            with self.subTest(name, to="/dev/full"):
                with open("/dev/full", "w") as full:
                    proc = subprocess.Popen(argv, env=env, cwd=self.tmp, stdin=subprocess.PIPE, stdout=full,
                                            stderr=subprocess.PIPE)
                self.addCleanup(lambda p=proc: p.poll() is None and p.kill())
                proc.stdin.write(init)
                proc.stdin.flush()
                try:
                    proc.wait(timeout=PROMPT_S)  # the input stays open
                except subprocess.TimeoutExpired:
                    self.fail("%s still running with a full output" % name)
                err = proc.stderr.read().decode()
                proc.stdin.close()
                proc.stderr.close()
                self.assertEqual(proc.returncode, 1, err)
                self.assertIn("Failed to write to standard output: No space left on device (os error 28)", err)
            with self.subTest(name, to="a closed pipe"):
                c = self.client(argv)
                c.proc.stdout.close()
                c.send({"jsonrpc": "2.0", "id": 7, "method": "ping"})
                try:
                    c.proc.wait(timeout=PROMPT_S)
                except subprocess.TimeoutExpired:
                    self.fail("%s still running after its client closed the output" % name)
                self.assertEqual(c.proc.returncode, 1)


LOG_LINE = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) [\w:]+: ")


class AgentServerWithAnUnreadLog(AgentMixin, QlixTestCase):
    """A client that leaves the server's standard error (its log, by
    default) a pipe it never reads: once the pipe is full, log lines are
    dropped and counted, and the server goes on as with a reading client."""

    def unread_log_client(self, argv):
        c = self.client(argv, stderr=subprocess.PIPE)
        os.set_blocking(c.proc.stderr.fileno(), False)
        return c

    def reads(self, c, count, all_answered=True):
        """`count` reads of the guide, each logged, in batches the pipes
        hold. Each must be answered, or else they stop at the first answer
        that does not come."""
        answered = set()
        sent = []
        for start in range(0, count, 50):
            batch = []
            for _ in range(min(50, count - start)):
                batch.append(c.request("resources/read", {"uri": GUIDE}, wait=False))
            sent += batch
            for _ in batch:
                try:
                    r = c.answer(timeout=PROMPT_S if all_answered else 2.0)
                except AssertionError:
                    if all_answered:
                        raise
                    return
                self.assertEqual(r["result"]["contents"][0]["uri"], GUIDE, r)
                answered.add(r["id"])
        self.assertEqual(answered, set(sent))

    def unread_bytes(self, c):
        return fcntl.ioctl(c.proc.stderr.fileno(), termios.FIONREAD, b"\0\0\0\0")

    def assert_log_full(self, c):
        # The lines of 1500 reads are far more than the pipe holds.
        held = int.from_bytes(self.unread_bytes(c), "little")
        capacity = fcntl.fcntl(c.proc.stderr.fileno(), 1032)  # F_GETPIPE_SZ
        self.assertGreater(held, capacity - 16384)

    def test_the_end_of_the_input_stops_the_server(self):
        for name, argv in SERVERS:
            with self.subTest(name):
                c = self.unread_log_client(argv)
                self.reads(c, 1500, all_answered=False)
                self.assert_log_full(c)
                c.proc.stdin.close()
                try:
                    c.proc.wait(timeout=PROMPT_S)
                except subprocess.TimeoutExpired:
                    self.fail("%s still running %.0f s after its input closed" % (name, PROMPT_S))
                self.assertEqual(c.proc.returncode, 0)

    def test_the_first_sigterm_stops_the_server(self):
        for name, argv in SERVERS:
            with self.subTest(name):
                c = self.unread_log_client(argv)
                self.reads(c, 1500, all_answered=False)
                self.assert_log_full(c)
                for _ in range(20):
                    c.request("resources/read", {"uri": GUIDE}, wait=False)
                c.proc.send_signal(signal.SIGTERM)
                try:
                    c.proc.wait(timeout=PROMPT_S)
                except subprocess.TimeoutExpired:
                    self.fail("%s still running %.0f s after SIGTERM" % (name, PROMPT_S))

    def read_log(self, c):
        """What the pipe holds now, without waiting."""
        log = b""
        while True:
            try:
                chunk = os.read(c.proc.stderr.fileno(), 1 << 20)
            except BlockingIOError:
                break
            if not chunk:
                break
            log += chunk
        return log

    def test_every_call_is_answered_and_the_lost_lines_are_counted(self):
        lost = re.compile(r" WARN qlix_lib::mcp::logging: (\d+) log lines could not be written and were lost$")
        for name, argv in SERVERS:
            with self.subTest(name):
                # The lines of a client that reads its log (into a file).
                with open(os.path.join(self.tmp, "reference.log"), "w+b") as f:
                    c = self.client(argv, stderr=f)
                    self.reads(c, 1503)
                    c.proc.stdin.close()
                    c.drain_until_exit(timeout=PROMPT_S)
                    f.seek(0)
                    reference = f.read().decode().splitlines()
                c = self.unread_log_client(argv)
                self.reads(c, 1500)
                self.assert_log_full(c)
                log = self.read_log(c)
                self.reads(c, 3)
                c.proc.stdin.close()
                c.drain_until_exit(timeout=PROMPT_S)
                log += self.read_log(c)
                # Every line is whole, and each run of lost lines is told
                # (as the pipe fills, a short line may still fit where a
                # longer one did not), counting each line the reading
                # client got and this one did not.
                text = log.decode()
                self.assertTrue(text.endswith("\n"), text[-300:])
                lines = text.splitlines()
                for line in lines:
                    self.assertRegex(line, LOG_LINE)
                counts = [int(m.group(1)) for line in lines for m in [lost.search(line)] if m]
                self.assertGreater(len(counts), 0)
                self.assertEqual(len(lines) - len(counts) + sum(counts), len(reference), counts)
                self.assertEqual(lines[-1][27:], reference[-1][27:])


class AgentServerLeavesWithItsClient(AgentMixin, ProtocolBackend, DeviceCase):
    # A closed input ends the requests, not the calls: the client that
    # wants the server gone sooner sends SIGTERM, which ends it at once.
    def test_a_closed_input_and_sigterm_end_the_server_while_a_call_hangs(self):
        for name, argv in SERVERS:
            with self.subTest(name):
                self.device.clear_faults()
                self.addCleanup(self.device.clear_faults)
                c = self.client(argv)
                self.device.fault("hang")
                before = len(self.device.state()["history"])
                c.request("tools/call", {"name": "device_info", "arguments": {"device_id": self.serial}}, wait=False)
                wait_for(lambda: len(self.device.state()["history"]) > before, what="the call to reach the device")
                kids = children_of(c.proc.pid)
                c.proc.stdin.close()
                time.sleep(0.5)
                self.assertIsNone(c.proc.poll())  # the call is still waited for
                c.proc.send_signal(signal.SIGTERM)
                try:
                    c.proc.wait(timeout=PROMPT_S)
                except subprocess.TimeoutExpired:
                    self.fail("%s still running %.0f s after SIGTERM" % (name, PROMPT_S))
                self.assertNotEqual(c.proc.returncode, 0)  # its answer was not written
                self.assertEqual([k for k in kids if alive(k)], [])


class OutputErrors(ProtocolBackend, DeviceCase):
    def setUp(self):
        super().setUp()
        big = self.device.host_path("/sdcard/big.txt")
        os.makedirs(os.path.dirname(big), exist_ok=True)
        with open(big, "w") as f:
            f.write(("0123456789abcdef" * 64 + "\n") * 3000)  # about 3 MB
        self.addCleanup(os.unlink, big)

    def test_a_failed_write_is_an_error_and_a_closed_pipe_is_not(self):
        env = {k: v for k, v in self.env.items() if v is not None}
        for args in (["--help"], ["--json", "device", "list"], ["config", "list"],
                     ["-d", self.serial, "shell", "cat", "/sdcard/big.txt"]):
            with self.subTest(args=args, to="/dev/full"):
                with open("/dev/full", "w") as full:
                    r = subprocess.run([BINARY, *args], env=env, cwd=self.cwd, stdout=full, stderr=subprocess.PIPE,
                                       timeout=START_S)
                self.assertEqual(r.returncode, 1)
                # Said once, last (config list shows where adb was found on stderr).
                err = r.stderr.decode()
                self.assertTrue(err.endswith(
                    "Error: Failed to write to standard output: No space left on device (os error 28)\n"), err)
                self.assertEqual(err.count("Error:"), 1, err)
        for args in (["-d", self.serial, "shell", "cat", "/sdcard/big.txt"], ["help", "device"]):
            with self.subTest(args=args, to="a closed pipe"):
                proc = subprocess.Popen([BINARY, *args], env=env, cwd=self.cwd, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
                proc.stdout.read(1)
                proc.stdout.close()
                err = proc.stderr.read()
                proc.wait(timeout=START_S)
                self.assertEqual((proc.returncode, err), (0, b""))
        # As a shell runs them: a reader that reads nothing, and one that
        # stops after a line, while we are still writing.
        for line in ('"$0" --markdown-help | true', '"$0" --markdown-help | head -1 >/dev/null',
                     '"$0" device list | head -1 >/dev/null', '"$0" --json device list | true'):
            with self.subTest(pipeline=line):
                r = subprocess.run(["bash", "-c", line + '; echo "status ${PIPESTATUS[0]}" >&2', BINARY], env=env,
                                   cwd=self.cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=START_S)
                self.assertEqual(r.stderr.decode(), "status 0\n")


class TelemetryHoldsNoSecrets(AgentMixin, ProtocolBackend, DeviceCase):
    """Commands and tool calls that carry planted secrets (in values, paths,
    device output and the device's error text) leave no trace of them in any
    column of the event store."""

    program = TEST_BINARY  # its telemetry addresses stay on loopback

    def setUp(self):
        super().setUp()
        self.env.pop("QLIX_DISABLE_TELEMETRY", None)
        self.env["DEVTELEMETRY_UPLOAD_URL"] = "https://127.0.0.1:9/logging_client_events"
        self.env["DEVTELEMETRY_CONSENT_URL"] = "https://127.0.0.1:9/machine_user_consent"
        self.env["XDG_DATA_HOME"] = os.path.join(self.tmp, "data")
        zelt = os.path.join(self.tmp, "data", "ZeltXR")
        self.db = os.path.join(zelt, "telemetry", "events.db")
        os.makedirs(os.path.join(zelt, "device_data"))
        with open(os.path.join(zelt, "device_data", "tools_consent.txt"), "w") as f:
            json.dump({"ConsentValue": 1, "ConsentVersion": 1, "UserConsentCachedValue": 2}, f)

    def test_no_planted_secret_reaches_the_store(self):
        cli = [
            ["-d", self.serial, "shell", "ls", "/sdcard/S3CRETa"],
            ["-d", self.serial, "shell", "echo password=S3CRETb >&2; exit 3"],
            ["-d", self.serial, "shell", "echo S3CRETc; exit 4"],
            ["config", "set", "adb-path", "/nowhere/S3CRETd/adb"],
            ["-d", self.serial, "files", "push", "/nowhere/S3CRETe.bin", "/sdcard/x"],
            ["device", "info", "S3CRETf"],
        ]
        for args in cli:
            with self.subTest(args=args):
                r = self.run_qlix(*args)
                self.assertNotEqual(r.returncode, 0, r.err)
        c = self.client([self.program, "mcp", "server"])
        calls = [
            ("push_file", {"local_path": "/nowhere/S3CRETg.bin", "remote_path": "/sdcard/S3CRETh"}),
            ("app_info", {"package": "com.S3CRETi.app", "device_id": self.serial}),
            ("run_sql_query", {"query": "select 'S3CRETj'"}),
            ("device_connect", {"address": "S3CRETk.example:5555"}),
        ]
        for name, arguments in calls:
            with self.subTest(tool=name):
                r = c.request("tools/call", {"name": name, "arguments": arguments})
                self.assertTrue(r.get("result", {}).get("isError") or "error" in r, r)
        c.proc.stdin.close()
        c.drain_until_exit(timeout=START_S)
        dump = subprocess.run(["sqlite3", "-cmd", ".timeout 5000", self.db, ".dump"], capture_output=True,
                              text=True, check=True).stdout
        rows = [line for line in dump.splitlines() if line.startswith("INSERT INTO events")]
        self.assertGreaterEqual(len(rows), len(cli) + len(calls), dump)
        self.assertNotIn("S3CRET", dump)
        self.assertNotIn("nowhere", dump)


class TextsNameTheRealCause:
    def setUp(self):
        super().setUp()
        self.device.clear_faults()
        self.addCleanup(self.device.clear_faults)

    def test_wrong_serials_read_as_device_not_found(self):
        for serial in (self.serial + " ", self.serial + ":x"):
            with self.subTest(serial=serial):
                r = self.fails(1, "-d", serial, "shell", "echo", "hi")
                # The error line ends at the serial; its trailing blank is trimmed.
                self.assertIn("Device not found: " + serial.rstrip(), r.err)
                self.assertNotIn("unknown host service", r.err)

    def test_a_cut_off_pull_is_not_explained_by_a_progress_line(self):
        host = self.device.host_path("/sdcard/mid.bin")
        os.makedirs(os.path.dirname(host), exist_ok=True)
        with open(host, "wb") as f:
            f.truncate(30 << 20)
        self.addCleanup(os.unlink, host)
        self.device.fault("cutoff", bytes=5 << 20, service="sync:")
        r = self.fails(1, "-d", self.serial, "files", "pull", "/sdcard/mid.bin", "mid.bin")
        self.assertNotIn("%]", r.err)
        self.assertIn("adb ended before the transfer was complete", r.err)
        self.assertEqual(os.listdir(self.cwd), [])

    def test_an_overlong_device_path_is_named_as_such(self):
        path = "/sdcard/" + "a" * 70000
        for args in (["files", "ls", path], ["files", "rm", path], ["files", "pull", path, "x"]):
            with self.subTest(args=args[:2]):
                r = self.fails(1, "-d", self.serial, *args)
                self.assertIn("the device path is too long (70008 bytes", r.err)
                self.assertNotIn("No files found", r.out)


class TextsThroughAdb(TextsNameTheRealCause, CliBackend, DeviceCase):
    pass


class TextsThroughProtocol(TextsNameTheRealCause, ProtocolBackend, DeviceCase):
    pass


class NoServerTexts(ProtocolBackend, QlixTestCase):
    """adb is installed, but no server answers on the port."""

    def test_the_silent_server_is_named(self):
        from harness import free_port
        self.env["ANDROID_ADB_SERVER_PORT"] = str(free_port())
        for args in (["shell", "echo", "hi"], ["device", "list"]):
            with self.subTest(args=args):
                r = self.qlix(*args)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn("cannot reach the adb server at 127.0.0.1:" + self.env["ANDROID_ADB_SERVER_PORT"],
                              r.stderr.lower())
                if args[0] == "shell":
                    # A device request leads with the failed USB search.
                    self.assertIn("Failed to detect USB devices: ", r.stderr.splitlines()[0])
                self.assertNotIn("No devices connected", r.stdout)
                self.assertNotIn("Install", r.stderr)


HOLD_AND_STOP = r"""
import fcntl, os, signal, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)
fcntl.flock(fd, fcntl.LOCK_EX)
sys.stdout.write("held\n")
sys.stdout.flush()
os.kill(os.getpid(), signal.SIGSTOP)
"""


class LockHeldByAStoppedProcess(QlixTestCase):
    """A writer whose lock is held by a process that hangs waits a bounded
    time, then fails naming the lock file; nothing is written meanwhile."""

    program = TEST_BINARY  # its lock wait can be shortened

    def hold(self, lock_file):
        os.makedirs(os.path.dirname(lock_file), exist_ok=True)
        holder = subprocess.Popen([sys.executable, "-c", HOLD_AND_STOP, lock_file], stdout=subprocess.PIPE)

        def end():
            holder.kill()
            holder.wait()
            holder.stdout.close()
        self.addCleanup(end)
        self.assertEqual(holder.stdout.readline(), b"held\n")
        return end

    def test_every_writer_gives_up_naming_the_lock(self):
        self.env["QLIX_TEST_FILE_LOCK_WAIT_MS"] = "300"
        settings = os.path.join(self.config_dir, "config.json")
        auth = os.path.join(self.config_dir, "auth.json")
        consent = os.path.join(self.home, ".local", "share", "ZeltXR", "device_data", "tools_consent.txt")
        os.makedirs(self.config_dir)
        with open(auth, "w") as f:
            json.dump({"user_token": "t"}, f)
        def token_kept():
            with open(auth) as f:
                return "user_token" in json.load(f)
        cases = [
            (["config", "set", "color", "YES"], settings, lambda: not os.path.exists(settings)),
            (["auth", "logout"], auth, token_kept),
            (["telemetry", "disable"], consent, lambda: not os.path.exists(consent)),
        ]
        for args, target, unchanged in cases:
            with self.subTest(args=args):
                end = self.hold(target + ".lock")
                r = self.qlix(*args, env={"QLIX_NO_KEYRING": "1"}, timeout=120)
                end()
                self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn("timed out after 300ms waiting for the lock file %s.lock" % target, r.stdout + r.stderr)
                self.assertTrue(unchanged())
                # The holder gone, the same command goes through.
                r = self.qlix(*args, env={"QLIX_NO_KEYRING": "1"}, timeout=120)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
