// IPv4 socket addresses and where the host's ADB server listens.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qlix_lib::adb::protocol {

// An IPv4 address and port.
struct SocketAddress {
  std::array<std::uint8_t, 4> ip{127, 0, 0, 1};
  std::uint16_t port = 0;

  // "a.b.c.d:port".
  std::string to_string() const;
  // 127.0.0.0/8.
  bool is_loopback() const { return ip[0] == 127; }
  bool operator==(const SocketAddress&) const = default;
};

// The default ADB server port.
inline constexpr std::uint16_t kDefaultServerPort = 5037;

// A port: decimal digits with an optional leading "+", value 0 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

// A dotted IPv4 address: four decimal numbers 0 to 255 (no sign, no leading
// zero in a number of two or more digits).
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text);

// "a.b.c.d:port" with the two parsers above.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// Where the ADB server listens according to the environment, first match
// wins:
// 1. ADB_SERVER_SOCKET of the form "tcp:PORT" (loopback) or
//    "tcp:a.b.c.d:PORT" (split at the last colon); any other value
//    (another prefix, a host name, a bad port) is passed over.
// 2. ANDROID_ADB_SERVER_ADDRESS (a dotted IPv4 address, else 127.0.0.1) with
//    ANDROID_ADB_SERVER_PORT (a port, else 5037). Bad values fall back
//    silently.
// A variable counts when it is set and valid UTF-8. An address outside
// 127.0.0.0/8 is used, with a warning (once per process) on the
// "adb::protocol" log target that requests will cross the network.
SocketAddress server_address_from_env();

}  // namespace qlix_lib::adb::protocol
