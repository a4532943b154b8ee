// Small path helpers of the tool manager.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace qlix_lib::core::tools::fs_util {

// ASCII letters lower-cased; other bytes unchanged.
inline std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// True when `p` starts, component by component, with `root`.
inline bool is_within(const std::filesystem::path& p, const std::filesystem::path& root) {
  auto a = p.begin();
  for (auto b = root.begin(); b != root.end(); ++b, ++a) {
    if (b->empty()) continue;
    if (a == p.end() || *a != *b) return false;
  }
  return true;
}

// True when something (a dangling link too) is at `p`.
inline bool exists_any(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found;
}

// Removes the tree at `p` (a link itself, never its target); failures ignored.
inline void remove_tree_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
}

}  // namespace qlix_lib::core::tools::fs_util
