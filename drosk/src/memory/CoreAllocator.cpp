/*
 * Allocates memory by stripe: requests up to 64 bytes are cut from 4096-byte blocks owned by a
 * size class in the stripe's arena, larger ones come from posix_memalign at 128-byte alignment.
 * The address alone tells stripeFree which kind it holds, as small pieces are kept off multiples
 * of 128. A small piece leads back to its allocator through the pointer at the start of its block,
 * so a thread on another stripe can free it. StripeAllocatorGuard sets the calling thread's stripe
 * for stripeMallocFromGuard.
 */
#include "drosk/memory/CoreAllocator.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "drosk/Diagnostics.h"
#include "drosk/synchronization/ForkAwareMutex.h"
#include "drosk/system/CacheLocality.h"

namespace drosk {

namespace {

constexpr std::size_t kBlockSize = 4096;
constexpr std::size_t kLargeAlign = 128;

struct SizeClassAllocator {
  ShortForkAwareMutex mutex;  // held over a few steps of its lists; a fork takes it
  char* bump = nullptr;
  char* end = nullptr;
  // Freed pieces, last freed first. Each holds the next one's address in its own first bytes, so
  // no class may be smaller than a pointer.
  void* freeList = nullptr;
  std::size_t size = 0;
  std::vector<void*> blocks;

  void* allocate() {
    std::lock_guard lock(mutex);
    if (freeList) {
      void* p = freeList;
      freeList = *static_cast<void**>(p);
      return p;
    }
    if (bump) {
      // Steps over a multiple of 128, which stripeFree would take for a large allocation. With
      // size 8, the piece at offset 120 is followed by one at 136; sizes 32 and 64 start at 16 and
      // never land on a multiple.
      if (reinterpret_cast<std::uintptr_t>(bump) % kLargeAlign == 0) bump += std::min<std::size_t>(size, 16);
      if (bump + size <= end) {
        void* p = bump;
        bump += size;
        return p;
      }
    }
    void* block = nullptr;
    const int err = posix_memalign(&block, kBlockSize, kBlockSize);
    errno = err;
    if (err != 0 || !block) {
      bump = nullptr;
      throw std::bad_alloc();
    }
    blocks.push_back(block);  // may throw; the block is then lost, not handed out twice
    *static_cast<SizeClassAllocator**>(block) = this;
    char* p = static_cast<char*>(block) + std::min<std::size_t>(size, 16);
    bump = p + size;
    end = static_cast<char*>(block) + kBlockSize;
    return p;
  }

  void free(void* p) noexcept {
    std::lock_guard lock(mutex);
    *static_cast<void**>(p) = freeList;
    freeList = p;
  }
};

struct Arena {
  SizeClassAllocator classes[4];
  Arena() {
    for (std::size_t i = 0; i < 4; ++i) classes[i].size = std::size_t{8} << i;
  }
};

// Made by the first allocation, without a static's guard: a thread paused
// inside the first construction leaves a forked child nothing to wait on
// (the child makes its own).
std::atomic<Arena*> gArenas{nullptr};

Arena& arena(std::size_t index) {
  auto* arenas = gArenas.load(std::memory_order_acquire);
  if (arenas == nullptr) {
    auto* fresh = new Arena[CpuStripeSelectorBase::kMaxCpus];
    // Threads may race to build the array: one exchange wins, and a loser finds the winner's
    // pointer in arenas and deletes its own array.
    if (gArenas.compare_exchange_strong(arenas, fresh, std::memory_order_acq_rel)) arenas = fresh;
    else delete[] fresh;
  }
  return arenas[index];
}

thread_local StripeAllocatorGuard* gStripeAllocatorGuard = nullptr;

std::atomic<detail::GuardMisuseReporter> gGuardMisuseReporter{nullptr};

// A misused guard is a programming error: one FATAL record, which ends the
// process.
[[noreturn]] void guardMisuse(const char* text) noexcept {
  if (auto reporter = gGuardMisuseReporter.load(std::memory_order_acquire)) {
    reporter(__FILE__, __LINE__, __func__, text);
    std::abort();  // reached only when the record could not be written
  }
  DROSK_SAFE_FATAL(text);
}

}  // namespace

void* stripeMalloc(std::size_t size, std::size_t numStripes, std::size_t stripe) {
  DROSK_SAFE_CHECK(stripe < numStripes, "stripe ", stripe, " out of ", numStripes);
  if (size > 64) {
    if (size > SIZE_MAX - kLargeAlign) throw std::bad_alloc();
    void* p = nullptr;
    // 65 becomes 128 and 129 becomes 256; the check above keeps the addition from wrapping.
    const std::size_t rounded = (size + kLargeAlign - 1) / kLargeAlign * kLargeAlign;
    const int err = posix_memalign(&p, kLargeAlign, rounded);
    errno = err;
    if (err != 0 || !p) throw std::bad_alloc();
    return p;
  }
  const std::size_t cpus = std::min(CpuCacheTopology::system().cpuCount, CpuStripeSelectorBase::kMaxCpus);
  // Spreads the stripes over the arenas: with 8 CPUs, stripe 3 of 4 gets arena 6; with 2 CPUs,
  // stripes 0 and 1 of 4 share arena 0.
  const std::size_t index = stripe * cpus / numStripes;
  const std::size_t sizeClass = size <= 8 ? 0 : size <= 16 ? 1 : size <= 32 ? 2 : 3;
  return arena(index).classes[sizeClass].allocate();
}

void stripeFree(void* p) noexcept {
  if (!p) return;
  if (reinterpret_cast<std::uintptr_t>(p) % kLargeAlign == 0) {
    std::free(p);
    return;
  }
  // Blocks are aligned to their own size, so clearing the low 12 bits gives the start of the
  // block.
  auto* block = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) & ~(kBlockSize - 1));
  (*static_cast<SizeClassAllocator**>(block))->free(p);
}

StripeAllocatorGuard::StripeAllocatorGuard(std::size_t n, std::size_t s) noexcept
    : numStripes(n), stripe(s) {
  if (gStripeAllocatorGuard != nullptr)
    guardMisuse("Check failed: gStripeAllocatorGuard == nullptr StripeAllocator::Guard cannot be used recursively");
  gStripeAllocatorGuard = this;
}

StripeAllocatorGuard::~StripeAllocatorGuard() { gStripeAllocatorGuard = nullptr; }

namespace detail {
void* stripeMallocFromGuard(std::size_t size) {
  if (gStripeAllocatorGuard == nullptr)
    guardMisuse("Check failed: gStripeAllocatorGuard != nullptr StripeAllocator::allocator called without an active Guard");
  // The stripe's range is checked inside this call; the guard only carries the two numbers.
  return stripeMalloc(size, gStripeAllocatorGuard->numStripes, gStripeAllocatorGuard->stripe);
}

void setGuardMisuseReporter(GuardMisuseReporter reporter) noexcept {
  gGuardMisuseReporter.store(reporter, std::memory_order_release);
}
}  // namespace detail

}  // namespace drosk
