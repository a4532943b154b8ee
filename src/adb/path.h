// Finding the adb executable on the host, and checking that one runs.
//
// `find_adb` probes, in order: the configured path (QLIX_ADB_PATH, else the
// `adb_path` setting), $ANDROID_HOME/platform-tools/adb, the platform's
// well-known install locations, and finally `which adb`. Only a regular file
// with an execute bit is accepted. Nothing is cached: every call searches
// again. Both operations block while they test files and wait for their
// child (each child has a time limit); they share no state and may run on
// several threads at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "adb/hints.h"
#include "config/settings.h"
#include "utils/error.h"

namespace qlix_lib::adb {

class AdbPathError {
 public:
  enum class Kind {
    NotFound,               // tried_paths
    ConfiguredPathInvalid,  // path, reason
    ExecutionFailed,        // path, source
    VersionCheckFailed,     // path, detail (the error output)
  };

  static AdbPathError not_found(std::vector<TriedPath> tried_paths);
  static AdbPathError configured_path_invalid(std::string path, std::string reason);
  static AdbPathError execution_failed(std::string path, IoError source);
  static AdbPathError version_check_failed(std::string path, std::string message);

  Kind kind() const { return kind_; }
  const std::vector<TriedPath>& tried_paths() const { return tried_paths_; }
  const std::string& path() const { return path_; }
  // ConfiguredPathInvalid's reason, or VersionCheckFailed's message.
  const std::string& detail() const { return detail_; }
  const IoError& source() const { return source_; }

  // NotFound: the report of `adb_not_found_error`;
  // ConfiguredPathInvalid: "ADB path configured but invalid: {path}\nReason: {reason}";
  // ExecutionFailed: "Failed to execute ADB at {path}: {io}";
  // VersionCheckFailed: "ADB at {path} returned error: {message}".
  std::string message() const;
  // The I/O error of ExecutionFailed; none for the others.
  std::optional<Error> cause() const;
  // Variant name and fields, for logs.
  std::string debug() const;

 private:
  explicit AdbPathError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::vector<TriedPath> tried_paths_;
  std::string path_;
  std::string detail_;
  IoError source_;
};

// Time limits of the two children the search and the check may run.
inline constexpr std::chrono::milliseconds kWhichTimeout{10'000};
inline constexpr std::chrono::milliseconds kVersionTimeout{10'000};

// What the search probes beyond the configured path and ANDROID_HOME.
struct AdbSearchSources {
  // The well-known install locations, in probing order.
  std::vector<std::filesystem::path> common_paths;
  // Asks the system search path; returns the lookup's standard output when
  // it ran and succeeded, absent otherwise.
  std::function<std::optional<std::string>()> system_path_lookup;
};

// The host's sources: the build platform's well-known locations and
// `which adb` (given `which_timeout` to answer).
AdbSearchSources host_search_sources(std::chrono::milliseconds which_timeout = kWhichTimeout);

// True for a regular file (after following symbolic links) with any execute
// bit set.
bool is_executable_file(const std::filesystem::path& path);

// Searches the host; on failure the error is always NotFound, listing every
// rejected location in probing order, ending with the system search path.
[[nodiscard]] Expected<std::filesystem::path, AdbPathError> find_adb(const config::Settings& settings);
// The same over the given sources.
[[nodiscard]] Expected<std::filesystem::path, AdbPathError> find_adb(const config::Settings& settings,
                                                                     const AdbSearchSources& sources);

// Runs `path version` (a bare name is looked up on PATH) and returns the
// first line of its standard output, "Unknown version" when it printed
// nothing. ExecutionFailed when it cannot be started; VersionCheckFailed
// when it exits without success (its error output is the message) or does
// not finish within `timeout` (it is then killed).
[[nodiscard]] Expected<std::string, AdbPathError> verify_adb(const std::filesystem::path& path,
                                                             std::chrono::milliseconds timeout = kVersionTimeout);

}  // namespace qlix_lib::adb
