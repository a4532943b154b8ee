// The flush managers and keep-alive watchers of connections on several loop
// threads at once.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "drosk/io/async/IoLoopThread.h"
#include "drosk/io/async/IoSocket.h"
#include "tarn/rivet/client/FlushManager.h"
#include "tarn/rivet/client/KeepAliveWatcher.h"

namespace tarn::rivet {
namespace {

using namespace std::chrono_literals;

// Each test starts several real loop threads and drives one component on each of them from the
// main thread. Work is posted to the loops, and what it leaves behind is checked on the loop that
// produced it, so the plain counters and sockets need no locks. The flush test shows that a
// thread's manager stays the same across rounds and runs what was queued on it. The keep-alive
// test plays peers that read but never answer, and ends when each watcher has closed its socket.
struct CountingCallback : FlushManager::FlushCallback {
  void runLoopCallback() override { ++runs; }
  int runs = 0;
};

TEST(RivetConcurrentTest, EachLoopThreadFlushesThroughItsOwnManager) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::vector<std::unique_ptr<drosk::ScopedIoLoopThread>> threads;
  for (int i = 0; i < kThreads; ++i) threads.push_back(std::make_unique<drosk::ScopedIoLoopThread>("flush"));
  std::vector<FlushManager*> managers(kThreads);
  std::vector<CountingCallback> callbacks(kThreads * 2);
  for (int i = 0; i < kThreads; ++i) {
    drosk::IoLoop* loop = threads[i]->getIoLoop();
    // Each loop writes only its own slot, and the wait makes the write visible before the next
    // thread's turn and before the rounds read it.
    loop->runInIoLoopThreadAndWait([&, i, loop] { managers[i] = &FlushManager::getIoLoopLocal().getOrCreate(*loop, *loop); });
  }
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kThreads; ++i) {
      drosk::IoLoop* loop = threads[i]->getIoLoop();
      loop->runInIoLoopThread([&, i, loop] {
        FlushManager& m = FlushManager::getIoLoopLocal().getOrCreate(*loop, *loop);
        EXPECT_EQ(&m, managers[i]);
        m.enqueueFlush(callbacks[2 * i]);
        // Rounds are posted without waiting, so several may land in one loop turn. The checks
        // below therefore ask for at least one run and equal counts, not for 200.
        m.enqueueFlush(callbacks[2 * i + 1]);
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    // Posted after the enqueues: runs once their flushes have had a turn.
    std::atomic<bool> done{false};
    threads[i]->getIoLoop()->runInIoLoopThread([&] {
      threads[i]->getIoLoop()->runInLoop([&] { done = true; });
    });
    while (!done) std::this_thread::sleep_for(1ms);
    threads[i]->getIoLoop()->runInIoLoopThreadAndWait([&, i] {
      EXPECT_GE(callbacks[2 * i].runs, 1);
      EXPECT_EQ(callbacks[2 * i].runs, callbacks[2 * i + 1].runs);
      EXPECT_FALSE(callbacks[2 * i].isFlushQueued());
    });
  }
  // Declared first, the threads would be destroyed last. Clearing them here ends the loops while
  // the callbacks they may still touch exist.
  threads.clear();
}

TEST(RivetConcurrentTest, WatchersOnSeveralLoopsCloseTheirSilentPeers) {
  constexpr int kThreads = 3;
  struct Connection {
    std::unique_ptr<drosk::ScopedIoLoopThread> thread;
    int peer = -1;
    drosk::IoSocket::UniquePtr sock{nullptr, drosk::IoSocket::destroyer};
    KeepAliveWatcher* watcher = nullptr;
    std::atomic<bool> closed{false};
  };
  // Sized once and not grown: the atomic member makes Connection neither copyable nor movable.
  std::vector<Connection> connections(kThreads);
  for (auto& c : connections) {
    c.thread = std::make_unique<drosk::ScopedIoLoopThread>("keepalive");
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    c.peer = sv[1];
    ::fcntl(sv[0], F_SETFL, O_NONBLOCK);
    drosk::IoLoop* loop = c.thread->getIoLoop();
    loop->runInIoLoopThreadAndWait([&c, loop, fd = sv[0]] {
      c.sock = drosk::IoSocket::newSocket(loop, drosk::NetworkSocket(fd));
      c.watcher = new KeepAliveWatcher(loop, c.sock.get(), 20ms);
      c.watcher->start();
    });
  }
  for (auto& c : connections) {
    // The peer never answers: its end sees the frames, then end of stream.
    std::size_t bytes = 0;
    char buf[256];
    for (;;) {
      // Only the watcher's end was made non-blocking, so this blocks until a frame arrives or the
      // watcher closes.
      const ssize_t n = ::recv(c.peer, buf, sizeof buf, 0);
      if (n <= 0) break;
      bytes += std::size_t(n);
    }
    // At least one whole frame and no torn one: 34 bytes pass, 20 would not.
    EXPECT_GE(bytes, 17u);
    EXPECT_EQ(bytes % 17, 0u);
    c.thread->getIoLoop()->runInIoLoopThreadAndWait([&c] {
      EXPECT_TRUE(c.watcher->hasClosed());
      // The watcher was built on the raw socket pointer, so it goes before the socket, both on
      // their own loop.
      c.watcher->destroy();
      c.sock.reset();
    });
    ::close(c.peer);
  }
}

}  // namespace
}  // namespace tarn::rivet
