// The device runner's judgement: how a run ended becomes a result or the
// device's words, never a blank. A shell stands in for the adb program, so
// each case says exactly how the command ends.
#include "adb/runner.h"

#include <gtest/gtest.h>

namespace qlix_lib::adb {
namespace {

DeviceRunner shell_runner(std::optional<std::string> serial = std::nullopt) {
  return DeviceRunner::program(AdbTarget{"/bin/sh", std::move(serial), {}}, "test");
}

TEST(DeviceRunner, JudgesEveryWayARunEnds) {
  struct Case {
    const char* script;
    int status;
    AdbError::Kind kind;
    const char* words;
  };
  const Case cases[] = {
      {"echo 'rstest: refused' >&2; exit 1", 1, AdbError::Kind::CommandFailed, "rstest: refused"},
      {"exit 1", 1, AdbError::Kind::CommandFailed, "the command exited with status 1 and printed nothing"},
      {"echo 'Failure [INSTALL_FAILED_OLDER_SDK]'; exit 1", 1, AdbError::Kind::CommandFailed,
       "Failure [INSTALL_FAILED_OLDER_SDK]"},
      {"echo 'java.lang.SecurityException' >&2; exit 255", 255, AdbError::Kind::CommandFailed,
       "java.lang.SecurityException"},
      {"echo 'sh: rstest: inaccessible or not found' >&2; exit 127", 127, AdbError::Kind::CommandFailed,
       "sh: rstest: inaccessible or not found"},
      {"echo 'error: more than one device/emulator' >&2; exit 1", 1, AdbError::Kind::MultipleDevices, ""},
      {"kill -TERM $$", 128 + 15, AdbError::Kind::CommandFailed,
       "the command exited with status 143 and printed nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto seen = shell_runner().run_status({"-c", c.script});
    ASSERT_TRUE(seen) << seen.error().message();
    EXPECT_EQ(seen->status, c.status);
    EXPECT_FALSE(seen->success());
    auto judged = shell_runner().run({"-c", c.script});
    ASSERT_FALSE(judged.has_value());
    EXPECT_EQ(judged.error().kind(), c.kind);
    if (c.kind == AdbError::Kind::CommandFailed) {
      EXPECT_EQ(judged.error().text(), c.words);
    }
    EXPECT_FALSE(shell_runner().output({"-c", c.script}).has_value());
  }
}

TEST(DeviceRunner, ASuccessIsItsOutput) {
  auto out = shell_runner().output({"-c", "printf 'a\\nb'; echo noise >&2"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "a\nb");
}

TEST(DeviceRunner, ACutStreamIsNeverASuccess) {
  DeviceRun run;
  run.stdout_data = "level: 4";
  run.cut = true;
  EXPECT_FALSE(run.success());
  // What arrived is no word of the device's on its own: the cut is named.
  EXPECT_EQ(run.words(),
            "the device output may be incomplete: the stream ended before the command's exit status; it printed: "
            "level: 4");
  // The built-in client's own note is kept as it is.
  run.stderr_data = "qlix: the device output may be incomplete: connection closed\n";
  EXPECT_EQ(run.words(), "qlix: the device output may be incomplete: connection closed");
  run.stderr_data.clear();
  run.stdout_data.clear();
  EXPECT_NE(run.words().find("incomplete"), std::string::npos) << run.words();
  EXPECT_EQ(run_failure(run).kind(), AdbError::Kind::CommandFailed);
}

TEST(DeviceRunner, RefusesASerialThatReadsAsAnOptionAndAProgramThatIsMissing) {
  auto refused = shell_runner("-x").run_status({"-c", "exit 0"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("cannot begin with '-'"), std::string::npos);
  auto missing = DeviceRunner::program(AdbTarget{"/nonexistent/adb", std::nullopt, {}}).run_status({"devices"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), AdbError::Kind::IoError);
}

TEST(DeviceRunner, ATimeLimitEndsTheRun) {
  auto r = shell_runner().limit_time(std::chrono::milliseconds(200)).run_status({"-c", "sleep 30"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), AdbError::Kind::IoError);
}

}  // namespace
}  // namespace qlix_lib::adb
