// A process-wide object made on its first use, for one whose making must
// wait until then (it calls a hook the program may set before its first
// use) and so cannot be made at load (drosk/system/MakeAtLoad.h).
//
// Unlike a function-local static, its making holds no guard of the C++
// runtime: it runs under a reset-kind fork-aware lock, so a forked child
// whose lost thread was making it only resets the lock and makes its own
// (what the lost thread was making is never published). At namespace
// scope only: its lock is listed while the program loads.
#pragma once

#include <atomic>
#include <mutex>

#include "drosk/synchronization/ForkAwareMutex.h"

namespace drosk {

template <class T>
class MadeOnce {
 public:
  // The object; the first call makes it with make() (a T* it owns from
  // then on, never destroyed).
  template <class Make>
  T& get(Make&& make) {
    if (T* made = made_.load(std::memory_order_acquire)) return *made;
    std::lock_guard g(mutex_);
    if (T* made = made_.load(std::memory_order_relaxed)) return *made;
    T* made = make();
    made_.store(made, std::memory_order_release);
    return *made;
  }

 private:
  std::atomic<T*> made_{nullptr};
  ForkAwareMutex mutex_;  // held across make(), which runs the program's code
};

}  // namespace drosk
