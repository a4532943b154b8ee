// The logging event registry: the handlers the runtime reports server,
// connection, application, tracker and request events to. The default
// registry hands out handlers that do nothing.
#pragma once

#include <memory>
#include <string_view>

#include <drosk/FunctionRef.h>
#include <drosk/json/dynamic.h>

namespace tarn {

// The payload of an event, built only when a handler calls it.
using EventPayloadRef = drosk::FunctionRef<drosk::dynamic()>;

// The handler bases. `log` reports an event, `logSampled` an event the
// handler may sample; both are given a function that builds the payload, to
// call only when the handler keeps the event. The bases ignore every event.
// Handlers are shared process-wide and called from any thread.
class ServerEventHandler {
 public:
  virtual ~ServerEventHandler() = default;
  virtual void log(EventPayloadRef) const {}
  virtual void logSampled(EventPayloadRef) const {}
};
class ConnectionEventHandler {
 public:
  virtual ~ConnectionEventHandler() = default;
  virtual void log(EventPayloadRef) const {}
  virtual void logSampled(EventPayloadRef) const {}
};
class ApplicationEventHandler {
 public:
  virtual ~ApplicationEventHandler() = default;
  virtual void log(EventPayloadRef) const {}
  virtual void logSampled(EventPayloadRef) const {}
};
class ServerTrackerHandler {
 public:
  virtual ~ServerTrackerHandler() = default;
  virtual void log(EventPayloadRef) const {}
  virtual void logSampled(EventPayloadRef) const {}
};
class RequestEventHandler {
 public:
  virtual ~RequestEventHandler() = default;
  virtual void log(EventPayloadRef) const {}
  virtual void logSampled(EventPayloadRef) const {}
  // Whether the request's events are wanted at all.
  virtual bool shouldLog() const { return false; }
};

class LoggingEventRegistry {
 public:
  virtual const ServerEventHandler& getServerEventHandler(std::string_view key) const = 0;
  virtual const ConnectionEventHandler& getConnectionEventHandler(std::string_view key) const = 0;
  virtual const ApplicationEventHandler& getApplicationEventHandler(std::string_view key) const = 0;
  virtual const ServerTrackerHandler& getServerTrackerHandler(std::string_view key) const = 0;
  virtual const RequestEventHandler& getRequestEventHandler(std::string_view key) const = 0;
  virtual ~LoggingEventRegistry() = default;
};

// The process-wide registry, made once by the pluggable
// makeLoggingEventRegistry; never destroyed.
const LoggingEventRegistry& getLoggingEventRegistry();

namespace detail {
// The registry whose handlers ignore every event (the hook's default).
std::unique_ptr<LoggingEventRegistry> makeDefaultLoggingEventRegistry();
}  // namespace detail

}  // namespace tarn
