// The long-distance matcher: parameter derivation, the gear hash's split
// points, the store skips, and frames with repeats far beyond the regular
// tables (one-shot and in separate buffers) that round-trip, lint and
// shrink against the same frames without it.
#include <gtest/gtest.h>

#include <string>

#include "brisk/brisk.h"
#include "brisk/brisk_compress.h"
#include "compress_corpus.h"
#include "compress_lint.h"
#include "match/long_match.h"

namespace {

using namespace brisk;
using namespace brisk::detail;
using Bytes = std::vector<std::uint8_t>;

TEST(LongMatcher, ParametersDeriveFromTheStrategyAndWindow) {
  struct Case {
    LongMatcherParams in;
    std::uint32_t window_log, strategy;
    LongMatcherParams out;  // window_log and enable not compared
  };
  // A zero input field asks for a derived value. With strategy 5 and window log 27 the rate is 6,
  // so the table log is 27 - 6 = 21. When the table log is given instead, the rate is what
  // remains: 24 - 20 = 4. The bucket log follows the strategy within 4 to 8, and the minimum match
  // drops from 64 to 32 at strategies 8 and 9.
  const Case cases[] = {
      {{1, 0, 0, 0, 0, 0}, 27, 5, {1, 21, 5, 64, 6, 27}},
      {{1, 0, 0, 0, 0, 0}, 27, 9, {1, 23, 8, 32, 4, 27}},
      {{1, 0, 0, 0, 0, 0}, 27, 1, {1, 20, 4, 64, 7, 27}},
      {{1, 0, 0, 0, 25, 0}, 20, 3, {1, 6, 4, 64, 25, 20}},  // rate above the window: the smallest table
      {{1, 27, 0, 0, 0, 0}, 27, 4, {1, 27, 4, 64, 0, 27}},  // table as large as the window: every byte splits
      {{1, 20, 0, 100, 0, 0}, 24, 7, {1, 20, 7, 100, 4, 24}},
      {{1, 6, 8, 0, 0, 0}, 22, 8, {1, 6, 6, 32, 16, 22}},  // bucket bounded by the table
  };
  for (const Case& c : cases) {
    CompressionParams cp = BRISK_getCParams(3, 0, 0);
    cp.window_log = c.window_log;
    cp.strategy = c.strategy;
    LongMatcherParams p = c.in;
    BRISK_longMatch_adjustParameters(&p, cp);
    SCOPED_TRACE(std::to_string(c.strategy) + "/" + std::to_string(c.window_log));
    EXPECT_EQ(p.hash_log, c.out.hash_log);
    EXPECT_EQ(p.bucket_size_log, c.out.bucket_size_log);
    EXPECT_EQ(p.min_match_length, c.out.min_match_length);
    EXPECT_EQ(p.hash_rate_log, c.out.hash_rate_log);
    // The input's window log is 0 in all these cases, so this shows it being filled in from the
    // compression parameters.
    EXPECT_EQ(p.window_log, c.window_log);
  }
}

TEST(LongMatcher, AFeedStopsAfterItsSixtyFourthSplitPoint) {
  LongMatcherParams p{1, 27, 4, 64, 0, 27};  // rate 0: every byte is a split point
  GearHashState g;
  BRISK_longMatch_gear_init(&g, p);
  // An empty mask rejects no hash, which is what makes each byte a split point.
  EXPECT_EQ(g.stop_mask, 0u);
  // The input must be longer than 64 bytes, so that the stop comes from the full batch and not
  // from the end of the data.
  const Bytes data = brisk_test::random_bytes(100, 3);
  std::size_t splits[64];
  unsigned n = 0;
  EXPECT_EQ(BRISK_longMatch_gear_feed(&g, data.data(), data.size(), splits, &n), 64u);
  ASSERT_EQ(n, 64u);
  // A split is recorded as the position just after the byte that caused it, so the first byte
  // gives 1, not 0.
  for (unsigned k = 0; k < 64; ++k) EXPECT_EQ(splits[k], k + 1);
  // A rate of 6 with 64-byte fingerprints tests the six bits below bit 64.
  LongMatcherParams q{1, 20, 4, 64, 6, 26};
  BRISK_longMatch_gear_init(&g, q);
  EXPECT_EQ(g.stop_mask, std::uint64_t{63} << 58);
}

// The two skips treat the store differently. The first rewrites lengths in the sequences as it
// consumes them; the second moves only the store's cursor, pos and pos_in_sequence.
TEST(LongMatcher, SkipsConsumeLiteralsThenMatchesAndFoldShortRests) {
  // (offset, literals, match)
  PlainSequence seq[3] = {{100, 10, 20}, {200, 5, 30}, {300, 0, 40}};
  RawSeqStore store{seq, 0, 0, 3, 3};
  // The 5 match bytes left are too few for a match of their own, so they join the next sequence's
  // 5 literals, giving 10, and pos moves on to 1.
  BRISK_longMatch_skipSequences(&store, 25, 6);  // 10 literals, 15 of 20 match bytes: 5 < 6 left
  EXPECT_EQ(store.pos, 1u);
  EXPECT_EQ(seq[1].lit_length, 10u) << "the short rest became literals of the next sequence";
  BRISK_longMatch_skipSequences(&store, 4, 6);
  EXPECT_EQ(seq[1].lit_length, 6u);
  // Only 6 + 30 + 40 = 76 bytes remain, so this asks for more than there is; pos must end at the
  // store's size and not run past it.
  BRISK_longMatch_skipSequences(&store, 1000, 6);
  EXPECT_EQ(store.pos, 3u);

  PlainSequence raw[2] = {{100, 10, 20}, {200, 5, 30}};
  RawSeqStore r{raw, 0, 0, 2, 2};
  // pos_in_sequence counts literals and match bytes together: 12 is the 10 literals and 2 bytes of
  // the match.
  BRISK_longMatch_skipRawSeqStoreBytes(&r, 12);
  EXPECT_EQ(r.pos, 0u);
  EXPECT_EQ(r.pos_in_sequence, 12u);
  BRISK_longMatch_skipRawSeqStoreBytes(&r, 20);  // 32 = 30 + 2
  EXPECT_EQ(r.pos, 1u);
  EXPECT_EQ(r.pos_in_sequence, 2u);
  EXPECT_EQ(raw[0].lit_length, 10u) << "sequences are left as they were";
  // 33 bytes are left in the second sequence, so the skip runs off the end, where the position
  // within a sequence goes back to 0.
  BRISK_longMatch_skipRawSeqStoreBytes(&r, 100);
  EXPECT_EQ(r.pos, 2u);
  EXPECT_EQ(r.pos_in_sequence, 0u);
}

// Returns an empty frame on a compression error, which expect_round_trip then reports. The window
// log is set explicitly so that runs with and without long-distance matching share the same
// window.
Bytes compress_ldm(const Bytes& src, int level, AutoSwitch ldm, std::uint32_t window_log) {
  BRISK_Compressor* z = BRISK_createCompressor();
  BRISK_Compressor_setParameter(z, BRISK_cParameter::compression_level, level);
  BRISK_Compressor_setParameter(z, BRISK_cParameter::window_log, static_cast<int>(window_log));
  BRISK_Compressor_setParameter(z, BRISK_cParameter::enable_long_distance_matching, static_cast<int>(ldm));
  BRISK_Compressor_setParameter(z, BRISK_cParameter::checksum_flag, 1);
  Bytes out(BRISK_compressBound(src.size()));
  const std::size_t n = BRISK_compress2(z, out.data(), out.size(), src.data(), src.size());
  BRISK_freeCompressor(z);
  if (BRISK_isError(n)) return {};
  out.resize(n);
  return out;
}

// A failed ASSERT here returns from this helper only; the calling test carries on with its next
// statement.
void expect_round_trip(const Bytes& frame, const Bytes& src, std::uint32_t strategy) {
  ASSERT_FALSE(frame.empty());
  Bytes back(src.size());
  ASSERT_EQ(BRISK_decompress(back.data(), back.size(), frame.data(), frame.size()), src.size());
  EXPECT_TRUE(back == src);
  brisk_test::LintExpectation expect;
  expect.content_size = src.size();
  expect.strategy = strategy;
  expect.checksum = true;
  EXPECT_EQ(brisk_test::lint_frame(frame, expect), "");
}

TEST(LongMatcher, RepeatsTensOfMebibytesApartShrinkTheFrame) {
  // 32 MiB of noise, 1 MiB of other noise, then the first 32 MiB again:
  // 33 MiB apart, far outside every regular table, inside a 64 MiB window.
  const Bytes noise = brisk_test::random_bytes(32u << 20, 41);
  // A different seed keeps the gap from repeating the noise, so the second copy is the only thing
  // to gain from.
  const Bytes gap = brisk_test::random_bytes(1u << 20, 42);
  Bytes src(noise);
  src.insert(src.end(), gap.begin(), gap.end());
  src.insert(src.end(), noise.begin(), noise.end());
  const Bytes with = compress_ldm(src, 1, AutoSwitch::enable, 26);
  const Bytes without = compress_ldm(src, 1, AutoSwitch::disable, 26);
  expect_round_trip(with, src, 1);
  expect_round_trip(without, src, 1);
  std::printf("far repeats: %zu bytes with long-distance matching, %zu without, of %zu\n", with.size(),
              without.size(), src.size());
  EXPECT_GT(without.size(), src.size() * 99 / 100) << "the regular tables cannot reach the repeat";
  // The distinct data is 33 of 65 MiB, about 50.8%. The 52% limit, 33.8 MiB, leaves some 0.8 MiB
  // for coding the second copy and all overhead.
  EXPECT_LT(with.size(), src.size() * 52 / 100) << "the second copy must cost almost nothing";
}

TEST(LongMatcher, EveryStrategyRoundTripsOneShotAndInSeparateBuffers) {
  // Text with copies of earlier stretches 0.5 to 1.5 MiB back.
  Bytes src = brisk_test::text_like(3u << 20, 51);
  // Starting at 1.5 MiB, the largest distance back, keeps at - back from going negative. The
  // distances cycle through 0.5, 1 and 1.5 MiB, and the loop condition keeps each 150000-byte copy
  // inside the buffer.
  for (std::size_t at = 3u << 19, k = 0; at + 200000 < src.size(); at += 300000, ++k) {
    const std::size_t back = (1u << 19) + (k % 3) * (1u << 19);
    std::copy(src.begin() + static_cast<std::ptrdiff_t>(at - back),
              src.begin() + static_cast<std::ptrdiff_t>(at - back + 150000), src.begin() + static_cast<std::ptrdiff_t>(at));
  }
  for (int level : {1, 3, 5, 6, 8, 13, 19}) {
    SCOPED_TRACE(level);
    // The source size is passed because the expected strategy has to be the one chosen for this
    // input, not for an unknown size.
    const std::uint32_t strategy = BRISK_getCParams(level, src.size(), 0).strategy;
    // A window log of 22 spans 4 MiB, more than the whole input, so every copied stretch stays
    // within reach.
    const Bytes with = compress_ldm(src, level, AutoSwitch::enable, 22);
    expect_round_trip(with, src, strategy);
    // A smaller frame is required only up to level 6; the higher levels need only round-trip.
    if (level <= 6) {
      EXPECT_LT(with.size(), compress_ldm(src, level, AutoSwitch::disable, 22).size());
    }

    // The same input in pieces, each in its own buffer: the long matches
    // reach back into older segments.
    BRISK_Compressor* z = BRISK_createCompressor();
    BRISK_Compressor_setParameter(z, BRISK_cParameter::enable_long_distance_matching, 1);
    FullParams fp = BRISK_getParams(level, 0, 0);
    fp.cparams.window_log = 22;
    // The all-ones size leaves the total undeclared, as the input arrives piece by piece.
    ASSERT_EQ(BRISK_compressBegin_advanced(z, fp, ~std::uint64_t{0}), 0u);
    Bytes frame(BRISK_compressBound(src.size()) + 1024);
    std::size_t op = 0;
    // Earlier pieces must stay alive until the frame is ended, since later matches refer to them.
    // Growing the outer vector moves the inner ones, which keeps their heap buffers at the same
    // addresses.
    std::vector<Bytes> pieces;
    // The input splits into five pieces, four of 700001 bytes and a last one of 345724.
    const std::size_t cut = 700001;
    for (std::size_t pos = 0; pos < src.size(); pos += cut) {
      pieces.emplace_back(src.begin() + static_cast<std::ptrdiff_t>(pos),
                          src.begin() + static_cast<std::ptrdiff_t>(std::min(src.size(), pos + cut)));
      // Exactly one piece, the last, goes to the call that ends the frame.
      const bool last = pos + cut >= src.size();
      const std::size_t r = last ? BRISK_compressEnd(z, frame.data() + op, frame.size() - op, pieces.back().data(),
                                                     pieces.back().size())
                                 : BRISK_compressContinue(z, frame.data() + op, frame.size() - op,
                                                          pieces.back().data(), pieces.back().size());
      ASSERT_FALSE(BRISK_isError(r));
      op += r;
    }
    BRISK_freeCompressor(z);
    frame.resize(op);
    Bytes back(src.size());
    ASSERT_EQ(BRISK_decompress(back.data(), back.size(), frame.data(), frame.size()), src.size());
    EXPECT_TRUE(back == src);
  }
}

}  // namespace

namespace {

TEST(LongMatcher, AStaticContextOfTheEstimatedSizeHoldsItsTables) {
  using namespace brisk;
  BRISK_Compressor_params* p = BRISK_createCompressorParams();
  BRISK_CompressorParams_setParameter(p, BRISK_cParameter::compression_level, 5);
  BRISK_CompressorParams_setParameter(p, BRISK_cParameter::window_log, 20);
  BRISK_CompressorParams_setParameter(p, BRISK_cParameter::enable_long_distance_matching, 1);
  const std::size_t need = BRISK_estimateCompressorSize_usingCompressorParams(p);
  ASSERT_FALSE(BRISK_isError(need));
  BRISK_CompressorParams_setParameter(p, BRISK_cParameter::enable_long_distance_matching, 2);
  // The margin is 131072 bytes, the size of 2^14 entries of eight bytes; 14 is the window log of
  // 20 less a rate of 6.
  EXPECT_GT(need, BRISK_estimateCompressorSize_usingCompressorParams(p) + (std::size_t{8} << 14))
      << "the long-distance table is counted";
  // Matching must be on again before the parameters are copied into the context, so that they are
  // the ones the estimate was made for.
  BRISK_CompressorParams_setParameter(p, BRISK_cParameter::enable_long_distance_matching, 1);
  // 64-bit elements give the memory 8-byte alignment, and the extra element covers the remainder
  // of need / 8.
  std::vector<std::uint64_t> memory(need / 8 + 1);
  // The context is told exactly need bytes, not the vector's rounded-up size, so the estimate
  // itself is put to the test.
  BRISK_Compressor* z = BRISK_initStaticCompressor(memory.data(), need);
  ASSERT_NE(z, nullptr);
  ASSERT_EQ(BRISK_Compressor_setParametersUsingCompressorParams(z, p), 0u);
  const Bytes src = brisk_test::text_like(1 << 20, 91);
  Bytes frame(BRISK_compressBound(src.size()));
  const std::size_t n = BRISK_compress2(z, frame.data(), frame.size(), src.data(), src.size());
  ASSERT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
  frame.resize(n);
  Bytes back(src.size());
  EXPECT_EQ(BRISK_decompress(back.data(), back.size(), frame.data(), frame.size()), src.size());
  EXPECT_TRUE(back == src);
  // Only the parameters are freed: the context lives in the vector's memory, which is released
  // with it.
  BRISK_freeCompressorParams(p);
}

}  // namespace
