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

void bt_update(MatchState* ms, const std::uint8_t* ip, const std::uint8_t* limit) {
  const std::uint8_t* const base = ms->window.base;
  const auto target = static_cast<std::uint32_t>(ip - base);
  std::uint32_t idx = ms->next_to_update;
  while (idx < target) idx += insert_position(ms, base + idx, limit, 0, nullptr).skip;
  ms->next_to_update = std::max(target, idx);
}

std::size_t bt_insert_and_find(MatchState* ms, const std::uint8_t* ip, const std::uint8_t* limit,
                               std::size_t min_length, FoundMatch* out) {
  const auto cur = static_cast<std::uint32_t>(ip - ms->window.base);
  if (cur < ms->next_to_update) return 0;  // inside a stretch the last walk chose to skip
  bt_update(ms, ip, limit);
  const Walk w = insert_position(ms, ip, limit, min_length, out);
  ms->next_to_update = cur + w.skip;
  return w.nb_matches;
}

}  // namespace brisk::detail
