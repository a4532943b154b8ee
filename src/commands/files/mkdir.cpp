// `files mkdir`: creates a device directory, with its parents.
#include <ostream>

#include "commands/files/shared.h"

namespace qlix_lib::commands::files {

Expected<void, Error> run_mkdir(const FilesCommand& command, core::Context& context) {
  auto ops = operations(context);
  if (!ops) return unexpected(ops.error());
  std::ostream& out = context.out();
  auto created = ops->create_directory(command.path, command.parents);
  if (!created) return unexpected(failed("Failed to create directory", created.error()));
  out << *created << "\n";
  return {};
}

}  // namespace qlix_lib::commands::files
