"""`qlix capture`: screenshots through the headset's capture service and
through screencap, and the hidden recording start and stop, against the
stand-in headset."""
import base64
import os
import re
import time
import unittest

from device_e2e import CliBackend, DeviceCase, NoDeviceCase, ProtocolBackend, fixture

JPEG = b"\xff\xd8\xff"
PNG = b"\x89PNG\r\n\x1a\n"


class CaptureTests:
    FIXTURES = (fixture("features", "capture.json"),)

    def read(self, name):
        with open(os.path.join(self.cwd, name), "rb") as f:
            return f.read()

    def test_service_screenshot_gets_the_extension_of_its_bytes(self):
        r = self.ok("capture", "screenshot")
        m = re.fullmatch(r"Capturing screenshot\.\.\.\nScreenshot saved to: (screenshot_\d{8}_\d{6}\.jpg) "
                         r"\(3000 bytes\)\n", r.out)
        self.assertIsNotNone(m, r.out)
        self.assertTrue(self.read(m.group(1)).startswith(JPEG))
        starts = [c for c in self.commands() if "TAKE_SCREENSHOT" in c]
        self.assertEqual(starts[-1], "am startservice -n com.ambrel.zeltcam/.capture.CaptureService -a "
                                     "TAKE_SCREENSHOT --ei screenshot_width 1024 --ei screenshot_height 1024 "
                                     "-e capture_entrypoint YQD")

        r = self.ok("capture", "screenshot", "-o", "shot one.jpg", "--width", "640", "--height", "480")
        self.assertEqual(r.out, "Capturing screenshot...\nScreenshot saved to: shot one.jpg (3000 bytes)\n")
        self.assertEqual(len(self.read("shot one.jpg")), 3000)
        starts = [c for c in self.commands() if "TAKE_SCREENSHOT" in c]
        self.assertIn("--ei screenshot_width 640 --ei screenshot_height 480", starts[-1])

    def test_screencap_screenshot(self):
        # The image comes from screencap's output: the capture service's
        # folder is not needed (a headset without that service lacks it)
        # and nothing is left on the device.
        folder = self.device.host_path("/sdcard/Ambrel/Screenshots")
        kept = folder + ".kept"
        os.rename(folder, kept)
        self.addCleanup(os.rename, kept, folder)
        r = self.ok("capture", "screenshot", "--method", "screencap", "-o", "cap.png")
        image = self.read("cap.png")
        self.assertEqual(r.out, "Capturing screenshot...\nScreenshot saved to: cap.png (%d bytes)\n" % len(image))
        self.assertTrue(image.startswith(PNG))
        self.assertEqual(image, self.harness.adb("-s", self.serial, "exec-out", "screencap", "-p").stdout)
        shots = [c for c in self.commands() if c.startswith("screencap")]
        self.assertRegex(shots[-1], r"^screencap '?-p'?$")
        self.assertFalse(os.path.exists(folder))
        r = self.ok("capture", "screenshot", "--method", "screencap")
        self.assertRegex(r.out, r"saved to: screenshot_\d{8}_\d{6}\.png \(\d+ bytes\)\n$")

    def test_screencap_image_cut_short_keeps_the_old_file(self):
        # Regression: a stream cut mid-image (through the adb program it ends
        # with status 0 and what arrived) was saved over the old file: a PNG
        # that lacks its end chunk is no image.
        whole = self.harness.adb("-s", self.serial, "exec-out", "screencap", "-p").stdout
        self.assertEqual(whole[-8:-4], b"IEND")
        part = base64.b64encode(whole[:len(whole) // 2]).decode()
        with open(os.path.join(self.cwd, "old.png"), "wb") as f:
            f.write(b"OLD-SCREENSHOT")
        for name, answer in (("status 0", {"stdout_b64": part}), ("cut", {"stdout_b64": part, "cut": True})):
            with self.subTest(name):
                self.device.pattern(glob="screencap*", times=1, **answer)
                self.addCleanup(self.device.unpattern, glob="screencap*")
                r = self.fails(1, "capture", "screenshot", "--method", "screencap", "-o", "old.png")
                self.assertEqual(r.out, "Capturing screenshot...\n")
                self.assertIn("Screencap failed: ", r.err)
                self.assertEqual(self.read("old.png"), b"OLD-SCREENSHOT")
        self.ok("capture", "screenshot", "--method", "screencap", "-o", "old.png")
        self.assertEqual(self.read("old.png"), whole)

    def test_screencap_refuses_a_size(self):
        # It captures the screen at its own size: a size asked for is a
        # usage error, not dropped; nothing reaches the device.
        before = len(self.commands())
        for args in (["--width", "200"], ["--height", "100", "--width", "200"]):
            with self.subTest(args=args):
                r = self.fails(2, "capture", "screenshot", "--method", "screencap", *args, "-o", "sized.png")
                self.assertIn("the screencap method captures the screen at its own size", r.err)
                self.assertFalse(os.path.exists(os.path.join(self.cwd, "sized.png")))
        self.assertEqual(len(self.commands()), before)

    def test_method_is_checked_before_anything_is_sent(self):
        before = len(self.commands())
        r = self.fails(1, "capture", "screenshot", "--method", "Zeltcam")
        self.assertEqual((r.out, r.err), ("", "Error: Invalid capture method: Zeltcam\n"))
        self.assertEqual(len(self.commands()), before)

    def test_screenshot_that_never_appears(self):
        self.device.control("fixture", merge={"capture": {"screenshot": None}})
        self.addCleanup(self.device.control, "fixture", merge={"capture": {"screenshot": {"delay_ms": 300,
                                                                                          "size": 3000}}})
        r = self.fails(1, "capture", "screenshot", "-o", "never.jpg", timeout=60)
        self.assertEqual(r.out, "Capturing screenshot...\n")
        self.assertEqual(r.err, "Error: Failed to capture screenshot\n\nCaused by:\n"
                                "    No fresh screenshot file found after capture\n")
        self.assertFalse(os.path.exists(os.path.join(self.cwd, "never.jpg")))

    def test_video_start_and_stop(self):
        self.assertGolden("capture", "video_start.txt", self.ok("capture", "video", "start").out)
        self.ok("capture", "video", "stop")
        r = self.ok("capture", "video", "start", "--bitrate", "4294")
        self.assertEqual(r.out, "Starting video recording (1920x1080 @ 4294 Mbps)...\n"
                                "Video recording started. Call stop_video_recording to stop and save.\n"
                                "Run 'qlix capture video stop' to stop recording.\n")
        params = [c for c in self.commands() if "SET_RECORDING_PARAMS" in c][-1]
        self.assertTrue(params.endswith("--ei width 1920 --ei height 1080 --ei bitrate 4294000000"), params)

        os.makedirs(os.path.join(self.cwd, "clips"))
        r = self.ok("capture", "video", "stop", "-p", "clips/")
        m = re.fullmatch(r"Stopping video recording\.\.\.\nVideo saved to device: (/sdcard/Ambrel/VideoShots/"
                         r"(recording_[^/]+\.mp4))\nFile size: 0\.00 MB\nPulled to: clips/(recording_[^/]+\.mp4)\n",
                         r.out)
        self.assertIsNotNone(m, r.out)
        self.assertEqual(m.group(2), m.group(3))
        self.assertEqual(len(self.read(os.path.join("clips", m.group(2)))), 5000)

        # Nothing was recorded since: an older recording is never reported.
        r = self.fails(1, "capture", "video", "stop")
        self.assertTrue(r.err.endswith("Error: Failed to stop video recording\n\nCaused by:\n"
                                       "    No video files found after recording\n"), r.err)

    def test_video_start_whose_parameters_are_refused_says_so(self):
        # The recording starts (the parameters are optional to the service),
        # with the warning, and the answer does not claim the size and
        # bitrate the headset refused (regression: "Video recording
        # started." as if they applied; a refusal with status 0 was not read).
        for answer in ({"stderr": "Error: not supported\n", "exit_code": 1},
                       {"stdout": "Error: Not found; no service started.\n", "exit_code": 0}):
            with self.subTest(answer=answer):
                self.device.pattern(glob="*SET_RECORDING_PARAMS*", times=1, **answer)
                self.addCleanup(self.device.unpattern, glob="*SET_RECORDING_PARAMS*")
                r = self.ok("capture", "video", "start")
                self.assertEqual(r.out, "Starting video recording (1920x1080 @ 10 Mbps)...\n"
                                        "Video recording started with the headset's own size and bitrate (it "
                                        "refused the ones asked for). Call stop_video_recording to stop and save.\n"
                                        "Run 'qlix capture video stop' to stop recording.\n")
                self.assertIn("Failed to set recording params (may be optional): Error: ", r.err)
                self.ok("capture", "video", "stop")

    def test_video_stop_whose_pull_fails_names_the_recording(self):
        # Regression: the stop worked, but a failed pull read "Failed to stop
        # video recording" and never said where the recording was; the next
        # stop then found no new file. The stop is reported with the file on
        # the headset, and the failed pull ends the command non-zero.
        for name, target, setup in (
                ("cut transfer", "clip.mp4", lambda: self.device.fault("cutoff", bytes=100, service="sync:")),
                ("no such local folder", os.path.join("nowhere", "clip.mp4"), lambda: None)):
            with self.subTest(name):
                self.ok("capture", "video", "start")
                setup()
                try:
                    r = self.fails(1, "capture", "video", "stop", "-p", target)
                finally:
                    self.device.clear_faults()
                m = re.search(r"Video saved to device: (/sdcard/Ambrel/VideoShots/recording_[^/\n]+\.mp4)\n", r.out)
                self.assertIsNotNone(m, r.out)
                self.assertNotIn("Pulled to", r.out)
                self.assertTrue(r.err.startswith("Error: Video recording stopped, but it was not pulled: it stays "
                                                 "on the device at %s\n\nCaused by:\n    " % m.group(1)), r.err)
                self.assertNotIn("Failed to stop video recording", r.err)
                self.assertFalse(os.path.exists(os.path.join(self.cwd, target)))
                # The recording is there to be pulled by hand.
                self.ok("files", "pull", m.group(1), "by_hand.mp4")
                self.assertEqual(len(self.read("by_hand.mp4")), 5000)
                os.unlink(os.path.join(self.cwd, "by_hand.mp4"))

    def test_capture_file_listed_while_written_is_taken_once_whole(self):
        # Regression: a service that writes its file in place was caught
        # while the file was empty or half written (whenever an older
        # capture sat in the folder), and that was saved as the capture.
        self.ok("capture", "screenshot", "-o", "older.jpg")
        self.ok("capture", "video", "start")
        self.ok("capture", "video", "stop")
        self.device.control("fixture", merge={"capture": {"screenshot": {"delay_ms": 0, "size": 3000,
                                                                          "in_place_ms": 1500},
                                                          "recording": {"size": 5000, "in_place_ms": 4000}}})
        self.addCleanup(self.device.control, "fixture",
                        merge={"capture": {"screenshot": {"delay_ms": 300, "size": 3000, "in_place_ms": 0},
                                           "recording": {"size": 5000, "in_place_ms": 0}}})
        r = self.ok("capture", "screenshot", "-o", "grown.jpg")
        self.assertEqual(r.out, "Capturing screenshot...\nScreenshot saved to: grown.jpg (3000 bytes)\n")
        self.assertEqual(len(self.read("grown.jpg")), 3000)

        self.ok("capture", "video", "start")
        r = self.ok("capture", "video", "stop", "-p", "grown.mp4", timeout=60)
        self.assertIn("Pulled to: grown.mp4\n", r.out)
        self.assertEqual(len(self.read("grown.mp4")), 5000)

    def test_video_bitrate_is_bounded_and_video_is_hidden(self):
        r = self.fails(2, "capture", "video", "start", "--bitrate", "4295")
        self.assertIn("--bitrate", r.err)
        self.fails(2, "capture", "video", "start", "--width", "-5")
        self.fails(2, "capture", "video")
        help_text = self.ok("capture", "--help").out
        self.assertIn("screenshot", help_text)
        self.assertNotIn("video", help_text)


class CaptureCliBackend(CliBackend, CaptureTests, DeviceCase):
    pass


class CaptureProtocolBackend(ProtocolBackend, CaptureTests, DeviceCase):
    pass


class CaptureNoDevice(NoDeviceCase):
    def test_fails_without_a_device(self):
        # Both methods fail at once with the bridge's no-device error (the
        # service method used to wait its full time for a file that could not
        # come).
        for method in ("screencap", "zeltcam"):
            with self.subTest(method):
                started = time.monotonic()
                r = self.fails_without_device(["capture", "screenshot", "--method", method], "No devices connected")
                self.assertLess(time.monotonic() - started, 5)
                self.assertTrue(r.stderr.startswith("Error: Failed to capture screenshot\n"), r.stderr)
                self.assertNotIn("No fresh screenshot", r.stderr)
        # The recording steps name the missing headset as the bridge does.
        self.fails_without_device(["capture", "video", "start"], "No devices connected")
        self.fails_without_device(["capture", "video", "stop"], "No devices connected")
        self.assertEqual(os.listdir(self.tmp).count("screenshot"), 0)


if __name__ == "__main__":
    unittest.main()
