// Prepared dictionaries: when a frame takes over a dictionary's tables and
// when it reloads the content; frames of every level decoded with the
// dictionary and carrying its id; identical frames for copies and
// references, reused contexts, streams and two threads sharing one; the
// refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "brisk/brisk.h"
#include "brisk/brisk_compress.h"
#include "compress/context.h"
#include "compress/params.h"
#include "compress_corpus.h"
#include "compress_lint.h"
#include "dict_fixtures.h"
#include "match/row.h"

namespace {

using namespace brisk;
using namespace brisk::detail;
using Bytes = std::vector<std::uint8_t>;

// Compresses inputs through prepared dictionaries, compares the resulting frames byte for byte,
// decodes them with the same dictionary and reads the id from their headers. The dictionary bytes
// come from two function-local statics, one raw and one carrying an id, and loops tell them apart
// by address. Several tests begin a frame by hand, so that they can inspect the context's match
// state before the call that ends the frame. Input sizes are picked around the attach, copy and
// reload limits that the first test pins. The constant, all ones, stands for a frame size not
// known in advance.
constexpr std::uint64_t kUnknown = ~std::uint64_t{0};
constexpr std::uint32_t kDictId = 0xD1C7;

// Built on the first call and kept until the program ends. Dictionaries made by reference point
// into these bytes, and the tests compare the address with that of full(), so each call has to
// return the same object.
const Bytes& content() {
  static const Bytes c = brisk_test::text_like(20000, 71);
  return c;
}

// The same content behind a dictionary header with kDictId; 1, 4 and 8 are its repeat offsets.
// Loops write dict == &full() to decide whether an id is expected, which works because this too is
// a single static object.
const Bytes& full() {
  static const Bytes d = brisk_test::full_dictionary(content(), kDictId, 1, 4, 8);
  return d;
}

// The frame is cut to its real length only on success. After an error it keeps the full bound
// size, so callers have to look at the returned code and not at the frame's length.
std::size_t compress(BRISK_Compressor* z, const BRISK_CompDict* cd, const Bytes& src, Bytes* frame) {
  frame->assign(BRISK_compressBound(src.size()), 0);
  const std::size_t n = BRISK_compress_usingCompDict(z, frame->data(), frame->size(), src.data(), src.size(), cd);
  if (!BRISK_isError(n)) frame->resize(n);
  return n;
}

// Uses a new context per frame, so nothing from an earlier frame can influence the bytes, and sets
// just the attach policy on it. A failure is recorded with EXPECT, since ASSERT cannot be used in
// a function that returns a value; the caller then gets a frame that matches nothing useful.
Bytes compress_fresh(const BRISK_CompDict* cd, const Bytes& src, DictAttachPolicy policy) {
  BRISK_Compressor* z = BRISK_createCompressor();
  BRISK_Compressor_setParameter(z, BRISK_cParameter::dict_attach_policy, static_cast<int>(policy));
  Bytes frame;
  const std::size_t n = compress(z, cd, src, &frame);
  BRISK_freeCompressor(z);
  EXPECT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
  return frame;
}

// Expects a single end step to take all the input and finish the frame: a result of 0 means that
// no output is waiting. The stream's parameters and dictionary are left alone, so a second call on
// the same stream shows what carries over between frames.
Bytes stream_frame(BRISK_CompStream* z, const Bytes& src) {
  Bytes out(BRISK_compressBound(src.size()) + 64);
  OutBuffer ob{out.data(), out.size(), 0};
  InBuffer ib{src.data(), src.size(), 0};
  const std::size_t r = BRISK_streamCompressStep(z, &ob, &ib, StreamDirective::end);
  EXPECT_EQ(r, 0u) << (BRISK_isError(r) ? BRISK_getErrorName(r) : "output left");
  out.resize(ob.pos);
  return out;
}

// Calls the decision function directly, without making a dictionary, so each limit can be checked
// to the byte.
TEST(PreparedDictionaries, TheFrameSizeAndPolicyDecideBetweenAttachCopyAndReload) {
  using P = DictAttachPolicy;
  const auto S = [](Strategy s) { return static_cast<std::uint32_t>(s); };
  // In the rows, level 0 goes with explicitly given parameters and indexed with the dedicated
  // search table; dict is the size of the content.
  struct Case {
    const char* name;
    std::size_t dict;
    int level;
    std::uint32_t strategy;
    bool indexed;
    std::uint64_t pledged;
    P policy;
    bool force_max_window;
    DictUse want;
  };
  // Reloading for size needs a non-zero level, a known size of at least 131072 and at least 6
  // times the content. With 32768 bytes of content the second limit is 196608, so 196607 copies
  // and 196608 reloads; with 100 bytes it is 600 and 131072 decides. Below that, a frame attaches
  // up to and including its strategy's cut-off: 8192 attaches for fast and 8193 copies. An unknown
  // size attaches. A forced policy overrides the cut-off, but the dedicated table is attached even
  // under force_copy.
  const Case cases[] = {
      {"level 3, 100000 bytes: below 131072", 32768, 3, S(Strategy::doubleFast), false, 100000, P::default_policy,
       false, DictUse::copy},
      {"level 3, 300000 bytes: at least 131072 and 6 x 32768", 32768, 3, S(Strategy::doubleFast), false, 300000,
       P::default_policy, false, DictUse::reload},
      {"level 3, 196607 bytes: below 6 x 32768", 32768, 3, S(Strategy::doubleFast), false, 196607,
       P::default_policy, false, DictUse::copy},
      {"level 3, 196608 bytes", 32768, 3, S(Strategy::doubleFast), false, 196608, P::default_policy, false,
       DictUse::reload},
      {"level 3, unknown size", 32768, 3, S(Strategy::doubleFast), false, kUnknown, P::default_policy, false,
       DictUse::attach},
      {"lazy2 at its cut-off", 1000, 0, S(Strategy::lazy2), false, 32768, P::default_policy, false, DictUse::attach},
      {"lazy2 above its cut-off", 1000, 0, S(Strategy::lazy2), false, 32769, P::default_policy, false,
       DictUse::copy},
      {"lazy2 above, force_attach", 1000, 0, S(Strategy::lazy2), false, 32769, P::force_attach, false,
       DictUse::attach},
      {"lazy2 below, force_copy", 1000, 0, S(Strategy::lazy2), false, 100, P::force_copy, false, DictUse::copy},
      {"unknown size, force_copy", 1000, 0, S(Strategy::lazy2), false, kUnknown, P::force_copy, false,
       DictUse::copy},
      {"force_load", 1000, 0, S(Strategy::lazy2), false, 100, P::force_load, false, DictUse::reload},
      {"explicit parameters are never reloaded for size", 1000, 0, S(Strategy::lazy2), false, 10000000,
       P::default_policy, false, DictUse::copy},
      {"an empty dictionary reloads", 0, 3, S(Strategy::doubleFast), false, 100, P::default_policy, false,
       DictUse::reload},
      {"the dedicated search structure is always attached", 1000, 0, S(Strategy::lazy), true, 100000, P::force_copy,
       false, DictUse::attach},
      {"force_max_window copies", 1000, 0, S(Strategy::fast), false, 100, P::default_policy, true, DictUse::copy},
      {"fast at 8192", 1000, 1, S(Strategy::fast), false, 8192, P::default_policy, false, DictUse::attach},
      {"fast at 8193", 1000, 1, S(Strategy::fast), false, 8193, P::default_policy, false, DictUse::copy},
      {"doubleFast at 16384", 1000, 3, S(Strategy::doubleFast), false, 16384, P::default_policy, false,
       DictUse::attach},
      {"treeOpt at 32768", 1000, 16, S(Strategy::treeOpt), false, 32768, P::default_policy, false, DictUse::attach},
      {"treeOptTwoPass at 8193", 1000, 19, S(Strategy::treeOptTwoPass), false, 8193, P::default_policy, false,
       DictUse::copy},
      {"treeOptTwoPass, 131071 bytes", 100, 19, S(Strategy::treeOptTwoPass), false, 131071, P::default_policy, false,
       DictUse::copy},
      {"treeOptTwoPass, 131072 bytes", 100, 19, S(Strategy::treeOptTwoPass), false, 131072, P::default_policy, false,
       DictUse::reload},
  };
  // EXPECT with the row's name reports every wrong row in one run instead of stopping at the
  // first.
  for (const Case& c : cases) {
    EXPECT_EQ(comp_dict_use(c.dict, c.level, c.strategy, c.indexed, c.pledged, c.policy, c.force_max_window),
              c.want)
        << c.name;
  }
}

TEST(PreparedDictionaries, FramesOfEveryLevelDecodeAndCarryTheId) {
  // 6000 bytes lie below the attach cut-offs pinned above and 40000 above them, so the default
  // policy takes both paths here.
  const Bytes small = brisk_test::input_like(content(), 6000, 1);
  const Bytes medium = brisk_test::input_like(content(), 40000, 2);
  for (int level = 1; level <= 22; ++level) {
    for (const Bytes* dict : {&content(), &full()}) {
      SCOPED_TRACE("level " + std::to_string(level) + (dict == &full() ? " full" : " raw"));
      // One dictionary holds a copy of the bytes and the other points at them. They must behave
      // alike, so each frame made through the copy is also made through the reference.
      BRISK_CompDict* cd = BRISK_createCompDict(dict->data(), dict->size(), level);
      BRISK_CompDict* ref = BRISK_createCompDict_byReference(dict->data(), dict->size(), level);
      ASSERT_NE(cd, nullptr);
      ASSERT_NE(ref, nullptr);
      // Raw content has no header to take an id from, so it reports 0, and its frames name no
      // dictionary.
      EXPECT_EQ(BRISK_getDictID_fromCompDict(cd), dict == &full() ? kDictId : 0u);
      for (const Bytes* src : {&small, &medium}) {
        for (DictAttachPolicy policy :
             {DictAttachPolicy::default_policy, DictAttachPolicy::force_copy, DictAttachPolicy::force_load}) {
          const Bytes frame = compress_fresh(cd, *src, policy);
          EXPECT_EQ(brisk_test::decompress_with_dict(frame, *dict, src->size()), *src);
          EXPECT_EQ(BRISK_getDictID_fromFrame(frame.data(), frame.size()), dict == &full() ? kDictId : 0u);
          EXPECT_EQ(compress_fresh(ref, *src, policy), frame) << "a reference gives the copy's frames";
        }
      }
      // A context reused across frames gives the same frame each time.
      BRISK_Compressor* z = BRISK_createCompressor();
      // Two frames from one context must be equal, so no state left by the first, such as table
      // contents or repeat offsets, may reach the second.
      Bytes first;
      Bytes second;
      ASSERT_FALSE(BRISK_isError(compress(z, cd, medium, &first)));
      ASSERT_FALSE(BRISK_isError(compress(z, cd, medium, &second)));
      EXPECT_EQ(first, second);
      BRISK_freeCompressor(z);
      BRISK_freeCompDict(ref);
      BRISK_freeCompDict(cd);
    }
  }
}

// Makes a dictionary by copy from a full parameter set, which is how these tests reach the row
// switch and the dedicated table. The reset fills in the defaults before the three fields are set,
// so it has to come first. Three null hooks select the default allocator, while the allocation
// tests pass counting ones.
BRISK_CompDict* comp_dict_with_rows(const Bytes& dict, int level, AutoSwitch rows, bool indexed,
                                    AllocatorHooks hooks = AllocatorHooks{nullptr, nullptr, nullptr}) {
  BRISK_Compressor_params p{};
  BRISK_CompressorParams_reset(&p);
  p.compression_level = level;
  p.row_match_finder = rows;
  p.enable_indexed_dict = indexed ? 1 : 0;
  return BRISK_createCompDict_advanced2(dict.data(), dict.size(), DictStorage::by_copy, DictKind::automatic, &p, hooks);
}

// Leaves the row switch automatic. The request takes effect for strategies greedy to lazy2 and is
// dropped for the others.
BRISK_CompDict* indexed_comp_dict(const Bytes& dict, int level) {
  return comp_dict_with_rows(dict, level, AutoSwitch::automatic, true);
}

// Asks for force_copy on purpose: a dictionary that has the dedicated table is attached in spite
// of it, while levels whose strategy cannot use that table go through ordinary copying.
TEST(PreparedDictionaries, DedicatedTablesAreSearchedInPlaceAtEveryLevel) {
  const Bytes small = brisk_test::input_like(content(), 6000, 11);
  const Bytes large = brisk_test::input_like(content(), 300000, 12);
  for (int level = 1; level <= 22; ++level) {
    for (const Bytes* dict : {&content(), &full()}) {
      SCOPED_TRACE("level " + std::to_string(level) + (dict == &full() ? " full" : " raw"));
      BRISK_CompDict* cd = indexed_comp_dict(*dict, level);
      ASSERT_NE(cd, nullptr);
      for (const Bytes* src : {&small, &large}) {
        const Bytes frame = compress_fresh(cd, *src, DictAttachPolicy::force_copy);
        EXPECT_EQ(brisk_test::decompress_with_dict(frame, *dict, src->size()), *src);
        EXPECT_EQ(BRISK_getDictID_fromFrame(frame.data(), frame.size()), dict == &full() ? kDictId : 0u);
      }
      // The dictionary's pieces are found: the frame beats one without it
      // (the full dictionary's flat tables cost ratio of their own).
      Bytes plain(BRISK_compressBound(small.size()));
      // The argument is evaluated before resize runs, so the call still sees the full buffer and
      // its result then becomes the length.
      plain.resize(BRISK_compress(plain.data(), plain.size(), small.data(), small.size(), level));
      // With raw content the dictionary has to save at least a quarter: if the plain frame takes
      // 2000 bytes, the one with the dictionary must stay below 1500. The full dictionary just has
      // to beat the plain frame.
      const std::size_t bound = dict == &full() ? plain.size() : plain.size() * 3 / 4;
      EXPECT_LT(compress_fresh(cd, small, DictAttachPolicy::default_policy).size(), bound);
      BRISK_freeCompDict(cd);
    }
  }
}

// Where the dedicated table cannot be kept (strategies other than greedy,
// lazy and lazy2), asking for it changes nothing: the dictionary is made,
// sized and searched as one made without asking.
TEST(PreparedDictionaries, WithoutRoomForTheDedicatedTableAsIfNotAsked) {
  const Bytes src = brisk_test::input_like(content(), 20000, 13);
  // Counts the combinations that really fall back, so that the test cannot pass by skipping them
  // all.
  int fallbacks = 0;
  for (const std::size_t size : {std::size_t{1000}, std::size_t{30000}}) {
    const Bytes dict = brisk_test::text_like(size, 23);
    for (int level = 1; level <= 22; ++level) {
      // Repeats the library's own condition from the parameters a dictionary of this size gets, to
      // find the levels where the dedicated table is not kept.
      CompressionParams t = getCParams_internal(level, 0, size, ParamDerivationMode::create_comp_dict);
      const bool lazy = t.strategy >= static_cast<std::uint32_t>(Strategy::greedy) &&
                        t.strategy <= static_cast<std::uint32_t>(Strategy::lazy2);
      // The dedicated table wants a hash table four times as large, capped at 2^30 entries.
      if (lazy) t.hash_log = std::min(t.hash_log + 2, 30u);
      // The table is kept when the chain log is below the enlarged hash log and at most 24, and
      // such levels are skipped. For example, a hash log of 15 becomes 17: a chain log of 16 keeps
      // the table, a chain log of 17 falls back.
      if (lazy && t.chain_log < t.hash_log && t.chain_log <= 24) continue;
      ++fallbacks;
      SCOPED_TRACE("level " + std::to_string(level) + ", " + std::to_string(size) + " bytes");
      BRISK_CompDict* asked = comp_dict_with_rows(dict, level, AutoSwitch::automatic, true);
      BRISK_CompDict* plain = comp_dict_with_rows(dict, level, AutoSwitch::automatic, false);
      ASSERT_NE(asked, nullptr);
      ASSERT_NE(plain, nullptr);
      // Equal sizes show that the enlarged hash log was undone as well; a leftover would make the
      // first dictionary larger than the second and than the plain estimate.
      EXPECT_EQ(BRISK_sizeof_CompDict(asked), BRISK_sizeof_CompDict(plain));
      EXPECT_EQ(BRISK_sizeof_CompDict(asked), BRISK_estimateCompDictSize(size, level));
      // Both policies are forced because they use the dictionary's tables differently: one
      // searches them in place, the other copies them into the context.
      for (const DictAttachPolicy policy : {DictAttachPolicy::force_attach, DictAttachPolicy::force_copy}) {
        const Bytes frame = compress_fresh(asked, src, policy);
        EXPECT_TRUE(frame == compress_fresh(plain, src, policy)) << "the frames differ";
        EXPECT_TRUE(brisk_test::decompress_with_dict(frame, dict, src.size()) == src);
      }
      BRISK_freeCompDict(asked);
      BRISK_freeCompDict(plain);
    }
  }
  // Two sizes and 22 levels give 44 combinations, and more than 20 of them must have reached the
  // checks.
  EXPECT_GT(fallbacks, 20);
}

// Frames search the dictionary's hash tables, chain, rows, dedicated table
// or tree where they lie, with the frame's own input in tables of their own. A match may run from the
// dictionary's end on into the input (the seam input has one).
TEST(PreparedDictionaries, FramesSearchAnAttachedDictionaryInPlace) {
  const Bytes small = brisk_test::input_like(content(), 6000, 21);
  const Bytes seam = brisk_test::seam_input(content(), 22);
  // Guards against a test that passes without a single attached dictionary.
  int attached = 0;
  for (int level = 1; level <= 22; ++level) {
    for (const bool indexed : {false, true}) {
      // The two switches choose the structure that is searched, so each level runs with each
      // pairing, for raw and full dictionaries and for both inputs.
      for (const AutoSwitch rows : {AutoSwitch::disable, AutoSwitch::enable}) {
        for (const Bytes* dict : {&content(), &full()}) {
          SCOPED_TRACE("level " + std::to_string(level) + (indexed ? " indexed" : "") +
                       (rows == AutoSwitch::enable ? " rows" : " chain") + (dict == &full() ? " full" : " raw"));
          BRISK_CompDict* cd = comp_dict_with_rows(*dict, level, rows, indexed);
          ASSERT_NE(cd, nullptr);
          for (const Bytes* src : {&small, &seam}) {
            BRISK_Compressor* z = BRISK_createCompressor();
            // Begins the frame separately so that the chosen parameters and the attached state can
            // be read before any input is compressed. The size given here takes part in the choice
            // to attach, and the end call below supplies exactly that many bytes.
            ASSERT_EQ(BRISK_compressBegin_usingCompDict_advanced(z, cd, FrameParams{1, 0, 0}, src->size()), 0u);
            const std::uint32_t s = z->applied_params.cparams.strategy;
            // Row search and the dedicated table exist for the strategies greedy to lazy2. Outside
            // that range both switches are without effect, and the checks below expect exactly
            // that.
            const bool rows_apply =
                s >= static_cast<std::uint32_t>(Strategy::greedy) && s <= static_cast<std::uint32_t>(Strategy::lazy2);
            const MatchState* d = z->match_state.attached_dict;
            // EXPECT with a guard, so that a missing attachment is reported and the frame itself
            // is still checked.
            EXPECT_NE(d, nullptr) << "every strategy attaches a dictionary for inputs this small";
            if (d != nullptr) {
              ++attached;
              // The dictionary carries the dedicated table exactly when it was asked for and the
              // strategy can use it.
              EXPECT_EQ(d->indexed_dict != 0, indexed && rows_apply);
              // The context's own tables follow the dictionary's row switch: tags are there when
              // rows are on, and absent for chains or for strategies without rows.
              EXPECT_EQ(z->match_state.tag_table != nullptr, rows_apply && rows == AutoSwitch::enable);
            }
            brisk_test::LintExpectation expect;
            expect.content_size = src->size();
            // The window log and strategy are read from the context now, because it is freed
            // before the frame is linted.
            expect.window_log = z->applied_params.cparams.window_log;
            expect.strategy = s;
            expect.dict = dict;
            Bytes frame(BRISK_compressBound(src->size()));
            const std::size_t n = BRISK_compressEnd(z, frame.data(), frame.size(), src->data(), src->size());
            // Freed ahead of the ASSERT, which leaves the test function when it fails.
            BRISK_freeCompressor(z);
            ASSERT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
            frame.resize(n);
            EXPECT_EQ(brisk_test::decompress_with_dict(frame, *dict, src->size()), *src);
            EXPECT_EQ(brisk_test::lint_frame(frame, expect), "");
            // About what the copied tables find.
            const Bytes copied = compress_fresh(cd, *src, DictAttachPolicy::force_copy);
            // Searching in place may cost a tenth more plus 16 bytes: against a copied-table frame
            // of 1000 bytes, up to 1116 are accepted. The constant matters for very short frames,
            // where a tenth is next to nothing.
            EXPECT_LE(frame.size(), copied.size() * 11 / 10 + 16);
          }
          BRISK_freeCompDict(cd);
        }
      }
    }
  }
  EXPECT_GT(attached, 40);
}

// A prepared dictionary in caller memory of the estimated size writes the
// frames of one made with the same parameters on the heap; a workspace that
// is misaligned or a byte short is refused, and so is freeing it.
TEST(PreparedDictionaries, ADictionaryInCallerMemoryOfTheEstimatedSize) {
  const Bytes src = brisk_test::input_like(content(), 20000, 31);
  for (const int level : {1, 2, 3, 5, 7, 12, 16, 19, 22}) {
    for (const DictStorage storage : {DictStorage::by_copy, DictStorage::by_reference}) {
      for (const Bytes* dict : {&content(), &full()}) {
        SCOPED_TRACE("level " + std::to_string(level) + (storage == DictStorage::by_copy ? " copy" : " reference") +
                     (dict == &full() ? " full" : " raw"));
        // The heap dictionary below is made from these same parameters, so a difference between
        // the two can come only from where they are placed.
        const CompressionParams c = BRISK_getCParams(level, kUnknown, dict->size());
        const std::size_t need = BRISK_estimateCompDictSize_advanced(dict->size(), c, storage);
        // Words of 64 bits give an 8-byte aligned start. The division drops up to 7 bytes, which
        // one extra word restores, and the second leaves room for the start shifted by 4 below: a
        // need of 1001 gives 127 words, or 1016 bytes, and the shifted attempt reaches byte 1005.
        std::vector<std::uint64_t> words(need / 8 + 2);
        auto* const ws = reinterpret_cast<std::uint8_t*>(words.data());
        // Checks that the estimate is exact and not merely sufficient: one byte less is refused.
        EXPECT_EQ(BRISK_initStaticCompDict(ws, need - 1, dict->data(), dict->size(), storage, DictKind::automatic, c),
                  nullptr);
        // The full size is passed here, so the refusal can be due only to the address, which is 4
        // bytes off the 8-byte alignment.
        EXPECT_EQ(BRISK_initStaticCompDict(ws + 4, need, dict->data(), dict->size(), storage, DictKind::automatic, c),
                  nullptr);
        // The result lies inside words, so it is usable only while that vector lives. The two
        // refused attempts before it used the same memory and must not stand in its way.
        const BRISK_CompDict* placed =
            BRISK_initStaticCompDict(ws, need, dict->data(), dict->size(), storage, DictKind::automatic, c);
        ASSERT_NE(placed, nullptr);
        EXPECT_EQ(BRISK_sizeof_CompDict(placed), need);
        BRISK_CompDict* heap = BRISK_createCompDict_advanced(dict->data(), dict->size(), storage, DictKind::automatic,
                                                             c, AllocatorHooks{nullptr, nullptr, nullptr});
        ASSERT_NE(heap, nullptr);
        EXPECT_EQ(BRISK_getDictID_fromCompDict(placed), dict == &full() ? kDictId : 0u);
        // The default policy picks one way for this size; the forced ones make sure that both
        // attached and copied tables are compared with the heap dictionary's.
        for (DictAttachPolicy policy :
             {DictAttachPolicy::default_policy, DictAttachPolicy::force_attach, DictAttachPolicy::force_copy}) {
          const Bytes frame = compress_fresh(placed, src, policy);
          EXPECT_EQ(frame, compress_fresh(heap, src, policy));
          EXPECT_EQ(brisk_test::decompress_with_dict(frame, *dict, src.size()), src);
        }
        // The memory belongs to the vector, so freeing must report an error and leave it alone.
        // The cast is needed because the init call returns a pointer to const.
        EXPECT_TRUE(BRISK_isError(BRISK_freeCompDict(const_cast<BRISK_CompDict*>(placed))));
        BRISK_freeCompDict(heap);
      }
    }
  }
}

TEST(PreparedDictionaries, ACopiedContextKeepsTheDictionaryItBeganWith) {
  const Bytes src = brisk_test::input_like(content(), 20000, 13);
  // Both dictionaries are made before the loop starts, one with the dedicated search table and one
  // without, and each is freed at the end of its own round.
  for (BRISK_CompDict* cd : {indexed_comp_dict(content(), 6), BRISK_createCompDict(content().data(),
                                                                                 content().size(), 6)}) {
    ASSERT_NE(cd, nullptr);
    BRISK_Compressor* a = BRISK_createCompressor();
    BRISK_Compressor* b = BRISK_createCompressor();
    ASSERT_EQ(BRISK_compressBegin_usingCompDict_advanced(a, cd, FrameParams{1, 0, 0}, src.size()), 0u);
    // The copy is taken after begin and before any input, so the second context starts from the
    // first one's dictionary state without a begin of its own.
    ASSERT_EQ(BRISK_copyCompressor(b, a, src.size()), 0u);
    Bytes fa(BRISK_compressBound(src.size()));
    Bytes fb(fa.size());
    // The first frame is finished before the second starts. Equal frames therefore also show that
    // compressing through one context changes nothing the other depends on.
    fa.resize(BRISK_compressEnd(a, fa.data(), fa.size(), src.data(), src.size()));
    fb.resize(BRISK_compressEnd(b, fb.data(), fb.size(), src.data(), src.size()));
    EXPECT_EQ(fb, fa);
    EXPECT_EQ(brisk_test::decompress_with_dict(fa, content(), src.size()), src);
    BRISK_freeCompressor(a);
    BRISK_freeCompressor(b);
    BRISK_freeCompDict(cd);
  }
}

TEST(PreparedDictionaries, StreamsWithALoadedOrAReferencedDictionaryGiveTheSameFrames) {
  const Bytes src = brisk_test::input_like(content(), 30000, 5);
  for (int level : {1, 3, 6, 12, 19}) {
    SCOPED_TRACE("level " + std::to_string(level));
    // Made at the level the streams are set to, because a dictionary's tables are built for one
    // level while a loaded dictionary is prepared with the stream's own settings.
    BRISK_CompDict* cd = BRISK_createCompDict(full().data(), full().size(), level);
    ASSERT_NE(cd, nullptr);
    BRISK_CompStream* loaded = BRISK_createCompStream();
    BRISK_CompStream* referenced = BRISK_createCompStream();
    for (BRISK_CompStream* z : {loaded, referenced}) {
      BRISK_Compressor_setParameter(z, BRISK_cParameter::compression_level, level);
    }
    // One stream is given the bytes and prepares them itself, the other borrows the prepared
    // dictionary, which has to stay alive as long as it is referenced.
    ASSERT_EQ(BRISK_Compressor_loadDictionary(loaded, full().data(), full().size()), 0u);
    ASSERT_EQ(BRISK_Compressor_refCompDict(referenced, cd), 0u);
    const Bytes a = stream_frame(loaded, src);
    EXPECT_EQ(stream_frame(loaded, src), a) << "the loaded dictionary serves every frame";
    EXPECT_EQ(stream_frame(referenced, src), a);
    EXPECT_EQ(brisk_test::decompress_with_dict(a, full(), src.size()), src);
    // A level set after the first frame applies to the next ones.
    const int other = level == 19 ? 3 : 19;
    BRISK_Compressor_setParameter(loaded, BRISK_cParameter::compression_level, other);
    BRISK_Compressor_setParameter(referenced, BRISK_cParameter::compression_level, other);
    // Loading the bytes replaces the reference to the dictionary made at the old level, so both
    // streams now work from the same bytes at the new level.
    BRISK_Compressor_loadDictionary(referenced, full().data(), full().size());
    const Bytes c = stream_frame(referenced, src);
    // Without this check the equality below could hold simply because neither stream had picked up
    // the new level.
    EXPECT_NE(c, a);
    EXPECT_EQ(stream_frame(loaded, src), c);
    // Dropping the dictionaries leaves frames without one.
    BRISK_clearAllDicts(referenced);
    const Bytes plain = stream_frame(referenced, src);
    // An id of 0 means that the header names no dictionary. The frames before carried the id of
    // full().
    EXPECT_EQ(BRISK_getDictID_fromFrame(plain.data(), plain.size()), 0u);
    BRISK_freeCompStream(loaded);
    BRISK_freeCompStream(referenced);
    BRISK_freeCompDict(cd);
  }
}

TEST(PreparedDictionaries, RefusalsAndIds) {
  const Bytes src = brisk_test::input_like(content(), 8000, 6);
  BRISK_Compressor* z = BRISK_createCompressor();
  Bytes frame;
  // A missing dictionary is an error and not a request for plain compression, in the one-shot call
  // as well as in begin.
  EXPECT_EQ(BRISK_getErrorCode(compress(z, nullptr, src, &frame)), ErrorCode::dictionary_mismatch);
  EXPECT_EQ(BRISK_getErrorCode(BRISK_compressBegin_usingCompDict(z, nullptr)), ErrorCode::dictionary_mismatch);

  const AllocatorHooks none{nullptr, nullptr, nullptr};
  const CompressionParams c = BRISK_getCParams(3, 0, 0);
  // Seven bytes are refused when a full dictionary is demanded, yet accepted and ignored further
  // down when the kind is automatic.
  const Bytes seven(7, 'x');
  EXPECT_EQ(BRISK_createCompDict_advanced(seven.data(), seven.size(), DictStorage::by_copy,
                                          DictKind::full_dictionary, c, none),
            nullptr);
  // Well formed apart from its first repeat offset, 0, which no match can have. Creation fails as
  // a whole and gives null.
  Bytes corrupt = brisk_test::full_dictionary(content(), 5, 0, 4, 8);
  EXPECT_EQ(BRISK_createCompDict(corrupt.data(), corrupt.size(), 3), nullptr) << "repeat offset 0";
  // The hooks must come as a pair: with an allocate function but no free function, creation is
  // refused, although the content itself is good.
  const AllocatorHooks half{[](void*, std::size_t n) { return std::malloc(n); }, nullptr, nullptr};
  EXPECT_EQ(BRISK_createCompDict_advanced(content().data(), content().size(), DictStorage::by_copy,
                                          DictKind::automatic, c, half),
            nullptr);

  // A dictionary under 8 bytes is ignored: no id, the frame decodes alone.
  BRISK_CompDict* tiny = BRISK_createCompDict(seven.data(), seven.size(), 3);
  ASSERT_NE(tiny, nullptr);
  // The context that was refused a null dictionary above is used again here, so those errors must
  // not have left it unusable.
  ASSERT_FALSE(BRISK_isError(compress(z, tiny, src, &frame)));
  EXPECT_EQ(BRISK_getDictID_fromFrame(frame.data(), frame.size()), 0u);
  EXPECT_EQ(brisk_test::decompress_with_dict(frame, Bytes{}, src.size()), src);
  BRISK_freeCompDict(tiny);

  // no_dict_id_flag: loaded with id 0, frames name none.
  BRISK_Compressor_params p{};
  BRISK_CompressorParams_reset(&p);
  p.compression_level = 3;
  // The flag is part of the parameters the dictionary is made with, so no setting on the
  // compressing context is needed to keep the id out of the frame.
  p.fparams.no_dict_id_flag = 1;
  BRISK_CompDict* anon =
      BRISK_createCompDict_advanced2(full().data(), full().size(), DictStorage::by_copy, DictKind::automatic, &p, none);
  ASSERT_NE(anon, nullptr);
  EXPECT_EQ(BRISK_getDictID_fromCompDict(anon), 0u);
  ASSERT_FALSE(BRISK_isError(compress(z, anon, src, &frame)));
  EXPECT_EQ(BRISK_getDictID_fromFrame(frame.data(), frame.size()), 0u);
  // The frame names no dictionary, so the decoder cannot ask for one; the caller has to know that
  // it is needed and supply it.
  EXPECT_EQ(brisk_test::decompress_with_dict(frame, full(), src.size()), src);
  // A dictionary made by copy holds the content and its tables, so its size has to exceed the
  // content alone.
  EXPECT_GT(BRISK_sizeof_CompDict(anon), content().size());
  BRISK_freeCompDict(anon);
  // Null is accepted by all three calls: freeing it succeeds, and it has size 0 and id 0.
  EXPECT_EQ(BRISK_freeCompDict(nullptr), 0u);
  EXPECT_EQ(BRISK_sizeof_CompDict(nullptr), 0u);
  EXPECT_EQ(BRISK_getDictID_fromCompDict(nullptr), 0u);
  // The estimate for a level counts a copy of the content, which the by-reference estimate leaves
  // out.
  EXPECT_GT(BRISK_estimateCompDictSize(20000, 3), BRISK_estimateCompDictSize_advanced(
                                                      20000, BRISK_getCParams(3, 0, 20000), DictStorage::by_reference));

  // Setters wait for the frame under way.
  BRISK_CompDict* cd = BRISK_createCompDict(full().data(), full().size(), 3);
  Bytes out(BRISK_compressBound(src.size()));
  OutBuffer ob{out.data(), out.size(), 0};
  InBuffer ib{src.data(), src.size(), 0};
  // The continue directive leaves the frame open even when all the input has been taken in, so the
  // context is in the middle of a frame when the setter is called.
  ASSERT_FALSE(BRISK_isError(BRISK_streamCompressStep(z, &ob, &ib, StreamDirective::continue_frame)));
  EXPECT_EQ(BRISK_getErrorCode(BRISK_Compressor_refCompDict(z, cd)), ErrorCode::wrong_stage);
  // The refused setter never took hold of this dictionary, so it can be freed while the context
  // still has its frame open.
  BRISK_freeCompDict(cd);
  BRISK_freeCompressor(z);
}

// Reached through the hooks' opaque pointer. The byte count adds up what was requested and is not
// reduced on a free. The counters are not atomic, so the hooks belong on one thread.
struct HookCounts {
  std::size_t allocations = 0;
  std::size_t frees = 0;
  std::size_t bytes = 0;
};
// Counts the request before malloc is tried, so the numbers describe what was asked for and not
// what succeeded.
void* counting_allocate(void* opaque, std::size_t size) {
  auto* counts = static_cast<HookCounts*>(opaque);
  ++counts->allocations;
  counts->bytes += size;
  return std::malloc(size);
}
// Counts calls, with a null pointer included, so a needless free would show up as well.
void counting_free(void* opaque, void* p) {
  ++static_cast<HookCounts*>(opaque)->frees;
  std::free(p);
}

// A prepared dictionary is one allocation through its hooks, of the size
// it reports: the estimate for its parameters, chain table included even
// where it keeps none (fast, and greedy to lazy2 searching rows). Made for
// a level, from explicit parameters, or with the dedicated search table.
TEST(PreparedDictionaries, OneAllocationOfTheEstimatedSize) {
  // Both table layouts have to occur often enough, which is checked after the loops.
  std::size_t with_chain = 0;
  std::size_t without_chain = 0;
  for (const std::size_t size : {std::size_t{1000}, std::size_t{30000}, std::size_t{200000}}) {
    const Bytes dict = brisk_test::text_like(size, 17);
    for (const int level : {1, 2, 3, 4, 5, 7, 9, 12, 13, 16, 19, 22}) {
      for (const DictStorage storage : {DictStorage::by_copy, DictStorage::by_reference}) {
        SCOPED_TRACE("level " + std::to_string(level) + ", " + std::to_string(size) + " bytes" +
                     (storage == DictStorage::by_copy ? ", copied" : ", referenced"));
        // The parameters that creation by level arrives at for this content size, so one estimate
        // can be held against both ways of making the dictionary.
        const CompressionParams cp = getCParams_internal(level, kUnknown, size, ParamDerivationMode::create_comp_dict);
        const std::uint32_t s = cp.strategy;
        // The automatic rule for rows: strategy greedy to lazy2 and a window log of at least 15.
        // At a window log of 14 those strategies use a hash chain.
        const bool rows = s >= static_cast<std::uint32_t>(Strategy::greedy) &&
                          s <= static_cast<std::uint32_t>(Strategy::lazy2) && cp.window_log >= 15;
        const bool keeps_chain = s != static_cast<std::uint32_t>(Strategy::fast) && !rows;
        // Increments whichever counter the condition selects; the conditional yields the variable
        // itself, not a copy.
        ++(keeps_chain ? with_chain : without_chain);
        HookCounts counts;
        const AllocatorHooks hooks{counting_allocate, counting_free, &counts};
        BRISK_CompDict* cd = BRISK_createCompDict_advanced(dict.data(), dict.size(), storage, DictKind::automatic, cp,
                                                           hooks);
        ASSERT_NE(cd, nullptr);
        EXPECT_EQ(counts.allocations, 1u);
        EXPECT_EQ(counts.bytes, BRISK_sizeof_CompDict(cd));
        EXPECT_EQ(BRISK_sizeof_CompDict(cd), BRISK_estimateCompDictSize_advanced(size, cp, storage));
        // Made with the default allocator, so it does not touch the counters, which must still
        // show one allocation further down.
        BRISK_CompDict* by_level = storage == DictStorage::by_copy
                                       ? BRISK_createCompDict(dict.data(), dict.size(), level)
                                       : BRISK_createCompDict_byReference(dict.data(), dict.size(), level);
        ASSERT_NE(by_level, nullptr);
        EXPECT_EQ(BRISK_sizeof_CompDict(by_level), BRISK_estimateCompDictSize_advanced(size, cp, storage));
        if (storage == DictStorage::by_copy) {
          EXPECT_EQ(BRISK_sizeof_CompDict(by_level), BRISK_estimateCompDictSize(size, level));
        }
        BRISK_freeCompDict(by_level);
        // The copy of the content counts once, in the same block.
        const Bytes src = brisk_test::input_like(dict, 20000, 3);
        // Copies the dictionary's tables into a context, the path most likely to need memory. That
        // memory has to come from the context and not from the dictionary's hooks.
        const Bytes frame = compress_fresh(cd, src, DictAttachPolicy::force_copy);
        EXPECT_EQ(brisk_test::decompress_with_dict(frame, dict, src.size()), src);
        EXPECT_EQ(counts.allocations, 1u) << "frames allocate nothing through the dictionary's hooks";
        EXPECT_EQ(BRISK_freeCompDict(cd), 0u);
        EXPECT_EQ(counts.frees, 1u);
      }
    }
    // The dedicated search table keeps its chain: the estimate exactly.
    for (const int level : {5, 6, 7}) {
      SCOPED_TRACE("dedicated table, level " + std::to_string(level) + ", " + std::to_string(size) + " bytes");
      HookCounts counts;
      // Needs the parameter set, since the request for the dedicated table is one of its fields,
      // and the counting hooks to see the single allocation.
      BRISK_CompDict* cd = comp_dict_with_rows(dict, level, AutoSwitch::automatic, true,
                                               AllocatorHooks{counting_allocate, counting_free, &counts});
      ASSERT_NE(cd, nullptr);
      EXPECT_EQ(counts.allocations, 1u);
      EXPECT_EQ(counts.bytes, BRISK_sizeof_CompDict(cd));
      CompressionParams cp = getCParams_internal(level, 0, size, ParamDerivationMode::create_comp_dict);
      // The dedicated table has four times the hash entries, so a hash log of 15 counts as 17.
      // With that change the ordinary estimate has to match exactly.
      cp.hash_log += 2;
      EXPECT_EQ(BRISK_sizeof_CompDict(cd), BRISK_estimateCompDictSize_advanced(size, cp, DictStorage::by_copy));
      BRISK_freeCompDict(cd);
      EXPECT_EQ(counts.frees, 1u);
    }
    // A row switch given explicitly adds or drops the row tags from the
    // estimate, which counts them by the automatic rule; nothing else moves.
    for (const int level : {5, 7}) {
      const CompressionParams cp = getCParams_internal(level, kUnknown, size, ParamDerivationMode::create_comp_dict);
      const bool automatic_rows = cp.window_log > 14;
      // One tag byte per hash entry, rounded up to a multiple of 64. A hash log of 16 gives 65536
      // bytes, which is a multiple already; the rounding changes something only for hash logs
      // below 6.
      const std::size_t tags = ((std::size_t{1} << cp.hash_log) + 63) & ~std::size_t{63};
      for (const AutoSwitch rows : {AutoSwitch::enable, AutoSwitch::disable}) {
        SCOPED_TRACE("rows " + std::string(rows == AutoSwitch::enable ? "on" : "off") + ", level " +
                     std::to_string(level) + ", " + std::to_string(size) + " bytes");
        HookCounts counts;
        BRISK_CompDict* cd = comp_dict_with_rows(dict, level, rows, false,
                                                 AllocatorHooks{counting_allocate, counting_free, &counts});
        ASSERT_NE(cd, nullptr);
        EXPECT_EQ(counts.allocations, 1u);
        EXPECT_EQ(counts.bytes, BRISK_sizeof_CompDict(cd));
        std::size_t expected = BRISK_estimateCompDictSize_advanced(size, cp, DictStorage::by_copy);
        // Two of the four pairings move the size. With a window log of 14 the estimate has no
        // tags, so enabling rows adds them; with 15 or more it has them, so disabling rows takes
        // them away. In the other two the switch agrees with the automatic rule.
        if (rows == AutoSwitch::enable && !automatic_rows) expected += tags;
        if (rows == AutoSwitch::disable && automatic_rows) expected -= tags;
        EXPECT_EQ(BRISK_sizeof_CompDict(cd), expected);
        // A matching size says nothing about the contents, so a frame is also made from the tables
        // and decoded.
        const Bytes src = brisk_test::input_like(dict, 20000, 5);
        EXPECT_EQ(brisk_test::decompress_with_dict(compress_fresh(cd, src, DictAttachPolicy::force_copy), dict,
                                                   src.size()),
                  src);
        BRISK_freeCompDict(cd);
        EXPECT_EQ(counts.frees, 1u);
      }
    }
  }
  EXPECT_GT(with_chain, 10u);
  EXPECT_GT(without_chain, 10u);
  // A dictionary refused while loading, or a block the hooks cannot give,
  // leaves nothing allocated.
  struct Refusal {
    const char* name;
    Bytes dict;
    // True when the allocate hook itself is to fail; otherwise memory is granted and the content
    // is what gets refused.
    bool hooks_fail;
  };
  const Refusal refusals[] = {
      {"a repeat offset of 0", brisk_test::full_dictionary(content(), 5, 0, 4, 8), false},
      {"no memory", content(), true},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    HookCounts counts;
    AllocatorHooks hooks{counting_allocate, counting_free, &counts};
    if (r.hooks_fail) {
      // Counts the attempt and gives nothing back. That is why both refusals show one allocation,
      // though only one of them obtained a block.
      hooks.allocate = [](void* opaque, std::size_t) -> void* {
        ++static_cast<HookCounts*>(opaque)->allocations;
        return nullptr;
      };
    }
    const CompressionParams cp = BRISK_getCParams(5, kUnknown, r.dict.size());
    EXPECT_EQ(BRISK_createCompDict_advanced(r.dict.data(), r.dict.size(), DictStorage::by_copy, DictKind::automatic, cp,
                                            hooks),
              nullptr);
    EXPECT_EQ(counts.allocations, 1u);
    // The block obtained for the bad content must be handed back once. Where allocation failed
    // there is nothing to free, and the free hook must not be called.
    EXPECT_EQ(counts.frees, r.hooks_fail ? 0u : 1u);
  }
}

// The row tags of a prepared dictionary describe its content by the
// unsalted row hash: no salt, every written slot's tag and row those of
// the position it holds, every other slot zero. Frames that search it in
// place, or take a copy (salt included), find the dictionary's content,
// frame after frame on one context whose own salt moves on.
TEST(PreparedDictionaries, RowTablesCarryNoSalt) {
  const Bytes src = brisk_test::input_like(content(), 6000, 41);
  Bytes plain(BRISK_compressBound(src.size()));
  for (const int level : {5, 6, 7, 8, 9}) {
    SCOPED_TRACE("level " + std::to_string(level));
    BRISK_CompDict* cd = BRISK_createCompDict(content().data(), content().size(), level);
    ASSERT_NE(cd, nullptr);
    BRISK_Compressor* z = BRISK_createCompressor();
    // Attaches the dictionary, which gives the test access to its match state. The frame opened
    // here is finished further down, after the tables have been inspected.
    ASSERT_EQ(BRISK_compressBegin_usingCompDict_advanced(z, cd, FrameParams{1, 0, 0}, src.size()), 0u);
    const MatchState* d = z->match_state.attached_dict;
    ASSERT_NE(d, nullptr);
    ASSERT_NE(d->tag_table, nullptr);
    EXPECT_EQ(d->hash_salt, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(d->tag_table) % 64, 0u);
    // With rows in use the dictionary keeps no chain, so hash table and tags are all there is to
    // check.
    EXPECT_EQ(d->chain_table, nullptr);
    const unsigned row_log = row_log_of(d->params.search_log);
    // The hash reads 4, 5 or 6 bytes, so the minimum match is clamped to that range: 3 hashes 4
    // bytes and 7 hashes 6. This has to agree with how the table was filled, or every tag would
    // seem wrong.
    const unsigned mls = std::min(std::max(d->params.min_match, 4u), 6u);
    const std::size_t entries = std::size_t{1} << d->params.hash_log;
    // Mismatches are counted and checked once at the end, so that a bad table does not produce a
    // message for each slot.
    std::size_t written = 0;
    std::size_t wrong = 0;
    for (std::size_t e = 0; e < entries; ++e) {
      // The first slot of a row does not hold a position, so it is passed over. With a row log of
      // 4 these are slots 0, 16, 32 and so on.
      if ((e & ((1u << row_log) - 1)) == 0) continue;  // a row's head
      const std::uint32_t index = d->hash_table[e];
      // Index 0 marks a slot that was never written, and its tag must be zero too.
      if (index == 0) {
        wrong += d->tag_table[e] != 0;
        continue;
      }
      ++written;
      const std::uint8_t* at = d->window.base + index;
      // The hash is 8 bits wider than the row number: the low 8 bits are the tag and the rest
      // selects the row.
      const unsigned bits = d->row_hash_log + 8;
      const std::uint32_t h = mls == 4   ? row_hash<4>(at, bits, 0)
                              : mls == 5 ? row_hash<5>(at, bits, 0)
                                         : row_hash<6>(at, bits, 0);
      // Recomputes tag and row from the bytes at the stored position. With a row log of 4, a hash
      // of 0x1234 means tag 0x34 and row 18, which begins at slot 288; clearing the low 4 bits of
      // e must give 288 as well.
      wrong += (h & 255) != d->tag_table[e] ||
               (static_cast<std::size_t>(h >> 8) << row_log) != (e & ~std::size_t{(1u << row_log) - 1});
    }
    // Makes sure that the loop had real entries to check: more than 5000 for content of 20000
    // bytes.
    EXPECT_GT(written, content().size() / 4);
    EXPECT_EQ(wrong, 0u);
    Bytes first(BRISK_compressBound(src.size()));
    first.resize(BRISK_compressEnd(z, first.data(), first.size(), src.data(), src.size()));
    ASSERT_FALSE(BRISK_isError(first.size()));
    EXPECT_EQ(brisk_test::decompress_with_dict(first, content(), src.size()), src);
    // The buffer was cut to the frame's length in the round before, so it is grown to the bound
    // again before it is reused.
    plain.resize(BRISK_compressBound(src.size()));
    plain.resize(BRISK_compress(plain.data(), plain.size(), src.data(), src.size(), level));
    EXPECT_LT(first.size(), plain.size() * 3 / 4) << "the dictionary's content is found";
    // The same context, frame after frame: its salt changes, the
    // dictionary's rows are still found.
    for (int k = 0; k < 4; ++k) {
      SCOPED_TRACE(k);
      // Gives 5000, 5700, 6400 and 7100 bytes with a different seed each time, small enough for
      // the dictionary to be searched in place in every round.
      const Bytes other = brisk_test::input_like(content(), 5000 + 700 * k, 50 + k);
      Bytes frame;
      ASSERT_FALSE(BRISK_isError(compress(z, cd, other, &frame)));
      EXPECT_EQ(brisk_test::decompress_with_dict(frame, content(), other.size()), other);
      Bytes alone(BRISK_compressBound(other.size()));
      alone.resize(BRISK_compress(alone.data(), alone.size(), other.data(), other.size(), level));
      // A wrong salt would not break decoding, it would merely lose matches. The size is what
      // shows that the dictionary's rows are still being found.
      EXPECT_LT(frame.size(), alone.size() * 3 / 4);
    }
    BRISK_freeCompressor(z);
    // A copy of the tables brings the zero salt with it.
    BRISK_Compressor* c = BRISK_createCompressor();
    BRISK_Compressor_setParameter(c, BRISK_cParameter::dict_attach_policy,
                                  static_cast<int>(DictAttachPolicy::force_copy));
    const Bytes big = brisk_test::input_like(content(), 40000, 42);
    Bytes out(BRISK_compressBound(big.size()));
    ASSERT_EQ(BRISK_compressBegin_usingCompDict_advanced(c, cd, FrameParams{1, 0, 0}, big.size()), 0u);
    // With copied tables nothing is attached; the context has row tags of its own, filled from the
    // dictionary's.
    EXPECT_EQ(c->match_state.attached_dict, nullptr);
    ASSERT_NE(c->match_state.tag_table, nullptr);
    // The copied tags were computed with salt 0. Searching them with another salt would look in
    // other rows and compare other tags, so the salt has to travel with the tables.
    EXPECT_EQ(c->match_state.hash_salt, 0u);
    out.resize(BRISK_compressEnd(c, out.data(), out.size(), big.data(), big.size()));
    ASSERT_FALSE(BRISK_isError(out.size()));
    EXPECT_EQ(brisk_test::decompress_with_dict(out, content(), big.size()), big);
    BRISK_freeCompressor(c);
    BRISK_freeCompDict(cd);
  }
}

TEST(PreparedDictionaries, TwoThreadsSharingOneDictionaryGiveTheSameFrames) {
  // 6000 bytes: every strategy searches the dictionary in place; 40000:
  // most take a copy of its tables.
  for (const std::size_t size : {std::size_t{6000}, std::size_t{40000}}) {
    const Bytes src = brisk_test::input_like(content(), size, 9);
    for (int level : {1, 3, 5, 13, 19, -6}) {
      // -6: level 6 with the dedicated search table.
      BRISK_CompDict* cd = level < 0 ? indexed_comp_dict(full(), -level)
                                     : BRISK_createCompDict(full().data(), full().size(), level);
      ASSERT_NE(cd, nullptr);
      // Made before the threads start, through the same dictionary, so it also shows that a use
      // before them leaves the dictionary unchanged.
      const Bytes expected = compress_fresh(cd, src, DictAttachPolicy::default_policy);
      // Each thread writes only to its own row of three frames, so no lock is needed.
      Bytes got[2][3];
      auto work = [&](int t) {
        BRISK_Compressor* z = BRISK_createCompressor();
        // One context makes three frames in a row while the other thread does the same. The result
        // is not checked here: a failed call leaves the frame at its bound size, which the
        // comparison with the expected frame then reports.
        for (Bytes& f : got[t]) compress(z, cd, src, &f);
        BRISK_freeCompressor(z);
      };
      std::thread a(work, 0);
      std::thread b(work, 1);
      // Both threads must be done before their frames are read and before the dictionary they
      // share is freed.
      a.join();
      b.join();
      for (const auto& per_thread : got) {
        for (const Bytes& f : per_thread) EXPECT_EQ(f, expected) << "level " << level << ", " << size << " bytes";
      }
      EXPECT_EQ(brisk_test::decompress_with_dict(expected, full(), src.size()), src);
      BRISK_freeCompDict(cd);
    }
  }
}

}  // namespace
