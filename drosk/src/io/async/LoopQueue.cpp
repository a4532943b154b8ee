#include "LoopQueue.h"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

#include "io/SystemSeam.h"
#include "drosk/Diagnostics.h"
#include "drosk/Exception.h"
#include "drosk/SystemError.h"
#include "drosk/system/AtFork.h"

namespace drosk {

IoLoopAtomicNotificationQueue::IoLoopAtomicNotificationQueue(IoLoop& loop)
    : EventHandler(nullptr, -1), loop_(loop), pid_(io_detail::processId()), runner_(loop) {
  // Both ends close-on-exec and non-blocking from the start, so no child
  // started by another thread meanwhile inherits them.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    throwSystemError("Failed to create pipe for AtomicNotificationQueue");
  }
  pipeRead_ = fds[0];
  pipeWrite_ = fds[1];
}

IoLoopAtomicNotificationQueue::~IoLoopAtomicNotificationQueue() {
  // Tasks left over are destroyed (each under its own request context)
  // without running.
  for (;;) {
    const bool took = queue_.drive([](IoLoop::Func&& f) {
      IoLoop::Func discard = std::move(f);
      return AtomicNotificationQueueTaskStatus::DISCARD;
    });
    if (!took && armed_) ++consumerDisarmedCount_;
    armed_ = false;
    if (!took) break;
  }
  unregisterHandler();
  if (io_detail::processId() == pid_) {
    while (writesObserved_ < successfulArmCount_ + writesLocal_ - consumerDisarmedCount_) {
      const std::int64_t before = writesObserved_;
      drainFd();
      if (writesObserved_ == before) break;  // nothing more will arrive
    }
  }
  ::close(pipeRead_);
  ::close(pipeWrite_);
  pipeRead_ = pipeWrite_ = -1;
  cancelLoopCallback();
}

void IoLoopAtomicNotificationQueue::putMessage(std::shared_ptr<RequestContext> ctx, IoLoop::Func f) {
  if (queue_.push(std::move(ctx), std::move(f))) notifyFd();
}

void IoLoopAtomicNotificationQueue::putMessageCounted(std::shared_ptr<RequestContext> ctx, IoLoop::Func f) {
  if (queue_.pushUncounted(std::move(ctx), std::move(f))) notifyFd();
}

void IoLoopAtomicNotificationQueue::startConsuming(bool internal) {
  initHandler(&loop_, pipeRead_);
  consuming_ = true;
  internal_ = internal;
  const std::uint16_t events = kEventRead | kEventPersist;
  if (!(internal ? registerInternalHandler(events) : registerHandler(events))) {
    throwSystemError("failed to register AtomicNotificationQueue handler");
  }
  ++writesLocal_;
  notifyFd();
}

void IoLoopAtomicNotificationQueue::stopConsuming() {
  consuming_ = false;
  cancelLoopCallback();
  unregisterHandler();
  detachIoLoop();
}

void IoLoopAtomicNotificationQueue::renewInForkedChild() noexcept {
  const bool consuming = consuming_;
  if (consuming) {
    consuming_ = false;
    unregisterHandler();
    detachIoLoop();
  }
  // Nothing here may log: the fork still holds the logger's locks.
  const auto tellLater = [this](const char* what, int error) noexcept {
    forkChildFailure_ = what;
    forkChildErrno_ = error;
    detail::ForkAwareLock::afterForkChildStep(
        [](void* self) noexcept {
          auto* queue = static_cast<IoLoopAtomicNotificationQueue*>(self);
          if (queue->forkChildErrno_ != 0)
            io_detail::logError(queue->forkChildFailure_, ", errno ", queue->forkChildErrno_);
          else
            io_detail::logError(queue->forkChildFailure_);
        },
        this);
  };
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    // The queue stays the parent's: the child ends at its first use.
    tellLater("IoLoop: no pipe for the forked child's queue", errno);
    return;
  }
  ::close(pipeRead_);
  ::close(pipeWrite_);
  pipeRead_ = fds[0];
  pipeWrite_ = fds[1];
  pid_ = int(::getpid());  // the cached id may still be the parent's here
  // The parent's bytes stay in its pipe; count afresh. A consumer armed
  // before the fork is woken by the next producer's byte, which the
  // counts need not expect.
  successfulArmCount_ = consumerDisarmedCount_ = writesObserved_ = writesLocal_ = 0;
  armed_ = false;
  if (!consuming) return;
  // As startConsuming, but the wake-up is written without the process
  // check: the cached process id is renewed by a later handler.
  initHandler(&loop_, pipeRead_);
  consuming_ = true;
  const std::uint16_t events = kEventRead | kEventPersist;
  if (!(internal_ ? registerInternalHandler(events) : registerHandler(events))) {
    tellLater("IoLoop: the forked child's queue could not be watched", 0);
    return;
  }
  ++writesLocal_;
  const std::uint8_t one = 1;
  while (::write(pipeWrite_, &one, 1) < 0 && errno == EINTR) {
  }
}

void IoLoopAtomicNotificationQueue::execute() {
  drainFd();
  const bool took = queue_.drive(runner_);
  if (!took && armed_) ++consumerDisarmedCount_;
  armed_ = false;
  loop_.runInLoop(static_cast<IoLoop::LoopCallback*>(this), false, nullptr);
}

void IoLoopAtomicNotificationQueue::drain() {
  for (;;) {
    const bool took = queue_.drive(runner_);
    if (!took && armed_) ++consumerDisarmedCount_;
    armed_ = false;
    if (!took) break;
  }
}

void IoLoopAtomicNotificationQueue::runLoopCallback() {
  if (!consuming_) return;
  if (queue_.arm()) {
    armed_ = true;
    ++successfulArmCount_;
  } else {
    activateEvent();
  }
}

void IoLoopAtomicNotificationQueue::activateEvent() {
  if (!getLoopEvent().eb_event_active(EV_READ)) {
    ++writesLocal_;
    notifyFd();
  }
}

void IoLoopAtomicNotificationQueue::checkPid() const {
  const int now = io_detail::processId();
  if (now != pid_) {
    // A queue used in a forked child: its pipe and tasks are the parent's.
    drosk::detail::terminate_raising_<std::runtime_error>(to<std::string>("Pid mismatch. Pid = ", now, ". Expecting ", pid_));
  }
}

void IoLoopAtomicNotificationQueue::notifyFd() {
  checkPid();
  const std::uint8_t one = 1;
  ssize_t n;
  do {
    n = ::write(pipeWrite_, &one, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) throwSystemError("failed to signal AtomicNotificationQueue after write");
}

void IoLoopAtomicNotificationQueue::drainFd() {
  checkPid();
  std::uint8_t buf[8];
  for (;;) {
    const ssize_t n = ::read(pipeRead_, buf, sizeof buf);
    if (n > 0) {
      writesObserved_ += n;
      continue;
    }
    const int err = errno;
    if (n < 0 && err == EINTR) continue;
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return;
    io_detail::checkFailed("result == -1 && (errno_ == EAGAIN || errno_ == EWOULDBLOCK) result = ", n,
                           "; errno = ", n < 0 ? err : 0);
  }
}

}  // namespace drosk
