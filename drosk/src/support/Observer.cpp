/*
 * Keeps computed values up to date by recording which cores a creator reads and recomputing it
 * when one of them changes. A changed source enters through scheduleNext(); the queue thread
 * gathers such entries into a batch, advances the global version once and hands the refreshes to
 * the pool. A refresh first brings its inputs to that version, runs the creator if needed, and
 * schedules its dependents when the value changed. Refreshes hold versionLock_ shared and the
 * version step takes it exclusively, so a version is finished before the next begins.
 */
#include "drosk/observer/Observer.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "drosk/ExceptionHolder.h"
#include "drosk/logging/LoggerRegistry.h"
#include "drosk/system/ThreadName.h"

namespace drosk::observer_detail {

namespace {

thread_local bool tInManagerThread = false;
// The inputs being recorded by the creator running on this thread.
thread_local std::unordered_set<std::shared_ptr<Core>>* tRecording = nullptr;
// The cores being refreshed on this thread, innermost last.
thread_local std::vector<const Core*> tRefreshing;

void logError(const std::string& text) { LoggerRegistry::internalWarning("drosk/observer/Core", 0, text); }

}  // namespace

// While this object lives, getData() on this thread neither records an input nor refreshes it.
// Scopes may nest, as each puts back the pointer it found.
ScopedNoDependencyRecording::ScopedNoDependencyRecording() noexcept : saved_(std::exchange(tRecording, nullptr)) {}
ScopedNoDependencyRecording::~ScopedNoDependencyRecording() {
  tRecording = static_cast<std::unordered_set<std::shared_ptr<Core>>*>(saved_);
}

std::shared_ptr<Core> Core::create(Creator creator) { return std::shared_ptr<Core>(new Core(std::move(creator))); }

// Inside a creator the core is recorded and brought to the current version before it is read, so
// the creator does not compute from a stale input. Elsewhere the last published value is returned
// without waiting for a refresh.
Core::VersionedData Core::getData() {
  if (tRecording) {
    tRecording->insert(shared_from_this());
    const auto v = ObserverManager::get().getVersion();
    if (refreshedVersion_.load() < v) refresh(v);
  }
  return current_.copy();
}

void Core::addDependent(std::weak_ptr<Core> dependent) { dependents_.wlock()->push_back(std::move(dependent)); }

// Returns the version at which the value last changed, which a dependent compares with its own
// refreshed version. For a core refreshed at 6 and now asked for 7, an input that changed at 7
// forces a recompute; one that last changed at 5 does not, and only refreshedVersion_ moves to 7.
std::size_t Core::refresh(std::size_t version) {
  if (refreshedVersion_.load() >= version) return changedVersion_.load();
  // Must come before refreshLock_ is taken: on a cycle this thread already holds that lock and
  // would block on itself.
  if (std::find(tRefreshing.begin(), tRefreshing.end(), this) != tRefreshing.end())
    throw std::logic_error("Observer dependency cycle detected");
  tRefreshing.push_back(this);
  struct Pop {
    ~Pop() { tRefreshing.pop_back(); }
  } pop;

  std::unique_lock lock(refreshLock_);
  // Another thread may have completed this version while this one waited for the lock.
  if (refreshedVersion_.load() >= version) return changedVersion_.load();
  bool needRefresh = forced_.exchange(false) || refreshedVersion_.load() == 0;
  for (const auto& input : inputs_.copy()) {
    try {
      if (input->refresh(version) > refreshedVersion_.load()) {
        needRefresh = true;
        break;
      }
    } catch (const std::logic_error&) {
      throw;
    } catch (const std::exception& e) {
      logError("Exception while checking dependencies for updates: " + describeException(e).toStdString());
      needRefresh = true;
      break;
    }
  }
  if (!needRefresh) {
    refreshedVersion_.store(version);
    return changedVersion_.load();
  }

  std::unordered_set<std::shared_ptr<Core>> recorded;
  // Refreshes nest when a creator reads a stale core, so the outer creator's set is put aside and
  // restored on success and failure alike.
  auto* previous = std::exchange(tRecording, &recorded);
  bool changed = false;
  try {
    auto fresh = creator_();
    tRecording = previous;
    if (!fresh) throw std::logic_error("Observer creator returned nullptr.");
    auto current = current_.wlock();
    // Returning the pointer already held counts as no change, and dependents are not woken.
    if (current->data != fresh) {
      current->data = std::move(fresh);
      current->version = version;
      changed = true;
    }
  } catch (const std::logic_error& e) {
    tRecording = previous;
    // The text must match the one thrown above. A failed first computation reaches the caller, as
    // there is no value to fall back on; refreshedVersion_ stays 0, so the next refresh tries
    // again.
    if (std::string_view(e.what()) == "Observer dependency cycle detected" || refreshedVersion_.load() == 0) throw;
    logError(std::string("Exception while refreshing Observer: ") + describeException(e).toStdString());
  } catch (const std::exception& e) {
    tRecording = previous;
    logError(std::string("Exception while refreshing Observer: ") + describeException(e).toStdString());
    if (refreshedVersion_.load() == 0) throw;
  }
  refreshedVersion_.store(version);
  if (!changed) return changedVersion_.load();
  changedVersion_.store(version);
  {
    auto inputs = inputs_.wlock();
    for (const auto& c : recorded)
      if (!inputs->count(c)) c->addDependent(weak_from_this());
    *inputs = std::move(recorded);
  }
  lock.unlock();
  std::vector<std::shared_ptr<Core>> wake;
  {
    auto dependents = dependents_.wlock();
    std::erase_if(*dependents, [](const std::weak_ptr<Core>& w) { return w.expired(); });
    for (const auto& w : *dependents)
      if (auto d = w.lock()) wake.push_back(std::move(d));
  }
  // A refresh begun by initCore() or a pool task already holds versionLock_ shared, and scheduling
  // takes it again on the same thread. Reader priority lets that succeed while a version step
  // waits. The dependents' holds begin before this refresh's ends, leaving no gap for the step.
  for (const auto& d : wake) ObserverManager::get().scheduleRefresh(d, version);
  return version;
}

ObserverManager& ObserverManager::get() {
  static auto* manager = new ObserverManager();  // its threads serve until the process ends
  return *manager;
}

ObserverManager::ObserverManager() {
  nextThread_ = std::thread([this] { nextQueueLoop(); });
  for (std::size_t i = 0; i < 4; ++i) pool_.emplace_back([this, i] { poolLoop(i); });
}

// The queue thread is joined first, so it can add no more tasks. The empty tasks then go behind
// those already queued, one to stop each pool thread.
ObserverManager::~ObserverManager() {
  {
    std::lock_guard g(nextMutex_);
    stopping_ = true;
    gateClosed_ = false;
  }
  nextCv_.notify_all();
  nextThread_.join();
  {
    std::lock_guard g(poolMutex_);
    for (std::size_t i = 0; i < pool_.size(); ++i) tasks_.push_back(nullptr);
  }
  poolCv_.notify_all();
  for (auto& t : pool_) t.join();
}

bool ObserverManager::inManagerThread() noexcept { return tInManagerThread; }

// Runs the first computation on the caller's thread, so its exception reaches the caller. The
// shared lock keeps the version from moving meanwhile.
void ObserverManager::initCore(Core& core) {
  const bool saved = std::exchange(tInManagerThread, true);
  struct Restore {
    bool saved;
    ~Restore() { tInManagerThread = saved; }
  } restore{saved};
  std::shared_lock g(versionLock_);
  core.refresh(globalVersion_.load());
}

void ObserverManager::scheduleNext(std::weak_ptr<Core> core) {
  {
    std::lock_guard g(nextMutex_);
    // Held weakly, so a queued entry does not keep its core alive; one that has expired by then is
    // left out of the batch.
    next_.push_back([w = std::move(core)] { return w.lock(); });
  }
  nextCv_.notify_one();
}

void ObserverManager::scheduleRefresh(const std::shared_ptr<Core>& core, std::size_t minVersion) {
  if (core->refreshedVersion() >= minVersion) return;
  // The version step waits for every refresh of the previous version.
  versionLock_.lock_shared();
  {
    std::lock_guard g(poolMutex_);
    // The shared hold taken above is released on the pool thread, even if the core is gone or the
    // refresh throws.
    tasks_.push_back([this, w = std::weak_ptr<Core>(core)] {
      struct Release {
        SharedMutexReaderPriority& m;
        ~Release() { m.unlock_shared(); }
      } release{versionLock_};
      // Reported before the lock goes, so a waiter sees the report.
      try {
        if (auto c = w.lock()) c->refresh(globalVersion_.load());
      } catch (const std::exception& e) {
        logError("Exception while running CurrentQueue task: " + describeException(e).toStdString());
      }
    });
  }
  poolCv_.notify_one();
}

void ObserverManager::setQueueGateForTesting(bool closed) {
  {
    std::lock_guard g(nextMutex_);
    gateClosed_ = closed;
  }
  nextCv_.notify_all();
}

std::size_t ObserverManager::queuedForTesting() {
  std::lock_guard g(nextMutex_);
  return next_.size();
}

// Must not be called from within a refresh: that thread's shared hold would stop the version step
// this waits for. The empty entry makes the queue thread complete a pass even when nothing else is
// queued.
void ObserverManager::waitForAllUpdates() {
  std::mutex m;
  std::condition_variable cv;
  bool drained = false;
  {
    std::lock_guard g(nextMutex_);
    drainWaiters_.push_back([&] {
      // Notifying under the mutex keeps the waiter from returning and destroying cv, a local of
      // its stack frame, before notify_all() is done.
      std::lock_guard l(m);
      drained = true;
      cv.notify_all();
    });
    next_.push_back([] { return std::shared_ptr<Core>(); });
  }
  nextCv_.notify_one();
  {
    std::unique_lock l(m);
    cv.wait(l, [&] { return drained; });
  }
  // Every refresh task holds the version lock shared until it has run.
  versionLock_.lock();
  versionLock_.unlock();
}

void ObserverManager::nextQueueLoop() {
  setThreadName(pthread_self(), "ObsUpdaterNQ");
  tInManagerThread = true;
  for (;;) {
    std::vector<std::shared_ptr<Core>> batch;
    {
      std::unique_lock g(nextMutex_);
      nextCv_.wait(g, [&] { return stopping_ || (!gateClosed_ && !next_.empty()); });
      if (stopping_) return;
      while (!next_.empty() && batch.size() < kMaxBatch) {
        auto entry = std::move(next_.front());
        next_.pop_front();
        // Entries run without the mutex so that others can queue meanwhile; what they add may
        // still join this batch.
        g.unlock();
        if (auto core = entry()) batch.push_back(std::move(core));
        g.lock();
      }
    }
    {
      // Waits out the refreshes of the previous version. Marking the cores in the same hold keeps
      // such a refresh from using up a force flag meant for the new version.
      std::unique_lock g(versionLock_);
      for (auto& c : batch) c->setForceRefresh();
      globalVersion_.fetch_add(1);
    }
    const auto version = globalVersion_.load();
    for (auto& c : batch) scheduleRefresh(c, version);
    std::vector<std::function<void()>> waiters;
    {
      std::lock_guard g(nextMutex_);
      // Waiters are released only after the batch's refreshes are scheduled and no entry is left;
      // otherwise they stay for a later pass.
      if (next_.empty()) waiters.swap(drainWaiters_);
    }
    for (auto& w : waiters) w();
  }
}

void ObserverManager::poolLoop(std::size_t index) {
  setThreadName(pthread_self(), "ObsUpdater" + std::to_string(index));
  tInManagerThread = true;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock g(poolMutex_);
      poolCv_.wait(g, [&] { return !tasks_.empty(); });
      // Moved out so that it runs without poolMutex_, which a refresh needs when it schedules its
      // dependents.
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    if (!task) return;
    try {
      task();
    } catch (const std::exception& e) {
      logError("Exception while running CurrentQueue task: " + describeException(e).toStdString());
    }
  }
}

}  // namespace drosk::observer_detail
