// Superblocks: with a compressed-size target every block of input becomes
// a run of sub-blocks of about that size which share one set of tables
// (the first sub-block that needs them describes them, the later ones
// repeat them), possibly ending in one raw block. Every frame decodes and
// lints; the run's structure and the sub-block sizes are checked from the
// frame's own bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "brisk/brisk.h"
#include "brisk/brisk_compress.h"
#include "compress/superblock.h"
#include "compress_corpus.h"
#include "compress_lint.h"
#include "dict_fixtures.h"

namespace {

using namespace brisk;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kBlock = 131072;

struct Block {
  int type;
  std::size_t stored;       // Block_Size as written
  std::size_t regenerated;  // bytes it decodes to
  int literals_type = -1;   // compressed blocks: Literals_Block_Type
  int modes = -1;           // compressed blocks with sequences: the modes byte
};

// The blocks of a standard frame with what each decodes to, from the
// buffer-less decoder.
std::vector<Block> blocks_of(const Bytes& f, const Bytes* dict = nullptr) {
  std::vector<Block> out;
  BRISK_Decompressor* d = BRISK_createDecompressor();
  if (dict != nullptr) {
    BRISK_decompressBegin_usingDict(d, dict->data(), dict->size());
  } else {
    BRISK_decompressBegin(d);
  }
  Bytes sink(1 << 22);
  std::size_t pos = 0;
  std::size_t at = 0;
  while (BRISK_nextInputType(d) == InputType::frame_header) {
    const std::size_t want = BRISK_nextSrcSizeToDecompress(d);
    if (BRISK_isError(BRISK_decompressContinue(d, sink.data(), sink.size(), f.data() + pos, want))) break;
    pos += want;
  }
  while (pos + 3 <= f.size()) {
    const std::uint32_t h = f[pos] | (std::uint32_t{f[pos + 1]} << 8) | (std::uint32_t{f[pos + 2]} << 16);
    Block b{static_cast<int>((h >> 1) & 3), h >> 3, 0};
    if (at + kBlock > sink.size()) at = 0;
    if (BRISK_isError(BRISK_decompressContinue(d, sink.data() + at, sink.size() - at, f.data() + pos, 3))) break;
    pos += 3;
    const std::size_t content = b.type == 1 ? 1 : b.stored;
    const std::size_t got =
        content == 0 ? 0 : BRISK_decompressContinue(d, sink.data() + at, sink.size() - at, f.data() + pos, content);
    if (BRISK_isError(got)) break;
    b.regenerated = got;
    at += got;
    if (b.type == 2) {
      const std::uint8_t* p = f.data() + pos;
      b.literals_type = p[0] & 3;
      const unsigned size_format = (p[0] >> 2) & 3;
      std::size_t q = 0;
      if (b.literals_type <= 1) {
        const std::size_t head = size_format == 1 ? 2 : size_format == 3 ? 3 : 1;
        std::size_t n = p[0] >> 3;
        if (head == 2) n = (p[0] >> 4) + (std::size_t{p[1]} << 4);
        if (head == 3) n = (p[0] >> 4) + (std::size_t{p[1]} << 4) + (std::size_t{p[2]} << 12);
        q = head + (b.literals_type == 0 ? n : 1);
      } else {
        const std::size_t head = size_format <= 1 ? 3 : size_format == 2 ? 4 : 5;
        const unsigned bits = head == 3 ? 10 : head == 4 ? 14 : 18;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < head; ++i) v |= std::uint64_t{p[i]} << (8 * i);
        q = head + ((v >> (4 + bits)) & ((1u << bits) - 1));
      }
      if (p[q] != 0) b.modes = p[q] < 128 ? p[q + 1] : p[q] < 255 ? p[q + 2] : p[q + 3];
    }
    pos += content;
    out.push_back(b);
    if (h & 1) break;
  }
  BRISK_freeDecompressor(d);
  return out;
}

// Blocks grouped by the input block they come from (the pre-splitter is
// off, so input blocks are 128 KiB each).
std::vector<std::vector<Block>> runs_of(const std::vector<Block>& blocks) {
  std::vector<std::vector<Block>> runs(1);
  std::size_t filled = 0;
  for (const Block& b : blocks) {
    runs.back().push_back(b);
    filled += b.regenerated;
    if (filled >= kBlock) {
      runs.emplace_back();
      filled -= kBlock;
    }
  }
  if (runs.back().empty()) runs.pop_back();
  return runs;
}

// Empty when every run describes each table at most once, repeats it in
// the sub-blocks after that, and has a raw block only at its end.
std::string run_structure_fault(const std::vector<Block>& run) {
  bool huffman_described = false;
  bool sequences_described = false;
  for (std::size_t i = 0; i < run.size(); ++i) {
    const Block& b = run[i];
    if (b.type != 2) {
      if (i + 1 != run.size()) return "a raw or RLE block inside a run";
      continue;
    }
    if (b.literals_type == 2) {
      if (huffman_described) return "a second Huffman description in one run";
      huffman_described = true;
    }
    if (b.modes >= 0) {
      if (sequences_described && b.modes != 0xFC) return "sequence tables described again in one run";
      sequences_described = true;
    }
  }
  return "";
}

struct Kind {
  const char* name;
  Bytes data;
};

std::vector<Kind> data_kinds(std::size_t size) {
  return {{"text", brisk_test::text_like(size, 11)},
          {"records", brisk_test::records_like(size, 12)},
          {"noise", brisk_test::random_bytes(size, 13)},
          {"runs", brisk_test::runs_and_text(size, 14)}};
}

BRISK_Compressor* make_compressor(int level, int target) {
  BRISK_Compressor* z = BRISK_createCompressor();
  BRISK_Compressor_setParameter(z, BRISK_cParameter::compression_level, level);
  BRISK_Compressor_setParameter(z, BRISK_cParameter::checksum_flag, 1);
  BRISK_Compressor_setParameter(z, BRISK_cParameter::pre_block_splitter_level, 1);
  BRISK_Compressor_setParameter(z, BRISK_cParameter::target_cblock_size, target);
  return z;
}

Bytes compress_at(const Bytes& src, int level, int target, const Bytes* dict = nullptr) {
  BRISK_Compressor* z = make_compressor(level, target);
  if (dict != nullptr) BRISK_Compressor_loadDictionary(z, dict->data(), dict->size());
  return brisk_test::compress_and_free(z, src);
}

void expect_decodes_and_lints(const Bytes& frame, const Bytes& src, int level, const Bytes* dict = nullptr,
                              bool size_known = true) {
  ASSERT_FALSE(frame.empty());
  if (dict != nullptr) {
    EXPECT_TRUE(brisk_test::decompress_with_dict(frame, *dict, src.size()) == src);
  } else {
    Bytes back(src.size() + 1);
    const std::size_t n = BRISK_decompress(back.data(), back.size(), frame.data(), frame.size());
    ASSERT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
    back.resize(n);
    EXPECT_TRUE(back == src);
  }
  brisk_test::LintExpectation expect;
  expect.content_size = src.size();
  if (!size_known) {
    expect.content_size_written = false;
    expect.content_size_optional = true;
  }
  expect.strategy = BRISK_getCParams(level, src.size(), 0).strategy;
  expect.checksum = true;
  expect.sub_blocks = true;
  expect.dict = dict;
  EXPECT_EQ(brisk_test::lint_frame(frame, expect), "");
}

TEST(Superblock, EveryLevelTargetAndDataKindDecodesWithTablesSharedPerRun) {
  // Two full blocks and a short one, so tables and repeat offsets carry
  // from run to run.
  const auto kinds = data_kinds(2 * kBlock + 30000);
  std::size_t multi_runs = 0;
  for (int target : {1340, 4096, 16384}) {
    for (int level = 1; level <= 22; ++level) {
      for (const Kind& kind : kinds) {
        SCOPED_TRACE(std::string(kind.name) + " at level " + std::to_string(level) + ", target " +
                     std::to_string(target));
        const Bytes frame = compress_at(kind.data, level, target);
        expect_decodes_and_lints(frame, kind.data, level);
        const auto blocks = blocks_of(frame);
        std::size_t total = 0;
        for (const Block& b : blocks) total += b.regenerated;
        ASSERT_EQ(total, kind.data.size());
        for (const auto& run : runs_of(blocks)) {
          EXPECT_EQ(run_structure_fault(run), "");
          std::size_t compressed = 0;
          std::size_t bytes = 0;
          for (const Block& b : run) {
            if (b.type != 2) continue;
            ++compressed;
            bytes += b.stored;
            // Sizes come from averaged costs: near the target, not exact.
            EXPECT_LE(b.stored, static_cast<std::size_t>(target) * 3 + 1024) << "a sub-block far above the target";
          }
          if (compressed >= 3) {
            ++multi_runs;
            const std::size_t mean = bytes / compressed;
            EXPECT_GE(mean, static_cast<std::size_t>(target) / 3);
            EXPECT_LE(mean, static_cast<std::size_t>(target) * 2);
          }
          // As many sub-blocks as the run's size calls for, give or take.
          if (bytes > static_cast<std::size_t>(target) * 4) {
            EXPECT_GE(compressed, bytes / target / 3);
          }
        }
      }
    }
  }
  EXPECT_GT(multi_runs, 100u);
}

TEST(Superblock, LaterSubBlocksRepeatTheFirstOnesTables) {
  const Bytes src = brisk_test::text_like(kBlock, 21);
  for (int level : {1, 3, 7, 19}) {
    SCOPED_TRACE(level);
    const Bytes frame = compress_at(src, level, 1340);
    expect_decodes_and_lints(frame, src, level);
    const auto blocks = blocks_of(frame);
    ASSERT_GE(blocks.size(), 4u);
    // The first sub-block describes the tables, every later one repeats
    // all of them: treeless literals and Repeat_Mode for the three kinds.
    EXPECT_EQ(blocks[0].type, 2);
    EXPECT_NE(blocks[0].modes, 0xFC);
    std::size_t treeless = 0;
    for (std::size_t i = 1; i < blocks.size(); ++i) {
      if (blocks[i].type != 2) continue;
      EXPECT_EQ(blocks[i].modes, 0xFC) << "sub-block " << i;
      EXPECT_NE(blocks[i].literals_type, 2) << "sub-block " << i;
      treeless += blocks[i].literals_type == 3;
    }
    EXPECT_GT(treeless, blocks.size() / 2);
    // Sharing the tables pays: the run is smaller than independent blocks
    // of the same size would be.
    const Bytes plain = compress_at(src, level, 0);
    EXPECT_LT(frame.size(), plain.size() + blocks.size() * 40);
  }
}

TEST(Superblock, InputThatDoesNotShrinkEndsTheRunRawAndLaterRepeatOffsetsStillDecode) {
  // Each block: text, then noise with short copies at one distance inside
  // it (sequences too small to pay for a sub-block of their own); the next
  // block starts with a copy at that same distance, so its repeat codes
  // must follow the sequences the decoder saw, not those stored raw.
  constexpr std::size_t kDistance = 777;
  Bytes src;
  for (std::uint32_t b = 0; b < 4; ++b) {
    const Bytes text = brisk_test::text_like(80000, 30 + b);
    Bytes noise = brisk_test::random_bytes(kBlock - 80000, 40 + b);
    for (std::size_t i = 1500; i + 40 < noise.size(); i += 1500) {
      std::copy(noise.begin() + static_cast<std::ptrdiff_t>(i - kDistance),
                noise.begin() + static_cast<std::ptrdiff_t>(i - kDistance + 6), noise.begin() + static_cast<std::ptrdiff_t>(i));
    }
    src.insert(src.end(), text.begin(), text.end());
    src.insert(src.end(), noise.begin(), noise.end());
  }
  for (std::size_t b = 1; b < 4; ++b) {
    for (std::size_t i = 0; i < 40; ++i) src[b * kBlock + i] = src[b * kBlock + i - kDistance];
  }
  std::size_t raw_tails = 0;
  for (int level = 1; level <= 22; level += 3) {
    for (int target : {1340, 4096}) {
      SCOPED_TRACE(std::to_string(level) + "/" + std::to_string(target));
      const Bytes frame = compress_at(src, level, target);
      expect_decodes_and_lints(frame, src, level);
      for (const auto& run : runs_of(blocks_of(frame))) {
        EXPECT_EQ(run_structure_fault(run), "");
        raw_tails += run.size() > 1 && run.back().type == 0;
      }
    }
  }
  EXPECT_GT(raw_tails, 4u) << "runs whose input did not all shrink end in a raw block";
}

TEST(Superblock, DictionariesAndStreamsWithFlushes) {
  const Bytes content = brisk_test::text_like(30000, 51);
  const Bytes full = brisk_test::full_dictionary(content, 777, 1, 4, 8);
  ASSERT_FALSE(full.empty());
  const Bytes src = brisk_test::input_like(content, 300000, 52);
  for (const Bytes* dict : {&content, &full}) {
    for (int level : {1, 3, 6, 12, 19}) {
      SCOPED_TRACE(std::to_string(level) + (dict == &full ? " full" : " raw"));
      const Bytes frame = compress_at(src, level, 2000, dict);
      expect_decodes_and_lints(frame, src, level, dict);
      for (const auto& run : runs_of(blocks_of(frame, dict))) EXPECT_EQ(run_structure_fault(run), "");
    }
  }
  // Streams: pieces of random sizes, flushes in between (each flush ends a
  // short block), output room of random sizes.
  std::mt19937 rng(53);
  for (int level : {1, 4, 9, 16, 22}) {
    for (int target : {1340, 16384}) {
      SCOPED_TRACE(std::to_string(level) + "/" + std::to_string(target));
      BRISK_Compressor* z = make_compressor(level, target);
      Bytes frame(BRISK_compressBound(src.size()) + 65536);
      OutBuffer out{frame.data(), 0, 0};
      std::size_t pos = 0;
      while (true) {
        const std::size_t n = std::min<std::size_t>(src.size() - pos, rng() % 50000);
        const bool last = pos + n == src.size();
        const StreamDirective d = last ? StreamDirective::end
                                  : rng() % 3 == 0 ? StreamDirective::flush
                                                   : StreamDirective::continue_frame;
        InBuffer in{src.data() + pos, n, 0};
        std::size_t r = 0;
        do {
          out.size = std::min(frame.size(), out.pos + 1 + rng() % 30000);
          r = BRISK_streamCompressStep(z, &out, &in, d);
          ASSERT_FALSE(BRISK_isError(r)) << BRISK_getErrorName(r);
        } while (in.pos < in.size || (d != StreamDirective::continue_frame && r != 0));
        pos += n;
        if (last) break;
      }
      BRISK_freeCompressor(z);
      frame.resize(out.pos);
      expect_decodes_and_lints(frame, src, level, nullptr, false);
    }
  }
}

// Direct checks of one sub-block against a plan made for a store of one
// sequence and 824 text literals.
struct OneSequence {
  Bytes literals = brisk_test::text_like(824 + 32, 61);
  detail::StoredSequence seq{100 + detail::kRepeatCodeMax, 824, 10};
  std::uint8_t codes[3][1] = {};
  detail::SeqStore store{};
  detail::BlockState prev{};
  detail::BlockState next{};
  detail::BlockEntropyPlan plan{};
  OneSequence() {
    store.seq_start = &seq;
    store.seq_end = &seq + 1;
    store.lit_start = literals.data();
    store.lit_end = literals.data() + 824;
    store.ll_code = codes[0];
    store.ml_code = codes[1];
    store.of_code = codes[2];
    store.long_length_type = detail::LongLengthKind::none;
    detail::block_state_reset(&prev);
    CompressionParams c = BRISK_getCParams(3, 1000, 0);
    EXPECT_EQ(detail::BRISK_buildBlockEntropyStats(&store, &prev.entropy, &next.entropy, c, AutoSwitch::automatic,
                                                   &plan, detail::CountScratch{}),
              0u);
  }
};

TEST(Superblock, SubBlockLiteralHeadersAndRepeatedTables) {
  OneSequence t;
  ASSERT_EQ(t.plan.literals_type, detail::EncodingType::compressed);
  Bytes out(4096);
  // With the description to write, 824 literals take the 4-byte header
  // (824 >= 1024 - 200) and four streams, though 3 bytes would hold the count.
  detail::SubBlockFlags with{true, true, false, false, false};
  const std::size_t a = detail::BRISK_compressSubBlock(&t.next.entropy, &t.plan, &t.store, out.data(), out.size(), &with);
  ASSERT_FALSE(BRISK_isError(a));
  ASSERT_GT(a, 0u);
  EXPECT_TRUE(with.literal_tables_written);
  EXPECT_TRUE(with.sequence_tables_written);
  EXPECT_EQ(out[0] & 7, 4) << "a Compressed_Block, not last";
  EXPECT_EQ(out[3] & 3, 2) << "Compressed_Literals_Block";
  EXPECT_EQ((out[3] >> 2) & 3, 2) << "4-byte header";
  EXPECT_EQ(std::memcmp(out.data() + 7, t.plan.huffman_description, t.plan.huffman_description_size), 0);
  // Repeating the tables: the 3-byte header with one stream, treeless
  // literals and Repeat_Mode for every kind.
  detail::SubBlockFlags again{false, false, false, false, true};
  const std::size_t b =
      detail::BRISK_compressSubBlock(&t.next.entropy, &t.plan, &t.store, out.data(), out.size(), &again);
  ASSERT_FALSE(BRISK_isError(b));
  ASSERT_GT(b, 0u);
  EXPECT_LT(b, a);
  EXPECT_EQ(out[0] & 7, 5) << "a last Compressed_Block";
  EXPECT_EQ(out[3] & 3, 3) << "Treeless_Literals_Block";
  EXPECT_EQ((out[3] >> 2) & 3, 0) << "3-byte header, one stream";
  const std::uint32_t h = out[3] | (std::uint32_t{out[4]} << 8) | (std::uint32_t{out[5]} << 16);
  const std::size_t c = (h >> 14) & 1023;
  EXPECT_EQ(out[6 + c], 1) << "one sequence";
  EXPECT_EQ(out[7 + c], 0xFC);
  EXPECT_TRUE(again.sequence_tables_written);
  // No room: an error or "not compressed", never a block reported as written.
  for (std::size_t room : {2, 6, 40, 200}) {
    detail::SubBlockFlags tight{true, true, false, false, false};
    const std::size_t r = detail::BRISK_compressSubBlock(&t.next.entropy, &t.plan, &t.store, out.data(), room, &tight);
    EXPECT_TRUE(BRISK_isError(r) || r == 0) << room;
  }
  // Room for the headers and the description but not for the literal
  // streams: the streams' size of 0 means "did not fit", and the sub-block
  // answers 0 ("not written") with no table reported as written.
  for (const std::size_t streams_room : {std::size_t{0}, std::size_t{20}, std::size_t{100}}) {
    detail::SubBlockFlags tight{true, true, false, false, false};
    const std::size_t room = 3 + 4 + t.plan.huffman_description_size + streams_room;
    const std::size_t r = detail::BRISK_compressSubBlock(&t.next.entropy, &t.plan, &t.store, out.data(), room, &tight);
    EXPECT_EQ(r, 0u) << streams_room;
    EXPECT_FALSE(tight.literal_tables_written) << streams_room;
    EXPECT_FALSE(tight.sequence_tables_written) << streams_room;
  }
}

}  // namespace

namespace {

// A store whose literals sit in the last sub-block, after a first
// sub-block of long matches and many three-byte matches at distances that
// cost more than they save: only the first sub-block is kept, the rest is
// stored raw, and the Huffman description planned for the block is never
// written.
TEST(Superblock, TablesThatNoKeptSubBlockDescribedAreNotCarriedOn) {
  BRISK_Compressor* z = BRISK_createCompressor();
  ASSERT_FALSE(BRISK_isError(BRISK_compressBegin(z, 3)));
  z->applied_params.target_cblock_size = 1340;
  detail::SeqStore& s = z->seq_store;
  detail::seq_store_reset(&s);
  std::size_t size = 0;
  std::mt19937 rng(71);
  auto add = [&](std::uint32_t off_base, std::uint16_t lits, std::uint16_t ml_base) {
    *s.seq_end++ = detail::StoredSequence{off_base, lits, ml_base};
    size += lits + ml_base + 3u;
  };
  for (int i = 0; i < 10; ++i) add(1 + detail::kRepeatCodeMax, 0, 1997);
  for (int i = 0; i < 2000; ++i) add((1u << 27) + (rng() & 0xFFFFFF), 0, 0);
  const Bytes text = brisk_test::text_like(300, 72);
  std::memcpy(s.lit_end, text.data(), text.size());
  s.lit_end += text.size();
  add((1u << 27) + 5, 300, 0);
  const Bytes src = brisk_test::random_bytes(size, 73);
  Bytes out(size * 2);
  const detail::BlockState before = *z->prev_block;
  const std::size_t r = detail::BRISK_compressSuperBlock(z, out.data(), out.size(), src.data(), size, false);
  ASSERT_FALSE(BRISK_isError(r)) << BRISK_getErrorName(r);
  ASSERT_GT(r, 0u);
  // One kept sub-block without literals, then the rest raw.
  const std::uint32_t h = out[0] | (std::uint32_t{out[1]} << 8) | (std::uint32_t{out[2]} << 16);
  ASSERT_EQ((h >> 1) & 3, 2u);
  const std::size_t first = 3 + (h >> 3);
  ASSERT_LT(first, r);
  EXPECT_EQ((out[first] >> 1) & 3, 0) << "a raw tail";
  // The decoder never saw the planned Huffman table: the state the run
  // leaves keeps the previous one.
  EXPECT_EQ(z->next_block->entropy.huffman_repeat, before.entropy.huffman_repeat);
  EXPECT_EQ(std::memcmp(&z->next_block->entropy.huffman_table, &before.entropy.huffman_table,
                        sizeof before.entropy.huffman_table),
            0);
  BRISK_freeCompressor(z);
}

}  // namespace
