// A forged length or count never sizes an allocation: the largest single
// allocation while decoding stays a small multiple of the input.
#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include <tarn/protocol/BinaryProtocol.h>
#include <tarn/protocol/CompactProtocol.h>

#include "WireTestUtil.h"

// The replaced operators allocate with malloc, so free is the matching
// release here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {
std::atomic<std::size_t> gLargest{0};
std::atomic<bool> gWatching{false};
}  // namespace

void* operator new(std::size_t n) {
  if (gWatching.load(std::memory_order_relaxed)) {
    std::size_t seen = gLargest.load(std::memory_order_relaxed);
    while (n > seen && !gLargest.compare_exchange_weak(seen, n)) {
    }
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tarn::testing {
namespace {

struct Forged {
  const char* what;
  const char* hex;
};

template <class Reader>
void checkForged(std::initializer_list<Forged> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = bytesOfHex(c.hex);
    for (const auto& pieces : splitsOf(bytes)) {
      auto chain = chainOf(pieces);
      gLargest = 0;
      gWatching = true;
      std::size_t consumed;
      EXPECT_ANY_THROW(decodeStruct<Reader>(*chain, consumed));
      gWatching = false;
      EXPECT_LT(gLargest.load(), std::size_t(4096));
    }
  }
}

TEST(ForgedLengths, CompactAllocatesNothingLarge) {
  checkForged<CompactWireReader>({
      // field 1 binary of 2,147,483,647 bytes (varint ff ff ff ff 07) with 2 present
      {"2 GiB string", "18 ff ff ff ff 07 61 62"},
      {"2 GiB list of i64", "19 f6 ff ff ff ff 07 02"},
      {"2 GiB map", "1b ff ff ff ff 07 88 01 61"},
  });
}

TEST(ForgedLengths, BinaryAllocatesNothingLarge) {
  checkForged<BinaryWireReader>({
      {"2 GiB string", "0b 0001 7fffffff 6162"},
      {"2 GiB list of strings", "0f 0001 0b 7fffffff 00000001 61"},
      {"2 GiB map", "0d 0001 08 08 7fffffff 00000001"},
  });
}

}  // namespace
}  // namespace tarn::testing
