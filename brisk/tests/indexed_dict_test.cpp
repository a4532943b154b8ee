// The dedicated dictionary table, checked against the positions of every
// hash found by scanning: each bucket holds its hash's three newest
// positions, and its run the next older ones, newest first, within the run
// limit of the search log; hashes with fewer positions get no run.
#include <gtest/gtest.h>

#include <string>

#include "compress/match_state.h"
#include "compress_corpus.h"
#include "match/indexed_dict.h"

namespace {

using namespace brisk;
using namespace brisk::detail;

TEST(IndexedDict, BucketsHoldTheNewestPositionsAndRunsTheOlderOnes) {
  const std::vector<std::uint8_t> text = brisk_test::text_like(30000, 12);
  std::vector<std::uint8_t> mem(text.size() + 2);
  std::copy(text.begin(), text.end(), mem.begin() + 2);
  struct Case {
    std::uint32_t search_log, chain_log, hash_log;
    std::uint32_t run_limit;
  };
  for (const Case& c : {Case{1, 16, 10, 255}, Case{8, 16, 10, 253}, Case{3, 16, 12, 5}, Case{9, 9, 8, 255}}) {
    SCOPED_TRACE("search log " + std::to_string(c.search_log) + ", chain log " + std::to_string(c.chain_log));
    MatchState ms{};
    std::vector<std::uint32_t> hash_table(std::size_t{1} << c.hash_log, 7);  // stale content
    std::vector<std::uint32_t> chain_table(std::size_t{1} << c.chain_log, 0);
    ms.hash_table = hash_table.data();
    ms.chain_table = chain_table.data();
    ms.params.hash_log = c.hash_log;
    ms.params.chain_log = c.chain_log;
    ms.params.search_log = c.search_log;
    ms.params.min_match = 4;
    ms.window.base = ms.window.dict_base = mem.data();
    ms.window.dict_limit = ms.window.low_limit = 2;
    ms.next_to_update = 2;
    const std::uint32_t target = static_cast<std::uint32_t>(mem.size() - 8);
    BRISK_indexedDict_lazy_loadDictionary(&ms, mem.data() + target);
    EXPECT_EQ(ms.next_to_update, target);

    const unsigned bucket_log = c.hash_log - 2;
    std::vector<std::vector<std::uint32_t>> newest_first(std::size_t{1} << bucket_log);
    for (std::uint32_t i = 2; i < target; ++i) newest_first[hash_bytes(mem.data() + i, bucket_log, 4)].push_back(i);
    const std::uint32_t tmp_floor = 3u << bucket_log < target ? target - (3u << bucket_log) : 2;
    const std::uint32_t chain_floor = (1u << c.chain_log) < target - 2 ? target - (1u << c.chain_log) : 2;
    std::size_t runs = 0;
    for (std::size_t h = 0; h < newest_first.size(); ++h) {
      auto& list = newest_first[h];
      std::reverse(list.begin(), list.end());
      const std::uint32_t* bucket = hash_table.data() + 4 * h;
      for (std::size_t k = 0; k < 3; ++k) {
        ASSERT_EQ(bucket[k], k < list.size() ? list[k] : 0u) << "bucket " << h << " entry " << k;
      }
      const std::uint32_t ref = bucket[3];
      const std::uint32_t count = ref & 255;
      const bool chained = list.size() > 3 && list[2] >= tmp_floor;
      if (!chained) {
        EXPECT_EQ(ref, 0u) << "bucket " << h;
        continue;
      }
      ++runs;
      EXPECT_LE(count, c.run_limit);
      for (std::uint32_t k = 0; k < count; ++k) {
        ASSERT_LT(3 + k, list.size());
        EXPECT_EQ(chain_table[(ref >> 8) + k], list[3 + k]) << "bucket " << h << " run entry " << k;
      }
      // A run stops at the limit, at the end of the positions, after the
      // first one below the temporary floor, or before a fourth one below
      // the chain floor.
      if (count < c.run_limit && 3 + count < list.size()) {
        const std::uint32_t last = list[2 + count];
        std::size_t below = 0;
        for (std::size_t k = 0; k <= 3 + count && k < list.size(); ++k) below += list[k] < chain_floor;
        EXPECT_TRUE(last < tmp_floor || below > 3 || (ref >> 8) + count == (1u << c.chain_log))
            << "bucket " << h << " stopped early";
      }
    }
    EXPECT_GT(runs, 0u);
  }
}

}  // namespace
