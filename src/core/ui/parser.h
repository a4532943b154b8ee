// Turning the output of the headset's hierarchy dump into the node tree.
//
// This is not a general XML parser: a single-pass tag scanner that looks only
// at `node` and `hierarchy` tags and a fixed set of attributes, keeps every
// attribute value exactly as written (no entity decoding), and never fails:
// malformed input yields fewer nodes. Its quirks are relied on (a ">" inside
// a quoted value ends the tag, the first "NAME=\"" in a tag wins, so
// "long-clickable" standing before "clickable" gives its value); see
// `parse_ui_xml`. The tree is built with explicit lists, so nesting depth is
// bounded only by memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ui/error.h"
#include "core/ui/model.h"
#include "utils/error.h"

namespace qlix_lib::core::ui {

// The text "Could not find <hierarchy> element in uiautomator output".
inline constexpr std::string_view kNoHierarchyText = "Could not find <hierarchy> element in uiautomator output";

// The XML of a dump command's output: from the first "<" of the trimmed
// output through its last "</hierarchy>" (an XML declaration stays, the
// tool's notices around it go). Without a "</hierarchy>" it fails with
// UiError::XmlParseError carrying kNoHierarchyText.
[[nodiscard]] Expected<std::string, UiError> extract_xml(std::string_view output);

// The top-level nodes of `xml` in document order. Never fails (the result
// admits an error only for the callers' sake).
//
// Scan: each "<...>" is one tag (the first ">" after the "<" ends it; no ">"
// ends the scan). Tags beginning with "!" or "?" are skipped. An opening
// `node` tag appends a node (depth: open lists minus one) to the innermost
// open list, or to the result when none is open, and unless self-closing
// opens a list for its children; an opening `hierarchy` tag opens a list.
// A "</node>" closes the innermost list: at the outermost level its nodes
// join the result, otherwise they replace the children of the last node of
// the list below (or are dropped when that list is empty). Other closing
// tags are ignored. At the end, still-open lists are closed the same way,
// except that the outermost one replaces the whole result.
[[nodiscard]] Expected<std::vector<UiElement>, UiError> parse_ui_xml(std::string_view xml);

// The value of the first `name="` in `tag` up to the next quotation mark,
// unchanged; empty when absent or unterminated. Any character may stand
// before the name.
std::string get_attr(std::string_view tag, std::string_view name);

// "[x1,y1][x2,y2]" (any mix of "[", "]" and "," separators, empty pieces
// dropped): exactly four decimal signed 32-bit integers, each an optional
// sign and digits only. Anything else gives none.
std::optional<Bounds> parse_bounds(std::string_view value);

// Nodes in the lists and all their subtrees; and those that are clickable.
std::uint64_t count_elements(const std::vector<UiElement>& nodes);
std::uint64_t count_clickable(const std::vector<UiElement>& nodes);

}  // namespace qlix_lib::core::ui
