// The headset an agent tool call works on when the call names none, chosen
// the same way for every tool: the stored default device when it is
// attached, else the one attached headset.
#pragma once

#include <optional>
#include <string>

#include "adb/backend.h"
#include "core/context.h"

namespace qlix_lib::core {

// `device_id` when given, unchanged and unchecked. Otherwise the attached
// headsets are listed through `unbound` (in any state: a listed headset is
// attached, offline or not): `stored_default` (the "default_device" setting
// as stored; empty counts as unset) when it is listed, else the only listed
// headset. Several listed without the stored one: the bridge's
// multiple-devices error. None listed, or a listing that fails: no device,
// so the call meets the bridge's own answer (no headset, no server) when it
// reaches for one. Blocks for one listing; `limits` bound it.
[[nodiscard]] adb::AdbResult<std::optional<std::string>> choose_call_device(
    const adb::AdbBackend& unbound, const std::optional<std::string>& stored_default,
    const std::optional<std::string>& device_id, const adb::OpLimits& limits);

// The same through the context's backend and stored settings (their
// defaults when they cannot be read), stopped with the context's stop.
[[nodiscard]] adb::AdbResult<std::optional<std::string>> choose_call_device(Context& context,
                                                                          const std::optional<std::string>& device_id);

}  // namespace qlix_lib::core
