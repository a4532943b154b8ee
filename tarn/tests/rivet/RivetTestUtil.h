// Helpers of the Rivet tests: byte strings from hex, chains cut from byte
// strings, and the bytes of a chain.
#pragma once

#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drosk/io/IoChunk.h"

namespace tarn::rivet::testing {

// "00 0a FF" -> the three bytes; spaces are ignored. The bytes are
// gathered in a vector, not pushed onto the string: clang 14 at -O2 in
// C++20 with libstdc++ 12 leaves a byte unset in a string grown by
// push_back and then extended through operator+ (bytes(...) + "zz").
inline std::string bytes(std::string_view hex) {
  std::vector<char> out;
  out.reserve(hex.size() / 2);
  int nibble = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(char(nibble << 4 | v));
      nibble = -1;
    }
  }
  return std::string(out.begin(), out.end());
}

inline std::string hex(std::string_view s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

inline std::string stringOf(const drosk::IoChunk& chain) { return chain.to<std::string>(); }

// One element per piece; empty pieces become empty elements.
inline std::unique_ptr<drosk::IoChunk> chainOf(const std::vector<std::string>& pieces) {
  std::unique_ptr<drosk::IoChunk> head;
  for (const auto& p : pieces) {
    auto c = drosk::IoChunk::copyBuffer(p.data(), p.size());
    if (!head) head = std::move(c);
    else head->appendToChain(std::move(c));
  }
  return head ? std::move(head) : drosk::IoChunk::create(0);
}

inline std::unique_ptr<drosk::IoChunk> chainOf(const std::string& s) { return chainOf(std::vector<std::string>{s}); }

// The ways one byte string is cut into a chain: whole, at every byte into
// two pieces (with an empty piece between them), and one byte per piece.
inline std::vector<std::vector<std::string>> splitsOf(const std::string& s) {
  std::vector<std::vector<std::string>> out;
  out.push_back({s});
  for (std::size_t i = 1; i < s.size(); ++i) out.push_back({s.substr(0, i), "", s.substr(i)});
  std::vector<std::string> single;
  for (char c : s) single.emplace_back(1, c);
  if (!single.empty()) out.push_back(single);
  return out;
}

}  // namespace tarn::rivet::testing
