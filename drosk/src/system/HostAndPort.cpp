/*
 * Splits text such as "host:80" or "[::1]:80" into host and port strings and throws
 * std::invalid_argument when the shape is wrong. The port is not checked to be a number.
 */
#include "drosk/system/HostAndPort.h"

#include <stdexcept>

namespace drosk {

namespace {
[[noreturn]] void bad(std::string_view text, const char* why) {
  throw std::invalid_argument("invalid host and port \"" + std::string(text) + "\": " + why);
}
}  // namespace

HostAndPort::HostAndPort(std::string_view text, bool hostRequired) {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) bad(text, "unbalanced brackets");
    // For "[::1]:80" the closing bracket is at 4, so inside is "::1" and rest is ":80".
    const auto inside = text.substr(1, close - 1);
    if (inside.find_first_of("[]") != std::string_view::npos) bad(text, "unbalanced brackets");
    const auto rest = text.substr(close + 1);
    host = std::string(inside);
    if (rest.empty()) {
      if (hostRequired) throw std::invalid_argument("expected a host and port string of the form \"<host>:<port>\"");
      return;
    }
    if (rest.front() != ':' || rest.find_first_of("[]", 1) != std::string_view::npos)
      bad(text, "unexpected text after the bracketed host");
    port = std::string(rest.substr(1));
    return;
  }
  if (text.find_first_of("[]") != std::string_view::npos) bad(text, "unbalanced brackets");
  const auto colon = text.rfind(':');
  // Without a colon the whole text is the port, so "80" leaves the host empty.
  if (colon == std::string_view::npos) {
    if (hostRequired) throw std::invalid_argument("expected a host and port string of the form \"<host>:<port>\"");
    port = std::string(text);
    return;
  }
  // In "::1:80" the last colon could belong to the address, so brackets are demanded.
  if (text.substr(0, colon).find(':') != std::string_view::npos)
    bad(text, "an IPv6 address with a port must be bracketed");
  host = std::string(text.substr(0, colon));
  port = std::string(text.substr(colon + 1));
}

}  // namespace drosk
