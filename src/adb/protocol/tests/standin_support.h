// Test support: the shared headset stand-in (tests/standin), started as a
// child for one test suite, and its JSON control channel.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "adb/protocol/address.h"
#include "utils/subprocess.h"

namespace qlix_lib::adb::protocol::testing {

inline std::string standin_dir() { return std::string(QLIX_SOURCE_DIR) + "/tests/standin"; }

// Reads one line from `fd` within `timeout`; empty on time-out or EOF.
inline std::string read_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return {};
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// A child that prints one JSON line when ready and ends when its stdin is
// closed.
class ReadyChild {
 public:
  // Starts `argv`; `info` is empty (and `error` says why) when it did not
  // come up.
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
    std::string line = read_line(child_.stdout_fd(), std::chrono::seconds(60));
    if (line.empty()) {
      error = "no ready line from " + argv[1];
      return;
    }
    info = nlohmann::json::parse(line, nullptr, false);
    if (info.is_discarded()) error = "bad ready line: " + line;
  }
  ~ReadyChild() {
    child_.close_stdin();
    (void)child_.wait({}, std::chrono::seconds(20));
  }
  bool ok() const { return error.empty() && info.is_object(); }

  nlohmann::json info;
  std::string error;

 private:
  utils::Child child_;
};

// The harness: a private adb server and stand-ins attached to it.
inline std::unique_ptr<ReadyChild> start_harness(int devices, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {"python3", standin_dir() + "/harness.py", "serve", "--devices",
                                   std::to_string(devices)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return std::make_unique<ReadyChild>(argv);
}

// One stand-in without a server (for direct connections).
inline std::unique_ptr<ReadyChild> start_standin(const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {"python3", standin_dir() + "/standin.py", "--port", "0", "--stdin-eof"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return std::make_unique<ReadyChild>(argv);
}

inline SocketAddress loopback(std::uint16_t port) { return SocketAddress{{127, 0, 0, 1}, port}; }

// One request on a stand-in's control channel; its reply (null on failure).
inline nlohmann::json control(int port, const nlohmann::json& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::string line = request.dump() + "\n";
  (void)!::write(fd, line.data(), line.size());
  std::string reply = read_line(fd, std::chrono::seconds(30));
  ::close(fd);
  auto j = nlohmann::json::parse(reply, nullptr, false);
  return j.is_discarded() ? nlohmann::json(nullptr) : j;
}

inline void write_file(const std::filesystem::path& path, const std::string& data) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Deterministic bytes that differ at every offset of a 64 KiB window.
inline std::string pattern_bytes(size_t size, unsigned seed = 1) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

// Resident memory of this process in bytes.
inline size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// A fresh temporary folder, removed at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qlix-adbproto-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace qlix_lib::adb::protocol::testing
