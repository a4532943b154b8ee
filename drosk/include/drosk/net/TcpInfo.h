// A snapshot of the kernel's statistics for one connected TCP socket,
// taken on request. Each accessor is empty when the kernel did not report
// that figure: a field counts only when the length the kernel returned
// reaches its end, so an older kernel's shorter record reads as absent
// fields, never as zeros.
//
// On Linux the record is the kernel's struct tcp_info (IPPROTO_TCP /
// TCP_INFO), kept here as raw bytes so that this header does not pull in
// either of the two clashing system definitions of it.
// Figures the record does not carry (congestion-control name, BBR model,
// buffer use) are absent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "drosk/Expected.h"
#include "drosk/net/NetOpsDispatcher.h"
#include "drosk/net/NetworkSocket.h"

namespace drosk {

class TcpInfo {
 public:
  struct LookupOptions {};

  // The congestion-control algorithms a snapshot can name. The record read
  // here carries no name, so `ccNameEnum` is always empty.
  enum class CongestionControlName : std::uint8_t { UNKNOWN = 0 };

  // Stands in for ioctl; the default answers -1 and calls nothing. The
  // lookup passes it along only.
  class IoctlDispatcher {
   public:
    static IoctlDispatcher* getDefaultInstance() noexcept;
    virtual int ioctl(int fd, unsigned long request, void* argp);
    virtual ~IoctlDispatcher() = default;
  };

  // EINVAL for no socket (no call made); the getsockopt errno otherwise.
  static Expected<TcpInfo, int> initFromFd(NetworkSocket fd, const LookupOptions& options,
                                           netops::Dispatcher& netopsDispatcher,
                                           IoctlDispatcher& ioctlDispatcher);
  static void initCcInfoFromFd(NetworkSocket, TcpInfo&, netops::Dispatcher&) noexcept {}
  static void initMemInfoFromFd(NetworkSocket, TcpInfo&, IoctlDispatcher&) noexcept {}

  std::optional<std::chrono::microseconds> minrtt() const;
  std::optional<std::chrono::microseconds> srtt() const;
  std::optional<std::uint64_t> bytesSent() const;
  std::optional<std::uint64_t> bytesReceived() const;
  std::optional<std::uint64_t> bytesRetransmitted() const;
  std::optional<std::uint64_t> bytesNotSent() const;
  std::optional<std::uint64_t> bytesAcked() const;
  std::optional<std::uint64_t> packetsSent() const;
  std::optional<std::uint64_t> packetsWithDataSent() const { return std::nullopt; }
  std::optional<std::uint64_t> packetsReceived() const;
  std::optional<std::uint64_t> packetsWithDataReceived() const { return std::nullopt; }
  std::optional<std::uint64_t> packetsRetransmitted() const;
  std::optional<std::uint64_t> packetsInFlight() const { return std::nullopt; }
  std::optional<std::uint64_t> packetsDelivered() const { return std::nullopt; }
  std::optional<std::uint64_t> packetsDeliveredWithCEMarks() const { return std::nullopt; }
  std::optional<std::uint64_t> cwndInPackets() const;
  std::optional<std::uint64_t> cwndInBytes() const;
  std::optional<std::uint64_t> mss() const;
  std::optional<std::uint64_t> ssthresh() const;
  std::optional<std::uint64_t> deliveryRateBitsPerSecond() const { return std::nullopt; }
  std::optional<std::uint64_t> deliveryRateBytesPerSecond() const { return std::nullopt; }
  std::optional<bool> deliveryRateAppLimited() const { return std::nullopt; }
  std::optional<std::string> ccNameRaw() const { return std::nullopt; }
  std::optional<CongestionControlName> ccNameEnum() const { return std::nullopt; }
  std::optional<std::string_view> ccNameEnumAsStr() const { return std::nullopt; }
  std::optional<std::uint64_t> bbrBwBitsPerSecond() const { return std::nullopt; }
  std::optional<std::uint64_t> bbrBwBytesPerSecond() const { return std::nullopt; }
  std::optional<std::chrono::microseconds> bbrMinrtt() const { return std::nullopt; }
  std::optional<std::uint64_t> bbrPacingGain() const { return std::nullopt; }
  std::optional<std::uint64_t> bbrCwndGain() const { return std::nullopt; }
  std::optional<std::uint64_t> sendBufInUseBytes() const { return sendBufInUseBytes_; }
  std::optional<std::uint64_t> recvBufInUseBytes() const { return recvBufInUseBytes_; }

  std::uint64_t bytesReturned() const noexcept { return length_; }

  // A snapshot from a caller's record bytes and returned length.
  static TcpInfo fromRecord(const void* record, std::size_t recordSize, std::uint64_t returned);

  static constexpr std::size_t kRecordCapacity = 256;

  // An empty snapshot: no field reported but a zero segment size.
  TcpInfo() noexcept : raw_{} {}

 private:
  template <class T>
  std::optional<T> field(std::size_t offset) const noexcept;

  alignas(8) unsigned char raw_[kRecordCapacity];
  std::uint64_t length_ = 0;
  std::optional<std::uint64_t> sendBufInUseBytes_;
  std::optional<std::uint64_t> recvBufInUseBytes_;
};

// The lookup an asynchronous socket uses; replaceable per socket.
class TcpInfoDispatcher {
 public:
  static TcpInfoDispatcher* getInstance() noexcept;
  virtual Expected<TcpInfo, int> initFromFd(NetworkSocket fd,
                                            const TcpInfo::LookupOptions& options,
                                            netops::Dispatcher& netopsDispatcher,
                                            TcpInfo::IoctlDispatcher& ioctlDispatcher);
  virtual ~TcpInfoDispatcher() = default;
};

}  // namespace drosk
