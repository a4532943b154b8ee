// The device runner's judgement: how a run ended becomes a result or the
// device's words, never a blank. A shell stands in for the adb program, so
// each case says exactly how the command ends.
#include "adb/runner.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "adb/tests/adb_test_support.h"

namespace qlix_lib::adb {
namespace {

DeviceRunner shell_runner(std::optional<std::string> serial = std::nullopt) {
  return DeviceRunner::program(AdbTarget{"/bin/sh", std::move(serial), {}}, "test");
}

// An adb whose device shell is this machine's: "shell LINE" runs the line
// (marked, as the runner sends it) in sh. Some serials name a headset it
// cannot reach, answered in adb's own words before anything runs.
class DeviceShellAdb {
 public:
  DeviceShellAdb() {
    testsupport::write_file(path_,
                            "#!/bin/sh\n"
                            "case \"$1 $2\" in\n"
                            "  '-s gone') echo \"adb: device 'gone' not found\" >&2; exit 1;;\n"
                            "  '-s off') echo 'error: device offline' >&2; exit 1;;\n"
                            "  '-s locked') echo 'error: device unauthorized.' >&2; exit 1;;\n"
                            "  '-s many') echo 'error: more than one device/emulator' >&2; exit 1;;\n"
                            "esac\n"
                            "for a in \"$@\"; do last=$a; done\n"
                            "exec sh -c \"$last\"\n");
    ::chmod(path_.c_str(), 0755);
  }
  DeviceRunner runner(std::optional<std::string> serial = std::nullopt) const {
    return DeviceRunner::program(AdbTarget{path_.string(), std::move(serial), {}}, "test");
  }

 private:
  testsupport::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "adb";
};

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

// A device shell line runs with its end marked: its status is the device
// command's, and adb's own refusal keeps its kind (regression: a marked line
// adb could not send read as a stream cut, as a plain failure).
TEST(DeviceRunner, JudgesEveryWayAMarkedShellLineEnds) {
  const DeviceShellAdb adb;
  struct Case {
    const char* serial;
    const char* line;
    int status;  // -1: an error of `kind`
    AdbError::Kind kind;
    const char* out;
  };
  const Case cases[] = {
      {"gone", "echo hi", -1, AdbError::Kind::DeviceNotFound, ""},
      {"off", "echo hi", -1, AdbError::Kind::Offline, ""},
      {"locked", "echo hi", -1, AdbError::Kind::Unauthorized, ""},
      {"many", "echo hi", -1, AdbError::Kind::MultipleDevices, ""},
      {"S1", "echo 'rstest: refused' >&2; exit 3", 3, AdbError::Kind::CommandFailed, ""},
      {"S1", "printf 60000", 0, AdbError::Kind::CommandFailed, "60000"},
      {"S1", "exit 1; echo never", 1, AdbError::Kind::CommandFailed, ""},
      // A job left writing in the background: the status is the command's,
      // and its output is all there, without the marker.
      {"S1", "(sleep 0.3; echo late) & echo now", 0, AdbError::Kind::CommandFailed, "now\nlate\n"},
      {"S1", "(sleep 0.3; echo late) & echo now; exit 4", 4, AdbError::Kind::CommandFailed, "now\nlate\n"},
      // A blank line is no command, as an empty one (regression: wrapped as
      // "( )", a syntax error read as a cut).
      {"S1", " ", 0, AdbError::Kind::CommandFailed, ""},
      {"S1", "", 0, AdbError::Kind::CommandFailed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.serial) + ": " + c.line);
    auto seen = adb.runner(std::string(c.serial)).run_status({"shell", c.line});
    ASSERT_TRUE(seen) << seen.error().message();
    EXPECT_FALSE(seen->cut) << seen->err();
    EXPECT_EQ(seen->err().find("may be incomplete"), std::string::npos) << seen->err();
    EXPECT_EQ(seen->out().find("~end"), std::string::npos) << seen->out();
    auto judged = adb.runner(std::string(c.serial)).run({"shell", c.line});
    if (c.status < 0) {
      EXPECT_NE(seen->status, 0);
      ASSERT_FALSE(judged.has_value());
      EXPECT_EQ(judged.error().kind(), c.kind) << judged.error().message();
      continue;
    }
    EXPECT_EQ(seen->status, c.status);
    EXPECT_EQ(seen->out(), c.out);
    EXPECT_EQ(judged.has_value(), c.status == 0);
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
