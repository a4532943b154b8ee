// A value reachable only through a pointer-like object that holds its lock,
// and a flag that runs an initialiser exactly once.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include "drosk/synchronization/SharedMutex.h"

namespace drosk {

// Pairs a value with its mutex so that callers reach the value through a LockedPtr, whose guard
// takes the lock on construction and drops it on destruction. wlock and rlock make such pointers;
// withWLock, withRLock, copy and swap each hold one for a single call. A write pointer can be
// downgraded to a read pointer. Separately, basic_once_flag runs an initialiser under a mutex and
// publishes completion through an atomic flag, which later callers check without locking.
template <class T, class Mutex = SharedMutex>
class Synchronized;
struct SynchronizedTestPeer;

namespace detail {
enum class SynchronizedMutexLevel { Exclusive = 1, Shared = 2 };
}  // namespace detail

// Holds the lock of a Synchronized for as long as it lives.
template <class SynchronizedType, detail::SynchronizedMutexLevel Level>
class LockedPtr {
  using Value = typename SynchronizedType::value_type;
  using Mutex = typename SynchronizedType::mutex_type;
  static constexpr bool kShared = Level == detail::SynchronizedMutexLevel::Shared;
  using Guard = std::conditional_t<kShared, std::shared_lock<Mutex>, std::unique_lock<Mutex>>;
  using Pointee = std::conditional_t<kShared, const Value, Value>;

 public:
  LockedPtr() = default;
  explicit LockedPtr(SynchronizedType* parent) : parent_(parent), guard_(parent->mutex_) {}
  // Moving transfers the guard but only copies parent_, so in a moved-from pointer isNull() stays
  // false while operator bool turns false.
  LockedPtr(LockedPtr&&) noexcept = default;
  LockedPtr& operator=(LockedPtr&&) noexcept = default;

  // Checks nothing: the caller must hold a pointer that still owns its lock.
  Pointee& operator*() const noexcept { return parent_->value_; }
  Pointee* operator->() const noexcept { return &parent_->value_; }
  bool isNull() const noexcept { return parent_ == nullptr; }
  explicit operator bool() const noexcept { return guard_.owns_lock(); }

  // Exclusive to shared with no writer let in between. A pointer that
  // does not own its lock gives one that unlocks nothing.
  LockedPtr<SynchronizedType, detail::SynchronizedMutexLevel::Shared> moveFromWriteToRead()
    requires(!kShared)
  {
    LockedPtr<SynchronizedType, detail::SynchronizedMutexLevel::Shared> result;
    result.parent_ = parent_;
    if (guard_.owns_lock()) {
      // release() detaches the guard without unlocking, so the exclusive hold survives until the
      // mutex itself turns it into a shared one.
      auto* m = guard_.release();
      parent_ = nullptr;
      m->unlock_and_lock_shared();
      SharedMutexToken token;
      token.state_ = SharedMutexToken::State::LockedShared;
      result.guard_ = std::shared_lock<Mutex>(*m, token);
    } else if (parent_) {
      result.guard_ = std::shared_lock<Mutex>(parent_->mutex_, SharedMutexToken{});
    }
    return result;
  }

 private:
  // The downgrade fills private members of the Shared instantiation, which is a different class.
  template <class, detail::SynchronizedMutexLevel>
  friend class LockedPtr;
  SynchronizedType* parent_ = nullptr;
  Guard guard_;
};

template <class T, class Mutex>
class Synchronized {
 public:
  using value_type = T;
  using mutex_type = Mutex;
  using WLockedPtr = LockedPtr<Synchronized, detail::SynchronizedMutexLevel::Exclusive>;
  using RLockedPtr = LockedPtr<Synchronized, detail::SynchronizedMutexLevel::Shared>;

  Synchronized() = default;
  template <class... Args>
  explicit Synchronized(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  explicit Synchronized(const T& v) : value_(v) {}
  explicit Synchronized(T&& v) : value_(std::move(v)) {}
  Synchronized(const Synchronized&) = delete;
  Synchronized& operator=(const Synchronized&) = delete;

  WLockedPtr wlock() { return WLockedPtr(this); }
  // The const_cast lets both levels store the same parent type; Pointee is const here, so readers
  // still get const access.
  RLockedPtr rlock() const { return RLockedPtr(const_cast<Synchronized*>(this)); }

  template <class F>
  decltype(auto) withWLock(F&& f) {
    auto p = wlock();
    return std::forward<F>(f)(*p);
  }
  // The lock is dropped when this returns, so f should not return a reference into the value.
  template <class F>
  decltype(auto) withRLock(F&& f) const {
    auto p = rlock();
    return std::forward<F>(f)(*p);
  }

  // The lock itself, for code that must repair it instead of taking it (a
  // forked child whose other threads, which held it, are gone).
  Mutex& unsafeGetMutex() const noexcept { return mutex_; }

  T copy() const {
    auto p = rlock();
    return *p;
  }
  void swap(T& other) {
    auto p = wlock();
    using std::swap;
    // The using-declaration hides this member's own name, so overloads for T are found first and
    // std::swap is the fallback.
    swap(*p, other);
  }


 private:
  template <class, detail::SynchronizedMutexLevel>
  friend class LockedPtr;
  friend struct SynchronizedTestPeer;
  T value_{};
  mutable Mutex mutex_;
};

template <class Mutex, template <class> class Atom = std::atomic>
class basic_once_flag {
 public:
  constexpr basic_once_flag() noexcept = default;
  basic_once_flag(const basic_once_flag&) = delete;
  basic_once_flag& operator=(const basic_once_flag&) = delete;

  template <class F, class... Args>
  void call_once(F&& f, Args&&... args) {
    if (called_.load(std::memory_order_acquire)) return;
    callOnceSlow(std::forward<F>(f), std::forward<Args>(args)...);
  }
  bool test_once() const noexcept { return called_.load(std::memory_order_acquire); }

 private:
  template <class F, class... Args>
  void callOnceSlow(F&& f, Args&&... args) {
    std::lock_guard<Mutex> guard(mutex_);
    // Relaxed is enough under the mutex; a caller that waited while another ran f sees true here
    // and leaves.
    if (called_.load(std::memory_order_relaxed)) return;
    // If f throws, called_ stays false and the next caller runs its own initialiser.
    std::invoke(std::forward<F>(f), std::forward<Args>(args)...);
    // Stored only after f finishes; the release pairs with the acquire loads, so whoever reads
    // true also sees f's writes.
    called_.store(true, std::memory_order_release);
  }

  Atom<bool> called_{false};
  Mutex mutex_;
};

using once_flag = basic_once_flag<SharedMutex>;

template <class Flag, class F, class... Args>
void call_once(Flag& flag, F&& f, Args&&... args) {
  flag.call_once(std::forward<F>(f), std::forward<Args>(args)...);
}

}  // namespace drosk
