/*
 * Checks the socket wrappers, option maps and shutdown tracking against real kernel descriptors.
 * The tests make a change through the library and then look at the result with plain system calls
 * such as fcntl, fstat and getsockopt, so a wrong return value and a wrong effect are both
 * noticed. Pair supplies connected sockets and closes them at scope end, which means a test that
 * closes an end through the set must clear that entry. Misuse that aborts the process is checked
 * in death tests, whose statements run in a child process.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "drosk/SocketAddress.h"
#include "drosk/io/ShutdownSocketSet.h"
#include "drosk/io/SocketOptionMap.h"
#include "drosk/net/NetOpsDispatcher.h"

namespace drosk {
namespace {

bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Two connected AF_UNIX sockets, owned by this object. The destructor skips negative numbers.
struct Pair {
  NetworkSocket s[2];
  explicit Pair(int type = SOCK_STREAM) {
    EXPECT_EQ(netops::socketpair(AF_UNIX, type, 0, s), 0);
  }
  ~Pair() {
    for (auto x : s) {
      if (x.data >= 0) ::close(x.data);
    }
  }
};

TEST(NetOps, EveryDescriptorIsCloseOnExec) {
  Pair p;
  EXPECT_TRUE(closeOnExec(p.s[0].data));
  EXPECT_TRUE(closeOnExec(p.s[1].data));

  // An accepted connection and a descriptor received over a socket.
  const int l = netops::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(l, 0);
  EXPECT_TRUE(closeOnExec(l));
  sockaddr_storage ss;
  socklen_t len = SocketAddress("127.0.0.1", 0).getAddress(&ss);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&ss), len), 0);
  ASSERT_EQ(::listen(l, 1), 0);
  SocketAddress bound;
  bound.setFromLocalAddress(NetworkSocket(l));
  const int c = netops::socket(AF_INET, SOCK_STREAM, 0);
  len = bound.getAddress(&ss);
  // Returns before accept is called, because the kernel completes the handshake and queues the
  // connection in the backlog of 1.
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&ss), len), 0);
  const NetworkSocket a = netops::accept(NetworkSocket(l), nullptr, nullptr);
  ASSERT_GE(a.data, 0);
  EXPECT_TRUE(closeOnExec(a.data));

  const int plain = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  // The descriptor to be sent must lack the flag; otherwise the check on the received one would
  // prove little.
  ASSERT_FALSE(closeOnExec(plain));
  char byte = 'x';
  iovec iov{&byte, 1};
  // A char array has no alignment of its own, yet cmsghdr fields are written into it. CMSG_SPACE
  // includes the padding after the payload, while CMSG_LEN below does not.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* h = CMSG_FIRSTHDR(&msg);
  h->cmsg_level = SOL_SOCKET;
  h->cmsg_type = SCM_RIGHTS;
  h->cmsg_len = CMSG_LEN(sizeof(int));
  // Copied bytewise because CMSG_DATA need not be aligned for an int.
  std::memcpy(CMSG_DATA(h), &plain, sizeof plain);
  ASSERT_EQ(netops::sendmsg(p.s[0], &msg, 0), 1);
  // Clears the sent header, so what is read next comes from recvmsg. The length is set again
  // because recvmsg uses it both as input and as output.
  std::memset(control, 0, sizeof control);
  msg.msg_controllen = sizeof control;
  ASSERT_EQ(netops::recvmsg(p.s[1], &msg, 0), 1);
  h = CMSG_FIRSTHDR(&msg);
  ASSERT_NE(h, nullptr);
  int got;
  std::memcpy(&got, CMSG_DATA(h), sizeof got);
  // Close-on-exec belongs to the descriptor, not to the open file, so the received number has its
  // own flag, independent of plain.
  EXPECT_TRUE(closeOnExec(got));
  for (int fd : {got, plain, a.data, c, l}) ::close(fd);
}

TEST(NetOps, HelpersAndBatches) {
  // The numbers 7 and 8 are mere markers: a failed call must leave the output array as it was.
  NetworkSocket untouched[2] = {NetworkSocket(7), NetworkSocket(8)};
  EXPECT_EQ(netops::socketpair(-1, SOCK_STREAM, 0, untouched), -1);
  EXPECT_EQ(untouched[0].data, 7);
  EXPECT_EQ(untouched[1].data, 8);

  // Datagrams keep message boundaries, so the single send below can fill just the first of the two
  // receive slots.
  Pair p(SOCK_DGRAM);
  EXPECT_EQ(netops::set_socket_non_blocking(p.s[1]), 0);
  EXPECT_TRUE(::fcntl(p.s[1].data, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(netops::set_socket_blocking(p.s[1]), 0);
  EXPECT_FALSE(::fcntl(p.s[1].data, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(netops::set_socket_non_blocking(NetworkSocket(-1)), -1);
  EXPECT_EQ(errno, EBADF);

  ASSERT_EQ(netops::send(p.s[0], "abc", 3, 0), 3);
  char b1[8], b2[8];
  iovec io1{b1, sizeof b1}, io2{b2, sizeof b2};
  mmsghdr msgs[2] = {};
  msgs[0].msg_hdr.msg_iov = &io1;
  msgs[0].msg_hdr.msg_iovlen = 1;
  msgs[1].msg_hdr.msg_iov = &io2;
  msgs[1].msg_hdr.msg_iovlen = 1;
  // The second receive would block: one message counts as success.
  EXPECT_EQ(netops::recvmmsg(p.s[1], msgs, 2, MSG_DONTWAIT, nullptr), 1);
  EXPECT_EQ(msgs[0].msg_len, 3u);
  // With the queue empty, not even one message arrives, and the result is -1 with EAGAIN instead
  // of a count of 0.
  EXPECT_EQ(netops::recvmmsg(p.s[1], msgs, 2, MSG_DONTWAIT, nullptr), -1);
  EXPECT_EQ(errno, EAGAIN);

  std::ostringstream os;
  os << NetworkSocket(5);
  EXPECT_EQ(os.str(), "drosk::NetworkSocket(5)");
  in_addr a;
  // This address has the same bits as the error value of inet_addr, so success has to be reported
  // apart from the address.
  EXPECT_EQ(netops::Dispatcher::getDefaultInstance()->inet_aton("255.255.255.255", &a), 1);
  EXPECT_EQ(a.s_addr, 0xffffffffu);
}

TEST(SocketOptions, MapApplyValidate) {
  using Pos = SocketOptionKey::ApplyPos;
  SocketOptionMap m;
  m[{SOL_SOCKET, SO_REUSEADDR, Pos::AFTER_BIND}] = 1;
  // Level and name alone make up the key's identity; this assignment lands on the entry above
  // although the position differs.
  m[{SOL_SOCKET, SO_REUSEADDR, Pos::BEFORE_BIND}] = 1;
  EXPECT_EQ(m.size(), 1u);
  m[{IPPROTO_TCP, TCP_NODELAY, Pos::AFTER_BIND}] = 1;
  m[{IPPROTO_IP, IP_TOS, Pos::AFTER_BIND}] = 16;
  m[{IPPROTO_IPV6, IPV6_V6ONLY, Pos::AFTER_BIND}] = 1;
  m[{IPPROTO_UDP, 1, Pos::AFTER_BIND}] = 0;
  const auto v4 = validateSocketOptions(m, AF_INET, Pos::AFTER_BIND);
  // The map holds five entries; the TCP option does not fit a plain AF_INET check and the IPv6 one
  // has the wrong family, which leaves three.
  EXPECT_EQ(v4.size(), 3u);
  EXPECT_EQ(v4.count({IPPROTO_TCP, TCP_NODELAY}), 0u);
  EXPECT_EQ(v4.count({IPPROTO_IPV6, IPV6_V6ONLY}), 0u);

  const int fd = netops::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(applySocketOptions(NetworkSocket(fd), m, Pos::BEFORE_BIND), 0);
  SocketOptionMap tcp{{{IPPROTO_TCP, TCP_NODELAY}, 1}};
  EXPECT_EQ(applySocketOptions(NetworkSocket(fd), tcp, Pos::AFTER_BIND), 0);
  int v = 0;
  socklen_t len = sizeof v;
  ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len);
  EXPECT_EQ(v, 1);
  // The first failure stops the walk and reports its errno.
  SocketOptionMap bad{{{SOL_SOCKET, 9999}, 1}, {{IPPROTO_TCP, TCP_NODELAY}, 0}};
  // The result is the errno value itself, not -1. TCP_NODELAY keeps its earlier 1 because the
  // entry that would set it to 0 is never reached.
  EXPECT_EQ(applySocketOptions(NetworkSocket(fd), bad, Pos::AFTER_BIND), ENOPROTOOPT);
  ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len);
  EXPECT_EQ(v, 1);
  ::close(fd);

  // Text and number are distinct kinds of value and are not converted for comparison.
  EXPECT_FALSE(SocketOptionValue("1") == SocketOptionValue(1));
  EXPECT_TRUE(SocketOptionValue(1) == 1);
  EXPECT_FALSE(SocketOptionValue("1") == 1);
  EXPECT_EQ(SocketOptionValue(-42).toString(), "-42");
  EXPECT_THROW(SocketOptionValue(1).asString(), std::bad_variant_access);
}

TEST(ShutdownSocketSet, ShutReplacesWithNullUntilClosed) {
  ShutdownSocketSet set(1024);
  Pair p;
  set.add(p.s[0]);
  EXPECT_EQ(set.stateOf(p.s[0]), ShutdownSocketSet::IN_USE);
  set.shutdown(p.s[0]);
  EXPECT_EQ(set.stateOf(p.s[0]), ShutdownSocketSet::SHUT);
  struct stat st;
  // The number stays open after the shutdown, so the kernel cannot give it to an unrelated file
  // while the owner still holds it.
  ASSERT_EQ(::fstat(p.s[0].data, &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));  // /dev/null now, under the same number
  EXPECT_TRUE(closeOnExec(p.s[0].data));
  char c;
  EXPECT_EQ(::read(p.s[1].data, &c, 1), 0);  // the peer saw the shutdown
  EXPECT_EQ(set.close(p.s[0]), 0);
  EXPECT_EQ(set.stateOf(p.s[0]), ShutdownSocketSet::FREE);
  EXPECT_EQ(::fcntl(p.s[0].data, F_GETFD), -1);
  // Drops the closed number so that the destructor of Pair does not close it again.
  p.s[0] = NetworkSocket();

  // shutdownAll reaches only IN_USE; remove takes a socket out of reach.
  Pair q;
  set.add(q.s[0]);
  set.add(q.s[1]);
  set.remove(q.s[1]);
  set.shutdownAll();
  EXPECT_EQ(set.stateOf(q.s[0]), ShutdownSocketSet::SHUT);
  EXPECT_EQ(set.stateOf(q.s[1]), ShutdownSocketSet::FREE);
  ASSERT_EQ(::fstat(q.s[1].data, &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Also works from SHUT: tracking ends here, and the descriptor itself is left for Pair to close.
  set.remove(q.s[0]);

  // Nothing tracked: acts directly.
  ShutdownSocketSet none(0);
  Pair r;
  none.add(r.s[0]);
  none.shutdown(r.s[0]);
  ASSERT_EQ(::fstat(r.s[0].data, &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(none.close(r.s[0]), 0);
  r.s[0] = NetworkSocket();
  // An absurdly large size results in a capacity of 0, the same untracked mode as above, instead
  // of an exception.
  EXPECT_EQ(ShutdownSocketSet(~std::size_t(0)).capacity(), 0u);
}

TEST(ShutdownSocketSetDeathTest, ProtocolFaultsAbort) {
  ShutdownSocketSet set(64);
  Pair p;
  set.add(p.s[0]);
  EXPECT_DEATH(set.add(p.s[0]), "Check failed: sref.compare_exchange_strong\\(prevState, IN_USE\\)");
  EXPECT_DEATH(set.remove(p.s[1]), "Invalid prev state for fd");
  // The aborts above happened in child processes, so here the first socket is still tracked and
  // has to be released.
  set.remove(p.s[0]);
}

}  // namespace
}  // namespace drosk
