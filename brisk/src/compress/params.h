// Parameter derivation shared by the context, the frame pipeline and
// streaming.
#pragma once

#include "brisk/brisk_compress.h"

namespace brisk::detail {

inline constexpr int kMinCLevel = -131072;
inline constexpr int kMaxCLevel = 22;
inline constexpr int kDefaultCLevel = 3;
inline constexpr std::uint64_t kUnknownSize = ~std::uint64_t{0};

CompressionParams getCParams_internal(int level, std::uint64_t src_size, std::size_t dict_size,
                                      ParamDerivationMode mode);
CompressionParams getCParamsFromCompressorParams(const BRISK_Compressor_params& p, std::uint64_t src_size,
                                                 std::size_t dict_size, ParamDerivationMode mode);
CompressionParams adjust_cparams(CompressionParams c, std::uint64_t src_size, std::size_t dict_size,
                                 ParamDerivationMode mode, AutoSwitch row_match_finder);
// Fills the automatic switches of `p` from the parameters in force.
void resolve_switches(BRISK_Compressor_params* p, const CompressionParams& c);
std::uint32_t cycle_log(std::uint32_t chain_log, std::uint32_t strategy);
// The row matcher replaces the hash chain of greedy, lazy and lazy2 when its
// switch is on.
// The long-distance parameters of a frame; enable is 0 when it is off.
struct LongMatcherParams;
void long_match_params_of(const BRISK_Compressor_params& p, const CompressionParams& c, LongMatcherParams* out);
std::size_t long_match_workspace_bytes(const BRISK_Compressor_params& p, const CompressionParams& c,
                                       std::size_t block);

inline bool uses_row_matcher(std::uint32_t strategy, AutoSwitch row_match_finder) {
  return strategy >= static_cast<std::uint32_t>(Strategy::greedy) &&
         strategy <= static_cast<std::uint32_t>(Strategy::lazy2) && row_match_finder == AutoSwitch::enable;
}

struct EstimateInput {
  CompressionParams cparams;
  bool is_static;
  bool use_row_matcher;
  std::size_t in_buffer_size;
  std::size_t out_buffer_size;
  std::uint64_t pledged_size;
  std::size_t max_block_size;
  std::size_t ldm_bytes;  // long-distance table, bucket offsets and sequences
  bool has_seq_producer;
};
std::size_t estimate_compressor_size(const EstimateInput& in);

// Sizes of the fixed objects a context reserves once per arena.
std::size_t block_state_size();
inline constexpr std::size_t kTmpWorkspaceSize = 8920;

}  // namespace brisk::detail
