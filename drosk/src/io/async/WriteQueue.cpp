/*
 * Works out positions inside scatter/gather buffers: where a partial write stopped, and which
 * pieces cover a given byte range. Both functions only walk the iovec entries and leave the bytes
 * themselves alone.
 */
#include "drosk/io/async/WriteQueue.h"

#include <algorithm>

#include "io/SystemSeam.h"

namespace drosk {

SentPosition sentPosition(const iovec* vec, std::uint32_t count, std::uint64_t bytes) noexcept {
  std::uint64_t remaining = bytes;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (vec[i].iov_len > remaining) return {i, std::uint32_t(remaining)};
    // With lengths 4 and 6, 7 sent bytes give {1, 3} and 4 give {1, 0}; entries that are used up,
    // empty ones included, are stepped over.
    remaining -= vec[i].iov_len;
  }
  return {count, 0};
}

void splitIovecArray(std::size_t startOffset, std::size_t endOffset, const iovec* src,
                     std::size_t srcCount, iovec* dst, std::size_t& dstCount) {
  if (endOffset < startOffset) io_detail::checkFailed("endOffset >= startOffset");
  if (dstCount < srcCount) io_detail::checkFailed("dstCount >= srcCount");
  // endOffset is inclusive: offsets 2 to 5 over lengths 4 and 6 make 4 bytes, two from each entry.
  const std::size_t target = endOffset - startOffset + 1;
  std::size_t skipped = 0;
  std::size_t copied = 0;
  std::size_t out = 0;
  for (std::size_t i = 0; i < srcCount && copied < target; ++i) {
    if (src[i].iov_len == 0) continue;
    std::size_t len = src[i].iov_len;
    std::size_t front = 0;
    if (skipped < startOffset) {
      std::size_t skip = std::min(len, startOffset - skipped);
      skipped += skip;
      if (skip == len) continue;
      front = skip;
    }
    std::size_t take = std::min(len - front, target - copied);
    dst[out].iov_base = static_cast<std::uint8_t*>(src[i].iov_base) + front;
    dst[out].iov_len = take;
    ++out;
    copied += take;
  }
  if (copied != target) io_detail::checkFailed("targetBytes == dstBytes");
  dstCount = out;
}

}  // namespace drosk
