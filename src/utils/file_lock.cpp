#include "utils/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qlix_lib::utils {

namespace fs = std::filesystem;

fs::path FileLock::lock_path(const fs::path& target) {
  fs::path file = target;
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(target, ec))) {
    fs::path resolved = fs::weakly_canonical(target, ec);
    if (!ec) file = resolved;
  }
  return file.parent_path() / (file.filename().string() + ".lock");
}

Expected<FileLock, IoError> FileLock::acquire(const fs::path& target) {
  const fs::path path = lock_path(target);
  std::error_code ec;
  if (!path.parent_path().empty()) fs::create_directories(path.parent_path(), ec);
  while (true) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return unexpected(IoError::last());
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      IoError error = IoError::last();
      ::close(fd);
      return unexpected(error);
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      return FileLock(fd, path);
    }
    ::close(fd);  // the holder before us removed this one
  }
}

FileLock::~FileLock() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());  // still held: nobody else has this name locked
  ::close(fd_);
}

}  // namespace qlix_lib::utils
