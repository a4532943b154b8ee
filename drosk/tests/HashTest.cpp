// The byte hashes: the text-key hash of the hash tables, the 128-bit hash
// with its one-shot and incremental forms, and the sequence combinator.
// Known answers come from the independent oracle in tests/drosk_data/
// (run by drosk.data_oracle); here the forms are checked against each other.
#include "drosk/Hash.h"
#include "drosk/hash/SpookyHashV2.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace drosk {
namespace {

// Compares different routes to the same hash: a formula written out by hand, one-shot against
// incremental calls, and the string hasher against the byte hash beneath it. The input from
// bytes() depends only on length and seed, so a failure repeats on the next run.
std::vector<unsigned char> bytes(std::size_t n, unsigned seed = 1) {
  std::vector<unsigned char> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<unsigned char>(rng());
  return v;
}

TEST(StringRangeHash, EmptyTextIsTheFinishOfTheInitialState) {
  const auto mul = [](std::uint64_t a, std::uint64_t b) {
    // Widening one operand before multiplying keeps the upper 64 bits, which the steps below need;
    // a plain 64-bit product would drop them.
    return static_cast<unsigned __int128>(a) * b;
  };
  const unsigned __int128 m = mul(0x8bb84b93962eacc9ULL, 0x422765567d8fbfd6ULL);
  const unsigned __int128 f = mul(static_cast<std::uint64_t>(m) ^ 0xaaaaaaaaaaaaaaaaULL,
                                  static_cast<std::uint64_t>(m >> 64) ^ 0x8bb84b93962eacc9ULL);
  const std::uint64_t expected = static_cast<std::uint64_t>(f) ^ static_cast<std::uint64_t>(f >> 64);
  EXPECT_EQ(hash::textHash("", 0), expected);
  detail::StringRangeHash h;
  EXPECT_EQ(h(std::string()), expected);
  // Both text types must hash alike, or a lookup by view would miss a key stored as a string.
  EXPECT_EQ(h(std::string_view("abc")), h(std::string("abc")));
}

TEST(SpookyHashV2, IncrementalEqualsOneShotOverRandomSplits) {
  std::mt19937 rng(7);
  for (std::size_t n : {0, 1, 3, 15, 16, 17, 31, 32, 95, 96, 97, 191, 192, 193, 287, 288, 383,
                        384, 1000, 4096}) {
    const auto data = bytes(n, static_cast<unsigned>(n));
    // These are seeds on entry and the hash on return, so the incremental object must start from
    // the same two values.
    std::uint64_t a = 0x1234, b = 0x5678;
    hash::SpookyHashV2::Hash128(data.data(), n, &a, &b);
    for (int trial = 0; trial < 20; ++trial) {
      SCOPED_TRACE(testing::Message() << "length " << n << " trial " << trial);
      hash::SpookyHashV2 h;
      h.Init(0x1234, 0x5678);
      std::size_t pos = 0;
      while (pos < n) {
        // Early trials use pieces of at most 7 bytes, later ones up to 299. A step can be 0, so an
        // empty Update must leave the state unchanged. For length 0 the loop is skipped and Final
        // directly follows Init.
        std::size_t step = std::min<std::size_t>(n - pos, rng() % (trial < 10 ? 8 : 300));
        h.Update(data.data() + pos, step);
        pos += step;
      }
      std::uint64_t c = 0, d = 0;
      h.Final(&c, &d);
      EXPECT_EQ(c, a);
      EXPECT_EQ(d, b);
    }
  }
}

TEST(SpookyHashV2, ShortFormBelow192BytesOnly) {
  const auto data = bytes(192);
  std::uint64_t a = 3, b = 4, c = 3, d = 4;
  hash::SpookyHashV2::Hash128(data.data(), 191, &a, &b);
  hash::SpookyHashV2::Short(data.data(), 191, &c, &d);
  EXPECT_EQ(a, c);
  EXPECT_EQ(b, d);
  // The calls above overwrote the seeds with results, so they are set again before the next
  // comparison.
  a = c = 3;
  b = d = 4;
  hash::SpookyHashV2::Hash128(data.data(), 192, &a, &b);
  hash::SpookyHashV2::Short(data.data(), 192, &c, &d);
  // At 192 bytes Hash128 has left the short form, so the results part.
  EXPECT_NE(a, c);
}

TEST(SpookyHashV2, EveryByteAndSeedMatters) {
  for (std::size_t n : {1, 12, 31, 100, 191, 192, 250}) {
    SCOPED_TRACE(n);
    auto data = bytes(n);
    const std::uint64_t base = hash::SpookyHashV2::Hash64(data.data(), n, 0);
    EXPECT_NE(base, hash::SpookyHashV2::Hash64(data.data(), n, 1));
    for (std::size_t i = 0; i < n; ++i) {
      // Flipping the lowest bit and flipping it back below keeps each comparison to a single
      // changed bit.
      data[i] ^= 1;
      EXPECT_NE(base, hash::SpookyHashV2::Hash64(data.data(), n, 0)) << "byte " << i;
      data[i] ^= 1;
    }
  }
}

TEST(Hasher, StringHashIsTheFirstHalfWithZeroSeeds) {
  const std::string s = "some key";
  std::uint64_t a = 0, b = 0;
  hash::SpookyHashV2::Hash128(s.data(), s.size(), &a, &b);
  EXPECT_EQ(hasher<std::string>()(s), a);
}

TEST(HashRange, FoldsInOrderFromTheSeed) {
  const std::vector<std::uint64_t> none;
  const auto id = [](std::uint64_t v) { return v; };
  // An empty range returns the seed itself, without mixing.
  EXPECT_EQ(hash::hash_range(none.begin(), none.end(), 42, id), 42U);
  // One element by hand: k = 0x9ddfea08eb382d69.
  const std::uint64_t k = 0x9ddfea08eb382d69ULL, seed = 5, e = 9;
  // Unsigned overflow wraps modulo 2^64, and the expected value relies on that. The identity
  // hasher passes e in unchanged.
  std::uint64_t t = (e ^ seed) * k;
  t = ((t >> 47) ^ seed ^ t) * k;
  const std::uint64_t one = ((t >> 47) ^ t) * k;
  const std::vector<std::uint64_t> v{e};
  EXPECT_EQ(hash::hash_range(v.begin(), v.end(), seed, id), one);
  const std::vector<std::uint64_t> ab{1, 2}, ba{2, 1};
  // The same elements in another order must give another result.
  EXPECT_NE(hash::hash_range(ab.begin(), ab.end(), 0, id), hash::hash_range(ba.begin(), ba.end(), 0, id));
}

}  // namespace
}  // namespace drosk
