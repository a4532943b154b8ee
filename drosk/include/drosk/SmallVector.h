// drosk::small_vector<T, N>: a vector that keeps up to N elements inside
// the object and moves them to one malloc block when it grows past N.
//
// Layout: one size word, then a union of the inline storage and the heap
// descriptor. Size word: bit 63 set = elements on the heap; bit 62 set = the
// heap block begins with its own 64-bit capacity (used when a pointer and a
// capacity would not fit in less room than the inline storage); bits 0..61
// the count (max_size() is 2^62 - 1). Growth: capacity c becomes
// min(floor(3c / 2), 2^62 - 2) + 1, or the requested count when larger.
// A vector never returns to inline storage by shrinking. Failures leave the
// vector unchanged: std::length_error "max_size exceeded in small_vector",
// std::length_error "Requested new size exceeds size representable by
// size_type", std::bad_alloc.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "drosk/Exception.h"

namespace drosk {

// Both containers here grow by moving their elements into a larger malloc block. In small_vector
// every growth goes through makeSizeInternal, which fills a new block, releases the old one and
// sets the flag bits of the size word; data(), capacity() and freeHeap() read those bits to choose
// between inline storage and the heap. The count is written separately with setSize once the
// elements exist, so a constructor that throws is not counted. reloc_vector has no inline storage
// and tracks its block with three pointers. Growth in either container invalidates pointers and
// iterators to its elements.
template <class T, std::size_t N>
class small_vector {
  static_assert(N > 0, "an inline capacity of at least one element");

 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using iterator = T*;
  using const_iterator = const T*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  static constexpr size_type kExternMask = size_type(1) << 63;
  static constexpr size_type kCapacityInHeapMask = size_type(1) << 62;
  // Clears the two flag bits, leaving the 62 count bits. A count must fit in this mask, because
  // setSize ORs it in unchecked.
  static constexpr size_type kSizeMask = ~(kExternMask | kCapacityInHeapMask);
  // True when the capacity lives in the heap block's first word.
  static constexpr bool kCapacityInHeap =
      !(sizeof(T*) + sizeof(size_type) < N * sizeof(T));

  small_vector() noexcept {}
  small_vector(std::initializer_list<T> il) { assign(il.begin(), il.end()); }
  template <class It>
    requires(!std::is_integral_v<It>)
  small_vector(It first, It last) {
    assign(first, last);
  }
  // While the copies are being built the count stays 0, so makeSize has no elements to move. With
  // N = 4 and five source elements, computeNewSize(4) gives 7 and the block holds 7.
  small_vector(const small_vector& o) {
    const size_type n = o.size();
    if (n > N) makeSize(std::max(n, computeNewSize(N)));
    T* d = data();
    size_type i = 0;
    try {
      for (; i < n; ++i) ::new (static_cast<void*>(d + i)) T(o.data()[i]);
    } catch (...) {
      std::destroy_n(d, i);
      // The destructor does not run when a constructor throws, so the block has to be released
      // here.
      freeHeap();
      size_ = 0;
      throw;
    }
    setSize(n);
  }
  // A heap block changes owner by copying the descriptor bytes, and no element moves. Inline
  // elements live inside the source object, so they are moved one by one and then destroyed there.
  // Either way the source ends up empty.
  small_vector(small_vector&& o) noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (o.isExtern()) {
      std::memcpy(static_cast<void*>(&u_), static_cast<void*>(&o.u_), sizeof u_);
      size_ = o.size_;
      // Clearing the flags along with the count returns the source to inline storage, so its
      // destructor does not free the block it gave away.
      o.size_ = 0;
    } else {
      const size_type n = o.size();
      uninitializedMove(o.data(), n, data());
      setSize(n);
      std::destroy_n(o.data(), n);
      o.setSize(0);
    }
  }
  ~small_vector() {
    std::destroy_n(data(), size());
    freeHeap();
  }

  small_vector& operator=(const small_vector& o) {
    if (this == &o) return *this;
    const size_type n = o.size();
    // Existing storage is reused here: the common prefix is assigned, then the tail is either
    // constructed in raw slots or destroyed. A source of exactly capacity() elements takes the
    // other branch, which destroys everything and copies afresh.
    if (n < capacity()) {
      const size_type have = size();
      const size_type common = std::min(have, n);
      std::copy_n(o.data(), common, data());
      if (n > have) {
        std::uninitialized_copy_n(o.data() + have, n - have, data() + have);
      } else {
        std::destroy(data() + n, data() + have);
      }
      setSize(n);
    } else {
      assign(o.begin(), o.end());
    }
    return *this;
  }
  small_vector& operator=(small_vector&& o) noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (this == &o) return *this;
    // With a heap block on either side, this vector first drops its own contents. If the source is
    // inline, control falls through with this vector empty and inline, and the source's at most N
    // elements fit.
    if (isExtern() || o.isExtern()) {
      std::destroy_n(data(), size());
      freeHeap();
      size_ = 0;
      if (o.isExtern()) {
        std::memcpy(static_cast<void*>(&u_), static_cast<void*>(&o.u_), sizeof u_);
        size_ = o.size_;
        o.size_ = 0;
        return *this;
      }
    }
    const size_type n = o.size();
    const size_type have = size();
    const size_type common = std::min(have, n);
    std::move(o.data(), o.data() + common, data());
    if (n > have) uninitializedMove(o.data() + have, n - have, data() + have);
    else std::destroy(data() + n, data() + have);
    setSize(n);
    std::destroy_n(o.data(), n);
    o.setSize(0);
    return *this;
  }

  size_type size() const noexcept { return size_ & kSizeMask; }
  bool empty() const noexcept { return size() == 0; }
  static constexpr size_type max_size() noexcept { return kSizeMask; }
  size_type capacity() const noexcept {
    // Inline capacity is N whatever the count. The descriptor is read only when the heap flag is
    // set, since otherwise those bytes belong to elements.
    if (!isExtern()) return N;
    if constexpr (kCapacityInHeap) {
      return u_.heap.block ? *static_cast<size_type*>(u_.heap.block) : 0;
    } else {
      return u_.heap.capacity;
    }
  }
  bool isExtern() const noexcept { return (size_ & kExternMask) != 0; }
  bool isCapacityInHeap() const noexcept { return (size_ & kCapacityInHeapMask) != 0; }

  T* data() noexcept { return isExtern() ? heapData() : inlineData(); }
  const T* data() const noexcept { return const_cast<small_vector*>(this)->data(); }
  iterator begin() noexcept { return data(); }
  iterator end() noexcept { return data() + size(); }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size(); }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  T& operator[](size_type i) noexcept { return data()[i]; }
  const T& operator[](size_type i) const noexcept { return data()[i]; }
  // This accessor checks its index; operator[], front() and back() do not, so they need an
  // existing element.
  T& at(size_type i) {
    if (i >= size()) detail::raise_exception_<std::out_of_range>("index out of range");
    return data()[i];
  }
  T& front() noexcept { return data()[0]; }
  T& back() noexcept { return data()[size() - 1]; }
  const T& front() const noexcept { return data()[0]; }
  const T& back() const noexcept { return data()[size() - 1]; }

  void reserve(size_type n) {
    // A small request still gets the full growth step: with capacity 4, reserve(5) allocates 7,
    // while reserve(20) allocates 20.
    if (n > capacity()) makeSize(std::max(n, computeNewSize(capacity())));
  }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    const size_type n = size();
    if (n == capacity()) {
      // The new element is built in the new block before the old ones are moved or freed, so the
      // argument may refer to an element of this vector.
      makeSizeInternal<true>(n + 1, n, std::forward<Args>(args)...);
    } else {
      ::new (static_cast<void*>(data() + n)) T(std::forward<Args>(args)...);
    }
    setSize(n + 1);
    return back();
  }
  void push_back(T&& v) { emplace_back(std::move(v)); }
  void push_back(const T& v) { emplace_back(v); }
  // The vector must not be empty, since size() - 1 would wrap around.
  void pop_back() { downsize(size() - 1); }

  iterator insert(const_iterator pos, T&& v) {
    // The position is kept as an index because growth moves the elements and invalidates pos.
    const size_type at = size_type(pos - begin());
    const size_type n = size();
    if (at == n) {
      emplace_back(std::move(v));
      return begin() + at;
    }
    if (n == capacity()) {
      makeSizeInternal<true>(n + 1, at, std::move(v));
    } else {
      // Slot n is raw memory, so the last element is move-constructed into it; the others shift by
      // assignment into live slots. Inserting at 1 among 4 elements constructs slot 4 from slot 3,
      // then moves slots 1 and 2 to slots 2 and 3.
      T* d = data();
      ::new (static_cast<void*>(d + n)) T(std::move(d[n - 1]));
      std::move_backward(d + at, d + n - 1, d + n);
      d[at] = std::move(v);
    }
    setSize(n + 1);
    return begin() + at;
  }
  // The value is copied first, so an element of this vector may be passed.
  iterator insert(const_iterator pos, const T& v) { return insert(pos, T(v)); }
  template <class... Args>
  iterator emplace(const_iterator pos, Args&&... args) {
    if (pos == end()) {
      emplace_back(std::forward<Args>(args)...);
      return end() - 1;
    }
    // The value is complete before anything shifts, so the arguments may refer to elements of this
    // vector.
    return insert(pos, T(std::forward<Args>(args)...));
  }

  iterator erase(const_iterator first, const_iterator last) {
    iterator f = begin() + (first - begin());
    if (first == last) return f;
    iterator l = begin() + (last - begin());
    // The tail is assigned over the gap and the leftover slots at the end are destroyed. Erasing
    // [1, 3) from 5 elements moves 3 and 4 to 1 and 2, then downsize(3) destroys the last two
    // slots.
    std::move(l, end(), f);
    downsize(size() - size_type(l - f));
    return f;
  }
  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }

  // Destroys the elements from index n on (n <= size()).
  void downsize(size_type n) noexcept {
    std::destroy(data() + n, end());
    setSize(n);
  }
  void clear() noexcept { downsize(0); }

  // The old elements are destroyed first, so the range must not point into this vector. It is
  // walked twice, once to count and once to copy, which needs iterators that allow more than one
  // pass. If a copy throws, the vector is left empty with its storage kept.
  template <class It>
  void assign(It first, It last) {
    clear();
    const auto n = size_type(std::distance(first, last));
    if (n > capacity()) makeSize(std::max(n, computeNewSize(capacity())));
    T* d = data();
    size_type i = 0;
    try {
      for (; first != last; ++first, ++i) ::new (static_cast<void*>(d + i)) T(*first);
    } catch (...) {
      std::destroy_n(d, i);
      throw;
    }
    setSize(n);
  }

  friend bool operator==(const small_vector& a, const small_vector& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

  // The capacity after growing from c.
  static size_type computeNewSize(size_type c) {
    // Adding 1 after halving guarantees progress even from 1, which becomes 2; 4 becomes 7 and 10
    // becomes 16. Clamping before the addition keeps the result within max_size().
    size_type three;
    if (__builtin_mul_overflow(c, size_type(3), &three))
      detail::raise_exception_<std::length_error>(
          "Requested new size exceeds size representable by size_type");
    return std::min(three / 2, kSizeMask - 1) + 1;
  }

 private:
  struct Heap {
    void* block;
    size_type capacity;
  };
  // The empty constructor and destructor leave element lifetimes to the vector, which knows from
  // the size word which member is in use.
  union Storage {
    Storage() noexcept {}
    ~Storage() {}
    alignas(T) unsigned char inline_[N * sizeof(T)];
    Heap heap;
  };

  T* inlineData() noexcept { return std::launder(reinterpret_cast<T*>(u_.inline_)); }
  T* heapData() noexcept {
    if constexpr (kCapacityInHeap) {
      return reinterpret_cast<T*>(static_cast<char*>(u_.heap.block) + kHeapPrefix);
    } else {
      return static_cast<T*>(u_.heap.block);
    }
  }
  // The capacity word takes 8 bytes, but the gap widens to alignof(T) so that the first element
  // stays aligned: a 16-byte aligned type starts at offset 16.
  static constexpr size_type kHeapPrefix =
      kCapacityInHeap ? std::max(sizeof(size_type), alignof(T)) : 0;

  // Replaces the count and keeps both flags, so shrinking or clearing a heap vector retains its
  // block.
  void setSize(size_type n) noexcept { size_ = (size_ & ~kSizeMask) | n; }
  // The size word is left as it was, so a caller that goes on using the vector must reset size_ or
  // install a new block.
  void freeHeap() noexcept {
    if (isExtern()) std::free(u_.heap.block);
  }

  // The source objects are left for the caller to destroy, and the two ranges must not overlap.
  static void uninitializedMove(T* src, size_type n, T* dst) {
    if constexpr (std::is_trivially_copyable_v<T>) {
      if (n) std::memcpy(static_cast<void*>(dst), static_cast<const void*>(src), n * sizeof(T));
    } else {
      std::uninitialized_move_n(src, n, dst);
    }
  }

  void makeSize(size_type newSize) { makeSizeInternal<false>(newSize, 0); }

  // Moves to a new heap block of capacity >= newSize; with `emplace`, the
  // element built from `args` is placed at index `pos` (the old elements
  // before and after it). The caller adjusts the count.
  template <bool Emplace, class... Args>
  void makeSizeInternal(size_type newSize, size_type pos, Args&&... args) {
    constexpr bool emplace = Emplace;
    if (newSize > max_size())
      detail::raise_exception_<std::length_error>("max_size exceeded in small_vector");
    const size_type newCap = std::max(newSize, computeNewSize(capacity()));
    size_type bytes;
    // The byte count is checked at each step before allocating, so an oversized request throws
    // while the old storage is still in place.
    if (__builtin_mul_overflow(newCap, sizeof(T), &bytes) ||
        __builtin_add_overflow(bytes, kHeapPrefix, &bytes) ||
        bytes > size_type(PTRDIFF_MAX))
      detail::raise_exception_<std::length_error>(
          "Requested new size exceeds size representable by size_type");
    void* block = std::malloc(bytes);
    if (!block) detail::raise_exception_<std::bad_alloc>();
    T* newData = reinterpret_cast<T*>(static_cast<char*>(block) + kHeapPrefix);
    const size_type n = size();
    T* old = data();
    try {
      if constexpr (Emplace) {
        ::new (static_cast<void*>(newData + pos)) T(std::forward<Args>(args)...);
      }
      // Moves on this path cannot throw, so no partial result needs undoing.
      if constexpr (std::is_trivially_copyable_v<T> || std::is_nothrow_move_constructible_v<T>) {
        if (emplace) {
          uninitializedMove(old, pos, newData);
          uninitializedMove(old + pos, n - pos, newData + pos + 1);
        } else {
          uninitializedMove(old, n, newData);
        }
      } else {
        // Elements before split keep their index and later ones land one slot higher, leaving room
        // for the emplaced element. Without an emplaced element split equals n and the second loop
        // does nothing.
        const size_type split = emplace ? pos : n;
        size_type i = 0;
        try {
          for (; i < split; ++i) ::new (static_cast<void*>(newData + i)) T(std::move(old[i]));
          for (; i < n; ++i) ::new (static_cast<void*>(newData + i + 1)) T(std::move(old[i]));
        } catch (...) {
          // Destroys exactly what was built, on both sides of the gap. With 4 elements, split 2
          // and a throw at i = 3, slots 0 and 1 go, then slot 3, then the emplaced element in slot
          // 2.
          std::destroy_n(newData, std::min(i, split));
          if (i > split) std::destroy(newData + split + 1, newData + i + 1);
          if constexpr (Emplace) newData[pos].~T();
          throw;
        }
      }
    } catch (...) {
      std::free(block);
      throw;
    }
    // The order matters: the descriptor shares memory with the inline elements and holds the old
    // block pointer, so the elements must be destroyed and the old block freed before it is
    // overwritten.
    if constexpr (!std::is_trivially_destructible_v<T>) std::destroy_n(old, n);
    freeHeap();
    u_.heap.block = block;
    if constexpr (kCapacityInHeap) {
      *static_cast<size_type*>(block) = newCap;
      size_ |= kExternMask | kCapacityInHeapMask;
    } else {
      u_.heap.capacity = newCap;
      size_ |= kExternMask;
    }
  }

  // Zero means inline and empty, so a new vector owns no block.
  size_type size_ = 0;
  Storage u_;
};

// A vector of trivially relocatable elements in one malloc block, moved by
// memcpy when it grows: 4 elements first, then doubling while the block is
// below 4096 bytes or above 131087 bytes, and growing by half between.
template <class T>
class reloc_vector {
  static_assert(std::is_trivially_copyable_v<T>, "elements are relocated with memcpy");

 public:
  using value_type = T;
  using size_type = std::size_t;
  reloc_vector() noexcept = default;
  reloc_vector(const reloc_vector&) = delete;
  reloc_vector& operator=(const reloc_vector&) = delete;
  reloc_vector(reloc_vector&& o) noexcept
      : b_(std::exchange(o.b_, nullptr)), e_(std::exchange(o.e_, nullptr)),
        z_(std::exchange(o.z_, nullptr)) {}
  // Trivially copyable elements have trivial destructors, so freeing the block is enough; free
  // accepts the null pointer of an empty or moved-from vector.
  ~reloc_vector() { std::free(b_); }

  size_type size() const noexcept { return size_type(e_ - b_); }
  size_type capacity() const noexcept { return size_type(z_ - b_); }
  bool empty() const noexcept { return b_ == e_; }
  T* data() noexcept { return b_; }
  T* begin() noexcept { return b_; }
  T* end() noexcept { return e_; }
  const T* begin() const noexcept { return b_; }
  const T* end() const noexcept { return e_; }
  T& operator[](size_type i) noexcept { return b_[i]; }
  // The block is kept, so refilling up to the old capacity does not allocate.
  void clear() noexcept { e_ = b_; }

  // Capacity becomes exactly n when it was smaller.
  void reserve(size_type n) {
    if (capacity() < n) relocate(n);
  }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (e_ == z_) emplace_back_aux();
    // Brace initialization lets plain aggregates be built from their member values. The end
    // pointer advances only after construction, so a throw leaves the size unchanged.
    T* p = ::new (static_cast<void*>(e_)) T{std::forward<Args>(args)...};
    ++e_;
    return *p;
  }

 private:
  // The thresholds compare element counts: 4 grows to 8, 256 to 384, 8192 to 12288, and 12288
  // doubles to 24576.
  void emplace_back_aux() {
    const size_type c = capacity();
    size_type next;
    if (c == 0) next = 4;
    else if (c < 256 || c > 8192) next = 2 * c;
    else next = (3 * c + 1) / 2;
    relocate(next);
  }
  // The new capacity n must be at least size(), because every element is copied. Both failure
  // checks come before the old block is touched, so a throw leaves the vector intact.
  void relocate(size_type n) {
    size_type bytes;
    if (__builtin_mul_overflow(n, sizeof(T), &bytes))
      detail::raise_exception_<std::length_error>("reloc_vector: size exceeds the address space");
    T* nb = static_cast<T*>(std::malloc(bytes));
    if (!nb) detail::raise_exception_<std::bad_alloc>();
    // The size is computed from the old pointers, so it must be taken before they are replaced.
    // The test below avoids a memcpy from a null block on first use.
    const size_type sz = size();
    if (sz) std::memcpy(static_cast<void*>(nb), static_cast<const void*>(b_), sz * sizeof(T));
    std::free(b_);
    b_ = nb;
    e_ = nb + sz;
    z_ = nb + n;
  }

  // All three start null, which makes size and capacity 0 and sends the first emplace_back to the
  // growth path.
  T* b_ = nullptr;
  T* e_ = nullptr;
  T* z_ = nullptr;
};

}  // namespace drosk
