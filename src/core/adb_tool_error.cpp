#include "core/adb_tool_error.h"

namespace qlix_lib::core {

using adb::AdbError;

qlix_tool_runtime::ToolError from_adb_error(const AdbError& error) {
  using qlix_tool_runtime::ToolError;
  using K = ToolError::Kind;
  const std::string& text = error.text();
  switch (error.kind()) {
    case AdbError::Kind::NotFound:
    case AdbError::Kind::PathError: return ToolError::adb_not_found();
    case AdbError::Kind::NotFoundWithHint: return ToolError::make(K::AdbError, text);
    case AdbError::Kind::LibraryBackendError: return ToolError::make(K::AdbError, text);
    case AdbError::Kind::CommandFailed: return ToolError::make(K::AdbError, text);
    case AdbError::Kind::DeviceNotFound:
    case AdbError::Kind::DeviceNotFoundWithHint: return ToolError::make(K::DeviceNotFound, text);
    case AdbError::Kind::NoDevices: return ToolError::make(K::DeviceNotFound, "No devices connected");
    case AdbError::Kind::MultipleDevices:
      return ToolError::make(K::InvalidArgument, "Multiple devices connected. Please specify a device with --device");
    case AdbError::Kind::Unauthorized:
      return ToolError::make(K::AuthRequired, "Device unauthorized. Please accept the debugging prompt on the device");
    case AdbError::Kind::UnauthorizedWithHint:
      return ToolError::make(K::AuthRequired,
                             "Device " + text + " unauthorized. Please accept the debugging prompt on the device");
    case AdbError::Kind::Offline: return ToolError::make(K::ConnectionError, "Device offline");
    case AdbError::Kind::OfflineWithHint: return ToolError::make(K::ConnectionError, "Device " + text + " offline");
    case AdbError::Kind::ParseError: return ToolError::make(K::Internal, "Failed to parse ADB output: " + text);
    case AdbError::Kind::EmptyCommand: return ToolError::make(K::InvalidArgument, "Empty ADB command");
    case AdbError::Kind::UnsupportedCommand:
      return ToolError::make(K::InvalidArgument, "Command failed: " + text + "\n\n" + std::string(kEmbeddedClientHelp));
    case AdbError::Kind::InvalidAddress: return ToolError::make(K::InvalidArgument, "Invalid address: " + text);
    case AdbError::Kind::InvalidUtf8: return ToolError::make(K::Internal, "Invalid UTF-8: " + text);
    case AdbError::Kind::IoError: return qlix_tool_runtime::from_io_error(error.io().value_or(IoError()));
  }
  return ToolError::make(K::Internal, error.message());
}

Error command_failure(const qlix_tool_runtime::ToolError& error) {
  for (const AdbError& bridge : {AdbError::no_devices(), AdbError::multiple_devices()}) {
    const qlix_tool_runtime::ToolError same = from_adb_error(bridge);
    if (error.kind() == same.kind() && error.text() == same.text()) return Error::from(bridge);
  }
  return Error::from(error);
}

}  // namespace qlix_lib::core
