// The binary-tree match finders: the lazily sorted tree of treeLazy2, and
// the tree of the optimal parser, sorted at each insertion, whose walk
// yields the matches of every length in increasing order.
#pragma once

#include "compress/match_state.h"
#include "match/long_match.h"

namespace brisk::detail {

// The lazily sorted tree's search of treeLazy2 at `ip`, hashed on
// min_match clamped to 4..6 bytes: positions since next_to_update enter
// unsorted, the bucket's unsorted candidates are sorted (at most a search
// budget of them), then the walk down the tree sorts ip in and keeps the
// longest match whose extra length pays for its offset (4 bits per byte
// against the offsets' bit lengths, judged against *off_base as it
// stands: callers preset 999999999). With attachedDict, the budget left
// walks the attached dictionary's sorted tree. Writes the best match's
// off_base; result: its length, 0 when none or when ip lies inside a
// stretch an earlier search skipped. Reads nothing at or past `limit`.
std::size_t BRISK_treeSearch(MatchState* ms, const std::uint8_t* ip, const std::uint8_t* limit,
                             std::uint32_t* off_base, DictSearchMode mode);

// Inserts every position from next_to_update up to (not including) `ip`
// into the sorted tree (BRISK_updateTree).
void bt_update(MatchState* ms, const std::uint8_t* ip, const std::uint8_t* limit);

// Sorts the position `ip` into the tree, hashed on `mls` bytes (3: on 4),
// comparing nothing at or past `iend`; candidates below the lowest index
// of `target` are not visited, and `ext` counts those below dict_limit
// across the two segments. Result: how many positions the caller may
// advance (at least 1): past a long match, those inside it are skipped.
std::uint32_t BRISK_insertBt1(MatchState* ms, const std::uint8_t* ip, const std::uint8_t* iend, std::uint32_t target,
                              unsigned mls, bool ext);

// Sorts every position from next_to_update up to `ip` (excluded) into the
// tree, hashed on min_match bytes as it is (the dictionary loader's fill),
// and sets next_to_update to ip.
void BRISK_updateTree(MatchState* ms, const std::uint8_t* ip, const std::uint8_t* iend);

// The optimal parser's match gathering at `ip`: the repeat offsets (`rep`
// as they stand at ip; `ll0` when no literal precedes it), a three-byte
// match from hash_table3 (min_match 3), then every improvement met on the
// tree walk that also sorts ip in, and with an attached dictionary a walk
// down its tree. Writes candidates of strictly increasing length, each at
// least `length_to_beat` long, to `out` (kOptNodes entries). `cursor3` is
// the first position not yet in hash_table3. ip lies 8 bytes or more
// before `ilimit`. Result: the number written.
using GatherFn = std::uint32_t (*)(MatchCandidate* out, MatchState* ms, std::uint32_t* cursor3,
                                   const std::uint8_t* ip, const std::uint8_t* ilimit, const std::uint32_t rep[3],
                                   std::uint32_t ll0, std::uint32_t length_to_beat);
// The member for a dictionary mode (noDict, extSegment or attachedDict)
// and min_match (clamped to 3..6).
GatherFn BRISK_selectGather(DictSearchMode mode, std::uint32_t min_match);

// The optimal parser at its two levels (0: treeOpt; 2: treeOptDeep and
// treeOptTwoPass) for a dictionary mode.
std::size_t BRISK_compressBlock_opt0(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3], const void* src,
                                     std::size_t size, DictSearchMode mode);
std::size_t BRISK_compressBlock_opt2(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3], const void* src,
                                     std::size_t size, DictSearchMode mode);
std::size_t BRISK_compressBlock_treeOpt(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3], const void* src,
                                        std::size_t size);
std::size_t BRISK_compressBlock_treeOpt_extSegment(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3],
                                                   const void* src, std::size_t size);
std::size_t BRISK_compressBlock_treeOpt_attachedDict(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3],
                                                     const void* src, std::size_t size);
std::size_t BRISK_compressBlock_treeOptDeep(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3], const void* src,
                                            std::size_t size);
std::size_t BRISK_compressBlock_treeOptDeep_extSegment(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3],
                                                       const void* src, std::size_t size);
std::size_t BRISK_compressBlock_treeOptDeep_attachedDict(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3],
                                                         const void* src, std::size_t size);
std::size_t BRISK_compressBlock_treeOptTwoPass(MatchState* ms, SeqStore* seqs, std::uint32_t rep[3],
                                               const void* src, std::size_t size);

// The optimal parser's cursor over the long-distance matches lent to a
// block: its own copy of the store, advanced as the parse moves on, and the
// match [start, end) of the block it stands on (both UINT32_MAX when none
// fits the block), whose source lies `offset` bytes back.
struct LdmCandidate {
  RawSeqStore store;
  std::uint32_t start;
  std::uint32_t end;
  std::uint32_t offset;
};
// Moves the cursor to the store's next match, seen from block position `p`
// with `remaining` bytes of the block left; the store moves past it (past
// the block's end when it reaches further).
void BRISK_opt_getNextMatchAndUpdateSeqStore(LdmCandidate* cand, std::uint32_t p, std::uint32_t remaining);
// Offers the long-distance match covering block position `p` as one more
// candidate of `list` (`count` entries, strictly increasing lengths): from
// p to the match's end, when that is at least `min_len` and longer than
// every gathered candidate. A cursor whose store is empty or used up
// offers nothing.
void BRISK_optLdm_processMatchCandidate(LdmCandidate* cand, MatchCandidate* list, std::uint32_t* count,
                                        std::uint32_t p, std::uint32_t remaining, std::uint32_t min_len);

// The price model, for tests and for the parser: weights of a statistic
// at each level and the statistics' preparation at a block's start.
std::uint32_t opt_weight(std::uint32_t stat, int opt_level);
void BRISK_rescaleFreqs(OptimalState* opt, const std::uint8_t* src, std::size_t size, int opt_level);
std::int32_t opt_literal_price(const OptimalState* opt, std::uint8_t byte, int opt_level);
std::int32_t opt_lit_length_price(const OptimalState* opt, std::uint32_t lit_length, int opt_level);
std::int32_t opt_match_price(const OptimalState* opt, std::uint32_t off_base, std::uint32_t length, int opt_level);
void opt_update_stats(OptimalState* opt, std::uint32_t lit_length, const std::uint8_t* literals,
                      std::uint32_t off_base, std::uint32_t match_length);

}  // namespace brisk::detail
