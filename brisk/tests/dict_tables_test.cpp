// The tables a dictionary is loaded into: which positions the fillers
// enter by each method, the tagged entries of a prepared dictionary's fast
// and double-fast tables and how their tags turn candidates down, the
// 24-bit bound on such a dictionary's content, the tags dropped when the
// tables are copied into a context, and when a full dictionary's offset
// table may be reused as it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "brisk/brisk.h"
#include "brisk/brisk_compress.h"
#include "compress/context.h"
#include "compress/match_state.h"
#include "compress_corpus.h"
#include "dict_fixtures.h"
#include "entropy/fse_encode.h"
#include "entropy/huffman_encode.h"

namespace {

using namespace brisk;
using namespace brisk::detail;
using Bytes = std::vector<std::uint8_t>;

// A window over `data` placed after `lead` bytes (its first index), with
// tables of the given logs.
struct TableRig {
  Bytes buffer;
  std::vector<std::uint32_t> hash_table;
  std::vector<std::uint32_t> chain_table;
  MatchState ms{};

  TableRig(const Bytes& data, std::uint32_t lead, CompressionParams params) : buffer(data.size() + lead) {
    std::copy(data.begin(), data.end(), buffer.begin() + lead);
    hash_table.assign(std::size_t{1} << params.hash_log, 0);
    chain_table.assign(std::size_t{1} << params.chain_log, 0);
    ms.window.base = ms.window.dict_base = buffer.data();
    ms.window.dict_limit = ms.window.low_limit = lead;
    ms.window.next_src = buffer.data() + buffer.size();
    ms.next_to_update = lead;
    ms.hash_table = hash_table.data();
    ms.chain_table = chain_table.data();
    ms.params = params;
  }
  const std::uint8_t* at(std::uint32_t index) const { return buffer.data() + index; }
};

CompressionParams fast_params(std::uint32_t strategy) {
  CompressionParams c{};
  c.window_log = 17;
  c.chain_log = 16;
  c.hash_log = 16;
  c.search_log = 1;
  c.min_match = 5;
  c.target_length = 0;
  c.strategy = strategy;
  return c;
}

// The indices a plain table holds.
std::set<std::uint32_t> plain_indices(const std::vector<std::uint32_t>& table) {
  std::set<std::uint32_t> s;
  for (const std::uint32_t e : table) {
    if (e != 0) s.insert(e);
  }
  return s;
}

std::set<std::uint32_t> positions(std::uint32_t first, std::uint32_t last, std::uint32_t step) {
  std::set<std::uint32_t> s;
  for (std::uint32_t i = first; i <= last; i += step) s.insert(i);
  return s;
}

TEST(DictionaryTables, TheFastMethodEntersOneGroupPositionAndTheFullOneTheRest) {
  // 40 bytes from index 2, loaded up to several ends.
  const Bytes data = brisk_test::random_bytes(40, 3);
  struct Case {
    std::uint32_t end_index;  // of the content loaded
    std::uint32_t last_group;
  };
  // The third position g + 2 must lie at or before end - 8.
  for (const Case c : {Case{42, 32}, Case{41, 29}, Case{40, 29}, Case{39, 29}, Case{38, 26}}) {
    SCOPED_TRACE("end " + std::to_string(c.end_index));
    for (const std::uint32_t strategy : {1u, 2u}) {
      for (const TableFillMode mode : {TableFillMode::fast, TableFillMode::full}) {
        TableRig rig(data, 2, fast_params(strategy));
        const std::uint8_t* end = rig.at(c.end_index);
        if (strategy == 1) {
          BRISK_fillHashTable(&rig.ms, end, mode, TableTarget::for_context);
        } else {
          BRISK_fillDoubleHashTable(&rig.ms, end, mode, TableTarget::for_context);
        }
        const std::set<std::uint32_t> firsts = positions(2, c.last_group, 3);
        const std::set<std::uint32_t> all = positions(2, c.last_group + 2, 1);
        // Random bytes and 2^16 slots: no two of these positions share one.
        EXPECT_EQ(plain_indices(rig.hash_table), mode == TableFillMode::fast ? firsts : all);
        if (strategy == 2) {
          EXPECT_EQ(plain_indices(rig.chain_table), firsts) << "the short table: firsts only";
        }
        EXPECT_EQ(rig.ms.next_to_update, 2u);
      }
    }
  }
}

TEST(DictionaryTables, TheFullMethodFillsOnlyEmptySlotsBetweenGroupFirsts) {
  const Bytes data = brisk_test::random_bytes(40, 4);
  TableRig rig(data, 2, fast_params(1));
  const auto slot = [&](std::uint32_t i) { return hash_bytes(rig.at(i), 16, 5); };
  rig.hash_table[slot(2)] = 77;  // a group's first: overwritten
  rig.hash_table[slot(3)] = 78;  // the second and third: kept
  rig.hash_table[slot(7)] = 79;
  BRISK_fillHashTable(&rig.ms, rig.at(42), TableFillMode::full, TableTarget::for_context);
  EXPECT_EQ(rig.hash_table[slot(2)], 2u);
  EXPECT_EQ(rig.hash_table[slot(3)], 78u);
  EXPECT_EQ(rig.hash_table[slot(7)], 79u);
  EXPECT_EQ(rig.hash_table[slot(4)], 4u);
}

TEST(DictionaryTables, PreparedDictionaryEntriesCarryAnIndexAndATagOfAWiderHash) {
  const Bytes data = brisk_test::random_bytes(300, 5);
  for (const std::uint32_t strategy : {1u, 2u}) {
    CompressionParams c = fast_params(strategy);
    c.hash_log = 12;
    c.chain_log = 11;
    TableRig rig(data, 2, c);
    if (strategy == 1) {
      BRISK_fillHashTable(&rig.ms, rig.at(302), TableFillMode::full, TableTarget::for_comp_dict);
    } else {
      BRISK_fillDoubleHashTable(&rig.ms, rig.at(302), TableFillMode::full, TableTarget::for_comp_dict);
    }
    struct Table {
      const std::vector<std::uint32_t>* entries;
      unsigned log;
      unsigned bytes;
    };
    std::vector<Table> tables{{&rig.hash_table, 12, strategy == 1 ? 5u : 8u}};
    if (strategy == 2) tables.push_back({&rig.chain_table, 11, 5});
    for (const Table& t : tables) {
      std::size_t used = 0;
      for (std::size_t s = 0; s < (std::size_t{1} << t.log); ++s) {
        const std::uint32_t e = (*t.entries)[s];
        if (e == 0) continue;
        ++used;
        const std::uint32_t index = e >> 8;
        ASSERT_GE(index, 2u);
        ASSERT_LE(index, 302u - 8);
        // The hash is log + 8 bits wide: its top bits the slot, its low 8
        // the tag.
        const std::size_t h = hash_bytes(rig.at(index), t.log + 8, t.bytes);
        EXPECT_EQ(h >> 8, s);
        EXPECT_EQ(e & 0xFF, h & 0xFF);
      }
      EXPECT_GT(used, 80u);
    }
  }
}

// A prepared dictionary's tables and a frame's whose input repeats 2000
// bytes of the dictionary: what the attached finder stores, with the tags
// as written and with every tag changed.
struct AttachedRig {
  TableRig dict;
  Bytes frame_buffer;
  std::vector<std::uint32_t> hash_table;
  std::vector<std::uint32_t> chain_table;
  std::vector<StoredSequence> seqs;
  Bytes literals;
  SeqStore store{};
  MatchState ms{};

  AttachedRig(const Bytes& content, std::uint32_t strategy)
      : dict(content, 2, [&] {
          CompressionParams c = fast_params(strategy);
          c.hash_log = 14;
          c.chain_log = 13;
          return c;
        }()) {
    const auto dict_end = static_cast<std::uint32_t>(content.size() + 2);
    if (strategy == 1) {
      BRISK_fillHashTable(&dict.ms, dict.at(dict_end), TableFillMode::full, TableTarget::for_comp_dict);
    } else {
      BRISK_fillDoubleHashTable(&dict.ms, dict.at(dict_end), TableFillMode::full, TableTarget::for_comp_dict);
    }
    // The frame's indices start where the dictionary's end.
    frame_buffer.assign(dict_end, 0);
    frame_buffer.insert(frame_buffer.end(), content.begin() + 1000, content.begin() + 3000);
    const CompressionParams c = fast_params(strategy);
    hash_table.assign(std::size_t{1} << c.hash_log, 0);
    chain_table.assign(std::size_t{1} << c.chain_log, 0);
    seqs.resize(2000);
    literals.resize(2000 + 32);
    store.seq_start = store.seq_end = seqs.data();
    store.lit_start = store.lit_end = literals.data();
    ms.window.base = ms.window.dict_base = frame_buffer.data();
    ms.window.dict_limit = ms.window.low_limit = dict_end;
    ms.window.next_src = frame_buffer.data() + frame_buffer.size();
    ms.loaded_dict_end = dict_end;
    ms.next_to_update = dict_end;
    ms.hash_table = hash_table.data();
    ms.chain_table = chain_table.data();
    ms.attached_dict = &dict.ms;
    ms.params = c;
  }

  // The stored sequences' count and the trailing literals.
  std::pair<std::size_t, std::size_t> run(BlockCompressorFn fn) {
    std::fill(hash_table.begin(), hash_table.end(), 0);
    std::fill(chain_table.begin(), chain_table.end(), 0);
    seq_store_reset(&store);
    std::uint32_t rep[3] = {1, 4, 8};
    const std::uint8_t* block = frame_buffer.data() + ms.window.dict_limit;
    const std::size_t trailing = fn(&ms, &store, rep, block, 2000);
    return {static_cast<std::size_t>(store.seq_end - store.seq_start), trailing};
  }
};

TEST(DictionaryTables, AnAttachedDictionaryCandidateWithAnotherTagIsTurnedDown) {
  const Bytes content = brisk_test::random_bytes(4000, 6);
  struct Case {
    std::uint32_t strategy;
    BlockCompressorFn fn;
  };
  for (const Case c : {Case{1, BRISK_compressBlock_fast_attachedDict},
                       Case{2, BRISK_compressBlock_doubleFast_attachedDict}}) {
    SCOPED_TRACE("strategy " + std::to_string(c.strategy));
    AttachedRig rig(content, c.strategy);
    const auto [found, trailing] = rig.run(c.fn);
    ASSERT_GE(found, 1u) << "the dictionary's bytes are found";
    EXPECT_LT(trailing, 100u);
    const StoredSequence first = rig.store.seq_start[0];
    EXPECT_GT(first.off_base, 3u);
    // Every entry keeps its index, its tag changed: no candidate is left.
    for (std::vector<std::uint32_t>* t : {&rig.dict.hash_table, &rig.dict.chain_table}) {
      for (std::uint32_t& e : *t) {
        if (e != 0) e ^= 0x5A;
      }
    }
    const auto [none, all] = rig.run(c.fn);
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(all, 2000u);
  }
}

// The context's tables after a frame has begun with a dictionary: the
// context path enters one position in three, a prepared dictionary every
// position (its tags dropped when copied).
TEST(DictionaryTables, AContextLoadsByTheFastMethodAPreparedDictionaryByTheFullOne) {
  const Bytes content = brisk_test::random_bytes(5000, 7);
  for (const int level : {1, 3}) {
    SCOPED_TRACE("level " + std::to_string(level));
    BRISK_Compressor* z = BRISK_createCompressor();
    ASSERT_EQ(BRISK_compressBegin_usingDict(z, content.data(), content.size(), level), 0u);
    const MatchState& ms = z->match_state;
    const std::uint32_t end = ms.next_to_update;
    const std::uint32_t first = end - static_cast<std::uint32_t>(content.size());
    std::size_t entries = 0;
    for (std::size_t s = 0; s < (std::size_t{1} << ms.params.hash_log); ++s) {
      const std::uint32_t e = ms.hash_table[s];
      if (e == 0) continue;
      ++entries;
      EXPECT_EQ((e - first) % 3, 0u) << e;
    }
    EXPECT_GT(entries, 1000u);
    BRISK_freeCompressor(z);

    BRISK_CompDict* cd = BRISK_createCompDict(content.data(), content.size(), level);
    ASSERT_NE(cd, nullptr);
    z = BRISK_createCompressor();
    BRISK_Compressor_setParameter(z, BRISK_cParameter::dict_attach_policy,
                                  static_cast<int>(DictAttachPolicy::force_copy));
    ASSERT_EQ(BRISK_compressBegin_usingCompDict_advanced(z, cd, FrameParams{1, 0, 0}, 100000), 0u);
    ASSERT_EQ(z->match_state.attached_dict, nullptr);
    const MatchState& copied = z->match_state;
    const std::uint32_t copied_end = copied.next_to_update;
    std::size_t between = 0;
    for (std::size_t s = 0; s < (std::size_t{1} << copied.params.hash_log); ++s) {
      const std::uint32_t e = copied.hash_table[s];
      if (e == 0) continue;
      ASSERT_LT(e, copied_end) << "a plain index within the content";
      ASSERT_GE(e, copied_end - content.size());
      between += (e - (copied_end - content.size())) % 3 != 0 ? 1 : 0;
    }
    EXPECT_GT(between, 1000u);
    BRISK_freeCompressor(z);
    BRISK_freeCompDict(cd);
  }
}

TEST(DictionaryTables, TaggedDictionariesKeepTheLast16777214BytesOfTheirContent) {
  // One byte more than a tagged table can address, and a longer one.
  const Bytes content = brisk_test::text_like((std::size_t{1} << 24) + 100, 8);
  struct Case {
    std::uint32_t strategy;
    std::size_t kept;
  };
  for (const Case c : {Case{1, (std::size_t{1} << 24) - 2}, Case{2, (std::size_t{1} << 24) - 2},
                       Case{3, content.size()}}) {
    SCOPED_TRACE("strategy " + std::to_string(c.strategy));
    CompressionParams cp = fast_params(c.strategy);
    cp.window_log = 25;
    cp.hash_log = 26;  // above what a tagged table allows
    cp.chain_log = 16;
    BRISK_CompDict* cd = BRISK_createCompDict_advanced(content.data(), content.size(), DictStorage::by_reference,
                                                       DictKind::raw_content, cp, AllocatorHooks{});
    ASSERT_NE(cd, nullptr);
    BRISK_Compressor* z = BRISK_createCompressor();
    BRISK_Compressor_setParameter(z, BRISK_cParameter::dict_attach_policy,
                                  static_cast<int>(DictAttachPolicy::force_copy));
    ASSERT_EQ(BRISK_compressBegin_usingCompDict_advanced(z, cd, FrameParams{1, 0, 0}, 100000), 0u);
    const MatchWindow& w = z->match_state.window;
    EXPECT_EQ(static_cast<std::size_t>(w.next_src - (w.base + w.dict_limit)), c.kept);
    if (c.strategy <= 2) {
      EXPECT_LE(z->match_state.params.hash_log, 24u);
    }
    BRISK_freeCompressor(z);
    BRISK_freeCompDict(cd);
  }
}

TEST(DictionaryTables, ThePrefetchSwitchReachesTheMatchStateAndChangesNoFrame) {
  const Bytes content = brisk_test::text_like(20000, 9);
  const Bytes src = brisk_test::input_like(content, 6000, 10);
  for (const int level : {1, 2, 3}) {
    BRISK_CompDict* cd = BRISK_createCompDict(content.data(), content.size(), level);
    ASSERT_NE(cd, nullptr);
    Bytes frames[2];
    for (const int prefetch : {0, 1}) {
      BRISK_Compressor* z = BRISK_createCompressor();
      BRISK_Compressor_setParameter(z, BRISK_cParameter::prefetch_comp_dict_tables,
                                    prefetch != 0 ? static_cast<int>(AutoSwitch::enable)
                                                  : static_cast<int>(AutoSwitch::disable));
      BRISK_Compressor_refCompDict(z, cd);
      Bytes& out = frames[prefetch];
      out.resize(BRISK_compressBound(src.size()));
      const std::size_t n = BRISK_compress2(z, out.data(), out.size(), src.data(), src.size());
      ASSERT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
      out.resize(n);
      EXPECT_EQ(z->match_state.prefetch_comp_dict_tables, prefetch);
      EXPECT_NE(z->match_state.attached_dict, nullptr);
      BRISK_freeCompressor(z);
    }
    EXPECT_EQ(frames[0], frames[1]);
    EXPECT_EQ(brisk_test::decompress_with_dict(frames[1], content, src.size()), src);
    BRISK_freeCompDict(cd);
  }
}

// A full dictionary over `content` whose offset table has the given counts
// at table log 5.
Bytes with_offset_counts(const Bytes& content, const std::vector<std::int16_t>& counts) {
  const Bytes base = brisk_test::full_dictionary(content, 77, 1, 4, 8);
  HuffmanEncodingTable huf{};
  unsigned max_symbol = 255;
  bool zero = false;
  const std::size_t huf_size = HUFFMAN_readCTable(&huf, &max_symbol, base.data() + 8, base.size() - 8, &zero);
  std::int16_t norm[64] = {};
  unsigned symbols = 31;
  unsigned log = 0;
  const std::size_t of_at = 8 + huf_size;
  const std::size_t of_size = TANS_readNCount(norm, &symbols, &log, base.data() + of_at, base.size() - of_at);
  std::int16_t mine[32] = {};
  std::copy(counts.begin(), counts.end(), mine);
  Bytes desc(64);
  const std::size_t n =
      TANS_writeNCount(desc.data(), desc.size(), mine, static_cast<unsigned>(counts.size() - 1), 5);
  desc.resize(n);
  Bytes out(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(of_at));
  out.insert(out.end(), desc.begin(), desc.end());
  out.insert(out.end(), base.begin() + static_cast<std::ptrdiff_t>(of_at + of_size), base.end());
  return out;
}

TEST(DictionaryTables, TheOffsetTableIsReusedAsItIsWhenItCodesEveryOffsetTheContentReaches) {
  // 100000 bytes of content: offsets up to 100000 + 131072 take codes up
  // to floor(log2(231072)) = 17.
  const Bytes content = brisk_test::text_like(100000, 11);
  auto counts = [](unsigned largest, int zero_at) {
    std::vector<std::int16_t> c(largest + 1, 1);
    if (zero_at >= 0) c[static_cast<std::size_t>(zero_at)] = 0;
    int sum = 0;
    for (const std::int16_t v : c) sum += v;
    c[0] = static_cast<std::int16_t>(c[0] + 32 - sum);
    return c;
  };
  struct Case {
    unsigned largest;
    int zero_at;
    RepeatMode want;
  };
  const Case cases[] = {
      {10, -1, RepeatMode::check},  // codes up to 10 only
      {16, -1, RepeatMode::check},  // one short
      {17, -1, RepeatMode::valid},
      {17, 5, RepeatMode::check},   // a code within 0..17 missing
      {20, 19, RepeatMode::valid},  // codes past 17 do not matter
      {20, 17, RepeatMode::check},
  };
  const Bytes src = brisk_test::input_like(content, 50000, 12);
  for (const Case& c : cases) {
    SCOPED_TRACE("largest " + std::to_string(c.largest) + " zero at " + std::to_string(c.zero_at));
    const Bytes dict = with_offset_counts(content, counts(c.largest, c.zero_at));
    BRISK_Compressor* z = BRISK_createCompressor();
    ASSERT_EQ(BRISK_compressBegin_usingDict(z, dict.data(), dict.size(), 1), 0u);
    EXPECT_EQ(z->prev_block->entropy.offset_repeat, c.want);
    Bytes frame(BRISK_compressBound(src.size()));
    const std::size_t n = BRISK_compress_usingDict(z, frame.data(), frame.size(), src.data(), src.size(),
                                                   dict.data(), dict.size(), 1);
    ASSERT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
    frame.resize(n);
    EXPECT_EQ(brisk_test::decompress_with_dict(frame, dict, src.size()), src);
    BRISK_freeCompressor(z);
  }
}

}  // namespace

namespace {

// The lazy family with a dictionary attached: a frame's first block starts
// at its first byte, since the dictionary precedes it, and its repeat
// offsets (here a full dictionary's) reach into the dictionary.
TEST(DictionaryTables, AttachedLazyBlocksTryTheDictionarysRepeatOffsetsFromTheFirstByte) {
  const Bytes content = brisk_test::text_like(20000, 13);
  const Bytes dict = brisk_test::full_dictionary(content, 78, 5000, 4, 8);
  ASSERT_FALSE(dict.empty());
  // The input repeats the content from 5000 bytes before its end.
  const Bytes src(content.end() - 5000, content.end() - 3000);
  for (const std::uint32_t strategy : {3u, 4u, 5u}) {
    for (const std::uint32_t window_log : {14u, 17u}) {  // chains, rows
      SCOPED_TRACE("strategy " + std::to_string(strategy) + " window log " + std::to_string(window_log));
      CompressionParams cp{window_log, 14, 15, 3, 5, 0, strategy};
      BRISK_CompDict* cd = BRISK_createCompDict_advanced(dict.data(), dict.size(), DictStorage::by_reference,
                                                         DictKind::full_dictionary, cp, AllocatorHooks{});
      ASSERT_NE(cd, nullptr);
      BRISK_Compressor* z = BRISK_createCompressor();
      ASSERT_EQ(BRISK_compressBegin_usingCompDict_advanced(z, cd, FrameParams{1, 0, 0}, src.size()), 0u);
      ASSERT_NE(z->match_state.attached_dict, nullptr);
      Bytes frame(BRISK_compressBound(src.size()));
      const std::size_t n = BRISK_compressEnd(z, frame.data(), frame.size(), src.data(), src.size());
      ASSERT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
      frame.resize(n);
      const SeqStore& s = z->seq_store;
      ASSERT_EQ(s.seq_end - s.seq_start, 1);
      const StoredSequence first = s.seq_start[0];
      // Greedy takes the repeat at the second byte without searching the
      // first; the lazy ones find the same bytes at the first at a new
      // offset, one longer, and weigh the repeat one byte later above it
      // (3 x L > 3 x (L + 1) - highbit(5003) + 1).
      EXPECT_EQ(first.lit_length, 1u);
      EXPECT_EQ(first.off_base, 1u);
      EXPECT_GE(first.ml_base + 3u, 1990u);
      EXPECT_EQ(brisk_test::decompress_with_dict(frame, dict, src.size()), src);
      BRISK_freeCompressor(z);
      BRISK_freeCompDict(cd);
    }
  }
}

// A new offset whose source is the frame's first byte is not extended
// backwards into the dictionary, even where the byte before the match
// equals the dictionary's last one: catch-up stops at the prefix start.
TEST(DictionaryTables, AttachedLazyCatchUpStopsAtThePrefixStart) {
  Bytes dict = brisk_test::random_bytes(3000, 21);
  const Bytes head = brisk_test::random_bytes(40, 22);
  Bytes filler = brisk_test::random_bytes(100, 23);
  const Bytes tail = brisk_test::random_bytes(40, 24);
  // Only the one byte before the repeat agrees with the dictionary's end.
  filler.back() = static_cast<std::uint8_t>(dict[dict.size() - 2] ^ 0x55);
  Bytes src = head;
  src.insert(src.end(), filler.begin(), filler.end());
  src.push_back(dict.back());
  const std::size_t repeat_at = src.size();
  src.insert(src.end(), head.begin(), head.end());
  src.insert(src.end(), tail.begin(), tail.end());
  for (const bool indexed : {false, true}) {
    for (const std::uint32_t strategy : {3u, 4u, 5u}) {
      for (const std::uint32_t window_log : {14u, 17u}) {  // chains, rows
        if (indexed && window_log == 17u) continue;         // the dedicated table has no rows
        SCOPED_TRACE(std::string(indexed ? "indexed" : "attached") + " strategy " + std::to_string(strategy) +
                     " window log " + std::to_string(window_log));
        BRISK_Compressor_params p{};
        BRISK_CompressorParams_reset(&p);
        p.cparams = CompressionParams{window_log, 14, 15, 3, 5, 0, strategy};
        p.enable_indexed_dict = indexed ? 1 : 0;
        BRISK_CompDict* cd = BRISK_createCompDict_advanced2(dict.data(), dict.size(), DictStorage::by_reference,
                                                            DictKind::raw_content, &p, AllocatorHooks{});
        ASSERT_NE(cd, nullptr);
        BRISK_Compressor* z = BRISK_createCompressor();
        ASSERT_EQ(BRISK_compressBegin_usingCompDict_advanced(z, cd, FrameParams{1, 0, 0}, src.size()), 0u);
        ASSERT_NE(z->match_state.attached_dict, nullptr);
        Bytes frame(BRISK_compressBound(src.size()));
        const std::size_t n = BRISK_compressEnd(z, frame.data(), frame.size(), src.data(), src.size());
        ASSERT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
        frame.resize(n);
        const SeqStore& s = z->seq_store;
        ASSERT_EQ(s.seq_end - s.seq_start, 1);
        const StoredSequence first = s.seq_start[0];
        EXPECT_EQ(first.lit_length, repeat_at);
        EXPECT_EQ(first.off_base, repeat_at + 3);
        EXPECT_EQ(first.ml_base + 3u, head.size());
        EXPECT_EQ(brisk_test::decompress_with_dict(frame, dict, src.size()), src);
        BRISK_freeCompressor(z);
        BRISK_freeCompDict(cd);
      }
    }
  }
}

}  // namespace

namespace {

// A streamed frame's first call, which sets the frame up: `size` bytes
// pledged, a few given.
void start_stream(BRISK_Compressor* z, const Bytes& src) {
  ASSERT_EQ(BRISK_Compressor_setPledgedSrcSize(z, src.size()), 0u);
  Bytes out(BRISK_compressBound(src.size()));
  OutBuffer ob{out.data(), out.size(), 0};
  InBuffer ib{src.data(), 100, 0};
  const std::size_t r = BRISK_streamCompressStep(z, &ob, &ib, StreamDirective::continue_frame);
  ASSERT_FALSE(BRISK_isError(r)) << BRISK_getErrorName(r);
}

Bytes stream_all(BRISK_Compressor* z, const Bytes& src) {
  Bytes out(BRISK_compressBound(src.size()) + 64);
  OutBuffer ob{out.data(), out.size(), 0};
  InBuffer ib{src.data(), src.size(), 0};
  const std::size_t r = BRISK_streamCompressStep(z, &ob, &ib, StreamDirective::end);
  EXPECT_EQ(r, 0u) << (BRISK_isError(r) ? BRISK_getErrorName(r) : "output left");
  out.resize(ob.pos);
  return out;
}

// A streamed frame with a prepared dictionary (the caller's, or one the
// context makes from a loaded dictionary) sizes its window for its input
// and the dictionary when it takes a copy of the tables, and for its input
// alone when it searches them in place.
TEST(DictionaryStreams, TheFrameWindowCountsTheDictionaryUnlessItIsSearchedInPlace) {
  const Bytes content = brisk_test::text_like(20000, 21);
  BRISK_CompDict* cd = BRISK_createCompDict(content.data(), content.size(), 3);
  ASSERT_NE(cd, nullptr);
  struct Case {
    std::size_t size;
    std::uint32_t window_log;  // 10000 alone: 14; 50000 + 20000: 17
  };
  for (const bool referenced : {false, true}) {
    for (const Case c : {Case{10000, 14}, Case{50000, 17}}) {
      SCOPED_TRACE(std::string(referenced ? "referenced" : "loaded") + " size " + std::to_string(c.size));
      const Bytes src = brisk_test::input_like(content, c.size, 22);
      BRISK_Compressor* z = BRISK_createCompressor();
      BRISK_Compressor_setParameter(z, BRISK_cParameter::compression_level, 3);
      if (referenced) {
        ASSERT_EQ(BRISK_Compressor_refCompDict(z, cd), 0u);
      } else {
        ASSERT_EQ(BRISK_Compressor_loadDictionary(z, content.data(), content.size()), 0u);
      }
      start_stream(z, src);
      EXPECT_EQ(z->applied_params.cparams.window_log, c.window_log);
      EXPECT_EQ(z->match_state.attached_dict != nullptr, c.size <= 16384);
      BRISK_freeCompressor(z);
      z = BRISK_createCompressor();
      BRISK_Compressor_setParameter(z, BRISK_cParameter::compression_level, 3);
      if (referenced) {
        BRISK_Compressor_refCompDict(z, cd);
      } else {
        BRISK_Compressor_loadDictionary(z, content.data(), content.size());
      }
      const Bytes frame = stream_all(z, src);
      EXPECT_EQ(brisk_test::decompress_with_dict(frame, content, src.size()), src);
      BRISK_freeCompressor(z);
    }
  }
  BRISK_freeCompDict(cd);
}

// A prepared dictionary made for a level gives that level to the frames of
// a context that refers to it (here switching on the repeat search of the
// levels from 10); one the context makes itself keeps the context's level.
TEST(DictionaryStreams, AReferencedDictionaryGivesItsLevel) {
  const Bytes content = brisk_test::text_like(20000, 23);
  const Bytes src = brisk_test::input_like(content, 30000, 24);
  BRISK_CompDict* cd = BRISK_createCompDict(content.data(), content.size(), 12);
  ASSERT_NE(cd, nullptr);
  BRISK_Compressor* z = BRISK_createCompressor();
  BRISK_Compressor_refCompDict(z, cd);
  start_stream(z, src);
  EXPECT_EQ(z->applied_params.compression_level, 12);
  EXPECT_EQ(z->applied_params.external_repcode_search, AutoSwitch::enable);
  BRISK_freeCompressor(z);

  z = BRISK_createCompressor();
  BRISK_Compressor_setParameter(z, BRISK_cParameter::compression_level, 5);
  BRISK_Compressor_loadDictionary(z, content.data(), content.size());
  start_stream(z, src);
  EXPECT_EQ(z->applied_params.compression_level, 5);
  EXPECT_EQ(z->applied_params.external_repcode_search, AutoSwitch::disable);
  BRISK_freeCompressor(z);
  BRISK_freeCompDict(cd);
}

// Frames above 512 KiB with workers are cut into jobs with a prepared
// dictionary too (one made for the frame from a full dictionary given as
// its prefix); the first job begins with it, by the frame's whole size.
TEST(DictionaryStreams, MultithreadedFramesBeginTheirFirstJobWithAPreparedDictionary) {
  const Bytes content = brisk_test::text_like(20000, 25);
  const Bytes full = brisk_test::full_dictionary(content, 0x4D54, 1, 4, 8);
  const Bytes src = brisk_test::input_like(content, 1500000, 26);
  for (const int level : {1, 3, 9}) {
    for (const int how : {0, 1, 2}) {  // loaded, referenced, given as the frame's prefix
      SCOPED_TRACE("level " + std::to_string(level) + " way " + std::to_string(how));
      BRISK_CompDict* cd = BRISK_createCompDict(full.data(), full.size(), level);
      ASSERT_NE(cd, nullptr);
      Bytes frames[2];
      for (const int workers : {0, 2}) {
        BRISK_Compressor* z = BRISK_createCompressor();
        BRISK_Compressor_setParameter(z, BRISK_cParameter::compression_level, level);
        BRISK_Compressor_setParameter(z, BRISK_cParameter::nb_workers, workers);
        BRISK_Compressor_setParameter(z, BRISK_cParameter::checksum_flag, 1);
        if (how == 1) {
          BRISK_Compressor_refCompDict(z, cd);
        } else if (how == 0) {
          BRISK_Compressor_loadDictionary(z, full.data(), full.size());
        } else {
          BRISK_Compressor_refPrefix_advanced(z, full.data(), full.size(), DictKind::full_dictionary);
        }
        ASSERT_EQ(BRISK_Compressor_setPledgedSrcSize(z, src.size()), 0u);
        frames[workers != 0] = stream_all(z, src);
        EXPECT_EQ(z->mt_ctx != nullptr, workers != 0);
        BRISK_freeCompressor(z);
      }
      for (const Bytes& f : frames) {
        EXPECT_EQ(BRISK_getDictID_fromFrame(f.data(), f.size()), 0x4D54u);
        EXPECT_EQ(brisk_test::decompress_with_dict(f, full, src.size()), src);
      }
      // The first job finds the dictionary's pieces as the single thread
      // does; the later ones lose only their first prefix's worth.
      EXPECT_LE(frames[1].size(), frames[0].size() * 21 / 20);
      BRISK_freeCompDict(cd);
    }
  }
}

// A dictionary larger than 624951295 bytes would reach past the index
// space's overflow limit: loading it starts the indices afresh, while one
// a byte shorter continues them.
TEST(DictionaryStreams, ADictionaryAbove624951295BytesStartsTheIndicesAfresh) {
  constexpr std::size_t kLimit = 624951295;
  // Untouched pages: only the indexed tail of the content is read.
  auto* huge = static_cast<std::uint8_t*>(std::calloc(kLimit + 1, 1));
  ASSERT_NE(huge, nullptr);
  const Bytes src = brisk_test::text_like(5000, 27);
  for (const std::size_t size : {kLimit, kLimit + 1}) {
    SCOPED_TRACE(size);
    // A first frame with the dictionary sizes the context's memory for the
    // second, which would otherwise start afresh for that reason.
    BRISK_Compressor* z = BRISK_createCompressor();
    ASSERT_EQ(BRISK_compressBegin_usingDict(z, huge, kLimit, 1), 0u);
    Bytes frame(BRISK_compressBound(src.size()));
    ASSERT_FALSE(BRISK_isError(BRISK_compressEnd(z, frame.data(), frame.size(), src.data(), src.size())));
    const std::uint32_t before = static_cast<std::uint32_t>(z->match_state.window.next_src - z->match_state.window.base);
    ASSERT_GT(before, kLimit);
    ASSERT_EQ(BRISK_compressBegin_usingDict(z, huge, size, 1), 0u);
    // The content starts where the indices do: at 2 after a reset.
    const MatchWindow& w = z->match_state.window;
    const auto content_start = static_cast<std::uint32_t>(w.next_src - w.base - size);
    if (size > kLimit) {
      EXPECT_EQ(content_start, 2u);
    } else {
      EXPECT_GE(content_start, before);
    }
    BRISK_freeCompressor(z);
  }
  std::free(huge);
}

}  // namespace
