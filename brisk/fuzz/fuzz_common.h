// Shared pieces of the fuzz targets.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "brisk/brisk.h"

namespace brisk_fuzz {

inline constexpr std::size_t kOutputCap = 1 << 20;

// A disagreement between decoding paths is a fault: stop here.
inline void require(bool condition) {
  if (!condition) std::abort();
}

// Output room for a one-shot decode: the frames' bound, capped.
inline std::size_t capacity_for(const std::uint8_t* data, std::size_t size) {
  const std::uint64_t bound = brisk::BRISK_decompressBound(data, size);
  if (bound == brisk::content_size_error || bound > kOutputCap) return kOutputCap;
  return static_cast<std::size_t>(bound);
}

// One frame decoded in one call, with a byte of room past the expected size
// so that a frame holding more than it should is seen; any error is a fault.
inline std::vector<std::uint8_t> decode(const std::vector<std::uint8_t>& frame, std::size_t expected) {
  std::vector<std::uint8_t> out(expected + 1);
  const std::size_t n = brisk::BRISK_decompress(out.data(), out.size(), frame.data(), frame.size());
  require(!brisk::BRISK_isError(n));
  out.resize(n);
  return out;
}

// Decodes step by step into one contiguous buffer; false on any error.
inline bool decode_steps(brisk::BRISK_Decompressor* ctx, const std::uint8_t* data, std::size_t size,
                         std::vector<std::uint8_t>& out) {
  using namespace brisk;
  std::size_t ip = 0;
  std::size_t op = 0;
  while (ip < size) {
    BRISK_decompressBegin(ctx);
    for (std::size_t want; (want = BRISK_nextSrcSizeToDecompress(ctx)) != 0;) {
      if (want > size - ip) return false;
      const std::size_t r = BRISK_decompressContinue(ctx, out.data() + op, out.size() - op, data + ip, want);
      if (BRISK_isError(r)) return false;
      ip += want;
      op += r;
    }
  }
  out.resize(op);
  return true;
}

}  // namespace brisk_fuzz
