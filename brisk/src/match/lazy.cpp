// The lazy block compressors: at each position the repeat offset is tried
// first, then the hash chain is searched; before a match is taken one or two
// further positions are searched, and a later match wins only when its
// length pays for its (longer) offset. Two window shapes: one contiguous
// prefix, and a prefix with an older segment elsewhere in memory.
#include "match/lazy.h"

#include <utility>

#include "match/binary_tree.h"
#include "match/row.h"

namespace brisk::detail {

namespace {

constexpr std::uint32_t kSearchPreset = 999999999;

template <unsigned kMls>
std::uint32_t insert_chain(MatchState* ms, const std::uint8_t* ip, bool skipping) {
  std::uint32_t* const hash_table = ms->hash_table;
  std::uint32_t* const chain_table = ms->chain_table;
  const unsigned hash_log = ms->params.hash_log;
  const std::uint32_t chain_mask = (1u << ms->params.chain_log) - 1;
  const std::uint8_t* const base = ms->window.base;
  const auto target = static_cast<std::uint32_t>(ip - base);
  std::uint32_t idx = ms->next_to_update;
  while (idx < target) {
    const std::size_t h = hash_bytes(base + idx, hash_log, kMls);
    chain_table[idx & chain_mask] = hash_table[h];
    hash_table[h] = idx;
    ++idx;
    if (skipping) break;
  }
  ms->next_to_update = target;
  return hash_table[hash_bytes(ip, hash_log, kMls)];
}

// Both window shapes share the search: indices below dict_limit lie in the
// older segment (never reached in the one-segment shape, whose low limit
// is dict_limit).
template <unsigned kMls, bool kExt>
std::size_t chain_search(MatchState* ms, const std::uint8_t* ip, const std::uint8_t* limit,
                         std::uint32_t* off_base, bool skipping, std::uint32_t* attempts_left = nullptr) {
  std::uint32_t* const chain_table = ms->chain_table;
  const std::uint32_t chain_size = 1u << ms->params.chain_log;
  const std::uint32_t chain_mask = chain_size - 1;
  const std::uint8_t* const base = ms->window.base;
  const std::uint8_t* const dict_base = ms->window.dict_base;
  const std::uint32_t dict_limit = ms->window.dict_limit;
  const std::uint8_t* const prefix_start = base + dict_limit;
  const std::uint8_t* const dict_end = dict_base + dict_limit;
  const auto cur = static_cast<std::uint32_t>(ip - base);
  const std::uint32_t low = lowest_match_index(ms, cur);
  const std::uint32_t min_chain = cur > chain_size ? cur - chain_size : 0;
  std::uint32_t attempts = 1u << ms->params.search_log;
  std::size_t best = 3;
  std::uint32_t match_index = insert_chain<kMls>(ms, ip, skipping);
  for (; match_index >= low && attempts > 0; --attempts) {
    std::size_t len = 0;
    if (!kExt || match_index >= dict_limit) {
      const std::uint8_t* const match = base + match_index;
      if (match[best] == ip[best]) len = count_forward(ip, match, limit);
    } else {
      const std::uint8_t* const match = dict_base + match_index;
      if (load32(match) == load32(ip)) {
        len = 4 + count_across_segments(ip + 4, match + 4, limit, dict_end, prefix_start);
      }
    }
    if (len > best) {
      best = len;
      *off_base = offset_to_off_base(cur - match_index);
      if (ip + len == limit) break;  // nothing longer can follow
    }
    if (match_index <= min_chain) break;
    match_index = chain_table[match_index & chain_mask];
  }
  if (attempts_left != nullptr) *attempts_left = attempts;
  return best >= 4 ? best : 0;
}

// The dictionary half of the attached searches. A dictionary index p stands
// for context index p + delta, the dictionary lying directly below the
// frame's prefix, so a match reaching the dictionary's end runs on into the
// prefix. A candidate replaces the best match only when strictly longer.
struct DictProbe {
  const std::uint8_t* ip;
  const std::uint8_t* limit;
  const std::uint8_t* dict_base;
  const std::uint8_t* dict_end;
  const std::uint8_t* prefix_start;
  std::uint32_t delta;
  std::uint32_t cur;
  std::uint32_t* off_base;
  std::size_t best;

  DictProbe(const MatchState* ms, const std::uint8_t* ip_in, const std::uint8_t* limit_in, std::uint32_t* slot)
      : ip(ip_in),
        limit(limit_in),
        dict_base(ms->attached_dict->window.base),
        dict_end(ms->attached_dict->window.next_src),
        prefix_start(ms->window.base + ms->window.dict_limit),
        delta(ms->window.dict_limit - static_cast<std::uint32_t>(dict_end - dict_base)),
        cur(static_cast<std::uint32_t>(ip_in - ms->window.base)),
        off_base(slot),
        best(3) {}

  // True once a match reaches the end of the input.
  bool operator()(std::uint32_t p) {
    const std::uint8_t* const match = dict_base + p;
    if (load32(match) != load32(ip)) return false;
    const std::size_t len = 4 + count_across_segments(ip + 4, match + 4, limit, dict_end, prefix_start);
    if (len <= best) return false;
    best = len;
    *off_base = offset_to_off_base(cur - (p + delta));
    return ip + len == limit;
  }
  bool done() const { return ip + best == limit; }
  std::size_t result() const { return best >= 4 ? best : 0; }
};

// The prefix's hash chain, then with the attempts it left the attached
// dictionary's own chain, from its newest position with ip's hash.
template <unsigned kMls>
std::size_t attached_dict_search(MatchState* ms, const std::uint8_t* ip, const std::uint8_t* limit,
                                 std::uint32_t* off_base, bool skipping) {
  const MatchState* const d = ms->attached_dict;
  DictProbe probe(ms, ip, limit, off_base);
  std::uint32_t left = 0;
  const std::size_t prefix = chain_search<kMls, false>(ms, ip, limit, off_base, skipping, &left);
  if (prefix != 0) probe.best = prefix;
  if (probe.done() || left == 0) return probe.result();
  const std::uint32_t dict_low = d->window.dict_limit;
  std::uint32_t cand = d->hash_table[hash_bytes(ip, d->params.hash_log, kMls)];
  if (cand < dict_low) return probe.result();
  const auto dict_end_index = static_cast<std::uint32_t>(d->window.next_src - d->window.base);
  const std::uint32_t chain_size = 1u << d->params.chain_log;
  const std::uint32_t floor = dict_end_index >= chain_size ? dict_end_index - chain_size : 0;
  for (;;) {
    if (probe(cand)) break;
    if (cand <= floor || --left == 0) break;
    cand = d->chain_table[cand & (chain_size - 1)];
    if (cand < dict_low) break;
  }
  return probe.result();
}

// The dedicated table's probes with a budget of `left`: the bucket's three
// newest positions, then its run of older ones.
inline void indexed_dict_probe(const MatchState* d, const std::uint32_t* bucket, std::uint32_t left,
                               DictProbe& probe) {
  const std::uint32_t direct = std::min(left, 3u);
  for (std::uint32_t i = 0; i < direct; ++i) {
    __builtin_prefetch(probe.dict_base + bucket[i]);
  }
  __builtin_prefetch(d->chain_table + (bucket[3] >> 8));
  for (std::uint32_t i = 0; i < direct; ++i) {
    if (bucket[i] == 0) return;
    if (probe(bucket[i])) return;
  }
  const std::uint32_t ref = bucket[3];
  const std::uint32_t n = std::min(left - direct, ref & 0xFF);
  if (n == 0) return;
  const std::uint32_t* const run = d->chain_table + (ref >> 8);
  for (std::uint32_t k = 0; k < n; ++k) __builtin_prefetch(probe.dict_base + run[k]);
  for (std::uint32_t k = 0; k < n; ++k) {
    if (probe(run[k])) return;
  }
}

// The prefix's hash chain, then with the attempts it left the attached
// dictionary's dedicated table.
template <unsigned kMls>
std::size_t indexed_dict_search(MatchState* ms, const std::uint8_t* ip, const std::uint8_t* limit,
                                std::uint32_t* off_base, bool skipping) {
  const MatchState* const d = ms->attached_dict;
  const std::uint32_t* const bucket = d->hash_table + 4 * hash_bytes(ip, d->params.hash_log - 2, kMls);
  __builtin_prefetch(bucket);
  DictProbe probe(ms, ip, limit, off_base);
  std::uint32_t left = 0;
  const std::size_t prefix = chain_search<kMls, false>(ms, ip, limit, off_base, skipping, &left);
  if (prefix != 0) probe.best = prefix;
  if (probe.done()) return probe.result();
  indexed_dict_probe(d, bucket, left, probe);
  return probe.result();
}

// The prefix's rows, then with the attempts they left the attached
// dictionary's row for ip. A prepared dictionary's rows carry no salt, so
// its row is found by the unsalted hash whatever the frame's salt is.
template <unsigned kMls, unsigned kRowLog>
std::size_t row_attached_dict_search(MatchState* ms, const std::uint8_t* ip, const std::uint8_t* limit,
                                     std::uint32_t* off_base, bool skipping) {
  constexpr unsigned kRowMask = (1u << kRowLog) - 1;
  const MatchState* const d = ms->attached_dict;
  const std::uint32_t dict_hash = row_hash<kMls>(ip, d->row_hash_log + 8, 0);
  row_prefetch(d, dict_hash, kRowLog);
  DictProbe probe(ms, ip, limit, off_base);
  std::uint32_t left = 0;
  probe.best = row_search<kMls, kRowLog, false>(ms, ip, limit, off_base, skipping, &left);
  if (probe.done() || left == 0) return probe.best;
  const std::size_t row = static_cast<std::size_t>(dict_hash >> 8) << kRowLog;
  const std::uint8_t* const tag_row = d->tag_table + row;
  const std::uint32_t* const hash_row = d->hash_table + row;
  std::uint64_t mask = row_tag_mask(tag_row, static_cast<std::uint8_t>(dict_hash), kRowLog);
  if (mask == 0) return probe.best;
  const unsigned head = tag_row[0] & kRowMask;
  mask = row_rotate(mask, head, kRowLog);
  const std::uint32_t dict_low = d->window.dict_limit;
  std::uint32_t candidates[64];
  std::size_t n = 0;
  for (; mask != 0 && left > 0; mask &= mask - 1) {
    const unsigned slot = (static_cast<unsigned>(std::countr_zero(mask)) + head) & kRowMask;
    if (slot == 0) continue;
    const std::uint32_t cand = hash_row[slot];
    if (cand < dict_low) break;
    __builtin_prefetch(probe.dict_base + cand);
    candidates[n++] = cand;
    --left;
  }
  for (std::size_t k = 0; k < n; ++k) {
    if (probe(candidates[k])) break;
  }
  return probe.best;
}

// The prefix's rows, then the attached dictionary's dedicated table with
// the attempts they left, plus 2^(search_log - row log) when the search
// log exceeds the row log.
template <unsigned kMls, unsigned kRowLog>
std::size_t row_indexed_dict_search(MatchState* ms, const std::uint8_t* ip, const std::uint8_t* limit,
                                    std::uint32_t* off_base, bool skipping) {
  const MatchState* const d = ms->attached_dict;
  const std::uint32_t* const bucket = d->hash_table + 4 * hash_bytes(ip, d->params.hash_log - 2, kMls);
  __builtin_prefetch(bucket);
  DictProbe probe(ms, ip, limit, off_base);
  std::uint32_t left = 0;
  probe.best = row_search<kMls, kRowLog, false>(ms, ip, limit, off_base, skipping, &left);
  if (probe.done()) return probe.best;
  const std::uint32_t search_log = ms->params.search_log;
  if (search_log > kRowLog) left += 1u << (search_log - kRowLog);
  indexed_dict_probe(d, bucket, left, probe);
  return probe.best;
}

// The block compressor: kDepth 0 (greedy), 1 (lazy) or 2 (lazy2), over the
// hash chain, (kTree) the binary tree or (kRowLog 4..6) the rows. The row
// form stops 16 bytes before the end: its hash cache reads 8 positions ahead.
//
// kDict: an attached dictionary is searched after the prefix, through its
// own tables (DictSearchMode::attachedDict) or its dedicated table
// (indexedDict). Repeat matches then stay within the frame's own input.
template <unsigned kMls, int kDepth, bool kExt, bool kTree = false, unsigned kRowLog = 0,
          DictSearchMode kDict = DictSearchMode::noDict>
std::size_t compress_lazy(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3], const void* src,
                          std::size_t size) {
  constexpr bool kRow = kRowLog != 0;
  constexpr bool kAttached = kDict == DictSearchMode::attachedDict || kDict == DictSearchMode::indexedDict;
  const auto* const istart = static_cast<const std::uint8_t*>(src);
  const std::uint8_t* const iend = istart + size;
  if (size <= (kRow ? 16u : 8u)) return size;
  const std::uint8_t* const ilimit = iend - (kRow ? 16 : 8);
  const std::uint8_t* const base = ms->window.base;
  const std::uint8_t* const dict_base = ms->window.dict_base;
  const std::uint32_t dict_limit = ms->window.dict_limit;
  const std::uint8_t* const prefix_start = base + dict_limit;
  const std::uint8_t* const dict_start = dict_base + ms->window.low_limit;
  const std::uint8_t* const dict_end = dict_base + dict_limit;
  const std::uint8_t* anchor = istart;
  const std::uint8_t* ip = istart;
  std::uint32_t r1 = rep[0];
  std::uint32_t r2 = rep[1];
  std::uint32_t saved1 = 0;
  std::uint32_t saved2 = 0;
  bool skipping = false;
  ms->lazy_skipping = 0;
  if constexpr (kRow) row_fill_cache<kMls>(ms, ilimit, kRowLog);
  auto index = [&](const std::uint8_t* p) { return static_cast<std::uint32_t>(p - base); };

  // The attached dictionary's bytes, mapped just below the prefix start
  // index (empty without one).
  const MatchState* const adict = kAttached ? ms->attached_dict : nullptr;
  const std::uint8_t* const adict_end = adict != nullptr ? adict->window.next_src : nullptr;
  const std::uint8_t* const adict_base = adict != nullptr ? adict->window.base : nullptr;
  const std::uint32_t adict_start = adict != nullptr ? adict->window.dict_limit : 0;
  [[maybe_unused]] const std::uint32_t adict_delta =
      adict != nullptr ? dict_limit - static_cast<std::uint32_t>(adict_end - adict_base) : 0;
  // The first byte has nothing before it to match only when neither the
  // prefix nor a dictionary precedes it.
  if constexpr (kAttached) {
    ip += static_cast<std::uint32_t>(static_cast<std::size_t>(ip - prefix_start) +
                                     static_cast<std::size_t>(adict_end - (adict_base + adict_start))) == 0;
  } else {
    ip += (ip == prefix_start);
  }
  // An attached dictionary's repeat offsets are used as the caller gives
  // them: they may reach into the dictionary.
  if (!kExt && !kAttached) {
    const std::uint32_t cur = index(ip);
    const std::uint32_t max_rep = cur - lowest_prefix_index(ms, cur);
    if (r2 > max_rep) saved2 = r2, r2 = 0;
    if (r1 > max_rep) saved1 = r1, r1 = 0;
  }

  // Length of the repeat match at p with `offset`, 0 when there is none.
  auto repeat_at = [&](const std::uint8_t* p, std::uint32_t offset) -> std::size_t {
    if (offset == 0) return 0;
    if constexpr (kAttached) {
      // The source lies in the dictionary below the prefix start index,
      // else in the prefix; one of the three indices just below would read
      // across the dictionary's end.
      if (offset > index(p) - (adict_start + adict_delta)) return 0;  // below the dictionary's content
      const std::uint32_t r = index(p) - offset;
      if ((dict_limit - 1) - r < 3) return 0;
      const bool in_dict = r < dict_limit;
      const std::uint8_t* const match = in_dict ? adict_base + (r - adict_delta) : base + r;
      if (load32(p) != load32(match)) return 0;
      return 4 + count_across_segments(p + 4, match + 4, iend, in_dict ? adict_end : iend, prefix_start);
    }
    if (!kExt) {
      const std::uint8_t* const match = p - offset;
      if (load32(p) != load32(match)) return 0;
      return 4 + count_forward(p + 4, match + 4, iend);
    }
    const std::uint32_t cur = index(p);
    if (offset > cur - lowest_match_index(ms, cur)) return 0;
    const std::uint32_t r = cur - offset;
    if ((dict_limit - 1) - r < 3) return 0;  // straddles the end of the older segment
    const bool in_dict = r < dict_limit;
    const std::uint8_t* const match = in_dict ? dict_base + r : base + r;
    if (load32(p) != load32(match)) return 0;
    return 4 + count_across_segments(p + 4, match + 4, iend, in_dict ? dict_end : iend, prefix_start);
  };
  auto search = [&](const std::uint8_t* p, std::uint32_t* off_base) {
    *off_base = kSearchPreset;
    if constexpr (kTree) {
      constexpr DictSearchMode kMode =
          kExt ? DictSearchMode::extSegment
               : kDict == DictSearchMode::attachedDict ? DictSearchMode::attachedDict : DictSearchMode::noDict;
      return BRISK_treeSearch(ms, p, iend, off_base, kMode);
    } else if constexpr (kRow) {
      std::size_t len = 0;
      if constexpr (kDict == DictSearchMode::attachedDict) {
        len = row_attached_dict_search<kMls, kRowLog>(ms, p, iend, off_base, skipping);
      } else if constexpr (kDict == DictSearchMode::indexedDict) {
        len = row_indexed_dict_search<kMls, kRowLog>(ms, p, iend, off_base, skipping);
      } else {
        len = row_search<kMls, kRowLog, kExt>(ms, p, iend, off_base, skipping);
      }
      return len >= 4 ? len : std::size_t{0};
    } else if constexpr (kDict == DictSearchMode::attachedDict) {
      return attached_dict_search<kMls>(ms, p, iend, off_base, skipping);
    } else if constexpr (kDict == DictSearchMode::indexedDict) {
      return indexed_dict_search<kMls>(ms, p, iend, off_base, skipping);
    } else {
      return chain_search<kMls, kExt>(ms, p, iend, off_base, skipping);
    }
  };
  auto gain_bits = [](std::uint32_t off_base) { return static_cast<int>(highbit32(off_base)); };

  while (ip < ilimit) {
    std::size_t len = 0;
    std::uint32_t off_base = 1;
    const std::uint8_t* start = ip + 1;

    len = repeat_at(ip + 1, r1);
    if (!(kDepth == 0 && len >= 4)) {
      std::uint32_t found_off = 0;
      const std::size_t found = search(ip, &found_off);
      if (found > len) {
        len = found;
        off_base = found_off;
        start = ip;
      }
      if (len < 4) {
        const auto since_anchor = static_cast<std::size_t>(ip - anchor);
        skipping = since_anchor >= (kExt ? 2304u : 2048u);
        ms->lazy_skipping = skipping ? 1 : 0;
        ip += (since_anchor >> 8) + 1;
        continue;
      }
      while (kDepth >= 1 && ip < ilimit) {
        ++ip;
        {
          const std::size_t rl = repeat_at(ip, r1);
          const int gain_rep = static_cast<int>(rl * 3);
          const int gain_cur = static_cast<int>(len * 3) - gain_bits(off_base) + 1;
          if (rl >= 4 && gain_rep > gain_cur) len = rl, off_base = 1, start = ip;
        }
        {
          std::uint32_t o = 0;
          const std::size_t m = search(ip, &o);
          const int gain_new = static_cast<int>(m * 4) - gain_bits(o);
          const int gain_cur = static_cast<int>(len * 4) - gain_bits(off_base) + 4;
          if (m >= 4 && gain_new > gain_cur) {
            len = m, off_base = o, start = ip;
            continue;
          }
        }
        if (kDepth == 2 && ip < ilimit) {
          ++ip;
          {
            const std::size_t rl = repeat_at(ip, r1);
            const int gain_rep = static_cast<int>(rl * 4);
            const int gain_cur = static_cast<int>(len * 4) - gain_bits(off_base) + 1;
            if (rl >= 4 && gain_rep > gain_cur) len = rl, off_base = 1, start = ip;
          }
          std::uint32_t o = 0;
          const std::size_t m = search(ip, &o);
          const int gain_new = static_cast<int>(m * 4) - gain_bits(o);
          const int gain_cur = static_cast<int>(len * 4) - gain_bits(off_base) + 7;
          if (m >= 4 && gain_new > gain_cur) {
            len = m, off_base = o, start = ip;
            continue;
          }
        }
        break;
      }
      if (off_base > kRepeatCodeMax) {
        const std::uint32_t offset = off_base - kRepeatCodeMax;
        // A match whose source starts at the prefix start lies in the
        // prefix, and nothing below it is taken back.
        if (!kExt && (!kAttached || offset <= index(start) - dict_limit)) {
          while (start > anchor && start - offset > prefix_start && start[-1] == (start - offset)[-1]) {
            --start;
            ++len;
          }
        } else if (kAttached) {
          // The match starts in the dictionary, whose end lies just below
          // the prefix.
          const MatchState* const d = ms->attached_dict;
          const std::uint8_t* match = d->window.next_src - (dict_limit - (index(start) - offset));
          const std::uint8_t* const match_low = d->window.base + d->window.dict_limit;
          while (start > anchor && match > match_low && start[-1] == match[-1]) {
            --start;
            --match;
            ++len;
          }
        } else {
          const std::uint32_t match_index = index(start) - offset;
          const bool in_dict = match_index < dict_limit;
          const std::uint8_t* match = in_dict ? dict_base + match_index : base + match_index;
          const std::uint8_t* const match_low = in_dict ? dict_start : prefix_start;
          while (start > anchor && match > match_low && start[-1] == match[-1]) {
            --start;
            --match;
            ++len;
          }
        }
        r2 = r1;
        r1 = offset;
      }
    }
    seq_store_add(seqs, static_cast<std::size_t>(start - anchor), anchor, iend, off_base, len);
    anchor = ip = start + len;
    if (skipping) {
      if constexpr (kRow) row_fill_cache<kMls>(ms, ilimit, kRowLog);
      skipping = false;
      ms->lazy_skipping = 0;
    }

    while (ip <= ilimit) {
      const std::size_t rl = repeat_at(ip, r2);
      if (rl < 4) break;
      std::swap(r1, r2);
      seq_store_add(seqs, 0, anchor, iend, 1, rl);
      ip += rl;
      anchor = ip;
    }
  }

  if (!kExt) {
    saved2 = (saved1 != 0 && r1 != 0) ? saved1 : saved2;
    rep[0] = r1 != 0 ? r1 : saved1;
    rep[1] = r2 != 0 ? r2 : saved2;
  } else {
    rep[0] = r1;
    rep[1] = r2;
  }
  return static_cast<std::size_t>(iend - anchor);
}

template <unsigned kMls, int kDepth, bool kExt>
std::size_t compress_row_rowlog(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3], const void* src,
                                std::size_t size) {
  switch (row_log_of(ms->params.search_log)) {
    case 5: return compress_lazy<kMls, kDepth, kExt, false, 5>(ms, seqs, rep, src, size);
    case 6: return compress_lazy<kMls, kDepth, kExt, false, 6>(ms, seqs, rep, src, size);
    default: return compress_lazy<kMls, kDepth, kExt, false, 4>(ms, seqs, rep, src, size);
  }
}

template <int kDepth, bool kExt>
std::size_t compress_row_any(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3], const void* src,
                             std::size_t size) {
  switch (lazy_hashed_length(ms->params.min_match)) {
    case 5: return compress_row_rowlog<5, kDepth, kExt>(ms, seqs, rep, src, size);
    case 6: return compress_row_rowlog<6, kDepth, kExt>(ms, seqs, rep, src, size);
    default: return compress_row_rowlog<4, kDepth, kExt>(ms, seqs, rep, src, size);
  }
}

template <int kDepth, bool kExt>
std::size_t compress_lazy_any(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3], const void* src,
                              std::size_t size) {
  switch (lazy_hashed_length(ms->params.min_match)) {
    case 5: return compress_lazy<5, kDepth, kExt>(ms, seqs, rep, src, size);
    case 6: return compress_lazy<6, kDepth, kExt>(ms, seqs, rep, src, size);
    default: return compress_lazy<4, kDepth, kExt>(ms, seqs, rep, src, size);
  }
}

// The forms with a dictionary attached (kDict), over the chain or the rows.
template <int kDepth, DictSearchMode kDict, unsigned kMls>
std::size_t compress_attached_rowlog(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3], const void* src,
                                     std::size_t size) {
  switch (row_log_of(ms->params.search_log)) {
    case 5: return compress_lazy<kMls, kDepth, false, false, 5, kDict>(ms, seqs, rep, src, size);
    case 6: return compress_lazy<kMls, kDepth, false, false, 6, kDict>(ms, seqs, rep, src, size);
    default: return compress_lazy<kMls, kDepth, false, false, 4, kDict>(ms, seqs, rep, src, size);
  }
}

template <int kDepth, DictSearchMode kDict, bool kRows>
std::size_t compress_lazy_attached(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3], const void* src,
                                   std::size_t size) {
  if constexpr (kRows) {
    switch (lazy_hashed_length(ms->params.min_match)) {
      case 5: return compress_attached_rowlog<kDepth, kDict, 5>(ms, seqs, rep, src, size);
      case 6: return compress_attached_rowlog<kDepth, kDict, 6>(ms, seqs, rep, src, size);
      default: return compress_attached_rowlog<kDepth, kDict, 4>(ms, seqs, rep, src, size);
    }
  } else {
    switch (lazy_hashed_length(ms->params.min_match)) {
      case 5: return compress_lazy<5, kDepth, false, false, 0, kDict>(ms, seqs, rep, src, size);
      case 6: return compress_lazy<6, kDepth, false, false, 0, kDict>(ms, seqs, rep, src, size);
      default: return compress_lazy<4, kDepth, false, false, 0, kDict>(ms, seqs, rep, src, size);
    }
  }
}

template <DictSearchMode kDict, bool kRows>
BlockCompressorFn select_attached(std::uint32_t strategy) {
  switch (static_cast<Strategy>(strategy)) {
    case Strategy::greedy: return compress_lazy_attached<0, kDict, kRows>;
    case Strategy::lazy: return compress_lazy_attached<1, kDict, kRows>;
    case Strategy::lazy2: return compress_lazy_attached<2, kDict, kRows>;
    // The tree walks on into an attached dictionary's tree by itself; the
    // parser's repeats stay within the frame's input.
    case Strategy::treeLazy2:
      return kDict == DictSearchMode::attachedDict ? compress_lazy<4, 2, false, true, 0, kDict> : nullptr;
    default: return nullptr;
  }
}

}  // namespace

// Hashes as many bytes as the block compressors search with (4..6), so
// positions inserted here are found by their searches.
std::uint32_t BRISK_insertAndFindFirstIndex(MatchState* ms, const std::uint8_t* ip) {
  switch (lazy_hashed_length(ms->params.min_match)) {
    case 5: return insert_chain<5>(ms, ip, false);
    case 6: return insert_chain<6>(ms, ip, false);
    default: return insert_chain<4>(ms, ip, false);
  }
}

std::size_t BRISK_chainSearch(MatchState* ms, const std::uint8_t* ip, const std::uint8_t* limit,
                              std::uint32_t* off_base) {
  const bool ext = ms->window.low_limit < ms->window.dict_limit;
  switch (lazy_hashed_length(ms->params.min_match)) {
    case 5: return ext ? chain_search<5, true>(ms, ip, limit, off_base, false)
                       : chain_search<5, false>(ms, ip, limit, off_base, false);
    case 6: return ext ? chain_search<6, true>(ms, ip, limit, off_base, false)
                       : chain_search<6, false>(ms, ip, limit, off_base, false);
    default: return ext ? chain_search<4, true>(ms, ip, limit, off_base, false)
                        : chain_search<4, false>(ms, ip, limit, off_base, false);
  }
}

BlockCompressorFn BRISK_selectLazyCompressor(std::uint32_t strategy, DictSearchMode mode, bool rows) {
  const bool ext = mode == DictSearchMode::extSegment;
  const bool attached = mode == DictSearchMode::attachedDict || mode == DictSearchMode::indexedDict;
  switch (static_cast<Strategy>(strategy)) {
    case Strategy::treeOpt:
      return ext ? BRISK_compressBlock_treeOpt_extSegment
                 : attached ? BRISK_compressBlock_treeOpt_attachedDict : BRISK_compressBlock_treeOpt;
    case Strategy::treeOptDeep:
      return ext ? BRISK_compressBlock_treeOptDeep_extSegment
                 : attached ? BRISK_compressBlock_treeOptDeep_attachedDict : BRISK_compressBlock_treeOptDeep;
    case Strategy::treeOptTwoPass:
      return ext ? BRISK_compressBlock_treeOptDeep_extSegment
                 : attached ? BRISK_compressBlock_treeOptDeep_attachedDict : BRISK_compressBlock_treeOptTwoPass;
    default: break;
  }
  if (attached) {
    BlockCompressorFn fn = nullptr;
    if (mode == DictSearchMode::attachedDict) {
      fn = rows ? select_attached<DictSearchMode::attachedDict, true>(strategy)
                : select_attached<DictSearchMode::attachedDict, false>(strategy);
    } else {
      fn = rows ? select_attached<DictSearchMode::indexedDict, true>(strategy)
                : select_attached<DictSearchMode::indexedDict, false>(strategy);
    }
    if (fn != nullptr) return fn;
  }
  if (rows) {
    switch (static_cast<Strategy>(strategy)) {
      case Strategy::greedy: return ext ? compress_row_any<0, true> : compress_row_any<0, false>;
      case Strategy::lazy: return ext ? compress_row_any<1, true> : compress_row_any<1, false>;
      case Strategy::lazy2: return ext ? compress_row_any<2, true> : compress_row_any<2, false>;
      default: break;
    }
  }
  switch (static_cast<Strategy>(strategy)) {
    case Strategy::greedy: return ext ? compress_lazy_any<0, true> : compress_lazy_any<0, false>;
    case Strategy::lazy: return ext ? compress_lazy_any<1, true> : compress_lazy_any<1, false>;
    case Strategy::lazy2: return ext ? compress_lazy_any<2, true> : compress_lazy_any<2, false>;
    case Strategy::treeLazy2: return ext ? compress_lazy<4, 2, true, true> : compress_lazy<4, 2, false, true>;
    default: return BRISK_compressBlock_treeOptTwoPass;
  }
}

}  // namespace brisk::detail
