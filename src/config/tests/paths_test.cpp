#include "config/paths.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "test_support/scoped_env.h"

namespace qlix_lib::config {
namespace {

namespace fs = std::filesystem;
using qlix_lib::test_support::ScopedEnv;

class ConfigPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qlix-paths-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
  ScopedEnv env_;
};

TEST_F(ConfigPathTest, VariableIsTakenUnchanged) {
  struct Case {
    const char* value;
    const char* dir;
    const char* file;
  };
  const Case cases[] = {
      {"/abs/qlix", "/abs/qlix", "/abs/qlix/config.json"},
      {"rel/dir", "rel/dir", "rel/dir/config.json"},
      {"~/cfg", "~/cfg", "~/cfg/config.json"},  // no tilde expansion
      {"", "", "config.json"},                  // the working directory
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    env_.set("QLIX_CONFIG_DIR", c.value);
    EXPECT_EQ(config_dir().value(), fs::path(c.dir));
    EXPECT_EQ(config_file().value(), fs::path(c.file));
    EXPECT_EQ(auth_file().value(), fs::path(c.dir) / "auth.json");
  }
  // None of this touched the filesystem.
  EXPECT_FALSE(fs::exists("rel"));
}

TEST_F(ConfigPathTest, DefaultsToQlixInTheDataDirectory) {
  env_.unset("QLIX_CONFIG_DIR");
  env_.unset("XDG_DATA_HOME");
  env_.set("HOME", root_.string());
  EXPECT_EQ(config_dir().value(), root_ / ".local" / "share" / "qlix");
  EXPECT_EQ(config_file().value(), root_ / ".local" / "share" / "qlix" / "config.json");
  EXPECT_FALSE(fs::exists(root_ / ".local"));
}

TEST_F(ConfigPathTest, RelativeDirectoryResolvesAgainstWorkingDirectory) {
  const fs::path old_cwd = fs::current_path();
  fs::current_path(root_);
  env_.set("QLIX_CONFIG_DIR", "nested/cfg");
  auto dir = ensure_config_dir();
  fs::current_path(old_cwd);
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, fs::path("nested/cfg"));
  EXPECT_TRUE(fs::is_directory(root_ / "nested" / "cfg"));
}

TEST_F(ConfigPathTest, EnsureCreatesTheWholeChain) {
  const fs::path deep = root_ / "a" / "b" / "c";
  env_.set("QLIX_CONFIG_DIR", deep.string());
  auto dir = ensure_config_dir();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, deep);
  EXPECT_TRUE(fs::is_directory(deep));
  // A second call finds it and succeeds again.
  EXPECT_TRUE(ensure_config_dir());
}

TEST_F(ConfigPathTest, EnsureAcceptsAnExistingRegularFile) {
  const fs::path file = root_ / "plain-file";
  std::ofstream(file) << "x";
  env_.set("QLIX_CONFIG_DIR", file.string());
  auto dir = ensure_config_dir();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, file);
  EXPECT_TRUE(fs::is_regular_file(file));
}

TEST_F(ConfigPathTest, RefusedCreationNamesDirectoryAndSystemError) {
  const fs::path file = root_ / "plain-file";
  std::ofstream(file) << "x";
  const fs::path inside = file / "sub";
  env_.set("QLIX_CONFIG_DIR", inside.string());
  auto dir = ensure_config_dir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind(), ConfigPathError::Kind::CreateDirFailed);
  EXPECT_EQ(dir.error().message(),
            "Failed to create config directory " + inside.string() + ": Not a directory (os error 20)");
  ASSERT_TRUE(dir.error().cause());
  EXPECT_EQ(dir.error().cause()->message(), "Not a directory (os error 20)");
  EXPECT_EQ(ConfigPathError::no_platform_config_dir().message(), "Could not determine config directory");
  EXPECT_FALSE(ConfigPathError::no_platform_config_dir().cause());
}

}  // namespace
}  // namespace qlix_lib::config
