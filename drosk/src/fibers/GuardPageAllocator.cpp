/*
 * Hands out fiber stacks cut from anonymous mappings whose lowest pages are made inaccessible, so
 * that running off the end of a stack faults. An allocator first borrows a slot from its own
 * StackCache, which CacheManager grants up to a limit, and otherwise maps a stack by itself;
 * deallocate follows the same two routes back. Both routes record their guard areas in gRanges,
 * which the SIGSEGV handler reads to report an overflow. Acquire and release of that handler are
 * counted and must be paired.
 */
#include "drosk/fibers/GuardPageAllocator.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "../async/AsyncLog.h"
#include "drosk/Diagnostics.h"
#include "drosk/synchronization/ForkAwareMutex.h"
#include "drosk/system/MakeAtLoad.h"

namespace drosk::fibers {

namespace {

[[noreturn]] void fatalWithErrno(const char* check) noexcept {
  const int e = errno;
  async_detail::fatal("drosk/fibers/GuardPageAllocator",
                      std::string("Check failed: ") + check + " : " + std::strerror(e) + " [" + std::to_string(e) + "]");
}

// Guard areas, readable from a signal handler: a fixed table of atomic
// ranges. A range is published by storing its end, then its begin.
constexpr std::size_t kMaxRanges = 16384;
struct Range {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
};
Range gRanges[kMaxRanges];

void addRange(const void* p, std::size_t len) noexcept {
  const auto b = reinterpret_cast<std::uintptr_t>(p);
  for (auto& r : gRanges) {
    // A failed exchange writes the slot's current end into expected, so it must start from 0 again
    // for each slot. Winning the exchange claims the slot while begin is still 0 and readers skip
    // it.
    std::uintptr_t expected = 0;
    if (r.end.compare_exchange_strong(expected, b + len, std::memory_order_acq_rel)) {
      r.begin.store(b, std::memory_order_release);
      return;
    }
  }
  // Table full: the area still faults, only the overflow line is missing.
}

void removeRangesWithin(const void* p, std::size_t len) noexcept {
  const auto lo = reinterpret_cast<std::uintptr_t>(p);
  const auto hi = lo + len;
  for (auto& r : gRanges) {
    const auto b = r.begin.load(std::memory_order_acquire);
    if (b >= lo && b < hi) {
      // begin goes first, so readers skip the slot; clearing end then frees it for addRange, which
      // must not claim a slot whose old begin still shows.
      r.begin.store(0, std::memory_order_release);
      r.end.store(0, std::memory_order_release);
    }
  }
}

}  // namespace

bool isInGuardPage(const void* address) noexcept {
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  for (const auto& r : gRanges) {
    const auto b = r.begin.load(std::memory_order_acquire);
    if (b != 0 && a >= b && a < r.end.load(std::memory_order_acquire)) return true;
  }
  return false;
}

std::size_t StackCache::pagesize() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}
DROSK_MAKE_AT_LOAD(StackCache::pagesize());

// Adds the guard pages and rounds up to whole pages. With 4096-byte pages, size 10000 and one
// guard page, (10000 + 4096 + 4095) / 4096 is 4, giving 16384 bytes.
std::size_t StackCache::allocSize(std::size_t size, std::size_t guardPages) {
  const std::size_t ps = pagesize();
  return ps * ((size + guardPages * ps + ps - 1) / ps);
}

StackCache::StackCache(std::size_t stackSize, std::size_t guardPagesPerStack)
    : allocSize_(allocSize(stackSize, guardPagesPerStack)), guardPagesPerStack_(guardPagesPerStack) {
  void* p = ::mmap(nullptr, allocSize_ * kNumGuarded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) fatalWithErrno("p != (void*)(-1)");
  storage_ = static_cast<unsigned char*>(p);
  freeList_.reserve(kNumGuarded);
  for (std::size_t i = 0; i < kNumGuarded; ++i) freeList_.emplace_back(storage_ + allocSize_ * i, false);
}

unsigned char* StackCache::borrow(std::size_t size) {
  std::lock_guard g(lock_);
  // One cache serves one rounded size; a null return sends the caller to a mapping of its own.
  if (allocSize(size, guardPagesPerStack_) != allocSize_ || freeList_.empty()) return nullptr;
  auto& [slot, isProtected] = freeList_.back();
  // A slot is protected when first borrowed; after that it keeps its guard, and giveBack marks it
  // so.
  if (!isProtected) {
    const std::size_t len = pagesize() * guardPagesPerStack_;
    if (::mprotect(slot, len, PROT_NONE) != 0)
      fatalWithErrno("0 == ::mprotect(p, pagesize() * guardPagesPerStack_, PROT_NONE)");
    addRange(slot, len);
    isProtected = true;
  }
  // The stack sits against the slot's upper end, with the rounding slack between it and the guard:
  // for a 16384-byte slot and size 10000, limit is slot + 6384. slot refers into freeList_, so
  // this has to come before pop_back.
  unsigned char* limit = slot + allocSize_ - size;
  freeList_.pop_back();
  return limit;
}

bool StackCache::giveBack(unsigned char* limit, std::size_t size) {
  std::lock_guard g(lock_);
  if (limit < storage_ || limit >= storage_ + allocSize_ * kNumGuarded) return false;
  // Undoes borrow's arithmetic, slot + 6384 + 10000 - 16384, so size must be the one that was
  // borrowed.
  freeList_.emplace_back(limit + size - allocSize_, true);
  return true;
}

StackCache::~StackCache() {
  // The ranges go before the mapping, or a later mapping at these addresses could be taken for a
  // guard area.
  removeRangesWithin(storage_, allocSize_ * kNumGuarded);
  if (::munmap(storage_, allocSize_ * kNumGuarded) != 0)
    fatalWithErrno("0 == ::munmap(storage_, allocSize_ * kNumGuarded)");
}

StackCacheEntry::~StackCacheEntry() { CacheManager::instance().giveBack(); }

CacheManager& CacheManager::instance() {
  static auto* manager = new CacheManager();  // never destroyed
  return *manager;
}
DROSK_MAKE_AT_LOAD(CacheManager::instance());

std::unique_ptr<StackCacheEntry> CacheManager::getStackCache(std::size_t stackSize, std::size_t guardPages) {
  std::size_t n = inUse_.load(std::memory_order_acquire);
  // A failed exchange reloads n, so the limit is tested again on each attempt.
  do {
    if (n >= kMaxInUse) return nullptr;
  } while (!inUse_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
  return std::make_unique<StackCacheEntry>(stackSize, guardPages);
}

GuardPageAllocator::GuardPageAllocator(std::size_t guardPagesPerStack) : guardPagesPerStack_(guardPagesPerStack) {}

GuardPageAllocator::~GuardPageAllocator() = default;

// A stack the cache cannot serve: its own mapping with one guard page
// below it, so an overflow faults here too instead of corrupting the heap.
unsigned char* GuardPageAllocator::allocate(std::size_t size) {
  // The first size asked for fixes the cache's slot size. If no cache is granted, the next
  // allocate asks again.
  if (guardPagesPerStack_ > 0 && !cacheEntry_)
    cacheEntry_ = CacheManager::instance().getStackCache(size, guardPagesPerStack_);
  if (cacheEntry_)
    if (unsigned char* p = cacheEntry_->cache().borrow(size)) return p;
  const std::size_t ps = StackCache::pagesize();
  const std::size_t total = StackCache::allocSize(size, 1);
  void* m = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  if (::mprotect(m, ps, PROT_NONE) != 0) {
    ::munmap(m, total);
    throw std::bad_alloc();
  }
  addRange(m, ps);
  return static_cast<unsigned char*>(m) + total - size;
}

void GuardPageAllocator::deallocate(unsigned char* limit, std::size_t size) {
  if (cacheEntry_ && cacheEntry_->cache().giveBack(limit, size)) return;
  // Must match the single guard page allocate used for its own mappings, whatever
  // guardPagesPerStack_ is.
  const std::size_t total = StackCache::allocSize(size, 1);
  unsigned char* base = limit + size - total;
  removeRangesWithin(base, StackCache::pagesize());
  ::munmap(base, total);
}

// ---- the overflow handler ----

namespace {

// Install and remove only; never taken in the handler. A fork takes it.
ShortForkAwareMutex gHandlerMutex;
int gHandlerUsers = 0;
struct sigaction gPreviousAction;

void sigsegvHandler(int signum, siginfo_t* info, void*) {
  // Put the previous action back and return: the faulting instruction runs
  // again and the signal is delivered under that action, whatever it is.
  ::sigaction(signum, &gPreviousAction, nullptr);
  if (signum != SIGSEGV) return;
  if (info && isInGuardPage(info->si_addr)) {
    static const char kLine[] = "drosk::fibers Fiber stack overflow detected.\n";
    detail::writeStderr(kLine, sizeof kLine - 1);
  }
}

}  // namespace

void acquireGuardPageSignalHandler() {
  std::lock_guard g(gHandlerMutex);
  // Counted even when nothing gets installed, so that each release still balances.
  if (gHandlerUsers++ > 0) return;
  // A Java virtual machine in the process handles SIGSEGV itself.
  if (::dlsym(RTLD_DEFAULT, "JNI_GetCreatedJavaVMs")) return;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  // An overflowed stack has no room for the handler's frame, so SA_ONSTACK asks for the thread's
  // alternate signal stack.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sa.sa_sigaction = &sigsegvHandler;
  ::sigaction(SIGSEGV, &sa, &gPreviousAction);
}

void releaseGuardPageSignalHandler() noexcept {
  std::lock_guard g(gHandlerMutex);
  if (--gHandlerUsers > 0) return;
  struct sigaction current;
  // Restored only while our handler is still in place: another handler installed since, or one
  // left alone because of a Java virtual machine, must not be replaced.
  if (::sigaction(SIGSEGV, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) &&
      current.sa_sigaction == &sigsegvHandler)
    ::sigaction(SIGSEGV, &gPreviousAction, nullptr);
}

}  // namespace drosk::fibers
