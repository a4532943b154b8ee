// Full dictionaries built from the fuzzer's bytes: a Huffman table and the
// three code tables from the content's histograms (covering every symbol
// or only some, so the encoder trusts them or checks them), repeat offsets
// inside the content, and the content itself; or the same bytes as a raw
// dictionary. The rest of the input is compressed with it at a chosen
// level and strategy, one-shot, through a prepared dictionary (attached,
// copied or reloaded), loaded into a context with small blocks and the
// post-block splitter, or streamed; every frame must decode, one-shot with
// the dictionary's bytes and streamed with a prepared decoder dictionary,
// to the input.
#include <cstring>
#include <vector>

#include "brisk/brisk_compress.h"
#include "common/util.h"
#include "entropy/fse_encode.h"
#include "entropy/huffman_encode.h"
#include "fuzz_common.h"

namespace {

using namespace brisk;
using namespace brisk::detail;
using Bytes = std::vector<std::uint8_t>;

void append32(Bytes& d, std::uint32_t v) {
  std::uint8_t b[4];
  store32(b, v);
  d.insert(d.end(), b, b + 4);
}

// The dictionary format's full layout over `content`; empty when a table
// cannot be made from these counts.
Bytes full_dictionary(const std::uint8_t* content, std::size_t size, std::uint8_t flags) {
  Bytes d;
  append32(d, 0xEC30A437);
  append32(d, 1 + content[0] + (std::uint32_t{content[1]} << 8));
  std::uint32_t counts[256] = {};
  for (std::size_t i = 0; i < size; ++i) ++counts[content[i]];
  if ((flags & 1) != 0) {
    for (auto& c : counts) ++c;  // every byte coded: the table is trusted
  } else {
    ++counts[0];
    ++counts[255];
  }
  HuffmanEncodingTable huf{};
  if (is_error(HUFFMAN_buildCTable(&huf, counts, 255, 11))) return {};
  std::uint8_t buf[1024];
  std::size_t n = HUFFMAN_writeCTable(buf, sizeof buf, &huf);
  if (is_error(n)) return {};
  d.insert(d.end(), buf, buf + n);
  // Offsets, match lengths, literal lengths.
  for (const auto& [max_symbol, log] : {std::pair{31u, 8u}, std::pair{52u, 9u}, std::pair{35u, 9u}}) {
    std::uint32_t c[64] = {};
    for (std::size_t i = 0; i < size; ++i) ++c[content[i] % (max_symbol + 1)];
    for (unsigned s = 0; s <= max_symbol; ++s) c[s] += (flags & 2) != 0 ? 1 : 0;
    ++c[0];
    ++c[max_symbol];
    std::size_t total = 0;
    for (unsigned s = 0; s <= max_symbol; ++s) total += c[s];
    std::int16_t norm[64];
    const std::size_t r = TANS_normalizeCount(norm, log, c, total, max_symbol, (flags & 4) != 0);
    if (is_error(r) || r == 0) return {};
    n = TANS_writeNCount(buf, sizeof buf, norm, max_symbol, log);
    if (is_error(n)) return {};
    d.insert(d.end(), buf, buf + n);
  }
  for (std::size_t i = 0; i < 3; ++i) {
    append32(d, 1 + static_cast<std::uint32_t>((content[2 + i] * 251u + content[5 + i]) % size));
  }
  d.insert(d.end(), content, content + size);
  return d;
}

Bytes streamed(BRISK_Compressor* z, const Bytes& src, std::size_t piece) {
  Bytes out(BRISK_compressBound(src.size()) + 64);
  OutBuffer ob{out.data(), out.size(), 0};
  for (std::size_t pos = 0; pos < src.size();) {
    InBuffer ib{src.data() + pos, std::min(piece, src.size() - pos), 0};
    const std::size_t r = BRISK_streamCompressStep(z, &ob, &ib, StreamDirective::continue_frame);
    brisk_fuzz::require(!BRISK_isError(r));
    pos += ib.pos;
  }
  InBuffer none{nullptr, 0, 0};
  for (;;) {
    const std::size_t r = BRISK_streamCompressStep(z, &ob, &none, StreamDirective::end);
    brisk_fuzz::require(!BRISK_isError(r));
    if (r == 0) break;
  }
  out.resize(ob.pos);
  return out;
}

void check(const Bytes& frame, const Bytes& dict, const Bytes& src, std::size_t piece) {
  Bytes out(src.size() + 1);
  BRISK_Decompressor* d = BRISK_createDecompressor();
  const std::size_t n =
      BRISK_decompress_usingDict(d, out.data(), out.size(), frame.data(), frame.size(), dict.data(), dict.size());
  BRISK_freeDecompressor(d);
  brisk_fuzz::require(!BRISK_isError(n) && n == src.size() && (n == 0 || std::memcmp(out.data(), src.data(), n) == 0));

  DecompDict* dd = BRISK_createDecompDict(dict.data(), dict.size());
  brisk_fuzz::require(dd != nullptr);
  BRISK_DecompStream* s = BRISK_createDecompStream();
  brisk_fuzz::require(!BRISK_isError(BRISK_initDecompStream_usingDecompDict(s, dd)));
  Bytes back(src.size() + 1);
  OutBuffer ob{back.data(), back.size(), 0};
  std::size_t left = 1;
  for (std::size_t pos = 0; pos < frame.size();) {
    InBuffer ib{frame.data() + pos, std::min(piece, frame.size() - pos), 0};
    left = BRISK_decompressStream(s, &ob, &ib);
    brisk_fuzz::require(!BRISK_isError(left));
    pos += ib.pos;
  }
  brisk_fuzz::require(left == 0 && ob.pos == src.size() &&
                      (src.empty() || std::memcmp(back.data(), src.data(), src.size()) == 0));
  BRISK_freeDecompStream(s);
  BRISK_freeDecompDict(dd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 16) return 0;
  const int level = static_cast<int>(data[0] % 28) - 5;  // -5 .. 22
  const int strategy = data[1] % 10;                     // 0: the level's
  const std::uint8_t flags = data[2];
  const std::uint8_t how = data[3];
  const std::size_t content_size = std::max<std::size_t>(8, std::min<std::size_t>(size - 5, (std::size_t{data[4]} << 7) % 30000));
  if (content_size > size - 5) return 0;
  const std::uint8_t* const content = data + 5;
  Bytes src(content + content_size, data + size);
  // The content's own bytes, often repeated in the input.
  if ((flags & 0x10) != 0) src.insert(src.begin() + static_cast<std::ptrdiff_t>(src.size() / 2), content, content + content_size);

  Bytes dict;
  if ((flags & 8) == 0) dict = full_dictionary(content, content_size, flags);
  if (dict.empty()) dict.assign(content, content + content_size);

  const std::size_t piece = 1 + std::size_t{how} * 37;
  Bytes frame;
  switch ((flags >> 5) & 3) {
    case 0: {
      BRISK_Compressor* z = BRISK_createCompressor();
      frame.resize(BRISK_compressBound(src.size()));
      const std::size_t n = BRISK_compress_usingDict(z, frame.data(), frame.size(), src.data(), src.size(),
                                                     dict.data(), dict.size(), level);
      brisk_fuzz::require(!BRISK_isError(n));
      frame.resize(n);
      BRISK_freeCompressor(z);
      break;
    }
    case 1: {
      BRISK_CompDict* cd = BRISK_createCompDict(dict.data(), dict.size(), level);
      brisk_fuzz::require(cd != nullptr);
      BRISK_Compressor* z = BRISK_createCompressor();
      BRISK_Compressor_setParameter(z, BRISK_cParameter::dict_attach_policy, how % 4);
      frame.resize(BRISK_compressBound(src.size()));
      const std::size_t n = BRISK_compress_usingCompDict(z, frame.data(), frame.size(), src.data(), src.size(), cd);
      brisk_fuzz::require(!BRISK_isError(n));
      frame.resize(n);
      BRISK_freeCompressor(z);
      BRISK_freeCompDict(cd);
      break;
    }
    default: {
      BRISK_Compressor* z = BRISK_createCompressor();
      BRISK_Compressor_setParameter(z, BRISK_cParameter::compression_level, level);
      if (strategy != 0) BRISK_Compressor_setParameter(z, BRISK_cParameter::strategy, strategy);
      if ((how & 1) != 0) BRISK_Compressor_setParameter(z, BRISK_cParameter::max_block_size, 1024 + (how >> 1) * 64);
      if ((how & 2) != 0) BRISK_Compressor_setParameter(z, BRISK_cParameter::post_block_splitter, 1);
      if ((how & 4) != 0) BRISK_Compressor_setParameter(z, BRISK_cParameter::target_cblock_size, 1340);
      BRISK_Compressor_setParameter(z, BRISK_cParameter::checksum_flag, 1);
      brisk_fuzz::require(!BRISK_isError(BRISK_Compressor_loadDictionary(z, dict.data(), dict.size())));
      if (((flags >> 5) & 3) == 2) {
        frame.resize(BRISK_compressBound(src.size()) + 64);
        const std::size_t n = BRISK_compress2(z, frame.data(), frame.size(), src.data(), src.size());
        brisk_fuzz::require(!BRISK_isError(n));
        frame.resize(n);
      } else {
        frame = streamed(z, src, piece);
      }
      BRISK_freeCompressor(z);
    }
  }
  check(frame, dict, src, piece);
  return 0;
}
