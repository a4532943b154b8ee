// Process singletons: a registry that creates registered instances lazily
// (or eagerly on request, also through an executor), destroys them in
// reverse creation order at shutdown, can re-enable them afterwards, and
// marks them across a fork; and the typed front end through which users
// reach an instance.
//
// try_get() returns a shared pointer, null once the registry is stopping.
// Asking for a singleton from inside its own creator, or for a type never
// registered, ends the process with a report.
//
// Lock order: the registry's state lock, then its table of singletons, then
// its creation order or eager sets. Holders take the state lock shared while
// they create; it admits readers while a writer waits. Destruction holds it
// (shared, after the state change) to the end, so a re-enable waits for it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "drosk/SingletonDiagnostics.h"
#include "drosk/cancellation/Cancellation.h"
#include "drosk/detail/TypeKeyedStaticInstances.h"
#include "drosk/memory/CoreAllocator.h"
#include "drosk/memory/PerThreadRefCount.h"
#include "drosk/memory/ReadOptimizedOwnerPtrDeleter.h"
#include "drosk/synchronization/Baton.h"
#include "drosk/synchronization/ForkAwareMutex.h"
#include "drosk/synchronization/Synchronized.h"
#include "drosk/system/CacheLocality.h"

namespace drosk {

class Executor;
class SingletonRegistry;
struct SingletonRegistryTestPeer;

namespace detail {

struct TypeDescriptorHasher {
  std::size_t operator()(const TypeDescriptor& t) const noexcept {
    return t.type->hash_code() * 31 + t.tag->hash_code();
  }
};
struct TypeDescriptorEq {
  bool operator()(const TypeDescriptor& a, const TypeDescriptor& b) const noexcept {
    return *a.type == *b.type && *a.tag == *b.tag;
  }
};

// What the registry sees of a holder.
class SingletonHolderBase {
 public:
  explicit SingletonHolderBase(TypeDescriptor type) noexcept : type_(type) {}
  virtual ~SingletonHolderBase() = default;
  const TypeDescriptor& type() const noexcept { return type_; }

  virtual bool hasLiveInstance() = 0;
  virtual void createInstance() = 0;
  virtual bool creationStarted() = 0;
  // Hands the owning reference to the registry's batch deleter, keeping a
  // shared copy until destroyInstance.
  virtual void preDestroyInstance(ReadOptimizedOwnerPtrDeleter& deleter) = 0;
  virtual void destroyInstance() = 0;
  virtual void inChildAfterFork() = 0;
  // In a forked child, for every registered holder: a creation or a
  // pointer update that another thread was running when the process forked
  // never finishes here; its locks are already free (they are fork-aware)
  // and the creation is given up (the next use creates anew).
  virtual void dropOtherThreadsInChild() = 0;

 private:
  TypeDescriptor type_;
};

// An instance still referenced when its registry destroys it: reported,
// with the reason when a reference was taken before a fork made this
// process a child.
void singletonWarnDestroyInstanceLeak(const TypeDescriptor& type, const void* instance,
                                      bool heldFromBeforeFork = false);
// The last reference to an instance reported leaked has gone.
void singletonPrintDestructionStackTrace(const TypeDescriptor& type);
// Adds a type to the process-wide leak list, reported once at exit.
void singletonAddToLeakList(const TypeDescriptor& type);
// The types on the leak list so far.
std::vector<TypeDescriptor> singletonLeakedTypes();
// Logs an ERROR record from the singleton code.
void singletonLogError(const std::string& text);
// Logs an ERROR record about a holder used in a forked child, from the
// holder's own source location (drosk/Singleton-inl).
void singletonLogForkMisuse(const std::string& text);

inline constexpr std::size_t kSingletonStripes = 64;

// A holder's locks. They are fork-aware: a forked child frees a hold of a
// thread it does not have (a creator that was running on another thread,
// which never finishes in the child) and keeps the forking thread's own.
// The creation lock is held across the creator, so a fork only resets it;
// what it guards is whole in the child all the same (the phase and the
// creating thread are single atomic stores, the functions are set once at
// registration). The reference lock is held only while the references are
// set or cleared, so a fork takes it: a child never finds them half-set.
using HolderLock = ForkAwareMutex;
using HolderRefLock = ShortForkAwareMutex;

// Strong references to one object spread over per-processor slots, one
// slot per processor group (at most N), so that copies taken on different
// processors touch different reference counts. Each slot's count is
// allocated in the arena of its own processor group, so that no two slots'
// counts share a cache line.
template <class T, std::size_t N = kSingletonStripes>
class StripedSharedPtr {
 public:
  // What a slot's count holds: the main reference, dropped when the slot's
  // last copy goes.
  struct SlotReference {
    std::shared_ptr<T> main;
    void operator()(T*) noexcept { main.reset(); }
  };

  // The number of slots in use: the processors, between 1 and N.
  static std::size_t slotCount() { return SlotsConfig<N>::get(); }

  // An empty pointer empties every slot.
  void reset(const std::shared_ptr<T>& main) {
    if (!main) {
      reset();
      return;
    }
    const std::size_t n = slotCount();
    for (std::size_t i = 0; i < n; ++i) {
      std::shared_ptr<T> fresh;
      {
        StripeAllocatorGuard guard(n, i);
        fresh = std::shared_ptr<T>(main.get(), SlotReference{main}, StripeAllocator<T>());
      }
      // The old reference goes outside the guard: releasing it may run
      // code that sets up a guard of its own.
      slots_[i].ptr = std::move(fresh);
    }
  }
  void reset() {
    for (auto& slot : slots_) slot.ptr.reset();
  }
  const std::shared_ptr<T>& slot(std::size_t i) const noexcept { return slots_[i].ptr; }

 private:
  struct alignas(64) Slot {
    std::shared_ptr<T> ptr;
  };
  std::array<Slot, N> slots_;
};

// Weak references to the slots of a StripedSharedPtr; lock() uses the slot
// of the calling thread's processor.
template <class T, std::size_t N = kSingletonStripes>
class StripedWeakPtr {
 public:
  void reset(const StripedSharedPtr<T, N>& strong) {
    for (std::size_t i = 0; i < N; ++i) slots_[i].ptr = strong.slot(i);
  }
  std::shared_ptr<T> lock() const {
    return slots_[CpuStripeSelector<>::current(StripedSharedPtr<T, N>::slotCount())].ptr.lock();
  }
  // Whether no copy taken through a slot is left.
  bool allExpired() const noexcept {
    for (const auto& slot : slots_)
      if (!slot.ptr.expired()) return false;
    return true;
  }

 private:
  struct alignas(64) Slot {
    std::weak_ptr<T> ptr;
  };
  std::array<Slot, N> slots_;
};

template <class T>
class SingletonHolder final : public SingletonHolderBase {
 public:
  enum class State : int { Unregistered = 0, Absent = 1, Alive = 2, AliveInForkChild = 3 };

  SingletonHolder(TypeDescriptor type, SingletonRegistry& registry) : SingletonHolderBase(type), registry_(&registry) {}

  void registerSingleton(std::function<T*()> make, std::function<void(T*)> teardown) {
    std::lock_guard<HolderLock> g(createLock_);
    if (phase_.load() != State::Unregistered) singletonWarnDoubleRegistrationAndAbort(type());
    makeFn_ = std::move(make);
    teardownFn_ = std::move(teardown);
    phase_.store(State::Absent);
  }

  std::shared_ptr<T> try_get() {
    if (phase_.load(std::memory_order_acquire) != State::Alive) [[unlikely]] {
      createInstance();
      if (phase_.load(std::memory_order_acquire) != State::Alive) return nullptr;
    }
    return coreWeakRefs_.lock();
  }
  bool alive() const noexcept { return phase_.load(std::memory_order_acquire) == State::Alive; }
  // The instance if one is alive; never creates one.
  std::shared_ptr<T> try_get_existing() {
    if (phase_.load(std::memory_order_acquire) != State::Alive) return nullptr;
    return coreWeakRefs_.lock();
  }

  bool hasLiveInstance() override {
    std::lock_guard<HolderRefLock> g(refLock_);
    return !weakRef_.expired();
  }
  bool creationStarted() override {
    return phase_.load() == State::Alive || creatorThread_.load() != std::thread::id();
  }
  void inChildAfterFork() override {
    auto expected = State::Alive;
    if (phase_.compare_exchange_strong(expected, State::AliveInForkChild)) inheritedOnly_ = true;
  }
  void createInstance() override;
  void preDestroyInstance(ReadOptimizedOwnerPtrDeleter& deleter) override {
    std::lock_guard<HolderRefLock> g(refLock_);
    // A plain shared copy: destruction at exit runs after the exiting
    // thread's per-thread counts are gone.
    shutdownRef_ = weakRef_.lock();
    deleter.add(mainRef_);
  }
  void destroyInstance() override;
  void dropOtherThreadsInChild() override {
    const auto creator = creatorThread_.load();
    if (creator != std::thread::id() && creator != std::this_thread::get_id()) {
      creatorThread_.store(std::thread::id());
      creationAbandoned_ = true;
    }
  }

 private:
  // Which of the copies taken through the slots a forked child cannot tell
  // from its own: none (not a child, or nothing was alive at the fork),
  // some (the child took copies of its own), or all.
  enum class Inherited { None, Some, All };
  // At a forked child's first use, under the creation lock: new slots for
  // the child's own takers, the inherited ones set apart.
  void takeOwnSlotsInChild();
  // Until the last reference is gone, within the leak wait; false on
  // time-out. A copy taken before the fork may belong to a thread the
  // child lacks, which never gives it back: a child waits only for the
  // copies its own takers took since, and for nothing when it took none.
  bool waitForReferences(Baton<>& released, Inherited inherited);

  SingletonRegistry* registry_;
  HolderLock createLock_;
  std::atomic<State> phase_{State::Unregistered};
  std::atomic<std::thread::id> creatorThread_{};
  // A creation that another thread ran when the process forked, given up in
  // the child; the child's next creation reports it.
  bool creationAbandoned_ = false;
  HolderRefLock refLock_;  // the references below, against the registry's walks
  ReadOptimizedOwnerPtr<T> mainRef_;
  std::shared_ptr<T> shutdownRef_;
  StripedSharedPtr<T> coreRefs_;
  // In a forked child: the slots of the processes before it, whose copies
  // were taken by threads this process may lack, kept apart from the slots
  // of this process's own takers (see destroyInstance).
  std::vector<std::unique_ptr<StripedSharedPtr<T>>> inheritedRefs_;
  // Set in a forked child until its first use: every copy taken through
  // the slots was taken before the fork.
  bool inheritedOnly_ = false;
  std::weak_ptr<T> weakRef_;
  ReadOptimizedWeakPtr<T> fastWeakRef_;
  StripedWeakPtr<T> coreWeakRefs_;
  std::shared_ptr<Baton<>> releasedBaton_;
  T* rawInstance_ = nullptr;
  std::function<T*()> makeFn_;
  std::function<void(T*)> teardownFn_;
  std::shared_ptr<std::atomic<bool>> traceOnRelease_;
};

struct SingletonRegistryState {
  enum : std::uint32_t { Running = 0, Stopping = 1 };
  std::uint32_t state = Running;
  bool finishRegistration = false;
};

}  // namespace detail

class SingletonRegistry {
 public:
  enum class Type { Enforcing = 0, Lenient = 1 };
  static constexpr Type defaultRegistryType() noexcept { return Type::Lenient; }

  explicit SingletonRegistry(Type type = defaultRegistryType());
  ~SingletonRegistry();
  SingletonRegistry(const SingletonRegistry&) = delete;
  SingletonRegistry& operator=(const SingletonRegistry&) = delete;

  // The process-wide registry of a registry tag, made on first use with the
  // default type and never destroyed; its instances are destroyed at exit.
  template <class RegistryTag = detail::DefaultTag>
  static SingletonRegistry& singleton() {
    return detail::TypeKeyedStaticInstances::createNoexcept<SingletonRegistry, RegistryTag, &makeProcessWide<RegistryTag>>();
  }

  // After destroyInstances (until reenableInstances) these throw
  // std::logic_error "Unexpected singleton state change". A second
  // registration of a type, or marking an unregistered one, throws the
  // failed check.
  void registerSingleton(detail::SingletonHolderBase* holder);
  void addEagerInitSingleton(detail::SingletonHolderBase* holder);
  void addEagerInitOnReenableSingleton(detail::SingletonHolderBase* holder);
  // Closes registration. An Enforcing registry with an instance already
  // made throws std::runtime_error "Singleton <name> created before
  // registration was complete." and stays open.
  void finishRegistration();
  // Creates every eager singleton on the calling thread; before
  // finishRegistration: std::logic_error "finishRegistration() not yet
  // called".
  void doEagerInit();
  // The same through an executor, one task per eager singleton; the baton
  // (may be null) is posted once, after the last task, also when a creation
  // threw. An empty eager set adds no task and never posts.
  void doEagerInitVia(Executor& executor, Baton<>* done);
  // Destroys every instance, last created first; idempotent. try_get()
  // then gives null until reenableInstances().
  void destroyInstances();
  // The destruction at the end of the process: starts the shutdown timer,
  // which arms nothing here, then destroyInstances().
  void destroyInstancesFinal();
  // Back to running; recreates the singletons marked for it that had an
  // instance before. Only after destroyInstances (else the state error).
  void reenableInstances();
  // Arranges destroyInstances() at process exit (one more handler per call).
  void scheduleDestroyInstances();

  // Cancelled when destruction starts; a new one after re-enabling.
  CancellationToken getDestructionCancellationToken();

  std::vector<std::string> getShutdownLog() const { return shutdownLog_.copy(); }
  // Appends "HH:MM:SS.mmm <line>".
  void addToShutdownLog(const std::string& line);
  // Does nothing: no shutdown timer is armed, and reenableInstances() stays
  // open after destroyInstancesFinal().
  void startShutdownTimer() noexcept;
  // Ends the process with the shutdown log.
  [[noreturn]] void fireShutdownTimer();

  // How long destroyInstances waits for the last reference of an instance.
  void setLeakWait(std::chrono::milliseconds d) noexcept { leakWait_ = d; }
  std::chrono::milliseconds leakWait() const noexcept { return leakWait_; }

  // For the holders.
  ForkAwareSharedMutexReaderPriority& stateLock() noexcept { return registryStateLock_; }
  bool stopping() const noexcept { return registryState_.state == detail::SingletonRegistryState::Stopping; }
  bool registrationFinished() const noexcept { return registryState_.finishRegistration; }
  Type type() const noexcept { return registryType_; }
  bool forkMisuseFatal() const noexcept { return forkMisuseFatal_; }
  // Called by a holder under its creation lock, with the state lock shared.
  void noteCreated(const detail::TypeDescriptor& type);
  std::vector<std::string> creationOrderNames() const;

 private:
  friend struct SingletonRegistryTestPeer;
  using HolderMap = std::unordered_map<detail::TypeDescriptor, detail::SingletonHolderBase*,
                                       detail::TypeDescriptorHasher, detail::TypeDescriptorEq>;
  using TypeSet = std::unordered_set<detail::TypeDescriptor, detail::TypeDescriptorHasher, detail::TypeDescriptorEq>;

  template <class RegistryTag>
  static void* makeProcessWide() {
    auto* registry = new SingletonRegistry(defaultRegistryType());
    registry->atExit_ = [] { singleton<RegistryTag>().destroyInstances(); };
    return registry;
  }
  void checkRunning(const char* lateMessage);
  void addEager(detail::SingletonHolderBase* holder, bool onReenable);

  // The tables are changed only in short steps that call no user code, so
  // a fork takes them (shared) and a child finds them whole. Eager creation
  // walks a copy of its set. The destruction walks the table and the order
  // under shared holds across the teardowns, but no writer can queue
  // behind that walk (the state lock keeps creations and registrations
  // out), so it never delays a fork's shared hold.
  Synchronized<HolderMap, ShortForkAwareSharedMutexSuppressTSAN> singletons_;
  Synchronized<std::unordered_set<detail::SingletonHolderBase*>, ShortForkAwareSharedMutexSuppressTSAN>
      eagerSingletons_;
  Synchronized<std::unordered_set<detail::SingletonHolderBase*>, ShortForkAwareSharedMutexSuppressTSAN>
      eagerOnReenableSingletons_;
  Synchronized<std::vector<detail::TypeDescriptor>, ShortForkAwareSharedMutexSuppressTSAN> creationOrder_;
  Synchronized<TypeSet, ShortForkAwareSharedMutexSuppressTSAN> instantiatedTypes_;
  std::unordered_set<detail::SingletonHolderBase*> preForkSingletons_;
  // registryState_ is guarded by registryStateLock_.
  ForkAwareSharedMutexReaderPriority registryStateLock_;
  detail::SingletonRegistryState registryState_;
  Type registryType_;
  std::atomic<bool> shutdownTimerStarted_{false};
  std::chrono::milliseconds shutdownTimeout_{300000};
  // Held over a line's append or a copy, and over a copy or a swap of the
  // source (its cancellation runs on a copy): a fork takes them.
  Synchronized<std::vector<std::string>, ShortForkAwareSharedMutex> shutdownLog_;
  Synchronized<CancellationSource, ShortForkAwareSharedMutex> shutdownCancellation_;
  bool forkMisuseFatal_ = true;
  void (*atExit_)() = nullptr;
  std::chrono::milliseconds leakWait_{5000};
};

template <class T, class Tag = detail::DefaultTag, class RegistryTag = detail::DefaultTag>
class Singleton {
 public:
  using Holder = detail::SingletonHolder<T>;

  // Made with T's default constructor (pass nullptr, or nothing).
  explicit Singleton(std::nullptr_t = nullptr, std::function<void(T*)> teardown = {})
      : Singleton(std::function<T*()>([] { return new T(); }), std::move(teardown)) {}
  // Made by `make`; an empty one throws std::logic_error. An empty teardown
  // deletes the instance.
  explicit Singleton(std::function<T*()> make, std::function<void(T*)> teardown = {}) {
    if (!make) detail::singletonThrowNullCreator(typeid(T));
    if (!teardown) teardown = [](T* p) { delete p; };
    holder().registerSingleton(std::move(make), std::move(teardown));
    SingletonRegistry::singleton<RegistryTag>().registerSingleton(&holder());
  }
  Singleton& shouldEagerInit() {
    SingletonRegistry::singleton<RegistryTag>().addEagerInitSingleton(&holder());
    return *this;
  }
  Singleton& shouldEagerInitOnReenable() {
    SingletonRegistry::singleton<RegistryTag>().addEagerInitOnReenableSingleton(&holder());
    return *this;
  }
  static std::shared_ptr<T> try_get() { return holder().try_get(); }
  static std::shared_ptr<T> try_get_existing() { return holder().try_get_existing(); }
  // Whether an instance is alive and was made (or used) in this process;
  // takes no reference.
  static bool alive() noexcept { return holder().alive(); }

 private:
  struct Impl {};
  static void* makeHolder() {
    return new Holder(detail::TypeDescriptor{&typeid(T), &typeid(Tag)}, SingletonRegistry::singleton<RegistryTag>());
  }
  static Holder& holder() {
    return detail::TypeKeyedStaticInstances::createNoexcept<Holder, Impl, &makeHolder>();
  }
};

namespace detail {

template <class T>
void SingletonHolder<T>::createInstance() {
  if (creatorThread_.load() == std::this_thread::get_id()) singletonWarnCreateCircularDependencyAndAbort(type());
  std::shared_lock stateLock(registry_->stateLock());
  if (registry_->stopping()) return;
  std::lock_guard<HolderLock> g(createLock_);
  switch (phase_.load()) {
    case State::Unregistered:
      singletonWarnCreateUnregisteredAndAbort(type());
    case State::Alive:
      return;
    case State::AliveInForkChild: {
      singletonLogForkMisuse("Attempting to use singleton " + type().name() + " in child process after fork");
      if (inheritedOnly_) takeOwnSlotsInChild();
      auto expected = State::AliveInForkChild;
      phase_.compare_exchange_strong(expected, State::Alive);
      return;
    }
    case State::Absent:
      break;
  }
  if (creationAbandoned_) {
    creationAbandoned_ = false;
    singletonLogForkMisuse("Attempting to use singleton " + type().name() + " in child process after fork");
  }
  creatorThread_.store(std::this_thread::get_id());
  struct Reset {
    std::atomic<std::thread::id>& t;
    ~Reset() { t.store(std::thread::id()); }
  } reset{creatorThread_};
  if (registry_->type() == SingletonRegistry::Type::Enforcing && !registry_->registrationFinished())
    singletonWarnCreateBeforeRegistrationCompleteAndAbort(type());
  auto baton = std::make_shared<Baton<>>();
  auto trace = std::make_shared<std::atomic<bool>>(false);
  T* raw = makeFn_();
  std::shared_ptr<T> instance(raw, [baton, trace, t = type()](T*) {
    baton->post();
    if (trace->load()) singletonPrintDestructionStackTrace(t);
  });
  registry_->scheduleDestroyInstances();
  {
    std::lock_guard<HolderRefLock> r(refLock_);
    weakRef_ = instance;
    rawInstance_ = raw;
    coreRefs_.reset(instance);
    mainRef_ = ReadOptimizedOwnerPtr<T>(instance);
    fastWeakRef_ = ReadOptimizedWeakPtr<T>(mainRef_);
    coreWeakRefs_.reset(coreRefs_);
    releasedBaton_ = std::move(baton);
    traceOnRelease_ = std::move(trace);
  }
  instance.reset();
  // Entered in the creation order before it is seen alive: a child forked
  // between the two steps finds a creation given up (and makes its own),
  // never an instance alive that no destruction would tear down.
  registry_->noteCreated(type());
  phase_.store(State::Alive, std::memory_order_release);
}

template <class T>
void SingletonHolder<T>::takeOwnSlotsInChild() {
  std::lock_guard<HolderRefLock> r(refLock_);
  inheritedOnly_ = false;
  auto instance = weakRef_.lock();
  if (!instance) return;
  inheritedRefs_.push_back(std::make_unique<StripedSharedPtr<T>>(std::move(coreRefs_)));
  coreRefs_.reset(instance);
  coreWeakRefs_.reset(coreRefs_);
}

template <class T>
bool SingletonHolder<T>::waitForReferences(Baton<>& released, Inherited inherited) {
  switch (inherited) {
    case Inherited::None:
      return released.try_wait_for(registry_->leakWait());
    case Inherited::All:
      return true;
    case Inherited::Some:
      break;
  }
  const auto deadline = std::chrono::steady_clock::now() + registry_->leakWait();
  for (;;) {
    if (released.ready() || coreWeakRefs_.allExpired()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

template <class T>
void SingletonHolder<T>::destroyInstance() {
  if (phase_.load() == State::AliveInForkChild)
    singletonLogForkMisuse("Attempting to destroy singleton " + type().name() + " in child process after fork");
  phase_.store(State::Absent);
  std::shared_ptr<Baton<>> baton;
  std::shared_ptr<std::atomic<bool>> trace;
  T* raw;
  Inherited inherited;
  {
    std::lock_guard<HolderRefLock> r(refLock_);
    inherited = inheritedOnly_ ? Inherited::All : !inheritedRefs_.empty() ? Inherited::Some : Inherited::None;
    inheritedOnly_ = false;
    coreRefs_.reset();
    inheritedRefs_.clear();
    mainRef_.reset();
    shutdownRef_.reset();
    // Taken, so that an instance is torn down once: a forked child inherits
    // the creation order of a destruction that never finishes in it, and
    // walks it again when it destroys its own instances.
    baton = std::move(releasedBaton_);
    trace = std::move(traceOnRelease_);
    raw = std::exchange(rawInstance_, nullptr);
  }
  if (raw == nullptr) return;
  // In a forked child a copy taken before the fork is never waited for: it
  // may be a lost thread's, which never gives it back. But it may as well
  // be the forking thread's, which lives on here and may still use it, and
  // the two cannot be told apart: while any such copy remains the instance
  // is kept and reported at once, as after the wait.
  if (baton && (!waitForReferences(*baton, inherited) || (inherited != Inherited::None && !baton->ready()))) {
    trace->store(true);
    singletonWarnDestroyInstanceLeak(type(), raw, inherited != Inherited::None);
    return;
  }
  registry_->addToShutdownLog("Destroying " + type().name());
  teardownFn_(raw);
  registry_->addToShutdownLog(type().name() + " destroyed.");
}

}  // namespace detail

// One object of T per (T, Tag) pair in the process, made on first use and
// never destroyed.
template <class T, class Tag = detail::DefaultTag>
T& createGlobal() {
  return detail::TypeKeyedStaticInstances::create<T, Tag>();
}

}  // namespace drosk
