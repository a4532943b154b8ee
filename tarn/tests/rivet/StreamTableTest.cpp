// The connection's stream table alone: registration, what take() drops
// with a stream, the first-response waits and their timers, fragment
// reassembly against the limit, and the hand-over at the end of the
// connection. The table never calls a callback itself; every test checks
// that the fake streams heard nothing.
#include "tarn/rivet/client/detail/StreamTable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RivetTestUtil.h"

namespace tarn::rivet {
namespace {

using detail::StreamTable;
using State = StreamTable::Reassembled::State;

struct Heard {
  int calls = 0;
  int destroyed = 0;
};

class FakeStream : public ServerCallback {
 public:
  FakeStream(std::uint32_t id, Heard& heard) : ServerCallback(StreamId(id), Kind::STREAM), heard_(heard) {}
  ~FakeStream() override { ++heard_.destroyed; }
  void onInitialError(drosk::exception_holder) override { ++heard_.calls; }
  void onNotStarted(drosk::exception_holder) override { ++heard_.calls; }
  void onConnectionClosed(drosk::exception_holder) override { ++heard_.calls; }
  void handleFrame(FrameType, std::unique_ptr<drosk::IoChunk>) override { ++heard_.calls; }

 private:
  Heard& heard_;
};

// A timer that counts its own destruction (never scheduled here).
class CountingTimer : public drosk::TimerWheel::Callback {
 public:
  explicit CountingTimer(int& destroyed) : destroyed_(destroyed) {}
  ~CountingTimer() override { ++destroyed_; }
  void timeoutExpired() noexcept override {}

 private:
  int& destroyed_;
};

PayloadFrame fragment(std::uint32_t id, const std::string& data, bool follows) {
  return PayloadFrame(StreamId(id), Flags::none().next(true).follows(follows),
                      Payload::makeFromData(drosk::IoChunk::copyBuffer(data)));
}

TEST(StreamTable, RegistersOneCallbackPerIdAndTakeHandsItBack) {
  Heard heard;
  StreamTable table;
  EXPECT_TRUE(table.add(std::make_unique<FakeStream>(1, heard)));
  EXPECT_TRUE(table.add(std::make_unique<FakeStream>(3, heard)));
  // A second callback under a taken id is refused and destroyed.
  EXPECT_FALSE(table.add(std::make_unique<FakeStream>(3, heard)));
  EXPECT_EQ(heard.destroyed, 1);
  EXPECT_EQ(table.size(), 2u);
  ASSERT_NE(table.find(StreamId(3)), nullptr);
  EXPECT_EQ(table.find(StreamId(3))->streamId(), StreamId(3));
  EXPECT_EQ(table.find(StreamId(5)), nullptr);

  auto taken = table.take(StreamId(3));
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(heard.destroyed, 1);  // the caller destroys it
  EXPECT_FALSE(table.contains(3));
  EXPECT_EQ(table.take(StreamId(3)), nullptr);
  taken.reset();
  EXPECT_EQ(heard.destroyed, 2);
  EXPECT_EQ(heard.calls, 0);
}

TEST(StreamTable, TakeDropsTheWaitItsTimerAndThePartialPayload) {
  Heard heard;
  int timersDestroyed = 0;
  StreamTable table;
  table.add(std::make_unique<FakeStream>(1, heard));
  table.awaitFirstResponse(StreamId(1), std::make_unique<CountingTimer>(timersDestroyed));
  EXPECT_EQ(table.reassemble(fragment(1, "abc", true), 100).state, State::PARTIAL);

  table.take(StreamId(1));
  EXPECT_FALSE(table.awaitsFirstResponse(StreamId(1)));
  EXPECT_EQ(timersDestroyed, 1);
  // A stream later registered under the same id starts with nothing
  // buffered.
  table.add(std::make_unique<FakeStream>(1, heard));
  auto whole = table.reassemble(fragment(1, "xy", false), 100);
  ASSERT_EQ(whole.state, State::WHOLE);
  EXPECT_EQ(testing::stringOf(whole.payload->buffer()), "xy");
  EXPECT_EQ(heard.calls, 0);
}

TEST(StreamTable, FirstResponseWaits) {
  Heard heard;
  int timersDestroyed = 0;
  StreamTable table;
  table.add(std::make_unique<FakeStream>(1, heard));
  EXPECT_FALSE(table.awaitsFirstResponse(StreamId(1)));
  EXPECT_FALSE(table.takeFirstResponseTimer(StreamId(1)).has_value());

  table.awaitFirstResponse(StreamId(1), std::make_unique<CountingTimer>(timersDestroyed));
  // A stream already waiting keeps its timer; the second one goes.
  table.awaitFirstResponse(StreamId(1), std::make_unique<CountingTimer>(timersDestroyed));
  EXPECT_EQ(timersDestroyed, 1);
  EXPECT_TRUE(table.awaitsFirstResponse(StreamId(1)));

  // A firing timer takes itself out; the stream still waits.
  auto timer = table.takeFirstResponseTimer(StreamId(1));
  ASSERT_TRUE(timer.has_value());
  ASSERT_NE(*timer, nullptr);
  EXPECT_TRUE(table.awaitsFirstResponse(StreamId(1)));
  timer.reset();
  EXPECT_EQ(timersDestroyed, 2);

  // A wait without a timer, ended by the first response.
  table.awaitFirstResponse(StreamId(3));
  EXPECT_TRUE(table.awaitsFirstResponse(StreamId(3)));
  table.markFirstResponseReceived(StreamId(3));
  EXPECT_FALSE(table.awaitsFirstResponse(StreamId(3)));

  table.awaitFirstResponse(StreamId(5), std::make_unique<CountingTimer>(timersDestroyed));
  table.markFirstResponseReceived(StreamId(5));
  EXPECT_EQ(timersDestroyed, 3);
  EXPECT_EQ(heard.calls, 0);
}

TEST(StreamTable, ReassemblesFragmentsWithinTheLimit) {
  struct Fragment {
    std::string data;
    bool follows;
    State expected;
  };
  struct Case {
    const char* name;
    std::size_t limit;
    std::vector<Fragment> fragments;
    std::string whole;  // the payload at the WHOLE step
  };
  const Case cases[] = {
      {"unfragmented", 4, {{"abcdef", false, State::WHOLE}}, "abcdef"},
      {"three fragments", 100, {{"ab", true, State::PARTIAL}, {"cd", true, State::PARTIAL}, {"ef", false, State::WHOLE}},
       "abcdef"},
      {"exactly at the limit", 4, {{"ab", true, State::PARTIAL}, {"cd", false, State::WHOLE}}, "abcd"},
      {"first fragment past the limit", 4, {{"abcde", true, State::TOO_LARGE}}, ""},
      {"later fragment past the limit", 4, {{"ab", true, State::PARTIAL}, {"cde", true, State::TOO_LARGE}}, ""},
      {"last fragment past the limit", 4, {{"abc", true, State::PARTIAL}, {"de", false, State::TOO_LARGE}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamTable table;
    std::string whole;
    for (const Fragment& f : c.fragments) {
      auto result = table.reassemble(fragment(7, f.data, f.follows), c.limit);
      ASSERT_EQ(result.state, f.expected);
      EXPECT_EQ(result.payload.has_value(), f.expected == State::WHOLE);
      if (result.payload) whole = testing::stringOf(result.payload->buffer());
    }
    EXPECT_EQ(whole, c.whole);
    // Nothing stays buffered after a whole or refused payload: the next
    // unfragmented frame comes back alone.
    auto next = table.reassemble(fragment(7, "z", false), c.limit);
    ASSERT_EQ(next.state, State::WHOLE);
    EXPECT_EQ(testing::stringOf(next.payload->buffer()), "z");
  }
}

TEST(StreamTable, FragmentsOfTwoStreamsStayApart) {
  StreamTable table;
  EXPECT_EQ(table.reassemble(fragment(1, "a1", true), 100).state, State::PARTIAL);
  EXPECT_EQ(table.reassemble(fragment(3, "b1", true), 100).state, State::PARTIAL);
  auto first = table.reassemble(fragment(1, "a2", false), 100);
  auto second = table.reassemble(fragment(3, "b2", false), 100);
  ASSERT_EQ(first.state, State::WHOLE);
  ASSERT_EQ(second.state, State::WHOLE);
  EXPECT_EQ(testing::stringOf(first.payload->buffer()), "a1a2");
  EXPECT_EQ(testing::stringOf(second.payload->buffer()), "b1b2");
}

TEST(StreamTable, TakeAllKeepsTheWaitsUntilClearPending) {
  Heard heard;
  int timersDestroyed = 0;
  StreamTable table;
  table.add(std::make_unique<FakeStream>(1, heard));
  table.add(std::make_unique<FakeStream>(3, heard));
  table.awaitFirstResponse(StreamId(1), std::make_unique<CountingTimer>(timersDestroyed));
  table.reassemble(fragment(3, "part", true), 100);

  auto streams = table.takeAll();
  EXPECT_EQ(streams.size(), 2u);
  EXPECT_TRUE(table.empty());
  // The end of the connection still tells a stream that waits from one that
  // had its first response.
  EXPECT_TRUE(table.awaitsFirstResponse(StreamId(1)));
  EXPECT_FALSE(table.awaitsFirstResponse(StreamId(3)));
  // A stream registered while the others hear of the end is kept.
  table.add(std::make_unique<FakeStream>(5, heard));

  table.clearPending();
  EXPECT_FALSE(table.awaitsFirstResponse(StreamId(1)));
  EXPECT_EQ(timersDestroyed, 1);
  EXPECT_TRUE(table.contains(5));
  auto fresh = table.reassemble(fragment(3, "new", false), 100);
  EXPECT_EQ(testing::stringOf(fresh.payload->buffer()), "new");
  streams.clear();
  EXPECT_EQ(heard.destroyed, 2);
  EXPECT_EQ(heard.calls, 0);
}

}  // namespace
}  // namespace tarn::rivet
