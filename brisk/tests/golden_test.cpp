// The hand-built frames, decoded one-shot, streamed in random chunks and
// step by step; plus checks of the writer against the format's examples.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "brisk/brisk_compress.h"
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

// Inputs beside the hand-built frames: made by the compressor (several
// blocks, a checksum, with and without the content size), several frames and
// kinds in one input, the same cut short or damaged, and a frame header
// whose last bytes are the start of another frame.
std::vector<GoldenCase> cut_cases() {
  std::vector<GoldenCase> t;
  Bytes content;
  for (int i = 0; i < 3000; ++i) content.push_back(static_cast<std::uint8_t>("the cut falls anywhere "[i % 23] + i / 700));
  auto compressed = [&](bool sized) {
    brisk::BRISK_Compressor* z = brisk::BRISK_createCompressor();
    brisk::BRISK_Compressor_setParameter(z, brisk::BRISK_cParameter::checksum_flag, 1);
    brisk::BRISK_Compressor_setParameter(z, brisk::BRISK_cParameter::content_size_flag, sized ? 1 : 0);
    brisk::BRISK_Compressor_setParameter(z, brisk::BRISK_cParameter::max_block_size, 1024);
    Bytes out(brisk::BRISK_compressBound(content.size()));
    const std::size_t n = brisk::BRISK_compress2(z, out.data(), out.size(), content.data(), content.size());
    brisk::BRISK_freeCompressor(z);
    EXPECT_FALSE(brisk::BRISK_isError(n));
    out.resize(brisk::BRISK_isError(n) ? 0 : n);
    return out;
  };
  const Bytes whole = compressed(true);
  const Bytes unsized = compressed(false);
  const Bytes hello = hex("28B52FFD 20 05 290000 68656C6C6F");
  const Bytes rle = hex("28B52FFD 60 E802 431F00 78");
  const Bytes skip = skippable_frame(5, text("nothing to see"));
  auto ok = [&](std::string name, Bytes f, Bytes c) {
    t.push_back({std::move(name), std::move(f), std::move(c), ErrorCode::no_error, std::nullopt});
  };
  auto bad = [&](std::string name, Bytes f, ErrorCode e) {
    t.push_back({std::move(name), std::move(f), std::nullopt, e, std::nullopt});
  };
  ok("compressed, checksum", whole, content);
  ok("compressed, checksum, no content size", unsized, content);
  Bytes all = cat({content, text("hello"), Bytes(1000, 0x78), content});
  ok("skippable, compressed, raw, skippable, RLE, unsized", cat({skip, whole, hello, skip, rle, unsized}), all);
  bad("concatenation cut inside its last frame", cat({hello, whole, Bytes(unsized.begin(), unsized.end() - 9)}),
      ErrorCode::src_size_wrong);
  bad("concatenation cut inside a frame header", cat({hello, Bytes(whole.begin(), whole.begin() + 6)}),
      ErrorCode::src_size_wrong);
  Bytes damaged = whole;
  damaged.back() ^= 0x40;
  bad("compressed, bad checksum", cat({hello, damaged}), ErrorCode::checksum_mismatch);
  // Frame A's header is magic, a descriptor with a 2-byte content size and
  // a window byte, then 3 bytes that are also the first bytes of frame B.
  // A is cut short where B's bytes run out: it is never B.
  bad("header ending in another frame's start", cat({hex("28B52FFD 40"), hello}), ErrorCode::src_size_wrong);
  bad("header ending in a compressed frame's start", cat({hex("28B52FFD 40"), whole}), ErrorCode::src_size_wrong);
  return t;
}

// Where the caller's reads cut the input changes nothing: cut into two
// parts at every position (each part fed until it is used up), and in
// pieces of 1 byte, with output room for all of it (so that a whole frame
// may be decoded in one pass) and with stable output, streaming gives the
// content one-shot decoding gives, or fails where one-shot fails. Inputs
// above 4 KiB are cut at every position of their first and last 128 bytes
// and at every 997th between.
//
// A failure may be named differently, and only thus: one-shot decoding
// measures a frame before it decodes it, so an input that ends inside a
// frame is "src_size_wrong" to it ("checksum_mismatch" when the checksum is
// cut short). Streaming decodes what has come as it comes: it waits for
// the rest and, given nothing more, reports that no input came; or it
// first meets what is wrong in the bytes it has (a block that breaks the
// frame, trailing bytes that are no frame's start).
TEST(Golden, StreamingCutAnywhereDecodesAsOneShot) {
  const std::map<ErrorCode, std::set<ErrorCode>> also_named = {
      {ErrorCode::src_size_wrong,
       {ErrorCode::no_progress_input_empty, ErrorCode::data_corruption, ErrorCode::unknown_frame_descriptor}},
      {ErrorCode::checksum_mismatch, {ErrorCode::no_progress_input_empty}},
  };
  std::vector<GoldenCase> cases = golden_cases();
  for (GoldenCase& c : cut_cases()) cases.push_back(std::move(c));
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome one = decode_one_shot(c.frame, c.dict);
    if (c.content) {
      ASSERT_TRUE(one.ok) << describe(one);
      ASSERT_EQ(one.content, *c.content);
    } else {
      ASSERT_EQ(one.error, c.error) << describe(one);
    }
    brisk::FrameHeader h{};
    if (brisk::BRISK_getFrameHeader(&h, c.frame.data(), c.frame.size()) == 0 &&
        h.window_size > (std::uint64_t{1} << 27) + 1) {
      continue;  // above the streaming window limit (see above)
    }
    const auto alternatives = also_named.find(one.error);
    auto check = [&](const Outcome& got, const std::string& how) {
      if (one.ok) {
        EXPECT_EQ(got, one) << how << ": " << describe(got);
        return;
      }
      ASSERT_FALSE(got.ok) << how << ": " << describe(got);
      if (got.error != one.error) {
        EXPECT_TRUE(alternatives != also_named.end() && alternatives->second.count(got.error) != 0)
            << how << ": " << describe(got) << ", one-shot " << describe(one);
      }
    };
    const std::size_t n = c.frame.size();
    for (std::size_t cut = 0; cut <= n; ++cut) {
      if (n > 4096 && cut > 128 && cut + 128 < n && cut % 997 != 0) continue;
      check(decode_streaming_cut(c.frame, c.dict, cut), "cut at " + std::to_string(cut));
      check(decode_streaming_cut(c.frame, c.dict, cut, true), "stable, cut at " + std::to_string(cut));
    }
    check(decode_streaming_by(
              c.frame, c.dict, [&](std::size_t pos) { return std::min(n, pos + 1); }, nullptr),
          "1-byte pieces");
  }
}

}  // namespace
}  // namespace brisk_test
