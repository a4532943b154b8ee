#include "TessarineNative/state/ServiceSession.h"

#include "TessarineNative/launch/ServiceLaunch.h"
#include "TessarineNative/media/VideoSession.h"
#include "TessarineNative/metrics/MetricsSession.h"

#include "drosk/io/async/IoLoop.h"

#include <exception>
#include <utility>

namespace tessarine {

struct ServiceSession::State {
  State(drosk::IoLoop& loop, std::string serial, std::shared_ptr<SessionEnvironment> env)
      : ioLoop(loop), environment(std::move(env)), adbDevice(std::move(serial)) {}

  drosk::IoLoop& ioLoop;
  const std::shared_ptr<SessionEnvironment> environment;
  const std::string adbDevice;
  std::atomic<bool> active{true};

  // Guards the members below. Never held while a session or the client is
  // destroyed on the event-base thread, nor while an application callback
  // runs.
  mutable std::mutex mutex;
  // Declared so that destruction frees the video session first and the
  // client last.
  std::shared_ptr<DeviceServiceClient> client;
  std::shared_ptr<const std::string> traceConfig;
  std::shared_ptr<MetricsSession> metricsSession;
  std::shared_ptr<const VideoConfig> videoConfig;
  std::shared_ptr<VideoSession> videoSession;
};

namespace {

using State = ServiceSession::State;

// Subscribes a new metrics session to the trace stream; nothing when the
// subscription cannot be made. State lock held.
void startMetricsLocked(State& state) {
  auto session = std::make_shared<MetricsSession>();
  const std::shared_ptr<TraceChunkInlet>& inlet = session->inlet();
  try {
    inlet->attach([&] {
      return state.client->subscribeToTrace(*state.traceConfig,
                                            [inlet](std::string chunk) { inlet->push(std::move(chunk)); });
    });
  } catch (const std::exception&) {
    return;
  }
  state.metricsSession = std::move(session);
}

// The same for the video stream; a video session whose codecs cannot be set
// up stays absent. State lock held.
void startVideoLocked(State& state) {
  std::shared_ptr<VideoSession> session = VideoSession::create(*state.videoConfig);
  if (!session) return;
  const std::shared_ptr<VideoPacketInlet>& inlet = session->inlet();
  try {
    inlet->attach([&] {
      return state.client->subscribeToVideo(VideoSession::subscribeArguments(*state.videoConfig),
                                            [inlet](VideoInputPacket packet) { inlet->push(std::move(packet)); });
    });
  } catch (const std::exception&) {
    return;
  }
  state.videoSession = std::move(session);
}

// Takes the sessions and the client out of the state and frees them, video
// first, outside the lock (a client may report its failed calls while it is
// destroyed).
void releaseConnection(State& state) {
  std::shared_ptr<VideoSession> video;
  std::shared_ptr<MetricsSession> metrics;
  std::shared_ptr<DeviceServiceClient> client;
  {
    std::lock_guard lock(state.mutex);
    video = std::move(state.videoSession);
    metrics = std::move(state.metricsSession);
    client = std::move(state.client);
  }
  video.reset();
  metrics.reset();
  client.reset();
}

// Relaunches the service and stores the new client, if any. Never for an
// inactive session.
void launchService(State& state) {
  releaseConnection(state);
  if (!state.active.load()) return;
  const LaunchSettings settings{state.environment->adbPath(), state.environment->servicePath(), state.adbDevice,
                                state.environment->timing().adb};
  const std::optional<std::uint16_t> port =
      startDeviceService(settings, [&state] { return state.active.load(); });
  if (!port || !state.active.load() || !state.environment->connector()) return;
  std::unique_ptr<DeviceServiceClient> client = state.environment->connector()(state.ioLoop, *port);
  if (!client) return;
  std::lock_guard lock(state.mutex);
  state.client = std::move(client);
}

// A launch that fails by an exception is reported and retried like any
// failed launch.
void launchLogged(State& state) {
  try {
    launchService(state);
  } catch (const std::exception& e) {
    state.environment->errorLog.append(std::string("Launching the service on ") + state.adbDevice +
                                       " failed: " + e.what());
  } catch (...) {
    state.environment->errorLog.append("Launching the service on " + state.adbDevice + " failed");
  }
}

void heartbeatStep(const std::shared_ptr<State>& state);

void scheduleNextStep(const std::shared_ptr<State>& state) {
  state->ioLoop.scheduleAt([state] { heartbeatStep(state); },
                           drosk::IoLoop::Clock::now() +
                               std::chrono::duration_cast<drosk::IoLoop::Clock::duration>(
                                   state->environment->timing().heartbeatInterval));
}

void heartbeatDone(const std::shared_ptr<State>& state, std::exception_ptr error) {
  // A session that has gone (its calls fail as the connection closes on
  // shutdown) neither relaunches nor goes on.
  if (!state->active.load()) return;
  if (error) launchLogged(*state);
  scheduleNextStep(state);
}

void heartbeatStep(const std::shared_ptr<State>& state) {
  if (!state->active.load()) return;
  std::shared_ptr<DeviceServiceClient> client;
  {
    std::lock_guard lock(state->mutex);
    client = state->client;
  }
  if (!client) {
    launchLogged(*state);
    scheduleNextStep(state);
    return;
  }
  try {
    client->heartbeat([state](std::exception_ptr error) { heartbeatDone(state, std::move(error)); });
  } catch (...) {
    heartbeatDone(state, std::current_exception());
    return;
  }
  std::lock_guard lock(state->mutex);
  if (state->client != client) return;
  if (state->traceConfig && !state->metricsSession) startMetricsLocked(*state);
  if (state->videoConfig && !state->videoSession) startVideoLocked(*state);
}

}  // namespace

ServiceSession::ServiceSession(drosk::IoLoop& loop, std::string serial,
                               std::shared_ptr<SessionEnvironment> environment)
    : state_(std::make_shared<State>(loop, std::move(serial), std::move(environment))) {
  loop.runInIoLoopThreadAlwaysEnqueue([state = state_] { heartbeatStep(state); });
}

ServiceSession::~ServiceSession() {
  state_->active.store(false);
  // A heartbeat in flight keeps the state alive through the client it is
  // waiting on; releasing the client on its own thread ends that call.
  drosk::IoLoop& loop = state_->ioLoop;
  loop.runInIoLoopThreadAlwaysEnqueue([state = std::move(state_)] { releaseConnection(*state); });
}

const std::string& ServiceSession::getAdbDevice() const noexcept { return state_->adbDevice; }

void ServiceSession::setMetricsTraceConfig(std::shared_ptr<const std::string> config) {
  std::lock_guard lock(state_->mutex);
  state_->traceConfig = std::move(config);
  state_->metricsSession.reset();
  if (state_->client && state_->traceConfig) startMetricsLocked(*state_);
}

void ServiceSession::clearMetricsTraceConfig() {
  std::lock_guard lock(state_->mutex);
  state_->traceConfig.reset();
  state_->metricsSession.reset();
}

void ServiceSession::setVideoConfig(std::shared_ptr<const VideoConfig> config) {
  std::lock_guard lock(state_->mutex);
  state_->videoConfig = std::move(config);
  state_->videoSession.reset();
  if (state_->client && state_->videoConfig) startVideoLocked(*state_);
}

void ServiceSession::clearVideoConfig() {
  std::lock_guard lock(state_->mutex);
  state_->videoConfig.reset();
  state_->videoSession.reset();
}

void ServiceSession::processMetrics(std::int32_t intervalMilliseconds, const MetricsCallback& callback) {
  std::shared_ptr<MetricsSession> session;
  {
    std::lock_guard lock(state_->mutex);
    session = state_->metricsSession;
  }
  if (session) session->processMetrics(intervalMilliseconds, callback);
}

void ServiceSession::fetchVideoFrame(std::span<std::uint8_t> buffer, std::uint16_t width, std::uint16_t height) {
  std::shared_ptr<VideoSession> session;
  {
    std::lock_guard lock(state_->mutex);
    session = state_->videoSession;
  }
  if (session) session->fetchVideoFrame(buffer, width, height);
}

std::unique_ptr<VideoSnapshot> ServiceSession::createVideoSnapshot() {
  std::shared_ptr<VideoSession> session;
  {
    std::lock_guard lock(state_->mutex);
    session = state_->videoSession;
  }
  return session ? session->createVideoSnapshot() : nullptr;
}

ServiceSession::Status ServiceSession::status() const {
  std::lock_guard lock(state_->mutex);
  return {state_->client != nullptr, state_->metricsSession != nullptr, state_->videoSession != nullptr};
}

}  // namespace tessarine
