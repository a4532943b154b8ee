// A forged container count in a value or a mask never sizes an
// allocation: it fails on the bytes left before anything is reserved.
#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>

#include <gtest/gtest.h>

#include <tarn/idl/ProtocolMask.h>
#include <tarn/idl/detail/ProtocolValue.h>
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

template <class Reader, class T>
void checkForged(const char* hex) {
  SCOPED_TRACE(hex);
  const std::string bytes = bytesOfHex(hex);
  for (const auto& pieces : splitsOf(bytes)) {
    auto chain = chainOf(pieces);
    Reader r;
    r.setInput(chain.get());
    T value;
    gLargest = 0;
    gWatching = true;
    EXPECT_ANY_THROW(value.readUncounted(r));
    gWatching = false;
    EXPECT_LT(gLargest.load(), std::size_t(4096));
  }
}

using protocol::MaskedData;
using protocol::detail::ValueWrapper;

TEST(ValueAllocation, ForgedCountsReserveNothing) {
  // Counts of 2^31 - 1 (varint ff ff ff ff 07) before a few bytes: a list,
  // a set, a map, object members; mask fields and values.
  checkForged<CompactWireReader, ValueWrapper>("e9 fc ff ff ff ff 07 00 00");
  checkForged<CompactWireReader, ValueWrapper>("fa fc ff ff ff ff 07 00 00");
  checkForged<CompactWireReader, ValueWrapper>("0b 20 ff ff ff ff 07 cc 00 00");
  checkForged<CompactWireReader, ValueWrapper>("bc 2b ff ff ff ff 07 4c 06 00 00");
  checkForged<CompactWireReader, MaskedData>("2b ff ff ff ff 07 4c 06 00 00");
  checkForged<CompactWireReader, MaskedData>("3b ff ff ff ff 07 6c 06 00 00");
  checkForged<BinaryWireReader, ValueWrapper>("0f 000e 0c 7fffffff 00 00");
  checkForged<BinaryWireReader, ValueWrapper>("0d 0010 0c 0c 7fffffff 00 00 00");
  checkForged<BinaryWireReader, MaskedData>("0d 0003 0a 0c 7fffffff 00");
}

}  // namespace
}  // namespace tarn::testing
