// Operations on a headset as a whole: list and describe devices, connect and
// disconnect network devices, wake and reboot, read the battery, drive and
// read the proximity-sensor override, read the controllers.
//
// A `DeviceOperations` is made fresh for each command or agent tool call
// (`make`) and dropped afterwards. Each operation sends one adb command or one
// device shell line through the shared backend and turns the text that comes
// back into a small record; the parsers are pure functions below, usable
// apart from any device. Operations block until the device answers; the
// limits given with `with_limits` (stop token, time limit) apply to each
// command. The object is used by one thread at a time; the backend inside it
// may be shared.
#pragma once

#include <cstdint>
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

namespace qlix_lib::core::device {

// The error of construction, device selection and the device commands.
enum class DeviceOpsErrorKind {
  Adb,       // a device bridge error, passed on unchanged
  Settings,  // the settings could not be loaded
  NoDevice,  // no serial given and no default device stored
};

// Adb: the device bridge error's own message and cause; Settings: "Settings
// error: {}" with the settings error as its cause; NoDevice: "No device
// connected".
class DeviceOpsError : public FeatureError<DeviceOpsError, DeviceOpsErrorKind> {
 public:
  static DeviceOpsError adb(adb::AdbError error) { return wrapping(Kind::Adb, std::move(error)); }
  static DeviceOpsError settings(config::SettingsError error) { return wrapping(Kind::Settings, std::move(error)); }
  static DeviceOpsError no_device() { return of(Kind::NoDevice); }

 private:
  friend FeatureError;
  DeviceOpsError() = default;
  static std::span<const ErrorKindRow<Kind>> kinds();
};

template <typename T>
using DeviceResult = Expected<T, DeviceOpsError>;

// The battery service's report. Numbers are kept as the device prints them.
struct BatteryInfo {
  std::int32_t level = 0;
  std::int32_t status = 0;
  std::int32_t health = 0;
  bool present = false;
  bool ac_powered = false;
  bool usb_powered = false;
  std::int32_t temperature = 0;
  std::int32_t voltage = 0;
  std::string technology;
  std::string raw_output;  // the whole dump as received

  // Reads a `dumpsys battery` dump. A key's value is the rest of the first
  // trimmed line that begins with the key and ": ", trimmed. Integers are
  // decimal 32-bit with an optional sign (anything else, an overflow or a
  // missing line gives 0); booleans are true only for "true". Never fails.
  static BatteryInfo parse(std::string_view dump);

  bool operator==(const BatteryInfo&) const = default;
};

// The proximity sensor as the power manager reports it.
struct ProximitySensorStatus {
  bool enabled = true;  // false while overridden ("FAR" or "CLOSE")
  std::string message;
  std::optional<std::string> prox_override;  // "Virtual proximity state: " line
  std::optional<std::string> power_state;    // "State: " line
  std::optional<bool> autosleep_disabled;    // "isAutosleepDisabled: " line

  // Reads a `dumpsys vrpowermanager` dump: each value is the rest of the
  // first trimmed line that starts with its prefix, trimmed; a missing line
  // leaves it absent. Never fails.
  static ProximitySensorStatus parse(std::string_view dump);

  bool operator==(const ProximitySensorStatus&) const = default;
};

inline constexpr std::string_view kProximityFar =
    "Proximity sensor: overridden (headset forced off regardless of wear)";
inline constexpr std::string_view kProximityClose =
    "Proximity sensor: overridden (headset stays awake regardless of wear)";
inline constexpr std::string_view kProximityNormal = "Proximity sensor: enabled (normal behavior)";

// One controller as the device's controller test tool reports it.
struct ControllerInfo {
  std::string type;
  std::string status;
  std::int32_t battery_level = 0;  // "batteryLevel"
  std::string serial;
  std::string tracking_status;  // "trackingStatus"

  // {"type", "status", "batteryLevel", "serial", "trackingStatus"}.
  nlohmann::ordered_json to_json() const;

  bool operator==(const ControllerInfo&) const = default;
};

// Reads the tool's JSON: an array of objects. A missing key gives its empty
// value (0 for "batteryLevel"); other keys are ignored. A value of the wrong
// type (null for a text included), a member given twice, or text that is not
// such an array fails the whole reading with the reader's message.
[[nodiscard]] Expected<std::vector<ControllerInfo>, std::string> parse_controllers(std::string_view text);

// The outcome of `connect_device`: a refused connection is not an error.
struct ConnectResult {
  bool connected = false;  // the output says "connected to" or "already connected"
  std::string output;      // trimmed

  bool operator==(const ConnectResult&) const = default;
};

class DeviceOperations {
 public:
  DeviceOperations(adb::AdbClient client, std::optional<std::string> default_device)
      : client_(std::move(client)), default_device_(std::move(default_device)) {}

  // Loads the settings (failure: Settings), creates the backend from them
  // (failure: Adb), finds adb (the bare name "adb" when none is found) and
  // copies the settings' effective default device (ANDROID_SERIAL over the stored one).
  [[nodiscard]] static DeviceResult<DeviceOperations> make(Context& context);

  // Replaces the default device, also with none.
  DeviceOperations& with_default_device(std::optional<std::string> serial) {
    default_device_ = std::move(serial);
    return *this;
  }
  // The stop token and time limit applied to each command sent.
  DeviceOperations& with_limits(adb::OpLimits limits) {
    limits_ = std::move(limits);
    return *this;
  }

  const adb::AdbClient& client() const { return client_; }
  const std::optional<std::string>& default_device() const { return default_device_; }

  // The client bound to `serial`, else to the default device, else to the
  // one attached device; none or several fail with the bridge's NoDevices /
  // MultipleDevices.
  [[nodiscard]] DeviceResult<adb::AdbClient> device_client(const std::optional<std::string>& serial) const;

  // These four use the unbound client and fail only with a bridge error.
  [[nodiscard]] adb::AdbResult<std::vector<adb::DeviceInfo>> list_devices() const;
  [[nodiscard]] adb::AdbResult<adb::DeviceDetails> get_device_info(const std::string& serial) const;
  // "connect" and the address. An address beginning with "-" is refused
  // (InvalidAddress) so that adb cannot read it as an option.
  [[nodiscard]] adb::AdbResult<ConnectResult> connect_device(const std::string& address) const;
  // "disconnect" [address]; the trimmed output, not inspected.
  [[nodiscard]] adb::AdbResult<std::string> disconnect_device(const std::optional<std::string>& address) const;

  // Sends the wake-up key event; the output is discarded. Fails when the
  // device command exits non-zero, as the two broadcasts below do.
  [[nodiscard]] DeviceResult<void> wake_device(const std::optional<std::string>& serial) const;
  // "reboot", followed by `mode` ("bootloader", "recovery", ...) when one is
  // given and not empty. A mode beginning with "-" is refused (CommandFailed)
  // before anything is sent.
  [[nodiscard]] DeviceResult<void> reboot_device(const std::optional<std::string>& serial,
                                                 const std::optional<std::string>& mode = std::nullopt) const;
  [[nodiscard]] DeviceResult<BatteryInfo> get_battery_info(const std::optional<std::string>& serial) const;
  // Keeps the headset awake regardless of wear, for `duration_ms` when
  // given; the broadcast's output unchanged.
  [[nodiscard]] DeviceResult<std::string> disable_proximity_sensor(const std::optional<std::string>& serial,
                                                                   std::optional<std::uint64_t> duration_ms) const;
  // Restores the normal sensor behaviour; the broadcast's output unchanged.
  [[nodiscard]] DeviceResult<std::string> enable_proximity_sensor(const std::optional<std::string>& serial) const;
  [[nodiscard]] DeviceResult<ProximitySensorStatus> get_proximity_sensor_status(
      const std::optional<std::string>& serial) const;
  // Output that cannot be read as the list is logged at warning level with
  // at most 200 characters of it, and is an error (ParseError) carrying the
  // reader's reason and those characters: never an empty list.
  [[nodiscard]] DeviceResult<std::vector<ControllerInfo>> get_controllers_info(
      const std::optional<std::string>& serial) const;

 private:
  // One shell line on the device; its output, whatever its exit status (the
  // readers judge what it printed).
  [[nodiscard]] DeviceResult<std::string> shell_on(const std::optional<std::string>& serial,
                                                   const std::string& command) const;
  // A service dump: a failed command, a device that has no such service or
  // refuses the dump, or text with no line that begins with one of
  // `markers` (the lines the reader reads), fails with the device's words.
  [[nodiscard]] DeviceResult<std::string> dump_on(const std::optional<std::string>& serial,
                                                  const std::string& command,
                                                  std::span<const std::string_view> markers) const;
  // One shell line for an action (a key, a broadcast): a command that exits
  // non-zero fails it with what the device said.
  [[nodiscard]] DeviceResult<std::string> act_on(const std::optional<std::string>& serial,
                                                 const std::string& command) const;

  adb::AdbClient client_;
  std::optional<std::string> default_device_;
  adb::OpLimits limits_;
};

// The device shell lines and adb words sent.
inline constexpr std::string_view kWakeCommand = "input keyevent 224";
inline constexpr std::string_view kBatteryCommand = "dumpsys battery";
inline constexpr std::string_view kProximityDisableCommand = "am broadcast -a com.ambrel.vrpowermanager.prox_close";
inline constexpr std::string_view kProximityEnableCommand =
    "am broadcast -a com.ambrel.vrpowermanager.automation_disable";
inline constexpr std::string_view kProximityStatusCommand = "dumpsys vrpowermanager";
inline constexpr std::string_view kControllersCommand = "rstest info --json";

}  // namespace qlix_lib::core::device
