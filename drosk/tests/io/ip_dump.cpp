// Reads "addr <text>", "net <text>" or "mac <text>" lines on standard input
// and prints what the address types make of each text, one line per input:
// "ERR" for text they refuse, else the canonical fields. The corpus checker
// compares these lines with an independent reading of the same texts.
#include <iostream>
#include <string>

#include "drosk/IPAddress.h"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto sp = line.find(' ');
    const std::string kind = line.substr(0, sp);
    const std::string text = sp == std::string::npos ? std::string() : line.substr(sp + 1);
    if (kind == "addr") {
      auto r = drosk::IPAddress::tryFromString(text);
      if (!r) {
        std::cout << "ERR\n";
        continue;
      }
      const auto& a = *r;
      const bool linkLocal = a.isV4() ? a.asV4().isLinkLocal() : a.asV6().isLinkLocal();
      const bool multicast = a.isV4() ? a.asV4().isMulticast() : a.asV6().isMulticast();
      std::cout << (a.isV4() ? 4 : 6) << ' ' << a.toFullyQualified() << ' ' << linkLocal << ' '
                << multicast << ' ' << a.isIPv4Mapped() << ' ' << a.isLoopback() << '\n';
    } else if (kind == "net") {
      auto r = drosk::IPAddress::tryCreateNetwork(text, -1, true);
      if (!r) {
        std::cout << "ERR\n";
        continue;
      }
      std::cout << r->first.toFullyQualified() << '/' << int(r->second) << '\n';
    } else if (kind == "mac") {
      drosk::MacAddress m;
      std::cout << (m.trySetFromString(text) ? m.toString() : std::string("ERR")) << '\n';
    } else {
      std::cout << "ERR\n";
    }
  }
  return 0;
}
