// The socket calls of the asynchronous sockets, as free functions over
// NetworkSocket and as one overridable object per socket, so a test or a
// caller can stand in for the operating system without touching it.
//
// Every call returns the system's result and leaves errno as the system
// left it; nothing throws or logs. Descriptors made here (socket, accept,
// socketpair) are close-on-exec from creation.
#pragma once

#include <sys/socket.h>
#include <time.h>

#include <cstdint>

#include "drosk/net/NetworkSocket.h"
#include "drosk/system/NetOps.h"

namespace drosk::netops {

NetworkSocket accept(NetworkSocket s, sockaddr* addr, socklen_t* addrlen) noexcept;
int bind(NetworkSocket s, const sockaddr* name, socklen_t namelen) noexcept;
int close(NetworkSocket s) noexcept;
int connect(NetworkSocket s, const sockaddr* name, socklen_t namelen) noexcept;
int getpeername(NetworkSocket s, sockaddr* name, socklen_t* namelen) noexcept;
int getsockname(NetworkSocket s, sockaddr* name, socklen_t* namelen) noexcept;
int getsockopt(NetworkSocket s, int level, int optname, void* optval, socklen_t* optlen) noexcept;
int listen(NetworkSocket s, int backlog) noexcept;
ssize_t recv(NetworkSocket s, void* buf, std::size_t len, int flags) noexcept;
ssize_t recvfrom(NetworkSocket s, void* buf, std::size_t len, int flags, sockaddr* from,
                 socklen_t* fromlen) noexcept;
// Ancillary descriptors arrive close-on-exec.
ssize_t recvmsg(NetworkSocket s, msghdr* message, int flags) noexcept;
ssize_t send(NetworkSocket s, const void* buf, std::size_t len, int flags) noexcept;
ssize_t sendto(NetworkSocket s, const void* buf, std::size_t len, int flags, const sockaddr* to,
               socklen_t tolen) noexcept;
ssize_t sendmsg(NetworkSocket s, const msghdr* message, int flags) noexcept;
int setsockopt(NetworkSocket s, int level, int optname, const void* optval,
               socklen_t optlen) noexcept;
int shutdown(NetworkSocket s, int how) noexcept;
// The pair is written only when the call succeeds.
int socketpair(int domain, int type, int protocol, NetworkSocket sv[2]) noexcept;
// One message at a time through recvmsg/sendmsg: -1 when the first fails,
// else the number moved before a failure or the end. Each message's
// msg_len receives its byte count.
int recvmmsg(NetworkSocket s, mmsghdr* msgvec, unsigned vlen, unsigned flags,
             timespec* timeout) noexcept;
int sendmmsg(NetworkSocket s, mmsghdr* msgvec, unsigned vlen, int flags) noexcept;
int set_socket_non_blocking(NetworkSocket s) noexcept;
int set_socket_blocking(NetworkSocket s) noexcept;
int set_socket_close_on_exec(NetworkSocket s) noexcept;

// Each operation forwards to the free function of the same name. The
// default instance has no state and may be used from any thread.
class Dispatcher {
 public:
  static Dispatcher* getDefaultInstance() noexcept;

  virtual NetworkSocket accept(NetworkSocket s, sockaddr* addr, socklen_t* addrlen);
  virtual int bind(NetworkSocket s, const sockaddr* name, socklen_t namelen);
  virtual int close(NetworkSocket s);
  virtual int connect(NetworkSocket s, const sockaddr* name, socklen_t namelen);
  virtual int getpeername(NetworkSocket s, sockaddr* name, socklen_t* namelen);
  virtual int getsockname(NetworkSocket s, sockaddr* name, socklen_t* namelen);
  virtual int getsockopt(NetworkSocket s, int level, int optname, void* optval,
                         socklen_t* optlen);
  virtual int inet_aton(const char* cp, in_addr* inp);
  virtual int listen(NetworkSocket s, int backlog);
  virtual int poll(PollDescriptor fds[], nfds_t nfds, int timeout);
  virtual ssize_t recv(NetworkSocket s, void* buf, std::size_t len, int flags);
  virtual ssize_t recvfrom(NetworkSocket s, void* buf, std::size_t len, int flags,
                           sockaddr* from, socklen_t* fromlen);
  virtual ssize_t recvmsg(NetworkSocket s, msghdr* message, int flags);
  virtual int recvmmsg(NetworkSocket s, mmsghdr* msgvec, unsigned vlen, unsigned flags,
                       timespec* timeout);
  virtual ssize_t send(NetworkSocket s, const void* buf, std::size_t len, int flags);
  virtual ssize_t sendto(NetworkSocket s, const void* buf, std::size_t len, int flags,
                         const sockaddr* to, socklen_t tolen);
  virtual ssize_t sendmsg(NetworkSocket s, const msghdr* message, int flags);
  virtual int sendmmsg(NetworkSocket s, mmsghdr* msgvec, unsigned vlen, int flags);
  virtual int setsockopt(NetworkSocket s, int level, int optname, const void* optval,
                         socklen_t optlen);
  virtual int shutdown(NetworkSocket s, int how);
  virtual int socket(int af, int type, int protocol);
  virtual int socketpair(int domain, int type, int protocol, NetworkSocket sv[2]);
  virtual int set_socket_non_blocking(NetworkSocket s);
  virtual int set_socket_blocking(NetworkSocket s);
  virtual int set_socket_close_on_exec(NetworkSocket s);

  virtual ~Dispatcher() = default;
};

}  // namespace drosk::netops

namespace drosk {
// close through the default dispatcher; an interrupted close counts as
// done (0), as the descriptor is released either way on this system.
int closeNoInt(NetworkSocket s) noexcept;
// shutdown, repeated while it fails with EINTR.
int shutdownNoInt(NetworkSocket s, int how) noexcept;
}  // namespace drosk
