// The optimal parser: over a stretch of the block it prices every way to
// reach each position (a literal from the position before, or a match of
// any length found by the tree or by a repeat offset from an earlier
// position) and keeps the cheapest, then walks the cheapest path back and
// stores its matches. Prices are in 1/256 bits: literals by their
// frequency in the block, matches by the extra bits of their offset and
// length codes plus a fixed cost per sequence.
#include <algorithm>
#include <array>
#include <cmath>

#include "match/binary_tree.h"

namespace brisk::detail {

namespace {

constexpr std::size_t kOptSpan = 1024;       // positions priced before a path is chosen
constexpr std::size_t kLongestPriced = 1024;  // longer matches are taken at once
constexpr int kBit = 256;

struct Node {
  int price;
  std::uint32_t lit_length;  // literals since the last match on the path
  std::uint32_t match_length;  // 0: reached by a literal
  std::uint32_t offset;
  std::uint32_t off_base;
  std::uint32_t rep[3];  // the repeat history after this node
};

// The off_base that codes `offset` after `rep`, and the history it leaves,
// by the decoder's rules.
std::uint32_t code_offset(std::uint32_t offset, const std::uint32_t rep[3], bool no_literals) {
  if (!no_literals) {
    if (offset == rep[0]) return 1;
    if (offset == rep[1]) return 2;
    if (offset == rep[2]) return 3;
  } else {
    if (offset == rep[1]) return 1;
    if (offset == rep[2]) return 2;
    if (rep[0] > 1 && offset == rep[0] - 1) return 3;
  }
  return offset_to_off_base(offset);
}

void update_history(std::uint32_t out[3], const std::uint32_t rep[3], std::uint32_t offset, std::uint32_t off_base,
                    bool no_literals) {
  if (off_base > kRepeatCodeMax) {
    out[0] = offset, out[1] = rep[0], out[2] = rep[1];
    return;
  }
  const std::uint32_t k = off_base - 1 + (no_literals ? 1 : 0);
  if (k == 0) {
    std::copy(rep, rep + 3, out);
    return;
  }
  out[0] = offset;
  out[1] = rep[0];
  out[2] = k >= 2 ? rep[1] : rep[2];
}

int match_price(std::uint32_t off_base, std::uint32_t length) {
  return (6 + static_cast<int>(highbit32(off_base)) + static_cast<int>(highbit32(length - 2))) * kBit;
}

}  // namespace

std::size_t BRISK_compressBlock_opt(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3], const void* src,
                                    std::size_t size) {
  const auto* const istart = static_cast<const std::uint8_t*>(src);
  const std::uint8_t* const iend = istart + size;
  const std::uint8_t* const ilimit = iend - 8;
  const std::uint8_t* const base = ms->window.base;
  const std::uint8_t* const dict_base = ms->window.dict_base;
  const std::uint32_t dict_limit = ms->window.dict_limit;
  const std::uint8_t* const prefix_start = base + dict_limit;
  const std::uint8_t* const dict_end = dict_base + dict_limit;
  const bool ext = ms->window.low_limit < dict_limit;
  const std::uint32_t min_match = std::max<std::uint32_t>(3, std::min<std::uint32_t>(ms->params.min_match, 6));
  const std::uint32_t sufficient =
      std::clamp<std::uint32_t>(ms->params.target_length, min_match + 1, static_cast<std::uint32_t>(kLongestPriced));
  if (size <= 8) return size;

  // Literal prices from the block's own byte frequencies.
  std::array<int, 256> lit_price{};
  {
    std::array<std::uint32_t, 256> freq{};
    for (std::size_t i = 0; i < size; ++i) ++freq[istart[i]];
    for (int b = 0; b < 256; ++b) {
      const double p = (static_cast<double>(freq[b]) + 1) / (static_cast<double>(size) + 256);
      lit_price[b] = static_cast<int>(-std::log2(p) * kBit) + kBit / 8;
    }
  }

  // Length of the match at p with `offset`, 0 when it is not usable there.
  auto repeat_at = [&](const std::uint8_t* p, std::uint32_t offset) -> std::uint32_t {
    const auto cur = static_cast<std::uint32_t>(p - base);
    if (offset == 0 || offset > cur - lowest_match_index(ms, cur)) return 0;
    const std::uint32_t r = cur - offset;
    if (r >= dict_limit) {
      const std::uint8_t* const m = base + r;
      if (load16(p) != load16(m) || p[2] != m[2]) return 0;
      return 3 + static_cast<std::uint32_t>(count_forward(p + 3, m + 3, iend));
    }
    if (!ext || (dict_limit - 1) - r < 3) return 0;
    const std::uint8_t* const m = dict_base + r;
    if (load32(p) != load32(m)) return 0;
    return 4 + static_cast<std::uint32_t>(count_across_segments(p + 4, m + 4, iend, dict_end, prefix_start));
  };

  std::array<Node, kOptSpan + kLongestPriced + 2> opt;
  std::array<FoundMatch, kMaxFoundMatches + 3> found;
  // Gathers the candidates at p: repeats first, then the tree's matches,
  // each raw offset once with its longest length, in increasing length.
  auto gather = [&](const std::uint8_t* p, const std::uint32_t reps[3], bool no_literals) -> std::size_t {
    std::size_t n = 0;
    std::uint32_t longest_rep = 0;
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t offset =
          no_literals ? (k == 2 ? (reps[0] > 1 ? reps[0] - 1 : 0) : reps[k + 1]) : reps[k];
      const std::uint32_t len = repeat_at(p, offset);
      if (len >= min_match && len > longest_rep) {
        found[n++] = {offset, len};
        longest_rep = len;
      }
    }
    // The tree reports only what beats the repeats.
    const std::size_t tree = bt_insert_and_find(ms, p, iend, std::max<std::uint32_t>(longest_rep, min_match - 1),
                                                found.data() + n);
    return n + tree;
  };

  const std::uint8_t* anchor = istart;
  const std::uint8_t* ip = istart;
  std::uint32_t reps[3] = {rep[0], rep[1], rep[2]};
  ip += (ip == prefix_start);
  while (ip < ilimit) {
    const auto lit0 = static_cast<std::uint32_t>(ip - anchor);
    std::size_t n = gather(ip, reps, lit0 == 0);
    if (n == 0) {
      ++ip;
      continue;
    }
    opt[0] = {0, lit0, 0, 0, 0, {reps[0], reps[1], reps[2]}};
    std::size_t last = 0;
    // Relaxes the matches found at node `at` (whose bytes start at ip + at).
    auto relax = [&](std::size_t at, std::size_t count) {
      const Node& from = opt[at];
      const bool no_literals = from.lit_length == 0;
      std::uint32_t len = min_match;
      for (std::size_t i = 0; i < count; ++i) {
        const FoundMatch m = found[i];
        const std::uint32_t off_base = code_offset(m.offset, from.rep, no_literals);
        const std::uint32_t top = std::min<std::uint32_t>(m.length, static_cast<std::uint32_t>(kLongestPriced));
        for (; len <= top; ++len) {
          const std::size_t to = at + len;
          const int price = from.price + match_price(off_base, len);
          while (last < to) opt[++last].price = 1 << 30;
          if (price < opt[to].price) {
            Node& t = opt[to];
            t.price = price;
            t.lit_length = 0;
            t.match_length = len;
            t.offset = m.offset;
            t.off_base = off_base;
            update_history(t.rep, from.rep, m.offset, off_base, no_literals);
          }
        }
      }
    };
    std::size_t end = 0;  // the node the chosen path ends at
    if (found[n - 1].length >= sufficient) {
      // A long match is taken as it is.
      const FoundMatch m = found[n - 1];
      const bool no_literals = lit0 == 0;
      const std::uint32_t off_base = code_offset(m.offset, reps, no_literals);
      Node& t = opt[1];
      t = {0, 0, m.length, m.offset, off_base, {}};
      update_history(t.rep, reps, m.offset, off_base, no_literals);
      seq_store_add(seqs, lit0, anchor, iend, off_base, m.length);
      std::copy(t.rep, t.rep + 3, reps);
      ip += m.length;
      anchor = ip;
      continue;
    }
    relax(0, n);
    for (std::size_t cur = 1; cur <= last; ++cur) {
      const std::uint8_t* const p = ip + cur;
      {
        const Node& prev = opt[cur - 1];
        const int price = prev.price + lit_price[p[-1]];
        if (price <= opt[cur].price) {
          const std::uint32_t keep[3] = {prev.rep[0], prev.rep[1], prev.rep[2]};
          opt[cur] = {price, prev.lit_length + 1, 0, 0, 0, {keep[0], keep[1], keep[2]}};
        }
      }
      if (cur == last || p >= ilimit || cur >= kOptSpan) {
        end = cur;
        break;
      }
      const std::size_t count = gather(p, opt[cur].rep, opt[cur].lit_length == 0);
      if (count == 0) continue;
      if (found[count - 1].length >= sufficient) {
        // Stop here and end the path with this long match.
        relax(cur, count);
        end = cur + found[count - 1].length;
        end = std::min(end, last);
        break;
      }
      relax(cur, count);
    }
    if (end == 0) end = last;

    // Walk back from `end` to the start, then store the matches in order.
    std::size_t stops[kOptSpan + 2];
    std::size_t nb_stops = 0;
    for (std::size_t at = end; at > 0;) {
      if (opt[at].match_length == 0) {
        --at;
      } else {
        stops[nb_stops++] = at;
        at -= opt[at].match_length;
      }
    }
    for (std::size_t k = nb_stops; k-- > 0;) {
      const Node& node = opt[stops[k]];
      const std::uint8_t* const start = ip + stops[k] - node.match_length;
      seq_store_add(seqs, static_cast<std::size_t>(start - anchor), anchor, iend, node.off_base, node.match_length);
      anchor = start + node.match_length;
      std::copy(node.rep, node.rep + 3, reps);
    }
    ip += end;
  }
  std::copy(reps, reps + 3, rep);
  return static_cast<std::size_t>(iend - anchor);
}

}  // namespace brisk::detail
