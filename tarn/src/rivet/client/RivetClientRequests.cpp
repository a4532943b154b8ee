// The requests the connection starts: their stream ids, the single
// requests (with a callback, or on a fiber), the request that opens a
// stream, sink or channel, and the wait for its first response.
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

#include "drosk/fibers/FiberScheduler.h"
#include "drosk/logging/LogStreamProcessor.h"
#include "rivet/client/RequestCountGuard.h"
#include "tarn/rivet/FdSocket.h"

namespace tarn::rivet {

using transport::RpcTransportError;
using Guard = drosk::GuardedDestructionBase::DestructorGuard;

namespace {
constexpr std::uint32_t kMaxStreamId = detail::StreamIds::kMaxStreamId;
}  // namespace

StreamId RivetClient::makeStreamId() {
  // After the wrap, an id still held by an open stream, by a request
  // waiting for its response or by a payload still arriving for one that
  // ended is not handed out again.
  return streamIds_.next([this](std::uint32_t id) {
    return streams_.contains(id) || writes_.queue_.hasRequestResponseContext(StreamId(id)) || unfinished_.contains(id);
  });
}

// Fires when a stream's first response is late: the stream hears TIMED_OUT
// (and stays registered; its callback decides).
class RivetClient::FirstResponseTimeout : public drosk::TimerWheel::Callback {
 public:
  FirstResponseTimeout(RivetClient& c, StreamId id) : client_(c), guard_(&c), id_(id) {}
  void timeoutExpired() noexcept override {
    // The table lets go of this timer, which ends with this call.
    auto self = client_.streams_.takeFirstResponseTimer(id_);
    // The timer and the table entry belong together, so a timer that fires without its entry means
    // broken bookkeeping, and the process stops. Otherwise self now owns this object and keeps
    // client_ and id_ valid to the end of the call.
    if (!self) {
      DROSK_LOG(FATAL) << "at() did not find key";
      std::abort();
    }
    ServerCallback* stream = client_.streams_.find(id_);
    if (!stream) {
      DROSK_LOG(FATAL) << "Check failed: streamIt != client_.streams_.end() ";
      std::abort();
    }
    // The last use of the stream: its callback may free it, so nothing here touches it afterwards.
    stream->onInitialError(drosk::exception_holder(RpcTransportError(RpcTransportError::TIMED_OUT)));
  }

 private:
  RivetClient& client_;
  Guard guard_;
  StreamId id_;
};

void RivetClient::maybeScheduleFirstResponseTimeout(StreamId id, std::chrono::milliseconds timeout) {
  if (timeout.count() == 0) {
    // No timeout means no timer; the stream is still marked as waiting for its first response.
    streams_.awaitFirstResponse(id);
    return;
  }
  // A wait already registered keeps its own timer.
  if (streams_.awaitsFirstResponse(id)) return;
  auto timer = std::make_unique<FirstResponseTimeout>(*this, id);
  // The wheel gets the raw pointer before the table takes ownership. Moving the unique_ptr does
  // not move the timer, so the pointer stays good.
  evb_->timer().scheduleTimeout(timer.get(), timeout);
  streams_.awaitFirstResponse(id, std::move(timer));
}

// ---- single requests -----------------------------------------------------------

void RivetClient::sendRequestResponse(Payload&& payload, std::chrono::milliseconds timeout,
                                      std::unique_ptr<RequestResponseCallback> cb, RequestHoldings holdings) {
  // One object for the three ways a request can end: the write or response waiter, the timeout,
  // and the timer's cancellation all lead to post(), which answers the callback and deletes the
  // object.
  class Context : public drosk::fibers::Baton::Waiter, public drosk::TimerWheel::Callback {
   public:
    Context(RivetClient& c, std::unique_ptr<RequestResponseCallback> cb, std::unique_ptr<RequestContext> ctx)
        : client_(c), guard_(&c), countGuard_(c, RequestType::CLIENT), cb_(std::move(cb)), ctx_(std::move(ctx)) {}
    void post() override {
      // ctx_ is moved out before the timer is cancelled and the callback runs, so a second entry
      // during either finds it null and returns. This keeps the answer and the delete from
      // happening twice.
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
    RequestCountGuard countGuard_;
    std::unique_ptr<RequestResponseCallback> cb_;
    std::unique_ptr<RequestContext> ctx_;
  };

  holdings.bind(*this);
  // Descriptors leave the payload before the payload is moved into the frame, and so can be given
  // back if the request fails.
  holdings.holdFds(std::move(payload.fds()));
  const StreamId id = makeStreamId();
  // The request context needs the callback for the write while the Context owns it, so the plain
  // pointer is taken before cb is moved. ctx_ is declared after cb_ and so dies first.
  auto* writeCb = cb.get();
  std::unique_ptr<RequestContext> ctx;
  Context* context = nullptr;
  try {
    sendSteps_.step();
    ctx = std::make_unique<RequestContext>(RequestResponseFrame(id, Flags::none(), std::move(payload)), writes_.queue_,
                                           std::move(holdings), writeCb, inFlight_.bufferAllocator_.get());
    sendSteps_.step();
    // A new-expression allocates before it evaluates its arguments, so if memory runs out cb has
    // not been moved yet and the handler below can still call it.
    context = new Context(*this, std::move(cb), std::move(ctx));
  } catch (...) {
    // Nothing was scheduled: the request's holdings go back (with the
    // context, when it was made) before the callback hears.
    ctx.reset();
    holdings.giveBack();
    cb->onResponsePayload(transport(), drosk::Try<Payload>(drosk::exception_holder(std::current_exception())));
    return;
  }
  if (auto refused = scheduleWrite(context->requestContext())) {
    // The callback is taken out so that the context can go first. Its count and holdings are then
    // already back when the callback hears, which matters if it starts another request at once.
    auto callback = context->takeCallback();
    delete context;
    callback->onResponsePayload(transport(), drosk::Try<Payload>(std::move(refused)));
    return;
  }
  // The timer starts after the write was accepted, so the refusal path above has no timer to stop.
  context->requestContext().setTimeoutInfo(evb_->timer(), *context, timeout);
  context->requestContext().waitForWriteToCompleteSchedule(context);
}

void RivetClient::sendRequestFnf(Payload&& payload, std::unique_ptr<RequestFnfCallback> cb,
                                 RequestHoldings holdings) {
  // A request without a response is over when its write is: the callback hears the write's result,
  // and no timer is involved.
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

  holdings.bind(*this);
  holdings.holdFds(std::move(payload.fds()));
  const StreamId id = makeStreamId();
  std::unique_ptr<RequestContext> ctx;
  Context* context = nullptr;
  try {
    sendSteps_.step();
    ctx = std::make_unique<RequestContext>(RequestFnfFrame(id, Flags::none(), std::move(payload)), writes_.queue_,
                                           std::move(holdings), nullptr, inFlight_.bufferAllocator_.get());
    sendSteps_.step();
    context = new Context(*this, std::move(cb), std::move(ctx));
  } catch (...) {
    ctx.reset();
    // In the same order as for a request with a response: the holdings go back first, then the
    // callback hears.
    holdings.giveBack();
    cb->onWrite(drosk::Try<drosk::Unit>(drosk::exception_holder(std::current_exception())));
    return;
  }
  if (auto refused = scheduleWrite(context->requestContext())) {
    auto callback = context->takeCallback();
    delete context;
    callback->onWrite(drosk::Try<drosk::Unit>(std::move(refused)));
    return;
  }
  context->requestContext().waitForWriteToCompleteSchedule(context);
}

// Builds the request in the caller's own optional and schedules it. An empty result means the
// write is under way and the caller has to wait on ctx before its frame ends; otherwise nothing
// was scheduled.
template <class MakeFrame>
drosk::exception_holder RivetClient::startSyncRequest(std::optional<RequestContext>& ctx, MakeFrame makeFrame,
                                                      RequestContext::WriteSuccessCallback* writeSuccess,
                                                      RequestHoldings&& holdings) {
  holdings.bind(*this);
  const StreamId id = makeStreamId();
  try {
    sendSteps_.step();
    // Built in place, because the write is scheduled on this very object, which has to stay where
    // it is.
    ctx.emplace(makeFrame(id), writes_.queue_, std::move(holdings), writeSuccess, inFlight_.bufferAllocator_.get());
  } catch (...) {
    holdings.giveBack();
    return drosk::exception_holder(std::current_exception());
  }
  return scheduleWrite(*ctx);
}

drosk::Try<Payload> RivetClient::sendRequestResponseSync(Payload&& payload, std::chrono::milliseconds timeout,
                                                         RequestContext::WriteSuccessCallback* writeSuccess,
                                                         RequestHoldings holdings) {
  // Declared first and so released last: ctx ends, then the count drops, and the connection is
  // held until both are done.
  Guard guard(this);
  RequestCountGuard countGuard(*this, RequestType::CLIENT);
  std::optional<RequestContext> ctx;
  auto failed = startSyncRequest(
      ctx, [&](StreamId id) { return RequestResponseFrame(id, Flags::none(), std::move(payload)); }, writeSuccess,
      std::move(holdings));
  if (failed) return drosk::Try<Payload>(std::move(failed));
  return ctx->waitForResponse(timeout, evb_->timer());
}

drosk::Try<drosk::Unit> RivetClient::sendRequestFnfSync(Payload&& payload, RequestHoldings holdings) {
  auto* manager = drosk::fibers::FiberScheduler::getCurrentFiberScheduler();
  // The wait below suspends the current fiber, so a call from elsewhere stops the process here,
  // before anything is counted or sent.
  if (!manager || !manager->onFiber()) {
    DROSK_LOG(FATAL) << "Check failed: drosk::fibers::onFiber() ";
    std::abort();
  }
  Guard guard(this);
  RequestCountGuard countGuard(*this, RequestType::CLIENT);
  std::optional<RequestContext> ctx;
  auto failed = startSyncRequest(
      ctx, [&](StreamId id) { return RequestFnfFrame(id, Flags::none(), std::move(payload)); }, nullptr,
      std::move(holdings));
  if (failed) return drosk::Try<drosk::Unit>(std::move(failed));
  return ctx->waitForWriteToComplete();
}

drosk::exception_holder RivetClient::canHandleRequest(std::uint32_t maxInFlightRequests) const {
  // The state is looked at first, so a connection that is no longer open reports NOT_OPEN with its
  // stored reason, however many requests it has.
  if (ending_.clientState_ != ConnectionState::CONNECTED) {
    return drosk::exception_holder(RpcTransportError(RpcTransportError::NOT_OPEN,
                                                     "Connection not open: " + std::string(ending_.error_.what())));
  }
  // Open streams and single client requests share one limit. With a limit of 10, 7 streams and 2
  // requests make 9 and one more is let in; 8 and 2 make 10 and it is refused.
  if (streams_.size() + inFlight_.clientRequests_ < maxInFlightRequests) return {};
  RpcTransportError tooMany(RpcTransportError::NETWORK_ERROR, "Too many active requests on connection");
  tooMany.setOptions(1);
  return drosk::exception_holder(std::move(tooMany));
}

// ---- stream requests ---------------------------------------------------------------

std::optional<std::uint32_t> RivetClient::initialRequestNOnWire(std::int32_t initialRequestN) noexcept {
  // One is added, in 64 bits so that the sum cannot overflow, except at the maximum, which stays
  // as it is. 0 goes out as 1 and 5 as 6; -2 gives -1, which is below 1 and yields no value.
  const std::int64_t wire = initialRequestN == kMaxStreamId ? kMaxStreamId : std::int64_t(initialRequestN) + 1;
  if (wire < 1) return std::nullopt;
  return std::uint32_t(wire);
}

void RivetClient::sendRequestStreamChannel(StreamId id, Payload&& payload,
                                           std::chrono::milliseconds firstResponseTimeout,
                                           std::int32_t initialRequestN, ServerCallbackUniquePtr cb, bool channel,
                                           RequestHoldings holdings) {
  // Waits for the request frame's write; a failure before the stream got
  // anything ends it.
  class Context : public drosk::fibers::Baton::Waiter {
   public:
    Context(RivetClient& c, StreamId id, ServerCallback& cb, std::unique_ptr<RequestContext> ctx)
        : client_(c), guard_(&c), id_(id), cb_(cb), ctx_(std::move(ctx)) {}
    ~Context() override {
      // Frees the stream unless post() or refused() has settled that it stays or is already gone.
      if (!streamKept_) client_.freeStream(id_);
    }
    void post() override {
      auto result = ctx_->waitForWriteToCompleteResult();
      // cb_ is compared by address before it is used, since the stream may have ended and its id
      // been reused meanwhile. If it is still this one, it hears the error and the destructor
      // frees it. If not, streamKept_ is set, so that the destructor leaves the id's present
      // holder alone.
      if (result.hasException() && client_.findStream(id_) == &cb_) cb_.onInitialError(result.exception());
      else streamKept_ = true;
      delete this;
    }
    void refused(drosk::exception_holder ex) {
      // Dropped first, so the request's holdings are back before the stream hears of the refusal.
      ctx_.reset();
      client_.refuseStream(id_, cb_, std::move(ex));
      streamKept_ = true;  // refuseStream has freed it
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

  holdings.bind(*this);
  holdings.holdFds(std::move(payload.fds()));
  const auto wire = initialRequestNOnWire(initialRequestN);
  if (!wire) {
    // Thrown before the stream is registered, so the table needs no undoing; the holdings and the
    // callback end with the call.
    throw std::logic_error(channel ? "RequestChannelFrame's initialRequestN MUST be > 0"
                                   : "RequestStreamFrame's initialRequestN MUST be > 0");
  }
  if (streams_.contains(id.value())) {
    // The id is another open stream's: this one never starts, and the other
    // one is left as it is.
    holdings.giveBack();
    cb->onNotStarted(drosk::exception_holder(RpcTransportError(
        RpcTransportError::INVALID_STATE, "Stream id " + std::to_string(id.value()) + " is already in use")));
    return;
  }
  // Taken before cb is moved: the table then owns the object, but its address stays the same and
  // tells this stream from a later one under the same id.
  ServerCallback& callback = *cb;
  try {
    sendSteps_.step();
    addStream(std::move(cb));
  } catch (...) {
    holdings.giveBack();
    // An empty cb means it had been handed over before the exception. If the table has it, the
    // stream is ended there as a refused one.
    auto failed = drosk::exception_holder(std::current_exception());
    // The table did not take the stream: it never started.
    if (cb) cb->onNotStarted(std::move(failed));
    else if (findStream(id) == &callback) refuseStream(id, callback, std::move(failed));
    return;
  }
  // Everything that allocates comes before the write is scheduled, so that
  // a failure sends nothing and ends the stream as a refusal does.
  std::unique_ptr<RequestContext> ctx;
  Context* context = nullptr;
  drosk::TimerWheel::Callback* timer = nullptr;
  try {
    sendSteps_.step();
    if (channel) {
      ctx = std::make_unique<RequestContext>(RequestChannelFrame(id, *wire, Flags::none(), std::move(payload)),
                                             writes_.queue_, std::move(holdings));
    } else {
      ctx = std::make_unique<RequestContext>(RequestStreamFrame(id, *wire, Flags::none(), std::move(payload)),
                                             writes_.queue_, std::move(holdings));
    }
    // Registers the wait but does not start the timer, since the steps after it can still fail.
    timer = registerFirstResponseWait(id, firstResponseTimeout);
    sendSteps_.step();
    context = new Context(*this, id, callback, std::move(ctx));
  } catch (...) {
    ctx.reset();
    holdings.giveBack();
    refuseStream(id, callback, drosk::exception_holder(std::current_exception()));
    return;
  }
  if (auto refused = scheduleWrite(context->requestContext())) {
    // refused() deletes the context, so it must not be used after this call.
    context->refused(std::move(refused));
    return;
  }
  // Started now that the write is accepted. It is null when there is no timeout or the stream was
  // already waiting.
  if (timer) evb_->timer().scheduleTimeout(timer, firstResponseTimeout);
  context->requestContext().waitForWriteToCompleteSchedule(context);
}

// The part of maybeScheduleFirstResponseTimeout that can throw, without the start of the timer: it
// returns the timer for the caller to schedule, or null if there is none to start.
drosk::TimerWheel::Callback* RivetClient::registerFirstResponseWait(StreamId id, std::chrono::milliseconds timeout) {
  if (streams_.awaitsFirstResponse(id)) return nullptr;
  sendSteps_.step();
  if (timeout.count() == 0) {
    streams_.awaitFirstResponse(id);
    return nullptr;
  }
  auto timer = std::make_unique<FirstResponseTimeout>(*this, id);
  // The plain pointer is read before ownership moves to the table, and is good for as long as the
  // table keeps the timer.
  auto* scheduled = timer.get();
  streams_.awaitFirstResponse(id, std::move(timer));
  return scheduled;
}

// Ends a stream whose opening request was not sent. The guard holds the connection, because the
// callback runs code that may let go of it.
void RivetClient::refuseStream(StreamId id, ServerCallback& cb, drosk::exception_holder ex) {
  Guard guard(this);
  // While this is set, sendRequestN, sendBuiltFrame and sendFrame report success for the id and
  // send nothing. The earlier value is kept because the callback may start another stream that is
  // refused too; the inner call then puts the outer id back.
  const auto previous = std::exchange(inFlight_.refusedStream_, id);
  // The callback hears just if it is still the one registered under the id.
  if (findStream(id) == &cb) cb.onInitialError(std::move(ex));
  inFlight_.refusedStream_ = previous;
  freeStream(id);
}

}  // namespace tarn::rivet
