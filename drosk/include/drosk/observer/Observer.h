// Observers: values computed by creator functions from other observers,
// recomputed when an input changes. Changes are batched into version steps
// (at most 1024 changed inputs per step) by one queue thread and the
// recomputations run on a small pool; a value that compares equal by
// identity does not wake its dependents.
//
// Reading an observer inside a creator records it as an input of the
// observer being computed. An input cycle throws std::logic_error
// "Observer dependency cycle detected" instead of deadlocking.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "drosk/Unit.h"
#include "drosk/synchronization/SharedMutex.h"
#include "drosk/synchronization/Synchronized.h"

namespace drosk::observer_detail {

class Core : public std::enable_shared_from_this<Core> {
 public:
  using Creator = std::function<std::shared_ptr<const void>()>;
  struct VersionedData {
    std::shared_ptr<const void> data;
    std::size_t version = 0;
  };

  static std::shared_ptr<Core> create(Creator creator);

  // The current value; inside a creator, also records this core as an input.
  VersionedData getData();
  // Brings the value to `version`; returns the version of its last change.
  std::size_t refresh(std::size_t version);
  void setForceRefresh() noexcept { forced_.store(true); }
  std::size_t refreshedVersion() const noexcept { return refreshedVersion_.load(); }

 private:
  explicit Core(Creator creator) : creator_(std::move(creator)) {}
  void addDependent(std::weak_ptr<Core> dependent);

  Creator creator_;
  std::mutex refreshLock_;
  Synchronized<VersionedData> current_;
  std::atomic<std::size_t> refreshedVersion_{0};
  std::atomic<std::size_t> changedVersion_{0};
  std::atomic<bool> forced_{false};
  Synchronized<std::unordered_set<std::shared_ptr<Core>>> inputs_;
  Synchronized<std::vector<std::weak_ptr<Core>>> dependents_;
};

// While alive, observers read on this thread are not recorded as inputs
// of the creator running here (callbacks read freely).
class ScopedNoDependencyRecording {
 public:
  ScopedNoDependencyRecording() noexcept;
  ~ScopedNoDependencyRecording();
  ScopedNoDependencyRecording(const ScopedNoDependencyRecording&) = delete;
  ScopedNoDependencyRecording& operator=(const ScopedNoDependencyRecording&) = delete;

 private:
  void* saved_;
};

class ObserverManager {
 public:
  static ObserverManager& get();
  ~ObserverManager();

  std::size_t getVersion() const noexcept { return globalVersion_.load(); }
  // First computation, in the calling thread.
  void initCore(Core& core);
  // Queues an input change for the next version step.
  void scheduleNext(std::weak_ptr<Core> core);
  void scheduleRefresh(const std::shared_ptr<Core>& core, std::size_t minVersion);
  // Returns once every change queued before the call is applied.
  void waitForAllUpdates();

  static bool inManagerThread() noexcept;
  // Holds the queue thread before it collects a batch (for tests).
  void setQueueGateForTesting(bool closed);
  std::size_t queuedForTesting();
  static constexpr std::size_t kMaxBatch = 1024;

 private:
  ObserverManager();
  void nextQueueLoop();
  void poolLoop(std::size_t index);

  std::atomic<std::size_t> globalVersion_{1};
  SharedMutexReaderPriority versionLock_;

  std::mutex nextMutex_;
  std::condition_variable nextCv_;
  std::deque<std::function<std::shared_ptr<Core>()>> next_;
  bool gateClosed_ = false;
  bool stopping_ = false;
  std::vector<std::function<void()>> drainWaiters_;

  std::mutex poolMutex_;
  std::condition_variable poolCv_;
  std::deque<std::function<void()>> tasks_;
  std::size_t busy_ = 0;
  std::condition_variable idleCv_;

  std::thread nextThread_;
  std::vector<std::thread> pool_;
};

}  // namespace drosk::observer_detail

namespace drosk::observer {

template <class T>
class Snapshot {
 public:
  Snapshot() = default;
  Snapshot(std::shared_ptr<const T> data, std::size_t version) : data_(std::move(data)), version_(version) {}
  const T& operator*() const { return *data_; }
  const T* operator->() const { return data_.get(); }
  const T* get() const { return data_.get(); }
  std::size_t getVersion() const noexcept { return version_; }

 private:
  std::shared_ptr<const T> data_;
  std::size_t version_ = 0;
};

class CallbackHandle;

template <class T>
class Observer {
 public:
  explicit Observer(std::shared_ptr<observer_detail::Core> core) : core_(std::move(core)) {}
  Snapshot<T> getSnapshot() const {
    auto d = core_->getData();
    return Snapshot<T>(std::static_pointer_cast<const T>(d.data), d.version);
  }
  T operator*() const { return *getSnapshot(); }
  const std::shared_ptr<observer_detail::Core>& core() const noexcept { return core_; }
  // Runs callback(Snapshot<T>) now and after every change, until the
  // handle is cancelled or destroyed.
  template <class F>
  CallbackHandle addCallback(F callback) const;

 private:
  std::shared_ptr<observer_detail::Core> core_;
};

// An observer of what `creator` computes, a value or a shared pointer to one.
namespace detail {
template <class R>
struct ObservedType {
  using type = R;
  static constexpr bool kShared = false;
};
template <class T>
struct ObservedType<std::shared_ptr<const T>> {
  using type = T;
  static constexpr bool kShared = true;
};
}  // namespace detail

template <class F>
auto makeObserver(F creator) {
  using R = std::invoke_result_t<F&>;
  using T = typename detail::ObservedType<R>::type;
  auto core = observer_detail::Core::create([f = std::move(creator)]() mutable -> std::shared_ptr<const void> {
    if constexpr (!detail::ObservedType<R>::kShared)
      return std::make_shared<const T>(f());
    else
      return f();
  });
  observer_detail::ObserverManager::get().initCore(*core);
  return Observer<T>(std::move(core));
}

// An observer like makeObserver's whose creator returns a value that
// compares equal to the last one counts as unchanged: readers keep the
// same snapshot and dependents and callbacks are not run.
template <class F>
auto makeValueObserver(F creator) {
  using T = std::decay_t<std::invoke_result_t<F&>>;
  return makeObserver([f = std::move(creator), last = std::shared_ptr<const T>()]() mutable {
    auto fresh = std::make_shared<const T>(f());
    if (!last || !(*last == *fresh)) last = std::move(fresh);
    return last;
  });
}

// Runs a callback with each new value of an observer, on the observer
// manager's threads, one run at a time. The first run happens in the
// constructor (its exception propagates); an exception of a later run is
// logged and the handle stays subscribed. After cancel() returns (or the
// destructor) the callback never runs again. A callback must not cancel
// its own handle.
class CallbackHandle {
 public:
  CallbackHandle() noexcept = default;
  template <class T, class F>
  CallbackHandle(Observer<T> observer, F callback) : link_(std::make_shared<Context>()) {
    link_->observer = makeObserver([link = link_, observer = std::move(observer), callback = std::move(callback)]() mutable {
      std::shared_lock stopped(link->mutex);
      if (!link->stopped) {
        auto snapshot = observer.getSnapshot();
        observer_detail::ScopedNoDependencyRecording quiet;
        callback(snapshot);
      }
      return Unit{};
    });
  }
  CallbackHandle(CallbackHandle&&) noexcept = default;
  CallbackHandle& operator=(CallbackHandle&& other) noexcept {
    if (this != &other) {
      cancel();
      link_ = std::move(other.link_);
    }
    return *this;
  }
  ~CallbackHandle() { cancel(); }

  // Waits for a run in progress; idempotent.
  void cancel() noexcept {
    if (!link_) return;
    link_->observer.reset();
    {
      std::unique_lock stopped(link_->mutex);
      link_->stopped = true;
    }
    link_.reset();
  }

 private:
  struct Context {
    std::optional<Observer<Unit>> observer;
    SharedMutex mutex;
    bool stopped = false;  // guarded by mutex
  };
  std::shared_ptr<Context> link_;
};

template <class T>
template <class F>
CallbackHandle Observer<T>::addCallback(F callback) const {
  return CallbackHandle(*this, std::move(callback));
}

// A small value mirrored in an atomic word, for hot paths: a read is one
// relaxed atomic load and may see a value one change late.
template <class T>
class ReadOptimizedAtomicObserver {
  static_assert(std::is_trivially_copyable_v<T>, "the mirror is an atomic word");

 public:
  explicit ReadOptimizedAtomicObserver(Observer<T> observer)
      : observer_(std::move(observer)), mirror_(*observer_) {
    callback_ = observer_.addCallback([this](const Snapshot<T>& s) { mirror_.store(*s, std::memory_order_relaxed); });
  }
  ReadOptimizedAtomicObserver(const ReadOptimizedAtomicObserver&) = delete;
  ReadOptimizedAtomicObserver& operator=(const ReadOptimizedAtomicObserver&) = delete;
  // The callback stops before anything it touches goes.
  ~ReadOptimizedAtomicObserver() { callback_.cancel(); }

  T operator*() const noexcept { return mirror_.load(std::memory_order_relaxed); }

 private:
  Observer<T> observer_;
  std::atomic<T> mirror_;
  CallbackHandle callback_;
};

// A value set from outside the observer graph.
template <class T>
class SimpleObservable {
 public:
  explicit SimpleObservable(T value)
      : value_(std::make_shared<Synchronized<std::shared_ptr<const T>>>(std::make_shared<const T>(std::move(value)))) {}
  void setValue(T value) {
    auto fresh = std::make_shared<const T>(std::move(value));
    value_->swap(fresh);
    std::lock_guard g(coreMutex_);
    if (!core_.expired()) observer_detail::ObserverManager::get().scheduleNext(core_);
  }
  Observer<T> getObserver() {
    std::lock_guard g(coreMutex_);
    auto core = core_.lock();
    if (!core) {
      core = observer_detail::Core::create(
          [v = value_]() -> std::shared_ptr<const void> { return v->copy(); });
      observer_detail::ObserverManager::get().initCore(*core);
      core_ = core;
      // A change that raced the first computation is picked up.
      observer_detail::ObserverManager::get().scheduleNext(core_);
    }
    return Observer<T>(std::move(core));
  }

 private:
  std::shared_ptr<Synchronized<std::shared_ptr<const T>>> value_;
  std::mutex coreMutex_;
  std::weak_ptr<observer_detail::Core> core_;
};

}  // namespace drosk::observer
