// The long-distance matcher: gear-hash sampling, fingerprint buckets, the
// per-chunk search for long matches, and the block compression that runs
// the regular compressor between them.
#include "match/long_match.h"

#include <algorithm>
#include <array>

#include "match/lazy.h"

namespace brisk::detail {

namespace {

// Input is matched in chunks of 1 MiB, so the overflow check and the window limits in
// BRISK_longMatch_generateSequences are refreshed at each chunk start instead of once for the
// whole input.
constexpr std::size_t kChunkSize = std::size_t{1} << 20;
constexpr std::uint32_t kOverflowLimit = 3500u * (1u << 20);
// Upper bound on the splits one gear feed reports. Callers pass split_indices, and chunk_sequences
// fills match_candidates in parallel, so both arrays need room for this many elements.
constexpr unsigned kMaxSplits = 64;

// 256 well-mixed values (a splitmix64 sequence), one per byte value.
constexpr std::array<std::uint64_t, 256> make_gear_table() {
  std::array<std::uint64_t, 256> t{};
  std::uint64_t x = 0x243F6A8885A308D3ull;
  for (auto& v : t) {
    x += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    v = z ^ (z >> 31);
  }
  return t;
}
constexpr std::array<std::uint64_t, 256> kGearTab = make_gear_table();

std::uint32_t bucket_count_log(const LongMatcherParams& p) { return p.hash_log - p.bucket_size_log; }

// Each bucket is a ring: bucket_offsets holds the next slot to write, and the mask wraps it, so a
// full bucket loses its oldest entry. With bucket_size_log 4, slot 15 is followed by slot 0.
void insert_entry(LongMatcherState* s, std::uint32_t bucket, LongMatchEntry e, const LongMatcherParams& p) {
  const std::uint8_t slot = s->bucket_offsets[bucket];
  s->hash_table[(std::size_t{bucket} << p.bucket_size_log) + slot] = e;
  s->bucket_offsets[bucket] = static_cast<std::uint8_t>((slot + 1u) & ((1u << p.bucket_size_log) - 1));
}

void fingerprint(const std::uint8_t* s, const LongMatcherParams& p, std::uint32_t* bucket, std::uint32_t* checksum) {
  // One hash serves two purposes: the low bits choose the bucket and the upper 32 bits become the
  // checksum, which filters out most unrelated entries before their bytes are compared. It reads
  // min_match_length bytes from s, so that many must be readable.
  const std::uint64_t x = BRISK_XXH64(s, p.min_match_length, 0);
  *bucket = static_cast<std::uint32_t>(x & ((std::uint64_t{1} << bucket_count_log(p)) - 1));
  *checksum = static_cast<std::uint32_t>(x >> 32);
}

// Equal bytes before `in` and `match`, not going below `in_low` / `match_low`.
std::size_t count_backward(const std::uint8_t* in, const std::uint8_t* in_low, const std::uint8_t* match,
                           const std::uint8_t* match_low) {
  std::size_t n = 0;
  // The bounds are tested before the bytes, so neither pointer reads below its limit. The caller
  // passes the anchor as in_low, which keeps a match from growing back into bytes already covered
  // by the previous one.
  while (in - n > in_low && match - n > match_low && in[-static_cast<std::ptrdiff_t>(n) - 1] ==
                                                         match[-static_cast<std::ptrdiff_t>(n) - 1]) {
    ++n;
  }
  return n;
}

void reduce_entries(LongMatcherState* s, const LongMatcherParams& p, std::uint32_t correction) {
  const std::size_t n = std::size_t{1} << p.hash_log;
  for (std::size_t i = 0; i < n; ++i) {
    LongMatchEntry& e = s->hash_table[i];
    // Entries older than the correction saturate to 0 instead of wrapping to a huge position. With
    // correction 1000, offset 400 becomes 0 and offset 1500 becomes 500. Position 0 never passes
    // the search's `<= lowest` test, so such an entry counts as empty.
    e.offset = e.offset < correction ? 0 : e.offset - correction;
  }
}

// The long matches of one chunk. Result: the trailing literal count, or
// dst_size_too_small.
std::size_t chunk_sequences(LongMatcherState* s, RawSeqStore* store, const LongMatcherParams& p,
                            const std::uint8_t* c0, const std::uint8_t* c1) {
  const MatchWindow& w = s->window;
  // When low_limit is below dict_limit, the history has two segments: positions below dict_limit
  // are read through dict_base, the rest through base. Positions number both segments
  // continuously, so offsets are plain differences either way.
  const bool split = w.low_limit < w.dict_limit;
  const std::uint32_t lowest = split ? w.low_limit : w.dict_limit;
  const std::uint8_t* const base = w.base;
  const std::uint8_t* const dict_base = w.dict_base;
  const std::uint8_t* const prefix_start = base + w.dict_limit;
  const std::uint8_t* const ext_start = dict_base + w.low_limit;
  const std::uint8_t* const ext_end = dict_base + w.dict_limit;
  const std::uint32_t mml = p.min_match_length;
  // A chunk shorter than the minimum match cannot hold one, so all of it is reported as trailing
  // literals.
  if (static_cast<std::size_t>(c1 - c0) < mml) return static_cast<std::size_t>(c1 - c0);

  GearHashState gear;
  BRISK_longMatch_gear_init(&gear, p);
  const std::uint8_t* anchor = c0;
  // A split marks the end of a min_match_length window, so feeding starts that far into the chunk
  // and `ip + splits[k] - mml` cannot fall before c0.
  const std::uint8_t* ip = c0 + mml;
  const std::uint8_t* const limit = c1 - 8;
  std::size_t* const splits = s->split_indices;
  LongMatchCandidate* const cands = s->match_candidates;
  while (ip < limit) {
    unsigned nb = 0;
    const std::size_t fed = BRISK_longMatch_gear_feed(&gear, ip, static_cast<std::size_t>(limit - ip), splits, &nb);
    // The first pass hashes the whole batch and prefetches the buckets; the second searches them.
    // Separating the two lets the cache misses of up to 64 lookups overlap instead of stalling one
    // at a time.
    for (unsigned k = 0; k < nb; ++k) {
      LongMatchCandidate& c = cands[k];
      c.split = ip + splits[k] - mml;
      fingerprint(c.split, p, &c.hash, &c.checksum);
      c.bucket = s->hash_table + (std::size_t{c.hash} << p.bucket_size_log);
      __builtin_prefetch(c.bucket);
    }
    for (unsigned k = 0; k < nb; ++k) {
      const LongMatchCandidate& c = cands[k];
      const std::uint8_t* const sp = c.split;
      const LongMatchEntry fresh{static_cast<std::uint32_t>(sp - base), c.checksum};
      // The split lies inside a match already emitted, so it is not searched, but it is still
      // inserted so that later data can match against it.
      if (sp < anchor) {
        insert_entry(s, c.hash, fresh, p);
        continue;
      }
      std::size_t best_forward = 0;
      std::size_t best_backward = 0;
      const LongMatchEntry* best = nullptr;
      for (std::size_t e = 0; e < (std::size_t{1} << p.bucket_size_log); ++e) {
        const LongMatchEntry& cand = c.bucket[e];
        // The checksum comparison rejects most candidates without touching their bytes. The
        // position test drops entries that have left the window as well as cleared ones.
        if (cand.checksum != c.checksum || cand.offset <= lowest) continue;
        std::size_t forward = 0;
        std::size_t backward = 0;
        if (split) {
          const bool in_ext = cand.offset < w.dict_limit;
          const std::uint8_t* const m = (in_ext ? dict_base : base) + cand.offset;
          // A match that starts in the older segment may run past ext_end and continue at
          // prefix_start, so its end bound is the segment's end rather than the chunk's.
          forward = count_across_segments(sp, m, c1, in_ext ? ext_end : c1, prefix_start);
          if (forward < mml) continue;
          if (in_ext) {
            backward = count_backward(sp, anchor, m, ext_start);
          } else {
            backward = count_backward(sp, anchor, m, prefix_start);
            // The backward extension reached the first prefix byte. The byte preceding it in
            // history is the last one of the older segment, so counting resumes from ext_end.
            if (m - backward == prefix_start) {
              backward += count_backward(sp - backward, anchor, ext_end, ext_start);
            }
          }
        } else {
          const std::uint8_t* const m = base + cand.offset;
          forward = count_forward(sp, m, c1);
          if (forward < mml) continue;
          backward = count_backward(sp, anchor, m, prefix_start);
        }
        // Candidates are ranked by total length, forward plus backward. The comparison is strict,
        // so on a tie the slot examined first wins.
        if (forward + backward > best_forward + best_backward) {
          best_forward = forward;
          best_backward = backward;
          best = &cand;
        }
      }
      if (best == nullptr) {
        insert_entry(s, c.hash, fresh, p);
        continue;
      }
      // Sequences already stored stay in place when the store is full; the error reaches the
      // caller through BRISK_TRY.
      if (store->size == store->capacity) return BRISK_ERR(dst_size_too_small);
      PlainSequence& q = store->seq[store->size++];
      q.lit_length = static_cast<std::uint32_t>(sp - best_backward - anchor);
      q.match_length = static_cast<std::uint32_t>(best_forward + best_backward);
      // The offset must be computed before the insertion below: best points into this same bucket,
      // and insert_entry may overwrite that very slot.
      q.offset = fresh.offset - best->offset;
      insert_entry(s, c.hash, fresh, p);
      anchor = sp + best_forward;
      // The rest of the batch would lie well inside this match, so it is dropped. Subtracting fed
      // here cancels the `ip += fed` after the loop, and feeding resumes exactly at anchor.
      if (anchor > ip + fed) {
        // A repetitive run: the match covers bytes not fed yet.
        ip = anchor - fed;
        break;
      }
    }
    ip += fed;
  }
  return static_cast<std::size_t>(c1 - anchor);
}

}  // namespace

void BRISK_longMatch_adjustParameters(LongMatcherParams* p, const CompressionParams& c) {
  p->window_log = c.window_log;
  // Zero means unset, and the order matters: the sampling rate is settled first because the
  // default hash_log derives from it. With window_log 27, strategy 3 and everything else unset,
  // the rate is 7 - 1 = 6 and hash_log becomes 27 - 6 = 21.
  if (p->hash_rate_log == 0) {
    if (p->hash_log == 0) {
      p->hash_rate_log = 7 - c.strategy / 3;
    } else if (p->hash_log < p->window_log) {
      p->hash_rate_log = p->window_log - p->hash_log;
    }
  }
  if (p->hash_log == 0) {
    const int d = static_cast<int>(p->window_log) - static_cast<int>(p->hash_rate_log);
    p->hash_log = static_cast<std::uint32_t>(std::clamp(d, 6, 30));
  }
  if (p->min_match_length == 0) {
    p->min_match_length = c.strategy >= static_cast<std::uint32_t>(Strategy::treeOptDeep) ? 32 : 64;
  }
  // The upper bound of 8 gives 256 slots, the most a one-byte bucket_offsets value can index. The
  // next line keeps a bucket no larger than the table, so bucket_count_log cannot go below zero.
  if (p->bucket_size_log == 0) p->bucket_size_log = std::clamp(c.strategy, 4u, 8u);
  p->bucket_size_log = std::min(p->bucket_size_log, p->hash_log);
}

std::size_t BRISK_longMatch_getTableSize(LongMatcherParams p) {
  if (p.enable != 1) return 0;
  // The second term is one byte of ring position per bucket. For hash_log 20 and bucket_size_log 4
  // the sum is 8388608 + 65536 = 8454144.
  return (std::size_t{8} << p.hash_log) + (std::size_t{1} << (p.hash_log - std::min(p.bucket_size_log, p.hash_log)));
}

std::size_t BRISK_longMatch_getMaxNbSeq(LongMatcherParams p, std::size_t max_chunk_size) {
  // Matches do not overlap and each covers at least min_match_length bytes, so this quotient
  // bounds the sequences a chunk can yield.
  return p.enable == 1 ? max_chunk_size / p.min_match_length : 0;
}

void BRISK_longMatch_gear_init(GearHashState* g, const LongMatcherParams& p) {
  g->rolling = 0xFFFFFFFFull;
  const unsigned w = std::min(p.min_match_length, 64u);
  const std::uint64_t bits = (std::uint64_t{1} << p.hash_rate_log) - 1;
  // The rolling hash shifts left once per byte, so bit b depends on the last b + 1 bytes. Placing
  // the mask just below bit w makes the decision depend on w bytes. Rate 7 with w 64 tests bits 57
  // to 63, about one split in 128 positions; rate 0 gives an empty mask and splits at every byte.
  g->stop_mask = p.hash_rate_log > 0 && p.hash_rate_log <= w ? bits << (w - p.hash_rate_log) : bits;
}

std::size_t BRISK_longMatch_gear_feed(GearHashState* g, const std::uint8_t* data, std::size_t size,
                                      std::size_t* splits, unsigned* nb_splits) {
  std::uint64_t h = g->rolling;
  const std::uint64_t mask = g->stop_mask;
  std::size_t n = 0;
  // The same per-byte step whether bytes come four at a time or singly.
  auto step = [&]() -> bool {
    h = (h << 1) + kGearTab[data[n]];
    ++n;
    if ((h & mask) == 0) {
      // The recorded index is the count of bytes consumed, so it points just past the byte that
      // triggered the split. Entries are appended at *nb_splits, which callers zero before each
      // feed.
      splits[(*nb_splits)++] = n;
      if (*nb_splits == kMaxSplits) return true;
    }
    return false;
  };
  bool full = false;
  while (!full && n + 4 <= size) {
    // The short-circuit stops right after the byte that fills the split array, so the returned
    // count is exact and the caller can resume from there with the saved hash.
    full = step() || step() || step() || step();
  }
  while (!full && n < size) full = step();
  g->rolling = h;
  return n;
}

void BRISK_longMatch_fillHashTable(LongMatcherState* s, const std::uint8_t* start, const std::uint8_t* end,
                                   const LongMatcherParams& p) {
  GearHashState gear;
  BRISK_longMatch_gear_init(&gear, p);
  std::size_t* const splits = s->split_indices;
  const std::uint8_t* ip = start;
  while (ip < end) {
    unsigned nb = 0;
    const std::size_t fed = BRISK_longMatch_gear_feed(&gear, ip, static_cast<std::size_t>(end - ip), splits, &nb);
    for (unsigned k = 0; k < nb; ++k) {
      // The hash can trigger before min_match_length bytes have been seen; the window for such a
      // split would begin before start, so it is skipped.
      if (ip + splits[k] < start + p.min_match_length) continue;
      const std::uint8_t* const sp = ip + splits[k] - p.min_match_length;
      std::uint32_t bucket = 0;
      std::uint32_t checksum = 0;
      fingerprint(sp, p, &bucket, &checksum);
      insert_entry(s, bucket, LongMatchEntry{static_cast<std::uint32_t>(sp - s->window.base), checksum}, p);
    }
    ip += fed;
  }
}

std::size_t BRISK_longMatch_generateSequences(LongMatcherState* s, RawSeqStore* store, const LongMatcherParams& p,
                                              const void* src, std::size_t size) {
  const std::uint32_t max_distance = 1u << p.window_log;
  const auto* const istart = static_cast<const std::uint8_t*>(src);
  const std::uint8_t* const iend = istart + size;
  std::size_t leftover = 0;
  MatchWindow& w = s->window;
  for (const std::uint8_t* c0 = istart; c0 < iend && store->size < store->capacity; c0 += kChunkSize) {
    const std::uint8_t* const c1 = static_cast<std::size_t>(iend - c0) > kChunkSize ? c0 + kChunkSize : iend;
    if (static_cast<std::uint64_t>(c1 - w.base) > kOverflowLimit) {
      // The shift leaves c0 at position max_distance + 2, which keeps a full window of history
      // addressable. Bases, limits and table entries must all move by the same amount, or stored
      // positions would name different bytes.
      const std::uint32_t correction = static_cast<std::uint32_t>(c0 - w.base) - max_distance - 2;
      w.base += correction;
      w.dict_base += correction;
      w.low_limit = w.low_limit < correction + 2 ? 2 : w.low_limit - correction;
      w.dict_limit = w.dict_limit < correction + 2 ? 2 : w.dict_limit - correction;
      ++w.nb_overflow_corrections;
      reduce_entries(s, p, correction);
      s->loaded_dict_end = 0;
    }
    const auto e = static_cast<std::uint32_t>(c1 - w.base);
    // While a loaded dictionary is still in reach the limits stay put. Once the chunk's end passes
    // that range, low_limit follows at max_distance behind the end, and loaded_dict_end is cleared
    // so that the plain window rule applies from then on.
    if (e > max_distance + s->loaded_dict_end) {
      w.low_limit = std::max(w.low_limit, e - max_distance);
      w.dict_limit = std::max(w.dict_limit, w.low_limit);
      s->loaded_dict_end = 0;
    }
    const std::size_t before = store->size;
    const std::size_t trailing = chunk_sequences(s, store, p, c0, c1);
    BRISK_TRY(trailing);
    if (store->size > before) {
      // Literals left over from earlier chunks belong to the first sequence of this one. If a
      // chunk of 1048576 bytes found nothing and the next begins with 100 literals before its
      // match, lit_length becomes 1048676.
      store->seq[before].lit_length += static_cast<std::uint32_t>(leftover);
      leftover = trailing;
    } else {
      leftover += static_cast<std::size_t>(c1 - c0);
    }
  }
  return 0;
}

void BRISK_longMatch_skipSequences(RawSeqStore* store, std::size_t n, std::uint32_t min_match) {
  while (n > 0 && store->pos < store->size) {
    PlainSequence& q = store->seq[store->pos];
    if (n <= q.lit_length) {
      q.lit_length -= static_cast<std::uint32_t>(n);
      return;
    }
    n -= q.lit_length;
    q.lit_length = 0;
    if (n < q.match_length) {
      q.match_length -= static_cast<std::uint32_t>(n);
      // A remainder too short to be a match turns into literals of the following sequence.
      // Skipping 58 bytes of 10 literals plus a 50-byte match leaves 2; with min_match 4 those 2
      // are added to the next lit_length.
      if (q.match_length < min_match) {
        if (store->pos + 1 < store->size) store->seq[store->pos + 1].lit_length += q.match_length;
        ++store->pos;
      }
      return;
    }
    n -= q.match_length;
    q.match_length = 0;
    ++store->pos;
  }
}

void BRISK_longMatch_skipRawSeqStoreBytes(RawSeqStore* store, std::size_t n) {
  // Unlike BRISK_longMatch_skipSequences, this leaves the sequences unmodified and only moves the
  // cursor. From pos_in_sequence 5, skipping 100 bytes over sequences of 60 and 80 gives 105 - 60
  // = 45, so the cursor rests 45 bytes into the second.
  auto c = static_cast<std::uint32_t>(store->pos_in_sequence + n);
  while (c > 0 && store->pos < store->size) {
    const PlainSequence& q = store->seq[store->pos];
    if (c >= q.lit_length + q.match_length) {
      c -= q.lit_length + q.match_length;
      ++store->pos;
    } else {
      store->pos_in_sequence = c;
      return;
    }
  }
  store->pos_in_sequence = 0;
}

namespace {

// A caller's sequence must fit the window and the history before it.
bool usable(const MatchState* ms, const std::uint8_t* match_start, const PlainSequence& q) {
  const std::uint32_t window = 1u << ms->params.window_log;
  const auto history = static_cast<std::size_t>(match_start - ms->window.base) - ms->window.low_limit;
  return q.match_length >= 3 && q.offset <= window && q.offset <= history;
}

}  // namespace

std::size_t BRISK_longMatch_blockCompress(RawSeqStore* store, MatchState* ms, SeqStore* seqs, std::uint32_t rep[3],
                                          AutoSwitch row_match_finder, const void* src, std::size_t size,
                                          bool checked) {
  const DictSearchMode mode = dict_search_mode(ms);
  const BlockCompressorFn fn = BRISK_selectBlockCompressor(ms->params.strategy, row_match_finder, mode);
  const auto* const istart = static_cast<const std::uint8_t*>(src);
  const std::uint8_t* const iend = istart + size;
  const std::uint8_t* ip = istart;
  const std::uint32_t min_match = ms->params.min_match;
  const auto strategy = static_cast<Strategy>(ms->params.strategy);
  if (strategy >= Strategy::treeOpt) {
    // The optimal parser reads the block's sequences as candidates, without
    // consuming them; the store then moves past the block.
    if (checked && !store->own_matches) {
      const std::uint8_t* p = istart;
      for (std::size_t k = store->pos; k < store->size && p < iend; ++k) {
        const PlainSequence& q = store->seq[k];
        // The first sequence may have been partly consumed by an earlier block. If the cursor is
        // already inside its match, no literals remain and the rest of the match starts at p.
        const std::size_t skip = k == store->pos ? store->pos_in_sequence : 0;
        const std::size_t lits = q.lit_length > skip ? q.lit_length - skip : 0;
        if (static_cast<std::size_t>(iend - p) > lits && !usable(ms, p + lits, q)) {
          return BRISK_ERR(external_sequences_invalid);
        }
        p += q.lit_length + q.match_length - skip;
      }
    }
    // The store is attached only for the duration of this call, so a later block cannot pick up a
    // stale pointer.
    ms->ldm_seq_store = store;
    const std::size_t left = fn(ms, seqs, rep, src, size);
    ms->ldm_seq_store = nullptr;
    BRISK_longMatch_skipRawSeqStoreBytes(store, size);
    return left;
  }
  auto catch_up = [&]() {
    const auto i = static_cast<std::uint32_t>(ip - ms->window.base);
    // After a long match the tables can lag far behind ip, and this caps the catch-up at 512
    // positions. With next_to_update 1000, ip at 5000 moves it to 4488, while ip at 2100 moves it
    // to 2100 - 76 = 2024.
    if (i > ms->next_to_update + 1024) ms->next_to_update = i - std::min(512u, i - ms->next_to_update - 1024);
    if (strategy == Strategy::fast) {
      BRISK_fillHashTable(ms, ip, TableFillMode::fast, TableTarget::for_context);
    } else if (strategy == Strategy::doubleFast) {
      BRISK_fillDoubleHashTable(ms, ip, TableFillMode::fast, TableTarget::for_context);
    }
  };
  while (store->pos < store->size && ip < iend) {
    const auto r = static_cast<std::uint32_t>(iend - ip);
    // This is a copy: it is trimmed to the block below, while the stored sequence keeps its
    // remainder for the next block.
    PlainSequence q = store->seq[store->pos];
    if (r >= q.lit_length + q.match_length) {
      ++store->pos;
    } else {
      if (r <= q.lit_length) {
        // Offset 0 marks that no usable match is left in this block: it ends within the literals,
        // or the part of the match that fits is below min_match. The loop then ends and the
        // remaining bytes go to the regular compressor.
        q.offset = 0;
      } else {
        q.match_length = r - q.lit_length;
        if (q.match_length < min_match) q.offset = 0;
      }
      BRISK_longMatch_skipSequences(store, r, min_match);
    }
    if (q.offset == 0) break;
    if (checked && !store->own_matches && !usable(ms, ip + q.lit_length, q)) {
      return BRISK_ERR(external_sequences_invalid);
    }
    catch_up();
    const std::size_t left = fn(ms, seqs, rep, ip, q.lit_length);
    ip += q.lit_length;
    // The history is pushed only after fn has run, because fn reads and updates rep for the
    // literals that precede this match.
    rep[2] = rep[1];
    rep[1] = rep[0];
    rep[0] = q.offset;
    // fn returns how many bytes at its end it left without a sequence. ip already stands at the
    // match start, so those literals begin at `ip - left`.
    seq_store_add(seqs, left, ip - left, iend, offset_to_off_base(q.offset), q.match_length);
    ip += q.match_length;
  }
  catch_up();
  // The bytes after the last long match go through the regular compressor, and its trailing
  // literal count becomes the result for the whole block.
  return fn(ms, seqs, rep, ip, static_cast<std::size_t>(iend - ip));
}

}  // namespace brisk::detail
