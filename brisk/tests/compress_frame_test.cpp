// Frame and block choices of the encoder with exact bytes where the format
// fixes them: headers, raw / RLE / compressed blocks, skippable frames, the
// block-only interface, and the block pre-splitter's cut points.
#include <gtest/gtest.h>

#include "brisk/brisk.h"
#include "brisk/brisk_compress.h"
#include "compress/context.h"
#include "compress/params.h"
#include "compress_corpus.h"

namespace {

using namespace brisk;
using Bytes = std::vector<std::uint8_t>;

// Returns a vector trimmed to the frame's exact length. A compression error is recorded without
// stopping the test and yields an empty vector, so a caller that indexes into the result has to
// assert on its size or parse its header first. Parameters set on ctx beforehand shape the frame.
Bytes compress_with(BRISK_Compressor* ctx, const Bytes& src) {
  Bytes out(BRISK_compressBound(src.size()) + 32);
  const std::size_t n = BRISK_compress2(ctx, out.data(), out.size(), src.data(), src.size());
  EXPECT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
  out.resize(BRISK_isError(n) ? 0 : n);
  return out;
}

TEST(CompressFrame, HeadersFollowTheParameters) {
  {
    // An empty input still gives a complete frame of 9 bytes: four magic bytes, the descriptor
    // 0x20 (single segment), a one-byte content size of 0, and the three-byte block header 01 00
    // 00, which marks a last raw block of length 0.
    Bytes out(64);
    const std::uint8_t none = 0;
    ASSERT_EQ(BRISK_compress(out.data(), out.size(), &none, 0, 3), 9u);
    out.resize(9);
    EXPECT_EQ(out, (Bytes{0x28, 0xB5, 0x2F, 0xFD, 0x20, 0x00, 0x01, 0x00, 0x00}));
  }
  {
    // Pledged 300 bytes in a 1 KiB window: single segment, two size bytes
    // holding 300 - 256.
    BRISK_Compressor* ctx = BRISK_createCompressor();
    BRISK_Compressor_setParameter(ctx, BRISK_cParameter::window_log, 10);
    const Bytes src = brisk_test::text_like(300, 1);
    const Bytes frame = compress_with(ctx, src);
    ASSERT_GE(frame.size(), 7u);
    // The descriptor follows the four magic bytes. 0x60 is 0x40, the code for a two-byte size
    // field, plus 0x20, the single-segment bit; with that bit set there is no window byte, so the
    // size starts at index 5.
    EXPECT_EQ(frame[4], 0x60);
    EXPECT_EQ(frame[5], 44);
    EXPECT_EQ(frame[6], 0);
    BRISK_freeCompressor(ctx);
  }
  {
    // Unknown size: a window descriptor and no size field; with a checksum.
    BRISK_CompStream* z = BRISK_createCompStream();
    BRISK_initCompStream(z, 1);
    // The flag is part of the frame header, so it has to be set before the first input is
    // streamed.
    BRISK_Compressor_setParameter(z, BRISK_cParameter::checksum_flag, 1);
    const Bytes src = brisk_test::text_like(1000, 2);
    Bytes out(4096);
    OutBuffer ob{out.data(), out.size(), 0};
    InBuffer ib{src.data(), src.size(), 0};
    BRISK_compressStream(z, &ob, &ib);
    // Zero means the frame is finished and fully flushed; any other value would be bytes still
    // pending or an error, and ob.pos would not yet be the frame length.
    ASSERT_EQ(BRISK_endStream(z, &ob), 0u);
    // Just the checksum bit is set: the size code and the single-segment bit are both zero.
    EXPECT_EQ(out[4], 0x04);
    // The window byte holds the exponent minus 10 in its upper five bits. Window log 19 gives 9 <<
    // 3 = 72, a 512 KiB window.
    EXPECT_EQ(out[5], (19 - 10) << 3);
    out.resize(ob.pos);
    Bytes back(src.size());
    EXPECT_EQ(BRISK_decompress(back.data(), back.size(), out.data(), out.size()), src.size());
    EXPECT_EQ(back, src);
    BRISK_freeCompStream(z);
  }
}

TEST(CompressFrame, BlockKinds) {
  struct Case {
    const char* name;
    Bytes data;
    // Block type as coded in the header: 0 raw, 1 RLE, 2 compressed.
    unsigned first_block_type;
    unsigned second_block_type;  // 4: no second block
  };
  // 131072 bytes fill one maximum-size block, so the extra 200 land in a second block.
  Bytes runs(131072 + 200, 'r');
  Bytes six = {1, 2, 3, 4, 5, 6};
  Bytes text_then_run = brisk_test::text_like(131072, 3);
  text_then_run.insert(text_then_run.end(), 200, 'z');
  const Case cases[] = {
      {"six bytes are stored raw", six, 0, 4},
      {"a run in the first block is not an RLE block", runs, 2, 1},
      {"200 equal bytes after a first block form an RLE block", text_then_run, 2, 1},
      {"noise is stored raw", brisk_test::random_bytes(140000, 4), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BRISK_Compressor* ctx = BRISK_createCompressor();
    BRISK_Compressor_setParameter(ctx, BRISK_cParameter::compression_level, 1);
    const Bytes frame = compress_with(ctx, c.data);
    FrameHeader fh{};
    ASSERT_EQ(BRISK_getFrameHeader(&fh, frame.data(), frame.size()), 0u);
    std::size_t pos = fh.header_size;
    // A block header is three little-endian bytes: bit 0 is the last-block flag, bits 1 and 2 the
    // type, the rest a size. A final RLE block of 200 bytes is (200 << 3) | (1 << 1) | 1 = 1603,
    // stored as 43 06 00.
    const std::uint32_t h1 = frame[pos] | (frame[pos + 1] << 8) | (frame[pos + 2] << 16);
    EXPECT_EQ((h1 >> 1) & 3, c.first_block_type);
    // For an RLE block the size field counts the bytes it expands to, while the frame stores a
    // single byte; for raw and compressed blocks it is the stored length. Using it unadjusted for
    // RLE would overshoot the next header.
    const std::size_t first_content = ((h1 >> 1) & 3) == 1 ? 1 : h1 >> 3;
    if (c.second_block_type == 4) {
      EXPECT_EQ(h1 & 1, 1u);
    } else {
      ASSERT_EQ(h1 & 1, 0u);
      pos += 3 + first_content;
      const std::uint32_t h2 = frame[pos] | (frame[pos + 1] << 8) | (frame[pos + 2] << 16);
      EXPECT_EQ((h2 >> 1) & 3, c.second_block_type);
      if (c.second_block_type == 1) {
        // Three header bytes plus the repeated byte. Matching the frame's end also shows that no
        // third block or checksum follows.
        EXPECT_EQ(frame.size(), pos + 4) << "an RLE block is 4 bytes";
      }
    }
    Bytes back(c.data.size());
    EXPECT_EQ(BRISK_decompress(back.data(), back.size(), frame.data(), frame.size()), c.data.size());
    EXPECT_EQ(back, c.data);
    BRISK_freeCompressor(ctx);
  }
}

TEST(CompressFrame, SkippableFramesAndBlockOnlyCalls) {
  Bytes out(64);
  const Bytes payload = {1, 2, 3};
  // 11 is four magic bytes, a four-byte length and the 3 payload bytes. The last argument selects
  // a magic variant from 0 to 15, so 16 below is the first value refused, and a capacity of 10 is
  // one byte short.
  EXPECT_EQ(BRISK_writeSkippableFrame(out.data(), out.size(), payload.data(), 3, 5), 11u);
  EXPECT_EQ(BRISK_isSkippableFrame(out.data(), 11), 1u);
  EXPECT_EQ(BRISK_getErrorCode(BRISK_writeSkippableFrame(out.data(), out.size(), payload.data(), 3, 16)),
            ErrorCode::parameter_out_of_bound);
  EXPECT_EQ(BRISK_getErrorCode(BRISK_writeSkippableFrame(out.data(), 10, payload.data(), 3, 0)),
            ErrorCode::dst_size_too_small);
  EXPECT_EQ(BRISK_writeLastEmptyBlock(out.data(), 3), 3u);
  // The value 1 sets the last-block flag with type raw and size 0.
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(BRISK_getErrorCode(BRISK_writeLastEmptyBlock(out.data(), 2)), ErrorCode::dst_size_too_small);

  // Block-only: one block of input at most; the content decodes with the
  // decoder's block entry.
  BRISK_Compressor* ctx = BRISK_createCompressor();
  ASSERT_EQ(BRISK_compressBegin(ctx, 1), 0u);
  const std::size_t limit = BRISK_getBlockSize(ctx);
  EXPECT_EQ(limit, 131072u);
  const Bytes big = brisk_test::text_like(limit + 1, 5);
  Bytes dst(BRISK_compressBound(big.size()));
  // One byte over the limit is refused, and the same context must still compress the next block.
  EXPECT_EQ(BRISK_getErrorCode(BRISK_compressBlock(ctx, dst.data(), dst.size(), big.data(), big.size())),
            ErrorCode::src_size_wrong);
  const Bytes block = brisk_test::text_like(20000, 6);
  const std::size_t n = BRISK_compressBlock(ctx, dst.data(), dst.size(), block.data(), block.size());
  ASSERT_FALSE(BRISK_isError(n));
  ASSERT_GT(n, 0u);
  BRISK_Decompressor* d = BRISK_createDecompressor();
  BRISK_decompressBegin(d);
  Bytes back(block.size());
  // The compressed length n has to be passed along, since it is not recorded in a frame here.
  EXPECT_EQ(BRISK_decompressBlock(d, back.data(), back.size(), dst.data(), n), block.size());
  EXPECT_EQ(back, block);
  BRISK_freeDecompressor(d);
  BRISK_freeCompressor(ctx);
}

TEST(CompressFrame, ACopiedContextWritesTheSameFrame) {
  const Bytes src = brisk_test::text_like(200000, 12);
  for (int level : {-5, 1, 3}) {
    SCOPED_TRACE("level " + std::to_string(level));
    BRISK_Compressor* a = BRISK_createCompressor();
    BRISK_Compressor* b = BRISK_createCompressor();
    ASSERT_EQ(BRISK_compressBegin_advanced(a, BRISK_getParams(level, src.size(), 0), src.size()), 0u);
    // The copy is taken after begin and before any input, with the same pledged size, so both
    // contexts start from equal state and must write identical headers and blocks.
    ASSERT_EQ(BRISK_copyCompressor(b, a, src.size()), 0u);
    Bytes x(BRISK_compressBound(src.size()));
    Bytes y(BRISK_compressBound(src.size()));
    const std::size_t nx = BRISK_compressEnd(a, x.data(), x.size(), src.data(), src.size());
    const std::size_t ny = BRISK_compressEnd(b, y.data(), y.size(), src.data(), src.size());
    ASSERT_FALSE(BRISK_isError(nx));
    ASSERT_FALSE(BRISK_isError(ny));
    x.resize(nx);
    y.resize(ny);
    EXPECT_EQ(x, y);
    Bytes back(src.size());
    EXPECT_EQ(BRISK_decompress(back.data(), back.size(), y.data(), y.size()), src.size());
    // Only a begun, untouched frame can be copied.
    EXPECT_EQ(BRISK_getErrorCode(BRISK_copyCompressor(b, a, 0)), ErrorCode::wrong_stage);
    BRISK_freeCompressor(a);
    BRISK_freeCompressor(b);
  }
}

TEST(CompressFrame, PreSplitterCutsWhereStatisticsChange) {
  struct Case {
    const char* name;
    Bytes data;
    int level;
    // Offset of the first cut; 131072, the whole input, means no split.
    std::size_t expected;
  };
  // Despite the name, the change from a to b may sit at any offset.
  auto halves = [](std::size_t change, std::uint8_t a, std::uint8_t b) {
    Bytes v(131072, a);
    std::fill(v.begin() + static_cast<std::ptrdiff_t>(change), v.end(), b);
    return v;
  };
  // Two alphabets of four letters with no byte in common.
  auto two_alphabets = [](std::size_t change) {
    Bytes v(131072);
    std::uint32_t x = 1;
    for (std::size_t i = 0; i < v.size(); ++i) {
      // A fixed seed and wrapping 32-bit arithmetic make the data repeatable. Bits 16 and 17 pick
      // the letter because the low bits of such a generator cycle quickly; the results are a to d
      // before the change and w to z after it.
      x = x * 1103515245u + 12345u;
      v[i] = static_cast<std::uint8_t>((i < change ? 'a' : 'w') + ((x >> 16) & 3));
    }
    return v;
  };
  // Level 0 gives an approximate cut: changes at 16384 and 114688 are answered with 32768 and
  // 98304, each 16384 bytes nearer the middle.
  std::vector<Case> cases = {
      {"halves, level 0", halves(65536, 'a', 'b'), 0, 65536},
      {"change at 16 KiB, level 0", halves(16384, 'a', 'b'), 0, 32768},
      {"change at 112 KiB, level 0", halves(114688, 'a', 'b'), 0, 98304},
  };
  for (int level = 0; level <= 4; ++level) {
    cases.push_back({"one repeated byte", Bytes(131072, 'x'), level, 131072});
  }
  // From level 1 up the cut must hit the change exactly; 40960 is 5 * 8192.
  for (int level = 1; level <= 4; ++level) {
    cases.push_back({"alphabets change at 40960", two_alphabets(40960), level, 40960});
  }
  // The workspace is shared by all cases without being cleared, so a result must not depend on
  // what an earlier call left in it.
  alignas(8) static std::uint8_t scratch[brisk::detail::kTmpWorkspaceSize];
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " at level " + std::to_string(c.level));
    EXPECT_EQ(brisk::detail::BRISK_splitBlock(c.data.data(), c.data.size(), c.level, scratch, sizeof scratch),
              c.expected);
  }
}

}  // namespace
