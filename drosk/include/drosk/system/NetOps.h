// One name for each socket call the event loop and the sockets use, and a
// wrapper of struct msghdr for sendmsg/recvmsg with ancillary data. The
// control-message walk uses the system's own layout (CMSG_* macros).
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstddef>

namespace drosk::netops {

using PollDescriptor = pollfd;

// Dotted IPv4 text to an address (network order); false for text that is
// not an address. 255.255.255.255 is an address like any other.
bool inet_aton(const char* text, in_addr* out) noexcept;
int poll(PollDescriptor* fds, nfds_t count, int timeoutMs) noexcept;
// A close-on-exec socket; -1 with errno on failure.
int socket(int family, int type, int protocol) noexcept;

class Msgheader {
 public:
  Msgheader() noexcept;

  void setName(sockaddr* name, socklen_t len) noexcept;
  void setIovecs(const iovec* iov, std::size_t count) noexcept;
  void setCmsgPtr(char* buf) noexcept;
  void setCmsgLen(std::size_t len) noexcept;
  void setFlags(int flags) noexcept;
  // Room for one more control message with dataLen bytes of data.
  void incrCmsgLen(std::size_t dataLen) noexcept;

  // The first control message, or null when the buffer cannot hold one.
  cmsghdr* cmsgFirstHrd() noexcept;
  // The message after h, or null at the end of the buffer.
  cmsghdr* cmsgNextHrd(cmsghdr* h) noexcept;
  // null: the first message; otherwise the next one.
  cmsghdr* getFirstOrNextCmsgHeader(cmsghdr* h) noexcept;

  msghdr* getMsg() noexcept { return &msg_; }

 private:
  msghdr msg_;
};

}  // namespace drosk::netops
