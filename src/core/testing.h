// Preparing a headset for automated tests and undoing it afterwards.
//
// `setup` records the current values of a fixed set of Android settings in
// "testing-originals-{serial}.json" of the configuration directory (the
// attached headset's serial, however it was named), switches
// animations off, keeps the device awake, confirms the immersive-mode prompt
// and overrides the proximity sensor for two hours. A setting that cannot be
// read fails the setup before anything is written or recorded. `restore`
// writes the recorded values back (deletes those recorded as absent, leaves
// settings the record does not hold as they are), ends the override and
// deletes the record once
// everything was put back. Without a record restore changes nothing and
// fails: nothing of ours is on the device then. A record that is there but
// cannot be read fails setup and restore alike, and is kept. Failed writes
// become failed changes, each with the device's words. The result
// says which exit status a command should end with; nothing here ends the
// process.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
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
#include "core/feature_support.h"
#include "utils/error.h"

namespace qlix_lib::core::testing {

enum class ConfigureTestingErrorKind {
  Adb,           // creating the backend failed
  Settings,      // loading the settings failed
  ConfigFailed,  // text
};

// "ADB error: {}", "Settings error: {}" or "Configuration failed: {}"; Adb and Settings
// have the wrapped error as their cause.
class ConfigureTestingError : public BridgeStepError<ConfigureTestingError, ConfigureTestingErrorKind,
                                                     ConfigureTestingErrorKind::ConfigFailed> {
 private:
  friend FeatureError;
  ConfigureTestingError() = default;
  static std::span<const ErrorKindRow<Kind>> kinds();
};

template <typename T>
using ConfigureTestingResultOr = Expected<T, ConfigureTestingError>;

// One Android setting the test configuration changes.
struct TestSetting {
  std::string_view name_space;  // "global", "secure" or "system"
  std::string_view key;
  std::string_view test_value;
};

// In the order they are changed: the five numeric ones, then the
// immersive-mode confirmation, which restore deletes when it was recorded
// as absent (as every setting so recorded).
inline constexpr std::array<TestSetting, 6> kTestSettings = {{
    {"global", "window_animation_scale", "0.0"},
    {"global", "transition_animation_scale", "0.0"},
    {"global", "animator_duration_scale", "0.0"},
    {"global", "stay_on_while_plugged_in", "7"},
    {"system", "screen_off_timeout", "1800000"},
    {"secure", "immersive_mode_confirmations", "confirmed"},
}};

inline constexpr std::string_view kProximityOffBroadcast =
    "am broadcast -a com.ambrel.vrpowermanager.prox_close --ei duration 7200000";
inline constexpr std::string_view kProximityOnBroadcast =
    "am broadcast -a com.ambrel.vrpowermanager.automation_disable";

struct SettingChange {
  std::string name_space;
  std::string key;
  std::string value;  // the value written, or a word for a non-setting step
  bool success = false;
  // Why a failed change failed: the device's words (never blank).
  std::optional<std::string> error = std::nullopt;
  // A failed change that the device refused (it answered with a non-zero
  // status, its stream whole): the setting was not changed. A change that
  // could not reach the device or whose stream was cut may have happened.
  bool refused = false;

  bool operator==(const SettingChange&) const = default;
  // {"namespace", "key", "value", "success"}, then "error" for a failed one.
  nlohmann::ordered_json to_json() const;
};

struct ConfigureTestingResult {
  bool success = true;  // no change failed
  std::string mode;     // "setup" or "restore"
  std::vector<SettingChange> changes;
  std::uint64_t applied_count = 0;
  std::uint64_t failed_count = 0;
  std::string message;

  // 1 when a change failed, else 0: what the configure-testing command ends
  // with once it has printed the report.
  int exit_status() const { return failed_count > 0 ? 1 : 0; }
  // {"success", "mode", "changes", "applied_count", "failed_count", "message"}.
  nlohmann::ordered_json to_json() const;
};

// Recorded values by "{namespace}.{key}"; none for a setting that was
// absent on the device (read as "null" or empty).
using Originals = std::map<std::string, std::optional<std::string>>;

// The saved-originals document: {"values": {...}} with two-space indentation
// and no final line feed; settings recorded as absent are listed in an
// "absent" array (written only when there is one).
std::string serialize_originals(const Originals& values);
// Reads {"values": {...}, "absent": [...]} (other members ignored) or
// [{...}]; every value must be a string. The error is the reader's text.
[[nodiscard]] Expected<Originals, std::string> parse_originals(std::string_view text);

// Whether a value lies in the range this tool keeps to (the key alone
// decides): screen_off_timeout 1..86400000, stay_on_while_plugged_in 0..7
// (unsigned decimals, optional "+"), the animation scales a decimal number
// 0..10; every other key is accepted. Restore puts back a recorded value
// outside it as recorded: it is the user's own.
bool validate_setting_value(std::string_view key, std::string_view value);

// "testing-originals-{key}.json" in the configuration directory, the key as
// `support::device_file_key` makes it; none without a configuration directory.
std::optional<std::filesystem::path> saved_settings_path(const std::optional<std::string>& serial);

// One line per change ("  [OK] ns.key = value", or "[FAIL]" with the reason
// in parentheses), an empty line, the message; each line ends with a line
// feed.
void print_configure_result(const ConfigureTestingResult& result, std::ostream& out);
void print_configure_result(const ConfigureTestingResult& result);

class ConfigureTestingOperations : public support::OperationsBase<ConfigureTestingOperations> {
 public:
  using OperationsBase::OperationsBase;

  // Loads the settings (failure: Settings), creates the backend from them
  // (failure: Adb), finds adb ("adb" when none is found) and copies the
  // stored default device.
  [[nodiscard]] static ConfigureTestingResultOr<ConfigureTestingOperations> make(Context& context);

  // Records the current values (unless a record from an earlier setup that
  // was not restored yet exists: that one holds the true originals and is
  // kept), then writes the test values and sends the sensor override. A read
  // that fails, or a record that cannot be saved, is an error (ConfigFailed,
  // with the device's words) and nothing has been written.
  ConfigureTestingResultOr<ConfigureTestingResult> setup(const std::optional<std::string>& serial) const;
  // Writes back the recorded values as recorded (deleting those recorded as
  // absent; a recorded value that is no value of its setting at all, which
  // only a hand-edited record holds, is a failed change that leaves the
  // setting as it is), ends the
  // override, and deletes the record when every change succeeded; after a
  // failure the record stays for another attempt. Settings a record does
  // not hold are left alone and named in the message. Without a record, or
  // with one that cannot be read, it fails (ConfigFailed) and sends nothing.
  ConfigureTestingResultOr<ConfigureTestingResult> restore(const std::optional<std::string>& serial) const;

  // The trimmed value of `settings get`; none when empty or "null"; the
  // bridge's error when the read failed or its output was cut.
  adb::AdbResult<std::optional<std::string>> get_setting(const adb::AdbClient& client, std::string_view name_space,
                                         std::string_view key) const;
  // `settings put` with the value as one quoted shell word.
  SettingChange put_setting(const adb::AdbClient& client, std::string_view name_space, std::string_view key,
                            std::string_view value) const;
  // `settings delete`, as the change "(deleted)".
  SettingChange delete_setting(const adb::AdbClient& client, std::string_view name_space, std::string_view key) const;
  // The sensor broadcast, as the change ("broadcast", "proximity_sensor", `what`).
  SettingChange send_broadcast(const adb::AdbClient& client, std::string_view broadcast, std::string_view what) const;

  // None when there is no record (or no configuration directory to hold
  // one); an error naming the file and why when one is there but cannot be
  // read or does not parse.
  [[nodiscard]] static Expected<std::optional<Originals>, std::string> load_originals(
      const std::optional<std::string>& serial);
  // Replaces the record (atomically); the error's text on failure.
  [[nodiscard]] static Expected<void, std::string> save_originals(const std::optional<std::string>& serial, const Originals& values);
  // `save_originals`, or removes the record when it holds nothing more.
  [[nodiscard]] static Expected<void, std::string> keep_record(const std::optional<std::string>& serial,
                                                               const Originals& values);

 private:
  // The record of a headset and the key it is kept under. Records are kept
  // under `record_serial`, so that a setup and a restore of one headset meet
  // whether or not they named it; a record kept under the key of no serial
  // (as a setup that named no headset once kept it) is the headset's when it
  // has none of its own. An error as `load_originals` gives it.
  struct Record {
    std::optional<Originals> originals;
    std::optional<std::string> key;
  };
  [[nodiscard]] Expected<Record, std::string> find_record(const std::optional<std::string>& serial) const;
};

}  // namespace qlix_lib::core::testing
