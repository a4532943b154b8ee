// The `window` command group: the headset's application windows (system
// shell panels left out) and the activity that has the focus.
#pragma once

#include "core/context.h"
#include "utils/cli_fwd.h"
#include "utils/error.h"
#include "utils/output.h"

namespace qlix_lib::commands::window {

using utils::output::OutputFormat;

// Window management subcommands.
enum class WindowCommand { List, Focus };

void declare(CLI::App& window_cmd);
[[nodiscard]] Expected<WindowCommand, Error> from_matches(const CLI::App& window_cmd);

// Runs on the context's device, or, without one, on the bridge's own choice
// (the stored default device is not used), printing to the context's output.
// JSON prints the result record; the other formats print the list or the
// focus message.
[[nodiscard]] Expected<void, Error> handle_window_command(WindowCommand command, core::Context& context);

}  // namespace qlix_lib::commands::window
