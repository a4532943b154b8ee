// The backward bit reader of every entropy stream: bits are taken from the
// highest unread bit of a 64-bit window that moves from the end of the
// stream towards its start.
#pragma once

#include "common/util.h"

namespace brisk::detail {

enum class BitReaderStatus { more_data, at_start, all_consumed, overrun };

struct BitReader {
  std::uint64_t bit_window;
  std::uint32_t bits_used;
  const std::uint8_t* read_pos;
  const std::uint8_t* stream_start;
  const std::uint8_t* reload_limit;
};

// Opens a stream of `size` bytes; the last byte carries the end mark.
// Result: `size`, or src_size_wrong (empty), generic (no end mark, 8 bytes
// or more), data_corruption (no end mark, 1 to 7 bytes).
inline std::size_t bit_reader_init(BitReader* r, const void* src, std::size_t size) {
  const auto* start = static_cast<const std::uint8_t*>(src);
  if (size == 0) {
    *r = BitReader{};
    return BRISK_ERR(src_size_wrong);
  }
  r->stream_start = start;
  r->reload_limit = start + 8;
  const std::uint8_t last = start[size - 1];
  if (size >= 8) {
    r->read_pos = start + size - 8;
    r->bit_window = load64(r->read_pos);
    if (last == 0) {
      return BRISK_ERR(generic);
    }
    r->bits_used = 8 - highbit32(last);
    return size;
  }
  r->read_pos = start;
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < size; ++i) {
    w |= static_cast<std::uint64_t>(start[i]) << (8 * i);
  }
  r->bit_window = w;
  if (last == 0) {
    return BRISK_ERR(data_corruption);
  }
  r->bits_used = 8 - highbit32(last) + 8 * static_cast<std::uint32_t>(8 - size);
  return size;
}

// The window's unread bits at its top, or nothing once every bit of the
// stream is read: a read that starts at or below the stream's start gets
// zeros, not the window's top bits again.
inline std::uint64_t bit_unread(const BitReader* r) {
  const std::uint64_t keep = std::uint64_t{0} - static_cast<std::uint64_t>(r->bits_used < 64);
  return (r->bit_window << (r->bits_used & 63)) & keep;
}
// The next n bits (0 <= n <= 56) without consuming them; bits below the
// stream's start read as zeros.
inline std::uint64_t bit_look(const BitReader* r, unsigned n) { return (bit_unread(r) >> 1) >> (63 - n); }
// As bit_look for n >= 1.
inline std::uint64_t bit_look_fast(const BitReader* r, unsigned n) { return bit_unread(r) >> (64 - n); }
// As bit_look, for a loop whose reads past the stream's start can only
// come from a stream that its end check then refuses: such a read returns
// the window's top bits instead of zeros, which nothing then uses, and the
// loop is spared the test. The sequence loop reads this way.
inline std::uint64_t bit_look_in_stream(const BitReader* r, unsigned n) {
  return ((r->bit_window << (r->bits_used & 63)) >> 1) >> (63 - n);
}
// As bit_look_in_stream for n >= 1.
inline std::uint64_t bit_look_fast_in_stream(const BitReader* r, unsigned n) {
  return (r->bit_window << (r->bits_used & 63)) >> (64 - n);
}
inline void bit_skip(BitReader* r, unsigned n) { r->bits_used += n; }
inline std::uint64_t bit_read(BitReader* r, unsigned n) {
  const std::uint64_t v = bit_look(r, n);
  r->bits_used += n;
  return v;
}
inline std::uint64_t bit_read_in_stream(BitReader* r, unsigned n) {
  const std::uint64_t v = bit_look_in_stream(r, n);
  r->bits_used += n;
  return v;
}
inline std::uint64_t bit_read_fast_in_stream(BitReader* r, unsigned n) {
  const std::uint64_t v = bit_look_fast_in_stream(r, n);
  r->bits_used += n;
  return v;
}
inline std::uint64_t bit_read_fast(BitReader* r, unsigned n) {
  const std::uint64_t v = bit_look_fast(r, n);
  r->bits_used += n;
  return v;
}

inline BitReaderStatus bit_reload(BitReader* r) {
  if (r->bits_used > 64) {
    static const std::uint64_t zero_word = 0;
    r->read_pos = reinterpret_cast<const std::uint8_t*>(&zero_word);
    r->stream_start = r->read_pos;
    // Past the word: a refill that only checks the limit never steps back
    // from it.
    r->reload_limit = r->read_pos + 1;
    r->bit_window = 0;
    return BitReaderStatus::overrun;
  }
  if (r->read_pos >= r->reload_limit) {
    r->read_pos -= r->bits_used >> 3;
    r->bits_used &= 7;
    r->bit_window = load64(r->read_pos);
    return BitReaderStatus::more_data;
  }
  if (r->read_pos == r->stream_start) {
    return r->bits_used < 64 ? BitReaderStatus::at_start : BitReaderStatus::all_consumed;
  }
  std::uint32_t step = r->bits_used >> 3;
  BitReaderStatus status = BitReaderStatus::more_data;
  if (r->read_pos - step < r->stream_start) {
    step = static_cast<std::uint32_t>(r->read_pos - r->stream_start);
    status = BitReaderStatus::at_start;
  }
  r->read_pos -= step;
  r->bits_used -= step * 8;
  r->bit_window = load64(r->read_pos);
  return status;
}

// Every bit read and the start reached: the stream ended exactly.
inline bool bit_finished(const BitReader* r) {
  return r->read_pos == r->stream_start && r->bits_used == 64;
}

}  // namespace brisk::detail
