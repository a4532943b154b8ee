// The asymmetric two-word mix of the runtime's 64-bit hashes.
#pragma once

#include <cstdint>

namespace tarn::detail {

constexpr std::uint64_t pairMix64(std::uint64_t upper, std::uint64_t lower) noexcept {
  constexpr std::uint64_t kMul = 0x9DDFEA08EB382D69ull;
  std::uint64_t a = (lower ^ upper) * kMul;
  a ^= a >> 47;
  std::uint64_t b = (upper ^ a) * kMul;
  b ^= b >> 47;
  return b * kMul;
}

}  // namespace tarn::detail
