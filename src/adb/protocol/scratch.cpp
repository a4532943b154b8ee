#include "adb/protocol/scratch.h"

#include <cstdint>
#include <random>

#include "utils/text.h"

namespace qlix_lib::adb::protocol {

ScratchFolder ScratchFolder::fresh() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device device;
  std::string name = std::string(kScratchParent) + "/qlix-";
  for (int i = 0; i < 4; ++i) {
    std::uint32_t bits = device();
    for (int j = 0; j < 8; ++j, bits >>= 4) name.push_back(kHex[bits & 0xF]);
  }
  return ScratchFolder(std::move(name));
}

std::string ScratchFolder::file(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string ScratchFolder::make_command() const { return "mkdir " + utils::shell_quote(path_); }

std::string ScratchFolder::remove_command() const { return "rm -rf " + utils::shell_quote(path_); }

}  // namespace qlix_lib::adb::protocol
