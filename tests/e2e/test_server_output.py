"""End-to-end tests of the agent server's answers once its input has ended,
as a shell pipeline runs it: `requests | server | consumer`. The requests
are written and the input closed at once; the consumer reads late, or a few
bytes at a time. Every call taken is answered and every answer arrives
whole; when answers cannot be written (the consumer goes away, or takes
nothing for too long) the server says so and exits non-zero; the flags of
the output pipe, shared with the consumer, are never changed."""

import fcntl
import json
import os
import select
import signal
import subprocess
import time
import unittest

from qlix_run import BINARY, QlixTestCase

GUIDE = "trelk-perf-docs://analysis-guide"
# The test builds of both programs: the test-only tools, and the seam that
# shortens the output's stall limit.
SERVERS = [("qlix mcp server", [os.path.join(os.path.dirname(BINARY), "qlix-test-tools"), "mcp", "server"]),
           ("nuvik-dev-mcp", [os.path.join(os.path.dirname(BINARY), "nuvik-dev-mcp-test-tools")])] \
    if BINARY else []
STALL_SECONDS = "QLIX_TEST_MCP_OUTPUT_STALL_MS"
# Generous: the suite runs beside others on a busy machine.
WAIT_S = 60.0


def requests(reads=20, sleeps=2):
    """A session's lines and the ids that must be answered: the guide read
    `reads` times (far more than a pipe holds) and calls still running when
    the input ends."""
    lines = [{"jsonrpc": "2.0", "id": 1, "method": "initialize",
              "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                         "clientInfo": {"name": "pipeline", "version": "0"}}},
             {"jsonrpc": "2.0", "method": "notifications/initialized"}]
    for i in range(reads):
        lines.append({"jsonrpc": "2.0", "id": 100 + i, "method": "resources/read", "params": {"uri": GUIDE}})
    for i in range(sleeps):
        lines.append({"jsonrpc": "2.0", "id": 200 + i, "method": "tools/call",
                      "params": {"name": "qlix_test_sleep", "arguments": {"ms": 300}}})
    ids = {m["id"] for m in lines if "id" in m}
    return "".join(json.dumps(m) + "\n" for m in lines).encode(), ids


class Pipeline:
    """The server between a fed-and-closed input and an output pipe whose
    both ends the test holds (so the pipe's flags can be read while the
    server runs and after it is gone)."""

    def __init__(self, argv, env, cwd, data):
        self.read_end, self.write_end = os.pipe()
        self.proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.PIPE, stdout=self.write_end,
                                     stderr=subprocess.PIPE)
        self.proc.stdin.write(data)
        self.proc.stdin.close()
        self.got = b""

    def nonblocking(self):
        return bool(fcntl.fcntl(self.write_end, fcntl.F_GETFL) & os.O_NONBLOCK)

    def read(self, size, timeout):
        ready, _, _ = select.select([self.read_end], [], [], timeout)
        if not ready:
            return b""
        chunk = os.read(self.read_end, size)
        self.got += chunk
        return chunk

    def read_slowly(self, seconds):
        """One byte every 10 ms."""
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            self.read(1, 0.01)
            time.sleep(0.01)

    def read_until_exit(self):
        until = time.monotonic() + WAIT_S
        while time.monotonic() < until:
            if not self.read(1 << 20, 0.1) and self.proc.poll() is not None:
                break
        self.proc.wait(timeout=1)

    def answers(self):
        """The whole lines received, decoded; a torn last line is left out."""
        return [json.loads(line) for line in self.got.split(b"\n")[:-1]]

    def stderr(self):
        return self.proc.stderr.read().decode()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stderr.close()
        for fd in (self.read_end, self.write_end):
            try:
                os.close(fd)
            except OSError:
                pass


class ServerOutputAfterTheInputEnds(QlixTestCase):
    def pipeline(self, argv, data, env=None):
        if not os.path.exists(argv[0]):
            self.skipTest("%s is not built" % argv[0])
        full_env = {k: v for k, v in self.env.items() if v is not None}
        full_env.update(env or {})
        p = Pipeline(argv, full_env, self.tmp, data)
        self.addCleanup(p.close)
        return p

    def assert_every_answer(self, p, ids):
        answers = p.answers()
        self.assertTrue(p.got.endswith(b"\n"), p.got[-200:])
        self.assertEqual(sorted(a["id"] for a in answers), sorted(ids))
        for a in answers:
            self.assertIn("result", a, a)
            if 100 <= a["id"] < 200:
                self.assertEqual(a["result"]["contents"][0]["uri"], GUIDE)
            if a["id"] >= 200:
                self.assertEqual(json.loads(a["result"]["content"][0]["text"]), {"slept_ms": 300}, a)

    def test_a_late_consumer_gets_every_answer_whole(self):
        data, ids = requests()
        for name, argv in SERVERS:
            with self.subTest(name):
                p = self.pipeline(argv, data)
                time.sleep(2.0)
                p.read_until_exit()
                self.assertEqual(p.proc.returncode, 0, p.stderr())
                self.assert_every_answer(p, ids)

    def test_a_slow_consumer_gets_every_answer_whole(self):
        # A byte every 10 ms frees no room in the pipe for far longer than
        # the stall limit: the bytes the client takes count as progress.
        data, ids = requests()
        for name, argv in SERVERS:
            with self.subTest(name):
                p = self.pipeline(argv, data, env={STALL_SECONDS: "1000"})
                p.read(1, WAIT_S)
                p.read_slowly(3.0)
                p.read_until_exit()
                self.assertEqual(p.proc.returncode, 0, p.stderr())
                self.assert_every_answer(p, ids)

    def test_a_consumer_that_takes_nothing_is_given_up_and_the_loss_told(self):
        data, ids = requests()
        for name, argv in SERVERS:
            with self.subTest(name):
                p = self.pipeline(argv, data, env={STALL_SECONDS: "1000"})
                try:
                    p.proc.wait(timeout=WAIT_S)
                except subprocess.TimeoutExpired:
                    self.fail("%s still waits for a consumer that takes nothing" % name)
                err = p.stderr()
                self.assertNotEqual(p.proc.returncode, 0, err)
                # What the pipe held is whole lines, and with the lost ones
                # they are every answer.
                p.read_until_exit()
                lost = [int(w) for line in err.splitlines() if "not written" in line
                        for w in line.split() if w.isdigit()]
                self.assertEqual(len(lost), 1, err)
                self.assertEqual(len(p.answers()) + lost[0], len(ids), err)
                self.assertFalse(p.nonblocking())

    def test_a_consumer_that_goes_away_is_told_and_the_status_is_not_zero(self):
        data, _ = requests()
        for name, argv in SERVERS:
            with self.subTest(name):
                p = self.pipeline(argv, data)
                p.read(1, WAIT_S)
                os.close(p.read_end)
                os.close(p.write_end)
                try:
                    p.proc.wait(timeout=WAIT_S)
                except subprocess.TimeoutExpired:
                    self.fail("%s still running after its consumer went away" % name)
                err = p.stderr()
                self.assertEqual(p.proc.returncode, 1, err)
                self.assertIn("Failed to write to standard output: Broken pipe (os error 32)", err)
                self.assertRegex(err, r"\d+ answers? (was|were) not written")

    def test_a_client_gone_while_a_call_runs_ends_the_server(self):
        # Both ends closed, as when the client dies: the call's answer has
        # nowhere to go, so it is given up instead of waited for, and the
        # loss is told.
        lines = requests(reads=0, sleeps=0)[0] + (json.dumps(
            {"jsonrpc": "2.0", "id": 300, "method": "tools/call",
             "params": {"name": "qlix_test_sleep", "arguments": {"ms": 600000}}}) + "\n").encode()
        for name, argv in SERVERS:
            with self.subTest(name):
                p = self.pipeline(argv, lines)
                p.read(1 << 16, WAIT_S)
                time.sleep(0.5)
                os.close(p.read_end)
                os.close(p.write_end)
                try:
                    p.proc.wait(timeout=WAIT_S)
                except subprocess.TimeoutExpired:
                    self.fail("%s waits for a call whose client is gone" % name)
                err = p.stderr()
                self.assertEqual(p.proc.returncode, 1, err)
                self.assertIn("Failed to write to standard output: Broken pipe (os error 32)", err)
                self.assertIn("1 answer was not written", err)

    def test_the_output_pipe_is_never_made_non_blocking(self):
        data, _ = requests()
        for name, argv in SERVERS:
            with self.subTest(name):
                # While it waits for room, and after it was killed there.
                p = self.pipeline(argv, data)
                p.read(1, WAIT_S)
                time.sleep(0.5)
                self.assertFalse(p.nonblocking())
                p.proc.send_signal(signal.SIGKILL)
                p.proc.wait(timeout=WAIT_S)
                self.assertFalse(p.nonblocking())


class ServerSignals(QlixTestCase):
    def test_a_signal_ends_either_server_quietly_with_its_status(self):
        # As any command ends on the signal: 128 + its number and no error
        # of ours, before the client has said anything and with a call
        # waiting.
        waiting = requests(reads=0, sleeps=0)[0] + (json.dumps(
            {"jsonrpc": "2.0", "id": 300, "method": "tools/call",
             "params": {"name": "qlix_test_sleep", "arguments": {"ms": 600000}}}) + "\n").encode()
        env = {k: v for k, v in self.env.items() if v is not None}
        for name, argv in SERVERS:
            if not os.path.exists(argv[0]):
                self.skipTest("%s is not built" % argv[0])
            for signum, status in ((signal.SIGTERM, 143), (signal.SIGINT, 130)):
                for said in (b"", waiting):
                    with self.subTest(name, signal=signum.name, call_waiting=bool(said)):
                        proc = subprocess.Popen(argv, env=env, cwd=self.tmp, stdin=subprocess.PIPE,
                                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                        self.addCleanup(lambda p=proc: p.poll() is None and (p.kill(), p.wait()))
                        if said:
                            proc.stdin.write(said)
                            proc.stdin.flush()
                            self.assertIn(b'"id":1', proc.stdout.readline())
                        time.sleep(0.5)
                        proc.send_signal(signum)
                        try:
                            proc.wait(timeout=WAIT_S)
                        except subprocess.TimeoutExpired:
                            self.fail("%s still runs after %s" % (name, signum.name))
                        err = proc.stderr.read().decode("utf-8", "replace")
                        proc.stdin.close()
                        proc.stdout.close()
                        proc.stderr.close()
                        self.assertEqual(proc.returncode, status, err)
                        self.assertNotIn("Error", err)


if __name__ == "__main__":
    unittest.main()
