/*
 * Checks how the backend is chosen from the environment, how it is built from settings and search
 * sources, and what happens when no adb can be found. The tests set or clear the variables they
 * depend on through a scoped environment and mostly replace the host search with an empty one, so
 * an adb installed on the host doesn't decide the outcome. Backends are recognised by their debug
 * text and by the lines captured from the log, and a fake adb shows whether a program was run and
 * with which arguments.
 */
#include "adb/mod.h"

#include <gtest/gtest.h>

#include "adb/cli_backend.h"
#include "adb/tests/adb_test_support.h"
#include "core/context.h"

namespace qlix_lib::adb {
namespace {

using qlix_lib::test_support::ScopedEnv;
using testsupport::FakeAdb;
using testsupport::LogCapture;
using testsupport::TempDir;

TEST(BackendType, ChosenFromTheEnvironment) {
  struct Case {
    // `nullopt` leaves the variable unset, which is not the same as an empty string: an empty path
    // still selects the external backend.
    std::optional<std::string> adb_path;
    std::optional<std::string> use_adb;
    BackendType want;
  } cases[] = {
      {std::nullopt, std::nullopt, BackendType::Library},
      {"", "false", BackendType::External},  // set, even empty, wins over a false QLIX_USE_ADB
      {"/opt/adb", std::nullopt, BackendType::External},
      {std::nullopt, "1", BackendType::External},
      {std::nullopt, "y", BackendType::External},
      {std::nullopt, "YES", BackendType::External},
      {std::nullopt, "True", BackendType::External},
      {std::nullopt, "ON", BackendType::External},
      {std::nullopt, " yes", BackendType::Library},
      {std::nullopt, "yes ", BackendType::Library},
      {std::nullopt, "enabled", BackendType::Library},
      {std::nullopt, "0", BackendType::Library},
      {std::nullopt, "no", BackendType::Library},
      {std::nullopt, "", BackendType::Library},
      {std::nullopt, "\xff", BackendType::Library},  // not valid Unicode: not set
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.adb_path.value_or("<unset>") + " / " + c.use_adb.value_or("<unset>"));
    ScopedEnv env;
    // Both variables are set or cleared in each round, so values from the caller's environment
    // can't reach a case.
    c.adb_path ? env.set("QLIX_ADB_PATH", *c.adb_path) : env.unset("QLIX_ADB_PATH");
    c.use_adb ? env.set("QLIX_USE_ADB", *c.use_adb) : env.unset("QLIX_USE_ADB");
    EXPECT_EQ(get_backend_type(), c.want);
  }
  EXPECT_EQ(backend_type_name(BackendType::Library), "library");
  EXPECT_EQ(backend_type_name(BackendType::External), "cli");
}

// Sources that find nothing beyond the configured path and ANDROID_HOME.
AdbSearchSources nowhere() {
  // No common paths, and a lookup that always comes back empty.
  return AdbSearchSources{{}, [] { return std::optional<std::string>(); }};
}

TEST(BackendCreate, ExternalWithoutAdbFailsWithPathError) {
  TempDir dir;
  ScopedEnv env;
  // The path lies in a new, empty folder, so it can't exist. With QLIX_USE_ADB cleared, it is the
  // path alone that asks for the external backend.
  env.set("QLIX_ADB_PATH", (dir.path() / "missing-adb").string()).unset("ANDROID_HOME").unset("QLIX_USE_ADB");
  auto made = create_backend_with_settings(config::Settings{}, nowhere());
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().kind(), AdbError::Kind::PathError);
  EXPECT_TRUE(made.error().message().starts_with("ADB path error: ADB executable not found."))
      << made.error().message();
  EXPECT_NE(made.error().message().find("missing-adb"), std::string::npos);
}

TEST(BackendCreate, ExternalWithoutAdbOnTheHostPath) {
  // The real host search, with PATH and the configured path pointing at nothing.
  // Hosts with adb at a well-known location still find it there.
  TempDir dir;
  ScopedEnv env;
  env.unset("QLIX_ADB_PATH").set("QLIX_USE_ADB", "1").unset("ANDROID_HOME").set("PATH", dir.path().string());
  config::Settings settings;
  settings.adb_path = dir.path() / "nothing-here";
  auto made = create_backend_with_settings(settings);
  bool well_known = false;
  // Asks the same list of places that the real search uses, so the expected outcome follows the
  // host and the test holds with or without an installed adb.
  for (const auto& p : host_search_sources().common_paths) well_known = well_known || is_executable_file(p);
  if (well_known) {
    ASSERT_TRUE(made.has_value()) << made.error().message();
  } else {
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().kind(), AdbError::Kind::PathError);
  }
}

TEST(BackendCreate, ExternalUsesTheAdbFound) {
  FakeAdb adb;
  ScopedEnv env;
  // QLIX_USE_ADB can stay as it is, since a set path wins over it.
  env.set("QLIX_ADB_PATH", adb.path().string());
  LogCapture log;
  auto made = create_backend_with_settings(config::Settings{}, nowhere());
  ASSERT_TRUE(made.has_value()) << made.error().message();
  std::shared_ptr<AdbBackend> backend = *made;
  EXPECT_EQ(backend->debug(), "CliBackend { adb_path: \"" + adb.path().string() + "\", device_id: None }");
  EXPECT_NE(log.text().find("info Creating ADB backend: cli"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("info Using ADB CLI backend with binary: " + adb.path().string()), std::string::npos);

  // Binding makes a new backend; the shared one stays unbound.
  std::shared_ptr<AdbBackend> bound = backend->with_device("SER9");
  EXPECT_EQ(bound->device_id(), "SER9");
  EXPECT_EQ(backend->device_id(), std::nullopt);
  ASSERT_TRUE(bound->shell("true").has_value());
  // The serial given to `with_device` arrives as `-s SER9` ahead of the command.
  EXPECT_EQ(adb.args(), (std::vector<std::string>{"-s", "SER9", "shell", "true"}));
}

TEST(BackendCreate, LibraryKindBuildsTheProtocolBackend) {
  struct Case {
    bool adb_present;
    const char* log_line;
  } cases[] = {
      {true, "(will use for daemon startup if needed)"},
      {false, "info No external ADB binary found. "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log_line);
    // Exists in both cases, but the settings name it only in the first. In the second its path
    // must therefore be absent from the debug text.
    FakeAdb adb;
    ScopedEnv env;
    env.unset("QLIX_ADB_PATH").unset("QLIX_USE_ADB").unset("ANDROID_HOME");
    config::Settings settings;
    if (c.adb_present) settings.adb_path = adb.path();
    LogCapture log;
    auto made = create_backend_with_settings(settings, nowhere());
    ASSERT_TRUE(made.has_value()) << made.error().message();
    const std::string debug = (*made)->debug();
    EXPECT_TRUE(debug.starts_with("LibraryBackend { device_serial: None, server_addr: None, adb_path: ")) << debug;
    EXPECT_EQ(debug.find(adb.path().string()) != std::string::npos, c.adb_present) << debug;
    EXPECT_EQ((*made)->device_id(), std::nullopt);
    EXPECT_EQ((*made)->with_device("SER1")->device_id(), "SER1");
    const std::string text = log.text();
    EXPECT_NE(text.find("info Creating ADB backend: library"), std::string::npos) << text;
    EXPECT_NE(text.find(c.log_line), std::string::npos) << text;
    // Holds even when an adb was found: it is only remembered for a later start of the server.
    EXPECT_FALSE(adb.ran());  // making it runs nothing
  }
}

TEST(BackendCreate, UnreadableSettingsFallBackToDefaults) {
  TempDir config;
  testsupport::write_file(config.path() / "config.json", "{ not json");
  FakeAdb adb;
  ScopedEnv env;
  // The configured folder holds the broken file, while the adb path comes from the environment, so
  // a backend can be built without any readable settings.
  env.set("QLIX_CONFIG_DIR", config.path().string()).set("QLIX_ADB_PATH", adb.path().string());
  core::Context context;
  auto made = context.backend();
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ((*made)->device_id(), std::nullopt);
  // The failure stays for the callers that report it.
  EXPECT_FALSE(context.settings().has_value());
}

}  // namespace
}  // namespace qlix_lib::adb
