// One client-side Rivet connection: RSocket 1.0 framing over one byte-stream
// transport, run on one event loop.
//
// The connection announces itself with a SETUP frame (sent ahead of the
// first KEEPALIVE when keep-alive is on, else ahead of the first request),
// hands out odd stream ids, queues every outgoing frame in a request context
// and writes all frames scheduled during one loop iteration in one transport
// write (through the loop's FlushManager). Received frames come from the
// frame parser to handleFrame, which routes them to the single request that
// waits for them or to the open stream they belong to.
//
// Closing goes through one close() with one error, and the first error wins:
// unwritten requests fail with "Dropping unsent request...", written ones
// and open streams with the error itself, on the next loop iteration.
//
// Threading: every operation runs on the loop's thread; nothing is locked.
// The connection is a delayed-destruction object (destroy(), never delete),
// and guards itself during every entry point that can end in closing.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>

#include "drosk/ExceptionHolder.h"
#include "drosk/Function.h"
#include "drosk/Try.h"
#include "drosk/Unit.h"
#include "drosk/container/Chunked.h"
#include "drosk/io/IoChunk.h"
#include "drosk/io/async/IoLoop.h"
#include "drosk/io/async/IoTransport.h"
#include "drosk/io/async/TimerWheel.h"
#include "drosk/memory/GuardedDestruction.h"
#include "tarn/rivet/RivetException.h"
#include "tarn/rivet/client/FlushManager.h"
#include "tarn/rivet/client/KeepAliveWatcher.h"
#include "tarn/rivet/client/RequestContextQueue.h"
#include "tarn/rivet/client/RequestHoldings.h"
#include "tarn/rivet/client/ServerCallback.h"
#include "tarn/rivet/client/StreamConnection.h"
#include "tarn/rivet/client/detail/SendSteps.h"
#include "tarn/rivet/client/detail/StreamIds.h"
#include "tarn/rivet/client/detail/StreamTable.h"
#include "tarn/rivet/client/detail/UnfinishedPayloads.h"
#include "tarn/rivet/framing/Frames.h"
#include "tarn/rivet/framing/Parser.h"
#include "tarn/rivet/payload/PayloadSerializer.h"
#include "tarn/rpc_metadata/RpcMetadata.h"
#include "tarn/transport/RpcTransportError.h"

namespace tarn {
class TransportStreamClientCallback;
class SinkClientCallback;
class BiDiClientCallback;
class StreamRequestCancel;
}  // namespace tarn

namespace tarn::rivet {

class RivetClientTestPeer;

// The stream callbacks reach the connection only through StreamConnection,
// which it implements privately.
//
// Inside, the connection's state comes in parts, each written by one file:
// the transport and its loop (RivetClient.cpp), the close sequence and its
// error (RivetClientClose.cpp), the write path with the request queue
// (RivetClientWrites.cpp), the requests in flight and the frames of its own
// and of its streams (RivetClientFrames.cpp), the stream ids of the
// requests it starts (RivetClientRequests.cpp), the set-up and what the
// server answered to it (RivetClientMetadata.cpp), and the stream table
// (detail/StreamTable.h). Inbound routing (RivetClientDispatch.cpp) writes
// none of them itself.
class RivetClient : public drosk::IoWriter::WriteCallback,
                    public virtual drosk::GuardedDestruction,
                    private StreamConnection,
                    private RequestHoldings::Connection {
 public:
  enum class ConnectionState : std::uint8_t { CONNECTED, DRAINING, CLOSING, CLOSED };
  enum class RequestType : std::uint8_t { INTERNAL = 0, CLIENT = 1 };

  struct TransportDestructor {
    void operator()(drosk::IoTransport* t) const noexcept { t->destroy(); }
  };
  using TransportPtr = std::unique_ptr<drosk::IoTransport, TransportDestructor>;

  // The connection's side of an open stream, sink or bidirectional channel
  // (ServerCallback.h); the stream table owns it.
  using ServerCallback = rivet::ServerCallback;
  using ServerCallbackUniquePtr = rivet::ServerCallbackUniquePtr;

  // The caller's side of a request that expects one response.
  class RequestResponseCallback : public RequestContext::WriteSuccessCallback {
   public:
    virtual ~RequestResponseCallback() = default;
    // transport: the connection's transport (null once it has closed).
    virtual void onResponsePayload(drosk::IoTransport* transport, drosk::Try<Payload>&& response) noexcept = 0;
  };
  // The caller's side of a fire-and-forget request.
  class RequestFnfCallback {
   public:
    virtual ~RequestFnfCallback() = default;
    virtual void onWrite(drosk::Try<drosk::Unit>&& written) noexcept = 0;
  };

  // serializedSetupMetadata: the connection's setup metadata, already
  // encoded (Binary when encodeMetadataUsingBinary, else Compact); it goes
  // into the SETUP frame behind the protocol key. keepAliveTimeout > 0 turns
  // keep-alive on. allocator feeds the allocating frame parser (null: its
  // default).
  RivetClient(drosk::IoLoop& loop, TransportPtr transport, std::unique_ptr<drosk::IoChunk> serializedSetupMetadata,
              bool encodeMetadataUsingBinary, std::chrono::milliseconds keepAliveTimeout = std::chrono::milliseconds(0),
              std::shared_ptr<std::pmr::memory_resource> allocator = nullptr);

  // The same with the setup metadata record, encoded here: Binary when its
  // encodeMetadataUsingBinary says so (or, unset, the encoding flag), else
  // Compact.
  RivetClient(drosk::IoLoop& loop, TransportPtr transport, RequestSetupMetadata&& setupMetadata,
              std::chrono::milliseconds keepAliveTimeout = std::chrono::milliseconds(0),
              std::shared_ptr<std::pmr::memory_resource> allocator = nullptr);

  static SetupFrame makeSetupFrame(std::unique_ptr<drosk::IoChunk> serializedSetupMetadata,
                                   bool encodeMetadataUsingBinary);
  // The encoding chosen for the record and the record in it.
  static bool setupMetadataUsesBinary(const RequestSetupMetadata& setupMetadata);
  static std::unique_ptr<drosk::IoChunk> serializeSetupMetadata(const RequestSetupMetadata& setupMetadata,
                                                                bool binary);

  // ---- connection -------------------------------------------------------
  void close(drosk::exception_holder ex) noexcept final;
  void closeNow(transport::RpcTransportError ex) noexcept;
  // Deletes the connection now, or once what is in flight has ended (the
  // transport's writes, the requests waiting for answers). What is in
  // flight gets rivet_client_destroy_grace_ms to end: then the connection
  // closes (closeNow, "Destroying RivetClient"), so that a peer that
  // neither reads nor answers cannot keep it, its descriptor and its queued
  // frames.
  void destroy() override;
  void attachIoLoop(drosk::IoLoop& loop);
  void detachIoLoop();
  bool isDetachable() const;
  void notifyIfDetachable();

  ConnectionState connectionState() const noexcept { return ending_.clientState_; }
  bool good() const noexcept { return ending_.clientState_ == ConnectionState::CONNECTED; }
  const drosk::exception_holder& closeError() const noexcept { return ending_.error_; }
  std::int16_t serverVersion() const noexcept { return setup_.serverVersion_; }
  bool serverBriskSupported() const noexcept { return setup_.serverBriskSupported_; }
  bool encodeMetadataUsingBinary() const noexcept final;
  std::uint32_t clientRequests() const noexcept { return inFlight_.clientRequests_; }
  std::uint32_t requests() const noexcept { return inFlight_.requests_; }
  drosk::IoTransport* transport() const noexcept final;
  // What a request's holdings give its descriptor numbers back to.
  const RequestHoldings::Connection& holdingsConnection() const noexcept { return *this; }
  drosk::IoLoop* getIoLoop() const noexcept { return evb_; }
  void setOnDetachable(drosk::Function<void()> f);
  void setCloseCallback(drosk::Function<void()> f);
  void addInteraction() noexcept;
  // The connection shares the allocator with the client that brought it.
  void setBufferAllocator(std::shared_ptr<BufferAllocator> allocator) noexcept;
  // The allocator of the connection's frame buffers (null: plain buffers).
  BufferAllocator* bufferAllocator() const noexcept { return inFlight_.bufferAllocator_.get(); }
  // The connection's own payload serializer, which packs its requests and
  // unpacks its responses in place of the process-wide one (installed when
  // custom compression is negotiated), else the process-wide one. The Ptr
  // keeps it alive while held, even if it is replaced meanwhile.
  PayloadSerializer::Ptr payloadSerializer() const final;
  // What the streams, channels and sinks hold for their consumers.
  StreamQueueAccount* queuedStreamAccount() noexcept final { return &queuedStreams_; }
  const StreamQueueAccount& queuedStreams() const noexcept { return queuedStreams_; }
  bool hasOwnPayloadSerializer() const noexcept { return setup_.ownSerializer_ != nullptr; }
  // Installs the connection's own serializer (on the connection's loop);
  // the one it replaces is retired. Null leaves the default strategy.
  void setPayloadSerializer(std::unique_ptr<PayloadSerializer> serializer);
  // A received payload unpacked into a first response or a stream item.
  using StreamConnection::unpackPayload;

  // ---- streams ----------------------------------------------------------
  // Registers an open stream (a second one with the same id is dropped).
  bool addStream(ServerCallbackUniquePtr cb);
  ServerCallback* findStream(StreamId id) final;
  void freeStream(StreamId id) final;
  // Reassembles a stream's fragmented PAYLOAD: nothing until the last
  // fragment, then the whole payload. Past the reassembly limit the
  // connection closes and nothing comes back.
  std::optional<Payload> bufferOrGetFullPayload(PayloadFrame&& frame) final;
  void maybeScheduleFirstResponseTimeout(StreamId id, std::chrono::milliseconds timeout);
  bool awaitsFirstResponse(StreamId id) const final;
  void markFirstResponseReceived(StreamId id) final;

  // ---- sending ----------------------------------------------------------
  // The allocating steps of this connection's sends and of the channel's
  // and single-request sends made on it (detail/SendSteps.h).
  detail::SendSteps& sendSteps() noexcept { return sendSteps_; }
  StreamId makeStreamId();
  // Empty on success, else the refusal; a refused context has given back
  // what its request held before the refusal is returned.
  drosk::exception_holder scheduleWrite(RequestContext& ctx);
  bool writable() const;
  // Every request operation takes what its request holds (RequestHoldings:
  // the channel's packing fills it; the payload's descriptors join it) and
  // gives it back on every end that does not write the frame. A step that
  // fails (an allocation) ends the request like a refusal: what it holds
  // goes back, then its callback hears the failure, once, and nothing is
  // thrown across the call (but the programming errors each names).
  void sendRequestResponse(Payload&& payload, std::chrono::milliseconds timeout,
                           std::unique_ptr<RequestResponseCallback> cb, RequestHoldings holdings = {});
  void sendRequestFnf(Payload&& payload, std::unique_ptr<RequestFnfCallback> cb, RequestHoldings holdings = {});
  // The same on a fiber running on the connection's loop thread: the fiber
  // waits until the response (or the write of the fire-and-forget frame)
  // and gets the outcome, or the refusal at once. Off a fiber this stops
  // the process (a programming error). writeSuccess may be null.
  drosk::Try<Payload> sendRequestResponseSync(Payload&& payload, std::chrono::milliseconds timeout,
                                              RequestContext::WriteSuccessCallback* writeSuccess,
                                              RequestHoldings holdings = {});
  drosk::Try<drosk::Unit> sendRequestFnfSync(Payload&& payload, RequestHoldings holdings = {});
  // Makes the context of a synchronous send in `ctx` (its frame from
  // makeFrame with a new stream id) and schedules it; empty on success,
  // else the failure or the refusal.
  template <class MakeFrame>
  drosk::exception_holder startSyncRequest(std::optional<RequestContext>& ctx, MakeFrame makeFrame,
                                           RequestContext::WriteSuccessCallback* writeSuccess,
                                           RequestHoldings&& holdings);
  // The request-n a stream request carries for the caller's initial
  // request-n: one more (the first response counts), 0x7FFFFFFF staying as
  // it is; none when that is not above 0.
  static std::optional<std::uint32_t> initialRequestNOnWire(std::int32_t initialRequestN) noexcept;
  // Opens a stream (REQUEST_STREAM) or a sink or bidirectional channel
  // (REQUEST_CHANNEL) with its server callback. A request-n on the wire
  // below 1 (initialRequestNOnWire) throws std::logic_error before anything
  // is registered. A refused request ends the stream through the
  // callback's onInitialError, and sends nothing for it: the server never
  // heard of the stream. An id another open stream holds ends the new one
  // through onNotStarted, leaving the other alone.
  void sendRequestStreamChannel(StreamId id, Payload&& payload, std::chrono::milliseconds firstResponseTimeout,
                                std::int32_t initialRequestN, ServerCallbackUniquePtr cb, bool channel,
                                RequestHoldings holdings = {});
  // The three stream requests with their server callbacks: a response
  // stream (a chunk timeout of 0 turns the chunk timer off), a sink (its
  // initial request-n is 1) and a bidirectional channel. A refused request
  // ends through the client callback's onFirstResponseError.
  // requestChecksum is the request's checksum choice (RpcOptions): when it
  // asks for one, the first response's data is checked against the
  // checksum it carries.
  // requestCancel, when given, is bound to the stream
  // (StreamRequestCancel.h); one cancelled already fails the stream through
  // onFirstResponseError and sends nothing.
  void sendRequestStream(Payload&& payload, std::chrono::milliseconds firstResponseTimeout,
                         std::chrono::milliseconds chunkTimeout, std::int32_t initialRequestN,
                         TransportStreamClientCallback* clientCallback, std::uint8_t requestChecksum = 0,
                         RequestHoldings holdings = {}, std::shared_ptr<StreamRequestCancel> requestCancel = nullptr);
  void sendRequestSink(Payload&& payload, std::chrono::milliseconds firstResponseTimeout,
                       SinkClientCallback* clientCallback, std::optional<CompressionConfig> compression,
                       std::uint8_t requestChecksum = 0, RequestHoldings holdings = {});
  void sendRequestBiDi(Payload&& payload, std::chrono::milliseconds firstResponseTimeout, std::int32_t initialRequestN,
                       BiDiClientCallback* clientCallback, std::optional<CompressionConfig> compression,
                       std::uint8_t requestChecksum = 0, RequestHoldings holdings = {});
  // Schedules a timer callback on the loop's wheel timer (nothing for 0);
  // a scheduled callback is re-armed.
  void scheduleTimeout(drosk::TimerWheel::Callback* callback, std::chrono::milliseconds timeout) final;
  // Empty when a new request may go out: the connection is open and fewer
  // than maxInFlightRequests streams and counted requests are in flight.
  drosk::exception_holder canHandleRequest(std::uint32_t maxInFlightRequests) const;

  // Frames of an open stream; false when refused or when the frame could
  // not be made (the connection has then been closed). Nothing is thrown.
  bool sendRequestN(StreamId id, std::int32_t n) final;
  void cancelStream(StreamId id, bool free) final;
  bool sendPayloadFrame(StreamId id, Payload&& payload, Flags flags) final;
  bool sendError(StreamId id, RivetException&& ex, bool free) final;
  bool sendComplete(StreamId id, bool free) final;
  // A sink's error item: PAYLOAD with next and complete.
  bool sendSinkError(StreamId id, Payload&& payload, bool free) final;
  // Pushes stream headers to the server as METADATA_PUSH on stream 0.
  bool sendHeadersPush(StreamId id, HeadersPayloadContent&& headers) final;
  // Ends an interaction: before anything was sent the server knows nothing
  // of it and only the count goes down; else an interaction-terminate push
  // goes out (a failure closes the connection).
  void terminateInteraction(std::int64_t interactionId);
  std::uint64_t interactions() const noexcept { return inFlight_.interactions_; }

  // ---- write callback (from the transport) ------------------------------
  void writeSuccess() noexcept override;
  void writeErr(std::size_t bytesWritten, const drosk::IoSocketException& ex) noexcept override;

  // ---- inbound (from the frame parser) ----------------------------------
  void handleFrame(std::unique_ptr<drosk::IoChunk> frame);

  // The server's answer to SETUP (push metadata holding setupResponse): its
  // version, capped at 32767, whether it speaks brisk, and its answer to a
  // custom compression request.
  virtual void handleSetupResponse(ServerPushMetadata& push);
  // Empty when the server's compression answer was taken, else the error
  // the connection closes with.
  // A factory registered under the server's compressor name makes the
  // connection's compressor from the set-up request this client sent; from
  // then on every payload is packed and unpacked through it.
  drosk::exception_holder handleSetupResponseCustomCompression(const CompressionSetupResponse& response);
  // The compressor agreed on at set-up, or null.
  const std::shared_ptr<CustomCompressor>& customCompressor() const noexcept { return setup_.customCompressor_; }
  // Sends what the transport metadata hook gives for this connection's
  // transport as push metadata (nothing when it gives nothing). A failed
  // send is logged, at most once a second, and leaves the connection open.
  void sendTransportMetadataPush();

  // The open streams, sinks and channels.
  std::size_t streamCount() const noexcept { return streams_.size(); }

 protected:
  ~RivetClient() override;
  // One interaction fewer (detachable again at 0), with nothing sent.
  void releaseInteraction();

 private:
  // The tests' way in (tarn/tests/rivet/RivetClientTestPeer.h).
  friend class RivetClientTestPeer;
  class RequestCountGuard;
  class FirstResponseTimeout;
  class WriteLoopCallback : public FlushManager::FlushCallback {
   public:
    explicit WriteLoopCallback(RivetClient& c) : client_(c) {}
    void runLoopCallback() noexcept override { client_.writeScheduledRequestsToSocket(); }

   private:
    RivetClient& client_;
  };
  class DetachableLoopCallback : public drosk::IoLoop::LoopCallback {
   public:
    explicit DetachableLoopCallback(RivetClient& c) : client_(c) {}
    void runLoopCallback() noexcept override;

   private:
    RivetClient& client_;
  };
  class CloseLoopCallback : public drosk::IoLoop::LoopCallback {
   public:
    explicit CloseLoopCallback(RivetClient& c) : client_(c) {}
    void runLoopCallback() noexcept override { client_.closeNowImpl(); }

   private:
    RivetClient& client_;
  };
  // Ends a connection whose destruction has waited its grace (destroy()).
  class DestroyGraceTimeout : public drosk::TimerWheel::Callback {
   public:
    explicit DestroyGraceTimeout(RivetClient& c) : client_(c) {}
    void timeoutExpired() noexcept override;
    // The loop's own destruction closes the connection.
    void callbackCanceled() noexcept override {}

   private:
    RivetClient& client_;
  };
  class OnIoLoopDestructionCallback : public drosk::IoLoop::OnDestructionCallback {
   public:
    explicit OnIoLoopDestructionCallback(RivetClient& c) : client_(c) {}
    void onIoLoopDestruction() noexcept override;

   private:
    RivetClient& client_;
  };
  struct KeepAliveDestructor {
    void operator()(KeepAliveWatcher* w) const noexcept { w->destroy(); }
  };

  // The close sequence (RivetClientClose.cpp): the connection's state, the
  // error it closed with (the first one wins), and what runs at the close.
  struct Ending {
    explicit Ending(RivetClient& c) : closeLoopCallback_(c), destroyGrace_(c) {}
    ConnectionState clientState_ = ConnectionState::CONNECTED;
    drosk::exception_holder error_;
    drosk::Function<void()> closeCallback_;
    CloseLoopCallback closeLoopCallback_;
    // Armed by a destroy() that has to wait.
    DestroyGraceTimeout destroyGrace_;
  };
  // The write path (RivetClientWrites.cpp): the request queue, the flush
  // scheduled for it, and the transport writes not settled yet (the
  // connection guards itself while any is).
  struct Writes {
    explicit Writes(RivetClient& c) : writeLoopCallback_(c) {}
    RequestContextQueue queue_;
    WriteLoopCallback writeLoopCallback_;
    FlushManager* flushManager_ = nullptr;
    std::uint64_t pendingWrites_ = 0;
    std::optional<drosk::GuardedDestructionBase::DestructorGuard> writeGuard_;
    // Credits granted while the transport still holds a write, by stream
    // id: one grant per stream, their sum (at most kMaxRequestN, the
    // protocol's largest request-n), sent when the transport has reported
    // every write.
    static constexpr std::uint32_t kMaxRequestN = 0x7FFFFFFF;
    std::map<std::uint32_t, std::uint32_t> pendingGrants_;
  };
  // What is in flight (RivetClientFrames.cpp): requests and frames that
  // hold the connection (counted by RequestCountGuard; the client's own
  // requests apart), open interactions, and the allocator of the frames'
  // buffers.
  struct InFlight {
    std::uint32_t requests_ = 0;
    std::uint32_t clientRequests_ = 0;
    std::uint64_t interactions_ = 0;
    std::shared_ptr<BufferAllocator> bufferAllocator_;
    // The stream whose opening request is being refused, while its server
    // callback ends: its frames are not sent.
    std::optional<StreamId> refusedStream_;
  };
  // The set-up (RivetClientMetadata.cpp): the SETUP frame (made at
  // construction, then handed to the keep-alive watcher or serialized
  // into setupBytes_, which the write loop puts in front of the first
  // bytes it writes: no request holds it, so none can lose it), the
  // metadata encoding, and what the server answered.
  struct Setup {
    std::unique_ptr<SetupFrame> setupFrame_;
    std::unique_ptr<drosk::IoChunk> setupBytes_;
    bool encodeMetadataUsingBinary_ = false;
    std::int16_t serverVersion_ = -1;
    bool serverBriskSupported_ = false;
    std::optional<CustomCompressionSetupRequest> customCompressionSetupRequest_;
    std::unique_ptr<PayloadSerializerHolder> ownSerializer_;
    std::shared_ptr<CustomCompressor> customCompressor_;
  };

  // StreamConnection: the connection guards itself.
  drosk::GuardedDestructionBase* destructionGuardTarget() noexcept final;
  drosk::IoLoop* eventLoop() const noexcept final;
  // What the stream callbacks this connection makes hold.
  StreamConnection& streamConnection() noexcept { return *this; }

  // The transport's end, in the close sequence: the keep-alive stops
  // (true when it had closed the connection for a timeout), then the
  // transport closes and goes.
  bool stopKeepAlive() noexcept;
  void closeTransport() noexcept;

  // The close sequence.
  void closeNowImpl() noexcept;
  // Arms the grace of a destruction that waits (nothing when detached or
  // already closed).
  void scheduleDestroyGrace();
  // The server's CONNECTION_CLOSE: no new request goes out, and the
  // connection closes once the last one in flight has ended.
  void drain();
  // The server refused the set-up: the connection closes with `ex`, which
  // replaces the error of a close already under way.
  void failSetup(drosk::exception_holder ex);

  // The write path.
  void writeScheduledRequestsToSocket() noexcept;
  void prepareWriteEvent();
  void releaseWriteEvent();
  // No flush runs any more; every scheduled request fails with `ex`.
  void dropScheduledWrites(const drosk::exception_holder& ex);
  void failSentWrites(const drosk::exception_holder& ex);
  // The loop's flush manager (null: detached).
  void bindFlushManager(drosk::IoLoop* loop);
  void stopWriteLoop();
  bool writesIdle() const;

  // Frames of its own: schedules `ctx`; a refused or failed write closes
  // the connection, or with closeOnFailure false is only logged (at most
  // once a second in the process).
  bool sendFrame(std::unique_ptr<RequestContext> ctx, const char* failureText, bool closeOnFailure = true);
  // The same with the frame's context made by make(): a frame that cannot
  // be made (a throw from make) fails as a refused write does; nothing is
  // thrown. Nothing is made for a stream whose opening is being refused.
  template <class MakeContext>
  bool sendBuiltFrame(StreamId id, MakeContext&& make, const char* failureText, bool closeOnFailure = true);
  // A REQUEST_N frame of `n` credits for the stream, scheduled now.
  bool sendRequestNFrame(StreamId id, std::uint32_t n);
  // The grants held while the transport had a write to report go out, once
  // it has none.
  void sendPendingGrants();
  // A stream that ends (freed, cancelled, ended with an error) takes its
  // held grant with it: nothing follows its end.
  void dropPendingGrant(StreamId id) noexcept { writes_.pendingGrants_.erase(id.value()); }
  // A frame of its own that was not sent: the connection closes with `ex`
  // (as a transport error), or with closeOnFailure false it is only logged.
  void frameNotSent(const drosk::exception_holder& ex, const char* failureText, bool closeOnFailure) noexcept;
  static Setup makeSetup(std::unique_ptr<drosk::IoChunk> serializedSetupMetadata, bool encodeMetadataUsingBinary);
  // The SETUP frame's bytes for the first write, then null.
  std::unique_ptr<drosk::IoChunk> takeSetupBytes() noexcept { return std::move(setup_.setupBytes_); }
  // Nothing has reached the socket and nothing waits for the write loop:
  // the server has heard nothing from this connection yet.
  bool nothingSentYet() const noexcept;

  // A stream whose opening request will not be written ends through its
  // callback's onInitialError, sending nothing, and leaves the table.
  void refuseStream(StreamId id, ServerCallback& cb, drosk::exception_holder ex);
  // The new stream waits for its first response (as
  // maybeScheduleFirstResponseTimeout), with the timer made but not yet
  // scheduled: the caller schedules the one returned (null: none) once the
  // stream's request is scheduled. Throws only what the allocations throw.
  drosk::TimerWheel::Callback* registerFirstResponseWait(StreamId id, std::chrono::milliseconds timeout);
  void handleError(RivetException&& ex);
  // A payload whose fragments would pass `limit` bytes closes the
  // connection.
  void closeForOversizedPayload(std::size_t limit);
  void handleMetadataPush(std::unique_ptr<drosk::IoChunk> frame);
  void handleRequestResponseFrame(RequestContext& ctx, FrameType type, std::unique_ptr<drosk::IoChunk> frame);
  void handleStreamChannelFrame(StreamId id, FrameType type, std::unique_ptr<drosk::IoChunk> frame);
  // A frame for a stream id that no request or stream holds (RivetClientDispatch.cpp).
  void dropLateFrame(StreamId id, FrameType type, std::unique_ptr<drosk::IoChunk> frame);

  // The payloads still arriving for requests and streams that have ended,
  // which take the descriptors they announce off the socket; the request
  // queue and the stream table hand them here (first, so that it goes after
  // both).
  detail::UnfinishedPayloads unfinished_;
  // The items and header pushes its response streams have queued for their
  // consumers (the charges they carry may outlive the connection).
  StreamQueueAccount queuedStreams_;
  // The open streams, their first-response waits and partly received
  // payloads.
  detail::StreamTable streams_;
  // The transport and its loop (RivetClient.cpp).
  drosk::IoLoop* evb_;
  TransportPtr socket_;
  std::unique_ptr<KeepAliveWatcher, KeepAliveDestructor> keepAliveWatcher_;
  std::shared_ptr<std::pmr::memory_resource> parserAllocator_;
  Parser<RivetClient> parser_;
  drosk::Function<void()> onDetachable_;
  DetachableLoopCallback detachableLoopCallback_{*this};
  OnIoLoopDestructionCallback ioLoopDestructionCallback_{*this};

  Ending ending_{*this};
  Writes writes_{*this};
  InFlight inFlight_;
  detail::StreamIds streamIds_;
  detail::SendSteps sendSteps_;
  Setup setup_;
};

}  // namespace tarn::rivet
