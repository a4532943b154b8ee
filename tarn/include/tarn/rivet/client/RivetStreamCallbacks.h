// The connection's side of an open response stream, sink or bidirectional
// channel: one object per stream id in the connection's stream table, which
// owns it. It turns the frames the peer sends for the stream into calls of
// the upper layer's client callback, and the client callback's credits,
// cancels and items into frames.
//
// Before the first response every kind handles frames alike: a PAYLOAD with
// next is the first response, an ERROR fails the first response, and
// anything else is a streaming contract violation. A violation is reported
// to the stream (RpcTransportError type 17 with the bare text) and then the
// whole connection closes with type 17 and "Streaming contract violation:
// <text>. Closing the connection.".
//
// Freeing the stream destroys the object; nothing touches it afterwards.
// Each callback reaches its connection only through StreamConnection.
// Everything runs on the connection's event loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "drosk/io/async/TimerWheel.h"
#include "tarn/async/EncodedStreamErrors.h"
#include "tarn/async/StreamCallbacks.h"
#include "tarn/async/StreamRequestCancel.h"
#include "tarn/rivet/client/ServerCallback.h"
#include "tarn/rivet/client/StreamConnection.h"

namespace tarn::rivet {

// The error a stream's client callback receives for `ex`: a RivetException
// carrying data becomes an EncodedStreamRpcError of that data; anything
// else passes unchanged.
drosk::exception_holder convertStreamError(drosk::exception_holder ex);

// The frame handling all four kinds share.
class RivetStreamCallbackBase : public ServerCallback {
 public:
  void handleFrame(FrameType type, std::unique_ptr<drosk::IoChunk> frame) final;
  // The request's checksum choice (RpcOptions); when it asks for one, the
  // first response is checked against the checksum it carries.
  void setRequestChecksum(std::uint8_t choice) noexcept { requestChecksum_ = choice; }

 protected:
  RivetStreamCallbackBase(StreamConnection& client, StreamId id, Kind kind) : ServerCallback(id, kind), client_(client) {}

  // The first response, already unpacked; false when the client callback
  // has ended the stream.
  virtual bool onInitialPayload(FirstResponsePayload&& payload, drosk::IoLoop* loop) = 0;
  // The first response also carried the complete flag.
  virtual void onFirstResponseComplete() = 0;
  // After the first response: a PAYLOAD (reassembled), an ERROR, a
  // REQUEST_N and a CANCEL.
  virtual void handleResponse(Payload&& payload, bool next, bool complete) = 0;
  virtual void handleErrorFrame(RivetException&& ex) = 0;
  virtual void handleRequestN(std::int32_t n) = 0;
  virtual void handleCancel() = 0;
  // Reports an error of the open stream (without freeing it).
  virtual void failOpenStream(drosk::exception_holder ex) = 0;

  // The two reports of a violation; the stream is freed in between.
  void contractViolation(const std::string& text, bool awaitingFirstResponse);
  // The same with `error` for the stream and its text in the close.
  void contractViolation(drosk::exception_holder error, bool awaitingFirstResponse);
  void freeSelf() { client_.freeStream(streamId()); }
  // Checks the bundle the connection took for an unpacked item against what
  // its metadata announces; the item delivers it or closes it when it is
  // dropped. Announced descriptors that are not the batch taken are a
  // contract violation (reported, the stream freed and the connection
  // closed): false.
  bool takeAnnouncedFds(StreamPayload& item);
  void closeForViolation(drosk::exception_holder error, const std::string& text, bool awaitingFirstResponse);
  // An item that will be held for a consumer, unpacked: its data may
  // inflate only into the room the connection's account has left;
  // `overran` tells that a failure was for passing it.
  drosk::Try<StreamPayload> unpackHeldItem(Payload&& payload, bool& overran);
  // Charges what `bytes` of data queued for the consumer cost against the
  // connection's account into `held`; false when that would pass it.
  bool chargeQueued(std::size_t bytes, std::size_t fds, HeldStreamBytes& held);
  // The same for an unpacked item: its data, its headers and its
  // descriptors, into the item's own charge.
  bool chargeQueuedItem(StreamPayload& item);
  // The error of an entry the account refuses (for its descriptors when
  // `fds` would not fit).
  drosk::exception_holder queuedOverrunError(std::size_t fds = 0);

  StreamConnection& client_;

 private:
  void handleFirstResponse(Payload&& payload, bool next, bool complete);

  std::uint8_t requestChecksum_ = 0;
};

// A response stream (kind 0).
class RivetStreamServerCallback : public RivetStreamCallbackBase,
                                  public StreamServerCallback,
                                  private StreamRequestCancel::Target {
 public:
  // `initialCredits`: the items the request itself asked for.
  RivetStreamServerCallback(StreamConnection& client, TransportStreamClientCallback& clientCallback, StreamId id,
                            std::int32_t initialCredits)
      : RivetStreamServerCallback(client, clientCallback, id, Kind::STREAM, initialCredits) {}
  ~RivetStreamServerCallback() override;

  // Binds the request's cancel handle to this stream until it is
  // destroyed; false when the handle was cancelled already (the request is
  // not to be sent).
  bool bindRequestCancel(std::shared_ptr<StreamRequestCancel> handle, drosk::IoLoop& loop);

  // StreamServerCallback
  bool onStreamRequestN(std::int32_t n) override;
  void onStreamCancel() override;
  bool onSinkHeaders(HeadersPayload&& headers) override;
  void resetClientCallback(TransportStreamClientCallback& client) override { clientCallback_ = &client; }

  // ServerCallback
  void onInitialError(drosk::exception_holder ex) override;
  void onNotStarted(drosk::exception_holder ex) override;
  void onConnectionClosed(drosk::exception_holder ex) override { onStreamError(std::move(ex)); }
  void onStreamHeaders(HeadersPayloadContent&& content) override;

  virtual void onStreamPayload(StreamPayload&& payload);
  void onStreamFinalPayload(StreamPayload&& payload);
  void onStreamComplete();
  void onStreamError(drosk::exception_holder ex);

  // Items asked for (the request's own and every REQUEST_N sent since)
  // and not yet received.
  std::uint64_t outstandingCredits() const noexcept { return credits_; }

 protected:
  RivetStreamServerCallback(StreamConnection& client, TransportStreamClientCallback& clientCallback, StreamId id, Kind kind,
                            std::int32_t initialCredits)
      : RivetStreamCallbackBase(client, id, kind),
        clientCallback_(&clientCallback),
        credits_(initialCredits > 0 ? std::uint64_t(initialCredits) : 0) {}

  bool onInitialPayload(FirstResponsePayload&& payload, drosk::IoLoop* loop) override;
  void onFirstResponseComplete() override;
  void handleResponse(Payload&& payload, bool next, bool complete) override;
  void handleErrorFrame(RivetException&& ex) override;
  void handleRequestN(std::int32_t n) override;
  void handleCancel() override;
  // A violation's error is made on this side (the socket's own descriptor
  // error among them), never one the peer encoded: it reaches the client as
  // it is, without the conversion of peer errors.
  void failOpenStream(drosk::exception_holder ex) override { clientCallback_->onStreamError(std::move(ex)); }
  // Ends the stream for passing the connection's account: the consumer
  // hears why, the peer gets a CANCEL. The callback is gone afterwards.
  void endForQueuedOverrun(std::size_t fds = 0);

  TransportStreamClientCallback* clientCallback_;
  // An item the peer sends beyond these is a contract violation: what the
  // consumer has not asked for is never queued for it.
  std::uint64_t credits_;

 private:
  // StreamRequestCancel::Target: while the first response is awaited, the
  // stream ends as an initial error (the peer gets a CANCEL).
  void cancelBeforeFirstResponse() override;

  std::shared_ptr<StreamRequestCancel> requestCancel_;
};

// A response stream that is canceled when no item arrives within the chunk
// timeout while items are outstanding (kind 1).
class RivetStreamServerCallbackWithChunkTimeout final : public RivetStreamServerCallback {
 public:
  RivetStreamServerCallbackWithChunkTimeout(StreamConnection& client, TransportStreamClientCallback& clientCallback,
                                            StreamId id, std::chrono::milliseconds chunkTimeout,
                                            std::int32_t initialCredits);
  ~RivetStreamServerCallbackWithChunkTimeout() override;

  bool onStreamRequestN(std::int32_t n) override;
  void onStreamPayload(StreamPayload&& payload) override;
  void timeoutExpired() noexcept;

 protected:
  bool onInitialPayload(FirstResponsePayload&& payload, drosk::IoLoop* loop) override;

 private:
  class Timer;
  void scheduleTimer();

  std::chrono::milliseconds chunkTimeout_;
  std::unique_ptr<Timer> timer_;
};

// A sink (kind 2): the client sends items after the first response and the
// server ends it with one final response.
class RivetSinkServerCallback final : public RivetStreamCallbackBase, public SinkServerCallback {
 public:
  RivetSinkServerCallback(StreamConnection& client, SinkClientCallback& clientCallback, StreamId id,
                          std::optional<CompressionConfig> compression);

  bool onSinkNext(StreamPayload&& payload) override;
  void onSinkError(drosk::exception_holder ew) override;
  bool onSinkComplete() override;
  void resetClientCallback(SinkClientCallback& client) override { clientCallback_ = &client; }

  void onInitialError(drosk::exception_holder ex) override;
  void onNotStarted(drosk::exception_holder ex) override;
  void onConnectionClosed(drosk::exception_holder ex) override { onFinalResponseError(std::move(ex)); }
  void onFinalResponse(StreamPayload&& payload);
  void onFinalResponseError(drosk::exception_holder ex);
  void onSinkRequestN(std::int32_t n);

 private:
  bool onInitialPayload(FirstResponsePayload&& payload, drosk::IoLoop* loop) override;
  void onFirstResponseComplete() override;
  void handleResponse(Payload&& payload, bool next, bool complete) override;
  void handleErrorFrame(RivetException&& ex) override;
  void handleRequestN(std::int32_t n) override { onSinkRequestN(n); }
  void handleCancel() override;
  // As for a stream: a violation's error is this side's own, and reaches
  // the client without the conversion of peer errors.
  void failOpenStream(drosk::exception_holder ex) override { clientCallback_->onFinalResponseError(std::move(ex)); }

  SinkClientCallback* clientCallback_;
  bool completed_ = false;
  std::optional<CompressionConfig> compression_;
};

// Which sides of a bidirectional channel are still open.
enum class BidirectionalStreamState : std::uint8_t {
  AwaitingFirstResponse = 0,
  StreamAndSinkOpen = 2,
  OnlyStreamOpen = 3,
  OnlySinkOpen = 4,
  Closed = 5,
};

// A bidirectional channel (kind 3).
class RivetBiDiServerCallback final : public RivetStreamCallbackBase, public BiDiServerCallback {
 public:
  // `initialCredits`: the stream-side items the request itself asked for.
  RivetBiDiServerCallback(StreamConnection& client, BiDiClientCallback& clientCallback, StreamId id,
                          std::optional<CompressionConfig> compression, std::int32_t initialCredits);

  bool onStreamRequestN(std::int32_t n) override;
  bool onStreamCancel() override;
  bool onSinkNext(StreamPayload&& payload) override;
  bool onSinkError(drosk::exception_holder ew) override;
  bool onSinkComplete() override;
  void resetClientCallback(BiDiClientCallback& client) override { clientCallback_ = &client; }

  void onInitialError(drosk::exception_holder ex) override;
  void onNotStarted(drosk::exception_holder ex) override;
  void onConnectionClosed(drosk::exception_holder ex) override;
  bool onStreamPayload(StreamPayload&& payload);
  bool onStreamFinalPayload(StreamPayload&& payload);
  bool onStreamComplete();
  void onStreamError(drosk::exception_holder ex);
  void onSinkRequestN(std::int32_t n);
  void onSinkCancel();

  BidirectionalStreamState state() const noexcept { return state_; }
  bool isStreamOpen() const noexcept;
  bool isSinkOpen() const noexcept;

 private:
  bool onInitialPayload(FirstResponsePayload&& payload, drosk::IoLoop* loop) override;
  void onFirstResponseComplete() override;
  void handleResponse(Payload&& payload, bool next, bool complete) override;
  void handleErrorFrame(RivetException&& ex) override;
  void handleRequestN(std::int32_t n) override { onSinkRequestN(n); }
  void handleCancel() override;
  // A violation frees the channel and closes the connection: both sides
  // end here, as at a close, so the caller keeps no server callback. Its
  // error is this side's own and reaches the client unconverted.
  void failOpenStream(drosk::exception_holder ex) override;

  // Ends the stream side with `ex` as it is, when still open.
  void endStreamSide(drosk::exception_holder ex);
  // Ends the stream side for passing the connection's account: the client
  // hears why, the peer gets a CANCEL; the channel goes once both sides
  // have ended.
  void endStreamSideForQueuedOverrun(std::size_t fds);
  void streamSideEnded();
  void sinkSideEnded();

  BiDiClientCallback* clientCallback_;
  BidirectionalStreamState state_ = BidirectionalStreamState::AwaitingFirstResponse;
  std::optional<CompressionConfig> compression_;
  // Stream-side items asked for and not yet received: as for a response
  // stream, one beyond them is a contract violation.
  std::uint64_t credits_;
  // The stream side's CANCEL has gone out.
  bool streamCancelSent_ = false;
};

// A sink or bidirectional item packed for the wire by the connection's
// payload serializer, as a request is: its data compressed as the metadata
// says (CUSTOM by the agreed compressor), its checksum computed when the
// metadata asks for one and the strategy computes them, its descriptors
// numbered for the socket under `transport` and announced in the metadata,
// and the metadata (Compact, or Binary) ahead of the data. Throws what
// packing throws: descriptors the transport cannot carry (RpcTransportError
// INVALID_STATE), an unknown algorithm, a compressor's failure.
Payload packStreamPayload(StreamPayload&& payload, const PayloadSerializer& serializer, bool binaryMetadata,
                          drosk::IoTransport* transport);

// Records in the item's metadata the algorithm the configuration asks for
// at the item's data size; otherwise leaves the metadata unchanged.
void setCompressionCodec(const CompressionConfig& config, StreamPayloadMetadata& metadata, std::size_t dataLength);

}  // namespace tarn::rivet
