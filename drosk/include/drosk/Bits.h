// Bit helpers: the first set bit in a run of 64-bit words, the exception of
// an out-of-range address bit index, and whether the AVX-512 code path can
// be used.
#pragma once

#include <cstddef>
#include <cstdint>

namespace drosk {

// A position in a bit string stored in 64-bit words: the word and a bit
// offset 0..63 in it (bit 0 is the least significant).
struct BitIterator {
  unsigned long* word;
  unsigned offset;

  BitIterator(unsigned long* w, unsigned off) noexcept : word(w), offset(off) {}
  friend bool operator==(const BitIterator& a, const BitIterator& b) noexcept {
    return a.word == b.word && a.offset == b.offset;
  }
  // Bit index counted from the start word `base`.
  std::size_t indexFrom(const unsigned long* base) const noexcept {
    return std::size_t(word - base) * 64 + offset;
  }
};

// The first set bit in [first, last), or last when none is set.
BitIterator findFirstSet(BitIterator first, BitIterator last) noexcept;

namespace detail {

// Throws std::invalid_argument "Bit index must be < N for addresses of
// type: FAMILY". Never returns.
[[noreturn]] void getNthMSBitImplThrow(std::size_t bitCount, std::uint8_t family);

// True when the AVX-512 code of this build would trap (it was not built
// with AVX-512 code); false whenever the AVX-512 code is real.
bool hasTrapOnAvx512() noexcept;

// True when AVX-512 code is built and the processor runs it.
bool avx512Usable() noexcept;

}  // namespace detail
}  // namespace drosk
