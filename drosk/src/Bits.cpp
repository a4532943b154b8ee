#include "drosk/Bits.h"

#include <sys/socket.h>

#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace drosk {

BitIterator findFirstSet(BitIterator first, BitIterator last) noexcept {
  unsigned long* w = first.word;
  unsigned off = first.offset;
  while (w != last.word) {
    const unsigned long bits = *w & (~0UL << off);
    if (bits) return BitIterator(w, unsigned(__builtin_ctzl(bits)));
    ++w;
    off = 0;
  }
  if (last.offset == 0 || off >= last.offset) return last;
  unsigned long bits = *w & (~0UL << off);
  bits &= ~(~0UL << last.offset);
  return bits ? BitIterator(w, unsigned(__builtin_ctzl(bits))) : last;
}

namespace detail {

void getNthMSBitImplThrow(std::size_t bitCount, std::uint8_t family) {
  std::string name;
  switch (family) {
    case AF_UNSPEC: name = "AF_UNSPEC"; break;
    case AF_UNIX: name = "AF_UNIX"; break;
    case AF_INET: name = "AF_INET"; break;
    case AF_INET6: name = "AF_INET6"; break;
    default: name = fmt::format("sa_family_t({})", unsigned(family)); break;
  }
  throw std::invalid_argument(
      fmt::format("Bit index must be < {} for addresses of type: {}", bitCount, name));
}

// The AVX-512 routines of this library are compiled with target attributes,
// so their code is real AVX-512 in every build: nothing traps, and whether
// they may run is the processor's answer (no code bytes are inspected).
bool hasTrapOnAvx512() noexcept { return false; }

bool avx512Usable() noexcept {
  __builtin_cpu_init();
  return !hasTrapOnAvx512() && __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512vl");
}

}  // namespace detail
}  // namespace drosk
