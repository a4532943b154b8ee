// What is in flight on the connection and the frames it sends of its own:
// the request count, interactions, the frames of open streams (request-n,
// cancel, payloads, errors, completion, stream headers) and the push
// metadata frames.
#include "rivet/client/RequestCountGuard.h"

#include <algorithm>
#include <string>
#include <utility>

#include "drosk/logging/LogStreamProcessor.h"
#include "tarn/PluggableFunctions.h"
#include "tarn/rivet/payload/PayloadUnpack.h"

namespace tarn::rivet {

using transport::RpcTransportError;
using Guard = drosk::GuardedDestructionBase::DestructorGuard;

namespace {
// Keeps the type and text of a transport error; an exception of another kind becomes UNKNOWN and
// keeps just its text.
RpcTransportError toTransportError(const drosk::exception_holder& ex) {
  if (auto* e = ex.get_exception<RpcTransportError>()) return *e;
  return RpcTransportError(RpcTransportError::UNKNOWN, std::string(ex.what()));
}
}  // namespace

// Counts one request for the guard's lifetime. CLIENT raises both counters, INTERNAL just the
// total: with one guard of each kind alive, requests_ has gone up by 2 and clientRequests_ by 1.
// canHandleRequest reads the second, so the connection's own frames do not use up the caller's
// limit.
RivetClient::RequestCountGuard::RequestCountGuard(RivetClient& c, RequestType type) : client_(&c), type_(type) {
  ++client_->inFlight_.requests_;
  if (type_ == RequestType::CLIENT) ++client_->inFlight_.clientRequests_;
}

// Emptying the source's client_ makes its destructor do nothing, so a moved guard gives its count
// back once.
RivetClient::RequestCountGuard::RequestCountGuard(RequestCountGuard&& o) noexcept
    : client_(std::exchange(o.client_, nullptr)), type_(o.type_) {}

RivetClient::RequestCountGuard::~RequestCountGuard() {
  if (!client_) return;
  // The client count goes down before the total, so that both are up to date if notifyIfDetachable
  // runs on the next line.
  if (type_ == RequestType::CLIENT) --client_->inFlight_.clientRequests_;
  if (--client_->inFlight_.requests_ == 0) client_->notifyIfDetachable();
}

void RivetClient::addInteraction() noexcept { ++inFlight_.interactions_; }

void RivetClient::setBufferAllocator(std::shared_ptr<BufferAllocator> allocator) noexcept {
  inFlight_.bufferAllocator_ = std::move(allocator);
}

// ---- frames of its own ---------------------------------------------------------

bool RivetClient::sendFrame(std::unique_ptr<RequestContext> ctx, const char* failureText, bool closeOnFailure) {
  // Waits for the write of one frame and owns itself once it is scheduled. Members die in reverse
  // order: the request context, then the count, then guard_, so the connection is still held if
  // dropping the count calls notifyIfDetachable.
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
      // A failure is reported before the delete, while this object's guard still holds the
      // connection that frameNotSent may close.
      auto result = ctx_->waitForWriteToCompleteResult();
      if (result.hasException()) fail(result.exception());
      delete this;
    }
    void fail(const drosk::exception_holder& ex) { client_.frameNotSent(ex, text_, closeOnFailure_); }
    RequestContext& requestContext() { return *ctx_; }

   private:
    RivetClient& client_;
    Guard guard_;
    RequestCountGuard countGuard_;
    std::unique_ptr<RequestContext> ctx_;
    const char* text_;
    bool closeOnFailure_;
  };

  // The server never heard of a stream whose opening request was refused:
  // what the stream sends while it ends (a cancel, an error) goes nowhere.
  if (inFlight_.refusedStream_ && *inFlight_.refusedStream_ == ctx->streamId()) return true;
  SendFrameContext* context = nullptr;
  try {
    // Inside the try, so that an exception from the step is reported just as a failed allocation
    // of the context is.
    sendSteps_.step();
    context = new SendFrameContext(*this, std::move(ctx), failureText, closeOnFailure);
  } catch (...) {
    frameNotSent(drosk::exception_holder(std::current_exception()), failureText, closeOnFailure);
    return false;
  }
  // A non-empty holder means the write was not taken. No waiter was registered, so post() will not
  // delete the context and it is deleted by hand here.
  if (auto refused = scheduleWrite(context->requestContext())) {
    // fail() may close the connection and the delete drops the context's own guard; this one holds
    // the connection until the return.
    Guard guard(this);
    context->fail(refused);
    delete context;
    return false;
  }
  // From here the context belongs to the pending write and must not be touched: post() deletes it.
  // The true below means the frame was accepted, not written; a later write error arrives through
  // post().
  context->requestContext().waitForWriteToCompleteSchedule(context);
  return true;
}

void RivetClient::frameNotSent(const drosk::exception_holder& ex, const char* failureText,
                               bool closeOnFailure) noexcept {
  // Holds the connection through close(), which runs at the end of this method on its own object.
  Guard guard(this);
  auto error = toTransportError(ex);
  // Frames the connection can do without leave a log line, at most one a second, and the
  // connection stays open. For the others the converted error becomes the reason for closing.
  if (!closeOnFailure) {
    DROSK_LOG_RATE_LIMITED(ERR, 1, std::chrono::seconds(1)) << failureText << error.what();
    return;
  }
  DROSK_VLOG(1) << failureText << error.what();
  close(drosk::exception_holder(std::move(error)));
}

template <class MakeContext>
bool RivetClient::sendBuiltFrame(StreamId id, MakeContext&& make, const char* failureText, bool closeOnFailure) {
  // Tested before make() runs, so nothing is built for a refused stream. The true then means there
  // was nothing to do, not that a frame went out. Frames of the connection itself pass
  // StreamId(0).
  if (inFlight_.refusedStream_ && *inFlight_.refusedStream_ == id) return true;
  std::unique_ptr<RequestContext> ctx;
  try {
    sendSteps_.step();
    ctx = make();
  } catch (...) {
    // The frame could not be made (an allocation, the connection's
    // allocator): it fails as a refused write of it does.
    frameNotSent(drosk::exception_holder(std::current_exception()), failureText, closeOnFailure);
    return false;
  }
  return sendFrame(std::move(ctx), failureText, closeOnFailure);
}

void RivetClient::sendTransportMetadataPush() {
  RequestCountGuard count(*this, RequestType::INTERNAL);
  Guard guard(this);
  std::optional<TransportMetadataPush> transportPush = tarn::detail::getTransportMetadataPush(socket_.get());
  // Without metadata for this socket no frame is sent. A push that fails is just logged, since
  // closeOnFailure is false below.
  if (!transportPush) return;
  sendBuiltFrame(
      StreamId(0),
      [&] {
        ClientPushMetadata push;
        push.set_transportMetadataPush(std::move(*transportPush));
        auto bytes = MetadataPushFrame::makeFromMetadata(PayloadSerializer::packCompact(push))
                         .serialize(inFlight_.bufferAllocator_.get());
        return std::make_unique<RequestContext>(writes_.queue_, StreamId(0), FrameType::METADATA_PUSH,
                                                std::move(bytes));
      },
      "sendTransportMetadataPush failed: ", /*closeOnFailure=*/false);
}

// ---- frames of open streams ------------------------------------------------------

bool RivetClient::sendRequestN(StreamId id, std::int32_t n) {
  // A grant of zero or less adds nothing, so it counts as done and no frame is made.
  if (n < 1) return true;
  if (inFlight_.refusedStream_ && *inFlight_.refusedStream_ == id) return true;
  auto& grants = writes_.pendingGrants_;
  if (auto held = grants.find(id.value()); held != grants.end()) {
    // The sum is made in 64 bits, so it cannot wrap before the cap is applied. A held grant of 5
    // and an n of 3 leave one entry of 8, which later goes out as a single frame.
    held->second = std::uint32_t(std::min<std::uint64_t>(std::uint64_t(held->second) + std::uint64_t(n),
                                                         Writes::kMaxRequestN));
    return true;
  }
  // While the transport still holds a write, a frame would only queue
  // behind it: the grant waits here, and later ones for the stream join
  // it, so that a peer that does not read makes the connection hold one
  // grant per stream, not a frame for each.
  if (writes_.pendingWrites_ > 0 && evb_ && writable()) {
    try {
      sendSteps_.step();
      // The lookup above found no entry for this stream, so this one starts its held grant.
      grants.emplace(id.value(), std::uint32_t(n));
    } catch (...) {
      // Dropping the grant silently would leave the stream waiting for items the server was never
      // asked for, so the connection closes instead.
      frameNotSent(drosk::exception_holder(std::current_exception()), "sendRequestN failed, closing now: ", true);
      return false;
    }
    return true;
  }
  return sendRequestNFrame(id, std::uint32_t(n));
}

// Sends at once, without looking at held grants: the way out for sendRequestN when nothing holds
// the grant back, and for sendPendingGrants.
bool RivetClient::sendRequestNFrame(StreamId id, std::uint32_t n) {
  return sendBuiltFrame(
      id,
      [&] {
        return std::make_unique<RequestContext>(writes_.queue_, id, FrameType::REQUEST_N,
                                                RequestNFrame(id, n).serialize(inFlight_.bufferAllocator_.get()));
      },
      "sendRequestN failed, closing now: ");
}

void RivetClient::sendPendingGrants() {
  // While a write is still pending the grants stay where they are, and sendRequestN goes on adding
  // to them.
  if (writes_.pendingGrants_.empty() || writes_.pendingWrites_ > 0) return;
  // The map is moved to a local because sending can schedule writes or close the connection, and
  // either could change the member during the loop. The clear() gives the moved-from map a known
  // empty state.
  auto grants = std::move(writes_.pendingGrants_);
  writes_.pendingGrants_.clear();
  for (const auto& [id, n] : grants) {
    // A frame that fails ends the loop; the grants not yet sent go away with the local map.
    if (!sendRequestNFrame(StreamId(id), n)) return;
  }
}

void RivetClient::cancelStream(StreamId id, bool free) {
  // A grant still held for the stream would otherwise go out as a request-n after its cancel.
  dropPendingGrant(id);
  // The stream is freed before the send, so a send that fails and closes the connection finds it
  // already gone.
  if (free) freeStream(id);
  sendBuiltFrame(
      id,
      [&] {
        return std::make_unique<RequestContext>(writes_.queue_, id, FrameType::CANCEL,
                                                CancelFrame(id).serialize(inFlight_.bufferAllocator_.get()));
      },
      "cancelStream failed, closing now: ");
}

bool RivetClient::sendSinkError(StreamId id, Payload&& payload, bool free) {
  if (free) freeStream(id);
  // The sink's error travels as an ordinary item that is also the last one, with next and complete
  // both set, not as an ERROR frame.
  return sendPayloadFrame(id, std::move(payload), Flags::none().next(true).complete(true));
}

bool RivetClient::sendPayloadFrame(StreamId id, Payload&& payload, Flags flags) {
  // The payload's descriptors are held from the start, so that a frame that
  // cannot be made gives their number back.
  RequestHoldings holdings(holdingsConnection());
  // Taken out now because the payload is moved into its frame inside the lambda. If the stream was
  // refused the lambda does not run, and the holdings end with this call.
  holdings.holdFds(std::move(payload.fds()));
  return sendBuiltFrame(
      id,
      [&] {
        return std::make_unique<RequestContext>(PayloadFrame(id, flags, std::move(payload)), writes_.queue_,
                                                std::move(holdings), nullptr, inFlight_.bufferAllocator_.get());
      },
      "sendPayload failed, closing now: ");
}

bool RivetClient::sendError(StreamId id, RivetException&& ex, bool free) {
  dropPendingGrant(id);
  if (free) freeStream(id);
  return sendBuiltFrame(
      id,
      [&] {
        auto data = ex.moveErrorData();
        // An exception without data still gets a body, an empty chunk, so makeFromData is not
        // handed a null pointer.
        if (!data) data = drosk::IoChunk::create(0);
        return std::make_unique<RequestContext>(ErrorFrame(id, ex.getErrorCode(), Payload::makeFromData(std::move(data))),
                                                writes_.queue_, RequestHoldings(), nullptr,
                                                inFlight_.bufferAllocator_.get());
      },
      "sendError failed, closing now: ");
}

bool RivetClient::sendComplete(StreamId id, bool free) {
  // Keeps the total above zero while the stream is freed and until the frame's own context has
  // counted itself; otherwise the connection could be reported detachable in between.
  RequestCountGuard count(*this, RequestType::INTERNAL);
  if (free) freeStream(id);
  // An empty item: no data, and a default metadata record packed by the
  // connection's serializer in front (its one stop byte), as for any other
  // item of the stream.
  StreamPayloadMetadata metadata;
  auto payload = payloadSerializer()->packWithFds(&metadata, nullptr, drosk::FdBundle(), encodeMetadataUsingBinary(),
                                                  transport());
  return sendPayloadFrame(id, std::move(payload), Flags::none().complete(true));
}

bool RivetClient::sendHeadersPush(StreamId id, HeadersPayloadContent&& headers) {
  return sendBuiltFrame(
      StreamId(0),
      [&] {
        ClientPushMetadata push;
        StreamHeadersPush streamHeaders;
        // The frame itself goes out on stream 0; the stream the headers are for is named inside
        // the record.
        streamHeaders.streamId_ref() = std::int32_t(id.value());
        streamHeaders.headersPayloadContent_ref() = std::move(headers);
        push.set_streamHeadersPush(std::move(streamHeaders));
        auto bytes = MetadataPushFrame::makeFromMetadata(packCompact(push)).serialize(inFlight_.bufferAllocator_.get());
        return std::make_unique<RequestContext>(writes_.queue_, StreamId(0), FrameType::METADATA_PUSH,
                                                std::move(bytes));
      },
      "sendHeadersPush failed, closing now: ");
}

// ---- interactions ------------------------------------------------------------------

void RivetClient::releaseInteraction() {
  // The test for zero keeps the count from going below it. notifyIfDetachable runs just on the
  // step from 1 to 0.
  if (inFlight_.interactions_ > 0 && --inFlight_.interactions_ == 0) notifyIfDetachable();
}

void RivetClient::terminateInteraction(std::int64_t interactionId) {
  // With nothing sent, the server does not know the interaction, so there is nothing to end there
  // and just the local count goes down.
  if (nothingSentYet()) {
    releaseInteraction();
    return;
  }
  // Holds the connection and its interaction count until the push is
  // written or has failed.
  class Context : public drosk::fibers::Baton::Waiter {
   public:
    Context(RivetClient& c, std::unique_ptr<RequestContext> ctx) : client_(c), guard_(&c), ctx_(std::move(ctx)) {}
    // A destructor's body runs before its members die, so guard_ still holds the connection here.
    // The release covers a written push, a failed one and a refused one alike.
    ~Context() override { client_.releaseInteraction(); }
    void post() override {
      auto result = ctx_->waitForWriteToCompleteResult();
      if (result.hasException()) fail(result.exception());
      delete this;
    }
    void fail(const drosk::exception_holder& ex) {
      // A transport error is passed on as it is and another kind is wrapped, so that close() gets
      // an RpcTransportError either way.
      if (ex.get_exception<RpcTransportError>()) {
        client_.close(ex);
      } else {
        client_.close(drosk::exception_holder(RpcTransportError(RpcTransportError::UNKNOWN, std::string(ex.what()))));
      }
    }
    RequestContext& requestContext() { return *ctx_; }

   private:
    RivetClient& client_;
    Guard guard_;
    std::unique_ptr<RequestContext> ctx_;
  };

  Context* context = nullptr;
  try {
    sendSteps_.step();
    ClientPushMetadata push;
    InteractionTerminate terminate;
    terminate.interactionId_ref() = interactionId;
    push.set_interactionTerminate(std::move(terminate));
    auto bytes = MetadataPushFrame::makeFromMetadata(packCompact(push)).serialize(inFlight_.bufferAllocator_.get());
    auto ctx = std::make_unique<RequestContext>(writes_.queue_, StreamId(0), FrameType::METADATA_PUSH, std::move(bytes));
    sendSteps_.step();
    context = new Context(*this, std::move(ctx));
  } catch (...) {
    // The server would keep the interaction: the push fails as a refused
    // write of it does (the connection closes), and the count goes down.
    Guard guard(this);
    // No Context was completed, so no destructor has released the interaction; this is the one
    // release on this path.
    releaseInteraction();
    frameNotSent(drosk::exception_holder(std::current_exception()), "terminateInteraction failed, closing now: ", true);
    return;
  }
  if (auto refused = scheduleWrite(context->requestContext())) {
    Guard guard(this);
    context->fail(refused);
    // The delete also releases the interaction, so this path has no call of its own for it.
    delete context;
    return;
  }
  context->requestContext().waitForWriteToCompleteSchedule(context);
}

}  // namespace tarn::rivet
