// The searching strategies: frames of levels 4 to 22 decode and lint, one-shot
// and from pieces in separate buffers; the lazy block compressors, run on
// their own over one or two segments, leave sequence stores that replay to
// their input and repeat offsets that agree with the decoder's; lazy
// evaluation prefers a longer match one byte on.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "compress/match_state.h"
#include "compress_corpus.h"
#include "compress_lint.h"
#include "match/lazy.h"
#include "match/row.h"
#include "strategies_helpers.h"

namespace {

using namespace brisk;
using namespace brisk::detail;

std::vector<std::uint8_t> decoded(const std::vector<std::uint8_t>& frame, std::size_t expected) {
  std::vector<std::uint8_t> out(expected + 1);
  const std::size_t n = BRISK_decompress(out.data(), out.size(), frame.data(), frame.size());
  if (BRISK_isError(n)) return {};
  out.resize(n);
  return out;
}

std::vector<brisk_test::CorpusItem> inputs() {
  auto items = brisk_test::generated_corpus(120000);
  items.push_back({"local corpus", brisk_test::local_corpus(QLIX_SOURCE_DIR, 400000)});
  return items;
}

TEST(CompressStrategies, EveryLevelFrom4To22RoundTripsAndLints) {
  for (const auto& item : inputs()) {
    for (int level = 4; level <= 22; ++level) {
      SCOPED_TRACE(item.name + " at level " + std::to_string(level));
      const auto frame = brisk_test::one_shot(item.data, level);
      ASSERT_FALSE(frame.empty());
      EXPECT_LE(frame.size(), BRISK_compressBound(item.data.size()));
      EXPECT_EQ(decoded(frame, item.data.size()), item.data);
      const CompressionParams c = BRISK_getCParams(level, item.data.size(), 0);
      brisk_test::LintExpectation expect;
      expect.content_size = item.data.size();
      expect.window_log = c.window_log;
      expect.strategy = c.strategy;
      EXPECT_EQ(brisk_test::lint_frame(frame, expect), "");
    }
  }
}

TEST(CompressStrategies, PiecesInSeparateBuffersRoundTrip) {
  const auto text = brisk_test::text_like(300000, 7);
  const auto records = brisk_test::records_like(200000, 9);
  for (const auto* data : {&text, &records}) {
    for (int level : {4, 5, 6, 7, 9, 12, 13, 15, 16, 19, 22}) {
      for (const std::vector<std::size_t>& cuts : std::vector<std::vector<std::size_t>>{
               {1, 2, 3, 70000}, {131072, 131072}, {9, 100000, 5, 40000}}) {
        SCOPED_TRACE("level " + std::to_string(level) + ", first piece " + std::to_string(cuts[0]));
        const auto frame = brisk_test::in_separate_pieces(*data, level, cuts);
        ASSERT_FALSE(frame.empty());
        EXPECT_EQ(decoded(frame, data->size()), *data);
        brisk_test::LintExpectation expect;
        expect.content_size_written = false;
        expect.strategy = BRISK_getCParams(level, 0, 0).strategy;
        EXPECT_EQ(brisk_test::lint_frame(frame, expect), "");
      }
    }
  }
}

// A match state over caller-owned memory: the first usable index is 2.
struct BlockRig {
  std::vector<std::uint32_t> hash_table;
  std::vector<std::uint32_t> chain_table;
  std::vector<std::uint8_t> tag_table;
  std::vector<StoredSequence> seqs;
  std::vector<std::uint8_t> literals;
  MatchState ms{};
  SeqStore store{};
  std::uint32_t rep[3] = {1, 4, 8};
  bool rows = false;

  // `with_rows`: greedy, lazy and lazy2 search rows instead of the chain.
  BlockRig(std::uint32_t strategy, std::uint32_t min_match, std::uint32_t search_log, bool with_rows = false)
      : rows(with_rows) {
    ms.params = BRISK_getCParams(5, 0, 0);
    ms.params.strategy = strategy;
    ms.params.min_match = min_match;
    ms.params.search_log = search_log;
    ms.params.hash_log = 15;
    ms.params.chain_log = 16;
    ms.params.window_log = 22;
    hash_table.assign(std::size_t{1} << ms.params.hash_log, 0);
    chain_table.assign(std::size_t{1} << ms.params.chain_log, 0);
    ms.hash_table = hash_table.data();
    ms.chain_table = chain_table.data();
    if (rows) {
      tag_table.assign(std::size_t{1} << ms.params.hash_log, 0);
      ms.tag_table = tag_table.data();
      ms.row_hash_log = ms.params.hash_log - row_log_of(search_log);
      ms.hash_salt = 0x9E3779B97F4A7C15ull;  // tags must not depend on an unsalted hash
    }
    seqs.resize(BRISK_BLOCKSIZE_MAX / 3 + 1);
    literals.resize(BRISK_BLOCKSIZE_MAX + 32);
    if (strategy >= static_cast<std::uint32_t>(Strategy::treeOpt)) {
      freqs.assign(256 + 36 + 53 + 32, 0);
      candidates.resize(kOptNodes);
      path.resize(kOptNodes);
      ms.opt.literal_freqs = freqs.data();
      ms.opt.lit_length_freqs = freqs.data() + 256;
      ms.opt.match_length_freqs = freqs.data() + 256 + 36;
      ms.opt.offset_code_freqs = freqs.data() + 256 + 36 + 53;
      ms.opt.candidate_list = candidates.data();
      ms.opt.path = path.data();
    }
    if (min_match == 3) {
      ms.hash_log3 = 17;
      hash_table3.assign(std::size_t{1} << ms.hash_log3, 0);
      ms.hash_table3 = hash_table3.data();
    }
  }
  std::vector<std::uint32_t> freqs;
  std::vector<MatchCandidate> candidates;
  std::vector<PathNode> path;
  std::vector<std::uint32_t> hash_table3;

  // Starts the window at `mem` + 2 (the bytes before it are never read).
  void start(const std::uint8_t* mem) {
    ms.window.base = ms.window.dict_base = mem;
    ms.window.dict_limit = ms.window.low_limit = 2;
    ms.next_to_update = 2;
  }
  // Continues the input in another buffer: what came before becomes the
  // older segment.
  void move_to(const std::uint8_t* next, const std::uint8_t* prev_end) {
    const auto end_index = static_cast<std::uint32_t>(prev_end - ms.window.base);
    ms.window.dict_base = ms.window.base;
    ms.window.dict_limit = end_index;
    ms.window.base = next - end_index;
    ms.next_to_update = end_index;
  }

  // Compresses one block and replays it; empty when it replays.
  std::string block(const std::uint8_t* src, std::size_t size) {
    store.seq_start = store.seq_end = seqs.data();
    store.lit_start = store.lit_end = literals.data();
    store.max_nb_seq = seqs.size();
    store.max_nb_lit = literals.size();
    seq_store_reset(&store);
    const DictSearchMode mode =
        ms.window.low_limit < ms.window.dict_limit ? DictSearchMode::extSegment : DictSearchMode::noDict;
    std::uint32_t replay[3] = {rep[0], rep[1], rep[2]};
    const std::size_t tail =
        BRISK_selectLazyCompressor(ms.params.strategy, mode, rows)(&ms, &store, rep, src, size);
    std::memcpy(store.lit_end, src + size - tail, tail);
    store.lit_end += tail;
    const MatchWindow& w = ms.window;
    const HistoryView history{w.base + w.dict_limit, w.dict_base + w.low_limit, w.dict_base + w.dict_limit};
    const char* fault = validate_seq_store(&store, src, size, history, std::size_t{1} << ms.params.window_log,
                                           replay);
    if (fault[0] != '\0') return fault;
    // The block leaves the offsets it uses as the decoder will have them:
    // the lazy parsers use two, the optimal parser all three.
    const int kept = ms.params.strategy >= static_cast<std::uint32_t>(Strategy::treeOpt) ? 3 : 2;
    for (int k = 0; k < kept; ++k) {
      if (replay[k] != rep[k]) return "repeat offsets disagree with the decoder's";
    }
    return "";
  }
};

std::vector<std::uint8_t> with_repeats(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v = brisk_test::text_like(size, seed);
  // Copies at a few recurring distances, so repeat offsets and immediate
  // repeats have work to do.
  const std::size_t distances[] = {3, 17, 250, 4096, 70000};
  for (std::size_t i = 80000; i + 64 < size; i += 40 + rng() % 300) {
    const std::size_t d = distances[rng() % 5];
    const std::size_t n = 4 + rng() % 40;
    for (std::size_t k = 0; k < n && i + k < size; ++k) v[i + k] = v[i + k - d];
  }
  return v;
}

TEST(CompressStrategies, LazyBlocksReplayInOneAndTwoSegments) {
  const auto data = with_repeats(600000, 3);
  const auto noise = brisk_test::random_bytes(20000, 4);
  struct Case {
    Strategy strategy;
    std::uint32_t min_match;
    std::uint32_t search_log;
    bool rows = false;
  };
  const Case cases[] = {{Strategy::greedy, 4, 1}, {Strategy::greedy, 6, 3}, {Strategy::lazy, 5, 2},
                        {Strategy::lazy, 3, 4},   {Strategy::lazy2, 4, 5},  {Strategy::lazy2, 7, 8},
                        {Strategy::treeLazy2, 4, 6}, {Strategy::treeLazy2, 5, 3}, {Strategy::treeOpt, 3, 4},
                        {Strategy::treeOptDeep, 4, 6}, {Strategy::treeOptTwoPass, 3, 9},
                        // The row matcher: every hashed length and row width.
                        {Strategy::greedy, 4, 4, true}, {Strategy::greedy, 6, 1, true}, {Strategy::lazy, 5, 5, true},
                        {Strategy::lazy, 3, 6, true},   {Strategy::lazy2, 4, 9, true},  {Strategy::lazy2, 7, 4, true},
                        {Strategy::lazy2, 5, 6, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("strategy " + std::to_string(static_cast<int>(c.strategy)) + ", min match " +
                 std::to_string(c.min_match) + (c.rows ? ", rows" : ""));
    BlockRig rig(static_cast<std::uint32_t>(c.strategy), c.min_match, c.search_log, c.rows);
    // First segment: text, then noise that crosses the skipping threshold.
    std::vector<std::uint8_t> first(2 + 300000 + noise.size());
    std::memcpy(first.data() + 2, data.data(), 300000);
    std::memcpy(first.data() + 2 + 300000, noise.data(), noise.size());
    rig.start(first.data());
    for (std::size_t pos = 2; pos < first.size(); pos += BRISK_BLOCKSIZE_MAX) {
      const std::size_t n = std::min<std::size_t>(BRISK_BLOCKSIZE_MAX, first.size() - pos);
      ASSERT_EQ(rig.block(first.data() + pos, n), "") << "one segment, block at " << pos;
    }
    // Second segment elsewhere in memory, matching back into the first.
    std::vector<std::uint8_t> second(data.begin() + 300000, data.end());
    rig.move_to(second.data(), first.data() + first.size());
    for (std::size_t pos = 0; pos < second.size(); pos += 50000) {
      const std::size_t n = std::min<std::size_t>(50000, second.size() - pos);
      ASSERT_EQ(rig.block(second.data() + pos, n), "") << "two segments, block at " << pos;
    }
  }
}

TEST(CompressStrategies, LazyEvaluationTakesTheLongerMatchOneByteOn) {
  // History: "0123" followed by other bytes, then "123456789ABCDEFGHIJK";
  // the input then holds "0123456789ABCDEFGHIJK". At its start only 4 bytes
  // match; one byte on, 20 do.
  std::vector<std::uint8_t> mem = brisk_test::random_bytes(600, 11);
  const std::string short_one = "0123";
  const std::string long_one = "123456789ABCDEFGHIJK";
  const std::string probe = "0123456789ABCDEFGHIJK";
  std::copy(short_one.begin(), short_one.end(), mem.begin() + 100);
  std::copy(long_one.begin(), long_one.end(), mem.begin() + 300);
  std::copy(probe.begin(), probe.end(), mem.begin() + 500);
  mem[299] = 'x';
  mem[499] = 'y';
  struct Expect {
    Strategy strategy;
    std::size_t literals;  // before the first match in the probe
    std::size_t length;
  };
  for (const Expect& e : {Expect{Strategy::greedy, 0, 4}, Expect{Strategy::lazy, 1, 20},
                          Expect{Strategy::lazy2, 1, 20}}) {
    SCOPED_TRACE(static_cast<int>(e.strategy));
    BlockRig rig(static_cast<std::uint32_t>(e.strategy), 4, 6);
    rig.start(mem.data());
    ASSERT_EQ(rig.block(mem.data() + 2, 498), "");
    ASSERT_EQ(rig.block(mem.data() + 500, 100), "");
    ASSERT_GE(rig.store.seq_end - rig.store.seq_start, 1);
    const StoredSequence& s = rig.store.seq_start[0];
    EXPECT_EQ(s.lit_length, e.literals);
    EXPECT_EQ(std::size_t{s.ml_base} + 3, e.length);
  }
}

TEST(CompressStrategies, ALaterMatchMustBeatTheGainStrictly) {
  // At the probe 8 bytes match 300 back; one byte on, 9 bytes match at a
  // distance that costs as many offset bits (a tie: 4*9 - 8 = 4*8 - 8 + 4)
  // or one bit fewer (the later match wins).
  struct Case {
    std::uint32_t later_distance;
    std::size_t literals;
    std::size_t length;
  };
  for (const Case& c : {Case{400, 0, 8}, Case{150, 1, 9}}) {
    SCOPED_TRACE(c.later_distance);
    std::vector<std::uint8_t> mem = brisk_test::random_bytes(1100, 21);
    const std::size_t probe = 1000;
    const std::string text = "ABCDEFGHIJ";
    std::copy(text.begin(), text.end(), mem.begin() + probe);
    mem[probe + 10] = 'y';
    std::copy(text.begin(), text.begin() + 8, mem.begin() + probe - 300);
    mem[probe - 300 + 8] = 'z';
    const std::size_t later = probe + 1 - c.later_distance;
    std::copy(text.begin() + 1, text.end(), mem.begin() + later);
    mem[later + 9] = 'x';
    mem[probe - 1] = 'r', mem[probe - 301] = 'q', mem[later - 1] = 's';
    BlockRig rig(static_cast<std::uint32_t>(Strategy::lazy), 4, 6);
    rig.start(mem.data());
    ASSERT_EQ(rig.block(mem.data() + 2, probe - 2), "");
    ASSERT_EQ(rig.block(mem.data() + probe, 100), "");
    ASSERT_GE(rig.store.seq_end - rig.store.seq_start, 1);
    EXPECT_EQ(rig.store.seq_start[0].lit_length, c.literals);
    EXPECT_EQ(std::size_t{rig.store.seq_start[0].ml_base} + 3, c.length);
  }
}

TEST(CompressStrategies, HigherLevelsCompressTextBetter) {
  const auto text = brisk_test::local_corpus(QLIX_SOURCE_DIR, 1 << 20);
  const std::size_t at3 = brisk_test::one_shot(text, 3).size();
  const std::size_t at6 = brisk_test::one_shot(text, 6).size();
  const std::size_t at12 = brisk_test::one_shot(text, 12).size();
  EXPECT_LT(at6, at3);
  EXPECT_LT(at12, at6);
  const std::size_t at16 = brisk_test::one_shot(text, 16).size();
  const std::size_t at19 = brisk_test::one_shot(text, 19).size();
  EXPECT_LT(at16, at12);
  EXPECT_LT(at19, at16);
  std::printf("sizes at 3, 6, 12, 16, 19: %zu %zu %zu %zu %zu of %zu\n", at3, at6, at12, at16, at19, text.size());
}

}  // namespace
