/*
 * Turns a byte histogram into an FSE table and codes symbols with it. Data runs from FREQ_count
 * through a table log choice and TANS_normalizeCount to normalized counts, which feed both
 * TANS_writeNCount, for the decoder, and TANS_buildCTable, for the encoder here. Both need counts
 * whose cells, with -1 taken as one cell, sum to exactly 2^table_log, and both return an error
 * otherwise. Normalization accepts logs up to 12 but the encoding table only up to
 * kFseEncodeMaxTableLog, so a caller that goes on to encode must choose the log within the smaller
 * limit.
 */
#include "entropy/fse_encode.h"

#include <algorithm>
#include <cassert>

namespace brisk::detail {

std::uint32_t FREQ_count(std::uint32_t* counts, unsigned* max_symbol, const void* src, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(src);
  const unsigned limit = *max_symbol;
  std::fill(counts, counts + limit + 1, 0u);
  // The fast path has no bounds check on symbols and writes all 256 counts, so it runs only when
  // the caller's array covers every byte value.
  if (size >= 1024 && limit == 255) {
    // Four histograms side by side keep consecutive equal bytes from
    // stalling on one counter.
    std::uint32_t lanes[4][256] = {};
    // Which lane a byte lands in does not matter, because the lanes are summed at the end; byte
    // order therefore cannot change the result.
    auto add = [&](std::uint32_t w) __attribute__((always_inline)) {
      ++lanes[0][w & 0xFF];
      ++lanes[1][(w >> 8) & 0xFF];
      ++lanes[2][(w >> 16) & 0xFF];
      ++lanes[3][w >> 24];
    };
    std::size_t i = 0;
    // Stripes of 16 bytes, then words.
    for (; i + 16 <= size; i += 16) {
      const std::uint64_t a = load64(p + i);
      const std::uint64_t b = load64(p + i + 8);
      add(static_cast<std::uint32_t>(a));
      add(static_cast<std::uint32_t>(a >> 32));
      add(static_cast<std::uint32_t>(b));
      add(static_cast<std::uint32_t>(b >> 32));
    }
    for (; i + 4 <= size; i += 4) add(load32(p + i));
    for (; i < size; ++i) ++lanes[0][p[i]];
    for (unsigned s = 0; s < 256; ++s) counts[s] = lanes[0][s] + lanes[1][s] + lanes[2][s] + lanes[3][s];
  } else {
    for (std::size_t i = 0; i < size; ++i) {
      assert(p[i] <= limit && "the alphabet must cover every symbol");
      ++counts[p[i]];
    }
  }
  // The scan stops at 0 even when counts[0] is 0, so empty input yields symbol 0 and a largest
  // count of 0.
  unsigned top = limit;
  while (top > 0 && counts[top] == 0) --top;
  *max_symbol = top;
  std::uint32_t largest = 0;
  for (unsigned s = 0; s <= top; ++s) largest = std::max(largest, counts[s]);
  return largest;
}

// The cap from the input size is applied first and the minimum second, so the minimum wins when
// they conflict. For 100 symbols, max_symbol 35 and minus 2, the cap is 6 - 2 = 4, the minimum is
// min(7, 7) = 7, and the log becomes 7. TANS_normalizeCount rejects logs below this same minimum.
unsigned TANS_optimalTableLog_internal(unsigned max_log, std::size_t total, unsigned max_symbol, unsigned minus) {
  const unsigned max_bits_src = highbit64(total - 1) - minus;
  unsigned log = max_log;
  const unsigned min_bits =
      std::min(highbit64(total) + 1, highbit32(std::max(max_symbol, 1u)) + 2);
  if (max_bits_src < log) log = max_bits_src;
  if (min_bits > log) log = min_bits;
  return std::clamp(log, kFseMinTableLog, 12u);
}

unsigned TANS_optimalTableLog(unsigned max_log, std::size_t total, unsigned max_symbol) {
  return TANS_optimalTableLog_internal(max_log, total, max_symbol, 2);
}

namespace {

constexpr std::int16_t kNotYetAssigned = -2;

// The second method, for histograms whose first rounding overshoots the
// table by too much to take from the largest share: small counts get one
// cell (or the low-probability mark), the others share the rest in
// proportion, with cumulative rounding so the shares add up exactly.
// False when a count would get no cell.
bool normalize_second_method(std::int16_t* norm, unsigned table_log, const std::uint32_t* counts,
                             std::size_t total, unsigned max_symbol, std::int16_t low_mark) {
  // Counts up to low_threshold are worth at most one cell; low_one is about one and a half cells'
  // worth. Both are in units of input symbols, not cells.
  const std::uint64_t low_threshold = total >> table_log;
  std::uint64_t low_one = (static_cast<std::uint64_t>(total) * 3) >> (table_log + 1);
  std::uint64_t distributed = 0;
  std::uint64_t working = total;
  for (unsigned s = 0; s <= max_symbol; ++s) {
    if (counts[s] == 0) {
      norm[s] = 0;
    } else if (counts[s] <= low_threshold) {
      norm[s] = low_mark;
      ++distributed;
      working -= counts[s];
    } else if (counts[s] <= low_one) {
      norm[s] = 1;
      ++distributed;
      working -= counts[s];
    } else {
      norm[s] = kNotYetAssigned;
    }
  }
  const std::uint64_t size = std::uint64_t{1} << table_log;
  std::uint64_t to_distribute = size - distributed;
  if (to_distribute == 0) return true;
  // Removing the small counts changed the average worth of a remaining cell. If it now exceeds
  // low_one, the limit is raised to 1.5 times the new average, so that counts which proportional
  // sharing could round to nothing get their cell first.
  if (working / to_distribute > low_one) {
    low_one = (working * 3) / (to_distribute * 2);
    for (unsigned s = 0; s <= max_symbol; ++s) {
      if (norm[s] == kNotYetAssigned && counts[s] <= low_one) {
        norm[s] = 1;
        ++distributed;
        working -= counts[s];
      }
    }
    to_distribute = size - distributed;
  }
  if (distributed == max_symbol + 1) {
    // Every symbol is present and got one cell or the mark: the most
    // frequent (the first of equals) takes the rest.
    unsigned best = 0;
    for (unsigned s = 1; s <= max_symbol; ++s) {
      if (counts[s] > counts[best]) best = s;
    }
    // The most frequent symbol cannot carry the -1 mark here: with fewer symbols than cells, its
    // count is above total / size, hence above low_threshold. Adding to its norm therefore counts
    // cells correctly.
    norm[best] = static_cast<std::int16_t>(norm[best] + static_cast<std::int16_t>(to_distribute));
    return true;
  }
  // No unassigned symbol is left but cells are, so they go round robin to symbols with a positive
  // norm; marked and absent ones are skipped.
  if (working == 0) {
    for (unsigned s = 0; to_distribute > 0; s = s == max_symbol ? 0 : s + 1) {
      if (norm[s] > 0) {
        --to_distribute;
        ++norm[s];
      }
    }
    return true;
  }
  const unsigned v = 62 - table_log;
  const std::uint64_t mid = (std::uint64_t{1} << (v - 1)) - 1;
  // Fixed point with v fraction bits. A share is the difference between the whole parts of two
  // running positions, so rounding carries over to the next symbol instead of piling up. With 5
  // cells for counts 3, 3 and 4 the step is about 0.55, the position goes 0.5, 2.15, 3.8, just
  // under 6, and the shares are 2, 1 and 2.
  const std::uint64_t r_step = ((std::uint64_t{1} << v) * to_distribute + mid) / working;
  std::uint64_t position = mid;
  for (unsigned s = 0; s <= max_symbol; ++s) {
    if (norm[s] != kNotYetAssigned) continue;
    const std::uint64_t end = position + counts[s] * r_step;
    const std::uint64_t share = (end >> v) - (position >> v);
    // A present symbol without a cell could not be coded, so the whole normalization fails.
    if (share < 1) return false;
    norm[s] = static_cast<std::int16_t>(share);
    position = end;
  }
  return true;
}

}  // namespace

std::size_t TANS_normalizeCount(std::int16_t* norm, unsigned table_log, const std::uint32_t* counts,
                                std::size_t total, unsigned max_symbol, bool low_prob) {
  if (table_log == 0) table_log = kFseDefaultTableLog;
  if (table_log < kFseMinTableLog) return BRISK_ERR(generic);
  if (table_log > 12) return BRISK_ERR(table_log_too_large);
  if (total == 0) return BRISK_ERR(generic);
  // Fewer cells than the input needs: the smaller of what its total and
  // its alphabet call for.
  const unsigned min_log = std::min(highbit64(total) + 1, highbit32(std::max(max_symbol, 1u)) + 2);
  if (table_log < min_log) return BRISK_ERR(generic);
  static constexpr std::uint32_t kRestToBeat[8] = {0, 473195, 504333, 520860, 550000, 700000, 750000, 830000};
  const std::int16_t low_mark = low_prob ? -1 : 1;
  const unsigned scale = 62 - table_log;
  // A count is below total when it is multiplied by step, so the product stays under 2^62;
  // shifting it right by scale leaves whole cells.
  const std::uint64_t step = (std::uint64_t{1} << 62) / total;
  const std::uint64_t v_step = std::uint64_t{1} << (scale - 20);
  const std::uint64_t low_threshold = total >> table_log;
  // Cells not yet handed out. It goes negative when rounding up gives away more than the table
  // has.
  std::int64_t still = std::int64_t{1} << table_log;
  unsigned largest = 0;
  std::int16_t largest_p = 0;
  for (unsigned s = 0; s <= max_symbol; ++s) {
    // One symbol holds everything: callers code that as a run, and the
    // output is left incomplete.
    if (counts[s] == total) return 0;
    if (counts[s] == 0) {
      norm[s] = 0;
      continue;
    }
    if (counts[s] <= low_threshold) {
      norm[s] = low_mark;
      --still;
      continue;
    }
    std::int16_t p = static_cast<std::int16_t>((counts[s] * step) >> scale);
    if (p < 8) {
      // The table entries are fractions of a cell in units of 2^-20. A share of 1 rounds up past
      // about 0.45 (473195 / 2^20) and a share of 7 past about 0.79; shares of 8 or more are
      // truncated.
      const std::uint64_t rest = v_step * kRestToBeat[p];
      p = static_cast<std::int16_t>(p + ((counts[s] * step) - (static_cast<std::uint64_t>(p) << scale) > rest));
    }
    if (p > largest_p) {
      largest_p = p;
      largest = s;
    }
    norm[s] = p;
    still -= p;
  }
  // The largest share absorbs the rounding difference in either direction: with a share of 20,
  // still = 3 gives 23 and still = -3 gives 17. An overshoot of 10 would take half of it, so the
  // second method starts over from the counts.
  if (-still >= (norm[largest] >> 1)) {
    if (!normalize_second_method(norm, table_log, counts, total, max_symbol, low_mark)) return BRISK_ERR(generic);
  } else {
    norm[largest] = static_cast<std::int16_t>(norm[largest] + still);
  }
  return table_log;
}

std::size_t TANS_NCountWriteBound(unsigned max_symbol, unsigned table_log) {
  // Bits for the counts plus the 4-bit header and 2 spare, rounded to bytes with room to finish:
  // max_symbol 52 and log 9 give 483 / 8 + 3 = 63 bytes.
  return max_symbol ? ((max_symbol + 1) * table_log + 4 + 2) / 8 + 1 + 2 : 512;
}

std::size_t TANS_writeNCount(void* dst, std::size_t capacity, const std::int16_t* norm, unsigned max_symbol,
                             unsigned table_log) {
  if (table_log > kFseMaxAccuracyLog) return BRISK_ERR(table_log_too_large);
  if (table_log < kFseMinTableLog) return BRISK_ERR(generic);
  auto* out = static_cast<std::uint8_t*>(dst);
  std::size_t written = 0;
  std::uint64_t bits = 0;
  unsigned nbits = 0;
  // Moves whole bytes out, lowest bits first; with `all` set, a last partial byte goes out too,
  // padded with zero bits.
  auto flush = [&](bool all) -> bool {
    while (nbits >= 8 || (all && nbits > 0)) {
      if (written >= capacity) return false;
      out[written++] = static_cast<std::uint8_t>(bits);
      bits >>= 8;
      nbits = nbits >= 8 ? nbits - 8 : 0;
    }
    return true;
  };
  const int size = 1 << table_log;
  // Holds one more than the cells still to describe, so a complete description ends at exactly 1.
  int remaining = size + 1;
  int threshold = size;
  unsigned nb = table_log + 1;
  bits = table_log - kFseMinTableLog;
  nbits = 4;
  unsigned symbol = 0;
  bool previous_zero = false;
  while (symbol <= max_symbol && remaining > 1) {
    if (previous_zero) {
      unsigned run_start = symbol;
      while (symbol <= max_symbol && norm[symbol] == 0) ++symbol;
      if (symbol > max_symbol) return BRISK_ERR(generic);  // counts do not fill the table
      // Further zeros after a zero count go in 2-bit fields, where 3 means three more and another
      // field follows. Five further zeros are written as 3 then 2; exactly three as 3 then 0.
      while (symbol >= run_start + 3) {
        bits |= std::uint64_t{3} << nbits;
        nbits += 2;
        run_start += 3;
        if (!flush(false)) return BRISK_ERR(dst_size_too_small);
      }
      bits |= static_cast<std::uint64_t>(symbol - run_start) << nbits;
      nbits += 2;
      if (!flush(false)) return BRISK_ERR(dst_size_too_small);
    }
    int count = norm[symbol++];
    // Values are count + 1, so the -1 mark becomes 0, and the lowest `max` values save a bit. At
    // log 5 the start is remaining 33, threshold 32, nb 6 and max 30: values 0 to 29 take 5 bits,
    // 30 and 31 take 6, and 32 and 33 are moved to 62 and 63, whose low 5 bits still read as 30
    // and 31.
    const int max = 2 * threshold - 1 - remaining;
    remaining -= count < 0 ? -count : count;
    ++count;
    if (count >= threshold) count += max;
    bits |= static_cast<std::uint64_t>(count) << nbits;
    nbits += nb;
    if (count < max) --nbits;
    previous_zero = count == 1;
    // This must come before the loop below, which would never end with a negative remaining.
    if (remaining < 1) return BRISK_ERR(generic);
    while (remaining < threshold) {
      --nb;
      threshold >>= 1;
    }
    if (!flush(false)) return BRISK_ERR(dst_size_too_small);
  }
  if (remaining != 1) return BRISK_ERR(generic);
  if (!flush(true)) return BRISK_ERR(dst_size_too_small);
  return written;
}

std::size_t TANS_buildCTable(FseEncodingTable* table, const std::int16_t* norm, unsigned max_symbol,
                             unsigned table_log) {
  if (table_log > kFseEncodeMaxTableLog) return BRISK_ERR(table_log_too_large);
  if (max_symbol > kFseEncodeMaxSymbol) return BRISK_ERR(max_symbol_value_too_large);
  const unsigned size = 1u << table_log;
  const unsigned mask = size - 1;
  std::uint8_t spread[1u << kFseEncodeMaxTableLog];
  std::uint32_t cumul[kFseEncodeMaxSymbol + 2];
  unsigned high = size - 1;
  cumul[0] = 0;
  for (unsigned s = 1; s <= max_symbol + 1; ++s) {
    // Each -1 symbol takes one cell from the top of the table downwards; the spreading below keeps
    // out of the cells above `high`.
    if (norm[s - 1] == -1) {
      cumul[s] = cumul[s - 1] + 1;
      spread[high--] = static_cast<std::uint8_t>(s - 1);
    } else {
      cumul[s] = cumul[s - 1] + static_cast<std::uint32_t>(std::max<int>(norm[s - 1], 0));
    }
  }
  if (cumul[max_symbol + 1] != size) return BRISK_ERR(generic);
  // The step is odd for tables of 16 cells or more, so it visits every cell once before returning
  // to 0. With 32 cells it is 23, and the walk goes 0, 23, 14, 5.
  const unsigned step = (size >> 1) + (size >> 3) + 3;
  unsigned pos = 0;
  for (unsigned s = 0; s <= max_symbol; ++s) {
    for (int n = 0; n < norm[s]; ++n) {
      spread[pos] = static_cast<std::uint8_t>(s);
      pos = (pos + step) & mask;
      while (pos > high) pos = (pos + step) & mask;
    }
  }
  if (pos != 0) return BRISK_ERR(generic);
  // cumul[s] now serves as a write cursor, so a symbol's states are stored together in ascending
  // cell order. States run from size to 2 * size - 1.
  for (unsigned i = 0; i < size; ++i) {
    const std::uint8_t s = spread[i];
    table->next_state[cumul[s]++] = static_cast<std::uint16_t>(size + i);
  }
  int total = 0;
  for (unsigned s = 0; s <= max_symbol; ++s) {
    FseSymbolTransform& tt = table->symbols[s];
    switch (norm[s]) {
      case 0:
        tt.bits_delta = ((table_log + 1) << 16) - size;
        tt.find_state = 0;
        break;
      case -1:
      case 1:
        tt.bits_delta = (table_log << 16) - size;
        tt.find_state = total - 1;
        ++total;
        break;
      default: {
        // The shifted state must land in norm to 2 * norm - 1, which find_state then maps onto the
        // symbol's own entries. With log 5 and norm 3, min_state_plus is 48: states 32 to 47 write
        // 3 bits and leave 4 or 5, states 48 to 63 write 4 bits and leave 3.
        const unsigned max_bits_out = table_log - highbit32(static_cast<std::uint32_t>(norm[s] - 1));
        const std::uint32_t min_state_plus = static_cast<std::uint32_t>(norm[s]) << max_bits_out;
        tt.bits_delta = (max_bits_out << 16) - min_state_plus;
        tt.find_state = total - norm[s];
        total += norm[s];
      }
    }
  }
  // Symbols past the alphabet get the same entry as a zero count, so no transform is left unset.
  for (unsigned s = max_symbol + 1; s <= kFseEncodeMaxSymbol; ++s) {
    table->symbols[s] = FseSymbolTransform{0, ((table_log + 1) << 16) - size};
  }
  table->table_log = static_cast<std::uint16_t>(table_log);
  table->max_symbol_value = static_cast<std::uint16_t>(max_symbol);
  return 0;
}

void TANS_buildCTable_rle(FseEncodingTable* table, unsigned symbol) {
  table->table_log = 0;
  table->max_symbol_value = static_cast<std::uint16_t>(symbol);
  table->next_state[0] = 0;
  table->next_state[1] = 0;
  for (auto& tt : table->symbols) tt = FseSymbolTransform{0, 1u << 16};  // absent: costs more than a cell
  // Must follow the loop, which gives every symbol the absent entry. Zero bits_delta makes the bit
  // count 0 and the state stays 0.
  table->symbols[symbol] = FseSymbolTransform{0, 0};
}

std::size_t TANS_compress_usingCTable(void* dst, std::size_t capacity, const std::uint8_t* src, std::size_t size,
                                      const FseEncodingTable* table) {
  if (size < 2) return 0;
  BitWriter w;
  if (!bit_writer_init(&w, dst, capacity)) return 0;
  // State A decodes the even positions and B the odd ones; each starts with
  // the last symbol it yields.
  FseState a;
  FseState b;
  bool a_started = false;
  bool b_started = false;
  // Symbols are coded from last to first because the decoder reads the stream backward. For size
  // 5, positions 4 and 3 only start A and B, and positions 2, 1 and 0 write bits.
  for (std::size_t k = size; k-- > 0;) {
    const bool even = (k & 1) == 0;
    FseState& s = even ? a : b;
    bool& started = even ? a_started : b_started;
    if (!started) {
      fse_init_state(&s, table, src[k]);
      started = true;
    } else {
      fse_encode(&w, &s, src[k]);
      bit_flush(&w);
    }
  }
  // B's state goes out before A's, so the decoder, reading from the end, meets A first.
  fse_finish(&w, &b);
  fse_finish(&w, &a);
  return bit_close(&w);
}

std::size_t TANS_bitCost(const FseEncodingTable* table, const std::uint32_t* counts, unsigned max_symbol) {
  const unsigned log = table->table_log;
  if (log == 0 || table->max_symbol_value < max_symbol) return BRISK_ERR(generic);
  const std::uint32_t accuracy = 8;
  const std::uint64_t limit = std::uint64_t{log + 1} << accuracy;
  std::uint64_t cost = 0;
  for (unsigned s = 0; s <= max_symbol; ++s) {
    if (counts[s] == 0) continue;
    const std::uint32_t d = table->symbols[s].bits_delta;
    const std::uint64_t min_bits = (d >> 16) + 1;
    // Of the 2^log states, `threshold` write one bit less than min_bits, and the cost is the
    // average. With log 5 and norm 3, min_bits is 4 and threshold 16, giving 1024 - 128 = 896, or
    // 3.5 bits.
    const std::uint64_t threshold = (min_bits << 16) - (d + (1u << log));
    const std::uint64_t per = (min_bits << accuracy) - ((threshold << accuracy) >> log);
    // An absent symbol's entry comes out at exactly log + 1 bits, which is the limit; a norm of 1
    // costs log bits and passes.
    if (per >= limit) return BRISK_ERR(generic);
    cost += counts[s] * per;
  }
  // The sum is kept in 1/256 bits, and this shift returns whole bits, rounded down.
  return static_cast<std::size_t>(cost >> accuracy);
}

}  // namespace brisk::detail
