/*
 * Parses, prints, classifies, masks, compares and hashes IPv4, IPv6 and MAC addresses, which are
 * held as bytes in network order. IPAddress wraps the two IP classes and hands its work to the one
 * its family names; an empty one has neither. Text and binary input goes through the try
 * functions, which return error codes, and most throwing forms call those and turn the code into
 * an exception. Subnet tests parse "address/bits" with tryCreateNetwork, build a mask with
 * fetchMask and compare byte by byte. An IPv4-mapped IPv6 address equals and hashes like its IPv4
 * form when held in an IPAddress.
 */
#include "drosk/IPAddress.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>

#include <cerrno>
#include <cctype>
#include <cstring>
#include <ostream>
#include <vector>

#include "drosk/String.h"
#include "drosk/hash/SpookyHashV2.h"

namespace drosk {

namespace {

constexpr std::uint64_t kMixK = 0x9DDFEA08EB382D69ULL;

// Folds two 64-bit values into one. The arguments are not interchangeable, since upper enters a
// second time.
std::uint64_t mix128(std::uint64_t upper, std::uint64_t lower) noexcept {
  std::uint64_t a = (lower ^ upper) * kMixK;
  a ^= a >> 47;
  std::uint64_t b = (upper ^ a) * kMixK;
  b ^= b >> 47;
  return b * kMixK;
}

// The prefix brings the opening quote; just the closing one is added here.
std::string quoted(const char* prefix, StringPiece text) {
  std::string s(prefix);
  s.append(text.data(), text.size());
  s += '\'';
  return s;
}

// Splits at every delimiter, empty parts kept; an empty text is one part.
std::vector<StringPiece> splitAll(char delim, StringPiece text) {
  std::vector<StringPiece> parts;
  const char* b = text.begin();
  for (const char* p = text.begin(); p != text.end(); ++p) {
    if (*p == delim) {
      parts.emplace_back(b, p);
      b = p + 1;
    }
  }
  // The text after the last delimiter is a part too, so the result holds at least one element and
  // callers may read parts[0] unchecked.
  parts.emplace_back(b, text.end());
  return parts;
}

// Leading whitespace, at least one digit, a value of at most 255, then
// only whitespace.
std::optional<std::uint8_t> parseCidr(StringPiece s) {
  auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  const char* p = s.begin();
  while (p != s.end() && isSpace(*p)) ++p;
  const char* digits = p;
  unsigned v = 0;
  while (p != s.end() && *p >= '0' && *p <= '9') {
    v = v * 10 + unsigned(*p - '0');
    // Tested at each digit, so v cannot overflow however long the text is.
    if (v > 255) return std::nullopt;
    ++p;
  }
  if (p == digits) return std::nullopt;
  while (p != s.end() && isSpace(*p)) ++p;
  if (p != s.end()) return std::nullopt;
  return static_cast<std::uint8_t>(v);
}

const char kHex[] = "0123456789abcdef";

}  // namespace

namespace detail {

// Shows an unnamed family by number, for example "sa_family_t(99)".
std::string familyNameStrDefault(sa_family_t family) {
  return "sa_family_t(" + std::to_string(family) + ")";
}

std::string familyNameStr(sa_family_t family) {
  switch (family) {
    case AF_UNSPEC: return "AF_UNSPEC";
    case AF_UNIX: return "AF_UNIX";
    case AF_INET: return "AF_INET";
    case AF_INET6: return "AF_INET6";
    default: return familyNameStrDefault(family);
  }
}

std::string Bytes::toHex(const unsigned char* p, std::size_t n) {
  std::string s;
  s.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
}

template <std::size_t N>
std::pair<std::array<std::uint8_t, N>, std::uint8_t> Bytes::longestCommonPrefix(
    const std::array<std::uint8_t, N>& a, std::uint8_t aMask, const std::array<std::uint8_t, N>& b,
    std::uint8_t bMask) {
  constexpr std::size_t kBits = 8 * N;
  if (aMask > kBits || bMask > kBits) {
    throw std::invalid_argument("Invalid mask length: " +
                                std::to_string(std::max(aMask, bMask)) +
                                ". Mask length must be <= " + std::to_string(kBits));
  }
  std::array<std::uint8_t, N> out{};
  const std::size_t m = std::min(aMask, bMask);
  // A zero-length prefix matches everything, and its address is all zeros.
  if (m == 0) return {out, 0};
  std::size_t k = 0;
  while (k < N && 8 * k < m && a[k] == b[k]) {
    out[k] = a[k];
    ++k;
  }
  // The byte loop may have run past m: with m 20 and three equal bytes k is 3, and min(20, 24)
  // brings the count back to 20.
  std::size_t bit = std::min(m, 8 * k);
  while (bit < m) {
    const std::size_t i = bit / 8;
    // The low byte of the shifted value has its top (bit % 8) + 1 bits set: bit 0 gives 0x80 and
    // bit 6 gives 0xfe. Bits before the current one are known to match, so comparing them again
    // does no harm.
    const std::uint8_t mask = static_cast<std::uint8_t>(0xff00 >> ((bit % 8) + 1));
    if ((a[i] & mask) != (b[i] & mask)) break;
    out[i] = a[i] & mask;
    ++bit;
  }
  return {out, static_cast<std::uint8_t>(bit)};
}

// The template body lives in this source file, so the two address sizes must be instantiated here
// for callers elsewhere to link.
template std::pair<std::array<std::uint8_t, 4>, std::uint8_t> Bytes::longestCommonPrefix<4>(
    const std::array<std::uint8_t, 4>&, std::uint8_t, const std::array<std::uint8_t, 4>&,
    std::uint8_t);
template std::pair<std::array<std::uint8_t, 16>, std::uint8_t> Bytes::longestCommonPrefix<16>(
    const std::array<std::uint8_t, 16>&, std::uint8_t, const std::array<std::uint8_t, 16>&,
    std::uint8_t);

}  // namespace detail

InvalidAddressFamilyException::InvalidAddressFamilyException(sa_family_t family)
    : IPAddressFormatException("Address family " + detail::familyNameStr(family) +
                               " is not AF_INET or AF_INET6") {}

namespace {
[[noreturn]] void throwWrongFamily(sa_family_t family, const char* target) {
  throw InvalidAddressFamilyException("Can't convert address with family " +
                                      detail::familyNameStr(family) + " to " + target +
                                      " address");
}
}  // namespace

// ---- IPv4 ----

IPAddressV4::IPAddressV4(const in_addr& src) noexcept {
  // s_addr is in network order, so a plain copy puts the most significant byte, the first one in
  // the text, into addr_[0].
  std::memcpy(addr_.data(), &src.s_addr, 4);
}

IPAddressV4::IPAddressV4(StringPiece text) {
  auto r = tryFromString(text);
  if (!r) throw IPAddressFormatException(quoted("Invalid IPv4 address '", text));
  *this = r.value();
}

Expected<IPAddressV4, IPAddressFormatError> IPAddressV4::tryFromString(StringPiece text) noexcept {
  // The longest dotted form is 15 characters; anything longer (or holding
  // a NUL) cannot be an address.
  char buf[INET_ADDRSTRLEN];
  // The NUL test matters because inet_pton stops at the first NUL and would accept an address
  // followed by one and further text.
  if (text.size() >= sizeof buf || std::memchr(text.data(), 0, text.size()) != nullptr) {
    return makeUnexpected(IPAddressFormatError::BAD_ADDRESS);
  }
  std::memcpy(buf, text.data(), text.size());
  // StringPiece carries no terminator, while inet_pton needs one.
  buf[text.size()] = 0;
  in_addr a;
  if (::inet_pton(AF_INET, buf, &a) != 1) return makeUnexpected(IPAddressFormatError::BAD_ADDRESS);
  return IPAddressV4(a);
}

IPAddressV4 IPAddressV4::fromBinary(ByteRange bytes) {
  if (bytes.size() != 4) {
    throw IPAddressFormatException("Invalid IPv4 binary data: length must be 4 bytes, got " +
                                   std::to_string(bytes.size()));
  }
  ByteArray4 a;
  std::memcpy(a.data(), bytes.data(), 4);
  return IPAddressV4(a);
}

Expected<IPAddressV4, IPAddressFormatError> IPAddressV4::tryFromBinary(ByteRange bytes) noexcept {
  IPAddressV4 a;
  if (!a.trySetFromBinary(bytes)) return makeUnexpected(IPAddressFormatError::BAD_ADDRESS);
  return a;
}

// A wrong length leaves the address as it was.
bool IPAddressV4::trySetFromBinary(ByteRange bytes) noexcept {
  if (bytes.size() != 4) return false;
  std::memcpy(addr_.data(), bytes.data(), 4);
  return true;
}

IPAddressV4 IPAddressV4::fromLong(std::uint32_t networkOrder) noexcept {
  ByteArray4 a;
  std::memcpy(a.data(), &networkOrder, 4);
  return IPAddressV4(a);
}
IPAddressV4 IPAddressV4::fromLongHBO(std::uint32_t hostOrder) noexcept {
  return fromLong(htonl(hostOrder));
}

std::uint32_t IPAddressV4::toLong(StringPiece text) {
  auto r = tryFromString(text);
  if (!r) {
    throw IPAddressFormatException("Can't convert invalid IP '" + std::string(text.sv()) +
                                   "' to long");
  }
  return r->toLong();
}
std::uint32_t IPAddressV4::toLongHBO(StringPiece text) { return ntohl(toLong(text)); }

// The counterpart of fromLong: the result is in network order, so comparing or adding such values
// makes sense only after ntohl, which toLongHBO applies.
std::uint32_t IPAddressV4::toLong() const noexcept {
  std::uint32_t v;
  std::memcpy(&v, addr_.data(), 4);
  return v;
}
std::uint32_t IPAddressV4::toLongHBO() const noexcept { return ntohl(toLong()); }
in_addr IPAddressV4::toAddr() const noexcept {
  in_addr a;
  a.s_addr = toLong();
  return a;
}

std::string IPAddressV4::str() const {
  std::string s;
  toFullyQualifiedAppend(s);
  return s;
}

void IPAddressV4::toFullyQualifiedAppend(std::string& out) const {
  for (int i = 0; i < 4; ++i) {
    if (i) out += '.';
    out += std::to_string(addr_[i]);
  }
}

std::string IPAddressV4::toJson() const {
  return "{family:'AF_INET', addr:'" + str() + "', hash:" + std::to_string(hash()) + "}";
}

std::string IPAddressV4::toInverseArpaName() const {
  return std::to_string(addr_[3]) + "." + std::to_string(addr_[2]) + "." +
         std::to_string(addr_[1]) + "." + std::to_string(addr_[0]) + ".in-addr.arpa";
}

// Undoes toInverseArpaName: "1.2.0.192.in-addr.arpa" becomes 192.0.2.1. This function checks the
// suffix and the number of labels; their contents are checked when the rejoined text is parsed.
IPAddressV4 IPAddressV4::fromInverseArpaName(const std::string& name) {
  static constexpr std::string_view kSuffix = ".in-addr.arpa";
  // The size is tested first because the subtraction would wrap around for a name shorter than the
  // suffix.
  if (name.size() < kSuffix.size() || name.compare(name.size() - kSuffix.size(), kSuffix.size(),
                                                   kSuffix) != 0) {
    throw IPAddressFormatException("input does not end with '.in-addr.arpa': '" + name + "'");
  }
  StringPiece rest(name.data(), name.size() - kSuffix.size());
  auto labels = splitAll('.', rest);
  if (labels.size() != 4) {
    throw IPAddressFormatException("Invalid input. Got " + std::string(rest.sv()));
  }
  std::string joined;
  // Walks the labels backwards, with the decrement inside the condition so that the unsigned index
  // ends at 0 without wrapping in the body.
  for (std::size_t i = labels.size(); i-- > 0;) {
    joined.append(labels[i].data(), labels[i].size());
    if (i) joined += '.';
  }
  return IPAddressV4(StringPiece(joined));
}

std::size_t IPAddressV4::hash() const noexcept {
  std::uint32_t h = 0x811C9DC5u;
  for (std::uint8_t b : addr_) {
    // Bytes from 128 up are sign-extended and so flip the upper 24 bits as well; an unsigned
    // conversion would give other hash values.
    h = (h * 0x01000193u) ^ static_cast<std::uint32_t>(static_cast<std::int32_t>(
                                static_cast<std::int8_t>(b)));
  }
  return mix128(AF_INET, h);
}

// Gives the IPv4-mapped form ::ffff:a.b.c.d, which IPAddressV6::createIPv4 turns back.
IPAddressV6 IPAddressV4::createIPv6() const {
  IPAddressV6::ByteArray16 b{};
  b[10] = 0xff;
  b[11] = 0xff;
  std::memcpy(b.data() + 12, addr_.data(), 4);
  return IPAddressV6(b);
}

IPAddressV6 IPAddressV4::getIPv6For6To4() const {
  IPAddressV6::ByteArray16 b{};
  b[0] = 0x20;
  b[1] = 0x02;
  std::memcpy(b.data() + 2, addr_.data(), 4);
  return IPAddressV6(b);
}

bool IPAddressV4::isLoopback() const noexcept { return addr_[0] == 127; }
bool IPAddressV4::isLinkLocal() const noexcept { return addr_[0] == 169 && addr_[1] == 254; }
bool IPAddressV4::isMulticast() const noexcept { return (addr_[0] & 0xf0) == 0xe0; }

bool IPAddressV4::isPrivate() const noexcept {
  const auto a = addr_[0], b = addr_[1];
  return a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && (b & 0xf0) == 16) ||
         (a == 192 && b == 168) || (a == 100 && (b & 0xc0) == 64);
}

bool IPAddressV4::isNonroutable() const noexcept {
  const auto a = addr_[0], b = addr_[1], c = addr_[2];
  return isPrivate() || a == 0 || a >= 224 || (a == 192 && b == 0 && (c == 0 || c == 2)) ||
         (a == 198 && (b & 0xfe) == 18) || (a == 198 && b == 51 && c == 100) ||
         (a == 203 && b == 0 && c == 113);
}

IPAddressV4::ByteArray4 IPAddressV4::fetchMask(std::size_t numBits) {
  if (numBits > 32) throw IPAddressFormatException("IPv4 addresses are 32 bits");
  // Zero is handled apart because shifting a 32-bit value by 32 is undefined. For 20 bits the
  // shift is 12 and the mask 255.255.240.0.
  const std::uint32_t v = numBits == 0 ? 0 : ~std::uint32_t(0) << (32 - numBits);
  ByteArray4 m;
  for (int i = 0; i < 4; ++i) m[i] = std::uint8_t(v >> (24 - 8 * i));
  return m;
}

IPAddressV4 IPAddressV4::mask(std::size_t numBits) const {
  if (numBits > 32) {
    throw IPAddressFormatException("numBits(" + std::to_string(numBits) + ") > bitsCount(32)");
  }
  const auto m = fetchMask(numBits);
  ByteArray4 r;
  for (int i = 0; i < 4; ++i) r[i] = addr_[i] & m[i];
  return IPAddressV4(r);
}

bool IPAddressV4::inSubnet(StringPiece cidrNetwork) const {
  auto net = IPAddress::createNetwork(cidrNetwork);
  if (!net.first.isV4()) {
    throw IPAddressFormatException("Address '" + net.first.toJson() + "' is not a V4 address");
  }
  // createNetwork has already limited the prefix to the address's bit count, so fetchMask does not
  // throw here.
  return inSubnetWithMask(net.first.asV4(), fetchMask(net.second));
}

bool IPAddressV4::inSubnetWithMask(const IPAddressV4& subnet, const ByteArray4& m) const noexcept {
  for (int i = 0; i < 4; ++i) {
    if ((addr_[i] & m[i]) != (subnet.addr_[i] & m[i])) return false;
  }
  return true;
}

std::uint8_t IPAddressV4::getNthMSByte(std::size_t i) const {
  if (i > 3) {
    throw std::invalid_argument("Byte index must be <= 3 for addresses of type: AF_INET");
  }
  return addr_[i];
}

CIDRNetworkV4 IPAddressV4::longestCommonPrefix(const CIDRNetworkV4& a, const CIDRNetworkV4& b) {
  auto r = detail::Bytes::longestCommonPrefix(a.first.toByteArray(), a.second,
                                              b.first.toByteArray(), b.second);
  return {IPAddressV4(r.first), r.second};
}

// ---- IPv6 ----

IPAddressV6::IPAddressV6(const in6_addr& src) noexcept : scope_(0) {
  std::memcpy(addr_.data(), src.s6_addr, 16);
}

IPAddressV6::IPAddressV6(const sockaddr_in6& src) noexcept
    : scope_(static_cast<std::uint16_t>(src.sin6_scope_id)) {
  std::memcpy(addr_.data(), src.sin6_addr.s6_addr, 16);
}

IPAddressV6::IPAddressV6(StringPiece text) {
  auto r = tryFromString(text);
  if (!r) throw IPAddressFormatException(quoted("Invalid IPv6 address '", text));
  *this = r.value();
}

// Accepts an address with or without square brackets and with an optional scope, such as
// "fe80::1%eth0".
Expected<IPAddressV6, IPAddressFormatError> IPAddressV6::tryFromString(StringPiece text) noexcept {
  // The shortest address, "::", has two characters; the test also ensures that front and back
  // exist.
  if (text.size() < 2) return makeUnexpected(IPAddressFormatError::BAD_ADDRESS);
  if (text.front() == '[' && text.back() == ']') text = StringPiece(text.begin() + 1, text.end() - 1);
  // Over-long text is refused, not cut: at most the longest address text,
  // then optionally '%' and an interface name or number.
  const char* pct = static_cast<const char*>(std::memchr(text.data(), '%', text.size()));
  const std::size_t addrLen = pct ? std::size_t(pct - text.data()) : text.size();
  const std::size_t scopeLen = pct ? text.size() - addrLen - 1 : 0;
  // Together these limits keep the copy below within its buffer: the address, '%', the scope and
  // the NUL all have their place. A NUL inside the text is refused because getaddrinfo would stop
  // reading there.
  if (addrLen >= INET6_ADDRSTRLEN || scopeLen >= IF_NAMESIZE ||
      std::memchr(text.data(), 0, text.size()) != nullptr) {
    return makeUnexpected(IPAddressFormatError::BAD_ADDRESS);
  }
  char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 1];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  addrinfo hints{};
  // getaddrinfo resolves the scope after '%', which inet_pton does not accept. AI_NUMERICHOST
  // keeps it from looking a name up on the network, and naming one socket type avoids a result per
  // type.
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(buf, nullptr, &hints, &res) != 0 || res == nullptr) {
    if (res) ::freeaddrinfo(res);
    return makeUnexpected(IPAddressFormatError::BAD_ADDRESS);
  }
  // The cast relies on the AF_INET6 hint, which restricts results to that address type. The
  // address is copied out before the list is freed.
  IPAddressV6 a(*reinterpret_cast<const sockaddr_in6*>(res->ai_addr));
  ::freeaddrinfo(res);
  return a;
}

IPAddressV6 IPAddressV6::fromBinary(ByteRange bytes) {
  if (bytes.size() != 16) {
    throw IPAddressFormatException("Invalid IPv6 binary data: length must be 16 bytes, got " +
                                   std::to_string(bytes.size()));
  }
  ByteArray16 a;
  std::memcpy(a.data(), bytes.data(), 16);
  return IPAddressV6(a);
}

Expected<IPAddressV6, IPAddressFormatError> IPAddressV6::tryFromBinary(ByteRange bytes) noexcept {
  IPAddressV6 a;
  if (!a.trySetFromBinary(bytes)) return makeUnexpected(IPAddressFormatError::BAD_ADDRESS);
  return a;
}

bool IPAddressV6::trySetFromBinary(ByteRange bytes) noexcept {
  if (bytes.size() != 16) return false;
  std::memcpy(addr_.data(), bytes.data(), 16);
  // Binary input has no scope, so one left from an earlier address must not survive. A wrong
  // length returns before anything is changed.
  scope_ = 0;
  return true;
}

in6_addr IPAddressV6::toAddr() const noexcept {
  in6_addr a;
  std::memcpy(a.s6_addr, addr_.data(), 16);
  return a;
}

std::string IPAddressV6::str() const {
  char buf[INET6_ADDRSTRLEN];
  const in6_addr a = toAddr();
  if (::inet_ntop(AF_INET6, &a, buf, sizeof buf) == nullptr) {
    // Saved at once, because building the message may call functions that overwrite errno.
    const int err = errno;
    throw IPAddressFormatException("Invalid address with hex '" +
                                   detail::Bytes::toHex(addr_.data(), 16) + "' with error " +
                                   errnoStr(err));
  }
  std::string s(buf);
  if (scope_ != 0) {
    // if_indextoname sets errno when the interface does not exist; restoring it keeps printing an
    // address from disturbing a caller's own error handling.
    const int saved = errno;
    char name[IF_NAMESIZE];
    s += '%';
    if (::if_indextoname(scope_, name) != nullptr) {
      s += name;
    } else {
      // With no interface of that index, the number itself follows the '%', as in "fe80::1%7".
      s += std::to_string(scope_);
    }
    errno = saved;
  }
  return s;
}

std::string IPAddressV6::toFullyQualified() const {
  std::string s;
  toFullyQualifiedAppend(s);
  return s;
}

// Writes eight groups of four digits, without "::" shortening and without the scope; ::1 ends in
// ":0001".
void IPAddressV6::toFullyQualifiedAppend(std::string& out) const {
  for (int i = 0; i < 16; ++i) {
    if (i && i % 2 == 0) out += ':';
    out += kHex[addr_[i] >> 4];
    out += kHex[addr_[i] & 15];
  }
}

std::string IPAddressV6::toJson() const {
  return "{family:'AF_INET6', addr:'" + str() + "', hash:" + std::to_string(hash()) + "}";
}

// Lists the 32 hex digits from last to first, so within a byte the low digit comes before the high
// one. An address ending in byte 0x1f starts with "f.1.".
std::string IPAddressV6::toInverseArpaName() const {
  std::string s;
  for (int i = 15; i >= 0; --i) {
    s += kHex[addr_[i] & 15];
    s += '.';
    s += kHex[addr_[i] >> 4];
    s += '.';
  }
  s += "ip6.arpa";
  return s;
}

IPAddressV6 IPAddressV6::fromInverseArpaName(const std::string& name) {
  static constexpr std::string_view kSuffix = ".ip6.arpa";
  if (name.size() < kSuffix.size() || name.compare(name.size() - kSuffix.size(), kSuffix.size(),
                                                   kSuffix) != 0) {
    throw IPAddressFormatException("Invalid input. Should end with 'ip6.arpa'. Got '" + name + "'");
  }
  StringPiece rest(name.data(), name.size() - kSuffix.size());
  auto labels = splitAll('.', rest);
  // One label per hex digit of the 128 bits.
  if (labels.size() != 32) {
    throw IPAddressFormatException("Invalid input. Got '" + std::string(rest.sv()) + "'");
  }
  std::string text;
  for (std::size_t n = 0; n < 32; ++n) {
    // The labels are in reverse order, so the address text is built from the last one.
    const StringPiece label = labels[31 - n];
    // Each label gives one digit. An empty one would shift the digits after
    // it and a ':' would add a group separator; the rest fails the parse.
    if (label.empty() || !std::isxdigit(static_cast<unsigned char>(label.front()))) {
      throw IPAddressFormatException("Invalid input. Got '" + std::string(rest.sv()) + "'");
    }
    text += label.front();
    // Closes a group after four digits, except behind the last one.
    if (n % 4 == 3 && n != 31) text += ':';
  }
  return IPAddressV6(StringPiece(text));
}

// A mapped address must hash like its IPv4 form, because operator== on IPAddress calls the two
// equal. The scope is left out, so addresses that differ just in scope share a hash.
std::size_t IPAddressV6::hash() const {
  if (isIPv4Mapped()) return createIPv4().hash();
  std::uint64_t h1 = 0;
  std::uint64_t h2 = 0;
  hash::SpookyHashV2::Hash128(addr_.data(), addr_.size(), &h1, &h2);
  return mix128(AF_INET6, mix128(h1, h2));
}

// True for ::ffff:0:0/96: ten zero bytes, two of 0xff, then the IPv4 address.
bool IPAddressV6::isIPv4Mapped() const noexcept {
  for (int i = 0; i < 10; ++i) {
    if (addr_[i] != 0) return false;
  }
  return addr_[10] == 0xff && addr_[11] == 0xff;
}

IPAddressV4 IPAddressV6::createIPv4() const {
  if (!isIPv4Mapped()) throw IPAddressFormatException("addr is not v4-to-v6-mapped");
  IPAddressV4::ByteArray4 b;
  std::memcpy(b.data(), addr_.data() + 12, 4);
  return IPAddressV4(b);
}

// TEREDO is 2001::/32 and SIX_TO_FOUR is 2002::/16; they differ in the second byte, so the order
// of the tests does not matter.
IPAddressV6::Type IPAddressV6::type() const noexcept {
  if (addr_[0] == 0x20 && addr_[1] == 0x01 && addr_[2] == 0 && addr_[3] == 0) return TEREDO;
  if (addr_[0] == 0x20 && addr_[1] == 0x02) return SIX_TO_FOUR;
  return NORMAL;
}

// Reads back the four bytes that IPAddressV4::getIPv6For6To4 stored behind the prefix, and throws
// for addresses outside 2002::/16.
IPAddressV4 IPAddressV6::getIPv4For6To4() const {
  if (type() != SIX_TO_FOUR) {
    throw std::runtime_error("Invalid IP '" + str() + "': not a 6to4 address");
  }
  IPAddressV4::ByteArray4 b;
  std::memcpy(b.data(), addr_.data() + 2, 4);
  return IPAddressV4(b);
}

bool IPAddressV6::isZero() const noexcept {
  for (auto b : addr_) {
    if (b) return false;
  }
  return true;
}

bool IPAddressV6::isLoopback() const noexcept {
  // createIPv4 throws for an address that is not mapped; the test before it is what lets this
  // function be noexcept.
  if (isIPv4Mapped()) return createIPv4().isLoopback();
  for (int i = 0; i < 15; ++i) {
    if (addr_[i]) return false;
  }
  return addr_[15] == 1;
}

bool IPAddressV6::isLinkLocal() const noexcept {
  // Matches fe80::/10, that is, a second byte from 0x80 to 0xbf.
  return addr_[0] == 0xfe && (addr_[1] & 0xc0) == 0x80;
}

bool IPAddressV6::isRoutable() const noexcept {
  // The first test is the global unicast block 2000::/3; the second is multicast whose scope value
  // is 0xe, global.
  return (addr_[0] & 0xe0) == 0x20 || (isMulticast() && getMulticastScope() == 0xe);
}

bool IPAddressV6::isPrivate() const noexcept {
  if (isIPv4Mapped() && createIPv4().isPrivate()) return true;
  // Masking with 0xfe accepts both 0xfc and 0xfd, the unique local block fc00::/7.
  return isLoopback() || (addr_[0] & 0xfe) == 0xfc || isLinkLocal();
}

// Recognises ff02::1, the all-nodes group on the link, as long as no scope is set.
bool IPAddressV6::isLinkLocalBroadcast() const noexcept {
  static const ByteArray16 kAllNodes{0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return addr_ == kAllNodes && scope_ == 0;
}

// Builds ff02::1:ffXX:XXXX from the last three bytes, so fe80::1234:5678 gives ff02::1:ff34:5678.
// Addresses that share those bytes share the group.
IPAddressV6 IPAddressV6::getSolicitedNodeAddress() const noexcept {
  ByteArray16 b{0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0, 0, 0};
  b[13] = addr_[13];
  b[14] = addr_[14];
  b[15] = addr_[15];
  return IPAddressV6(b);
}

IPAddressV6::ByteArray16 IPAddressV6::fetchMask(std::size_t numBits) {
  if (numBits > 128) throw IPAddressFormatException("IPv6 addresses are 128 bits.");
  ByteArray16 m{};
  for (std::size_t i = 0; i < 16; ++i) {
    // The number of mask bits that fall into byte i, 0 to 8. For 20 bits the bytes get 8, 8, 4 and
    // then 0.
    const std::size_t bits = numBits > 8 * i ? std::min<std::size_t>(8, numBits - 8 * i) : 0;
    // The cast keeps the low byte, into which the shift moves ones from the left: 4 bits give
    // 0x0ff0 and so 0xf0, 0 bits give 0x00.
    m[i] = static_cast<std::uint8_t>(0xff00 >> bits);
  }
  return m;
}

IPAddressV6 IPAddressV6::mask(std::size_t numBits) const {
  if (numBits > 128) {
    throw IPAddressFormatException("numBits(" + std::to_string(numBits) + ") > bitCount(128)");
  }
  const auto m = fetchMask(numBits);
  ByteArray16 r;
  for (int i = 0; i < 16; ++i) r[i] = addr_[i] & m[i];
  // Built from the bytes alone, so a scope is not carried over.
  return IPAddressV6(r);
}

bool IPAddressV6::inSubnet(StringPiece cidrNetwork) const {
  auto net = IPAddress::createNetwork(cidrNetwork);
  if (!net.first.isV6()) {
    throw IPAddressFormatException("Address '" + net.first.toJson() + "' is not a V6 address");
  }
  return inSubnetWithMask(net.first.asV6(), fetchMask(net.second));
}

bool IPAddressV6::inSubnetWithMask(const IPAddressV6& subnet, const ByteArray16& m) const noexcept {
  for (int i = 0; i < 16; ++i) {
    // The XOR marks the bits that differ, and the mask then drops those outside the prefix.
    if ((addr_[i] ^ subnet.addr_[i]) & m[i]) return false;
  }
  return true;
}

// Compares the top 16 bits, so a numBits above 16 has the same effect as 16. Only the address is
// masked: subnet must have its bits beyond numBits clear, or nothing matches.
bool IPAddressV6::inBinarySubnet(const std::array<std::uint8_t, 2>& subnet,
                                 std::size_t numBits) const {
  const auto m = mask(numBits);
  return m.addr_[0] == subnet[0] && m.addr_[1] == subnet[1];
}

std::uint8_t IPAddressV6::getNthMSByte(std::size_t i) const {
  if (i > 15) {
    throw std::invalid_argument("Byte index must be <= 15 for addresses of type: AF_INET6");
  }
  return addr_[i];
}

CIDRNetworkV6 IPAddressV6::longestCommonPrefix(const CIDRNetworkV6& a, const CIDRNetworkV6& b) {
  auto r = detail::Bytes::longestCommonPrefix(a.first.toByteArray(), a.second,
                                              b.first.toByteArray(), b.second);
  return {IPAddressV6(r.first), r.second};
}

// Builds the link-local address from the MAC by the EUI-64 scheme: ff:fe goes into the middle and
// the universal/local bit 0x02 of the first byte is flipped. 00:11:22:33:44:55 gives
// fe80::211:22ff:fe33:4455.
IPAddressV6::AddressStorage::AddressStorage(MacAddress mac) noexcept : bytes_{} {
  const std::uint8_t* m = mac.bytes();
  bytes_[0] = 0xfe;
  bytes_[1] = 0x80;
  bytes_[8] = m[0] ^ 0x02;
  bytes_[9] = m[1];
  bytes_[10] = m[2];
  bytes_[11] = 0xff;
  bytes_[12] = 0xfe;
  bytes_[13] = m[3];
  bytes_[14] = m[4];
  bytes_[15] = m[5];
}

IPAddressV6::IPAddressV6(LinkLocalTag, MacAddress mac) noexcept
    : addr_(AddressStorage(mac).bytes()), scope_(0) {}

std::optional<MacAddress> IPAddressV6::getMacAddressFromEUI64() const {
  // Without ff:fe in the middle the lower half was not formed from a MAC. The upper half is not
  // looked at here; getMacAddressFromLinkLocal adds that test.
  if (addr_[11] != 0xff || addr_[12] != 0xfe) return std::nullopt;
  // Flipping the same bit a second time restores the original first byte.
  const std::uint8_t m[6] = {std::uint8_t(addr_[8] ^ 0x02), addr_[9], addr_[10],
                             addr_[13], addr_[14], addr_[15]};
  return MacAddress::fromBinary(ByteRange(m, 6));
}

std::optional<MacAddress> IPAddressV6::getMacAddressFromLinkLocal() const {
  if (!isLinkLocal()) return std::nullopt;
  return getMacAddressFromEUI64();
}

// ---- either ----

IPAddress::IPAddress(const sockaddr* addr) : IPAddress() {
  // Null is ruled out first because the failure branch below reads addr->sa_family.
  if (addr == nullptr) throw IPAddressFormatException("sockaddr == nullptr");
  auto r = tryFromSockAddr(addr);
  if (!r) throw InvalidAddressFamilyException(addr->sa_family);
  *this = r.value();
}

IPAddress::IPAddress(StringPiece text) : IPAddress() {
  auto r = tryFromString(text);
  if (!r) throw IPAddressFormatException(quoted("Invalid IP address '", text));
  *this = r.value();
}

Expected<IPAddress, IPAddressFormatError> IPAddress::tryFromString(StringPiece text) noexcept {
  if (text.empty()) return makeUnexpected(IPAddressFormatError::UNKNOWN_FAMILY);
  // The colon is looked for before the dot, since an IPv6 address may end in dotted form, as in
  // ::ffff:192.0.2.1. Text with neither belongs to no known family.
  if (std::memchr(text.data(), ':', text.size())) {
    auto r = IPAddressV6::tryFromString(text);
    if (!r) return makeUnexpected(r.error());
    return IPAddress(r.value());
  }
  if (std::memchr(text.data(), '.', text.size())) {
    auto r = IPAddressV4::tryFromString(text);
    if (!r) return makeUnexpected(r.error());
    return IPAddress(r.value());
  }
  return makeUnexpected(IPAddressFormatError::UNKNOWN_FAMILY);
}

bool IPAddress::validate(StringPiece text) noexcept {
  return IPAddressV4::validate(text) || IPAddressV6::validate(text);
}

IPAddress IPAddress::fromBinary(ByteRange bytes) {
  if (bytes.size() == 16) return IPAddressV6::fromBinary(bytes);
  if (bytes.size() == 4) return IPAddressV4::fromBinary(bytes);
  throw IPAddressFormatException("Invalid address with hex value '" +
                                 detail::Bytes::toHex(bytes.data(), bytes.size()) + "'");
}

Expected<IPAddress, IPAddressFormatError> IPAddress::tryFromBinary(ByteRange bytes) noexcept {
  // The length has been tested, so tryFromBinary succeeds and value() has something to return.
  if (bytes.size() == 16) return IPAddress(IPAddressV6::tryFromBinary(bytes).value());
  if (bytes.size() == 4) return IPAddress(IPAddressV4::tryFromBinary(bytes).value());
  return makeUnexpected(IPAddressFormatError::UNKNOWN_FAMILY);
}

Expected<IPAddress, IPAddressFormatError> IPAddress::tryFromSockAddr(const sockaddr* addr) noexcept {
  if (addr == nullptr) return makeUnexpected(IPAddressFormatError::NO_SOCKADDR);
  if (addr->sa_family == AF_INET) {
    sockaddr_in in;
    // Copies the whole family-specific structure, so the memory behind addr must be that large.
    // The copy also avoids relying on its alignment. The port is not used.
    std::memcpy(&in, addr, sizeof in);
    return IPAddress(IPAddressV4(in.sin_addr));
  }
  if (addr->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, addr, sizeof in6);
    return IPAddress(IPAddressV6(in6));
  }
  return makeUnexpected(IPAddressFormatError::UNKNOWN_FAMILY);
}

// Converts an IPv6 address only if it is IPv4-mapped and throws otherwise; an empty address throws
// because of its family.
IPAddress IPAddress::createIPv4(const IPAddress& addr) {
  if (addr.isV4()) return addr;
  return addr.asV6Throw().createIPv4();
}

IPAddress IPAddress::createIPv6(const IPAddress& addr) {
  if (addr.isV6()) return addr;
  return addr.asV4Throw().createIPv6();
}

// family_ tells which of v4_ and v6_ holds the address, so it has to be tested before either is
// read.
const IPAddressV4& IPAddress::asV4Throw() const {
  if (!isV4()) throwWrongFamily(family_, "AF_INET");
  return v4_;
}

const IPAddressV6& IPAddress::asV6Throw() const {
  if (!isV6()) throwWrongFamily(family_, "AF_INET6");
  return v6_;
}

std::string IPAddress::str() const {
  return isV4() ? v4_.str() : isV6() ? v6_.str() : std::string();
}
std::string IPAddress::toFullyQualified() const {
  return isV4() ? v4_.str() : isV6() ? v6_.toFullyQualified() : std::string();
}
std::string IPAddress::toJson() const {
  // An empty address has a text form and the hash 0, whereas isPrivate and isLoopback throw for
  // it.
  return isV4() ? v4_.toJson() : isV6() ? v6_.toJson() : "{family:'AF_UNSPEC', addr:'', hash:0}";
}
std::size_t IPAddress::hash() const { return isV4() ? v4_.hash() : isV6() ? v6_.hash() : 0; }

IPAddress IPAddress::mask(std::size_t numBits) const {
  if (isV4()) return v4_.mask(numBits);
  if (isV6()) return v6_.mask(numBits);
  // For an empty address the result is empty too, and numBits is not checked.
  return IPAddress();
}

bool IPAddress::isPrivate() const {
  if (isV4()) return v4_.isPrivate();
  if (isV6()) return v6_.isPrivate();
  throw InvalidAddressFamilyException("empty address");
}

bool IPAddress::isLoopback() const {
  if (isV4()) return v4_.isLoopback();
  if (isV6()) return v6_.isLoopback();
  throw InvalidAddressFamilyException("empty address");
}

bool IPAddress::inSubnet(StringPiece cidrNetwork) const {
  auto net = createNetwork(cidrNetwork);
  return inSubnet(net.first, net.second);
}

namespace {
// The subnet tests across families: a 6to4 address carries an IPv4
// address that may be tested against an IPv4 subnet, either way round.
template <class V4Test, class V6Test>
bool crossFamilySubnet(const IPAddress& self, const IPAddress& subnet, V4Test v4, V6Test v6) {
  if (self.isV4() && subnet.isV4()) return v4(self.asV4(), subnet.asV4());
  if (self.isV6() && subnet.isV6()) return v6(self.asV6(), subnet.asV6());
  if (self.isV6() && subnet.isV4()) {
    if (self.asV6().type() != IPAddressV6::SIX_TO_FOUR) return false;
    // The mixed cases compare as IPv4, so the v4 callback applies and the mask counts IPv4 bits.
    return v4(self.asV6().getIPv4For6To4(), subnet.asV4());
  }
  if (self.isV4() && subnet.isV6()) {
    if (subnet.asV6().type() != IPAddressV6::SIX_TO_FOUR) return false;
    return v4(self.asV4(), subnet.asV6().getIPv4For6To4());
  }
  if (self.isV4() || subnet.isV4()) return false;  // one side empty, the other IPv4
  // Reached with one side empty and the other IPv6; when both are empty, the line below throws.
  if (self.isV6() || subnet.isV6()) throwWrongFamily(AF_UNSPEC, "AF_INET");
  throwWrongFamily(AF_UNSPEC, "AF_INET6");
}
}  // namespace

bool IPAddress::inSubnet(const IPAddress& subnet, std::uint8_t cidr) const {
  return crossFamilySubnet(
      *this, subnet,
      [&](const IPAddressV4& a, const IPAddressV4& s) {
        // The mask is made inside the callback, once the family is settled. Made up front for both
        // families, a prefix such as 64 would throw in the IPv4 version even for two IPv6
        // addresses.
        return a.inSubnetWithMask(s, IPAddressV4::fetchMask(cidr));
      },
      [&](const IPAddressV6& a, const IPAddressV6& s) {
        return a.inSubnetWithMask(s, IPAddressV6::fetchMask(cidr));
      });
}

bool IPAddress::inSubnetWithMask(const IPAddress& subnet, ByteRange mask) const {
  // A mask that is too short is filled up with zero bytes and a longer one is cut: ff ff acts as
  // /16.
  IPAddressV4::ByteArray4 m4{};
  IPAddressV6::ByteArray16 m6{};
  std::memcpy(m4.data(), mask.data(), std::min<std::size_t>(4, mask.size()));
  std::memcpy(m6.data(), mask.data(), std::min<std::size_t>(16, mask.size()));
  return crossFamilySubnet(
      *this, subnet,
      [&](const IPAddressV4& a, const IPAddressV4& s) { return a.inSubnetWithMask(s, m4); },
      [&](const IPAddressV6& a, const IPAddressV6& s) { return a.inSubnetWithMask(s, m6); });
}

std::uint8_t IPAddress::getNthMSByte(std::size_t i) const {
  if (isV4()) return v4_.getNthMSByte(i);
  // An empty address ends up here as well and throws for its family.
  return asV6Throw().getNthMSByte(i);
}

// Fills dest for the address's family and returns the length that socket calls expect with it. The
// port is stored as it comes, so the caller passes it in network byte order.
socklen_t IPAddress::toSockaddrStorage(sockaddr_storage* dest, std::uint16_t port) const {
  if (dest == nullptr) throw IPAddressFormatException("dest must not be null");
  if (empty()) throw InvalidAddressFamilyException(AF_UNSPEC);
  // Clears the whole storage, since the structure copied in below covers just its beginning.
  std::memset(dest, 0, sizeof *dest);
  dest->ss_family = family_;
  if (isV4()) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = port;
    in.sin_addr = v4_.toAddr();
    std::memcpy(dest, &in, sizeof in);
    return sizeof in;
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = port;
  in6.sin6_addr = v6_.toAddr();
  in6.sin6_scope_id = v6_.getScopeId();
  std::memcpy(dest, &in6, sizeof in6);
  return sizeof in6;
}

Expected<CIDRNetwork, CIDRNetworkError> IPAddress::tryCreateNetwork(StringPiece text,
                                                                   int defaultCidr,
                                                                   bool applyMask) {
  if (defaultCidr > 255) return makeUnexpected(CIDRNetworkError::BAD_DEFAULT_CIDR);
  const auto parts = splitAll('/', text);
  if (parts.size() != 1 && parts.size() != 2) {
    return makeUnexpected(CIDRNetworkError::BAD_IP_SLASH_CIDR);
  }
  auto ip = tryFromString(parts[0]);
  if (!ip) return makeUnexpected(CIDRNetworkError::BAD_IP);
  // A negative defaultCidr means the full width, 32 or 128. An explicit "/bits" replaces either
  // value.
  unsigned cidr = defaultCidr >= 0 ? unsigned(defaultCidr) : unsigned(ip->bitCount());
  if (parts.size() == 2) {
    auto v = parseCidr(parts[1]);
    if (!v) return makeUnexpected(CIDRNetworkError::BAD_CIDR);
    cidr = *v;
  }
  // Compared with the address's own bit count, so 64 is fine for IPv6 and too large for IPv4.
  // After this test the value fits the uint8_t below.
  if (cidr > ip->bitCount()) return makeUnexpected(CIDRNetworkError::CIDR_TOO_LARGE);
  const auto len = static_cast<std::uint8_t>(cidr);
  return CIDRNetwork(applyMask ? ip->mask(len) : ip.value(), len);
}

CIDRNetwork IPAddress::createNetwork(StringPiece text, int defaultCidr, bool applyMask) {
  auto r = tryCreateNetwork(text, defaultCidr, applyMask);
  if (r) return r.value();
  // Split again for the messages. parts[1] is read for BAD_CIDR, an error that arises only when
  // there were two parts.
  const auto parts = splitAll('/', text);
  switch (r.error()) {
    case CIDRNetworkError::BAD_DEFAULT_CIDR:
      throw std::range_error("defaultCidr must be <= UINT8_MAX");
    case CIDRNetworkError::BAD_IP_SLASH_CIDR:
      throw IPAddressFormatException(
          "Invalid ipSlashCidr specified. Expected IP/CIDR format, got '" +
          std::string(text.sv()) + "'");
    case CIDRNetworkError::BAD_IP:
      throw IPAddressFormatException("Invalid IP address " + std::string(parts[0].sv()));
    case CIDRNetworkError::BAD_CIDR:
      throw IPAddressFormatException("Mask value '" + std::string(parts[1].sv()) +
                                     "' not a valid mask");
    case CIDRNetworkError::CIDR_TOO_LARGE: {
      const std::string given =
          parts.size() == 2 ? std::string(parts[1].sv()) : std::to_string(defaultCidr);
      // The address parsed well before this error could arise, so building it again does not
      // throw.
      const auto bits = IPAddress(parts[0]).bitCount();
      throw IPAddressFormatException("CIDR value '" + given + "' is > network bit count '" +
                                     std::to_string(bits) + "'");
    }
  }
  throw std::logic_error("unreachable network error");
}

std::string IPAddress::networkToString(const CIDRNetwork& network) {
  return network.first.str() + "/" + std::to_string(network.second);
}

CIDRNetwork IPAddress::longestCommonPrefix(const CIDRNetwork& a, const CIDRNetwork& b) {
  // Addresses from different families are refused even if one is IPv4-mapped. Two empty ones pass
  // this test and reach the throw at the end.
  if (a.first.family() != b.first.family()) {
    throw std::invalid_argument(
        "Cannot compute a common prefix of addresses from different families: " +
        detail::familyNameStr(a.first.family()) + " and " +
        detail::familyNameStr(b.first.family()));
  }
  if (a.first.isV6()) {
    auto r = IPAddressV6::longestCommonPrefix({a.first.asV6(), a.second}, {b.first.asV6(), b.second});
    return {r.first, r.second};
  }
  if (a.first.isV4()) {
    auto r = IPAddressV4::longestCommonPrefix({a.first.asV4(), a.second}, {b.first.asV4(), b.second});
    return {r.first, r.second};
  }
  throw std::invalid_argument("Unknown address family");
}

bool operator==(const IPAddress& a, const IPAddress& b) {
  // Two empty addresses are equal, and an empty one differs from any other.
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  if (a.family() == b.family()) {
    return a.isV4() ? a.asV4() == b.asV4() : a.asV6() == b.asV6();
  }
  // The families differ and neither side is empty, so if one side is IPv6 the other must be IPv4
  // and asV4 applies.
  if (a.isV6() && a.asV6().isIPv4Mapped()) return a.asV6().createIPv4() == b.asV4();
  if (b.isV6() && b.asV6().isIPv4Mapped()) return b.asV6().createIPv4() == a.asV4();
  return false;
}

bool operator<(const IPAddress& a, const IPAddress& b) {
  // Empty addresses sort after the others, and two empty ones are equivalent.
  if (a.empty() || b.empty()) return !a.empty() && b.empty();
  if (a.family() == b.family()) {
    return a.isV4() ? a.asV4() < b.asV4() : a.asV6() < b.asV6();
  }
  // Across families the IPv4 side is compared in its mapped form, in keeping with operator==,
  // which treats the mapped form as equal.
  const IPAddressV6 l = a.isV4() ? a.asV4().createIPv6() : a.asV6();
  const IPAddressV6 r = b.isV4() ? b.asV4().createIPv6() : b.asV6();
  return l < r;
}

std::ostream& operator<<(std::ostream& os, const IPAddressV4& a) { return os << a.str(); }
std::ostream& operator<<(std::ostream& os, const IPAddressV6& a) { return os << a.str(); }
std::ostream& operator<<(std::ostream& os, const IPAddress& a) { return os << a.str(); }

// ---- MAC ----

const MacAddress MacAddress::BROADCAST = MacAddress::fromBinary(
    ByteRange(reinterpret_cast<const unsigned char*>("\xff\xff\xff\xff\xff\xff"), 6));
const MacAddress MacAddress::ZERO{};

MacAddress::MacAddress(StringPiece text) : bytes_{} { setFromString(text); }

namespace {
int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class MacFault { None, NonHex, NotEnough, Trailing };

// Reads six groups of one or two hex digits, with ':' or '-' between them or nothing at all, so
// "00:11:22:33:44:55", "0-11-22-33-44-55" and "001122334455" are accepted. On failure out may be
// partly written, so callers pass a local array.
MacFault parseMac(StringPiece text, std::uint8_t out[6]) noexcept {
  const char* p = text.begin();
  const char* e = text.end();
  for (int i = 0; i < 6; ++i) {
    // A separator may stand before a group but not before the first one, where it is reported as a
    // non-hex digit.
    if (i > 0 && p != e && (*p == ':' || *p == '-')) ++p;
    if (p == e) return MacFault::NotEnough;
    const int hi = hexValue(*p);
    if (hi < 0) return MacFault::NonHex;
    ++p;
    // A separator or the end after one digit makes that digit the whole group: "5:" is 0x05.
    if (p == e || *p == ':' || *p == '-') {
      out[i] = std::uint8_t(hi);
      continue;
    }
    const int lo = hexValue(*p);
    if (lo < 0) return MacFault::NonHex;
    ++p;
    out[i] = std::uint8_t(hi * 16 + lo);
  }
  return p == e ? MacFault::None : MacFault::Trailing;
}
}  // namespace

void MacAddress::setFromString(StringPiece text) {
  std::uint8_t b[6];
  const auto fault = parseMac(text, b);
  if (fault != MacFault::None) {
    const char* what = fault == MacFault::NonHex      ? "contains non-hex digit"
                       : fault == MacFault::NotEnough ? "not enough digits"
                                                      : "found trailing characters";
    throw std::invalid_argument("invalid MAC address '" + std::string(text.sv()) + "': " + what);
  }
  // The six address bytes start at offset 2 of bytes_. Copying them after a full parse leaves the
  // old address intact when the text is bad.
  std::memcpy(bytes_.data() + 2, b, 6);
}

bool MacAddress::trySetFromString(StringPiece text) noexcept {
  std::uint8_t b[6];
  if (parseMac(text, b) != MacFault::None) return false;
  std::memcpy(bytes_.data() + 2, b, 6);
  return true;
}

void MacAddress::setFromBinary(ByteRange bytes) {
  if (!trySetFromBinary(bytes)) {
    throw std::invalid_argument("MAC address must be 6 bytes long, got " +
                                std::to_string(bytes.size()));
  }
}

bool MacAddress::trySetFromBinary(ByteRange bytes) noexcept {
  if (bytes.size() != 6) return false;
  std::memcpy(bytes_.data() + 2, bytes.data(), 6);
  return true;
}

// Maps an IPv6 multicast group to its Ethernet address: 33:33 followed by the last four bytes, so
// ff02::1 gives 33:33:00:00:00:01.
MacAddress MacAddress::createMulticast(const IPAddressV6& v6) noexcept {
  std::uint8_t b[6] = {0x33, 0x33};
  std::memcpy(b + 2, v6.bytes() + 12, 4);
  MacAddress m;
  m.trySetFromBinary(ByteRange(b, 6));
  return m;
}

std::string MacAddress::toString() const {
  std::string s;
  // Twelve digits and five colons.
  s.reserve(17);
  for (int i = 0; i < 6; ++i) {
    if (i) s += ':';
    s += kHex[bytes()[i] >> 4];
    s += kHex[bytes()[i] & 15];
  }
  return s;
}

std::ostream& operator<<(std::ostream& os, MacAddress m) { return os << m.toString(); }

}  // namespace drosk
