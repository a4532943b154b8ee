// Table descriptions, the backward bit reader and the predefined tables,
// checked against the format's listings and worked examples.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "decode/context.h"
#include "decode_helpers.h"
#include "frame_writer.h"

namespace {

using namespace brisk;
using namespace brisk::detail;
using brisk_test::Bytes;
using brisk_test::hex;
using brisk_test::cat;
using brisk_test::huffman_from_weights;
using brisk_test::huffman_raw_description;
using brisk_test::HuffmanCode;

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

// The reader takes its bits from wide loads while bytes remain and bit by bit
// near the end: a description reads the same whether it ends its buffer or
// set bits follow it.
TEST(ReadNCount, SameCountsWithOrWithoutBytesAfter) {
  const std::vector<std::vector<int>> cases = {
      {18, 0, 0, 0, 0, 13, -1},
      {100, 1, -1, 0, 0, 0, 0, 0, 0, 3, 50, 200, 7, 1, -1, 100, 0, 48},
      {1 << 14, 1 << 14},
  };
  const unsigned logs[] = {5, 9, 15};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes d = brisk_test::fse_description(cases[i], static_cast<int>(logs[i]));
    for (std::size_t after = 0; after <= 4; ++after) {
      Bytes in = d;
      in.insert(in.end(), after, 0xFF);
      std::int16_t counts[256];
      unsigned max = 255;
      unsigned log = 0;
      ASSERT_EQ(TANS_readNCount(counts, &max, &log, in.data(), in.size()), d.size()) << after;
      EXPECT_EQ(log, logs[i]);
      ASSERT_EQ(max + 1, cases[i].size());
      for (std::size_t s = 0; s < cases[i].size(); ++s) EXPECT_EQ(counts[s], cases[i][s]) << s;
    }
  }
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

// A read that starts at the stream's start, or below it, gives zeros: the
// window still holds the stream's first bytes (all ones here), which must
// not come back. A read that starts above the start and runs past it gets
// the bits left, then zeros.
TEST(BitReader, ReadsAtAndBelowTheStartGiveZeros) {
  for (std::size_t size = 1; size <= 12; ++size) {
    SCOPED_TRACE("stream of " + std::to_string(size) + " bytes");
    const Bytes ones(size, 0xFF);
    BitReader r{};
    ASSERT_EQ(bit_reader_init(&r, ones.data(), ones.size()), size);
    std::size_t left = 8 * size - 1;  // below the end mark
    while (left > 3) {
      const unsigned n = static_cast<unsigned>(std::min<std::size_t>(left - 3, 25));
      EXPECT_EQ(bit_read(&r, n), (std::uint64_t{1} << n) - 1);
      left -= n;
      bit_reload(&r);
    }
    ASSERT_EQ(left, 3u);
    EXPECT_EQ(bit_look(&r, 8), 0xE0u);  // three ones, then five zeros
    EXPECT_EQ(bit_look_fast(&r, 8), 0xE0u);
    EXPECT_EQ(bit_read(&r, 3), 7u);
    EXPECT_EQ(bit_reload(&r), BitReaderStatus::all_consumed);
    EXPECT_TRUE(bit_finished(&r));
    for (unsigned n : {1u, 2u, 8u, 11u, 25u, 56u}) {
      EXPECT_EQ(bit_look(&r, n), 0u) << n;
      EXPECT_EQ(bit_look_fast(&r, n), 0u) << n;
    }
    EXPECT_EQ(bit_read(&r, 5), 0u);  // starts at the start
    EXPECT_EQ(bit_look(&r, 11), 0u);  // starts below it
    EXPECT_EQ(bit_look_fast(&r, 11), 0u);
    EXPECT_EQ(bit_reload(&r), BitReaderStatus::overrun);
  }
}

// The sequence loop reads its fields without the start test: a read that
// starts at or below its stream's start can only come from a stream with
// too few bits, and such a stream is refused at its end whatever the read
// returned. Twenty sequences in RLE_Mode read 2 offset bits, 1 match
// length bit and 2 literal length bits each (105 bits, so the window then
// holds the stream's first bytes); the stream is cut so the last reads
// start at its start or run past it.
TEST(BitReader, SequenceReadsPastTheStartAreRefused) {
  using namespace brisk_test;
  const auto frame_of = [](int cut) {
    Bytes lits;
    for (int i = 0; i < 20 * 27; ++i) lits.push_back(static_cast<std::uint8_t>('a' + i % 26));
    BackwardBits bits;
    for (int i = 0; i < 20; ++i) {
      const bool last = i == 19;
      if (last && cut == 3) break;  // the whole last sequence missing
      bits.add(3, 2);  // offset value 7: distance 4
      bits.add(1, 1);  // match length 36
      if (last && cut == 1) {
        bits.add(1, 1);  // one of the two literal length bits
      } else if (!(last && cut == 2)) {
        bits.add(3, 2);  // literal length 27
      }
    }
    Bytes section = sequences_count(20);
    section.push_back(0x54);  // RLE_Mode for the three kinds
    section.insert(section.end(), {20, 2, 32});
    const Bytes stream = bits.finish();
    section.insert(section.end(), stream.begin(), stream.end());
    Bytes content;
    std::size_t lit = 0;
    for (int i = 0; i < 20; ++i) {
      content.insert(content.end(), lits.begin() + static_cast<std::ptrdiff_t>(lit),
                     lits.begin() + static_cast<std::ptrdiff_t>(lit + 27));
      lit += 27;
      for (int k = 0; k < 36; ++k) content.push_back(content[content.size() - 4]);
    }
    FrameOptions o;
    o.content_size = content.size();
    return std::pair{cat({frame_header(o), compressed_block(cat({raw_literals(lits), section}), true)}), content};
  };
  const auto [whole, content] = frame_of(0);
  EXPECT_EQ(decode_one_shot(whole), (Outcome{true, content, ErrorCode::no_error}));
  for (int cut = 1; cut <= 3; ++cut) {
    SCOPED_TRACE("cut " + std::to_string(cut));
    const Bytes frame = frame_of(cut).first;
    const Outcome one = decode_one_shot(frame);
    EXPECT_FALSE(one.ok);
    EXPECT_EQ(one.error, ErrorCode::data_corruption);
    std::mt19937 rng(cut);
    EXPECT_EQ(decode_streaming(frame, std::nullopt, rng, 64), one);
  }
}

// ---- Huffman streams ---------------------------------------------------------

// Listed weights whose implied last weight completes the code: two weight-1
// symbols, `extra` random weights up to `top`, then what closes the gap.
std::vector<int> make_weights(std::mt19937& rng, int extra, int top, int max_log) {
  std::vector<int> w = {1, 1};
  int total = 2;
  for (int i = 0; i < extra; ++i) {
    const int x = 1 + static_cast<int>(rng() % top);
    if (total + (1 << (x - 1)) >= (1 << max_log)) continue;
    w.push_back(x);
    total += 1 << (x - 1);
  }
  const int m = 32 - std::countl_zero(static_cast<unsigned>(total));
  int gap = (1 << m) - total;
  while ((gap & (gap - 1)) != 0) {
    const int low = gap & -gap;
    w.push_back(std::countr_zero(static_cast<unsigned>(low)) + 1);
    gap -= low;
  }
  return w;
}

struct HufFixture {
  std::string name;
  std::vector<int> weights;
  brisk_test::HuffmanCode code;
  Bytes description;
  std::vector<std::uint8_t> symbols;  // those with a code, the shortest first
};

std::vector<HufFixture> huffman_fixtures() {
  std::mt19937 rng(20107);
  std::vector<HufFixture> out;
  const struct {
    const char* name;
    int extra, top, max_log;
  } kinds[] = {{"few symbols, widened", 6, 3, 7}, {"skewed, log 11", 40, 10, 11}, {"wide alphabet", 110, 4, 11}};
  for (const auto& k : kinds) {
    HufFixture f;
    f.name = k.name;
    f.weights = make_weights(rng, k.extra, k.top, k.max_log);
    f.code = brisk_test::huffman_from_weights(f.weights);
    f.description = brisk_test::huffman_raw_description(f.weights);
    for (int len = 1; len <= 12; ++len) {
      for (int s = 0; s < 256; ++s) {
        if (f.code.length[s] == len) f.symbols.push_back(static_cast<std::uint8_t>(s));
      }
    }
    out.push_back(f);
  }
  return out;
}

Bytes random_literals(std::mt19937& rng, const HufFixture& f, std::size_t n) {
  Bytes b(n);
  // Short codes more often, as in real literals.
  for (auto& x : b) x = f.symbols[std::min<std::size_t>(rng() % f.symbols.size(), rng() % f.symbols.size())];
  return b;
}

// Jump table and four streams; `spare_in` >= 0 appends one more literal to
// that stream, which a decoder must not accept as unread bits.
Bytes four_streams(const HufFixture& f, const Bytes& lits, int spare_in = -1) {
  const std::size_t r = lits.size();
  const std::size_t q = (r + 3) / 4;
  Bytes parts[4];
  for (int i = 0; i < 4; ++i) {
    const std::size_t from = std::min(r, q * i);
    const std::size_t to = i == 3 ? r : std::min(r, q * (i + 1));
    Bytes seg(lits.begin() + static_cast<std::ptrdiff_t>(from), lits.begin() + static_cast<std::ptrdiff_t>(to));
    if (i == spare_in) seg.push_back(f.symbols.front());
    parts[i] = brisk_test::huffman_stream(f.code, seg.data(), seg.size());
  }
  Bytes out;
  for (int i = 0; i < 3; ++i) brisk_test::put_le(out, parts[i].size(), 2);
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<std::uint32_t> huffman_table(const Bytes& description, bool twin) {
  std::vector<std::uint32_t> t(kHufTableWords);
  t[0] = kHufTableFreshDescriptor;
  alignas(8) std::uint8_t ws[kHufWorkspaceSize];
  const std::size_t r = twin ? HUFFMAN_readDTableX2_wksp(t.data(), description.data(), description.size(), ws,
                                                         sizeof ws, 0)
                             : HUFFMAN_readDTableX1_wksp(t.data(), description.data(), description.size(), ws,
                                                         sizeof ws, 0);
  EXPECT_EQ(r, description.size());
  return t;
}

constexpr int kLoops[] = {0, huf_disable_fast};

// Every table kind and loop gives the literals back, into a buffer of exactly
// their size (so a write past the end shows under the address checker).
TEST(Huffman, AllDecodersRegenerateTheLiterals) {
  std::mt19937 rng(7);
  for (const HufFixture& f : huffman_fixtures()) {
    for (const bool twin : {false, true}) {
      const auto table = huffman_table(f.description, twin);
      EXPECT_EQ(huf_descriptor(table.data()).table_log, 11u);
      for (const std::size_t n : {1, 2, 3, 6, 7, 9, 37, 64, 100, 1000, 4095, 65536, 131072}) {
        SCOPED_TRACE(testing::Message() << f.name << (twin ? " double" : " single") << " size " << n);
        const Bytes lits = random_literals(rng, f, n);
        const Bytes one = brisk_test::huffman_stream(f.code, lits.data(), lits.size());
        Bytes out(n);
        EXPECT_EQ(HUFFMAN_decompress1X_usingDTable(out.data(), n, one.data(), one.size(), table.data()), n);
        EXPECT_EQ(out, lits);
        if (n < 6) continue;
        const Bytes four = four_streams(f, lits);
        for (const int flags : kLoops) {
          std::fill(out.begin(), out.end(), 0);
          EXPECT_EQ(HUFFMAN_decompress4X_usingDTable(out.data(), n, four.data(), four.size(), table.data(), flags), n)
              << flags;
          EXPECT_EQ(out, lits) << flags;
        }
      }
    }
  }
}

TEST(Huffman, EveryStreamMustEndExactly) {
  std::mt19937 rng(8);
  for (const HufFixture& f : huffman_fixtures()) {
    for (const bool twin : {false, true}) {
      const auto table = huffman_table(f.description, twin);
      for (const std::size_t n : {6, 100, 4096, 50000}) {
        Bytes lits = random_literals(rng, f, n);
        // The last literal of each segment takes a short code, so that with a
        // double-symbol table it and the spare one share a cell.
        const std::size_t q = (n + 3) / 4;
        for (std::size_t i = 1; i <= 4; ++i) lits[std::min(n, q * i) - 1] = f.symbols.front();
        Bytes out(n);
        for (int k = 0; k < 4; ++k) {
          const Bytes four = four_streams(f, lits, k);
          for (const int flags : kLoops) {
            SCOPED_TRACE(testing::Message() << f.name << (twin ? " double" : " single") << " size " << n
                                            << " stream " << k << " flags " << flags);
            EXPECT_EQ(code_of(HUFFMAN_decompress4X_usingDTable(out.data(), n, four.data(), four.size(), table.data(),
                                                               flags)),
                      ErrorCode::data_corruption);
          }
        }
        Bytes longer = lits;
        longer.push_back(f.symbols.front());
        const Bytes one = brisk_test::huffman_stream(f.code, longer.data(), longer.size());
        EXPECT_EQ(code_of(HUFFMAN_decompress1X_usingDTable(out.data(), n, one.data(), one.size(), table.data())),
                  ErrorCode::data_corruption)
            << f.name << " size " << n;
      }
    }
  }
}

TEST(Huffman, FourStreamFraming) {
  const HufFixture f = huffman_fixtures()[0];
  struct Case {
    const char* name;
    Bytes payload;
    std::size_t regenerated;
    ErrorCode error;
  };
  std::mt19937 rng(9);
  const Bytes six = random_literals(rng, f, 6);
  Bytes big = four_streams(f, random_literals(rng, f, 4000));
  Bytes jump_too_far = big;
  jump_too_far[4] = 0xFF;
  jump_too_far[5] = 0xFF;
  Bytes long_streams = four_streams(f, random_literals(rng, f, 400));
  const Case cases[] = {
      {"9 bytes", Bytes(9, 0x80), 100, ErrorCode::data_corruption},
      {"regenerated 5", four_streams(f, random_literals(rng, f, 5)), 5, ErrorCode::data_corruption},
      {"regenerated 6: segments 2 2 2 0", four_streams(f, six), 6, ErrorCode::no_error},
      {"jump table beyond the input", jump_too_far, 4000, ErrorCode::data_corruption},
      {"one stream cut short", Bytes(big.begin(), big.end() - 1), 4000, ErrorCode::data_corruption},
      {"empty fourth stream", Bytes(long_streams.begin(), long_streams.end() - 1), 400, ErrorCode::no_error},
  };
  for (const bool twin : {false, true}) {
    const auto table = huffman_table(f.description, twin);
    for (const Case& c : cases) {
      for (const int flags : kLoops) {
        SCOPED_TRACE(testing::Message() << c.name << (twin ? " double" : " single") << " flags " << flags);
        Bytes out(c.regenerated);
        const std::size_t r =
            HUFFMAN_decompress4X_usingDTable(out.data(), out.size(), c.payload.data(), c.payload.size(), table.data(),
                                             flags);
        if (c.error == ErrorCode::no_error && std::string(c.name).starts_with("empty")) {
          EXPECT_TRUE(BRISK_isError(r));  // the cut removed the fourth stream's end mark
        } else {
          EXPECT_EQ(code_of(r), c.error);
        }
      }
    }
  }
}

TEST(Huffman, TableKindChoiceAndReaders) {
  const struct {
    std::size_t regenerated, compressed;
    unsigned kind;
  } choices[] = {{4096, 1000, 1}, {1024, 512, 0}, {131072, 65536, 1}, {200, 100, 0}, {255, 1, 0},
                 {1000, 1000, 0}, {5000, 6000, 0}, {65536, 20000, 1}};
  for (const auto& c : choices) {
    EXPECT_EQ(HUFFMAN_selectDecoder(c.regenerated, c.compressed), c.kind) << c.regenerated << " " << c.compressed;
  }
  // The four-stream reader builds the chosen kind and decodes with it.
  std::mt19937 rng(10);
  const HufFixture f = huffman_fixtures()[1];
  for (const std::size_t n : {300, 4096, 100000}) {
    const Bytes lits = random_literals(rng, f, n);
    const Bytes src = cat({f.description, four_streams(f, lits)});
    std::vector<std::uint32_t> t(kHufTableWords);
    t[0] = kHufTableFreshDescriptor;
    alignas(8) std::uint8_t ws[kHufWorkspaceSize];
    Bytes out(n);
    EXPECT_EQ(HUFFMAN_decompress4X_readTable_wksp(t.data(), out.data(), n, src.data(), src.size(), ws, sizeof ws, 0),
              n);
    EXPECT_EQ(out, lits);
    EXPECT_EQ(huf_descriptor(t.data()).table_type, HUFFMAN_selectDecoder(n, src.size()));
  }

  // Reader limits: the double-symbol reader's workspace and capacity, and a
  // code of log 12 (beyond the fast loop) kept at 12 by both.
  std::vector<std::uint32_t> t(kHufTableWords);
  t[0] = kHufTableFreshDescriptor;
  alignas(8) std::uint8_t ws[kHufWorkspaceSize];
  const Bytes d = f.description;
  EXPECT_EQ(code_of(HUFFMAN_readDTableX2_wksp(t.data(), d.data(), d.size(), ws, 2123, 0)), ErrorCode::generic);
  EXPECT_EQ(code_of(HUFFMAN_readDTableX1_wksp(t.data(), d.data(), d.size(), ws, 1491, 0)),
            ErrorCode::table_log_too_large);
  EXPECT_EQ(t[0], kHufTableFreshDescriptor);  // failures leave the table as it was
  std::vector<std::uint32_t> big(1 + (1u << 13));
  big[0] = 13u * 0x1000001u;
  EXPECT_EQ(code_of(HUFFMAN_readDTableX2_wksp(big.data(), d.data(), d.size(), ws, sizeof ws, 0)),
            ErrorCode::table_log_too_large);
  std::vector<int> w12 = {1, 1};
  for (int x = 2; x <= 11; ++x) w12.push_back(x);  // 2 + 2 + ... + 1024 = 2048 - 2 + 2: log 12
  const HuffmanCode c12 = huffman_from_weights(w12);
  ASSERT_EQ(c12.max_bits, 12);
  const Bytes d12 = huffman_raw_description(w12);
  for (const bool twin : {false, true}) {
    const auto t12 = huffman_table(d12, twin);
    EXPECT_EQ(huf_descriptor(t12.data()).table_log, 12u);
    Bytes lits(3000);
    for (std::size_t i = 0; i < lits.size(); ++i) lits[i] = static_cast<std::uint8_t>(i % 13);
    HufFixture f12{"log 12", w12, c12, d12, {}};
    f12.symbols = {12};
    const Bytes four = four_streams(f12, lits);
    Bytes out(lits.size());
    EXPECT_EQ(HUFFMAN_decompress4X_usingDTable(out.data(), out.size(), four.data(), four.size(), t12.data(), 0),
              lits.size());
    EXPECT_EQ(out, lits);
  }
}

// The symbol whose code leads the `bits`-bit value v, and its code length
// (0 when no code of at most `bits` bits does).
std::pair<int, int> leading_code(const HuffmanCode& c, std::uint32_t v, int bits) {
  for (int s = 0; s < 256; ++s) {
    const int len = c.length[static_cast<std::size_t>(s)];
    if (len > 0 && len <= bits && (v >> (bits - len)) == c.code[static_cast<std::size_t>(s)]) return {s, len};
  }
  return {0, 0};
}

// Every cell of both table kinds, against the prefix code itself: the
// leading symbol and its length, and for double-symbol cells the second
// symbol whenever its whole code fits in the bits after the first.
TEST(Huffman, TableCellsFollowTheCode) {
  std::vector<HufFixture> fixtures = huffman_fixtures();
  std::vector<int> w12 = {1, 1};
  for (int x = 2; x <= 11; ++x) w12.push_back(x);
  fixtures.push_back({"log 12", w12, huffman_from_weights(w12), huffman_raw_description(w12), {}});
  std::vector<int> two = {1};
  fixtures.push_back({"two symbols", two, huffman_from_weights(two), huffman_raw_description(two), {}});
  for (const HufFixture& f : fixtures) {
    for (const bool twin : {false, true}) {
      SCOPED_TRACE(testing::Message() << f.name << (twin ? " double" : " single"));
      const auto table = huffman_table(f.description, twin);
      const HufDescriptor d = huf_descriptor(table.data());
      ASSERT_EQ(d.table_type, twin ? 1u : 0u);
      const int bits = d.table_log;
      const std::uint32_t mask = (1u << bits) - 1;
      int wrong = 0;
      for (std::uint32_t i = 0; i <= mask && wrong < 5; ++i) {
        const auto [s1, c1] = leading_code(f.code, i, bits);
        std::uint32_t want = 0;
        std::uint32_t got = 0;
        if (!twin) {
          want = static_cast<std::uint32_t>(c1 | (s1 << 8));
          std::uint16_t cell;
          std::memcpy(&cell, reinterpret_cast<const std::uint8_t*>(table.data() + 1) + 2 * i, 2);
          got = cell;
        } else {
          const auto [s2, c2] = leading_code(f.code, i & (mask >> c1), bits - c1);
          want = c2 == 0 ? static_cast<std::uint32_t>(s1 | (c1 << 16) | (1 << 24))
                         : static_cast<std::uint32_t>(s1 | (s2 << 8) | ((c1 + c2) << 16) | (2 << 24));
          got = table[1 + i];
        }
        if (got != want) {
          ++wrong;
          ADD_FAILURE() << "cell " << i << ": " << std::hex << got << " instead of " << want;
        }
      }
    }
  }
}

// A single-symbol table whose cells fill its capacity to the last word: the
// fill stores several cells at once, and must stay inside the table at its
// end (the word after it is a sentinel) while every cell follows the code.
// 64 symbols of 6 bits, in tables of 6 and (widened) 7 bits.
TEST(Huffman, SingleSymbolTableEndsAtItsCapacity) {
  const std::vector<int> flat(63, 1);
  const HuffmanCode code = huffman_from_weights(flat);
  const Bytes description = huffman_raw_description(flat);
  for (const unsigned max_log : {5u, 6u}) {
    SCOPED_TRACE(max_log);
    constexpr std::uint32_t kSentinel = 0xA5A5A5A5;
    std::vector<std::uint32_t> t((std::size_t{1} << max_log) + 2, kSentinel);
    t[0] = max_log * 0x1000001u;
    alignas(8) std::uint8_t ws[kHufWorkspaceSize];
    ASSERT_EQ(HUFFMAN_readDTableX1_wksp(t.data(), description.data(), description.size(), ws, sizeof ws, 0),
              description.size());
    EXPECT_EQ(t.back(), kSentinel);
    const unsigned bits = huf_descriptor(t.data()).table_log;
    ASSERT_EQ(bits, max_log + 1);
    for (std::uint32_t i = 0; i < (1u << bits); ++i) {
      const auto [symbol, length] = leading_code(code, i, static_cast<int>(bits));
      std::uint16_t cell;
      std::memcpy(&cell, reinterpret_cast<const std::uint8_t*>(t.data() + 1) + 2 * i, 2);
      ASSERT_EQ(cell, length | (symbol << 8)) << "cell " << i;
    }
  }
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
    EXPECT_EQ(static_cast<int>(state) + t.cells[state].next_delta, static_cast<int>(bl));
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

namespace {

// The survey that sends blocks with many far offsets to the prefetching
// sequence decoder.
TEST(OffsetSurvey, ShareOfFarOffsetsOnA256CellScale) {
  SeqTable rle{};
  rle.table_log = 0;
  rle.cells[0] = SeqCell{0, 25, 0, kOffsetBaseValues[25]};
  SeqTable near{};
  near.table_log = 0;
  near.cells[0] = SeqCell{0, 22, 0, kOffsetBaseValues[22]};
  const struct {
    const char* name;
    const SeqTable* table;
    int nb_seq;
    std::uint32_t share, max_extra;
  } cases[] = {
      {"no sequences", &predefined_of_table(), 0, 0, 0},
      // Codes 23 to 28 hold 6 of the 32 cells.
      {"predefined offsets", &predefined_of_table(), 10, 48, 28},
      {"one far code", &rle, 1, 256, 25},
      {"22 extra bits are not far", &near, 9, 0, 22},
  };
  for (const auto& c : cases) {
    const OffsetInfo info = BRISK_getOffsetInfo(c.table, c.nb_seq);
    EXPECT_EQ(info.long_offset_share, c.share) << c.name;
    EXPECT_EQ(info.max_extra_bits, c.max_extra) << c.name;
  }
}

}  // namespace

namespace {

// A Huffman literal section that promises one literal more than its
// streams hold: the extra read starts at a stream's start, where the bit
// window still holds the stream's first bytes (ones here). Whatever that
// read returns, every decoding path refuses the section as corrupted. One
// stream and four, small sections and sections large enough for the
// four-stream fast loop.
TEST(BitReader, LiteralsPromisedBeyondTheStreamsAreRefusedOnEveryPath) {
  using namespace brisk_test;
  // Codes 0->1, 1->01, 2->001, 4->0000, 5->0001.
  const std::vector<int> w = {4, 3, 2, 0, 1};
  const HuffmanCode code = huffman_from_weights(w);
  const Bytes desc = huffman_raw_description(w);
  std::mt19937 rng(77);
  for (const int streams : {1, 4}) {
    for (const std::size_t size : {std::size_t{40}, std::size_t{600}, std::size_t{5000}, std::size_t{60000}}) {
      if (streams == 1 && size > 1000) continue;  // one stream holds at most 1023 literals
      SCOPED_TRACE(std::to_string(streams) + " streams, " + std::to_string(size) + " literals");
      Bytes lits;
      // Each stream's last literals (the first coded) are 0s, whose one-bit
      // codes fill the stream's first bytes with ones.
      for (std::size_t i = 0; i < size; ++i) lits.push_back(static_cast<std::uint8_t>("\0\1\2\4\5"[rng() % 5]));
      for (std::size_t i = size - std::min<std::size_t>(size, 40); i < size; ++i) lits[i] = 0;
      if (streams == 4) {
        const std::size_t q = (size + 3) / 4;
        for (int s = 0; s < 4; ++s) {
          for (std::size_t i = q * s + q - std::min<std::size_t>(q, 12); i < std::min(size, q * (s + 1)); ++i) lits[i] = 0;
        }
      }
      Bytes section = huffman_literals(code, desc, lits, streams);
      // One literal more in the header's regenerated size (at bit 4).
      const int format = (section[0] >> 2) & 3;
      const int hbytes = format <= 1 ? 3 : format == 2 ? 4 : 5;
      std::uint64_t h = 0;
      for (int i = 0; i < hbytes; ++i) h |= std::uint64_t{section[i]} << (8 * i);
      h += 1u << 4;
      for (int i = 0; i < hbytes; ++i) section[i] = static_cast<std::uint8_t>(h >> (8 * i));
      FrameOptions fo;
      fo.content_size = size + 1;
      const Bytes frame = cat({frame_header(fo), compressed_block(cat({section, sequences_count(0)}), true)});
      const Outcome one = decode_one_shot(frame);
      EXPECT_FALSE(one.ok);
      EXPECT_EQ(one.error, ErrorCode::data_corruption) << describe(one);
      std::mt19937 chunks(5);
      EXPECT_EQ(decode_streaming(frame, std::nullopt, chunks, 700), one);
      EXPECT_EQ(decode_bufferless(frame), one);
    }
  }
}

}  // namespace
