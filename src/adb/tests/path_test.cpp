#include "adb/path.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "constants.h"
#include "test_support/scoped_env.h"

namespace qlix_lib::adb {
namespace {

namespace fs = std::filesystem;
using qlix_lib::config::Settings;
using qlix_lib::test_support::ScopedEnv;

// A temporary directory with fake tools, a PATH of only that directory's
// bin/, and none of the variables the search reads.
class AdbPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qlix-adbpath-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    fs::create_directories(root_ / "bin");
    env_.set("PATH", (root_ / "bin").string());
    env_.set("HOME", (root_ / "home").string());
    env_.unset("QLIX_ADB_PATH");
    env_.unset("ANDROID_HOME");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Writes a shell script (or any text) with the given mode.
  fs::path script(const fs::path& relative, const std::string& body, mode_t mode = 0755) {
    fs::path p = root_ / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), mode);
    return p;
  }

  // Sources with no well-known location and a system lookup that answers `answer`.
  static AdbSearchSources sources(std::vector<fs::path> common, std::optional<std::string> answer) {
    return AdbSearchSources{std::move(common), [answer] { return answer; }};
  }

  fs::path root_;
  ScopedEnv env_;
};

TEST_F(AdbPathTest, ConfiguredExecutableWinsOverEverythingElse) {
  const fs::path configured = script("cfg/adb", "exit 0");
  const fs::path sdk_adb = script("sdk/platform-tools/adb", "exit 0");
  env_.set("ANDROID_HOME", (root_ / "sdk").string());
  bool looked_up = false;
  AdbSearchSources src{{sdk_adb}, [&] {
                         looked_up = true;
                         return std::optional<std::string>();
                       }};
  Settings s;
  s.adb_path = configured;
  auto found = find_adb(s, src);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, configured);
  EXPECT_FALSE(looked_up);

  // QLIX_ADB_PATH takes the place of the stored path.
  const fs::path from_env = script("env/adb", "exit 0");
  env_.set("QLIX_ADB_PATH", from_env.string());
  EXPECT_EQ(find_adb(s, src).value(), from_env);
}

TEST_F(AdbPathTest, RejectedConfiguredPathIsListedAndSearchGoesOn) {
  const fs::path sdk_adb = script("sdk/platform-tools/adb", "exit 0");
  struct Case {
    fs::path configured;
    std::string reason;
  };
  const Case cases[] = {
      {script("cfg/plain-adb", "exit 0", 0644), "file is not executable"},
      {root_ / "cfg" / "missing-adb", "file does not exist"},
      // A searchable directory is not an executable file.
      {root_ / "cfg", "file is not executable"},
      {fs::path(), "file does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured.string());
    ScopedEnv env;
    env.set("QLIX_ADB_PATH", c.configured.string());
    env.unset("ANDROID_HOME");
    auto not_found = find_adb(Settings{}, sources({}, std::nullopt));
    ASSERT_FALSE(not_found);
    EXPECT_EQ(not_found.error().kind(), AdbPathError::Kind::NotFound);
    EXPECT_EQ(not_found.error().tried_paths(),
              (std::vector<TriedPath>{{c.configured.string(), "from settings/QLIX_ADB_PATH: " + c.reason},
                                      {"adb", "not found in system PATH"}}));

    // A later source still answers.
    env.set("ANDROID_HOME", (root_ / "sdk").string());
    EXPECT_EQ(find_adb(Settings{}, sources({}, std::nullopt)).value(), sdk_adb);
  }
}

TEST_F(AdbPathTest, NothingFoundListsEveryLocationInOrder) {
  env_.set("ANDROID_HOME", (root_ / "no-sdk").string());
  const fs::path plain = script("common/plain", "exit 0", 0644);
  Settings s;
  s.adb_path = root_ / "gone";
  auto not_found = find_adb(s, sources({root_ / "common" / "missing", plain, fs::path()}, std::nullopt));
  ASSERT_FALSE(not_found);
  EXPECT_EQ(
      not_found.error().tried_paths(),
      (std::vector<TriedPath>{
          {(root_ / "gone").string(), "from settings/QLIX_ADB_PATH: file does not exist"},
          {(root_ / "no-sdk" / "platform-tools" / "adb").string(), "from ANDROID_HOME: not found or not executable"},
          {(root_ / "common" / "missing").string(), "common install location: not found"},
          {plain.string(), "common install location: not found"},
          {"", "common install location: not found"},
          {"adb", "not found in system PATH"},
      }));
  EXPECT_EQ(not_found.error().message(), adb_not_found_error(not_found.error().tried_paths()));
  EXPECT_FALSE(not_found.error().cause());
}

TEST_F(AdbPathTest, FirstExecutableCommonLocationWins) {
  const fs::path second = script("common/b/adb", "exit 0");
  const fs::path third = script("common/c/adb", "exit 0");
  auto found = find_adb(Settings{}, sources({root_ / "common/a/adb", second, third}, std::nullopt));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, second);
}

TEST_F(AdbPathTest, SystemPathAnswerIsTrimmedAndMustBeAnExecutableFile) {
  const fs::path exe = script("elsewhere/adb", "exit 0");
  const fs::path plain = script("elsewhere/plain-adb", "exit 0", 0644);
  struct Case {
    std::optional<std::string> answer;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {exe.string() + "\n", exe},
      {exe.string() + "\r\n", exe},
      {"  " + exe.string() + " \t\nsecond line\n", exe},
      {exe.string(), exe},
      {plain.string() + "\n", std::nullopt},  // exists but cannot run
      {(root_ / "elsewhere").string() + "\n", std::nullopt},
      {(root_ / "nothing").string() + "\n", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.answer));
    auto found = find_adb(Settings{}, sources({}, c.answer));
    if (c.want) {
      ASSERT_TRUE(found) << found.error().message();
      EXPECT_EQ(*found, *c.want);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().tried_paths(), (std::vector<TriedPath>{{"adb", "not found in system PATH"}}));
    }
  }
}

TEST_F(AdbPathTest, HostLookupRunsWhichWithATimeLimit) {
  const fs::path exe = script("elsewhere/adb", "exit 0");
  struct Case {
    std::string which_body;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"[ \"$1\" = adb ] && echo " + exe.string(), exe.string() + "\n"},
      {"echo " + exe.string() + "; exit 1", std::nullopt},
      {"exec /bin/sleep 30", std::nullopt},  // killed at the time limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.which_body);
    script("bin/which", c.which_body);
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::string> got = host_search_sources(std::chrono::milliseconds(300)).system_path_lookup();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(got, c.want);
  }
  fs::remove(root_ / "bin" / "which");
  EXPECT_EQ(host_search_sources().system_path_lookup(), std::nullopt);  // no `which` at all

  // Through the whole search.
  script("bin/which", "echo " + exe.string());
  AdbSearchSources src = host_search_sources(std::chrono::milliseconds(2000));
  src.common_paths.clear();
  EXPECT_EQ(find_adb(Settings{}, src).value(), exe);
}

TEST_F(AdbPathTest, VerifyReturnsTheFirstLineOfTheVersionOutput) {
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"[ \"$1\" = version ] || exit 3\nprintf 'Android Debug Bridge version 1.0.41\\r\\nVersion 34.0.4\\n'",
       "Android Debug Bridge version 1.0.41"},
      {"printf '  padded  \\n'", "  padded  "},
      {"printf 'no newline'", "no newline"},
      {"printf '\\nsecond\\n'", ""},
      {"exit 0", "Unknown version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const fs::path adb = script("fake/adb", c.body);
    auto version = verify_adb(adb);
    ASSERT_TRUE(version) << version.error().message();
    EXPECT_EQ(*version, c.want);
  }
}

TEST_F(AdbPathTest, VerifyFailures) {
  const fs::path failing = script("fake/failing", "echo 'cannot connect' >&2\nexit 1");
  auto failed = verify_adb(failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), AdbPathError::Kind::VersionCheckFailed);
  EXPECT_EQ(failed.error().message(), "ADB at " + failing.string() + " returned error: cannot connect\n");
  EXPECT_FALSE(failed.error().cause());

  const fs::path missing = root_ / "no" / "adb";
  auto not_started = verify_adb(missing);
  ASSERT_FALSE(not_started);
  EXPECT_EQ(not_started.error().kind(), AdbPathError::Kind::ExecutionFailed);
  EXPECT_EQ(not_started.error().message(),
            "Failed to execute ADB at " + missing.string() + ": No such file or directory (os error 2)");
  ASSERT_TRUE(not_started.error().cause());
  EXPECT_EQ(not_started.error().cause()->message(), "No such file or directory (os error 2)");

  const fs::path hanging = script("fake/hanging", "exec /bin/sleep 30");
  const auto start = std::chrono::steady_clock::now();
  auto timed_out = verify_adb(hanging, std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind(), AdbPathError::Kind::VersionCheckFailed);
  EXPECT_EQ(
      timed_out.error().message(),
      "ADB at " + hanging.string() + " returned error: the version query did not finish within 300 ms and was stopped");
}

TEST_F(AdbPathTest, MessagesOfEachVariant) {
  EXPECT_EQ(AdbPathError::configured_path_invalid("/x/adb", "gone").message(),
            "ADB path configured but invalid: /x/adb\nReason: gone");
  EXPECT_EQ(AdbPathError::version_check_failed("/x/adb", "bad").message(), "ADB at /x/adb returned error: bad");
  EXPECT_EQ(AdbPathError::not_found({{"adb", "r"}}).debug(),
            "NotFound { tried_paths: [TriedPath { path: \"adb\", reason: \"r\" }] }");
}

TEST_F(AdbPathTest, NotFoundReportGolden) {
  const std::string advice =
      "To fix this:\n"
      "  \u2022 Install Tessarine (PZRK) from\n"
      "    " +
      constants::adb_setup_docs_url() +
      "\n"
      "  \u2022 Or install Android SDK Platform Tools and add adb to your $PATH\n"
      "  \u2022 Or set QLIX_ADB_PATH environment variable to your ADB binary path\n"
      "  \u2022 Or use `qlix config set adb-path <PATH>` to set the path for adb commands in your qlix config.";
  EXPECT_EQ(adb_not_found_error(
                {{"/usr/bin/adb", "common install location: not found"}, {"adb", "not found in system PATH"}}),
            "ADB executable not found.\n\n"
            "Locations checked:\n"
            "  \u2022 /usr/bin/adb - common install location: not found\n"
            "  \u2022 adb - not found in system PATH\n"
            "\n" +
                advice);
  EXPECT_EQ(adb_not_found_error({}), "ADB executable not found.\n\n" + advice);
}

}  // namespace
}  // namespace qlix_lib::adb
