#include "core/ui/parser.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "utils/text.h"

namespace qlix_lib::core::ui {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_space(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool ends_with(std::string_view text, size_t end, std::string_view name) {
  if (end < name.size()) return false;
  const char* t = text.data() + end - name.size();
  for (size_t i = 0; i < name.size(); ++i) {
    if (t[i] != name[i]) return false;
  }
  return true;
}

// The attributes a node is built from, in the order of `kAttrNames`.
enum Attr {
  kText,
  kResourceId,
  kClass,
  kPackage,
  kContentDesc,
  kClickable,
  kScrollable,
  kFocused,
  kEnabled,
  kSelected,
  kCheckable,
  kChecked,
  kBounds,
  kAttrCount
};

constexpr std::string_view kAttrNames[kAttrCount] = {"text",      "resource-id", "class",   "package", "content-desc",
                                                     "clickable", "scrollable",  "focused", "enabled", "selected",
                                                     "checkable", "checked",     "bounds"};

// For each byte, the attributes whose name ends with it (-1 terminated), so
// each `="` is compared only with the names that can end there.
struct ByLastChar {
  signed char lists[256][kAttrCount + 1];
  constexpr ByLastChar() : lists{} {
    for (auto& l : lists) {
      for (auto& v : l) v = -1;
    }
    for (int a = 0; a < kAttrCount; ++a) {
      signed char* l = lists[static_cast<unsigned char>(kAttrNames[a].back())];
      while (*l >= 0) ++l;
      *l = static_cast<signed char>(a);
    }
  }
};
constexpr ByLastChar kByLastChar;

// Finds every wanted attribute in one pass over the tag. The first
// occurrence of `NAME="` is the first `="` whose preceding text ends with
// NAME, so visiting each `="` in order and keeping the first fit for each
// name gives exactly what `get_attr` gives for each name on its own.
void find_attributes(std::string_view tag, std::string_view (&values)[kAttrCount]) {
  bool found[kAttrCount] = {};
  int missing = kAttrCount;
  const char* const begin = tag.data();
  const char* const end = begin + tag.size();
  const char* p = begin;
  while (missing > 0 && p < end) {
    const auto* eq = static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(end - p)));
    if (eq == nullptr || eq + 1 >= end) break;
    p = eq + 1;
    if (*p != '"') continue;
    const auto at = static_cast<size_t>(eq - begin);
    const auto last = static_cast<unsigned char>(at > 0 ? begin[at - 1] : '\0');
    for (const signed char* c = kByLastChar.lists[last]; *c >= 0; ++c) {
      const int a = *c;
      if (found[a] || !ends_with(tag, at, kAttrNames[a])) continue;
      found[a] = true;
      --missing;
      const size_t value_start = at + 2;
      const size_t close = tag.find('"', value_start);
      values[a] = close == std::string_view::npos ? std::string_view() : tag.substr(value_start, close - value_start);
    }
  }
}

// Fills a fresh node from the attribute text of its tag.
void build_node(UiElement& n, std::string_view attrs, std::uint32_t depth) {
  std::string_view v[kAttrCount];
  find_attributes(attrs, v);
  n.text.assign(v[kText]);
  n.resource_id.assign(v[kResourceId]);
  n.class_name.assign(v[kClass]);
  n.package.assign(v[kPackage]);
  n.content_desc.assign(v[kContentDesc]);
  n.clickable = v[kClickable] == "true";
  n.scrollable = v[kScrollable] == "true";
  n.focused = v[kFocused] == "true";
  n.enabled = v[kEnabled] == "true";
  n.selected = v[kSelected] == "true";
  n.checkable = v[kCheckable] == "true";
  n.checked = v[kChecked] == "true";
  if (auto b = parse_bounds(v[kBounds])) {
    n.bounds = *b;
    n.center = center_of(*b);
  }
  n.depth = depth;
}

// The stack of open child lists. Popped levels keep their storage, so the
// lists of later siblings reuse it; a closed list is moved out into a vector
// of exactly its size.
class OpenLists {
 public:
  bool empty() const { return depth_ == 0; }
  size_t size() const { return depth_; }
  std::vector<UiElement>& top() { return levels_[depth_ - 1]; }
  void push() {
    if (depth_ == levels_.size()) levels_.emplace_back();
    ++depth_;
  }
  std::vector<UiElement> pop() {
    std::vector<UiElement>& level = levels_[--depth_];
    std::vector<UiElement> out;
    out.reserve(level.size());
    for (UiElement& e : level) out.push_back(std::move(e));
    level.clear();
    return out;
  }

 private:
  std::vector<std::vector<UiElement>> levels_;
  size_t depth_ = 0;
};

// Closes the innermost open list: its nodes join `result` when it was the
// outermost (or replace `result` at the end of input), else become the
// children of the last node of the list below, when that list has one.
void close_list(OpenLists& open, std::vector<UiElement>& result, bool at_end) {
  std::vector<UiElement> list = open.pop();
  if (open.empty()) {
    if (at_end) {
      result = std::move(list);
    } else {
      result.reserve(result.size() + list.size());
      for (UiElement& n : list) result.push_back(std::move(n));
    }
    return;
  }
  if (!open.top().empty()) open.top().back().children = std::move(list);
}

}  // namespace

Expected<std::string, UiError> extract_xml(std::string_view output) {
  const std::string_view trimmed = trim_space(output);
  constexpr std::string_view kClose = "</hierarchy>";
  const size_t last = trimmed.rfind(kClose);
  if (last == std::string_view::npos) return unexpected(UiError::xml_parse_error(std::string(kNoHierarchyText)));
  const size_t first = trimmed.find('<');  // exists: the closing tag has one
  const size_t end = last + kClose.size();
  return std::string(trimmed.substr(first, end - first));
}

Expected<std::vector<UiElement>, UiError> parse_ui_xml(std::string_view xml) {
  std::vector<UiElement> result;
  OpenLists open;
  size_t pos = 0;
  for (;;) {
    const size_t lt = xml.find('<', pos);
    if (lt == std::string_view::npos) break;
    const size_t gt = xml.find('>', lt + 1);
    if (gt == std::string_view::npos) break;
    std::string_view tag = xml.substr(lt + 1, gt - lt - 1);
    pos = gt + 1;
    if (tag.empty() || tag[0] == '!' || tag[0] == '?') continue;
    if (tag[0] == '/') {
      if (trim_space(tag.substr(1)) == "node" && !open.empty()) close_list(open, result, false);
      continue;
    }
    const bool self_closing = tag.back() == '/';
    const std::string_view attrs = self_closing ? tag.substr(0, tag.size() - 1) : tag;
    size_t name_start = 0;
    while (name_start < attrs.size() && is_space(attrs[name_start])) ++name_start;
    size_t name_end = name_start;
    while (name_end < attrs.size() && !is_space(attrs[name_end])) ++name_end;
    const std::string_view name = attrs.substr(name_start, name_end - name_start);
    if (name == "node") {
      const auto depth = static_cast<std::uint32_t>(open.empty() ? 0 : open.size() - 1);
      std::vector<UiElement>& target = open.empty() ? result : open.top();
      build_node(target.emplace_back(), attrs, depth);
      if (!self_closing) open.push();
    } else if (name == "hierarchy") {
      open.push();
    }
  }
  while (!open.empty()) close_list(open, result, true);
  return result;
}

std::string get_attr(std::string_view tag, std::string_view name) {
  std::string pattern(name);
  pattern += "=\"";
  const size_t at = tag.find(pattern);
  if (at == std::string_view::npos) return {};
  const size_t start = at + pattern.size();
  const size_t close = tag.find('"', start);
  if (close == std::string_view::npos) return {};
  return std::string(tag.substr(start, close - start));
}

std::optional<Bounds> parse_bounds(std::string_view value) {
  // One pass: "[" is dropped, "]" and "," end a piece, empty pieces are
  // skipped; each piece must be an optional sign followed by digits.
  Bounds out{};
  size_t count = 0;
  size_t length = 0;  // characters of the current piece
  bool negative = false, digits = false, bad = false;
  std::int64_t v = 0;
  auto flush = [&]() -> bool {
    if (length == 0) return true;
    if (bad || !digits || count == 4) return false;
    const std::int64_t signed_v = negative ? -v : v;
    if (signed_v > std::numeric_limits<std::int32_t>::max() || signed_v < std::numeric_limits<std::int32_t>::min()) {
      return false;
    }
    out[count++] = static_cast<std::int32_t>(signed_v);
    length = 0;
    negative = digits = bad = false;
    v = 0;
    return true;
  };
  for (char c : value) {
    if (c == '[') continue;
    if (c == ']' || c == ',') {
      if (!flush()) return std::nullopt;
      continue;
    }
    if (length == 0 && (c == '+' || c == '-')) {
      negative = c == '-';
    } else if (c >= '0' && c <= '9') {
      digits = true;
      v = std::min<std::int64_t>(v * 10 + (c - '0'), std::int64_t{1} << 40);  // once out of range, stays out
    } else {
      bad = true;
    }
    ++length;
  }
  if (!flush() || count != 4) return std::nullopt;
  return out;
}

namespace {

template <typename Pred>
std::uint64_t count_if_all(const std::vector<UiElement>& nodes, Pred pred) {
  std::uint64_t n = 0;
  std::vector<const std::vector<UiElement>*> work{&nodes};
  while (!work.empty()) {
    const std::vector<UiElement>* list = work.back();
    work.pop_back();
    for (const UiElement& e : *list) {
      if (pred(e)) ++n;
      if (!e.children.empty()) work.push_back(&e.children);
    }
  }
  return n;
}

}  // namespace

std::uint64_t count_elements(const std::vector<UiElement>& nodes) {
  return count_if_all(nodes, [](const UiElement&) { return true; });
}

std::uint64_t count_clickable(const std::vector<UiElement>& nodes) {
  return count_if_all(nodes, [](const UiElement& e) { return e.clickable; });
}

}  // namespace qlix_lib::core::ui
