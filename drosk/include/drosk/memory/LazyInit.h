// Storage wrappers: a value built on first use, exactly once across
// threads, and a value built in place that is never destroyed (for
// process-wide objects that must outlive every other static).
#pragma once

#include <new>
#include <utility>

#include "drosk/synchronization/ForkAwareMutex.h"
#include "drosk/synchronization/Synchronized.h"

namespace drosk {

template <class T>
class LazyInit {
 public:
  LazyInit() noexcept = default;
  LazyInit(const LazyInit&) = delete;
  LazyInit& operator=(const LazyInit&) = delete;
  ~LazyInit() {
    if (once_.test_once()) value()->~T();
  }

  // The value, built by make() the first time; every caller, from any
  // thread, sees the one value. If make() throws, a later call tries again.
  template <class F>
  T& try_emplace_with(F&& make) {
    once_.call_once([&] { ::new (static_cast<void*>(storage_)) T(make()); });
    return *value();
  }
  template <class... Args>
  T& try_emplace(Args&&... args) {
    return try_emplace_with([&] { return T(std::forward<Args>(args)...); });
  }
  bool has_value() const noexcept { return once_.test_once(); }

 private:
  T* value() noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }
  alignas(T) unsigned char storage_[sizeof(T)];
  // Concurrent first callers wait while the value is built. Held across
  // make(), so of the reset kind: a child forked while a thread it lacks
  // builds the value builds it again.
  basic_once_flag<ForkAwareMutex> once_;
};

template <class T>
class NeverDestroyed {
 public:
  template <class... Args>
  explicit NeverDestroyed(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;
  ~NeverDestroyed() = default;  // the value is left alone

  T& operator*() noexcept { return *get(); }
  T* operator->() noexcept { return get(); }
  T* get() noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const noexcept { return std::launder(reinterpret_cast<const T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace drosk
