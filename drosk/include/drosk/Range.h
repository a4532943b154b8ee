// A pair of pointers over contiguous elements owned elsewhere: the string
// piece of the library (`StringPiece`, a Range<const char*>) and the
// operations the text routines need on it.
//
// A Range never owns what it points at; it stays valid only as long as the
// underlying storage does. All comparisons are byte-wise and locale-free.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

namespace drosk {

template <class Iter>
class Range {
 public:
  using iterator = Iter;
  using value_type = std::remove_cv_t<std::remove_pointer_t<Iter>>;
  using size_type = std::size_t;
  static constexpr size_type npos = static_cast<size_type>(-1);

  constexpr Range() noexcept : b_(), e_() {}
  constexpr Range(Iter b, Iter e) noexcept : b_(b), e_(e) {}
  constexpr Range(Iter b, size_type n) noexcept : b_(b), e_(b + n) {}

  // Text sources: a NUL-terminated string (null gives an empty piece), a
  // std::string, a std::string_view, or any type with data() and size()
  // over characters (the library's own string among them).
  constexpr Range(const char* s) noexcept  // NOLINT: implicit by design
    requires std::is_same_v<Iter, const char*>
      : b_(s), e_(s ? s + std::char_traits<char>::length(s) : s) {}
  template <class S>
    requires(std::is_same_v<Iter, const char*> &&
             !std::is_convertible_v<const S&, const char*> &&
             requires(const S& s) {
               { s.data() } -> std::convertible_to<const char*>;
               { s.size() } -> std::convertible_to<std::size_t>;
             })
  constexpr Range(const S& s) noexcept  // NOLINT: implicit by design
      : b_(s.data()), e_(s.data() + s.size()) {}

  constexpr Iter begin() const noexcept { return b_; }
  constexpr Iter end() const noexcept { return e_; }
  constexpr Iter data() const noexcept { return b_; }
  constexpr size_type size() const noexcept { return size_type(e_ - b_); }
  constexpr bool empty() const noexcept { return b_ == e_; }
  constexpr decltype(auto) operator[](size_type i) const { return b_[i]; }
  constexpr decltype(auto) front() const { return *b_; }
  constexpr decltype(auto) back() const { return *(e_ - 1); }

  constexpr void advance(size_type n) noexcept { b_ += n; }
  constexpr void pop_front() noexcept { ++b_; }
  constexpr void pop_back() noexcept { --e_; }
  constexpr void uncheckedSubtract(size_type n) noexcept { e_ -= n; }
  constexpr void reset(Iter b, Iter e) noexcept { b_ = b; e_ = e; }
  // The piece [first, first + n) of this one; both clipped to the size.
  constexpr Range subpiece(size_type first, size_type n = npos) const noexcept {
    first = std::min(first, size());
    return Range(b_ + first, b_ + first + std::min(n, size() - first));
  }

  std::string str() const { return std::string(b_, e_); }
  std::string toString() const { return str(); }
  constexpr std::string_view sv() const noexcept
    requires std::is_same_v<Iter, const char*>
  {
    return std::string_view(b_, size());
  }
  constexpr operator std::string_view() const noexcept
    requires std::is_same_v<Iter, const char*>
  {
    return sv();
  }

  // memcmp over the shorter length; a proper prefix orders first.
  int compare(Range o) const noexcept {
    size_type n = std::min(size(), o.size());
    int r = n == 0 ? 0 : std::memcmp(b_, o.b_, n);
    if (r != 0) return r;
    return size() == o.size() ? 0 : (size() < o.size() ? -1 : 1);
  }
  bool startsWith(Range p) const noexcept {
    return size() >= p.size() && (p.empty() || std::memcmp(b_, p.b_, p.size()) == 0);
  }
  bool endsWith(Range s) const noexcept {
    return size() >= s.size() &&
           (s.empty() || std::memcmp(e_ - s.size(), s.b_, s.size()) == 0);
  }

  // Index of the first `c` at or after `start`, or npos.
  size_type find(char c, size_type start = 0) const noexcept {
    if (start >= size()) return npos;
    auto* p = static_cast<const char*>(std::memchr(b_ + start, c, size() - start));
    return p ? size_type(p - b_) : npos;
  }
  // Index of the first occurrence of `needle` at or after `start`, or npos.
  // An empty needle is found at `start` (when start <= size()).
  size_type find(Range needle, size_type start = 0) const noexcept;

 private:
  Iter b_;
  Iter e_;
};

using StringPiece = Range<const char*>;
using MutableStringPiece = Range<char*>;

template <class Iter>
typename Range<Iter>::size_type Range<Iter>::find(Range needle, size_type start) const noexcept {
  const size_type n = needle.size();
  if (start > size() || size() - start < n) return npos;
  if (n == 0) return start;
  // Compare the needle's last byte first; on a mismatch of the rest, skip by
  // the distance from the needle's end to the previous occurrence of that
  // byte inside the needle (computed once, lazily).
  const auto last = needle.e_[-1];
  size_type skip = 0;
  const Iter hayEnd = e_ - (n - 1);
  for (Iter i = b_ + start; i < hayEnd;) {
    if (i[n - 1] != last) {
      ++i;
      continue;
    }
    if (std::equal(needle.b_, needle.e_ - 1, i)) return size_type(i - b_);
    if (skip == 0) {
      skip = 1;
      while (skip < n && needle.e_[-1 - static_cast<std::ptrdiff_t>(skip)] != last) ++skip;
    }
    i += skip;
  }
  return npos;
}

inline bool operator==(StringPiece a, StringPiece b) noexcept {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}
inline bool operator<(StringPiece a, StringPiece b) noexcept { return a.compare(b) < 0; }
inline bool operator<=(StringPiece a, StringPiece b) noexcept { return a.compare(b) <= 0; }
inline bool operator>(StringPiece a, StringPiece b) noexcept { return a.compare(b) > 0; }
inline bool operator>=(StringPiece a, StringPiece b) noexcept { return a.compare(b) >= 0; }
inline std::ostream& operator<<(std::ostream& os, StringPiece p) { return os << p.sv(); }

}  // namespace drosk
