/*
 * Lets one waiter, be it a fiber, a thread or a Waiter object, wait for a post, with the state
 * held in one atomic word. The word is either a named state or the address of the registered
 * Waiter. wait() offers the baton to the thread's hook first and falls back to a futex sleep,
 * while postHelper() swaps the word and wakes the waiter it displaced.
 */
#include "drosk/fibers/Baton.h"

#include <chrono>
#include <stdexcept>

#include "drosk/synchronization/AsyncTraceHooks.h"
#include "drosk/synchronization/IdleMemoryReleaser.h"

namespace drosk::fibers {

namespace detail {
FiberAwaitHook& fiberAwaitHook() noexcept {
  thread_local FiberAwaitHook hook = nullptr;
  return hook;
}
}  // namespace detail

// The low 32 bits of the word (the platform is little-endian).
const Futex* Baton::futexWord() const noexcept {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
  return reinterpret_cast<const Futex*>(&word_);
}

void Baton::wait() {
  if (auto hook = detail::fiberAwaitHook(); hook && hook(*this)) return;
  waitThread();
}

// A baton already posted or timed out calls waiter.post() before this returns and stores nothing.
// Otherwise the raw pointer stays in the word, so the waiter must live until it is posted.
void Baton::setWaiter(Waiter& waiter) {
  std::intptr_t w = word_.load(std::memory_order_acquire);
  while (w == kNoWaiter) {
    if (word_.compare_exchange_weak(w, reinterpret_cast<std::intptr_t>(&waiter), std::memory_order_acq_rel)) return;
  }
  if (w == kPosted || w == kTimeout) {
    waiter.post();
    return;
  }
  throw std::logic_error("Some waiter is already waiting on this Baton.");
}

void Baton::waitThread() {
  std::intptr_t w = word_.load(std::memory_order_acquire);
  const auto start = std::chrono::steady_clock::now();
  if (w == kNoWaiter && word_.compare_exchange_strong(w, kThreadWaiting, std::memory_order_acq_rel)) {
    do {
      drosk::detail::IdleMemoryReleaser::futexWait(*futexWord(), static_cast<std::uint32_t>(kThreadWaiting), ~0u,
                                                   drosk::detail::IdleMemoryReleaser::defaultIdleTimeout.load(),
                                                   1024, 0.5);
      w = word_.load(std::memory_order_acquire);
    } while (w == kThreadWaiting);
  }
  async_trace_hooks::logBlockingOperation(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
  if (w == kPosted) return;
  if (w == kTimeout) throw std::logic_error("Thread baton can't have timeout status");
  // The loop above ends only once the word has changed, so kThreadWaiting here was set by another
  // thread before this one could claim the word.
  if (w == kThreadWaiting) throw std::logic_error("Other thread is already waiting on this baton");
  throw std::logic_error("Other waiter is already waiting on this baton");
}

void Baton::postHelper(std::intptr_t value) {
  std::intptr_t w = word_.load(std::memory_order_acquire);
  for (;;) {
    if (w == kPosted) return;
    if (w == kThreadWaiting) {
      postThread();
      return;
    }
    if (word_.compare_exchange_weak(w, value, std::memory_order_acq_rel)) break;
  }
  // Only the call whose exchange removed the pointer gets here with it, so racing posts reach a
  // waiter once.
  if (w != kNoWaiter && w != kTimeout) reinterpret_cast<Waiter*>(w)->post();
}

void Baton::postThread() {
  std::intptr_t expected = kThreadWaiting;
  if (word_.compare_exchange_strong(expected, kPosted, std::memory_order_acq_rel))
    drosk::detail::futexWake(futexWord(), 1);
}

}  // namespace drosk::fibers
