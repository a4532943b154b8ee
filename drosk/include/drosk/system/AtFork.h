// The process-wide registry of fork handlers. Modules that keep caches or
// locks a forked child must not inherit (cached ids, buffered random bytes,
// logging threads) register a prepare, a parent and a child callable here.
//
// Around a fork the registry runs every prepare from the last registered to
// the first (a prepare may return false, for instance when a try-lock
// failed: the tasks already prepared in that pass get their parent callable
// and the walk starts again), then every parent or child callable from the
// first registered to the last. The registry is locked from prepare to
// parent/child, so no handler comes or goes across a fork. Handlers run on
// the forking thread; they must not register or unregister handlers.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "drosk/Function.h"

namespace drosk {

namespace detail {

// A lock that some thread may hold when another forks. Every such lock
// derives from this and so joins, while it lives, the process-wide list of
// fork-aware locks: around every fork that goes through the hooks the list
// is held by the forking thread, and in the child, on its one thread and
// before any child handler runs, each listed lock is reset to what the
// forking thread itself held (the other threads are gone with their holds).
// A lock is covered by being of this kind; no handler need name it. A
// final lock type lists itself at the end of its constructor (enlist) and
// leaves the list first thing in its destructor (delist), so the list only
// ever holds complete locks. One that many objects carry and few ever take
// may list itself later, before its first hold (enlist is idempotent).
//
// Listing never waits for a fork under way: a lock made while the forking
// thread walks the list (by a thread inside a short section, say) waits
// in a lock-free queue of arrivals, which the walk takes in before the
// fork. Only in the last steps of a fork's preparation, once every short
// lock is held and so no short section is under way, does a new lock wait
// for the fork to end; leaving the list always may.
class ForkAwareLock {
 public:
  ForkAwareLock(const ForkAwareLock&) = delete;
  ForkAwareLock& operator=(const ForkAwareLock&) = delete;

  // In a forked child only, on its one thread: keep the calling thread's
  // holds, forget every other thread's (and their waits).
  virtual void resetInForkedChild() noexcept = 0;

  // A short-hold lock (held only over a few steps on its own data, never
  // across user code or a wait for another thread) is taken by the forking
  // thread after the fork handlers' preparations and held across the fork,
  // so that no other thread is half-way through its data when the process
  // is copied; both sides release it after the fork, the child right after
  // the reset. holdForFork only tries, and must neither allocate nor list
  // or delist a lock. A busy lock is tried again for a little while, with
  // the others held; when it stays busy the forking thread lets go of
  // everything it took for the fork, waits a little and starts the whole
  // preparation again, so it never waits long for a thread that may need
  // what it holds. Past a bound (kShortHoldWait) a lock still busy is
  // treated as held by a thread the child lacks: the fork goes on without
  // it, and the child resets it as it resets a long-hold lock: its repair
  // function, if any, is told; a lock without one that another thread held
  // exclusively is poisoned there (see lostHoldUnrepaired), since what it
  // guards may be half-changed. A lock the forking thread already holds is
  // left as it is. Long-hold locks (held across a creator, a callback, a
  // refresh) keep the defaults: they are only reset in the child.
  virtual bool holdForFork() noexcept { return true; }
  virtual void releaseAfterFork() noexcept {}

  // How long, in all, a fork waits for the short sections under way at
  // its start before it goes on without the locks still busy.
  static constexpr std::chrono::milliseconds kShortHoldWait{2000};

  // In a forked child only, from a resetInForkedChild: runs `fn(arg)` once
  // the child's step is over and every hold of the fork is released, for
  // what a reset cannot do while the fork still holds the short locks (a
  // log line, say, whose site takes the logger's locks). Neither allocates
  // nor takes a lock; past a few dozen notices a later one is dropped.
  static void afterForkChildStep(void (*fn)(void* arg) noexcept, void* arg) noexcept;

  // The number of fork-aware locks alive now (for tests).
  static std::size_t liveCount() noexcept;
  // How many times a fork's preparation found a short-hold lock taken
  // (once per lock and attempt), in this process so far (for tests).
  static std::size_t forkRetries() noexcept;
  // How many busy short-hold locks forks went on without, in this process
  // so far (for tests).
  static std::size_t forkLocksGivenUp() noexcept;

  // Whether this process is a forked child whose fork went on without this
  // lock while another thread was inside it, with nothing to repair what
  // that thread left: any later hold of it here ends the process.
  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_relaxed); }

 protected:
  ForkAwareLock() noexcept = default;
  virtual ~ForkAwareLock();
  void enlist() noexcept;
  void delist() noexcept;

  // In a forked child only, from resetInForkedChild: the hold of a thread
  // the child lacks was dropped, one that may have been changing what the
  // lock guards, and the lock has no repair function. When the fork went
  // on without this lock (a thread stayed inside it past the bound), that
  // data may be half-changed: the lock is poisoned. Otherwise the fork
  // held it, so the dropped hold changed nothing yet.
  void lostHoldUnrepaired() noexcept {
    if (givenUp_) poisoned_.store(true, std::memory_order_relaxed);
  }
  // Before every hold: a poisoned lock ends the process, with a message
  // naming it, instead of letting it use what a lost thread left.
  void checkUsable() const noexcept {
    if (poisoned_.load(std::memory_order_relaxed)) [[unlikely]]
      usedPoisoned();
  }

 private:
  friend struct ForkAwareLockList;
  [[noreturn]] void usedPoisoned() const noexcept;
  ForkAwareLock* prev_ = nullptr;
  ForkAwareLock* next_ = nullptr;
  bool listed_ = false;
  bool arriving_ = false;  // in the queue of arrivals, not yet in the list
  bool givenUp_ = false;   // by the fork under way (its thread, with the list held)
  std::atomic<bool> poisoned_{false};
};

// A section of the runtime's own that takes a lock the runtime keeps to
// itself, which no fork resets, over a few steps and never across user
// code: many threads may be inside at once, and a fork waits until none
// is and keeps it closed until the fork is over, so that no thread is
// inside that lock when the process is copied. The forking thread itself
// passes a section its fork holds closed (from a fork handler, say). A
// thread keeps to one of a few stripes, so that threads entering at once
// rarely share a word.
class ForkAwareSection final : public ForkAwareLock {
 public:
  ForkAwareSection() noexcept { enlist(); }
  ~ForkAwareSection() override { delist(); }

  // Inside the section from construction to leave() or destruction.
  class Inside {
   public:
    explicit Inside(ForkAwareSection& section) noexcept : section_(&section), stripe_(section.enter()) {}
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
    ~Inside() { leave(); }
    void leave() noexcept {
      if (section_ == nullptr) return;
      section_->leave(stripe_);
      section_ = nullptr;
    }

   private:
    ForkAwareSection* section_;
    unsigned stripe_;
  };

  void resetInForkedChild() noexcept override;
  bool holdForFork() noexcept override;
  void releaseAfterFork() noexcept override;

 private:
  static constexpr unsigned kStripes = 8;
  static constexpr std::uint32_t kClosed = std::uint32_t{1} << 31;
  // The stripe entered, or kStripes when the forking thread passed its own
  // closed section.
  unsigned enter() noexcept;
  void leave(unsigned stripe) noexcept;

  struct alignas(64) Stripe {
    std::atomic<std::uint32_t> word{0};  // threads inside, or kClosed
  };
  Stripe stripes_[kStripes];
  std::atomic<std::thread::id> closer_{};  // the forking thread, while its fork holds the section
  bool heldForFork_ = false;               // only the forking thread, with the lock list held
};

// The C++ runtime's locale state: every construction of a locale with the
// default constructor, and so of every stream (each stream buffer and each
// stream base carries one), takes the runtime's locale lock once the
// program has set a global locale. The library makes its streams inside
// this section, so that a child never inherits that lock held.
ForkAwareSection& runtimeLocaleSection() noexcept;

// A reset that runs in a forked child before any lock's, for the layer
// every lock's release and wait stands on (the futex table): set once, at
// load time, by that layer. It must not allocate, take a lock or list one.
void setForkChildFoundation(void (*reset)() noexcept) noexcept;

// One registry. The process's own is reached through ForkHooks; separate
// instances serve tests.
class ForkHookList {
 public:
  // Adds a task at the end. A non-null handle may be registered once:
  // a second time throws std::invalid_argument "at-fork: append: duplicate"
  // and changes nothing. Null handles may be registered any number of times
  // and are never removed.
  void append(void* handle, Function<bool()> prepare, Function<void()> parent,
              Function<void()> child);
  // Removes the task of a handle: null does nothing, an unknown handle
  // throws std::out_of_range "at-fork: remove: missing".
  void remove(void* handle);
  bool contains(void* handle);

  // prepare() locks the registry; parent() or child() unlock it. A
  // preparation that refuses once the fork's bound has passed (see
  // ForkHooks::giveUpTime) leaves its task out of that fork.
  void prepare();
  void parent();
  void child();
  // Returns once no fork is running the handlers (at once when none is):
  // a thread that a child callable starts waits so for the callables after
  // it, which expect the child's one thread alone.
  void awaitHandlersDone();

 private:
  struct Task {
    void* handle;
    Function<bool()> prepare;
    Function<void()> parent;
    Function<void()> child;
    bool skipped = false;  // left out of the fork under way
  };
  std::mutex mutex_;
  std::list<Task> tasks_;
  std::map<void*, std::list<Task>::iterator> handles_;
};

}  // namespace detail

// Which thread did something (registered a callback, say) and in which
// process. A forked child has only the forking thread: what another thread
// of the parent registered belongs to a thread the child lacks, and never
// runs there. A stamp tells that apart, in a child and in its own children,
// even where a new thread of the child has the handle of a lost one.
class ThreadStamp {
 public:
  ThreadStamp() noexcept = default;
  // The calling thread, in this process.
  static ThreadStamp here() noexcept;
  // Whether the stamped thread is a thread of this process: always in the
  // process the stamp was taken in; in a forked child (or a child of that
  // child), only when that thread made every fork since. An empty stamp
  // names no thread: false.
  bool threadHere() const noexcept;
  bool empty() const noexcept { return !set_; }

 private:
  pthread_t thread_{};
  std::uint64_t generation_ = 0;
  bool set_ = false;
};

class ForkHooks {
 public:
  // Creates the registry and installs the pthread_atfork hooks, once per
  // process (also done at load time). Failure throws std::system_error
  // "pthread_atfork failed".
  static void init();
  // See ForkHookList::append and remove.
  static void registerHandler(void* handle, Function<bool()> prepare, Function<void()> parent,
                              Function<void()> child);
  static void unregisterHandler(void* handle);
  // Runs the handlers around forkFn (a fork(2) call or one of its forms),
  // exactly once even though forkFn's own fork also reaches the
  // pthread_atfork hooks. A non-zero result (the parent's view, or -1) runs
  // the parent callables, zero the child ones. Called from inside a fork
  // already under way, just calls forkFn.
  static pid_t forkWithHooks(Function<pid_t()> forkFn);
  // During a fork's preparation, on the forking thread: when the fork
  // stops waiting for other threads (the time point's max() otherwise). A
  // preparation that waits for a lock waits until then at most, and
  // refuses when it did not get it.
  static std::chrono::steady_clock::time_point giveUpTime() noexcept;
  // Takes `m` for a fork's preparation, trying until giveUpTime().
  template <class Mutex>
  static bool tryLockForFork(Mutex& m) {
    const auto until = giveUpTime();
    for (unsigned i = 0;; ++i) {
      if (m.try_lock()) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      if (i < 64) std::this_thread::yield();
      else std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  static detail::ForkHookList& list();
};

}  // namespace drosk
