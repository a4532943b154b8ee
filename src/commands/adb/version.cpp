// `adb version`: qlix's own version under the bridge's name, the same text
// as `qlix --version` gives.
#include <ostream>

#include "commands/adb/shared.h"
#include "main/entry.h"

namespace qlix_lib::commands::adb {

Expected<void, Error> cmd_version(core::Context& context) {
  context.out() << "qlix version " << display_version() << "\nSorvane Debug Bridge - ADB-compatible interface\n"
                << std::flush;
  return {};
}

}  // namespace qlix_lib::commands::adb
