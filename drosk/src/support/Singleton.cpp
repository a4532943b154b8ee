/*
 * Tracks singleton holders by type, records the order in which their instances are made and
 * destroys them in reverse. Holders must be registered first; eager creation is then allowed once
 * registration has been declared complete and while the state is Running. Destruction moves the
 * state to Stopping, and reenabling moves it back. Holders found still referenced at destruction
 * can be logged and remembered for a second report at exit.
 */
#include "drosk/Singleton.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <sstream>
#include <stdexcept>

#include "drosk/Diagnostics.h"
#include "drosk/logging/LogStreamProcessor.h"
#include "drosk/system/AtFork.h"

namespace drosk {

namespace detail {

void singletonLogError(const std::string& text) { DROSK_LOG(ERR) << text; }

namespace {

// The types of the instances reported leaked; reported once more when the
// process exits.
class FatalHelper {
 public:
  // The logger registry releases its handlers at exit in the reverse order
  // of first use: made first, it is still writing when this reports.
  FatalHelper() { LoggerRegistry::get(); }
  ~FatalHelper() {
    // The temporary lock ends with this statement, so logging runs without it.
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
  Synchronized<std::vector<TypeDescriptor>> leaked_;
};

// Made before any registry registers its destruction at exit, so that it is
// destroyed after all of them have run.
FatalHelper& fatalHelper() {
  static FatalHelper helper;
  return helper;
}

}  // namespace

void singletonWarnDestroyInstanceLeak(const TypeDescriptor& type, const void* instance) {
  std::ostringstream text;
  text << "Singleton of type " << type.name() << " is still referenced when destroyInstances runs; raw pointer "
       << instance
       << ". Another singleton probably holds a shared_ptr to it, so this instance is leaked even if that "
          "reference goes away later. Declare the dependencies between these singletons.";
  singletonLogError(text.str());
  fatalHelper().add(type);
}

void singletonPrintDestructionStackTrace(const TypeDescriptor& type) {
  singletonLogError("Singleton " + type.name() + " was released.\nStacktrace:\n(not available)");
}

std::vector<TypeDescriptor> singletonLeakedTypes() { return fatalHelper().snapshot(); }

}  // namespace detail

SingletonRegistry::SingletonRegistry(Type type) : type_(type) {}

SingletonRegistry::SingletonRegistry(Type type, bool processWide) : type_(type) {
  // Only a process-wide registry installs fork and exit hooks; any other relies on its destructor
  // alone.
  if (!processWide) return;
  // Instances inherited by a forked child are marked, so that their first
  // use there is reported.
  ForkHooks::registerHandler(
      this, [] { return true; }, [] {},
      [this] {
        // The holder pointers are copied out so that the map's read lock is released before any
        // holder runs its fork step.
        for (auto* h : singletons_.withRLock([](const HolderMap& m) {
               std::vector<detail::SingletonHolderBase*> v;
               for (auto& entry : m) v.push_back(entry.second);
               return v;
             }))
          h->inChildAfterFork();
      });
  detail::fatalHelper();
  // atexit takes a plain function pointer, so the lambda cannot capture and reaches the registry
  // through this static.
  static SingletonRegistry* self = this;
  std::atexit([] { self->destroyInstances(); });
}

SingletonRegistry::~SingletonRegistry() { destroyInstances(); }

void SingletonRegistry::registerSingleton(detail::SingletonHolderBase* holder) {
  // Late registration in an Enforcing registry is logged but still goes ahead.
  if (registrationComplete_ && type_ == Type::Enforcing)
    detail::singletonLogError("Registering singleton after finishRegistration().");
  auto m = singletons_.wlock();
  // A second holder for the same type throws, and the first one stays in the map.
  if (!m->emplace(holder->type(), holder).second)
    throw std::logic_error("Check failed: singletons->emplace(entry->type(), entry).second, in drosk/Singleton");
}

void SingletonRegistry::addEagerInitSingleton(detail::SingletonHolderBase* holder) {
  // The holder's type must already be in the map, so registerSingleton comes before this call.
  if (!singletons_.rlock()->count(holder->type()))
    throw std::logic_error("Check failed: singletons_.rlock()->count(entry->type()), in drosk/Singleton");
  eager_.wlock()->push_back(holder);
}

void SingletonRegistry::addEagerInitOnReenableSingleton(detail::SingletonHolderBase* holder) {
  if (!singletons_.rlock()->count(holder->type()))
    throw std::logic_error("Check failed: singletons_.rlock()->count(entry->type()), in drosk/Singleton");
  eagerOnReenable_.wlock()->push_back(holder);
}

void SingletonRegistry::registrationComplete() {
  if (registrationComplete_) return;
  // An Enforcing registry refuses instances made too early: if one is live this throws and the
  // flag stays false, so doEagerInit keeps failing too.
  if (type_ == Type::Enforcing) {
    auto m = singletons_.rlock();
    for (auto& [type, holder] : *m)
      if (holder->hasLiveInstance())
        throw std::runtime_error("Singleton " + type.name() + " created before registration was complete.");
  }
  registrationComplete_ = true;
}

void SingletonRegistry::doEagerInit() {
  {
    // Held only for the check, so creation below runs without the state lock.
    std::shared_lock g(stateMutex_);
    if (state_ != State::Running || !registrationComplete_)
      throw std::logic_error("finishRegistration() not yet called");
  }
  // Iterating over a copy leaves the list unlocked while createInstance runs, which may take a
  // while or come back into the registry.
  for (auto* h : eager_.copy()) h->createInstance();
}

void SingletonRegistry::noteCreated(const detail::TypeDescriptor& type) { creationOrder_.wlock()->push_back(type); }

std::vector<std::string> SingletonRegistry::creationOrderNames() const {
  std::vector<std::string> names;
  for (auto& t : creationOrder_.copy()) names.push_back(t.name());
  return names;
}

void SingletonRegistry::destroyInstances() {
  std::unique_lock g(stateMutex_);
  state_ = State::Stopping;
  // Released before destruction starts, so a destructor that needs the state lock does not
  // deadlock on it.
  g.unlock();
  destroyInstancesLocked();
}

void SingletonRegistry::destroyInstancesLocked() {
  auto order = creationOrder_.copy();
  const auto map = singletons_.copy();
  // Later instances may depend on earlier ones: if A was made and then B, the order is [A, B] and
  // B goes first. Each recorded type must be registered, or at() throws.
  for (auto it = order.rbegin(); it != order.rend(); ++it) map.at(*it)->destroyInstance();
  // Clearing the order makes a repeated call, such as the destructor's, destroy nothing unless
  // something was created in between.
  creationOrder_.wlock()->clear();
}

void SingletonRegistry::reenableInstances() {
  {
    std::unique_lock g(stateMutex_);
    state_ = State::Running;
  }
  for (auto* h : eagerOnReenable_.copy()) h->createInstance();
}

void SingletonRegistry::addToShutdownLog(const std::string& line) {
  const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  shutdownLog_.wlock()->push_back(fmt::format("{:%T} {}", now, line));
}

}  // namespace drosk
