// `adb install`: installs a local APK on an attached device.
#include <ostream>

#include "commands/adb/shared.h"

namespace qlix_lib::commands::adb {

Expected<void, Error> cmd_install(const Install& c, core::Context& context) {
  if (!local_path_exists(c.path)) return unexpected(Error("APK file not found: " + c.path));
  auto backend = get_backend(context);
  if (!backend) return unexpected(backend.error());
  if (auto attached = require_attached_device(**backend); !attached) return attached;
  if (auto r = (*backend)->install(c.path); !r) return unexpected(bridge(r.error()));
  context.out() << "Success\n" << std::flush;
  return {};
}

}  // namespace qlix_lib::commands::adb
