"""`qlix app`: the real binary against the stand-in headset, through both
backends. Lists, details, launches, installs and the foreground probe, with
golden outputs for the printed forms."""
import concurrent.futures
import json
import os
import unittest

from device_e2e import (CliBackend, DeviceCase, NoDeviceCase, ProtocolBackend, fixture,
                        make_dummy_apk)
from fault_table import call_tool

GROUP = "app"


class AppTests:
    FIXTURES = (fixture("features", "app.json"),)

    def test_list_in_every_format(self):
        r = self.ok("app", "list")
        self.assertEqual(r.err, "")
        self.assertGolden(GROUP, "list_table.txt", r.out)
        lines = r.out.splitlines()
        self.assertEqual(lines[1], "-" * 85)
        for line in [lines[0]] + lines[2:-2]:
            self.assertEqual(len(line), 87, line)  # 60 + 1 + 15 + 1 + 10
        self.assertGolden(GROUP, "list_plain.txt", self.ok("--format", "plain", "app", "list").out)
        out = self.ok("--json", "app", "list").out
        self.assertGolden(GROUP, "list.json", out)
        self.assertTrue(out.endswith("]\n"))
        self.assertEqual(json.loads(out)[0], {"package": "com.Example.Upper", "is_system": False})
        self.assertEqual(self.ok("--format", "json", "app", "list").out, out)
        # --json wins over --format.
        self.assertEqual(self.ok("--format", "plain", "--json", "app", "list").out, out)

    def test_list_kinds(self):
        self.ok("app", "list", "-3")
        self.assertEqual(self.last_commands(1), ["pm list packages -3"])
        self.ok("app", "list", "--system")
        self.assertEqual(self.last_commands(1), ["pm list packages -s"])
        all_table = self.ok("app", "list", "--all").out
        self.assertEqual(self.last_commands(2), ["pm list packages", "pm list packages -s"])
        self.assertGolden(GROUP, "list_all_table.txt", all_table)
        # System packages are marked as such in the full list.
        types = {ln.split()[0]: ln.split()[2] for ln in all_table.splitlines()[2:-2]}
        self.assertEqual(types["com.ambrel.home"], "system")
        self.assertEqual(types["android"], "system")
        self.assertEqual(types["com.example.game"], "user")
        self.assertEqual(self.ok("app", "list", "-s", "-a").out, all_table)
        system = json.loads(self.ok("--json", "app", "list", "-s", "-f", "ambrel").out)
        self.assertEqual([a["package"] for a in system],
                         ["com.ambrel.home", "com.ambrel.vrpowermanager", "com.ambrel.zeltcam"])
        self.assertTrue(all(a["is_system"] for a in system))

    def test_list_without_match(self):
        # JSON is one document also when nothing matches: the empty list.
        for fmt, out in ((["--format", "table"], ""), (["--format", "json"], "[]\n"), (["--json"], "[]\n"),
                         (["--format", "plain"], "")):
            with self.subTest(fmt):
                r = self.ok(*fmt, "app", "list", "--filter", "no.such.thing")
                self.assertEqual(r.out, out)
                self.assertEqual(r.err, "No apps found\n")

    def test_info(self):
        table = self.ok("app", "info", "com.example.game").out
        self.assertGolden(GROUP, "info_table.txt", table)
        self.assertEqual(self.ok("--format", "plain", "app", "info", "com.example.game").out, table)
        out = self.ok("--json", "app", "info", "com.example.game").out
        self.assertGolden(GROUP, "info.json", out)
        self.assertEqual(list(json.loads(out)), ["package", "version_name", "version_code", "install_path",
                                                 "is_system", "first_install_time", "last_update_time",
                                                 "data_dir", "uid"])
        self.assertIn("Type: system\n", self.ok("app", "info", "com.ambrel.home").out)
        r = self.fails(1, "app", "info", "com.nope")
        self.assertEqual(r.err, "Error: Not found: Package not found: com.nope\n")

    def test_launch_stop_clear_and_foreground(self):
        r = self.ok("app", "launch", "com.example.game", "-a", ".MainActivity")
        self.assertEqual((r.out, r.err), ("", "\u2713 Launched com.example.game/.MainActivity\n"))
        self.assertEqual(self.last_commands(1), ["am start -n 'com.example.game/.MainActivity'"])
        self.assertEqual(self.ok("app", "foreground").out, "com.example.game/com.example.game.MainActivity\n")
        fg = json.loads(self.ok("--json", "app", "foreground").out)
        self.assertEqual(fg, {"package": "com.example.game", "activity": "com.example.game.MainActivity",
                              "message": "Foreground: com.example.game/com.example.game.MainActivity"})

        # The intent the activity manager echoes holds the caller's names:
        # "Error" in one is no error line (regression: it failed the launch).
        r = self.ok("app", "launch", "com.example.game", "--activity", ".ErrorReportActivity")
        self.assertEqual(r.err, "\u2713 Launched com.example.game/.ErrorReportActivity\n")
        self.assertEqual(self.ok("app", "foreground").out, "com.example.game/com.example.game.ErrorReportActivity\n")

        r = self.ok("app", "launch", "com.example.tool")
        self.assertEqual(r.err, "\u2713 Launched com.example.tool\n")
        self.assertEqual(self.ok("--format", "plain", "app", "foreground").out,
                         "com.example.tool/com.example.tool.MainActivity\n")
        # monkey says so on its output and exits 252: both bridges give the
        # same text.
        r = self.fails(1, "app", "launch", "com.example.headless")
        self.assertEqual(r.err, "Error: ADB error: Launch failed: No launchable activity found for "
                                "com.example.headless\n")

        r = self.ok("app", "stop", "com.example.tool")
        self.assertEqual((r.out, r.err), ("", "\u2713 Stopped com.example.tool\n"))
        self.assertEqual(self.last_commands(1), ["am force-stop 'com.example.tool'"])
        r = self.ok("app", "clear", "com.example.tool")
        self.assertEqual(r.err, "\u2713 Cleared data for com.example.tool\n")
        r = self.fails(1, "app", "clear", "com.nope")
        self.assertEqual(r.err, "Error: ADB error: Clear data failed: Failed\n")

    # A device command that exits non-zero is a failure, whatever it printed:
    # a refused permission (255, the exception on standard error) and a
    # missing program (127). The device's own words reach the user.
    DENIED = "java.lang.SecurityException: Permission Denial: not allowed from pid=4242, uid=2000"

    def failing_cases(self):
        denied, missing = self.DENIED, "/system/bin/sh: %s: inaccessible or not found"
        return [
            # (arguments, the device command, exit status, stderr, the error line)
            (["app", "stop", "com.locked.a"], "am force-stop 'com.locked.a'", 255, denied,
             "ADB error: Stop failed: com.locked.a: " + denied),
            (["app", "stop", "com.locked.b"], "am force-stop 'com.locked.b'", 127, missing % "am",
             "ADB error: Stop failed: com.locked.b: " + missing % "am"),
            (["app", "launch", "com.locked.c"],
             "monkey -p 'com.locked.c' -c android.intent.category.LAUNCHER 1", 255, denied,
             "ADB error: Launch failed: com.locked.c: " + denied),
            (["app", "launch", "com.locked.d"],
             "monkey -p 'com.locked.d' -c android.intent.category.LAUNCHER 1", 127, missing % "monkey",
             "ADB error: Launch failed: com.locked.d: " + missing % "monkey"),
            (["app", "launch", "com.locked.e", "-a", ".Main"], "am start -n 'com.locked.e/.Main'", 255, denied,
             "ADB error: Launch failed: com.locked.e/.Main: " + denied),
            (["app", "launch", "com.locked.f", "-a", ".Main"], "am start -n 'com.locked.f/.Main'", 127,
             missing % "am", "ADB error: Launch failed: com.locked.f/.Main: " + missing % "am"),
            (["app", "clear", "com.locked.g"], "pm clear 'com.locked.g'", 255, denied,
             "ADB error: Clear data failed: " + denied),
            (["app", "info", "com.locked.h"], "dumpsys package 'com.locked.h'", 255, denied,
             "ADB error: " + denied),
            (["app", "path", "com.locked.i"], "pm path 'com.locked.i'", 255, denied,
             "ADB error: ADB command failed: " + denied),
            (["app", "list", "--system"], "pm list packages -s", 255, denied, "ADB error: " + denied),
        ]

    def test_a_device_command_that_fails_fails_the_command(self):
        for args, command, status, stderr, error in self.failing_cases():
            with self.subTest(args=args, status=status):
                self.device.answer(command, stderr=stderr + "\n", exit_code=status)
                self.addCleanup(self.device.control, "delete", path=["fixture", "commands", command])
                r = self.fails(1, *args)
                self.assertEqual(r.out, "")
                self.assertEqual(r.err.splitlines()[-1], "Error: " + error)
                self.assertNotIn("\u2713", r.err)
                self.assertEqual(self.last_commands(1), [command])
        # The same headset, answering normally again, still succeeds.
        self.device.control("delete", path=["fixture", "commands", "am force-stop 'com.locked.a'"])
        self.assertEqual(self.ok("app", "stop", "com.locked.a").err, "\u2713 Stopped com.locked.a\n")

    def test_option_like_packages_never_reach_the_headset(self):
        # The package commands share the agent tools' check.
        before = len(self.commands())
        for sub in ("info", "launch", "stop", "clear", "uninstall"):
            with self.subTest(sub):
                r = self.fails(1, "app", sub, "--", "-rf")
                self.assertEqual(r.err.splitlines()[-1],
                                 "Error: Invalid argument: Invalid package name '-rf': it cannot begin with '-'")
        self.assertEqual(len(self.commands()), before)

    def test_foreground_unknown(self):
        focus = self.device.get(["window", "focus"])
        self.addCleanup(self.device.set, ["window", "focus"], focus)
        self.device.set(["window", "focus"], "")
        for fmt in ("table", "plain"):
            self.assertEqual(self.ok("--format", fmt, "app", "foreground").out,
                             "Could not determine foreground app\n")
        self.assertEqual(json.loads(self.ok("--json", "app", "foreground").out),
                         {"package": None, "activity": None, "message": "Could not determine foreground app"})

    def test_path_quotes_the_package(self):
        r = self.ok("app", "path", "com.example.game")
        self.assertEqual(r.out, "/data/app/com.example.game-1/base.apk\n")
        # The paths are text: a JSON request is refused, not answered with them.
        self.assertEqual(self.fails(2, "--json", "app", "path", "com.example.game").out, "")
        hostile = "com.x; echo pwned"
        r = self.fails(1, "app", "path", hostile)
        # `pm path` exits 1 with no answer for an unknown package: both
        # bridges read the empty answer.
        self.assertEqual(r.err, "Error: Package not found: %s\n" % hostile)
        self.assertEqual(self.last_commands(1), ["pm path 'com.x; echo pwned'"])
        self.assertNotIn("pwned", r.out)

    def test_install_and_uninstall(self):
        apk = make_dummy_apk(os.path.join(self.cwd, "my app.apk"), "com.example.installed", 3, "3.0")
        self.addCleanup(self.qlix, "app", "uninstall", "com.example.installed")
        r = self.ok("app", "install", "-r", "-g", apk)
        self.assertEqual(r.out, "")
        self.assertEqual(r.err, "Installing %s...\n\u2713 Installation successful\n" % apk)
        self.assertIn("com.example.installed", self.ok("--format", "plain", "app", "list").out.split("\n"))
        self.assertIn("Version: 3.0\n", self.ok("app", "info", "com.example.installed").out)

        # (adb itself refuses "-k" and tells to use the package manager: on
        # both roads the package manager's own line runs, so -k keeps the
        # data there too.)
        r = self.ok("app", "uninstall", "-k", "com.example.installed")
        self.assertEqual(r.err, "Uninstalling com.example.installed...\n\u2713 Uninstall successful\n")
        self.assertTrue(any("pm uninstall -k 'com.example.installed'" in c for c in self.last_commands(3)),
                        self.last_commands(3))
        self.ok("app", "install", "-r", apk)
        r = self.ok("app", "uninstall", "com.example.installed")
        self.assertEqual(r.err, "Uninstalling com.example.installed...\n\u2713 Uninstall successful\n")
        self.assertNotIn("com.example.installed", self.ok("--format", "plain", "app", "list").out)

        r = self.fails(1, "app", "install", "missing.apk")
        self.assertEqual(r.err, "Installing missing.apk...\nError: Not found: APK file not found: missing.apk\n")
        # The package manager's refusal is read even though adb exits 1.
        r = self.fails(1, "app", "uninstall", "com.nope")
        self.assertEqual(r.err, "Uninstalling com.nope...\nError: Uninstall failed: "
                                "Failure [DELETE_FAILED_INTERNAL_ERROR]\n")


    def test_json_actions_print_one_document(self):
        # Regression: install, uninstall, launch, stop and clear exited 0
        # with nothing on standard output under --json. Each prints its
        # result record, the one the agent tool of the same name answers;
        # the confirmations stay on standard error.
        apk = make_dummy_apk(os.path.join(self.cwd, "j.apk"), "com.example.jsoned", 2, "2.0")
        self.addCleanup(self.qlix, "app", "uninstall", "com.example.jsoned")
        cases = [
            (["app", "install", apk], {"apk_path": apk, "success": True}, "\u2713 Installation successful\n"),
            (["app", "launch", "com.example.game"],
             {"package": "com.example.game", "activity": None, "message": "Launched com.example.game"},
             "\u2713 Launched com.example.game\n"),
            (["app", "launch", "com.example.game", "-a", ".MainActivity"],
             {"package": "com.example.game", "activity": ".MainActivity",
              "message": "Launched com.example.game/.MainActivity"}, None),
            (["app", "stop", "com.example.game"],
             {"package": "com.example.game", "message": "Stopped com.example.game"}, "\u2713 Stopped com.example.game\n"),
            (["app", "clear", "com.example.tool"],
             {"package": "com.example.tool", "message": "Cleared data for com.example.tool"}, None),
            (["app", "uninstall", "com.example.jsoned"],
             {"package": "com.example.jsoned", "success": True, "message": "Successfully uninstalled"},
             "\u2713 Uninstall successful\n"),
        ]
        for args, want, confirmation in cases:
            for fmt in (["--json"], ["--format", "json"]):
                if fmt == ["--format", "json"] and args[1] in ("install", "uninstall"):
                    continue  # installed and removed once
                with self.subTest(args=args, fmt=fmt):
                    r = self.ok(*fmt, *args)
                    doc = json.loads(r.out)
                    self.assertTrue(r.out.endswith("}\n"), r.out)
                    for key, value in want.items():
                        self.assertEqual(doc[key], value, r.out)
                    if args[1] == "install":
                        self.assertEqual(list(doc), ["apk_path", "success", "message"])
                        self.assertIn("Success", doc["message"])
                    if confirmation:
                        self.assertTrue(r.err.endswith(confirmation), r.err)
        # Text mode prints nothing on standard output, as before.
        self.assertEqual(self.ok("app", "stop", "com.example.game").out, "")

    def test_an_install_keeps_to_its_own_copy_on_the_headset(self):
        # Regression: the copy went to /data/local/tmp/NAME, writing over and
        # then removing a file of that name already there, and two installs
        # at once of files with one name installed one package twice over.
        theirs = self.device.host_path("/data/local/tmp/app.apk")
        os.makedirs(os.path.dirname(theirs), exist_ok=True)
        with open(theirs, "w") as f:
            f.write("the developer's own file\n")
        self.addCleanup(os.remove, theirs)
        apks = {}
        for folder, package in (("a", "com.example.alpha"), ("b", "com.example.beta")):
            os.makedirs(os.path.join(self.cwd, folder))
            apks[package] = make_dummy_apk(os.path.join(self.cwd, folder, "app.apk"), package, 1, "1.0")
            self.addCleanup(self.qlix, "app", "uninstall", package)
        for _ in range(3):
            for package in apks:
                if package in self.device.get("packages"):
                    self.device.control("delete", path=["packages", package])
            with concurrent.futures.ThreadPoolExecutor(len(apks)) as pool:
                runs = list(pool.map(lambda apk: self.run_qlix("app", "install", apk), apks.values()))
            for package, r in zip(apks, runs):
                self.assertEqual(r.returncode, 0, r.err)
                self.assertIn(package, self.device.get("packages"))
        with open(theirs) as f:
            self.assertEqual(f.read(), "the developer's own file\n")
        self.assertEqual(os.listdir(os.path.dirname(theirs)), ["app.apk"])
        # The agent's install, the same.
        result = call_tool(self, "app_install", {"apk_path": apks["com.example.beta"], "device_id": self.serial})
        self.assertFalse(result.get("isError"), result)
        self.assertEqual(os.listdir(os.path.dirname(theirs)), ["app.apk"])

    def test_a_folder_is_no_package(self):
        # Regression: the built-in client copied the folder to the headset
        # and left it there.
        folder = os.path.join(self.cwd, "build")
        os.makedirs(folder)
        with open(os.path.join(folder, "data.bin"), "wb") as f:
            f.write(b"x" * 4096)
        before = self.commands()
        r = self.fails(1, "app", "install", folder)
        self.assertIn("Error: ", r.err)
        self.assertIn(folder + " is not a regular file", r.err)
        self.assertNotIn("\u2713", r.err)
        self.assertEqual(self.commands(), before)
        result = call_tool(self, "app_install", {"apk_path": folder, "device_id": self.serial})
        self.assertTrue(result.get("isError"), result)
        self.assertEqual(self.commands(), before)
        tmp = self.device.host_path("/data/local/tmp")
        self.assertEqual(os.listdir(tmp) if os.path.isdir(tmp) else [], [])

    def test_a_failed_install_whose_words_hold_success_fails(self):
        # Regression: "Success" anywhere in the answer read as installed, and a
        # refusal names the file: a path or a name holding the word passed,
        # on the command line and for the agent.
        game = self.device.get(["packages", "com.example.game"])
        self.addCleanup(self.device.set, ["packages", "com.example.game"], game)
        os.makedirs(os.path.join(self.cwd, "Success"))
        junk = os.path.join(self.cwd, "MissionSuccess.apk")
        with open(junk, "wb") as f:
            f.write(b"not a package\n" * 10)
        older = make_dummy_apk(os.path.join(self.cwd, "Success", "game.apk"), "com.example.game", 3, "0.3")
        for apk, reason in ((junk, "INSTALL_PARSE_FAILED_NOT_APK"), (older, "INSTALL_FAILED_VERSION_DOWNGRADE")):
            with self.subTest(apk=apk):
                r = self.fails(1, "app", "install", apk)
                self.assertNotIn("\u2713", r.err)
                self.assertIn("Error: Installation failed: ", r.err)
                self.assertIn(reason, r.err)
                result = call_tool(self, "app_install", {"apk_path": apk, "device_id": self.serial})
                text = "".join(c.get("text", "") for c in result.get("content", []))
                self.assertTrue(result.get("isError"), text)
                self.assertIn(reason, text)
                self.assertEqual(self.device.get(["packages", "com.example.game", "version_code"]), 231)


class AppCliBackend(CliBackend, AppTests, DeviceCase):
    pass


class AppProtocolBackend(ProtocolBackend, AppTests, DeviceCase):
    pass


class AppUsageAndNoDevice(NoDeviceCase):
    def test_usage_errors_exit_2(self):
        for args in (["app"], ["app", "launch"], ["app", "bogus"], ["app", "list", "--filter"],
                     ["app", "install"]):
            with self.subTest(args):
                r = self.qlix(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, "")

    def test_every_subcommand_fails_without_a_device(self):
        apk = make_dummy_apk(os.path.join(self.tmp, "a.apk"), "com.example.a")
        for args in (["app", "list"], ["app", "info", "com.a"], ["app", "launch", "com.a"],
                     ["app", "stop", "com.a"], ["app", "clear", "com.a"], ["app", "install", apk],
                     ["app", "path", "com.a"]):
            with self.subTest(args):
                # The bridge's own no-device error, through either road.
                self.fails_without_device(args, "No devices connected")
        # `app uninstall` is left out: the adb executable's own uninstall
        # waits for a device to appear ("- waiting for device -").
        # The foreground probe keeps the bridge's error: a headset that
        # cannot be reached is no answer.
        r = self.fails_without_device(["app", "foreground"], "No devices connected")
        self.assertNotIn("Could not determine foreground app", r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
