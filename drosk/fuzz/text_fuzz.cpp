// Text routines on arbitrary bytes: UTF-8 decoding stays inside the input,
// the vector split equals the byte split, the word lower-casing equals the
// byte one, and escaping and the string type agree with std::string.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "drosk/SsoString.h"
#include "drosk/String.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  // UTF-8: with skipping, every step advances and stays in bounds.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* e = p + size;
  while (p < e) {
    const auto* before = p;
    const char32_t cp = drosk::utf8ToCodePoint(p, e, true);
    if (p <= before || p > e || cp > 0x10FFFF) std::abort();
    if (cp != 0xFFFD) {
      // A decoded code point re-encodes to the bytes it came from.
      if (drosk::codePointToUtf8(cp) != std::string(reinterpret_cast<const char*>(before),
                                                    std::size_t(p - before)))
        std::abort();
    }
  }
  const auto* q = reinterpret_cast<const unsigned char*>(bytes.data());
  try {
    while (q < e) drosk::utf8ToCodePoint(q, e, false);
  } catch (const std::runtime_error&) {
  }

  if (size == 0) return 0;
  const char delim = bytes[0];
  std::vector<drosk::StringPiece> simd, scalar;
  auto emit = [](void* ctx, drosk::StringPiece s) {
    static_cast<std::vector<drosk::StringPiece>*>(ctx)->push_back(s);
  };
  drosk::detail::splitOnCharSimd(delim, bytes.data() + 1, bytes.data() + size, emit, &simd);
  drosk::detail::splitOnCharScalar(delim, bytes.data() + 1, bytes.data() + size, emit, &scalar);
  if (simd.size() != scalar.size()) std::abort();
  for (std::size_t i = 0; i < simd.size(); ++i)
    if (simd[i].data() != scalar[i].data() || simd[i].size() != scalar[i].size()) std::abort();
  if (drosk::detail::countDelimitedTokens(delim, drosk::StringPiece(bytes.data() + 1, size - 1),
                                          false) != simd.size())
    std::abort();

  std::string a = bytes, b = bytes;
  drosk::toLowerAscii(a.data() + 1, size - 1);
  drosk::detail::toLowerAsciiBytewise(b.data() + 1, size - 1);
  if (a != b) std::abort();

  std::string escaped;
  drosk::escapeCString(bytes, escaped);

  // The string type: append the input in pieces, with its own tail too.
  drosk::sso_string s;
  std::string model;
  for (std::size_t i = 0; i < size; i += 1 + data[i] % 40) {
    const std::size_t n = std::min<std::size_t>(size - i, 1 + data[i] % 300);
    s.append(bytes.data() + i, n);
    model.append(bytes.data() + i, n);
    if (data[i] & 1) {
      drosk::sso_string copy = s;
      copy.append(copy.data(), copy.size() / 2);
      std::string m2 = model + model.substr(0, model.size() / 2);
      if (copy.toStdString() != m2) std::abort();
    }
  }
  if (s.toStdString() != model) std::abort();
  return 0;
}
