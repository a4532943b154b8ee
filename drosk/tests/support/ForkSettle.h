// A wait before a fork in a test: under the address sanitizer, until every
// other thread of the process sleeps.
//
// The address sanitizer's allocator takes no part in a fork: a child forked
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
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace drosk::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kForkSettleUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kForkSettleUnderAddressSanitizer = true;
#else
inline constexpr bool kForkSettleUnderAddressSanitizer = false;
#endif
#else
inline constexpr bool kForkSettleUnderAddressSanitizer = false;
#endif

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
  if (!kForkSettleUnderAddressSanitizer) return;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  int inARow = 0;
  while (inARow < 3 && std::chrono::steady_clock::now() < deadline) {
    inARow = othersAsleep() ? inARow + 1 : 0;
    std::this_thread::sleep_for(2ms);
  }
}

}  // namespace drosk::test
