/*
 * Exercises sending file descriptors beside bytes over a connected Unix socket pair, with one loop
 * driving both ends on the test's own thread. The sender announces its bundle, which yields a
 * count and a sequence number, then moves the bundle into the write. The receiver reads the bytes
 * and pops the descriptors by that same count and number. Announcing on a socket that cannot carry
 * descriptors throws, while a failed pop comes back as an error value.
 */
#include <tarn/rivet/FdSocket.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <drosk/io/async/IoFdSocket.h>
#include <tarn/rivet/RivetException.h>
#include <tarn/transport/RpcTransportError.h>

#include "../../../drosk/tests/io/IoSocketTestUtil.h"

namespace tarn::rivet {
namespace {

using drosk::FdBundle;

// Each entry is opened separately, so a bundle of n holds n distinct descriptors.
FdBundle::ToSendFds devNulls(std::size_t n) {
  FdBundle::ToSendFds out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::make_shared<const drosk::File>(::open("/dev/null", O_RDONLY | O_CLOEXEC), true));
  return out;
}

// EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void. Both
// ends are non-blocking since one thread serves them both.
std::pair<int, int> socketPair() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
  return {sv[0], sv[1]};
}

TEST(FdSocketTest, AnnouncedDescriptorsCrossAFdSocket) {
  drosk::test::Recorder reader;
  std::vector<std::string> log;
  drosk::test::WriteTag writer(&log, "w");
  drosk::IoLoop loop;
  auto [x, y] = socketPair();
  auto a = drosk::IoFdSocket::newSocket(&loop, drosk::NetworkSocket(x));
  auto b = drosk::IoFdSocket::newSocket(&loop, drosk::NetworkSocket(y));

  FdBundle fds(devNulls(2));
  // Taken while the bundle is still here, as the write below moves it away. The first batch on a
  // socket has sequence number 0.
  const FdAnnouncement announced = makeFdAnnouncement(fds, a.get());
  EXPECT_EQ(announced.fdSeqNum, 0);
  EXPECT_EQ(announced.numFds, 2);
  b->setReadCB(&reader);
  writeChainWithFds(a.get(), &writer, drosk::IoChunk::copyBuffer(std::string("frame")), std::move(fds));
  // The pop comes after the bytes have arrived, because the descriptors travel with them.
  ASSERT_TRUE(drosk::test::loopUntil(loop, [&] { return reader.received.size() == 5; }));
  EXPECT_EQ(log, std::vector<std::string>{"w ok"});

  auto got = popReceivedFdsFromSocket(b.get(), 2, 0);
  ASSERT_TRUE(got.hasValue());
  EXPECT_EQ(got.value().size(), 2u);

  // Nothing announced: the socket is not consulted, any transport will do.
  auto none = popReceivedFdsFromSocket(nullptr, 0, -1);
  ASSERT_TRUE(none.hasValue());
  EXPECT_TRUE(none.value().empty());
}

TEST(FdSocketTest, MismatchedBatchFailsAsInvalid) {
  drosk::test::Recorder reader;
  std::vector<std::string> log;
  drosk::test::WriteTag writer(&log, "w");
  drosk::IoLoop loop;
  auto [x, y] = socketPair();
  auto a = drosk::IoFdSocket::newSocket(&loop, drosk::NetworkSocket(x));
  auto b = drosk::IoFdSocket::newSocket(&loop, drosk::NetworkSocket(y));
  FdBundle fds(devNulls(1));
  makeFdAnnouncement(fds, a.get());
  b->setReadCB(&reader);
  writeChainWithFds(a.get(), &writer, drosk::IoChunk::copyBuffer(std::string("x")), std::move(fds));
  ASSERT_TRUE(drosk::test::loopUntil(loop, [&] { return reader.received.size() == 1; }));
  // One descriptor was sent as batch 0 and three are asked for as batch 0, so only the count
  // disagrees.
  auto got = popReceivedFdsFromSocket(b.get(), 3, 0);
  ASSERT_TRUE(got.hasException());
  auto* e = got.exception().get_exception<RivetException>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->getErrorCode(), ErrorCode::INVALID);
  EXPECT_NE(std::string(e->what()).find("`popReceivedFdsFromSocket` got 1 FDs with seq num 0, but expected 3 / 0"),
            std::string::npos)
      << e->what();
}

TEST(FdSocketTest, DescriptorsNeverSilentlyDropped) {
  drosk::test::Recorder reader;
  std::vector<std::string> log;
  drosk::test::WriteTag writer(&log, "w");
  drosk::IoLoop loop;
  auto [x, y] = socketPair();
  auto plain = drosk::IoSocket::newSocket(&loop, drosk::NetworkSocket(x));
  auto peer = drosk::IoSocket::newSocket(&loop, drosk::NetworkSocket(y));

  // No descriptor-passing socket: the request fails instead of going out
  // with a count the peer cannot match.
  FdBundle fds(devNulls(1));
  try {
    makeFdAnnouncement(fds, plain.get());
    ADD_FAILURE() << "announced descriptors that cannot be sent";
  } catch (const transport::RpcTransportError& e) {
    EXPECT_EQ(e.getType(), transport::RpcTransportError::INVALID_STATE);
  }
  // The bundle still holds its descriptor after the throw above. This write fails at once: its log
  // entry is there before the loop has turned.
  writeChainWithFds(plain.get(), &writer, drosk::IoChunk::copyBuffer(std::string("frame")), std::move(fds));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0], "w ok");

  // Without descriptors the chain is an ordinary write.
  peer->setReadCB(&reader);
  writeChainWithFds(plain.get(), &writer, drosk::IoChunk::copyBuffer(std::string("ok")), FdBundle());
  // Comparing the whole text also shows that no byte of the failed write went out; otherwise this
  // would read "frameok".
  ASSERT_TRUE(drosk::test::loopUntil(loop, [&] { return reader.received == "ok"; }));

  // A nonzero count does consult the socket, and a plain one gives an error value instead of a
  // throw.
  auto pop = popReceivedFdsFromSocket(plain.get(), 1, 0);
  ASSERT_TRUE(pop.hasException());
  EXPECT_EQ(pop.exception().get_exception<RivetException>()->getErrorCode(), ErrorCode::INVALID);
}

}  // namespace
}  // namespace tarn::rivet
