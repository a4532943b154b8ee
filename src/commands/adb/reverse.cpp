// `adb reverse`: forwards a device port to this computer.
#include <ostream>

#include "commands/adb/shared.h"

namespace qlix_lib::commands::adb {

Expected<void, Error> cmd_reverse(const Reverse& c, core::Context& context) {
  auto backend = get_backend(context);
  if (!backend) return unexpected(backend.error());
  if (auto r = (*backend)->reverse(c.remote, c.local); !r) return unexpected(bridge(r.error()));
  context.out() << c.remote << "\n" << std::flush;
  return {};
}

}  // namespace qlix_lib::commands::adb
