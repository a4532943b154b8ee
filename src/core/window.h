// The headset's application windows and the activity that has the input
// focus.
//
// `WindowOperations` reads two Android dumps through the shared backend
// ("dumpsys activity activities" for the focus, "dumpsys window windows" for
// the windows), leaves out the system shell's own panels and marks the
// windows of the focused package. The parsers are pure functions of the dump
// text and never fail. An operations object is cheap to copy; its calls
// block until the device answered and may run on several threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "adb/backend.h"
#include "adb/client.h"
#include "adb/device.h"
#include "config/settings.h"
#include "core/context.h"
#include "core/feature_error.h"
#include "core/feature_support.h"
#include "utils/error.h"

namespace qlix_lib::core::window {

enum class WindowErrorKind {
  Adb,          // creating the backend failed
  Settings,     // loading the settings failed
  QueryFailed,  // a dump could not be read; the text says why
};

// "ADB error: {}", "Settings error: {}" or "Window query failed: {}"; Adb and Settings
// have the wrapped error as their cause.
class WindowError : public FeatureError<WindowError, WindowErrorKind> {
 public:
  static WindowError adb(adb::AdbError error) { return wrapping(Kind::Adb, std::move(error)); }
  static WindowError settings(config::SettingsError error) { return wrapping(Kind::Settings, std::move(error)); }
  static WindowError query_failed(std::string text) { return with_text(Kind::QueryFailed, std::move(text)); }

 private:
  friend FeatureError;
  WindowError() = default;
  static std::span<const ErrorKindRow<Kind>> kinds();
};

template <typename T>
using WindowResult = Expected<T, WindowError>;

struct WindowInfo {
  std::string title;    // the window's component token, e.g. "pkg/pkg.Activity"
  std::string package;  // `title` before its first "/", or all of it
  bool focused = false;
  bool visible = true;
  std::optional<std::array<std::int32_t, 4>> bounds;  // never filled here

  bool operator==(const WindowInfo&) const = default;
  // {"title", "package", "focused", "visible", then "bounds" when present}.
  nlohmann::ordered_json to_json() const;
};

struct WindowListResult {
  std::vector<WindowInfo> windows;  // in dump order
  std::uint64_t total = 0;
  std::string message;  // "{} window(s) found"
  // Why no window could be marked focused (the activity dump failed), when
  // so; in the JSON form every window's "focused" is then null.
  std::optional<std::string> focus_unknown;

  // {"windows", "total", "message"}.
  nlohmann::ordered_json to_json() const;
};

struct FocusedWindowResult {
  std::optional<WindowInfo> window;  // null in JSON when nothing has focus
  std::string message;

  // {"window", "message"}.
  nlohmann::ordered_json to_json() const;
};

// One line of the window dump: trimmed, it must contain "Window #" and a "{"
// before the last "}"; the last whitespace-separated word between them is the
// title (empty when there is none).
std::optional<WindowInfo> parse_window_line(std::string_view line);

// True for the panels of the system shell and the input method window.
bool is_system_panel(std::string_view package, std::string_view title);

// The focused component of an activity dump: the first word containing "/"
// and "." and not beginning with "{" of the first trimmed line beginning with
// "ResumedActivity:" or "mFocusedApp=" that has one.
std::optional<std::string> parse_focused_activity(std::string_view dump);

// The windows of a window dump, without system panels, with those of
// `focused_package` marked focused.
WindowListResult build_window_list(std::string_view window_dump, const std::optional<std::string>& focused_package);

// "No windows found", or one numbered line per window ("  1. title [FOCUS]"),
// an empty line and the message. Each line ends with a line feed.
void print_window_list(const WindowListResult& result, std::ostream& out);
void print_window_list(const WindowListResult& result);

class WindowOperations : public support::OperationsBase<WindowOperations> {
 public:
  using OperationsBase::OperationsBase;

  // Loads the settings (failure: Settings), creates the backend from them
  // (failure: Adb), finds adb ("adb" when none is found) and copies the
  // stored default device.
  [[nodiscard]] static WindowResult<WindowOperations> make(Context& context);

  // A failing activity dump leaves every window unfocused; a failing window
  // dump is QueryFailed with the bridge error's text.
  [[nodiscard]] WindowResult<WindowListResult> list_windows(const std::optional<std::string>& serial) const;
  // QueryFailed when the activity dump fails; no focus is a result.
  [[nodiscard]] WindowResult<FocusedWindowResult> get_focused_window(const std::optional<std::string>& serial) const;
};

}  // namespace qlix_lib::core::window
