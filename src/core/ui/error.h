// The error of UI automation and its conversion into the tool runtime's
// error: `message` is what the command line shows, `to_tool_error` what an
// agent reads (the texts differ for several variants).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "adb/client.h"
#include "config/settings.h"
#include "tool_runtime.h"
#include "utils/error.h"

namespace qlix_lib::core::ui {

class UiError {
 public:
  enum class Kind {
    Adb,
    Settings,
    DumpFailed,
    XmlParseError,
    EmptyDump,
    ElementNotFound,
    AmbiguousMatch,
    TapFailed,
    TypeFailed,
    NotEditable,
    SwipeFailed,
    WaitTimeout,
    InvalidText,  // text that cannot be typed (a control character)
  };

  static UiError adb(adb::AdbError error);
  static UiError settings(config::SettingsError error);
  static UiError dump_failed(std::string text) { return UiError(Kind::DumpFailed, std::move(text)); }
  static UiError xml_parse_error(std::string text) { return UiError(Kind::XmlParseError, std::move(text)); }
  static UiError empty_dump() { return UiError(Kind::EmptyDump, {}); }
  static UiError element_not_found(std::string description) {
    return UiError(Kind::ElementNotFound, std::move(description));
  }
  static UiError ambiguous_match(std::string query, std::uint64_t count, std::string suggestions);
  static UiError tap_failed(std::string text) { return UiError(Kind::TapFailed, std::move(text)); }
  static UiError type_failed(std::string text) { return UiError(Kind::TypeFailed, std::move(text)); }
  static UiError not_editable(std::string text) { return UiError(Kind::NotEditable, std::move(text)); }
  static UiError swipe_failed(std::string text) { return UiError(Kind::SwipeFailed, std::move(text)); }
  static UiError wait_timeout(std::string selector, std::uint64_t timeout_ms);
  static UiError invalid_text(std::string text) { return UiError(Kind::InvalidText, std::move(text)); }

  Kind kind() const { return kind_; }
  // The string payload (the query of AmbiguousMatch, the selector of
  // WaitTimeout).
  const std::string& text() const { return text_; }
  std::uint64_t count() const { return number_; }  // AmbiguousMatch
  std::uint64_t timeout_ms() const { return number_; }  // WaitTimeout
  const std::string& suggestions() const { return suggestions_; }
  const std::optional<adb::AdbError>& adb_error() const { return adb_; }
  const std::optional<config::SettingsError>& settings_error() const { return settings_; }

  // "ADB error: {}", "Settings error: {}", "UI dump failed: {}", "XML parse
  // error: {}", "No UI hierarchy returned", "No element found matching {}",
  // "Multiple elements match '{}'. Found {}: {}", "Tap failed: {}", "Type
  // failed: {}", "Element is not a text input field: {}", "Swipe failed: {}",
  // "Wait timed out after {}ms waiting for {}", "Invalid text: {}".
  std::string message() const;
  // Adb and Settings: the wrapped error; none for the others.
  std::optional<Error> cause() const;

 private:
  UiError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::string suggestions_;
  std::uint64_t number_ = 0;
  std::optional<adb::AdbError> adb_;
  std::optional<config::SettingsError> settings_;
};

template <typename T>
using UiResult = Expected<T, UiError>;

// The agent-facing error of each variant (texts differ from `message`).
qlix_tool_runtime::ToolError to_tool_error(const UiError& error);

// InvalidText when `text` holds NUL or another C0 control character other
// than tab and line feed; none when it can be typed.
std::optional<UiError> refuse_untypable(std::string_view text);

}  // namespace qlix_lib::core::ui
