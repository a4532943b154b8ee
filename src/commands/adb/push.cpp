// `adb push`: copies a local file to the device.
#include <filesystem>
#include <ostream>
#include <system_error>

#include "commands/adb/shared.h"

namespace qlix_lib::commands::adb {

namespace {

// The files a push of `local` copies: itself, or every file in the folder
// and its subfolders (folders themselves are made, not counted).
size_t files_in(const std::string& local) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(local, ec)) return 1;
  size_t n = 0;
  for (fs::recursive_directory_iterator it(local, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec)) ++n;
  }
  return n;
}

}  // namespace

Expected<void, Error> cmd_push(const Push& c, core::Context& context) {
  if (!local_path_exists(c.local)) return unexpected(Error("Local file not found: " + c.local));
  auto backend = get_backend(context);
  if (!backend) return unexpected(backend.error());
  if (auto r = (*backend)->push(c.local, c.remote); !r) return unexpected(bridge(r.error()));
  context.out() << files_count(files_in(c.local)) << " pushed. " << c.local << " -> " << c.remote << "\n" << std::flush;
  return {};
}

}  // namespace qlix_lib::commands::adb
