// The allocators linked without the logger: a misused guard still ends the
// process with its check's text, written straight to standard error.
#include <gtest/gtest.h>

#include "drosk/memory/CoreAllocator.h"

namespace drosk {
namespace {

TEST(CoreAllocatorAloneDeathTest, GuardMisuseWithoutTheLoggerReportsTheCheck) {
  EXPECT_DEATH(detail::stripeMallocFromGuard(8),
               "Check failed: gStripeAllocatorGuard != nullptr StripeAllocator::allocator called without an "
               "active Guard");
  EXPECT_DEATH(
      {
        StripeAllocatorGuard g(2, 1);
        StripeAllocatorGuard h(2, 0);
      },
      "Check failed: gStripeAllocatorGuard == nullptr StripeAllocator::Guard cannot be used recursively");
}

TEST(CoreAllocatorAlone, GuardedAllocationsWork) {
  StripeAllocatorGuard g(1, 0);
  void* p = detail::stripeMallocFromGuard(24);
  ASSERT_NE(p, nullptr);
  stripeFree(p);
}

}  // namespace
}  // namespace drosk
