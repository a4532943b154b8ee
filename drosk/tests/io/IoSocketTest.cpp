/*
 * The tests drive an IoSocket and compare exact logs of its callbacks, its state and the bytes at
 * the other end. Recorder notes reader and connect events, WriteTag notes how a write ended, and
 * where both share one log the order between them is checked too. PairFixture gives a connected
 * Unix stream pair without a handshake; tests that need TCP use a listener instead. A test turns
 * the loop itself, often with loopUntil, so a log checked before any turn shows that the callback
 * came from inside the call. Log levels belong to the whole process and have to be put back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "IoSocketTestUtil.h"
#include "drosk/io/IoChunk.h"
#include "drosk/net/TcpInfo.h"
#include "drosk/io/async/IoUringHandles.h"
#include "drosk/logging/LogStreamProcessor.h"

namespace drosk {

// Turns zero-copy on, which no call can do on this platform, to watch the
// rule by which the socket picks it.
struct IoSocketTestPeer {
  // Changes the flag and nothing else; the sends that follow stay plain because FlagsSeen strips
  // MSG_ZEROCOPY from them.
  static void turnOnZeroCopy(IoSocket& socket) { socket.zeroCopyEnabled_ = true; }
};

namespace {

using test::Listener;
using test::loopUntil;
using test::Recorder;
using test::RefusedPort;
using test::WriteTag;
using Ex = IoSocketException;

// A connected pair: an IoSocket on one end of a Unix stream socketpair and
// a plain blocking descriptor on the other.
struct PairFixture {
  // Declared first so that it is destroyed last, after the socket that was given its address.
  IoLoop loop;
  int peer = -1;
  // Starts empty with its deleter in place; the constructor fills it once the pair exists.
  IoSocket::UniquePtr sock{nullptr, IoSocket::destroyer};
  PairFixture() {
    int sv[2];
    // EXPECT and not ASSERT, because gtest's fatal assertions cannot be used in a constructor.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // This end stays blocking, so a plain read on it in a test waits for bytes instead of failing
    // with EAGAIN.
    peer = sv[1];
    ::fcntl(sv[0], F_SETFL, O_NONBLOCK);
    sock = IoSocket::newSocket(&loop, NetworkSocket(sv[0]));
  }
  ~PairFixture() {
    // The socket goes while loop and peer still exist. A reader that is still installed hears an
    // end of stream when the socket closes, so it has to outlive the fixture; that is why many
    // tests declare their Recorder before it.
    sock.reset();
    if (peer >= 0) ::close(peer);
  }
};

// 11 and 14 give the fallback text although 17, further on, has a name of its own, so the lookup
// cannot be a mere check against the highest type.
TEST(IoSocketException, TextsAndTypes) {
  struct Case {
    std::uint32_t type;
    const char* text;
  } cases[] = {{0, "Unknown async socket exception"}, {1, "Socket not open"},
               {3, "Timed out"},   {8, "Internal error"},
               {10, "Invalid state"}, {11, "(Invalid exception type)"},
               {14, "(Invalid exception type)"}, {17, "IO operation was canceled"},
               {18, "(Invalid exception type)"}};
  for (const auto& c : cases) {
    EXPECT_STREQ(Ex::getExceptionTypeString(c.type), c.text) << c.type;
  }
  // Without an errno the text ends after the kind; with one, its number and system text are added
  // inside the same brackets.
  EXPECT_STREQ(Ex(Ex::TIMED_OUT, "late").what(), "Socket error: late (kind Timed out)");
  const Ex withErrno(Ex::NOT_OPEN, "connect failed", ECONNREFUSED);
  // Number and text are put together at run time, since both depend on the platform.
  EXPECT_EQ(std::string(withErrno.what()),
            "Socket error: connect failed (kind Socket not open, errno " +
                std::to_string(ECONNREFUSED) + ": " + std::strerror(ECONNREFUSED) + ")");
  EXPECT_EQ(withErrno.getErrno(), ECONNREFUSED);
}

TEST(IoSocket, ConnectsToListenerWithCloseOnExecNonBlockingDescriptor) {
  IoLoop loop;
  Listener listener;
  Recorder rec;
  auto sock = IoSocket::newSocket(&loop);
  EXPECT_EQ(sock->setNoDelay(true), EINVAL);  // no descriptor yet
  // The timeout is in milliseconds. The connect finishes in the loop, so the log stays empty until
  // loopUntil has turned it.
  sock->connect(&rec, listener.address, 1000);
  ASSERT_TRUE(loopUntil(loop, [&] { return !rec.log.empty(); }));
  EXPECT_EQ(rec.log, std::vector<std::string>{"connect ok"});
  EXPECT_EQ(sock->getState(), IoSocket::StateEnum::Established);
  EXPECT_TRUE(sock->good());
  const int fd = sock->getNetworkSocket().toFd();
  EXPECT_TRUE(test::isCloseOnExec(fd));
  EXPECT_TRUE(test::fdFlags(fd) & O_NONBLOCK);
  // The only setNoDelay call so far was refused for want of a descriptor and none follows it, so
  // an option found set here was put on in the course of the connect.
  int nodelay = 0;
  socklen_t len = sizeof(nodelay);
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  // Compared with 0 and not with 1, as any nonzero value means that the option is on.
  EXPECT_NE(nodelay, 0);
  EXPECT_EQ(sock->getPeerAddress(), listener.address);
  EXPECT_EQ(sock->setQuickAck(true), ENOSYS);
  // The profile option of another platform is not silently another one here.
  EXPECT_EQ(sock->setTCPProfile(1), ENOPROTOOPT);
  // The kernel takes this size as an int. INT_MAX + 1 does not fit and would wrap to a negative
  // number, so an error is wanted here and not a quiet conversion.
  EXPECT_EQ(sock->setSendBufSize(std::size_t(INT_MAX) + 1), EINVAL);
  EXPECT_EQ(sock->setSendBufSize(65536), 0);
  // An armed connect timer keeps a socket from being detached, as ConnectTimeoutOnlyWhenGiven
  // shows. That it can be detached now means the 1000 ms timer went away with the success.
  EXPECT_TRUE(sock->isDetachable());
  EXPECT_TRUE(sock->getConnectionEstablishedTime().has_value());
}

TEST(IoSocket, RefusedConnectFailsConnectThenWritesThenReader) {
  IoLoop loop;
  RefusedPort refused;
  Recorder rec;
  std::vector<std::string>& log = rec.log;
  // The tags write into the recorder's own log, which makes the order between connect, write and
  // read callbacks visible.
  WriteTag w1(&log, "w1"), w2(&log, "w2");
  auto sock = IoSocket::newSocket(&loop);
  sock->connect(&rec, refused.address, 0);
  // A refusal on the loopback can arrive inside connect or later through the loop. Only in the
  // second case is there a connecting socket on which to queue writes and install a reader, so
  // each way has its own expectations.
  if (sock->getState() == IoSocket::StateEnum::Connecting) {
    sock->setReadCB(&rec);
    sock->write(&w1, "abc", 3);
    sock->write(&w2, "def", 3);
    ASSERT_TRUE(loopUntil(loop, [&] { return rec.has("read err"); }));
    // The number after err is the exception type: 1 is "Socket not open" in the table of
    // TextsAndTypes. The queued writes fail in the order they were made, and the reader is told
    // last.
    EXPECT_EQ(log, (std::vector<std::string>{"connect err", "w1 err 1", "w2 err 1", "read err"}));
    EXPECT_STREQ(rec.errors[0].what(),
                 Ex(Ex::NOT_OPEN, "connect failed", ECONNREFUSED).what());
  } else {
    // The kernel refused inside connect itself.
    EXPECT_EQ(rec.log, std::vector<std::string>{"connect err"});
    EXPECT_EQ(rec.errors[0].getErrno(), ECONNREFUSED);
  }
  EXPECT_EQ(sock->getState(), IoSocket::StateEnum::Error);
  // A failed connect leaves no descriptor behind: the socket holds the default, empty
  // NetworkSocket again.
  EXPECT_EQ(sock->getNetworkSocket(), NetworkSocket());
}

// The socket's diagnostics: verbose lines at their levels, with the
// socket, its descriptor and its state; nothing at the default level.
TEST(IoSocket, DiagnosticLinesFollowTheCategoryLevel) {
  auto& registry = LoggerRegistry::get();
  // The level of the root category applies to the whole process. It is saved here and put back
  // after each run, so that the other tests keep writing at the default level.
  const LogLevel before = registry.getCategory("")->getLevel();
  const auto run = [&](LogLevel level) {
    registry.setLevel("", level, false);
    ::testing::internal::CaptureStderr();
    {
      // The fixture lives in a block of its own, so that the socket is destroyed before the level
      // is put back and the capture read. Without that, the destruction line looked for at level 7
      // would come too late.
      PairFixture f;
      Recorder rec;
      f.sock->setReadCB(&rec);
      EXPECT_EQ(f.sock->setNoDelay(true), EOPNOTSUPP);  // a Unix-domain socket has no TCP options
      f.sock->close();
    }
    registry.setLevel("", before, false);
    return ::testing::internal::GetCapturedStderr();
  };
  const std::string at6 = run(logging::verboseLevel(6));
  // Addresses and descriptor numbers change from run to run, so only the fixed pieces are matched.
  // The closeNow line still says state=2, the number an established socket shows, so it is written
  // before the state changes.
  for (const char* piece : {"] new IoSocket(0x", ", fd=drosk::NetworkSocket(", "] IoSocket::setReadCallback() this=0x",
                            "] IoSocket::closeNow(): this=0x", ", state=2, shutdownFlags=0\n",
                            "] failed to update TCP_NODELAY option on IoSocket 0x"})
    EXPECT_NE(at6.find(piece), std::string::npos) << piece << "\n" << at6;
  EXPECT_EQ(at6.find("actual destruction of IoSocket"), std::string::npos) << at6;  // level 7
  EXPECT_NE(run(logging::verboseLevel(7)).find("] actual destruction of IoSocket(this=0x"), std::string::npos);
  // The same socket life at INFO must leave standard error wholly empty, not just free of the
  // lines above.
  EXPECT_EQ(run(LogLevel::INFO), "");
}

// A listener whose accept queue is full drops further handshakes, so a
// connect to it stays in progress.
TEST(IoSocket, ConnectTimeoutOnlyWhenGiven) {
  IoLoop loop;
  Listener listener(0);
  std::vector<int> fillers;
  // Nobody accepts these connections. They are there to take up the listener's queue, and their
  // descriptors stay open until the end of the test so that the queue stays full.
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The result is not looked at: a non-blocking connect normally reports that it is still in
    // progress.
    sockaddr_storage ss;
    socklen_t len = listener.address.getAddress(&ss);
    ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    fillers.push_back(fd);
  }
  ::usleep(50000);
  Recorder timed, untimed;
  auto withTimeout = IoSocket::newSocket(&loop);
  auto withoutTimeout = IoSocket::newSocket(&loop);
  withTimeout->connect(&timed, listener.address, 100);
  withoutTimeout->connect(&untimed, listener.address, 0);
  // Both sockets have to be waiting for the rest to mean anything. If the kernel completed or
  // refused one of them, the test is skipped, and since GTEST_SKIP returns at once the fillers are
  // closed before it.
  if (withTimeout->getState() != IoSocket::StateEnum::Connecting ||
      withoutTimeout->getState() != IoSocket::StateEnum::Connecting) {
    for (int fd : fillers) ::close(fd);
    GTEST_SKIP() << "the kernel completed the handshake anyway";
  }
  EXPECT_FALSE(withTimeout->isDetachable());
  EXPECT_TRUE(withoutTimeout->isDetachable());  // no timer armed
  // The untimed socket is on the same loop, so it sits through the whole wait of the timed one.
  ASSERT_TRUE(loopUntil(loop, [&] { return !timed.log.empty(); }));
  EXPECT_EQ(timed.log, std::vector<std::string>{"connect err"});
  EXPECT_STREQ(timed.errors[0].what(), Ex(Ex::TIMED_OUT, "connect timed out after 100ms").what());
  // The predicate is never true, so this just turns the loop for another 100 ms. A timer wrongly
  // armed for the socket with timeout 0 would get its chance to fire here.
  loopUntil(loop, [] { return false; }, std::chrono::milliseconds(100));
  EXPECT_TRUE(untimed.log.empty());
  EXPECT_EQ(withoutTimeout->getState(), IoSocket::StateEnum::Connecting);
  // Forgotten, the connect callback hears nothing of the close.
  withoutTimeout->cancelConnect();
  // Cancelling does more than drop the callback: the half-made connection is closed as well.
  EXPECT_EQ(withoutTimeout->getState(), IoSocket::StateEnum::Closed);
  EXPECT_TRUE(untimed.log.empty());
  for (int fd : fillers) ::close(fd);
}

TEST(IoSocket, SecondConnectOnEstablishedSocketFailsItAndTheReader) {
  Recorder rec, second;
  PairFixture f;
  f.sock->setReadCB(&rec);
  // The error is in the log without a turn of the loop: an established socket refuses the call on
  // the spot, whatever the address is.
  f.sock->connect(&second, SocketAddress("127.0.0.1", 1));
  EXPECT_EQ(second.log, std::vector<std::string>{"connect err"});
  EXPECT_EQ(second.errors[0].getType(), Ex::ALREADY_OPEN);
  // The refused connect also takes down the connection that was working. The reader gets an error,
  // and the socket does not go back to Established.
  EXPECT_EQ(rec.log, std::vector<std::string>{"read err"});
  EXPECT_EQ(f.sock->getState(), IoSocket::StateEnum::Error);
}

TEST(IoSocket, PeerDataThenEofLeavesSocketEstablishedWithReadShut) {
  Recorder rec;
  PairFixture f;
  f.sock->setReadCB(&rec);
  // Data and end of stream are both waiting before the loop first turns, so the log shows that the
  // socket delivers the bytes first and does not let the end overtake them.
  ASSERT_EQ(::write(f.peer, "0123456789", 10), 10);
  ::shutdown(f.peer, SHUT_WR);
  ASSERT_TRUE(loopUntil(f.loop, [&] { return rec.has("eof"); }));
  EXPECT_EQ(rec.log, (std::vector<std::string>{"data 10", "eof"}));
  EXPECT_EQ(rec.received, "0123456789");
  // The end of stream shuts the read side and nothing else. The state stays Established, because
  // this side may still write.
  EXPECT_EQ(f.sock->getState(), IoSocket::StateEnum::Established);
  EXPECT_TRUE(f.sock->getShutdownFlags() & IoSocket::SHUT_READ);
  EXPECT_EQ(f.sock->getAppBytesReceived(), 10u);
  Recorder late;
  // A reader installed after the end of stream is not left waiting for an event that cannot come:
  // it is told NOT_OPEN inside setReadCB.
  f.sock->setReadCB(&late);
  EXPECT_EQ(late.log, std::vector<std::string>{"read err"});
  EXPECT_EQ(late.errors[0].getType(), Ex::NOT_OPEN);
}

TEST(IoSocket, EofThenCloseNowIsClosedByPeerWhileCloseNowAloneIsBySelf) {
  Recorder rec;
  PairFixture f;
  f.sock->setReadCB(&rec);
  ::shutdown(f.peer, SHUT_WR);
  ASSERT_TRUE(loopUntil(f.loop, [&] { return rec.has("eof"); }));
  // What came first decides who closed. The end of stream was read before this call, so the close
  // counts as the peer's, although closeNow is made on this side.
  f.sock->closeNow();
  EXPECT_TRUE(f.sock->isClosedByPeer());

  // A second pair on which no end of stream was seen: here the same call counts as the socket's
  // own close.
  PairFixture g;
  g.sock->closeNow();
  EXPECT_TRUE(g.sock->isClosedBySelf());
  g.sock->closeNow();  // a second time does nothing
  EXPECT_EQ(g.sock->getState(), IoSocket::StateEnum::Closed);
}

TEST(IoSocket, PreReceivedDataIsDeliveredBeforeTheDescriptor) {
  Recorder rec;
  PairFixture f;
  // Smaller than the 100 bytes handed over in advance, so these have to be delivered in two reads:
  // 64, then the remaining 36.
  rec.bufferSize = 64;
  std::string pre(100, 'p');
  f.sock->setPreReceivedData(IoChunk::copyBuffer(pre));
  // The descriptor is readable before the reader is installed. If the socket went to it first,
  // "tail" would come before the bytes received earlier.
  ASSERT_EQ(::write(f.peer, "tail", 4), 4);
  f.sock->setReadCB(&rec);
  // Delivered from inside setReadCB, without a readiness event.
  EXPECT_EQ(rec.log, (std::vector<std::string>{"data 64", "data 36"}));
  // 100 bytes from the buffer and 4 from the descriptor make 104.
  ASSERT_TRUE(loopUntil(f.loop, [&] { return rec.received.size() == 104; }));
  EXPECT_EQ(rec.received, pre + "tail");
}

TEST(IoSocket, BadReadBuffersFailTheSocket) {
  struct Case {
    const char* name;
    std::size_t size;
    bool vec;
    bool throws;
    const char* text;
  } cases[] = {
      {"zero length", 0, false, false, "ReadCallback::getReadBuffer() returned empty buffer"},
      {"vector mode without buffers", 16, true, false,
       "ReadCallback::getReadBuffer() returned empty buffer"},
      {"throwing", 16, false, true, "ReadCallback::getReadBuffer() threw exception: no room"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Throws on demand from the method that the socket calls for a buffer. The exception must not
    // leave the loop; the socket turns it into a BAD_ARGS error that carries its text.
    struct Cb : Recorder {
      bool throws = false;
      void getReadBuffer(void** b, std::size_t* len) override {
        if (throws) throw std::runtime_error("no room");
        Recorder::getReadBuffer(b, len);
      }
    } rec;
    rec.throws = c.throws;
    rec.bufferSize = c.size;
    // In vector mode the 16 bytes of the plain buffer do not help: the recorder offers no vectors,
    // and the result is the same as for a zero length.
    if (c.vec) rec.setReadMode(IoReader::ReadCallback::ReadMode::ReadVec);
    PairFixture f;
    // The waiting byte makes the descriptor readable, and that leads the socket to ask for a
    // buffer. Without it the faulty callback would not be called.
    ASSERT_EQ(::write(f.peer, "x", 1), 1);
    f.sock->setReadCB(&rec);
    ASSERT_TRUE(loopUntil(f.loop, [&] { return rec.has("read err"); }));
    // A bad buffer is the reader's mistake, so the type is BAD_ARGS and not an I/O error. It still
    // ends the connection, as the state below shows.
    EXPECT_EQ(rec.errors[0].getType(), Ex::BAD_ARGS);
    EXPECT_STREQ(rec.errors[0].what(), Ex(Ex::BAD_ARGS, c.text).what());
    EXPECT_EQ(f.sock->getState(), IoSocket::StateEnum::Error);
  }
}

TEST(IoSocket, ReaderThatUninstallsItselfStopsTheReads) {
  Recorder rec;
  PairFixture f;
  // 10 bytes in reads of 4 would come as 4, 4 and 2. The reader takes itself out inside the first
  // one, so the socket has to look at its callback again before it reads on.
  rec.bufferSize = 4;
  rec.onData = [&] { f.sock->setReadCB(nullptr); };
  ASSERT_EQ(::write(f.peer, "0123456789", 10), 10);
  f.sock->setReadCB(&rec);
  ASSERT_TRUE(loopUntil(f.loop, [&] { return !rec.log.empty(); }));
  // The other 6 bytes are still in the kernel and the descriptor is readable. Twenty turns give a
  // read that should not happen every chance to show up in the log.
  for (int i = 0; i < 20; ++i) f.loop.loopOnce(EVLOOP_NONBLOCK);
  EXPECT_EQ(rec.log, std::vector<std::string>{"data 4"});
}

TEST(IoSocket, DestroyInsideReadCallbackIsDelayed) {
  Recorder rec;
  PairFixture f;
  // The callback destroys the socket, so the fixture gives up ownership first. Otherwise its
  // destructor would destroy the same socket a second time.
  IoSocket* raw = f.sock.release();
  rec.onData = [&] {
    // Closes the socket at once but puts off freeing it, since the read path that called this
    // callback is still on the stack and uses the object after the return.
    raw->destroy();
    // Still usable until the outermost operation returns.
    EXPECT_EQ(raw->getState(), IoSocket::StateEnum::Closed);
  };
  ASSERT_EQ(::write(f.peer, "x", 1), 1);
  raw->setReadCB(&rec);
  ASSERT_TRUE(loopUntil(f.loop, [&] { return rec.has("eof"); }));
  // The data line is logged before the end of stream that the close inside the callback brings,
  // and nothing more is read after it.
  EXPECT_EQ(rec.log, (std::vector<std::string>{"data 1", "eof"}));
}

// A 1 MiB write to a peer that reads slowly: the write is partly sent, the
// rest queued, later writes wait behind it, and the callbacks come in order.
TEST(IoSocket, LargeWriteToSlowReaderCompletesInOrder) {
  IoLoop loop;
  Listener listener;
  Recorder rec;
  auto sock = IoSocket::newSocket(&loop);
  sock->connect(&rec, listener.address);
  const int peer = listener.accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(loopUntil(loop, [&] { return rec.has("connect ok"); }));
  // A small send buffer keeps the kernel from taking the whole 1 MiB at once, so part of it has to
  // be queued in the socket.
  sock->setSendBufSize(16384);

  std::string big(1 << 20, '\0');
  // i * 7 alone repeats every 256 bytes, and a lost block of that size would go unseen. Adding i /
  // 251 shifts the pattern as it goes.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 251);
  std::vector<std::string> log;
  WriteTag w1(&log, "w1"), w2(&log, "w2"), w3(&log, "w3");
  sock->write(&w1, big.data(), big.size());
  // Part of the data is already with the kernel, but success is reported only when the last byte
  // has gone.
  EXPECT_TRUE(log.empty());
  EXPECT_GT(sock->getAppBytesBuffered(), 0u);
  EXPECT_TRUE(sock->hasPendingWrites());
  // A chain of several buffers, one of them empty.
  auto chain = IoChunk::copyBuffer(std::string("chain-"));
  // Room for 10 bytes but none filled in, so this piece adds nothing to the stream and must not
  // stop the write.
  chain->appendToChain(IoChunk::create(10));
  chain->appendToChain(IoChunk::copyBuffer(std::string("end")));
  sock->writeChain(&w2, std::move(chain));
  sock->write(&w3, "!", 1);

  // Belongs to the reader thread until the join below; the test looks at it only after that.
  std::string got;
  std::thread reader([&] {
    char buf[8192];
    for (;;) {
      ssize_t n = ::recv(peer, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got.append(buf, std::size_t(n));
      ::usleep(200);
    }
  });
  const bool done = loopUntil(loop, [&] { return log.size() == 3; }, std::chrono::seconds(30));
  // Everything is with the kernel now; the close ends the reader's stream
  // after the last byte.
  sock->close();
  // If the writes did not finish, the reader may be blocked in recv. Shutting down its own
  // descriptor makes recv return, so that the join cannot hang.
  if (!done) ::shutdown(peer, SHUT_RDWR);
  reader.join();
  ::close(peer);
  // Asserted only after the join: a failing ASSERT returns from the test, and destroying a thread
  // that can still be joined ends the process.
  ASSERT_TRUE(done);
  EXPECT_EQ(log, (std::vector<std::string>{"w1 ok", "w2 ok", "w3 ok"}));
  // The two small writes add 10 bytes: "chain-" has 6, "end" has 3 and "!" has 1.
  ASSERT_EQ(got.size(), big.size() + 10);
  EXPECT_TRUE(got == big + "chain-end!");
  EXPECT_EQ(sock->getAppBytesWritten(), big.size() + 10);
  EXPECT_EQ(sock->getAppBytesBuffered(), 0u);
  EXPECT_FALSE(sock->hasPendingWrites());
  EXPECT_EQ(sock->getState(), IoSocket::StateEnum::Closed);
}

TEST(IoSocket, SendTimeoutAgainstNonReader) {
  Recorder rec;
  std::vector<std::string> log;
  WriteTag w1(&log, "w1"), w2(&log, "w2");
  PairFixture f;
  f.sock->setReadCB(&rec);
  f.sock->setSendTimeout(100);
  // 8 MiB is more than the pair's buffers hold, and nobody reads at the other end, so the write
  // stops part way and the send timer runs out.
  std::string big(8 << 20, 'z');
  f.sock->write(&w1, big.data(), big.size());
  f.sock->write(&w2, "x", 1);
  ASSERT_TRUE(loopUntil(f.loop, [&] { return log.size() == 2; }));
  // Type 3 is "Timed out". The timeout fails the whole socket, so w2 gets the same error although
  // its one byte was only waiting behind w1.
  EXPECT_EQ(log, (std::vector<std::string>{"w1 err 3", "w2 err 3"}));
  // The error tells how much of the write had already gone to the kernel. The exact number depends
  // on its buffers, so the test only asks for something between none and all of it.
  EXPECT_GT(w1.errWritten, 0u);
  EXPECT_LT(w1.errWritten, big.size());
  EXPECT_EQ(rec.log, std::vector<std::string>{"read err"});
  EXPECT_STREQ(rec.errors[0].what(), Ex(Ex::TIMED_OUT, "write timed out after 100ms").what());
}

TEST(IoSocket, CloseWaitsForQueuedWritesButCloseNowFailsThem) {
  // Large enough that the pair cannot take it at once; both halves of the test need bytes that are
  // still queued when the close comes.
  std::string big(4 << 20, 'q');
  {
    Recorder rec;
    std::vector<std::string> log;
    WriteTag w(&log, "w");
    PairFixture f;
    f.sock->setReadCB(&rec);
    f.sock->write(&w, big.data(), big.size());
    f.sock->close();
    // close ends reading at once, so the reader hears of it before the queue is empty. The
    // descriptor has to stay open for the rest of the write, which the next check confirms.
    EXPECT_EQ(rec.log, std::vector<std::string>{"eof"});
    EXPECT_NE(f.sock->getNetworkSocket(), NetworkSocket());
    // Only the reader thread adds to this, and the test looks at it after the join.
    std::size_t drained = 0;
    std::thread reader([&] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(f.peer, buf, sizeof(buf))) > 0) drained += std::size_t(n);
    });
    const bool done = loopUntil(f.loop, [&] { return !log.empty(); });
    reader.join();  // ends at the close that follows the drain
    ASSERT_TRUE(done);
    EXPECT_EQ(log, std::vector<std::string>{"w ok"});
    // The success is not taken on trust: the peer counted the same 4 MiB.
    EXPECT_EQ(drained, big.size());
    EXPECT_EQ(f.sock->getState(), IoSocket::StateEnum::Closed);
  }
  {
    Recorder rec;
    std::vector<std::string> log;
    WriteTag w(&log, "w");
    PairFixture f;
    f.sock->setReadCB(&rec);
    f.sock->write(&w, big.data(), big.size());
    f.sock->closeNow();
    // closeNow does not wait. The queued write fails with type 4 from inside the call, while the
    // reader still hears an ordinary end of stream.
    EXPECT_EQ(log, std::vector<std::string>{"w err 4"});
    EXPECT_EQ(rec.log, std::vector<std::string>{"eof"});
    // A write after the close is refused without touching the socket.
    WriteTag late(&log, "late");
    f.sock->write(&late, "x", 1);
    // Type 1, "Socket not open". back() is used because the log still holds the line of the first
    // write.
    EXPECT_EQ(log.back(), "late err 1");
  }
}

// A write callback on the heap that owns the release callback its buffers
// go back to, and deletes itself, and that with it, when told how its write
// ended: everything of the write must be done with both by then.
struct SelfDeletingWrite : IoWriter::WriteCallback {
  struct Release : IoWriter::ReleaseIoChunkCallback {
    std::vector<std::string>* log;
    explicit Release(std::vector<std::string>* l) : log(l) {}
    // The chain comes by value and is freed when this returns, so the buffers are gone before the
    // end of the write is reported.
    void releaseIoChunk(std::unique_ptr<IoChunk> /*chain*/) noexcept override {
      log->push_back("released");
    }
  };
  std::vector<std::string>* log;
  // Owned here, so it dies with the write callback. If the socket gave buffers back after
  // writeSuccess or writeErr, it would call through a freed pointer.
  std::unique_ptr<Release> release;
  explicit SelfDeletingWrite(std::vector<std::string>* l) : log(l), release(std::make_unique<Release>(l)) {}
  IoWriter::ReleaseIoChunkCallback* getReleaseIoChunkCallback() override { return release.get(); }
  // The object has to come from new, and nothing of it may be touched after the delete. The log
  // belongs to the test and lives on.
  void writeSuccess() noexcept override {
    log->push_back("ok");
    delete this;
  }
  // The byte count goes into the log, so a refused write, of which nothing was sent, reads "err
  // 0".
  void writeErr(std::size_t written, const IoSocketException&) noexcept override {
    log->push_back("err " + std::to_string(written));
    delete this;
  }
};

// Copies each piece into a buffer of its own and links them in the order of the vector. An empty
// string still becomes a piece, with length 0; an empty vector gives a null chain.
std::unique_ptr<IoChunk> chainOf(const std::vector<std::string>& pieces) {
  std::unique_ptr<IoChunk> chain;
  for (const auto& piece : pieces) {
    auto next = IoChunk::copyBuffer(piece);
    // The first piece becomes the head, and the later ones are appended through it.
    if (chain) {
      chain->appendToChain(std::move(next));
    } else {
      chain = std::move(next);
    }
  }
  return chain;
}

// Reads until n bytes are there, as a stream may hand them over in several parts. The result is
// shorter than n only after an end of stream or an error, which then shows in the caller's
// comparison.
std::string readExactly(int fd, std::size_t n) {
  std::string got;
  char buf[4096];
  while (got.size() < n) {
    // Asking for no more than what is missing leaves later bytes in the kernel for the next read.
    const ssize_t r = ::read(fd, buf, std::min(sizeof(buf), n - got.size()));
    if (r <= 0) break;
    got.append(buf, std::size_t(r));
  }
  return got;
}

TEST(IoSocket, WriteCallbackMayDeleteItselfWhenItsWriteEnds) {
  // Sent at once: the buffers are back before writeSuccess, and the socket
  // goes on writing for the next caller.
  {
    std::vector<std::string> log;
    PairFixture f;
    f.sock->writeChain(new SelfDeletingWrite(&log), chainOf({"ab", "", "cd"}));
    // One "released" line for three pieces: the chain is given back whole, in a single call,
    // before the success.
    EXPECT_EQ(log, (std::vector<std::string>{"released", "ok"}));
    EXPECT_EQ(f.sock->getAllocatedBytesBuffered(), 0u);
    f.sock->writeChain(new SelfDeletingWrite(&log), chainOf({"ef"}));
    EXPECT_EQ(readExactly(f.peer, 6), "abcdef");
    // Two lines for each of the two writes: the second one went the same way, so the socket kept
    // no trace of the callback that deleted itself.
    EXPECT_EQ(log.size(), 4u);
  }
  // Refused after a write shutdown: the buffers are back before writeErr.
  {
    std::vector<std::string> log;
    PairFixture f;
    f.sock->shutdownWrite();
    f.sock->writeChain(new SelfDeletingWrite(&log), chainOf({"late"}));
    EXPECT_EQ(log, (std::vector<std::string>{"released", "err 0"}));
    // Being refused costs more than the write itself: a write after the shutdown puts the socket
    // in the error state.
    EXPECT_EQ(f.sock->getState(), IoSocket::StateEnum::Error);
  }
  // Queued behind a full socket, then failed by closeNow: the request's
  // remaining buffers are back before writeErr.
  {
    std::vector<std::string> log;
    PairFixture f;
    // 64 pieces of 128 KiB make 8 MiB, more than the pair takes. The write stops somewhere inside
    // the chain, with some pieces sent and the others still held.
    std::vector<std::string> pieces(64, std::string(128 << 10, 'w'));
    f.sock->writeChain(new SelfDeletingWrite(&log), chainOf(pieces));
    ASSERT_TRUE(f.sock->hasPendingWrites());
    log.clear();  // the buffers fully sent at once went back already
    f.sock->closeNow();
    // Just two lines: what is left of the chain comes back in one release, and the error follows.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "released");
    // rfind with position 0 tests for a prefix. The count after it depends on how much the kernel
    // took, so it is not compared.
    EXPECT_EQ(log[1].rfind("err ", 0), 0u) << log[1];
    EXPECT_EQ(f.sock->getAllocatedBytesBuffered(), 0u);
  }
}

// Chains just inside and just past the entries kept on the stack, with empty
// pieces that take no entry, arrive whole and in order.
TEST(IoSocket, WriteChainOfManyPiecesArrivesInOrder) {
  // 63, 64 and 65 lie around the limit of 64, and 200 is well past it.
  for (const std::size_t n : {std::size_t(63), std::size_t(64), std::size_t(65), std::size_t(200)}) {
    PairFixture f;
    std::vector<std::string> pieces;
    std::string want;
    for (std::size_t i = 0; i < n; ++i) {
      // Every fifth piece is empty: n = 200 has 40 of them and 160 with text. Each of the others
      // carries its own index, so a piece that is lost, doubled or out of place changes the
      // result.
      pieces.push_back(i % 5 == 4 ? std::string() : std::to_string(i) + ",");
      want += pieces.back();
    }
    pieces.push_back("");  // an empty last piece
    std::vector<std::string> log;
    WriteTag w(&log, "w");
    f.sock->writeChain(&w, chainOf(pieces));
    // The whole text fits into the pair's buffer, so the write ends inside writeChain and no loop
    // has to turn.
    EXPECT_EQ(log, std::vector<std::string>{"w ok"}) << n;
    EXPECT_EQ(readExactly(f.peer, want.size()), want) << n;
    EXPECT_EQ(f.sock->getAppBytesWritten(), want.size()) << n;
  }
}

TEST(IoSocket, ShutdownWriteSendsEndOfStreamAndFailsLaterWrites) {
  Recorder rec;
  std::vector<std::string> log;
  WriteTag w(&log, "w"), late(&log, "late");
  PairFixture f;
  f.sock->setReadCB(&rec);
  f.sock->write(&w, "bye", 3);
  // The three bytes were sent by the write before it, so the peer reads them first and only then
  // gets 0, the end of the stream.
  f.sock->shutdownWrite();
  char buf[8];
  EXPECT_EQ(::read(f.peer, buf, sizeof(buf)), 3);
  EXPECT_EQ(::read(f.peer, buf, sizeof(buf)), 0);
  f.sock->write(&late, "x", 1);
  // The late write is refused with type 1. The first one keeps its success, although the socket
  // ends in the error state.
  EXPECT_EQ(log, (std::vector<std::string>{"w ok", "late err 1"}));
  EXPECT_EQ(f.sock->getState(), IoSocket::StateEnum::Error);
}

TEST(IoSocket, ShutdownWriteNowAfterEofCloses) {
  Recorder rec;
  PairFixture f;
  f.sock->setReadCB(&rec);
  ::shutdown(f.peer, SHUT_WR);
  ASSERT_TRUE(loopUntil(f.loop, [&] { return rec.has("eof"); }));
  // The read side ended with the peer's shutdown. With the write side gone too, nothing is left to
  // do, and the socket closes itself.
  f.sock->shutdownWriteNow();
  EXPECT_EQ(f.sock->getState(), IoSocket::StateEnum::Closed);
}

TEST(IoSocket, DetachNetworkSocketHandsTheDescriptorOverOpen) {
  Recorder rec;
  PairFixture f;
  f.sock->setReadCB(&rec);
  // From here on the descriptor belongs to the caller, who has to close it. The socket ends as
  // Closed and its reader hears an end of stream, although the connection itself goes on.
  const NetworkSocket fd = f.sock->detachNetworkSocket();
  EXPECT_EQ(rec.log, std::vector<std::string>{"eof"});
  EXPECT_EQ(f.sock->getState(), IoSocket::StateEnum::Closed);
  ASSERT_NE(fd, NetworkSocket());
  // A byte that reaches the peer shows that the descriptor was given away open and not closed on
  // the way.
  EXPECT_EQ(::write(fd.toFd(), "k", 1), 1);
  char c;
  EXPECT_EQ(::read(f.peer, &c, 1), 1);
  ::close(fd.toFd());
}

TEST(IoSocket, MoveLeavesTheOldSocketClosedAndTheNewOneConnected) {
  Recorder oldReader, rec;
  PairFixture f;
  f.sock->setReadCB(&oldReader);
  const NetworkSocket fd = f.sock->getNetworkSocket();
  // The constructor takes the connection out of the old socket, but the old object remains and
  // still belongs to the fixture. The new one is declared after f, so it is gone before the loop
  // it uses.
  IoSocket::UniquePtr moved(new IoSocket(f.sock.get()), IoSocket::destroyer);
  // The reader does not move along: the old one hears an end of stream, and the new socket needs a
  // reader of its own.
  EXPECT_EQ(oldReader.log, std::vector<std::string>{"eof"});
  EXPECT_EQ(f.sock->getState(), IoSocket::StateEnum::Closed);
  EXPECT_EQ(moved->getState(), IoSocket::StateEnum::Established);
  EXPECT_EQ(moved->getNetworkSocket(), fd);
  moved->setReadCB(&rec);
  ASSERT_EQ(::write(f.peer, "hi", 2), 2);
  ASSERT_TRUE(loopUntil(f.loop, [&] { return rec.received == "hi"; }));
}

TEST(IoSocket, DetachAndAttachToAnotherLoopKeepsInterest) {
  struct Moves : IoSocket::IoLoopChangeCallback {
    std::vector<std::string>* log;
    explicit Moves(std::vector<std::string>* l) : log(l) {}
    // Asking for the loop inside the callback checks when it is called: after the new loop is set
    // here, and after the old one is cleared in ioLoopDetached.
    void ioLoopAttached(IoSocket* s) override { log->push_back(s->getIoLoop() ? "attached" : "attached to none"); }
    void ioLoopDetached(IoSocket* s) override { log->push_back(s->getIoLoop() ? "detached from one" : "detached"); }
  };
  std::vector<std::string> moves;
  Recorder rec;
  PairFixture f;
  // The socket takes ownership of the callback, which writes into moves; moves is declared before
  // the fixture and so outlives both.
  f.sock->setIoLoopChangeCallback(std::make_unique<Moves>(&moves));
  f.sock->setReadCB(&rec);
  ASSERT_TRUE(f.sock->isDetachable());
  f.sock->detachIoLoop();
  EXPECT_FALSE(f.sock->good());
  // Destroyed before the fixture, as it is declared later. The socket therefore has to be back on
  // f.loop when the test ends, or it would be left with a loop that no longer exists.
  IoLoop other;
  f.sock->attachIoLoop(&other);
  ASSERT_EQ(::write(f.peer, "moved", 5), 5);
  // setReadCB is not called again: the interest in reading was kept through the detach and is
  // registered with the new loop.
  ASSERT_TRUE(loopUntil(other, [&] { return rec.received == "moved"; }));
  f.sock->detachIoLoop();
  f.sock->attachIoLoop(&f.loop);
  EXPECT_EQ(moves, (std::vector<std::string>{"detached", "attached", "detached", "attached"}));
}

TEST(IoSocket, ErrorMessageCallbackIsRefusedOnTcp) {
  IoLoop loop;
  Listener listener;
  Recorder rec;
  auto sock = IoSocket::newSocket(&loop);
  sock->connect(&rec, listener.address);
  ASSERT_TRUE(loopUntil(loop, [&] { return rec.has("connect ok"); }));
  sock->setReadCB(&rec);
  struct ErrCb : IoSocket::ErrMessageCallback {
    std::vector<std::string> errors;
    void errMessage(const cmsghdr&) noexcept override {}
    void errMessageError(const IoSocketException& ex) noexcept override {
      errors.push_back(ex.what());
    }
  } cb;
  // The refusal comes inside the call and is not limited to the new callback. The reader gets the
  // same text, and the working connection ends in the error state.
  sock->setErrMessageCB(&cb);
  const std::string text =
      Ex(Ex::NOT_OPEN, "This platform does not support socket error message notifications").what();
  EXPECT_EQ(cb.errors, std::vector<std::string>{text});
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_EQ(rec.errors[0].what(), text);
  EXPECT_EQ(sock->getState(), IoSocket::StateEnum::Error);
}

// A socket whose reads never take anything: every readiness moves no byte.
class StalledReader : public IoSocket {
 public:
  using IoSocket::IoSocket;

 private:
  void handleRead() noexcept override {}
};

// Each readiness first looks at the error queue; one that moved nothing
// on an IP socket drains it. Both say so in their verbose lines.
TEST(IoSocket, ReadinessHandlesAndDrainsTheErrorQueue) {
  auto& registry = LoggerRegistry::get();
  const LogLevel before = registry.getCategory("")->getLevel();
  // Takes a raw pointer so that a subclass can be passed in, and puts it into an owning pointer
  // first. The accepted end goes out through peer, which the test closes itself.
  const auto connected = [](IoLoop& loop, Listener& listener, IoSocket* raw, Recorder& rec, int& peer) {
    IoSocket::UniquePtr sock(raw, IoSocket::destroyer);
    sock->connect(&rec, listener.address);
    EXPECT_TRUE(loopUntil(loop, [&] { return rec.has("connect ok"); }));
    peer = listener.accept();
    SocketAddress local;
    sock->getLocalAddress(&local);  // the address the drain looks at, cached
    sock->setReadCB(&rec);
    loop.loopOnce(EVLOOP_NONBLOCK);
    return sock;
  };
  // Builds the text expected for one given socket. Pointer and descriptor are part of it, so the
  // lines of the two sockets cannot be taken for each other.
  const auto lines = [](IoSocket& sock, const char* fn) {
    std::ostringstream os;
    os << "] IoSocket::" << fn << "() this=" << static_cast<const void*>(&sock) << ", fd=" << sock.getNetworkSocket()
       << ", state=2\n";
    return os.str();
  };
  const std::string handleExit =
      "] IoSocket::handleErrMessages(): no err message callback installed and ByteEvents not enabled - exiting.\n";

  IoLoop loop;
  Listener listener;
  Recorder stalledRec, plainRec;
  int stalledPeer = -1, plainPeer = -1;
  auto stalled = connected(loop, listener, new StalledReader(&loop), stalledRec, stalledPeer);
  auto plain = connected(loop, listener, new IoSocket(&loop), plainRec, plainPeer);

  // Raised only after both sockets are connected, so the capture holds the readiness that follows
  // and not the connects.
  registry.setLevel("", logging::verboseLevel(7), false);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(::write(stalledPeer, "x", 1), 1);
  ASSERT_EQ(::write(plainPeer, "y", 1), 1);
  // Waits for the plain socket only, as the stalled one has nothing to show for its readiness.
  const bool bothSeen = loopUntil(loop, [&] { return plainRec.received == "y"; });
  loop.loopOnce(EVLOOP_NONBLOCK);  // the stalled socket stays readable
  // Level and standard error are put back before bothSeen is asserted, because a failing ASSERT
  // leaves the test at once.
  registry.setLevel("", before, false);
  const std::string out = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(bothSeen);

  for (IoSocket* sock : {stalled.get(), plain.get()}) {
    const std::string handle = lines(*sock, "handleErrMessages");
    EXPECT_NE(out.find(handle), std::string::npos) << handle << "\n" << out;
  }
  EXPECT_NE(out.find(handleExit), std::string::npos) << out;
  EXPECT_NE(out.find(lines(*stalled, "drainErrorQueue")), std::string::npos) << out;
  // Both sockets look at the error queue, but only the one whose read brought nothing goes on to
  // drain it.
  EXPECT_EQ(out.find(lines(*plain, "drainErrorQueue")), std::string::npos) << out;  // it read a byte
  EXPECT_EQ(out.find("err message callback installed or ByteEvents enabled"), std::string::npos) << out;
  EXPECT_EQ(stalled->getState(), IoSocket::StateEnum::Established);
  // The byte written to the stalled socket was never taken, and this does no harm to its state.
  EXPECT_TRUE(stalledRec.received.empty());
  ::close(stalledPeer);
  ::close(plainPeer);
}

// The flags each send of a socket was asked for.
struct FlagsSeen : IoSocket::SendMsgParamsCallback {
  std::vector<WriteFlags> flags;

 protected:
  // Called for a send with the flags asked for and the system flags worked out from them. It keeps
  // the first and returns the second.
  int getFlagsImpl(WriteFlags f, int defaultFlags) noexcept override {
    flags.push_back(f);
    return defaultFlags & ~MSG_ZEROCOPY;  // the bytes still go as a plain send
  }
};

TEST(IoSocket, ZeroCopyEnableRuleDecidesOnlyWhileZeroCopyIsOn) {
  PairFixture f;
  FlagsSeen seen;
  f.sock->setSendMsgParamCB(&seen);
  IoWriter& writer = *f.sock;
  std::vector<std::string> log;
  WriteTag tag(&log, "w");
  std::string drained;
  // Writes one chain, reads it back at the peer and tells whether the send was asked to be
  // zero-copy. The answer is what the socket chose, not what the kernel did, since FlagsSeen
  // removes the system flag.
  const auto sentZeroCopy = [&](std::unique_ptr<IoChunk> chain, WriteFlags flags = WriteFlags::NONE) {
    const std::size_t before = seen.flags.size();
    // Taken before the chain is moved into the write; after that there is nothing left to measure.
    const std::size_t len = chain->computeChainDataLength();
    f.sock->writeChain(&tag, std::move(chain), flags);
    char buf[256];
    // Emptying the pair after each write leaves room for the next one to go out in a single send,
    // and the count below relies on that.
    for (std::size_t got = 0; got < len;) {
      const ssize_t n = ::read(f.peer, buf, sizeof buf);
      if (n <= 0) break;
      got += std::size_t(n);
    }
    EXPECT_EQ(seen.flags.size(), before + 1);
    // The size is compared first, because back() on an empty vector is undefined if no send was
    // made.
    return seen.flags.size() > before && isSet(seen.flags.back(), WriteFlags::WRITE_MSG_ZEROCOPY);
  };
  const auto bytes = [](std::size_t n) { return IoChunk::copyBuffer(std::string(n, 'z')); };

  // As the platform stands, zero-copy is off: no rule picks it and an
  // explicit request is dropped.
  writer.setZeroCopyEnableThreshold(1);
  EXPECT_FALSE(sentZeroCopy(bytes(100)));
  EXPECT_FALSE(sentZeroCopy(bytes(100), WriteFlags::WRITE_MSG_ZEROCOPY));

  IoSocketTestPeer::turnOnZeroCopy(*f.sock);
  // Memory that the chunk only points to and does not own. It is static so that it outlives every
  // chain wrapped around it.
  static const char kOutside[16] = {};
  // The cases depend on their order: a rule stays set until a later case changes it, and an empty
  // rule function keeps the one before. The 63-byte case, for one, is measured against the
  // threshold of 64 from the case above it.
  struct Case {
    const char* what;
    std::function<void()> rule;
    std::function<std::unique_ptr<IoChunk>()> chain;
    WriteFlags flags;
    bool zeroCopy;
  };
  const Case cases[] = {
      {"threshold reached", [&] { writer.setZeroCopyEnableThreshold(64); }, [&] { return bytes(64); },
       WriteFlags::NONE, true},
      {"threshold not reached", [] {}, [&] { return bytes(63); }, WriteFlags::NONE, false},
      {"threshold 0 picks nothing", [&] { writer.setZeroCopyEnableThreshold(0); }, [&] { return bytes(4096); },
       WriteFlags::NONE, false},
      {"the predicate replaces the threshold",
       [&] {
         // A threshold of 1 would pick the 11 bytes. The predicate set after it says no, as 11 is
         // odd, so the expected false shows that only the later rule counts. With a threshold of 5
         // set later, 7 bytes are picked although the predicate would refuse them.
         writer.setZeroCopyEnableThreshold(1);
         writer.setZeroCopyEnableFunc(
             [](const std::unique_ptr<IoChunk>& b) { return b->computeChainDataLength() % 2 == 0; });
       },
       [&] { return bytes(11); }, WriteFlags::NONE, false},
      {"the predicate accepts", [] {}, [&] { return bytes(10); }, WriteFlags::NONE, true},
      {"a chain not all shared is never picked", [] {},
       [&] {
         // 10 and 16 bytes make 26, an even number that the predicate accepts. What keeps the
         // chain from being picked is the piece wrapped around outside memory.
         auto chain = bytes(10);
         chain->appendToChain(IoChunk::wrapBuffer(kOutside, sizeof kOutside));
         return chain;
       },
       WriteFlags::NONE, false},
      {"the threshold replaces the predicate", [&] { writer.setZeroCopyEnableThreshold(5); },
       [&] { return bytes(7); }, WriteFlags::NONE, true},
      {"no rule", [&] { writer.setZeroCopyEnableFunc(nullptr); }, [&] { return bytes(100); }, WriteFlags::NONE,
       false},
      {"an explicit request stays", [] {}, [&] { return bytes(100); }, WriteFlags::WRITE_MSG_ZEROCOPY, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.rule();
    EXPECT_EQ(sentZeroCopy(c.chain(), c.flags), c.zeroCopy);
  }
  // One line for each case and two for the sends made before zero-copy was turned on. The choice
  // changes how the bytes are sent and not how the write ends.
  EXPECT_EQ(log, std::vector<std::string>(std::size(cases) + 2, "w ok"));
  EXPECT_EQ(f.sock->getState(), IoSocket::StateEnum::Established);
}

// A reader that takes whole chains.
struct ChainRecorder : Recorder {
  std::vector<std::string> chains;
  // Answering true makes the socket hand over its buffers as chains, through the method below,
  // instead of copying into the reader's own.
  bool isBufferMovable() noexcept override { return true; }
  void readBufferAvailable(std::unique_ptr<IoChunk> chain) noexcept override {
    std::string text;
    // A null chain is noted as an empty text, so the entry still shows that the call was made.
    if (chain) chain->appendTo(text);
    chains.push_back(text);
  }
};

// The completion calls, made as a ring would make them, reach the socket's
// own read and write paths.
TEST(IoSocket, CompletionCallsReachTheReadAndWritePaths) {
  {
    PairFixture f;
    ChainRecorder rec;
    f.sock->setReadCB(&rec);
    IoUringRecvCallback& recv = *f.sock;
    recv.recvSuccess(IoChunk::copyBuffer("abc"));
    recv.recvSuccess(IoChunk::copyBuffer("defg"));
    // Each completion reaches the reader as a chain of its own; the two are not joined.
    EXPECT_EQ(rec.chains, (std::vector<std::string>{"abc", "defg"}));
    EXPECT_EQ(f.sock->getAppBytesReceived(), 7u);
    recv.recvEOF();
    // The end of stream goes the usual way: the reader is told and the read side is marked as
    // shut, as after an ordinary read.
    EXPECT_EQ(rec.log, std::vector<std::string>{"eof"});
    EXPECT_TRUE(f.sock->getShutdownFlags() & IoSocket::SHUT_READ);
  }
  {
    PairFixture f;
    Recorder rec;
    f.sock->setReadCB(&rec);
    IoUringRecvCallback& recv = *f.sock;
    recv.recvErr(ECONNRESET);
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0].getType(), Ex::INTERNAL_ERROR);
    // The error number given to the completion is kept in the exception, next to the general type
    // for internal errors.
    EXPECT_EQ(rec.errors[0].getErrno(), ECONNRESET);
    EXPECT_EQ(f.sock->getState(), IoSocket::StateEnum::Error);
  }
  {
    // A write the peer does not take stays queued; the send's failure
    // fails it and the reader.
    PairFixture f;
    Recorder rec;
    std::vector<std::string> log;
    WriteTag big(&log, "big");
    f.sock->setReadCB(&rec);
    // 8 MiB, so that part of the write is still queued when the failure is reported; with nothing
    // pending there would be no write to fail.
    const std::string data(8 << 20, 'q');
    f.sock->write(&big, data.data(), data.size());
    ASSERT_TRUE(f.sock->hasPendingWrites());
    IoUringSendCallback& send = *f.sock;
    send.sendErr(EPIPE);
    // Type 8 is "Internal error". The write is failed first-hand and the reader gets an exception
    // with the same errno.
    EXPECT_EQ(log, std::vector<std::string>{"big err 8"});
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0].getErrno(), EPIPE);
    EXPECT_NE(std::string(rec.errors[0].what()).find("async sendmsg() failed"), std::string::npos)
        << rec.errors[0].what();
  }
}

TEST(IoSocketDeathTest, AReceiveCompletionWithoutAReaderEndsTheProcess) {
  // In this style gtest starts the test program again for the child instead of only forking, so
  // the child does not depend on threads of the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        PairFixture f;
        static_cast<IoUringRecvCallback&>(*f.sock).recvSuccess(IoChunk::copyBuffer("x"));
      },
      "Check failed: readCallback_ ");
}

// The first flag of Config asks for byte events. The socket cannot provide them and says so with
// type 9 while the observer is being added, to each observer that asked.
TEST(IoSocket, ByteEventsAreUnavailable) {
  struct Obs : IoSocket::BasicLifecycleObserver {
    Obs() : BasicLifecycleObserver(Config{true, false}) {}
    std::vector<std::string> seen;
    void onByteEventsUnavailable(IoSocket*, const IoSocketException& ex) noexcept override {
      seen.push_back(std::to_string(ex.getType()));
    }
  } a, b;
  PairFixture f;
  f.sock->addLifecycleObserver(&a);
  f.sock->addLifecycleObserver(&b);
  EXPECT_EQ(a.seen, std::vector<std::string>{"9"});
  EXPECT_EQ(b.seen, std::vector<std::string>{"9"});
  // Was not added to the socket, so removing it reports false instead of failing.
  Obs never;
  EXPECT_FALSE(f.sock->removeLifecycleObserver(&never));
  // b is left attached and stays valid until the socket is gone, because it is declared before the
  // fixture.
  EXPECT_TRUE(f.sock->removeLifecycleObserver(&a));
  EXPECT_FALSE(f.sock->setZeroCopy(true));
  EXPECT_FALSE(f.sock->getTFOSucceeded());
}

TEST(IoSocket, PlainTransportHasNoSecuritySlotsAndWrapsNothing) {
  PairFixture f;
  IoTransport* t = f.sock.get();
  EXPECT_EQ(t->getPeerCertificate(), nullptr);
  EXPECT_EQ(t->getSelfCertificate(), nullptr);
  // Dropping a certificate that is not there is allowed and does nothing visible.
  t->dropPeerCertificate();
  t->dropSelfCertificate();
  EXPECT_EQ(t->getApplicationProtocol(), "");
  EXPECT_EQ(t->getSecurityProtocol(), "");
  EXPECT_EQ(t->getExportedKeyingMaterial("EXPORTER-label", IoChunk::copyBuffer(std::string("ctx")), 32), nullptr);
  EXPECT_TRUE(t->isReplaySafe());
  // Null is accepted, since it installs nothing. A real callback ends the process, as
  // AReplaySafetyCallbackIsRefused shows.
  t->setReplaySafetyCallback(nullptr);
  EXPECT_EQ(t->getWrappedTransport(), nullptr);
  PairFixture other;
  // Takes the socket out of the second fixture. It is declared after that fixture and so destroyed
  // before the loop the socket belongs to.
  IoTransport::UniquePtr offered(other.sock.release());
  EXPECT_EQ(t->tryExchangeWrappedTransport(offered), nullptr);
  EXPECT_NE(offered, nullptr);  // refused: still the caller's
}

TEST(IoSocketDeathTest, AReplaySafetyCallbackIsRefused) {
  struct Callback : IoTransport::ReplaySafetyCallback {
    void onReplaySafe() noexcept override {}
  } callback;
  PairFixture f;
  // The statement runs in a child process, so the parent's socket is untouched. The pattern is a
  // regular expression, which is why the parentheses are escaped.
  EXPECT_DEATH(f.sock->setReplaySafetyCallback(&callback), "setReplaySafetyCallback\\(\\) not supported");
}

// An observer that asks to see each send can end it early at a raw offset
// inside it: the first send stops there and the rest goes in the next one;
// every byte still arrives, in order.
TEST(IoSocket, PrewriteObserverSplitsASend) {
  // The second flag of Config asks for the call before each send. Both offsets count the last byte
  // in, so a write of 10 bytes is seen as 0 to 9.
  struct Obs : IoSocket::BasicLifecycleObserver {
    Obs() : BasicLifecycleObserver(Config{false, true}) {}
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    void onPrewrite(IoSocket*, const IoSocket::PrewriteRequest& r,
                    IoSocket::PrewriteRequestContainer& out) noexcept override {
      seen.emplace_back(r.startOffset, r.endOffset);
      // Splitting at 4 ends the first send after byte 4, that is after 5 bytes, and the next
      // request runs from 5 to 9. Only the first call splits, since offset 4 lies before the start
      // of the second.
      if (seen.size() == 1) out.splitAtOffset(4);
      out.addWriteFlags(WriteFlags::EOR);
    }
  } obs;
  PairFixture f;
  f.sock->addLifecycleObserver(&obs);
  std::vector<std::string> log;
  WriteTag w(&log, "w");
  f.sock->write(&w, "0123456789", 10);
  ASSERT_TRUE(loopUntil(f.loop, [&] { return !log.empty(); }));
  // The split stays hidden from the writer: two sends, but one success for the one write.
  EXPECT_EQ(log, std::vector<std::string>{"w ok"});
  EXPECT_EQ(obs.seen, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 9}, {5, 9}}));
  char buf[16];
  std::size_t got = 0;
  // The two sends may be read together or one by one, so the loop collects until all 10 bytes are
  // there.
  while (got < 10) {
    const ssize_t n = ::read(f.peer, buf + got, sizeof buf - got);
    ASSERT_GT(n, 0);
    got += std::size_t(n);
  }
  EXPECT_EQ(std::string(buf, got), "0123456789");
  EXPECT_EQ(f.sock->getRawBytesWritten(), 10u);
}

// getTcpInfo asks the socket's own lookup when one is set, always with the
// default socket calls; without a descriptor it is EINVAL.
TEST(IoSocket, TcpInfoLookupCanBeReplaced) {
  struct Lookup : TcpInfoDispatcher {
    int calls = 0;
    netops::Dispatcher* given = nullptr;
    Expected<TcpInfo, int> initFromFd(NetworkSocket, const TcpInfo::LookupOptions&, netops::Dispatcher& d,
                                      TcpInfo::IoctlDispatcher&) override {
      ++calls;
      given = &d;
      // An error the kernel does not give for this socket, whose own answer further down is
      // EOPNOTSUPP. So it is clear which lookup replied.
      return makeUnexpected(ENOTTY);
    }
  };
  PairFixture f;
  auto lookup = std::make_shared<Lookup>();
  // A dispatcher of its own for the socket's calls, set to show that it is not the one passed on:
  // the lookup gets the default instance.
  f.sock->setOverrideNetOpsDispatcher(std::make_shared<netops::Dispatcher>());
  f.sock->setOverrideTcpInfoDispatcher(lookup);
  EXPECT_EQ(f.sock->getOverrideTcpInfoDispatcher(), lookup);
  auto info = f.sock->getTcpInfo({});
  ASSERT_TRUE(info.hasError());
  EXPECT_EQ(info.error(), ENOTTY);
  EXPECT_EQ(lookup->calls, 1);
  EXPECT_EQ(lookup->given, netops::Dispatcher::getDefaultInstance());
  // Null takes the replacement away and the real lookup answers again; the call count stays at 1.
  f.sock->setOverrideTcpInfoDispatcher(nullptr);
  info = f.sock->getTcpInfo({});
  ASSERT_TRUE(info.hasError());
  EXPECT_EQ(info.error(), EOPNOTSUPP);  // the kernel's answer for a Unix-domain socket
  EXPECT_EQ(lookup->calls, 1);
  f.sock->closeNow();
  EXPECT_EQ(f.sock->getTcpInfo({}).error(), EINVAL);
}

TEST(IoSocket, LifecycleObserverHearsTheSocketsLife) {
  struct Obs : IoSocket::BasicLifecycleObserver {
    std::vector<std::string> seen;
    void onObserverAttach(IoSocket*) noexcept override { seen.push_back("attach"); }
    void onConnectAttempt(IoSocket*) noexcept override { seen.push_back("attempt"); }
    void onDescriptorAttach(IoSocket*) noexcept override { seen.push_back("fd"); }
    void onConnectSuccess(IoSocket*) noexcept override { seen.push_back("connected"); }
    void onConnectError(IoSocket*, const IoSocketException&) noexcept override {
      seen.push_back("connect error");
    }
    void onClose(IoSocket*) noexcept override { seen.push_back("close"); }
    void onDestroy(IoSocket*) noexcept override { seen.push_back("destroy"); }
  };
  IoLoop loop;
  Listener listener;
  RefusedPort refused;
  Obs ok, bad;
  Recorder rec, failed;
  auto sock = IoSocket::newSocket(&loop);
  sock->addLifecycleObserver(&ok);
  sock->connect(&rec, listener.address);
  ASSERT_TRUE(loopUntil(loop, [&] { return rec.has("connect ok"); }));
  sock.reset();
  // The attempt is heard before the descriptor, because connect creates the descriptor itself.
  // Resetting the pointer then gives the close first and the destruction last.
  EXPECT_EQ(ok.seen, (std::vector<std::string>{"attach", "attempt", "fd", "connected", "close", "destroy"}));

  auto other = IoSocket::newSocket(&loop);
  other->addLifecycleObserver(&bad);
  other->connect(&failed, refused.address);
  ASSERT_TRUE(loopUntil(loop, [&] { return failed.has("connect err"); }));
  // The observers hear the connect error from both failure steps.
  EXPECT_EQ(bad.seen, (std::vector<std::string>{"attach", "attempt", "fd", "close", "connect error",
                                                "connect error"}));
}

// Observers in the socket's container hear the same lifecycle as the
// socket's own observers, move with the socket, and hear it go.
TEST(IoSocket, ContainerObserversHearTheLifecycleAndMoveWithTheSocket) {
  struct Obs : IoSocketObserverContainer::Observer {
    std::vector<std::string> seen;
    void onAttach(IoSocket*) noexcept override { seen.push_back("attach"); }
    void onConnectAttempt(IoSocket*) noexcept override { seen.push_back("attempt"); }
    void onDescriptorAttach(IoSocket*) noexcept override { seen.push_back("fd"); }
    void onConnectSuccess(IoSocket*) noexcept override { seen.push_back("connected"); }
    void onConnectError(IoSocket*, const IoSocketException&) noexcept override { seen.push_back("connect error"); }
    void onIoLoopDetach(IoSocket*, IoLoop*) noexcept override { seen.push_back("loop detach"); }
    void onIoLoopAttach(IoSocket*, IoLoop*) noexcept override { seen.push_back("loop attach"); }
    void onDescriptorDetach(IoSocket*) noexcept override { seen.push_back("fd detach"); }
    void onClose(IoSocket*) noexcept override { seen.push_back("close"); }
    void onSubjectMoved(IoSocket*, IoSocket*, void*) noexcept override { seen.push_back("moved"); }
    void onSubjectDestroyed(IoSocket*, void*) noexcept override { seen.push_back("destroyed"); }
  } obs;
  IoLoop loop;
  Listener listener;
  Recorder rec;
  auto sock = IoSocket::newSocket(&loop);
  sock->getObserverContainer().addObserver(&obs);
  sock->connect(&rec, listener.address);
  ASSERT_TRUE(loopUntil(loop, [&] { return rec.has("connect ok"); }));
  // Detaching and attaching again to the same loop is still heard as two separate events.
  sock->detachIoLoop();
  sock->attachIoLoop(&loop);
  {
    IoSocket::UniquePtr moved(new IoSocket(sock.get()), IoSocket::destroyer);
    // The observer is on one socket at a time: after the move the old one has none, and what
    // happens to it later is not in the log.
    EXPECT_EQ(sock->getObserverContainer().numObservers(), 0u);
    EXPECT_EQ(moved->getObserverContainer().numObservers(), 1u);
    // Closes the new socket by hand; the end of the block then destroys it, which gives the last
    // two entries of the log.
    moved->closeNow();
  }
  // The container moves before the old socket gives up its descriptor, so
  // that detach is not heard here.
  EXPECT_EQ(obs.seen, (std::vector<std::string>{"attach", "attempt", "fd", "connected", "loop detach",
                                                "loop attach", "moved", "close", "destroyed"}));
}

// Fast open reports the connection at once; the first write carries the
// handshake, or waits for an ordinary one when the kernel declines.
TEST(IoSocket, FastOpenConnectsWithTheFirstWrite) {
  IoLoop loop;
  Listener listener;
  Recorder rec;
  std::vector<std::string> log;
  WriteTag w(&log, "w");
  auto sock = IoSocket::newSocket(&loop);
  sock->enableTFO();
  sock->connect(&rec, listener.address);
  // Logged inside connect, before the loop has turned and before the listener has accepted
  // anything.
  EXPECT_EQ(rec.log, std::vector<std::string>{"connect ok"});
  EXPECT_EQ(sock->getState(), IoSocket::StateEnum::FastOpen);
  sock->write(&w, "hello", 5);
  // The write has started a real connection, with or without its data on board. Which state
  // follows depends on the kernel, so only the old one is ruled out.
  EXPECT_NE(sock->getState(), IoSocket::StateEnum::FastOpen);
  const int peer = listener.accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(loopUntil(loop, [&] { return !log.empty(); }));
  EXPECT_EQ(log, std::vector<std::string>{"w ok"});
  EXPECT_EQ(sock->getState(), IoSocket::StateEnum::Established);
  // Filled with zeros, so that the 5 bytes read are followed by a terminator for the string
  // comparison.
  char buf[8] = {};
  EXPECT_EQ(::recv(peer, buf, sizeof(buf), 0), 5);
  EXPECT_STREQ(buf, "hello");
  ::close(peer);
}

// Both offsets are inclusive and count over all entries: 5 to 14 is 10 bytes, the last 5 of a and
// the first 5 of b. The count goes in as the room in dst and comes back as the entries used, 2
// here because the empty one is left out.
TEST(IoSocket, SplitIovecArraySkipsEmptyEntries) {
  char a[10], b[10];
  iovec src[] = {{a, 10}, {nullptr, 0}, {b, 10}};
  iovec dst[3];
  std::size_t n = 3;
  IoSocket::splitIovecArray(5, 14, src, 3, dst, n);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(dst[0].iov_base, a + 5);
  EXPECT_EQ(dst[0].iov_len, 5u);
  EXPECT_EQ(dst[1].iov_base, b);
  EXPECT_EQ(dst[1].iov_len, 5u);
}

TEST(IoSocketDeathTest, MisuseOfObserversAndSplitsEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char a[10];
  iovec src[] = {{a, 10}};
  iovec dst[1];
  // Lambdas without captures convert to plain function pointers, so each misuse can sit beside the
  // check it must trip. In the third, 5 to 14 asks for 10 bytes, but the 10-byte source has only 5
  // left after offset 5.
  const struct {
    void (*act)(iovec*, iovec*);
    const char* check;
  } splits[] = {
      {[](iovec* s, iovec* d) { std::size_t n = 1; IoSocket::splitIovecArray(6, 5, s, 1, d, n); },
       "Check failed: endOffset >= startOffset"},
      {[](iovec* s, iovec* d) { std::size_t n = 0; IoSocket::splitIovecArray(0, 5, s, 1, d, n); },
       "Check failed: dstCount >= srcCount"},
      {[](iovec* s, iovec* d) { std::size_t n = 1; IoSocket::splitIovecArray(5, 14, s, 1, d, n); },
       "Check failed: targetBytes == dstBytes"},
  };
  for (const auto& c : splits) EXPECT_DEATH(c.act(src, dst), c.check);
  // Adding the same observer twice. It is built inside the statement, so all of it exists only in
  // the child process.
  EXPECT_DEATH(
      {
        struct Obs : IoSocket::BasicLifecycleObserver {
          Obs() : BasicLifecycleObserver(Config{false, false}) {}
        } obs;
        PairFixture f;
        f.sock->addLifecycleObserver(&obs);
        f.sock->addLifecycleObserver(&obs);
      },
      "Check failed: std::find\\(observers.begin\\(\\), observers.end\\(\\), observer\\) == "
      "observers.end\\(\\) ");
}

// The peer must see a reset, not an orderly end of stream.
TEST(IoSocket, CloseWithResetSendsRstToPythonPeer) {
  IoLoop loop;
  int sv[2];
  ASSERT_EQ(::pipe2(sv, O_CLOEXEC), 0);
  // The peer binds to port 0, so the system picks a free port, and prints it for the test to read.
  // Output goes to a pipe and would be held back there, hence the flush. The first recv takes the
  // one byte sent; the second tells a reset from an end of stream.
  const std::string script =
      "import socket,sys\n"
      "l=socket.socket(); l.bind(('127.0.0.1',0)); l.listen(1)\n"
      "print(l.getsockname()[1], flush=True)\n"
      "c,_=l.accept()\n"
      "try:\n"
      "  d=c.recv(10)\n"
      "  d2=c.recv(10)\n"
      "  print('EOF' if d2==b'' else 'DATA', flush=True)\n"
      "except ConnectionResetError:\n"
      "  print('RST', flush=True)\n";
  // The script stands in double quotes on a shell command line. There the shell still acts on
  // double quotes, backslashes, dollar signs and backticks, so each gets a backslash in front.
  const std::string cmd = std::string(QLIX_PYTHON) + " -c \"" + [&] {
    std::string s;
    for (char ch : script) {
      if (ch == '"' || ch == '\\' || ch == '$' || ch == '`') s += '\\';
      s += ch;
    }
    return s;
  }() + "\"";
  FILE* py = ::popen(cmd.c_str(), "r");
  ASSERT_NE(py, nullptr);
  int port = 0;
  // Waits until the port is printed, which the script does after listen, so the connect below
  // cannot come too early.
  ASSERT_EQ(std::fscanf(py, "%d", &port), 1);
  Recorder rec;
  auto sock = IoSocket::newSocket(&loop);
  sock->connect(&rec, SocketAddress("127.0.0.1", std::uint16_t(port)));
  ASSERT_TRUE(loopUntil(loop, [&] { return rec.has("connect ok"); }));
  // Nobody needs to hear how this write ends, so there is no callback. The byte satisfies the
  // first recv, and the pause after it lets the script reach the second before the reset arrives.
  sock->write(nullptr, "x", 1);
  ::usleep(100000);
  sock->closeWithReset();
  char word[16] = {};
  // At most 15 characters and a terminator, which fits the 16 bytes of word.
  ASSERT_EQ(std::fscanf(py, "%15s", word), 1);
  ::pclose(py);
  ::close(sv[0]);
  ::close(sv[1]);
  EXPECT_STREQ(word, "RST");
}

// None of the three handle kinds can be created here: the call ends the process with a message
// instead of returning null, so a caller cannot go on without a ring by mistake.
TEST(IoUringHandlesDeathTest, EveryEntryPointEndsTheProcess) {
  IoLoop loop;
  EXPECT_DEATH(IoUringRecvHandle::create(&loop, NetworkSocket(), SocketAddress(), nullptr),
               "io_uring not supported");
  EXPECT_DEATH(IoUringSendHandle::create(&loop, NetworkSocket(), SocketAddress(), nullptr),
               "io_uring not supported");
  EXPECT_DEATH(IoUringConnectHandle::create(&loop, NetworkSocket(), SocketAddress(), nullptr,
                                            std::chrono::milliseconds(1)),
               "io_uring not supported");
}

}  // namespace
}  // namespace drosk
