// Test support: a scratch folder removed with its contents at the end of a
// test, whole-file helpers, and the default helper on a scratch data folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "machine_id/MachineId.h"

namespace Machineid::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "machine_id.XXXXXX").string();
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

inline std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeAll(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The default file operations on a data folder of the test's own.
class ScratchHelper : public MachineIdHelper {
 public:
  explicit ScratchHelper(std::filesystem::path dataDir) : dataDir_(std::move(dataDir)) {}
  std::filesystem::path getDataDir() const override { return dataDir_; }

 private:
  std::filesystem::path dataDir_;
};

}  // namespace Machineid::testing
