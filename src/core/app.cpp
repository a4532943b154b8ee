#include "core/app.h"

#include "adb/runner.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "adb/mod.h"
#include "adb/path.h"
#include "core/feature_support.h"
#include "utils/log.h"
#include "utils/text.h"

namespace qlix_lib::core::app {

namespace {

constexpr const char* kLogTarget = "core::app";

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The line of an install answer that says it failed: the first naming an
// INSTALL_FAILED reason, else the first "Failure" line (the package
// manager's, or the adb program's sentence that ends in it).
std::optional<std::string> install_failure_line(std::string_view text) {
  const std::vector<std::string> lines = utils::split_lines(text);
  for (const std::string& line : lines) {
    if (contains(line, "INSTALL_FAILED")) return std::string(utils::trim(line));
  }
  for (const std::string& line : lines) {
    const std::string_view t = utils::trim(line);
    if (t.starts_with("Failure") || contains(t, ": Failure [")) return std::string(t);
  }
  return std::nullopt;
}

std::vector<std::string_view> split_all(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == sep) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// A package manager answer whose "Success" line its status contradicts.
std::string said_success_but(int status) {
  return "the package manager printed \"Success\" but ended with status " + std::to_string(status);
}

ForegroundAppResult found(std::string package, std::string activity) {
  ForegroundAppResult r;
  r.message = "Foreground: " + package + "/" + activity;
  r.package = std::move(package);
  r.activity = std::move(activity);
  return r;
}

}  // namespace

std::span<const ErrorKindRow<AppErrorKind>> AppError::kinds() {
  using P = ErrorPayload;
  static constexpr ErrorKindRow<Kind> rows[] = {
      {Kind::ApkNotFound, "ApkNotFound", P::Text, "APK file not found: "},
      {Kind::PackageNotFound, "PackageNotFound", P::Text, "Package not found: "},
      {Kind::InstallFailed, "InstallFailed", P::Text, "Installation failed: "},
      {Kind::UninstallFailed, "UninstallFailed", P::Text, "Uninstall failed: "},
      {Kind::LaunchFailed, "LaunchFailed", P::Text, "Launch failed: "},
      {Kind::ClearFailed, "ClearFailed", P::Text, "Clear data failed: "},
      {Kind::StopFailed, "StopFailed", P::Text, "Stop failed: "},
      {Kind::Adb, "Adb", P::Adb, "ADB error: "},
      {Kind::Settings, "Settings", P::Settings, "Settings error: "},
  };
  return rows;
}

std::string_view app_type_word(AppType type) {
  switch (type) {
    case AppType::ThirdParty: return "third_party";
    case AppType::System: return "system";
    case AppType::All: return "all";
  }
  return "third_party";
}

std::optional<AppType> parse_app_type(std::string_view word) {
  for (AppType t : {AppType::ThirdParty, AppType::System, AppType::All}) {
    if (word == app_type_word(t)) return t;
  }
  return std::nullopt;
}

nlohmann::ordered_json AppInfo::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["package"] = package;
  if (version_name) j["version_name"] = *version_name;
  if (version_code) j["version_code"] = *version_code;
  if (install_path) j["install_path"] = *install_path;
  j["is_system"] = is_system;
  return j;
}

nlohmann::ordered_json AppDetails::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["package"] = package;
  if (version_name) j["version_name"] = *version_name;
  if (version_code) j["version_code"] = *version_code;
  if (install_path) j["install_path"] = *install_path;
  j["is_system"] = is_system;
  if (first_install_time) j["first_install_time"] = *first_install_time;
  if (last_update_time) j["last_update_time"] = *last_update_time;
  if (data_dir) j["data_dir"] = *data_dir;
  if (uid) j["uid"] = *uid;
  return j;
}

nlohmann::ordered_json ForegroundAppResult::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["package"] = package ? nlohmann::ordered_json(*package) : nlohmann::ordered_json(nullptr);
  j["activity"] = activity ? nlohmann::ordered_json(*activity) : nlohmann::ordered_json(nullptr);
  j["message"] = message;
  return j;
}

std::vector<AppInfo> parse_package_list(std::string_view output, bool is_system,
                                        const std::optional<std::string>& filter) {
  std::vector<AppInfo> apps;
  for (const std::string& line : utils::split_lines(output)) {
    if (!starts_with(line, "package:")) continue;
    std::string name = line.substr(8);
    if (filter && !contains(name, *filter)) continue;
    AppInfo info;
    info.package = std::move(name);
    info.is_system = is_system;
    apps.push_back(std::move(info));
  }
  std::stable_sort(apps.begin(), apps.end(), [](const AppInfo& a, const AppInfo& b) { return a.package < b.package; });
  return apps;
}

void mark_system_packages(std::vector<AppInfo>& apps, const std::vector<AppInfo>& system_apps) {
  for (AppInfo& a : apps) {
    a.is_system = std::binary_search(system_apps.begin(), system_apps.end(), a,
                                     [](const AppInfo& x, const AppInfo& y) { return x.package < y.package; });
  }
}

namespace {

// The lines of the package's own entry in a package dump: from its
// "Package [P]" line to the next entry or section. An updated system app is
// listed twice, the installed copy under "Packages:" and the factory copy
// later under "Hidden system packages:"; only the first entry is the
// installed one. A dump with no entry line for the package is read whole.
std::vector<std::string> own_entry(const std::string& package, std::string_view dump) {
  std::vector<std::string> lines = utils::split_lines(dump);
  const std::string head = "Package [" + package + "]";
  auto is_entry = [](std::string_view line) { return starts_with(utils::trim(line), "Package ["); };
  auto is_section = [](std::string_view line) {
    return !line.empty() && line.front() != ' ' && line.front() != '\t' && !utils::trim(line).empty();
  };
  size_t begin = 0;
  while (begin < lines.size() && !starts_with(utils::trim(lines[begin]), head)) ++begin;
  if (begin == lines.size()) return lines;
  size_t end = begin + 1;
  while (end < lines.size() && !is_entry(lines[end]) && !is_section(lines[end])) ++end;
  return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(begin),
                                  lines.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace

AppDetails parse_app_details(std::string package, std::string_view dump) {
  AppDetails d;
  const std::vector<std::string> entry = own_entry(package, dump);
  d.package = std::move(package);
  for (const std::string& raw : entry) {
    std::string_view line = utils::trim(raw);
    auto rest = [&](std::string_view prefix) { return std::string(line.substr(prefix.size())); };
    if (starts_with(line, "versionName=")) {
      d.version_name = rest("versionName=");
    } else if (starts_with(line, "versionCode=")) {
      auto words = utils::split_whitespace(line.substr(12));
      d.version_code = words.empty() ? std::string() : std::string(words.front());
    } else if (starts_with(line, "codePath=")) {
      d.install_path = rest("codePath=");
    } else if (starts_with(line, "dataDir=")) {
      d.data_dir = rest("dataDir=");
    } else if (starts_with(line, "firstInstallTime=")) {
      d.first_install_time = rest("firstInstallTime=");
    } else if (starts_with(line, "lastUpdateTime=")) {
      d.last_update_time = rest("lastUpdateTime=");
    } else if (starts_with(line, "userId=")) {
      d.uid = rest("userId=");
    } else if (contains(line, "SYSTEM") && contains(line, "pkgFlags")) {
      d.is_system = true;
    }
  }
  return d;
}

std::vector<std::string> parse_app_paths(std::string_view output) {
  std::vector<std::string> paths;
  for (const std::string& line : utils::split_lines(output)) {
    if (starts_with(line, "package:")) paths.push_back(line.substr(8));
  }
  return paths;
}

std::optional<ForegroundAppResult> parse_resumed_activity(std::string_view output) {
  if (utils::trim(output).empty()) return std::nullopt;
  for (const std::string& raw : utils::split_lines(output)) {
    for (std::string_view word : utils::split_whitespace(utils::trim(raw))) {
      if (!contains(word, "/") || !contains(word, ".") || word.front() == '{') continue;
      auto parts = split_all(word, '/');
      if (parts.size() != 2) continue;
      std::string package(parts[0]);
      std::string activity(parts[1]);
      if (!activity.empty() && activity.front() == '.') activity = package + activity;
      return found(std::move(package), std::move(activity));
    }
  }
  return std::nullopt;
}

std::optional<ForegroundAppResult> parse_window_focus(std::string_view output) {
  if (utils::trim(output).empty()) return std::nullopt;
  for (const std::string& raw : utils::split_lines(output)) {
    std::string_view line = utils::trim(raw);
    const size_t blank = line.rfind(' ');
    if (blank == std::string_view::npos) continue;
    std::string_view last = line.substr(blank + 1);
    while (!last.empty() && last.back() == '}') last.remove_suffix(1);
    if (!contains(last, "/")) continue;
    auto parts = split_all(last, '/');
    if (parts.size() != 2) continue;
    return found(std::string(parts[0]), std::string(parts[1]));
  }
  return std::nullopt;
}

AppResult<AppOperations> AppOperations::make(Context& context) {
  auto setup = support::load_bridge(context, &AppError::adb, &AppError::settings);
  if (!setup) return unexpected(std::move(setup.error()));
  return AppOperations(std::move(setup->client), std::move(setup->default_device));
}

adb::AdbClient AppOperations::get_client(const std::optional<std::string>& serial) const {
  if (serial) return client_.with_device(*serial);
  if (default_device_) return client_.with_device(*default_device_);
  return client_;
}

AppResult<std::string> AppOperations::shell(const std::optional<std::string>& serial,
                                            const std::string& command) const {
  auto out = get_client(serial).backend->shell(command, limits_);
  if (!out) return unexpected(AppError::adb(std::move(out.error())));
  return std::move(*out);
}

AppResult<adb::CommandOutput> AppOperations::run(const std::optional<std::string>& serial,
                                                 const std::string& command) const {
  auto out = get_client(serial).backend->execute({"shell", command}, limits_);
  if (!out) return unexpected(AppError::adb(std::move(out.error())));
  return std::move(*out);
}

std::string AppOperations::failure_of(const adb::CommandOutput& out) { return std::string(utils::trim(out.words())); }

AppResult<std::vector<AppInfo>> AppOperations::list_apps(const std::optional<std::string>& serial, AppType type,
                                                         const std::optional<std::string>& filter) const {
  const char* command = type == AppType::ThirdParty ? "pm list packages -3"
                        : type == AppType::System   ? "pm list packages -s"
                                                    : "pm list packages";
  // A package manager that refuses answers nothing on its output: that is
  // a failure, not an empty list.
  auto listed = [&](const char* line) -> AppResult<std::string> {
    auto out = run(serial, line);
    if (!out) return unexpected(std::move(out.error()));
    if (!out->success()) return unexpected(AppError::adb(adb::AdbError::command_failed(failure_of(*out))));
    std::string text = utils::lossy_utf8(out->stdout_data);
    // A package manager that is not running says so with status 0: every
    // line of a listing names a package (none at all is an empty list).
    for (const std::string& row : utils::split_lines(text)) {
      if (!utils::trim(row).empty() && !starts_with(utils::trim(row), "package:")) {
        std::string said(utils::trim(text + utils::lossy_utf8(out->stderr_data)));
        return unexpected(AppError::adb(adb::AdbError::command_failed("not a package listing: " + said)));
      }
    }
    // It may also say so on standard error with nothing listed: words and
    // no listing are no listing (an empty list prints nothing at all).
    const std::string said(utils::trim(utils::lossy_utf8(out->stderr_data)));
    if (utils::trim(text).empty() && !said.empty()) {
      return unexpected(AppError::adb(adb::AdbError::command_failed("not a package listing: " + said)));
    }
    return text;
  };
  auto out = listed(command);
  if (!out) return unexpected(std::move(out.error()));
  std::vector<AppInfo> apps = parse_package_list(*out, type == AppType::System, filter);
  if (type == AppType::All) {
    // The full list does not say which packages belong to the system: the
    // system list does.
    auto system = listed("pm list packages -s");
    if (!system) return unexpected(std::move(system.error()));
    mark_system_packages(apps, parse_package_list(*system, true, filter));
  }
  return apps;
}

AppResult<AppDetails> AppOperations::get_app_info(const std::optional<std::string>& serial,
                                                  const std::string& package) const {
  auto out = run(serial, "dumpsys package " + utils::shell_quote(package));
  if (!out) return unexpected(std::move(out.error()));
  const std::string text = utils::lossy_utf8(out->stdout_data);
  if (contains(text, "Unable to find package")) return unexpected(AppError::package_not_found(package));
  if (!out->success()) return unexpected(AppError::adb(adb::AdbError::command_failed(failure_of(*out))));
  // The dump of a package the device knows names it in its package section;
  // any other answer (a service that is not running, nothing) is no reading.
  if (!contains(text, "Package [" + package + "]")) {
    std::string said(utils::trim(text + utils::lossy_utf8(out->stderr_data)));
    if (said.empty()) said = "dumpsys printed nothing";
    return unexpected(AppError::adb(adb::AdbError::command_failed("not a package dump: " + said)));
  }
  return parse_app_details(package, text);
}

AppResult<std::vector<std::string>> AppOperations::get_app_path(const std::optional<std::string>& serial,
                                                                const std::string& package) const {
  auto out = run(serial, "pm path " + utils::shell_quote(package));
  if (!out) return unexpected(std::move(out.error()));
  const std::string text = utils::lossy_utf8(out->stdout_data);
  // `pm path` exits 1 with nothing said for a package it does not know (the
  // status is read here); any other failure, a silent one included, is not
  // an answer about the package. Only a run that pm itself ended (status 0
  // or 1, not cut) holds pm's answer: the shell's own "inaccessible or not
  // found" (127), which arrives on standard output on a headset without the
  // shell protocol, says nothing about the package.
  const bool pm_answered = !out->cut && (out->status == 0 || out->status == 1);
  const bool silent = utils::trim(utils::lossy_utf8(out->stderr_data)).empty();
  if (pm_answered && ((utils::trim(text).empty() && out->status == 1 && silent) || contains(text, "not found"))) {
    return unexpected(AppError::package_not_found(package));
  }
  if (!out->success()) return unexpected(AppError::adb(adb::AdbError::command_failed(failure_of(*out))));
  // A package it knows always has a path: words without one (a package
  // manager that is not running) or nothing at all (an answer lost on the
  // way) say nothing about the package.
  std::vector<std::string> paths = parse_app_paths(text);
  if (paths.empty()) {
    std::string said(utils::trim(text + utils::lossy_utf8(out->stderr_data)));
    return unexpected(AppError::adb(adb::AdbError::command_failed(
        said.empty() ? std::string("pm path answered nothing") : "not a package path: " + said)));
  }
  return paths;
}

AppResult<void> AppOperations::launch_app(const std::optional<std::string>& serial, const std::string& package,
                                          const std::optional<std::string>& activity) const {
  if (activity) {
    log::logger(kLogTarget)->info("Launching {}/{}", package, *activity);
    const std::string component = package + "/" + *activity;
    auto out = run(serial, "am start -n " + utils::shell_quote(component));
    if (!out) return unexpected(std::move(out.error()));
    // The activity manager reports a refused start ("Error: Activity class
    // ... does not exist.") on either stream, and exits 0.
    // Only its own error lines say so: the intent it echoes ("Starting:
    // Intent { cmp=... }") holds the caller's names, which may hold "Error".
    const std::string text = utils::lossy_utf8(out->stdout_data) + utils::lossy_utf8(out->stderr_data);
    if (utils::first_line_starting(text, {"Error:", "Error type"})) {
      return unexpected(AppError::launch_failed(component + ": " + std::string(utils::trim(text))));
    }
    // The activity manager may refuse before it prints anything (a
    // permission it lacks, a program it cannot find): its exit status says so.
    if (!out->success()) return unexpected(AppError::launch_failed(component + ": " + failure_of(*out)));
    return {};
  }
  log::logger(kLogTarget)->info("Launching {}", package);
  auto out = run(serial, "monkey -p " + utils::shell_quote(package) + " -c android.intent.category.LAUNCHER 1");
  if (!out) return unexpected(std::move(out.error()));
  if (contains(utils::lossy_utf8(out->stdout_data), "No activities found")) {
    return unexpected(AppError::launch_failed("No launchable activity found for " + package));
  }
  if (!out->success()) return unexpected(AppError::launch_failed(package + ": " + failure_of(*out)));
  return {};
}

AppResult<void> AppOperations::stop_app(const std::optional<std::string>& serial, const std::string& package) const {
  log::logger(kLogTarget)->info("Stopping {}", package);
  auto out = run(serial, "am force-stop " + utils::shell_quote(package));
  if (!out) return unexpected(std::move(out.error()));
  // What it prints is not read; only how it ended.
  if (!out->success()) return unexpected(AppError::stop_failed(package + ": " + failure_of(*out)));
  return {};
}

AppResult<void> AppOperations::clear_app_data(const std::optional<std::string>& serial,
                                              const std::string& package) const {
  log::logger(kLogTarget)->info("Clearing data of {}", package);
  auto out = run(serial, "pm clear " + utils::shell_quote(package));
  if (!out) return unexpected(std::move(out.error()));
  // A cut answer is no answer, whatever part of it arrived.
  if (out->cut) return unexpected(AppError::clear_failed(failure_of(*out)));
  const std::string text = utils::lossy_utf8(out->stdout_data);
  // Cleared only when both say so: the "Success" line and the status.
  if (out->success() && utils::has_line(text, "Success")) return {};
  if (!out->success() && utils::has_line(text, "Success")) {
    return unexpected(AppError::clear_failed(said_success_but(out->status)));
  }
  // The package manager's own answer when it gave one, else why it ended.
  std::string reason(utils::trim(text));
  if (reason.empty() && !out->success()) reason = failure_of(*out);
  return unexpected(AppError::clear_failed(std::move(reason)));
}

AppResult<std::string> AppOperations::install_app(const std::optional<std::string>& serial, const std::string& apk_path,
                                                  const InstallOptions& options) const {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(apk_path, ec);
  if (ec || !std::filesystem::exists(st)) {
    return unexpected(AppError::apk_not_found(utils::lossy_utf8(apk_path)));
  }
  std::vector<std::string> args = {"install"};
  if (options.grant_permissions) args.emplace_back("-g");
  if (options.replace) args.emplace_back("-r");
  if (options.allow_downgrade) args.emplace_back("-d");
  std::string path = utils::lossy_utf8(apk_path);
  // "./" in front names the same file, and adb cannot take it for an option.
  if (!path.empty() && path.front() == '-') path = "./" + path;
  args.push_back(std::move(path));
  log::logger(kLogTarget)->info("Installing {}", apk_path);
  // The status is read here, with the words: the package manager's own
  // "Success" line says it was installed; a failure line ("Failure [...]",
  // or the adb program's "adb: failed to install PATH: Failure [...]") or a
  // non-zero status says it was not. The words of a failure may hold the
  // file's path or name, so "Success" anywhere in them proves nothing.
  auto out = adb::DeviceRunner::bridge(get_client(serial).backend, limits_).run_status(args);
  if (!out) return unexpected(AppError::adb(std::move(out.error())));
  if (out->cut) return unexpected(AppError::adb(adb::run_failure(*out)));
  const std::string text = out->out() + out->err();
  if (std::optional<std::string> line = install_failure_line(text)) return unexpected(AppError::install_failed(*line));
  if (out->success() && utils::has_line(text, "Success")) return std::string(utils::trim(out->out()));
  std::string said(utils::trim(text));
  return unexpected(AppError::install_failed(said.empty() ? out->words() : std::move(said)));
}

AppResult<std::string> AppOperations::uninstall_app(const std::optional<std::string>& serial,
                                                    const std::string& package, bool keep_data) const {
  if (!package.empty() && package.front() == '-') {
    return unexpected(AppError::adb(
        adb::AdbError::command_failed("Invalid package name: " + package + " (it cannot begin with '-')")));
  }
  std::vector<std::string> args = {"uninstall"};
  if (keep_data) args.emplace_back("-k");
  args.push_back(package);
  log::logger(kLogTarget)->info("Uninstalling {}", package);
  // The answer's words are read here (pm reports on its output), with its
  // status: uninstalled only when both say so. A cut answer is no answer.
  auto run = adb::DeviceRunner::bridge(get_client(serial).backend, limits_).run_status(args);
  if (!run) return unexpected(AppError::adb(std::move(run.error())));
  if (run->cut) return unexpected(AppError::adb(adb::run_failure(*run)));
  std::string text = run->out();
  if (!run->success()) text += run->err();
  if (contains(text, "Unknown package")) return unexpected(AppError::package_not_found(package));
  if (utils::has_line(text, "Success")) {
    if (run->success()) return std::string(utils::trim(text));
    return unexpected(AppError::uninstall_failed(said_success_but(run->status)));
  }
  if (utils::trim(text).empty()) {
    return unexpected(AppError::uninstall_failed(
        run->success() ? std::string("the package manager gave no answer (pm uninstall printed nothing)")
                       : run->words()));
  }
  return unexpected(AppError::uninstall_failed(std::string(utils::trim(text))));
}

AppResult<ForegroundAppResult> AppOperations::get_foreground_app(const std::optional<std::string>& serial) const {
  // Each dump is judged as a whole (a refusal, no such service, nothing, or
  // text that is not that service's report fails with the device's words);
  // only then are its lines picked out: a line without a match there is "not
  // known", a dump that failed is the answer.
  static constexpr std::string_view kActivityMarkers[] = {"ACTIVITY MANAGER ACTIVITIES", "ResumedActivity:",
                                                          "mResumedActivity:", "mFocusedActivity", "mFocusedApp="};
  static constexpr std::string_view kWindowMarkers[] = {"WINDOW MANAGER", "mCurrentFocus"};
  const adb::AdbClient client = get_client(serial);
  auto lines_with = [](std::string_view text, std::initializer_list<std::string_view> words) {
    std::string out;
    for (const std::string& line : utils::split_lines(text)) {
      for (std::string_view word : words) {
        if (contains(line, word)) {
          out += line + "\n";
          break;
        }
      }
    }
    return out;
  };
  auto activities = adb::shell_service_dump(*client.backend, std::string(kForegroundActivityDump), limits_,
                                            kActivityMarkers);
  if (!activities) return unexpected(AppError::adb(std::move(activities.error())));
  if (auto r = parse_resumed_activity(lines_with(*activities, {"mResumedActivity", "ResumedActivity:"}))) {
    return std::move(*r);
  }
  if (auto r = parse_resumed_activity(lines_with(*activities, {"mFocusedActivity", "mFocusedApp="}))) {
    return std::move(*r);
  }
  auto window = adb::shell_service_dump(*client.backend, std::string(kForegroundWindowDump), limits_, kWindowMarkers);
  if (!window) return unexpected(AppError::adb(std::move(window.error())));
  if (auto r = parse_window_focus(lines_with(*window, {"mCurrentFocus"}))) return std::move(*r);
  ForegroundAppResult none;
  none.message = kForegroundUnknown;
  return none;
}

}  // namespace qlix_lib::core::app
