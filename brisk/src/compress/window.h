// The match window over past input (see MatchWindow for its segments and
// indices): starting it, adding input, keeping matches within the window's
// distance, and the overflow correction that moves the index space down
// before indices leave 32 bits. Used by the frame pipeline, dictionary
// loading and the worker threads' long-distance window.
#pragma once

#include "compress/match_state.h"
#include "compress/workspace.h"

namespace brisk::detail {

// Indices stay below this; the correction moves them down when the input
// would pass it.
inline constexpr std::uint32_t kOverflowLimit = 3500u * (1u << 20);

// An empty window at a fixed origin, its first usable index 2.
void window_init(MatchWindow* w);
// Drops all history: the next input starts a prefix at the current end.
void window_clear(MatchWindow* w);
// Adds `size` bytes at `src` to the window. Input that does not follow the
// prefix (or any input, when force_non_contiguous) starts a new prefix, the
// old one becoming the external segment; input written over the external
// segment cuts it short. Result: whether the input continued the prefix.
bool window_update(MatchWindow* w, const std::uint8_t* src, std::size_t size, bool force_non_contiguous);
// Before a block at block_start: history further back than the window's
// size is dropped, and with it a loaded or attached dictionary.
void enforce_max_distance(MatchState* ms, const std::uint8_t* block_start);
// Before indexing [start, end): when `end` would pass kOverflowLimit, moves
// the window's indices and every table entry down by the same amount
// (entries that fall below the window become empty) and drops a loaded or
// attached dictionary. The tables are marked dirty in `ws` while they are
// rewritten.
void overflow_correct_if_needed(MatchState* ms, Workspace* ws, const std::uint8_t* start, const std::uint8_t* end);

}  // namespace brisk::detail
