// The client of the on-device service that the service session uses: the
// generated client of TessarineService over one Rivet channel to
// 127.0.0.1:port, speaking Compact.
//
// The channel is made at construction, on the event base's thread, and
// sends its SETUP ahead of the first request; the generated client owns it
// through a shared pointer whose deleter destroys it on that thread (each
// call in flight holds a reference too). heartbeat's outcome always arrives
// through a later turn of the loop, never from inside the call or the
// client's destructor. The two subscriptions are the generated client's
// response streams, consumed on the event base: each decoded item goes to
// the sink; an error, a malformed item (which cancels the stream toward
// the service) or the connection closing ends the stream and is reported
// to the subscription's `failed`, the end of the stream ends it quietly. A
// cancel sent after the client has gone does nothing.
//
// Destroyed on the event base's thread; the loop must outlive the client.
#pragma once

#include "TessarineNative/service/DeviceServiceClient.h"
#include "tarn/rivet/client/RivetClientChannel.h"
#include "tessarine_tarn.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tessarine {

using TessarineClient = tarn::Client<TessarineTarn::TessarineService>;

struct RivetDeviceClientOptions {
  std::chrono::milliseconds heartbeatTimeout{60'000};
  std::uint32_t connectTimeoutMs = 2000;
  std::int32_t streamBatch = 100;  // credits granted at a time
};

// A channel to 127.0.0.1:port on the loop (called on its thread), owned
// through a shared pointer that destroys it on the loop's thread.
std::shared_ptr<tarn::RivetClientChannel> connectRivetChannel(drosk::IoLoop& loop, std::uint16_t port,
                                                              const RivetDeviceClientOptions& options);

class RivetDeviceClient final : public DeviceServiceClient {
 public:
  RivetDeviceClient(drosk::IoLoop& loop, std::uint16_t port, RivetDeviceClientOptions options = {});
  ~RivetDeviceClient() override;
  RivetDeviceClient(const RivetDeviceClient&) = delete;
  RivetDeviceClient& operator=(const RivetDeviceClient&) = delete;

  void heartbeat(HeartbeatDone done) override;
  Cancel subscribeToTrace(std::string traceConfig, std::function<void(std::string chunk)> sink,
                          StreamFailed failed) override;
  Cancel subscribeToVideo(VideoSubscribeArguments arguments, std::function<void(VideoInputPacket packet)> sink,
                          StreamFailed failed) override;

  TessarineClient& client() noexcept { return *client_; }

 private:
  template <class Fn>
  void onLoop(Fn&& fn);

  drosk::IoLoop& loop_;
  const RivetDeviceClientOptions options_;
  std::shared_ptr<tarn::RivetClientChannel> channel_;
  std::shared_ptr<TessarineClient> client_;
};

// The addon's connector: a RivetDeviceClient on the given port.
ServiceConnector rivetServiceConnector(RivetDeviceClientOptions options = {});

}  // namespace tessarine
