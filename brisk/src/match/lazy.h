// The lazy family of block compressors (greedy, lazy, lazy2) over a hash
// chain, and the chain insertion they share with the dictionary loader.
#pragma once

#include "compress/match_state.h"

namespace brisk::detail {

// Inserts every position from next_to_update up to `ip` into the hash
// chain and returns the newest earlier position with ip's hash (0: none).
std::uint32_t BRISK_insertAndFindFirstIndex(MatchState* ms, const std::uint8_t* ip);

// The hash-chain search: the longest match for `ip` among the chain's
// candidates, reading nothing at or past `limit`. Writes the match's offset
// value (offset + 3) to `off_base` when it finds a match of 4 or more and
// returns its length; 0 when none.
std::size_t BRISK_chainSearch(MatchState* ms, const std::uint8_t* ip, const std::uint8_t* limit,
                              std::uint32_t* off_base);

// The block compressor for a strategy from greedy upwards and a dictionary
// mode: treeLazy2 searches the binary tree, the strategies above it run the
// optimal parser. `rows`: greedy, lazy and lazy2 search the rows of the row
// matcher instead of the hash chain.
BlockCompressorFn BRISK_selectLazyCompressor(std::uint32_t strategy, DictSearchMode mode, bool rows = false);

// The hashed length of a block: the minimum match clamped to 4..6.
inline unsigned lazy_hashed_length(std::uint32_t min_match) {
  return min_match < 4 ? 4u : min_match > 6 ? 6u : min_match;
}

}  // namespace brisk::detail
