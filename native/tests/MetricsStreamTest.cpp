// Chunks arriving on one thread while another decodes them.
#include "TessarineNative/metrics/MetricsSession.h"

#include "MetricsTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tessarine {
namespace {

using testing::bytesField;
using testing::varintField;

TEST(MetricsStreamTest, SamplesPushedWhileDecodingAllArriveInOrder) {
  MetricsSession session;
  constexpr std::uint64_t kSamples = 3000;
  // One counter track, then one sample a chunk, a millisecond apart.
  session.inlet()->push(bytesField(1, bytesField(60, varintField(1, 10) + bytesField(2, "fps") + bytesField(8, ""))));
  std::atomic<bool> done{false};
  std::thread stream([&] {
    for (std::uint64_t i = 1; i <= kSamples; ++i) {
      // Sample i has time i ms and value i, so the third is 3'000'000 ns with value 3. Times start
      // above 0 and strictly rise, so the throttle at interval 0 drops none.
      session.inlet()->push(bytesField(
          1, varintField(8, i * 1'000'000) +
                 bytesField(11, varintField(9, 4) + varintField(11, 10) + varintField(30, i))));
    }
    done = true;
  });
  std::vector<double> values;
  // Called on this thread from inside processMetrics, so values needs no lock; the two threads
  // share only the inlet and done.
  const MetricsCallback record = [&](std::chrono::nanoseconds, const std::string&, const std::string&,
                                     double value) { values.push_back(value); };
  while (!done) session.processMetrics(0, record);
  stream.join();
  // Chunks pushed after the loop's last call but before done was set are still queued. After the
  // join no more can come, so this call takes the remainder.
  session.processMetrics(0, record);
  ASSERT_EQ(values.size(), kSamples);
  for (std::uint64_t i = 0; i < kSamples; ++i) ASSERT_EQ(values[i], double(i + 1));
}

}  // namespace
}  // namespace tessarine
