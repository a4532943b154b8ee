// `app path`: the APK paths of an installed package, one a line.
#include <ostream>

#include "commands/app/shared.h"

namespace qlix_lib::commands::app {

Expected<void, Error> run_path(const AppCommand& command, const Device& device, const AppIo& io) {
  auto ops = direct_operations(io.context, device);
  if (!ops) return unexpected(ops.error());
  auto paths = ops->get_app_path(device, command.package);
  if (!paths) return unexpected(ops_failure(paths.error()));
  for (const std::string& p : *paths) io.out << p << "\n";
  return {};
}

}  // namespace qlix_lib::commands::app
