/*
 * Keeps a shared cancellation state: reference counts, flags and a lock bit in one atomic word,
 * beside a linked list of callbacks. Callbacks register through tryAddCallback; the first
 * requestCancellation sets the flag and runs them one at a time outside the lock. Destroying a
 * callback takes it off the list or waits for its run to end. A merged token is a state whose
 * entries are callbacks on other states, passing their cancellation on. Adding, removing and
 * taking a callback are marked with noteStep, so that resetInForkedChild can repair a list left
 * half changed by a lost thread.
 */
#include "drosk/cancellation/Cancellation.h"

#include <new>

#include "drosk/synchronization/SpinLock.h"

namespace drosk {
namespace detail {

namespace {
constexpr std::chrono::nanoseconds kSleeperDelay{500000};
}

CancellationState::~CancellationState() = default;

// Must be called by whoever dropped the last reference. A merging state lives in raw memory from
// operator new with its entries behind it, so it needs an explicit destructor call and a plain
// operator delete.
void CancellationState::destroy() noexcept {
  if (word_.load(std::memory_order_relaxed) & kMerging) {
    auto* merging = static_cast<MergingCancellationState*>(this);
    const std::size_t size = merging->allocation_;
    merging->~MergingCancellationState();
    (void)size;
    ::operator delete(static_cast<void*>(merging));
  } else {
    delete this;
  }
}

namespace {
// Three flag bits lie lowest, then 31 bits of token count, then the source count. For w = 2^34 +
// 19, sources is 1, tokens is 19 >> 3 = 2, and the flag bits hold 3.
constexpr std::uint64_t tokens(std::uint64_t w) noexcept { return (w >> 3) & ((std::uint64_t(1) << 31) - 1); }
constexpr std::uint64_t sources(std::uint64_t w) noexcept { return w >> 34; }
}  // namespace

// Both counts share one word, so a single subtraction shows whether this was the last reference of
// either kind. Exactly one thread can see that value, hence destroy runs once.
void CancellationState::removeTokenReference() noexcept {
  const auto before = word_.fetch_sub(kTokenRef, std::memory_order_acq_rel);
  if (sources(before) == 0 && tokens(before) == 1) destroy();
}

void CancellationState::removeSourceReference() noexcept {
  const auto before = word_.fetch_sub(kSourceRef, std::memory_order_acq_rel);
  if (sources(before) == 1 && tokens(before) == 0) destroy();
}

// Returns the word as it was before the lock bit was set.
std::uint64_t CancellationState::lock() noexcept {
  Sleeper sleeper(kSleeperDelay);
  auto w = word_.load(std::memory_order_relaxed);
  for (;;) {
    while (w & kLocked) {
      sleeper.wait();
      w = word_.load(std::memory_order_relaxed);
    }
    if (word_.compare_exchange_weak(w, w | kLocked, std::memory_order_acquire, std::memory_order_relaxed)) return w;
  }
}

void CancellationState::unlockAndDecrementTokenCount() noexcept {
  // Unlocking and dropping the reference are one operation, so no thread can take the lock between
  // the two. The state may be gone afterwards.
  const auto before = word_.fetch_sub(kLocked + kTokenRef, std::memory_order_acq_rel);
  if (before <= 17) destroy();
}

// Returns true only if the callback was put on the list; the caller must then record the state as
// its owner. On false, either the callback has already run here, because cancellation came first,
// or it will not run, because no source is left. With takeReference false, the registration lives
// on the token reference the caller gives up.
bool CancellationState::tryAddCallback(CancellationCallback* callback, bool takeReference) noexcept {
  Sleeper sleeper(kSleeperDelay);
  auto w = word_.load(std::memory_order_acquire);
  if ((w & kCancelled) == 0) listForFork();
  while ((w & kCancelled) == 0) {
    // A merging state is exempt: its own entries cancel it, not a source.
    if (w < kSourceRef && (w & kMerging) == 0) return false;  // nobody can cancel
    if (w & kLocked) {
      sleeper.wait();
      w = word_.load(std::memory_order_acquire);
      continue;
    }
    if (!word_.compare_exchange_weak(w, w | kLocked, std::memory_order_acquire, std::memory_order_acquire)) continue;
    noteStep(Step::kAdding, callback);
    // New callbacks go to the front, so registering A and then B runs B before A. backLink_ holds
    // the address of whichever pointer leads to the callback, head_ or a neighbour's next_, which
    // lets it be unlinked without a search.
    callback->next_ = head_;
    if (head_) head_->backLink_ = &callback->next_;
    callback->backLink_ = &head_;
    head_ = callback;
    noteStep(Step::kNone, nullptr);
    if (takeReference) unlockAndIncrementTokenCount();
    else unlock();
    return true;
  }
  callback->invoke();
  return false;
}

// A callback still linked is simply unlinked and will not run. A null backLink_ means it was
// already taken off, to be run or, in a forked child, because its thread was lost.
void CancellationState::removeCallback(CancellationCallback* callback) noexcept {
  lock();
  noteStep(Step::kRemoving, callback);
  if (callback->backLink_) {
    *callback->backLink_ = callback->next_;
    if (callback->next_) callback->next_->backLink_ = callback->backLink_;
    callback->backLink_ = nullptr;
    noteStep(Step::kNone, nullptr);
    unlockAndDecrementTokenCount();
    return;
  }
  noteStep(Step::kNone, nullptr);
  unlock();
  if (pthread_equal(signallingThread_, pthread_self())) {
    // On the signalling thread, waiting would deadlock, as the callback may be destroying itself.
    // The flag tells runCallbacksLocked not to touch the object again.
    if (callback->destroyedInside_) *callback->destroyedInside_ = true;
    if (running_.load(std::memory_order_relaxed) == callback) running_.store(nullptr, std::memory_order_release);
  } else {
    Sleeper sleeper(kSleeperDelay);
    // finished_ alone is not enough: the signalling thread still writes destroyedInside_ after
    // setting it. Clearing running_ is its last step, so only then may the callback's memory go.
    while (!callback->finished_.load(std::memory_order_acquire) ||
           running_.load(std::memory_order_acquire) == callback)
      sleeper.wait();
  }
  const auto before = word_.fetch_sub(kTokenRef, std::memory_order_acq_rel);
  // One token unit is 8 and the flags add at most 7, so a value up to 15 means the last token and
  // no source; 16 would already be two tokens.
  if (before <= 15) destroy();
}

bool CancellationState::tryLockAndCancelUnlessCancelled() noexcept {
  Sleeper sleeper(kSleeperDelay);
  auto w = word_.load(std::memory_order_acquire);
  for (;;) {
    if (w & kCancelled) return false;
    if (w & kLocked) {
      sleeper.wait();
      w = word_.load(std::memory_order_acquire);
      continue;
    }
    // Flag and lock are set together, so one caller wins, and it returns holding the lock.
    if (word_.compare_exchange_weak(w, w | kLocked | kCancelled, std::memory_order_acq_rel,
                                    std::memory_order_acquire))
      return true;
  }
}

// Returns true if cancellation had already been requested, false for the call that started it.
bool CancellationState::requestCancellation() noexcept {
  if (!tryLockAndCancelUnlessCancelled()) {
    // In a forked child whose signalling thread was lost: the callbacks it
    // had not reached run here.
    if (resumeSignal_.load(std::memory_order_acquire)) {
      lock();
      // Tested again under the lock, so that only one thread takes over the remaining callbacks.
      if (resumeSignal_.exchange(false, std::memory_order_acq_rel)) {
        signallingThread_ = pthread_self();
        runCallbacksLocked();
      } else {
        unlock();
      }
    }
    return true;
  }
  signallingThread_ = pthread_self();
  runCallbacksLocked();
  return false;
}

// Entered with the lock held and left with it released. The lock is dropped around each invoke, so
// a callback may register or destroy other callbacks.
void CancellationState::runCallbacksLocked() noexcept {
  for (;;) {
    CancellationCallback* cb = head_;
    if (!cb) {
      unlock();
      break;
    }
    noteStep(Step::kSignalling, cb);
    head_ = cb->next_;
    // Once the flag is set tryAddCallback adds nothing, so the list can only shrink. If it is
    // empty now, the loop can end without locking again; if not, others may still be removed
    // meanwhile, which the null test on head_ handles.
    const bool more = head_ != nullptr;
    if (head_) head_->backLink_ = &head_;
    cb->backLink_ = nullptr;
    running_.store(cb, std::memory_order_relaxed);
    noteStep(Step::kNone, nullptr);
    unlock();
    // Lives on this stack because the callback object may be gone when invoke returns. In that
    // case removeCallback has already cleared running_.
    bool destroyed = false;
    cb->destroyedInside_ = &destroyed;
    cb->invoke();
    if (!destroyed) {
      // Finished first: a child forked before running_ is cleared finds it
      // finished and never runs it again.
      cb->finished_.store(true, std::memory_order_release);
      cb->destroyedInside_ = nullptr;
      running_.store(nullptr, std::memory_order_release);
    }
    if (!more) break;
    lock();
  }
}

void CancellationState::resetInForkedChild() noexcept {
  const auto w = word_.load(std::memory_order_relaxed);
  // True when fork was called from inside a callback: this thread still exists in the child and
  // goes on with its own signalling loop.
  const bool signalsHere = (w & kCancelled) != 0 && pthread_equal(signallingThread_, pthread_self());
  if (w & kLocked) {
    // No callback code runs under the bit, so the forking thread does not
    // hold it: a lost thread does. The list as its forward links give it,
    // backward links to match, then that thread's step undone or finished.
    CancellationCallback* const cb = stepCallback_;
    // Tells whether the interrupted step had already changed the forward links, and so whether
    // there is something to undo.
    bool linked = false;
    CancellationCallback** link = &head_;
    for (CancellationCallback* c = head_; c != nullptr; c = c->next_) {
      c->backLink_ = link;
      link = &c->next_;
      if (c == cb) linked = true;
    }
    switch (step_) {
      case Step::kAdding:    // not registered: its thread never learnt it was
      case Step::kRemoving:  // removed, as its thread asked
        if (linked) {
          *cb->backLink_ = cb->next_;
          if (cb->next_) cb->next_->backLink_ = cb->backLink_;
        }
        if (cb != nullptr) cb->backLink_ = nullptr;
        break;
      case Step::kSignalling:  // taken off the list, not yet run: back to its front
        if (!linked && cb != nullptr) {
          cb->next_ = head_;
          if (head_) head_->backLink_ = &cb->next_;
          cb->backLink_ = &head_;
          head_ = cb;
        }
        if (running_.load(std::memory_order_relaxed) == cb) running_.store(nullptr, std::memory_order_relaxed);
        break;
      case Step::kNone:
        break;
    }
    noteStep(Step::kNone, nullptr);
    word_.fetch_and(~kLocked, std::memory_order_relaxed);
  }
  if ((w & kCancelled) == 0 || signalsHere) {
    dropLostThreadsCallbacks();
    return;
  }
  // The signalling thread is lost. The callback it took: not yet started,
  // it goes back to the front of the list; started, it counts as finished.
  if (CancellationCallback* cb = running_.load(std::memory_order_relaxed)) {
    // destroyedInside_ is set just before invoke, so a null pointer on an unfinished callback
    // proves that it has not started.
    if (!cb->finished_.load(std::memory_order_relaxed) && cb->destroyedInside_ == nullptr) {
      cb->next_ = head_;
      if (head_) head_->backLink_ = &cb->next_;
      cb->backLink_ = &head_;
      head_ = cb;
    } else {
      // The pointer leads into the stack of the lost thread and must not be written through.
      cb->destroyedInside_ = nullptr;
      cb->finished_.store(true, std::memory_order_relaxed);
    }
    running_.store(nullptr, std::memory_order_relaxed);
  }
  // A new thread in the child could get the old id and pass for the signaller in removeCallback.
  signallingThread_ = pthread_t{};
  dropLostThreadsCallbacks();
  if (head_ != nullptr) resumeSignal_.store(true, std::memory_order_relaxed);
}

void CancellationState::dropLostThreadsCallbacks() noexcept {
  const pthread_t self = pthread_self();
  CancellationCallback** link = &head_;
  while (CancellationCallback* c = *link) {
    // Stays listed if this thread registered it or if registeredByThread_ is unset.
    if (!c->registeredByThread_ || pthread_equal(c->registrar_, self)) {
      link = &c->next_;
      continue;
    }
    *link = c->next_;
    if (c->next_) c->next_->backLink_ = link;
    c->next_ = nullptr;
    c->backLink_ = nullptr;
    // Its destruction, if the child ever reaches it, finds it finished and
    // waits for nothing.
    c->finished_.store(true, std::memory_order_relaxed);
  }
}

// Each entry's function holds this, so entries are unregistered before the memory goes;
// removeCallback waits for one running on another thread. Clearing owner_ first keeps the entry's
// destructor from removing it twice.
MergingCancellationState::~MergingCancellationState() {
  for (CancellationCallback* e = entriesEnd_; e != entries();) {
    --e;
    if (CancellationState* owner = std::exchange(e->owner_, nullptr)) owner->removeCallback(e);
    e->~CancellationCallback();
  }
}

// There is no bounds check: the caller must have allocated room. A null state, or one that refuses
// the callback, leaves an entry without owner_, which is only destroyed later.
void MergingCancellationState::addEntry(CancellationState* state, bool takeReference) {
  auto* entry = ::new (static_cast<void*>(entriesEnd_)) CancellationCallback();
  entry->fn_ = [this] { requestCancellation(); };
  ++entriesEnd_;
  if (state && state->tryAddCallback(entry, takeReference)) entry->owner_ = state;
}

MergingCancellationState* MergingCancellationState::createCopyMove(std::size_t nCopy,
                                                                   const CancellationToken* const* copies,
                                                                   std::size_t nMove,
                                                                   CancellationToken* const* moves) {
  static_assert(sizeof(MergingCancellationState) % alignof(CancellationCallback) == 0);
  // Two copies and one move give the object plus three entries in one block. The entries start
  // right behind the object, which the assertion on alignment permits.
  const std::size_t size = sizeof(MergingCancellationState) + (nCopy + nMove) * sizeof(CancellationCallback);
  void* memory = ::operator new(size);
  auto* state = ::new (memory) MergingCancellationState();
  state->allocation_ = size;
  state->entriesEnd_ = state->entries();
  for (std::size_t i = 0; i < nCopy; ++i) state->addEntry(copies[i]->state_, true);
  for (std::size_t i = 0; i < nMove; ++i) {
    CancellationState* s = moves[i]->state_;
    state->addEntry(s, false);
    // Registered without a new reference: the entry keeps the token's.
    if (s && (state->entriesEnd_ - 1)->owner_) moves[i]->state_ = nullptr;
  }
  return state;
}

}  // namespace detail

CancellationToken CancellationToken::mergeImpl(std::size_t nCopy, const CancellationToken* const* copies,
                                               std::size_t nMove, CancellationToken* const* moves) {
  return CancellationToken(detail::MergingCancellationState::createCopyMove(nCopy, copies, nMove, moves));
}

CancellationCallback::CancellationCallback(const CancellationToken& token, Function<void()> fn)
    : registrar_(pthread_self()), registeredByThread_(true), fn_(std::move(fn)) {
  if (token.state_ && token.state_->tryAddCallback(this, true)) owner_ = token.state_;
}

CancellationCallback::CancellationCallback(CancellationToken&& token, Function<void()> fn)
    : registrar_(pthread_self()), registeredByThread_(true), fn_(std::move(fn)) {
  // The token gives up its reference only if registration succeeded; otherwise it keeps it and
  // releases it itself.
  if (token.state_ && token.state_->tryAddCallback(this, false)) owner_ = std::exchange(token.state_, nullptr);
}

// After this returns the function is not running on another thread, so what it refers to may be
// destroyed next. Without owner_ there is nothing to undo.
CancellationCallback::~CancellationCallback() {
  if (owner_) owner_->removeCallback(this);
}

// An exception leaving the function ends the program through std::terminate.
void CancellationCallback::invoke() noexcept { fn_(); }

}  // namespace drosk
