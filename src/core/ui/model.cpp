#include "core/ui/model.h"

#include <utility>

#include "utils/text.h"

namespace qlix_lib::core::ui {

// --- UiElement ----------------------------------------------------------------

namespace {

void copy_members(UiElement& dst, const UiElement& src) {
  dst.resource_id = src.resource_id;
  dst.class_name = src.class_name;
  dst.package = src.package;
  dst.text = src.text;
  dst.content_desc = src.content_desc;
  dst.clickable = src.clickable;
  dst.scrollable = src.scrollable;
  dst.focused = src.focused;
  dst.enabled = src.enabled;
  dst.selected = src.selected;
  dst.checkable = src.checkable;
  dst.checked = src.checked;
  dst.bounds = src.bounds;
  dst.center = src.center;
  dst.depth = src.depth;
}

bool same_members(const UiElement& a, const UiElement& b) {
  return a.resource_id == b.resource_id && a.class_name == b.class_name && a.package == b.package && a.text == b.text &&
         a.content_desc == b.content_desc && a.clickable == b.clickable && a.scrollable == b.scrollable &&
         a.focused == b.focused && a.enabled == b.enabled && a.selected == b.selected && a.checkable == b.checkable &&
         a.checked == b.checked && a.bounds == b.bounds && a.center == b.center && a.depth == b.depth &&
         a.children.size() == b.children.size();
}

// Copies the subtree of `src` into `dst` (whose own members are set), one
// level at a time.
void copy_children(UiElement& dst, const UiElement& src) {
  std::vector<std::pair<UiElement*, const UiElement*>> work{{&dst, &src}};
  while (!work.empty()) {
    auto [d, s] = work.back();
    work.pop_back();
    d->children.clear();
    d->children.reserve(s->children.size());
    for (const UiElement& child : s->children) {
      UiElement& c = d->children.emplace_back();
      copy_members(c, child);
    }
    for (size_t i = 0; i < s->children.size(); ++i) {
      if (!s->children[i].children.empty()) work.emplace_back(&d->children[i], &s->children[i]);
    }
  }
}

// Releases a list of subtrees without recursion: every node is taken out of
// its parent before it is destroyed, so each destructor sees no children.
void release(std::vector<UiElement>&& nodes) {
  std::vector<UiElement> pending = std::move(nodes);
  while (!pending.empty()) {
    UiElement last = std::move(pending.back());
    pending.pop_back();
    for (UiElement& c : last.children) pending.push_back(std::move(c));
    last.children.clear();
  }
}

}  // namespace

UiElement::UiElement(const UiElement& other) {
  copy_members(*this, other);
  if (!other.children.empty()) copy_children(*this, other);
}

UiElement& UiElement::operator=(const UiElement& other) {
  if (this == &other) return *this;
  UiElement copy(other);
  *this = std::move(copy);
  return *this;
}

UiElement& UiElement::operator=(UiElement&& other) noexcept {
  if (this == &other) return *this;
  std::vector<UiElement> old = std::move(children);
  copy_members(*this, other);
  children = std::move(other.children);
  other.children.clear();
  release(std::move(old));
  return *this;
}

UiElement::~UiElement() {
  if (children.empty()) return;
  // Ordinary trees are destroyed by plain recursion, which is bounded here;
  // below that depth the rest is released without recursion.
  constexpr int kRecursionLimit = 256;
  thread_local int nesting = 0;
  if (nesting < kRecursionLimit) {
    ++nesting;
    children.clear();
    --nesting;
  } else {
    release(std::move(children));
  }
}

UiElement UiElement::shallow_copy() const {
  UiElement out;
  copy_members(out, *this);
  return out;
}

bool UiElement::operator==(const UiElement& other) const {
  std::vector<std::pair<const UiElement*, const UiElement*>> work{{this, &other}};
  while (!work.empty()) {
    auto [a, b] = work.back();
    work.pop_back();
    if (!same_members(*a, *b)) return false;
    for (size_t i = 0; i < a->children.size(); ++i) work.emplace_back(&a->children[i], &b->children[i]);
  }
  return true;
}

Point center_of(const Bounds& b) {
  const std::int64_t x = (std::int64_t{b[0]} + b[2]) / 2;
  const std::int64_t y = (std::int64_t{b[1]} + b[3]) / 2;
  return {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
}

std::string_view action_type_name(ActionType type) {
  switch (type) {
    case ActionType::Click: return "click";
    case ActionType::Scroll: return "scroll";
    case ActionType::Check: return "check";
    case ActionType::Multi: return "multi";
  }
  return "click";
}

MatchedElementInfo MatchedElementInfo::from(const FoundElement& hit) {
  return {hit.resource_id, hit.text, hit.content_desc, hit.class_name, hit.bounds};
}

std::string derive_label(const UiElement& node) {
  if (!node.text.empty()) return node.text;
  if (!node.content_desc.empty()) return node.content_desc;
  if (!node.resource_id.empty()) {
    const size_t slash = node.resource_id.rfind('/');
    return slash == std::string::npos ? node.resource_id : node.resource_id.substr(slash + 1);
  }
  const size_t dot = node.class_name.rfind('.');
  return dot == std::string::npos ? node.class_name : node.class_name.substr(dot + 1);
}

// --- JsonWriter ---------------------------------------------------------------

namespace {

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

void append_escaped(std::string& out, std::string_view raw) {
  std::string repaired;
  std::string_view s = raw;
  if (!is_ascii(raw) && !utils::is_valid_utf8(raw)) {
    repaired = utils::lossy_utf8(raw);
    s = repaired;
  }
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

}  // namespace

void JsonWriter::newline_indent(size_t level) {
  out_.push_back('\n');
  out_.append(level * 2, ' ');
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) return;
  if (open_.back()++ > 0) out_.push_back(',');
  if (pretty_) newline_indent(open_.size());
}

void JsonWriter::close(char c) {
  const std::uint64_t items = open_.back();
  open_.pop_back();
  if (items > 0 && pretty_) newline_indent(open_.size());
  out_.push_back(c);
}

void JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  open_.push_back(0);
}

void JsonWriter::end_object() { close('}'); }

void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  open_.push_back(0);
}

void JsonWriter::end_array() { close(']'); }

void JsonWriter::key(std::string_view name) {
  if (open_.back()++ > 0) out_.push_back(',');
  if (pretty_) newline_indent(open_.size());
  append_escaped(out_, name);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::value(std::string_view text) {
  before_value();
  append_escaped(out_, text);
}

void JsonWriter::value(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void JsonWriter::value(std::int64_t n) {
  before_value();
  out_ += std::to_string(n);
}

void JsonWriter::value(std::uint64_t n) {
  before_value();
  out_ += std::to_string(n);
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

// --- JSON forms -------------------------------------------------------------

void write_json(JsonWriter& w, const Point& p) {
  w.begin_array();
  w.value(p[0]);
  w.value(p[1]);
  w.end_array();
}

void write_json(JsonWriter& w, const Bounds& b) {
  w.begin_array();
  for (std::int32_t v : b) w.value(v);
  w.end_array();
}

namespace {

void write_string_if(JsonWriter& w, std::string_view name, const std::string& value) {
  if (value.empty()) return;
  w.key(name);
  w.value(value);
}

void write_flag_if(JsonWriter& w, std::string_view name, bool value, bool written_when) {
  if (value != written_when) return;
  w.key(name);
  w.value(value);
}

// The members of one node before `children`.
void write_node_members(JsonWriter& w, const UiElement& n) {
  write_string_if(w, "resource_id", n.resource_id);
  w.key("class");
  w.value(n.class_name);
  write_string_if(w, "package", n.package);
  write_string_if(w, "text", n.text);
  write_string_if(w, "content_desc", n.content_desc);
  write_flag_if(w, "clickable", n.clickable, true);
  write_flag_if(w, "scrollable", n.scrollable, true);
  write_flag_if(w, "focused", n.focused, true);
  write_flag_if(w, "enabled", n.enabled, false);
  write_flag_if(w, "selected", n.selected, true);
  write_flag_if(w, "checkable", n.checkable, true);
  write_flag_if(w, "checked", n.checked, true);
  w.key("bounds");
  write_json(w, n.bounds);
  w.key("center");
  write_json(w, n.center);
  w.key("depth");
  w.value(n.depth);
}

}  // namespace

void write_json(JsonWriter& w, const UiElement& root) {
  // Each entry: a node and how many of its children are written so far.
  struct Frame {
    const UiElement* node;
    size_t next;
  };
  std::vector<Frame> stack;
  w.begin_object();
  write_node_members(w, root);
  if (root.children.empty()) {
    w.end_object();
    return;
  }
  w.key("children");
  w.begin_array();
  stack.push_back({&root, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.node->children.size()) {
      w.end_array();
      w.end_object();
      stack.pop_back();
      continue;
    }
    const UiElement& child = top.node->children[top.next++];
    w.begin_object();
    write_node_members(w, child);
    if (child.children.empty()) {
      w.end_object();
    } else {
      w.key("children");
      w.begin_array();
      stack.push_back({&child, 0});
    }
  }
}

void write_json(JsonWriter& w, const FlatUiElement& e) {
  w.begin_object();
  w.key("label");
  w.value(e.label);
  w.key("class");
  w.value(e.class_name);
  w.key("center");
  write_json(w, e.center);
  w.key("bounds");
  write_json(w, e.bounds);
  write_string_if(w, "text", e.text);
  write_string_if(w, "resource_id", e.resource_id);
  write_string_if(w, "content_desc", e.content_desc);
  w.key("clickable");
  w.value(e.clickable);
  write_flag_if(w, "enabled", e.enabled, false);
  w.key("depth");
  w.value(e.depth);
  w.end_object();
}

void write_json(JsonWriter& w, const ActionableElement& e) {
  w.begin_object();
  w.key("label");
  w.value(e.label);
  w.key("action_type");
  w.value(action_type_name(e.action_type));
  w.key("center");
  write_json(w, e.center);
  w.key("bounds");
  write_json(w, e.bounds);
  w.key("text");
  w.value(e.text);
  w.key("resource_id");
  w.value(e.resource_id);
  w.key("content_desc");
  w.value(e.content_desc);
  w.key("class");
  w.value(e.class_name);
  if (e.checked) {
    w.key("checked");
    w.value(*e.checked);
  }
  write_flag_if(w, "selected", e.selected, true);
  write_flag_if(w, "focused", e.focused, true);
  w.end_object();
}

void write_json(JsonWriter& w, const MatchedElementInfo& m) {
  w.begin_object();
  w.key("resource_id");
  w.value(m.resource_id);
  w.key("text");
  w.value(m.text);
  w.key("content_desc");
  w.value(m.content_desc);
  w.key("class");
  w.value(m.class_name);
  w.key("bounds");
  write_json(w, m.bounds);
  w.end_object();
}

void write_json(JsonWriter& w, const std::optional<MatchedElementInfo>& m) {
  if (m) {
    write_json(w, *m);
  } else {
    w.null();
  }
}

void write_json(JsonWriter& w, const UiTapResult& r) {
  w.begin_object();
  w.key("success");
  w.value(r.success);
  w.key("tapped_at");
  write_json(w, r.tapped_at);
  w.key("matched_element");
  write_json(w, r.matched_element);
  w.key("message");
  w.value(r.message);
  w.end_object();
}

void write_json(JsonWriter& w, const UiTypeResult& r) {
  w.begin_object();
  w.key("success");
  w.value(r.success);
  w.key("typed_text");
  w.value(r.typed_text);
  w.key("cleared");
  w.value(r.cleared);
  w.key("submitted");
  w.value(r.submitted);
  w.key("target_element");
  write_json(w, r.target_element);
  w.key("message");
  w.value(r.message);
  w.end_object();
}

}  // namespace qlix_lib::core::ui
