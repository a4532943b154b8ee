// The nine UI tools. The agent tools `ui_dump`, `ui_actions`, `ui_tap`,
// `ui_type`, `ui_exists`, `ui_select`, `ui_swipe` and `ui_wait` and the `ui`
// command run these same values, so both front ends check, act and answer
// alike; `UiScrollToFindTool` serves only the command.
//
// Every tool first checks its own parameters (selector fields, direction,
// coordinates, typed text) and refuses with an invalid-argument error before
// settings are read or a device is reached; then it builds `UiOperations`,
// sets their device to `device_id` (none when not given, whatever the
// settings name), does its work and converts every `UiError` with
// `core::ui::to_tool_error`. The operations come from the call's context
// (`core::context_of`). Waits and device commands end early when the
// context's stop is requested: that of the agent request it was made for,
// else that of its runtime.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ui/operations.h"
#include "core/ui/search.h"
#include "tool_runtime.h"
#include "tools/ui/results.h"

namespace qlix_lib::tools::ui {

using core::ui::SwipeDirection;
using core::ui::UiSelector;
using qlix_tool_runtime::ToolContext;
using qlix_tool_runtime::ToolError;
using qlix_tool_runtime::ToolResult;

// "up", "down", "left" or "right" with ASCII letters in any case, nothing
// trimmed; else "Invalid direction '{}'. Must be one of: up, down, left,
// right" with the text as received.
[[nodiscard]] ToolResult<SwipeDirection> parse_direction(const std::string& text);

struct UiDumpTool {
  using Output = UiDumpOutput;
  std::optional<std::string> device_id;
  [[nodiscard]] ToolResult<Output> execute(ToolContext& ctx);
};

struct UiActionsTool {
  using Output = UiActionsOutput;
  std::optional<std::string> device_id;
  [[nodiscard]] ToolResult<Output> execute(ToolContext& ctx);
};

// Exactly one of `id`, `text`, `content_desc`, `coords` ([x, y]).
struct UiTapTool {
  using Output = UiTapOutput;
  std::optional<std::string> id;
  std::optional<std::string> text;
  std::optional<std::string> content_desc;
  std::optional<std::vector<std::int32_t>> coords;
  std::optional<std::string> device_id;
  [[nodiscard]] ToolResult<UiSelector> resolve_selector() const;
  [[nodiscard]] ToolResult<Output> execute(ToolContext& ctx);
};

// The same fields and rules as the tap tool; answers the element's
// attributes.
struct UiSelectTool {
  using Output = UiSelectOutput;
  std::optional<std::string> id;
  std::optional<std::string> text;
  std::optional<std::string> content_desc;
  std::optional<std::vector<std::int32_t>> coords;
  std::optional<std::string> device_id;
  [[nodiscard]] ToolResult<UiSelector> resolve_selector() const;
  [[nodiscard]] ToolResult<Output> execute(ToolContext& ctx);
};

// At most one target of `id`, `text_match`, `content_desc` (none: the
// focused field).
struct UiTypeTool {
  using Output = UiTypeOutput;
  std::string input_text;
  std::optional<std::string> id;
  std::optional<std::string> text_match;
  std::optional<std::string> content_desc;
  std::optional<bool> clear;
  std::optional<bool> submit;
  std::optional<std::string> device_id;
  [[nodiscard]] ToolResult<std::optional<UiSelector>> resolve_selector() const;
  [[nodiscard]] ToolResult<Output> execute(ToolContext& ctx);
};

// Exactly one of `id`, `text`, `content_desc`; counts the matches.
struct UiExistsTool {
  using Output = UiExistsOutput;
  std::optional<std::string> id;
  std::optional<std::string> text;
  std::optional<std::string> content_desc;
  std::optional<std::string> device_id;
  [[nodiscard]] ToolResult<UiSelector> resolve_selector() const;
  [[nodiscard]] ToolResult<Output> execute(ToolContext& ctx);
};

struct UiSwipeTool {
  using Output = UiSwipeOutput;
  std::string direction;
  std::optional<std::uint32_t> duration_ms;  // 300 when not given
  std::optional<std::string> device_id;
  [[nodiscard]] ToolResult<Output> execute(ToolContext& ctx);
};

// Polls until the selector matches (or, with `absent`, matches nothing).
struct UiWaitTool {
  using Output = UiWaitOutput;
  std::optional<std::string> id;
  std::optional<std::string> text;
  std::optional<std::string> content_desc;
  std::optional<std::uint64_t> timeout_ms;        // 10000
  std::optional<std::uint64_t> poll_interval_ms;  // 500
  std::optional<bool> absent;                     // false
  std::optional<std::string> device_id;
  [[nodiscard]] ToolResult<UiSelector> resolve_selector() const;
  [[nodiscard]] ToolResult<Output> execute(ToolContext& ctx);
};

// Swipes against `direction` until the selector matches, at most
// `max_scrolls` times.
struct UiScrollToFindTool {
  using Output = UiScrollToFindOutput;
  std::optional<std::string> id;
  std::optional<std::string> text;
  std::optional<std::string> content_desc;
  std::optional<std::string> direction;          // "down"
  std::optional<std::uint32_t> max_scrolls;      // 10
  std::optional<std::uint32_t> scroll_duration;  // 300 ms
  std::optional<std::uint64_t> pause;            // 0 ms
  std::optional<std::string> device_id;
  [[nodiscard]] ToolResult<UiSelector> resolve_selector() const;
  [[nodiscard]] ToolResult<Output> execute(ToolContext& ctx);
};

static_assert(qlix_tool_runtime::ToolExecute<UiDumpTool>);
static_assert(qlix_tool_runtime::ToolExecute<UiActionsTool>);
static_assert(qlix_tool_runtime::ToolExecute<UiTapTool>);
static_assert(qlix_tool_runtime::ToolExecute<UiSelectTool>);
static_assert(qlix_tool_runtime::ToolExecute<UiTypeTool>);
static_assert(qlix_tool_runtime::ToolExecute<UiExistsTool>);
static_assert(qlix_tool_runtime::ToolExecute<UiSwipeTool>);
static_assert(qlix_tool_runtime::ToolExecute<UiWaitTool>);
static_assert(qlix_tool_runtime::ToolExecute<UiScrollToFindTool>);

}  // namespace qlix_lib::tools::ui
