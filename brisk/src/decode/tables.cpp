// Baselines, extra bits and the predefined sequence tables.
#include <algorithm>

#include "decode/context.h"

namespace brisk::detail {

// Each base plus its extra bits must end just before the next base: code 24 starts at 48 with 4
// bits and ends at 63, code 25 starts at 64.
const std::uint32_t kLitLenBaseValues[36] = {0,  1,  2,   3,   4,   5,    6,    7,    8,    9,     10,    11,
                                             12, 13, 14,  15,  16,  18,   20,   22,   24,   28,    32,    40,
                                             48, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536};
const std::uint8_t kLitLenExtraBits[36] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  1,  1,
                                           1, 1, 2, 2, 3, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const std::uint32_t kMatchLenBaseValues[53] = {
    3,  4,  5,  6,  7,  8,  9,  10, 11,  12,  13,  14,  15,   16,   17,   18,   19,    20,
    21, 22, 23, 24, 25, 26, 27, 28, 29,  30,  31,  32,  33,   34,   35,   37,   39,    41,
    43, 47, 51, 59, 67, 83, 99, 131, 259, 515, 1027, 2051, 4099, 8195, 16387, 32771, 65539};
const std::uint8_t kMatchLenExtraBits[53] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,
                                             0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,  1,  1,  1,
                                             2, 2, 3, 3, 4, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// From code 2 on, code n has base 2^n - 3 and n extra bits: code 5 covers 29 to 60 and code 6
// starts at 61.
const std::uint32_t kOffsetBaseValues[32] = {
    0,         1,         1,         5,          13,         29,         61,         125,
    253,       509,       1021,      2045,       4093,       8189,       16381,      32765,
    65533,     131069,    262141,    524285,     1048573,    2097149,    4194301,    8388605,
    16777213,  33554429,  67108861,  134217725,  268435453,  536870909,  1073741821, 2147483645};
const std::uint8_t kOffsetExtraBits[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                           16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

// Spreads the symbols over the cells, then gives each cell its bit count and next state. Nothing
// is checked here: the counts, a -1 taken as 1, must add up to 1 << table_log, max_symbol must
// stay below 56, the slots of `next`, and the workspace must hold 112 bytes plus one byte per
// cell.
void build_fse_table(SeqTable* table, const std::int16_t* counts, unsigned max_symbol, const std::uint32_t* base,
                     const std::uint8_t* extra, unsigned table_log, std::uint32_t* workspace) {
  auto* next = reinterpret_cast<std::uint16_t*>(workspace);
  auto* symbols = reinterpret_cast<std::uint8_t*>(next + 56);
  const std::uint32_t size = 1u << table_log;
  std::uint32_t high = size - 1;
  table->fast_decode = 1;
  unsigned max_extra = 0;
  for (unsigned s = 0; s <= max_symbol; ++s) {
    if (counts[s] != 0) {
      max_extra = std::max<unsigned>(max_extra, extra[s]);
    }
    // A -1 symbol gets a single cell, taken from the top down. Its x is 1, so that cell reads
    // table_log bits and can lead to any state.
    if (counts[s] == -1) {
      symbols[high--] = static_cast<std::uint8_t>(s);
      next[s] = 1;
    } else {
      // A symbol with more than half the cells has some that read 0 bits, which a read for n >= 1
      // (a shift by 64 - n) cannot do. The flag is already cleared at exactly half.
      if (counts[s] >= static_cast<int>(size >> 1)) {
        table->fast_decode = 0;
      }
      next[s] = static_cast<std::uint16_t>(counts[s] > 0 ? counts[s] : 0);
    }
  }
  // Odd for tables of 16 cells or more, so the walk meets each cell once before it is back at 0.
  // With 64 cells the step is 43, and a first symbol of count 4 takes cells 0, 43, 22 and 1.
  const std::uint32_t step = (size >> 1) + (size >> 3) + 3;
  const std::uint32_t mask = size - 1;
  std::uint32_t pos = 0;
  for (unsigned s = 0; s <= max_symbol; ++s) {
    for (int i = 0; i < counts[s]; ++i) {
      symbols[pos] = static_cast<std::uint8_t>(s);
      do {
        pos = (pos + step) & mask;
      } while (pos > high);
    }
  }
  for (std::uint32_t u = 0; u < size; ++u) {
    const unsigned s = symbols[u];
    // x runs in cell order from the symbol's count to twice the count less one. For count 4 of 64
    // cells x is 4 to 7: each reads 4 bits, and the next states start at 0, 16, 32 and 48, which
    // together cover the table.
    const std::uint32_t x = next[s]++;
    const unsigned bits = table_log - highbit32(x);
    SeqCell& c = table->cells[u];
    c.bit_count = static_cast<std::uint8_t>(bits);
    // Held relative to the cell itself, so the next state is u + next_delta + the bits read. A -1
    // symbol in cell 63 gets -63.
    c.next_delta = static_cast<std::int16_t>(static_cast<std::int32_t>((x << bits) - size) - static_cast<std::int32_t>(u));
    c.base_value = base[s];
    c.extra_bits = extra[s];
  }
  table->table_log = table_log;
  table->max_bits = static_cast<std::uint16_t>(max_extra + table_log);
}

namespace {

// Adds up to 64, a -1 taken as 1, as log 6 asks.
const std::int16_t kLitLenDefaultCounts[36] = {4, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 2, 2,
                                               2, 2, 2, 2, 2, 2, 2, 3, 2, 1, 1, 1, 1, 1, -1, -1, -1, -1};
const std::int16_t kMatchLenDefaultCounts[53] = {1, 4, 3, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1,  1,  1,  1,  1,  1,
                                                 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  1,  1,  1,  1,  1,
                                                 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1, -1};
const std::int16_t kOffsetDefaultCounts[29] = {1, 1, 1, 1, 1, 1, 2, 2, 2, 1,  1,  1,  1,  1, 1,
                                               1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1};

void make_table(SeqTable* t, const std::int16_t* counts, unsigned max_symbol, const std::uint32_t* base,
                const std::uint8_t* extra, unsigned log) {
  std::uint32_t workspace[157];
  build_fse_table(t, counts, max_symbol, base, extra, log, workspace);
}

// The three predefined tables side by side, in the order and spacing of a
// context's own: a block that takes all three is not copied.
struct PredefinedTables {
  SeqTable tables[3];
  PredefinedTables() : tables{} {
    make_table(&tables[0], kLitLenDefaultCounts, 35, kLitLenBaseValues, kLitLenExtraBits, 6);
    make_table(&tables[1], kOffsetDefaultCounts, 28, kOffsetBaseValues, kOffsetExtraBits, 5);
    make_table(&tables[2], kMatchLenDefaultCounts, 52, kMatchLenBaseValues, kMatchLenExtraBits, 6);
  }
};

// Being local to the function, the tables are built by whichever call comes first, even one made
// while another source file's globals are being set up.
const PredefinedTables& predefined_tables() {
  static const PredefinedTables t;
  return t;
}
// Made at load, before any thread exists.
[[maybe_unused]] const bool k_predefined_tables_at_load = (predefined_tables(), true);

}  // namespace

const SeqTable& predefined_ll_table() { return predefined_tables().tables[0]; }
const SeqTable& predefined_of_table() { return predefined_tables().tables[1]; }
const SeqTable& predefined_ml_table() { return predefined_tables().tables[2]; }

}  // namespace brisk::detail
