// `files rm`: deletes a device path.
#include <ostream>

#include "commands/files/shared.h"

namespace qlix_lib::commands::files {

Expected<void, Error> run_rm(const FilesCommand& command, core::Context& context) {
  auto ops = operations(context);
  if (!ops) return unexpected(ops.error());
  std::ostream& out = context.out();
  auto deleted = ops->delete_file(command.path, command.recursive);
  if (!deleted) return unexpected(failed("Failed to delete file", deleted.error()));
  out << *deleted << "\n";
  return {};
}

}  // namespace qlix_lib::commands::files
