// `adb shell` and the top-level `shell`: one command line run by the device shell.
#include <ostream>

#include "commands/adb/shared.h"

namespace qlix_lib::commands::adb {

Expected<void, Error> cmd_shell(const Shell& c, core::Context& context) {
  auto backend = get_backend(context);
  if (!backend) return unexpected(backend.error());
  if (c.commands.empty()) {
    return unexpected(Error("Interactive shell is not supported. Please provide a command, e.g.: qlix adb shell ls"));
  }
  // The words form the command line as typed: running it is the point.
  std::string line;
  for (const std::string& w : c.commands) {
    if (!line.empty()) line += ' ';
    line += w;
  }
  // The device's output goes out exactly as it came, each stream to its own,
  // and the command's exit status becomes ours.
  auto out = (*backend)->execute({"shell", line});
  if (!out) return unexpected(bridge(out.error()));
  context.out() << out->stdout_data << std::flush;
  context.err() << out->stderr_data << std::flush;
  if (!out->success()) {
    return unexpected(Error::reported("Command failed with exit code: " + std::to_string(out->status), out->status));
  }
  return {};
}

}  // namespace qlix_lib::commands::adb
