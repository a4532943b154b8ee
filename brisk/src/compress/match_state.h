// What the match finders share with the frame pipeline: the window over
// past input and its index space, the match state with its tables, and the
// sequence store a block's matches and literals are collected in.
#pragma once

#include "brisk/brisk_compress.h"
#include "common/util.h"

namespace brisk::detail {

// Indices: i >= dict_limit lies at base + i (the prefix segment), low_limit
// <= i < dict_limit at dict_base + i (the external segment). Index 0 marks
// an empty table entry, so the first usable index is 2.
struct MatchWindow {
  const std::uint8_t* next_src;
  const std::uint8_t* base;
  const std::uint8_t* dict_base;
  std::uint32_t dict_limit;
  std::uint32_t low_limit;
  std::uint32_t nb_overflow_corrections;
};

enum class DictSearchMode : std::uint32_t { noDict = 0, extSegment = 1, attachedDict = 2, indexedDict = 3 };

struct CompressionEntropy;
struct RawSeqStore;

// The optimal parser's statistics and scratch. The arrays are carved from
// the context's arena for the strategies from treeOpt up (null otherwise);
// the statistics carry from block to block until the match state is reset,
// which sets lit_length_total to 0.
enum class PriceMode : std::uint32_t { dynamic = 0, predefined = 1 };
struct MatchCandidate {
  std::uint32_t off_base;  // 1..3: a repeat code; otherwise offset + 3
  std::uint32_t length;
};
struct PathNode {
  std::int32_t price;  // 1/256 bits
  std::uint32_t off_base;
  std::uint32_t match_length;
  std::uint32_t lit_length;
  std::uint32_t reps[3];
};
inline constexpr std::size_t kOptNodes = 4099;
struct OptimalState {
  std::uint32_t* literal_freqs;       // 256
  std::uint32_t* lit_length_freqs;    // 36
  std::uint32_t* match_length_freqs;  // 53
  std::uint32_t* offset_code_freqs;   // 32
  MatchCandidate* candidate_list;     // kOptNodes
  PathNode* path;                     // kOptNodes
  std::uint32_t literal_total;
  std::uint32_t lit_length_total;  // 0: no block parsed since the reset
  std::uint32_t match_length_total;
  std::uint32_t offset_code_total;
  std::uint32_t literal_base_price;
  std::uint32_t lit_length_base_price;
  std::uint32_t match_length_base_price;
  std::uint32_t offset_code_base_price;
  PriceMode price_mode;
  // Set by the block pipeline before each block: the tables in force before
  // it (read only) and the literal-compression switch.
  const CompressionEntropy* entropy_hints;
  AutoSwitch literal_compression;
};

struct MatchState {
  MatchWindow window;
  std::uint32_t loaded_dict_end;
  std::uint32_t next_to_update;
  std::uint32_t hash_log3;
  // The row search (greedy, lazy and lazy2 with the row matcher): tags laid
  // out like hash_table's rows, 2^row_hash_log rows.
  std::uint32_t row_hash_log;
  std::uint8_t* tag_table;
  std::uint32_t hash_cache[8];
  std::uint64_t hash_salt;
  std::uint32_t hash_salt_entropy;
  std::uint32_t* hash_table;
  std::uint32_t* hash_table3;
  std::uint32_t* chain_table;
  std::uint32_t force_non_contiguous;
  const MatchState* attached_dict;
  // Set only in a prepared dictionary whose greedy, lazy or lazy2 content
  // is loaded into the dedicated search table.
  std::uint32_t indexed_dict;
  CompressionParams params;
  // Set in a context: the attached dictionary's fast and double-fast
  // tables are pulled into the cache before each block is searched.
  std::int32_t prefetch_comp_dict_tables;
  // The lazy parsers cross incompressible input: only searched positions
  // are inserted.
  std::uint32_t lazy_skipping;
  OptimalState opt;
  // Long-distance matches of the block lent to the optimal parser (read,
  // not consumed); null when there are none.
  const RawSeqStore* ldm_seq_store;
};

// How many positions the table fillers enter (fast: one in three; full:
// also the two between, where their slot is empty) and for whom (a
// context's plain entries, or a prepared dictionary's tagged ones).
enum class TableFillMode : std::uint32_t { fast = 0, full = 1 };
enum class TableTarget : std::uint32_t { for_context = 0, for_comp_dict = 1 };

// Tagged entries (the fast and double-fast tables of a prepared
// dictionary): a hash kTagBits wider than the table's log, the top bits
// choosing the slot and the low 8 kept beside the index. Indices are then
// limited to 24 bits.
inline constexpr unsigned kTagBits = 8;
inline constexpr std::uint32_t kTagMask = (1u << kTagBits) - 1;
inline constexpr std::size_t kTaggedMaxContent = (std::size_t{1} << 24) - 2;
inline constexpr std::uint32_t tagged_entry(std::uint32_t index, std::size_t hash) {
  return (index << kTagBits) | (static_cast<std::uint32_t>(hash) & kTagMask);
}
inline constexpr bool tag_agrees(std::uint32_t entry, std::size_t hash) {
  return ((entry ^ static_cast<std::uint32_t>(hash)) & kTagMask) == 0;
}

// Pulls a table into the second-level cache, 64 bytes at a time.
inline void prefetch_table_l2(const void* table, std::size_t bytes) {
  const auto* p = static_cast<const std::uint8_t*>(table);
  for (std::size_t i = 0; i < bytes; i += 64) __builtin_prefetch(p + i, 0, 2);
}

struct StoredSequence {
  std::uint32_t off_base;  // 1..3: a repeat code; otherwise offset + 3
  std::uint16_t lit_length;
  std::uint16_t ml_base;   // match length - 3
};

enum class LongLengthKind : std::uint32_t { none = 0, literal_length = 1, match_length = 2 };

struct SeqStore {
  StoredSequence* seq_start;
  StoredSequence* seq_end;
  std::uint8_t* lit_start;
  std::uint8_t* lit_end;
  std::uint8_t* ll_code;
  std::uint8_t* ml_code;
  std::uint8_t* of_code;
  std::size_t max_nb_seq;
  std::size_t max_nb_lit;
  LongLengthKind long_length_type;
  std::uint32_t long_length_pos;
};

inline void seq_store_reset(SeqStore* s) {
  s->lit_end = s->lit_start;
  s->seq_end = s->seq_start;
  s->long_length_type = LongLengthKind::none;
}

inline constexpr std::uint32_t kRepeatCodeMax = 3;
inline constexpr std::uint32_t offset_to_off_base(std::uint32_t offset) { return offset + kRepeatCodeMax; }

// The distance an off_base denotes under the repeat history `rep` (the
// decoder's rules; `ll0`: no literals before the match), with `rep` updated.
inline std::uint32_t apply_off_base(std::uint32_t rep[3], std::uint32_t off_base, bool ll0) {
  if (off_base > kRepeatCodeMax) {
    rep[2] = rep[1];
    rep[1] = rep[0];
    rep[0] = off_base - kRepeatCodeMax;
    return rep[0];
  }
  const std::uint32_t k = off_base - 1 + (ll0 ? 1 : 0);
  if (k == 0) return rep[0];
  const std::uint32_t offset = k == 3 ? rep[0] - 1 : rep[k];
  if (k >= 2) rep[2] = rep[1];
  rep[1] = rep[0];
  rep[0] = offset;
  return offset;
}

// Appends a sequence: `lit_length` literals from `literals` (which end at
// least 0 bytes before `src_end`), then a match. Literal copies may write
// up to 32 bytes past the stored literals (the buffer keeps that slack) but
// never read at or past src_end.
inline void seq_store_add(SeqStore* s, std::size_t lit_length, const std::uint8_t* literals,
                          const std::uint8_t* src_end, std::uint32_t off_base, std::size_t match_length) {
  std::uint8_t* out = s->lit_end;
  if (literals + lit_length + 32 <= src_end) [[likely]] {
    std::memcpy(out, literals, 16);
    if (lit_length > 16) [[unlikely]] {
      for (std::size_t i = 16; i < lit_length; i += 32) {
        std::memcpy(out + i, literals + i, 32);
      }
    }
  } else {
    std::memcpy(out, literals, lit_length);
  }
  s->lit_end += lit_length;
  const std::size_t ml_base = match_length - 3;
  if ((lit_length | ml_base) > 0xFFFF) [[unlikely]] {
    const auto index = static_cast<std::uint32_t>(s->seq_end - s->seq_start);
    if (lit_length > 0xFFFF) {
      s->long_length_type = LongLengthKind::literal_length;
      s->long_length_pos = index;
    }
    if (ml_base > 0xFFFF) {
      s->long_length_type = LongLengthKind::match_length;
      s->long_length_pos = index;
    }
  }
  *s->seq_end = StoredSequence{off_base, static_cast<std::uint16_t>(lit_length), static_cast<std::uint16_t>(ml_base)};
  ++s->seq_end;
}

// Equal bytes from `in` and `match` onwards, reading nothing at or past `limit`.
inline std::size_t count_forward(const std::uint8_t* in, const std::uint8_t* match, const std::uint8_t* limit) {
  const std::uint8_t* const start = in;
  if (limit - in > 7) {
    const std::uint8_t* const limit8 = limit - 7;
    while (in < limit8) {
      const std::uint64_t diff = load64(in) ^ load64(match);
      if (diff != 0) {
        return static_cast<std::size_t>(in - start) + (static_cast<unsigned>(std::countr_zero(diff)) >> 3);
      }
      in += 8;
      match += 8;
    }
  }
  if (in + 3 < limit && load32(in) == load32(match)) {
    in += 4;
    match += 4;
  }
  if (in + 1 < limit && load16(in) == load16(match)) {
    in += 2;
    match += 2;
  }
  if (in < limit && *in == *match) ++in;
  return static_cast<std::size_t>(in - start);
}

// count_forward_with_end once the first 8 bytes are compared: `word` is the
// 8 bytes at `in` and `diff` their xor with the 8 at `match`; `in` lies
// before `limit16`. Where the mismatch falls in a word read with the one
// after it, the bytes are shifted out of the two words instead of being
// read again once the length is known.
[[gnu::always_inline]] inline std::size_t count_forward_with_end_after(const std::uint8_t* in,
                                                                       const std::uint8_t* match,
                                                                       std::uint64_t word, std::uint64_t diff,
                                                                       const std::uint8_t* limit,
                                                                       const std::uint8_t* limit16,
                                                                       std::uint64_t* at_end) {
  const std::uint8_t* const start = in;
  while (true) {
    if (diff != 0) {
      const unsigned bits = static_cast<unsigned>(std::countr_zero(diff)) & 56u;
      // The two words shifted as one, in registers.
#if defined(__x86_64__)
      // One double shift (bits == 0 leaves the word as it is): a single
      // step where the match loop waits for the next cycle's hash.
      asm("shrdq %%cl, %1, %0" : "+r"(word) : "r"(load64(in + 8)), "c"(bits) : "cc");
      *at_end = word;
#else
      // The next word's part is shifted in two steps so that bits == 0
      // shifts nothing in.
      *at_end = (word >> bits) | ((load64(in + 8) << 1) << (63 - bits));
#endif
      return static_cast<std::size_t>(in - start) + (bits >> 3);
    }
    in += 8;
    match += 8;
    if (in >= limit16) break;
    word = load64(in);
    diff = word ^ load64(match);
  }
  const std::size_t n = static_cast<std::size_t>(in - start) + count_forward(in, match, limit);
  *at_end = limit - (start + n) >= 8 ? load64(start + n) : 0;
  return n;
}

// count_forward, also giving the 8 bytes at in + result in `*at_end` (0
// when fewer than 8 remain before `limit`). `limit16` is limit - 15, or any
// position at or before `in` when fewer than 16 bytes lie before the limit
// (a caller's loop computes it once).
[[gnu::always_inline]] inline std::size_t count_forward_with_end(const std::uint8_t* in, const std::uint8_t* match,
                                                                 const std::uint8_t* limit,
                                                                 const std::uint8_t* limit16,
                                                                 std::uint64_t* at_end) {
  if (in < limit16) {
    const std::uint64_t word = load64(in);
    return count_forward_with_end_after(in, match, word, word ^ load64(match), limit, limit16, at_end);
  }
  const std::size_t n = count_forward(in, match, limit);
  *at_end = limit - (in + n) >= 8 ? load64(in + n) : 0;
  return n;
}

inline std::size_t count_forward_with_end(const std::uint8_t* in, const std::uint8_t* match,
                                          const std::uint8_t* limit, std::uint64_t* at_end) {
  return count_forward_with_end(in, match, limit, limit - in > 15 ? limit - 15 : in, at_end);
}

// The hash of hash_bytes(p, h, n) from the 8 bytes at p read as one
// little-endian word (for n <= 7 the top byte is not used).
inline std::size_t hash_word(std::uint64_t v, unsigned h, unsigned n) {
  switch (n) {
    case 5: return static_cast<std::size_t>((v * 0xCF1BBCDCBB000000ull) >> (64 - h));
    case 6: return static_cast<std::size_t>((v * 0xCF1BBCDCBF9B0000ull) >> (64 - h));
    case 7: return static_cast<std::size_t>((v * 0xCF1BBCDCBFA56300ull) >> (64 - h));
    case 8: return static_cast<std::size_t>((v * 0xCF1BBCDCB7A56463ull) >> (64 - h));
    default: return (static_cast<std::uint32_t>(v) * 2654435761u) >> (32 - h);
  }
}

// Hashes of the n bytes at p, h bits wide.
inline std::uint32_t hash4(const std::uint8_t* p, unsigned h) { return (load32(p) * 2654435761u) >> (32 - h); }
inline std::size_t hash_bytes(const std::uint8_t* p, unsigned h, unsigned n) {
  return n >= 5 && n <= 8 ? hash_word(load64(p), h, n) : hash4(p, h);
}

// Lowest index a block ending at `cur` may match into.
inline std::uint32_t lowest_prefix_index(const MatchState* ms, std::uint32_t cur) {
  const std::uint32_t max_distance = 1u << ms->params.window_log;
  const std::uint32_t start = ms->window.dict_limit;
  if (ms->loaded_dict_end != 0) return start;
  return cur - start > max_distance ? cur - max_distance : start;
}

using BlockCompressorFn = std::size_t (*)(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3], const void* src,
                                          std::size_t size);

std::size_t BRISK_compressBlock_fast(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3], const void* src,
                                     std::size_t size);
std::size_t BRISK_compressBlock_doubleFast(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3], const void* src,
                                           std::size_t size);

// Enter the content from base + next_to_update up to `end` into the fast
// strategy's table, or the double-fast strategy's two; next_to_update is
// left as it is.
void BRISK_fillHashTable(MatchState* ms, const std::uint8_t* end, TableFillMode mode, TableTarget target);
void BRISK_fillDoubleHashTable(MatchState* ms, const std::uint8_t* end, TableFillMode mode, TableTarget target);

// How a block's history is laid out: an older segment of the window, an
// attached dictionary's tables (its own or the dedicated table), or the
// prefix alone.
inline DictSearchMode dict_search_mode(const MatchState* ms) {
  if (ms->window.low_limit < ms->window.dict_limit) return DictSearchMode::extSegment;
  if (ms->attached_dict != nullptr) {
    return ms->attached_dict->indexed_dict != 0 ? DictSearchMode::indexedDict : DictSearchMode::attachedDict;
  }
  return DictSearchMode::noDict;
}

// The block compressor of a strategy and dictionary mode. Every strategy
// searches an attached dictionary (the optimal parser through its tree);
// the dedicated table (indexedDict) exists for greedy, lazy and lazy2 only. With the row switch on, greedy, lazy and lazy2 search rows
// (the context then has a tag table and no chain).
BlockCompressorFn BRISK_selectBlockCompressor(std::uint32_t strategy, AutoSwitch row_match_finder,
                                              DictSearchMode mode);

// Where a block's history lies: the prefix it continues, and an older
// segment elsewhere in memory whose last byte comes just before the prefix
// (empty when ext_start == ext_end).
struct HistoryView {
  const std::uint8_t* prefix_start;
  const std::uint8_t* ext_start;
  const std::uint8_t* ext_end;
};

// Replays a block's sequences against its input and its history: literals
// and match bytes must reproduce the block, offsets lie within 1..window
// and within the history, repeat codes follow the decoder's rules. `rep`
// is the repeat history before the block and receives the one after.
// Result: empty when valid, else what is wrong.
const char* validate_seq_store(const SeqStore* seqs, const std::uint8_t* block, std::size_t size,
                               const HistoryView& history, std::size_t window_size, std::uint32_t rep[3]);

// Equal bytes from `in` and `match`, where the match may run from the end
// of its segment (`match_end`) on at `prefix_start`.
inline std::size_t count_across_segments(const std::uint8_t* in, const std::uint8_t* match,
                                         const std::uint8_t* in_end, const std::uint8_t* match_end,
                                         const std::uint8_t* prefix_start) {
  const std::uint8_t* virtual_end =
      in + (match_end - match) < in_end ? in + (match_end - match) : in_end;
  const std::size_t n = count_forward(in, match, virtual_end);
  if (match + n != match_end) return n;
  return n + count_forward(in + n, prefix_start, in_end);
}

// Lowest index a block ending at `cur` may match into, older segment included.
inline std::uint32_t lowest_match_index(const MatchState* ms, std::uint32_t cur) {
  const std::uint32_t max_distance = 1u << ms->params.window_log;
  const std::uint32_t low = ms->window.low_limit;
  if (ms->loaded_dict_end != 0) return low;
  return cur - low > max_distance ? cur - max_distance : low;
}

// The two segments a block of the extSegment finders may match into:
// indices below prefix_index lie in the older segment, the others in the
// prefix. Built per block from the window and the block's end.
struct SegmentPair {
  const std::uint8_t* base;
  const std::uint8_t* dict_base;
  std::uint32_t low;           // lowest usable index
  std::uint32_t prefix_index;  // first index of the prefix
  const std::uint8_t* dict_start;
  const std::uint8_t* dict_end;
  const std::uint8_t* prefix_start;
  const std::uint8_t* block_end;

  SegmentPair(const MatchState* ms, const std::uint8_t* block_end_in)
      : base(ms->window.base),
        dict_base(ms->window.dict_base),
        low(lowest_match_index(ms, static_cast<std::uint32_t>(block_end_in - ms->window.base))),
        prefix_index(ms->window.dict_limit > low ? ms->window.dict_limit : low),
        dict_start(dict_base + low),
        dict_end(dict_base + prefix_index),
        prefix_start(base + prefix_index),
        block_end(block_end_in) {}

  // Both segments usable: otherwise the older one has left the window.
  bool two() const { return prefix_index != low; }
  const std::uint8_t* at(std::uint32_t i) const { return i < prefix_index ? dict_base + i : base + i; }
  const std::uint8_t* segment_end(std::uint32_t i) const { return i < prefix_index ? dict_end : block_end; }
  const std::uint8_t* back_limit(std::uint32_t i) const { return i < prefix_index ? dict_start : prefix_start; }
  std::size_t count(const std::uint8_t* in, std::uint32_t match_index, std::size_t skip) const {
    return count_across_segments(in + skip, at(match_index) + skip, block_end, segment_end(match_index),
                                 prefix_start);
  }
};

// With a prepared dictionary attached (its own tables searched in place).
std::size_t BRISK_compressBlock_fast_attachedDict(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3],
                                                  const void* src, std::size_t size);
std::size_t BRISK_compressBlock_doubleFast_attachedDict(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3],
                                                        const void* src, std::size_t size);

std::size_t BRISK_compressBlock_fast_extSegment(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3],
                                                const void* src, std::size_t size);
std::size_t BRISK_compressBlock_doubleFast_extSegment(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3],
                                                      const void* src, std::size_t size);

}  // namespace brisk::detail
