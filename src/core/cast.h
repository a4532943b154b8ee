// Casting the headset's view to the host screen through the desktop casting
// client, Quorvel (a macOS application).
//
// `CastOperations` finds the client's application bundle (the tools
// manifest, else the default location), starts it through `open` with the
// adb executable and serial this program uses, and stops it: a quit request
// through `osascript`, then the terminate signal, then a bounded wait until
// no client process is left. Nothing is stored: whether casting is active is
// read from the host's process list each time. Only the current user's
// processes count, and only those whose executable lies inside the bundle
// are ever signalled. On other hosts than macOS both flows refuse to run
// (another system's `open` is a different program).
#pragma once

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "utils/error.h"
#include "utils/platform.h"

namespace qlix_lib::core::cast {

inline constexpr std::string_view kDefaultBundlePath = "/Applications/Quorvel.app";
// The outer context of a command's failure.
inline constexpr std::string_view kStartContext = "Casting failed";
inline constexpr std::string_view kStopContext = "Stopping casting failed";

class CastError {
 public:
  enum class Kind {
    NotInstalled,
    LaunchFailed,  // text
    StopFailed,    // text
  };

  static CastError not_installed() { return CastError(Kind::NotInstalled, {}); }
  static CastError launch_failed(std::string text) { return CastError(Kind::LaunchFailed, std::move(text)); }
  static CastError stop_failed(std::string text) { return CastError(Kind::StopFailed, std::move(text)); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  // "Quorvel is not installed.\nInstall it with: qlix tools install
  // quorvel", "Failed to launch Quorvel: {}" or "Failed to stop Quorvel: {}".
  std::string message() const;
  // Variant name and payload, for logs.
  std::string debug() const;

 private:
  CastError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

template <typename T>
using CastResult = Expected<T, CastError>;

// How the stop flow waits for the client to go: up to `max_checks` checks,
// `poll_interval` apart (10 seconds in all by default).
struct CastTiming {
  std::chrono::milliseconds poll_interval{250};
  unsigned max_checks = 40;
};

// The client's executable inside a bundle: "Contents/MacOS/Quorvel".
std::filesystem::path bundle_executable(const std::filesystem::path& bundle);

class CastOperations {
 public:
  CastOperations(std::optional<std::string> device_id, std::optional<std::filesystem::path> adb_path,
                 utils::platform::HostPlatform host = utils::platform::current_host())
      : device_id_(std::move(device_id)), adb_path_(std::move(adb_path)), host_(host) {}

  // On the context's device. Never fails: adb is searched for with the
  // context's settings; a failure to read them or to find adb only leaves
  // the adb path absent.
  static CastOperations make(Context& context, utils::platform::HostPlatform host = utils::platform::current_host());

  CastOperations& with_timing(CastTiming timing) {
    timing_ = timing;
    return *this;
  }
  // Where the client is looked for when the manifest names none.
  CastOperations& with_default_bundle(std::filesystem::path bundle) {
    default_bundle_ = std::move(bundle);
    return *this;
  }

  const std::optional<std::string>& device_id() const { return device_id_; }
  const std::optional<std::filesystem::path>& adb_path() const { return adb_path_; }

  // The manifest's "quorvel" record, else its "quor-vel" record (its install
  // path when that ends in ".app", else "Quorvel.app" inside it) when that
  // bundle exists; else the default bundle when it exists; else NotInstalled
  // on macOS, and elsewhere (where it cannot be installed) the launch
  // failure that names macOS.
  [[nodiscard]] CastResult<std::filesystem::path> find_app_path() const;

  // "--adb" and the adb path, "-s" and the serial, "panel" and the package
  // (each pair only when known), then `extra` unchanged.
  std::vector<std::string> build_quorvel_args(const std::optional<std::string>& panel,
                                              const std::vector<std::string>& extra) const;

  // Whether a process is the client: named "Quorvel", or with an executable
  // that is the bundle's, lies inside the bundle (component-wise), or is
  // named "Quorvel". Pure.
  static bool process_matches(const utils::platform::ProcessInfo& process, const std::filesystem::path& bundle);
  // Whether the process's executable is the bundle's or lies inside the
  // bundle (component-wise): the only processes that are signalled. Pure.
  static bool process_in_bundle(const utils::platform::ProcessInfo& process, const std::filesystem::path& bundle);

  // Any process of the current user matches.
  bool is_running(const std::filesystem::path& bundle) const;
  // Sends SIGTERM to every process of the current user whose executable lies
  // inside the bundle. Failures are ignored.
  void terminate_running_processes(const std::filesystem::path& bundle) const;

  // Runs `open BUNDLE [--args ARGS...]` and waits for it; prints "Quorvel
  // started. Casting is active." on success. LaunchFailed when `open` cannot
  // be run or exits with failure ("exit code: {}", -1 for a signal).
  [[nodiscard]] CastResult<void> start_casting_with_app_path(const std::filesystem::path& bundle,
                                                             const std::optional<std::string>& panel,
                                                             const std::vector<std::string>& extra, std::ostream& out,
                                                             std::stop_token stop = {}) const;
  // Prints "Quorvel is not running." when no client process is there.
  // Otherwise asks the client to quit, signals it and waits; prints "Quorvel
  // stopped. Casting ended." once it is gone. StopFailed when `osascript`
  // cannot be run or fails, when the client is still there after the last
  // check ("Quorvel was still running after {}s"), or when stop is requested.
  [[nodiscard]] CastResult<void> stop_casting(std::ostream& out, std::stop_token stop = {}) const;

 private:
  std::optional<std::string> device_id_;
  std::optional<std::filesystem::path> adb_path_;
  utils::platform::HostPlatform host_;
  CastTiming timing_;
  std::filesystem::path default_bundle_{kDefaultBundlePath};
};

}  // namespace qlix_lib::core::cast
