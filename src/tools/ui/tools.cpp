/*
 * Turns the parameters of each UI tool into a selector, direction or text, runs the work on a
 * device and shapes the answer. The execute methods share one path: check the parameters, get
 * operations from open_operations, dump the screen or act on it, and convert a UiError into a
 * ToolError. A bad argument is therefore reported before any device work. Select, exists, wait and
 * scroll search the elements of a fresh dump themselves, while tap and type hand their selector to
 * the operations. Wait and scroll repeat the dump until their condition holds, a limit is reached
 * or the call is stopped.
 */
#include "tools/ui/tools.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "core/ui/text_input.h"
#include "utils/runtime.h"

namespace qlix_lib::tools::ui {
namespace {

namespace core_ui = qlix_lib::core::ui;
using core_ui::UiOperations;
using Clock = std::chrono::steady_clock;

ToolError invalid(std::string text) { return ToolError::make(ToolError::Kind::InvalidArgument, std::move(text)); }

// Common steps 2 and 3: the operations, bound to `device_id` only.
ToolResult<UiOperations> open_operations(ToolContext& ctx, const std::optional<std::string>& device_id) {
  // The context supplies both the operations and the stop token, so the device commands and the
  // sleeps in the polling loops below obey the same stop.
  core::Context& context = core::context_of(ctx);
  auto ops = UiOperations::make(context);
  if (!ops) return tl::unexpected(core_ui::to_tool_error(ops.error()));
  ops->with_default_device(device_id);
  // The call's stop: the agent request's (a cancelled call ends its waits
  // and device commands), else the run's (shutdown, Ctrl-C).
  ops->with_limits(adb::OpLimits{context.stop_token(), std::nullopt});
  return std::move(*ops);
}

// Whole milliseconds since `start`, rounded down.
std::uint64_t elapsed_ms(Clock::time_point start) {
  // Negative differences are clamped before the unsigned cast, which would otherwise turn them
  // into huge values. 1,999,999 ns gives 1 ms.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns) / 1'000'000u;
}

// Sleeps `ms` (any 64-bit value) in bounded steps; false when stopped.
bool sleep_ms(std::uint64_t ms, const std::stop_token& stop) {
  // One hour per step keeps the signed cast and later duration arithmetic far from overflow, even
  // for the largest 64-bit request. 7,200,001 ms becomes two full steps and a last one of 1 ms.
  constexpr std::uint64_t kStep = 3'600'000;
  while (ms > 0) {
    const std::uint64_t step = std::min(ms, kStep);
    if (!utils::sleep_for(std::chrono::milliseconds(static_cast<std::int64_t>(step)), stop)) return false;
    ms -= step;
  }
  // Catches a stop that arrives as the last step ends, and is the only check made when `ms` is 0.
  return !stop.stop_requested();
}

ToolError cancelled() { return ToolError::make(ToolError::Kind::Internal, "Operation cancelled"); }

// The exactly-one rule over the three text selectors.
ToolResult<UiSelector> one_of_three(const std::optional<std::string>& id, const std::optional<std::string>& text,
                                    const std::optional<std::string>& content_desc) {
  // Presence is counted, not content: an empty string that was given still counts as a selector.
  const int count = int(id.has_value()) + int(text.has_value()) + int(content_desc.has_value());
  if (count == 0) return tl::unexpected(invalid("Must provide one of: id, text, or content_desc"));
  if (count > 1) return tl::unexpected(invalid("Provide only one of: id, text, or content_desc"));
  if (id) return UiSelector::resource_id(*id);
  if (text) return UiSelector::text(*text);
  return UiSelector::content_desc(*content_desc);
}

// The exactly-one rule over the three text selectors and a point.
ToolResult<UiSelector> one_of_four(const std::optional<std::string>& id, const std::optional<std::string>& text,
                                   const std::optional<std::string>& content_desc,
                                   const std::optional<std::vector<std::int32_t>>& coords) {
  // The count covers the point too, so `id` together with `coords` gives 2 and is refused here.
  // Once `coords` is ruled out below, exactly one text selector is left and the count in
  // one_of_three cannot fail.
  const int count = int(id.has_value()) + int(text.has_value()) + int(content_desc.has_value()) +
                    int(coords.has_value());
  if (count == 0) return tl::unexpected(invalid("Must provide one of: id, text, content_desc, or coords"));
  if (count > 1) return tl::unexpected(invalid("Provide only one of: id, text, content_desc, or coords"));
  if (coords) {
    // The size is checked before indexing; a list of one or three numbers ends here.
    if (coords->size() != 2) return tl::unexpected(invalid("Coords must be exactly [x, y]"));
    return UiSelector::coords((*coords)[0], (*coords)[1]);
  }
  return one_of_three(id, text, content_desc);
}

}  // namespace

ToolResult<SwipeDirection> parse_direction(const std::string& text) {
  // Works on a copy because the error message quotes the text as it was received. Only A to Z are
  // folded, by arithmetic, so the locale has no influence: "UP" matches, " up" does not.
  std::string lowered = text;
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered == "up") return SwipeDirection::Up;
  if (lowered == "down") return SwipeDirection::Down;
  if (lowered == "left") return SwipeDirection::Left;
  if (lowered == "right") return SwipeDirection::Right;
  return tl::unexpected(invalid("Invalid direction '" + text + "'. Must be one of: up, down, left, right"));
}

ToolResult<UiDumpOutput> UiDumpTool::execute(ToolContext& ctx) {
  auto ops = open_operations(ctx, device_id);
  if (!ops) return tl::unexpected(ops.error());
  auto dumped = ops->dump(device_id);
  if (!dumped) return tl::unexpected(core_ui::to_tool_error(dumped.error()));
  // The answer of this tool carries no screen size, so it is cleared before the conversion; the
  // actions tool passes it on.
  dumped->screen_size.reset();
  return UiDumpOutput::from(std::move(*dumped));
}

ToolResult<UiActionsOutput> UiActionsTool::execute(ToolContext& ctx) {
  auto ops = open_operations(ctx, device_id);
  if (!ops) return tl::unexpected(ops.error());
  auto dumped = ops->dump(device_id);
  if (!dumped) return tl::unexpected(core_ui::to_tool_error(dumped.error()));
  UiActionsOutput out;
  out.actions = core_ui::flatten_actionable_elements(dumped->elements);
  // Must follow the flattening, as it counts the flattened list and not the elements of the dump.
  out.total_actions = out.actions.size();
  out.screen_size = dumped->screen_size;
  return out;
}

ToolResult<UiSelector> UiTapTool::resolve_selector() const { return one_of_four(id, text, content_desc, coords); }

ToolResult<UiTapOutput> UiTapTool::execute(ToolContext& ctx) {
  auto selector = resolve_selector();
  if (!selector) return tl::unexpected(selector.error());
  auto ops = open_operations(ctx, device_id);
  if (!ops) return tl::unexpected(ops.error());
  // No dump is made here: the operations receive the selector, a point or a text match alike, and
  // locate the target themselves.
  auto tapped = ops->tap(device_id, *selector);
  if (!tapped) return tl::unexpected(core_ui::to_tool_error(tapped.error()));
  return UiTapOutput::from(std::move(*tapped));
}

ToolResult<UiSelector> UiSelectTool::resolve_selector() const { return one_of_four(id, text, content_desc, coords); }

// A selector that matches nothing is a successful answer with a message, while several matches are
// an error, because the tool can describe only one element. A point takes its own branch and
// cannot be ambiguous.
ToolResult<UiSelectOutput> UiSelectTool::execute(ToolContext& ctx) {
  auto selector = resolve_selector();
  if (!selector) return tl::unexpected(selector.error());
  auto ops = open_operations(ctx, device_id);
  if (!ops) return tl::unexpected(ops.error());
  auto dumped = ops->dump(device_id);
  if (!dumped) return tl::unexpected(core_ui::to_tool_error(dumped.error()));
  UiSelectOutput out;
  if (selector->kind == UiSelector::Kind::Coords) {
    const std::string at = "(" + std::to_string(selector->x) + ", " + std::to_string(selector->y) + ")";
    auto element = core_ui::find_element_at_coords(dumped->elements, selector->x, selector->y);
    if (element) {
      // The label falls back from text to resource id to class name, taking the first that is not
      // empty. It has to go into the message before the element is moved out below, or it would
      // read a moved-from string.
      const std::string& label = !element->text.empty()          ? element->text
                                 : !element->resource_id.empty() ? element->resource_id
                                                                 : element->class_name;
      out.message = "Found element at " + at + ": " + label;
      out.found = true;
      out.element = std::move(*element);
    } else {
      out.message = "No element found at " + at;
    }
    return out;
  }
  const std::string description = core_ui::selector_description(*selector);
  std::vector<core_ui::FoundElement> hits = core_ui::find_elements(dumped->elements, *selector);
  if (hits.empty()) {
    out.message = "No element matching " + description;
    return out;
  }
  // The suggestions list the competing matches, so the caller can choose a narrower selector.
  if (hits.size() > 1) {
    return tl::unexpected(core_ui::to_tool_error(
        core_ui::UiError::ambiguous_match(description, hits.size(), core_ui::format_match_suggestions(hits))));
  }
  // A hit from the search is not the full element, so the element is looked up again in the same
  // dump. `found` follows this lookup rather than the hit, which keeps it in step with `element`
  // if the lookup yields nothing.
  out.element = core_ui::find_full_element(dumped->elements, hits.front());
  out.found = out.element.has_value();
  out.message = out.found ? "Found element matching " + description : "No element matching " + description;
  return out;
}

ToolResult<std::optional<UiSelector>> UiTypeTool::resolve_selector() const {
  const int count = int(id.has_value()) + int(text_match.has_value()) + int(content_desc.has_value());
  if (count > 1) {
    return tl::unexpected(invalid("Provide at most one of: id, text_match, or content_desc to target a field"));
  }
  if (id) return std::optional<UiSelector>(UiSelector::resource_id(*id));
  if (text_match) return std::optional<UiSelector>(UiSelector::text(*text_match));
  if (content_desc) return std::optional<UiSelector>(UiSelector::content_desc(*content_desc));
  // No target is a success holding an empty optional, distinct from the error above. A caller must
  // test the result first and only then the optional inside it.
  return std::optional<UiSelector>();
}

ToolResult<UiTypeOutput> UiTypeTool::execute(ToolContext& ctx) {
  auto target = resolve_selector();
  if (!target) return tl::unexpected(target.error());
  // The text is checked here as well, so a refusal comes before any setup.
  if (auto refused = core_ui::refuse_untypable(input_text)) return tl::unexpected(core_ui::to_tool_error(*refused));
  auto ops = open_operations(ctx, device_id);
  if (!ops) return tl::unexpected(ops.error());
  // `*target` unwraps only the result; the optional selector goes on as it is, empty when no field
  // was named.
  auto typed = ops->type_text(device_id, input_text, *target, clear.value_or(false), submit.value_or(false));
  if (!typed) return tl::unexpected(core_ui::to_tool_error(typed.error()));
  return UiTypeOutput::from(std::move(*typed));
}

ToolResult<UiSelector> UiExistsTool::resolve_selector() const { return one_of_three(id, text, content_desc); }

ToolResult<UiExistsOutput> UiExistsTool::execute(ToolContext& ctx) {
  auto selector = resolve_selector();
  if (!selector) return tl::unexpected(selector.error());
  auto ops = open_operations(ctx, device_id);
  if (!ops) return tl::unexpected(ops.error());
  auto dumped = ops->dump(device_id);
  if (!dumped) return tl::unexpected(core_ui::to_tool_error(dumped.error()));
  const std::string description = core_ui::selector_description(*selector);
  const std::uint64_t n = core_ui::find_elements(dumped->elements, *selector).size();
  UiExistsOutput out;
  // Several matches are no error here, unlike in the select tool: three hits give `exists` true
  // and a count of 3.
  out.exists = n >= 1;
  out.match_count = n;
  out.message = n >= 1 ? "Found " + std::to_string(n) + " element(s) matching " + description
                       : "No elements matching " + description;
  return out;
}

ToolResult<UiSwipeOutput> UiSwipeTool::execute(ToolContext& ctx) {
  auto d = parse_direction(direction);
  if (!d) return tl::unexpected(d.error());
  auto ops = open_operations(ctx, device_id);
  if (!ops) return tl::unexpected(ops.error());
  // The direction is passed on unchanged, as the movement of the swipe itself; UiScrollToFindTool
  // reverses its own.
  auto swiped = ops->swipe(device_id, *d, duration_ms.value_or(300));
  if (!swiped) return tl::unexpected(core_ui::to_tool_error(swiped.error()));
  return UiSwipeOutput::from(std::move(*swiped));
}

ToolResult<UiSelector> UiWaitTool::resolve_selector() const { return one_of_three(id, text, content_desc); }

// Each round dumps, tests the condition, then the deadline, then sleeps. Testing the condition
// first means a match seen in a dump that finished after the deadline still succeeds, and a
// timeout of 0 still gets one attempt.
ToolResult<UiWaitOutput> UiWaitTool::execute(ToolContext& ctx) {
  auto selector = resolve_selector();
  if (!selector) return tl::unexpected(selector.error());
  auto ops = open_operations(ctx, device_id);
  if (!ops) return tl::unexpected(ops.error());
  const std::uint64_t timeout = timeout_ms.value_or(10000);
  const std::uint64_t interval = poll_interval_ms.value_or(500);
  const bool want_absent = absent.value_or(false);
  const auto start = Clock::now();
  const std::string description = core_ui::selector_description(*selector);
  std::uint32_t attempts = 0;
  for (;;) {
    ++attempts;
    auto dumped = ops->dump(device_id);
    // A failed dump ends the wait at once; it is not retried until the deadline.
    if (!dumped) return tl::unexpected(core_ui::to_tool_error(dumped.error()));
    const std::uint64_t n = core_ui::find_elements(dumped->elements, *selector).size();
    const auto elapsed = Clock::now() - start;
    if (want_absent ? n == 0 : n >= 1) {
      UiWaitOutput out;
      // Tells whether the element is on screen, not whether the wait succeeded: a successful wait
      // for absence answers `found` false with a count of 0.
      out.found = n >= 1;
      out.match_count = n;
      out.elapsed_ms = elapsed_ms(start);
      out.attempts = attempts;
      out.message = "Element matching " + description + (want_absent ? " disappeared after " : " appeared after ") +
                    std::to_string(out.elapsed_ms) + "ms (" + std::to_string(attempts) + " attempts)";
      return out;
    }
    // At full precision: elapsed < timeout.
    const auto elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    // The timeout is multiplied into nanoseconds only when the product fits; above
    // 9,223,372,036,854 ms the deadline counts as never reached. With 10000 ms the limit is
    // 10,000,000,000 ns, and an elapsed time of exactly that is already too late.
    const bool before_deadline = timeout > static_cast<std::uint64_t>(INT64_MAX / 1'000'000) ||
                                 (elapsed_ns < 0 || static_cast<std::uint64_t>(elapsed_ns) < timeout * 1'000'000u);
    if (!before_deadline) {
      return tl::unexpected(core_ui::to_tool_error(core_ui::UiError::wait_timeout(description, timeout)));
    }
    // The interval is slept in full, not cut to the time left. Leaving dump time aside, a timeout
    // of 700 with an interval of 500 dumps at 0, 500 and 1000 ms and gives up after the third.
    if (!sleep_ms(interval, ops->stop_token())) return tl::unexpected(cancelled());
  }
}

ToolResult<UiSelector> UiScrollToFindTool::resolve_selector() const { return one_of_three(id, text, content_desc); }

ToolResult<UiScrollToFindOutput> UiScrollToFindTool::execute(ToolContext& ctx) {
  auto selector = resolve_selector();
  if (!selector) return tl::unexpected(selector.error());
  auto scroll = parse_direction(direction.value_or("down"));
  if (!scroll) return tl::unexpected(scroll.error());
  auto ops = open_operations(ctx, device_id);
  if (!ops) return tl::unexpected(ops.error());
  const std::uint32_t limit = max_scrolls.value_or(10);
  const std::uint32_t duration = scroll_duration.value_or(300);
  const std::uint64_t wait = pause.value_or(0);
  const auto start = Clock::now();
  const std::string description = core_ui::selector_description(*selector);
  // Messages and the output name the direction that was asked for, not the reversed swipe.
  const std::string name(core_ui::swipe_direction_name(*scroll));
  SwipeDirection swipe = SwipeDirection::Up;
  // Content moves with the finger, so revealing what lies further down takes an upward swipe. Each
  // direction maps to its opposite.
  switch (*scroll) {
    case SwipeDirection::Down: swipe = SwipeDirection::Up; break;
    case SwipeDirection::Up: swipe = SwipeDirection::Down; break;
    case SwipeDirection::Left: swipe = SwipeDirection::Right; break;
    case SwipeDirection::Right: swipe = SwipeDirection::Left; break;
  }

  UiScrollToFindOutput out;
  out.max_scrolls = limit;
  out.direction = name;
  // Dumps and searches; true when something matched (recorded in `out`).
  auto search = [&]() -> ToolResult<bool> {
    auto dumped = ops->dump(device_id);
    if (!dumped) return tl::unexpected(core_ui::to_tool_error(dumped.error()));
    std::vector<core_ui::FoundElement> hits = core_ui::find_elements(dumped->elements, *selector);
    if (hits.empty()) return false;
    out.found = true;
    // The first hit is reported even when there are more; ambiguity is not an error for this tool.
    out.matched_element = core_ui::MatchedElementInfo::from(hits.front());
    return true;
  };

  // Searching before any swipe leaves the screen alone when the element is already visible. With a
  // limit of 0 this is the only search; with a limit of 3 there are at most three swipes and four
  // dumps.
  auto first = search();
  if (!first) return tl::unexpected(first.error());
  if (*first) {
    out.scroll_count = 0;
    out.elapsed_ms = elapsed_ms(start);
    out.message = "Element matching " + description + " found on screen (no scrolling needed)";
    return out;
  }
  for (std::uint32_t i = 1; i <= limit; ++i) {
    // With a pause of 0 sleep_ms is never called, so the stop has to be checked here in each
    // round.
    if (ops->stop_token().stop_requested()) return tl::unexpected(cancelled());
    auto swiped = ops->swipe(device_id, swipe, duration);
    if (!swiped) return tl::unexpected(core_ui::to_tool_error(swiped.error()));
    if (wait > 0 && !sleep_ms(wait, ops->stop_token())) return tl::unexpected(cancelled());
    auto found = search();
    if (!found) return tl::unexpected(found.error());
    if (*found) {
      out.scroll_count = i;
      out.elapsed_ms = elapsed_ms(start);
      out.message = "Element matching " + description + " found after " + std::to_string(i) + " scroll(s) " + name;
      return out;
    }
    if (i == limit) break;  // `i` would wrap at the largest limit
  }
  // Running out of scrolls is an ordinary answer, not an error as the timeout of UiWaitTool is;
  // `found` is never set on this path.
  out.scroll_count = limit;
  out.elapsed_ms = elapsed_ms(start);
  out.message = "Element matching " + description + " not found after " + std::to_string(limit) + " scroll(s) " + name;
  return out;
}

}  // namespace qlix_lib::tools::ui
