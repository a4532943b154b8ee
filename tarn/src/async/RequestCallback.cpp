/*
 * Carries a reply or an error from the channel to the user's callback. The channel calls
 * onResponse() or onResponseError() once on a RequestCallback that was given its context
 * beforehand; the callback restores the saved request context, runs the user hooks, puts the
 * previous context back and then may delete itself. ClientReplyState is the value handed over,
 * holding either response bytes or an exception. For streams, RequestClientCallbackWrapper turns
 * the first response into such a state and passes it on the same way.
 */
#include <tarn/async/RequestCallback.h>

#include <stdexcept>

#include <drosk/Diagnostics.h>
#include <drosk/logging/LogStreamProcessor.h>

#include <tarn/RequestMetadata.h>
#include <tarn/RpcAppError.h>
#include <tarn/async/ErrorSerialization.h>
#include <tarn/transport/EnvelopeCodec.h>
#include <tarn/transport/RpcTransportError.h>

namespace tarn {

namespace {

// Logs and swallows whatever a user hook throws, so the steps after it, restoring the request
// context and freeing the callback, still run.
template <class F>
void runLogged(const char* what, F&& f) noexcept {
  try {
    f();
  } catch (const std::exception& e) {
    DROSK_LOG(ERR) << "Exception thrown while executing " << what << " callback. "
                   << "Exception: " << drosk::describeException(e).toStdString();
  } catch (...) {
    DROSK_LOG(ERR) << "Exception thrown while executing " << what << " callback. "
                   << "Exception: " << drosk::describeException(std::current_exception()).toStdString();
  }
}

}  // namespace

// ---- ClientReplyState -------------------------------------------------------------

ClientReplyState::ClientReplyState(std::uint16_t protocolId, std::unique_ptr<drosk::IoChunk> response,
                                   std::unique_ptr<transport::RpcHeader> header, ContextStack::UniquePtr contextStack,
                                   const BufferOptions& bufferOptions)
    : protocolId_(protocolId),
      contextStack_(std::move(contextStack)),
      header_(std::move(header)),
      bufferOptions_(bufferOptions) {
  initFromLegacyFormat(std::move(response));
}

ClientReplyState::ClientReplyState(std::uint16_t protocolId, std::unique_ptr<drosk::IoChunk> response,
                                   std::unique_ptr<transport::RpcHeader> header, ContextStack::UniquePtr contextStack,
                                   detail::StreamReceiveBridge::Ptr streamBridge, const BufferOptions& bufferOptions)
    : protocolId_(protocolId),
      contextStack_(std::move(contextStack)),
      header_(std::move(header)),
      streamBridge_(std::move(streamBridge)),
      bufferOptions_(bufferOptions) {
  initFromLegacyFormat(std::move(response));
}

// The header is created empty so that a failed reply has a header object too.
ClientReplyState ClientReplyState::error(drosk::exception_holder ew, ContextStack::UniquePtr contextStack) {
  ClientReplyState state;
  state.contextStack_ = std::move(contextStack);
  state.header_ = std::make_unique<transport::RpcHeader>(0);
  state.exception_ = std::move(ew);
  return state;
}

ClientReplyState& ClientReplyState::operator=(ClientReplyState&& o) noexcept {
  // Without this check a self-move would move each owning member onto itself and could lose its
  // content.
  if (this == &o) return *this;
  protocolId_ = o.protocolId_;
  messageType_ = o.messageType_;
  contextStack_ = std::move(o.contextStack_);
  response_ = std::move(o.response_);
  header_ = std::move(o.header_);
  exception_ = std::move(o.exception_);
  streamBridge_ = std::move(o.streamBridge_);
  sinkBridge_ = std::move(o.sinkBridge_);
  bufferOptions_ = o.bufferOptions_;
  stats_ = o.stats_;
  return *this;
}

// A null buffer leaves the state as constructed. A parsed envelope overrides the protocol id given
// by the caller and sets the message type. If parsing fails, the bytes are replaced by a
// serialized PROTOCOL_ERROR, so later decoding meets an ordinary exception reply.
void ClientReplyState::initFromLegacyFormat(std::unique_ptr<drosk::IoChunk> buffer) {
  if (!buffer) return;
  if (auto unwrapped = EnvelopeCodec::unwrapEnvelope(std::move(buffer))) {
    protocolId_ = unwrapped->first.protocolId;
    messageType_ = unwrapped->first.kind;
    response_.buffer = std::move(unwrapped->second);
    return;
  }
  // The substitute error needs a real protocol to be written in, so an unset id falls back to
  // Compact.
  const std::uint16_t protocol = protocolId_ == kUnsetProtocolId ? kCompactProtocolId : protocolId_;
  DROSK_LOG(ERR) << "Couldn't parse envelope, would serialize the exception with " << protocol;
  protocolId_ = protocol;
  messageType_ = MESSAGE_EXCEPTION;
  response_.buffer = serializeErrorStruct(protocol, RpcAppError(RpcAppError::PROTOCOL_ERROR, "Invalid message envelope!"));
}

// ---- callbacks ---------------------------------------------------------------------

void RequestClientCallback::RequestClientCallbackDeleter::operator()(RequestClientCallback* callback) const noexcept {
  // Dropping an owning pointer does not delete the callback but completes it with an error, so a
  // request that is abandoned still gets an answer. Code that completes a callback itself must
  // therefore release() the pointer first.
  callback->onResponseError(drosk::exception_holder(std::logic_error("Request callback detached")));
}

// Must run before either completion method, as both check for the context. It also captures the
// request context of the calling thread, which is put back around the hooks.
void RequestCallback::setContext(Context context) {
  savedContext_ = drosk::RequestContext::saveContext();
  tarnContext_ = std::move(context);
}

void RequestCallback::checkContext() const noexcept {
  DROSK_SAFE_CHECK(tarnContext_.has_value(), "Check failed: tarnContext_ ");
}

void RequestCallback::requestSentHelper() noexcept { runLogged("requestSent()", [&] { requestSent(); }); }

void RequestCallback::finish() noexcept {
  // The object may be gone after this, so finish() has to be the last thing a completion method
  // does.
  if (deleteSelf_) delete this;
}

void RequestCallback::onResponse(ClientReplyState&& state) noexcept {
  checkContext();
  // The protocol id recorded when the request was prepared replaces the one in the state, which
  // for a stream's first response may have started out unset.
  state.setProtocolId(tarnContext_->protocolId);
  state.resetCtx(std::move(tarnContext_->ctx));
  auto previous = drosk::RequestContext::setContext(std::move(savedContext_));
  requestSentHelper();
  // A one-way request has no reply to report, so it gets requestSent() only.
  if (!tarnContext_->oneWay) runLogged("replyReceived()", [&] { replyReceived(std::move(state)); });
  drosk::RequestContext::setContext(std::move(previous));
  finish();
}

void RequestCallback::onResponseError(drosk::exception_holder ew) noexcept {
  checkContext();
  auto previous = drosk::RequestContext::setContext(std::move(savedContext_));
  const auto* transportError = ew.get_exception<transport::RpcTransportError>();
  // NOT_OPEN means that the request was not sent, so requestSent() is skipped and only
  // requestError() runs. With a timeout on a two-way request both run, in that order. The flag is
  // worked out here because ew is moved away below.
  const bool neverLeft = transportError && transportError->getType() == transport::RpcTransportError::NOT_OPEN;
  if (!neverLeft && !tarnContext_->oneWay) requestSentHelper();
  runLogged("requestError()",
            [&] { requestError(ClientReplyState::error(std::move(ew), std::move(tarnContext_->ctx))); });
  drosk::RequestContext::setContext(std::move(previous));
  finish();
}

void FunctionReplyCallback::requestError(ClientReplyState&& state) {
  DROSK_VLOG(1) << "Got an exception in FunctionReplyCallback replyReceiveError: "
                << state.exceptionRef().what().toStdString();
  fn_(std::move(state));
}

// ---- the first response of a stream as a reply -----------------------------------

void RequestClientCallbackWrapper::onFirstResponse(FirstResponsePayload&& payload, BridgePtr bridge) {
  // The members are moved or copied to locals because the wrapper deletes itself before it calls
  // out; after that no member may be touched.
  RequestClientCallback::Ptr callback = std::move(callback_);
  const BufferOptions bufferOptions = bufferOptions_;
  delete this;
  std::optional<ClientReplyState> state;
  // Only building the state is guarded. Delivery stays outside, so the callback is completed once,
  // with either the error or the reply.
  try {
    auto header = std::make_unique<transport::RpcHeader>(0);
    header->setClientType(transport::RpcHeader::kRivetClientType);
    header->fds() = std::move(payload.fds);
    detail::fillRpcHeaderFromResponseRpcMetadata(payload.metadata, *header);
    state.emplace(ClientReplyState::create(std::move(payload.payload), std::move(header), std::move(bridge),
                                           bufferOptions, kUnsetProtocolId));
  } catch (...) {
    // The stream ends with the bridge handle; the caller gets the error.
    callback.release()->onResponseError(drosk::exception_holder(std::current_exception()));
    return;
  }
  // release() keeps the pointer's deleter from completing the callback a second time.
  callback.release()->onResponse(std::move(*state));
}

void RequestClientCallbackWrapper::onFirstResponseError(drosk::exception_holder ew) {
  RequestClientCallback::Ptr callback = std::move(callback_);
  delete this;
  callback.release()->onResponseError(std::move(ew));
}

StreamClientCallback* createStreamClientCallback(RequestClientCallback::Ptr callback,
                                                 const BufferOptions& bufferOptions) {
  // The wrapper has no owner here: it frees itself when the first response or the first error
  // arrives.
  return detail::StreamReceiveBridge::create(new RequestClientCallbackWrapper(std::move(callback), bufferOptions));
}

}  // namespace tarn
