#include "drosk/io/async/VirtualIoLoop.h"

#include <exception>

#include "FunctionCallbacks.h"
#include "drosk/Diagnostics.h"

namespace drosk {

namespace {

// One keep-alive on a virtual loop, released when the task holding it is
// destroyed (after it ran).
class VirtualKeepAlive {
 public:
  explicit VirtualKeepAlive(VirtualIoLoop* loop) : loop_(loop) {}
  VirtualKeepAlive(VirtualKeepAlive&& other) noexcept : loop_(std::exchange(other.loop_, nullptr)) {}
  VirtualKeepAlive& operator=(VirtualKeepAlive&&) = delete;
  ~VirtualKeepAlive() {
    if (loop_ != nullptr) loop_->keepAliveRelease();
  }

 private:
  VirtualIoLoop* loop_;
};

}  // namespace

VirtualIoLoop& IoLoop::getVirtualIoLoop() {
  // The loop reaches its virtual loop through these, so that the loop's
  // own source needs none of this file.
  static constexpr VirtualLoopOps kOps{
      [](VirtualIoLoop& loop) { return loop.destroy(); },
      [](const VirtualIoLoop& loop) noexcept { return loop.keepAliveCount(); },
      [](VirtualIoLoop* loop) noexcept { delete loop; },
  };
  std::call_once(virtualLoopOnce_, [this] {
    virtualLoopOps_ = &kOps;
    virtualLoop_.store(new VirtualIoLoop(*this), std::memory_order_release);
  });
  return *virtualLoop_.load(std::memory_order_acquire);
}

VirtualIoLoop::VirtualIoLoop(IoLoop& loop)
    : loop_(&loop), loopTokenHeld_(loop.keepAliveAcquire()), loopTokenMarked_(loop.keepAliveMarked()) {
  future_ = promise_.get_future();
}

VirtualIoLoop::~VirtualIoLoop() {
  if (future_.valid()) {
    DROSK_SAFE_CHECK(!loop_->inRunningIoLoopThread(), "!evb_->inRunningIoLoopThread()");
    destroy().get();
  }
  releaseLoopToken();
}

void VirtualIoLoop::releaseLoopToken() {
  if (!loopTokenHeld_.exchange(false)) return;
  if (loopTokenMarked_) loop_->keepAliveReleaseMarked();
  else loop_->keepAliveRelease();
}

void VirtualIoLoop::runOnDestruction(IoLoop::OnDestructionCallback& callback) {
  callback.schedule(
      [this](IoLoop::OnDestructionCallback& c) {
        std::unique_lock lock(onDestructionMutex_);
        onDestruction_.push_back(c);
      },
      [this](IoLoop::OnDestructionCallback& c) {
        std::unique_lock lock(onDestructionMutex_);
        c.hook_.unlink();
      });
}

void VirtualIoLoop::runOnDestruction(Func f) { runOnDestruction(*new FunctionOnDestructionCallback(std::move(f))); }

void VirtualIoLoop::runInIoLoopThread(Func f) {
  keepAliveAcquire();
  loop_->runInIoLoopThread([token = VirtualKeepAlive(this), fn = std::move(f)]() mutable { fn(); });
}

bool VirtualIoLoop::keepAliveAcquire() noexcept {
  count_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void VirtualIoLoop::keepAliveRelease() {
  const std::int64_t before = count_.fetch_sub(1, std::memory_order_acq_rel);
  if (before == 2 && !loop_->inRunningIoLoopThread()) {
    // Only the self-reference is left, which must not hold the loop open: a
    // loop blocked on this token is woken so that it notices.
    loop_->runInIoLoopThreadAlwaysEnqueue([] {});
    return;
  }
  if (before != 1) return;
  if (loop_->inRunningIoLoopThread()) destroyImpl();
  else loop_->runInIoLoopThreadAlwaysEnqueue([this] { destroyImpl(); });
}

std::future<void> VirtualIoLoop::destroy() {
  std::future<void> done = std::move(future_);
  if (std::exchange(selfTokenHeld_, false)) keepAliveRelease();
  return done;
}

void VirtualIoLoop::destroyImpl() noexcept {
  // Every step runs whatever an earlier one threw; the first exception goes
  // to the destruction future in place of the value.
  std::exception_ptr failure;
  auto step = [&failure](auto&& f) noexcept {
    try {
      f();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  };
  step([this] { clearCallbackTimeouts(); });
  for (;;) {
    {
      std::shared_lock lock(onDestructionMutex_);
      if (onDestruction_.empty()) break;
    }
    IoLoop::OnDestructionList local;
    {
      std::unique_lock lock(onDestructionMutex_);
      local.swap(onDestruction_);
    }
    for (;;) {
      IoLoop::OnDestructionCallback* cb;
      {
        std::unique_lock lock(onDestructionMutex_);
        if (local.empty()) break;
        cb = &local.front();
        local.pop_front();
      }
      step([cb] { cb->runCallback(); });
    }
  }
  step([this] { releaseLoopToken(); });
  step([this, &failure] {
    if (failure)
      promise_.set_exception(failure);
    else
      promise_.set_value();
  });
}

}  // namespace drosk
