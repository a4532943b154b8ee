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
  static inline std::vector<int>* destroyed = nullptr;
  int serial;
  Counted() : serial(made++) { ++live; }
  ~Counted() {
    --live;
    if (destroyed) destroyed->push_back(serial);
  }
};

struct CountedTest : ::testing::Test {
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
  for (const Case& c : {Case{7, 8}, Case{8, 16}, Case{9, 16}, Case{16, 32}, Case{100, 128}}) {
    SCOPED_TRACE(c.index);
    array.at(c.index);
    EXPECT_EQ(array.size(), c.size);
    EXPECT_EQ(Counted::live, int(c.size));
  }
  EXPECT_EQ(&array.at(0), first);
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
    if (live == failAt) throw std::runtime_error("no");
    ++live;
  }
  ~Fragile() { --live; }
};

TEST(AtomicGrowArray, ThrowingElementLeavesTheArrayAsItWas) {
  Fragile::live = 0;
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
