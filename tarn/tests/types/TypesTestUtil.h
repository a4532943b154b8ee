// Helpers of the type-system tests: a value's bytes in one protocol, a
// value read back from bytes, and hex text.
#pragma once

#include <memory>
#include <string>

#include <drosk/io/IoChunk.h>
#include <drosk/io/IoChunkQueue.h>

namespace tarn::testing {

inline std::string unhex(std::string_view text) {
  std::string out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ') continue;
    out.push_back(char(nibble(text[i]) << 4 | nibble(text[i + 1])));
    ++i;
  }
  return out;
}

inline std::string hexText(std::string_view bytes) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

template <class Writer, class T>
std::string bytesOf(const T& value) {
  drosk::IoChunkQueue q;
  {
    Writer w;
    w.setOutput(&q, 64);
    value.write(w);
  }
  std::string out;
  q.appendToString(out);
  return out;
}

// Reads a T from `bytes`; `consumed` gets the bytes the read took.
template <class Reader, class T>
T readFrom(const std::string& bytes, std::size_t* consumed = nullptr) {
  auto chain = drosk::IoChunk::copyBuffer(bytes.data(), bytes.size());
  Reader r;
  r.setInput(chain.get());
  T value;
  value.readUncounted(r);
  if (consumed) *consumed = r.cursor().getCurrentPosition();
  return value;
}

}  // namespace tarn::testing
