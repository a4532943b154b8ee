#include "adb/protocol/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qlix_lib::adb::protocol {

namespace {

constexpr int kSliceMs = 50;

sockaddr_in to_sockaddr(const SocketAddress& address) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(address.port);
  std::memcpy(&sa.sin_addr.s_addr, address.ip.data(), 4);
  return sa;
}

}  // namespace

TcpSocket::TcpSocket(TcpSocket&& other) noexcept : fd_(other.fd_), what_(std::move(other.what_)) { other.fd_ = -1; }

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    what_ = std::move(other.what_);
    other.fd_ = -1;
  }
  return *this;
}

TcpSocket::~TcpSocket() { close(); }

void TcpSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TcpSocket::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

Result<TcpSocket> TcpSocket::connect(const SocketAddress& address, const Deadline& deadline, const std::string& what) {
  TcpSocket s;
  s.what_ = what;
  s.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s.fd_ < 0)
    return tl::unexpected(ProtocolError(ProtocolError::Kind::Io, "cannot create a socket", IoError::last()));
  int one = 1;
  ::setsockopt(s.fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in sa = to_sockaddr(address);
  if (::connect(s.fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) {
      return tl::unexpected(ProtocolError(ProtocolError::Kind::Io, "cannot connect to " + what, IoError::last()));
    }
    if (auto r = s.wait(POLLOUT, deadline, "connecting to "); !r) return tl::unexpected(r.error());
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      return tl::unexpected(ProtocolError(ProtocolError::Kind::Io, "cannot connect to " + what,
                                          IoError(std::error_code(err, std::system_category()))));
    }
  }
  return s;
}

Result<void> TcpSocket::wait(short events, const Deadline& deadline, const char* action) {
  while (true) {
    if (auto e = deadline.check(std::string(action) + what_)) return tl::unexpected(*e);
    pollfd p{fd_, events, 0};
    int n = ::poll(&p, 1, deadline.slice_ms(kSliceMs));
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(ProtocolError(ProtocolError::Kind::Io, std::string(action) + what_, IoError::last()));
    }
    if (n > 0) return {};
  }
}

Result<size_t> TcpSocket::read_some(char* data, size_t size, const Deadline& deadline) {
  if (fd_ < 0) return tl::unexpected(ProtocolError(ProtocolError::Kind::Io, "connection to " + what_ + " is closed"));
  // Checked before every read, so a stream that never runs dry still stops.
  if (deadline.stop_requested() || deadline.expired()) {
    if (auto e = deadline.check("reading from " + what_)) return tl::unexpected(*e);
  }
  while (true) {
    ssize_t n = ::recv(fd_, data, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return tl::unexpected(
          ProtocolError(ProtocolError::Kind::Io, "reading from " + what_ + " failed", IoError::last()));
    }
    if (auto r = wait(POLLIN, deadline, "reading from "); !r) return tl::unexpected(r.error());
  }
}

Result<void> TcpSocket::read_exact(char* data, size_t size, const Deadline& deadline) {
  size_t got = 0;
  while (got < size) {
    auto n = read_some(data + got, size - got, deadline);
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) return tl::unexpected(ProtocolError(ProtocolError::Kind::Io, "connection closed by " + what_));
    got += *n;
  }
  return {};
}

Result<void> TcpSocket::write_all(std::string_view data, const Deadline& deadline) {
  if (fd_ < 0) return tl::unexpected(ProtocolError(ProtocolError::Kind::Io, "connection to " + what_ + " is closed"));
  while (!data.empty()) {
    if (deadline.stop_requested() || deadline.expired()) {
      if (auto e = deadline.check("writing to " + what_)) return tl::unexpected(*e);
    }
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return tl::unexpected(ProtocolError(ProtocolError::Kind::Io, "writing to " + what_ + " failed", IoError::last()));
    }
    if (auto r = wait(POLLOUT, deadline, "writing to "); !r) return tl::unexpected(r.error());
  }
  return {};
}

bool TcpSocket::readable_now() const {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

bool TcpSocket::writable_now() const {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLOUT, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace qlix_lib::adb::protocol
