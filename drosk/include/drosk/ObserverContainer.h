// Lets outside code watch the lifecycle of one object (the subject)
// through an observer interface, without the subject knowing its
// observers: the subject raises each event once through its container,
// which calls every attached observer in the order they were added.
//
// A notification runs two passes over the store: invokeInterface on each
// observer (observers added meanwhile are reached in the same pass), then
// afterInvokeInterface (observers added meanwhile are not). An observer may
// remove itself or others during a pass; removed ones are skipped. An
// observer may be destroyed from inside its own callback: the container
// notices and makes no second call to it. A notification from inside a
// notification of the same container ends the process.
//
// A container and its store belong to the subject's thread; nothing is
// locked. ConstructorCallbackList<T, N> runs up to N registered callbacks
// on every new T.
#pragma once

#include <atomic>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "drosk/Diagnostics.h"
#include "drosk/Function.h"
#include "drosk/SmallVector.h"
#include "drosk/synchronization/ForkAwareMutex.h"

namespace drosk {

// Runs registered callbacks, in registration order, on every object of T
// constructed with one of these as a member.
template <class T, std::size_t MaxCallbacks>
class ConstructorCallbackList {
 public:
  using Callback = Function<void(T*)>;

  explicit ConstructorCallbackList(T* t) {
    auto& s = storage();
    for (std::size_t i = 0; i < s.count.load(std::memory_order_acquire); ++i) s.callbacks[i](t);
  }

  // Throws std::length_error past MaxCallbacks. The count is published
  // after the slot is filled, so a concurrent construction never sees an
  // empty slot.
  static void addCallback(Callback cb) {
    auto& s = storage();
    std::lock_guard<ShortForkAwareMutex> lock(s.mutex);
    const std::size_t n = s.count.load(std::memory_order_relaxed);
    if (n >= MaxCallbacks) throw std::length_error("ConstructorCallbackList: no free slot");
    s.callbacks[n] = std::move(cb);
    s.count.store(n + 1, std::memory_order_release);
  }

 private:
  struct Storage {
    ShortForkAwareMutex mutex;  // held over one slot's filling; a fork takes it
    Callback callbacks[MaxCallbacks];
    std::atomic<std::size_t> count{0};
  };
  // Created on first use and never freed, so it outlives every object.
  static Storage& storage() {
    (void)kStorageMadeAtLoad;
    static Storage* s = new Storage();
    return *s;
  }
  // Made at load, before any thread exists, for each list the program uses:
  // a forked child never finds it half-made by a thread it lacks.
  static inline const bool kStorageMadeAtLoad = (storage(), true);
};

enum class InvokeWhileIteratingPolicy : std::uint8_t {
  IncludeAdded = 0,
  ExcludeAdded = 1,
  CheckNoChange = 2,
  CheckNoAdded = 3,
};

template <class Interface, class Subject, std::size_t MaxEvents = 32>
class ObserverContainerBase {
 public:
  class ObserverBase;

  // Lives across one pair of calls to one observer; the observer's
  // destructor clears `alive` of every guard on its list.
  struct DestructorGuard {
    explicit DestructorGuard(ObserverBase* o) : observer(o), next(o->guards_) { o->guards_ = this; }
    ~DestructorGuard() {
      if (!observer) return;
      for (DestructorGuard** p = &observer->guards_; *p; p = &(*p)->next) {
        if (*p == this) {
          *p = next;
          break;
        }
      }
    }
    bool alive() const noexcept { return observer != nullptr; }
    ObserverBase* observer;
    DestructorGuard* next;
  };

  class ObserverBase : public Interface {
   public:
    ObserverBase() = default;
    ObserverBase(const ObserverBase&) = delete;
    ObserverBase& operator=(const ObserverBase&) = delete;
    ~ObserverBase() override {
      for (DestructorGuard* g = guards_; g; g = g->next) g->observer = nullptr;
    }

    virtual void onAttach(Subject*) noexcept {}
    virtual void onDetach(Subject*) noexcept {}
    virtual void onSubjectDestroyed(Subject*, void* /*payload*/) noexcept {}
    virtual void onSubjectMoved(Subject* /*old*/, Subject* /*new*/, void* /*payload*/) noexcept {}
    virtual void invokeInterface(Subject* subject, Function<void(Interface*, Subject*)>& fn,
                                 std::optional<std::size_t> /*event*/) {
      fn(this, subject);
    }
    virtual void afterInvokeInterface(Subject*) {}
    virtual void onAddedToContainer(ObserverContainerBase*) noexcept {}
    virtual void onRemovedFromContainer(ObserverContainerBase*) noexcept {}
    virtual void onMovedToContainer(ObserverContainerBase* /*old*/,
                                    ObserverContainerBase* /*new*/) noexcept {}

    // Events this observer wants; a notification for an event outside the
    // set skips it. Numbers from MaxEvents on throw std::out_of_range.
    void subscribe(std::size_t event) { events_.set(event); }
    bool subscribedTo(std::size_t event) const { return events_.test(event); }

   private:
    friend struct DestructorGuard;
    DestructorGuard* guards_ = nullptr;
    std::bitset<MaxEvents> events_;
  };
  using Observer = ObserverBase;

  virtual ~ObserverContainerBase() = default;
  virtual Subject* getObject() const noexcept = 0;
};

// The store of one container: shared references, a few inline.
template <class Observer, std::size_t Inline>
class ObserverContainerStore {
 public:
  using Policy = InvokeWhileIteratingPolicy;

  bool add(std::shared_ptr<Observer> o) {
    for (auto& e : observers_) {
      if (e.get() == o.get()) return false;
    }
    if (iterating_) {
      DROSK_SAFE_CHECK(policy_.has_value(), "Check failed: maybeCurrentIterationPolicy_.has_value() ");
      DROSK_SAFE_CHECK(*policy_ != Policy::CheckNoChange,
                       "Cannot add observers while iterating per current iteration policy "
                       "(CheckNoChange)");
      DROSK_SAFE_CHECK(*policy_ != Policy::CheckNoAdded,
                       "Cannot add observers while iterating per current iteration policy "
                       "(CheckNoAdded)");
    }
    observers_.push_back(std::move(o));
    return true;
  }

  bool remove(const Observer* o) {
    for (auto it = observers_.begin(); it != observers_.end(); ++it) {
      if (it->get() != o) continue;
      if (!iterating_) {
        observers_.erase(it);
        return true;
      }
      DROSK_SAFE_CHECK(policy_.has_value(), "Check failed: maybeCurrentIterationPolicy_.has_value() ");
      DROSK_SAFE_CHECK(*policy_ != Policy::CheckNoChange,
                       "Cannot remove observers while iterating per current iteration policy "
                       "(CheckNoChange)");
      it->reset();
      removedDuringIteration_ = true;
      return true;
    }
    return false;
  }

  std::size_t size() const noexcept { return observers_.size(); }

  std::shared_ptr<Observer> find(const Observer* o) const {
    for (const auto& e : observers_) {
      if (e.get() == o) return e;
    }
    return nullptr;
  }

  template <class F>
  void invokeForEachObserver(F&& fn, Policy policy) {
    DROSK_SAFE_CHECK(!iterating_, "Check failed: !iterating_ ",
                     "Observer container: nested iteration is not allowed.");
    DROSK_SAFE_CHECK(!policy_.has_value(), "Check failed: !maybeCurrentIterationPolicy_.has_value() ",
                     "Observer container: nested iteration is not allowed.");
    iterating_ = true;
    policy_ = policy;
    struct Leave {
      ObserverContainerStore* s;
      ~Leave() {
        if (s->removedDuringIteration_) {
          auto& v = s->observers_;
          std::size_t w = 0;
          for (std::size_t r = 0; r < v.size(); ++r) {
            if (v[r]) v[w++] = std::move(v[r]);
          }
          while (v.size() > w) v.pop_back();
        }
        s->iterating_ = false;
        s->policy_.reset();
        s->removedDuringIteration_ = false;
      }
    } leave{this};
    const std::size_t start = observers_.size();
    for (std::size_t i = 0; i < observers_.size(); ++i) {
      if (i >= start && policy != Policy::IncludeAdded) break;
      // A copy keeps the observer alive across the call, as the entry may
      // be reset meanwhile.
      std::shared_ptr<Observer> o = observers_[i];
      if (o) fn(o);
    }
  }

 private:
  small_vector<std::shared_ptr<Observer>, Inline> observers_;
  bool iterating_ = false;
  std::optional<Policy> policy_;
  bool removedDuringIteration_ = false;
};

template <class Interface, class Subject, std::size_t MaxEvents = 32, std::size_t Inline = 2,
          std::size_t CtorCallbacks = 4>
class ObserverContainer : public ObserverContainerBase<Interface, Subject, MaxEvents> {
  using Base = ObserverContainerBase<Interface, Subject, MaxEvents>;

 public:
  using Observer = typename Base::Observer;
  using Guard = typename Base::DestructorGuard;
  using Store = ObserverContainerStore<Observer, Inline>;
  using Policy = InvokeWhileIteratingPolicy;

  explicit ObserverContainer(Subject* subject) : subject_(checked(subject)), ctorCallbacks_(this) {}

  // A container for a new subject taking over every observer of `old`.
  ObserverContainer(Subject* subject, ObserverContainer&& old)
      : subject_(checked(subject)), ctorCallbacks_(this) {
    old.store_.invokeForEachObserver(
        [&](const std::shared_ptr<Observer>& o) {
          DROSK_SAFE_CHECK(o.get() != nullptr, "'observerCopy.get()' Must be non NULL");
          const bool removed = old.store_.remove(o.get());
          DROSK_SAFE_CHECK(removed, "Check failed: removed ");
          const bool added = store_.add(o);
          DROSK_SAFE_CHECK(added, "Check failed: added ");
          Guard g(o.get());
          o->onMovedToContainer(&old, this);
          if (g.alive()) o->onSubjectMoved(old.subject_, subject_, nullptr);
        },
        Policy::CheckNoAdded);
  }

  ObserverContainer(const ObserverContainer&) = delete;
  ObserverContainer& operator=(const ObserverContainer&) = delete;

  ~ObserverContainer() override {
    store_.invokeForEachObserver(
        [&](const std::shared_ptr<Observer>& o) {
          Guard g(o.get());
          o->onSubjectDestroyed(subject_, nullptr);
          if (g.alive()) o->onRemovedFromContainer(this);
        },
        Policy::CheckNoAdded);
  }

  Subject* getObject() const noexcept override { return subject_; }

  // Adding an observer already present does nothing.
  void addObserver(std::shared_ptr<Observer> o) {
    DROSK_SAFE_CHECK(o.get() != nullptr, "'observer.get()' Must be non NULL");
    if (!store_.add(o)) return;
    Guard g(o.get());
    o->onAddedToContainer(this);
    if (g.alive()) o->onAttach(subject_);
  }
  // The caller keeps a raw observer alive until it is removed.
  void addObserver(Observer* o) { addObserver(std::shared_ptr<Observer>(std::shared_ptr<void>(), o)); }

  bool removeObserver(const std::shared_ptr<Observer>& o) { return removeObserver(o.get()); }
  bool removeObserver(Observer* o) {
    DROSK_SAFE_CHECK(o != nullptr, "'observer.get()' Must be non NULL");
    // Held across the calls: the store may have held the last reference.
    const std::shared_ptr<Observer> keep = store_.find(o);
    if (!store_.remove(o)) return false;
    Guard g(o);
    o->onDetach(subject_);
    if (g.alive()) o->onRemovedFromContainer(this);
    return true;
  }

  std::size_t numObservers() const noexcept { return store_.size(); }

  // Calls fn on every observer (pass 1), then afterInvokeInterface (pass
  // 2). With an event, observers not subscribed to it are skipped.
  void invokeInterfaceMethodAllObservers(Function<void(Interface*, Subject*)> fn,
                                         std::optional<std::size_t> event = std::nullopt) {
    auto wanted = [&](const std::shared_ptr<Observer>& o) {
      return !event || o->subscribedTo(*event);
    };
    store_.invokeForEachObserver(
        [&](const std::shared_ptr<Observer>& o) {
          if (wanted(o)) o->invokeInterface(subject_, fn, event);
        },
        Policy::IncludeAdded);
    store_.invokeForEachObserver(
        [&](const std::shared_ptr<Observer>& o) {
          if (wanted(o)) o->afterInvokeInterface(subject_);
        },
        Policy::ExcludeAdded);
  }

  Store& getStore() noexcept { return store_; }
  const Store& getStoreConst() const noexcept { return store_; }

 private:
  static Subject* checked(Subject* s) {
    DROSK_SAFE_CHECK(s != nullptr, "'obj' Must be non NULL");
    return s;
  }

  Subject* subject_;
  Store store_;
  ConstructorCallbackList<ObserverContainer, CtorCallbacks> ctorCallbacks_;
};

}  // namespace drosk
