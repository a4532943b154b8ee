// The result records of the nine UI tools, one JSON form each (members in
// the order below, an absent optional member written as null). The agent
// server writes them pretty; the `ui` command prints the dump compact and the
// others pretty. `to_json_text` writes without recursion, so a dump nested
// arbitrarily deep is written safely; `to_json` gives the same document as
// an nlohmann value for shallow records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ui/model.h"

namespace qlix_lib::tools::ui {

using core::ui::ActionableElement;
using core::ui::MatchedElementInfo;
using core::ui::Point;
using core::ui::UiElement;

struct UiDumpOutput {
  std::uint64_t total_elements = 0;
  std::uint64_t clickable_elements = 0;
  std::vector<UiElement> elements;
  std::optional<Point> screen_size;  // always null from the tools

  static UiDumpOutput from(core::ui::UiDumpResult r);
  std::string to_json_text(bool pretty) const;
  nlohmann::ordered_json to_json() const;
};

struct UiActionsOutput {
  std::uint64_t total_actions = 0;
  std::vector<ActionableElement> actions;
  std::optional<Point> screen_size;

  std::string to_json_text(bool pretty) const;
  nlohmann::ordered_json to_json() const;
};

// The members of the tap and type results, unchanged.
struct UiTapOutput {
  bool success = true;
  Point tapped_at{0, 0};
  std::optional<MatchedElementInfo> matched_element;
  std::string message;

  static UiTapOutput from(core::ui::UiTapResult r);
  std::string to_json_text(bool pretty) const;
  nlohmann::ordered_json to_json() const;
};

struct UiTypeOutput {
  bool success = true;
  std::string typed_text;
  bool cleared = false;
  bool submitted = false;
  std::optional<MatchedElementInfo> target_element;
  std::string message;

  static UiTypeOutput from(core::ui::UiTypeResult r);
  std::string to_json_text(bool pretty) const;
  nlohmann::ordered_json to_json() const;
};

struct UiExistsOutput {
  bool exists = false;
  std::uint64_t match_count = 0;
  std::string message;

  std::string to_json_text(bool pretty) const;
  nlohmann::ordered_json to_json() const;
};

struct UiSelectOutput {
  bool found = false;
  std::optional<UiElement> element;  // a copy without children
  std::string message;

  std::string to_json_text(bool pretty) const;
  nlohmann::ordered_json to_json() const;
};

struct UiSwipeOutput {
  bool success = true;
  Point start{0, 0};
  Point end{0, 0};
  std::uint32_t duration_ms = 0;
  std::string message;

  static UiSwipeOutput from(core::ui::UiSwipeResult r);
  std::string to_json_text(bool pretty) const;
  nlohmann::ordered_json to_json() const;
};

struct UiWaitOutput {
  bool found = false;
  std::uint64_t match_count = 0;
  std::uint64_t elapsed_ms = 0;
  std::uint32_t attempts = 0;
  std::string message;

  std::string to_json_text(bool pretty) const;
  nlohmann::ordered_json to_json() const;
};

struct UiScrollToFindOutput {
  bool found = false;
  std::uint32_t scroll_count = 0;
  std::uint32_t max_scrolls = 0;
  std::string direction;
  std::uint64_t elapsed_ms = 0;
  std::optional<MatchedElementInfo> matched_element;
  std::string message;

  std::string to_json_text(bool pretty) const;
  nlohmann::ordered_json to_json() const;
};

}  // namespace qlix_lib::tools::ui
