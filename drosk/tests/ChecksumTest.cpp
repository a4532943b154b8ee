// CRC-32C and CRC-32: check values, agreement of the software, triplet and
// vector methods at every length and alignment that switches a branch, and
// the combine laws. The independent bitwise oracle runs in drosk.data_oracle.
#include "drosk/hash/Checksum.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace drosk {
namespace {

const std::uint8_t* text(const char* s) { return reinterpret_cast<const std::uint8_t*>(s); }

std::vector<std::uint8_t> randomBytes(std::size_t n, unsigned seed = 3) {
  std::vector<std::uint8_t> v(n);
  // The fixed seed gives the same bytes on each run, so a failing length and offset can be
  // reproduced.
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

TEST(Checksum, CheckValues) {
  // These functions return the raw register without the final inversion: 0x1CF96D7C is the
  // complement of 0xE3069283, the usual CRC-32C check value.
  EXPECT_EQ(crc32c(text("123456789"), 9, 0xFFFFFFFF), 0x1CF96D7CU);
  EXPECT_EQ(detail::crc32c_sw(text("123456789"), 9, 0xFFFFFFFF), 0x1CF96D7CU);
  EXPECT_EQ(crc32(text("123456789"), 9, 0xFFFFFFFF), 0x340BC6D9U);
  // crc32_type does apply the final inversion, so it gives ~0x340BC6D9, which is 0xCBF43926.
  EXPECT_EQ(crc32_type(text("123456789"), 9, 0xFFFFFFFF), 0xCBF43926U);
  EXPECT_EQ(detail::crc32_sw(text("123456789"), 9, 0xFFFFFFFF), 0x340BC6D9U);
}

TEST(Checksum, MergeConstantsFollowTheirRule) {
  EXPECT_EQ(detail::crc32_detail::clmul_constant(1).k0, 0x14CD00BD6ULL);
  EXPECT_EQ(detail::crc32_detail::clmul_constant(1).k1, 0x105EC76F0ULL);
  EXPECT_EQ(detail::crc32_detail::clmul_constant(128).k0, 0x1A0F717C4ULL);
  EXPECT_EQ(detail::crc32_detail::clmul_constant(128).k1, 0x170076FAULL);
  // x^n for n < 32 is a single bit; x^32 mod P is the polynomial.
  EXPECT_EQ(detail::xnmodp(0), 0x80000000U);
  // Bits are reflected: x^0 sits in the top bit and higher powers move right, so x^5 is
  // 0x04000000.
  EXPECT_EQ(detail::xnmodp(5), 0x80000000U >> 5);
  EXPECT_EQ(detail::xnmodp(32), 0x82F63B78U);
}

TEST(Checksum, MethodsAgreeAtEveryLengthAndOffset) {
  // The detail functions below are called directly, without the dispatch in crc32c, so the
  // processor must support them.
  if (!crc32c_hw_supported()) GTEST_SKIP() << "no SSE4.2 and carry-less multiply";
  const auto buf = randomBytes(20000);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (std::size_t n : {207, 208, 216, 217, 408, 409, 608, 3072, 3073, 4096, 4097, 6144, 9000,
                        3 * 8 * 128, 3 * 8 * 256, 3 * 8 * 128 + 7, 19000}) {
    lengths.push_back(n);
  }
  for (std::size_t n : lengths) {
    for (std::size_t off = 0; off < 16; ++off) {
      SCOPED_TRACE(testing::Message() << "length " << n << " offset " << off);
      const std::uint8_t* p = buf.data() + off;
      // The starting register changes with length and offset, so the methods are also compared on
      // varied seeds. The software result is the reference for each polynomial.
      const std::uint32_t seed = static_cast<std::uint32_t>(n * 2654435761U + off);
      const std::uint32_t want = detail::crc32c_sw(p, n, seed);
      ASSERT_EQ(detail::crc32c_hw(p, n, seed), want);
      ASSERT_EQ(detail::crc32c_hw_3way(p, n, seed), want);
      ASSERT_EQ(crc32c(p, n, seed), want);
      ASSERT_EQ(detail::crc32_hw(p, n, seed), detail::crc32_sw(p, n, seed));
    }
  }
}

TEST(Checksum, ZeroLengthKeepsTheRegister) {
  for (auto f : {detail::crc32c_sw, detail::crc32c_hw, detail::crc32c_hw_3way, detail::crc32_sw,
                 detail::crc32_hw}) {
    if (f != detail::crc32c_sw && f != detail::crc32_sw && !crc32c_hw_supported()) continue;
    // A null pointer with length 0 must not be read, and the register must come back untouched.
    EXPECT_EQ(f(nullptr, 0, 0xDEADBEEF), 0xDEADBEEFU);
  }
}

TEST(Checksum, CombineLaws) {
  const auto buf = randomBytes(6000, 11);
  EXPECT_EQ(crc32c_combine(0x1234, 0x5678, 0), 0x1234U ^ 0x5678U);
  for (std::size_t la : {0, 1, 5, 64, 1000}) {
    for (std::size_t lb : {0, 1, 2, 3, 4, 7, 100, 4001}) {
      SCOPED_TRACE(testing::Message() << la << "+" << lb);
      const std::uint8_t* a = buf.data();
      // b begins where a ends, so reading la + lb bytes from a covers the concatenation. The
      // longest case needs 1000 + 4001 bytes of the 6000.
      const std::uint8_t* b = buf.data() + la;
      EXPECT_EQ(crc32c_combine(crc32c(a, la, 0), crc32c(b, lb, 0), lb), crc32c(a, la + lb, 0));
      EXPECT_EQ(crc32_combine(crc32(a, la, 0), crc32(b, lb, 0), lb), crc32(a, la + lb, 0));
      for (std::uint32_t s : {0U, 0xFFFFFFFFU, 0x1234567U}) {
        // Here both halves start from s, so the combination must cancel the extra seed that the
        // second half brought in. With seed 0 there is nothing to cancel, and the result equals
        // the plain combine.
        EXPECT_EQ(crc32c_combine_seed(crc32c(a, la, s), crc32c(b, lb, s), lb, s),
                  crc32c(a, la + lb, s));
      }
      EXPECT_EQ(crc32c_combine_seed(0xAB, 0xCD, lb, 0), crc32c_combine(0xAB, 0xCD, lb));
      // The hardware combine is compared just for lengths that are a multiple of 4, here 0, 4 and
      // 100.
      if (crc32c_hw_supported() && lb % 4 == 0) {
        EXPECT_EQ(detail::crc32c_combine_hw(0xABCDEF, 0x13, lb),
                  detail::crc32c_combine_sw(0xABCDEF, 0x13, lb));
        EXPECT_EQ(detail::crc32_combine_hw(0xABCDEF, 0x13, lb),
                  detail::crc32_combine_sw(0xABCDEF, 0x13, lb));
      }
    }
  }
}

}  // namespace
}  // namespace drosk
