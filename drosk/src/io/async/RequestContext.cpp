/*
 * Keeps per-request data in snapshots and tracks which context is current on a thread. Readers
 * look entries up through a hazard pointer without locking; writers normally take the context's
 * lock and either add to the current snapshot in place or publish a changed copy and retire the
 * old one. Entries are reference counted, so copies of a context share them. Switching contexts
 * runs the callbacks of the entries that differ, then the watchers. A process-wide set of
 * per-thread records lets one thread list the root ids of the others.
 */
#include "drosk/io/async/RequestContext.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "async/AsyncLog.h"
#include "drosk/system/ThreadId.h"
#include "drosk/synchronization/ForkAwareMutex.h"
#include "drosk/system/AtFork.h"
#include "drosk/system/MakeAtLoad.h"

namespace drosk {

namespace request_context_detail {

namespace {
// 0 and 1 are slot marks, so no real key may have these values: tokenKey adds 2 to the token id,
// and entry keys are object addresses.
constexpr std::uintptr_t kEmpty = 0;
constexpr std::uintptr_t kErased = 1;
// Stirs the high bits into the low ones, since probe keeps just the remainder by capacity. Key 2
// in a table of 4 starts at slot 1.
std::size_t mix(std::uintptr_t k) noexcept {
  std::uint64_t x = k;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return static_cast<std::size_t>(x);
}
}  // namespace

SnapshotTable::SnapshotTable(std::size_t capacity) : capacity_(capacity), slots_(new Slot[capacity]) {}

// At equal capacity, with a slot still unused, the slots are copied as they stand, erased marks
// and used_ included. Otherwise the entries are hashed again, as their places depend on the
// capacity. Only pointers are copied; taking references is up to the caller.
SnapshotTable::SnapshotTable(const SnapshotTable& other, std::size_t capacity)
    : capacity_(capacity), slots_(new Slot[capacity]) {
  if (capacity == other.capacity_ && other.used_ < other.capacity_) {
    for (std::size_t i = 0; i < capacity_; ++i) {
      slots_[i].key.store(other.slots_[i].key.load(std::memory_order_acquire), std::memory_order_relaxed);
      slots_[i].value.store(other.slots_[i].value.load(std::memory_order_acquire), std::memory_order_relaxed);
    }
    used_ = other.used_;
    return;
  }
  other.forEach([&](std::uintptr_t k, ContextEntry* v) { insertOrAssign(k, v); });
}

// Wraps round the table: from slot 3 of 4 it goes on to 0, 1 and 2. An erased slot is stepped over
// because the key may lie beyond it, while an empty one ends the search. A full table without the
// key gives capacity_. The capacity must not be zero, as it is the divisor.
std::size_t SnapshotTable::probe(std::uintptr_t key) const noexcept {
  std::size_t i = mix(key) % capacity_;
  for (std::size_t n = 0; n < capacity_; ++n, i = (i + 1) % capacity_) {
    const auto k = slots_[i].key.load(std::memory_order_acquire);
    if (k == key || k == kEmpty) return i;
  }
  return capacity_;
}

// True means the key was found, not that its value is non-null: null data can be stored, and a
// writer may erase the slot between the two loads.
bool SnapshotTable::find(std::uintptr_t key, ContextEntry** value) const noexcept {
  const std::size_t i = probe(key);
  if (i == capacity_ || slots_[i].key.load(std::memory_order_acquire) != key) return false;
  if (value) *value = slots_[i].value.load(std::memory_order_acquire);
  return true;
}

void SnapshotTable::insertOrAssign(std::uintptr_t key, ContextEntry* value) noexcept {
  const std::size_t i = probe(key);
  if (i == capacity_) return;  // never: the writer grows the table first
  // The value goes in before the key, so a lock-free reader that sees the new key also sees its
  // value.
  slots_[i].value.store(value, std::memory_order_release);
  if (slots_[i].key.load(std::memory_order_relaxed) != key) {
    slots_[i].key.store(key, std::memory_order_release);
    ++used_;
  }
}

void SnapshotTable::erase(std::uintptr_t key) noexcept {
  const std::size_t i = probe(key);
  if (i == capacity_ || slots_[i].key.load(std::memory_order_relaxed) != key) return;
  // Marked erased rather than empty, so that keys further along the probe path stay reachable.
  // used_ is not lowered and the slot is not taken again, so repeated erasing and adding uses up
  // the table.
  slots_[i].key.store(kErased, std::memory_order_release);
  slots_[i].value.store(nullptr, std::memory_order_release);
}

}  // namespace request_context_detail

using request_context_detail::SnapshotTable;

namespace {
std::uintptr_t tokenKey(const ContextSlotId& t) noexcept { return std::uintptr_t(t.getTokenId()) + 2; }
std::uintptr_t entryKey(const ContextEntry* e) noexcept { return reinterpret_cast<std::uintptr_t>(e); }
}  // namespace

// One version of a context's data.
struct RequestContext::Combined : hazard_obj_base<Combined> {
  Combined(std::size_t dataCapacity, std::size_t callbackCapacity)
      : dataByToken(dataCapacity), callbackValues(callbackCapacity) {}
  // A copy that holds its own references to the data.
  Combined(std::size_t dataCapacity, std::size_t callbackCapacity, const Combined& other)
      : dataByToken(other.dataByToken, dataCapacity), callbackValues(other.callbackValues, callbackCapacity) {
    dataByToken.forEach([](std::uintptr_t, ContextEntry* v) {
      if (v) v->acquireRef();
    });
  }
  ~Combined() {
    // These entries gave up their clear reference earlier and have just the delete reference left.
    // They leave the table first, or the loop below would release both.
    for (auto& [key, value] : cleared) {
      dataByToken.erase(key);
      value->releaseRefDeleteOnly();
    }
    dataByToken.forEach([](std::uintptr_t, ContextEntry* v) {
      if (v) v->releaseRefClearDeleteSlow();
    });
  }
  bool needsExpand() const noexcept { return dataByToken.needsGrowth() || callbackValues.needsGrowth(); }
  // Doubles just the table that is short of room, say 4 to 8. The result takes its own references,
  // so the caller still has to delete or retire the source.
  Combined* expand() const {
    return new Combined(dataByToken.needsGrowth() ? dataByToken.capacity() * 2 : dataByToken.capacity(),
                        callbackValues.needsGrowth() ? callbackValues.capacity() * 2 : callbackValues.capacity(),
                        *this);
  }

  SnapshotTable dataByToken;
  // Entries with callbacks, keyed by address so that two contexts can be compared. It owns no
  // references; those of dataByToken keep its pointers alive.
  SnapshotTable callbackValues;
  std::vector<std::pair<std::uintptr_t, ContextEntry*>> cleared;
};

namespace {

constexpr std::size_t kInitialCapacity = 4;

// Every thread's StaticContext, for getRootIdsFromAllThreads.
struct AllThreads {
  AllThreads() {
    ForkHooks::registerHandler(this, [] { return true; }, nullptr, [this] { keepOnlyForkingThread(); });
  }
  // In a forked child, on its one thread (the one that forked): the other
  // threads are gone, and their entries name pthread handles of the parent.
  // Their contexts are left as they are (their holders never run here). The
  // forking thread keeps its entry, with its new OS thread id.
  void keepOnlyForkingThread() noexcept {
    const auto* mine = RequestContext::tryGetStaticContext();
    std::lock_guard g(m);
    // Pulling the node out whole lets its value, const inside a set, be changed and put back
    // without an allocation.
    decltype(threads)::node_type kept;
    for (auto it = threads.begin(); it != threads.end();) {
      if (it->first == mine) kept = threads.extract(it++);
      else it = threads.erase(it);
    }
    if (kept) {
      kept.value().second = {pthread_self(), detail::getOSThreadIDSlow()};
      threads.insert(std::move(kept));
    }
  }
  ShortForkAwareMutex m;  // held over one change or walk of the set; a fork takes it
  std::set<std::pair<RequestContext::StaticContext*, std::pair<pthread_t, std::uint64_t>>> threads;
};
AllThreads& allThreads() {
  static auto* a = new AllThreads();  // reached from thread exits after main
  return *a;
}
DROSK_MAKE_AT_LOAD(allThreads());

struct StaticHolder {
  RequestContext::StaticContext* ctx = nullptr;
  ~StaticHolder() {
    if (!ctx) return;
    {
      // The record leaves the set before it is deleted, so getRootIdsFromAllThreads cannot read a
      // freed one. The search goes by pointer alone, as the ids beside it can change in a forked
      // child.
      std::lock_guard g(allThreads().m);
      auto& set = allThreads().threads;
      for (auto it = set.begin(); it != set.end(); ++it)
        if (it->first == ctx) {
          set.erase(it);
          break;
        }
    }
    std::shared_ptr<RequestContext> last = std::move(ctx->requestContext);
    delete ctx;
    last.reset();
  }
};
thread_local StaticHolder tStatic;
thread_local RequestContext* gAsyncSignalSafeRequestContextCache = nullptr;

struct WatcherNode {
  RequestContext::Watcher fn;
  WatcherNode* next;
};
struct WatcherRegistry {
  std::atomic<WatcherNode*> head{nullptr};
  ~WatcherRegistry() {
    for (WatcherNode* n = head.load(); n;) {
      WatcherNode* next = n->next;
      delete n;
      n = next;
    }
  }
};
WatcherRegistry& watchers() {
  static WatcherRegistry r;
  return r;
}
DROSK_MAKE_AT_LOAD(watchers());

std::atomic<bool> gWarnedSetTwice{false};

}  // namespace

// Without a given id, the object's own address is the root id. Copies keep the source's id unless
// handed another.
RequestContext::RequestContext() : rootId_(reinterpret_cast<std::intptr_t>(this)) {}
RequestContext::RequestContext(std::intptr_t rootId) : rootId_(rootId) {}
RequestContext::RequestContext(const RequestContext& ctx) : rootId_(ctx.rootId_) { copyFrom(ctx); }
RequestContext::RequestContext(const RequestContext& ctx, std::intptr_t rootId, Tag) : rootId_(rootId) {
  copyFrom(ctx);
}
RequestContext::RequestContext(const RequestContext& ctx, Tag) : rootId_(ctx.rootId_) { copyFrom(ctx); }

void RequestContext::copyFrom(const RequestContext& other) {
  // The shared lock keeps writers from replacing the source snapshot while its entries gain
  // references. This object's combined_ must still be null, since an older snapshot would not be
  // freed here.
  std::shared_lock g(other.lock_);
  if (Combined* c = other.combined_.load(std::memory_order_acquire)) {
    auto* copy = new Combined(c->dataByToken.capacity(), c->callbackValues.capacity(), *c);
    copy->set_cohort_tag(&cohort_);
    combined_.store(copy, std::memory_order_release);
  }
}

RequestContext::~RequestContext() {
  // Retired snapshots still in the cohort go first. The current one was never retired, so it is
  // deleted directly.
  cohort_.shutdown_and_reclaim();
  delete combined_.load(std::memory_order_acquire);
}

std::shared_ptr<RequestContext> RequestContext::copyAsRoot(const RequestContext& ctx, std::intptr_t rootId) {
  return std::make_shared<RequestContext>(ctx, rootId, Tag{});
}
std::shared_ptr<RequestContext> RequestContext::copyAsChild(const RequestContext& ctx) {
  return std::make_shared<RequestContext>(ctx, Tag{});
}

void RequestContext::publishAndRetire(Combined* fresh, Combined* old, std::unique_lock<ForkAwareSharedMutex>& lock) {
  fresh->set_cohort_tag(&cohort_);
  combined_.store(fresh, std::memory_order_release);
  // Unlocked before retire, so that reclaiming old snapshots, which can destroy entries, does not
  // run under this lock.
  lock.unlock();
  if (old) old->retire();
}

// Returns whether the data was stored; on false it still belongs to the caller. A new key goes
// into the current snapshot in place if there is room; growing, or replacing a value under the
// lock, works on a copy. With unlocked set, the caller must keep other threads away. Otherwise
// onSet and onUnset run with the lock held, so they must not change this context.
bool RequestContext::doSetContextData(const ContextSlotId& token, std::unique_ptr<ContextEntry>& data,
                                      DoSetBehaviour behaviour, bool unlocked) {
  std::unique_lock lock(lock_, std::defer_lock);
  if (!unlocked) lock.lock();
  Combined* cur = combined_.load(std::memory_order_acquire);
  if (!cur) {
    cur = new Combined(kInitialCapacity, kInitialCapacity);
    cur->set_cohort_tag(&cohort_);
    combined_.store(cur, std::memory_order_release);
  }
  const auto key = tokenKey(token);
  ContextEntry* present = nullptr;
  Combined* work = cur;
  if (cur->dataByToken.find(key, &present)) {
    if (behaviour == DoSetBehaviour::SetIfAbsent) return false;
    if (behaviour == DoSetBehaviour::Set) {
      if (lock.owns_lock()) lock.unlock();
      if (!gWarnedSetTwice.exchange(true))
        async_detail::log('W', "drosk/io/async/Request", "Calling RequestContext::setContextData for ",
                          token.getDebugString(), " but it is already set; the first value is kept");
      return false;  // the caller's pointer destroys the new value
    }
    // Overwrite.
    if (present) {
      if (present->hasCallback()) {
        present->onUnset();
        // Taken out before the copy is made, so neither version calls the old entry again.
        cur->callbackValues.erase(entryKey(present));
      }
      // The unlocked case drops the value at once. Under the lock, the old snapshot keeps its own
      // reference until it is reclaimed, so readers still on it can use the value.
      if (unlocked) {
        cur->dataByToken.erase(key);
        present->releaseRefClearDeleteSlow();
      } else {
        work = new Combined(cur->dataByToken.capacity(), cur->callbackValues.capacity(), *cur);
        // The copy took a reference to every value; drop the one it took
        // to the value being replaced.
        work->dataByToken.erase(key);
        present->releaseRefClearDeleteSlow();
      }
    } else {
      cur->dataByToken.erase(key);
    }
  }
  if (work->needsExpand()) {
    Combined* grown = work->expand();
    if (work != cur) delete work;
    work = grown;
  }
  if (ContextEntry* v = data.get()) {
    if (v->hasCallback()) {
      work->callbackValues.insertOrAssign(entryKey(v), v);
      v->onSet();
    }
  }
  // Ownership passes to the snapshot here. Null data is stored too: hasContextData then says true
  // while getContextData returns null.
  work->dataByToken.insertOrAssign(key, data.release());
  if (work != cur) {
    if (!lock.owns_lock()) {
      std::unique_lock<ForkAwareSharedMutex> none;
      work->set_cohort_tag(&cohort_);
      combined_.store(work, std::memory_order_release);
      cur->retire();
    } else {
      publishAndRetire(work, cur, lock);
    }
  }
  return true;
}

void RequestContext::setContextData(const ContextSlotId& token, std::unique_ptr<ContextEntry> data) {
  doSetContextData(token, data, DoSetBehaviour::Set, false);
}
bool RequestContext::setContextDataIfAbsent(const ContextSlotId& token, std::unique_ptr<ContextEntry> data) {
  return doSetContextData(token, data, DoSetBehaviour::SetIfAbsent, false);
}
void RequestContext::overwriteContextData(const ContextSlotId& token, std::unique_ptr<ContextEntry> data,
                                          bool unlocked) {
  doSetContextData(token, data, DoSetBehaviour::Overwrite, unlocked);
}

bool RequestContext::hasContextData(const ContextSlotId& token) const {
  auto hp = make_hazard_pointer();
  Combined* c = hp.protect(combined_);
  return c && c->dataByToken.find(tokenKey(token), nullptr);
}

// The hazard pointer covers the lookup only. The result is borrowed and lasts as long as some
// snapshot still holds the entry.
const ContextEntry* RequestContext::getContextData(const ContextSlotId& token) const {
  auto hp = make_hazard_pointer();
  Combined* c = hp.protect(combined_);
  ContextEntry* v = nullptr;
  if (c) c->dataByToken.find(tokenKey(token), &v);
  return v;
}
ContextEntry* RequestContext::getContextData(const ContextSlotId& token) {
  return const_cast<ContextEntry*>(static_cast<const RequestContext*>(this)->getContextData(token));
}

void RequestContext::clearContextData(const ContextSlotId& token) {
  std::unique_lock lock(lock_);
  Combined* cur = combined_.load(std::memory_order_acquire);
  if (!cur) return;
  const auto key = tokenKey(token);
  ContextEntry* v = nullptr;
  if (!cur->dataByToken.find(key, &v)) return;
  if (!v) {
    cur->dataByToken.erase(key);
    return;
  }
  if (v->hasCallback()) {
    v->onUnset();
    cur->callbackValues.erase(entryKey(v));
  }
  auto* fresh = new Combined(cur->dataByToken.capacity(), cur->callbackValues.capacity(), *cur);
  fresh->dataByToken.erase(key);
  v->releaseRefClearDeleteSlow();  // the reference the copy took
  fresh->set_cohort_tag(&cohort_);
  combined_.store(fresh, std::memory_order_release);
  lock.unlock();
  // The old snapshot gives up its clear reference now; its delete reference
  // goes when it is reclaimed.
  v->releaseRefClearOnly();
  // Recorded before retire, because the snapshot's destructor reads cleared. Without the record it
  // would release the clear reference a second time.
  cur->cleared.emplace_back(key, v);
  cur->retire();
}

std::pair<std::size_t, std::size_t> RequestContext::snapshotCapacities() const {
  std::shared_lock g(lock_);
  Combined* c = combined_.load();
  return c ? std::make_pair(c->dataByToken.capacity(), c->callbackValues.capacity()) : std::pair<std::size_t, std::size_t>(0, 0);
}

void RequestContext::onSet() {
  auto hp = make_hazard_pointer();
  if (Combined* c = hp.protect(combined_))
    c->callbackValues.forEach([](std::uintptr_t, ContextEntry* v) {
      if (v) v->onSet();
    });
}

void RequestContext::onUnset() {
  auto hp = make_hazard_pointer();
  if (Combined* c = hp.protect(combined_))
    c->callbackValues.forEach([](std::uintptr_t, ContextEntry* v) {
      if (v) v->onUnset();
    });
}

// ---- the thread's current context ----

RequestContext::StaticContext* RequestContext::tryGetStaticContext() noexcept { return tStatic.ctx; }

RequestContext::StaticContext& RequestContext::getStaticContext() {
  if (!tStatic.ctx) {
    auto* ctx = new StaticContext();
    std::lock_guard g(allThreads().m);
    allThreads().threads.insert({ctx, {pthread_self(), getOSThreadID()}});
    tStatic.ctx = ctx;
  }
  return *tStatic.ctx;
}

// If the old context has callback entries A and B and the new one B and C, A gets onUnset, C gets
// onSet and the shared B hears nothing. Unset callbacks run while the old context is still
// current, set callbacks once the new one is. Both hazard pointers stay held because each walk
// looks into the other snapshot.
std::shared_ptr<RequestContext> RequestContext::install(std::shared_ptr<RequestContext> next) {
  StaticContext& st = getStaticContext();
  if (next == st.requestContext) return next;
  std::shared_ptr<RequestContext> prev = st.requestContext;
  Combined* prevData = nullptr;
  Combined* nextData = nullptr;
  HazardPointer hpPrev, hpNext;
  if (prev) {
    hpPrev = make_hazard_pointer();
    prevData = hpPrev.protect(prev->combined_);
  }
  if (next) {
    hpNext = make_hazard_pointer();
    nextData = hpNext.protect(next->combined_);
  }
  if (prevData) {
    prevData->callbackValues.forEach([&](std::uintptr_t k, ContextEntry* v) {
      if (v && !(nextData && nextData->callbackValues.find(k, nullptr))) v->onUnset();
    });
  }
  st.requestContext = next;
  st.rootId.store(next ? next->rootId_ : 0, std::memory_order_release);
  if (nextData) {
    nextData->callbackValues.forEach([&](std::uintptr_t k, ContextEntry* v) {
      if (v && !(prevData && prevData->callbackValues.find(k, nullptr))) v->onSet();
    });
  }
  gAsyncSignalSafeRequestContextCache = st.requestContext.get();
  for (WatcherNode* n = watchers().head.load(std::memory_order_acquire); n; n = n->next) n->fn(prev, st.requestContext);
  return prev;
}

// Installing the context already current changes nothing and calls no one:
// that common case (scope guards around callbacks that run without a
// context of their own) returns before the full switch.
std::shared_ptr<RequestContext> RequestContext::setContext(std::shared_ptr<RequestContext>&& ctx) {
  if (StaticContext* st = tStatic.ctx; st && ctx == st->requestContext) return std::move(ctx);
  return install(std::move(ctx));
}
std::shared_ptr<RequestContext> RequestContext::setContext(const std::shared_ptr<RequestContext>& ctx) {
  if (StaticContext* st = tStatic.ctx; st && ctx == st->requestContext) return ctx;
  return install(ctx);
}

std::shared_ptr<RequestContext> RequestContext::saveContext() {
  StaticContext* st = tryGetStaticContext();
  return st ? st->requestContext : nullptr;
}

RequestContext* RequestContext::try_get() noexcept {
  StaticContext* st = tryGetStaticContext();
  return st ? st->requestContext.get() : nullptr;
}

namespace {
// The context of a thread that has set none. Made at load whatever the
// loading thread has set by then.
RequestContext& defaultContext() {
  static RequestContext context(0);
  return context;
}
DROSK_MAKE_AT_LOAD(defaultContext());
}  // namespace

// Unlike try_get, this is never null. Threads without a context share the one default object, so
// data set on it is seen by all of them.
RequestContext* RequestContext::get() {
  if (RequestContext* c = try_get()) return c;
  return &defaultContext();
}

// The copy has its own tables but shares the entries, so no onSet or onUnset is due; watchers are
// still told. With nothing current, an empty context with root id 0 goes in. The old context is
// returned so that the caller can put it back.
std::shared_ptr<RequestContext> RequestContext::setShallowCopyContext() {
  StaticContext& st = getStaticContext();
  std::shared_ptr<RequestContext> copy =
      st.requestContext ? std::make_shared<RequestContext>(*st.requestContext, Tag{}) : std::make_shared<RequestContext>(0);
  std::shared_ptr<RequestContext> prev = std::exchange(st.requestContext, copy);
  st.rootId.store(copy->rootId_, std::memory_order_release);
  gAsyncSignalSafeRequestContextCache = copy.get();
  for (WatcherNode* n = watchers().head.load(std::memory_order_acquire); n; n = n->next) n->fn(prev, copy);
  return prev;
}

std::vector<RequestContext::RootIdInfo> RequestContext::getRootIdsFromAllThreads() {
  std::vector<RootIdInfo> out;
  // Held for the whole walk: an exiting thread must take this lock to unlist its record before
  // deleting it.
  std::lock_guard g(allThreads().m);
  for (const auto& [ctx, ids] : allThreads().threads)
    out.push_back(RootIdInfo{ctx->rootId.load(std::memory_order_acquire), ids.first, ids.second});
  return out;
}

void RequestContext::addSetContextWatcher(Watcher fn) {
  auto* node = new WatcherNode{std::move(fn), nullptr};
  auto& head = watchers().head;
  node->next = head.load(std::memory_order_acquire);
  // A failed exchange writes the present head into node->next, so the empty body simply retries.
  // The newest watcher runs first, on whichever thread switches its context.
  while (!head.compare_exchange_weak(node->next, node, std::memory_order_acq_rel)) {
  }
}

RequestContext* getCachedRequestContext() noexcept { return gAsyncSignalSafeRequestContextCache; }

}  // namespace drosk
