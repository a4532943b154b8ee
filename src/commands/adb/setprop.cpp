// `adb setprop`: sets one device property.
#include "commands/adb/shared.h"

namespace qlix_lib::commands::adb {

Expected<void, Error> cmd_setprop(const Setprop& c, core::Context& context) {
  auto backend = get_backend(context);
  if (!backend) return unexpected(backend.error());
  if (auto r = (*backend)->setprop(c.property, c.value); !r) return unexpected(bridge(r.error()));
  return {};
}

}  // namespace qlix_lib::commands::adb
