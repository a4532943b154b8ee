// Instrumentation that watches the callbacks an event loop or a fiber
// manager runs: each observer hears when one starts and when it stops.
// Lists are walked and changed only on the thread that owns them; they do
// not own their observers.
#pragma once

#include <boost/intrusive/list.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace drosk {

class ExecutionObserver
    : public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  enum class CallbackType : std::uint8_t {
    Event = 0,     // an I/O event handler's callback
    Loop = 1,      // a loop callback of the event base
    NotificationQueue = 2,  // a function queued to run on the loop's thread
  };

  virtual ~ExecutionObserver() = default;
  virtual void notifyStart(std::uintptr_t id, CallbackType type) noexcept = 0;
  virtual void notifyStop(std::uintptr_t id, CallbackType type) noexcept = 0;
};

using ExecutionObserverList =
    boost::intrusive::list<ExecutionObserver, boost::intrusive::constant_time_size<false>>;

// Brackets one callback: start on construction, stop on destruction, to
// every observer of the list from first to last.
class ExecutionObserverScopeGuard {
 public:
  ExecutionObserverScopeGuard(ExecutionObserverList* list, const void* id,
                              ExecutionObserver::CallbackType type) noexcept
      : list_(list), id_(reinterpret_cast<std::uintptr_t>(id)), type_(type) {
    for (auto& o : *list_) o.notifyStart(id_, type_);
  }
  ~ExecutionObserverScopeGuard() {
    for (auto& o : *list_) o.notifyStop(id_, type_);
  }
  ExecutionObserverScopeGuard(const ExecutionObserverScopeGuard&) = delete;
  ExecutionObserverScopeGuard& operator=(const ExecutionObserverScopeGuard&) = delete;

 private:
  ExecutionObserverList* list_;
  std::uintptr_t id_;
  ExecutionObserver::CallbackType type_;
};

class WorkerProvider;

// The hook for observing executor queues; this system offers none.
class QueueObserverFactory {
 public:
  virtual ~QueueObserverFactory() = default;
  static std::unique_ptr<QueueObserverFactory> make(const std::string& context, std::uint64_t numPriorities,
                                                    WorkerProvider* workerProvider = nullptr) {
    (void)context;
    (void)numPriorities;
    (void)workerProvider;
    return nullptr;
  }
};

}  // namespace drosk
