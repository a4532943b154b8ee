// Randomness: secure bytes from the system (getrandom(2)) through a small
// per-thread buffer, and a fast vectorised pseudo-random generator seeded
// from them. A forked child never hands out bytes or numbers its parent
// buffered or will draw: both the buffer and the generator start afresh
// from the system after a fork.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace drosk {

namespace detail {
// The system call behind the secure bytes (getrandom(2) by default).
using GetrandomFn = ssize_t (*)(void* buf, std::size_t n, unsigned flags);
}  // namespace detail

class Random {
 public:
  // Fills size bytes. Requests below 128 bytes are served from the
  // thread's buffer; larger ones read the system directly. Failure of the
  // system source throws std::system_error.
  static void secureRandom(void* data, std::size_t size);

  template <class T>
    requires std::is_trivially_copyable_v<T>
  static T secureRandom() {
    T value;
    secureRandom(&value, sizeof(value));
    return value;
  }

 private:
  friend struct RandomTestPeer;
  // Replaces the system call behind the secure bytes; returns the previous
  // one.
  static detail::GetrandomFn exchangeSystemSource(detail::GetrandomFn fn) noexcept;
};

namespace detail {

// Reads n bytes from the system source, retrying interrupted and short
// reads; throws std::system_error when the source fails.
void readRandomDevice(void* buf, std::size_t n);

// Incremented in every forked child; buffers and generators of an older
// epoch are discarded.
std::uint64_t randomForkEpoch() noexcept;

}  // namespace detail

struct SecureSeedSequence {};

// 32 xoshiro256++ generators in 8 groups of 4 lanes, run together with
// vector arithmetic; 64 32-bit results per refill. Not thread-safe: one per
// thread (see threadLocal()).
class xoshiro256pp {
 public:
  using result_type = std::uint32_t;
  static constexpr std::size_t kGroups = 8, kLanes = 4, kResults = 64;
  static constexpr std::size_t kStateWords = kGroups * 4 * kLanes;

  explicit xoshiro256pp(SecureSeedSequence);
  // Group g's word j (s0..s3) of lane l is words[g * 16 + j * 4 + l].
  explicit xoshiro256pp(const std::uint64_t (&words)[kStateWords]) noexcept;

  static constexpr result_type min() noexcept { return 0; }
  static constexpr result_type max() noexcept { return std::numeric_limits<result_type>::max(); }

  // The next result; refills with calc() after every 64. A generator seeded
  // from the system reseeds itself first when the process has forked since.
  result_type operator()();

  // Produces the next 64 results.
  void calc() noexcept;

  // The calling thread's generator, seeded from secureRandom.
  static xoshiro256pp& threadLocal();

 private:
  void seedSecure();

  alignas(32) std::uint32_t results_[kResults];
  alignas(32) std::uint64_t state_[kStateWords];
  std::size_t index_ = kResults;
  bool secure_ = false;
  std::uint64_t epoch_ = 0;
};

}  // namespace drosk
