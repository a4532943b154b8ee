/*
 * Runs tables of texts through the HostAndPort constructor, checking the host and port it yields
 * or that it throws std::invalid_argument.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "drosk/system/HostAndPort.h"

namespace drosk {
namespace {

TEST(HostAndPortTest, Splits) {
  struct Case {
    const char* text;
    bool hostRequired;
    std::optional<std::string> host, port;
  };
  // An empty part differs from an absent one: "host:" gives port "", while "[fe80::1]" gives
  // std::nullopt. Brackets are not kept in the host.
  const Case cases[] = {
      {"example:8080", true, "example", "8080"},
      {"[fe80::1]:443", true, "fe80::1", "443"},
      {"[::1]:80", false, "::1", "80"},
      {"[fe80::1]", false, "fe80::1", std::nullopt},
      {"8080", false, std::nullopt, "8080"},
      {"host:", true, "host", ""},
      {":80", true, "", "80"},
  };
  for (const auto& c : cases) {
    HostAndPort hp(c.text, c.hostRequired);
    EXPECT_EQ(hp.host, c.host) << c.text;
    EXPECT_EQ(hp.port, c.port) << c.text;
  }
}

TEST(HostAndPortTest, Refuses) {
  // The flag alone can decide: "8080" and "[fe80::1]" split above with false but are refused here
  // with true.
  const std::pair<const char*, bool> cases[] = {
      {"8080", true},       {"[fe80::1]", true}, {"[fe80::1", false}, {"fe80::1]:80", false},
      {"::1", false},       {"a:b:c", true},     {"[::1]x", false},   {"[::1]:8]0", false},
      {"[[::1]]:80", false},
  };
  for (auto [text, hostRequired] : cases) EXPECT_THROW(HostAndPort(text, hostRequired), std::invalid_argument) << text;
  // The table's first row already demands this throw; here only the wording is compared.
  try {
    HostAndPort("8080", true);
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "expected a host and port string of the form \"<host>:<port>\"");
  }
}

}  // namespace
}  // namespace drosk
