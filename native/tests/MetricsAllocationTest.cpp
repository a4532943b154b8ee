// What decoding allocates and keeps, watched through the global operator
// new: the device chooses names of up to maxNameBytes, and neither the
// bytes a chunk makes the decoder copy nor the bytes its tables hold may
// grow with them beyond the bounds.
#include "TessarineNative/metrics/MetricsDecoding.h"

#include "MetricsTestUtil.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

// The replaced operators allocate with malloc, so free is the matching
// release here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {
std::atomic<bool> gWatching{false};
std::atomic<std::size_t> gAllocated{0};  // bytes asked for while watching
std::atomic<std::ptrdiff_t> gHeld{0};    // allocated minus freed while watching
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  if (gWatching.load(std::memory_order_relaxed)) {
    gAllocated += n;
    gHeld += static_cast<std::ptrdiff_t>(malloc_usable_size(p));
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p && gWatching.load(std::memory_order_relaxed)) gHeld -= static_cast<std::ptrdiff_t>(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace tessarine {
namespace {

using testing::bytesField;
using testing::varintField;

std::string processTrack(std::uint64_t uuid, const std::string& name) {
  return bytesField(1, bytesField(60, varintField(1, uuid) + bytesField(3, bytesField(6, name))));
}
std::string counterTrack(std::uint64_t uuid, std::uint64_t parent, const std::string& name) {
  return bytesField(1, bytesField(60, varintField(1, uuid) + varintField(5, parent) + bytesField(2, name) +
                                          bytesField(8, "")));
}
std::string sample(std::uint64_t uuid, std::uint64_t time) {
  return bytesField(1, varintField(8, time) + bytesField(11, varintField(9, 4) + varintField(11, uuid) +
                                                               varintField(30, time)));
}

struct Watched {
  std::size_t allocated;
  std::ptrdiff_t held;
  std::size_t samples;
};

// Decodes chunk into context, counting what it allocates and keeps.
Watched watchDecode(MetricsDecodingContext& context, const std::string& chunk) {
  std::size_t samples = 0;
  const MetricsCallback count = [&](std::chrono::nanoseconds, const std::string&, const std::string&, double) {
    ++samples;
  };
  gAllocated = 0;
  gHeld = 0;
  gWatching = true;
  decodeMetrics(context, chunk, std::chrono::nanoseconds(0), count);
  gWatching = false;
  return {gAllocated.load(), gHeld.load(), samples};
}

// A counter track described again before each of its samples, under the
// names it has or alternately under two parents: after the first of each,
// a registration and a sample copy no name, whatever the names' length.
TEST(MetricsAllocationTest, ATrackRegisteredAgainCopiesNoNames) {
  constexpr std::uint64_t kPairs = 1000;
  constexpr std::size_t kLength = 4096;
  const std::string first(kLength, 'p'), second(kLength, 'q'), counter(kLength, 'c');
  struct Case {
    const char* name;
    bool alternate;  // between the parents 1 and 2, else always 1
  } cases[] = {{"under the same names", false}, {"alternately under two parents", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string chunk = processTrack(1, first) + processTrack(2, second);
    for (std::uint64_t i = 1; i <= kPairs; ++i) {
      chunk += counterTrack(10, c.alternate && i % 2 == 0 ? 2 : 1, counter) + sample(10, i);
    }
    MetricsDecodingContext context;
    const Watched w = watchDecode(context, chunk);
    EXPECT_EQ(w.samples, kPairs);
    // The three names once, and the tables' nodes and buckets.
    EXPECT_LT(w.allocated, 3 * kLength + (64u << 10));
  }
}

// Process and counter tracks, each with a long name of its own and a
// sample: the tables hold the names up to their byte budget and a node for
// each entry, not a copy of every name for every track and pair.
TEST(MetricsAllocationTest, TheTablesHoldABoundedNumberOfBytes) {
  constexpr std::uint64_t kTracks = 1500;
  constexpr std::size_t kLength = 4096;
  auto named = [&](char tag, std::uint64_t i) {
    std::string name = tag + std::to_string(i);
    name.resize(kLength, '.');
    return name;
  };
  std::string chunk;
  for (std::uint64_t i = 0; i < kTracks; ++i) {
    chunk += processTrack(2 * i + 1, named('p', i)) + counterTrack(2 * i + 2, 2 * i + 1, named('c', i));
  }
  for (std::uint64_t i = 0; i < kTracks; ++i) chunk += sample(2 * i + 2, 1);
  // A counter under names already kept, once the budget is spent.
  chunk += counterTrack(100'000, 1, named('c', 0)) + sample(100'000, 2);
  MetricsDecodingContext context;
  ASSERT_LE(chunk.size(), context.limits.maxChunkBytes);
  const Watched w = watchDecode(context, chunk);
  EXPECT_LE(context.nameTableBytes, context.limits.maxNameTableBytes);
  EXPECT_LT(w.held, static_cast<std::ptrdiff_t>(context.limits.maxNameTableBytes + (1u << 20)));
  // Some of the tracks, not all: the rest found the budget spent.
  EXPECT_GT(w.samples, 1u);
  EXPECT_LT(w.samples, kTracks);
  EXPECT_EQ(context.tracks.count(100'000), 1u);
}

}  // namespace
}  // namespace tessarine
