// The `ui` group's command-line surface and the conversion of its parse
// matches into a `UiCommand`.
#include <limits>

#include "commands/ui/ui.h"
#include "commands/options.h"
#include "utils/text.h"

namespace qlix_lib::commands::ui {
namespace {

// Builds the `ui` subcommands from a table and gives each a UiCommand record that already holds
// the matching argument type. Helpers attach options straight to that record's fields, so parsing
// fills the record and no separate conversion is needed. After parsing, from_matches copies out
// the record of the subcommand that was used. The variant's alternative tells which subcommand it
// was, so it must be set before any option is bound.
struct SubcommandRow {
  const char* name;
  const char* about;
};

// Each name must also have a branch in `declare`: a row without one adds no subcommand and raises
// no error.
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

// The field stays empty unless the option is given, which lets the handler tell an absent option
// from one with an empty value. The help text is copied into a string here, so callers may pass
// the buffer of a temporary.
void text_option(CLI::App& sub, const char* name, std::optional<std::string>& field, const char* value_name,
                 const char* help) {
  const std::string text = help;
  sub.add_option(std::string(name), field, text)->type_name(value_name);
}

// The three element options shared by the finding subcommands.
template <typename Args>
void element_options(CLI::App& sub, Args& a, const char* verb) {
  // Works for any argument type with optional `id`, `text` and `content_desc` fields. The verb
  // starts each help line: "Check" gives "Check by visible text (case-insensitive)".
  const std::string v = verb;
  text_option(sub, "--id", a.id, "ID", (v + " by Android resource ID (supports partial match)").c_str());
  text_option(sub, "--text", a.text, "TEXT", (v + " by visible text (case-insensitive)").c_str());
  text_option(sub, "--content-desc", a.content_desc, "content-desc", (v + " by content-description").c_str());
}

// A number option: decimal digits (an optional leading "+"), within the
// type's range; anything else is a usage error.
template <typename T>
void number_option(CLI::App& sub, const char* name, T& field, const char* value_name, const char* help,
                   const char* fallback) {
  const std::string text = help;
  // The field's type picks the parser: std::uint32_t uses parse_u32, and any other type falls to
  // parse_u64. A field of a new width needs a branch of its own.
  auto parse = [](const std::string& value) -> std::optional<T> {
    if constexpr (std::is_same_v<T, std::uint32_t>) {
      return utils::parse_u32(value);
    } else {
      return utils::parse_u64(value);
    }
  };
  // No variable is bound here; the value is written by the `each` callback. The fallback is only
  // text for the help output, so the real default is the initial value in the argument struct, and
  // the two must be kept equal.
  sub.add_option(std::string(name), text)
      ->type_name(value_name)
      ->default_str(fallback)
      ->check(CLI::Validator(
          [parse](std::string& value) -> std::string {
            // An empty string means the value is accepted. For a 32-bit field 4294967295 passes,
            // while 4294967296 is refused with a message that names that upper limit.
            if (parse(value)) return {};
            return "Value " + value + " is not a decimal integer from 0 to " +
                   std::to_string(std::numeric_limits<T>::max());
          },
          "", "unsigned integer"))
      ->each([&field, parse](const std::string& value) {
        // Runs only once the check has passed, since validators are applied in the order they were
        // added. Parsing again is needed because the check hands on the text, not the number.
        if (auto v = parse(value)) field = *v;
      });
}

// Adds subcommand `name` to `parent`, filling an `Args` as it is parsed.
template <typename Args>
std::pair<CLI::App&, Args&> add_ui_command(CLI::App& parent, const SubcommandRow& row) {
  // Starting from Args{} puts the right alternative into the variant; without it the std::get
  // below would throw std::bad_variant_access.
  auto& sub = add_record_command<UiCommand>(parent, row.name, row.about, UiCommand(Args{}));
  // Both halves are references, so callers edit the stored record itself. They stay valid while
  // the subcommand lives and its record keeps this alternative.
  return {sub, std::get<Args>(sub.record)};
}

}  // namespace

void declare(CLI::App& ui_cmd) {
  for (const SubcommandRow& row : kSubcommands) {
    const std::string name = row.name;
    // This subcommand, `dump` and `list` take no options of their own; the type held in the record
    // is all the handler needs.
    if (name == "actions") {
      add_ui_command<UiActionsArgs>(ui_cmd, row);
    } else if (name == "dump") {
      add_ui_command<UiDumpArgs>(ui_cmd, row);
    } else if (name == "list") {
      add_ui_command<UiListArgs>(ui_cmd, row);
    } else if (name == "exists") {
      // The binding copies a pair of references, so `a` still names the stored record and not a
      // copy of it.
      auto [sub, a] = add_ui_command<UiExistsArgs>(ui_cmd, row);
      element_options(sub, a, "Check");
    } else if (name == "select") {
      auto [sub, a] = add_ui_command<UiSelectArgs>(ui_cmd, row);
      element_options(sub, a, "Query element");
      // Coordinates are kept as text at this stage. The handler parses them, so a malformed pair
      // is reported when the command runs and not as a usage error.
      text_option(sub, "--coords", a.coords, "COORDS", "Query element at coordinates: x,y (e.g., \"540,960\")");
    } else if (name == "scroll-to-find") {
      auto [sub, a] = add_ui_command<UiScrollToFindArgs>(ui_cmd, row);
      element_options(sub, a, "Find element");
      // Bound directly to the field as free text: the parser does not compare it with the four
      // listed words.
      sub.add_option("--direction", a.direction, "Scroll direction: up, down, left, right (default: down)")
          ->type_name("DIRECTION")
          ->default_str("down");
      number_option(sub, "--max-scrolls", a.max_scrolls, "MAX_SCROLLS",
                    "Maximum number of scrolls before giving up (default: 10)", "10");
      number_option(sub, "--scroll-duration", a.scroll_duration, "SCROLL_DURATION",
                    "Duration of each swipe in milliseconds (default: 300)", "300");
      number_option(sub, "--pause", a.pause, "PAUSE",
                    "Pause after each scroll in milliseconds (default: 0, the UI dump provides settling time)", "0");
    } else if (name == "swipe") {
      auto [sub, a] = add_ui_command<UiSwipeArgs>(ui_cmd, row);
      // A positional word, unlike the `--direction` option of scroll-to-find, and required, so no
      // default is shown.
      sub.add_option("direction", a.direction, "Swipe direction: up, down, left, right")
          ->type_name("DIRECTION")
          ->required();
      number_option(sub, "--duration", a.duration, "DURATION", "Duration of the swipe in milliseconds (default: 300)",
                    "300");
    } else if (name == "tap") {
      auto [sub, a] = add_ui_command<UiTapArgs>(ui_cmd, row);
      element_options(sub, a, "Tap element");
      text_option(sub, "--coords", a.coords, "COORDS", "Tap at direct coordinates: x,y (e.g., \"540,960\")");
    } else if (name == "type") {
      auto [sub, a] = add_ui_command<UiTypeArgs>(ui_cmd, row);
      sub.add_option("text", a.text, "The text to type")->type_name("TEXT")->required();
      text_option(sub, "--id", a.id, "ID", "Target field by resource ID (taps to focus first)");
      // Named `--text-match` because `text` is already the positional holding what is to be typed.
      text_option(sub, "--text-match", a.text_match, "text-match",
                  "Target field by visible text/hint (taps to focus first)");
      text_option(sub, "--content-desc", a.content_desc, "content-desc",
                  "Target field by content-description (taps to focus first)");
      add_switch(sub, "--clear", a.clear, "Clear existing text before typing");
      add_switch(sub, "--submit", a.submit, "Press Enter after typing");
    } else if (name == "wait") {
      auto [sub, a] = add_ui_command<UiWaitArgs>(ui_cmd, row);
      text_option(sub, "--id", a.id, "ID", "Wait for element by resource ID (supports partial match)");
      text_option(sub, "--text", a.text, "TEXT", "Wait for element by visible text (case-insensitive)");
      text_option(sub, "--content-desc", a.content_desc, "content-desc", "Wait for element by content-description");
      // The shown defaults, 10000 and 500, repeat the initial values of the fields; change them
      // together.
      number_option(sub, "--timeout", a.timeout, "TIMEOUT", "Timeout in milliseconds (default: 10000)", "10000");
      number_option(sub, "--interval", a.interval, "INTERVAL", "Polling interval in milliseconds (default: 500)",
                    "500");
      // Reverses the condition being waited for; the element options keep their meaning.
      add_switch(sub, "--absent", a.absent, "Wait for element to disappear instead of appear");
    }
  }
}

Expected<UiCommand, Error> from_matches(const CLI::App& ui_cmd) {
  const UiCommand* chosen = chosen_record<UiCommand>(ui_cmd);
  // The null case has to be caught before the copy below, which dereferences the pointer.
  if (chosen == nullptr) return unexpected(Error("'qlix ui' requires a subcommand but one was not provided"));
  // Returned by value, so the command can outlive the parser objects.
  return *chosen;
}

}  // namespace qlix_lib::commands::ui
