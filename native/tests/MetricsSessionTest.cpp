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
