// The session of the selected headset: keeps the on-device service running
// and the metrics and video sessions following their configurations.
//
// Construction queues the first heartbeat step on the event-base thread.
// Each step, while the session exists: without a client, launch the service
// (blocking that thread) and come back one interval later; with a client,
// send a heartbeat and create the configured metrics session, then the
// video session, where missing; when the heartbeat's outcome arrives, a
// failure relaunches, and the next step follows one interval later. A
// launch empties both sessions and the client, so after it the sessions come
// back at the next step, metrics first. A launch that throws is logged on
// the error queue and the loop goes on.
//
// The application's thread calls every operation below; the event-base
// thread runs the steps. Both share the state under one lock, which is held
// only to read or swap its members. Sessions are made and freed on the
// event-base thread alone, outside the lock: a configuration change takes
// the old session out and queues its release, then the new session's
// making, so the application's thread never waits for codecs to open or a
// decode thread to end, and the old subscription is gone before the new one
// starts. The operations that use a metrics or video session hold a
// reference to it for the call, so a relaunch on the other thread cannot
// free it mid-call. Destruction does not wait: the loop ends at its next
// step, and the client and sessions are released on the event-base thread.
#pragma once

#include "TessarineNative/media/VideoConfig.h"
#include "TessarineNative/media/VideoSnapshot.h"
#include "TessarineNative/metrics/MetricsDecoding.h"
#include "TessarineNative/state/SessionEnvironment.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace drosk {
class IoLoop;
}

namespace tessarine {

class MetricsSession;
class VideoSession;

class ServiceSession {
 public:
  struct State;

  ServiceSession(drosk::IoLoop& loop, std::string serial, std::shared_ptr<SessionEnvironment> environment);
  ~ServiceSession();
  ServiceSession(const ServiceSession&) = delete;
  ServiceSession& operator=(const ServiceSession&) = delete;

  const std::string& getAdbDevice() const noexcept;

  // Replace (or drop) the configuration; the old session is gone before a
  // new one subscribes, which the event-base thread does next when a client
  // exists.
  void setMetricsTraceConfig(std::shared_ptr<const std::string> config);
  void clearMetricsTraceConfig();
  void setVideoConfig(std::shared_ptr<const VideoConfig> config);
  void clearVideoConfig();

  // Nothing happens without a metrics session. Exceptions from callback
  // propagate.
  void processMetrics(std::int32_t intervalMilliseconds, const MetricsCallback& callback);
  // Nothing without a video session. Throws std::invalid_argument for a
  // buffer shorter than width × height × 4.
  void fetchVideoFrame(std::span<std::uint8_t> buffer, std::uint16_t width, std::uint16_t height);
  std::unique_ptr<VideoSnapshot> createVideoSnapshot();

  // For tests and diagnostics.
  struct Status {
    bool client = false;
    bool metricsSession = false;
    bool videoSession = false;
  };
  Status status() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tessarine
