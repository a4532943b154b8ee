// `adb forward`: forwards a local port to the device.
#include <ostream>

#include "commands/adb/shared.h"

namespace qlix_lib::commands::adb {

Expected<void, Error> cmd_forward(const Forward& c, core::Context& context) {
  auto backend = get_backend(context);
  if (!backend) return unexpected(backend.error());
  if (auto r = (*backend)->forward(c.local, c.remote); !r) return unexpected(bridge(r.error()));
  context.out() << c.local << "\n" << std::flush;
  return {};
}

}  // namespace qlix_lib::commands::adb
