/*
 * Runs tables of texts through the port, IPv4 and socket-address parsers, then checks how the
 * server address is derived from three environment variables. Table rows run under a SCOPED_TRACE,
 * so a failure shows its input. The environment tests set or unset all three variables through a
 * ScopedEnv before the call, so that values inherited from the calling shell cannot decide a
 * result.
 */
#include "adb/protocol/address.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support/scoped_env.h"

namespace qlix_lib::adb::protocol {
namespace {

TEST(AdbProtocolAddress, Parsers) {
  // A want of nullopt means the text must be refused. 65535 is the largest uint16_t, so 65536 must
  // fail rather than wrap to 0, and the twenty-digit row overflows even 64 bits.
  struct PortCase {
    const char* text;
    std::optional<std::uint16_t> want;
  } ports[] = {{"5037", 5037},
               {"+5040", 5040},
               {"0", 0},
               {"65535", 65535},
               {"65536", std::nullopt},
               {"-1", std::nullopt},
               {"", std::nullopt},
               {"+", std::nullopt},
               {"50 37", std::nullopt},
               {"0x10", std::nullopt},
               {"99999999999999999999", std::nullopt}};
  for (const PortCase& c : ports) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_port(c.text), c.want);
  }
  struct IpCase {
    const char* text;
    bool ok;
  } ips[] = {{"127.0.0.1", true},  {"10.0.0.2", true},   {"255.255.255.255", true},
             {"256.0.0.1", false}, {"1.2.3", false},     {"1.2.3.4.5", false},
             {"01.2.3.4", false},  {"localhost", false}, {"1.2.3.4 ", false},
             {"+1.2.3.4", false},  {"", false}};
  for (const IpCase& c : ips) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_ipv4(c.text).has_value(), c.ok);
  }
  // The parentheses around SocketAddress{...} keep the macro from taking the commas inside the
  // braces as argument separators.
  EXPECT_EQ(parse_socket_address("192.168.1.5:5555"), (SocketAddress{{192, 168, 1, 5}, 5555}));
  EXPECT_FALSE(parse_socket_address("192.168.1.5"));
  EXPECT_FALSE(parse_socket_address("host.example:5555"));
  EXPECT_EQ((SocketAddress{{10, 0, 0, 2}, 5038}).to_string(), "10.0.0.2:5038");
}

TEST(AdbProtocolAddress, ServerAddressFromEnvironment) {
  struct Case {
    std::optional<std::string> socket, host, port;
    SocketAddress want;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, {{127, 0, 0, 1}, 5037}},
      {"tcp:5038", std::nullopt, std::nullopt, {{127, 0, 0, 1}, 5038}},
      {"tcp:10.0.0.2:5038", std::nullopt, std::nullopt, {{10, 0, 0, 2}, 5038}},
      // Not understood: the two other variables decide.
      {"tcp:localhost:5038", std::nullopt, "5041", {{127, 0, 0, 1}, 5041}},
      {"tcp:", "127.0.0.9", std::nullopt, {{127, 0, 0, 9}, 5037}},
      {"TCP:5038", std::nullopt, std::nullopt, {{127, 0, 0, 1}, 5037}},
      {"tcp:10.0.0.2:70000", std::nullopt, std::nullopt, {{127, 0, 0, 1}, 5037}},
      {"tcp:5038", "10.9.9.9", "5050", {{127, 0, 0, 1}, 5038}},
      {std::nullopt, std::nullopt, "+5040", {{127, 0, 0, 1}, 5040}},
      {std::nullopt, std::nullopt, "65536", {{127, 0, 0, 1}, 5037}},
      {std::nullopt, std::nullopt, "-1", {{127, 0, 0, 1}, 5037}},
      {std::nullopt, std::nullopt, "", {{127, 0, 0, 1}, 5037}},
      {std::nullopt, "server.example", "5039", {{127, 0, 0, 1}, 5039}},
      {std::nullopt, "192.168.0.7", std::nullopt, {{192, 168, 0, 7}, 5037}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket.value_or("-") + " " + c.host.value_or("-") + " " + c.port.value_or("-"));
    qlix_lib::test_support::ScopedEnv env;
    auto put = [&](const char* name, const std::optional<std::string>& value) {
      if (value) {
        env.set(name, *value);
      } else {
        env.unset(name);
      }
    };
    put("ADB_SERVER_SOCKET", c.socket);
    put("ANDROID_ADB_SERVER_ADDRESS", c.host);
    put("ANDROID_ADB_SERVER_PORT", c.port);
    EXPECT_EQ(server_address_from_env(), c.want);
  }
}

TEST(AdbProtocolAddress, InvalidUtf8VariableIsNotSet) {
  qlix_lib::test_support::ScopedEnv env;
  env.set("ADB_SERVER_SOCKET", "tcp:\xff");
  env.unset("ANDROID_ADB_SERVER_ADDRESS");
  // The byte 0xff occurs in no valid UTF-8 text. The leading 5 must not be taken as a port.
  env.set("ANDROID_ADB_SERVER_PORT", "5\xff");
  EXPECT_EQ(server_address_from_env(), (SocketAddress{{127, 0, 0, 1}, 5037}));
}

}  // namespace
}  // namespace qlix_lib::adb::protocol
