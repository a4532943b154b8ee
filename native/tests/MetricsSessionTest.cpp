#include "TessarineNative/metrics/MetricsSession.h"

#include "MetricsTestUtil.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tessarine {
namespace {

using testing::Recorder;
using testing::Sample;
using testing::splitPackets;
using testing::traceChunk;

TEST(MetricsSessionTest, DecodesEveryQueuedChunkInArrivalOrder) {
  MetricsSession session;
  Recorder recorder;
  session.processMetrics(100, recorder.callback());  // nothing queued yet
  EXPECT_TRUE(recorder.samples.empty());
  // Descriptors first, then one chunk per sample.
  const auto packets = splitPackets(traceChunk("throttle"));
  session.inlet()->push(packets[0] + packets[1]);
  for (std::size_t i = 2; i < packets.size(); ++i) session.inlet()->push(packets[i]);
  session.processMetrics(100, recorder.callback());
  EXPECT_EQ(recorder.samples, (std::vector<Sample>{{1'000'000'000, "fps", "proc", 1},
                                                   {1'101'000'000, "fps", "proc", 4},
                                                   {1'202'000'000, "fps", "proc", 6}}));
  EXPECT_EQ(session.inlet()->size(), 0u);
}

// A stream that keeps sending while processMetrics decodes: here every
// sample delivered queues the next chunk. One call takes at most one queue's
// worth, by items or by bytes, and leaves the rest, in order, for the next.
TEST(MetricsSessionTest, OneCallDecodesAtMostOneQueuesWorth) {
  using testing::bytesField;
  using testing::varintField;
  struct Case {
    const char* name;
    std::size_t padding;  // bytes of an unread field in each chunk
    std::uint64_t chunks;
  } cases[] = {
      {"small chunks, bounded by their number", 0, MetricsSession::kQueueLimits.maxItems + 5000},
      {"large chunks, bounded by their bytes", 1u << 20, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetricsSession session;
    const std::string padding = c.padding ? bytesField(100, std::string(c.padding, 'x')) : std::string();
    auto chunk = [&](std::uint64_t i) {
      return bytesField(1, varintField(8, i) + bytesField(11, varintField(9, 4) + varintField(11, 10) +
                                                               varintField(30, i))) +
             padding;
    };
    const std::size_t chunkBytes = chunk(1).size();  // the same for every chunk of the large case
    const std::string descriptor =
        bytesField(1, bytesField(60, varintField(1, 10) + bytesField(2, "fps") + bytesField(8, "")));
    session.inlet()->push(descriptor);
    session.inlet()->push(chunk(1));
    std::uint64_t pushed = 1;
    std::vector<double> values;
    const MetricsCallback feed = [&](std::chrono::nanoseconds, const std::string&, const std::string&,
                                     double value) {
      values.push_back(value);
      if (pushed < c.chunks) session.inlet()->push(chunk(++pushed));
    };
    session.processMetrics(0, feed);
    // The first call took the descriptor and the first chunk, then what
    // arrived, up to the queue's bounds.
    const std::size_t firstCall = values.size();
    const std::size_t bound = c.padding ? (MetricsSession::kQueueLimits.maxBytes - descriptor.size()) / chunkBytes
                                        : MetricsSession::kQueueLimits.maxItems - 1;
    EXPECT_EQ(firstCall, bound);
    EXPECT_EQ(session.inlet()->size(), 1u);
    while (session.inlet()->size() > 0) session.processMetrics(0, feed);
    EXPECT_EQ(session.inlet()->dropped(), 0u);
    ASSERT_EQ(values.size(), c.chunks);
    for (std::uint64_t i = 0; i < c.chunks; ++i) ASSERT_EQ(values[i], double(i + 1));
  }
}

TEST(MetricsSessionTest, ACallbackExceptionLosesOnlyTheChunkBeingDecoded) {
  MetricsSession session;
  session.inlet()->push(traceChunk("collide"));  // four samples
  session.inlet()->push(traceChunk("early"));    // two samples
  int calls = 0;
  EXPECT_THROW(session.processMetrics(100,
                                      [&](std::chrono::nanoseconds, const std::string&, const std::string&, double) {
                                        if (++calls == 2) throw std::runtime_error("stop");
                                      }),
               std::runtime_error);
  EXPECT_EQ(session.inlet()->size(), 1u);
  Recorder recorder;
  session.processMetrics(100, recorder.callback());
  EXPECT_EQ(recorder.samples.size(), 2u);  // the later chunk, whole
}

TEST(MetricsSessionTest, TheIntervalIsInMilliseconds) {
  for (const auto& [interval, delivered] : {std::pair{0, 6u}, {100, 3u}, {49, 5u}, {-1, 6u}}) {
    SCOPED_TRACE(interval);
    MetricsSession session;
    session.inlet()->push(traceChunk("throttle"));
    Recorder recorder;
    session.processMetrics(interval, recorder.callback());
    EXPECT_EQ(recorder.samples.size(), delivered);
  }
}

TEST(MetricsSessionTest, DestructionCancelsTheStreamAndRefusesLateChunks) {
  int cancelled = 0;
  std::shared_ptr<TraceChunkInlet> inlet;
  {
    MetricsSession session;
    inlet = session.inlet();
    inlet->attach([&] { return TraceChunkInlet::Cancel([&] { ++cancelled; }); });
    inlet->push("queued");
  }
  EXPECT_EQ(cancelled, 1);
  EXPECT_FALSE(inlet->push("late"));
  EXPECT_EQ(inlet->size(), 0u);
}

}  // namespace
}  // namespace tessarine
