// Where a full 128 KiB block should end when its byte statistics change
// inside it: fingerprints of sampled positions are compared, without any
// match search.
#include <algorithm>
#include <cstdlib>

#include "compress/context.h"
#include "compress/params.h"

namespace brisk::detail {

namespace {

// Picks a cut position for a block, or returns the block's full size when it should stay whole.
// BRISK_splitBlock checks the scratch area, lays two histograms in it and hands over to one of two
// strategies: a look at the two ends and the middle, or a walk over 8 KiB chunks. Both judge a
// distance against a fraction of the product of the two event counts.
struct Fingerprint {
  std::uint32_t events[1024];
  std::size_t nb_events;
};

struct FingerprintStats {
  Fingerprint past_events;
  Fingerprint new_events;
};

// An hlog of 8 uses the byte itself as bucket; otherwise the product's top hlog bits do, so hlog
// must not exceed 10 for the 1024 buckets.
inline unsigned hash_at(const std::uint8_t* p, unsigned hlog) {
  if (hlog == 8) return p[0];
  return (load16(p) * 2654435769u) >> (32 - hlog);
}

void record(Fingerprint* fp, const std::uint8_t* src, std::size_t size, std::size_t rate, unsigned hlog) {
  std::fill(fp->events, fp->events + (std::size_t{1} << hlog), 0u);
  // Stopping at n + 1 < size keeps a two-byte read inside the segment.
  for (std::size_t n = 0; n + 1 < size; n += rate) ++fp->events[hash_at(src + n, hlog)];
  fp->nb_events = (size - 1) / rate;
}

void record_bytes(Fingerprint* fp, const std::uint8_t* src, std::size_t size) {
  std::fill(fp->events, fp->events + 256, 0u);
  for (std::size_t n = 0; n < size; ++n) ++fp->events[src[n]];
  fp->nb_events = size;
}

// Scaling each count by the other side's total compares frequencies without division, so
// histograms of different sizes can be compared.
std::uint64_t distance(const Fingerprint& a, const Fingerprint& b, unsigned hlog) {
  std::uint64_t d = 0;
  for (std::size_t n = 0; n < (std::size_t{1} << hlog); ++n) {
    const auto x = static_cast<std::int64_t>(a.events[n]) * static_cast<std::int64_t>(b.nb_events);
    const auto y = static_cast<std::int64_t>(b.events[n]) * static_cast<std::int64_t>(a.nb_events);
    d += static_cast<std::uint64_t>(x > y ? x - y : y - x);
  }
  return d;
}

std::size_t split_from_borders(const std::uint8_t* src, std::size_t size, FingerprintStats* fs) {
  constexpr std::size_t kSegment = 512;
  record_bytes(&fs->past_events, src, kSegment);
  record_bytes(&fs->new_events, src + size - kSegment, kSegment);
  // Two segments with no byte value in common give 2 * 512 * 512 = 524288; below 229376 the ends
  // count as alike.
  if (distance(fs->past_events, fs->new_events, 8) < kSegment * kSegment * 14 / 16) return size;
  Fingerprint middle;
  record_bytes(&middle, src + size / 2 - kSegment / 2, kSegment);
  const auto b = static_cast<std::int64_t>(distance(fs->past_events, middle, 8));
  const auto e = static_cast<std::int64_t>(distance(fs->new_events, middle, 8));
  // A middle about equally far from both ends cuts at the centre. Otherwise b > e means it
  // resembles the end, so the change came early. These fixed positions rely on a 128 KiB block.
  if (std::llabs(b - e) < static_cast<std::int64_t>(kSegment * kSegment / 3)) return 64 * 1024;
  return b > e ? 32 * 1024 : 96 * 1024;
}

std::size_t split_by_chunks(const std::uint8_t* src, std::size_t size, int chunk_level, FingerprintStats* fs) {
  static constexpr std::size_t kRates[4] = {43, 11, 5, 1};
  static constexpr unsigned kHashLogs[4] = {8, 9, 10, 10};
  constexpr std::size_t kChunk = 8 << 10;
  const std::size_t rate = kRates[chunk_level];
  const unsigned hlog = kHashLogs[chunk_level];
  record(&fs->past_events, src, kChunk, rate, hlog);
  // The threshold factor falls from 17/16 to 14/16 over the first chunks, so a cut needs a
  // stronger difference while little history is gathered.
  int penalty = 3;
  for (std::size_t pos = kChunk; pos + kChunk <= size; pos += kChunk) {
    record(&fs->new_events, src + pos, kChunk, rate, hlog);
    const std::uint64_t threshold = static_cast<std::uint64_t>(fs->past_events.nb_events) *
                                    fs->new_events.nb_events * static_cast<std::uint64_t>(14 + penalty) / 16;
    if (distance(fs->past_events, fs->new_events, hlog) >= threshold) return pos;
    // Merging makes the next chunk compare with everything before it, not just its neighbour.
    for (std::size_t n = 0; n < (std::size_t{1} << hlog); ++n) fs->past_events.events[n] += fs->new_events.events[n];
    fs->past_events.nb_events += fs->new_events.nb_events;
    if (penalty > 0) --penalty;
  }
  return size;
}

}  // namespace

std::size_t BRISK_splitBlock(const void* block, std::size_t size, int level, void* scratch,
                             std::size_t scratch_size) {
  static_assert(sizeof(FingerprintStats) <= kTmpWorkspaceSize, "the scratch area holds two fingerprints");
  if (scratch == nullptr || scratch_size < sizeof(FingerprintStats) ||
      (reinterpret_cast<std::uintptr_t>(scratch) & 7) != 0) {
    return size;
  }
  auto* fs = static_cast<FingerprintStats*>(scratch);
  const auto* src = static_cast<const std::uint8_t*>(block);
  if (level <= 0) return split_from_borders(src, size, fs);
  // Levels 1 to 4 map to table entries 0 to 3; higher ones use 3, which samples every position.
  return split_by_chunks(src, size, std::min(level, 4) - 1, fs);
}

}  // namespace brisk::detail
