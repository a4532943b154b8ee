// The error type of the device bridge, and the fixed hint texts it shows.
//
// Every backend operation fails with an `AdbError`; the operations objects
// pass it on or wrap it, and the tool runtime converts it for agent tools.
// Each value renders one fixed user message; the no-device, unauthorized and
// offline variants "WithHint" append a fixed multi-line hint telling the user
// what to do next. Values are plain data, safe to copy and share between
// threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "adb/path.h"
#include "utils/error.h"

namespace qlix_lib::adb {

// The no-devices hint: common reasons why no headset is listed.
inline constexpr std::string_view kNoDevicesHint =
    "No devices were found. Common causes:\n"
    "  \u2022 Device not connected via USB\n"
    "  \u2022 Device not in Developer Mode (enable via PZRK Settings or device settings)\n"
    "  \u2022 USB cable doesn't support data transfer\n"
    "  \u2022 Device not authorized - check for USB debugging prompt on device";

// The authorization hint: how to accept the debugging prompt.
inline constexpr std::string_view kAuthorizationHint =
    "Device requires authorization. Please:\n"
    "  1. Make sure your device is in Developer Mode\n"
    "  2. Check your headset for a USB debugging authorization prompt\n"
    "  3. Put on the headset and select 'Always allow from this computer'\n"
    "  4. Try the command again";

// The offline hint: how to bring a device back. The server restart goes
// through the adb executable (qlix has no command of its own for it).
inline constexpr std::string_view kOfflineHint =
    "Device is offline. Try:\n"
    "  1. Disconnect and reconnect the USB cable\n"
    "  2. Run: adb kill-server && qlix device list\n"
    "  3. Restart the device";

// The note shown with failures of the built-in protocol client.
inline constexpr std::string_view kEmbeddedClientNote =
    "NOTE: Using embedded ADB client. This works without installing ADB but may have compatibility issues, "
    "especially on Windows.\n"
    "\n"
    "To use the standard ADB binary instead:\n"
    "  \u2022 Install Tessarine (PZRK) - it includes ADB\n"
    "  \u2022 Or install Android SDK Platform Tools\n"
    "  \u2022 Or set QLIX_ADB_PATH=/path/to/adb\n"
    "  \u2022 Or use `qlix config set adb-path <PATH>` to set the path for adb commands in your qlix config.";

class AdbError {
 public:
  // In declaration order.
  enum class Kind {
    NotFound,                // no adb
    NotFoundWithHint,        // message + hint, both carried
    DeviceNotFound,          // serial (may be empty)
    DeviceNotFoundWithHint,  // device_id; shows the no-devices hint
    NoDevices,               // shows the no-devices hint
    MultipleDevices,
    Unauthorized,
    UnauthorizedWithHint,  // device_id; shows the authorization hint
    Offline,
    OfflineWithHint,      // device_id; shows the offline hint
    CommandFailed,        // what failed, or the command's error output
    LibraryBackendError,  // message; shows the embedded-client note
    ParseError,           // what failed to parse, and why
    EmptyCommand,
    UnsupportedCommand,  // the command as the caller passed it
    InvalidAddress,      // why the address was refused
    InvalidUtf8,         // what was not valid UTF-8
    IoError,             // an operating-system error
    PathError,           // a failed adb discovery
  };

  static AdbError not_found() { return AdbError(Kind::NotFound); }
  static AdbError not_found_with_hint(std::string message, std::string hint);
  static AdbError device_not_found(std::string serial) { return with_text(Kind::DeviceNotFound, std::move(serial)); }
  static AdbError device_not_found_with_hint(std::string device_id) {
    return with_text(Kind::DeviceNotFoundWithHint, std::move(device_id));
  }
  static AdbError no_devices() { return AdbError(Kind::NoDevices); }
  static AdbError multiple_devices() { return AdbError(Kind::MultipleDevices); }
  static AdbError unauthorized() { return AdbError(Kind::Unauthorized); }
  static AdbError unauthorized_with_hint(std::string device_id) {
    return with_text(Kind::UnauthorizedWithHint, std::move(device_id));
  }
  static AdbError offline() { return AdbError(Kind::Offline); }
  static AdbError offline_with_hint(std::string device_id) {
    return with_text(Kind::OfflineWithHint, std::move(device_id));
  }
  static AdbError command_failed(std::string text) { return with_text(Kind::CommandFailed, std::move(text)); }
  static AdbError library_backend_error(std::string message) {
    return with_text(Kind::LibraryBackendError, std::move(message));
  }
  static AdbError parse_error(std::string text) { return with_text(Kind::ParseError, std::move(text)); }
  static AdbError empty_command() { return AdbError(Kind::EmptyCommand); }
  static AdbError unsupported_command(std::string text) { return with_text(Kind::UnsupportedCommand, std::move(text)); }
  static AdbError invalid_address(std::string text) { return with_text(Kind::InvalidAddress, std::move(text)); }
  static AdbError invalid_utf8(std::string text) { return with_text(Kind::InvalidUtf8, std::move(text)); }
  static AdbError io_error(IoError error);
  static AdbError path_error(AdbPathError error);

  Kind kind() const { return kind_; }
  // The single text of the variant: the serial, device_id, message or text
  // (empty for the variants without one).
  const std::string& text() const { return text_; }
  // The hint carried by NotFoundWithHint (empty otherwise).
  const std::string& hint() const { return hint_; }
  // The I/O error of IoError.
  const std::optional<qlix_lib::IoError>& io() const { return io_; }
  // The discovery error of PathError.
  const std::optional<AdbPathError>& adb_path_error() const { return path_; }

  // The user message (fixed text per variant, payload inserted).
  std::string message() const;
  // IoError: the I/O error; PathError: the discovery error (with its own
  // cause); every other variant: none.
  std::optional<Error> cause() const;
  // The variant name with its payload, for logs.
  std::string debug() const;

 private:
  explicit AdbError(Kind kind) : kind_(kind) {}
  static AdbError with_text(Kind kind, std::string text) {
    AdbError e(kind);
    e.text_ = std::move(text);
    return e;
  }

  Kind kind_;
  std::string text_;
  std::string hint_;
  std::optional<qlix_lib::IoError> io_;
  std::optional<AdbPathError> path_;
};

// An `AdbError` under a fixed context line ("Failed to create ADB backend").
// Its message is the context line, its cause the device bridge error (with
// that error's own causes), and the typed error stays available to callers
// that branch on its kind. Convert it to the general error with `Error::from`
// (or `to_error`) where only the text matters.
class AdbContextError {
 public:
  AdbContextError(std::string context, AdbError error) : context_(std::move(context)), error_(std::move(error)) {}
  const std::string& message() const { return context_; }
  std::optional<Error> cause() const { return Error::from(error_); }
  const AdbError& adb_error() const { return error_; }
  Error to_error() const { return Error::from(*this); }

 private:
  std::string context_;
  AdbError error_;
};

// Text in double quotes with backslash escapes (quote, backslash, control
// characters), the diagnostic form of a text in logs and `debug()`.
std::string debug_quote(std::string_view text);

// Wraps `error` under `context`.
inline AdbContextError with_context(AdbError error, std::string context) {
  return AdbContextError(std::move(context), std::move(error));
}

}  // namespace qlix_lib::adb
