// The launch's command sequence against the fake adb, and the port parser.
#include "TessarineNative/launch/ServiceLaunch.h"

#include "FakeAdb.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tessarine {
namespace {

using testing::FakeAdb;

// adb calls that must exit get 30 s, so no load on the machine decides them;
// a call meant to outlive its deadline sleeps far past a 5 s one.
constexpr AdbTiming kPatient{std::chrono::milliseconds(20), 1500};
constexpr AdbTiming kShort{std::chrono::milliseconds(20), 250};

TEST(ServiceLaunchTest, PortOutput) {
  struct Case {
    const char* output;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"  43125\n", 43125}, {"43125", 43125},   {"\t\r\n 7 trailing", 7}, {"65535", 65535},
      {"65536", {}},        {"0", {}},          {"", {}},                 {"   ", {}},
      {"-5", {}},           {"+5", {}},         {"port 5", {}},           {"00080", 80},
      {"99999999999999999999", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(parsePortOutput(c.output), c.port);
  }
  EXPECT_EQ(tcpPortText(43125), "tcp:43125");
  EXPECT_EQ(tcpPortText(80), "tcp:80");
}

const std::string kKillall = "shell killall TessarineService";
const std::string kPush = "push /desktop/TessarineService /data/local/tmp/TessarineService";
const std::string kChmod = "shell chmod +x /data/local/tmp/TessarineService";
const std::string kStart = "shell /data/local/tmp/TessarineService";
const std::string kRm = "shell rm /data/local/tmp/TessarineService";

TEST(ServiceLaunchTest, CommandSequences) {
  struct Case {
    const char* name;
    std::vector<std::string> scenario;
    std::vector<std::string> commands;
    std::optional<std::uint16_t> port;
    AdbTiming timing = kPatient;
  };
  const std::vector<Case> cases = {
      {"a full launch: forward local port chosen by adb first, the device port second",
       {"start print   43125\\n", "forward print 51234\\n"},
       {kKillall, kPush, kChmod, kStart, kRm, "forward tcp:0 tcp:43125"},
       51234},
      {"killall failing changes nothing",
       {"killall exit 1", "killall stderr no process", "start print 43125", "forward print 51234"},
       {kKillall, kPush, kChmod, kStart, kRm, "forward tcp:0 tcp:43125"},
       51234},
      {"the start prints nothing: rm still runs, no forward", {}, {kKillall, kPush, kChmod, kStart, kRm}, {}},
      {"a push exiting non-zero goes on",
       {"push exit 1", "start print 43125", "forward print 51234"},
       {kKillall, kPush, kChmod, kStart, kRm, "forward tcp:0 tcp:43125"},
       51234},
      {"a push past the deadline: nothing more", {"push sleep 60"}, {kKillall, kPush}, {}, kShort},
      {"a chmod killed by a signal: no start, rm runs",
       {"chmod signal KILL", "start print 43125"},
       {kKillall, kPush, kChmod, kRm},
       {}},
      {"a start killed by a signal after printing its port",
       {"start print 43125\\n", "start signal TERM"},
       {kKillall, kPush, kChmod, kStart, kRm},
       {}},
      {"a start whose port does not fit 16 bits", {"start print 70000"}, {kKillall, kPush, kChmod, kStart, kRm}, {}},
      {"a failing rm does not stop the forward",
       {"start print 43125", "rm exit 1", "forward print 51234"},
       {kKillall, kPush, kChmod, kStart, kRm, "forward tcp:0 tcp:43125"},
       51234},
      {"a forward that exits non-zero is a failure",
       {"start print 43125", "forward print 51234", "forward exit 1"},
       {kKillall, kPush, kChmod, kStart, kRm, "forward tcp:0 tcp:43125"},
       {}},
      {"a forward that prints no port is a failure",
       {"start print 43125", "forward stderr cannot bind"},
       {kKillall, kPush, kChmod, kStart, kRm, "forward tcp:0 tcp:43125"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAdb adb;
    adb.scenario(c.scenario);
    const LaunchSettings settings{FakeAdb::path(), "/desktop/TessarineService", "HEADSET", c.timing};
    EXPECT_EQ(startDeviceService(settings, [] { return true; }), c.port);
    EXPECT_EQ(adb.commands(), c.commands);
    for (const auto& call : adb.calls()) {
      ASSERT_GE(call.size(), 2u);
      EXPECT_EQ(call[0], "-s");
      EXPECT_EQ(call[1], "HEADSET");
    }
  }
}

TEST(ServiceLaunchTest, NoForwardOnceTheSessionHasGone) {
  FakeAdb adb;
  adb.scenario({"start print 43125", "forward print 51234"});
  const LaunchSettings settings{FakeAdb::path(), "/desktop/TessarineService", "HEADSET", kPatient};
  EXPECT_EQ(startDeviceService(settings, [] { return false; }), std::nullopt);
  EXPECT_EQ(adb.commands(), (std::vector<std::string>{kKillall, kPush, kChmod, kStart, kRm}));
}

TEST(ServiceLaunchTest, AnAdbThatCannotBeSpawnedFailsAtThePush) {
  const LaunchSettings settings{"/nonexistent/adb", "/desktop/TessarineService", "HEADSET", kPatient};
  EXPECT_EQ(startDeviceService(settings, [] { return true; }), std::nullopt);
}

}  // namespace
}  // namespace tessarine
