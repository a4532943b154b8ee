// Blocks written as several: the post-block splitter cuts where the data
// changes (parts that do not pay are stored raw, and repeat codes after
// them must still decode), and a compressed-size target yields blocks of
// about that size. Every frame decodes and lints.
#include <gtest/gtest.h>

#include <string>

#include "brisk/brisk.h"
#include "brisk/brisk_compress.h"
#include "compress_corpus.h"
#include "compress_lint.h"
#include "compress/context.h"
#include "compress/superblock.h"

namespace {

using namespace brisk;
using Bytes = std::vector<std::uint8_t>;

struct BlockInfo {
  int type;
  std::size_t size;  // as stored
};

// The blocks of a standard frame.
std::vector<BlockInfo> blocks_of(const Bytes& f) {
  const std::uint8_t fhd = f[4];
  const bool single = (fhd >> 5) & 1;
  static constexpr std::size_t kDict[] = {0, 1, 2, 4};
  static constexpr std::size_t kFcs[] = {0, 2, 4, 8};
  std::size_t pos = 5 + (single ? 0 : 1) + kDict[fhd & 3] + ((fhd >> 6) == 0 ? (single ? 1 : 0) : kFcs[fhd >> 6]);
  std::vector<BlockInfo> out;
  while (pos + 3 <= f.size()) {
    const std::uint32_t h = f[pos] | (std::uint32_t{f[pos + 1]} << 8) | (std::uint32_t{f[pos + 2]} << 16);
    const int type = static_cast<int>((h >> 1) & 3);
    const std::size_t size = h >> 3;
    out.push_back({type, size});
    pos += 3 + (type == 1 ? 1 : size);
    if (h & 1) break;
  }
  return out;
}

Bytes compress_with(const Bytes& src, int level, BRISK_cParameter p, int value) {
  BRISK_Compressor* z = BRISK_createCompressor();
  BRISK_Compressor_setParameter(z, BRISK_cParameter::compression_level, level);
  BRISK_Compressor_setParameter(z, BRISK_cParameter::checksum_flag, 1);
  BRISK_Compressor_setParameter(z, p, value);
  Bytes out(BRISK_compressBound(src.size()));
  const std::size_t n = BRISK_compress2(z, out.data(), out.size(), src.data(), src.size());
  BRISK_freeCompressor(z);
  if (BRISK_isError(n)) return {};
  out.resize(n);
  return out;
}

void expect_good(const Bytes& frame, const Bytes& src, int level, bool sub_blocks = false) {
  ASSERT_FALSE(frame.empty());
  Bytes back(src.size());
  ASSERT_EQ(BRISK_decompress(back.data(), back.size(), frame.data(), frame.size()), src.size());
  EXPECT_TRUE(back == src);
  brisk_test::LintExpectation expect;
  expect.content_size = src.size();
  expect.strategy = BRISK_getCParams(level, src.size(), 0).strategy;
  expect.checksum = true;
  expect.sub_blocks = sub_blocks;
  EXPECT_EQ(brisk_test::lint_frame(frame, expect), "");
}

// Text, then noise, then text again with copies at a few recurring
// distances (so repeat codes follow the noise), in every 128 KiB block.
Bytes shifting_data(std::size_t blocks, std::uint32_t seed) {
  Bytes out;
  for (std::size_t b = 0; b < blocks; ++b) {
    const Bytes text = brisk_test::text_like(50000, seed + static_cast<std::uint32_t>(b));
    const Bytes noise = brisk_test::random_bytes(30000, seed + 100 + static_cast<std::uint32_t>(b));
    Bytes records = brisk_test::records_like(51072, seed + 200 + static_cast<std::uint32_t>(b));
    for (std::size_t i = 64; i + 8 < records.size(); i += 97) {
      for (std::size_t k = 0; k < 8; ++k) records[i + k] = records[i + k - 40];
    }
    out.insert(out.end(), text.begin(), text.end());
    out.insert(out.end(), noise.begin(), noise.end());
    out.insert(out.end(), records.begin(), records.end());
  }
  return out;
}

TEST(BlockSplit, ThePostBlockSplitterCutsWhereTheDataChanges) {
  const Bytes src = shifting_data(4, 5);
  for (int level : {3, 7, 12, 17, 19}) {
    SCOPED_TRACE(level);
    const Bytes split = compress_with(src, level, BRISK_cParameter::post_block_splitter, 1);
    const Bytes whole = compress_with(src, level, BRISK_cParameter::post_block_splitter, 2);
    expect_good(split, src, level);
    expect_good(whole, src, level);
    const auto parts = blocks_of(split);
    std::size_t raw = 0;
    for (const BlockInfo& b : parts) raw += b.type == 0;
    std::printf("level %d: %zu blocks (%zu raw) split, %zu whole; %zu vs %zu bytes\n", level, parts.size(), raw,
                blocks_of(whole).size(), split.size(), whole.size());
    EXPECT_GT(parts.size(), blocks_of(whole).size()) << "some block was split";
    // Level 3 stores parts of noise raw: repeat codes after them were
    // rewritten for the decoder's history, and the frame decodes.
    if (level == 3) {
      EXPECT_GE(raw, 1u);
    }
    EXPECT_LE(split.size(), whole.size() + whole.size() / 50);
  }
}

// A part's result of 1 means a run of one byte, not a one-byte block: the
// part is written as an RLE block of the part's size with the byte as its
// body. No part of the frame's first block takes that form.
TEST(BlockSplit, APartThatIsOneRunIsAnRleBlockOfThePartsSize) {
  Bytes src(131072, 'q');  // the first block: one run
  const Bytes text = brisk_test::text_like(65536, 32);  // the second: text, then a run of 'r'
  src.insert(src.end(), text.begin(), text.end());
  src.insert(src.end(), 65536, 'r');
  for (int level : {3, 7, 17}) {
    SCOPED_TRACE(level);
    const Bytes frame = compress_with(src, level, BRISK_cParameter::post_block_splitter, 1);
    expect_good(frame, src, level);
    std::size_t run_bytes = 0;
    std::size_t runs = 0;
    for (const BlockInfo& b : blocks_of(frame)) {
      if (b.type != 1) continue;
      ++runs;
      run_bytes += b.size;
      EXPECT_GT(b.size, 1000u);
    }
    EXPECT_GE(runs, 1u);
    EXPECT_LE(run_bytes, 65536u) << "only the second block's run";
    // The last byte before the end mark is the run's byte.
    const std::uint8_t last_body = frame[frame.size() - 5];
    EXPECT_EQ(last_body, 'r');
  }
}

TEST(BlockSplit, ATargetSizeGivesBlocksOfAboutThatSize) {
  const Bytes src = brisk_test::local_corpus(QLIX_SOURCE_DIR, 600000);
  for (int target : {1340, 4000, 20000}) {
    for (int level : {1, 5, 16}) {
      SCOPED_TRACE(std::to_string(target) + " at " + std::to_string(level));
      const Bytes frame = compress_with(src, level, BRISK_cParameter::target_cblock_size, target);
      expect_good(frame, src, level, true);
      const auto parts = blocks_of(frame);
      std::size_t compressed = 0;
      std::size_t oversized = 0;
      for (const BlockInfo& b : parts) {
        if (b.type != 2) continue;
        ++compressed;
        oversized += b.size > static_cast<std::size_t>(target) * 2 + 600;
      }
      EXPECT_GT(compressed, frame.size() / static_cast<std::size_t>(target) / 2);
      EXPECT_LE(oversized, compressed / 10) << "most blocks stay near the target";
    }
  }
}

TEST(BlockSplit, PiecesAndStreamsThroughTheSplitterDecode) {
  const Bytes src = shifting_data(3, 9);
  for (BRISK_cParameter p : {BRISK_cParameter::post_block_splitter, BRISK_cParameter::target_cblock_size}) {
    BRISK_Compressor* z = BRISK_createCompressor();
    BRISK_Compressor_setParameter(z, BRISK_cParameter::compression_level, 6);
    BRISK_Compressor_setParameter(z, p, p == BRISK_cParameter::post_block_splitter ? 1 : 3000);
    Bytes frame(BRISK_compressBound(src.size()) + 4096);
    OutBuffer out{frame.data(), frame.size(), 0};
    for (std::size_t pos = 0; pos < src.size(); pos += 70001) {
      const std::size_t n = std::min<std::size_t>(70001, src.size() - pos);
      InBuffer in{src.data() + pos, n, 0};
      const bool last = pos + n == src.size();
      std::size_t r = 0;
      do {
        r = BRISK_streamCompressStep(z, &out, &in, last ? StreamDirective::end : StreamDirective::continue_frame);
        ASSERT_FALSE(BRISK_isError(r));
      } while (in.pos < in.size || (last && r != 0));
    }
    BRISK_freeCompressor(z);
    frame.resize(out.pos);
    Bytes back(src.size());
    ASSERT_EQ(BRISK_decompress(back.data(), back.size(), frame.data(), frame.size()), src.size());
    EXPECT_TRUE(back == src);
  }
}

// The splitter weighs a chunk by its statistics: with every sequence the
// same, each code kind is a run (0 bits, one description byte each) and
// only the offsets' extra bits count, rounded down per kind. Trial coding
// would count the stream's end mark and the literals section's header
// too (20 and 38 bytes here).
TEST(BlockSplit, ChunksAreWeighedByTheirStatistics) {
  using namespace brisk::detail;
  BRISK_Compressor* z = BRISK_createCompressor();
  ASSERT_FALSE(BRISK_isError(BRISK_compressBegin(z, 1)));
  struct Case {
    std::size_t nb_seq;
    std::uint8_t literal;  // 0: distinct letters
    std::size_t expected;
  };
  // 5 sequences: 10 raw literals + 0 + 3 descriptions + 2 section + 3 block.
  // 200 sequences: 1 (a run of literals) + 200 offset bits (25 bytes) + 3
  // descriptions + 3 section + 3 block.
  for (const Case& c : {Case{5, 0, 18}, Case{200, 'x', 35}}) {
    SCOPED_TRACE(std::to_string(c.nb_seq) + " sequences");
    std::vector<StoredSequence> seqs(c.nb_seq);
    for (auto& q : seqs) {
      q.off_base = 2;  // code 1: one extra bit
      q.lit_length = 2;
      q.ml_base = 1;
    }
    std::vector<std::uint8_t> lits(2 * c.nb_seq);
    for (std::size_t i = 0; i < lits.size(); ++i) {
      lits[i] = c.literal != 0 ? c.literal : static_cast<std::uint8_t>('a' + i % 26);
    }
    std::vector<std::uint8_t> ll(c.nb_seq), ml(c.nb_seq), of(c.nb_seq);
    SeqStore store{seqs.data(), seqs.data() + seqs.size(), lits.data(), lits.data() + lits.size(), ll.data(),
                   ml.data(), of.data(), seqs.size(), lits.size(), LongLengthKind::none, 0};
    EXPECT_EQ(BRISK_buildEntropyStatisticsAndEstimateSubBlockSize(z, store, 0, c.nb_seq), c.expected);
  }
  BRISK_freeCompressor(z);
}

}  // namespace
