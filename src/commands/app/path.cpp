// `app path`: the APK paths of an installed package, one a line.
#include <ostream>

#include "commands/app/shared.h"

namespace qlix_lib::commands::app {

Expected<void, Error> run_path(const AppCommand& command, core::Context& context) {
  auto ops = direct_operations(context);
  if (!ops) return unexpected(ops.error());
  auto paths = ops->get_app_path(context.device(), command.package);
  if (!paths) return unexpected(ops_failure(paths.error()));
  for (const std::string& p : *paths) context.out() << p << "\n";
  return {};
}

}  // namespace qlix_lib::commands::app
