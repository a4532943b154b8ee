/*
 * Hands out memory mapped straight from the kernel, without malloc or locks. Small requests are
 * carved from the newest block of a linked list by advancing its used offset; those of largeSize
 * or more get a mapping of their own. Copies of an allocator share one reference-counted State,
 * and the last to go unmaps the blocks. Small pieces are not given back singly, so their memory
 * lasts until then.
 */
#include "drosk/memory/SignalSafeAllocator.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

#include "drosk/Diagnostics.h"

namespace drosk {

namespace {
// The address of every empty allocation.
alignas(std::max_align_t) char gEmpty;

// Shifting a 64-bit value by 64 or more is undefined, so such a log gives 0.
std::size_t sizeFromLog(std::size_t lg) noexcept { return lg >= 64 ? 0 : std::size_t{1} << lg; }
constexpr std::size_t kBlockHeader = 16;
static_assert(sizeof(signal_safe_allocator_base::Block) == kBlockHeader);
}  // namespace

void* signal_safe_allocate(std::size_t n) noexcept {
  DROSK_SAFE_CHECK(n != 0, "zero-sized");
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  DROSK_SAFE_PCHECK(p != MAP_FAILED, "mmap failed");
  return p;
}

void signal_safe_deallocate(void* p, std::size_t n) noexcept {
  DROSK_SAFE_CHECK(p != nullptr, "null-pointer");
  DROSK_SAFE_CHECK(n != 0, "zero-sized");
  const int r = ::munmap(p, n);
  DROSK_SAFE_PCHECK(r == 0, "munmap failed");
}

signal_safe_allocator_base::signal_safe_allocator_base(signal_safe_allocator_options options) noexcept
    : state_(new (signal_safe_allocate(sizeof(State))) State{
          sizeFromLog(options.block_size_lg),
          // A piece must fit a fresh block after its header, or allocate
          // would map blocks forever: anything bigger gets its own mapping.
          std::min(sizeFromLog(options.large_size_lg), sizeFromLog(options.block_size_lg) / 2),
          {1},
          {nullptr}}) {}

signal_safe_allocator_base::signal_safe_allocator_base(const signal_safe_allocator_base& other) noexcept
    : state_(other.state_) {
  state_->refs.fetch_add(1, std::memory_order_relaxed);
}

signal_safe_allocator_base& signal_safe_allocator_base::operator=(
    const signal_safe_allocator_base& other) noexcept {
  if (this != &other && state_ != other.state_) {
    other.state_->refs.fetch_add(1, std::memory_order_relaxed);
    release();
    state_ = other.state_;
  }
  return *this;
}

signal_safe_allocator_base::~signal_safe_allocator_base() { release(); }

void signal_safe_allocator_base::release() noexcept {
  if (state_->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  for (Block* b = state_->head.load(std::memory_order_acquire); b;) {
    // The link lies in the block itself, so it is read before the block is unmapped.
    Block* next = b->link;
    signal_safe_deallocate(b, state_->blockSize);
    b = next;
  }
  state_->~State();
  signal_safe_deallocate(state_, sizeof(State));
}

void* signal_safe_allocator_base::allocate(std::size_t n, std::size_t alignment) noexcept {
  if (n == 0) return &gEmpty;
  if (n >= state_->largeSize) return signal_safe_allocate(n);
  if (alignment == 0) alignment = 1;
  Block* head = state_->head.load(std::memory_order_acquire);
  for (;;) {
    if (head) {
      std::size_t used = head->used.load(std::memory_order_relaxed);
      for (;;) {
        // Rounds up by masking, so alignment must be a power of two: used 21 with alignment 8
        // gives 24. The block starts on a page boundary, so this aligns the address too, up to the
        // page size.
        const std::size_t offset = (used + alignment - 1) & ~(alignment - 1);
        if (offset + n > state_->blockSize) break;
        // On failure used is reloaded and the offset worked out again, so two threads never get
        // overlapping pieces.
        if (head->used.compare_exchange_weak(used, offset + n, std::memory_order_relaxed))
          return reinterpret_cast<char*>(head) + offset;
      }
    }
    auto* fresh = static_cast<Block*>(signal_safe_allocate(state_->blockSize));
    fresh->link = head;
    fresh->used.store(kBlockHeader, std::memory_order_relaxed);
    // Publishes the block with its link and used already written, for the acquire load of another
    // thread.
    if (state_->head.compare_exchange_strong(head, fresh, std::memory_order_acq_rel)) {
      head = fresh;
    } else {
      signal_safe_deallocate(fresh, state_->blockSize);  // head now holds the winner
    }
  }
}

void signal_safe_allocator_base::deallocate(void* p, std::size_t n) noexcept {
  if (p == &gEmpty) {
    DROSK_SAFE_CHECK(n == 0, "unexpected non-zero size");
    return;
  }
  // n must be the size given to allocate, as it alone tells a separate mapping from a piece of a
  // block.
  if (n >= state_->largeSize) signal_safe_deallocate(p, n);
}

}  // namespace drosk
