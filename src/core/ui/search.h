// Questions asked of a parsed screen: the nodes a selector matches, the node
// under a point, the node behind a search hit, and the two flat views (every
// visible element, every element one can act on) in reading order, with the
// texts people see for them. All walks are pre-order over the given list (a
// node, its whole subtree, then the next node) and use explicit work lists.
// Nothing here fails: no match is an empty answer.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "core/ui/model.h"

namespace qlix_lib::core::ui {

// The key by which elements are found.
struct UiSelector {
  enum class Kind { ResourceId, Text, ContentDesc, Coords };
  Kind kind = Kind::Text;
  std::string value;          // ResourceId, Text, ContentDesc
  std::int32_t x = 0, y = 0;  // Coords

  static UiSelector resource_id(std::string v) { return {Kind::ResourceId, std::move(v), 0, 0}; }
  static UiSelector text(std::string v) { return {Kind::Text, std::move(v), 0, 0}; }
  static UiSelector content_desc(std::string v) { return {Kind::ContentDesc, std::move(v), 0, 0}; }
  static UiSelector coords(std::int32_t x, std::int32_t y) { return {Kind::Coords, {}, x, y}; }
  bool operator==(const UiSelector&) const = default;
};

// Whether `node` matches: a resource id equal to the value or ending with
// "/" or ":" followed by it (bytewise); a text or content description that
// contains the value with ASCII letters folded to lower case (so an empty
// value matches every node). Coords never match.
bool selector_matches(const UiSelector& selector, const UiElement& node);

// The hits of `selector`, in walk order. A disabled node never yields a hit,
// but its subtree is still searched.
std::vector<FoundElement> find_elements(const std::vector<UiElement>& nodes, const UiSelector& selector);

// "resource-id '{}'", "text '{}'" or "content-desc '{}'"; Coords has none
// (empty text).
std::string selector_description(const UiSelector& selector);

// A copy (without children) of the last node containing the point (all
// edges inclusive), reached only through ancestors that contain it.
std::optional<UiElement> find_element_at_coords(const std::vector<UiElement>& nodes, std::int32_t x, std::int32_t y);

// A copy (without children) of the first node with the hit's centre,
// resource id and text.
std::optional<UiElement> find_full_element(const std::vector<UiElement>& nodes, const FoundElement& hit);

// Nodes with an area that carry a text, description or id, or are clickable
// or enabled; stably sorted by centre y, then x.
std::vector<FlatUiElement> flatten_all_elements(const std::vector<UiElement>& nodes);

// Enabled nodes that are clickable, scrollable or checkable; stably sorted
// by centre y, then x.
std::vector<ActionableElement> flatten_actionable_elements(const std::vector<UiElement>& nodes);

// Up to five lines "  - {class} '{name}' at ({x}, {y})" (name: text, else
// resource id, else class), joined by line feeds, none after the last.
std::string format_match_suggestions(const std::vector<FoundElement>& hits);

// One numbered line per entry: "  NNN. [XXXX,YYYY] (type  ) label" plus
// " [x]" / " [ ]" for a checkable entry.
void print_actions_summary(const std::vector<ActionableElement>& actions, std::ostream& out);
// One line per clickable node, "  " per level, "[x,y] name" (name: resource
// id, else text, else content description, else class); children one level
// deeper whatever the parent is.
void print_clickable_summary(const std::vector<UiElement>& nodes, std::size_t level, std::ostream& out);

}  // namespace qlix_lib::core::ui
