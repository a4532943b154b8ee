// The owner of timeouts on a loop, and its one-shot function timeouts.
//
// A TimeoutManager binds IoTimeout events to its event library and
// schedules and cancels them. Everything runs on the thread that drives the
// manager's loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "drosk/Function.h"

namespace drosk {

class IoTimeout;

class TimeoutManager {
 public:
  using TimeoutDuration = std::chrono::milliseconds;
  using HighResTimeoutDuration = std::chrono::microseconds;

  // INTERNAL: the timeout alone does not keep the loop running.
  enum class InternalEnum { INTERNAL = 0, NORMAL = 1 };

  TimeoutManager();
  virtual ~TimeoutManager();

  virtual void attachTimeoutManager(IoTimeout* obj, InternalEnum internal) = 0;
  virtual void detachTimeoutManager(IoTimeout* obj) = 0;
  virtual bool scheduleTimeout(IoTimeout* obj, TimeoutDuration timeout) = 0;
  // Rounds up to whole milliseconds unless a manager does better.
  virtual bool scheduleTimeoutHighRes(IoTimeout* obj, HighResTimeoutDuration timeout);
  virtual void cancelTimeout(IoTimeout* obj) = 0;
  virtual void bumpHandlingTime() = 0;
  virtual bool isInTimeoutManagerThread() = 0;

  // Runs f once after ms milliseconds under the caller's request context.
  // Throws std::system_error when the timeout cannot be scheduled.
  void runAfterDelay(Function<void()> f, std::uint32_t ms, InternalEnum internal = InternalEnum::NORMAL);
  // The same, returning false instead of throwing (also once the manager
  // has dropped its function timeouts).
  bool tryRunAfterDelay(Function<void()> f, std::uint32_t ms, InternalEnum internal = InternalEnum::NORMAL);

 protected:
  // Deletes every pending function timeout without running it; later
  // runAfterDelay calls fail.
  void clearCallbackTimeouts();

 private:
  struct CallbackTimeouts;
  std::unique_ptr<CallbackTimeouts> cbTimeouts_;
};

}  // namespace drosk
