// What stands between a stream or sink request and its real client callback
// until the first response: the processor turns the first response's
// metadata (or an ERROR frame) into what the generated client reads, an
// enveloped reply or exception, hands the real client callback to the
// connection's server-side callback and deletes itself. Exactly one of
// onFirstResponse and onFirstResponseError runs.
//
// Everything runs on the connection's event loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tarn/async/StreamCallbacks.h"
#include "tarn/rivet/client/RivetClient.h"

namespace tarn::rivet {

// Replies and exceptions as the generated client reads them: in the legacy
// envelope of the request's protocol and method.
struct LegacyResponseSerializationHandler {
  std::uint16_t protocolId;
  const std::string& methodName;
  std::unique_ptr<drosk::IoChunk> handleReply(std::unique_ptr<drosk::IoChunk> payload);
  std::unique_ptr<drosk::IoChunk> handleException(const RpcAppError& error);
};

class FirstRequestProcessorStream final : public TransportStreamClientCallback, public StreamServerCallback {
 public:
  FirstRequestProcessorStream(std::uint16_t protocolId, std::string methodName, TransportStreamClientCallback& client,
                              drosk::IoLoop* loop, RivetClient& connection);

  bool onFirstResponse(FirstResponsePayload&& payload, drosk::IoLoop* loop, StreamServerCallback* server) override;
  void onFirstResponseError(drosk::exception_holder ew) override;
  // The connection calls none of these on a processor.
  bool onStreamNext(StreamPayload&&) override;
  void onStreamError(drosk::exception_holder) override;
  void onStreamComplete() override;
  void resetServerCallback(StreamServerCallback&) override;

  bool onStreamRequestN(std::int32_t) override { return true; }
  void onStreamCancel() override { clientCallback_ = nullptr; }
  bool onSinkHeaders(HeadersPayload&&) override { return true; }
  void resetClientCallback(TransportStreamClientCallback& client) override { clientCallback_ = &client; }

 private:
  ~FirstRequestProcessorStream() override = default;

  std::uint16_t protocolId_;
  std::string methodName_;
  TransportStreamClientCallback* clientCallback_;
  drosk::IoLoop* loop_;
  drosk::GuardedDestructionBase::DestructorGuard connectionGuard_;
};

class FirstRequestProcessorSink final : public SinkClientCallback, public SinkServerCallback {
 public:
  FirstRequestProcessorSink(std::uint16_t protocolId, std::string methodName, SinkClientCallback& client,
                            drosk::IoLoop* loop, RivetClient& connection);

  bool onFirstResponse(FirstResponsePayload&& payload, drosk::IoLoop* loop, SinkServerCallback* server) override;
  void onFirstResponseError(drosk::exception_holder ew) override;
  // The connection calls none of these on a processor.
  void onFinalResponse(StreamPayload&&) override;
  void onFinalResponseError(drosk::exception_holder) override;
  bool onSinkRequestN(std::int32_t) override;
  void resetServerCallback(SinkServerCallback&) override;

  bool onSinkNext(StreamPayload&&) override { return true; }
  void onSinkError(drosk::exception_holder) override { clientCallback_ = nullptr; }
  bool onSinkComplete() override { return true; }
  void resetClientCallback(SinkClientCallback& client) override { clientCallback_ = &client; }

 private:
  ~FirstRequestProcessorSink() override = default;

  std::uint16_t protocolId_;
  std::string methodName_;
  SinkClientCallback* clientCallback_;
  drosk::IoLoop* loop_;
  drosk::GuardedDestructionBase::DestructorGuard connectionGuard_;
};

// The bidirectional channel's processor: it only ever sees the first
// response or its error.
class BidiFirstResponseGate final : public BiDiClientCallback, public BiDiServerCallback {
 public:
  BidiFirstResponseGate(std::uint16_t protocolId, std::string methodName, BiDiClientCallback& client,
                        drosk::IoLoop* loop, RivetClient& connection);

  bool onFirstResponse(FirstResponsePayload&& payload, drosk::IoLoop* loop, BiDiServerCallback* server) override;
  void onFirstResponseError(drosk::exception_holder ew) override;
  // The connection calls none of these on a gate.
  bool onStreamNext(StreamPayload&&) override;
  bool onStreamError(drosk::exception_holder) override;
  bool onStreamComplete() override;
  bool onSinkRequestN(std::int32_t) override;
  bool onSinkCancel() override;
  void resetServerCallback(BiDiServerCallback&) override;

  // The client reaches these only while the gate stands in as the server
  // side of a refused channel (the first response an ERROR frame becomes),
  // which the gate ends right after: credits, items and the ends of either
  // side are accepted and dropped.
  bool onStreamRequestN(std::int32_t) override { return true; }
  bool onStreamCancel() override { return true; }
  bool onSinkNext(StreamPayload&&) override { return true; }
  bool onSinkError(drosk::exception_holder) override { return true; }
  bool onSinkComplete() override { return true; }

  void resetClientCallback(BiDiClientCallback& client) override { clientCallback_ = &client; }

 private:
  ~BidiFirstResponseGate() override = default;

  std::uint16_t protocolId_;
  std::string methodName_;
  BiDiClientCallback* clientCallback_;
  drosk::IoLoop* loop_;
  drosk::GuardedDestructionBase::DestructorGuard connectionGuard_;
};

}  // namespace tarn::rivet
