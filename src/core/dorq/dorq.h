// The Orvex simulator on this computer: where it is installed, which version,
// which adb reaches it, whether it runs, and starting, stopping and updating
// it. What reaches adb takes the run's settings (their `adb_path`).
//
// The simulator is an Android emulator listed by adb like a headset; its
// device line carries the marker "orvex" (any case). Everything here talks to
// adb by running the `adb` executable found by `status::resolve_adb_path`,
// never through the shared device bridge. Nothing is kept between calls.
//
// The boot and shutdown waits and their adb queries end early when the
// caller's stop token is requested (the run's: Ctrl-C).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/settings.h"
#include "utils/error.h"
#include "utils/output.h"

namespace qlix_lib::core::dorq {

// The store application id of the simulator.
inline constexpr const char* kPackageId = "24091358077218302";
// The tools-manifest key and registry alias.
inline constexpr const char* kManifestKey = "orvex";
inline constexpr const char* kDefaultSimulatorName = "Pixel_8_API_34";
inline constexpr int kBootTimeoutSecs = 120;
inline constexpr int kStopTimeoutSecs = 30;

class DorqError {
 public:
  enum class Kind {
    NotInstalled,
    Api,
    PackageNotFound,
    AdbNotFound,
    Python3NotFound,
    BootTimeout,
    StopTimeout,
    RunEmulatorNotFound
  };
  DorqError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  static DorqError api(std::string text) { return DorqError(Kind::Api, std::move(text)); }
  Kind kind() const { return kind_; }
  // The payload of Api and RunEmulatorNotFound.
  const std::string& text() const { return text_; }
  std::string message() const;
  // "NotInstalled", "Api(\"…\")", …
  std::string debug() const;

 private:
  Kind kind_;
  std::string text_;
};

struct DorqStatus final : utils::output::TableRow {
  bool installed = false;
  std::optional<std::string> installed_version;
  std::optional<std::filesystem::path> install_path;
  bool running = false;
  std::optional<std::string> adb_serial;

  std::vector<std::string> headers() const override;
  std::vector<std::string> row() const override;
  // "installed,running", "installed" or "not_installed".
  std::string plain_row() const override;
  nlohmann::ordered_json to_json() const override;
};

struct DorqStartResult final : utils::output::TableRow {
  bool success = true;
  bool already_running = false;
  std::string version;
  std::string simulator_name;
  std::string message;

  std::vector<std::string> headers() const override;
  std::vector<std::string> row() const override;
  std::string plain_row() const override { return message; }
  nlohmann::ordered_json to_json() const override;
};

struct DorqStopResult final : utils::output::TableRow {
  bool success = true;
  bool was_running = false;
  std::optional<std::string> adb_serial;
  std::string message;

  std::vector<std::string> headers() const override;
  std::vector<std::string> row() const override;
  std::string plain_row() const override { return message; }
  nlohmann::ordered_json to_json() const override;
};

struct DorqUpdateInfo final : utils::output::TableRow {
  std::optional<std::string> installed_version;
  std::optional<std::int64_t> installed_version_code;
  std::string available_version = "unknown";
  std::int64_t available_version_code = 0;
  bool update_available = false;

  std::vector<std::string> headers() const override;
  std::vector<std::string> row() const override;
  std::string plain_row() const override { return update_available ? "yes" : "no"; }
  nlohmann::ordered_json to_json() const override;
};

// QLIX_ORVEX_PATH when it exists, else the manifest record "orvex" when its
// install path exists; nothing otherwise. Never fails.
std::optional<std::filesystem::path> resolve_dorq_install_dir();
// The version of the manifest record "orvex" (an unreadable manifest counts
// as empty).
std::optional<std::string> read_installed_version();

// The adb serials and device lines of `adb devices -l` output: every line
// (LF-separated, a CR before it dropped) that is not blank and does not start
// with "List of devices".
struct DeviceLine {
  std::string serial;  // first white-space separated word
  std::string text;    // the whole line
};
std::vector<DeviceLine> parse_device_lines(std::string_view output);
// Whether a serial is an emulator's ("emulator-" and its console port).
bool is_emulator_serial(std::string_view serial);
// Whether a device line names the simulator: an emulator serial whose
// model:, product: or device: field holds "orvex", any ASCII case.
bool is_simulator_line(const DeviceLine& line);
// The state word of a device line ("device", "offline", "unauthorized", …;
// empty when there is none).
std::string device_line_state(const DeviceLine& line);
// An emulator ("emulator-PORT") listed in another state than "device": adb
// then lists its serial and state alone, so whether it is the simulator
// (booting, shutting down, not yet authorized) cannot be told.
bool is_unnamed_emulator_line(const DeviceLine& line);

namespace status {

// QLIX_ADB_PATH (or the `adb_path` of `settings`) when it names an executable
// file; else "adb" on PATH; else the SDK folder's platform-tools/adb when it
// exists. The SDK folder is chosen before its adb is looked at: ANDROID_HOME,
// else ANDROID_SDK_ROOT (each when not empty), else the host's default SDK
// folder (macOS ~/Library/Android/sdk, Linux ~/Android/Sdk) when it exists.
std::optional<std::filesystem::path> resolve_adb_path(const config::Settings& settings);
std::optional<std::filesystem::path> resolve_android_home();

// The lines of `adb devices -l`. Fails with AdbNotFound without an adb, and
// with "Failed to run adb at {}" when adb cannot be started or its listing
// fails. `timeout` bounds the adb run (a run cut off fails too); `cancel`
// ends it ("Interrupted").
[[nodiscard]] Expected<std::vector<DeviceLine>> list_device_lines(
    const config::Settings& settings, std::optional<std::chrono::milliseconds> timeout = std::nullopt,
    std::stop_token cancel = {});
// (running, serial) of the first simulator line of `adb devices -l`. Fails
// as the listing does (without an adb nothing could be asked, so "not
// running" would be a guess), and with "Could not tell whether Orvex is
// running" when no line names the simulator but an emulator is listed in a
// state that does not say which it is (offline, unauthorized, …).
[[nodiscard]] Expected<std::pair<bool, std::optional<std::string>>> is_dorq_running_with_serial(
    const config::Settings& settings, std::optional<std::chrono::milliseconds> timeout = std::nullopt,
    std::stop_token cancel = {});
[[nodiscard]] Expected<bool> is_dorq_running(const config::Settings& settings,
                                             std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                                             std::stop_token cancel = {});
// Fails when there is no adb to ask or it cannot list the devices (with its
// words).
[[nodiscard]] Expected<DorqStatus> status(const config::Settings& settings);

}  // namespace status

// How long the boot and shutdown waits last and how often they poll. The
// environment may shorten them for tests (QLIX_TEST_DORQ_BOOT_TIMEOUT_SECS,
// QLIX_TEST_DORQ_STOP_TIMEOUT_SECS, QLIX_TEST_DORQ_POLL_MS).
struct WaitTimes {
  std::chrono::milliseconds boot;
  std::chrono::milliseconds stop;
  std::chrono::milliseconds poll;
  static WaitTimes current();
};

namespace emulator {

// Launches run_emulator.py of the install folder with python3 in a process
// group and session of its own (so Ctrl-C at the terminal does not reach
// it), standard input and output on /dev/null, standard error ours, and
// waits until adb lists the simulator. Already running: returns at once.
// Errors: NotInstalled, RunEmulatorNotFound, Python3NotFound, "Failed to
// launch run_emulator.py", BootTimeout (the launcher keeps running), a failed
// query, "Interrupted" (`cancel` requested; the launcher keeps running).
[[nodiscard]] Expected<DorqStartResult> start(const config::Settings& settings, const std::optional<std::string>& name,
                                              std::stop_token cancel = {});
// Polls until the simulator is listed, each query bounded by `deadline`.
[[nodiscard]] Expected<void> wait_for_boot_via_adb(const config::Settings& settings,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   std::stop_token cancel = {});

}  // namespace emulator

namespace stop {

// `adb -s SERIAL emu kill`, then waits until adb no longer lists it.
// Errors: a failed query, "ADB reported Orvex running but returned no
// serial", AdbNotFound, "Failed to run adb at {}", StopTimeout, "Interrupted"
// (`cancel` requested).
[[nodiscard]] Expected<DorqStopResult> stop(const config::Settings& settings, std::stop_token cancel = {});
// Polls until adb lists `serial` no more, in any state (an emulator that
// shuts down is listed "offline" for a while).
[[nodiscard]] Expected<void> wait_for_shutdown(const config::Settings& settings, const std::string& serial,
                                               std::chrono::steady_clock::time_point deadline,
                                               std::stop_token cancel = {});

}  // namespace stop

}  // namespace qlix_lib::core::dorq
