// The client of the on-device service over one Rivet connection to
// 127.0.0.1:port, speaking Compact.
//
// The connection is made at construction, on the event base's thread, and
// sends its SETUP ahead of the first request. Every call moves to that
// thread. heartbeat is a single request with a 60 s timeout; its outcome
// always arrives through a later turn of the loop, never from inside the
// call or the client's destructor. The two subscriptions are response
// streams: the first response opens them, each later item is decoded
// (trace: the chunk bytes; video: a VideoPacket) and handed to the sink,
// and credits are granted again once half a batch has been handed on or
// 16 KiB of items arrived. An error, the end of the stream, a malformed item
// or the connection closing ends the stream quietly. A cancel sent after the
// client has gone does nothing.
//
// Destroyed on the event base's thread; the loop must outlive the client.
#pragma once

#include "TessarineNative/service/DeviceServiceClient.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tessarine {

struct RivetDeviceClientOptions {
  std::chrono::milliseconds heartbeatTimeout{60'000};
  std::chrono::milliseconds firstResponseTimeout{0};  // none
  std::uint32_t connectTimeoutMs = 2000;
  std::int32_t streamBatch = 100;  // credits granted at a time
  std::string agent = "TessarineNative";
};

class RivetDeviceClient final : public DeviceServiceClient {
 public:
  RivetDeviceClient(drosk::IoLoop& loop, std::uint16_t port, RivetDeviceClientOptions options = {});
  ~RivetDeviceClient() override;
  RivetDeviceClient(const RivetDeviceClient&) = delete;
  RivetDeviceClient& operator=(const RivetDeviceClient&) = delete;

  void heartbeat(HeartbeatDone done) override;
  Cancel subscribeToTrace(std::string traceConfig, std::function<void(std::string chunk)> sink) override;
  Cancel subscribeToVideo(VideoSubscribeArguments arguments, std::function<void(VideoInputPacket packet)> sink) override;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// The addon's connector: a RivetDeviceClient on the given port.
ServiceConnector rivetServiceConnector(RivetDeviceClientOptions options = {});

}  // namespace tessarine
