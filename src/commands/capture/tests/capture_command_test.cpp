// The `capture` group: the checked bit rate, the image type of the bytes,
// the grammar, and the screenshot flow with its wait shortened (a fake adb
// whose headset never writes the file).
#include "commands/capture/capture.h"

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>

#include "cli/cli.h"
#include "core/tests/feature_standin.h"
#include "test_support/marked_shell.h"
#include "test_support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using qlix_lib::commands::capture::CaptureCommand;
using qlix_lib::core::feature_tests::TempDir;
using qlix_lib::core::feature_tests::write_file;
using namespace qlix_lib::commands::capture;
using namespace std::chrono_literals;

// Parses through the full command tree, with the error text captured to keep it out of the test
// output. `code`, when given, is set even if no command results.
std::optional<CaptureCommand> parse(const std::vector<std::string>& args, int* code = nullptr) {
  auto root = qlix_lib::cli::Cli::command_tree();
  qlix_lib::cli::prepare_for_parsing(*root);
  testing::internal::CaptureStderr();
  auto outcome = qlix_lib::cli::parse_command_line(*root, args);
  testing::internal::GetCapturedStderr();
  if (code) *code = outcome.exit_code;
  if (!outcome.cli || !outcome.cli->command) return std::nullopt;
  return std::any_cast<CaptureCommand>(outcome.cli->command->payload);
}

TEST(CaptureCommandBitrate, CheckedMultiplication) {
  EXPECT_EQ(bitrate_bits_per_second(10), 10'000'000u);
  EXPECT_EQ(bitrate_bits_per_second(0), 0u);
  // 4294 is the last whole number of megabits that fits: 4,294,000,000 is under 4,294,967,295, and
  // one more passes it.
  EXPECT_EQ(bitrate_bits_per_second(kMaxBitrateMbps), 4'294'000'000u);
  // Regression: 4295 Mbps wrapped to 32 bits became 32,704 bits per second.
  EXPECT_EQ(bitrate_bits_per_second(kMaxBitrateMbps + 1), std::nullopt);
  EXPECT_EQ(bitrate_bits_per_second(UINT32_MAX), std::nullopt);
}

TEST(CaptureCommandImage, ExtensionFollowsTheBytes) {
  // The lengths are given because the bytes contain zeros: a string built from the bare literal
  // would end at the first one.
  EXPECT_EQ(image_extension(std::string("\xff\xd8\xff\xe0\0\x10JFIF", 10)), "jpg");
  EXPECT_EQ(image_extension(std::string("\x89PNG\r\n\x1a\n\0\0", 10)), "png");
  EXPECT_EQ(image_extension("GIF89a"), std::nullopt);
  EXPECT_EQ(image_extension(""), std::nullopt);
  // Two of the three JPEG signature bytes are not enough to name a type.
  EXPECT_EQ(image_extension("\xff\xd8"), std::nullopt);
  EXPECT_TRUE(
      std::regex_match(default_screenshot_name("\xff\xd8\xff"), std::regex("screenshot_[0-9]{8}_[0-9]{6}\\.jpg")));
  // Bytes of no known type still need a file name, and they get the png extension.
  EXPECT_TRUE(
      std::regex_match(default_screenshot_name("not an image"), std::regex("screenshot_[0-9]{8}_[0-9]{6}\\.png")));
}

// Shots of one second under the default name: each keeps its own file, and a
// file already there is never replaced.
TEST(CaptureCommandImage, ShotsOfOneSecondKeepEveryFile) {
  TempDir dir;
  const std::string name = (dir.path() / "screenshot_20250101_120000.png").string();
  std::vector<std::string> taken;
  // The first write takes the plain name, the second finds it taken and gets _2, the third passes
  // over both and gets _3.
  for (const char* bytes : {"one", "two", "three"}) {
    auto written = save_new_screenshot(name, bytes);
    ASSERT_TRUE(written) << written.error().message();
    taken.push_back(*written);
  }
  const std::string stem = (dir.path() / "screenshot_20250101_120000").string();
  EXPECT_EQ(taken, (std::vector<std::string>{name, stem + "_2.png", stem + "_3.png"}));
  EXPECT_EQ(qlix_lib::core::feature_tests::read_file(name), "one");
  EXPECT_EQ(qlix_lib::core::feature_tests::read_file(stem + "_2.png"), "two");
  EXPECT_EQ(qlix_lib::core::feature_tests::read_file(stem + "_3.png"), "three");
  // Nothing else is left in the folder (no temporary file).
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

TEST(CaptureCommandGrammar, DefaultsAndLimits) {
  auto shot = parse({"capture", "screenshot"});
  ASSERT_TRUE(shot);
  // A bare `screenshot` has to equal a default-constructed record, which ties the sizes passed in
  // `declare` to the defaults in the struct. Changing one without the other fails here.
  EXPECT_EQ(*shot, CaptureCommand{});
  auto start = parse({"capture", "video", "start"});
  ASSERT_TRUE(start);
  EXPECT_EQ(start->kind, CaptureCommand::Kind::VideoStart);
  EXPECT_EQ(start->width, 1920u);
  EXPECT_EQ(start->height, 1080u);
  EXPECT_EQ(start->bitrate, 10u);
  auto stop = parse({"capture", "video", "stop", "-p", "out/"});
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->pull, "out/");
  // The grammar takes any text as the method and the largest 32-bit number as the width; neither
  // is judged before the command runs.
  auto method = parse({"capture", "screenshot", "--method", "Zeltcam", "-o", "a.png", "--width", "4294967295"});
  ASSERT_TRUE(method);
  EXPECT_EQ(method->method, "Zeltcam");  // checked by the handler
  EXPECT_EQ(method->width, 4294967295u);
  // 4295 is one above the bit rate limit and 4294967296 one above the largest 32-bit number. The
  // last two lines stop short of a subcommand, which both `capture` and `video` require.
  for (auto bad : {std::vector<std::string>{"capture", "video", "start", "--bitrate", "4295"},
                   {"capture", "screenshot", "--width", "4294967296"},
                   {"capture", "screenshot", "--height", "-1"},
                   {"capture", "video"},
                   {"capture"}}) {
    int code = 0;
    EXPECT_FALSE(parse(bad, &code));
    EXPECT_EQ(code, 2);
  }
}

// A fake adb: the headset's folders stay empty, so no screenshot ever
// appears; every run is counted.
class CaptureCommandFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    adb_ = dir_.path() / "bin" / "adb";
    // The script appends one line to a file beside itself on each run and exits with 0, so the
    // operations see an adb that works but lists no screenshot.
    write_file(adb_, std::string("#!/bin/sh\n") + qlix_lib::test_support::kUnmarkArguments +
                         "echo run >> \"$(dirname \"$0\")/runs\"\nend_marked 0\nexit 0\n");
    ::chmod(adb_.c_str(), 0755);
    // Points the program at the fake adb and at a configuration folder inside the temporary one,
    // so a default device stored on the computer running the tests plays no part.
    env_.set("QLIX_ADB_PATH", adb_.string()).set("QLIX_CONFIG_DIR", (dir_.path() / "config").string());
  }
  int runs() const {
    // The file does not exist until the first run, so a failed read counts as zero runs.
    auto text = qlix_lib::core::feature_tests::read_file(dir_.path() / "bin" / "runs").value_or("");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  // A run with `device` as its --device option, printing to `out`.
  static qlix_lib::core::Context::Options run_on(std::optional<std::string> device, std::ostream& out) {
    qlix_lib::core::Context::Options options;
    options.device = std::move(device);
    // Only the address is kept, so the stream has to outlive the context made from these options.
    options.out = &out;
    return options;
  }
  // Declared first and therefore destroyed last: the environment settings that point into this
  // folder go before it does.
  TempDir dir_;
  fs::path adb_;
  qlix_lib::test_support::ScopedEnv env_;
};

TEST_F(CaptureCommandFlow, ScreenshotWaitEndsAtTheShortenedDeadline) {
  // Shortens the wait to 200 ms with a look every 50 ms, so that the test reaches the deadline
  // quickly.
  qlix_lib::core::capture::CaptureTimings timings;
  timings.screenshot_timeout = 200ms;
  timings.screenshot_poll = 50ms;
  CaptureCommand cmd;
  cmd.output = (dir_.path() / "never.jpg").string();
  std::ostringstream out;
  qlix_lib::core::Context on_ser1(run_on("SER1", out));
  const auto start = std::chrono::steady_clock::now();
  auto r = handle_capture_command(cmd, on_ser1, timings);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().report(),
            "Error: Failed to capture screenshot\n\nCaused by:\n    No fresh screenshot file found after capture\n");
  // The progress line comes before the wait and no "saved" line follows it.
  EXPECT_EQ(out.str(), "Capturing screenshot...\n");
  // A generous bound for a 200 ms deadline: it leaves room for starting processes on a slow
  // machine, yet fails if the shortened timings are not applied.
  EXPECT_LT(took, 5s);
  // One look before, the request, then looks until the deadline.
  EXPECT_GE(runs(), 3);
  EXPECT_FALSE(fs::exists(dir_.path() / "never.jpg"));

  CaptureCommand bad;
  bad.method = "Zeltcam";
  // The first half of the test has already added to the count, so the refusal is measured against
  // the count at this point: an unchanged number means adb was not started for it.
  const int before = runs();
  qlix_lib::core::Context any_device(run_on(std::nullopt, out));
  auto refused = handle_capture_command(bad, any_device, timings);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().report(), "Error: Invalid capture method: Zeltcam\n");
  EXPECT_EQ(runs(), before);
}

TEST_F(CaptureCommandFlow, OverflowingBitrateSendsNothing) {
  // The record is built by hand because the grammar would refuse 5000. That reaches the handler's
  // own check: 5000 Mbps is 5,000,000,000 bits per second, more than 32 bits hold.
  CaptureCommand cmd;
  cmd.kind = CaptureCommand::Kind::VideoStart;
  cmd.width = 1920;
  cmd.height = 1080;
  cmd.bitrate = 5000;
  std::ostringstream out;
  qlix_lib::core::Context context(run_on(std::nullopt, out));
  auto r = handle_capture_command(cmd, context);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().report(),
            "Error: Failed to start video recording\n\nCaused by:\n    Video bitrate must be at most 4294 Mbps, got "
            "5000\n");
  // Zero runs shows that the rate is refused before any adb process starts, not after a failed
  // request.
  EXPECT_EQ(runs(), 0);
}

}  // namespace
