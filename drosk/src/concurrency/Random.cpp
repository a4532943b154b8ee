/*
 * Provides random bytes from the system and a fast generator seeded from them. Small requests are
 * served from a per-thread cache that is refilled through readRandomDevice. A counter raised in
 * each forked child lets caches and securely seeded generators notice the fork, so that parent and
 * child do not repeat each other's output.
 */
#include "drosk/concurrency/Random.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include "drosk/concurrency/PerThreadSingleton.h"
#include "drosk/system/AtFork.h"

namespace drosk {

namespace {

std::atomic<std::uint64_t> gForkEpoch{0};
std::atomic<detail::GetrandomFn> gGetrandom{[](void* b, std::size_t n, unsigned f) -> ssize_t {
  return ::getrandom(b, n, f);
}};

void registerForkHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    ForkHooks::registerHandler(
        nullptr, [] { return true; }, nullptr,
        [] { gForkEpoch.fetch_add(1, std::memory_order_relaxed); });
  });
}

class RandomBytesCache {
 public:
  static constexpr std::size_t kSize = 128;

  RandomBytesCache() { registerForkHandler(); }

  void get(unsigned char* dst, std::size_t n) {
    // The cache starts with an epoch of all ones and no bytes left, so the first request goes to
    // getSlow.
    if (epoch_ == gForkEpoch.load(std::memory_order_relaxed) && kSize - pos_ >= n) {
      std::memcpy(dst, buf_ + pos_, n);
      pos_ += n;
      return;
    }
    getSlow(dst, n);
  }

 private:
  void getSlow(unsigned char* dst, std::size_t n) {
    const auto epoch = gForkEpoch.load(std::memory_order_relaxed);
    if (epoch != epoch_) {
      epoch_ = epoch;
      // Bytes inherited from the parent are dropped, as the parent may hand out the same ones.
      pos_ = kSize;
    }
    if (n >= kSize) {
      detail::readRandomDevice(dst, n);
      return;
    }
    // With pos_ at 120, a request for 20 bytes takes the last 8, refills the buffer, takes 12 more
    // and leaves pos_ at 12.
    const std::size_t have = kSize - pos_;
    std::memcpy(dst, buf_ + pos_, have);
    pos_ = kSize;  // stays empty if the refill throws
    detail::readRandomDevice(buf_, kSize);
    std::memcpy(dst + have, buf_, n - have);
    pos_ = n - have;
  }

  std::uint64_t epoch_ = ~std::uint64_t{0};
  std::size_t pos_ = kSize;
  unsigned char buf_[kSize];
};

}  // namespace

namespace detail {

void readRandomDevice(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  const auto fn = gGetrandom.load(std::memory_order_relaxed);
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // until the buffer is full. A return of zero is made an error, since it would loop for ever.
  while (n > 0) {
    const ssize_t r = fn(p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::system_category(), "getrandom() failed");
    }
    if (r == 0) throw std::system_error(EIO, std::system_category(), "getrandom() returned no data");
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

std::uint64_t randomForkEpoch() noexcept { return gForkEpoch.load(std::memory_order_relaxed); }

}  // namespace detail

detail::GetrandomFn Random::exchangeSystemSource(detail::GetrandomFn fn) noexcept { return gGetrandom.exchange(fn); }

namespace {
struct RandomTag {};
struct ThreadGenerator {
  xoshiro256pp generator{SecureSeedSequence{}};
};
}  // namespace

void Random::secureRandom(void* data, std::size_t size) {
  PerThreadSingleton<RandomBytesCache, RandomTag>::get().get(static_cast<unsigned char*>(data), size);
}

xoshiro256pp::xoshiro256pp(SecureSeedSequence) { seedSecure(); }

xoshiro256pp::xoshiro256pp(const std::uint64_t (&words)[kStateWords]) noexcept {
  std::memset(results_, 0, sizeof(results_));
  std::memcpy(state_, words, sizeof(state_));
}

void xoshiro256pp::seedSecure() {
  registerForkHandler();
  std::memset(results_, 0, sizeof(results_));
  // The handler is registered and the epoch read before seeding, so a later fork shows up as a
  // difference.
  epoch_ = gForkEpoch.load(std::memory_order_relaxed);
  Random::secureRandom(state_, sizeof(state_));
  index_ = kResults;
  secure_ = true;
}

xoshiro256pp::result_type xoshiro256pp::operator()() {
  if (secure_ && epoch_ != gForkEpoch.load(std::memory_order_relaxed)) seedSecure();
  if (index_ == kResults) calc();
  return results_[index_++];
}

namespace {
using V4 = std::uint64_t __attribute__((vector_size(32)));
}  // namespace

void xoshiro256pp::calc() noexcept {
  for (std::size_t g = 0; g < kGroups; ++g) {
    // Four xoshiro256++ generators run side by side, one per vector lane: s[i] holds word i of all
    // four. The copies in and out avoid any alignment demand on the arrays.
    V4 s[4];
    std::memcpy(s, state_ + g * 16, sizeof(s));
    const V4 sum = s[0] + s[3];
    // The shifts by 23 and 41 form a 64-bit left rotation by 23.
    const V4 result = s[0] + ((sum << 23) | (sum >> 41));
    std::memcpy(results_ + g * 8, &result, sizeof(result));
    const V4 t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = (s[3] << 45) | (s[3] >> 19);
    std::memcpy(state_ + g * 16, s, sizeof(s));
  }
  index_ = 0;
}

xoshiro256pp& xoshiro256pp::threadLocal() { return PerThreadSingleton<ThreadGenerator, RandomTag>::get().generator; }

}  // namespace drosk
