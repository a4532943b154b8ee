// `adb forward`: forwards a local port to the device.
#include <ostream>

#include "commands/adb/shared.h"

namespace qlix_lib::commands::adb {

Expected<void, Error> cmd_forward(const Forward& c, core::Context& context) {
  auto backend = get_backend(context);
  if (!backend) return unexpected(backend.error());
  auto r = (*backend)->forward(c.local, c.remote);
  if (!r) return unexpected(bridge(r.error()));
  // For "any free port" the port taken is what the user needs to know, as
  // the platform's own command prints it; otherwise the spec as given.
  if (*r) {
    context.out() << **r << "\n" << std::flush;
  } else {
    context.out() << c.local << "\n" << std::flush;
  }
  return {};
}

}  // namespace qlix_lib::commands::adb
