#include "drosk/memory/PerThreadRefCount.h"

#include <unordered_map>
#include <unordered_set>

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
    std::lock_guard lock(owner.globalMutex_);
    collectGuard_ = owner.collectGuard_;
  }
  ~LocalRefCount() {
    collect();
    collectGuard_.reset();
  }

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
      ok = collectGuard_ != nullptr || count_.load(std::memory_order_relaxed) == collectedCount_;
    }
    inUpdate_.set(false);
    return ok;
  }

  void collect() {
    {
      std::lock_guard lock(collectMutex_);
      if (collectGuard_) {
        collectedCount_ = count_.load(std::memory_order_relaxed);
        owner_.globalCount_.fetch_add(collectedCount_);
        collectGuard_.reset();
      }
    }
    detail::Sleeper sleeper;
    while (inUpdate_.isSet()) sleeper.wait();
  }

 private:
  std::atomic<std::int64_t> count_{0};
  UpdateMark inUpdate_;
  PerThreadRefCount& owner_;
  ForkAwareMutex collectMutex_;
  std::int64_t collectedCount_ = 0;
  std::shared_ptr<void> collectGuard_;
};

// Every thread's local count of one PerThreadRefCount. Threads leaving and
// the collector both take the mutex, so no visited thread finishes exiting
// during a visit. The threads' own tables keep the registry alive, so a
// thread exiting after its count is gone finds it marked dead.
struct PerThreadRefCount::Registry {
  ForkAwareMutex mutex;
  std::atomic<bool> alive{true};
  std::unordered_set<LocalRefCount*> locals;
};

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
      reg->locals.erase(local);
      delete local;  // adds this thread's share to the global count
    } else {
      delete local;
    }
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

PerThreadRefCount::PerThreadRefCount()
    : collectGuard_(static_cast<void*>(this), [](void*) {}), registry_(std::make_shared<Registry>()) {}

PerThreadRefCount::~PerThreadRefCount() {
  std::lock_guard lock(registry_->mutex);
  // The locals stay with their threads, which free them; collected here,
  // they no longer reach this object.
  for (auto* local : registry_->locals) local->collect();
  registry_->alive.store(false);
  registry_->locals.clear();
}

PerThreadRefCount::LocalRefCount& PerThreadRefCount::local() {
  auto& table = tLocalCounts;
  if (auto it = table.counts.find(registry_.get()); it != table.counts.end()) return *it->second.second;
  if (table.counts.size() >= table.sweepAt) table.sweep();
  auto* fresh = new LocalRefCount(*this);
  {
    std::lock_guard lock(registry_->mutex);
    registry_->locals.insert(fresh);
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
    if (c->collectGuard_) {
      std::weak_ptr<void> guard = c->collectGuard_;
      c->collectGuard_.reset();
      while (!guard.expired()) {
        std::lock_guard lock(c->registry_->mutex);
        for (auto* local : c->registry_->locals) local->collect();
      }
    }
    c->state_.store(kGlobal);
  }
  for (auto* c : counts) c->globalMutex_.unlock();
}

}  // namespace drosk
