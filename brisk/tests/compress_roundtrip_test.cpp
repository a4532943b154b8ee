// Round trips of the encoder through the decoder: one-shot at every level
// the system uses, over generated shapes and the local corpus, with every
// frame also checked by the frame linter.
#include <gtest/gtest.h>

#include <random>

#include "brisk/brisk.h"
#include "brisk/brisk_compress.h"
#include "compress_corpus.h"
#include "compress_lint.h"

namespace {

using namespace brisk;
using brisk_test::CorpusItem;

// Compresses each corpus item at each listed level in one call, decodes the frame and compares the
// bytes, then hands the frame to the linter with the window and strategy that BRISK_getCParams
// gives for that level and size. compress_at and decompress_all record an encoder or decoder error
// as a test failure and return an empty vector, so the test body needs no return codes.
constexpr int kLevels[] = {-131072, -7, -5, -1, 1, 2, 3, 19};

std::vector<std::uint8_t> compress_at(const std::vector<std::uint8_t>& src, int level) {
  std::vector<std::uint8_t> out(BRISK_compressBound(src.size()));
  const std::size_t n = BRISK_compress(out.data(), out.size(), src.data(), src.size(), level);
  EXPECT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
  out.resize(BRISK_isError(n) ? 0 : n);
  return out;
}

std::vector<std::uint8_t> decompress_all(const std::vector<std::uint8_t>& frame, std::size_t expected) {
  // The spare byte leaves a non-empty buffer for an empty item, and a frame that decodes one byte
  // too long shows up as a size mismatch.
  std::vector<std::uint8_t> out(expected + 1);
  const std::size_t n = BRISK_decompress(out.data(), out.size(), frame.data(), frame.size());
  EXPECT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
  out.resize(BRISK_isError(n) ? 0 : n);
  return out;
}

std::vector<CorpusItem> all_inputs() {
  auto items = brisk_test::generated_corpus(300000);
  items.push_back({"local corpus", brisk_test::local_corpus(QLIX_SOURCE_DIR, 1 << 20)});
  // Sizes lie on or beside powers of two. 131072 bytes fill exactly one block, so 131073 needs a
  // second. The size is also the text's seed.
  for (std::size_t size : {7u, 8u, 9u, 63u, 64u, 255u, 256u, 1023u, 1024u, 131071u, 131072u, 131073u}) {
    items.push_back({"text " + std::to_string(size), brisk_test::text_like(size, static_cast<std::uint32_t>(size))});
  }
  return items;
}

TEST(CompressRoundTrip, EveryLevelEveryShapeDecodesAndLints) {
  for (const CorpusItem& item : all_inputs()) {
    for (int level : kLevels) {
      SCOPED_TRACE(item.name + " at level " + std::to_string(level));
      const auto frame = compress_at(item.data, level);
      // Even an empty item yields a frame, so empty here means that compress_at failed.
      ASSERT_FALSE(frame.empty());
      EXPECT_LE(frame.size(), BRISK_compressBound(item.data.size()));
      EXPECT_EQ(decompress_all(frame, item.data.size()), item.data);
      const CompressionParams c = BRISK_getCParams(level, item.data.size(), 0);
      brisk_test::LintExpectation expect;
      expect.content_size = item.data.size();
      expect.window_log = c.window_log;
      expect.strategy = c.strategy;
      EXPECT_EQ(brisk_test::lint_frame(frame, expect), "");
    }
  }
}

}  // namespace
