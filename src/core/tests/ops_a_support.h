// Test support of the device, app, file and capture operation tests: the
// stand-in suite loaded with the fixtures of tests/standin/fixtures/ops_a/,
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
#include <spdlog/sinks/ostream_sink.h>

#include "adb/tests/adb_test_support.h"
#include "testing/standin_fixture.h"
#include "utils/log.h"

namespace qlix_lib::core::testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using adb::testsupport::read_file;
using adb::testsupport::TempDir;
using adb::testsupport::write_file;

inline std::string fixture_path(const std::string& name) {
  return std::string(QLIX_SOURCE_DIR) + "/tests/standin/fixtures/ops_a/" + name;
}

// qlix_lib::testing::StandinSuite started with the named fixture files of
// tests/standin/fixtures/ops_a/.
class StandinSuite : public qlix_lib::testing::StandinSuite {
 protected:
  static void start(const std::vector<std::string>& fixtures) {
    std::vector<std::string> paths;
    for (const std::string& f : fixtures) paths.push_back(fixture_path(f));
    qlix_lib::testing::StandinSuite::start(paths);
  }

  // Writes config.json with `default_device` (or none).
  static void write_settings(const std::optional<std::string>& default_device) {
    nlohmann::json j = nlohmann::json::object();
    if (default_device) j["default_device"] = *default_device;
    fs::create_directories(config_dir());
    write_file(config_dir() / "config.json", j.dump());
  }
};

// Everything logged to one target at debug level and above while it lives.
class TargetLog {
 public:
  explicit TargetLog(std::string_view target) : logger_(qlix_lib::log::logger(target)), old_level_(logger_->level()) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    sink_->set_pattern("%l %v");
    old_sinks_ = logger_->sinks();
    logger_->sinks() = {sink_};
    logger_->set_level(spdlog::level::debug);
  }
  ~TargetLog() {
    logger_->sinks() = old_sinks_;
    logger_->set_level(old_level_);
  }
  TargetLog(const TargetLog&) = delete;
  TargetLog& operator=(const TargetLog&) = delete;
  std::string text() {
    logger_->flush();
    return stream_.str();
  }

 private:
  std::ostringstream stream_;
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum old_level_;
  std::vector<spdlog::sink_ptr> old_sinks_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace qlix_lib::core::testsupport
