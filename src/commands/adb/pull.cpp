// `adb pull`: copies a device file here (by default into the current folder).
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <system_error>
#include <tuple>

#include "commands/adb/shared.h"

namespace qlix_lib::commands::adb {

std::string default_pull_destination(const std::string& source) {
  const size_t slash = source.rfind('/');
  return "./" + (slash == std::string::npos ? source : source.substr(slash + 1));
}

namespace {

namespace fs = std::filesystem;

// Where a pull of `source` into `destination` puts what it copies.
fs::path pull_target(const std::string& source, const std::string& destination) {
  std::error_code ec;
  if (!fs::is_directory(destination, ec)) return destination;
  std::string name = source;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  const size_t slash = name.rfind('/');
  return fs::path(destination) / (slash == std::string::npos ? name : name.substr(slash + 1));
}

// Each file under a folder: its inode, modification time and size, by
// path. A file the pull wrote differs (or is new), however the backend
// wrote it (in place, or by a rename into place).
using Snapshot = std::map<std::string, std::tuple<ino_t, long long, long long, off_t>>;
Snapshot snapshot(const fs::path& folder) {
  Snapshot out;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    out[it->path().string()] = {st.st_ino, static_cast<long long>(st.st_mtim.tv_sec),
                                static_cast<long long>(st.st_mtim.tv_nsec), st.st_size};
  }
  return out;
}

}  // namespace

Expected<void, Error> cmd_pull(const Pull& c, core::Context& context) {
  const std::string destination = c.destination ? *c.destination : default_pull_destination(c.source);
  auto backend = get_backend(context);
  if (!backend) return unexpected(backend.error());
  const fs::path target = pull_target(c.source, destination);
  const Snapshot before = snapshot(target);
  if (auto r = (*backend)->pull(c.source, destination); !r) return unexpected(bridge(r.error()));
  // A folder's count: the files it wrote.
  size_t pulled = 1;
  std::error_code ec;
  if (fs::is_directory(target, ec)) {
    pulled = 0;
    for (const auto& [path, key] : snapshot(target)) {
      const auto was = before.find(path);
      if (was == before.end() || was->second != key) ++pulled;
    }
  }
  context.out() << files_count(pulled) << " pulled. " << c.source << " -> " << destination << "\n" << std::flush;
  return {};
}

}  // namespace qlix_lib::commands::adb
