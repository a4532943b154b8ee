/*
 * Wraps the system's socket calls for NetworkSocket and offers the same set as methods of
 * Dispatcher, which pass their arguments on to the free functions. Results and errno mostly come
 * through as the system gives them. The wrappers that bring new descriptors into the process by
 * accept, socketpair or recvmsg also ask for close-on-exec. The calls for several messages are
 * loops over the calls for one, and the two NoInt helpers at the end deal with interruption by a
 * signal.
 */
#include "drosk/net/NetOpsDispatcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include "drosk/system/MakeAtLoad.h"

namespace drosk {

std::ostream& operator<<(std::ostream& os, NetworkSocket s) {
  return os << "drosk::NetworkSocket(" << s.data << ")";
}

namespace netops {

// accept4 sets close-on-exec as it creates the descriptor; a separate fcntl would leave a moment
// in which another thread's fork and exec could inherit it. On failure the returned NetworkSocket
// holds -1 and errno tells why.
NetworkSocket accept(NetworkSocket s, sockaddr* addr, socklen_t* addrlen) noexcept {
  return NetworkSocket(::accept4(s.data, addr, addrlen, SOCK_CLOEXEC));
}
int bind(NetworkSocket s, const sockaddr* name, socklen_t namelen) noexcept {
  return ::bind(s.data, name, namelen);
}
int close(NetworkSocket s) noexcept { return ::close(s.data); }
int connect(NetworkSocket s, const sockaddr* name, socklen_t namelen) noexcept {
  return ::connect(s.data, name, namelen);
}
int getpeername(NetworkSocket s, sockaddr* name, socklen_t* namelen) noexcept {
  return ::getpeername(s.data, name, namelen);
}
int getsockname(NetworkSocket s, sockaddr* name, socklen_t* namelen) noexcept {
  return ::getsockname(s.data, name, namelen);
}
int getsockopt(NetworkSocket s, int level, int optname, void* optval, socklen_t* optlen) noexcept {
  return ::getsockopt(s.data, level, optname, optval, optlen);
}
int listen(NetworkSocket s, int backlog) noexcept { return ::listen(s.data, backlog); }
ssize_t recv(NetworkSocket s, void* buf, std::size_t len, int flags) noexcept {
  return ::recv(s.data, buf, len, flags);
}
ssize_t recvfrom(NetworkSocket s, void* buf, std::size_t len, int flags, sockaddr* from,
                 socklen_t* fromlen) noexcept {
  return ::recvfrom(s.data, buf, len, flags, from, fromlen);
}
ssize_t recvmsg(NetworkSocket s, msghdr* message, int flags) noexcept {
  // Descriptors passed in a control message arrive with close-on-exec already set, whether or not
  // the caller asked for it.
  return ::recvmsg(s.data, message, flags | MSG_CMSG_CLOEXEC);
}
ssize_t send(NetworkSocket s, const void* buf, std::size_t len, int flags) noexcept {
  // The flags go through as given, so a caller that wants EPIPE without the SIGPIPE signal has to
  // pass MSG_NOSIGNAL itself.
  return ::send(s.data, buf, len, flags);
}
ssize_t sendto(NetworkSocket s, const void* buf, std::size_t len, int flags, const sockaddr* to,
               socklen_t tolen) noexcept {
  return ::sendto(s.data, buf, len, flags, to, tolen);
}
ssize_t sendmsg(NetworkSocket s, const msghdr* message, int flags) noexcept {
  return ::sendmsg(s.data, message, flags);
}
int setsockopt(NetworkSocket s, int level, int optname, const void* optval,
               socklen_t optlen) noexcept {
  return ::setsockopt(s.data, level, optname, optval, optlen);
}
int shutdown(NetworkSocket s, int how) noexcept { return ::shutdown(s.data, how); }

int socketpair(int domain, int type, int protocol, NetworkSocket sv[2]) noexcept {
  int pair[2];
  const int r = ::socketpair(domain, type | SOCK_CLOEXEC, protocol, pair);
  // On failure sv is left as the caller had it.
  if (r == 0) {
    sv[0] = NetworkSocket(pair[0]);
    sv[1] = NetworkSocket(pair[1]);
  }
  return r;
}

// Receives one message per system call and returns how many were filled in. With vlen 4 and a
// failure on the third, it returns 2 and the first two entries have their msg_len; -1 is returned
// only when the very first fails. A vlen of 0 returns 0.
int recvmmsg(NetworkSocket s, mmsghdr* msgvec, unsigned vlen, unsigned flags,
             timespec*) noexcept {
  for (unsigned i = 0; i < vlen; ++i) {
    const ssize_t r = recvmsg(s, &msgvec[i].msg_hdr, int(flags));
    if (r < 0) return i == 0 ? -1 : int(i);
    msgvec[i].msg_len = static_cast<unsigned>(r);
  }
  return int(vlen);
}

// Counts like recvmmsg: the messages before a failure are already sent, so a caller resumes at the
// returned index rather than from the start. msg_len receives the bytes taken for each message.
int sendmmsg(NetworkSocket s, mmsghdr* msgvec, unsigned vlen, int flags) noexcept {
  for (unsigned i = 0; i < vlen; ++i) {
    const ssize_t r = sendmsg(s, &msgvec[i].msg_hdr, flags);
    if (r < 0) return i == 0 ? -1 : int(i);
    msgvec[i].msg_len = static_cast<unsigned>(r);
  }
  return int(vlen);
}

int set_socket_non_blocking(NetworkSocket s) noexcept {
  // F_SETFL replaces the status flags as a whole, so the present ones are read first and only
  // O_NONBLOCK is changed. A failed read ends here, since -1 used as flags would have every bit
  // set.
  const int flags = ::fcntl(s.data, F_GETFL, 0);
  if (flags == -1) return -1;
  return ::fcntl(s.data, F_SETFL, flags | O_NONBLOCK);
}
int set_socket_blocking(NetworkSocket s) noexcept {
  const int flags = ::fcntl(s.data, F_GETFL, 0);
  if (flags == -1) return -1;
  return ::fcntl(s.data, F_SETFL, flags & ~O_NONBLOCK);
}
int set_socket_close_on_exec(NetworkSocket s) noexcept {
  // Writes the descriptor flags without reading them first. They are separate from the status
  // flags, so O_NONBLOCK is not affected.
  return ::fcntl(s.data, F_SETFD, FD_CLOEXEC);
}

// The static is built on the first call, so code running during static initialization elsewhere
// can already use it.
Dispatcher* Dispatcher::getDefaultInstance() noexcept {
  static Dispatcher instance;
  return &instance;
}
DROSK_MAKE_AT_LOAD(Dispatcher::getDefaultInstance());

// In these methods the netops:: qualifier is needed: a bare accept would find the member itself
// and recurse without end.
NetworkSocket Dispatcher::accept(NetworkSocket s, sockaddr* a, socklen_t* l) {
  return netops::accept(s, a, l);
}
int Dispatcher::bind(NetworkSocket s, const sockaddr* a, socklen_t l) {
  return netops::bind(s, a, l);
}
int Dispatcher::close(NetworkSocket s) { return netops::close(s); }
int Dispatcher::connect(NetworkSocket s, const sockaddr* a, socklen_t l) {
  return netops::connect(s, a, l);
}
int Dispatcher::getpeername(NetworkSocket s, sockaddr* a, socklen_t* l) {
  return netops::getpeername(s, a, l);
}
int Dispatcher::getsockname(NetworkSocket s, sockaddr* a, socklen_t* l) {
  return netops::getsockname(s, a, l);
}
int Dispatcher::getsockopt(NetworkSocket s, int level, int name, void* v, socklen_t* l) {
  return netops::getsockopt(s, level, name, v, l);
}
// Turns the result into the 1 for a valid address and 0 for an invalid one that callers of the C
// function expect.
int Dispatcher::inet_aton(const char* cp, in_addr* inp) { return netops::inet_aton(cp, inp) ? 1 : 0; }
int Dispatcher::listen(NetworkSocket s, int backlog) { return netops::listen(s, backlog); }
int Dispatcher::poll(PollDescriptor fds[], nfds_t n, int timeout) {
  return netops::poll(fds, n, timeout);
}
ssize_t Dispatcher::recv(NetworkSocket s, void* b, std::size_t n, int f) {
  return netops::recv(s, b, n, f);
}
ssize_t Dispatcher::recvfrom(NetworkSocket s, void* b, std::size_t n, int f, sockaddr* a,
                             socklen_t* l) {
  return netops::recvfrom(s, b, n, f, a, l);
}
ssize_t Dispatcher::recvmsg(NetworkSocket s, msghdr* m, int f) { return netops::recvmsg(s, m, f); }
// The loop behind this calls the free recvmsg for each message, not this object's recvmsg method;
// sendmmsg works likewise with sendmsg.
int Dispatcher::recvmmsg(NetworkSocket s, mmsghdr* v, unsigned n, unsigned f, timespec* t) {
  return netops::recvmmsg(s, v, n, f, t);
}
ssize_t Dispatcher::send(NetworkSocket s, const void* b, std::size_t n, int f) {
  return netops::send(s, b, n, f);
}
ssize_t Dispatcher::sendto(NetworkSocket s, const void* b, std::size_t n, int f,
                           const sockaddr* a, socklen_t l) {
  return netops::sendto(s, b, n, f, a, l);
}
ssize_t Dispatcher::sendmsg(NetworkSocket s, const msghdr* m, int f) {
  return netops::sendmsg(s, m, f);
}
int Dispatcher::sendmmsg(NetworkSocket s, mmsghdr* v, unsigned n, int f) {
  return netops::sendmmsg(s, v, n, f);
}
int Dispatcher::setsockopt(NetworkSocket s, int level, int name, const void* v, socklen_t l) {
  return netops::setsockopt(s, level, name, v, l);
}
int Dispatcher::shutdown(NetworkSocket s, int how) { return netops::shutdown(s, how); }
int Dispatcher::socket(int af, int type, int protocol) {
  return netops::socket(af, type, protocol);
}
int Dispatcher::socketpair(int d, int t, int p, NetworkSocket sv[2]) {
  return netops::socketpair(d, t, p, sv);
}
int Dispatcher::set_socket_non_blocking(NetworkSocket s) {
  return netops::set_socket_non_blocking(s);
}
int Dispatcher::set_socket_blocking(NetworkSocket s) { return netops::set_socket_blocking(s); }
int Dispatcher::set_socket_close_on_exec(NetworkSocket s) {
  return netops::set_socket_close_on_exec(s);
}

}  // namespace netops

int closeNoInt(NetworkSocket s) noexcept {
  const int r = netops::Dispatcher::getDefaultInstance()->close(s);
  // Linux has released the descriptor even when close reports EINTR, so this counts as success.
  // Calling close again could hit a descriptor that another thread has just been given under the
  // same number.
  if (r == -1 && errno == EINTR) return 0;
  return r;
}

// Unlike close, shutdown leaves the descriptor open, so repeating it after a signal acts on the
// same socket. Other errors are returned at once. This calls the free function directly, where
// closeNoInt goes through the default Dispatcher.
int shutdownNoInt(NetworkSocket s, int how) noexcept {
  int r;
  do {
    r = netops::shutdown(s, how);
  } while (r == -1 && errno == EINTR);
  return r;
}

}  // namespace drosk
