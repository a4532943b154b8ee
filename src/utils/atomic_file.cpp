/*
 * Writes a complete temporary file beside the target and then renames it into place, since a
 * rename swaps names in one step only within one file system. The order matters: mode, data,
 * flush, close, rename, then a flush of the folder.
 */
#include "utils/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string>

#include "utils/leftovers.h"

namespace qlix_lib::utils {

namespace fs = std::filesystem;

namespace {

Expected<void, IoError> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // A write may take only part of the data: if 4 of 10 bytes go out, the view shrinks to the
    // last 6 and the loop continues. An interrupted call is simply repeated.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::last());
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string temp_prefix(const fs::path& path) { return "." + path.filename().string() + ".tmp-"; }

// `temp` takes the name `path` unless that exists (EEXIST).
int rename_no_replace(const fs::path& temp, const fs::path& path) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Other errors, EEXIST among them, go back with errno intact for the caller to read.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the exclusive rename: a hard link is exclusive too.
  if (::link(temp.c_str(), path.c_str()) != 0) return -1;
  ::unlink(temp.c_str());
  return 0;
}

}  // namespace

void remove_atomic_write_leftovers(const fs::path& path) {
  const std::string prefix = temp_prefix(path);
  remove_leftovers(path.parent_path(), [&](std::string_view name) -> std::optional<std::string_view> {
    if (!name.starts_with(prefix)) return std::nullopt;
    return tag_before_suffix(name.substr(prefix.size()));
  });
}

Expected<void, IoError> write_file_atomically(const fs::path& path, std::string_view data,
                                              const AtomicWriteOptions& options) {
  static std::atomic<unsigned> counter{0};
  static const unsigned salt = std::random_device{}();
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | (options.no_follow ? O_NOFOLLOW : 0);
  // For a bare name such as "a.txt", `dir` is ".", so the cleanup is given a real folder instead
  // of an empty one.
  remove_atomic_write_leftovers(dir / path.filename());
  const unsigned create_mode = options.mode ? (*options.mode & 0777) : options.create_mode;
  fs::path temp;
  int fd = -1;
  // O_EXCL refuses a name already in use; each retry then draws a new number from the counter.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = dir / (temp_prefix(path) + creator_tag() + "-" + std::to_string(salt ^ counter.fetch_add(1)));
    fd = ::open(temp.c_str(), flags, static_cast<mode_t>(create_mode));
    if (fd < 0 && errno != EEXIST) return unexpected(IoError::last());
  }
  if (fd < 0) return unexpected(IoError::last());
  // The error arrives as a value captured beforehand, so closing and unlinking cannot overwrite
  // its errno.
  auto fail = [&](IoError error) -> Expected<void, IoError> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return unexpected(std::move(error));
  };
  // Open applies the umask: 0666 under 022 creates 0644, and this call restores 0666.
  if (options.mode && ::fchmod(fd, static_cast<mode_t>(*options.mode & 07777)) != 0) return fail(IoError::last());
  if (auto w = write_all(fd, data); !w) return fail(w.error());
  if (::fsync(fd) != 0) return fail(IoError::last());
  const int closed = ::close(fd);
  // Marks the descriptor as gone, or `fail` would close a number that another thread may have
  // reused.
  fd = -1;
  if (closed != 0) return fail(IoError::last());
  const int renamed = options.no_replace ? rename_no_replace(temp, path) : ::rename(temp.c_str(), path.c_str());
  if (renamed != 0) return fail(IoError::last());
  // Make the rename itself durable; a failure here loses nothing.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace qlix_lib::utils
