// The sequence interface: exported parses describe their input exactly and
// compress back to frames that decode; caller and producer parses that
// would make an undecodable frame are refused; merging, bounds, the
// literals-only form and producers with and without fallback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "brisk/brisk.h"
#include "brisk/brisk_compress.h"
#include "compress_corpus.h"
#include "compress_lint.h"

namespace {

using namespace brisk;
using Bytes = std::vector<std::uint8_t>;
using Records = std::vector<SequenceRecord>;

// Decodes into one byte more than expected, so a frame holding an extra byte comes back longer and
// fails the caller's comparison instead of being cut to fit. An error becomes the single byte
// 0xEE, which cannot be mistaken for the empty result of a good empty frame.
Bytes decode(const Bytes& frame, std::size_t expected) {
  Bytes out(expected + 1);
  const std::size_t n = BRISK_decompress(out.data(), out.size(), frame.data(), frame.size());
  if (BRISK_isError(n)) return Bytes{0xEE};
  out.resize(n);
  return out;
}

// Owns one context for its scope. Parameters last through repeated compress calls, because those
// reset the session only; tests build a new Ctx where settings must not carry over.
struct Ctx {
  BRISK_Compressor* z = BRISK_createCompressor();
  ~Ctx() { BRISK_freeCompressor(z); }
  // ASSERT_FALSE needs a function returning void, and a failure leaves only this function: the
  // test is marked failed but goes on.
  void set(BRISK_cParameter p, int v) { ASSERT_FALSE(BRISK_isError(BRISK_Compressor_setParameter(z, p, v))); }
  Records generate(const Bytes& src) {
    Records out(BRISK_sequenceBound(src.size()));
    const std::size_t n = BRISK_generateSequences(z, out.data(), out.size(), src.data(), src.size());
    // An error comes back as an empty list, so callers with input to describe check that records
    // arrived; tests that want the error code call the library directly.
    if (BRISK_isError(n)) return {};
    out.resize(n);
    return out;
  }
  // The frame size or the error; the session is reset for the next call.
  std::size_t compress(const Records& seqs, const Bytes& src, Bytes* frame) {
    frame->assign(BRISK_compressBound(src.size()) + 64, 0);
    const std::size_t n =
        BRISK_compressSequences(z, frame->data(), frame->size(), seqs.data(), seqs.size(), src.data(), src.size());
    // On an error the frame keeps its full assigned size, so the returned code must be checked
    // before the bytes are used.
    if (!BRISK_isError(n)) frame->resize(n);
    BRISK_Compressor_reset(z, ResetScope::session_only);
    return n;
  }
};

// The parse replays to the input: literals are taken from it, every match
// copies bytes already produced.
std::string replay(const Records& seqs, const Bytes& src) {
  // The size of `out` doubles as the position in `src`: literals are read from there, and a match
  // moves it on by the bytes it produces.
  Bytes out;
  std::size_t block = 0;
  for (const SequenceRecord& r : seqs) {
    // Checked before the copy, which would otherwise read past the end of `src`.
    if (out.size() + r.lit_length > src.size()) return "literals past the input";
    out.insert(out.end(), src.begin() + static_cast<std::ptrdiff_t>(out.size()),
               src.begin() + static_cast<std::ptrdiff_t>(out.size() + r.lit_length));
    block += r.lit_length + r.match_length;
    // Offset 0 marks the end of a block; its lit_length holds the literals after the block's last
    // match, already counted in `block` above.
    if (r.offset == 0) {
      if (r.match_length != 0) return "delimiter with a match";
      if (block > BRISK_BLOCKSIZE_MAX) return "block above the block size";
      block = 0;
      continue;
    }
    if (r.offset > out.size()) return "offset before the input";
    // Copied byte by byte because a match may overlap its own output: with "ab" produced, offset 1
    // and length 3 give "abbbb", each step reading the byte just written.
    for (std::uint32_t k = 0; k < r.match_length; ++k) out.push_back(out[out.size() - r.offset]);
  }
  // The comparison also catches a parse that stops short or whose last match runs past the end,
  // since the sizes then differ.
  if (out != src) return "the parse does not reproduce the input";
  return "";
}

TEST(Sequences, BoundsAndMergingFollowTheirRules) {
  // An empty input still gets room for two records. For 131072 bytes the bound stays above 131072
  // / 3 = 43690, the number of 3-byte matches that fit, leaving space for delimiters.
  EXPECT_EQ(BRISK_sequenceBound(0), 2u);
  EXPECT_EQ(BRISK_sequenceBound(131072), 43820u);
  // Fields are offset, literal length, match length and a fourth left at 0. Merging removes a
  // delimiter and hands its literals to the next sequence, so 3 + 1 gives the 4 expected below;
  // the last delimiter's 2 literals have no sequence to go to and drop out of the list.
  Records r = {{5, 2, 4, 0}, {0, 3, 0, 0}, {7, 1, 5, 0}, {0, 2, 0, 0}};
  ASSERT_EQ(BRISK_mergeBlockDelimiters(r.data(), r.size()), 2u);
  EXPECT_EQ(r[0].offset, 5u);
  EXPECT_EQ(r[0].lit_length, 2u);
  EXPECT_EQ(r[1].offset, 7u);
  EXPECT_EQ(r[1].lit_length, 4u);
  EXPECT_EQ(r[1].match_length, 5u);
}

TEST(Sequences, ExportedParsesDescribeTheInputAndCompressBack) {
  auto items = brisk_test::generated_corpus(300000);
  items.push_back({"local corpus", brisk_test::local_corpus(QLIX_SOURCE_DIR, 400000)});
  items.push_back({"131075 bytes (a 3-byte last block)", brisk_test::text_like(131075, 4)});
  for (const auto& item : items) {
    if (item.data.empty()) continue;  // no records at all: the empty input is tested below
    for (int level : {-5, 1, 3, 5, 7, 12, 16, 19}) {
      SCOPED_TRACE(item.name + " at " + std::to_string(level));
      Ctx c;
      c.set(BRISK_cParameter::compression_level, level);
      const Records seqs = c.generate(item.data);
      ASSERT_FALSE(seqs.empty());
      EXPECT_EQ(replay(seqs, item.data), "");
      EXPECT_EQ(seqs.back().offset, 0u) << "the last block ends with a delimiter";

      // The exported parse carries delimiters, so the compressor has to be told to take its block
      // ends from them.
      c.set(BRISK_cParameter::block_delimiters, 1);
      c.set(BRISK_cParameter::checksum_flag, 1);
      Bytes frame;
      const std::size_t n = c.compress(seqs, item.data, &frame);
      ASSERT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
      EXPECT_EQ(decode(frame, item.data.size()), item.data);
      brisk_test::LintExpectation expect;
      expect.content_size = item.data.size();
      expect.strategy = BRISK_getCParams(level, item.data.size(), 0).strategy;
      expect.checksum = true;
      EXPECT_EQ(brisk_test::lint_frame(frame, expect), "");

      // The merged parse, cut into blocks by the compressor.
      Records merged = seqs;
      // Merging works in place and returns how many records remain; without the resize the stale
      // ones behind them would be compressed too. Literals of the final delimiter are gone from
      // the list, so the decode check also shows that the compressor supplies the input's
      // uncovered tail itself.
      merged.resize(BRISK_mergeBlockDelimiters(merged.data(), merged.size()));
      c.set(BRISK_cParameter::block_delimiters, 0);
      const std::size_t m = c.compress(merged, item.data, &frame);
      ASSERT_FALSE(BRISK_isError(m)) << BRISK_getErrorName(m);
      EXPECT_EQ(decode(frame, item.data.size()), item.data);
    }
  }
}

TEST(Sequences, SmallAndEmptyInputsExportAsLiterals) {
  Ctx c;
  EXPECT_EQ(c.generate({}).size(), 0u);
  const Bytes six = {1, 2, 3, 1, 2, 3};
  // The second 1, 2, 3 repeats the first, yet so short an input is exported as one delimiter
  // covering all six bytes as literals.
  const Records r = c.generate(six);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].offset, 0u);
  EXPECT_EQ(r[0].lit_length, 6u);
  // Too small an output array.
  const Bytes text = brisk_test::text_like(50000, 2);
  // Called without the helper, which would hide the error code behind an empty list.
  Records few(3);
  EXPECT_EQ(BRISK_getErrorCode(BRISK_generateSequences(c.z, few.data(), few.size(), text.data(), text.size())),
            ErrorCode::dst_size_too_small);
}

// Counts over the whole program and is never set back, so a test must compare differences, not
// totals.
int g_allocations = 0;
void* counting_alloc(void*, std::size_t n) {
  ++g_allocations;
  return std::malloc(n);
}
void counting_free(void*, void* p) { std::free(p); }

TEST(Sequences, ExportAllocatesThroughTheHooksAndRefusesStaticContexts) {
  const Bytes text = brisk_test::text_like(200000, 8);
  BRISK_Compressor* z = BRISK_createCompressor_advanced(AllocatorHooks{counting_alloc, counting_free, nullptr});
  Records out(BRISK_sequenceBound(text.size()));
  ASSERT_FALSE(BRISK_isError(BRISK_generateSequences(z, out.data(), out.size(), text.data(), text.size())));
  // Taken after the first export, when the context has obtained the memory it keeps; what the
  // second call adds is the cost of each further export.
  const int after_first = g_allocations;
  ASSERT_FALSE(BRISK_isError(BRISK_generateSequences(z, out.data(), out.size(), text.data(), text.size())));
  EXPECT_EQ(g_allocations, after_first + 1) << "the scratch frame comes from the context's hooks";
  BRISK_freeCompressor(z);

  // Elements of 64 bits give the arena 8-byte alignment. The 1024 extra words add 8192 bytes, far
  // more than the division by 8 can round away. The vector owns this memory, so the context made
  // in it is not passed to BRISK_freeCompressor.
  std::vector<std::uint64_t> memory(BRISK_estimateCompressorSize(3) / 8 + 1024);
  BRISK_Compressor* fixed = BRISK_initStaticCompressor(memory.data(), memory.size() * 8);
  ASSERT_NE(fixed, nullptr);
  // Export needs a scratch frame from an allocator, and a context confined to caller memory has
  // none to ask.
  EXPECT_EQ(BRISK_getErrorCode(BRISK_generateSequences(fixed, out.data(), out.size(), text.data(), text.size())),
            ErrorCode::memory_allocation);
  // Parameters that export cannot honour.
  Ctx c;
  c.set(BRISK_cParameter::target_cblock_size, 2000);
  EXPECT_EQ(BRISK_getErrorCode(BRISK_generateSequences(c.z, out.data(), out.size(), text.data(), text.size())),
            ErrorCode::unsupported_parameter);
}

// `n` matches of 3 bytes in the first of two blocks of a 200000-byte input.
Records many_matches(std::uint32_t n) {
  // The first match needs one literal before it, as offset 1 must have a byte to copy; the later
  // ones follow without literals.
  Records seqs = {{1, 1, 3, 0}};
  for (std::uint32_t i = 1; i < n; ++i) seqs.push_back({1, 0, 3, 0});
  // Pads the first block to exactly 131072 bytes: for n = 43000 the matches and the first literal
  // take 129001, leaving 2071. n may be at most 43690, or the unsigned subtraction wraps.
  seqs.push_back({0, 131072 - 1 - 3 * n, 0, 0});
  seqs.push_back({0, 200000 - 131072, 0, 0});
  return seqs;
}

TEST(Sequences, InvalidParsesAreRefused) {
  const Bytes src = brisk_test::text_like(200000, 9);
  const std::uint32_t big = 131073;
  // A window_log of 0 leaves the parameter unset, and an empty `seqs` stands for the parse built
  // by many_matches.
  struct Case {
    const char* name;
    Records seqs;
    int delimiters;
    int validate;
    int window_log = 0;
  };
  // In the offset and match rows the lengths add up to the input, as 20 + 10 + 199970 = 200000 in
  // the first, so the total is not what gets them refused. Limits are missed narrowly: offset 21
  // after 20 literals, a block of 131073 bytes, a total of 200001. The window row's offset,
  // 131077, lies inside the 150110 bytes already produced but beyond the 131072 of window_log 17.
  const std::vector<Case> cases = {
      {"offset before the input", {{21, 20, 10, 0}, {0, 199970, 0, 0}}, 0, 0},
      {"offset before the input, delimited", {{21, 20, 10, 0}, {0, 100000 - 30, 0, 0}, {0, 100000, 0, 0}}, 1, 0},
      {"offset beyond the window", {{5, 100, 10, 0}, {(1u << 17) + 5, 150000, 10, 0}, {0, 49880, 0, 0}}, 0, 0, 17},
      {"match of 2 bytes", {{5, 100, 2, 0}, {0, 199898, 0, 0}}, 0, 0},
      {"match of 3 bytes with the stricter floor", {{5, 100, 3, 0}, {0, 199897, 0, 0}}, 0, 1},
      {"offset 0 with a match", {{0, 100, 10, 0}, {0, 199890, 0, 0}}, 1, 0},
      {"no delimiter", {{5, 100, 10, 0}}, 1, 0},
      {"block above the block size", {{5, 100, big - 100, 0}, {0, 0, 0, 0}, {0, 200000 - big, 0, 0}}, 1, 0},
      {"block beyond the input", {{5, 100, 10, 0}, {0, 199891, 0, 0}}, 1, 0},
      {"blocks short of the input", {{5, 100, 10, 0}, {0, 100, 0, 0}}, 1, 0},
      {"parse longer than the input", {{5, 100, 10, 0}, {0, 199891, 0, 0}}, 0, 0},
      {"too many sequences in a block", {}, 1, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Records seqs = k.seqs;
    // All 43000 matches fit within the block size, so it is their number that is refused; the
    // control below passes with 32000.
    if (seqs.empty()) seqs = many_matches(43000);
    Ctx c;
    c.set(BRISK_cParameter::block_delimiters, k.delimiters);
    c.set(BRISK_cParameter::validate_sequences, k.validate);
    if (k.window_log != 0) c.set(BRISK_cParameter::window_log, k.window_log);
    Bytes frame;
    EXPECT_EQ(BRISK_getErrorCode(c.compress(seqs, src, &frame)), ErrorCode::external_sequences_invalid);
  }
  // The same shapes within the rules go through (control cases; the
  // bytes a parse names are the caller's business).
  Ctx c;
  Bytes frame;
  const Bytes same(200000, 'z');
  EXPECT_FALSE(BRISK_isError(c.compress({{5, 100, 3, 0}, {0, 199897, 0, 0}}, src, &frame)));
  // An offset of exactly 131072 is still inside a window of that size; the refused case above is 5
  // bytes further.
  c.set(BRISK_cParameter::window_log, 17);
  EXPECT_FALSE(BRISK_isError(c.compress({{5, 100, 10, 0}, {(1u << 17), 150000, 10, 0}, {0, 49880, 0, 0}}, src, &frame)));
  EXPECT_FALSE(BRISK_isError(c.compress({{1, 1, 131071, 0}, {0, 0, 0, 0}, {1, 0, 68928, 0}, {0, 0, 0, 0}},
                                        same, &frame)));
  c.set(BRISK_cParameter::block_delimiters, 1);
  EXPECT_FALSE(BRISK_isError(c.compress(many_matches(32000), src, &frame)));
  EXPECT_FALSE(BRISK_isError(c.compress({{1, 1, 131071, 0}, {0, 0, 0, 0}, {1, 0, 68928, 0}, {0, 0, 0, 0}},
                                        same, &frame)));
  // Only this frame is compared with its input: in a run of one byte every match is true, while
  // the parses over `src` name matches the text need not contain.
  EXPECT_EQ(decode(frame, same.size()), same);
}

TEST(Sequences, AMatchSpanningBlocksIsSplitWithoutDelimiters) {
  // Cutting at every 131072 bytes would leave last pieces of 37856, 2, 5 and 1 bytes; with
  // min_match 5 below, two of them are shorter than a match may be, and the frame must still
  // decode.
  for (std::size_t size : {300000u, 262144u + 2u, 262144u + 5u, 131072u + 1u}) {
    SCOPED_TRACE(size);
    Bytes src(size, 'q');
    src[0] = 'p';
    src[1] = 'q';
    Ctx c;
    c.set(BRISK_cParameter::min_match, 5);
    Bytes frame;
    const std::size_t n = c.compress({{1, 2, static_cast<std::uint32_t>(size - 2), 0}}, src, &frame);
    ASSERT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
    EXPECT_EQ(decode(frame, src.size()), src);
  }
}

TEST(Sequences, CompressingFromLiteralsAlone) {
  Ctx c;
  Bytes frame(64);
  // One delimiter with no lengths is how an empty input is written here; a list without records is
  // refused further down.
  const SequenceRecord empty{0, 0, 0, 0};
  c.set(BRISK_cParameter::block_delimiters, 1);
  std::size_t n = BRISK_compressSequencesAndLiterals(c.z, frame.data(), frame.size(), &empty, 1, nullptr, 0, 0, 0);
  ASSERT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
  frame.resize(n);
  EXPECT_EQ(decode(frame, 0), Bytes{});

  // A generated parse and its literals reproduce the input.
  const Bytes text = brisk_test::local_corpus(QLIX_SOURCE_DIR, 300000);
  BRISK_Compressor_reset(c.z, ResetScope::session_only);
  // Generates in a context of its own, so level 6 does not reach `c`, which keeps just the
  // delimiter setting through its session reset.
  Ctx gen;
  gen.set(BRISK_cParameter::compression_level, 6);
  const Records seqs = gen.generate(text);
  ASSERT_FALSE(seqs.empty());
  Bytes literals;
  std::size_t pos = 0;
  // Gathers the literals of all records, delimiters included, in order, and steps over the matched
  // bytes, which the decoder will copy from its own output.
  for (const SequenceRecord& r : seqs) {
    literals.insert(literals.end(), text.begin() + static_cast<std::ptrdiff_t>(pos),
                    text.begin() + static_cast<std::ptrdiff_t>(pos + r.lit_length));
    pos += r.lit_length + r.match_length;
  }
  frame.assign(BRISK_compressBound(text.size()), 0);
  n = BRISK_compressSequencesAndLiterals(c.z, frame.data(), frame.size(), seqs.data(), seqs.size(), literals.data(),
                                         literals.size(), literals.size(), text.size());
  ASSERT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
  frame.resize(n);
  EXPECT_EQ(decode(frame, text.size()), text);

  struct Case {
    const char* name;
    int delimiters, checksum, validate;
    std::size_t lit_capacity, decompressed;
    Records seqs;
    ErrorCode error;
  };
  const std::size_t L = literals.size();
  Records bad_offset = seqs;
  // The first sequence has only its own literals behind it, so an offset one larger points just
  // before the input. Should the parse open with a delimiter, a made-up sequence takes its place,
  // with offset 50 after 10 literals.
  bad_offset[0].offset = bad_offset[0].lit_length + 1;
  if (bad_offset[0].offset == 0 || bad_offset[0].match_length == 0) bad_offset[0] = {50, 10, 8, 0};
  const std::vector<Case> cases = {
      {"no delimiters", 0, 0, 0, L, text.size(), seqs, ErrorCode::unsupported_frame_parameter},
      {"checksum", 1, 1, 0, L, text.size(), seqs, ErrorCode::unsupported_frame_parameter},
      {"validation asked for", 1, 0, 1, L, text.size(), seqs, ErrorCode::unsupported_parameter},
      {"literal capacity", 1, 0, 0, L - 1, text.size(), seqs, ErrorCode::workspace_too_small},
      {"size differs", 1, 0, 0, L, text.size() + 1, seqs, ErrorCode::external_sequences_invalid},
      {"offset before the input", 1, 0, 0, L, text.size(), bad_offset, ErrorCode::external_sequences_invalid},
      {"no sequences", 1, 0, 0, L, text.size(), {}, ErrorCode::external_sequences_invalid},
  };
  frame.assign(BRISK_compressBound(text.size()) + 64, 0);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Ctx e;
    e.set(BRISK_cParameter::block_delimiters, k.delimiters);
    e.set(BRISK_cParameter::checksum_flag, k.checksum);
    e.set(BRISK_cParameter::validate_sequences, k.validate);
    EXPECT_EQ(BRISK_getErrorCode(BRISK_compressSequencesAndLiterals(e.z, frame.data(), frame.size(), k.seqs.data(),
                                                                    k.seqs.size(), literals.data(), L,
                                                                    k.lit_capacity, k.decompressed)),
              k.error);
  }
}

// Producers: one that copies the period of periodic input (its matches
// reach into earlier blocks), one that overflows its capacity, one that
// names bytes before the input.
struct Producer {
  enum Kind { periodic, overflow, before_input } kind;
  int calls = 0;
};
std::size_t produce(void* state, SequenceRecord* out, std::size_t capacity, const void*, std::size_t size,
                    const void*, std::size_t, int, std::size_t) {
  auto* p = static_cast<Producer*>(state);
  // Counts the call and tells the first block apart, the only one with no earlier bytes to copy
  // from.
  const bool first = p->calls++ == 0;
  switch (p->kind) {
    case Producer::periodic:
      if (first) {
        // The first 100 bytes go out as literals, and the match repeats them to the block's end.
        // Later blocks need no literals: going back 100 bytes is right at any position, wherever
        // the block happens to start in the period.
        out[0] = {100, 100, static_cast<std::uint32_t>(size - 100), 0};
      } else {
        out[0] = {100, 0, static_cast<std::uint32_t>(size), 0};
      }
      return 1;  // the delimiter is appended
    // A count above the capacity reports failure; nothing is written to `out`.
    case Producer::overflow: return capacity + 1;
    // The offset is the whole block's size but only 10 literals precede it, so in the first block
    // it reaches before the input.
    case Producer::before_input: out[0] = {static_cast<std::uint32_t>(size), 10, 20, 0}; return 1;
  }
  return 0;
}

TEST(Sequences, ProducersReplaceTheMatchFinder) {
  const Bytes period = brisk_test::random_bytes(100, 61);
  Bytes src;
  while (src.size() < 500000) src.insert(src.end(), period.begin(), period.end());
  struct Case {
    Producer::Kind kind;
    int fallback;
    ErrorCode error;  // no_error: the frame decodes
  };
  // Fallback rescues a producer that reports failure, not one that delivers an invalid parse: the
  // last case fails although fallback is on.
  for (const Case& k : {Case{Producer::periodic, 0, ErrorCode::no_error},
                        Case{Producer::overflow, 0, ErrorCode::sequence_producer_failed},
                        Case{Producer::overflow, 1, ErrorCode::no_error},
                        Case{Producer::before_input, 1, ErrorCode::external_sequences_invalid}}) {
    SCOPED_TRACE(static_cast<int>(k.kind) * 10 + k.fallback);
    Producer state{k.kind};
    Ctx c;
    c.set(BRISK_cParameter::compression_level, 3);
    c.set(BRISK_cParameter::seq_producer_fallback, k.fallback);
    BRISK_registerSequenceProducer(c.z, &state, produce);
    Bytes frame(BRISK_compressBound(src.size()));
    const std::size_t n = BRISK_compress2(c.z, frame.data(), frame.size(), src.data(), src.size());
    if (k.error != ErrorCode::no_error) {
      EXPECT_EQ(BRISK_getErrorCode(n), k.error);
      continue;
    }
    ASSERT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
    frame.resize(n);
    EXPECT_EQ(decode(frame, src.size()), src);
    // The 500000 bytes make at least four blocks, and the producer is asked for each one, even
    // after it failed on an earlier block.
    EXPECT_GE(state.calls, 4);
    if (k.kind == Producer::periodic) {
      // The 100 random bytes need storing once and the rest is a few long matches; the fallback
      // search is not held to this size.
      EXPECT_LT(frame.size(), 600u);
    }
  }
  // With long-distance matching the producer is refused.
  Producer state{Producer::periodic};
  Ctx c;
  c.set(BRISK_cParameter::enable_long_distance_matching, 1);
  BRISK_registerSequenceProducer(c.z, &state, produce);
  Bytes frame(BRISK_compressBound(src.size()));
  // The refusal shows when compression starts, so registering first and checking the result here
  // is enough.
  EXPECT_EQ(BRISK_getErrorCode(BRISK_compress2(c.z, frame.data(), frame.size(), src.data(), src.size())),
            ErrorCode::unsupported_parameter_combination);
}

}  // namespace

namespace {

// A frame begun block by block with a caller's parse referenced: its
// matches are used, the gaps searched, and a match outside the history
// fails the block.
std::size_t frame_with_reference(std::vector<brisk::RawSequence> parse, const Bytes& src, int level, Bytes* frame) {
  using namespace brisk;
  BRISK_Compressor* z = BRISK_createCompressor();
  frame->assign(BRISK_compressBound(src.size()) + 64, 0);
  std::size_t r = BRISK_compressBegin(z, level);
  if (!BRISK_isError(r)) {
    // The parse is referenced after the frame has begun and before the block that uses it. `parse`
    // is a by-value parameter, so the array stays alive until the frame is finished.
    BRISK_referenceExternalSequences(z, parse.data(), parse.size());
    r = BRISK_compressEnd(z, frame->data(), frame->size(), src.data(), src.size());
  }
  BRISK_freeCompressor(z);
  if (!BRISK_isError(r)) frame->resize(r);
  return r;
}

TEST(Sequences, AReferencedParseServesTheBlocksThatFollow) {
  // Noise whose second half repeats its first: one long match the regular
  // tables at level 1 would miss, given as the parse.
  const Bytes half = brisk_test::random_bytes(150000, 71);
  Bytes src(half);
  src.insert(src.end(), half.begin(), half.end());
  for (int level : {1, 5, 19}) {
    SCOPED_TRACE(level);
    Bytes frame;
    // Fields are offset, literal length and match length. The literals cross the block boundary at
    // 131072 and the match crosses the one at 262144, so the single sequence has to be divided
    // among three blocks.
    const std::size_t n = frame_with_reference({{150000, 150000, 150000}}, src, level, &frame);
    ASSERT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
    EXPECT_EQ(decode(frame, src.size()), src);
    // The random half costs about its 150000 bytes once; had the match been ignored, the second
    // half would cost as much again.
    EXPECT_LT(frame.size(), 152000u);
  }
  struct Bad {
    const char* name;
    brisk::RawSequence seq;
  };
  // Each row breaks one rule at position 150000: an offset one byte too far back, a length below
  // 3, and an offset of 16777216.
  for (const Bad& b : {Bad{"offset before the input", {150001, 150000, 1000}},
                       Bad{"match of 2 bytes", {150000, 150000, 2}},
                       Bad{"offset beyond the window", {1u << 24, 150000, 1000}}}) {
    SCOPED_TRACE(b.name);
    Bytes frame;
    EXPECT_EQ(BRISK_getErrorCode(frame_with_reference({b.seq}, src, 1, &frame)),
              ErrorCode::external_sequences_invalid);
  }
}

}  // namespace
