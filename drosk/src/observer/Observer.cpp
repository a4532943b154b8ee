#include "drosk/observer/Observer.h"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "drosk/ExceptionHolder.h"
#include "drosk/Singleton.h"
#include "drosk/flags/ProcessFlags.h"
#include "drosk/logging/LogStreamProcessor.h"
#include "drosk/system/AtFork.h"
#include "drosk/system/ThreadName.h"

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

}  // namespace

void logObserverError(std::string_view location, const std::string& text) noexcept {
  logAt(location, LogLevel::ERR, text);
}

// ---- Core ----

Core::Core(Creator creator, CreatorContext context) : compute_(std::move(creator)), origin_(std::move(context)) {
  inputs_.wlock()->max_load_factor(1.0);
}

Core::Ptr Core::create(Creator creator, CreatorContext context) {
  return Ptr(new Core(std::move(creator), std::move(context)));
}

Core::~Core() {
  try {
    auto inputs = inputs_.wlock();
    for (const auto& input : *inputs) input->maybeRemoveStaleDependents();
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
    for (const auto& input : *inputs) {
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
  if (changedVersion_.load() != version) return changedVersion_.load();

  {
    auto recorded = recorder.release();
    auto inputs = inputs_.wlock();
    for (const auto& core : recorded)
      if (!inputs->count(core)) core->addDependent(weak_from_this());
    for (const auto& core : *inputs)
      if (!recorded.count(core)) core->maybeRemoveStaleDependents();
    *inputs = std::move(recorded);
  }
  lock.unlock();

  const auto readers = readers_.copy();
  for (const auto& weak : readers.readerList)
    if (auto dependent = weak.lock()) ObserverManager::scheduleRefresh(dependent, version);
  return version;
}

// ---- ObserverManager ----

namespace {

// What a forked child inherited and must neither run, join nor destroy:
// the parent's threads and the work queued for them. Kept reachable for the
// rest of the process.
struct SetAside {
  struct Thread {
    std::thread thread;
    Thread* next;
  };
  std::atomic<Thread*> threads{nullptr};  // pushed from any thread
  // Filled by the fork's child handler, on the child's one thread.
  std::vector<ObserverManager::CurrentQueue::Items> current;
  std::vector<ObserverManager::NextQueue::Items> next;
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

}  // namespace

ObserverManager::ObserverManager() {
  currentQueue();
  nextQueue();
  ForkHooks::registerHandler(
      this,
      [] {
        currentQueue().lockForFork();
        nextQueue().lockForFork();
        return true;
      },
      [] {
        nextQueue().unlockForFork();
        currentQueue().unlockForFork();
      },
      [this] {
        auto& aside = setAside();
        aside.next.push_back(nextQueue().resetInForkedChild());
        aside.current.push_back(currentQueue().resetInForkedChild());
        // The version holds of the parent's other threads (their refreshes,
        // a version step) and of the dropped work never end here.
        versionLock_.resetInForkedChild(versionHoldsHere_);
      });
}

ObserverManager& ObserverManager::getInstance() {
  static auto* manager = new ObserverManager();  // never destroyed
  return *manager;
}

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

Function<void()> ObserverManager::makeRefreshTask(const Core::Ptr& core) {
  auto& manager = getInstance();
  // Released when the task goes, whether or not it ran: the next version
  // step waits for every refresh of this one.
  std::shared_lock lock(manager.versionLock_);
  // Counted as the running thread's own from the start of the run until the
  // task goes (on that thread, right after it ran).
  struct Hold {
    std::shared_lock<SharedMutexReaderPriority> lock;
    bool here = false;
    explicit Hold(std::shared_lock<SharedMutexReaderPriority> l) noexcept : lock(std::move(l)) {}
    Hold(Hold&& o) noexcept : lock(std::move(o.lock)), here(std::exchange(o.here, false)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (here) --versionHoldsHere_;
    }
    void runningHere() noexcept {
      ++versionHoldsHere_;
      here = true;
    }
  };
  return [weak = Core::WeakPtr(core), hold = Hold(std::move(lock)), &manager]() mutable {
    hold.runningHere();
    if (auto c = weak.lock()) c->refresh(manager.globalVersion_.load());
  };
}

void ObserverManager::scheduleRefresh(const Core::Ptr& core, std::uint64_t minVersion) {
  if (core->refreshedVersion() >= minVersion) return;
  scheduleCurrent(makeRefreshTask(core));
}

void ObserverManager::scheduleCurrent(Function<void()> task) {
  currentQueue().enqueue(std::move(task));
  getUpdatesManager();
}

void ObserverManager::scheduleNext(Function<Core::Ptr()> task) {
  nextQueue().enqueue(std::move(task));
  getUpdatesManager();
}

std::shared_ptr<ObserverManager::UpdatesManager> ObserverManager::getUpdatesManager() {
  auto manager = updatesSingleton().try_get();
  if (manager) manager->adoptInThisProcess();
  return manager;
}

std::shared_ptr<ObserverManager::UpdatesManager> ObserverManager::getExistingUpdatesManager() {
  auto manager = updatesSingleton().try_get_existing();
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
        auto task = queue_.dequeue();
        if (!task) return;
        try {
          task();
        } catch (const std::exception& e) {
          logAt(kManagerLocation, LogLevel::ERR,
                "Exception while running CurrentQueue task: " + describeException(e).toStdString());
        } catch (...) {
          logAt(kManagerLocation, LogLevel::ERR,
                "Exception while running CurrentQueue task: " +
                    describeException(std::current_exception()).toStdString());
        }
      }
    });
}

void ObserverManager::UpdatesManager::CurrentQueueProcessor::forgetThreads() {
  for (auto& t : threads_) forget(t);
  threads_.clear();
}

ObserverManager::UpdatesManager::CurrentQueueProcessor::~CurrentQueueProcessor() {
  // Every task queued before the empty ones runs first.
  for (std::size_t i = 0; i < threads_.size(); ++i) queue_.enqueue(Function<void()>());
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
  while (!stopping_.load()) {
    std::vector<Core::Ptr> batch;
    auto entry = queue_.dequeue();
    for (;;) {
      if (entry)
        if (auto core = entry()) batch.push_back(std::move(core));
      if (stopping_.load() || batch.size() >= kMaxBatch) break;
      auto more = queue_.try_dequeue();
      if (!more) break;
      entry = std::move(*more);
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

void ObserverManager::UpdatesManager::NextQueueProcessor::waitForEmpty() {
  std::promise<void> promise;
  auto done = promise.get_future();
  drainWaiters_.wlock()->push_back(std::move(promise));
  queue_.enqueue([]() -> Core::Ptr { return nullptr; });
  done.wait();
}

}  // namespace drosk::observer_detail
