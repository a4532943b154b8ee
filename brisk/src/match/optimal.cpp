// The optimal parser: over a segment of up to 4096 positions it gathers
// every useful match at every reachable position, keeps the cheapest way
// (in 1/256 bits) to reach each position, then emits the cheapest path.
// Prices come from symbol statistics that are seeded at a frame's first
// block and carried, scaled down, from block to block. Everything is
// integer arithmetic: a weight is the bit length of a count, interpolated
// at the deeper level.
#include <algorithm>
#include <array>

#include "compress/block_entropy.h"
#include "match/binary_tree.h"
#include "match/long_match.h"

namespace brisk::detail {

namespace {

// Marks a position not yet reached. Real path costs stay far below it, and adding a few prices to
// it still fits a signed 32-bit integer.
constexpr std::int32_t kMaxPrice = 1 << 30;
// Bounds a segment: a match that would reach this many positions past the segment's start ends the
// parse of that segment at once.
constexpr std::uint32_t kSpan = 4096;
constexpr std::uint32_t kBlockMax = 131072;

// Extra bits sent after each literal length code. They are raw bits, so their cost is added in
// full, whatever the statistics say.
constexpr std::uint8_t kLitLenBits[36] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1,
                                          1, 1, 2, 2, 3, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::uint8_t kMatchLenBits[53] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1,
                                            2, 2, 3, 3, 4, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

struct CodeTables {
  std::uint8_t lit[64];
  std::uint8_t match[128];
};
const CodeTables kCodes = [] {
  CodeTables t{};
  for (std::uint32_t i = 0; i < 64; ++i) t.lit[i] = static_cast<std::uint8_t>(lit_length_code(i));
  for (std::uint32_t i = 0; i < 128; ++i) t.match[i] = static_cast<std::uint8_t>(match_length_code(i));
  return t;
}();

// Small lengths come from the table; from 64 on each code covers one power of two. 64 gives 6 + 19
// = code 25 with 6 extra bits, and 131071 gives 16 + 19 = 35, the last code.
inline std::uint32_t ll_code(std::uint32_t n) { return n < 64 ? kCodes.lit[n] : highbit32(n) + 19; }
// Takes the match length less 3. 128 gives 7 + 36 = code 43, which carries 7 extra bits.
inline std::uint32_t ml_code(std::uint32_t m) { return m < 128 ? kCodes.match[m] : highbit32(m) + 36; }

// Approximates log2(s + 1) in 1/256 bits; the + 1 keeps a count of 0 valid. For s = 5, level 0
// gives 2 * 256 = 512 and the deeper level 512 + (1536 >> 2) = 896. The deeper form's fraction
// runs from 256 to 511, one bit too high, which cancels where two weights are subtracted.
template <int kLevel>
inline std::uint32_t weight(std::uint32_t s) {
  const std::uint32_t hb = highbit32(s + 1);
  if constexpr (kLevel == 0) {
    return hb * 256;
  } else {
    return hb * 256 + static_cast<std::uint32_t>((static_cast<std::uint64_t>(s + 1) << 8) >> hb);
  }
}

inline bool literals_raw(const OptimalState* o) { return o->literal_compression == AutoSwitch::disable; }

// A symbol costs about log2(total / count), computed as the weight of the total minus the weight
// of the count. These are the weights of the totals, so they must be renewed after the totals
// change and before the next price is taken.
template <int kLevel>
void set_base_prices(OptimalState* o) {
  if (!literals_raw(o)) o->literal_base_price = weight<kLevel>(o->literal_total);
  o->lit_length_base_price = weight<kLevel>(o->lit_length_total);
  o->match_length_base_price = weight<kLevel>(o->match_length_total);
  o->offset_code_base_price = weight<kLevel>(o->offset_code_total);
}

template <int kLevel>
inline std::int32_t literal_price(const OptimalState* o, std::uint8_t b) {
  // Uncompressed literals cost exactly 8 bits (2048 / 256), and their statistics are neither read
  // nor kept up.
  if (literals_raw(o)) return 2048;
  if (o->price_mode == PriceMode::predefined) return 1536;
  const auto base = static_cast<std::int32_t>(o->literal_base_price);
  const auto w = static_cast<std::int32_t>(weight<kLevel>(o->literal_freqs[b]));
  // Capping the weight at base - 256 keeps the price at one bit or more, the least a Huffman code
  // can take. With base 2560, a weight of 2304 or above gives 256.
  return base - std::min(w, base - 256);
}

template <int kLevel>
inline std::int32_t lit_length_price(const OptimalState* o, std::uint32_t n) {
  if (o->price_mode == PriceMode::predefined) return static_cast<std::int32_t>(weight<kLevel>(n));
  // A run as long as the largest block would get code 17 + 19 = 36, one past the end of the
  // tables, so it is priced one bit above the run that is one shorter.
  if (n == kBlockMax) return 256 + lit_length_price<kLevel>(o, kBlockMax - 1);
  const std::uint32_t c = ll_code(n);
  return static_cast<std::int32_t>(kLitLenBits[c] * 256u + o->lit_length_base_price) -
         static_cast<std::int32_t>(weight<kLevel>(o->lit_length_freqs[c]));
}

// Prices the offset and the match length together, without the literals before them. The length
// must be at least 3, or the subtraction wraps. The offset code is the top bit of off_base and
// also the number of extra bits that follow it.
template <int kLevel>
inline std::int32_t match_price(const OptimalState* o, std::uint32_t off_base, std::uint32_t length) {
  const std::uint32_t oc = highbit32(off_base);
  const std::uint32_t m = length - 3;
  if (o->price_mode == PriceMode::predefined) {
    return static_cast<std::int32_t>(weight<kLevel>(m) + 256 * (16 + oc));
  }
  std::int32_t price = static_cast<std::int32_t>(oc * 256 + o->offset_code_base_price) -
                       static_cast<std::int32_t>(weight<kLevel>(o->offset_code_freqs[oc]));
  // Level 0 charges far offsets extra, 2 bits for code 20 and 2 more for each code above: code 22
  // pays 512 * 3 = 1536, or 6 bits. A far match must therefore save more to win.
  if (kLevel == 0 && oc >= 20) price += static_cast<std::int32_t>(512 * (oc - 19));
  const std::uint32_t mc = ml_code(m);
  price += static_cast<std::int32_t>(kMatchLenBits[mc] * 256u + o->match_length_base_price) -
           static_cast<std::int32_t>(weight<kLevel>(o->match_length_freqs[mc]));
  // About a fifth of a bit (51 / 256) on each match tips near ties towards paths with fewer
  // sequences.
  return price + 51;
}

// The code parts of the prices, computed once per change of the base
// prices (at the block's start and after each segment's trace); they give
// the same prices as the functions above.
template <int kLevel>
struct PriceCache {
  const OptimalState* o;
  bool predefined = false;
  std::int32_t lit_length[36] = {};
  std::int32_t match_length[53] = {};
  std::int32_t offset[32] = {};

  // Must follow each set_base_prices, since the tables hold copies of the counts as well as of the
  // base prices. Literal prices are not copied: lit() reads the live counts.
  void refresh() {
    predefined = o->price_mode == PriceMode::predefined;
    if (predefined) return;
    for (unsigned c = 0; c < 36; ++c) {
      lit_length[c] = static_cast<std::int32_t>(kLitLenBits[c] * 256u + o->lit_length_base_price) -
                      static_cast<std::int32_t>(weight<kLevel>(o->lit_length_freqs[c]));
    }
    for (unsigned c = 0; c < 53; ++c) {
      match_length[c] = static_cast<std::int32_t>(kMatchLenBits[c] * 256u + o->match_length_base_price) -
                        static_cast<std::int32_t>(weight<kLevel>(o->match_length_freqs[c]));
    }
    for (unsigned c = 0; c < 32; ++c) {
      offset[c] = static_cast<std::int32_t>(c * 256 + o->offset_code_base_price) -
                  static_cast<std::int32_t>(weight<kLevel>(o->offset_code_freqs[c]));
      if (kLevel == 0 && c >= 20) offset[c] += static_cast<std::int32_t>(512 * (c - 19));
    }
  }
  std::int32_t lit(std::uint8_t b) const { return literal_price<kLevel>(o, b); }
  std::int32_t lit_len(std::uint32_t n) const {
    if (predefined) return static_cast<std::int32_t>(weight<kLevel>(n));
    if (n == kBlockMax) return 256 + lit_length[ll_code(kBlockMax - 1)];
    return lit_length[ll_code(n)];
  }
  std::int32_t match(std::uint32_t off_base, std::uint32_t length) const {
    if (predefined) return match_price<kLevel>(o, off_base, length);
    return offset[highbit32(off_base)] + match_length[ml_code(length - 3)] + 51;
  }
};

// Counts one emitted sequence, keeping each total equal to the sum of its table. A literal adds 2
// and a code adds 1. The base prices are left as they were, so the caller has to renew them.
void update_stats(OptimalState* o, std::uint32_t lit_length, const std::uint8_t* literals, std::uint32_t off_base,
                  std::uint32_t match_length) {
  if (!literals_raw(o)) {
    for (std::uint32_t i = 0; i < lit_length; ++i) o->literal_freqs[literals[i]] += 2;
    o->literal_total += 2 * lit_length;
  }
  ++o->lit_length_freqs[ll_code(lit_length)];
  ++o->lit_length_total;
  ++o->offset_code_freqs[highbit32(off_base)];
  ++o->offset_code_total;
  ++o->match_length_freqs[ml_code(match_length - 3)];
  ++o->match_length_total;
}

// Scales a table down towards 2^target_log; its new sum.
std::uint32_t scale_down(std::uint32_t* t, std::size_t n, unsigned target_log) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += t[i];
  const std::uint32_t factor = sum >> target_log;
  // Sums below twice the target stay untouched. With target_log 11, a sum of 10000 gives factor 4
  // and shift 2, so a count of 100 becomes 26. The + 1 keeps every symbol of a scaled table above
  // zero.
  if (factor <= 1) return sum;
  const unsigned shift = highbit32(factor);
  sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    t[i] = (t[i] >> shift) + 1;
    sum += t[i];
  }
  return sum;
}

// Code lengths of an FSE table: the most bits a code takes, 0 for codes
// outside the table's alphabet.
inline std::uint32_t fse_max_bits(const FseEncodingTable& t, unsigned code) {
  if (code > t.max_symbol_value) return 0;
  // Rounds the value up in units of 65536, so the upper half ends as a whole bit count: 327616 +
  // 65535 = 393151, which shifts down to 5.
  return (t.symbols[code].bits_delta + 65535u) >> 16;
}

// Prepares the statistics for one block, then the base prices. Without statistics it seeds them
// from an earlier entropy table if one is valid, else from the block itself and fixed counts; with
// statistics it scales them down so that recent blocks weigh more.
template <int kLevel>
void rescale(OptimalState* o, const std::uint8_t* src, std::size_t size) {
  const bool raw = literals_raw(o);
  o->price_mode = PriceMode::dynamic;
  // A zero total means that no block has been counted yet. Each path below leaves it above zero,
  // so the seeding runs once per fresh state.
  if (o->lit_length_total == 0) {
    if (size <= 8) o->price_mode = PriceMode::predefined;
    const CompressionEntropy* const hints = o->entropy_hints;
    // Valid tables are better evidence than the fixed prices, so they bring back dynamic pricing
    // even for a block of 8 bytes or fewer.
    if (hints != nullptr && hints->huffman_repeat == RepeatMode::valid) {
      o->price_mode = PriceMode::dynamic;
      if (!raw) {
        o->literal_total = 0;
        const HuffmanEncodingTable& h = hints->huffman_table;
        for (unsigned b = 0; b < 256; ++b) {
          const unsigned k = b <= h.max_symbol_value ? h.nb_bits[b] : 0;
          // Turns a code length back into a count that would earn it: 11 bits gives 1, 8 bits
          // gives 8, 1 bit gives 1024. A byte without a code gets 1, so it stays possible but
          // dear.
          o->literal_freqs[b] = k > 0 ? 1u << (11 - k) : 1;
          o->literal_total += o->literal_freqs[b];
        }
      }
      auto seed = [](std::uint32_t* freqs, unsigned n, const FseEncodingTable& t) {
        std::uint32_t total = 0;
        for (unsigned code = 0; code < n; ++code) {
          const std::uint32_t k = fse_max_bits(t, code);
          // The same inversion on a scale of 10 bits: a 3-bit code counts 128. Codes that are
          // absent or longer than 10 bits count 1.
          freqs[code] = k > 0 && k <= 10 ? 1u << (10 - k) : 1;
          total += freqs[code];
        }
        return total;
      };
      o->lit_length_total = seed(o->lit_length_freqs, 36, hints->literal_length_table);
      o->match_length_total = seed(o->match_length_freqs, 53, hints->match_length_table);
      o->offset_code_total = seed(o->offset_code_freqs, 32, hints->offset_table);
    } else {
      if (!raw) {
        std::fill(o->literal_freqs, o->literal_freqs + 256, 0u);
        for (std::size_t i = 0; i < size; ++i) ++o->literal_freqs[src[i]];
        o->literal_total = 0;
        for (unsigned b = 0; b < 256; ++b) {
          const std::uint32_t c = o->literal_freqs[b];
          // Shrinks the block's histogram by 256 while keeping each byte that occurs at 1 or more:
          // 600 occurrences become 2 + 1 = 3. Small counts let the sequences emitted later in the
          // block move the prices quickly.
          o->literal_freqs[b] = (c >> 8) + (c > 0 ? 1 : 0);
          o->literal_total += o->literal_freqs[b];
        }
      }
      std::fill(o->lit_length_freqs, o->lit_length_freqs + 36, 1u);
      o->lit_length_freqs[0] = 4;
      o->lit_length_freqs[1] = 2;
      // Has to equal the table's sum: 4 + 2 + 34 ones. The offset seeds below add up to 53 in the
      // same way.
      o->lit_length_total = 40;
      std::fill(o->match_length_freqs, o->match_length_freqs + 53, 1u);
      o->match_length_total = 53;
      constexpr std::uint32_t kOffsetSeed[32] = {6, 2, 1, 1, 2, 3, 4, 4, 4, 3, 2, 1, 1, 1, 1, 1,
                                                 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
      std::copy(kOffsetSeed, kOffsetSeed + 32, o->offset_code_freqs);
      o->offset_code_total = 53;
    }
  } else {
    // Literals keep twice the total of the other tables, 2^12 against 2^11.
    if (!raw) o->literal_total = scale_down(o->literal_freqs, 256, 12);
    o->lit_length_total = scale_down(o->lit_length_freqs, 36, 11);
    o->match_length_total = scale_down(o->match_length_freqs, 53, 11);
    o->offset_code_total = scale_down(o->offset_code_freqs, 32, 11);
  }
  set_base_prices<kLevel>(o);
}

// The repeat offsets after a match coded with off_base after `r`.
inline void new_reps(std::uint32_t out[3], const std::uint32_t r[3], std::uint32_t off_base, bool ll0) {
  if (off_base > kRepeatCodeMax) {
    out[0] = off_base - kRepeatCodeMax, out[1] = r[0], out[2] = r[1];
    return;
  }
  const std::uint32_t k = off_base - 1 + (ll0 ? 1 : 0);
  switch (k) {
    case 0: out[0] = r[0], out[1] = r[1], out[2] = r[2]; break;
    case 1: out[0] = r[1], out[1] = r[0], out[2] = r[2]; break;
    case 2: out[0] = r[2], out[1] = r[0], out[2] = r[1]; break;
    default: out[0] = r[0] - 1, out[1] = r[0], out[2] = r[1]; break;
  }
}

// Moves the store's cursor n bytes on, across as many sequences as that covers. From position 10
// in a sequence of 20 literals and 15 match bytes, n = 30 gives 40; 35 are used up, leaving
// position 5 in the next one. If the store runs out, the position ends at 0.
void ldm_skip(RawSeqStore* s, std::uint32_t n) {
  auto c = static_cast<std::uint32_t>(s->pos_in_sequence + n);
  while (c > 0 && s->pos < s->size) {
    const PlainSequence& q = s->seq[s->pos];
    if (c >= q.lit_length + q.match_length) {
      c -= q.lit_length + q.match_length;
      ++s->pos;
    } else {
      s->pos_in_sequence = c;
      return;
    }
  }
  s->pos_in_sequence = 0;
}

}  // namespace

// Loads the next long match as a range of block positions and moves the store past it, so the
// store's cursor runs ahead of the parser. Here p is the current position and remaining the bytes
// from there to the block's end. Both ends at UINT32_MAX mean that no match is on offer.
void BRISK_opt_getNextMatchAndUpdateSeqStore(LdmCandidate* l, std::uint32_t p, std::uint32_t remaining) {
  RawSeqStore& s = l->store;
  if (s.size == 0 || s.pos >= s.size) {
    l->start = l->end = UINT32_MAX;
    return;
  }
  const PlainSequence& q = s.seq[s.pos];
  const auto in = static_cast<std::uint32_t>(s.pos_in_sequence);
  const std::uint32_t lits = in < q.lit_length ? q.lit_length - in : 0;
  // The cursor may stand inside the match, and then only its rest counts. With 20 literals, a
  // match of 50 and position 30, no literals are left and 40 match bytes remain.
  const std::uint32_t match = lits != 0 ? q.match_length : q.match_length - (in - q.lit_length);
  if (lits >= remaining) {
    l->start = l->end = UINT32_MAX;
    ldm_skip(&s, remaining);
    return;
  }
  l->start = p + lits;
  l->end = l->start + match;
  l->offset = q.offset;
  // A match may run on into the next block. Only the part inside this block is offered, and the
  // store is moved just to the block's end.
  if (l->end > p + remaining) {
    l->end = p + remaining;
    ldm_skip(&s, remaining);
  } else {
    ldm_skip(&s, lits + match);
  }
}

// Adds the long match to the candidates found at p, if p lies inside it. Calls must come with
// rising p, since the range only moves forward.
void BRISK_optLdm_processMatchCandidate(LdmCandidate* l, MatchCandidate* list, std::uint32_t* count,
                                        std::uint32_t p, std::uint32_t remaining, std::uint32_t min_len) {
  // Once the store is used up nothing is offered, not even the match the
  // cursor last took from it.
  if (l->store.size == 0 || l->store.pos >= l->store.size) return;
  if (p >= l->end) {
    // The store's cursor stands at l->end, but the parser may have jumped beyond it with a long
    // match of its own. The surplus is skipped first to bring the two back in step.
    if (p > l->end) ldm_skip(&l->store, p - l->end);
    BRISK_opt_getNextMatchAndUpdateSeqStore(l, p, remaining);
  }
  if (l->start <= p && p < l->end) {
    const std::uint32_t length = l->end - p;
    // A match holds at the same distance from any of its inner positions, so its rest from p on is
    // a candidate too. It is appended only if longer than the last entry, which keeps the list in
    // rising order of length, as the parser requires.
    if (length >= min_len && (*count == 0 || (length > list[*count - 1].length && *count < kSpan))) {
      list[(*count)++] = {l->offset + kRepeatCodeMax, length};
    }
  }
}

namespace {

// Works in segments. Each starts at the first position with a match, prices the positions ahead in
// path, walks the cheapest path back and emits it. anchor is the first byte not yet emitted; bytes
// from there to ip are pending literals. Returns how many are left at the end, and leaves rep as
// the last emitted match made it.
template <int kLevel>
std::size_t parse(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3], const void* src, std::size_t size,
                  DictSearchMode mode) {
  OptimalState* const o = &ms->opt;
  const auto* const istart = static_cast<const std::uint8_t*>(src);
  const std::uint8_t* const iend = istart + size;
  const std::uint8_t* const prefix_start = ms->window.base + ms->window.dict_limit;
  const CompressionParams& c = ms->params;
  // A match longer than this is taken at once, without weighing alternatives. The cap keeps it
  // below the segment's span.
  const std::uint32_t sufficient = std::min<std::uint32_t>(c.target_length, kSpan - 1);
  const std::uint32_t min_len = c.min_match == 3 ? 3 : 4;
  const GatherFn gather = BRISK_selectGather(mode, c.min_match);
  std::uint32_t cursor3 = ms->next_to_update;
  MatchCandidate* const matches = o->candidate_list;
  PathNode* const path = o->path;

  LdmCandidate ldm{};
  // Works on a copy of the store's cursor: the one in ms does not move here.
  if (ms->ldm_seq_store != nullptr) ldm.store = *ms->ldm_seq_store;
  BRISK_opt_getNextMatchAndUpdateSeqStore(&ldm, 0, static_cast<std::uint32_t>(size));
  rescale<kLevel>(o, istart, size);
  // Too short to search, so the whole block becomes literals. The statistics have been set up by
  // then, ready for the next block.
  if (size <= 8) return size;
  PriceCache<kLevel> pr{o};
  pr.refresh();

  const std::uint8_t* const ilimit = iend - 8;
  const std::uint8_t* ip = istart;
  const std::uint8_t* anchor = istart;
  if (ip == prefix_start) ++ip;  // the prefix's first byte starts no match

  while (ip < ilimit) {
    std::uint32_t cur = 0;
    std::uint32_t last = 0;
    PathNode stretch{};
    {
      const auto litlen = static_cast<std::uint32_t>(ip - anchor);
      std::uint32_t n = gather(matches, ms, &cursor3, ip, iend, rep, litlen == 0 ? 1 : 0, min_len);
      BRISK_optLdm_processMatchCandidate(&ldm, matches, &n, static_cast<std::uint32_t>(ip - istart), static_cast<std::uint32_t>(iend - ip),
                min_len);
      if (n == 0) {
        ++ip;
        continue;
      }
      // The start node stands for the pending literals. Only their length code is priced: the
      // bytes themselves cost the same on every path from here.
      path[0] = {pr.lit_len(litlen), 0, 0, litlen, {rep[0], rep[1], rep[2]}};
      const MatchCandidate longest = matches[n - 1];
      // The node is built by hand and path[0] ends the walk back, so this one match forms the
      // whole segment.
      if (longest.length > sufficient) {
        stretch = {0, longest.off_base, longest.length, 0, {}};
        cur = 0;
        last = longest.length;
        goto trace;
      }
      // No match is this short, so these positions can be reached by literals alone. The literal
      // step below replaces the entries, and the nonzero lit_length shows they are not match ends.
      for (std::uint32_t p = 1; p < min_len; ++p) {
        path[p].price = kMaxPrice;
        path[p].match_length = 0;
        path[p].lit_length = litlen + p;
      }
      {
        // Each node's price includes the length code of the literal run after its match. A node at
        // a match's end therefore carries the price of an empty run, which a following literal
        // step swaps for that of a longer one.
        const std::int32_t base_price = path[0].price + pr.lit_len(0);
        std::uint32_t p = min_len;
        for (std::uint32_t m = 0; m < n; ++m) {
          // p runs on across the candidates, so each length uses the first candidate that reaches
          // it. With lengths 5 and 9 and min_len 4, the first serves 4 and 5, the second 6 to 9.
          for (; p <= matches[m].length; ++p) {
            path[p].match_length = p;
            path[p].off_base = matches[m].off_base;
            path[p].lit_length = 0;
            path[p].price = base_price + pr.match(matches[m].off_base, p);
          }
        }
        last = p - 1;
        // The slot past the end is kept at the maximum, because the deeper level compares against
        // path[cur + 1] even when cur is last.
        path[p].price = kMaxPrice;
      }
    }

    // Settles the positions in order. When cur is reached, all earlier nodes are final; matches
    // found at cur can still push last further out.
    for (cur = 1; cur <= last; ++cur) {
      const std::uint8_t* const inr = ip + cur;
      {
        const std::uint32_t litlen = path[cur - 1].lit_length + 1;
        // One literal more: add the byte's price and replace the old run's length code by the new
        // one. The difference can be negative where the longer run has the cheaper code.
        const std::int32_t price = path[cur - 1].price + pr.lit(ip[cur - 1]) +
                                   pr.lit_len(litlen) - pr.lit_len(litlen - 1);
        // Ties go to the literal. The copied node keeps its match and repeat offsets and only
        // gains a literal, so a node means a match followed by lit_length literals.
        if (price <= path[cur].price) {
          const PathNode prev = path[cur];
          path[cur] = path[cur - 1];
          path[cur].lit_length = litlen;
          path[cur].price = price;
          if constexpr (kLevel >= 2) {
            const std::int32_t ll1 = pr.lit_len(1) - pr.lit_len(0);
            // The match ending here just lost to a literal, but where a run of one is cheaper than
            // an empty run, that match plus one literal may still win at the next position. It is
            // tried now because its node has been overwritten. The test on inr guards the read of
            // the next byte.
            if (prev.lit_length == 0 && ll1 < 0 && inr < iend) {
              const std::int32_t lp = pr.lit(ip[cur]);
              const std::int32_t with1 = prev.price + lp + ll1;
              const std::int32_t with_more =
                  price + lp + pr.lit_len(litlen + 1) - pr.lit_len(litlen);
              if (with1 < with_more && with1 < path[cur + 1].price) {
                const PathNode& from = path[cur - prev.match_length];
                PathNode next = prev;
                new_reps(next.reps, from.reps, prev.off_base, from.lit_length == 0);
                next.lit_length = 1;
                next.price = with1;
                path[cur + 1] = next;
                if (last < cur + 1) {
                  last = cur + 1;
                  path[last + 1].price = kMaxPrice;
                }
              }
            }
          }
        }
      }
      // The repeat offsets after a match are worked out only once its end position is settled,
      // since a cheaper arrival could have replaced the node before. They must be ready before the
      // search below, which uses them.
      if (path[cur].lit_length == 0) {
        const PathNode& from = path[cur - path[cur].match_length];
        std::uint32_t r[3];
        new_reps(r, from.reps, path[cur].off_base, from.lit_length == 0);
        std::copy(r, r + 3, path[cur].reps);
      }
      // With fewer than 8 bytes left nothing is searched, but the literal steps still run up to
      // last.
      if (inr > ilimit) continue;
      if (cur == last) break;
      // Level 0 skips the search if the next position costs at most half a bit more (128 / 256),
      // as a match from here is then unlikely to pay.
      if (kLevel == 0 && path[cur + 1].price <= path[cur].price + 128) continue;

      const std::uint32_t ll0 = path[cur].lit_length == 0 ? 1 : 0;
      std::uint32_t n = gather(matches, ms, &cursor3, inr, iend, path[cur].reps, ll0, min_len);
      BRISK_optLdm_processMatchCandidate(&ldm, matches, &n, static_cast<std::uint32_t>(inr - istart), static_cast<std::uint32_t>(iend - inr),
                min_len);
      if (n == 0) continue;
      const MatchCandidate longest = matches[n - 1];
      // The segment ends here if the match is long enough, would exceed the span, or reaches the
      // block's end. It is taken whole, after the cheapest path to cur.
      if (longest.length > sufficient || cur + longest.length >= kSpan || inr + longest.length >= iend) {
        stretch = {0, longest.off_base, longest.length, 0, {}};
        last = cur + longest.length;
        goto trace;
      }
      const std::int32_t base_price = path[cur].price + pr.lit_len(0);
      for (std::uint32_t m = 0; m < n; ++m) {
        const std::uint32_t off_base = matches[m].off_base;
        // Shorter lengths have been tried with the previous candidate, so each candidate covers
        // only the lengths it adds.
        const std::uint32_t lowest = m > 0 ? matches[m - 1].length + 1 : min_len;
        for (std::uint32_t len = matches[m].length; len >= lowest; --len) {
          const std::uint32_t p = cur + len;
          const std::int32_t price = base_price + pr.match(off_base, len);
          if (p > last || price < path[p].price) {
            while (last < p) {
              ++last;
              path[last].price = kMaxPrice;
              // Nonzero so that a gap entry is not mistaken for the end of a match.
              path[last].lit_length = 1;
            }
            path[p].match_length = len;
            path[p].off_base = off_base;
            path[p].lit_length = 0;
            path[p].price = price;
          } else if (kLevel == 0) {
            // Lengths are tried from the longest down. Level 0 gives up on a candidate at the
            // first length that brings no gain, while the deeper level tries them all.
            break;
          }
        }
      }
      path[last + 1].price = kMaxPrice;
    }
    stretch = path[last];
    cur = last - stretch.match_length;

  trace:
    if (stretch.match_length == 0) {
      // anchor stays put, so these bytes count as pending literals when the next segment starts.
      ip += last;  // every match on the path became literals
      continue;
    }
    if (stretch.lit_length == 0) {
      // A match taken straight from the search carries no repeat offsets, so they are derived from
      // the node where it starts. If literals follow the match, the node already holds the offsets
      // after it.
      new_reps(rep, path[cur].reps, stretch.off_base, path[cur].lit_length == 0);
    } else {
      std::copy(stretch.reps, stretch.reps + 3, rep);
      cur -= stretch.lit_length;
    }
    {
      // The path is rewritten in place, from cur + 2 downwards. This overwrites no node still to
      // be read: each step lowers the slot by one but pos by at least the shortest match length.
      const std::uint32_t end_slot = cur + 2;
      std::uint32_t slot = end_slot;
      if (stretch.lit_length > 0) {
        path[end_slot].lit_length = stretch.lit_length;
        path[end_slot].match_length = 0;
        slot = end_slot - 1;
      }
      path[slot] = stretch;
      for (std::uint32_t pos = cur;;) {
        const PathNode node = path[pos];
        // Nodes hold the literals after their match, sequences those before it, so each count
        // moves to the following match. If M1 is followed by 5 literals and then M2, M2's slot
        // gets 5. A node without a match is the segment's start and ends the walk.
        path[slot].lit_length = node.lit_length;
        if (node.match_length == 0) break;
        --slot;
        path[slot] = node;
        pos -= node.lit_length + node.match_length;
      }
      for (std::uint32_t s = slot; s <= end_slot; ++s) {
        const std::uint32_t llen = path[s].lit_length;
        const std::uint32_t mlen = path[s].match_length;
        if (mlen == 0) {
          ip = anchor + llen;  // pending literals open the next segment
          continue;
        }
        // Has to come before anchor moves, as the literals are read from there.
        update_stats(o, llen, anchor, path[s].off_base, mlen);
        seq_store_add(seqs, llen, anchor, iend, path[s].off_base, mlen);
        anchor += llen + mlen;
        ip = anchor;
      }
    }
    // The emitted sequences changed the counts, so base prices and cached prices are renewed, in
    // this order, before the next segment is priced.
    set_base_prices<kLevel>(o);
    pr.refresh();
  }
  return static_cast<std::size_t>(iend - anchor);
}

}  // namespace

// This and the wrappers below open the internal pricing to other code. Level 0 picks the coarse
// weights and any other level the interpolated ones.
std::uint32_t opt_weight(std::uint32_t stat, int opt_level) {
  return opt_level == 0 ? weight<0>(stat) : weight<2>(stat);
}

void BRISK_rescaleFreqs(OptimalState* opt, const std::uint8_t* src, std::size_t size, int opt_level) {
  if (opt_level == 0) {
    rescale<0>(opt, src, size);
  } else {
    rescale<2>(opt, src, size);
  }
}

std::int32_t opt_literal_price(const OptimalState* opt, std::uint8_t byte, int opt_level) {
  return opt_level == 0 ? literal_price<0>(opt, byte) : literal_price<2>(opt, byte);
}
std::int32_t opt_lit_length_price(const OptimalState* opt, std::uint32_t lit_length, int opt_level) {
  return opt_level == 0 ? lit_length_price<0>(opt, lit_length) : lit_length_price<2>(opt, lit_length);
}
std::int32_t opt_match_price(const OptimalState* opt, std::uint32_t off_base, std::uint32_t length, int opt_level) {
  return opt_level == 0 ? match_price<0>(opt, off_base, length) : match_price<2>(opt, off_base, length);
}
void opt_update_stats(OptimalState* opt, std::uint32_t lit_length, const std::uint8_t* literals,
                      std::uint32_t off_base, std::uint32_t match_length) {
  update_stats(opt, lit_length, literals, off_base, match_length);
}

std::size_t BRISK_compressBlock_opt0(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3], const void* src,
                                     std::size_t size, DictSearchMode mode) {
  return parse<0>(ms, seqs, rep, src, size, mode);
}
std::size_t BRISK_compressBlock_opt2(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3], const void* src,
                                     std::size_t size, DictSearchMode mode) {
  return parse<2>(ms, seqs, rep, src, size, mode);
}

std::size_t BRISK_compressBlock_treeOpt(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3], const void* src,
                                        std::size_t size) {
  return parse<0>(ms, seqs, rep, src, size, DictSearchMode::noDict);
}
std::size_t BRISK_compressBlock_treeOpt_extSegment(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3],
                                                   const void* src, std::size_t size) {
  return parse<0>(ms, seqs, rep, src, size, DictSearchMode::extSegment);
}
std::size_t BRISK_compressBlock_treeOpt_attachedDict(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3],
                                                     const void* src, std::size_t size) {
  return parse<0>(ms, seqs, rep, src, size, DictSearchMode::attachedDict);
}
std::size_t BRISK_compressBlock_treeOptDeep(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3], const void* src,
                                            std::size_t size) {
  return parse<2>(ms, seqs, rep, src, size, DictSearchMode::noDict);
}
std::size_t BRISK_compressBlock_treeOptDeep_extSegment(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3],
                                                       const void* src, std::size_t size) {
  return parse<2>(ms, seqs, rep, src, size, DictSearchMode::extSegment);
}
std::size_t BRISK_compressBlock_treeOptDeep_attachedDict(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3],
                                                         const void* src, std::size_t size) {
  return parse<2>(ms, seqs, rep, src, size, DictSearchMode::attachedDict);
}

std::size_t BRISK_compressBlock_treeOptTwoPass(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3],
                                               const void* src, std::size_t size) {
  MatchWindow& w = ms->window;
  const auto* const s = static_cast<const std::uint8_t*>(src);
  // Holds only with no statistics gathered, no sequences stored, no older segment in the window
  // and the block at the very start of the prefix. Otherwise the reset below would lose sequences
  // or history. Blocks of 8 bytes or fewer are not parsed and have nothing to teach.
  const bool first = ms->opt.lit_length_total == 0 && seqs->seq_end == seqs->seq_start &&
                     w.dict_limit == w.low_limit && static_cast<std::size_t>(s - w.base) == w.dict_limit &&
                     size > 8;
  if (first) {
    // A first pass over the fresh frame's first block seeds the
    // statistics; its sequences and table entries are then dropped.
    std::uint32_t scratch[3] = {rep[0], rep[1], rep[2]};
    // The scratch offsets keep the caller's rep as it was for the real pass, and the returned
    // literal count is dropped.
    parse<2>(ms, seqs, scratch, src, size, DictSearchMode::noDict);
    seq_store_reset(seqs);
    const auto n = static_cast<std::uint32_t>(size);
    // Lowering base by the block's size raises the index of every byte by that much. With
    // dict_limit 2 and 1000 bytes, the first pass entered indexes from 2 to at most 1001; the
    // block now starts at 1002, so these all fall below the new limit and the tables need no
    // clearing.
    w.base -= n;
    w.dict_limit += n;
    w.low_limit = w.dict_limit;
    ms->next_to_update = w.dict_limit;
  }
  // After a first pass the statistics are no longer empty, so this pass scales them down instead
  // of seeding anew.
  return parse<2>(ms, seqs, rep, src, size, DictSearchMode::noDict);
}

}  // namespace brisk::detail
