// The `ui` group's command-line surface and the conversion of its parse
// matches into a `UiCommand`.
#include <limits>

#include "commands/ui/ui.h"
#include "commands/options.h"
#include "utils/text.h"

namespace qlix_lib::commands::ui {
namespace {

struct SubcommandRow {
  const char* name;
  const char* about;
};

constexpr SubcommandRow kSubcommands[] = {
    {"actions", "List actionable UI elements (clickable, scrollable, checkable) on screen"},
    {"dump", "Dump the UI element hierarchy from the device"},
    {"list", "Flat list of all interactable UI elements with their properties"},
    {"exists", "Check if a UI element exists on screen"},
    {"select", "Query detailed properties of a UI element"},
    {"scroll-to-find", "Scroll until a target element appears on screen"},
    {"swipe", "Swipe in a direction (up, down, left, right)"},
    {"tap", "Tap a UI element by resource-id, text, or coordinates"},
    {"type", "Type text into a UI field"},
    {"wait", "Wait for a UI element to appear (or disappear) with timeout"},
};

void text_option(CLI::App& sub, const char* name, const char* value_name, const char* help) {
  const std::string text = help;
  sub.add_option(std::string(name), text)->type_name(value_name);
}

// A number option: decimal digits (an optional leading "+"), within the
// type's range; anything else is a usage error.
template <typename T>
void number_option(CLI::App& sub, const char* name, const char* value_name, const char* help, const char* fallback) {
  const std::string text = help;
  sub.add_option(std::string(name), text)
      ->type_name(value_name)
      ->default_str(fallback)
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            const bool ok = std::is_same_v<T, std::uint32_t> ? utils::parse_u32(value).has_value()
                                                             : utils::parse_u64(value).has_value();
            if (ok) return {};
            return "Value " + value + " is not a decimal integer from 0 to " +
                   std::to_string(std::numeric_limits<T>::max());
          },
          "", "unsigned integer"));
}

template <typename T>
Expected<T, Error> number_of(const CLI::App& sub, const char* name, T fallback) {
  const std::optional<std::string> text = text_of(sub, name);
  if (!text) return fallback;
  if constexpr (std::is_same_v<T, std::uint32_t>) {
    if (auto v = utils::parse_u32(*text)) return *v;
  } else {
    if (auto v = utils::parse_u64(*text)) return *v;
  }
  return unexpected(Error("invalid value '" + *text + "' for '" + std::string(name) + "'"));
}

}  // namespace

void declare(CLI::App& ui_cmd) {
  for (const SubcommandRow& row : kSubcommands) {
    CLI::App& sub = *ui_cmd.add_subcommand(row.name, row.about);
    const std::string name = row.name;
    if (name == "exists") {
      text_option(sub, "--id", "ID", "Check by Android resource ID (supports partial match)");
      text_option(sub, "--text", "TEXT", "Check by visible text (case-insensitive)");
      text_option(sub, "--content-desc", "content-desc", "Check by content-description");
    } else if (name == "select") {
      text_option(sub, "--id", "ID", "Query element by Android resource ID (supports partial match)");
      text_option(sub, "--text", "TEXT", "Query element by visible text (case-insensitive)");
      text_option(sub, "--content-desc", "content-desc", "Query element by content-description");
      text_option(sub, "--coords", "COORDS", "Query element at coordinates: x,y (e.g., \"540,960\")");
    } else if (name == "scroll-to-find") {
      text_option(sub, "--id", "ID", "Find element by Android resource ID (supports partial match)");
      text_option(sub, "--text", "TEXT", "Find element by visible text (case-insensitive)");
      text_option(sub, "--content-desc", "content-desc", "Find element by content-description");
      sub.add_option("--direction", "Scroll direction: up, down, left, right (default: down)")
          ->type_name("DIRECTION")
          ->default_str("down");
      number_option<std::uint32_t>(sub, "--max-scrolls", "MAX_SCROLLS",
                                   "Maximum number of scrolls before giving up (default: 10)", "10");
      number_option<std::uint32_t>(sub, "--scroll-duration", "SCROLL_DURATION",
                                   "Duration of each swipe in milliseconds (default: 300)", "300");
      number_option<std::uint64_t>(
          sub, "--pause", "PAUSE",
          "Pause after each scroll in milliseconds (default: 0, the UI dump provides settling time)", "0");
    } else if (name == "swipe") {
      sub.add_option("direction", "Swipe direction: up, down, left, right")->type_name("DIRECTION")->required();
      number_option<std::uint32_t>(sub, "--duration", "DURATION", "Duration of the swipe in milliseconds (default: 300)",
                                   "300");
    } else if (name == "tap") {
      text_option(sub, "--id", "ID", "Tap element by Android resource ID (supports partial match)");
      text_option(sub, "--text", "TEXT", "Tap element by visible text (case-insensitive)");
      text_option(sub, "--content-desc", "content-desc", "Tap element by content-description");
      text_option(sub, "--coords", "COORDS", "Tap at direct coordinates: x,y (e.g., \"540,960\")");
    } else if (name == "type") {
      sub.add_option("text", "The text to type")->type_name("TEXT")->required();
      text_option(sub, "--id", "ID", "Target field by resource ID (taps to focus first)");
      text_option(sub, "--text-match", "text-match", "Target field by visible text/hint (taps to focus first)");
      text_option(sub, "--content-desc", "content-desc", "Target field by content-description (taps to focus first)");
      add_switch(sub, "--clear", "Clear existing text before typing");
      add_switch(sub, "--submit", "Press Enter after typing");
    } else if (name == "wait") {
      text_option(sub, "--id", "ID", "Wait for element by resource ID (supports partial match)");
      text_option(sub, "--text", "TEXT", "Wait for element by visible text (case-insensitive)");
      text_option(sub, "--content-desc", "content-desc", "Wait for element by content-description");
      number_option<std::uint64_t>(sub, "--timeout", "TIMEOUT", "Timeout in milliseconds (default: 10000)", "10000");
      number_option<std::uint64_t>(sub, "--interval", "INTERVAL", "Polling interval in milliseconds (default: 500)",
                                   "500");
      add_switch(sub, "--absent", "Wait for element to disappear instead of appear");
    }
  }
}

Expected<UiCommand, Error> from_matches(const CLI::App& ui_cmd) {
  for (const CLI::App* chosen : ui_cmd.get_subcommands()) {
    const CLI::App& sub = *chosen;
    const std::string name = sub.get_name();
    if (name == "actions") return UiCommand(UiActionsArgs{});
    if (name == "dump") return UiCommand(UiDumpArgs{});
    if (name == "list") return UiCommand(UiListArgs{});
    if (name == "exists") {
      return UiCommand(UiExistsArgs{text_of(sub, "--id"), text_of(sub, "--text"), text_of(sub, "--content-desc")});
    }
    if (name == "select") {
      return UiCommand(UiSelectArgs{text_of(sub, "--id"), text_of(sub, "--text"), text_of(sub, "--content-desc"),
                                    text_of(sub, "--coords")});
    }
    if (name == "scroll-to-find") {
      UiScrollToFindArgs a;
      a.id = text_of(sub, "--id");
      a.text = text_of(sub, "--text");
      a.content_desc = text_of(sub, "--content-desc");
      a.direction = text_of(sub, "--direction").value_or("down");
      auto max = number_of<std::uint32_t>(sub, "--max-scrolls", 10);
      auto duration = number_of<std::uint32_t>(sub, "--scroll-duration", 300);
      auto pause = number_of<std::uint64_t>(sub, "--pause", 0);
      if (!max) return unexpected(max.error());
      if (!duration) return unexpected(duration.error());
      if (!pause) return unexpected(pause.error());
      a.max_scrolls = *max;
      a.scroll_duration = *duration;
      a.pause = *pause;
      return UiCommand(std::move(a));
    }
    if (name == "swipe") {
      auto direction = text_of(sub, "direction");
      if (!direction) return unexpected(Error("the required argument <DIRECTION> was not provided"));
      auto duration = number_of<std::uint32_t>(sub, "--duration", 300);
      if (!duration) return unexpected(duration.error());
      return UiCommand(UiSwipeArgs{*direction, *duration});
    }
    if (name == "tap") {
      return UiCommand(UiTapArgs{text_of(sub, "--id"), text_of(sub, "--text"), text_of(sub, "--content-desc"),
                                 text_of(sub, "--coords")});
    }
    if (name == "type") {
      auto text = text_of(sub, "text");
      if (!text) return unexpected(Error("the required argument <TEXT> was not provided"));
      return UiCommand(UiTypeArgs{*text, text_of(sub, "--id"), text_of(sub, "--text-match"),
                                  text_of(sub, "--content-desc"), flag(sub, "--clear"), flag(sub, "--submit")});
    }
    if (name == "wait") {
      UiWaitArgs a;
      a.id = text_of(sub, "--id");
      a.text = text_of(sub, "--text");
      a.content_desc = text_of(sub, "--content-desc");
      auto timeout = number_of<std::uint64_t>(sub, "--timeout", 10000);
      auto interval = number_of<std::uint64_t>(sub, "--interval", 500);
      if (!timeout) return unexpected(timeout.error());
      if (!interval) return unexpected(interval.error());
      a.timeout = *timeout;
      a.interval = *interval;
      a.absent = flag(sub, "--absent");
      return UiCommand(std::move(a));
    }
  }
  return unexpected(Error("'qlix ui' requires a subcommand but one was not provided"));
}

}  // namespace qlix_lib::commands::ui
