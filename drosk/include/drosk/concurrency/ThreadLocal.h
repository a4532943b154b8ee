// Dynamic thread-local objects. Each object of a family (a tag type) has a
// small id; each thread keeps its values for the family in a flat array
// indexed by id, so a read is one key lookup, one bound check and one load.
// Every id also records which threads hold a value, so that all threads'
// values of an object can be visited (accessAllThreads) or destroyed with
// it. A thread's values are destroyed when it exits, in passes, so values
// that destructors store late are destroyed as well. A forked child keeps
// only the forking thread's values in the per-id records, whatever the
// other threads held at the fork (a walk over all threads' values, say).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "drosk/SingletonDiagnostics.h"
#include "drosk/concurrency/AtomicGrowArray.h"
#include "drosk/container/Chunked.h"
#include "drosk/detail/TypeKeyedStaticInstances.h"
#include "drosk/synchronization/ForkAwareMutex.h"
#include "drosk/synchronization/SharedMutex.h"

namespace drosk {

enum class TLPDestructionMode { OwnThread = 0, EveryThread = 1 };

namespace threadlocal_detail {

using PlainDeleter = void (*)(void*, TLPDestructionMode);
using WrappedDeleter = std::function<void(void*, TLPDestructionMode)>;

// One slot: the value and its deleter, a plain function (bit 0 clear) or an
// owned heap function object (bit 0 set).
struct ElementWrapper {
  void* value = nullptr;
  std::uintptr_t deleterWord = 0;

  // Calls the deleter on a stored value; whether there was one.
  bool dispose(TLPDestructionMode mode) noexcept;
  // Drops the deleter and empties the slot without calling it.
  void cleanup() noexcept;

  template <class T>
  void set(T* p) {
    if (!p) return;
    value = p;
    deleterWord = reinterpret_cast<std::uintptr_t>(&deleteTyped<T>);
    if (deleterWord & 1) wrap(&deleteTyped<T>);
  }
  template <class T, class D>
  void set(T* p, D deleter) {
    if (!p) return;
    try {
      auto* fn = new WrappedDeleter([d = std::move(deleter)](void* v, TLPDestructionMode m) mutable {
        d(static_cast<T*>(v), m);
      });
      value = p;
      deleterWord = reinterpret_cast<std::uintptr_t>(fn) | 1;
    } catch (...) {
      deleter(p, TLPDestructionMode::OwnThread);
      throw;
    }
  }
  // A plain deleter whose address has bit 0 set is stored wrapped.
  void setPlain(void* p, PlainDeleter d);

 private:
  template <class T>
  static void deleteTyped(void* p, TLPDestructionMode) {
    delete static_cast<T*>(p);
  }
  void wrap(PlainDeleter d);
};

class StaticMetaBase;
struct ThreadEntryList;

struct ThreadEntry {
  ElementWrapper* slots = nullptr;
  std::size_t slotCapacity = 0;
  ThreadEntryList* entryList = nullptr;
  ThreadEntry* nextInList = nullptr;
  StaticMetaBase* owner = nullptr;
  bool exited = false;
  std::uint64_t osThreadId = 0;
  pthread_t pthreadHandle{};
};

struct ThreadEntryList {
  ThreadEntry* first = nullptr;
  std::size_t refCount = 1;
};

using EntryID = std::atomic<std::uint32_t>;
inline constexpr std::uint32_t kInvalidId = 0xFFFFFFFF;

// The threads holding (or having held) a value of one id, each with a copy
// of its slot. Insertion, lookup and removal are constant time; removal
// moves the last element into the hole, and a set that shrank to a quarter
// of its capacity gives the memory back. Not thread-safe: its record's lock
// serialises it.
class ThreadEntrySet {
 public:
  struct Element {
    ElementWrapper copy;
    ThreadEntry* thread = nullptr;
  };

  // The index of the thread's element, or -1.
  std::ptrdiff_t getIndexFor(ThreadEntry* entry) const;
  // The thread's copied value, or null when the thread is absent.
  void* getPtrForThread(ThreadEntry* entry) const;
  bool contains(ThreadEntry* entry) const { return getIndexFor(entry) >= 0; }
  // The thread's copy, or null when the thread is absent.
  ElementWrapper* copyFor(ThreadEntry* entry);
  // False when the thread is present already. A failed allocation throws
  // std::bad_alloc and leaves the set as it was.
  bool insert(ThreadEntry* entry);
  bool insert(const Element& element);
  // The thread's former element; an all-zero one when it was absent.
  Element erase(ThreadEntry* entry);
  bool compressible() const noexcept;
  void compress();
  // Removes everything; the storage stays unless the index is large.
  void clear() noexcept;

  std::size_t size() const noexcept { return elements_.size(); }
  const std::vector<Element>& elements() const noexcept { return elements_; }
  std::vector<Element>& elements() noexcept { return elements_; }
  std::size_t vectorCapacity() const noexcept { return elements_.capacity(); }
  std::size_t indexCapacity() const noexcept { return slotOf_.capacity(); }

 private:
  bool append(const Element& element);

  std::vector<Element> elements_;
  ChunkedValueMap<ThreadEntry*, std::size_t> slotOf_;
};

class StaticMetaBase {
 public:
  explicit StaticMetaBase(ThreadEntry* (*entryGetter)(), void (*forgetEntry)());
  StaticMetaBase(const StaticMetaBase&) = delete;
  StaticMetaBase& operator=(const StaticMetaBase&) = delete;

  std::uint32_t allocate(EntryID& id);
  void destroy(EntryID& id) noexcept;
  // Makes the calling thread's slots cover the id; returns its entry.
  ThreadEntry* reserve(EntryID& id);
  std::size_t elementsCapacity() const;
  // The capacity a thread of `capacity` slots grows to for `id`.
  static std::size_t newCapacity(std::uint32_t id, std::uint32_t idCounter) noexcept;

  // Stores w in the calling thread's slot id (reserved by the caller),
  // destroying the old content.
  void resetElement(ThreadEntry* entry, std::uint32_t id, ElementWrapper w);
  void* releaseElement(ThreadEntry* entry, std::uint32_t id);

  ThreadEntry* threadEntry() { return entryGetter_(); }
  ThreadEntry* existingThreadEntry() const;
  ThreadEntry* newThreadEntry();

  // The lock of an id's record, and all threads' values of the id; the
  // caller holds that lock exclusively.
  ForkAwareSharedMutex& setMutex(std::uint32_t id) { return idSet(id).mutex; }
  template <class F>
  void forEachValue(std::uint32_t id, F&& f) {
    for (auto& e : idSet(id).value.elements())
      if (e.copy.value) f(e.thread, e.copy.value);
  }

  ForkAwareSharedMutex& allThreadsLock() noexcept { return allThreadsLock_; }
  // How many threads an id's record holds; for tests and diagnostics.
  std::size_t threadsInSet(std::uint32_t id);
  std::uint32_t idCounter() const noexcept { return idCounter_.load(); }

  // The fork's steps: see ThreadLocal.cpp. The preparation refuses only
  // while the fork's bound lasts, so the child step always runs.
  bool preFork();
  void onForkParent();
  void onForkChild();

  static void onThreadExit(void* entry);
  static void cleanupThreadEntriesAndList(void* list);

 private:
  // The locks of the engine, each fork-aware (the child keeps only the
  // forking thread's holds). An id's set lock and the all-threads lock are
  // held by a walk over all threads' values as long as its caller keeps
  // it. Every change of a set (and of another thread's slots) is made
  // with the set's lock and then the fork lock held, over a few steps in
  // which nothing is waited for; a fork takes the fork lock exclusively,
  // so the child finds the sets whole. The family lock guards the ids and
  // the slot arrays' growth, over a few steps: a short lock.
  struct LockedSet {
    ThreadEntrySet value;
    ForkAwareSharedMutex mutex;
  };
  LockedSet& idSet(std::uint32_t id);
  std::uint32_t setsInUse() const noexcept;
  static std::size_t destroyValuesInPasses(ThreadEntry* entry);
  // Told in a forked child that a thread it lacks was changing the sets,
  // or held the family lock.
  static void setsLeftHalfChanged(void* meta) noexcept;
  static void familyLeftHalfChanged(void* meta) noexcept;

  std::atomic<std::uint32_t> idCounter_{1};
  std::vector<std::uint32_t> releasedIds_;
  ShortForkAwareMutex familyMutex_{ForkRepair{&StaticMetaBase::familyLeftHalfChanged, this}};
  ForkAwareSharedMutex allThreadsLock_;
  ForkAwareSharedMutex forkLock_{ForkRepair{&StaticMetaBase::setsLeftHalfChanged, this}};
  bool forkLockHeld_ = false;       // by the fork under way; the forking thread only
  bool setsHalfChanged_ = false;    // in a forked child, until its fork step
  bool familyHalfChanged_ = false;  // the same
  pthread_key_t entryKey_{};
  ThreadEntry* (*entryGetter_)();
  void (*forgetEntry_)();
  // One record per id, reachable without a lock while ids are added.
  atomic_grow_array<LockedSet> idSets_;
};

// The key under which the families register with the unique-instance check.
template <class Tag>
struct StaticMetaUniqueKey {};

// One engine per tag, made on first use and never destroyed. Each family
// registers at process start with the unique-instance check, keyed by its
// tag (its access mode, always void, as the trailing argument), as the
// per-thread singletons do.
template <class Tag>
class StaticMeta final : public StaticMetaBase {
 public:
  static StaticMeta& instance() {
    (void)kUniqueChecked;
    (void)kMadeAtLoad;
    static auto* meta = new StaticMeta();
    return *meta;
  }
  static ThreadEntry* getThreadEntry() {
    auto*& cached = cache();
    if (!cached) cached = instance().newThreadEntry();
    return cached;
  }

 private:
  StaticMeta() : StaticMetaBase(&getThreadEntry, &forget) {}
  static ThreadEntry*& cache() noexcept {
    static thread_local ThreadEntry* entry = nullptr;
    return entry;
  }
  static void forget() noexcept { cache() = nullptr; }

  static detail::SingletonDuplicateCheck::Value* uniqueValue() {
    return &detail::TypeKeyedStaticInstances::createNoexcept<detail::SingletonDuplicateCheck::Value,
                                                              StaticMetaUniqueKey<Tag>>();
  }
  static bool checkUnique() noexcept {
    static const std::type_info* const kTypes[] = {&typeid(Tag), &typeid(void)};
    static detail::SingletonDuplicateCheck::Arg arg{
        {&typeid(detail::SingletonDuplicateCheck::key_t<::drosk::threadlocal_detail::StaticMeta>), kTypes, 1, 1},
        &uniqueValue};
    detail::SingletonDuplicateCheck::enforce(arg);
    return true;
  }
  static inline const bool kUniqueChecked = checkUnique();
  // Made at load, before any thread exists: a forked child never finds it
  // half-made by a thread it lacks.
  static inline const bool kMadeAtLoad = (instance(), true);
};

// Every pthread key the engine makes; at most 65,536.
class PthreadKeyUnregister {
 public:
  static constexpr std::size_t kMaxKeys = 1 << 16;
  static void registerKey(pthread_key_t key);
  // The same against a given record, for tests.
  void registerKeyImpl(pthread_key_t key);
  std::size_t size() const noexcept { return size_; }

 private:
  ShortForkAwareMutex mutex_;  // held over one key's recording; a fork takes it
  std::size_t size_ = 0;
  std::unique_ptr<pthread_key_t[]> keys_ = std::make_unique<pthread_key_t[]>(kMaxKeys);
};

}  // namespace threadlocal_detail

template <class T, class Tag = void>
class ThreadLocalPtr {
  using Meta = threadlocal_detail::StaticMeta<Tag>;

 public:
  constexpr ThreadLocalPtr() noexcept = default;
  ThreadLocalPtr(ThreadLocalPtr&& other) noexcept : id_(other.id_.exchange(threadlocal_detail::kInvalidId)) {}
  ThreadLocalPtr& operator=(ThreadLocalPtr&& other) noexcept {
    if (this != &other) {
      destroy();
      id_.store(other.id_.exchange(threadlocal_detail::kInvalidId));
    }
    return *this;
  }
  ~ThreadLocalPtr() { destroy(); }

  T* get() const {
    const auto id = id_.load(std::memory_order_relaxed);
    auto* entry = Meta::getThreadEntry();
    if (id >= entry->slotCapacity) return nullptr;
    return static_cast<T*>(entry->slots[id].value);
  }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }

  // Replaces this thread's value, destroying the old one. Resetting to the
  // pointer already held changes nothing.
  void reset(T* p = nullptr) {
    if (p && p == get()) return;
    threadlocal_detail::ElementWrapper w;
    try {
      w.set(p);
    } catch (...) {
      delete p;
      throw;
    }
    store(w);
  }
  template <class Deleter>
  void reset(T* p, const Deleter& deleter) {
    if (p && p == get()) return;
    threadlocal_detail::ElementWrapper w;
    w.set(p, deleter);
    store(w);
  }
  // Hands this thread's value out without destroying it.
  T* release() {
    auto& meta = Meta::instance();
    return static_cast<T*>(meta.releaseElement(Meta::getThreadEntry(), id_.load()));
  }

  // Walks every thread's value; holds the object's locks while it lives,
  // so no thread stores a value or exits meanwhile. A fork meanwhile does
  // not wait for it: the child keeps the walk's locks only when the
  // forking thread holds the walk.
  class Accessor {
   public:
    struct Item {
      T* value;
      std::uint64_t osThreadId;
      pthread_t pthreadHandle;
    };
    typename std::vector<Item>::const_iterator begin() const { return items_.begin(); }
    typename std::vector<Item>::const_iterator end() const { return items_.end(); }
    std::size_t size() const noexcept { return items_.size(); }

   private:
    friend class ThreadLocalPtr;
    explicit Accessor(std::uint32_t id)
        : all_(Meta::instance().allThreadsLock()),
          set_(Meta::instance().setMutex(id)) {
      Meta::instance().forEachValue(id, [&](threadlocal_detail::ThreadEntry* e, void* v) {
        items_.push_back({static_cast<T*>(v), e->osThreadId, e->pthreadHandle});
      });
    }
    std::unique_lock<ForkAwareSharedMutex> all_;
    std::unique_lock<ForkAwareSharedMutex> set_;
    std::vector<Item> items_;
  };
  Accessor accessAllThreads() const {
    return Accessor(Meta::instance().allocate(const_cast<threadlocal_detail::EntryID&>(id_)));
  }

 private:
  void store(threadlocal_detail::ElementWrapper w) {
    auto& meta = Meta::instance();
    try {
      auto* entry = meta.reserve(id_);
      meta.resetElement(entry, id_.load(), w);
    } catch (...) {
      w.dispose(TLPDestructionMode::OwnThread);
      w.cleanup();
      throw;
    }
  }
  void destroy() noexcept {
    if (id_.load() != threadlocal_detail::kInvalidId) Meta::instance().destroy(id_);
  }

  mutable threadlocal_detail::EntryID id_{threadlocal_detail::kInvalidId};
};

// A thread-local value made on a thread's first access.
template <class T, class Tag = void>
class ThreadLocal {
 public:
  ThreadLocal() : make_([] { return new T(); }) {}
  template <class Make>
  explicit ThreadLocal(Make make) : make_([m = std::move(make)] { return new T(m()); }) {}

  T* get() const {
    if (auto* p = ptr_.get()) return p;
    auto* p = make_();
    ptr_.reset(p);
    return p;
  }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }
  void reset(T* p = nullptr) { ptr_.reset(p); }
  typename ThreadLocalPtr<T, Tag>::Accessor accessAllThreads() const { return ptr_.accessAllThreads(); }

 private:
  std::function<T*()> make_;
  mutable ThreadLocalPtr<T, Tag> ptr_;
};

}  // namespace drosk
