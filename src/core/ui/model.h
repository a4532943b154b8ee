// The value types of one screen of the headset's user interface: the node
// tree parsed from a hierarchy dump, its two flat views, the hit of a
// selector search and the results of a tap or a typed text, with their JSON
// forms (compact for the `ui` command's dump and flat list, pretty with
// two-space indentation everywhere else).
//
// Everything here is a plain value that owns its strings; a `UiElement` owns
// its children. A dump can nest very deep, so copying, destroying and writing
// a tree never recurse: they walk with an explicit work list, and the depth
// of a tree is bounded only by memory.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qlix_lib::core::ui {

// left, top, right, bottom, exactly as parsed (never normalised).
using Bounds = std::array<std::int32_t, 4>;
// x, y.
using Point = std::array<std::int32_t, 2>;

// One node of the hierarchy. Members in JSON order.
struct UiElement {
  std::string resource_id;  // written only when not empty
  std::string class_name;   // "class", always written
  std::string package;      // written only when not empty
  std::string text;
  std::string content_desc;
  bool clickable = false;  // written only when true
  bool scrollable = false;
  bool focused = false;
  bool enabled = false;  // the one flag written only when false
  bool selected = false;
  bool checkable = false;
  bool checked = false;
  Bounds bounds{0, 0, 0, 0};
  Point center{0, 0};
  std::uint32_t depth = 0;
  std::vector<UiElement> children;  // written last, only when not empty

  UiElement() = default;
  // Deep copy, without recursion.
  UiElement(const UiElement& other);
  UiElement& operator=(const UiElement& other);
  UiElement(UiElement&&) noexcept = default;
  UiElement& operator=(UiElement&& other) noexcept;
  // Releases the subtree without recursion.
  ~UiElement();

  // Every member but `children`, which stays empty.
  UiElement shallow_copy() const;
  bool operator==(const UiElement& other) const;
};

// The centre of a rectangle: each sum in 64 bits, halved toward zero.
Point center_of(const Bounds& b);

// One hit of a selector search; not written as JSON.
struct FoundElement {
  std::string resource_id;
  std::string text;
  std::string content_desc;
  std::string class_name;
  Point center{0, 0};
  Bounds bounds{0, 0, 0, 0};
  bool operator==(const FoundElement&) const = default;
};

// One entry of the flat list of visible elements.
struct FlatUiElement {
  std::string label;
  std::string class_name;
  Point center{0, 0};
  Bounds bounds{0, 0, 0, 0};
  std::string text;          // written only when not empty
  std::string resource_id;   // written only when not empty
  std::string content_desc;  // written only when not empty
  bool clickable = false;    // always written
  bool enabled = true;       // written only when false
  std::uint32_t depth = 0;
  bool operator==(const FlatUiElement&) const = default;
};

enum class ActionType { Click, Scroll, Check, Multi };
// "click", "scroll", "check", "multi".
std::string_view action_type_name(ActionType type);

// One entry of the list of elements one can act on.
struct ActionableElement {
  std::string label;
  ActionType action_type = ActionType::Click;
  Point center{0, 0};
  Bounds bounds{0, 0, 0, 0};
  std::string text;          // always written, also when empty
  std::string resource_id;   // always written
  std::string content_desc;  // always written
  std::string class_name;
  std::optional<bool> checked;  // present for a checkable node only
  bool selected = false;        // written only when true
  bool focused = false;         // written only when true
  bool operator==(const ActionableElement&) const = default;
};

// The element a tap or a typed text acted on; every member always written.
struct MatchedElementInfo {
  std::string resource_id;
  std::string text;
  std::string content_desc;
  std::string class_name;
  Bounds bounds{0, 0, 0, 0};
  bool operator==(const MatchedElementInfo&) const = default;
  static MatchedElementInfo from(const FoundElement& hit);
};

struct UiTapResult {
  bool success = true;
  Point tapped_at{0, 0};
  std::optional<MatchedElementInfo> matched_element;  // null for a tap at given coordinates
  std::string message;
  bool operator==(const UiTapResult&) const = default;
};

// One dump of the hierarchy: its node counts and the top-level nodes.
struct UiDumpResult {
  std::uint64_t total_elements = 0;
  std::uint64_t clickable_elements = 0;
  std::vector<UiElement> elements;
  std::optional<Point> screen_size;  // never filled by the dump
};

struct UiSwipeResult {
  bool success = true;
  Point start{0, 0};
  Point end{0, 0};
  std::uint32_t duration_ms = 0;
  std::string message;
  bool operator==(const UiSwipeResult&) const = default;
};

struct UiTypeResult {
  bool success = true;
  std::string typed_text;  // as requested, before encoding
  bool cleared = false;
  bool submitted = false;
  std::optional<MatchedElementInfo> target_element;  // null when typed into the focused field
  std::string message;
  bool operator==(const UiTypeResult&) const = default;
};

// The label of a node: its text, else its content description, else the
// part of its resource id after the last "/", else the part of its class
// after the last ".".
std::string derive_label(const UiElement& node);

// --- JSON -------------------------------------------------------------------

// A streaming JSON writer in the two renderings: compact (no whitespace at
// all) or pretty (two-space indentation, one member or array element per
// line, ": " after a name, "[]" and "{}" for empty containers). Strings are
// escaped as nlohmann-json does (quotation mark, backslash, control
// characters; invalid UTF-8 replaced by U+FFFD). Nesting is tracked in a
// list, not on the call stack.
class JsonWriter {
 public:
  explicit JsonWriter(bool pretty) : pretty_(pretty) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The name of the next member of the open object.
  void key(std::string_view name);
  void value(std::string_view text);
  void value(const char* text) { value(std::string_view(text)); }
  void value(bool b);
  void value(std::int64_t n);
  void value(std::uint64_t n);
  void value(std::int32_t n) { value(static_cast<std::int64_t>(n)); }
  void value(std::uint32_t n) { value(static_cast<std::uint64_t>(n)); }
  void null();

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void close(char c);
  void newline_indent(size_t level);
  bool pretty_;
  std::string out_;
  // One entry per open container: number of items written so far.
  std::vector<std::uint64_t> open_;
  bool after_key_ = false;
};

// A point as [x, y], a rectangle as [x1, y1, x2, y2].
void write_json(JsonWriter& w, const Point& p);
void write_json(JsonWriter& w, const Bounds& b);
// Appends one node (with its subtree) to `w`.
void write_json(JsonWriter& w, const UiElement& node);
void write_json(JsonWriter& w, const FlatUiElement& e);
void write_json(JsonWriter& w, const ActionableElement& e);
void write_json(JsonWriter& w, const MatchedElementInfo& m);
void write_json(JsonWriter& w, const std::optional<MatchedElementInfo>& m);
void write_json(JsonWriter& w, const UiTapResult& r);
void write_json(JsonWriter& w, const UiTypeResult& r);

// The whole text of one value in the compact or the pretty rendering.
template <typename T>
std::string to_json_text(const T& value, bool pretty) {
  JsonWriter w(pretty);
  write_json(w, value);
  return w.take();
}

}  // namespace qlix_lib::core::ui
