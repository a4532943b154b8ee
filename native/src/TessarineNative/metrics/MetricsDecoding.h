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

// Decoder state kept for a session's lifetime. Not thread-safe.
struct MetricsDecodingContext {
  struct Track {
    std::string name;
    std::string processName;  // empty when the parent process was unknown
    // The (process, counter) pair's entry in lastEmitted, looked up at the
    // track's first sample since it was registered, so that later samples
    // cost the same whatever the names' length. Entries are never erased.
    std::int64_t* lastDelivered = nullptr;
    bool throttleFull = false;  // lastEmitted had no room at that first sample
  };
  struct PairHash {
    KeyedHash keyed;
    std::size_t operator()(const std::pair<std::string, std::string>& key) const noexcept {
      return keyed(key.second, keyed(key.first));
    }
  };

  MetricsLimits limits;
  KeyedHash hash;  // ahead of the tables, which share its key
  std::unordered_map<std::uint64_t, std::string, KeyedHash> processNames{0, hash};  // by process track uuid
  std::unordered_map<std::uint64_t, Track, KeyedHash> tracks{0, hash};              // by counter track uuid
  // Device time of the last delivered sample of each (process, counter);
  // 0 for a pair seen but never delivered.
  std::unordered_map<std::pair<std::string, std::string>, std::int64_t, PairHash> lastEmitted{0, PairHash{hash}};
  // Bytes of names copied to look a pair up in lastEmitted, over the
  // session: it grows with registrations, not with samples.
  std::uint64_t throttleKeyBytes = 0;
};

// Decodes chunk against context and delivers its samples. An exception from
// the callback leaves at once; what was recorded before it stays.
void decodeMetrics(MetricsDecodingContext& context, std::string_view chunk, std::chrono::nanoseconds interval,
                   const MetricsCallback& callback);

}  // namespace tessarine
