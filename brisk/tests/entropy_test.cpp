// Table descriptions, the backward bit reader and the predefined tables,
// checked against the format's listings and worked examples.
#include <gtest/gtest.h>

#include <sstream>

#include "decode/context.h"
#include "frame_writer.h"

namespace {

using namespace brisk;
using namespace brisk::detail;
using brisk_test::Bytes;
using brisk_test::hex;

ErrorCode code_of(std::size_t r) { return BRISK_getErrorCode(r); }

TEST(ReadNCount, WorkedExampleLimitsAndShortSources) {
  std::int16_t counts[256];
  unsigned max = 35;
  unsigned log = 0;
  const Bytes d = hex("30 63 1C");
  EXPECT_EQ(TANS_readNCount(counts, &max, &log, d.data(), d.size()), 3u);
  EXPECT_EQ(log, 5u);
  EXPECT_EQ(max, 6u);
  const std::int16_t want[7] = {18, 0, 0, 0, 0, 13, -1};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(counts[i], want[i]) << i;
  max = 35;
  EXPECT_EQ(code_of(TANS_readNCount(counts, &max, &log, d.data(), 2)), ErrorCode::data_corruption);

  const Bytes log15 = brisk_test::fse_description({32768}, 15);
  max = 255;
  EXPECT_EQ(TANS_readNCount(counts, &max, &log, log15.data(), log15.size()), log15.size());
  EXPECT_EQ(log, 15u);
  Bytes log16 = log15;
  log16[0] = static_cast<std::uint8_t>((log16[0] & 0xF0) | 11);
  EXPECT_EQ(code_of(TANS_readNCount(counts, &max, &log, log16.data(), log16.size())), ErrorCode::table_log_too_large);
  // Counts that stop short of the table's points.
  max = 3;
  EXPECT_EQ(code_of(TANS_readNCount(counts, &max, &log, d.data(), d.size())), ErrorCode::data_corruption);
}

TEST(ReadStats, HuffmanTreeDescriptions) {
  std::uint8_t w[256];
  std::uint32_t rank[13];
  std::uint32_t n = 0;
  std::uint32_t log = 0;
  struct Case {
    const char* name;
    Bytes desc;
    ErrorCode error;
    std::uint32_t symbols;
    std::uint32_t table_log;
  };
  Bytes fse_weights = brisk_test::fse_description({8, 8, 8, 8, 8, 8, 8, 0, 0, 0, 0, 0, 8}, 6);
  fse_weights.insert(fse_weights.begin(), static_cast<std::uint8_t>(fse_weights.size() + 1));
  fse_weights.push_back(0x81);
  const Case cases[] = {
      {"format example", hex("84 43 20 10"), ErrorCode::no_error, 6, 4},
      {"one raw weight", hex("80 10"), ErrorCode::no_error, 2, 1},
      {"two weights of 1", hex("81 11"), ErrorCode::no_error, 3, 2},
      {"single weight 2: no weight-1 symbol", hex("80 20"), ErrorCode::data_corruption, 0, 0},
      {"gap not a power of two", hex("82 22 10"), ErrorCode::data_corruption, 0, 0},
      {"weight above 12", hex("81 D0"), ErrorCode::data_corruption, 0, 0},
      {"raw weights beyond the source", hex("FF 11 11"), ErrorCode::src_size_wrong, 0, 0},
      {"empty", Bytes{}, ErrorCode::src_size_wrong, 0, 0},
      {"FSE weights listing symbol 12 at log 6", fse_weights, ErrorCode::table_log_too_large, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t r = HUFFMAN_readStats(w, sizeof w, rank, &n, &log, c.desc.data(), c.desc.size());
    EXPECT_EQ(code_of(r), c.error);
    if (c.error == ErrorCode::no_error) {
      EXPECT_EQ(r, c.desc.size());
      EXPECT_EQ(n, c.symbols);
      EXPECT_EQ(log, c.table_log);
    }
  }
  Bytes max_raw(65, 0x11);
  max_raw[0] = 255;  // 128 weights of 1
  EXPECT_EQ(HUFFMAN_readStats(w, sizeof w, rank, &n, &log, max_raw.data(), max_raw.size()), 65u);
  EXPECT_EQ(n, 129u);
}

TEST(BitReader, OpeningAndOverrun) {
  BitReader r;
  const Bytes eight = hex("00 00 00 00 00 00 00 01");
  EXPECT_EQ(bit_reader_init(&r, eight.data(), eight.size()), 8u);
  EXPECT_EQ(r.bits_used, 8u);
  const Bytes high = hex("00 00 00 00 00 00 00 80");
  bit_reader_init(&r, high.data(), high.size());
  EXPECT_EQ(r.bits_used, 1u);
  const Bytes two = hex("00 80");
  bit_reader_init(&r, two.data(), two.size());
  EXPECT_EQ(r.bits_used, 49u);
  EXPECT_EQ(code_of(bit_reader_init(&r, two.data(), 0)), ErrorCode::src_size_wrong);
  const Bytes no_mark_long = hex("01 00 00 00 00 00 00 00");
  EXPECT_EQ(code_of(bit_reader_init(&r, no_mark_long.data(), 8)), ErrorCode::generic);
  const Bytes no_mark_short = hex("01 00");
  EXPECT_EQ(code_of(bit_reader_init(&r, no_mark_short.data(), 2)), ErrorCode::data_corruption);
  const Bytes ff = hex("FF FF");
  bit_reader_init(&r, ff.data(), ff.size());
  bit_read(&r, 15);
  EXPECT_EQ(bit_reload(&r), BitReaderStatus::all_consumed);
  bit_read(&r, 3);
  EXPECT_EQ(bit_reload(&r), BitReaderStatus::overrun);
  EXPECT_EQ(bit_read(&r, 20), 0u);
}

// "symbol/bits/baseline" cells as the format lists them.
void expect_table(const SeqTable& t, const std::uint32_t* base, const char* listing) {
  std::istringstream in(listing);
  std::string cell;
  unsigned state = 0;
  while (in >> cell) {
    unsigned s, b, bl;
    ASSERT_EQ(std::sscanf(cell.c_str(), "%u/%u/%u", &s, &b, &bl), 3);
    SCOPED_TRACE(state);
    EXPECT_EQ(t.cells[state].base_value, base[s]);
    EXPECT_EQ(t.cells[state].bit_count, b);
    EXPECT_EQ(t.cells[state].state_base, bl);
    ++state;
  }
  EXPECT_EQ(state, 1u << t.table_log);
}

TEST(PredefinedTables, MatchTheFormatListing) {
  expect_table(predefined_ll_table(), kLitLenBaseValues,
               "0/4/0 0/4/16 1/5/32 3/5/0 4/5/0 6/5/0 7/5/0 9/5/0 10/5/0 12/5/0 14/6/0 16/5/0 18/5/0 19/5/0 21/5/0 "
               "22/5/0 24/5/0 25/5/32 26/5/0 27/6/0 29/6/0 31/6/0 0/4/32 1/4/0 2/5/0 4/5/32 5/5/0 7/5/32 8/5/0 "
               "10/5/32 11/5/0 13/6/0 16/5/32 17/5/0 19/5/32 20/5/0 22/5/32 23/5/0 25/4/0 25/4/16 26/5/32 28/6/0 "
               "30/6/0 0/4/48 1/4/16 2/5/32 3/5/32 5/5/32 6/5/32 8/5/32 9/5/32 11/5/32 12/5/32 15/6/0 17/5/32 "
               "18/5/32 20/5/32 21/5/32 23/5/32 24/5/32 35/6/0 34/6/0 33/6/0 32/6/0");
  expect_table(predefined_of_table(), kOffsetBaseValues,
               "0/5/0 6/4/0 9/5/0 15/5/0 21/5/0 3/5/0 7/4/0 12/5/0 18/5/0 23/5/0 5/5/0 8/4/0 14/5/0 20/5/0 2/5/0 "
               "7/4/16 11/5/0 17/5/0 22/5/0 4/5/0 8/4/16 13/5/0 19/5/0 1/5/0 6/4/16 10/5/0 16/5/0 28/5/0 27/5/0 "
               "26/5/0 25/5/0 24/5/0");
  expect_table(predefined_ml_table(), kMatchLenBaseValues,
               "0/6/0 1/4/0 2/5/32 3/5/0 5/5/0 6/5/0 8/5/0 10/6/0 13/6/0 16/6/0 19/6/0 22/6/0 25/6/0 28/6/0 31/6/0 "
               "33/6/0 35/6/0 37/6/0 39/6/0 41/6/0 43/6/0 45/6/0 1/4/16 2/4/0 3/5/32 4/5/0 6/5/32 7/5/0 9/6/0 "
               "12/6/0 15/6/0 18/6/0 21/6/0 24/6/0 27/6/0 30/6/0 32/6/0 34/6/0 36/6/0 38/6/0 40/6/0 42/6/0 44/6/0 "
               "1/4/32 1/4/48 2/4/16 4/5/32 5/5/32 7/5/32 8/5/32 11/6/0 14/6/0 17/6/0 20/6/0 23/6/0 26/6/0 29/6/0 "
               "52/6/0 51/6/0 50/6/0 49/6/0 48/6/0 47/6/0 46/6/0");
}

}  // namespace
