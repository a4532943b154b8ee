// `adb push`: copies a local file to the device.
#include <ostream>

#include "commands/adb/shared.h"

namespace qlix_lib::commands::adb {

Expected<void, Error> cmd_push(const Push& c, core::Context& context) {
  if (!local_path_exists(c.local)) return unexpected(Error("Local file not found: " + c.local));
  auto backend = get_backend(context);
  if (!backend) return unexpected(backend.error());
  if (auto r = (*backend)->push(c.local, c.remote); !r) return unexpected(bridge(r.error()));
  context.out() << "1 file pushed. " << c.local << " -> " << c.remote << "\n" << std::flush;
  return {};
}

}  // namespace qlix_lib::commands::adb
