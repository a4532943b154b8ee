/*
 * Checks how a TCP_INFO lookup treats the length and errno that getsockopt hands back. Two tests
 * run against a stub dispatcher that serves a prepared record, so truncation and failure can be
 * chosen exactly; the last one queries real loopback sockets through the default dispatcher. The
 * logging test changes the root category's level in the process-wide registry and puts the earlier
 * level back on each run.
 */
#include "drosk/net/TcpInfo.h"

#include <gtest/gtest.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include "drosk/SocketAddress.h"
#include "drosk/String.h"
#include "drosk/logging/LogStreamProcessor.h"

namespace drosk {
namespace {

// Answers TCP_INFO with a chosen record cut to a chosen length.
class StubNetOps : public netops::Dispatcher {
 public:
  tcp_info record{};
  // Both limits how much of the record is copied out and is the length reported to the caller.
  socklen_t returned = sizeof(tcp_info);
  int calls = 0;
  int failWith = 0;  // an errno to fail the next call with
  int getsockopt(NetworkSocket, int level, int name, void* value, socklen_t* len) override {
    ++calls;
    EXPECT_EQ(level, IPPROTO_TCP);
    // A query for any other option through this dispatcher fails the test, so lookups with default
    // options may ask for TCP_INFO alone.
    EXPECT_EQ(name, TCP_INFO);
    if (failWith != 0) {
      // Reading the errno also clears it, so one setting fails exactly one call and the next
      // succeeds.
      errno = std::exchange(failWith, 0);
      return -1;
    }
    // Bytes past the chosen length are left as the caller had them, as with a kernel that knows a
    // shorter struct.
    std::memcpy(value, &record, std::min<socklen_t>(std::min(*len, returned), sizeof record));
    *len = returned;
    return 0;
  }
};

Expected<TcpInfo, int> lookup(NetworkSocket fd, netops::Dispatcher& d) {
  return TcpInfo::initFromFd(fd, {}, d, *TcpInfo::IoctlDispatcher::getDefaultInstance());
}

TEST(TcpInfo, FieldsCountOnlyWithinTheReturnedLength) {
  StubNetOps stub;
  stub.record.tcpi_rtt = 15000;
  stub.record.tcpi_snd_ssthresh = 7;
  stub.record.tcpi_snd_cwnd = 10;
  stub.record.tcpi_snd_mss = 1448;
  stub.record.tcpi_bytes_sent = 99;
  stub.record.tcpi_total_retrans = 3;

  struct Case {
    socklen_t length;
    bool srtt, ssthresh, cwnd, retrans, bytesSent;
  };
  // A field counts only when its last byte was returned. In the third case the length ends one
  // byte short of tcpi_snd_cwnd's four, so cwnd is absent while ssthresh, which lies just before
  // it, is present.
  const Case cases[] = {
      {0, false, false, false, false, false},
      {socklen_t(offsetof(tcp_info, tcpi_rtt) + 4), true, false, false, false, false},
      {socklen_t(offsetof(tcp_info, tcpi_snd_cwnd) + 3), true, true, false, false, false},
      {socklen_t(offsetof(tcp_info, tcpi_total_retrans) + 4), true, true, true, true, false},
      {sizeof(tcp_info), true, true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    stub.returned = c.length;
    auto info = lookup(NetworkSocket(3), stub);
    ASSERT_TRUE(info.hasValue());
    EXPECT_EQ(info->bytesReturned(), c.length);
    // A length too short for the MSS gives 0, not an empty optional; the 12345 fallback would
    // expose an empty one.
    const bool mssWritten = c.length >= offsetof(tcp_info, tcpi_snd_mss) + 4;
    EXPECT_EQ(info->mss().value_or(12345), mssWritten ? 1448u : 0u);  // always present
    EXPECT_EQ(info->srtt().has_value(), c.srtt);
    EXPECT_EQ(info->ssthresh().has_value(), c.ssthresh);
    EXPECT_EQ(info->cwndInPackets().has_value(), c.cwnd);
    EXPECT_EQ(info->packetsRetransmitted().has_value(), c.retrans);
    EXPECT_EQ(info->bytesSent().has_value(), c.bytesSent);
    EXPECT_FALSE(info->ccNameRaw().has_value());
    EXPECT_FALSE(info->ccNameEnum().has_value());
    EXPECT_FALSE(info->ccNameEnumAsStr().has_value());
    EXPECT_FALSE(info->sendBufInUseBytes().has_value());
  }
  // The last case left the stub returning the whole record. The window in bytes is packets times
  // MSS: 10 * 1448 = 14480.
  auto full = lookup(NetworkSocket(3), stub);
  EXPECT_EQ(full->srtt()->count(), 15000);
  EXPECT_EQ(*full->cwndInPackets(), 10u);
  EXPECT_EQ(*full->cwndInBytes(), 14480u);

  // A default-constructed socket is refused with EINVAL before getsockopt is reached, hence the
  // unchanged call count.
  const int before = stub.calls;
  auto none = lookup(NetworkSocket(), stub);
  ASSERT_TRUE(none.hasError());
  EXPECT_EQ(none.error(), EINVAL);
  EXPECT_EQ(stub.calls, before);
}

// A failed lookup gives the call's errno, says so at verbose level 4 only,
// and leaves the dispatcher fit for the next lookup.
TEST(TcpInfo, FailedLookupReportsItsErrnoAndLogsAtLevelFour) {
  auto& registry = LoggerRegistry::get();
  const LogLevel before = registry.getCategory("")->getLevel();
  StubNetOps stub;
  stub.record.tcpi_snd_mss = 536;
  const auto run = [&](LogLevel level) {
    registry.setLevel("", level, false);
    ::testing::internal::CaptureStderr();
    stub.failWith = ENOPROTOOPT;
    auto info = lookup(NetworkSocket(3), stub);
    registry.setLevel("", before, false);
    const std::string text = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(info.hasError() ? info.error() : 0, ENOPROTOOPT);
    auto again = lookup(NetworkSocket(3), stub);
    // This second lookup succeeds on the same stub, showing that the failure left nothing behind.
    EXPECT_EQ(again.hasValue() ? again->mss() : std::nullopt, 536u);
    return text;
  };
  const std::string at4 = run(logging::verboseLevel(4));
  // Matching from the bracket that closes the log prefix to the newline pins the whole message
  // text.
  EXPECT_NE(at4.find("] Error calling getsockopt(): " + errnoStr(ENOPROTOOPT) + "\n"), std::string::npos) << at4;
  EXPECT_EQ(run(logging::verboseLevel(3)), "");
  EXPECT_EQ(run(LogLevel::INFO), "");
}

TEST(TcpInfo, RealLoopbackConnection) {
  auto* d = netops::Dispatcher::getDefaultInstance();
  const int l = netops::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_storage ss;
  // Port 0 lets the kernel pick a free port, which is read back below for the connect.
  socklen_t len = SocketAddress("127.0.0.1", 0).getAddress(&ss);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&ss), len), 0);
  ASSERT_EQ(::listen(l, 1), 0);
  SocketAddress bound;
  bound.setFromLocalAddress(NetworkSocket(l));
  const int c = netops::socket(AF_INET, SOCK_STREAM, 0);
  len = bound.getAddress(&ss);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&ss), len), 0);
  const NetworkSocket a = netops::accept(NetworkSocket(l), nullptr, nullptr);
  ASSERT_EQ(::send(c, "hello", 5, 0), 5);
  char buf[5];
  // Once the peer has read all five bytes they have certainly been transmitted, so the count of
  // bytes sent is settled before the lookup.
  ASSERT_EQ(::recv(a.data, buf, 5, MSG_WAITALL), 5);

  auto info = TcpInfoDispatcher::getInstance()->initFromFd(
      NetworkSocket(c), {}, *d, *TcpInfo::IoctlDispatcher::getDefaultInstance());
  ASSERT_TRUE(info.hasValue());
  EXPECT_EQ(info->bytesSent().value_or(0), 5u);
  EXPECT_GT(info->mss().value_or(0), 0u);
  EXPECT_TRUE(info->srtt().has_value());

  // Not a TCP socket: the kernel's error comes back.
  const int udp = netops::socket(AF_INET, SOCK_DGRAM, 0);
  auto bad = lookup(NetworkSocket(udp), *d);
  ASSERT_TRUE(bad.hasError());
  EXPECT_EQ(bad.error(), EOPNOTSUPP);
  for (int fd : {udp, a.data, c, l}) ::close(fd);
}

}  // namespace
}  // namespace drosk
