// The inline arguments of the two top-level shortcuts of the `adb` group,
// `log` and `shell`, as the command line reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qlix_lib::commands::adb {

// The inline options of `log`.
struct LogArgs {
  std::uint32_t lines = 100;
  std::optional<std::string> tag;
  std::optional<std::string> level;
  bool clear = false;
};

// The inline argument of `shell`: the words run by the device shell.
struct ShellArgs {
  std::vector<std::string> commands;
};

}  // namespace qlix_lib::commands::adb
