// Hostile text through the address parsers. The first byte picks the
// parser (IP address, CIDR network, MAC address, host and port); the rest
// is the text. Failures must be the documented ones, and whatever parses
// must print to a text that parses back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include "drosk/IPAddress.h"
#include "drosk/SocketAddress.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void ipAddress(drosk::StringPiece text) {
  auto r = drosk::IPAddress::tryFromString(text);
  bool threw = false;
  try {
    drosk::IPAddress a(text);
  } catch (const drosk::IPAddressFormatException&) {
    threw = true;
  }
  require(threw == !r.hasValue());
  if (!r) return;
  const drosk::IPAddress& a = *r;
  // The full form drops the scope; compare without it.
  const drosk::IPAddress back(a.toFullyQualified());
  require(back.bitCount() == a.bitCount());
  require(a.isV4() ? back == a : back.asV6().toByteArray() == a.asV6().toByteArray());
  // The resolver reads interface names only for link-local addresses, so
  // a scoped address reads back from its text only when it is link-local.
  if (!a.isV6() || a.asV6().getScopeId() == 0 || a.asV6().isLinkLocal()) {
    require(drosk::IPAddress(a.str()) == a);
  }
  require(back.hash() == (a.isV6() ? drosk::IPAddress(a.asV6().mask(128)).hash() : a.hash()));
}

void network(drosk::StringPiece text, int defaultCidr) {
  auto r = drosk::IPAddress::tryCreateNetwork(text, defaultCidr, true);
  bool threw = false;
  try {
    drosk::IPAddress::createNetwork(text, defaultCidr, true);
  } catch (const drosk::IPAddressFormatException&) {
    threw = true;
  } catch (const std::range_error&) {
    threw = true;
  }
  require(threw == !r.hasValue());
  if (!r) return;
  require(r->second <= r->first.bitCount());
  require(r->first.mask(r->second) == r->first);
  auto back = drosk::IPAddress::tryCreateNetwork(drosk::IPAddress::networkToString(*r), -1, true);
  require(back.hasValue() && back->second == r->second &&
          back->first.toFullyQualified() == r->first.toFullyQualified());
}

void mac(drosk::StringPiece text) {
  drosk::MacAddress m;
  const bool ok = m.trySetFromString(text);
  bool threw = false;
  try {
    drosk::MacAddress n(text);
    require(n == m);
  } catch (const std::invalid_argument&) {
    threw = true;
  }
  require(ok != threw);
  if (ok) require(drosk::MacAddress(m.toString()) == m);
}

void hostAndPort(drosk::StringPiece text) {
  drosk::SocketAddress a;
  try {
    a.setFromIpPort(text);
  } catch (const std::invalid_argument&) {
    return;
  } catch (const std::system_error&) {
    return;
  }
  require(a.isFamilyInet());
  const auto& ip = a.getIPAddress();
  if (ip.isV6() && ip.asV6().getScopeId() != 0 && !ip.asV6().isLinkLocal()) return;
  drosk::SocketAddress back;
  back.setFromIpPort(drosk::StringPiece(a.describe()));
  require(back == a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 256) return 0;
  const drosk::StringPiece text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: ipAddress(text); break;
    case 1: network(text, int(data[0] / 4) - 1); break;
    case 2: mac(text); break;
    default: hostAndPort(text); break;
  }
  return 0;
}
