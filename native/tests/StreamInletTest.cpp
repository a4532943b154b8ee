#include "TessarineNative/StreamInlet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tessarine {
namespace {

std::size_t lengthOf(const std::string& item) { return item.size(); }
using Inlet = StreamInlet<std::string, &lengthOf>;

std::vector<std::string> drain(Inlet& inlet) {
  std::vector<std::string> items;
  while (auto item = inlet.tryPop()) items.push_back(*item);
  return items;
}

TEST(StreamInletTest, KeepsOrderAndDropsTheOldestPastItsBounds) {
  struct Case {
    const char* name;
    InletLimits limits;
    std::vector<std::string> pushed;
    std::vector<std::string> kept;
    std::size_t dropped;
  } cases[] = {
      {"within bounds", {4, 100}, {"a", "b", "c"}, {"a", "b", "c"}, 0},
      {"item bound", {2, 100}, {"a", "b", "c", "d"}, {"c", "d"}, 2},
      {"byte bound", {10, 5}, {"aa", "bb", "cc"}, {"bb", "cc"}, 1},
      {"one item fills it", {10, 5}, {"aa", "bbbbb"}, {"bbbbb"}, 1},
      {"an item over the byte bound is refused", {10, 5}, {"aa", "bbbbbb"}, {"aa"}, 0},
      {"empty items count", {2, 5}, {"", "", ""}, {"", ""}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inlet inlet(c.limits);
    for (const std::string& item : c.pushed) inlet.push(item);
    EXPECT_EQ(inlet.dropped(), c.dropped);
    EXPECT_EQ(drain(inlet), c.kept);
  }
}

TEST(StreamInletTest, ClosingRefusesItemsFreesTheQueueAndCancelsOnce) {
  Inlet inlet({8, 1024});
  int cancelled = 0;
  EXPECT_TRUE(inlet.attach([&] { return Inlet::Cancel([&] { ++cancelled; }); }));
  EXPECT_TRUE(inlet.push("queued"));
  inlet.close();
  EXPECT_EQ(cancelled, 1);
  EXPECT_FALSE(inlet.push("late"));
  EXPECT_EQ(inlet.size(), 0u);
  EXPECT_FALSE(inlet.waitPop());
  // A stream that arrives after the close is never started.
  bool started = false;
  EXPECT_FALSE(inlet.attach([&] {
    started = true;
    return Inlet::Cancel();
  }));
  EXPECT_FALSE(started);
  inlet.close();
  EXPECT_EQ(cancelled, 1);
}

TEST(StreamInletTest, ASecondStreamCancelsTheFirst) {
  Inlet inlet({8, 1024});
  std::vector<int> cancelled;
  inlet.attach([&] { return Inlet::Cancel([&] { cancelled.push_back(1); }); });
  inlet.attach([&] { return Inlet::Cancel([&] { cancelled.push_back(2); }); });
  EXPECT_EQ(cancelled, std::vector<int>{1});
  inlet.close();
  EXPECT_EQ(cancelled, (std::vector<int>{1, 2}));
}

TEST(StreamInletTest, AFinishedConsumerStopsTheQueueAndTheStream) {
  // Regression: the stream stayed subscribed after its consumer had ended,
  // so the peer's items went on being received and unpacked, then dropped.
  Inlet inlet({8, 1024});
  int cancelled = 0;
  inlet.attach([&] { return Inlet::Cancel([&] { ++cancelled; }); });
  inlet.push("a");
  inlet.finish();
  EXPECT_FALSE(inlet.isOpen());
  EXPECT_FALSE(inlet.push("b"));
  EXPECT_EQ(inlet.size(), 0u);
  EXPECT_EQ(cancelled, 1);
  bool started = false;
  EXPECT_FALSE(inlet.attach([&] {
    started = true;
    return Inlet::Cancel([&] { ++cancelled; });
  }));
  EXPECT_FALSE(started);
  inlet.close();
  EXPECT_EQ(cancelled, 1);
}

TEST(StreamInletTest, AWaitingConsumerGetsEveryItemAndWakesOnClose) {
  Inlet inlet({1 << 16, 1 << 24});
  std::vector<std::string> received;
  std::thread consumer([&] {
    while (auto item = inlet.waitPop()) received.push_back(std::move(*item));
  });
  constexpr int kItems = 2000;
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) inlet.push(std::to_string(i));
  });
  producer.join();
  while (inlet.size() != 0) std::this_thread::yield();
  inlet.close();
  consumer.join();
  // The queue was empty before the close: every item arrived, in order.
  ASSERT_EQ(received.size(), std::size_t{kItems});
  for (std::size_t i = 0; i < received.size(); ++i) ASSERT_EQ(received[i], std::to_string(i));
}

}  // namespace
}  // namespace tessarine
