// Equality and ordering of generated values.
//
// Three-way results are std::weak_ordering. Floating point follows IEEE
// (a NaN equals nothing, +0 equals -0); strings compare as unsigned bytes
// with a proper prefix first; lists lexicographically; unordered containers
// are equal when every element of one is contained in the other, and
// ordered by sorting references to their elements and then comparing the
// sorted sequences lexicographically. Unions order by the active member's
// id first (empty first); structures field by field, an unset optional or
// an empty box before a set or present one.
#pragma once

#include <compare>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <tarn/RpcAppError.h>

namespace tarn::op::detail {

inline std::weak_ordering fromLess(bool less, bool greater) noexcept {
  return less ? std::weak_ordering::less : greater ? std::weak_ordering::greater : std::weak_ordering::equivalent;
}

// Bytes as unsigned, a proper prefix first.
inline std::weak_ordering compareBytes(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  const int r = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (r != 0) return r < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
  return fromLess(a.size() < b.size(), a.size() > b.size());
}

// Equivalent when equal, else less when less-than holds, else greater.
template <class T>
std::weak_ordering DefaultCompareThreeWay(const T& a, const T& b) {
  if (a == b) return std::weak_ordering::equivalent;
  return a < b ? std::weak_ordering::less : std::weak_ordering::greater;
}

// Walks both sequences in step; the first pair that is not equivalent
// decides, and a sequence that ends first is less.
template <class It1, class It2, class Cmp>
std::weak_ordering lexicographicalCompareThreeWay(It1 b1, It1 e1, It2 b2, It2 e2, Cmp cmp) {
  for (;; ++b1, ++b2) {
    if (b1 == e1) return b2 == e2 ? std::weak_ordering::equivalent : std::weak_ordering::less;
    if (b2 == e2) return std::weak_ordering::greater;
    const std::weak_ordering r = cmp(*b1, *b2);
    if (r != 0) return r;
  }
}

// A merge sort that only ever reads inside `v`, whatever `less` answers: an
// order that is not a strict weak ordering (a NaN inside a value) gives some
// permutation instead of undefined behaviour.
template <class T, class Less>
void boundedSort(std::vector<T>& v, Less less) {
  std::vector<T> buf(v.size());
  for (std::size_t width = 1; width < v.size(); width *= 2) {
    for (std::size_t lo = 0; lo < v.size(); lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, v.size());
      const std::size_t hi = std::min(lo + 2 * width, v.size());
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) buf[k++] = less(v[j], v[i]) ? v[j++] : v[i++];
      while (i < mid) buf[k++] = v[i++];
      while (j < hi) buf[k++] = v[j++];
    }
    v.swap(buf);
  }
}

// Three-way of two unordered containers: references to the elements (map
// entries) of each are sorted with `sortLess` and walked in step with `cmp`.
template <class C, class SortLess, class Cmp>
std::weak_ordering sortAndLexicographicalCompareThreeWay(const C& l, const C& r, SortLess sortLess, Cmp cmp) {
  using Elem = const typename C::value_type*;
  auto collect = [](const C& c) {
    std::vector<Elem> out;
    out.reserve(c.size());
    for (const auto& e : c) out.push_back(&e);
    return out;
  };
  std::vector<Elem> a = collect(l), b = collect(r);
  auto derefLess = [&](Elem x, Elem y) { return sortLess(*x, *y); };
  boundedSort(a, derefLess);
  boundedSort(b, derefLess);
  return lexicographicalCompareThreeWay(a.begin(), a.end(), b.begin(), b.end(),
                                        [&](Elem x, Elem y) { return cmp(*x, *y); });
}

// Set element order: x before y when they are not equal and x is less.
struct SetElementOrder {
  template <class T>
  bool operator()(const T& x, const T& y) const {
    return !(x == y) && x < y;
  }
};
struct SetElementCompare {
  template <class T>
  std::weak_ordering operator()(const T& x, const T& y) const {
    return DefaultCompareThreeWay(x, y);
  }
};
// Map entry order: the keys first (equal keys go on to the values), then
// the mapped values by equality and less-than.
struct MapEntryOrder {
  template <class P>
  bool operator()(const P& x, const P& y) const {
    if (!(x.first == y.first)) return x.first < y.first;
    return !(x.second == y.second) && x.second < y.second;
  }
};
struct MapEntryCompare {
  template <class P>
  std::weak_ordering operator()(const P& x, const P& y) const {
    if (!(x.first == y.first)) return x.first < y.first ? std::weak_ordering::less : std::weak_ordering::greater;
    return DefaultCompareThreeWay(x.second, y.second);
  }
};

// Equality of hash sets: the same size and every left element is found on
// the right (by the container's own lookup). Iteration order plays no part.
template <class Set>
bool unorderedSetEqual(const Set& l, const Set& r) {
  if (l.size() != r.size()) return false;
  for (const auto& e : l) {
    auto it = r.find(e);
    if (it == r.end() || !(*it == e)) return false;
  }
  return true;
}
template <class Map>
bool unorderedMapEqual(const Map& l, const Map& r) {
  if (l.size() != r.size()) return false;
  for (const auto& [k, v] : l) {
    auto it = r.find(k);
    if (it == r.end() || !(it->second == v)) return false;
  }
  return true;
}

template <class C>
std::weak_ordering compareUnorderedSets(const C& l, const C& r) {
  return sortAndLexicographicalCompareThreeWay(l, r, SetElementOrder{}, SetElementCompare{});
}
template <class C>
std::weak_ordering compareUnorderedMaps(const C& l, const C& r) {
  return sortAndLexicographicalCompareThreeWay(l, r, MapEntryOrder{}, MapEntryCompare{});
}

// Optional fields: both unset equal (whatever is stored behind the flags),
// unset before set, both set by value.
template <class T>
bool optionalEqual(bool setA, const T& a, bool setB, const T& b) {
  return setA == setB && (!setA || a == b);
}
template <class T, class Cmp>
std::weak_ordering optionalCompare(bool setA, const T& a, bool setB, const T& b, Cmp cmp) {
  if (setA != setB) return setA ? std::weak_ordering::greater : std::weak_ordering::less;
  return setA ? cmp(a, b) : std::weak_ordering::equivalent;
}

// Boxed fields: both empty equal, empty before present, else the pointees.
template <class T>
bool boxedEqual(const std::unique_ptr<T>& a, const std::unique_ptr<T>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}
template <class T, class Cmp>
std::weak_ordering boxedCompare(const std::unique_ptr<T>& a, const std::unique_ptr<T>& b, Cmp cmp) {
  if (!a || !b) return fromLess(!a && b, a && !b);
  return cmp(*a, *b);
}

// A boxed union member that is active but empty cannot be compared.
template <class T>
const T& deref(const std::unique_ptr<T>& box) {
  if (!box) tarn::detail::throw_on_nullptr_dereferencing();
  return *box;
}

}  // namespace tarn::op::detail
