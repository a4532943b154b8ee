// A shared pointer that any thread may read or replace, and that a forked
// child reads and replaces as well.
//
// The standard library's atomic shared pointer is no fit for a process
// that forks: it guards its value with a lock bit of its own, held by every
// load across the reference count's increment and by every store, and a
// thread holding that bit at a fork never clears it in the child, whose
// first load then spins for ever. Here the pointer is guarded by a short
// fork-aware lock (drosk/synchronization/ForkAwareMutex.h), held only over
// the copy or the swap: the forking thread takes it across the fork, so a
// child finds the pointer whole and the lock free. A replaced value is let
// go after the lock, so no destructor runs under it.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "drosk/synchronization/ForkAwareMutex.h"

namespace drosk {

template <class T>
class ForkAwareSharedPtrSlot {
 public:
  ForkAwareSharedPtrSlot() noexcept = default;
  explicit ForkAwareSharedPtrSlot(std::shared_ptr<T> value) noexcept : value_(std::move(value)) {}
  ForkAwareSharedPtrSlot(const ForkAwareSharedPtrSlot&) = delete;
  ForkAwareSharedPtrSlot& operator=(const ForkAwareSharedPtrSlot&) = delete;

  std::shared_ptr<T> load() const noexcept {
    std::lock_guard<ShortForkAwareMutex> lock(mutex_);
    return value_;
  }

  void store(std::shared_ptr<T> value) noexcept {
    {
      std::lock_guard<ShortForkAwareMutex> lock(mutex_);
      value_.swap(value);
    }
    // `value` now holds the one replaced, released here.
  }

 private:
  mutable ShortForkAwareMutex mutex_;
  std::shared_ptr<T> value_;
};

}  // namespace drosk
