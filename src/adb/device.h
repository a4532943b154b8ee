// The records that describe the headsets the device bridge can see, the
// parser of the device listing, and the two operations that list devices and
// describe one.
//
// `AdbClient` is the small value the operations objects carry to reach a
// backend: the adb path they were built with and a shared backend handle.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "adb/backend.h"
#include "utils/output.h"

namespace qlix_lib::adb {

// A backend handle and the adb path found at construction (or the bare name
// "adb"). Copying shares the backend.
struct AdbClient {
  std::filesystem::path adb_path;
  std::shared_ptr<AdbBackend> backend;

  // A client bound to `serial`: the same path, and the backend's
  // `with_device` of it in a new shared handle. This one is unchanged.
  AdbClient with_device(const std::string& serial) const;
};

enum class DeviceState { Device, Offline, Unauthorized, Unknown };

// Lower-cases and compares with "device", "offline", "unauthorized"; any
// other word is Unknown. Never fails.
DeviceState parse_device_state(std::string_view text);
// "device", "offline", "unauthorized" or "unknown".
std::string_view device_state_word(DeviceState state);

// One listed device.
struct DeviceInfo : utils::output::TableRow {
  std::string id;  // serial as listed ("host:port" for a network device)
  DeviceState state = DeviceState::Unknown;
  std::optional<std::string> model;  // "_" shown as blanks
  std::optional<std::string> device;
  std::optional<std::string> product;
  std::optional<std::string> transport_id;  // kept as text

  bool operator==(const DeviceInfo& other) const;

  // "ID", "STATE", "MODEL", "DEVICE".
  std::vector<std::string> headers() const override;
  // id, state word, model or "-", device or "-".
  std::vector<std::string> row() const override;
  // The id alone.
  std::string plain_row() const override;
  // {"id", "state", then "model", "device", "product", "transport_id" when
  // present}; an absent field writes no key.
  nlohmann::ordered_json to_json() const override;
};

// One device with its build information.
struct DeviceDetails {
  DeviceInfo info;
  std::optional<std::string> build_id;         // ro.build.id
  std::optional<std::string> android_version;  // ro.build.version.release
  std::optional<std::string> sdk_version;      // ro.build.version.sdk
  std::optional<std::string> serial;           // ro.serialno
  std::optional<std::string> device_family;    // sys.oem.device.family

  // One flat object: the DeviceInfo keys, then "build_id", "android_version",
  // "sdk_version", "serial", "device_family" when present.
  nlohmann::ordered_json to_json() const;
};

// Reads the text of `adb devices -l`: one record per line with at least two
// words (serial and state), in listing order; header lines ("List of
// devices..."), blank lines and banner-like lines with one word are skipped.
// Keys model:, device:, product:, transport_id: fill the optional fields
// (a later duplicate wins); other words are ignored. Pure; never fails.
std::vector<DeviceInfo> parse_devices_output(std::string_view text);

// The headset a command for one headset runs on, from a listing: `bound`
// when it is listed (DeviceNotFound when not), else the one listed device
// (NoDevices when none, MultipleDevices when several). Pure.
[[nodiscard]] AdbResult<std::string> pick_one_headset(const std::vector<DeviceInfo>& listed,
                                                      const std::optional<std::string>& bound);

// Runs `devices -l` through the client's backend and parses it. Offline and
// unauthorized devices are logged with their hints and still returned; an
// empty list logs the no-devices hint. A backend error is returned unchanged.
[[nodiscard]] AdbResult<std::vector<DeviceInfo>> list_devices(const AdbClient& client, const OpLimits& limits = {});

// The listed device whose id equals `serial` exactly, with five build
// properties read through a client bound to it (one after another; on a
// device listed as not ready a read it does not answer leaves its field
// absent; a getprop that fails with CommandFailed, or any failed read of a
// device listed as ready, fails the whole). DeviceNotFound when it is not
// listed.
[[nodiscard]] AdbResult<DeviceDetails> get_device_info(const AdbClient& client, const std::string& serial,
                                                       const OpLimits& limits = {});

// The adb executable and the headset its runs address.
struct AdbTarget {
  std::string program;
  // "-s" and this serial go before every command; none: adb's only device.
  std::optional<std::string> serial;
  // Runs of this target end (the adb child killed and reaped) when stop is
  // requested.
  std::stop_token stop;
  // The command line that runs adb with `args`.
  std::vector<std::string> argv(const std::vector<std::string>& args) const;
};

// Whether runs of `target` reach exactly one headset, asked once with `get-state` so that
// a later step neither waits for a device nor reads adb's complaint as the
// device's answer. None when they do; otherwise the bridge's error:
// NoDevices, MultipleDevices, DeviceNotFound, Offline, Unauthorized, or
// CommandFailed with adb's words (IoError when adb cannot be started).
// `stop` (else the target's own) ends the question early.
std::optional<AdbError> check_adb_target(const AdbTarget& target, std::stop_token stop = {});

}  // namespace qlix_lib::adb
