/*
 * Forwards the application's calls to one ServiceSession and keeps what must outlast it: both
 * configurations and the video snapshot. A configuration set while no device is selected is only
 * stored, and setAdbDevice hands it to the next session. Sessions run on the loop of the thread
 * owned here and share one environment, so pending log lines survive a change of device.
 */
#include "TessarineNative/state/Native.h"

#include "TessarineNative/media/VideoHelpers.h"

#include "drosk/io/async/IoLoopThread.h"

#include <utility>

namespace tessarine {

Native* Native::instance_ = nullptr;

Native::Native(std::string adbPath, std::string servicePath, ServiceConnector connector, SessionTiming timing)
    : environment_(std::make_shared<SessionEnvironment>(std::move(adbPath), std::move(servicePath),
                                                        std::move(connector), timing)),
      ioLoopThread_(std::make_unique<drosk::ScopedIoLoopThread>("Native")) {}

Native::~Native() {
  // The session's destructor queues its release on the loop, so the loop must still exist at this
  // point.
  session_.reset();
  ioLoopThread_.reset();
}

void Native::create(std::string adbPath, std::string servicePath, ServiceConnector connector) {
  // The old singleton is freed before the new one is built; if construction then throws,
  // instance() stays null.
  destroy();
  instance_ = new Native(std::move(adbPath), std::move(servicePath), std::move(connector));
}

void Native::destroy() { release().reset(); }

// The pointer is nulled before the object is freed, so instance() is already null while destroy()
// runs the destructor.
std::unique_ptr<Native> Native::release() noexcept { return std::unique_ptr<Native>(std::exchange(instance_, nullptr)); }

Native* Native::instance() noexcept { return instance_; }

std::string Native::getAdbPath() const { return environment_->adbPath(); }
std::string Native::getServicePath() const { return environment_->servicePath(); }
void Native::setAdbPath(std::string path) { environment_->setAdbPath(std::move(path)); }

void Native::processLogInfo(const LogCallback& callback) { environment_->infoLog.process(callback); }
void Native::processLogError(const LogCallback& callback) { environment_->errorLog.process(callback); }

void Native::setAdbDevice(std::string serial) {
  if (session_ && session_->getAdbDevice() == serial) return;
  // The old session queues its release before the new one queues its first heartbeat step on the
  // same loop, so the old client is let go before the new launch begins.
  session_.reset();
  session_ = std::make_unique<ServiceSession>(*ioLoopThread_->getIoLoop(), std::move(serial), environment_);
  if (traceConfig_) session_->setMetricsTraceConfig(traceConfig_);
  if (videoConfig_) session_->setVideoConfig(videoConfig_);
}

void Native::clearAdbDevice() { session_.reset(); }

void Native::setMetricsTraceConfig(std::shared_ptr<const std::string> config) {
  traceConfig_ = std::move(config);
  if (session_) session_->setMetricsTraceConfig(traceConfig_);
}

void Native::clearMetricsTraceConfig() {
  traceConfig_.reset();
  if (session_) session_->clearMetricsTraceConfig();
}

void Native::processMetrics(std::int32_t intervalMilliseconds, const MetricsCallback& callback) {
  if (!session_ || processingMetrics_) return;
  processingMetrics_ = true;
  // Lowers the flag when the callback throws too; otherwise later calls would all return at once.
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{processingMetrics_};
  // The callback may clear the device: the session's processMetrics keeps
  // its metrics session alive and touches nothing else once it delivers.
  session_->processMetrics(intervalMilliseconds, callback);
}

void Native::setVideoConfig(std::shared_ptr<const VideoConfig> config) {
  videoConfig_ = std::move(config);
  if (session_) session_->setVideoConfig(videoConfig_);
}

void Native::clearVideoConfig() {
  videoConfig_.reset();
  if (session_) session_->clearVideoConfig();
}

void Native::fetchVideoFrame(std::span<std::uint8_t> buffer, std::uint16_t width, std::uint16_t height) {
  VideoHelpers::clear(buffer, width, height);
  if (session_) session_->fetchVideoFrame(buffer, width, height);
}

void Native::setVideoSnapshot(std::int64_t t) {
  if (!videoSnapshot_) {
    // Only building needs a session: once setVideoSnapshot(5) has built one, setVideoSnapshot(9)
    // still moves it to 9 after clearAdbDevice().
    if (!session_) return;
    videoSnapshot_ = session_->createVideoSnapshot();
    if (!videoSnapshot_) return;
  }
  videoSnapshot_->setTimestamp(t);
}

void Native::clearVideoSnapshot() { videoSnapshot_.reset(); }

void Native::fetchVideoSnapshotFrame(std::span<std::uint8_t> buffer, std::uint16_t width, std::uint16_t height) {
  VideoHelpers::clear(buffer, width, height);
  if (videoSnapshot_) videoSnapshot_->fetchVideoSnapshotFrame(buffer, width, height);
}

}  // namespace tessarine
