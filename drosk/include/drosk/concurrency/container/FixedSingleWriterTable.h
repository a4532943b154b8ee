// A fixed-capacity open-addressing map with one writer at a time and any
// number of lock-free readers. The writer never moves an element readers
// can see: a new element is published by its state byte, written last; an
// erased one becomes a tombstone, reused only by the same key. The map
// never grows and tombstones never turn back into empty slots; the owner
// replaces the map by a copy (which drops the tombstones when it must)
// before the slots run out. Filling every slot ends the process.
//
// The element array is allocated by the first insertion, which may come
// after readers have started; its pointer is published with release order
// once every slot is initialised, and readers load it with acquire order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <type_traits>

#include "drosk/Diagnostics.h"

namespace drosk {

template <class Key, class Value, class Hash = std::hash<Key>>
class FixedSingleWriterTable {
  static_assert(std::is_trivially_copyable_v<Key> && std::is_trivially_copyable_v<Value>,
                "elements are copied bytewise");
  // A value the atomic guards with a lock of the library's would be a lock
  // a forked child could find held.
  static_assert(std::atomic<Value>::is_always_lock_free, "values are read and written without a lock");

 public:
  enum : std::uint8_t { EMPTY = 0, VALID = 1, TOMBSTONE = 2 };

  struct Element {
    std::atomic<std::uint8_t> state;
    Key key;
    std::atomic<Value> value;
  };

  // capacity: the smallest power of two ≥ the request (1 for 0).
  explicit FixedSingleWriterTable(std::size_t capacity = 0) noexcept : capacity_(roundUp(capacity)) {}

  // A new map of the given capacity with source's live elements.
  FixedSingleWriterTable(std::size_t capacity, const FixedSingleWriterTable& source)
      : capacity_(roundUp(capacity)) {
    if (source.size_ == 0) return;
    Element* elements = allocate();
    if (capacity_ == source.capacity_ && (source.used_ < source.capacity_ || source.size_ == source.capacity_)) {
      std::memcpy(static_cast<void*>(elements), source.writerElements(), capacity_ * sizeof(Element));
      used_ = source.used_;
      size_ = source.size_;
      return;
    }
    for (std::size_t i = 0; i < source.capacity_; ++i) {
      const Element& e = source.writerElements()[i];
      if (e.state.load(std::memory_order_relaxed) == VALID)
        insert(e.key, e.value.load(std::memory_order_relaxed));
    }
  }

  FixedSingleWriterTable(const FixedSingleWriterTable&) = delete;
  FixedSingleWriterTable& operator=(const FixedSingleWriterTable&) = delete;
  ~FixedSingleWriterTable() { delete[] writerElements(); }

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t used() const noexcept { return used_; }
  std::size_t size() const noexcept { return size_; }

  // Writer side. false when the key is present (its value stays).
  bool insert(const Key& key, Value value) {
    Element* elements = writerElements();
    if (!elements) elements = allocate();
    if (writer_find(key) != capacity_) return false;
    std::size_t index = hash_(key) & (capacity_ - 1);
    for (std::size_t step = 0; step < capacity_; ++step, index = (index + 1) & (capacity_ - 1)) {
      Element& e = elements[index];
      const auto state = e.state.load(std::memory_order_relaxed);
      if (state == TOMBSTONE && e.key == key) break;
      if (state == EMPTY) {
        e.key = key;
        ++used_;
        break;
      }
      DROSK_SAFE_CHECK(step + 1 < capacity_, "Check failed: false ", "No available slots");
    }
    Element& e = elements[index];
    e.value.store(value, std::memory_order_relaxed);
    e.state.store(VALID, std::memory_order_release);
    ++size_;
    return true;
  }

  // Index of the key's element, or capacity() when absent.
  std::size_t writer_find(const Key& key) const noexcept {
    if (size_ == 0) return capacity_;
    const Element* elements = writerElements();
    std::size_t index = hash_(key) & (capacity_ - 1);
    for (std::size_t step = 0; step < capacity_; ++step, index = (index + 1) & (capacity_ - 1)) {
      const Element& e = elements[index];
      const auto state = e.state.load(std::memory_order_relaxed);
      if (state == EMPTY) break;
      if (state == VALID && e.key == key) return index;
    }
    return capacity_;
  }

  // Turns the key's element into a tombstone; false when absent.
  bool erase(const Key& key) noexcept {
    const std::size_t index = writer_find(key);
    if (index == capacity_) return false;
    writerElements()[index].state.store(TOMBSTONE, std::memory_order_release);
    --size_;
    return true;
  }

  // Reader side, safe against the writer: the value of the key, if present.
  bool reader_find(const Key& key, Value* out) const noexcept {
    const Element* elements = elements_.load(std::memory_order_acquire);
    if (!elements) return false;
    std::size_t index = hash_(key) & (capacity_ - 1);
    for (std::size_t step = 0; step < capacity_; ++step, index = (index + 1) & (capacity_ - 1)) {
      const Element& e = elements[index];
      const auto state = e.state.load(std::memory_order_acquire);
      if (state == EMPTY) return false;
      if (state == VALID && e.key == key) {
        *out = e.value.load(std::memory_order_relaxed);
        return true;
      }
    }
    return false;
  }

  // Writer side.
  const Element& element(std::size_t index) const noexcept { return writerElements()[index]; }

 private:
  static std::size_t roundUp(std::size_t n) noexcept {
    std::size_t c = 1;
    while (c < n) c <<= 1;
    return c;
  }
  // Only the writer stores the pointer, so its own loads need no order.
  Element* writerElements() const noexcept { return elements_.load(std::memory_order_relaxed); }

  // Builds the array and then publishes it: a reader that sees the pointer
  // sees every slot initialised (empty, unless the writer filled it since).
  Element* allocate() {
    Element* elements = new Element[capacity_];
    for (std::size_t i = 0; i < capacity_; ++i) {
      elements[i].state.store(EMPTY, std::memory_order_relaxed);
      elements[i].key = Key{};
      elements[i].value.store(Value{}, std::memory_order_relaxed);
    }
    elements_.store(elements, std::memory_order_release);
    return elements;
  }

  std::size_t capacity_;
  std::size_t used_ = 0;
  std::size_t size_ = 0;
  std::atomic<Element*> elements_{nullptr};
  [[no_unique_address]] Hash hash_{};
};

}  // namespace drosk
