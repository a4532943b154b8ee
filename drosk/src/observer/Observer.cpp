#include "drosk/observer/Observer.h"

#include <unistd.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "drosk/ExceptionHolder.h"
#include "drosk/Singleton.h"
#include "drosk/flags/ProcessFlags.h"
#include "drosk/logging/LogStreamProcessor.h"
#include "drosk/system/AtFork.h"
#include "drosk/system/ThreadId.h"
#include "drosk/system/ThreadName.h"
#include "drosk/system/MakeAtLoad.h"

namespace drosk::observer_detail {

namespace {

void logAt(std::string_view location, LogLevel level, const std::string& text) noexcept {
  try {
    LogStreamProcessor(LoggerRegistry::get().getCategory(location), level, location, 0, "",
                       LogStreamProcessor::AppendType())
            .stream()
        << text;
  } catch (...) {
  }
}

constexpr std::string_view kCoreLocation = "drosk/observer/detail/Core";
constexpr std::string_view kManagerLocation = "drosk/observer/detail/ObserverManager";

// The cores being refreshed on this thread, innermost last: a core met
// again is an input cycle.
thread_local std::vector<const Core*> tRefreshing;

// The singleton that owns the manager's threads, registered at load.
drosk::Singleton<ObserverManager::UpdatesManager>& updatesSingleton() {
  static drosk::Singleton<ObserverManager::UpdatesManager> singleton = std::move(
      drosk::Singleton<ObserverManager::UpdatesManager>(&ObserverManager::Singleton::createManager)
          .shouldEagerInitOnReenable());
  return singleton;
}
[[maybe_unused]] const bool kUpdatesSingletonRegistered = (updatesSingleton(), true);

// The cores whose refresh a thread of the parent was running at a fork:
// noted in the child by their refresh locks' reset, on its one thread, and
// queued again by the manager's child handler right after.
std::vector<Core::WeakPtr>& lostRefreshes() {
  static auto* const cores = new std::vector<Core::WeakPtr>();
  return *cores;
}

void noteRefreshLostInForkedChild(Core* core) noexcept {
  try {
    auto weak = core->weak_from_this();
    if (!weak.expired()) lostRefreshes().push_back(std::move(weak));
  } catch (...) {
    // Out of memory in the child: that core stays at its last value.
  }
}

}  // namespace

void logObserverError(std::string_view location, const std::string& text) noexcept {
  logAt(location, LogLevel::ERR, text);
}

// ---- Core ----

Core::Core(Creator creator, CreatorContext context)
    : compute_(std::move(creator)),
      origin_(std::move(context)),
      refreshLock_(ForkRepair{[](void* core) noexcept { noteRefreshLostInForkedChild(static_cast<Core*>(core)); },
                              this}) {
  auto empty = std::make_unique<std::unordered_set<Ptr>>();
  empty->max_load_factor(1.0);
  *inputs_.wlock() = std::move(empty);
}

Core::Ptr Core::create(Creator creator, CreatorContext context) {
  return Ptr(new Core(std::move(creator), std::move(context)));
}

Core::~Core() {
  try {
    auto inputs = inputs_.wlock();
    for (const auto& input : **inputs) input->maybeRemoveStaleDependents();
  } catch (...) {
    std::terminate();
  }
}

Core::VersionedData Core::getData() {
  if (ObserverManager::DependencyRecorder::isActive()) {
    ObserverManager::DependencyRecorder::markDependency(shared_from_this());
    const auto version = ObserverManager::getInstance().getVersion();
    if (refreshedVersion_.load() < version) refresh(version);
  }
  return current_.copy();
}

void Core::addDependent(WeakPtr dependent) { readers_.wlock()->readerList.push_back(std::move(dependent)); }

void Core::maybeRemoveStaleDependents() {
  auto readers = readers_.wlock();
  if (++readers->dropCount >= readers->readerList.size() / 4) {
    std::erase_if(readers->readerList, [](const WeakPtr& w) { return w.expired(); });
    readers->dropCount = 0;
  }
}

std::uint64_t Core::refresh(std::uint64_t version) {
  if (!ObserverManager::inManagerThread()) {
    logAt(kCoreLocation, LogLevel::FATAL, "Check failed: ObserverManager::inManagerThread() ");
    std::abort();
  }
  if (refreshedVersion_.load() >= version) return changedVersion_.load();
  if (std::find(tRefreshing.begin(), tRefreshing.end(), this) != tRefreshing.end()) throw ObserverCycleError();
  tRefreshing.push_back(this);
  struct Pop {
    ~Pop() { tRefreshing.pop_back(); }
  } pop;

  std::unique_lock lock(refreshLock_);
  if (refreshedVersion_.load() >= version) return changedVersion_.load();
  bool needRefresh = forced_.exchange(false, std::memory_order_relaxed) || refreshedVersion_.load() == 0;

  ObserverManager::DependencyRecorder recorder;
  {
    auto inputs = inputs_.rlock();
    for (const auto& input : **inputs) {
      try {
        if (input->refresh(version) > refreshedVersion_.load()) {
          needRefresh = true;
          break;
        }
      } catch (const ObserverCycleError&) {
        throw;
      } catch (...) {
        logAt(kCoreLocation, LogLevel::ERR,
              "Exception while checking dependencies for updates: " +
                  describeException(std::current_exception()).toStdString());
        needRefresh = true;
        break;
      }
    }
  }
  if (!needRefresh) {
    refreshedVersion_.store(version);
    return changedVersion_.load();
  }

  try {
    auto fresh = compute_();
    const auto madeAt = std::chrono::system_clock::now();
    if (!fresh) throw std::logic_error("Observer creator returned nullptr.");
    if (current_.rlock()->payload != fresh) {
      VersionedData data{std::move(fresh), version, madeAt};
      current_.swap(data);
      changedVersion_.store(version);
    }
  } catch (const ObserverCycleError&) {
    throw;
  } catch (...) {
    // Whatever the creator throws: a later failure keeps the old value and
    // still completes this version, so it is not retried.
    logAt(kCoreLocation, LogLevel::ERR,
          "Exception while refreshing Observer: " + describeException(std::current_exception()).toStdString());
    if (refreshedVersion_.load() == 0) throw;
  }
  refreshedVersion_.store(version);
  const bool changed = changedVersion_.load() == version;
  if (!changed) {
    if (!dependentsOwed_.exchange(false)) return changedVersion_.load();
    lock.unlock();
    const auto readers = readers_.copy();
    for (const auto& weak : readers.readerList)
      if (auto dependent = weak.lock()) ObserverManager::scheduleRefresh(dependent, version);
    return changedVersion_.load();
  }
  dependentsOwed_.store(false);

  auto recorded = std::make_unique<std::unordered_set<Ptr>>(recorder.release());
  recorded->max_load_factor(1.0);
  {
    auto inputs = inputs_.wlock();
    auto& previous = **inputs;
    for (const auto& core : *recorded)
      if (!previous.count(core)) core->addDependent(weak_from_this());
    for (const auto& core : previous)
      if (!recorded->count(core)) core->maybeRemoveStaleDependents();
    // One pointer store publishes the new set; `recorded` takes the old one.
    std::swap(*inputs, recorded);
  }
  lock.unlock();
  // The inputs no longer read may end here, their creators' values with them.
  recorded.reset();

  const auto readers = readers_.copy();
  for (const auto& weak : readers.readerList)
    if (auto dependent = weak.lock()) ObserverManager::scheduleRefresh(dependent, version);
  return version;
}

// ---- ObserverManager ----

namespace {

// What a forked child inherited and must neither run, join nor destroy:
// the parent's threads. Kept reachable for the rest of the process.
struct SetAside {
  struct Thread {
    std::thread thread;
    Thread* next;
  };
  std::atomic<Thread*> threads{nullptr};  // pushed from any thread
};
std::atomic<SetAside*> gSetAside{nullptr};

SetAside& setAside() {
  auto* p = gSetAside.load();
  if (p == nullptr) {
    auto* fresh = new SetAside();
    if (gSetAside.compare_exchange_strong(p, fresh)) return *fresh;
    delete fresh;
  }
  return *p;
}

void forget(std::thread& t) {
  if (!t.joinable()) return;
  auto& aside = setAside();
  auto* node = new SetAside::Thread{std::move(t), aside.threads.load()};
  while (!aside.threads.compare_exchange_weak(node->next, node)) {
  }
}

// The listed links of the observables.
struct ResumeLinks {
  std::mutex mutex;
  ForkResumeLink* first = nullptr;
  static ResumeLinks& get() {
    static auto* const links = new ResumeLinks();  // never destroyed
    return *links;
  }
};
DROSK_MAKE_AT_LOAD(ResumeLinks::get());

}  // namespace

void ForkResumeLink::attach(std::weak_ptr<void> target, Resume resume) {
  auto& links = ResumeLinks::get();
  std::lock_guard g(links.mutex);
  if (listed_) return;
  target_ = std::move(target);
  resume_ = resume;
  next_ = links.first;
  if (next_ != nullptr) next_->prev_ = this;
  links.first = this;
  listed_ = true;
}

void ForkResumeLink::detach() noexcept {
  auto& links = ResumeLinks::get();
  std::lock_guard g(links.mutex);
  if (!listed_) return;
  if (prev_ != nullptr) prev_->next_ = next_;
  else links.first = next_;
  if (next_ != nullptr) next_->prev_ = prev_;
  prev_ = next_ = nullptr;
  listed_ = false;
}

bool ForkResumeLink::lockForFork() { return ForkHooks::tryLockForFork(ResumeLinks::get().mutex); }
void ForkResumeLink::unlockForFork() { ResumeLinks::get().mutex.unlock(); }

std::vector<Function<Core::Ptr()>> ForkResumeLink::resumeAllInForkedChild(bool held) {
  auto& links = ResumeLinks::get();
  std::vector<Function<Core::Ptr()>> entries;
  for (auto* link = links.first; link != nullptr; link = link->next_) {
    if (auto entry = link->resume_(link->target_)) entries.push_back(std::move(entry));
  }
  if (held) links.mutex.unlock();
  else new (&links.mutex) std::mutex();
  return entries;
}

ObserverManager::ObserverManager() {
  currentQueue();
  nextQueue();
  ResumeLinks::get();
  ForkHooks::registerHandler(
      this,
      [this] {
        // Each waits for a thread inside it up to the fork's bound; past it
        // the fork goes on without that one (a thread stopped inside it),
        // and the child makes it anew. The preparation never refuses, so
        // the child step always runs.
        forkHeld_.links = ForkResumeLink::lockForFork();
        forkHeld_.current = currentQueue().lockForFork();
        forkHeld_.next = nextQueue().lockForFork();
        return true;
      },
      [this] {
        if (std::exchange(forkHeld_.next, false)) nextQueue().unlockForFork();
        if (std::exchange(forkHeld_.current, false)) currentQueue().unlockForFork();
        if (std::exchange(forkHeld_.links, false)) ForkResumeLink::unlockForFork();
      },
      [this] {
        const auto held = std::exchange(forkHeld_, ForkHeld{});
        // The fork-aware locks (the cores', the observables') are already
        // reset. What the parent had accepted is queued again here: the
        // queued changes and refreshes, an entry per observable (which
        // forces a refresh whose announcement was under way), and a forced
        // refresh of every core whose refresh a lost thread was running.
        // The manager's threads start at the child's first use.
        auto next = nextQueue().resetInForkedChild(held.next);
        // A refresh task a lost pool thread had taken and not started is
        // queued again with the rest; one it had started is redone below,
        // as it may have stopped anywhere (before its core's refresh lock,
        // or while it told the dependents).
        std::vector<Core::Ptr> underWay;
        auto current = currentQueue().resetInForkedChild(
            [&underWay](CurrentTask& task) {
              if (auto core = task.core.lock()) underWay.push_back(std::move(core));
            },
            held.current);
        // The version holds that go on in the child: the forking thread's
        // own (a refresh it runs, a first computation) and those of the
        // queued refreshes. The other threads' (their refreshes, a version
        // step) never end here.
        std::uint32_t queuedHolds = 0;
        for (const auto& task : current)
          if (task.run && task.versionHold.owns_lock()) ++queuedHolds;
        versionLock_.resetInForkedChild(versionHoldsHere_ + queuedHolds);
        // An empty task stopped a pool thread of the parent: dropped.
        for (auto& task : current)
          if (task.run) currentQueue().enqueue(std::move(task));
        current.clear();
        for (auto& entry : next) nextQueue().enqueue(std::move(entry));
        for (auto& entry : ForkResumeLink::resumeAllInForkedChild(held.links)) nextQueue().enqueue(std::move(entry));
        auto lost = std::move(lostRefreshes());
        lostRefreshes().clear();
        for (auto& weak : lost)
          if (auto core = weak.lock()) underWay.push_back(std::move(core));
        for (auto& core : underWay) {
          core->redoInForkedChild();
          nextQueue().enqueue([core]() -> Core::Ptr { return core; });
        }
      });
}

ObserverManager& ObserverManager::getInstance() {
  static auto* manager = new ObserverManager();  // never destroyed
  return *manager;
}
DROSK_MAKE_AT_LOAD(ObserverManager::getInstance());

ObserverManager::CurrentQueue& ObserverManager::currentQueue() {
  static auto* queue = new CurrentQueue();
  return *queue;
}

ObserverManager::NextQueue& ObserverManager::nextQueue() {
  static auto* queue = new NextQueue();
  return *queue;
}

void ObserverManager::initCore(Core::Ptr core) {
  auto& manager = getInstance();
  const bool saved = std::exchange(inManagerThread_, true);
  struct Restore {
    bool saved;
    ~Restore() { inManagerThread_ = saved; }
  } restore{saved};
  std::shared_lock lock(manager.versionLock_);
  HeldHere here;
  core->refresh(manager.globalVersion_.load());
}

CurrentTask ObserverManager::makeRefreshTask(const Core::Ptr& core) {
  auto& manager = getInstance();
  // Released when the task goes, whether or not it ran: the next version
  // step waits for every refresh of this one.
  std::shared_lock lock(manager.versionLock_);
  return CurrentTask{[weak = Core::WeakPtr(core), &manager] {
                       if (auto c = weak.lock()) c->refresh(manager.globalVersion_.load());
                     },
                     std::move(lock), Core::WeakPtr(core)};
}

void ObserverManager::scheduleRefresh(const Core::Ptr& core, std::uint64_t minVersion) {
  if (core->refreshedVersion() >= minVersion) return;
  scheduleCurrent(makeRefreshTask(core));
}

void ObserverManager::scheduleCurrent(Function<void()> task) { scheduleCurrent(CurrentTask{std::move(task), {}, {}}); }

void ObserverManager::scheduleCurrent(CurrentTask task) {
  currentQueue().enqueue(std::move(task));
  ensureUpdatesManager();
}

void ObserverManager::scheduleNext(Function<Core::Ptr()> task) {
  nextQueue().enqueue(std::move(task));
  ensureUpdatesManager();
}

namespace {
// The process in which the manager was last seen running and adopted.
std::atomic<pid_t> gManagerReadyIn{0};
}  // namespace

void ObserverManager::ensureUpdatesManager() {
  // Without a reference while the manager runs here: a reference held by
  // a thread that a forked child lacks would never be released there, and
  // the child's destruction would take the manager for leaked.
  if (gManagerReadyIn.load(std::memory_order_acquire) == pid_from_cache() && updatesSingleton().alive()) return;
  if (getUpdatesManager()) gManagerReadyIn.store(pid_from_cache(), std::memory_order_release);
}

std::shared_ptr<ObserverManager::UpdatesManager> ObserverManager::getUpdatesManager() {
  auto manager = updatesSingleton().try_get();
  if (manager) manager->adoptInThisProcess();
  return manager;
}

std::shared_ptr<ObserverManager::UpdatesManager> ObserverManager::getExistingUpdatesManager() {
  auto manager = updatesSingleton().try_get_existing();
  // A forked child inherits the parent's manager, unusable until adopted,
  // and the work the parent had queued: that work needs a manager.
  if (!manager && (!nextQueue().empty() || !currentQueue().empty())) manager = updatesSingleton().try_get();
  if (manager) manager->adoptInThisProcess();
  return manager;
}

ObserverManager::UpdatesManager::UpdatesManager()
    : current_(std::make_unique<CurrentQueueProcessor>(currentQueue())),
      next_(std::make_unique<NextQueueProcessor>(nextQueue())),
      pid_(::getpid()) {}

ObserverManager::UpdatesManager::~UpdatesManager() {
  if (pid_.load() != ::getpid()) {
    next_->forgetThreads();
    current_->forgetThreads();
  }
  next_.reset();
  current_.reset();
}

void ObserverManager::UpdatesManager::adoptInThisProcess() {
  const int self = ::getpid();
  if (pid_.load(std::memory_order_acquire) == self) [[likely]]
    return;
  std::lock_guard g(adoptLock_);
  if (pid_.load() == self) return;
  next_->forgetThreads();
  current_->forgetThreads();
  next_.reset();
  current_.reset();
  current_ = std::make_unique<CurrentQueueProcessor>(currentQueue());
  next_ = std::make_unique<NextQueueProcessor>(nextQueue());
  pid_.store(self, std::memory_order_release);
}

ObserverManager::UpdatesManager::CurrentQueueProcessor::CurrentQueueProcessor(CurrentQueue& queue) : queue_(queue) {
  if (FLAGS_observer_manager_pool_size < 1) {
    logAt(kManagerLocation, LogLevel::ERR, "--observer_manager_pool_size should be >= 1");
    FLAGS_observer_manager_pool_size = 1;
  }
  for (int i = 0; i < FLAGS_observer_manager_pool_size; ++i)
    threads_.emplace_back([this, i] {
      setThreadName(pthread_self(), fmt::format("{}{}", kObserverManagerThreadNamePrefix, i));
      inManagerThread_ = true;
      for (;;) {
        auto taken = queue_.dequeue();
        auto& task = *taken;
        if (!task.run) return;
        // The task's version hold counts as this thread's own from here
        // until the task goes, right after it ran.
        const bool holds = task.versionHold.owns_lock();
        if (holds) ++versionHoldsHere_;
        taken.start();
        try {
          task.run();
        } catch (const std::exception& e) {
          logAt(kManagerLocation, LogLevel::ERR,
                "Exception while running CurrentQueue task: " + describeException(e).toStdString());
        } catch (...) {
          logAt(kManagerLocation, LogLevel::ERR,
                "Exception while running CurrentQueue task: " +
                    describeException(std::current_exception()).toStdString());
        }
        taken.finish();
        if (holds) --versionHoldsHere_;
      }
    });
}

void ObserverManager::UpdatesManager::CurrentQueueProcessor::forgetThreads() {
  for (auto& t : threads_) forget(t);
  threads_.clear();
}

ObserverManager::UpdatesManager::CurrentQueueProcessor::~CurrentQueueProcessor() {
  // Every task queued before the empty ones runs first.
  for (std::size_t i = 0; i < threads_.size(); ++i) queue_.enqueue(CurrentTask{});
  for (auto& t : threads_) t.join();
}

ObserverManager::UpdatesManager::NextQueueProcessor::NextQueueProcessor(NextQueue& queue) : queue_(queue) {
  thread_ = std::thread([this] { run(); });
}

void ObserverManager::UpdatesManager::NextQueueProcessor::forgetThreads() { forget(thread_); }

ObserverManager::UpdatesManager::NextQueueProcessor::~NextQueueProcessor() {
  if (!thread_.joinable()) return;  // let go in a forked child
  stopping_ = true;
  queue_.enqueue([]() -> Core::Ptr { return nullptr; });
  thread_.join();
}

void ObserverManager::UpdatesManager::NextQueueProcessor::run() {
  // Not a manager thread: it runs the observables' updates, never a refresh.
  setThreadName(pthread_self(), fmt::format("{}NQ", kObserverManagerThreadNamePrefix));
  auto& manager = getInstance();
  constexpr std::size_t kMaxBatch = 1024;
  // An entry taken and not yet run goes back to a forked child's queue.
  auto runEntry = [](NextQueue::Taken& taken, std::vector<Core::Ptr>& batch) {
    taken.start();
    if (auto& entry = *taken)
      if (auto core = entry()) batch.push_back(std::move(core));
    taken.finish();
  };
  while (!stopping_.load()) {
    std::vector<Core::Ptr> batch;
    {
      auto taken = queue_.dequeue();
      runEntry(taken, batch);
    }
    while (!stopping_.load() && batch.size() < kMaxBatch) {
      auto more = queue_.try_dequeue();
      if (!more) break;
      runEntry(*more, batch);
    }
    {
      std::unique_lock lock(manager.versionLock_);
      for (auto& core : batch) core->setForceRefresh();
      manager.globalVersion_.fetch_add(1);
    }
    const auto version = manager.globalVersion_.load();
    for (auto& core : batch) scheduleRefresh(core, version);
    auto waiters = drainWaiters_.wlock();
    if (queue_.empty()) {
      for (auto& p : *waiters) p.set_value();
      waiters->clear();
    }
  }
}

std::future<void> ObserverManager::UpdatesManager::NextQueueProcessor::drained() {
  std::promise<void> promise;
  auto done = promise.get_future();
  drainWaiters_.wlock()->push_back(std::move(promise));
  queue_.enqueue([]() -> Core::Ptr { return nullptr; });
  return done;
}

}  // namespace drosk::observer_detail
