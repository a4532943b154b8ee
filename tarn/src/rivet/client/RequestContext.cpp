#include "tarn/rivet/client/RequestContext.h"

#include "drosk/fibers/FiberScheduler.h"
#include "drosk/fibers/TimeoutHandler.h"
#include "drosk/logging/LogStreamProcessor.h"
#include "tarn/rivet/RivetException.h"
#include "tarn/rivet/client/RequestContextQueue.h"
#include "tarn/transport/RpcTransportError.h"

namespace tarn::rivet {

namespace {
[[noreturn]] void unexpectedState(RequestContext::State state, const char* where) {
  DROSK_LOG(FATAL) << "Returned from Baton::wait() with unexpected state " << int(state) << " in " << where;
  std::abort();
}
}  // namespace

RequestContext::RequestContext(RequestContextQueue& queue, StreamId streamId, FrameType type,
                               std::unique_ptr<drosk::IoChunk> bytes, WriteSuccessCallback* writeSuccessCallback)
    : queue_(queue),
      serializedFrame_(std::move(bytes)),
      streamId_(streamId),
      frameType_(type),
      writeSuccessCallback_(writeSuccessCallback) {}

RequestContext::RequestContext(DummyTag, RequestContextQueue& queue)
    : queue_(queue),
      streamId_(0),
      frameType_(FrameType::REQUEST_RESPONSE),
      state_(State::WRITE_SENDING),
      lastInWriteBatch_(true),
      isDummyEndOfBatchMarker_(true) {}

RequestContext::~RequestContext() = default;

void RequestContext::waitForWriteToCompleteSchedule(drosk::fibers::Baton::Waiter* waiter) { baton_.setWaiter(*waiter); }

drosk::Try<drosk::Unit> RequestContext::waitForWriteToCompleteResult() {
  if (state_ != State::COMPLETE) unexpectedState(state_, "waitForWriteToCompleteResult");
  if (responsePayload_.hasException()) return drosk::Try<drosk::Unit>(responsePayload_.exception());
  return drosk::Try<drosk::Unit>(drosk::Unit{});
}

namespace {
void checkOnFiber() {
  auto* manager = drosk::fibers::FiberScheduler::getCurrentFiberScheduler();
  if (!manager || !manager->onFiber()) {
    DROSK_LOG(FATAL) << "Check failed: drosk::fibers::onFiber() ";
    std::abort();
  }
}
}  // namespace

drosk::Try<drosk::Unit> RequestContext::waitForWriteToComplete() {
  checkOnFiber();
  baton_.wait();
  return waitForWriteToCompleteResult();
}

drosk::Try<Payload> RequestContext::waitForResponse(std::chrono::milliseconds timeout, drosk::TimerWheel& timer) {
  checkOnFiber();
  // Wakes the fiber when the response is late; getResponse then settles the
  // context as timed out.
  drosk::fibers::Baton::TimeoutHandler handler;
  drosk::TimerWheel* controllerTimer = drosk::fibers::FiberScheduler::getCurrentFiberScheduler()->loopController().timer();
  setTimeoutInfo(controllerTimer ? *controllerTimer : timer, handler, timeout);
  if (state_ == State::WRITE_SENDING || state_ == State::WRITE_SENT) scheduleTimeoutForResponse();
  baton_.wait(handler);
  timeoutCallback_ = nullptr;
  return std::move(*this).getResponse();
}

void RequestContext::scheduleTimeoutForResponse() {
  if (timer_ && timeoutCallback_ && timeout_.count() != 0) timer_->scheduleTimeout(timeoutCallback_, timeout_);
}

drosk::Try<Payload> RequestContext::getResponse() && {
  switch (state_) {
    case State::WRITE_SENDING: queue_.timeOutSendingRequest(*this); break;
    case State::WRITE_SENT:
      queue_.abortSentRequest(*this, transport::RpcTransportError(transport::RpcTransportError::TIMED_OUT));
      break;
    case State::COMPLETE: break;
    default: unexpectedState(state_, "getResponse");
  }
  return std::move(responsePayload_);
}

bool RequestContext::onPayloadFrame(PayloadFrame&& frame, std::size_t maxResponseSize) {
  const bool follows = frame.flags().follows();
  if (partial_.size() + frame.payload().metadataAndDataSize() > maxResponseSize) return false;
  // Fragments that stay held count against the connection's budget.
  auto* sink = queue_.unfinishedPayloadSink();
  if (follows && sink && !sink->mayGather(frame.payload().metadataAndDataSize())) return false;
  // The bundle the metadata announces (the one that came with the
  // payload's first frame) comes off the socket as soon as the metadata is
  // whole, and stays with the payload.
  if (partial_.holdsFragments()) {
    partial_.append(std::move(frame.payload()), !follows);
  } else if (follows) {
    partial_ = detail::PartialPayload(queue_.unfinishedPayloadSink(), streamId_, std::move(frame.payload()));
  } else {
    if (sink) sink->takeAnnouncedFds(frame.payload(), true);
    responsePayload_ = drosk::Try<Payload>(std::move(frame.payload()));
  }
  if (follows) return true;
  if (partial_.holdsFragments()) responsePayload_ = drosk::Try<Payload>(partial_.take());
  queue_.markAsResponded(*this);
  return true;
}

void RequestContext::handOverPartialPayload() noexcept { partial_.handOver(); }

void RequestContext::onErrorFrame(ErrorFrame&& frame) {
  const std::size_t metadataSize = frame.payload().metadataSize();
  auto data = trimBuffer(frame.payload().moveBuffer(), metadataSize);
  responsePayload_ = drosk::Try<Payload>(drosk::exception_holder(RivetException(frame.errorCode(), std::move(data))));
  queue_.markAsResponded(*this);
}

void RequestContext::markCompleteAndPost() {
  // Whatever the write loop did not pass on goes back before anyone hears
  // of the outcome (a request made from that callback finds it).
  holdings_.giveBack();
  queue_.releaseHeldCost(*this);
  state_ = State::COMPLETE;
  baton_.post();
}

}  // namespace tarn::rivet
