// What the fork tests share: which sanitizer the program is built with, the
// reaping of a child under a bound, and the wait before a fork.
//
// The wait, under the address sanitizer, lasts until every other thread of
// the process sleeps. The address sanitizer's allocator takes no part in a fork: a child forked
// while another thread is inside it (on a loaded machine, a pool thread
// still starting up, say) inherits its lock held and hangs at its first
// allocation. There the fork waits until every other thread has slept for
// a few looks in a row, so that none is inside the allocator. The wait is
// bounded: past it the fork goes ahead. Elsewhere it returns at once.
//
// Not for a fork beside a thread that runs on purpose (a loop of setters,
// say): it would only run out its bound.
#pragma once

#include <dirent.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace drosk::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// The child's exit code, or -1 when it did not end in time (it is killed)
// or ended otherwise.
inline int reap(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  int status = 0;
  pid_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True when every thread of this process but the caller is asleep.
inline bool othersAsleep() {
  const auto self = static_cast<long>(::syscall(SYS_gettid));
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  bool asleep = true;
  while (const dirent* entry = ::readdir(tasks)) {
    const long tid = std::strtol(entry->d_name, nullptr, 10);
    if (tid <= 0 || tid == self) continue;
    std::ifstream stat("/proc/self/task/" + std::string(entry->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    // A thread gone since the listing no longer counts.
    if (close == std::string::npos || close + 2 >= line.size()) continue;
    if (line[close + 2] != 'S') {
      asleep = false;
      break;
    }
  }
  ::closedir(tasks);
  return asleep;
}

inline void letOtherThreadsSettle() {
  using namespace std::chrono_literals;
  if (!kAddressSanitizer) return;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  int inARow = 0;
  while (inARow < 3 && std::chrono::steady_clock::now() < deadline) {
    inARow = othersAsleep() ? inARow + 1 : 0;
    std::this_thread::sleep_for(2ms);
  }
}

}  // namespace drosk::test
