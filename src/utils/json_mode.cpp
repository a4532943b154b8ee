/*
 * Walks each listed command name word by word against the start of a command line and returns the
 * first entry whose words are all there, or nothing.
 */
#include "utils/json_mode.h"

#include <cstddef>

namespace qlix_lib::utils::json_mode {

namespace {

constexpr std::string_view kNoJsonOutput[] = {
    "app path",
    "auth logout",
    "capture screenshot",
    "config reset",
    "config reset-adb-path",
    "config set",
    "config set-adb-path",
    "device wake",
    "docs fetch",
    "files mkdir",
    "files pull",
    "files push",
    "files rm",
    "mcp install",
    "perf context",
    "perf hex-to-datetime",
    "perf load",
    "perf open",
    "perf thread-state",
    "self-update",
    "telemetry disable",
    "telemetry enable",
};

}  // namespace

std::optional<std::string_view> command_without_json(std::span<const std::string_view> words) {
  for (const std::string_view entry : kNoJsonOutput) {
    std::string_view name = entry;
    std::size_t k = 0;
    bool same = true;
    while (same && !name.empty()) {
      const std::size_t space = name.find(' ');
      // The size test comes first, so a short command line fails without a read past its end:
      // {"files"} passes the first word of "files push" and stops at k = 1.
      same = k < words.size() && words[k] == name.substr(0, space);
      ++k;
      name = space == std::string_view::npos ? std::string_view{} : name.substr(space + 1);
    }
    if (same) return entry;
  }
  return std::nullopt;
}

}  // namespace qlix_lib::utils::json_mode
