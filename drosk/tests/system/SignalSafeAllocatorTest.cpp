/*
 * Checks where the allocator places its pieces by comparing addresses, and checks its misuse
 * messages with death tests. Small requests are cut one after another from page-aligned blocks
 * behind a 16-byte header, while large ones get a mapping of their own. The two option numbers are
 * powers of two: the block size first, then the size from which a request counts as large. Copies
 * of the typed allocator share one state, and the last test has many threads draw from one
 * allocator at once.
 */
#include "drosk/memory/SignalSafeAllocator.h"

#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace drosk {
namespace {

// block must be a power of two, so that block - 1 masks the low bits: an address ending in 0x5010
// gives 16 for 4096.
std::uintptr_t offsetIn(const void* p, std::size_t block) {
  return reinterpret_cast<std::uintptr_t>(p) & (block - 1);
}

TEST(SignalSafeAllocator, PiecesComeFromBlocksAfterTheHeader) {
  signal_safe_allocator_base a({16, 12});
  void* p = a.allocate(8, 16);
  void* q = a.allocate(8, 16);
  // Blocks are page-aligned mappings.
  EXPECT_EQ(offsetIn(p, 4096), 16u);
  // The first piece is 8 bytes long, but the alignment of 16 moves the second to offset 32.
  EXPECT_EQ(static_cast<char*>(q) - static_cast<char*>(p), 16);
  void* r = a.allocate(4095, 1);  // below the large size: same block
  EXPECT_EQ(reinterpret_cast<char*>(r), reinterpret_cast<char*>(q) + 8);
  std::memset(r, 0xab, 4095);
  void* big = a.allocate(4096, 8);  // its own mapping, page-aligned
  EXPECT_EQ(offsetIn(big, 4096), 0u);
  std::memset(big, 1, 4096);
  a.deallocate(big, 4096);
  a.deallocate(p, 8);  // small pieces stay until the allocator goes
}

TEST(SignalSafeAllocator, FullBlockStartsANewOneAndItsRestIsNeverUsed) {
  signal_safe_allocator_base a({12, 11});  // 4096-byte blocks
  char* first = static_cast<char*>(a.allocate(2000, 8));
  char* second = static_cast<char*>(a.allocate(2000, 8));
  EXPECT_EQ(second, first + 2000);
  char* third = static_cast<char*>(a.allocate(200, 8));  // 80 bytes left: new block
  EXPECT_EQ(offsetIn(third, 4096), 16u);
  // These 8 bytes would fit in the 80 left over in the first block, yet they land behind third: an
  // abandoned block is not returned to.
  char* fourth = static_cast<char*>(a.allocate(8, 8));
  EXPECT_EQ(fourth, third + 200);
}

TEST(SignalSafeAllocator, EmptyAllocationsShareOneAddress) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // this binary runs threads
  signal_safe_allocator_base a;
  void* p = a.allocate(0, 8);
  // Not even a different alignment changes the shared address. It belongs to size 0 alone, so
  // giving it back with a size of 4 aborts.
  EXPECT_EQ(a.allocate(0, 64), p);
  a.deallocate(p, 0);
  EXPECT_DEATH(a.deallocate(p, 4), "unexpected non-zero size");
  EXPECT_DEATH(signal_safe_allocate(0), "zero-sized");
  EXPECT_DEATH(signal_safe_deallocate(nullptr, 8), "null-pointer");
}

TEST(SignalSafeAllocator, OptionsThatCannotFitABlockStillTerminate) {
  // A large size beyond the block: pieces that would never fit a block get
  // their own mapping instead of mapping blocks forever.
  signal_safe_allocator_base a({12, 20});
  // 4090 is far below the large size of 2^20, but a 4096-byte block has only 4080 bytes behind its
  // header.
  void* p = a.allocate(4090, 8);
  std::memset(p, 0, 4090);
  a.deallocate(p, 4090);
}

TEST(SignalSafeAllocator, CopiesShareTheirBlocks) {
  signal_safe_allocator<int> a;
  int* x = a.allocate(1);
  signal_safe_allocator<int> b(a);
  EXPECT_TRUE(a == b);
  // Allocating through the copy continues right behind the first int, which shows that both cut
  // from the same block.
  EXPECT_EQ(b.allocate(1), x + 1);
  signal_safe_allocator<int> c;
  c = b;
  auto& same = c;
  c = same;  // self-assignment keeps the state
  EXPECT_EQ(c.state(), a.state());
  std::vector<int, signal_safe_allocator<int>> v(a);
  for (int i = 0; i < 1000; ++i) v.push_back(i);
  EXPECT_EQ(v[999], 999);
}

TEST(SignalSafeAllocator, ConcurrentAllocationsNeverOverlap) {
  signal_safe_allocator_base a({12, 10});
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::vector<std::pair<char*, std::size_t>>> pieces(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Sizes run from 1 to 200: i = 6 in thread 3 gives 225 % 200 + 1 = 26. All stay below the
        // large size of 1024, so the threads keep competing for shared blocks.
        const std::size_t n = 1 + (i * 37 + t) % 200;
        auto* p = static_cast<char*>(a.allocate(n, 8));
        // The fill is the thread's number, so a piece overlapping another thread's leaves wrong
        // bytes for the check after the join.
        std::memset(p, t, n);
        pieces[t].emplace_back(p, n);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::pair<char*, std::size_t>> all;
  for (int t = 0; t < kThreads; ++t) {
    for (auto [p, n] : pieces[t]) {
      for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(p[k], static_cast<char>(t));
      all.emplace_back(p, n);
    }
  }
  std::sort(all.begin(), all.end());
  // With the pieces sorted by address, comparing neighbours is enough. This also finds overlaps
  // within one thread, which the fill bytes cannot show.
  for (std::size_t i = 1; i < all.size(); ++i) ASSERT_LE(all[i - 1].first + all[i - 1].second, all[i].first);
}

}  // namespace
}  // namespace drosk
