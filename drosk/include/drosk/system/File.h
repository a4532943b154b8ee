// An owning (or merely referring) holder of a file descriptor. Movable, not
// copyable; an owned descriptor is closed when the File goes. Descriptors
// it creates are close-on-exec. Failures raise std::system_error in the
// system category with the errno of the failed call.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <string>

#include "drosk/Range.h"

namespace drosk {

class File {
 public:
  File() noexcept = default;
  // Adopts fd; fd below -1, or owning -1, ends the process (a programming
  // error).
  explicit File(int fd, bool ownsFd = false) noexcept;
  // Opens path (flags get O_CLOEXEC added); failure throws with the text
  // open("<path>", <flags octal>, 0<mode octal>) failed.
  explicit File(const char* path, int flags = O_RDONLY, mode_t mode = 0666);
  explicit File(const std::string& path, int flags = O_RDONLY, mode_t mode = 0666);
  explicit File(StringPiece path, int flags = O_RDONLY, mode_t mode = 0666);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;  // closes an owned descriptor first
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // An anonymous read-write file, gone once its last descriptor closes.
  static File temporary();

  int fd() const noexcept { return fd_; }
  bool ownsFd() const noexcept { return ownsFd_; }
  explicit operator bool() const noexcept { return fd_ != -1; }

  // Hands the descriptor over without closing it.
  int release() noexcept;
  // Closes an owned descriptor; the File is empty afterwards, also when
  // close fails ("close() failed").
  void close();
  // The same; false when closing failed.
  bool closeNoThrow() noexcept;
  void swap(File& other) noexcept;

  // A new owning File of a close-on-exec duplicate; empty for an empty File.
  File dup() const;
  File dupCloseOnExec() const;

  // flock(2) locks, exclusive and shared. The try forms return false when
  // another holder has the lock.
  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  void doLock(int op);
  bool doTryLock(int op);
  void doUnlock();

  int fd_ = -1;
  bool ownsFd_ = false;
};

inline void swap(File& a, File& b) noexcept { a.swap(b); }

}  // namespace drosk
