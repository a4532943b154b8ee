// Pieces shared by the audio, health-check, configure-testing, window and
// key-input operations: their common construction (settings, backend, adb
// path, default device), the client choice by serial, the device key of the
// files they keep per headset, number reading of device text, and the
// atomic replacement of a small file we own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "adb/client.h"
#include "adb/device.h"
#include "config/settings.h"
#include "utils/error.h"

namespace qlix_lib::core::support {

// What every operations object of these features holds.
struct BridgeSetup {
  adb::AdbClient client;                      // unbound backend and the adb path
  std::optional<std::string> default_device;  // the stored setting, no environment override
};

// Why `load_bridge` failed: the settings could not be loaded, or the backend
// could not be created from them.
using BridgeSetupError = std::variant<adb::AdbError, config::SettingsError>;

// Loads the settings, creates the backend from them and finds adb (falling
// back to the bare name "adb"; that failure is dropped). Blocks while adb is
// searched for.
Expected<BridgeSetup, BridgeSetupError> load_bridge();

// The client bound to `serial`, else to `default_device`, else the unbound
// one. Binding makes a new backend; `client` is unchanged.
adb::AdbClient client_for(const adb::AdbClient& client, const std::optional<std::string>& serial,
                          const std::optional<std::string>& default_device);

// The per-device part of a file name: "default" without a serial; otherwise
// the serial with every character that is neither a Unicode letter or digit
// nor "-" replaced by "_" (so no "/", "." or ".." survives). Invalid UTF-8
// bytes count as one character each.
std::string device_file_key(const std::optional<std::string>& serial);

// An unsigned decimal with an optional leading "+": digits only otherwise,
// at least one, no overflow. Anything else gives none.
std::optional<std::uint32_t> parse_u32(std::string_view text);
std::optional<std::uint64_t> parse_u64(std::string_view text);

// Replaces `path` with `data`: written to a temporary file in the same
// folder, flushed to disk, then renamed over the target, so a reader sees
// either the old or the new content in full. The folder must exist.
Expected<void, IoError> write_file_atomically(const std::filesystem::path& path, std::string_view data);

}  // namespace qlix_lib::core::support
