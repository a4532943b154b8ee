// Round trips with a compressed-size target: level, target, an optional
// raw dictionary (a slice of the data), explicit match-finder parameters
// and stream pieces with flushes chosen by the fuzzer. The one-shot frame
// and the streamed one must both decode to the data.
#include "brisk/brisk_compress.h"
#include "fuzz_common.h"
#include "fuzz_stream.h"

namespace {

using namespace brisk;

std::vector<std::uint8_t> decode_with(const std::vector<std::uint8_t>& frame, std::size_t expected,
                                      const std::vector<std::uint8_t>& dict) {
  if (dict.empty()) return brisk_fuzz::decode(frame, expected);
  std::vector<std::uint8_t> out(expected + 1);
  BRISK_Decompressor* d = BRISK_createDecompressor();
  const std::size_t n =
      BRISK_decompress_usingDict(d, out.data(), out.size(), frame.data(), frame.size(), dict.data(), dict.size());
  BRISK_freeDecompressor(d);
  brisk_fuzz::require(!BRISK_isError(n));
  out.resize(n);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  const int level = 1 + data[0] % 22;
  const int target = 1340 + (data[1] | (data[2] << 8)) * 2;  // up to about 132 KiB
  const unsigned switches = data[3];
  const std::uint32_t seed = data[4] | (std::uint32_t{data[5]} << 8);
  const int strategy = 1 + data[6] % 9;
  const int window_log = 10 + data[7] % 10;
  data += 8;
  size -= 8;
  const std::vector<std::uint8_t> input(data, data + size);
  std::vector<std::uint8_t> dict;
  if ((switches & 1) && size > 64) dict.assign(data, data + std::min<std::size_t>(size / 2, 8192));

  BRISK_Compressor* ctx = BRISK_createCompressor();
  BRISK_Compressor_setParameter(ctx, BRISK_cParameter::compression_level, level);
  BRISK_Compressor_setParameter(ctx, BRISK_cParameter::target_cblock_size, target);
  BRISK_Compressor_setParameter(ctx, BRISK_cParameter::checksum_flag, (switches >> 1) & 1);
  if (switches & 4) {
    BRISK_Compressor_setParameter(ctx, BRISK_cParameter::strategy, strategy);
    BRISK_Compressor_setParameter(ctx, BRISK_cParameter::window_log, window_log);
  }
  if (switches & 8) {
    BRISK_Compressor_setParameter(ctx, BRISK_cParameter::literal_compression_mode, 1 + ((switches >> 4) & 1));
  }
  if (!dict.empty()) BRISK_Compressor_loadDictionary(ctx, dict.data(), dict.size());
  std::vector<std::uint8_t> frame(BRISK_compressBound(size));
  const std::size_t n = BRISK_compress2(ctx, frame.data(), frame.size(), data, size);
  brisk_fuzz::require(!BRISK_isError(n));
  frame.resize(n);
  brisk_fuzz::require(decode_with(frame, size, dict) == input);

  // Streamed (the dictionary stays loaded for the next frame). Without a
  // pledged size the highest levels take their full-size tables, far too
  // slow to build per input, so those streams always pledge it.
  if (level >= 16 || (switches & 32)) {
    brisk_fuzz::require(!BRISK_isError(BRISK_Compressor_setPledgedSrcSize(ctx, size)));
  }
  const std::vector<std::uint8_t> streamed =
      brisk_fuzz::stream_compress(ctx, data, size, {seed, 9000, 3, 5000, 4096});
  brisk_fuzz::require(decode_with(streamed, size, dict) == input);
  BRISK_freeCompressor(ctx);
  return 0;
}
