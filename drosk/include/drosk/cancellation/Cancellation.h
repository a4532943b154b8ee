// Cancellation: a source requests it once, tokens observe it, callbacks
// registered through tokens run when it is requested (at once when it
// already was). A merged token is cancelled when any of its inputs is.
//
// The shared state is one 64-bit word: bit 0 cancellation requested, bit 1
// a spin lock over the callback list, bit 2 merging, bits 3..33 token
// references (steps of 8), bits 34..63 source references.
//
// Across a fork: a state on which a callback was ever registered is listed
// with the fork-aware locks (without one, nothing in a child waits for the
// lock bit once cancellation was requested), and a forked child repairs
// what a thread it lacks left under the lock bit: a callback half-added is
// not registered, one half-removed is removed, one taken for running but not
// yet started goes back to the front of the list. A callback that such a
// thread was running counts as finished (it never runs again, and its
// destruction does not wait for it), and the callbacks it had not reached
// yet run on the child's next requestCancellation() (which still returns
// true: the request was made before the fork). What the lost thread itself
// held (its callbacks' references) stays taken.
//
// A callback that a thread the child lacks registered is dropped from its
// list in the child, before the child has any other thread: it never runs
// there, and nothing there touches it again but its own destruction, which
// does not wait. Such a callback usually lives on that thread's stack,
// which the child's new threads reuse. (A merged token's entries are the
// library's own and stay.)
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "drosk/Function.h"
#include "drosk/system/AtFork.h"

namespace drosk {

class CancellationCallback;
class CancellationSource;
class CancellationToken;

namespace detail {

class CancellationState {
 public:
  static constexpr std::uint64_t kCancelled = 1;
  static constexpr std::uint64_t kLocked = 2;
  static constexpr std::uint64_t kMerging = 4;
  static constexpr std::uint64_t kTokenRef = 8;
  static constexpr std::uint64_t kSourceRef = std::uint64_t(1) << 34;

  // A state owned by one new source.
  static CancellationState* createForSource() { return new CancellationState(kSourceRef); }

  bool isCancellationRequested() const noexcept {
    return (word_.load(std::memory_order_acquire) & kCancelled) != 0;
  }
  bool canBeCancelled() const noexcept {
    const auto w = word_.load(std::memory_order_acquire);
    return (w & kCancelled) != 0 || (w & kMerging) != 0 || w >= kSourceRef;
  }

  void addTokenReference() noexcept { word_.fetch_add(kTokenRef, std::memory_order_relaxed); }
  void removeTokenReference() noexcept;
  void addSourceReference() noexcept { word_.fetch_add(kSourceRef, std::memory_order_relaxed); }
  void removeSourceReference() noexcept;

  bool tryAddCallback(CancellationCallback* callback, bool takeReference) noexcept;
  void removeCallback(CancellationCallback* callback) noexcept;
  // True when cancellation had been requested before this call.
  bool requestCancellation() noexcept;

 protected:
  explicit CancellationState(std::uint64_t word) noexcept : word_(word) {}
  virtual ~CancellationState();

 private:
  friend class MergingCancellationState;
  // What the holder of the lock bit is doing, for a child forked meanwhile.
  enum class Step : std::uint8_t { kNone, kAdding, kRemoving, kSignalling };
  // Listed once the lock bit may be taken; delisted with the state.
  class ForkLink final : public ForkAwareLock {
   public:
    explicit ForkLink(CancellationState& state) noexcept : state_(state) {}
    ~ForkLink() override { delist(); }
    void list() noexcept { enlist(); }
    void resetInForkedChild() noexcept override { state_.resetInForkedChild(); }

   private:
    CancellationState& state_;
  };

  void listForFork() noexcept {
    if (listed_.load(std::memory_order_acquire)) return;
    forkLink_.list();
    listed_.store(true, std::memory_order_release);
  }
  void resetInForkedChild() noexcept;
  void dropLostThreadsCallbacks() noexcept;
  void runCallbacksLocked() noexcept;
  // The fences keep the note apart from the list changes it brackets: no
  // thread reads it but a forked child, so without them the compiler drops
  // a note that the next one overwrites, and the processor may let the
  // changes become visible before it.
  void noteStep(Step step, CancellationCallback* callback) noexcept {
    std::atomic_thread_fence(std::memory_order_release);
    step_ = step;
    stepCallback_ = callback;
    std::atomic_thread_fence(std::memory_order_release);
  }
  std::uint64_t lock() noexcept;
  void unlock() noexcept { word_.fetch_sub(kLocked, std::memory_order_release); }
  void unlockAndIncrementTokenCount() noexcept { word_.fetch_add(kTokenRef - kLocked, std::memory_order_release); }
  void unlockAndDecrementTokenCount() noexcept;
  bool tryLockAndCancelUnlessCancelled() noexcept;
  void destroy() noexcept;

  std::atomic<std::uint64_t> word_;
  CancellationCallback* head_ = nullptr;
  pthread_t signallingThread_{};
  // Under the lock bit: the step under way and its callback.
  Step step_ = Step::kNone;
  CancellationCallback* stepCallback_ = nullptr;
  // Written by the signalling thread only: the callback it took off the
  // list, cleared once that one finished or destroyed itself. Its
  // destruction on another thread waits for both.
  std::atomic<CancellationCallback*> running_{nullptr};
  // Set in a forked child whose signalling thread was lost with callbacks
  // left to run.
  std::atomic<bool> resumeSignal_{false};
  std::atomic<bool> listed_{false};
  ForkLink forkLink_{*this};  // last, so that it leaves the list first
};

class MergingCancellationState;

}  // namespace detail

// Observes a state; an empty token can never be cancelled.
class CancellationToken {
 public:
  CancellationToken() noexcept = default;
  CancellationToken(const CancellationToken& o) noexcept : state_(o.state_) {
    if (state_) state_->addTokenReference();
  }
  CancellationToken(CancellationToken&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
  CancellationToken& operator=(CancellationToken o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~CancellationToken() {
    if (state_) state_->removeTokenReference();
  }

  bool isCancellationRequested() const noexcept { return state_ && state_->isCancellationRequested(); }
  bool canBeCancelled() const noexcept { return state_ && state_->canBeCancelled(); }

  // A token cancelled as soon as any input is; lvalue inputs are copied,
  // rvalue inputs are taken over.
  template <class... Ts>
    requires(std::is_same_v<std::decay_t<Ts>, CancellationToken> && ...)
  static CancellationToken merge(Ts&&... tokens);

 private:
  friend class CancellationSource;
  friend class CancellationCallback;
  friend class detail::MergingCancellationState;
  explicit CancellationToken(detail::CancellationState* adopted) noexcept : state_(adopted) {}
  static CancellationToken mergeImpl(std::size_t nCopy, const CancellationToken* const* copies, std::size_t nMove,
                                     CancellationToken* const* moves);

  detail::CancellationState* state_ = nullptr;
};

class CancellationSource {
 public:
  CancellationSource() : state_(detail::CancellationState::createForSource()) {}
  CancellationSource(const CancellationSource& o) noexcept : state_(o.state_) {
    if (state_) state_->addSourceReference();
  }
  CancellationSource(CancellationSource&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
  CancellationSource& operator=(CancellationSource o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~CancellationSource() {
    if (state_) state_->removeSourceReference();
  }

  CancellationToken getToken() const noexcept {
    if (!state_) return CancellationToken();
    state_->addTokenReference();
    return CancellationToken(state_);
  }
  // True when cancellation had already been requested.
  bool requestCancellation() const noexcept { return state_ ? state_->requestCancellation() : false; }
  bool isCancellationRequested() const noexcept { return state_ && state_->isCancellationRequested(); }

 private:
  detail::CancellationState* state_;
};

// Runs its function when the token's cancellation is requested, or at
// once on construction when it already was. The destructor deregisters;
// when the function is running on another thread it waits for it to end.
class CancellationCallback {
 public:
  CancellationCallback(const CancellationToken& token, Function<void()> fn);
  CancellationCallback(CancellationToken&& token, Function<void()> fn);
  ~CancellationCallback();
  CancellationCallback(const CancellationCallback&) = delete;
  CancellationCallback& operator=(const CancellationCallback&) = delete;

 private:
  friend class detail::CancellationState;
  friend class detail::MergingCancellationState;
  CancellationCallback() noexcept = default;
  void invoke() noexcept;

  CancellationCallback* next_ = nullptr;
  CancellationCallback** backLink_ = nullptr;
  detail::CancellationState* owner_ = nullptr;
  // The thread that registered it; not set for a merged token's entries.
  pthread_t registrar_{};
  bool registeredByThread_ = false;
  Function<void()> fn_;
  bool* destroyedInside_ = nullptr;
  std::atomic<bool> finished_{false};
};

namespace detail {

// Its entries follow it in the same allocation.
class alignas(alignof(CancellationCallback)) MergingCancellationState final : public CancellationState {
 public:
  static MergingCancellationState* createCopyMove(std::size_t nCopy, const CancellationToken* const* copies,
                                                  std::size_t nMove, CancellationToken* const* moves);

 private:
  friend class CancellationState;
  MergingCancellationState() noexcept : CancellationState(kMerging | kTokenRef) {}
  ~MergingCancellationState() override;
  CancellationCallback* entries() noexcept { return reinterpret_cast<CancellationCallback*>(this + 1); }
  void addEntry(CancellationState* state, bool takeReference);

  CancellationCallback* entriesEnd_ = nullptr;
  std::size_t allocation_ = 0;
};

}  // namespace detail

template <class... Ts>
  requires(std::is_same_v<std::decay_t<Ts>, CancellationToken> && ...)
CancellationToken CancellationToken::merge(Ts&&... tokens) {
  const CancellationToken* copies[sizeof...(Ts) + 1] = {};
  CancellationToken* moves[sizeof...(Ts) + 1] = {};
  std::size_t nCopy = 0, nMove = 0;
  auto sort = [&](auto&& t) {
    if constexpr (std::is_lvalue_reference_v<decltype(t)>) {
      copies[nCopy++] = &t;
    } else {
      moves[nMove++] = &t;
    }
  };
  (sort(std::forward<Ts>(tokens)), ...);
  return mergeImpl(nCopy, copies, nMove, moves);
}

}  // namespace drosk
