/*
 * Checks how atomic_grow_array sizes itself, keeps addresses stable, destroys its elements and
 * survives a throwing constructor, then how ThreadEntrySet keeps its element vector and lookup
 * index in step while growing and shrinking. The element types count themselves in static members,
 * so a test must reset those before it builds an array; CountedTest does so in SetUp. Array scopes
 * close before the final counts are read.
 */
#include "drosk/concurrency/AtomicGrowArray.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace drosk {
namespace {

// Counts live elements and records the order of destruction.
struct Counted {
  static inline int live = 0;
  static inline int made = 0;
  // Null switches recording off. A vector set here has to outlive the array whose elements report
  // to it.
  static inline std::vector<int>* destroyed = nullptr;
  int serial;
  Counted() : serial(made++) { ++live; }
  ~Counted() {
    --live;
    if (destroyed) destroyed->push_back(serial);
  }
};

struct CountedTest : ::testing::Test {
  // The counters are static and outlive a test, and destroyed may still point at a vector local to
  // the previous one.
  void SetUp() override {
    Counted::live = 0;
    Counted::made = 0;
    Counted::destroyed = nullptr;
  }
};

TEST_F(CountedTest, GrowsToPowersOfTwoAndKeepsElementsInPlace) {
  atomic_grow_array<Counted> array;
  EXPECT_EQ(array.size(), 0u);
  Counted* first = &array.at(0);
  EXPECT_EQ(array.size(), 1u);
  EXPECT_EQ(Counted::live, 1);
  array.at(5);
  EXPECT_EQ(array.size(), 8u);
  EXPECT_EQ(&array.at(0), first);  // the new block points at the old element
  EXPECT_EQ(Counted::live, 8);
  struct Case {
    std::size_t index, size;
  };
  // An index inside the present size changes nothing, and one past it grows to the next power of
  // two that holds it: 8 takes 8 to 16, 9 then fits, and 100 goes from 32 straight to 128.
  for (const Case& c : {Case{7, 8}, Case{8, 16}, Case{9, 16}, Case{16, 32}, Case{100, 128}}) {
    SCOPED_TRACE(c.index);
    array.at(c.index);
    EXPECT_EQ(array.size(), c.size);
    EXPECT_EQ(Counted::live, int(c.size));
  }
  EXPECT_EQ(&array.at(0), first);
  // Serial equal to index shows that blocks are built in index order with no element made twice.
  for (std::size_t i = 0; i < 128; ++i) EXPECT_EQ(array[i].serial, int(i));
}

TEST_F(CountedTest, DestructionFreesEveryElementOnceNewestFirst) {
  std::vector<int> order;
  {
    atomic_grow_array<Counted> array;
    array.at(0);
    array.at(3);
    Counted::destroyed = &order;
  }
  EXPECT_EQ(Counted::live, 0);
  // The newest block (elements 1..3) goes first, newest element first.
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1, 0}));
}

TEST(AtomicGrowArray, ElementsHonourTheirAlignment) {
  struct alignas(64) Record {
    char bytes[64];
  };
  atomic_grow_array<Record> records;
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&records.at(i)) % 64, 0u);
  atomic_grow_array<int> ints;
  for (std::size_t i = 0; i < 9; ++i) ints.at(i) = int(i);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&ints.at(8)) % 16, 0u);  // each block's own storage
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(ints.at(i), int(i));
}

// A constructor failing part-way through a block publishes nothing and
// destroys what the block had built.
struct Fragile {
  static inline int live = 0;
  static inline int failAt = -1;
  Fragile() {
    // The check precedes the increment, so a failed construction, for which no destructor runs, is
    // not counted.
    if (live == failAt) throw std::runtime_error("no");
    ++live;
  }
  ~Fragile() { --live; }
};

TEST(AtomicGrowArray, ThrowingElementLeavesTheArrayAsItWas) {
  Fragile::live = 0;
  // With two elements live, growing to 8 builds elements 2, 3 and 4, reaches a count of 5 and
  // throws at element 5. Those three are destroyed again, which brings the count back to 2.
  Fragile::failAt = 5;
  {
    atomic_grow_array<Fragile> array;
    Fragile* first = &array.at(1);
    EXPECT_THROW(array.at(6), std::runtime_error);
    EXPECT_EQ(array.size(), 2u);
    EXPECT_EQ(Fragile::live, 2);
    Fragile::failAt = -1;
    array.at(6);
    EXPECT_EQ(&array.at(1), first);
    EXPECT_EQ(Fragile::live, 8);
  }
  EXPECT_EQ(Fragile::live, 0);
}

}  // namespace
}  // namespace drosk

#include "drosk/concurrency/ThreadLocal.h"

namespace drosk::threadlocal_detail {
namespace {

// Distinct entry addresses; the set never dereferences them.
struct Entries {
  // Sized once and not resized, so the addresses handed out stay valid and distinct.
  std::vector<ThreadEntry> storage = std::vector<ThreadEntry>(300);
  ThreadEntry* operator[](std::size_t i) { return &storage[i]; }
};

void expectConsistent(const ThreadEntrySet& set) {
  for (std::size_t i = 0; i < set.size(); ++i) ASSERT_EQ(set.getIndexFor(set.elements()[i].thread), std::ptrdiff_t(i));
}

TEST(ThreadEntrySetTest, IndexGrowsInSteps) {
  Entries e;
  ThreadEntrySet set;
  EXPECT_EQ(set.indexCapacity(), 0u);
  std::vector<std::size_t> capacities;
  for (std::size_t i = 0; i < 200; ++i) {
    ASSERT_TRUE(set.insert(e[i]));
    if (capacities.empty() || capacities.back() != set.indexCapacity()) capacities.push_back(set.indexCapacity());
  }
  EXPECT_EQ(capacities, (std::vector<std::size_t>{2, 6, 14, 24, 48, 96, 192, 384}));
  expectConsistent(set);
}

TEST(ThreadEntrySetTest, InsertLookupAndSwapErase) {
  Entries e;
  ThreadEntrySet set;
  EXPECT_EQ(set.getIndexFor(e[0]), -1);
  EXPECT_EQ(set.getPtrForThread(e[0]), nullptr);
  int value = 0;
  ElementWrapper w;
  w.value = &value;
  EXPECT_TRUE(set.insert(ThreadEntrySet::Element{w, e[0]}));
  EXPECT_FALSE(set.insert(e[0]));  // a second insert keeps one element
  EXPECT_EQ(set.size(), 1u);
  EXPECT_EQ(set.getPtrForThread(e[0]), &value);
  for (std::size_t i = 1; i < 5; ++i) set.insert(e[i]);

  // Erasing from the middle moves the last element into the hole.
  const auto removed = set.erase(e[1]);
  EXPECT_EQ(removed.thread, e[1]);
  // Five elements sat at 0 to 4; e[4] was last and takes the freed position 1.
  EXPECT_EQ(set.getIndexFor(e[4]), 1);
  EXPECT_FALSE(set.contains(e[1]));
  expectConsistent(set);

  // An absent thread: an all-zero element, nothing changes.
  const auto absent = set.erase(e[7]);
  EXPECT_EQ(absent.thread, nullptr);
  EXPECT_EQ(absent.copy.value, nullptr);
  EXPECT_EQ(absent.copy.deleterWord, 0u);
  EXPECT_EQ(set.size(), 4u);

  const auto first = set.erase(e[0]);
  EXPECT_EQ(first.copy.value, &value);
  expectConsistent(set);
}

TEST(ThreadEntrySetTest, RemovalCompressesShrunkSets) {
  Entries e;
  {
    // A cleared set keeps its vector; erasing its only thread frees it.
    ThreadEntrySet set;
    for (std::size_t i = 0; i < 4; ++i) set.insert(e[i]);
    set.clear();
    set.insert(e[0]);
    ASSERT_GE(set.vectorCapacity(), 4u);
    set.erase(e[0]);
    EXPECT_EQ(set.vectorCapacity(), 0u);
    EXPECT_EQ(set.indexCapacity(), 0u);
  }
  {
    // Removal compresses once the vector is four times too large.
    ThreadEntrySet set;
    for (std::size_t i = 0; i < 32; ++i) set.insert(e[i]);
    ASSERT_EQ(set.vectorCapacity(), 32u);
    // Erases e[31] down to e[9] and leaves 9 elements; 4 * 9 = 36 is still above the capacity of
    // 32. The next erase leaves 8, and 4 * 8 = 32 triggers the compression.
    for (std::size_t i = 32; i > 9; --i) set.erase(e[i - 1]);
    EXPECT_EQ(set.vectorCapacity(), 32u);
    set.erase(e[8]);
    EXPECT_EQ(set.vectorCapacity(), 8u);
    EXPECT_EQ(set.indexCapacity(), 8u);
    expectConsistent(set);
  }
  struct Case {
    std::size_t remaining, indexCapacity;
  };
  // The vector shrinks to the exact count, while the index follows its own capacity steps: 14 fits
  // in 14, 20 needs 24 and 25 already needs 48.
  for (const Case& c : {Case{0, 0}, Case{5, 5}, Case{14, 14}, Case{20, 24}, Case{25, 48}}) {
    SCOPED_TRACE(c.remaining);
    ThreadEntrySet set;
    for (std::size_t i = 0; i < 100; ++i) set.insert(e[i]);
    for (std::size_t i = 100; i > c.remaining; --i) set.erase(e[i - 1]);
    set.compress();
    EXPECT_EQ(set.indexCapacity(), c.indexCapacity);
    EXPECT_EQ(set.vectorCapacity(), c.remaining);
    expectConsistent(set);
  }
}

TEST(ThreadEntrySetTest, ClearKeepsSmallIndexes) {
  Entries e;
  for (std::size_t n : {std::size_t{90}, std::size_t{100}}) {
    SCOPED_TRACE(n);
    ThreadEntrySet set;
    for (std::size_t i = 0; i < n; ++i) set.insert(e[i]);
    const auto before = set.indexCapacity();
    set.clear();
    EXPECT_EQ(set.size(), 0u);
    // An index of up to 96 survives clear for reuse, and a larger one is released.
    EXPECT_EQ(set.indexCapacity(), before <= 96 ? before : 0u);
    // Success here also shows that clear removed the old e[0], since a duplicate insert returns
    // false.
    EXPECT_TRUE(set.insert(e[0]));
  }
}

}  // namespace
}  // namespace drosk::threadlocal_detail
