// The match window on its own: segments as input is added, the distance
// limit, and the overflow correction's new indices and table entries,
// worked out by hand from the index layout.
#include <gtest/gtest.h>

#include <array>

#include "compress/window.h"

namespace {

using namespace brisk;
using namespace brisk::detail;

std::uint32_t index_of(const MatchWindow& w, const std::uint8_t* p) { return static_cast<std::uint32_t>(p - w.base); }

TEST(MatchWindow, SegmentsAsInputIsAdded) {
  std::array<std::uint8_t, 256> a{};
  std::array<std::uint8_t, 256> b{};
  MatchWindow w;
  window_init(&w);
  EXPECT_EQ(w.low_limit, 2u);
  EXPECT_EQ(w.dict_limit, 2u);
  EXPECT_EQ(index_of(w, w.next_src), 2u);

  // The first input starts the prefix; input that follows it continues it.
  EXPECT_FALSE(window_update(&w, a.data(), 100, false));
  EXPECT_EQ(index_of(w, a.data()), 2u);
  EXPECT_TRUE(window_update(&w, a.data() + 100, 50, false));
  EXPECT_EQ(index_of(w, w.next_src), 152u);
  EXPECT_TRUE(window_update(&w, b.data(), 0, false));  // nothing added
  EXPECT_EQ(index_of(w, w.next_src), 152u);

  // Input elsewhere: the prefix becomes the external segment [2, 152) and
  // the new prefix goes on from index 152.
  EXPECT_FALSE(window_update(&w, b.data(), 40, false));
  EXPECT_EQ(w.low_limit, 2u);
  EXPECT_EQ(w.dict_limit, 152u);
  EXPECT_EQ(w.dict_base + 2, a.data());
  EXPECT_EQ(index_of(w, b.data()), 152u);

  // Forced: the next input starts a prefix even where it follows; the
  // external segment, [152, 192), is what the last prefix held.
  EXPECT_FALSE(window_update(&w, b.data() + 40, 10, true));
  EXPECT_EQ(w.low_limit, 152u);
  EXPECT_EQ(w.dict_limit, 192u);

  // Input written over the external segment cuts it short: a ring buffer
  // that wraps to its start overwrites the oldest history, a[0, 30) at
  // indices [2, 32).
  MatchWindow v;
  window_init(&v);
  window_update(&v, a.data(), 100, false);
  EXPECT_FALSE(window_update(&v, a.data(), 30, false));
  EXPECT_EQ(v.low_limit, 32u);
  EXPECT_EQ(v.dict_limit, 102u);
  EXPECT_EQ(index_of(v, a.data()), 102u);

  // An external segment under 8 bytes is dropped.
  MatchWindow u;
  window_init(&u);
  window_update(&u, a.data(), 5, false);
  window_update(&u, b.data(), 5, false);
  EXPECT_EQ(u.low_limit, u.dict_limit);

  // Clearing keeps the end and drops all history.
  window_clear(&w);
  EXPECT_EQ(w.low_limit, 202u);
  EXPECT_EQ(w.dict_limit, 202u);
}

TEST(MatchWindow, HistoryBeyondTheWindowSizeIsDropped) {
  std::array<std::uint8_t, 4096> a{};
  MatchState ms{};
  ms.params.window_log = 10;  // 1 KiB
  window_init(&ms.window);
  window_update(&ms.window, a.data(), a.size(), false);
  const MatchState attached{};
  ms.attached_dict = &attached;
  ms.loaded_dict_end = 500;
  // Block at index 1500: within 1024 of the dictionary's end, kept.
  enforce_max_distance(&ms, a.data() + 1498);
  EXPECT_EQ(ms.window.low_limit, 2u);
  EXPECT_EQ(ms.attached_dict, &attached);
  // At index 3000: history before 3000 - 1024 goes, the dictionary too.
  enforce_max_distance(&ms, a.data() + 2998);
  EXPECT_EQ(ms.window.low_limit, 1976u);
  EXPECT_EQ(ms.window.dict_limit, 1976u);
  EXPECT_EQ(ms.loaded_dict_end, 0u);
  EXPECT_EQ(ms.attached_dict, nullptr);
}

TEST(MatchWindow, OverflowCorrectionMovesIndicesAndEntriesDown) {
  // The limit is 3500 MiB = 3670016000. Indexing starts 100 past it: the
  // correction keeps the start's phase in the search cycle and the
  // window's distance behind it.
  constexpr std::uint32_t kCur = 3670016100u;
  struct Case {
    const char* name;
    Strategy strategy;
    std::uint32_t correction;  // kCur - (phase + max(window, cycle))
  };
  const Case cases[] = {
      {"fast, a cycle of 64: phase 36", Strategy::fast, kCur - (36 + 1024)},
      {"treeLazy2, a cycle of 32: phase 4", Strategy::treeLazy2, kCur - (4 + 1024)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<std::uint8_t, 512> input{};
    const std::uint8_t* const start = input.data() + 256;
    std::array<std::uint32_t, 16> hash{};
    std::array<std::uint32_t, 64> chain{};
    const std::uint32_t r = c.correction;
    hash[0] = 0;
    hash[1] = r + 1;  // falls below the window: empty
    hash[2] = r + 2;
    hash[3] = kCur - 5;
    chain[0] = 1;  // treeLazy2's mark of an unsorted node, kept as it is
    chain[1] = kCur;
    MatchState ms{};
    ms.params.window_log = 10;
    ms.params.chain_log = 6;
    ms.params.hash_log = 4;
    ms.params.strategy = static_cast<std::uint32_t>(c.strategy);
    ms.hash_table = hash.data();
    ms.chain_table = chain.data();
    // A base this far below the input, as after gigabytes of input.
    ms.window.base = reinterpret_cast<const std::uint8_t*>(reinterpret_cast<std::uintptr_t>(start) - kCur);
    ms.window.dict_base = ms.window.base;
    ms.window.low_limit = 2;
    ms.window.dict_limit = kCur - 50;
    ms.window.next_src = start;
    ms.next_to_update = kCur - 10;
    ms.loaded_dict_end = 7;
    Workspace ws{};
    // Indexing up to the limit itself needs no correction.
    overflow_correct_if_needed(&ms, &ws, start - 200, start - 100);
    EXPECT_EQ(ms.window.nb_overflow_corrections, 0u);
    EXPECT_EQ(ms.loaded_dict_end, 7u);

    overflow_correct_if_needed(&ms, &ws, start, start + 10);
    EXPECT_EQ(ms.window.nb_overflow_corrections, 1u);
    EXPECT_EQ(index_of(ms.window, start), kCur - r);
    EXPECT_EQ(ms.window.low_limit, 2u);
    EXPECT_EQ(ms.window.dict_limit, kCur - 50 - r);
    EXPECT_EQ(ms.next_to_update, kCur - 10 - r);
    EXPECT_EQ(ms.loaded_dict_end, 0u);
    EXPECT_EQ(hash[0], 0u);
    EXPECT_EQ(hash[1], 0u);
    EXPECT_EQ(hash[2], 2u);
    EXPECT_EQ(hash[3], kCur - 5 - r);
    EXPECT_EQ(chain[0], c.strategy == Strategy::treeLazy2 ? 1u : 0u);
    EXPECT_EQ(chain[1], kCur - r);
  }
}

}  // namespace
