// Round trips of the encoder with parameters, data and stream chunking
// chosen by the fuzzer: one frame from compress2 and one streamed with
// fuzz-chosen pieces and directives must both decode to the data.
#include "brisk/brisk_compress.h"
#include "fuzz_common.h"
#include "fuzz_stream.h"

namespace {

using namespace brisk;
using brisk_fuzz::decode;

struct Picker {
  const std::uint8_t* p;
  std::size_t n;
  std::uint32_t take(std::uint32_t modulo) {
    if (n == 0) return 0;
    const std::uint32_t v = *p++;
    --n;
    return v % modulo;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  Picker pick{data, 8};
  static constexpr int kLevels[] = {-131072, -50, -7, -5, -1, 1, 2, 3, 19, 0};
  BRISK_Compressor* ctx = BRISK_createCompressor();
  const int level = kLevels[pick.take(10)];
  BRISK_Compressor_setParameter(ctx, BRISK_cParameter::compression_level, level);
  if (pick.take(2) == 1) {
    // Explicit match-finder parameters over the level's.
    BRISK_Compressor_setParameter(ctx, BRISK_cParameter::window_log, 10 + static_cast<int>(pick.take(11)));
    BRISK_Compressor_setParameter(ctx, BRISK_cParameter::hash_log, 6 + static_cast<int>(pick.take(11)));
    BRISK_Compressor_setParameter(ctx, BRISK_cParameter::chain_log, 6 + static_cast<int>(pick.take(11)));
    BRISK_Compressor_setParameter(ctx, BRISK_cParameter::min_match, 3 + static_cast<int>(pick.take(5)));
    BRISK_Compressor_setParameter(ctx, BRISK_cParameter::strategy, 1 + static_cast<int>(pick.take(9)));
  }
  BRISK_Compressor_setParameter(ctx, BRISK_cParameter::checksum_flag, static_cast<int>(pick.take(2)));
  const std::uint32_t chunk_seed = pick.take(256);
  data += 8;
  size -= 8;
  std::vector<std::uint8_t> frame(BRISK_compressBound(size));
  const std::size_t n = BRISK_compress2(ctx, frame.data(), frame.size(), data, size);
  brisk_fuzz::require(!BRISK_isError(n));
  frame.resize(n);
  brisk_fuzz::require(decode(frame, size) == std::vector<std::uint8_t>(data, data + size));

  // Streamed: piece sizes and directives from a small generator seeded by
  // the input, output room of one byte up to the bound.
  const std::vector<std::uint8_t> streamed =
      brisk_fuzz::stream_compress(ctx, data, size, {chunk_seed, 5000, 4, 3000, 64});
  brisk_fuzz::require(decode(streamed, size) == std::vector<std::uint8_t>(data, data + size));
  BRISK_freeCompressor(ctx);
  return 0;
}
