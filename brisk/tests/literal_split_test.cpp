// Literals sections above 64 KiB that cannot sit past the block's output
// (streaming, buffer-less steps, a destination without room to spare) are
// split between the end of the block's output space and the context's
// buffer. Every placement must give the same content: one-shot with room,
// one-shot into exactly the content's size, buffer-less and streaming with
// random chunks. Sequences cross the split at every kind of point.
#include <gtest/gtest.h>

#include <random>

#include "decode_helpers.h"
#include "frame_writer.h"

namespace {

using namespace brisk_test;

enum class Kind { raw, rle, huffman };

// A match of a new offset `distance` (no repeat codes).
struct Step {
  std::uint32_t lit_length;
  std::uint32_t match_length;
  std::uint32_t distance;
};

struct SplitCase {
  const char* name;
  Kind kind;
  std::size_t literal_count;
  std::vector<Step> steps;
};

// The five symbols the Huffman code below covers.
constexpr std::uint8_t kAlphabet[5] = {0, 1, 2, 4, 5};

Bytes literal_bytes(Kind kind, std::size_t n) {
  Bytes lits(n);
  std::mt19937 rng(7);
  for (std::size_t i = 0; i < n; ++i) {
    lits[i] = kind == Kind::rle ? 0x61 : kind == Kind::huffman ? kAlphabet[rng() % 5] : static_cast<std::uint8_t>(rng());
  }
  return lits;
}

// The block's content, replayed from the literals and the steps.
Bytes replay(const Bytes& lits, const std::vector<Step>& steps) {
  Bytes out;
  std::size_t lit = 0;
  for (const Step& s : steps) {
    out.insert(out.end(), lits.begin() + static_cast<long>(lit), lits.begin() + static_cast<long>(lit + s.lit_length));
    lit += s.lit_length;
    for (std::uint32_t i = 0; i < s.match_length; ++i) out.push_back(out[out.size() - s.distance]);
  }
  out.insert(out.end(), lits.begin() + static_cast<long>(lit), lits.end());
  return out;
}

Bytes frame_of(const SplitCase& c, const Bytes& lits, std::size_t content_size) {
  Bytes section;
  if (c.kind == Kind::raw) {
    section = raw_literals(lits);
  } else if (c.kind == Kind::rle) {
    section = rle_literals(lits[0], lits.size());
  } else {
    const std::vector<int> w = {4, 3, 2, 0, 1};
    section = huffman_literals(huffman_from_weights(w), huffman_raw_description(w), lits, 4);
  }
  std::vector<Seq> seqs;
  for (const Step& s : c.steps) seqs.push_back({s.lit_length, s.match_length, s.distance + 3});
  FrameOptions o;
  o.content_size = content_size;
  o.checksum = true;
  // A 128 KiB window: the block limit is the largest block, not the content.
  o.single_segment = false;
  o.window_descriptor = 7 << 3;
  return cat({frame_header(o), compressed_block(cat({section, sequences_section(seqs, {}, {}, {})}), true)});
}

std::vector<SplitCase> split_cases() {
  return {
      {"raw_literals_only", Kind::raw, 100000, {}},
      {"rle_literals_only", Kind::rle, 100000, {}},
      {"huffman_literals_only", Kind::huffman, 100000, {}},
      // The second sequence's literals reach past the destination's part.
      {"raw_cross_inside_sequence", Kind::raw, 100000, {{20000, 40, 7000}, {30000, 5, 3}}},
      {"huffman_cross_inside_sequence", Kind::huffman, 100000, {{30000, 300, 1}, {30000, 17, 16}, {30000, 9, 33}}},
      // Every sequence inside the destination's part; the last literals
      // come from both parts.
      {"rle_all_inside", Kind::rle, 90000, {{10, 20000, 1}, {9000, 64, 3}}},
      {"huffman_all_inside", Kind::huffman, 120000, {{100, 500, 2}, {20000, 1000, 15000}, {5000, 7, 8}}},
      // The first part ends exactly at a sequence's literals' end: the next
      // sequence takes nothing from it.
      {"huffman_boundary_exact", Kind::huffman, 100000, {{34464, 12, 5}, {10, 40, 34476}, {60000, 3, 1}}},
      // Matches right behind the output and far back, long and short.
      {"huffman_short_and_far_matches", Kind::huffman, 110000,
       {{1, 3, 1}, {7, 8, 2}, {16, 33, 4}, {40000, 4000, 40000}, {6000, 200, 17}, {30000, 50, 70000}}},
  };
}

TEST(LiteralSplit, EveryPlacementDecodesTheSameContent) {
  for (const SplitCase& c : split_cases()) {
    SCOPED_TRACE(c.name);
    const Bytes lits = literal_bytes(c.kind, c.literal_count);
    const Bytes content = replay(lits, c.steps);
    ASSERT_LE(content.size(), 131072u);
    Bytes frame = frame_of(c, lits, content.size());
    const Bytes sum = checksum_of(content);
    frame.insert(frame.end(), sum.begin(), sum.end());
    const Outcome want{true, content, brisk::ErrorCode::no_error};
    EXPECT_EQ(decode_one_shot(frame), want) << describe(decode_one_shot(frame));
    EXPECT_EQ(decode_one_shot(frame, std::nullopt, content.size()), want);
    EXPECT_EQ(decode_bufferless(frame), want);
    std::mt19937 rng(3);
    for (std::size_t chunk : {std::size_t{1} << 10, std::size_t{1} << 16, std::size_t{1} << 18}) {
      EXPECT_EQ(decode_streaming(frame, std::nullopt, rng, chunk), want) << chunk;
    }
    EXPECT_EQ(decode_streaming(frame, std::nullopt, rng, 1 << 17, true), want);
  }
}

// A block whose matches run the output over the literals not yet read in
// the destination's part (more content than the block may hold) fails on
// every path, without reading overwritten literals or writing outside the
// destination.
TEST(LiteralSplit, OutputOvertakingUnreadLiteralsFails) {
  const SplitCase c{"overtake", Kind::huffman, 100000, {{10, 90000, 1}, {1000, 4, 4}}};
  const Bytes lits = literal_bytes(c.kind, c.literal_count);
  const Bytes frame = frame_of(c, lits, 131072);
  EXPECT_FALSE(decode_one_shot(frame, std::nullopt, 131072).ok);
  EXPECT_FALSE(decode_bufferless(frame).ok);
  std::mt19937 rng(5);
  EXPECT_FALSE(decode_streaming(frame, std::nullopt, rng, 1 << 12).ok);
}

}  // namespace
