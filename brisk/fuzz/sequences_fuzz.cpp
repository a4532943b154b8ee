// The sequence interface with fuzz-chosen data and parameters: the parse a
// level exports compresses back (block by block and cut by the compressor)
// to frames that decode to the data; the same parse with one record
// changed is either refused or yields a frame that still decodes to a
// result of the data's size (a changed parse may name other bytes, never
// bytes outside the window or the input). Then the data once more through
// the long-distance matcher, the block splitters and the row matcher.
#include <algorithm>
#include <vector>

#include "brisk/brisk_compress.h"
#include "fuzz_common.h"

namespace {

using namespace brisk;

std::size_t compress(BRISK_Compressor* ctx, const std::vector<SequenceRecord>& seqs, const std::uint8_t* data,
                     std::size_t size, std::vector<std::uint8_t>* frame) {
  frame->assign(BRISK_compressBound(size) + 64, 0);
  const std::size_t n =
      BRISK_compressSequences(ctx, frame->data(), frame->size(), seqs.data(), seqs.size(), data, size);
  BRISK_Compressor_reset(ctx, ResetScope::session_only);
  if (!BRISK_isError(n)) frame->resize(n);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  static constexpr int kLevels[] = {-3, 1, 2, 3, 5, 6, 9, 13, 17, 19};
  const int level = kLevels[data[0] % 10];
  const int window_log = 10 + data[1] % 8;
  const int min_match = 3 + data[2] % 5;
  const std::size_t pick = data[3] | (std::size_t{data[4]} << 8);
  const std::uint32_t value = data[5] | (std::uint32_t{data[6]} << 8);
  const int field = data[7] % 3;
  const int switches = data[7] >> 2;  // long matches, splitter, target size, rows
  data += 8;
  size -= 8;
  const std::vector<std::uint8_t> input(data, data + size);

  BRISK_Compressor* ctx = BRISK_createCompressor();
  BRISK_Compressor_setParameter(ctx, BRISK_cParameter::compression_level, level);
  BRISK_Compressor_setParameter(ctx, BRISK_cParameter::window_log, window_log);
  BRISK_Compressor_setParameter(ctx, BRISK_cParameter::min_match, min_match);
  std::vector<SequenceRecord> seqs(BRISK_sequenceBound(size));
  const std::size_t n = BRISK_generateSequences(ctx, seqs.data(), seqs.size(), data, size);
  brisk_fuzz::require(!BRISK_isError(n));
  seqs.resize(n);

  std::vector<std::uint8_t> frame;
  BRISK_Compressor_setParameter(ctx, BRISK_cParameter::block_delimiters, 1);
  brisk_fuzz::require(!BRISK_isError(compress(ctx, seqs, data, size, &frame)));
  brisk_fuzz::require(brisk_fuzz::decode(frame, size) == input);

  std::vector<SequenceRecord> merged = seqs;
  merged.resize(BRISK_mergeBlockDelimiters(merged.data(), merged.size()));
  BRISK_Compressor_setParameter(ctx, BRISK_cParameter::block_delimiters, 0);
  brisk_fuzz::require(!BRISK_isError(compress(ctx, merged, data, size, &frame)));
  brisk_fuzz::require(brisk_fuzz::decode(frame, size) == input);

  for (std::vector<SequenceRecord>* parse : {&seqs, &merged}) {
    if (parse->empty()) continue;
    SequenceRecord& r = (*parse)[pick % parse->size()];
    std::uint32_t& target = field == 0 ? r.offset : field == 1 ? r.lit_length : r.match_length;
    target = value & 1 ? target + (value >> 1) % 8 : value >> 1;
    BRISK_Compressor_setParameter(ctx, BRISK_cParameter::block_delimiters, parse == &seqs ? 1 : 0);
    if (!BRISK_isError(compress(ctx, *parse, data, size, &frame))) {
      brisk_fuzz::require(brisk_fuzz::decode(frame, size).size() == size);
    }
  }

  // The same data through the long-distance matcher, the block splitters
  // and either match finder of the lazy family, as chosen by the fuzzer.
  BRISK_Compressor_reset(ctx, ResetScope::session_and_parameters);
  BRISK_Compressor_setParameter(ctx, BRISK_cParameter::compression_level, level);
  BRISK_Compressor_setParameter(ctx, BRISK_cParameter::window_log, window_log);
  if (switches & 1) {
    BRISK_Compressor_setParameter(ctx, BRISK_cParameter::enable_long_distance_matching, 1);
    BRISK_Compressor_setParameter(ctx, BRISK_cParameter::ldm_min_match, 4 + static_cast<int>(value % 60));
    BRISK_Compressor_setParameter(ctx, BRISK_cParameter::ldm_hash_rate_log, static_cast<int>(pick % 8));
    BRISK_Compressor_setParameter(ctx, BRISK_cParameter::ldm_hash_log, 6 + static_cast<int>(pick % 10));
  }
  if (switches & 2) BRISK_Compressor_setParameter(ctx, BRISK_cParameter::post_block_splitter, 1);
  if (switches & 4) BRISK_Compressor_setParameter(ctx, BRISK_cParameter::target_cblock_size, 1340 + (pick % 5000));
  BRISK_Compressor_setParameter(ctx, BRISK_cParameter::row_match_finder, switches & 8 ? 1 : 2);
  frame.assign(BRISK_compressBound(size), 0);
  const std::size_t m = BRISK_compress2(ctx, frame.data(), frame.size(), data, size);
  brisk_fuzz::require(!BRISK_isError(m));
  frame.resize(m);
  brisk_fuzz::require(brisk_fuzz::decode(frame, size) == input);
  BRISK_freeCompressor(ctx);
  return 0;
}
