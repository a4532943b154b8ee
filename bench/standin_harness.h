// The headset stand-in for the device benchmarks: tests/standin/harness.py
// in its serve mode (a private adb server on a loopback port with one
// stand-in device behind it), started and read up to its ready line.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/subprocess.h"

namespace qlix_bench {

struct Standin {
  qlix_lib::utils::Child harness;
  std::string adb;     // the adb executable that talks to the server
  std::string serial;  // of the device
  std::string root;    // the device's files
  int port = 0;        // the adb server's
  std::string home;    // the HOME adb keeps its files in
};

// The stand-in harness of the source tree: QLIX_SOURCE_DIR from the
// environment, else the tree this file was built from.
inline std::string harness_script() {
  namespace fs = std::filesystem;
  if (const char* dir = std::getenv("QLIX_SOURCE_DIR")) return std::string(dir) + "/tests/standin/harness.py";
  return (fs::path(__FILE__).parent_path().parent_path() / "tests/standin/harness.py").string();
}

// Starts the harness and waits for its ready line; the reason when it failed.
inline std::optional<std::string> start(Standin& s) {
  qlix_lib::utils::SpawnOptions options;
  options.pipe_stdin = true;
  options.pipe_stderr = false;
  auto child = qlix_lib::utils::Subprocess::spawn({"python3", harness_script(), "serve"}, options);
  if (!child) return child.error().message();
  s.harness = std::move(*child);
  std::string line;
  while (line.find('\n') == std::string::npos) {
    pollfd p{s.harness.stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) return "the harness did not report ready";
    char buf[4096];
    const ssize_t n = ::read(s.harness.stdout_fd(), buf, sizeof buf);
    if (n <= 0) return "the harness ended before it was ready";
    line.append(buf, static_cast<size_t>(n));
  }
  auto info = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
  if (info.is_discarded() || !info.contains("devices") || info["devices"].empty()) return "bad harness line";
  s.adb = info["adb"].get<std::string>();
  s.serial = info["devices"][0]["serial"].get<std::string>();
  s.root = info["devices"][0]["root"].get<std::string>();
  s.port = info["adb_port"].get<int>();
  s.home = info["home"].get<std::string>();
  return std::nullopt;
}

// Ends the harness (it stops when its input closes).
inline void stop(Standin& s) {
  s.harness.close_stdin();
  (void)s.harness.wait({}, std::chrono::seconds(30));
}

// The environment of a qlix (or adb) that reaches the stand-in's server
// through the adb executable, with its settings under `config_dir` and no
// device chosen beforehand.
inline std::map<std::string, std::optional<std::string>> env_through_adb(const Standin& s,
                                                                         const std::string& config_dir) {
  return {{"ANDROID_ADB_SERVER_PORT", std::to_string(s.port)},
          {"HOME", s.home},
          {"QLIX_USE_ADB", "1"},
          {"QLIX_ADB_PATH", s.adb},
          {"QLIX_CONFIG_DIR", config_dir},
          {"QLIX_DISABLE_TELEMETRY", "1"},
          {"ANDROID_SERIAL", std::nullopt},
          {"QLIX_DEVICE", std::nullopt}};
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace qlix_bench
