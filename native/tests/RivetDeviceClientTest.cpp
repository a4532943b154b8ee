// The device service client over a real Rivet connection to the Node stand-in
// of the on-device service, on an event-base thread of its own, as the addon
// runs it. The stand-in plays the H.264 and trace fixtures; its scenarios
// inject the faults.
#include "TessarineNative/service/RivetDeviceClient.h"

#include "TessarineNative/state/Native.h"

#include "FakeAdb.h"
#include "ServiceStandin.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drosk/io/async/IoLoop.h"
#include "drosk/io/async/IoLoopThread.h"
#include "tarn/rivet/client/RivetClientChannel.h"

namespace tessarine {
namespace {

using namespace std::chrono_literals;

// What the client's callbacks delivered, from the event-base thread.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<VideoInputPacket> packets;
  std::vector<std::string> chunks;
  std::vector<std::string> heartbeats;  // "" for success, else the error text
  std::vector<std::string> failures;    // "<stream>: <error text>"

  template <class Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds limit = 15s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return pred(*this); });
  }
  std::function<void(VideoInputPacket)> videoSink() {
    return [this](VideoInputPacket p) {
      std::lock_guard lock(mutex);
      packets.push_back(std::move(p));
      changed.notify_all();
    };
  }
  std::function<void(std::string)> traceSink() {
    return [this](std::string c) {
      std::lock_guard lock(mutex);
      chunks.push_back(std::move(c));
      changed.notify_all();
    };
  }
  DeviceServiceClient::StreamFailed failed(std::string stream) {
    return [this, stream](std::exception_ptr error) {
      std::string text = "no error";
      try {
        if (error) std::rethrow_exception(error);
      } catch (const std::exception& e) {
        text = e.what();
      }
      std::lock_guard lock(mutex);
      failures.push_back(stream + ": " + text);
      changed.notify_all();
    };
  }
  DeviceServiceClient::HeartbeatDone heartbeatDone() {
    return [this](std::exception_ptr error) {
      std::string text;
      if (error) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          text = std::string("error: ") + e.what();
        } catch (...) {
          text = "error";
        }
      }
      std::lock_guard lock(mutex);
      heartbeats.push_back(text);
      changed.notify_all();
    };
  }
  std::size_t packetCount() {
    std::lock_guard lock(mutex);
    return packets.size();
  }
};

class RivetDeviceClientTest : public ::testing::Test {
 protected:
  void connect(std::uint16_t port, RivetDeviceClientOptions options = {}) {
    loop().runInIoLoopThreadAndWait(
        [&] { client_ = std::make_unique<RivetDeviceClient>(loop(), port, std::move(options)); });
  }
  void disconnect() {
    loop().runInIoLoopThreadAndWait([&] { client_.reset(); });
  }
  void TearDown() override { disconnect(); }
  drosk::IoLoop& loop() { return *thread_.getIoLoop(); }
  DeviceServiceClient& client() { return *client_; }

  drosk::ScopedIoLoopThread thread_{"Native"};
  std::unique_ptr<RivetDeviceClient> client_;
};

std::string joined(const std::vector<VideoInputPacket>& packets) {
  std::string all;
  for (const auto& p : packets) all += p.data;
  return all;
}

TEST_F(RivetDeviceClientTest, HeartbeatAndBothStreamsCarryTheFixturesWhole) {
  Standin standin;
  ASSERT_GT(standin.port(), 0);
  connect(standin.port());
  Received got;
  client().heartbeat(got.heartbeatDone());
  // Subscribing from this thread, as the application's thread does.
  auto cancelVideo = client().subscribeToVideo({640, 480, 2000000}, got.videoSink(), got.failed("video"));
  auto cancelTrace = client().subscribeToTrace("config", got.traceSink(), got.failed("trace"));
  const std::string video = readFile(kVideo);
  const std::size_t expected = (video.size() + 511) / 512;
  ASSERT_GT(expected, 10u) << "the fixture should take several packets";
  ASSERT_TRUE(got.waitFor([&](Received& r) {
    return r.heartbeats.size() == 1 && r.chunks.size() == 1 && r.packets.size() == expected;
  })) << got.packetCount() << " of " << expected << " packets";
  EXPECT_EQ(got.heartbeats[0], "");
  EXPECT_EQ(got.chunks[0], readFile(kTrace));
  // In order, whole, with the stand-in's timestamps: more than one credit
  // batch's worth only arrives when credits are granted again.
  EXPECT_EQ(joined(got.packets), video);
  for (std::size_t i = 0; i < got.packets.size(); ++i) {
    EXPECT_EQ(got.packets[i].timestampInNanoseconds, std::int64_t(i) * 33'333'333) << i;
  }
  // A second heartbeat on the same connection.
  client().heartbeat(got.heartbeatDone());
  ASSERT_TRUE(got.waitFor([](Received& r) { return r.heartbeats.size() == 2; }));
  EXPECT_EQ(got.heartbeats[1], "");
  cancelVideo();
  cancelTrace();
}

// The SETUP carries the setup metadata the channel makes from empty
// metadata: its own agent text and the host's name.
TEST_F(RivetDeviceClientTest, SetupNamesTheChannelAsItsAgentAndTheHost) {
  Standin standin;
  ASSERT_GT(standin.port(), 0);
  connect(standin.port());
  Received got;
  client().heartbeat(got.heartbeatDone());
  ASSERT_TRUE(got.waitFor([](Received& r) { return r.heartbeats.size() == 1; }));
  EXPECT_EQ(got.heartbeats[0], "");
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::string setup;
  for (const std::string& line : standin.events()) {
    if (line.find("\"event\":\"setup\"") != std::string::npos) setup = line;
  }
  ASSERT_FALSE(setup.empty());
  EXPECT_NE(setup.find("\"agent\":\"RivetClientChannel.cpp\""), std::string::npos) << setup;
  EXPECT_NE(setup.find("\"hostname\":\"" + std::string(host) + "\""), std::string::npos) << setup;
  EXPECT_NE(setup.find("\"minVersion\":8"), std::string::npos) << setup;
}

TEST_F(RivetDeviceClientTest, SmallCreditBatchesStillDeliverEverything) {
  Standin standin;
  connect(standin.port(), RivetDeviceClientOptions{.streamBatch = 2});
  Received got;
  auto cancel = client().subscribeToVideo({320, 240, 1000000}, got.videoSink(), got.failed("video"));
  const std::size_t expected = (readFile(kVideo).size() + 511) / 512;
  ASSERT_TRUE(got.waitFor([&](Received& r) { return r.packets.size() == expected; }));
  EXPECT_EQ(joined(got.packets), readFile(kVideo));
}

TEST_F(RivetDeviceClientTest, FragmentedAndOversizedItemsArriveWhole) {
  Standin standin(R"({"streams": {"subscribeToVideo": {"packets": [
                       {"timestampNs": 5, "dataHex": "0000000109f0"}, {"timestampNs": 6, "dataHex": "01"}]}},
                      "faults": [{"method": "subscribeToVideo", "action": "fragment", "pieces": 3},
                                 {"method": "subscribeToVideo", "action": "oversize", "bytes": 40000, "item": 2}]})");
  connect(standin.port());
  Received got;
  auto cancel = client().subscribeToVideo({1, 1, 1}, got.videoSink(), got.failed("video"));
  ASSERT_TRUE(got.waitFor([](Received& r) { return r.packets.size() == 2; }));
  EXPECT_EQ(got.packets[0].timestampInNanoseconds, 5);
  EXPECT_EQ(got.packets[0].data, std::string("\x00\x00\x00\x01\x09\xF0", 6));
  EXPECT_EQ(got.packets[1].data, std::string(40000, 'Z'));
}

TEST_F(RivetDeviceClientTest, AStreamErrorEndsOnlyThatStream) {
  Standin standin(R"({"streams": {"subscribeToVideo": {"packets": [
                       {"timestampNs": 1, "dataHex": "aa"}, {"timestampNs": 2, "dataHex": "bb"},
                       {"timestampNs": 3, "dataHex": "cc"}]}},
                      "faults": [{"method": "subscribeToVideo", "action": "error", "afterItems": 2},
                                 {"method": "subscribeToTrace", "action": "error", "call": 1}]})");
  connect(standin.port());
  Received got;
  auto cancelVideo = client().subscribeToVideo({1, 1, 1}, got.videoSink(), got.failed("video"));
  auto cancelTrace = client().subscribeToTrace("", got.traceSink(), got.failed("trace"));
  ASSERT_TRUE(got.waitFor([](Received& r) { return r.packets.size() == 2; }));
  client().heartbeat(got.heartbeatDone());
  ASSERT_TRUE(got.waitFor([](Received& r) { return r.heartbeats.size() == 1; }));
  EXPECT_EQ(got.heartbeats[0], "") << "the connection stays up";
  EXPECT_EQ(got.packetCount(), 2u);
  EXPECT_TRUE(got.chunks.empty());
  // Each failure reaches its subscription once.
  ASSERT_TRUE(got.waitFor([](Received& r) { return r.failures.size() == 2; }));
  {
    std::lock_guard lock(got.mutex);
    std::vector<std::string> failures = got.failures;
    std::sort(failures.begin(), failures.end());
    EXPECT_EQ(failures[0].rfind("trace: ", 0), 0u) << failures[0];
    EXPECT_EQ(failures[1].rfind("video: ", 0), 0u) << failures[1];
  }
  // A new stream on the same connection works.
  auto again = client().subscribeToTrace("", got.traceSink(), got.failed("trace"));
  ASSERT_TRUE(got.waitFor([](Received& r) { return r.chunks.size() == 1; }));
  EXPECT_EQ(got.failures.size(), 2u);
}

// An item that does not decode ends the subscription: it is reported, and
// the stream is cancelled toward the service at once, so the items it may
// still send are not held; the connection stays up.
TEST_F(RivetDeviceClientTest, AMalformedItemIsReportedAndCancelsItsStream) {
  Standin standin(R"({"streams": {"subscribeToVideo": {"packets": [{"timestampNs": 1, "dataHex": "aa"}],
                                                         "repeat": true, "intervalMs": 5}},
                      "faults": [{"method": "subscribeToVideo", "action": "malformed", "item": 2}]})");
  connect(standin.port());
  Received got;
  auto cancel = client().subscribeToVideo({1, 1, 1}, got.videoSink(), got.failed("video"));
  ASSERT_TRUE(got.waitFor([](Received& r) { return r.failures.size() == 1; }));
  EXPECT_EQ(got.packetCount(), 1u);
  {
    std::lock_guard lock(got.mutex);
    EXPECT_EQ(got.failures[0].rfind("video: ", 0), 0u) << got.failures[0];
  }
  auto cancelled = [&] {
    for (const std::string& line : standin.events())
      if (line.find("\"event\":\"cancel\"") != std::string::npos) return true;
    return false;
  };
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (!cancelled() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(cancelled()) << "the service was not told";
  client().heartbeat(got.heartbeatDone());
  ASSERT_TRUE(got.waitFor([](Received& r) { return r.heartbeats.size() == 1; }));
  EXPECT_EQ(got.heartbeats[0], "");
  EXPECT_EQ(got.packetCount(), 1u);
  // A cancel afterwards reports nothing more, also once whatever the loop
  // had queued before it has run (the next heartbeat's reply comes after).
  cancel();
  client().heartbeat(got.heartbeatDone());
  ASSERT_TRUE(got.waitFor([](Received& r) { return r.heartbeats.size() == 2; }));
  std::lock_guard lock(got.mutex);
  EXPECT_EQ(got.failures.size(), 1u);
}

TEST_F(RivetDeviceClientTest, CancelStopsTheItemsAndLeavesTheConnectionUp) {
  Standin standin(R"({"streams": {"subscribeToVideo": {"packets": [{"timestampNs": 1, "dataHex": "aa"}],
                                                         "repeat": true, "intervalMs": 5}}})");
  connect(standin.port());
  Received got;
  auto cancel = client().subscribeToVideo({1, 1, 1}, got.videoSink(), got.failed("video"));
  ASSERT_TRUE(got.waitFor([](Received& r) { return r.packets.size() >= 3; }));
  cancel();
  cancel();  // twice is harmless
  // Whatever was in flight has arrived once the heartbeat's reply is back.
  client().heartbeat(got.heartbeatDone());
  ASSERT_TRUE(got.waitFor([](Received& r) { return r.heartbeats.size() == 1; }));
  const std::size_t settled = got.packetCount();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(got.packetCount(), settled);
  EXPECT_EQ(got.heartbeats[0], "");
  EXPECT_TRUE(got.failures.empty()) << "a cancelled stream is not a failure";
}

TEST_F(RivetDeviceClientTest, HeartbeatFailuresAreReported) {
  {
    // The service refuses the call.
    Standin standin(R"({"faults": [{"method": "heartbeat", "action": "error"}]})");
    connect(standin.port());
    Received got;
    client().heartbeat(got.heartbeatDone());
    ASSERT_TRUE(got.waitFor([](Received& r) { return r.heartbeats.size() == 1; }));
    EXPECT_NE(got.heartbeats[0], "");
    disconnect();
  }
  {
    // No reply within the timeout.
    Standin standin(R"({"faults": [{"method": "heartbeat", "action": "drop"}]})");
    connect(standin.port(), RivetDeviceClientOptions{.heartbeatTimeout = 100ms});
    Received got;
    client().heartbeat(got.heartbeatDone());
    ASSERT_TRUE(got.waitFor([](Received& r) { return r.heartbeats.size() == 1; }));
    EXPECT_NE(got.heartbeats[0].find("Timed out"), std::string::npos) << got.heartbeats[0];
    disconnect();
  }
  {
    // Nothing listens.
    int port;
    {
      Standin gone;
      port = gone.port();
    }
    connect(std::uint16_t(port));
    Received got;
    client().heartbeat(got.heartbeatDone());
    ASSERT_TRUE(got.waitFor([](Received& r) { return r.heartbeats.size() == 1; }));
    EXPECT_NE(got.heartbeats[0], "");
  }
}

TEST_F(RivetDeviceClientTest, TheServiceDyingFailsTheNextHeartbeat) {
  Standin standin;
  connect(standin.port());
  Received got;
  client().heartbeat(got.heartbeatDone());
  ASSERT_TRUE(got.waitFor([](Received& r) { return r.heartbeats.size() == 1; }));
  ASSERT_EQ(got.heartbeats[0], "");
  standin.stop();
  // The connection notices the close; from then on calls fail at once.
  // A call that reaches the connection just before it reads the close fails
  // with the close (dropped unsent, or written and failed by the end of
  // file); the next one is refused. Errors are kept as "error: " + what().
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto refused = [](const std::string& e) { return e.rfind("error: Connection not open", 0) == 0; };
  auto racedTheClose = [](const std::string& e) {
    return e.rfind("error: Dropping unsent request. Connection closed after: ", 0) == 0 ||
           e.rfind("error: Channel got EOF.", 0) == 0;
  };
  std::string last;
  bool failedOnce = false;
  while (!refused(last) && std::chrono::steady_clock::now() < deadline) {
    const std::size_t sent = got.heartbeats.size() + 1;
    client().heartbeat(got.heartbeatDone());
    ASSERT_TRUE(got.waitFor([&](Received& r) { return r.heartbeats.size() == sent; }));
    last = got.heartbeats.back();
    if (last.empty()) {
      // Once a call has failed with the close, none can succeed.
      EXPECT_FALSE(failedOnce);
      std::this_thread::sleep_for(20ms);
    } else {
      failedOnce = true;
      if (!refused(last)) {
        EXPECT_TRUE(racedTheClose(last)) << last;
      }
    }
  }
  EXPECT_TRUE(refused(got.heartbeats.back())) << got.heartbeats.back();
}

TEST_F(RivetDeviceClientTest, DestroyingTheClientFailsACallInFlightAndLateCancelsDoNothing) {
  Standin standin(R"({"faults": [{"method": "heartbeat", "action": "drop"}]})");
  connect(standin.port());
  Received got;
  client().heartbeat(got.heartbeatDone());
  auto cancel = client().subscribeToVideo({1, 1, 1}, got.videoSink(), got.failed("video"));
  // Let the requests go out, then drop the client.
  std::this_thread::sleep_for(100ms);
  disconnect();
  ASSERT_TRUE(got.waitFor([](Received& r) { return r.heartbeats.size() == 1; }));
  EXPECT_NE(got.heartbeats[0], "");
  cancel();
}

// The addon's state over this client: the fake adb "forwards" straight to the
// stand-in's port. Video and metrics arrive; the service dying fails the
// heartbeat, the relaunch connects again, and both come back.
TEST(RivetDeviceSessionTest, SessionsRunOverTheClientAndComeBackAfterTheServiceDies) {
  const std::string scenario = R"({"streams": {
      "subscribeToVideo": {"file": ")" + kVideo + R"(", "chunkBytes": 512, "repeat": true, "intervalMs": 2},
      "subscribeToTrace": {"file": ")" + kTrace + R"(", "repeat": true, "intervalMs": 50}}})";
  auto service = std::make_unique<Standin>(scenario);
  const std::uint16_t port = service->port();
  ASSERT_GT(port, 0);
  testing::FakeAdb adb;
  adb.scenario({"start print 43125\\n", "forward print " + std::to_string(port) + "\\n"});
  Native native(testing::FakeAdb::path(), "/desktop/TessarineService", rivetServiceConnector(),
                SessionTiming{100ms, AdbTiming{std::chrono::milliseconds(20), 1500}});  // adb deadline 30 s
  native.setMetricsTraceConfig(std::make_shared<const std::string>("config"));
  native.setVideoConfig(std::make_shared<const VideoConfig>(VideoConfig{320, 240, 1'000'000, 10'000'000'000}));
  native.setAdbDevice("HEADSET");
  auto launches = [&] {
    std::size_t n = 0;
    for (const std::string& c : adb.commands()) n += c == "forward tcp:0 tcp:43125";
    return n;
  };
  auto arrive = [&](std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::vector<std::uint8_t> frame(320 * 240 * 4);
    bool metrics = false;
    bool video = false;
    while (!(metrics && video) && std::chrono::steady_clock::now() < end) {
      native.processMetrics(0, [&](std::chrono::nanoseconds, const std::string&, const std::string&, double) {
        metrics = true;
      });
      std::fill(frame.begin(), frame.end(), 0);
      native.fetchVideoFrame(frame, 320, 240);
      video = video || std::any_of(frame.begin(), frame.end(), [](std::uint8_t b) { return b != 0; });
      std::this_thread::sleep_for(10ms);
    }
    return metrics && video;
  };
  ASSERT_TRUE(arrive(20s));
  EXPECT_EQ(launches(), 1u);

  service.reset();
  service = std::make_unique<Standin>(scenario, port);
  ASSERT_EQ(service->port(), port);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (launches() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_GE(launches(), 2u);
  // Whatever was drawn before is stale now: wait for new metrics and frames.
  ASSERT_TRUE(arrive(20s));
}

// A service that answers heartbeats but never the subscriptions: every
// trace and video configuration change cancels the session's pending
// subscription and makes a new one. Each cancelled one leaves the
// connection at once and the service is told, so what the connection holds
// stays at the two current subscriptions however many changes there are,
// and nothing is reported for the cancelled ones.
TEST(RivetDeviceSessionTest, ConfigurationChangesAgainstASilentServiceHoldNothingMore) {
  Standin service(R"({"faults": [{"method": "subscribeToTrace", "action": "drop"},
                                 {"method": "subscribeToVideo", "action": "drop"}]})");
  ASSERT_GT(service.port(), 0);
  testing::FakeAdb adb;
  adb.scenario({"start print 43125\\n", "forward print " + std::to_string(service.port()) + "\\n"});
  std::mutex seenMutex;
  drosk::IoLoop* loop = nullptr;
  RivetDeviceClient* made = nullptr;
  std::size_t clients = 0;
  ServiceConnector connector = [&](drosk::IoLoop& on, std::uint16_t port) {
    auto client = rivetServiceConnector()(on, port);
    std::lock_guard lock(seenMutex);
    loop = &on;
    made = static_cast<RivetDeviceClient*>(client.get());
    ++clients;
    return client;
  };
  Native native(testing::FakeAdb::path(), "/desktop/TessarineService", connector,
                SessionTiming{100ms, AdbTiming{std::chrono::milliseconds(20), 1500}});
  native.setAdbDevice("HEADSET");
  auto requests = [&](const char* method) {
    std::size_t n = 0;
    for (const std::string& e : service.events())
      n += e.find("\"event\":\"request\"") != std::string::npos && e.find(method) != std::string::npos;
    return n;
  };
  auto cancels = [&] {
    std::size_t n = 0;
    for (const std::string& e : service.events()) n += e.find("\"event\":\"cancel\"") != std::string::npos;
    return n;
  };
  auto waitUntil = [](auto pred) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!pred() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return pred();
  };
  constexpr std::size_t kChanges = 30;
  for (std::size_t i = 0; i <= kChanges; ++i) {
    native.setMetricsTraceConfig(std::make_shared<const std::string>("config-" + std::to_string(i)));
    native.setVideoConfig(std::make_shared<const VideoConfig>(
        VideoConfig{std::uint16_t(320 + 16 * i), 240, 1'000'000, 10'000'000'000}));
    // Each configuration's subscriptions reach the service before the next.
    ASSERT_TRUE(waitUntil([&] { return requests("subscribeToTrace") > i && requests("subscribeToVideo") > i; }))
        << "change " << i;
  }
  // Every superseded subscription is cancelled toward the service.
  EXPECT_TRUE(waitUntil([&] { return cancels() >= 2 * kChanges; })) << cancels();
  std::size_t held = 0;
  {
    std::lock_guard lock(seenMutex);
    ASSERT_EQ(clients, 1u) << "the session relaunched";
    loop->runInIoLoopThreadAndWait([&] {
      held = static_cast<tarn::RivetClientChannel*>(made->client().getChannel())->streamCount();
    });
  }
  EXPECT_EQ(held, 2u) << "the connection holds the cancelled subscriptions";
  EXPECT_EQ(cancels(), 2 * kChanges);
  EXPECT_EQ(requests("subscribeToTrace"), kChanges + 1);
  EXPECT_EQ(requests("subscribeToVideo"), kChanges + 1);
  // A cancelled subscription is no failure.
  native.processLogError([](const std::string& line) { EXPECT_EQ(line.find(" stream from "), std::string::npos) << line; });
}

}  // namespace
}  // namespace tessarine
