// The long-distance matcher: content-defined positions sampled by a rolling
// gear hash are fingerprinted (XXH64 of the bytes ending at each split
// point) into a bucketed table, so repeats far beyond the regular tables'
// reach are found. Per block it yields plain sequences; the block's regular
// compressor then fills the gaps between them.
#pragma once

#include "compress/match_state.h"

namespace brisk::detail {

struct LongMatcherParams {
  std::uint32_t enable;  // AutoSwitch: on only when 1
  std::uint32_t hash_log;
  std::uint32_t bucket_size_log;
  std::uint32_t min_match_length;
  std::uint32_t hash_rate_log;
  std::uint32_t window_log;
};

struct LongMatchEntry {
  std::uint32_t offset;  // index of the first fingerprinted byte; 0: empty
  std::uint32_t checksum;
};

struct LongMatchCandidate {
  const std::uint8_t* split;
  std::uint32_t hash;
  std::uint32_t checksum;
  LongMatchEntry* bucket;
};

struct LongMatcherState {
  MatchWindow window;
  LongMatchEntry* hash_table;
  std::uint32_t loaded_dict_end;
  std::uint8_t* bucket_offsets;
  std::size_t split_indices[64];
  LongMatchCandidate match_candidates[64];
};

struct GearHashState {
  std::uint64_t rolling;
  std::uint64_t stop_mask;
};

// A match at distance `offset` after `lit_length` literals.
using PlainSequence = RawSequence;

struct RawSeqStore {
  PlainSequence* seq;
  std::size_t pos;
  std::size_t pos_in_sequence;
  std::size_t size;
  std::size_t capacity;
  // Made by the long-distance matcher of a multithreaded frame over the
  // frame's own input: each lies within the window by construction but may
  // reach further back than the history the job's context holds, so the
  // checks for a caller's sequences do not apply.
  bool own_matches = false;
};

// Fills the fields left 0 from the compression parameters.
void BRISK_longMatch_adjustParameters(LongMatcherParams* params, const CompressionParams& cparams);
std::size_t BRISK_longMatch_getTableSize(LongMatcherParams params);
std::size_t BRISK_longMatch_getMaxNbSeq(LongMatcherParams params, std::size_t max_chunk_size);

void BRISK_longMatch_gear_init(GearHashState* state, const LongMatcherParams& params);
// Feeds bytes until they run out or the 64th split point of the call;
// appends the offsets just past each split point. Result: bytes fed.
std::size_t BRISK_longMatch_gear_feed(GearHashState* state, const std::uint8_t* data, std::size_t size,
                                      std::size_t* splits, unsigned* nb_splits);

void BRISK_longMatch_fillHashTable(LongMatcherState* state, const std::uint8_t* start, const std::uint8_t* end,
                                   const LongMatcherParams& params);
// Appends the long matches of [src, src + size); 0 or dst_size_too_small.
std::size_t BRISK_longMatch_generateSequences(LongMatcherState* state, RawSeqStore* store,
                                              const LongMatcherParams& params, const void* src, std::size_t size);
void BRISK_longMatch_skipSequences(RawSeqStore* store, std::size_t nb_bytes, std::uint32_t min_match);
void BRISK_longMatch_skipRawSeqStoreBytes(RawSeqStore* store, std::size_t nb_bytes);
// Compresses a block whose long matches `store` describes from the block's
// start on: the regular compressor of the strategy runs between them.
// Result: the trailing literal count. `checked`: the matches come from
// outside and each must lie within the window and the history before it
// and be 3 bytes or longer, else external_sequences_invalid (skipped for a
// store of own matches).
std::size_t BRISK_longMatch_blockCompress(RawSeqStore* store, MatchState* ms, SeqStore* seqs, std::uint32_t rep[3],
                                          AutoSwitch row_match_finder, const void* src, std::size_t size,
                                          bool checked = false);

}  // namespace brisk::detail
