// Checks that the peer of a Rivet connection still answers.
//
// Once started, the watcher sends a KEEPALIVE with the respond flag at once
// and then every timeout / 5 milliseconds (on the loop's wheel timer), and
// closes the transport (closeNow) at the first tick at which more than the
// timeout has passed since the last answer, a KEEPALIVE without the respond
// flag (or since the start). A SETUP frame handed to start() goes out in the
// same write, ahead of the first KEEPALIVE. A failed write stops the cycle.
// While the transport has not reported the last KEEPALIVE written, a tick
// sends none: a peer that does not read (and answers blindly) makes the
// watcher hold one frame, not one for each tick.
//
// The transport is not owned and must outlive the watcher (or be gone from
// it with stop()). The watcher is a delayed-destruction object: delete it
// with destroy(); destruction cancels a pending tick. It lives on its loop's
// thread; nothing is locked, except the process-wide rate limit of the
// "Slow Connection Detected" log (once per 1000 ms of wall-clock time).
// A timeout below 5 ms stops the process (interval 0 would spin).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "drosk/Function.h"
#include "drosk/io/IoChunk.h"
#include "drosk/io/async/IoLoop.h"
#include "drosk/io/async/IoTransport.h"
#include "drosk/io/async/TimerWheel.h"
#include "drosk/memory/GuardedDestruction.h"
#include "tarn/rivet/framing/Frames.h"

namespace tarn::rivet {

class KeepAliveWatcher : public drosk::TimerWheel::Callback,
                         public drosk::IoWriter::WriteCallback,
                         public virtual drosk::GuardedDestruction {
 public:
  // A monotonic clock in nanoseconds (the steady clock unless a test gives
  // its own).
  using Clock = drosk::Function<std::chrono::nanoseconds()>;

  KeepAliveWatcher(drosk::IoLoop* loop, drosk::IoTransport* transport, std::chrono::milliseconds timeout,
                   Clock clock = nullptr);

  void start(std::optional<SetupFrame> setup = std::nullopt);
  void stop();
  void detachIoLoop();
  void attachIoLoop(drosk::IoLoop* loop);

  // A KEEPALIVE frame received on stream 0 (without its length prefix).
  // Throws as the frame reader does for a malformed frame.
  void handleKeepaliveFrame(std::unique_ptr<drosk::IoChunk> frame);

  std::unique_ptr<drosk::IoChunk> makeKeepAliveFrame(std::optional<SetupFrame> setup);
  void sendKeepAliveFrame(std::optional<SetupFrame> setup);

  void timeoutExpired() noexcept override;
  void writeSuccess() noexcept override { writePending_ = false; }
  void writeErr(std::size_t bytesWritten, const drosk::IoSocketException& ex) noexcept override;

  bool isRunning() const noexcept { return running_; }
  bool hasClosed() const noexcept { return closed_; }
  std::chrono::milliseconds interval() const noexcept { return interval_; }

 protected:
  ~KeepAliveWatcher() override;

 private:
  void checkTimeoutToCloseOrSchedule();
  bool transportGood() const { return transport_ && transport_->good(); }
  std::chrono::nanoseconds now();

  bool running_ = false;
  drosk::IoLoop* loop_;
  drosk::IoTransport* transport_;
  std::chrono::milliseconds interval_;
  std::chrono::milliseconds timeout_;
  std::chrono::nanoseconds lastAnswer_{0};
  bool closed_ = false;
  bool warnedOfRespondFlag_ = false;
  // A KEEPALIVE written and not reported yet.
  bool writePending_ = false;
  Clock clock_;
};

}  // namespace tarn::rivet
