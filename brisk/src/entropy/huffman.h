// Huffman decoding of literals: tables built from tree descriptions, one
// and four streams.
#pragma once

#include "entropy/fse.h"

namespace brisk::detail {

// A table is 1 + 2^max_table_log 32-bit words. Word 0 describes it (bytes:
// max_table_log, table_type, table_log, reserved); the cells follow.
// Single-symbol cells are 16 bits (the code length, the symbol above it);
// double-symbol cells are 32 bits (two symbol bytes, first in the low byte,
// then the total code length and the symbol count).
inline constexpr unsigned kHufTableCapacityLog = 12;
inline constexpr std::size_t kHufTableWords = 1 + (std::size_t{1} << kHufTableCapacityLog);
inline constexpr std::uint32_t kHufTableFreshDescriptor = 12u * 0x1000001u;
inline constexpr std::size_t kHufWorkspaceSize = 2560;

enum HufDecodeFlags : int { huf_disable_asm = 16, huf_disable_fast = 32 };

struct HufDescriptor {
  std::uint8_t max_table_log;
  std::uint8_t table_type;
  std::uint8_t table_log;
  std::uint8_t reserved;
};

inline HufDescriptor huf_descriptor(const std::uint32_t* table) {
  HufDescriptor d;
  std::memcpy(&d, table, sizeof d);
  return d;
}

// Builds a single-symbol table from the description at the start of `src`.
// Result: the description's size, or an error; the table is left unchanged
// on failure.
std::size_t HUFFMAN_readDTableX1_wksp(std::uint32_t* table, const void* src, std::size_t src_size,
                                      void* workspace, std::size_t workspace_size, int flags);

// Builds a double-symbol table (cells of up to two bytes) from the
// description at the start of `src`; the table is left unchanged on failure.
std::size_t HUFFMAN_readDTableX2_wksp(std::uint32_t* table, const void* src, std::size_t src_size,
                                      void* workspace, std::size_t workspace_size, int flags);

// The table kind the four-stream reader builds for `regenerated` bytes from
// `src_size` compressed bytes: 0 single-symbol, 1 double-symbol.
unsigned HUFFMAN_selectDecoder(std::size_t regenerated, std::size_t src_size);

// Description then one stream.
std::size_t HUFFMAN_decompress1X1_Decompressor_wksp(std::uint32_t* table, void* dst, std::size_t regenerated,
                                                    const void* src, std::size_t src_size, void* workspace,
                                                    std::size_t workspace_size, int flags);
// Description then a jump table and four streams.
std::size_t HUFFMAN_decompress4X_readTable_wksp(std::uint32_t* table, void* dst, std::size_t regenerated,
                                                const void* src, std::size_t src_size, void* workspace,
                                                std::size_t workspace_size, int flags);
// Streams only, with a table built earlier.
std::size_t HUFFMAN_decompress1X_usingDTable(void* dst, std::size_t regenerated, const void* src,
                                             std::size_t src_size, const std::uint32_t* table);
std::size_t HUFFMAN_decompress4X_usingDTable(void* dst, std::size_t regenerated, const void* src,
                                             std::size_t src_size, const std::uint32_t* table, int flags);

}  // namespace brisk::detail
