// Package management on a headset: list the installed packages, read one
// package's details and its APK paths, launch, stop and clear a package,
// install an APK from this computer, uninstall a package, find the app in
// the foreground.
//
// An `AppOperations` is made fresh for each command or agent tool call
// (`make`). Every operation sends adb commands or device shell lines through
// the shared backend and judges the text that comes back by fixed substrings
// and line prefixes; the readers of that text are the pure `parse_...`
// functions below. A caller's value placed into a shell line is written as
// one quoted word of the device shell. Operations block until the device
// answers; the limits given with `with_limits` apply to each command.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "adb/backend.h"
#include "adb/client.h"
#include "adb/device.h"
#include "config/settings.h"
#include "core/context.h"
#include "core/feature_error.h"
#include "utils/error.h"

namespace qlix_lib::core::app {

enum class AppErrorKind {
  ApkNotFound,      // local APK path
  PackageNotFound,  // package name
  InstallFailed,    // detail
  UninstallFailed,  // detail
  LaunchFailed,     // detail
  ClearFailed,      // detail
  StopFailed,       // detail
  Adb,              // a device bridge error
  Settings,         // a settings error
};

// "APK file not found: {}", "Package not found: {}", "Installation failed:
// {}", "Uninstall failed: {}", "Launch failed: {}", "Clear data failed: {}",
// "Stop failed: {}", "ADB error: {}", "Settings error: {}"; Adb and Settings have the wrapped
// error as their cause.
class AppError : public FeatureError<AppError, AppErrorKind> {
 public:
  static AppError apk_not_found(std::string path) { return with_text(Kind::ApkNotFound, std::move(path)); }
  static AppError package_not_found(std::string package) {
    return with_text(Kind::PackageNotFound, std::move(package));
  }
  static AppError install_failed(std::string detail) { return with_text(Kind::InstallFailed, std::move(detail)); }
  static AppError uninstall_failed(std::string detail) { return with_text(Kind::UninstallFailed, std::move(detail)); }
  static AppError launch_failed(std::string detail) { return with_text(Kind::LaunchFailed, std::move(detail)); }
  static AppError clear_failed(std::string detail) { return with_text(Kind::ClearFailed, std::move(detail)); }
  static AppError stop_failed(std::string detail) { return with_text(Kind::StopFailed, std::move(detail)); }
  static AppError adb(adb::AdbError error) { return wrapping(Kind::Adb, std::move(error)); }
  static AppError settings(config::SettingsError error) { return wrapping(Kind::Settings, std::move(error)); }

 private:
  friend FeatureError;
  AppError() = default;
  static std::span<const ErrorKindRow<Kind>> kinds();
};

template <typename T>
using AppResult = Expected<T, AppError>;

// Which packages to list.
enum class AppType { ThirdParty, System, All };

// "third_party", "system" or "all".
std::string_view app_type_word(AppType type);
// The exact word; anything else is absent.
std::optional<AppType> parse_app_type(std::string_view word);

struct AppInfo {
  std::string package;
  std::optional<std::string> version_name;
  std::optional<std::string> version_code;
  std::optional<std::string> install_path;
  bool is_system = false;

  // "package", then "version_name", "version_code", "install_path" when
  // present, then "is_system".
  nlohmann::ordered_json to_json() const;
  bool operator==(const AppInfo&) const = default;
};

struct AppDetails {
  std::string package;
  std::optional<std::string> version_name;
  std::optional<std::string> version_code;
  std::optional<std::string> install_path;
  bool is_system = false;
  std::optional<std::string> first_install_time;
  std::optional<std::string> last_update_time;
  std::optional<std::string> data_dir;
  std::optional<std::string> uid;

  // One flat object in field order; absent optional fields are left out.
  nlohmann::ordered_json to_json() const;
  bool operator==(const AppDetails&) const = default;
};

struct ForegroundAppResult {
  std::optional<std::string> package;
  std::optional<std::string> activity;
  std::string message;

  // "package", "activity", "message" always; absent values are null.
  nlohmann::ordered_json to_json() const;
  bool operator==(const ForegroundAppResult&) const = default;
};

// ---- readers of device text (pure; they never fail) -------------------------

// `pm list packages` output: the rest of every line that begins with
// "package:" (not trimmed), kept when it contains `filter`, marked
// `is_system` as given, sorted bytewise (stable).
std::vector<AppInfo> parse_package_list(std::string_view output, bool is_system,
                                        const std::optional<std::string>& filter);
// Marks each app as a system one exactly when `system_apps` (sorted by
// package, as `parse_package_list` gives it) holds its package.
void mark_system_packages(std::vector<AppInfo>& apps, const std::vector<AppInfo>& system_apps);
// A `dumpsys package` dump of a package that exists: versionName=,
// versionCode= (first word), codePath=, dataDir=, firstInstallTime=,
// lastUpdateTime=, userId= on trimmed lines (a later line wins); a line with
// both "SYSTEM" and "pkgFlags" marks the package a system one.
AppDetails parse_app_details(std::string package, std::string_view dump);
// `pm path` output: the rest of every line that begins with "package:".
std::vector<std::string> parse_app_paths(std::string_view output);
// An activity-manager line: the first word holding "/" and "." that does not
// begin with "{" and splits at "/" into exactly two parts; an activity that
// begins with "." is prefixed with the package.
std::optional<ForegroundAppResult> parse_resumed_activity(std::string_view output);
// A window-manager focus line: the part after the last blank, trailing "}"
// removed, split at "/" into exactly two parts.
std::optional<ForegroundAppResult> parse_window_focus(std::string_view output);

inline constexpr std::string_view kForegroundUnknown = "Could not determine foreground app";
// The dumps the foreground is read from; the lines are picked out here, so
// a dump the device refused is never read as one without a match.
inline constexpr std::string_view kForegroundActivityDump = "dumpsys activity activities";
inline constexpr std::string_view kForegroundWindowDump = "dumpsys window";

// Install flags, in the order they are sent.
struct InstallOptions {
  bool grant_permissions = false;  // "-g"
  bool replace = false;            // "-r"
  bool allow_downgrade = false;    // "-d"
};

class AppOperations {
 public:
  AppOperations(adb::AdbClient client, std::optional<std::string> default_device)
      : client_(std::move(client)), default_device_(std::move(default_device)) {}

  // Loads the settings (failure: Settings), creates the backend (failure:
  // Adb), finds adb (the bare name "adb" when none is found) and copies the
  // stored default device (the "default_device" setting as stored).
  [[nodiscard]] static AppResult<AppOperations> make(Context& context);

  // Replaces the default device, also with none.
  AppOperations& with_default_device(std::optional<std::string> serial) {
    default_device_ = std::move(serial);
    return *this;
  }
  // The stop token and time limit applied to each command sent.
  AppOperations& with_limits(adb::OpLimits limits) {
    limits_ = std::move(limits);
    return *this;
  }

  const std::optional<std::string>& default_device() const { return default_device_; }

  // Bound to `serial`, else to the default device, else the unbound client
  // (the backend chooses the device). Never fails.
  adb::AdbClient get_client(const std::optional<std::string>& serial) const;

  // Every operation below takes the optional serial first; a failing
  // command gives Adb unless stated otherwise. A device command that exits
  // non-zero fails the operation with what it said (its standard error, else
  // its output), after the fixed words below have been looked for.
  // `All` also asks for the system list, to mark the system packages.
  [[nodiscard]] AppResult<std::vector<AppInfo>> list_apps(const std::optional<std::string>& serial, AppType type,
                                                          const std::optional<std::string>& filter) const;
  // PackageNotFound when the dump says "Unable to find package".
  [[nodiscard]] AppResult<AppDetails> get_app_info(const std::optional<std::string>& serial,
                                                   const std::string& package) const;
  // PackageNotFound when pm ends with status 1 having said nothing, or its own
  // answer (status 0 or 1) says "not found".
  [[nodiscard]] AppResult<std::vector<std::string>> get_app_path(const std::optional<std::string>& serial,
                                                                 const std::string& package) const;
  // With an activity: "am start -n PACKAGE/ACTIVITY" (LaunchFailed when a
  // line of its answer starts "Error:" or "Error type", or the command
  // fails); without: the launcher intent
  // through monkey (LaunchFailed when it finds no launchable activity or
  // fails).
  [[nodiscard]] AppResult<void> launch_app(const std::optional<std::string>& serial, const std::string& package,
                                           const std::optional<std::string>& activity) const;
  // "am force-stop": its output is not read; StopFailed when it fails.
  [[nodiscard]] AppResult<void> stop_app(const std::optional<std::string>& serial, const std::string& package) const;
  // ClearFailed unless the command ended with status 0 and a line of the
  // output is "Success"; the reason is the trimmed output, or what a failed
  // command said when its output is blank.
  [[nodiscard]] AppResult<void> clear_app_data(const std::optional<std::string>& serial,
                                               const std::string& package) const;
  // ApkNotFound, before anything is sent, when the local file's status
  // cannot be read. Success when the command ended with status 0 and a line
  // of its answer is "Success" (the trimmed standard output); otherwise
  // InstallFailed with the first "INSTALL_FAILED" line, else the first
  // "Failure" line, else the trimmed answer (or how it ended).
  [[nodiscard]] AppResult<std::string> install_app(const std::optional<std::string>& serial,
                                                   const std::string& apk_path, const InstallOptions& options) const;
  // PackageNotFound when the output holds "Unknown package"; success when
  // the command ended with status 0 and a line of it is "Success";
  // otherwise UninstallFailed. A package name beginning
  // with "-" is refused before anything is sent.
  [[nodiscard]] AppResult<std::string> uninstall_app(const std::optional<std::string>& serial,
                                                     const std::string& package, bool keep_data) const;
  // Up to three probes; a failing one counts as empty output. Never fails:
  // without an answer the result has no package and the message "Could not
  // determine foreground app".
  [[nodiscard]] AppResult<ForegroundAppResult> get_foreground_app(const std::optional<std::string>& serial) const;

 private:
  [[nodiscard]] AppResult<std::string> shell(const std::optional<std::string>& serial,
                                             const std::string& command) const;
  // One device shell line with its exit status and both streams.
  [[nodiscard]] AppResult<adb::CommandOutput> run(const std::optional<std::string>& serial,
                                                  const std::string& command) const;
  // What a failed command said, trimmed; its status when it said nothing.
  static std::string failure_of(const adb::CommandOutput& out);

  adb::AdbClient client_;
  std::optional<std::string> default_device_;
  adb::OpLimits limits_;
};

}  // namespace qlix_lib::core::app
