// The report shown when no adb executable can be found: every location that
// was tried with the reason it was rejected, then installation advice.
#pragma once

#include <string>
#include <vector>

namespace qlix_lib::adb {

// One location the adb search rejected.
struct TriedPath {
  // The location as printed (the bare word "adb" for the system search path).
  std::string path;
  // Why it was rejected.
  std::string reason;

  bool operator==(const TriedPath&) const = default;
  // "TriedPath { path: "...", reason: "..." }", for logs.
  std::string debug() const;
};

// "ADB executable not found.", the tried locations as bullets (when there
// are any) and the advice lines; no final line feed.
std::string adb_not_found_error(const std::vector<TriedPath>& tried_paths);

}  // namespace qlix_lib::adb
