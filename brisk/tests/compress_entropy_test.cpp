// The entropy encoders against the decoder's readers: table descriptions
// and streams written here are read back by the decoder's own code, and
// length-limited Huffman codes are complete prefix codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <numeric>
#include <random>

#include "compress/block_entropy.h"
#include "compress_corpus.h"
#include "entropy/huffman.h"
#include "entropy/huffman_encode.h"

namespace {

using namespace brisk::detail;
using Bytes = std::vector<std::uint8_t>;

std::uint64_t kraft_sum(const HuffmanEncodingTable& t) {
  std::uint64_t sum = 0;
  for (unsigned s = 0; s < 256; ++s) {
    if (t.nb_bits[s] != 0) sum += std::uint64_t{1} << (t.table_log - t.nb_bits[s]);
  }
  return sum;
}

struct HistogramCase {
  const char* name;
  std::vector<std::uint32_t> counts;
  unsigned limit;
};

std::vector<HistogramCase> histogram_cases() {
  std::vector<HistogramCase> cases;
  std::vector<std::uint32_t> fib(25);
  fib[0] = fib[1] = 1;
  for (std::size_t i = 2; i < fib.size(); ++i) fib[i] = fib[i - 1] + fib[i - 2];
  cases.push_back({"fibonacci counts (natural depth 24) limited to 11", fib, 11});
  cases.push_back({"fibonacci counts limited to 8", fib, 8});
  cases.push_back({"two symbols", {5, 0, 0, 9}, 11});
  // Sums of these overflow 32 bits and pass any placeholder count below 2^32.
  cases.push_back({"counts near 2^32", {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xC0000000u, 1, 1}, 11});
  std::vector<std::uint32_t> wide(256);
  for (unsigned s = 0; s < 256; ++s) wide[s] = 1 + (s * s) % 977;
  cases.push_back({"256 symbols limited to 9", wide, 9});
  std::mt19937 rng(3);
  for (int n = 0; n < 40; ++n) {
    std::vector<std::uint32_t> c(2 + rng() % 255);
    for (auto& v : c) v = rng() % 3 == 0 ? 0 : 1 + (rng() % 5 == 0 ? rng() % 100000 : rng() % 10);
    c[0] = std::max(c[0], 1u);
    c[1] = std::max(c[1], 1u);
    cases.push_back({"random histogram", c, 11});
  }
  return cases;
}

TEST(HuffmanEncoder, LimitedCodesAreCompletePrefixCodes) {
  for (const HistogramCase& c : histogram_cases()) {
    SCOPED_TRACE(c.name);
    HuffmanEncodingTable t;
    const std::size_t log = HUFFMAN_buildCTable(&t, c.counts.data(), static_cast<unsigned>(c.counts.size() - 1), c.limit);
    ASSERT_FALSE(is_error(log));
    EXPECT_LE(log, c.limit);
    EXPECT_EQ(kraft_sum(t), std::uint64_t{1} << t.table_log);
    for (std::size_t s = 0; s < c.counts.size(); ++s) EXPECT_EQ(c.counts[s] != 0, t.nb_bits[s] != 0);
  }
  HuffmanEncodingTable two;
  const std::uint32_t counts[4] = {5, 0, 0, 9};
  ASSERT_EQ(HUFFMAN_buildCTable(&two, counts, 3, 11), 1u);
  EXPECT_EQ(two.nb_bits[0], 1);
  EXPECT_EQ(two.nb_bits[3], 1);
}

// Code lengths worked out by hand from the leaf order and the tree build.
// Leaves are ordered by descending count; equal counts below 165 keep
// ascending symbol order, counts of 165 and more that share their highest
// bit are ordered by the quicksort; an internal node wins a tie with a leaf.
TEST(HuffmanEncoder, TiesGiveTheLengthsOfTheLeafOrderAndTreeBuild) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> counts;
    std::vector<std::uint8_t> lengths;
  };
  const Case cases[] = {
      // Leaves s2 s3 s0 s1; (s0 s1) makes a node of 2 that beats the leaf s3
      // of 2 (a leaf is taken only when strictly rarer), so s3 joins it.
      {"internal node wins a tie with a leaf", {1, 1, 2, 2}, {3, 3, 1, 2}},
      // Equal counts below 165: s7 stays after s0..s6 and pairs with s8.
      {"equal small counts keep symbol order", {100, 100, 100, 100, 100, 100, 100, 100, 90},
       {3, 3, 3, 3, 3, 3, 3, 4, 4}},
      // Counts 128..255 from 165 on share one bucket of nine, sorted by the
      // quicksort: the pivot 170 goes last, then each pass over the equal
      // 200s swaps the front with the back, leaving s7 s0 s1 .. s6 s8.
      {"equal grouped counts in quicksort order", {200, 200, 200, 200, 200, 200, 200, 200, 170},
       {3, 3, 3, 3, 3, 3, 4, 3, 4}},
      // Buckets 167 (600), 166 (300), 165 (200 and 170, sorted descending).
      {"grouped buckets by highest bit", {170, 300, 200, 600}, {3, 2, 3, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HuffmanEncodingTable t;
    const unsigned max_symbol = static_cast<unsigned>(c.counts.size() - 1);
    const std::size_t log = HUFFMAN_buildCTable(&t, c.counts.data(), max_symbol, 11);
    ASSERT_FALSE(is_error(log));
    EXPECT_EQ(log, *std::max_element(c.lengths.begin(), c.lengths.end()));
    EXPECT_EQ(std::vector<std::uint8_t>(t.nb_bits, t.nb_bits + c.counts.size()), c.lengths);
  }
}

// Fifteen Fibonacci counts make a chain 14 deep (s14 1 bit .. s2 13, s0 and
// s1 14). Cut to 11, s0..s3 overflow by 3 slots of 11 bits: s6 (13, not more
// than twice s5's 8) takes a tenth bit for 2 slots, then s5 an eleventh for
// the last one, and the Kraft sum is exactly 2^11.
TEST(HuffmanEncoder, LimitingADeepTreeFillsTheCodeExactly) {
  std::vector<std::uint32_t> fib(15);
  fib[0] = fib[1] = 1;
  for (std::size_t i = 2; i < fib.size(); ++i) fib[i] = fib[i - 1] + fib[i - 2];
  HuffmanEncodingTable t;
  ASSERT_EQ(HUFFMAN_buildCTable(&t, fib.data(), 14, 11), 11u);
  EXPECT_EQ(kraft_sum(t), 1u << 11);
  const std::vector<std::uint8_t> lengths = {11, 11, 11, 11, 11, 11, 10, 8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(std::vector<std::uint8_t>(t.nb_bits, t.nb_bits + 15), lengths);
  // Limits that leave no code: more symbols than codes of that length.
  EXPECT_TRUE(is_error(HUFFMAN_buildCTable(&t, fib.data(), 14, 3)));
}

// Literals coded with a fresh table, read back through the decoder's
// description reader and stream decoders.
Bytes huffman_round_trip(const Bytes& src, bool four, std::size_t* coded_size) {
  std::uint32_t counts[256];
  unsigned max_symbol = 255;
  FREQ_count(counts, &max_symbol, src.data(), src.size());
  HuffmanEncodingTable t;
  const unsigned log = HUFFMAN_optimalTableLog(kHufMaxTableLog, src.size(), max_symbol);
  if (is_error(HUFFMAN_buildCTable(&t, counts, max_symbol, log))) return {};
  Bytes coded(src.size() * 2 + 512);
  const std::size_t head = HUFFMAN_writeCTable(coded.data(), coded.size(), &t);
  if (is_error(head)) return {};
  const std::size_t body = four ? HUFFMAN_compress4X_usingCTable(coded.data() + head, coded.size() - head,
                                                                 src.data(), src.size(), &t)
                                : HUFFMAN_compress1X_usingCTable(coded.data() + head, coded.size() - head,
                                                                 src.data(), src.size(), &t);
  if (body == 0) return {};
  *coded_size = head + body;
  std::vector<std::uint32_t> dtable(kHufTableWords);
  dtable[0] = kHufTableFreshDescriptor;
  alignas(8) std::uint8_t scratch[kHufWorkspaceSize];
  Bytes out(src.size());
  const std::size_t r = four ? HUFFMAN_decompress4X_readTable_wksp(dtable.data(), out.data(), out.size(),
                                                                   coded.data(), head + body, scratch,
                                                                   sizeof scratch, 0)
                             : HUFFMAN_decompress1X1_Decompressor_wksp(dtable.data(), out.data(), out.size(),
                                                                       coded.data(), head + body, scratch,
                                                                       sizeof scratch, 0);
  if (is_error(r)) return {};
  return out;
}

TEST(HuffmanEncoder, StreamsDecodeThroughTheDecoder) {
  struct Case {
    const char* name;
    Bytes data;
  };
  std::mt19937 rng(9);
  Bytes skewed(20000);
  for (auto& b : skewed) b = static_cast<std::uint8_t>(std::min<unsigned>(255, static_cast<unsigned>(std::log2(1 + rng() % 65536) * 16)));
  Bytes twelve = {1, 2, 1, 1, 3, 1, 1, 2, 1, 1, 1, 4};
  Bytes two_values(1000);
  for (auto& b : two_values) b = rng() % 7 == 0 ? 'b' : 'a';
  // Byte s repeated counts[s] times, shuffled: ties in a grouped bucket, and
  // a chain 14 deep that the table log limits.
  auto from_counts = [&rng](const std::vector<std::uint32_t>& counts) {
    Bytes b;
    for (std::size_t s = 0; s < counts.size(); ++s) b.insert(b.end(), counts[s], static_cast<std::uint8_t>(s));
    std::shuffle(b.begin(), b.end(), rng);
    return b;
  };
  std::vector<std::uint32_t> fib(15, 1);
  for (std::size_t i = 2; i < fib.size(); ++i) fib[i] = fib[i - 1] + fib[i - 2];
  const Case cases[] = {{"text", brisk_test::text_like(30000, 2)},
                        {"equal grouped counts", from_counts({200, 200, 200, 200, 200, 200, 200, 200, 170})},
                        {"fibonacci counts", from_counts(fib)},
                        {"skewed bytes", skewed},
                        {"twelve bytes (smallest four-stream input)", twelve},
                        {"two values", two_values},
                        {"all 256 values", brisk_test::random_bytes(5000, 4)}};
  for (const Case& c : cases) {
    for (bool four : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (four ? " in four streams" : " in one stream"));
      std::size_t coded = 0;
      EXPECT_EQ(huffman_round_trip(c.data, four, &coded), c.data);
    }
  }
}

// With room for every code at the longest length the coders flush without
// checks; below it, with checks. Every capacity below the least that holds
// the streams gives 0, every capacity from it on the same bytes, and none
// writes past the buffer.
TEST(HuffmanEncoder, StreamsAreTheSameForEveryCapacityThatHoldsThem) {
  std::mt19937 rng(31);
  Bytes skewed(3000);
  for (auto& b : skewed) b = static_cast<std::uint8_t>(std::min<unsigned>(255, static_cast<unsigned>(std::log2(1 + rng() % 65536) * 16)));
  Bytes two_values(700);
  for (auto& b : two_values) b = rng() % 7 == 0 ? 'b' : 'a';
  const Bytes inputs[] = {brisk_test::text_like(3001, 8), skewed, two_values};
  for (const Bytes& src : inputs) {
    std::uint32_t counts[256];
    unsigned max_symbol = 255;
    FREQ_count(counts, &max_symbol, src.data(), src.size());
    HuffmanEncodingTable t;
    const unsigned log = HUFFMAN_optimalTableLog(kHufMaxTableLog, src.size(), max_symbol);
    ASSERT_FALSE(is_error(HUFFMAN_buildCTable(&t, counts, max_symbol, log)));
    for (bool four : {false, true}) {
      SCOPED_TRACE(std::to_string(src.size()) + " bytes, table log " + std::to_string(t.table_log) +
                   (four ? ", four streams" : ", one stream"));
      auto code = [&](Bytes& out) {
        return four ? HUFFMAN_compress4X_usingCTable(out.data(), out.size(), src.data(), src.size(), &t)
                    : HUFFMAN_compress1X_usingCTable(out.data(), out.size(), src.data(), src.size(), &t);
      };
      Bytes full(src.size() * 2 + 64);
      const std::size_t size = code(full);
      ASSERT_GT(size, 0u);
      full.resize(size);
      const std::size_t unchecked_from = 6 + src.size() * t.table_log / 8 + 8;
      std::size_t least = 0;
      for (std::size_t capacity = size - 16; capacity <= unchecked_from + 16; ++capacity) {
        Bytes out(capacity);  // exact size, so a sanitizer sees any store past it
        const std::size_t n = code(out);
        if (least == 0 && n == 0) continue;
        if (least == 0) least = capacity;
        ASSERT_EQ(n, size) << capacity;
        out.resize(n);
        ASSERT_EQ(out, full) << capacity;
      }
      EXPECT_GE(least, size);
      EXPECT_LE(least, size + 8);
    }
  }
}

TEST(HuffmanEncoder, DescriptionForms) {
  // 128 symbols of 7 bits: equal weights cannot use FSE; 127 raw weights.
  HuffmanEncodingTable t{};
  t.table_log = 7;
  t.max_symbol_value = 127;
  for (unsigned s = 0; s < 128; ++s) t.nb_bits[s] = 7;
  Bytes out(300);
  EXPECT_EQ(HUFFMAN_writeCTable(out.data(), out.size(), &t), 65u);
  EXPECT_EQ(out[0], 254);
  // 256 symbols of 8 bits: neither form can carry 255 equal weights.
  t.table_log = 8;
  t.max_symbol_value = 255;
  for (unsigned s = 0; s < 256; ++s) t.nb_bits[s] = 8;
  EXPECT_EQ(brisk::BRISK_getErrorCode(HUFFMAN_writeCTable(out.data(), out.size(), &t)), brisk::ErrorCode::generic);
  // A description read back gives the same code lengths.
  const Bytes text = brisk_test::text_like(10000, 6);
  std::uint32_t counts[256];
  unsigned max_symbol = 255;
  FREQ_count(counts, &max_symbol, text.data(), text.size());
  HuffmanEncodingTable built;
  ASSERT_FALSE(is_error(HUFFMAN_buildCTable(&built, counts, max_symbol, 11)));
  const std::size_t n = HUFFMAN_writeCTable(out.data(), out.size(), &built);
  ASSERT_FALSE(is_error(n));
  EXPECT_LT(out[0], 128) << "text weights should take the FSE form";
  HuffmanEncodingTable read;
  unsigned read_max = 255;
  bool zeros = false;
  EXPECT_EQ(HUFFMAN_readCTable(&read, &read_max, out.data(), n, &zeros), n);
  EXPECT_EQ(read_max, built.max_symbol_value);
  for (unsigned s = 0; s <= read_max; ++s) {
    EXPECT_EQ(read.nb_bits[s], built.nb_bits[s]);
    EXPECT_EQ(read.value[s], built.value[s]);
  }
}

TEST(HuffmanEncoder, TopLevelRejectsWhatDoesNotPay) {
  HuffmanEncodingTable prev{};
  Bytes out(140000);
  RepeatMode repeat = RepeatMode::none;
  const Bytes run(100, 'q');
  EXPECT_EQ(HUFFMAN_compress_repeat(out.data(), out.size(), run.data(), run.size(), &prev, &repeat, {}), 1u);
  EXPECT_EQ(out[0], 'q');
  const Bytes noise = brisk_test::random_bytes(60000, 8);
  HufCompressFlags suspect{};
  suspect.suspect_incompressible = true;
  suspect.four_streams = true;
  EXPECT_EQ(HUFFMAN_compress_repeat(out.data(), out.size(), noise.data(), noise.size(), &prev, &repeat, suspect), 0u);
  // A table in check state that lacks a present symbol is never used.
  const Bytes ab(2000, 'a');
  Bytes abc = ab;
  abc[5] = 'b';
  abc[9] = 'c';
  std::uint32_t counts[256];
  unsigned max_symbol = 255;
  const Bytes only_ab = [] { Bytes b(2000, 'a'); for (int i = 0; i < 300; ++i) b[i * 3] = 'b'; return b; }();
  FREQ_count(counts, &max_symbol, only_ab.data(), only_ab.size());
  ASSERT_FALSE(is_error(HUFFMAN_buildCTable(&prev, counts, max_symbol, 11)));
  repeat = RepeatMode::check;
  HufCompressFlags four{};
  four.four_streams = true;
  HUFFMAN_compress_repeat(out.data(), out.size(), abc.data(), abc.size(), &prev, &repeat, four);
  EXPECT_EQ(repeat, RepeatMode::none);
}

// The deepest strategies choose the Huffman table log by trying each:
// from (highest bit of the symbol count) + 1 while deeper codes are used,
// keeping the smallest description plus coded size. The formula's log
// serves the others.
TEST(HuffmanEncoder, OptimalDepthTriesEveryLog) {
  const auto size_at = [](const std::uint32_t* counts, unsigned max_symbol, unsigned log) {
    HuffmanEncodingTable t;
    const std::size_t longest = HUFFMAN_buildCTable(&t, counts, max_symbol, log);
    EXPECT_FALSE(is_error(longest));
    std::uint8_t d[256];
    const std::size_t head = HUFFMAN_writeCTable(d, sizeof d, &t);
    EXPECT_FALSE(is_error(head));
    return std::pair{longest, head + HUFFMAN_estimateCompressedSize(&t, counts, max_symbol)};
  };
  std::mt19937 rng(5);
  for (int n = 0; n < 200; ++n) {
    SCOPED_TRACE("histogram " + std::to_string(n));
    std::uint32_t counts[256] = {};
    const unsigned max_symbol = 2 + rng() % 254;
    unsigned present = 0;
    std::size_t total = 0;
    for (unsigned s = 0; s <= max_symbol; ++s) {
      if (s == 0 || s == max_symbol || rng() % 3 != 0) {
        // Skewed: a few frequent symbols and a long tail.
        counts[s] = 1 + (rng() % 8 == 0 ? rng() % 20000 : rng() % 40);
        ++present;
        total += counts[s];
      }
    }
    const unsigned min_log = highbit32(present) + 1;
    const unsigned chosen = HUFFMAN_optimalTableLog(11, total, max_symbol, counts, true);
    ASSERT_GE(chosen, std::min(min_log, 11u));
    ASSERT_LE(chosen, 11u);
    EXPECT_EQ(HUFFMAN_optimalTableLog(11, total, max_symbol, counts, false),
              HUFFMAN_optimalTableLog(11, total, max_symbol));
    if (min_log > 11) continue;
    // No log from the smallest up to the chosen one codes smaller, and the
    // first deeper log either leaves depth unused or costs no less.
    const std::size_t best = size_at(counts, max_symbol, chosen).second;
    for (unsigned g = min_log; g < chosen; ++g) EXPECT_GT(size_at(counts, max_symbol, g).second, best) << g;
    if (chosen < 11) {
      const auto [longest, deeper] = size_at(counts, max_symbol, chosen + 1);
      EXPECT_TRUE(longest <= chosen || deeper >= best) << chosen;
    }
  }
  // Two symbols: one bit each, the smallest log (2) wins and depth 3 is
  // not used.
  std::uint32_t two[2] = {30, 70};
  EXPECT_EQ(HUFFMAN_optimalTableLog(11, 100, 1, two, true), 2u);
  // All 256 bytes need 9 bits; with at most 8 the maximum is the answer.
  std::uint32_t all[256];
  for (unsigned s = 0; s < 256; ++s) all[s] = 1 + s;
  EXPECT_EQ(HUFFMAN_optimalTableLog(8, 32896, 255, all, true), 8u);
}

// The incompressibility sample: inputs of at least 40960 bytes whose first
// and last 4096 bytes have largest byte counts summing to at most 68.
TEST(HuffmanEncoder, SamplesLookFlatAtTheirBoundaries) {
  // 4096 bytes whose largest count is `largest` (value 0), the rest spread
  // over the other values at most 17 times each.
  auto sample = [](unsigned largest, std::uint8_t shift) {
    Bytes b(4096);
    for (std::size_t i = 0; i < b.size(); ++i) {
      b[i] = i < largest ? shift : static_cast<std::uint8_t>(shift + 1 + (i - largest) % 255);
    }
    return b;
  };
  struct Case {
    const char* name;
    unsigned head_largest;
    unsigned tail_largest;
    std::size_t size;
    bool flat;
  };
  const Case cases[] = {
      {"34 + 34", 34, 34, 40960, true},
      {"35 + 34", 35, 34, 40960, false},
      {"18 + 50", 18, 50, 100000, true},
      {"18 + 51", 18, 51, 100000, false},
      {"300 + 18", 300, 18, 131072, false},
      {"one value throughout both samples", 4096, 4096, 131072, false},
      {"18 + 18 one byte short of the size", 18, 18, 40959, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = brisk_test::random_bytes(c.size, 5);
    const Bytes head = sample(c.head_largest, 7);
    const Bytes tail = sample(c.tail_largest, 200);
    std::copy(head.begin(), head.end(), data.begin());
    std::copy(tail.begin(), tail.end(), data.end() - 4096);
    EXPECT_EQ(HUFFMAN_samplesLookFlat(data.data(), data.size()), c.flat);
  }
}

// Byte histograms against a plain count, at sizes around the striped
// loop's 16-byte steps and its 1024-byte start, and with a top byte below
// 255.
TEST(FseEncoder, HistogramsCountEveryByte) {
  std::mt19937 rng(41);
  std::vector<std::size_t> sizes = {0, 1, 5, 1023, 1024, 1025};
  for (std::size_t k = 0; k < 20; ++k) sizes.push_back(4096 + k);
  for (std::size_t size : sizes) {
    for (unsigned top_byte : {255u, 200u}) {
      SCOPED_TRACE(std::to_string(size) + " bytes up to " + std::to_string(top_byte));
      Bytes data(size);
      for (auto& b : data) b = static_cast<std::uint8_t>(rng() % (top_byte + 1));
      std::uint32_t expected[256] = {};
      for (std::uint8_t b : data) ++expected[b];
      std::uint32_t counts[256];
      unsigned max_symbol = 255;
      const std::uint32_t largest = FREQ_count(counts, &max_symbol, data.data(), data.size());
      unsigned expected_top = 0;
      for (unsigned s = 0; s < 256; ++s) {
        if (expected[s] != 0) expected_top = s;
      }
      EXPECT_EQ(max_symbol, expected_top);
      EXPECT_EQ(largest, *std::max_element(std::begin(expected), std::end(expected)));
      for (unsigned s = 0; s <= max_symbol; ++s) ASSERT_EQ(counts[s], expected[s]) << s;
    }
  }
}

TEST(FseEncoder, DescriptionsReadBackAndFillTheirTable) {
  // The worked example of the table description.
  const std::int16_t example[7] = {18, 0, 0, 0, 0, 13, -1};
  std::uint8_t out[64];
  ASSERT_EQ(TANS_writeNCount(out, sizeof out, example, 6, 5), 3u);
  EXPECT_EQ(out[0], 0x30);
  EXPECT_EQ(out[1], 0x63);
  EXPECT_EQ(out[2], 0x1C);
  std::mt19937 rng(21);
  for (int n = 0; n < 300; ++n) {
    const unsigned max_symbol = 1 + rng() % 52;
    std::vector<std::uint32_t> counts(max_symbol + 1);
    std::size_t total = 0;
    for (auto& c : counts) {
      c = rng() % 4 == 0 ? 0 : (rng() % 10 == 0 ? rng() % 5000 : rng() % 8);
      total += c;
    }
    counts[max_symbol] += 1;
    counts[0] += 1;
    total += 2;
    // The smallest log the input allows: what its total or its alphabet
    // needs, whichever is less.
    const unsigned min_log =
        std::max(5u, std::min(highbit64(total) + 1, highbit32(max_symbol) + 2));
    const unsigned log = min_log + static_cast<unsigned>(rng() % (10 - min_log));
    const bool low_prob = rng() % 2 == 0;
    SCOPED_TRACE("case " + std::to_string(n) + " log " + std::to_string(log));
    std::int16_t norm[53];
    ASSERT_EQ(TANS_normalizeCount(norm, log, counts.data(), total, max_symbol, low_prob), log);
    int sum = 0;
    for (unsigned s = 0; s <= max_symbol; ++s) {
      sum += norm[s] == -1 ? 1 : norm[s];
      EXPECT_EQ(counts[s] != 0, norm[s] != 0);
    }
    ASSERT_EQ(sum, 1 << log);
    const std::size_t written = TANS_writeNCount(out, sizeof out, norm, max_symbol, log);
    ASSERT_FALSE(is_error(written));
    std::int16_t back[256] = {};
    unsigned back_max = 255;
    unsigned back_log = 0;
    ASSERT_EQ(TANS_readNCount(back, &back_max, &back_log, out, written), written);
    EXPECT_EQ(back_log, log);
    EXPECT_EQ(back_max, max_symbol);
    for (unsigned s = 0; s <= max_symbol; ++s) EXPECT_EQ(back[s], norm[s]);
    FseEncodingTable ct;
    EXPECT_EQ(TANS_buildCTable(&ct, norm, max_symbol, log), 0u);
  }
}

// The normalization's rules with numbers: the second method (twenty
// counts of 1 at log 5 would take 40 cells rounded one by one, and the
// excess of 8 is too large to take from one symbol), its branches, the
// single symbol and the smallest log.
TEST(FseEncoder, NormalizationRulesWithNumbers) {
  std::int16_t norm[64];
  {
    const std::vector<std::uint32_t> ones(20, 1);
    ASSERT_EQ(TANS_normalizeCount(norm, 5, ones.data(), 20, 19, false), 5u);
    const std::int16_t expected[20] = {2, 1, 2, 1, 2, 2, 1, 2, 2, 1, 2, 1, 2, 2, 1, 2, 2, 1, 2, 1};
    for (unsigned s = 0; s < 20; ++s) EXPECT_EQ(norm[s], expected[s]) << s;
  }
  {
    // Every symbol present and each at or below the one-cell bound: the
    // most frequent (the first of equals) takes what is left. 22 counts of
    // 1 at log 5.
    std::vector<std::uint32_t> c(22, 1);
    ASSERT_EQ(TANS_normalizeCount(norm, 5, c.data(), 22, 21, false), 5u);
    EXPECT_EQ(norm[0], 11);
    for (unsigned s = 1; s < 22; ++s) EXPECT_EQ(norm[s], 1) << s;
    // The same with an absent symbol among them: nothing is left to share
    // in proportion, so the rest goes one cell at a time from symbol 0 on.
    c.insert(c.begin() + 11, 0);
    ASSERT_EQ(TANS_normalizeCount(norm, 5, c.data(), 22, 22, false), 5u);
    for (unsigned s = 0; s < 23; ++s) EXPECT_EQ(norm[s], s < 10 ? 2 : s == 11 ? 0 : 1) << s;
  }
  {
    // The first method: shares below 8 round up past their thresholds
    // (4.8 and 1.6 here), and the sum comes out exact.
    const std::uint32_t c[4] = {50, 30, 15, 5};
    ASSERT_EQ(TANS_normalizeCount(norm, 5, c, 100, 3, false), 5u);
    EXPECT_EQ(norm[0], 16);
    EXPECT_EQ(norm[1], 9);
    EXPECT_EQ(norm[2], 5);
    EXPECT_EQ(norm[3], 2);
  }
  {
    // One symbol holds the total: 0, the output left to the run form.
    const std::uint32_t c[3] = {0, 7, 0};
    EXPECT_EQ(TANS_normalizeCount(norm, 6, c, 7, 2, false), 0u);
  }
  {
    // Smallest log: min(highest bit of the total + 1, highest bit of the
    // largest symbol + 2). 36 symbols with a total of 40 need 6; with a
    // total of 20 (highest bit 4) 5 suffices.
    std::vector<std::uint32_t> c(36, 0);
    c[0] = 5;
    c[35] = 35;
    EXPECT_EQ(brisk::BRISK_getErrorCode(TANS_normalizeCount(norm, 5, c.data(), 40, 35, false)), brisk::ErrorCode::generic);
    EXPECT_EQ(TANS_normalizeCount(norm, 6, c.data(), 40, 35, false), 6u);
    c[35] = 15;
    EXPECT_EQ(TANS_normalizeCount(norm, 5, c.data(), 20, 35, false), 5u);
    EXPECT_EQ(brisk::BRISK_getErrorCode(TANS_normalizeCount(norm, 4, c.data(), 20, 35, false)), brisk::ErrorCode::generic);
    EXPECT_EQ(brisk::BRISK_getErrorCode(TANS_normalizeCount(norm, 13, c.data(), 20, 35, false)), brisk::ErrorCode::table_log_too_large);
    EXPECT_EQ(TANS_normalizeCount(norm, 0, c.data(), 20, 35, false), 11u);  // 0: the default log
  }
}

TEST(FseEncoder, TwoStateStreamsDecodeThroughTheWeightDecoder) {
  std::mt19937 rng(77);
  for (std::size_t size : {2u, 3u, 4u, 5u, 17u, 100u, 254u, 255u}) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(std::to_string(size) + " symbols, round " + std::to_string(round));
      Bytes symbols(size);
      for (auto& s : symbols) s = static_cast<std::uint8_t>(rng() % 3 == 0 ? rng() % 12 : rng() % 3);
      symbols[0] = 0;
      symbols[1] = 1;
      std::uint32_t counts[13];
      unsigned top = 12;
      FREQ_count(counts, &top, symbols.data(), symbols.size());
      const unsigned log = TANS_optimalTableLog(6, size, top);
      std::int16_t norm[13];
      ASSERT_EQ(TANS_normalizeCount(norm, log, counts, size, top, false), log);
      std::uint8_t coded[512];
      const std::size_t head = TANS_writeNCount(coded, sizeof coded, norm, top, log);
      FseEncodingTable ct;
      ASSERT_EQ(TANS_buildCTable(&ct, norm, top, log), 0u);
      const std::size_t body = TANS_compress_usingCTable(coded + head, sizeof coded - head, symbols.data(), size, &ct);
      ASSERT_GT(body, 0u);
      Bytes out(300);
      alignas(8) std::uint8_t scratch[1024];
      const std::size_t n = TANS_decompress_wksp(out.data(), out.size(), coded, head + body, 6, scratch, sizeof scratch);
      ASSERT_FALSE(is_error(n)) << brisk::BRISK_getErrorName(n);
      out.resize(n);
      EXPECT_EQ(out, symbols);
    }
  }
}

// A literal or match length above 65535 in the middle of a block's
// sequences: the stream writer codes that one sequence apart from the rest.
TEST(EntropyStreams, LongLengthsInsideABlockRoundTrip) {
  const Bytes text = brisk_test::text_like(20000, 31);
  const Bytes more = brisk_test::text_like(20000, 32);
  Bytes long_match = text;
  long_match.insert(long_match.end(), 70000, 'z');
  long_match.insert(long_match.end(), more.begin(), more.end());
  Bytes long_literals = text;
  const Bytes noise = brisk_test::random_bytes(70000, 33);
  long_literals.insert(long_literals.end(), noise.begin(), noise.end());
  long_literals.insert(long_literals.end(), text.begin(), text.end());
  long_literals.insert(long_literals.end(), more.begin(), more.end());
  for (const Bytes* src : {&long_match, &long_literals}) {
    for (int level : {1, -1, 3}) {
      SCOPED_TRACE((src == &long_match ? std::string("long match") : std::string("long literals")) + " at level " +
                   std::to_string(level));
      Bytes frame(brisk::BRISK_compressBound(src->size()));
      const std::size_t n = brisk::BRISK_compress(frame.data(), frame.size(), src->data(), src->size(), level);
      ASSERT_FALSE(brisk::BRISK_isError(n));
      Bytes back(src->size());
      ASSERT_EQ(brisk::BRISK_decompress(back.data(), back.size(), frame.data(), n), src->size());
      EXPECT_EQ(back, *src);
    }
  }
}

// The bit streams are written without room checks while room is surely
// left and with checks near the end of the output. Around a frame's size,
// the capacities below some least one fail (a stream needs the 8 bytes a
// flush stores), none writes past the buffer, and every capacity from the
// least one on gives the same frame.
TEST(EntropyStreams, CapacitiesAroundTheFrameSizeGiveTheFrameOrAnError) {
  struct Case {
    const char* name;
    Bytes data;
  };
  const Case cases[] = {
      {"text, two blocks", brisk_test::text_like(150000, 21)},
      {"records, two blocks", brisk_test::records_like(150000, 22)},
      {"runs between text", brisk_test::runs_and_text(60000, 23)},
  };
  for (const Case& c : cases) {
    for (int level : {1, -1, 3}) {
      SCOPED_TRACE(std::string(c.name) + " at level " + std::to_string(level));
      Bytes full(brisk::BRISK_compressBound(c.data.size()));
      const std::size_t size =
          brisk::BRISK_compress(full.data(), full.size(), c.data.data(), c.data.size(), level);
      ASSERT_FALSE(brisk::BRISK_isError(size));
      full.resize(size);
      std::size_t least = 0;
      for (std::size_t capacity = size - 48; capacity <= size + 16; ++capacity) {
        Bytes out(capacity);  // exact size, so a sanitizer sees any store past it
        const std::size_t n = brisk::BRISK_compress(out.data(), out.size(), c.data.data(), c.data.size(), level);
        if (least == 0 && brisk::BRISK_isError(n)) {
          EXPECT_EQ(brisk::BRISK_getErrorCode(n), brisk::ErrorCode::dst_size_too_small) << capacity;
          continue;
        }
        if (least == 0) least = capacity;
        ASSERT_EQ(n, size) << capacity;
        out.resize(n);
        EXPECT_EQ(out, full) << capacity;
      }
      EXPECT_GE(least, size);
      EXPECT_LE(least, size + 8);
    }
  }
}

// The sequence coder's two builds (with BMI2, which gathers a sequence's
// extra bits in one step while they fit beside the states' bits, and
// without) write the same stream, also where a sequence's extra bits need
// one or two flushes of their own (over 30 and over 56 bits) and where the
// output ends within the last bytes (the checked flushes).
TEST(EntropyStreams, BothSequenceCoderBuildsWriteTheSameStream) {
  struct Case {
    const char* name;
    std::uint32_t max_lit;  // literal lengths, match length bases and offsets drawn below these
    std::uint32_t max_ml;
    std::uint32_t max_offset;
  };
  const Case cases[] = {
      {"short lengths, near offsets", 20, 30, 1000},
      {"extra bits around 30", 300, 300, 1u << 20},
      {"16-bit lengths and 31-bit offsets (over 56 extra bits)", 65535, 65535, 0x7FFFFFF0u},
  };
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<StoredSequence> seqs(3000);
    for (StoredSequence& s : seqs) {
      s.lit_length = static_cast<std::uint16_t>(rng() % (c.max_lit + 1));
      s.ml_base = static_cast<std::uint16_t>(rng() % (c.max_ml + 1));
      // Offsets of every size below the bound, and some repeat codes.
      const std::uint32_t bits = 1 + rng() % (32 - static_cast<unsigned>(std::countl_zero(c.max_offset)));
      const std::uint32_t offset = (1u << (bits - 1)) | (rng() & ((1u << (bits - 1)) - 1));
      s.off_base = rng() % 8 == 0 ? 1 + rng() % 3 : std::min(offset, c.max_offset) + 3;
    }
    Bytes ll(seqs.size()), ml(seqs.size()), of(seqs.size()), lit(1);
    SeqStore store{seqs.data(), seqs.data() + seqs.size(), lit.data(), lit.data(), ll.data(), ml.data(),
                   of.data(), seqs.size(), 1, LongLengthKind::none, 0};
    BlockState prev{};
    BlockState next{};
    block_state_reset(&prev);
    block_state_reset(&next);
    Bytes head(4096);
    const SequenceStatistics stats =
        BRISK_buildSequencesStatistics(&store, seqs.size(), &prev.entropy, &next.entropy, head.data(), head.size(), 1,
                                       CountScratch{});
    ASSERT_FALSE(is_error(stats.size));
    Bytes full(seqs.size() * 16 + 64);
    const std::size_t size = BRISK_encodeSequencesPortable(full.data(), full.size(), &next.entropy, &store);
    ASSERT_FALSE(is_error(size));
    full.resize(size);
    for (std::size_t capacity : {size + 64, size + 12, size + 8, size + 1, size, size - 1, size / 2}) {
      Bytes a(capacity);  // exact size, so a sanitizer sees any store past it
      Bytes b(capacity);
      const std::size_t na = BRISK_encodeSequences(a.data(), a.size(), &next.entropy, &store);
      const std::size_t nb = BRISK_encodeSequencesPortable(b.data(), b.size(), &next.entropy, &store);
      ASSERT_EQ(na, nb) << capacity;
      if (is_error(na)) continue;
      EXPECT_EQ(na, size) << capacity;
      a.resize(na);
      EXPECT_EQ(a, full) << capacity;
    }
  }
}

// The codes and their counts for the first n of `seqs`, with the given
// count scratch.
struct CodedSequences {
  Bytes ll, ml, of;
  std::uint32_t counts[3][kMaxMatchLenCode + 1];
};
CodedSequences count_codes(std::vector<StoredSequence>& seqs, std::size_t n, CountScratch scratch) {
  CodedSequences r{Bytes(n), Bytes(n), Bytes(n), {}};
  Bytes lit(1);
  SeqStore store{seqs.data(), seqs.data() + n, lit.data(), lit.data(), r.ll.data(), r.ml.data(), r.of.data(), n, 1,
                 LongLengthKind::none, 0};
  BRISK_countSequenceCodes(&store, n, r.counts, scratch);
  return r;
}

// Every sequence's three codes are those of the format's baselines, and
// their counts agree, over every 16-bit literal length and match base and
// offsets at every width (a power of two, one above, all ones below the
// next): with room for the paired counts and without, with one byte too
// little, and in blocks whose tails are not a whole number of eight, at
// and below the size where the pairs start.
TEST(EntropyStreams, SequenceCodesAndCountsFollowTheBaselines) {
  const auto base_code = [](const std::vector<std::uint32_t>& bases, std::uint32_t v) {
    return static_cast<unsigned>(std::upper_bound(bases.begin(), bases.end(), v) - bases.begin() - 1);
  };
  std::vector<std::uint32_t> ll_bases = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                         13, 14, 15, 16, 18, 20, 22, 24, 28, 32, 40, 48, 64};
  for (std::uint32_t b = 128; b <= 65536; b *= 2) ll_bases.push_back(b);
  std::vector<std::uint32_t> ml_bases;  // of the match length, base + 3
  for (std::uint32_t b = 3; b <= 34; ++b) ml_bases.push_back(b);
  for (std::uint32_t b : {35, 37, 39, 41, 43, 47, 51, 59, 67, 83, 99}) ml_bases.push_back(b);
  for (std::uint32_t b = 128; b <= 65536; b *= 2) ml_bases.push_back(b + 3);
  std::vector<std::uint32_t> offsets = {1, 2, 3};
  for (unsigned k = 1; k < 32; ++k) {
    offsets.push_back(1u << k);
    offsets.push_back((1u << k) + 1);
    offsets.push_back(static_cast<std::uint32_t>((std::uint64_t{2} << k) - 1));
  }
  std::vector<StoredSequence> seqs(65536 + 5);
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    seqs[i].lit_length = static_cast<std::uint16_t>(i);
    seqs[i].ml_base = static_cast<std::uint16_t>(i * 40503);  // odd: every base once
    seqs[i].off_base = offsets[i % offsets.size()];
  }
  std::vector<std::uint16_t> room(kCountScratchBytes / 2);
  const struct Case {
    std::size_t n;
    CountScratch scratch;
  } cases[] = {
      {seqs.size(), CountScratch{room.data(), kCountScratchBytes}},
      {seqs.size(), CountScratch{}},
      {seqs.size(), CountScratch{room.data(), kCountScratchBytes - 1}},
      {2053, CountScratch{room.data(), kCountScratchBytes}},
      {2047, CountScratch{room.data(), kCountScratchBytes}},
      {1003, CountScratch{room.data(), kCountScratchBytes}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " sequences, scratch " << c.scratch.size);
    std::fill(room.begin(), room.end(), std::uint16_t{0xA5A5});  // what an earlier user left
    const CodedSequences got = count_codes(seqs, c.n, c.scratch);
    std::uint32_t expected[3][kMaxMatchLenCode + 1] = {};
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < c.n; ++i) {
      const unsigned codes[3] = {base_code(ll_bases, seqs[i].lit_length),
                                 static_cast<unsigned>(std::bit_width(seqs[i].off_base) - 1),
                                 base_code(ml_bases, seqs[i].ml_base + 3u)};
      const unsigned coded[3] = {got.ll[i], got.of[i], got.ml[i]};
      for (unsigned k = 0; k < 3; ++k) {
        ++expected[k][codes[k]];
        if (coded[k] != codes[k] && ++wrong <= 5) {
          ADD_FAILURE() << "sequence " << i << " kind " << k << ": code " << coded[k] << ", not " << codes[k];
        }
      }
    }
    EXPECT_EQ(wrong, 0u);
    for (unsigned k = 0; k < 3; ++k) {
      for (unsigned c2 = 0; c2 <= kMaxMatchLenCode; ++c2) {
        EXPECT_EQ(got.counts[k][c2], expected[k][c2]) << "kind " << k << " code " << c2;
      }
    }
  }
}

// The paired counters do not overflow: a 128 KiB block of the most
// sequences it can hold (3-byte matches, no literals), and the most
// sequences the pairs are counted for, all with one pair of length codes
// (and one offset code), count every sequence.
TEST(EntropyStreams, PairedCountsHoldTheLargestBlocks) {
  std::vector<std::uint16_t> room(kCountScratchBytes / 2);
  for (const std::size_t n : {std::size_t{131072 / 3}, std::size_t{(1u << 17) - 1}}) {
    SCOPED_TRACE(n);
    std::vector<StoredSequence> seqs(n, StoredSequence{1, 0, 0});
    const CodedSequences got = count_codes(seqs, n, CountScratch{room.data(), kCountScratchBytes});
    EXPECT_EQ(got.counts[0][0], n);
    EXPECT_EQ(got.counts[1][0], n);
    EXPECT_EQ(got.counts[2][0], n);
    EXPECT_EQ(std::accumulate(std::begin(got.counts[0]), std::end(got.counts[0]), std::uint64_t{0}), n);
    EXPECT_EQ(std::accumulate(std::begin(got.counts[2]), std::end(got.counts[2]), std::uint64_t{0}), n);
  }
}

}  // namespace
