// The unbounded queue and the mailbox, under many threads; bounded in time
// and also run under the thread sanitizer.
#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "drosk/Function.h"
#include "drosk/concurrency/AtomicQueue.h"
#include "drosk/concurrency/UnboundedQueue.h"

namespace drosk {
namespace {

using namespace std::chrono_literals;

// The numbers balance: 3 * 200 items go in and each consumer takes exactly 600 / 3 = 200, so every
// blocking dequeue has an item coming and all joins return. Keep the total divisible by
// kConsumers, or items stay behind and the size and empty checks fail.
TEST(UnboundedQueue, ManyProducersAndConsumersEachItemOnce) {
  UMPMCQueue<int> q;
  constexpr int kProducers = 3, kConsumers = 3, kPerProducer = 200;
  std::vector<std::vector<int>> got(kConsumers);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      // The value carries its producer: item 7 of producer 2 is 2007, and x / 1000 gives the 2
      // back further down. This holds only while kPerProducer is at most 1000.
      for (int i = 0; i < kPerProducer; ++i) q.enqueue(p * 1000 + i);
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      // Each consumer appends to its own got[c], and the outer vector was sized before the threads
      // started, so no lock is needed.
      for (int i = 0; i < kProducers * kPerProducer / kConsumers; ++i) got[c].push_back(q.dequeue());
    });
  }
  for (auto& t : threads) t.join();
  // A multiset keeps duplicates, so an item delivered twice shows up as a count of 2 instead of
  // vanishing.
  std::multiset<int> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  ASSERT_EQ(all.size(), 600u);
  for (int p = 0; p < kProducers; ++p) {
    for (int i = 0; i < kPerProducer; ++i) EXPECT_EQ(all.count(p * 1000 + i), 1u) << p << " " << i;
  }
  // Each consumer sees each producer's items in the order they were made.
  for (auto& v : got) {
    for (int p = 0; p < kProducers; ++p) {
      std::vector<int> mine;
      for (int x : v) {
        if (x / 1000 == p) mine.push_back(x);
      }
      EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    }
  }
  // 600 tickets: three segments, the first two drained and retired.
  EXPECT_EQ(q.retiredSegments(), 2u);
  EXPECT_TRUE(q.empty());
}

TEST(UnboundedQueue, SingleThreadTicketOrder) {
  USPSCQueue<std::string> q;
  for (int i = 0; i < 1000; ++i) q.enqueue(std::to_string(i));
  EXPECT_EQ(q.size(), 1000);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(q.dequeue(), std::to_string(i));
  // Retiring 2 segments after 600 tickets and 3 after 1000 fits 256 tickets per segment: 3 * 256 =
  // 768 are drained, and the last 232 sit in a fourth segment that is not used up.
  EXPECT_EQ(q.retiredSegments(), 3u);
}

TEST(UnboundedQueue, SpinningConsumerOfANonBlockingQueue) {
  UnboundedQueue<int, true, true, false> q;
  std::thread consumer([&] {
    // A failed ASSERT_EQ returns from this lambda only. The producer does not wait for the
    // consumer, so the join below still returns.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(q.dequeue(), i);
  });
  for (int i = 0; i < 1000; ++i) q.enqueue(i);
  consumer.join();
}

TEST(UnboundedQueue, ConsumerBlocksUntilItsProducerPosts) {
  UMPSCQueue<Function<int()>> q;
  std::atomic<int> result{0};
  std::thread consumer([&] { result = q.dequeue()(); });
  // Gives the consumer time to reach dequeue on the empty queue. The check after it cannot fail
  // through slow scheduling, since nothing has been enqueued yet.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(result.load(), 0);
  q.enqueue([] { return 42; });
  consumer.join();
  EXPECT_EQ(result.load(), 42);
}

TEST(UnboundedQueue, DestroysWhatIsLeft) {
  auto counter = std::make_shared<int>(0);
  {
    UMPMCQueue<std::shared_ptr<int>> q;
    for (int i = 0; i < 300; ++i) q.enqueue(counter);
    // The returned pointer is a temporary that dies at the end of this statement: 1 + 300
    // references drop to 300, of which the queue holds 299.
    q.dequeue();
    EXPECT_EQ(counter.use_count(), 300);
  }
  EXPECT_EQ(counter.use_count(), 1);
}

// Many rounds of short bursts: segments come and go while other threads
// still walk them.
TEST(UnboundedQueue, SegmentReclamationStress) {
  using Queue = UMPMCQueue<std::uint64_t, true, 2>;  // four slots per segment
  // The count belongs to the queue type and not to one queue, so the test compares against its
  // value at the start.
  const std::size_t freedBefore = Queue::freedSegments();
  Queue q;
  constexpr int kThreads = 4, kEach = 5000;
  std::atomic<std::uint64_t> sum{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The four threads together enqueue 0 to 19999 once each, which gives the expected sum 20000
      // * 19999 / 2 = 199990000.
      for (int i = 0; i < kEach; ++i) q.enqueue(std::uint64_t(t * kEach + i));
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) sum += q.dequeue();
    });
  }
  for (auto& t : threads) t.join();
  const std::uint64_t n = kThreads * kEach;
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
  // 20000 tickets at four per segment make 5000 segments. The total is a multiple of four, so even
  // the last segment is used up and retired.
  EXPECT_EQ(q.retiredSegments(), n / 4);
  // Reclamation runs in batches of at least 1000 retired objects; the next
  // batch, with no reader left, frees every drained segment.
  struct Filler : hazard_obj_base<Filler> {};
  const int batch = std::max(1000, 2 * default_hazard_domain().hcount());
  for (int i = 0; i < batch; ++i) (new Filler)->retire();
  EXPECT_EQ(Queue::freedSegments() - freedBefore, n / 4);
}

struct Msg {
  std::string text;
};

// The mailbox calls these when a push meets a waiting consumer or when it closes. Plain ints are
// enough because the tests that register a consumer run on one thread.
struct TestConsumer {
  alignas(8) int consumed = 0;
  int canceled_ = 0;
  void consume() { ++consumed; }
  void canceled() { ++canceled_; }
};

using Mailbox = channels::detail::AtomicQueue<TestConsumer, Msg>;

// Calls getMessages once and pops that batch until it is empty; text is copied out before pop
// discards the message.
std::vector<std::string> drain(Mailbox& box) {
  std::vector<std::string> out;
  for (auto q = box.getMessages(); !q.empty(); q.pop()) out.push_back(q.front().text);
  return out;
}

TEST(AtomicQueue, MessagesComeOutInArrivalOrder) {
  Mailbox box;
  box.push({"A"});
  box.push({"B"});
  box.push({"C"});
  EXPECT_EQ(drain(box), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_TRUE(drain(box).empty());
}

TEST(AtomicQueue, WaitingConsumerIsToldOnce) {
  Mailbox box;
  TestConsumer c;
  // True means the mailbox was empty and the consumer is now registered. The first push uses up
  // that registration, so the second one only queues and consumed stays at 1.
  EXPECT_TRUE(box.wait(&c));
  box.push({"x"});
  box.push({"y"});
  EXPECT_EQ(c.consumed, 1);
  EXPECT_FALSE(box.wait(&c));  // messages are there: take them
  EXPECT_EQ(drain(box), (std::vector<std::string>{"x", "y"}));
}

TEST(AtomicQueue, ClosedQueueDropsAndCancels) {
  Mailbox box;
  TestConsumer c;
  box.wait(&c);
  box.close();
  EXPECT_EQ(c.canceled_, 1);
  EXPECT_TRUE(box.isClosed());
  box.push({"lost"});
  EXPECT_EQ(c.consumed, 0);
  EXPECT_TRUE(drain(box).empty());
  EXPECT_TRUE(box.isClosed());  // getMessages closes it again
  TestConsumer late;
  // A false result has two causes: messages are waiting, or the mailbox is closed. Only in the
  // second case is the consumer canceled, here at once.
  EXPECT_FALSE(box.wait(&late));
  EXPECT_EQ(late.canceled_, 1);

  Mailbox full;
  full.push({"m"});
  full.close();  // the queued message is destroyed (no leak under ASan)
}

TEST(AtomicQueue, ProducerRacingConsumer) {
  Mailbox box;
  constexpr int kN = 20000;
  std::thread producer([&] {
    for (int i = 0; i < kN; ++i) box.push({std::to_string(i)});
  });
  int expected = 0;
  // The consumer polls without registering, so empty batches are normal. Because expected runs on
  // across batches, it checks the order between batches as well as inside one.
  while (expected < kN) {
    for (auto q = box.getMessages(); !q.empty(); q.pop()) {
      ASSERT_EQ(q.front().text, std::to_string(expected));
      ++expected;
    }
  }
  producer.join();
}

}  // namespace
}  // namespace drosk
