// The server configuration file: the reading rules on text, and the file
// cases (missing, a folder in its place, not UTF-8).
#include "mcp/config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "config/paths.h"
#include "test_support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using qlix_lib::mcp::config::Config;
using qlix_lib::mcp::config::load_config_from;
using qlix_lib::mcp::config::parse_config;

// Each text is parsed on its own: a null error means it must load, otherwise the message has to
// contain the given words. The settings may come as an object, by name, or as an array, by
// position.
TEST(McpConfig, ReadingRules) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: loads
  };
  // An unknown key is ignored even when repeated, while a known key given twice is an error. A
  // short or empty array loads, but 8 elements are more than the 7 fields.
  const Case cases[] = {
      {R"({})", nullptr},
      {R"({"adb_path":null,"other":[1,2],"other":{}})", nullptr},
      {R"(["/a", null, "debug"])", nullptr},
      {R"([])", nullptr},
      {R"({"client":5})", "invalid type: integer 5, expected a string"},
      {R"({"client":"a","client":"b"})", "duplicate field `client`"},
      {R"(["1","2","3","4","5","6","7","8"])", "invalid length 8, expected struct Config with 7 elements"},
      {"", "at line 1 column 1"},
      {R"({} x)", "trailing characters at line 1 column 4"},
      {R"(5)", "invalid type: integer 5, expected struct Config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_config(c.text);
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a result that loaded.
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
  // Filled by position: "/a" is adb_path, the null leaves the token absent, and "debug" is
  // log_verbosity.
  auto seq = parse_config(R"(["/a", null, "debug"])");
  ASSERT_TRUE(seq);
  EXPECT_EQ(seq->adb_path, "/a");
  EXPECT_EQ(seq->zelt_pellin_token, std::nullopt);
  EXPECT_EQ(seq->log_verbosity, "debug");
  auto full = parse_config(R"({"adb_path":"/x/adb","zelt_pellin_token":"t","log_verbosity":"INFO","client":"c",
      "client_version":"1","launch_surface_session_id":"s","ambrel_user_id":"u"})");
  ASSERT_TRUE(full);
  // The expected value is built by position, so reordering Config's members breaks this line.
  EXPECT_EQ(*full, (Config{"/x/adb", "t", "INFO", "c", "1", "s", "u"}));
}

TEST(McpConfig, Files) {
  // The process id in the name keeps test programs running at the same time out of each other's
  // folder.
  const fs::path dir = fs::temp_directory_path() / ("mcp-config-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // No file: every setting absent.
  auto missing = load_config_from(dir / "mcp-config.json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, Config{});
  // A folder in the file's place cannot be read.
  fs::create_directories(dir / "folder.json");
  auto folder = load_config_from(dir / "folder.json");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().message().starts_with("failed to read from file `")) << folder.error().message();
  // Not UTF-8.
  std::ofstream(dir / "latin1.json") << "{\"client\":\"\xe9\"}";
  auto latin1 = load_config_from(dir / "latin1.json");
  ASSERT_FALSE(latin1);
  EXPECT_TRUE(latin1.error().message().starts_with("failed to read from file `"));
  // The folder follows the data directory.
  qlix_lib::test_support::ScopedEnv env;
  // Points the data directory at the test's folder, and clears the traces override so that a value
  // set on the machine cannot decide the default checked below.
  env.set("XDG_DATA_HOME", dir.string()).unset("PZRK_PERFETTO_TRACES_PATH");
  std::ofstream(dir / "yqd-placeholder");
  fs::create_directories(dir / "yqd");
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // load_config reads it.
  std::ofstream(dir / "yqd" / "mcp-config.json") << R"({"log_verbosity":"debug"})";
  auto loaded = qlix_lib::mcp::config::load_config();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->log_verbosity, "debug");
  EXPECT_EQ(qlix_lib::config::perfetto_traces_dir(), dir / "yqd" / "traces");
  // The override wins over the data directory and is returned as given, though no such folder was
  // made.
  env.set("PZRK_PERFETTO_TRACES_PATH", "/nowhere/traces");
  EXPECT_EQ(qlix_lib::config::perfetto_traces_dir(), fs::path("/nowhere/traces"));
  fs::remove_all(dir);
}

}  // namespace
