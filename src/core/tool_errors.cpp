#include "core/tool_errors.h"

#include "core/adb_tool_error.h"

namespace qlix_lib::core {

using qlix_tool_runtime::ToolError;
using K = ToolError::Kind;

ToolError from_app_error(const app::AppError& error) {
  using A = app::AppError::Kind;
  switch (error.kind()) {
    case A::ApkNotFound:
    case A::PackageNotFound: return ToolError::make(K::NotFound, error.message());
    case A::InstallFailed:
    case A::UninstallFailed:
    case A::LaunchFailed:
    case A::ClearFailed:
    case A::StopFailed: return ToolError::make(K::AdbError, error.message());
    case A::Adb: return core::from_adb_error(*error.adb_error());
    case A::Settings: return ToolError::make(K::Internal, "Settings error: " + error.settings_error()->message());
  }
  return ToolError::make(K::Internal, error.message());
}

ToolError from_files_error(const files::FilesError& error) {
  using F = files::FilesError::Kind;
  switch (error.kind()) {
    case F::FileNotFound:
    case F::DirectoryNotFound: return ToolError::make(K::NotFound, error.message());
    case F::PermissionDenied: return ToolError::make(K::PermissionDenied, error.text());
    case F::AdbCommandFailed: return ToolError::make(K::AdbError, error.text());
    case F::SettingsError: return ToolError::make(K::Internal, "Settings error: " + error.settings_error()->message());
  }
  return ToolError::make(K::Internal, error.message());
}

ToolError from_device_ops_error(const device::DeviceOpsError& error) {
  using D = device::DeviceOpsError::Kind;
  switch (error.kind()) {
    case D::Adb: return core::from_adb_error(*error.adb_error());
    case D::Settings: return ToolError::make(K::Internal, "Settings error: " + error.settings_error()->message());
    case D::NoDevice: return ToolError::no_device();
  }
  return ToolError::make(K::Internal, error.message());
}

}  // namespace qlix_lib::core
