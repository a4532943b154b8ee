#include "main/dispatcher.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "telemetry/telemetry.h"

namespace qlix_lib {
namespace {

cli::Commands cmd(std::string name, std::vector<std::string> path = {}, std::any payload = {}) {
  return cli::Commands{std::move(name), std::move(path), std::move(payload)};
}

TEST(DispatcherTest, CommandNames) {
  struct Case {
    cli::Commands command;
    std::string name;
  } cases[] = {
      {cmd("device", {"list"}), "device:list"},
      {cmd("config", {"get-adb-path"}), "config:get-adb-path"},
      {cmd("device", {"configure-testing", "restore"}), "device:configure-testing:restore"},
      {cmd("unity", {"editors", "add-modules"}), "unity:editors:add-modules"},
      {cmd("audio", {"mute"}), "audio"},
      {cmd("perf", {"capture"}), "perf"},
      {cmd("self-update"), "self-update"},
      {cmd("log", {}, cli::LogArgs{}), "log"},
      {cmd("shell", {}, cli::ShellArgs{}), "shell"},
      {cmd("telemetry", {"about"}), "telemetry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get_command_name(c.command), c.name);
  }
}

TEST(DispatcherTest, RequestDescriptions) {
  struct Case {
    cli::Commands command;
    std::string json;
  } cases[] = {
      {cmd("device", {"list"}), R"({"command":"device","subcommand":"list"})"},
      {cmd("device", {"configure-testing", "restore"}),
       R"({"command":"device","subcommand":"configure-testing:restore"})"},
      {cmd("log", {}, cli::LogArgs{50, "MyTag", std::nullopt, false}),
       R"({"clear":false,"command":"log","level":null,"lines":50,"tag":"MyTag"})"},
      {cmd("log", {}, cli::LogArgs{}), R"({"clear":false,"command":"log","level":null,"lines":100,"tag":null})"},
      {cmd("self-update"), R"({"command":"self-update"})"},
      {cmd("xxvscode", {"session-start"}), R"({"command":"xxvscode"})"},
      {cmd("audio", {"set"}), R"({"command":"audio"})"},
      // Shell words may hold secrets: only the program and option names stay.
      {cmd("shell", {}, cli::ShellArgs{{"ls", "-l", "/sdcard"}}),
       R"({"args":["ls","-l","<text:7>"],"command":"shell"})"},
      {cmd("shell", {}, cli::ShellArgs{{"am", "start", "--password=hunter2", "--es", "token", "abc"}}),
       R"({"args":["am","<text:5>","<text:18>","--es","<text:5>","<text:3>"],"command":"shell"})"},
      {cmd("shell", {}, cli::ShellArgs{{"echo secret"}}), R"({"args":["<text:11>"],"command":"shell"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(build_request_json(c.command), c.json);
  }
  // A text that is not UTF-8 cannot be serialised: the description is left out.
  EXPECT_EQ(build_request_json(cmd("log", {}, cli::LogArgs{1, std::string("\xff"), std::nullopt, false})),
            std::nullopt);
}

TEST(DispatcherTest, DurationIsTruncatedToWholeMilliseconds) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(duration_millis(nanoseconds(1'999'900'000)), 1999u);
  EXPECT_EQ(duration_millis(nanoseconds(999'999)), 0u);
  EXPECT_EQ(duration_millis(nanoseconds(0)), 0u);
  EXPECT_EQ(duration_millis(nanoseconds(-5)), 0u);
  EXPECT_EQ(duration_millis(nanoseconds(std::numeric_limits<std::int64_t>::max())), 9'223'372'036'854u);
}

// Records into a real event store in a private folder, with consent given.
class DispatcherRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dispatcher-test-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    telemetry::reset_for_tests();
    telemetry::initialize_telemetry_for_tests(dir_);
  }
  void TearDown() override {
    telemetry::reset_for_tests();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
  core::Context context_;
};

TEST_F(DispatcherRunTest, SelfUpdatePrintsTheNoticeAndRecordsSuccess) {
  ::testing::internal::CaptureStdout();
  auto outcome = run_command(cmd("self-update"), context_, true);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(out.size(), 131u);
  EXPECT_EQ(out, cli::kSelfUpdateNotice);
  auto events = telemetry::recorded_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_cmd, "cli:self-update");
  EXPECT_EQ(events[0].event_result, "SUCCESS");
  EXPECT_EQ(events[0].event_request_json, R"({"command":"self-update"})");
  EXPECT_EQ(events[0].error_message, std::nullopt);
}

TEST_F(DispatcherRunTest, AFailureIsRecordedWithItsOutermostMessage) {
  auto outcome = run_command(cmd("device", {"info"}), context_, true);
  ASSERT_FALSE(outcome.has_value());
  auto events = telemetry::recorded_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_cmd, "cli:device:info");
  EXPECT_EQ(events[0].event_result, "FAILURE");
  EXPECT_EQ(events[0].error_message, outcome.error().message());
}

TEST_F(DispatcherRunTest, NothingIsRecordedWhenTelemetryIsOff) {
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(run_command(cmd("self-update"), context_, false).has_value());
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(telemetry::recorded_events().empty());
}

// Regression: failures of the telemetry and bridge commands used to go
// unrecorded; every command is recorded with its real outcome.
TEST_F(DispatcherRunTest, FailuresOfEveryCommandAreRecorded) {
  EXPECT_FALSE(run_command(cmd("xxzoptra"), context_, true).has_value());
  auto events = telemetry::recorded_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_cmd, "cli:xxzoptra");
  EXPECT_EQ(events[0].event_result, "FAILURE");
  EXPECT_TRUE(events[0].error_message.has_value());
}

}  // namespace
}  // namespace qlix_lib
