#include "adb/path.h"

#include <sys/stat.h>

#include <utility>

#include "constants.h"
#include "utils/log.h"
#include "utils/platform.h"
#include "utils/search_paths.h"
#include "utils/subprocess.h"
#include "utils/text.h"

namespace qlix_lib::adb {

namespace fs = std::filesystem;

namespace {

std::string display(const fs::path& p) { return utils::lossy_utf8(p.string()); }

// The path as a quoted literal, for log lines.
std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (char c : utils::lossy_utf8(text)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string quote_path(const fs::path& p) { return quote_text(p.string()); }

std::shared_ptr<spdlog::logger> logger() { return log::logger("adb::path"); }

// The first line of `text`: up to the first line feed, without one carriage
// return before it; absent when the text is empty.
std::optional<std::string> first_line(const std::string& text) {
  std::vector<std::string> lines = utils::split_lines(text);
  if (lines.empty()) return std::nullopt;
  return lines.front();
}

std::string seconds_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
  return std::to_string(ms) + " ms";
}

}  // namespace

// ---- TriedPath and the report ----

std::string TriedPath::debug() const {
  return "TriedPath { path: " + quote_text(path) + ", reason: " + quote_text(reason) + " }";
}

std::string adb_not_found_error(const std::vector<TriedPath>& tried_paths) {
  std::string out = "ADB executable not found.\n\n";
  if (!tried_paths.empty()) {
    out += "Locations checked:\n";
    for (const TriedPath& t : tried_paths) out += "  \u2022 " + t.path + " - " + t.reason + "\n";
    out += "\n";
  }
  out += "To fix this:\n  \u2022 Install Tessarine (PZRK) from\n    ";
  out += constants::adb_setup_docs_url();
  out +=
      "\n  \u2022 Or install Android SDK Platform Tools and add adb to your $PATH"
      "\n  \u2022 Or set QLIX_ADB_PATH environment variable to your ADB binary path"
      "\n  \u2022 Or use `qlix config set adb-path <PATH>` to set the path for adb commands in your qlix config.";
  return out;
}

// ---- AdbPathError ----

AdbPathError AdbPathError::not_found(std::vector<TriedPath> tried_paths) {
  AdbPathError e(Kind::NotFound);
  e.tried_paths_ = std::move(tried_paths);
  return e;
}

AdbPathError AdbPathError::configured_path_invalid(std::string path, std::string reason) {
  AdbPathError e(Kind::ConfiguredPathInvalid);
  e.path_ = std::move(path);
  e.detail_ = std::move(reason);
  return e;
}

AdbPathError AdbPathError::execution_failed(std::string path, IoError source) {
  AdbPathError e(Kind::ExecutionFailed);
  e.path_ = std::move(path);
  e.source_ = std::move(source);
  return e;
}

AdbPathError AdbPathError::version_check_failed(std::string path, std::string message) {
  AdbPathError e(Kind::VersionCheckFailed);
  e.path_ = std::move(path);
  e.detail_ = std::move(message);
  return e;
}

std::string AdbPathError::message() const {
  switch (kind_) {
    case Kind::NotFound: return adb_not_found_error(tried_paths_);
    case Kind::ConfiguredPathInvalid: return "ADB path configured but invalid: " + path_ + "\nReason: " + detail_;
    case Kind::ExecutionFailed: return "Failed to execute ADB at " + path_ + ": " + source_.message();
    case Kind::VersionCheckFailed: return "ADB at " + path_ + " returned error: " + detail_;
  }
  return {};
}

std::optional<Error> AdbPathError::cause() const {
  if (kind_ == Kind::ExecutionFailed) return Error(source_.message());
  return std::nullopt;
}

std::string AdbPathError::debug() const {
  switch (kind_) {
    case Kind::NotFound: {
      std::string out = "NotFound { tried_paths: [";
      for (size_t i = 0; i < tried_paths_.size(); ++i) out += (i ? ", " : "") + tried_paths_[i].debug();
      return out + "] }";
    }
    case Kind::ConfiguredPathInvalid:
      return "ConfiguredPathInvalid { path: " + quote_text(path_) + ", reason: " + quote_text(detail_) + " }";
    case Kind::ExecutionFailed:
      return "ExecutionFailed { path: " + quote_text(path_) + ", source: " + quote_text(source_.message()) + " }";
    case Kind::VersionCheckFailed:
      return "VersionCheckFailed { path: " + quote_text(path_) + ", message: " + quote_text(detail_) + " }";
  }
  return {};
}

// ---- search ----

bool is_executable_file(const fs::path& path) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && utils::platform::is_executable(path);
}

AdbSearchSources host_search_sources(std::chrono::milliseconds which_timeout) {
  AdbSearchSources sources;
  sources.common_paths = utils::platform::adb_search_paths(utils::platform::build_platform());
  sources.system_path_lookup = [which_timeout]() -> std::optional<std::string> {
    utils::RunOptions options;
    options.timeout = which_timeout;
    options.max_output = 64 * 1024;
    auto result = utils::Subprocess::run({"which", "adb"}, options);
    if (!result) {
      logger()->debug("Could not run which: {}", result.error().message());
      return std::nullopt;
    }
    if (result->timed_out) {
      logger()->debug("which adb did not answer within {}", seconds_text(which_timeout));
      return std::nullopt;
    }
    if (!result->status.success()) return std::nullopt;
    return std::move(result->stdout_data);
  };
  return sources;
}

Expected<fs::path, AdbPathError> find_adb(const config::Settings& settings) {
  return find_adb(settings, host_search_sources());
}

Expected<fs::path, AdbPathError> find_adb(const config::Settings& settings, const AdbSearchSources& sources) {
  std::vector<TriedPath> tried;

  // 1. The configured path.
  if (std::optional<fs::path> configured = settings.get_adb_path()) {
    if (is_executable_file(*configured)) {
      logger()->debug("Using ADB from settings: {}", quote_path(*configured));
      return *configured;
    }
    std::error_code ec;
    const fs::file_status st = fs::status(*configured, ec);
    const char* reason = ec || !fs::exists(st) ? "file does not exist" : "file is not executable";
    tried.push_back({display(*configured), std::string("from settings/QLIX_ADB_PATH: ") + reason});
    logger()->warn("Configured ADB path is not valid: {} ({})", quote_path(*configured), reason);
  }

  // 2. The Android SDK.
  if (auto android_home = utils::platform::env_var("ANDROID_HOME")) {
    fs::path candidate = fs::path(*android_home) / "platform-tools" / "adb";
    if (is_executable_file(candidate)) {
      logger()->debug("Found ADB in ANDROID_HOME: {}", quote_path(candidate));
      return candidate;
    }
    tried.push_back({display(candidate), "from ANDROID_HOME: not found or not executable"});
  }

  // 3. The well-known install locations.
  for (const fs::path& candidate : sources.common_paths) {
    if (is_executable_file(candidate)) {
      logger()->debug("Found ADB at common path: {}", quote_path(candidate));
      return candidate;
    }
    tried.push_back({display(candidate), "common install location: not found"});
  }

  // 4. The system search path.
  if (sources.system_path_lookup) {
    if (std::optional<std::string> answer = sources.system_path_lookup()) {
      std::string line = first_line(utils::lossy_utf8(*answer)).value_or("");
      fs::path candidate(std::string(utils::trim(line)));
      if (is_executable_file(candidate)) {
        logger()->debug("Found ADB in system PATH: {}", quote_path(candidate));
        return candidate;
      }
    }
  }
  tried.push_back({"adb", "not found in system PATH"});
  return unexpected(AdbPathError::not_found(std::move(tried)));
}

Expected<std::string, AdbPathError> verify_adb(const fs::path& path, std::chrono::milliseconds timeout) {
  utils::RunOptions options;
  options.timeout = timeout;
  options.max_output = 1024 * 1024;
  logger()->debug("Running {} version", quote_path(path));
  auto result = utils::Subprocess::run({path.string(), "version"}, options);
  if (!result) return unexpected(AdbPathError::execution_failed(display(path), result.error().io()));
  if (result->timed_out) {
    return unexpected(AdbPathError::version_check_failed(
        display(path), "the version query did not finish within " + seconds_text(timeout) + " and was stopped"));
  }
  if (!result->status.success()) {
    return unexpected(AdbPathError::version_check_failed(display(path), utils::lossy_utf8(result->stderr_data)));
  }
  return first_line(utils::lossy_utf8(result->stdout_data)).value_or("Unknown version");
}

}  // namespace qlix_lib::adb
