#include "core/window.h"

#include <cstdio>
#include <iostream>

#include "core/feature_support.h"
#include "utils/text.h"

namespace qlix_lib::core::window {

namespace {

constexpr const char* kActivityDump = "dumpsys activity activities";
constexpr const char* kWindowDump = "dumpsys window windows";
// What makes each text the service's report: its heading, or the lines read
// from it. A list with no window still has its heading.
constexpr std::string_view kActivityMarkers[] = {"ACTIVITY MANAGER ACTIVITIES", "ResumedActivity:",
                                                 "mResumedActivity:", "mFocusedApp="};
constexpr std::string_view kWindowMarkers[] = {"WINDOW MANAGER WINDOWS", "Window #"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string package_of(std::string_view title) { return std::string(title.substr(0, title.find('/'))); }

}  // namespace

std::span<const ErrorKindRow<WindowErrorKind>> WindowError::kinds() {
  static constexpr ErrorKindRow<Kind> rows[] = {
      {Kind::Adb, "Adb", ErrorPayload::Adb, "ADB error: "},
      {Kind::Settings, "Settings", ErrorPayload::Settings, "Settings error: "},
      {Kind::QueryFailed, "QueryFailed", ErrorPayload::Text, "Window query failed: "},
  };
  return rows;
}

nlohmann::ordered_json WindowInfo::to_json() const {
  nlohmann::ordered_json j;
  j["title"] = title;
  j["package"] = package;
  j["focused"] = focused;
  j["visible"] = visible;
  if (bounds) j["bounds"] = *bounds;
  return j;
}

nlohmann::ordered_json WindowListResult::to_json() const {
  nlohmann::ordered_json j;
  j["windows"] = nlohmann::ordered_json::array();
  for (const WindowInfo& w : windows) {
    nlohmann::ordered_json one = w.to_json();
    // Focus that could not be read is unknown, not false.
    if (focus_unknown) one["focused"] = nullptr;
    j["windows"].push_back(std::move(one));
  }
  j["total"] = total;
  j["message"] = message;
  return j;
}

nlohmann::ordered_json FocusedWindowResult::to_json() const {
  nlohmann::ordered_json j;
  j["window"] = window ? window->to_json() : nlohmann::ordered_json(nullptr);
  j["message"] = message;
  return j;
}

std::optional<WindowInfo> parse_window_line(std::string_view line) {
  line = utils::trim(line);
  if (!contains(line, "Window #")) return std::nullopt;
  const size_t open = line.find('{');
  const size_t close = line.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) return std::nullopt;
  const std::vector<std::string_view> words = utils::split_whitespace(line.substr(open + 1, close - open - 1));
  WindowInfo info;
  if (!words.empty()) info.title = std::string(words.back());
  info.package = package_of(info.title);
  return info;
}

bool is_system_panel(std::string_view package, std::string_view title) {
  if (package == "com.ambrel.systemux" && contains(title, "ActiveTaskBarActivity")) return true;
  if (package == "com.ambrel.vrshell") {
    for (std::string_view panel :
         {"FocusPlaceholderActivity", "ControlBarActivity", "DisplayBarActivity", "ToastsActivity", "BloomActivity"}) {
      if (contains(title, panel)) return true;
    }
    return false;
  }
  if (title.starts_with("com.ambrel.android_panel_app.AndroidPanelLayer-")) return true;
  return title == "InputMethod" || package == "InputMethod";
}

std::optional<std::string> parse_focused_activity(std::string_view dump) {
  for (const std::string& raw : utils::split_lines(dump)) {
    const std::string_view line = utils::trim(raw);
    if (!line.starts_with("ResumedActivity:") && !line.starts_with("mFocusedApp=")) continue;
    for (std::string_view word : utils::split_whitespace(line)) {
      if (contains(word, "/") && contains(word, ".") && !word.starts_with("{")) return std::string(word);
    }
  }
  return std::nullopt;
}

WindowListResult build_window_list(std::string_view window_dump, const std::optional<std::string>& focused_package) {
  WindowListResult result;
  for (const std::string& line : utils::split_lines(window_dump)) {
    if (!contains(line, "Window #")) continue;
    std::optional<WindowInfo> info = parse_window_line(line);
    if (!info || is_system_panel(info->package, info->title)) continue;
    if (focused_package) info->focused = info->package == *focused_package;
    result.windows.push_back(std::move(*info));
  }
  result.total = result.windows.size();
  result.message = std::to_string(result.total) + " window(s) found";
  return result;
}

void print_window_list(const WindowListResult& result, std::ostream& out) {
  if (result.windows.empty()) {
    out << "No windows found\n";
    return;
  }
  size_t number = 0;
  for (const WindowInfo& w : result.windows) {
    char index[32];
    std::snprintf(index, sizeof index, "  %2zu. ", ++number);
    out << index << w.title << (w.focused ? " [FOCUS]" : "") << "\n";
  }
  out << "\n" << result.message << "\n";
}

void print_window_list(const WindowListResult& result) { print_window_list(result, std::cout); }

WindowResult<WindowOperations> WindowOperations::make(Context& context) {
  auto setup = support::load_bridge(context, &WindowError::adb, &WindowError::settings);
  if (!setup) return unexpected(std::move(setup.error()));
  return WindowOperations(std::move(setup->client), std::move(setup->default_device));
}

WindowResult<WindowListResult> WindowOperations::list_windows(const std::optional<std::string>& serial) const {
  const adb::AdbClient client = get_client(serial);
  std::optional<std::string> focused_package;
  auto activities = adb::shell_service_dump(*client.backend, kActivityDump, limits_, kActivityMarkers);
  if (activities) {
    if (auto token = parse_focused_activity(*activities)) focused_package = package_of(*token);
  }
  auto windows = adb::shell_service_dump(*client.backend, kWindowDump, limits_, kWindowMarkers);
  if (!windows) return unexpected(WindowError::query_failed(windows.error().message()));
  WindowListResult result = build_window_list(*windows, focused_package);
  // The windows are still listed, but "not focused" is then a guess.
  if (!activities) result.focus_unknown = activities.error().message();
  return result;
}

WindowResult<FocusedWindowResult> WindowOperations::get_focused_window(const std::optional<std::string>& serial) const {
  const adb::AdbClient client = get_client(serial);
  auto activities = adb::shell_service_dump(*client.backend, kActivityDump, limits_, kActivityMarkers);
  if (!activities) return unexpected(WindowError::query_failed(activities.error().message()));
  FocusedWindowResult result;
  if (auto token = parse_focused_activity(*activities)) {
    WindowInfo info;
    info.title = *token;
    info.package = package_of(*token);
    info.focused = true;
    result.window = std::move(info);
    result.message = "Focused: " + *token;
  } else {
    result.message = "No focused window found";
  }
  return result;
}

}  // namespace qlix_lib::core::window
