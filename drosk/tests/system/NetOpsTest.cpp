/*
 * Runs thin wrappers around the socket calls against the real system, from address parsing to
 * message headers. The header tests first walk control messages in a local buffer, then send a
 * descriptor through a socket pair and walk what arrives. In both, the control buffer and its
 * length must be set before a header is looked up.
 */
#include "drosk/system/NetOps.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

namespace drosk {
using netops::Msgheader;
using netops::PollDescriptor;
namespace {

TEST(NetOps, InetAton) {
  struct Case {
    const char* text;
    bool ok;
    std::uint32_t hostOrder;
  } cases[] = {
      {"1.2.3.4", true, 0x01020304},       {"127.0.0.1", true, 0x7f000001},
      {"255.255.255.255", true, 0xffffffff}, {"0.0.0.0", true, 0},
      {"1.2.3.256", false, 0},             {"abc", false, 0},
      {"", false, 0},                      {"1.2.3.4.5", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    in_addr a{};
    EXPECT_EQ(netops::inet_aton(c.text, &a), c.ok);
    if (c.ok) {
      EXPECT_EQ(ntohl(a.s_addr), c.hostOrder);
    }
  }
}

TEST(NetOps, SocketsAreCloseOnExecAndPollPassesThrough) {
  const int s = netops::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  // The caller passed no close-on-exec flag, so the wrapper must have set it.
  EXPECT_TRUE(fcntl(s, F_GETFD) & FD_CLOEXEC);
  PollDescriptor pd{s, POLLOUT, 0};
  EXPECT_EQ(netops::poll(&pd, 1, 0), 1);  // an unconnected TCP socket reports hang-up
  close(s);
  EXPECT_EQ(netops::socket(12345, SOCK_STREAM, 0), -1);
}

TEST(Msgheader, ControlMessageWalk) {
  Msgheader h;
  // Eleven bytes cannot hold even a cmsghdr, so there is no first message.
  alignas(cmsghdr) char small[11];
  h.setCmsgPtr(small);
  h.setCmsgLen(sizeof(small));
  EXPECT_EQ(h.cmsgFirstHrd(), nullptr);
  EXPECT_EQ(h.getFirstOrNextCmsgHeader(nullptr), nullptr);

  // Two messages of 4 and 12 bytes of data, laid out by the system's rules.
  alignas(cmsghdr) char buf[CMSG_SPACE(4) + CMSG_SPACE(12)] = {};
  h.setCmsgPtr(buf);
  // Each increment adds the padded size of one message to the length, so it has to start at zero.
  // On 64-bit Linux that is 24 bytes for 4 of data, then 32 more for 12.
  h.setCmsgLen(0);
  h.incrCmsgLen(4);
  EXPECT_EQ(h.getMsg()->msg_controllen, CMSG_SPACE(4));
  h.incrCmsgLen(12);
  EXPECT_EQ(h.getMsg()->msg_controllen, sizeof(buf));
  cmsghdr* first = h.cmsgFirstHrd();
  ASSERT_EQ(static_cast<void*>(first), buf);
  // The walk finds the next header through this length, so it must be set before stepping on: 20
  // is padded to 24, where the second header starts.
  first->cmsg_len = CMSG_LEN(4);
  cmsghdr* second = h.getFirstOrNextCmsgHeader(first);
  ASSERT_EQ(reinterpret_cast<char*>(second), buf + CMSG_SPACE(4));
  second->cmsg_len = CMSG_LEN(12);
  EXPECT_EQ(h.cmsgNextHrd(second), nullptr);
}

TEST(Msgheader, PassesADescriptorOverASocketPair) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const int passed = open("/dev/null", O_RDONLY | O_CLOEXEC);
  char byte = 'x';
  // A stream socket needs at least one byte of ordinary data to carry the control message.
  iovec iov{&byte, 1};
  alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))] = {};
  Msgheader out;
  out.setIovecs(&iov, 1);
  out.setCmsgPtr(ctrl);
  out.incrCmsgLen(sizeof(int));
  cmsghdr* c = out.cmsgFirstHrd();
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &passed, sizeof(int));
  ASSERT_EQ(sendmsg(sv[0], out.getMsg(), 0), 1);

  alignas(cmsghdr) char rctrl[CMSG_SPACE(sizeof(int))] = {};
  Msgheader in;
  in.setIovecs(&iov, 1);
  in.setCmsgPtr(rctrl);
  // For receiving, the length states the capacity of the buffer, and recvmsg replaces it with the
  // size that arrived.
  in.setCmsgLen(sizeof(rctrl));
  ASSERT_EQ(recvmsg(sv[1], in.getMsg(), MSG_CMSG_CLOEXEC), 1);
  int received = -1, count = 0;
  for (cmsghdr* h = in.getFirstOrNextCmsgHeader(nullptr); h; h = in.getFirstOrNextCmsgHeader(h)) {
    ++count;
    ASSERT_EQ(h->cmsg_type, SCM_RIGHTS);
    std::memcpy(&received, CMSG_DATA(h), sizeof(int));
  }
  EXPECT_EQ(count, 1);
  ASSERT_GE(received, 0);
  EXPECT_TRUE(fcntl(received, F_GETFD) & FD_CLOEXEC);
  // The received descriptor is a new one for the same open file, so it and the original are closed
  // separately.
  for (int fd : {received, passed, sv[0], sv[1]}) close(fd);
}

}  // namespace
}  // namespace drosk
