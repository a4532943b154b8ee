// The stream requests of the connection: each makes the server callback of
// its kind (RivetStreamCallbacks.h), which the stream table then owns, and
// sends the request that opens the stream. They sit with the client layer,
// whose codecs and reply state the callbacks use.
#include "tarn/rivet/client/RivetClient.h"

#include <memory>
#include <utility>

#include "tarn/rivet/client/RivetStreamCallbacks.h"

namespace tarn::rivet {

void RivetClient::sendRequestStream(Payload&& payload, std::chrono::milliseconds firstResponseTimeout,
                                    std::chrono::milliseconds chunkTimeout, std::int32_t initialRequestN,
                                    TransportStreamClientCallback* clientCallback, std::uint8_t requestChecksum,
                                    RequestHoldings holdings) {
  const StreamId id = makeStreamId();
  std::unique_ptr<RivetStreamServerCallback> cb;
  if (chunkTimeout.count() != 0) {
    cb = std::make_unique<RivetStreamServerCallbackWithChunkTimeout>(streamConnection(), *clientCallback, id, chunkTimeout,
                                                                     initialRequestN);
  } else {
    cb = std::make_unique<RivetStreamServerCallback>(streamConnection(), *clientCallback, id);
  }
  cb->setRequestChecksum(requestChecksum);
  sendRequestStreamChannel(id, std::move(payload), firstResponseTimeout, initialRequestN, std::move(cb), false,
                           std::move(holdings));
}

void RivetClient::sendRequestSink(Payload&& payload, std::chrono::milliseconds firstResponseTimeout,
                                  SinkClientCallback* clientCallback, std::optional<CompressionConfig> compression,
                                  std::uint8_t requestChecksum, RequestHoldings holdings) {
  const StreamId id = makeStreamId();
  auto cb = std::make_unique<RivetSinkServerCallback>(streamConnection(), *clientCallback, id, std::move(compression));
  cb->setRequestChecksum(requestChecksum);
  sendRequestStreamChannel(id, std::move(payload), firstResponseTimeout, 1, std::move(cb), true, std::move(holdings));
}

void RivetClient::sendRequestBiDi(Payload&& payload, std::chrono::milliseconds firstResponseTimeout,
                                  std::int32_t initialRequestN, BiDiClientCallback* clientCallback,
                                  std::optional<CompressionConfig> compression, std::uint8_t requestChecksum,
                                  RequestHoldings holdings) {
  const StreamId id = makeStreamId();
  auto cb = std::make_unique<RivetBiDiServerCallback>(streamConnection(), *clientCallback, id, std::move(compression));
  cb->setRequestChecksum(requestChecksum);
  sendRequestStreamChannel(id, std::move(payload), firstResponseTimeout, initialRequestN, std::move(cb), true,
                           std::move(holdings));
}


}  // namespace tarn::rivet
