// Capture operations: the metadata reader and freshness rule, the paths of
// pulled files, and the flows against the headset stand-in with its capture
// service writing files late, never, or into a folder that already holds
// older ones.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "core/capture.h"
#include "core/tests/operations_support.h"

namespace qlix_lib::core::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::read_file;
using testsupport::StandinSuite;
using testsupport::TempDir;
using testsupport::write_file;

// ---- pure helpers -----------------------------------------------------------------

TEST(CaptureOpsParse, FileMetadata) {
  // A want of nullopt means the text must be rejected as a whole, so no partly filled stat may
  // come back.
  struct Case {
    const char* name;
    const char* text;
    std::optional<DeviceFileStat> want;
  };
  // Only the first two bars separate fields, so "1|2|/sdcard/a|b|c.jpg" gives time 1, size 2 and
  // the path "/sdcard/a|b|c.jpg". The first non-blank line decides alone: when it is malformed, a
  // good line after it is not used. A time may be negative but a size may not, though a leading
  // plus sign as in "+7" is accepted.
  const Case cases[] = {
      {"mtime|size|path", "1712345678|48213|/sdcard/Ambrel/Screenshots/a.jpg\n",
       DeviceFileStat{"/sdcard/Ambrel/Screenshots/a.jpg", 1712345678, 48213}},
      {"blank lines, CRLF and blanks around the pieces", "\r\n  \r\n 1712345678 | +7 | /sdcard/b c.jpg \r\n",
       DeviceFileStat{"/sdcard/b c.jpg", 1712345678, 7}},
      {"a bar inside the path stays", "1|2|/sdcard/a|b|c.jpg", DeviceFileStat{"/sdcard/a|b|c.jpg", 1, 2}},
      {"a negative time", "-5|0|/x", DeviceFileStat{"/x", -5, 0}},
      {"the first non-blank line is malformed", "stat: bad\n1|2|/x\n", std::nullopt},
      {"one bar only", "1712345678|/x", std::nullopt},
      {"an empty path", "1|2|  ", std::nullopt},
      {"a size that is not a number", "1|big|/x", std::nullopt},
      {"a negative size", "1|-2|/x", std::nullopt},
      {"a time that is not a number", "now|2|/x", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_device_file_metadata(c.text), c.want);
  }
}

TEST(CaptureOpsParse, Freshness) {
  // The baseline for the table: time 100 and 10 bytes. Rows that pass it as the earlier file model
  // a folder that already held something before the capture.
  const DeviceFileStat old{"/s/a.jpg", 100, 10};
  struct Case {
    const char* name;
    DeviceFileStat current;
    std::optional<DeviceFileStat> earlier;
    bool fresh;
  };
  // An empty file is not fresh in any row, as it may still be being written. On the same path the
  // file must be newer, or equally old and larger: (100, 11) passes against (100, 10), while (99,
  // 50) fails despite its size. On another path the time is ignored, so (50, 1) passes although 50
  // is before 100.
  const Case cases[] = {
      {"no earlier file, empty", {"/s/a.jpg", 100, 0}, std::nullopt, false},
      {"no earlier file, not empty", {"/s/a.jpg", 100, 1}, std::nullopt, true},
      {"same path, same time, larger", {"/s/a.jpg", 100, 11}, old, true},
      {"same path, same time, same size", {"/s/a.jpg", 100, 10}, old, false},
      {"same path, newer", {"/s/a.jpg", 101, 1}, old, true},
      {"same path, older and larger", {"/s/a.jpg", 99, 50}, old, false},
      {"another path, older and empty", {"/s/b.jpg", 50, 0}, old, false},
      {"another path, not empty", {"/s/b.jpg", 50, 1}, old, true},
      {"same path, newer and empty", {"/s/a.jpg", 101, 0}, old, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_fresh_device_file(c.current, c.earlier), c.fresh);
  }
}

TEST(CaptureOpsParse, MethodWordsAndVideoTargets) {
  EXPECT_EQ(parse_capture_method("zeltcam").value(), CaptureMethod::Zeltcam);
  EXPECT_EQ(parse_capture_method("screencap").value(), CaptureMethod::Screencap);
  // The words are matched with case, and the error repeats the rejected word unchanged.
  auto bad = parse_capture_method("Zeltcam");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Invalid capture method: Zeltcam");
  EXPECT_EQ(capture_method_text(CaptureMethod::Screencap), "screencap");

  // An existing folder is needed here because d has no trailing slash: video_target appends the
  // file name to it only since it is a directory on disk. "clip.mp4" has neither a slash nor a
  // directory behind it and is kept as the target file.
  TempDir dir;
  const std::string d = dir.path().string();
  EXPECT_EQ(video_target("out/", "/sdcard/Ambrel/VideoShots/v1.mp4"), "out/v1.mp4");
  EXPECT_EQ(video_target("out///", "/sdcard/Ambrel/VideoShots/v1.mp4"), "out/v1.mp4");
  EXPECT_EQ(video_target(d, "/sdcard/Ambrel/VideoShots/v1.mp4"), d + "/v1.mp4");
  EXPECT_EQ(video_target("clip.mp4", "/sdcard/Ambrel/VideoShots/v1.mp4"), "clip.mp4");
  // The byte 0xff cannot occur in valid UTF-8, so the device's file name is replaced by the fixed
  // name "recording.mp4".
  EXPECT_EQ(video_target("out/", "/sdcard/Ambrel/VideoShots/\xff.mp4"), "out/recording.mp4");
}

TEST(CaptureOpsErrors, Messages) {
  EXPECT_EQ(CaptureError::no_screenshot_found().message(), "No fresh screenshot file found after capture");
  EXPECT_EQ(CaptureError::no_video_found().message(), "No video files found after recording");
  // Each kind puts its own prefix before the given text, so the text passed in should not repeat
  // that prefix.
  EXPECT_EQ(CaptureError::pull_failed("Failed to pull screenshot: x").message(),
            "Failed to pull file: Failed to pull screenshot: x");
  EXPECT_EQ(CaptureError::adb_command_failed("Screencap failed: y").message(),
            "ADB command failed: Screencap failed: y");
  const CaptureError adb = CaptureError::adb_error(adb::AdbError::offline());
  EXPECT_EQ(adb.message(), "ADB error: " + adb::AdbError::offline().message());
  // Only the error that wraps an AdbError is checked to carry a cause; one built from no
  // underlying error has none.
  EXPECT_TRUE(adb.cause().has_value());
  EXPECT_FALSE(CaptureError::no_video_found().cause().has_value());
}

// ---- against the stand-in -----------------------------------------------------------

constexpr CaptureTimings kFast{3000ms, 50ms, 10ms, 100ms};

class CaptureOpsStandin : public StandinSuite {
 protected:
  static void SetUpTestSuite() { start({"capture.json"}); }
  static void TearDownTestSuite() { stop(); }

  void SetUp() override {
    StandinSuite::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so it must be
    // checked here before the device is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Every test gets an empty screenshot and recording folder, a service
    // that writes after 300 ms, and a private temporary folder.
    for (const char* dir : {"sdcard/Ambrel/Screenshots", "sdcard/Ambrel/VideoShots"}) {
      fs::remove_all(device().root() / dir);
      fs::create_directories(device().root() / dir);
    }
    // Some tests remove this entry to make the service never write, so it has to be put back
    // before each test.
    ASSERT_TRUE(device().set_state({"fixture", "capture", "screenshot"}, {{"delay_ms", 300}, {"size", 3000}}));
    // Tests that start a recording without stopping it leave this flag true.
    ASSERT_TRUE(device().set_state({"capture_recording"}, false));
    // Pulled files pass through the temporary directory, so pointing TMPDIR at a new, empty folder
    // lets leftovers() count exactly what this test left behind.
    tmp_ = std::make_unique<TempDir>();
    tmp_env_.set("TMPDIR", tmp_->path().string());
  }

  static CaptureOperations ops() {
    // The settings must be written before make runs, because make reads the device serial from
    // them.
    write_settings(serial());
    qlix_lib::core::Context fresh_context;
    auto made = CaptureOperations::make(fresh_context);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
    // The first value is the deadline and the second the interval between looks: 3000 ms leaves
    // ample room for the service's 300 ms delay.
    made->with_timings(kFast);
    return std::move(*made);
  }
  static size_t latest_queries() {
    size_t n = 0;
    // rfind with position 0 can match only at the start of the line, so this is a prefix test, and
    // its bool adds 0 or 1.
    for (const std::string& line : device().commands()) n += line.rfind("LATEST=", 0) == 0;
    return n;
  }
  // Whatever was left in the private temporary folder.
  size_t leftovers() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp_->path())) ++n;
    return n;
  }

  std::unique_ptr<TempDir> tmp_;
  qlix_lib::test_support::ScopedEnv tmp_env_;
};

TEST_F(CaptureOpsStandin, MakeTakesTheStoredDeviceAndWithDeviceKeepsIt) {
  CaptureOperations o = ops();
  EXPECT_EQ(o.device(), serial());
  // An absent device leaves the stored one in place instead of clearing it, so an optional
  // argument can be passed straight through.
  o.with_device(std::nullopt);
  EXPECT_EQ(o.device(), serial());
  o.with_device(std::string("other"));
  EXPECT_EQ(o.device(), "other");
  EXPECT_EQ(o.adb_path_str(), device().adb());
}

TEST_F(CaptureOpsStandin, AScreenshotThatArrivesLateIsWaitedFor) {
  CaptureOperations o = ops();
  const auto start = std::chrono::steady_clock::now();
  auto bytes = o.take_screenshot(CaptureMethod::Zeltcam, 1024, 768);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  // The service writes after 300 ms; the bound of 250 ms leaves some slack for timers yet still
  // shows that the call waited.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  ASSERT_EQ(bytes->size(), 3000u);
  // These are the bytes a JPEG file starts with.
  EXPECT_EQ(bytes->substr(0, 3), "\xff\xd8\xff");
  // Activities are listed in the order they were started, so the last one is this request. The
  // extras arrive as strings, hence "1024" and not a number.
  nlohmann::json started = device().state({"activities"}).back();
  EXPECT_EQ(started.value("action", ""), "TAKE_SCREENSHOT");
  EXPECT_EQ(started["extras"].value("screenshot_width", ""), "1024");
  EXPECT_EQ(started["extras"].value("screenshot_height", ""), "768");
  EXPECT_EQ(started["extras"].value("capture_entrypoint", ""), "YQD");
  EXPECT_EQ(leftovers(), 0u);

  // A second one: the first file is now the earlier one, and the new file
  // has another name.
  auto second = o.take_screenshot(CaptureMethod::Zeltcam, 64, 64);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(CaptureOpsStandin, AScreenshotThatNeverArrivesEndsAtTheDeadline) {
  ASSERT_TRUE(device().remove({"fixture", "capture", "screenshot"}));
  // An older screenshot sits in the folder: it must not be taken for the new one.
  write_file(device().root() / "sdcard/Ambrel/Screenshots/old.jpg", std::string(100, 'o'));
  CaptureOperations o = ops();
  // The deadline is cut to 400 ms, with a look every 100 ms, to keep a test that must run into it
  // short.
  o.with_timings({400ms, 100ms, 10ms, 10ms});
  // The command list also holds what earlier calls sent, so only the difference from this count
  // belongs to the call below.
  const size_t before = latest_queries();
  const auto start = std::chrono::steady_clock::now();
  // The look before the request records old.jpg as the earlier file. Later looks find the same
  // path, time and size, which the freshness rule rejects, so the wait runs out.
  auto none = o.take_screenshot(CaptureMethod::Zeltcam, 1024, 1024);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "No fresh screenshot file found after capture");
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 3s);
  // One look before the request, then one at once and one per interval
  // until the deadline: no look starts after it.
  const size_t looks = latest_queries() - before;
  // At most one look before the request plus those at about 0, 100, 200, 300 and 400 ms, which
  // makes 6. The lower bound is loose because a slow command uses up part of the 400 ms.
  EXPECT_GE(looks, 3u);
  EXPECT_LE(looks, 6u);
}

TEST_F(CaptureOpsStandin, AStopRequestEndsTheWaitPromptly) {
  ASSERT_TRUE(device().remove({"fixture", "capture", "screenshot"}));
  CaptureOperations o = ops();
  // With a deadline of 60 s, a return within the limits below can only come from the stop request.
  o.with_timings({60s, 200ms, 10ms, 10ms});
  std::stop_source stop;
  o.with_stop_token(stop.get_token());
  // The call blocks, so it runs on another thread. The lambda holds o by reference; pending is
  // declared later and is destroyed first, and its destructor waits for the call, so o outlives it
  // even when an assertion returns early.
  auto pending = std::async(std::launch::async, [&] { return o.take_screenshot(CaptureMethod::Zeltcam, 8, 8); });
  // Gives the call time to send its request and enter the wait, so that the stop interrupts the
  // waiting itself.
  std::this_thread::sleep_for(500ms);
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  auto result = pending.get();
  ASSERT_FALSE(result.has_value());
  // Cancellation is reported as an I/O error with operation_canceled, which lets a caller tell it
  // from a deadline that passed without a file.
  EXPECT_EQ(result.error().kind(), CaptureError::Kind::Io);
  EXPECT_EQ(result.error().io_error()->code(), std::make_error_code(std::errc::operation_canceled));
}

TEST_F(CaptureOpsStandin, ScreencapReadsTheImageAndLeavesNothingOnTheDevice) {
  auto png = ops().take_screenshot(CaptureMethod::Screencap, 1, 1);
  ASSERT_TRUE(png.has_value()) << png.error().message();
  // The eight-byte PNG signature: this method returns PNG data, unlike the JPEG from the other
  // one.
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  const fs::path folder = device().root() / "sdcard/Ambrel/Screenshots";
  std::error_code ec;
  // The folder may be gone or empty; the error_code overloads keep a missing folder from throwing.
  EXPECT_TRUE(!fs::exists(folder, ec) || fs::is_empty(folder, ec));
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(CaptureOpsStandin, AFailedPullLeavesNoTemporaryFile) {
  auto failed = ops().pull_screenshot("/sdcard/Ambrel/Screenshots/missing");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), CaptureError::Kind::PullFailed);
  // text() holds the detail alone, without the "Failed to pull file: " that message() puts before
  // it.
  EXPECT_EQ(failed.error().text().rfind("Failed to pull screenshot: ", 0), 0u);
  EXPECT_EQ(leftovers(), 0u);

  // A device path without an extension is pulled as ".jpg".
  write_file(device().root() / "sdcard/Ambrel/Screenshots/noext", "jpeg");
  // The log must be capturing before the pull, since the temporary file's name is only visible
  // there: the file is already deleted when the call returns.
  testsupport::TargetLog log("core::capture");
  auto bytes = ops().pull_screenshot("/sdcard/Ambrel/Screenshots/noext");
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  EXPECT_EQ(*bytes, "jpeg");
  const std::string text = log.text();
  const size_t at = text.find("mcp_screenshot_" + std::to_string(::getpid()) + "_");
  ASSERT_NE(at, std::string::npos) << text;
  // The search starts at the temporary name, so a ".jpg" earlier in the log cannot satisfy it.
  EXPECT_NE(text.find(".jpg", at), std::string::npos);
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(CaptureOpsStandin, RecordingStartsStopsAndPulls) {
  CaptureOperations o = ops();
  auto started = o.start_video_recording(1920, 1080, 10'000'000);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_EQ(*started, "Video recording started. Call stop_video_recording to stop and save.");
  EXPECT_EQ(device().state({"capture_recording"}), true);
  const auto lines = device().commands();
  // The parameters go out just before the last command, so they are in place when the recording
  // begins.
  EXPECT_EQ(lines[lines.size() - 2],
            "am startservice -n com.ambrel.zeltcam/.capture.CaptureService -a "
            "com.ambrel.zeltcam.SET_RECORDING_PARAMS --ei width 1920 --ei height 1080 --ei bitrate 10000000");

  TempDir out;
  // The trailing slash marks the target as a folder, so the recording keeps its device file name
  // inside it.
  const std::string pull_to = (out.path() / "clips").string() + "/";
  fs::create_directories(out.path() / "clips");
  auto video = o.stop_video_recording(pull_to);
  ASSERT_TRUE(video.has_value()) << video.error().message();
  EXPECT_EQ(video->device_path.rfind("/sdcard/Ambrel/VideoShots/recording_", 0), 0u) << video->device_path;
  EXPECT_EQ(video->size, 5000u);
  const std::string name = fs::path(video->device_path).filename().string();
  EXPECT_EQ(video->local_path, (out.path() / "clips").string() + "/" + name);
  EXPECT_EQ(fs::file_size(out.path() / "clips" / name), 5000u);
}

TEST_F(CaptureOpsStandin, StoppingARecordingThatRecordedNothingReturnsNoOlderFile) {
  write_file(device().root() / "sdcard/Ambrel/VideoShots/yesterday.mp4", std::string(4000, 'v'));
  // No recording was started, so yesterday.mp4 is the only candidate and must be refused even
  // though it is not empty.
  auto video = ops().stop_video_recording(std::nullopt);
  ASSERT_FALSE(video.has_value()) << video->device_path;
  EXPECT_EQ(video.error().message(), "No video files found after recording");

  fs::remove(device().root() / "sdcard/Ambrel/VideoShots/yesterday.mp4");
  // An empty folder has to end in the same error as one holding only an older file.
  auto empty = ops().stop_video_recording(std::nullopt);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), CaptureError::Kind::NoVideoFound);
}

TEST_F(CaptureOpsStandin, RecordingParametersThatFailAreOnlyLogged) {
  // The scripted answer is tied to this exact command text, so its width, height and bitrate must
  // agree with the call to start_video_recording below.
  const std::string params =
      "am startservice -n com.ambrel.zeltcam/.capture.CaptureService -a com.ambrel.zeltcam.SET_RECORDING_PARAMS "
      "--ei width 640 --ei height 480 --ei bitrate 1000000";
  // Refused by the status, and by the activity manager's own line with
  // status 0: the recording starts, and its answer does not claim the
  // size and bitrate that were refused.
  for (const auto& [stream, status] : {std::pair{"stderr", 1}, std::pair{"stdout", 0}}) {
    SCOPED_TRACE(stream);
    ASSERT_TRUE(device()
                    .control({{"op", "command"}, {"command", params}, {stream, "Error: not supported\n"},
                              {"exit_code", status}})
                    .value("ok", false));
    // A new log for each pass, so the warning from the first refusal cannot satisfy the check for
    // the second.
    testsupport::TargetLog log("core::capture");
    auto started = ops().start_video_recording(640, 480, 1'000'000);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    EXPECT_EQ(*started, kRecordingStartedOwnSettings);
    EXPECT_NE(log.text().find("warning Failed to set recording params (may be optional): Error: not supported"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(device().state({"capture_recording"}), true);
  }
}

}  // namespace
}  // namespace qlix_lib::core::capture
