#include "drosk/memory/PerThreadRefCount.h"

#include <algorithm>
#include <unordered_map>

#include "drosk/synchronization/SpinLock.h"

namespace drosk {

namespace {

// Set while a thread changes its local share. Fork-aware: no thread of a
// forked child is inside an update at the fork but the forking one, which
// is not, so the child clears the mark its lost threads left set (a
// collection there would wait for them for ever).
class UpdateMark final : public detail::ForkAwareLock {
 public:
  UpdateMark() noexcept { enlist(); }
  ~UpdateMark() override { delist(); }
  void set(bool on) noexcept { on_.store(on); }
  bool isSet() const noexcept { return on_.load(); }
  void resetInForkedChild() noexcept override { on_.store(false, std::memory_order_relaxed); }

 private:
  std::atomic<bool> on_{false};
};

}  // namespace

class PerThreadRefCount::LocalRefCount {
 public:
  explicit LocalRefCount(PerThreadRefCount& owner) : owner_(owner) {
    // Under the owner's mutex the count is local or global, never half-way:
    // a share made in local mode joins the list before a switch collects.
    std::lock_guard lock(owner.globalMutex_);
    pending_ = owner.state_.load() == kLocal;
    if (pending_) owner.joining_.fetch_add(1);
  }
  ~LocalRefCount() { collect(); }

  bool update(std::int64_t delta) {
    if (owner_.state_.load() != kLocal) return false;
    inUpdate_.set(true);
    count_.fetch_add(delta, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    bool ok = true;
    if (owner_.state_.load() != kLocal) {
      std::lock_guard lock(collectMutex_);
      // Not yet collected: the collector will see this update. Collected:
      // only if the collected value already held it.
      ok = pending_ || count_.load(std::memory_order_relaxed) == collectedCount_;
    }
    inUpdate_.set(false);
    return ok;
  }

  // Adds this thread's share to the global count, once. Under the
  // registry's mutex whenever the share is still pending (the registry
  // then notes the addition, for a child forked half-way through it).
  void collect();

  // In a forked child, on its one thread: the share goes into the global
  // count unless it is there already.
  void collectInForkedChild() noexcept {
    if (!pending_) return;
    collectedCount_ = count_.load(std::memory_order_relaxed);
    owner_.globalCount_.fetch_add(collectedCount_);
    pending_ = false;
  }
  void markCollected() noexcept { pending_ = false; }
  bool pending() const noexcept { return pending_; }

  // The registry's list, under its mutex.
  LocalRefCount* prev = nullptr;
  LocalRefCount* next = nullptr;

 private:
  std::atomic<std::int64_t> count_{0};
  UpdateMark inUpdate_;
  PerThreadRefCount& owner_;
  ForkAwareMutex collectMutex_;
  std::int64_t collectedCount_ = 0;
  bool pending_ = false;  // this share is not yet in the global count
};

// Every thread's local count of one PerThreadRefCount. Threads leaving and
// the collector both take the mutex, so no visited thread finishes exiting
// during a visit. The threads' own tables keep the registry alive, so a
// thread exiting after its count is gone finds it marked dead.
//
// The list is linked through the shares; a change of it, and a share's
// addition to the global count, are noted first, so that a forked child
// whose thread was half-way through one finishes it.
struct PerThreadRefCount::Registry {
  ForkAwareMutex mutex;
  std::atomic<bool> alive{true};
  LocalRefCount* first = nullptr;
  LocalRefCount* changing = nullptr;  // being linked (unlinking false) or unlinked
  bool unlinking = false;
  LocalRefCount* collecting = nullptr;  // being added to the global count...
  std::int64_t collectedTotal = 0;      // ...which then holds this

  void link(LocalRefCount* local) noexcept {
    note(local, false);
    linkFirst(local);
    note(nullptr, false);
  }
  void unlink(LocalRefCount* local) noexcept {
    note(local, true);
    unlinkNow(local);
    note(nullptr, false);
  }
  template <class Fn>
  void forEach(Fn&& fn) {
    for (auto* l = first; l != nullptr; l = l->next) fn(l);
  }

  // In a forked child: with a change under way, the list as its forward
  // links give it, the backward links made to match, the change done.
  void finishInForkedChild(std::atomic<std::int64_t>& globalCount) noexcept {
    if (changing != nullptr) {
      bool present = false;
      LocalRefCount* prev = nullptr;
      for (auto* l = first; l != nullptr; l = l->next) {
        l->prev = prev;
        prev = l;
        if (l == changing) present = true;
      }
      if (unlinking && present) unlinkNow(changing);
      if (!unlinking && !present) linkFirst(changing);
      changing = nullptr;
    }
    if (collecting != nullptr) {
      // The only writer of the global count while it is not global.
      globalCount.store(collectedTotal);
      collecting->markCollected();
      collecting = nullptr;
    }
  }

 private:
  // The fences keep a note apart from the change it brackets: no thread
  // reads it but a forked child, so without them the compiler drops a note
  // that the next one overwrites, and the processor may let the change
  // become visible before it.
  void note(LocalRefCount* local, bool removing) noexcept {
    std::atomic_thread_fence(std::memory_order_release);
    changing = local;
    unlinking = removing;
    std::atomic_thread_fence(std::memory_order_release);
  }
  void linkFirst(LocalRefCount* local) noexcept {
    local->prev = nullptr;
    local->next = first;
    if (first != nullptr) first->prev = local;
    first = local;
  }
  void unlinkNow(LocalRefCount* local) noexcept {
    if (local->prev != nullptr) local->prev->next = local->next;
    else first = local->next;
    if (local->next != nullptr) local->next->prev = local->prev;
    local->prev = local->next = nullptr;
  }
};

void PerThreadRefCount::LocalRefCount::collect() {
  {
    std::lock_guard lock(collectMutex_);
    if (pending_) {
      auto& registry = *owner_.registry_;
      collectedCount_ = count_.load(std::memory_order_relaxed);
      registry.collectedTotal = owner_.globalCount_.load() + collectedCount_;
      registry.collecting = this;
      owner_.globalCount_.fetch_add(collectedCount_);
      pending_ = false;
      registry.collecting = nullptr;
    }
  }
  detail::Sleeper sleeper;
  while (inUpdate_.isSet()) sleeper.wait();
}

namespace {

// The calling thread's local counts, by registry.
struct ThreadLocalCounts {
  using Registry = PerThreadRefCount::Registry;
  using Local = PerThreadRefCount::LocalRefCount;
  std::unordered_map<Registry*, std::pair<std::shared_ptr<Registry>, Local*>> counts;
  std::size_t sweepAt = 16;

  ~ThreadLocalCounts() {
    for (auto& [raw, entry] : counts) drop(entry.first, entry.second);
  }
  static void drop(const std::shared_ptr<Registry>& reg, Local* local) {
    std::lock_guard lock(reg->mutex);
    if (reg->alive.load()) {
      // Added to the global count while still listed: a child forked in
      // between finds it either listed and pending or collected.
      local->collect();
      reg->unlink(local);
    }
    delete local;
  }
  // Forgets the counts of owners that are gone.
  void sweep() {
    for (auto it = counts.begin(); it != counts.end();) {
      if (!it->second.first->alive.load()) {
        // Likely the last reference to the registry: it must outlive its
        // lock, which is released before the entry goes.
        const std::shared_ptr<Registry> registry = it->second.first;
        {
          std::lock_guard lock(registry->mutex);
          delete it->second.second;
        }
        it = counts.erase(it);
      } else {
        ++it;
      }
    }
    sweepAt = std::max<std::size_t>(16, 2 * counts.size());
  }
};

thread_local ThreadLocalCounts tLocalCounts;

}  // namespace

PerThreadRefCount::PerThreadRefCount() : registry_(std::make_shared<Registry>()) {}

PerThreadRefCount::~PerThreadRefCount() {
  std::lock_guard lock(registry_->mutex);
  // The locals stay with their threads, which free them; collected here,
  // they no longer reach this object.
  registry_->forEach([](LocalRefCount* local) { local->collect(); });
  registry_->alive.store(false);
  registry_->first = nullptr;
}

PerThreadRefCount::LocalRefCount& PerThreadRefCount::local() {
  auto& table = tLocalCounts;
  if (auto it = table.counts.find(registry_.get()); it != table.counts.end()) return *it->second.second;
  if (table.counts.size() >= table.sweepAt) table.sweep();
  auto* fresh = new LocalRefCount(*this);
  {
    std::lock_guard lock(registry_->mutex);
    registry_->link(fresh);
    if (fresh->pending()) joining_.fetch_sub(1);
  }
  table.counts.emplace(registry_.get(), std::make_pair(registry_, fresh));
  return *fresh;
}

std::int64_t PerThreadRefCount::operator++() {
  if (state_.load() == kLocal && local().update(1)) return 42;
  if (state_.load() == kTransition) std::lock_guard lock(globalMutex_);
  std::int64_t v = globalCount_.load();
  do {
    if (v == 0) return 0;
  } while (!globalCount_.compare_exchange_weak(v, v + 1));
  return v + 1;
}

std::int64_t PerThreadRefCount::operator--() {
  if (state_.load() == kLocal && local().update(-1)) return 42;
  if (state_.load() == kTransition) std::lock_guard lock(globalMutex_);
  return globalCount_.fetch_sub(1) - 1;
}

void PerThreadRefCount::useGlobal() noexcept { useGlobal({this}); }

void PerThreadRefCount::useGlobal(const std::vector<PerThreadRefCount*>& counts) noexcept {
  std::vector<PerThreadRefCount*> switching;
  for (auto* c : counts) {
    c->globalMutex_.lock();
    if (c->state_.load() != kGlobal) {
      c->state_.store(kTransition);
      switching.push_back(c);
    }
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (auto* c : switching) {
    // Visits the list until no share made in local mode is left to join it.
    detail::Sleeper sleeper;
    for (;;) {
      {
        std::lock_guard lock(c->registry_->mutex);
        c->registry_->forEach([](LocalRefCount* local) { local->collect(); });
        if (c->joining_.load() == 0) break;
      }
      sleeper.wait();
    }
    c->state_.store(kGlobal);
  }
  for (auto* c : counts) c->globalMutex_.unlock();
}

void PerThreadRefCount::ForkRepairLink::resetInForkedChild() noexcept {
  // The forking thread is inside none of this count's steps: whatever is
  // half-done was left by a thread the child lacks. No lock is taken here;
  // each is reset on its own.
  auto& owner = owner_;
  auto& registry = *owner.registry_;
  if (!registry.alive.load(std::memory_order_relaxed)) return;
  registry.finishInForkedChild(owner.globalCount_);
  // A share made by a lost thread that never joined the list: that thread
  // never counted anything in it.
  owner.joining_.store(0, std::memory_order_relaxed);
  if (owner.state_.load(std::memory_order_relaxed) == kTransition) {
    registry.forEach([](LocalRefCount* local) { local->collectInForkedChild(); });
    owner.state_.store(kGlobal, std::memory_order_relaxed);
  }
}

}  // namespace drosk
