// `adb shell` and the top-level `shell`: one command line run by the device shell.
#include <unistd.h>

#include <ostream>
#include <stop_token>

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
  // The device's output goes out exactly as it comes, as it comes, each
  // stream to its own, and the command's exit status becomes ours. Nothing
  // is kept, so `top`, `logcat` or `tail -f` show at once and a large
  // output takes no more memory than a small one. A closed standard output
  // ends the run quietly; Ctrl-C or SIGTERM (the runtime's stop) ends it as
  // an interrupted command.
  std::stop_source stop;
  std::stop_callback forward_stop(context.stop_token(), [&stop] { stop.request_stop(); });
  qlix_lib::adb::OpLimits limits;
  limits.stop = stop.get_token();
  auto pass = [&stop](std::ostream& to) {
    return [&stop, &to](std::string_view chunk) {
      to.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      to.flush();
      if (!to) stop.request_stop();
    };
  };
  qlix_lib::adb::OutputSinks sinks{pass(context.out()), pass(context.err())};
  // What is piped or redirected into us is the device command's input, as
  // the platform's own shell command passes it; a terminal is not read
  // (the command gets a closed input, as before).
  const auto input = ::isatty(STDIN_FILENO) == 1 ? qlix_lib::adb::StreamInput::None
                                                 : qlix_lib::adb::StreamInput::OurStdin;
  auto ended = (*backend)->shell_stream(line, sinks, limits, input);
  if (context.stop_token().stop_requested()) return unexpected(Error("Interrupted"));
  if (!ended) {
    if (stop.stop_requested()) return {};
    return unexpected(bridge(ended.error()));
  }
  // A stream cut before the command's end: the backend has said so on
  // standard error; the status is 255 on both backends, whatever the adb
  // program's own status was.
  if (ended->cut) {
    return unexpected(Error::reported("Command output may be incomplete: the shell stream was cut", 255));
  }
  if (!ended->success()) {
    return unexpected(Error::reported("Command failed with exit code: " + std::to_string(ended->status), ended->status));
  }
  return {};
}

}  // namespace qlix_lib::commands::adb
