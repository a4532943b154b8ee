#include "tool_runtime.h"

#include <cerrno>

namespace qlix_tool_runtime {

ToolError ToolError::general(qlix_lib::Error error) {
  ToolError e(Kind::General, {});
  e.general_ = std::make_shared<const qlix_lib::Error>(std::move(error));
  return e;
}

std::string ToolError::message() const {
  switch (kind_) {
    case Kind::NoDevice: return "No device connected";
    case Kind::DeviceNotFound: return "Device not found: " + text_;
    case Kind::AdbNotFound: return "ADB not found in PATH";
    case Kind::AdbError: return "ADB error: " + text_;
    case Kind::InvalidArgument: return "Invalid argument: " + text_;
    case Kind::Timeout: return "Operation timed out: " + text_;
    case Kind::AuthRequired: return "Authentication required: " + text_;
    case Kind::ConnectionError: return "Connection error: " + text_;
    case Kind::NotFound: return "Not found: " + text_;
    case Kind::PermissionDenied: return "Permission denied: " + text_;
    case Kind::SerializationError: return "Serialization error: " + text_;
    case Kind::Internal: return text_;
    case Kind::General: return general_ ? general_->message() : std::string();
  }
  return text_;
}

std::optional<qlix_lib::Error> ToolError::cause() const {
  if (kind_ == Kind::General && general_) return general_->cause();
  return std::nullopt;
}

std::string ToolError::debug() const {
  static constexpr const char* kNames[] = {
      "NoDevice",     "DeviceNotFound",  "AdbNotFound", "AdbError",         "InvalidArgument",    "Timeout",
      "AuthRequired", "ConnectionError", "NotFound",    "PermissionDenied", "SerializationError", "Internal",
      "General",
  };
  std::string name = kNames[static_cast<int>(kind_)];
  switch (kind_) {
    case Kind::NoDevice:
    case Kind::AdbNotFound: return name;
    case Kind::General: return name + "(" + message() + ")";
    default: return name + "(\"" + text_ + "\")";
  }
}

ToolError from_io_error(const qlix_lib::IoError& error) {
  const std::error_code code = error.code();
  ToolError::Kind kind = ToolError::Kind::Internal;
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    switch (code.value()) {
      case ENOENT: kind = ToolError::Kind::NotFound; break;
      case EPERM:
      case EACCES: kind = ToolError::Kind::PermissionDenied; break;
      case ECONNREFUSED:
      case ECONNRESET: kind = ToolError::Kind::ConnectionError; break;
      case ETIMEDOUT: kind = ToolError::Kind::Timeout; break;
      default: break;
    }
  }
  return ToolError::make(kind, error.message());
}

}  // namespace qlix_tool_runtime
