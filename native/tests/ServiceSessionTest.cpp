// The addon's singleton and its service session against the fake adb and a
// fake device service: launches, heartbeats, relaunches, sessions that
// follow their configurations, and shutdown, with the application's thread
// and the event-base thread running at once.
#include "TessarineNative/state/Native.h"

#include "FakeAdb.h"
#include "FakeDeviceService.h"
#include "MediaTestUtil.h"
#include "MetricsTestUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tessarine {
namespace {

using namespace std::chrono_literals;
using testing::FakeAdb;
using testing::FakeDeviceService;

// Heartbeats 50 ms apart; each adb call polled every 20 ms up to a deadline
// of 30 s, so that only a call that hangs reaches it, however slow the
// machine.
constexpr SessionTiming kTiming{std::chrono::milliseconds(50), AdbTiming{std::chrono::milliseconds(20), 1500}};

// Polls pred for up to thirty seconds.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30'000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

class ServiceSessionTest : public ::testing::Test {
 protected:
  ServiceSessionTest() {
    adb.scenario({"start print   43125\\n", "forward print 51234\\n"});
  }

  std::unique_ptr<Native> makeNative() {
    return std::make_unique<Native>(FakeAdb::path(), "/desktop/TessarineService", service->connector(), kTiming);
  }

  std::size_t countCommands(const std::string& command) const {
    std::size_t n = 0;
    for (const std::string& c : adb.commands()) n += c == command;
    return n;
  }

  ServiceSession::Status status(const Native& native) const {
    return native.session() ? native.session()->status() : ServiceSession::Status{};
  }

  FakeAdb adb;
  std::shared_ptr<FakeDeviceService> service = std::make_shared<FakeDeviceService>();
};

std::shared_ptr<const VideoConfig> videoConfig() {
  return std::make_shared<const VideoConfig>(VideoConfig{320, 240, 1'000'000, 10'000'000'000});
}

TEST_F(ServiceSessionTest, ALaunchConnectsToTheForwardedPortAndTheSessionsFollowMetricsFirst) {
  auto native = makeNative();
  native->setVideoConfig(videoConfig());
  native->setMetricsTraceConfig(std::make_shared<const std::string>("trace-config"));
  native->setAdbDevice("HEADSET");
  ASSERT_TRUE(eventually([&] { return status(*native).metricsSession && status(*native).videoSession; }));
  EXPECT_EQ(service->ports(), std::vector<std::uint16_t>{51234});
  const auto subscriptions = service->subscriptions();
  ASSERT_EQ(subscriptions.size(), 2u);
  EXPECT_EQ(subscriptions[0].kind, "trace");
  EXPECT_EQ(subscriptions[0].traceConfig, "trace-config");
  EXPECT_EQ(subscriptions[1].kind, "video");
  EXPECT_EQ(subscriptions[1].video.width, 320);
  EXPECT_EQ(subscriptions[1].video.bitRate, 1'000'000);
  EXPECT_EQ(countCommands("forward tcp:0 tcp:43125"), 1u);
  for (const auto& call : adb.calls()) EXPECT_EQ(call[1], "HEADSET");
  // Heartbeats go on without relaunching.
  const int before = service->heartbeats;
  ASSERT_TRUE(eventually([&] { return service->heartbeats >= before + 3; }));
  EXPECT_EQ(service->connections, 1);
}

// The application's thread neither makes a session (a video session opens
// its codecs first) nor frees one (joining its decode thread), and the state
// stays free while the event-base thread makes one.
TEST_F(ServiceSessionTest, SessionsAreMadeAndFreedOnTheEventBaseThreadOutsideTheStateLock) {
  auto native = makeNative();
  native->setAdbDevice("HEADSET");
  ASSERT_TRUE(eventually([&] { return status(*native).client; }));
  service->holdVideoSubscription = true;
  native->setMetricsTraceConfig(std::make_shared<const std::string>("config"));
  native->setVideoConfig(videoConfig());
  ASSERT_TRUE(eventually([&] { return service->videoSubscriptionWaiting.load(); }));
  // While the event-base thread is inside the new video session's making:
  std::vector<std::uint8_t> frame(16 * 16 * 4, 0xab);
  native->fetchVideoFrame(frame, 16, 16);
  EXPECT_FALSE(status(*native).videoSession);
  native->processMetrics(0, [](std::chrono::nanoseconds, const std::string&, const std::string&, double) {});
  service->releaseVideoSubscription();
  ASSERT_TRUE(eventually([&] { return status(*native).metricsSession && status(*native).videoSession; }));
  EXPECT_FALSE(service->videoSubscriptionTimedOut);
  for (const auto& s : service->subscriptions()) EXPECT_TRUE(s.onLoop) << s.kind;

  // Replaced and dropped: the old sessions end on the event-base thread, the
  // replaced one before its successor subscribes.
  const int before = service->cancels;
  native->setVideoConfig(videoConfig());
  native->clearMetricsTraceConfig();
  native->clearVideoConfig();
  ASSERT_TRUE(eventually([&] { return service->cancels >= before + 2; }));
  EXPECT_EQ(service->cancelsOffLoop, 0);
  EXPECT_FALSE(status(*native).metricsSession);
  EXPECT_FALSE(status(*native).videoSession);
}

TEST_F(ServiceSessionTest, AFailedHeartbeatRelaunchesAndTheSessionsComeBack) {
  auto native = makeNative();
  native->setMetricsTraceConfig(std::make_shared<const std::string>("c"));
  native->setVideoConfig(videoConfig());
  native->setAdbDevice("HEADSET");
  ASSERT_TRUE(eventually([&] { return status(*native).videoSession; }));
  service->heartbeatReply = FakeDeviceService::Heartbeat::Fail;
  ASSERT_TRUE(eventually([&] { return service->connections >= 2; }));
  service->heartbeatReply = FakeDeviceService::Heartbeat::Answer;
  ASSERT_TRUE(eventually([&] { return status(*native).metricsSession && status(*native).videoSession; }));
  // One client at a time; the old sessions' streams were cancelled.
  EXPECT_TRUE(eventually([&] { return service->clientsAlive == 1; }));
  EXPECT_GE(service->cancels, 2);
  const auto subscriptions = service->subscriptions();
  ASSERT_GE(subscriptions.size(), 4u);
  EXPECT_EQ(subscriptions[2].kind, "trace");
  EXPECT_EQ(subscriptions[3].kind, "video");
}

TEST_F(ServiceSessionTest, WithoutAPortTheLaunchIsRetriedAndNoClientIsMade) {
  adb.scenario({});
  auto native = makeNative();
  native->setAdbDevice("HEADSET");
  ASSERT_TRUE(eventually([&] { return countCommands("shell /data/local/tmp/TessarineService") >= 2; }));
  EXPECT_EQ(countCommands("forward tcp:0 tcp:43125"), 0u);
  EXPECT_EQ(service->connections, 0);
  EXPECT_FALSE(status(*native).client);
}

TEST_F(ServiceSessionTest, ALaunchEndingByAnExceptionIsLoggedAndRetried) {
  service->connectorThrows = true;
  auto native = makeNative();
  native->setAdbDevice("HEADSET");
  ASSERT_TRUE(eventually([&] { return countCommands("forward tcp:0 tcp:43125") >= 2; }));
  std::vector<std::string> lines;
  native->processLogError([&](const std::string& line) { lines.push_back(line); });
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Launching the service on HEADSET failed: cannot connect");
  service->connectorThrows = false;
  ASSERT_TRUE(eventually([&] { return status(*native).client; }));
}

TEST_F(ServiceSessionTest, SelectingDevices) {
  auto native = makeNative();
  native->setAdbDevice("A");
  const ServiceSession* first = native->session();
  native->setAdbDevice("A");
  EXPECT_EQ(native->session(), first);
  ASSERT_TRUE(eventually([&] { return status(*native).client; }));
  native->setAdbDevice("B");
  EXPECT_EQ(native->session()->getAdbDevice(), "B");
  ASSERT_TRUE(eventually([&] { return status(*native).client; }));
  // The first session's client is released; its loop has ended.
  ASSERT_TRUE(eventually([&] { return service->clientsAlive == 1; }));
  native->clearAdbDevice();
  ASSERT_TRUE(eventually([&] { return service->clientsAlive == 0; }));
  std::this_thread::sleep_for(200ms);
  const std::size_t calls = adb.calls().size();
  const int heartbeats = service->heartbeats;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(adb.calls().size(), calls);
  EXPECT_EQ(service->heartbeats, heartbeats);
}

TEST_F(ServiceSessionTest, ShutdownWithAHeartbeatInFlightNeitherRelaunchesNorLeaks) {
  service->heartbeatReply = FakeDeviceService::Heartbeat::Silent;
  auto native = makeNative();
  native->setAdbDevice("HEADSET");
  ASSERT_TRUE(eventually([&] { return service->heartbeats >= 1; }));
  const auto start = std::chrono::steady_clock::now();
  native.reset();
  // The heartbeat in flight would time out only after 60 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(service->clientsAlive, 0);
  EXPECT_EQ(countCommands("shell killall TessarineService"), 1u);
}

TEST_F(ServiceSessionTest, ClearingTheDeviceDuringALaunchEndsTheLoopAfterIt) {
  adb.scenario({"push sleep 0.2", "start print 43125", "forward print 51234"});
  auto native = makeNative();
  native->setAdbDevice("HEADSET");
  ASSERT_TRUE(eventually([&] { return countCommands(
      "push /desktop/TessarineService /data/local/tmp/TessarineService") == 1; }));
  native->clearAdbDevice();
  ASSERT_TRUE(eventually([&] {
    return countCommands("shell rm /data/local/tmp/TessarineService") == 1 &&
           countCommands("shell killall TessarineService") == 1;
  }));
  std::this_thread::sleep_for(300ms);  // for what must not follow
  // The launch ran to its rm, made no forward for a session that had gone,
  // and no further launch followed.
  EXPECT_EQ(countCommands("shell rm /data/local/tmp/TessarineService"), 1u);
  EXPECT_EQ(countCommands("forward tcp:0 tcp:43125"), 0u);
  EXPECT_EQ(countCommands("shell killall TessarineService"), 1u);
  EXPECT_EQ(service->connections, 0);
}

TEST_F(ServiceSessionTest, AStreamThatFailsIsLogged) {
  auto native = makeNative();
  native->setMetricsTraceConfig(std::make_shared<const std::string>("c"));
  native->setAdbDevice("HEADSET");
  ASSERT_TRUE(eventually([&] { return status(*native).metricsSession; }));
  service->failTrace("undecodable");
  std::vector<std::string> lines;
  ASSERT_TRUE(eventually([&] {
    native->processLogError([&](const std::string& line) { lines.push_back(line); });
    return !lines.empty();
  }));
  EXPECT_EQ(lines[0], "The trace stream from HEADSET failed: undecodable");
}

TEST_F(ServiceSessionTest, MetricsFromTheStreamReachProcessMetrics) {
  auto native = makeNative();
  native->setMetricsTraceConfig(std::make_shared<const std::string>("c"));
  testing::Recorder recorder;
  native->processMetrics(100, recorder.callback());  // no device yet: nothing
  native->setAdbDevice("HEADSET");
  ASSERT_TRUE(eventually([&] { return status(*native).metricsSession; }));
  using testing::bytesField;
  using testing::varintField;
  service->pushTrace(bytesField(1, bytesField(60, varintField(1, 10) + bytesField(2, "fps") + bytesField(8, ""))));
  service->pushTrace(
      bytesField(1, varintField(8, 5'000'000'000) + bytesField(11, varintField(9, 4) + varintField(11, 10) +
                                                                      varintField(30, 72))));
  ASSERT_TRUE(eventually([&] {
    native->processMetrics(100, recorder.callback());
    return !recorder.samples.empty();
  }));
  EXPECT_EQ(recorder.samples[0], (testing::Sample{5'000'000'000, "fps", "", 72}));
}

TEST_F(ServiceSessionTest, ProcessMetricsCalledFromItsOwnCallbackReturnsAtOnce) {
  auto native = makeNative();
  native->setMetricsTraceConfig(std::make_shared<const std::string>("c"));
  native->setAdbDevice("HEADSET");
  ASSERT_TRUE(eventually([&] { return status(*native).metricsSession; }));
  using testing::bytesField;
  using testing::varintField;
  service->pushTrace(bytesField(1, bytesField(60, varintField(1, 10) + bytesField(2, "fps") + bytesField(8, ""))));
  for (std::uint64_t i = 1; i <= 3; ++i) {
    service->pushTrace(bytesField(1, varintField(8, i * 1'000'000'000) +
                                         bytesField(11, varintField(9, 4) + varintField(11, 10) + varintField(30, i))));
  }
  std::vector<double> values;
  int nested = 0;
  ASSERT_TRUE(eventually([&] {
    native->processMetrics(0, [&](std::chrono::nanoseconds, const std::string&, const std::string&, double value) {
      values.push_back(value);
      native->processMetrics(0, [&](auto...) { ++nested; });
      native->clearAdbDevice();  // the session goes while its samples are delivered
    });
    return values.size() >= 1;
  }));
  EXPECT_EQ(nested, 0);
  EXPECT_EQ(native->session(), nullptr);
}

TEST_F(ServiceSessionTest, VideoFramesAreDrawnWhileRelaunchesReplaceTheSession) {
  auto native = makeNative();
  native->setVideoConfig(videoConfig());
  native->setAdbDevice("HEADSET");
  ASSERT_TRUE(eventually([&] { return status(*native).videoSession; }));
  const auto units =
      testing::splitAccessUnits(testing::readFile(std::string(TESSARINE_MEDIA_FIXTURES) + "/ramp.h264"));
  ASSERT_GE(units.size(), 30u);
  std::vector<std::uint8_t> picture(320 * 240 * 4, 0xEE);
  bool drawn = false;
  for (std::size_t i = 0; i < 30; ++i) service->pushVideo({static_cast<std::int64_t>(i) * 33'000'000, units[i]});
  ASSERT_TRUE(eventually([&] {
    native->fetchVideoFrame(picture, 320, 240);
    for (std::uint8_t byte : picture) drawn = drawn || byte != 0;
    return drawn;
  }));
  // Relaunch after relaunch while the application's thread keeps drawing.
  service->heartbeatReply = FakeDeviceService::Heartbeat::Fail;
  const int connections = service->connections;
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (service->connections < connections + 3 && std::chrono::steady_clock::now() < end) {
    native->fetchVideoFrame(picture, 320, 240);
    native->setVideoSnapshot(1'000'000'000);
  }
  EXPECT_GE(service->connections, connections + 3);
}

TEST_F(ServiceSessionTest, FramesWithoutASessionAreClearedAndShortBuffersRefused) {
  auto native = makeNative();
  std::vector<std::uint8_t> picture(4 * 3 * 4, 0xAB);
  native->fetchVideoFrame(picture, 4, 3);
  EXPECT_EQ(picture, std::vector<std::uint8_t>(48, 0));
  std::fill(picture.begin(), picture.end(), 0xAB);
  native->fetchVideoSnapshotFrame(picture, 4, 3);
  EXPECT_EQ(picture, std::vector<std::uint8_t>(48, 0));
  std::vector<std::uint8_t> shortBuffer(47, 0xAB);
  EXPECT_THROW(native->fetchVideoFrame(shortBuffer, 4, 3), std::invalid_argument);
  EXPECT_EQ(shortBuffer, std::vector<std::uint8_t>(47, 0xAB));
  native->setVideoSnapshot(0);  // no session: nothing
  EXPECT_EQ(native->videoSnapshot(), nullptr);
}

TEST_F(ServiceSessionTest, LogQueues) {
  LogQueue queue;
  queue.append("one");
  queue.append("two");
  std::vector<std::string> seen;
  EXPECT_THROW(queue.process([&](const std::string& line) {
    seen.push_back(line);
    queue.append("during");
    if (line == "two") throw std::runtime_error("callback");
  }),
               std::runtime_error);
  EXPECT_EQ(queue.size(), 4u);
  seen.clear();
  queue.process([&](const std::string& line) { seen.push_back(line); });
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "during", "during"}));
  EXPECT_EQ(queue.size(), 0u);
  auto native = makeNative();
  native->processLogInfo([&](const std::string&) { ADD_FAILURE(); });
}

TEST_F(ServiceSessionTest, TheAdbPathCanChangeWhileLaunchesRun) {
  adb.scenario({});
  auto native = makeNative();
  native->setAdbDevice("HEADSET");
  for (int i = 0; i < 200; ++i) native->setAdbPath(i % 2 ? FakeAdb::path() : "/nonexistent/adb");
  native->setAdbPath(FakeAdb::path());
  EXPECT_EQ(native->getAdbPath(), FakeAdb::path());
  EXPECT_EQ(native->getServicePath(), "/desktop/TessarineService");
  ASSERT_TRUE(eventually([&] { return countCommands("shell rm /data/local/tmp/TessarineService") >= 1; }));
}

}  // namespace
}  // namespace tessarine
