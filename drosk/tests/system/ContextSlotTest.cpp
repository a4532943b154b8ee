/*
 * Checks the registry that numbers names, the two-part reference count of ContextEntry, the
 * per-thread blocks of process-wide ids and the single-writer table. Names and ids live as long as
 * the process, so the expected first numbers hold only if nothing has drawn from them before these
 * tests, run in their written order. The table tests mostly use made-up pointers, which are stored
 * and compared but not followed, and one lets a reader thread search while the test thread writes.
 */
#include "drosk/concurrency/ContextSlotId.h"

#include <shared_mutex>
#include <string>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>

#include "drosk/concurrency/container/FixedSingleWriterTable.h"

namespace drosk {
namespace {

TEST(ContextSlotId, IdsPerNameFromOne) {
  ContextSlotId first("drosk-test-first");
  EXPECT_EQ(first.getTokenId(), 1u);
  ContextSlotId second("drosk-test-second");
  EXPECT_EQ(second.getTokenId(), 2u);
  EXPECT_EQ(ContextSlotId("drosk-test-first"), first);
  EXPECT_EQ(first.getDebugString(), "drosk-test-first");
  EXPECT_EQ(second.getDebugString(), "drosk-test-second");
  try {
    // fromId() accepts a number that was given to no name; the lookup of its name is what throws.
    ContextSlotId::fromId(1000000).getDebugString();
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Could not find debug string in ContextSlotId");
  }
}

TEST(ContextSlotId, RegistryIsAVectorChunkedMapOfNames) {
  auto& cache = ContextSlotId::getCache();
  static_assert(std::is_same_v<decltype(cache.ids), ChunkedVectorMap<std::string, std::uint32_t>>);
  const ContextSlotId id("drosk-test-registry");
  std::shared_lock lock(cache.mutex);
  const auto* found = get_ptr(cache.ids, std::string("drosk-test-registry"));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, id.getTokenId());
  EXPECT_EQ(cache.ids.size(), std::size_t(id.getTokenId()));  // ids count up from 1, one per name
}

TEST(ContextSlotId, ConcurrentRegistrationGivesOneId) {
  std::vector<std::uint32_t> ids(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 50; ++k) ContextSlotId("drosk-race-" + std::to_string(k));
      ids[i] = ContextSlotId("drosk-race-shared").getTokenId();
    });
  }
  for (auto& t : threads) t.join();
  for (auto id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(ContextSlotId::fromId(ids[0]).getDebugString(), "drosk-race-shared");
}

struct CountingEntry : ContextEntry {
  int* clears;
  int* deletes;
  CountingEntry(int* c, int* d) : clears(c), deletes(d) {}
  ~CountingEntry() override { ++*deletes; }
  void onClear() override { ++*clears; }
};

TEST(ContextEntry, LastClearThenLastDelete) {
  int clears = 0, deletes = 0;
  auto* e = new CountingEntry(&clears, &deletes);
  e->releaseRefClearDeleteSlow();
  EXPECT_EQ(clears, 1);
  EXPECT_EQ(deletes, 1);

  clears = deletes = 0;
  auto* f = new CountingEntry(&clears, &deletes);
  // A new entry holds one clear reference, worth 4096, and one delete reference, worth 1. Dropping
  // the first calls onClear() and leaves 1; dropping the second deletes the entry.
  EXPECT_EQ(f->refWord(), 4097u);
  f->releaseRefClearOnly();
  EXPECT_EQ(clears, 1);
  EXPECT_EQ(deletes, 0);
  EXPECT_EQ(f->refWord(), 1u);
  f->releaseRefDeleteOnly();
  EXPECT_EQ(deletes, 1);
}

TEST(NextProcessUniqueId, BlocksPerThread) {
  EXPECT_EQ(nextProcessUniqueId(), 1u);
  EXPECT_EQ(nextProcessUniqueId(), 2u);
  std::uint64_t other = 0;
  std::thread([&] { other = nextProcessUniqueId(); }).join();
  // Ids come in blocks of 65536 per thread. The main thread holds the block from 0 and starts it
  // at 1, so the next thread begins at 65536.
  EXPECT_EQ(other, 65536u);
  // Exhausting a block moves to a fresh one.
  std::uint64_t last = 0;
  // Ids 1 and 2 are gone, so this ends at 65535, the last of the block. The next block starts at
  // 131072, as the other thread has taken the one before it.
  for (int i = 3; i < 65536; ++i) last = nextProcessUniqueId();
  EXPECT_EQ(last, 65535u);
  EXPECT_EQ(nextProcessUniqueId(), 2u * 65536);
}

// Hashing a key to itself makes slots predictable: with 8 slots, key 3 lands in slot 3 and so does
// key 11.
struct IdentityHash {
  std::size_t operator()(std::uint32_t k) const noexcept { return k; }
};
using TokenTable = FixedSingleWriterTable<std::uint32_t, ContextEntry*, IdentityHash>;
using CountTable = FixedSingleWriterTable<ContextEntry*, int>;

TEST(FixedSingleWriterTable, LayoutAndCapacity) {
  EXPECT_EQ(sizeof(TokenTable::Element), 16u);
  EXPECT_EQ(sizeof(CountTable::Element), 24u);
  EXPECT_EQ(TokenTable(0).capacity(), 1u);
  EXPECT_EQ(TokenTable(5).capacity(), 8u);
  EXPECT_EQ(TokenTable(8).capacity(), 8u);
}

TEST(FixedSingleWriterTable, InsertFindEraseAndTombstoneReuse) {
  TokenTable t(8);
  auto* p = reinterpret_cast<ContextEntry*>(0x1000);
  auto* q = reinterpret_cast<ContextEntry*>(0x2000);
  // writer_find() reports a missing key by returning the capacity, one past the last slot.
  EXPECT_EQ(t.writer_find(3), t.capacity());
  EXPECT_TRUE(t.insert(3, p));
  EXPECT_FALSE(t.insert(3, q));  // present: value unchanged
  ContextEntry* out = nullptr;
  ASSERT_TRUE(t.reader_find(3, &out));
  EXPECT_EQ(out, p);
  EXPECT_TRUE(t.erase(3));
  EXPECT_EQ(t.writer_find(3), t.capacity());
  EXPECT_FALSE(t.reader_find(3, &out));
  EXPECT_TRUE(t.insert(3, q));
  // used() counts erased slots as well, while size() counts live keys. Putting 3 back reuses its
  // tombstone, so both are 1.
  EXPECT_EQ(t.used(), 1u);
  EXPECT_EQ(t.size(), 1u);
  ASSERT_TRUE(t.reader_find(3, &out));
  EXPECT_EQ(out, q);
  // Keys probing past a tombstone still find their place: 11 collides with 3.
  EXPECT_TRUE(t.erase(3));
  EXPECT_TRUE(t.insert(11, p));
  // The tombstone in slot 3 still belongs to key 3, so 11 moves on to slot 4, which makes two
  // slots used.
  EXPECT_EQ(t.writer_find(11), 4u);
  EXPECT_EQ(t.used(), 2u);
}

TEST(FixedSingleWriterTable, CopiesDropTombstonesOnlyWhenFull) {
  TokenTable full(8);
  for (std::uint32_t k = 0; k < 8; ++k) full.insert(k, reinterpret_cast<ContextEntry*>(0x10 * (k + 1)));
  for (std::uint32_t k : {1u, 4u, 6u}) full.erase(k);
  ASSERT_EQ(full.used(), 8u);
  ASSERT_EQ(full.size(), 5u);
  // All 8 slots of the source are used, so the copy is rebuilt from the 5 live keys even at equal
  // capacity.
  TokenTable rebuilt(8, full);
  EXPECT_EQ(rebuilt.used(), 5u);
  EXPECT_EQ(rebuilt.size(), 5u);
  ContextEntry* out = nullptr;
  for (std::uint32_t k = 0; k < 8; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(rebuilt.reader_find(k, &out), k != 1 && k != 4 && k != 6);
  }

  TokenTable sparse(8);
  sparse.insert(1, nullptr);
  sparse.insert(2, nullptr);
  sparse.erase(2);
  TokenTable same(8, sparse);  // bytewise: the tombstone stays
  EXPECT_EQ(same.used(), 2u);
  EXPECT_EQ(same.size(), 1u);
  TokenTable bigger(32, full);
  EXPECT_EQ(bigger.used(), 5u);
  TokenTable empty(4, TokenTable(4));
  EXPECT_EQ(empty.size(), 0u);
}

TEST(FixedSingleWriterTableDeathTest, NoSlotLeftEndsTheProcess) {
  auto fill = [] {
        // Two slots cannot hold three keys, so the third insert ends the process. The addresses in
        // x serve only as distinct keys.
        CountTable t(2);
        int x[3] = {};
        auto* a = reinterpret_cast<ContextEntry*>(&x[0]);
        auto* b = reinterpret_cast<ContextEntry*>(&x[1]);
        auto* c = reinterpret_cast<ContextEntry*>(&x[2]);
        t.insert(a, 1);
        t.insert(b, 2);
        t.insert(c, 3);
  };
  EXPECT_DEATH(fill(), "No available slots");
}

TEST(FixedSingleWriterTable, ReadersRaceTheWriter) {
  // The reader is searching before the first insertion allocates the
  // element array, so it sees the array being published as well as the
  // elements being filled in.
  TokenTable t(1024);
  std::atomic<bool> searching{false};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    ContextEntry* out;
    while (!stop) {
      for (std::uint32_t k = 0; k < 600; ++k) {
        if (t.reader_find(k, &out)) {
          // The value is tied to its key, key 5 giving 6, so a half-published or misplaced element
          // shows up. A key that is absent for the moment is no error.
          EXPECT_EQ(reinterpret_cast<std::uintptr_t>(out), k + 1);
        }
      }
      searching = true;
    }
  });
  while (!searching) std::this_thread::yield();
  for (std::uint32_t k = 0; k < 600; ++k) t.insert(k, reinterpret_cast<ContextEntry*>(std::uintptr_t{k} + 1));
  for (std::uint32_t k = 0; k < 600; k += 2) t.erase(k);
  for (std::uint32_t k = 0; k < 600; k += 2) t.insert(k, reinterpret_cast<ContextEntry*>(std::uintptr_t{k} + 1));
  stop = true;
  reader.join();
  EXPECT_EQ(t.size(), 600u);
}

}  // namespace
}  // namespace drosk
