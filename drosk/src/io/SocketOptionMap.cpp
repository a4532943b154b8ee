/*
 * Applies socket options held in a map from key to value, through the default netops dispatcher.
 * Each key names the stage it belongs to in applyPos, and both map functions skip keys of other
 * stages.
 */
#include "drosk/io/SocketOptionMap.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <ostream>

#include "drosk/net/NetOpsDispatcher.h"

namespace drosk {

const SocketOptionMap emptySocketOptionMap;

std::string SocketOptionValue::toString() const {
  return hasInt() ? std::to_string(asInt()) : asString();
}

std::ostream& operator<<(std::ostream& os, const SocketOptionValue& v) { return os << v.toString(); }

int SocketOptionKey::apply(NetworkSocket fd, const SocketOptionValue& val) const {
  auto* d = netops::Dispatcher::getDefaultInstance();
  // An int is passed as its object bytes, a string as its characters without the terminating null.
  if (val.hasInt()) {
    const int v = val.asInt();
    return d->setsockopt(fd, level, optname, &v, sizeof v);
  }
  const std::string& s = val.asString();
  return d->setsockopt(fd, level, optname, s.data(), socklen_t(s.size()));
}

int applySocketOptions(NetworkSocket fd, const SocketOptionMap& options,
                       SocketOptionKey::ApplyPos pos) {
  for (const auto& [key, value] : options) {
    if (key.applyPos != pos) continue;
    // Stops at the first failure: options set earlier stay set, later ones are not tried.
    if (key.apply(fd, value) != 0) return errno;
  }
  return 0;
}

SocketOptionMap validateSocketOptions(const SocketOptionMap& options, int family,
                                      SocketOptionKey::ApplyPos pos) {
  SocketOptionMap out;
  for (const auto& [key, value] : options) {
    if (key.applyPos != pos) continue;
    // Socket and UDP levels suit either family, while IP levels must match it: an IPPROTO_IP key
    // is dropped for AF_INET6.
    const bool keep = key.level == SOL_SOCKET || key.level == IPPROTO_UDP ||
                      (family == AF_INET && key.level == IPPROTO_IP) ||
                      (family == AF_INET6 && key.level == IPPROTO_IPV6);
    if (keep) out.emplace(key, value);
  }
  return out;
}

}  // namespace drosk
