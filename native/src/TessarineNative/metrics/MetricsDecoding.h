// Counter samples from trace chunks.
//
// A chunk is a protobuf Trace message holding whole TracePackets. The
// decoder reads only what counters need: track descriptors (process tracks
// and counter tracks) and counter events on those tracks. Each sample
// reaches the callback unless a sample of the same (process, counter) pair
// was delivered less than or exactly one interval before it: the callback
// sees a throttled series, not an average. A pair not delivered yet counts as
// delivered at time 0, so a first sample at or before one interval after 0
// is dropped too.
//
// Malformed bytes are never reported: a field that cannot be read counts as
// absent, and a chunk stops at the first packet that cannot be framed. What
// the decoder keeps across chunks is bounded by MetricsLimits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tessarine {

// (time, counter name, process name or empty, value).
using MetricsCallback = std::function<void(std::chrono::nanoseconds timestamp, const std::string& counterName,
                                           const std::string& processName, double value)>;

struct MetricsLimits {
  std::size_t maxChunkBytes = 16u << 20;  // larger chunks are skipped whole
  std::size_t maxNameBytes = 4096;        // longer names count as absent
  std::size_t maxProcesses = 16384;       // further process tracks are not kept
  std::size_t maxTracks = 16384;          // further counter tracks are not kept
  std::size_t maxThrottleKeys = 16384;    // samples of further counters are dropped
  // What the kept names may take, each counted as its bytes plus
  // MetricsDecodingContext::kNameEntryBytes: a name not kept yet that would
  // pass it counts as absent, as a name over maxNameBytes does.
  std::size_t maxNameTableBytes = 4u << 20;
};

// The hash of the decoder's tables, keyed with random bits drawn when it is
// made. Their keys are ids and names the device chooses; with a hash it
// could predict, it could put them all in one bucket and make every lookup
// walk the whole table.
class KeyedHash {
 public:
  KeyedHash();
  std::size_t operator()(std::uint64_t key) const noexcept;
  // `tweak` chains hashes: the hash of a pair is the second's hash with the
  // first's as its tweak.
  std::size_t operator()(std::string_view bytes, std::uint64_t tweak = 0) const noexcept;

 private:
  std::uint64_t k0_, k1_;
};

// Decoder state kept for a session's lifetime. Not thread-safe, and not
// copyable: the tables point into `names`.
struct MetricsDecodingContext {
  // A kept name. Each distinct text is stored once, in `names`, however many
  // tracks and pairs use it, and stays until the context goes: tracks and
  // pairs compare and hash names by address, and one text always has one.
  // The empty text is a name of its own that takes nothing.
  using Name = const std::string*;
  // What a kept name counts for on top of its bytes: its table node and
  // string header.
  static constexpr std::size_t kNameEntryBytes = 64;

  struct Track {
    Name name = nullptr;
    Name processName = nullptr;  // the empty name when the parent process was unknown
    // The (process, counter) pair's entry in lastEmitted, looked up at the
    // track's first sample since it was registered under other names.
    // Entries are never erased.
    std::int64_t* lastDelivered = nullptr;
    bool throttleFull = false;  // lastEmitted had no room at that first sample
  };
  struct NameHash {
    using is_transparent = void;
    KeyedHash keyed;
    std::size_t operator()(std::string_view text) const noexcept { return keyed(text); }
  };
  struct PairHash {
    KeyedHash keyed;
    std::size_t operator()(const std::pair<Name, Name>& key) const noexcept {
      return keyed(reinterpret_cast<std::uintptr_t>(key.second) ^ keyed(reinterpret_cast<std::uintptr_t>(key.first)));
    }
  };

  MetricsDecodingContext() = default;
  MetricsDecodingContext(const MetricsDecodingContext&) = delete;
  MetricsDecodingContext& operator=(const MetricsDecodingContext&) = delete;

  MetricsLimits limits;
  KeyedHash hash;  // ahead of the tables, which share its key
  std::unordered_set<std::string, NameHash, std::equal_to<>> names{0, NameHash{hash}};
  std::size_t nameTableBytes = 0;  // what `names` counts for against limits.maxNameTableBytes
  std::unordered_map<std::uint64_t, Name, KeyedHash> processNames{0, hash};  // by process track uuid
  std::unordered_map<std::uint64_t, Track, KeyedHash> tracks{0, hash};       // by counter track uuid
  // Device time of the last delivered sample of each (process, counter);
  // 0 for a pair seen but never delivered.
  std::unordered_map<std::pair<Name, Name>, std::int64_t, PairHash> lastEmitted{0, PairHash{hash}};
  // Bytes of names copied into the context, over the session: it grows with
  // names not seen before, not with registrations or samples.
  std::uint64_t nameBytesCopied = 0;
};

// Decodes chunk against context and delivers its samples. An exception from
// the callback leaves at once; what was recorded before it stays.
void decodeMetrics(MetricsDecodingContext& context, std::string_view chunk, std::chrono::nanoseconds interval,
                   const MetricsCallback& callback);

}  // namespace tessarine
