#include <tarn/server/LoggingEvent.h>

#include <tarn/PluggableFunctions.h>

namespace tarn {

namespace {

template <class Handler>
const Handler& sharedHandler() {
  static const auto* handler = new Handler();
  return *handler;
}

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

const LoggingEventRegistry& getLoggingEventRegistry() {
  static const LoggingEventRegistry* registry = detail::makeLoggingEventRegistry().release();
  return *registry;
}

}  // namespace tarn
