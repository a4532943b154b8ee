// Test support of the device, app, file and capture operation tests: the
// headset stand-in (tests/standin/harness.py in serve mode) with a private
// adb server, one per suite, and the environment that makes the operations
// reach it through Debian's adb: ANDROID_ADB_SERVER_PORT and HOME for every
// adb child, QLIX_ADB_PATH for the external backend, and a private
// configuration folder.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "testing/scoped_env.h"
#include "utils/log.h"
#include "utils/subprocess.h"

namespace qlix_lib::core::testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using adb::testsupport::read_file;
using adb::testsupport::TempDir;
using adb::testsupport::write_file;

inline std::string fixture_path(const std::string& name) {
  return std::string(QLIX_SOURCE_DIR) + "/tests/standin/fixtures/ops_a/" + name;
}

// One `harness.py serve` run with one device. Closing its stdin tears it down.
class Standin {
 public:
  explicit Standin(const std::vector<std::string>& extra_args) {
    std::vector<std::string> argv = {"python3", std::string(QLIX_SOURCE_DIR) + "/tests/standin/harness.py", "serve"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    utils::SpawnOptions options;
    options.pipe_stdin = true;
    options.pipe_stderr = false;
    auto child = utils::Subprocess::spawn(argv, options);
    if (!child) {
      error_ = child.error().message();
      return;
    }
    child_ = std::move(*child);
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (line.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd p{child_.stdout_fd(), POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
        error_ = "the stand-in did not report ready";
        return;
      }
      char buf[4096];
      const ssize_t n = ::read(child_.stdout_fd(), buf, sizeof buf);
      if (n <= 0) {
        error_ = "the stand-in ended before it was ready";
        return;
      }
      line.append(buf, static_cast<size_t>(n));
    }
    try {
      auto info = nlohmann::json::parse(line.substr(0, line.find('\n')));
      adb_port_ = info.at("adb_port").get<int>();
      adb_ = info.at("adb").get<std::string>();
      home_ = info.at("home").get<std::string>();
      const auto& d = info.at("devices").at(0);
      serial_ = d.at("serial").get<std::string>();
      control_port_ = d.at("control_port").get<int>();
      root_ = d.at("root").get<std::string>();
    } catch (const std::exception& e) {
      error_ = std::string("bad stand-in line: ") + e.what();
    }
  }
  ~Standin() {
    if (child_.pid() > 0) {
      child_.close_stdin();
      (void)child_.wait({}, 30s);
    }
  }
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  const std::optional<std::string>& error() const { return error_; }
  int adb_port() const { return adb_port_; }
  const std::string& adb() const { return adb_; }
  const std::string& home() const { return home_; }
  const std::string& serial() const { return serial_; }
  // The folder holding the device's file system.
  const fs::path& root() const { return root_; }

  // One request on the control channel; the reply object (empty on failure).
  nlohmann::json control(const nlohmann::json& request) const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(control_port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    nlohmann::json reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string line = request.dump() + "\n";
      if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
        std::string text;
        char c;
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 30000) > 0 && ::read(fd, &c, 1) == 1 && c != '\n') text.push_back(c);
        try {
          reply = nlohmann::json::parse(text);
        } catch (const std::exception&) {
          reply = {};
        }
      }
    }
    ::close(fd);
    return reply;
  }
  // A value of the device state or fixture ("fixture" first), or null.
  nlohmann::json get(const nlohmann::json& path) const {
    auto reply = control({{"op", "get"}, {"path", path}});
    return reply.value("value", nlohmann::json());
  }
  bool set(const nlohmann::json& path, const nlohmann::json& value) const {
    return control({{"op", "set"}, {"path", path}, {"value", value}}).value("ok", false);
  }
  bool remove(const nlohmann::json& path) const {
    return control({{"op", "delete"}, {"path", path}}).value("ok", false);
  }

 private:
  utils::Child child_;
  std::optional<std::string> error_;
  int adb_port_ = 0;
  std::string adb_;
  std::string home_;
  std::string serial_;
  int control_port_ = 0;
  fs::path root_;
};

// A suite with one stand-in, started in SetUpTestSuite with the named
// fixture files of tests/standin/fixtures/ops_a/.
class StandinSuite : public ::testing::Test {
 protected:
  static void start(const std::vector<std::string>& fixtures) {
    skip_reason().clear();
    if (!utils::Subprocess::find_program("python3") || !fs::exists("/usr/bin/adb")) {
      skip_reason() = "python3 or /usr/bin/adb is not installed";
      return;
    }
    std::vector<std::string> args;
    for (const std::string& f : fixtures) {
      args.push_back("--fixture");
      args.push_back(fixture_path(f));
    }
    standin() = std::make_unique<Standin>(args);
    if (standin()->error()) return;
    config_dir() = std::make_unique<TempDir>();
    env() = std::make_unique<qlix_lib::testing::ScopedEnv>();
    env()->set("ANDROID_ADB_SERVER_PORT", std::to_string(standin()->adb_port()))
        .set("HOME", standin()->home())
        .set("QLIX_ADB_PATH", standin()->adb())
        .set("QLIX_CONFIG_DIR", config_dir()->path().string())
        .unset("QLIX_USE_ADB")
        .unset("QLIX_DEVICE")
        .unset("ANDROID_SERIAL")
        .unset("ADB_SERVER_SOCKET")
        .unset("ANDROID_ADB_SERVER_ADDRESS")
        .unset("ADB_VENDOR_KEYS");
  }
  static void stop() {
    env().reset();
    config_dir().reset();
    standin().reset();
  }

  void SetUp() override {
    if (!skip_reason().empty()) GTEST_SKIP() << skip_reason();
    ASSERT_TRUE(standin() && !standin()->error()) << (standin() ? standin()->error().value_or("") : "no stand-in");
    // Each test starts from the settings file it writes itself.
    std::error_code ec;
    fs::remove(config_dir()->path() / "config.json", ec);
  }

  // Writes config.json with `default_device` (or none).
  static void write_settings(const std::optional<std::string>& default_device) {
    nlohmann::json j = nlohmann::json::object();
    if (default_device) j["default_device"] = *default_device;
    write_file(config_dir()->path() / "config.json", j.dump());
  }

  static Standin& device() { return *standin(); }
  static const std::string& serial() { return standin()->serial(); }

  static std::unique_ptr<Standin>& standin() {
    static std::unique_ptr<Standin> s;
    return s;
  }
  static std::unique_ptr<TempDir>& config_dir() {
    static std::unique_ptr<TempDir> d;
    return d;
  }
  static std::unique_ptr<qlix_lib::testing::ScopedEnv>& env() {
    static std::unique_ptr<qlix_lib::testing::ScopedEnv> e;
    return e;
  }
  static std::string& skip_reason() {
    static std::string s;
    return s;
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

// The device shell lines the stand-in saw, in order.
inline std::vector<std::string> shell_lines(const Standin& dev) {
  std::vector<std::string> out;
  nlohmann::json commands = dev.get("commands");
  if (!commands.is_array()) return out;
  for (const auto& c : commands) {
    if (c.is_string()) {
      out.push_back(c.get<std::string>());
    } else if (c.is_object() && c.contains("command") && c["command"].is_string()) {
      out.push_back(c["command"].get<std::string>());
    }
  }
  return out;
}

}  // namespace qlix_lib::core::testsupport
