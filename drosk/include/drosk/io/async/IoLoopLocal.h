// Per-loop storage slots: an IoLoopLocal<T> holds at most one T for each
// loop it is used with, created on the loop thread on first use and
// destroyed on that loop's thread when either the loop or the IoLoopLocal
// goes away (whichever is first). get, emplace, getOrCreate and erase run
// on the loop's thread; destruction of either side may happen on any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <utility>

#include "drosk/io/async/IoLoop.h"
#include "drosk/synchronization/ForkAwareMutex.h"

namespace drosk {
namespace detail {

class IoLoopLocalBase {
 public:
  IoLoopLocalBase()
      : key_(keyCounter_.fetch_add(1, std::memory_order_relaxed)), token_(IoLoop::localStorageToken(key_)) {}
  virtual ~IoLoopLocalBase();
  IoLoopLocalBase(const IoLoopLocalBase&) = delete;
  IoLoopLocalBase& operator=(const IoLoopLocalBase&) = delete;

  void* getVoid(IoLoop& loop);
  // Stores value unless one is already stored for loop; then value is
  // destroyed at once with dtor and the stored one stays. dtor is never
  // called for a null value.
  void setVoid(IoLoop& loop, void* value, void (*dtor)(void*));
  void erase(IoLoop& loop);
  // Forgets loop if this object's lock can be taken without waiting.
  bool tryDeregister(IoLoop& loop);
  std::uint64_t key() const noexcept { return key_; }
  // The hash of key() in every loop's storage map, computed once.
  ChunkedHashToken hashToken() const noexcept { return token_; }

 private:
  static std::atomic<std::uint64_t> keyCounter_;
  const std::uint64_t key_;
  const ChunkedHashToken token_;
  ChunkedFastSet<IoLoop*> loops_;
  ShortForkAwareSharedMutex mutex_;  // held over one change of loops_; a fork takes it
};

}  // namespace detail

template <class T>
class IoLoopLocal : public detail::IoLoopLocalBase {
 public:
  T* get(IoLoop& loop) { return static_cast<T*>(getVoid(loop)); }
  template <class... Args>
  T& emplace(IoLoop& loop, Args&&... args) {
    T* value = new T(std::forward<Args>(args)...);
    setVoid(loop, value, [](void* p) { delete static_cast<T*>(p); });
    return *get(loop);
  }
  template <class... Args>
  T& getOrCreate(IoLoop& loop, Args&&... args) {
    if (T* p = get(loop)) return *p;
    return emplace(loop, std::forward<Args>(args)...);
  }
};

}  // namespace drosk
