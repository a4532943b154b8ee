// The encoder side of the entropy tables: histograms, normalization of
// counts to a table, table descriptions, encoding tables and the tANS state
// coder over the backward bit stream.
#pragma once

#include "entropy/bitwriter.h"
#include "entropy/fse.h"

namespace brisk::detail {

inline constexpr unsigned kFseEncodeMaxTableLog = 9;
inline constexpr unsigned kFseEncodeMaxSymbol = 52;
inline constexpr unsigned kFseMinTableLog = 5;
inline constexpr unsigned kFseDefaultTableLog = 11;  // a table log of 0 asks for it

// Histogram of bytes: counts[0..*max_symbol]; *max_symbol lowered to the
// largest byte present (0 for empty input). Result: the largest count.
std::uint32_t FREQ_count(std::uint32_t* counts, unsigned* max_symbol, const void* src, std::size_t size);

// How a symbol moves the state: its cells start at find_state + count in
// the state table, and (state + bits_delta) >> 16 is the number of bits
// written when it is coded from state.
struct FseSymbolTransform {
  std::int32_t find_state;
  std::uint32_t bits_delta;
};

struct FseEncodingTable {
  std::uint16_t table_log;
  std::uint16_t max_symbol_value;
  std::uint16_t next_state[1u << kFseEncodeMaxTableLog];
  FseSymbolTransform symbols[kFseEncodeMaxSymbol + 1];
};

// Table log for `total` symbols of an alphabet 0..max_symbol, at most
// max_log; `minus` trims it for small inputs (1 for Huffman weights of
// code lengths, 2 otherwise).
unsigned TANS_optimalTableLog_internal(unsigned max_log, std::size_t total, unsigned max_symbol, unsigned minus);
unsigned TANS_optimalTableLog(unsigned max_log, std::size_t total, unsigned max_symbol);

// Normalized counts summing to 2^table_log, with -1 for symbols too rare
// for one cell when low_prob is set. Result: table_log; 0 when one symbol
// holds the whole total (norm is then incomplete: code it as a run); or
// generic for a log below 5 or below what the total and the alphabet need,
// table_log_too_large above 12.
std::size_t TANS_normalizeCount(std::int16_t* norm, unsigned table_log, const std::uint32_t* counts,
                                std::size_t total, unsigned max_symbol, bool low_prob);

// The table description of the frame format. Result: bytes written or an
// error (dst_size_too_small when it does not fit).
std::size_t TANS_writeNCount(void* dst, std::size_t capacity, const std::int16_t* norm, unsigned max_symbol,
                             unsigned table_log);
// Bytes the description may take at most.
std::size_t TANS_NCountWriteBound(unsigned max_symbol, unsigned table_log);

std::size_t TANS_buildCTable(FseEncodingTable* table, const std::int16_t* norm, unsigned max_symbol,
                             unsigned table_log);
// A table of one symbol: coding it writes no bits.
void TANS_buildCTable_rle(FseEncodingTable* table, unsigned symbol);

struct FseState {
  std::uint64_t value;
  const std::uint16_t* next_state;
  const FseSymbolTransform* symbols;
  unsigned table_log;
};

// The first state of a stream whose last symbol (the first the decoder
// reads) is `symbol`.
inline std::uint32_t fse_start_value(const FseEncodingTable* t, unsigned symbol) {
  const FseSymbolTransform tt = t->symbols[symbol];
  const std::uint32_t nb_bits = (tt.bits_delta + (1u << 15)) >> 16;
  const std::uint32_t v = (nb_bits << 16) - tt.bits_delta;
  return t->next_state[static_cast<std::int32_t>(v >> nb_bits) + tt.find_state];
}

// Starts a state with the symbol the decoder reads last from it.
inline void fse_init_state(FseState* s, const FseEncodingTable* t, unsigned symbol) {
  s->next_state = t->next_state;
  s->symbols = t->symbols;
  s->table_log = t->table_log;
  s->value = fse_start_value(t, symbol);
}

inline void fse_encode(BitWriter* w, FseState* s, unsigned symbol) {
  const FseSymbolTransform tt = s->symbols[symbol];
  const unsigned nb_bits = static_cast<unsigned>((s->value + tt.bits_delta) >> 16);
  bit_add(w, s->value, nb_bits);
  s->value = s->next_state[static_cast<std::int32_t>(s->value >> nb_bits) + tt.find_state];
}

inline void fse_finish(BitWriter* w, const FseState* s) {
  bit_add(w, s->value, s->table_log);
  bit_flush(w);
}

// Two interleaved states over `size` symbols (size >= 2), the form of
// FSE-coded Huffman weights. Result: stream size, 0 when it does not fit.
std::size_t TANS_compress_usingCTable(void* dst, std::size_t capacity, const std::uint8_t* src, std::size_t size,
                                      const FseEncodingTable* table);

// Estimated cost in 1/256 bits of coding `counts` with `table`, or generic
// when the table lacks a present symbol.
std::size_t TANS_bitCost(const FseEncodingTable* table, const std::uint32_t* counts, unsigned max_symbol);

}  // namespace brisk::detail
