#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "StreamTestUtil.h"

namespace tarn::testing {
namespace {

// One stream with its transport side on an event-loop thread and its
// consumer on a hand-run executor.
class StreamFixture {
 public:
  explicit StreamFixture(std::int32_t chunkSize) {
    bridge_ = Bridge::create(&catcher_);
    onLoop([&] { bridge_->onFirstResponse(TestPayloads::First{"first"}, loop_.getIoLoop(), &server_); });
    BufferOptions options;
    options.chunkSize = chunkSize;
    stream_ = TextStream(std::move(catcher_.handle), decodeText, options);
  }
  // The transport side holds the loop alive until the stream ends, so end
  // it from the consumer's side.
  ~StreamFixture() {
    subscription_.cancel();
    subscription_.detach();
    stream_ = TextStream();
    settle();
  }

  void subscribe() {
    subscription_ = std::move(stream_).subscribeWithTryCallback(&exec_, [this](drosk::Try<std::string>&& t) {
      if (t.hasValue()) {
        seen_.push_back(t.value());
      } else if (t.hasException()) {
        seen_.push_back("error:" + t.exception().what().toStdString());
      } else {
        seen_.push_back("end");
      }
    });
    settle();
  }
  template <class F>
  void onLoop(F&& f) {
    loop_.getIoLoop()->runInIoLoopThreadAndWait(std::forward<F>(f));
  }
  void push(std::string_view bytes) {
    onLoop([&] { bridge_->onStreamNext(item(bytes)); });
    settle();
  }
  void pushHeader() {
    onLoop([&] { bridge_->onStreamHeaders(TestPayloads::Headers{}); });
    settle();
  }
  // Lets the consumer run, then the credit processing it caused.
  void settle() {
    exec_.drain();
    flush();
  }
  void flush() {
    onLoop([] {});
  }

  FirstResponseCatcher catcher_;
  FakeServer server_;
  drosk::ScopedIoLoopThread loop_;
  ManualExecutor exec_;
  Bridge* bridge_ = nullptr;
  TextStream stream_;
  TextStream::Subscription subscription_;
  std::vector<std::string> seen_;
};

struct CreditCase {
  const char* name;
  std::int32_t chunkSize;
  std::vector<std::size_t> itemSizes;  // 0: a header frame
  // (number of frames pushed so far, grants the transport has seen by then)
  std::vector<std::pair<std::size_t, std::vector<std::int32_t>>> expect;
};

TEST(StreamBridgeTest, CreditTable) {
  const std::vector<CreditCase> cases = {
      {"chunk 100: half the chunk",
       100,
       std::vector<std::size_t>(60, 10),
       {{49, {}}, {50, {50}}, {60, {50}}}},
      {"chunk 5: 5/2 rounds down", 5, std::vector<std::size_t>(7, 1), {{2, {}}, {3, {3}}, {5, {3}}, {6, {3, 3}}}},
      {"chunk 1: every item", 1, std::vector<std::size_t>(3, 1), {{1, {1}}, {2, {1, 1}}, {3, {1, 1, 1}}}},
      {"chunk 0: one at once, then as chunk 1", 0, std::vector<std::size_t>(2, 1), {{0, {1}}, {1, {1, 1}}, {2, {1, 1, 1}}}},
      {"16384 bytes trigger early", 100, {8192, 8191, 1, 5}, {{1, {}}, {2, {}}, {3, {3}}, {4, {3}}}},
      {"exactly 16384 in two items", 100, {8192, 8192}, {{1, {}}, {2, {2}}}},
      {"a header costs no credit", 4, {0, 3, 0, 3, 0, 3}, {{1, {}}, {2, {}}, {3, {}}, {4, {2}}, {6, {2}}}},
  };
  for (const CreditCase& c : cases) {
    SCOPED_TRACE(c.name);
    StreamFixture s(c.chunkSize);
    s.subscribe();
    std::size_t pushed = 0;
    std::size_t items = 0;
    for (const auto& [after, grants] : c.expect) {
      for (; pushed < after; ++pushed) {
        if (c.itemSizes[pushed] == 0) {
          s.pushHeader();
        } else {
          s.push(std::string(c.itemSizes[pushed], 'x'));
          ++items;
        }
      }
      EXPECT_EQ(s.server_.grants(), grants) << "after " << after << " frames";
    }
    // Headers never reach the callback.
    EXPECT_EQ(s.seen_.size(), items);
  }
}

TEST(StreamBridgeTest, ItemsInOrderThenOneEnd) {
  StreamFixture s(10);
  s.subscribe();
  s.push("a");
  s.push("b");
  s.onLoop([&] { s.bridge_->onStreamComplete(); });
  s.settle();
  EXPECT_EQ(s.seen_, (std::vector<std::string>{"a", "b", "end"}));
  EXPECT_TRUE(s.subscription_.finished());
  EXPECT_EQ(s.server_.cancels(), 0);
}

TEST(StreamBridgeTest, ErrorEndsTheStream) {
  StreamFixture s(10);
  s.subscribe();
  s.push("a");
  s.onLoop([&] { s.bridge_->onStreamError(drosk::exception_holder(std::runtime_error("boom"))); });
  s.settle();
  EXPECT_EQ(s.seen_, (std::vector<std::string>{"a", "error:std::runtime_error: boom"}));
  EXPECT_TRUE(s.subscription_.finished());
}

TEST(StreamBridgeTest, CancelBeforeTheFirstItem) {
  StreamFixture s(10);
  s.subscribe();
  EXPECT_FALSE(s.subscription_.finished());
  s.subscription_.cancel();
  // The waiting consumer ended at once; the transport hears of it on its own
  // thread.
  EXPECT_TRUE(s.subscription_.finished());
  s.flush();
  EXPECT_EQ(s.server_.cancels(), 1);
  EXPECT_TRUE(s.seen_.empty());
  // Items the transport still sends go nowhere.
  s.push("late");
  EXPECT_TRUE(s.seen_.empty());
  EXPECT_EQ(s.server_.cancelThread(), s.loop_.getThreadId());
}

TEST(StreamBridgeTest, UnclaimedStreamCancelsTheTransport) {
  StreamFixture s(10);
  s.stream_ = TextStream();
  s.flush();
  EXPECT_EQ(s.server_.cancels(), 1);
  EXPECT_TRUE(s.server_.grants().empty());
}

TEST(StreamBridgeTest, CreditsStayWithinTheWireRange) {
  StreamFixture s(10);
  auto handle = std::move(s.stream_);  // keep the bridge's client side unsubscribed
  // Counts below 1 send nothing; larger counts and sums stop at 2^31 - 1.
  s.bridge_->requestN(0);
  s.bridge_->requestN(-7);
  s.flush();
  EXPECT_TRUE(s.server_.grants().empty());
  s.bridge_->requestN((std::int64_t(1) << 32) + 5);
  s.flush();
  {
    // Both counts wait in the queue while the loop is held, so one pass sums
    // them.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    s.loop_.getIoLoop()->runInIoLoopThread([opened] { opened.wait(); });
    s.bridge_->requestN(2147483647);
    s.bridge_->requestN(2147483647);
    gate.set_value();
    s.flush();
  }
  s.bridge_->requestN(3);
  s.flush();
  EXPECT_EQ(s.server_.grants(), (std::vector<std::int32_t>{2147483647, 2147483647, 3}));
}

TEST(StreamBridgeTest, FirstResponseErrorReachesTheCallbackAndFreesTheBridge) {
  FirstResponseCatcher catcher;
  drosk::ScopedIoLoopThread loop;
  Bridge* bridge = Bridge::create(&catcher);
  loop.getIoLoop()->runInIoLoopThreadAndWait(
      [&] { bridge->onFirstResponseError(drosk::exception_holder(std::runtime_error("refused"))); });
  ASSERT_TRUE(catcher.error);
  EXPECT_EQ(catcher.handle, nullptr);
}

TEST(StreamBridgeTest, ClampCredits) {
  EXPECT_EQ(detail::clampCredits(0), 0);
  EXPECT_EQ(detail::clampCredits(-1), 0);
  EXPECT_EQ(detail::clampCredits(1), 1);
  EXPECT_EQ(detail::clampCredits(2147483647), 2147483647);
  EXPECT_EQ(detail::clampCredits(2147483648LL), 2147483647);
  EXPECT_EQ(detail::clampCredits(std::int64_t(1) << 40), 2147483647);
}

}  // namespace
}  // namespace tarn::testing
