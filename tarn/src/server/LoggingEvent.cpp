/*
 * Hands out the logging event handlers through one process-wide registry. The default registry
 * ignores the name it is asked for and returns the same shared handler for each kind, while a hook
 * can supply another registry before the first use.
 */
#include <tarn/server/LoggingEvent.h>

#include <tarn/PluggableFunctions.h>
#include "drosk/synchronization/MadeOnce.h"
#include "drosk/system/MakeAtLoad.h"

namespace tarn {

namespace {

// One instance for each handler type, never destroyed, so the references stay valid even during
// exit.
template <class Handler>
const Handler& sharedHandler() {
  static const auto* handler = new Handler();
  return *handler;
}
// Each handler the registry hands out, made at load.
DROSK_MAKE_AT_LOAD(sharedHandler<ServerEventHandler>());
DROSK_MAKE_AT_LOAD(sharedHandler<ConnectionEventHandler>());
DROSK_MAKE_AT_LOAD(sharedHandler<ApplicationEventHandler>());
DROSK_MAKE_AT_LOAD(sharedHandler<ServerTrackerHandler>());
DROSK_MAKE_AT_LOAD(sharedHandler<RequestEventHandler>());

// Holds no state of its own, so several registries would give out the same handlers.
class DefaultLoggingEventRegistry final : public LoggingEventRegistry {
 public:
  const ServerEventHandler& getServerEventHandler(std::string_view) const override {
    return sharedHandler<ServerEventHandler>();
  }
  const ConnectionEventHandler& getConnectionEventHandler(std::string_view) const override {
    return sharedHandler<ConnectionEventHandler>();
  }
  const ApplicationEventHandler& getApplicationEventHandler(std::string_view) const override {
    return sharedHandler<ApplicationEventHandler>();
  }
  const ServerTrackerHandler& getServerTrackerHandler(std::string_view) const override {
    return sharedHandler<ServerTrackerHandler>();
  }
  const RequestEventHandler& getRequestEventHandler(std::string_view) const override {
    return sharedHandler<RequestEventHandler>();
  }
};

}  // namespace

std::unique_ptr<LoggingEventRegistry> detail::makeDefaultLoggingEventRegistry() {
  return std::make_unique<DefaultLoggingEventRegistry>();
}

namespace {
// Made through a hook the program may set before the first use.
drosk::MadeOnce<const LoggingEventRegistry> gLoggingEventRegistry;
}  // namespace

// The lambda is for the first use; release() passes ownership to gLoggingEventRegistry, which
// keeps the object for later calls.
const LoggingEventRegistry& getLoggingEventRegistry() {
  return gLoggingEventRegistry.get([] { return detail::makeLoggingEventRegistry().release(); });
}

}  // namespace tarn
