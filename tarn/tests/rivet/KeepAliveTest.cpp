#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>
#include <chrono>
#include <string>

#include "RivetTestUtil.h"
#include "drosk/io/async/IoLoop.h"
#include "drosk/io/async/IoSocket.h"
#include "drosk/logging/LogCategory.h"
#include "drosk/logging/LogHandler.h"
#include "drosk/logging/LoggerRegistry.h"
#include "tarn/rivet/client/KeepAliveWatcher.h"

namespace tarn::rivet {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::hex;

const std::string kKeepAlive = bytes("00 00 0E 00 00 00 00 0C 80 00 00 00 00 00 00 00 00");

std::unique_ptr<drosk::IoChunk> answer(bool respond) {
  return testing::chainOf(bytes(respond ? "00 00 00 00 0C 80 00 00 00 00 00 00 00 00"
                                        : "00 00 00 00 0C 00 00 00 00 00 00 00 00 07"));
}

// A watcher on one end of a socketpair, the other end read by the test,
// with a clock the test moves.
struct WatcherFixture {
  drosk::IoLoop loop;
  int peer = -1;
  drosk::IoSocket::UniquePtr sock{nullptr, drosk::IoSocket::destroyer};
  std::chrono::nanoseconds fakeNow{1'000'000'000};
  KeepAliveWatcher* watcher = nullptr;

  explicit WatcherFixture(std::chrono::milliseconds timeout) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    peer = sv[1];
    ::fcntl(sv[0], F_SETFL, O_NONBLOCK);
    ::fcntl(peer, F_SETFL, O_NONBLOCK);
    sock = drosk::IoSocket::newSocket(&loop, drosk::NetworkSocket(sv[0]));
    watcher = new KeepAliveWatcher(&loop, sock.get(), timeout, [this] { return fakeNow; });
  }
  ~WatcherFixture() {
    watcher->destroy();
    sock.reset();
    ::close(peer);
  }

  // What the peer has received so far.
  std::string received() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(peer, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, std::size_t(n));
    }
    return out;
  }
  bool peerSawEof() {
    char c;
    return ::recv(peer, &c, 1, 0) == 0;
  }
  void tick() {
    fakeNow += watcher->interval();
    watcher->timeoutExpired();
  }
};

TEST(RivetKeepAliveTest, ClosesAfterSixUnansweredTicksOfATenSecondTimeout) {
  WatcherFixture f(10'000ms);
  EXPECT_EQ(f.watcher->interval(), 2000ms);
  f.watcher->start();
  EXPECT_EQ(hex(f.received()), hex(kKeepAlive));
  EXPECT_TRUE(f.watcher->isScheduled());
  for (int tick = 1; tick <= 5; ++tick) {
    SCOPED_TRACE(tick);
    f.tick();
    EXPECT_FALSE(f.watcher->hasClosed());
    EXPECT_EQ(hex(f.received()), hex(kKeepAlive));
  }
  f.tick();
  EXPECT_TRUE(f.watcher->hasClosed());
  EXPECT_EQ(f.received(), "");
  EXPECT_FALSE(f.sock->good());
  EXPECT_TRUE(f.peerSawEof());
}

TEST(RivetKeepAliveTest, AnswersKeepTheSocketOpen) {
  WatcherFixture f(10'000ms);
  f.watcher->start();
  for (int tick = 0; tick < 30; ++tick) {
    f.tick();
    f.watcher->handleKeepaliveFrame(answer(false));
  }
  EXPECT_FALSE(f.watcher->hasClosed());
  EXPECT_TRUE(f.sock->good());
  EXPECT_EQ(f.received().size(), 31 * kKeepAlive.size());
  // Answers stop: six more ticks close it.
  for (int tick = 0; tick < 5; ++tick) f.tick();
  EXPECT_FALSE(f.watcher->hasClosed());
  f.tick();
  EXPECT_TRUE(f.watcher->hasClosed());
}

// A peer that answers blindly but does not read keeps the connection, and
// each tick used to queue one more KEEPALIVE for it (a write and its buffer
// each, for as long as the peer kept going). While the last one is not
// written, a tick sends none; once the peer reads, the cycle goes on.
TEST(RivetKeepAliveTest, APeerThatDoesNotReadIsSentOneKeepAliveAtATime) {
  WatcherFixture f(10'000ms);
  int small = 1;
  ::setsockopt(f.sock->getNetworkSocket().toFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(f.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  f.watcher->start();
  std::size_t mostBuffered = 0;
  for (int tick = 0; tick < 5000; ++tick) {
    f.tick();
    f.watcher->handleKeepaliveFrame(answer(false));
    mostBuffered = std::max<std::size_t>(mostBuffered, f.sock->getAppBytesBuffered());
  }
  EXPECT_FALSE(f.watcher->hasClosed());
  EXPECT_GT(mostBuffered, 0u) << "the peer's buffer never filled";
  EXPECT_LE(mostBuffered, kKeepAlive.size());
  // The peer reads: the held frame goes out, and the next tick sends again.
  std::string read;
  for (int turn = 0; turn < 100000 && (read.empty() || f.sock->getAppBytesBuffered() > 0); ++turn) {
    read += f.received();
    f.loop.loopOnce(EVLOOP_NONBLOCK);
  }
  ASSERT_EQ(f.sock->getAppBytesBuffered(), 0u);
  (void)f.received();
  f.tick();
  EXPECT_EQ(hex(f.received()), hex(kKeepAlive));
}

TEST(RivetKeepAliveTest, RespondFlaggedFramesAreNoAnswer) {
  WatcherFixture f(10'000ms);
  f.watcher->start();
  int ticks = 0;
  while (!f.watcher->hasClosed() && ticks < 20) {
    f.tick();
    f.watcher->handleKeepaliveFrame(answer(true));
    ++ticks;
  }
  EXPECT_EQ(ticks, 6);
}

// Counts the warnings logged while it is attached, through the root
// category, which every category reaches; it alone sees them.
class WarningCount : public drosk::LogHandler {
 public:
  static std::shared_ptr<WarningCount> attach() {
    auto count = std::make_shared<WarningCount>();
    auto* root = drosk::LoggerRegistry::get().getCategory("");
    count->saved_ = root->getHandlers();
    root->replaceHandlers({count});
    return count;
  }
  void detach() { drosk::LoggerRegistry::get().getCategory("")->replaceHandlers(saved_); }
  void handleMessage(const drosk::LogMessage& m, const drosk::LogCategory*) override {
    if (m.getLevel() >= drosk::LogLevel::WARN) ++warnings;
  }
  void flush() override {}
  drosk::LogHandlerConfig getConfig() const override { return drosk::LogHandlerConfig("count"); }
  int warnings = 0;

 private:
  std::vector<std::shared_ptr<drosk::LogHandler>> saved_;
};

TEST(RivetKeepAliveTest, RespondFlaggedFramesAreLoggedOncePerConnection) {
  auto count = WarningCount::attach();
  {
    WatcherFixture f(10'000ms);
    f.watcher->start();
    for (int i = 0; i < 1000; ++i) f.watcher->handleKeepaliveFrame(answer(true));
  }
  {
    WatcherFixture other(10'000ms);
    other.watcher->start();
    other.watcher->handleKeepaliveFrame(answer(true));
  }
  count->detach();
  EXPECT_EQ(count->warnings, 2);
}

TEST(RivetKeepAliveTest, SetupGoesOutAheadOfTheFirstKeepAliveInOneWrite) {
  WatcherFixture f(10'000ms);
  auto setupFrame = [] {
    return SetupFrame(Flags(), "", Payload(testing::chainOf(bytes("F0 9F 9A 80")), 4), true, false);
  };
  Serializer expected;
  setupFrame().serialize(expected);
  const std::string setupBytes = expected.move()->to<std::string>();
  f.watcher->start(setupFrame());
  EXPECT_EQ(hex(f.received()), hex(setupBytes + kKeepAlive));
  // A second start does nothing.
  f.watcher->start(setupFrame());
  EXPECT_EQ(f.received(), "");
  EXPECT_EQ(hex(f.watcher->makeKeepAliveFrame(std::nullopt)->to<std::string>()), hex(kKeepAlive));
}

TEST(RivetKeepAliveTest, DetachStopsAndAttachRestarts) {
  WatcherFixture f(5ms);
  EXPECT_EQ(f.watcher->interval(), 1ms);
  f.watcher->start();
  f.received();
  // Attaching without a detach keeps the running cycle.
  f.watcher->attachIoLoop(&f.loop);
  EXPECT_EQ(f.received(), "");
  EXPECT_TRUE(f.watcher->isRunning());

  f.watcher->detachIoLoop();
  EXPECT_FALSE(f.watcher->isRunning());
  EXPECT_FALSE(f.watcher->isScheduled());
  f.watcher->start();  // no loop: nothing happens
  EXPECT_EQ(f.received(), "");

  f.fakeNow += 100ms;
  f.watcher->attachIoLoop(&f.loop);
  EXPECT_TRUE(f.watcher->isRunning());
  EXPECT_TRUE(f.watcher->isScheduled());
  EXPECT_EQ(hex(f.received()), hex(kKeepAlive));
  // The clock restarted at the attach.
  f.tick();
  EXPECT_FALSE(f.watcher->hasClosed());
}

TEST(RivetKeepAliveTest, AWriteErrorStopsTheCycle) {
  WatcherFixture f(10'000ms);
  f.watcher->start();
  f.watcher->writeErr(0, drosk::IoSocketException(drosk::IoSocketException::NETWORK_ERROR, "gone"));
  EXPECT_FALSE(f.watcher->isRunning());
  EXPECT_FALSE(f.watcher->isScheduled());
}

TEST(RivetKeepAliveTest, ATickWithTheTransportGoneStops) {
  WatcherFixture f(10'000ms);
  f.watcher->start();
  f.received();
  f.sock->closeNow();
  f.tick();
  EXPECT_FALSE(f.watcher->isRunning());
  EXPECT_FALSE(f.watcher->hasClosed());
}

TEST(RivetKeepAliveTest, NoStartOnABadTransport) {
  WatcherFixture f(10'000ms);
  f.sock->closeNow();
  f.watcher->start();
  EXPECT_FALSE(f.watcher->isRunning());
}

// The loop's wheel timer fires the ticks; the watcher's own clock, moved
// only by the test, decides when the peer is late, so however slowly the
// loop turns, the ticks go out and the close comes only past the timeout.
TEST(RivetKeepAliveTest, TheLoopsWheelDrivesTheTicks) {
  WatcherFixture f(50ms);
  f.watcher->start();
  std::string got = f.received();
  EXPECT_EQ(hex(got), hex(kKeepAlive));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (got.size() < 4 * kKeepAlive.size() && std::chrono::steady_clock::now() < deadline) {
    f.loop.loopOnce();
    got += f.received();
  }
  ASSERT_GE(got.size(), 4 * kKeepAlive.size());  // the first frame and three ticks
  EXPECT_EQ(got.size() % kKeepAlive.size(), 0u);
  EXPECT_FALSE(f.watcher->hasClosed());
  EXPECT_TRUE(f.sock->good());

  f.fakeNow += 51ms;
  while (f.sock->good() && std::chrono::steady_clock::now() < deadline) f.loop.loopOnce();
  EXPECT_TRUE(f.watcher->hasClosed());
  EXPECT_EQ(f.received().size() % kKeepAlive.size(), 0u);
  EXPECT_TRUE(f.peerSawEof());
}

TEST(RivetKeepAliveDeathTest, TimeoutBelowFiveMillisecondsIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        drosk::IoLoop loop;
        new KeepAliveWatcher(&loop, nullptr, 4ms);
      },
      "KeepAlive Timeout is too small to be meanlingful: 4ms!");
}

}  // namespace
}  // namespace tarn::rivet
