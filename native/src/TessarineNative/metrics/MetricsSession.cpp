#include "TessarineNative/metrics/MetricsSession.h"

#include <chrono>
#include <optional>

namespace tessarine {

MetricsSession::MetricsSession() : inlet_(std::make_shared<TraceChunkInlet>(kQueueLimits)) {}

MetricsSession::~MetricsSession() { inlet_->close(); }

void MetricsSession::processMetrics(std::int32_t intervalMilliseconds, const MetricsCallback& callback) {
  const std::chrono::nanoseconds interval(std::int64_t{intervalMilliseconds} * 1'000'000);
  while (std::optional<std::string> chunk = inlet_->tryPop()) {
    decodeMetrics(context_, *chunk, interval, callback);
  }
}

}  // namespace tessarine
