// `adb reboot`: restarts the device, into a mode when one is named.
#include "commands/adb/shared.h"

namespace qlix_lib::commands::adb {

Expected<void, Error> cmd_reboot(const Reboot& c, core::Context& context) {
  auto backend = get_backend(context);
  if (!backend) return unexpected(backend.error());
  if (auto r = (*backend)->reboot(c.mode); !r) return unexpected(bridge(r.error()));
  return {};
}

}  // namespace qlix_lib::commands::adb
