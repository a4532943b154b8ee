// Huffman coding of literals: length-limited canonical codes, their tree
// descriptions, and one- and four-stream coders.
#pragma once

#include "entropy/fse_encode.h"

namespace brisk::detail {

inline constexpr unsigned kHufMaxTableLog = 11;  // longest code the encoder writes

struct HuffmanEncodingTable {
  std::uint8_t table_log;         // longest code length
  std::uint8_t max_symbol_value;  // largest symbol that has a code
  std::uint16_t value[256];       // canonical code of each symbol
  std::uint8_t nb_bits[256];      // its length; 0: no code
};

enum class RepeatMode : std::uint32_t { none = 0, check = 1, valid = 2 };

// Code lengths of at most max_nb_bits (0: 11) for counts[0..max_symbol],
// which must hold at least two present symbols. Result: the table log (the
// longest length used), or an error.
std::size_t HUFFMAN_buildCTable(HuffmanEncodingTable* table, const std::uint32_t* counts, unsigned max_symbol,
                                unsigned max_nb_bits);
// The Huffman_Tree_Description of the table. Result: bytes written, or an
// error (generic when no form fits the alphabet).
std::size_t HUFFMAN_writeCTable(void* dst, std::size_t capacity, const HuffmanEncodingTable* table);
// Reads a description back into an encoding table (the decoder's reader).
std::size_t HUFFMAN_readCTable(HuffmanEncodingTable* table, unsigned* max_symbol, const void* src,
                               std::size_t size, bool* has_zero_weights);
std::size_t HUFFMAN_estimateCompressedSize(const HuffmanEncodingTable* table, const std::uint32_t* counts,
                                           unsigned max_symbol);
// 1 when the table codes every present symbol.
bool HUFFMAN_validateCTable(const HuffmanEncodingTable* table, const std::uint32_t* counts, unsigned max_symbol);
unsigned HUFFMAN_optimalTableLog(unsigned max_log, std::size_t size, unsigned max_symbol);
// The same, or with `optimal_depth` the log from (highest bit of the number
// of present symbols) + 1 up to max_log whose description plus coded size
// of counts[0..max_symbol] is smallest (the smaller log on ties), trying
// deeper logs only while they are used and do not cost more than a byte
// over the best so far.
unsigned HUFFMAN_optimalTableLog(unsigned max_log, std::size_t size, unsigned max_symbol,
                                 const std::uint32_t* counts, bool optimal_depth);

// Stream coders: result the bytes written, 0 when they do not fit.
std::size_t HUFFMAN_compress1X_usingCTable(void* dst, std::size_t capacity, const void* src, std::size_t size,
                                           const HuffmanEncodingTable* table);
std::size_t HUFFMAN_compress4X_usingCTable(void* dst, std::size_t capacity, const void* src, std::size_t size,
                                           const HuffmanEncodingTable* table);

// True when the input is at least 40 KiB and two 4 KiB samples, its first
// and its last, show a byte histogram so flat that coding cannot pay.
bool HUFFMAN_samplesLookFlat(const std::uint8_t* src, std::size_t size);

struct HufCompressFlags {
  bool prefer_repeat;
  bool suspect_incompressible;
  bool four_streams;
  bool optimal_depth;  // try every table log (the deepest strategies)
};

// Codes `src` as a description plus streams, or, when the previous table
// serves as well, as streams only (then *repeat is left other than none).
// *previous receives a newly built table. Result: bytes written; 1 when
// every byte equals dst[0] (written there); 0 when coding does not pay; or
// an error.
std::size_t HUFFMAN_compress_repeat(void* dst, std::size_t capacity, const void* src, std::size_t size,
                                    HuffmanEncodingTable* previous, RepeatMode* repeat, HufCompressFlags flags);

}  // namespace brisk::detail
