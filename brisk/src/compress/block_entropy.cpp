#include "compress/block_entropy.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace brisk::detail {

namespace {

constexpr std::int16_t kLitLenDefaultCounts[kMaxLitLenCode + 1] = {
    4, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 2, 1, 1, 1, 1, 1, -1, -1, -1, -1};
constexpr std::int16_t kMatchLenDefaultCounts[kMaxMatchLenCode + 1] = {
    1, 4, 3, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1, -1};
constexpr std::int16_t kOffsetDefaultCounts[29] = {1, 1, 1, 1, 1, 1, 2, 2, 2, 1, 1, 1, 1, 1, 1,
                                                   1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1};
constexpr unsigned kLitLenDefaultLog = 6;
constexpr unsigned kMatchLenDefaultLog = 6;
constexpr unsigned kOffsetDefaultLog = 5;
constexpr unsigned kOffsetDefaultMaxCode = 28;

constexpr std::uint8_t kLitLenExtraBits[kMaxLitLenCode + 1] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                               0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 3,
                                                               4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::uint8_t kMatchLenExtraBits[kMaxMatchLenCode + 1] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 3, 4, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Both kinds' extra bit counts side by side, so the sequence coder reaches
// them through one address.
struct ExtraBitTables {
  std::uint8_t ll[64];
  std::uint8_t ml[64];
  constexpr ExtraBitTables() : ll(), ml() {
    for (unsigned c = 0; c <= kMaxLitLenCode; ++c) ll[c] = kLitLenExtraBits[c];
    for (unsigned c = 0; c <= kMaxMatchLenCode; ++c) ml[c] = kMatchLenExtraBits[c];
  }
};
constexpr ExtraBitTables kExtraBits;

// Masks of each code's extra bits within a sequence record turned by 32
// bits (literal length in bits 0-15, match length in 16-31, offset in
// 32-63): gathering the three masks' bits from that word yields all of a
// sequence's extra bits in stream order, the literal length's lowest.
struct ExtraBitMasks {
  std::uint64_t ll[64];
  std::uint64_t ml[64];
  std::uint64_t of[32];
  constexpr ExtraBitMasks() : ll(), ml(), of() {
    for (unsigned c = 0; c <= kMaxLitLenCode; ++c) ll[c] = (std::uint64_t{1} << kLitLenExtraBits[c]) - 1;
    for (unsigned c = 0; c <= kMaxMatchLenCode; ++c) {
      ml[c] = ((std::uint64_t{1} << kMatchLenExtraBits[c]) - 1) << 16;
    }
    for (unsigned c = 0; c < 32; ++c) of[c] = ((std::uint64_t{1} << c) - 1) << 32;
  }
};
constexpr ExtraBitMasks kExtraMasks;
static_assert(offsetof(StoredSequence, off_base) == 0 && offsetof(StoredSequence, lit_length) == 4 &&
              offsetof(StoredSequence, ml_base) == 6 && sizeof(StoredSequence) == 8);

// The bits of `v` under `mask`, packed from bit 0 up (BMI2).
[[gnu::always_inline]] inline std::uint64_t gather_bits(std::uint64_t v, std::uint64_t mask) {
#if defined(__x86_64__)
  std::uint64_t r;
  asm("pextq %2, %1, %0" : "=r"(r) : "r"(v), "rm"(mask));
  return r;
#else
  (void)mask;
  return v;
#endif
}

// Code tables of the small lengths, derived from the baselines.
struct CodeTables {
  std::uint8_t ll[64];
  std::uint8_t ml[128];
  constexpr CodeTables() : ll(), ml() {
    constexpr std::uint32_t ll_base[26] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                           13, 14, 15, 16, 18, 20, 22, 24, 28, 32, 40, 48, 64};
    for (unsigned v = 0; v < 64; ++v) {
      unsigned code = 0;
      while (code + 1 < 26 && ll_base[code + 1] <= v) ++code;
      ll[v] = static_cast<std::uint8_t>(code);
    }
    constexpr std::uint32_t ml_base[44] = {3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                                           18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,
                                           33, 34, 35, 37, 39, 41, 43, 47, 51, 59, 67, 83, 99, 131};
    for (unsigned v = 0; v < 128; ++v) {
      unsigned code = 0;
      while (code + 1 < 44 && ml_base[code + 1] <= v + 3) ++code;
      ml[v] = static_cast<std::uint8_t>(code);
    }
  }
};
constexpr CodeTables kCodes;

inline unsigned lit_code_inline(std::uint32_t lit_length) {
  return lit_length < 64 ? kCodes.ll[lit_length] : highbit32(lit_length) + 19;
}
inline unsigned match_code_inline(std::uint32_t ml_base) {
  return ml_base < 128 ? kCodes.ml[ml_base] : highbit32(ml_base) + 36;
}

// floor(-log2(x / 256) * 256) for x in 1..255.
struct NegLog2 {
  std::uint32_t v[256];
};
const NegLog2& neg_log2_q8() {
  static const NegLog2 table = [] {
    NegLog2 t{};
    for (unsigned x = 1; x < 256; ++x) {
      // Integer log2 in Q8 without floating point: repeated squaring.
      std::uint64_t y = (std::uint64_t{256} << 16) / x;  // 256/x in Q16, in [1, 256)
      unsigned result = 0;
      unsigned whole = 0;
      while ((y >> 16) >= 2) {
        y >>= 1;
        ++whole;
      }
      for (unsigned bit = 128; bit > 0; bit >>= 1) {
        y = (y * y) >> 16;
        if ((y >> 16) >= 2) {
          y >>= 1;
          result |= bit;
        }
      }
      t.v[x] = whole * 256 + result;
    }
    return t;
  }();
  return table;
}
// Made at load, before any thread exists.
[[maybe_unused]] const bool k_neg_log2_q8_at_load = (neg_log2_q8(), true);

std::size_t cross_entropy_cost(const std::int16_t* norm, unsigned accuracy_log, const std::uint32_t* counts,
                               unsigned max_symbol) {
  const unsigned shift = 8 - accuracy_log;
  std::size_t cost = 0;
  for (unsigned s = 0; s <= max_symbol; ++s) {
    const unsigned m = norm[s] == -1 ? 1u : static_cast<unsigned>(norm[s]);
    cost += counts[s] * neg_log2_q8().v[std::min(255u, m << shift)];
  }
  return cost >> 8;
}

std::size_t entropy_cost(const std::uint32_t* counts, unsigned max_symbol, std::size_t total) {
  std::size_t cost = 0;
  for (unsigned s = 0; s <= max_symbol; ++s) {
    if (counts[s] == 0) continue;
    unsigned n = static_cast<unsigned>((std::uint64_t{256} * counts[s]) / total);
    if (n == 0) n = 1;
    cost += counts[s] * neg_log2_q8().v[std::min(255u, n)];
  }
  return cost >> 8;
}

struct SymbolKind {
  unsigned max_code;
  unsigned max_log;
  const std::int16_t* default_norm;
  unsigned default_log;
  unsigned default_max;
  const FseEncodingTable* default_table;
};

// The encoding tables of the predefined distributions, built once.
struct DefaultTables {
  FseEncodingTable lit_length;
  FseEncodingTable offset;
  FseEncodingTable match_length;
};
const DefaultTables& default_tables() {
  static const DefaultTables tables = [] {
    DefaultTables t{};
    TANS_buildCTable(&t.lit_length, kLitLenDefaultCounts, kMaxLitLenCode, kLitLenDefaultLog);
    TANS_buildCTable(&t.offset, kOffsetDefaultCounts, kOffsetDefaultMaxCode, kOffsetDefaultLog);
    TANS_buildCTable(&t.match_length, kMatchLenDefaultCounts, kMaxMatchLenCode, kMatchLenDefaultLog);
    return t;
  }();
  return tables;
}
// Made at load, before any thread exists.
[[maybe_unused]] const bool k_default_tables_at_load = (default_tables(), true);

EncodingType select_encoding_type(RepeatMode* repeat, const std::uint32_t* counts, unsigned max_code,
                                  std::uint32_t largest, std::size_t nb_seq, const FseEncodingTable* prev_table,
                                  const SymbolKind& kind, bool default_allowed, std::uint32_t strategy) {
  if (largest == nb_seq) {
    *repeat = RepeatMode::none;
    return default_allowed && nb_seq <= 2 ? EncodingType::basic : EncodingType::rle;
  }
  if (strategy < static_cast<std::uint32_t>(Strategy::lazy)) {
    if (default_allowed && *repeat == RepeatMode::valid && nb_seq < 1000) return EncodingType::repeat;
    const std::size_t static_min = ((10 - strategy) << kind.default_log) >> 3;
    if (default_allowed && (nb_seq < static_min || largest < (nb_seq >> (kind.default_log - 1)))) {
      *repeat = RepeatMode::none;
      return EncodingType::basic;
    }
    return EncodingType::compressed;
  }
  constexpr std::size_t kInfinite = ~std::size_t{0};
  const std::size_t basic_cost =
      default_allowed ? cross_entropy_cost(kind.default_norm, kind.default_log, counts, max_code) : kInfinite;
  std::size_t repeat_cost = kInfinite;
  if (*repeat != RepeatMode::none) {
    const std::size_t c = TANS_bitCost(prev_table, counts, max_code);
    if (!is_error(c)) repeat_cost = c;
  }
  std::size_t compressed_cost = kInfinite;
  {
    const unsigned log = TANS_optimalTableLog(kind.max_log, nb_seq, max_code);
    std::int16_t norm[kMaxMatchLenCode + 1];
    std::uint8_t scratch[512];
    const std::size_t r = TANS_normalizeCount(norm, log, counts, nb_seq, max_code, nb_seq >= 2048);
    if (!is_error(r) && r != 0) {
      const std::size_t head = TANS_writeNCount(scratch, sizeof scratch, norm, max_code, log);
      if (!is_error(head)) compressed_cost = head * 8 + entropy_cost(counts, max_code, nb_seq);
    }
  }
  if (basic_cost <= repeat_cost && basic_cost <= compressed_cost) {
    *repeat = RepeatMode::none;
    return EncodingType::basic;
  }
  if (repeat_cost <= compressed_cost) return EncodingType::repeat;
  return EncodingType::compressed;
}

// Builds the table of one kind at dst. Result: bytes written or an error.
std::size_t build_table(std::uint8_t* dst, std::size_t capacity, FseEncodingTable* next, EncodingType type,
                        std::uint32_t* counts, unsigned max_code, const std::uint8_t* codes, std::size_t nb_seq,
                        const SymbolKind& kind, const FseEncodingTable* prev) {
  switch (type) {
    case EncodingType::rle:
      if (capacity == 0) return BRISK_ERR(dst_size_too_small);
      TANS_buildCTable_rle(next, max_code);
      dst[0] = static_cast<std::uint8_t>(max_code);
      return 1;
    case EncodingType::repeat:
      *next = *prev;
      return 0;
    case EncodingType::basic:
      *next = *kind.default_table;
      return 0;
    case EncodingType::compressed: {
      std::size_t total = nb_seq;
      const unsigned log = TANS_optimalTableLog(kind.max_log, nb_seq, max_code);
      // The last sequence's code starts the state and costs no bits.
      if (counts[codes[nb_seq - 1]] > 1) {
        --counts[codes[nb_seq - 1]];
        --total;
      }
      std::int16_t norm[kMaxMatchLenCode + 1];
      const std::size_t normalized = TANS_normalizeCount(norm, log, counts, total, max_code, total >= 2048);
      BRISK_TRY(normalized);
      // One code throughout is the run form's, chosen before this.
      if (normalized == 0) return BRISK_ERR(generic);
      const std::size_t head = TANS_writeNCount(dst, capacity, norm, max_code, log);
      BRISK_TRY(head);
      BRISK_TRY(TANS_buildCTable(next, norm, max_code, log));
      return head;
    }
  }
  return BRISK_ERR(generic);
}

// The sequences bit stream. The three states live in locals beside the bit
// container; the tables are reached through one pointer. While at least 12
// bytes of room are left (the most one sequence can add: 26 state bits and
// 63 extra bits over the 7 a flush leaves) the flushes need no room check;
// the checked flushes take over near the end of the output.
template <bool kGather>
[[gnu::always_inline]] inline std::size_t encode_sequences_body(std::uint8_t* dst, std::size_t capacity,
                                                               const CompressionEntropy* tables,
                                                               const SeqStore* store) {
  BitWriter w;
  if (!bit_writer_init(&w, dst, capacity)) return BRISK_ERR(dst_size_too_small);
  const StoredSequence* const seqs = store->seq_start;
  const std::size_t nb_seq = static_cast<std::size_t>(store->seq_end - store->seq_start);
  const std::uint8_t* const ll_codes = store->ll_code;
  const std::uint8_t* const ml_codes = store->ml_code;
  const std::uint8_t* const of_codes = store->of_code;
  const FseEncodingTable& ll_table = tables->literal_length_table;
  const FseEncodingTable& ml_table = tables->match_length_table;
  const FseEncodingTable& of_table = tables->offset_table;
  // The one sequence whose literal or match length exceeds 16 bits has the
  // code of its kind's 65536 baseline, whose 16 extra bits are the stored
  // 16-bit length itself: no sequence needs its length widened here.

  std::uint64_t c = 0;  // bit container, `n` bits held
  unsigned n = 0;
  std::uint8_t* p = w.pos;
  std::uint8_t* const limit = w.limit;
  bool overflow = false;
  auto put = [&](std::uint64_t v, unsigned nb) __attribute__((always_inline)) {
    c |= (v & ((std::uint64_t{1} << nb) - 1)) << n;
    n += nb;
  };
  // Fewer than 64 bits are ever held at a flush (see the schedule below).
  auto flush = [&]() __attribute__((always_inline)) { bit_flush_fast(p, c, n); };
  auto flush_checked = [&]() __attribute__((always_inline)) { bit_flush_checked(p, c, n, limit, overflow); };
  // The states are held 64 bits wide, as the container takes them, so
  // writing one needs no widening copy.
  auto encode = [&](std::uint64_t& state, const FseEncodingTable& t, unsigned code) __attribute__((always_inline)) {
    const FseSymbolTransform tt = t.symbols[code];
    const auto nb_bits = static_cast<unsigned>((state + tt.bits_delta) >> 16);
    put(state, nb_bits);
    // The 32-bit sum is a cell index (find_state may be negative).
    state = t.next_state[static_cast<std::uint32_t>(state >> nb_bits) + static_cast<std::uint32_t>(tt.find_state)];
  };

  const std::size_t last = nb_seq - 1;
  std::uint64_t ml_state = fse_start_value(&ml_table, ml_codes[last]);
  std::uint64_t of_state = fse_start_value(&of_table, of_codes[last]);
  std::uint64_t ll_state = fse_start_value(&ll_table, ll_codes[last]);
  {
    put(seqs[last].lit_length, kLitLenExtraBits[ll_codes[last]]);
    put(seqs[last].ml_base, kMatchLenExtraBits[ml_codes[last]]);
    flush_checked();
    put(seqs[last].off_base, of_codes[last]);
    flush_checked();
  }
  // States take at most 26 bits over the 7 a flush may leave; flush only
  // where the extra bits could overflow the 64-bit container.
  // Each value is read where it is first needed, which keeps few of them
  // alive at once: the states and the container stay in registers.
  // The masks are copied to the stack, where they are reached from the
  // stack pointer: the register their address would take holds the bit
  // container instead.
  [[maybe_unused]] ExtraBitMasks masks = kExtraMasks;
  if constexpr (kGather) asm("" : "+m"(masks));
  // One sequence: its record, its codes, and the flush to use.
  auto one = [&](const StoredSequence* sq, const std::uint8_t* llp, const std::uint8_t* mlp, const std::uint8_t* ofp,
                 auto&& flush_now) __attribute__((always_inline)) {
    if constexpr (kGather) {
      // The offset code is read from its array, as the others are: one
      // load instead of a bit scan, which the loop's arithmetic units have
      // no room for. (Held as read, or the compiler offsets it into the
      // mask table at the cost of an add.) Each code adds the mask of its
      // extra bits as soon as it is read, so no code stays alive past its
      // state's step.
      unsigned ofc = *ofp;
      asm("" : "+r"(ofc));
      std::uint64_t mask = masks.of[ofc];
      encode(of_state, of_table, ofc);
      const unsigned mlc = *mlp;
      mask |= masks.ml[mlc];
      encode(ml_state, ml_table, mlc);
      const unsigned llc = *llp;
      mask |= masks.ll[llc];
      encode(ll_state, ll_table, llc);
      std::uint64_t rec;
      std::memcpy(&rec, sq, sizeof rec);
      const auto extra = static_cast<unsigned>(__builtin_popcountll(mask));
      if (extra < 31) [[likely]] {
        // One gather of the record's extra bits, written at once while
        // they fit beside the states' bits.
        c |= gather_bits(std::rotr(rec, 32), mask) << n;
        n += extra;
        flush_now();
        return;
      }
      flush_now();
      put(sq->lit_length, static_cast<unsigned>(__builtin_popcountll(mask & 0xFFFF)));
      put(sq->ml_base, static_cast<unsigned>(__builtin_popcountll(mask & 0xFFFF0000)));
      if (extra > 56) flush_now();
      put(sq->off_base, ofc);
      flush_now();
      return;
    }
    const unsigned ofb = *ofp;
    encode(of_state, of_table, ofb);
    const unsigned mlc = *mlp;
    encode(ml_state, ml_table, mlc);
    const unsigned llc = *llp;
    encode(ll_state, ll_table, llc);
    const unsigned llb = kExtraBits.ll[llc];
    const unsigned mlb = kExtraBits.ml[mlc];
    const unsigned extra = llb + mlb + ofb;
    if (extra >= 31) flush_now();
    put(sq->lit_length, llb);
    put(sq->ml_base, mlb);
    if (extra > 56) flush_now();
    put(sq->off_base, ofb);
    flush_now();
  };
  std::size_t i = last;
  // States of at most 9, 9 and 8 bits keep the fast schedule's bound.
  if (!overflow && ll_table.table_log + ml_table.table_log + of_table.table_log <= 26 &&
      static_cast<std::size_t>(limit - p) >= 12) {
    // Each round codes as many sequences as the room surely holds, counting
    // down to the round's first sequence.
    const std::uint8_t* const safe = limit - 12;
    while (i > 0 && p <= safe) {
      const std::size_t stop = i - std::min<std::size_t>(i, static_cast<std::size_t>(safe - p) / 12 + 1);
      const StoredSequence* const sq = seqs + stop;
      const std::uint8_t* const llp = ll_codes + stop;
      const std::uint8_t* const mlp = ml_codes + stop;
      const std::uint8_t* const ofp = of_codes + stop;
      for (std::size_t k = i - stop; k-- > 0;) one(sq + k, llp + k, mlp + k, ofp + k, flush);
      i = stop;
    }
  }
  while (i > 0) {
    --i;
    one(seqs + i, ll_codes + i, ml_codes + i, of_codes + i, flush_checked);
  }
  put(ml_state, ml_table.table_log);
  flush_checked();
  put(of_state, of_table.table_log);
  flush_checked();
  put(ll_state, ll_table.table_log);
  flush_checked();
  w.container = c;
  w.count = n;
  w.pos = p;
  w.overflow = overflow;
  const std::size_t size = bit_close(&w);
  return size == 0 ? BRISK_ERR(dst_size_too_small) : size;
}

[[gnu::noinline]] std::size_t encode_sequences_generic(std::uint8_t* dst, std::size_t capacity,
                                                       const CompressionEntropy* tables, const SeqStore* store) {
  return encode_sequences_body<false>(dst, capacity, tables, store);
}

#if defined(__x86_64__)
// The same loop built for BMI2: the bit writer's shifts and masks by a
// variable count are single instructions. The output is the same.
[[gnu::noinline, gnu::target("bmi,bmi2,popcnt")]] std::size_t encode_sequences_bmi2(std::uint8_t* dst,
                                                                             std::size_t capacity,
                                                                             const CompressionEntropy* tables,
                                                                             const SeqStore* store) {
  return encode_sequences_body<true>(dst, capacity, tables, store);
}
#endif

#if defined(__x86_64__)
// Asked once, at load.
const bool g_has_bmi2_popcnt = cpu_has_bmi2() && (__builtin_cpu_init(), __builtin_cpu_supports("popcnt"));
#endif

std::size_t encode_sequences(std::uint8_t* dst, std::size_t capacity, const CompressionEntropy* tables,
                             const SeqStore* store) {
#if defined(__x86_64__)
  if (g_has_bmi2_popcnt) return encode_sequences_bmi2(dst, capacity, tables, store);
#endif
  return encode_sequences_generic(dst, capacity, tables, store);
}

}  // namespace

void block_state_reset(BlockState* bs) {
  bs->entropy.huffman_repeat = RepeatMode::none;
  bs->entropy.offset_repeat = RepeatMode::none;
  bs->entropy.match_length_repeat = RepeatMode::none;
  bs->entropy.literal_length_repeat = RepeatMode::none;
  bs->repeat_offsets[0] = 1;
  bs->repeat_offsets[1] = 4;
  bs->repeat_offsets[2] = 8;
}

unsigned lit_length_code(std::uint32_t lit_length) { return lit_code_inline(lit_length); }
unsigned match_length_code(std::uint32_t ml_base) { return match_code_inline(ml_base); }

bool literals_compression_disabled(AutoSwitch mode, std::uint32_t strategy, std::uint32_t target_length) {
  switch (mode) {
    case AutoSwitch::enable: return false;
    case AutoSwitch::disable: return true;
    default: return strategy == static_cast<std::uint32_t>(Strategy::fast) && target_length > 0;
  }
}

std::size_t BRISK_noCompressLiterals(void* dst, std::size_t capacity, const void* src, std::size_t size) {
  auto* out = static_cast<std::uint8_t*>(dst);
  const std::size_t head = size < 32 ? 1 : size < 4096 ? 2 : 3;
  if (head + size > capacity) return BRISK_ERR(dst_size_too_small);
  const auto n = static_cast<std::uint32_t>(size);
  switch (head) {
    case 1: out[0] = static_cast<std::uint8_t>(n << 3); break;
    case 2: out[0] = static_cast<std::uint8_t>((n << 4) | 4); out[1] = static_cast<std::uint8_t>(n >> 4); break;
    default:
      out[0] = static_cast<std::uint8_t>((n << 4) | 12);
      out[1] = static_cast<std::uint8_t>(n >> 4);
      out[2] = static_cast<std::uint8_t>(n >> 12);
  }
  if (size != 0) std::memcpy(out + head, src, size);
  return head + size;
}

std::size_t BRISK_compressRleLiteralsBlock(void* dst, std::size_t capacity, const void* src, std::size_t size) {
  auto* out = static_cast<std::uint8_t*>(dst);
  const std::size_t head = size < 32 ? 1 : size < 4096 ? 2 : 3;
  if (head + 1 > capacity) return BRISK_ERR(dst_size_too_small);
  const auto n = static_cast<std::uint32_t>(size);
  switch (head) {
    case 1: out[0] = static_cast<std::uint8_t>((n << 3) | 1); break;
    case 2: out[0] = static_cast<std::uint8_t>((n << 4) | 5); out[1] = static_cast<std::uint8_t>(n >> 4); break;
    default:
      out[0] = static_cast<std::uint8_t>((n << 4) | 13);
      out[1] = static_cast<std::uint8_t>(n >> 4);
      out[2] = static_cast<std::uint8_t>(n >> 12);
  }
  out[head] = *static_cast<const std::uint8_t*>(src);
  return head + 1;
}

namespace {

bool all_bytes_equal(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 1; i < n; ++i) {
    if (p[i] != p[0]) return false;
  }
  return true;
}

}  // namespace

std::size_t BRISK_compressLiterals(void* dst, std::size_t capacity, const void* src, std::size_t size,
                                   const CompressionEntropy* prev, CompressionEntropy* next, std::uint32_t strategy,
                                   bool disabled, bool suspect_incompressible) {
  auto* out = static_cast<std::uint8_t*>(dst);
  next->huffman_table = prev->huffman_table;
  next->huffman_repeat = prev->huffman_repeat;
  if (disabled) return BRISK_noCompressLiterals(dst, capacity, src, size);
  const std::size_t minimum =
      prev->huffman_repeat == RepeatMode::valid ? 6 : std::size_t{8} << std::min<unsigned>(9 - std::min(strategy, 9u), 3);
  if (size < minimum) return BRISK_noCompressLiterals(dst, capacity, src, size);
  const std::size_t head = size < 1024 ? 3 : size < 16384 ? 4 : 5;
  if (capacity < head + 1) return BRISK_ERR(dst_size_too_small);
  RepeatMode repeat = prev->huffman_repeat;
  const bool single = size < 256 || (repeat == RepeatMode::valid && head == 3);
  HufCompressFlags flags{};
  flags.prefer_repeat = strategy < static_cast<std::uint32_t>(Strategy::lazy) && size <= 1024;
  flags.suspect_incompressible = suspect_incompressible;
  flags.four_streams = !single;
  flags.optimal_depth = strategy >= static_cast<std::uint32_t>(Strategy::treeOptDeep);
  const std::size_t r =
      HUFFMAN_compress_repeat(out + head, capacity - head, src, size, &next->huffman_table, &repeat, flags);
  const EncodingType type = repeat != RepeatMode::none ? EncodingType::repeat : EncodingType::compressed;
  if (is_error(r) || r == 0 || r >= size - min_gain(size, strategy)) {
    next->huffman_table = prev->huffman_table;
    next->huffman_repeat = prev->huffman_repeat;
    return BRISK_noCompressLiterals(dst, capacity, src, size);
  }
  if (r == 1 && (size >= 8 || all_bytes_equal(static_cast<const std::uint8_t*>(src), size))) {
    // One repeated byte. Eight or more literals need at least nine bits in
    // any stream, but fewer that differ (a trusted table with 1- and 2-bit
    // codes) can fit one byte: that is a real stream size.
    next->huffman_table = prev->huffman_table;
    next->huffman_repeat = prev->huffman_repeat;
    return BRISK_compressRleLiteralsBlock(dst, capacity, src, size);
  }
  if (type == EncodingType::compressed) next->huffman_repeat = RepeatMode::check;
  const auto n = static_cast<std::uint32_t>(size);
  const auto c = static_cast<std::uint32_t>(r);
  const auto t = static_cast<std::uint32_t>(type);
  switch (head) {
    case 3: {
      const std::uint32_t h = t | ((single ? 0u : 1u) << 2) | (n << 4) | (c << 14);
      out[0] = static_cast<std::uint8_t>(h);
      out[1] = static_cast<std::uint8_t>(h >> 8);
      out[2] = static_cast<std::uint8_t>(h >> 16);
      break;
    }
    case 4: {
      const std::uint32_t h = t | (2u << 2) | (n << 4) | (c << 18);
      store32(out, h);
      break;
    }
    default: {
      const std::uint64_t h = t | (3u << 2) | (std::uint64_t{n} << 4) | (std::uint64_t{c} << 22);
      store32(out, static_cast<std::uint32_t>(h));
      out[4] = static_cast<std::uint8_t>(h >> 32);
    }
  }
  return head + r;
}

namespace {

#if defined(__x86_64__)
// The exponent of each lane's value as a float, biased by 127.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i exponent(__m256i v) {
  return _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(v)), 23);
}

// The codes of sequences [0, n - n % 8) of `sq`, eight at a time, stored
// eight bytes at a time, and each sequence's literal and match length codes
// as one index, ll + 36 * ml, in `pairs`. A length of 64 or more (literals)
// or 128 or more (match bases) takes its top bit from the exponent of its
// exact float; below, the code is the length itself (under 16 and 32) or
// read from a 16-entry table indexed by the length shifted to one step per
// code. The offset code is the exponent of off_base with every bit below a
// set bit cleared first (no two neighbouring bits set, so the conversion
// cannot round up to the next power), shifted down one place so the top
// bit is not the sign. Returns how many sequences it coded.
[[gnu::noinline, gnu::target("avx2")]] std::size_t sequence_codes_avx2(const StoredSequence* sq, std::size_t n,
                                                                        std::uint8_t* ll_code, std::uint8_t* ml_code,
                                                                        std::uint8_t* of_code, std::uint16_t* pairs) {
  // Literal lengths 16..31 by length / 2 (entries 8..15), 32..63 by length / 8 (4..7).
  const __m256i ll_table =
      _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 0, 0, 0, 22, 23, 24, 24, 16, 17, 18, 19, 20, 20, 21, 21));
  // Match length bases 32..63 by base / 2 (its low four bits).
  const __m256i ml_table =
      _mm256_broadcastsi128_si256(_mm_setr_epi8(32, 33, 34, 35, 36, 36, 37, 37, 38, 38, 38, 38, 39, 39, 39, 39));
  const __m256i low_byte = _mm256_set1_epi32(0xFF);
  const __m256i low_half = _mm256_set1_epi32(0xFFFF);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 a = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(sq + i)));
    const __m256 b = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(sq + i + 4)));
    // Sequences 0, 1, 4, 5 | 2, 3, 6, 7, then in order.
    const __m256i off = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(a, b, 0x88)), 0xD8);
    const __m256i lens = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(a, b, 0xDD)), 0xD8);

    const __m256i lit = _mm256_and_si256(lens, low_half);
    const __m256i lit_index = _mm256_blendv_epi8(_mm256_srli_epi32(lit, 1), _mm256_srli_epi32(lit, 3),
                                                 _mm256_cmpgt_epi32(lit, _mm256_set1_epi32(31)));
    const __m256i lit_mid = _mm256_and_si256(_mm256_shuffle_epi8(ll_table, lit_index), low_byte);
    const __m256i lit_long = _mm256_sub_epi32(exponent(lit), _mm256_set1_epi32(127 - 19));
    __m256i ll = _mm256_blendv_epi8(lit, lit_mid, _mm256_cmpgt_epi32(lit, _mm256_set1_epi32(15)));
    ll = _mm256_blendv_epi8(ll, lit_long, _mm256_cmpgt_epi32(lit, _mm256_set1_epi32(63)));

    const __m256i mlb = _mm256_srli_epi32(lens, 16);
    const __m256i ml_mid = _mm256_and_si256(_mm256_shuffle_epi8(ml_table, _mm256_srli_epi32(mlb, 1)), low_byte);
    // 64..79: 40, 80..95: 41, 96..127: 42.
    const __m256i ml_high =
        _mm256_min_epi32(_mm256_add_epi32(_mm256_srli_epi32(mlb, 4), _mm256_set1_epi32(36)), _mm256_set1_epi32(42));
    const __m256i ml_long = _mm256_sub_epi32(exponent(mlb), _mm256_set1_epi32(127 - 36));
    __m256i ml = _mm256_blendv_epi8(mlb, ml_mid, _mm256_cmpgt_epi32(mlb, _mm256_set1_epi32(31)));
    ml = _mm256_blendv_epi8(ml, ml_high, _mm256_cmpgt_epi32(mlb, _mm256_set1_epi32(63)));
    ml = _mm256_blendv_epi8(ml, ml_long, _mm256_cmpgt_epi32(mlb, _mm256_set1_epi32(127)));

    const __m256i sparse = _mm256_andnot_si256(_mm256_srli_epi32(off, 1), off);
    const __m256i of = _mm256_max_epi32(
        _mm256_sub_epi32(exponent(_mm256_srli_epi32(sparse, 1)), _mm256_set1_epi32(126)), _mm256_setzero_si256());

    // Bytes: literal codes, match codes, offset codes, eight each.
    const __m256i bytes = _mm256_permutevar8x32_epi32(
        _mm256_packus_epi16(_mm256_packus_epi32(ll, ml), _mm256_packus_epi32(of, of)), order);
    const __m128i lo = _mm256_castsi256_si128(bytes);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(ll_code + i), lo);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(ml_code + i), _mm_unpackhi_epi64(lo, lo));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(of_code + i), _mm256_extracti128_si256(bytes, 1));

    const __m256i pair = _mm256_add_epi32(ll, _mm256_add_epi32(_mm256_slli_epi32(ml, 5), _mm256_slli_epi32(ml, 2)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pairs + i),
                     _mm_packus_epi32(_mm256_castsi256_si128(pair), _mm256_extracti128_si256(pair, 1)));
  }
  return i;
}
#endif

// The paired counts: one table per parity of the sequence's index, so that
// runs of one pair do not wait on one counter, each cell a literal length
// code + 36 * a match length code.
constexpr unsigned kLitCodes = kMaxLitLenCode + 1;
constexpr std::size_t kPairCells = std::size_t{kLitCodes} * (kMaxMatchLenCode + 1);
// Sequences coded per call of the vector pass, their pair indices kept in
// the scratch after the tables.
constexpr std::size_t kPairChunk = 512;
static_assert(2 * kPairCells * 2 + kPairChunk * 2 == kCountScratchBytes);

#if defined(__x86_64__)
// Asked once, at load.
const bool g_has_avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#endif

}  // namespace

void BRISK_countSequenceCodes(SeqStore* seqs, std::size_t nb_seq, std::uint32_t (*code_counts)[kMaxMatchLenCode + 1],
                              CountScratch scratch) {
  // Codes of every sequence, counted as they are derived: two counters per
  // code (even and odd sequences) so runs of one code do not wait on one
  // slot.
  const StoredSequence* sq = seqs->seq_start;
  std::uint8_t* const ll_code = seqs->ll_code;
  std::uint8_t* const ml_code = seqs->ml_code;
  std::uint8_t* const of_code = seqs->of_code;
  std::uint32_t lanes[2][3][kMaxMatchLenCode + 1] = {};
  // The offset code is the top bit of off_base, which is at least 1: with
  // the `| 1` the compiler knows so, and it becomes one bit scan.
  auto derive = [&](std::size_t i, std::uint32_t (&lane)[3][kMaxMatchLenCode + 1]) {
    // Both forms of each code are derived and one is selected, without
    // a branch whose two sides would need merging copies.
    const std::uint32_t lit = sq[i].lit_length;
    const std::uint32_t mlb = sq[i].ml_base;
    const std::size_t ll = lit < 64 ? kCodes.ll[lit & 63] : highbit32(lit | 1) + 19;
    const std::size_t ml = mlb < 128 ? kCodes.ml[mlb & 127] : highbit32(mlb | 1) + 36;
    const std::size_t of = 31u ^ static_cast<unsigned>(std::countl_zero(sq[i].off_base | 1u));
    ll_code[i] = static_cast<std::uint8_t>(ll);
    ml_code[i] = static_cast<std::uint8_t>(ml);
    of_code[i] = static_cast<std::uint8_t>(of);
    ++lane[0][ll];
    ++lane[1][of];
    ++lane[2][ml];
  };
  std::size_t i = 0;
#if defined(__x86_64__)
  // With room for them, the codes are derived eight at a time and the two
  // length codes of each sequence counted as one pair: two counter updates
  // a sequence instead of three, and the updates bound this pass. A table
  // holds at most every other sequence's pair, under 2^16 below 2^17
  // sequences (a block holds at most 2^17 / 3).
  constexpr std::size_t kFewest = 2048;  // below, clearing and summing the tables costs more
  if (g_has_avx2 && nb_seq >= kFewest && nb_seq < (std::size_t{1} << 17) && scratch.memory != nullptr &&
      scratch.size >= kCountScratchBytes) {
    auto* const even = static_cast<std::uint16_t*>(scratch.memory);
    std::uint16_t* const odd = even + kPairCells;
    std::uint16_t* const pairs = odd + kPairCells;
    std::memset(even, 0, 2 * kPairCells * sizeof *even);
    while (i + 8 <= nb_seq) {
      const std::size_t done =
          sequence_codes_avx2(sq + i, std::min(nb_seq - i, kPairChunk), ll_code + i, ml_code + i, of_code + i, pairs);
      for (std::size_t g = 0; g < done; g += 2) {
        ++even[pairs[g]];
        ++odd[pairs[g + 1]];
        ++lanes[0][1][of_code[i + g]];
        ++lanes[1][1][of_code[i + g + 1]];
      }
      i += done;
    }
    // Cell ll + 36 * ml: each row of 36 holds one match length code.
    for (unsigned ml = 0; ml <= kMaxMatchLenCode; ++ml) {
      std::uint32_t row = 0;
      for (unsigned ll = 0; ll < kLitCodes; ++ll) {
        const std::size_t at = ll + std::size_t{kLitCodes} * ml;
        const std::uint32_t c = std::uint32_t{even[at]} + odd[at];
        lanes[0][0][ll] += c;
        row += c;
      }
      lanes[0][2][ml] += row;
    }
  }
#else
  (void)scratch;
#endif
  for (; i + 2 <= nb_seq; i += 2) {
    derive(i, lanes[0]);
    derive(i + 1, lanes[1]);
  }
  if (i < nb_seq) derive(i, lanes[0]);
  for (unsigned k = 0; k < 3; ++k) {
    for (unsigned c = 0; c <= kMaxMatchLenCode; ++c) code_counts[k][c] = lanes[0][k][c] + lanes[1][k][c];
  }
}

SequenceStatistics BRISK_buildSequencesStatistics(SeqStore* seqs, std::size_t nb_seq, const CompressionEntropy* prev,
                                                  CompressionEntropy* next, std::uint8_t* dst, std::size_t capacity,
                                                  std::uint32_t strategy, CountScratch scratch) {
  std::uint32_t code_counts[3][kMaxMatchLenCode + 1];  // literal lengths, offsets, match lengths
  BRISK_countSequenceCodes(seqs, nb_seq, code_counts, scratch);
  if (seqs->long_length_type == LongLengthKind::literal_length) {
    --code_counts[0][seqs->ll_code[seqs->long_length_pos]];
    ++code_counts[0][kMaxLitLenCode];
    seqs->ll_code[seqs->long_length_pos] = kMaxLitLenCode;
  }
  if (seqs->long_length_type == LongLengthKind::match_length) {
    --code_counts[2][seqs->ml_code[seqs->long_length_pos]];
    ++code_counts[2][kMaxMatchLenCode];
    seqs->ml_code[seqs->long_length_pos] = kMaxMatchLenCode;
  }

  SequenceStatistics stats{EncodingType::basic, EncodingType::basic, EncodingType::basic, 0, 0};
  std::uint8_t* op = dst;
  std::uint8_t* const oend = dst + capacity;
  struct Kind {
    const std::uint8_t* codes;
    SymbolKind kind;
    const FseEncodingTable* prev_table;
    FseEncodingTable* next_table;
    RepeatMode prev_repeat;
    RepeatMode* next_repeat;
    EncodingType type;
  };
  Kind kinds[3] = {
      {seqs->ll_code,
       {kMaxLitLenCode, 9, kLitLenDefaultCounts, kLitLenDefaultLog, kMaxLitLenCode, &default_tables().lit_length},
       &prev->literal_length_table, &next->literal_length_table, prev->literal_length_repeat,
       &next->literal_length_repeat, EncodingType::basic},
      {seqs->of_code,
       {kMaxOffsetCode, 8, kOffsetDefaultCounts, kOffsetDefaultLog, kOffsetDefaultMaxCode, &default_tables().offset},
       &prev->offset_table, &next->offset_table, prev->offset_repeat, &next->offset_repeat, EncodingType::basic},
      {seqs->ml_code,
       {kMaxMatchLenCode, 9, kMatchLenDefaultCounts, kMatchLenDefaultLog, kMaxMatchLenCode,
        &default_tables().match_length},
       &prev->match_length_table, &next->match_length_table, prev->match_length_repeat,
       &next->match_length_repeat, EncodingType::basic},
  };
  for (unsigned kind_index = 0; kind_index < 3; ++kind_index) {
    Kind& k = kinds[kind_index];
    std::uint32_t* const counts = code_counts[kind_index];
    unsigned max_code = 0;
    std::uint32_t largest = 0;
    for (unsigned s = 0; s <= k.kind.max_code; ++s) {
      if (counts[s] != 0) max_code = s;
      largest = std::max(largest, counts[s]);
    }
    *k.next_repeat = k.prev_repeat;
    const bool default_allowed = max_code <= k.kind.default_max;
    k.type = select_encoding_type(k.next_repeat, counts, max_code, largest, nb_seq, k.prev_table, k.kind,
                                  default_allowed, strategy);
    const std::size_t written = build_table(op, static_cast<std::size_t>(oend - op), k.next_table, k.type,
                                            counts, max_code, k.codes, nb_seq, k.kind, k.prev_table);
    if (is_error(written)) {
      stats.size = written;
      return stats;
    }
    if (k.type == EncodingType::compressed) {
      *k.next_repeat = RepeatMode::check;
      stats.last_count_size = written;
    }
    op += written;
  }
  stats.ll_type = kinds[0].type;
  stats.of_type = kinds[1].type;
  stats.ml_type = kinds[2].type;
  stats.size = static_cast<std::size_t>(op - dst);
  return stats;
}

std::size_t BRISK_entropyCompressSeqStore_internal(void* dst, std::size_t capacity, SeqStore* seqs,
                                                   const CompressionEntropy* prev, CompressionEntropy* next,
                                                   const CompressionParams& cparams, AutoSwitch literal_mode,
                                                   CountScratch scratch) {
  auto* const ostart = static_cast<std::uint8_t*>(dst);
  std::uint8_t* const oend = ostart + capacity;
  std::uint8_t* op = ostart;
  const std::size_t nb_seq = static_cast<std::size_t>(seqs->seq_end - seqs->seq_start);
  const std::size_t nb_lit = static_cast<std::size_t>(seqs->lit_end - seqs->lit_start);
  const std::uint32_t strategy = cparams.strategy;
  const bool suspect = nb_seq == 0 || nb_lit / nb_seq >= 20;
  const std::size_t lits = BRISK_compressLiterals(
      op, capacity, seqs->lit_start, nb_lit, prev, next, strategy,
      literals_compression_disabled(literal_mode, strategy, cparams.target_length), suspect);
  BRISK_TRY(lits);
  op += lits;
  if (oend - op < 4) return BRISK_ERR(dst_size_too_small);
  if (nb_seq < 128) {
    *op++ = static_cast<std::uint8_t>(nb_seq);
  } else if (nb_seq < 0x7F00) {
    *op++ = static_cast<std::uint8_t>((nb_seq >> 8) + 128);
    *op++ = static_cast<std::uint8_t>(nb_seq);
  } else {
    *op++ = 255;
    *op++ = static_cast<std::uint8_t>(nb_seq - 0x7F00);
    *op++ = static_cast<std::uint8_t>((nb_seq - 0x7F00) >> 8);
  }
  if (nb_seq == 0) {
    next->offset_table = prev->offset_table;
    next->match_length_table = prev->match_length_table;
    next->literal_length_table = prev->literal_length_table;
    next->offset_repeat = prev->offset_repeat;
    next->match_length_repeat = prev->match_length_repeat;
    next->literal_length_repeat = prev->literal_length_repeat;
    return static_cast<std::size_t>(op - ostart);
  }
  std::uint8_t* const modes = op++;
  const SequenceStatistics stats = BRISK_buildSequencesStatistics(seqs, nb_seq, prev, next, op,
                                                                  static_cast<std::size_t>(oend - op), strategy, scratch);
  BRISK_TRY(stats.size);
  op += stats.size;
  const std::size_t last_count_size = stats.last_count_size;
  *modes = static_cast<std::uint8_t>((static_cast<unsigned>(stats.ll_type) << 6) |
                                     (static_cast<unsigned>(stats.of_type) << 4) |
                                     (static_cast<unsigned>(stats.ml_type) << 2));
  const std::size_t stream = encode_sequences(op, static_cast<std::size_t>(oend - op), next, seqs);
  BRISK_TRY(stream);
  op += stream;
  if (last_count_size != 0 && last_count_size + stream < 4) return 0;
  return static_cast<std::size_t>(op - ostart);
}

std::size_t BRISK_encodeSequences(void* dst, std::size_t capacity, const CompressionEntropy* tables,
                                  const SeqStore* seqs) {
  return encode_sequences(static_cast<std::uint8_t*>(dst), capacity, tables, seqs);
}

std::size_t BRISK_encodeSequencesPortable(void* dst, std::size_t capacity, const CompressionEntropy* tables,
                                          const SeqStore* seqs) {
  return encode_sequences_generic(static_cast<std::uint8_t*>(dst), capacity, tables, seqs);
}

std::size_t BRISK_crossEntropyCost(const std::int16_t* norm, unsigned accuracy_log, const std::uint32_t* counts,
                                   unsigned max_code) {
  return cross_entropy_cost(norm, accuracy_log, counts, max_code);
}

const std::int16_t* predefined_distribution(SequenceKind kind, unsigned* accuracy_log, unsigned* max_code) {
  switch (kind) {
    case SequenceKind::literal_length:
      *accuracy_log = kLitLenDefaultLog;
      *max_code = kMaxLitLenCode;
      return kLitLenDefaultCounts;
    case SequenceKind::offset:
      *accuracy_log = kOffsetDefaultLog;
      *max_code = kOffsetDefaultMaxCode;
      return kOffsetDefaultCounts;
    default:
      *accuracy_log = kMatchLenDefaultLog;
      *max_code = kMaxMatchLenCode;
      return kMatchLenDefaultCounts;
  }
}

unsigned extra_bits_of_code(SequenceKind kind, unsigned code) {
  switch (kind) {
    case SequenceKind::literal_length: return kLitLenExtraBits[code];
    case SequenceKind::offset: return code;
    default: return kMatchLenExtraBits[code];
  }
}

std::size_t BRISK_buildBlockEntropyStats(SeqStore* seqs, const CompressionEntropy* prev, CompressionEntropy* next,
                                         const CompressionParams& cparams, AutoSwitch literal_mode,
                                         BlockEntropyPlan* plan, CountScratch scratch) {
  const std::size_t nb_lit = static_cast<std::size_t>(seqs->lit_end - seqs->lit_start);
  const std::size_t nb_seq = static_cast<std::size_t>(seqs->seq_end - seqs->seq_start);
  const std::uint32_t strategy = cparams.strategy;
  // Literals: raw, a run, a new Huffman table, or the previous one.
  next->huffman_table = prev->huffman_table;
  next->huffman_repeat = prev->huffman_repeat;
  plan->literals_type = EncodingType::basic;
  plan->huffman_description_size = 0;
  auto restore = [&] {
    next->huffman_table = prev->huffman_table;
    next->huffman_repeat = prev->huffman_repeat;
  };
  const std::size_t minimum = prev->huffman_repeat == RepeatMode::valid ? 6 : 63;
  if (!literals_compression_disabled(literal_mode, strategy, cparams.target_length) && nb_lit > minimum) {
    std::uint32_t counts[256];
    unsigned max_symbol = 255;
    const std::uint32_t largest = FREQ_count(counts, &max_symbol, seqs->lit_start, nb_lit);
    if (largest == nb_lit) {
      plan->literals_type = EncodingType::rle;
    } else if (largest > nb_lit / 128 + 4) {
      RepeatMode repeat = prev->huffman_repeat;
      if (repeat == RepeatMode::check && !HUFFMAN_validateCTable(&prev->huffman_table, counts, max_symbol)) {
        repeat = RepeatMode::none;
      }
      next->huffman_table = HuffmanEncodingTable{};
      const unsigned log = HUFFMAN_optimalTableLog(kHufMaxTableLog, nb_lit, max_symbol, counts,
                                                   strategy >= static_cast<std::uint32_t>(Strategy::treeOptDeep));
      BRISK_TRY(HUFFMAN_buildCTable(&next->huffman_table, counts, max_symbol, log));
      const std::size_t new_size = HUFFMAN_estimateCompressedSize(&next->huffman_table, counts, max_symbol);
      const std::size_t head = HUFFMAN_writeCTable(plan->huffman_description, sizeof plan->huffman_description,
                                                   &next->huffman_table);
      BRISK_TRY(head);
      bool decided = false;
      if (repeat != RepeatMode::none) {
        const std::size_t old_size = HUFFMAN_estimateCompressedSize(&prev->huffman_table, counts, max_symbol);
        if (old_size < nb_lit && (old_size <= head + new_size || head + 12 >= nb_lit)) {
          plan->literals_type = EncodingType::repeat;
          restore();
          decided = true;
        }
      }
      if (!decided) {
        if (new_size + head >= nb_lit) {
          restore();
        } else {
          plan->literals_type = EncodingType::compressed;
          plan->huffman_description_size = head;
          next->huffman_repeat = RepeatMode::check;
        }
      }
    }
  }
  // Sequences: the three kinds' types and the descriptions between the
  // modes byte and the bit stream.
  plan->fse_descriptions_size = 0;
  plan->last_count_size = 0;
  if (nb_seq == 0) {
    plan->ll_type = plan->of_type = plan->ml_type = EncodingType::basic;
    next->offset_table = prev->offset_table;
    next->match_length_table = prev->match_length_table;
    next->literal_length_table = prev->literal_length_table;
    next->offset_repeat = next->match_length_repeat = next->literal_length_repeat = RepeatMode::none;
    return 0;
  }
  const SequenceStatistics stats = BRISK_buildSequencesStatistics(
      seqs, nb_seq, prev, next, plan->fse_descriptions, sizeof plan->fse_descriptions, strategy, scratch);
  BRISK_TRY(stats.size);
  plan->ll_type = stats.ll_type;
  plan->of_type = stats.of_type;
  plan->ml_type = stats.ml_type;
  plan->fse_descriptions_size = stats.size;
  plan->last_count_size = stats.last_count_size;
  return 0;
}

}  // namespace brisk::detail
