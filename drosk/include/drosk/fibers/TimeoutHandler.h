// The time-out of a fiber baton wait: a callback on the wheel timer of the
// fiber manager's loop controller that, when it fires before the baton is
// posted, posts it with the timed-out state and so wakes the waiter.
//
//   Baton::TimeoutHandler handler;
//   ... arrange handler.scheduleTimeout(ms) once the wait has begun ...
//   baton.wait(handler);
#pragma once

#include <chrono>

#include "drosk/Function.h"
#include "drosk/fibers/Baton.h"
#include "drosk/io/async/TimerWheel.h"

namespace drosk::fibers {

class FiberScheduler;

class Baton::TimeoutHandler final : public TimerWheel::Callback {
 public:
  TimeoutHandler() = default;

  // Arms the time-out on the timer of the fiber manager that waits (or, before
  // a wait, of the calling thread's). A time-out of 0 or less never fires:
  // nothing is armed. Throws std::logic_error when there is no such manager
  // or its loop controller has no timer.
  void scheduleTimeout(std::chrono::milliseconds timeout);

  void timeoutExpired() noexcept override;
  // A wheel that cancels everything does not end the wait.
  void callbackCanceled() noexcept override {}

 private:
  friend class Baton;
  Function<void()> timeoutFunc_;
  FiberScheduler* fiberManager_ = nullptr;
};

}  // namespace drosk::fibers
