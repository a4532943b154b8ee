#include "drosk/Singleton.h"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>

#include "drosk/Exception.h"
#include "drosk/concurrency/ThreadLocal.h"
#include "drosk/executors/Executor.h"
#include "drosk/logging/LogStreamProcessor.h"
#include "drosk/system/AtFork.h"
#include "drosk/system/LocalTime.h"
#include "drosk/system/MakeAtLoad.h"

namespace drosk {

namespace detail {

void singletonLogError(const std::string& text) { DROSK_LOG(ERR) << text; }

void singletonLogForkMisuse(const std::string& text) {
  constexpr std::string_view kLocation = "drosk/Singleton-inl";
  LogStreamProcessor(LoggerRegistry::get().getCategory(kLocation), LogLevel::ERR, kLocation, 0, "",
                     LogStreamProcessor::AppendType())
          .stream()
      << text;
}

namespace {

// The types of the instances still referenced after their destruction;
// reported once more when the process exits.
class LeakList {
 public:
  // The logger registry releases its handlers at exit in the reverse order
  // of first use: made first, it is still writing when this reports.
  LeakList() { LoggerRegistry::get(); }
  static LeakList& get() {
    // Made before any registry registers its destruction at exit, so that
    // it is reported after all of them have run.
    static LeakList list;
    return list;
  }
  ~LeakList() {
    auto leaked = std::move(*leaked_.wlock());
    if (leaked.empty()) return;
    std::string text = "Singleton types still referenced after destroyInstances completed:\n";
    for (const auto& t : leaked) text += "\t" + t.name() + "\n";
    text += "These singleton instances are probably leaked.";
    singletonLogError(text);
  }
  void add(const TypeDescriptor& type) { leaked_.wlock()->push_back(type); }
  std::vector<TypeDescriptor> snapshot() const { return leaked_.copy(); }

 private:
  // Held over an append or a copy: a fork takes it.
  Synchronized<std::vector<TypeDescriptor>, ShortForkAwareSharedMutex> leaked_;
};
DROSK_MAKE_AT_LOAD(LeakList::get());

}  // namespace

void singletonWarnDestroyInstanceLeak(const TypeDescriptor& type, const void* instance, bool heldFromBeforeFork) {
  // Made inside the runtime's locale section: a forked child comes here.
  detail::ForkAwareSection::Inside making(detail::runtimeLocaleSection());
  std::ostringstream text;
  making.leave();
  text << "Singleton of type " << type.name() << " is still referenced when destroyInstances runs; raw pointer "
       << instance;
  if (heldFromBeforeFork) {
    text << ". A reference to it was taken before this process was forked, perhaps by a thread this child "
            "does not have, which never gives it back: the instance is kept in this child, not destroyed.";
  } else {
    text << ". Another singleton probably holds a shared_ptr to it, so this instance is leaked even if that "
            "reference goes away later. Declare the dependencies between these singletons.";
  }
  singletonLogError(text.str());
}

void singletonPrintDestructionStackTrace(const TypeDescriptor& type) {
  singletonLogError("Singleton " + type.name() + " was released.\nStacktrace:\n(not available)");
}

void singletonAddToLeakList(const TypeDescriptor& type) { LeakList::get().add(type); }
std::vector<TypeDescriptor> singletonLeakedTypes() { return LeakList::get().snapshot(); }

}  // namespace detail

namespace {

[[noreturn]] void stateChanged() { throw std::logic_error("Unexpected singleton state change"); }

[[noreturn]] void checkFailed(const char* condition, int line) {
  throw std::logic_error(fmt::format("Check failed: {}, in drosk/Singleton:{}", condition, line));
}

// The holder of a created type. A type can be created without being in the
// table: its Singleton was constructed while the registry was stopped, which
// registers it with its holder but not here.
template <class Map>
detail::SingletonHolderBase* holderOf(const Map& singletons, const detail::TypeDescriptor& type) {
  auto it = singletons.find(type);
  if (it == singletons.end()) throw std::out_of_range("unordered_map::at: key not found");
  return it->second;
}

}  // namespace

SingletonRegistry::SingletonRegistry(Type type) : registryType_(type) {
  detail::LeakList::get();
  // Made here, not at the first creation: a creation paused inside the
  // engine's first construction, with its guard held, is what a child
  // forked at that moment would inherit and wait on for ever.
  threadlocal_detail::StaticMeta<void>::instance();
  // The fork reads the tables in the child. Their locks are of the short
  // kind, which the fork's own preparation takes across the fork, so no
  // other thread is changing them when the child copies them; and the
  // child's handler runs once every fork-aware lock has dropped the holds
  // of the threads the child lacks (a writer's claim among them). The
  // preparation takes nothing: a fork never waits here for a thread
  // inside one of the tables, and the forking thread may hold them itself
  // (a teardown that forks) or not. In the child the holders that had an
  // instance when the fork began are those of the creation order.
  ForkHooks::registerHandler(
      this, [] { return true; }, nullptr,
      [this] {
        std::shared_lock state(registryStateLock_);
        auto singletons = singletons_.rlock();
        auto creationOrder = creationOrder_.rlock();
        if (singletons->size() < creationOrder->size()) {
          DROSK_LOG(FATAL) << "Check failed: singletons->size() >= creationOrder->size() (" << singletons->size()
                           << " vs. " << creationOrder->size() << ")";
        }
        // A created type missing from the table has no holder to tell; a
        // fork handler must not throw.
        for (const auto& t : *creationOrder) {
          auto it = singletons->find(t);
          if (it != singletons->end()) preForkSingletons_.insert(it->second);
        }
        for (auto* holder : preForkSingletons_) holder->inChildAfterFork();
        preForkSingletons_.clear();
        for (const auto& entry : *singletons) entry.second->dropOtherThreadsInChild();
      });
}

SingletonRegistry::~SingletonRegistry() {
  ForkHooks::unregisterHandler(this);
  destroyInstances();
}

void SingletonRegistry::checkRunning(const char* lateMessage) {
  if (registryState_.state != detail::SingletonRegistryState::Running) stateChanged();
  if (registryState_.finishRegistration && registryType_ == Type::Enforcing) detail::singletonLogError(lateMessage);
}

void SingletonRegistry::registerSingleton(detail::SingletonHolderBase* holder) {
  std::shared_lock state(registryStateLock_);
  checkRunning("Registering singleton after finishRegistration().");
  auto singletons = singletons_.wlock();
  if (!singletons->emplace(holder->type(), holder).second)
    checkFailed("singletons->emplace(entry->type(), entry).second", __LINE__);
}

void SingletonRegistry::addEager(detail::SingletonHolderBase* holder, bool onReenable) {
  std::shared_lock state(registryStateLock_);
  checkRunning(onReenable ? "Registering for eager-load on re-enable after finishRegistration()."
                          : "Registering for eager-load after finishRegistration().");
  if (!singletons_.rlock()->count(holder->type())) checkFailed("singletons_.rlock()->count(entry->type())", __LINE__);
  (onReenable ? eagerOnReenableSingletons_ : eagerSingletons_).wlock()->insert(holder);
}

void SingletonRegistry::addEagerInitSingleton(detail::SingletonHolderBase* holder) { addEager(holder, false); }
void SingletonRegistry::addEagerInitOnReenableSingleton(detail::SingletonHolderBase* holder) {
  addEager(holder, true);
}

void SingletonRegistry::finishRegistration() {
  scheduleDestroyInstances();
  std::unique_lock state(registryStateLock_);
  if (registryState_.state != detail::SingletonRegistryState::Running) stateChanged();
  if (registryState_.finishRegistration) return;
  {
    auto singletons = singletons_.rlock();
    if (registryType_ == Type::Enforcing)
      for (const auto& [type, holder] : *singletons)
        if (holder->hasLiveInstance())
          throw std::runtime_error("Singleton " + type.name() + " created before registration was complete.");
  }
  registryState_.finishRegistration = true;
}

void SingletonRegistry::doEagerInit() {
  {
    std::shared_lock state(registryStateLock_);
    if (registryState_.state != detail::SingletonRegistryState::Running || !registryState_.finishRegistration)
      throw std::logic_error("finishRegistration() not yet called");
  }
  // A copy: the creators run with no table lock held.
  const auto eager = eagerSingletons_.copy();
  for (auto* holder : eager) holder->createInstance();
}

void SingletonRegistry::doEagerInitVia(Executor& executor, Baton<>* done) {
  {
    std::shared_lock state(registryStateLock_);
    if (registryState_.state != detail::SingletonRegistryState::Running || !registryState_.finishRegistration)
      throw std::logic_error("finishRegistration() not yet called");
  }
  // A copy: the executor (which may run a task inline) is called with no
  // table lock held.
  const auto eager = eagerSingletons_.copy();
  if (eager.empty()) return;
  auto countdown = std::make_shared<std::atomic<std::size_t>>(eager.size());
  for (auto* holder : eager)
    executor.add([holder, countdown, done] {
      struct CountDown {
        std::shared_ptr<std::atomic<std::size_t>> n;
        Baton<>* done;
        ~CountDown() {
          if (n->fetch_sub(1) == 1 && done) done->post();
        }
      } countDown{countdown, done};
      if (!holder->creationStarted()) holder->createInstance();
    });
}

void SingletonRegistry::destroyInstances() {
  // Its callbacks run with no lock of the registry held.
  shutdownCancellation_.copy().requestCancellation();
  registryStateLock_.lock();
  if (registryState_.state == detail::SingletonRegistryState::Stopping) {
    registryStateLock_.unlock();
    return;
  }
  registryState_.state = detail::SingletonRegistryState::Stopping;
  // Held shared to the end, so that a re-enable waits for the destruction.
  registryStateLock_.unlock_and_lock_shared();
  struct Unlock {
    ForkAwareSharedMutexReaderPriority& m;
    ~Unlock() { m.unlock_shared(); }
  } unlock{registryStateLock_};

  {
    auto singletons = singletons_.rlock();
    auto creationOrder = creationOrder_.rlock();
    if (singletons->size() < creationOrder->size()) {
      DROSK_LOG(FATAL) << "Check failed: singletons->size() >= creationOrder->size() (" << singletons->size()
                       << " vs. " << creationOrder->size() << ")";
    }
    {
      // All the owners' counts are switched and released together.
      ReadOptimizedOwnerPtrDeleter deleter;
      for (const auto& t : *creationOrder) holderOf(*singletons, t)->preDestroyInstance(deleter);
    }
    for (auto it = creationOrder->rbegin(); it != creationOrder->rend(); ++it)
      holderOf(*singletons, *it)->destroyInstance();
    for (const auto& t : *creationOrder)
      if (holderOf(*singletons, t)->hasLiveInstance()) detail::singletonAddToLeakList(t);
  }
  creationOrder_.wlock()->clear();
}

void SingletonRegistry::destroyInstancesFinal() {
  startShutdownTimer();
  destroyInstances();
}

void SingletonRegistry::reenableInstances() {
  if (shutdownTimerStarted_.load(std::memory_order_relaxed)) {
    DROSK_LOG(FATAL) << "Check failed: !shutdownTimerStarted_.load(std::memory_order_relaxed) "
                     << "reenableInstances() called after destroyInstancesFinal()";
  }
  {
    std::unique_lock state(registryStateLock_);
    if (registryState_.state != detail::SingletonRegistryState::Stopping) stateChanged();
    registryState_.state = detail::SingletonRegistryState::Running;
  }
  *shutdownCancellation_.wlock() = CancellationSource();
  const auto marked = eagerOnReenableSingletons_.copy();
  const auto instantiated = instantiatedTypes_.copy();
  for (auto* holder : marked)
    if (instantiated.count(holder->type())) holder->createInstance();
}

namespace {

// Around every registration of an exit handler: the forking thread takes
// it, so no thread is inside the C library's exit-handler lock at a fork.
// Made at load time and never destroyed.
union AtExitLock {
  AtExitLock() : mutex() {}
  ~AtExitLock() {}
  ShortForkAwareMutex mutex;
} gAtExitLock;

}  // namespace

void SingletonRegistry::scheduleDestroyInstances() {
  // The thread-local engine outlives the destruction, which may use it.
  threadlocal_detail::StaticMeta<void>::instance();
  if (atExit_ == nullptr) return;
  std::lock_guard g(gAtExitLock.mutex);
  std::atexit(atExit_);
}

CancellationToken SingletonRegistry::getDestructionCancellationToken() {
  return shutdownCancellation_.rlock()->getToken();
}

void SingletonRegistry::noteCreated(const detail::TypeDescriptor& type) {
  {
    // A type is in the order once, where it was last created. A forked
    // child may still hold the type of an instance whose destruction began
    // in the parent and never ended here; made again, it moves to the end.
    auto order = creationOrder_.wlock();
    std::erase_if(*order, [&](const detail::TypeDescriptor& t) { return detail::TypeDescriptorEq()(t, type); });
    order->push_back(type);
  }
  instantiatedTypes_.wlock()->insert(type);
}

std::vector<std::string> SingletonRegistry::creationOrderNames() const {
  std::vector<std::string> names;
  for (auto& t : creationOrder_.copy()) names.push_back(t.name());
  return names;
}

void SingletonRegistry::addToShutdownLog(const std::string& line) {
  // The local time of day, converted as the log lines' headers are (a
  // fork may meet this beside a thread that converts one).
  const std::tm t = localTime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
  shutdownLog_.wlock()->push_back(fmt::format("{:02d}:{:02d}:{:02d} {}", t.tm_hour, t.tm_min, t.tm_sec, line));
}

// No shutdown timer is armed in this system, so nothing fires it.
void SingletonRegistry::startShutdownTimer() noexcept {}

void SingletonRegistry::fireShutdownTimer() {
  std::string text = fmt::format("Failed to complete shutdown within {}ms. Shutdown log:\n", shutdownTimeout_.count());
  for (const auto& line : shutdownLog_.copy()) text += line + "\n";
  detail::terminate_raising_<std::runtime_error>(text);
}

}  // namespace drosk
