// A reference count kept per thread while the owner lives, so that taking
// and dropping references touches only the calling thread's memory; once
// the owner lets go, useGlobal() folds every thread's share into one
// atomic count, and from then on the count is an ordinary atomic one.
//
// In local mode ++ and -- return 42, a stand-in for "not zero": only the
// global count can reach 0. A global count at 0 is never revived: ++
// returns 0 and leaves it there.
//
// Across a fork: a forked child finishes, on its one thread, what a thread
// it lacks left half-done on a count (switching it to global mode, adding
// a share, joining or leaving the count's list of threads), so that every
// thread's share, the lost threads' included, is in the global count
// exactly once. The references the lost threads held stay counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "drosk/synchronization/ForkAwareMutex.h"

namespace drosk {

class PerThreadRefCount {
 public:
  PerThreadRefCount();
  ~PerThreadRefCount();
  PerThreadRefCount(const PerThreadRefCount&) = delete;
  PerThreadRefCount& operator=(const PerThreadRefCount&) = delete;

  std::int64_t operator++();
  std::int64_t operator--();
  // The global count; meaningful once the count is global.
  std::int64_t operator*() const noexcept { return globalCount_.load(); }
  bool isGlobal() const noexcept { return state_.load() == kGlobal; }

  void useGlobal() noexcept;
  // Switches all the counts at once, visiting the threads once per count
  // that is still local.
  static void useGlobal(const std::vector<PerThreadRefCount*>& counts) noexcept;

  struct Registry;
  class LocalRefCount;

 private:
  friend struct PerThreadRefCountTestPeer;
  enum : int { kLocal = 0, kTransition = 1, kGlobal = 2 };
  LocalRefCount& local();

  // Listed with the fork-aware locks, for the child to finish what a lost
  // thread left half-done on this count.
  class ForkRepairLink final : public detail::ForkAwareLock {
   public:
    explicit ForkRepairLink(PerThreadRefCount& owner) noexcept : owner_(owner) { enlist(); }
    ~ForkRepairLink() override { delist(); }
    void resetInForkedChild() noexcept override;

   private:
    PerThreadRefCount& owner_;
  };

  std::atomic<int> state_{kLocal};
  std::atomic<std::int64_t> globalCount_{1};
  ForkAwareMutex globalMutex_;  // fork-aware, as are the registry's and each thread's
  // Thread shares made in local mode and not yet in the registry's list:
  // a switch to global mode waits for them to join it.
  std::atomic<std::int64_t> joining_{0};
  std::shared_ptr<Registry> registry_;
  ForkRepairLink forkRepair_{*this};  // last, so that it leaves the list first
};

// The shared core of a read-mostly shared object: a strong and a weak
// count, and the object.
template <class T>
class ReadOptimizedSharedPtrCore {
 public:
  explicit ReadOptimizedSharedPtrCore(std::shared_ptr<T> p) : ptr_(std::move(p)) {}

  // false when the object is already gone.
  bool incref() { return ++count_ > 0; }
  void decref() {
    if (--count_ == 0) {
      ptr_.reset();
      decrefWeak();
    }
  }
  void increfWeak() { ++weakCount_; }
  void decrefWeak() {
    if (--weakCount_ == 0) delete this;
  }
  T* get() const noexcept { return ptr_.get(); }

  PerThreadRefCount count_;
  PerThreadRefCount weakCount_;

 private:
  std::shared_ptr<T> ptr_;
};

template <class T>
class ReadOptimizedSharedPtr;
template <class T>
class ReadOptimizedWeakPtr;

// The owner of a read-mostly shared object. While it lives, copies of
// ReadOptimizedSharedPtr count per thread; dropping it switches the counts
// to global mode (visiting every thread), which ReadOptimizedOwnerPtrDeleter
// does for many owners at once.
template <class T>
class ReadOptimizedOwnerPtr {
 public:
  ReadOptimizedOwnerPtr() noexcept = default;
  explicit ReadOptimizedOwnerPtr(std::shared_ptr<T> p)
      : core_(p ? new ReadOptimizedSharedPtrCore<T>(std::move(p)) : nullptr) {}
  ReadOptimizedOwnerPtr(ReadOptimizedOwnerPtr&& o) noexcept : core_(std::exchange(o.core_, nullptr)) {}
  ReadOptimizedOwnerPtr& operator=(ReadOptimizedOwnerPtr&& o) noexcept {
    if (this != &o) {
      reset();
      core_ = std::exchange(o.core_, nullptr);
    }
    return *this;
  }
  ~ReadOptimizedOwnerPtr() { reset(); }

  void reset() noexcept {
    if (auto* c = std::exchange(core_, nullptr)) {
      PerThreadRefCount::useGlobal({&c->count_, &c->weakCount_});
      c->decref();
    }
  }
  T* get() const noexcept { return core_ ? core_->get() : nullptr; }
  explicit operator bool() const noexcept { return core_ != nullptr; }
  ReadOptimizedSharedPtr<T> getShared() const;

 private:
  friend class ReadOptimizedOwnerPtrDeleter;
  friend class ReadOptimizedWeakPtr<T>;
  ReadOptimizedSharedPtrCore<T>* core_ = nullptr;
};

template <class T>
class ReadOptimizedSharedPtr {
 public:
  ReadOptimizedSharedPtr() noexcept = default;
  ReadOptimizedSharedPtr(const ReadOptimizedSharedPtr& o) : core_(o.core_) {
    if (core_) core_->incref();
  }
  ReadOptimizedSharedPtr& operator=(const ReadOptimizedSharedPtr& o) {
    ReadOptimizedSharedPtr copy(o);
    std::swap(core_, copy.core_);
    return *this;
  }
  ~ReadOptimizedSharedPtr() {
    if (core_) core_->decref();
  }
  T* get() const noexcept { return core_ ? core_->get() : nullptr; }
  T* operator->() const noexcept { return get(); }
  explicit operator bool() const noexcept { return get() != nullptr; }

 private:
  friend class ReadOptimizedOwnerPtr<T>;
  friend class ReadOptimizedWeakPtr<T>;
  explicit ReadOptimizedSharedPtr(ReadOptimizedSharedPtrCore<T>* c) noexcept : core_(c) {}
  ReadOptimizedSharedPtrCore<T>* core_ = nullptr;
};

// A weak reference to a read-mostly shared object: lock() gives a shared
// reference while the object lives, an empty one after.
template <class T>
class ReadOptimizedWeakPtr {
 public:
  ReadOptimizedWeakPtr() noexcept = default;
  explicit ReadOptimizedWeakPtr(const ReadOptimizedOwnerPtr<T>& owner) : core_(owner.core_) {
    if (core_) core_->increfWeak();
  }
  ReadOptimizedWeakPtr(const ReadOptimizedWeakPtr& o) : core_(o.core_) {
    if (core_) core_->increfWeak();
  }
  ReadOptimizedWeakPtr& operator=(const ReadOptimizedWeakPtr& o) {
    ReadOptimizedWeakPtr copy(o);
    std::swap(core_, copy.core_);
    return *this;
  }
  ~ReadOptimizedWeakPtr() {
    if (core_) core_->decrefWeak();
  }
  ReadOptimizedSharedPtr<T> lock() const {
    if (!core_ || !core_->incref()) return {};
    return ReadOptimizedSharedPtr<T>(core_);
  }

 private:
  ReadOptimizedSharedPtrCore<T>* core_ = nullptr;
};

template <class T>
ReadOptimizedSharedPtr<T> ReadOptimizedOwnerPtr<T>::getShared() const {
  if (!core_ || !core_->incref()) return {};
  return ReadOptimizedSharedPtr<T>(core_);
}

}  // namespace drosk
