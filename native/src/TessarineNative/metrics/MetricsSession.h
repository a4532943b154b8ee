// The live counter feed of one device session.
//
// Trace chunks from the device's trace stream go into the session's inlet,
// which the stream subscription feeds on the event-base thread; nothing is
// decoded until the application asks: processMetrics drains the queue on
// the calling thread and delivers the throttled samples. One call decodes at
// most one queue's worth, so a stream that keeps sending cannot keep it
// from returning. The queue is
// bounded (the oldest chunks go first) and refuses chunks once the session
// is destroyed; the destructor cancels the subscription.
//
// processMetrics must not run on two threads at once for one session.
#pragma once

#include "TessarineNative/StreamInlet.h"
#include "TessarineNative/metrics/MetricsDecoding.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tessarine {

inline std::size_t traceChunkBytes(const std::string& chunk) { return chunk.size(); }

using TraceChunkInlet = StreamInlet<std::string, &traceChunkBytes>;

class MetricsSession {
 public:
  static constexpr InletLimits kQueueLimits{65536, 64u << 20};

  MetricsSession();
  ~MetricsSession();
  MetricsSession(const MetricsSession&) = delete;
  MetricsSession& operator=(const MetricsSession&) = delete;

  // Where the stream's chunks go; shared with the stream's callbacks.
  const std::shared_ptr<TraceChunkInlet>& inlet() const noexcept { return inlet_; }

  // Decodes the queued chunks, oldest first, delivering at most one sample
  // per (process, counter) and interval: every chunk queued when the call
  // begins, and chunks that arrive meanwhile while the chunks taken stay
  // within kQueueLimits (its items and its bytes). What is left stays queued,
  // in order, for the next call. An exception from the callback propagates:
  // the chunk being decoded is lost, later chunks stay queued.
  void processMetrics(std::int32_t intervalMilliseconds, const MetricsCallback& callback);

 private:
  std::shared_ptr<TraceChunkInlet> inlet_;
  MetricsDecodingContext context_;
};

}  // namespace tessarine
