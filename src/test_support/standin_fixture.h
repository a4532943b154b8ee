// Test support: the headset stand-in (tests/standin/harness.py in serve mode)
// with its private adb server, one per GoogleTest suite, and the environment
// that makes the operations reach it through either backend:
// ANDROID_ADB_SERVER_PORT and HOME for every adb child and for the built-in
// protocol client, QLIX_ADB_PATH for the external backend (unset for the
// built-in one), and a private configuration directory emptied before each
// test. Also the helpers the protocol tests use alone: a child with a JSON
// ready line (the harness, or one stand-in without a server) and the control
// channel.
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

#include "test_support/scoped_env.h"
#include "utils/subprocess.h"

namespace qlix_lib::test_support {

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

// The stand-in's folder in the source tree.
inline std::string standin_dir() { return std::string(QLIX_SOURCE_DIR) + "/tests/standin"; }

// Reads one line from `fd` within `timeout`; empty on time-out or end of file.
inline std::string read_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) <= 0) return {};
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// One request (a JSON line) on a stand-in's control channel at `port`; the
// reply, or null when the channel failed.
inline nlohmann::json control_request(int port, const nlohmann::json& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  nlohmann::json reply = nullptr;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string line = request.dump() + "\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
      reply = nlohmann::json::parse(read_line(fd, std::chrono::seconds(30)), nullptr, false);
      if (reply.is_discarded()) reply = nullptr;
    }
  }
  ::close(fd);
  return reply;
}

// A child (the harness, or one stand-in alone) that prints one JSON line
// when it is ready and ends when its stdin is closed.
class ReadyChild {
 public:
  // Starts `argv` in the stand-in's folder; `info` is the ready line, or
  // `error` says why there is none.
  explicit ReadyChild(const std::vector<std::string>& argv) {
    utils::SpawnOptions options;
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    options.pipe_stderr = false;
    options.cwd = standin_dir();
    auto child = utils::Subprocess::spawn(argv, options);
    if (!child) {
      error = child.error().message();
      return;
    }
    child_ = std::move(*child);
    const std::string line = read_line(child_.stdout_fd(), std::chrono::seconds(60));
    if (line.empty()) {
      error = "no ready line from " + (argv.size() > 1 ? argv[1] : argv[0]);
      return;
    }
    info = nlohmann::json::parse(line, nullptr, false);
    if (info.is_discarded() || !info.is_object()) error = "bad ready line: " + line;
  }
  ~ReadyChild() {
    if (child_.pid() > 0) {
      child_.close_stdin();
      (void)child_.wait({}, std::chrono::seconds(30));
    }
  }
  ReadyChild(const ReadyChild&) = delete;
  ReadyChild& operator=(const ReadyChild&) = delete;
  bool ok() const { return error.empty() && info.is_object(); }

  nlohmann::json info;
  std::string error;

 private:
  utils::Child child_;
};

// One simulated headset of a harness run.
struct StandinDevice {
  std::string serial;
  int control_port = 0;
  // The folder holding the device's file system.
  std::filesystem::path root;
};

// One `harness.py serve` run: a private adb server with stand-in headsets
// attached (one unless `extra_args` says "--devices N"), loaded with the
// given fixture files. Destroying it tears everything down.
class Standin {
 public:
  explicit Standin(const std::vector<std::string>& fixtures, const std::vector<std::string>& extra_args = {}) {
    std::vector<std::string> argv = {"python3", standin_dir() + "/harness.py", "serve"};
    for (const std::string& f : fixtures) {
      argv.push_back("--fixture");
      argv.push_back(f);
    }
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    child_ = std::make_unique<ReadyChild>(argv);
    if (!child_->ok()) {
      error_ = child_->error;
      return;
    }
    try {
      const nlohmann::json& info = child_->info;
      adb_port_ = info.at("adb_port").get<int>();
      adb_ = info.at("adb").get<std::string>();
      home_ = info.at("home").get<std::string>();
      for (const auto& d : info.at("devices")) {
        devices_.push_back({d.at("serial").get<std::string>(), d.at("control_port").get<int>(),
                            std::filesystem::path(d.at("root").get<std::string>())});
      }
      if (devices_.empty()) error_ = "the harness reported no device";
    } catch (const std::exception& e) {
      error_ = std::string("bad stand-in line: ") + e.what();
    }
  }
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  const std::optional<std::string>& error() const { return error_; }
  int adb_port() const { return adb_port_; }
  // The adb executable the stand-in's server runs.
  const std::string& adb() const { return adb_; }
  const std::string& home() const { return home_; }
  const std::vector<StandinDevice>& devices() const { return devices_; }
  // The first device's serial and file-system folder.
  const std::string& serial() const { return devices_.at(0).serial; }
  const std::filesystem::path& root() const { return devices_.at(0).root; }

  // One request on the control channel of device `index`; the reply
  // (`{"ok": false, ...}` when the channel failed).
  nlohmann::json control(const nlohmann::json& request, size_t index = 0) const {
    nlohmann::json reply = control_request(devices_.at(index).control_port, request);
    if (reply.is_null()) return {{"ok", false}, {"error", "no reply"}};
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
  bool forget(const std::string& command) const { return remove({"fixture", "commands", command}); }

  // Every device remembers its state and fixture, or goes back to them.
  bool checkpoint() const { return on_every_device("checkpoint"); }
  bool restore() const { return on_every_device("restore"); }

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
  bool on_every_device(const char* op) const {
    bool all = true;
    for (size_t i = 0; i < devices_.size(); ++i) all = ok(control({{"op", op}}, i)) && all;
    return all;
  }

  std::unique_ptr<ReadyChild> child_;
  std::optional<std::string> error_;
  int adb_port_ = 0;
  std::string adb_;
  std::string home_;
  std::vector<StandinDevice> devices_;
};

// Which backend `create_backend` gives while a suite runs.
enum class StandinBackend {
  External,  // QLIX_ADB_PATH names the harness's adb
  Library,   // the built-in protocol client (QLIX_ADB_PATH and QLIX_USE_ADB unset)
};

// A suite with one stand-in for all its tests: SetUpTestSuite calls
// `start(fixture paths)`, TearDownTestSuite calls `stop()`. While it runs,
// `make()` of the operations chooses the backend named at `start` (the
// external adb backend by default), reaches the stand-in's private server
// and keeps its files in `config_dir()`, which is emptied before each test.
// QLIX_TEST_BACKEND=library in the test's environment makes every suite use
// the built-in protocol client, so the operations suites can be run through
// it as they are.

class StandinSuite : public ::testing::Test {
 protected:
  // `extra_args` go to the harness ("--devices", "2").
  static void start(const std::vector<std::string>& fixtures, StandinBackend backend = StandinBackend::External,
                    const std::vector<std::string>& extra_args = {}) {
    skip_reason().clear();
    if (!utils::Subprocess::find_program("python3") || !std::filesystem::exists("/usr/bin/adb")) {
      skip_reason() = "python3 or /usr/bin/adb is not installed";
      return;
    }
    standin() = std::make_unique<Standin>(fixtures, extra_args);
    if (standin()->error()) return;
    // Each test starts from the fixtures' state (SetUp restores it).
    standin()->checkpoint();
    config_root() = std::make_unique<TempDir>();
    env() = std::make_unique<ScopedEnv>();
    env()
        ->set("ANDROID_ADB_SERVER_PORT", std::to_string(standin()->adb_port()))
        .set("HOME", standin()->home())
        .set("QLIX_ADB_PATH", standin()->adb())
        .set("QLIX_CONFIG_DIR", config_dir().string())
        .unset("QLIX_USE_ADB")
        .unset("QLIX_DEVICE")
        .unset("ANDROID_SERIAL")
        .unset("ADB_SERVER_SOCKET")
        .unset("ANDROID_ADB_SERVER_ADDRESS")
        .unset("ADB_VENDOR_KEYS");
    if (const char* forced = std::getenv("QLIX_TEST_BACKEND"); forced && std::string(forced) == "library") {
      backend = StandinBackend::Library;
    }
    if (backend == StandinBackend::Library) env()->unset("QLIX_ADB_PATH");
  }
  static void stop() {
    env().reset();
    standin().reset();
    config_root().reset();
  }

  void SetUp() override {
    if (!skip_reason().empty()) GTEST_SKIP() << skip_reason();
    ASSERT_TRUE(standin() && !standin()->error()) << (standin() ? standin()->error().value_or("") : "no stand-in");
    ASSERT_TRUE(standin()->restore());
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

}  // namespace qlix_lib::test_support
