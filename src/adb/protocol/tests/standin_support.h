// Test support of the protocol tests: the shared headset stand-in
// (src/test_support/standin_fixture.h) started as a harness with its private adb
// server or alone without one, its control channel, and file helpers.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "adb/protocol/address.h"
#include "test_support/standin_fixture.h"

namespace qlix_lib::adb::protocol::testing {

using qlix_lib::test_support::read_line;
using qlix_lib::test_support::ReadyChild;
using qlix_lib::test_support::standin_dir;
using qlix_lib::test_support::TempDir;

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
  return qlix_lib::test_support::control_request(port, request);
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

}  // namespace qlix_lib::adb::protocol::testing
