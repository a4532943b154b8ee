// The error of UI automation and its conversion into the tool runtime's
// error: `message` is what the command line shows, `to_tool_error` what an
// agent reads (the texts differ for several variants).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "adb/client.h"
#include "config/settings.h"
#include "core/feature_error.h"
#include "tool_runtime.h"
#include "utils/error.h"

namespace qlix_lib::core::ui {

enum class UiErrorKind {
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

// "ADB error: {}", "Settings error: {}", "UI dump failed: {}", "XML parse
// error: {}", "No UI hierarchy returned", "No element found matching {}",
// "Multiple elements match '{}'. Found {}: {}", "Tap failed: {}", "Type
// failed: {}", "Element is not a text input field: {}", "Swipe failed: {}",
// "Wait timed out after {}ms waiting for {}", "Invalid text: {}"; Adb and
// Settings have the wrapped error as their cause.
class UiError : public FeatureError<UiError, UiErrorKind> {
 public:
  static UiError adb(adb::AdbError error) { return wrapping(Kind::Adb, std::move(error)); }
  static UiError settings(config::SettingsError error) { return wrapping(Kind::Settings, std::move(error)); }
  static UiError dump_failed(std::string text) { return with_text(Kind::DumpFailed, std::move(text)); }
  static UiError xml_parse_error(std::string text) { return with_text(Kind::XmlParseError, std::move(text)); }
  static UiError empty_dump() { return of(Kind::EmptyDump); }
  static UiError element_not_found(std::string description) {
    return with_text(Kind::ElementNotFound, std::move(description));
  }
  static UiError ambiguous_match(std::string query, std::uint64_t count, std::string suggestions) {
    UiError e = with_text_and_number(Kind::AmbiguousMatch, std::move(query), count);
    e.suggestions_ = std::move(suggestions);
    return e;
  }
  static UiError tap_failed(std::string text) { return with_text(Kind::TapFailed, std::move(text)); }
  static UiError type_failed(std::string text) { return with_text(Kind::TypeFailed, std::move(text)); }
  static UiError not_editable(std::string text) { return with_text(Kind::NotEditable, std::move(text)); }
  static UiError swipe_failed(std::string text) { return with_text(Kind::SwipeFailed, std::move(text)); }
  static UiError wait_timeout(std::string selector, std::uint64_t timeout_ms) {
    return with_text_and_number(Kind::WaitTimeout, std::move(selector), timeout_ms);
  }
  static UiError invalid_text(std::string text) { return with_text(Kind::InvalidText, std::move(text)); }

  // The query of AmbiguousMatch, the selector of WaitTimeout, the text of
  // the other text kinds: `text()`.
  std::uint64_t count() const { return number(); }       // AmbiguousMatch
  std::uint64_t timeout_ms() const { return number(); }  // WaitTimeout
  const std::string& suggestions() const { return suggestions_; }

  // As the shared one, with the suggestions of AmbiguousMatch.
  std::string message() const;

 private:
  friend FeatureError;
  UiError() = default;
  static std::span<const ErrorKindRow<Kind>> kinds();
  std::string suggestions_;
};

template <typename T>
using UiResult = Expected<T, UiError>;

// The agent-facing error of each variant (texts differ from `message`).
qlix_tool_runtime::ToolError to_tool_error(const UiError& error);

// InvalidText when `text` holds NUL or another C0 control character other
// than tab and line feed; none when it can be typed.
std::optional<UiError> refuse_untypable(std::string_view text);

}  // namespace qlix_lib::core::ui
