// One compression context kept across many frames that start in different
// ways: a prepared dictionary whose tables are copied in, a raw or full
// dictionary, a prefix, no dictionary; levels and sizes that change from
// frame to frame, so later frames carve larger tables from the same arena.
// Every frame must decode to its input, with the dictionary it was made
// with.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "brisk/brisk.h"
#include "brisk/brisk_compress.h"
#include "compress_corpus.h"
#include "dict_fixtures.h"
#include "reuse_driver.h"

namespace {

using namespace brisk;
using Bytes = std::vector<std::uint8_t>;

// `frame` decoded with `dict` (empty: none); {0xEE} when refused.
Bytes decode(const Bytes& frame, const Bytes& dict, std::size_t expected) {
  if (dict.empty()) {
    Bytes out(expected + 1);
    const std::size_t n = BRISK_decompress(out.data(), out.size(), frame.data(), frame.size());
    if (BRISK_isError(n)) return {0xEE};
    out.resize(n);
    return out;
  }
  return brisk_test::decompress_with_dict(frame, dict, expected);
}

// The words of a small vocabulary, as a raw dictionary of about 21 KB.
Bytes word_dictionary() {
  static const char* const kWords[] = {"context", "frame",  "window",   "table", "index",  "dictionary",
                                       "level",   "block",  "match",    "chain", "offset", "literal",
                                       "stream",  "buffer", "prepared", "copy",  "attach", "reload"};
  std::mt19937 rng(21);
  Bytes d;
  while (d.size() < 21000) {
    const char* w = kWords[rng() % std::size(kWords)];
    d.insert(d.end(), w, w + std::strlen(w));
    d.push_back(rng() % 7 == 0 ? '\n' : ' ');
  }
  return d;
}

Bytes using_dict(BRISK_Compressor* z, const Bytes& src, const Bytes& dict, int level) {
  Bytes out(BRISK_compressBound(src.size()));
  const std::size_t n = BRISK_compress_usingDict(z, out.data(), out.size(), src.data(), src.size(), dict.data(),
                                                 dict.size(), level);
  EXPECT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
  out.resize(BRISK_isError(n) ? 0 : n);
  return out;
}

Bytes using_comp_dict(BRISK_Compressor* z, const Bytes& src, const BRISK_CompDict* cd) {
  Bytes out(BRISK_compressBound(src.size()));
  const std::size_t n = BRISK_compress_usingCompDict(z, out.data(), out.size(), src.data(), src.size(), cd);
  EXPECT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
  out.resize(BRISK_isError(n) ? 0 : n);
  return out;
}

// A frame whose prepared dictionary's tables are copied in moves the
// context's indices back to the dictionary's; the next frame, at the same
// level, must not meet the entries the frames before the copy left behind.
TEST(ContextReuse, FrameAfterCopiedPreparedDictionaryDecodes) {
  const Bytes dict = word_dictionary();
  Bytes src = brisk_test::input_like(dict, 53616, 5);
  BRISK_CompDict* cd = BRISK_createCompDict(dict.data(), dict.size(), 4);
  ASSERT_NE(cd, nullptr);
  BRISK_Compressor* z = BRISK_createCompressor();
  EXPECT_EQ(decode(using_dict(z, src, dict, 19), dict, src.size()), src);
  EXPECT_EQ(decode(using_dict(z, src, dict, 4), dict, src.size()), src);
  // Above the attach cut-off of the dictionary's strategy: its tables are copied.
  EXPECT_EQ(decode(using_comp_dict(z, src, cd), dict, src.size()), src);
  EXPECT_EQ(decode(using_dict(z, src, dict, 4), dict, src.size()), src);
  EXPECT_EQ(decode(using_dict(z, src, dict, 19), dict, src.size()), src);
  BRISK_freeCompressor(z);
  BRISK_freeCompDict(cd);
}

// One context and one prepared dictionary, frame after frame of random
// sizes (some attached, most copied, the largest reloaded), at the levels of
// each strategy family.
TEST(ContextReuse, PreparedDictionaryFramesOfMixedSizes) {
  const Bytes dict = word_dictionary();
  for (const int level : {1, 3, 5, 9, 13, 19}) {
    SCOPED_TRACE("level " + std::to_string(level));
    BRISK_CompDict* cd = BRISK_createCompDict(dict.data(), dict.size(), level);
    ASSERT_NE(cd, nullptr);
    BRISK_Compressor* z = BRISK_createCompressor();
    std::mt19937 rng(static_cast<unsigned>(level));
    int wrong = 0;
    for (int i = 0; i < 40 && wrong == 0; ++i) {
      const std::size_t size = 1 + rng() % (i % 4 == 0 ? 400000 : 60000);
      const Bytes src = brisk_test::input_like(dict, std::max<std::size_t>(size, 700), rng());
      if (decode(using_comp_dict(z, src, cd), dict, src.size()) != src) {
        ADD_FAILURE() << "frame " << i << " of " << src.size() << " bytes";
        ++wrong;
      }
    }
    BRISK_freeCompressor(z);
    BRISK_freeCompDict(cd);
  }
}

// The workers' job contexts are pooled: a job that copied a prepared
// dictionary's tables hands its context to later jobs and frames.
TEST(ContextReuse, WorkerContextsAfterCopiedPreparedDictionary) {
  const Bytes dict = word_dictionary();
  for (const int dict_level : {1, 2, 5, 9}) {
    SCOPED_TRACE("dictionary level " + std::to_string(dict_level));
    // Made from explicit parameters: never reloaded, so frames of any size
    // above the cut-off copy its tables.
    BRISK_CompDict* cd = BRISK_createCompDict_advanced(
        dict.data(), dict.size(), DictStorage::by_copy, DictKind::automatic,
        BRISK_getCParams(dict_level, 100000, dict.size()), AllocatorHooks{});
    ASSERT_NE(cd, nullptr);
    BRISK_Compressor* z = BRISK_createCompressor();
    ASSERT_FALSE(BRISK_isError(BRISK_Compressor_setParameter(z, BRISK_cParameter::nb_workers, 2)));
    std::mt19937 rng(static_cast<unsigned>(dict_level));
    // Frames at the dictionary's level: the arena, sized by the first
    // frames, is kept, and the copied tables are smaller than a frame's own.
    BRISK_Compressor_setParameter(z, BRISK_cParameter::compression_level, dict_level);
    for (int i = 0; i < 9; ++i) {
      const Bytes src = brisk_test::input_like(dict, 600000 + rng() % 600000, rng());
      const bool with_dict = i % 3 == 2;
      if (with_dict) {
        BRISK_Compressor_refCompDict(z, cd);
      } else {
        BRISK_clearAllDicts(z);
      }
      Bytes out(BRISK_compressBound(src.size()));
      const std::size_t n = BRISK_compress2(z, out.data(), out.size(), src.data(), src.size());
      ASSERT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
      out.resize(n);
      ASSERT_EQ(decode(out, with_dict ? dict : Bytes{}, src.size()), src) << "frame " << i;
    }
    BRISK_freeCompressor(z);
    BRISK_freeCompDict(cd);
  }
}

// A frame made by the one-shot or block calls leaves no pledged size for
// the next streamed frame.
TEST(ContextReuse, StreamAfterOneShotFrameHasNoPledgedSize) {
  const Bytes src = brisk_test::text_like(5000, 8);
  const Bytes other = brisk_test::text_like(3000, 9);
  BRISK_Compressor* z = BRISK_createCompressor();
  Bytes out(BRISK_compressBound(src.size()));
  ASSERT_FALSE(BRISK_isError(BRISK_compressWithCompressor(z, out.data(), out.size(), src.data(), src.size(), 3)));
  OutBuffer ob{out.data(), out.size(), 0};
  InBuffer ib{other.data(), other.size(), 0};
  std::size_t r = BRISK_streamCompressStep(z, &ob, &ib, StreamDirective::continue_frame);
  ASSERT_FALSE(BRISK_isError(r)) << BRISK_getErrorName(r);
  InBuffer none{nullptr, 0, 0};
  r = BRISK_streamCompressStep(z, &ob, &none, StreamDirective::end);
  ASSERT_EQ(r, 0u) << (BRISK_isError(r) ? BRISK_getErrorName(r) : "output left");
  out.resize(ob.pos);
  EXPECT_EQ(decode(out, {}, other.size()), other);
  BRISK_freeCompressor(z);
}

// Long seeded sequences of calls on one context (workers on and off), and
// on one in caller memory; every frame decoded with its dictionary.
TEST(ContextReuse, SeededCallSequences) {
  struct Run {
    std::uint32_t seed;
    bool static_context;
    int calls;
  };
  for (const Run r : {Run{11, false, 250}, Run{12, false, 250}, Run{13, true, 120}}) {
    SCOPED_TRACE("seed " + std::to_string(r.seed));
    brisk_test::DriverLimits lim;
    lim.static_context = r.static_context;
    lim.max_frame_size = 700000;
    brisk_test::ReuseDriver driver(lim);
    brisk_test::RandomChoices choices(r.seed);
    for (int i = 0; i < r.calls; ++i) {
      std::string why;
      if (!driver.step(choices, nullptr, &why)) {
        std::string calls;
        for (std::size_t k = driver.log().size(); k > 0 && driver.log().size() - k < 12; --k) {
          calls += "\n  " + driver.log()[k - 1];
        }
        FAIL() << "call " << i << ": " << why << calls;
      }
    }
  }
}

// The ways a frame can start, one after another on one context: each pair,
// and the first way again after the second, at levels that change the
// tables' layout between frames.
enum class Start { none, prefix, raw_dict, full_dict, attached, copied, reloaded, context_copy, workers, count };

const char* start_name(Start s) {
  static const char* const kNames[] = {"no dictionary", "prefix",   "raw dictionary", "full dictionary", "attached",
                                       "copied",        "reloaded", "copied context", "workers"};
  return kNames[static_cast<int>(s)];
}

struct Frames {
  Bytes raw = word_dictionary();
  Bytes full = brisk_test::full_dictionary(brisk_test::text_like(20000, 3), 0x77, 1, 4, 8);
  BRISK_CompDict* cd = nullptr;
  BRISK_Compressor* side = BRISK_createCompressor();
  Frames() {
    // Made for a level: small frames attach or copy it, large ones reload.
    cd = BRISK_createCompDict(raw.data(), raw.size(), 4);
  }
  ~Frames() {
    BRISK_freeCompDict(cd);
    BRISK_freeCompressor(side);
  }

  // One frame of `src` started in way `s` at `level`; the dictionary it
  // needs for decoding in `dict`.
  Bytes make(BRISK_Compressor* z, Start s, int level, const Bytes& src, Bytes* dict) {
    using P = BRISK_cParameter;
    BRISK_Compressor_reset(z, ResetScope::session_and_parameters);
    BRISK_Compressor_setParameter(z, P::compression_level, level);
    dict->clear();
    Bytes out(BRISK_compressBound(src.size()) + 64);
    std::size_t n = 0;
    switch (s) {
      case Start::prefix:
        *dict = Bytes(raw.begin(), raw.begin() + 9000);
        BRISK_Compressor_refPrefix(z, dict->data(), dict->size());
        break;
      case Start::raw_dict:
        *dict = raw;
        n = BRISK_compress_usingDict(z, out.data(), out.size(), src.data(), src.size(), raw.data(), raw.size(), level);
        break;
      case Start::full_dict:
        *dict = full;
        BRISK_Compressor_loadDictionary(z, full.data(), full.size());
        break;
      case Start::attached:
      case Start::copied:
      case Start::reloaded: {
        *dict = raw;
        const DictAttachPolicy policy = s == Start::attached ? DictAttachPolicy::force_attach
                                        : s == Start::copied ? DictAttachPolicy::force_copy
                                                             : DictAttachPolicy::force_load;
        BRISK_Compressor_setParameter(z, P::dict_attach_policy, static_cast<int>(policy));
        n = BRISK_compress_usingCompDict(z, out.data(), out.size(), src.data(), src.size(), cd);
        break;
      }
      case Start::context_copy: {
        *dict = raw;
        EXPECT_FALSE(BRISK_isError(BRISK_compressBegin_usingDict(side, raw.data(), raw.size(), level)));
        EXPECT_FALSE(BRISK_isError(BRISK_copyCompressor(z, side, src.size())));
        n = BRISK_compressEnd(z, out.data(), out.size(), src.data(), src.size());
        break;
      }
      case Start::workers:
        BRISK_Compressor_setParameter(z, P::nb_workers, 2);
        *dict = raw;
        BRISK_Compressor_refCompDict(z, cd);
        break;
      default: break;
    }
    if (s == Start::none || s == Start::prefix || s == Start::full_dict) {
      n = BRISK_compress2(z, out.data(), out.size(), src.data(), src.size());
    } else if (s == Start::workers) {
      // Streamed without a size: every frame is the workers'.
      OutBuffer ob{out.data(), out.size(), 0};
      InBuffer ib{src.data(), src.size(), 0};
      n = BRISK_streamCompressStep(z, &ob, &ib, StreamDirective::continue_frame);
      InBuffer none{nullptr, 0, 0};
      while (!BRISK_isError(n) && (n = BRISK_streamCompressStep(z, &ob, &none, StreamDirective::end)) != 0) {
        if (BRISK_isError(n)) break;
      }
      if (!BRISK_isError(n)) n = ob.pos;
    }
    EXPECT_FALSE(BRISK_isError(n)) << start_name(s) << ": " << BRISK_getErrorName(n);
    out.resize(BRISK_isError(n) ? 0 : n);
    return out;
  }
};

TEST(ContextReuse, EveryPairOfFrameStarts) {
  Frames f;
  ASSERT_NE(f.cd, nullptr);
  const int kLevels[] = {19, 3, 9, 1, 13, -5, 6, 16, 2};
  constexpr int kStarts = static_cast<int>(Start::count);
  for (int a = 0; a < kStarts; ++a) {
    for (int b = 0; b < kStarts; ++b) {
      const Start first = static_cast<Start>(a);
      const Start second = static_cast<Start>(b);
      SCOPED_TRACE(std::string(start_name(first)) + ", then " + start_name(second));
      BRISK_Compressor* z = BRISK_createCompressor();
      // The first two frames size the arena (the first at a level with
      // large tables) and take the indices well above a dictionary's; the
      // last, like the second, lays its tables out in the same memory after
      // the third's.
      const std::size_t sizes[] = {60000, 60000, 60000, 60000};
      const Start order[] = {first, first, second, first};
      const int levels[] = {19, kLevels[a], kLevels[b], kLevels[a]};
      // Frames much alike, as a peer's messages are: an entry left from an
      // earlier frame finds the same bytes again where it points.
      const Bytes all = brisk_test::input_like(f.raw, sizes[0], static_cast<std::uint32_t>(a * 31 + b * 7));
      for (int k = 0; k < 4; ++k) {
        const Bytes src(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(sizes[k]));
        Bytes dict;
        const Bytes frame = f.make(z, order[k], levels[k], src, &dict);
        EXPECT_EQ(decode(frame, dict, src.size()), src) << "frame " << k << " at level " << levels[k];
      }
      BRISK_freeCompressor(z);
    }
  }
}

}  // namespace
