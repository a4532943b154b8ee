// `adb pull`: copies a device file here (by default into the current folder).
#include <ostream>

#include "commands/adb/shared.h"

namespace qlix_lib::commands::adb {

std::string default_pull_destination(const std::string& source) {
  const size_t slash = source.rfind('/');
  return "./" + (slash == std::string::npos ? source : source.substr(slash + 1));
}

Expected<void, Error> cmd_pull(const Pull& c, core::Context& context) {
  const std::string destination = c.destination ? *c.destination : default_pull_destination(c.source);
  auto backend = get_backend(context);
  if (!backend) return unexpected(backend.error());
  if (auto r = (*backend)->pull(c.source, destination); !r) return unexpected(bridge(r.error()));
  context.out() << "1 file pulled. " << c.source << " -> " << destination << "\n" << std::flush;
  return {};
}

}  // namespace qlix_lib::commands::adb
