// Android key events for the headset.
//
// `resolve_keycode` turns a friendly key name ("back", "volume_up", ...) into
// an Android key code name, or passes a raw "KEYCODE_*" name or a decimal
// code through; `InputOperations::send_key` presses the key one or more times
// with one `input keyevent` shell command. The agent tool `input_key` and the
// `input key` command both use these two, so they resolve names and send
// keys the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "adb/backend.h"
#include "adb/client.h"
#include "adb/device.h"
#include "config/settings.h"
#include "core/context.h"
#include "core/feature_error.h"
#include "core/feature_support.h"
#include "tool_runtime.h"
#include "utils/error.h"

namespace qlix_lib::core::input {

// The most presses one command may carry.
inline constexpr std::uint32_t kMaxKeyCount = 1000;
// The longest shell line a key command may have (the host's request to the
// adb server cannot exceed 64 KiB).
inline constexpr std::size_t kMaxKeyCommandBytes = 32 * 1024;

enum class InputErrorKind {
  Adb,             // creating the backend failed
  Settings,        // loading the settings failed
  UnknownKey,      // the key text the caller passed
  SendFailed,      // the bridge error's message
  InvalidCount,    // a count of 0 or above kMaxKeyCount
  CommandTooLong,  // the built line's length in bytes
};

// Adb: the bridge error's message; Settings: "Settings error: {}";
// UnknownKey: "Unknown key '{}'. Supported: ..."; SendFailed: "Key send
// failed: {}"; InvalidCount: "Key count must be from 1 to 1000, got {}";
// CommandTooLong: "Key command too long: {} bytes (at most 32768)". Adb and
// Settings have the wrapped error as their cause.
class InputError : public FeatureError<InputError, InputErrorKind> {
 public:
  static InputError adb(adb::AdbError error) { return wrapping(Kind::Adb, std::move(error)); }
  static InputError settings(config::SettingsError error) { return wrapping(Kind::Settings, std::move(error)); }
  static InputError unknown_key(std::string key) { return with_text(Kind::UnknownKey, std::move(key)); }
  static InputError send_failed(std::string text) { return with_text(Kind::SendFailed, std::move(text)); }
  static InputError invalid_count(std::uint32_t count) { return with_number(Kind::InvalidCount, count); }
  static InputError command_too_long(std::size_t bytes) { return with_number(Kind::CommandTooLong, bytes); }

 private:
  friend FeatureError;
  InputError() = default;
  static std::span<const ErrorKindRow<Kind>> kinds();
};

template <typename T>
using InputResult = Expected<T, InputError>;

// The tool error of each variant: Adb by the bridge error's conversion,
// Settings as Internal "Settings error: {}", UnknownKey, InvalidCount and
// CommandTooLong as InvalidArgument with their message, SendFailed as the
// adb kind with "Key send failed: {}". Causes are not kept.
qlix_tool_runtime::ToolError to_tool_error(const InputError& error);

// The key code to send for `key`: a name of the key table (ASCII letters
// compared without case), else the text unchanged when it begins with
// "KEYCODE_" (upper case as typed) or is a decimal that fits 32 bits
// unsigned (one leading "+" allowed); UnknownKey otherwise, the empty text
// included.
[[nodiscard]] InputResult<std::string> resolve_keycode(std::string_view key);

// "input keyevent" followed by `count` copies of the code, separated by
// single blanks; a code with characters other than letters, digits, "_" and
// "+" is written as one single-quoted shell word. InvalidCount for 0 or more
// than kMaxKeyCount presses, CommandTooLong beyond kMaxKeyCommandBytes.
[[nodiscard]] InputResult<std::string> build_key_command(std::string_view keycode, std::uint32_t count);

class InputOperations : public support::OperationsBase<InputOperations> {
 public:
  using OperationsBase::OperationsBase;

  // Loads the settings (failure: Settings), creates the backend from them
  // (failure: Adb), finds adb ("adb" when none is found) and copies the
  // stored default device.
  [[nodiscard]] static InputResult<InputOperations> make(Context& context);

  // Sends all presses in one shell command (see `build_key_command`); the
  // output is not inspected. A failing shell is SendFailed with the bridge
  // error's message. A refused count or length sends nothing.
  [[nodiscard]] InputResult<void> send_key(const std::optional<std::string>& serial, std::string_view keycode,
                                           std::uint32_t count) const;
};

}  // namespace qlix_lib::core::input
