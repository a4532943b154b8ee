#include "tarn/rivet/client/RequestContextQueue.h"

#include <cstdlib>
#include <string>

#include "drosk/logging/LogStreamProcessor.h"

namespace tarn::rivet {

using State = RequestContext::State;

RequestContextQueue::RequestContextQueue()
    : buckets_(kInitialBuckets), requestResponseContexts_(Set::bucket_traits(buckets_.data(), buckets_.size())) {}

RequestContextQueue::~RequestContextQueue() {
  requestResponseContexts_.clear();
  for (List* list : {&writeScheduledQueue_, &writeSendingQueue_, &writeSentQueue_}) {
    list->clear_and_dispose([](RequestContext* c) {
      if (c->isDummyEndOfBatchMarker_) delete c;
    });
  }
}

void RequestContextQueue::growBuckets() {
  std::vector<Set::bucket_type> bigger(buckets_.size() * 2);
  requestResponseContexts_.rehash(Set::bucket_traits(bigger.data(), bigger.size()));
  buckets_.swap(bigger);
}

void RequestContextQueue::enqueueScheduledWrite(RequestContext& ctx) {
  if (const std::size_t cost = heldCost(ctx)) {
    ctx.heldCost_ = cost;
    ownBytesHeld_ += cost;
    ++ownFramesHeld_;
  }
  ctx.state_ = State::WRITE_SCHEDULED;
  writeScheduledQueue_.push_back(ctx);
  if (!ctx.isRequestResponse()) return;
  if (requestResponseContexts_.size() > buckets_.size()) growBuckets();
  requestResponseContexts_.insert(ctx);
}

RequestContext* RequestContextQueue::getRequestResponseContext(StreamId id) {
  auto it = requestResponseContexts_.find(id.value());
  return it == requestResponseContexts_.end() ? nullptr : &*it;
}

void RequestContextQueue::eraseFromSet(RequestContext& ctx) {
  if (ctx.isRequestResponse() && ctx.setHook_.is_linked()) requestResponseContexts_.erase(ctx.streamId_.value());
}

std::size_t RequestContextQueue::heldCost(const RequestContext& ctx) noexcept {
  if (ctx.carriesCallerData() || !ctx.serializedFrame()) return 0;
  return ctx.serializedFrame()->computeChainCapacity() + kHeldFrameOverhead;
}

void RequestContextQueue::releaseHeldCost(RequestContext& ctx) noexcept {
  if (ctx.heldCost_ == 0) return;
  ownBytesHeld_ -= ctx.heldCost_;
  --ownFramesHeld_;
  ctx.heldCost_ = 0;
}

void RequestContextQueue::unlinkSending(RequestContext& ctx) {
  releaseHeldCost(ctx);
  auto it = writeSendingQueue_.iterator_to(ctx);
  const bool endedBatch = ctx.lastInWriteBatch_;
  it = writeSendingQueue_.erase(it);
  if (endedBatch) {
    auto* dummy = new RequestContext(RequestContext::DummyTag{}, *this);
    writeSendingQueue_.insert(it, *dummy);
  }
}

void RequestContextQueue::removeFromWriteSendingQueue(RequestContext& ctx) { unlinkSending(ctx); }

void RequestContextQueue::markAsResponded(RequestContext& ctx) {
  eraseFromSet(ctx);
  if (ctx.state_ == State::WRITE_SENT) {
    writeSentQueue_.erase(writeSentQueue_.iterator_to(ctx));
  } else if (ctx.state_ == State::WRITE_SENDING) {
    removeFromWriteSendingQueue(ctx);
    ctx.onWriteSuccess();
  } else if (ctx.queueHook_.is_linked()) {
    writeScheduledQueue_.erase(writeScheduledQueue_.iterator_to(ctx));
  }
  ctx.markCompleteAndPost();
}

void RequestContextQueue::timeOutSendingRequest(RequestContext& ctx) {
  ctx.handOverPartialPayload();
  ctx.responsePayload_ =
      drosk::Try<Payload>(drosk::exception_holder(transport::RpcTransportError(transport::RpcTransportError::TIMED_OUT)));
  eraseFromSet(ctx);
  unlinkSending(ctx);
  ctx.state_ = State::COMPLETE;
}

void RequestContextQueue::abortSentRequest(RequestContext& ctx, transport::RpcTransportError ex) {
  if (ctx.state_ == State::COMPLETE) return;
  ctx.handOverPartialPayload();
  ctx.responsePayload_ = drosk::Try<Payload>(drosk::exception_holder(std::move(ex)));
  markAsResponded(ctx);
}

void RequestContextQueue::failQueue(List& list, const drosk::exception_holder& ex) {
  while (!list.empty()) {
    RequestContext& ctx = list.front();
    list.pop_front();
    ctx.handOverPartialPayload();
    ctx.responsePayload_ = drosk::Try<Payload>(ex);
    eraseFromSet(ctx);
    ctx.markCompleteAndPost();
  }
}

void RequestContextQueue::failAllScheduledWrites(const drosk::exception_holder& ex) {
  failQueue(writeScheduledQueue_,
            drosk::exception_holder(transport::RpcTransportError(
                transport::RpcTransportError::NOT_OPEN,
                "Dropping unsent request. Connection closed after: " + std::string(ex.what()))));
}

void RequestContextQueue::failScheduledNewRequests(const drosk::exception_holder& ex) {
  for (auto it = writeScheduledQueue_.begin(); it != writeScheduledQueue_.end();) {
    RequestContext& ctx = *it;
    if (!ctx.opensRequest() && ctx.streamId().value() != 0) {
      ++it;
      continue;
    }
    it = writeScheduledQueue_.erase(it);
    ctx.responsePayload_ = drosk::Try<Payload>(ex);
    eraseFromSet(ctx);
    ctx.markCompleteAndPost();
  }
}

void RequestContextQueue::failAllSentWrites(const drosk::exception_holder& ex) { failQueue(writeSentQueue_, ex); }

RequestContext& RequestContextQueue::popScheduledWrite() {
  RequestContext& ctx = writeScheduledQueue_.front();
  writeScheduledQueue_.pop_front();
  return ctx;
}

void RequestContextQueue::pushSending(RequestContext& ctx) {
  ctx.state_ = State::WRITE_SENDING;
  writeSendingQueue_.push_back(ctx);
}

std::vector<RequestContext*> RequestContextQueue::settleWriteBatch(bool success, std::uint64_t written) {
  std::vector<RequestContext*> unwritten;
  for (bool first = true;; first = false) {
    // Empty from the start: no batch at all; empty later: its end is lost.
    if (writeSendingQueue_.empty()) {
      DROSK_LOG(FATAL) << "Check failed: !writeSendingQueue_.empty() "
                       << (first ? "empty queue" : "missing end of batch marker");
      std::abort();
    }
    RequestContext& ctx = writeSendingQueue_.front();
    writeSendingQueue_.pop_front();
    const bool last = ctx.lastInWriteBatch_;
    if (ctx.isDummyEndOfBatchMarker_) {
      delete &ctx;
      break;
    }
    releaseHeldCost(ctx);
    ctx.state_ = State::WRITE_SENT;
    writeSentQueue_.push_back(ctx);
    if (success) {
      ctx.onWriteSuccess();
      if (!ctx.isRequestResponse()) markAsResponded(ctx);
    } else if (written < ctx.endOffsetInBatch_) {
      unwritten.push_back(&ctx);
    }
    if (last) break;
  }
  return unwritten;
}

}  // namespace tarn::rivet
