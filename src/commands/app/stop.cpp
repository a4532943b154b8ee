// `app stop`: force-stops a package through the agent's stop tool.
#include <ostream>

#include "commands/app/shared.h"
#include "tools/app.h"

namespace qlix_lib::commands::app {

Expected<void, Error> run_stop(const AppCommand& command, core::Context& context) {
  auto stopped = run_app_tool(tools::app::AppStopTool{command.package, context.device()}, context);
  if (!stopped) return unexpected(stopped.error());
  if (context.format() == OutputFormat::Json) print_json(context.out(), stopped->to_json());
  context.err() << "\u2713 Stopped " << command.package << "\n";
  return {};
}

}  // namespace qlix_lib::commands::app
