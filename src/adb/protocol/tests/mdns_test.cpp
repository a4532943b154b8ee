// mDNS browsing against a responder on loopback (never the network).
#include "adb/protocol/mdns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qlix_lib::adb::protocol {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Appends v high byte first, the byte order DNS uses on the wire: 0x8400 becomes 84 00.
void u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

// Turns a dotted name into length-prefixed DNS labels closed by the zero-length root label:
// "h.local" becomes 01 h 05 local 00. Labels must be non-empty and at most 63 bytes, because a
// zero length ends a name and a length byte with its top two bits set marks a pointer. An empty
// string gives the root label alone.
std::string name(std::string_view dotted) {
  std::string out;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string_view::npos) dot = dotted.size();
    out.push_back(static_cast<char>(dot - start));
    out.append(dotted.substr(start, dot - start));
    start = dot + 1;
  }
  out.push_back('\0');
  return out;
}

// The owner must already be in wire form: the output of name() or a two-byte pointer.
std::string record(const std::string& owner, std::uint16_t type, const std::string& rdata) {
  std::string out = owner;
  u16(out, type);
  u16(out, 0x8001);  // IN with the cache-flush bit
  // The TTL is a 32-bit field, so it takes two writes; 0 then 120 means 120 seconds.
  u16(out, 0);
  u16(out, 120);
  u16(out, static_cast<std::uint16_t>(rdata.size()));
  return out + rdata;
}

// A response: PTR in the answers, SRV/A/AAAA as additional records, the
// instance name compressed against the PTR target.
std::string response(std::uint16_t id, const std::string& instance_label, std::string_view type, std::string_view host,
                     std::uint16_t port) {
  std::string msg;
  u16(msg, id);
  // Sets the response bit (0x8000) and the authoritative bit (0x0400).
  u16(msg, 0x8400);
  u16(msg, 0);
  u16(msg, 1);
  u16(msg, 0);
  // Must equal the number of records appended after the PTR: SRV, TXT, A and AAAA.
  u16(msg, 4);
  std::string type_name = name(type);
  size_t type_at = msg.size();
  // The empty rdata leaves a zero length in the last two bytes; they are replaced once the real
  // rdata has been built.
  msg += record(type_name, 12, "");
  // PTR rdata: the instance label, then a pointer back to the type name.
  std::string ptr_rdata = std::string(1, static_cast<char>(instance_label.size())) + instance_label;
  // A compression pointer is two set bits followed by a 14-bit offset from the start of the
  // message. The type name follows the 12-byte header, so this gives C0 0C.
  ptr_rdata += static_cast<char>(0xC0 | (type_at >> 8));
  ptr_rdata += static_cast<char>(type_at & 0xFF);
  msg.resize(msg.size() - 2);  // rewrite the rdata length
  u16(msg, static_cast<std::uint16_t>(ptr_rdata.size()));
  // For "_adb._tcp.local" this is 12 header bytes + 17 name bytes + 10 fixed record bytes = 39, so
  // the pointer to the instance is C0 27.
  size_t instance_at = msg.size();
  msg += ptr_rdata;
  std::string instance_ref;
  instance_ref += static_cast<char>(0xC0 | (instance_at >> 8));
  instance_ref += static_cast<char>(instance_at & 0xFF);
  std::string srv;
  // SRV rdata starts with priority and weight, both zero here, ahead of the port and the target
  // host.
  u16(srv, 0);
  u16(srv, 0);
  u16(srv, port);
  srv += name(host);
  msg += record(instance_ref, 33, srv);
  msg += record(instance_ref, 16, "\x09txtvers=1"s);
  msg += record(name(host), 1, "\xc0\xa8\x01\x14"s);
  // An IPv6 address needs 16 bytes: 2 + 13 zeros + 1 spells fe80::1.
  msg += record(name(host), 28, "\xfe\x80"s + std::string(13, '\0') + "\x01"s);
  return msg;
}

// Answers each query it receives on loopback with the given packets.
class Responder {
 public:
  explicit Responder(std::function<std::vector<std::string>(std::uint16_t id)> answers) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    // Binding to port 0 let the kernel choose, so the real port is known only after getsockname.
    port_ = ntohs(sa.sin_port);
    // Started last, because serve() uses fd_ from its first pass.
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~Responder() {
    thread_.request_stop();
    // Joined before the socket is closed, so serve() never polls a closed descriptor.
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int queries() const { return queries_; }
  // Written by the serving thread before it raises queries_; read queries() first to see the
  // finished string.
  std::string last_query;

 private:
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout bounds how long a stop request goes unnoticed while no query arrives.
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Shorter than a DNS header, so there is no complete query to answer.
      if (n < 12) continue;
      last_query.assign(buf, static_cast<size_t>(n));
      ++queries_;
      // The id is big-endian. The unsigned casts keep a byte such as 0x90 from being sign-extended
      // into the high bits.
      std::uint16_t id = static_cast<std::uint16_t>((static_cast<unsigned char>(buf[0]) << 8) |
                                                    static_cast<unsigned char>(buf[1]));
      for (const std::string& a : answers_(id)) {
        ::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }
  std::function<std::vector<std::string>(std::uint16_t)> answers_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> queries_{0};
  std::jthread thread_;
};

TEST(AdbProtocolMdns, QueryAsksForTheThreeServices) {
  std::string q = encode_mdns_query(0x1234);
  // Id 0x1234, zero flags, three questions. The s suffix matters: a plain literal would end at its
  // first zero byte.
  EXPECT_EQ(q.substr(0, 6), "\x12\x34\0\0\0\x03"s);
  EXPECT_NE(q.find("\x10_adb-tls-connect\x04_tcp\x05local\0\0\x0c\0\x01"s), std::string::npos);
  EXPECT_NE(q.find("\x10_adb-tls-pairing\x04_tcp"s), std::string::npos);
  EXPECT_NE(q.find("\x04_adb\x04_tcp\x05local\0"s), std::string::npos);
}

TEST(AdbProtocolMdns, ParsesCompressedResponses) {
  auto services = parse_mdns_response(response(7, "adb-ZT01-x", "_adb-tls-connect._tcp.local", "Zelt.local", 40001), 7);
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].instance, "adb-ZT01-x._adb-tls-connect._tcp.local");
  EXPECT_EQ(services[0].service_type, "_adb-tls-connect._tcp.local");
  EXPECT_EQ(services[0].host, "Zelt.local");
  EXPECT_EQ(services[0].port, 40001);
  EXPECT_EQ(services[0].addresses, (std::vector<std::string>{"192.168.1.20", "fe80::1"}));

  // Other ids, queries, other service types, and broken packets give nothing.
  std::string ok = response(7, "a", "_adb._tcp.local", "h.local", 5555);
  EXPECT_TRUE(parse_mdns_response(ok, 8).empty());
  EXPECT_TRUE(parse_mdns_response(response(7, "a", "_http._tcp.local", "h.local", 80), 7).empty());
  std::string query = ok;
  // Clears the flags byte 0x84 and with it the response bit, which turns the packet into a query.
  query[2] = 0;
  EXPECT_TRUE(parse_mdns_response(query, 7).empty());
  // Cuts the packet at every length, so the parser meets an end inside each field; a late cut may
  // still yield the one service.
  for (size_t cut = 0; cut < ok.size(); ++cut) {
    auto partial = parse_mdns_response(ok.substr(0, cut), 7);
    EXPECT_LE(partial.size(), 1u);
  }
  // A name pointer that points at itself must not loop.
  std::string loop = "\0\x07\x84\0\0\0\0\x01\0\0\0\0"s + "\xc0\x0c"s + "\0\x0c\0\x01\0\0\0\0\0\x02\xc0\x0c"s;
  // The owner name sits at offset 12, right after the header, and its C0 0C points to offset 12.
  EXPECT_TRUE(parse_mdns_response(loop, 7).empty());
}

TEST(AdbProtocolMdns, BrowseCollectsAnswersWithinTheWindow) {
  // The first two packets must be dropped, one as malformed and one for its foreign id, without
  // ending the browse before the two valid ones.
  Responder responder([](std::uint16_t id) {
    return std::vector<std::string>{
        "garbage",
        response(static_cast<std::uint16_t>(id + 1), "wrong-id", "_adb._tcp.local", "x.local", 1),
        response(id, "adb-ZT01-x", "_adb-tls-connect._tcp.local", "Zelt.local", 40001),
        response(id, "adb-ZT01-x", "_adb-tls-pairing._tcp.local", "Zelt.local", 40002),
    };
  });
  MdnsOptions options;
  options.target = SocketAddress{{127, 0, 0, 1}, responder.port()};
  auto start = std::chrono::steady_clock::now();
  auto found = browse_adb_services(options);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(responder.queries(), 1);
  // The id has a fixed width, so a query's size does not depend on it.
  EXPECT_EQ(responder.last_query.size(), encode_mdns_query(1).size());
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].service_type, "_adb-tls-connect._tcp.local");
  EXPECT_EQ((*found)[1].port, 40002);
  // Answers do not end the browse early: it listens for its whole window, and the upper bound
  // catches a window that restarts or overruns.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 400ms);
}

TEST(AdbProtocolMdns, SilenceEndsAfterTheWindow) {
  Responder quiet([](std::uint16_t) { return std::vector<std::string>{}; });
  MdnsOptions options;
  options.target = SocketAddress{{127, 0, 0, 1}, quiet.port()};
  auto browser = MdnsBrowser::create(options);
  ASSERT_TRUE(browser);
  ASSERT_TRUE(browser->start());
  auto none = browser->next(50ms);
  ASSERT_TRUE(none);
  // A quiet interval is a success holding no service, unlike the error that next() returns after
  // shutdown.
  EXPECT_FALSE(none->has_value());
  browser->shutdown();
  EXPECT_FALSE(browser->next(50ms));  // closed
}

}  // namespace
}  // namespace qlix_lib::adb::protocol
