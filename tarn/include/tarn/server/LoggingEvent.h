// The logging event registry: the handlers the runtime reports server,
// connection, application, tracker and request events to. The default
// registry hands out handlers that do nothing.
#pragma once

#include <memory>
#include <string_view>

namespace tarn {

class ServerEventHandler {
 public:
  virtual ~ServerEventHandler() = default;
};
class ConnectionEventHandler {
 public:
  virtual ~ConnectionEventHandler() = default;
};
class ApplicationEventHandler {
 public:
  virtual ~ApplicationEventHandler() = default;
};
class ServerTrackerHandler {
 public:
  virtual ~ServerTrackerHandler() = default;
};
class RequestEventHandler {
 public:
  virtual ~RequestEventHandler() = default;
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
