// Helpers of the `adb` group only: each subcommand's runner, one file per
// subcommand (their grammar is in cli.cpp), and the backend helpers they
// share.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "commands/adb/adb.h"

namespace qlix_lib::commands::adb {

using BackendPtr = std::shared_ptr<qlix_lib::adb::AdbBackend>;

// Each runner works on the context's device (the bridge's own choice when
// absent) and prints to the context's streams.
[[nodiscard]] Expected<void, Error> cmd_devices(const Devices& c, core::Context& context);
[[nodiscard]] Expected<void, Error> cmd_connect(const Connect& c, core::Context& context);
[[nodiscard]] Expected<void, Error> cmd_disconnect(const Disconnect& c, core::Context& context);
[[nodiscard]] Expected<void, Error> cmd_shell(const Shell& c, core::Context& context);
[[nodiscard]] Expected<void, Error> cmd_pull(const Pull& c, core::Context& context);
[[nodiscard]] Expected<void, Error> cmd_push(const Push& c, core::Context& context);
[[nodiscard]] Expected<void, Error> cmd_install(const Install& c, core::Context& context);
[[nodiscard]] Expected<void, Error> cmd_uninstall(const Uninstall& c, core::Context& context);
[[nodiscard]] Expected<void, Error> cmd_reboot(const Reboot& c, core::Context& context);
[[nodiscard]] Expected<void, Error> cmd_forward(const Forward& c, core::Context& context);
[[nodiscard]] Expected<void, Error> cmd_reverse(const Reverse& c, core::Context& context);
[[nodiscard]] Expected<void, Error> cmd_root(core::Context& context);
[[nodiscard]] Expected<void, Error> cmd_getprop(const Getprop& c, core::Context& context);
[[nodiscard]] Expected<void, Error> cmd_setprop(const Setprop& c, core::Context& context);
[[nodiscard]] Expected<void, Error> cmd_version(core::Context& context);

// The backend without a device ("Failed to create ADB backend" on failure).
[[nodiscard]] Expected<BackendPtr, Error> unbound_backend(core::Context& context);

// A bridge failure as the command reports it.
Error bridge(const qlix_lib::adb::AdbError& e);

// Whether `path` names something on this computer.
bool local_path_exists(const std::string& path);

// "1 file", "N files": how many files a copy moved, in its summary line.
std::string files_count(size_t n);

}  // namespace qlix_lib::commands::adb
