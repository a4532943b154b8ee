// An array that grows without a lock and never moves an element: element i
// keeps its address for the life of the array, so readers may hold a
// reference while other threads grow it.
//
// Storage is a chain of blocks. Each block holds a table of pointers to all
// elements below its size: those of older blocks point into the blocks that
// built them, the rest into the block itself. Growing publishes a larger
// block by compare-and-exchange; a block is freed only with the array.
//
// The policy builds and destroys elements in place and fixes the alignment
// of the element storage:
//   std::size_t align() const;      at least alignof(Item)
//   Item* construct(void* where);   may throw; nothing is published then
//   void destroy(Item* item) noexcept;
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <new>
#include <utility>

namespace drosk {

template <class Item>
struct atomic_grow_array_policy_default {
  static constexpr std::size_t align() noexcept { return std::max<std::size_t>(16, alignof(Item)); }
  Item* construct(void* where) { return ::new (where) Item(); }
  void destroy(Item* item) noexcept { item->~Item(); }
};

template <class Item, class Policy = atomic_grow_array_policy_default<Item>>
class atomic_grow_array : private Policy {
 public:
  explicit atomic_grow_array(Policy policy = Policy()) : Policy(std::move(policy)) {}
  atomic_grow_array(const atomic_grow_array&) = delete;
  atomic_grow_array& operator=(const atomic_grow_array&) = delete;
  ~atomic_grow_array() {
    for (auto* block = current_.load(std::memory_order_acquire); block;) {
      auto* previous = block->previous;
      del_array(block);
      block = previous;
    }
  }

  // The element at index i, built (with every element below it) on first
  // use. Lock-free; any thread.
  Item& at(std::size_t i) {
    if (i < sizeHint_.load(std::memory_order_acquire)) return *current_.load(std::memory_order_acquire)->slots()[i];
    return at_slow(i);
  }
  Item& operator[](std::size_t i) { return at(i); }

  // How many elements exist: the size of the newest published block.
  std::size_t size() const noexcept {
    auto* block = current_.load(std::memory_order_acquire);
    return block ? block->size : 0;
  }

  const Policy& policy() const noexcept { return *this; }

 private:
  struct Block {
    Block* previous;
    std::size_t size;
    Item** slots() noexcept { return reinterpret_cast<Item**>(this + 1); }
  };
  static constexpr std::size_t roundUp(std::size_t n, std::size_t a) noexcept { return (n + a - 1) / a * a; }
  std::size_t align() const noexcept { return std::max(Policy::align(), alignof(Block)); }
  std::size_t headerBytes(std::size_t n) const noexcept {
    return roundUp(sizeof(Block) + n * sizeof(Item*), align());
  }
  static std::size_t ownStart(const Block* block) noexcept { return block->previous ? block->previous->size : 0; }
  Item* storage(Block* block) const noexcept {
    return reinterpret_cast<Item*>(reinterpret_cast<unsigned char*>(block) + headerBytes(block->size));
  }

  Item& at_slow(std::size_t i) {
    auto* block = current_.load(std::memory_order_acquire);
    while (!block || block->size <= i) {
      const std::size_t n = std::bit_ceil(i + 1);
      auto* fresh = new_array(n, block);
      if (!fresh) {
        block = current_.load(std::memory_order_acquire);
        continue;
      }
      if (current_.compare_exchange_strong(block, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
        sizeHint_.store(n, std::memory_order_release);
        block = fresh;
        break;
      }
      del_array(fresh);
    }
    return *block->slots()[i];
  }

  // A block of n slots over `expected`, or null once another block has
  // been published meanwhile.
  Block* new_array(std::size_t n, Block* expected) {
    const std::size_t p = expected ? expected->size : 0;
    const std::size_t bytes = headerBytes(n) + roundUp((n - p) * sizeof(Item), align());
    auto* block = static_cast<Block*>(::operator new(bytes, std::align_val_t(align())));
    block->previous = expected;
    block->size = n;
    auto** slots = block->slots();
    if (expected) std::copy(expected->slots(), expected->slots() + p, slots);
    std::fill(slots + p, slots + n, nullptr);
    auto* own = storage(block);
    for (std::size_t i = p; i < n; ++i) {
      if (current_.load(std::memory_order_acquire) != expected) {
        del_array(block);
        return nullptr;
      }
      try {
        slots[i] = this->construct(own + (i - p));
      } catch (...) {
        del_array(block);
        throw;
      }
    }
    return block;
  }

  // Destroys the elements the block built, newest first, and frees it.
  void del_array(Block* block) noexcept {
    const std::size_t from = ownStart(block);
    auto** slots = block->slots();
    for (std::size_t i = block->size; i > from; --i)
      if (slots[i - 1]) this->destroy(slots[i - 1]);
    ::operator delete(block, std::align_val_t(align()));
  }

  std::atomic<std::size_t> sizeHint_{0};
  std::atomic<Block*> current_{nullptr};
};

}  // namespace drosk
