// The fast block compressor: one hash table probed at sparse positions, the
// first 4-byte agreement accepted, and a step that grows while nothing is
// found so incompressible input is crossed quickly.
#include <algorithm>
#include <type_traits>
#include <utility>

#include "compress/match_state.h"

namespace brisk::detail {

namespace {

// Sets aside repeat offsets that reach below the prefix for this block;
// restore_reps brings them back at its end.
struct SavedReps {
  std::uint32_t saved1 = 0;
  std::uint32_t saved2 = 0;
};

inline void set_aside_reps(std::uint32_t& r1, std::uint32_t& r2, std::uint32_t max_rep, SavedReps* saved) {
  if (r2 > max_rep) {
    saved->saved2 = r2;
    r2 = 0;
  }
  if (r1 > max_rep) {
    saved->saved1 = r1;
    r1 = 0;
  }
}

inline void restore_reps(std::uint32_t rep[3], std::uint32_t r1, std::uint32_t r2, const SavedReps& saved) {
  rep[0] = r1 != 0 ? r1 : saved.saved1;
  rep[1] = r2 != 0 ? r2 : (saved.saved1 != 0 && r1 != 0 ? saved.saved1 : saved.saved2);
}

// The candidate test. Branch-free: an index below the prefix compares the
// bytes at the prefix start instead, and the index is tested only after the
// bytes agree. Branching: the index first. Both give the same answer. The
// branching one is cheaper while candidates are nearly always in range; where
// stale entries below the prefix come and go at random, its branch is
// mispredicted at a large share of the probes.
template <bool kBranchFree, class Index>
[[gnu::always_inline]] inline bool candidate_matches(const std::uint8_t* base, Index cand, Index prefix_index,
                                                     const std::uint8_t* p) {
  if constexpr (kBranchFree) {
    // A conditional move: hidden from the compiler, which would otherwise
    // see that an index below the prefix decides the result and branch on it.
    Index at = std::max(cand, prefix_index);
    asm("" : "+r"(at));
    return load32(base + at) == load32(p) && cand >= prefix_index;
  } else {
    return cand >= prefix_index && load32(base + cand) == load32(p);
  }
}

// Which probe of a fast-loop pass agreed: the repeat at its second pair, or
// the candidate at its first pair's first or second position.
enum class Hit { none, repeat, first, second };

// The fast loop's search once a cycle's step has grown: passes over the
// pairs (i0, i0 + 1) and (i2, i2 + 1), i2 one step past i0, with the
// branch-free candidate test (the input has gone 128 bytes without a match,
// and in such stretches, as in incompressible data, the table holds stale
// entries below the prefix beside fresh ones). Positions are indices from
// base, so a pass's reads and table entries take no pointer arithmetic; the
// repeat is read through rep_base (base less the first offset).
template <unsigned kMls>
struct FastSearch {
  static_assert(kMls <= 7, "the hash of i2 + 1 uses the 7 bytes after i2 only");

  // Fixed for the block.
  const std::uint8_t* base;
  std::uint32_t* table;
  const std::uint8_t* rep_base;
  std::size_t prefix_index;
  std::size_t i2_limit;  // i2 stays below it
  unsigned hlog;
  std::uint32_t r1;
  // The cycle's. cand is the table's entry for h0, read before i0 went in.
  std::size_t i0;
  std::size_t i2;
  std::size_t h0;
  std::size_t h1;
  std::size_t cand;
  std::size_t step;
  std::size_t next_step;  // the step grows when i2 reaches it

  // One pass: which probe agreed, or none and the pass has moved on to
  // the next pairs, by the step given.
  [[gnu::always_inline]] Hit pass(const std::size_t by) {
    // The 8 bytes at i2 give the repeat's bytes and both hashes of its
    // pair (the hashes use 7 bytes at most).
    const std::uint64_t w2 = load64(base + i2);
    const std::uint32_t rval = load32(rep_base + i2);
    table[h0] = static_cast<std::uint32_t>(i0);
    // The bytes first: they rarely agree, and with no repeat offset
    // (r1 == 0) they always do, so the offset is tested only then.
    if (static_cast<std::uint32_t>(w2) == rval && r1 > 0) return Hit::repeat;
    if (candidate_matches<true>(base, cand, prefix_index, base + i0)) return Hit::first;
    cand = table[h1];
    h0 = h1;
    h1 = hash_word(w2, hlog, kMls);
    table[h0] = static_cast<std::uint32_t>(i0 + 1);
    if (candidate_matches<true>(base, cand, prefix_index, base + i0 + 1)) return Hit::second;
    cand = table[h1];
    h0 = h1;
    h1 = hash_word(w2 >> 8, hlog, kMls);
    i0 = i2;
    i2 = i0 + by;
    return Hit::none;
  }

  [[gnu::always_inline]] void grow() {
    ++step;
    __builtin_prefetch(base + i0 + 1 + 64);
    __builtin_prefetch(base + i0 + 1 + 128);
  }

  // Passes until a probe agrees (its kind), the step grows (none) or the
  // block ends (none, i2 at i2_limit or past). The passes test a single
  // bound, the nearer of next_step and the block's limit.
  [[gnu::always_inline]] Hit until_growth() {
    const std::size_t bound = std::min(next_step, i2_limit);
    Hit hit;
    while ((hit = pass(step)) == Hit::none && i2 < bound) {
    }
    if (hit == Hit::none && i2 < i2_limit) {
      grow();
      next_step += 128;
    }
    return hit;
  }

  // The rest of the cycle (the step has just grown): which probe agreed,
  // or none at the block's end.
  [[gnu::always_inline]] Hit grown() {
    Hit hit;
    while (step < 128) {
      hit = until_growth();
      if (hit != Hit::none || i2 >= i2_limit) return hit;
    }
    // From here every pass grows the step: i2 + step has reached
    // next_step, and with a step of 128 or more each pass's i2 stays there
    // as next_step moves 128 on. The step is then one more than i2 - i0,
    // so it needs no register of its own.
    while ((hit = pass(i2 - i0 + 1)) == Hit::none && i2 < i2_limit) {
    }
    step = i2 - i0 + 1;
    return hit;
  }
};

// Build supplies grown(), the search once the step has grown, built for
// the same processor features as the caller.
template <class Build, unsigned kMls, bool kBranchFree>
[[gnu::always_inline]] inline std::size_t compress_fast_no_dict(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3],
                                                                const void* src, std::size_t size) {
  std::uint32_t* const table = ms->hash_table;
  const unsigned hlog = ms->params.hash_log;
  const std::size_t step_size = (ms->params.target_length == 0 ? 1 : ms->params.target_length) + 1;
  const std::uint8_t* const base = ms->window.base;
  const auto* const istart = static_cast<const std::uint8_t*>(src);
  const auto end_index = static_cast<std::uint32_t>(istart - base + size);
  const std::uint32_t prefix_index = lowest_prefix_index(ms, end_index);
  const std::uint8_t* const prefix_start = base + prefix_index;
  const std::uint8_t* const iend = istart + size;
  const std::uint8_t* const ilimit = iend - 8;
  // The last position a pass's second pair may start below.
  const std::uint8_t* const ip2_limit = ilimit - 1;
  // Where the forward count stops comparing 16 bytes at a time.
  const std::uint8_t* const count_limit16 = size > 15 ? iend - 15 : istart;
  const std::uint8_t* anchor = istart;
  const std::uint8_t* ip0 = istart;
  std::uint32_t r1 = rep[0];
  std::uint32_t r2 = rep[1];
  SavedReps saved;
  if (size <= 8) return size;
  ip0 += (ip0 == prefix_start);
  {
    const auto cur = static_cast<std::uint32_t>(ip0 - base);
    const std::uint32_t window_low = lowest_prefix_index(ms, cur);
    set_aside_reps(r1, r2, cur - window_low, &saved);
  }
  auto hash = [&](const std::uint8_t* p) { return hash_bytes(p, hlog, kMls); };
  // Sequences go to a local copy of the store, written back at the end:
  // the literal copies cannot then make the compiler reload its pointers.
  SeqStore out = *seqs;
  // The 8 bytes at ip0 whenever a cycle starts (the block has more than 8,
  // and ip0 is at most its second byte here). After a match they come out
  // of the forward count, so the next cycle's hashes need not wait for a
  // read at the match end.
  static_assert(kMls <= 7, "the hash of ip0 + 1 uses the 7 bytes after ip0 only");
  std::uint64_t at_ip0 = load64(ip0);

  while (true) {
    // Cycle start.
    std::size_t step = step_size;
    const std::uint8_t* next_step = ip0 + 128;
    // Each pass probes the pairs (ip0, ip0 + 1) and (ip2, ip2 + 1); only
    // ip0 and ip2 are kept, so the loop's state stays in registers.
    const std::uint8_t* ip2 = ip0 + step;
    if (ip2 >= ip2_limit) break;
    std::size_t h0 = hash_word(at_ip0, hlog, kMls);
    std::size_t h1 = hash_word(at_ip0 >> 8, hlog, kMls);
    std::uint32_t cand = table[h0];
    std::uint32_t current = 0;
    bool new_offset = false;
    // One pass; true when it found a match. The argument picks the
    // candidate test (true: branch-free).
    auto pass = [&](auto form) __attribute__((always_inline)) -> bool {
      constexpr bool kFree = decltype(form)::value;
      const std::uint32_t rval = load32(ip2 - r1);
      table[h0] = static_cast<std::uint32_t>(ip0 - base);
      // The bytes first: they rarely agree, and with no repeat offset
      // (r1 == 0) they always do, so the offset is tested only then.
      if (load32(ip2) == rval && r1 > 0) {
        current = static_cast<std::uint32_t>(ip0 - base);
        table[h1] = current + 1;
        ip0 = ip2;
        return true;
      }
      if (candidate_matches<kFree>(base, cand, prefix_index, ip0)) {
        current = static_cast<std::uint32_t>(ip0 - base);
        table[h1] = current + 1;
        new_offset = true;
        return true;
      }
      cand = table[h1];
      h0 = h1;
      h1 = hash(ip2);
      table[h0] = static_cast<std::uint32_t>(ip0 + 1 - base);
      if (candidate_matches<kFree>(base, cand, prefix_index, ip0 + 1)) {
        ++ip0;
        current = static_cast<std::uint32_t>(ip0 - base);
        if (step <= 4) table[h1] = static_cast<std::uint32_t>(ip2 - base);
        new_offset = true;
        return true;
      }
      cand = table[h1];
      h0 = h1;
      h1 = hash(ip2 + 1);
      ip0 = ip2;
      ip2 = ip0 + step;
      if (ip2 >= next_step) {
        ++step;
        __builtin_prefetch(ip0 + 1 + 64);
        __builtin_prefetch(ip0 + 1 + 128);
        next_step += 128;
      }
      return false;
    };
    bool found = false;
    // Large windows take the branching test until the step first grows.
    // Matches are mostly found here; once the step has grown the search
    // runs in a function of its own, whose values stay in registers.
    do {
      found = pass(std::bool_constant<kBranchFree>{});
    } while (!found && ip2 < ip2_limit && step == step_size);
    if (!found && ip2 < ip2_limit) {
      FastSearch<kMls> search{base, table,
                              reinterpret_cast<const std::uint8_t*>(reinterpret_cast<std::uintptr_t>(base) - r1),
                              prefix_index, static_cast<std::size_t>(ip2_limit - base), hlog, r1,
                              static_cast<std::size_t>(ip0 - base), static_cast<std::size_t>(ip2 - base), h0, h1,
                              cand, step, static_cast<std::size_t>(next_step - base)};
      const Hit hit = Build::template grown<kMls>(&search);
      if (hit == Hit::none) break;
      found = true;
      ip0 = base + search.i0;
      h1 = search.h1;
      cand = static_cast<std::uint32_t>(search.cand);
      current = static_cast<std::uint32_t>(search.i0);
      if (hit == Hit::repeat) {
        table[h1] = current + 1;
        ip0 = base + search.i2;
      } else if (hit == Hit::first) {
        table[h1] = current + 1;
        new_offset = true;
      } else {
        ++ip0;
        ++current;
        if (search.step <= 4) table[h1] = static_cast<std::uint32_t>(search.i2);
        new_offset = true;
      }
    }
    if (!found) break;
    // The match agrees in its 4 bytes at ip0. It is counted forward from
    // there before it is extended backwards. At a new offset the count's
    // first 8 bytes are read at base + the candidate's index + 4, so that
    // read waits on nothing but the table; the match pointer is formed
    // apart (hidden from the compiler, which would otherwise read through
    // it and add its forming to the wait).
    const std::uint8_t* match;
    std::size_t length = 4;
    std::uint32_t off_base = 1;
    if (new_offset) {
      std::uint32_t match_index = cand;
      asm("" : "+r"(match_index));
      match = base + match_index;
      if (ip0 + 4 < count_limit16) [[likely]] {
        const std::uint64_t word = load64(ip0 + 4);
        length += count_forward_with_end_after(ip0 + 4, match + 4, word, word ^ load64(base + cand + 4), iend,
                                               count_limit16, &at_ip0);
      } else {
        length += count_forward_with_end(ip0 + 4, match + 4, iend, count_limit16, &at_ip0);
      }
      r2 = r1;
      r1 = static_cast<std::uint32_t>(ip0 - match);
      off_base = offset_to_off_base(r1);
      while (ip0 > anchor && match > prefix_start && ip0[-1] == match[-1]) {
        --ip0;
        --match;
        ++length;
      }
    } else {
      match = ip0 - r1;
      length += count_forward_with_end(ip0 + 4, match + 4, iend, count_limit16, &at_ip0);
      // A repeat is found two or more bytes past its cycle's start, so it
      // may take one byte back without passing the anchor.
      const std::size_t back = ip0[-1] == match[-1] ? 1 : 0;
      ip0 -= back;
      length += back;
    }
    seq_store_add(&out, static_cast<std::size_t>(ip0 - anchor), anchor, iend, off_base, length);
    ip0 += length;
    anchor = ip0;
    if (ip0 <= ilimit) [[likely]] {
      table[hash(base + current + 2)] = current + 2;
      table[hash(ip0 - 2)] = static_cast<std::uint32_t>(ip0 - 2 - base);
      // Repeats of the second offset right after the match are rare: the
      // test stays on the common path, the loop off it. The bytes first:
      // with no second offset (r2 == 0) they always agree.
      if (static_cast<std::uint32_t>(at_ip0) == load32(ip0 - r2) && r2 > 0) [[unlikely]] {
        do {
          const std::size_t len = count_forward_with_end(ip0 + 4, ip0 + 4 - r2, iend, count_limit16, &at_ip0) + 4;
          std::swap(r1, r2);
          table[hash(ip0)] = static_cast<std::uint32_t>(ip0 - base);
          ip0 += len;
          seq_store_add(&out, 0, anchor, iend, 1, len);
          anchor = ip0;
        } while (ip0 <= ilimit && static_cast<std::uint32_t>(at_ip0) == load32(ip0 - r2));
      }
    }
  }
  *seqs = out;
  restore_reps(rep, r1, r2, saved);
  return static_cast<std::size_t>(iend - anchor);
}

}  // namespace

namespace {

// The search runs on a local copy, whose members the table's stores cannot
// alias, so they stay in registers.
template <unsigned kMls>
[[gnu::always_inline]] inline Hit search_grown(FastSearch<kMls>* search) {
  FastSearch<kMls> s = *search;
  const Hit hit = s.grown();
  *search = s;
  return hit;
}

// Each instance is a function of its own, so that the register allocator
// weighs one instance's loops at a time (in one function holding all eight
// the fast loop kept its step, next step boundary and limit on the stack).
struct GenericBuild {
  template <unsigned kMls, bool kBranchFree>
  [[gnu::noinline]] static std::size_t run(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3], const void* src,
                                           std::size_t size) {
    return compress_fast_no_dict<GenericBuild, kMls, kBranchFree>(ms, seqs, rep, src, size);
  }
  template <unsigned kMls>
  [[gnu::noinline]] static Hit grown(FastSearch<kMls>* search) {
    return search_grown(search);
  }
};

#if defined(__x86_64__)
// The same loops built for BMI1/BMI2: the hash's shift by a variable count
// and the zero-count of the match extension become single instructions.
// The output is the same.
struct Bmi2Build {
  template <unsigned kMls, bool kBranchFree>
  [[gnu::noinline, gnu::target("bmi,bmi2")]] static std::size_t run(MatchState* ms, SeqStore* seqs,
                                                                    std::uint32_t rep[3], const void* src,
                                                                    std::size_t size) {
    return compress_fast_no_dict<Bmi2Build, kMls, kBranchFree>(ms, seqs, rep, src, size);
  }
  template <unsigned kMls>
  [[gnu::noinline, gnu::target("bmi,bmi2")]] static Hit grown(FastSearch<kMls>* search) {
    return search_grown(search);
  }
};
#endif

template <class Build>
std::size_t fast_by_params(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3], const void* src, std::size_t size) {
  const bool small_window = ms->params.window_log <= 18;
  switch (ms->params.min_match) {
    case 5:
      return small_window ? Build::template run<5, true>(ms, seqs, rep, src, size)
                          : Build::template run<5, false>(ms, seqs, rep, src, size);
    case 6:
      return small_window ? Build::template run<6, true>(ms, seqs, rep, src, size)
                          : Build::template run<6, false>(ms, seqs, rep, src, size);
    case 7:
      return small_window ? Build::template run<7, true>(ms, seqs, rep, src, size)
                          : Build::template run<7, false>(ms, seqs, rep, src, size);
    default:
      return small_window ? Build::template run<4, true>(ms, seqs, rep, src, size)
                          : Build::template run<4, false>(ms, seqs, rep, src, size);
  }
}

}  // namespace

void BRISK_fillHashTable(MatchState* ms, const std::uint8_t* end, TableFillMode mode, TableTarget target) {
  const std::uint8_t* const base = ms->window.base;
  const unsigned mls = ms->params.min_match >= 5 && ms->params.min_match <= 7 ? ms->params.min_match : 4;
  const bool tagged = target == TableTarget::for_comp_dict;
  const unsigned width = ms->params.hash_log + (tagged ? kTagBits : 0);
  std::uint32_t* const table = ms->hash_table;
  const auto end_index = static_cast<std::uint32_t>(end - base);
  auto put = [&](std::uint32_t i, bool only_empty) {
    const std::size_t h = hash_bytes(base + i, width, mls);
    std::uint32_t& slot = table[tagged ? h >> kTagBits : h];
    if (only_empty && slot != 0) return;
    slot = tagged ? tagged_entry(i, h) : i;
  };
  // Groups of three whose last position still has 8 bytes before the end.
  for (std::uint32_t i = ms->next_to_update; end_index >= 10 && i <= end_index - 10; i += 3) {
    put(i, false);
    if (mode == TableFillMode::full) {
      put(i + 1, true);
      put(i + 2, true);
    }
  }
}

std::size_t BRISK_compressBlock_fast(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3], const void* src,
                                     std::size_t size) {
#if defined(__x86_64__)
  if (cpu_has_bmi2()) return fast_by_params<Bmi2Build>(ms, seqs, rep, src, size);
#endif
  return fast_by_params<GenericBuild>(ms, seqs, rep, src, size);
}


std::size_t BRISK_compressBlock_fast_extSegment(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3],
                                                const void* src, std::size_t size) {
  const unsigned mls = ms->params.min_match >= 5 && ms->params.min_match <= 7 ? ms->params.min_match : 4;
  std::uint32_t* const table = ms->hash_table;
  const unsigned hlog = ms->params.hash_log;
  const std::size_t step_size = (ms->params.target_length == 0 ? 1 : ms->params.target_length) + 1;
  const auto* const istart = static_cast<const std::uint8_t*>(src);
  const std::uint8_t* const iend = istart + size;
  const std::uint8_t* const ilimit = iend - 8;
  const SegmentPair seg(ms, iend);
  if (!seg.two()) return BRISK_compressBlock_fast(ms, seqs, rep, src, size);
  const std::uint8_t* const base = seg.base;
  const std::uint32_t low = seg.low;
  const std::uint32_t prefix_index = seg.prefix_index;
  if (size <= 8) return size;
  // A repeat index just below the prefix would read across the segment end.
  auto usable = [&](std::uint32_t i) { return prefix_index - i >= 4; };
  auto hash = [&](const std::uint8_t* p) { return hash_bytes(p, hlog, mls); };
  auto index = [&](const std::uint8_t* p) { return static_cast<std::uint32_t>(p - base); };

  std::uint32_t r1 = rep[0];
  std::uint32_t r2 = rep[1];
  SavedReps saved;
  {
    const std::uint32_t max_rep = index(istart) - low;
    if (r2 >= max_rep) saved.saved2 = r2, r2 = 0;
    if (r1 >= max_rep) saved.saved1 = r1, r1 = 0;
  }
  const std::uint8_t* anchor = istart;
  const std::uint8_t* ip0 = istart;
  while (true) {
    std::size_t step = step_size;
    const std::uint8_t* next_step = ip0 + 128;
    const std::uint8_t* ip1 = ip0 + 1;
    const std::uint8_t* ip2 = ip0 + step;
    const std::uint8_t* ip3 = ip2 + 1;
    if (ip3 >= ilimit) break;
    std::size_t h0 = hash(ip0);
    std::size_t h1 = hash(ip1);
    std::uint32_t cand = table[h0];
    std::uint32_t current = 0;
    const std::uint8_t* match = nullptr;
    const std::uint8_t* match_end = nullptr;
    std::uint32_t off_base = 0;
    std::size_t length = 0;
    bool found = false;
    do {
      current = index(ip0);
      table[h0] = current;
      const std::uint32_t rep_index = index(ip2) - r1;
      if (r1 > 0 && usable(rep_index) && load32(seg.at(rep_index)) == load32(ip2)) {
        ip0 = ip2;
        match = seg.at(rep_index);
        match_end = seg.segment_end(rep_index);
        length = ip0[-1] == match[-1] ? 5 : 4;
        ip0 -= length - 4;
        match -= length - 4;
        off_base = 1;
        found = true;
        break;
      }
      if (cand >= low && load32(seg.at(cand)) == load32(ip0)) {
        found = true;
        break;
      }
      cand = table[h1];
      h0 = h1;
      h1 = hash(ip2);
      ip0 = ip1;
      ip1 = ip2;
      ip2 = ip3;
      current = index(ip0);
      table[h0] = current;
      if (cand >= low && load32(seg.at(cand)) == load32(ip0)) {
        found = true;
        break;
      }
      cand = table[h1];
      h0 = h1;
      h1 = hash(ip2);
      ip0 = ip1;
      ip1 = ip2;
      ip2 = ip0 + step;
      ip3 = ip1 + step;
      if (ip2 >= next_step) {
        ++step;
        __builtin_prefetch(ip1 + 64);
        __builtin_prefetch(ip1 + 128);
        next_step += 128;
      }
    } while (ip3 < ilimit);
    if (!found) break;
    if (off_base == 0) {
      match = seg.at(cand);
      match_end = seg.segment_end(cand);
      const std::uint8_t* const limit = seg.back_limit(cand);
      r2 = r1;
      r1 = current - cand;
      off_base = offset_to_off_base(r1);
      length = 4;
      while (ip0 > anchor && match > limit && ip0[-1] == match[-1]) {
        --ip0;
        --match;
        ++length;
      }
    }
    length += count_across_segments(ip0 + length, match + length, iend, match_end, seg.prefix_start);
    seq_store_add(seqs, static_cast<std::size_t>(ip0 - anchor), anchor, iend, off_base, length);
    ip0 += length;
    anchor = ip0;
    if (ip1 < ip0) table[h1] = index(ip1);
    if (ip0 <= ilimit) {
      table[hash(base + current + 2)] = current + 2;
      table[hash(ip0 - 2)] = index(ip0 - 2);
      while (ip0 <= ilimit && r2 > 0) {
        const std::uint32_t r2_index = index(ip0) - r2;
        if (!usable(r2_index) || load32(seg.at(r2_index)) != load32(ip0)) break;
        const std::size_t len = seg.count(ip0, r2_index, 4) + 4;
        std::swap(r1, r2);
        seq_store_add(seqs, 0, anchor, iend, 1, len);
        table[hash(ip0)] = index(ip0);
        ip0 += len;
        anchor = ip0;
      }
    }
  }
  restore_reps(rep, r1, r2, saved);
  return static_cast<std::size_t>(iend - anchor);
}

namespace {

// The fast compressor with a prepared dictionary attached: its hash table is
// probed alongside the frame's own at every searched position. Its entries
// are tagged, so most of its stale or foreign candidates are turned down
// before any of its bytes are read. Dictionary index j stands for j + delta,
// the dictionary lying just below the frame's input, so its matches may run
// on into the input. The step grows every 256 bytes; the repeat offsets are
// used as the caller gives them.
template <unsigned kMls>
std::size_t compress_fast_attached(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3], const void* src,
                                   std::size_t size) {
  const MatchState* const d = ms->attached_dict;
  std::uint32_t* const table = ms->hash_table;
  const unsigned hlog = ms->params.hash_log;
  const std::uint32_t* const dict_table = d->hash_table;
  const unsigned dict_hlog = d->params.hash_log + kTagBits;
  const std::size_t step_size = ms->params.target_length == 0 ? 1 : ms->params.target_length;
  const std::uint8_t* const base = ms->window.base;
  const std::uint32_t prefix_index = ms->window.dict_limit;
  const std::uint8_t* const prefix_start = base + prefix_index;
  const std::uint8_t* const dict_base = d->window.base;
  const std::uint32_t dict_start_index = d->window.dict_limit;
  const std::uint8_t* const dict_start = dict_base + dict_start_index;
  const std::uint8_t* const dict_end = d->window.next_src;
  const auto dict_end_index = static_cast<std::uint32_t>(dict_end - dict_base);
  const std::uint32_t delta = prefix_index - dict_end_index;
  const std::uint32_t history_low = dict_start_index + delta;  // the dictionary's first byte, as a frame index
  const auto* const istart = static_cast<const std::uint8_t*>(src);
  const std::uint8_t* const iend = istart + size;
  if (ms->prefetch_comp_dict_tables != 0) prefetch_table_l2(dict_table, std::size_t{4} << d->params.hash_log);
  if (size <= 8) return size;
  const std::uint8_t* const ilimit = iend - 8;
  auto index = [&](const std::uint8_t* p) { return static_cast<std::uint32_t>(p - base); };
  auto hash = [&](const std::uint8_t* p) { return hash_bytes(p, hlog, kMls); };
  auto dict_hash = [&](const std::uint8_t* p) { return hash_bytes(p, dict_hlog, kMls); };
  // The dictionary's candidate for a tagged hash: its index, or 0 (never a
  // usable one: the test wants an index above the dictionary's start) when
  // the tags differ.
  auto dict_candidate = [&](std::size_t dh) {
    const std::uint32_t e = dict_table[dh >> kTagBits];
    return tag_agrees(e, dh) ? e >> kTagBits : 0;
  };
  auto at = [&](std::uint32_t i) { return i < prefix_index ? dict_base + (i - delta) : base + i; };
  auto segment_end = [&](std::uint32_t i) { return i < prefix_index ? dict_end : iend; };
  // A repeat at position index i: within the history and not straddling
  // the end of the dictionary.
  auto repeat_usable = [&](std::uint32_t i, std::uint32_t offset) {
    return offset > 0 && offset <= i - history_low && (prefix_index - 1) - (i - offset) >= 3;
  };
  std::uint32_t r1 = rep[0];
  std::uint32_t r2 = rep[1];
  const std::uint8_t* anchor = istart;
  const std::uint8_t* ip0 = istart;
  ip0 += (ip0 == prefix_start && dict_end == dict_start);

  while (ip0 + step_size <= ilimit) {
    const std::uint8_t* ip1 = ip0 + step_size;
    std::size_t h0 = hash(ip0);
    std::uint32_t dict_cand = dict_candidate(dict_hash(ip0));
    std::uint32_t cand = table[h0];
    std::uint32_t cur = index(ip0);
    std::size_t step = step_size;
    const std::uint8_t* next_step = ip0 + 256;
    std::size_t length = 0;
    std::uint32_t off_base = 0;
    for (;;) {
      const std::uint32_t r = cur + 1 - r1;
      const std::size_t h1 = hash(ip1);
      const std::size_t d1 = dict_hash(ip1);
      table[h0] = cur;
      if (repeat_usable(cur + 1, r1) && load32(at(r)) == load32(ip0 + 1)) {
        length = count_across_segments(ip0 + 5, at(r) + 4, iend, segment_end(r), prefix_start) + 4;
        ++ip0;
        off_base = 1;
        break;
      }
      if (dict_cand > dict_start_index && cand <= prefix_index && load32(dict_base + dict_cand) == load32(ip0)) {
        const std::uint8_t* match = dict_base + dict_cand;
        const std::uint32_t offset = cur - dict_cand - delta;
        length = count_across_segments(ip0 + 4, match + 4, iend, dict_end, prefix_start) + 4;
        while (ip0 > anchor && match > dict_start && ip0[-1] == match[-1]) {
          --ip0;
          --match;
          ++length;
        }
        r2 = r1;
        r1 = offset;
        off_base = offset_to_off_base(offset);
        break;
      }
      if (candidate_matches<true>(base, cand, prefix_index, ip0)) {
        const std::uint8_t* match = base + cand;
        const auto offset = static_cast<std::uint32_t>(ip0 - match);
        length = count_forward(ip0 + 4, match + 4, iend) + 4;
        while (ip0 > anchor && match > prefix_start && ip0[-1] == match[-1]) {
          --ip0;
          --match;
          ++length;
        }
        r2 = r1;
        r1 = offset;
        off_base = offset_to_off_base(offset);
        break;
      }
      dict_cand = dict_candidate(d1);
      cand = table[h1];
      if (ip1 >= next_step) {
        ++step;
        next_step += 256;
      }
      ip0 = ip1;
      ip1 += step;
      if (ip1 > ilimit) {
        rep[0] = r1;
        rep[1] = r2;
        return static_cast<std::size_t>(iend - anchor);
      }
      cur = index(ip0);
      h0 = h1;
    }
    seq_store_add(seqs, static_cast<std::size_t>(ip0 - anchor), anchor, iend, off_base, length);
    ip0 += length;
    anchor = ip0;
    if (ip0 <= ilimit) {
      table[hash(base + cur + 2)] = cur + 2;
      table[hash(ip0 - 2)] = index(ip0 - 2);
      while (ip0 <= ilimit) {
        const std::uint32_t i = index(ip0);
        if (!repeat_usable(i, r2)) break;
        const std::uint32_t r = i - r2;
        if (load32(at(r)) != load32(ip0)) break;
        const std::size_t len = count_across_segments(ip0 + 4, at(r) + 4, iend, segment_end(r), prefix_start) + 4;
        std::swap(r1, r2);
        seq_store_add(seqs, 0, anchor, iend, 1, len);
        table[hash(ip0)] = i;
        ip0 += len;
        anchor = ip0;
      }
    }
  }
  rep[0] = r1;
  rep[1] = r2;
  return static_cast<std::size_t>(iend - anchor);
}

}  // namespace

std::size_t BRISK_compressBlock_fast_attachedDict(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3],
                                                  const void* src, std::size_t size) {
  switch (ms->params.min_match) {
    case 5: return compress_fast_attached<5>(ms, seqs, rep, src, size);
    case 6: return compress_fast_attached<6>(ms, seqs, rep, src, size);
    case 7: return compress_fast_attached<7>(ms, seqs, rep, src, size);
    default: return compress_fast_attached<4>(ms, seqs, rep, src, size);
  }
}

}  // namespace brisk::detail
