// A keyed pseudo-random function for the hash tables whose keys an outside
// peer chooses (stream ids, track ids, names): with a hash it could
// predict, the peer could give every key one bucket or one probe sequence
// and make every lookup walk them all. Without the key, inputs that collide
// cannot be found.
//
// KeyedMixer runs 2 compression and 4 finalization rounds over 64-bit
// words. ProcessKeyedHash is a stateless hasher for the library's tables,
// keyed with random bits drawn once per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string_view>
#include <type_traits>

namespace drosk::hash {

class KeyedMixer {
 public:
  KeyedMixer(std::uint64_t k0, std::uint64_t k1) noexcept
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}

  void add(std::uint64_t m) noexcept {
    v3_ ^= m;
    round();
    round();
    v0_ ^= m;
  }
  // The bytes, then their length, the way the words of the input end.
  void addBytes(std::string_view bytes) noexcept {
    const std::size_t whole = bytes.size() & ~std::size_t{7};
    for (std::size_t i = 0; i < whole; i += 8) add(littleEndian(bytes.data() + i, 8));
    std::uint64_t last = std::uint64_t(bytes.size() & 0xff) << 56;
    last |= littleEndian(bytes.data() + whole, bytes.size() - whole);
    add(last);
  }
  std::uint64_t finish() noexcept {
    v2_ ^= 0xff;
    for (int i = 0; i < 4; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

  // One word's hash under (k0, k1).
  static std::uint64_t hashWord(std::uint64_t k0, std::uint64_t k1, std::uint64_t word) noexcept {
    KeyedMixer mixer(k0, k1);
    mixer.add(word);
    mixer.add(std::uint64_t{8} << 56);
    return mixer.finish();
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }
  static std::uint64_t littleEndian(const char* p, std::size_t n) noexcept {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
  }
  void round() noexcept {
    v0_ += v1_;
    v1_ = rotl(v1_, 13) ^ v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16) ^ v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21) ^ v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17) ^ v2_;
    v2_ = rotl(v2_, 32);
  }

  std::uint64_t v0_, v1_, v2_, v3_;
};

// 64 random bits from the system's source.
inline std::uint64_t randomKeyWord() {
  static thread_local std::random_device device;
  return std::uint64_t(device()) << 32 | device();
}

// Hashes integer keys with the process's key; its output is already mixed
// (avalanching), so the tables use it as it is.
struct ProcessKeyedHash {
  using is_avalanching = std::true_type;
  std::size_t operator()(std::uint64_t key) const noexcept {
    static const struct Key {
      std::uint64_t k0 = randomKeyWord(), k1 = randomKeyWord();
    } key_;
    return static_cast<std::size_t>(KeyedMixer::hashWord(key_.k0, key_.k1, key));
  }
};
// The process's key, drawn at load, before any thread exists: a forked
// child never finds it half-drawn by a thread it lacks.
[[maybe_unused]] inline const bool kProcessKeyedHashMadeAtLoad = (ProcessKeyedHash{}(0), true);

}  // namespace drosk::hash
