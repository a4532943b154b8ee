// The process-wide table of static objects never enters the C allocator:
// every allocator call of the process is counted while new pairs are
// recorded and looked up, through enough pairs that the table's slot array
// grows several times (small and large slot arrays both).
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <set>
#include <utility>

#include "counting_allocator.h"
#include "drosk/detail/TypeKeyedStaticInstances.h"

namespace drosk::detail {
namespace {

#ifndef QLIX_TEST_ALLOCATOR_OWNED
template <int I>
struct Pair {};
// The objects are statics of their own, so making one allocates nothing.
template <int I>
void* makeStatic() {
  static char object;
  return &object;
}

template <int... I>
std::array<void*, sizeof...(I)> createAll(std::integer_sequence<int, I...>) {
  return {&TypeKeyedStaticInstances::create<char, Pair<I>, &makeStatic<I>>()...};
}
template <int... I>
bool allFound(std::integer_sequence<int, I...>) {
  return ((TypeKeyedStaticInstances::get_existing<char, Pair<I>, &makeStatic<I>>() == makeStatic<I>()) && ...);
}

// 700 pairs: the slot array passes 512 entries (4 KiB, the size from which
// the allocator maps a piece of its own) on the way.
constexpr auto kPairs = std::make_integer_sequence<int, 700>();
#endif

TEST(StaticInstancesAllocTest, RecordingAndFindingPairsNeverCallsTheAllocator) {
#ifdef QLIX_TEST_ALLOCATOR_OWNED
  GTEST_SKIP() << "the sanitizer's runtime owns the allocator";
#else
  counting_allocator::calls = 0;
  counting_allocator::counting = true;
  const auto made = createAll(kPairs);
  const bool found = allFound(kPairs);
  counting_allocator::counting = false;
  EXPECT_EQ(counting_allocator::calls, 0u);
  EXPECT_EQ(std::set<void*>(made.begin(), made.end()).size(), made.size());
  EXPECT_TRUE(found);
#endif
}

}  // namespace
}  // namespace drosk::detail
