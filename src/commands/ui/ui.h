// The `ui` command group: ten subcommands that read the headset's screen
// (`actions`, `dump`, `list`), query it (`exists`, `select`, `wait`) and act
// on it (`scroll-to-find`, `swipe`, `tap`, `type`).
//
// Seven subcommands run the same UI tools that agents call; `list`, `tap`
// and `type` call the UI operations directly and choose their selector by
// their own rule (the first given of id, text, content description,
// coordinates; later ones are ignored). Results go to standard output as
// text lines, or as JSON in JSON mode; errors are returned to the
// dispatcher. `exists` and `scroll-to-find` end with exit status 1 when the
// element is not there, after printing their result.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>

#include "core/context.h"
#include "core/ui/model.h"
#include "utils/cli_fwd.h"
#include "utils/error.h"
#include "utils/output.h"

namespace qlix_lib::commands::ui {

using utils::output::OutputFormat;

struct UiActionsArgs {
  bool operator==(const UiActionsArgs&) const = default;
};
struct UiDumpArgs {
  bool operator==(const UiDumpArgs&) const = default;
};
struct UiListArgs {
  bool operator==(const UiListArgs&) const = default;
};
struct UiExistsArgs {
  std::optional<std::string> id, text, content_desc;
  bool operator==(const UiExistsArgs&) const = default;
};
struct UiSelectArgs {
  std::optional<std::string> id, text, content_desc, coords;
  bool operator==(const UiSelectArgs&) const = default;
};
struct UiScrollToFindArgs {
  std::optional<std::string> id, text, content_desc;
  std::string direction = "down";
  std::uint32_t max_scrolls = 10;
  std::uint32_t scroll_duration = 300;
  std::uint64_t pause = 0;
  bool operator==(const UiScrollToFindArgs&) const = default;
};
struct UiSwipeArgs {
  std::string direction;
  std::uint32_t duration = 300;
  bool operator==(const UiSwipeArgs&) const = default;
};
struct UiTapArgs {
  std::optional<std::string> id, text, content_desc, coords;
  bool operator==(const UiTapArgs&) const = default;
};
struct UiTypeArgs {
  std::string text;
  std::optional<std::string> id, text_match, content_desc;
  bool clear = false;
  bool submit = false;
  bool operator==(const UiTypeArgs&) const = default;
};
struct UiWaitArgs {
  std::optional<std::string> id, text, content_desc;
  std::uint64_t timeout = 10000;
  std::uint64_t interval = 500;
  bool absent = false;
  bool operator==(const UiWaitArgs&) const = default;
};

// One parsed `ui` subcommand, in declaration (and help) order.
using UiCommand = std::variant<UiActionsArgs, UiDumpArgs, UiListArgs, UiExistsArgs, UiSelectArgs, UiScrollToFindArgs,
                               UiSwipeArgs, UiTapArgs, UiTypeArgs, UiWaitArgs>;

// Adds the ten subcommands with their options to the `ui` command.
void declare(CLI::App& ui_cmd);
// The command value of the chosen subcommand; a usage error when none was
// chosen.
[[nodiscard]] Expected<UiCommand, Error> from_matches(const CLI::App& ui_cmd);

// "x,y" with blanks allowed around each number: the point, or "Coords must
// be in 'x,y' format (e.g., '540,960')", or "Invalid x coordinate" /
// "Invalid y coordinate" with the number's parsing failure as the cause.
[[nodiscard]] Expected<core::ui::Point, Error> parse_coords(const std::string& text);

// Runs the subcommand on the context's device and prints its result to the
// context's output in its format. Returns the exit status (0, or 1 when
// `exists` / `scroll-to-find` did not find the element) or the error.
[[nodiscard]] Expected<int, Error> handle_ui_command(const UiCommand& command, core::Context& context);

}  // namespace qlix_lib::commands::ui
