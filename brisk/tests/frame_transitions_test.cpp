// How one frame's end reaches the next frame's start on the same context.
// A frame may end in success, in an error of a one-shot call, in an error
// in the middle of a stream, or be left after its first call; the next may
// begin as a one-shot call, a stream with or without a pledge (right or
// wrong), a sequence frame, a frame of worker jobs, or a copy of another
// context. Whatever became of the frame before, the next one starts clean:
// its own pledge, its own dictionary, its own stream state. Every frame is
// decoded (with the dictionary or prefix it was made with) and compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brisk/brisk.h"
#include "brisk/brisk_compress.h"
#include "brisk/brisk_threads.h"
#include "compress_corpus.h"
#include "dict_fixtures.h"

namespace {

using namespace brisk;
using Bytes = std::vector<std::uint8_t>;
using P = BRISK_cParameter;

ErrorCode code_of(std::size_t r) { return BRISK_isError(r) ? BRISK_getErrorCode(r) : ErrorCode::no_error; }

// A frame, or the error that ended it.
struct Made {
  std::size_t error = 0;
  Bytes frame;
  bool ok() const { return !BRISK_isError(error); }
};

// `out` is taken by reference: the call that fills it is the other
// argument, which may be evaluated first.
Made made_of(std::size_t r, Bytes& out) {
  if (BRISK_isError(r)) return Made{r, {}};
  out.resize(r);
  return Made{0, std::move(out)};
}

// `frame` decoded with `dict` (raw content or a full dictionary; empty:
// none); {0xEE} when refused.
Bytes decode(const Bytes& frame, const Bytes& dict, std::size_t expected) {
  if (!dict.empty()) return brisk_test::decompress_with_dict(frame, dict, expected);
  Bytes out(expected + 1);
  const std::size_t n = BRISK_decompress(out.data(), out.size(), frame.data(), frame.size());
  if (BRISK_isError(n)) return {0xEE};
  out.resize(n);
  return out;
}

FrameHeader header_of(const Bytes& frame) {
  FrameHeader h{};
  EXPECT_EQ(BRISK_getFrameHeader(&h, frame.data(), frame.size()), 0u);
  return h;
}

// Streams `src` in pieces of `piece` bytes with continue, a flush after
// every `flush_every` bytes (0: none), then end; the output in buffers of
// the recommended size. The input record grows over `src` in place, as a
// caller with stable input presents it.
Made stream(BRISK_Compressor* z, const Bytes& src, std::size_t piece, std::size_t flush_every = 0) {
  Bytes out;
  Bytes buf(BRISK_CompStreamOutSize());
  auto step = [&](InBuffer& in, StreamDirective d) -> std::size_t {
    for (;;) {
      OutBuffer o{buf.data(), buf.size(), 0};
      const std::size_t r = BRISK_streamCompressStep(z, &o, &in, d);
      if (BRISK_isError(r)) return r;
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(o.pos));
      if (d == StreamDirective::continue_frame ? in.pos == in.size : r == 0) return 0;
    }
  };
  InBuffer in{src.data(), 0, 0};
  std::size_t since_flush = 0;
  while (in.size < src.size()) {
    const std::size_t n = std::min(piece, src.size() - in.size);
    in.size += n;
    const std::size_t r = step(in, StreamDirective::continue_frame);
    if (BRISK_isError(r)) return Made{r, {}};
    since_flush += n;
    if (flush_every != 0 && since_flush >= flush_every) {
      const std::size_t f = step(in, StreamDirective::flush);
      if (BRISK_isError(f)) return Made{f, {}};
      since_flush = 0;
    }
  }
  const std::size_t r = step(in, StreamDirective::end);
  if (BRISK_isError(r)) return Made{r, {}};
  return Made{0, std::move(out)};
}

// One continue call with `src` and nothing after it.
std::size_t stream_first_call(BRISK_Compressor* z, const Bytes& src) {
  Bytes buf(BRISK_CompStreamOutSize());
  OutBuffer o{buf.data(), buf.size(), 0};
  InBuffer in{src.data(), src.size(), 0};
  return BRISK_streamCompressStep(z, &o, &in, StreamDirective::continue_frame);
}

Made one_shot(BRISK_Compressor* z, const Bytes& src, int level, std::size_t capacity) {
  Bytes out(capacity);
  return made_of(BRISK_compressWithCompressor(z, out.data(), out.size(), src.data(), src.size(), level), out);
}

Made using_dict(BRISK_Compressor* z, const Bytes& src, const Bytes& dict, std::size_t capacity) {
  Bytes out(capacity);
  return made_of(
      BRISK_compress_usingDict(z, out.data(), out.size(), src.data(), src.size(), dict.data(), dict.size(), 3), out);
}

Made using_comp_dict(BRISK_Compressor* z, const Bytes& src, const BRISK_CompDict* cd, std::size_t capacity) {
  Bytes out(capacity);
  return made_of(BRISK_compress_usingCompDict(z, out.data(), out.size(), src.data(), src.size(), cd), out);
}

Made compress2(BRISK_Compressor* z, const Bytes& src, std::size_t capacity) {
  Bytes out(capacity);
  return made_of(BRISK_compress2(z, out.data(), out.size(), src.data(), src.size()), out);
}

std::size_t bound(const Bytes& src) { return BRISK_compressBound(src.size()); }

// The inputs and dictionaries every case shares.
struct Material {
  Bytes content = brisk_test::text_like(24000, 66);
  // Id 0xABCDE, repeat offsets 3, 17 and 1000.
  Bytes full = brisk_test::full_dictionary(content, 0xABCDE, 3, 17, 1000);
  Bytes prefix = brisk_test::text_like(9000, 5);
  Bytes small = brisk_test::input_like(content, 5860, 1);
  Bytes medium = brisk_test::input_like(content, 200000, 2);
  BRISK_CompDict* cd = nullptr;
  Material() { cd = BRISK_createCompDict(full.data(), full.size(), 3); }
  ~Material() { BRISK_freeCompDict(cd); }
  Material(const Material&) = delete;
  Material& operator=(const Material&) = delete;
};

// ---- A failed or left frame's size is no pledge for the next ---------------

TEST(FrameEnds, FailedOneShotLeavesNoPledgeForTheNextStream) {
  const Material m;
  ASSERT_FALSE(m.full.empty());
  ASSERT_NE(m.cd, nullptr);
  struct Case {
    const char* name;
    std::function<ErrorCode(BRISK_Compressor*)> end;
    std::optional<ResetScope> reset;
  };
  const std::vector<Case> cases = {
      {"compress_usingDict into 100 bytes",
       [&](BRISK_Compressor* z) { return code_of(using_dict(z, m.small, m.full, 100).error); }, std::nullopt},
      {"compressWithCompressor into 100 bytes",
       [&](BRISK_Compressor* z) { return code_of(one_shot(z, m.small, 3, 100).error); }, std::nullopt},
      {"compress_usingCompDict into 100 bytes",
       [&](BRISK_Compressor* z) { return code_of(using_comp_dict(z, m.small, m.cd, 100).error); }, std::nullopt},
      {"compressWithCompressor into 100 bytes, parameters reset",
       [&](BRISK_Compressor* z) { return code_of(one_shot(z, m.small, 3, 100).error); }, ResetScope::parameters},
      {"compress_usingCompDict into 100 bytes, parameters reset",
       [&](BRISK_Compressor* z) { return code_of(using_comp_dict(z, m.small, m.cd, 100).error); }, ResetScope::parameters},
      {"buffer-less frame begun with its size and left",
       [&](BRISK_Compressor* z) {
         return code_of(BRISK_compressBegin_usingCompDict_advanced(z, m.cd, FrameParams{1, 0, 0}, 5860));
       },
       std::nullopt},
      {"buffer-less frame begun with its size and left, parameters reset",
       [&](BRISK_Compressor* z) {
         return code_of(BRISK_compressBegin_usingCompDict_advanced(z, m.cd, FrameParams{1, 0, 0}, 5860));
       },
       ResetScope::parameters},
  };
  BRISK_Compressor* z = BRISK_createCompressor();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One-shot calls fail; a buffer-less frame begins and is left.
    const bool left = std::string(c.name).find("left") != std::string::npos;
    EXPECT_EQ(c.end(z), left ? ErrorCode::no_error : ErrorCode::dst_size_too_small);
    if (c.reset) {
      ASSERT_EQ(BRISK_Compressor_reset(z, *c.reset), 0u);
    }
    // No pledge: 200,000 bytes in 4 KiB pieces.
    const Made f = stream(z, m.medium, 4096);
    ASSERT_TRUE(f.ok()) << BRISK_getErrorName(f.error);
    EXPECT_EQ(decode(f.frame, {}, m.medium.size()), m.medium);
    EXPECT_EQ(header_of(f.frame).frame_content_size, content_size_unknown);
  }
  BRISK_freeCompressor(z);
}

// A pledge the caller made still holds after a one-shot frame failed, and
// it is the stream's, not the one-shot frame's.
TEST(FrameEnds, CallersPledgeIsTheStreamsOwn) {
  const Material m;
  BRISK_Compressor* z = BRISK_createCompressor();
  ASSERT_EQ(BRISK_Compressor_setPledgedSrcSize(z, m.medium.size()), 0u);
  EXPECT_EQ(code_of(one_shot(z, m.small, 3, 100).error), ErrorCode::dst_size_too_small);
  // The one-shot frame began a new session: the stream's pledge is gone,
  // as after a one-shot frame that succeeds.
  Made f = stream(z, m.medium, 4096);
  ASSERT_TRUE(f.ok()) << BRISK_getErrorName(f.error);
  EXPECT_EQ(decode(f.frame, {}, m.medium.size()), m.medium);
  // A pledge after it holds, right and wrong.
  ASSERT_EQ(BRISK_Compressor_setPledgedSrcSize(z, m.medium.size()), 0u);
  f = stream(z, m.medium, 4096);
  ASSERT_TRUE(f.ok()) << BRISK_getErrorName(f.error);
  EXPECT_EQ(header_of(f.frame).frame_content_size, m.medium.size());
  EXPECT_EQ(decode(f.frame, {}, m.medium.size()), m.medium);
  ASSERT_EQ(BRISK_Compressor_setPledgedSrcSize(z, m.medium.size() + 1), 0u);
  EXPECT_EQ(code_of(stream(z, m.medium, 4096).error), ErrorCode::src_size_wrong);
  BRISK_freeCompressor(z);
}

// ---- A frame of worker jobs is held to its pledge as a whole ---------------

struct Workers {
  ThreadPool* pool = BRISK_createThreadPool(2);
  BRISK_Compressor* z = BRISK_createCompressor();
  Workers() {
    EXPECT_EQ(BRISK_Compressor_refThreadPool(z, pool), 0u);
    EXPECT_FALSE(BRISK_isError(BRISK_Compressor_setParameter(z, P::compression_level, 1)));
  }
  ~Workers() {
    BRISK_freeCompressor(z);
    BRISK_freeThreadPool(pool);
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  void set(P p, int v) const { ASSERT_FALSE(BRISK_isError(BRISK_Compressor_setParameter(z, p, v))); }
};

TEST(WorkerFrames, TotalIsCheckedAgainstThePledgeAcrossJobs) {
  struct Case {
    const char* name;
    std::size_t size;
    std::uint64_t pledged;
    std::size_t piece;
    std::size_t flush_every;
    int job_size;
  };
  const Case cases[] = {
      {"flush after each 100,000 bytes, too few", 400295, 800600, 100000, 100000, 0},
      {"job size 524288, one byte too few", 1500000, 1500001, 65536, 0, 524288},
      {"longer than the default job, one byte too few", 20000000, 20000001, 65536, 0, 0},
      {"flush after each 100,000 bytes, too many", 800600, 800000, 100000, 100000, 0},
      {"job size 524288, one byte too many", 1500001, 1500000, 65536, 0, 524288},
  };
  const Workers w;
  w.set(P::nb_workers, 2);
  const Bytes big = brisk_test::text_like(20000000, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes src(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(c.size));
    w.set(P::job_size, c.job_size);
    ASSERT_EQ(BRISK_Compressor_setPledgedSrcSize(w.z, c.pledged), 0u);
    EXPECT_EQ(code_of(stream(w.z, src, c.piece, c.flush_every).error), ErrorCode::src_size_wrong);
    // The context, its workers and its job contexts serve the next frame.
    ASSERT_EQ(BRISK_Compressor_reset(w.z, ResetScope::session_only), 0u);
    ASSERT_EQ(BRISK_Compressor_setPledgedSrcSize(w.z, c.size), 0u);
    const Made f = stream(w.z, src, c.piece, c.flush_every);
    ASSERT_TRUE(f.ok()) << BRISK_getErrorName(f.error);
    EXPECT_EQ(header_of(f.frame).frame_content_size, c.size);
    EXPECT_EQ(decode(f.frame, {}, c.size), src);
  }
}

// Too many bytes are refused when they arrive, before any is taken: the
// call changes nothing, and the frame goes on with the right input.
TEST(WorkerFrames, InputBeyondThePledgeIsRefusedAsItArrives) {
  const Workers w;
  w.set(P::nb_workers, 2);
  const Bytes src = brisk_test::text_like(700000, 9);
  ASSERT_EQ(BRISK_Compressor_setPledgedSrcSize(w.z, src.size()), 0u);
  Bytes out;
  Bytes buf(BRISK_CompStreamOutSize());
  OutBuffer o{buf.data(), buf.size(), 0};
  InBuffer first{src.data(), 600000, 0};
  while (first.pos < first.size) {
    o.pos = 0;
    ASSERT_FALSE(BRISK_isError(BRISK_streamCompressStep(w.z, &o, &first, StreamDirective::continue_frame)));
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(o.pos));
  }
  const Bytes extra = brisk_test::text_like(100001, 10);
  InBuffer over{extra.data(), extra.size(), 0};
  o.pos = 0;
  EXPECT_EQ(code_of(BRISK_streamCompressStep(w.z, &o, &over, StreamDirective::continue_frame)),
            ErrorCode::src_size_wrong);
  EXPECT_EQ(over.pos, 0u);
  EXPECT_EQ(o.pos, 0u);
  // An end with too few is refused too, and changes nothing.
  InBuffer none{nullptr, 0, 0};
  EXPECT_EQ(code_of(BRISK_streamCompressStep(w.z, &o, &none, StreamDirective::end)), ErrorCode::src_size_wrong);
  InBuffer rest{src.data() + 600000, 100000, 0};
  for (;;) {
    o.pos = 0;
    const std::size_t r = BRISK_streamCompressStep(w.z, &o, &rest, StreamDirective::end);
    ASSERT_FALSE(BRISK_isError(r)) << BRISK_getErrorName(r);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(o.pos));
    if (r == 0) break;
  }
  EXPECT_EQ(header_of(out).frame_content_size, src.size());
  EXPECT_EQ(decode(out, {}, src.size()), src);
}

// Valid calls alone: a one-shot call that fails, then a stream of worker
// jobs that pledged nothing.
TEST(WorkerFrames, FailedOneShotLeavesNoPledgeForWorkers) {
  const Workers w;
  const Bytes first = brisk_test::text_like(725181, 11);
  const Bytes second = brisk_test::text_like(129562, 12);
  EXPECT_EQ(code_of(one_shot(w.z, first, 1, 1000).error), ErrorCode::dst_size_too_small);
  w.set(P::nb_workers, 2);
  const Made f = stream(w.z, second, 65536, 65536);
  ASSERT_TRUE(f.ok()) << BRISK_getErrorName(f.error);
  EXPECT_EQ(header_of(f.frame).frame_content_size, content_size_unknown);
  EXPECT_EQ(decode(f.frame, {}, second.size()), second);
}

// ---- Sequence frames begin with the context's dictionary or prefix ---------

// `src` repeats a pattern of `period` bytes: one literal run of a period,
// then one match at that distance (a delimiter ends the block).
std::vector<SequenceRecord> periodic_parse(std::size_t size, std::uint32_t period) {
  return {SequenceRecord{period, period, static_cast<std::uint32_t>(size - period), 0},
          SequenceRecord{0, 0, 0, 0}};
}

Bytes periodic(std::size_t size, std::uint32_t period) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>('a' + (i % period) * 3 % 26);
  return b;
}

Made sequences(BRISK_Compressor* z, const Bytes& src, const std::vector<SequenceRecord>& seqs) {
  Bytes out(bound(src) + 64);
  return made_of(
      BRISK_compressSequences(z, out.data(), out.size(), seqs.data(), seqs.size(), src.data(), src.size()), out);
}

// The literals of a parse of `src`, in order.
Bytes literals_of(const Bytes& src, const std::vector<SequenceRecord>& seqs) {
  Bytes lit;
  std::size_t pos = 0;
  for (const SequenceRecord& s : seqs) {
    lit.insert(lit.end(), src.begin() + static_cast<std::ptrdiff_t>(pos),
               src.begin() + static_cast<std::ptrdiff_t>(pos + s.lit_length));
    pos += std::size_t{s.lit_length} + s.match_length;
  }
  return lit;
}

Made sequences_and_literals(BRISK_Compressor* z, const Bytes& src, const std::vector<SequenceRecord>& seqs) {
  const Bytes lit = literals_of(src, seqs);
  Bytes out(bound(src) + 64);
  return made_of(BRISK_compressSequencesAndLiterals(z, out.data(), out.size(), seqs.data(), seqs.size(), lit.data(),
                                                    lit.size(), lit.size(), src.size()),
                 out);
}

TEST(SequenceFrames, BeginWithTheLoadedDictionary) {
  const Material m;
  BRISK_Compressor* z = BRISK_createCompressor();
  ASSERT_EQ(BRISK_Compressor_loadDictionary(z, m.full.data(), m.full.size()), 0u);
  ASSERT_FALSE(BRISK_isError(BRISK_Compressor_setParameter(z, P::block_delimiters, 1)));
  ASSERT_FALSE(BRISK_isError(BRISK_Compressor_setParameter(z, P::external_repcode_search, 1)));
  // The library's own parse with the dictionary.
  const Bytes src = brisk_test::input_like(m.content, 60000, 4);
  std::vector<SequenceRecord> parse(BRISK_sequenceBound(src.size()));
  const std::size_t n = BRISK_generateSequences(z, parse.data(), parse.size(), src.data(), src.size());
  ASSERT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
  parse.resize(n);
  Made f = sequences(z, src, parse);
  ASSERT_TRUE(f.ok()) << BRISK_getErrorName(f.error);
  EXPECT_EQ(header_of(f.frame).dict_id, 0xABCDEu);
  EXPECT_EQ(decode(f.frame, m.full, src.size()), src);
  // Period 4 with literals before the match: the dictionary's second
  // repeat offset is 17, so offset 4 is no repeat code in this frame.
  const Bytes p4 = periodic(3000, 4);
  for (const bool with_literals : {false, true}) {
    SCOPED_TRACE(with_literals ? "sequences and literals" : "sequences");
    ASSERT_EQ(BRISK_Compressor_reset(z, ResetScope::session_only), 0u);
    f = with_literals ? sequences_and_literals(z, p4, periodic_parse(p4.size(), 4))
                      : sequences(z, p4, periodic_parse(p4.size(), 4));
    ASSERT_TRUE(f.ok()) << BRISK_getErrorName(f.error);
    EXPECT_EQ(header_of(f.frame).dict_id, 0xABCDEu);
    EXPECT_EQ(decode(f.frame, m.full, p4.size()), p4);
  }
  // A referenced prepared dictionary, the same way.
  ASSERT_EQ(BRISK_Compressor_reset(z, ResetScope::session_only), 0u);
  ASSERT_EQ(BRISK_Compressor_refCompDict(z, m.cd), 0u);
  f = sequences_and_literals(z, p4, periodic_parse(p4.size(), 4));
  ASSERT_TRUE(f.ok()) << BRISK_getErrorName(f.error);
  EXPECT_EQ(header_of(f.frame).dict_id, 0xABCDEu);
  EXPECT_EQ(decode(f.frame, m.full, p4.size()), p4);
  BRISK_freeCompressor(z);
}

// A match into the dictionary's content is within reach; one beyond it
// is not.
TEST(SequenceFrames, MatchesReachIntoTheDictionaryAndNoFurther) {
  const Material m;
  BRISK_Compressor* z = BRISK_createCompressor();
  ASSERT_EQ(BRISK_Compressor_loadDictionary(z, m.full.data(), m.full.size()), 0u);
  ASSERT_FALSE(BRISK_isError(BRISK_Compressor_setParameter(z, P::block_delimiters, 1)));
  // 500 literals, then the dictionary content's first 400 bytes.
  Bytes src = brisk_test::text_like(500, 77);
  src.insert(src.end(), m.content.begin(), m.content.begin() + 400);
  const auto reach = static_cast<std::uint32_t>(500 + m.content.size());
  Made f = sequences(z, src, {SequenceRecord{reach, 500, 400, 0}, SequenceRecord{0, 0, 0, 0}});
  ASSERT_TRUE(f.ok()) << BRISK_getErrorName(f.error);
  EXPECT_EQ(decode(f.frame, m.full, src.size()), src);
  f = sequences(z, src, {SequenceRecord{reach + 1, 500, 400, 0}, SequenceRecord{0, 0, 0, 0}});
  EXPECT_EQ(code_of(f.error), ErrorCode::external_sequences_invalid);
  BRISK_freeCompressor(z);
}

TEST(SequenceFrames, PrefixServesTheSequenceFrameAndNotTheNext) {
  const Material m;
  BRISK_Compressor* z = BRISK_createCompressor();
  ASSERT_FALSE(BRISK_isError(BRISK_Compressor_setParameter(z, P::block_delimiters, 1)));
  for (const bool with_literals : {false, true}) {
    SCOPED_TRACE(with_literals ? "sequences and literals" : "sequences");
    ASSERT_EQ(BRISK_Compressor_reset(z, ResetScope::session_only), 0u);
    ASSERT_EQ(BRISK_Compressor_refPrefix(z, m.prefix.data(), m.prefix.size()), 0u);
    // 300 literals, then the prefix's last 2000 bytes.
    Bytes src = brisk_test::text_like(300, 78);
    src.insert(src.end(), m.prefix.end() - 2000, m.prefix.end());
    const std::vector<SequenceRecord> parse = {SequenceRecord{2300, 300, 2000, 0}, SequenceRecord{0, 0, 0, 0}};
    Made f = with_literals ? sequences_and_literals(z, src, parse) : sequences(z, src, parse);
    ASSERT_TRUE(f.ok()) << BRISK_getErrorName(f.error);
    EXPECT_EQ(decode(f.frame, m.prefix, src.size()), src);
    // The next frame has no prefix.
    f = compress2(z, m.small, bound(m.small));
    ASSERT_TRUE(f.ok()) << BRISK_getErrorName(f.error);
    EXPECT_EQ(decode(f.frame, {}, m.small.size()), m.small);
  }
  BRISK_freeCompressor(z);
}

// A parse of matches alone, all from the prefix, needs no literals: the
// call takes no literal buffer (null, 0). The frame decodes with the
// prefix, and the context then makes the same frame with a buffer given.
TEST(SequenceFrames, MatchesAloneNeedNoLiteralBuffer) {
  const Material m;
  BRISK_Compressor* z = BRISK_createCompressor();
  ASSERT_FALSE(BRISK_isError(BRISK_Compressor_setParameter(z, P::block_delimiters, 1)));
  const Bytes src(m.prefix.end() - 2000, m.prefix.end());
  const std::vector<SequenceRecord> parse = {SequenceRecord{2000, 0, 1000, 0}, SequenceRecord{2000, 0, 1000, 0},
                                             SequenceRecord{0, 0, 0, 0}};
  const std::uint8_t one = 0;
  for (const std::uint8_t* buffer : {static_cast<const std::uint8_t*>(nullptr), &one, static_cast<const std::uint8_t*>(nullptr)}) {
    SCOPED_TRACE(buffer == nullptr ? "no literal buffer" : "an empty literal buffer");
    ASSERT_EQ(BRISK_Compressor_reset(z, ResetScope::session_only), 0u);
    ASSERT_EQ(BRISK_Compressor_refPrefix(z, m.prefix.data(), m.prefix.size()), 0u);
    Bytes out(bound(src));
    const std::size_t r = BRISK_compressSequencesAndLiterals(z, out.data(), out.size(), parse.data(), parse.size(),
                                                             buffer, 0, 0, src.size());
    ASSERT_FALSE(BRISK_isError(r)) << BRISK_getErrorName(r);
    out.resize(r);
    EXPECT_EQ(decode(out, m.prefix, src.size()), src);
  }
  BRISK_freeCompressor(z);
}

// A sequence frame that failed is not carried on by a streamed call made
// before the session reset: that call fails, where it would have added
// blocks to a frame whose header went out with the failed call.
TEST(SequenceFrames, FailedFrameIsNotCarriedOnByAStream) {
  const Material m;
  BRISK_Compressor* z = BRISK_createCompressor();
  ASSERT_FALSE(BRISK_isError(BRISK_Compressor_setParameter(z, P::block_delimiters, 1)));
  // Literals only: the frame's header fits, its block does not.
  const Bytes p4 = brisk_test::text_like(3000, 40);
  for (const bool with_literals : {false, true}) {
    SCOPED_TRACE(with_literals ? "sequences and literals" : "sequences");
    const std::vector<SequenceRecord> parse = {SequenceRecord{0, 3000, 0, 0}};
    const Bytes lit = literals_of(p4, parse);
    Bytes small_out(100);
    const std::size_t r =
        with_literals ? BRISK_compressSequencesAndLiterals(z, small_out.data(), small_out.size(), parse.data(),
                                                           parse.size(), lit.data(), lit.size(), lit.size(), p4.size())
                      : BRISK_compressSequences(z, small_out.data(), small_out.size(), parse.data(), parse.size(),
                                                p4.data(), p4.size());
    ASSERT_EQ(code_of(r), ErrorCode::dst_size_too_small);
    // As many bytes as the failed frame was to hold.
    const Bytes next = brisk_test::text_like(p4.size(), 41);
    Bytes out(bound(next));
    OutBuffer o{out.data(), out.size(), 0};
    InBuffer in{next.data(), next.size(), 0};
    EXPECT_TRUE(BRISK_isError(BRISK_streamCompressStep(z, &o, &in, StreamDirective::end)));
    ASSERT_EQ(BRISK_Compressor_reset(z, ResetScope::session_only), 0u);
    const Made f = stream(z, m.small, 4096);
    ASSERT_TRUE(f.ok()) << BRISK_getErrorName(f.error);
    EXPECT_EQ(decode(f.frame, {}, m.small.size()), m.small);
  }
  BRISK_freeCompressor(z);
}

// ---- Prepared-dictionary frames of the one-shot calls ----------------------

std::size_t failing_producer(void*, SequenceRecord*, std::size_t, const void*, std::size_t, const void*,
                             std::size_t, int, std::size_t) {
  return 0;
}

// Their parameters come from the prepared dictionary, its level and the
// frame parameters: what the context holds for its streamed frames leaves
// the frame as a fresh context makes it.
TEST(CompDictFrames, ContextParametersDoNotCarryIn) {
  const Material m;
  const Bytes src = brisk_test::input_like(m.content, 300000, 8);
  BRISK_Compressor* fresh = BRISK_createCompressor();
  const Made want = using_comp_dict(fresh, src, m.cd, bound(src));
  ASSERT_TRUE(want.ok());
  ASSERT_EQ(decode(want.frame, m.full, src.size()), src);
  BRISK_freeCompressor(fresh);
  struct Case {
    const char* name;
    std::function<void(BRISK_Compressor*)> set;
  };
  auto param = [](P p, int v) {
    return [p, v](BRISK_Compressor* z) { ASSERT_FALSE(BRISK_isError(BRISK_Compressor_setParameter(z, p, v))); };
  };
  const Case cases[] = {
      {"attach policy: load", param(P::dict_attach_policy, 3)},
      {"attach policy: attach", param(P::dict_attach_policy, 1)},
      {"force max window", param(P::force_max_window, 1)},
      {"literals uncompressed", param(P::literal_compression_mode, 2)},
      {"superblock target", param(P::target_cblock_size, 1340)},
      {"block size 2048", param(P::max_block_size, 2048)},
      {"a sequence producer that fails",
       [](BRISK_Compressor* z) { BRISK_registerSequenceProducer(z, nullptr, failing_producer); }},
  };
  BRISK_Compressor* z = BRISK_createCompressor();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(BRISK_Compressor_reset(z, ResetScope::session_and_parameters), 0u);
    c.set(z);
    const Made f = using_comp_dict(z, src, m.cd, bound(src));
    ASSERT_TRUE(f.ok()) << BRISK_getErrorName(f.error);
    EXPECT_EQ(f.frame, want.frame);
  }
  BRISK_freeCompressor(z);
}

// ---- What a frame that ends badly leaves behind -----------------------------

// Input on the heap that the caller frees after the call, so that a later
// call reading it is a use after free under the sanitizers.
struct Freed {
  std::unique_ptr<std::uint8_t[]> p;
  std::size_t n = 0;
  explicit Freed(const Bytes& b) : p(new std::uint8_t[b.size()]), n(b.size()) { std::memcpy(p.get(), b.data(), n); }
  void free() { p.reset(); }
};

// The three buffer-less calls on `src`, without a begin: each is refused.
void expect_no_buffer_less_frame(BRISK_Compressor* z, const Bytes& src) {
  Bytes out(bound(src));
  EXPECT_EQ(code_of(BRISK_compressContinue(z, out.data(), out.size(), src.data(), src.size())),
            ErrorCode::wrong_stage);
  EXPECT_EQ(code_of(BRISK_compressEnd(z, out.data(), out.size(), src.data(), src.size())), ErrorCode::wrong_stage);
  const std::size_t block = std::min<std::size_t>(src.size(), 4096);
  EXPECT_EQ(code_of(BRISK_compressBlock(z, out.data(), out.size(), src.data(), block)), ErrorCode::wrong_stage);
}

// No frame of z's may be copied.
void expect_no_copy(const BRISK_Compressor* z) {
  BRISK_Compressor* dst = BRISK_createCompressor();
  EXPECT_EQ(code_of(BRISK_copyCompressor(dst, z, 0)), ErrorCode::wrong_stage);
  BRISK_freeCompressor(dst);
}

// A begun frame still works on the context: begin, end, decoded.
void expect_begun_frame_works(BRISK_Compressor* z, const Bytes& src) {
  ASSERT_EQ(BRISK_compressBegin(z, 3), 0u);
  Bytes out(bound(src) + 32);
  const std::size_t n = BRISK_compressEnd(z, out.data(), out.size(), src.data(), src.size());
  ASSERT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
  out.resize(n);
  EXPECT_EQ(decode(out, {}, src.size()), src);
}

// A prefix serves the frame it was given for, also when that frame's start
// is refused: the frame after the reset has no dictionary, and a decoder
// that holds nothing decodes it.
TEST(FrameEnds, RefusedStartUsesUpItsPrefix) {
  const Bytes prefix = brisk_test::text_like(24000, 71);
  // Text that repeats the prefix's words: it would match into the prefix.
  const Bytes next = brisk_test::input_like(prefix, 24692, 72);
  std::size_t producer_calls = 0;
  struct Case {
    const char* name;
    int level;
    std::size_t n;
    ErrorCode refused;
    // Sets up the refusal after the prefix is referenced, and makes the call
    // that is refused.
    std::function<std::size_t(BRISK_Compressor*, const Bytes&)> refuse;
  };
  auto wrong_pledge_end = [](BRISK_Compressor* z, const Bytes& src) {
    EXPECT_EQ(BRISK_Compressor_setPledgedSrcSize(z, src.size() + 990), 0u);
    Bytes out(bound(src));
    OutBuffer o{out.data(), out.size(), 0};
    InBuffer in{src.data(), src.size(), 0};
    return BRISK_streamCompressStep(z, &o, &in, StreamDirective::end);
  };
  auto beyond_small_pledge = [](BRISK_Compressor* z, const Bytes& src) {
    EXPECT_EQ(BRISK_Compressor_setPledgedSrcSize(z, 100), 0u);
    Bytes out(bound(src));
    OutBuffer o{out.data(), out.size(), 0};
    InBuffer in{src.data(), src.size(), 0};
    return BRISK_streamCompressStep(z, &o, &in, StreamDirective::flush);
  };
  auto producer_and_workers = [&](BRISK_Compressor* z, const Bytes& src) {
    BRISK_registerSequenceProducer(z, &producer_calls, failing_producer);
    EXPECT_FALSE(BRISK_isError(BRISK_Compressor_setParameter(z, P::nb_workers, 2)));
    return stream_first_call(z, src);
  };
  std::vector<Case> cases;
  for (const int level : {-5, 1, 3, 8}) {
    for (const std::size_t n : {std::size_t{23}, std::size_t{5000}, std::size_t{100000}}) {
      cases.push_back({"end with a pledge 990 bytes over", level, n, ErrorCode::src_size_wrong, wrong_pledge_end});
    }
  }
  cases.push_back({"input beyond a pledge of 100", 1, 5000, ErrorCode::src_size_wrong, beyond_small_pledge});
  cases.push_back({"a sequence producer with workers", 3, 5000, ErrorCode::unsupported_parameter_combination,
                   producer_and_workers});
  for (const Case& c : cases) {
    for (const bool then_stream : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + ", level " + std::to_string(c.level) + ", " + std::to_string(c.n) +
                   " bytes, then " + (then_stream ? "a stream" : "compress2"));
      BRISK_Compressor* z = BRISK_createCompressor();
      ASSERT_FALSE(BRISK_isError(BRISK_Compressor_setParameter(z, P::compression_level, c.level)));
      ASSERT_EQ(BRISK_Compressor_refPrefix(z, prefix.data(), prefix.size()), 0u);
      const Bytes src = brisk_test::input_like(prefix, c.n, 73);
      EXPECT_EQ(code_of(c.refuse(z, src)), c.refused);
      // As the interface asks after an error.
      ASSERT_EQ(BRISK_Compressor_reset(z, ResetScope::session_only), 0u);
      BRISK_registerSequenceProducer(z, nullptr, nullptr);
      ASSERT_FALSE(BRISK_isError(BRISK_Compressor_setParameter(z, P::nb_workers, 0)));
      const Made f = then_stream ? stream(z, next, 4096) : compress2(z, next, bound(next));
      ASSERT_TRUE(f.ok()) << BRISK_getErrorName(f.error);
      EXPECT_EQ(header_of(f.frame).dict_id, 0u);
      EXPECT_EQ(decode(f.frame, {}, next.size()), next);
      BRISK_freeCompressor(z);
    }
  }
  // A start refused for memory: a context in caller memory sized for level 1.
  std::vector<std::uint64_t> arena((BRISK_estimateCompressorSize(1) + 7) / 8);
  BRISK_Compressor* s = BRISK_initStaticCompressor(arena.data(), arena.size() * 8);
  ASSERT_NE(s, nullptr);
  ASSERT_FALSE(BRISK_isError(BRISK_Compressor_setParameter(s, P::compression_level, 19)));
  ASSERT_EQ(BRISK_Compressor_refPrefix(s, prefix.data(), prefix.size()), 0u);
  EXPECT_EQ(code_of(compress2(s, next, bound(next)).error), ErrorCode::memory_allocation);
  ASSERT_EQ(BRISK_Compressor_reset(s, ResetScope::session_only), 0u);
  ASSERT_FALSE(BRISK_isError(BRISK_Compressor_setParameter(s, P::compression_level, 1)));
  const Made f = compress2(s, next, bound(next));
  ASSERT_TRUE(f.ok()) << BRISK_getErrorName(f.error);
  EXPECT_EQ(decode(f.frame, {}, next.size()), next);
}

// A one-shot call that fails gives its frame up: the buffer-less calls
// without a begin are refused, whatever the reset, and never read the
// failed call's input (freed here).
TEST(FrameEnds, FailedOneShotFrameIsOver) {
  const Material m;
  const Bytes src = brisk_test::text_like(300000, 74);
  const Bytes next = brisk_test::text_like(100000, 75);
  struct Case {
    const char* name;
    std::function<std::size_t(BRISK_Compressor*, const Freed&, Bytes&)> fail;
  };
  FullParams fp{};
  fp.cparams = BRISK_getCParams(3, src.size(), 0);
  fp.fparams = FrameParams{1, 1, 0};
  const Case cases[] = {
      {"compressWithCompressor",
       [](BRISK_Compressor* z, const Freed& in, Bytes& out) {
         return BRISK_compressWithCompressor(z, out.data(), out.size(), in.p.get(), in.n, 3);
       }},
      {"compress_usingDict",
       [&](BRISK_Compressor* z, const Freed& in, Bytes& out) {
         return BRISK_compress_usingDict(z, out.data(), out.size(), in.p.get(), in.n, m.full.data(), m.full.size(), 5);
       }},
      {"compress_advanced",
       [&](BRISK_Compressor* z, const Freed& in, Bytes& out) {
         return BRISK_compress_advanced(z, out.data(), out.size(), in.p.get(), in.n, fp);
       }},
      {"compress_usingCompDict",
       [&](BRISK_Compressor* z, const Freed& in, Bytes& out) {
         return BRISK_compress_usingCompDict(z, out.data(), out.size(), in.p.get(), in.n, m.cd);
       }},
      {"compress2",
       [](BRISK_Compressor* z, const Freed& in, Bytes& out) {
         return BRISK_compress2(z, out.data(), out.size(), in.p.get(), in.n);
       }},
      {"compress2 with a loaded dictionary",
       [&](BRISK_Compressor* z, const Freed& in, Bytes& out) {
         EXPECT_EQ(BRISK_Compressor_loadDictionary(z, m.full.data(), m.full.size()), 0u);
         return BRISK_compress2(z, out.data(), out.size(), in.p.get(), in.n);
       }},
  };
  const std::optional<ResetScope> resets[] = {std::nullopt, ResetScope::session_only,
                                              ResetScope::session_and_parameters};
  for (const Case& c : cases) {
    for (const auto& r : resets) {
      SCOPED_TRACE(std::string(c.name) + (r ? (*r == ResetScope::session_only ? ", session reset" : ", both reset")
                                            : ", no reset"));
      BRISK_Compressor* z = BRISK_createCompressor();
      Freed in(src);
      Bytes out(100);
      EXPECT_EQ(code_of(c.fail(z, in, out)), ErrorCode::dst_size_too_small);
      in.free();
      if (r) {
        ASSERT_EQ(BRISK_Compressor_reset(z, *r), 0u);
      }
      expect_no_buffer_less_frame(z, next);
      expect_no_copy(z);
      BRISK_Compressor_reset(z, ResetScope::session_and_parameters);
      expect_begun_frame_works(z, next);
      BRISK_freeCompressor(z);
    }
  }
}

// A stream left mid-frame and reset is over for the buffer-less calls too;
// a frame the caller began with the buffer-less calls goes on after a reset.
TEST(FrameEnds, LeftStreamIsNotCarriedOnAfterItsReset) {
  const Bytes src = brisk_test::text_like(300000, 76);
  const Bytes next = brisk_test::text_like(100000, 77);
  for (const ResetScope r : {ResetScope::session_only, ResetScope::session_and_parameters}) {
    for (const int workers : {0, 2}) {
      SCOPED_TRACE(std::string(r == ResetScope::session_only ? "session reset" : "both reset") + ", " +
                   std::to_string(workers) + " workers");
      BRISK_Compressor* z = BRISK_createCompressor();
      ASSERT_FALSE(BRISK_isError(BRISK_Compressor_setParameter(z, P::nb_workers, workers)));
      {
        Freed in(src);
        Bytes out(64);
        OutBuffer o{out.data(), out.size(), 0};
        InBuffer i{in.p.get(), in.n, 0};
        EXPECT_FALSE(BRISK_isError(BRISK_streamCompressStep(z, &o, &i, StreamDirective::flush)));
        ASSERT_EQ(BRISK_Compressor_reset(z, r), 0u);
      }
      expect_no_buffer_less_frame(z, next);
      expect_no_copy(z);
      expect_begun_frame_works(z, next);
      BRISK_freeCompressor(z);
    }
  }
  // The caller's own frame: begun, a first piece, a session reset, the rest.
  BRISK_Compressor* z = BRISK_createCompressor();
  ASSERT_EQ(BRISK_compressBegin(z, 3), 0u);
  Bytes out(bound(src) + 64);
  const std::size_t a = BRISK_compressContinue(z, out.data(), out.size(), src.data(), 150000);
  ASSERT_FALSE(BRISK_isError(a));
  ASSERT_EQ(BRISK_Compressor_reset(z, ResetScope::session_only), 0u);
  const std::size_t b = BRISK_compressEnd(z, out.data() + a, out.size() - a, src.data() + 150000, 150000);
  ASSERT_FALSE(BRISK_isError(b)) << BRISK_getErrorName(b);
  out.resize(a + b);
  EXPECT_EQ(decode(out, {}, src.size()), src);
  BRISK_freeCompressor(z);
}

// After an error inside a streamed frame, every streamed call and every
// buffer-less call is refused until the session reset; then the context
// makes frames again.
TEST(FrameEnds, FailedStreamIsRefusedUntilItsSessionReset) {
  const Material m;
  const Bytes src = brisk_test::text_like(60000, 78);
  struct Case {
    const char* name;
    std::function<std::size_t(BRISK_Compressor*)> fail;
  };
  const Case cases[] = {
      {"buffered, more than pledged",
       [&](BRISK_Compressor* z) {
         EXPECT_EQ(BRISK_Compressor_setPledgedSrcSize(z, 10000), 0u);
         return stream(z, src, 4096).error;
       }},
      {"buffered with a dictionary, fewer than pledged",
       [&](BRISK_Compressor* z) {
         EXPECT_EQ(BRISK_Compressor_loadDictionary(z, m.full.data(), m.full.size()), 0u);
         EXPECT_EQ(BRISK_Compressor_setPledgedSrcSize(z, src.size() + 1), 0u);
         return stream(z, src, 4096).error;
       }},
      {"stable input and output, output too small",
       [&](BRISK_Compressor* z) {
         EXPECT_FALSE(BRISK_isError(BRISK_Compressor_setParameter(z, P::in_buffer_mode, 1)));
         EXPECT_FALSE(BRISK_isError(BRISK_Compressor_setParameter(z, P::out_buffer_mode, 1)));
         Bytes out(50);
         OutBuffer o{out.data(), out.size(), 0};
         InBuffer in{src.data(), src.size(), 0};
         return BRISK_streamCompressStep(z, &o, &in, StreamDirective::flush);
       }},
      {"sequence frame, output too small",
       [&](BRISK_Compressor* z) {
         EXPECT_FALSE(BRISK_isError(BRISK_Compressor_setParameter(z, P::block_delimiters, 1)));
         const std::vector<SequenceRecord> parse = {SequenceRecord{0, 3000, 0, 0}};
         Bytes out(40);
         return BRISK_compressSequences(z, out.data(), out.size(), parse.data(), parse.size(), src.data(), 3000);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BRISK_Compressor* z = BRISK_createCompressor();
    EXPECT_TRUE(BRISK_isError(c.fail(z)));
    BRISK_Compressor_setParameter(z, P::in_buffer_mode, 0);
    BRISK_Compressor_setParameter(z, P::out_buffer_mode, 0);
    const Bytes next = brisk_test::text_like(20000, 79);
    for (const StreamDirective d : {StreamDirective::continue_frame, StreamDirective::flush, StreamDirective::end}) {
      Bytes out(bound(next) + 64);
      OutBuffer o{out.data(), out.size(), 0};
      InBuffer in{next.data(), next.size(), 0};
      EXPECT_EQ(code_of(BRISK_streamCompressStep(z, &o, &in, d)), ErrorCode::wrong_stage);
      EXPECT_EQ(in.pos, 0u);
      EXPECT_EQ(o.pos, 0u);
    }
    Bytes out(bound(next) + 64);
    OutBuffer o{out.data(), out.size(), 0};
    EXPECT_EQ(code_of(BRISK_flushStream(z, &o)), ErrorCode::wrong_stage);
    EXPECT_EQ(code_of(BRISK_endStream(z, &o)), ErrorCode::wrong_stage);
    expect_no_buffer_less_frame(z, next);
    ASSERT_EQ(BRISK_Compressor_reset(z, ResetScope::session_and_parameters), 0u);
    expect_no_buffer_less_frame(z, next);
    const Made f = stream(z, next, 4096);
    ASSERT_TRUE(f.ok()) << BRISK_getErrorName(f.error);
    EXPECT_EQ(decode(f.frame, {}, next.size()), next);
    BRISK_freeCompressor(z);
  }
}

// ---- Every end, every reset, every call without a begin, every begin ---------
// On one context: a frame ends in one of its ways, the context is reset
// (or not), a call that needs no begin comes (its answer checked, its input
// freed when it returns), and then a frame begins and is decoded.

// What a begin made: its frame (or error), and what it must be.
struct Begun {
  Made made;
  const Bytes* src = nullptr;
  Bytes dict;  // to decode with
  std::uint32_t dict_id = 0;
  std::uint64_t content_size = content_size_unknown;
  ErrorCode expect = ErrorCode::no_error;
};

Begun begun(Made made, const Bytes* src, Bytes dict = {}, std::uint32_t dict_id = 0,
            std::uint64_t content_size = content_size_unknown) {
  Begun b;
  b.made = std::move(made);
  b.src = src;
  b.dict = std::move(dict);
  b.dict_id = dict_id;
  b.content_size = content_size;
  return b;
}

struct Transitions : ::testing::Test {
  Material m;
  ThreadPool* pool = BRISK_createThreadPool(2);
  BRISK_Compressor* z = BRISK_createCompressor();
  BRISK_Compressor* other = BRISK_createCompressor();
  Bytes stream_src = brisk_test::input_like(m.content, 50000, 20);
  Bytes worker_src = brisk_test::text_like(600000, 21);
  std::vector<SequenceRecord> parse;

  void SetUp() override {
    ASSERT_NE(m.cd, nullptr);
    ASSERT_EQ(BRISK_Compressor_refThreadPool(z, pool), 0u);
    // The library's parse of stream_src with the full dictionary.
    ASSERT_EQ(BRISK_Compressor_loadDictionary(other, m.full.data(), m.full.size()), 0u);
    parse.resize(BRISK_sequenceBound(stream_src.size()));
    const std::size_t n =
        BRISK_generateSequences(other, parse.data(), parse.size(), stream_src.data(), stream_src.size());
    ASSERT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
    parse.resize(n);
  }
  void TearDown() override {
    BRISK_freeCompressor(z);
    BRISK_freeCompressor(other);
    BRISK_freeThreadPool(pool);
  }

  void set(P p, int v) {
    const std::size_t r = BRISK_Compressor_setParameter(z, p, v);
    ASSERT_FALSE(BRISK_isError(r)) << BRISK_getErrorName(r);
  }
  void dicts(const std::function<std::size_t()>& setter) { ASSERT_EQ(setter(), 0u); }
  // The plain settings every streamed begin starts from; the caller's own
  // choices for that begin follow. A streamed frame that was left or
  // failed is given up with a session reset first, as a caller must.
  void stream_setup(int workers) {
    if (left) {
      ASSERT_EQ(BRISK_Compressor_reset(z, ResetScope::session_only), 0u);
      left = busy = failed = false;
    }
    caller_open = false;
    set(P::compression_level, 1);
    set(P::nb_workers, workers);
    set(P::job_size, 0);
    set(P::in_buffer_mode, 0);
    set(P::block_delimiters, 0);
    dicts([&] { return BRISK_Compressor_refCompDict(z, nullptr); });
  }
  void pledge(std::uint64_t size) {
    dicts([&] { return BRISK_Compressor_setPledgedSrcSize(z, size); });
  }

  // A one-shot or buffer-less frame, or a copy, begins a new session.
  Made new_session(Made f) {
    left = busy = failed = caller_open = false;
    return f;
  }

  // The streamed frame before was left or failed (the caller resets the
  // session before streaming again), and the context is still in it (its
  // setters wait for that reset).
  bool left = false;
  bool busy = false;
  // A streamed call failed inside the frame: the stream refuses its calls
  // until the session reset.
  bool failed = false;
  // The frame under way is one the caller began with the buffer-less calls.
  bool caller_open = false;
  void leave(bool in_frame = true) {
    left = true;
    busy = in_frame;
  }
};

TEST_F(Transitions, EveryEndThenEveryResetThenEveryBegin) {
  struct End {
    const char* name;
    std::function<void()> run;
  };
  const Bytes& small = m.small;
  const std::vector<End> ends = {
      {"one-shot success",
       [&] {
         const Made f = new_session(one_shot(z, small, 3, bound(small)));
         ASSERT_TRUE(f.ok());
         ASSERT_EQ(decode(f.frame, {}, small.size()), small);
       }},
      {"streamed success with its pledge",
       [&] {
         stream_setup(0);
         pledge(stream_src.size());
         const Made f = stream(z, stream_src, 4096);
         ASSERT_TRUE(f.ok()) << BRISK_getErrorName(f.error);
         ASSERT_EQ(decode(f.frame, {}, stream_src.size()), stream_src);
       }},
      {"compress_usingDict too small",
       [&] {
         const Bytes in = small;  // freed when the call returns
         ASSERT_EQ(code_of(new_session(using_dict(z, in, m.full, 100)).error), ErrorCode::dst_size_too_small);
       }},
      {"compressWithCompressor too small",
       [&] {
         const Bytes in = small;  // freed when the call returns
         ASSERT_EQ(code_of(new_session(one_shot(z, in, 3, 100)).error), ErrorCode::dst_size_too_small);
       }},
      {"compress_usingCompDict too small",
       [&] {
         const Bytes in = small;  // freed when the call returns
         ASSERT_EQ(code_of(new_session(using_comp_dict(z, in, m.cd, 100)).error), ErrorCode::dst_size_too_small);
       }},
      {"compress2 too small",
       [&] {
         stream_setup(0);
         const Bytes in = small;  // freed when the call returns
         ASSERT_EQ(code_of(new_session(compress2(z, in, 100)).error), ErrorCode::dst_size_too_small);
       }},
      {"stream fails midway: more than pledged",
       [&] {
         stream_setup(0);
         pledge(10000);
         ASSERT_EQ(code_of(stream(z, stream_src, 4096).error), ErrorCode::src_size_wrong);
         leave();
         failed = true;
       }},
      {"workers refuse more than pledged",
       [&] {
         stream_setup(2);
         pledge(530000);
         ASSERT_EQ(code_of(stream(z, worker_src, 65536, 100000).error), ErrorCode::src_size_wrong);
         leave();
       }},
      {"stream left after its first call",
       [&] {
         stream_setup(0);
         dicts([&] { return BRISK_Compressor_loadDictionary(z, m.full.data(), m.full.size()); });
         ASSERT_FALSE(BRISK_isError(stream_first_call(z, stream_src)));
         leave();
       }},
      {"workers left after their first call",
       [&] {
         stream_setup(2);
         ASSERT_FALSE(BRISK_isError(stream_first_call(z, worker_src)));
         leave();
       }},
      {"stable input deferred and left",
       [&] {
         stream_setup(0);
         set(P::in_buffer_mode, 1);
         ASSERT_EQ(stream_first_call(z, small), 6u);
         leave(false);  // no frame yet: the input waits in place
       }},
      {"buffer-less frame left after its first block",
       [&] {
         ASSERT_EQ(BRISK_compressBegin_usingCompDict_advanced(z, m.cd, FrameParams{1, 1, 0}, 90000), 0u);
         new_session({});
         Bytes out(bound(small));
         ASSERT_FALSE(BRISK_isError(
             BRISK_compressContinue(z, out.data(), out.size(), small.data(), small.size())));
         caller_open = true;
       }},
      {"buffer-less frame fails after its first block",
       [&] {
         ASSERT_EQ(BRISK_compressBegin(z, 3), 0u);
         new_session({});
         Bytes out(bound(small));
         ASSERT_FALSE(BRISK_isError(
             BRISK_compressContinue(z, out.data(), out.size(), small.data(), small.size())));
         const Bytes in = m.medium;  // freed when the call returns
         ASSERT_EQ(code_of(BRISK_compressContinue(z, out.data(), 40, in.data(), in.size())),
                   ErrorCode::dst_size_too_small);
       }},
      {"sequence frame with a prefix",
       [&] {
         stream_setup(0);
         set(P::block_delimiters, 1);
         dicts([&] { return BRISK_Compressor_refPrefix(z, m.prefix.data(), m.prefix.size()); });
         Bytes src = brisk_test::text_like(300, 78);
         src.insert(src.end(), m.prefix.end() - 2000, m.prefix.end());
         const Made f = sequences(z, src, {SequenceRecord{2300, 300, 2000, 0}, SequenceRecord{0, 0, 0, 0}});
         ASSERT_TRUE(f.ok()) << BRISK_getErrorName(f.error);
         ASSERT_EQ(decode(f.frame, m.prefix, src.size()), src);
       }},
      {"sequence frame fails: output too small",
       [&] {
         stream_setup(0);
         set(P::block_delimiters, 1);
         dicts([&] { return BRISK_Compressor_loadDictionary(z, m.full.data(), m.full.size()); });
         Bytes out(40);
         ASSERT_EQ(code_of(BRISK_compressSequences(z, out.data(), out.size(), parse.data(), parse.size(),
                                                    stream_src.data(), stream_src.size())),
                   ErrorCode::dst_size_too_small);
         leave();
         failed = true;
       }},
  };

  struct Begin {
    const char* name;
    std::function<Begun()> run;
  };
  const std::vector<Begin> begins = {
      {"one-shot",
       [&] {
         Begun b = begun(new_session(one_shot(z, small, 5, bound(small))), &small);
         b.content_size = small.size();
         return b;
       }},
      {"one-shot with a dictionary",
       [&] {
         Begun b = begun(new_session(using_dict(z, small, m.full, bound(small))), &small, m.full, 0xABCDE, small.size());
         return b;
       }},
      {"one-shot with a prepared dictionary",
       [&] {
         return begun(new_session(using_comp_dict(z, small, m.cd, bound(small))), &small, m.full, 0xABCDE,
                      small.size());
       }},
      {"compress2 with a loaded dictionary",
       [&] {
         stream_setup(0);
         dicts([&] { return BRISK_Compressor_loadDictionary(z, m.full.data(), m.full.size()); });
         return begun(new_session(compress2(z, small, bound(small))), &small, m.full, 0xABCDE, small.size());
       }},
      {"streamed without a pledge",
       [&] {
         stream_setup(0);
         return begun(stream(z, stream_src, 4096), &stream_src);
       }},
      {"streamed with its pledge and a prefix",
       [&] {
         stream_setup(0);
         dicts([&] { return BRISK_Compressor_refPrefix(z, m.prefix.data(), m.prefix.size()); });
         pledge(stream_src.size());
         return begun(stream(z, stream_src, 4096), &stream_src, m.prefix, 0, stream_src.size());
       }},
      {"streamed with one byte too many pledged",
       [&] {
         stream_setup(0);
         pledge(stream_src.size() + 1);
         Begun b = begun(stream(z, stream_src, 4096), &stream_src);
         b.expect = ErrorCode::src_size_wrong;
         leave();
         return b;
       }},
      {"streamed with one byte too few pledged, stable input",
       [&] {
         stream_setup(0);
         set(P::in_buffer_mode, 1);
         pledge(stream_src.size() - 1);
         Begun b = begun(stream(z, stream_src, 4096), &stream_src);
         b.expect = ErrorCode::src_size_wrong;
         leave();
         return b;
       }},
      {"sequences, with the loaded dictionary",
       [&] {
         stream_setup(0);
         set(P::block_delimiters, 1);
         dicts([&] { return BRISK_Compressor_loadDictionary(z, m.full.data(), m.full.size()); });
         Begun b = begun(sequences(z, stream_src, parse), &stream_src, m.full, 0xABCDE, stream_src.size());
         leave();
         return b;
       }},
      {"sequences and literals, with a prepared dictionary",
       [&] {
         stream_setup(0);
         set(P::block_delimiters, 1);
         dicts([&] { return BRISK_Compressor_refCompDict(z, m.cd); });
         Begun b = begun(sequences_and_literals(z, stream_src, parse), &stream_src, m.full, 0xABCDE, stream_src.size());
         leave();
         return b;
       }},
      {"workers, flushes, no pledge",
       [&] {
         stream_setup(2);
         return begun(stream(z, worker_src, 65536, 100000), &worker_src);
       }},
      {"workers, job size 524288, its pledge, a dictionary",
       [&] {
         stream_setup(2);
         set(P::job_size, 524288);
         dicts([&] { return BRISK_Compressor_loadDictionary(z, m.full.data(), m.full.size()); });
         pledge(worker_src.size());
         return begun(stream(z, worker_src, 65536), &worker_src, m.full, 0xABCDE, worker_src.size());
       }},
      {"workers, flushes, one byte too many pledged",
       [&] {
         stream_setup(2);
         pledge(worker_src.size() + 1);
         Begun b = begun(stream(z, worker_src, 65536, 100000), &worker_src);
         b.expect = ErrorCode::src_size_wrong;
         leave();
         return b;
       }},
      {"copy of a context begun with a prepared dictionary",
       [&] {
         EXPECT_EQ(BRISK_compressBegin_usingCompDict_advanced(other, m.cd, FrameParams{0, 1, 0}, content_size_unknown),
                   0u);
         EXPECT_EQ(BRISK_copyCompressor(z, other, small.size()), 0u);
         Bytes out(bound(small));
         return begun(
             new_session(made_of(BRISK_compressEnd(z, out.data(), out.size(), small.data(), small.size()), out)),
             &small, m.full, 0xABCDE, small.size());
       }},
  };

  // The calls that may come next without a begin, each on input of its own
  // that is freed when it returns. A buffer-less call carries on only a
  // frame the caller began; a streamed call is refused while the stream's
  // failure waits for its session reset, and otherwise, on a session with
  // no frame under way, begins a frame of its own (with a prefix of its
  // own, which must serve it alone); a setter waits for the end of a frame
  // under way.
  struct Probe {
    const char* name;
    std::function<void()> run;
  };
  auto buffer_less = [&](int which) {
    const Freed in(small);
    Bytes out(bound(small) + 64);
    std::size_t r = 0;
    if (which == 0) r = BRISK_compressContinue(z, out.data(), out.size(), in.p.get(), in.n);
    if (which == 1) r = BRISK_compressEnd(z, out.data(), out.size(), in.p.get(), in.n);
    if (which == 2) r = BRISK_compressBlock(z, out.data(), out.size(), in.p.get(), 4096);
    if (caller_open) {
      // It goes on (an end short of the frame's pledge of 90000 is told so).
      EXPECT_EQ(code_of(r), which == 1 ? ErrorCode::src_size_wrong : ErrorCode::no_error);
    } else {
      EXPECT_EQ(code_of(r), ErrorCode::wrong_stage);
    }
  };
  const Bytes probe_src = brisk_test::input_like(m.prefix, 3000, 80);
  auto streamed = [&](StreamDirective d) {
    if (left && !failed) return;  // the stream's own next call
    if (!failed) {
      set(P::nb_workers, 0);
      set(P::in_buffer_mode, 0);
      dicts([&] { return BRISK_Compressor_refPrefix(z, m.prefix.data(), m.prefix.size()); });
    }
    const Freed in(probe_src);
    Bytes out(bound(probe_src) + 64);
    OutBuffer o{out.data(), out.size(), 0};
    InBuffer i{in.p.get(), in.n, 0};
    const std::size_t r = BRISK_streamCompressStep(z, &o, &i, d);
    if (failed) {
      EXPECT_EQ(code_of(r), ErrorCode::wrong_stage);
      EXPECT_EQ(i.pos, 0u);
      EXPECT_EQ(o.pos, 0u);
      return;
    }
    ASSERT_FALSE(BRISK_isError(r)) << BRISK_getErrorName(r);
    caller_open = false;
    if (d != StreamDirective::end) {
      leave();
      return;
    }
    ASSERT_EQ(r, 0u);
    out.resize(o.pos);
    EXPECT_EQ(header_of(out).dict_id, 0u);
    EXPECT_EQ(decode(out, m.prefix, probe_src.size()), probe_src);
  };
  const std::vector<Probe> probes = {
      {"continue", [&] { buffer_less(0); }},
      {"end", [&] { buffer_less(1); }},
      {"block", [&] { buffer_less(2); }},
      {"a copy of it",
       [&] {
         BRISK_Compressor* to = BRISK_createCompressor();
         EXPECT_EQ(code_of(BRISK_copyCompressor(to, z, 0)), ErrorCode::wrong_stage);
         BRISK_freeCompressor(to);
       }},
      {"streamed continue", [&] { streamed(StreamDirective::continue_frame); }},
      {"streamed flush", [&] { streamed(StreamDirective::flush); }},
      {"streamed end", [&] { streamed(StreamDirective::end); }},
      {"setters",
       [&] {
         const ErrorCode want = busy ? ErrorCode::wrong_stage : ErrorCode::no_error;
         EXPECT_EQ(code_of(BRISK_Compressor_setParameter(z, P::window_log, 0)), want);
         EXPECT_EQ(code_of(BRISK_Compressor_setPledgedSrcSize(z, content_size_unknown)), want);
         EXPECT_EQ(code_of(BRISK_Compressor_refPrefix(z, nullptr, 0)), want);
         // Allowed in a frame too.
         EXPECT_FALSE(BRISK_isError(BRISK_Compressor_setParameter(z, P::compression_level, 1)));
       }},
  };

  const std::optional<ResetScope> resets[] = {std::nullopt, ResetScope::session_only, ResetScope::parameters,
                                              ResetScope::session_and_parameters};
  auto reset_name = [](const std::optional<ResetScope>& scope) -> const char* {
    if (!scope) return "no reset";
    switch (*scope) {
      case ResetScope::session_only: return "session reset";
      case ResetScope::parameters: return "parameters reset";
      default: return "session and parameters reset";
    }
  };
  for (const End& e : ends) {
    for (const auto& r : resets) {
      for (const Probe& pr : probes) {
      for (const Begin& b : begins) {
        SCOPED_TRACE(std::string(e.name) + " / " + reset_name(r) + " / " + pr.name + " / " + b.name);
        e.run();
        if (HasFatalFailure()) return;
        if (r) {
          const std::size_t rr = BRISK_Compressor_reset(z, *r);
          if (*r == ResetScope::parameters && busy) {
            // A frame is under way: parameters wait for its session to end.
            ASSERT_EQ(code_of(rr), ErrorCode::wrong_stage);
          } else {
            ASSERT_EQ(rr, 0u);
            if (*r != ResetScope::parameters) left = busy = failed = false;
          }
        }
        pr.run();
        if (HasFatalFailure()) return;
        const Begun got = b.run();
        if (HasFatalFailure()) return;
        if (got.expect != ErrorCode::no_error) {
          EXPECT_EQ(code_of(got.made.error), got.expect);
          continue;
        }
        ASSERT_TRUE(got.made.ok()) << BRISK_getErrorName(got.made.error);
        const FrameHeader h = header_of(got.made.frame);
        EXPECT_EQ(h.dict_id, got.dict_id);
        EXPECT_EQ(h.frame_content_size, got.content_size);
        ASSERT_EQ(decode(got.made.frame, got.dict, got.src->size()), *got.src);
      }
      }
    }
  }
}

// A buffer-less call that fails once its piece went into the caller's
// frame leaves nothing to carry on: the frame is over, and no later call
// reads that piece (freed here). One refused before anything went in (no
// room for the header, or for the epilogue of an end with no input) leaves
// the frame as it was, and the call tried again completes it.
TEST(FrameEnds, FailedBufferLessCallEndsTheCallersFrame) {
  const Bytes src = brisk_test::text_like(100000, 90);
  const Bytes next = brisk_test::text_like(100000, 91);
  const char* const names[] = {"continue", "end", "block"};
  for (int which = 0; which < 3; ++which) {
    for (const bool first : {true, false}) {
      SCOPED_TRACE(std::string(names[which]) + (first ? ", the frame's first piece" : ", after a first piece"));
      BRISK_Compressor* z = BRISK_createCompressor();
      ASSERT_EQ(BRISK_compressBegin(z, 3), 0u);
      const Bytes head = brisk_test::text_like(20000, 92);
      Bytes out(bound(head) + 64);
      if (!first) {
        const std::size_t a = which == 2 ? BRISK_compressBlock(z, out.data(), out.size(), head.data(), 20000)
                                         : BRISK_compressContinue(z, out.data(), out.size(), head.data(), 20000);
        ASSERT_FALSE(BRISK_isError(a)) << BRISK_getErrorName(a);
      }
      Freed in(src);
      Bytes small(200);
      std::size_t r = 0;
      if (which == 0) r = BRISK_compressContinue(z, small.data(), small.size(), in.p.get(), in.n);
      if (which == 1) r = BRISK_compressEnd(z, small.data(), small.size(), in.p.get(), in.n);
      if (which == 2) r = BRISK_compressBlock(z, small.data(), small.size(), in.p.get(), 100000);
      EXPECT_EQ(code_of(r), ErrorCode::dst_size_too_small);
      in.free();
      expect_no_buffer_less_frame(z, next);
      expect_no_copy(z);
      expect_begun_frame_works(z, next);
      BRISK_freeCompressor(z);
    }
  }
  // Refused before anything went in: tried again, the frame is whole.
  BRISK_Compressor* z = BRISK_createCompressor();
  ASSERT_EQ(BRISK_compressBegin(z, 3), 0u);
  Bytes tiny(10);
  EXPECT_EQ(code_of(BRISK_compressContinue(z, tiny.data(), tiny.size(), src.data(), src.size())),
            ErrorCode::dst_size_too_small);
  Bytes out(bound(src) + 64);
  const std::size_t a = BRISK_compressContinue(z, out.data(), out.size(), src.data(), src.size());
  ASSERT_FALSE(BRISK_isError(a)) << BRISK_getErrorName(a);
  EXPECT_EQ(code_of(BRISK_compressEnd(z, tiny.data(), 2, nullptr, 0)), ErrorCode::dst_size_too_small);
  const std::size_t b = BRISK_compressEnd(z, out.data() + a, out.size() - a, nullptr, 0);
  ASSERT_FALSE(BRISK_isError(b)) << BRISK_getErrorName(b);
  out.resize(a + b);
  EXPECT_EQ(decode(out, {}, src.size()), src);
  BRISK_freeCompressor(z);
}

// Hooks that refuse every allocation from `fail_at` on (jobs allocate on
// the workers' threads too).
struct FailingHooks {
  std::atomic<std::size_t> count{0};
  std::atomic<std::size_t> fail_at{~std::size_t{0}};
};
void* failing_alloc(void* opaque, std::size_t n) {
  auto* h = static_cast<FailingHooks*>(opaque);
  if (h->count++ >= h->fail_at) return nullptr;
  return std::malloc(n);
}
void failing_free(void*, void* p) { std::free(p); }

// A frame of worker jobs that fails in a job (memory refused to it, at each
// allocation in turn): the stream refuses its calls until the session
// reset, nothing carries the frame on, and the context then makes frames
// again. A start refused for memory begins nothing: the next call starts.
TEST(WorkerFrames, FrameFailingInAJobIsOverUntilTheSessionReset) {
  const Bytes src = brisk_test::text_like(3000000, 93);
  const Bytes next = brisk_test::text_like(700000, 94);
  auto setup = [](BRISK_Compressor* z) {
    EXPECT_FALSE(BRISK_isError(BRISK_Compressor_setParameter(z, P::nb_workers, 2)));
    EXPECT_FALSE(BRISK_isError(BRISK_Compressor_setParameter(z, P::checksum_flag, 1)));
  };
  std::size_t total = 0;
  {
    FailingHooks h;
    BRISK_Compressor* z = BRISK_createCompressor_advanced(AllocatorHooks{failing_alloc, failing_free, &h});
    setup(z);
    ASSERT_TRUE(stream(z, src, 100000).ok());
    total = h.count;
    BRISK_freeCompressor(z);
  }
  int in_jobs = 0;
  for (std::size_t k = 0; k < total + 4; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " refused");
    FailingHooks h;
    BRISK_Compressor* z = BRISK_createCompressor_advanced(AllocatorHooks{failing_alloc, failing_free, &h});
    ASSERT_NE(z, nullptr);
    setup(z);
    h.fail_at = h.count + k;
    // The first call starts the frame and makes no job yet (a job's section
    // is larger); the calls after it run jobs.
    Bytes buf(BRISK_CompStreamOutSize());
    std::size_t r = 0;
    std::size_t failed_call = 0;
    InBuffer in{src.data(), 0, 0};
    for (std::size_t call = 1; !BRISK_isError(r); ++call) {
      const bool last = in.size == src.size();
      in.size = std::min(src.size(), in.size + 100000);
      OutBuffer o{buf.data(), buf.size(), 0};
      r = BRISK_streamCompressStep(z, &o, &in, last ? StreamDirective::end : StreamDirective::continue_frame);
      if (BRISK_isError(r)) failed_call = call;
      if (last && r == 0) break;
    }
    h.fail_at = ~std::size_t{0};
    if (failed_call != 0) {
      EXPECT_EQ(code_of(r), ErrorCode::memory_allocation);
      Bytes out(bound(next) + 64);
      OutBuffer o{out.data(), out.size(), 0};
      InBuffer i{next.data(), 1000, 0};
      const std::size_t again = BRISK_streamCompressStep(z, &o, &i, StreamDirective::continue_frame);
      if (failed_call == 1) {
        EXPECT_FALSE(BRISK_isError(again)) << BRISK_getErrorName(again);
      } else {
        ++in_jobs;
        EXPECT_EQ(code_of(again), ErrorCode::wrong_stage);
        EXPECT_EQ(i.pos, 0u);
        EXPECT_EQ(code_of(BRISK_endStream(z, &o)), ErrorCode::wrong_stage);
        EXPECT_EQ(o.pos, 0u);
      }
      expect_no_buffer_less_frame(z, next);
      expect_no_copy(z);
      ASSERT_EQ(BRISK_Compressor_reset(z, ResetScope::session_only), 0u);
    }
    const Made g = stream(z, next, 65536);
    ASSERT_TRUE(g.ok()) << BRISK_getErrorName(g.error);
    EXPECT_EQ(decode(g.frame, {}, next.size()), next);
    BRISK_freeCompressor(z);
  }
  EXPECT_GT(in_jobs, 0);
}

// A compress2 frame of worker jobs that does not fit its output is over
// when the call returns, as every one-shot frame is: the setters work, the
// next stream begins a frame of its own, and nothing carries the old one on.
TEST(WorkerFrames, Compress2TooSmallIsOverWhenItReturns) {
  const Bytes src = brisk_test::text_like(1500000, 95);
  const Bytes next = brisk_test::text_like(50000, 96);
  for (const std::size_t cap : {std::size_t{100}, std::size_t{100000}}) {
    SCOPED_TRACE(std::to_string(cap) + " bytes of output");
    BRISK_Compressor* z = BRISK_createCompressor();
    ASSERT_FALSE(BRISK_isError(BRISK_Compressor_setParameter(z, P::nb_workers, 2)));
    Freed in(src);
    Bytes out(cap);
    EXPECT_EQ(code_of(BRISK_compress2(z, out.data(), out.size(), in.p.get(), in.n)), ErrorCode::dst_size_too_small);
    in.free();
    expect_no_buffer_less_frame(z, next);
    expect_no_copy(z);
    EXPECT_EQ(code_of(BRISK_Compressor_setParameter(z, P::nb_workers, 0)), ErrorCode::no_error);
    EXPECT_EQ(code_of(BRISK_Compressor_setPledgedSrcSize(z, next.size())), ErrorCode::no_error);
    const Made f = stream(z, next, 4096);
    ASSERT_TRUE(f.ok()) << BRISK_getErrorName(f.error);
    EXPECT_EQ(header_of(f.frame).frame_content_size, next.size());
    EXPECT_EQ(decode(f.frame, {}, next.size()), next);
    BRISK_freeCompressor(z);
  }
}

// A frame of worker jobs given up while its jobs still run (a stream left
// and reset, a compress2 frame that did not fit) is over: once the call
// returns, no job reads the prefix it was given (freed here), and the
// context makes frames again.
TEST(WorkerFrames, FrameGivenUpReadsNoPrefixAfterwards) {
  const Bytes src = brisk_test::text_like(3000000, 95);
  const Bytes next = brisk_test::text_like(50000, 96);
  for (const bool left : {true, false}) {
    SCOPED_TRACE(left ? "a stream left and reset" : "compress2 into too small an output");
    BRISK_Compressor* z = BRISK_createCompressor();
    ASSERT_FALSE(BRISK_isError(BRISK_Compressor_setParameter(z, P::nb_workers, 2)));
    // Jobs of four chunks: the first job's output comes out while it runs.
    ASSERT_FALSE(BRISK_isError(BRISK_Compressor_setParameter(z, P::job_size, 2 << 20)));
    Freed prefix(brisk_test::text_like(200000, 97));
    ASSERT_EQ(BRISK_Compressor_refPrefix(z, prefix.p.get(), prefix.n), 0u);
    Bytes out(100);
    if (left) {
      ASSERT_EQ(BRISK_Compressor_setPledgedSrcSize(z, src.size()), 0u);
      OutBuffer o{out.data(), out.size(), 0};
      InBuffer in{src.data(), src.size(), 0};
      EXPECT_FALSE(BRISK_isError(BRISK_streamCompressStep(z, &o, &in, StreamDirective::flush)));
      ASSERT_EQ(BRISK_Compressor_reset(z, ResetScope::session_only), 0u);
    } else {
      EXPECT_EQ(code_of(BRISK_compress2(z, out.data(), out.size(), src.data(), src.size())),
                ErrorCode::dst_size_too_small);
    }
    prefix.free();
    ASSERT_FALSE(BRISK_isError(BRISK_Compressor_setParameter(z, P::nb_workers, 0)));
    const Made f = stream(z, next, 4096);
    ASSERT_TRUE(f.ok()) << BRISK_getErrorName(f.error);
    EXPECT_EQ(decode(f.frame, {}, next.size()), next);
    BRISK_freeCompressor(z);
  }
}

// Input taken in place and left before its frame began: a call that does
// not bring that same buffer is refused, and a flush or an end that does
// compresses it.
TEST(FrameEnds, DeferredStableInputIsNeitherLostNorReadElsewhere) {
  const Bytes src = brisk_test::text_like(30000, 31);
  BRISK_Compressor* z = BRISK_createCompressor();
  ASSERT_FALSE(BRISK_isError(BRISK_Compressor_setParameter(z, P::in_buffer_mode, 1)));
  Bytes buf(bound(src) + 64);
  for (const StreamDirective d : {StreamDirective::flush, StreamDirective::end}) {
    SCOPED_TRACE(d == StreamDirective::flush ? "flush" : "end");
    ASSERT_EQ(BRISK_Compressor_reset(z, ResetScope::session_only), 0u);
    InBuffer in{src.data(), 20000, 0};
    OutBuffer out{buf.data(), buf.size(), 0};
    ASSERT_EQ(BRISK_streamCompressStep(z, &out, &in, StreamDirective::continue_frame), 6u);
    // Another buffer, or none: refused, nothing read.
    InBuffer elsewhere{src.data() + 100, 50, 0};
    EXPECT_EQ(code_of(BRISK_streamCompressStep(z, &out, &elsewhere, d)),
              ErrorCode::stability_condition_not_respected);
    InBuffer none{nullptr, 0, 0};
    EXPECT_EQ(code_of(BRISK_streamCompressStep(z, &out, &none, d)), ErrorCode::stability_condition_not_respected);
    EXPECT_EQ(out.pos, 0u);
    if (d == StreamDirective::flush) {
      ASSERT_EQ(BRISK_flushStream(z, &out), 0u);
      in.size = src.size();
      ASSERT_EQ(BRISK_streamCompressStep(z, &out, &in, StreamDirective::end), 0u);
    } else {
      in.size = src.size();
      ASSERT_EQ(BRISK_streamCompressStep(z, &out, &in, StreamDirective::end), 0u);
    }
    const Bytes frame(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(out.pos));
    EXPECT_EQ(decode(frame, {}, src.size()), src);
  }
  // Input that no longer stays in place while some is pending.
  ASSERT_EQ(BRISK_Compressor_reset(z, ResetScope::session_only), 0u);
  InBuffer in{src.data(), 20000, 0};
  OutBuffer out{buf.data(), buf.size(), 0};
  ASSERT_EQ(BRISK_streamCompressStep(z, &out, &in, StreamDirective::continue_frame), 6u);
  ASSERT_FALSE(BRISK_isError(BRISK_Compressor_setParameter(z, P::in_buffer_mode, 0)));
  InBuffer rest{src.data() + 20000, 10000, 0};
  EXPECT_EQ(code_of(BRISK_streamCompressStep(z, &out, &rest, StreamDirective::end)),
            ErrorCode::stability_condition_not_respected);
  ASSERT_EQ(BRISK_Compressor_reset(z, ResetScope::session_only), 0u);
  const Made f = stream(z, src, 4096);
  ASSERT_TRUE(f.ok()) << BRISK_getErrorName(f.error);
  EXPECT_EQ(decode(f.frame, {}, src.size()), src);
  BRISK_freeCompressor(z);
}

}  // namespace
