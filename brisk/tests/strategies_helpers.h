// Frames of the searching levels for the tests and the oracle tool: one-shot,
// and built from pieces that each lie in their own buffer, so that every
// piece after the first sees the earlier input as an older segment.
#pragma once

#include <cstdint>
#include <vector>

#include "brisk/brisk.h"
#include "brisk/brisk_compress.h"

namespace brisk_test {

inline std::vector<std::uint8_t> one_shot(const std::vector<std::uint8_t>& src, int level) {
  std::vector<std::uint8_t> out(brisk::BRISK_compressBound(src.size()));
  const std::size_t n = brisk::BRISK_compress(out.data(), out.size(), src.data(), src.size(), level);
  if (brisk::BRISK_isError(n)) return {};
  out.resize(n);
  return out;
}

// `cuts` are the piece sizes; the last piece takes the rest.
inline std::vector<std::uint8_t> in_separate_pieces(const std::vector<std::uint8_t>& src, int level,
                                                    const std::vector<std::size_t>& cuts) {
  using namespace brisk;
  BRISK_Compressor* z = BRISK_createCompressor();
  std::vector<std::uint8_t> out(BRISK_compressBound(src.size()) + 64 * (cuts.size() + 2));
  std::size_t op = BRISK_compressBegin(z, level);
  std::vector<std::vector<std::uint8_t>> pieces;  // each must outlive the frame
  std::size_t pos = 0;
  bool failed = BRISK_isError(op);
  op = failed ? 0 : op;
  for (std::size_t k = 0; k <= cuts.size() && !failed; ++k) {
    const std::size_t n = k < cuts.size() ? std::min(cuts[k], src.size() - pos) : src.size() - pos;
    pieces.emplace_back(src.begin() + static_cast<std::ptrdiff_t>(pos),
                        src.begin() + static_cast<std::ptrdiff_t>(pos + n));
    const std::size_t r = k < cuts.size()
                              ? BRISK_compressContinue(z, out.data() + op, out.size() - op, pieces.back().data(), n)
                              : BRISK_compressEnd(z, out.data() + op, out.size() - op, pieces.back().data(), n);
    failed = BRISK_isError(r);
    op += failed ? 0 : r;
    pos += n;
  }
  BRISK_freeCompressor(z);
  if (failed) return {};
  out.resize(op);
  return out;
}

}  // namespace brisk_test
