// All native state of the desktop addon: the event-base thread "Native",
// the session of the selected device, the metrics and video configurations,
// the current video snapshot and the log queues.
//
// Every operation runs on the application's (JavaScript) thread; the
// sessions' work runs on the event-base thread. Destruction ends the
// session, then stops and joins the event-base thread (finishing a launch
// that is running), then frees the snapshot.
#pragma once

#include "TessarineNative/media/VideoConfig.h"
#include "TessarineNative/media/VideoSnapshot.h"
#include "TessarineNative/metrics/MetricsDecoding.h"
#include "TessarineNative/state/ServiceSession.h"
#include "TessarineNative/state/SessionEnvironment.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace drosk {
class ScopedIoLoopThread;
}

namespace tessarine {

class Native {
 public:
  using LogCallback = std::function<void(const std::string& line)>;

  Native(std::string adbPath, std::string servicePath, ServiceConnector connector, SessionTiming timing = {});
  ~Native();
  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;

  // The process's singleton (the addon's): create replaces none, destroy
  // frees it, instance is empty when there is none. release hands it over
  // to the caller instead (instance is empty afterwards), so that it can be
  // freed where no lock of the caller's is held.
  static void create(std::string adbPath, std::string servicePath, ServiceConnector connector);
  static void destroy();
  static std::unique_ptr<Native> release() noexcept;
  static Native* instance() noexcept;

  std::string getAdbPath() const;
  std::string getServicePath() const;
  void setAdbPath(std::string path);

  // Deliver and empty the info or error queue (see LogQueue::process).
  void processLogInfo(const LogCallback& callback);
  void processLogError(const LogCallback& callback);

  // Selecting the same serial again keeps the session; another serial
  // replaces it, passing on the configurations. The snapshot stays.
  void setAdbDevice(std::string serial);
  void clearAdbDevice();

  void setMetricsTraceConfig(std::shared_ptr<const std::string> config);
  void clearMetricsTraceConfig();
  // Nothing without a session. A call made from inside its own callback
  // returns at once. Exceptions from callback propagate.
  void processMetrics(std::int32_t intervalMilliseconds, const MetricsCallback& callback);

  void setVideoConfig(std::shared_ptr<const VideoConfig> config);
  void clearVideoConfig();
  // Clears the buffer, then draws the session's picture, if any. Throws
  // std::invalid_argument, before writing, for a buffer shorter than
  // width × height × 4.
  void fetchVideoFrame(std::span<std::uint8_t> buffer, std::uint16_t width, std::uint16_t height);

  // Builds the snapshot from the session's history on first use (nothing
  // when there is none yet; a later call tries again), then asks it for
  // time t in nanoseconds.
  void setVideoSnapshot(std::int64_t t);
  void clearVideoSnapshot();
  void fetchVideoSnapshotFrame(std::span<std::uint8_t> buffer, std::uint16_t width, std::uint16_t height);

  // For tests and diagnostics.
  const ServiceSession* session() const noexcept { return session_.get(); }
  const VideoSnapshot* videoSnapshot() const noexcept { return videoSnapshot_.get(); }
  SessionEnvironment& environment() noexcept { return *environment_; }

 private:
  static Native* instance_;

  const std::shared_ptr<SessionEnvironment> environment_;
  std::unique_ptr<drosk::ScopedIoLoopThread> ioLoopThread_;
  std::unique_ptr<ServiceSession> session_;
  std::shared_ptr<const std::string> traceConfig_;
  std::shared_ptr<const VideoConfig> videoConfig_;
  std::unique_ptr<VideoSnapshot> videoSnapshot_;
  bool processingMetrics_ = false;
};

}  // namespace tessarine
