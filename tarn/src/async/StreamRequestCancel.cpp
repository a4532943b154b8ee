#include "tarn/async/StreamRequestCancel.h"

#include <drosk/io/async/IoLoop.h>

#include <mutex>

namespace tarn {

void StreamRequestCancel::cancel() {
  std::unique_lock lock(mutex_);
  if (cancelled_) return;
  cancelled_ = true;
  if (!target_) return;
  drosk::IoLoop* loop = loop_;
  if (loop->isInIoLoopThread()) {
    lock.unlock();
    runOnLoop();
    return;
  }
  // The loop outlives the stream bound to it; the stream may end before
  // the job runs, which then finds nothing bound.
  loop->runInIoLoopThreadAlwaysEnqueue([self = shared_from_this()] { self->runOnLoop(); });
}

bool StreamRequestCancel::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool StreamRequestCancel::bind(drosk::IoLoop& loop, Target& target) {
  std::lock_guard lock(mutex_);
  if (cancelled_) return false;
  loop_ = &loop;
  target_ = &target;
  return true;
}

void StreamRequestCancel::unbind(Target& target) noexcept {
  std::lock_guard lock(mutex_);
  if (target_ != &target) return;
  target_ = nullptr;
  loop_ = nullptr;
}

void StreamRequestCancel::runOnLoop() {
  Target* target = nullptr;
  {
    std::lock_guard lock(mutex_);
    target = target_;
  }
  // On the loop a bound stream stays until this call ends it: it is
  // unbound only as it is destroyed, on this thread.
  if (target) target->cancelBeforeFirstResponse();
}

}  // namespace tarn
