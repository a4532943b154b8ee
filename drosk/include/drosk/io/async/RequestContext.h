// The request context: a shared bag of per-request data, keyed by
// ContextSlotId, that follows a piece of work across threads and
// callbacks. Each thread has a current context; code that queues work
// captures it (saveContext) and the code that later runs the work installs
// it (setContext) and restores the previous one afterwards.
//
// Data lives in snapshots. Readers protect the current snapshot with a
// hazard pointer and take no lock; a writer that must reshape a snapshot
// publishes a copy and retires the old one into the context's cohort.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "drosk/Function.h"
#include "drosk/concurrency/ContextSlotId.h"
#include "drosk/synchronization/HazardPointer.h"
#include "drosk/synchronization/ForkAwareMutex.h"

namespace drosk {

class RequestContext;
struct RequestContextTestPeer;

namespace request_context_detail {

// A fixed-capacity open-addressing table with one writer and lock-free
// readers. Keys 0 (empty) and 1 (erased) are reserved.
class SnapshotTable {
 public:
  explicit SnapshotTable(std::size_t capacity);
  // A copy into `capacity`; a same-capacity copy keeps the slots as they
  // are, any other re-inserts the live entries.
  SnapshotTable(const SnapshotTable& other, std::size_t capacity);
  SnapshotTable(const SnapshotTable&) = delete;
  SnapshotTable& operator=(const SnapshotTable&) = delete;

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t used() const noexcept { return used_; }
  bool needsGrowth() const noexcept {
    return std::uint64_t(4) * (capacity_ - used_) - 4 < std::uint64_t(capacity_);
  }
  // Present: the slot (value may be null); absent: null.
  bool find(std::uintptr_t key, ContextEntry** value) const noexcept;
  // The writer only; the key must be absent or present.
  void insertOrAssign(std::uintptr_t key, ContextEntry* value) noexcept;
  void erase(std::uintptr_t key) noexcept;
  template <class F>
  void forEach(F f) const {
    for (std::size_t i = 0; i < capacity_; ++i) {
      const auto k = slots_[i].key.load(std::memory_order_acquire);
      if (k > 1) f(k, slots_[i].value.load(std::memory_order_acquire));
    }
  }

 private:
  struct Slot {
    std::atomic<std::uintptr_t> key{0};
    std::atomic<ContextEntry*> value{nullptr};
  };
  std::size_t probe(std::uintptr_t key) const noexcept;

  std::size_t capacity_;
  std::size_t used_ = 0;  // live and erased slots
  std::unique_ptr<Slot[]> slots_;
};

}  // namespace request_context_detail

class RequestContext {
 public:
  struct Tag {};
  using Watcher = Function<void(const std::shared_ptr<RequestContext>&, const std::shared_ptr<RequestContext>&)>;

  struct StaticContext {
    std::shared_ptr<RequestContext> requestContext;
    std::atomic<std::intptr_t> rootId{0};
  };
  struct RootIdInfo {
    std::intptr_t id;
    pthread_t tid;
    std::uint64_t tidOS;
  };

  // The root id is the context's own address.
  RequestContext();
  explicit RequestContext(std::intptr_t rootId);
  // Copies the other's data and root id.
  RequestContext(const RequestContext& ctx);
  RequestContext(const RequestContext& ctx, std::intptr_t rootId, Tag);
  RequestContext(const RequestContext& ctx, Tag);
  RequestContext& operator=(const RequestContext&) = delete;
  virtual ~RequestContext();

  static std::shared_ptr<RequestContext> copyAsRoot(const RequestContext& ctx, std::intptr_t rootId);
  static std::shared_ptr<RequestContext> copyAsChild(const RequestContext& ctx);

  std::intptr_t getRootId() const noexcept { return rootId_; }

  // Storing over a key that is already set keeps the first value, drops
  // the new one and warns (once per process).
  void setContextData(const ContextSlotId& token, std::unique_ptr<ContextEntry> data);
  bool setContextDataIfAbsent(const ContextSlotId& token, std::unique_ptr<ContextEntry> data);
  // unlocked: the caller guarantees nothing else touches this context.
  void overwriteContextData(const ContextSlotId& token, std::unique_ptr<ContextEntry> data, bool unlocked = false);
  bool hasContextData(const ContextSlotId& token) const;
  ContextEntry* getContextData(const ContextSlotId& token);
  const ContextEntry* getContextData(const ContextSlotId& token) const;
  void clearContextData(const ContextSlotId& token);
  void onSet();
  void onUnset();

  // The thread's current context.
  static std::shared_ptr<RequestContext> setContext(std::shared_ptr<RequestContext>&& ctx);
  static std::shared_ptr<RequestContext> setContext(const std::shared_ptr<RequestContext>& ctx);
  static std::shared_ptr<RequestContext> saveContext();
  static RequestContext* get();
  static RequestContext* try_get() noexcept;
  static StaticContext& getStaticContext();
  static StaticContext* tryGetStaticContext() noexcept;
  static std::shared_ptr<RequestContext> setShallowCopyContext();
  static std::vector<RootIdInfo> getRootIdsFromAllThreads();
  static void addSetContextWatcher(Watcher fn);

  struct Combined;

 private:
  friend struct RequestContextTestPeer;
  enum class DoSetBehaviour { Set, SetIfAbsent, Overwrite };
  bool doSetContextData(const ContextSlotId& token, std::unique_ptr<ContextEntry>& data, DoSetBehaviour behaviour,
                        bool unlocked);
  void copyFrom(const RequestContext& other);
  void publishAndRetire(Combined* fresh, Combined* old, std::unique_lock<ForkAwareSharedMutex>& lock);
  static std::shared_ptr<RequestContext> install(std::shared_ptr<RequestContext> ctx);
  // Capacities of the current snapshot's maps (data, callbacks); 0 without one.
  std::pair<std::size_t, std::size_t> snapshotCapacities() const;

  std::intptr_t rootId_;
  // Held across the entries' set and unset callbacks, so of the reset kind:
  // a forked child frees a hold of a thread it lacks.
  mutable ForkAwareSharedMutex lock_;
  std::atomic<Combined*> combined_{nullptr};
  hazard_obj_cohort cohort_;
};

// Installs a context (the calling thread's current one is kept) and puts
// the kept one back on destruction.
class RequestContextSaverScopeGuard {
 public:
  explicit RequestContextSaverScopeGuard(std::shared_ptr<RequestContext> ctx)
      : prev_(RequestContext::setContext(std::move(ctx))) {}
  ~RequestContextSaverScopeGuard() { RequestContext::setContext(std::move(prev_)); }
  RequestContextSaverScopeGuard(const RequestContextSaverScopeGuard&) = delete;
  RequestContextSaverScopeGuard& operator=(const RequestContextSaverScopeGuard&) = delete;

 private:
  std::shared_ptr<RequestContext> prev_;
};

// Saves the current context on construction (optionally making another one
// current) and puts the saved one back on destruction.
class RequestContextScopeGuard {
 public:
  RequestContextScopeGuard() : saved_(RequestContext::saveContext()) {}
  explicit RequestContextScopeGuard(std::shared_ptr<RequestContext> ctx)
      : saved_(RequestContext::setContext(std::move(ctx))) {}
  ~RequestContextScopeGuard() { RequestContext::setContext(std::move(saved_)); }
  RequestContextScopeGuard(const RequestContextScopeGuard&) = delete;
  RequestContextScopeGuard& operator=(const RequestContextScopeGuard&) = delete;

 private:
  std::shared_ptr<RequestContext> saved_;
};

// The thread's current context as a raw pointer, for code that may not
// touch reference counts (signal handlers).
RequestContext* getCachedRequestContext() noexcept;

}  // namespace drosk
