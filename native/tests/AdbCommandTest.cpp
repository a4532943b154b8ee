// One adb child: arguments, output, exit, signals and the polling deadline,
// against the fake adb.
#include "TessarineNative/launch/AdbCommand.h"

#include "FakeAdb.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tessarine {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::FakeAdb;

// 20 polls 20 ms apart: the deadline is 400 ms after the spawn, for a
// child that sleeps far past it.
constexpr AdbTiming kFast{std::chrono::milliseconds(20), 20};
// For a child that must exit by itself: polls as often, and a deadline of
// 30 s, so that no slowness of the machine makes it late.
constexpr AdbTiming kPatient{std::chrono::milliseconds(20), 1500};

// No finished child of this process is left unreaped.
void expectNoZombie() {
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(AdbCommandTest, ArgumentVectorIsThePathTheSerialAndTheArguments) {
  FakeAdb adb;
  const AdbResult result = runAdb(FakeAdb::path(), "SERIAL 1", {"shell", "chmod", "+x", "a b"}, kPatient);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitStatus, 0);
  ASSERT_EQ(adb.calls().size(), 1u);
  EXPECT_EQ(adb.calls()[0], (std::vector<std::string>{"-s", "SERIAL 1", "shell", "chmod", "+x", "a b"}));
}

TEST(AdbCommandTest, OutcomesOfChildren) {
  struct Case {
    const char* name;
    std::vector<std::string> scenario;
    bool exited;
    int exitStatus;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"port with leading spaces", {"start print   43125\\n"}, true, 0, "  43125\n"},
      {"nothing printed", {}, true, 0, ""},
      {"non-zero exit keeps its output", {"start print oops", "start exit 3"}, true, 3, "oops"},
      {"standard error is not output", {"start stderr noise", "start print 7"}, true, 0, "7"},
      {"large output: the first 1024 bytes", {"start bytes 5000"}, true, 0, std::string(1024, 'x')},
      {"more than a pipe holds still exits", {"start bytes 300000"}, true, 0, std::string(1024, 'x')},
      {"killed by a signal: output not read", {"start print 43125", "start signal TERM"}, false, -1, ""},
      {"sleeps past the last poll", {"start sleep 2"}, false, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAdb adb;
    adb.scenario(c.scenario);
    const bool pastTheDeadline = std::string(c.name) == "sleeps past the last poll";
    const AdbResult result =
        runAdb(FakeAdb::path(), "S", {"shell", "/data/local/tmp/TessarineService"}, pastTheDeadline ? kFast : kPatient);
    EXPECT_EQ(result.exited, c.exited);
    EXPECT_EQ(result.exitStatus, c.exitStatus);
    EXPECT_EQ(result.output, c.output);
    expectNoZombie();
  }
}

TEST(AdbCommandTest, AChildPastTheDeadlineIsKilledAboutTwoSecondsAfterTheSpawnAndReaped) {
  FakeAdb adb;
  adb.scenario({"push sleep 60"});
  const auto start = Clock::now();
  const AdbResult result = runAdb(FakeAdb::path(), "S", {"push", "a", "b"});
  const auto took = Clock::now() - start;
  EXPECT_FALSE(result.exited);
  // Not before the default deadline, and without waiting for the child.
  EXPECT_GE(took, 1950ms);
  EXPECT_LT(took, 60s);
  expectNoZombie();
}

// A process whose id was written to file has ended (gone, or a zombie
// waiting for its new parent).
bool endedWithin(const std::string& file, std::chrono::milliseconds limit) {
  std::ifstream in(file);
  pid_t pid = 0;
  if (!(in >> pid) || pid <= 0) return false;
  const auto end = Clock::now() + limit;
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidField, name, state;
    if (!(stat >> pidField >> name >> state) || state == "Z") return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

TEST(AdbCommandTest, AChildPastTheDeadlineIsKilledWithWhatItStarted) {
  FakeAdb adb;
  const std::string started = adb.file("started.pid");
  adb.scenario({"push spawn " + started, "push sleep 60"});
  // A deadline of 5 s: the child has started its own before it is killed,
  // however slowly this machine starts it.
  const AdbResult result =
      runAdb(FakeAdb::path(), "S", {"push", "a", "b"}, AdbTiming{std::chrono::milliseconds(20), 250});
  EXPECT_FALSE(result.exited);
  EXPECT_TRUE(endedWithin(started, 30'000ms));
  expectNoZombie();
}

TEST(AdbCommandTest, AChildEndingBetweenPollsIsSeenAtTheNextPoll) {
  FakeAdb adb;
  adb.scenario({"push sleep 0.25", "push print done"});
  // Polls 100 ms apart up to a deadline 30 s away: the end is seen at the
  // poll after it, long before the deadline, however slow the machine.
  const AdbTiming timing{std::chrono::milliseconds(100), 300};
  const auto start = Clock::now();
  const AdbResult result = runAdb(FakeAdb::path(), "S", {"push", "a", "b"}, timing);
  const auto took = Clock::now() - start;
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.output, "done");
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, timing.polls * timing.pollInterval);
}

TEST(AdbCommandTest, ADescendantHoldingTheOutputOpenDoesNotHoldTheCaller) {
  FakeAdb adb;
  adb.scenario({"start print 5555\\n", "start linger 20"});
  const auto start = Clock::now();
  const AdbResult result = runAdb(FakeAdb::path(), "S", {"shell", "x"}, kPatient);
  // Back when adb exits, not when the descendant lets the output go.
  EXPECT_LT(Clock::now() - start, 20s);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.output, "5555\n");
}

TEST(AdbCommandTest, TheChildGetsNoDescriptorOfThisProcessAndStandardErrorIsDiscarded) {
  FakeAdb adb;
  const int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 77), 77);
  adb.scenario({"start fds " + adb.file("fds")});
  EXPECT_TRUE(runAdb(FakeAdb::path(), "S", {"shell", "x"}, kPatient).exited);
  ::close(77);
  ::close(leaked);
  std::ifstream in(adb.file("fds"));
  std::map<int, std::string> open;
  for (std::string line; std::getline(in, line);) {
    const std::size_t space = line.find(' ');
    open[std::stoi(line.substr(0, space))] = line.substr(space + 1);
  }
  EXPECT_EQ(open.count(77), 0u);
  EXPECT_EQ(open[2], "/dev/null");
  EXPECT_EQ(open[1].rfind("pipe:", 0), 0u) << open[1];
}

TEST(AdbCommandTest, AnExecutableThatCannotBeSpawnedHasNotExited) {
  const AdbResult result = runAdb("/nonexistent/adb", "S", {"push", "a", "b"}, kFast);
  EXPECT_FALSE(result.exited);
  EXPECT_TRUE(result.output.empty());
}

}  // namespace
}  // namespace tessarine
