// Contexts, parameters, header and size queries, streaming behaviour,
// dictionaries, and the chunking differential over compressed corpora.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "brisk/brisk_compress.h"
#include "decode/context.h"
#include "decode_helpers.h"
#include "golden_cases.h"

namespace brisk_test {
namespace {

using namespace brisk;

// Sizes and errors share one std::size_t return value; a result that is a plain size maps to
// no_error here, which lets the tables below mix passing and failing rows in one comparison.
ErrorCode code_of(std::size_t r) { return BRISK_getErrorCode(r); }

// 14 bytes: magic, descriptor, one size byte (5), a 3-byte block header and "hello". The block
// header reads as the little-endian value 0x29 = 5 << 3 | 1: size 5, raw type, last block. Tests
// that cut this frame short rely on its first block header starting at index 6.
const Bytes kHello = hex("28B52FFD 20 05 290000 68656C6C6F");

// Frees the context at scope end, so a failed ASSERT that returns early leaks nothing. It is the
// sole owner of p: do not copy it, since both copies would free the same pointer.
struct Ctx {
  BRISK_Decompressor* p = BRISK_createDecompressor();
  ~Ctx() { BRISK_freeDecompressor(p); }
};

TEST(FrameHeader, PartialPrefixesAndSkippableHeaders) {
  FrameHeader h;
  // A prefix that could still become a known frame is no error: the return value is the number of
  // bytes needed before parsing can go further. Three zero bytes match neither kind of magic
  // number, so they are refused at once.
  EXPECT_EQ(BRISK_getFrameHeader(&h, hex("28 B5 2F").data(), 3), 5u);
  EXPECT_EQ(BRISK_getFrameHeader(&h, hex("50 2A 4D").data(), 3), 5u);
  EXPECT_EQ(code_of(BRISK_getFrameHeader(&h, hex("00 00 00").data(), 3)), ErrorCode::unknown_frame_descriptor);
  const Bytes skip = skippable_frame(3, text("xy"));
  // A skippable header is 4 magic bytes and a 4-byte payload size, so 7 bytes on hand ask for 8.
  EXPECT_EQ(BRISK_getFrameHeader(&h, skip.data(), 7), 8u);
  ASSERT_EQ(BRISK_getFrameHeader(&h, skip.data(), skip.size()), 0u);
  EXPECT_EQ(h.frame_type, FrameKind::skippable);
  // For skippable frames the dict_id field carries the variant, 3 here, and the content size is
  // the payload length. Callers must look at frame_type before reading either.
  EXPECT_EQ(h.dict_id, 3u);
  EXPECT_EQ(h.frame_content_size, 2u);
  // The variant is not a dictionary id.
  EXPECT_EQ(BRISK_getDictID_fromFrame(skip.data(), skip.size()), 0u);
  FrameOptions o;
  o.content_size = 5;
  o.dict_id = 0x12345678;
  const Bytes with_id = frame_header(o);
  EXPECT_EQ(BRISK_getDictID_fromFrame(with_id.data(), with_id.size()), 0x12345678u);
  EXPECT_EQ(BRISK_frameHeaderSize(with_id.data(), with_id.size()), with_id.size());
  o.magic = false;
  const Bytes magicless = cat({frame_header(o), raw_block(text("hello"), true)});
  ASSERT_EQ(BRISK_getFrameHeader_advanced(&h, magicless.data(), magicless.size(), FrameFormat::magicless), 0u);
  EXPECT_EQ(h.frame_content_size, 5u);
  // With the ID cleared, the frame can be decoded by a context that has no dictionary; parsing the
  // header alone did not need that.
  o.dict_id = 0;
  const Bytes plain_magicless = cat({frame_header(o), raw_block(text("hello"), true)});
  Ctx c;
  ASSERT_EQ(BRISK_Decompressor_setFormat(c.p, FrameFormat::magicless), 0u);
  char out[8];
  EXPECT_EQ(BRISK_decompressWithDecompressor(c.p, out, sizeof out, plain_magicless.data(), plain_magicless.size()), 5u);
  // The format stays set on the context after a decode, so an ordinary frame, whose magic number
  // is now read as header fields, has to fail.
  EXPECT_EQ(BRISK_isError(BRISK_decompressWithDecompressor(c.p, out, sizeof out, kHello.data(), kHello.size())), 1u);
}

TEST(Parameters, BoundsDefaultsAndResets) {
  Ctx c;
  int v = 0;
  EXPECT_EQ(BRISK_Decompressor_getParameter(c.p, BRISK_dParam::window_log_max, &v), 0u);
  EXPECT_EQ(v, 27);
  // A new context allows 134,217,729 bytes, one more than 2^27, and still reads back as log 27.
  // Setting the parameter to 0 chooses the default log and stores exactly 2^27, so the two states
  // are told apart through max_window_size.
  EXPECT_EQ(c.p->max_window_size, (1u << 27) + 1);
  EXPECT_EQ(BRISK_Decompressor_setParameter(c.p, BRISK_dParam::window_log_max, 0), 0u);
  EXPECT_EQ(c.p->max_window_size, 1u << 27);
  struct Case {
    BRISK_dParam id;
    int value;
    ErrorCode error;
  };
  // The rows sit on both sides of each limit and run in order on one context, so accepted values
  // stay in force for the rows after them. Zero is accepted for max_block_size although its lower
  // bound is 1024, because it stands for the default.
  const Case cases[] = {
      {BRISK_dParam::window_log_max, 9, ErrorCode::parameter_out_of_bound},
      {BRISK_dParam::window_log_max, 31, ErrorCode::no_error},
      {BRISK_dParam::window_log_max, 32, ErrorCode::parameter_out_of_bound},
      {BRISK_dParam::max_block_size, 1000, ErrorCode::parameter_out_of_bound},
      {BRISK_dParam::max_block_size, 1024, ErrorCode::no_error},
      {BRISK_dParam::max_block_size, 0, ErrorCode::no_error},
      {BRISK_dParam::ignore_checksum, -1, ErrorCode::parameter_out_of_bound},
      {BRISK_dParam::ignore_checksum, 2, ErrorCode::parameter_out_of_bound},
      {static_cast<BRISK_dParam>(999), 0, ErrorCode::unsupported_parameter},
  };
  for (const Case& k : cases) {
    // Folds the parameter and its value into one number for the failure message: the last row, for
    // example, shows as 999000.
    SCOPED_TRACE(static_cast<int>(k.id) * 1000 + k.value);
    EXPECT_EQ(code_of(BRISK_Decompressor_setParameter(c.p, k.id, k.value)), k.error);
  }
  // The byte limits are inclusive at the top: 2^31 is accepted and one more is refused. The shift
  // is done on std::size_t because 1 << 31 does not fit a signed int.
  EXPECT_EQ(code_of(BRISK_Decompressor_setMaxWindowSize(c.p, 1023)), ErrorCode::parameter_out_of_bound);
  EXPECT_EQ(code_of(BRISK_Decompressor_setMaxWindowSize(c.p, (std::size_t{1} << 31) + 1)),
            ErrorCode::parameter_out_of_bound);
  EXPECT_EQ(BRISK_Decompressor_setMaxWindowSize(c.p, std::size_t{1} << 31), 0u);
  EXPECT_EQ(BRISK_dParam_getBounds(BRISK_dParam::max_block_size).lower, 1024);
  EXPECT_EQ(code_of(BRISK_dParam_getBounds(static_cast<BRISK_dParam>(7)).error), ErrorCode::unsupported_parameter);
  // An unknown directive is refused rather than ignored.
  EXPECT_EQ(code_of(BRISK_Decompressor_reset(c.p, static_cast<ResetScope>(4))), ErrorCode::parameter_out_of_bound);
  // Mid-frame, parameters cannot change; a session reset first allows it.
  InBuffer in{kHello.data(), 7, 0};
  char out[16];
  OutBuffer o{out, sizeof out, 0};
  // Seven bytes are the whole 6-byte frame header and one byte of the block header, which leaves
  // the context inside a frame. The result is not checked, as just this state matters here.
  BRISK_decompressStream(c.p, &o, &in);
  EXPECT_EQ(code_of(BRISK_Decompressor_reset(c.p, ResetScope::parameters)), ErrorCode::wrong_stage);
  EXPECT_EQ(code_of(BRISK_Decompressor_setParameter(c.p, BRISK_dParam::ignore_checksum, 1)), ErrorCode::wrong_stage);
  EXPECT_EQ(BRISK_Decompressor_reset(c.p, ResetScope::session_and_parameters), 0u);
  // The combined reset brings back the default with its extra byte, not the plain 2^27 set earlier
  // in this test.
  EXPECT_EQ(c.p->max_window_size, (1u << 27) + 1);
}

TEST(OneShot, ChecksumIgnoredAndNullDestinations) {
  const Bytes content = text("checksummed");
  Bytes f = cat({frame_header({.content_size = content.size(), .checksum = true}), raw_block(content, true),
                 checksum_of(content)});
  // Damages just the stored checksum. The 11 content bytes stay intact, so the first decode can
  // fail for no other reason and the second, with the check turned off, must return all 11.
  f.back() ^= 0xFF;
  Ctx c;
  Bytes out(32);
  EXPECT_EQ(code_of(BRISK_decompressWithDecompressor(c.p, out.data(), out.size(), f.data(), f.size())),
            ErrorCode::checksum_mismatch);
  BRISK_Decompressor_setParameter(c.p, BRISK_dParam::ignore_checksum, 1);
  EXPECT_EQ(BRISK_decompressWithDecompressor(c.p, out.data(), out.size(), f.data(), f.size()), content.size());
  // A null destination: nothing to write is fine, a block larger than the
  // size given is too large, a block within it has no buffer to go to.
  const Bytes empty = hex("28B52FFD 20 00 010000");
  // A run of 1,000 bytes 'x'. The 2-byte size field holds 0x02E8 = 744 and counts from 256, giving
  // 1000; the block header 0x001F43 is 8003 = 1000 << 3 | 1 << 1 | 1: size 1000, run type, last
  // block.
  const Bytes rle = hex("28B52FFD 60 E802 431F00 78");
  // The size check comes before the null check. With a null destination, capacity 4 for five bytes
  // and 999 for a thousand report a size error, while 64 and 1000 get past it and report the
  // missing buffer.
  const struct {
    const Bytes* frame;
    std::uint8_t* dst;
    std::size_t capacity;
    ErrorCode want;
  } rows[] = {
      {&empty, nullptr, 0, ErrorCode::no_error},
      {&empty, nullptr, 64, ErrorCode::no_error},
      {&kHello, nullptr, 0, ErrorCode::dst_size_too_small},
      {&kHello, out.data(), 4, ErrorCode::dst_size_too_small},
      {&kHello, nullptr, 4, ErrorCode::dst_size_too_small},
      {&kHello, nullptr, 64, ErrorCode::dst_buffer_null},
      {&rle, nullptr, 999, ErrorCode::dst_size_too_small},
      {&rle, nullptr, 1000, ErrorCode::dst_buffer_null},
  };
  for (const auto& row : rows) {
    const std::size_t r = BRISK_decompress(row.dst, row.capacity, row.frame->data(), row.frame->size());
    EXPECT_EQ(code_of(r), row.want) << to_hex(*row.frame) << " into " << row.capacity;
    if (!BRISK_isError(r)) {
      // The rows that succeed are the ones with the empty frame, so a success must also report
      // zero bytes.
      EXPECT_EQ(r, 0u);
    }
  }
}

TEST(BufferLess, RawBlockInPiecesAndStages) {
  const Bytes content = text("0123456789");
  const Bytes f = cat({frame_header({.content_size = 10}), raw_block(content, true)});
  Ctx c;
  BRISK_decompressBegin(c.p);
  Bytes out(16);
  std::size_t ip = 0;
  std::size_t op = 0;
  // Feeds the next n bytes of the frame and appends what comes out. The input position moves even
  // when the call fails, which is why the test sets ip back to 0 after the refused step; the
  // output position moves on success only.
  auto step = [&](std::size_t n) {
    const std::size_t r = BRISK_decompressContinue(c.p, out.data() + op, out.size() - op, f.data() + ip, n);
    ip += n;
    if (!BRISK_isError(r)) op += r;
    return r;
  };
  EXPECT_EQ(BRISK_nextInputType(c.p), InputType::frame_header);
  // The decoder takes exactly the number of bytes it asked for, and 4 is not that number. The
  // refusal leaves the context usable: the steps below go on with it from the frame's start.
  EXPECT_EQ(code_of(step(4)), ErrorCode::src_size_wrong);
  ip = 0;
  // The header takes two steps: a first part long enough to tell the header's full size, then the
  // rest. Neither produces output.
  EXPECT_EQ(step(BRISK_nextSrcSizeToDecompress(c.p)), 0u);
  EXPECT_EQ(step(BRISK_nextSrcSizeToDecompress(c.p)), 0u);
  EXPECT_EQ(BRISK_nextInputType(c.p), InputType::block_header);
  EXPECT_EQ(step(3), 0u);
  EXPECT_EQ(BRISK_nextInputType(c.p), InputType::last_block);
  // The body of a raw block may arrive in pieces, and each piece is output at once: 3 + 3 + 4 =
  // 10. Other steps need their exact size.
  EXPECT_EQ(step(3), 3u);
  EXPECT_EQ(step(3), 3u);
  EXPECT_EQ(step(4), 4u);
  // A next size of zero is the sign that the frame is complete.
  EXPECT_EQ(BRISK_nextSrcSizeToDecompress(c.p), 0u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 10), content);
}

TEST(SizeQueries, FramesSkippablesAndBounds) {
  const Bytes a = cat({frame_header({.content_size = 10}), raw_block(Bytes(10, 'a'), true)});
  const Bytes b = cat({frame_header({.content_size = 20, .checksum = true}), raw_block(Bytes(20, 'b'), true),
                       checksum_of(Bytes(20, 'b'))});
  FrameOptions unknown;
  // Without a single segment and with no size set, the header states a window instead of a content
  // size, which gives the size queries below their unknown case.
  unknown.single_segment = false;
  const Bytes u = cat({frame_header(unknown), raw_block(Bytes(5, 'u'), false), raw_block(Bytes(5, 'u'), true)});
  const Bytes three = cat({a, skippable_frame(1, text("zz")), b});
  EXPECT_EQ(BRISK_isFrame(kHello.data(), 3), 0u);
  EXPECT_EQ(BRISK_isFrame(kHello.data(), 4), 1u);
  EXPECT_EQ(BRISK_isFrame(skippable_frame(2, {}).data(), 8), 1u);
  EXPECT_EQ(BRISK_isSkippableFrame(kHello.data(), kHello.size()), 0u);
  EXPECT_EQ(BRISK_declaredContentSize(u.data(), u.size()), content_size_unknown);
  // This query returns 0 for an unknown size, so its result cannot be told from that of an empty
  // frame; the two others keep the cases apart.
  EXPECT_EQ(BRISK_getDecompressedSize(u.data(), u.size()), 0u);
  EXPECT_EQ(BRISK_findDecompressedSize(u.data(), u.size()), content_size_unknown);
  // With no declared size the bound is the number of blocks times the block limit: 2 × 1,024,
  // although the blocks hold 10 bytes in all.
  EXPECT_EQ(BRISK_decompressBound(u.data(), u.size()), 2u * 1024);
  // The sizes add up over all frames, 10 + 20, and the skippable frame between them adds nothing.
  EXPECT_EQ(BRISK_findDecompressedSize(three.data(), three.size()), 30u);
  EXPECT_EQ(BRISK_decompressBound(three.data(), three.size()), 30u);
  Bytes extra = three;
  // One stray byte after the last frame is not a frame, so the whole query fails instead of
  // returning the 30 bytes found before it.
  extra.push_back(0);
  EXPECT_EQ(BRISK_findDecompressedSize(extra.data(), extra.size()), content_size_error);
  EXPECT_EQ(BRISK_decompressBound(extra.data(), extra.size()), content_size_error);
  // Leaving off two bytes cuts into the 4-byte checksum, which shows that the checksum counts as
  // part of the frame's compressed size.
  EXPECT_EQ(code_of(BRISK_findFrameCompressedSize(b.data(), b.size() - 2)), ErrorCode::src_size_wrong);
  EXPECT_EQ(BRISK_findFrameCompressedSize(b.data(), b.size()), b.size());
  // Two frames whose declared sizes sum past 2^64: no bound, not a wrapped one.
  FrameOptions huge;
  huge.single_segment = false;
  // This is 2^64 - 11. Two of them added in 64 bits would wrap to 2^64 - 22, which still looks
  // like a size, so the overflow has to be detected while summing.
  huge.content_size = ~std::uint64_t{0} - 10;
  const Bytes h = cat({frame_header(huge), raw_block({}, true)});
  const Bytes hh = cat({h, h});
  EXPECT_EQ(BRISK_decompressBound(hh.data(), hh.size()), content_size_error);
  EXPECT_EQ(BRISK_findDecompressedSize(hh.data(), hh.size()), content_size_error);
  // Margin: 6-byte header, checksum, two blocks, block limit 131,072.
  FrameOptions m;
  m.single_segment = false;
  // Descriptor 0x38 has exponent 7, so the window is 2^(10 + 7) = 131,072 bytes and does not lower
  // the block limit.
  m.window_descriptor = 0x38;
  m.checksum = true;
  const Bytes mf = cat({frame_header(m), raw_block(text("ab"), false), raw_block(text("cd"), true), checksum_of(text("abcd"))});
  // The terms are the header, the checksum, two 3-byte block headers and one full block: 131,088
  // bytes. The margin takes the block limit, not the two bytes each block really holds.
  EXPECT_EQ(BRISK_decompressionMargin(mf.data(), mf.size()), 6u + 4 + 6 + 131072);
  Bytes payload(4);
  // Starts at a value the frame does not use, so that reading 5 afterwards proves the call wrote
  // it.
  std::uint32_t variant = 99;
  const Bytes skip = skippable_frame(5, text("four"));
  EXPECT_EQ(code_of(BRISK_readSkippableFrame(payload.data(), 3, &variant, skip.data(), skip.size())),
            ErrorCode::dst_size_too_small);
  EXPECT_EQ(BRISK_readSkippableFrame(payload.data(), 4, &variant, skip.data(), skip.size()), 4u);
  EXPECT_EQ(variant, 5u);
  // An empty payload needs no destination, and a null variant pointer means the caller does not
  // want the number.
  EXPECT_EQ(BRISK_readSkippableFrame(nullptr, 0, nullptr, skippable_frame(0, {}).data(), 8), 0u);
  EXPECT_EQ(code_of(BRISK_readSkippableFrame(payload.data(), 4, nullptr, kHello.data(), kHello.size())),
            ErrorCode::unsupported_frame_parameter);
  EXPECT_EQ(BRISK_estimateDecompStreamSize(1024), BRISK_estimateDecompressorSize() + 1024 + 3136);
  // The content, 1,000 bytes, is smaller than the 1 MiB window, so a buffer of the content's size
  // is enough.
  EXPECT_EQ(BRISK_decodingBufferSize_min(1u << 20, 1000), 1000u);
}

// A local corpus: text, a binary with numbers, and log lines.
std::vector<Bytes> corpus() {
  std::vector<Bytes> out;
  std::mt19937 rng(7);
  Bytes prose;
  const char* words[] = {"frame ", "block ", "literal ", "sequence ", "offset ", "window ", "the ", "of ", "and "};
  while (prose.size() < 300000) {
    const char* w = words[rng() % 9];
    prose.insert(prose.end(), w, w + std::strlen(w));
    if (rng() % 13 == 0) prose.push_back('\n');
  }
  out.push_back(prose);
  Bytes logs;
  for (int i = 0; logs.size() < 200000; ++i) {
    const std::string line = "2026-12-19T13:" + std::to_string(10 + i % 50) + " INFO device " +
                             std::to_string(rng() % 8) + " latency=" + std::to_string(rng() % 1000) + "ms\n";
    logs.insert(logs.end(), line.begin(), line.end());
  }
  out.push_back(logs);
  Bytes binary;
  for (int i = 0; binary.size() < 100000; ++i) {
    // The product wraps modulo 2^32 and the mask keeps its low 16 bits, so each 4-byte number ends
    // in two zero bytes. For i = 1 the product is 0x9E3779B1, and the bytes stored are B1 79 00
    // 00.
    const std::uint32_t v = static_cast<std::uint32_t>(i * 2654435761u) & 0x0000FFFF;
    put_le(binary, v, 4);
    // An extra byte after each seventh number, starting with the first, shifts the alignment of
    // those that follow.
    if (i % 7 == 0) binary.push_back(static_cast<std::uint8_t>(rng()));
  }
  out.push_back(binary);
  Bytes random(50000);
  for (auto& b : random) b = static_cast<std::uint8_t>(rng());
  out.push_back(random);
  // The empty and the one-byte input are the edge cases for loops and size checks in the tests
  // that walk the corpus.
  out.push_back(Bytes{});
  out.push_back(text("a"));
  return out;
}

TEST(Differential, OneShotStreamingAndStepsAgreeOverACorpus) {
  std::mt19937 rng(2026);
  for (const Bytes& data : corpus()) {
    SCOPED_TRACE(data.size());
    // The large size puts up to 128 KiB in a block; with 5,000 the 300,000-byte prose needs at
    // least 60 blocks, so far more matches and tables cross block borders.
    for (std::size_t block : {std::size_t{131072}, std::size_t{5000}}) {
      const Bytes frame = compress(data.data(), data.size(), {.checksum = true, .block_size = block});
      const Outcome one = decode_one_shot(frame);
      ASSERT_TRUE(one.ok) << describe(one);
      // Ties the one-shot result to the original data. The checks after it compare against this
      // result, so they prove the content as well as the agreement between decoders.
      ASSERT_EQ(one.content, data);
      // Room to spare: literals are decoded into the destination past each
      // block's output.
      EXPECT_EQ(decode_one_shot(frame, std::nullopt, data.size() + (std::size_t{1} << 18)), one);
      for (std::size_t chunk : {std::size_t{1} << 12, std::size_t{333}, std::size_t{1} << 17}) {
        EXPECT_EQ(decode_streaming(frame, std::nullopt, rng, chunk), one);
      }
      EXPECT_EQ(decode_streaming(frame, std::nullopt, rng, 1 << 12, true), one);
      EXPECT_EQ(decode_bufferless(frame), one);
    }
  }
}

// One-shot decoding with the sequence loops' plain build (bmi2 0) or their
// BMI2 build (1).
Outcome decode_with_build(const Bytes& frame, std::size_t room, int bmi2) {
  BRISK_Decompressor* ctx = BRISK_createDecompressor();
  ctx->use_bmi2 = bmi2;
  Bytes out(room);
  const std::size_t r = BRISK_decompressWithDecompressor(ctx, out.data(), out.size(), frame.data(), frame.size());
  BRISK_freeDecompressor(ctx);
  // Partial output is dropped on failure, so two failing runs are compared by their error code and
  // not by the bytes written before the error.
  if (BRISK_isError(r)) return Outcome{false, {}, BRISK_getErrorCode(r)};
  out.resize(r);
  return Outcome{true, out, ErrorCode::no_error};
}

// Past 16 MiB of history a block whose offset table has many far codes is
// decoded by the prefetching sequence decoder; its output must not differ,
// in either build of that decoder, and damage to that block gives the two
// builds the same result.
TEST(Differential, FarOffsetsPastSixteenMebibytes) {
  std::mt19937 rng(33);
  // 17,838,137 random bytes, over the 16 MiB (16,777,216) needed. They go out as 136 full raw
  // blocks and one of 12,345 bytes, none marked last because the compressed block follows.
  Bytes content((17u << 20) + 12345);
  for (auto& b : content) b = static_cast<std::uint8_t>(rng());
  FrameOptions o;
  Bytes body;
  for (std::size_t at = 0; at < content.size(); at += 131072) {
    const std::size_t n = std::min<std::size_t>(131072, content.size() - at);
    const Bytes b = raw_block(Bytes(content.begin() + static_cast<std::ptrdiff_t>(at),
                                    content.begin() + static_cast<std::ptrdiff_t>(at + n)),
                              false);
    body.insert(body.end(), b.begin(), b.end());
  }
  std::vector<Seq> seqs;
  Bytes lits;
  for (int i = 0; i < 40; ++i) {
    lits.push_back(static_cast<std::uint8_t>(rng()));
    content.push_back(lits.back());
    // The distance is drawn from 1 to one less than the current size, so a match never starts
    // before the content. With over 17 million bytes behind it, a uniform draw makes most of the
    // 40 distances far ones.
    const std::uint32_t distance = 1 + static_cast<std::uint32_t>(rng() % (content.size() - 1));
    const std::uint32_t ml = 3 + static_cast<std::uint32_t>(rng() % 60);
    // Copies one byte at a time because a match may overlap its own output: when the distance is
    // shorter than the length, it repeats bytes just appended. The size grows with each push, so
    // the source index moves along by itself.
    for (std::uint32_t k = 0; k < ml; ++k) content.push_back(content[content.size() - distance]);
    // Each sequence takes one literal. Offset values 1 to 3 stand for repeated offsets, so a real
    // distance is stored with 3 added.
    seqs.push_back(Seq{1, ml, distance + 3});
  }
  const Bytes tail = text("after the far matches");
  // The sequences use up 40 literals; the 21 left over are copied after the last match, which also
  // tests the end of the block.
  lits.insert(lits.end(), tail.begin(), tail.end());
  content.insert(content.end(), tail.begin(), tail.end());
  const Bytes block = compressed_block(cat({raw_literals(lits), sequences_section(seqs, {}, {}, {})}), true);
  body.insert(body.end(), block.begin(), block.end());
  // Set this late because the matches and the tail have made the content longer than the random
  // part.
  o.content_size = content.size();
  const Bytes frame = cat({frame_header(o), body});
  const Outcome one = decode_one_shot(frame);
  ASSERT_TRUE(one.ok) << describe(one);
  EXPECT_TRUE(one.content == content);
  EXPECT_EQ(decode_bufferless(frame), one);
  // Returns instead of skipping: the checks above have already run and do not need BMI2.
  if (!detail::cpu_has_bmi2()) return;
  EXPECT_EQ(decode_with_build(frame, content.size(), 1), one);
  EXPECT_EQ(decode_with_build(frame, content.size(), 0), one);
  for (int trial = 0; trial < 6; ++trial) {
    Bytes damaged = frame;
    // Counts back from the frame's end by 0 to block.size() - 1, so the hit is always inside the
    // final compressed block. XOR with 1 to 255 always changes the byte. The damaged frame may
    // still decode; the two builds just have to agree.
    damaged[damaged.size() - 1 - rng() % block.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    EXPECT_EQ(decode_with_build(damaged, content.size(), 1), decode_with_build(damaged, content.size(), 0)) << trial;
  }
}

// The plain and the BMI2 builds of the sequence loop agree on every frame of
// the corpus and on damaged copies of them (same bytes or same error).
TEST(Differential, SequenceLoopBuildsAgree) {
  if (!detail::cpu_has_bmi2()) GTEST_SKIP() << "no BMI2 on this machine";
  std::mt19937 rng(34);
  for (const Bytes& data : corpus()) {
    // The checksum stays off on purpose: with it, two builds that wrote different wrong bytes
    // would both report a mismatch and look equal.
    const Bytes frame = compress(data.data(), data.size(), {.checksum = false, .block_size = 131072});
    const Outcome plain = decode_with_build(frame, data.size(), 0);
    ASSERT_TRUE(plain.ok && plain.content == data) << describe(plain);
    EXPECT_EQ(decode_with_build(frame, data.size(), 1), plain);
    // The size test leaves out very small frames, such as those of the empty and one-byte inputs,
    // and keeps the modulus below positive.
    for (int trial = 0; trial < 40 && frame.size() > 20; ++trial) {
      Bytes damaged = frame;
      // The first 12 bytes are left alone, so the magic number survives and the damage falls
      // further into the frame.
      damaged[12 + rng() % (damaged.size() - 12)] ^= static_cast<std::uint8_t>(1 + rng() % 255);
      EXPECT_EQ(decode_with_build(damaged, data.size(), 1), decode_with_build(damaged, data.size(), 0)) << trial;
    }
  }
}

TEST(Streaming, ByteAtATimeShortcutAndBackToBack) {
  const Bytes data = corpus()[0];
  const Bytes frame = compress(data.data(), 20000);
  Ctx c;
  // One byte in, one byte out.
  Bytes got;
  std::size_t ip = 0;
  std::size_t r = 1;
  // Input used up is not enough to stop, since output may still be waiting; the frame is done when
  // the call also returns 0. That is why r starts at 1. The call limit turns a stalled decoder
  // into a failed comparison instead of an endless loop.
  for (int calls = 0; calls < 2000000 && !(ip == frame.size() && r == 0); ++calls) {
    std::uint8_t b = 0;
    OutBuffer out{&b, 1, 0};
    // The size is set one past the position, so a call sees a single new byte. Once all input is
    // used, it sees none and the call just drains output.
    InBuffer in{frame.data(), std::min(frame.size(), ip + 1), ip};
    r = BRISK_decompressStream(c.p, &out, &in);
    ASSERT_EQ(BRISK_isError(r), 0u) << BRISK_getErrorName(r);
    ip = in.pos;
    if (out.pos) got.push_back(b);
  }
  EXPECT_EQ(got, Bytes(data.begin(), data.begin() + 20000));
  // A whole frame and room for its content: decoded in the call, no buffers.
  Ctx fresh;
  Bytes out(20000);
  OutBuffer o{out.data(), out.size(), 0};
  const Bytes two = cat({frame, frame});
  InBuffer in{two.data(), two.size(), 0};
  // The call stops at the end of the first frame although a second one is waiting in the input;
  // the caller has to call again for it.
  EXPECT_EQ(BRISK_decompressStream(fresh.p, &o, &in), 0u);
  EXPECT_EQ(in.pos, frame.size());
  EXPECT_EQ(o.pos, 20000u);
  // Both internal buffers still have size zero, the proof that the frame was decoded without them.
  EXPECT_EQ(fresh.p->in_buffer_size + fresh.p->out_buffer_size, 0u);
  // Just the output is rewound. The input keeps its position, which is now the start of the second
  // frame.
  o.pos = 0;
  EXPECT_EQ(BRISK_decompressStream(fresh.p, &o, &in), 0u);
  EXPECT_EQ(in.pos, two.size());
}

// Streams `frame` in fixed input and output chunks: content or error, and
// whether any output went through the window buffer.
Outcome stream_in_chunks(const Bytes& frame, const std::optional<Bytes>& dict, std::size_t in_chunk,
                         std::size_t out_chunk, bool* buffered = nullptr) {
  Ctx c;
  if (dict) BRISK_Decompressor_loadDictionary(c.p, dict->data(), dict->size());
  Bytes content;
  Bytes piece(out_chunk);
  std::size_t ip = 0;
  std::size_t r = 1;
  bool windowed = false;
  // Ends when the frame is complete or after 64 calls in a row that neither read nor wrote. A call
  // that makes progress sets the count back to 0, so slow one-byte output is not taken for a
  // stall.
  for (int idle = 0; !(ip == frame.size() && r == 0) && idle < 64;) {
    OutBuffer out{piece.data(), piece.size(), 0};
    InBuffer in{frame.data(), std::min(frame.size(), ip + in_chunk), ip};
    r = BRISK_decompressStream(c.p, &out, &in);
    if (BRISK_isError(r)) return Outcome{false, {}, code_of(r)};
    // Sampled after each call and kept once true, because a later call may set out_end back to
    // zero.
    windowed |= c.p->out_end != 0;
    idle = in.pos == ip && out.pos == 0 ? idle + 1 : 0;
    ip = in.pos;
    content.insert(content.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(out.pos));
  }
  // Not reached when decoding fails: the early return above leaves the caller's flag as it was.
  if (buffered != nullptr) *buffered = windowed;
  // The input ran out before the frame ended, which is reported like the truncated input of the
  // other decoders.
  if (!(ip == frame.size() && r == 0)) return Outcome{false, {}, ErrorCode::src_size_wrong};
  return Outcome{true, content, ErrorCode::no_error};
}

// A frame's last block is decoded straight into an output that has room for
// all of it (no later block reads it as history), else through the window
// buffer: content and errors are the same either way, over the hand-built
// frames and encoder frames of every last-block kind and history shape.
TEST(Streaming, LastBlockStraightIntoAnOutputWithRoom) {
  struct Item {
    std::string name;
    Bytes frame;
    std::optional<Bytes> dict;
  };
  std::vector<Item> items;
  for (const GoldenCase& c : golden_cases()) items.push_back({c.name, c.frame, c.dict});
  const Bytes prose = corpus()[0];
  auto encode = [](const Bytes& data, int window_log, const Bytes* dict) {
    BRISK_Compressor* z = BRISK_createCompressor();
    BRISK_Compressor_setParameter(z, BRISK_cParameter::checksum_flag, 1);
    if (window_log != 0) BRISK_Compressor_setParameter(z, BRISK_cParameter::window_log, window_log);
    Bytes f(BRISK_compressBound(data.size()));
    const std::size_t n = dict ? BRISK_compress_usingDict(z, f.data(), f.size(), data.data(), data.size(),
                                                          dict->data(), dict->size(), 3)
                               : BRISK_compress2(z, f.data(), f.size(), data.data(), data.size());
    BRISK_freeCompressor(z);
    // A failed compression yields an empty frame, which the ASSERT in the loop below turns into a
    // named failure.
    f.resize(BRISK_isError(n) ? 0 : n);
    return f;
  };
  // 100,000 bytes stay under the 131,072-byte block limit.
  const Bytes one_block(prose.begin(), prose.begin() + 100000);
  const Bytes dict(prose.end() - 8000, prose.end());
  items.push_back({"one block", encode(one_block, 0, nullptr), std::nullopt});
  items.push_back({"blocks, one segment", encode(prose, 0, nullptr), std::nullopt});
  items.push_back({"blocks, wrapped window", encode(one_block, 10, nullptr), std::nullopt});
  items.push_back({"one block after a dictionary", encode(Bytes(prose.begin(), prose.begin() + 9000), 0, &dict), dict});
  // Last blocks that reach back past their own segment: into the dictionary
  // behind a first block, and into the window buffer's part before it wrapped.
  std::mt19937 rng(5);
  Bytes noise(250000);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  // 148,000 bytes, so the content runs past the first 131,072-byte block. The dictionary's copy
  // begins at 140,000, inside the last block, and the noise before it offers nothing to match, so
  // its matches have to reach into the dictionary.
  const Bytes into_dict = cat({Bytes(noise.begin(), noise.begin() + 140000), dict});
  items.push_back({"last block into a dictionary", encode(into_dict, 18, &dict), dict});
  // The noise repeats at a distance of 250,000, just inside the 2^18 = 262,144-byte window. The
  // repeats can therefore be found as matches, and they reach back nearly a whole window.
  const Bytes far = cat({noise, noise, Bytes(noise.begin(), noise.begin() + 200000)});
  items.push_back({"last block before a wrap", encode(far, 18, nullptr), std::nullopt});
  items.push_back({"raw last block", encode(corpus()[3], 0, nullptr), std::nullopt});
  // 150,000 equal bytes need two blocks, which leaves a run of 18,928 bytes for the last.
  items.push_back({"RLE last block", encode(Bytes(150000, 'x'), 0, nullptr), std::nullopt});
  for (const Item& item : items) {
    SCOPED_TRACE(item.name);
    ASSERT_FALSE(item.frame.empty());
    FrameHeader h{};
    // Used when the header is not that of a readable standard frame, as may happen among the
    // hand-built cases; the rooms below still need a size to vary around.
    std::size_t limit = BRISK_BLOCKSIZE_MAX;
    if (BRISK_getFrameHeader(&h, item.frame.data(), item.frame.size()) == 0 && h.frame_type == FrameKind::standard) {
      limit = h.block_size_max;
    }
    // Three bytes in per call: no frame arrives whole, so none is decoded
    // in one pass.
    const Outcome windowed = stream_in_chunks(item.frame, item.dict, 3, 1);
    // Rooms just below, at and just above the block limit catch an off-by-one in the choice of
    // path. If the limit is 0, limit - 1 wraps to a huge value; the second half of the next
    // condition catches it before it becomes a buffer size.
    for (std::size_t room : {limit - 1, limit, limit + 1, std::size_t{1} << 18}) {
      if (room == 0 || room > (std::size_t{1} << 18)) continue;  // a frame whose blocks hold nothing
      const Outcome direct = stream_in_chunks(item.frame, item.dict, 3, room);
      EXPECT_EQ(direct, windowed) << room << ": " << describe(direct) << " against " << describe(windowed);
    }
  }
  // A single block bypasses the window buffer only when its output fits.
  const Bytes frame = encode(one_block, 0, nullptr);
  bool buffered = false;
  EXPECT_EQ(stream_in_chunks(frame, std::nullopt, 4096, one_block.size(), &buffered).content, one_block);
  EXPECT_FALSE(buffered);
  // One byte less than the content is enough to send the block through the window buffer, and the
  // content must not change.
  EXPECT_EQ(stream_in_chunks(frame, std::nullopt, 4096, one_block.size() - 1, &buffered).content, one_block);
  EXPECT_TRUE(buffered);
}

// The checksum covers every byte however it leaves the decoder: copied out
// of the window buffer in small or large pieces, the last block straight
// into a roomy output, or all of it into a stable output. A damaged
// checksum is caught in each case, and an intact one passes.
TEST(Streaming, ChecksumOverEveryOutputPath) {
  const Bytes prose = corpus()[0];
  BRISK_Compressor* z = BRISK_createCompressor();
  BRISK_Compressor_setParameter(z, BRISK_cParameter::checksum_flag, 1);
  // A 4 KiB window against 300,000 bytes of prose makes the window buffer wrap many times.
  BRISK_Compressor_setParameter(z, BRISK_cParameter::window_log, 12);
  Bytes frame(BRISK_compressBound(prose.size()));
  const std::size_t n = BRISK_compress2(z, frame.data(), frame.size(), prose.data(), prose.size());
  BRISK_freeCompressor(z);
  // Must come before the resize: an error is encoded as a size, and resizing to it would ask for
  // an enormous buffer.
  ASSERT_FALSE(BRISK_isError(n));
  frame.resize(n);
  Bytes damaged = frame;
  // The last four bytes are the checksum, so flipping one bit here leaves the content correct and
  // the error must come from the check itself.
  damaged.back() ^= 0x40;
  std::mt19937 rng(108);
  for (std::size_t out_room : {std::size_t{1}, std::size_t{333}, std::size_t{4096}, std::size_t{1} << 18}) {
    SCOPED_TRACE(out_room);
    EXPECT_TRUE(stream_in_chunks(frame, std::nullopt, 4096, out_room).content == prose);
    EXPECT_EQ(stream_in_chunks(damaged, std::nullopt, 4096, out_room).error, ErrorCode::checksum_mismatch);
  }
  EXPECT_TRUE(decode_streaming(frame, std::nullopt, rng, 1 << 12, true).content == prose);
  EXPECT_EQ(decode_streaming(damaged, std::nullopt, rng, 1 << 12, true).error, ErrorCode::checksum_mismatch);
}

// Small windows wrap the window buffer every few blocks: matches reaching
// back into the part before the wrap, wholly or partly, are copied from it
// whether or not its end leaves a wide-copy margin in the buffer. A period
// just under the window makes nearly every match one such.
TEST(Streaming, MatchesAcrossTheWrappedWindowBuffer) {
  std::mt19937 rng(9);
  Bytes period(1000);
  for (auto& b : period) b = static_cast<std::uint8_t>(rng());
  Bytes repeated;
  while (repeated.size() < 300000) repeated.insert(repeated.end(), period.begin(), period.end());
  const Bytes prose = corpus()[0];
  // The cast gives both list elements the type const Bytes*; without it the braced list has two
  // pointer types and its type cannot be deduced.
  for (const Bytes* data : {static_cast<const Bytes*>(&repeated), &prose}) {
    // With log 10 the window is 1,024 bytes, so a match one 1,000-byte period back fits and one
    // two periods back does not. Logs 11 and 13 leave room for 2 and 8 periods.
    for (int window_log : {10, 11, 13}) {
      BRISK_Compressor* z = BRISK_createCompressor();
      BRISK_Compressor_setParameter(z, BRISK_cParameter::window_log, window_log);
      Bytes f(BRISK_compressBound(data->size()));
      const std::size_t n = BRISK_compress2(z, f.data(), f.size(), data->data(), data->size());
      BRISK_freeCompressor(z);
      ASSERT_FALSE(BRISK_isError(n));
      f.resize(n);
      for (std::size_t out_room : {std::size_t{1}, std::size_t{4096}}) {
        SCOPED_TRACE(testing::Message() << window_log << " " << out_room);
        const Outcome o = stream_in_chunks(f, std::nullopt, 4096, out_room);
        EXPECT_TRUE(o.content == *data) << describe(o);
      }
    }
  }
}

TEST(Streaming, WindowLimitNoProgressHeldBackByteAndStableOutput) {
  FrameOptions o;
  o.single_segment = false;
  o.window_descriptor = 0x08;  // 2 KiB
  o.content_size = 100;
  o.fcs_bytes = 4;
  const Bytes f = cat({frame_header(o), raw_block(Bytes(100, 'w'), true)});
  Bytes out(200);
  {
    Ctx c;
    ASSERT_EQ(BRISK_Decompressor_setMaxWindowSize(c.p, 1024), 0u);
    OutBuffer ob{out.data(), 50, 0};
    InBuffer ib{f.data(), f.size(), 0};
    // The 2 KiB window exceeds the 1,024-byte limit, and 50 bytes of room for 100 bytes of content
    // mean that internal buffers are needed, so the limit applies.
    EXPECT_EQ(code_of(BRISK_decompressStream(c.p, &ob, &ib)), ErrorCode::frame_requires_too_much_memory);
    // The reset clears the failed session and leaves the limit in place. The same frame then
    // passes because it is decoded in one call into the caller's memory, where no window buffer is
    // set up.
    BRISK_Decompressor_reset(c.p, ResetScope::session_only);
    ob = OutBuffer{out.data(), out.size(), 0};
    ib = InBuffer{f.data(), f.size(), 0};
    EXPECT_EQ(BRISK_decompressStream(c.p, &ob, &ib), 0u);  // whole frame, room for it
  }
  {
    Ctx c;
    OutBuffer ob{out.data(), out.size(), 0};
    // 20 bytes are the 10-byte header, the 3-byte block header and 7 of the block's 100 bytes, so
    // the decoder is left waiting for input.
    InBuffer ib{f.data(), 20, 0};
    BRISK_decompressStream(c.p, &ob, &ib);
    std::size_t r = 0;
    // A few calls without progress are tolerated. Sixteen are enough to reach the error, which
    // callers can rely on to end a loop that would otherwise spin.
    for (int i = 0; i < 16; ++i) r = BRISK_decompressStream(c.p, &ob, &ib);
    EXPECT_EQ(code_of(r), ErrorCode::no_progress_input_empty);
  }
  {
    // Output pending at the frame's end: one input byte is held back.
    Ctx c;
    OutBuffer ob{out.data(), 60, 0};
    InBuffer ib{f.data(), 20, 0};
    BRISK_decompressStream(c.p, &ob, &ib);
    ib.size = f.size();
    EXPECT_EQ(BRISK_decompressStream(c.p, &ob, &ib), 1u);
    // Holding back the byte keeps input unread while 40 of the 100 bytes wait for room, so a
    // caller that loops until its input is used up calls again and receives them.
    EXPECT_EQ(ib.pos, f.size() - 1);
    ob.size = 200;
    EXPECT_EQ(BRISK_decompressStream(c.p, &ob, &ib), 0u);
    EXPECT_EQ(ib.pos, f.size());
    EXPECT_EQ(ob.pos, 100u);
    // No room is left at all, and a new frame is started on the same context, so this time the
    // stall is blamed on the output.
    ob.size = ob.pos;
    ib = InBuffer{f.data(), 20, 0};
    BRISK_decompressStream(c.p, &ob, &ib);
    std::size_t r = 0;
    for (int i = 0; i < 16; ++i) r = BRISK_decompressStream(c.p, &ob, &ib);
    EXPECT_EQ(code_of(r), ErrorCode::no_progress_dst_full);
  }
  {
    Ctx c;
    // Mode 1 promises a stable output: the caller passes the same buffer at the position the
    // decoder left. Moving pos by hand, as below, breaks the promise and is refused.
    BRISK_Decompressor_setParameter(c.p, BRISK_dParam::out_buffer_mode, 1);
    OutBuffer ob{out.data(), out.size(), 0};
    InBuffer ib{f.data(), 20, 0};
    BRISK_decompressStream(c.p, &ob, &ib);
    ob.pos = 1;
    EXPECT_EQ(code_of(BRISK_decompressStream(c.p, &ob, &ib)), ErrorCode::dst_buffer_wrong);
    BRISK_Decompressor_reset(c.p, ResetScope::session_only);
    ob.pos = 0;
    ib = InBuffer{f.data(), f.size(), 0};
    // In this mode the output must hold the whole declared content from the start; 99 bytes for
    // 100 fail even though the entire frame is supplied.
    OutBuffer small{out.data(), 99, 0};
    EXPECT_EQ(code_of(BRISK_decompressStream(c.p, &small, &ib)), ErrorCode::dst_size_too_small);
  }
}

// A full dictionary: tables for weights 4 3 2 0 1 and flat sequence tables.
DictParts dict_parts(std::uint32_t id, std::uint32_t rep1, std::size_t content) {
  DictParts p;
  p.id = id;
  // A weight w counts 2^(w-1): 8 + 4 + 2 + 0 + 1 = 15. The last symbol's weight is not stored but
  // follows from filling up to 16, so symbol 5 gets weight 1. Symbol 3 has weight 0 and therefore
  // no code.
  p.huffman_weights = {4, 3, 2, 0, 1};
  // Counts must add up to the table size 2^5 = 32: 8 × 4 here and 32 × 1 for the other two tables.
  p.of_counts = std::vector<int>(8, 4);
  p.of_log = 5;
  p.ml_counts = std::vector<int>(32, 1);
  p.ml_log = 5;
  p.ll_counts = std::vector<int>(32, 1);
  p.ll_log = 5;
  // The first repeat offset is left to the caller because it must not exceed the content length;
  // the tests use it to step over that limit. The other two are 1 and fit any content that is not
  // empty.
  p.rep[0] = rep1;
  p.rep[1] = 1;
  p.rep[2] = 1;
  p.content = Bytes(content, 'D');
  return p;
}

// A frame naming `id` whose match copies `n` bytes from the dictionary's end.
Bytes dict_frame(std::uint32_t id, std::uint32_t n) {
  FrameOptions o;
  o.content_size = n;
  o.dict_id = id;
  // The sequence has no literals, and the offset value n + 3 means distance n. The match thus
  // starts n bytes before the dictionary's end and stops exactly there, so n must not exceed the
  // dictionary's content. An id of 0 names no dictionary.
  return cat({frame_header(o), compressed_block(cat({raw_literals({}), sequences_section({Seq{0, n, n + 3}}, {}, {}, {})}), true)});
}

TEST(Dictionaries, FormatChecksAndKinds) {
  // Begins with the dictionary magic number but is one byte too short for the 4-byte ID after it.
  // By default it is taken as raw content with ID 0; where a full dictionary is demanded, creation
  // fails instead.
  const Bytes seven = hex("37 A4 30 EC 01 02 03");
  DecompDict* raw = BRISK_createDecompDict(seven.data(), seven.size());
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(BRISK_getDictID_fromDecompDict(raw), 0u);
  BRISK_freeDecompDict(raw);
  EXPECT_EQ(BRISK_createDecompDict_advanced(seven.data(), seven.size(), DictStorage::by_copy,
                                            DictKind::full_dictionary, AllocatorHooks{}),
            nullptr);
  // A repeat offset of 20 into 20 bytes of content is the largest allowed; 21 below is one too
  // many.
  const Bytes at_limit = dictionary(dict_parts(9, 20, 20));
  DecompDict* ok = BRISK_createDecompDict(at_limit.data(), at_limit.size());
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(BRISK_getDictID_fromDecompDict(ok), 9u);
  EXPECT_EQ(BRISK_getDictID_fromDict(at_limit.data(), at_limit.size()), 9u);
  BRISK_freeDecompDict(ok);
  const Bytes above = dictionary(dict_parts(9, 21, 20));
  EXPECT_EQ(BRISK_createDecompDict(above.data(), above.size()), nullptr);
  Ctx c;
  // A corrupt dictionary is reported as corrupt.
  EXPECT_EQ(code_of(BRISK_Decompressor_loadDictionary(c.p, above.data(), above.size())), ErrorCode::dictionary_corrupted);
  Bytes out(64);
  // The frame itself needs no dictionary, so the error shows that the dictionary is checked
  // regardless.
  EXPECT_EQ(code_of(BRISK_decompress_usingDict(c.p, out.data(), out.size(), kHello.data(), kHello.size(), above.data(),
                                               above.size())),
            ErrorCode::dictionary_corrupted);
}

TEST(Dictionaries, RawContentIdsAndPrefixes) {
  const Bytes content(100, 'r');
  DecompDict* raw = BRISK_createDecompDict(content.data(), content.size());
  Ctx c;
  Bytes out(64);
  const Bytes names5 = dict_frame(5, 10);
  // Raw content has ID 0, and a frame that names ID 5 does not accept it. A frame with ID 0 makes
  // no demand, so the next decode works with the same dictionary.
  EXPECT_EQ(code_of(BRISK_decompress_usingDecompDict(c.p, out.data(), out.size(), names5.data(), names5.size(), raw)),
            ErrorCode::dictionary_mismatch);
  const Bytes names0 = dict_frame(0, 10);
  EXPECT_EQ(BRISK_decompress_usingDecompDict(c.p, out.data(), out.size(), names0.data(), names0.size(), raw), 10u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 10), Bytes(10, 'r'));
  // A prefix serves the next frame only.
  ASSERT_EQ(BRISK_Decompressor_refPrefix(c.p, content.data(), content.size()), 0u);
  EXPECT_EQ(BRISK_decompressWithDecompressor(c.p, out.data(), out.size(), names0.data(), names0.size()), 10u);
  // The prefix is used up, so the match reaches 10 bytes back with no history behind it and is
  // reported as corrupt data.
  EXPECT_EQ(code_of(BRISK_decompressWithDecompressor(c.p, out.data(), out.size(), names0.data(), names0.size())),
            ErrorCode::data_corruption);
  EXPECT_EQ(c.p->local_decomp_dict, nullptr);
  BRISK_freeDecompDict(raw);
}

TEST(Dictionaries, SetChoosesByExactIdGrowsAndEmptiesOnReset) {
  std::vector<Bytes> buffers;
  std::vector<DecompDict*> dicts;
  for (std::uint32_t id = 1; id <= 20; ++id) {
    DictParts p = dict_parts(id, 4, 40);
    // Fills each dictionary with its own letter, 'B' for ID 1 up to 'U' for ID 20, so the decoded
    // bytes show which one was chosen.
    p.content = Bytes(40, static_cast<std::uint8_t>('A' + id));
    buffers.push_back(dictionary(p));
    dicts.push_back(BRISK_createDecompDict(buffers.back().data(), buffers.back().size()));
  }
  Ctx c;
  ASSERT_EQ(BRISK_Decompressor_setParameter(c.p, BRISK_dParam::multiple_decomp_dicts, 1), 0u);
  for (std::size_t i = 0; i < dicts.size(); ++i) {
    ASSERT_EQ(BRISK_Decompressor_refDecompDict(c.p, dicts[i]), 0u);
    // The table starts with 64 slots and doubles when the 17th dictionary goes in, which keeps it
    // at most a quarter full here.
    EXPECT_EQ(c.p->decomp_dict_set->slot_count, i < 16 ? 64u : 128u) << i;
  }
  std::mt19937 rng(1);
  // ID 17 is the one that triggers the growth, 1 and 3 were stored before it and 20 after, so the
  // lookups cover entries that were moved as well as new ones.
  for (std::uint32_t id : {3u, 17u, 20u, 1u}) {
    const Bytes f = dict_frame(id, 12);
    Bytes out(12);
    OutBuffer ob{out.data(), out.size(), 0};
    InBuffer ib{f.data(), f.size(), 0};
    ASSERT_EQ(BRISK_decompressStream(c.p, &ob, &ib), 0u) << id;
    EXPECT_EQ(out, Bytes(12, static_cast<std::uint8_t>('A' + id)));
    Bytes one(12);
    ASSERT_EQ(BRISK_decompressWithDecompressor(c.p, one.data(), one.size(), f.data(), f.size()), 12u);
    EXPECT_EQ(one, out);
  }
  // A raw-content DecompDict (id 0) never serves a frame naming id 99.
  const Bytes raw_content(40, 'z');
  DecompDict* raw = BRISK_createDecompDict(raw_content.data(), raw_content.size());
  ASSERT_EQ(BRISK_Decompressor_refDecompDict(c.p, raw), 0u);
  const Bytes f99 = dict_frame(99, 12);
  Bytes out(12);
  EXPECT_EQ(code_of(BRISK_decompressWithDecompressor(c.p, out.data(), out.size(), f99.data(), f99.size())),
            ErrorCode::dictionary_mismatch);
  // Same id again replaces the entry.
  const std::size_t entries = c.p->decomp_dict_set->entry_count;
  ASSERT_EQ(BRISK_Decompressor_refDecompDict(c.p, dicts[4]), 0u);
  EXPECT_EQ(c.p->decomp_dict_set->entry_count, entries);
  ASSERT_EQ(BRISK_Decompressor_reset(c.p, ResetScope::session_and_parameters), 0u);
  EXPECT_EQ(c.p->decomp_dict_set->entry_count, 0u);
  // The set refers to the dictionaries without owning them, so the test frees them, after the
  // reset has emptied the set.
  for (DecompDict* d : dicts) BRISK_freeDecompDict(d);
  BRISK_freeDecompDict(raw);
}

TEST(Contexts, CopyOwnsItsTablesAndStaticContexts) {
  // Block 1 builds a Huffman table in the context; block 2 reuses it.
  const std::vector<int> w = {4, 3, 2, 0, 1};
  const HuffmanCode code = huffman_from_weights(w);
  Bytes lits;
  // Cycles through the five symbols that have a code. Symbol 3 is left out because its weight is
  // 0.
  for (int i = 0; i < 300; ++i) lits.push_back(static_cast<std::uint8_t>("\0\1\2\4\5"[i % 5]));
  FrameOptions o;
  o.content_size = 600;
  const Bytes b1 = compressed_block(cat({huffman_literals(code, huffman_raw_description(w), lits, 4), hex("00")}), false);
  // The empty description means that the block brings no table of its own and depends on the one
  // left by block 1. The 00 byte states zero sequences, so each block yields just its 300
  // literals.
  const Bytes b2 = compressed_block(cat({huffman_literals(code, {}, lits, 4), hex("00")}), true);
  const Bytes f = cat({frame_header(o), b1, b2});
  BRISK_Decompressor* a = BRISK_createDecompressor();
  BRISK_decompressBegin(a);
  Bytes out(600);
  std::size_t ip = 0;
  std::size_t op = 0;
  // Stops exactly at the second block's header. The decoder's own step sizes end at block borders,
  // so ip cannot overshoot it.
  while (ip < f.size() - b2.size()) {
    const std::size_t n = BRISK_nextSrcSizeToDecompress(a);
    const std::size_t r = BRISK_decompressContinue(a, out.data() + op, out.size() - op, f.data() + ip, n);
    ASSERT_EQ(BRISK_isError(r), 0u);
    ip += n;
    op += r;
  }
  Ctx b;
  BRISK_copyDecompressor(b.p, a);
  EXPECT_EQ(b.p->huf_table_ref, b.p->entropy.huf_table);
  // Freed before block 2 is decoded: had the copy kept a pointer into the first context, the next
  // literals would be read through freed memory.
  BRISK_freeDecompressor(a);
  while (BRISK_nextSrcSizeToDecompress(b.p) != 0) {
    const std::size_t n = BRISK_nextSrcSizeToDecompress(b.p);
    const std::size_t r = BRISK_decompressContinue(b.p, out.data() + op, out.size() - op, f.data() + ip, n);
    ASSERT_EQ(BRISK_isError(r), 0u) << BRISK_getErrorName(r);
    ip += n;
    op += r;
  }
  EXPECT_EQ(out, cat({lits, lits}));

  // Memory aligned to 8 bytes and not to 16 is enough for a context.
  alignas(16) static std::uint8_t storage[(1 << 19) + 8];
  // Eight bytes into a 16-aligned array is always a multiple of 8 and never of 16. One byte
  // further, as tried next, breaks the 8-byte alignment and is refused.
  std::uint8_t* const space = storage + 8;
  const std::size_t space_size = sizeof storage - 8;
  EXPECT_EQ(BRISK_initStaticDecompressor(space + 1, space_size - 1), nullptr);
  BRISK_Decompressor* s = BRISK_initStaticDecompressor(space, space_size);
  ASSERT_NE(s, nullptr);
  // The context lives in memory it does not own, so freeing it is an error; for the same reason it
  // is not wrapped in Ctx.
  EXPECT_EQ(code_of(BRISK_freeDecompressor(s)), ErrorCode::memory_allocation);
  EXPECT_EQ(code_of(BRISK_Decompressor_setParameter(s, BRISK_dParam::multiple_decomp_dicts, 1)),
            ErrorCode::unsupported_parameter);
  std::mt19937 rng(3);
  const Bytes data = corpus()[1];
  const Bytes frame = compress(data.data(), 100000);
  Bytes got;
  std::size_t pos = 0;
  std::size_t r = 1;
  // No call limit is needed: a decoder that stalls ends with a no-progress error, and the ASSERT
  // then leaves the test.
  while (!(pos == frame.size() && r == 0)) {
    Bytes piece(4096);
    OutBuffer ob{piece.data(), piece.size(), 0};
    InBuffer ib{frame.data(), std::min(frame.size(), pos + 4096), pos};
    r = BRISK_decompressStream(s, &ob, &ib);
    ASSERT_EQ(BRISK_isError(r), 0u) << BRISK_getErrorName(r);
    pos = ib.pos;
    got.insert(got.end(), piece.begin(), piece.begin() + static_cast<long>(ob.pos));
  }
  EXPECT_EQ(got, Bytes(data.begin(), data.begin() + 100000));
  // Enough for the context and 64 bytes more, so setup succeeds but the stream buffers do not fit.
  // The failure appears at the first call that needs them, as 10 bytes of output and part of a
  // frame rule out decoding without buffers.
  alignas(8) static std::uint8_t tiny[sizeof(BRISK_Decompressor) + 64];
  BRISK_Decompressor* t = BRISK_initStaticDecompressor(tiny, sizeof tiny);
  OutBuffer ob{out.data(), 10, 0};
  InBuffer ib{frame.data(), 100, 0};
  EXPECT_EQ(code_of(BRISK_decompressStream(t, &ob, &ib)), ErrorCode::memory_allocation);
}

TEST(Contexts, AllocatorHooksAreUsed) {
  struct Counter {
    int live = 0;
  } counter;
  AllocatorHooks hooks{
      [](void* opaque, std::size_t n) {
        static_cast<Counter*>(opaque)->live++;
        return std::malloc(n);
      },
      [](void* opaque, void* p) {
        static_cast<Counter*>(opaque)->live--;
        std::free(p);
      },
      &counter};
  // An allocation hook without its matching free hook is refused, since the memory could not be
  // returned to where it came from.
  EXPECT_EQ(BRISK_createDecompressor_advanced(AllocatorHooks{hooks.allocate, nullptr, nullptr}), nullptr);
  BRISK_Decompressor* c = BRISK_createDecompressor_advanced(hooks);
  const Bytes data = corpus()[0];
  const Bytes frame = compress(data.data(), 50000);
  // Much less than the 50,000 bytes of content, which forces the decoder to allocate stream
  // buffers through the hooks in addition to the context itself.
  Bytes out(1000);
  OutBuffer ob{out.data(), out.size(), 0};
  InBuffer ib{frame.data(), frame.size(), 0};
  BRISK_decompressStream(c, &ob, &ib);
  EXPECT_GE(counter.live, 2);
  EXPECT_GT(BRISK_sizeof_Decompressor(c), BRISK_estimateDecompressorSize());
  BRISK_freeDecompressor(c);
  // Each allocation made through the hooks must have been returned through them, the context's own
  // memory included.
  EXPECT_EQ(counter.live, 0);
}

}  // namespace
}  // namespace brisk_test
