/*
 * Checks the platform helpers against the real system: environment lookup, user directories, the
 * process list, signals and the launching of a URL opener. Each test gets its own temporary folder
 * and an environment guard from the fixture. Tests redirect the helpers by changing variables such
 * as HOME, PATH and QLIX_OPENER through the guard, and put small shell scripts in the folder to
 * play the opener. The folder is removed in TearDown; the variables are put back afterwards, when
 * the fixture object is destroyed.
 */
#include "utils/platform.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "utils/subprocess.h"

namespace qlix_lib::utils::platform {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // Only the first call for a name saves the old value, so a test may set a variable repeatedly
  // and still get back what was there before. Passing nullopt removes the variable. The old text
  // is copied because a later setenv may invalidate the pointer from getenv.
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  // A nullopt entry records that the variable did not exist, so the destructor unsets it instead
  // of leaving it empty.
  std::map<std::string, std::optional<std::string>> saved_;
};

class PlatformTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer and not a
    // temporary string.
    std::string templ = (fs::temp_directory_path() / "qlix-platform-XXXXXX").string();
    dir_ = mkdtemp(templ.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // An executable script in the temporary folder.
  fs::path script(const std::string& name, const std::string& body) {
    fs::path p = dir_ / name;
    // The unnamed stream is closed at the end of this statement, so the script is completely
    // written before it can be run.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

  fs::path dir_;
  ScopedEnv env_;
};

TEST_F(PlatformTest, EnvVar) {
  env_.set("QLIX_PLATFORM_TEST", "value");
  EXPECT_EQ(env_var("QLIX_PLATFORM_TEST"), "value");
  env_.set("QLIX_PLATFORM_TEST", "");
  EXPECT_EQ(env_var("QLIX_PLATFORM_TEST"), "");
  // A value that is not valid UTF-8 reads as if the variable were missing, whereas the empty value
  // above is still returned as a value.
  env_.set("QLIX_PLATFORM_TEST", "bad\xFF");
  EXPECT_EQ(env_var("QLIX_PLATFORM_TEST"), std::nullopt);
  env_.set("QLIX_PLATFORM_TEST", std::nullopt);
  EXPECT_EQ(env_var("QLIX_PLATFORM_TEST"), std::nullopt);
}

TEST_F(PlatformTest, HomeAndDataDirectories) {
  // With HOME inside the temporary folder, all expected paths can be built from dir_. The platform
  // is an argument, so both layouts are checked on whichever host runs the test.
  env_.set("HOME", dir_.string());
  env_.set("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(home_dir(), dir_);
  EXPECT_EQ(data_dir(HostPlatform::MacOS), dir_ / "Library" / "Application Support");
  EXPECT_EQ(data_dir(HostPlatform::Linux), dir_ / ".local" / "share");

  env_.set("XDG_DATA_HOME", (dir_ / "xdg").string());
  EXPECT_EQ(data_dir(HostPlatform::Linux), dir_ / "xdg");
  EXPECT_EQ(data_dir(HostPlatform::MacOS), dir_ / "Library" / "Application Support");  // not consulted there
  env_.set("XDG_DATA_HOME", "relative/xdg");                                           // ignored unless absolute
  EXPECT_EQ(data_dir(HostPlatform::Linux), dir_ / ".local" / "share");
  env_.set("XDG_DATA_HOME", "");
  EXPECT_EQ(data_dir(HostPlatform::Linux), dir_ / ".local" / "share");

  env_.set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(config_dir(HostPlatform::Linux), dir_ / ".config");
  EXPECT_EQ(config_dir(HostPlatform::MacOS), dir_ / "Library" / "Application Support");
  env_.set("XDG_CONFIG_HOME", (dir_ / "xdgc").string());
  EXPECT_EQ(config_dir(HostPlatform::Linux), dir_ / "xdgc");
  EXPECT_EQ(config_dir(HostPlatform::MacOS), dir_ / "Library" / "Application Support");
  env_.set("XDG_CONFIG_HOME", "relative");
  EXPECT_EQ(config_dir(HostPlatform::Linux), dir_ / ".config");

  // An empty HOME falls back to the user database.
  env_.set("HOME", "");
  auto home = home_dir();
  ASSERT_TRUE(home);
  EXPECT_FALSE(home->empty());
  // HOME was dir_ until just now, so an answer remembered from the earlier calls would fail here.
  EXPECT_NE(*home, dir_);
}

TEST_F(PlatformTest, CurrentExeAndProcessList) {
  auto exe = current_exe();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_TRUE(fs::exists(*exe));

  // Without this flag the test would pass if the list left out the current process.
  bool found_self = false;
  for (const ProcessInfo& p : list_processes()) {
    if (p.pid == getpid()) {
      found_self = true;
      EXPECT_EQ(p.executable, *exe);
      EXPECT_FALSE(p.name.empty());
      EXPECT_EQ(p.name.find('\n'), std::string::npos);
      // Searching backwards from position 0 can match only at the start, so this accepts a
      // shortened name as a prefix of the file name.
      EXPECT_EQ(exe->filename().string().rfind(p.name, 0), 0u) << p.name;  // comm is cut at 15 bytes
    }
  }
  EXPECT_TRUE(found_self);
}

TEST_F(PlatformTest, TerminateAndAliveness) {
  auto child = Subprocess::spawn({"sleep", "30"});
  ASSERT_TRUE(child);
  EXPECT_TRUE(process_alive(child->pid()));
  EXPECT_TRUE(terminate_process(child->pid()));
  // The limit is well below the 30 seconds of sleep, so a status in time means that the signal
  // ended the child.
  auto status = child->wait({}, std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGTERM);
  // Has to follow wait: a child that has ended keeps its pid until its parent collects the status.
  EXPECT_FALSE(process_alive(child->pid()));
  EXPECT_FALSE(terminate_process(child->pid()));
  // Never a process group or every process.
  EXPECT_FALSE(terminate_process(0));
  // For kill(), 0 means the caller's own process group and -1 every process it may signal, so
  // passing either on could end the test run itself.
  EXPECT_FALSE(terminate_process(-1));
  EXPECT_FALSE(process_alive(0));
}

TEST_F(PlatformTest, OpenUrlRunsTheOpener) {
  const fs::path log = dir_ / "opened";
  // The opener leaves a process behind that holds its output: open_url must
  // return when the opener itself has ended.
  script("xdg-open", "printf '%s' \"$1\" > '" + log.string() + "'\nsleep 5 &\n");
  // Both scripts write to the same log; the "mac:" prefix tells which of them ran.
  script("open", "printf 'mac:%s' \"$1\" > '" + log.string() + "'\n");
  env_.set("QLIX_OPENER", std::nullopt);
  // The folder comes first so that its scripts win over installed openers. The system folders stay
  // because the script needs sleep.
  env_.set("PATH", dir_.string() + ":/usr/bin:/bin");

  auto start = std::chrono::steady_clock::now();
  // The space and the question mark must reach the opener unchanged within one argument.
  auto r = open_url("https://example.invalid/a b?c=1", HostPlatform::Linux);
  ASSERT_TRUE(r) << r.error().message();
  // The leftover process holds the output for 5 seconds, so waiting for it to close would exceed
  // this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  std::string opened;
  std::getline(std::ifstream(log), opened);
  EXPECT_EQ(opened, "https://example.invalid/a b?c=1");

  ASSERT_TRUE(open_url("/some/file", HostPlatform::MacOS));
  std::getline(std::ifstream(log), opened);
  EXPECT_EQ(opened, "mac:/some/file");

  // QLIX_OPENER replaces both.
  fs::path custom = script("custom-opener", "printf 'custom:%s' \"$1\" > '" + log.string() + "'\n");
  env_.set("QLIX_OPENER", custom.string());
  ASSERT_TRUE(open_url("x", HostPlatform::MacOS));
  std::getline(std::ifstream(log), opened);
  EXPECT_EQ(opened, "custom:x");
}

TEST_F(PlatformTest, OpenUrlFailures) {
  fs::path failing = script("failing-opener", "exit 4\n");
  env_.set("QLIX_OPENER", failing.string());
  auto r = open_url("https://example.invalid", HostPlatform::Linux);
  ASSERT_FALSE(r);
  // The message names the target, the opener as configured and its exit status.
  EXPECT_EQ(r.error().message(), "Failed to open https://example.invalid: " + failing.string() + " exited 4");

  // The override has to go first, or the failing script would be used again and PATH never
  // searched for xdg-open.
  env_.set("QLIX_OPENER", std::nullopt);
  env_.set("PATH", dir_.string());  // no xdg-open here
  r = open_url("file.txt", HostPlatform::Linux);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to open file.txt: xdg-open not found");
}

}  // namespace
}  // namespace qlix_lib::utils::platform
