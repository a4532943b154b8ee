/*
 * Takes an exclusive flock on a file named after the target and returns it as an object whose
 * destructor removes that file. Because release unlinks the name, acquiring is a loop: open or
 * create, lock without blocking, then check that the path still leads to the locked inode. The
 * deadline is set once before the first open, so starting over does not extend the wait.
 */
#include "utils/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "utils/test_seams.h"
#include "utils/text.h"

namespace qlix_lib::utils {

namespace fs = std::filesystem;

fs::path FileLock::lock_path(const fs::path& target) {
  fs::path file = target;
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(target, ec))) {
    fs::path resolved = fs::weakly_canonical(target, ec);
    // A link /a/x to /b/y gives /b/y.lock, so writers using either name meet on one lock; if
    // resolving fails, the link's own path is used.
    if (!ec) file = resolved;
  }
  return file.parent_path() / (file.filename().string() + ".lock");
}

namespace {

std::string limit_text(std::chrono::milliseconds limit) {
  // 30000 ms reads "30s", 1500 ms reads "1500ms".
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

IoError lock_error(int code, const fs::path& path) {
  return IoError(std::error_code(code, std::generic_category()),
                 fmt::format("cannot open the lock file {}: {}", path.string(), std::strerror(code)));
}

}  // namespace

std::chrono::milliseconds FileLock::default_wait_limit() {
  if (auto v = test_seams::value(test_seams::Seam::FileLockWaitMs)) {
    // Text that does not parse falls through to the constant.
    if (auto ms = utils::parse_u64(*v)) return std::chrono::milliseconds(*ms);
  }
  return kLockWaitLimit;
}

Expected<FileLock, IoError> FileLock::acquire(const fs::path& target, const LockWait& wait) {
  const fs::path path = lock_path(target);
  const auto limit = wait.limit.value_or(default_wait_limit());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::error_code ec;
  if (!path.parent_path().empty()) fs::create_directories(path.parent_path(), ec);
  // Short naps while another holds it: a lock let go is taken within ten
  // milliseconds or so, and an idle wait costs next to nothing.
  auto nap = std::chrono::milliseconds(1);
  while (true) {
    // Without O_CLOEXEC a program started by exec would inherit the descriptor and keep the lock
    // held after our close.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return unexpected(lock_error(errno, path));
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int code = errno;
      if (code == EINTR) continue;
      if (code != EWOULDBLOCK) {
        ::close(fd);
        return unexpected(IoError(std::error_code(code, std::generic_category()),
                                  fmt::format("cannot lock the lock file {}: {}", path.string(), std::strerror(code))));
      }
      if (wait.stop.stop_requested()) {
        ::close(fd);
        return unexpected(IoError(std::make_error_code(std::errc::operation_canceled),
                                  "interrupted while waiting for the lock file " + path.string()));
      }
      const auto now = std::chrono::steady_clock::now();
      // Tested only after a failed attempt, so even a zero limit tries the lock once.
      if (now >= deadline) {
        ::close(fd);
        return unexpected(IoError(std::make_error_code(std::errc::timed_out),
                                  fmt::format("timed out after {} waiting for the lock file {}, which another process "
                                              "holds",
                                              limit_text(limit), path.string())));
      }
      // Naps run 1, 2, 4, 8, then 10 ms, cut to the time left; a stop request is seen between
      // them.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(nap, deadline - now));
      nap = std::min(nap * 2, std::chrono::milliseconds(10));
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
  // A moved-from lock holds -1 and must not unlink the file its new owner still holds.
  if (fd_ < 0) return;
  ::unlink(path_.c_str());  // still held: nobody else has this name locked
  ::close(fd_);
}

}  // namespace qlix_lib::utils
