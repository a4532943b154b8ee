/*
 * Holds one socket address, either an IP with a port or a Unix path, and converts it to and from
 * text, sockaddr structures and live sockets. A non-null unix_ marks the Unix form; setters that
 * fill it clear ip_ and port_, and setFromIpAddrPort drops it, so one form is current at a time.
 * Resolved host text and addresses read from sockets both enter through the length-checking
 * setFromSockaddr, which leads to setFromIpAddrPort or setUnix. Size, description and hash look at
 * unix_ first and the IP family second.
 */
#include "drosk/SocketAddress.h"

#include <utility>

#include <arpa/inet.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <system_error>
#include <variant>

#include "drosk/net/NetOpsDispatcher.h"

namespace drosk {

namespace {

// Unix address lengths here count from the start of the structure, so a length equal to this
// header means there are no path bytes at all.
constexpr socklen_t kUnixHeader = offsetof(sockaddr_un, sun_path);
static_assert(kUnixHeader == 2, "a Unix address starts with a two-byte family");

[[noreturn]] void badArg(const char* msg) { throw std::invalid_argument(msg); }

// "host:port": split at the last colon; "[v6]:port" loses its brackets.
// Without a colon the whole text is the port when the host is optional.
struct HostAndPort {
  // For "[::1]:80" the last colon is at index 5. It becomes a NUL, the ']' at index 4 does too,
  // and host starts one past the '[', giving "::1" and "80". Without brackets an IPv6 text is
  // still cut at its last colon.
  HostAndPort(StringPiece text, bool hostRequired) : copy(text.data(), text.size()) {
    const auto colon = copy.rfind(':');
    if (colon == std::string::npos) {
      if (hostRequired) {
        badArg("expected a host and port string of the form \"<host>:<port>\"");
      }
      // host stays null here, which getaddrinfo takes as "no particular host".
      port = copy.c_str();
      return;
    }
    copy[colon] = 0;
    host = copy.c_str();
    port = copy.c_str() + colon + 1;
    if (copy[0] == '[' && colon > 0 && copy[colon - 1] == ']') {
      copy[colon - 1] = 0;
      host = copy.c_str() + 1;
    }
  }
  // host and port point into this buffer, so it must live as long as they are used, and a copied
  // HostAndPort would still point into the original.
  std::string copy;
  const char* host = nullptr;
  const char* port = nullptr;
};

// Owns a getaddrinfo result and frees it on scope exit, including when setting the address throws.
// Copying one would free the list twice.
struct AddrInfoList {
  addrinfo* list;
  ~AddrInfoList() {
    if (list) ::freeaddrinfo(list);
  }
};

// The fallback matters because callers append the result to a std::string, which must not be given
// a null pointer.
const char* gaiText(int code) {
  const char* t = ::gai_strerror(code);
  return t ? t : "Unknown error";
}

// Spreads the input bits by shifts, adds and multiplications modulo 2^64, so that small inputs
// such as family numbers do not give near-identical hashes.
std::uint64_t mix64(std::uint64_t k) noexcept {
  k = ~k + (k << 21);
  k ^= k >> 24;
  k = k * 265;
  k ^= k >> 14;
  k = k * 21;
  k ^= k >> 28;
  k = k + (k << 31);
  return k;
}

// Folds one value into the running seed. The seed is multiplied after each xor, so the result
// depends on the order of the values: hashing "ab" and "ba" takes different paths.
void combine(std::uint64_t& seed, std::uint64_t v) noexcept {
  constexpr std::uint64_t M = 0xC6A4A7935BD1E995ULL;
  v *= M;
  v ^= v >> 47;
  v *= M;
  seed ^= v;
  seed *= M;
  seed += 0xE6546B64;
}

}  // namespace

SocketAddress::SocketAddress(const char* host, std::uint16_t port, bool allowNameLookup) {
  if (allowNameLookup) {
    setFromHostPort(host, port);
  } else {
    setFromIpPort(host, port);
  }
}

// unix_ is an owning pointer, so its contents are cloned; the two addresses never share a
// UnixAddr.
SocketAddress::SocketAddress(const SocketAddress& other)
    : ip_(other.ip_), port_(other.port_),
      unix_(other.unix_ ? std::make_unique<UnixAddr>(*other.unix_) : nullptr) {}

SocketAddress& SocketAddress::operator=(const SocketAddress& other) {
  if (this != &other) {
    // The clone is made before any member changes, so a failed allocation leaves the target's old
    // address intact.
    auto copy = other.unix_ ? std::make_unique<UnixAddr>(*other.unix_) : nullptr;
    ip_ = other.ip_;
    port_ = other.port_;
    unix_ = std::move(copy);
  }
  return *this;
}

// Moving is done as a copy: the source keeps its address and stays usable with its old value.
SocketAddress::SocketAddress(SocketAddress&& other) noexcept : SocketAddress(std::as_const(other)) {}

SocketAddress& SocketAddress::operator=(SocketAddress&& other) noexcept { return *this = std::as_const(other); }

addrinfo* SocketAddress::getAddrInfo(const char* host, std::uint16_t port, int flags) {
  // The longest port, "65535", needs six bytes with its terminator.
  char service[8];
  std::snprintf(service, sizeof service, "%hu", port);
  return getAddrInfo(host, service, flags);
}

// Returns a list that the caller must release with freeaddrinfo; the callers here wrap it in
// AddrInfoList at once. A failed lookup throws instead of returning null.
addrinfo* SocketAddress::getAddrInfo(const char* host, const char* port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type avoids getting the same address repeated for each type.
  hints.ai_socktype = SOCK_STREAM;
  // AI_PASSIVE takes effect only for a null host, yielding the wildcard address. AI_NUMERICSERV
  // demands a numeric port, so a service name such as "http" is rejected.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | flags;
  addrinfo* results = nullptr;
  const int rc = ::getaddrinfo(host, port, &hints, &results);
  if (rc != 0) {
    throw std::system_error(rc, std::generic_category(),
                            std::string("Failed to resolve address for '") +
                                (host ? host : "<null>") + "': " + gaiText(rc) +
                                " (error=" + std::to_string(rc) + ")");
  }
  return results;
}

void SocketAddress::setFromIpPort(const char* host, std::uint16_t port) {
  // AI_NUMERICHOST rejects host names, so this never triggers a name lookup; setFromHostPort
  // passes no such flag and may block on one.
  AddrInfoList r{getAddrInfo(host, port, AI_NUMERICHOST)};
  setFromAddrInfo(r.list);
}

void SocketAddress::setFromHostPort(const char* host, std::uint16_t port) {
  AddrInfoList r{getAddrInfo(host, port, 0)};
  setFromAddrInfo(r.list);
}

void SocketAddress::setFromHostAndPortText(StringPiece text, int flags) {
  // hp must outlive the getAddrInfo call, which receives pointers into its buffer.
  HostAndPort hp(text, true);
  AddrInfoList r{getAddrInfo(hp.host, hp.port, flags)};
  setFromAddrInfo(r.list);
}

void SocketAddress::setFromIpPort(StringPiece text) { setFromHostAndPortText(text, AI_NUMERICHOST); }
void SocketAddress::setFromHostPort(StringPiece text) { setFromHostAndPortText(text, 0); }

void SocketAddress::setFromLocalAddrInfo(const char* host, const char* port, int flags) {
  AddrInfoList r{getAddrInfo(host, port, flags)};
  setFromLocalAddr(r.list);
}

void SocketAddress::setFromLocalPort(std::uint16_t port) {
  // A null host together with AI_PASSIVE selects the wildcard address. AI_ADDRCONFIG limits the
  // answer to families configured on this machine.
  AddrInfoList r{getAddrInfo(nullptr, port, AI_ADDRCONFIG)};
  setFromLocalAddr(r.list);
}

void SocketAddress::setFromLocalPort(StringPiece port) {
  const std::string p(port.data(), port.size());
  setFromLocalAddrInfo(nullptr, p.c_str(), AI_ADDRCONFIG);
}

void SocketAddress::setFromLocalIpPort(StringPiece text) {
  HostAndPort hp(text, false);
  setFromLocalAddrInfo(hp.host, hp.port, AI_ADDRCONFIG | AI_NUMERICHOST);
}

// Uses only the first entry of the list, which must not be null; the resolver's ordering therefore
// decides which address wins.
void SocketAddress::setFromAddrInfo(const addrinfo* info) {
  setFromSockaddr(info->ai_addr, info->ai_addrlen);
}

// Takes the first IPv6 entry wherever it stands in the list, and falls back to the first entry of
// all when there is none. The list must not be empty.
void SocketAddress::setFromLocalAddr(const addrinfo* info) {
  for (const addrinfo* ai = info; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET6) {
      setFromSockaddr(ai->ai_addr, ai->ai_addrlen);
      return;
    }
  }
  setFromSockaddr(info->ai_addr, info->ai_addrlen);
}

void SocketAddress::setFromIpAddrPort(const IPAddress& ip, std::uint16_t port) {
  // Clearing unix_ is what switches the object to the IP form, because other methods test that
  // pointer before they look at ip_.
  unix_.reset();
  ip_ = ip;
  port_ = port;
}

void SocketAddress::setFromPath(StringPiece path) {
  // Checked before the copy, which would otherwise run past sun_path.
  if (path.size() > kMaxPathLength) badArg("socket path too large to fit into sockaddr_un");
  auto u = std::make_unique<UnixAddr>();
  std::memset(&u->addr, 0, sizeof u->addr);
  u->addr.sun_family = AF_UNIX;
  std::memcpy(u->addr.sun_path, path.data(), path.size());
  // The length leaves out any terminator: "/tmp/s" has 6 bytes and gives 8. An empty path gives
  // just the header, the same as an anonymous address.
  u->len = socklen_t(path.size() + kUnixHeader);
  unix_ = std::move(u);
  ip_ = IPAddress();
  port_ = 0;
}

// Has no length to check, so the caller must provide a buffer that holds the full structure for
// its family. Unix addresses are refused because their path length cannot be known from the
// structure alone.
void SocketAddress::setFromSockaddr(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    sockaddr_in in;
    // Copying into a local avoids reading through a pointer that may not be aligned for
    // sockaddr_in.
    std::memcpy(&in, address, sizeof in);
    // Ports arrive in network byte order and are kept in host order in port_; getAddress()
    // converts back with htons.
    setFromIpAddrPort(IPAddress(IPAddressV4(in.sin_addr)), ntohs(in.sin_port));
  } else if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, address, sizeof in6);
    setFromIpAddrPort(IPAddress(IPAddressV6(in6)), ntohs(in6.sin6_port));
  } else if (address->sa_family == AF_UNIX) {
    badArg("SocketAddress::setFromSockaddr(): the address length must be explicitly specified "
           "when setting AF_UNIX addresses");
  } else {
    throw std::invalid_argument(
        "SocketAddress::setFromSockaddr() called with unsupported address type " +
        std::to_string(address->sa_family));
  }
}

void SocketAddress::setFromSockaddr(const sockaddr* address, socklen_t addrlen) {
  // At least the two family bytes must be present before sa_family may be read below.
  if (addrlen < kUnixHeader) {
    badArg("SocketAddress::setFromSockaddr() called with length too short for a sockaddr");
  }
  if (address->sa_family == AF_UNIX) {
    setFromSockaddr(reinterpret_cast<const sockaddr_un*>(address), addrlen);
    return;
  }
  if (address->sa_family == AF_INET6) {
    // The minimum depends on the family, and a longer buffer is accepted, as with the
    // sockaddr_storage used for socket queries.
    if (addrlen < sizeof(sockaddr_in6)) {
      badArg("SocketAddress::setFromSockaddr() called with length too short for a sockaddr_in6");
    }
  } else if (address->sa_family == AF_INET) {
    if (addrlen < sizeof(sockaddr_in)) {
      badArg("SocketAddress::setFromSockaddr() called with length too short for a sockaddr_in");
    }
  } else {
    badArg("SocketAddress::setFromSockaddr() called with unsupported address type");
  }
  setFromSockaddr(address);
}

void SocketAddress::setFromSockaddr(const sockaddr_in* address) {
  setFromSockaddr(reinterpret_cast<const sockaddr*>(address));
}
void SocketAddress::setFromSockaddr(const sockaddr_in6* address) {
  setFromSockaddr(reinterpret_cast<const sockaddr*>(address));
}

void SocketAddress::setFromSockaddr(const sockaddr_un* address, socklen_t addrlen) {
  // This upper bound has to come before setUnix, which copies addrlen bytes into a fixed-size
  // structure after checking only the lower bound.
  if (addrlen > kMaxUnixLength) {
    badArg("SocketAddress::setFromSockaddr() called with length too long for a sockaddr_un");
  }
  setUnix(address, addrlen);
}

void SocketAddress::setUnix(const sockaddr_un* address, socklen_t addrlen) {
  if (addrlen < kUnixHeader) {
    badArg("SocketAddress: attempted to set a Unix socket with a length too short for a "
           "sockaddr_un");
  }
  auto u = std::make_unique<UnixAddr>();
  std::memset(&u->addr, 0, sizeof u->addr);
  std::memcpy(&u->addr, address, addrlen);
  // Set after the copy, so the stored family is AF_UNIX whatever the source bytes held.
  u->addr.sun_family = AF_UNIX;
  u->len = addrlen;
  unix_ = std::move(u);
  ip_ = IPAddress();
  port_ = 0;
  updateUnixAddressLength(addrlen);
}

// Sets the stored length and trims a filesystem path at its first NUL. With "/a" followed by two
// NULs, addrlen is 6, the NUL is found at offset 2 and the length becomes 4. Trimming lets the
// same path compare equal whether or not the source counted its terminator.
void SocketAddress::updateUnixAddressLength(socklen_t addrlen) {
  if (addrlen < kUnixHeader) {
    badArg("SocketAddress: attempted to set a Unix socket with a length too short for a "
           "sockaddr_un");
  }
  if (!unix_) throw std::bad_variant_access();
  if (addrlen > kMaxUnixLength) {
    badArg("SocketAddress::setFromSockaddr() called with length too long for a sockaddr_un");
  }
  unix_->len = addrlen;
  // An abstract name starts with a NUL and may contain more, so every byte counts and its length
  // is left alone.
  if (addrlen > kUnixHeader && unix_->addr.sun_path[0] != 0) {
    const std::size_t max = addrlen - kUnixHeader;
    const void* nul = std::memchr(unix_->addr.sun_path, 0, max);
    const std::size_t n = nul ? std::size_t(static_cast<const char*>(nul) - unix_->addr.sun_path)
                              : max;
    unix_->len = socklen_t(kUnixHeader + n);
  }
}

void SocketAddress::setFromPeerAddress(NetworkSocket socket) {
  setFromSocket(socket, [](NetworkSocket s, sockaddr* a, socklen_t* l) {
    return netops::getpeername(s, a, l);
  });
}

void SocketAddress::setFromLocalAddress(NetworkSocket socket) {
  setFromSocket(socket, [](NetworkSocket s, sockaddr* a, socklen_t* l) {
    return netops::getsockname(s, a, l);
  });
}

// Shared by the peer and local variants, which differ only in the query they pass as getter.
void SocketAddress::setFromSocket(NetworkSocket socket, SockNameGetter getter) {
  sockaddr_storage storage;
  std::memset(&storage, 0, sizeof storage);
  // An in-out value: the buffer's capacity going in, the address's real size coming out. That size
  // tells an unnamed Unix socket from a named one.
  socklen_t len = sizeof storage;
  if (getter(socket, reinterpret_cast<sockaddr*>(&storage), &len) != 0) {
    // errno must be read before any other call can overwrite it.
    throw std::system_error(errno, std::system_category(), "setFromSocket() failed");
  }
  setFromSockaddr(reinterpret_cast<const sockaddr*>(&storage), len);
}

// Also refuses an address that was never set, since it has no IP family yet.
void SocketAddress::setPort(std::uint16_t port) {
  if (!isFamilyInet()) badArg("SocketAddress::setPort() called on non-IP address");
  port_ = port;
}

// Returns int so that -1, for families without a port, stays distinct from port 0 and from 65535.
int SocketAddress::getPortFrom(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, address, sizeof in);
    return ntohs(in.sin_port);
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, address, sizeof in6);
    return ntohs(in6.sin6_port);
  }
  return -1;
}

const char* SocketAddress::getFamilyNameFrom(const sockaddr* address, const char* defaultResult) {
  switch (address->sa_family) {
    case AF_UNSPEC: return "AF_UNSPEC";
    case AF_UNIX: return "AF_UNIX";
    case AF_INET: return "AF_INET";
    case AF_INET6: return "AF_INET6";
    default: return defaultResult;
  }
}

// False for a Unix address and also for an unset one, so the methods guarded by this reject both.
bool SocketAddress::isFamilyInet() const noexcept {
  return !unix_ && (ip_.isV4() || ip_.isV6());
}

const IPAddress& SocketAddress::getIPAddress() const {
  if (!isFamilyInet()) throw InvalidAddressFamilyException(getFamily());
  return ip_;
}

std::uint16_t SocketAddress::getPort() const {
  if (!isFamilyInet()) badArg("SocketAddress::getPort() called on non-IP address");
  return port_;
}

socklen_t SocketAddress::getActualSize() const {
  if (unix_) return unix_->len;
  switch (ip_.family()) {
    // An unset address reports the IPv4 size instead of failing, although getAddress() throws for
    // it.
    case AF_UNSPEC:
    case AF_INET: return sizeof(sockaddr_in);
    case AF_INET6: return sizeof(sockaddr_in6);
    default: badArg("SocketAddress::getActualSize() called with unrecognized address family");
  }
}

socklen_t SocketAddress::getAddress(sockaddr_storage* addr) const {
  if (unix_) {
    // The whole structure is copied, but only the returned number of bytes belongs to the address;
    // pass that length on to socket calls, or an abstract name would gain extra bytes.
    std::memcpy(addr, &unix_->addr, sizeof unix_->addr);
    return unix_->len;
  }
  if (!isFamilyInet()) throw std::bad_variant_access();
  return ip_.toSockaddrStorage(addr, htons(port_));
}

std::string SocketAddress::getAddressStr() const {
  if (!isFamilyInet()) badArg("Can't get address str for non ip address");
  return ip_.str();
}

void SocketAddress::getAddressStr(char* buf, std::size_t bufLen) const {
  // A zero-length buffer has no room even for the terminator.
  if (buf == nullptr || bufLen == 0) badArg("SocketAddress::getAddressStr(): empty buffer");
  const std::string s = getAddressStr();
  const std::size_t n = std::min(s.size(), bufLen - 1);
  std::memcpy(buf, s.data(), n);
  buf[n] = 0;
}

std::string SocketAddress::getFullyQualified() const {
  if (!isFamilyInet()) badArg("Can't get address str for non ip address");
  return ip_.toFullyQualified();
}

// Unlike getAddressStr(), this goes through getnameinfo, so flags decide the result:
// NI_NUMERICHOST gives digits, and without it a reverse lookup may return a host name. A buffer
// that is too small throws instead of truncating.
void SocketAddress::getIpString(char* buf, std::size_t bufLen, int flags) const {
  if (!isFamilyInet()) badArg("SocketAddress: attempting to get IP address for a non-IP address");
  sockaddr_storage storage;
  std::memset(&storage, 0, sizeof storage);
  ip_.toSockaddrStorage(&storage, htons(port_));
  const int rc = ::getnameinfo(reinterpret_cast<const sockaddr*>(&storage), sizeof storage, buf,
                               socklen_t(bufLen), nullptr, 0, flags);
  if (rc != 0) {
    throw std::system_error(rc, std::generic_category(),
                            std::string("getnameinfo() failed in getIpString() error = ") +
                                gaiText(rc));
  }
}

std::string SocketAddress::getIpString(int flags) const {
  char buf[NI_MAXHOST];
  getIpString(buf, sizeof buf, flags);
  return buf;
}

const SocketAddress::UnixAddr& SocketAddress::unixAddr() const {
  if (!unix_) throw std::bad_variant_access();
  return *unix_;
}

std::string SocketAddress::getPath() const {
  if (!unix_) badArg("SocketAddress: attempting to get path for a non-Unix address");
  const socklen_t n = unix_->pathLength();
  if (n == 0) return std::string();
  const char* p = unix_->addr.sun_path;
  if (p[0] == 0) return std::string(p, n);  // abstract: every byte, the NUL included
  // A path can fill sun_path with no terminator, so the scan is bounded by the stored length.
  return std::string(p, strnlen(p, n));
}

// Gives placeholders for addresses without printable text, where getPath() would return an empty
// string or raw bytes. IPv6 gets brackets so that its own colons cannot be confused with the one
// before the port, as in "[::1]:80".
std::string SocketAddress::describe() const {
  if (unix_) {
    if (unix_->pathLength() == 0) return "<anonymous unix address>";
    if (unix_->addr.sun_path[0] == 0) return "<abstract unix address>";
    return getPath();
  }
  switch (ip_.family()) {
    case AF_UNSPEC: return "<uninitialized address>";
    case AF_INET: return ip_.str() + ":" + std::to_string(port_);
    case AF_INET6: return "[" + ip_.str() + "]:" + std::to_string(port_);
    default: return "<unknown address family " + std::to_string(ip_.family()) + ">";
  }
}

// Unix sockets are reached only on the local machine, so they count as both private and loopback.
bool SocketAddress::isPrivateAddress() const { return unix_ ? true : ip_.isPrivate(); }
bool SocketAddress::isLoopbackAddress() const { return unix_ ? true : ip_.isLoopback(); }
bool SocketAddress::isIPv4Mapped() const noexcept { return !unix_ && ip_.isIPv4Mapped(); }

bool SocketAddress::tryConvertToIPv4() {
  if (!isIPv4Mapped()) return false;
  ip_ = IPAddress::createIPv4(ip_);
  return true;
}

void SocketAddress::convertToIPv4() {
  if (!tryConvertToIPv4()) {
    badArg("convertToIPv4() called on an address that is not an IPv4-mapped address");
  }
}

bool SocketAddress::mapToIPv6() {
  // An address that is already IPv6 also returns false, so false does not mean that the address is
  // unusable as IPv6.
  if (unix_ || !ip_.isV4()) return false;
  ip_ = IPAddress::createIPv6(ip_);
  return true;
}

bool SocketAddress::prefixMatch(const SocketAddress& other, unsigned prefixLength) const {
  if (unix_ || other.unix_ || getFamily() != other.getFamily() || !isFamilyInet()) return false;
  const auto bits = std::uint8_t(ip_.bitCount());
  auto r = IPAddress::longestCommonPrefix({ip_, bits}, {other.ip_, bits});
  return r.second >= prefixLength;
}

// Must use nothing that operator== ignores, or equal addresses could land in different hash
// buckets.
std::size_t SocketAddress::hash() const {
  std::uint64_t seed = mix64(getFamily());
  if (unix_) {
    for (socklen_t i = 0; i < unix_->pathLength(); ++i) {
      // Going through int8_t makes a byte of 0x80 or above sign-extend the same way whether plain
      // char is signed or not.
      const auto b = static_cast<std::int64_t>(static_cast<std::int8_t>(unix_->addr.sun_path[i]));
      combine(seed, mix64(static_cast<std::uint64_t>(b)));
    }
    return seed;
  }
  switch (ip_.family()) {
    case AF_INET:
    case AF_INET6:
      combine(seed, port_);
      combine(seed, ip_.hash());
      return seed;
    case AF_UNSPEC:
      combine(seed, ip_.hash());
      return seed;
    default: badArg("SocketAddress: unsupported address family for comparison");
  }
}

// Anonymous Unix addresses equal nothing, not even themselves, so a container lookup by equality
// cannot find one. Two unset addresses are equal.
bool operator==(const SocketAddress& a, const SocketAddress& b) {
  if (a.getFamily() != b.getFamily()) return false;
  if (a.unix_) {
    const auto& ua = *a.unix_;
    // Dereferencing b.unix_ relies on the family check above: matching families mean both sides
    // hold the Unix form.
    const auto& ub = *b.unix_;
    if (ua.pathLength() == 0 || ub.pathLength() == 0) return false;
    return ua.len == ub.len && std::memcmp(ua.addr.sun_path, ub.addr.sun_path, ua.pathLength()) == 0;
  }
  switch (a.ip_.family()) {
    case AF_UNSPEC: return true;
    case AF_INET:
    case AF_INET6: return a.ip_ == b.ip_ && a.port_ == b.port_;
    default: badArg("SocketAddress: unsupported address family for comparison");
  }
}

bool operator<(const SocketAddress& a, const SocketAddress& b) {
  if (a.getFamily() != b.getFamily()) return a.getFamily() < b.getFamily();
  if (a.unix_) {
    const auto& ua = *a.unix_;
    const auto& ub = *b.unix_;
    // Anonymous addresses sort after all named ones, and neither of two is less than the other;
    // testing a first keeps that consistent.
    if (ua.pathLength() == 0) return false;
    if (ub.pathLength() == 0) return true;
    // Length decides before content, so "/b" sorts ahead of "/aa". It also guarantees that memcmp
    // reads the same number of valid bytes on both sides.
    if (ua.len != ub.len) return ua.len < ub.len;
    return std::memcmp(ua.addr.sun_path, ub.addr.sun_path, ua.pathLength()) < 0;
  }
  switch (a.ip_.family()) {
    case AF_INET:
    case AF_INET6:
      if (a.port_ != b.port_) return a.port_ < b.port_;
      return a.ip_ < b.ip_;
    default: badArg("SocketAddress: unsupported address family for comparing");
  }
}

std::ostream& operator<<(std::ostream& os, const SocketAddress& a) { return os << a.describe(); }

}  // namespace drosk
