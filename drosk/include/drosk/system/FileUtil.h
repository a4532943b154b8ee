// Exact wrappers over the POSIX file calls.
//
// The NoInt family repeats a call while it fails with EINTR and otherwise
// passes its result through (-1 with errno on failure). Descriptors they
// create are close-on-exec from the start, so children started by the
// process never inherit them; a caller that wants an inheritable
// descriptor clears FD_CLOEXEC itself.
//
// The Full family transfers a whole buffer or iovec array despite partial
// transfers and signals: it returns the byte count (short only at end of
// file, or when a call moved 0 bytes) or -1 on an error other than EINTR.
//
// writeFileAtomic replaces a file through a temporary file, so readers see
// either the old or the new content, never a mix.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace drosk {

int openNoInt(const char* path, int flags, mode_t mode = 0666);
// A close interrupted by a signal released the descriptor all the same:
// EINTR is reported as success.
int closeNoInt(int fd);
int fsyncNoInt(int fd);
int fdatasyncNoInt(int fd);
int dupNoInt(int fd);
// Makes newFd a close-on-exec copy of fd (fd itself when they are equal).
int dup2NoInt(int fd, int newFd);
int ftruncateNoInt(int fd, off_t len);
int truncateNoInt(const char* path, off_t len);
int flockNoInt(int fd, int operation);

ssize_t readNoInt(int fd, void* buf, std::size_t n);
ssize_t preadNoInt(int fd, void* buf, std::size_t n, off_t offset);
ssize_t readvNoInt(int fd, const iovec* iov, int count);
ssize_t preadvNoInt(int fd, const iovec* iov, int count, off_t offset);
ssize_t writeNoInt(int fd, const void* buf, std::size_t n);
ssize_t pwriteNoInt(int fd, const void* buf, std::size_t n, off_t offset);
ssize_t writevNoInt(int fd, const iovec* iov, int count);
ssize_t pwritevNoInt(int fd, const iovec* iov, int count, off_t offset);

// The positional vector calls, single attempt.
ssize_t preadv(int fd, const iovec* iov, int count, off_t offset);
ssize_t pwritev(int fd, const iovec* iov, int count, off_t offset);

ssize_t readFull(int fd, void* buf, std::size_t n);
ssize_t preadFull(int fd, void* buf, std::size_t n, off_t offset);
ssize_t writeFull(int fd, const void* buf, std::size_t n);
ssize_t pwriteFull(int fd, const void* buf, std::size_t n, off_t offset);
// The iovec forms pass at most 1024 iovecs per call and consume the array
// in place: after a failure it shows what was not transferred.
ssize_t readvFull(int fd, iovec* iov, int count);
ssize_t preadvFull(int fd, iovec* iov, int count, off_t offset);
ssize_t writevFull(int fd, iovec* iov, int count);
ssize_t pwritevFull(int fd, iovec* iov, int count, off_t offset);

// 0: flush the data (and the folder entry) to the device; anything else
// leaves it to the system.
enum class SyncType : int { WITH_SYNC = 0, WITHOUT_SYNC = 1 };

struct WriteFileAtomicOptions {
  mode_t permissions = 0644;
  SyncType syncType = SyncType::WITHOUT_SYNC;
  // Where the temporary file goes; empty: beside the target.
  std::string temporaryDirectory;

  WriteFileAtomicOptions& setPermissions(mode_t p) {
    permissions = p;
    return *this;
  }
  WriteFileAtomicOptions& setSyncType(SyncType s) {
    syncType = s;
    return *this;
  }
  WriteFileAtomicOptions& setTemporaryDirectory(std::string dir) {
    temporaryDirectory = std::move(dir);
    return *this;
  }
};

namespace fileutil_detail {
// The mkstemp template: file + ".XXXXXX" without a directory, else
// directory[/] + "tempForAtomicWrite.XXXXXX".
std::string getTemporaryFilePathString(std::string_view filename, std::string_view tempDir);
}  // namespace fileutil_detail

// Writes the data to a fresh temporary file, gives it exactly the requested
// permissions (umask aside), syncs it when asked, and renames it onto the
// target; with sync, the target's folder is synced after the rename too.
// Returns 0, or the errno value of the first failing step; on failure the
// target is untouched and the temporary file removed.
int writeFileAtomicNoThrow(std::string_view filename, iovec* iov, int count,
                           mode_t permissions = 0644, SyncType syncType = SyncType::WITHOUT_SYNC);
int writeFileAtomicNoThrow(std::string_view filename, std::string_view data,
                           const WriteFileAtomicOptions& options);

// The same; failure throws std::system_error (generic category)
// "writeFileAtomic() failed to update <filename>".
void writeFileAtomic(std::string_view filename, iovec* iov, int count,
                     mode_t permissions = 0644, SyncType syncType = SyncType::WITHOUT_SYNC);
void writeFileAtomic(std::string_view filename, std::string_view data,
                     mode_t permissions = 0644, SyncType syncType = SyncType::WITHOUT_SYNC);
void writeFileAtomic(std::string_view filename, std::string_view data,
                     const WriteFileAtomicOptions& options);

}  // namespace drosk
