// The event backend and the readiness handlers built on it.
//
// The event loop (IoLoop) talks to libevent only through IoLoopBackendBase,
// so loops, handlers and timeouts never call libevent directly except to
// initialise an event and to report the library's version and method.
// IoLoopEvent is one libevent event together with the loop it belongs to;
// EventHandler turns readiness of a descriptor into a virtual handlerReady
// call. Everything here runs on the thread that drives the owning loop;
// none of it is thread-safe.
#pragma once

#include <cstdint>
#include <memory>

#include <event2/event.h>
#include <event2/event_compat.h>
#include <event2/event_struct.h>

#include "drosk/Function.h"

namespace drosk {

class IoLoop;

// The operations the loop needs of an event library.
class IoLoopBackendBase {
 public:
  virtual ~IoLoopBackendBase() = default;
  virtual int getPollableFd() const { return -1; }
  virtual int getNapiId() const { return -1; }
  virtual void queueRecvZc(int /*fd*/, void* /*buf*/, unsigned long /*len*/,
                           Function<void(std::int64_t)> /*done*/) {}
  virtual event_base* getIoLoop() = 0;
  virtual int eb_event_base_loop(int flags) = 0;
  virtual int eb_event_base_loopbreak() = 0;
  virtual int eb_event_add(event& ev, const timeval* timeout) = 0;
  virtual int eb_event_del(event& ev) = 0;
  virtual bool eb_event_active(event& ev, int res) = 0;
  virtual bool setEdgeTriggered(event& ev) = 0;
  // In a forked child whose parent drove the loop on a thread the child
  // lacks: the event library still takes the lost thread's pass as running
  // and refuses another. The backend carries every event registered with
  // it over to a state of its own, which a thread of the child may drive.
  // Returns null when done, otherwise why it could not (the loop refuses
  // to be driven then, naming it).
  virtual const char* renewForNewDriver() { return "its backend cannot carry its events over"; }
};

// The default backend over one libevent base, which it owns and frees.
// Throws std::bad_alloc when libevent cannot create a base.
std::unique_ptr<IoLoopBackendBase> makeLibeventBackend(event_base* base = nullptr, int napiId = -1);

// libevent's event flags and pending-list flags, as read from its event
// structure.
inline constexpr std::uint16_t kEventRead = EV_READ;
inline constexpr std::uint16_t kEventWrite = EV_WRITE;
inline constexpr std::uint16_t kEventPersist = EV_PERSIST;
inline constexpr int kEventListPending = EVLIST_TIMEOUT | EVLIST_INSERTED | EVLIST_SIGNAL | EVLIST_ACTIVE;
inline constexpr int kEventListInternal = EVLIST_INTERNAL;

// One libevent event and the loop it is bound to (null when unbound).
class IoLoopEvent {
 public:
  using FreeFunction = void (*)(void*);

  IoLoopEvent() noexcept;
  ~IoLoopEvent();
  IoLoopEvent(const IoLoopEvent&) = delete;
  IoLoopEvent& operator=(const IoLoopEvent&) = delete;

  event* getEvent() noexcept { return &event_; }
  const event* getEvent() const noexcept { return &event_; }
  IoLoop* getLoop() const noexcept { return loop_; }

  // Binds to loop (or unbinds with null); returns the libevent base now set.
  event_base* eb_ev_base(IoLoop* loop) noexcept;
  int eb_event_base_set(IoLoop* loop) noexcept;
  int eb_event_add(const timeval* timeout) noexcept;
  int eb_event_del() noexcept;
  bool eb_event_active(int res) noexcept;
  bool setEdgeTriggered() noexcept;
  IoLoopBackendBase* getBackend() const noexcept;

  // Data freed with the event (both set: free(userData) on destruction).
  void setUserData(void* data, FreeFunction freeFn) noexcept {
    userData_ = data;
    freeFn_ = freeFn;
  }
  void* getUserData() const noexcept { return userData_; }

  bool isPending() const noexcept { return (event_.ev_evcallback.evcb_flags & kEventListPending) != 0; }

 private:
  event event_;
  IoLoop* loop_ = nullptr;
  void* userData_ = nullptr;
  FreeFunction freeFn_ = nullptr;
};

// Readiness of one descriptor on one loop. The handler is registered for a
// set of events; handlerReady runs on the loop thread with the fired events,
// under the request context that was current before the loop called it
// (changes made by the handler do not leak into the loop).
class EventHandler {
 public:
  explicit EventHandler(IoLoop* loop = nullptr, int fd = -1);
  virtual ~EventHandler();
  EventHandler(const EventHandler&) = delete;
  EventHandler& operator=(const EventHandler&) = delete;

  virtual void handlerReady(std::uint16_t events) noexcept = 0;

  // Registers for events (read/write, optionally persist). An internal
  // registration alone does not keep the loop running. Returns false with
  // an error log when libevent refuses; the handler is then unregistered.
  bool registerHandler(std::uint16_t events) { return registerImpl(events, false); }
  bool registerInternalHandler(std::uint16_t events) { return registerImpl(events, true); }
  void unregisterHandler();
  bool isHandlerRegistered() const noexcept { return event_.isPending(); }
  // A read is about to be delivered.
  bool isPending() const noexcept;

  // These abort the process when the handler is registered.
  void initHandler(IoLoop* loop, int fd);
  void changeHandlerFD(int fd);
  void detachIoLoop();
  void attachIoLoop(IoLoop* loop);
  IoLoop* getIoLoop() const noexcept { return loop_; }
  std::uint16_t getRegisteredEvents() const noexcept {
    return isHandlerRegistered() ? std::uint16_t(event_.getEvent()->ev_events) : 0;
  }
  int getFd() const noexcept { return event_.getEvent()->ev_fd; }
  IoLoopEvent& getLoopEvent() noexcept { return event_; }
  // Whether ev is a handler's event (as opposed to one added to a loop's
  // base by other code).
  static bool isHandlerEvent(const event& ev) noexcept;

 private:
  bool registerImpl(std::uint16_t events, bool internal);
  void ensureNotRegistered(const char* fn);
  static void libeventCallback(evutil_socket_t fd, short events, void* arg);

  IoLoopEvent event_;
  IoLoop* loop_ = nullptr;
};

}  // namespace drosk
