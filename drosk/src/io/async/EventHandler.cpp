/*
 * Connects a libevent event to a virtual handlerReady() call. The event carries the handler as its
 * argument, so libeventCallback() can find the object again, update the loop's handling time and
 * run the handler inside context and observer scopes. The descriptor or loop binding is set while
 * unregistered, then registerImpl() adds the event to the loop.
 */
#include "drosk/io/async/EventHandler.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "io/SystemSeam.h"
#include "drosk/io/async/IoLoop.h"

namespace drosk {

EventHandler::EventHandler(IoLoop* loop, int fd) {
  ::event_set(event_.getEvent(), fd, 0, &EventHandler::libeventCallback, this);
  if (loop != nullptr) event_.eb_event_base_set(loop);
  else event_.eb_ev_base(nullptr);
  loop_ = loop;
}

EventHandler::~EventHandler() {
  // libevent holds a pointer to the embedded event, which must be removed before its memory goes
  // away.
  if (isHandlerRegistered()) event_.eb_event_del();
}

bool EventHandler::registerImpl(std::uint16_t events, bool internal) {
  event* ev = event_.getEvent();
  if (isHandlerRegistered()) {
    // Repeating a registration with the same events and internal flag changes nothing. Any
    // difference deletes the event first, because event_set() must not be used on an added event.
    if (ev->ev_events == short(events) && bool(ev->ev_evcallback.evcb_flags & kEventListInternal) == internal) return true;
    event_.eb_event_del();
  }
  ::event_set(ev, ev->ev_fd, short(events), &EventHandler::libeventCallback, this);
  // event_set() resets both the base and the flags, so the loop and the internal flag have to be
  // set again after it.
  event_.eb_event_base_set(loop_);
  if (internal) ev->ev_evcallback.evcb_flags |= kEventListInternal;
  if (event_.eb_event_add(nullptr) < 0) {
    // Saved at once, since logging may change errno.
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
  // True only while a read event has been activated but its callback has not yet started.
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

namespace {
// Observes the events of a handler without a loop; made at load.
ExecutionObserverList gNoObservers;
}  // namespace

bool EventHandler::isHandlerEvent(const event& ev) noexcept {
  // The shared static callback identifies events that belong to an EventHandler.
  return ::event_get_callback(&ev) == &EventHandler::libeventCallback;
}

void EventHandler::libeventCallback(evutil_socket_t, short events, void* arg) {
  auto* handler = static_cast<EventHandler*>(arg);
  IoLoop* loop = handler->loop_;
  if (loop != nullptr) loop->bumpHandlingTime();
  // The handler's context changes stay inside its call.
  RequestContextScopeGuard guard;
  // Lives until handlerReady() returns, so observers see the whole call.
  ExecutionObserverScopeGuard observed(loop != nullptr ? &loop->getExecutionObserverList() : &gNoObservers, handler,
                                       ExecutionObserver::CallbackType::Event);
  handler->handlerReady(std::uint16_t(events));
}

}  // namespace drosk
