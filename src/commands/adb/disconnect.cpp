// `adb disconnect`: drops one network device, or all of them.
#include <ostream>

#include "commands/adb/shared.h"

namespace qlix_lib::commands::adb {

Expected<void, Error> cmd_disconnect(const Disconnect& c, core::Context& context) {
  auto backend = unbound_backend(context);
  if (!backend) return unexpected(backend.error());
  auto text = (*backend)->disconnect(c.address);
  if (!text) return unexpected(bridge(text.error()));
  context.out() << *text << "\n" << std::flush;
  return {};
}

}  // namespace qlix_lib::commands::adb
