// `adb getprop`: one device property.
#include <ostream>

#include "commands/adb/shared.h"

namespace qlix_lib::commands::adb {

Expected<void, Error> cmd_getprop(const Getprop& c, const Device& device, const AdbIo& io) {
  auto backend = get_backend(io.context, device);
  if (!backend) return unexpected(backend.error());
  auto value = (*backend)->getprop(c.property);
  if (!value) return unexpected(bridge(value.error()));
  io.out << *value << "\n" << std::flush;
  return {};
}

}  // namespace qlix_lib::commands::adb
