#include "core/ui/operations.h"

#include "adb/runner.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "core/adb_tool_error.h"
#include "core/feature_support.h"
#include "core/ui/parser.h"
#include "core/ui/text_input.h"
#include "utils/runtime.h"
#include "utils/text.h"

namespace qlix_lib::core::ui {
namespace {

using qlix_tool_runtime::ToolError;

constexpr std::string_view kSimulatorModel = "Orvex Simulator";
// The dumper's own file holds the screen, and its first line the root's bounds.
constexpr std::string_view kDisplaySizeDump =
    "rm -f /sdcard/window_dump.xml && uiautomator dump && head -1 /sdcard/window_dump.xml";
constexpr std::string_view kDefaultKey = "default";

std::string key_of(const std::optional<std::string>& serial) { return serial ? *serial : std::string(kDefaultKey); }

std::string name_of(const FoundElement& hit) {
  if (!hit.text.empty()) return hit.text;
  if (!hit.resource_id.empty()) return hit.resource_id;
  return hit.class_name;
}

std::string point_text(std::int32_t x, std::int32_t y) { return std::to_string(x) + ", " + std::to_string(y); }

// One input line; a refused event fails the action with what it said.
adb::AdbResult<std::string> send(const adb::AdbBackend& backend, const std::string& line, const adb::OpLimits& limits) {
  return support::send_input(backend, line, limits);
}

std::string tap_command(Point p) { return "input tap " + std::to_string(p[0]) + " " + std::to_string(p[1]); }

std::optional<std::int32_t> parse_i32_trimmed(std::string_view text) {
  const std::string_view t = utils::trim(text);
  if (t.empty()) return std::nullopt;
  size_t i = 0;
  bool negative = false;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    i = 1;
  }
  if (i == t.size()) return std::nullopt;
  std::int64_t v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    v = v * 10 + (t[i] - '0');
    if (v > std::int64_t{1} << 32) return std::nullopt;
  }
  if (negative) v = -v;
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

std::optional<std::pair<std::int32_t, std::int32_t>> split_pair(std::string_view text, char sep) {
  const size_t at = text.find(sep);
  if (at == std::string_view::npos) return std::nullopt;
  auto a = parse_i32_trimmed(text.substr(0, at));
  auto b = parse_i32_trimmed(text.substr(at + 1));
  if (!a || !b) return std::nullopt;
  return std::make_pair(*a, *b);
}

UiError cancelled() {
  return UiError::adb(
      adb::AdbError::io_error(IoError(std::make_error_code(std::errc::operation_canceled), "cancelled")));
}

std::string wait_timeout_message(const std::string& selector, std::uint64_t timeout_ms) {
  return "Wait timed out after " + std::to_string(timeout_ms) + "ms waiting for " + selector;
}

}  // namespace

// --- UiError ------------------------------------------------------------------

std::span<const ErrorKindRow<UiErrorKind>> UiError::kinds() {
  using P = ErrorPayload;
  static constexpr ErrorKindRow<Kind> rows[] = {
      {Kind::Adb, "Adb", P::Adb, "ADB error: "},
      {Kind::Settings, "Settings", P::Settings, "Settings error: "},
      {Kind::DumpFailed, "DumpFailed", P::Text, "UI dump failed: "},
      {Kind::XmlParseError, "XmlParseError", P::Text, "XML parse error: "},
      {Kind::EmptyDump, "EmptyDump", P::None, "No UI hierarchy returned"},
      {Kind::ElementNotFound, "ElementNotFound", P::Text, "No element found matching "},
      {Kind::AmbiguousMatch, "AmbiguousMatch", P::Text},  // worded by UiError::message
      {Kind::TapFailed, "TapFailed", P::Text, "Tap failed: "},
      {Kind::TypeFailed, "TypeFailed", P::Text, "Type failed: "},
      {Kind::NotEditable, "NotEditable", P::Text, "Element is not a text input field: "},
      {Kind::SwipeFailed, "SwipeFailed", P::Text, "Swipe failed: "},
      {Kind::WaitTimeout, "WaitTimeout", P::Text, {}, {}, &wait_timeout_message},
      {Kind::InvalidText, "InvalidText", P::Text, "Invalid text: "},
  };
  return rows;
}

std::string UiError::message() const {
  if (kind() == Kind::AmbiguousMatch) {
    return "Multiple elements match '" + text() + "'. Found " + std::to_string(count()) + ": " + suggestions_;
  }
  return FeatureError::message();
}

ToolError to_tool_error(const UiError& e) {
  using K = ToolError::Kind;
  switch (e.kind()) {
    case UiError::Kind::Adb: return core::from_adb_error(*e.adb_error());
    case UiError::Kind::Settings: return ToolError::make(K::Internal, e.message());
    case UiError::Kind::DumpFailed: return ToolError::make(K::AdbError, e.text());
    case UiError::Kind::XmlParseError: return ToolError::make(K::Internal, "XML parse error: " + e.text());
    case UiError::Kind::EmptyDump: return ToolError::make(K::Internal, "No UI hierarchy returned from device");
    case UiError::Kind::ElementNotFound:
      return ToolError::make(K::NotFound, "No UI element found matching " + e.text());
    case UiError::Kind::AmbiguousMatch:
      return ToolError::make(K::InvalidArgument, "Ambiguous: " + std::to_string(e.count()) + " elements match " +
                                                     e.text() + ". Matches:\n" + e.suggestions() +
                                                     "\n\nUse a more specific selector or coords to tap directly.");
    case UiError::Kind::TapFailed: return ToolError::make(K::AdbError, "Tap failed: " + e.text());
    case UiError::Kind::TypeFailed: return ToolError::make(K::AdbError, "Type failed: " + e.text());
    case UiError::Kind::NotEditable: return ToolError::make(K::InvalidArgument, "Element is not editable: " + e.text());
    case UiError::Kind::SwipeFailed: return ToolError::make(K::AdbError, "Swipe failed: " + e.text());
    case UiError::Kind::WaitTimeout:
      return ToolError::make(K::Internal,
                             "Timed out after " + std::to_string(e.timeout_ms()) + "ms waiting for " + e.text());
    case UiError::Kind::InvalidText: return ToolError::make(K::InvalidArgument, e.text());
  }
  return ToolError::make(K::Internal, e.message());
}

std::optional<UiError> refuse_untypable(std::string_view text) {
  const size_t at = find_refused_character(text);
  if (at == std::string_view::npos) return std::nullopt;
  char code[8];
  std::snprintf(code, sizeof code, "%02X", static_cast<unsigned>(static_cast<unsigned char>(text[at])));
  return UiError::invalid_text("the text holds the control character U+00" + std::string(code) + " at byte " +
                               std::to_string(at) + ", which cannot be typed");
}

std::string_view swipe_direction_name(SwipeDirection d) {
  switch (d) {
    case SwipeDirection::Up: return "up";
    case SwipeDirection::Down: return "down";
    case SwipeDirection::Left: return "left";
    case SwipeDirection::Right: return "right";
  }
  return "up";
}

std::pair<Point, Point> swipe_geometry(SwipeDirection d, std::int32_t w, std::int32_t h) {
  // In 64 bits, so 3 * w cannot overflow; the results fit 32 bits.
  const auto q = [](std::int32_t v, int n) { return static_cast<std::int32_t>(std::int64_t{v} * n / 4); };
  const std::int32_t mx = w / 2, my = h / 2;
  switch (d) {
    case SwipeDirection::Up: return {{mx, q(h, 3)}, {mx, q(h, 1)}};
    case SwipeDirection::Down: return {{mx, q(h, 1)}, {mx, q(h, 3)}};
    case SwipeDirection::Left: return {{q(w, 3), my}, {q(w, 1), my}};
    case SwipeDirection::Right: return {{q(w, 1), my}, {q(w, 3), my}};
  }
  return {};
}

std::optional<std::pair<std::int32_t, std::int32_t>> parse_window_dump_size(std::string_view first_line) {
  constexpr std::string_view kMarker = "bounds=\"[0,0][";
  const size_t at = first_line.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = first_line.substr(at + kMarker.size());
  const size_t close = rest.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return split_pair(rest.substr(0, close), ',');
}

std::optional<std::pair<std::int32_t, std::int32_t>> parse_wm_size(std::string_view output) {
  const size_t colon = output.rfind(':');
  const std::string_view tail = utils::trim(colon == std::string_view::npos ? output : output.substr(colon + 1));
  return split_pair(tail, 'x');
}

// --- UiOperations -------------------------------------------------------------

UiOperations::UiOperations(adb::AdbClient client, std::optional<std::string> default_device)
    : OperationsBase(std::move(client), std::move(default_device)), caches_(std::make_shared<Caches>()) {}

UiResult<UiOperations> UiOperations::make(Context& context) {
  auto setup = support::load_bridge(context, &UiError::adb, &UiError::settings);
  if (!setup) return unexpected(std::move(setup.error()));
  return UiOperations(std::move(setup->client), std::move(setup->default_device));
}

bool UiOperations::pause(std::uint32_t ms) const {
  return utils::sleep_for(std::chrono::milliseconds(ms), limits_.stop);
}

UiResult<UiDumpResult> UiOperations::dump(const std::optional<std::string>& serial) const {
  const adb::AdbClient client = get_client(serial);
  auto tty = client.backend->shell("uiautomator dump /dev/tty", limits_);
  if (!tty) return unexpected(UiError::dump_failed(tty.error().message()));
  auto xml = extract_xml(*tty);
  if (!xml) {
    const std::string path(kFallbackDumpPath);
    // A dump left by an earlier run is not this screen: it goes first, so
    // that a dump which writes nothing cannot pass it off as one.
    auto removed = client.backend->shell("rm -f " + path, limits_);
    if (!removed) {
      return unexpected(UiError::dump_failed("could not remove the old dump " + path + ": " +
                                             removed.error().message()));
    }
    auto dumped = adb::DeviceRunner::bridge(client.backend, limits_).run({"shell", "uiautomator dump " + path});
    if (!dumped) return unexpected(UiError::dump_failed(dumped.error().message()));
    // The dumper reports a screen it could not read with "ERROR: ..." and
    // exit status 0, on either stream.
    const std::string said = dumped->out() + dumped->err();
    if (said.find("ERROR") != std::string::npos) return unexpected(UiError::dump_failed(std::string(utils::trim(said))));
    auto content = client.backend->shell("cat " + path, limits_);
    if (!content) return unexpected(UiError::dump_failed(content.error().message()));
    (void)client.backend->shell("rm -f " + path, limits_);
    if (utils::trim(*content).empty()) return unexpected(UiError::empty_dump());
    xml = extract_xml(*content);
    if (!xml) return unexpected(std::move(xml.error()));
  }
  auto nodes = parse_ui_xml(*xml);
  if (!nodes) return unexpected(std::move(nodes.error()));
  UiDumpResult out;
  out.total_elements = count_elements(*nodes);
  out.clickable_elements = count_clickable(*nodes);
  out.elements = std::move(*nodes);
  return out;
}

namespace {

// The one hit of `selector` in `nodes`; no hit and several hits are errors.
UiResult<FoundElement> single_hit(const std::vector<UiElement>& nodes, const UiSelector& selector) {
  std::vector<FoundElement> hits = find_elements(nodes, selector);
  if (hits.empty()) return unexpected(UiError::element_not_found(selector_description(selector)));
  if (hits.size() > 1) {
    return unexpected(
        UiError::ambiguous_match(selector_description(selector), hits.size(), format_match_suggestions(hits)));
  }
  return std::move(hits.front());
}

}  // namespace

UiResult<UiTapResult> UiOperations::tap(const std::optional<std::string>& serial, const UiSelector& selector) const {
  const adb::AdbClient client = get_client(serial);
  if (selector.kind == UiSelector::Kind::Coords) {
    const Point p{selector.x, selector.y};
    if (auto sent = send(*client.backend, tap_command(p), limits_); !sent) {
      return unexpected(UiError::tap_failed(sent.error().message()));
    }
    return UiTapResult{true, p, std::nullopt, "Tapped at coordinates (" + point_text(p[0], p[1]) + ")"};
  }
  auto dumped = dump(serial);
  if (!dumped) return unexpected(std::move(dumped.error()));
  auto hit = single_hit(dumped->elements, selector);
  if (!hit) return unexpected(std::move(hit.error()));
  auto scaled = scale_coords_if_needed(client, serial, hit->center, dumped->elements);
  if (!scaled) return unexpected(std::move(scaled.error()));
  const Point p = *scaled;
  if (auto sent = send(*client.backend, tap_command(p), limits_); !sent) {
    return unexpected(UiError::tap_failed(sent.error().message()));
  }
  return UiTapResult{true, p, MatchedElementInfo::from(*hit),
                     "Tapped '" + name_of(*hit) + "' at (" + point_text(p[0], p[1]) + ")"};
}

UiResult<UiTypeResult> UiOperations::type_text(const std::optional<std::string>& serial, const std::string& text,
                                               const std::optional<UiSelector>& target, bool clear, bool submit) const {
  if (auto refused = refuse_untypable(text)) return unexpected(std::move(*refused));
  const adb::AdbClient client = get_client(serial);
  std::optional<FoundElement> target_hit;
  if (target) {
    auto dumped = dump(serial);
    if (!dumped) return unexpected(std::move(dumped.error()));
    auto hit = single_hit(dumped->elements, *target);
    if (!hit) return unexpected(std::move(hit.error()));
    auto scaled = scale_coords_if_needed(client, serial, hit->center, dumped->elements);
    if (!scaled) return unexpected(std::move(scaled.error()));
    const Point p = *scaled;
    if (auto sent = send(*client.backend, tap_command(p), limits_); !sent) {
      return unexpected(UiError::tap_failed(sent.error().message()));
    }
    if (!pause(300)) return unexpected(cancelled());
    target_hit = std::move(*hit);
  }
  // A step that fails names itself and what the earlier ones already
  // changed in the field, so a retry does not clear or type twice.
  std::vector<std::string> done;
  if (target_hit) done.push_back("the field was tapped");
  auto failed = [&](const char* step, const adb::AdbError& why) {
    std::string said = std::string(step) + " failed";
    for (size_t i = 0; i < done.size(); ++i) said += (i == 0 ? " (already done: " : ", ") + done[i];
    if (!done.empty()) said += ")";
    return unexpected(UiError::type_failed(said + ": " + why.message()));
  };
  if (clear) {
    if (auto sent = send(*client.backend, "input keycombo KEYCODE_CTRL_LEFT KEYCODE_A", limits_); !sent) {
      return failed("selecting the field's text", sent.error());
    }
    done.push_back("its text was selected");
    if (auto sent = send(*client.backend, "input keyevent KEYCODE_DEL", limits_); !sent) {
      return failed("deleting the field's text", sent.error());
    }
    done.back() = "its old text was deleted";
    if (!pause(100)) return unexpected(cancelled());
  }
  const std::vector<InputAction> steps = encode_for_adb_input(text);
  for (size_t i = 0; i < steps.size(); ++i) {
    if (auto sent = send(*client.backend, command_for(steps[i]), limits_); !sent) {
      if (i > 0) done.push_back("part of the text was typed");
      return failed("typing the text", sent.error());
    }
  }
  done.push_back("the text was typed");
  if (submit) {
    if (!pause(100)) return unexpected(cancelled());
    if (auto sent = send(*client.backend, "input keyevent KEYCODE_ENTER", limits_); !sent) {
      return failed("pressing Enter", sent.error());
    }
  }
  const std::string notes = std::string(clear ? " (cleared first)" : "") + (submit ? " and submitted" : "");
  UiTypeResult r;
  r.typed_text = text;
  r.cleared = clear;
  r.submitted = submit;
  if (target_hit) {
    r.message = "Typed '" + text + "' into '" + name_of(*target_hit) + "'" + notes;
    r.target_element = MatchedElementInfo::from(*target_hit);
  } else {
    r.message = "Typed '" + text + "'" + notes;
  }
  return r;
}

UiResult<UiSwipeResult> UiOperations::swipe(const std::optional<std::string>& serial, SwipeDirection direction,
                                            std::uint32_t duration_ms) const {
  const adb::AdbClient client = get_client(serial);
  std::optional<std::pair<std::int32_t, std::int32_t>> size;
  {
    std::lock_guard lock(caches_->size_mu);
    auto it = caches_->display_size.find(key_of(serial));
    if (it != caches_->display_size.end()) size = it->second;
  }
  // A stored size that is not positive (a device that answered 0 x 0)
  // counts as unknown, so a swipe never collapses to a point.
  const auto positive = [](const auto& s) { return s && s->first > 0 && s->second > 0; };
  if (!positive(size)) {
    // A swipe goes ahead on the fallback size when none can be read.
    auto read = parse_display_size(client);
    if (read) size = *read;
  }
  if (!positive(size)) size = std::make_pair(kFallbackWidth, kFallbackHeight);
  const auto [start, end] = swipe_geometry(direction, size->first, size->second);
  const std::string line = "input swipe " + std::to_string(start[0]) + " " + std::to_string(start[1]) + " " +
                           std::to_string(end[0]) + " " + std::to_string(end[1]) + " " + std::to_string(duration_ms);
  if (auto sent = send(*client.backend, line, limits_); !sent) {
    return unexpected(UiError::swipe_failed(sent.error().message()));
  }
  UiSwipeResult out;
  out.start = start;
  out.end = end;
  out.duration_ms = duration_ms;
  out.message = "Swiped " + std::string(swipe_direction_name(direction)) + " from (" + std::to_string(start[0]) + "," +
                std::to_string(start[1]) + ") to (" + std::to_string(end[0]) + "," + std::to_string(end[1]) + ") in " +
                std::to_string(duration_ms) + "ms";
  return out;
}

UiResult<Point> UiOperations::scale_coords_if_needed(const adb::AdbClient& client, const std::optional<std::string>& serial,
                                           Point p, const std::vector<UiElement>& nodes) const {
  const std::string key = key_of(serial);
  std::optional<bool> simulator;
  {
    std::lock_guard lock(caches_->simulator_mu);
    auto it = caches_->simulator.find(key);
    if (it != caches_->simulator.end()) simulator = it->second;
  }
  if (!simulator) {
    // A model that cannot be read says nothing about the simulator: the
    // point would be sent unscaled on it.
    // (Through the runner, which never reads a cut stream as the model.)
    auto model = adb::DeviceRunner::bridge(client.backend, limits_).output({"shell", "getprop ro.product.model"});
    if (!model) return unexpected(UiError::adb(std::move(model.error())));
    // Every headset names its model: an empty answer is a read that did
    // not happen, not "another headset".
    if (utils::trim(*model).empty()) {
      return unexpected(UiError::adb(adb::AdbError::command_failed(
          "getprop ro.product.model answered nothing, so whether the point must be scaled for the simulator is "
          "unknown")));
    }
    simulator = model->find(kSimulatorModel) != std::string::npos;
    std::lock_guard lock(caches_->simulator_mu);
    caches_->simulator[key] = *simulator;
  }
  if (!*simulator) return p;

  std::optional<std::pair<std::int32_t, std::int32_t>> size;
  {
    std::lock_guard lock(caches_->size_mu);
    auto it = caches_->display_size.find(key);
    if (it != caches_->display_size.end()) size = it->second;
  }
  if (!size) {
    // Without the size the point would go unscaled and land elsewhere on
    // the simulator: a size the device would not give, or an answer that
    // holds none, fails the tap instead.
    auto read = parse_display_size(client);
    if (!read) return unexpected(std::move(read.error()));
    size = *read;
    std::lock_guard lock(caches_->size_mu);
    caches_->display_size[key] = *size;
  }
  if (size->first < 1 || size->second < 1 || nodes.empty()) return p;
  const Bounds& b = nodes.front().bounds;
  const std::int64_t span_x = std::int64_t{b[2]} - b[0];
  const std::int64_t span_y = std::int64_t{b[3]} - b[1];
  if (span_x < 1 || span_y < 1) return p;
  const double f = static_cast<double>(size->second) / static_cast<double>(span_y);
  const auto scale = [f](std::int32_t v, std::int32_t origin) {
    const double r = std::trunc((static_cast<double>(v) - origin) * f + origin);
    if (r >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (r <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(r);
  };
  return Point{scale(p[0], b[0]), scale(p[1], b[1])};
}

UiResult<std::pair<std::int32_t, std::int32_t>> UiOperations::parse_display_size(const adb::AdbClient& client) const {
  // The dump is only a first try: `wm size` is asked when it gives no size.
  // A dump an earlier run left in the dumper's file is not this screen: it
  // goes first, and the dumper's "ERROR: ..." answer (status 0, nothing
  // written) is no dump.
  auto dumped = adb::DeviceRunner::bridge(client.backend, limits_).run({"shell", std::string(kDisplaySizeDump)});
  if (dumped) {
    bool refused = false;
    for (const std::string& line : utils::split_lines(dumped->out() + "\n" + dumped->err())) {
      refused = refused || utils::trim(line).starts_with("ERROR");
    }
    if (!refused) {
      if (auto s = parse_window_dump_size(dumped->out())) return *s;
    }
  }
  auto out = client.backend->shell("wm size", limits_);
  if (!out) return unexpected(UiError::adb(std::move(out.error())));
  if (auto s = parse_wm_size(*out)) return *s;
  const std::string said(utils::trim(*out));
  return unexpected(UiError::adb(adb::AdbError::command_failed(
      said.empty() ? std::string("wm size answered nothing")
                   : "wm size did not answer with a display size; it said: " + said)));
}

}  // namespace qlix_lib::core::ui
