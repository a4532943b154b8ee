#include "config/settings.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "test_support/scoped_env.h"

namespace qlix_lib::config {
namespace {

namespace fs = std::filesystem;
using qlix_lib::test_support::ScopedEnv;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A private configuration directory and no overrides from the environment.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qlix-settings-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    dir_ = root_ / "cfg";
    env_.set("QLIX_CONFIG_DIR", dir_.string());
    for (const char* name : {"QLIX_ADB_PATH", "QLIX_DEVICE", "ANDROID_SERIAL", "QLIX_DOWNLOAD_CONNECTIONS"})
      env_.unset(name);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path file() const { return dir_ / "config.json"; }
  void write_config(const std::string& text) {
    fs::create_directories(dir_);
    write_text(file(), text);
  }

  fs::path root_, dir_;
  ScopedEnv env_;
};

TEST_F(SettingsTest, MissingFileGivesDefaultsAndCreatesNothing) {
  auto s = Settings::load();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, Settings{});
  EXPECT_FALSE(s->adb_path);
  EXPECT_FALSE(s->default_device);
  EXPECT_EQ(s->output_format, OutputFormatSetting::Table);
  EXPECT_TRUE(s->color);
  EXPECT_FALSE(s->download_connections);
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(SettingsTest, ParsesDocuments) {
  Settings full;
  full.adb_path = "/opt/adb";
  full.default_device = "SER1";
  full.output_format = OutputFormatSetting::Plain;
  full.color = false;
  full.download_connections = 7;
  Settings json_only;
  json_only.output_format = OutputFormatSetting::Json;
  json_only.other_members = {{"extra", {{"nested", {1, 2}}}}, {"other", nullptr}};

  struct Case {
    const char* text;
    Settings want;
  };
  const Case cases[] = {
      {"{}", Settings{}},
      {" \n\t{ }\r\n ", Settings{}},
      {R"({"adb_path": null, "default_device": null, "download_connections": null})", Settings{}},
      {R"({"download_connections": 7, "color": false, "output_format": "plain", "default_device": "SER1", "adb_path": "/opt/adb"})",
       full},
      {R"({"output_format": "json", "extra": {"nested": [1, 2]}, "other": null})", json_only},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = Settings::from_json_text(c.text);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(*s, c.want);
  }
}

TEST_F(SettingsTest, RejectsBadDocumentsWithPositions) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {R"({"output_format": "TABLE"})",
       "unknown variant `TABLE`, expected one of `table`, `json`, `plain` at line 1 column 25"},
      {R"({"output_format": 1})",
       "invalid type: integer 1, expected one of `table`, `json`, `plain` at line 1 column 19"},
      {"{\n  \"color\": \"yes\"\n}", "invalid type: string \"yes\", expected a boolean at line 2 column 16"},
      {R"({"color": null})", "invalid type: null, expected a boolean at line 1 column 14"},
      {R"({"download_connections": 256})",
       "invalid value: integer 256, expected an integer from 0 to 255 at line 1 column 28"},
      {R"({"download_connections": -1})",
       "invalid value: integer -1, expected an integer from 0 to 255 at line 1 column 27"},
      {R"({"download_connections": 1.5})",
       "invalid type: floating point 1.5, expected an integer from 0 to 255 at line 1 column 28"},
      {R"({"download_connections": "3"})",
       "invalid type: string \"3\", expected an integer from 0 to 255 at line 1 column 28"},
      {R"({"adb_path": 5})", "invalid type: integer 5, expected a path string at line 1 column 14"},
      {R"({"default_device": ["a"]})", "invalid type: sequence, expected a string at line 1 column 24"},
      {R"("just text")", "invalid type: string \"just text\", expected struct Settings at line 1 column 11"},
      {"[1]", "invalid type: sequence, expected struct Settings at line 1 column 3"},
      {R"({"color": true, "color": false})", "duplicate field `color` at line 1 column 23"},
      {R"({"color": true} x)", "trailing characters at line 1 column 17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = Settings::from_json_text(c.text);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
  }
}

TEST_F(SettingsTest, LoadReportsUnreadableAndMalformedFiles) {
  write_config(R"({"output_format": "TABLE"})");
  auto s = Settings::load();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), SettingsError::Kind::ParseFailed);
  EXPECT_EQ(s.error().message(),
            "Failed to parse config file " + file().string() +
                ": unknown variant `TABLE`, expected one of `table`, `json`, `plain` at line 1 column 25");
  ASSERT_TRUE(s.error().cause());
  EXPECT_EQ(s.error().cause()->message(),
            "unknown variant `TABLE`, expected one of `table`, `json`, `plain` at line 1 column 25");

  write_config("{\"default_device\": \"\xff\"}");
  s = Settings::load();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), SettingsError::Kind::ReadFailed);
  EXPECT_EQ(s.error().message(),
            "Failed to read config file " + file().string() + ": stream did not contain valid UTF-8");

  fs::remove(file());
  fs::create_directory(file());
  s = Settings::load();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), SettingsError::Kind::ReadFailed);
  EXPECT_EQ(s.error().message(), "Failed to read config file " + file().string() + ": Is a directory (os error 21)");
}

TEST_F(SettingsTest, SaveWritesTheExactLayout) {
  ASSERT_TRUE(Settings{}.save());
  EXPECT_EQ(read_text(file()), "{\n  \"output_format\": \"table\",\n  \"color\": true\n}");

  Settings full;
  full.adb_path = "/opt/sdk/adb";
  full.default_device = "1WMHH";
  full.output_format = OutputFormatSetting::Json;
  full.color = false;
  full.download_connections = 0;
  ASSERT_TRUE(full.save());
  EXPECT_EQ(read_text(file()),
            "{\n  \"adb_path\": \"/opt/sdk/adb\",\n  \"default_device\": \"1WMHH\",\n  \"output_format\": \"json\",\n"
            "  \"color\": false,\n  \"download_connections\": 0\n}");
  auto back = Settings::load();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, full);
}

// Members this record does not know (a sign-in token among them) survive a
// save in file order, numbers as written; the known ones come first.
TEST_F(SettingsTest, NextSaveKeepsUnknownMembers) {
  write_config(R"({"theme": "dark", "color": false, "user_token": "tok-123",)"
               R"( "limits": {"big": 123456789012345678901234567890, "zero": -0, "list": [1e3, 2]}})");
  auto s = Settings::load();
  ASSERT_TRUE(s) << s.error().message();
  s->default_device = "1WMHH";
  ASSERT_TRUE(s->save());
  EXPECT_EQ(read_text(file()),
            "{\n  \"default_device\": \"1WMHH\",\n  \"output_format\": \"table\",\n  \"color\": false,\n"
            "  \"theme\": \"dark\",\n  \"user_token\": \"tok-123\",\n  \"limits\": {\n"
            "    \"big\": 123456789012345678901234567890,\n    \"zero\": -0,\n    \"list\": [\n      1e3,\n      2\n"
            "    ]\n  }\n}");
  auto again = Settings::load();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *s);
}

TEST_F(SettingsTest, SaveIntoRegularFileFailsWithWriteFailed) {
  write_text(root_ / "not-a-dir", "x");
  env_.set("QLIX_CONFIG_DIR", (root_ / "not-a-dir").string());
  auto saved = Settings{}.save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), SettingsError::Kind::WriteFailed);
  EXPECT_EQ(saved.error().message(), "Failed to write config file " + (root_ / "not-a-dir" / "config.json").string() +
                                         ": Not a directory (os error 20)");
  ASSERT_TRUE(saved.error().cause());
  EXPECT_EQ(saved.error().cause()->message(), "Not a directory (os error 20)");
  EXPECT_EQ(read_text(root_ / "not-a-dir"), "x");
}

TEST_F(SettingsTest, PathThatIsNotUtf8CannotBeSaved) {
  write_config("{}");
  Settings s;
  s.adb_path = fs::path("/opt/\xff/adb");
  auto saved = s.save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), SettingsError::Kind::SerializeFailed);
  EXPECT_EQ(saved.error().message(), "Failed to serialize settings: path contains invalid UTF-8 characters");
  EXPECT_FALSE(saved.error().cause());
  EXPECT_EQ(read_text(file()), "{}");
}

// Regression: a save that fails half-way must not leave a truncated file.
TEST_F(SettingsTest, FailedWriteKeepsThePreviousFile) {
  Settings before;
  before.default_device = "keep-me-device-serial";
  ASSERT_TRUE(before.save());
  const std::string old_text = read_text(file());

  // Let every write beyond 16 bytes fail with EFBIG.
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old_action);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  small.rlim_cur = 16;
  ::setrlimit(RLIMIT_FSIZE, &small);
  Settings after;
  after.default_device = "a-much-longer-replacement-serial-number";
  auto saved = after.save();
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);

  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), SettingsError::Kind::WriteFailed);
  EXPECT_NE(saved.error().message().find("File too large"), std::string::npos) << saved.error().message();
  EXPECT_EQ(read_text(file()), old_text);
  // No temporary file is left behind.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(SettingsTest, SaveKeepsModeAndSymbolicLink) {
  fs::create_directories(dir_);
  const fs::path target = root_ / "real-config.json";
  write_text(target, "{}");
  ::chmod(target.c_str(), 0640);
  fs::create_symlink(target, file());

  Settings s;
  s.color = false;
  ASSERT_TRUE(s.save());
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(read_text(target), "{\n  \"output_format\": \"table\",\n  \"color\": false\n}");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_)) ++entries;
  EXPECT_EQ(entries, 2u);  // cfg/ and real-config.json
}

TEST_F(SettingsTest, DefaultDevicePrecedence) {
  struct Case {
    std::optional<std::string> qlix_device, android_serial, stored;
    std::optional<std::string> want;
    // What a command takes: the same, except that an empty QLIX_DEVICE,
    // ANDROID_SERIAL or stored value names no device.
    std::optional<std::string> effective;
  };
  const Case cases[] = {
      {"Q", "A", "S", "Q", "Q"},
      // `config get` shows an empty QLIX_DEVICE as set; a command takes the
      // next one down (regression: the built-in client was handed "" and
      // failed "invalid device serial").
      {"", "A", "S", "", "A"},
      {"", std::nullopt, "S", "", "S"},
      {"", "", std::nullopt, "", std::nullopt},
      {std::nullopt, "A", "S", "A", "A"},
      {std::nullopt, "", "S", "", "S"},
      {std::nullopt, std::nullopt, "S", "S", "S"},
      {std::nullopt, std::nullopt, "", "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.qlix_device) + " " + ::testing::PrintToString(c.android_serial));
    ScopedEnv env;
    c.qlix_device ? env.set("QLIX_DEVICE", *c.qlix_device) : env.unset("QLIX_DEVICE");
    c.android_serial ? env.set("ANDROID_SERIAL", *c.android_serial) : env.unset("ANDROID_SERIAL");
    Settings s;
    s.default_device = c.stored;
    EXPECT_EQ(s.get_default_device(), c.want);
    EXPECT_EQ(s.effective_default_device(), c.effective);
  }
}

TEST_F(SettingsTest, AdbPathOverride) {
  Settings s;
  s.adb_path = "/stored/adb";
  EXPECT_EQ(s.get_adb_path(), fs::path("/stored/adb"));
  env_.set("QLIX_ADB_PATH", "/env/adb");
  EXPECT_EQ(s.get_adb_path(), fs::path("/env/adb"));
  env_.set("QLIX_ADB_PATH", "");
  EXPECT_EQ(s.get_adb_path(), fs::path());
  env_.set("QLIX_ADB_PATH", "\xff");  // not Unicode: counts as unset
  EXPECT_EQ(s.get_adb_path(), fs::path("/stored/adb"));
}

TEST_F(SettingsTest, DownloadConnectionsParseAndClamp) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::uint8_t> stored;
    std::optional<int> want;
  };
  const Case cases[] = {
      {"0", 5, 1},
      {"+4", 9, 4},
      {"16", std::nullopt, 16},
      {"17", 5, 16},
      {"255", 5, 16},
      {"0007", 5, 7},
      {"256", 5, 5},
      {" 4", 5, 5},
      {"4 ", 5, 5},
      {"", 5, 5},
      {"+", 5, 5},
      {"-1", 5, 5},
      {"abc", std::nullopt, std::nullopt},
      {std::nullopt, 0, 1},
      {std::nullopt, 40, 16},
      {std::nullopt, 3, 3},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env) + " stored " + ::testing::PrintToString(c.stored));
    ScopedEnv env;
    c.env ? env.set("QLIX_DOWNLOAD_CONNECTIONS", *c.env) : env.unset("QLIX_DOWNLOAD_CONNECTIONS");
    Settings s;
    s.download_connections = c.stored;
    std::optional<std::uint8_t> got = s.get_download_connections();
    EXPECT_EQ(got ? std::optional<int>(*got) : std::nullopt, c.want);
  }
}

}  // namespace
}  // namespace qlix_lib::config
