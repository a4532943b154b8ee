// The double-fast block compressor: a long table of 8-byte hashes beside a
// short table of min_match-byte hashes; long candidates are preferred, and a
// short match may give way to a longer one found one byte later.
#include <algorithm>
#include <utility>

#include "compress/match_state.h"
#include "match/lazy.h"

namespace brisk::detail {

namespace {

// Runs in cycles: each searches forward from ip for one match, stores it with the literals since
// anchor, then tries the second repeat offset at the match's end. Both tables map a hash to an
// index from window.base, and a candidate's bytes are compared before it is accepted. The return
// value is the number of bytes after the last match, which the sequences do not cover.
template <unsigned kMls>
std::size_t compress_double_fast_no_dict(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3], const void* src,
                                         std::size_t size) {
  std::uint32_t* const long_table = ms->hash_table;
  std::uint32_t* const short_table = ms->chain_table;
  const unsigned hlog_long = ms->params.hash_log;
  const unsigned hlog_short = ms->params.chain_log;
  const std::uint8_t* const base = ms->window.base;
  const auto* const istart = static_cast<const std::uint8_t*>(src);
  const std::uint8_t* const iend = istart + size;
  // The last position at which 8 bytes can still be read inside the block; the searches and table
  // insertions below are bounded by it.
  const std::uint8_t* const ilimit = iend - 8;
  const auto end_index = static_cast<std::uint32_t>(iend - base);
  const std::uint32_t prefix_index = lowest_prefix_index(ms, end_index);
  const std::uint8_t* const prefix_start = base + prefix_index;
  const std::uint8_t* anchor = istart;
  const std::uint8_t* ip = istart;
  std::uint32_t r1 = rep[0];
  std::uint32_t r2 = rep[1];
  std::uint32_t saved1 = 0;
  std::uint32_t saved2 = 0;
  if (size <= 8) return size;
  // At the very start of the prefix there is nothing earlier to match, so the search begins one
  // byte later. With size above 8 the 8-byte read at ip still fits.
  ip += (ip == prefix_start);
  {
    const auto cur = static_cast<std::uint32_t>(ip - base);
    const std::uint32_t max_rep = cur - lowest_prefix_index(ms, cur);
    // A repeat offset reaching below the window is set to 0, which switches it off for the block,
    // and its value is kept for the end. With cur 100 and a lowest index of 40, max_rep is 60, so
    // an offset of 75 is set aside.
    if (r2 > max_rep) saved2 = r2, r2 = 0;
    if (r1 > max_rep) saved1 = r1, r1 = 0;
  }
  auto hl = [&](const std::uint8_t* p) { return hash_bytes(p, hlog_long, 8); };
  auto hs = [&](const std::uint8_t* p) { return hash_bytes(p, hlog_short, kMls); };
  auto index = [&](const std::uint8_t* p) { return static_cast<std::uint32_t>(p - base); };
  // The 8 bytes at ip whenever a cycle starts (as in the fast compressor:
  // after a match they come out of its forward count).
  std::uint64_t at_ip = load64(ip);

  while (true) {
    std::size_t step = 1;
    const std::uint8_t* next_step = ip + 256;
    const std::uint8_t* ip1 = ip + 1;
    if (ip1 > ilimit) break;
    std::size_t h_long0 = hash_word(at_ip, hlog_long, 8);
    // Read before the loop puts ip's own index into the same slot; after that store the lookup
    // would return the position itself.
    std::uint32_t c_long0 = long_table[h_long0];
    std::size_t h_short0 = hash_word(at_ip, hlog_short, kMls);
    std::size_t h_long1 = 0;
    std::uint32_t c_long1 = 0;
    std::uint32_t cur = 0;
    const std::uint8_t* match = nullptr;
    std::size_t length = 0;
    std::uint32_t off_base = 0;
    bool found = false;
    bool is_rep = false;
    do {
      // The short candidate must also be taken out before its slot is overwritten with cur.
      const std::uint32_t c_short0 = short_table[h_short0];
      cur = index(ip);
      long_table[h_long0] = cur;
      short_table[h_short0] = cur;
      // The repeat is tried one byte ahead, so its sequence has at least one literal. The test r1
      // > 0 comes first because with offset 0 the bytes would be compared with themselves and
      // agree.
      if (r1 > 0 && load32(ip + 1 - r1) == load32(ip + 1)) {
        length = count_forward_with_end(ip + 5, ip + 5 - r1, iend, &at_ip) + 4;
        ++ip;
        off_base = 1;
        is_rep = true;
        found = true;
        break;
      }
      // Computed before the long test because the hash is also needed after a match, where ip1 may
      // be inserted, and by the next pass as its h_long0.
      h_long1 = hl(ip1);
      // The index test comes first, so bytes below the prefix are not read for stale or empty
      // entries.
      if (c_long0 >= prefix_index && load64(base + c_long0) == load64(ip)) {
        match = base + c_long0;
        length = count_forward_with_end(ip + 8, match + 8, iend, &at_ip) + 8;
        // Moving both pointers back together leaves the offset ip - match and the match's end
        // unchanged, so at_ip stays valid. The bounds keep the match from overlapping stored
        // literals or leaving the prefix.
        while (ip > anchor && match > prefix_start && ip[-1] == match[-1]) {
          --ip;
          --match;
          ++length;
        }
        found = true;
        break;
      }
      // Read after cur went into the table, so if both positions share a slot the candidate is the
      // fresh entry. It becomes c_long0 when the search moves on.
      c_long1 = long_table[h_long1];
      if (c_short0 >= prefix_index && load32(base + c_short0) == load32(ip)) {
        match = base + c_short0;
        length = count_forward_with_end(ip + 4, match + 4, iend, &at_ip) + 4;
        if (c_long1 > prefix_index && load64(base + c_long1) == load64(ip1)) {
          std::uint64_t at_end1 = 0;
          const std::size_t l1 = count_forward_with_end(ip1 + 8, base + c_long1 + 8, iend, &at_end1) + 8;
          // The later match must be strictly longer: at equal lengths the short one stays, since
          // it starts earlier. at_ip is replaced together with ip and length because it has to
          // hold the bytes at the end of the match that is kept.
          if (l1 > length) {
            ip = ip1;
            length = l1;
            match = base + c_long1;
            at_ip = at_end1;
          }
        }
        while (ip > anchor && match > prefix_start && ip[-1] == match[-1]) {
          --ip;
          --match;
          ++length;
        }
        found = true;
        break;
      }
      // The step grows by one for each 256 bytes crossed without a match. For a cycle starting at
      // offset 0, ip1 reaches 256 with step 1; the step becomes 2 and the next pair is 256 and
      // 258.
      if (ip1 >= next_step) {
        __builtin_prefetch(ip1 + 64);
        __builtin_prefetch(ip1 + 128);
        ++step;
        next_step += 256;
      }
      ip = ip1;
      ip1 += step;
      // The long hash and candidate of ip1 are carried over, so a pass computes just one new long
      // hash and one new short hash.
      h_long0 = h_long1;
      c_long0 = c_long1;
      h_short0 = hs(ip);
    } while (ip1 <= ilimit);
    // The search reached the block's end; anchor is left where it was and the bytes from there on
    // are returned as literals.
    if (!found) break;
    // A new offset pushes the previous one into second place. A repeat match reuses r1, so both
    // offsets stay as they are.
    if (!is_rep) {
      r2 = r1;
      r1 = static_cast<std::uint32_t>(ip - match);
      off_base = offset_to_off_base(r1);
      // ip1 is cur + step, so with a step below 4 it falls inside a match of at least 4 bytes.
      // With a larger step it could lie at or past the match's end, and the table would then offer
      // a candidate that is not behind the next search position.
      if (step < 4) long_table[h_long1] = index(ip1);
    }
    seq_store_add(seqs, static_cast<std::size_t>(ip - anchor), anchor, iend, off_base, length);
    ip += length;
    anchor = ip;
    if (ip <= ilimit) {
      // Complementary insertion around the match just stored.
      long_table[hl(base + cur + 2)] = cur + 2;
      // Positions inside the match were not searched, so a few are added by hand to let later data
      // match them. cur is still the index where the search hit, unaffected by the backward
      // extension or the repeat's one-byte advance.
      long_table[hl(ip - 2)] = index(ip - 2);
      short_table[hs(base + cur + 2)] = cur + 2;
      short_table[hs(ip - 1)] = index(ip - 1);
      // The low 4 bytes of at_ip stand for the bytes at ip, which saves a read. Each match found
      // here refreshes at_ip through its forward count, so the test holds for the next round and
      // for the next cycle.
      while (ip <= ilimit && r2 > 0 && static_cast<std::uint32_t>(at_ip) == load32(ip - r2)) {
        const std::size_t len = count_forward_with_end(ip + 4, ip + 4 - r2, iend, &at_ip) + 4;
        // The offset just used becomes the most recent one: with r1 = 12 and r2 = 40, a match at
        // distance 40 leaves r1 = 40 and r2 = 12.
        std::swap(r1, r2);
        short_table[hs(ip)] = index(ip);
        long_table[hl(ip)] = index(ip);
        seq_store_add(seqs, 0, anchor, iend, 1, len);
        ip += len;
        anchor = ip;
      }
    }
  }
  // Offsets still 0 get their set-aside values back. If the first was set aside and a new one has
  // since been found, the old first belongs in second place: rep {75, 90} with both set aside and
  // one match at offset 20 gives {20, 75}, while no match at all gives {75, 90} again.
  rep[0] = r1 != 0 ? r1 : saved1;
  rep[1] = r2 != 0 ? r2 : (saved1 != 0 && r1 != 0 ? saved1 : saved2);
  return static_cast<std::size_t>(iend - anchor);
}

}  // namespace

// Turns the run-time min_match into a template argument so the short hash length is a compile-time
// constant. Values other than 5, 6 and 7 use 4 bytes, the same fallback as in
// BRISK_fillDoubleHashTable; the two must agree or filled entries would not be found.
std::size_t BRISK_compressBlock_doubleFast(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3], const void* src,
                                           std::size_t size) {
  switch (ms->params.min_match) {
    case 5: return compress_double_fast_no_dict<5>(ms, seqs, rep, src, size);
    case 6: return compress_double_fast_no_dict<6>(ms, seqs, rep, src, size);
    case 7: return compress_double_fast_no_dict<7>(ms, seqs, rep, src, size);
    default: return compress_double_fast_no_dict<4>(ms, seqs, rep, src, size);
  }
}


namespace {

// The variant for history held in two segments. Indices run on from the older segment into the
// prefix, but the bytes do not, so candidates are read through seg.at and counted through
// seg.count. Unlike the single-segment loop it hashes one position per pass and sets no repeat
// offsets aside.
template <unsigned kMls>
std::size_t compress_double_fast_ext(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3], const void* src,
                                     std::size_t size) {
  std::uint32_t* const long_table = ms->hash_table;
  std::uint32_t* const short_table = ms->chain_table;
  const unsigned hlog_long = ms->params.hash_log;
  const unsigned hlog_short = ms->params.chain_log;
  const auto* const istart = static_cast<const std::uint8_t*>(src);
  const std::uint8_t* const iend = istart + size;
  const std::uint8_t* const ilimit = iend - 8;
  const SegmentPair seg(ms, iend);
  // With a single segment the plain compressor does the whole block; this must precede any use of
  // the segment fields below.
  if (!seg.two()) return BRISK_compressBlock_doubleFast(ms, seqs, rep, src, size);
  const std::uint8_t* const base = seg.base;
  const std::uint32_t low = seg.low;
  const std::uint32_t prefix_index = seg.prefix_index;
  if (size <= 8) return size;
  // A repeat index among the three just below the prefix would read across
  // the older segment's end.
  auto usable = [&](std::uint32_t i) { return prefix_index - 1 - i >= 3; };
  auto hl = [&](const std::uint8_t* p) { return hash_bytes(p, hlog_long, 8); };
  auto hs = [&](const std::uint8_t* p) { return hash_bytes(p, hlog_short, kMls); };
  auto index = [&](const std::uint8_t* p) { return static_cast<std::uint32_t>(p - base); };

  std::uint32_t r1 = rep[0];
  std::uint32_t r2 = rep[1];
  const std::uint8_t* anchor = istart;
  const std::uint8_t* ip = istart;
  while (ip < ilimit) {
    const std::size_t h_short = hs(ip);
    const std::size_t h_long = hl(ip);
    // Both candidates are read before cur replaces them in the tables.
    const std::uint32_t cs = short_table[h_short];
    const std::uint32_t cl = long_table[h_long];
    const std::uint32_t cur = index(ip);
    // May wrap when r1 exceeds cur + 1; the range test on r1 below rejects that case before the
    // index is used to read.
    const std::uint32_t rep_index = cur + 1 - r1;
    short_table[h_short] = cur;
    long_table[h_long] = cur;
    std::size_t length = 0;
    std::uint32_t off_base = 0;
    // usable relies on unsigned wrap: for a prefix_index of 1000, index 996 gives 3 and passes,
    // 997 gives 2 and fails, and 1000 or more wraps to a huge value and passes. The window test
    // and usable both come before the 4-byte read.
    if (r1 > 0 && usable(rep_index) && r1 <= cur + 1 - low && load32(seg.at(rep_index)) == load32(ip + 1)) {
      length = seg.count(ip + 1, rep_index, 4) + 4;
      ++ip;
      off_base = 1;
    } else {
      std::uint32_t match_index = 0;
      if (cl > low && load64(seg.at(cl)) == load64(ip)) {
        match_index = cl;
        length = seg.count(ip, cl, 8) + 8;
      } else if (cs > low && load32(seg.at(cs)) == load32(ip)) {
        // A short hit leads to one more long probe at the next byte, whose entry is read before
        // cur + 1 is stored there. A long match found there is taken without comparing lengths.
        const std::size_t h_next = hl(ip + 1);
        const std::uint32_t l3 = long_table[h_next];
        long_table[h_next] = cur + 1;
        if (l3 > low && load64(seg.at(l3)) == load64(ip + 1)) {
          match_index = l3;
          ++ip;
          length = seg.count(ip, l3, 8) + 8;
        } else {
          match_index = cs;
          length = seg.count(ip, cs, 4) + 4;
        }
      } else {
        // The stride grows with the distance from the last match: 600 bytes past anchor gives (600
        // >> 8) + 1 = 3.
        ip += ((ip - anchor) >> 8) + 1;
        continue;
      }
      // Taken before the backward extension, which moves both ends equally. As indices are
      // continuous across the segments, the difference is the true distance even for a match in
      // the older one.
      const std::uint32_t offset = index(ip) - match_index;
      const std::uint8_t* match = seg.at(match_index);
      // The lower bound for the segment the match lies in, so the backward comparison does not run
      // out of that segment's memory.
      const std::uint8_t* const limit = seg.back_limit(match_index);
      while (ip > anchor && match > limit && ip[-1] == match[-1]) {
        --ip;
        --match;
        ++length;
      }
      r2 = r1;
      r1 = offset;
      off_base = offset_to_off_base(offset);
    }
    seq_store_add(seqs, static_cast<std::size_t>(ip - anchor), anchor, iend, off_base, length);
    ip += length;
    anchor = ip;
    if (ip <= ilimit) {
      long_table[hl(base + cur + 2)] = cur + 2;
      long_table[hl(ip - 2)] = index(ip - 2);
      short_table[hs(base + cur + 2)] = cur + 2;
      short_table[hs(ip - 1)] = index(ip - 1);
      while (ip <= ilimit && r2 > 0) {
        const std::uint32_t r2_index = index(ip) - r2;
        // Three conditions end the loop: the index straddles the segment boundary, the offset
        // reaches below the window, or the bytes differ. The first two are tested before anything
        // is read.
        if (!usable(r2_index) || r2 > index(ip) - low || load32(seg.at(r2_index)) != load32(ip)) break;
        const std::size_t len = seg.count(ip, r2_index, 4) + 4;
        std::swap(r1, r2);
        seq_store_add(seqs, 0, anchor, iend, 1, len);
        short_table[hs(ip)] = index(ip);
        long_table[hl(ip)] = index(ip);
        ip += len;
        anchor = ip;
      }
    }
  }
  rep[0] = r1;
  rep[1] = r2;
  return static_cast<std::size_t>(iend - anchor);
}

}  // namespace

std::size_t BRISK_compressBlock_doubleFast_extSegment(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3],
                                                      const void* src, std::size_t size) {
  switch (ms->params.min_match) {
    case 5: return compress_double_fast_ext<5>(ms, seqs, rep, src, size);
    case 6: return compress_double_fast_ext<6>(ms, seqs, rep, src, size);
    case 7: return compress_double_fast_ext<7>(ms, seqs, rep, src, size);
    default: return compress_double_fast_ext<4>(ms, seqs, rep, src, size);
  }
}

namespace {

// The double-fast compressor with a prepared dictionary attached: where the
// frame's own long and short candidates fail, the dictionary's long and
// short tables are probed. Dictionary index j stands for j + delta, the
// dictionary lying just below the frame's input, so its matches may run on
// into the input. The repeat offsets are used as the caller gives them.
template <unsigned kMls>
std::size_t compress_double_fast_attached(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3], const void* src,
                                          std::size_t size) {
  const MatchState* const d = ms->attached_dict;
  std::uint32_t* const long_table = ms->hash_table;
  std::uint32_t* const short_table = ms->chain_table;
  const unsigned hlog_long = ms->params.hash_log;
  const unsigned hlog_short = ms->params.chain_log;
  const std::uint32_t* const dict_long = d->hash_table;
  const std::uint32_t* const dict_short = d->chain_table;
  // Dictionary tables are probed with a hash kTagBits wider than their logarithm: the upper bits
  // choose the slot and the low bits are compared with the tag kept in the entry.
  const unsigned dict_hlog_long = d->params.hash_log + kTagBits;
  const unsigned dict_hlog_short = d->params.chain_log + kTagBits;
  const std::uint8_t* const base = ms->window.base;
  const auto* const istart = static_cast<const std::uint8_t*>(src);
  const std::uint8_t* const iend = istart + size;
  if (ms->prefetch_comp_dict_tables != 0) {
    // The length is in bytes, at 4 bytes an entry: a hash_log of 17 gives 4 << 17 = 512 KiB.
    prefetch_table_l2(dict_long, std::size_t{4} << d->params.hash_log);
    prefetch_table_l2(dict_short, std::size_t{4} << d->params.chain_log);
  }
  if (size <= 8) return size;
  const std::uint8_t* const ilimit = iend - 8;
  const std::uint32_t prefix_index = lowest_prefix_index(ms, static_cast<std::uint32_t>(iend - base));
  const std::uint8_t* const prefix_start = base + prefix_index;
  const std::uint8_t* const dict_base = d->window.base;
  const std::uint32_t dict_start_index = d->window.dict_limit;
  const std::uint8_t* const dict_start = dict_base + dict_start_index;
  const std::uint8_t* const dict_end = d->window.next_src;
  // Places the dictionary's end exactly at prefix_index. If the dictionary covers indices 2 to
  // 1001 and prefix_index is 5000, delta is 5000 - 1002 = 3998: its last byte becomes 4999 and
  // history_low is 4000.
  const std::uint32_t delta = prefix_index - static_cast<std::uint32_t>(dict_end - dict_base);
  const std::uint32_t history_low = dict_start_index + delta;
  auto index = [&](const std::uint8_t* p) { return static_cast<std::uint32_t>(p - base); };
  auto hl = [&](const std::uint8_t* p) { return hash_bytes(p, hlog_long, 8); };
  auto hs = [&](const std::uint8_t* p) { return hash_bytes(p, hlog_short, kMls); };
  auto at = [&](std::uint32_t i) { return i < prefix_index ? dict_base + (i - delta) : base + i; };
  auto segment_end = [&](std::uint32_t i) { return i < prefix_index ? dict_end : iend; };
  // The offset must stay within the joined history, and the 4 bytes compared must not cross the
  // dictionary's end. With prefix_index 5000 and i = 5100, offset 102 lands on 4998 and fails, 104
  // lands on 4996 and passes, and 50 lands in the frame, where the subtraction wraps and passes.
  auto repeat_usable = [&](std::uint32_t i, std::uint32_t offset) {
    return offset > 0 && offset <= i - history_low && (prefix_index - 1) - (i - offset) >= 3;
  };
  // The dictionary's candidate in a tagged table: its index, or 0 (never
  // above the dictionary's start) when the tags differ, so that its bytes
  // are not read.
  auto dict_candidate = [&](const std::uint32_t* table, std::size_t dh) {
    const std::uint32_t e = table[dh >> kTagBits];
    return tag_agrees(e, dh) ? e >> kTagBits : 0;
  };
  // A long match at p from the frame's table entry or the dictionary's:
  // its length (0: none) and start, extended backwards.
  struct Found {
    std::size_t length = 0;
    std::uint32_t offset = 0;
  };
  const std::uint8_t* anchor = istart;
  // Moves p itself backwards, so the caller's position is already the match's start on return. It
  // reads anchor by reference, hence the declaration above it. The frame's candidate is tried
  // first, the dictionary's if that one fails.
  auto long_at = [&](const std::uint8_t*& p, std::uint32_t frame_cand, std::uint32_t dict_cand) {
    Found f;
    const std::uint32_t cur = index(p);
    if (frame_cand >= prefix_index && load64(base + frame_cand) == load64(p)) {
      const std::uint8_t* match = base + frame_cand;
      f.length = count_forward(p + 8, match + 8, iend) + 8;
      f.offset = cur - frame_cand;
      while (p > anchor && match > prefix_start && p[-1] == match[-1]) --p, --match, ++f.length;
    } else if (dict_cand > dict_start_index && load64(dict_base + dict_cand) == load64(p)) {
      const std::uint8_t* match = dict_base + dict_cand;
      f.length = count_across_segments(p + 8, match + 8, iend, dict_end, prefix_start) + 8;
      // cur was taken before p moved, and dict_cand + delta is the candidate as a frame index:
      // 5100 - 900 - 3998 = 202.
      f.offset = cur - dict_cand - delta;
      while (p > anchor && match > dict_start && p[-1] == match[-1]) --p, --match, ++f.length;
    }
    return f;
  };
  std::uint32_t r1 = rep[0];
  std::uint32_t r2 = rep[1];
  const std::uint8_t* ip = istart;
  // The first byte is skipped just when there is no history at all: the input begins the prefix
  // and the dictionary is empty.
  ip += (ip == prefix_start && dict_end == dict_start);

  while (ip < ilimit) {
    const std::uint32_t cur = index(ip);
    const std::size_t h_long = hl(ip);
    const std::size_t h_short = hs(ip);
    const std::uint32_t c_long = long_table[h_long];
    std::uint32_t c_short = short_table[h_short];
    const std::uint32_t d_long = dict_candidate(dict_long, hash_bytes(ip, dict_hlog_long, 8));
    const std::uint32_t d_short = dict_candidate(dict_short, hash_bytes(ip, dict_hlog_short, kMls));
    long_table[h_long] = cur;
    short_table[h_short] = cur;
    std::size_t length = 0;
    std::uint32_t off_base = 0;
    const std::uint32_t r = cur + 1 - r1;
    if (repeat_usable(cur + 1, r1) && load32(at(r)) == load32(ip + 1)) {
      length = count_across_segments(ip + 5, at(r) + 4, iend, segment_end(r), prefix_start) + 4;
      ++ip;
      off_base = 1;
    } else if (const Found at_ip = long_at(ip, c_long, d_long); at_ip.length != 0) {
      length = at_ip.length;
      r2 = r1;
      r1 = at_ip.offset;
      off_base = offset_to_off_base(at_ip.offset);
    } else {
      // A short candidate from the frame above the prefix start, else from
      // the dictionary.
      const std::uint8_t* match = nullptr;
      // The dictionary is consulted when the frame's entry is not above the prefix start. An entry
      // in range whose bytes differ does not fall back to the dictionary.
      if (c_short > prefix_index) {
        if (load32(base + c_short) == load32(ip)) match = base + c_short;
      } else if (d_short > dict_start_index && load32(dict_base + d_short) == load32(ip)) {
        match = dict_base + d_short;
        // Rewritten as a frame index, so the later segment test and offset computation work for
        // both sources.
        c_short = d_short + delta;
      }
      if (match == nullptr) {
        ip += ((ip - anchor) >> 8) + 1;
        continue;
      }
      // A long match one byte later takes its place.
      const std::uint8_t* ip1 = ip + 1;
      const std::size_t h_long1 = hl(ip1);
      const std::uint32_t c_long1 = long_table[h_long1];
      const std::uint32_t d_long1 = dict_candidate(dict_long, hash_bytes(ip1, dict_hlog_long, 8));
      long_table[h_long1] = cur + 1;
      // ip1 is a separate pointer, so a failed probe leaves ip at the short match. On success ip1
      // may already have been moved back, and the match is taken whatever its length.
      if (const Found next = long_at(ip1, c_long1, d_long1); next.length != 0) {
        ip = ip1;
        length = next.length;
        r2 = r1;
        r1 = next.offset;
      } else {
        // A dictionary match may continue from the dictionary's end into the input and needs the
        // two-segment count; a frame match is contiguous.
        const bool in_dict = c_short < prefix_index;
        length = (in_dict ? count_across_segments(ip + 4, match + 4, iend, dict_end, prefix_start)
                          : count_forward(ip + 4, match + 4, iend)) +
                 4;
        const std::uint8_t* const low = in_dict ? dict_start : prefix_start;
        while (ip > anchor && match > low && ip[-1] == match[-1]) --ip, --match, ++length;
        r2 = r1;
        // Uses cur rather than ip, which the backward extension may have moved.
        r1 = cur - c_short;
      }
      off_base = offset_to_off_base(r1);
    }
    seq_store_add(seqs, static_cast<std::size_t>(ip - anchor), anchor, iend, off_base, length);
    ip += length;
    anchor = ip;
    if (ip <= ilimit) {
      long_table[hl(base + cur + 2)] = cur + 2;
      long_table[hl(ip - 2)] = index(ip - 2);
      short_table[hs(base + cur + 2)] = cur + 2;
      short_table[hs(ip - 1)] = index(ip - 1);
      while (ip <= ilimit) {
        const std::uint32_t i = index(ip);
        // Checked before the offset is applied, so r2_index is inside the history and at may read
        // there. It also ends the loop when r2 is 0.
        if (!repeat_usable(i, r2)) break;
        const std::uint32_t r2_index = i - r2;
        if (load32(at(r2_index)) != load32(ip)) break;
        const std::size_t len =
            count_across_segments(ip + 4, at(r2_index) + 4, iend, segment_end(r2_index), prefix_start) + 4;
        std::swap(r1, r2);
        seq_store_add(seqs, 0, anchor, iend, 1, len);
        short_table[hs(ip)] = i;
        long_table[hl(ip)] = i;
        ip += len;
        anchor = ip;
      }
    }
  }
  rep[0] = r1;
  rep[1] = r2;
  return static_cast<std::size_t>(iend - anchor);
}

}  // namespace

std::size_t BRISK_compressBlock_doubleFast_attachedDict(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3],
                                                        const void* src, std::size_t size) {
  switch (ms->params.min_match) {
    case 5: return compress_double_fast_attached<5>(ms, seqs, rep, src, size);
    case 6: return compress_double_fast_attached<6>(ms, seqs, rep, src, size);
    case 7: return compress_double_fast_attached<7>(ms, seqs, rep, src, size);
    default: return compress_double_fast_attached<4>(ms, seqs, rep, src, size);
  }
}

// Indexes the positions from next_to_update up to end without moving next_to_update itself. For a
// dictionary target the entries hold index and tag together, the form that
// compress_double_fast_attached probes; otherwise they are plain indices.
void BRISK_fillDoubleHashTable(MatchState* ms, const std::uint8_t* end, TableFillMode mode, TableTarget target) {
  const std::uint8_t* const base = ms->window.base;
  const unsigned mls = ms->params.min_match >= 5 && ms->params.min_match <= 7 ? ms->params.min_match : 4;
  const bool tagged = target == TableTarget::for_comp_dict;
  const unsigned extra = tagged ? kTagBits : 0;
  const unsigned long_width = ms->params.hash_log + extra;
  const unsigned short_width = ms->params.chain_log + extra;
  std::uint32_t* const long_table = ms->hash_table;
  std::uint32_t* const short_table = ms->chain_table;
  const auto end_index = static_cast<std::uint32_t>(end - base);
  auto put = [&](std::uint32_t* table, std::size_t h, std::uint32_t i, bool only_empty) {
    // The tagged hash carries its tag in the low bits, which are shifted out to get the slot and
    // packed into the entry by tagged_entry.
    std::uint32_t& slot = table[tagged ? h >> kTagBits : h];
    // An entry of 0 counts as empty, so extra positions fill gaps without displacing one already
    // stored.
    if (only_empty && slot != 0) return;
    slot = tagged ? tagged_entry(i, h) : i;
  };
  // Groups of three whose last position still has 8 bytes before the end.
  // The short table takes each group's first position only.
  for (std::uint32_t i = ms->next_to_update; end_index >= 10 && i <= end_index - 10; i += 3) {
    put(short_table, hash_bytes(base + i, short_width, mls), i, false);
    put(long_table, hash_bytes(base + i, long_width, 8), i, false);
    // Full mode also offers the group's other two positions to the long table. With end_index 20
    // the last group can start at 10, and its third position, 12, reads bytes 12 to 19.
    if (mode == TableFillMode::full) {
      for (std::uint32_t k = 1; k < 3; ++k) put(long_table, hash_bytes(base + i + k, long_width, 8), i + k, true);
    }
  }
}

// Maps strategy and dictionary mode to a block function. Strategies from greedy upwards go to the
// lazy selector, the one place where row_match_finder matters; below that, values up to fast take
// the fast compressor and the rest double-fast. A mode that is neither extSegment nor attachedDict
// gets the plain variant.
BlockCompressorFn BRISK_selectBlockCompressor(std::uint32_t strategy, AutoSwitch row_match_finder,
                                              DictSearchMode mode) {
  if (strategy >= static_cast<std::uint32_t>(Strategy::greedy)) {
    return BRISK_selectLazyCompressor(strategy, mode, row_match_finder == AutoSwitch::enable);
  }
  const bool fast = strategy <= static_cast<std::uint32_t>(Strategy::fast);
  if (mode == DictSearchMode::extSegment) {
    return fast ? BRISK_compressBlock_fast_extSegment : BRISK_compressBlock_doubleFast_extSegment;
  }
  if (mode == DictSearchMode::attachedDict) {
    return fast ? BRISK_compressBlock_fast_attachedDict : BRISK_compressBlock_doubleFast_attachedDict;
  }
  return fast ? BRISK_compressBlock_fast : BRISK_compressBlock_doubleFast;
}

}  // namespace brisk::detail
