// `app install`: installs an APK through the agent's install tool.
#include <ostream>

#include "commands/app/shared.h"
#include "tools/app.h"

namespace qlix_lib::commands::app {

Expected<void, Error> run_install(const AppCommand& command, core::Context& context) {
  context.err() << "Installing " << command.apk << "..." << std::endl;
  auto installed = run_app_tool(
      tools::app::AppInstallTool{command.apk, context.device(), command.grant_permissions, command.replace,
                                 command.downgrade},
      context);
  if (!installed) return unexpected(installed.error());
  if (!installed->success) return unexpected(Error("Installation failed: " + installed->message));
  if (context.format() == OutputFormat::Json) print_json(context.out(), installed->to_json());
  context.err() << "\u2713 Installation successful\n";
  return {};
}

}  // namespace qlix_lib::commands::app
