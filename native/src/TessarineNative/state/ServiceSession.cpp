#include "TessarineNative/state/ServiceSession.h"

#include "TessarineNative/launch/ServiceLaunch.h"
#include "TessarineNative/media/VideoSession.h"
#include "TessarineNative/metrics/MetricsSession.h"

#include "drosk/io/async/IoLoop.h"

#include <exception>
#include <string>
#include <utility>

namespace tessarine {

struct ServiceSession::State {
  State(drosk::IoLoop& loop, std::string serial, std::shared_ptr<SessionEnvironment> env)
      : ioLoop(loop), environment(std::move(env)), adbDevice(std::move(serial)) {}

  drosk::IoLoop& ioLoop;
  const std::shared_ptr<SessionEnvironment> environment;
  const std::string adbDevice;
  std::atomic<bool> active{true};

  // Guards the members below. Held only to read or swap them: never while a
  // session is made (a video session opens its codecs) or freed (it joins
  // its decode thread), nor while the client is freed or an application
  // callback runs.
  mutable std::mutex mutex;
  // Declared so that destruction frees the video session first and the
  // client last.
  std::shared_ptr<DeviceServiceClient> client;
  std::shared_ptr<const std::string> traceConfig;
  std::shared_ptr<MetricsSession> metricsSession;
  std::shared_ptr<const VideoConfig> videoConfig;
  std::shared_ptr<VideoSession> videoSession;
  // Counts the changes of each configuration, so that a session made for
  // one that has changed meanwhile is not stored.
  std::uint64_t traceConfigChanges = 0;
  std::uint64_t videoConfigChanges = 0;
};

namespace {

using State = ServiceSession::State;

// Sessions are freed on the event-base thread, whichever thread lets go of
// them last: the application's thread never waits for a decode thread to
// end. In order with the loop's other work, so a session freed before a new
// one is made there is gone before the new one subscribes.
template <class T>
std::shared_ptr<T> freedOnLoop(drosk::IoLoop& loop, std::unique_ptr<T> object) {
  return std::shared_ptr<T>(object.release(), [&loop](T* raw) {
    std::unique_ptr<T> owned(raw);
    if (loop.isInIoLoopThread()) return;
    loop.runInIoLoopThreadAlwaysEnqueue([owned = std::move(owned)]() mutable { owned.reset(); });
  });
}

// What a subscription's stream failing becomes: a line in the error log
// that names the stream, the device and the error.
DeviceServiceClient::StreamFailed logStreamFailure(State& state, const char* stream) {
  return [environment = state.environment, device = state.adbDevice, stream](std::exception_ptr error) {
    std::string why = "unknown error";
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
    }
    environment->errorLog.append(std::string("The ") + stream + " stream from " + device + " failed: " + why);
  };
}

// A metrics session subscribed to the trace stream; nothing when the
// subscription cannot be made. Event-base thread, state lock not held.
std::shared_ptr<MetricsSession> makeMetricsSession(State& state, DeviceServiceClient& client,
                                                   const std::string& traceConfig) {
  auto session = freedOnLoop(state.ioLoop, std::make_unique<MetricsSession>());
  const std::shared_ptr<TraceChunkInlet>& inlet = session->inlet();
  try {
    inlet->attach([&] {
      return client.subscribeToTrace(
          traceConfig, [inlet](std::string chunk) { inlet->push(std::move(chunk)); }, logStreamFailure(state, "trace"));
    });
  } catch (const std::exception&) {
    return nullptr;
  }
  return session;
}

// The same for the video stream; a video session whose codecs cannot be set
// up stays absent.
std::shared_ptr<VideoSession> makeVideoSession(State& state, DeviceServiceClient& client, const VideoConfig& config) {
  std::unique_ptr<VideoSession> made = VideoSession::create(config);
  if (!made) return nullptr;
  auto session = freedOnLoop(state.ioLoop, std::move(made));
  const std::shared_ptr<VideoPacketInlet>& inlet = session->inlet();
  try {
    inlet->attach([&] {
      return client.subscribeToVideo(
          VideoSession::subscribeArguments(config), [inlet](VideoInputPacket packet) { inlet->push(std::move(packet)); },
          logStreamFailure(state, "video"));
    });
  } catch (const std::exception&) {
    return nullptr;
  }
  return session;
}

// Makes the session of one configuration when there is a client, a
// configuration and no session, outside the lock; stores it unless the
// client or the configuration changed meanwhile (then it is freed again).
template <class Config, class Session, class Make>
void ensureSession(State& state, std::shared_ptr<const Config> State::*config, std::shared_ptr<Session> State::*session,
                   std::uint64_t State::*changes, Make make) {
  std::shared_ptr<DeviceServiceClient> client;
  std::shared_ptr<const Config> wanted;
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(state.mutex);
    if (!state.client || !(state.*config) || state.*session) return;
    client = state.client;
    wanted = state.*config;
    seen = state.*changes;
  }
  std::shared_ptr<Session> made = make(state, *client, *wanted);
  if (!made) return;
  std::lock_guard lock(state.mutex);
  if (state.client == client && state.*changes == seen && !(state.*session)) state.*session = std::move(made);
}

// The configured sessions that are missing, metrics first. Event-base
// thread.
void ensureSessions(State& state) {
  if (!state.active.load()) return;
  ensureSession(state, &State::traceConfig, &State::metricsSession, &State::traceConfigChanges, makeMetricsSession);
  ensureSession(state, &State::videoConfig, &State::videoSession, &State::videoConfigChanges, makeVideoSession);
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
  ensureSessions(*state);
}

// A configuration changed on the application's thread: the session it
// replaces (if any) is freed on the event-base thread, and, when a client
// exists now, the new one is made there after it (otherwise the heartbeat
// makes it once there is a client).
template <class Config, class Session>
void replaceConfig(const std::shared_ptr<State>& state, std::shared_ptr<const Config> State::*config,
                   std::shared_ptr<Session> State::*session, std::uint64_t State::*changes,
                   std::shared_ptr<const Config> value) {
  std::shared_ptr<Session> old;
  bool wanted = value != nullptr;
  {
    std::lock_guard lock(state->mutex);
    wanted = wanted && state->client != nullptr;
    (*state).*config = std::move(value);
    ++((*state).*changes);
    old = std::move((*state).*session);
  }
  old.reset();
  if (wanted) state->ioLoop.runInIoLoopThreadAlwaysEnqueue([state] { ensureSessions(*state); });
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
  replaceConfig(state_, &State::traceConfig, &State::metricsSession, &State::traceConfigChanges, std::move(config));
}

void ServiceSession::clearMetricsTraceConfig() {
  replaceConfig<std::string, MetricsSession>(state_, &State::traceConfig, &State::metricsSession,
                                             &State::traceConfigChanges, nullptr);
}

void ServiceSession::setVideoConfig(std::shared_ptr<const VideoConfig> config) {
  replaceConfig(state_, &State::videoConfig, &State::videoSession, &State::videoConfigChanges, std::move(config));
}

void ServiceSession::clearVideoConfig() {
  replaceConfig<VideoConfig, VideoSession>(state_, &State::videoConfig, &State::videoSession,
                                           &State::videoConfigChanges, nullptr);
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
