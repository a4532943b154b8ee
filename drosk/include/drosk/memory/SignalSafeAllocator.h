// An allocator that never calls malloc and never takes a lock: memory is
// mapped from the system and handed out in pieces by atomic bump
// allocation, so it may be used inside the allocator, in signal context or
// before the heap is usable. Small pieces are given back only in bulk, when
// the last copy of the allocator goes; requests of at least the large size
// get a mapping of their own, unmapped on deallocate. Any failure (mapping,
// unmapping, misuse) ends the process through the safe assertion.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace drosk {

struct signal_safe_allocator_options {
  std::size_t block_size_lg = 16;  // log2 of the block size
  std::size_t large_size_lg = 12;  // log2 of the own-mapping threshold
};

void* signal_safe_allocate(std::size_t n) noexcept;
void signal_safe_deallocate(void* p, std::size_t n) noexcept;

class signal_safe_allocator_base {
 public:
  explicit signal_safe_allocator_base(signal_safe_allocator_options options = {}) noexcept;
  signal_safe_allocator_base(const signal_safe_allocator_base& other) noexcept;
  signal_safe_allocator_base& operator=(const signal_safe_allocator_base& other) noexcept;
  ~signal_safe_allocator_base();

  void* allocate(std::size_t n, std::size_t alignment) noexcept;
  void deallocate(void* p, std::size_t n) noexcept;

  bool operator==(const signal_safe_allocator_base& o) const noexcept { return state_ == o.state_; }

  struct Block {
    Block* link;
    std::atomic<std::size_t> used;
  };
  struct State {
    std::size_t blockSize;
    std::size_t largeSize;
    std::atomic<std::uint64_t> refs;
    std::atomic<Block*> head;
  };
  const State* state() const noexcept { return state_; }

 private:
  void release() noexcept;
  State* state_;
};

template <class T>
class signal_safe_allocator : public signal_safe_allocator_base {
 public:
  using value_type = T;
  using signal_safe_allocator_base::signal_safe_allocator_base;
  template <class U>
  signal_safe_allocator(const signal_safe_allocator<U>& o) noexcept  // NOLINT: rebinding
      : signal_safe_allocator_base(o) {}
  T* allocate(std::size_t n) noexcept {
    return static_cast<T*>(signal_safe_allocator_base::allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { signal_safe_allocator_base::deallocate(p, n * sizeof(T)); }
};

}  // namespace drosk
