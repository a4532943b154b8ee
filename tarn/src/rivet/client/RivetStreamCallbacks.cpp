// The connection's stream, sink and bidirectional callbacks: the frames of
// an open stream, its first response, and what the client callback asks of
// the server.
#include "tarn/rivet/client/RivetStreamCallbacks.h"

#include "tarn/rivet/FdSocket.h"
#include "tarn/rivet/payload/PayloadSerializer.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "tarn/RequestMetadata.h"
#include "tarn/rivet/payload/PayloadCodec.h"
#include "tarn/rivet/payload/PayloadUnpack.h"

namespace tarn::rivet {

using transport::RpcTransportError;
using Guard = drosk::GuardedDestructionBase::DestructorGuard;

namespace {

drosk::exception_holder violation(const std::string& text) {
  return drosk::exception_holder(RpcTransportError(RpcTransportError::STREAMING_CONTRACT_VIOLATION, text));
}

bool isExceptionItem(const StreamPayloadMetadata& metadata) {
  const PayloadMetadata* md = metadata.get_payloadMetadata();
  return md && md->getType() == PayloadMetadata::Type::exceptionMetadata;
}

// The data part of an ERROR frame (its metadata, if any, is dropped).
RivetException exceptionOf(ErrorFrame&& frame) {
  const std::size_t metadataSize = frame.payload().metadataSize();
  auto data = cutMetadata(frame.payload().moveBuffer(), metadataSize);
  return RivetException(frame.errorCode(), std::move(data));
}

// An item, unpacked by the connection's serializer.
drosk::Try<StreamPayload> unpackStreamPayload(Payload&& payload, const StreamConnection& client) {
  return client.unpackPayload<StreamPayload>(std::move(payload), client.encodeMetadataUsingBinary());
}

// What a header push or an item's metadata holds besides its entry: its
// header names and values, and a node each.
template <class Metadata>
std::size_t headerBytesOf(const Metadata& content) {
  std::size_t bytes = 0;
  if (const auto* other = content.get_otherMetadata()) {
    for (const auto& [key, value] : *other) bytes += key.size() + value.size() + 64;
  }
  return bytes;
}

}  // namespace

drosk::exception_holder convertStreamError(drosk::exception_holder ex) {
  if (auto* rivet = ex.get_exception<RivetException>()) {
    const drosk::IoChunk* data = rivet->getErrorData();
    if (data && !data->empty()) {
      return drosk::exception_holder(tarn::detail::EncodedStreamRpcError(rivet->moveErrorData()));
    }
  }
  return ex;
}

// ---- shared frame handling --------------------------------------------------

void RivetStreamCallbackBase::handleFrame(FrameType type, std::unique_ptr<drosk::IoChunk> frame) {
  StreamConnection& client = client_;
  Guard guard(client.destructionGuardTarget());
  const StreamId id = streamId();
  const bool awaiting = client.awaitsFirstResponse(id);
  switch (type) {
    case FrameType::PAYLOAD: {
      PayloadFrame payload(std::move(frame));
      const bool next = payload.flags().next();
      const bool complete = payload.flags().complete();
      auto full = client.bufferOrGetFullPayload(std::move(payload));
      if (!full) return;
      if (awaiting) handleFirstResponse(std::move(*full), next, complete);
      else handleResponse(std::move(*full), next, complete);
      return;
    }
    case FrameType::ERROR: {
      auto ex = exceptionOf(ErrorFrame(std::move(frame)));
      if (awaiting) {
        client.markFirstResponseReceived(id);
        onInitialError(drosk::exception_holder(std::move(ex)));
        client.freeStream(id);
      } else {
        handleErrorFrame(std::move(ex));
      }
      return;
    }
    case FrameType::REQUEST_N: {
      RequestNFrame requestN(std::move(frame));
      if (awaiting) contractViolation("Received RequestN frame but missing initial response", true);
      else handleRequestN(std::int32_t(requestN.requestN()));
      return;
    }
    case FrameType::CANCEL:
      if (awaiting) contractViolation("Received Cancel frame but missing initial response", true);
      else handleCancel();
      return;
    case FrameType::EXT: {
      ExtFrame ext(std::move(frame));
      if (awaiting) {
        contractViolation("Received Ext frame but missing initial response", true);
      } else if (!ext.flags().ignore()) {
        client.close(drosk::exception_holder(RpcTransportError(
            RpcTransportError::NOT_SUPPORTED,
            fmt::format("Received unhandleable ext frame type ({}) without ignore flag", ext.extFrameType()))));
      }
      return;
    }
    default:
      client.close(drosk::exception_holder(
          RpcTransportError(RpcTransportError::NETWORK_ERROR,
                            "Client attempting to handle unhandleable frame type: " + std::to_string(int(type)))));
  }
}

void RivetStreamCallbackBase::contractViolation(const std::string& text, bool awaitingFirstResponse) {
  closeForViolation(violation(text), text, awaitingFirstResponse);
}

void RivetStreamCallbackBase::contractViolation(drosk::exception_holder error, bool awaitingFirstResponse) {
  const auto* e = error.get_exception<std::exception>();
  const std::string text = e ? e->what() : "unknown error";
  closeForViolation(std::move(error), text, awaitingFirstResponse);
}

bool RivetStreamCallbackBase::takeAnnouncedFds(StreamPayload& item) {
  auto fds = checkAnnouncedFds(client_.transport(), std::move(item.fds), item.metadata.fdMetadata_ref().get());
  if (fds.hasException()) {
    // The stream hears the socket's own error; the connection closes with
    // it as a contract violation.
    contractViolation(std::move(fds).exception(), false);
    return false;
  }
  item.fds = std::move(*fds);
  return true;
}

void RivetStreamCallbackBase::closeForViolation(drosk::exception_holder error, const std::string& text,
                                                bool awaitingFirstResponse) {
  StreamConnection& client = client_;
  Guard guard(client.destructionGuardTarget());
  const StreamId id = streamId();
  if (awaitingFirstResponse) {
    client.markFirstResponseReceived(id);
    onInitialError(std::move(error));
  } else {
    failOpenStream(std::move(error));
  }
  client.freeStream(id);
  client.close(drosk::exception_holder(
      RpcTransportError(RpcTransportError::STREAMING_CONTRACT_VIOLATION,
                        fmt::format("Streaming contract violation: {}. Closing the connection.", text))));
}

drosk::Try<StreamPayload> RivetStreamCallbackBase::unpackHeldItem(Payload&& payload, bool& overran) {
  StreamConnection& client = client_;
  overran = false;
  StreamQueueAccount* account = client.queuedStreamAccount();
  if (!account) return unpackStreamPayload(std::move(payload), client);
  const std::size_t room = account->room();
  // The text is made only when the data passes the room.
  auto why = [account] { return account->overrunText(); };
  UncompressedBoundScope bound(room > StreamQueueAccount::kEntryCost ? room - StreamQueueAccount::kEntryCost : 0, why);
  auto item = unpackStreamPayload(std::move(payload), client);
  overran = bound.tripped();
  return item;
}

bool RivetStreamCallbackBase::chargeQueued(std::size_t bytes, std::size_t fds, HeldStreamBytes& held) {
  StreamQueueAccount* account = client_.queuedStreamAccount();
  if (!account) return true;
  return account->charge(bytes + StreamQueueAccount::kEntryCost, fds, held);
}

bool RivetStreamCallbackBase::chargeQueuedItem(StreamPayload& item) {
  const std::size_t data = item.payload ? item.payload->computeChainDataLength() : 0;
  return chargeQueued(data + headerBytesOf(item.metadata), item.fds.size(), item.held);
}

drosk::exception_holder RivetStreamCallbackBase::queuedOverrunError(std::size_t fds) {
  StreamQueueAccount* account = client_.queuedStreamAccount();
  return drosk::exception_holder(RpcTransportError(
      RpcTransportError::INVALID_FRAME_SIZE, account ? account->overrunText(fds) : std::string("stream queue full")));
}

void RivetStreamCallbackBase::handleFirstResponse(Payload&& payload, bool next, bool complete) {
  StreamConnection& client = client_;
  const StreamId id = streamId();
  client.markFirstResponseReceived(id);
  if (!next) {
    contractViolation("Received payload frame but missing initial response", true);
    return;
  }
  auto unpacked = client.unpackPayload<FirstResponsePayload>(std::move(payload), client.encodeMetadataUsingBinary());
  if (unpacked.hasException()) {
    onInitialError(std::move(unpacked).exception());
    client.freeStream(id);
    return;
  }
  // Announced descriptors that are not the batch taken for them leave every
  // later batch out of step: the connection closes. A response the checksum
  // refuses closes its own bundle, so the next frame has its own.
  auto fds = checkAnnouncedFds(client.transport(), std::move(unpacked->fds), unpacked->metadata.fdMetadata_ref().get());
  if (fds.hasException()) {
    contractViolation(std::move(fds).exception(), true);
    return;
  }
  if (auto mismatch = verifyReplyChecksum(requestChecksum_, unpacked->metadata.get_checksum(),
                                          unpacked->metadata.get_compression(), unpacked->payload.get())) {
    onInitialError(std::move(mismatch));
    client.freeStream(id);
    return;
  }
  FirstResponsePayload first = std::move(unpacked).value();
  first.fds = std::move(*fds);
  if (onInitialPayload(std::move(first), client.eventLoop()) && complete && client.findStream(id) == this) {
    onFirstResponseComplete();
  }
}

// ---- response streams ---------------------------------------------------------

RivetStreamServerCallback::~RivetStreamServerCallback() {
  if (requestCancel_) requestCancel_->unbind(*this);
}

bool RivetStreamServerCallback::bindRequestCancel(std::shared_ptr<StreamRequestCancel> handle, drosk::IoLoop& loop) {
  if (!handle->bind(loop, *this)) return false;
  requestCancel_ = std::move(handle);
  return true;
}

void RivetStreamServerCallback::cancelBeforeFirstResponse() {
  StreamConnection& client = client_;
  const StreamId id = streamId();
  if (client.findStream(id) != this || !client.awaitsFirstResponse(id)) return;
  client.markFirstResponseReceived(id);
  // The client callback hears it once; the stream leaves the table and the
  // peer is told, as for a started stream.
  onInitialError(drosk::exception_holder(
      RpcTransportError(RpcTransportError::INTERRUPTED, "Stream request cancelled before its first response")));
}

bool RivetStreamServerCallback::onStreamRequestN(std::int32_t n) {
  if (n > 0) credits_ += std::uint64_t(n);
  return client_.sendRequestN(streamId(), n);
}

void RivetStreamServerCallback::onStreamCancel() { client_.cancelStream(streamId(), true); }

bool RivetStreamServerCallback::onSinkHeaders(HeadersPayload&& headers) {
  return client_.sendHeadersPush(streamId(), std::move(headers.payload));
}

void RivetStreamServerCallback::onInitialError(drosk::exception_holder ex) {
  StreamConnection& client = client_;
  const StreamId id = streamId();
  clientCallback_->onFirstResponseError(std::move(ex));
  client.cancelStream(id, true);
}

void RivetStreamServerCallback::onNotStarted(drosk::exception_holder ex) {
  clientCallback_->onFirstResponseError(std::move(ex));
}

void RivetStreamServerCallback::endForQueuedOverrun(std::size_t fds) {
  StreamConnection& client = client_;
  const StreamId id = streamId();
  clientCallback_->onStreamError(queuedOverrunError(fds));
  client.cancelStream(id, true);
}

void RivetStreamServerCallback::onStreamHeaders(HeadersPayloadContent&& content) {
  // A push takes no credit: only the account bounds what the pushes of a
  // consumer that does not read hold.
  HeadersPayload headers(std::move(content));
  if (!chargeQueued(headerBytesOf(headers.payload), 0, headers.held)) {
    endForQueuedOverrun();
    return;
  }
  clientCallback_->onStreamHeaders(std::move(headers));
}

bool RivetStreamServerCallback::onInitialPayload(FirstResponsePayload&& payload, drosk::IoLoop* loop) {
  return clientCallback_->onFirstResponse(std::move(payload), loop, this);
}

void RivetStreamServerCallback::onFirstResponseComplete() {
  StreamConnection& client = client_;
  const StreamId id = streamId();
  clientCallback_->onStreamComplete();
  client.freeStream(id);
}

void RivetStreamServerCallback::onStreamPayload(StreamPayload&& payload) {
  if (credits_ > 0) --credits_;
  clientCallback_->onStreamNext(std::move(payload));
}

void RivetStreamServerCallback::onStreamFinalPayload(StreamPayload&& payload) {
  if (clientCallback_->onStreamNext(std::move(payload))) clientCallback_->onStreamComplete();
}

void RivetStreamServerCallback::onStreamComplete() { clientCallback_->onStreamComplete(); }

void RivetStreamServerCallback::onStreamError(drosk::exception_holder ex) {
  clientCallback_->onStreamError(convertStreamError(std::move(ex)));
}

void RivetStreamServerCallback::handleResponse(Payload&& payload, bool next, bool complete) {
  StreamConnection& client = client_;
  const StreamId id = streamId();
  if (next) {
    // The item is queued for the consumer as it is once unpacked.
    bool overran = false;
    auto item = unpackHeldItem(std::move(payload), overran);
    if (item.hasException()) {
      if (overran) {
        endForQueuedOverrun();
        return;
      }
      onStreamError(std::move(item).exception());
      client.freeStream(id);
      return;
    }
    if (!takeAnnouncedFds(*item)) return;
    StreamPayload marked(std::move(item->payload), std::move(item->metadata), true);
    marked.fds = std::move(item->fds);
    if (isExceptionItem(marked.metadata)) {
      onStreamError(drosk::exception_holder(tarn::detail::EncodedStreamError(std::move(marked))));
      client.freeStream(id);
      return;
    }
    // An item that ends the stream needs no credit; one that keeps it open
    // must have been asked for.
    if (!complete && credits_ == 0) {
      contractViolation("Received stream payload beyond the credits granted", false);
      return;
    }
    // Its metadata and its descriptors are held with it until the consumer
    // takes it: a descriptor counts against the connection's bound on
    // descriptors, as it did while unclaimed.
    if (!chargeQueuedItem(marked)) {
      endForQueuedOverrun(marked.fds.size());
      return;
    }
    if (complete) {
      onStreamFinalPayload(std::move(marked));
      client.freeStream(id);
      return;
    }
    onStreamPayload(std::move(marked));
    return;
  }
  if (complete) {
    onStreamComplete();
    client.freeStream(id);
    return;
  }
  contractViolation("Received stream payload frame with both next and complete flags not set", false);
}

void RivetStreamServerCallback::handleErrorFrame(RivetException&& ex) {
  StreamConnection& client = client_;
  const StreamId id = streamId();
  onStreamError(drosk::exception_holder(std::move(ex)));
  client.freeStream(id);
}

void RivetStreamServerCallback::handleRequestN(std::int32_t) {
  contractViolation("Received RequestN frame for stream", false);
}

void RivetStreamServerCallback::handleCancel() { contractViolation("Received Cancel frame", false); }

// ---- chunk timeout --------------------------------------------------------------

class RivetStreamServerCallbackWithChunkTimeout::Timer : public drosk::TimerWheel::Callback {
 public:
  explicit Timer(RivetStreamServerCallbackWithChunkTimeout& owner) : owner_(owner) {}
  void timeoutExpired() noexcept override { owner_.timeoutExpired(); }
  // The wheel going away is no chunk timeout.
  void callbackCanceled() noexcept override {}

 private:
  RivetStreamServerCallbackWithChunkTimeout& owner_;
};

RivetStreamServerCallbackWithChunkTimeout::RivetStreamServerCallbackWithChunkTimeout(
    StreamConnection& client, TransportStreamClientCallback& clientCallback, StreamId id,
    std::chrono::milliseconds chunkTimeout, std::int32_t initialCredits)
    : RivetStreamServerCallback(client, clientCallback, id, Kind::STREAM_WITH_CHUNK_TIMEOUT, initialCredits),
      chunkTimeout_(chunkTimeout) {}

RivetStreamServerCallbackWithChunkTimeout::~RivetStreamServerCallbackWithChunkTimeout() = default;

void RivetStreamServerCallbackWithChunkTimeout::scheduleTimer() {
  if (!timer_) timer_ = std::make_unique<Timer>(*this);
  client_.scheduleTimeout(timer_.get(), chunkTimeout_);
}

bool RivetStreamServerCallbackWithChunkTimeout::onInitialPayload(FirstResponsePayload&& payload, drosk::IoLoop* loop) {
  if (credits_ != 0) scheduleTimer();
  return RivetStreamServerCallback::onInitialPayload(std::move(payload), loop);
}

bool RivetStreamServerCallbackWithChunkTimeout::onStreamRequestN(std::int32_t n) {
  if (credits_ == 0) scheduleTimer();
  return RivetStreamServerCallback::onStreamRequestN(n);
}

void RivetStreamServerCallbackWithChunkTimeout::onStreamPayload(StreamPayload&& payload) {
  // Items past the credits never get here (handleResponse refuses them).
  if (credits_ <= 1) timer_.reset();
  else scheduleTimer();
  RivetStreamServerCallback::onStreamPayload(std::move(payload));
}

void RivetStreamServerCallbackWithChunkTimeout::timeoutExpired() noexcept {
  StreamConnection& client = client_;
  Guard guard(client.destructionGuardTarget());
  const StreamId id = streamId();
  onStreamError(drosk::exception_holder(RpcTransportError(
      RpcTransportError::TIMED_OUT, fmt::format("stream chunk timeout after {} ms.", chunkTimeout_.count()))));
  // A client that canceled from inside the error has freed the stream and
  // sent the CANCEL already.
  if (client.findStream(id) == this) onStreamCancel();
}

// ---- sinks ------------------------------------------------------------------------

Payload packStreamPayload(StreamPayload&& payload, const PayloadSerializer& serializer, bool binaryMetadata,
                          drosk::IoTransport* transport) {
  return serializer.packWithFds(&payload.metadata, std::move(payload.payload), std::move(payload.fds), binaryMetadata,
                                transport);
}

namespace {
std::size_t dataLengthOf(const StreamPayload& p) { return p.payload ? p.payload->computeChainDataLength() : 0; }

// An item of the client's sink side packed by the connection's serializer,
// or why it cannot go out (its descriptors on a socket that cannot carry
// them, its compression, the compressor).
drosk::Try<Payload> packItem(StreamConnection& client, StreamPayload&& item) noexcept {
  try {
    return drosk::Try<Payload>(packStreamPayload(std::move(item), *client.payloadSerializer(),
                                                 client.encodeMetadataUsingBinary(), client.transport()));
  } catch (const std::exception& e) {
    return drosk::Try<Payload>(drosk::exception_holder(
        RpcTransportError(RpcTransportError::UNKNOWN, fmt::format("Failed to pack sink payload: {}", e.what()))));
  } catch (...) {
    return drosk::Try<Payload>(drosk::exception_holder(std::current_exception()));
  }
}

// The three ways an error of the client's sink side reaches the server.
bool sendSinkSideError(StreamConnection& client, StreamId id, drosk::exception_holder ew,
                       const std::optional<CompressionConfig>& compression, bool free) {
  if (auto* rivet = ew.get_exception<RivetException>()) {
    return client.sendError(id, std::move(*rivet), free);
  }
  if (auto* encoded = ew.get_exception<tarn::detail::EncodedStreamError>()) {
    StreamPayload item = std::move(encoded->encoded);
    if (compression) setCompressionCodec(*compression, item.metadata, dataLengthOf(item));
    auto packed = packItem(client, std::move(item));
    if (packed.hasValue()) return client.sendSinkError(id, std::move(packed).value(), free);
    // The encoded error cannot go out: the server hears why instead.
    ew = std::move(packed).exception();
  }
  const auto* std = ew.get_exception<std::exception>();
  const std::string text = std ? std->what() : std::string(ew.what());
  return client.sendError(id, RivetException(ErrorCode::APPLICATION_ERROR, std::string_view(text)), free);
}
}  // namespace

RivetSinkServerCallback::RivetSinkServerCallback(StreamConnection& client, SinkClientCallback& clientCallback, StreamId id,
                                                 std::optional<CompressionConfig> compression)
    : RivetStreamCallbackBase(client, id, Kind::SINK), clientCallback_(&clientCallback), compression_(std::move(compression)) {}

bool RivetSinkServerCallback::onSinkNext(StreamPayload&& payload) {
  if (compression_) setCompressionCodec(*compression_, payload.metadata, dataLengthOf(payload));
  auto packed = packItem(client_, std::move(payload));
  if (packed.hasValue()) return client_.sendPayloadFrame(streamId(), std::move(packed).value(), Flags::none().next(true));
  // An item that cannot go out ends the sink: the client hears why as its
  // final response (nothing else will answer it), the server as the sink's
  // error.
  StreamConnection& client = client_;
  Guard guard(client.destructionGuardTarget());
  const StreamId id = streamId();
  auto compression = std::move(compression_);
  drosk::exception_holder error = std::move(packed).exception();
  onFinalResponseError(error);
  sendSinkSideError(client, id, std::move(error), compression, true);
  return false;
}

void RivetSinkServerCallback::onSinkError(drosk::exception_holder ew) {
  StreamConnection& client = client_;
  const StreamId id = streamId();
  auto compression = std::move(compression_);
  sendSinkSideError(client, id, std::move(ew), compression, true);
}

bool RivetSinkServerCallback::onSinkComplete() {
  completed_ = true;
  return client_.sendComplete(streamId(), false);
}

void RivetSinkServerCallback::onInitialError(drosk::exception_holder ex) {
  StreamConnection& client = client_;
  const StreamId id = streamId();
  clientCallback_->onFirstResponseError(std::move(ex));
  client.sendError(id, RivetException(ErrorCode::CANCELED), true);
}

void RivetSinkServerCallback::onNotStarted(drosk::exception_holder ex) {
  clientCallback_->onFirstResponseError(std::move(ex));
}

void RivetSinkServerCallback::onFinalResponse(StreamPayload&& payload) {
  clientCallback_->onFinalResponse(std::move(payload));
}

void RivetSinkServerCallback::onFinalResponseError(drosk::exception_holder ex) {
  clientCallback_->onFinalResponseError(convertStreamError(std::move(ex)));
}

void RivetSinkServerCallback::onSinkRequestN(std::int32_t n) {
  if (!completed_) clientCallback_->onSinkRequestN(n);
}

bool RivetSinkServerCallback::onInitialPayload(FirstResponsePayload&& payload, drosk::IoLoop* loop) {
  return clientCallback_->onFirstResponse(std::move(payload), loop, this);
}

void RivetSinkServerCallback::onFirstResponseComplete() {
  StreamConnection& client = client_;
  const StreamId id = streamId();
  onFinalResponse(StreamPayload(nullptr, StreamPayloadMetadata()));
  client.freeStream(id);
}

void RivetSinkServerCallback::handleResponse(Payload&& payload, bool next, bool complete) {
  StreamConnection& client = client_;
  const StreamId id = streamId();
  if (next) {
    // The final response is held for the consumer as a stream item is.
    bool overran = false;
    auto item = unpackHeldItem(std::move(payload), overran);
    if (item.hasException()) {
      onFinalResponseError(overran ? queuedOverrunError() : std::move(item).exception());
      client.freeStream(id);
      return;
    }
    if (!takeAnnouncedFds(*item)) return;
    if (isExceptionItem(item->metadata)) {
      onFinalResponseError(drosk::exception_holder(tarn::detail::EncodedStreamError(std::move(*item))));
      client.freeStream(id);
      return;
    }
    if (complete) {
      if (!chargeQueuedItem(*item)) {
        // Refused, it closes its descriptors as it goes.
        onFinalResponseError(queuedOverrunError(item->fds.size()));
        client.freeStream(id);
        return;
      }
      onFinalResponse(std::move(*item));
      client.freeStream(id);
      return;
    }
    contractViolation("Received sink payload frame with next flag set but complete flag not set", false);
    return;
  }
  if (complete) {
    contractViolation("Received sink payload frame with complete flag set but next flag not set", false);
    return;
  }
  contractViolation("Received sink payload frame with both next and complete flags not set", false);
}

void RivetSinkServerCallback::handleErrorFrame(RivetException&& ex) {
  StreamConnection& client = client_;
  const StreamId id = streamId();
  onFinalResponseError(drosk::exception_holder(std::move(ex)));
  client.freeStream(id);
}

void RivetSinkServerCallback::handleCancel() { contractViolation("Received Cancel frame", false); }

// ---- bidirectional channels ------------------------------------------------------

using BiDiState = BidirectionalStreamState;

RivetBiDiServerCallback::RivetBiDiServerCallback(StreamConnection& client, BiDiClientCallback& clientCallback, StreamId id,
                                                 std::optional<CompressionConfig> compression,
                                                 std::int32_t initialCredits)
    : RivetStreamCallbackBase(client, id, Kind::BIDI),
      clientCallback_(&clientCallback),
      compression_(std::move(compression)),
      credits_(initialCredits > 0 ? std::uint64_t(initialCredits) : 0) {}

bool RivetBiDiServerCallback::isStreamOpen() const noexcept {
  return state_ == BiDiState::AwaitingFirstResponse || state_ == BiDiState::StreamAndSinkOpen ||
         state_ == BiDiState::OnlyStreamOpen;
}

bool RivetBiDiServerCallback::isSinkOpen() const noexcept {
  return state_ == BiDiState::AwaitingFirstResponse || state_ == BiDiState::StreamAndSinkOpen ||
         state_ == BiDiState::OnlySinkOpen;
}

void RivetBiDiServerCallback::streamSideEnded() {
  if (state_ == BiDiState::StreamAndSinkOpen) state_ = BiDiState::OnlySinkOpen;
  else if (state_ == BiDiState::OnlyStreamOpen) state_ = BiDiState::Closed;
}

void RivetBiDiServerCallback::sinkSideEnded() {
  if (state_ == BiDiState::StreamAndSinkOpen) state_ = BiDiState::OnlyStreamOpen;
  else if (state_ == BiDiState::OnlySinkOpen) state_ = BiDiState::Closed;
}

bool RivetBiDiServerCallback::onStreamRequestN(std::int32_t n) {
  if (n > 0) credits_ += std::uint64_t(n);
  return client_.sendRequestN(streamId(), n);
}

bool RivetBiDiServerCallback::onStreamCancel() {
  streamSideEnded();
  streamCancelSent_ = true;
  const bool sinkOpen = isSinkOpen();
  client_.cancelStream(streamId(), !sinkOpen);
  return sinkOpen;
}

bool RivetBiDiServerCallback::onSinkNext(StreamPayload&& payload) {
  if (compression_) setCompressionCodec(*compression_, payload.metadata, dataLengthOf(payload));
  auto packed = packItem(client_, std::move(payload));
  if (packed.hasValue()) return client_.sendPayloadFrame(streamId(), std::move(packed).value(), Flags::none().next(true));
  // An item that cannot go out ends the sink side with that error, as the
  // client's own onSinkError would (the server hears it as the sink's
  // error; the stream side goes on), and the client hears it once, after
  // the sink side has ended. Ending it may free this object.
  BiDiClientCallback* clientCallback = clientCallback_;
  Guard guard(client_.destructionGuardTarget());
  drosk::exception_holder error = std::move(packed).exception();
  onSinkError(error);
  clientCallback->onSinkSendError(std::move(error));
  return false;
}

bool RivetBiDiServerCallback::onSinkError(drosk::exception_holder ew) {
  sinkSideEnded();
  const bool streamOpen = isStreamOpen();
  StreamConnection& client = client_;
  const StreamId id = streamId();
  // The send may free this object: keep what it still needs.
  std::optional<CompressionConfig> compression;
  if (compression_) compression = *compression_;
  const bool sent = sendSinkSideError(client, id, std::move(ew), compression, !streamOpen);
  return streamOpen && sent;
}

bool RivetBiDiServerCallback::onSinkComplete() {
  sinkSideEnded();
  const bool streamOpen = isStreamOpen();
  const bool sent = client_.sendComplete(streamId(), !streamOpen);
  return streamOpen && sent;
}

void RivetBiDiServerCallback::onInitialError(drosk::exception_holder ex) {
  StreamConnection& client = client_;
  const StreamId id = streamId();
  if (state_ == BiDiState::AwaitingFirstResponse) state_ = BiDiState::Closed;
  clientCallback_->onFirstResponseError(std::move(ex));
  client.sendError(id, RivetException(ErrorCode::CANCELED), true);
}

void RivetBiDiServerCallback::onNotStarted(drosk::exception_holder ex) {
  state_ = BiDiState::Closed;
  clientCallback_->onFirstResponseError(std::move(ex));
}

void RivetBiDiServerCallback::failOpenStream(drosk::exception_holder ex) {
  StreamConnection& client = client_;
  const StreamId id = streamId();
  endStreamSide(std::move(ex));
  // The client may have ended the channel from inside the error; then
  // nothing is left to cancel.
  if (client.findStream(id) == this) onSinkCancel();
}

// Each side ends if it is still open (both operations check).
void RivetBiDiServerCallback::onConnectionClosed(drosk::exception_holder ex) {
  onStreamError(std::move(ex));
  onSinkCancel();
}

bool RivetBiDiServerCallback::onStreamPayload(StreamPayload&& payload) {
  if (isStreamOpen()) return clientCallback_->onStreamNext(std::move(payload));
  return state_ == BiDiState::OnlySinkOpen;
}

bool RivetBiDiServerCallback::onStreamFinalPayload(StreamPayload&& payload) {
  // The stream side ends once; after its end, a final item is dropped like
  // any other.
  if (!isStreamOpen()) return state_ == BiDiState::OnlySinkOpen;
  StreamConnection& client = client_;
  const StreamId id = streamId();
  const bool more = clientCallback_->onStreamNext(std::move(payload));
  // The client may have ended the channel during the item (a cancel once
  // its sink side was closed), or canceled the stream side: either way the
  // stream side has had its end.
  if (client.findStream(id) != this) return false;
  const bool canceled = !isStreamOpen();
  streamSideEnded();
  if (!more || canceled) return false;
  return clientCallback_->onStreamComplete();
}

bool RivetBiDiServerCallback::onStreamComplete() {
  if (!isStreamOpen()) return state_ == BiDiState::OnlySinkOpen;
  streamSideEnded();
  return clientCallback_->onStreamComplete();
}

void RivetBiDiServerCallback::onStreamError(drosk::exception_holder ex) {
  endStreamSide(convertStreamError(std::move(ex)));
}

void RivetBiDiServerCallback::endStreamSide(drosk::exception_holder ex) {
  if (!isStreamOpen()) return;  // the stream side has ended already
  streamSideEnded();
  clientCallback_->onStreamError(std::move(ex));
}

void RivetBiDiServerCallback::endStreamSideForQueuedOverrun(std::size_t fds) {
  StreamConnection& client = client_;
  const StreamId id = streamId();
  endStreamSide(queuedOverrunError(fds));
  // The client may have ended the channel, or canceled the stream side,
  // from inside the error.
  if (client.findStream(id) != this || streamCancelSent_) return;
  streamCancelSent_ = true;
  client.cancelStream(id, state_ == BiDiState::Closed);
}

void RivetBiDiServerCallback::onSinkRequestN(std::int32_t n) {
  if (isSinkOpen()) clientCallback_->onSinkRequestN(n);
}

void RivetBiDiServerCallback::onSinkCancel() {
  if (!isSinkOpen()) return;
  sinkSideEnded();
  clientCallback_->onSinkCancel();
}

bool RivetBiDiServerCallback::onInitialPayload(FirstResponsePayload&& payload, drosk::IoLoop* loop) {
  if (state_ == BiDiState::AwaitingFirstResponse) state_ = BiDiState::StreamAndSinkOpen;
  return clientCallback_->onFirstResponse(std::move(payload), loop, this);
}

namespace {
// After an end of the stream side: frees the channel when it is still
// registered and both sides have now ended. Without a call back from the
// client that is the case exactly when the sink side had ended before; a
// client may also end its sink side during the call that ended the stream
// side (from inside the last item, before the stream side's end is
// recorded), and the channel must not stay behind then. Not a member: the
// client may have freed `self` during the call, and then only its address
// is compared.
void freeWhenBothSidesEnded(StreamConnection& client, StreamId id, const RivetBiDiServerCallback* self) {
  if (client.findStream(id) == self && self->state() == BiDiState::Closed) client.freeStream(id);
}
}  // namespace

void RivetBiDiServerCallback::onFirstResponseComplete() {
  StreamConnection& client = client_;
  const StreamId id = streamId();
  onStreamComplete();
  freeWhenBothSidesEnded(client, id, this);
}

void RivetBiDiServerCallback::handleResponse(Payload&& payload, bool next, bool complete) {
  StreamConnection& client = client_;
  Guard guard(client.destructionGuardTarget());
  const StreamId id = streamId();
  // The client callback may end the channel during a call; only a channel
  // still in the table is freed afterwards.
  auto freeRule = [&] { freeWhenBothSidesEnded(client, id, this); };
  if (next) {
    // After the stream side's end an item is dropped as it came, unread
    // (its bundle closes with it).
    if (!isStreamOpen()) return;
    // The item is held for the client as a response stream's is.
    bool overran = false;
    auto item = unpackHeldItem(std::move(payload), overran);
    if (item.hasException()) {
      if (overran) {
        endStreamSideForQueuedOverrun(0);
        return;
      }
      onStreamError(std::move(item).exception());
      freeRule();
      return;
    }
    if (!takeAnnouncedFds(*item)) return;
    if (isExceptionItem(item->metadata)) {
      onStreamError(drosk::exception_holder(tarn::detail::EncodedStreamError(std::move(*item))));
      freeRule();
      return;
    }
    // An item that ends the stream side needs no credit; one that keeps it
    // open must have been asked for.
    if (!complete && credits_ == 0) {
      contractViolation("Received stream payload beyond the credits granted", false);
      return;
    }
    if (!chargeQueuedItem(*item)) {
      endStreamSideForQueuedOverrun(item->fds.size());
      return;
    }
    if (complete) {
      onStreamFinalPayload(std::move(*item));
      freeRule();
      return;
    }
    --credits_;
    onStreamPayload(std::move(*item));
    return;
  }
  if (complete) {
    onStreamComplete();
    freeRule();
    return;
  }
  contractViolation("Received stream payload frame with both next and complete flags not set", false);
}

void RivetBiDiServerCallback::handleErrorFrame(RivetException&& ex) {
  StreamConnection& client = client_;
  Guard guard(client.destructionGuardTarget());
  const StreamId id = streamId();
  onStreamError(drosk::exception_holder(std::move(ex)));
  freeWhenBothSidesEnded(client, id, this);
}

// The sink side is canceled when open; the channel goes once both sides
// have ended (a cancel while awaiting the first response is a violation and
// never gets here).
void RivetBiDiServerCallback::handleCancel() {
  StreamConnection& client = client_;
  const StreamId id = streamId();
  onSinkCancel();
  freeWhenBothSidesEnded(client, id, this);
}

}  // namespace tarn::rivet
