// One process at a time in the read-modify-write of a file: an advisory
// lock (flock) on a lock file beside it, "NAME.lock", held from the read to
// the rename of the new content. Every process that changes the file takes
// the same lock, so none writes back a copy read before another's change.
//
// The holder removes the lock file when it lets go, so none is left beside
// the file. A process that was waiting on the removed file notices that the
// name no longer leads to what it locked and starts over with the file now
// in place, so two processes never hold the lock at once. A process that
// ends however it ends (SIGKILL included) lets go of the lock; its lock file
// stays and is taken by the next one. Two holders in one process exclude
// each other too.
//
// A wait has an end: a holder that hangs (stopped, or stuck on a dead
// mount) makes the next one fail after a bounded time with an error that
// names the lock file, so the user can see who holds it, instead of
// blocking every later writer for ever.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>

#include "utils/error.h"

namespace qlix_lib::utils {

// How long `FileLock::acquire` waits for a lock that another holder keeps,
// unless the caller gives its own limit.
inline constexpr std::chrono::seconds kLockWaitLimit{30};

struct LockWait {
  // None: `kLockWaitLimit` (test builds may shorten it through their seam).
  std::optional<std::chrono::milliseconds> limit;
  // A stop request ends the wait at once, as a failure.
  std::stop_token stop;
};

class FileLock {
 public:
  // Waits until the lock of `target` is held, at most the wait's limit. A
  // target that is a symbolic link is locked at the file it names, where
  // its replacement is written. The folder is created when missing. Every
  // error names the lock file: it cannot be opened (a folder in its place,
  // an unwritable folder), the wait ran out (errc::timed_out), or a stop was
  // requested (errc::operation_canceled).
  [[nodiscard]] static Expected<FileLock, IoError> acquire(const std::filesystem::path& target,
                                                           const LockWait& wait = {});
  // The limit a wait without its own uses.
  static std::chrono::milliseconds default_wait_limit();
  // The lock file of `target` (after the symbolic link is followed).
  static std::filesystem::path lock_path(const std::filesystem::path& target);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  FileLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace qlix_lib::utils
