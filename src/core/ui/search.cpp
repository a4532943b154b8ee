#include "core/ui/search.h"

#include <algorithm>
#include <cstdio>

namespace qlix_lib::core::ui {
namespace {

// Calls `visit(node)` for every node in pre-order; `visit` returns whether
// to enter the node's children.
template <typename Visit>
void walk(const std::vector<UiElement>& nodes, Visit visit) {
  struct Frame {
    const std::vector<UiElement>* list;
    size_t next;
  };
  std::vector<Frame> stack{{&nodes, 0}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.list->size()) {
      stack.pop_back();
      continue;
    }
    const UiElement& node = (*top.list)[top.next++];
    if (visit(node) && !node.children.empty()) stack.push_back({&node.children, 0});
  }
}

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `hay` contains `needle` with ASCII letters compared without case.
bool contains_folded(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > hay.size()) return false;
  const char first = fold(needle[0]);
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (fold(hay[i]) != first) continue;
    size_t k = 1;
    while (k < needle.size() && fold(hay[i + k]) == fold(needle[k])) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

bool ends_with_suffix(std::string_view id, char sep, std::string_view value) {
  return id.size() > value.size() && id[id.size() - value.size() - 1] == sep &&
         id.compare(id.size() - value.size(), value.size(), value) == 0;
}

template <typename T>
void sort_by_center(std::vector<T>& list) {
  std::stable_sort(list.begin(), list.end(), [](const T& a, const T& b) {
    if (a.center[1] != b.center[1]) return a.center[1] < b.center[1];
    return a.center[0] < b.center[0];
  });
}

std::string padded_left(const std::string& s, size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

std::string padded_right(std::string_view s, size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

}  // namespace

bool selector_matches(const UiSelector& selector, const UiElement& node) {
  switch (selector.kind) {
    case UiSelector::Kind::ResourceId:
      return node.resource_id == selector.value || ends_with_suffix(node.resource_id, '/', selector.value) ||
             ends_with_suffix(node.resource_id, ':', selector.value);
    case UiSelector::Kind::Text: return contains_folded(node.text, selector.value);
    case UiSelector::Kind::ContentDesc: return contains_folded(node.content_desc, selector.value);
    case UiSelector::Kind::Coords: return false;
  }
  return false;
}

std::vector<FoundElement> find_elements(const std::vector<UiElement>& nodes, const UiSelector& selector) {
  std::vector<FoundElement> hits;
  if (selector.kind == UiSelector::Kind::Coords) return hits;
  walk(nodes, [&](const UiElement& n) {
    if (n.enabled && selector_matches(selector, n)) {
      hits.push_back({n.resource_id, n.text, n.content_desc, n.class_name, n.center, n.bounds});
    }
    return true;
  });
  return hits;
}

std::string selector_description(const UiSelector& selector) {
  switch (selector.kind) {
    case UiSelector::Kind::ResourceId: return "resource-id '" + selector.value + "'";
    case UiSelector::Kind::Text: return "text '" + selector.value + "'";
    case UiSelector::Kind::ContentDesc: return "content-desc '" + selector.value + "'";
    case UiSelector::Kind::Coords: return {};
  }
  return {};
}

std::optional<UiElement> find_element_at_coords(const std::vector<UiElement>& nodes, std::int32_t x, std::int32_t y) {
  const UiElement* answer = nullptr;
  walk(nodes, [&](const UiElement& n) {
    const bool inside = n.bounds[0] <= x && x <= n.bounds[2] && n.bounds[1] <= y && y <= n.bounds[3];
    if (inside) answer = &n;
    return inside;
  });
  if (answer == nullptr) return std::nullopt;
  return answer->shallow_copy();
}

std::optional<UiElement> find_full_element(const std::vector<UiElement>& nodes, const FoundElement& hit) {
  const UiElement* answer = nullptr;
  walk(nodes, [&](const UiElement& n) {
    if (answer != nullptr) return false;
    if (n.center == hit.center && n.resource_id == hit.resource_id && n.text == hit.text) answer = &n;
    return answer == nullptr;
  });
  if (answer == nullptr) return std::nullopt;
  return answer->shallow_copy();
}

std::vector<FlatUiElement> flatten_all_elements(const std::vector<UiElement>& nodes) {
  std::vector<FlatUiElement> out;
  walk(nodes, [&](const UiElement& n) {
    const bool area = n.bounds[0] < n.bounds[2] && n.bounds[1] < n.bounds[3];
    if (area && (!n.text.empty() || !n.content_desc.empty() || !n.resource_id.empty() || n.clickable || n.enabled)) {
      out.push_back({derive_label(n), n.class_name, n.center, n.bounds, n.text, n.resource_id, n.content_desc,
                     n.clickable, n.enabled, n.depth});
    }
    return true;
  });
  sort_by_center(out);
  return out;
}

std::vector<ActionableElement> flatten_actionable_elements(const std::vector<UiElement>& nodes) {
  std::vector<ActionableElement> out;
  walk(nodes, [&](const UiElement& n) {
    const int flags = int(n.clickable) + int(n.scrollable) + int(n.checkable);
    if (n.enabled && flags > 0) {
      ActionType type = ActionType::Multi;
      if (flags == 1) type = n.clickable ? ActionType::Click : n.scrollable ? ActionType::Scroll : ActionType::Check;
      ActionableElement e;
      e.label = derive_label(n);
      e.action_type = type;
      e.center = n.center;
      e.bounds = n.bounds;
      e.text = n.text;
      e.resource_id = n.resource_id;
      e.content_desc = n.content_desc;
      e.class_name = n.class_name;
      if (n.checkable) e.checked = n.checked;
      e.selected = n.selected;
      e.focused = n.focused;
      out.push_back(std::move(e));
    }
    return true;
  });
  sort_by_center(out);
  return out;
}

std::string format_match_suggestions(const std::vector<FoundElement>& hits) {
  std::string out;
  const size_t n = std::min<size_t>(hits.size(), 5);
  for (size_t i = 0; i < n; ++i) {
    const FoundElement& h = hits[i];
    const std::string& name = !h.text.empty() ? h.text : !h.resource_id.empty() ? h.resource_id : h.class_name;
    if (i > 0) out += "\n";
    out += "  - " + h.class_name + " '" + name + "' at (" + std::to_string(h.center[0]) + ", " +
           std::to_string(h.center[1]) + ")";
  }
  return out;
}

void print_actions_summary(const std::vector<ActionableElement>& actions, std::ostream& out) {
  size_t number = 0;
  for (const ActionableElement& a : actions) {
    ++number;
    std::string line = "  " + padded_left(std::to_string(number), 3) + ". [" +
                       padded_left(std::to_string(a.center[0]), 4) + "," + padded_left(std::to_string(a.center[1]), 4) +
                       "] (" + padded_right(action_type_name(a.action_type), 6) + ") " + a.label;
    if (a.checked) line += *a.checked ? " [x]" : " [ ]";
    line += "\n";
    out << line;
  }
}

void print_clickable_summary(const std::vector<UiElement>& nodes, std::size_t level, std::ostream& out) {
  struct Frame {
    const std::vector<UiElement>* list;
    size_t next;
    size_t level;
  };
  std::vector<Frame> stack{{&nodes, 0, level}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.list->size()) {
      stack.pop_back();
      continue;
    }
    const UiElement& n = (*top.list)[top.next++];
    const size_t lvl = top.level;
    if (n.clickable) {
      const std::string& name = !n.resource_id.empty()    ? n.resource_id
                                : !n.text.empty()         ? n.text
                                : !n.content_desc.empty() ? n.content_desc
                                                          : n.class_name;
      std::string line;
      for (size_t i = 0; i < lvl; ++i) line += "  ";
      line += "[" + std::to_string(n.center[0]) + "," + std::to_string(n.center[1]) + "] " + name + "\n";
      out << line;
    }
    if (!n.children.empty()) stack.push_back({&n.children, 0, lvl + 1});
  }
}

}  // namespace qlix_lib::core::ui
