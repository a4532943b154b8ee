// drosk::sso_string: the library's 24-byte string.
//
// Three storage categories, told apart by the top two bits of byte 23:
//   small  (00): up to 23 characters inline; byte 23 holds 23 - size, so a
//                23-character string ends in a zero byte that is also its NUL;
//   medium (10): a private malloc block of capacity + 1 bytes, for 24..254
//                characters (word 2: capacity, bit 63 set);
//   large  (01): a block shared by copies, with a 64-bit atomic reference
//                count 8 bytes before the characters (word 2: bit 62 set);
//                a writer unshares first (copy on write).
// Every string is NUL-terminated at data()[size()]. An object is used by one
// thread at a time; copies of one large string may live on several threads.
// Allocation failure throws std::bad_alloc; sizes that cannot be represented
// throw std::length_error.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "drosk/Range.h"

namespace drosk {

// A block of `newCapacity` bytes holding the first `size` bytes of `p`
// (whose block has `capacity` bytes): copies only the used part when more
// than half the old block is free, else reallocates. Throws std::bad_alloc.
void* reallocOrCopy(void* p, std::size_t size, std::size_t capacity, std::size_t newCapacity);

class sso_string_core {
 public:
  enum class Category : std::uint8_t { isSmall = 0, isMedium = 0x80, isLarge = 0x40 };
  static constexpr std::size_t kMaxSmallSize = 23;
  static constexpr std::size_t kMaxMediumSize = 254;

  sso_string_core() noexcept { reset(); }
  sso_string_core(const sso_string_core& rhs);
  sso_string_core(sso_string_core&& rhs) noexcept : ml_(rhs.ml_) { rhs.reset(); }
  // Copies [data, data + size); with disableSmall the string is medium or
  // large even when it would fit inline.
  sso_string_core(const char* data, std::size_t size, bool disableSmall = false);
  sso_string_core& operator=(const sso_string_core&) = delete;
  ~sso_string_core() noexcept {
    if (category() != Category::isSmall) destroyMediumLarge();
  }

  void swap(sso_string_core& rhs) noexcept { std::swap(ml_, rhs.ml_); }

  Category category() const noexcept {
    return static_cast<Category>(bytes_[kLastByte] & kCategoryMask);
  }
  const char* data() const noexcept {
    return category() == Category::isSmall ? small_ : ml_.data_;
  }
  const char* c_str() const noexcept { return data(); }
  // Writable characters; a shared large block is unshared first.
  char* mutableData();
  std::size_t size() const noexcept {
    return category() == Category::isSmall ? kMaxSmallSize - std::size_t(bytes_[kLastByte])
                                           : ml_.size_;
  }
  bool isSmall() const noexcept { return category() == Category::isSmall; }
  // The capacity; a shared large string reports its size (growth unshares).
  std::size_t capacity() const noexcept;
  bool isShared() const noexcept {
    return category() == Category::isLarge && RefCounted::refs(ml_.data_) != 1;
  }
  // The large block's reference count (1 for other categories).
  std::size_t useCount() const noexcept {
    return category() == Category::isLarge ? RefCounted::refs(ml_.data_) : 1;
  }

  // Drops the last `delta` characters.
  void shrink(std::size_t delta);
  void reserve(std::size_t minCapacity, bool disableSmall = false);
  // Grows by `delta` uninitialised characters and returns where they start.
  // expGrowth picks max(new size, capacity * 3 / 2 + 1) when growing.
  char* expandNoinit(std::size_t delta, bool expGrowth = false, bool disableSmall = false);
  void push_back(char c) { *expandNoinit(1, true) = c; }
  // Takes ownership of a malloc block of capacity + 1 bytes holding `size`
  // characters and a NUL; the string becomes medium.
  void adoptMalloced(char* p, std::size_t size, std::size_t capacity) noexcept;

  // Private copy of a shared large block, of at least `minCapacity`.
  void unshare(std::size_t minCapacity = 0);
  void destroyMediumLarge() noexcept;

 private:
  struct RefCounted {
    std::atomic<std::size_t> refCount_;
    char data_[1];
    static constexpr std::size_t kDataOffset = sizeof(std::atomic<std::size_t>);
    static RefCounted* fromData(char* p) noexcept {
      return reinterpret_cast<RefCounted*>(p - kDataOffset);
    }
    static std::size_t refs(const char* p) noexcept {
      return fromData(const_cast<char*>(p))->refCount_.load(std::memory_order_acquire);
    }
    static void incrementRefs(char* p) noexcept {
      fromData(p)->refCount_.fetch_add(1, std::memory_order_acq_rel);
    }
    static void decrementRefs(char* p) noexcept;
    // A block with room for *capacity characters and a NUL, count 1.
    static RefCounted* create(std::size_t* capacity);
    static RefCounted* create(const char* data, std::size_t* size);
    static RefCounted* reallocate(char* data, std::size_t currentSize,
                                  std::size_t currentCapacity, std::size_t* newCapacity);
  };
  struct MediumLarge {
    char* data_;
    std::size_t size_;
    std::size_t capacity_;
    std::size_t capacity() const noexcept { return capacity_ & kCapacityMask; }
    void setCapacity(std::size_t cap, Category c) noexcept {
      capacity_ = cap | (std::size_t(c) << kCategoryShift);
    }
  };
  static constexpr std::size_t kLastByte = 23;
  static constexpr std::uint8_t kCategoryMask = 0xC0;
  static constexpr std::size_t kCategoryShift = 56;
  static constexpr std::size_t kCapacityMask = ~(std::size_t(kCategoryMask) << kCategoryShift);

  void reset() noexcept { setSmallSize(0); }
  void setSmallSize(std::size_t s) noexcept {
    bytes_[kLastByte] = static_cast<unsigned char>(kMaxSmallSize - s);
    small_[s] = '\0';
  }
  void initSmall(const char* data, std::size_t size) noexcept;
  void initMedium(const char* data, std::size_t size);
  void initLarge(const char* data, std::size_t size);
  void copyMedium(const sso_string_core& rhs);
  void copyLarge(const sso_string_core& rhs) noexcept;
  void reserveSmall(std::size_t minCapacity, bool disableSmall);
  void reserveMedium(std::size_t minCapacity);
  void reserveLarge(std::size_t minCapacity);

  union {
    unsigned char bytes_[sizeof(MediumLarge)];
    char small_[sizeof(MediumLarge)];
    MediumLarge ml_;
  };
};
static_assert(sizeof(sso_string_core) == 24);

class sso_string {
 public:
  using value_type = char;
  using size_type = std::size_t;
  using iterator = char*;
  using const_iterator = const char*;
  static constexpr size_type npos = static_cast<size_type>(-1);

  sso_string() noexcept = default;
  // Throws std::logic_error for a null pointer.
  sso_string(const char* s);  // NOLINT: implicit like std::string
  sso_string(const char* s, size_type n) : core_(s, n) {}
  explicit sso_string(std::string_view s) : core_(s.data(), s.size()) {}
  explicit sso_string(const std::string& s) : core_(s.data(), s.size()) {}
  explicit sso_string(StringPiece s) : core_(s.data(), s.size()) {}
  sso_string(size_type n, char c) { assign(n, c); }
  sso_string(const sso_string&) = default;
  sso_string(sso_string&&) noexcept = default;
  sso_string& operator=(const sso_string& o) {
    if (this != &o) assign(o.data(), o.size());
    return *this;
  }
  sso_string& operator=(sso_string&& o) noexcept {
    if (this != &o) {
      sso_string_core tmp(std::move(o.core_));
      core_.swap(tmp);
    }
    return *this;
  }
  sso_string& operator=(std::string_view s) { return assign(s.data(), s.size()); }

  const char* data() const noexcept { return core_.data(); }
  const char* c_str() const noexcept { return core_.c_str(); }
  char* mutableData() { return core_.mutableData(); }
  size_type size() const noexcept { return core_.size(); }
  size_type length() const noexcept { return size(); }
  size_type capacity() const noexcept { return core_.capacity(); }
  bool empty() const noexcept { return size() == 0; }
  static constexpr size_type max_size() noexcept { return (size_type(1) << 62) - 2; }
  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + size(); }
  char operator[](size_type i) const noexcept { return data()[i]; }
  char back() const noexcept { return data()[size() - 1]; }
  sso_string_core::Category category() const noexcept { return core_.category(); }
  std::size_t useCount() const noexcept { return core_.useCount(); }
  sso_string_core& core() noexcept { return core_; }

  void reserve(size_type n) { core_.reserve(n); }
  void clear() { shrink(size()); }
  void shrink(size_type delta) { core_.shrink(delta); }
  void push_back(char c) { core_.push_back(c); }
  void pop_back() { core_.shrink(1); }
  // Appends [p, p + n); p may point into this string.
  sso_string& append(const char* p, size_type n);
  sso_string& append(std::string_view s) { return append(s.data(), s.size()); }
  sso_string& append(size_type n, char c);
  sso_string& operator+=(std::string_view s) { return append(s); }
  sso_string& operator+=(char c) {
    push_back(c);
    return *this;
  }
  // Replaces the content; p may point into this string.
  sso_string& assign(const char* p, size_type n);
  sso_string& assign(size_type n, char c);
  // Throws std::out_of_range when pos > size(); n is clipped.
  sso_string& erase(size_type pos = 0, size_type n = npos);
  // Inserts [first, last) before `pos` and returns where it starts.
  char* insert(const char* pos, const char* first, const char* last);
  void resize(size_type n, char c = '\0') {
    if (n <= size()) shrink(size() - n);
    else append(n - size(), c);
  }

  std::string toStdString() const { return std::string(data(), size()); }
  operator std::string_view() const noexcept { return std::string_view(data(), size()); }
  int compare(std::string_view o) const noexcept { return StringPiece(*this).compare(StringPiece(o)); }

  void swap(sso_string& o) noexcept { core_.swap(o.core_); }

  // Adopts a malloc block of capacity + 1 bytes holding size characters
  // and a NUL.
  static sso_string adoptMalloced(char* p, size_type size, size_type capacity) noexcept {
    sso_string s;
    s.core_.adoptMalloced(p, size, capacity);
    return s;
  }

 private:
  // Fills [b, e) with n copies of c, growing or erasing as needed.
  void replaceImplDiscr(size_type b, size_type e, size_type n, char c);

  sso_string_core core_;
};

inline bool operator==(const sso_string& a, const sso_string& b) noexcept {
  return StringPiece(a) == StringPiece(b);
}
inline bool operator==(const sso_string& a, std::string_view b) noexcept {
  return StringPiece(a) == StringPiece(b);
}
inline bool operator==(const sso_string& a, const char* b) noexcept {
  return StringPiece(a) == StringPiece(b);
}
inline bool operator<(const sso_string& a, const sso_string& b) noexcept {
  return StringPiece(a) < StringPiece(b);
}
// Formatted output honouring the stream's width, fill and adjustment.
std::ostream& operator<<(std::ostream& os, const sso_string& s);

}  // namespace drosk

// Text formatting through fmt: as a string view.
template <>
struct fmt::formatter<drosk::sso_string> : fmt::formatter<fmt::string_view> {
  template <class Ctx>
  auto format(const drosk::sso_string& s, Ctx& ctx) const {
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(s.data(), s.size()), ctx);
  }
};
template <>
struct fmt::formatter<drosk::StringPiece> : fmt::formatter<fmt::string_view> {
  template <class Ctx>
  auto format(drosk::StringPiece s, Ctx& ctx) const {
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(s.data(), s.size()), ctx);
  }
};
