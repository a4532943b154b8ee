// What the service session needs of the RPC client of the on-device
// service: the heartbeat and the two subscriptions.
//
// The session creates a client once the service runs and a local port is
// forwarded to it (ServiceConnector), calls it from the event-base thread
// and from the application's thread, and destroys it on the event-base
// thread. An implementation moves every request to its event-base thread.
#pragma once

#include "TessarineNative/media/VideoSession.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace drosk {
class IoLoop;
}

namespace tessarine {

class DeviceServiceClient {
 public:
  // Ends a subscription. May be called from any thread, more than once, and
  // never waits for the event-base thread.
  using Cancel = std::function<void()>;
  // Called once, on the event-base thread, with nothing on success or the
  // call's error (transport closed, timeout, error reply). A client
  // destroyed with a call in flight still calls it, with an error.
  using HeartbeatDone = std::function<void(std::exception_ptr error)>;
  // Called at most once, on the event-base thread, with the error that
  // ended a subscription's stream (the service refused it or sent an error,
  // an item did not decode, the connection closed or the stream passed a
  // bound of the connection). Never after its cancel function was called,
  // nor for a stream that ends normally. May be empty.
  using StreamFailed = std::function<void(std::exception_ptr error)>;

  virtual ~DeviceServiceClient() = default;

  virtual void heartbeat(HeartbeatDone done) = 0;

  // Opens the stream and hands each item to the sink, on the event-base
  // thread and never from inside this call. A stream that fails stops and
  // reports its error to `failed`; one that ends stops quietly. The
  // returned function ends the subscription.
  virtual Cancel subscribeToTrace(std::string traceConfig, std::function<void(std::string chunk)> sink,
                                  StreamFailed failed) = 0;
  virtual Cancel subscribeToVideo(VideoSubscribeArguments arguments, std::function<void(VideoInputPacket packet)> sink,
                                  StreamFailed failed) = 0;
};

// Makes a client connected (or connecting) to 127.0.0.1:port on the given
// event base; called on that event base's thread. Nothing when no client can
// be made; a connection that fails later shows as failed calls.
using ServiceConnector = std::function<std::unique_ptr<DeviceServiceClient>(drosk::IoLoop& loop, std::uint16_t port)>;

}  // namespace tessarine
