// The binary-tree match finder of the highest levels: every position is
// inserted into a tree of earlier positions with the same hash, ordered by
// their following bytes, so one walk down the tree yields the matches of
// every length in increasing order.
#pragma once

#include "compress/match_state.h"

namespace brisk::detail {

struct FoundMatch {
  std::uint32_t offset;  // the distance back
  std::uint32_t length;
};

// At most this many matches come back from one walk.
inline constexpr std::size_t kMaxFoundMatches = 64;

// Inserts every position from next_to_update up to `ip` and then `ip`
// itself, writing the matches longer than `min_length` found on the way,
// in increasing length, to `out` (kMaxFoundMatches entries). Reads nothing
// at or past `limit`. Result: the number of matches.
std::size_t bt_insert_and_find(MatchState* ms, const std::uint8_t* ip, const std::uint8_t* limit,
                               std::size_t min_length, FoundMatch* out);

// Inserts every position from next_to_update up to (not including) `ip`.
void bt_update(MatchState* ms, const std::uint8_t* ip, const std::uint8_t* limit);

// The optimal-parse block compressor of the tree strategies from treeOpt up.
std::size_t BRISK_compressBlock_opt(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3], const void* src,
                                    std::size_t size);

}  // namespace brisk::detail
