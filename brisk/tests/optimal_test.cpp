// The optimal parser's price model and its match gathering, by the numbers
// their rules give: the weights of a statistic at both levels, the prices
// of literals, literal lengths and matches in either mode, the seeding and
// the scaling of the statistics, the insertion's skip over long matches,
// the repeat-offset codes after an empty literal run, the three-byte
// table's reach, blocks the parser runs on its own (the two-pass first
// block, a long-distance match offered as a candidate), and the parses
// that hand-built blocks get from the rules where the levels differ (level
// 0's skipped positions and its stop when scanning a candidate's lengths
// down, level 2's match plus one literal, ties going to the literal).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "compress/block_entropy.h"
#include "compress/match_state.h"
#include "match/binary_tree.h"
#include "match/lazy.h"
#include "match/long_match.h"

namespace {

using namespace brisk;
using namespace brisk::detail;

using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Statistics tables in test memory.
struct Stats {
  std::vector<std::uint32_t> freqs = std::vector<std::uint32_t>(256 + 36 + 53 + 32, 0);
  std::vector<MatchCandidate> candidates = std::vector<MatchCandidate>(kOptNodes);
  std::vector<PathNode> path = std::vector<PathNode>(kOptNodes);
  OptimalState o{};
  Stats() {
    o.literal_freqs = freqs.data();
    o.lit_length_freqs = freqs.data() + 256;
    o.match_length_freqs = freqs.data() + 256 + 36;
    o.offset_code_freqs = freqs.data() + 256 + 36 + 53;
    o.candidate_list = candidates.data();
    o.path = path.data();
  }
};

// A match state over test memory whose window starts at index 2.
struct Rig {
  std::vector<std::uint32_t> hash_table;
  std::vector<std::uint32_t> chain_table;
  std::vector<std::uint32_t> hash_table3;
  std::vector<StoredSequence> seqs = std::vector<StoredSequence>(BRISK_BLOCKSIZE_MAX / 3 + 1);
  Bytes literals = Bytes(BRISK_BLOCKSIZE_MAX + 32);
  Stats stats;
  MatchState ms{};
  SeqStore store{};
  std::uint32_t rep[3] = {1, 4, 8};

  Rig(std::uint32_t strategy, std::uint32_t min_match, unsigned hash_log = 15, unsigned chain_log = 16) {
    ms.params = BRISK_getCParams(19, 0, 0);
    ms.params.strategy = strategy;
    ms.params.min_match = min_match;
    ms.params.hash_log = hash_log;
    ms.params.chain_log = chain_log;
    ms.params.window_log = 22;
    ms.params.search_log = 6;
    hash_table.assign(std::size_t{1} << hash_log, 0);
    chain_table.assign(std::size_t{1} << chain_log, 0);
    ms.hash_table = hash_table.data();
    ms.chain_table = chain_table.data();
    if (min_match == 3) {
      ms.hash_log3 = 17;
      hash_table3.assign(std::size_t{1} << 17, 0);
      ms.hash_table3 = hash_table3.data();
    }
    ms.opt = stats.o;
  }
  void start(const std::uint8_t* mem) {
    ms.window.base = ms.window.dict_base = mem - 2;
    ms.window.dict_limit = ms.window.low_limit = 2;
    ms.next_to_update = 2;
  }
  std::size_t run(const std::uint8_t* src, std::size_t size) {
    store.seq_start = store.seq_end = seqs.data();
    store.lit_start = store.lit_end = literals.data();
    store.max_nb_seq = seqs.size();
    store.max_nb_lit = literals.size();
    seq_store_reset(&store);
    return BRISK_selectLazyCompressor(ms.params.strategy, dict_search_mode(&ms))(&ms, &store, rep, src, size);
  }
  std::size_t nb_seq() const { return static_cast<std::size_t>(store.seq_end - store.seq_start); }
};

TEST(OptimalPrices, WeightsOfAStatisticAtBothLevels) {
  struct Case {
    std::uint32_t stat, level0, level2;
  };
  // Level 0: 256 x floor(log2(s + 1)); level 2 adds floor(256 (s + 1) / 2^hb).
  const Case cases[] = {{0, 0, 256},        {1, 256, 512},      {2, 256, 640},       {3, 512, 768},
                        {6, 512, 960},      {7, 768, 1024},     {1023, 2560, 2816},  {1024, 2560, 2816},
                        {2046, 2560, 3071}, {65535, 4096, 4352}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stat);
    EXPECT_EQ(opt_weight(c.stat, 0), c.level0);
    EXPECT_EQ(opt_weight(c.stat, 2), c.level2);
  }
}

TEST(OptimalPrices, PredefinedRawAndDynamicPrices) {
  Stats s;
  OptimalState& o = s.o;
  o.price_mode = PriceMode::predefined;
  o.literal_compression = AutoSwitch::automatic;
  EXPECT_EQ(opt_literal_price(&o, 'a', 0), 1536);
  EXPECT_EQ(opt_lit_length_price(&o, 5, 0), static_cast<std::int32_t>(opt_weight(5, 0)));
  EXPECT_EQ(opt_lit_length_price(&o, 5, 2), static_cast<std::int32_t>(opt_weight(5, 2)));
  // W(len - 3) + 256 x (16 + offset code): off_base 1027 has code 10.
  EXPECT_EQ(opt_match_price(&o, 1027, 10, 0), 768 + 256 * 26);
  EXPECT_EQ(opt_match_price(&o, 1027, 10, 2), static_cast<std::int32_t>(opt_weight(7, 2)) + 256 * 26);
  o.literal_compression = AutoSwitch::disable;
  EXPECT_EQ(opt_literal_price(&o, 'a', 0), 2048) << "raw literals cost 8 bits in either mode";
  o.price_mode = PriceMode::dynamic;
  EXPECT_EQ(opt_literal_price(&o, 'a', 2), 2048);

  // Dynamic prices from the statistics.
  o.literal_compression = AutoSwitch::automatic;
  std::fill(s.freqs.begin(), s.freqs.end(), 1u);
  o.literal_freqs[std::uint8_t{'a'}] = 255;
  o.literal_freqs[std::uint8_t{'b'}] = 100000;  // dearer than the total: capped at one bit
  o.literal_total = 1000;
  o.lit_length_freqs[3] = 15;
  o.lit_length_total = 100;
  o.match_length_freqs[7] = 31;
  o.match_length_total = 200;
  o.offset_code_freqs[10] = 63;
  o.offset_code_freqs[20] = 7;
  o.offset_code_total = 300;
  o.literal_base_price = opt_weight(1000, 0);     // 2304
  o.lit_length_base_price = opt_weight(100, 0);   // 1536
  o.match_length_base_price = opt_weight(200, 0); // 1792
  o.offset_code_base_price = opt_weight(300, 0);  // 2048
  EXPECT_EQ(opt_literal_price(&o, 'a', 0), 2304 - 2048);
  EXPECT_EQ(opt_literal_price(&o, 'b', 0), 256);
  EXPECT_EQ(opt_literal_price(&o, 'c', 0), 2304 - 256);
  EXPECT_EQ(opt_lit_length_price(&o, 3, 0), 1536 - 1024);
  // Literal length 20: code 18 with 1 extra bit.
  EXPECT_EQ(opt_lit_length_price(&o, 20, 0), 256 + 1536 - 256);
  EXPECT_EQ(opt_lit_length_price(&o, 131072, 0), 256 + opt_lit_length_price(&o, 131071, 0));
  // off_base 1027 (code 10), length 10 (code 7, no extra bits), plus 51.
  EXPECT_EQ(opt_match_price(&o, 1027, 10, 0), 256 * 10 + 2048 - 1536 + 1792 - 1280 + 51);
  // Offset code 20 costs 512 more at level 0 only; length 131 has code 43
  // with 7 extra bits.
  const std::uint32_t far = (1u << 20) + 5;
  EXPECT_EQ(opt_match_price(&o, far, 131, 0), 256 * 20 + 2048 - 768 + 512 + 256 * 7 + 1792 - 256 + 51);
  o.literal_base_price = opt_weight(1000, 2);
  o.lit_length_base_price = opt_weight(100, 2);
  o.match_length_base_price = opt_weight(200, 2);
  o.offset_code_base_price = opt_weight(300, 2);
  EXPECT_EQ(opt_match_price(&o, far, 131, 2),
            static_cast<std::int32_t>(256 * 20 + opt_weight(300, 2) - opt_weight(7, 2) + 256 * 7 +
                                      opt_weight(200, 2) - opt_weight(1, 2) + 51));
}

TEST(OptimalPrices, FirstBlockSeedsAndLaterBlocksScale) {
  Stats s;
  OptimalState& o = s.o;
  o.literal_compression = AutoSwitch::automatic;
  // A block of 600 'a' and 10 'b': counts become c / 256 + 1.
  Bytes block(600, 'a');
  block.insert(block.end(), 10, 'b');
  BRISK_rescaleFreqs(&o, block.data(), block.size(), 0);
  EXPECT_EQ(o.price_mode, PriceMode::dynamic);
  EXPECT_EQ(o.literal_freqs[std::uint8_t{'a'}], 3u);
  EXPECT_EQ(o.literal_freqs[std::uint8_t{'b'}], 1u);
  EXPECT_EQ(o.literal_freqs[std::uint8_t{'c'}], 0u);
  EXPECT_EQ(o.literal_total, 4u);
  EXPECT_EQ(o.lit_length_freqs[0], 4u);
  EXPECT_EQ(o.lit_length_freqs[1], 2u);
  EXPECT_EQ(o.lit_length_total, 40u);
  EXPECT_EQ(o.match_length_total, 53u);
  EXPECT_EQ(o.offset_code_freqs[0], 6u);
  EXPECT_EQ(o.offset_code_freqs[5], 3u);
  EXPECT_EQ(o.offset_code_total, 53u);
  EXPECT_EQ(o.lit_length_base_price, opt_weight(40, 0));

  // A later block scales each table toward 2^11 (literals 2^12): 36 entries
  // of 200 sum to 7200, factor 3, shift 1: each becomes 101.
  std::fill(o.lit_length_freqs, o.lit_length_freqs + 36, 200u);
  std::fill(o.match_length_freqs, o.match_length_freqs + 53, 30u);  // 1590: factor 0, kept
  std::fill(o.literal_freqs, o.literal_freqs + 256, 64u);            // 16384: factor 4, shift 2
  BRISK_rescaleFreqs(&o, block.data(), block.size(), 2);
  EXPECT_EQ(o.lit_length_freqs[7], 101u);
  EXPECT_EQ(o.lit_length_total, 36u * 101);
  EXPECT_EQ(o.match_length_freqs[7], 30u);
  EXPECT_EQ(o.match_length_total, 1590u);
  EXPECT_EQ(o.literal_freqs[9], 17u);
  EXPECT_EQ(o.literal_total, 256u * 17);
  EXPECT_EQ(o.lit_length_base_price, opt_weight(3636, 2));

  // A stored sequence: each literal adds 2, each code 1.
  const std::uint8_t lits[] = {'x', 'y', 'x'};
  const std::uint32_t x = o.literal_freqs[std::uint8_t{'x'}];
  opt_update_stats(&o, 3, lits, 7, 10);
  EXPECT_EQ(o.literal_freqs[std::uint8_t{'x'}], x + 4);
  EXPECT_EQ(o.literal_total, 256u * 17 + 6);
  EXPECT_EQ(o.lit_length_freqs[3], 102u);
  EXPECT_EQ(o.offset_code_freqs[2], 1u + 1);
  EXPECT_EQ(o.match_length_freqs[7], 31u);
}

TEST(OptimalPrices, RawLiteralsLeaveTheLiteralStatisticsAlone) {
  Stats s;
  OptimalState& o = s.o;
  o.literal_compression = AutoSwitch::disable;
  std::fill(o.literal_freqs, o.literal_freqs + 256, 7u);
  o.literal_total = 7 * 256;
  o.literal_base_price = 1234;
  const Bytes block(5000, 'z');
  BRISK_rescaleFreqs(&o, block.data(), block.size(), 0);
  EXPECT_EQ(o.literal_freqs[std::uint8_t{'z'}], 7u);
  EXPECT_EQ(o.literal_total, 7u * 256);
  EXPECT_EQ(o.literal_base_price, 1234u);
  opt_update_stats(&o, 4, block.data(), 9, 5);
  EXPECT_EQ(o.literal_freqs[std::uint8_t{'z'}], 7u);
  EXPECT_EQ(o.literal_total, 7u * 256);
  EXPECT_EQ(o.lit_length_freqs[4], 2u) << "the other statistics still count";
}

TEST(OptimalPrices, ShortFirstBlockIsPredefinedUnlessTablesAreValid) {
  Stats s;
  OptimalState& o = s.o;
  const std::uint8_t tiny[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  BRISK_rescaleFreqs(&o, tiny, sizeof tiny, 0);
  EXPECT_EQ(o.price_mode, PriceMode::predefined);

  // Valid tables before the block seed the statistics from their code
  // lengths: a k-bit literal 2^(11 - k), a code of k bits at most 2^(10 - k).
  CompressionEntropy hints{};
  hints.huffman_repeat = RepeatMode::valid;
  hints.huffman_table.max_symbol_value = 'c';
  hints.huffman_table.nb_bits[std::uint8_t{'a'}] = 1;
  hints.huffman_table.nb_bits[std::uint8_t{'b'}] = 2;
  hints.huffman_table.nb_bits[std::uint8_t{'c'}] = 2;
  hints.literal_length_table.max_symbol_value = 35;
  hints.literal_length_table.symbols[0].bits_delta = (2u << 16) - 64;  // at most 2 bits
  hints.offset_table.max_symbol_value = 31;
  hints.match_length_table.max_symbol_value = 52;
  Stats t;
  t.o.entropy_hints = &hints;
  BRISK_rescaleFreqs(&t.o, tiny, sizeof tiny, 0);
  EXPECT_EQ(t.o.price_mode, PriceMode::dynamic);
  EXPECT_EQ(t.o.literal_freqs[std::uint8_t{'a'}], 1024u);
  EXPECT_EQ(t.o.literal_freqs[std::uint8_t{'b'}], 512u);
  EXPECT_EQ(t.o.literal_freqs[std::uint8_t{'z'}], 1u);
  EXPECT_EQ(t.o.literal_total, 1024u + 512 + 512 + 253);
  EXPECT_EQ(t.o.lit_length_freqs[0], 256u);
  EXPECT_EQ(t.o.lit_length_freqs[1], 1u);
  EXPECT_EQ(t.o.lit_length_total, 256u + 35);
}

TEST(OptimalGathering, InsertionSkipsInsideLongMatches) {
  // A run of one byte: the match one back ends at the run's end, so the
  // caller skips to 8 before it, beyond the 192 a long match alone allows.
  Rig r(static_cast<std::uint32_t>(Strategy::treeOptDeep), 4);
  Bytes run(1200, 'q');
  r.start(run.data());
  const std::uint8_t* const end = run.data() + run.size();
  EXPECT_EQ(BRISK_insertBt1(&r.ms, run.data(), end, 2, 4, false), 1u);
  EXPECT_EQ(BRISK_insertBt1(&r.ms, run.data() + 1, end, 3, 4, false), 1199u - 9);

  // A copy 1000 back, 500 long: the match ends before the position's end
  // mark, and 500 - 384 = 116 positions are skipped.
  Rig c(static_cast<std::uint32_t>(Strategy::treeOptDeep), 4);
  Bytes data = random_bytes(3000, 7);
  std::memcpy(data.data() + 1000, data.data(), 500);
  c.start(data.data());
  BRISK_updateTree(&c.ms, data.data() + 1000, data.data() + data.size());
  EXPECT_EQ(c.ms.next_to_update, 1002u);
  EXPECT_EQ(BRISK_insertBt1(&c.ms, data.data() + 1000, data.data() + data.size(), 1002, 4, false), 116u);
}

TEST(OptimalGathering, RepeatCodesAfterAnEmptyLiteralRunAndTheirShortCut) {
  // Random bytes with copies: at 2000 the bytes 7 back repeat for 20 bytes;
  // at 3000 those 100 back for 200 (longer than target_length).
  Bytes data = random_bytes(4096, 3);
  for (int i = 0; i < 20; ++i) data[2000 + i] = data[1993 + i];
  data[2020] = static_cast<std::uint8_t>(data[2013] + 1);
  for (int i = 0; i < 200; ++i) data[3000 + i] = data[2900 + i];
  data[3200] = static_cast<std::uint8_t>(data[3100] + 1);
  const std::uint8_t* const end = data.data() + data.size();
  std::vector<MatchCandidate> out(kOptNodes);
  std::uint32_t cursor3 = 2;
  const GatherFn gather = BRISK_selectGather(DictSearchMode::noDict, 4);
  // Without literals before ip, codes 1, 2 and 3 mean rep[1], rep[2] and
  // rep[0] - 1.
  struct Case {
    std::uint32_t reps[3];
    std::uint32_t off_base;
  };
  for (const Case& c : {Case{{8, 7, 50}, 1}, Case{{8, 50, 7}, 2}, Case{{8, 50, 60}, 3}}) {
    SCOPED_TRACE(c.off_base);
    Rig r(static_cast<std::uint32_t>(Strategy::treeOptDeep), 4);
    r.start(data.data());
    const std::uint32_t n = gather(out.data(), &r.ms, &cursor3, data.data() + 2000, end, c.reps, 1, 4);
    ASSERT_GE(n, 1u);
    EXPECT_EQ(out[0].off_base, c.off_base);
    EXPECT_EQ(out[0].length, 20u);
  }

  // A repeat longer than min(target_length, 4095) is returned alone and
  // ip is not inserted into the tree.
  Rig r(static_cast<std::uint32_t>(Strategy::treeOptDeep), 4);
  r.ms.params.target_length = 64;
  r.start(data.data());
  const std::uint8_t* const ip = data.data() + 3000;
  const std::uint32_t reps_long[3] = {100, 4, 8};
  const std::size_t h = hash_bytes(ip, r.ms.params.hash_log, 4);
  std::uint32_t n = gather(out.data(), &r.ms, &cursor3, ip, end, reps_long, 0, 4);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(out[0].off_base, 1u);
  EXPECT_EQ(out[0].length, 200u);
  EXPECT_NE(r.hash_table[h], 3002u) << "the position was inserted";
  EXPECT_EQ(r.ms.next_to_update, 3002u);
  // A position inside the stretch skipped by an earlier walk yields nothing.
  r.ms.next_to_update = 3010;
  EXPECT_EQ(gather(out.data(), &r.ms, &cursor3, data.data() + 3005, end, reps_long, 0, 4), 0u);

  // With min_match 5 a repeat needs only 4 equal bytes.
  Rig five(static_cast<std::uint32_t>(Strategy::treeOptDeep), 5);
  Bytes d5 = random_bytes(4096, 5);
  std::memcpy(d5.data() + 2000, d5.data() + 1990, 4);
  d5[2004] = static_cast<std::uint8_t>(d5[1994] + 1);
  five.start(d5.data());
  const std::uint32_t reps10[3] = {10, 4, 8};
  n = BRISK_selectGather(DictSearchMode::noDict, 5)(out.data(), &five.ms, &cursor3, d5.data() + 2000,
                                                     d5.data() + d5.size(), reps10, 0, 4);
  ASSERT_GE(n, 1u);
  EXPECT_EQ(out[0].off_base, 1u);
  EXPECT_EQ(out[0].length, 4u);
}

TEST(OptimalGathering, SufficientLengthIsCappedAt4095) {
  // target_length 9999: a repeat of 4096 bytes ends the gathering at once,
  // one of 4095 does not (the position is then sorted into the tree).
  for (const std::uint32_t length : {4095u, 4096u}) {
    SCOPED_TRACE(length);
    Rig r(static_cast<std::uint32_t>(Strategy::treeOptTwoPass), 4);
    r.ms.params.target_length = 9999;
    Bytes data = random_bytes(20000, 13);
    for (std::uint32_t i = 0; i < length; ++i) data[8000 + i] = data[7900 + i];
    data[8000 + length] = static_cast<std::uint8_t>(data[7900 + length] + 1);
    r.start(data.data());
    r.ms.next_to_update = 8002;
    std::vector<MatchCandidate> out(kOptNodes);
    std::uint32_t cursor3 = 8002;
    const std::uint32_t reps[3] = {100, 4, 8};
    const std::uint8_t* const ip = data.data() + 8000;
    const std::uint32_t n = BRISK_selectGather(DictSearchMode::noDict, 4)(
        out.data(), &r.ms, &cursor3, ip, data.data() + data.size(), reps, 0, 4);
    ASSERT_GE(n, 1u);
    EXPECT_EQ(out[0].length, length);
    const std::size_t h = hash_bytes(ip, r.ms.params.hash_log, 4);
    EXPECT_EQ(r.hash_table[h] == 8002u, length == 4095u);
  }
}

TEST(OptimalGathering, ThreeByteMatchesReachBelow2To18) {
  for (const std::uint32_t distance : {1000u, 262143u, 262144u}) {
    SCOPED_TRACE(distance);
    Rig r(static_cast<std::uint32_t>(Strategy::treeOptTwoPass), 3);
    r.ms.params.window_log = 20;
    Bytes data = random_bytes(distance + 4096, 11);
    const std::size_t at = distance + 2000;
    std::memcpy(data.data() + at, data.data() + at - distance, 3);
    data[at + 3] = static_cast<std::uint8_t>(data[at - distance + 3] + 1);
    r.start(data.data());
    // Only the three-byte table holds the copy: its entry is set here, by
    // the table's hash (the word times 506832829 x 2^8, top 17 bits).
    const auto cur = static_cast<std::uint32_t>(at + 2);
    r.ms.next_to_update = cur;
    std::uint32_t word = 0;
    std::memcpy(&word, data.data() + at, 4);
    r.hash_table3[(word * 900185344u) >> 15] = cur - distance;
    std::uint32_t cursor3 = cur;
    std::vector<MatchCandidate> out(kOptNodes);
    const std::uint32_t reps[3] = {1, 4, 8};
    const std::uint32_t n = BRISK_selectGather(DictSearchMode::noDict, 3)(
        out.data(), &r.ms, &cursor3, data.data() + at, data.data() + data.size(), reps, 0, 3);
    EXPECT_EQ(cursor3, cur);
    if (distance < (1u << 18)) {
      ASSERT_EQ(n, 1u);
      EXPECT_EQ(out[0].off_base, distance + 3);
      EXPECT_EQ(out[0].length, 3u);
    } else {
      EXPECT_EQ(n, 0u);
    }
  }
}

TEST(OptimalParser, ShortBlocksTwoPassFirstBlockAndLongDistanceCandidates) {
  const Bytes text = [] {
    std::string s;
    for (int i = 0; s.size() < 60000; ++i) s += "line " + std::to_string(i * 7 % 1000) + " of the sample text\n";
    return Bytes(s.begin(), s.end());
  }();

  // 8 bytes or fewer: no sequence, but the statistics are set up.
  {
    Rig r(static_cast<std::uint32_t>(Strategy::treeOptDeep), 3);
    r.start(text.data());
    EXPECT_EQ(r.run(text.data(), 8), 8u);
    EXPECT_EQ(r.nb_seq(), 0u);
    EXPECT_NE(r.ms.opt.lit_length_total, 0u);
  }
  // The two-pass first block moves the window past the first pass's
  // entries and keeps its statistics; a later block parses once.
  {
    Rig r(static_cast<std::uint32_t>(Strategy::treeOptTwoPass), 3);
    r.start(text.data());
    const std::uint8_t* const base = r.ms.window.base;
    r.run(text.data(), 30000);
    EXPECT_EQ(r.ms.window.base, base - 30000);
    EXPECT_EQ(r.ms.window.dict_limit, 30002u);
    EXPECT_EQ(r.ms.window.low_limit, 30002u);
    EXPECT_GT(r.nb_seq(), 0u);
    r.run(text.data() + 30000, 30000);
    EXPECT_EQ(r.ms.window.base, base - 30000) << "a later block parses once";
    // treeOptDeep parses the same first block once.
    Rig d(static_cast<std::uint32_t>(Strategy::treeOptDeep), 3);
    d.start(text.data());
    d.run(text.data(), 30000);
    EXPECT_EQ(d.ms.window.base, base);
  }
  // A long-distance match is a candidate: with tables too small to find
  // it, the parse still codes the copy 20000 back. The store's last match
  // is not offered once taken from it (the store is then used up), so a
  // store holding only that match leaves the parse as without one.
  {
    Bytes data = random_bytes(40000, 9);
    std::memcpy(data.data() + 30000, data.data() + 10000, 3000);
    std::memcpy(data.data() + 36000, data.data() + 1000, 2000);
    struct Case {
      const char* name;
      std::vector<PlainSequence> seq;
      bool lent;
      bool want;
    };
    const Case cases[] = {
        {"no store", {{20000, 30000, 3000}}, false, false},
        {"the match and one after it", {{20000, 30000, 3000}, {35000, 3000, 2000}}, true, true},
        {"the match alone, the store's last", {{20000, 30000, 3000}}, true, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Rig r(static_cast<std::uint32_t>(Strategy::treeOptDeep), 4, 6, 6);
      r.ms.params.search_log = 1;
      std::vector<PlainSequence> seq = c.seq;
      RawSeqStore ldm{seq.data(), 0, 0, seq.size(), seq.size()};
      if (c.lent) r.ms.ldm_seq_store = &ldm;
      r.start(data.data());
      r.run(data.data(), data.size());
      bool found = false;
      for (const StoredSequence* s = r.store.seq_start; s != r.store.seq_end; ++s) {
        found = found || (s->off_base == 20003 && s->ml_base + 3u >= 2900);
      }
      EXPECT_EQ(found, c.want);
      EXPECT_EQ(ldm.pos, 0u) << "the parser reads the store without consuming it";
    }
  }
}

// The cursor over a block's long-distance matches, position by position:
// a match is offered from anywhere inside it, shortened, while it is at
// least min_len and longer than what was gathered; an empty store, or one
// the cursor has used up, offers nothing, the match last taken included;
// a match reaching past the block keeps the store open and is offered.
TEST(OptimalParser, LongDistanceCandidatesEndWithTheStore) {
  struct Offer {
    std::uint32_t p;
    std::uint32_t gathered;  // length of the last gathered candidate, 0: none
    std::uint32_t want;      // length offered, 0: nothing
  };
  struct Case {
    const char* name;
    std::vector<PlainSequence> seq;
    std::uint32_t block;
    std::vector<Offer> offers;
  };
  const Case cases[] = {
      {"an empty store", {}, 1000, {{0, 0, 0}, {10, 0, 0}, {500, 0, 0}}},
      {"one match: taken at the block's start, so never offered", {{500, 10, 100}}, 1000,
       {{10, 0, 0}, {60, 0, 0}, {109, 0, 0}, {200, 0, 0}}},
      {"two matches: the first is offered, the second (the last) is not",
       {{500, 10, 100}, {300, 20, 50}},
       1000,
       {{5, 0, 0}, {10, 0, 100}, {60, 0, 50}, {60, 50, 0}, {60, 49, 50}, {107, 0, 0}, {110, 0, 0}, {130, 0, 0},
        {150, 0, 0}}},
      {"a last match past the block's end is cut there and offered", {{7, 10, 5000}}, 1000,
       {{10, 0, 990}, {500, 0, 500}, {996, 0, 4}, {997, 0, 0}}},
      {"literals filling the block: nothing fits", {{7, 1000, 50}, {9, 5, 50}}, 1000, {{0, 0, 0}, {999, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PlainSequence> seq = c.seq;
    LdmCandidate cand{};
    cand.store = RawSeqStore{seq.data(), 0, 0, seq.size(), seq.size()};
    BRISK_opt_getNextMatchAndUpdateSeqStore(&cand, 0, c.block);
    for (const Offer& o : c.offers) {
      SCOPED_TRACE(o.p);
      MatchCandidate list[2] = {{99, o.gathered}, {0, 0}};
      std::uint32_t count = o.gathered != 0 ? 1 : 0;
      BRISK_optLdm_processMatchCandidate(&cand, list, &count, o.p, c.block - o.p, 4);
      EXPECT_EQ(count, (o.gathered != 0 ? 1u : 0u) + (o.want != 0 ? 1u : 0u));
      if (o.want != 0) {
        const MatchCandidate& got = list[count - 1];
        EXPECT_EQ(got.length, o.want);
        EXPECT_EQ(got.off_base, seq[0].offset + 3);
      }
    }
  }
}

TEST(LongMatchHandOff, TheParserReadsTheStoreAndTheFastTablesCatchUp) {
  Bytes data = random_bytes(40000, 9);
  std::memcpy(data.data() + 30000, data.data() + 10000, 3000);
  for (int i = 0; i < 100; ++i) data[38000 + i] = data[37995 + i];
  std::vector<PlainSequence> seq = {{20000, 30000, 3000}, {5, 5000, 100}, {10, 5000, 50}};
  {
    Rig r(static_cast<std::uint32_t>(Strategy::treeOptDeep), 4, 6, 6);
    r.ms.params.search_log = 1;
    r.start(data.data());
    RawSeqStore store{seq.data(), 0, 0, seq.size(), seq.size()};
    r.store.seq_start = r.store.seq_end = r.seqs.data();
    r.store.lit_start = r.store.lit_end = r.literals.data();
    seq_store_reset(&r.store);
    const std::size_t left = BRISK_longMatch_blockCompress(&store, &r.ms, &r.store, r.rep, AutoSwitch::automatic,
                                                           data.data(), data.size(), true);
    ASSERT_FALSE(BRISK_isError(left));
    EXPECT_EQ(r.ms.ldm_seq_store, nullptr);
    EXPECT_EQ(store.pos, 2u) << "the store moves past the block";
    EXPECT_EQ(store.pos_in_sequence, 1900u);
    bool found = false;
    for (const StoredSequence* q = r.store.seq_start; q != r.store.seq_end; ++q) found |= q->off_base == 20003;
    EXPECT_TRUE(found);
    // A caller's match reaching before the history is refused.
    std::vector<PlainSequence> bad = {{39000, 100, 10}};
    RawSeqStore refused{bad.data(), 0, 0, 1, 1};
    Rig b(static_cast<std::uint32_t>(Strategy::treeOptDeep), 4);
    b.start(data.data());
    b.store.seq_start = b.store.seq_end = b.seqs.data();
    b.store.lit_start = b.store.lit_end = b.literals.data();
    EXPECT_EQ(BRISK_getErrorCode(BRISK_longMatch_blockCompress(&refused, &b.ms, &b.store, b.rep,
                                                               AutoSwitch::automatic, data.data(), 20000, true)),
              ErrorCode::external_sequences_invalid);
  }
  {
    // The fast strategy: at the catch-up after the match at 5000..5099 the
    // gap since next_to_update keeps its last 512 positions, every third
    // of which enters the table.
    Rig r(static_cast<std::uint32_t>(Strategy::fast), 4);
    r.ms.params.target_length = 0;
    r.start(data.data());
    std::vector<PlainSequence> one = {{4000, 5000, 100}};
    for (int i = 0; i < 100; ++i) data[5000 + i] = data[1000 + i];
    RawSeqStore store{one.data(), 0, 0, 1, 1};
    r.store.seq_start = r.store.seq_end = r.seqs.data();
    r.store.lit_start = r.store.lit_end = r.literals.data();
    const std::size_t left = BRISK_longMatch_blockCompress(&store, &r.ms, &r.store, r.rep, AutoSwitch::automatic,
                                                           data.data(), 5116, true);
    ASSERT_FALSE(BRISK_isError(left));
    EXPECT_EQ(r.ms.next_to_update, 5102u - 512);
    for (const std::uint32_t index : {5010u, 5040u, 5091u}) {
      SCOPED_TRACE(index);
      EXPECT_EQ(r.hash_table[hash_bytes(r.ms.window.base + index, r.ms.params.hash_log, 4)], index);
    }
  }
}

TEST(LazyTree, LongerMatchesMustPayForTheirOffset) {
  // At cur: 6 bytes match 10 back; 6 + extra match 2^20 back. The far one
  // wins only when 4 x extra > highbit(2^20 + 1) - highbit(13) = 17.
  for (const std::uint32_t extra : {1u, 4u, 5u}) {
    SCOPED_TRACE(extra);
    Rig r(static_cast<std::uint32_t>(Strategy::treeLazy2), 4, 15, 22);
    const std::size_t far = 100;
    const std::size_t cur = far + (1u << 20);
    Bytes data = random_bytes(cur + 100, 21);
    for (std::size_t i = 0; i < 6 + extra; ++i) data[cur + i] = data[far + i];
    data[cur + 6 + extra] = static_cast<std::uint8_t>(data[far + 6 + extra] + 1);
    for (std::size_t i = 0; i < 6; ++i) data[cur - 10 + i] = data[cur + i];
    data[cur - 4] = static_cast<std::uint8_t>(data[cur + 6] + 1);
    r.start(data.data());
    std::uint32_t off_base = 999999999;
    const std::size_t len =
        BRISK_treeSearch(&r.ms, data.data() + cur, data.data() + data.size(), &off_base, DictSearchMode::noDict);
    if (extra < 5) {
      EXPECT_EQ(len, 6u);
      EXPECT_EQ(off_base, 13u);
    } else {
      EXPECT_EQ(len, 6u + extra);
      EXPECT_EQ(off_base, (1u << 20) + 3);
    }
  }
}

TEST(LazyTree, PositionsEnterUnsortedAndRunsAreSkipped) {
  Rig r(static_cast<std::uint32_t>(Strategy::treeLazy2), 4);
  Bytes data = random_bytes(3000, 4);
  std::fill(data.begin() + 100, data.begin() + 1100, 'a');
  r.start(data.data());
  const std::uint8_t* const end = data.data() + data.size();
  // One byte into the run: the run's start matches 999 bytes, and
  // next_to_update moves to cur + 999 - 9.
  std::uint32_t off_base = 999999999;
  const std::uint32_t cur = 103;
  EXPECT_EQ(BRISK_treeSearch(&r.ms, data.data() + 101, end, &off_base, DictSearchMode::noDict), 999u);
  EXPECT_EQ(off_base, 4u);
  EXPECT_EQ(r.ms.next_to_update, cur + 999 - 9);
  off_base = 999999999;
  EXPECT_EQ(BRISK_treeSearch(&r.ms, data.data() + 500, end, &off_base, DictSearchMode::noDict), 0u);
  EXPECT_EQ(off_base, 999999999u);

  // Positions inserted on the way and not searched since carry the
  // unsorted mark, linked to their bucket's previous newest position.
  Rig u(static_cast<std::uint32_t>(Strategy::treeLazy2), 4);
  u.start(data.data());
  off_base = 999999999;
  BRISK_treeSearch(&u.ms, data.data() + 60, end, &off_base, DictSearchMode::noDict);
  const std::uint32_t mask = (1u << (u.ms.params.chain_log - 1)) - 1;
  const std::size_t searched = hash_bytes(data.data() + 60, u.ms.params.hash_log, 4);
  int unsorted = 0;
  for (std::uint32_t i = 2; i < 62; ++i) {
    if (hash_bytes(u.ms.window.base + i, u.ms.params.hash_log, 4) == searched) continue;
    unsorted += u.chain_table[2 * (i & mask) + 1] == 1 ? 1 : 0;
  }
  EXPECT_EQ(unsorted, 60);
}

// The sequences of a parse as (literals, off_base, match length).
struct Seq {
  std::uint32_t lits, off_base, length;
  bool operator==(const Seq&) const = default;
};
std::vector<Seq> sequences_of(const Rig& r) {
  std::vector<Seq> out;
  for (const StoredSequence* s = r.store.seq_start; s != r.store.seq_end; ++s) {
    out.push_back({s->lit_length, s->off_base, s->ml_base + 3u});
  }
  return out;
}

TEST(OptimalParser, LevelZeroSkipsPositionsTheNextIsAlreadyCheapAt) {
  // At 4000 the bytes 1000 back repeat for 20; from 4010 those 2000 back
  // repeat for 100 (their first 10 bytes are also copied to 2010, which
  // gives 3010 a match of 10). Inside the first match each next position
  // costs no more than the current one, so level 0 gathers nowhere in it
  // and takes the whole 20 before the 90 left of the second; level 2
  // finds the second match at 4010 and switches to it at 4012.
  Bytes data = random_bytes(8000, 17);
  const std::size_t at = 4000;
  for (std::size_t i = 0; i < 10; ++i) data[at - 1990 + i] = data[at - 990 + i];
  for (std::size_t i = 0; i < 20; ++i) data[at + i] = data[at - 1000 + i];
  for (std::size_t i = 0; i < 100; ++i) data[at + 10 + i] = data[at - 1990 + i];
  struct Case {
    Strategy strategy;
    std::uint32_t first, second;
  };
  for (const Case& c : {Case{Strategy::treeOpt, 20, 90}, Case{Strategy::treeOptDeep, 12, 98}}) {
    SCOPED_TRACE(static_cast<int>(c.strategy));
    Rig r(static_cast<std::uint32_t>(c.strategy), 4);
    r.start(data.data());
    r.run(data.data(), data.size());
    const std::vector<Seq> expected = {{3010, 1003, 10}, {980, 1, c.first}, {0, 2003, c.second}};
    EXPECT_EQ(sequences_of(r), expected);
  }
}

TEST(OptimalParser, TiesGoToTheLiteralAndLevelTwoTriesTheMatchPlusOneLiteral) {
  // At 4000 the bytes 1000 back repeat for 21. The statistics are set so
  // that a raw literal (8 bits) is paid back exactly by a literal run of 1
  // costing 8 bits less than one of 0, and every match length costs the
  // same: a match ending one position earlier plus a literal ties with the
  // match reaching that position, while a second literal costs 1 bit more.
  // So a literal takes every position one past a match end (5, 7, ..., 21)
  // and level 0 ends the match at 20, before the literal at 21. Level 2
  // checks, where the literal displaced a match, the match plus a single
  // literal one position on, which beats the run of two: the match of 21
  // and a literal.
  Bytes data = random_bytes(8000, 19);
  for (std::size_t i = 0; i < 21; ++i) data[4000 + i] = data[3000 + i];
  struct Case {
    Strategy strategy;
    std::uint32_t length;
  };
  for (const Case& c : {Case{Strategy::treeOpt, 20}, Case{Strategy::treeOptDeep, 21}}) {
    SCOPED_TRACE(static_cast<int>(c.strategy));
    Rig r(static_cast<std::uint32_t>(c.strategy), 4);
    OptimalState& o = r.ms.opt;
    o.literal_compression = AutoSwitch::disable;
    std::fill(o.lit_length_freqs, o.lit_length_freqs + 36, 1u);
    o.lit_length_freqs[0] = 0;
    o.lit_length_freqs[1] = 255;
    o.lit_length_total = 255 + 34;
    std::fill(o.match_length_freqs, o.match_length_freqs + 53, 1u);
    o.match_length_total = 53;
    std::fill(o.offset_code_freqs, o.offset_code_freqs + 32, 1u);
    o.offset_code_total = 32;
    r.start(data.data());
    EXPECT_EQ(r.run(data.data(), data.size()), data.size() - 4000 - c.length);
    const std::vector<Seq> expected = {{4000, 1003, c.length}};
    EXPECT_EQ(sequences_of(r), expected);
  }
}

TEST(OptimalParser, LevelZeroStopsScanningDownAtTheFirstLengthThatGainsNothing) {
  // At 4000 the bytes 3000 back repeat for 13; from 4001 those 40 back
  // repeat for 12; from 4012 those 500 back repeat for 30. Literals are
  // raw and a match length of 11 costs 7 bits less than any other, so at
  // 4001 the near match's full length (reaching 4013) gains nothing over
  // the far one, but its length of 11 (reaching 4012) does. Level 0 stops
  // at the first length and keeps the far match of 13; level 2 takes a
  // literal, the near match of 11, and the third match from 4012 whole.
  // (The two copies of the 12 bytes after 4000 also give 3961 a match.)
  Bytes data = random_bytes(8000, 23);
  const std::size_t at = 4000;
  const Bytes run = random_bytes(12, 29);
  std::memcpy(data.data() + at - 3000 + 1, run.data(), run.size());
  std::memcpy(data.data() + at + 1 - 40, run.data(), run.size());
  data[at - 40] = static_cast<std::uint8_t>(data[at - 3000] + 1);
  data[at + 12 - 500] = run[11];
  for (std::size_t i = 0; i < 13; ++i) data[at + i] = data[at - 3000 + i];
  for (std::size_t i = 0; i < 30; ++i) data[at + 12 + i] = data[at + 12 - 500 + i];
  const std::vector<Seq> level0 = {{3961, 2963, 12}, {27, 3003, 13}, {0, 503, 29}};
  const std::vector<Seq> level2 = {{3961, 2963, 12}, {28, 43, 11}, {0, 503, 30}};
  for (const auto strategy : {Strategy::treeOpt, Strategy::treeOptDeep}) {
    SCOPED_TRACE(static_cast<int>(strategy));
    Rig r(static_cast<std::uint32_t>(strategy), 4);
    OptimalState& o = r.ms.opt;
    o.literal_compression = AutoSwitch::disable;
    std::fill(o.lit_length_freqs, o.lit_length_freqs + 36, 1u);
    o.lit_length_freqs[0] = 4;
    o.lit_length_freqs[1] = 2;
    o.lit_length_total = 40;
    std::fill(o.match_length_freqs, o.match_length_freqs + 53, 1u);
    o.match_length_freqs[8] = 255;
    o.match_length_total = 255 + 52;
    constexpr std::uint32_t kOffsets[32] = {6, 2, 1, 1, 2, 3, 4, 4, 4, 3, 2, 1, 1, 1, 1, 1,
                                            1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    std::copy(kOffsets, kOffsets + 32, o.offset_code_freqs);
    o.offset_code_total = 53;
    r.start(data.data());
    r.run(data.data(), data.size());
    EXPECT_EQ(sequences_of(r), strategy == Strategy::treeOpt ? level0 : level2);
  }
}

TEST(OptimalParser, LevelZeroSkipsAPositionWhenTheNextCostsUpTo128More) {
  // At 12000 a match of exactly 4 with the bytes `distance` back; from
  // 12003 the bytes 700 back repeat for 30. With raw literals and flat
  // statistics the 4-byte match costs 51 more than 3 literals when its
  // offset code is 12, and 307 more when it is 13. Level 0 gathers at
  // 12003 only in the second case, where it takes 3 literals and the
  // second match whole.
  struct Case {
    std::uint32_t distance;
    std::vector<Seq> expected;
  };
  const std::size_t at = 12000;
  const Case cases[] = {{5000, {{12000, 5003, 4}, {0, 703, 29}}}, {10000, {{12003, 703, 30}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.distance);
    Bytes data = random_bytes(16000, 31);
    for (std::size_t i = 0; i < 4; ++i) data[at + i] = data[at - c.distance + i];
    data[at + 4] = static_cast<std::uint8_t>(data[at - c.distance + 4] + 1);
    data[at + 3 - 700] = data[at + 3];
    for (std::size_t i = 1; i < 30; ++i) data[at + 3 + i] = data[at + 3 - 700 + i];
    data[at + 2 - 700] = static_cast<std::uint8_t>(data[at + 2] + 1);
    data[at + 33] = static_cast<std::uint8_t>(data[at + 33 - 700] + 1);
    Rig r(static_cast<std::uint32_t>(Strategy::treeOpt), 4);
    OptimalState& o = r.ms.opt;
    o.literal_compression = AutoSwitch::disable;
    std::fill(o.lit_length_freqs, o.lit_length_freqs + 36, 1u);
    o.lit_length_total = 36;
    std::fill(o.match_length_freqs, o.match_length_freqs + 53, 1u);
    o.match_length_total = 53;
    std::fill(o.offset_code_freqs, o.offset_code_freqs + 32, 1u);
    o.offset_code_total = 32;
    r.start(data.data());
    r.run(data.data(), data.size());
    EXPECT_EQ(sequences_of(r), c.expected);
  }
}

}  // namespace
