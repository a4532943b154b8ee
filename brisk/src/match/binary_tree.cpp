// The binary tree: the chain table holds two links per position (the
// subtree of smaller and of larger following bytes), 2^(chain_log - 1)
// positions in a rolling window. Inserting a position walks down from the
// newest position with its hash, splitting the tree around the new one; the
// walk compares bytes from the length both sides are known to share.
#include "match/binary_tree.h"

#include <algorithm>

#include "match/lazy.h"

namespace brisk::detail {

namespace {

struct Walk {
  std::size_t nb_matches = 0;
  std::uint32_t skip = 1;  // positions the caller may leave uninserted
};

// With the compares the frame's own walk left, a walk down an attached
// dictionary's tree, which is only read. Dictionary index p stands for
// p + (low - dictionary end): the dictionary lies just below the frame's
// input, so a match may run from its end on into the input (from
// prefix_start). Matches longer than *best go to `out`.
void dict_walk(const MatchState* d, const std::uint8_t* ip, const std::uint8_t* limit, std::uint32_t cur,
               const std::uint8_t* prefix_start, std::uint32_t low, std::uint32_t compares, std::size_t* best,
               FoundMatch* out, Walk* w) {
  const CompressionParams& c = d->params;
  const std::uint8_t* const dict_base = d->window.base;
  const std::uint8_t* const dict_end = d->window.next_src;
  const auto end_index = static_cast<std::uint32_t>(dict_end - dict_base);
  const std::uint32_t delta = low - end_index;
  const std::uint32_t bt_mask = (1u << (c.chain_log - 1)) - 1;
  const std::uint32_t dict_low = d->window.low_limit;
  const std::uint32_t floor = bt_mask >= end_index - dict_low ? dict_low : end_index - bt_mask;
  const std::uint32_t* const bt = d->chain_table;
  std::uint32_t p = d->hash_table[hash_bytes(ip, c.hash_log, lazy_hashed_length(c.min_match))];
  std::size_t common_smaller = 0;
  std::size_t common_larger = 0;
  for (; compares > 0 && p > dict_low; --compares) {
    const std::uint32_t* const next = bt + 2 * (p & bt_mask);
    std::size_t len = std::min(common_smaller, common_larger);
    len += count_across_segments(ip + len, dict_base + p + len, limit, dict_end, prefix_start);
    if (len > *best && w->nb_matches < kMaxFoundMatches) {
      out[w->nb_matches++] = {cur - (p + delta), static_cast<std::uint32_t>(len)};
      *best = len;
    }
    if (ip + len == limit) break;
    const std::uint8_t byte = p + len < end_index ? dict_base[p + len] : prefix_start[p + len - end_index];
    if (byte < ip[len]) {
      common_smaller = len;
      if (p <= floor) break;
      p = next[1];
    } else {
      common_larger = len;
      if (p <= floor) break;
      p = next[0];
    }
  }
}

Walk insert_position(MatchState* ms, const std::uint8_t* ip, const std::uint8_t* limit, std::size_t min_length,
                     FoundMatch* out) {
  const CompressionParams& c = ms->params;
  const unsigned mls = lazy_hashed_length(c.min_match);
  std::uint32_t* const hash_table = ms->hash_table;
  std::uint32_t* const bt = ms->chain_table;
  const std::uint32_t bt_log = c.chain_log - 1;
  const std::uint32_t bt_mask = (1u << bt_log) - 1;
  const std::uint8_t* const base = ms->window.base;
  const std::uint8_t* const dict_base = ms->window.dict_base;
  const std::uint32_t dict_limit = ms->window.dict_limit;
  const std::uint8_t* const prefix_start = base + dict_limit;
  const std::uint8_t* const dict_end = dict_base + dict_limit;
  const auto cur = static_cast<std::uint32_t>(ip - base);
  const std::uint32_t low = lowest_match_index(ms, cur);
  const std::uint32_t bt_low = bt_mask >= cur ? 0 : cur - bt_mask;
  const std::size_t h = hash_bytes(ip, c.hash_log, mls);
  std::uint32_t match_index = hash_table[h];
  hash_table[h] = cur;
  std::uint32_t* smaller = bt + 2 * (cur & bt_mask);
  std::uint32_t* larger = smaller + 1;
  std::size_t common_smaller = 0;
  std::size_t common_larger = 0;
  std::uint32_t compares = 1u << c.search_log;
  std::size_t best = min_length;  // longest reported
  std::size_t longest = 0;        // longest seen
  std::uint32_t match_end = cur + 9;  // furthest position known to match
  Walk w;
  for (; compares > 0 && match_index >= low && match_index > bt_low; --compares) {
    std::uint32_t* const next = bt + 2 * (match_index & bt_mask);
    std::size_t len = std::min(common_smaller, common_larger);
    const std::uint8_t* match;
    if (match_index >= dict_limit) {
      match = base + match_index;
      len += count_forward(ip + len, match + len, limit);
    } else {
      match = dict_base + match_index;
      len += count_across_segments(ip + len, match + len, limit, dict_end, prefix_start);
      if (match_index + len >= dict_limit) match = base + match_index;  // the bytes on lie in the prefix
    }
    if (len > match_end - match_index) match_end = match_index + static_cast<std::uint32_t>(len);
    longest = std::max(longest, len);
    if (len > best && out != nullptr && w.nb_matches < kMaxFoundMatches) {
      out[w.nb_matches++] = {cur - match_index, static_cast<std::uint32_t>(len)};
      best = len;
    }
    if (ip + len == limit) {  // equal up to the limit: the order cannot be told
      compares = 0;
      break;
    }
    if (match[len] < ip[len]) {
      *smaller = match_index;
      common_smaller = len;
      if (match_index <= bt_low) {
        smaller = nullptr;
        break;
      }
      smaller = next + 1;
      match_index = next[1];
    } else {
      *larger = match_index;
      common_larger = len;
      if (match_index <= bt_low) {
        larger = nullptr;
        break;
      }
      larger = next;
      match_index = next[0];
    }
  }
  if (smaller != nullptr) *smaller = 0;
  if (larger != nullptr) *larger = 0;
  if (out != nullptr && ms->attached_dict != nullptr && compares > 0) {
    dict_walk(ms->attached_dict, ip, limit, cur, prefix_start, ms->window.low_limit, compares, &best, out, &w);
  }
  w.skip = longest > 384 ? std::min<std::uint32_t>(192, static_cast<std::uint32_t>(longest - 384))
                         : match_end - (cur + 8);
  return w;
}

}  // namespace

namespace {

void tree_catch_up(MatchState* ms, const std::uint8_t* ip, const std::uint8_t* limit) {
  const std::uint8_t* const base = ms->window.base;
  const auto target = static_cast<std::uint32_t>(ip - base);
  std::uint32_t idx = ms->next_to_update;
  while (idx < target) idx += insert_position(ms, base + idx, limit, 0, nullptr).skip;
  ms->next_to_update = std::max(target, idx);
}

}  // namespace

void bt_update(MatchState* ms, const std::uint8_t* ip, const std::uint8_t* limit) { BRISK_updateTree(ms, ip, limit); }

std::size_t bt_insert_and_find(MatchState* ms, const std::uint8_t* ip, const std::uint8_t* limit,
                               std::size_t min_length, FoundMatch* out) {
  const auto cur = static_cast<std::uint32_t>(ip - ms->window.base);
  if (cur < ms->next_to_update) return 0;  // inside a stretch the last walk chose to skip
  tree_catch_up(ms, ip, limit);
  const Walk w = insert_position(ms, ip, limit, min_length, out);
  ms->next_to_update = cur + w.skip;
  return w.nb_matches;
}

}  // namespace brisk::detail

// The sorted tree of the optimal parser: every position is sorted as it
// is inserted, and the walk that inserts the searched position collects
// every match longer than the ones met before it.
namespace brisk::detail {

namespace {

constexpr std::uint32_t kOptSpanLimit = 4096;

inline std::uint32_t hash3_of(const std::uint8_t* p, std::uint32_t h) {
  return (load32(p) * 900185344u) >> (32 - h);
}

inline std::uint32_t read_min_len(const std::uint8_t* p, std::uint32_t min_len) {
  return min_len == 3 ? (load32(p) & 0xFFFFFFu) : load32(p);
}

// Enters every position from *cursor up to ip (excluded) into hash_table3;
// the newest earlier position with ip's three bytes.
std::uint32_t insert_and_find_hash3(MatchState* ms, std::uint32_t* cursor, const std::uint8_t* ip) {
  std::uint32_t* const table = ms->hash_table3;
  const std::uint32_t h = ms->hash_log3;
  const std::uint8_t* const base = ms->window.base;
  const auto target = static_cast<std::uint32_t>(ip - base);
  for (std::uint32_t idx = *cursor; idx < target; ++idx) table[hash3_of(base + idx, h)] = idx;
  *cursor = target;
  return table[hash3_of(ip, h)];
}

template <DictSearchMode kMode, unsigned kMls>
std::uint32_t gather(MatchCandidate* out, MatchState* ms, std::uint32_t* cursor3, const std::uint8_t* ip,
                     const std::uint8_t* ilimit, const std::uint32_t rep[3], std::uint32_t ll0,
                     std::uint32_t length_to_beat) {
  constexpr bool kExt = kMode == DictSearchMode::extSegment;
  constexpr bool kAttached = kMode == DictSearchMode::attachedDict;
  constexpr std::uint32_t kMinLen = kMls == 3 ? 3 : 4;
  const CompressionParams& c = ms->params;
  const std::uint8_t* const base = ms->window.base;
  if (ip < base + ms->next_to_update) return 0;
  // Bring the tree up to ip.
  const auto curr = static_cast<std::uint32_t>(ip - base);
  for (std::uint32_t idx = ms->next_to_update; idx < curr;) {
    idx += BRISK_insertBt1(ms, base + idx, ilimit, curr, kMls, kExt);
  }
  ms->next_to_update = curr;

  const std::uint32_t sufficient = std::min<std::uint32_t>(c.target_length, kOptSpanLimit - 1);
  std::uint32_t* const hash_table = ms->hash_table;
  std::uint32_t* const bt = ms->chain_table;
  const std::uint32_t bt_mask = (1u << (c.chain_log - 1)) - 1;
  const std::uint8_t* const dict_base = ms->window.dict_base;
  const std::uint32_t dict_limit = ms->window.dict_limit;
  const std::uint8_t* const dict_end = dict_base + dict_limit;
  const std::uint8_t* const prefix_start = base + dict_limit;
  const std::uint32_t window_low = lowest_match_index(ms, curr);
  const std::uint32_t match_low = window_low != 0 ? window_low : 1;
  const std::uint32_t bt_low = bt_mask >= curr ? 0 : curr - bt_mask;
  std::uint32_t nb_compares = 1u << c.search_log;
  std::uint32_t best = length_to_beat - 1;
  std::uint32_t n = 0;

  const MatchState* const dms = kAttached ? ms->attached_dict : nullptr;
  const std::uint8_t* const d_base = kAttached ? dms->window.base : nullptr;
  const std::uint8_t* const d_end = kAttached ? dms->window.next_src : nullptr;
  const std::uint32_t d_high = kAttached ? static_cast<std::uint32_t>(d_end - d_base) : 0;
  const std::uint32_t d_low = kAttached ? dms->window.low_limit : 0;
  const std::uint32_t d_delta = kAttached ? window_low - d_high : 0;

  // Repeat offsets: with ll0, codes 1..3 mean rep[1], rep[2] and rep[0] - 1.
  for (std::uint32_t k = ll0; k < ll0 + 3; ++k) {
    const std::uint32_t offset = k == 3 ? rep[0] - 1 : rep[k];
    const std::uint32_t rep_index = curr - offset;
    std::uint32_t len = 0;
    if (offset - 1 < curr - dict_limit) {
      if (rep_index >= window_low && read_min_len(ip, kMinLen) == read_min_len(ip - offset, kMinLen)) {
        len = kMinLen + static_cast<std::uint32_t>(count_forward(ip + kMinLen, ip + kMinLen - offset, ilimit));
      }
    } else if constexpr (kExt) {
      const std::uint8_t* const m = dict_base + rep_index;
      if (offset - 1 < curr - window_low && dict_limit - 1 - rep_index >= 3 &&
          read_min_len(ip, kMinLen) == read_min_len(m, kMinLen)) {
        len = kMinLen + static_cast<std::uint32_t>(
                            count_across_segments(ip + kMinLen, m + kMinLen, ilimit, dict_end, prefix_start));
      }
    } else if constexpr (kAttached) {
      const std::uint8_t* const m = d_base + (rep_index - d_delta);
      if (offset - 1 < curr - (d_low + d_delta) && dict_limit - 1 - rep_index >= 3 &&
          read_min_len(ip, kMinLen) == read_min_len(m, kMinLen)) {
        len = kMinLen + static_cast<std::uint32_t>(
                            count_across_segments(ip + kMinLen, m + kMinLen, ilimit, d_end, prefix_start));
      }
    }
    if (len > best) {
      out[n++] = {k - ll0 + 1, len};
      best = len;
      if (len > sufficient || ip + len == ilimit) return n;
    }
  }

  // A short match of three bytes, only when no repeat offset matched.
  if constexpr (kMls == 3) {
    if (best < 3 && ms->hash_table3 != nullptr) {
      const std::uint32_t c3 = insert_and_find_hash3(ms, cursor3, ip);
      if (c3 >= match_low && curr - c3 < (1u << 18)) {
        std::size_t len = 0;
        if (!kExt || c3 >= dict_limit) {
          len = count_forward(ip, base + c3, ilimit);
        } else {
          len = count_across_segments(ip, dict_base + c3, ilimit, dict_end, prefix_start);
        }
        if (len >= 3) {
          out[0] = {curr - c3 + 3, static_cast<std::uint32_t>(len)};
          n = 1;
          best = static_cast<std::uint32_t>(len);
          if (len > sufficient || ip + len == ilimit) {
            ms->next_to_update = curr + 1;
            return 1;
          }
        }
      }
    }
  }

  const std::size_t h = hash_bytes(ip, c.hash_log, kMls);
  std::uint32_t j = hash_table[h];
  hash_table[h] = curr;
  std::uint32_t dummy = 0;
  std::uint32_t* smaller = bt + 2 * (curr & bt_mask);
  std::uint32_t* larger = smaller + 1;
  std::size_t common_smaller = 0;
  std::size_t common_larger = 0;
  std::uint32_t match_end = curr + 9;
  for (; nb_compares > 0 && j >= match_low; --nb_compares) {
    std::uint32_t* const next = bt + 2 * (j & bt_mask);
    std::size_t len = std::min(common_smaller, common_larger);
    const std::uint8_t* match;
    if (!kExt || j + len >= dict_limit) {
      match = base + j;
      len += count_forward(ip + len, match + len, ilimit);
    } else {
      match = dict_base + j;
      len += count_across_segments(ip + len, match + len, ilimit, dict_end, prefix_start);
      if (j + len >= dict_limit) match = base + j;
    }
    if (len > best) {
      if (len > match_end - j) match_end = j + static_cast<std::uint32_t>(len);
      out[n++] = {curr - j + 3, static_cast<std::uint32_t>(len)};
      best = static_cast<std::uint32_t>(len);
      if (len > kOptSpanLimit || ip + len == ilimit) {
        nb_compares = 0;  // nor is the dictionary searched
        break;
      }
    }
    if (match[len] < ip[len]) {
      *smaller = j;
      common_smaller = len;
      if (j <= bt_low) {
        smaller = &dummy;
        break;
      }
      smaller = next + 1;
      j = next[1];
    } else {
      *larger = j;
      common_larger = len;
      if (j <= bt_low) {
        larger = &dummy;
        break;
      }
      larger = next;
      j = next[0];
    }
  }
  *smaller = 0;
  *larger = 0;

  if constexpr (kAttached) {
    if (nb_compares > 0) {
      const CompressionParams& dc = dms->params;
      const std::uint32_t d_mask = (1u << (dc.chain_log - 1)) - 1;
      const std::uint32_t d_tree_low = d_mask < d_high - d_low ? d_high - d_mask : d_low;
      const std::uint32_t* const d_bt = dms->chain_table;
      std::uint32_t d = dms->hash_table[hash_bytes(ip, dc.hash_log, kMls)];
      common_smaller = common_larger = 0;
      for (; nb_compares > 0 && d > d_low; --nb_compares) {
        const std::uint32_t* const next = d_bt + 2 * (d & d_mask);
        std::size_t len = std::min(common_smaller, common_larger);
        const std::uint8_t* match = d_base + d;
        len += count_across_segments(ip + len, match + len, ilimit, d_end, prefix_start);
        if (d + len >= d_high) match = base + d + d_delta;
        if (len > best) {
          const std::uint32_t own = d + d_delta;
          if (len > match_end - own) match_end = own + static_cast<std::uint32_t>(len);
          out[n++] = {curr - own + 3, static_cast<std::uint32_t>(len)};
          best = static_cast<std::uint32_t>(len);
          if (len > kOptSpanLimit || ip + len == ilimit) break;
        }
        if (d <= d_tree_low) break;
        if (match[len] < ip[len]) {
          common_smaller = len;
          d = next[1];
        } else {
          common_larger = len;
          d = next[0];
        }
      }
    }
  }
  ms->next_to_update = match_end - 8;
  return n;
}

template <DictSearchMode kMode>
constexpr GatherFn kGatherRow[4] = {gather<kMode, 3>, gather<kMode, 4>, gather<kMode, 5>, gather<kMode, 6>};

}  // namespace

std::uint32_t BRISK_insertBt1(MatchState* ms, const std::uint8_t* ip, const std::uint8_t* iend, std::uint32_t target,
                              unsigned mls, bool ext) {
  const CompressionParams& c = ms->params;
  std::uint32_t* const hash_table = ms->hash_table;
  std::uint32_t* const bt = ms->chain_table;
  const std::uint32_t bt_mask = (1u << (c.chain_log - 1)) - 1;
  const std::uint8_t* const base = ms->window.base;
  const std::uint8_t* const dict_base = ms->window.dict_base;
  const std::uint32_t dict_limit = ms->window.dict_limit;
  const std::uint8_t* const dict_end = dict_base + dict_limit;
  const std::uint8_t* const prefix_start = base + dict_limit;
  const auto curr = static_cast<std::uint32_t>(ip - base);
  const std::uint32_t window_low = lowest_match_index(ms, target);
  const std::uint32_t bt_low = bt_mask >= curr ? 0 : curr - bt_mask;
  const std::size_t h = hash_bytes(ip, c.hash_log, mls);
  std::uint32_t j = hash_table[h];
  hash_table[h] = curr;
  std::uint32_t dummy = 0;
  std::uint32_t* smaller = bt + 2 * (curr & bt_mask);
  std::uint32_t* larger = smaller + 1;
  std::size_t common_smaller = 0;
  std::size_t common_larger = 0;
  std::size_t best = 8;
  std::uint32_t match_end = curr + 9;
  for (std::uint32_t nb_compares = 1u << c.search_log; nb_compares > 0 && j >= window_low; --nb_compares) {
    std::uint32_t* const next = bt + 2 * (j & bt_mask);
    std::size_t len = std::min(common_smaller, common_larger);
    const std::uint8_t* match;
    if (!ext || j + len >= dict_limit) {
      match = base + j;
      len += count_forward(ip + len, match + len, iend);
    } else {
      match = dict_base + j;
      len += count_across_segments(ip + len, match + len, iend, dict_end, prefix_start);
      if (j + len >= dict_limit) match = base + j;
    }
    if (len > best) {
      best = len;
      if (len > match_end - j) match_end = j + static_cast<std::uint32_t>(len);
    }
    if (ip + len == iend) break;  // no byte left to order the two by
    if (match[len] < ip[len]) {
      *smaller = j;
      common_smaller = len;
      if (j <= bt_low) {
        smaller = &dummy;
        break;
      }
      smaller = next + 1;
      j = next[1];
    } else {
      *larger = j;
      common_larger = len;
      if (j <= bt_low) {
        larger = &dummy;
        break;
      }
      larger = next;
      j = next[0];
    }
  }
  *smaller = 0;
  *larger = 0;
  const std::uint32_t long_skip = best > 384 ? std::min<std::uint32_t>(192, static_cast<std::uint32_t>(best - 384)) : 0;
  return std::max(long_skip, match_end - (curr + 8));
}

void BRISK_updateTree(MatchState* ms, const std::uint8_t* ip, const std::uint8_t* iend) {
  const std::uint8_t* const base = ms->window.base;
  const auto target = static_cast<std::uint32_t>(ip - base);
  const unsigned mls = ms->params.min_match;
  for (std::uint32_t idx = ms->next_to_update; idx < target;) {
    idx += BRISK_insertBt1(ms, base + idx, iend, target, mls, false);
  }
  ms->next_to_update = target;
}

GatherFn BRISK_selectGather(DictSearchMode mode, std::uint32_t min_match) {
  const std::uint32_t h = std::clamp<std::uint32_t>(min_match, 3, 6) - 3;
  switch (mode) {
    case DictSearchMode::extSegment: return kGatherRow<DictSearchMode::extSegment>[h];
    case DictSearchMode::attachedDict: return kGatherRow<DictSearchMode::attachedDict>[h];
    default: return kGatherRow<DictSearchMode::noDict>[h];
  }
}

}  // namespace brisk::detail
