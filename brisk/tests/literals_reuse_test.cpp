// Literals sections of a few bytes coded with a table a dictionary left as
// trusted: a one-byte Huffman stream is a real size there, not the sign of
// one repeated byte.
#include <gtest/gtest.h>

#include <string>

#include "brisk/brisk.h"
#include "brisk/brisk_compress.h"
#include "compress_corpus.h"
#include "dict_fixtures.h"

namespace {

using namespace brisk;
using Bytes = std::vector<std::uint8_t>;

// A full dictionary whose Huffman table gives 'A' a 1-bit code, 'B' a
// 2-bit code and every other byte a long one, so it is trusted for every
// byte; its content is plain text.
struct SkewedDict {
  Bytes content = brisk_test::text_like(4000, 5);
  Bytes bytes;
  SkewedDict() {
    std::uint32_t counts[256];
    for (auto& c : counts) c = 1;
    counts[std::uint8_t{'A'}] = 1u << 20;
    counts[std::uint8_t{'B'}] = 1u << 19;
    bytes = brisk_test::full_dictionary(content, 77, 1, 4, 8, counts);
  }
};

enum class Path { one_shot, superblocks, split_blocks, streamed };

Bytes compress_once(const SkewedDict& d, const Bytes& src, int level, Path path) {
  BRISK_Compressor* z = BRISK_createCompressor();
  Bytes out(BRISK_compressBound(src.size()) + 64);
  std::size_t n = 0;
  if (path == Path::one_shot) {
    n = BRISK_compress_usingDict(z, out.data(), out.size(), src.data(), src.size(), d.bytes.data(), d.bytes.size(),
                                 level);
  } else {
    BRISK_Compressor_setParameter(z, BRISK_cParameter::compression_level, level);
    if (path == Path::superblocks) BRISK_Compressor_setParameter(z, BRISK_cParameter::target_cblock_size, 1340);
    if (path == Path::split_blocks) {
      BRISK_Compressor_setParameter(z, BRISK_cParameter::post_block_splitter, static_cast<int>(AutoSwitch::enable));
    }
    BRISK_Compressor_loadDictionary(z, d.bytes.data(), d.bytes.size());
    if (path == Path::streamed) {
      OutBuffer ob{out.data(), out.size(), 0};
      InBuffer ib{src.data(), src.size(), 0};
      n = BRISK_streamCompressStep(z, &ob, &ib, StreamDirective::end);
      EXPECT_EQ(n, 0u);  // everything flushed
      if (!BRISK_isError(n)) n = ob.pos;
    } else {
      n = BRISK_compress2(z, out.data(), out.size(), src.data(), src.size());
    }
  }
  BRISK_freeCompressor(z);
  EXPECT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
  out.resize(BRISK_isError(n) ? 0 : n);
  return out;
}

// Literals of one to seven bytes (the rest of the input matches the
// dictionary's content), in every form a section takes with the trusted
// table: one repeated byte, a stream of one byte (five 'A's and a 'B'), a
// longer stream, and bytes too costly to code (stored raw).
TEST(LiteralsReuse, FewLiteralsWithATrustedTableDecodeAtEveryLevel) {
  const SkewedDict d;
  ASSERT_FALSE(d.bytes.empty());
  const Bytes tail(d.content.begin() + 1000, d.content.begin() + 2500);
  struct Form {
    const char* name;
    char (*byte)(std::size_t i, std::size_t n);
  };
  const Form forms[] = {
      {"run", [](std::size_t, std::size_t) { return 'A'; }},
      {"runs then B", [](std::size_t i, std::size_t n) { return i + 1 == n ? 'B' : 'A'; }},
      // No three bytes repeat, so no match shortens it: AABAAA is the one
      // stream of a single byte.
      {"AAB then runs", [](std::size_t i, std::size_t) { return i == 2 ? 'B' : 'A'; }},
      {"B then runs", [](std::size_t i, std::size_t) { return i == 0 ? 'B' : 'A'; }},
      {"alternating", [](std::size_t i, std::size_t) { return i % 2 ? 'B' : 'A'; }},
      {"costly", [](std::size_t i, std::size_t) { return static_cast<char>(0x80 + i); }},
  };
  const Path paths[] = {Path::one_shot, Path::superblocks, Path::split_blocks, Path::streamed};
  std::vector<int> levels = {-5, -1};
  for (int level = 1; level <= BRISK_maxCLevel(); ++level) levels.push_back(level);
  for (const int level : levels) {
    for (const Path path : paths) {
      for (std::size_t n = 1; n <= 7; ++n) {
        for (const Form& form : forms) {
          SCOPED_TRACE("level " + std::to_string(level) + ", path " + std::to_string(static_cast<int>(path)) + ", " +
                       std::to_string(n) + " literals, " + form.name);
          Bytes src;
          for (std::size_t i = 0; i < n; ++i) src.push_back(static_cast<std::uint8_t>(form.byte(i, n)));
          src.insert(src.end(), tail.begin(), tail.end());
          const Bytes frame = compress_once(d, src, level, path);
          ASSERT_FALSE(frame.empty());
          EXPECT_EQ(brisk_test::decompress_with_dict(frame, d.bytes, src.size()), src);
        }
      }
    }
  }
}

}  // namespace
