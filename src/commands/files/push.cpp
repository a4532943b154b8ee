// `files push`: copies a file of this computer to the device.
#include <filesystem>
#include <ostream>
#include <system_error>

#include "commands/files/shared.h"
#include "utils/platform.h"

namespace qlix_lib::commands::files {

Expected<void, Error> check_push_source(const FilesCommand& command) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::status(command.local_path, ec)) || ec) {
    return unexpected(Error("Local file not found: " + command.local_path));
  }
  if (const auto special = utils::platform::find_special_file(command.local_path)) {
    return unexpected(Error(special->string() + " is not a regular file"));
  }
  return {};
}

Expected<void, Error> run_push(const FilesCommand& command, core::Context& context) {
  auto ops = operations(context);
  if (!ops) return unexpected(ops.error());
  std::ostream& out = context.out();
  out << "Pushing " << command.local_path << " to " << command.remote_path << "..." << std::endl;
  auto pushed = ops->push_file(command.local_path, command.remote_path);
  if (!pushed) return unexpected(failed("Failed to push file", pushed.error()));
  out << "Uploaded: " << pushed->remote_path << " (" << size_text(pushed->size) << ")\n";
  return {};
}

}  // namespace qlix_lib::commands::files
