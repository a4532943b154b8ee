#include "drosk/io/async/EventHandler.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "SystemSeam.h"
#include "drosk/io/async/IoLoop.h"

namespace drosk {

namespace {

class IoLoopBackend final : public IoLoopBackendBase {
 public:
  IoLoopBackend(event_base* base, int napiId) : base_(base), napiId_(napiId) {
    if (base_ == nullptr) base_ = ::event_base_new();
    if (base_ == nullptr) throw std::bad_alloc();
  }
  ~IoLoopBackend() override { ::event_base_free(base_); }

  int getNapiId() const override { return napiId_; }
  event_base* getIoLoop() override { return base_; }
  int eb_event_base_loop(int flags) override { return ::event_base_loop(base_, flags); }
  int eb_event_base_loopbreak() override { return ::event_base_loopbreak(base_); }
  int eb_event_add(event& ev, const timeval* timeout) override { return ::event_add(&ev, timeout); }
  int eb_event_del(event& ev) override { return ::event_del(&ev); }
  bool eb_event_active(event& ev, int res) override {
    ::event_active(&ev, res, 1);
    return true;
  }
  bool setEdgeTriggered(event&) override { return false; }

 private:
  event_base* base_;
  int napiId_;
};

}  // namespace

std::unique_ptr<IoLoopBackendBase> makeLibeventBackend(event_base* base, int napiId) {
  return std::make_unique<IoLoopBackend>(base, napiId);
}

IoLoopEvent::IoLoopEvent() noexcept {
  std::memset(&event_, 0, sizeof event_);
  event_.ev_fd = -1;
}

IoLoopEvent::~IoLoopEvent() {
  if (userData_ != nullptr && freeFn_ != nullptr) freeFn_(userData_);
}

event_base* IoLoopEvent::eb_ev_base(IoLoop* loop) noexcept {
  loop_ = loop;
  event_.ev_base = loop != nullptr ? loop->getLibeventBase() : nullptr;
  return event_.ev_base;
}

int IoLoopEvent::eb_event_base_set(IoLoop* loop) noexcept {
  loop_ = loop;
  if (event_base* base = loop != nullptr ? loop->getLibeventBase() : nullptr) {
    return ::event_base_set(base, &event_);
  }
  return 0;
}

IoLoopBackendBase* IoLoopEvent::getBackend() const noexcept {
  return loop_ != nullptr ? loop_->getBackend() : nullptr;
}

int IoLoopEvent::eb_event_add(const timeval* timeout) noexcept {
  IoLoopBackendBase* b = getBackend();
  return b != nullptr ? b->eb_event_add(event_, timeout) : -1;
}

int IoLoopEvent::eb_event_del() noexcept {
  IoLoopBackendBase* b = getBackend();
  return b != nullptr ? b->eb_event_del(event_) : -1;
}

bool IoLoopEvent::eb_event_active(int res) noexcept {
  IoLoopBackendBase* b = getBackend();
  return b != nullptr && b->eb_event_active(event_, res);
}

bool IoLoopEvent::setEdgeTriggered() noexcept {
  IoLoopBackendBase* b = getBackend();
  return b != nullptr && b->setEdgeTriggered(event_);
}

EventHandler::EventHandler(IoLoop* loop, int fd) {
  ::event_set(event_.getEvent(), fd, 0, &EventHandler::libeventCallback, this);
  if (loop != nullptr) event_.eb_event_base_set(loop);
  else event_.eb_ev_base(nullptr);
  loop_ = loop;
}

EventHandler::~EventHandler() {
  if (isHandlerRegistered()) event_.eb_event_del();
}

bool EventHandler::registerImpl(std::uint16_t events, bool internal) {
  event* ev = event_.getEvent();
  if (isHandlerRegistered()) {
    if (ev->ev_events == short(events) && bool(ev->ev_evcallback.evcb_flags & kEventListInternal) == internal) return true;
    event_.eb_event_del();
  }
  ::event_set(ev, ev->ev_fd, short(events), &EventHandler::libeventCallback, this);
  event_.eb_event_base_set(loop_);
  if (internal) ev->ev_evcallback.evcb_flags |= kEventListInternal;
  if (event_.eb_event_add(nullptr) < 0) {
    const int err = errno;
    io_detail::logError("IoLoop: failed to register event handler for fd ", ev->ev_fd, ": ",
                        std::strerror(err));
    event_.eb_event_del();
    return false;
  }
  return true;
}

void EventHandler::unregisterHandler() {
  if (isHandlerRegistered()) event_.eb_event_del();
}

bool EventHandler::isPending() const noexcept {
  const event* ev = event_.getEvent();
  return (ev->ev_evcallback.evcb_flags & EVLIST_ACTIVE) != 0 && (ev->ev_res & EV_READ) != 0;
}

void EventHandler::ensureNotRegistered(const char* fn) {
  if (isHandlerRegistered()) {
    io_detail::logError(fn, " called on registered handler; aborting");
    std::abort();
  }
}

void EventHandler::initHandler(IoLoop* loop, int fd) {
  ensureNotRegistered("initHandler");
  ::event_set(event_.getEvent(), fd, 0, &EventHandler::libeventCallback, this);
  event_.eb_event_base_set(loop);
  loop_ = loop;
}

void EventHandler::changeHandlerFD(int fd) {
  ensureNotRegistered("changeHandlerFD");
  ::event_set(event_.getEvent(), fd, 0, &EventHandler::libeventCallback, this);
  event_.eb_event_base_set(loop_);
}

void EventHandler::attachIoLoop(IoLoop* loop) {
  event_.eb_event_base_set(loop);
  loop_ = loop;
}

void EventHandler::detachIoLoop() {
  ensureNotRegistered("detachIoLoop");
  event_.eb_ev_base(nullptr);
  loop_ = nullptr;
}

void EventHandler::libeventCallback(evutil_socket_t, short events, void* arg) {
  auto* handler = static_cast<EventHandler*>(arg);
  IoLoop* loop = handler->loop_;
  if (loop != nullptr) loop->bumpHandlingTime();
  // The handler's context changes stay inside its call.
  RequestContextScopeGuard guard;
  static ExecutionObserverList noObservers;
  ExecutionObserverScopeGuard observed(loop != nullptr ? &loop->getExecutionObserverList() : &noObservers, handler,
                                       ExecutionObserver::CallbackType::Event);
  handler->handlerReady(std::uint16_t(events));
}

}  // namespace drosk
