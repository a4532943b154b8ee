// `app launch`: starts a package, or one of its activities, through the
// agent's launch tool.
#include <ostream>

#include "commands/app/shared.h"
#include "mcp/tools/app.h"

namespace qlix_lib::commands::app {

Expected<void, Error> run_launch(const AppCommand& command, const Device& device, const AppIo& io) {
  auto launched = qlix_tool_runtime::run_tool(tools::app::AppLaunchTool{command.package, device, command.activity},
                                              io.context);
  if (!launched) return unexpected(launched.error());
  if (command.activity) {
    io.err << "\u2713 Launched " << command.package << "/" << *command.activity << "\n";
  } else {
    io.err << "\u2713 Launched " << command.package << "\n";
  }
  return {};
}

}  // namespace qlix_lib::commands::app
