// IP addresses as values: IPv4, IPv6 (with a 16-bit scope) and a holder of
// either or nothing. Parsing and printing of the standard text forms, raw
// bytes and system structures, range predicates, masks and subnet tests,
// CIDR networks, a total order and hashes that agree with equality (an
// IPv4-mapped IPv6 address equals and hashes as its IPv4 form).
//
// Failures: IPAddressFormatException for bad input, its subclass
// InvalidAddressFamilyException for a wrong family; the try-forms return an
// Expected with a code instead and never throw for bad input. A failed
// operation changes nothing. All types are plain values, safe to share
// read-only between threads.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "drosk/Expected.h"
#include "drosk/Range.h"

namespace drosk {

class IPAddress;
class IPAddressV4;
class IPAddressV6;
class MacAddress;

using ByteRange = Range<const unsigned char*>;

class IPAddressFormatException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class InvalidAddressFamilyException : public IPAddressFormatException {
 public:
  explicit InvalidAddressFamilyException(const std::string& msg)
      : IPAddressFormatException(msg) {}
  // "Address family <name> is not AF_INET or AF_INET6"
  explicit InvalidAddressFamilyException(sa_family_t family);
};

enum class IPAddressFormatError : std::uint8_t { BAD_ADDRESS = 0, UNKNOWN_FAMILY = 1, NO_SOCKADDR = 2 };

enum class CIDRNetworkError : std::uint8_t {
  BAD_DEFAULT_CIDR = 0,
  BAD_IP_SLASH_CIDR = 1,
  BAD_IP = 2,
  BAD_CIDR = 3,
  CIDR_TOO_LARGE = 4,
};

using CIDRNetwork = std::pair<IPAddress, std::uint8_t>;
using CIDRNetworkV4 = std::pair<IPAddressV4, std::uint8_t>;
using CIDRNetworkV6 = std::pair<IPAddressV6, std::uint8_t>;

namespace detail {
// "AF_UNSPEC", "AF_UNIX", "AF_INET", "AF_INET6", else "sa_family_t(N)".
std::string familyNameStr(sa_family_t family);
std::string familyNameStrDefault(sa_family_t family);

struct Bytes {
  // Lowercase hexadecimal, two digits a byte, no separators.
  static std::string toHex(const unsigned char* p, std::size_t n);
  // The common leading bits of two masked byte arrays of N (4 or 16)
  // bytes. Bytes equal in both are copied whole even past the returned
  // length; mask the result for a clean network. Throws
  // std::invalid_argument for a mask length above 8N.
  template <std::size_t N>
  static std::pair<std::array<std::uint8_t, N>, std::uint8_t> longestCommonPrefix(
      const std::array<std::uint8_t, N>& a, std::uint8_t aMask,
      const std::array<std::uint8_t, N>& b, std::uint8_t bMask);
};
}  // namespace detail

class IPAddressV4 {
 public:
  using ByteArray4 = std::array<std::uint8_t, 4>;
  static constexpr std::size_t kBitCount = 32;

  IPAddressV4() noexcept : addr_{} {}
  explicit IPAddressV4(const ByteArray4& bytes) noexcept : addr_(bytes) {}
  explicit IPAddressV4(const in_addr& src) noexcept;
  explicit IPAddressV4(StringPiece text);  // throws "Invalid IPv4 address '…'"

  static Expected<IPAddressV4, IPAddressFormatError> tryFromString(StringPiece text) noexcept;
  static bool validate(StringPiece text) noexcept { return tryFromString(text).hasValue(); }
  static IPAddressV4 fromBinary(ByteRange bytes);
  static Expected<IPAddressV4, IPAddressFormatError> tryFromBinary(ByteRange bytes) noexcept;
  static IPAddressV4 fromLong(std::uint32_t networkOrder) noexcept;
  static IPAddressV4 fromLongHBO(std::uint32_t hostOrder) noexcept;
  static std::uint32_t toLong(StringPiece text);
  static std::uint32_t toLongHBO(StringPiece text);
  static IPAddressV4 fromInverseArpaName(const std::string& name);
  // n leading one bits; throws above 32.
  static ByteArray4 fetchMask(std::size_t numBits);
  static CIDRNetworkV4 longestCommonPrefix(const CIDRNetworkV4& a, const CIDRNetworkV4& b);

  bool trySetFromBinary(ByteRange bytes) noexcept;

  std::string str() const;
  std::string toFullyQualified() const { return str(); }
  void toFullyQualifiedAppend(std::string& out) const;
  std::string toJson() const;
  std::string toInverseArpaName() const;
  std::size_t hash() const noexcept;

  IPAddressV6 createIPv6() const;
  IPAddressV6 getIPv6For6To4() const;

  bool isLoopback() const noexcept;
  bool isLinkLocal() const noexcept;
  bool isPrivate() const noexcept;
  bool isNonroutable() const noexcept;
  bool isMulticast() const noexcept;
  bool isZero() const noexcept { return toLong() == 0; }

  IPAddressV4 mask(std::size_t numBits) const;
  bool inSubnet(StringPiece cidrNetwork) const;
  bool inSubnet(const IPAddressV4& subnet, std::uint8_t cidr) const {
    return inSubnetWithMask(subnet, fetchMask(cidr));
  }
  bool inSubnetWithMask(const IPAddressV4& subnet, const ByteArray4& mask) const noexcept;
  std::uint8_t getNthMSByte(std::size_t byteIndex) const;

  std::uint32_t toLong() const noexcept;
  std::uint32_t toLongHBO() const noexcept;
  in_addr toAddr() const noexcept;
  const ByteArray4& toByteArray() const noexcept { return addr_; }
  const unsigned char* bytes() const noexcept { return addr_.data(); }
  static constexpr std::size_t bitCount() noexcept { return kBitCount; }
  static constexpr std::size_t byteCount() noexcept { return 4; }

  friend bool operator==(const IPAddressV4& a, const IPAddressV4& b) noexcept {
    return a.addr_ == b.addr_;
  }
  friend bool operator<(const IPAddressV4& a, const IPAddressV4& b) noexcept {
    return a.addr_ < b.addr_;  // byte order is network order
  }

 private:
  ByteArray4 addr_;
};

class IPAddressV6 {
 public:
  using ByteArray16 = std::array<std::uint8_t, 16>;
  static constexpr std::size_t kBitCount = 128;
  enum Type { TEREDO, SIX_TO_FOUR, NORMAL };
  struct LinkLocalTag {};
  static constexpr LinkLocalTag LINK_LOCAL{};

  // The 16 address bytes; also the link-local form of a MAC address.
  class AddressStorage {
   public:
    AddressStorage() noexcept : bytes_{} {}
    explicit AddressStorage(const ByteArray16& b) noexcept : bytes_(b) {}
    explicit AddressStorage(MacAddress mac) noexcept;
    const ByteArray16& bytes() const noexcept { return bytes_; }

   private:
    ByteArray16 bytes_;
  };

  IPAddressV6() noexcept : addr_{}, scope_(0) {}
  explicit IPAddressV6(const ByteArray16& bytes) noexcept : addr_(bytes), scope_(0) {}
  explicit IPAddressV6(const in6_addr& src) noexcept;
  explicit IPAddressV6(const sockaddr_in6& src) noexcept;
  explicit IPAddressV6(StringPiece text);  // throws "Invalid IPv6 address '…'"
  IPAddressV6(LinkLocalTag, MacAddress mac) noexcept;

  static Expected<IPAddressV6, IPAddressFormatError> tryFromString(StringPiece text) noexcept;
  static bool validate(StringPiece text) noexcept { return tryFromString(text).hasValue(); }
  static IPAddressV6 fromBinary(ByteRange bytes);
  static Expected<IPAddressV6, IPAddressFormatError> tryFromBinary(ByteRange bytes) noexcept;
  static IPAddressV6 fromInverseArpaName(const std::string& name);
  static ByteArray16 fetchMask(std::size_t numBits);
  static CIDRNetworkV6 longestCommonPrefix(const CIDRNetworkV6& a, const CIDRNetworkV6& b);

  bool trySetFromBinary(ByteRange bytes) noexcept;

  // The resolver's compressed text, with "%<interface>" (or the number)
  // for a scoped address.
  std::string str() const;
  // Eight groups of four lowercase hex digits, no scope.
  std::string toFullyQualified() const;
  void toFullyQualifiedAppend(std::string& out) const;
  std::string toJson() const;
  std::string toInverseArpaName() const;
  std::size_t hash() const;

  bool isIPv4Mapped() const noexcept;
  IPAddressV4 createIPv4() const;
  Type type() const noexcept;
  IPAddressV4 getIPv4For6To4() const;
  bool isLoopback() const noexcept;
  bool isLinkLocal() const noexcept;
  bool isRoutable() const noexcept;
  bool isPrivate() const noexcept;
  bool isMulticast() const noexcept { return addr_[0] == 0xff; }
  bool isLinkLocalBroadcast() const noexcept;
  bool isZero() const noexcept;
  std::uint8_t getMulticastScope() const noexcept { return addr_[1] & 0x0f; }
  std::uint8_t getMulticastFlags() const noexcept { return (addr_[1] >> 4) & 0x0f; }
  IPAddressV6 getSolicitedNodeAddress() const noexcept;
  std::optional<MacAddress> getMacAddressFromEUI64() const;
  std::optional<MacAddress> getMacAddressFromLinkLocal() const;

  IPAddressV6 mask(std::size_t numBits) const;
  bool inSubnet(StringPiece cidrNetwork) const;
  bool inSubnet(const IPAddressV6& subnet, std::uint8_t cidr) const {
    return inSubnetWithMask(subnet, fetchMask(cidr));
  }
  bool inSubnetWithMask(const IPAddressV6& subnet, const ByteArray16& mask) const noexcept;
  bool inBinarySubnet(const std::array<std::uint8_t, 2>& subnet, std::size_t numBits) const;
  std::uint8_t getNthMSByte(std::size_t byteIndex) const;

  in6_addr toAddr() const noexcept;
  std::uint16_t getScopeId() const noexcept { return scope_; }
  void setScopeId(std::uint32_t scope) noexcept { scope_ = static_cast<std::uint16_t>(scope); }
  const ByteArray16& toByteArray() const noexcept { return addr_; }
  const unsigned char* bytes() const noexcept { return addr_.data(); }
  static constexpr std::size_t bitCount() noexcept { return kBitCount; }
  static constexpr std::size_t byteCount() noexcept { return 16; }

  friend bool operator==(const IPAddressV6& a, const IPAddressV6& b) noexcept {
    return a.addr_ == b.addr_ && a.scope_ == b.scope_;
  }
  friend bool operator<(const IPAddressV6& a, const IPAddressV6& b) noexcept {
    return a.addr_ != b.addr_ ? a.addr_ < b.addr_ : a.scope_ < b.scope_;
  }

 private:
  ByteArray16 addr_;
  std::uint16_t scope_;
};

class IPAddress {
 public:
  IPAddress() noexcept : family_(AF_UNSPEC), v6_() {}
  IPAddress(const IPAddressV4& a) noexcept : family_(AF_INET), v4_(a) {}  // NOLINT
  IPAddress(const IPAddressV6& a) noexcept : family_(AF_INET6), v6_(a) {}  // NOLINT
  explicit IPAddress(const in_addr& a) noexcept : IPAddress(IPAddressV4(a)) {}
  explicit IPAddress(const in6_addr& a) noexcept : IPAddress(IPAddressV6(a)) {}
  // Throws "sockaddr == nullptr" or InvalidAddressFamilyException.
  explicit IPAddress(const sockaddr* addr);
  explicit IPAddress(StringPiece text);  // throws "Invalid IP address '…'"

  IPAddress& operator=(const IPAddressV4& a) noexcept {
    family_ = AF_INET;
    v4_ = a;
    return *this;
  }
  IPAddress& operator=(const IPAddressV6& a) noexcept {
    family_ = AF_INET6;
    v6_ = a;
    return *this;
  }

  // Text with ':' is IPv6, else text with '.' is IPv4, else UNKNOWN_FAMILY.
  static Expected<IPAddress, IPAddressFormatError> tryFromString(StringPiece text) noexcept;
  static bool validate(StringPiece text) noexcept;
  static IPAddress fromBinary(ByteRange bytes);
  static Expected<IPAddress, IPAddressFormatError> tryFromBinary(ByteRange bytes) noexcept;
  static IPAddress fromLong(std::uint32_t networkOrder) noexcept {
    return IPAddressV4::fromLong(networkOrder);
  }
  static IPAddress fromLongHBO(std::uint32_t hostOrder) noexcept {
    return IPAddressV4::fromLongHBO(hostOrder);
  }
  static Expected<IPAddress, IPAddressFormatError> tryFromSockAddr(const sockaddr* addr) noexcept;
  static IPAddress createIPv4(const IPAddress& addr);
  static IPAddress createIPv6(const IPAddress& addr);

  // "addr[/prefix]"; a negative default prefix means the full bit count.
  static Expected<CIDRNetwork, CIDRNetworkError> tryCreateNetwork(StringPiece text,
                                                                  int defaultCidr = -1,
                                                                  bool applyMask = true);
  static CIDRNetwork createNetwork(StringPiece text, int defaultCidr = -1, bool applyMask = true);
  static std::string networkToString(const CIDRNetwork& network);
  static CIDRNetwork longestCommonPrefix(const CIDRNetwork& a, const CIDRNetwork& b);

  sa_family_t family() const noexcept { return family_; }
  bool empty() const noexcept { return family_ == AF_UNSPEC; }
  bool isV4() const noexcept { return family_ == AF_INET; }
  bool isV6() const noexcept { return family_ == AF_INET6; }
  std::size_t bitCount() const noexcept { return isV4() ? 32 : isV6() ? 128 : 0; }
  std::size_t byteCount() const noexcept { return bitCount() / 8; }

  const IPAddressV4& asV4() const noexcept { return v4_; }
  const IPAddressV6& asV6() const noexcept { return v6_; }
  const IPAddressV4& asV4Throw() const;
  const IPAddressV6& asV6Throw() const;

  std::string str() const;
  std::string toFullyQualified() const;
  std::string toJson() const;
  std::size_t hash() const;
  IPAddress mask(std::size_t numBits) const;
  bool isPrivate() const;
  bool isLoopback() const;
  bool isIPv4Mapped() const noexcept { return isV6() && v6_.isIPv4Mapped(); }
  bool inSubnet(StringPiece cidrNetwork) const;
  bool inSubnet(const IPAddress& subnet, std::uint8_t cidr) const;
  bool inSubnetWithMask(const IPAddress& subnet, ByteRange mask) const;
  std::uint8_t getNthMSByte(std::size_t byteIndex) const;
  // Zeroes all of *dest, writes the family, the port (network order) and
  // the address; returns the structure's length (16 or 28).
  socklen_t toSockaddrStorage(sockaddr_storage* dest, std::uint16_t port = 0) const;

 private:
  sa_family_t family_;
  union {
    IPAddressV4 v4_;
    IPAddressV6 v6_;
  };
};

bool operator==(const IPAddress& a, const IPAddress& b);
bool operator<(const IPAddress& a, const IPAddress& b);
inline bool operator!=(const IPAddress& a, const IPAddress& b) { return !(a == b); }
inline bool operator>(const IPAddress& a, const IPAddress& b) { return b < a; }
inline bool operator<=(const IPAddress& a, const IPAddress& b) { return !(b < a); }
inline bool operator>=(const IPAddress& a, const IPAddress& b) { return !(a < b); }

inline std::size_t hash_value(const IPAddressV4& a) noexcept { return a.hash(); }
inline std::size_t hash_value(const IPAddressV6& a) { return a.hash(); }
inline std::size_t hash_value(const IPAddress& a) { return a.hash(); }
std::ostream& operator<<(std::ostream& os, const IPAddressV4& a);
std::ostream& operator<<(std::ostream& os, const IPAddressV6& a);
std::ostream& operator<<(std::ostream& os, const IPAddress& a);

// A 48-bit Ethernet hardware address: two zero bytes, then the six
// address bytes, first transmitted first.
class MacAddress {
 public:
  static const MacAddress BROADCAST;
  static const MacAddress ZERO;

  constexpr MacAddress() noexcept : bytes_{} {}
  explicit MacAddress(StringPiece text);  // throws std::invalid_argument

  // Six groups of one or two hex digits with optional ':' or '-' between.
  // Throws std::invalid_argument naming the fault; unchanged on failure.
  void setFromString(StringPiece text);
  bool trySetFromString(StringPiece text) noexcept;
  void setFromBinary(ByteRange bytes);
  bool trySetFromBinary(ByteRange bytes) noexcept;

  static MacAddress fromBinary(ByteRange bytes) {
    MacAddress m;
    m.setFromBinary(bytes);
    return m;
  }
  // 33:33 and the last four bytes of the address.
  static MacAddress createMulticast(const IPAddressV6& v6) noexcept;

  std::string toString() const;
  const std::uint8_t* bytes() const noexcept { return bytes_.data() + 2; }

  friend bool operator==(const MacAddress& a, const MacAddress& b) noexcept {
    return a.bytes_ == b.bytes_;
  }
  friend bool operator<(const MacAddress& a, const MacAddress& b) noexcept {
    return a.bytes_ < b.bytes_;
  }

 private:
  std::array<std::uint8_t, 8> bytes_;
};

std::ostream& operator<<(std::ostream& os, MacAddress m);

}  // namespace drosk

template <>
struct std::hash<drosk::IPAddress> {
  std::size_t operator()(const drosk::IPAddress& a) const { return a.hash(); }
};
template <>
struct std::hash<drosk::IPAddressV4> {
  std::size_t operator()(const drosk::IPAddressV4& a) const noexcept { return a.hash(); }
};
template <>
struct std::hash<drosk::IPAddressV6> {
  std::size_t operator()(const drosk::IPAddressV6& a) const { return a.hash(); }
};
