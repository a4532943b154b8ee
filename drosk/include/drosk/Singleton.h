// Process singletons: a registry that creates registered instances lazily
// (or eagerly on request), destroys them in reverse creation order at
// shutdown, can re-enable them afterwards, and marks them across a fork;
// and the typed front end through which users reach an instance.
//
// try_get() returns a shared pointer, null once the registry is stopping.
// Asking for a singleton from inside its own creator, or for a type never
// registered, ends the process with a report.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "drosk/SingletonDiagnostics.h"
#include "drosk/synchronization/Synchronized.h"

namespace drosk {

class SingletonRegistry;

namespace detail {

class SingletonHolderBase {
 public:
  explicit SingletonHolderBase(TypeDescriptor type) noexcept : type_(type) {}
  virtual ~SingletonHolderBase() = default;
  const TypeDescriptor& type() const noexcept { return type_; }

  virtual bool hasLiveInstance() = 0;
  virtual void createInstance() = 0;
  virtual bool creationStarted() = 0;
  virtual void destroyInstance() = 0;
  virtual void inChildAfterFork() = 0;

 private:
  TypeDescriptor type_;
};

// Posted when the last reference to an instance goes.
struct ReleaseSignal {
  std::mutex mutex;
  std::condition_variable cv;
  bool posted = false;
  // Set when the instance was reported leaked at shutdown: its last release
  // then reports that it finally went.
  std::atomic<bool> traceOnRelease{false};
  void post() {
    std::lock_guard g(mutex);
    posted = true;
    cv.notify_all();
  }
  bool waitFor(std::chrono::steady_clock::duration d) {
    std::unique_lock g(mutex);
    return cv.wait_for(g, d, [&] { return posted; });
  }
};

// Reports at ERROR severity through the library's logging.
void singletonLogError(const std::string& text);
// An instance still referenced when its registry destroys it: reported, and
// its type added to the list reported once more at process exit.
void singletonWarnDestroyInstanceLeak(const TypeDescriptor& type, const void* instance);
// The last reference to an instance reported leaked has gone.
void singletonPrintDestructionStackTrace(const TypeDescriptor& type);
// The types reported leaked so far in this process.
std::vector<TypeDescriptor> singletonLeakedTypes();

template <class T>
class SingletonHolder final : public SingletonHolderBase {
 public:
  enum class State : int { Unregistered = 0, Absent = 1, Alive = 2, AliveInForkChild = 3 };

  SingletonHolder(TypeDescriptor type, SingletonRegistry& registry) : SingletonHolderBase(type), registry_(registry) {}

  void registerSingleton(std::function<T*()> make, std::function<void(T*)> teardown) {
    std::lock_guard g(createLock_);
    if (state_.load() != State::Unregistered) singletonWarnDoubleRegistrationAndAbort(type());
    makeFn_ = std::move(make);
    teardownFn_ = std::move(teardown);
    state_.store(State::Absent);
  }

  std::shared_ptr<T> try_get() {
    const auto s = state_.load(std::memory_order_acquire);
    if (s != State::Alive) createInstance();
    std::lock_guard g(refLock_);
    return weakRef_.lock();
  }

  bool hasLiveInstance() override {
    std::lock_guard g(refLock_);
    return !weakRef_.expired();
  }
  bool creationStarted() override {
    return state_.load() == State::Alive || creatorThread_.load() != std::thread::id();
  }
  void inChildAfterFork() override {
    auto expected = State::Alive;
    state_.compare_exchange_strong(expected, State::AliveInForkChild);
  }
  void createInstance() override;
  void destroyInstance() override;

 private:
  SingletonRegistry& registry_;
  std::mutex createLock_;
  std::atomic<State> state_{State::Unregistered};
  std::atomic<std::thread::id> creatorThread_{};
  std::mutex refLock_;
  std::shared_ptr<T> mainRef_;
  std::weak_ptr<T> weakRef_;
  std::shared_ptr<ReleaseSignal> released_;
  T* rawInstance_ = nullptr;
  std::function<T*()> makeFn_;
  std::function<void(T*)> teardownFn_;
};

}  // namespace detail

class SingletonRegistry {
 public:
  enum class Type { Strict, Relaxed, Enforcing };
  enum class State { Running, Stopping };

  explicit SingletonRegistry(Type type = Type::Relaxed);
  ~SingletonRegistry();
  SingletonRegistry(const SingletonRegistry&) = delete;
  SingletonRegistry& operator=(const SingletonRegistry&) = delete;

  // The process-wide registry of a registry tag; never destroyed, its
  // instances are destroyed at exit.
  template <class RegistryTag = detail::DefaultTag>
  static SingletonRegistry& singleton() {
    static auto* registry = new SingletonRegistry(Type::Relaxed, true);
    return *registry;
  }

  // A second registration of a type throws std::logic_error.
  void registerSingleton(detail::SingletonHolderBase* holder);
  void addEagerInitSingleton(detail::SingletonHolderBase* holder);
  void addEagerInitOnReenableSingleton(detail::SingletonHolderBase* holder);
  // Enforcing registries refuse instances made before this:
  // std::runtime_error "Singleton <name> created before registration was
  // complete.".
  void registrationComplete();
  // std::logic_error "finishRegistration() not yet called" before it.
  void doEagerInit();
  // Destroys every instance, last created first; try_get() then gives null
  // until reenableInstances().
  void destroyInstances();
  void reenableInstances();

  std::vector<std::string> getShutdownLog() const { return shutdownLog_.copy(); }
  void addToShutdownLog(const std::string& line);
  // Waits this long for the last reference of an instance at destruction.
  void setLeakWait(std::chrono::milliseconds d) noexcept { leakWait_ = d; }
  std::chrono::milliseconds leakWait() const noexcept { return leakWait_; }

  // For the holders.
  SharedMutexReaderPriority& stateMutex() noexcept { return stateMutex_; }
  State state() const noexcept { return state_; }
  Type type() const noexcept { return type_; }
  bool registrationCompleted() const noexcept { return registrationComplete_.load(); }
  void noteCreated(const detail::TypeDescriptor& type);
  std::vector<std::string> creationOrderNames() const;

 private:
  SingletonRegistry(Type type, bool processWide);
  struct TypeHash {
    std::size_t operator()(const detail::TypeDescriptor& t) const noexcept {
      return t.type->hash_code() * 31 + t.tag->hash_code();
    }
  };
  struct TypeEq {
    bool operator()(const detail::TypeDescriptor& a, const detail::TypeDescriptor& b) const noexcept {
      return *a.type == *b.type && *a.tag == *b.tag;
    }
  };
  using HolderMap = std::unordered_map<detail::TypeDescriptor, detail::SingletonHolderBase*, TypeHash, TypeEq>;

  void destroyInstancesLocked();

  Type type_;
  std::atomic<bool> registrationComplete_{false};
  SharedMutexReaderPriority stateMutex_;
  State state_ = State::Running;
  Synchronized<HolderMap, SharedMutexSuppressTSAN> singletons_;
  Synchronized<std::vector<detail::SingletonHolderBase*>, SharedMutexSuppressTSAN> eager_;
  Synchronized<std::vector<detail::SingletonHolderBase*>, SharedMutexSuppressTSAN> eagerOnReenable_;
  Synchronized<std::vector<detail::TypeDescriptor>, SharedMutexSuppressTSAN> creationOrder_;
  Synchronized<std::vector<std::string>> shutdownLog_;
  std::chrono::milliseconds leakWait_{5000};
};

template <class T, class Tag = detail::DefaultTag, class RegistryTag = detail::DefaultTag>
class Singleton {
 public:
  using Holder = detail::SingletonHolder<T>;

  explicit Singleton(std::function<T*()> make = [] { return new T(); }, std::function<void(T*)> teardown = {}) {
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

 private:
  static Holder& holder() {
    static auto* h = new Holder(detail::TypeDescriptor{&typeid(T), &typeid(Tag)},
                                SingletonRegistry::singleton<RegistryTag>());
    return *h;
  }
};

namespace detail {

template <class T>
void SingletonHolder<T>::createInstance() {
  if (creatorThread_.load() == std::this_thread::get_id()) singletonWarnCreateCircularDependencyAndAbort(type());
  std::shared_lock stateLock(registry_.stateMutex());
  if (registry_.state() == SingletonRegistry::State::Stopping) return;
  std::lock_guard g(createLock_);
  switch (state_.load()) {
    case State::Unregistered:
      singletonWarnCreateUnregisteredAndAbort(type());
    case State::Alive:
      return;
    case State::AliveInForkChild: {
      singletonLogError("Attempting to use singleton " + type().name() + " in child process after fork");
      auto expected = State::AliveInForkChild;
      state_.compare_exchange_strong(expected, State::Alive);
      return;
    }
    case State::Absent:
      break;
  }
  creatorThread_.store(std::this_thread::get_id());
  struct Reset {
    std::atomic<std::thread::id>& t;
    ~Reset() { t.store(std::thread::id()); }
  } reset{creatorThread_};
  if (registry_.type() == SingletonRegistry::Type::Enforcing && !registry_.registrationCompleted())
    singletonWarnCreateBeforeRegistrationCompleteAndAbort(type());
  auto signal = std::make_shared<ReleaseSignal>();
  T* raw = makeFn_();
  std::shared_ptr<T> instance(raw, [signal, t = type()](T*) {
    signal->post();
    if (signal->traceOnRelease.load()) singletonPrintDestructionStackTrace(t);
  });
  {
    std::lock_guard r(refLock_);
    mainRef_ = instance;
    weakRef_ = instance;
    rawInstance_ = raw;
    released_ = signal;
  }
  state_.store(State::Alive, std::memory_order_release);
  registry_.noteCreated(type());
}

template <class T>
void SingletonHolder<T>::destroyInstance() {
  if (state_.load() == State::AliveInForkChild)
    singletonLogError("Attempting to destroy singleton " + type().name() + " in child process after fork");
  state_.store(State::Absent);
  std::shared_ptr<ReleaseSignal> signal;
  T* raw;
  {
    std::lock_guard r(refLock_);
    mainRef_.reset();
    signal = std::move(released_);
    raw = std::exchange(rawInstance_, nullptr);
  }
  if (!raw) return;
  if (signal && !signal->waitFor(registry_.leakWait())) {
    signal->traceOnRelease.store(true);
    singletonWarnDestroyInstanceLeak(type(), raw);
    return;
  }
  registry_.addToShutdownLog("Destroying " + type().name());
  teardownFn_(raw);
  registry_.addToShutdownLog(type().name() + " destroyed.");
}

}  // namespace detail

// One object of T per (T, Tag) pair in the process, made on first use and
// never destroyed.
template <class T, class Tag = detail::DefaultTag>
T& createGlobal() {
  static T* object = new T();
  return *object;
}

}  // namespace drosk
