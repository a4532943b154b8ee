/*
 * Connects one-shot timeouts to a TimeoutManager through libevent events, and builds delayed
 * function calls on top of them. An IoTimeout stores the request context and asks its manager to
 * schedule it; libevent later enters through libeventCallback, which installs that context and
 * calls timeoutExpired(). runAfterDelay() wraps a function in a heap-allocated timeout, which the
 * manager's list tracks until it fires or the list is cleared. Scheduling fails without a manager,
 * and a timeout must be unscheduled before its manager is detached.
 */
#include "drosk/io/async/IoTimeout.h"
#include "drosk/io/async/TimeoutManager.h"
#include "drosk/io/async/TimerWheel.h"

#include <typeinfo>

#include "io/SystemSeam.h"
#include "drosk/Demangle.h"
#include "drosk/Diagnostics.h"
#include "drosk/SystemError.h"
#include "drosk/io/async/IoLoop.h"

namespace drosk {

// One runAfterDelay function: a timeout that runs it once and deletes
// itself; deleting it cancels its event and unlinks it.
struct TimeoutManager::CallbackTimeouts {
  class CallbackTimeout final : public IoTimeout {
   public:
    CallbackTimeout(TimeoutManager* manager, InternalEnum internal, Function<void()> f)
        : IoTimeout(manager, internal), f_(std::move(f)) {}

    void timeoutExpired() noexcept override {
      // timeoutExpired() is noexcept, so an exception escaping f_ would terminate the process; it
      // is logged instead, and the object is still deleted.
      try {
        f_();
      } catch (const std::exception& e) {
        io_detail::logError("TimeoutManager::runAfterDelay() callback threw ", demangle(typeid(e).name()).c_str(),
                            " exception: ", e.what());
      } catch (...) {
        io_detail::logError("TimeoutManager::runAfterDelay() callback threw ", "non-exception type");
      }
      delete this;
    }

    boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> hook;

   private:
    Function<void()> f_;
  };

  using List = boost::intrusive::list<
      CallbackTimeout,
      boost::intrusive::member_hook<CallbackTimeout, decltype(CallbackTimeout::hook), &CallbackTimeout::hook>,
      boost::intrusive::constant_time_size<false>>;

  ~CallbackTimeouts() { clear(); }
  // The auto-unlink hook takes each deleted element out of the list, which is what moves this loop
  // forward.
  void clear() {
    while (!list.empty()) delete &list.front();
  }

  List list;
};

TimeoutManager::TimeoutManager() : cbTimeouts_(std::make_unique<CallbackTimeouts>()) {}

TimeoutManager::~TimeoutManager() { clearCallbackTimeouts(); }

bool TimeoutManager::scheduleTimeoutHighRes(IoTimeout* obj, HighResTimeoutDuration timeout) {
  // Rounds up so that the timeout does not fire early: 1500 gives 2499 / 1000 = 2, 1000 stays 1
  // and 0 stays 0.
  const auto ms = TimeoutDuration((timeout.count() + 999) / 1000);
  return scheduleTimeout(obj, ms);
}

void TimeoutManager::runAfterDelay(Function<void()> f, std::uint32_t ms, InternalEnum internal) {
  if (!tryRunAfterDelay(std::move(f), ms, internal)) {
    throwSystemError("error in TimeoutManager::runAfterDelay(), failed to schedule timeout");
  }
}

bool TimeoutManager::tryRunAfterDelay(Function<void()> f, std::uint32_t ms, InternalEnum internal) {
  // The list is gone once clearCallbackTimeouts() has run, so later requests are refused.
  if (!cbTimeouts_) return false;
  auto* timeout = new CallbackTimeouts::CallbackTimeout(this, internal, std::move(f));
  if (!timeout->scheduleTimeout(ms, RequestContext::saveContext())) {
    delete timeout;
    return false;
  }
  // Linked only after scheduling succeeded; from here the list or the expiry deletes the timeout.
  cbTimeouts_->list.push_back(*timeout);
  return true;
}

void TimeoutManager::clearCallbackTimeouts() {
  if (cbTimeouts_) {
    cbTimeouts_->clear();
    cbTimeouts_.reset();
  }
}

// The event keeps this object's address as its callback argument, so the object must not move
// while scheduled.
IoTimeout::IoTimeout() {
  ::event_set(event_.getEvent(), -1, EV_TIMEOUT, &IoTimeout::libeventCallback, this);
}

IoTimeout::IoTimeout(TimeoutManager* manager, InternalEnum internal) : IoTimeout() {
  attachTimeoutManager(manager, internal);
}

IoTimeout::IoTimeout(IoLoop* loop, InternalEnum internal) : IoTimeout() { attachIoLoop(loop, internal); }

IoTimeout::~IoTimeout() {
  cancelTimeout();
  // cancelTimeout() drops the context only when the timeout was scheduled; this also covers one
  // left by a failed schedule.
  context_.reset();
}

bool IoTimeout::scheduleTimeout(std::uint32_t ms, std::shared_ptr<RequestContext> ctx) {
  return scheduleTimeout(TimeoutManager::TimeoutDuration(ms), std::move(ctx));
}

bool IoTimeout::scheduleTimeout(TimeoutManager::TimeoutDuration ms, std::shared_ptr<RequestContext> ctx) {
  context_ = std::move(ctx);
  return manager_ != nullptr && manager_->scheduleTimeout(this, ms);
}

bool IoTimeout::scheduleTimeoutHighRes(TimeoutManager::HighResTimeoutDuration us,
                                       std::shared_ptr<RequestContext> ctx) {
  context_ = std::move(ctx);
  return manager_ != nullptr && manager_->scheduleTimeoutHighRes(this, us);
}

void IoTimeout::cancelTimeout() {
  if (isScheduled() && manager_ != nullptr) {
    manager_->cancelTimeout(this);
    context_.reset();
  }
}

void IoTimeout::attachTimeoutManager(TimeoutManager* manager, InternalEnum internal) {
  manager_ = manager;
  if (manager_ != nullptr) manager_->attachTimeoutManager(this, internal);
}

void IoTimeout::attachIoLoop(IoLoop* loop, InternalEnum internal) { attachTimeoutManager(loop, internal); }

void IoTimeout::detachTimeoutManager() {
  DROSK_SAFE_CHECK(!isScheduled(), "detachIoLoop() called on scheduled timeout; aborting");
  if (manager_ != nullptr) {
    manager_->detachTimeoutManager(this);
    manager_ = nullptr;
  }
}

bool IoTimeout::isTimeoutEvent(const event& ev) noexcept {
  return ::event_get_callback(&ev) == &IoTimeout::libeventCallback;
}

// The context is moved onto the stack, so it outlives a timeout that deletes itself in its
// callback.
void IoTimeout::libeventCallback(evutil_socket_t, short, void* arg) {
  auto* timeout = static_cast<IoTimeout*>(arg);
  if (timeout->manager_ != nullptr) timeout->manager_->bumpHandlingTime();
  // The timeout may be destroyed by its own callback: nothing of it is
  // touched after the call.
  RequestContextScopeGuard guard(std::move(timeout->context_));
  timeout->timeoutExpired();
}

namespace detail {
void logTimerWheelException(const std::exception_ptr& e) noexcept {
  try {
    // Rethrowing is how the stored exception's type is recovered; e must not be null.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    io_detail::logError("TimerWheelBase timeout callback threw unhandled ", demangle(typeid(ex).name()).c_str(), ": ",
                        ex.what());
  } catch (...) {
    io_detail::logError("TimerWheelBase timeout callback threw unhandled ", "non-exception type");
  }
}
}  // namespace detail

}  // namespace drosk
