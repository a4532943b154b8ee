// The stream requests of the connection: each makes the server callback of
// its kind (RivetStreamCallbacks.h), which the stream table then owns, and
// sends the request that opens the stream. They sit with the client layer,
// whose codecs and reply state the callbacks use.
#include "tarn/rivet/client/RivetClient.h"

#include <memory>
#include <utility>

#include "tarn/rivet/client/RivetStreamCallbacks.h"
#include "tarn/transport/RpcTransportError.h"

namespace tarn::rivet {

using transport::RpcTransportError;

namespace {
// A stream whose server callback could not be made never starts: what its
// request holds (its descriptors with their number, its interaction's
// creation) goes back, then the client callback hears why, once.
template <class Tell>
void notStarted(const RequestHoldings::Connection& connection, Payload&& payload, RequestHoldings& holdings,
                Tell&& tell, drosk::exception_holder failed = drosk::exception_holder(std::current_exception())) noexcept {
  holdings.bind(connection);
  holdings.holdFds(std::move(payload.fds()));
  holdings.giveBack();
  tell(std::move(failed));
}
}  // namespace

void RivetClient::sendRequestStream(Payload&& payload, std::chrono::milliseconds firstResponseTimeout,
                                    std::chrono::milliseconds chunkTimeout, std::int32_t initialRequestN,
                                    TransportStreamClientCallback* clientCallback, std::uint8_t requestChecksum,
                                    RequestHoldings holdings, std::shared_ptr<StreamRequestCancel> requestCancel) {
  const StreamId id = makeStreamId();
  std::unique_ptr<RivetStreamServerCallback> cb;
  try {
    sendSteps().step();
    if (chunkTimeout.count() != 0) {
      cb = std::make_unique<RivetStreamServerCallbackWithChunkTimeout>(streamConnection(), *clientCallback, id,
                                                                       chunkTimeout, initialRequestN);
    } else {
      cb = std::make_unique<RivetStreamServerCallback>(streamConnection(), *clientCallback, id, initialRequestN);
    }
  } catch (...) {
    notStarted(holdingsConnection(), std::move(payload), holdings, [&](drosk::exception_holder ex) {
      clientCallback->onFirstResponseError(std::move(ex));
    });
    return;
  }
  if (requestCancel && evb_ && !cb->bindRequestCancel(std::move(requestCancel), *evb_)) {
    // Cancelled before it was sent: the peer never hears of it.
    notStarted(
        holdingsConnection(), std::move(payload), holdings,
        [&](drosk::exception_holder ex) { clientCallback->onFirstResponseError(std::move(ex)); },
        drosk::exception_holder(RpcTransportError(RpcTransportError::INTERRUPTED,
                                                  "Stream request cancelled before its first response")));
    return;
  }
  cb->setRequestChecksum(requestChecksum);
  sendRequestStreamChannel(id, std::move(payload), firstResponseTimeout, initialRequestN, std::move(cb), false,
                           std::move(holdings));
}

void RivetClient::sendRequestSink(Payload&& payload, std::chrono::milliseconds firstResponseTimeout,
                                  SinkClientCallback* clientCallback, std::optional<CompressionConfig> compression,
                                  std::uint8_t requestChecksum, RequestHoldings holdings) {
  const StreamId id = makeStreamId();
  std::unique_ptr<RivetSinkServerCallback> cb;
  try {
    sendSteps().step();
    cb = std::make_unique<RivetSinkServerCallback>(streamConnection(), *clientCallback, id, std::move(compression));
  } catch (...) {
    notStarted(holdingsConnection(), std::move(payload), holdings, [&](drosk::exception_holder ex) {
      clientCallback->onFirstResponseError(std::move(ex));
    });
    return;
  }
  cb->setRequestChecksum(requestChecksum);
  sendRequestStreamChannel(id, std::move(payload), firstResponseTimeout, 1, std::move(cb), true, std::move(holdings));
}

void RivetClient::sendRequestBiDi(Payload&& payload, std::chrono::milliseconds firstResponseTimeout,
                                  std::int32_t initialRequestN, BiDiClientCallback* clientCallback,
                                  std::optional<CompressionConfig> compression, std::uint8_t requestChecksum,
                                  RequestHoldings holdings) {
  const StreamId id = makeStreamId();
  std::unique_ptr<RivetBiDiServerCallback> cb;
  try {
    sendSteps().step();
    cb = std::make_unique<RivetBiDiServerCallback>(streamConnection(), *clientCallback, id, std::move(compression),
                                                   initialRequestN);
  } catch (...) {
    notStarted(holdingsConnection(), std::move(payload), holdings, [&](drosk::exception_holder ex) {
      clientCallback->onFirstResponseError(std::move(ex));
    });
    return;
  }
  cb->setRequestChecksum(requestChecksum);
  sendRequestStreamChannel(id, std::move(payload), firstResponseTimeout, initialRequestN, std::move(cb), true,
                           std::move(holdings));
}


}  // namespace tarn::rivet
