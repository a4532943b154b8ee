// The backward bit stream writer of every entropy stream: fields are appended
// above the bits already written, and closing adds the end mark, so the
// field written last is the first one a reader meets.
#pragma once

#include "common/util.h"

namespace brisk::detail {

struct BitWriter {
  std::uint64_t container = 0;
  unsigned count = 0;  // bits held in container
  std::uint8_t* start = nullptr;
  std::uint8_t* pos = nullptr;
  std::uint8_t* limit = nullptr;  // last position an 8-byte store may start at
  bool overflow = false;
};

inline void store64(void* p, std::uint64_t v) { std::memcpy(p, &v, sizeof v); }

// 0, or a result telling that fewer than 9 bytes of room were given.
inline bool bit_writer_init(BitWriter* w, void* dst, std::size_t capacity) {
  w->container = 0;
  w->count = 0;
  w->start = static_cast<std::uint8_t*>(dst);
  w->pos = w->start;
  w->overflow = capacity <= sizeof(std::uint64_t);
  w->limit = w->overflow ? w->start : w->start + capacity - sizeof(std::uint64_t);
  return !w->overflow;
}

// Appends the low n bits of value (n below 64; n + held bits must stay
// within 64).
inline void bit_add(BitWriter* w, std::uint64_t value, unsigned n) {
  const std::uint64_t mask = (std::uint64_t{1} << n) - 1;
  w->container |= (value & mask) << w->count;
  w->count += n;
}

// As bit_add when value holds no bits above the low n.
inline void bit_add_clean(BitWriter* w, std::uint64_t value, unsigned n) {
  w->container |= value << w->count;
  w->count += n;
}

inline void bit_flush(BitWriter* w) {
  const unsigned bytes = w->count >> 3;
  store64(w->pos, w->container);
  w->pos += bytes;
  if (w->pos > w->limit) {
    w->pos = w->limit;
    w->overflow = true;
  }
  w->count &= 7;
  w->container = bytes == 8 ? 0 : w->container >> (bytes * 8);
}

// The unchecked flush of the hot coding loops, on their own copies of a
// writer's fields: stores the container and keeps its last partial byte.
// The caller makes sure the 8 bytes stored fit and that fewer than 64 bits
// are held.
[[gnu::always_inline]] inline void bit_flush_fast(std::uint8_t*& pos, std::uint64_t& container, unsigned& count) {
  store64(pos, container);
  const unsigned whole = count & ~7u;
  container >>= whole;
  pos += whole >> 3;
  count &= 7;
}

// The same near the output's end: a store that would pass `limit` stops
// there and marks the stream as overflowed (closing then fails).
[[gnu::always_inline]] inline void bit_flush_checked(std::uint8_t*& pos, std::uint64_t& container, unsigned& count,
                                                     std::uint8_t* limit, bool& overflow) {
  bit_flush_fast(pos, container, count);
  if (pos > limit) {
    pos = limit;
    overflow = true;
  }
}

// Adds the end mark and writes the rest. Result: the stream size, or 0 when
// it did not fit.
inline std::size_t bit_close(BitWriter* w) {
  bit_add_clean(w, 1, 1);
  bit_flush(w);
  if (w->overflow) {
    return 0;
  }
  return static_cast<std::size_t>(w->pos - w->start) + (w->count > 0 ? 1 : 0);
}

}  // namespace brisk::detail
