// Streaming decoding with input and output chunk sizes chosen by the fuzzer
// (the first four bytes), checked against one-shot decoding.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brisk;
  if (size < 4) return 0;
  const std::size_t in_chunk = 1 + (data[0] | (data[1] << 8)) % 4096;
  const std::size_t out_chunk = 1 + (data[2] | (data[3] << 8)) % 4096;
  data += 4;
  size -= 4;
  BRISK_DecompStream* ctx = BRISK_createDecompStream();
  BRISK_Decompressor_setMaxWindowSize(ctx, std::size_t{1} << 24);
  std::vector<std::uint8_t> streamed;
  std::vector<std::uint8_t> piece(out_chunk);
  std::size_t pos = 0;
  std::size_t r = 1;
  bool failed = false;
  int idle = 0;
  while (!(pos == size && r == 0) && streamed.size() <= brisk_fuzz::kOutputCap && idle < 40) {
    InBuffer in{data, std::min(size, pos + in_chunk), pos};
    OutBuffer out{piece.data(), piece.size(), 0};
    r = BRISK_decompressStream(ctx, &out, &in);
    if (BRISK_isError(r)) {
      failed = true;
      break;
    }
    idle = (in.pos == pos && out.pos == 0) ? idle + 1 : 0;
    pos = in.pos;
    streamed.insert(streamed.end(), piece.begin(), piece.begin() + static_cast<long>(out.pos));
  }
  const bool complete = !failed && pos == size && r == 0;
  // One frame within the window limit: streaming must give exactly what
  // one-shot decoding gives, the window buffer wrapping or not (no match
  // reaches further back than the window, which the buffer always holds).
  FrameHeader h{};
  if (BRISK_getFrameHeader(&h, data, size) == 0 && h.frame_type == FrameKind::standard &&
      h.window_size <= (std::uint64_t{1} << 24) && BRISK_findFrameCompressedSize(data, size) == size) {
    const std::size_t capacity = brisk_fuzz::capacity_for(data, size);
    std::vector<std::uint8_t> one(capacity);
    BRISK_Decompressor* plain = BRISK_createDecompressor();
    const std::size_t n = BRISK_decompressWithDecompressor(plain, one.data(), one.size(), data, size);
    BRISK_freeDecompressor(plain);
    if (!BRISK_isError(n)) {
      brisk_fuzz::require(complete && streamed.size() == n && std::equal(streamed.begin(), streamed.end(), one.begin()));
    }
  }
  BRISK_freeDecompStream(ctx);
  return 0;
}
