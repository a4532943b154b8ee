// Streaming compression: random chunk sizes and directives, the one-call
// equivalences, stable-input deferral, the exactly-one-block pledge, and
// errors that must leave nothing half-done.
#include <gtest/gtest.h>

#include <random>

#include "brisk/brisk.h"
#include "brisk/brisk_compress.h"
#include "compress_corpus.h"
#include "compress_lint.h"

namespace {

using namespace brisk;
using Bytes = std::vector<std::uint8_t>;

// Drives the streaming encoder through its step, init, flush and end calls, then decodes what came
// out and in several tests lints it too. The broad sweeps go through stream_compress, which cuts
// the input into random chunks, picks a directive for each and gives the output only a little room
// at a time; the generators have fixed seeds, so a failing run repeats. The other tests make their
// calls by hand, because they check return values and buffer positions between steps. A decoding
// error is recorded as a failure and gives an empty result.
Bytes decode(const Bytes& frame, std::size_t expected) {
  Bytes out(expected + 16);
  const std::size_t n = BRISK_decompress(out.data(), out.size(), frame.data(), frame.size());
  if (BRISK_isError(n)) {
    ADD_FAILURE() << BRISK_getErrorName(n);
    return {};
  }
  out.resize(n);
  return out;
}

// Limits for the random draws: an input chunk has 0 to max_in_chunk bytes, and each step gets 1 to
// max_out_chunk bytes of new output room. max_out_chunk is used as a modulus and must not be 0.
struct StreamPlan {
  std::size_t max_in_chunk;
  std::size_t max_out_chunk;
  bool with_flushes;
};

// Feeds `src` in random pieces with random output room; ends the frame.
Bytes stream_compress(BRISK_CompStream* z, const Bytes& src, std::mt19937& rng, const StreamPlan& plan) {
  Bytes out(BRISK_compressBound(src.size()) + 1024);
  // The size starts at 0 because each step sets its own limit just before the call.
  OutBuffer ob{out.data(), 0, 0};
  std::size_t pos = 0;
  while (true) {
    // The + 1 makes the maximum itself reachable. Empty chunks occur as well, both by chance and
    // once pos has reached the end of src.
    const std::size_t chunk = std::min<std::size_t>(src.size() - pos, rng() % (plan.max_in_chunk + 1));
    InBuffer ib{src.data() + pos, chunk, 0};
    // Once a chunk reaches the end of src, end is drawn two times in three. Otherwise the loop
    // goes round again with an empty chunk, so end arrives sometimes with input and sometimes
    // without.
    const bool last = pos + chunk == src.size() && rng() % 3 != 0;
    const StreamDirective d = last ? StreamDirective::end
                              : plan.with_flushes && rng() % 4 == 0 ? StreamDirective::flush
                                                                     : StreamDirective::continue_frame;
    std::size_t r = 0;
    // The same directive is repeated until it is finished. A continue is finished when its input
    // is taken, whatever r says; flush and end also need r to be 0, meaning that no output is left
    // to write. On leaving, the whole chunk has been taken, so pos can advance by all of it.
    do {
      // With ob.pos at 50 and a max_out_chunk of 7, the limit lands between 51 and 57. The encoder
      // therefore has to stop in the middle of its output and resume there on the next step.
      ob.size = std::min(out.size(), ob.pos + 1 + rng() % plan.max_out_chunk);
      r = BRISK_streamCompressStep(z, &ob, &ib, d);
      if (BRISK_isError(r)) {
        ADD_FAILURE() << BRISK_getErrorName(r);
        return {};
      }
    } while (ib.pos < ib.size || (d != StreamDirective::continue_frame && r != 0));
    pos += chunk;
    if (d == StreamDirective::end) break;
  }
  out.resize(ob.pos);
  return out;
}

TEST(CompressStream, RandomChunksAndDirectivesRoundTrip) {
  // The first plan feeds at most one byte at a time into at most seven bytes of room. The third
  // allows chunks larger than a 131072 byte block, so one call can span blocks.
  const StreamPlan plans[] = {{1, 7, true}, {4096, 100, true}, {200000, 200000, false}, {70000, 3000, true}};
  std::mt19937 rng(1234);
  auto items = brisk_test::generated_corpus(400000);
  items.push_back({"local corpus", brisk_test::local_corpus(QLIX_SOURCE_DIR, 1 << 20)});
  for (const auto& item : items) {
    for (int level : {-5, -1, 1, 3}) {
      for (const StreamPlan& plan : plans) {
        if (plan.max_in_chunk == 1 && item.data.size() > 20000) continue;  // byte steps only on small inputs
        SCOPED_TRACE(item.name + " level " + std::to_string(level) + " chunks " +
                     std::to_string(plan.max_in_chunk));
        BRISK_CompStream* z = BRISK_createCompStream();
        // On success the call returns the value it set. A size_t cannot carry a negative level, so
        // 0 is expected for those.
        ASSERT_EQ(BRISK_Compressor_setParameter(z, BRISK_cParameter::compression_level, level),
                  static_cast<std::size_t>(std::max(level, 0)));
        BRISK_Compressor_setParameter(z, BRISK_cParameter::checksum_flag, 1);
        const Bytes frame = stream_compress(z, item.data, rng, plan);
        EXPECT_EQ(decode(frame, item.data.size()), item.data);
        brisk_test::LintExpectation expect;
        expect.content_size = item.data.size();
        // Whether the size is in the header depends on the random draws: it can be known at the
        // start only if the first step is an end with the whole input. The linter therefore
        // accepts both forms.
        expect.content_size_optional = true;
        // Looked up with size 0, not the item's size, because a frame begun by a continue call
        // does not know its size.
        expect.strategy = BRISK_getCParams(level, 0, 0).strategy;
        expect.checksum = true;
        EXPECT_EQ(brisk_test::lint_frame(frame, expect), "");
        // The same context serves a second frame.
        const Bytes again = stream_compress(z, item.data, rng, plan);
        EXPECT_EQ(decode(again, item.data.size()), item.data);
        BRISK_freeCompStream(z);
      }
    }
  }
}

TEST(CompressStream, SmallWindowsWrapTheInputBuffer) {
  // The input buffer holds one window and one block: with a small window it
  // restarts at its beginning many times within a frame.
  std::mt19937 rng(99);
  auto items = brisk_test::generated_corpus(300000);
  items.push_back({"local corpus", brisk_test::local_corpus(QLIX_SOURCE_DIR, 600000)});
  for (const auto& item : items) {
    // Windows of 1 KiB, 4 KiB and 128 KiB. Chunks of up to 30000 bytes are many times larger than
    // the first two.
    for (int window_log : {10, 12, 17}) {
      for (int level : {-3, 1, 3}) {
        SCOPED_TRACE(item.name + " window " + std::to_string(window_log) + " level " + std::to_string(level));
        BRISK_CompStream* z = BRISK_createCompStream();
        BRISK_Compressor_setParameter(z, BRISK_cParameter::compression_level, level);
        ASSERT_EQ(BRISK_Compressor_setParameter(z, BRISK_cParameter::window_log, window_log),
                  static_cast<std::size_t>(window_log));
        const Bytes frame = stream_compress(z, item.data, rng, {30000, 50000, true});
        EXPECT_EQ(decode(frame, item.data.size()), item.data);
        brisk_test::LintExpectation expect;
        expect.content_size = item.data.size();
        expect.content_size_optional = true;
        expect.strategy = BRISK_getCParams(level, 0, 0).strategy;
        EXPECT_EQ(brisk_test::lint_frame(frame, expect), "");
        if (!item.data.empty()) {
          brisk::FrameHeader fh{};
          ASSERT_EQ(BRISK_getFrameHeader(&fh, frame.data(), frame.size()), 0u);
          // This is an upper limit, not an equality: a window log of 10 allows at most 1024 bytes.
          EXPECT_LE(fh.window_size, std::uint64_t{1} << window_log);
        }
        BRISK_freeCompStream(z);
      }
    }
  }
}

TEST(CompressStream, Compress2EqualsOneEndCallAndLints) {
  for (const auto& item : brisk_test::generated_corpus(300000)) {
    for (int level : {-7, 1, 3, 19}) {
      SCOPED_TRACE(item.name + " level " + std::to_string(level));
      // Two separate contexts with the same level, so neither frame can depend on state the other
      // left behind.
      BRISK_Compressor* a = BRISK_createCompressor();
      BRISK_Compressor* b = BRISK_createCompressor();
      BRISK_Compressor_setParameter(a, BRISK_cParameter::compression_level, level);
      BRISK_Compressor_setParameter(b, BRISK_cParameter::compression_level, level);
      Bytes x(BRISK_compressBound(item.data.size()));
      const std::size_t nx = BRISK_compress2(a, x.data(), x.size(), item.data.data(), item.data.size());
      ASSERT_FALSE(BRISK_isError(nx)) << BRISK_getErrorName(nx);
      x.resize(nx);
      Bytes y(BRISK_compressBound(item.data.size()));
      OutBuffer ob{y.data(), y.size(), 0};
      InBuffer ib{item.data.data(), item.data.size(), 0};
      // The output has room for the compression bound, so one end call must finish the frame. A
      // result other than 0 would mean pending output or an error.
      EXPECT_EQ(BRISK_streamCompressStep(b, &ob, &ib, StreamDirective::end), 0u);
      y.resize(ob.pos);
      EXPECT_EQ(x, y);
      // The one-shot call of the same level writes the same frame too.
      Bytes w(BRISK_compressBound(item.data.size()));
      w.resize(BRISK_compress(w.data(), w.size(), item.data.data(), item.data.size(), level));
      EXPECT_EQ(w, x);
      brisk_test::LintExpectation expect;
      expect.content_size = item.data.size();
      // The real size is used here, since the first call already brings all the input together
      // with end.
      expect.window_log = BRISK_getCParams(level, item.data.size(), 0).window_log;
      expect.strategy = BRISK_getCParams(level, item.data.size(), 0).strategy;
      EXPECT_EQ(brisk_test::lint_frame(x, expect), "");
      BRISK_freeCompressor(a);
      BRISK_freeCompressor(b);
    }
  }
}

TEST(CompressStream, UnknownSizeFramesCarryAWindowAndNoSize) {
  const Bytes src = brisk_test::text_like(300000, 17);
  BRISK_CompStream* z = BRISK_createCompStream();
  BRISK_Compressor_setParameter(z, BRISK_cParameter::compression_level, 1);
  std::mt19937 rng(5);
  // Chunks of at most 10000 bytes cannot cover the 300000 byte source in the first step, so the
  // frame has to begin with a continue.
  const Bytes frame = stream_compress(z, src, rng, {10000, 1 << 20, false});
  brisk_test::LintExpectation expect;
  expect.content_size_written = false;
  expect.window_log = BRISK_getCParams(1, 0, 0).window_log;
  expect.strategy = 1;
  // The frame's size is only known when end arrives with all remaining input,
  // so a frame begun by continue calls has no size field.
  const std::string finding = brisk_test::lint_frame(frame, expect);
  // expect.content_size was never set, so the linter may object to the decoded size and to nothing
  // else. The decode below checks the length and the bytes instead.
  EXPECT_TRUE(finding.empty() || finding == "decoded size differs") << finding;
  EXPECT_EQ(decode(frame, src.size()), src);
  BRISK_freeCompStream(z);
}

TEST(CompressStream, ExactlyOnePledgedBlockWaitsForEnd) {
  const Bytes src = brisk_test::text_like(131072, 3);
  BRISK_CompStream* z = BRISK_createCompStream();
  // The pledge of 131072 bytes is exactly one full block, the case in which the encoder has a
  // complete block before it has seen end.
  ASSERT_EQ(BRISK_initCompStream_srcSize(z, 1, src.size()), 0u);
  Bytes out(BRISK_compressBound(src.size()) + 64);
  OutBuffer ob{out.data(), out.size(), 0};
  InBuffer ib{src.data(), src.size(), 0};
  // All input must be taken but nothing written. A block sent now would not be marked as the last,
  // and end would have to add an empty block to close the frame.
  BRISK_compressStream(z, &ob, &ib);
  EXPECT_EQ(ib.pos, src.size());
  EXPECT_EQ(ob.pos, 0u) << "a block was written before end";
  EXPECT_EQ(BRISK_endStream(z, &ob), 0u);
  out.resize(ob.pos);
  // One block, the last, and no empty block after it.
  brisk::FrameHeader fh{};
  ASSERT_EQ(BRISK_getFrameHeader(&fh, out.data(), out.size()), 0u);
  // The block header is three bytes, lowest first, and its bit 0 marks the last block. Bytes 1D 02
  // 00, for example, give 0x00021D, which is odd and so marks the last one.
  const std::uint32_t block = out[fh.header_size] | (out[fh.header_size + 1] << 8) | (out[fh.header_size + 2] << 16);
  EXPECT_EQ(block & 1, 1u);
  EXPECT_EQ(decode(out, src.size()), src);
  BRISK_freeCompStream(z);
}

TEST(CompressStream, FlushWritesWhatIsBufferedAndNothingWhenEmpty) {
  BRISK_CompStream* z = BRISK_createCompStream();
  BRISK_initCompStream(z, 1);
  const Bytes part = brisk_test::text_like(5000, 8);
  Bytes out(1 << 16);
  OutBuffer ob{out.data(), out.size(), 0};
  InBuffer ib{part.data(), part.size(), 0};
  // 5000 bytes are less than a block, so they are only buffered: the call returns a non-zero value
  // while ob.pos stays 0.
  EXPECT_GT(BRISK_compressStream(z, &ob, &ib), 0u);
  EXPECT_EQ(ob.pos, 0u);
  EXPECT_EQ(BRISK_flushStream(z, &ob), 0u);
  const std::size_t after_flush = ob.pos;
  EXPECT_GT(after_flush, 0u);
  // What was flushed decodes already (streaming decode of a partial frame).
  BRISK_DecompStream* d = BRISK_createDecompStream();
  Bytes got(part.size() + 16);
  OutBuffer dob{got.data(), got.size(), 0};
  // The decoder gets only the bytes flushed so far, with no last block among them, and must still
  // produce all 5000.
  InBuffer dib{out.data(), after_flush, 0};
  ASSERT_FALSE(BRISK_isError(BRISK_decompressStream(d, &dob, &dib)));
  EXPECT_EQ(dob.pos, part.size());
  BRISK_freeDecompStream(d);
  EXPECT_EQ(BRISK_flushStream(z, &ob), 0u);
  EXPECT_EQ(ob.pos, after_flush) << "an empty flush wrote bytes";
  EXPECT_EQ(BRISK_endStream(z, &ob), 0u);
  out.resize(ob.pos);
  EXPECT_EQ(decode(out, part.size()), part);
  BRISK_freeCompStream(z);
}

TEST(CompressStream, StableInputDefersSmallInputAndChecksItsBuffer) {
  const Bytes src = brisk_test::text_like(50000, 4);
  BRISK_CompStream* z = BRISK_createCompStream();
  BRISK_Compressor_setParameter(z, BRISK_cParameter::in_buffer_mode, 1);
  Bytes out(BRISK_compressBound(src.size()));
  OutBuffer ob{out.data(), out.size(), 0};
  // Only the first 20000 of the 50000 bytes are offered at first; the size is raised later on the
  // same buffer.
  InBuffer ib{src.data(), 20000, 0};
  EXPECT_EQ(BRISK_streamCompressStep(z, &ob, &ib, StreamDirective::continue_frame), 6u);
  // The input counts as consumed although no output exists yet, so the caller has to keep these
  // bytes in place until the frame is written.
  EXPECT_EQ(ib.pos, 20000u);
  EXPECT_EQ(ob.pos, 0u);
  // The caller may append behind its data but not move it.
  InBuffer moved{src.data() + 1, 20000, 20000};
  EXPECT_EQ(BRISK_getErrorCode(BRISK_streamCompressStep(z, &ob, &moved, StreamDirective::continue_frame)),
            ErrorCode::stability_condition_not_respected);
  // Pointer and position stay the same and only the end moves, from 20000 to 50000. The refused
  // call before it must not have spoiled the session.
  ib.size = src.size();
  EXPECT_EQ(BRISK_streamCompressStep(z, &ob, &ib, StreamDirective::end), 0u);
  out.resize(ob.pos);
  // Nothing was written before end, so the header could still take the full size of 50000.
  EXPECT_EQ(BRISK_declaredContentSize(out.data(), out.size()), src.size());
  EXPECT_EQ(decode(out, src.size()), src);
  BRISK_freeCompStream(z);
}

TEST(CompressStream, ArgumentAndPledgeErrors) {
  BRISK_CompStream* z = BRISK_createCompStream();
  std::uint8_t buf[256];
  const std::uint8_t src[100] = {};
  // Position 11 lies beyond the size of 10. The input is valid, so the error can only concern the
  // output buffer.
  OutBuffer bad_out{buf, 10, 11};
  InBuffer in{src, 100, 0};
  EXPECT_EQ(BRISK_getErrorCode(BRISK_streamCompressStep(z, &bad_out, &in, StreamDirective::end)),
            ErrorCode::dst_size_too_small);
  OutBuffer out{buf, sizeof buf, 0};
  InBuffer bad_in{src, 100, 101};
  EXPECT_EQ(BRISK_getErrorCode(BRISK_streamCompressStep(z, &out, &bad_in, StreamDirective::end)),
            ErrorCode::src_size_wrong);
  EXPECT_EQ(BRISK_getErrorCode(BRISK_streamCompressStep(z, &out, &in, static_cast<StreamDirective>(3))),
            ErrorCode::parameter_out_of_bound);
  // Pledging 100 bytes and ending after 99: the frame is written, then refused.
  ASSERT_EQ(BRISK_compressBegin_advanced(z, BRISK_getParams(1, 100, 0), 100), 0u);
  EXPECT_EQ(BRISK_getErrorCode(BRISK_compressEnd(z, buf, sizeof buf, src, 99)), ErrorCode::src_size_wrong);
  // More input than pledged is refused too.
  ASSERT_EQ(BRISK_compressBegin_advanced(z, BRISK_getParams(1, 100, 0), 50), 0u);
  EXPECT_EQ(BRISK_getErrorCode(BRISK_compressContinue(z, buf, sizeof buf, src, 51)), ErrorCode::src_size_wrong);
  // The refused frame is still open. Resetting the session drops it before compress2 starts
  // another.
  BRISK_Compressor_reset(z, ResetScope::session_only);
  // A too small destination for compress2 is reported, not truncated output.
  Bytes text = brisk_test::text_like(10000, 1);
  EXPECT_EQ(BRISK_getErrorCode(BRISK_compress2(z, buf, 20, text.data(), text.size())), ErrorCode::dst_size_too_small);
  BRISK_freeCompStream(z);
}

// The stream initialisers, one after another on one context: each begins a
// session of its own, with the dictionary, level and pledge it names, and
// none carries the previous one's dictionary.
TEST(CompressStream, InitialisersSetTheirDictionaryLevelAndPledge) {
  BRISK_CompStream* z = BRISK_createCompStream();
  BRISK_Decompressor* d = BRISK_createDecompressor();
  const Bytes text = brisk_test::text_like(20000, 7);
  // The dictionary is the beginning of the text itself, so a frame made with it has long matches
  // to refer to. That gives meaning to the later checks that a frame decodes without it.
  const Bytes dict(text.begin(), text.begin() + 4000);
  BRISK_CompDict* cd = BRISK_createCompDict(dict.data(), dict.size(), 3);
  ASSERT_NE(cd, nullptr);
  Bytes out(BRISK_compressBound(text.size()) + 64);
  // Sends all input with one end call and returns either the error code or the number of bytes
  // written. Each call overwrites the shared out buffer.
  auto stream_end = [&](const std::uint8_t* src, std::size_t size) {
    OutBuffer ob{out.data(), out.size(), 0};
    InBuffer ib{src, size, 0};
    const std::size_t r = BRISK_streamCompressStep(z, &ob, &ib, StreamDirective::end);
    return BRISK_isError(r) ? r : ob.pos;
  };
  // Reads the first n bytes of out, so it must run before the next stream_end. It expects the
  // whole text back.
  auto decodes_with = [&](std::size_t n, const Bytes* with) {
    Bytes back(text.size() + 16);
    const std::size_t m = BRISK_decompress_usingDict(d, back.data(), back.size(), out.data(), n,
                                                     with ? with->data() : nullptr, with ? with->size() : 0);
    return !BRISK_isError(m) && m == text.size() && std::equal(text.begin(), text.end(), back.begin());
  };

  ASSERT_EQ(BRISK_initCompStream_usingDict(z, dict.data(), dict.size(), 5), 0u);
  std::size_t n = stream_end(text.data(), text.size());
  ASSERT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
  EXPECT_TRUE(decodes_with(n, &dict));
  int level = 0;
  ASSERT_EQ(BRISK_Compressor_getParameter(z, BRISK_cParameter::compression_level, &level), 0u);
  EXPECT_EQ(level, 5);

  // The plain initialiser drops the loaded dictionary: the frame decodes
  // without it.
  ASSERT_EQ(BRISK_initCompStream(z, 2), 0u);
  n = stream_end(text.data(), text.size());
  ASSERT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
  EXPECT_TRUE(decodes_with(n, nullptr));

  ASSERT_EQ(BRISK_initCompStream_usingCompDict(z, cd), 0u);
  n = stream_end(text.data(), text.size());
  ASSERT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
  EXPECT_TRUE(decodes_with(n, &dict));
  // This initialiser must also drop the CompDict referenced just before, which decoding without a
  // dictionary shows.
  ASSERT_EQ(BRISK_initCompStream_srcSize(z, 1, text.size()), 0u);
  n = stream_end(text.data(), text.size());
  ASSERT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
  EXPECT_TRUE(decodes_with(n, nullptr));

  // Explicit parameters: no level; a pledge of 0 is unknown only without
  // the content-size flag, and an empty frame with it.
  FullParams params = BRISK_getParams(4, 0, dict.size());
  params.fparams.content_size_flag = 0;
  ASSERT_EQ(BRISK_initCompStream_advanced(z, dict.data(), dict.size(), params, 0), 0u);
  ASSERT_EQ(BRISK_Compressor_getParameter(z, BRISK_cParameter::compression_level, &level), 0u);
  // The level 1 set by the previous initialiser must not linger once explicit parameters are in
  // force.
  EXPECT_EQ(level, 0);
  n = stream_end(text.data(), text.size());
  ASSERT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
  EXPECT_TRUE(decodes_with(n, &dict));
  params.fparams.content_size_flag = 1;
  ASSERT_EQ(BRISK_initCompStream_advanced(z, dict.data(), dict.size(), params, 0), 0u);
  EXPECT_EQ(BRISK_getErrorCode(stream_end(text.data(), text.size())), ErrorCode::src_size_wrong);
  params.cparams.window_log = 99;
  // The bad window is refused by the initialiser itself, before any input is given.
  EXPECT_EQ(BRISK_getErrorCode(BRISK_initCompStream_advanced(z, nullptr, 0, params, 0)),
            ErrorCode::parameter_out_of_bound);

  // A CompDict with frame parameters and a pledge taken as given.
  ASSERT_EQ(BRISK_initCompStream_usingCompDict_advanced(z, cd, FrameParams{1, 1, 0}, text.size()), 0u);
  n = stream_end(text.data(), text.size());
  ASSERT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
  EXPECT_TRUE(decodes_with(n, &dict));
  ASSERT_EQ(BRISK_initCompStream_usingCompDict_advanced(z, cd, FrameParams{1, 0, 0}, 0), 0u);
  EXPECT_EQ(BRISK_getErrorCode(stream_end(text.data(), text.size())), ErrorCode::src_size_wrong);
  // The session is begun anew after the refusal. With the same pledge of 0, an input of zero bytes
  // is now accepted.
  ASSERT_EQ(BRISK_initCompStream_usingCompDict_advanced(z, cd, FrameParams{1, 0, 0}, 0), 0u);
  n = stream_end(text.data(), 0);
  ASSERT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
  BRISK_freeCompDict(cd);
  BRISK_freeDecompressor(d);
  BRISK_freeCompStream(z);
}

}  // namespace
