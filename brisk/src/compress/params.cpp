/*
 * Turns a compression level, the input and dictionary sizes and a caller's overrides into concrete
 * compression parameters, and estimates from them how much memory a context needs. A level first
 * selects a table row by expected size, then nonzero overrides replace single fields, and
 * adjust_cparams trims the result to the sizes involved. Switches left on automatic are settled
 * afterwards by resolve_switches, from that trimmed result. In a stored parameter set, 0 in an
 * override means "not set", so the setter takes 0 even where the published range starts higher.
 * The functions share no mutable state and work on the set or the values passed in.
 */
#include "compress/params.h"
#include "match/long_match.h"

#include <algorithm>
#include <cstdlib>

#include "compress/block_entropy.h"
#include "compress/context.h"

namespace brisk {

using detail::kUnknownSize;

namespace {

// The strategies as the parameter sets store them.
constexpr std::uint32_t id(Strategy s) { return static_cast<std::uint32_t>(s); }
// Range tests such as S_greedy to S_lazy2 or ">= S_treeOpt" need the enum values to rise in this
// order.
constexpr std::uint32_t S_fast = id(Strategy::fast), S_doubleFast = id(Strategy::doubleFast),
                        S_greedy = id(Strategy::greedy), S_lazy = id(Strategy::lazy), S_lazy2 = id(Strategy::lazy2),
                        S_treeLazy2 = id(Strategy::treeLazy2), S_treeOpt = id(Strategy::treeOpt),
                        S_treeOptDeep = id(Strategy::treeOptDeep), S_treeOptTwoPass = id(Strategy::treeOptTwoPass);

// Levels 0..22 for the four classes of expected size: above 256 KiB or
// unknown, up to 256 KiB, up to 128 KiB, up to 16 KiB.
constexpr CompressionParams kLevelTable[4][23] = {
    {
        {19, 12, 13, 1, 6, 1, S_fast}, {19, 13, 14, 1, 7, 0, S_fast}, {20, 15, 16, 1, 6, 0, S_fast},
        {21, 16, 17, 1, 5, 0, S_doubleFast}, {21, 18, 18, 1, 5, 0, S_doubleFast}, {21, 18, 19, 3, 5, 2, S_greedy},
        {21, 18, 19, 3, 5, 4, S_lazy}, {21, 19, 20, 4, 5, 8, S_lazy}, {21, 19, 20, 4, 5, 16, S_lazy2},
        {22, 20, 21, 4, 5, 16, S_lazy2}, {22, 21, 22, 5, 5, 16, S_lazy2}, {22, 21, 22, 6, 5, 16, S_lazy2},
        {22, 22, 23, 6, 5, 32, S_lazy2}, {22, 22, 22, 4, 5, 32, S_treeLazy2}, {22, 22, 23, 5, 5, 32, S_treeLazy2},
        {22, 23, 23, 6, 5, 32, S_treeLazy2}, {22, 22, 22, 5, 5, 48, S_treeOpt}, {23, 23, 22, 5, 4, 64, S_treeOpt},
        {23, 23, 22, 6, 3, 64, S_treeOptDeep}, {23, 24, 22, 7, 3, 256, S_treeOptTwoPass},
        {25, 25, 23, 7, 3, 256, S_treeOptTwoPass}, {26, 26, 24, 7, 3, 512, S_treeOptTwoPass},
        {27, 27, 25, 9, 3, 999, S_treeOptTwoPass},
    },
    {
        {18, 12, 13, 1, 5, 1, S_fast}, {18, 13, 14, 1, 6, 0, S_fast}, {18, 14, 14, 1, 5, 0, S_doubleFast},
        {18, 16, 16, 1, 4, 0, S_doubleFast}, {18, 16, 17, 3, 5, 2, S_greedy}, {18, 17, 18, 5, 5, 2, S_greedy},
        {18, 18, 19, 3, 5, 4, S_lazy}, {18, 18, 19, 4, 4, 4, S_lazy}, {18, 18, 19, 4, 4, 8, S_lazy2},
        {18, 18, 19, 5, 4, 8, S_lazy2}, {18, 18, 19, 6, 4, 8, S_lazy2}, {18, 18, 19, 5, 4, 12, S_treeLazy2},
        {18, 19, 19, 7, 4, 12, S_treeLazy2}, {18, 18, 19, 4, 4, 16, S_treeOpt}, {18, 18, 19, 4, 3, 32, S_treeOpt},
        {18, 18, 19, 6, 3, 128, S_treeOpt}, {18, 19, 19, 6, 3, 128, S_treeOptDeep}, {18, 19, 19, 8, 3, 256, S_treeOptDeep},
        {18, 19, 19, 6, 3, 128, S_treeOptTwoPass}, {18, 19, 19, 8, 3, 256, S_treeOptTwoPass},
        {18, 19, 19, 10, 3, 512, S_treeOptTwoPass}, {18, 19, 19, 12, 3, 512, S_treeOptTwoPass},
        {18, 19, 19, 13, 3, 999, S_treeOptTwoPass},
    },
    {
        {17, 12, 12, 1, 5, 1, S_fast}, {17, 12, 13, 1, 6, 0, S_fast}, {17, 13, 15, 1, 5, 0, S_fast},
        {17, 15, 16, 2, 5, 0, S_doubleFast}, {17, 17, 17, 2, 4, 0, S_doubleFast}, {17, 16, 17, 3, 4, 2, S_greedy},
        {17, 16, 17, 3, 4, 4, S_lazy}, {17, 16, 17, 3, 4, 8, S_lazy2}, {17, 16, 17, 4, 4, 8, S_lazy2},
        {17, 16, 17, 5, 4, 8, S_lazy2}, {17, 16, 17, 6, 4, 8, S_lazy2}, {17, 17, 17, 5, 4, 8, S_treeLazy2},
        {17, 18, 17, 7, 4, 12, S_treeLazy2}, {17, 18, 17, 3, 4, 12, S_treeOpt}, {17, 18, 17, 4, 3, 32, S_treeOpt},
        {17, 18, 17, 6, 3, 256, S_treeOpt}, {17, 18, 17, 6, 3, 128, S_treeOptDeep}, {17, 18, 17, 8, 3, 256, S_treeOptDeep},
        {17, 18, 17, 10, 3, 512, S_treeOptDeep}, {17, 18, 17, 5, 3, 256, S_treeOptTwoPass},
        {17, 18, 17, 7, 3, 512, S_treeOptTwoPass}, {17, 18, 17, 9, 3, 512, S_treeOptTwoPass},
        {17, 18, 17, 11, 3, 999, S_treeOptTwoPass},
    },
    {
        {14, 12, 13, 1, 5, 1, S_fast}, {14, 14, 15, 1, 5, 0, S_fast}, {14, 14, 15, 1, 4, 0, S_fast},
        {14, 14, 15, 2, 4, 0, S_doubleFast}, {14, 14, 14, 4, 4, 2, S_greedy}, {14, 14, 14, 3, 4, 4, S_lazy},
        {14, 14, 14, 4, 4, 8, S_lazy2}, {14, 14, 14, 6, 4, 8, S_lazy2}, {14, 14, 14, 8, 4, 8, S_lazy2},
        {14, 15, 14, 5, 4, 8, S_treeLazy2}, {14, 15, 14, 9, 4, 8, S_treeLazy2}, {14, 15, 14, 3, 4, 12, S_treeOpt},
        {14, 15, 14, 4, 3, 24, S_treeOpt}, {14, 15, 14, 5, 3, 32, S_treeOptDeep}, {14, 15, 15, 6, 3, 64, S_treeOptDeep},
        {14, 15, 15, 7, 3, 256, S_treeOptDeep}, {14, 15, 15, 5, 3, 48, S_treeOptTwoPass},
        {14, 15, 15, 6, 3, 128, S_treeOptTwoPass}, {14, 15, 15, 7, 3, 256, S_treeOptTwoPass},
        {14, 15, 15, 8, 3, 256, S_treeOptTwoPass}, {14, 15, 15, 8, 3, 512, S_treeOptTwoPass},
        {14, 15, 15, 9, 3, 512, S_treeOptTwoPass}, {14, 15, 15, 10, 3, 999, S_treeOptTwoPass},
    },
};

// Both ends are inclusive, as in_bounds tests them.
struct Bounds {
  int lower;
  int upper;
};

// Writes the published range of a parameter, or returns false for an unknown id and leaves *b
// alone. The setter and the getter both call this first, so an id without a case here is refused
// by both. Where 0 stands for "not set" but lies outside the range, the setter lets it through by
// itself.
bool bounds_of(BRISK_cParameter id, Bounds* b) {
  using P = BRISK_cParameter;
  switch (id) {
    case P::frame_format: *b = {0, 1}; return true;
    case P::compression_level: *b = {detail::kMinCLevel, detail::kMaxCLevel}; return true;
    case P::window_log: *b = {10, 31}; return true;
    case P::hash_log: *b = {6, 30}; return true;
    case P::chain_log: *b = {6, 30}; return true;
    case P::search_log: *b = {1, 30}; return true;
    case P::min_match: *b = {3, 7}; return true;
    case P::target_length: *b = {0, 131072}; return true;
    case P::strategy: *b = {1, 9}; return true;
    case P::target_cblock_size: *b = {1340, 131072}; return true;
    case P::enable_long_distance_matching: *b = {0, 2}; return true;
    case P::ldm_hash_log: *b = {6, 30}; return true;
    case P::ldm_min_match: *b = {4, 4096}; return true;
    case P::ldm_bucket_size_log: *b = {1, 8}; return true;
    case P::ldm_hash_rate_log: *b = {0, 25}; return true;
    case P::content_size_flag:
    case P::checksum_flag:
    case P::dict_id_flag: *b = {0, 1}; return true;
    case P::nb_workers: *b = {0, 256}; return true;
    case P::job_size: *b = {0, 1073741824}; return true;
    case P::overlap_log: *b = {0, 9}; return true;
    case P::rsyncable: *b = {0, 1}; return true;
    case P::force_max_window: *b = {0, 1}; return true;
    case P::dict_attach_policy: *b = {0, 3}; return true;
    case P::literal_compression_mode: *b = {0, 2}; return true;
    case P::src_size_hint: *b = {0, 2147483647}; return true;
    case P::enable_indexed_dict:
    case P::in_buffer_mode:
    case P::out_buffer_mode:
    case P::block_delimiters:
    case P::validate_sequences: *b = {0, 1}; return true;
    case P::post_block_splitter:
    case P::row_match_finder: *b = {0, 2}; return true;
    case P::deterministic_ref_prefix: *b = {0, 1}; return true;
    case P::prefetch_comp_dict_tables: *b = {0, 2}; return true;
    case P::seq_producer_fallback: *b = {0, 1}; return true;
    case P::max_block_size: *b = {1024, 131072}; return true;
    case P::external_repcode_search: *b = {0, 2}; return true;
    case P::pre_block_splitter_level: *b = {0, 6}; return true;
  }
  return false;
}

// Replaces the whole set, so earlier overrides, flags and hooks are lost. The level is stored as
// given; getCParams_internal limits it on use.
void params_reset(BRISK_Compressor_params* p, int level) {
  *p = BRISK_Compressor_params{};
  p->compression_level = level;
  p->fparams.content_size_flag = 1;
}

bool in_bounds(int v, Bounds b) { return v >= b.lower && v <= b.upper; }

// Number of bits needed to write v: 0 gives 0, 255 gives 8 and 256 gives 9. Called with n - 1, it
// yields the smallest log whose power of two holds n.
unsigned bit_length(std::uint64_t v) { return v == 0 ? 0 : detail::highbit64(v) + 1; }

}  // namespace

namespace detail {

// Tree strategies count one log less for the same chain table: chain_log 24 gives 23 with
// treeLazy2 but 24 with lazy2.
std::uint32_t cycle_log(std::uint32_t chain_log, std::uint32_t strategy) {
  return chain_log - (strategy >= S_treeLazy2 ? 1 : 0);
}

// Shrinks the window and tables to what s bytes of input and d bytes of dictionary can use. Except
// for the final floor on window_log, values only go down. For s = 1000 without a dictionary, a
// window_log of 21 becomes 10, hash_log is capped at 11 and the cycle log at 10.
CompressionParams adjust_cparams(CompressionParams c, std::uint64_t s, std::size_t d, ParamDerivationMode mode,
                                 AutoSwitch row) {
  // An attached dictionary is not counted, so it enlarges neither the window nor the tables worked
  // out here.
  if (mode == ParamDerivationMode::attach_dict) d = 0;
  // With the size left unknown, the table limits below would be skipped. Assuming a small input
  // makes the tables follow the size of the dictionary.
  if (mode == ParamDerivationMode::create_comp_dict && d != 0 && s == kUnknownSize) s = 513;
  const std::uint64_t max_window_resize = std::uint64_t{1} << 30;
  // With both sizes at most 2^30 the sum is at most 2^31, so the cast to 32 bits loses nothing.
  if (s <= max_window_resize && d <= max_window_resize) {
    const auto t = static_cast<std::uint32_t>(s + d);
    // Rounds up to a power of two: 65536 gives 16 and 65537 gives 17. The floor of 6 also keeps t
    // - 1 from wrapping when t is 0, and since the table limits below derive from it, they cannot
    // push hash_log or chain_log under their own minimum of 6.
    const std::uint32_t src_log = t < 64 ? 6 : bit_length(t - 1);
    c.window_log = std::min(c.window_log, src_log);
  }
  if (s != kUnknownSize) {
    // Log of the span the tables must index. It exceeds window_log when the window cannot hold
    // dictionary and input together, because the dictionary then needs cells besides a full
    // window. With window_log 17, d = 100000 and s = 200000, u is 231072 and dw becomes 18.
    std::uint32_t dw = c.window_log;
    if (d != 0 && (std::uint64_t{1} << c.window_log) < d + s) {
      const std::uint64_t u = d + (std::uint64_t{1} << c.window_log);
      dw = u >= (std::uint64_t{1} << 31) ? 31 : bit_length(u - 1);
    }
    // At most two hash cells per position of the span.
    c.hash_log = std::min(c.hash_log, dw + 1);
    const std::uint32_t cl = cycle_log(c.chain_log, c.strategy);
    // Lowers chain_log by the excess of its cycle, not of the log itself. For a tree strategy with
    // chain_log 23 and dw 17, the cycle is 22, so 5 is taken off and chain_log ends at 18.
    if (cl > dw) c.chain_log -= cl - dw;
  }
  // Raised only after the tables were limited, so a tiny input gets the minimum window and still
  // keeps the small tables. For 100 bytes the window went down to 7 and hash_log to at most 8
  // before this step.
  c.window_log = std::max(c.window_log, 10u);
  if (mode == ParamDerivationMode::create_comp_dict && (c.strategy == S_fast || c.strategy == S_doubleFast)) {
    c.hash_log = std::min(c.hash_log, 24u);
    c.chain_log = std::min(c.chain_log, 24u);
  } else if ((c.strategy == S_greedy || c.strategy == S_lazy || c.strategy == S_lazy2) &&
             row != AutoSwitch::disable) {
    // The cap on hash_log depends on the row size: search_log 5 allows 29, while values of 6 and
    // more allow 30. An automatic switch is treated like an enabled one, since it may still be
    // resolved to the row matcher.
    const std::uint32_t row_log = std::min(std::max(c.search_log, 4u), 6u);
    c.hash_log = std::min(c.hash_log, 24 + row_log);
  }
  return c;
}

// Picks the table row for a level and size class, then trims it with adjust_cparams. Level 0 means
// the default level, levels above the maximum use the last row, and negative levels share row 0.
CompressionParams getCParams_internal(int level, std::uint64_t s, std::size_t d, ParamDerivationMode mode) {
  const std::size_t dd = mode == ParamDerivationMode::attach_dict ? 0 : d;
  std::uint64_t r = kUnknownSize;
  // The class stays "unknown" only when there is neither a size nor a dictionary to count. A
  // dictionary alone is enough to choose a class, with 500 bytes allowed for the input.
  if (!(s == kUnknownSize && dd == 0)) r = s + dd + (s == kUnknownSize ? 500 : 0);
  // Each limit met moves one table further, limits included: 200000 gives class 1, 100000 gives 2
  // and 16384 gives 3.
  const unsigned cls = (r <= 262144 ? 1 : 0) + (r <= 131072 ? 1 : 0) + (r <= 16384 ? 1 : 0);
  const int row = level == 0 ? kDefaultCLevel : level < 0 ? 0 : std::min(level, kMaxCLevel);
  CompressionParams c = kLevelTable[cls][row];
  // A negative level is carried by target_length, so -5 stores 5. It is limited to kMinCLevel
  // before the sign is turned.
  if (level < 0) c.target_length = static_cast<std::uint32_t>(-std::max(level, kMinCLevel));
  return adjust_cparams(c, s, d, mode, AutoSwitch::automatic);
}

// Derives the parameters for a compression from a set: size hint, level row, long-distance window,
// overrides, then trimming. The order matters, since each step may replace what the one before it
// chose.
CompressionParams getCParamsFromCompressorParams(const BRISK_Compressor_params& p, std::uint64_t s,
                                                 std::size_t d, ParamDerivationMode mode) {
  // The hint only fills in for an unknown size; a known size wins.
  if (s == kUnknownSize && p.src_size_hint > 0) s = static_cast<std::uint64_t>(p.src_size_hint);
  CompressionParams c = getCParams_internal(p.compression_level, s, d, mode);
  // Comes before the overrides, so an explicit window_log still wins. A switch left on automatic
  // does not widen the window.
  if (p.enable_long_distance_matching == AutoSwitch::enable) c.window_log = 27;
  const CompressionParams& o = p.cparams;
  // Zero keeps the value of the level, so an override can't force a field to 0.
  if (o.window_log) c.window_log = o.window_log;
  if (o.hash_log) c.hash_log = o.hash_log;
  if (o.chain_log) c.chain_log = o.chain_log;
  if (o.search_log) c.search_log = o.search_log;
  if (o.min_match) c.min_match = o.min_match;
  if (o.target_length) c.target_length = o.target_length;
  if (o.strategy) c.strategy = o.strategy;
  // getCParams_internal has trimmed the row already, but the overrides and the long-distance
  // window may exceed the input again, so an explicit value can be lowered here too.
  return adjust_cparams(c, s, d, mode, p.row_match_finder);
}

// Settles what is still automatic or 0 and leaves explicit choices alone, so a second call changes
// nothing. `c` should be the final parameters, because the choices depend on its strategy and
// window_log.
void resolve_switches(BRISK_Compressor_params* p, const CompressionParams& c) {
  if (p->row_match_finder == AutoSwitch::automatic) {
    // estimate_of repeats this rule for the row matcher; the two must be changed together.
    p->row_match_finder = (c.strategy >= S_greedy && c.strategy <= S_lazy2 && c.window_log > 14)
                              ? AutoSwitch::enable
                              : AutoSwitch::disable;
  }
  if (p->post_block_splitter == AutoSwitch::automatic) {
    p->post_block_splitter = c.strategy >= S_treeOpt && c.window_log >= 17 ? AutoSwitch::enable : AutoSwitch::disable;
  }
  if (p->enable_long_distance_matching == AutoSwitch::automatic) {
    // In the level table only level 22 for large or unknown sizes reaches a window_log of 27, so
    // other levels need a window override to get this.
    p->enable_long_distance_matching =
        c.strategy >= S_treeOpt && c.window_log >= 27 ? AutoSwitch::enable : AutoSwitch::disable;
  }
  if (p->max_block_size == 0) p->max_block_size = BRISK_BLOCKSIZE_MAX;
  if (p->external_repcode_search == AutoSwitch::automatic) {
    // Goes by the level stored in the set, not by `c`: a set filled from explicit parameters with
    // level 0 gets "disable".
    p->external_repcode_search = p->compression_level >= 10 ? AutoSwitch::enable : AutoSwitch::disable;
  }
}

std::size_t block_state_size() { return sizeof(BlockState); }

// Gives a reset, disabled result unless the switch is exactly "enable". An automatic switch counts
// as off, so resolve_switches has to run first.
void long_match_params_of(const BRISK_Compressor_params& p, const CompressionParams& c, LongMatcherParams* out) {
  *out = LongMatcherParams{};
  if (p.enable_long_distance_matching != AutoSwitch::enable) return;
  out->enable = 1;
  out->hash_log = p.ldm_hash_log;
  out->bucket_size_log = p.ldm_bucket_size_log;
  out->min_match_length = p.ldm_min_match;
  out->hash_rate_log = p.ldm_hash_rate_log;
  BRISK_longMatch_adjustParameters(out, c);
}

// Bytes for long-distance matching, 0 when it is off: 8 per hash cell, 1 per bucket, and the
// sequences of one block, each part rounded up to 64. With hash_log 20 and bucket_size_log 3 the
// first two take 8 MiB and 128 KiB. The bucket log must not exceed hash_log, or the shift count
// would wrap.
std::size_t long_match_workspace_bytes(const BRISK_Compressor_params& p, const CompressionParams& c,
                                       std::size_t block) {
  LongMatcherParams lp;
  long_match_params_of(p, c, &lp);
  if (lp.enable != 1) return 0;
  auto round64 = [](std::size_t v) { return (v + 63) & ~std::size_t{63}; };
  return round64(std::size_t{8} << lp.hash_log) +
         round64(std::size_t{1} << (lp.hash_log - lp.bucket_size_log)) +
         round64(BRISK_longMatch_getMaxNbSeq(lp, block) * sizeof(PlainSequence));
}

// Adds up the parts of a context's memory for given parameters. Buffer sizes and long-distance
// bytes come ready from the caller; the rest is worked out here from the table logs and the block
// size.
std::size_t estimate_compressor_size(const EstimateInput& in) {
  const CompressionParams& c = in.cparams;
  const std::uint64_t window =
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(std::uint64_t{1} << c.window_log, in.pledged_size));
  // A block is never larger than the window, and a limit of 0 stands for 131072.
  const std::size_t block =
      static_cast<std::size_t>(std::min<std::uint64_t>(in.max_block_size ? in.max_block_size : 131072, window));
  // The shortest match bounds the number of sequences: a block of 131072 holds up to 32768 with
  // matches of 4 bytes and 43690 with matches of 3.
  const std::size_t max_seq = block / (c.min_match == 3 || in.has_seq_producer ? 3 : 4);
  auto round64 = [](std::size_t v) { return (v + 63) & ~std::size_t{63}; };
  std::size_t total = 0;
  if (in.is_static) total += sizeof(BRISK_Compressor_s);
  total += kTmpWorkspaceSize + 2 * ((block_state_size() + 7) & ~std::size_t{7}) + 64;
  total += std::size_t{4} << c.hash_log;
  // The fast strategy and the row matcher work without a chain table; the row matcher instead adds
  // one byte per hash cell further down.
  if (c.strategy != S_fast && !in.use_row_matcher) total += std::size_t{4} << c.chain_log;
  // Matches of 3 bytes get a further table, of at most 2^17 cells and no more cells than the
  // window has bytes.
  if (c.min_match == 3) total += std::size_t{4} << std::min(17u, c.window_log);
  if (c.strategy >= S_treeOpt) total += 149248;
  if (in.use_row_matcher) total += round64(std::size_t{1} << c.hash_log);
  total += 128;
  total += block + 32 + round64(max_seq * sizeof(StoredSequence)) + 3 * max_seq;
  total += in.in_buffer_size + in.out_buffer_size;
  total += in.ldm_bytes;
  if (in.has_seq_producer) total += round64((block / 3 + block / 1024 + 2) * sizeof(SequenceRecord));
  return total + 3 * 64;
}

}  // namespace detail

using detail::kDefaultCLevel;
using detail::kMaxCLevel;
using detail::kMinCLevel;

// Returns null when the allocation fails. The memory comes from calloc, so it has to go back
// through BRISK_freeCompressorParams and not through delete.
BRISK_Compressor_params* BRISK_createCompressorParams() {
  auto* p = static_cast<BRISK_Compressor_params*>(std::calloc(1, sizeof(BRISK_Compressor_params)));
  if (p != nullptr) params_reset(p, kDefaultCLevel);
  return p;
}

std::size_t BRISK_freeCompressorParams(BRISK_Compressor_params* params) {
  // The set came from the C allocator, whatever hooks it carries for the
  // contexts it configures.
  std::free(params);
  return 0;
}

std::size_t BRISK_CompressorParams_reset(BRISK_Compressor_params* params) {
  if (params == nullptr) return BRISK_ERR(generic);
  params_reset(params, kDefaultCLevel);
  return 0;
}

// The level is kept as given, without the limits or the change of 0 to the default level that the
// setter applies.
std::size_t BRISK_CompressorParams_init(BRISK_Compressor_params* params, int level) {
  if (params == nullptr) return BRISK_ERR(generic);
  params_reset(params, level);
  return 0;
}

std::size_t BRISK_CompressorParams_init_advanced(BRISK_Compressor_params* params, FullParams full) {
  if (params == nullptr) return BRISK_ERR(generic);
  // Checked before the reset, so a refused call leaves the set as it was.
  BRISK_TRY(BRISK_checkCParams(full.cparams));
  // Level 0 is only a placeholder for the explicit parameters stored next. It does decide
  // external_repcode_search, which resolve_switches turns off for levels below 10.
  params_reset(params, 0);
  params->cparams = full.cparams;
  params->fparams = full.fparams;
  detail::resolve_switches(params, full.cparams);
  return 0;
}

// For an unknown parameter the error sits in the first field and both bounds are 0.
ParamBounds BRISK_cParam_getBounds(BRISK_cParameter param) {
  Bounds b{};
  if (!bounds_of(param, &b)) return ParamBounds{BRISK_ERR(unsupported_parameter), 0, 0};
  return ParamBounds{0, b.lower, b.upper};
}

// Same ranges as bounds_of. Zero does not pass as "not set" here, except for target_length, whose
// range includes it.
std::size_t BRISK_checkCParams(CompressionParams c) {
  const bool ok = c.window_log >= 10 && c.window_log <= 31 && c.chain_log >= 6 && c.chain_log <= 30 &&
                  c.hash_log >= 6 && c.hash_log <= 30 && c.search_log >= 1 && c.search_log <= 30 &&
                  c.min_match >= 3 && c.min_match <= 7 && c.target_length <= 131072 && c.strategy >= 1 &&
                  c.strategy <= 9;
  return ok ? 0 : BRISK_ERR(parameter_out_of_bound);
}

// Stores one parameter and returns the value kept, or an error with the set unchanged. Depending
// on the parameter, a value out of range is refused, moved to the nearest limit or reduced to 0 or
// 1, so callers should look at the returned value. A new parameter needs a range in bounds_of and
// a case in one of the two switches.
std::size_t BRISK_CompressorParams_setParameter(BRISK_Compressor_params* p, BRISK_cParameter id, int v) {
  using P = BRISK_cParameter;
  Bounds b{};
  if (p == nullptr) return BRISK_ERR(generic);
  if (!bounds_of(id, &b)) return BRISK_ERR(unsupported_parameter);
  const auto checked = [&](Bounds range) { return in_bounds(v, range); };
  const auto stored = [](auto value) { return static_cast<std::size_t>(value); };
  switch (id) {
    case P::frame_format:
      if (!checked(b)) return BRISK_ERR(parameter_out_of_bound);
      p->frame_format = static_cast<FrameFormat>(v);
      return stored(v);
    case P::compression_level: {
      const int level = v == 0 ? kDefaultCLevel : std::clamp(v, kMinCLevel, kMaxCLevel);
      p->compression_level = level;
      // A negative level would turn into a huge size_t, so 0 is returned instead; the getter gives
      // the real level.
      return level < 0 ? 0 : stored(level);
    }
    case P::window_log:
    case P::hash_log:
    case P::chain_log:
    case P::min_match: {
      // 0 skips the range check and clears the override, handing the field back to the level.
      if (v != 0 && !checked(b)) return BRISK_ERR(parameter_out_of_bound);
      const auto u = static_cast<std::uint32_t>(v);
      if (id == P::window_log) p->cparams.window_log = u;
      if (id == P::hash_log) p->cparams.hash_log = u;
      if (id == P::chain_log) p->cparams.chain_log = u;
      if (id == P::min_match) p->cparams.min_match = u;
      return stored(v);
    }
    case P::search_log:
      // The published range starts at 1; it is widened by 0 to allow clearing the override.
      if (!checked({0, 30})) return BRISK_ERR(parameter_out_of_bound);
      p->cparams.search_log = static_cast<std::uint32_t>(v);
      return stored(v);
    case P::target_length:
      if (!checked(b)) return BRISK_ERR(parameter_out_of_bound);
      p->cparams.target_length = static_cast<std::uint32_t>(v);
      return stored(v);
    case P::strategy:
      if (!checked({0, 9})) return BRISK_ERR(parameter_out_of_bound);
      p->cparams.strategy = static_cast<std::uint32_t>(v);
      return stored(v);
    case P::target_cblock_size:
      // 0 turns the target off. Other small values are raised to the minimum instead of refused,
      // so 500 is stored and returned as 1340.
      if (v == 0) {
        p->target_cblock_size = 0;
        return 0;
      }
      if (v > 131072) return BRISK_ERR(parameter_out_of_bound);
      p->target_cblock_size = static_cast<std::size_t>(std::max(v, 1340));
      return p->target_cblock_size;
    case P::enable_long_distance_matching:
      if (!checked(b)) return BRISK_ERR(parameter_out_of_bound);
      p->enable_long_distance_matching = static_cast<AutoSwitch>(v);
      return stored(v);
    case P::ldm_hash_log:
    case P::ldm_min_match:
      if (v != 0 && !checked(b)) return BRISK_ERR(parameter_out_of_bound);
      (id == P::ldm_hash_log ? p->ldm_hash_log : p->ldm_min_match) = static_cast<std::uint32_t>(v);
      return stored(v);
    case P::ldm_bucket_size_log:
      if (!checked({0, 8})) return BRISK_ERR(parameter_out_of_bound);
      p->ldm_bucket_size_log = static_cast<std::uint32_t>(v);
      return stored(v);
    case P::ldm_hash_rate_log:
      if (!checked(b)) return BRISK_ERR(parameter_out_of_bound);
      p->ldm_hash_rate_log = static_cast<std::uint32_t>(v);
      return stored(v);
    case P::content_size_flag: p->fparams.content_size_flag = v != 0; return v != 0;
    case P::checksum_flag: p->fparams.checksum_flag = v != 0; return v != 0;
    // Kept inverted in the set; the getter turns it back.
    case P::dict_id_flag: p->fparams.no_dict_id_flag = v == 0; return v != 0;
    // Limited without an error: asking for 1000 workers stores and returns 256.
    case P::nb_workers: p->nb_workers = std::clamp(v, b.lower, b.upper); return stored(p->nb_workers);
    case P::job_size: {
      std::int64_t j = v;
      // 0 stays 0 and is not raised to the minimum. Other small sizes become 512 KiB, so 100000 is
      // stored as 524288, and anything above 1 GiB is cut to 1 GiB.
      if (j != 0 && j <= 524288) j = 524288;
      p->job_size = static_cast<std::size_t>(std::min<std::int64_t>(j, 1073741824));
      return p->job_size;
    }
    case P::overlap_log: p->overlap_log = std::clamp(v, b.lower, b.upper); return stored(p->overlap_log);
    case P::rsyncable: p->rsyncable = std::clamp(v, b.lower, b.upper); return stored(p->rsyncable);
    case P::force_max_window: p->force_max_window = v != 0; return v != 0;
    case P::enable_indexed_dict: p->enable_indexed_dict = v != 0; return v != 0;
    case P::src_size_hint:
      // The upper bound is the largest int, so only the sign needs a test.
      if (v < 0) return BRISK_ERR(parameter_out_of_bound);
      p->src_size_hint = v;
      return stored(v);
    case P::max_block_size:
      // 0 is allowed, and resolve_switches later replaces it with the largest block size.
      if (v != 0 && !checked(b)) return BRISK_ERR(parameter_out_of_bound);
      p->max_block_size = static_cast<std::size_t>(v);
      return stored(v);
    case P::pre_block_splitter_level:
      if (!checked(b)) return BRISK_ERR(parameter_out_of_bound);
      p->pre_block_splitter_level = v;
      return stored(v);
    default: break;
  }
  // The parameters left over take exactly their published range, so one check serves the whole
  // second switch.
  if (!checked(b)) return BRISK_ERR(parameter_out_of_bound);
  const auto u = static_cast<std::uint32_t>(v);
  switch (id) {
    case P::dict_attach_policy: p->dict_attach_policy = static_cast<DictAttachPolicy>(u); break;
    case P::literal_compression_mode: p->literal_compression_mode = static_cast<AutoSwitch>(u); break;
    case P::in_buffer_mode: p->in_buffer_mode = static_cast<BufferPolicy>(u); break;
    case P::out_buffer_mode: p->out_buffer_mode = static_cast<BufferPolicy>(u); break;
    case P::block_delimiters: p->block_delimiters = u; break;
    case P::validate_sequences: p->validate_sequences = u; break;
    case P::post_block_splitter: p->post_block_splitter = static_cast<AutoSwitch>(u); break;
    case P::row_match_finder: p->row_match_finder = static_cast<AutoSwitch>(u); break;
    case P::deterministic_ref_prefix: p->deterministic_ref_prefix = u; break;
    case P::prefetch_comp_dict_tables: p->prefetch_comp_dict_tables = static_cast<AutoSwitch>(u); break;
    case P::seq_producer_fallback: p->seq_producer_fallback = u; break;
    case P::external_repcode_search: p->external_repcode_search = static_cast<AutoSwitch>(u); break;
    default: return BRISK_ERR(unsupported_parameter);
  }
  return stored(v);
}

// Reads back what the set holds, not what a compression would derive from it: an override that was
// not set reads as 0, and a switch may read as automatic. *value is untouched on error. A
// parameter added to bounds_of needs a case here too, or the call returns 0 without writing
// *value.
std::size_t BRISK_CompressorParams_getParameter(const BRISK_Compressor_params* p, BRISK_cParameter id, int* value) {
  using P = BRISK_cParameter;
  Bounds b{};
  if (p == nullptr || value == nullptr) return BRISK_ERR(generic);
  if (!bounds_of(id, &b)) return BRISK_ERR(unsupported_parameter);
  auto i = [](auto v) { return static_cast<int>(v); };
  switch (id) {
    case P::frame_format: *value = i(p->frame_format); break;
    case P::compression_level: *value = p->compression_level; break;
    case P::window_log: *value = i(p->cparams.window_log); break;
    case P::hash_log: *value = i(p->cparams.hash_log); break;
    case P::chain_log: *value = i(p->cparams.chain_log); break;
    case P::search_log: *value = i(p->cparams.search_log); break;
    case P::min_match: *value = i(p->cparams.min_match); break;
    case P::target_length: *value = i(p->cparams.target_length); break;
    case P::strategy: *value = i(p->cparams.strategy); break;
    case P::target_cblock_size: *value = i(p->target_cblock_size); break;
    case P::enable_long_distance_matching: *value = i(p->enable_long_distance_matching); break;
    case P::ldm_hash_log: *value = i(p->ldm_hash_log); break;
    case P::ldm_min_match: *value = i(p->ldm_min_match); break;
    case P::ldm_bucket_size_log: *value = i(p->ldm_bucket_size_log); break;
    case P::ldm_hash_rate_log: *value = i(p->ldm_hash_rate_log); break;
    case P::content_size_flag: *value = i(p->fparams.content_size_flag); break;
    case P::checksum_flag: *value = i(p->fparams.checksum_flag); break;
    case P::dict_id_flag: *value = p->fparams.no_dict_id_flag ? 0 : 1; break;
    case P::nb_workers: *value = p->nb_workers; break;
    // Fits an int, since the setter stores at most 1 GiB.
    case P::job_size: *value = i(p->job_size); break;
    case P::overlap_log: *value = p->overlap_log; break;
    case P::rsyncable: *value = p->rsyncable; break;
    case P::force_max_window: *value = i(p->force_max_window); break;
    case P::dict_attach_policy: *value = i(p->dict_attach_policy); break;
    case P::literal_compression_mode: *value = i(p->literal_compression_mode); break;
    case P::src_size_hint: *value = p->src_size_hint; break;
    case P::enable_indexed_dict: *value = i(p->enable_indexed_dict); break;
    case P::in_buffer_mode: *value = i(p->in_buffer_mode); break;
    case P::out_buffer_mode: *value = i(p->out_buffer_mode); break;
    case P::block_delimiters: *value = i(p->block_delimiters); break;
    case P::validate_sequences: *value = i(p->validate_sequences); break;
    case P::post_block_splitter: *value = i(p->post_block_splitter); break;
    case P::row_match_finder: *value = i(p->row_match_finder); break;
    case P::deterministic_ref_prefix: *value = i(p->deterministic_ref_prefix); break;
    case P::prefetch_comp_dict_tables: *value = i(p->prefetch_comp_dict_tables); break;
    case P::seq_producer_fallback: *value = i(p->seq_producer_fallback); break;
    case P::max_block_size: *value = i(p->max_block_size); break;
    case P::external_repcode_search: *value = i(p->external_repcode_search); break;
    case P::pre_block_splitter_level: *value = p->pre_block_splitter_level; break;
  }
  return 0;
}

int BRISK_minCLevel() { return kMinCLevel; }
int BRISK_maxCLevel() { return kMaxCLevel; }
int BRISK_defaultCLevel() { return kDefaultCLevel; }

// An expected size of 0 means unknown, not empty input, so it selects the tables for large inputs.
CompressionParams BRISK_getCParams(int level, std::uint64_t expected_size, std::size_t dict_size) {
  return detail::getCParams_internal(level, expected_size == 0 ? kUnknownSize : expected_size, dict_size,
                                     ParamDerivationMode::unknown);
}

FullParams BRISK_getParams(int level, std::uint64_t expected_size, std::size_t dict_size) {
  return FullParams{BRISK_getCParams(level, expected_size, dict_size), FrameParams{1, 0, 0}};
}

// Accepts any values: they are first brought into range, which keeps the shifts in adjust_cparams
// valid, and then trimmed to the sizes. As in BRISK_getCParams, an expected size of 0 means
// unknown.
CompressionParams BRISK_adjustCParams(CompressionParams c, std::uint64_t expected_size, std::size_t dict_size) {
  c.window_log = std::clamp(c.window_log, 10u, 31u);
  c.chain_log = std::clamp(c.chain_log, 6u, 30u);
  c.hash_log = std::clamp(c.hash_log, 6u, 30u);
  c.search_log = std::clamp(c.search_log, 1u, 30u);
  c.min_match = std::clamp(c.min_match, 3u, 7u);
  c.target_length = std::min(c.target_length, 131072u);
  c.strategy = std::clamp(c.strategy, 1u, 9u);
  return detail::adjust_cparams(c, expected_size == 0 ? kUnknownSize : expected_size, dict_size,
                                ParamDerivationMode::unknown, AutoSwitch::automatic);
}

// Largest compressed size to reserve for n bytes: n, plus 1/256 of it, plus a margin for inputs
// under 128 KiB that shrinks from 64 bytes to 0. For n = 1000 that is 1000 + 3 + 63 = 1066. Sizes
// so large that the sum would overflow are refused.
std::size_t BRISK_compressBound(std::size_t n) {
  if (n >= 0xFF00FF00FF00FF00ull) return BRISK_ERR(src_size_wrong);
  return n + (n >> 8) + (n < 131072 ? (131072 - n) >> 11 : 0);
}

namespace {

// Builds a set in which the nonzero fields of `c` act as overrides on the default level. The
// switches are resolved at once, so the row matcher is already on or off.
BRISK_Compressor_params params_from_cparams(const CompressionParams& c) {
  BRISK_Compressor_params p;
  params_reset(&p, kDefaultCLevel);
  p.cparams = c;
  detail::resolve_switches(&p, c);
  return p;
}

// Estimate for one set, with the input size unknown unless the set carries a hint. Sets with
// workers get an error, which comes back in the same size_t as a size would.
std::size_t estimate_of(const BRISK_Compressor_params& p, bool streaming) {
  if (p.nb_workers > 0) return BRISK_ERR(generic);
  const CompressionParams c =
      detail::getCParamsFromCompressorParams(p, kUnknownSize, 0, ParamDerivationMode::no_attach_dict);
  detail::EstimateInput in{};
  in.cparams = c;
  in.is_static = true;
  AutoSwitch rows = p.row_match_finder;
  if (rows == AutoSwitch::automatic) {
    rows = c.strategy >= S_greedy && c.strategy <= S_lazy2 && c.window_log > 14 ? AutoSwitch::enable
                                                                                : AutoSwitch::disable;
  }
  in.use_row_matcher = detail::uses_row_matcher(c.strategy, rows);
  in.pledged_size = kUnknownSize;
  in.max_block_size = p.max_block_size;
  {
    // Works on a copy because the caller's set is const and long-distance matching counts only
    // once its switch is resolved to "enable".
    BRISK_Compressor_params resolved = p;
    detail::resolve_switches(&resolved, c);
    const std::size_t block = std::min<std::size_t>(p.max_block_size ? p.max_block_size : 131072,
                                                    std::size_t{1} << c.window_log);
    in.ldm_bytes = detail::long_match_workspace_bytes(resolved, c, block);
    in.has_seq_producer = p.seq_producer != nullptr;
  }
  if (streaming) {
    const std::size_t block = std::min<std::size_t>(p.max_block_size ? p.max_block_size : 131072,
                                                    std::size_t{1} << c.window_log);
    // Room for a full window plus the next block: window_log 21 takes 2 MiB + 128 KiB. Without the
    // buffered policy neither this nor the output buffer is counted.
    if (p.in_buffer_mode == BufferPolicy::buffered) in.in_buffer_size = (std::size_t{1} << c.window_log) + block;
    // The worst case of one block and one byte more: 131585 for a block of 131072.
    if (p.out_buffer_mode == BufferPolicy::buffered) in.out_buffer_size = BRISK_compressBound(block) + 1;
  }
  return detail::estimate_compressor_size(in);
}

// For greedy to lazy2 either the row matcher or the chain table may be used, and their memory
// differs, so the larger of the two estimates is returned. Other strategies need a single
// estimate.
std::size_t estimate_cparams(const CompressionParams& c, bool streaming) {
  BRISK_Compressor_params p = params_from_cparams(c);
  if (c.strategy >= S_greedy && c.strategy <= S_lazy2) {
    p.row_match_finder = AutoSwitch::disable;
    const std::size_t a = estimate_of(p, streaming);
    p.row_match_finder = AutoSwitch::enable;
    return std::max(a, estimate_of(p, streaming));
  }
  return estimate_of(p, streaming);
}

}  // namespace

std::size_t BRISK_estimateCompressorSize_usingCParams(CompressionParams cparams) {
  return estimate_cparams(cparams, false);
}
// Keeps to the row matcher choice in the set, where the variant for plain parameters takes the
// larger of both.
std::size_t BRISK_estimateCompressorSize_usingCompressorParams(const BRISK_Compressor_params* params) {
  return params == nullptr ? BRISK_ERR(generic) : estimate_of(*params, false);
}
std::size_t BRISK_estimateCompStreamSize_usingCParams(CompressionParams cparams) {
  return estimate_cparams(cparams, true);
}
std::size_t BRISK_estimateCompStreamSize_usingCompressorParams(const BRISK_Compressor_params* params) {
  return params == nullptr ? BRISK_ERR(generic) : estimate_of(*params, true);
}

// Covers the levels from 1 up to `level`, so the result also suffices for the lower ones; table
// sizes do not rise steadily with the level. For levels below 1 the loop runs just once, for that
// level.
std::size_t BRISK_estimateCompressorSize(int level) {
  std::size_t best = 0;
  // One size for each of the four table classes, the first three at the upper limit of their
  // class.
  static constexpr std::uint64_t kSizes[] = {16384, 131072, 262144, kUnknownSize};
  for (int l = std::min(level, 1); l <= level; ++l) {
    for (std::uint64_t s : kSizes) {
      const CompressionParams c = detail::getCParams_internal(l, s, 0, ParamDerivationMode::no_attach_dict);
      best = std::max(best, BRISK_estimateCompressorSize_usingCParams(c));
    }
  }
  return best;
}

// Goes over the levels like BRISK_estimateCompressorSize, but only with an unknown input size, and
// adds the stream buffers.
std::size_t BRISK_estimateCompStreamSize(int level) {
  std::size_t best = 0;
  for (int l = std::min(level, 1); l <= level; ++l) {
    const CompressionParams c = detail::getCParams_internal(l, kUnknownSize, 0, ParamDerivationMode::no_attach_dict);
    best = std::max(best, BRISK_estimateCompStreamSize_usingCParams(c));
  }
  return best;
}

}  // namespace brisk
