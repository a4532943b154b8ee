/*
 * Wraps a file descriptor together with a flag saying whether to close it, and offers flock
 * locking through the standard lock method names. Closing, moving and destruction go through
 * release or an equivalent exchange, so an emptied File holds -1 and owns nothing.
 */
#include "drosk/system/File.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "drosk/Diagnostics.h"
#include "drosk/SystemError.h"
#include "drosk/system/FileUtil.h"

namespace drosk {

File::File(int fd, bool ownsFd) noexcept : fd_(fd), ownsFd_(ownsFd) {
  DROSK_SAFE_CHECK(fd >= -1, "fd must be -1 or non-negative");
  DROSK_SAFE_CHECK(fd != -1 || !ownsFd, "cannot own -1");
}

File::File(const char* path, int flags, mode_t mode) : File(std::string(path), flags, mode) {}

File::File(StringPiece path, int flags, mode_t mode)
    : File(std::string(path.begin(), path.end()), flags, mode) {}

// The members are set only after the open succeeds, so a throw leaves no descriptor behind.
File::File(const std::string& path, int flags, mode_t mode) {
  const int fd = openNoInt(path.c_str(), flags, mode);
  if (fd == -1) {
    throwSystemError(fmt::format("open(\"{}\", {:#o}, 0{:#o}) failed", path, flags,
                                 static_cast<unsigned>(mode)));
  }
  fd_ = fd;
  ownsFd_ = true;
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), ownsFd_(std::exchange(other.ownsFd_, false)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // Drops the current descriptor first; an error from that close is ignored.
    closeNoThrow();
    fd_ = std::exchange(other.fd_, -1);
    ownsFd_ = std::exchange(other.ownsFd_, false);
  }
  return *this;
}

File::~File() { closeNoThrow(); }

File File::temporary() {
  // An unnamed file in the temporary folder, created close-on-exec so no
  // child inherits it even for a moment.
  int fd = openNoInt(P_tmpdir, O_TMPFILE | O_RDWR | O_EXCL, 0600);
  if (fd == -1) {
    std::string path = std::string(P_tmpdir) + "/drosk.XXXXXX";
    // Used when the unnamed open fails, for instance on a file system without O_TMPFILE. The name
    // is removed at once and the data lives as long as the descriptor.
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd == -1) throwSystemError("tmpfile() failed");
    ::unlink(path.c_str());
  }
  return File(fd, true);
}

// The caller takes over closing the descriptor.
int File::release() noexcept {
  ownsFd_ = false;
  return std::exchange(fd_, -1);
}

void File::close() {
  if (!closeNoThrow()) throwSystemError("close() failed");
}

// Ownership is read before release clears it. The File ends up empty even if the close fails, and
// a borrowed descriptor is left open and counts as success.
bool File::closeNoThrow() noexcept {
  const bool owned = ownsFd_;
  const int fd = release();
  return !owned || closeNoInt(fd) == 0;
}

void File::swap(File& other) noexcept {
  std::swap(fd_, other.fd_);
  std::swap(ownsFd_, other.ownsFd_);
}

File File::dup() const { return dupCloseOnExec(); }

File File::dupCloseOnExec() const {
  // Duplicating an empty File gives another empty one, not an error.
  if (fd_ == -1) return File();
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd == -1) throwSystemError("dup() failed");
  return File(fd, true);
}

// An flock lock belongs to the open file description, so duplicates made by dup share it.
void File::doLock(int op) {
  if (flockNoInt(fd_, op) == -1) throwSystemError("flock() failed (lock)");
}

bool File::doTryLock(int op) {
  if (flockNoInt(fd_, op | LOCK_NB) == 0) return true;
  // Only a lock held elsewhere returns false; other failures throw.
  if (errno == EWOULDBLOCK) return false;
  throwSystemError("flock() failed (try_lock)");
}

void File::doUnlock() {
  if (flockNoInt(fd_, LOCK_UN) == -1) throwSystemError("flock() failed (unlock)");
}

void File::lock() { doLock(LOCK_EX); }
bool File::try_lock() { return doTryLock(LOCK_EX); }
void File::unlock() { doUnlock(); }
void File::lock_shared() { doLock(LOCK_SH); }
bool File::try_lock_shared() { return doTryLock(LOCK_SH); }
void File::unlock_shared() { doUnlock(); }

}  // namespace drosk
