/*
 * Checks how socket addresses are built from text, paths, raw structures and open sockets, and how
 * they are read back, compared and converted. Most tests set an address one way and read it
 * through several accessors, so that family, port, size and text must agree. Failures are checked
 * for their message or exception type, and in several places for leaving the earlier address
 * unchanged. Lengths get special care because, for Unix addresses, the length decides what the
 * bytes mean.
 */
#include "drosk/SocketAddress.h"

#include <gtest/gtest.h>

#include "../MessageOf.h"
#include <unistd.h>

#include <cstring>
#include <string>
#include <system_error>
#include <variant>

#include "drosk/net/NetOpsDispatcher.h"

namespace drosk {
namespace {

using testing_support::messageOf;

TEST(SocketAddress, FromTextAndDescribe) {
  struct Case {
    const char* text;
    int family;
    std::uint16_t port;
    const char* describe;
  };
  // The third row has no brackets: the last colon separates the port, so "::1:443" is host ::1
  // with port 443, and the description adds the brackets.
  const Case cases[] = {
      {"127.0.0.1:8080", AF_INET, 8080, "127.0.0.1:8080"},
      {"[::1]:443", AF_INET6, 443, "[::1]:443"},
      {"::1:443", AF_INET6, 443, "[::1]:443"},
      {"[::ffff:1.2.3.4]:0", AF_INET6, 0, "[::ffff:1.2.3.4]:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SocketAddress a;
    a.setFromIpPort(StringPiece(c.text));
    EXPECT_EQ(a.getFamily(), c.family);
    EXPECT_EQ(a.getPort(), c.port);
    EXPECT_EQ(a.describe(), c.describe);
    // These are the sizes of sockaddr_in and sockaddr_in6.
    EXPECT_EQ(a.getActualSize(), c.family == AF_INET ? 16u : 28u);
  }
  SocketAddress a("127.0.0.1", 8080);
  EXPECT_EQ(a.describe(), "127.0.0.1:8080");
  EXPECT_EQ(SocketAddress().describe(), "<uninitialized address>");
}

TEST(SocketAddress, ResolverRules) {
  SocketAddress a;
  a.setFromIpPort("10.0.0.1", 1);
  // Kept to show that a failed lookup does not leave a half-changed address.
  const SocketAddress before = a;
  // Numeric only: a name fails with the resolver's text, and nothing changes.
  try {
    a.setFromIpPort("localhost", 80);
    FAIL() << "no exception";
  } catch (const std::system_error& e) {
    const std::string what = e.what();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(what.rfind("Failed to resolve address for 'localhost': ", 0), 0u) << what;
    EXPECT_NE(what.find("(error=" + std::to_string(e.code().value()) + ")"), std::string::npos);
  }
  EXPECT_EQ(a, before);
  // With name lookup, localhost comes from /etc/hosts.
  a.setFromHostPort("localhost", 80);
  EXPECT_TRUE(a.isLoopbackAddress());
  EXPECT_EQ(a.getPort(), 80);

  EXPECT_EQ(messageOf([&] { a.setFromIpPort(StringPiece("1.2.3.4")); }),
            "expected a host and port string of the form \"<host>:<port>\"");
  // The port must be numeric as well: a service name is refused.
  EXPECT_THROW(a.setFromIpPort(StringPiece("1.2.3.4:http")), std::system_error);
  // A bare port stands for the wildcard address, while text with a host part, as further down,
  // keeps that host.
  a.setFromLocalIpPort("8080");
  EXPECT_EQ(a.getPort(), 8080);
  EXPECT_TRUE(a.getIPAddress().asV4().isZero() || a.getIPAddress().asV6().isZero());
  a.setFromLocalIpPort("127.0.0.1:9");
  EXPECT_EQ(a.describe(), "127.0.0.1:9");
}

TEST(SocketAddress, UnixPaths) {
  SocketAddress a;
  const std::string longest(SocketAddress::kMaxPathLength, 'p');
  a.setFromPath(longest);
  EXPECT_EQ(a.getPath(), longest);
  // Two bytes for the family plus the path itself; no terminating NUL is counted.
  EXPECT_EQ(a.getActualSize(), socklen_t(longest.size() + 2));
  EXPECT_EQ(messageOf([&] { a.setFromPath(longest + "p"); }),
            "socket path too large to fit into sockaddr_un");
  // The path that is one byte too long was refused before the old one was given up.
  EXPECT_EQ(a.getPath(), longest);

  a.setFromPath("/tmp/x.sock");
  EXPECT_EQ(a.describe(), "/tmp/x.sock");
  EXPECT_TRUE(a.isLoopbackAddress());
  EXPECT_EQ(messageOf([&] { a.getPort(); }), "SocketAddress::getPort() called on non-IP address");
  EXPECT_THROW(a.getIPAddress(), InvalidAddressFamilyException);

  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  SocketAddress anon;
  // A length of 2 covers the family field alone, which is what marks the address as anonymous.
  anon.setFromSockaddr(&un, 2);
  EXPECT_EQ(anon.describe(), "<anonymous unix address>");
  EXPECT_EQ(anon.getPath(), "");
  // Anonymous addresses carry nothing to identify them, so one is not even equal to itself. Code
  // that searches by equality will not find it.
  EXPECT_FALSE(anon == anon);

  std::memcpy(un.sun_path, "\0abs", 4);
  SocketAddress abstract;
  // Length 6 is the family plus four path bytes. The leading NUL makes the name abstract, and the
  // NUL belongs to the name.
  abstract.setFromSockaddr(&un, 6);
  EXPECT_EQ(abstract.describe(), "<abstract unix address>");
  // The explicit length is needed, as a string built from the bare literal would end at the first
  // NUL and be empty.
  EXPECT_EQ(abstract.getPath(), std::string("\0abs", 4));

  // A named path stops at its NUL.
  std::memcpy(un.sun_path, "ab\0cd", 5);
  SocketAddress named;
  // Length 7 offers five path bytes, but the name ends after "ab", so the stored size shrinks to 2
  // + 2 = 4.
  named.setFromSockaddr(reinterpret_cast<const sockaddr*>(&un), 7);
  EXPECT_EQ(named.getActualSize(), 4u);
  EXPECT_EQ(named.getPath(), "ab");
  EXPECT_THROW(named.setFromSockaddr(&un, sizeof(sockaddr_un) + 1), std::invalid_argument);
  // Without a length, a Unix address is refused: the cases above show that the structure alone
  // does not tell which kind it is.
  EXPECT_THROW(named.setFromSockaddr(reinterpret_cast<const sockaddr*>(&un)), std::invalid_argument);

  SocketAddress ip("1.2.3.4", 5);
  EXPECT_THROW(ip.updateUnixAddressLength(4), std::bad_variant_access);
  EXPECT_EQ(messageOf([&] { ip.getPath(); }),
            "SocketAddress: attempting to get path for a non-Unix address");
}

TEST(SocketAddress, AUnixAddressMovesAsItCopies) {
  SocketAddress source;
  source.setFromPath("/tmp/moved.sock");
  SocketAddress moved(std::move(source));
  EXPECT_EQ(moved.getPath(), "/tmp/moved.sock");
  // Code may rely on this: a moved-from Unix address keeps its family and path instead of becoming
  // empty.
  EXPECT_EQ(source.getFamily(), AF_UNIX);  // NOLINT(bugprone-use-after-move): moving keeps the source
  EXPECT_EQ(source.getPath(), "/tmp/moved.sock");
  EXPECT_EQ(source, moved);

  SocketAddress target("1.2.3.4", 5);
  target = std::move(source);
  EXPECT_EQ(target.getPath(), "/tmp/moved.sock");
  EXPECT_EQ(source.getPath(), "/tmp/moved.sock");
  // Assigning an IP address over it frees the path.
  source = SocketAddress("5.6.7.8", 9);
  EXPECT_EQ(source.describe(), "5.6.7.8:9");
  // The target still has its path after the source was overwritten, so the two do not share
  // storage.
  EXPECT_EQ(target.getPath(), "/tmp/moved.sock");
}

TEST(SocketAddress, RawStructures) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(7);
  in.sin_addr.s_addr = htonl(0x7f000001);
  SocketAddress a;
  // One byte short of the 16 that a sockaddr_in takes.
  EXPECT_EQ(messageOf([&] { a.setFromSockaddr(reinterpret_cast<sockaddr*>(&in), 15); }),
            "SocketAddress::setFromSockaddr() called with length too short for a sockaddr_in");
  a.setFromSockaddr(reinterpret_cast<sockaddr*>(&in), 16);
  EXPECT_EQ(a.describe(), "127.0.0.1:7");
  EXPECT_EQ(SocketAddress::getPortFrom(reinterpret_cast<sockaddr*>(&in)), 7);

  sockaddr_storage ss;
  ASSERT_EQ(a.getAddress(&ss), 16u);
  // The whole structure is compared, padding included, which works because in was
  // zero-initialised.
  EXPECT_EQ(std::memcmp(&ss, &in, sizeof in), 0);
  EXPECT_THROW(SocketAddress().getAddress(&ss), std::bad_variant_access);

  sockaddr bad{};
  bad.sa_family = AF_APPLETALK;
  EXPECT_EQ(messageOf([&] { a.setFromSockaddr(&bad, sizeof bad); }),
            "SocketAddress::setFromSockaddr() called with unsupported address type");
  // The overload without a length adds the family number to its message; the one above does not.
  EXPECT_EQ(messageOf([&] { a.setFromSockaddr(&bad); }),
            "SocketAddress::setFromSockaddr() called with unsupported address type " +
                std::to_string(AF_APPLETALK));
  EXPECT_STREQ(SocketAddress::getFamilyNameFrom(&bad, "other"), "other");
  EXPECT_EQ(a.describe(), "127.0.0.1:7");  // unchanged by the failures
}

TEST(SocketAddress, TextBuffers) {
  const SocketAddress a("192.168.1.1", 1);
  char buf[5];
  a.getAddressStr(buf, sizeof buf);
  // Five bytes hold four characters and the terminator, so the text is cut to "192." and not
  // refused.
  EXPECT_STREQ(buf, "192.");
  // A zero-length buffer has no room for the terminator: refused, not written.
  buf[0] = 'x';
  EXPECT_THROW(a.getAddressStr(buf, 0), std::invalid_argument);
  EXPECT_EQ(buf[0], 'x');
  // Each of the eight groups is written with four digits, without the "::" shortening.
  EXPECT_EQ(SocketAddress("::1", 0).getFullyQualified(), "0000:0000:0000:0000:0000:0000:0000:0001");
  EXPECT_EQ(SocketAddress("127.0.0.1", 0).getIpString(NI_NUMERICHOST), "127.0.0.1");
  EXPECT_EQ(messageOf([] { SocketAddress().getAddressStr(); }),
            "Can't get address str for non ip address");
}

TEST(SocketAddress, OrderEqualityHash) {
  const SocketAddress v6("::1", 80), v4("127.0.0.1", 80), mapped("::ffff:127.0.0.1", 80);
  EXPECT_TRUE(v4 < v6);  // by family first
  // An IPv4-mapped address differs from the plain IPv4 one until it is converted, even with the
  // same port.
  EXPECT_FALSE(v4 == mapped);
  EXPECT_TRUE(SocketAddress("10.0.0.2", 79) < SocketAddress("10.0.0.1", 80));  // port first
  EXPECT_TRUE(SocketAddress() == SocketAddress());
  // Uninitialized addresses can be tested for equality but have no order, so comparing two of them
  // in a sorted container would throw.
  EXPECT_THROW((void)(SocketAddress() < SocketAddress()), std::invalid_argument);
  EXPECT_EQ(SocketAddress("10.0.0.1", 80).hash(), SocketAddress("10.0.0.1", 80).hash());
  EXPECT_NE(SocketAddress("10.0.0.1", 80).hash(), SocketAddress("10.0.0.1", 81).hash());
  SocketAddress p1, p2;
  p1.setFromPath("/a");
  p2.setFromPath("/b");
  EXPECT_TRUE(p1 < p2);
  EXPECT_NE(p1.hash(), p2.hash());
  EXPECT_TRUE(p1 < v4);  // AF_UNIX sorts before AF_INET

  const SocketAddress x("10.1.2.3", 1), y("10.1.9.9", 2);
  EXPECT_TRUE(x.prefixMatch(y, 16));
  // The third bytes are 2 (00000010) and 9 (00001001). Their first four bits agree, so 16 + 4 = 20
  // bits match and the 21st differs.
  EXPECT_TRUE(x.prefixMatch(y, 20));
  EXPECT_FALSE(x.prefixMatch(y, 21));
  // More than 32 bits is no valid IPv4 prefix, so even an address compared with itself does not
  // match.
  EXPECT_FALSE(x.prefixMatch(x, 33));
  // Different families do not match, not even with a prefix of zero bits.
  EXPECT_FALSE(x.prefixMatch(v6, 0));

  SocketAddress m = mapped;
  EXPECT_TRUE(m.tryConvertToIPv4());
  // The port survives the conversion, since equality covers it too; the way back to the mapped
  // form restores the original.
  EXPECT_EQ(m, v4);
  EXPECT_TRUE(m.mapToIPv6());
  EXPECT_EQ(m, mapped);
  SocketAddress plain = v6;
  EXPECT_EQ(messageOf([&] { plain.convertToIPv4(); }),
            "convertToIPv4() called on an address that is not an IPv4-mapped address");
}

TEST(SocketAddress, FromOpenSocket) {
  const int l = netops::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(l, 0);
  SocketAddress any("127.0.0.1", 0);
  sockaddr_storage ss;
  const socklen_t len = any.getAddress(&ss);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&ss), len), 0);
  SocketAddress local;
  local.setFromLocalAddress(NetworkSocket(l));
  EXPECT_EQ(local.getAddressStr(), "127.0.0.1");
  // The bind asked for port 0, so a nonzero value here is the one the kernel chose.
  EXPECT_NE(local.getPort(), 0);
  try {
    // The socket is bound but not connected, so the kernel's ENOTCONN must reach the caller as the
    // exception's code.
    local.setFromPeerAddress(NetworkSocket(l));
    FAIL() << "an unconnected socket has no peer";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOTCONN);
  }
  ::close(l);
}

}  // namespace
}  // namespace drosk
