// `adb version`: qlix's own version under the bridge's name.
#include <ostream>

#include "commands/adb/shared.h"

namespace qlix_lib::commands::adb {

Expected<void, Error> cmd_version(core::Context& context) {
  context.out() << "qlix version " << QLIX_VERSION << "\nSorvane Debug Bridge - ADB-compatible interface\n"
                << std::flush;
  return {};
}

}  // namespace qlix_lib::commands::adb
