#include "TessarineNative/launch/AdbCommand.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace tessarine {
namespace {

using Clock = std::chrono::steady_clock;

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const noexcept { return fd_; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  // Standard output into writeEnd, standard error to /dev/null, nothing else
  // above standard error.
  bool prepare(int readEnd, int writeEnd) {
    return ok_ && posix_spawn_file_actions_addclose(&actions_, readEnd) == 0 &&
           posix_spawn_file_actions_adddup2(&actions_, writeEnd, STDOUT_FILENO) == 0 &&
           posix_spawn_file_actions_addclose(&actions_, writeEnd) == 0 &&
           posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY | O_APPEND, 0) == 0 &&
           posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1) == 0;
  }
  const posix_spawn_file_actions_t* get() const noexcept { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

// The child's standard output: kept up to the limit, the rest read and
// dropped so that the child never blocks on a full pipe.
class OutputDrain {
 public:
  explicit OutputDrain(int fd) : fd_(fd) {}

  // Reads what is available now. Throws std::system_error on a read error.
  void drain() {
    char chunk[4096];
    while (!closed_) {
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n > 0) {
        const std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(n), kAdbOutputLimit - output_.size());
        output_.append(chunk, keep);
      } else if (n == 0) {
        closed_ = true;
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return;
      } else {
        throw std::system_error(errno, std::generic_category(), "reading adb output");
      }
    }
  }

  // Drains until the deadline (or the pipe's end, then sleeps to it).
  void drainUntil(Clock::time_point deadline) {
    for (;;) {
      const auto now = Clock::now();
      if (now >= deadline) return;
      if (closed_) {
        std::this_thread::sleep_until(deadline);
        return;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready > 0) drain();
      if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "polling adb output");
    }
  }

  std::string take() { return std::move(output_); }

 private:
  int fd_;
  bool closed_ = false;
  std::string output_;
};

pid_t waitRetrying(pid_t pid, int* status, int options) {
  for (;;) {
    const pid_t r = ::waitpid(pid, status, options);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// The child leads a process group of its own, so that ending it ends
// whatever it started that stayed in the group.
void killAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  waitRetrying(pid, &status, 0);
}

}  // namespace

AdbResult runAdb(const std::string& adbPath, const std::string& serial, const std::vector<std::string>& arguments,
                 const AdbTiming& timing) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {};
  Descriptor readEnd(ends[0]);
  Descriptor writeEnd(ends[1]);

  SpawnActions actions;
  if (!actions.prepare(readEnd.get(), writeEnd.get())) return {};

  std::vector<std::string> argv{adbPath, "-s", serial};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (std::string& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);

  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return {};
  const bool grouped = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP) == 0 &&
                       posix_spawnattr_setpgroup(&attributes, 0) == 0;
  pid_t pid = -1;
  const int spawned = grouped ? ::posix_spawn(&pid, adbPath.c_str(), actions.get(), &attributes, pointers.data(), environ)
                              : EINVAL;
  posix_spawnattr_destroy(&attributes);
  writeEnd.reset();
  if (spawned != 0) return {};

  if (::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK) != 0) {
    killAndReap(pid);
    return {};
  }
  OutputDrain output(readEnd.get());
  const auto start = Clock::now();
  try {
    for (int poll = 0; poll < timing.polls; ++poll) {
      if (poll > 0) output.drainUntil(start + poll * timing.pollInterval);
      int status = 0;
      const pid_t r = waitRetrying(pid, &status, WNOHANG);
      if (r < 0) return {};  // not our child to wait for (SIGCHLD ignored): nothing to reap either
      if (r == pid) {
        AdbResult result;
        if (WIFEXITED(status)) {
          // What it wrote before exiting is in the pipe; a descendant that
          // still holds the pipe open is not waited for.
          output.drain();
          result.exited = true;
          result.exitStatus = WEXITSTATUS(status);
          result.output = output.take();
        }
        return result;
      }
    }
    output.drainUntil(start + timing.polls * timing.pollInterval);
  } catch (...) {
    killAndReap(pid);
    throw;
  }
  killAndReap(pid);
  return {};
}

}  // namespace tessarine
