/*
 * Checks the codec factory: which type numbers yield a codec, which options and levels are refused
 * and with what message, and how data is matched to a codec by its leading bytes. Refusals are
 * read through messageOf, which turns the expected exception into its text. The later tests feed
 * data packed by single codecs to the automatic one, and set an output limit to check how
 * oversized or trailing data is turned down.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "drosk/compression/CodecFactory.h"
#include "drosk/compression/Zlib.h"

namespace drosk::compression {
namespace {

template <class E, class F>
std::string messageOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "(no exception)";
}

TEST(CodecFactoryTest, TypesAndTheirCodecs) {
  // These numbers are known but have no codec here, so hasCodec answers false. Numbers outside the
  // known range, such as 13 and -1 below, are reported as invalid, and hasCodec throws for -1 as
  // well.
  for (int t : {0, 2, 3, 5, 6, 7, 10, 11}) {
    EXPECT_FALSE(hasCodec(CodecType(t)));
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { getCodec(CodecType(t)); }),
              "Compression type " + std::to_string(t) + " not supported");
  }
  EXPECT_TRUE(hasCodec(CodecType::NoCompression));
  EXPECT_FALSE(hasStreamCodec(CodecType::NoCompression));
  EXPECT_EQ(messageOf<std::invalid_argument>([] { getStreamCodec(CodecType::NoCompression); }),
            "Compression type 1 not supported");
  EXPECT_EQ(getCodec(CodecType::Zlib)->type(), CodecType::Zlib);
  EXPECT_EQ(getStreamCodec(CodecType::Gzip)->type(), CodecType::Gzip);
  EXPECT_EQ(getCodec(CodecType::Brisk)->type(), CodecType::Brisk);
  EXPECT_EQ(getStreamCodec(CodecType::BriskFast)->type(), CodecType::BriskFast);
  EXPECT_EQ(messageOf<std::invalid_argument>([] { getCodec(CodecType(13)); }), "Compression type 13 invalid");
  // The number is printed as an unsigned 64-bit value, so -1 appears as 2^64 - 1.
  EXPECT_EQ(messageOf<std::invalid_argument>([] { hasCodec(CodecType(-1)); }),
            "Compression type 18446744073709551615 invalid");
  EXPECT_EQ(messageOf<std::invalid_argument>([] { getCodec(CodecType::NoCompression, 1); }),
            "NoCompressionCodec: invalid level 1");
}

TEST(CodecFactoryTest, ZlibOptionChecksAndTypes) {
  using F = zlib::Options::Format;
  // Each row spoils one field and keeps the others acceptable, so the message can be tied to that
  // field.
  const std::pair<zlib::Options, const char*> bad[] = {
      {{F::ZlibWrapper, 8, 8, 0}, "ZlibStreamCodec: invalid windowSize option: 8"},
      {{F::ZlibWrapper, 16, 8, 0}, "ZlibStreamCodec: invalid windowSize option: 16"},
      {{F::ZlibWrapper, 15, 0, 0}, "ZlibStreamCodec: invalid memLevel option: 0"},
      {{F::ZlibWrapper, 15, 10, 0}, "ZlibStreamCodec: invalid memLevel option: 10"},
      {{F::ZlibWrapper, 15, 8, 5}, "ZlibStreamCodec: invalid strategy: 5"},
  };
  for (const auto& entry : bad) {
    const auto options = entry.first;
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { zlib::getCodec(options); }), entry.second);
  }
  EXPECT_EQ(messageOf<std::invalid_argument>([] { zlib::getCodec({}, 10); }), "ZlibStreamCodec: invalid level: 10");
  // The level is checked first.
  EXPECT_EQ(messageOf<std::invalid_argument>([] { zlib::getCodec({F::ZlibWrapper, 8, 8, 0}, -4); }),
            "ZlibStreamCodec: invalid level: -4");

  // A window of 14 makes the codec Unlisted, whereas the unusual memory level and strategy in the
  // next line still count as Gzip.
  EXPECT_EQ(zlib::getCodec({F::ZlibWrapper, 14, 8, 0})->type(), CodecType::Unlisted);
  EXPECT_EQ(zlib::getCodec({F::GzipWrapper, 15, 1, 3})->type(), CodecType::Gzip);
  // Raw deflate has no header, which leaves nothing to recognise it by and makes its prefix list
  // empty.
  EXPECT_EQ(zlib::getCodec({F::RawDeflate, 15, 8, 0})->type(), CodecType::Unlisted);
  EXPECT_TRUE(zlib::getCodec({F::RawDeflate, 15, 8, 0})->validPrefixes().empty());
}

TEST(CodecFactoryTest, ZlibPrefixesAreEveryValidHeader) {
  const auto prefixes = getCodec(CodecType::Zlib)->validPrefixes();
  ASSERT_EQ(prefixes.size(), 132u);
  std::size_t i = 0;
  // The low four bits stay 8, the deflate method, while the high four run from 0 to 15.
  for (unsigned cmf = 0x08; cmf <= 0xF8; cmf += 0x10) {
    std::vector<std::string> expected;
    // The two bytes read as a big-endian number must be a multiple of 31: 0x78 0x9C is 30876 = 31
    // * 996. Testing before the decrement covers 255 down to 0 and ends the unsigned loop there.
    for (unsigned flg = 256; flg-- > 0;)
      if ((cmf * 256 + flg) % 31 == 0) expected.push_back({char(cmf), char(flg)});
    // Ordered by the level and dictionary bits; the two check values of
    // one group (0 and 31) larger first.
    std::stable_sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
      // Compares the top three bits alone, so the stable sort keeps the descending order inside a
      // group: for 0x78, 63 stays ahead of 32.
      return (std::uint8_t(a[1]) >> 5) < (std::uint8_t(b[1]) >> 5);
    });
    for (const auto& e : expected) EXPECT_EQ(prefixes.at(i++), e) << std::hex << cmf;
  }
  EXPECT_EQ(i, prefixes.size());
}

TEST(CodecFactoryTest, AutoCodecAddsTheStandardOnes) {
  const std::string text(10000, 'a');
  auto codec = getAutoUncompressionCodec();
  EXPECT_EQ(codec->uncompress(StringPiece(getCodec(CodecType::Zlib)->compress(StringPiece(text)))), text);
  EXPECT_EQ(codec->uncompress(StringPiece(getCodec(CodecType::Gzip)->compress(StringPiece(text)))), text);
  EXPECT_EQ(codec->uncompress(StringPiece(getCodec(CodecType::Brisk)->compress(StringPiece(text)))), text);
  // The 132 zlib headers plus one prefix for gzip and one for Brisk.
  EXPECT_EQ(codec->validPrefixes().size(), 134u);
}

TEST(CodecFactoryTest, RangeFormsAskTheChainFormsWithoutACopy) {
  const std::string text(5000, 'b');
  const std::string zlibbed = getCodec(CodecType::Zlib)->compress(StringPiece(text));
  const std::string gzipped = getCodec(CodecType::Gzip)->compress(StringPiece(text));
  auto zlibCodec = getCodec(CodecType::Zlib);
  auto autoCodec = getAutoUncompressionCodec();
  EXPECT_TRUE(zlibCodec->canUncompress(StringPiece(zlibbed)));
  EXPECT_FALSE(zlibCodec->canUncompress(StringPiece(gzipped)));
  EXPECT_TRUE(autoCodec->canUncompress(StringPiece(gzipped)));
  EXPECT_FALSE(autoCodec->canUncompress(StringPiece("plain text")));
  // The identity codec knows the length only when given; an empty input is 0.
  auto identity = NoCompressionCodec::create(kFastestLevel, CodecType::NoCompression);
  EXPECT_EQ(identity->type(), CodecType::NoCompression);
  EXPECT_EQ(identity->getUncompressedLength(StringPiece("abc"), 3), std::optional<std::uint64_t>(3));
  EXPECT_EQ(identity->getUncompressedLength(StringPiece("abc")), std::nullopt);
  EXPECT_EQ(identity->getUncompressedLength(StringPiece("")), std::optional<std::uint64_t>(0));
  EXPECT_EQ(NoCompressionCodec::create(0, CodecType::Unlisted)->type(), CodecType::Unlisted);
  EXPECT_EQ(messageOf<std::invalid_argument>([] { NoCompressionCodec::create(-4, CodecType::NoCompression); }),
            "NoCompressionCodec: invalid level -4");
}

TEST(CodecFactoryTest, PeerDataIsBoundedAndTrailingBytesRejected) {
  auto codec = getCodec(CodecType::Gzip);
  // 1 << 20 bytes of one letter pack small but unpack to 1048576, far over the 4096 limit.
  const auto packed = codec->compress(StringPiece(std::string(1 << 20, 'z')));
  codec->setUncompressedLimit(4096);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { codec->uncompress(StringPiece(packed)); }),
            "Codec: uncompressed output exceeds the limit");
  // Raised to 2097152 so that the size passes and the extra byte is the sole reason to refuse.
  codec->setUncompressedLimit(2 << 20);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { codec->uncompress(StringPiece(packed + "x")); }),
            "Codec: Junk after end of data");
}

}  // namespace
}  // namespace drosk::compression
