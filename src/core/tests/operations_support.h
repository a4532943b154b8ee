// Test support of the device, app, file and capture operation tests: the
// stand-in suite loaded with the fixtures of tests/standin/fixtures/features/,
// settings files, and a capture of what one log target writes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "adb/tests/adb_test_support.h"
#include "test_support/standin_fixture.h"
#include "test_support/target_log.h"
#include "utils/log.h"

namespace qlix_lib::core::testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using adb::testsupport::read_file;
using adb::testsupport::TempDir;
using adb::testsupport::write_file;

inline std::string fixture_path(const std::string& name) {
  return std::string(QLIX_SOURCE_DIR) + "/tests/standin/fixtures/features/" + name;
}

// qlix_lib::test_support::StandinSuite started with the named fixture files of
// tests/standin/fixtures/features/.
class StandinSuite : public qlix_lib::test_support::StandinSuite {
 protected:
  static void start(const std::vector<std::string>& fixtures) {
    std::vector<std::string> paths;
    for (const std::string& f : fixtures) paths.push_back(fixture_path(f));
    qlix_lib::test_support::StandinSuite::start(paths);
  }

  // Writes config.json with `default_device` (or none).
  static void write_settings(const std::optional<std::string>& default_device) {
    nlohmann::json j = nlohmann::json::object();
    if (default_device) j["default_device"] = *default_device;
    fs::create_directories(config_dir());
    write_file(config_dir() / "config.json", j.dump());
  }
};

using qlix_lib::test_support::TargetLog;

}  // namespace qlix_lib::core::testsupport
