// Running one adb command as a child process, with a bounded wait.
//
// The child is the adb executable itself (no search of PATH) with the
// argument vector: the adb path, "-s", the device serial, then the
// arguments. It inherits the environment and standard input, writes its
// standard output into a pipe that is drained while the child runs, and its
// standard error goes to /dev/null; no other descriptor of this process
// reaches it. The child is polled at once and then every poll interval, up
// to `polls` polls; one interval after the last poll it is killed with
// SIGKILL and reaped. Blocks the calling thread for at most about
// polls × poll interval.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace tessarine {

struct AdbTiming {
  std::chrono::milliseconds pollInterval{100};
  int polls = 20;
};

struct AdbResult {
  // The child exited by itself (whatever its status) before the last poll.
  bool exited = false;
  int exitStatus = -1;  // when exited
  // The first kAdbOutputLimit bytes of its standard output, when exited.
  std::string output;

  bool succeeded() const noexcept { return exited && exitStatus == 0; }
};

inline constexpr std::size_t kAdbOutputLimit = 1024;

// A child that cannot be spawned, that is killed by a signal or at the
// deadline, or that cannot be waited for has not exited. Throws
// std::system_error when reading its output fails (the child is killed and
// reaped first).
AdbResult runAdb(const std::string& adbPath, const std::string& serial, const std::vector<std::string>& arguments,
                 const AdbTiming& timing = {});

}  // namespace tessarine
