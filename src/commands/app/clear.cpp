// `app clear`: clears a package's data through the agent's clear tool.
#include <ostream>

#include "commands/app/shared.h"
#include "tools/app.h"

namespace qlix_lib::commands::app {

Expected<void, Error> run_clear(const AppCommand& command, core::Context& context) {
  auto cleared = run_app_tool(tools::app::AppClearTool{command.package, context.device()}, context);
  if (!cleared) return unexpected(cleared.error());
  if (context.format() == OutputFormat::Json) print_json(context.out(), cleared->to_json());
  context.err() << "\u2713 Cleared data for " << command.package << "\n";
  return {};
}

}  // namespace qlix_lib::commands::app
