// One socket endpoint: an IP address with a port, or a Unix-domain path
// (named, abstract or anonymous). Built from text through the resolver,
// from raw system structures, or from either end of an open socket; turned
// back into raw structures for system calls and into text for messages.
//
// Every setter checks its input before changing anything, so a setter
// that throws leaves the address as it was. Resolver failures are
// std::system_error; bad arguments std::invalid_argument. Values; not
// synchronized.
#pragma once

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "drosk/IPAddress.h"
#include "drosk/Range.h"
#include "drosk/net/NetworkSocket.h"

namespace drosk {

class SocketAddress {
 public:
  // The most path bytes a Unix address holds, and its largest raw length.
  static constexpr std::size_t kMaxPathLength = sizeof(sockaddr_un::sun_path);
  static constexpr std::size_t kMaxUnixLength = sizeof(sockaddr_un);

  SocketAddress() = default;
  // With allowNameLookup the host may be a name, else it must be numeric.
  SocketAddress(const char* host, std::uint16_t port, bool allowNameLookup = false);
  SocketAddress(const std::string& host, std::uint16_t port, bool allowNameLookup = false)
      : SocketAddress(host.c_str(), port, allowNameLookup) {}
  SocketAddress(const IPAddress& ip, std::uint16_t port) { setFromIpAddrPort(ip, port); }

  SocketAddress(const SocketAddress& other);
  SocketAddress& operator=(const SocketAddress& other);
  // A Unix-domain address moves as it copies: the source keeps its path.
  SocketAddress(SocketAddress&& other) noexcept;
  SocketAddress& operator=(SocketAddress&& other) noexcept;
  ~SocketAddress() = default;

  // Numeric host only.
  void setFromIpPort(const char* host, std::uint16_t port);
  void setFromIpPort(const std::string& host, std::uint16_t port) {
    setFromIpPort(host.c_str(), port);
  }
  // "host:port", "[v6]:port"; the host is required.
  void setFromIpPort(StringPiece hostAndPort);
  // The host may be a name.
  void setFromHostPort(const char* host, std::uint16_t port);
  void setFromHostPort(const std::string& host, std::uint16_t port) {
    setFromHostPort(host.c_str(), port);
  }
  void setFromHostPort(StringPiece hostAndPort);
  // The wildcard address with this port (IPv6 when configured).
  void setFromLocalPort(std::uint16_t port);
  void setFromLocalPort(StringPiece port);
  // "[host:]port", numeric host.
  void setFromLocalIpPort(StringPiece addressAndPort);
  void setFromAddrInfo(const addrinfo* info);
  // The first AF_INET6 entry, else the first entry.
  void setFromLocalAddr(const addrinfo* info);
  void setFromIpAddrPort(const IPAddress& ip, std::uint16_t port);
  void setFromPath(StringPiece path);
  void setFromSockaddr(const sockaddr* address);
  void setFromSockaddr(const sockaddr* address, socklen_t addrlen);
  void setFromSockaddr(const sockaddr_in* address);
  void setFromSockaddr(const sockaddr_in6* address);
  void setFromSockaddr(const sockaddr_un* address, socklen_t addrlen);
  void setFromPeerAddress(NetworkSocket socket);
  void setFromLocalAddress(NetworkSocket socket);
  using SockNameGetter = int (*)(NetworkSocket, sockaddr*, socklen_t*);
  void setFromSocket(NetworkSocket socket, SockNameGetter getter);
  void setPort(std::uint16_t port);
  void updateUnixAddressLength(socklen_t addrlen);

  // The caller frees the list with freeaddrinfo.
  static addrinfo* getAddrInfo(const char* host, std::uint16_t port, int flags);
  static addrinfo* getAddrInfo(const char* host, const char* port, int flags);
  static int getPortFrom(const sockaddr* address);
  static const char* getFamilyNameFrom(const sockaddr* address, const char* defaultResult);

  sa_family_t getFamily() const noexcept { return unix_ ? AF_UNIX : ip_.family(); }
  bool empty() const noexcept { return !unix_ && ip_.empty(); }
  bool isFamilyInet() const noexcept;
  const IPAddress& getIPAddress() const;
  std::uint16_t getPort() const;
  socklen_t getActualSize() const;
  socklen_t getAddress(sockaddr_storage* addr) const;
  std::string getAddressStr() const;
  // At most bufLen - 1 characters and a NUL; bufLen must be at least 1.
  void getAddressStr(char* buf, std::size_t bufLen) const;
  std::string getFullyQualified() const;
  std::string getIpString(int flags) const;
  void getIpString(char* buf, std::size_t bufLen, int flags) const;
  std::string getHostStr() const { return getIpString(0); }
  std::string getPath() const;
  std::string describe() const;
  bool isPrivateAddress() const;
  bool isLoopbackAddress() const;
  bool isIPv4Mapped() const noexcept;
  bool tryConvertToIPv4();
  void convertToIPv4();
  bool mapToIPv6();
  bool prefixMatch(const SocketAddress& other, unsigned prefixLength) const;
  std::size_t hash() const;

  friend bool operator==(const SocketAddress& a, const SocketAddress& b);
  friend bool operator<(const SocketAddress& a, const SocketAddress& b);

 private:
  struct UnixAddr {
    sockaddr_un addr;
    socklen_t len;
    socklen_t pathLength() const noexcept { return len - 2; }
  };

  void setFromHostAndPortText(StringPiece text, int flags);
  void setFromLocalAddrInfo(const char* host, const char* port, int flags);
  void setUnix(const sockaddr_un* address, socklen_t addrlen);
  void ensureUnix();
  const UnixAddr& unixAddr() const;  // std::bad_variant_access unless Unix

  IPAddress ip_;
  std::uint16_t port_ = 0;
  std::unique_ptr<UnixAddr> unix_;
};

inline bool operator!=(const SocketAddress& a, const SocketAddress& b) { return !(a == b); }
inline std::size_t hash_value(const SocketAddress& a) { return a.hash(); }
std::ostream& operator<<(std::ostream& os, const SocketAddress& a);

}  // namespace drosk

template <>
struct std::hash<drosk::SocketAddress> {
  std::size_t operator()(const drosk::SocketAddress& a) const { return a.hash(); }
};
