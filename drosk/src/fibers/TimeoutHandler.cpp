/*
 * Bounds a fiber's wait on a Baton: wait gives the handler a callback and the current scheduler,
 * scheduleTimeout arms that scheduler's timer, and expiry posts the baton with kTimeout.
 */
#include "drosk/fibers/TimeoutHandler.h"

#include <stdexcept>

#include "drosk/fibers/FiberScheduler.h"

namespace drosk::fibers {

void Baton::TimeoutHandler::scheduleTimeout(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return;
  FiberScheduler* manager = fiberManager_ ? fiberManager_ : FiberScheduler::getCurrentFiberScheduler();
  TimerWheel* timer = manager ? manager->loopController().timer() : nullptr;
  if (timer == nullptr) {
    throw std::logic_error("Baton::TimeoutHandler::scheduleTimeout() needs a fiber manager with a timer");
  }
  timer->scheduleTimeout(this, timeout);
}

void Baton::TimeoutHandler::timeoutExpired() noexcept {
  if (timeoutFunc_) timeoutFunc_();
}

void Baton::wait(TimeoutHandler& handler) {
  handler.timeoutFunc_ = [this] {
    // If try_wait succeeds, the baton was posted already and the timeout changes nothing.
    if (!try_wait()) postHelper(kTimeout);
  };
  handler.fiberManager_ = FiberScheduler::getCurrentFiberScheduler();
  wait();
  // The callback captures this baton, so it must not fire after wait returns.
  handler.cancelTimeout();
}

}  // namespace drosk::fibers
