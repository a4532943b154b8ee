// `files rm`: deletes a device path.
#include <ostream>

#include "commands/files/shared.h"

namespace qlix_lib::commands::files {

Expected<void, Error> run_rm(const FilesCommand& command, FileOperations& ops, std::ostream& out) {
  auto deleted = ops.delete_file(command.path, command.recursive);
  if (!deleted) return unexpected(failed("Failed to delete file", deleted.error()));
  out << *deleted << "\n";
  return {};
}

}  // namespace qlix_lib::commands::files
