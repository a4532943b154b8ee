#include "tarn/rivet/client/KeepAliveWatcher.h"

#include <atomic>

#include "drosk/logging/LogStreamProcessor.h"

namespace tarn::rivet {

namespace {

// One process-wide slot, so that connections on different loops share the
// limit.
bool slowConnectionLogAllowed() {
  static std::atomic<std::int64_t> lastLogged{0};
  const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  std::int64_t last = lastLogged.load(std::memory_order_relaxed);
  while (last == 0 || nowMs - last >= 1000) {
    if (lastLogged.compare_exchange_weak(last, nowMs, std::memory_order_relaxed)) return true;
  }
  return false;
}

}  // namespace

KeepAliveWatcher::KeepAliveWatcher(drosk::IoLoop* loop, drosk::IoTransport* transport,
                                   std::chrono::milliseconds timeout, Clock clock)
    : loop_(loop), transport_(transport), interval_(timeout / 5), timeout_(timeout), clock_(std::move(clock)) {
  if (interval_.count() <= 0) {
    DROSK_LOG(FATAL) << "KeepAlive Timeout is too small to be meanlingful: " << timeout.count() << "ms!";
  }
}

KeepAliveWatcher::~KeepAliveWatcher() { cancelTimeout(); }

std::chrono::nanoseconds KeepAliveWatcher::now() {
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

void KeepAliveWatcher::start(std::optional<SetupFrame> setup) {
  if (running_ || !loop_) return;
  if (!transportGood()) return;
  running_ = true;
  lastAnswer_ = now();
  sendKeepAliveFrame(std::move(setup));
  checkTimeoutToCloseOrSchedule();
}

std::unique_ptr<drosk::IoChunk> KeepAliveWatcher::makeKeepAliveFrame(std::optional<SetupFrame> setup) {
  Serializer out;
  if (setup) std::move(*setup).serialize(out);
  KeepAliveFrame(Flags().respond(true), nullptr).serialize(out);
  return out.move();
}

void KeepAliveWatcher::sendKeepAliveFrame(std::optional<SetupFrame> setup) {
  DestructorGuard guard(this);
  if (writePending_ && !setup) return;
  // Set first: a write that goes out whole is reported inside writeChain.
  writePending_ = true;
  transport_->writeChain(this, makeKeepAliveFrame(std::move(setup)), drosk::WriteFlags::NONE);
}

void KeepAliveWatcher::checkTimeoutToCloseOrSchedule() {
  DestructorGuard guard(this);
  if (now() - lastAnswer_ > timeout_) {
    if (slowConnectionLogAllowed()) {
      DROSK_LOG(ERR) << "Slow Connection Detected, closing socket.";
    }
    closed_ = true;
    transport_->closeNow();
    return;
  }
  loop_->timer().scheduleTimeout(this, interval_);
}

void KeepAliveWatcher::timeoutExpired() noexcept {
  DestructorGuard guard(this);
  if (!transportGood() || !loop_) {
    stop();
    return;
  }
  checkTimeoutToCloseOrSchedule();
  if (!closed_) sendKeepAliveFrame(std::nullopt);
}

void KeepAliveWatcher::handleKeepaliveFrame(std::unique_ptr<drosk::IoChunk> frame) {
  KeepAliveFrame keepAlive(std::move(frame));
  if (keepAlive.flags().respond()) {
    // Said once for the connection: a peer that sends many must not flood
    // the log.
    if (!warnedOfRespondFlag_) {
      warnedOfRespondFlag_ = true;
      DROSK_LOG(WARN) << "Received Respond Flagged Keep Alive Frame, ignoring! (said once per connection)";
    }
    return;
  }
  lastAnswer_ = now();
}

void KeepAliveWatcher::stop() {
  const bool wasRunning = running_;
  running_ = false;
  if (wasRunning && isScheduled()) cancelTimeout();
}

void KeepAliveWatcher::detachIoLoop() {
  stop();
  loop_ = nullptr;
}

void KeepAliveWatcher::attachIoLoop(drosk::IoLoop* loop) {
  if (loop_) {
    DROSK_LOG(ERR) << "Attempted attach without detaching first!";
  }
  loop_ = loop;
  if (loop_ && !running_ && transportGood()) {
    running_ = true;
    lastAnswer_ = now();
    sendKeepAliveFrame(std::nullopt);
    checkTimeoutToCloseOrSchedule();
  }
}

void KeepAliveWatcher::writeErr(std::size_t, const drosk::IoSocketException&) noexcept {
  writePending_ = false;
  stop();
}

}  // namespace tarn::rivet
