// The headset an agent tool call works on when the call names none, chosen
// by the command line's own rule for every tool: the server's device (the
// headset the server was started for), else the default device (QLIX_DEVICE,
// ANDROID_SERIAL, the stored setting), else the one attached headset.
#pragma once

#include <optional>
#include <string>

#include "adb/backend.h"
#include "core/context.h"

namespace qlix_lib::core {

// `device_id` when given and not empty, unchecked. Otherwise `default_device`
// (empty counts as unset) when given: it must be attached, else the bridge's
// DeviceNotFound naming it, as the command line meets it (a listing that
// fails leaves it to the call, which meets the bridge's own answer). Without
// one, the only listed headset (in any state: a listed headset is attached,
// offline or not); several: the bridge's multiple-devices error; none, or a
// listing that fails: no device, so the call meets the bridge's own answer
// (no headset, no server) when it reaches for one. The attached headsets are
// listed through `unbound`; blocks for one listing, which `limits` bound.
[[nodiscard]] adb::AdbResult<std::optional<std::string>> choose_call_device(
    const adb::AdbBackend& unbound, const std::optional<std::string>& default_device,
    const std::optional<std::string>& device_id, const adb::OpLimits& limits);

// The default device of a call that names none: `server_device` (the device
// named on the server's command line, or QLIX_DEVICE at its start) when
// given and not empty, else the settings' effective default device
// (QLIX_DEVICE, ANDROID_SERIAL, the stored "default_device", empties
// skipped).
[[nodiscard]] std::optional<std::string> call_default_device(const std::optional<std::string>& server_device,
                                                             const config::Settings& settings);

// The same through the context's backend and stored settings (their
// defaults when they cannot be read), stopped with the context's stop.
[[nodiscard]] adb::AdbResult<std::optional<std::string>> choose_call_device(
    Context& context, const std::optional<std::string>& device_id,
    const std::optional<std::string>& server_device = std::nullopt);

}  // namespace qlix_lib::core
