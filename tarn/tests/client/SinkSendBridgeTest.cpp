/*
 * Runs a SinkSendBridge by hand, with the test standing in for the transport. The access struct
 * creates the bridge, starts the wait, queues messages and drops the transport's reference, while
 * RecordingSink logs each callback it receives. Processing happens only when the ManualExecutor is
 * drained, so a test can check the log before and after. Each test that queues messages starts the
 * wait first.
 */
#include <tarn/async/SinkSendBridge.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "StreamTestUtil.h"

namespace tarn::detail {

// What the transport does with a bridge when it opens a sink, which nothing
// in the product does yet.
struct SinkSendBridgeTestAccess {
  static SinkSendBridge* create(SinkServerCallback* server, drosk::Executor* executor) {
    return new SinkSendBridge(server, executor);
  }
  static SinkSendBridge::Ptr clientHandle(SinkSendBridge* b) {
    // The handle gets a reference of its own, separate from the one the transport gives up through
    // drop.
    b->refCount_.fetch_add(1);
    return SinkSendBridge::Ptr(b);
  }
  static void push(SinkSendBridge* b, SinkSendBridge::Message m) { b->queue_.push(std::move(m)); }
  // The transport starts waiting for messages.
  static void wait(SinkSendBridge* b) { ASSERT_TRUE(b->queue_.wait(b)); }
  // The transport's own reference, dropped when it is done with the sink.
  static void drop(SinkSendBridge* b) { b->decRef(); }
};

namespace {

using Access = SinkSendBridgeTestAccess;

struct RecordingSink final : SinkServerCallback {
  // The return value decides whether processing goes on: with false, items already queued behind
  // this one are not delivered.
  bool onSinkNext(StreamPayload&& p) override {
    log.push_back("next " + p.payload->to<std::string>());
    return acceptNext;
  }
  void onSinkError(drosk::exception_holder ew) override { log.push_back("error " + ew.what().toStdString()); }
  bool onSinkComplete() override {
    log.push_back("complete");
    return acceptComplete;
  }
  void resetClientCallback(SinkClientCallback&) override {}
  std::vector<std::string> log;
  bool acceptNext = true;
  bool acceptComplete = true;
};

SinkSendBridge::Message item(const char* text) {
  return stream_message::PayloadOrError<StreamPayload>{
      drosk::Try<StreamPayload>(StreamPayload(drosk::IoChunk::copyBuffer(text), {}))};
}

TEST(SinkSendBridgeTest, DroppedHandleEndsTheSinkOnTheTransportsExecutor) {
  tarn::testing::ManualExecutor executor;
  RecordingSink sink;
  auto* bridge = Access::create(&sink, &executor);
  auto handle = Access::clientHandle(bridge);
  Access::wait(bridge);
  Access::push(bridge, item("a"));
  Access::push(bridge, item("b"));
  EXPECT_TRUE(sink.log.empty());  // nothing runs on the client's thread
  // Two messages were pushed but drain reports 1, so a single scheduled pass delivers both.
  EXPECT_EQ(executor.drain(), 1u);
  handle.reset();  // the error; processing drops the transport's reference
  // This pass already gives up the transport's reference, so calling Access::drop here as well
  // would release it twice.
  EXPECT_EQ(executor.drain(), 1u);
  EXPECT_EQ(sink.log, (std::vector<std::string>{"next a", "next b",
                                                "error tarn::RpcAppError: never called sink object"}));
}

TEST(SinkSendBridgeTest, TerminalMessages) {
  const struct {
    const char* name;
    bool acceptNext, acceptComplete, completeFirst;
    std::vector<std::string> expect;
  } rows[] = {
      {"refused item stops", false, true, false, {"next a"}},
      {"complete then more", true, true, true, {"complete", "next a", "next b"}},
      {"refused complete stops", true, false, true, {"complete"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    tarn::testing::ManualExecutor executor;
    RecordingSink sink;
    sink.acceptNext = r.acceptNext;
    sink.acceptComplete = r.acceptComplete;
    auto* bridge = Access::create(&sink, &executor);
    Access::wait(bridge);
    if (r.completeFirst) Access::push(bridge, stream_message::Complete{});
    Access::push(bridge, item("a"));
    Access::push(bridge, item("b"));
    executor.drain();
    EXPECT_EQ(sink.log, r.expect);
    // These rows have no client handle and no error to end the sink, so the transport's reference
    // is released by hand, after the last use of the bridge.
    Access::drop(bridge);
  }
}

TEST(SinkSendBridgeTest, CancelNeedsAnError) {
  tarn::testing::ManualExecutor executor;
  RecordingSink sink;
  auto* bridge = Access::create(&sink, &executor);
  auto handle = Access::clientHandle(bridge);
  Access::wait(bridge);
  handle->cancel(drosk::Try<StreamPayload>(drosk::exception_holder(std::runtime_error("stop"))));
  executor.drain();
  EXPECT_EQ(sink.log, std::vector<std::string>{"error std::runtime_error: stop"});
  // Later cancels (here the handle's own) are dropped by the closed queue.
  handle.reset();
  // Zero means that the second cancel did not even schedule a pass, so the sink cannot see a
  // second error.
  EXPECT_EQ(executor.drain(), 0u);
  // An empty Try holds neither a value nor an exception, so the check fails and the process
  // aborts. The statement runs in a child process, which keeps the abort away from the other
  // tests.
  EXPECT_DEATH(
      {
        auto* b = Access::create(&sink, &executor);
        b->cancel(drosk::Try<StreamPayload>());
      },
      "Check failed: payload.hasException\\(\\) ");
}

}  // namespace
}  // namespace tarn::detail
