/*
 * Supplies a chunked hash table with a constant tag block, a saturating process-wide counter and a
 * cheap random source, the latter two being lock-free loops over relaxed atomics that order no
 * other memory.
 */
#include "drosk/container/detail/ChunkedTable.h"

#include <atomic>
#include <chrono>

namespace drosk::chunked_hash::detail {

namespace {
alignas(16) constexpr std::uint8_t kEmptyTagVector[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0, 0, 0, 0xFF};
}  // namespace

const std::uint8_t* getChunkedEmptyTagVector() noexcept { return kEmptyTagVector; }

void ChunkedLinkCheck<ChunkedIntrinsicsMode::SimdAndCrc>::check() noexcept {}

bool pendingSafeInsertCount(std::int64_t delta) noexcept {
  static std::atomic<std::uint64_t> count{0};
  constexpr std::uint64_t kMax = (std::uint64_t{1} << 63) - 1;
  std::uint64_t cur = count.load(std::memory_order_relaxed);
  for (;;) {
    std::uint64_t next = cur;
    // Saturates instead of wrapping: at kMax - 3, a delta of 5 gives kMax. Zero and negative
    // deltas other than -1 leave the count alone and just report whether it is nonzero.
    if (delta > 0) next = kMax - cur < std::uint64_t(delta) ? kMax : cur + std::uint64_t(delta);
    else if (delta == -1 && cur != 0) next = cur - 1;
    if (next == cur) return cur != 0;
    if (count.compare_exchange_weak(cur, next, std::memory_order_relaxed)) return next != 0;
  }
}

std::size_t probeRandomSource(std::size_t n) noexcept {
  static std::atomic<std::uint32_t> state{0};
  std::uint32_t s = state.load(std::memory_order_relaxed);
  std::uint32_t next;
  do {
    std::uint64_t cur = s;
    if (cur == 0) {
      std::uint64_t c = static_cast<std::uint64_t>(
                            std::chrono::steady_clock::now().time_since_epoch().count()) *
                            0x3FFFF - 1;
      c ^= c >> 31;
      c *= 21;
      c ^= c >> 11;
      c *= 65;
      c ^= c >> 22;
      cur = static_cast<std::uint32_t>(c) % 2147483647U;
      // Zero marks the unseeded state and would stay zero under the multiplication below, so a
      // seed of 0 becomes 1, which steps to 48271.
      if (cur == 0) cur = 1;
    }
    next = static_cast<std::uint32_t>(cur * 48271 % 2147483647U);
  } while (!state.compare_exchange_weak(s, next, std::memory_order_relaxed));
  return n ? next % n : 0;
}

}  // namespace drosk::chunked_hash::detail
