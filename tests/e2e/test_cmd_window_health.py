"""`window list/focus` and `device health-check` against the stand-in,
through both backends: text and JSON forms, verdicts and exit statuses."""
import unittest

from standin_case import ExternalBackend, ProtocolBackend, StandinCase

WINDOW_DUMP = "dumpsys window windows"
DENIAL = ("Permission Denial: can't dump ActivityManager from from pid=4321, uid=2000 due to missing "
          "android.permission.DUMP permission")


class WindowHealthCases:
    def test_window_list_leaves_out_system_panels_and_marks_focus(self):
        r = self.ok("window", "list")
        self.assert_golden("window/list.text", r.stdout)
        self.assertIn("  3. com.example.game/com.example.game.SettingsActivity [FOCUS]\n", r.stdout)
        j = self.ok("window", "list", "--format", "json")
        self.assertEqual(self.key_order(j.stdout), ["windows", "total", "message"])
        result = self.json_of(j.stdout)
        self.assertEqual(result["total"], len(result["windows"]))
        self.assertEqual(result["message"], "%d window(s) found" % result["total"])
        self.assertEqual(list(result["windows"][0]), ["title", "package", "focused", "visible"])
        self.assert_golden("window/list.json", j.stdout)

    def test_window_list_without_windows(self):
        self.device.answer(WINDOW_DUMP, stdout="WINDOW MANAGER WINDOWS (dumpsys window windows)\n")
        self.addCleanup(self.device.control, "delete", path=["fixture", "commands", WINDOW_DUMP])
        self.assertEqual(self.ok("window", "list").stdout, "No windows found\n")
        self.assertEqual(self.json_of(self.ok("window", "list", "--json").stdout),
                         {"windows": [], "total": 0, "message": "0 window(s) found"})

    def test_window_list_with_a_refused_activity_dump_warns_that_focus_is_unknown(self):
        dump = "dumpsys activity activities"
        timeout = "*** SERVICE 'activity' DUMP TIMEOUT (10000ms) EXPIRED ***"
        # Refused, or answered with status 0 but no dump (nothing, dumpsys's
        # timeout line): in each, which window has focus is not known.
        for answer, words in (({"stderr": "Permission Denial: can't dump ActivityManager\n", "exit_code": 255},
                               "Permission Denial"),
                              ({"stdout": ""}, "answered nothing"),
                              ({"stdout": timeout + "\n"}, timeout),
                              # A refusal with status 0 is no dump either.
                              ({"stdout": DENIAL + "\n"}, DENIAL)):
            with self.subTest(answer=answer):
                self.device.answer(dump, **answer)
                self.addCleanup(self.device.control, "delete", path=["fixture", "commands", dump])
                r = self.ok("window", "list")
                self.assertNotIn("[FOCUS]", r.stdout)
                self.assertIn("  2. com.example.game/com.example.game.MainActivity\n", r.stdout)
                self.assertTrue(r.stdout.endswith("\n5 window(s) found\n"), r.stdout)
                self.assertIn("Warning: focus is unknown, the activity dump failed: ADB command failed: ", r.stderr)
                self.assertIn(words, r.stderr)
                j = self.ok("window", "list", "--json")
                self.assertEqual(self.json_of(j.stdout)["total"], 5)
                self.assertIn("Warning: focus is unknown", j.stderr)
                # Regression: the JSON marked every window "focused": false.
                # Unknown is not false.
                self.assertEqual([w["focused"] for w in self.json_of(j.stdout)["windows"]], [None] * 5)

    def test_a_dump_that_is_no_reading_fails_with_what_the_device_said(self):
        # dumpsys answers each of these with status 0: a missing service with
        # its note (on either stream), a service that did not answer in time
        # with its timeout line; nothing at all is no reading either.
        timeout = "*** SERVICE 'window' DUMP TIMEOUT (10000ms) EXPIRED ***"
        for answer, words in (({"stderr": "Can't find service: window\n"}, "Can't find service: window"),
                              ({"stdout": "Can't find service: window\n"}, "Can't find service: window"),
                              ({"stdout": ""}, "answered nothing"),
                              ({"stdout": "\n" + timeout + "\n\n"}, timeout),
                              # A refusal with status 0, and text without the
                              # report's heading or any line read from it.
                              ({"stdout": DENIAL + "\n"}, DENIAL),
                              ({"stdout": "dumpsys: service busy\n"}, "dumpsys: service busy")):
            with self.subTest(answer=answer):
                with self.answering("dumpsys*", **answer):
                    results = {args: self.q(*args.split()) for args in ("window list", "--json window list",
                                                                       "window focus", "--json window focus")}
                    health = self.q("--json", "device", "health-check")
                for args, r in results.items():
                    self.assertEqual((r.returncode, r.stdout), (1, ""), args + ": " + r.stderr)
                    self.assertIn(words, r.stderr, args)
                checks = {c["name"]: c for c in self.json_of(health.stdout)["checks"]}
                self.assertNotEqual(checks["display"]["status"], "pass", checks["display"])
                self.assertNotEqual(checks["battery"]["status"], "pass", checks["battery"])

    def test_window_focus(self):
        self.assertEqual(self.ok("window", "focus").stdout, "Focused: com.example.game/.MainActivity\n")
        j = self.ok("window", "focus", "--json")
        self.assert_golden("window/focus.json", j.stdout)
        self.assertEqual(self.key_order(j.stdout), ["window", "message"])

    def test_health_check_all_pass(self):
        r = self.ok("device", "health-check")
        self.assert_golden("health/healthy.text", r.stdout)
        j = self.ok("device", "health-check", "--json")
        self.assertEqual(self.key_order(j.stdout),
                         ["healthy", "pass_count", "warn_count", "fail_count", "checks", "message"])
        result = self.json_of(j.stdout)
        self.assertEqual([c["name"] for c in result["checks"]],
                         ["connectivity", "device_info", "display", "battery", "storage", "ui_responsive"])
        self.assertEqual(list(result["checks"][0]), ["name", "status", "detail"])
        self.assertEqual(result["message"], "Device healthy (6/6 checks passed)")
        self.assert_golden("health/healthy.json", j.stdout)

    def test_health_check_battery_levels(self):
        level = self.device.get(["battery", "level"])
        self.addCleanup(self.device.set, ["battery", "level"], level)
        for value, tag, code, summary in ((15, "[WARN]", 0, "Device healthy (5 passed, 1 warning(s))"),
                                          (10, "[WARN]", 0, "Device healthy (5 passed, 1 warning(s))"),
                                          (9, "[FAIL]", 1, "Device NOT healthy (1 failure(s), 0 warning(s), 5 passed)"),
                                          (20, "[PASS]", 0, "Device healthy (6/6 checks passed)")):
            with self.subTest(level=value):
                self.device.set(["battery", "level"], value)
                r = self.q("device", "health-check")
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn("  %s battery          %d%%\n" % (tag, value), r.stdout)
                self.assertTrue(r.stdout.endswith("\n\n%s\n" % summary), r.stdout)
                self.assertEqual(r.stderr, "", "a failed check is reported once, by the report")

    def test_health_check_failure_with_json_prints_result_then_exits_1(self):
        self.device.set(["battery", "level"], 5)
        self.addCleanup(self.device.set, ["battery", "level"], 85)
        r = self.q("device", "health-check", "--json")
        self.assertEqual(r.returncode, 1)
        result = self.json_of(r.stdout)
        self.assertEqual((result["healthy"], result["fail_count"]), (False, 1))


class WindowHealthExternal(WindowHealthCases, ExternalBackend, StandinCase):
    pass


class WindowHealthProtocol(WindowHealthCases, ProtocolBackend, StandinCase):
    pass


class NoDeviceCases:
    devices = 0

    def test_window_and_health_fail_with_exit_1(self):
        for args in (["window", "list"], ["window", "focus"]):
            with self.subTest(args=args):
                r = self.qlix(*args)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertTrue(r.stderr.startswith("Error: Window query failed: "), r.stderr)
        r = self.qlix("device", "health-check")
        self.assertEqual(r.returncode, 1)
        self.assertIn("  [FAIL] connectivity     Cannot reach device: ", r.stdout)
        self.assertTrue(r.stdout.endswith("\nDevice NOT healthy (3 failure(s), 0 warning(s), 0 passed)\n"), r.stdout)


class NoDeviceExternal(NoDeviceCases, ExternalBackend, StandinCase):
    pass


class NoDeviceProtocol(NoDeviceCases, ProtocolBackend, StandinCase):
    pass


if __name__ == "__main__":
    unittest.main()
