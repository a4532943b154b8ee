// One timer event bound to a timeout manager (usually a loop). Subclasses
// override timeoutExpired, which runs on the loop thread under the request
// context given when the timeout was scheduled. Not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "drosk/io/async/EventHandler.h"
#include "drosk/io/async/RequestContext.h"
#include "drosk/io/async/TimeoutManager.h"

namespace drosk {

class IoTimeout {
 public:
  using InternalEnum = TimeoutManager::InternalEnum;

  IoTimeout();
  explicit IoTimeout(TimeoutManager* manager, InternalEnum internal = InternalEnum::NORMAL);
  explicit IoTimeout(IoLoop* loop, InternalEnum internal = InternalEnum::NORMAL);
  virtual ~IoTimeout();
  IoTimeout(const IoTimeout&) = delete;
  IoTimeout& operator=(const IoTimeout&) = delete;

  virtual void timeoutExpired() noexcept = 0;

  // Replaces any earlier schedule. False (with an error log by the loop)
  // when the event library refuses the timer.
  bool scheduleTimeout(std::uint32_t ms, std::shared_ptr<RequestContext> ctx = nullptr);
  bool scheduleTimeout(TimeoutManager::TimeoutDuration ms, std::shared_ptr<RequestContext> ctx = nullptr);
  bool scheduleTimeoutHighRes(TimeoutManager::HighResTimeoutDuration us,
                              std::shared_ptr<RequestContext> ctx = nullptr);
  void cancelTimeout();
  bool isScheduled() const noexcept { return event_.isPending(); }

  void attachTimeoutManager(TimeoutManager* manager, InternalEnum internal = InternalEnum::NORMAL);
  void attachIoLoop(IoLoop* loop, InternalEnum internal = InternalEnum::NORMAL);
  // Fatal when the timeout is scheduled.
  void detachTimeoutManager();
  void detachIoLoop() { detachTimeoutManager(); }
  TimeoutManager* getTimeoutManager() const noexcept { return manager_; }

  IoLoopEvent& getEvent() noexcept { return event_; }
  // Whether ev is a timeout's event (as opposed to one added to a loop's
  // base by other code).
  static bool isTimeoutEvent(const event& ev) noexcept;

 private:
  static void libeventCallback(evutil_socket_t fd, short events, void* arg);

  IoLoopEvent event_;
  TimeoutManager* manager_ = nullptr;
  std::shared_ptr<RequestContext> context_;
};

}  // namespace drosk
