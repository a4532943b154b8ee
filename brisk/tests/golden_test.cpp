// The hand-built frames, decoded one-shot, streamed in random chunks and
// step by step; plus checks of the writer against the format's examples.
#include <gtest/gtest.h>

#include "decode_helpers.h"
#include "golden_cases.h"

namespace brisk_test {
namespace {

using brisk::ErrorCode;

TEST(FrameWriter, ReproducesTheFormatExamples) {
  EXPECT_EQ(to_hex(fse_description({18, 0, 0, 0, 0, 13, -1}, 5)), "30631c");
  EXPECT_EQ(to_hex(huffman_raw_description({4, 3, 2, 0, 1})), "84432010");
  const HuffmanCode code = huffman_from_weights({4, 3, 2, 0, 1});
  const Bytes lits = {0, 0, 1, 5, 2, 4};
  EXPECT_EQ(to_hex(huffman_stream(code, lits.data(), lits.size())), "90e8");
  const Bytes raw = raw_literals(Bytes(100, 0));
  EXPECT_EQ(to_hex(Bytes(raw.begin(), raw.begin() + 2)), "4406");
  EXPECT_EQ(to_hex(rle_literals('x', 5000)), "8d380178");
  for (const auto& [n, expected] : std::vector<std::pair<std::size_t, std::string>>{
           {127, "7f"}, {128, "8080"}, {32511, "feff"}, {32512, "ff0000"}}) {
    EXPECT_EQ(to_hex(sequences_count(n)), expected) << n;
  }
}

TEST(Golden, EveryPathGivesTheExpectedResult) {
  std::mt19937 rng(33);
  for (const GoldenCase& c : golden_cases()) {
    SCOPED_TRACE(c.name);
    const Outcome one = decode_one_shot(c.frame, c.dict);
    if (c.content) {
      ASSERT_TRUE(one.ok) << describe(one);
      EXPECT_EQ(one.content, *c.content);
      brisk::FrameHeader h{};
      if (brisk::BRISK_getFrameHeader(&h, c.frame.data(), c.frame.size()) == 0 &&
          h.window_size > (std::uint64_t{1} << 27) + 1) {
        // Streaming honours its window limit.
        EXPECT_EQ(decode_streaming(c.frame, c.dict, rng, 7).error, ErrorCode::frame_requires_too_much_memory);
        continue;
      }
      const Outcome streamed = decode_streaming(c.frame, c.dict, rng, 7);
      EXPECT_EQ(streamed, one) << describe(streamed);
      const Outcome big_chunks = decode_streaming(c.frame, c.dict, rng, 1 << 18);
      EXPECT_EQ(big_chunks, one) << describe(big_chunks);
      const Outcome steps = decode_bufferless(c.frame, c.dict);
      EXPECT_EQ(steps, one) << describe(steps);
    } else {
      EXPECT_FALSE(one.ok);
      EXPECT_EQ(one.error, c.error) << describe(one);
      EXPECT_FALSE(decode_streaming(c.frame, c.dict, rng, 5).ok);
      EXPECT_FALSE(decode_bufferless(c.frame, c.dict).ok);
    }
  }
}

}  // namespace
}  // namespace brisk_test
