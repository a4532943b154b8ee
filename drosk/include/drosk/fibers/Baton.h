// A one-shot wait that suspends the current fiber when called on one and
// blocks the thread on a futex word otherwise. The word: 0 nobody waits,
// -1 posted, -2 timed out, -3 a thread is blocked, else the registered
// waiter. Any number of threads may post; the first post wins.
#pragma once

#include <atomic>
#include <cstdint>

#include "drosk/synchronization/Futex.h"

namespace drosk::fibers {

class Baton;
struct BatonTestPeer;

namespace detail {
// Installed by a fiber manager on its thread while it runs a fiber: parks
// the running fiber until the baton is posted. Returns false when no fiber
// runs, and the caller blocks the thread instead.
using FiberAwaitHook = bool (*)(Baton& baton);
FiberAwaitHook& fiberAwaitHook() noexcept;
}  // namespace detail

class Baton {
 public:
  static constexpr std::intptr_t kNoWaiter = 0;
  static constexpr std::intptr_t kPosted = -1;
  static constexpr std::intptr_t kTimeout = -2;
  static constexpr std::intptr_t kThreadWaiting = -3;

  class Waiter {
   public:
    virtual void post() = 0;
    virtual ~Waiter() = default;
  };

  Baton() noexcept = default;
  Baton(const Baton&) = delete;
  Baton& operator=(const Baton&) = delete;

  // Defined in drosk/fibers/TimeoutHandler.h (the fibers library).
  class TimeoutHandler;

  void wait();
  // Waits until posted or until the handler's time-out fires, whichever
  // comes first; the handler is disarmed afterwards. On a fiber a time-out
  // leaves the baton in the timed-out state; a thread waiter is woken as by
  // a post.
  void wait(TimeoutHandler& handler);
  void waitThread();
  // Registers a waiter; runs its post at once on a posted (or timed-out)
  // baton. A second waiter throws std::logic_error.
  void setWaiter(Waiter& waiter);
  void post() { postHelper(kPosted); }
  bool try_wait() const noexcept { return word_.load(std::memory_order_acquire) == kPosted; }
  // Only when nobody waits.
  void reset() noexcept { word_.store(kNoWaiter, std::memory_order_relaxed); }
 private:
  friend struct BatonTestPeer;
  void postHelper(std::intptr_t value);
  void postThread();
  const Futex* futexWord() const noexcept;

  static_assert(sizeof(std::intptr_t) == 8);
  alignas(8) std::atomic<std::intptr_t> word_{kNoWaiter};
};

}  // namespace drosk::fibers
