// Big-endian conversion of the fixed-width values both protocols carry.
#pragma once

#include <bit>
#include <cstdint>

#include <drosk/io/Cursor.h>

namespace tarn::detail {

template <class U>
constexpr U bigEndian(U v) noexcept {
  if constexpr (std::endian::native == std::endian::big || sizeof(U) == 1) {
    return v;
  } else if constexpr (sizeof(U) == 2) {
    return U(__builtin_bswap16(v));
  } else if constexpr (sizeof(U) == 4) {
    return U(__builtin_bswap32(v));
  } else {
    return U(__builtin_bswap64(v));
  }
}

// One fixed-width value off the cursor ("underflow" when it runs out).
template <class U>
inline U readRaw(drosk::io::Cursor& in) {
  U v{};
  in.pull(&v, sizeof(U));
  return v;
}

}  // namespace tarn::detail
