// Running one `ui` subcommand and printing its result.
#include <iostream>
#include <limits>
#include <sstream>

#include "commands/ui/ui.h"
#include "core/ui/operations.h"
#include "core/ui/search.h"
#include "tools/ui/tools.h"
#include "utils/runtime.h"
#include "utils/text.h"

namespace qlix_lib::commands::ui {
namespace {

namespace core_ui = qlix_lib::core::ui;
namespace tools_ui = qlix_lib::tools::ui;
using qlix_tool_runtime::run_tool;

// Runs the chosen `ui` subcommand against the context's device and prints the result as JSON or
// text, as the context's format asks. handle_ui_command visits the command variant: some
// subcommands go through run_tool, while list, tap and type drive UiOperations directly. Failures
// come back as errors, and the caller gets the exit status. A status of 1 is kept for exists and
// scroll-to-find when the element was not found.
bool json_mode(OutputFormat format) { return format == OutputFormat::Json; }

std::string padded_left(const std::string& s, size_t width) {
  // Longer text is returned whole, never cut, which also keeps the unsigned subtraction from
  // wrapping. Width 3 turns "7" into two spaces and "7".
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

// The reason a coordinate does not parse as a signed 32-bit integer.
std::optional<std::string> int_parse_failure(std::string_view t, std::int32_t& out) {
  // An empty result means success, and `out` is written only then.
  if (t.empty()) return "cannot parse integer from empty string";
  size_t i = 0;
  bool negative = false;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    i = 1;
    // A sign needs at least one digit after it, so a lone "-" is refused here.
    if (t.size() == 1) return "invalid digit found in string";
  }
  std::int64_t v = 0;
  bool overflow = false;
  for (; i < t.size(); ++i) {
    // Still checked after an overflow, so "99999999999x" is reported as an invalid digit and not
    // as too large.
    if (t[i] < '0' || t[i] > '9') return "invalid digit found in string";
    if (!overflow) {
      v = v * 10 + (t[i] - '0');
      // Past 2^32 the value can't fit, so adding up stops. The largest value reached is 2^32 * 10
      // + 9, far inside 64 bits, so input of any length cannot overflow `v`.
      if (v > (std::int64_t{1} << 32)) overflow = true;
    }
  }
  // Negating in 64 bits lets -2147483648 through, although its positive form would not fit the
  // target type.
  if (negative) v = -v;
  if (overflow || v > std::numeric_limits<std::int32_t>::max()) {
    // Once adding up has stopped, `v` is no longer the number typed, so the sign alone decides the
    // wording.
    return negative ? "number too small to fit in target type" : "number too large to fit in target type";
  }
  // Catches negatives that are out of range but did not set the flag: -3000000000 is below the
  // 2^32 cutoff in size and ends here.
  if (v < std::numeric_limits<std::int32_t>::min()) return "number too small to fit in target type";
  out = static_cast<std::int32_t>(v);
  return std::nullopt;
}

void print_line(std::ostream& out, const std::string& line) { out << line << "\n"; }

// The first option present wins, in the order id, text, content description, coordinates.
// Coordinates are parsed only when they are the one used, so a malformed pair goes unnoticed
// beside an id. An empty optional inside a success means that no option was given, which the
// caller turns into an error.
Expected<std::optional<core_ui::UiSelector>, Error> tap_selector(const UiTapArgs& a) {
  if (a.id) return std::optional(core_ui::UiSelector::resource_id(*a.id));
  if (a.text) return std::optional(core_ui::UiSelector::text(*a.text));
  if (a.content_desc) return std::optional(core_ui::UiSelector::content_desc(*a.content_desc));
  if (a.coords) {
    auto p = parse_coords(*a.coords);
    if (!p) return unexpected(p.error());
    return std::optional(core_ui::UiSelector::coords((*p)[0], (*p)[1]));
  }
  return std::optional<core_ui::UiSelector>();
}

// The operations bound to the context's device only.
Expected<core_ui::UiOperations, Error> open_operations(core::Context& context) {
  auto ops = core_ui::UiOperations::make(context);
  if (!ops) return unexpected(Error::from(ops.error()));
  ops->with_default_device(context.device());
  // Carries the run's stop token into the operations, so that a stop of the run can reach them; no
  // second limit is set.
  ops->with_limits(adb::OpLimits{context.stop_token(), std::nullopt});
  return std::move(*ops);
}

// Dumps the screen, flattens the element tree and builds the whole output as one string. Nothing
// is printed when opening the operations or dumping fails.
Expected<int, Error> run_list(core::Context& context) {
  auto ops = open_operations(context);
  if (!ops) return unexpected(ops.error());
  auto dumped = ops->dump(context.device());
  if (!dumped) return unexpected(Error::from(dumped.error()));
  const std::vector<core_ui::FlatUiElement> list = core_ui::flatten_all_elements(dumped->elements);
  std::string text;
  if (json_mode(context.format())) {
    text = "[\n";
    for (size_t i = 0; i < list.size(); ++i) {
      // The comma goes after every element but the last. An empty list still gives a valid array,
      // just the two brackets on lines of their own.
      text += "  " + core_ui::to_json_text(list[i], false) + (i + 1 < list.size() ? ",\n" : "\n");
    }
    text += "]\n";
  } else {
    text = "UI Elements: " + std::to_string(list.size()) + " total\n\n";
    for (size_t i = 0; i < list.size(); ++i) {
      const core_ui::FlatUiElement& e = list[i];
      // Numbering starts at 1, and padding keeps the columns aligned: a clickable first element
      // labelled OK at 540,960 ends in "1. [ 540, 960] OK *".
      text += "  " + padded_left(std::to_string(i + 1), 3) + ". [" + padded_left(std::to_string(e.center[0]), 4) + "," +
              padded_left(std::to_string(e.center[1]), 4) + "] " + e.label + (e.clickable ? " *" : "") + "\n";
    }
    text += "\n(* = clickable)\n";
  }
  context.out() << text;
  return 0;
}

}  // namespace

Expected<core::ui::Point, Error> parse_coords(const std::string& text) {
  const size_t comma = text.find(',');
  // Exactly one comma is allowed, so both "540" and "1,2,3" are refused before any number is read.
  if (comma == std::string::npos || text.find(',', comma + 1) != std::string::npos) {
    return unexpected(Error("Coords must be in 'x,y' format (e.g., '540,960')"));
  }
  std::int32_t x = 0, y = 0;
  // Spaces around each number are trimmed, so "540, 960" gives 540 and 960. Negative values pass,
  // as no screen bounds are applied here. The detailed reason is nested inside the error that
  // names the axis.
  if (auto why = int_parse_failure(utils::trim(std::string_view(text).substr(0, comma)), x)) {
    return unexpected(Error("Invalid x coordinate", Error(*why)));
  }
  if (auto why = int_parse_failure(utils::trim(std::string_view(text).substr(comma + 1)), y)) {
    return unexpected(Error("Invalid y coordinate", Error(*why)));
  }
  return core::ui::Point{x, y};
}

// Each branch returns before printing if its operation failed, so output appears only for a
// result. Every branch has to yield the same return type for std::visit, hence the explicit one on
// the lambda.
Expected<int, Error> handle_ui_command(const UiCommand& command, core::Context& context) {
  const std::optional<std::string>& device = context.device();
  const bool json = json_mode(context.format());
  std::ostream& out = context.out();
  return std::visit(
      [&](const auto& args) -> Expected<int, Error> {
        using T = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<T, UiActionsArgs>) {
          auto r = run_tool(tools_ui::UiActionsTool{device}, context);
          if (!r) return unexpected(r.error());
          if (json) {
            print_line(out, r->to_json_text(true));
          } else {
            // The summary is collected in a buffer and reaches the output in one write, after the
            // printing helper has finished.
            std::ostringstream text;
            text << "Actionable elements: " << r->total_actions << "\n\n";
            core_ui::print_actions_summary(r->actions, text);
            out << text.str();
          }
          return 0;
        } else if constexpr (std::is_same_v<T, UiDumpArgs>) {
          auto r = run_tool(tools_ui::UiDumpTool{device}, context);
          if (!r) return unexpected(r.error());
          if (json) {
            print_line(out, r->to_json_text(false));
          } else {
            std::ostringstream text;
            text << "UI Elements: " << r->total_elements << " total, " << r->clickable_elements << " clickable\n\n";
            core_ui::print_clickable_summary(r->elements, 0, text);
            out << text.str();
          }
          return 0;
        } else if constexpr (std::is_same_v<T, UiListArgs>) {
          return run_list(context);
        } else if constexpr (std::is_same_v<T, UiExistsArgs>) {
          auto r = run_tool(tools_ui::UiExistsTool{args.id, args.text, args.content_desc, device}, context);
          if (!r) return unexpected(r.error());
          print_line(out, json ? r->to_json_text(true) : r->message);
          // A missing element is an answer, not an error: the message is printed as usual and the
          // status alone tells a script yes (0) or no (1).
          return r->exists ? 0 : 1;
        } else if constexpr (std::is_same_v<T, UiSelectArgs>) {
          // Stays empty without `--coords`. Unlike tap, all the selectors given are handed on
          // together, and no choice among them is made here.
          std::optional<std::vector<std::int32_t>> coords;
          if (args.coords) {
            auto p = parse_coords(*args.coords);
            if (!p) return unexpected(p.error());
            coords = std::vector<std::int32_t>{(*p)[0], (*p)[1]};
          }
          auto r = run_tool(tools_ui::UiSelectTool{args.id, args.text, args.content_desc, coords, device}, context);
          if (!r) return unexpected(r.error());
          if (json) {
            print_line(out, r->to_json_text(true));
          } else if (r->found && r->element) {
            out << r->message + "\n\n" + core_ui::to_json_text(*r->element, true) + "\n";
          } else {
            print_line(out, r->message);
          }
          return 0;
        } else if constexpr (std::is_same_v<T, UiScrollToFindArgs>) {
          auto r = run_tool(tools_ui::UiScrollToFindTool{args.id, args.text, args.content_desc, args.direction,
                                                         args.max_scrolls, args.scroll_duration, args.pause, device},
                            context);
          if (!r) return unexpected(r.error());
          print_line(out, json ? r->to_json_text(true) : r->message);
          // Giving up without finding the element also counts as a normal result, with status 1 as
          // in exists.
          return r->found ? 0 : 1;
        } else if constexpr (std::is_same_v<T, UiSwipeArgs>) {
          auto r = run_tool(tools_ui::UiSwipeTool{args.direction, args.duration, device}, context);
          if (!r) return unexpected(r.error());
          print_line(out, json ? r->to_json_text(true) : r->message);
          return 0;
        } else if constexpr (std::is_same_v<T, UiTapArgs>) {
          auto selector = tap_selector(args);
          if (!selector) return unexpected(selector.error());
          // Checked before the operations are opened, so a missing selector is reported without
          // them.
          if (!*selector) return unexpected(Error("Must provide one of: --id, --text, --content-desc, or --coords"));
          auto ops = open_operations(context);
          if (!ops) return unexpected(ops.error());
          // Two layers are unwrapped: the first star opens the Expected, the second the optional
          // that was just checked.
          auto r = ops->tap(device, **selector);
          if (!r) return unexpected(Error::from(r.error()));
          print_line(out, json ? core_ui::to_json_text(*r, true) : r->message);
          return 0;
        } else if constexpr (std::is_same_v<T, UiTypeArgs>) {
          // Stays empty when no field option is given; that is allowed here, while tap demands a
          // selector. Otherwise the id comes before the text match, and that before the content
          // description.
          std::optional<core_ui::UiSelector> target;
          if (args.id) {
            target = core_ui::UiSelector::resource_id(*args.id);
          } else if (args.text_match) {
            target = core_ui::UiSelector::text(*args.text_match);
          } else if (args.content_desc) {
            target = core_ui::UiSelector::content_desc(*args.content_desc);
          }
          // Text that can't be typed is refused before the operations are opened, so nothing has
          // been tapped, cleared or typed by then.
          if (auto refused = core_ui::refuse_untypable(args.text)) return unexpected(Error::from(*refused));
          auto ops = open_operations(context);
          if (!ops) return unexpected(ops.error());
          auto r = ops->type_text(device, args.text, target, args.clear, args.submit);
          if (!r) return unexpected(Error::from(r.error()));
          print_line(out, json ? core_ui::to_json_text(*r, true) : r->message);
          return 0;
        } else {
          // Makes this last branch exact: a new alternative in the variant without a branch of its
          // own fails to compile here instead of being run as a wait.
          static_assert(std::is_same_v<T, UiWaitArgs>);
          auto r = run_tool(tools_ui::UiWaitTool{args.id, args.text, args.content_desc, args.timeout, args.interval,
                                                 args.absent, device},
                            context);
          if (!r) return unexpected(r.error());
          print_line(out, json ? r->to_json_text(true) : r->message);
          return 0;
        }
      },
      command);
}

}  // namespace qlix_lib::commands::ui
