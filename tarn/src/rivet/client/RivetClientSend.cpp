// The sending side of the connection: stream ids, request counting,
// scheduling, the write loop and its settlement, and the frames it sends.
#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "drosk/Demangle.h"
#include "drosk/fibers/FiberScheduler.h"
#include "drosk/logging/LogStreamProcessor.h"
#include "tarn/PluggableFunctions.h"
#include "tarn/rivet/RivetFlags.h"
#include "tarn/rivet/client/RivetClient.h"

namespace tarn::rivet {

using transport::RpcTransportError;
using Guard = drosk::GuardedDestructionBase::DestructorGuard;

namespace {
// The largest stream id, 31 bits wide. sendRequestStreamChannel also uses it as the cap for the
// request count it puts on the wire.
constexpr std::uint32_t kMaxStreamId = 0x7FFFFFFF;

// An error that already is an RpcTransportError keeps its code; anything else becomes UNKNOWN and
// keeps only its text.
RpcTransportError toTransportError(const drosk::exception_holder& ex) {
  if (auto* e = ex.get_exception<RpcTransportError>()) return *e;
  return RpcTransportError(RpcTransportError::UNKNOWN, std::string(ex.what()));
}
}  // namespace

// Counts one request for as long as the object lives. Client requests go into both counters,
// internal frames only into requests_, so canHandleRequest, which reads clientRequests_, does not
// hold internal frames against its limit.
class RivetClient::RequestCountGuard {
 public:
  RequestCountGuard(RivetClient& c, RequestType type) : client_(&c), type_(type) {
    ++client_->requests_;
    if (type_ == RequestType::CLIENT) ++client_->clientRequests_;
  }
  // The source gives up its client pointer, so its destructor does nothing and the request is
  // counted down once.
  RequestCountGuard(RequestCountGuard&& o) noexcept : client_(std::exchange(o.client_, nullptr)), type_(o.type_) {}
  RequestCountGuard& operator=(RequestCountGuard&&) = delete;
  ~RequestCountGuard() {
    if (!client_) return;
    // clientRequests_ goes down first, so both counters are settled when the last request triggers
    // notifyIfDetachable.
    if (type_ == RequestType::CLIENT) --client_->clientRequests_;
    if (--client_->requests_ == 0) client_->notifyIfDetachable();
  }

 private:
  RivetClient* client_;
  RequestType type_;
};

// Ids advance by 2 and wrap to 1: 0x7FFFFFFD is followed by 0x7FFFFFFF, then by 1, 3 and so on.
// The wrap flag is set while the maximum itself is being taken, so that id already goes through
// the in-use check below.
StreamId RivetClient::makeStreamId() {
  for (;;) {
    const std::uint32_t id = nextStreamId_;
    if (id >= kMaxStreamId) {
      nextStreamId_ = 1;
      hitMaxStreamId_ = true;
    } else {
      nextStreamId_ = id + 2;
    }
    // After the wrap, an id still held by an open stream or by a request
    // waiting for its response is not handed out again.
    if (hitMaxStreamId_ && (streams_.count(id) || queue_.hasRequestResponseContext(StreamId(id)))) continue;
    return StreamId(id);
  }
}

// An empty holder means the write was scheduled; a filled one means it was refused. Both refusals
// come before the context is enqueued, so the caller may destroy a refused context without taking
// it off the queue. After success evb_ is known to be set, which the callers rely on when they use
// its timer.
drosk::exception_holder RivetClient::scheduleWrite(RequestContext& ctx) {
  if (!evb_) {
    return drosk::exception_holder(
        RpcTransportError(RpcTransportError::INVALID_STATE, "Cannot send requests on a detached client"));
  }
  if (clientState_ != ConnectionState::CONNECTED) {
    return drosk::exception_holder(
        RpcTransportError(RpcTransportError::NOT_OPEN, "Write not scheduled on disconnected client"));
  }
  queue_.enqueueScheduledWrite(ctx);
  // One queued flush serves every context enqueued before it runs, so requests made close together
  // leave in one batch.
  if (!writeLoopCallback_.isFlushQueued()) flushManager_->enqueueFlush(writeLoopCallback_);
  return {};
}

// The first write in flight takes a guard on the client, which the socket holds as its write
// callback, and the last one to finish drops it in releaseWriteEvent.
void RivetClient::prepareWriteEvent() {
  if (pendingWrites_++ == 0) writeGuard_.emplace(this);
}

void RivetClient::releaseWriteEvent() {
  // Dropping writeGuard_ can release the last hold on the client, so writeSuccess and writeErr
  // take a guard of their own before calling this.
  if (pendingWrites_ > 0 && --pendingWrites_ == 0) writeGuard_.reset();
}

// Drains the scheduled queue into one chained buffer and hands it to the socket. Each context
// moves to the sending queue before its bytes are written, so that writeSuccess or writeErr can
// settle it there.
void RivetClient::writeScheduledRequestsToSocket() noexcept {
  Guard guard(this);
  const auto flags = TARN_FLAG_WRAPPER__rivet_client_set_eor_flag().get() ? drosk::WriteFlags::EOR
                                                                                        : drosk::WriteFlags::NONE;
  std::unique_ptr<drosk::IoChunk> batch;
  std::uint64_t total = 0;
  // The write is counted before writeChain, because the socket may report the result within that
  // call; releaseWriteEvent ignores a count of zero, so counting afterwards would leave the guard
  // held. The offset restarts at 0 for the next batch.
  auto flush = [&] {
    if (!batch) return;
    prepareWriteEvent();
    total = 0;
    socket_->writeChain(this, std::move(batch), flags);
  };
  // State and socket are tested on each pass, since a flush inside the loop can fail and close the
  // client.
  while (clientState_ == ConnectionState::CONNECTED && socket_ && queue_.hasScheduledWrites()) {
    RequestContext& ctx = queue_.popScheduledWrite();
    queue_.pushSending(ctx);
    // The response timeout starts here, when the request is taken for writing, so time spent in
    // the scheduled queue does not count against it.
    if (ctx.isRequestResponse()) ctx.scheduleTimeoutForResponse();
    if (!queue_.hasScheduledWrites()) ctx.markLastInWriteBatch();
    auto bytes = ctx.moveSerializedFrame();
    total += bytes->computeChainDataLength();
    // The offset is where this frame ends within its batch. Frames of 100, 50 and 30 bytes get
    // 100, 150 and 180; a write that fails after 120 bytes has passed the end of the first frame
    // but not of the second.
    ctx.setEndOffsetInBatch(total);
    if (batch) batch->appendToChain(std::move(bytes));
    else batch = std::move(bytes);
    if (!ctx.fds().empty()) {
      // No descriptor-passing socket here: the frame goes out on its own,
      // without the descriptors.
      DROSK_LOG(ERR) << "File descriptors cannot be sent over this transport; writing the frame without them";
      // Ends the batch at this frame, along with any frames gathered before it. The mark is needed
      // because more writes may still be scheduled, in which case the test above did not set it.
      ctx.markLastInWriteBatch();
      flush();
    }
  }
  if (clientState_ == ConnectionState::CONNECTED && socket_) flush();
  notifyIfDetachable();
}

void RivetClient::writeSuccess() noexcept {
  Guard guard(this);
  releaseWriteEvent();
  queue_.settleWriteBatch(true, 0);
}

// The requests that settleWriteBatch hands back are failed with NOT_OPEN first, then the whole
// connection is closed with UNKNOWN. Both errors carry the same text with the byte count.
void RivetClient::writeErr(std::size_t bytesWritten, const drosk::IoSocketException& ex) noexcept {
  Guard guard(this);
  releaseWriteEvent();
  auto unwritten = queue_.settleWriteBatch(false, bytesWritten);
  const std::string message =
      fmt::format("Failed to write to remote endpoint. Wrote {} bytes. Socket error: {}", bytesWritten, ex.what());
  for (RequestContext* ctx : unwritten) {
    queue_.abortSentRequest(*ctx, RpcTransportError(RpcTransportError::NOT_OPEN, message));
  }
  close(drosk::exception_holder(RpcTransportError(RpcTransportError::UNKNOWN, message)));
}

// ---- single requests -----------------------------------------------------------

void RivetClient::sendRequestResponse(Payload&& payload, std::chrono::milliseconds timeout,
                                      std::unique_ptr<RequestResponseCallback> cb) {
  // Lives on the heap from the scheduled write until post deletes it. It can be woken by the
  // baton, by the response timer or by the timer's cancellation, and all three end in post.
  class Context : public drosk::fibers::Baton::Waiter, public drosk::TimerWheel::Callback {
   public:
    Context(RivetClient& c, std::unique_ptr<RequestResponseCallback> cb, std::unique_ptr<RequestContext> ctx)
        : client_(c), guard_(&c), countGuard_(c, RequestType::CLIENT), cb_(std::move(cb)), ctx_(std::move(ctx)) {}
    void post() override {
      // Whichever wake-up comes first takes ctx_; a further one that arrives while the first is
      // still at work finds it null and returns, so the callback is told once.
      if (!ctx_) return;
      auto ctx = std::move(ctx_);
      cancelTimeout();
      auto response = std::move(*ctx).getResponse();
      cb_->onResponsePayload(client_.transport(), std::move(response));
      delete this;
    }
    void timeoutExpired() noexcept override { post(); }
    void callbackCanceled() noexcept override { post(); }
    RequestContext& requestContext() { return *ctx_; }
    std::unique_ptr<RequestResponseCallback> takeCallback() { return std::move(cb_); }

   private:
    RivetClient& client_;
    Guard guard_;
    // Members are destroyed in reverse order, so the count is dropped while guard_ still keeps the
    // client alive. ctx_ goes before cb_, to which it holds a plain pointer.
    RequestCountGuard countGuard_;
    std::unique_ptr<RequestResponseCallback> cb_;
    std::unique_ptr<RequestContext> ctx_;
  };

  // The setup frame travels with the first request that takes it; later requests find the member
  // empty and send none.
  auto setup = std::move(setupFrame_);
  const StreamId id = makeStreamId();
  // The context needs this pointer, but ownership stays in cb until the context is built, so the
  // catch block can still report through it.
  auto* writeCb = cb.get();
  std::unique_ptr<RequestContext> ctx;
  try {
    ctx = std::make_unique<RequestContext>(RequestResponseFrame(id, Flags::none(), std::move(payload)), queue_,
                                           std::move(setup), writeCb, bufferAllocator_);
  } catch (...) {
    cb->onResponsePayload(transport(), drosk::Try<Payload>(drosk::exception_holder(std::current_exception())));
    return;
  }
  auto* context = new Context(*this, std::move(cb), std::move(ctx));
  if (auto refused = scheduleWrite(context->requestContext())) {
    // The callback is taken out and the context deleted before the callback runs, so the refused
    // request no longer counts as in flight when its owner hears of it.
    auto callback = context->takeCallback();
    delete context;
    callback->onResponsePayload(transport(), drosk::Try<Payload>(std::move(refused)));
    return;
  }
  // This only stores the timer, the callback and the duration; the write loop arms the timer
  // through scheduleTimeoutForResponse.
  context->requestContext().setTimeoutInfo(evb_->timer(), *context, timeout);
  context->requestContext().waitForWriteToCompleteSchedule(context);
}

// Finishes when the write settles, as no response is expected. onWrite reports both success and
// failure, so no separate write callback is passed to the request context.
void RivetClient::sendRequestFnf(Payload&& payload, std::unique_ptr<RequestFnfCallback> cb) {
  class Context : public drosk::fibers::Baton::Waiter {
   public:
    Context(RivetClient& c, std::unique_ptr<RequestFnfCallback> cb, std::unique_ptr<RequestContext> ctx)
        : guard_(&c), countGuard_(c, RequestType::CLIENT), cb_(std::move(cb)), ctx_(std::move(ctx)) {}
    void post() override {
      auto result = ctx_->waitForWriteToCompleteResult();
      cb_->onWrite(std::move(result));
      delete this;
    }
    RequestContext& requestContext() { return *ctx_; }
    std::unique_ptr<RequestFnfCallback> takeCallback() { return std::move(cb_); }

   private:
    Guard guard_;
    RequestCountGuard countGuard_;
    std::unique_ptr<RequestFnfCallback> cb_;
    std::unique_ptr<RequestContext> ctx_;
  };

  auto setup = std::move(setupFrame_);
  const StreamId id = makeStreamId();
  std::unique_ptr<RequestContext> ctx;
  try {
    ctx = std::make_unique<RequestContext>(RequestFnfFrame(id, Flags::none(), std::move(payload)), queue_,
                                           std::move(setup), nullptr, bufferAllocator_);
  } catch (...) {
    cb->onWrite(drosk::Try<drosk::Unit>(drosk::exception_holder(std::current_exception())));
    return;
  }
  auto* context = new Context(*this, std::move(cb), std::move(ctx));
  if (auto refused = scheduleWrite(context->requestContext())) {
    auto callback = context->takeCallback();
    delete context;
    callback->onWrite(drosk::Try<drosk::Unit>(std::move(refused)));
    return;
  }
  context->requestContext().waitForWriteToCompleteSchedule(context);
}

// Builds the context inside the caller's optional, so it stays at one address in the caller's
// frame while the caller waits on it. The frame comes from a functor because it needs the stream
// id chosen here. A filled result covers both a failed construction and a refused write, and the
// caller must then not wait.
template <class MakeFrame>
drosk::exception_holder RivetClient::startSyncRequest(std::optional<RequestContext>& ctx, MakeFrame makeFrame,
                                                      RequestContext::WriteSuccessCallback* writeSuccess) {
  auto setup = std::move(setupFrame_);
  const StreamId id = makeStreamId();
  try {
    ctx.emplace(makeFrame(id), queue_, std::move(setup), writeSuccess, bufferAllocator_);
  } catch (...) {
    return drosk::exception_holder(std::current_exception());
  }
  return scheduleWrite(*ctx);
}

drosk::Try<Payload> RivetClient::sendRequestResponseSync(Payload&& payload, std::chrono::milliseconds timeout,
                                                         RequestContext::WriteSuccessCallback* writeSuccess) {
  // Declared before countGuard, so it is released after it and the client outlives the final
  // count-down.
  Guard guard(this);
  RequestCountGuard countGuard(*this, RequestType::CLIENT);
  std::optional<RequestContext> ctx;
  auto failed = startSyncRequest(
      ctx, [&](StreamId id) { return RequestResponseFrame(id, Flags::none(), std::move(payload)); }, writeSuccess);
  if (failed) return drosk::Try<Payload>(std::move(failed));
  return ctx->waitForResponse(timeout, evb_->timer());
}

// Must run on a fiber, or the process aborts. The wait at the end suspends the fiber and leaves
// the thread free to run the write it is waiting for.
drosk::Try<drosk::Unit> RivetClient::sendRequestFnfSync(Payload&& payload) {
  auto* manager = drosk::fibers::FiberScheduler::getCurrentFiberScheduler();
  if (!manager || !manager->onFiber()) {
    DROSK_LOG(FATAL) << "Check failed: drosk::fibers::onFiber() ";
    std::abort();
  }
  Guard guard(this);
  RequestCountGuard countGuard(*this, RequestType::CLIENT);
  std::optional<RequestContext> ctx;
  auto failed = startSyncRequest(
      ctx, [&](StreamId id) { return RequestFnfFrame(id, Flags::none(), std::move(payload)); }, nullptr);
  if (failed) return drosk::Try<drosk::Unit>(std::move(failed));
  return ctx->waitForWriteToComplete();
}

// An empty result means that another request fits. Streams are counted through the stream table
// and single requests through clientRequests_. With a limit of 10, 6 streams and 3 single requests
// pass, while 6 and 4 are refused.
drosk::exception_holder RivetClient::canHandleRequest(std::uint32_t maxInFlightRequests) const {
  if (clientState_ != ConnectionState::CONNECTED) {
    return drosk::exception_holder(RpcTransportError(RpcTransportError::NOT_OPEN,
                                                     "Connection not open: " + std::string(error_.what())));
  }
  if (streams_.size() + clientRequests_ < maxInFlightRequests) return {};
  RpcTransportError tooMany(RpcTransportError::NETWORK_ERROR, "Too many active requests on connection");
  tooMany.setOptions(1);
  return drosk::exception_holder(std::move(tooMany));
}

// ---- stream requests ---------------------------------------------------------------

void RivetClient::sendRequestStreamChannel(StreamId id, Payload&& payload,
                                           std::chrono::milliseconds firstResponseTimeout,
                                           std::int32_t initialRequestN, ServerCallbackUniquePtr cb, bool channel) {
  // Waits for the request frame's write; a failure before the stream got
  // anything ends it.
  class Context : public drosk::fibers::Baton::Waiter {
   public:
    Context(RivetClient& c, StreamId id, ServerCallback& cb, std::unique_ptr<RequestContext> ctx)
        : client_(c), guard_(&c), id_(id), cb_(cb), ctx_(std::move(ctx)) {}
    ~Context() override {
      // Runs before the members are destroyed, so guard_ still holds the client while the stream
      // is freed.
      if (!streamKept_) client_.freeStream(id_);
    }
    void post() override {
      auto result = ctx_->waitForWriteToCompleteResult();
      // The stream may have ended while the write was pending, and its callback with it. Only the
      // address is compared, so cb_ is not touched unless the table still holds it under this id.
      // In the other cases the stream is left alone: it is either open or already gone.
      if (result.hasException() && client_.findStream(id_) == &cb_) cb_.onInitialError(result.exception());
      else streamKept_ = true;
      delete this;
    }
    // Used when the write was never scheduled: the callback hears the error first, then the
    // destructor frees the stream that owns it.
    void refused(drosk::exception_holder ex) {
      cb_.onInitialError(std::move(ex));
      delete this;
    }
    RequestContext& requestContext() { return *ctx_; }

   private:
    RivetClient& client_;
    Guard guard_;
    StreamId id_;
    ServerCallback& cb_;
    std::unique_ptr<RequestContext> ctx_;
    bool streamKept_ = false;
  };

  // The wire carries one more than was asked for, worked out in 64 bits so that the sum cannot
  // overflow, and the maximum stays as it is. So 0 becomes 1, 5 becomes 6 and 0x7FFFFFFF is
  // unchanged, while -1 becomes 0 and throws. The throw comes before the stream is added, so there
  // is nothing to undo.
  const std::int64_t wire = initialRequestN == kMaxStreamId ? kMaxStreamId : std::int64_t(initialRequestN) + 1;
  if (wire < 1) {
    throw std::logic_error(channel ? "RequestChannelFrame's initialRequestN MUST be > 0"
                                   : "RequestStreamFrame's initialRequestN MUST be > 0");
  }
  // Taken before the pointer moves into addStream, since the error paths below still need the
  // callback.
  ServerCallback& callback = *cb;
  if (!addStream(std::move(cb))) return;
  // Taken only once the stream is in the table; if addStream declines, the setup frame stays for
  // the next request.
  auto setup = std::move(setupFrame_);
  std::unique_ptr<RequestContext> ctx;
  try {
    if (channel) {
      ctx = std::make_unique<RequestContext>(RequestChannelFrame(id, std::uint32_t(wire), Flags::none(), std::move(payload)),
                                             queue_, std::move(setup));
    } else {
      ctx = std::make_unique<RequestContext>(RequestStreamFrame(id, std::uint32_t(wire), Flags::none(), std::move(payload)),
                                             queue_, std::move(setup));
    }
  } catch (...) {
    callback.onInitialError(drosk::exception_holder(std::current_exception()));
    // No Context exists yet to free the stream, so it is done by hand, after the callback has been
    // told because freeing may destroy it.
    freeStream(id);
    return;
  }
  auto* context = new Context(*this, id, callback, std::move(ctx));
  if (auto refused = scheduleWrite(context->requestContext())) {
    context->refused(std::move(refused));
    return;
  }
  // Comes after the refusal check, so a stream that never got scheduled has no timer to clear.
  maybeScheduleFirstResponseTimeout(id, firstResponseTimeout);
  context->requestContext().waitForWriteToCompleteSchedule(context);
}

// ---- frames of open streams ------------------------------------------------------

bool RivetClient::sendFrame(std::unique_ptr<RequestContext> ctx, const char* failureText, bool closeOnFailure) {
  // Waits for one frame to be written and speaks up only on failure. It counts as INTERNAL, so the
  // client is not seen as idle while the frame is pending.
  class SendFrameContext : public drosk::fibers::Baton::Waiter {
   public:
    SendFrameContext(RivetClient& c, std::unique_ptr<RequestContext> ctx, const char* text, bool closeOnFailure)
        : client_(c),
          guard_(&c),
          countGuard_(c, RequestType::INTERNAL),
          ctx_(std::move(ctx)),
          text_(text),
          closeOnFailure_(closeOnFailure) {}
    void post() override {
      auto result = ctx_->waitForWriteToCompleteResult();
      if (result.hasException()) fail(result.exception());
      delete this;
    }
    // Closes the connection or merely logs, as the sender chose. It does not delete the object:
    // post and the refusal path in sendFrame each do that themselves.
    void fail(const drosk::exception_holder& ex) {
      auto error = toTransportError(ex);
      if (!closeOnFailure_) {
        DROSK_LOG_RATE_LIMITED(ERR, 1, std::chrono::seconds(1)) << text_ << error.what();
        return;
      }
      DROSK_VLOG(1) << text_ << error.what();
      client_.close(drosk::exception_holder(std::move(error)));
    }
    RequestContext& requestContext() { return *ctx_; }

   private:
    RivetClient& client_;
    Guard guard_;
    RequestCountGuard countGuard_;
    std::unique_ptr<RequestContext> ctx_;
    const char* text_;
    bool closeOnFailure_;
  };

  auto* context = new SendFrameContext(*this, std::move(ctx), failureText, closeOnFailure);
  // The result tells only whether the frame was scheduled. A write that fails later does not
  // change it and is handled in post.
  if (auto refused = scheduleWrite(context->requestContext())) {
    Guard guard(this);
    context->fail(refused);
    delete context;
    return false;
  }
  context->requestContext().waitForWriteToCompleteSchedule(context);
  return true;
}

// Sends nothing when the socket yields no metadata. The push belongs to the connection, hence
// stream id 0, and a failure is only logged because requests can go on without it.
void RivetClient::sendTransportMetadataPush() {
  RequestCountGuard count(*this, RequestType::INTERNAL);
  Guard guard(this);
  std::optional<TransportMetadataPush> transportPush = tarn::detail::getTransportMetadataPush(socket_.get());
  if (!transportPush) return;
  ClientPushMetadata push;
  push.set_transportMetadataPush(std::move(*transportPush));
  auto bytes = MetadataPushFrame::makeFromMetadata(PayloadSerializer::packCompact(push)).serialize(bufferAllocator_);
  sendFrame(std::make_unique<RequestContext>(queue_, StreamId(0), FrameType::METADATA_PUSH, std::move(bytes)),
            "sendTransportMetadataPush failed: ", /*closeOnFailure=*/false);
}

bool RivetClient::sendRequestN(StreamId id, std::int32_t n) {
  // Nothing to ask for is not a failure, so the result is true. The test also keeps negative
  // counts from the unsigned cast below, where -1 would become 4294967295.
  if (n < 1) return true;
  return sendFrame(std::make_unique<RequestContext>(queue_, id, FrameType::REQUEST_N,
                                                    RequestNFrame(id, std::uint32_t(n)).serialize(bufferAllocator_)),
                   "sendRequestN failed, closing now: ");
}

void RivetClient::cancelStream(StreamId id, bool free) {
  // Freed before the frame is sent, which needs only the id; if sending is refused and closes the
  // client, this stream is already out of the table.
  if (free) freeStream(id);
  sendFrame(std::make_unique<RequestContext>(queue_, id, FrameType::CANCEL, CancelFrame(id).serialize(bufferAllocator_)),
            "cancelStream failed, closing now: ");
}

// Part of StreamConnection: defined in the client's own library, beside the
// table of virtual functions that names them.
void RivetClient::scheduleTimeout(drosk::TimerWheel::Callback* callback, std::chrono::milliseconds timeout) {
  // A timeout of zero means none. On a detached client there is no timer to use, so the callback
  // is not scheduled.
  if (timeout.count() == 0 || !evb_) return;
  evb_->timer().scheduleTimeout(callback, timeout);
}

// The error travels as an ordinary payload frame that is both the last item and the end of the
// sink.
bool RivetClient::sendSinkError(StreamId id, Payload&& payload, bool free) {
  if (free) freeStream(id);
  return sendPayloadFrame(id, std::move(payload), Flags::none().next(true).complete(true));
}

bool RivetClient::sendPayloadFrame(StreamId id, Payload&& payload, Flags flags) {
  // The two null arguments are the setup frame and the write callback: the stream's opening
  // request has already gone through the setup step.
  return sendFrame(std::make_unique<RequestContext>(PayloadFrame(id, flags, std::move(payload)), queue_, nullptr,
                                                    nullptr, bufferAllocator_),
                   "sendPayload failed, closing now: ");
}

bool RivetClient::sendError(StreamId id, RivetException&& ex, bool free) {
  if (free) freeStream(id);
  auto data = ex.moveErrorData();
  // An exception without data still needs a buffer for the frame, so it gets an empty one.
  if (!data) data = drosk::IoChunk::create(0);
  return sendFrame(std::make_unique<RequestContext>(ErrorFrame(id, ex.getErrorCode(), Payload::makeFromData(std::move(data))),
                                                    queue_, nullptr, nullptr, bufferAllocator_),
                   "sendError failed, closing now: ");
}

bool RivetClient::sendComplete(StreamId id, bool free) {
  // Holds requests_ above zero while the stream is freed and until sendFrame has counted the frame
  // itself, so the count cannot touch zero between the two steps.
  RequestCountGuard count(*this, RequestType::INTERNAL);
  if (free) freeStream(id);
  return sendPayloadFrame(id, Payload(), Flags::none().complete(true));
}

}  // namespace tarn::rivet
