// Fiber stacks. With guard pages, stacks come from a cache: one mapping of
// 100 equal slots, each with inaccessible guard pages at its low end, so
// an overflowing fiber faults instead of overwriting memory. Stacks the
// cache cannot serve are mapped one by one, also with a guard page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "drosk/synchronization/SpinLock.h"
#include "drosk/synchronization/ForkAwareMutex.h"

namespace drosk::fibers {

class StackCache {
 public:
  static constexpr std::size_t kNumGuarded = 100;

  StackCache(std::size_t stackSize, std::size_t guardPagesPerStack);
  ~StackCache();
  StackCache(const StackCache&) = delete;
  StackCache& operator=(const StackCache&) = delete;

  // The lowest byte of a stack of `size` bytes, or null.
  unsigned char* borrow(std::size_t size);
  bool giveBack(unsigned char* limit, std::size_t size);

  static std::size_t pagesize();
  static std::size_t allocSize(std::size_t size, std::size_t guardPages);

 private:
  ShortForkAwareMutex lock_;  // held over a few steps of the free list; a fork takes it
  unsigned char* storage_ = nullptr;
  std::size_t allocSize_;
  std::size_t guardPagesPerStack_;
  std::vector<std::pair<unsigned char*, bool>> freeList_;
};

class StackCacheEntry {
 public:
  StackCacheEntry(std::size_t stackSize, std::size_t guardPages) : cache_(stackSize, guardPages) {}
  ~StackCacheEntry();
  StackCache& cache() noexcept { return cache_; }

 private:
  StackCache cache_;
};

class CacheManager {
 public:
  static constexpr std::size_t kMaxInUse = 100;
  static CacheManager& instance();
  // Null when 100 caches are in use.
  std::unique_ptr<StackCacheEntry> getStackCache(std::size_t stackSize, std::size_t guardPages);
  void giveBack() noexcept { inUse_.fetch_sub(1, std::memory_order_acq_rel); }
  std::size_t inUse() const noexcept { return inUse_.load(); }

 private:
  std::atomic<std::size_t> inUse_{0};
};

class GuardPageAllocator {
 public:
  explicit GuardPageAllocator(std::size_t guardPagesPerStack);
  ~GuardPageAllocator();
  GuardPageAllocator(const GuardPageAllocator&) = delete;
  GuardPageAllocator& operator=(const GuardPageAllocator&) = delete;

  unsigned char* allocate(std::size_t size);
  void deallocate(unsigned char* limit, std::size_t size);
  bool usesCache() const noexcept { return cacheEntry_ != nullptr; }

 private:
  std::unique_ptr<StackCacheEntry> cacheEntry_;
  std::size_t guardPagesPerStack_;
};

// The SIGSEGV handler that names fiber stack overflows. It is installed
// while at least one fiber manager exists and removed with the last one.
void acquireGuardPageSignalHandler();
void releaseGuardPageSignalHandler() noexcept;
// Whether the address lies in a protected guard area (signal-safe).
bool isInGuardPage(const void* address) noexcept;

}  // namespace drosk::fibers
