// The stream bridge under load: the transport produces on one event loop as
// fast as its credits allow, the consumer runs on another, and some runs
// cancel from a third thread at a random moment.
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "StreamTestUtil.h"

namespace tarn::testing {
namespace {

// Sends numbered items while it has credits, then completes.
class Producer final : public StreamServerCallbackBase {
 public:
  Producer(drosk::IoLoop* loop, std::int64_t total, std::int32_t initialCredits)
      : loop_(loop), total_(total), credits_(initialCredits) {}

  // Credits add up across requests, and a producer that had run dry starts again from here.
  bool onStreamRequestN(std::int32_t n) override {
    EXPECT_GT(n, 0);
    credits_ += n;
    schedulePump();
    return true;
  }
  // A pump may still be queued at this point; it finds done_ set and returns without sending.
  void onStreamCancel() override {
    done_ = true;
    finishedFlag_ = true;
  }

  void start(Bridge* bridge) {
    bridge_ = bridge;
    schedulePump();
  }
  bool finished() const { return finishedFlag_.load(); }

 private:
  void schedulePump() {
    // At most one pump is queued at a time, however many requests arrive before it runs.
    if (pumpScheduled_ || done_) return;
    pumpScheduled_ = true;
    loop_->runInIoLoopThreadAlwaysEnqueue([this] { pump(); });
  }
  void pump() {
    // Cleared first, or the schedulePump call at the end of this turn would return early and the
    // stream would stall. With 150 credits and no new requests, the turns send 64, 64 and 22
    // items.
    pumpScheduled_ = false;
    // A few items per turn, so credits and cancels interleave with items.
    for (int i = 0; i < 64 && !done_ && credits_ > 0 && sent_ < total_; ++i, --credits_, ++sent_) {
      bridge_->onStreamNext(item(std::to_string(sent_)));
    }
    // Tested before the total, so a cancelled stream is not completed as well.
    if (done_) {
      finishedFlag_ = true;
      return;
    }
    // Completion needs no credit: if the last item used up the last one, the stream still ends in
    // this turn.
    if (sent_ == total_) {
      done_ = true;
      bridge_->onStreamComplete();
      finishedFlag_ = true;
      return;
    }
    // With no credits left nothing is queued, and the next onStreamRequestN resumes the sending.
    if (credits_ > 0) schedulePump();
  }

  drosk::IoLoop* loop_;
  Bridge* bridge_ = nullptr;
  const std::int64_t total_;
  std::int64_t credits_;
  std::int64_t sent_ = 0;
  bool done_ = false;
  bool pumpScheduled_ = false;
  std::atomic<bool> finishedFlag_{false};
};

TEST(StreamBridgeConcurrentTest, ProducerOnTheLoopConsumerElsewhere) {
  constexpr std::int64_t kItems = 20000;
  // The fixed seed repeats the same chunk sizes and cancel delays on each execution, though thread
  // timing still varies.
  std::mt19937 rng(12345);
  for (int run = 0; run < 12; ++run) {
    SCOPED_TRACE(run);
    // Runs 2, 5, 8 and 11 cancel; the other eight must deliver everything.
    const bool cancelEarly = run % 3 == 2;
    const std::int32_t chunk = std::int32_t(1 + rng() % 200);
    FirstResponseCatcher catcher;
    drosk::ScopedIoLoopThread transport("transport");
    drosk::ScopedIoLoopThread consumer("consumer");
    Producer producer(transport.getIoLoop(), kItems, chunk);
    Bridge* bridge = Bridge::create(&catcher);
    // Waits for the loop, because the stream built below moves out the handle that this call
    // leaves in the catcher.
    transport.getIoLoop()->runInIoLoopThreadAndWait(
        [&] { bridge->onFirstResponse(TestPayloads::First{}, transport.getIoLoop(), &producer); });
    BufferOptions options;
    // Equal to the credits the producer started with, so both sides begin from the same count.
    options.chunkSize = chunk;
    TextStream stream(std::move(catcher.handle), decodeText, options);

    std::atomic<std::int64_t> received{0};
    std::atomic<bool> inOrder{true}, ended{false}, failed{false};
    auto subscription = std::move(stream).subscribeWithTryCallback(
        consumer.getIoLoop(), [&](drosk::Try<std::string>&& t) {
          if (t.hasException()) {
            failed = true;
          } else if (!t.hasValue()) {
            ended = true;
          } else {
            // The count so far doubles as the next expected number. After items 0 and 1, received
            // is 2, so an arriving "3" reveals a gap; a repeat or a swap shows up the same way.
            if (t.value() != std::to_string(received.load())) inOrder = false;
            ++received;
          }
        });
    // Not waited for, so the cancel below can land before, during or after the sending.
    transport.getIoLoop()->runInIoLoopThread([&] { producer.start(bridge); });

    if (cancelEarly) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
      subscription.cancel();
    }
    // The deadline turns a hang into a failed assertion; both waiting loops below share it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!subscription.finished() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(subscription.finished());
    subscription.detach();
    // Let the transport side hear of a cancel before the loops go.
    while (!producer.finished() && std::chrono::steady_clock::now() < deadline) {
      transport.getIoLoop()->runInIoLoopThreadAndWait([] {});
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(producer.finished());
    EXPECT_TRUE(inOrder.load());
    EXPECT_FALSE(failed.load());
    if (!cancelEarly) {
      EXPECT_TRUE(ended.load());
      EXPECT_EQ(received.load(), kItems);
    } else {
      // The cancel may come too late to stop anything, so even the full count is valid here.
      EXPECT_LE(received.load(), kItems);
    }
  }
}

}  // namespace
}  // namespace tarn::testing
