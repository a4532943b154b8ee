#include "TessarineNative/metrics/MetricsSession.h"

#include <chrono>
#include <optional>

namespace tessarine {

MetricsSession::MetricsSession() : inlet_(std::make_shared<TraceChunkInlet>(kQueueLimits)) {}

MetricsSession::~MetricsSession() { inlet_->close(); }

void MetricsSession::processMetrics(std::int32_t intervalMilliseconds, const MetricsCallback& callback) {
  const std::chrono::nanoseconds interval(std::int64_t{intervalMilliseconds} * 1'000'000);
  // What is queued never passes the queue's bounds, so everything queued at
  // the start fits what is left of them.
  std::size_t items = kQueueLimits.maxItems;
  std::size_t bytes = kQueueLimits.maxBytes;
  while (items > 0) {
    std::optional<std::string> chunk = inlet_->tryPopWithin(bytes);
    if (!chunk) break;
    --items;
    bytes -= chunk->size();
    decodeMetrics(context_, *chunk, interval, callback);
  }
}

}  // namespace tessarine
