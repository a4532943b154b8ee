// Block headers as the encoder writes them, and the test of a block that
// is one byte repeated (which it writes as a run). Every writer of blocks
// uses these: the block pipeline, the block splitter, superblocks, the
// sequence interface and the worker threads' frames.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brisk::detail {

// A block's kind, as its header codes it (3 is reserved).
enum class BlockType : std::uint32_t { raw = 0, rle = 1, compressed = 2 };

inline constexpr std::size_t kBlockHeaderSize = 3;

// Writes the 3-byte header of a block at `dst` (which has room for it):
// Last_Block in bit 0, the type in bits 1-2 and `size` above them, little
// endian. `size` is the content's size for a raw or compressed block, the
// bytes regenerated for a run; it must fit the field's 21 bits (the
// encoder's blocks are at most 128 KiB).
inline void write_block_header(std::uint8_t* dst, BlockType type, bool last, std::size_t size) {
  const std::uint32_t h = (last ? 1u : 0u) | (static_cast<std::uint32_t>(type) << 1) |
                          (static_cast<std::uint32_t>(size) << 3);
  dst[0] = static_cast<std::uint8_t>(h);
  dst[1] = static_cast<std::uint8_t>(h >> 8);
  dst[2] = static_cast<std::uint8_t>(h >> 16);
}

// The empty last raw block that ends a frame with no more content.
inline void write_empty_last_block(std::uint8_t* dst) { write_block_header(dst, BlockType::raw, true, 0); }

// Whether the n bytes at p are one byte repeated (true for n <= 1).
inline bool is_rle(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 1; i < n; ++i) {
    if (p[i] != p[0]) return false;
  }
  return true;
}

}  // namespace brisk::detail
