// Test support of the feature operations' tests: file helpers and the
// fixtures of tests/standin/fixtures/features/; the stand-in suite itself is
// qlix_lib::test_support::StandinSuite.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "test_support/standin_fixture.h"

namespace qlix_lib::core::feature_tests {

namespace fs = std::filesystem;
using qlix_lib::test_support::StandinSuite;
using qlix_lib::test_support::TempDir;

inline void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fixture file of these tests.
inline std::string fixture(const std::string& name) {
  return std::string(QLIX_SOURCE_DIR) + "/tests/standin/fixtures/features/" + name;
}

}  // namespace qlix_lib::core::feature_tests
