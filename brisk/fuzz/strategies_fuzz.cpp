// Round trips of the searching levels (4 to 22) with data, parameters and
// piece boundaries chosen by the fuzzer: one frame with explicit match-finder
// parameters, and one built from pieces that each lie in their own buffer
// (so later pieces match back into an older segment); both must decode to
// the data.
#include <algorithm>
#include <memory>

#include "brisk/brisk_compress.h"
#include "fuzz_common.h"

namespace {

using namespace brisk;
using brisk_fuzz::decode;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  const int level = 4 + data[0] % 19;
  const int strategy = 3 + data[1] % 7;
  const int search_log = 1 + data[2] % 9;
  const int min_match = 3 + data[3] % 5;
  const std::uint32_t cut_seed = data[4] | (std::uint32_t{data[5]} << 8);
  data += 6;
  size -= 6;
  const std::vector<std::uint8_t> input(data, data + size);

  BRISK_Compressor* ctx = BRISK_createCompressor();
  BRISK_Compressor_setParameter(ctx, BRISK_cParameter::compression_level, level);
  BRISK_Compressor_setParameter(ctx, BRISK_cParameter::strategy, strategy);
  BRISK_Compressor_setParameter(ctx, BRISK_cParameter::search_log, search_log);
  BRISK_Compressor_setParameter(ctx, BRISK_cParameter::min_match, min_match);
  BRISK_Compressor_setParameter(ctx, BRISK_cParameter::window_log, 10 + static_cast<int>(cut_seed % 8));
  BRISK_Compressor_setParameter(ctx, BRISK_cParameter::hash_log, 8 + static_cast<int>(cut_seed % 5));
  BRISK_Compressor_setParameter(ctx, BRISK_cParameter::chain_log, 8 + static_cast<int>(cut_seed % 7));
  std::vector<std::uint8_t> frame(BRISK_compressBound(size));
  const std::size_t n = BRISK_compress2(ctx, frame.data(), frame.size(), data, size);
  brisk_fuzz::require(!BRISK_isError(n));
  frame.resize(n);
  brisk_fuzz::require(decode(frame, size) == input);

  // Pieces in separate buffers, each kept until the frame ends.
  std::vector<std::unique_ptr<std::uint8_t[]>> pieces;
  std::vector<std::uint8_t> out(BRISK_compressBound(size) + 4096);
  std::size_t op = BRISK_compressBegin(ctx, level);
  brisk_fuzz::require(!BRISK_isError(op));
  std::uint32_t state = cut_seed * 2654435761u + 1;
  std::size_t pos = 0;
  while (true) {
    state = state * 1103515245u + 12345u;
    const std::size_t piece = std::min<std::size_t>(size - pos, (state >> 8) % 3000);
    const bool last = pos + piece == size;
    pieces.emplace_back(new std::uint8_t[piece + 1]);
    std::copy(data + pos, data + pos + piece, pieces.back().get());
    const std::size_t r = last ? BRISK_compressEnd(ctx, out.data() + op, out.size() - op, pieces.back().get(), piece)
                               : BRISK_compressContinue(ctx, out.data() + op, out.size() - op, pieces.back().get(),
                                                        piece);
    brisk_fuzz::require(!BRISK_isError(r));
    op += r;
    pos += piece;
    if (last) break;
  }
  out.resize(op);
  brisk_fuzz::require(decode(out, size) == input);
  BRISK_freeCompressor(ctx);
  return 0;
}
