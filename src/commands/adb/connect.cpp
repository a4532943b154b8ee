// `adb connect`: connects to a device over the network (port 5555 unless given).
#include <ostream>

#include "commands/adb/shared.h"

namespace qlix_lib::commands::adb {

Expected<void, Error> cmd_connect(const Connect& c, core::Context& context) {
  auto backend = unbound_backend(context);
  if (!backend) return unexpected(backend.error());
  const std::string address = c.address.find(':') == std::string::npos ? c.address + ":5555" : c.address;
  auto text = (*backend)->connect(address);
  if (!text) return unexpected(bridge(text.error()));
  context.out() << *text << "\n" << std::flush;
  return {};
}

}  // namespace qlix_lib::commands::adb
