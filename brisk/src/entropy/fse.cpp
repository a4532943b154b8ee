/*
 * Decodes descriptions of entropy tables: symbol counts for a tANS table, and Huffman weights,
 * which may themselves be tANS-coded. HUFFMAN_readStats unpacks raw weights on the spot and sends
 * compressed ones through TANS_decompress_wksp, which reads the counts, builds a small table from
 * them and decodes the rest of its input with two alternating states. The counts are read
 * forwards, the coded symbols backwards. Failures are returned as error codes in place of a size.
 */
#include "entropy/fse.h"

#include <cstring>

namespace brisk::detail {

namespace {

// Forward bit cursor over a description; bits past the source's end read as
// zeros and are detected by the caller through `bit_pos`.
struct ForwardBits {
  const std::uint8_t* src;
  std::size_t size;
  std::size_t bit_pos;

  // n <= 16.
  std::uint32_t peek(unsigned n) const {
    const std::size_t at = bit_pos >> 3;
    if (at + 4 <= size) {
      return (load32(src + at) >> (bit_pos & 7)) & ((1u << n) - 1);
    }
    // The last bytes, one bit at a time.
    std::uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) {
      const std::size_t bit = bit_pos + i;
      const std::size_t byte = bit >> 3;
      const std::uint32_t b = byte < size ? (src[byte] >> (bit & 7)) & 1u : 0u;
      v |= b << i;
    }
    return v;
  }
  std::uint32_t take(unsigned n) {
    const std::uint32_t v = peek(n);
    bit_pos += n;
    return v;
  }
};

}  // namespace

// Result: the bytes the description takes. On entry *max_symbol is the last symbol `counts` has
// room for; on success it becomes the last one described. It and *table_log are left alone on
// failure, but `counts` is already overwritten.
std::size_t TANS_readNCount(std::int16_t* counts, unsigned* max_symbol, unsigned* table_log, const void* src,
                            std::size_t src_size) {
  const unsigned limit = *max_symbol;
  std::memset(counts, 0, (limit + 1) * sizeof counts[0]);
  ForwardBits in{static_cast<const std::uint8_t*>(src), src_size, 0};
  const unsigned log = in.take(4) + 5;
  if (log > kFseMaxAccuracyLog) {
    return BRISK_ERR(table_log_too_large);
  }
  int remaining = 1 << log;  // points still to hand out
  unsigned symbol = 0;
  bool previous_zero = false;
  while (remaining > 0 && symbol <= limit) {
    if (previous_zero) {
      // After a zero count, 2-bit flags say how many further symbols are zero too, and 3 means
      // another flag follows: 3 then 1 skips 4 symbols. Their counts stay 0 from the memset.
      for (;;) {
        const unsigned flag = in.take(2);
        symbol += flag;
        if (flag != 3 || symbol > limit + 1) {
          break;
        }
      }
      if (symbol > limit) {
        break;
      }
    }
    // Values 0..remaining+1 are possible; the smallest ones take one bit less.
    const unsigned n = highbit32(static_cast<std::uint32_t>(remaining) + 1) + 1;
    // With 32 points left, 34 values are possible: n is 6 and small is 30. Low 5 bits below 30 are
    // the value itself; otherwise 6 bits are taken, giving 30 or 31 as they are, and 62 or 63 less
    // 30, that is 32 or 33.
    const std::uint32_t small = (1u << n) - static_cast<std::uint32_t>(remaining + 2);
    std::uint32_t v = in.peek(n - 1);
    if (v < small) {
      in.bit_pos += n - 1;
    } else {
      v = in.take(n);
      if (v >= (1u << (n - 1))) {
        v -= small;
      }
    }
    const int count = static_cast<int>(v) - 1;
    counts[symbol++] = static_cast<std::int16_t>(count);
    // A -1 uses up one point. Since v is at most remaining + 1, count is at most remaining, and
    // this cannot go below zero.
    remaining -= count < 0 ? 1 : count;
    previous_zero = count == 0;
  }
  if (remaining != 0) {
    return BRISK_ERR(data_corruption);
  }
  if (symbol > limit + 1) {
    return BRISK_ERR(max_symbol_value_too_small);
  }
  const std::size_t bytes = (in.bit_pos + 7) >> 3;
  if (bytes > src_size) {
    return BRISK_ERR(data_corruption);
  }
  *max_symbol = symbol - 1;
  *table_log = log;
  return bytes;
}

std::size_t TANS_buildDTable_internal(FseDecodingTable* table, const std::int16_t* counts, unsigned max_symbol,
                                      unsigned table_log, void* workspace, std::size_t workspace_size) {
  if (max_symbol > 255) {
    return BRISK_ERR(max_symbol_value_too_large);
  }
  const std::size_t size = std::size_t{1} << table_log;
  if (workspace_size < size + 2 * (max_symbol + 1) + 8) {
    return BRISK_ERR(max_symbol_value_too_large);
  }
  if (table_log > kHufWeightsMaxLog) {
    // This table type holds the weights' tables only (log 6 at most).
    return BRISK_ERR(table_log_too_large);
  }
  auto* next = static_cast<std::uint16_t*>(workspace);
  std::size_t high = size - 1;
  std::uint16_t fast = 1;
  for (unsigned s = 0; s <= max_symbol; ++s) {
    if (counts[s] == -1) {
      table->cells[high--].symbol = static_cast<std::uint8_t>(s);
      next[s] = 1;
    } else {
      if (counts[s] >= static_cast<int>(size >> 1)) {
        fast = 0;
      }
      next[s] = static_cast<std::uint16_t>(counts[s] < 0 ? 0 : counts[s]);
    }
  }
  const std::size_t step = (size >> 1) + (size >> 3) + 3;
  const std::size_t mask = size - 1;
  std::size_t pos = 0;
  for (unsigned s = 0; s <= max_symbol; ++s) {
    for (int i = 0; i < counts[s]; ++i) {
      table->cells[pos].symbol = static_cast<std::uint8_t>(s);
      do {
        pos = (pos + step) & mask;
      } while (pos > high);
    }
  }
  // Once the free cells are all filled the walk is back at 0; any other position means that the
  // counts do not add up to the table's size.
  if (pos != 0) {
    return BRISK_ERR(generic);
  }
  for (std::size_t u = 0; u < size; ++u) {
    const unsigned s = table->cells[u].symbol;
    // A symbol of count 3 in 64 cells has x = 3, 4, 5 in cell order. x = 3 reads 5 bits from base
    // 32, the others 4 bits from bases 0 and 16, so together they cover states 0 to 63 once each.
    const std::uint32_t x = next[s]++;
    const unsigned bits = table_log - highbit32(x);
    table->cells[u].bit_count = static_cast<std::uint8_t>(bits);
    table->cells[u].state_base = static_cast<std::uint16_t>((x << bits) - size);
  }
  table->table_log = static_cast<std::uint16_t>(table_log);
  table->fast_decode = fast;
  return 0;
}

namespace {

struct FseState {
  std::size_t state;
  const FseDecodingCell* cells;
};

inline void fse_init_state(FseState* st, BitReader* r, const FseDecodingTable* t) {
  st->state = bit_read(r, t->table_log);
  bit_reload(r);
  st->cells = t->cells;
}

// Does not refill the window: the caller must call bit_reload before its bits run out.
inline std::uint8_t fse_decode(FseState* st, BitReader* r) {
  const FseDecodingCell c = st->cells[st->state];
  st->state = c.state_base + bit_read(r, c.bit_count);
  return c.symbol;
}

}  // namespace

std::size_t TANS_decompress_wksp(std::uint8_t* dst, std::size_t capacity, const void* src, std::size_t src_size,
                                 unsigned max_log, void* workspace, std::size_t workspace_size) {
  if (workspace == nullptr || workspace_size < 512) {
    return BRISK_ERR(generic);
  }
  std::int16_t counts[256];
  unsigned max_symbol = 255;
  unsigned log = 0;
  const std::size_t header = TANS_readNCount(counts, &max_symbol, &log, src, src_size);
  BRISK_TRY(header);
  if (log > max_log) {
    return BRISK_ERR(table_log_too_large);
  }
  const std::size_t need = 516 + 4 * ((5 * (std::size_t{1} << log) + 2 * (max_symbol + 1) + 19) / 4);
  if (workspace_size < need) {
    return BRISK_ERR(table_log_too_large);
  }
  FseDecodingTable table;
  std::uint8_t scratch[(1u << kHufWeightsMaxLog) + 2 * 256 + 8];
  BRISK_TRY(TANS_buildDTable_internal(&table, counts, max_symbol, log, scratch, sizeof scratch));

  BitReader r;
  BRISK_TRY(bit_reader_init(&r, static_cast<const std::uint8_t*>(src) + header, src_size - header));
  FseState s1;
  FseState s2;
  fse_init_state(&s1, &r, &table);
  fse_init_state(&s2, &r, &table);
  if (bit_reload(&r) == BitReaderStatus::overrun) {
    return BRISK_ERR(data_corruption);
  }
  std::uint8_t* op = dst;
  std::uint8_t* const oend = dst + capacity;
  // Four symbols per refill: 4 x 6 bits stay well within one window.
  while (bit_reload(&r) == BitReaderStatus::more_data && oend - op >= 4) {
    // Each pass ends after s2, so the tail can start with s1 whichever condition ended the loop.
    op[0] = fse_decode(&s1, &r);
    op[1] = fse_decode(&s2, &r);
    op[2] = fse_decode(&s1, &r);
    op[3] = fse_decode(&s2, &r);
    op += 4;
  }
  // Tail: alternate until a state update reads past the stream's start; the
  // other state then gives the last symbol.
  for (;;) {
    // Two bytes are asked for, not one, because an overrun after this symbol writes another
    // without a further test. The test also ends a stream whose state updates take no bits.
    if (oend - op < 2) {
      return BRISK_ERR(dst_size_too_small);
    }
    *op++ = fse_decode(&s1, &r);
    if (bit_reload(&r) == BitReaderStatus::overrun) {
      *op++ = fse_decode(&s2, &r);
      break;
    }
    if (oend - op < 2) {
      return BRISK_ERR(dst_size_too_small);
    }
    *op++ = fse_decode(&s2, &r);
    if (bit_reload(&r) == BitReaderStatus::overrun) {
      *op++ = fse_decode(&s1, &r);
      break;
    }
  }
  return static_cast<std::size_t>(op - dst);
}

// Result: the bytes read. `weights` gets one entry more than the stream holds, since the last
// weight is worked out from the others; `rank_stats` counts the symbols of each weight and needs
// kHufMaxWeight + 1 entries.
std::size_t HUFFMAN_readStats_wksp(std::uint8_t* weights, std::size_t weights_capacity, std::uint32_t* rank_stats,
                                   std::uint32_t* nb_symbols, std::uint32_t* table_log, const void* src,
                                   std::size_t src_size, void* workspace, std::size_t workspace_size, int) {
  const auto* in = static_cast<const std::uint8_t*>(src);
  if (src_size == 0) {
    return BRISK_ERR(src_size_wrong);
  }
  const std::size_t header = in[0];
  std::size_t count;
  std::size_t consumed;
  // Below 128 the first byte is the size of a compressed description; from 128 on it gives a count
  // of raw 4-bit weights: 130 means 3 weights in 2 bytes, 3 bytes consumed in all.
  if (header < 128) {
    if (header + 1 > src_size) {
      return BRISK_ERR(src_size_wrong);
    }
    count = TANS_decompress_wksp(weights, weights_capacity - 1, in + 1, header, kHufWeightsMaxLog, workspace,
                                 workspace_size);
    BRISK_TRY(count);
    consumed = header + 1;
  } else {
    count = header - 127;
    consumed = 1 + (count + 1) / 2;
    if (consumed > src_size) {
      return BRISK_ERR(src_size_wrong);
    }
    if (count >= weights_capacity) {
      return BRISK_ERR(data_corruption);
    }
    // An odd count also writes weights[count], which count < weights_capacity keeps in bounds and
    // the implied weight later replaces.
    for (std::size_t i = 0; i < count; i += 2) {
      weights[i] = static_cast<std::uint8_t>(in[1 + i / 2] >> 4);
      weights[i + 1] = static_cast<std::uint8_t>(in[1 + i / 2] & 15);
    }
  }
  std::memset(rank_stats, 0, (kHufMaxWeight + 1) * sizeof rank_stats[0]);
  if (count == 0) {
    return BRISK_ERR(data_corruption);
  }
  std::uint32_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (weights[i] > kHufMaxWeight) {
      return BRISK_ERR(data_corruption);
    }
    rank_stats[weights[i]]++;
    total += (1u << weights[i]) >> 1;
  }
  if (total == 0) {
    return BRISK_ERR(data_corruption);
  }
  const std::uint32_t log = highbit32(total) + 1;
  if (log > kHufMaxWeight) {
    return BRISK_ERR(data_corruption);
  }
  // One last weight must fill the total up to the next power of two. Weights 4, 3, 2, 1 total 8 +
  // 4 + 2 + 1 = 15: log is 4, rest is 1 and the last weight 1. A total of 16 gives log 5 and rest
  // 16, so rest is at least 1.
  const std::uint32_t rest = (1u << log) - total;
  if (!std::has_single_bit(rest)) {
    return BRISK_ERR(data_corruption);
  }
  const std::uint32_t last_weight = highbit32(rest) + 1;
  weights[count] = static_cast<std::uint8_t>(last_weight);
  rank_stats[last_weight]++;
  if (rank_stats[1] < 2 || (rank_stats[1] & 1) != 0) {
    return BRISK_ERR(data_corruption);
  }
  *nb_symbols = static_cast<std::uint32_t>(count + 1);
  *table_log = log;
  return consumed;
}

// The same with its scratch on the stack, so nothing is kept between calls.
std::size_t HUFFMAN_readStats(std::uint8_t* weights, std::size_t weights_capacity, std::uint32_t* rank_stats,
                              std::uint32_t* nb_symbols, std::uint32_t* table_log, const void* src,
                              std::size_t src_size) {
  alignas(8) std::uint8_t scratch[kHufReadStatsScratch];
  return HUFFMAN_readStats_wksp(weights, weights_capacity, rank_stats, nb_symbols, table_log, src, src_size,
                                scratch, sizeof scratch, 0);
}

}  // namespace brisk::detail
