// The match finders on their own, block after block over one window, with
// every block's sequence store replayed against the input; and the replay
// itself, which must notice a broken store.
#include <gtest/gtest.h>

#include <string>

#include "brisk/brisk_compress.h"
#include "compress/match_state.h"
#include "compress_corpus.h"

namespace {

using namespace brisk::detail;
using Bytes = std::vector<std::uint8_t>;

// One window over `data` (placed after two bytes, so its first index is 2),
// tables and a sequence store sized for 128 KiB blocks.
struct FinderRig {
  Bytes buffer;
  std::vector<std::uint32_t> hash_table;
  std::vector<std::uint32_t> chain_table;
  std::vector<StoredSequence> seqs;
  Bytes literals;
  SeqStore store{};
  MatchState ms{};

  FinderRig(const Bytes& data, brisk::CompressionParams params) : buffer(data.size() + 2) {
    std::copy(data.begin(), data.end(), buffer.begin() + 2);
    hash_table.assign(std::size_t{1} << params.hash_log, 0);
    chain_table.assign(std::size_t{1} << params.chain_log, 0);
    seqs.resize(131072 / 3 + 1);
    literals.resize(131072 + 32);
    store.seq_start = store.seq_end = seqs.data();
    store.lit_start = store.lit_end = literals.data();
    store.max_nb_seq = seqs.size();
    store.max_nb_lit = 131072;
    ms.window.base = ms.window.dict_base = buffer.data();
    ms.window.dict_limit = ms.window.low_limit = 2;
    ms.window.next_src = buffer.data() + buffer.size();
    ms.hash_table = hash_table.data();
    ms.chain_table = chain_table.data();
    ms.params = params;
  }
};

void run_blocks(const Bytes& data, brisk::CompressionParams params, BlockCompressorFn fn,
                std::size_t* matched_bytes = nullptr) {
  FinderRig rig(data, params);
  std::uint32_t rep[3] = {1, 4, 8};
  std::uint32_t replay_rep[3] = {1, 4, 8};
  std::size_t matched = 0;
  for (std::size_t pos = 0; pos < data.size(); pos += 131072) {
    const std::size_t size = std::min<std::size_t>(131072, data.size() - pos);
    if (size < 7) break;
    seq_store_reset(&rig.store);
    const std::uint8_t* block = rig.buffer.data() + 2 + pos;
    const std::size_t trailing = fn(&rig.ms, &rig.store, rep, block, size);
    ASSERT_LE(trailing, size);
    std::memcpy(rig.store.lit_end, block + size - trailing, trailing);
    rig.store.lit_end += trailing;
    const HistoryView history{rig.buffer.data() + 2, nullptr, nullptr};
    const char* fault =
        validate_seq_store(&rig.store, block, size, history, std::size_t{1} << params.window_log, replay_rep);
    ASSERT_STREQ(fault, "") << "block at " << pos;
    ASSERT_EQ(rep[0], replay_rep[0]) << "block at " << pos;
    ASSERT_EQ(rep[1], replay_rep[1]) << "block at " << pos;
    matched += size - static_cast<std::size_t>(rig.store.lit_end - rig.store.lit_start);
  }
  if (matched_bytes != nullptr) *matched_bytes = matched;
  // A run is always found unless the step outgrows the block.
  const bool run = data.size() > 1000 && data[0] == data[1] && data[1] == data[2];
  if (run && params.target_length < 1024) {
    EXPECT_GT(matched, 0u);
  }
}

TEST(MatchFinders, EveryBlockReplaysAgainstItsInput) {
  auto items = brisk_test::generated_corpus(400000);
  items.push_back({"local corpus", brisk_test::local_corpus(QLIX_SOURCE_DIR, 1 << 20)});
  struct Finder {
    const char* name;
    BlockCompressorFn fn;
    brisk::CompressionParams params;
  };
  const Finder finders[] = {
      {"fast, min match 4", BRISK_compressBlock_fast, {17, 12, 14, 1, 4, 0, 1}},
      {"fast, min match 5, small window", BRISK_compressBlock_fast, {12, 12, 12, 1, 5, 0, 1}},
      {"fast, min match 6, acceleration 7", BRISK_compressBlock_fast, {19, 12, 13, 1, 6, 7, 1}},
      {"fast, min match 7, acceleration 131072", BRISK_compressBlock_fast, {19, 12, 13, 1, 7, 131072, 1}},
      {"double fast, min match 4", BRISK_compressBlock_doubleFast, {18, 16, 16, 1, 4, 0, 2}},
      {"double fast, min match 5, small window", BRISK_compressBlock_doubleFast, {11, 10, 11, 1, 5, 0, 2}},
      {"double fast, min match 6", BRISK_compressBlock_doubleFast, {21, 16, 17, 1, 6, 0, 2}},
      {"double fast, min match 7", BRISK_compressBlock_doubleFast, {21, 16, 17, 1, 7, 0, 2}},
  };
  for (const auto& item : items) {
    for (const Finder& f : finders) {
      SCOPED_TRACE(item.name + ", " + f.name);
      run_blocks(item.data, f.params, f.fn);
    }
  }
}

TEST(MatchFinders, CandidatesBeyondTheWindowAreRefused) {
  // Incompressible bytes that recur just past the window's reach: the
  // table's entries for the second copy hold the right bytes but lie out of
  // range, through the first probes of every cycle and the stretches where
  // the step has grown. Taking one stores an offset above the window.
  const struct {
    const char* name;
    brisk::CompressionParams params;
  } cases[] = {
      {"large window", {19, 12, 13, 1, 6, 0, 1}},
      {"large window, acceleration 7", {19, 12, 13, 1, 7, 7, 1}},
      {"window of one block", {17, 12, 14, 1, 4, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = brisk_test::random_bytes((std::size_t{1} << c.params.window_log) + 3000, 5);
    data.insert(data.end(), data.begin(), data.end());
    std::size_t matched = 1;
    run_blocks(data, c.params, BRISK_compressBlock_fast, &matched);
    EXPECT_EQ(matched, 0u);
  }
}

TEST(MatchFinders, FastFindsCopiesAfterLongIncompressibleStretches) {
  // A copy of earlier bytes after an incompressible stretch: found while
  // the step grows (5000 bytes in) and once every pass grows it (40000
  // bytes in), its start shifted by 0 to 3 bytes so that different probes
  // of a pass meet it. A second copy, after as long a stretch, repeats the
  // first one's offset, for the repeat probe. Each copy may lose a few
  // steps of bytes to literals, no more.
  const struct {
    const char* name;
    brisk::CompressionParams params;
  } cases[] = {
      {"large window", {19, 12, 13, 1, 6, 0, 1}},
      {"window of one block", {17, 12, 14, 1, 4, 0, 1}},
  };
  constexpr std::size_t kCopy = 8192;
  for (const auto& c : cases) {
    for (const std::size_t stretch : {std::size_t{5000}, std::size_t{40000}}) {
      for (std::size_t shift = 0; shift < 4; ++shift) {
        SCOPED_TRACE(std::string(c.name) + ", stretch " + std::to_string(stretch) + ", shift " +
                     std::to_string(shift));
        Bytes data = brisk_test::random_bytes(kCopy, 7);
        const Bytes noise = brisk_test::random_bytes(2 * stretch + shift + 100, static_cast<std::uint32_t>(8 + shift));
        data.insert(data.end(), noise.begin(), noise.begin() + static_cast<std::ptrdiff_t>(stretch + shift));
        const std::size_t first_copy = data.size();
        data.insert(data.end(), data.begin(), data.begin() + kCopy);
        data.insert(data.end(), noise.begin() + static_cast<std::ptrdiff_t>(stretch + shift), noise.end());
        // The same distance back as the first copy.
        const std::size_t second_copy = data.size();
        data.insert(data.end(), data.begin() + static_cast<std::ptrdiff_t>(second_copy - first_copy),
                    data.begin() + static_cast<std::ptrdiff_t>(second_copy - first_copy + kCopy));
        const Bytes tail = brisk_test::random_bytes(100, 99);
        data.insert(data.end(), tail.begin(), tail.end());
        std::size_t matched = 0;
        run_blocks(data, c.params, BRISK_compressBlock_fast, &matched);
        EXPECT_GE(matched, 2 * kCopy - 1200);
        EXPECT_LE(matched, 2 * kCopy + 64);
      }
    }
  }
}

// Input split in two places in memory: the first part becomes the older
// segment once the second part, elsewhere, continues the index space.
void run_two_segments(const Bytes& data, std::size_t split, brisk::CompressionParams params, BlockCompressorFn first,
                      BlockCompressorFn ext, bool expect_reach) {
  Bytes older(split + 2);
  std::copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(split), older.begin() + 2);
  const auto dict_limit = static_cast<std::uint32_t>(split + 2);
  Bytes newer(dict_limit + (data.size() - split));
  std::copy(data.begin() + static_cast<std::ptrdiff_t>(split), data.end(), newer.begin() + dict_limit);
  FinderRig rig(Bytes{}, params);
  rig.ms.window.base = rig.ms.window.dict_base = older.data();
  rig.ms.window.dict_limit = rig.ms.window.low_limit = 2;
  std::uint32_t rep[3] = {1, 4, 8};
  std::uint32_t replay_rep[3] = {1, 4, 8};
  auto run = [&](BlockCompressorFn fn, const std::uint8_t* block, std::size_t size, const HistoryView& history) {
    seq_store_reset(&rig.store);
    const std::size_t trailing = fn(&rig.ms, &rig.store, rep, block, size);
    std::memcpy(rig.store.lit_end, block + size - trailing, trailing);
    rig.store.lit_end += trailing;
    const char* fault =
        validate_seq_store(&rig.store, block, size, history, std::size_t{1} << params.window_log, replay_rep);
    EXPECT_STREQ(fault, "");
    EXPECT_EQ(rep[0], replay_rep[0]);
    EXPECT_EQ(rep[1], replay_rep[1]);
  };
  for (std::size_t pos = 0; pos < split; pos += 131072) {
    const std::size_t size = std::min<std::size_t>(131072, split - pos);
    if (size >= 7) run(first, older.data() + 2 + pos, size, {older.data() + 2, nullptr, nullptr});
  }
  // The second part starts a new segment; the first stays as history.
  rig.ms.window.low_limit = 2;
  rig.ms.window.dict_limit = dict_limit;
  rig.ms.window.dict_base = older.data();
  rig.ms.window.base = newer.data();
  const HistoryView history{newer.data() + dict_limit, older.data() + 2, older.data() + dict_limit};
  std::size_t into_older = 0;  // new offsets that reach the older segment
  for (std::size_t pos = 0; pos < data.size() - split; pos += 131072) {
    const std::size_t size = std::min<std::size_t>(131072, data.size() - split - pos);
    if (size < 7) break;
    run(ext, newer.data() + dict_limit + pos, size, history);
    std::size_t at = pos;
    for (const StoredSequence* q = rig.store.seq_start; q != rig.store.seq_end; ++q) {
      at += q->lit_length;
      if (q->off_base > 3 && q->off_base - 3 > at) ++into_older;
      at += q->ml_base + 3u;
    }
  }
  if (expect_reach) {
    EXPECT_GT(into_older, 0u);
  }
}

TEST(MatchFinders, OlderSegmentServesAsHistory) {
  const Bytes text = brisk_test::text_like(400000, 31);
  Bytes periodic(300000);
  for (std::size_t i = 0; i < periodic.size(); ++i) periodic[i] = static_cast<std::uint8_t>("0123456789abcdefghij"[i % 20]);
  const struct {
    const char* name;
    const Bytes* data;
    std::size_t split;
  } inputs[] = {{"text split at 150000", &text, 150000}, {"text split at 9", &text, 9},
                {"period of 20 split mid-period", &periodic, 100007}};
  const struct {
    const char* name;
    BlockCompressorFn first;
    BlockCompressorFn ext;
    brisk::CompressionParams params;
  } finders[] = {
      {"fast", BRISK_compressBlock_fast, BRISK_compressBlock_fast_extSegment, {19, 12, 15, 1, 5, 0, 1}},
      {"fast, small window", BRISK_compressBlock_fast, BRISK_compressBlock_fast_extSegment, {14, 12, 13, 1, 4, 2, 1}},
      {"double fast", BRISK_compressBlock_doubleFast, BRISK_compressBlock_doubleFast_extSegment,
       {19, 16, 17, 1, 5, 0, 2}},
      {"double fast, small window", BRISK_compressBlock_doubleFast, BRISK_compressBlock_doubleFast_extSegment,
       {13, 12, 13, 1, 6, 0, 2}},
  };
  for (const auto& in : inputs) {
    for (const auto& f : finders) {
      SCOPED_TRACE(std::string(in.name) + ", " + f.name);
      // Words of the first part recur in the second: with a window that
      // reaches it, some new offsets go back into the older segment.
      const bool reach = in.data == &text && in.split > 1000 && f.params.window_log >= 19;
      run_two_segments(*in.data, in.split, f.params, f.first, f.ext, reach);
    }
  }
}

TEST(MatchFinders, ForwardCountGivesTheBytesAfterTheMatch) {
  // Two copies of 64 bytes, the second changed at one position (or not at
  // all), counted with the limit at every distance: the length and the 8
  // bytes after it (0 when fewer remain) whatever byte of a word the
  // mismatch falls on.
  Bytes a(64);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (std::size_t diff_at = 0; diff_at <= a.size(); ++diff_at) {
    Bytes b(a);
    if (diff_at < b.size()) b[diff_at] ^= 0x40;
    for (std::size_t limit = 0; limit <= a.size(); ++limit) {
      std::uint64_t after = ~std::uint64_t{0};
      const std::size_t n = count_forward_with_end(b.data(), a.data(), b.data() + limit, &after);
      const std::size_t expected = std::min(diff_at, limit);
      ASSERT_EQ(n, expected) << "mismatch at " << diff_at << ", limit " << limit;
      ASSERT_EQ(after, limit - n >= 8 ? load64(b.data() + n) : 0u) << "mismatch at " << diff_at << ", limit " << limit;
    }
  }
}

TEST(MatchFinders, ReplayNoticesABrokenStore) {
  const Bytes data = brisk_test::text_like(50000, 1);
  FinderRig rig(data, {17, 12, 14, 1, 4, 0, 1});
  std::uint32_t rep[3] = {1, 4, 8};
  const std::uint8_t* block = rig.buffer.data() + 2;
  const std::size_t trailing = BRISK_compressBlock_fast(&rig.ms, &rig.store, rep, block, data.size());
  std::memcpy(rig.store.lit_end, block + data.size() - trailing, trailing);
  rig.store.lit_end += trailing;
  ASSERT_GT(rig.store.seq_end - rig.store.seq_start, 10);
  struct Damage {
    const char* expected;
    void (*apply)(SeqStore*);
  };
  const Damage damages[] = {
      {"match bytes differ", [](SeqStore* s) { s->seq_start[3].off_base += 1; }},
      {"offset outside 1..window", [](SeqStore* s) { s->seq_start[0].off_base = 3 + (1u << 20); }},
      {"literals differ from the input", [](SeqStore* s) { s->lit_start[0] ^= 1; }},
      {"trailing literals differ", [](SeqStore* s) { --s->lit_end; }},
  };
  const StoredSequence first = rig.store.seq_start[0];
  const StoredSequence fourth = rig.store.seq_start[3];
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.expected);
    SeqStore broken = rig.store;
    Bytes saved_literals(rig.literals);
    d.apply(&broken);
    std::uint32_t replay[3] = {1, 4, 8};
    EXPECT_STREQ(validate_seq_store(&broken, block, data.size(), {block, nullptr, nullptr}, 1u << 17, replay),
                 d.expected);
    rig.literals = saved_literals;
    rig.store.seq_start[0] = first;
    rig.store.seq_start[3] = fourth;
  }
}

TEST(MatchFinders, LongLengthsAreMarked) {
  // 70000 incompressible bytes then their repeat: one literal run and one
  // match, both above 65535.
  Bytes data = brisk_test::random_bytes(70000, 2);
  data.insert(data.end(), data.begin(), data.end());
  FinderRig rig(data, {17, 16, 16, 1, 4, 0, 2});
  std::uint32_t rep[3] = {1, 4, 8};
  const std::uint8_t* block = rig.buffer.data() + 2;
  const std::size_t size = 131072;
  const std::size_t trailing = BRISK_compressBlock_doubleFast(&rig.ms, &rig.store, rep, block, size);
  std::memcpy(rig.store.lit_end, block + size - trailing, trailing);
  rig.store.lit_end += trailing;
  ASSERT_EQ(rig.store.seq_end - rig.store.seq_start, 1);
  EXPECT_EQ(rig.store.long_length_type, LongLengthKind::literal_length);
  EXPECT_EQ(rig.store.long_length_pos, 0u);
  std::uint32_t replay[3] = {1, 4, 8};
  EXPECT_STREQ(validate_seq_store(&rig.store, block, size, {block, nullptr, nullptr}, 1u << 17, replay), "");
}

}  // namespace
