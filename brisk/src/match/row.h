// The row search of the greedy and lazy parsers: each hash value owns one
// short row of recent positions (16, 32 or 64 slots) and a parallel row of
// 8-bit tags. Slot 0 of a tag row is the row's head, the slot written last;
// rows are filled backwards as circular buffers that skip slot 0. One
// comparison of the whole tag row picks the few slots worth checking.
//
// The row hash of a position carries hash_salt, so tags left in the table by
// earlier frames stop matching once the salt changes. The eight positions
// from next_to_update on keep their hashes in hash_cache, computed eight
// positions ahead so the rows can be prefetched before they are searched.
#pragma once

#include <algorithm>

#include "compress/match_state.h"

namespace brisk::detail {

// The row log of a block: search_log clamped to 4..6.
inline unsigned row_log_of(std::uint32_t search_log) {
  return search_log < 4 ? 4u : search_log > 6 ? 6u : search_log;
}

// The salted row hash of the kMls bytes at p, hash_bits (row_hash_log + 8)
// wide: the low 8 bits are the tag, the bits above the row number.
template <unsigned kMls>
inline std::uint32_t row_hash(const std::uint8_t* p, unsigned hash_bits, std::uint64_t salt) {
  if constexpr (kMls == 4) {
    return ((load32(p) * 2654435761u) ^ static_cast<std::uint32_t>(salt)) >> (32 - hash_bits);
  } else if constexpr (kMls == 5) {
    return static_cast<std::uint32_t>(((load64(p) * 0xCF1BBCDCBB000000ull) ^ salt) >> (64 - hash_bits));
  } else {
    return static_cast<std::uint32_t>(((load64(p) * 0xCF1BBCDCBF9B0000ull) ^ salt) >> (64 - hash_bits));
  }
}

// Bit k set when tag byte k of the row equals `tag`; rows of 16, 32 or 64
// bytes. The vector and the plain form give the same mask.
std::uint64_t row_tag_mask(const std::uint8_t* tags, std::uint8_t tag, unsigned row_log);
std::uint64_t row_tag_mask_plain(const std::uint8_t* tags, std::uint8_t tag, unsigned row_log);

// `mask` (1 << row_log bits) rotated right by `by` within its width.
inline std::uint64_t row_rotate(std::uint64_t mask, unsigned by, unsigned row_log) {
  if (row_log == 6) return std::rotr(mask, static_cast<int>(by));
  if (by == 0) return mask;
  const unsigned width = 1u << row_log;
  return ((mask >> by) | (mask << (width - by))) & ((std::uint64_t{1} << width) - 1);
}

// The slot the next position of a row goes into, and its insertion.
inline unsigned row_next_slot(std::uint8_t* tag_row, unsigned row_mask) {
  const unsigned next = (tag_row[0] - 1u) & row_mask;
  const unsigned slot = next == 0 ? row_mask : next;
  tag_row[0] = static_cast<std::uint8_t>(slot);
  return slot;
}
inline void row_insert(MatchState* ms, std::uint32_t index, std::uint32_t hash, unsigned row_log) {
  const std::size_t row = static_cast<std::size_t>(hash >> 8) << row_log;
  std::uint8_t* const tag_row = ms->tag_table + row;
  const unsigned slot = row_next_slot(tag_row, (1u << row_log) - 1);
  tag_row[slot] = static_cast<std::uint8_t>(hash);
  ms->hash_table[row + slot] = index;
}

inline void row_prefetch(const MatchState* ms, std::uint32_t hash, unsigned row_log) {
  const std::size_t row = static_cast<std::size_t>(hash >> 8) << row_log;
  __builtin_prefetch(ms->hash_table + row);
  if (row_log >= 5) __builtin_prefetch(ms->hash_table + row + 16);
  __builtin_prefetch(ms->tag_table + row);
  if (row_log == 6) __builtin_prefetch(ms->tag_table + row + 32);
}

// Fills hash_cache for the positions from next_to_update on, at most 8 and
// none beyond `last`.
template <unsigned kMls>
void row_fill_cache(MatchState* ms, const std::uint8_t* last, unsigned row_log) {
  const std::uint8_t* const base = ms->window.base;
  const std::uint32_t first = ms->next_to_update;
  if (base + first > last) return;
  const auto count = static_cast<std::uint32_t>(std::min<std::ptrdiff_t>(8, last - (base + first) + 1));
  const unsigned bits = ms->row_hash_log + 8;
  for (std::uint32_t i = first; i < first + count; ++i) {
    const std::uint32_t h = row_hash<kMls>(base + i, bits, ms->hash_salt);
    row_prefetch(ms, h, row_log);
    ms->hash_cache[i & 7] = h;
  }
}

// The cached hash of position i, replaced by the hash of i + 8.
template <unsigned kMls>
inline std::uint32_t row_take_cached(MatchState* ms, std::uint32_t i, unsigned row_log) {
  const std::uint32_t ahead = row_hash<kMls>(ms->window.base + i + 8, ms->row_hash_log + 8, ms->hash_salt);
  row_prefetch(ms, ahead, row_log);
  const std::uint32_t h = ms->hash_cache[i & 7];
  ms->hash_cache[i & 7] = ahead;
  return h;
}

// Gaps longer than this since the last insertion are bridged by inserting
// only their first kRowCatchUpHead and last kRowCatchUpTail positions.
inline constexpr std::uint32_t kRowCatchUpGap = 384;
inline constexpr std::uint32_t kRowCatchUpHead = 96;
inline constexpr std::uint32_t kRowCatchUpTail = 32;

// Inserts the pending positions before `cur` through the hash cache.
template <unsigned kMls, unsigned kRowLog>
void row_update_cached(MatchState* ms, std::uint32_t cur) {
  std::uint32_t idx = ms->next_to_update;
  if (cur - idx > kRowCatchUpGap) {
    for (const std::uint32_t end = idx + kRowCatchUpHead; idx < end; ++idx) {
      row_insert(ms, idx, row_take_cached<kMls>(ms, idx, kRowLog), kRowLog);
    }
    idx = cur - kRowCatchUpTail;
    const std::uint8_t* const base = ms->window.base;
    for (std::uint32_t i = idx; i < idx + 8; ++i) {
      ms->hash_cache[i & 7] = row_hash<kMls>(base + i, ms->row_hash_log + 8, ms->hash_salt);
    }
  }
  for (; idx < cur; ++idx) row_insert(ms, idx, row_take_cached<kMls>(ms, idx, kRowLog), kRowLog);
  ms->next_to_update = cur;
}

// The row search at `ip` (kExt: the window may have an older segment).
// Result: the best length, 3 when no candidate of 4 bytes or more was
// found; `off_base` receives distance + 3 for a better match. The searched
// position is inserted into its row. `skipping`: the parser skips through
// incompressible input; the position is hashed directly and the pending
// positions before it are dropped.
//
// `attempts_left`, when given, receives the part of the budget the search
// did not spend on candidates (a dictionary search goes on with it).
template <unsigned kMls, unsigned kRowLog, bool kExt>
std::size_t row_search(MatchState* ms, const std::uint8_t* ip, const std::uint8_t* limit, std::uint32_t* off_base,
                       bool skipping, std::uint32_t* attempts_left = nullptr) {
  constexpr unsigned kRowMask = (1u << kRowLog) - 1;
  const std::uint8_t* const base = ms->window.base;
  const auto cur = static_cast<std::uint32_t>(ip - base);
  const std::uint32_t lowest = lowest_match_index(ms, cur);
  std::uint32_t attempts = 1u << std::min<std::uint32_t>(ms->params.search_log, kRowLog);
  std::size_t best = 3;

  std::uint32_t hash;
  if (!skipping && ms->next_to_update <= cur) {
    row_update_cached<kMls, kRowLog>(ms, cur);
    hash = row_take_cached<kMls>(ms, cur, kRowLog);
  } else {
    hash = row_hash<kMls>(ip, ms->row_hash_log + 8, ms->hash_salt);
    if (skipping) ms->next_to_update = cur;
  }
  ms->hash_salt_entropy += hash;

  const std::size_t row = static_cast<std::size_t>(hash >> 8) << kRowLog;
  std::uint8_t* const tag_row = ms->tag_table + row;
  std::uint32_t* const hash_row = ms->hash_table + row;
  const unsigned head = tag_row[0] & kRowMask;
  std::uint64_t mask = row_tag_mask(tag_row, static_cast<std::uint8_t>(hash), kRowLog);
  mask = row_rotate(mask, head, kRowLog);  // bit 0 now stands for the head slot, the newest entry
  std::uint32_t candidates[64];
  std::size_t n = 0;
  for (; mask != 0 && attempts > 0; mask &= mask - 1) {
    const unsigned slot = (static_cast<unsigned>(std::countr_zero(mask)) + head) & kRowMask;
    if (slot == 0) continue;
    const std::uint32_t cand = hash_row[slot];
    if (cand < lowest) break;
    __builtin_prefetch(cand < ms->window.dict_limit ? ms->window.dict_base + cand : base + cand);
    candidates[n++] = cand;
    --attempts;
  }
  if (attempts_left != nullptr) *attempts_left = attempts;

  // The position goes into its row before the candidates are checked.
  {
    const unsigned slot = row_next_slot(tag_row, kRowMask);
    tag_row[slot] = static_cast<std::uint8_t>(hash);
    hash_row[slot] = cur;
    ms->next_to_update = std::max(ms->next_to_update, cur + 1);
  }

  const std::uint32_t dict_limit = ms->window.dict_limit;
  const std::uint8_t* const dict_base = ms->window.dict_base;
  const std::uint8_t* const prefix_start = base + dict_limit;
  const std::uint8_t* const dict_end = dict_base + dict_limit;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t cand = candidates[k];
    std::size_t len = 0;
    if (!kExt || cand >= dict_limit) {
      const std::uint8_t* const match = base + cand;
      if (load32(match + best - 3) == load32(ip + best - 3)) len = count_forward(ip, match, limit);
    } else {
      const std::uint8_t* const match = dict_base + cand;
      if (load32(match) == load32(ip)) len = 4 + count_across_segments(ip + 4, match + 4, limit, dict_end, prefix_start);
    }
    if (len > best) {
      best = len;
      *off_base = offset_to_off_base(cur - cand);
      if (ip + len == limit) break;  // nothing longer can follow
    }
  }
  return best;
}

// Inserts every position from next_to_update up to `ip` into the rows,
// hashing each directly (the cache is left alone); used when dictionary
// content is loaded.
void BRISK_row_update(MatchState* ms, const std::uint8_t* ip);

}  // namespace brisk::detail
