// Frame header parsing.
#include "decode/context.h"

namespace brisk {

using namespace detail;

namespace {

// Indexed by the two lowest descriptor bits: the width in bytes of the dictionary ID field, where
// 0 means the field is absent.
constexpr std::size_t kDidFieldSize[4] = {0, 1, 2, 4};
// Indexed by the top two descriptor bits. Entry 0 is not the whole story: a single-segment frame
// still carries a one-byte content size there, which header_size_from_descriptor adds separately.
constexpr std::size_t kFcsFieldSize[4] = {0, 2, 4, 8};

// The prefix already counts the descriptor byte. The window byte is present just when the
// single-segment bit is clear. With prefix 5, descriptor 0x60 (single, fcs 1, no dictionary) gives
// 5 + 0 + 0 + 2 + 0 = 7.
std::size_t header_size_from_descriptor(std::uint8_t fhd, std::size_t prefix) {
  const unsigned did = fhd & 3;
  const bool single = (fhd >> 5) & 1;
  const unsigned fcs = fhd >> 6;
  return prefix + (single ? 0 : 1) + kDidFieldSize[did] + kFcsFieldSize[fcs] + (single && fcs == 0 ? 1 : 0);
}

}  // namespace

std::size_t BRISK_frameHeaderSize(const void* src, std::size_t src_size) {
  if (src_size < 5) {
    return BRISK_ERR(src_size_wrong);
  }
  return header_size_from_descriptor(static_cast<const std::uint8_t*>(src)[4], 5);
}

// Returns 0 once the header is parsed, an error code, or the total number of bytes, counted from
// src, needed to get further. A caller may be asked for more twice: first for the prefix, then for
// the full size the descriptor implies.
std::size_t BRISK_getFrameHeader_advanced(FrameHeader* header, const void* src, std::size_t src_size,
                                          FrameFormat format) {
  const auto* ip = static_cast<const std::uint8_t*>(src);
  if (src == nullptr && src_size != 0) {
    return BRISK_ERR(generic);
  }
  const std::size_t prefix = prefix_size(format);
  if (src_size < prefix) {
    if (src_size > 0 && format == FrameFormat::standard) {
      // The bytes that did arrive must start a magic number.
      std::uint8_t word[4];
      // Overlaying the received bytes on a complete magic leaves the missing ones matching by
      // construction, so the comparison judges just what has arrived.
      store32(word, BRISK_MAGIC);
      const std::size_t n = src_size < 4 ? src_size : 4;
      std::memcpy(word, ip, n);
      if (load32(word) != BRISK_MAGIC) {
        store32(word, BRISK_MAGIC_SKIPPABLE_START);
        std::memcpy(word, ip, n);
        if (!is_skippable_magic(load32(word))) {
          return BRISK_ERR(unknown_frame_descriptor);
        }
      }
    }
    return prefix;
  }
  *header = FrameHeader{};
  if (format == FrameFormat::standard) {
    const std::uint32_t magic = load32(ip);
    if (magic != BRISK_MAGIC) {
      if (!is_skippable_magic(magic)) {
        return BRISK_ERR(unknown_frame_descriptor);
      }
      if (src_size < 8) {
        return 8;
      }
      header->frame_type = FrameKind::skippable;
      // Skippable frames reuse the fields: dict_id holds the offset of the magic within the
      // skippable range, and frame_content_size holds the payload length.
      header->dict_id = magic - BRISK_MAGIC_SKIPPABLE_START;
      header->header_size = 8;
      header->frame_content_size = load32(ip + 4);
      return 0;
    }
  }
  const std::uint8_t fhd = ip[prefix - 1];
  const std::size_t size = header_size_from_descriptor(fhd, prefix);
  if (src_size < size) {
    return size;
  }
  header->header_size = static_cast<std::uint32_t>(size);
  if (fhd & 0x08) {
    return BRISK_ERR(unsupported_frame_parameter);
  }
  const bool single = (fhd >> 5) & 1;
  std::size_t pos = prefix;
  std::uint64_t window = 0;
  if (!single) {
    const std::uint8_t wd = ip[pos++];
    const unsigned log = (wd >> 3) + 10u;
    if (log > 31) {
      return BRISK_ERR(frame_requires_too_much_memory);
    }
    // The low three bits add eighths of the power of two. For 0x0B, log is 11, so 2048 + 256 * 3 =
    // 2816.
    window = std::uint64_t{1} << log;
    window += (window >> 3) * (wd & 7);
  }
  std::uint32_t dict_id = 0;
  switch (fhd & 3) {
    case 1: dict_id = ip[pos]; pos += 1; break;
    case 2: dict_id = load16(ip + pos); pos += 2; break;
    case 3: dict_id = load32(ip + pos); pos += 4; break;
    default: break;
  }
  std::uint64_t content = content_size_unknown;
  switch (fhd >> 6) {
    case 0: if (single) content = ip[pos]; break;
    // The two-byte form is biased by 256, so it covers 256 to 65791.
    case 1: content = std::uint64_t{load16(ip + pos)} + 256; break;
    case 2: content = load32(ip + pos); break;
    default: content = load64(ip + pos); break;
  }
  // No window byte was read for such a frame, so the content size stands in. It is known here,
  // because code 0 reads one byte when single is set.
  if (single) {
    window = content;
  }
  header->frame_content_size = content;
  header->window_size = window;
  header->block_size_max = static_cast<std::uint32_t>(window < BRISK_BLOCKSIZE_MAX ? window : BRISK_BLOCKSIZE_MAX);
  header->dict_id = dict_id;
  header->checksum_flag = (fhd >> 2) & 1;
  header->frame_type = FrameKind::standard;
  return 0;
}

std::size_t BRISK_getFrameHeader(FrameHeader* header, const void* src, std::size_t src_size) {
  return BRISK_getFrameHeader_advanced(header, src, src_size, FrameFormat::standard);
}

}  // namespace brisk
