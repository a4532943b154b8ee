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
#include <type_traits>
#include <variant>

#include "adb/backend.h"
#include "adb/client.h"
#include "adb/device.h"
#include "config/settings.h"
#include "core/context.h"
#include "utils/error.h"

namespace qlix_lib::core::support {

// What every operations object of these features holds.
struct BridgeSetup {
  adb::AdbClient client;                      // unbound backend and the adb path
  std::optional<std::string> default_device;  // the stored "default_device" setting
};

// Why `load_bridge` failed: the settings could not be loaded, or the backend
// could not be created from them.
using BridgeSetupError = std::variant<adb::AdbError, config::SettingsError>;

// The context's settings and backend, and adb found with those settings
// (falling back to the bare name "adb"; that failure is dropped). Blocks
// while adb is searched for.
[[nodiscard]] Expected<BridgeSetup, BridgeSetupError> load_bridge(Context& context);

// The same with the failure in a feature's own error: `from_adb` of the
// bridge's error, `from_settings` of the settings error.
template <typename FromAdb, typename FromSettings>
[[nodiscard]] auto load_bridge(Context& context, FromAdb from_adb, FromSettings from_settings)
    -> Expected<BridgeSetup, std::invoke_result_t<FromAdb, adb::AdbError>> {
  auto setup = load_bridge(context);
  if (setup) return std::move(*setup);
  if (auto* e = std::get_if<adb::AdbError>(&setup.error())) return unexpected(from_adb(*e));
  return unexpected(from_settings(std::get<config::SettingsError>(setup.error())));
}

// The client bound to `serial`, else to `default_device`, else the unbound
// one. Binding makes a new backend; `client` is unchanged.
adb::AdbClient client_for(const adb::AdbClient& client, const std::optional<std::string>& serial,
                          const std::optional<std::string>& default_device);

// Sends one `input` line. `input` exits non-zero when it refuses the event
// or is not there; some builds print the refusal ("Error: ...", an
// exception) on standard error and exit 0, which arrives inside standard
// output on a headset without the shell protocol. Either fails with its
// words.
[[nodiscard]] adb::AdbResult<std::string> send_input(const adb::AdbBackend& backend, const std::string& line,
                                                     const adb::OpLimits& limits);

// The per-device part of a file name: "default" without a serial; otherwise
// the serial with every character that is neither a Unicode letter or digit
// nor "-" replaced by "_" (so no "/", "." or ".." survives). Invalid UTF-8
// bytes count as one character each.
std::string device_file_key(const std::optional<std::string>& serial);

// Replaces `path` with `data`: written to a temporary file in the same
// folder, flushed to disk, then renamed over the target, so a reader sees
// either the old or the new content in full. The folder must exist. With
// `mode`, the new file gets exactly those permission bits (set before any
// byte is written), else 0644 less the umask.
[[nodiscard]] Expected<void, IoError> write_file_atomically(const std::filesystem::path& path, std::string_view data,
                                                            std::optional<unsigned> mode = std::nullopt);

// The state every operations object of these features holds, and the
// accessors they share: the unbound client, the default device copied at
// construction (replaceable, also with none) and the limits applied to each
// request. `Derived` is the operations class, so the builders chain.
template <typename Derived>
class OperationsBase {
 public:
  OperationsBase(adb::AdbClient client, std::optional<std::string> default_device)
      : client_(std::move(client)), default_device_(std::move(default_device)) {}

  // Replaces the default device, also with none.
  Derived& with_default_device(std::optional<std::string> serial) {
    default_device_ = std::move(serial);
    return static_cast<Derived&>(*this);
  }
  // The stop token and time limit applied to each request sent.
  Derived& with_limits(adb::OpLimits limits) {
    limits_ = std::move(limits);
    return static_cast<Derived&>(*this);
  }

  const std::optional<std::string>& default_device() const { return default_device_; }
  // Bound to `serial`, else to the default device, else unbound.
  adb::AdbClient get_client(const std::optional<std::string>& serial) const {
    return client_for(client_, serial, default_device_);
  }

  // The serial a local record of a headset's state is kept under: the
  // headset's, however it was named (given, the stored default, or the one
  // attached), so that two runs on one headset meet whether or not they
  // named it. None when it cannot be told (no headset, or several: the
  // command then fails on the device anyway).
  std::optional<std::string> record_serial(const std::optional<std::string>& serial) const {
    if (serial) return serial;
    if (default_device_) return default_device_;
    auto listed = adb::list_devices(client_, limits_);
    if (listed && listed->size() == 1) return listed->front().id;
    return std::nullopt;
  }

 protected:
  adb::AdbClient client_;
  std::optional<std::string> default_device_;
  adb::OpLimits limits_;
};

}  // namespace qlix_lib::core::support
