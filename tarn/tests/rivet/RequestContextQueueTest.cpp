/*
 * Takes request contexts through the lists of their queue: scheduled, then sending in a batch
 * whose last context is marked, then sent once settleWriteBatch reports the write. Responses,
 * timeouts, aborts and failures may end a context at different points on that way, and the tests
 * check that the lists, the lookup by stream id and the callbacks stay consistent. The helpers
 * build contexts and play the part of the write loop, so no socket is involved. A context refers
 * to its queue, which is why the queue is declared first and destroyed last.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tarn/rivet/RivetException.h"
#include "tarn/rivet/client/RequestContextQueue.h"

namespace tarn::rivet {
namespace {

using State = RequestContext::State;
using transport::RpcTransportError;

// Counts the reports of a successful write, so that a test can tell a missing report from a
// doubled one.
struct CountingWrite : RequestContext::WriteSuccessCallback {
  virtual ~CountingWrite() = default;
  int n = 0;
  void onWriteSuccess() noexcept override { ++n; }
};

// The context gets the callback as a plain pointer, so the callback has to live until the write
// has been reported.
std::unique_ptr<RequestContext> requestResponse(RequestContextQueue& q, std::uint32_t id,
                                                RequestContext::WriteSuccessCallback* cb = nullptr) {
  return std::make_unique<RequestContext>(
      RequestResponseFrame(StreamId(id), Flags::none(), Payload::makeFromData(drosk::IoChunk::copyBuffer(std::string("x")))),
      q, RequestHoldings(), cb);
}

// Moves every scheduled context into one sending batch, as the write loop does.
void sendBatch(RequestContextQueue& q) {
  std::uint64_t total = 0;
  while (q.hasScheduledWrites()) {
    RequestContext& c = q.popScheduledWrite();
    q.pushSending(c);
    // After the pop, an empty scheduled list means that this context is the last of the batch.
    // Without the mark settleWriteBatch finds no end and stops the process.
    if (!q.hasScheduledWrites()) c.markLastInWriteBatch();
    total += c.moveSerializedFrame()->computeChainDataLength();
    // Offsets add up over the batch: frames of 10 and 12 bytes end at 10 and 22.
    c.setEndOffsetInBatch(total);
  }
}

// The end of a batch is known by the mark on its last context. When that context completes early
// it leaves the sending list, so a marker takes its place; otherwise the later settle would run
// past the end of the batch.
TEST(RivetRequestContextQueueTest, AResponseOvertakingTheWriteReportLeavesAnEndOfBatchMarker) {
  RequestContextQueue q;
  CountingWrite wa, wb;
  auto a = requestResponse(q, 1, &wa);
  auto b = requestResponse(q, 3, &wb);
  q.enqueueScheduledWrite(*a);
  q.enqueueScheduledWrite(*b);
  sendBatch(q);
  // b ends the batch and is answered before the write is reported.
  b->onPayloadFrame(PayloadFrame(StreamId(3), Flags::none().next(true).complete(true),
                                 Payload::makeFromData(drosk::IoChunk::copyBuffer(std::string("answer")))),
                    SIZE_MAX);
  EXPECT_EQ(b->state(), State::COMPLETE);
  // An answer proves that the request was written, so the callback runs now, ahead of the write
  // report.
  EXPECT_EQ(wb.n, 1);
  EXPECT_EQ(q.sendingCount(), 2u);  // a and the marker
  // A completed context can no longer be found by its stream id.
  EXPECT_EQ(q.getRequestResponseContext(StreamId(3)), nullptr);
  EXPECT_TRUE(q.settleWriteBatch(true, 0).empty());
  EXPECT_EQ(q.sendingCount(), 0u);
  EXPECT_EQ(a->state(), State::WRITE_SENT);
  EXPECT_EQ(wa.n, 1);
  // The later settle must not report b a second time.
  EXPECT_EQ(wb.n, 1);
  EXPECT_EQ(std::move(*b).getResponse()->buffer().to<std::string>(), "answer");
  // Ends a, which is still in the sent list, so that it is not destroyed while it is linked there.
  q.failAllSentWrites(drosk::exception_holder(RpcTransportError("gone")));
}

TEST(RivetRequestContextQueueTest, ATimeoutWhileSendingKeepsTheBatchIntact) {
  for (bool timedOutEndsBatch : {false, true}) {
    SCOPED_TRACE(timedOutEndsBatch);
    RequestContextQueue q;
    auto a = requestResponse(q, 1);
    auto b = requestResponse(q, 3);
    q.enqueueScheduledWrite(*a);
    q.enqueueScheduledWrite(*b);
    sendBatch(q);
    RequestContext& timedOut = timedOutEndsBatch ? *b : *a;
    // No response has arrived, so asking for it ends the context as timed out, although its batch
    // is still being written.
    auto r = std::move(timedOut).getResponse();
    ASSERT_TRUE(r.hasException());
    EXPECT_EQ(r.exception().get_exception<RpcTransportError>()->getType(), RpcTransportError::TIMED_OUT);
    // If b timed out, a and the marker standing in for b remain. If a timed out, b remains and
    // carries the end mark itself, so no marker is needed.
    EXPECT_EQ(q.sendingCount(), timedOutEndsBatch ? 2u : 1u);
    q.settleWriteBatch(true, 0);
    EXPECT_EQ(q.sendingCount(), 0u);
    // The request that did not time out moves on to the sent list. The marker goes away with its
    // batch.
    EXPECT_EQ(q.sentCount(), 1u);
    q.failAllSentWrites(drosk::exception_holder(RpcTransportError("gone")));
  }
}

// A write report with no batch in the sending list, or one whose batch has
// lost its end, breaks an invariant: the process stops, naming which.
TEST(RivetRequestContextQueueDeathTest, ASettleWithoutItsBatchIsFatal) {
  // In this style the child process runs the test from the start instead of going on from a fork,
  // which stays reliable when threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The invariants hold for failed writes as well as for successful ones.
  for (bool success : {true, false}) {
    SCOPED_TRACE(success);
    EXPECT_DEATH(
        {
          RequestContextQueue q;
          q.settleWriteBatch(success, 0);
        },
        "Check failed: !writeSendingQueue_.empty\\(\\) empty queue");
    // Here the list is not empty at first. Settling takes out the one context, finds no end mark
    // on it and runs out of entries, hence the other message.
    EXPECT_DEATH(
        {
          RequestContextQueue q;
          auto a = requestResponse(q, 1);
          q.enqueueScheduledWrite(*a);
          q.pushSending(q.popScheduledWrite());  // never marked as the batch's last
          q.settleWriteBatch(success, 0);
        },
        "Check failed: !writeSendingQueue_.empty\\(\\) missing end of batch marker");
  }
}

TEST(RivetRequestContextQueueTest, FailingScheduledWritesLeavesTheOtherListsAlone) {
  RequestContextQueue q;
  auto sent = requestResponse(q, 1);
  q.enqueueScheduledWrite(*sent);
  sendBatch(q);
  // Puts the first request into the sent list, so that the failure below meets one context in each
  // of two lists.
  q.settleWriteBatch(true, 0);
  auto scheduled = requestResponse(q, 3);
  q.enqueueScheduledWrite(*scheduled);
  q.failAllScheduledWrites(drosk::exception_holder(RpcTransportError(RpcTransportError::TIMED_OUT, "boom")));
  EXPECT_EQ(scheduled->state(), State::COMPLETE);
  EXPECT_EQ(sent->state(), State::WRITE_SENT);
  EXPECT_EQ(q.sentCount(), 1u);
  // The failed request is gone from the lookup by stream id, while the sent one can still be found
  // and may yet be answered.
  EXPECT_EQ(q.getRequestResponseContext(StreamId(3)), nullptr);
  EXPECT_NE(q.getRequestResponseContext(StreamId(1)), nullptr);
  auto r = std::move(*scheduled).getResponse();
  EXPECT_STREQ(r.exception().get_exception<RpcTransportError>()->what(),
               "Dropping unsent request. Connection closed after: tarn::transport::RpcTransportError: boom");
  // Aborting a complete context changes nothing.
  q.abortSentRequest(*scheduled, RpcTransportError("late"));
  EXPECT_EQ(scheduled->state(), State::COMPLETE);
  q.failAllSentWrites(drosk::exception_holder(RpcTransportError("gone")));
  EXPECT_EQ(sent->state(), State::COMPLETE);
}

// What the connection writes of its own (credits, cancels) is counted from
// when it is scheduled until its batch is settled, written or not, or it
// fails unwritten; requests and items are not counted.
TEST(RivetRequestContextQueueTest, TheConnectionsOwnFramesAreCountedUntilWrittenOrEnded) {
  for (bool success : {true, false}) {
    SCOPED_TRACE(success ? "written" : "failed");
    RequestContextQueue q;
    // Builds a context from bytes that are already serialized, as the connection does for frames
    // that no caller waits on.
    auto own = [&](std::uint32_t id, FrameType type) {
      auto bytes = type == FrameType::REQUEST_N ? RequestNFrame(StreamId(id), 5).serialize()
                                                : CancelFrame(StreamId(id)).serialize();
      return std::make_unique<RequestContext>(q, StreamId(id), type, std::move(bytes));
    };
    // The cost goes by the capacity of the buffers, not by the bytes used in them, plus a fixed
    // overhead per frame.
    auto cost = [](const RequestContext& c) {
      return c.serializedFrame()->computeChainCapacity() + RequestContextQueue::kHeldFrameOverhead;
    };
    auto request = requestResponse(q, 1);
    auto credit = own(3, FrameType::REQUEST_N);
    auto item = std::make_unique<RequestContext>(
        PayloadFrame(StreamId(5), Flags::none().next(true),
                     Payload::makeFromData(drosk::IoChunk::copyBuffer(std::string(100, 'i')))),
        q);
    auto cancel = own(7, FrameType::CANCEL);
    auto unsent = own(9, FrameType::CANCEL);
    EXPECT_EQ(RequestContextQueue::heldCost(*request), 0u);
    EXPECT_EQ(RequestContextQueue::heldCost(*item), 0u);
    // Taken now because sendBatch moves the serialized frames out of their contexts, and the cost
    // can no longer be worked out from them afterwards.
    const std::size_t creditCost = cost(*credit), cancelCost = cost(*cancel), unsentCost = cost(*unsent);
    EXPECT_EQ(RequestContextQueue::heldCost(*credit), creditCost);
    // Three contexts are scheduled, but only the credit adds to the count.
    for (RequestContext* c : {request.get(), credit.get(), item.get()}) q.enqueueScheduledWrite(*c);
    EXPECT_EQ(q.ownBytesHeld(), creditCost);
    sendBatch(q);
    q.enqueueScheduledWrite(*cancel);
    sendBatch(q);
    q.enqueueScheduledWrite(*unsent);
    // The credit is in the first batch being sent, one cancel in the second, and the other cancel
    // is still scheduled. All three count.
    EXPECT_EQ(q.ownFramesHeld(), 3u);
    EXPECT_EQ(q.ownBytesHeld(), creditCost + cancelCost + unsentCost);
    // Settles the oldest batch only, up to its end mark. The cancel in the second batch stays
    // counted until the next call.
    q.settleWriteBatch(success, 0);
    EXPECT_EQ(q.ownFramesHeld(), 2u);
    EXPECT_EQ(q.ownBytesHeld(), cancelCost + unsentCost);
    q.settleWriteBatch(success, 0);
    EXPECT_EQ(q.ownBytesHeld(), unsentCost);
    // The last frame never got into a batch, so failing it is what takes it out of the count.
    q.failAllScheduledWrites(drosk::exception_holder(RpcTransportError("closed")));
    EXPECT_EQ(unsent->state(), State::COMPLETE);
    EXPECT_EQ(q.ownFramesHeld(), 0u);
    EXPECT_EQ(q.ownBytesHeld(), 0u);
    q.failAllSentWrites(drosk::exception_holder(RpcTransportError("gone")));
  }
}

TEST(RivetRequestContextQueueTest, TheSetGrowsPastItsBucketsAndStillFindsEveryContext) {
  RequestContextQueue q;
  std::vector<std::unique_ptr<RequestContext>> all;
  // The ids are the odd numbers from 1 to 203. The set keeps 100 buckets while 101 contexts go in,
  // and the 102nd doubles them to 200.
  for (std::uint32_t i = 0; i < 102; ++i) {
    all.push_back(requestResponse(q, 2 * i + 1));
    q.enqueueScheduledWrite(*all.back());
    EXPECT_EQ(q.bucketCount(), i < 101 ? 100u : 200u) << i;
  }
  // Runs after the growth, so contexts that were added before it must be found in their new
  // buckets too.
  for (std::uint32_t i = 0; i < 102; ++i) EXPECT_EQ(q.getRequestResponseContext(StreamId(2 * i + 1)), all[i].get());
  q.failAllScheduledWrites(drosk::exception_holder(RpcTransportError("gone")));
}

TEST(RivetRequestContextQueueTest, AnErrorFrameBecomesARivetException) {
  RequestContextQueue q;
  auto a = requestResponse(q, 1);
  q.enqueueScheduledWrite(*a);
  sendBatch(q);
  // The request has to be in the sent state before the error frame for its stream arrives.
  q.settleWriteBatch(true, 0);
  a->onErrorFrame(ErrorFrame(StreamId(1), ErrorCode::CANCELED,
                             Payload::makeFromData(drosk::IoChunk::copyBuffer(std::string("why")))));
  auto r = std::move(*a).getResponse();
  auto* e = r.exception().get_exception<RivetException>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->getErrorCode(), ErrorCode::CANCELED);
  // The payload of the error frame appears in parentheses behind the name of the code.
  EXPECT_STREQ(e->what(), "RivetException: CANCELED (why)");
}

// Records what comes back to the owner of interaction creations, and what
// the context's waiter saw by then.
struct CreationLog final : RequestHoldings::Creations {
  virtual ~CreationLog() = default;
  std::vector<std::string> events;
  void creationReturned(std::int64_t id) noexcept override { events.push_back("returned " + std::to_string(id)); }
  void creationSent(std::int64_t id) noexcept override { events.push_back("sent " + std::to_string(id)); }
};
// Writes into the same log as the creations, so that the order of the two kinds of event shows up
// in one list.
struct LoggingWaiter : drosk::fibers::Baton::Waiter {
  explicit LoggingWaiter(CreationLog& l) : log(l) {}
  CreationLog& log;
  void post() override { log.events.push_back("waiter"); }
};

// A context that completes without its frame reaching the socket (failed
// while scheduled, aborted while being sent) gives its creation back before
// its waiter runs, and once; one whose frame was passed on gives nothing
// back; one destroyed before it was ever scheduled gives it back too.
TEST(RivetRequestContextQueueTest, WhatARequestHoldsComesBackOnceOnEveryUnwrittenEnd) {
  using Holdings = RequestHoldings;
  // Makes holdings that own one creation and report its end to the given log. The log must outlive
  // the context that receives them.
  auto held = [](CreationLog& log, std::int64_t id) {
    Holdings h;
    h.holdCreation(log, id);
    return h;
  };
  auto frame = [](std::uint32_t id) {
    return RequestResponseFrame(StreamId(id), Flags::none(),
                                Payload::makeFromData(drosk::IoChunk::copyBuffer(std::string("x"))));
  };
  {
    SCOPED_TRACE("failed while scheduled");
    CreationLog log;
    RequestContextQueue q;
    LoggingWaiter waiter(log);
    RequestContext c(frame(1), q, held(log, 7));
    // Registers the waiter without blocking, so the test goes on in the same thread and post()
    // runs from within the call that ends the context.
    c.waitForWriteToCompleteSchedule(&waiter);
    q.enqueueScheduledWrite(c);
    q.failAllScheduledWrites(drosk::exception_holder(RpcTransportError(RpcTransportError::NOT_OPEN, "closed")));
    // The creation comes first, so whoever the waiter wakes finds it already given back.
    EXPECT_EQ(log.events, (std::vector<std::string>{"returned 7", "waiter"}));
  }
  {
    SCOPED_TRACE("aborted while being sent");
    CreationLog log;
    RequestContextQueue q;
    LoggingWaiter waiter(log);
    RequestContext c(frame(1), q, held(log, 8));
    c.waitForWriteToCompleteSchedule(&waiter);
    q.enqueueScheduledWrite(c);
    q.pushSending(q.popScheduledWrite());
    // The context is alone in its batch and therefore also its end.
    c.markLastInWriteBatch();
    q.abortSentRequest(c, RpcTransportError(RpcTransportError::NOT_OPEN, "no"));
    EXPECT_EQ(log.events, (std::vector<std::string>{"returned 8", "waiter"}));
  }
  {
    SCOPED_TRACE("passed on, then failed");
    CreationLog log;
    RequestContextQueue q;
    LoggingWaiter waiter(log);
    RequestContext c(frame(1), q, held(log, 9));
    c.waitForWriteToCompleteSchedule(&waiter);
    q.enqueueScheduledWrite(c);
    q.pushSending(q.popScheduledWrite());
    c.markLastInWriteBatch();
    // Passing the creation on logs "sent 9" and leaves the holdings with nothing to return,
    // although the write fails right after.
    c.holdings().passOnCreation();
    q.settleWriteBatch(false, 0);
    // The context has already been ended by the failed write. A second end adds no event, so the
    // waiter appears once.
    q.abortSentRequest(c, RpcTransportError(RpcTransportError::NOT_OPEN, "no"));
    EXPECT_EQ(log.events, (std::vector<std::string>{"sent 9", "waiter"}));
  }
  {
    SCOPED_TRACE("never scheduled");
    CreationLog log;
    RequestContextQueue q;
    { RequestContext c(frame(1), q, held(log, 10)); }
    // No waiter was registered and no list was involved: destroying the context is enough to give
    // the creation back.
    EXPECT_EQ(log.events, (std::vector<std::string>{"returned 10"}));
  }
}

}  // namespace
}  // namespace tarn::rivet
