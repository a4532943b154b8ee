// Frame size queries: from frame and block headers alone, no block decoded.
#include <algorithm>

#include "decode/context.h"

namespace brisk {

using namespace detail;

std::uint32_t BRISK_isFrame(const void* buffer, std::size_t size) {
  if (buffer == nullptr || size < 4) {
    return 0;
  }
  const std::uint32_t magic = load32(buffer);
  return magic == BRISK_MAGIC || is_skippable_magic(magic) ? 1 : 0;
}

std::uint32_t BRISK_isSkippableFrame(const void* buffer, std::size_t size) {
  if (buffer == nullptr || size < 4) {
    return 0;
  }
  return is_skippable_magic(load32(buffer)) ? 1 : 0;
}

// Copies the payload to dst and returns its length. With a null dst the copy is skipped but the
// length is still returned, provided dst_capacity is large enough. variant may be null.
std::size_t BRISK_readSkippableFrame(void* dst, std::size_t dst_capacity, std::uint32_t* variant, const void* src,
                                     std::size_t src_size) {
  if (src == nullptr || src_size < 8) {
    return BRISK_ERR(src_size_wrong);
  }
  const auto* in = static_cast<const std::uint8_t*>(src);
  const std::uint32_t magic = load32(in);
  if (!is_skippable_magic(magic)) {
    return BRISK_ERR(unsupported_frame_parameter);
  }
  const std::uint32_t size = load32(in + 4);
  // The first test keeps 8 + size within 32 bits, so the sum in the second cannot wrap even where
  // size_t is that narrow.
  if (size >= 0xFFFFFFF8u || 8 + std::size_t{size} > src_size) {
    return BRISK_ERR(src_size_wrong);
  }
  if (size > dst_capacity) {
    return BRISK_ERR(dst_size_too_small);
  }
  if (size > 0 && dst != nullptr) {
    std::memcpy(dst, in + 8, size);
  }
  if (variant != nullptr) {
    *variant = magic - BRISK_MAGIC_SKIPPABLE_START;
  }
  return size;
}

// A truncated header yields a positive byte count rather than an error code, so testing against 0
// turns both cases into content_size_error. A skippable frame counts as 0 because it decodes to
// nothing.
std::uint64_t BRISK_declaredContentSize(const void* src, std::size_t src_size) {
  FrameHeader h;
  if (BRISK_getFrameHeader(&h, src, src_size) != 0) {
    return content_size_error;
  }
  if (h.frame_type == FrameKind::skippable) {
    return 0;
  }
  return h.frame_content_size;
}

// Folds the special values into 0, so a caller cannot tell an empty frame from an unknown size or
// a bad header.
std::uint64_t BRISK_getDecompressedSize(const void* src, std::size_t src_size) {
  const std::uint64_t r = BRISK_declaredContentSize(src, src_size);
  return r >= content_size_error ? 0 : r;
}

// Walks one frame from header to optional checksum. Failure is reported through compressed_size,
// which then holds an error code and must be tested before it is used as a length.
FrameSizeInfo BRISK_findFrameSizeInfo(const void* src, std::size_t src_size, FrameFormat format) {
  FrameSizeInfo info{0, 0, content_size_error};
  const auto* const start = static_cast<const std::uint8_t*>(src);
  if (format == FrameFormat::standard && src != nullptr && src_size >= 8 && is_skippable_magic(load32(start))) {
    const std::uint32_t size = load32(start + 4);
    // Set before the length checks, so a damaged skippable frame also has bound 0; compressed_size
    // alone shows the failure.
    info.decompressed_bound = 0;
    if (size >= 0xFFFFFFF8u) {
      info.compressed_size = BRISK_ERR(unsupported_frame_parameter);
    } else if (8 + std::size_t{size} > src_size) {
      info.compressed_size = BRISK_ERR(src_size_wrong);
    } else {
      info.compressed_size = 8 + std::size_t{size};
    }
    return info;
  }
  FrameHeader h;
  const std::size_t r = BRISK_getFrameHeader_advanced(&h, src, src_size, format);
  if (r != 0) {
    // A positive r means the header is incomplete. It must become an error here, or callers would
    // take the byte count for a frame length.
    info.compressed_size = is_error(r) ? r : BRISK_ERR(src_size_wrong);
    return info;
  }
  const std::uint8_t* ip = start + h.header_size;
  std::size_t rem = src_size - h.header_size;
  std::size_t blocks = 0;
  for (;;) {
    BlockHeaderInfo bh;
    const std::size_t block = BRISK_getcBlockSize(ip, rem, &bh);
    if (is_error(block)) {
      info.compressed_size = block;
      return info;
    }
    // block excludes the three header bytes. Checking the sum before advancing keeps rem from
    // wrapping below zero.
    if (3 + block > rem) {
      info.compressed_size = BRISK_ERR(src_size_wrong);
      return info;
    }
    ip += 3 + block;
    rem -= 3 + block;
    ++blocks;
    if (bh.last_block) {
      break;
    }
  }
  // The four checksum bytes are counted as part of the frame, but their value is not compared with
  // anything.
  if (h.checksum_flag) {
    if (rem < 4) {
      info.compressed_size = BRISK_ERR(src_size_wrong);
      return info;
    }
    ip += 4;
  }
  info.compressed_size = static_cast<std::size_t>(ip - start);
  info.nb_blocks = blocks;
  // Without a declared size, each block is assumed to decode to its maximum: 3 blocks with
  // block_size_max 2816 give 8448.
  info.decompressed_bound = h.frame_content_size != content_size_unknown
                                ? h.frame_content_size
                                : static_cast<std::uint64_t>(blocks) * h.block_size_max;
  return info;
}

std::size_t BRISK_findFrameCompressedSize(const void* src, std::size_t src_size) {
  return BRISK_findFrameSizeInfo(src, src_size, FrameFormat::standard).compressed_size;
}

// Adds up the declared sizes of concatenated frames, stepping over skippable ones. One frame
// without a declared size makes the whole result unknown, since that value is returned as it is.
std::uint64_t BRISK_findDecompressedSize(const void* src, std::size_t src_size) {
  const auto* ip = static_cast<const std::uint8_t*>(src);
  std::size_t rem = src == nullptr ? 0 : src_size;
  std::uint64_t total = 0;
  // Five bytes is the shortest input whose descriptor can be read. A shorter tail leaves the loop
  // and fails the rem check below; an empty input gives 0.
  while (rem >= 5) {
    if (is_skippable_magic(load32(ip))) {
      if (rem < 8) {
        return content_size_error;
      }
      const std::uint32_t size = load32(ip + 4);
      if (size >= 0xFFFFFFF8u || 8 + std::size_t{size} > rem) {
        return content_size_error;
      }
      ip += 8 + std::size_t{size};
      rem -= 8 + std::size_t{size};
      continue;
    }
    const std::uint64_t content = BRISK_declaredContentSize(ip, rem);
    if (content >= content_size_error) {
      return content;
    }
    if (total + content < total) {
      return content_size_error;
    }
    total += content;
    // The header alone gave the content size, but finding the next frame means walking the block
    // headers of this one.
    const std::size_t frame = BRISK_findFrameCompressedSize(ip, rem);
    if (is_error(frame)) {
      return content_size_error;
    }
    ip += frame;
    rem -= frame;
  }
  if (rem != 0) {
    return content_size_error;
  }
  return total;
}

// Unlike BRISK_findDecompressedSize, this still gives a figure when a frame declares no size,
// using the block-count estimate from BRISK_findFrameSizeInfo.
std::uint64_t BRISK_decompressBound(const void* src, std::size_t src_size) {
  const auto* ip = static_cast<const std::uint8_t*>(src);
  std::size_t rem = src == nullptr ? 0 : src_size;
  std::uint64_t bound = 0;
  while (rem > 0) {
    const FrameSizeInfo info = BRISK_findFrameSizeInfo(ip, rem, FrameFormat::standard);
    if (is_error(info.compressed_size) || info.decompressed_bound == content_size_error) {
      return content_size_error;
    }
    // A sum that would wrap is no bound at all.
    if (bound + info.decompressed_bound < bound || bound + info.decompressed_bound >= content_size_error) {
      return content_size_error;
    }
    bound += info.decompressed_bound;
    // A successful frame is at least 8 bytes if skippable, or a header plus one block header
    // otherwise, so the loop always moves forward.
    ip += info.compressed_size;
    rem -= info.compressed_size;
  }
  return bound;
}

// Sums the bytes that produce no output, over all frames, then adds the largest block limit seen
// once. An empty or null input gives 0.
std::size_t BRISK_decompressionMargin(const void* src, std::size_t src_size) {
  const auto* ip = static_cast<const std::uint8_t*>(src);
  std::size_t rem = src == nullptr ? 0 : src_size;
  std::size_t margin = 0;
  std::size_t largest_block = 0;
  while (rem > 0) {
    const FrameSizeInfo info = BRISK_findFrameSizeInfo(ip, rem, FrameFormat::standard);
    FrameHeader h;
    const std::size_t r = BRISK_getFrameHeader(&h, ip, rem);
    BRISK_TRY(r);
    // This also stops a truncated header, for which r is a positive count but compressed_size is
    // already an error.
    if (is_error(info.compressed_size) || info.decompressed_bound == content_size_error) {
      return BRISK_ERR(data_corruption);
    }
    if (h.frame_type == FrameKind::standard) {
      // A 6-byte header, a checksum and 3 blocks add 6 + 4 + 9 = 19.
      margin += h.header_size + (h.checksum_flag ? 4 : 0) + 3 * info.nb_blocks;
      largest_block = std::max<std::size_t>(largest_block, h.block_size_max);
    } else {
      // A skippable frame yields no output, so its whole length counts as overhead.
      margin += info.compressed_size;
    }
    ip += info.compressed_size;
    rem -= info.compressed_size;
  }
  return margin + largest_block;
}

}  // namespace brisk
