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
template <bool kBranchFree>
inline bool candidate_matches(const std::uint8_t* base, std::uint32_t cand, std::uint32_t prefix_index,
                              const std::uint8_t* p) {
  if constexpr (kBranchFree) {
    // A conditional move: hidden from the compiler, which would otherwise
    // see that an index below the prefix decides the result and branch on it.
    std::uint32_t at = std::max(cand, prefix_index);
    asm("" : "+r"(at));
    return load32(base + at) == load32(p) && cand >= prefix_index;
  } else {
    return cand >= prefix_index && load32(base + cand) == load32(p);
  }
}

template <unsigned kMls, bool kBranchFree>
[[gnu::always_inline]] inline std::size_t compress_fast_no_dict(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3], const void* src,
                                  std::size_t size) {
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
    // Past that the input has gone 128 bytes without a match, and in such
    // stretches (incompressible data) the table holds stale entries below
    // the prefix beside fresh ones: the branch-free test is cheaper there.
    if constexpr (!kBranchFree) {
      do {
        found = pass(std::false_type{});
      } while (!found && ip2 < ip2_limit && step == step_size);
    }
    while (!found && ip2 < ip2_limit) found = pass(std::true_type{});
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

[[gnu::always_inline]] inline std::size_t fast_by_params(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3],
                                                         const void* src, std::size_t size) {
  const bool small_window = ms->params.window_log <= 18;
  switch (ms->params.min_match) {
    case 5:
      return small_window ? compress_fast_no_dict<5, true>(ms, seqs, rep, src, size)
                          : compress_fast_no_dict<5, false>(ms, seqs, rep, src, size);
    case 6:
      return small_window ? compress_fast_no_dict<6, true>(ms, seqs, rep, src, size)
                          : compress_fast_no_dict<6, false>(ms, seqs, rep, src, size);
    case 7:
      return small_window ? compress_fast_no_dict<7, true>(ms, seqs, rep, src, size)
                          : compress_fast_no_dict<7, false>(ms, seqs, rep, src, size);
    default:
      return small_window ? compress_fast_no_dict<4, true>(ms, seqs, rep, src, size)
                          : compress_fast_no_dict<4, false>(ms, seqs, rep, src, size);
  }
}

[[gnu::noinline]] std::size_t fast_generic(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3], const void* src,
                                           std::size_t size) {
  return fast_by_params(ms, seqs, rep, src, size);
}

#if defined(__x86_64__)
// The same loops built for BMI1/BMI2: the hash's shift by a variable count
// and the zero-count of the match extension become single instructions.
// The output is the same.
[[gnu::noinline, gnu::target("bmi,bmi2")]] std::size_t fast_bmi2(MatchState* ms, SeqStore* seqs,
                                                                 std::uint32_t rep[3], const void* src,
                                                                 std::size_t size) {
  return fast_by_params(ms, seqs, rep, src, size);
}
#endif

}  // namespace

std::size_t BRISK_compressBlock_fast(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3], const void* src,
                                     std::size_t size) {
#if defined(__x86_64__)
  if (cpu_has_bmi2()) return fast_bmi2(ms, seqs, rep, src, size);
#endif
  return fast_generic(ms, seqs, rep, src, size);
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
// probed alongside the frame's own at every searched position. Dictionary
// index j stands for j + delta, the dictionary lying just below the frame's
// input, so its matches may run on into the input. The step grows every
// 256 bytes; the repeat offsets are used as the caller gives them.
template <unsigned kMls>
std::size_t compress_fast_attached(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3], const void* src,
                                   std::size_t size) {
  const MatchState* const d = ms->attached_dict;
  std::uint32_t* const table = ms->hash_table;
  const unsigned hlog = ms->params.hash_log;
  const std::uint32_t* const dict_table = d->hash_table;
  const unsigned dict_hlog = d->params.hash_log;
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
  if (size <= 8) return size;
  const std::uint8_t* const ilimit = iend - 8;
  auto index = [&](const std::uint8_t* p) { return static_cast<std::uint32_t>(p - base); };
  auto hash = [&](const std::uint8_t* p) { return hash_bytes(p, hlog, kMls); };
  auto dict_hash = [&](const std::uint8_t* p) { return hash_bytes(p, dict_hlog, kMls); };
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
    std::uint32_t dict_cand = dict_table[dict_hash(ip0)];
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
      dict_cand = dict_table[d1];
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
