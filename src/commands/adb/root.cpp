// `adb root`: restarts the device's daemon as root, when the device allows it.
#include <ostream>

#include "adb/mod.h"
#include "commands/adb/shared.h"

namespace qlix_lib::commands::adb {

Expected<void, Error> cmd_root(core::Context& context) {
  auto backend = get_backend(context);
  if (!backend) return unexpected(backend.error());
  auto id = qlix_lib::adb::shell_checked(**backend, "su -c id");
  if (!id) return unexpected(Error("Root access not available: " + id.error().message()));
  if (id->find("uid=0") != std::string::npos) {
    context.out() << "adbd is already running as root\n" << std::flush;
    return {};
  }
  auto restart = qlix_lib::adb::shell_checked(**backend, "su -c 'setprop service.adb.root 1; stop adbd; start adbd'");
  if (!restart) return unexpected(Error("Failed to restart adbd as root: " + restart.error().message()));
  context.out() << "restarting adbd as root\n" << std::flush;
  return {};
}

}  // namespace qlix_lib::commands::adb
