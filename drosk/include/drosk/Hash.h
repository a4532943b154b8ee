// Small hashing helpers: the hash of text keys of the library's hash
// tables, a hash over tuples of integers, and creator/destroyer thunks for
// lazily created globals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace drosk {
namespace hash {

// The 64-bit hash of a byte run; stable across runs and builds.
std::uint64_t textHash(const char* p, std::size_t n) noexcept;

// The 128-to-64-bit reduction of two words.
constexpr std::uint64_t hash_128_to_64(std::uint64_t upper, std::uint64_t lower) noexcept {
  constexpr std::uint64_t kMul = 0x9DDFEA08EB382D69ULL;
  std::uint64_t a = (lower ^ upper) * kMul;
  a ^= (a >> 47);
  std::uint64_t b = (upper ^ a) * kMul;
  b ^= (b >> 47);
  b *= kMul;
  return b;
}

}  // namespace hash

namespace detail {

// Hash of text keys, for heterogeneous lookup by std::string,
// std::string_view and string pieces alike.
struct StringRangeHash {
  using is_transparent = void;
  std::uint64_t operator()(std::string_view s) const noexcept {
    return hash::textHash(s.data(), s.size());
  }
  std::uint64_t operator()(const std::string& s) const noexcept {
    return hash::textHash(s.data(), s.size());
  }
};

}  // namespace detail

// Hash of elements 0..Index of a tuple of integers, folded from the left.
template <std::size_t Index, class... Ts>
struct TupleHasher {
  std::uint64_t operator()(const std::tuple<Ts...>& t) const noexcept {
    static_assert(Index < sizeof...(Ts));
    if constexpr (Index == 0) {
      return static_cast<std::uint64_t>(std::get<0>(t));
    } else {
      return hash::hash_128_to_64(TupleHasher<Index - 1, Ts...>()(t),
                                  static_cast<std::uint64_t>(std::get<Index>(t)));
    }
  }
};

namespace detail::thunk {

// A new value-initialised T, untyped.
template <class T>
void* make() {
  return new T();
}
// Destroys and frees a T made by make<T>() (nothing for null).
template <class T>
void ruin(void* p) noexcept {
  delete static_cast<T*>(p);
}

}  // namespace detail::thunk

// The address in the caller right after the call to this function.
[[gnu::noinline]] void* get_return_address() noexcept;

}  // namespace drosk
