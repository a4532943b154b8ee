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

#include "drosk/detail/TypeKeyedStaticInstances.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define STATIC_INSTANCES_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define STATIC_INSTANCES_TEST_SANITIZED 1
#endif
#endif

#ifndef STATIC_INSTANCES_TEST_SANITIZED
namespace {
// Counting is on only inside a measured stretch; the test is
// single-threaded while it is.
bool g_counting = false;
std::size_t g_calls = 0;
}  // namespace

// The process's C allocator, counted (operator new reaches it too).
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
void* malloc(std::size_t n) {
  if (g_counting) ++g_calls;
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t m) {
  if (g_counting) ++g_calls;
  return __libc_calloc(n, m);
}
void* realloc(void* p, std::size_t n) {
  if (g_counting) ++g_calls;
  return __libc_realloc(p, n);
}
void* aligned_alloc(std::size_t a, std::size_t n) {
  if (g_counting) ++g_calls;
  return __libc_memalign(a, n);
}
int posix_memalign(void** out, std::size_t a, std::size_t n) {
  if (g_counting) ++g_calls;
  *out = __libc_memalign(a, n);
  return *out == nullptr ? 12 : 0;
}
void free(void* p) { __libc_free(p); }
}
#endif

namespace drosk::detail {
namespace {

#ifndef STATIC_INSTANCES_TEST_SANITIZED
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
#ifdef STATIC_INSTANCES_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizer's runtime owns the allocator";
#else
  g_calls = 0;
  g_counting = true;
  const auto made = createAll(kPairs);
  const bool found = allFound(kPairs);
  g_counting = false;
  EXPECT_EQ(g_calls, 0u);
  EXPECT_EQ(std::set<void*>(made.begin(), made.end()).size(), made.size());
  EXPECT_TRUE(found);
#endif
}

}  // namespace
}  // namespace drosk::detail
