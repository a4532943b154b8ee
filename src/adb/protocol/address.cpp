#include "adb/protocol/address.h"

#include <atomic>
#include <cstdlib>

#include "utils/log.h"
#include "utils/text.h"

namespace qlix_lib::adb::protocol {

std::string SocketAddress::to_string() const {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]) + ":" + std::to_string(port);
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  for (size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    size_t digits = 0;
    unsigned value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      if (digits == 3) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || value > 255 || (digits > 1 && text[0] == '0')) return std::nullopt;
    out[part] = static_cast<std::uint8_t>(value);
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return out;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = parse_ipv4(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  if (!ip || !port) return std::nullopt;
  return SocketAddress{*ip, *port};
}

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !utils::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<SocketAddress> from_server_socket(const std::string& value) {
  if (value.rfind("tcp:", 0) != 0) return std::nullopt;
  std::string_view rest = std::string_view(value).substr(4);
  if (auto port = parse_port(rest)) return SocketAddress{{127, 0, 0, 1}, *port};
  return parse_socket_address(rest);
}

}  // namespace

SocketAddress server_address_from_env() {
  SocketAddress address{{127, 0, 0, 1}, kDefaultServerPort};
  std::optional<SocketAddress> found;
  if (auto socket = env_text("ADB_SERVER_SOCKET")) found = from_server_socket(*socket);
  if (found) {
    address = *found;
  } else {
    if (auto host = env_text("ANDROID_ADB_SERVER_ADDRESS")) {
      if (auto ip = parse_ipv4(*host)) address.ip = *ip;
    }
    if (auto port = env_text("ANDROID_ADB_SERVER_PORT")) {
      if (auto value = parse_port(*port)) address.port = *value;
    }
  }
  static std::atomic<bool> warned{false};
  if (!address.is_loopback() && !warned.exchange(true)) {
    log::logger("adb::protocol")
        ->warn(
            "The ADB server address {} from the environment is not on this machine; device traffic will "
            "cross the network unencrypted",
            address.to_string());
  }
  return address;
}

}  // namespace qlix_lib::adb::protocol
