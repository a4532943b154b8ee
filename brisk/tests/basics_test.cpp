// Result encoding, messages, version, and XXH64 against values computed by
// the independent oracle in tests/brisk_oracle, over lengths and splits.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "brisk/brisk.h"
#include "common/util.h"

namespace {

using namespace brisk;

// Pins exact values rather than properties: return codes are read as sizes counted down from the
// largest size_t, and hashes are compared with fixed constants. The hash test runs one shared
// table of expected digests through three paths, which are the one-shot call, the streaming reset,
// update and digest sequence, and the variant that copies while it hashes. A streaming state has
// to be reset before its first update, and its digest may be taken in the middle of the input. The
// constant is the largest size_t, so kMax - n is the value -(n + 1) and carries error code n + 1.
constexpr std::size_t kMax = ~std::size_t{0};

// The boundary lies between codes 119 and 120: kMax - 118 is -119 and counts as an error, kMax -
// 119 is -120 and is an ordinary size. By the same arithmetic kMax - 69 is code 70. A code inside
// the range may have no message of its own, as code 2 shows.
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

TEST(Xxh64, MatchesTheOracleOverLengthsAndSplits) {
  // data[i] = ((i * 2654435761) mod 2^32) >> 13, low byte; the expected
  // values come from the oracle's own hash over the same bytes.
  std::vector<unsigned char> data(5000);
  // The index is 32 bits wide so that the product wraps modulo 2^32. For i = 1 the shift leaves
  // 324027, whose low byte is 0xBB.
  for (std::uint32_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
  }
  struct Case {
    std::size_t length;
    std::uint64_t want[3];
  };
  const std::uint64_t seeds[3] = {0ull, 1ull, 0x9E3779B97F4A7C15ull};
  // XXH64 consumes 32-byte stripes, then a tail in steps of 8, 4 and 1 bytes, so the lengths sit
  // on and beside those sizes. Each row holds one digest per entry of seeds, in the same order.
  const Case cases[] = {
      {0, {0xEF46DB3751D8E999ull, 0xD5AFBA1336A3BE4Bull, 0xC4349FC93C010000ull}},
      {1, {0xE934A84ADB052768ull, 0x771917C7F6EE2451ull, 0x126BB57A12364AA5ull}},
      {3, {0x28823E205E353F69ull, 0x3FB466E74886F9A4ull, 0x3C78E47F8D9D625Full}},
      {4, {0x91B65BBE720C34CFull, 0xCFF42B7C29CDA8A9ull, 0x4FB638BFCFA1C0CCull}},
      {7, {0xE2400CDEA02EE3C5ull, 0x286F86D0148CB094ull, 0x037801DE732C7EB3ull}},
      {8, {0x521FD2878EA69D17ull, 0xBFF155376A49A0BDull, 0x87C89248CF142C8Bull}},
      {31, {0xB74BAA9042B94DEEull, 0x8B424A4A7C7BD029ull, 0x2C8FA6D44CA89E82ull}},
      {32, {0x4E13111CED6F735Dull, 0x1F66A39093BFFF8Bull, 0x3A5E73DDFE641A94ull}},
      {33, {0xF7B9FAF20B3BCE63ull, 0x9FF3A5A0588CCD02ull, 0xDCCFC8B6E6F78F10ull}},
      {63, {0x35F935E6044A08ADull, 0x0C1B4122F884AA68ull, 0xB3FCAA593C0C5EDFull}},
      {64, {0xCD91DAEC2C21766Full, 0x8B021F8E436D1955ull, 0xB43FBD19C995F89Full}},
      {100, {0xD61EA92C5AE13676ull, 0x1EF08D59A2AF8D8Aull, 0x9173A732D3C67513ull}},
      {1000, {0xB260521730B6D8D9ull, 0xAA729694EE61EBAFull, 0x9608EB63A94C7337ull}},
      {4999, {0xF1C6DD571ADA5927ull, 0x6BB469E4C8BEF311ull, 0xC28EAEEE82DB9251ull}},
  };
  // A fixed seed makes the random splits the same on every run, so a failure can be repeated.
  std::mt19937_64 rng(20108);
  for (const Case& c : cases) {
    for (int s = 0; s < 3; ++s) {
      SCOPED_TRACE(testing::Message() << "length " << c.length << " seed " << seeds[s]);
      EXPECT_EQ(BRISK_XXH64(data.data(), c.length, seeds[s]), c.want[s]);
      for (int trial = 0; trial < 20; ++trial) {
        Xxh64State st;
        BRISK_XXH64_reset(&st, seeds[s]);
        std::size_t pos = 0;
        while (pos < c.length) {
          // Pieces run from 0 to 69 bytes. An empty piece leaves pos where it is and the loop
          // draws again, and a piece over 64 spans more than two stripes. For length 0 the loop is
          // skipped and the digest directly follows the reset.
          const std::size_t n = std::min<std::size_t>(c.length - pos, rng() % 70);
          BRISK_XXH64_update(&st, data.data() + pos, n);
          pos += n;
        }
        EXPECT_EQ(BRISK_XXH64_digest(&st), c.want[s]);
      }
      // Copying while hashing: the same digest, and the bytes copied.
      for (int trial = 0; trial < 20; ++trial) {
        Xxh64State st;
        BRISK_XXH64_reset(&st, seeds[s]);
        // The extra last byte is a guard: it must still be 0xA5 afterwards, which shows that the
        // copy stops at c.length. It also keeps the vector non-empty for length 0.
        std::vector<unsigned char> copy(c.length + 1, 0xA5);
        std::size_t pos = 0;
        while (pos < c.length) {
          const std::size_t n = std::min<std::size_t>(c.length - pos, rng() % 70);
          brisk::detail::xxh64_update_copy(&st, copy.data() + pos, data.data() + pos, n);
          pos += n;
        }
        EXPECT_EQ(BRISK_XXH64_digest(&st), c.want[s]);
        EXPECT_TRUE(std::equal(copy.begin(), copy.end() - 1, data.begin()));
        EXPECT_EQ(copy.back(), 0xA5);
      }
    }
  }
}

TEST(Xxh64, EdgeCases) {
  EXPECT_EQ(BRISK_XXH64("", 0, 0), 0xEF46DB3751D8E999ull);
  // A null input hashes as empty input, whatever length is passed with it.
  EXPECT_EQ(BRISK_XXH64(nullptr, 77, 0), 0xEF46DB3751D8E999ull);
  Xxh64State st;
  BRISK_XXH64_reset(&st, 0);
  EXPECT_EQ(BRISK_XXH64_digest(&st), 0xEF46DB3751D8E999ull);
  std::vector<unsigned char> d(100);
  for (int i = 0; i < 100; ++i) d[i] = static_cast<unsigned char>(i * 7);
  BRISK_XXH64_update(&st, d.data(), 31);
  // 31 bytes are one short of a stripe, so they wait in the buffer. The next byte completes the
  // stripe, which is consumed at once and leaves the buffer empty.
  EXPECT_EQ(st.buffered_size, 31u);
  BRISK_XXH64_update(&st, d.data() + 31, 1);
  EXPECT_EQ(st.buffered_size, 0u);
  // A null update is ignored along with its length: the digest below still covers 32 bytes, not
  // 37.
  BRISK_XXH64_update(&st, nullptr, 5);
  // Taking a digest must leave the state as it was, because the same state goes on to hash the
  // remaining 68 bytes.
  const std::uint64_t middle = BRISK_XXH64_digest(&st);
  EXPECT_EQ(middle, 0x91B0CB0931A8C629ull);  // the oracle's hash of d[0..32)
  BRISK_XXH64_update(&st, d.data() + 32, 68);
  EXPECT_EQ(BRISK_XXH64_digest(&st), 0x8E2272C08247D5DBull);  // and of all of d
}

}  // namespace
