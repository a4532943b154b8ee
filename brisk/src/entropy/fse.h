// Entropy table descriptions: FSE normalized counts, Huffman weights, and the
// small FSE decoder of FSE-coded Huffman weights.
#pragma once

#include "entropy/bitreader.h"

namespace brisk::detail {

inline constexpr unsigned kFseMaxAccuracyLog = 15;
inline constexpr unsigned kHufMaxWeight = 12;
inline constexpr unsigned kHufWeightsMaxLog = 6;
inline constexpr std::size_t kHufReadStatsScratch = 876;

// Reads an FSE table description. In: *max_symbol is the largest symbol the
// `counts` array holds. Out: counts of 0..*max_symbol (absent ones 0),
// *max_symbol lowered to the last listed symbol, *table_log. Result: bytes
// occupied, or an error.
std::size_t TANS_readNCount(std::int16_t* counts, unsigned* max_symbol, unsigned* table_log, const void* src,
                            std::size_t src_size);

struct FseDecodingCell {
  std::uint16_t state_base;
  std::uint8_t symbol;
  std::uint8_t bit_count;
};

struct FseDecodingTable {
  std::uint16_t table_log;
  std::uint16_t fast_decode;
  FseDecodingCell cells[1u << kHufWeightsMaxLog];
};

// Builds a table of at most 2^6 cells (the weights' table).
std::size_t TANS_buildDTable_internal(FseDecodingTable* table, const std::int16_t* counts, unsigned max_symbol,
                                      unsigned table_log, void* workspace, std::size_t workspace_size);

// Decodes FSE-coded bytes (description then stream) into at most `capacity`
// symbols. Result: symbols written, or an error.
std::size_t TANS_decompress_wksp(std::uint8_t* dst, std::size_t capacity, const void* src, std::size_t src_size,
                                 unsigned max_log, void* workspace, std::size_t workspace_size);

// Reads a Huffman_Tree_Description. Out: weights (implied last included),
// rank_stats[0..12], *nb_symbols, *table_log. Result: bytes consumed.
std::size_t HUFFMAN_readStats_wksp(std::uint8_t* weights, std::size_t weights_capacity, std::uint32_t* rank_stats,
                                   std::uint32_t* nb_symbols, std::uint32_t* table_log, const void* src,
                                   std::size_t src_size, void* workspace, std::size_t workspace_size, int flags);
std::size_t HUFFMAN_readStats(std::uint8_t* weights, std::size_t weights_capacity, std::uint32_t* rank_stats,
                              std::uint32_t* nb_symbols, std::uint32_t* table_log, const void* src,
                              std::size_t src_size);

}  // namespace brisk::detail
