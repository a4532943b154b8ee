// A small-object allocator with one arena per stripe (see CacheLocality.h),
// so threads on different stripes share neither cache lines nor locks.
//
// Objects of up to 64 bytes come from 4096-byte blocks in four size classes
// (8, 16, 32, 64); the block's first word names its owner, so freeing is a
// mask and a load. Larger requests are 128-aligned heap allocations; no
// small object is ever 128-aligned, which is how stripeFree tells the two
// apart. Blocks are never given back. Thread-safe; a failed allocation
// throws std::bad_alloc.
#pragma once

#include <cstddef>
#include <new>

namespace drosk {

// stripe < numStripes.
void* stripeMalloc(std::size_t size, std::size_t numStripes, std::size_t stripe);
void stripeFree(void* p) noexcept;

// Selects the stripe of allocations made through StripeAllocator on this
// thread. Guards do not nest: a second one on a thread, or an allocation
// without one, ends the process.
class StripeAllocatorGuard {
 public:
  StripeAllocatorGuard(std::size_t numStripes, std::size_t stripe) noexcept;
  ~StripeAllocatorGuard();
  StripeAllocatorGuard(const StripeAllocatorGuard&) = delete;
  StripeAllocatorGuard& operator=(const StripeAllocatorGuard&) = delete;

  std::size_t numStripes;
  std::size_t stripe;
};

namespace detail {
void* stripeMallocFromGuard(std::size_t size);

// Writes a misused guard's FATAL record (file, line and function of the
// check, and its text). The logger installs one, so the record goes to the
// logger's handlers; with none installed, the text goes straight to
// standard error. Either way the process ends after the call.
using GuardMisuseReporter = void (*)(const char* file, unsigned line, const char* function,
                                     const char* text) noexcept;
void setGuardMisuseReporter(GuardMisuseReporter reporter) noexcept;
}  // namespace detail

// A standard allocator over the thread's guard.
template <class T>
struct StripeAllocator {
  using value_type = T;
  StripeAllocator() noexcept = default;
  template <class U>
  StripeAllocator(const StripeAllocator<U>&) noexcept {}  // NOLINT: rebinding
  T* allocate(std::size_t n) { return static_cast<T*>(detail::stripeMallocFromGuard(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { stripeFree(p); }
  template <class U>
  bool operator==(const StripeAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace drosk
