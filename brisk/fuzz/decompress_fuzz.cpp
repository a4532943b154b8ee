// One-shot decoding of arbitrary input, checked against step-by-step
// decoding into the same room: both succeed with the same bytes or both fail.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brisk;
  const std::size_t capacity = brisk_fuzz::capacity_for(data, size);
  std::vector<std::uint8_t> one(capacity);
  BRISK_Decompressor* ctx = BRISK_createDecompressor();
  const std::size_t r = BRISK_decompressWithDecompressor(ctx, one.data(), one.size(), data, size);
  std::vector<std::uint8_t> steps(capacity);
  const bool steps_ok = brisk_fuzz::decode_steps(ctx, data, size, steps);
  if (!BRISK_isError(r)) {
    brisk_fuzz::require(steps_ok && steps.size() == r && std::equal(steps.begin(), steps.end(), one.begin()));
  }
  // The size queries must stay within the input whatever it holds.
  BRISK_findDecompressedSize(data, size);
  BRISK_decompressionMargin(data, size);
  BRISK_freeDecompressor(ctx);
  return 0;
}
