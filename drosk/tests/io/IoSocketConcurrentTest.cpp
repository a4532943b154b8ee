/*
 * One socket is moved again and again between two loop threads while a writer thread pushes 4 MiB
 * into the other end of a Unix stream pair. The test thread makes each hop by running detach on
 * the loop that owns the socket at that moment and attach on the other, until the atomic byte
 * count reaches the total. Then every byte is checked against its offset.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "IoSocketTestUtil.h"
#include "drosk/io/async/IoLoopThread.h"

namespace drosk {
namespace {

// A socket handed back and forth between two loop threads while a peer
// keeps writing: detached on one thread, attached on the other, it goes on
// reading where it stopped and loses no byte.
TEST(IoSocketConcurrent, HopsBetweenLoopThreadsWithoutLosingData) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
  ScopedIoLoopThread a, b;
  test::Recorder reader;
  std::atomic<std::size_t> seen{0};
  reader.onData = [&] { seen.store(reader.received.size()); };
  IoSocket* sock = nullptr;
  a.getIoLoop()->runInIoLoopThreadAndWait([&] {
    sock = new IoSocket(a.getIoLoop(), NetworkSocket(sv[0]));
    sock->setReadCB(&reader);
  });

  constexpr std::size_t kTotal = 4 << 20;
  std::thread writer([&] {
    const int fd = sv[1];
    ::fcntl(fd, F_SETFL, 0);
    std::string chunk(4096, '\0');
    for (std::size_t sent = 0; sent < kTotal; sent += chunk.size()) {
      // 251 does not divide 4096, so a lost or swapped chunk shows: the second chunk starts with
      // 4096 % 251 = 80, not 0.
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = char((sent + i) % 251);
      ASSERT_EQ(::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL), ssize_t(chunk.size()));
    }
  });

  IoLoop* loops[] = {a.getIoLoop(), b.getIoLoop()};
  int on = 0;
  while (seen.load() < kTotal) {
    IoLoop* from = loops[on];
    IoLoop* to = loops[1 - on];
    bool detached = false;
    from->runInIoLoopThreadAndWait([&] {
      if (sock->isDetachable()) {
        sock->detachIoLoop();
        detached = true;
      }
    });
    // Refused for now: the same loop keeps the socket and is asked again.
    if (!detached) continue;
    to->runInIoLoopThreadAndWait([&] { sock->attachIoLoop(to); });
    on = 1 - on;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  writer.join();
  loops[on]->runInIoLoopThreadAndWait([&] { sock->destroy(); });
  ::close(sv[1]);

  ASSERT_EQ(reader.received.size(), kTotal);
  bool ordered = true;
  for (std::size_t i = 0; i < kTotal && ordered; ++i) ordered = reader.received[i] == char(i % 251);
  EXPECT_TRUE(ordered);
}

}  // namespace
}  // namespace drosk
