// Splits "host:port" texts for socket addresses. An IPv6 host is written
// in brackets ("[::1]:80"); a bracketed host alone is a host without a
// port. Unbalanced brackets and unbracketed hosts holding a colon are
// refused with std::invalid_argument.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace drosk {

struct HostAndPort {
  // hostRequired: a host must be present ("8080" alone is refused); else a
  // text without a colon is a bare port.
  HostAndPort(std::string_view text, bool hostRequired);

  std::optional<std::string> host;
  std::optional<std::string> port;
};

}  // namespace drosk
