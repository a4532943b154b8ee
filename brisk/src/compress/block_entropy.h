// Turning a block's sequence store into the body of a Compressed_Block: the
// literals section and the sequences section with the encoding type of
// each symbol kind chosen from the statistics and the tables the previous
// block left.
#pragma once

#include "compress/match_state.h"
#include "entropy/huffman_encode.h"

namespace brisk::detail {

struct CompressionEntropy {
  HuffmanEncodingTable huffman_table;
  RepeatMode huffman_repeat;
  FseEncodingTable offset_table;
  FseEncodingTable match_length_table;
  FseEncodingTable literal_length_table;
  RepeatMode offset_repeat;
  RepeatMode match_length_repeat;
  RepeatMode literal_length_repeat;
};

struct BlockState {
  CompressionEntropy entropy;
  std::uint32_t repeat_offsets[3];
};

void block_state_reset(BlockState* bs);

enum class EncodingType : std::uint32_t { basic = 0, rle = 1, compressed = 2, repeat = 3 };

inline constexpr unsigned kMaxLitLenCode = 35;
inline constexpr unsigned kMaxMatchLenCode = 52;
inline constexpr unsigned kMaxOffsetCode = 31;

unsigned lit_length_code(std::uint32_t lit_length);
unsigned match_length_code(std::uint32_t ml_base);

// Literals compression is off for the negative levels (fast with an
// acceleration), unless the caller's switch says otherwise.
bool literals_compression_disabled(AutoSwitch mode, std::uint32_t strategy, std::uint32_t target_length);

std::size_t BRISK_noCompressLiterals(void* dst, std::size_t capacity, const void* src, std::size_t size);
std::size_t BRISK_compressRleLiteralsBlock(void* dst, std::size_t capacity, const void* src, std::size_t size);
std::size_t BRISK_compressLiterals(void* dst, std::size_t capacity, const void* src, std::size_t size,
                                   const CompressionEntropy* prev, CompressionEntropy* next, std::uint32_t strategy,
                                   bool disabled, bool suspect_incompressible);

// Memory the statistics pass may count in while it runs and leaves with
// no meaning afterwards: a context passes its scratch area, which is idle
// then. With none (null) or less than kCountScratchBytes, or too few
// sequences for it to pay, each code is counted alone; the counts are the
// same either way. 2-byte alignment suffices.
struct CountScratch {
  void* memory;
  std::size_t size;
};
inline constexpr std::size_t kCountScratchBytes = 8656;

// The body of a compressed block, 0 when it must be stored otherwise, or an
// error. `next` receives the tables the block leaves.
std::size_t BRISK_entropyCompressSeqStore_internal(void* dst, std::size_t capacity, SeqStore* seqs,
                                                   const CompressionEntropy* prev, CompressionEntropy* next,
                                                   const CompressionParams& cparams, AutoSwitch literal_mode,
                                                   CountScratch scratch);

// The three codes of the first `nb_seq` sequences of `seqs`, into its code
// arrays, and how often each occurs: `code_counts` rows are literal
// lengths, offsets and match lengths. A long length is left to the caller.
void BRISK_countSequenceCodes(SeqStore* seqs, std::size_t nb_seq, std::uint32_t (*code_counts)[kMaxMatchLenCode + 1],
                              CountScratch scratch);

// The encoding types and table descriptions of one block's sequences, with
// the tables they leave in `next`; also derives the SeqStore's code arrays.
struct SequenceStatistics {
  EncodingType ll_type;
  EncodingType of_type;
  EncodingType ml_type;
  std::size_t size;             // bytes of descriptions written, or an error
  std::size_t last_count_size;  // size of the last FSE description written, 0 if none
};
SequenceStatistics BRISK_buildSequencesStatistics(SeqStore* seqs, std::size_t nb_seq, const CompressionEntropy* prev,
                                                  CompressionEntropy* next, std::uint8_t* dst, std::size_t capacity,
                                                  std::uint32_t strategy, CountScratch scratch);

// The decisions for a whole block, prepared without writing it: the
// literals' type with the Huffman description, the sequence kinds' types
// with their descriptions. `next` receives the tables they stand for.
struct BlockEntropyPlan {
  EncodingType literals_type;
  std::uint8_t huffman_description[128];
  std::size_t huffman_description_size;
  EncodingType ll_type;
  EncodingType of_type;
  EncodingType ml_type;
  std::uint8_t fse_descriptions[133];
  std::size_t fse_descriptions_size;
  std::size_t last_count_size;
};
// 0 or an error.
std::size_t BRISK_buildBlockEntropyStats(SeqStore* seqs, const CompressionEntropy* prev, CompressionEntropy* next,
                                         const CompressionParams& cparams, AutoSwitch literal_mode,
                                         BlockEntropyPlan* plan, CountScratch scratch);

// The sequences bit stream of `seqs` (its code arrays filled) with the
// tables of `tables`. Result: its size, or an error.
std::size_t BRISK_encodeSequences(void* dst, std::size_t capacity, const CompressionEntropy* tables,
                                  const SeqStore* seqs);
// The same from the build of the coder used where the processor lacks
// BMI2, whatever this one has; both builds write the same stream.
std::size_t BRISK_encodeSequencesPortable(void* dst, std::size_t capacity, const CompressionEntropy* tables,
                                          const SeqStore* seqs);

// Estimated bits of coding `counts` with a normalized distribution.
std::size_t BRISK_crossEntropyCost(const std::int16_t* norm, unsigned accuracy_log, const std::uint32_t* counts,
                                   unsigned max_code);
enum class SequenceKind : std::uint32_t { literal_length = 0, offset = 1, match_length = 2 };
// The predefined distribution of a kind, its accuracy log and largest code.
const std::int16_t* predefined_distribution(SequenceKind kind, unsigned* accuracy_log, unsigned* max_code);
// Extra bits that follow a code of the kind in the bit stream.
unsigned extra_bits_of_code(SequenceKind kind, unsigned code);

// minGain of a block of n bytes.
inline std::size_t min_gain(std::size_t n, std::uint32_t strategy) {
  const unsigned shift = strategy >= static_cast<std::uint32_t>(Strategy::treeOptDeep) ? strategy - 1 : 6;
  return (n >> shift) + 2;
}

}  // namespace brisk::detail
