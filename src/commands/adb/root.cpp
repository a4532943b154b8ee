// `adb root`: restarts the device's daemon as root, when the device allows it.
#include <chrono>
#include <ostream>
#include <string>

#include "adb/mod.h"
#include "commands/adb/shared.h"
#include "utils/runtime.h"
#include "utils/text.h"

namespace qlix_lib::commands::adb {

namespace {

// The first line of what `id` printed, for a message.
std::string first_line(const std::string& text) {
  auto end = text.find('\n');
  return end == std::string::npos ? text : text.substr(0, end);
}

bool runs_as_root(const std::string& id) { return id.rfind("uid=0(", 0) == 0 || id.rfind("uid=0 ", 0) == 0; }

}  // namespace

Expected<void, Error> cmd_root(core::Context& context) {
  auto backend = get_backend(context);
  if (!backend) return unexpected(backend.error());
  // What the daemon's own shell runs as: `su` would answer for itself.
  auto id = qlix_lib::adb::shell_checked(**backend, "id");
  if (!id) return unexpected(Error("Could not read what adbd runs as: " + id.error().message()));
  if (runs_as_root(*id)) {
    context.out() << "adbd is already running as root\n" << std::flush;
    return {};
  }
  // The restart stops the daemon that runs it: on a headset its stream ends
  // without an exit status, also when the connection drops. That is the
  // restart happening; su's own refusal is a status other than 0.
  auto restart = (*backend)->execute({"shell", "su -c 'setprop service.adb.root 1; stop adbd; start adbd'"});
  if (!restart) return unexpected(Error("Root access not available: " + restart.error().message()));
  if (!restart->cut && !restart->success()) {
    return unexpected(
        Error("Root access not available: " + qlix_lib::adb::AdbError::command_failed(restart->words()).message()));
  }
  // The restart may drop the connection, as a real daemon restart does (the
  // check cannot run, or its stream is cut), and the daemon that was asked
  // to stop may still answer the first check as the shell user: the check is
  // tried again until the daemon answers as root, for a bounded time. Only a
  // whole answer of root is the restart done; at the bound the last answer
  // is the failure's words.
  constexpr auto kComeBack = std::chrono::seconds(20);
  constexpr auto kBetween = std::chrono::milliseconds(250);
  const auto deadline = std::chrono::steady_clock::now() + kComeBack;
  for (;;) {
    auto after = (*backend)->execute({"shell", "id"});
    std::string last;
    if (after && !after->cut) {
      if (!after->success()) {
        return unexpected(Error("Could not read what adbd runs as after its restart: " + after->words()));
      }
      const std::string now = utils::lossy_utf8(after->stdout_data);
      if (runs_as_root(now)) break;
      last = "Failed to restart adbd as root: it still runs as " + first_line(now);
    } else {
      last = "adbd was asked to restart as root, but it could not be confirmed: " +
             (after ? std::string("the check of what it runs as was cut off") : after.error().message());
    }
    if (std::chrono::steady_clock::now() >= deadline || !utils::sleep_for(kBetween, context.stop_token())) {
      return unexpected(Error(last));
    }
  }
  context.out() << "restarting adbd as root\n" << std::flush;
  return {};
}

}  // namespace qlix_lib::commands::adb
