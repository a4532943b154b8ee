#include "adb/client.h"

#include <cstdio>

namespace qlix_lib::adb {

namespace {

constexpr const char* kKindNames[] = {
    "NotFound",    "NotFoundWithHint", "DeviceNotFound",     "DeviceNotFoundWithHint",
    "NoDevices",   "MultipleDevices",  "Unauthorized",       "UnauthorizedWithHint",
    "Offline",     "OfflineWithHint",  "CommandFailed",      "LibraryBackendError",
    "ParseError",  "EmptyCommand",     "UnsupportedCommand", "InvalidAddress",
    "InvalidUtf8", "IoError",          "PathError",
};

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (const char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

AdbError AdbError::not_found_with_hint(std::string message, std::string hint) {
  AdbError e(Kind::NotFoundWithHint);
  e.text_ = std::move(message);
  e.hint_ = std::move(hint);
  return e;
}

AdbError AdbError::io_error(qlix_lib::IoError error) {
  AdbError e(Kind::IoError);
  e.io_ = std::move(error);
  return e;
}

AdbError AdbError::path_error(AdbPathError error) {
  AdbError e(Kind::PathError);
  e.path_ = std::move(error);
  return e;
}

std::string AdbError::message() const {
  const std::string& t = text_;
  switch (kind_) {
    case Kind::NotFound: return "ADB not found. Install Android SDK or set QLIX_ADB_PATH";
    case Kind::NotFoundWithHint: return t + "\n\n" + hint_;
    case Kind::DeviceNotFound: return "Device not found: " + t;
    case Kind::DeviceNotFoundWithHint: return "Device not found: " + t + "\n\n" + std::string(kNoDevicesHint);
    case Kind::NoDevices: return "No devices connected.\n\n" + std::string(kNoDevicesHint);
    case Kind::MultipleDevices: return "Multiple devices connected. Please specify a device with --device";
    case Kind::Unauthorized: return "Device unauthorized. Please accept the debugging prompt on the device";
    case Kind::UnauthorizedWithHint: return "Device unauthorized: " + t + "\n\n" + std::string(kAuthorizationHint);
    case Kind::Offline: return "Device offline";
    case Kind::OfflineWithHint: return "Device offline: " + t + "\n\n" + std::string(kOfflineHint);
    case Kind::CommandFailed: return "ADB command failed: " + t;
    case Kind::LibraryBackendError:
      return "Using embedded ADB client library.\n" + t + "\n\n" + std::string(kEmbeddedClientNote);
    case Kind::ParseError: return "Failed to parse ADB output: " + t;
    case Kind::EmptyCommand: return "Empty ADB command";
    case Kind::UnsupportedCommand: return "Command not supported by library backend: " + t;
    case Kind::InvalidAddress: return "Invalid address: " + t;
    case Kind::InvalidUtf8: return "Invalid UTF-8 in output: " + t;
    case Kind::IoError: return "IO error: " + (io_ ? io_->message() : std::string());
    case Kind::PathError: return "ADB path error: " + (path_ ? path_->message() : std::string());
  }
  return t;
}

std::optional<Error> AdbError::cause() const {
  if (kind_ == Kind::IoError && io_) return Error(io_->message());
  if (kind_ == Kind::PathError && path_) return Error::from(*path_);
  return std::nullopt;
}

std::string AdbError::debug() const {
  std::string name = kKindNames[static_cast<int>(kind_)];
  switch (kind_) {
    case Kind::NotFound:
    case Kind::NoDevices:
    case Kind::MultipleDevices:
    case Kind::Unauthorized:
    case Kind::Offline:
    case Kind::EmptyCommand: return name;
    case Kind::NotFoundWithHint:
      return name + " { message: " + debug_quote(text_) + ", hint: " + debug_quote(hint_) + " }";
    case Kind::DeviceNotFoundWithHint:
    case Kind::UnauthorizedWithHint:
    case Kind::OfflineWithHint: return name + " { device_id: " + debug_quote(text_) + " }";
    case Kind::LibraryBackendError: return name + " { message: " + debug_quote(text_) + " }";
    case Kind::IoError: return name + "(" + debug_quote(io_ ? io_->message() : std::string()) + ")";
    case Kind::PathError: return name + "(" + (path_ ? path_->debug() : std::string()) + ")";
    default: return name + "(" + debug_quote(text_) + ")";
  }
}

}  // namespace qlix_lib::adb
