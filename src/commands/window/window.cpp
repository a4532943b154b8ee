#include "commands/window/window.h"

#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "commands/options.h"
#include "core/window.h"
#include "utils/text.h"

namespace qlix_lib::commands::window {

namespace ops = core::window;

void declare(CLI::App& window_cmd) {
  add_record_command(window_cmd, "list", "List all visible windows on the device", WindowCommand::List);
  add_record_command(window_cmd, "focus", "Show which window currently has focus", WindowCommand::Focus);
}

Expected<WindowCommand, Error> from_matches(const CLI::App& window_cmd) {
  const WindowCommand* chosen = chosen_record<WindowCommand>(window_cmd);
  if (chosen == nullptr) return unexpected(Error("a subcommand is required but one was not provided"));
  return *chosen;
}

Expected<void, Error> handle_window_command(WindowCommand command, core::Context& context) {
  const std::optional<std::string>& device = context.device();
  const OutputFormat format = context.format();
  std::ostream& out = context.out();
  auto made = ops::WindowOperations::make(context);
  if (!made) return unexpected(Error(made.error().message()));
  ops::WindowOperations& operations = made->with_default_device(device);

  if (command == WindowCommand::List) {
    auto list = operations.list_windows(device);
    if (!list) return unexpected(Error(list.error().message()));
    if (list->focus_unknown) {
      context.err() << "Warning: focus is unknown, the activity dump failed: " << utils::trim(*list->focus_unknown)
                    << "\n"
                    << std::flush;
    }
    if (format == OutputFormat::Json) {
      out << list->to_json().dump(2) << "\n";
    } else {
      ops::print_window_list(*list, out);
    }
    out << std::flush;
    return {};
  }

  auto focus = operations.get_focused_window(device);
  if (!focus) return unexpected(Error(focus.error().message()));
  if (format == OutputFormat::Json) {
    out << focus->to_json().dump(2) << "\n";
  } else {
    out << focus->message << "\n";
  }
  out << std::flush;
  return {};
}

}  // namespace qlix_lib::commands::window
