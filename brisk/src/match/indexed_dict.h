// The dedicated search table of a prepared dictionary (greedy, lazy and
// lazy2): buckets of four hash-table entries, the three newest positions of
// the bucket's hash and a reference (start << 8 | count, 0 for none) to a
// run of older ones, newest first, in the chain table.
#pragma once

#include "compress/match_state.h"

namespace brisk::detail {

// Builds the table over the positions from next_to_update up to `end`
// (excluded) and moves next_to_update there. Buckets are hashed over
// hash_log - 2 bits; a run holds at most 2^search_log - 3 positions (capped
// at 255, and 255 for search_log 1).
void BRISK_indexedDict_lazy_loadDictionary(MatchState* ms, const std::uint8_t* end);

}  // namespace brisk::detail
