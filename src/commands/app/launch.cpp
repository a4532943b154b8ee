// `app launch`: starts a package, or one of its activities, through the
// agent's launch tool.
#include <ostream>

#include "commands/app/shared.h"
#include "tools/app.h"

namespace qlix_lib::commands::app {

Expected<void, Error> run_launch(const AppCommand& command, core::Context& context) {
  auto launched = run_app_tool(
      tools::app::AppLaunchTool{command.package, context.device(), command.activity}, context);
  if (!launched) return unexpected(launched.error());
  if (context.format() == OutputFormat::Json) print_json(context.out(), launched->to_json());
  if (command.activity) {
    context.err() << "\u2713 Launched " << command.package << "/" << *command.activity << "\n";
  } else {
    context.err() << "\u2713 Launched " << command.package << "\n";
  }
  return {};
}

}  // namespace qlix_lib::commands::app
