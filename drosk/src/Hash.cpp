/*
 * Hashes a byte string to 64 bits by folding 128-bit products, with a separate way of reading the
 * input for up to 3, up to 16 and more bytes. The length enters the final mix. A separate helper
 * reports the caller's return address.
 */
#include "drosk/Hash.h"

#include <cstring>

namespace drosk {
namespace hash {

namespace {

constexpr std::uint64_t kS0 = 0x2D358DCCAA6C78A5ULL;
constexpr std::uint64_t kS1 = 0x8BB84B93962EACC9ULL;
constexpr std::uint64_t kS2 = 0x4B33A62ED433D4A3ULL;
constexpr std::uint64_t kSeed = 0x422765567D8FBFD6ULL;

inline std::uint64_t mix(std::uint64_t x, std::uint64_t y) noexcept {
  const unsigned __int128 r = static_cast<unsigned __int128>(x) * y;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

inline std::uint64_t load64(const unsigned char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // little-endian host
}
inline std::uint64_t load32(const unsigned char* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
// Bytes from 0x80 up are sign-extended and so set the upper bits too; an unsigned read would
// change the hashes of short strings.
inline std::uint64_t signedByte(unsigned char c) noexcept {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<signed char>(c)));
}

}  // namespace

std::uint64_t textHash(const char* data, std::size_t len) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  std::uint64_t seed = kSeed;
  std::uint64_t n = len;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (n == 0) {
  } else if (n <= 3) {
    a = (signedByte(p[0]) << 45) | signedByte(p[n - 1]);
    b = signedByte(p[n / 2]);
  } else if (n <= 16) {
    seed ^= n;
    if (n >= 8) {
      a = load64(p);
      // The two reads may overlap: for 10 bytes they cover 0-7 and 2-9.
      b = load64(p + n - 8);
    } else {
      a = load32(p);
      b = load32(p + n - 4);
    }
  } else {
    if (n > 48) {
      std::uint64_t l0 = seed, l1 = seed, l2 = seed;
      // Stops with 1 to 48 bytes left.
      while (n > 48) {
        l0 = mix(load64(p) ^ kS0, load64(p + 8) ^ l0);
        l1 = mix(load64(p + 16) ^ kS1, load64(p + 24) ^ l1);
        l2 = mix(load64(p + 32) ^ kS2, load64(p + 40) ^ l2);
        p += 48;
        n -= 48;
      }
      seed = l0 ^ l1 ^ l2;
    }
    if (n > 16) {
      seed = mix(load64(p) ^ kS2, load64(p + 8) ^ seed);
      if (n > 32) seed = mix(load64(p + 16) ^ kS2, load64(p + 24) ^ seed);
    }
    // Reads the last 16 bytes of the input, overlapping bytes already mixed if need be; for 20
    // bytes that is 4-19.
    a = load64(p + n - 16) ^ n;
    b = load64(p + n - 8);
  }
  b ^= seed;
  a ^= kS1;
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  const std::uint64_t x = 0xAAAAAAAAAAAAAAAAULL ^ static_cast<std::uint64_t>(r);
  const std::uint64_t y = n ^ kS1 ^ static_cast<std::uint64_t>(r >> 64);
  return mix(y, x);
}

}  // namespace hash

// Must stay a real call: inlined, it would yield the enclosing function's return address.
void* get_return_address() noexcept { return __builtin_return_address(0); }

}  // namespace drosk
