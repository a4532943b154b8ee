"""End-to-end tests of `qlix ui`: the built binary against Debian's adb server
with one stand-in headset, which serves fixture screens for `uiautomator
dump` and records every command line it runs.

Each case runs through the adb executable (QLIX_USE_ADB=1) and through the
built-in protocol client (QLIX_USE_ADB unset); while the build has no
protocol client the second kind skips with the reason it reports."""
import json
import os
import re
import sys
import unittest

from qlix_run import BINARY, QlixTestCase

SOURCE_DIR = os.environ.get("QLIX_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "standin"))
from harness import Harness  # noqa: E402

NO_PROTOCOL_CLIENT = "The built-in ADB protocol client is not available in this build"
SIZE_QUERY = "rm -f /sdcard/window_dump.xml && uiautomator dump && head -1 /sdcard/window_dump.xml"
TTY_DUMP = "uiautomator dump /dev/tty"
MODEL_QUERY = "getprop ro.product.model"
FALLBACK = "/sdcard/qlix_ui_dump.xml"

TYPICAL_LIST = """UI Elements: 11 total

    1. [  60,  60] Back *
    2. [ 540, 150] Sign in to continue
    3. [ 540, 350] search_input *
    4. [ 540, 960] FrameLayout
    5. [ 540, 960] LinearLayout
    6. [ 540, 960] OK *
    7. [ 250,1150] Cancel *
    8. [ 270,1350] Remember me *
    9. [ 540,1550] Item 1
   10. [ 540,1650] Disabled
   11. [ 540,1700] list

(* = clickable)
"""


class UiCases:
    """The cases; mixed with a backend below."""

    BACKEND_ENV = {}

    @classmethod
    def setUpClass(cls):
        if not BINARY or not os.path.exists(BINARY):
            raise unittest.SkipTest("QLIX_BINARY is not built")
        cls.harness = Harness(devices=1)
        cls.harness.start()

    @classmethod
    def tearDownClass(cls):
        cls.harness.stop()

    def setUp(self):
        super().setUp()
        self.env.update(self.harness.env)
        self.env["QLIX_CONFIG_DIR"] = self.config_dir
        self.dev = self.harness.device
        self.screens(["typical.xml"])
        self.dev.set(["properties", "ro.product.model"], "Zelt One")
        self.dev.set(["window", "size"], "1832x1920")
        self.probe_backend()

    def probe_backend(self):
        pass

    # --- helpers --------------------------------------------------------------

    def screens(self, screens, **extra):
        self.dev.set(["ui"], dict({"screens": screens}, **extra))
        self.dev.set(["commands"], [])
        self.dev.set(["inputs"], [])

    def commands(self):
        """The command lines the device ran (a property name quoted or not
        reads the same)."""
        return [c["command"].replace("getprop 'ro.product.model'", MODEL_QUERY)
                for c in self.dev.get(["commands"])]

    def ui(self, *args, env=None):
        merged = dict(self.BACKEND_ENV)
        merged.update(env or {})
        return self.qlix("ui", *args, env=merged)

    def assertRun(self, r, code=0):
        self.assertEqual(r.returncode, code, "stdout: %r\nstderr: %r" % (r.stdout, r.stderr))

    # --- reading the screen ------------------------------------------------------

    def test_list_text_and_plain_are_the_same(self):
        r = self.ui("list")
        self.assertRun(r)
        self.assertEqual(r.stdout, TYPICAL_LIST)
        self.assertEqual(self.commands(), [TTY_DUMP])
        plain = self.ui("list", "--format", "plain")
        self.assertEqual(plain.stdout, TYPICAL_LIST)

    def test_list_json_one_compact_object_per_line(self):
        r = self.ui("list", "--json")
        self.assertRun(r)
        lines = r.stdout.splitlines()
        self.assertEqual((lines[0], lines[-1]), ("[", "]"))
        self.assertEqual(len(lines), 13)
        self.assertTrue(all(l.startswith("  {") and l.endswith("},") for l in lines[1:-2]))
        self.assertTrue(lines[-2].endswith("}"))
        self.assertEqual(lines[6], '  {"label":"OK","class":"android.widget.Button","center":[540,960],'
                                   '"bounds":[440,910,640,1010],"text":"OK",'
                                   '"resource_id":"com.zelt.app:id/ok_button","clickable":true,"depth":2},')
        self.assertEqual(len(json.loads(r.stdout)), 11)

    def test_dump_json_is_one_compact_line(self):
        r = self.ui("dump", "--json")
        self.assertRun(r)
        self.assertEqual(r.stdout.count("\n"), 1)
        self.assertTrue(r.stdout.endswith(',"screen_size":null}\n'))
        self.assertNotIn(" ", r.stdout.replace("Sign in to continue", "").replace("Item 1", "")
                         .replace("Remember me", ""))
        doc = json.loads(r.stdout)
        self.assertEqual(list(doc), ["total_elements", "clickable_elements", "elements", "screen_size"])
        self.assertEqual((doc["total_elements"], doc["clickable_elements"]), (11, 5))
        self.assertEqual(doc["elements"][0]["class"], "android.widget.FrameLayout")

    def test_dump_text_prints_the_clickable_tree(self):
        r = self.ui("dump")
        self.assertRun(r)
        self.assertEqual(r.stdout, "UI Elements: 11 total, 5 clickable\n\n"
                                   "    [540,350] com.zelt.app:id/search_input\n"
                                   "    [540,960] com.zelt.app:id/ok_button\n"
                                   "    [250,1150] com.zelt.app:id/cancel_button\n"
                                   "    [270,1350] com.zelt.app:id/remember\n"
                                   "    [60,60] com.zelt.app:id/back\n")

    def test_actions_summary(self):
        r = self.ui("actions")
        self.assertRun(r)
        self.assertEqual(r.stdout, "Actionable elements: 6\n\n"
                                   "    1. [  60,  60] (click ) Back\n"
                                   "    2. [ 540, 350] (click ) search_input\n"
                                   "    3. [ 540, 960] (click ) OK\n"
                                   "    4. [ 250,1150] (click ) Cancel\n"
                                   "    5. [ 270,1350] (multi ) Remember me [x]\n"
                                   "    6. [ 540,1700] (scroll) list\n")

    def test_tty_dump_without_closing_tag_falls_back_to_the_file(self):
        self.screens(["typical.xml"], tty="no_close")
        r = self.ui("exists", "--text", "OK")
        self.assertRun(r)
        self.assertEqual(r.stdout, "Found 1 element(s) matching text 'OK'\n")
        self.assertEqual(self.commands(), [TTY_DUMP, "rm -f " + FALLBACK, "uiautomator dump " + FALLBACK,
                                           "cat " + FALLBACK, "rm -f " + FALLBACK])
        self.assertFalse(os.path.exists(self.dev.host_path(FALLBACK)))

    def test_file_dump_error_is_no_screen_even_with_an_old_dump_left(self):
        # An earlier run left its dump; this dump answers its error with
        # status 0 and writes nothing.
        error = "ERROR: null root node returned by UiTestAutomationBridge."
        for args in (("dump",), ("tap", "--text", "OK")):
            with self.subTest(args=args):
                self.screens(["typical.xml"], tty="no_close", file="error")
                stale = self.dev.host_path(FALLBACK)
                os.makedirs(os.path.dirname(stale), exist_ok=True)
                with open(os.path.join(SOURCE_DIR, "tests", "standin", "fixtures", "ui", "typical.xml"),
                          encoding="utf-8") as f, open(stale, "w", encoding="utf-8") as out:
                    out.write(f.read())
                r = self.ui(*args)
                self.assertRun(r, 1)
                self.assertEqual(r.stdout, "")
                self.assertIn(error, r.stderr)
                self.assertEqual(self.dev.get(["inputs"]), [])
                self.assertEqual(self.commands(), [TTY_DUMP, "rm -f " + FALLBACK, "uiautomator dump " + FALLBACK])
                self.assertFalse(os.path.exists(stale))

    def test_empty_fallback_file_is_no_hierarchy(self):
        self.screens(["typical.xml"], tty="no_close", file="empty")
        r = self.ui("dump")
        self.assertRun(r, 1)
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.stderr, "Error: No UI hierarchy returned from device\n")

    # --- acting ----------------------------------------------------------------------

    def test_tap_by_text(self):
        r = self.ui("tap", "--text", "OK")
        self.assertRun(r)
        self.assertEqual(r.stdout, "Tapped 'OK' at (540, 960)\n")
        self.assertEqual(self.commands(), [TTY_DUMP, MODEL_QUERY, "input tap 540 960"])

    def test_tap_by_coords_with_blanks(self):
        r = self.ui("tap", "--coords", " 540 , 960 ", "--json")
        self.assertRun(r)
        self.assertEqual(json.loads(r.stdout), {"success": True, "tapped_at": [540, 960],
                                                "matched_element": None,
                                                "message": "Tapped at coordinates (540, 960)"})
        self.assertEqual(self.commands(), ["input tap 540 960"])

    def test_tap_refusals_reach_no_device(self):
        cases = [
            (("tap",), "Error: Must provide one of: --id, --text, --content-desc, or --coords\n"),
            (("tap", "--coords", "540"), "Error: Coords must be in 'x,y' format (e.g., '540,960')\n"),
            (("tap", "--coords", "1,2,3"), "Error: Coords must be in 'x,y' format (e.g., '540,960')\n"),
            (("tap", "--coords", "540,abc"),
             "Error: Invalid y coordinate\n\nCaused by:\n    invalid digit found in string\n"),
            (("tap", "--coords", "x,abc"),
             "Error: Invalid x coordinate\n\nCaused by:\n    invalid digit found in string\n"),
        ]
        for args, err in cases:
            with self.subTest(args=args):
                r = self.ui(*args)
                self.assertRun(r, 1)
                self.assertEqual(r.stderr, err)
        self.assertEqual(self.commands(), [])

    def test_tap_ambiguous_and_missing(self):
        r = self.ui("tap", "--text", "M")  # Remember me, Item 1
        self.assertRun(r, 1)
        self.assertEqual(r.stderr, "Error: Multiple elements match 'text 'M''. Found 2: "
                                   "  - android.widget.CheckBox 'Remember me' at (270, 1350)\n"
                                   "  - android.widget.TextView 'Item 1' at (540, 1550)\n")
        r = self.ui("tap", "--id", "nothing")
        self.assertRun(r, 1)
        self.assertEqual(r.stderr, "Error: No element found matching resource-id 'nothing'\n")
        self.assertNotIn("input tap", " ".join(self.commands()))

    def test_type_sends_each_step(self):
        r = self.ui("type", "a b%s")
        self.assertRun(r)
        self.assertEqual(r.stdout, "Typed 'a b%s'\n")
        self.assertEqual(self.commands(), ["input text 'a%sb'", "input text '%'", "input text 's'"])
        self.assertEqual([i["args"] for i in self.dev.get(["inputs"])], [["a%sb"], ["%"], ["s"]])

    def test_type_into_a_field_clear_and_submit(self):
        r = self.ui("type", "it's", "--id", "search_input", "--clear", "--submit", "--json")
        self.assertRun(r)
        doc = json.loads(r.stdout)
        self.assertEqual(doc["message"], "Typed 'it's' into 'com.zelt.app:id/search_input' (cleared first) "
                                         "and submitted")
        self.assertEqual(doc["target_element"]["bounds"], [40, 300, 1040, 400])
        self.assertEqual(self.commands(), [TTY_DUMP, MODEL_QUERY, "input tap 540 350",
                                           "input keycombo KEYCODE_CTRL_LEFT KEYCODE_A",
                                           "input keyevent KEYCODE_DEL", "input text 'it'",
                                           "input keyevent KEYCODE_APOSTROPHE", "input text 's'",
                                           "input keyevent KEYCODE_ENTER"])

    def test_type_refuses_control_characters_and_keeps_text_out_of_logs(self):
        r = self.ui("type", "pw\rx")
        self.assertRun(r, 1)
        self.assertIn("control character U+000D", r.stderr)
        self.assertEqual(self.commands(), [])
        r = self.qlix("-vv", "ui", "type", "hunter2 (secret)", env=dict(self.BACKEND_ENV))
        self.assertRun(r)
        for word in ("hunter2", "secret"):
            self.assertNotIn(word, r.stderr)
        # `type` takes the text as its argument; --text is not one of its options.
        self.assertRun(self.ui("type", "--text", "x"), 2)

    def test_swipe_up_uses_the_dumped_display_size(self):
        r = self.ui("swipe", "up")
        self.assertRun(r)
        self.assertEqual(r.stdout, "Swiped up from (540,1440) to (540,480) in 300ms\n")
        self.assertEqual(self.commands(), [SIZE_QUERY, "input swipe 540 1440 540 480 300"])

    def test_swipe_falls_back_to_wm_size_then_to_the_default(self):
        self.screens(["simulator.xml"])  # its first line holds no bounds
        self.dev.set(["window", "size"], "1000x2000")
        r = self.ui("swipe", "LEFT", "--duration", "0")
        self.assertRun(r)
        self.assertEqual(r.stdout, "Swiped left from (750,1000) to (250,1000) in 0ms\n")
        self.assertEqual(self.commands(), [SIZE_QUERY, "wm size", "input swipe 750 1000 250 1000 0"])
        self.dev.set(["window", "size"], "unknown")
        r = self.ui("swipe", "right")
        self.assertEqual(r.stdout, "Swiped right from (460,500) to (1380,500) in 300ms\n")
        r = self.ui("swipe", " up")
        self.assertRun(r, 1)
        self.assertEqual(r.stderr, "Error: Invalid argument: Invalid direction ' up'. Must be one of: up, down, "
                                   "left, right\n")

    def test_simulator_taps_are_rescaled(self):
        self.screens(["simulator.xml"])
        self.dev.set(["properties", "ro.product.model"], "Orvex Simulator (x86_64)")
        self.dev.set(["window", "size"], "1000x2000")
        r = self.ui("tap", "--text", "OK")
        self.assertRun(r)
        self.assertEqual(r.stdout, "Tapped 'OK' at (200, 400)\n")
        self.assertEqual(self.commands(), [TTY_DUMP, MODEL_QUERY, SIZE_QUERY, "wm size", "input tap 200 400"])
        # Coordinates given by hand are sent as they are.
        self.screens(["simulator.xml"])
        self.assertRun(self.ui("tap", "--coords", "100,200"))
        self.assertEqual(self.commands(), ["input tap 100 200"])

    def test_simulator_tap_whose_size_is_refused_taps_nothing(self):
        # Unscaled, the point would land elsewhere on the simulator: so also
        # when `wm size` ends with status 0 but gives no size.
        self.dev.set(["properties", "ro.product.model"], "Orvex Simulator (x86_64)")
        for answer, words in (({"stderr": "java.lang.SecurityException: Permission Denial\n", "exit_code": 255},
                               "Permission Denial"),
                              ({"exit_code": 1}, "exited with status 1 and printed nothing"),
                              ({"stdout": ""}, "wm size answered nothing"),
                              ({"stdout": "Physical size: unknown\n"}, "it said: Physical size: unknown")):
            with self.subTest(answer=answer):
                self.screens(["simulator.xml"])
                self.dev.pattern(glob="wm size", times=1, **answer)
                self.addCleanup(self.dev.unpattern, glob="wm size")
                r = self.ui("tap", "--text", "OK")
                self.assertRun(r, 1)
                self.assertIn(words, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(self.commands(), [TTY_DUMP, MODEL_QUERY, SIZE_QUERY, "wm size"])

    def test_an_old_dump_never_gives_the_screen_size(self):
        # Regression: the bare dumper answered "ERROR: ..." with status 0 and
        # wrote nothing, and the dump an earlier run had left gave the size:
        # the swipe went to another part of the screen, and a simulator tap
        # was scaled by another screen's height.
        stale = self.dev.host_path("/sdcard/window_dump.xml")
        old = ("<?xml version='1.0' encoding='UTF-8' standalone='yes' ?><hierarchy rotation=\"0\"><node index=\"0\" "
               "text=\"\" class=\"android.widget.FrameLayout\" package=\"old\" bounds=\"[0,0][400,800]\" /></hierarchy>")
        refusal = "ERROR: null root node returned by UiTestAutomationBridge.\n"
        self.dev.set(["window", "size"], "1000x2000")
        rows = [("Zelt One", ["swipe", "up"], "Swiped up from (500,1500) to (500,500) in 300ms\n",
                 [SIZE_QUERY, "wm size", "input swipe 500 1500 500 500 300"]),
                ("Orvex Simulator (x86_64)", ["tap", "--text", "OK"], "Tapped 'OK' at (200, 400)\n",
                 [TTY_DUMP, MODEL_QUERY, SIZE_QUERY, "wm size", "input tap 200 400"])]
        for model, args, printed, ran in rows:
            with self.subTest(args=args):
                self.dev.set(["properties", "ro.product.model"], model)
                self.screens(["simulator.xml"])
                with open(stale, "w", encoding="utf-8") as f:
                    f.write(old)
                self.dev.answer("uiautomator dump", stdout=refusal)
                r = self.ui(*args)
                self.dev.control("delete", path=["fixture", "commands", "uiautomator dump"])
                self.assertRun(r)
                self.assertEqual(r.stdout, printed)
                self.assertEqual(self.commands(), ran)
                self.assertFalse(os.path.exists(stale))

    # --- waiting and scrolling -------------------------------------------------------

    def test_wait_until_the_screen_changes(self):
        self.screens(["typical.xml", "ready.xml"], advance_after=2)
        r = self.ui("wait", "--text", "Ready", "--interval", "20")
        self.assertRun(r)
        self.assertRegex(r.stdout, r"^Element matching text 'Ready' appeared after \d+ms \(3 attempts\)\n$")
        self.assertEqual(self.commands(), [TTY_DUMP] * 3)

    def test_wait_timeout_and_absent(self):
        r = self.ui("wait", "--text", "Missing", "--timeout", "0")
        self.assertRun(r, 1)
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.stderr, "Error: Timed out after 0ms waiting for text 'Missing'\n")
        self.assertEqual(self.commands(), [TTY_DUMP])
        r = self.ui("wait", "--text", "Missing", "--absent", "--json")
        self.assertRun(r)
        doc = json.loads(r.stdout)
        self.assertEqual((doc["found"], doc["match_count"], doc["attempts"]), (False, 0, 1))
        self.assertTrue(doc["message"].startswith("Element matching text 'Missing' disappeared after "))

    def test_exists_missing_exits_1_after_printing(self):
        r = self.ui("exists", "--text", "Missing")
        self.assertRun(r, 1)
        self.assertEqual(r.stdout, "No elements matching text 'Missing'\n")
        self.assertEqual(r.stderr, "")
        r = self.ui("exists", "--text", "Missing", "--json")
        self.assertRun(r, 1)
        self.assertEqual(r.stdout, '{\n  "exists": false,\n  "match_count": 0,\n'
                                   '  "message": "No elements matching text \'Missing\'"\n}\n')
        r = self.ui("exists")
        self.assertRun(r, 1)
        self.assertEqual(r.stderr, "Error: Invalid argument: Must provide one of: id, text, or content_desc\n")

    def test_scroll_to_find(self):
        self.screens(["typical.xml", "scrolled.xml"], advance_on_swipe=True)
        r = self.ui("scroll-to-find", "--text", "Target item")
        self.assertRun(r)
        self.assertEqual(r.stdout, "Element matching text 'Target item' found after 1 scroll(s) down\n")
        self.assertEqual(self.commands(), [TTY_DUMP, SIZE_QUERY, "input swipe 540 1440 540 480 300", TTY_DUMP])
        self.screens(["typical.xml"])
        r = self.ui("scroll-to-find", "--text", "Missing", "--max-scrolls", "0", "--json")
        self.assertRun(r, 1)
        doc = json.loads(r.stdout)
        self.assertEqual((doc["found"], doc["scroll_count"], doc["max_scrolls"], doc["direction"]),
                         (False, 0, 0, "down"))
        self.assertEqual(doc["message"], "Element matching text 'Missing' not found after 0 scroll(s) down")
        self.assertEqual(self.commands(), [TTY_DUMP])
        self.screens(["typical.xml"])
        r = self.ui("scroll-to-find", "--text", "Missing", "--max-scrolls", "2", "--direction", "up")
        self.assertRun(r, 1)
        self.assertEqual(r.stdout, "Element matching text 'Missing' not found after 2 scroll(s) up\n")
        self.assertEqual(self.commands(), [TTY_DUMP, SIZE_QUERY, "input swipe 540 480 540 1440 300", TTY_DUMP,
                                           SIZE_QUERY, "input swipe 540 480 540 1440 300", TTY_DUMP])

    def test_select(self):
        r = self.ui("select", "--coords", "100,1150")
        self.assertRun(r)
        self.assertTrue(r.stdout.startswith("Found element at (100, 1150): Cancel\n\n{\n"))
        self.assertEqual(json.loads(r.stdout.split("\n\n", 1)[1])["resource_id"], "com.zelt.app:id/cancel_button")
        r = self.ui("select", "--coords", "5000,5000")
        self.assertRun(r)
        self.assertEqual(r.stdout, "No element found at (5000, 5000)\n")
        r = self.ui("select", "--id", "a", "--text", "b")
        self.assertRun(r, 1)
        self.assertEqual(r.stderr, "Error: Invalid argument: Provide only one of: id, text, content_desc, or coords\n")

    def test_device_serial_is_its_own_argument(self):
        r = self.qlix("--device", self.harness.serial, "ui", "tap", "--coords", "1,2", env=dict(self.BACKEND_ENV))
        self.assertRun(r)
        r = self.qlix("--device", "nope;reboot", "ui", "tap", "--coords", "1,2", env=dict(self.BACKEND_ENV))
        self.assertRun(r, 1)
        self.assertEqual(self.commands(), ["input tap 1 2"])


class CliBackendTest(UiCases, QlixTestCase):
    BACKEND_ENV = {"QLIX_USE_ADB": "1"}


class ProtocolBackendTest(UiCases, QlixTestCase):
    BACKEND_ENV = {"QLIX_USE_ADB": None}

    def probe_backend(self):
        r = self.ui("tap", "--coords", "0,0")
        if NO_PROTOCOL_CLIENT in r.stderr:
            self.skipTest(NO_PROTOCOL_CLIENT)
        self.dev.set(["commands"], [])
        self.dev.set(["inputs"], [])


if __name__ == "__main__":
    unittest.main()
