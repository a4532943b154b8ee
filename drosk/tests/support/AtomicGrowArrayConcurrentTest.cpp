/*
 * Races threads against one atomic_grow_array and checks that growing neither builds an element
 * twice nor moves one a thread already holds. Tracked counts its live instances atomically, so a
 * leak or a surplus shows once the array's scope has closed. A barrier releases the threads
 * together, and the totals are read after the joins.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "drosk/concurrency/AtomicGrowArray.h"

namespace drosk {
namespace {

struct Tracked {
  static inline std::atomic<int> live{0};
  std::atomic<std::size_t> value{0};
  Tracked() { live.fetch_add(1); }
  ~Tracked() { live.fetch_sub(1); }
};

TEST(AtomicGrowArrayConcurrent, RacingGrowersPublishOneBlockAndKeepOneElementPerIndex) {
  for (int round = 0; round < 200; ++round) {
    Tracked::live = 0;
    {
      atomic_grow_array<Tracked> array;
      // Size 8 puts index 9 just past the end, so whichever thread gets there first has to grow
      // the array to 16.
      array.at(7);
      ASSERT_EQ(array.size(), 8u);
      Tracked* seen[2] = {};
      std::barrier start(2);
      std::vector<std::thread> threads;
      for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
          start.arrive_and_wait();
          seen[t] = &array.at(9);
        });
      for (auto& t : threads) t.join();
      EXPECT_EQ(seen[0], seen[1]);
      EXPECT_EQ(array.size(), 16u);
      EXPECT_EQ(Tracked::live.load(), 16);  // the losing builder destroyed its elements
    }
    ASSERT_EQ(Tracked::live.load(), 0);
  }
}

TEST(AtomicGrowArrayConcurrent, ReadersSeeStableElementsWhileOthersGrow) {
  constexpr std::size_t kIndexes = 4096;
  constexpr int kThreads = 6;
  Tracked::live = 0;
  {
    atomic_grow_array<Tracked> array;
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        // Each thread claims the indices congruent to t and writes them;
        // it reads the others' indices, which must stay where they are.
        std::vector<Tracked*> mine;
        for (std::size_t i = std::size_t(t); i < kIndexes; i += kThreads) {
          auto& e = array.at(i);
          e.value.store(i + 1, std::memory_order_release);
          mine.push_back(&e);
          // Taking the remainder by i + 1 keeps the index within 0 to i, so this read asks for
          // nothing beyond what at(i) provided: i = 10 gives 79190 % 11 = 1.
          const std::size_t other = (i * 7919) % (i + 1);
          const auto v = array.at(other).value.load(std::memory_order_acquire);
          // 0 is accepted because the owner of that index may not have stored yet.
          ASSERT_TRUE(v == 0 || v == other + 1);
        }
        std::size_t k = 0;
        for (std::size_t i = std::size_t(t); i < kIndexes; i += kThreads) ASSERT_EQ(&array.at(i), mine[k++]);
      });
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < kIndexes; ++i) ASSERT_EQ(array.at(i).value.load(), i + 1);
    EXPECT_EQ(array.size(), kIndexes);
    EXPECT_EQ(Tracked::live.load(), int(kIndexes));
  }
  EXPECT_EQ(Tracked::live.load(), 0);
}

}  // namespace
}  // namespace drosk
