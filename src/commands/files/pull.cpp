// `files pull`: copies a device file to this computer.
#include <ostream>

#include "commands/files/shared.h"

namespace qlix_lib::commands::files {

Expected<void, Error> run_pull(const FilesCommand& command, core::Context& context) {
  auto ops = operations(context);
  if (!ops) return unexpected(ops.error());
  std::ostream& out = context.out();
  out << "Pulling " << command.remote_path << " to " << command.local_path << "..." << std::endl;
  auto pulled = ops->pull_file(command.remote_path, command.local_path);
  if (!pulled) return unexpected(failed("Failed to pull file", pulled.error()));
  out << "Downloaded: " << pulled->local_path << " (" << size_text(pulled->size) << ")\n";
  return {};
}

}  // namespace qlix_lib::commands::files
