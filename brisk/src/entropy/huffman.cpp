#include "entropy/huffman.h"

#include <algorithm>
#include <bit>
#include <type_traits>

namespace brisk::detail {

namespace {

// ---- cells -------------------------------------------------------------------

inline std::uint16_t* x1_cells(std::uint32_t* table) { return reinterpret_cast<std::uint16_t*>(table + 1); }
inline const std::uint16_t* x1_cells(const std::uint32_t* table) {
  return reinterpret_cast<const std::uint16_t*>(table + 1);
}
inline const std::uint32_t* x2_cells(const std::uint32_t* table) { return table + 1; }

inline std::uint32_t x2_cell(std::uint32_t symbols, std::uint32_t bit_count, std::uint32_t symbol_count) {
  return symbols | (bit_count << 16) | (symbol_count << 24);
}
inline std::uint8_t x2_first(std::uint32_t cell) { return static_cast<std::uint8_t>(cell); }
inline unsigned x2_bits(std::uint32_t cell) { return (cell >> 16) & 0xFF; }
inline unsigned x2_count(std::uint32_t cell) { return cell >> 24; }
// The code length of cell i, loaded on its own beside the whole cell so that
// the next lookup waits for one load instead of a load and a shift.
inline unsigned x2_bits_at(const std::uint32_t* cells, std::size_t i) {
  if constexpr (std::endian::native == std::endian::little) {
    return reinterpret_cast<const std::uint8_t*>(cells)[4 * i + 2];
  } else {
    return x2_bits(cells[i]);
  }
}

// Fills `n` cells, n a power of two or 0 (the runs of an aligned code).
inline void fill_cells(std::uint32_t* p, std::uint32_t n, std::uint32_t cell) {
  if (n < 4) {
    for (std::uint32_t i = 0; i < n; ++i) {
      p[i] = cell;
    }
    return;
  }
  for (std::uint32_t i = 0; i < n; i += 4) {
    p[i] = cell;
    p[i + 1] = cell;
    p[i + 2] = cell;
    p[i + 3] = cell;
  }
}

// Fills `n` single-symbol cells, n a power of two: four at a time from four.
inline void fill_x1_cells(std::uint16_t* p, std::uint32_t n, std::uint16_t cell) {
  if (n >= 4) {
    const std::uint64_t four = cell * std::uint64_t{0x0001000100010001};
    for (std::uint32_t i = 0; i < n; i += 4) {
      std::memcpy(p + i, &four, sizeof four);
    }
  } else if (n == 2) {
    const std::uint32_t two = cell * std::uint32_t{0x00010001};
    std::memcpy(p, &two, sizeof two);
  } else {
    *p = cell;
  }
}

// ---- one stream ----------------------------------------------------------------

// A single-symbol cell's code length is its low byte, so that a shift can
// take the cell itself as its count.
inline unsigned x1_bits(std::uint16_t cell) { return cell & 0xFF; }
inline std::uint8_t x1_symbol(std::uint16_t cell) { return static_cast<std::uint8_t>(cell >> 8); }

inline std::uint8_t x1_decode(BitReader* r, const std::uint16_t* cells, unsigned log) {
  const std::uint16_t c = cells[bit_look_fast(r, log)];
  bit_skip(r, x1_bits(c));
  return x1_symbol(c);
}

// Writes two bytes whatever the cell holds; the caller keeps room for them.
inline std::uint8_t* x2_decode(std::uint8_t* op, BitReader* r, const std::uint32_t* cells, unsigned log) {
  const std::size_t i = bit_look_fast(r, log);
  const std::uint32_t c = cells[i];
  store16(op, static_cast<std::uint16_t>(c));
  bit_skip(r, x2_bits_at(cells, i));
  return op + x2_count(c);
}

// Decodes [op, oend) from one stream; the caller checks the end.
void x1_stream(std::uint8_t* op, std::uint8_t* oend, BitReader* r, const std::uint16_t* cells, unsigned log) {
  if (oend - op >= 4) {
    while (bit_reload(r) == BitReaderStatus::more_data && oend - op > 3) {
      op[0] = x1_decode(r, cells, log);
      op[1] = x1_decode(r, cells, log);
      op[2] = x1_decode(r, cells, log);
      op[3] = x1_decode(r, cells, log);
      op += 4;
    }
  } else {
    bit_reload(r);
  }
  // Near the start of the stream every bit is in the window already.
  while (op < oend) {
    *op++ = x1_decode(r, cells, log);
  }
}

// True when the first symbol of every cell from `lo` to `hi` is `symbol`:
// the symbol's code then covers the whole run.
inline bool x2_code_covers(const std::uint32_t* cells, std::uint32_t lo, std::uint32_t hi, std::uint8_t symbol) {
  return x2_first(cells[lo]) == symbol && x2_first(cells[hi]) == symbol;
}

// The last byte of a stream whose next cell holds two symbols: only the first
// is wanted, and the stream ends exactly only when its code is precisely the
// bits left. Codes are aligned runs of cells, so the first symbol's code has
// length R exactly when the run of the R bits left is inside it and the run of
// their first R - 1 bits is not.
void x2_last_of_two(BitReader* r, const std::uint32_t* cells, unsigned log, std::uint32_t index) {
  bit_reload(r);
  const std::uint8_t symbol = x2_first(cells[index]);
  bool exact = false;
  if (r->read_pos == r->stream_start && r->bits_used < 64) {
    const unsigned left = 64 - r->bits_used;
    if (left < log) {
      const std::uint32_t run = (std::uint32_t{1} << (log - left)) - 1;
      const std::uint32_t lo = index & ~run;
      exact = x2_code_covers(cells, lo, lo | run, symbol);
      if (exact && left > 1) {
        const std::uint32_t wider = (run << 1) | 1;
        const std::uint32_t lo2 = index & ~wider;
        exact = !x2_code_covers(cells, lo2, lo2 | wider, symbol);
      }
    }
  }
  // Anything but an exact end leaves the reader past its stream.
  r->bits_used = exact ? 64 : 65;
}

void x2_stream(std::uint8_t* op, std::uint8_t* const oend, BitReader* r, const std::uint32_t* cells,
               unsigned log) {
  if (oend - op >= 8) {
    if (log <= 11) {
      while (bit_reload(r) == BitReaderStatus::more_data && oend - op > 9) {
        op = x2_decode(op, r, cells, log);
        op = x2_decode(op, r, cells, log);
        op = x2_decode(op, r, cells, log);
        op = x2_decode(op, r, cells, log);
        op = x2_decode(op, r, cells, log);
      }
    } else {
      while (bit_reload(r) == BitReaderStatus::more_data && oend - op > 7) {
        op = x2_decode(op, r, cells, log);
        op = x2_decode(op, r, cells, log);
        op = x2_decode(op, r, cells, log);
        op = x2_decode(op, r, cells, log);
      }
    }
  } else {
    bit_reload(r);
  }
  if (oend - op >= 2) {
    while (bit_reload(r) == BitReaderStatus::more_data && oend - op >= 2) {
      op = x2_decode(op, r, cells, log);
    }
    while (oend - op >= 2) {
      op = x2_decode(op, r, cells, log);
    }
  }
  if (op < oend) {
    const auto index = static_cast<std::uint32_t>(bit_look_fast(r, log));
    const std::uint32_t c = cells[index];
    *op = x2_first(c);
    if (x2_count(c) == 1) {
      bit_skip(r, x2_bits(c));
    } else {
      x2_last_of_two(r, cells, log, index);
    }
  }
}

// The two table kinds behind one interface for the stream loops.
struct SingleSymbol {
  using Cell = std::uint16_t;
  static const Cell* cells(const std::uint32_t* table) { return x1_cells(table); }
  static void stream(std::uint8_t* op, std::uint8_t* oend, BitReader* r, const Cell* cells, unsigned log) {
    x1_stream(op, oend, r, cells, log);
  }
  // Four symbols; writes exactly four bytes.
  static std::uint8_t* four(std::uint8_t* op, BitReader* r, const Cell* cells, unsigned log) {
    op[0] = x1_decode(r, cells, log);
    op[1] = x1_decode(r, cells, log);
    op[2] = x1_decode(r, cells, log);
    op[3] = x1_decode(r, cells, log);
    return op + 4;
  }
  static constexpr std::ptrdiff_t kLoopSlack = 3;
};

struct DoubleSymbol {
  using Cell = std::uint32_t;
  static const Cell* cells(const std::uint32_t* table) { return x2_cells(table); }
  static void stream(std::uint8_t* op, std::uint8_t* oend, BitReader* r, const Cell* cells, unsigned log) {
    x2_stream(op, oend, r, cells, log);
  }
  // Four cells; writes at most eight bytes.
  static std::uint8_t* four(std::uint8_t* op, BitReader* r, const Cell* cells, unsigned log) {
    op = x2_decode(op, r, cells, log);
    op = x2_decode(op, r, cells, log);
    op = x2_decode(op, r, cells, log);
    return x2_decode(op, r, cells, log);
  }
  static constexpr std::ptrdiff_t kLoopSlack = 7;
};

template <class Kind>
std::size_t decode_1stream(void* dst, std::size_t regenerated, const void* src, std::size_t src_size,
                           const std::uint32_t* table) {
  BitReader r;
  BRISK_TRY(bit_reader_init(&r, src, src_size));
  auto* op = static_cast<std::uint8_t*>(dst);
  Kind::stream(op, op + regenerated, &r, Kind::cells(table), huf_descriptor(table).table_log);
  bit_reload(&r);
  if (!bit_finished(&r)) {
    return BRISK_ERR(data_corruption);
  }
  return regenerated;
}

// ---- four streams, general loop ----------------------------------------------------

template <class Kind>
std::size_t decode_4streams_general(void* dst, std::size_t regenerated, const void* src, std::size_t src_size,
                                    const std::uint32_t* table) {
  if (src_size < 10 || regenerated < 6) {
    return BRISK_ERR(data_corruption);
  }
  const auto* in = static_cast<const std::uint8_t*>(src);
  const std::size_t s1 = load16(in);
  const std::size_t s2 = load16(in + 2);
  const std::size_t s3 = load16(in + 4);
  if (s1 + s2 + s3 + 6 > src_size) {
    return BRISK_ERR(data_corruption);
  }
  const std::size_t s4 = src_size - (s1 + s2 + s3 + 6);
  const std::uint8_t* const start[4] = {in + 6, in + 6 + s1, in + 6 + s1 + s2, in + 6 + s1 + s2 + s3};
  const std::size_t size[4] = {s1, s2, s3, s4};
  BitReader r[4];
  for (int k = 0; k < 4; ++k) {
    BRISK_TRY(bit_reader_init(&r[k], start[k], size[k]));
  }

  const std::size_t segment = (regenerated + 3) / 4;
  auto* const ostart = static_cast<std::uint8_t*>(dst);
  std::uint8_t* const oend = ostart + regenerated;
  std::uint8_t* const seg_end[4] = {ostart + segment, ostart + 2 * segment, ostart + 3 * segment, oend};
  std::uint8_t* op[4] = {ostart, ostart + segment, ostart + 2 * segment, ostart + 3 * segment};
  const auto* cells = Kind::cells(table);
  const unsigned log = huf_descriptor(table).table_log;

  // The loop bounds only the fourth (shortest) segment; a double-symbol
  // stream may run ahead of it, which is caught below before anything else
  // reads the output, and never leaves the destination.
  if (oend - op[3] >= 8) {
    bool more = true;
    while (more && oend - op[3] > Kind::kLoopSlack) {
      for (int k = 0; k < 4; ++k) {
        op[k] = Kind::four(op[k], &r[k], cells, log);
      }
      // Every stream refills, whatever the others report.
      for (int k = 0; k < 4; ++k) {
        more = (bit_reload(&r[k]) == BitReaderStatus::more_data) && more;
      }
      for (int k = 0; k < 4; ++k) {
        more = more && r[k].read_pos >= r[k].reload_limit;
      }
    }
  }
  for (int k = 0; k < 4; ++k) {
    if (op[k] > seg_end[k]) {
      return BRISK_ERR(data_corruption);
    }
  }
  bool exact = true;
  for (int k = 0; k < 4; ++k) {
    Kind::stream(op[k], seg_end[k], &r[k], cells, log);
    bit_reload(&r[k]);
    exact = exact && bit_finished(&r[k]);
  }
  if (!exact) {
    return BRISK_ERR(data_corruption);
  }
  return regenerated;
}

// ---- four streams, fast loop -----------------------------------------------------------
//
// Each stream's unread bits sit at the top of a 64-bit word above a single
// marker bit, so the bits consumed are the word's trailing zeros and a
// refill is one step back and one unaligned load. Whole batches of
// iterations are bounded at once: per iteration a stream consumes at most
// 5 * 11 bits (7 bytes) and writes at most 5 (single) or 10 (double) bytes.

struct FastDecodeState {
  const std::uint8_t* read_pos[4];
  std::uint64_t bit_word[4];
  std::uint8_t* out_pos[4];
  const std::uint8_t* stream_begin[4];
  const std::uint8_t* input_start;
  std::uint8_t* out_end;
};

inline std::uint64_t marked_word(const std::uint8_t* p, unsigned consumed) {
  return (load64(p) | 1) << consumed;
}

// 1 when the fast loop may run, 0 when the general loop must, or an error.
std::size_t HUFFMAN_DecompressFastArgs_init(FastDecodeState* f, void* dst, std::size_t regenerated, const void* src,
                                            std::size_t src_size, const std::uint32_t* table) {
  if (regenerated == 0) {
    return 0;
  }
  if (src_size < 10) {
    return BRISK_ERR(data_corruption);
  }
  if (huf_descriptor(table).table_log != 11) {
    return 0;
  }
  const auto* in = static_cast<const std::uint8_t*>(src);
  const std::size_t s1 = load16(in);
  const std::size_t s2 = load16(in + 2);
  const std::size_t s3 = load16(in + 4);
  if (s1 < 8 || s2 < 8 || s3 < 8) {
    return 0;
  }
  if (s1 + s2 + s3 + 6 > src_size) {
    return BRISK_ERR(data_corruption);
  }
  const std::size_t s4 = src_size - (s1 + s2 + s3 + 6);
  if (s4 < 8) {
    return 0;
  }
  const std::size_t segment = (regenerated + 3) / 4;
  if (3 * segment >= regenerated) {
    return 0;
  }
  const std::uint8_t* const begin[4] = {in + 6, in + 6 + s1, in + 6 + s1 + s2, in + 6 + s1 + s2 + s3};
  const std::uint8_t* const end[4] = {begin[1], begin[2], begin[3], in + src_size};
  auto* const ostart = static_cast<std::uint8_t*>(dst);
  for (int k = 0; k < 4; ++k) {
    const std::uint8_t last = end[k][-1];
    if (last == 0) {
      return 0;  // no end mark: the general loop reports it
    }
    f->stream_begin[k] = begin[k];
    f->read_pos[k] = end[k] - 8;
    f->bit_word[k] = marked_word(f->read_pos[k], 8 - highbit32(last));
    f->out_pos[k] = ostart + k * segment;
  }
  f->input_start = in;
  f->out_end = ostart + regenerated;
  return 1;
}

// One stream's place in the fast loop.
struct FastStream {
  const std::uint8_t* read_pos;
  std::uint64_t bit_word;
  std::uint8_t* out_pos;
};

[[gnu::always_inline]] inline void fast_lookup(FastStream& s, const std::uint16_t* cells) {
  const std::uint16_t c = cells[s.bit_word >> 53];
  *s.out_pos++ = x1_symbol(c);
  // Code lengths are at most 11: the mask only lets the shift take the cell.
  s.bit_word <<= c & 63;
}

[[gnu::always_inline]] inline void fast_lookup(FastStream& s, const std::uint32_t* cells) {
  const std::size_t i = s.bit_word >> 53;
  const std::uint32_t c = cells[i];
  store16(s.out_pos, static_cast<std::uint16_t>(c));
  s.out_pos += x2_count(c);
  s.bit_word <<= x2_bits_at(cells, i) & 63;
}

[[gnu::always_inline]] inline void fast_refill(FastStream& s) {
  const unsigned z = static_cast<unsigned>(std::countr_zero(s.bit_word));
  s.read_pos -= z >> 3;
  s.bit_word = marked_word(s.read_pos, z & 7);
}

// The four streams are separate variables, so that they live in registers.
template <class Kind>
[[gnu::always_inline]] inline void fast_loop_body(FastDecodeState* f, std::uint8_t* const* seg_end,
                                                  const typename Kind::Cell* cells) {
  FastStream s0{f->read_pos[0], f->bit_word[0], f->out_pos[0]};
  FastStream s1{f->read_pos[1], f->bit_word[1], f->out_pos[1]};
  FastStream s2{f->read_pos[2], f->bit_word[2], f->out_pos[2]};
  FastStream s3{f->read_pos[3], f->bit_word[3], f->out_pos[3]};
  for (;;) {
    std::size_t n = static_cast<std::size_t>(s0.read_pos - f->input_start) / 7;
    if constexpr (std::is_same_v<Kind, SingleSymbol>) {
      n = std::min(n, static_cast<std::size_t>(f->out_end - s3.out_pos) / 5);
    } else {
      n = std::min(n, static_cast<std::size_t>(seg_end[0] - s0.out_pos) / 10);
      n = std::min(n, static_cast<std::size_t>(seg_end[1] - s1.out_pos) / 10);
      n = std::min(n, static_cast<std::size_t>(seg_end[2] - s2.out_pos) / 10);
      n = std::min(n, static_cast<std::size_t>(seg_end[3] - s3.out_pos) / 10);
    }
    if (n == 0 || s1.read_pos < s0.read_pos || s2.read_pos < s1.read_pos || s3.read_pos < s2.read_pos) {
      break;
    }
    for (; n > 0; --n) {
#pragma GCC unroll 5
      for (int i = 0; i < 5; ++i) {
        fast_lookup(s0, cells);
        fast_lookup(s1, cells);
        fast_lookup(s2, cells);
        fast_lookup(s3, cells);
      }
      fast_refill(s0);
      fast_refill(s1);
      fast_refill(s2);
      fast_refill(s3);
    }
  }
  const auto keep = [f](int k, const FastStream& s) {
    f->read_pos[k] = s.read_pos;
    f->bit_word[k] = s.bit_word;
    f->out_pos[k] = s.out_pos;
  };
  keep(0, s0);
  keep(1, s1);
  keep(2, s2);
  keep(3, s3);
}

template <class Kind>
[[gnu::noinline]] void fast_loop_generic(FastDecodeState* f, std::uint8_t* const* seg_end,
                                         const typename Kind::Cell* cells) {
  fast_loop_body<Kind>(f, seg_end, cells);
}

#if defined(__x86_64__)
// The same loop built for BMI2: its shifts by a variable count are single
// instructions that take the count from any register, where the generic
// build routes every count through one register.
template <class Kind>
[[gnu::noinline, gnu::target("bmi,bmi2")]] void fast_loop_bmi2(FastDecodeState* f, std::uint8_t* const* seg_end,
                                                               const typename Kind::Cell* cells) {
  fast_loop_body<Kind>(f, seg_end, cells);
}
#endif

template <class Kind>
void fast_loop(FastDecodeState* f, std::uint8_t* const* seg_end, const typename Kind::Cell* cells) {
#if defined(__x86_64__)
  if (cpu_has_bmi2()) {
    fast_loop_bmi2<Kind>(f, seg_end, cells);
    return;
  }
#endif
  fast_loop_generic<Kind>(f, seg_end, cells);
}

// The rest of each segment goes through the one-stream routine, from a bit
// reader bounded by the stream's own first byte, and every stream must end
// exactly, as in the general loop.
template <class Kind>
std::size_t fast_finish(FastDecodeState* f, std::uint8_t* const* seg_end, const std::uint32_t* table) {
  const auto* cells = Kind::cells(table);
  bool exact = true;
  for (int k = 0; k < 4; ++k) {
    if (f->out_pos[k] > seg_end[k]) {
      return BRISK_ERR(data_corruption);
    }
    const unsigned consumed = static_cast<unsigned>(std::countr_zero(f->bit_word[k]));
    const std::uint8_t* const begin = f->stream_begin[k];
    // Unread bits between the stream's first byte and the read position.
    const std::ptrdiff_t left = (f->read_pos[k] - begin) * 8 + (64 - static_cast<std::ptrdiff_t>(consumed));
    if (left < 0) {
      return BRISK_ERR(data_corruption);
    }
    BitReader r;
    r.stream_start = begin;
    r.reload_limit = begin + 8;
    if (f->read_pos[k] >= begin) {
      r.read_pos = f->read_pos[k];
      r.bits_used = consumed;
    } else {
      r.read_pos = begin;
      r.bits_used = static_cast<std::uint32_t>(64 - left);
    }
    r.bit_window = load64(r.read_pos);
    Kind::stream(f->out_pos[k], seg_end[k], &r, cells, 11);
    bit_reload(&r);
    exact = exact && bit_finished(&r);
  }
  if (!exact) {
    return BRISK_ERR(data_corruption);
  }
  return 0;
}

template <class Kind>
std::size_t decode_4streams(void* dst, std::size_t regenerated, const void* src, std::size_t src_size,
                            const std::uint32_t* table, int flags) {
  if ((flags & huf_disable_fast) == 0) {
    FastDecodeState f;
    const std::size_t ready = HUFFMAN_DecompressFastArgs_init(&f, dst, regenerated, src, src_size, table);
    BRISK_TRY(ready);
    if (ready == 1) {
      const std::size_t segment = (regenerated + 3) / 4;
      auto* const ostart = static_cast<std::uint8_t*>(dst);
      std::uint8_t* const seg_end[4] = {ostart + segment, ostart + 2 * segment, ostart + 3 * segment, f.out_end};
      fast_loop<Kind>(&f, seg_end, Kind::cells(table));
      BRISK_TRY(fast_finish<Kind>(&f, seg_end, table));
      return regenerated;
    }
  }
  return decode_4streams_general<Kind>(dst, regenerated, src, src_size, table);
}

// ---- table kinds ------------------------------------------------------------------

// Estimated (build, decode per 256 bytes) costs of the two table kinds by the
// compression ratio class (compressed size * 16 / regenerated size).
struct DecodeCost {
  std::uint32_t build;
  std::uint32_t per_256;
};
constexpr DecodeCost kDecodeTimeModel[16][2] = {
    {{0, 0}, {1, 1}},
    {{0, 0}, {1, 1}},
    {{150, 216}, {381, 119}},
    {{170, 205}, {514, 112}},
    {{177, 199}, {539, 110}},
    {{197, 194}, {644, 107}},
    {{221, 192}, {735, 107}},
    {{256, 189}, {881, 106}},
    {{359, 188}, {1167, 109}},
    {{582, 187}, {1570, 114}},
    {{688, 187}, {1712, 122}},
    {{825, 186}, {1965, 136}},
    {{976, 185}, {2131, 150}},
    {{1180, 186}, {2070, 175}},
    {{1377, 185}, {1731, 202}},
    {{1412, 185}, {1695, 202}},
};

// The description, which must leave bytes for the streams after it.
std::size_t check_room_for_streams(std::size_t used, std::size_t src_size) {
  BRISK_TRY(used);
  if (used >= src_size) {
    return BRISK_ERR(src_size_wrong);
  }
  return used;
}

std::size_t HUFFMAN_decompress1X1_usingDTable_internal(void* dst, std::size_t regenerated, const void* src,
                                                      std::size_t src_size, const std::uint32_t* table) {
  return decode_1stream<SingleSymbol>(dst, regenerated, src, src_size, table);
}
std::size_t HUFFMAN_decompress1X2_usingDTable_internal(void* dst, std::size_t regenerated, const void* src,
                                                      std::size_t src_size, const std::uint32_t* table) {
  return decode_1stream<DoubleSymbol>(dst, regenerated, src, src_size, table);
}
std::size_t HUFFMAN_decompress4X1_usingDTable_internal(void* dst, std::size_t regenerated, const void* src,
                                                      std::size_t src_size, const std::uint32_t* table, int flags) {
  return decode_4streams<SingleSymbol>(dst, regenerated, src, src_size, table, flags);
}
std::size_t HUFFMAN_decompress4X2_usingDTable_internal(void* dst, std::size_t regenerated, const void* src,
                                                      std::size_t src_size, const std::uint32_t* table, int flags) {
  return decode_4streams<DoubleSymbol>(dst, regenerated, src, src_size, table, flags);
}

}  // namespace

std::size_t HUFFMAN_readDTableX1_wksp(std::uint32_t* table, const void* src, std::size_t src_size,
                                      void* workspace, std::size_t workspace_size, int flags) {
  if (workspace_size < 1492) {
    return BRISK_ERR(table_log_too_large);
  }
  std::uint8_t weights[256];
  std::uint32_t rank[kHufMaxWeight + 1];
  std::uint32_t nb_symbols = 0;
  std::uint32_t log = 0;
  const std::size_t used = HUFFMAN_readStats_wksp(weights, sizeof weights, rank, &nb_symbols, &log, src, src_size,
                                                  workspace, kHufReadStatsScratch, flags);
  BRISK_TRY(used);
  HufDescriptor d = huf_descriptor(table);
  const std::uint32_t target = std::min<std::uint32_t>(d.max_table_log + 1u, 11u);
  std::uint32_t raise = 0;
  if (log < target) {
    raise = target - log;
    log = target;
  } else if (log > d.max_table_log + 1u) {
    return BRISK_ERR(table_log_too_large);
  }
  // Canonical order: by weight, then by symbol value; weight w takes
  // 2^(w-1) cells starting from cell 0. The cells are filled in that order,
  // so a code shorter than a 16-byte store may write past its own cells:
  // the codes after it overwrite them. Only the last 8 cells of the table
  // take exact stores. Symbols of weight 0 sort after all others, where no
  // fill reads them.
  std::uint8_t order[256];
  std::uint32_t next[kHufMaxWeight + 1];
  std::uint32_t count = 0;
  for (std::uint32_t w = 1; w <= kHufMaxWeight; ++w) {
    next[w] = count;
    count += rank[w];
  }
  next[0] = count;
  for (std::uint32_t s = 0; s < nb_symbols; ++s) {
    order[next[weights[s]]++] = static_cast<std::uint8_t>(s);
  }
  std::uint16_t* const cells = x1_cells(table);
  const std::uint32_t size = std::uint32_t{1} << log;
  std::uint32_t pos = 0;
  std::uint32_t k = 0;
  for (std::uint32_t w = 1; w <= kHufMaxWeight; ++w) {
    const std::uint32_t wr = w + raise;
    const std::uint32_t length = std::uint32_t{1} << (wr - 1);
    const std::uint32_t bits = log + 1 - wr;
    for (const std::uint32_t end = k + rank[w]; k < end; ++k) {
      const auto cell = static_cast<std::uint16_t>((std::uint32_t{order[k]} << 8) | bits);
      const std::uint64_t four = cell * std::uint64_t{0x0001000100010001};
      const std::uint64_t eight[2] = {four, four};
      if (pos + std::max<std::uint32_t>(length, 8) <= size) {
        std::uint32_t i = 0;
        do {
          std::memcpy(cells + pos + i, eight, sizeof eight);
          i += 8;
        } while (i < length);
      } else {
        fill_x1_cells(cells + pos, length, cell);
      }
      pos += length;
    }
  }
  d.table_type = 0;
  d.table_log = static_cast<std::uint8_t>(log);
  std::memcpy(table, &d, sizeof d);
  return used;
}

std::size_t HUFFMAN_readDTableX2_wksp(std::uint32_t* table, const void* src, std::size_t src_size,
                                      void* workspace, std::size_t workspace_size, int flags) {
  if (workspace_size < 2124) {
    return BRISK_ERR(generic);
  }
  HufDescriptor d = huf_descriptor(table);
  if (d.max_table_log > 12) {
    return BRISK_ERR(table_log_too_large);
  }
  std::uint8_t weights[256];
  std::uint32_t rank[kHufMaxWeight + 1];
  std::uint32_t nb_symbols = 0;
  std::uint32_t log = 0;
  const std::size_t used = HUFFMAN_readStats_wksp(weights, sizeof weights, rank, &nb_symbols, &log, src, src_size,
                                                  workspace, kHufReadStatsScratch, flags);
  BRISK_TRY(used);
  if (log > d.max_table_log) {
    return BRISK_ERR(table_log_too_large);
  }
  std::uint32_t target = d.max_table_log;
  if (log <= 11 && target > 11) {
    target = 11;
  }
  // The code in canonical order (by weight, then by symbol value) with each
  // symbol's first cell of the table and its code length; one more start,
  // the table's size, closes the list.
  const std::uint32_t size = std::uint32_t{1} << target;
  const unsigned down = target - log;
  std::uint8_t order[256];
  std::uint8_t length[256];
  std::uint32_t start[257];
  std::uint32_t first_of_weight[kHufMaxWeight + 2];
  std::uint32_t next[kHufMaxWeight + 1];
  std::uint32_t count = 0;
  std::uint32_t pos = 0;
  for (std::uint32_t w = 1; w <= kHufMaxWeight; ++w) {
    first_of_weight[w] = count;
    next[w] = count;
    count += rank[w];
  }
  first_of_weight[kHufMaxWeight + 1] = count;
  for (std::uint32_t s = 0; s < nb_symbols; ++s) {
    const std::uint32_t w = weights[s];
    if (w != 0) {
      order[next[w]++] = static_cast<std::uint8_t>(s);
    }
  }
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::uint32_t w = weights[order[k]];
    start[k] = pos;
    length[k] = static_cast<std::uint8_t>(log + 1 - w);
    pos += std::uint32_t{1} << (w - 1 + down);
  }
  start[count] = size;
  // Each first symbol owns an aligned run of cells; the bits after its code
  // index the code again, one code length shorter: the codes longer than
  // those bits (the first ones in canonical order) leave it alone in its
  // cells, every other code follows it in a run of its own.
  std::uint32_t* cells = table + 1;
  for (std::uint32_t k1 = 0; k1 < count; ++k1) {
    const std::uint32_t s1 = order[k1];
    const unsigned c1 = length[k1];
    const unsigned rest = target - c1;
    std::uint32_t* const run = cells + start[k1];
    // Codes of at most `rest` bits have weight log + 1 - rest or more.
    const std::uint32_t fit_weight = log + 1 > rest ? log + 1 - rest : 1;
    const std::uint32_t first = first_of_weight[std::min<std::uint32_t>(fit_weight, kHufMaxWeight + 1)];
    fill_cells(run, start[first] >> c1, x2_cell(s1, c1, 1));
    for (std::uint32_t k2 = first; k2 < count; ++k2) {
      const unsigned c2 = length[k2];
      fill_cells(run + (start[k2] >> c1), std::uint32_t{1} << (rest - c2),
                 x2_cell(s1 | (std::uint32_t{order[k2]} << 8), c1 + c2, 2));
    }
  }
  d.table_type = 1;
  d.table_log = static_cast<std::uint8_t>(target);
  std::memcpy(table, &d, sizeof d);
  return used;
}

unsigned HUFFMAN_selectDecoder(std::size_t regenerated, std::size_t src_size) {
  const std::uint32_t q =
      src_size >= regenerated ? 15 : static_cast<std::uint32_t>(src_size * 16 / regenerated);
  const auto d = static_cast<std::uint32_t>(regenerated >> 8);
  const std::uint32_t t1 = kDecodeTimeModel[q][0].build + kDecodeTimeModel[q][0].per_256 * d;
  std::uint32_t t2 = kDecodeTimeModel[q][1].build + kDecodeTimeModel[q][1].per_256 * d;
  t2 += t2 >> 5;
  return t2 < t1 ? 1 : 0;
}

std::size_t HUFFMAN_decompress1X1_Decompressor_wksp(std::uint32_t* table, void* dst, std::size_t regenerated,
                                                    const void* src, std::size_t src_size, void* workspace,
                                                    std::size_t workspace_size, int flags) {
  const std::size_t used = check_room_for_streams(
      HUFFMAN_readDTableX1_wksp(table, src, src_size, workspace, workspace_size, flags), src_size);
  BRISK_TRY(used);
  return HUFFMAN_decompress1X1_usingDTable_internal(dst, regenerated, static_cast<const std::uint8_t*>(src) + used,
                                                    src_size - used, table);
}

std::size_t HUFFMAN_decompress4X_readTable_wksp(std::uint32_t* table, void* dst, std::size_t regenerated,
                                                const void* src, std::size_t src_size, void* workspace,
                                                std::size_t workspace_size, int flags) {
  if (regenerated == 0) {
    return BRISK_ERR(dst_size_too_small);
  }
  if (src_size == 0) {
    return BRISK_ERR(data_corruption);
  }
  const bool twin = HUFFMAN_selectDecoder(regenerated, src_size) == 1;
  const std::size_t read = twin ? HUFFMAN_readDTableX2_wksp(table, src, src_size, workspace, workspace_size, flags)
                                : HUFFMAN_readDTableX1_wksp(table, src, src_size, workspace, workspace_size, flags);
  const std::size_t used = check_room_for_streams(read, src_size);
  BRISK_TRY(used);
  const auto* streams = static_cast<const std::uint8_t*>(src) + used;
  return twin ? HUFFMAN_decompress4X2_usingDTable_internal(dst, regenerated, streams, src_size - used, table, flags)
              : HUFFMAN_decompress4X1_usingDTable_internal(dst, regenerated, streams, src_size - used, table, flags);
}

std::size_t HUFFMAN_decompress1X_usingDTable(void* dst, std::size_t regenerated, const void* src,
                                             std::size_t src_size, const std::uint32_t* table) {
  return huf_descriptor(table).table_type == 0
             ? HUFFMAN_decompress1X1_usingDTable_internal(dst, regenerated, src, src_size, table)
             : HUFFMAN_decompress1X2_usingDTable_internal(dst, regenerated, src, src_size, table);
}

std::size_t HUFFMAN_decompress4X_usingDTable(void* dst, std::size_t regenerated, const void* src,
                                             std::size_t src_size, const std::uint32_t* table, int flags) {
  return huf_descriptor(table).table_type == 0
             ? HUFFMAN_decompress4X1_usingDTable_internal(dst, regenerated, src, src_size, table, flags)
             : HUFFMAN_decompress4X2_usingDTable_internal(dst, regenerated, src, src_size, table, flags);
}

}  // namespace brisk::detail
