// The observer manager: the global version of the observer graph and the
// threads that refresh cores. Changes enter through the next queue; one
// thread ("ObsUpdaterNQ") drains it in batches of at most 1024 cores, forces
// their refresh, raises the version by one and schedules each of them; the
// refreshes (and their dependents, at the same version) run on a pool of
// observer_manager_pool_size threads ("ObsUpdater0", ...).
//
// The threads belong to the UpdatesManager, a process singleton: made by
// the first scheduled work, stopped when the singleton registry destroys
// its instances and made again when it re-enables them. Work queued while
// there is none waits in the queues.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "drosk/Function.h"
#include "drosk/observer/detail/Core.h"
#include "drosk/synchronization/ForkAwareMutex.h"
#include "drosk/synchronization/SharedMutex.h"
#include "drosk/synchronization/Synchronized.h"

namespace drosk::observer_detail {

struct ObserverManagerTestPeer;

inline constexpr const char* kObserverManagerThreadNamePrefix = "ObsUpdater";

// Logs an ERROR record from the observer code, its source location (and
// category) being `location`.
void logObserverError(std::string_view location, const std::string& text) noexcept;

// An unbounded queue with blocking and non-blocking dequeue. What a
// consumer takes stays listed with the queue, in its Taken, until the
// consumer is done with it: a forked child whose consumer thread was lost
// gets back what that thread had taken but not started, and learns of
// what it had under way.
template <class T>
class ObserverQueue {
  struct Key {};

 public:
  using Items = std::deque<T>;

  // A consumer's hold of an item it took. Not movable: it stays where the
  // consumer made it, listed with the queue, until it goes.
  class Taken {
   public:
    Taken(Key, ObserverQueue& queue, T item) noexcept
        : queue_(&queue), item_(std::move(item)), owner_(std::this_thread::get_id()) {
      queue.listTaken(this);  // under the queue's mutex
    }
    Taken(const Taken&) = delete;
    Taken& operator=(const Taken&) = delete;
    ~Taken() { finish(); }

    T& operator*() noexcept { return item_; }
    T* operator->() noexcept { return &item_; }
    // From here on the consumer runs the item: a child forked later gets
    // it back no more, it is told that it was under way.
    void start() noexcept { started_.store(true, std::memory_order_release); }
    // Leaves the queue's list, then destroys the item (once).
    void finish() noexcept {
      if (queue_ == nullptr) return;
      {
        std::lock_guard g(queue_->mutex_);
        queue_->unlistTaken(this);
      }
      queue_ = nullptr;
      T done = std::move(item_);
    }

   private:
    friend class ObserverQueue;
    ObserverQueue* queue_;
    T item_;
    std::thread::id owner_;
    std::atomic<bool> started_{false};
    Taken* prev_ = nullptr;
    Taken* next_ = nullptr;
  };

  void enqueue(T item) {
    {
      std::lock_guard g(mutex_);
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
  }
  Taken dequeue() {
    std::unique_lock g(mutex_);
    cv_.wait(g, [&] { return !items_.empty(); });
    T item = std::move(items_.front());
    items_.pop_front();
    return Taken(Key{}, *this, std::move(item));
  }
  std::optional<Taken> try_dequeue() {
    std::lock_guard g(mutex_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return std::optional<Taken>(std::in_place, Key{}, *this, std::move(item));
  }
  bool empty() {
    std::lock_guard g(mutex_);
    return items_.empty();
  }
  std::size_t size() {
    std::lock_guard g(mutex_);
    return items_.size();
  }

  // Around a fork the forking thread holds the queue, so that no other
  // thread is halfway through it when the child copies it. False when
  // another thread kept it past the fork's bound: the fork goes on without
  // it, and the child makes the queue anew.
  bool lockForFork() { return ForkHooks::tryLockForFork(mutex_); }
  void unlockForFork() { mutex_.unlock(); }
  // In a forked child, on its one thread: the threads that waited here
  // are gone; the work queued is handed out, for the child to queue again,
  // and the queue starts empty. First in it is what a lost consumer had
  // taken and not started; what one had started is shown to `underWay`
  // and left where it is, never destroyed. The forking thread's own Taken
  // stay listed. With `held` false the fork went on without the queue's
  // lock, which a lost thread holds: the items it may have been changing
  // are left where they are, never read or freed, and the lock is made
  // anew. The list of Taken is read forward only, which each of its
  // changes keeps whole at every step.
  template <class UnderWay>
  std::deque<T> resetInForkedChild(UnderWay&& underWay, bool held = true) {
    std::deque<T> queued;
    if (held) {
      queued = std::move(items_);
      items_.clear();
    } else {
      new (&items_) std::deque<T>();
    }
    const auto self = std::this_thread::get_id();
    Taken* own = nullptr;
    std::deque<T> takenBack;
    for (Taken* t = taken_; t != nullptr;) {
      Taken* const next = t->next_;
      if (t->owner_ == self) {
        t->prev_ = nullptr;
        t->next_ = own;
        if (own != nullptr) own->prev_ = t;
        own = t;
      } else {
        t->queue_ = nullptr;  // its thread never finishes it here
        if (t->started_.load(std::memory_order_acquire)) underWay(t->item_);
        else takenBack.push_front(std::move(t->item_));  // the list is newest first
      }
      t = next;
    }
    taken_ = own;
    for (auto it = takenBack.rbegin(); it != takenBack.rend(); ++it) queued.push_front(std::move(*it));
    // The inherited condition still counts the parent's waiters; a fresh
    // one replaces it, never destroyed, as those waiters never leave it.
    new (&cv_) std::condition_variable();
    if (held) mutex_.unlock();
    else new (&mutex_) std::mutex();
    return queued;
  }
  std::deque<T> resetInForkedChild(bool held = true) {
    return resetInForkedChild([](T&) {}, held);
  }

 private:
  void listTaken(Taken* t) noexcept {
    t->next_ = taken_;
    if (taken_ != nullptr) taken_->prev_ = t;
    taken_ = t;
  }
  void unlistTaken(Taken* t) noexcept {
    if (t->prev_ != nullptr) t->prev_->next_ = t->next_;
    else taken_ = t->next_;
    if (t->next_ != nullptr) t->next_->prev_ = t->prev_;
    t->prev_ = t->next_ = nullptr;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> items_;
  Taken* taken_ = nullptr;  // newest first
};

// A task of the current queue. A refresh carries its share of the version
// lock, released when the task goes (after it ran, or unrun): the next
// version step waits for it. Kept beside the task, so that a forked child
// can count the shares of the tasks it actually has.
struct CurrentTask {
  Function<void()> run;  // empty: the pool thread that takes it ends
  std::shared_lock<SharedMutexReaderPriority> versionHold;
  Core::WeakPtr core;  // the core a refresh task refreshes
};

// An observable's link into the graph. Its announcements may be anywhere
// between the observable and the refresh at a fork (queued, in the batch
// of the next-queue thread, at the version step, in a refresh), so each
// link is listed while it lives, and a forked child asks every link for an
// entry that brings its observer up to date with what the parent had
// accepted.
class ForkResumeLink {
 public:
  // Given the target, an entry for the next queue, or an empty function.
  using Resume = Function<Core::Ptr()> (*)(const std::weak_ptr<void>& target);
  ForkResumeLink() = default;
  ForkResumeLink(const ForkResumeLink&) = delete;
  ForkResumeLink& operator=(const ForkResumeLink&) = delete;
  ~ForkResumeLink() { detach(); }

  // Lists the link (once).
  void attach(std::weak_ptr<void> target, Resume resume);
  void detach() noexcept;

  // The list is held by the forking thread around a fork (false past the
  // fork's bound: the fork goes on without it).
  static bool lockForFork();
  static void unlockForFork();
  // In a forked child, on its one thread: every link's entry, then the
  // list is unlocked, or its lock made anew when the fork went on without
  // it (`held` false; the list is read forward only, which attach and
  // detach keep whole at every step).
  static std::vector<Function<Core::Ptr()>> resumeAllInForkedChild(bool held);

 private:
  std::weak_ptr<void> target_;
  Resume resume_ = nullptr;
  ForkResumeLink* prev_ = nullptr;
  ForkResumeLink* next_ = nullptr;
  bool listed_ = false;
};

class ObserverManager {
 public:
  using CurrentQueue = ObserverQueue<CurrentTask>;
  using NextQueue = ObserverQueue<Function<Core::Ptr()>>;

  // Records the cores that the creator now running on this thread reads.
  class DependencyRecorder {
   public:
    using Dependencies = std::unordered_set<Core::Ptr>;
    DependencyRecorder() noexcept : previous_(std::exchange(currentDependencies_, &dependencies_)) {}
    ~DependencyRecorder() {
      if (currentDependencies_ == &dependencies_) currentDependencies_ = previous_;
    }
    DependencyRecorder(const DependencyRecorder&) = delete;
    DependencyRecorder& operator=(const DependencyRecorder&) = delete;

    // Restores the previous recording and hands out the set.
    Dependencies release() {
      currentDependencies_ = previous_;
      return std::move(dependencies_);
    }
    static bool isActive() noexcept { return currentDependencies_ != nullptr; }
    static void markDependency(Core::Ptr core) { currentDependencies_->insert(std::move(core)); }
    // Swaps the recording pointer (null: reads are not recorded).
    static Dependencies* exchangeCurrent(Dependencies* d) noexcept { return std::exchange(currentDependencies_, d); }

   private:
    static inline thread_local Dependencies* currentDependencies_ = nullptr;
    Dependencies dependencies_;
    Dependencies* previous_;
  };

  class UpdatesManager {
   public:
    class CurrentQueueProcessor {
     public:
      explicit CurrentQueueProcessor(CurrentQueue& queue);
      ~CurrentQueueProcessor();
      // Lets go of threads that this process does not have (it is a forked
      // child), without joining them.
      void forgetThreads();

     private:
      CurrentQueue& queue_;
      std::vector<std::thread> threads_;
    };
    class NextQueueProcessor {
     public:
      explicit NextQueueProcessor(NextQueue& queue);
      ~NextQueueProcessor();
      // Blocks until the thread finishes a batch and finds the queue empty.
      // Ready once every change queued before the call has been handled.
      std::future<void> drained();
      void forgetThreads();

     private:
      void run();
      NextQueue& queue_;
      std::thread thread_;
      std::atomic<bool> stopping_{false};
      Synchronized<std::vector<std::promise<void>>, ForkAwareSharedMutex> drainWaiters_;
    };

    UpdatesManager();
    // In a forked child that never used it, the threads are the parent's:
    // they are let go, not joined.
    ~UpdatesManager();
    NextQueueProcessor& nextQueueProcessor() noexcept { return *next_; }
    // A manager inherited across a fork has no threads in this process: the
    // first use here lets the parent's go and starts its own.
    void adoptInThisProcess();

   private:
    std::unique_ptr<CurrentQueueProcessor> current_;
    std::unique_ptr<NextQueueProcessor> next_;
    std::atomic<int> pid_;  // the process whose threads these are
    ForkAwareMutex adoptLock_;
  };

  struct Singleton {
    static UpdatesManager* createManager() {
      getInstance();  // its fork handling is in place before any thread starts
      return new UpdatesManager();
    }
  };

  static ObserverManager& getInstance();

  // First computation of a new core, in the calling thread; its exception
  // propagates.
  static void initCore(Core::Ptr core);
  // Queues a refresh of the core unless it already has minVersion.
  static void scheduleRefresh(const Core::Ptr& core, std::uint64_t minVersion);
  static void scheduleCurrent(Function<void()> task);
  static void scheduleCurrent(CurrentTask task);
  // Queues a change; the task runs on the next-queue thread and names the
  // core to refresh (null: nothing).
  static void scheduleNext(Function<Core::Ptr()> task);
  // Makes the manager if there is none; null when the singleton is not
  // available (the registry is shut down).
  static std::shared_ptr<UpdatesManager> getUpdatesManager();
  // The manager if it runs; never starts one.
  static std::shared_ptr<UpdatesManager> getExistingUpdatesManager();
  // Makes sure a manager runs in this process (when the registry allows
  // one), holding no reference to it once it does.
  static void ensureUpdatesManager();

  // Waits until every change queued so far has spread. lockFunction gets
  // the version lock and returns a std::unique_lock on it (blocking or
  // timed). True at once when no UpdatesManager runs (none was ever needed,
  // or the registry is shut down), without starting one; otherwise whether
  // the lock was obtained.
  template <class LockFunction>
  static bool tryWaitForAllUpdatesImpl(LockFunction&& lockFunction) {
    // The wait holds no reference to the manager: a child forked meanwhile
    // lacks this thread, and a reference of it would keep the child's
    // manager alive for ever. A manager destroyed while this thread waits
    // ends the wait (its broken promise).
    std::future<void> drained;
    {
      auto manager = getExistingUpdatesManager();
      if (!manager) return true;
      drained = manager->nextQueueProcessor().drained();
    }
    drained.wait();
    auto lock = lockFunction(getInstance().versionLock_);
    return lock.owns_lock();
  }
  static void waitForAllUpdates() {
    tryWaitForAllUpdatesImpl([](SharedMutexReaderPriority& m) { return std::unique_lock(m); });
  }
  template <class Rep, class Period>
  static bool tryWaitForAllUpdatesFor(std::chrono::duration<Rep, Period> timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    return tryWaitForAllUpdatesImpl([&](SharedMutexReaderPriority& m) {
      // The lock has no timed form: it is tried until the deadline.
      for (;;) {
        if (m.try_lock()) return std::unique_lock(m, std::adopt_lock);
        if (std::chrono::steady_clock::now() >= deadline) return std::unique_lock(m, std::defer_lock);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }

  // True on the pool threads and, while it runs, inside initCore.
  static bool inManagerThread() noexcept { return inManagerThread_; }
  std::uint64_t getVersion() const noexcept { return globalVersion_.load(); }

  static CurrentQueue& currentQueue();
  static NextQueue& nextQueue();

 private:
  friend struct ObserverManagerTestPeer;
  friend class UpdatesManager;
  ObserverManager();
  static CurrentTask makeRefreshTask(const Core::Ptr& core);
  // Counts the holds of versionLock_ that the calling thread itself has (a
  // refresh it runs, a first computation), which a child forked from this
  // thread keeps; every other thread's are dropped in the child.
  class HeldHere {
   public:
    HeldHere() noexcept { ++versionHoldsHere_; }
    ~HeldHere() { --versionHoldsHere_; }
    HeldHere(const HeldHere&) = delete;
    HeldHere& operator=(const HeldHere&) = delete;
  };

  static inline thread_local bool inManagerThread_ = false;
  static inline thread_local std::uint32_t versionHoldsHere_ = 0;
  // What the fork under way holds: the resume links, the current queue,
  // the next queue.
  struct ForkHeld {
    bool links = false;
    bool current = false;
    bool next = false;
  } forkHeld_;
  SharedMutexReaderPriority versionLock_;
  std::atomic<std::uint64_t> globalVersion_{1};
};

}  // namespace drosk::observer_detail
