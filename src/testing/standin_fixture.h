// Test support: the headset stand-in (tests/standin/harness.py in serve mode)
// with its private adb server, one per GoogleTest suite, and the environment
// that makes the operations reach it through the external adb backend:
// ANDROID_ADB_SERVER_PORT and HOME for every adb child, QLIX_ADB_PATH for the
// backend, and a private configuration directory emptied before each test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/scoped_env.h"
#include "utils/subprocess.h"

namespace qlix_lib::testing {

// A folder made with mkdtemp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qlix-ops-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One `harness.py serve` run with one stand-in headset, loaded with the given
// fixture files. Closing its stdin tears everything down.
class Standin {
 public:
  explicit Standin(const std::vector<std::string>& fixtures) {
    std::vector<std::string> argv = {"python3", std::string(QLIX_SOURCE_DIR) + "/tests/standin/harness.py", "serve"};
    for (const std::string& f : fixtures) {
      argv.push_back("--fixture");
      argv.push_back(f);
    }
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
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
      const auto info = nlohmann::json::parse(line.substr(0, line.find('\n')));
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
      (void)child_.wait({}, std::chrono::seconds(30));
    }
  }
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  const std::optional<std::string>& error() const { return error_; }
  int adb_port() const { return adb_port_; }
  // The adb executable the stand-in's server runs.
  const std::string& adb() const { return adb_; }
  const std::string& home() const { return home_; }
  const std::string& serial() const { return serial_; }
  // The folder holding the device's file system.
  const std::filesystem::path& root() const { return root_; }

  // One request on the control channel; the reply (`{"ok": false, ...}`
  // when the channel failed).
  nlohmann::json control(const nlohmann::json& request) const {
    nlohmann::json reply = {{"ok", false}, {"error", "no reply"}};
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return reply;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(control_port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
        }
      }
    }
    ::close(fd);
    return reply;
  }

  // A value of the device state, or of its fixture when the path starts with
  // "fixture"; null when it is not there.
  nlohmann::json state(const std::vector<std::string>& path) const {
    const nlohmann::json reply = control({{"op", "get"}, {"path", path}});
    return ok(reply) ? reply.value("value", nlohmann::json()) : nlohmann::json();
  }
  bool set_state(const std::vector<std::string>& path, const nlohmann::json& value) const {
    return ok(control({{"op", "set"}, {"path", path}, {"value", value}}));
  }
  bool remove(const std::vector<std::string>& path) const { return ok(control({{"op", "delete"}, {"path", path}})); }

  // Answers the exact command line `command` as given until `forget`.
  bool answer(const std::string& command, const std::string& stdout_text, int exit_code,
              const std::string& stderr_text = "") const {
    return ok(control({{"op", "command"},
                       {"command", command},
                       {"stdout", stdout_text},
                       {"stderr", stderr_text},
                       {"exit_code", exit_code}}));
  }
  bool forget(const std::string& command) const {
    return remove({"fixture", "commands", command});
  }

  // The command lines the device has run so far, in order.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    const nlohmann::json list = state({"commands"});
    if (!list.is_array()) return out;
    for (const auto& entry : list) {
      if (entry.is_string()) {
        out.push_back(entry.get<std::string>());
      } else if (entry.is_object() && entry.contains("command") && entry["command"].is_string()) {
        out.push_back(entry["command"].get<std::string>());
      }
    }
    return out;
  }

 private:
  static bool ok(const nlohmann::json& reply) { return reply.is_object() && reply.value("ok", false); }

  utils::Child child_;
  std::optional<std::string> error_;
  int adb_port_ = 0;
  int control_port_ = 0;
  std::string adb_;
  std::string home_;
  std::string serial_;
  std::filesystem::path root_;
};

// A suite with one stand-in for all its tests: SetUpTestSuite calls
// `start(fixture paths)`, TearDownTestSuite calls `stop()`. While it runs,
// `make()` of the operations chooses the external adb backend, reaches the
// stand-in's private server and keeps its files in `config_dir()`, which is
// emptied before each test.
class StandinSuite : public ::testing::Test {
 protected:
  static void start(const std::vector<std::string>& fixtures) {
    skip_reason().clear();
    if (!utils::Subprocess::find_program("python3") || !std::filesystem::exists("/usr/bin/adb")) {
      skip_reason() = "python3 or /usr/bin/adb is not installed";
      return;
    }
    standin() = std::make_unique<Standin>(fixtures);
    if (standin()->error()) return;
    config_root() = std::make_unique<TempDir>();
    env() = std::make_unique<ScopedEnv>();
    env()->set("ANDROID_ADB_SERVER_PORT", std::to_string(standin()->adb_port()))
        .set("HOME", standin()->home())
        .set("QLIX_ADB_PATH", standin()->adb())
        .set("QLIX_CONFIG_DIR", config_dir().string())
        .unset("QLIX_USE_ADB")
        .unset("QLIX_DEVICE")
        .unset("ANDROID_SERIAL")
        .unset("ADB_SERVER_SOCKET")
        .unset("ANDROID_ADB_SERVER_ADDRESS")
        .unset("ADB_VENDOR_KEYS");
  }
  static void stop() {
    env().reset();
    standin().reset();
    config_root().reset();
  }

  void SetUp() override {
    if (!skip_reason().empty()) GTEST_SKIP() << skip_reason();
    ASSERT_TRUE(standin() && !standin()->error()) << (standin() ? standin()->error().value_or("") : "no stand-in");
    std::error_code ec;
    std::filesystem::remove_all(config_dir(), ec);
  }

  static Standin& device() { return *standin(); }
  static const std::string& serial() { return standin()->serial(); }
  static std::filesystem::path config_dir() { return config_root()->path() / "config"; }

 private:
  static std::unique_ptr<Standin>& standin() {
    static std::unique_ptr<Standin> s;
    return s;
  }
  static std::unique_ptr<TempDir>& config_root() {
    static std::unique_ptr<TempDir> d;
    return d;
  }
  static std::unique_ptr<ScopedEnv>& env() {
    static std::unique_ptr<ScopedEnv> e;
    return e;
  }
  static std::string& skip_reason() {
    static std::string s;
    return s;
  }
};

}  // namespace qlix_lib::testing
