// `app uninstall`: removes a package through the agent's uninstall tool.
#include <ostream>

#include "commands/app/shared.h"
#include "tools/app.h"

namespace qlix_lib::commands::app {

Expected<void, Error> run_uninstall(const AppCommand& command, core::Context& context) {
  context.err() << "Uninstalling " << command.package << "..." << std::endl;
  auto removed = run_app_tool(
      tools::app::AppUninstallTool{command.package, context.device(), command.keep_data}, context);
  if (!removed) return unexpected(removed.error());
  if (!removed->success) return unexpected(Error("Uninstall failed: " + removed->message));
  if (context.format() == OutputFormat::Json) print_json(context.out(), removed->to_json());
  context.err() << "\u2713 Uninstall successful\n";
  return {};
}

}  // namespace qlix_lib::commands::app
