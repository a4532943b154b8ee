/*
 * Wraps POSIX file calls so that signals do not surface as errors, and builds whole-buffer
 * transfers and atomic file replacement on top. The NoInt functions repeat a single call that may
 * still move fewer bytes than asked, while the Full ones loop until the buffers are done or a call
 * returns 0. writeAtomic writes a temporary file and renames it over the target; the
 * writeFileAtomic variants differ in their arguments and in whether they return an errno value or
 * throw it.
 */
#include "drosk/system/FileUtil.h"

#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace drosk {

namespace {

// Suits calls that report failure as -1 with errno, and that can be repeated after a signal.
// closeNoInt deliberately stays out of it.
template <class F>
auto noInt(F f) {
  decltype(f()) r;
  do {
    r = f();
  } while (r == -1 && errno == EINTR);
  return r;
}

// Asked for 10 bytes and given 4, it goes back for the other 6. A total below n means a call
// returned 0, such as at end of file. After an error the result is -1 and the count already moved
// is lost.
template <class Op>
ssize_t wrapFull(Op op, char* buf, std::size_t n, off_t offset) {
  ssize_t total = 0;
  ssize_t r;
  do {
    r = op(buf, n, offset);
    if (r == -1) {
      // In a do-while loop, continue jumps to the condition; r is -1 there, so the call is
      // repeated as long as bytes remain.
      if (errno == EINTR) continue;
      return -1;
    }
    total += r;
    buf += r;
    n -= static_cast<std::size_t>(r);
    offset += r;
  } while (r != 0 && n != 0);
  return total;
}

// Changes the caller's iovec array as it goes, so the array cannot be reused afterwards without
// being refilled. At most 1024 entries go into one call and later turns take the rest.
template <class Op>
ssize_t wrapvFull(Op op, iovec* iov, int count, off_t offset) {
  ssize_t total = 0;
  while (count > 0) {
    const ssize_t r = op(iov, std::min(count, 1024), offset);
    if (r == -1) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    total += r;
    offset += r;
    std::size_t left = static_cast<std::size_t>(r);
    // Skips the entries that are finished, then trims the one cut short. With lengths 4 and 6 and
    // r = 7, the first is dropped and the second moves on by 3 with 3 left. Empty entries are
    // passed over too.
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (left != 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return total;
}

}  // namespace

int openNoInt(const char* path, int flags, mode_t mode) {
  return noInt([&] { return ::open(path, flags | O_CLOEXEC, mode); });
}

// Not retried: on Linux the descriptor is already gone after EINTR, and a second close could hit a
// number another thread has just been given. The interruption is therefore reported as success.
int closeNoInt(int fd) {
  const int r = ::close(fd);
  return r == -1 && errno == EINTR ? 0 : r;
}

int fsyncNoInt(int fd) {
  return noInt([&] { return ::fsync(fd); });
}
int fdatasyncNoInt(int fd) {
  return noInt([&] { return ::fdatasync(fd); });
}
int dupNoInt(int fd) {
  return noInt([&] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); });
}
int dup2NoInt(int fd, int newFd) {
  // dup3 refuses equal descriptors, where dup2 checks fd and returns it.
  if (fd == newFd) return noInt([&] { return ::fcntl(fd, F_GETFD) == -1 ? -1 : fd; });
  // The new descriptor is close-on-exec, whereas the equal case above leaves the flags as they
  // were.
  return noInt([&] { return ::dup3(fd, newFd, O_CLOEXEC); });
}
int ftruncateNoInt(int fd, off_t len) {
  return noInt([&] { return ::ftruncate(fd, len); });
}
int truncateNoInt(const char* path, off_t len) {
  return noInt([&] { return ::truncate(path, len); });
}
int flockNoInt(int fd, int operation) {
  return noInt([&] { return ::flock(fd, operation); });
}

ssize_t readNoInt(int fd, void* buf, std::size_t n) {
  return noInt([&] { return ::read(fd, buf, n); });
}
ssize_t preadNoInt(int fd, void* buf, std::size_t n, off_t offset) {
  return noInt([&] { return ::pread(fd, buf, n, offset); });
}
ssize_t readvNoInt(int fd, const iovec* iov, int count) {
  return noInt([&] { return ::readv(fd, iov, count); });
}
ssize_t preadvNoInt(int fd, const iovec* iov, int count, off_t offset) {
  return noInt([&] { return drosk::preadv(fd, iov, count, offset); });
}
ssize_t writeNoInt(int fd, const void* buf, std::size_t n) {
  return noInt([&] { return ::write(fd, buf, n); });
}
ssize_t pwriteNoInt(int fd, const void* buf, std::size_t n, off_t offset) {
  return noInt([&] { return ::pwrite(fd, buf, n, offset); });
}
ssize_t writevNoInt(int fd, const iovec* iov, int count) {
  return noInt([&] { return ::writev(fd, iov, count); });
}
ssize_t pwritevNoInt(int fd, const iovec* iov, int count, off_t offset) {
  return noInt([&] { return drosk::pwritev(fd, iov, count, offset); });
}

ssize_t preadv(int fd, const iovec* iov, int count, off_t offset) {
  return ::preadv(fd, iov, count, offset);
}
ssize_t pwritev(int fd, const iovec* iov, int count, off_t offset) {
  return ::pwritev(fd, iov, count, offset);
}

ssize_t readFull(int fd, void* buf, std::size_t n) {
  // read follows the file position, so the offset that wrapFull keeps is unused here.
  return wrapFull([fd](char* b, std::size_t k, off_t) { return ::read(fd, b, k); },
                  static_cast<char*>(buf), n, 0);
}
ssize_t preadFull(int fd, void* buf, std::size_t n, off_t offset) {
  return wrapFull([fd](char* b, std::size_t k, off_t o) { return ::pread(fd, b, k, o); },
                  static_cast<char*>(buf), n, offset);
}
ssize_t writeFull(int fd, const void* buf, std::size_t n) {
  // The cast only fits the shared char pointer signature; write does not modify the buffer.
  return wrapFull([fd](char* b, std::size_t k, off_t) { return ::write(fd, b, k); },
                  static_cast<char*>(const_cast<void*>(buf)), n, 0);
}
ssize_t pwriteFull(int fd, const void* buf, std::size_t n, off_t offset) {
  return wrapFull([fd](char* b, std::size_t k, off_t o) { return ::pwrite(fd, b, k, o); },
                  static_cast<char*>(const_cast<void*>(buf)), n, offset);
}
ssize_t readvFull(int fd, iovec* iov, int count) {
  return wrapvFull([fd](iovec* v, int c, off_t) { return ::readv(fd, v, c); }, iov, count, 0);
}
ssize_t preadvFull(int fd, iovec* iov, int count, off_t offset) {
  return wrapvFull([fd](iovec* v, int c, off_t o) { return drosk::preadv(fd, v, c, o); }, iov,
                   count, offset);
}
ssize_t writevFull(int fd, iovec* iov, int count) {
  return wrapvFull([fd](iovec* v, int c, off_t) { return ::writev(fd, v, c); }, iov, count, 0);
}
ssize_t pwritevFull(int fd, iovec* iov, int count, off_t offset) {
  return wrapvFull([fd](iovec* v, int c, off_t o) { return drosk::pwritev(fd, v, c, o); }, iov,
                   count, offset);
}

namespace fileutil_detail {
// Without a folder, the temporary file sits beside its target: "a.txt" gives "a.txt.XXXXXX". With
// one, "/tmp" gives "/tmp/tempForAtomicWrite.XXXXXX". rename cannot cross file systems, so a given
// folder must be on the target's own.
std::string getTemporaryFilePathString(std::string_view filename, std::string_view tempDir) {
  if (tempDir.empty()) return std::string(filename) + ".XXXXXX";
  std::string path(tempDir);
  if (path.back() != '/') path += '/';
  return path + "tempForAtomicWrite.XXXXXX";
}
}  // namespace fileutil_detail

namespace {

// Returns 0 or an errno value. Until the rename the target is untouched, and a failure up to then
// removes the temporary file.
int writeAtomic(std::string_view filename, iovec* iov, int count, mode_t permissions,
                SyncType syncType, std::string_view tempDir) {
  std::string temp = fileutil_detail::getTemporaryFilePathString(filename, tempDir);
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd == -1) return errno;
  bool ok = false;
  // Holds references, so it acts on the final values of fd and ok at each return. errno is
  // restored because closing and unlinking may change it.
  struct Cleanup {
    int& fd;
    bool& ok;
    const std::string& temp;
    ~Cleanup() {
      const int saved = errno;
      if (fd != -1) closeNoInt(fd);
      if (!ok) ::unlink(temp.c_str());
      errno = saved;
    }
  } cleanup{fd, ok, temp};

  const std::string target(filename);
  const bool sync = syncType == SyncType::WITH_SYNC;
  if (writevFull(fd, iov, count) == -1) return errno;
  // mkostemp creates the file with mode 0600; fchmod sets the requested mode exactly, without the
  // umask.
  if (::fchmod(fd, permissions) == -1) return errno;
  // The data must reach the device before the rename, or a crash could leave the target name on
  // incomplete content.
  if (sync && fsyncNoInt(fd) == -1) return errno;
  const int closing = fd;
  // Cleared before closing so that Cleanup does not close the same number again.
  fd = -1;
  if (::close(closing) == -1 && errno != EINTR) return errno;
  if (::rename(temp.c_str(), target.c_str()) == -1) return errno;
  // The temporary name is gone now. A folder sync error below is still returned, although the
  // target has already been replaced.
  ok = true;
  if (sync) {
    // The rename itself only lasts once the folder entry is on the device.
    const auto slash = target.rfind('/');
    // "a.txt" gives ".", "/a.txt" gives "/" and "/x/a.txt" gives "/x".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const int dirFd = openNoInt(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dirFd == -1) return errno;
    const int r = fsyncNoInt(dirFd);
    // Kept before closeNoInt can overwrite it.
    const int err = errno;
    closeNoInt(dirFd);
    if (r == -1) return err;
  }
  return 0;
}

[[noreturn]] void throwAtomicFailure(int err, std::string_view filename) {
  throw std::system_error(err, std::generic_category(),
                          "writeFileAtomic() failed to update " + std::string(filename));
}

}  // namespace

// Uses up iov in the same way as writevFull.
int writeFileAtomicNoThrow(std::string_view filename, iovec* iov, int count, mode_t permissions,
                           SyncType syncType) {
  return writeAtomic(filename, iov, count, permissions, syncType, {});
}

int writeFileAtomicNoThrow(std::string_view filename, std::string_view data,
                           const WriteFileAtomicOptions& options) {
  iovec iov{const_cast<char*>(data.data()), data.size()};
  return writeAtomic(filename, &iov, 1, options.permissions, options.syncType,
                     options.temporaryDirectory);
}

void writeFileAtomic(std::string_view filename, iovec* iov, int count, mode_t permissions,
                     SyncType syncType) {
  if (int err = writeFileAtomicNoThrow(filename, iov, count, permissions, syncType))
    throwAtomicFailure(err, filename);
}

void writeFileAtomic(std::string_view filename, std::string_view data, mode_t permissions,
                     SyncType syncType) {
  writeFileAtomic(filename, data,
                  WriteFileAtomicOptions().setPermissions(permissions).setSyncType(syncType));
}

void writeFileAtomic(std::string_view filename, std::string_view data,
                     const WriteFileAtomicOptions& options) {
  if (int err = writeFileAtomicNoThrow(filename, data, options)) throwAtomicFailure(err, filename);
}

}  // namespace drosk
