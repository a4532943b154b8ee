// The row matcher on its own: how a row fills and wraps, the tag masks of
// the vector and plain comparisons, the catch-up after a long gap, the
// attempt budget, ties between equally long candidates, the skipping mode;
// and through the frame pipeline, its switch choosing it over the chain.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "brisk/brisk.h"
#include "brisk/brisk_compress.h"
#include "compress/match_state.h"
#include "compress_corpus.h"
#include "compress_lint.h"
#include "match/row.h"

namespace {

using namespace brisk;
using namespace brisk::detail;
using Bytes = std::vector<std::uint8_t>;

// A window over `data` (its first index is 2) with row tables of 2^12
// entries and the given row width.
struct RowRig {
  Bytes buffer;
  std::vector<std::uint32_t> hash_table;
  Bytes tag_table;
  MatchState ms{};

  RowRig(const Bytes& data, std::uint32_t search_log, std::uint64_t salt = 0) : buffer(data.size() + 2) {
    std::copy(data.begin(), data.end(), buffer.begin() + 2);
    ms.params = BRISK_getCParams(5, 0, 0);
    ms.params.hash_log = 12;
    ms.params.search_log = search_log;
    ms.params.window_log = 20;
    ms.params.min_match = 4;
    hash_table.assign(std::size_t{1} << 12, 0);
    tag_table.assign(std::size_t{1} << 12, 0);
    ms.hash_table = hash_table.data();
    ms.tag_table = tag_table.data();
    ms.row_hash_log = 12 - row_log_of(search_log);
    ms.hash_salt = salt;
    ms.window.base = ms.window.dict_base = buffer.data();
    ms.window.dict_limit = ms.window.low_limit = 2;
    ms.window.next_src = buffer.data() + buffer.size();
    ms.next_to_update = 2;
    row_fill_cache<4>(&ms, buffer.data() + buffer.size() - 16, row_log_of(search_log));
  }
  const std::uint8_t* at(std::uint32_t index) const { return buffer.data() + index; }
  // Inserts every position before `index`, in steps short enough that
  // none is left out.
  void insert_up_to(std::uint32_t index) {
    for (std::uint32_t i = std::min(ms.next_to_update + 300, index); ms.next_to_update < index;
         i = std::min(i + 300, index)) {
      switch (row_log_of(ms.params.search_log)) {
        case 5: row_update_cached<4, 5>(&ms, i); break;
        case 6: row_update_cached<4, 6>(&ms, i); break;
        default: row_update_cached<4, 4>(&ms, i); break;
      }
    }
  }
  // Searches at `index` (rows of 16 slots unless search_log says more).
  std::size_t search(std::uint32_t index, std::uint32_t* off_base, bool skipping = false) {
    const std::uint8_t* end = buffer.data() + buffer.size();
    switch (row_log_of(ms.params.search_log)) {
      case 5: return row_search<4, 5, false>(&ms, at(index), end, off_base, skipping);
      case 6: return row_search<4, 6, false>(&ms, at(index), end, off_base, skipping);
      default: return row_search<4, 4, false>(&ms, at(index), end, off_base, skipping);
    }
  }
  std::size_t filled_slots() const {
    std::size_t n = 0;
    for (std::uint32_t v : hash_table) n += v != 0;
    return n;
  }
};

TEST(RowMatcher, AFreshRowFillsFromItsLastSlotDownAndSkipsSlotZero) {
  std::vector<std::uint32_t> hash_table(64, 0);
  Bytes tags(64, 0);
  MatchState ms{};
  ms.hash_table = hash_table.data();
  ms.tag_table = tags.data();
  // Row 1 (hash 0x1AB: row 1, tag 0xAB) of 16 slots: 15, 14, ..., 1, then 15.
  std::vector<unsigned> slots;
  for (std::uint32_t i = 0; i < 17; ++i) {
    row_insert(&ms, 100 + i, 0x1AB, 4);
    slots.push_back(tags[16]);
  }
  const std::vector<unsigned> expected = {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 15, 14};
  EXPECT_EQ(slots, expected);
  EXPECT_EQ(hash_table[16], 0u) << "slot 0 of a row holds no position";
  EXPECT_EQ(hash_table[16 + 15], 115u) << "the 16th insertion overwrote the oldest";
  EXPECT_EQ(tags[16 + 15], 0xAB);
  for (std::size_t k = 0; k < 16; ++k) EXPECT_EQ(hash_table[k], 0u) << "row 0 untouched";
}

TEST(RowMatcher, VectorAndPlainTagMasksAgree) {
  std::mt19937 rng(5);
  Bytes row(64);
  for (int round = 0; round < 2000; ++round) {
    // Few distinct byte values, so that many tags match.
    for (auto& b : row) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : rng() % 3);
    const auto tag = static_cast<std::uint8_t>(rng() % 3);
    for (unsigned log : {4u, 5u, 6u}) {
      ASSERT_EQ(row_tag_mask(row.data(), tag, log), row_tag_mask_plain(row.data(), tag, log)) << log;
    }
  }
  EXPECT_EQ(row_rotate(0x8001, 1, 4), 0xC000u);
  EXPECT_EQ(row_rotate(0x1, 3, 5), 0x20000000u);
  EXPECT_EQ(row_rotate(0x1, 1, 6), 0x8000000000000000ull);
}

TEST(RowMatcher, AGapOfMoreThan384InsertsOnlyItsHeadAndTail) {
  const Bytes data = brisk_test::random_bytes(2000, 17);
  struct Case {
    std::uint32_t gap;
    std::size_t inserted;  // the gap's positions, plus the searched one
  };
  for (const Case& c : {Case{384, 385}, Case{385, 96 + 32 + 1}, Case{1000, 96 + 32 + 1}, Case{10, 11}}) {
    SCOPED_TRACE(c.gap);
    RowRig rig(data, 6);
    std::uint32_t off = 999999999;
    rig.search(2 + c.gap, &off);
    EXPECT_EQ(rig.filled_slots(), c.inserted);
    EXPECT_EQ(rig.ms.next_to_update, 2 + c.gap + 1);
  }
}

TEST(RowMatcher, TheSkippingModeHashesDirectlyAndDropsThePendingPositions) {
  const Bytes data = brisk_test::random_bytes(2000, 18);
  RowRig rig(data, 4);
  std::uint32_t off = 999999999;
  EXPECT_EQ(rig.search(500, &off, true), 3u);
  EXPECT_EQ(off, 999999999u) << "no candidate leaves the slot alone";
  EXPECT_EQ(rig.filled_slots(), 1u) << "only the searched position went in";
  EXPECT_EQ(rig.ms.next_to_update, 501u);
}

// `copies` earlier copies of a 40-byte phrase; copy k (0 = oldest) keeps
// `lengths[k]` bytes of it before a differing byte; the probe holds the whole
// phrase at the end.
Bytes phrase_copies(const std::vector<std::size_t>& lengths, std::uint32_t* probe) {
  Bytes data = brisk_test::random_bytes(100 + 64 * lengths.size() + 100, 23);
  const Bytes phrase = brisk_test::random_bytes(40, 24);
  for (std::size_t k = 0; k < lengths.size(); ++k) {
    const std::size_t at = 50 + 64 * k;
    std::copy(phrase.begin(), phrase.begin() + static_cast<std::ptrdiff_t>(lengths[k]), data.begin() + at);
    data[at + lengths[k]] = static_cast<std::uint8_t>(phrase[lengths[k] % 40] ^ 0x5A);
  }
  const std::size_t at = 50 + 64 * lengths.size();
  std::copy(phrase.begin(), phrase.end(), data.begin() + at);
  *probe = static_cast<std::uint32_t>(at + 2);
  return data;
}

TEST(RowMatcher, OfEqualLengthsTheNewestCandidateWins) {
  // Copies 0 and 2 both match 20 bytes, copy 1 only 8: a rule that let an
  // equal length replace the best would answer with copy 0.
  std::uint32_t probe = 0;
  const Bytes data = phrase_copies({20, 8, 20}, &probe);
  RowRig rig(data, 4, 0x0123456789ABCDEFull);
  std::uint32_t off = 999999999;
  EXPECT_EQ(rig.search(probe, &off), 20u);
  EXPECT_EQ(off, offset_to_off_base(64)) << "copy 2, one phrase back";
}

TEST(RowMatcher, TheAttemptBudgetLimitsTheCandidatesChecked) {
  // Ten copies; only the oldest matches the whole phrase, the nine newer
  // ones 6 bytes. search_log 3 checks the 8 newest, search_log 4 all ten.
  std::uint32_t probe = 0;
  std::vector<std::size_t> lengths(10, 6);
  lengths[0] = 40;
  const Bytes data = phrase_copies(lengths, &probe);
  struct Case {
    std::uint32_t search_log;
    std::size_t length;
    std::uint32_t distance;
  };
  for (const Case& c : {Case{3, 6, 64}, Case{4, 40, 640}}) {
    SCOPED_TRACE(c.search_log);
    RowRig rig(data, c.search_log);
    rig.insert_up_to(probe);
    std::uint32_t off = 999999999;
    EXPECT_EQ(rig.search(probe, &off), c.length);
    EXPECT_EQ(off, offset_to_off_base(c.distance));
  }
}

TEST(RowMatcher, ATagEqualToTheHeadByteYieldsNoCandidateFromSlotZero) {
  // The probe's 24 bytes also stand at index 100. Its row's head byte is
  // set equal to the probe's tag and slot 0 holds index 100: a search that
  // took the head byte for a tag would find the match.
  Bytes data = brisk_test::random_bytes(400, 31);
  std::copy(data.begin() + 298, data.begin() + 322, data.begin() + 98);
  for (bool through_slot_zero : {true, false}) {
    SCOPED_TRACE(through_slot_zero);
    RowRig rig(data, 4);
    const std::uint32_t h = row_hash<4>(rig.at(300), rig.ms.row_hash_log + 8, 0);
    const std::size_t row = static_cast<std::size_t>(h >> 8) << 4;
    const auto tag = static_cast<std::uint8_t>(h);
    const unsigned slot = through_slot_zero ? 0 : ((tag & 15) == 7 ? 8 : 7);
    if (!through_slot_zero) rig.tag_table[row] = 1;
    rig.tag_table[row + slot] = tag;  // slot 0: the head byte
    rig.hash_table[row + slot] = 100;
    std::uint32_t off = 999999999;
    const std::size_t len = rig.search(300, &off, true);
    if (through_slot_zero) {
      EXPECT_EQ(len, 3u);
      EXPECT_EQ(off, 999999999u);
    } else {
      EXPECT_GE(len, 24u);
      EXPECT_EQ(off, offset_to_off_base(200));
    }
  }
}

std::vector<std::uint8_t> compress_with_rows(const Bytes& src, int level, AutoSwitch rows) {
  BRISK_Compressor* z = BRISK_createCompressor();
  BRISK_Compressor_setParameter(z, BRISK_cParameter::compression_level, level);
  BRISK_Compressor_setParameter(z, BRISK_cParameter::row_match_finder, static_cast<int>(rows));
  BRISK_Compressor_setParameter(z, BRISK_cParameter::checksum_flag, 1);
  Bytes out(BRISK_compressBound(src.size()));
  const std::size_t n = BRISK_compress2(z, out.data(), out.size(), src.data(), src.size());
  BRISK_freeCompressor(z);
  if (BRISK_isError(n)) return {};
  out.resize(n);
  return out;
}

TEST(RowMatcher, TheSwitchChoosesRowsOrTheChainAndBothRoundTrip) {
  const Bytes text = brisk_test::local_corpus(QLIX_SOURCE_DIR, 600000);
  std::size_t differing = 0;
  for (int level : {5, 6, 7, 9, 12, 15}) {
    SCOPED_TRACE(level);
    const Bytes with = compress_with_rows(text, level, AutoSwitch::enable);
    const Bytes without = compress_with_rows(text, level, AutoSwitch::disable);
    for (const Bytes* frame : {&with, &without}) {
      ASSERT_FALSE(frame->empty());
      Bytes back(text.size());
      ASSERT_EQ(BRISK_decompress(back.data(), back.size(), frame->data(), frame->size()), text.size());
      EXPECT_EQ(back, text);
      brisk_test::LintExpectation expect;
      expect.content_size = text.size();
      expect.strategy = BRISK_getCParams(level, text.size(), 0).strategy;
      expect.checksum = true;
      EXPECT_EQ(brisk_test::lint_frame(*frame, expect), "");
    }
    differing += with != without;
    EXPECT_LT(with.size(), text.size() / 2);
  }
  EXPECT_GE(differing, 5u) << "the switch must change the search of greedy, lazy and lazy2";
}

}  // namespace
