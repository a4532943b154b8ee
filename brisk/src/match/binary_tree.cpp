// The binary trees of the tree strategies. chain_table holds a pair of
// links per position (the subtrees of smaller and of larger following
// bytes), 2^(chain_log - 1) positions in a rolling window. treeLazy2 keeps
// its tree lazily sorted: positions enter unsorted, chained by hash, and a
// search sorts the candidates it meets (a budget at a time) before walking
// down. The optimal parser's tree is sorted at each insertion instead.
#include "match/binary_tree.h"

#include <algorithm>

#include "match/lazy.h"

namespace brisk::detail {

namespace {

// Finds earlier copies of the bytes at a position by descending a binary tree that starts at the
// newest position of the hash bucket. A descent also rebuilds the tree around the searched
// position, which becomes the new root: nodes passed on the way are hung on its smaller or larger
// side. BRISK_treeSearch first has sort_candidate order the bucket's pending entries, while gather
// first runs BRISK_insertBt1 over the pending positions. Both finders work on the hash_table,
// chain_table and next_to_update of one MatchState, so positions must be handed in rising order. A
// link of 0 ends a branch.
constexpr std::uint32_t kUnsorted = 1;

// Sorts the unsorted candidate c into the tree: the walk starts at the next
// sorted candidate (its smaller entry); equal suffixes up to the limit
// cannot be ordered, so such a node is left out.
template <bool kExt>
void sort_candidate(MatchState* ms, std::uint32_t c, const std::uint8_t* limit, std::uint32_t nb_compares,
                    std::uint32_t floor) {
  // pair[0] of c must still name the next older entry of its bucket, and that entry must already
  // be sorted. Both links of c are overwritten here, so a caller that keeps anything in pair[1]
  // has to read it before the call.
  const CompressionParams& p = ms->params;
  std::uint32_t* const bt = ms->chain_table;
  const std::uint32_t bt_mask = (1u << (p.chain_log - 1)) - 1;
  const std::uint8_t* const base = ms->window.base;
  const std::uint8_t* const dict_base = ms->window.dict_base;
  const std::uint32_t dict_limit = ms->window.dict_limit;
  const std::uint8_t* const dict_end = dict_base + dict_limit;
  const std::uint8_t* const prefix_start = base + dict_limit;
  const bool in_prefix = !kExt || c >= dict_limit;
  const std::uint8_t* const ip = in_prefix ? base + c : dict_base + c;
  // A candidate in the older segment is compared only up to that segment's end, because its
  // following bytes do not continue there in memory.
  const std::uint8_t* const iend = in_prefix ? limit : dict_end;
  std::uint32_t* smaller = bt + 2 * (c & bt_mask);
  std::uint32_t* larger = smaller + 1;
  std::uint32_t j = *smaller;
  std::uint32_t dummy = 0;
  const std::uint32_t max_distance = 1u << p.window_log;
  const std::uint32_t low = ms->window.low_limit;
  // Candidates are bounded by the window as seen from c, not from the position being searched. The
  // subtraction is made only when c lies more than a window above low, so it cannot wrap.
  const std::uint32_t window_low = c - low > max_distance ? c - max_distance : low;
  std::size_t common_smaller = 0;
  std::size_t common_larger = 0;
  for (; nb_compares > 0 && j > window_low; --nb_compares) {
    std::uint32_t* const next = bt + 2 * (j & bt_mask);
    // Each node still reachable shares at least the shorter of the two common lengths with ip.
    // With 7 bytes shared on the smaller side and 5 on the larger, counting resumes at byte 5.
    std::size_t len = std::min(common_smaller, common_larger);
    const std::uint8_t* match;
    if (!kExt || j + len >= dict_limit || c < dict_limit) {
      match = (!kExt || j + len >= dict_limit ? base : dict_base) + j;
      len += count_forward(ip + len, match + len, iend);
    } else {
      match = dict_base + j;
      len += count_across_segments(ip + len, match + len, iend, dict_end, prefix_start);
      // The count ran over into the prefix, so match is rebased to make match[len] read the byte
      // there and not one past the old segment.
      if (j + len >= dict_limit) match = base + j;
    }
    // Breaking here writes 0 into both open links, so j and the nodes below it are no longer
    // reachable through c. Going on would read a byte at iend.
    if (ip + len == iend) break;
    if (match[len] < ip[len]) {
      *smaller = j;
      common_smaller = len;
      // The link to j stays, but its own pair may already belong to a newer position and must not
      // be followed. Pointing smaller at dummy lets the closing store of 0 land there and not
      // erase the link just written.
      if (j <= floor) {
        smaller = &dummy;
        break;
      }
      // j and its smaller subtree are all below c, so only j's larger subtree can still hold nodes
      // on either side. The open slot therefore moves to j's larger link.
      smaller = next + 1;
      j = next[1];
    } else {
      *larger = j;
      common_larger = len;
      if (j <= floor) {
        larger = &dummy;
        break;
      }
      larger = next;
      j = next[0];
    }
  }
  *smaller = 0;
  *larger = 0;
}

// Whether a longer match pays for its offset: 4 x the extra length against
// the difference in the offsets' bit lengths.
inline bool worth_it(std::size_t len, std::size_t best, std::uint32_t distance_plus_one, std::uint32_t current) {
  // The casts to int matter because the offset term may be negative. Going from 5 to 6 bytes gains
  // 4; replacing a current value of 20 (top bit 4) by 1000 (top bit 9) costs 5, so it is refused,
  // while 7 bytes gain 8 and win. A huge preset makes the first match pass at any length.
  return 4 * static_cast<int>(len - best) >
         static_cast<int>(highbit32(distance_plus_one)) - static_cast<int>(highbit32(current));
}

template <unsigned kMls, DictSearchMode kMode>
std::size_t tree_search(MatchState* ms, const std::uint8_t* ip, const std::uint8_t* limit, std::uint32_t* off_base) {
  constexpr bool kExt = kMode == DictSearchMode::extSegment;
  const CompressionParams& p = ms->params;
  const std::uint8_t* const base = ms->window.base;
  // An earlier search moved next_to_update past ip, so ip is neither searched nor entered.
  if (ip < base + ms->next_to_update) return 0;
  std::uint32_t* const hash_table = ms->hash_table;
  std::uint32_t* const bt = ms->chain_table;
  const std::uint32_t bt_mask = (1u << (p.chain_log - 1)) - 1;
  const auto cur = static_cast<std::uint32_t>(ip - base);
  // Pending positions enter unsorted, each linked to its bucket's last.
  for (std::uint32_t i = ms->next_to_update; i < cur; ++i) {
    // The hash length and hash_log must match those of the lookup below, or the entry lands in a
    // bucket that the search does not visit.
    const std::size_t h = hash_bytes(base + i, p.hash_log, kMls);
    std::uint32_t* const pair = bt + 2 * (i & bt_mask);
    pair[0] = hash_table[h];
    pair[1] = kUnsorted;
    hash_table[h] = i;
  }
  ms->next_to_update = cur;

  const std::uint8_t* const dict_base = ms->window.dict_base;
  const std::uint32_t dict_limit = ms->window.dict_limit;
  const std::uint8_t* const dict_end = dict_base + dict_limit;
  const std::uint8_t* const prefix_start = base + dict_limit;
  const std::size_t h = hash_bytes(ip, p.hash_log, kMls);
  std::uint32_t cand = hash_table[h];
  const std::uint32_t lowest = lowest_match_index(ms, cur);
  // The link table has bt_mask + 1 slots. With bt_mask 15 and cur 100 the floor is 85: position 84
  // shares slot 4 with cur, so its links are lost once cur is written.
  const std::uint32_t tree_floor = bt_mask >= cur ? 0 : cur - bt_mask;
  const std::uint32_t sort_floor = std::max(tree_floor, lowest);
  std::uint32_t nb_compares = 1u << p.search_log;
  // Sorting has a budget of its own, apart from that of the final walk. Each stacked candidate
  // takes one and gives it back once sorted: from 8 with three stacked, the oldest is sorted with
  // 5 compares, then 6 and 7. The test for more than 1 leaves the oldest at least one compare.
  std::uint32_t nb_candidates = nb_compares;
  std::uint32_t previous = 0;

  // Stack the unsorted candidates of the bucket, newest first.
  while (cand > sort_floor && bt[2 * (cand & bt_mask) + 1] == kUnsorted && nb_candidates > 1) {
    std::uint32_t* const pair = bt + 2 * (cand & bt_mask);
    // The mark's slot now links to the next newer candidate, which makes the stack without extra
    // memory. pair[0] is left alone, since sort_candidate starts its walk from it.
    pair[1] = previous;
    previous = cand;
    cand = pair[0];
    --nb_candidates;
  }
  // Those the budget left unsorted leave the tree.
  if (cand > sort_floor && bt[2 * (cand & bt_mask) + 1] == kUnsorted) {
    // The entry can still be reached as a leaf, but clearing its links cuts off everything older
    // in the chain. Left in place, the mark would be followed as if it were a position.
    bt[2 * (cand & bt_mask)] = 0;
    bt[2 * (cand & bt_mask) + 1] = 0;
  }
  // Sort them, oldest first.
  while (previous != 0) {
    // Read before the call, which overwrites this slot with a real tree link. The order matters
    // too: each candidate starts its walk at the next older one, which must be sorted by then.
    const std::uint32_t next = bt[2 * (previous & bt_mask) + 1];
    sort_candidate<kExt>(ms, previous, limit, nb_candidates, sort_floor);
    previous = next;
    ++nb_candidates;
  }

  // Walk down the sorted tree, sorting cur in.
  std::size_t common_smaller = 0;
  std::size_t common_larger = 0;
  std::uint32_t dummy = 0;
  std::uint32_t* smaller = bt + 2 * (cur & bt_mask);
  std::uint32_t* larger = smaller + 1;
  // Starting at cur + 9 makes the final next_to_update at least cur + 1, so the search moves on
  // even when nothing matched.
  std::uint32_t match_end = cur + 9;
  std::size_t best = 0;
  // Read again from the bucket, because cand was moved down the chain while stacking. The newest
  // entry is the root of the tree sorted above.
  cand = hash_table[h];
  hash_table[h] = cur;
  for (; nb_compares > 0 && cand > lowest; --nb_compares) {
    std::uint32_t* const next = bt + 2 * (cand & bt_mask);
    std::size_t len = std::min(common_smaller, common_larger);
    const std::uint8_t* match;
    if (!kExt || cand + len >= dict_limit) {
      match = base + cand;
      len += count_forward(ip + len, match + len, limit);
    } else {
      match = dict_base + cand;
      len += count_across_segments(ip + len, match + len, limit, dict_end, prefix_start);
      if (cand + len >= dict_limit) match = base + cand;
    }
    if (len > best) {
      // Tracks the furthest end of a match's source, even for a match that worth_it then refuses.
      if (len > match_end - cand) match_end = cand + static_cast<std::uint32_t>(len);
      if (worth_it(len, best, cur - cand + 1, *off_base)) {
        best = len;
        *off_base = cur - cand + kRepeatCodeMax;
      }
      if (ip + len == limit) {
        // No dictionary match could be longer than one that reaches the limit, so the budget is
        // emptied to skip that walk.
        if constexpr (kMode == DictSearchMode::attachedDict) nb_compares = 0;
        break;
      }
    }
    // ip + len lies below limit here: a count that reaches the limit either exceeds best and has
    // left the loop above, or best was already that long and the loop ended then.
    if (match[len] < ip[len]) {
      *smaller = cand;
      common_smaller = len;
      if (cand <= tree_floor) {
        smaller = &dummy;
        break;
      }
      smaller = next + 1;
      cand = next[1];
    } else {
      *larger = cand;
      common_larger = len;
      if (cand <= tree_floor) {
        larger = &dummy;
        break;
      }
      larger = next;
      cand = next[0];
    }
  }
  *smaller = 0;
  *larger = 0;

  if constexpr (kMode == DictSearchMode::attachedDict) {
    // With compares left, a walk down the attached dictionary's sorted
    // tree, which lies just below the window's low limit.
    const MatchState* const d = ms->attached_dict;
    if (d != nullptr && nb_compares > 0) {
      const CompressionParams& dc = d->params;
      const std::uint8_t* const d_base = d->window.base;
      const std::uint8_t* const d_end = d->window.next_src;
      const auto d_high = static_cast<std::uint32_t>(d_end - d_base);
      const std::uint32_t d_low = d->window.low_limit;
      // Maps a dictionary position to this window's numbering, with the dictionary's end falling
      // on low_limit. For d_high 5000 and low_limit 8000, delta is 3000 and dictionary position
      // 4900 becomes 7900.
      const std::uint32_t delta = ms->window.low_limit - d_high;
      const std::uint32_t d_mask = (1u << (dc.chain_log - 1)) - 1;
      const std::uint32_t d_floor = d_mask >= d_high - d_low ? d_low : d_high - d_mask;
      // The dictionary's tree is only read, so this walk keeps the two common lengths but no open
      // links to patch.
      const std::uint32_t* const d_bt = d->chain_table;
      std::uint32_t j = d->hash_table[hash_bytes(ip, dc.hash_log, kMls)];
      common_smaller = common_larger = 0;
      for (; nb_compares > 0 && j > d_low; --nb_compares) {
        const std::uint32_t* const next = d_bt + 2 * (j & d_mask);
        std::size_t len = std::min(common_smaller, common_larger);
        len += count_across_segments(ip + len, d_base + j + len, limit, d_end, prefix_start);
        if (len > best) {
          const std::uint32_t own = j + delta;
          if (worth_it(len, best, cur - own + 1, *off_base + 1)) {
            best = len;
            *off_base = cur - own + kRepeatCodeMax;
          }
          if (ip + len == limit) break;
        }
        // A match may run past the dictionary's end into the window. With d_high 5000, delta 3000,
        // j 4900 and len 150, the differing byte is base[8050].
        const std::uint8_t byte = j + len < d_high ? d_base[j + len] : base[j + delta + len];
        if (byte < ip[len]) {
          common_smaller = len;
          if (j <= d_floor) break;
          j = next[1];
        } else {
          common_larger = len;
          if (j <= d_floor) break;
          j = next[0];
        }
      }
    }
  }
  // Skips positions when a match's source runs well past cur, as in repetitive data. With cur
  // 1000, a match at 900 of length 300 gives match_end 1200, so next_to_update becomes 1192 and
  // searches at 1001 to 1191 return 0 at once.
  ms->next_to_update = match_end - 8;
  return best;
}

template <DictSearchMode kMode>
std::size_t tree_search_any(MatchState* ms, const std::uint8_t* ip, const std::uint8_t* limit,
                            std::uint32_t* off_base) {
  // Turns the run-time length into a template argument, so each tree_search is built for one fixed
  // hash length.
  switch (lazy_hashed_length(ms->params.min_match)) {
    case 5: return tree_search<5, kMode>(ms, ip, limit, off_base);
    case 6: return tree_search<6, kMode>(ms, ip, limit, off_base);
    default: return tree_search<4, kMode>(ms, ip, limit, off_base);
  }
}

}  // namespace

std::size_t BRISK_treeSearch(MatchState* ms, const std::uint8_t* ip, const std::uint8_t* limit,
                             std::uint32_t* off_base, DictSearchMode mode) {
  switch (mode) {
    case DictSearchMode::extSegment: return tree_search_any<DictSearchMode::extSegment>(ms, ip, limit, off_base);
    case DictSearchMode::attachedDict:
      return tree_search_any<DictSearchMode::attachedDict>(ms, ip, limit, off_base);
    default: return tree_search_any<DictSearchMode::noDict>(ms, ip, limit, off_base);
  }
}

void bt_update(MatchState* ms, const std::uint8_t* ip, const std::uint8_t* limit) { BRISK_updateTree(ms, ip, limit); }

}  // namespace brisk::detail

// The sorted tree of the optimal parser: every position is sorted as it
// is inserted, and the walk that inserts the searched position collects
// every match longer than the ones met before it.
namespace brisk::detail {

namespace {

// Caps the length that counts as sufficient at 4095 and ends a tree walk on any match longer than
// 4096.
constexpr std::uint32_t kOptSpanLimit = 4096;

inline std::uint32_t hash3_of(const std::uint8_t* p, std::uint32_t h) {
  // The multiplier is a multiple of 256, so the top byte of the load drops out of the 32-bit
  // product and only three bytes decide the hash. Four bytes must still be readable at p, and h
  // must lie in 1 to 32.
  return (load32(p) * 900185344u) >> (32 - h);
}

inline std::uint32_t read_min_len(const std::uint8_t* p, std::uint32_t min_len) {
  return min_len == 3 ? (load32(p) & 0xFFFFFFu) : load32(p);
}

// Enters every position from *cursor up to ip (excluded) into hash_table3;
// the newest earlier position with ip's three bytes.
std::uint32_t insert_and_find_hash3(MatchState* ms, std::uint32_t* cursor, const std::uint8_t* ip) {
  // The cursor is separate from next_to_update because this table is filled only when a three-byte
  // lookup is made, and it may lag far behind the tree.
  std::uint32_t* const table = ms->hash_table3;
  const std::uint32_t h = ms->hash_log3;
  const std::uint8_t* const base = ms->window.base;
  const auto target = static_cast<std::uint32_t>(ip - base);
  // Rising order lets the newest position of a bucket overwrite older ones.
  for (std::uint32_t idx = *cursor; idx < target; ++idx) table[hash3_of(base + idx, h)] = idx;
  *cursor = target;
  // The entry may be 0 or a mere hash collision, so the caller checks its range and counts the
  // real match length.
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
    // A step may jump over positions inside a long match and even past curr. next_to_update is
    // then set to curr all the same, as the walk below sorts curr in itself.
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
  // Position 0 doubles as the empty entry in the hash table and links, so it is not accepted as a
  // match even when the window reaches down to it.
  const std::uint32_t match_low = window_low != 0 ? window_low : 1;
  const std::uint32_t bt_low = bt_mask >= curr ? 0 : curr - bt_mask;
  std::uint32_t nb_compares = 1u << c.search_log;
  // Makes a match of exactly length_to_beat count as an improvement. length_to_beat must be at
  // least 1, as 0 would wrap and refuse every match.
  std::uint32_t best = length_to_beat - 1;
  std::uint32_t n = 0;

  const MatchState* const dms = kAttached ? ms->attached_dict : nullptr;
  // The attachedDict form reads the dictionary without a null check, so attached_dict must be set
  // before this mode is chosen.
  const std::uint8_t* const d_base = kAttached ? dms->window.base : nullptr;
  const std::uint8_t* const d_end = kAttached ? dms->window.next_src : nullptr;
  const std::uint32_t d_high = kAttached ? static_cast<std::uint32_t>(d_end - d_base) : 0;
  const std::uint32_t d_low = kAttached ? dms->window.low_limit : 0;
  const std::uint32_t d_delta = kAttached ? window_low - d_high : 0;

  // Repeat offsets: with ll0, codes 1..3 mean rep[1], rep[2] and rep[0] - 1.
  for (std::uint32_t k = ll0; k < ll0 + 3; ++k) {
    // With rep 100, 40, 8 the offsets tried are 100, 40, 8 when ll0 is 0, and 40, 8, 99 when it is
    // 1.
    const std::uint32_t offset = k == 3 ? rep[0] - 1 : rep[k];
    const std::uint32_t rep_index = curr - offset;
    std::uint32_t len = 0;
    // One unsigned test covers two cases: offset 0, possible when rep[0] is 1, wraps to the
    // largest value and fails, and so does a source below dict_limit. With curr 500 and dict_limit
    // 100, offsets 1 to 400 pass.
    if (offset - 1 < curr - dict_limit) {
      if (rep_index >= window_low && read_min_len(ip, kMinLen) == read_min_len(ip - offset, kMinLen)) {
        len = kMinLen + static_cast<std::uint32_t>(count_forward(ip + kMinLen, ip + kMinLen - offset, ilimit));
      }
    } else if constexpr (kExt) {
      const std::uint8_t* const m = dict_base + rep_index;
      // Keeps the four-byte load inside the old segment. With dict_limit 100, a source at 96
      // leaves 3 and passes, while one at 97 leaves 2 and is refused.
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
      // Returns before ip is sorted in. next_to_update still equals curr, so a later call inserts
      // it first.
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
          // n is still 0, since any repeat match would have raised best to 3 or more. Values 1 to
          // 3 name the repeat codes, so a distance is stored plus 3: distance 1 becomes 4.
          out[0] = {curr - c3 + 3, static_cast<std::uint32_t>(len)};
          n = 1;
          best = static_cast<std::uint32_t>(len);
          if (len > sufficient || ip + len == ilimit) {
            // Unlike the repeat-offset return, this one marks curr as done, so it is left out of
            // the tree for good.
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
      // Leaving here closes both open links with 0, so the node just matched and its subtree are
      // dropped from below curr.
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
        // The match went on into the window, so match is rebased for match[len] to read the byte
        // that follows there.
        if (d + len >= d_high) match = base + d + d_delta;
        if (len > best) {
          const std::uint32_t own = d + d_delta;
          // A dictionary match also moves match_end, in this window's numbering, and so can
          // lengthen the stretch skipped afterwards.
          if (len > match_end - own) match_end = own + static_cast<std::uint32_t>(len);
          out[n++] = {curr - own + 3, static_cast<std::uint32_t>(len)};
          best = static_cast<std::uint32_t>(len);
          if (len > kOptSpanLimit || ip + len == ilimit) break;
        }
        // Below this floor the dictionary's link slots hold newer positions. The match at d has
        // been recorded, but its links are not followed.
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
  // At least curr + 1, because match_end starts at curr + 9 and only grows.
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
  // The window is taken from target, the position about to be searched, since a candidate outside
  // its reach would be of no use to it. The link floor below depends on curr, whose slot is the
  // newest one written.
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
  // Matches of 8 bytes or fewer do not count toward skipping; they only order the tree.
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
  // Very long matches skip ahead even when their source ends before curr: a best of 384 gives 0,
  // 500 gives 116, and 576 or more gives 192.
  const std::uint32_t long_skip = best > 384 ? std::min<std::uint32_t>(192, static_cast<std::uint32_t>(best - 384)) : 0;
  // Without a long match this is (curr + 9) - (curr + 8) = 1, so callers' loops always advance. A
  // match at curr - 1 of length 400 gives 391, which outweighs its long_skip of 16.
  return std::max(long_skip, match_end - (curr + 8));
}

void BRISK_updateTree(MatchState* ms, const std::uint8_t* ip, const std::uint8_t* iend) {
  const std::uint8_t* const base = ms->window.base;
  const auto target = static_cast<std::uint32_t>(ip - base);
  const unsigned mls = ms->params.min_match;
  for (std::uint32_t idx = ms->next_to_update; idx < target;) {
    // With ext false every candidate is read through base, so those the walk visits must lie in
    // the current segment.
    idx += BRISK_insertBt1(ms, base + idx, iend, target, mls, false);
  }
  // The last step may have gone past target; next_to_update is still set to target, so the
  // position at ip remains to be entered.
  ms->next_to_update = target;
}

GatherFn BRISK_selectGather(DictSearchMode mode, std::uint32_t min_match) {
  // Clamping comes before the subtraction, so min_match 2 picks entry 0 and 7 picks entry 3,
  // without wrapping or leaving the row.
  const std::uint32_t h = std::clamp<std::uint32_t>(min_match, 3, 6) - 3;
  switch (mode) {
    case DictSearchMode::extSegment: return kGatherRow<DictSearchMode::extSegment>[h];
    case DictSearchMode::attachedDict: return kGatherRow<DictSearchMode::attachedDict>[h];
    default: return kGatherRow<DictSearchMode::noDict>[h];
  }
}

}  // namespace brisk::detail
