// Operation sequences on the Chunked maps of every storage policy, checked
// step by step against std::unordered_map. Keys come from a small range
// and a colliding hash so that spills, guests and saturation happen.
#include "drosk/container/Chunked.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <unordered_map>

namespace {

// Hashes depend only on the key modulo 15, so the 256 possible keys share 15 of them: 7 and 22
// both give 1 << 56 | 2 << 8.
struct Colliding {
  using is_avalanching = std::true_type;
  std::size_t operator()(std::uint64_t k) const noexcept {
    return (k % 3) << 56 | (k % 5) << 8;  // few tags, few home chunks
  }
};

#define CHECK(c) \
  if (!(c)) std::abort()

template <class Map>
void run(const std::uint8_t* data, std::size_t size) {
  Map m;
  std::unordered_map<std::uint64_t, std::uint64_t> ref;
  // Each operation takes two bytes, opcode then key; an odd last byte is ignored.
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const std::uint64_t key = data[i + 1];
    switch (data[i] % 7) {
      case 0:
      case 1: CHECK(m.try_emplace(key, key).second == ref.try_emplace(key, key).second); break;
      case 2: CHECK(m.erase(key) == ref.erase(key)); break;
      case 3: {
        auto it = m.find(key);
        CHECK((it == m.end()) == (ref.find(key) == ref.end()));
        if (it != m.end()) {
          // Presence was just found equal in both maps, so ref[key] cannot insert here.
          CHECK(it->second == ref[key]);
          m.erase(it);
          ref.erase(key);
        }
        break;
      }
      // The reference has no matching step, because reserving must leave the contents unchanged.
      case 4: m.reserve(key); break;
      case 5: {
        Map copy(m);
        CHECK(copy == m);
        // Moving the copy back makes later operations run on the copied table, so damage done by
        // copying or moving can still surface.
        m = std::move(copy);
        break;
      }
      default:
        // Only 8 of the 256 key values clear, which lets the map grow between clears. Otherwise an
        // absent key starts at 0 and becomes 1.
        if (key < 8) {
          m.clear();
          ref.clear();
        } else {
          m[key] += 1;
          ref[key] += 1;
        }
    }
    CHECK(m.size() == ref.size());
  }
  std::size_t n = 0;
  for (const auto& [k, v] : m) {
    auto r = ref.find(k);
    CHECK(r != ref.end() && r->second == v);
    ++n;
  }
  // The count catches entries that iteration skips, which the lookups above cannot notice.
  CHECK(n == ref.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  run<drosk::ChunkedNodeMap<std::uint64_t, std::uint64_t, Colliding>>(data, size);
  run<drosk::ChunkedFastMap<std::uint64_t, std::uint64_t, Colliding>>(data, size);
  run<drosk::ChunkedVectorMap<std::uint64_t, std::uint64_t, Colliding>>(data, size);
  run<drosk::ChunkedNodeMap<std::uint64_t, std::uint64_t>>(data, size);
  return 0;
}
