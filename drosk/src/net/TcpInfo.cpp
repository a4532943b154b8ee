/*
 * Takes a snapshot of the kernel's TCP statistics for a socket and serves single values from it.
 * The bytes come either from getsockopt(TCP_INFO) or from a record the caller already holds; both
 * paths fill raw_ and set length_ to the number of bytes that count as reported. Apart from mss(),
 * the accessors go through field(), which answers nullopt for a value beyond length_, so a kernel
 * that knows fewer fields yields missing values, not zeros. The dispatcher at the end forwards to
 * the same socket path through an object.
 */
#include "drosk/net/TcpInfo.h"

#include <linux/tcp.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstring>

#include <cerrno>

#include "drosk/String.h"
#include "drosk/logging/LogStreamProcessor.h"
#include "drosk/system/MakeAtLoad.h"

namespace drosk {

TcpInfo::IoctlDispatcher* TcpInfo::IoctlDispatcher::getDefaultInstance() noexcept {
  static IoctlDispatcher instance;
  return &instance;
}
DROSK_MAKE_AT_LOAD(TcpInfo::IoctlDispatcher::getDefaultInstance());

int TcpInfo::IoctlDispatcher::ioctl(int, unsigned long, void*) { return -1; }

static_assert(sizeof(tcp_info) <= TcpInfo::kRecordCapacity);

// The whole field must fit: with length_ 100, a 4-byte field at offset 96 is returned, one at
// offset 98 is not. Copying the bytes out avoids reading raw_ through a pointer of another type.
template <class T>
std::optional<T> TcpInfo::field(std::size_t offset) const noexcept {
  if (offset + sizeof(T) > length_) return std::nullopt;
  T v;
  std::memcpy(&v, raw_ + offset, sizeof v);
  return v;
}

#define DROSK_TCPI(name) field<decltype(tcp_info::name)>(offsetof(tcp_info, name))

Expected<TcpInfo, int> TcpInfo::initFromFd(NetworkSocket fd, const LookupOptions&,
                                           netops::Dispatcher& netopsDispatcher,
                                           IoctlDispatcher&) {
  if (fd == NetworkSocket()) return makeUnexpected(EINVAL);
  TcpInfo info;
  // In and out: getsockopt takes the room available and writes back how much it filled, which may
  // be less on an older kernel.
  socklen_t len = sizeof(tcp_info);
  if (netopsDispatcher.getsockopt(fd, IPPROTO_TCP, TCP_INFO, info.raw_, &len) < 0) {
    // Saved first, since logging may change errno.
    const int err = errno;
    DROSK_VLOG(4) << "Error calling getsockopt(): " << errnoStr(err);
    return makeUnexpected(err);
  }
  info.length_ = std::min<std::uint64_t>(len, sizeof(tcp_info));
  return info;
}

// The record must have recordSize readable bytes. The returned count limits only what counts as
// reported: a 100-byte record with returned 60 is copied whole, yet field() finds nothing that
// ends past byte 60.
TcpInfo TcpInfo::fromRecord(const void* record, std::size_t recordSize, std::uint64_t returned) {
  TcpInfo info;
  const std::size_t n = std::min(recordSize, sizeof(tcp_info));
  std::memcpy(info.raw_, record, n);
  info.length_ = std::min<std::uint64_t>(returned, n);
  return info;
}

std::optional<std::chrono::microseconds> TcpInfo::minrtt() const {
  auto v = DROSK_TCPI(tcpi_min_rtt);
  if (!v) return std::nullopt;
  return std::chrono::microseconds(*v);
}
// The kernel reports the smoothed round-trip time in microseconds.
std::optional<std::chrono::microseconds> TcpInfo::srtt() const {
  auto v = DROSK_TCPI(tcpi_rtt);
  if (!v) return std::nullopt;
  return std::chrono::microseconds(*v);
}
std::optional<std::uint64_t> TcpInfo::bytesSent() const { return DROSK_TCPI(tcpi_bytes_sent); }
std::optional<std::uint64_t> TcpInfo::bytesReceived() const {
  return DROSK_TCPI(tcpi_bytes_received);
}
std::optional<std::uint64_t> TcpInfo::bytesRetransmitted() const {
  return DROSK_TCPI(tcpi_bytes_retrans);
}
std::optional<std::uint64_t> TcpInfo::bytesNotSent() const {
  return DROSK_TCPI(tcpi_notsent_bytes);
}
std::optional<std::uint64_t> TcpInfo::bytesAcked() const { return DROSK_TCPI(tcpi_bytes_acked); }
std::optional<std::uint64_t> TcpInfo::packetsSent() const { return DROSK_TCPI(tcpi_segs_out); }
std::optional<std::uint64_t> TcpInfo::packetsReceived() const { return DROSK_TCPI(tcpi_segs_in); }
std::optional<std::uint64_t> TcpInfo::packetsRetransmitted() const {
  return DROSK_TCPI(tcpi_total_retrans);
}
std::optional<std::uint64_t> TcpInfo::cwndInPackets() const { return DROSK_TCPI(tcpi_snd_cwnd); }
std::optional<std::uint64_t> TcpInfo::cwndInBytes() const {
  auto cwnd = DROSK_TCPI(tcpi_snd_cwnd);
  auto mss = DROSK_TCPI(tcpi_snd_mss);
  if (!cwnd || !mss) return std::nullopt;
  // Widened before multiplying so that the product cannot wrap at 32 bits; 10 segments of 1448
  // bytes give 14480.
  return std::uint64_t(*cwnd) * *mss;
}
// Reported even from an empty record (as 0): the record is zero-filled.
std::optional<std::uint64_t> TcpInfo::mss() const {
  std::uint32_t v;
  std::memcpy(&v, raw_ + offsetof(tcp_info, tcpi_snd_mss), sizeof v);
  return v;
}
std::optional<std::uint64_t> TcpInfo::ssthresh() const { return DROSK_TCPI(tcpi_snd_ssthresh); }

#undef DROSK_TCPI

TcpInfoDispatcher* TcpInfoDispatcher::getInstance() noexcept {
  static TcpInfoDispatcher instance;
  return &instance;
}
DROSK_MAKE_AT_LOAD(TcpInfoDispatcher::getInstance());

Expected<TcpInfo, int> TcpInfoDispatcher::initFromFd(NetworkSocket fd,
                                                     const TcpInfo::LookupOptions& options,
                                                     netops::Dispatcher& netopsDispatcher,
                                                     TcpInfo::IoctlDispatcher& ioctlDispatcher) {
  return TcpInfo::initFromFd(fd, options, netopsDispatcher, ioctlDispatcher);
}

}  // namespace drosk
