"""End-to-end tests of `qlix dorq`: the simulator's status, start, stop,
update and account injection against a host adb stand-in (a state file
behind `adb devices -l`, `emu kill` and `shell`) and a stand-in launcher
script run by the real python3."""

import json
import os
import pty
import shutil
import signal
import subprocess
import sys
import time
import unittest

from qlix_run import BINARY, TEST_BINARY, QlixTestCase

HERE = os.path.dirname(os.path.abspath(__file__))
ORVEX = os.path.join(HERE, "..", "standin", "orvex")
sys.path.insert(0, os.path.join(HERE, "..", "services"))
from services import Services  # noqa: E402

SIM_LINE = "emulator-5554          device product:sdk_gphone64 model:Orvex_Simulator device:orvex transport_id:1"
QUEST_LINE = "1WMHH0000000  device usb:1-1 product:hollywood model:Quest_3 device:eureka transport_id:2"


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0] != "Z"


class DorqCase(QlixTestCase):
    def setUp(self):
        super().setUp()
        self.bin = os.path.join(self.tmp, "bin")
        os.makedirs(self.bin)
        os.symlink(os.path.abspath(os.path.join(ORVEX, "adb")), os.path.join(self.bin, "adb"))
        self.state_file = os.path.join(self.tmp, "adb-state.json")
        self.install = os.path.join(self.tmp, "Orvex")
        os.makedirs(self.install)
        shutil.copy(os.path.join(ORVEX, "run_emulator.py"), self.install)
        self.env.update({
            "PATH": self.bin + ":" + self.env["PATH"],
            "ORVEX_STANDIN_STATE": self.state_file,
            "QLIX_TEST_DORQ_POLL_MS": "100",
            # The device reads go through the chosen backend: here the adb
            # program, the stand-in above.
            "QLIX_USE_ADB": "1",
        })
        self.set_state({})
        self.addCleanup(self.kill_launchers)

    def set_state(self, state):
        with open(self.state_file, "w") as f:
            json.dump(state, f)

    def state(self):
        with open(self.state_file) as f:
            return json.load(f)

    def kill_launchers(self):
        for launch in self.state().get("launches", []):
            try:
                os.killpg(launch["pgid"], signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass

    def record(self, version="34.1.0", code=None, path=None):
        tools = os.path.join(self.config_dir, "tools")
        os.makedirs(tools, exist_ok=True)
        entry = {"alias": "orvex", "display_name": "Orvex Simulator", "version": version,
                 "install_path": path or self.install, "installed_at": "2026-01-01T00:00:00Z"}
        if code is not None:
            entry["version_code"] = code
        with open(os.path.join(tools, "manifest.json"), "w") as f:
            json.dump({"tools": {"orvex": entry}}, f)

    def wait_for(self, predicate, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if predicate():
                return True
            time.sleep(0.05)
        return False


@unittest.skipUnless(BINARY and os.path.exists(BINARY), "QLIX_BINARY is not built")
class DorqStatusStartStopTest(DorqCase):
    def test_status_in_every_format(self):
        r = self.qlix("dorq", "status", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout), {"installed": False, "installed_version": None, "install_path": None,
                                                "running": False, "adb_serial": None})
        self.record()
        self.set_state({"devices": [{"serial": "1WMHH0000000", "line": QUEST_LINE},
                                    {"serial": "emulator-5554", "line": SIM_LINE}]})
        r = self.qlix("dorq", "status", "--json")
        self.assertEqual(json.loads(r.stdout), {"installed": True, "installed_version": "34.1.0",
                                                "install_path": self.install, "running": True,
                                                "adb_serial": "emulator-5554"})
        self.assertEqual(self.qlix("dorq", "status", "--format", "plain").stdout, "installed,running\n")
        # QLIX_ORVEX_PATH wins; with no manifest record the version is unknown.
        os.remove(os.path.join(self.config_dir, "tools", "manifest.json"))
        self.set_state({})
        r = self.qlix("dorq", "status", env={"QLIX_ORVEX_PATH": self.install})
        self.assertEqual(r.stdout.splitlines()[2].split(),
                         ["yes", "\u2014", self.install, "no", "\u2014"])

    def test_the_configured_adb_is_used(self):
        self.set_state({"devices": [{"serial": "emulator-5554", "line": SIM_LINE}]})
        adb = os.path.abspath(os.path.join(ORVEX, "adb"))
        r = self.qlix("dorq", "status", "--json", env={"PATH": "/usr/bin:/bin", "QLIX_ADB_PATH": adb})
        self.assertTrue(json.loads(r.stdout)["running"], r.stderr)

    def test_status_and_stop_without_any_adb_fail(self):
        # Regression: with no adb to ask, status read the simulator as not
        # running and stop said "Orvex is not running.", both with status 0.
        empty = os.path.join(self.tmp, "empty")
        os.makedirs(empty)
        self.record()
        for args in (["dorq", "status"], ["dorq", "status", "--json"], ["dorq", "stop"], ["dorq", "stop", "--json"]):
            with self.subTest(args=args):
                r = self.qlix(*args, env={"PATH": empty, "ANDROID_HOME": empty})
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn("adb not found. Install Android Studio or set the ANDROID_HOME environment variable.",
                              r.stderr)
                self.assertNotIn("not running", r.stdout)
                self.assertNotIn('"running"', r.stdout)

    def test_an_emulator_listed_without_its_name_is_not_read_as_not_running(self):
        # An emulator that is booting, shutting down or not yet authorized is
        # listed by serial and state alone. Regression: status read it as
        # not running, stop said "Orvex is not running." and start launched
        # a second simulator, all with status 0.
        self.record()
        for state in ("offline", "unauthorized"):
            line = "emulator-5554          %s transport_id:1" % state
            self.set_state({"devices": [{"serial": "emulator-5554", "line": line},
                                        {"serial": "1WMHH0000000", "line": QUEST_LINE}]})
            for args in (["dorq", "status"], ["dorq", "status", "--json"], ["dorq", "stop"],
                         ["dorq", "stop", "--json"], ["dorq", "start"]):
                with self.subTest(state=state, args=args):
                    r = self.qlix(*args)
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                    self.assertIn("Could not tell whether Orvex is running", r.stderr)
                    self.assertIn("adb lists the emulator emulator-5554 as %s" % state, r.stderr)
                    self.assertNotIn("not running", r.stdout)
                    self.assertNotIn('"running"', r.stdout)
            argv = [c["argv"] for c in self.state()["calls"]]
            self.assertEqual([a for a in argv if a != ["devices", "-l"]], [], "the emulator was acted on")
            self.assertEqual(self.state().get("launches", []), [], "a second simulator was launched")
        # Another emulator that is online names itself, and is not the
        # simulator.
        other = "emulator-5556          device product:sdk_gphone64 model:Pixel_8 device:emu64a transport_id:4"
        self.set_state({"devices": [{"serial": "emulator-5556", "line": other}]})
        r = self.qlix("dorq", "status", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(json.loads(r.stdout)["running"])

    def test_a_headset_whose_host_name_holds_the_word_is_not_the_simulator(self):
        # Regression: a headset connected as orvex-bench.lan:5555 read as the
        # simulator: status said running, start launched nothing and stop
        # sent the console's kill to the headset.
        self.record()
        net = "orvex-bench.lan:5555"
        self.set_state({"devices": [{"serial": net, "line": net + "  device product:hollywood model:Quest_3 "
                                                                  "device:eureka transport_id:3"}]})
        r = self.qlix("dorq", "status", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual((json.loads(r.stdout)["running"], json.loads(r.stdout)["adb_serial"]), (False, None))
        r = self.qlix("dorq", "stop", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(json.loads(r.stdout)["was_running"])
        argv = [c["argv"] for c in self.state()["calls"]]
        self.assertEqual([a for a in argv if a != ["devices", "-l"]], [], "the headset was acted on")

    def test_stop_waits_until_the_emulator_has_left_the_list(self):
        # A shutting-down emulator is listed "offline" (without the words
        # that named it) before it goes. Regression: the stop read that as
        # gone and said "Orvex stopped." while it still shut down.
        self.set_state({"emu_kill": "offline", "offline_listings": 3,
                        "devices": [{"serial": "emulator-5554", "line": SIM_LINE}]})
        r = self.qlix("dorq", "stop", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["message"], "Orvex stopped.")
        self.assertEqual(self.state()["devices"], [])

    def test_start_boots_and_stop_ends_it(self):
        self.record(version="34.1.0")
        self.set_state({"boot_delay": 0.5})
        r = self.qlix("dorq", "start", "--json", "--name", "Quest_AVD")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout), {"success": True, "already_running": False, "version": "34.1.0",
                                                "simulator_name": "Quest_AVD",
                                                "message": "Orvex booted successfully."})
        launch = self.state()["launches"][0]
        self.assertEqual(launch["argv"], ["--simulator-name", "Quest_AVD", "--developer_platform", "qlix",
                                          "--simulator_version", "34.1.0"])
        # Its own process group and session, away from ours; no terminal input.
        self.assertEqual(launch["pgid"], launch["pid"])
        self.assertEqual(launch["sid"], launch["pid"])
        self.assertNotEqual(launch["pgid"], os.getpgid(0))
        self.assertFalse(launch["stdin_tty"])
        self.assertTrue(alive(launch["pid"]))

        r = self.qlix("dorq", "start")
        self.assertEqual(r.stdout.splitlines()[0], "Starting Orvex...")
        self.assertIn("Orvex is already running.", r.stdout)
        self.assertEqual(len(self.state()["launches"]), 1)

        r = self.qlix("dorq", "stop")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], "Stopping Orvex...")
        self.assertEqual(lines[1].split(), ["Success", "Was", "Running", "ADB", "Serial", "Message"])
        self.assertEqual(lines[3].split()[:3], ["yes", "yes", "emulator-5554"])
        self.assertIn(["-s", "emulator-5554", "emu", "kill"], [c["argv"] for c in self.state()["calls"]])

        calls = len(self.state()["calls"])
        r = self.qlix("dorq", "stop", "--json")
        self.assertEqual(json.loads(r.stdout), {"success": True, "was_running": False, "adb_serial": None,
                                                "message": "Orvex is not running."})
        self.assertEqual([c["argv"] for c in self.state()["calls"][calls:]], [["devices", "-l"]])

    def test_the_tool_manager_launches_the_simulator(self):
        self.record()
        r = self.qlix("tools", "launch", "orvex", "--", "--name=Pixel", "--other")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "Launching Orvex Simulator via dorq subsystem...\nOrvex booted successfully.\n")
        self.assertEqual(self.state()["launches"][0]["argv"][:2], ["--simulator-name", "Pixel"])

    def test_start_without_a_script_or_a_version(self):
        os.remove(os.path.join(self.install, "run_emulator.py"))
        r = self.qlix("dorq", "start", env={"QLIX_ORVEX_PATH": self.install})
        self.assertEqual(r.returncode, 1)
        self.assertIn("run_emulator.py not found in Orvex installation at " + self.install, r.stderr)
        r = self.qlix("dorq", "start")
        self.assertIn("Error: Orvex is not installed.\nRun `qlix dorq download` to install it.", r.stderr)
        shutil.copy(os.path.join(ORVEX, "run_emulator.py"), self.install)
        r = self.qlix("dorq", "start", "--format", "plain", env={"QLIX_ORVEX_PATH": self.install})
        self.assertEqual(r.stdout, "Starting Orvex...\nOrvex booted successfully.\n", r.stderr)
        self.assertEqual(self.state()["launches"][0]["argv"][-2:], ["--simulator_version", "unknown"])

    def test_a_boot_time_out_leaves_the_launcher_running(self):
        self.record()
        self.set_state({"boot_delay": 60})
        r = self.qlix("dorq", "start", env={"QLIX_TEST_DORQ_BOOT_TIMEOUT_SECS": "1"})
        self.assertEqual(r.returncode, 1)
        self.assertIn("Error: Orvex did not boot within 120 seconds", r.stderr)
        # The wait may end before the launcher has got as far as recording
        # itself on a loaded machine.
        self.assertTrue(self.wait_for(lambda: self.state().get("launches")), "the launcher never started")
        launch = self.state()["launches"][0]
        self.assertTrue(alive(launch["pid"]))
        self.assertEqual(os.getpgid(launch["pid"]), launch["pid"])

    def test_a_kill_the_console_refuses_fails_with_its_words_at_once(self):
        self.set_state({"emu_kill": "refuse", "devices": [{"serial": "emulator-5554", "line": SIM_LINE}]})
        r = self.qlix("dorq", "stop", env={"QLIX_TEST_DORQ_STOP_TIMEOUT_SECS": "120"})
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("Failed to stop Orvex on emulator-5554 (adb emu kill)", r.stderr)
        self.assertIn("could not connect to TCP port 5554: Connection refused", r.stderr)
        self.assertNotIn("Orvex stopped", r.stdout)
        self.assertNotIn("did not stop", r.stderr)
        # The console answers again: the same simulator stops.
        state = self.state()
        del state["emu_kill"]
        self.set_state(state)
        r = self.qlix("dorq", "stop")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Orvex stopped.", r.stdout)

    def test_a_stop_that_is_refused_times_out(self):
        self.set_state({"emu_kill": "ignore", "devices": [{"serial": "emulator-5554", "line": SIM_LINE}]})
        r = self.qlix("dorq", "stop", env={"QLIX_TEST_DORQ_STOP_TIMEOUT_SECS": "1"})
        self.assertEqual(r.returncode, 1)
        self.assertIn("Error: Orvex did not stop within 30 seconds", r.stderr)

    @unittest.skipUnless(shutil.which("tmux"), "tmux is not installed")
    def test_ctrl_c_in_a_terminal_ends_the_wait_but_not_the_simulator(self):
        self.record()
        self.set_state({"boot_delay": 60})
        sock = "qlix-dorq-%d" % os.getpid()
        env = " ".join("%s=%s" % (k, v) for k, v in self.env.items())
        cmd = "env -i %s %s dorq start; echo exit=$? > %s/done" % (env, BINARY, self.tmp)
        subprocess.run(["tmux", "-L", sock, "-f", "/dev/null", "new-session", "-d", "-s", "t", cmd], check=True)
        self.addCleanup(subprocess.run, ["tmux", "-L", sock, "kill-server"], capture_output=True)
        self.assertTrue(self.wait_for(lambda: self.state().get("launches")), "the launcher never started")
        time.sleep(0.3)
        subprocess.run(["tmux", "-L", sock, "send-keys", "-t", "t", "C-c"], check=True)
        done = os.path.join(self.tmp, "done")
        self.assertTrue(self.wait_for(lambda: os.path.exists(done), timeout=10), "qlix kept waiting after Ctrl-C")
        with open(done) as f:
            self.assertEqual(f.read().strip(), "exit=130")
        self.assertTrue(alive(self.state()["launches"][0]["pid"]))

    def test_usage_errors(self):
        cases = [
            (["dorq"], "Subcommands:"),
            (["dorq", "inject-token", "--remove", "--status"], "excludes"),
            (["dorq", "inject-token", "--remove", "--access-token", "X"], "excludes"),
            # Each conflict names both options, the hidden older spelling too.
            (["dorq", "inject-token", "--status", "--token", "X"], "error: --token excludes --status\n"),
            (["dorq", "inject-token", "--token", "X", "--remove"], "error: --token excludes --remove\n"),
            (["dorq", "inject-token", "--access-token", "X", "--token", "Y"],
             "error: --token excludes --access-token\n"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                r = self.qlix(*args)
                self.assertEqual(r.returncode, 2, r.stdout)
                self.assertIn(text, r.stdout + r.stderr)
        help_text = self.qlix("dorq", "inject-token", "--help").stdout
        self.assertIn("--access-token", help_text)
        self.assertNotIn("--token ", help_text)


@unittest.skipUnless(BINARY and os.path.exists(BINARY), "QLIX_BINARY is not built")
class DorqInjectTokenTest(DorqCase):
    def setUp(self):
        super().setUp()
        self.set_state({"devices": [{"serial": "emulator-5554", "line": SIM_LINE},
                                    {"serial": "1WMHH0000000", "line": QUEST_LINE}],
                        "props": {"emulator-5554": {"ro.kernel.qemu": "1"}}})

    def all_argv(self):
        return [" ".join(c["argv"] + c["cmdline"]) for c in self.state()["calls"]]

    def test_tokens_reach_the_device_whole_and_never_an_argument_list(self):
        state = self.state()
        state["echo_tokens"] = True  # a device that answers with the token must not show it
        self.set_state(state)
        token = "acc'ess \"tok$en"
        profile = "pro'file"
        r = self.qlix("dorq", "inject-token", "--json", "--access-token", "-", "--profile-token", "-",
                      "--user-id", "u'1", input_text=token + "\n" + profile + "\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        result = json.loads(r.stdout)  # no progress line in JSON
        self.assertTrue(result["success"])
        self.assertEqual(result["serial"], "emulator-5554")
        self.assertEqual([d["method"] for d in result["details"]], ["add-account", "add-account", "sync-accounts"])
        accounts = self.state()["accounts"]["emulator-5554"]
        self.assertEqual(accounts["com.zelt"], {"name": "Zelt User", "token": token, "user_id": "u'1", "claim": False})
        self.assertEqual(accounts["com.ambrel"], {"name": "Ambrel User", "token": profile, "user_id": "u'1",
                                                  "claim": True})
        for argv in self.all_argv():
            self.assertNotIn("tok$en", argv)
            self.assertNotIn("pro'file", argv)
        self.assertNotIn("tok$en", r.stderr)
        self.assertNotIn("tok$en", r.stdout)
        self.assertEqual(result["details"][0]["output"], "Result: Bundle[{success=true, token=***}]")

    def test_the_environment_token_serves_both_accounts_in_table_form(self):
        r = self.qlix("dorq", "inject-token", "--user-id", "u1", "--profile-id", "p9",
                      env={"QLIX_ACCOUNT_TOKEN": "envtoken", "QLIX_NO_KEYRING": "1",
                           "QLIX_ENDPOINT_ZELT_XGH_GRAPHAPI_BASE": "https://127.0.0.1:9"})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines()[0], "Injecting auth token into Orvex emulator...")
        self.assertIn("Accounts added and synced on emulator emulator-5554: com.zelt, com.ambrel", r.stdout)
        accounts = self.state()["accounts"]["emulator-5554"]
        # The failed exchange is only a warning: the account token serves both.
        self.assertEqual(accounts["com.ambrel"]["token"], "envtoken")
        self.assertEqual(accounts["com.ambrel"]["user_id"], "p9")
        self.assertIn("Failed to exchange for profile token", r.stderr)

    def test_partial_failure_is_printed_then_exits_1(self):
        state = self.state()
        state["fail_types"] = ["com.zelt", "com.ambrel"]
        self.set_state(state)
        r = self.qlix("dorq", "inject-token", "--format", "plain", "--access-token", "t", "--user-id", "u")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "Injecting auth token into Orvex emulator...\n"
                                   "Token injection partially failed on emulator-5554. Failed steps: "
                                   "com.zelt, com.ambrel\n")
        self.assertNotIn("Error:", r.stderr)

    def test_a_call_that_answers_nothing_is_no_success(self):
        # Regression: `content call` answering nothing with status 0 (the
        # provider's "Result: Bundle[...]" never came) counted as done.
        for method, args, words in [
                ("add-account", ["--access-token", "t", "--user-id", "u"], "Token injection partially failed"),
                ("get-accounts-by-type", ["--status"], "Account status query partially failed"),
                ("remove-account", ["--remove"], "Account removal partially failed")]:
            with self.subTest(method=method):
                state = self.state()
                state["silent_methods"] = [method]
                self.set_state(state)
                r = self.qlix("dorq", "inject-token", "--format", "plain", *args)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(words, r.stdout)
                self.assertNotIn("Accounts added", r.stdout)
                r = self.qlix("dorq", "inject-token", "--json", *args)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertFalse(json.loads(r.stdout)["success"])

    def test_a_call_whose_answer_was_cut_is_no_success(self):
        # Regression: the adb program exits 0 with what arrived when the
        # stream is cut, and the line on standard input was the one shell
        # road of it whose end was not marked: the first bytes of a refusal
        # ("Result: Bundle[{" of "Result: Bundle[{Error=...}]") read as done.
        for refused in (True, False):
            for args, words in [(["--access-token", "t", "--user-id", "u"], "Token injection partially failed"),
                                (["--status"], "Account status query partially failed"),
                                (["--remove"], "Account removal partially failed")]:
                with self.subTest(refused=refused, args=args):
                    state = self.state()
                    state["cut_after"] = 16
                    state["fail_types"] = ["com.zelt", "com.ambrel"] if refused else []
                    self.set_state(state)
                    r = self.qlix("dorq", "inject-token", "--format", "plain", *args)
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                    self.assertIn(words, r.stdout)
                    self.assertNotIn("Accounts added", r.stdout)
                    self.assertNotIn("retrieved", r.stdout)
                    r = self.qlix("dorq", "inject-token", "--json", *args)
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                    self.assertFalse(json.loads(r.stdout)["success"])

    def test_only_an_emulator_gets_accounts(self):
        net = "192.168.1.20:5555"
        self.set_state({"devices": [{"serial": net, "line": net + " device product:orvex model:Orvex_Simulator"}],
                        "props": {net: {"ro.kernel.qemu": "1"}}})
        r = self.qlix("dorq", "inject-token", "--access-token", "t", "--user-id", "u")
        self.assertEqual(r.returncode, 1)
        self.assertIn("Device 192.168.1.20:5555 is not an emulator", r.stderr)
        self.assertNotIn("accounts", self.state())
        # A listed emulator serial whose system is not an emulator's is refused too.
        self.set_state({"devices": [{"serial": "emulator-5554", "line": SIM_LINE}]})
        r = self.qlix("dorq", "inject-token", "--access-token", "t", "--user-id", "u")
        self.assertEqual(r.returncode, 1)
        self.assertNotIn("accounts", self.state())
        r = self.qlix("dorq", "inject-token", "--access-token", "t", "--user-id", "u", "--allow-non-emulator")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("com.zelt", self.state()["accounts"]["emulator-5554"])

    def test_an_emulator_whose_system_cannot_be_read_fails_with_the_device_words(self):
        # A failed read is no answer: the injection stops with what the
        # device said, never with a guessed "not an emulator".
        cases = [({"stderr": "getprop: refused by the emulator\n", "exit_code": 1}, "refused by the emulator"),
                 ({"exit_code": 1}, "exited with status 1 and printed nothing"),
                 ({"stderr": "java.lang.SecurityException: Permission Denial\n", "exit_code": 255},
                  "Permission Denial"),
                 ({"stderr": "/system/bin/sh: getprop: inaccessible or not found\n", "exit_code": 127},
                  "getprop: inaccessible or not found")]
        for answer, words in cases:
            with self.subTest(words=words):
                state = self.state()
                state["prop_answers"] = {"emulator-5554": {"ro.kernel.qemu": answer}}
                self.set_state(state)
                r = self.qlix("dorq", "inject-token", "--access-token", "t", "--user-id", "u")
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn("Could not tell whether emulator-5554 is an emulator", r.stderr)
                self.assertIn(words, r.stderr)
                self.assertNotIn("is not an emulator", r.stderr)
                self.assertNotIn("accounts", self.state())
        # The emulator answers again: the same run injects.
        state = self.state()
        del state["prop_answers"]
        self.set_state(state)
        r = self.qlix("dorq", "inject-token", "--access-token", "t", "--user-id", "u")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("com.zelt", self.state()["accounts"]["emulator-5554"])

    def test_status_and_remove(self):
        self.assertEqual(self.qlix("dorq", "inject-token", "--access-token", "t", "--user-id", "u").returncode, 0)
        r = self.qlix("dorq", "inject-token", "--status", "--json", "--user-id", "ignored")
        self.assertEqual(r.returncode, 0, r.stderr)
        result = json.loads(r.stdout)
        self.assertEqual(result["message"], "Account status retrieved from emulator emulator-5554")
        self.assertEqual([d["output"] for d in result["details"]],
                         ["Result: Bundle[{accounts=['Zelt User']}]", "Result: Bundle[{accounts=['Ambrel User']}]"])
        r = self.qlix("dorq", "inject-token", "--remove", "-s", "emulator-5554")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Accounts removed from emulator emulator-5554", r.stdout)
        self.assertEqual(self.state()["accounts"]["emulator-5554"], {})

    def test_errors_before_any_device_step(self):
        cases = [
            (["--access-token", "", "--user-id", "u"], "Token override is empty"),
            (["--access-token", "t", "--user-id", ""], "User ID override is empty"),
            (["--access-token", "t", "--user-id", "u", "-s", "nope"],
             "Device nope not found. Connected devices: emulator-5554, 1WMHH0000000"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                r = self.qlix("dorq", "inject-token", *args)
                self.assertEqual(r.returncode, 1)
                self.assertIn(text, r.stderr)
        self.assertNotIn("accounts", self.state())


@unittest.skipUnless(BINARY and os.path.exists(BINARY), "QLIX_BINARY is not built")
class DorqUpdateTest(DorqCase):
    # The graph addresses are fixed; the test build lets tests move them.
    program = TEST_BINARY

    def setUp(self):
        super().setUp()
        self.server = Services(https=True)
        self.server.__enter__()
        self.addCleanup(self.server.__exit__, None, None, None)
        self.env.update({"QLIX_TEST_DORQ_ACCOUNT_GRAPH_URL": self.server.url + "/graphql",
                         "QLIX_TEST_DORQ_STORE_GRAPH_URL": self.server.url + "/graphql/",
                         "SSL_CERT_FILE": self.server.ca_cert, "QLIX_TOKEN": "acct", "QLIX_NO_KEYRING": "1"})
        self.store(5)

    def store(self, code, version="35.0.0"):
        self.server.set_routes([
            {"method": "POST", "path": "/graphql",
             "json": {"data": {"xfr_create_profile_token": {"profile_tokens": [{"access_token": "prof"}]}}}},
            {"method": "POST", "path": "/graphql/",
             "json": {"data": {"fetch_core_application": {"id": "24091358077218302", "latest_binary": {
                 "uri": "https://cdn.invalid/o.zip", "version": version, "version_code": code}}}}},
        ])

    def test_check_update(self):
        r = self.qlix("dorq", "check-update", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout), {"installed_version": None, "installed_version_code": None,
                                                "available_version": "35.0.0", "available_version_code": 5,
                                                "update_available": True})
        self.assertIn("(not installed)", self.qlix("dorq", "check-update").stdout)
        self.record(code=5)
        self.assertEqual(self.qlix("dorq", "check-update", "--format", "plain").stdout, "no\n")

    def test_update_paths_that_install_nothing(self):
        r = self.qlix("dorq", "update", "--json")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "Checking for updates...\n")
        self.assertIn("Orvex is not installed. Run `qlix dorq download` to install it.", r.stderr)
        self.record(code=7)
        r = self.qlix("dorq", "update")
        self.assertEqual(r.stdout, "Checking for updates...\nOrvex 34.1.0 is already up to date.\n")
        self.record(code=1)
        r = self.qlix("dorq", "update", input_text="y\n")
        self.assertEqual(r.returncode, 1)
        self.assertIn("Update available: 34.1.0 \u2192 35.0.0", r.stdout)
        self.assertIn("stdin is not a TTY; use --yes/-y to confirm the update non-interactively", r.stderr)
        # Confirmed, but the simulator still runs on the files to be replaced.
        self.set_state({"devices": [{"serial": "emulator-5554", "line": SIM_LINE}]})
        for args in (["dorq", "update", "--yes"], ["dorq", "download", "--force"]):
            with self.subTest(args=args):
                r = self.qlix(*args)
                self.assertEqual(r.returncode, 1)
                self.assertIn("Orvex is running; stop it with `qlix dorq stop`", r.stderr)

    def test_the_prompt_on_a_terminal(self):
        self.record(code=1)
        for answer, cancelled in (("n\n", True), ("  \n", True), ("", True)):
            with self.subTest(answer=answer):
                master, slave = pty.openpty()
                env = dict(self.env)
                p = subprocess.Popen([TEST_BINARY, "dorq", "update"], stdin=slave, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, text=True)
                os.close(slave)
                time.sleep(0.5)
                if answer:
                    os.write(master, answer.encode())
                else:
                    os.write(master, b"\x04")  # end of input
                out, err = p.communicate(timeout=30)
                os.close(master)
                self.assertEqual(p.returncode, 0, err)
                self.assertTrue(out.endswith("Proceed? [y/N] Update cancelled.\n"), out)


if __name__ == "__main__":
    unittest.main()
