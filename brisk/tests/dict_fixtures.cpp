/*
 * Builds dictionaries and inputs for the dictionary tests, and decodes frames to check the round
 * trip. The dictionary is assembled front to back in one growing vector, with a shared scratch
 * buffer for each serialized table. The two input builders mix generated text with slices of the
 * dictionary's content, so an encoder has matches to find there. Failures come back as values, not
 * assertions, so callers must check them.
 */
#include "dict_fixtures.h"

#include <algorithm>
#include <utility>

#include "brisk/brisk.h"
#include "common/util.h"
#include "compress/block_entropy.h"
#include "compress_corpus.h"
#include "entropy/fse_encode.h"
#include "entropy/huffman_encode.h"

namespace brisk_test {

using namespace brisk;
using namespace brisk::detail;
using Bytes = std::vector<std::uint8_t>;

Bytes full_dictionary(const Bytes& content, std::uint32_t id, std::uint32_t r0, std::uint32_t r1, std::uint32_t r2,
                      const std::uint32_t* huffman_counts) {
  Bytes d(8);
  store32(d.data(), 0xEC30A437);
  store32(d.data() + 4, id);
  std::uint32_t counts[256] = {};
  if (huffman_counts != nullptr) {
    std::copy(huffman_counts, huffman_counts + 256, counts);
  } else {
    for (std::uint8_t b : content) ++counts[b];
    for (auto& c : counts) c += 1;  // every byte value gets a code
  }
  HuffmanEncodingTable huf{};
  if (is_error(HUFFMAN_buildCTable(&huf, counts, 255, 11))) return {};
  Bytes buf(1024);
  std::size_t n = HUFFMAN_writeCTable(buf.data(), buf.size(), &huf);
  if (is_error(n)) return {};
  d.insert(d.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  // The order is part of the format: with_offset_counts in the table tests expects the
  // 31-symbol-limit table straight after the Huffman one, which starts at byte 8.
  for (const auto& [max_symbol, log] : {std::pair{31u, 8u}, std::pair{52u, 9u}, std::pair{35u, 9u}}) {
    std::uint32_t flat[64] = {};
    // The first eight symbols count 9 and the rest 1, so for a limit of 31 the total is 8 * 9 + 24
    // = 96, which normalization scales to the table log.
    for (unsigned s = 0; s <= max_symbol; ++s) flat[s] = 1 + (s < 8 ? 8 : 0);
    std::size_t total = 0;
    for (unsigned s = 0; s <= max_symbol; ++s) total += flat[s];
    std::int16_t norm[64] = {};
    if (is_error(TANS_normalizeCount(norm, log, flat, total, max_symbol, false))) return {};
    n = TANS_writeNCount(buf.data(), buf.size(), norm, max_symbol, log);
    if (is_error(n)) return {};
    d.insert(d.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  for (std::uint32_t r : {r0, r1, r2}) {
    std::uint8_t b[4];
    store32(b, r);
    d.insert(d.end(), b, b + 4);
  }
  d.insert(d.end(), content.begin(), content.end());
  return d;
}

Bytes input_like(const Bytes& content, std::size_t size, std::uint32_t seed) {
  Bytes out = text_like(size, seed);
  for (std::size_t at = 0, k = 0; at + 600 < size; at += 1500, ++k) {
    // The content must be longer than 600 bytes, or the modulus is zero or wraps. With 20000
    // bytes, piece 3 starts at 23757 % 19400 = 4357.
    const std::size_t from = (k * 7919) % (content.size() - 600);
    std::copy(content.begin() + static_cast<std::ptrdiff_t>(from),
              content.begin() + static_cast<std::ptrdiff_t>(from + 600), out.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return out;
}

Bytes seam_input(const Bytes& content, std::uint32_t seed) {
  Bytes out = text_like(2000, seed);
  // Copied out first, because inserting a vector's own range into itself is not allowed and growth
  // would invalidate the iterators.
  const Bytes head(out.begin(), out.begin() + 700);
  out.insert(out.end(), content.end() - 64, content.end());
  out.insert(out.end(), head.begin(), head.end());
  const Bytes tail = text_like(1500, seed + 1);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

Bytes decompress_with_dict(const Bytes& frame, const Bytes& dict, std::size_t expected) {
  BRISK_Decompressor* d = BRISK_createDecompressor();
  // The spare byte lets a frame that decodes one byte too long show up as a size mismatch.
  Bytes out(expected + 1);
  const std::size_t n = BRISK_decompress_usingDict(d, out.data(), out.size(), frame.data(), frame.size(),
                                                   dict.data(), dict.size());
  BRISK_freeDecompressor(d);
  if (BRISK_isError(n)) return Bytes{0xEE};
  out.resize(n);
  return out;
}

}  // namespace brisk_test
