// The dictionary loaders on arbitrary dictionaries: a DecompDict is built
// (or refused) and then serves a small frame, by reference and as a buffer
// loaded for the frame; both uses must agree.
#include <cstring>

#include "fuzz_common.h"

namespace {

// "ab" as raw literals, then one sequence reaching 8 bytes back (into the
// dictionary) for 8 bytes, all tables predefined.
const std::uint8_t kFrame[] = {0x28, 0xB5, 0x2F, 0xFD, 0x20, 0x0A, 0x45, 0x00, 0x00, 0x10,
                               0x61, 0x62, 0x01, 0x00, 0x23, 0x0A, 0x16};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brisk;
  DecompDict* dd = BRISK_createDecompDict(data, size);
  BRISK_Decompressor* ctx = BRISK_createDecompressor();
  std::uint8_t a[64];
  std::uint8_t b[64];
  const std::size_t with_dict = dd ? BRISK_decompress_usingDecompDict(ctx, a, sizeof a, kFrame, sizeof kFrame, dd)
                                   : ~std::size_t{0};
  const std::size_t with_buffer = BRISK_decompress_usingDict(ctx, b, sizeof b, kFrame, sizeof kFrame, data, size);
  if (dd != nullptr && !BRISK_isError(with_dict) && !BRISK_isError(with_buffer) && size >= 8) {
    brisk_fuzz::require(with_dict == with_buffer && std::memcmp(a, b, with_dict) == 0);
  }
  if (dd != nullptr) {
    BRISK_getDictID_fromDecompDict(dd);
    BRISK_Decompressor_refDecompDict(ctx, dd);
    BRISK_decompressWithDecompressor(ctx, a, sizeof a, kFrame, sizeof kFrame);
  }
  BRISK_Decompressor_loadDictionary(ctx, data, size);
  BRISK_freeDecompressor(ctx);
  BRISK_freeDecompDict(dd);
  return 0;
}
