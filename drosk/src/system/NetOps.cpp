/*
 * Thin wrappers over socket calls, plus a msghdr builder whose setters store the caller's
 * pointers, so the buffers must outlive its use.
 */
#include "drosk/system/NetOps.h"

#include <arpa/inet.h>

#include <cstring>

namespace drosk::netops {

bool inet_aton(const char* text, in_addr* out) noexcept { return ::inet_aton(text, out) != 0; }

int poll(PollDescriptor* fds, nfds_t count, int timeoutMs) noexcept {
  return ::poll(fds, count, timeoutMs);
}

int socket(int family, int type, int protocol) noexcept {
  // Close-on-exec is set in the same call, leaving no gap for a concurrent fork and exec.
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

Msgheader::Msgheader() noexcept { std::memset(&msg_, 0, sizeof(msg_)); }

void Msgheader::setName(sockaddr* name, socklen_t len) noexcept {
  msg_.msg_name = name;
  msg_.msg_namelen = len;
}
void Msgheader::setIovecs(const iovec* iov, std::size_t count) noexcept {
  msg_.msg_iov = const_cast<iovec*>(iov);
  msg_.msg_iovlen = count;
}
void Msgheader::setCmsgPtr(char* buf) noexcept { msg_.msg_control = buf; }
void Msgheader::setCmsgLen(std::size_t len) noexcept { msg_.msg_controllen = len; }
void Msgheader::setFlags(int flags) noexcept { msg_.msg_flags = flags; }
// CMSG_SPACE counts the header and padding as well as the data, so repeated calls add up to the
// buffer size needed.
void Msgheader::incrCmsgLen(std::size_t dataLen) noexcept { msg_.msg_controllen += CMSG_SPACE(dataLen); }

cmsghdr* Msgheader::cmsgFirstHrd() noexcept { return CMSG_FIRSTHDR(&msg_); }
cmsghdr* Msgheader::cmsgNextHrd(cmsghdr* h) noexcept { return CMSG_NXTHDR(&msg_, h); }
// Null means start from the first header, so a loop must stop at null or it begins again.
cmsghdr* Msgheader::getFirstOrNextCmsgHeader(cmsghdr* h) noexcept {
  return h ? cmsgNextHrd(h) : cmsgFirstHrd();
}

}  // namespace drosk::netops
