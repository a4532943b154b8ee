// Superblocks: one block of input written as a run of smaller
// Compressed_Blocks (sub-blocks) of about target_cblock_size compressed
// bytes each. The entropy decisions are made once for the whole block; the
// first sub-block that needs the tables carries their descriptions and the
// later ones repeat them.
#pragma once

#include "compress/context.h"

namespace brisk::detail {

// Writes the block of the context's SeqStore (`src`, `size`: its input) as
// sub-blocks, headers included, possibly ending in one Raw_Block for input
// that could not be written compressed. Result: the bytes written, 0 when
// the caller should store the whole block as one Raw_Block, or an error.
// next_block receives the tables and repeat offsets the run leaves; the
// caller makes it the previous state only when it keeps the result.
std::size_t BRISK_compressSuperBlock(BRISK_Compressor* ctx, std::uint8_t* dst, std::size_t capacity,
                                     const std::uint8_t* src, std::size_t size, bool last);

// The input bytes of sequence i of a store: its literals, and its match,
// the long-length mark applied.
inline std::size_t sequence_literal_bytes(const SeqStore& s, std::size_t i) {
  std::size_t n = s.seq_start[i].lit_length;
  if (s.long_length_type == LongLengthKind::literal_length && s.long_length_pos == i) n += 0x10000;
  return n;
}
inline std::size_t sequence_match_bytes(const SeqStore& s, std::size_t i) {
  std::size_t n = std::size_t{s.seq_start[i].ml_base} + 3;
  if (s.long_length_type == LongLengthKind::match_length && s.long_length_pos == i) n += 0x10000;
  return n;
}

// Sequences [first, end) of `s` with `nb_lit` literals from `lit_first` as
// a store of their own (code arrays at the same position); the long-length
// mark follows when it falls inside.
// Estimated bytes of one sequence kind's codes (nb_seq of them) under the
// planned type with `table`, extra bits included; 10 bytes a sequence when
// the type cannot code them.
std::size_t estimate_kind(SequenceKind kind, EncodingType type, const std::uint8_t* codes, std::size_t nb_seq,
                          const FseEncodingTable* table);

// The block splitter's estimate of the sequences [first, end) of `s` as a
// block of their own, from statistics alone: the plan their tables would
// follow (built into the context's scratch tables), the literals' and each
// code kind's cost under it, the descriptions, and the section and block
// headers. Bytes, or an error when no plan can be made.
std::size_t BRISK_buildEntropyStatisticsAndEstimateSubBlockSize(BRISK_Compressor* ctx, const SeqStore& s,
                                                                std::size_t first, std::size_t end);

SeqStore seq_store_slice(const SeqStore& s, std::size_t first, std::size_t end, std::size_t lit_first,
                         std::size_t nb_lit);

struct SubBlockFlags {
  bool write_literal_tables;
  bool write_sequence_tables;
  bool literal_tables_written;   // out
  bool sequence_tables_written;  // out
  bool last;
};

// One sub-block of the sequences and literals of `seqs` (a view into the
// block's store, code arrays at the same position), coded with the tables
// of `next` as `plan` decided. Result: the bytes written with the block
// header, 0 when it cannot be written compressed, or an error.
std::size_t BRISK_compressSubBlock(const CompressionEntropy* next, const BlockEntropyPlan* plan, const SeqStore* seqs,
                                   std::uint8_t* dst, std::size_t capacity, SubBlockFlags* flags);

}  // namespace brisk::detail
