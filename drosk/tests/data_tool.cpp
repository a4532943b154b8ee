// Line-oriented driver of the data layer for the differential runs against
// the independent oracles in tests/drosk_data/. One request per line on
// stdin, one answer per line on stdout:
//   hash <seed1> <seed2> <register> <hex bytes>
//     -> <text hash> <128-bit hash half 1> <half 2> <crc32c> <crc32>   (hex)
//   json <hex text>       -> ok <hex of toJson> <hex of toPrettyJson> | error <message>
//   pointer <hex document> <hex pointer>
//                         -> value <hex of toJson> | absent | error <message>
#include "drosk/Hash.h"
#include "drosk/hash/Checksum.h"
#include "drosk/hash/SpookyHashV2.h"
#include "drosk/json/json.h"

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> unhex(const std::string& s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

void answerHash(std::istringstream& in) {
  std::uint64_t s1, s2;
  std::uint32_t reg;
  std::string hex;
  in >> std::hex >> s1 >> s2 >> reg >> hex;
  const auto data = unhex(hex);
  const auto* p = data.data();
  std::uint64_t h1 = s1, h2 = s2;
  drosk::hash::SpookyHashV2::Hash128(p, data.size(), &h1, &h2);
  std::printf("%llx %llx %llx %x %x\n",
              static_cast<unsigned long long>(
                  drosk::hash::textHash(reinterpret_cast<const char*>(p), data.size())),
              static_cast<unsigned long long>(h1), static_cast<unsigned long long>(h2),
              drosk::crc32c(p, data.size(), reg), drosk::crc32(p, data.size(), reg));
}

std::string hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string text(const std::string& h) {
  const auto b = unhex(h);
  return std::string(b.begin(), b.end());
}

void answerJson(std::istringstream& in) {
  std::string h;
  in >> h;
  try {
    const drosk::dynamic d = drosk::parseJson(text(h));
    std::printf("ok %s %s\n", hex(drosk::toJson(d)).c_str(), hex(drosk::toPrettyJson(d)).c_str());
  } catch (const std::exception& e) {
    std::printf("error %s\n", e.what());
  }
}

void answerPointer(std::istringstream& in) {
  std::string doc, ptr;
  in >> doc >> ptr;
  try {
    const drosk::dynamic d = drosk::parseJson(text(doc));
    const drosk::dynamic* v = d.get_ptr(drosk::json_pointer::parse(text(ptr)));
    if (v) std::printf("value %s\n", hex(drosk::toJson(*v)).c_str());
    else std::printf("absent\n");
  } catch (const std::exception& e) {
    std::printf("error %s\n", e.what());
  }
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "hash") {
      answerHash(in);
    } else if (kind == "json") {
      answerJson(in);
    } else if (kind == "pointer") {
      answerPointer(in);
    } else {
      std::printf("error unknown request %s\n", kind.c_str());
    }
    std::fflush(stdout);
  }
}
