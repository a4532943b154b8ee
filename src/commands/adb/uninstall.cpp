// `adb uninstall`: removes a package from an attached device.
#include <ostream>

#include "commands/adb/shared.h"

namespace qlix_lib::commands::adb {

Expected<void, Error> cmd_uninstall(const Uninstall& c, core::Context& context) {
  auto backend = get_backend(context);
  if (!backend) return unexpected(backend.error());
  if (auto attached = require_attached_device(**backend); !attached) return attached;
  if (auto r = (*backend)->uninstall(c.package); !r) return unexpected(bridge(r.error()));
  context.out() << "Success\n" << std::flush;
  return {};
}

}  // namespace qlix_lib::commands::adb
