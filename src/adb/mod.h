// Choosing and building the device bridge's backend.
//
// `create_backend_with_settings` gives the unbound backend that every
// operation of a run shares (`std::shared_ptr<AdbBackend>`, kept by the run's
// context); a caller with a serial binds it with `with_device`. The kind comes from the environment: QLIX_ADB_PATH (any
// value) or a truthy QLIX_USE_ADB chooses the adb executable, anything else
// the built-in protocol client.
#pragma once

#include <memory>
#include <string_view>

#include "adb/backend.h"
#include "adb/path.h"
#include "config/settings.h"
#include "utils/runtime.h"

namespace qlix_lib::adb {

enum class BackendType {
  Library,   // the built-in protocol client
  External,  // the adb executable
};

// "library" or "cli".
std::string_view backend_type_name(BackendType type);

// External when QLIX_ADB_PATH is set (the empty text included), or when
// QLIX_USE_ADB lower-cased (not trimmed) is "1", "y", "on", "yes" or "true";
// Library otherwise.
BackendType get_backend_type();

// Builds the backend of `get_backend_type()`. External: the adb found with
// the settings, PathError when none is found. Library: the built-in protocol
// client, unbound, keeping the adb found (if any) for starting the server;
// it never fails. An operation whose limits carry no stop token stops with
// `stop` (the run's or the request's).
[[nodiscard]] Expected<std::shared_ptr<AdbBackend>, AdbError> create_backend_with_settings(
    const config::Settings& settings, utils::StopOrigin stop = {});
// The same, searching the given sources for adb.
[[nodiscard]] Expected<std::shared_ptr<AdbBackend>, AdbError> create_backend_with_settings(
    const config::Settings& settings, const AdbSearchSources& sources, utils::StopOrigin stop = {});

}  // namespace qlix_lib::adb
