// The loop's cross-thread queue: the notification queue bound to a loop
// through a close-on-exec, non-blocking pipe, a persistent read handler and
// an end-of-turn loop callback that re-arms it.
#pragma once

#include <cstdint>

#include "drosk/io/async/EventHandler.h"
#include "drosk/io/async/IoLoop.h"
#include "drosk/io/async/NotificationQueue.h"

namespace drosk {

class IoLoopAtomicNotificationQueue final : private IoLoop::LoopCallback, private EventHandler {
 public:
  using Queue = AtomicNotificationQueue<IoLoop::Func>;

  explicit IoLoopAtomicNotificationQueue(IoLoop& loop);
  ~IoLoopAtomicNotificationQueue() override;

  // Any thread.
  void putMessage(std::shared_ptr<RequestContext> ctx, IoLoop::Func f);
  // For producers that counted the push already.
  void putMessageCounted(std::shared_ptr<RequestContext> ctx, IoLoop::Func f);
  std::int64_t size() const noexcept { return queue_.size(); }
  bool empty() const noexcept { return queue_.empty(); }
  std::uint32_t getMaxReadAtOnce() const noexcept { return queue_.getMaxReadAtOnce(); }
  void setMaxReadAtOnce(std::uint32_t n) noexcept { queue_.setMaxReadAtOnce(n); }
  void countPush() noexcept { queue_.countPush(); }

  // Loop thread.
  void startConsuming(bool internal);
  void stopConsuming();
  void execute();
  void drain();
  // In a forked child, on its one thread, once the loop's event base is
  // the child's own: a pipe of the child's own replaces the parent's, so
  // that neither process takes the other's wake-ups. The tasks queued stay.
  void renewInForkedChild() noexcept;

 private:
  void runLoopCallback() override;
  void handlerReady(std::uint16_t) noexcept override { execute(); }
  void notifyFd();
  void drainFd();
  void activateEvent();
  void checkPid() const;

  IoLoop& loop_;
  int pipeRead_ = -1;
  int pipeWrite_ = -1;
  bool consuming_ = false;
  bool internal_ = true;
  int pid_;
  Queue queue_;
  IoLoop::FuncRunner runner_;
  std::int64_t successfulArmCount_ = 0;
  std::int64_t consumerDisarmedCount_ = 0;
  std::int64_t writesObserved_ = 0;
  std::int64_t writesLocal_ = 0;
  bool armed_ = false;
  // What went wrong in a forked child's renewal, told once the fork's
  // holds are released (a log line's site takes the logger's locks).
  const char* forkChildFailure_ = nullptr;
  int forkChildErrno_ = 0;
};

}  // namespace drosk
