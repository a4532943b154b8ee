// Turning the errors of the app, file and device operations into the error
// an agent tool or a command handler reports, so that both front ends word
// a failure alike. A source error's own cause chain is not kept.
#pragma once

#include "core/app.h"
#include "core/device.h"
#include "core/files.h"
#include "tool_runtime.h"

namespace qlix_lib::core {

// ApkNotFound, PackageNotFound: NotFound with the error's message;
// InstallFailed, UninstallFailed, LaunchFailed, ClearFailed, StopFailed: AdbError with
// the error's message; Adb: as any device bridge error; Settings: Internal
// "Settings error: {}".
qlix_tool_runtime::ToolError from_app_error(const app::AppError& error);

// FileNotFound "File not found: {}" and DirectoryNotFound "Directory not
// found: {}": NotFound; PermissionDenied: PermissionDenied with its text;
// AdbCommandFailed: AdbError with its text; SettingsError: Internal
// "Settings error: {}".
qlix_tool_runtime::ToolError from_files_error(const files::FilesError& error);

// Adb: as any device bridge error; Settings: Internal "Settings error: {}";
// NoDevice: NoDevice ("No device connected").
qlix_tool_runtime::ToolError from_device_ops_error(const device::DeviceOpsError& error);

}  // namespace qlix_lib::core
