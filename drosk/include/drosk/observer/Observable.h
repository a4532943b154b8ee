// Observables: sources of values outside the observer graph that announce
// their changes through a callback. ObserverCreator turns one into an
// observer: each announcement queues an update on the manager's next-queue
// thread, which reads the new value and, if it is a new object, forces one
// refresh of the observer; announcements that arrive before that refresh
// has read the value are folded into it.
//
// An observable offers, through ObservableTraits: get() (a shared pointer
// to a constant value; null is an error), subscribe(callback) and
// unsubscribe().
#pragma once

#include <memory>
#include <stdexcept>
#include <utility>

#include "drosk/ExceptionHolder.h"
#include "drosk/Function.h"
#include "drosk/memory/LazyInit.h"
#include "drosk/observer/Observer.h"
#include "drosk/synchronization/Baton.h"
#include "drosk/synchronization/ForkAwareMutex.h"
#include "drosk/synchronization/Synchronized.h"

namespace drosk::observer {

template <class Observable>
struct ObservableTraits {
  using element_type = std::remove_const_t<typename decltype(std::declval<Observable&>().get())::element_type>;
  static std::shared_ptr<const element_type> get(Observable& observable) { return observable.get(); }
  static void subscribe(Observable& observable, Function<void()> callback) {
    observable.subscribe(std::move(callback));
  }
  static void unsubscribe(Observable& observable) { observable.unsubscribe(); }
};

namespace detail {

template <class Observable, class Traits>
class ObserverCreatorContext {
 public:
  using T = typename Traits::element_type;

  explicit ObserverCreatorContext(Observable source) : source_(std::move(source)) {
    auto value = Traits::get(source_);
    if (!value) throw std::logic_error("Observable returned nullptr.");
    latest_.wlock()->latestValue = std::move(value);
  }
  ~ObserverCreatorContext() {
    if (latest_.rlock()->latestValue) {
      try {
        Traits::unsubscribe(source_);
      } catch (...) {
        std::terminate();
      }
    }
  }
  ObserverCreatorContext(const ObserverCreatorContext&) = delete;
  ObserverCreatorContext& operator=(const ObserverCreatorContext&) = delete;

  // In the observer's creator: the newest value; the pending refresh has
  // now read it.
  std::shared_ptr<const T> takeLatest() {
    auto state = latest_.wlock();
    state->refreshPending = false;
    return state->latestValue;
  }

  // On the next-queue thread: the core to force a refresh of, or null.
  // With `force`, also when the value is the one read last (a forked child
  // whose parent had read it, and lost the refresh that was to follow).
  observer_detail::Core::Ptr update(bool force = false) noexcept {
    std::unique_lock gate(updateGate_);
    try {
      auto value = Traits::get(source_);
      auto state = latest_.wlock();
      if (!value) throw std::logic_error("Observable returned nullptr.");
      std::swap(state->latestValue, value);
      if (state->latestValue == value && !force) return nullptr;
      if (state->refreshPending) return nullptr;  // that refresh will read the newest value
      state->refreshPending = true;
      return coreRef_.lock();
    } catch (const std::exception& e) {
      observer_detail::logObserverError("drosk/observer/Observable-inl",
                                        "Observer update failed: " + describeException(e).toStdString());
    } catch (...) {
      observer_detail::logObserverError("drosk/observer/Observable-inl",
                                        "Observer update failed: " + describeException(std::current_exception()).toStdString());
    }
    return nullptr;
  }

  void setCore(const observer_detail::Core::Ptr& core) { coreRef_ = core; }
  Observable& source() noexcept { return source_; }

  // Lists this context for forked children; `self` is the reference the
  // update entries use.
  void listForFork(const std::shared_ptr<ObserverCreatorContext>& self) {
    forkLink_.attach(self, &resumeInForkedChild);
  }

 private:
  // In a forked child, on its one thread (the locks are already reset): an
  // update that reads the source again, forced when an announcement was
  // pending, since the refresh that was to clear the flag may be lost.
  static Function<observer_detail::Core::Ptr()> resumeInForkedChild(const std::weak_ptr<void>& target) {
    auto context = std::static_pointer_cast<ObserverCreatorContext>(target.lock());
    if (!context) return {};
    bool pending = false;
    {
      auto state = context->latest_.wlock();
      pending = std::exchange(state->refreshPending, false);
    }
    return [weak = std::weak_ptr<ObserverCreatorContext>(context), pending]() -> observer_detail::Core::Ptr {
      auto c = weak.lock();
      return c ? c->update(pending) : nullptr;
    };
  }

  struct State {
    std::shared_ptr<const T> latestValue;
    bool refreshPending = false;
  };
  // First, so that it leaves the list last.
  observer_detail::ForkResumeLink forkLink_;
  ForkAwareSharedMutex updateGate_;
  Synchronized<State, ForkAwareSharedMutex> latest_;
  std::weak_ptr<observer_detail::Core> coreRef_;
  Observable source_;
};

}  // namespace detail

template <class Observable, class Traits = ObservableTraits<Observable>>
class ObserverCreator {
 public:
  using T = typename Traits::element_type;
  using Context = detail::ObserverCreatorContext<Observable, Traits>;

  // Reads the observable once: a null value throws std::logic_error
  // "Observable returned nullptr.".
  explicit ObserverCreator(Observable source) : context_(std::make_shared<Context>(std::move(source))) {}

  Observer<T> getObserver() && {
    ContextPrimaryPtr primary(std::move(context_));
    auto* context = primary.get();
    std::weak_ptr<Context> weak = primary.guarded();
    auto observer = observer_detail::makeObserver(
        [primary = std::move(primary)]() { return primary.get()->takeLatest(); });
    context->setCore(observer.getCore());
    context->listForFork(weak.lock());
    auto entry = [weak] {
      return Function<observer_detail::Core::Ptr()>([weak]() -> observer_detail::Core::Ptr {
        auto c = weak.lock();
        return c ? c->update() : nullptr;
      });
    };
    Traits::subscribe(context->source(), [entry] { observer_detail::ObserverManager::scheduleNext(entry()); });
    // Picks up a change between the first computation and the subscription.
    observer_detail::ObserverManager::scheduleNext(entry());
    return observer;
  }

  // Owned by the observer's creator. The update entries use copies of the
  // guarded reference; its destruction waits until they are all released,
  // so no update of the context runs after the observer is gone.
  class ContextPrimaryPtr {
   public:
    explicit ContextPrimaryPtr(std::shared_ptr<Context> context)
        : baton_(std::make_shared<Baton<>>()),
          strong_(std::move(context)),
          guardedRef_(strong_.get(), [baton = baton_](Context*) { baton->post(); }) {}
    ContextPrimaryPtr(ContextPrimaryPtr&&) noexcept = default;
    ContextPrimaryPtr& operator=(ContextPrimaryPtr&&) = delete;
    ~ContextPrimaryPtr() {
      if (!baton_) return;  // moved from
      guardedRef_.reset();
      baton_->wait();
    }
    Context* get() const noexcept { return strong_.get(); }
    const std::shared_ptr<Context>& guarded() const noexcept { return guardedRef_; }

   private:
    std::shared_ptr<Baton<>> baton_;
    std::shared_ptr<Context> strong_;
    std::shared_ptr<Context> guardedRef_;
  };

 private:
  std::shared_ptr<Context> context_;
};

// A value held outside the graph. setValue announces a change; giving it
// the object it already holds announces nothing new, and no refresh runs.
template <class T>
class SimpleObservable {
  struct Context {
    // Fork-aware: a setter may be halfway through when another thread
    // forks, the callback lock held across the announcement.
    Synchronized<std::shared_ptr<const T>, ForkAwareSharedMutex> value;
    Synchronized<Function<void()>, ForkAwareSharedMutex> callback;
  };

 public:
  explicit SimpleObservable(T value) : SimpleObservable(std::make_shared<const T>(std::move(value))) {}
  explicit SimpleObservable(std::shared_ptr<const T> value) : shared_(std::make_shared<Context>()) {
    *shared_->value.wlock() = std::move(value);
  }
  SimpleObservable(const SimpleObservable&) = delete;
  SimpleObservable& operator=(const SimpleObservable&) = delete;

  void setValue(T value) { setValue(std::make_shared<const T>(std::move(value))); }
  void setValue(std::shared_ptr<const T> value) {
    shared_->value.wlock()->swap(value);
    auto callback = shared_->callback.wlock();
    if (*callback) (*callback)();
  }

  // Made on first call; later calls return copies of the same observer.
  Observer<T> getObserver() const {
    return observerSlot_.try_emplace_with([&] { return ObserverCreator<Wrapper>(Wrapper{shared_}).getObserver(); });
  }

  // The observable handed to the creator machinery.
  struct Wrapper {
    std::shared_ptr<Context> context;
    std::shared_ptr<const T> get() { return context->value.copy(); }
    void subscribe(Function<void()> callback) { context->callback.swap(callback); }
    void unsubscribe() {
      Function<void()> empty;
      context->callback.swap(empty);
    }
  };

 private:
  std::shared_ptr<Context> shared_;
  mutable LazyInit<Observer<T>> observerSlot_;
};

}  // namespace drosk::observer
