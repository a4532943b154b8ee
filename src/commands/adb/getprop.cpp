// `adb getprop`: one device property.
#include <ostream>

#include "commands/adb/shared.h"

namespace qlix_lib::commands::adb {

Expected<void, Error> cmd_getprop(const Getprop& c, core::Context& context) {
  auto backend = get_backend(context);
  if (!backend) return unexpected(backend.error());
  auto value = (*backend)->getprop(c.property);
  if (!value) return unexpected(bridge(value.error()));
  context.out() << *value << "\n" << std::flush;
  return {};
}

}  // namespace qlix_lib::commands::adb
