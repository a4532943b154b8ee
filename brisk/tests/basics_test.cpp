// Result encoding, messages, version, and XXH64 against the separate hash
// library over random lengths and splits.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <random>
#include <vector>

#include "brisk/brisk.h"

namespace {

using namespace brisk;

constexpr std::size_t kMax = ~std::size_t{0};

TEST(Errors, ResultsAndMessages) {
  EXPECT_EQ(BRISK_isError(0), 0u);
  EXPECT_EQ(BRISK_isError(kMax - 119), 0u);
  EXPECT_EQ(BRISK_isError(kMax - 118), 1u);
  EXPECT_EQ(BRISK_isError(kMax), 1u);
  EXPECT_EQ(BRISK_getErrorCode(kMax - 69), ErrorCode::dst_size_too_small);
  EXPECT_EQ(static_cast<int>(BRISK_getErrorCode(kMax - 1)), 2);
  EXPECT_STREQ(BRISK_getErrorName(kMax - 1), "Unknown error code");
  EXPECT_EQ(BRISK_getErrorCode(12345), ErrorCode::no_error);
  EXPECT_STREQ(BRISK_getErrorName(0), "No error");
  EXPECT_STREQ(BRISK_getErrorName(kMax), "Generic error");
  EXPECT_STREQ(BRISK_getErrorString(static_cast<ErrorCode>(108)), "Unknown error code");
  EXPECT_STREQ(BRISK_getErrorString(static_cast<ErrorCode>(-1)), "Unknown error code");
  EXPECT_STREQ(BRISK_getErrorString(ErrorCode::external_sequences_invalid), "Invalid external sequences");
  EXPECT_STREQ(BRISK_getErrorString(ErrorCode::checksum_mismatch), "Checksum of the decoded data does not match");
  EXPECT_EQ(BRISK_versionNumber(), 10000u);
  EXPECT_STREQ(BRISK_versionString(), "1.0.0");
}

TEST(Xxh64, MatchesTheHashLibraryOverLengthsAndSplits) {
  std::mt19937_64 rng(20108);
  std::vector<unsigned char> data(5000);
  for (auto& b : data) b = static_cast<unsigned char>(rng());
  for (std::size_t length : {0, 1, 3, 4, 7, 8, 31, 32, 33, 63, 64, 100, 1000, 4999}) {
    for (std::uint64_t seed : {0ull, 1ull, 0x9E3779B97F4A7C15ull}) {
      SCOPED_TRACE(length);
      const std::uint64_t want = XXH64(data.data(), length, seed);
      EXPECT_EQ(BRISK_XXH64(data.data(), length, seed), want);
      for (int trial = 0; trial < 20; ++trial) {
        Xxh64State st;
        BRISK_XXH64_reset(&st, seed);
        std::size_t pos = 0;
        while (pos < length) {
          const std::size_t n = std::min<std::size_t>(length - pos, rng() % 70);
          BRISK_XXH64_update(&st, data.data() + pos, n);
          pos += n;
        }
        EXPECT_EQ(BRISK_XXH64_digest(&st), want);
      }
    }
  }
}

TEST(Xxh64, EdgeCases) {
  EXPECT_EQ(BRISK_XXH64("", 0, 0), 0xEF46DB3751D8E999ull);
  EXPECT_EQ(BRISK_XXH64(nullptr, 77, 0), 0xEF46DB3751D8E999ull);
  Xxh64State st;
  BRISK_XXH64_reset(&st, 0);
  EXPECT_EQ(BRISK_XXH64_digest(&st), 0xEF46DB3751D8E999ull);
  std::vector<unsigned char> d(100);
  for (int i = 0; i < 100; ++i) d[i] = static_cast<unsigned char>(i * 7);
  BRISK_XXH64_update(&st, d.data(), 31);
  EXPECT_EQ(st.buffered_size, 31u);
  BRISK_XXH64_update(&st, d.data() + 31, 1);
  EXPECT_EQ(st.buffered_size, 0u);
  BRISK_XXH64_update(&st, nullptr, 5);
  const std::uint64_t middle = BRISK_XXH64_digest(&st);
  EXPECT_EQ(middle, XXH64(d.data(), 32, 0));
  BRISK_XXH64_update(&st, d.data() + 32, 68);
  EXPECT_EQ(BRISK_XXH64_digest(&st), XXH64(d.data(), 100, 0));
}

}  // namespace
