// The first-request processors of streams and sinks.
#include "tarn/rivet/client/FirstRequestProcessors.h"

#include <cstdlib>

#include "drosk/logging/LogStreamProcessor.h"
#include "tarn/async/FirstResponse.h"
#include "tarn/protocol/Protocol.h"
#include "tarn/transport/EnvelopeCodec.h"

namespace tarn::rivet {

namespace {
[[noreturn]] void notOnAProcessor(const char* what) {
  DROSK_LOG(FATAL) << what << " called on a first-request processor";
  std::abort();
}
}  // namespace

std::unique_ptr<drosk::IoChunk> LegacyResponseSerializationHandler::handleReply(std::unique_ptr<drosk::IoChunk> payload) {
  return tarn::addEnvelope(protocolId, MESSAGE_REPLY, 0, methodName,
                                    payload ? std::move(payload) : drosk::IoChunk::create(0));
}

std::unique_ptr<drosk::IoChunk> LegacyResponseSerializationHandler::handleException(const RpcAppError& error) {
  return tarn::serializeError(protocolId, error, methodName, 0);
}

// ---- streams ---------------------------------------------------------------------

FirstRequestProcessorStream::FirstRequestProcessorStream(std::uint16_t protocolId, std::string methodName,
                                                         TransportStreamClientCallback& client, drosk::IoLoop* loop,
                                                         RivetClient& connection)
    : protocolId_(protocolId),
      methodName_(std::move(methodName)),
      clientCallback_(&client),
      loop_(loop),
      connectionGuard_(&connection) {}

bool FirstRequestProcessorStream::onFirstResponse(FirstResponsePayload&& payload, drosk::IoLoop* loop,
                                                  StreamServerCallback* server) {
  LegacyResponseSerializationHandler handler{protocolId_, methodName_};
  auto* client = clientCallback_;
  auto error = processFirstResponse(protocolId_, payload.metadata, payload.payload, handler);
  bool result = false;
  if (!error) {
    server->resetClientCallback(*client);
    result = client->onFirstResponse(std::move(payload), loop, server);
  } else {
    server->onStreamCancel();
    client->onFirstResponseError(std::move(error));
  }
  delete this;
  return result;
}

void FirstRequestProcessorStream::onFirstResponseError(drosk::exception_holder ew) {
  auto* client = clientCallback_;
  auto* rivet = ew.get_exception<RivetException>();
  if (!rivet) {
    client->onFirstResponseError(std::move(ew));
  } else {
    LegacyResponseSerializationHandler handler{protocolId_, methodName_};
    auto decoded = decodeResponseError(std::move(*rivet), handler);
    if (decoded.hasException()) {
      client->onFirstResponseError(std::move(decoded).exception());
    } else if (client->onFirstResponse(FirstResponsePayload(std::move(decoded->payload), std::move(decoded->metadata)),
                                       loop_, this)) {
      client->onStreamComplete();
    }
  }
  delete this;
}

bool FirstRequestProcessorStream::onStreamNext(StreamPayload&&) { notOnAProcessor("onStreamNext"); }
void FirstRequestProcessorStream::onStreamError(drosk::exception_holder) { notOnAProcessor("onStreamError"); }
void FirstRequestProcessorStream::onStreamComplete() { notOnAProcessor("onStreamComplete"); }
void FirstRequestProcessorStream::resetServerCallback(StreamServerCallback&) { notOnAProcessor("resetServerCallback"); }

// ---- sinks -----------------------------------------------------------------------

FirstRequestProcessorSink::FirstRequestProcessorSink(std::uint16_t protocolId, std::string methodName,
                                                     SinkClientCallback& client, drosk::IoLoop* loop,
                                                     RivetClient& connection)
    : protocolId_(protocolId),
      methodName_(std::move(methodName)),
      clientCallback_(&client),
      loop_(loop),
      connectionGuard_(&connection) {}

bool FirstRequestProcessorSink::onFirstResponse(FirstResponsePayload&& payload, drosk::IoLoop* loop,
                                                SinkServerCallback* server) {
  LegacyResponseSerializationHandler handler{protocolId_, methodName_};
  auto* client = clientCallback_;
  auto error = processFirstResponse(protocolId_, payload.metadata, payload.payload, handler);
  bool result = false;
  if (!error) {
    server->resetClientCallback(*client);
    result = client->onFirstResponse(std::move(payload), loop, server);
  } else {
    server->onSinkError(
        drosk::exception_holder(RpcAppError(RpcAppError::INTERRUPTION, "process first response error")));
    client->onFirstResponseError(std::move(error));
  }
  delete this;
  return result;
}

void FirstRequestProcessorSink::onFirstResponseError(drosk::exception_holder ew) {
  auto* client = clientCallback_;
  auto* rivet = ew.get_exception<RivetException>();
  if (!rivet) {
    client->onFirstResponseError(std::move(ew));
  } else {
    LegacyResponseSerializationHandler handler{protocolId_, methodName_};
    auto decoded = decodeResponseError(std::move(*rivet), handler);
    if (decoded.hasException()) {
      client->onFirstResponseError(std::move(decoded).exception());
    } else if (client->onFirstResponse(FirstResponsePayload(std::move(decoded->payload), std::move(decoded->metadata)),
                                       loop_, this)) {
      client->onFinalResponseError(
          drosk::exception_holder(RpcAppError(RpcAppError::INTERRUPTION, "Initial response error")));
    }
  }
  delete this;
}

void FirstRequestProcessorSink::onFinalResponse(StreamPayload&&) { notOnAProcessor("onFinalResponse"); }
void FirstRequestProcessorSink::onFinalResponseError(drosk::exception_holder) {
  notOnAProcessor("onFinalResponseError");
}
bool FirstRequestProcessorSink::onSinkRequestN(std::int32_t) { notOnAProcessor("onSinkRequestN"); }
void FirstRequestProcessorSink::resetServerCallback(SinkServerCallback&) { notOnAProcessor("resetServerCallback"); }

// ---- bidirectional channels ------------------------------------------------------

BidiFirstResponseGate::BidiFirstResponseGate(std::uint16_t protocolId, std::string methodName,
                                             BiDiClientCallback& client, drosk::IoLoop* loop, RivetClient& connection)
    : protocolId_(protocolId),
      methodName_(std::move(methodName)),
      clientCallback_(&client),
      loop_(loop),
      connectionGuard_(&connection) {}

bool BidiFirstResponseGate::onFirstResponse(FirstResponsePayload&& payload, drosk::IoLoop* loop,
                                            BiDiServerCallback* server) {
  LegacyResponseSerializationHandler handler{protocolId_, methodName_};
  auto* client = clientCallback_;
  auto error = processFirstResponse(protocolId_, payload.metadata, payload.payload, handler);
  bool result = false;
  if (!error) {
    server->resetClientCallback(*client);
    result = client->onFirstResponse(std::move(payload), loop, server);
  } else {
    client->onFirstResponseError(std::move(error));
    if (server->onStreamCancel()) {
      result = server->onSinkError(
          drosk::exception_holder(RpcAppError(RpcAppError::INTERRUPTION, "process first response error")));
    }
  }
  delete this;
  return result;
}

void BidiFirstResponseGate::onFirstResponseError(drosk::exception_holder ew) {
  auto* client = clientCallback_;
  auto* rivet = ew.get_exception<RivetException>();
  if (!rivet) {
    client->onFirstResponseError(std::move(ew));
  } else {
    LegacyResponseSerializationHandler handler{protocolId_, methodName_};
    auto decoded = decodeResponseError(std::move(*rivet), handler);
    if (decoded.hasException()) {
      client->onFirstResponseError(std::move(decoded).exception());
    } else if (client->onFirstResponse(FirstResponsePayload(std::move(decoded->payload), std::move(decoded->metadata)),
                                       loop_, this) &&
               client->onSinkCancel()) {
      client->onStreamComplete();
    }
  }
  delete this;
}

bool BidiFirstResponseGate::onStreamNext(StreamPayload&&) { notOnAProcessor("onStreamNext"); }
bool BidiFirstResponseGate::onStreamError(drosk::exception_holder) { notOnAProcessor("onStreamError"); }
bool BidiFirstResponseGate::onStreamComplete() { notOnAProcessor("onStreamComplete"); }
bool BidiFirstResponseGate::onSinkRequestN(std::int32_t) { notOnAProcessor("onSinkRequestN"); }
bool BidiFirstResponseGate::onSinkCancel() { notOnAProcessor("onSinkCancel"); }
void BidiFirstResponseGate::resetServerCallback(BiDiServerCallback&) { notOnAProcessor("resetServerCallback"); }

}  // namespace tarn::rivet
