// The 128-bit byte hash of the library, its incremental form, and the
// element-hash combinator of sequences.
//
// Values live in memory only (hash tables, dynamic values); none is stored
// or sent, so they may change between versions of the library. Inputs are
// read as little-endian words; nothing here allocates or throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace drosk {
namespace hash {

class SpookyHashV2 {
 public:
  // One-shot hash of `length` bytes at `message`: on entry *hash1 and *hash2
  // are the seeds, on return the two halves of the hash.
  static void Hash128(const void* message, std::size_t length, std::uint64_t* hash1,
                      std::uint64_t* hash2) noexcept;
  // The short form, used for messages below 192 bytes; same contract.
  static void Short(const void* message, std::size_t length, std::uint64_t* hash1,
                    std::uint64_t* hash2) noexcept;
  static std::uint64_t Hash64(const void* message, std::size_t length,
                              std::uint64_t seed) noexcept {
    std::uint64_t h1 = seed, h2 = seed;
    Hash128(message, length, &h1, &h2);
    return h1;
  }

  // Incremental form: Init, any number of Update calls, then Final. Any
  // split of a message gives the halves Hash128 gives for the whole.
  void Init(std::uint64_t seed1, std::uint64_t seed2) noexcept;
  void Update(const void* message, std::size_t length) noexcept;
  void Final(std::uint64_t* hash1, std::uint64_t* hash2) const noexcept;

 private:
  static constexpr std::size_t kNumVars = 12;
  static constexpr std::size_t kBlockSize = kNumVars * 8;  // 96
  static constexpr std::size_t kBufSize = 2 * kBlockSize;  // 192

  std::uint64_t data_[2 * kNumVars];  // bytes not yet mixed
  std::uint64_t state_[kNumVars];     // seeds in words 0 and 1 until the first block
  std::uint64_t length_ = 0;          // all bytes fed
  std::uint8_t remainder_ = 0;        // bytes waiting in data_
};

// Folds the hashes of [first, last) into `seed`, in order; an empty range
// gives the seed back.
template <class Iter, class ElementHash>
std::uint64_t hash_range(Iter first, Iter last, std::uint64_t seed, ElementHash hash) {
  constexpr std::uint64_t k = 0x9ddfea08eb382d69ULL;
  for (; first != last; ++first) {
    std::uint64_t t = (static_cast<std::uint64_t>(hash(*first)) ^ seed) * k;
    t = ((t >> 47) ^ seed ^ t) * k;
    seed = ((t >> 47) ^ t) * k;
  }
  return seed;
}

}  // namespace hash

template <class T>
struct hasher;

// Strings hash as the first half of the 128-bit hash of their bytes with
// both seeds 0 (the hash of string values and string keys of dynamic).
template <>
struct hasher<std::string> {
  std::uint64_t operator()(std::string_view s) const noexcept {
    return hash::SpookyHashV2::Hash64(s.data(), s.size(), 0);
  }
};

}  // namespace drosk
