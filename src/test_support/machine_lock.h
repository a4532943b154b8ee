// Test support: a lock held across every process of this user on the
// machine, for tests whose subject is machine-wide (processes found by
// name), so the test binaries of every build tree running at once take
// their turns. Held from construction to destruction.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace qlix_lib::test_support {

class MachineLock {
 public:
  explicit MachineLock(const std::string& name) {
    // Not the temporary folder of the environment: every tree must meet on
    // the same file.
    const std::string path = "/tmp/qlix-test-" + name + "-" + std::to_string(::getuid()) + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd_);
      throw std::runtime_error("cannot lock " + path + ": " + std::strerror(error));
    }
  }
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;
  ~MachineLock() { ::close(fd_); }

 private:
  int fd_ = -1;
};

}  // namespace qlix_lib::test_support
