// A facade over a loop with a lifetime of its own: work and timeouts run on
// the real loop, but it keeps its own keep-alive count and on-destruction
// callbacks, and its destruction completes only after everything posted
// through it has run. A loop makes at most one (IoLoop::getVirtualIoLoop)
// and destroys it first when it is itself destroyed; an idle one does not
// keep the loop running.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <shared_mutex>

#include "drosk/io/async/IoLoop.h"
#include "drosk/synchronization/ForkAwareMutex.h"

namespace drosk {

// An executor too, so it can be handed out wherever the loop itself is: work
// added through it, and keep-alive tokens taken on it, delay its destruction.
class VirtualIoLoop : public TimeoutManager, public SequencedExecutor {
 public:
  using Func = IoLoop::Func;

  explicit VirtualIoLoop(IoLoop& loop);
  // Waits until everything posted through it has run, unless destroy()
  // already handed out the completion. Fatal on the running loop thread in
  // that case (it would wait for itself).
  ~VirtualIoLoop() override;
  VirtualIoLoop(const VirtualIoLoop&) = delete;
  VirtualIoLoop& operator=(const VirtualIoLoop&) = delete;

  IoLoop& getIoLoop() noexcept { return *loop_; }

  // Any thread.
  void runOnDestruction(IoLoop::OnDestructionCallback& callback);
  void runOnDestruction(Func f);
  void runInIoLoopThread(Func f);
  void add(Func f) override { runInIoLoopThread(std::move(f)); }
  bool keepAliveAcquire() noexcept override;
  void keepAliveRelease() override;
  std::int64_t keepAliveCount() const noexcept { return count_.load(std::memory_order_acquire); }
  // Drops its self-reference; the future is ready once destruction finished
  // on the loop thread.
  std::future<void> destroy();

  void attachTimeoutManager(IoTimeout* obj, InternalEnum internal) override {
    loop_->attachTimeoutManager(obj, internal);
  }
  void detachTimeoutManager(IoTimeout* obj) override { loop_->detachTimeoutManager(obj); }
  bool scheduleTimeout(IoTimeout* obj, TimeoutDuration timeout) override { return loop_->scheduleTimeout(obj, timeout); }
  void cancelTimeout(IoTimeout* obj) override { loop_->cancelTimeout(obj); }
  void bumpHandlingTime() override { loop_->bumpHandlingTime(); }
  bool isInTimeoutManagerThread() override { return loop_->isInIoLoopThread(); }

 private:
  void destroyImpl() noexcept;
  void releaseLoopToken();

  IoLoop* loop_;
  std::atomic<bool> loopTokenHeld_;
  bool loopTokenMarked_;  // the loop's mark when the token was taken
  std::atomic<std::int64_t> count_{1};
  std::promise<void> promise_;
  std::future<void> future_;
  bool selfTokenHeld_ = true;
  IoLoop::OnDestructionList onDestruction_;
  // Held only to link, unlink or move callbacks (never while one runs), so
  // a fork takes it: a child never finds the list half-linked.
  ShortForkAwareSharedMutex onDestructionMutex_;
};

}  // namespace drosk
