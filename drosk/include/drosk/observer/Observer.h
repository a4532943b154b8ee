// Observers: read-only handles to values that are recomputed whenever one
// of their inputs changes. makeObserver turns a creator (returning a value
// or a shared pointer to one) into an observer, computing it at once in the
// calling thread; reading an observer inside a creator records it as an
// input. Changes are batched into version steps by the observer manager
// (observer/detail/ObserverManager.h) and recomputations run on its pool.
//
// Reading (operator*) gives a Snapshot that keeps its value alive however
// the observer changes later; it never waits for a recomputation.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "drosk/Function.h"
#include "drosk/Unit.h"
#include "drosk/memory/LazyInit.h"
#include "drosk/observer/detail/Core.h"
#include "drosk/observer/detail/ObserverManager.h"
#include "drosk/synchronization/ForkAwareMutex.h"
#include "drosk/synchronization/SharedMutex.h"
#include "drosk/system/AtFork.h"

namespace drosk::observer {

template <class T>
class Snapshot {
 public:
  Snapshot() = default;
  Snapshot(const observer_detail::Core& core, observer_detail::Core::VersionedData data)
      : data_(std::move(data.payload)), version_(data.atVersion), madeAt_(data.madeAt), core_(&core) {}

  const T& operator*() const { return *get(); }
  const T* operator->() const { return get(); }
  const T* get() const { return static_cast<const T*>(data_.get()); }
  std::uint64_t getVersion() const noexcept { return version_; }
  std::chrono::system_clock::time_point getTimestamp() const noexcept { return madeAt_; }
  const observer_detail::Core* getCore() const noexcept { return core_; }

 private:
  std::shared_ptr<const void> data_;
  std::uint64_t version_ = 0;
  std::chrono::system_clock::time_point madeAt_;
  const observer_detail::Core* core_ = nullptr;
};

class CallbackHandle;

template <class T>
class Observer {
 public:
  explicit Observer(observer_detail::Core::Ptr core) : core_(std::move(core)) {}

  // The current value; inside a creator also an input of that creator. A
  // read there may refresh this observer first, and what that throws (an
  // input cycle, a failed first computation) reaches the creator, which
  // fails like any creator that throws.
  Snapshot<T> operator*() const { return getSnapshot(); }
  Snapshot<T> getSnapshot() const { return Snapshot<T>(*core_, core_->getData()); }
  const observer_detail::Core::Ptr& getCore() const noexcept { return core_; }

  // Runs callback(Snapshot<T>) now and after every change, until the
  // handle is cancelled or destroyed.
  template <class F>
  CallbackHandle addCallback(F callback) const;

 private:
  observer_detail::Core::Ptr core_;
};

}  // namespace drosk::observer

namespace drosk::observer_detail {

template <class T>
struct NonSharedPtr {
  using type = T;
};
template <class T>
struct UnwrapSharedPtr {
  using type = T;
};

template <class R>
struct ObservedType : NonSharedPtr<R> {
  static constexpr bool kShared = false;
};
template <class T>
struct ObservedType<std::shared_ptr<T>> : UnwrapSharedPtr<std::remove_const_t<T>> {
  static constexpr bool kShared = true;
};

template <class F>
using ObserverCreatorResult = typename ObservedType<std::decay_t<std::invoke_result_t<F&>>>::type;

// A creator carrying a name: a `name` string and the callable.
template <class F>
concept NamedCreator = requires(F& f) {
  { f.name } -> std::convertible_to<std::string>;
  f();
};

template <class F>
auto makeObserver(F creator, std::optional<Core::CreatorContext> context = std::nullopt) {
  using R = std::decay_t<std::invoke_result_t<F&>>;
  using T = ObserverCreatorResult<F>;
  if (!context) context = Core::CreatorContext{&typeid(F), &typeid(R), {}};
  auto core = Core::create(
      [f = std::move(creator)]() mutable -> std::shared_ptr<const void> {
        if constexpr (!ObservedType<R>::kShared)
          return std::make_shared<const T>(f());
        else
          return f();
      },
      std::move(*context));
  ObserverManager::initCore(core);
  return observer::Observer<T>(std::move(core));
}

// As makeObserver, but a value equal to the last one counts as no change:
// readers keep the same snapshot and nothing that depends on it is run.
template <class F>
auto makeValueObserver(F creator, std::optional<Core::CreatorContext> context = std::nullopt) {
  using T = std::decay_t<std::invoke_result_t<F&>>;
  if constexpr (NamedCreator<F>) {
    if (!context) context = Core::CreatorContext{&typeid(F), &typeid(T), std::string(creator.name)};
  }
  auto wrapper = [f = std::move(creator), lastPublished = std::shared_ptr<const T>()]() mutable {
    auto fresh = std::make_shared<const T>(f());
    if (!lastPublished || !(*lastPublished == *fresh)) lastPublished = std::move(fresh);
    return lastPublished;
  };
  return makeObserver(std::move(wrapper), std::move(context));
}

}  // namespace drosk::observer_detail

namespace drosk::observer {

using observer_detail::makeObserver;
using observer_detail::makeValueObserver;

// Runs a callback with each new value of an observer, on the manager's
// threads, one run at a time. The first run happens in the constructor (its
// exception propagates); a later run's exception is logged and the handle
// stays subscribed. After cancel() (or the destructor) returns the callback
// never runs again. A callback must not cancel its own handle. Observers
// read inside the callback are not its inputs. In a forked child the
// callback runs only when the thread that made the handle is the child's
// (the forking thread): another's callback may use that thread's stack,
// which the child's threads reuse.
class CallbackHandle {
 public:
  CallbackHandle() noexcept = default;
  template <class T, class F>
  CallbackHandle(Observer<T> observer, F callback) : link_(std::make_shared<Context>()) {
    link_->registrar = ThreadStamp::here();
    link_->observer = makeObserver([link = link_, observer = std::move(observer), callback = std::move(callback)]() mutable {
      std::shared_lock stopped(link->mutex);
      if (!link->stopped && link->registrar.threadHere()) {
        auto snapshot = *observer;
        using Recorder = observer_detail::ObserverManager::DependencyRecorder;
        struct Restore {
          Recorder::Dependencies* saved;
          ~Restore() { Recorder::exchangeCurrent(saved); }
        } restore{Recorder::exchangeCurrent(nullptr)};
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
    ForkAwareSharedMutex mutex;  // held shared by a run on a pool thread
    bool stopped = false;        // guarded by mutex
    ThreadStamp registrar;       // the thread that made the handle
  };
  std::shared_ptr<Context> link_;
};

template <class T>
template <class F>
CallbackHandle Observer<T>::addCallback(F callback) const {
  return CallbackHandle(*this, std::move(callback));
}

// A small value mirrored in an atomic word for hot paths: a read is one
// relaxed atomic load and may see a value one change late.
template <class T>
class ReadOptimizedAtomicObserver {
  static_assert(std::is_trivially_copyable_v<T>, "the mirror is an atomic word");

 public:
  explicit ReadOptimizedAtomicObserver(Observer<T> observer) : observer_(std::move(observer)), mirror_(**observer_) {
    callback_ = observer_.addCallback([this](const Snapshot<T>& s) { mirror_.store(*s, std::memory_order_relaxed); });
  }
  ReadOptimizedAtomicObserver(const ReadOptimizedAtomicObserver&) = delete;
  ReadOptimizedAtomicObserver& operator=(const ReadOptimizedAtomicObserver&) = delete;
  // The callback stops before anything it touches goes.
  ~ReadOptimizedAtomicObserver() { callback_.cancel(); }

  T operator*() const noexcept { return mirror_.load(std::memory_order_relaxed); }
  const Observer<T>& getObserver() const noexcept { return observer_; }

 private:
  // A value the atomic guards with a lock of the library's would be a lock
  // a forked child could find held.
  static_assert(std::atomic<T>::is_always_lock_free, "only lock-free values are mirrored");
  Observer<T> observer_;
  std::atomic<T> mirror_;
  CallbackHandle callback_;
};

}  // namespace drosk::observer

#include "drosk/observer/Observable.h"
