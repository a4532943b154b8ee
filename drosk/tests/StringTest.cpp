// String utilities: exact texts as tables, and the vector and word paths
// checked against byte-by-byte versions at every alignment.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "drosk/Conv.h"
#include "drosk/String.h"
#include "drosk/SystemError.h"

namespace drosk {
namespace {

// With the terminator, 127 characters fill 128 bytes exactly and 128 characters need 129, so the
// two strings sit on either side of a 128-byte buffer.
TEST(Printf, StackBufferBoundaryAndErrors) {
  EXPECT_EQ(printfToString("%s-%d", "a", 5), "a-5");
  const std::string s127(127, 'x');
  const std::string s128(128, 'y');
  EXPECT_EQ(printfToString("%s", s127.c_str()), s127);
  EXPECT_EQ(printfToString("%s", s128.c_str()), s128);
  std::string out = "keep";
  // The text already in out stays in front. The formatted part is 306 characters, six for "00042|"
  // and 300 for the z's, well past that boundary.
  appendPrintf(&out, "%05d|%s", 42, std::string(300, 'z').c_str());
  EXPECT_EQ(out, "keep00042|" + std::string(300, 'z'));
  // Given a pointer, printfToString replaces the old contents, where appendPrintf adds to them.
  printfToString(&out, "%c", 'q');
  EXPECT_EQ(out, "q");
}

TEST(Units, FormatAndParse) {
  // Scaling goes by magnitude, so -2500 keeps its sign and becomes -2.5k, and 1536 / 1024 gives
  // 1.5KiB. Four significant digits are kept: 12.345678 rounds to 12.35. 1e-13 gets no prefix and
  // is printed in plain seconds. The blank after "s" and "h" is part of the unit's text and stays
  // even when no space is asked for.
  struct F {
    double v;
    UnitStyle style;
    bool space;
    const char* text;
  } formats[] = {{0.0015, UnitStyle::TIME, false, "1.5ms"},
                 {5, UnitStyle::TIME, false, "5s "},
                 {0, UnitStyle::TIME, false, "0s "},
                 {1e-13, UnitStyle::TIME, false, "1e-13s "},
                 {1500, UnitStyle::BYTES_METRIC, false, "1.5kB"},
                 {1500, UnitStyle::BYTES_METRIC, true, "1.5 kB"},
                 {1536, UnitStyle::BYTES_BINARY_IEC, false, "1.5KiB"},
                 {7200, UnitStyle::TIME_HMS, false, "2h "},
                 {12345678, UnitStyle::BYTES_METRIC, false, "12.35MB"},
                 {-2500, UnitStyle::UNITS_METRIC, false, "-2.5k"},
                 {std::nan(""), UnitStyle::TIME, false, "nan"}};
  for (const auto& f : formats) EXPECT_EQ(formatWithUnits(f.v, f.style, f.space), f.text);

  // A suffix must match in full, including the trailing blank of "s ". Blanks between number and
  // suffix are allowed, and a number with no suffix keeps its value under UNITS_METRIC. "2 MiB" is
  // 2 * 1048576 = 2097152.
  struct P {
    const char* text;
    UnitStyle style;
    double value;
  } parses[] = {{"1.5 kB", UnitStyle::BYTES_METRIC, 1500}, {"5s ", UnitStyle::TIME, 5},
                {"3 k", UnitStyle::UNITS_METRIC, 3000},    {"3", UnitStyle::UNITS_METRIC, 3},
                {"2 MiB", UnitStyle::BYTES_BINARY_IEC, 2097152}, {"4da", UnitStyle::SI, 40},
                {"7 bil", UnitStyle::UNITS_METRIC, 7e9}};
  for (const auto& p : parses) EXPECT_EQ(parseWithUnits(StringPiece(p.text), p.style), p.value) << p.text;
  try {
    // The same text parses in the table above with a blank at its end; without it the suffix is
    // unknown, and the message quotes just the suffix, not the number.
    parseWithUnits(StringPiece("5s"), UnitStyle::TIME);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unable to parse suffix \"s\"");
  }
  EXPECT_THROW(parseWithUnits(StringPiece("5B"), UnitStyle::BYTES_METRIC), std::invalid_argument);
  // Two other ways to fail: "x" holds no number at all, and "3 k z" has text left over after a
  // valid suffix. Both are expected as CheckedCastError.
  EXPECT_THROW(parseWithUnits(StringPiece("x"), UnitStyle::TIME), CheckedCastError);
  EXPECT_THROW(parseWithUnits(StringPiece("3 k z"), UnitStyle::UNITS_METRIC), CheckedCastError);
}

TEST(Hex, DumpLinesAndHexlify) {
  EXPECT_EQ(hexDump("", 0), "");
  EXPECT_EQ(hexDump("abc", 3),
            "00000000  61 62 63                                          |abc             |\n");
  // One byte more than a line holds, so the 17th byte opens a second line at offset 0x10, padded
  // to full width.
  const std::string seventeen = "ABCDEFGHIJKLMNOPQ";
  const std::string dump = hexDump(seventeen.data(), seventeen.size());
  EXPECT_EQ(dump.substr(dump.find('\n') + 1),
            "00000010  51                                                |Q               |\n");
  EXPECT_EQ(dump.substr(0, dump.find('\n')),
            "00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|");
  // A full line is 78 characters plus the newline: 10 for the offset and its blanks, 50 for the
  // hex cells and their gaps, 18 for the text between bars.
  EXPECT_EQ(hexDump(seventeen.data(), 16).size(), 79u);
  std::vector<std::string> lines;
  // An output iterator that stores lines. Dereference and increment both return the object itself,
  // so `*it++ = piece` ends in operator=. It holds a pointer to the vector, so copies of the
  // iterator fill the same list.
  struct Collect {
    std::vector<std::string>* lines;
    Collect& operator*() { return *this; }
    Collect& operator++(int) { return *this; }
    Collect& operator=(StringPiece p) {
      // Stored as an owned string, so the test does not depend on how long the viewed characters
      // live.
      lines->push_back(p.str());
      return *this;
    }
  };
  hexDump("\x01\x7f", 2, Collect{&lines});
  ASSERT_EQ(lines.size(), 1u);
  // Column 60 is where the text part starts. Unprintable bytes show as dots, and a line handed to
  // the iterator has no newline.
  EXPECT_EQ(lines[0].substr(60), "|..              |");
  std::string h = "x";
  // The length is passed because the first byte is NUL and would end a plain C string. The old "x"
  // is overwritten.
  EXPECT_TRUE(hexlify(StringPiece("\x00\xab\xff", 3), h));
  EXPECT_EQ(h, "00abff");
  // With true as the last argument the digits are added after the existing ones.
  hexlify(StringPiece("\x10", 1), h, true);
  EXPECT_EQ(h, "00abff10");
}

TEST(Escape, CStringTable) {
  struct Case {
    // A std::string, so that the case with an embedded NUL keeps all three bytes.
    std::string in;
    const char* out;
  } cases[] = {{"\t", "\\t"},     {"\"", "\\\""},  {"?", "\\?"},   {"\\", "\\\\"},
               {"\x01", "\\001"}, {"\xff", "\\377"}, {"ok", "ok"}, {std::string("a\0b", 3), "a\\000b"},
               {"\r\n", "\\r\\n"}};
  for (const auto& c : cases) {
    // The "<" shows that escapeCString appends. Octal escapes have three digits each, so a digit
    // that follows in the text cannot be read as part of the escape.
    std::string out = "<";
    escapeCString(c.in, out);
    EXPECT_EQ(out, std::string("<") + c.out);
  }
}

TEST(Trim, WhitespaceSetsAndDedent) {
  EXPECT_EQ(ltrimWhitespace(" \t\r\nx "), "x ");
  EXPECT_EQ(rtrimWhitespace(" x \t\r\n"), " x");
  EXPECT_EQ(ltrimWhitespace("\vx"), "\vx");  // vertical tab stays
  // The blank first line is dropped, the common indent of two is cut from "  a" and "   b", and
  // the last line, blanks alone, leaves just the newline before it.
  EXPECT_EQ(dedentText("\n  a\n   b\n  "), "a\n b\n");
  EXPECT_EQ(dedentText(""), "");
  EXPECT_EQ(dedentText("   "), "");
  // The indents are three and two characters, so two are cut from each line and the first keeps
  // one blank.
  EXPECT_EQ(dedentText("\t\t x\n\t y"), " x\ny");  // a tab counts as one character
}

TEST(Errno, TextAndSystemErrors) {
  // A marker value: it must still be there after the errnoStr calls, the failing ones included.
  errno = 1234;
  EXPECT_EQ(errnoStr(EBADF), std::strerror(EBADF));
  EXPECT_EQ(errno, 1234);
  // A number the C library does not know is reported as a failure, errno
  // left as it was.
  EXPECT_EQ(errnoStr(12345), "Unknown error 12345 (strerror_r failed with error 22)");
  EXPECT_EQ(errnoStr(-1), "Unknown error -1 (strerror_r failed with error 22)");
  EXPECT_EQ(errno, 1234);
  // Error number 0 adds no system text; the message stands alone.
  EXPECT_STREQ(makeSystemErrorExplicit(0, "x").what(), "x");
  const std::system_error e = makeSystemErrorExplicit(EBADF, "a", 1, "b");
  // The arguments are joined without separators, then a colon and the system's text follow.
  EXPECT_EQ(std::string(e.what()), std::string("a1b: ") + std::strerror(EBADF));
  EXPECT_EQ(e.code().value(), EBADF);
  EXPECT_EQ(e.code().category(), std::system_category());
  // throwSystemError takes the number from errno, so it is set right before the call, where
  // nothing else can change it.
  errno = ENOENT;
  try {
    throwSystemError("open ", "f");
  } catch (const std::system_error& ex) {
    EXPECT_EQ(ex.code().value(), ENOENT);
  }
}

TEST(Split, TextsAndCounts) {
  // Two commas make three pieces, and empty text still makes one empty piece unless empties are
  // ignored.
  struct Case {
    const char* text;
    bool ignoreEmpty;
    std::vector<std::string> pieces;
  } cases[] = {{"a,,b", false, {"a", "", "b"}}, {"a,,b", true, {"a", "b"}}, {",", false, {"", ""}},
               {",", true, {}},                 {"", false, {""}},          {"", true, {}},
               {"abc", false, {"abc"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> out;
    split(',', c.text, out, c.ignoreEmpty);
    EXPECT_EQ(out, c.pieces);
    // The count must equal the number of pieces split yields, for a char delimiter and for a
    // one-character string alike.
    EXPECT_EQ(detail::countDelimitedTokens(',', c.text, c.ignoreEmpty), c.pieces.size());
    EXPECT_EQ(detail::countDelimitedTokens(StringPiece(","), c.text, c.ignoreEmpty), c.pieces.size());
  }
  // The delimiters start at 1, 4 and 6, giving a, b, an empty piece and c: four pieces, or three
  // without the empty one.
  EXPECT_EQ(detail::countDelimitedTokens(StringPiece("::"), "a::b::::c", false), 4u);
  EXPECT_EQ(detail::countDelimitedTokens(StringPiece("::"), "a::b::::c", true), 3u);
  EXPECT_EQ(detail::countDelimitedTokens(StringPiece("::"), "", true), 0u);
  auto cidr = splitIpSlashCidr("/24");
  ASSERT_EQ(cidr.size(), 2u);
  // An empty address part is kept, so the prefix length stays at index 1.
  EXPECT_EQ(cidr[0], "");
  EXPECT_EQ(cidr[1], "24");
  EXPECT_EQ(splitIpSlashCidr(std::string(100, 'a')).size(), 1u);
}

TEST(Split, VectorPathEqualsBytePathAtEveryAlignment) {
  std::mt19937 rng(17);
  std::vector<char> buffer(400);
  for (int round = 0; round < 300; ++round) {
    for (auto& c : buffer) c = (rng() % 5 == 0) ? '/' : char('a' + rng() % 3);
    const std::size_t len = rng() % 200;
    // Offsets 0 to 63 cover each position within a 64-byte block. The largest end is 63 + 199 =
    // 262, inside the 400-byte buffer.
    for (std::size_t offset = 0; offset < 64; ++offset) {
      const char* b = buffer.data() + offset;
      std::vector<StringPiece> simd, scalar;
      // The lambda captures nothing, so it can be passed as a plain function; the target vector
      // travels through ctx.
      auto emit = [](void* ctx, StringPiece p) { static_cast<std::vector<StringPiece>*>(ctx)->push_back(p); };
      detail::splitOnCharSimd('/', b, b + len, emit, &simd);
      detail::splitOnCharScalar('/', b, b + len, emit, &scalar);
      ASSERT_EQ(simd.size(), scalar.size());
      for (std::size_t i = 0; i < simd.size(); ++i) {
        // Comparing pointers also tells empty pieces at different places apart, which comparing
        // text would not.
        ASSERT_EQ(simd[i].data(), scalar[i].data());
        ASSERT_EQ(simd[i].size(), scalar[i].size());
      }
      std::vector<StringPiece> plain;
      split('/', StringPiece(b, len), plain);
      ASSERT_EQ(plain.size(), simd.size());
    }
  }
}

TEST(Lower, WordPathEqualsBytePathAtEveryAlignment) {
  std::mt19937 rng(23);
  std::vector<char> a(300), b(300);
  for (int round = 0; round < 200; ++round) {
    for (auto& c : a) c = char(rng());
    const std::size_t len = rng() % 100;
    for (std::size_t offset = 0; offset < 16; ++offset) {
      // Both copies are compared over all 300 bytes, so a write outside the lowered range shows up
      // too.
      b = a;
      std::vector<char> c = a;
      toLowerAscii(b.data() + offset, len);
      detail::toLowerAsciiBytewise(c.data() + offset, len);
      ASSERT_EQ(b, c) << "offset " << offset << " len " << len;
    }
  }
  // Each byte value once. 'A' (65) becomes 97, while 193, which has the same low seven bits, must
  // stay as it is.
  char all[256];
  for (int i = 0; i < 256; ++i) all[i] = char(i);
  toLowerAscii(all, 256);
  for (int i = 0; i < 256; ++i)
    EXPECT_EQ(static_cast<unsigned char>(all[i]), (i >= 'A' && i <= 'Z') ? i + 32 : i);
}

TEST(Join, Forms) {
  EXPECT_EQ(join(", ", std::vector<std::string>{"a", "b", "c"}), "a, b, c");
  EXPECT_EQ(join(".", std::vector<std::string>{}), "");
  // An array of chars without a terminator: each char is an element, not part of one C string.
  const char nibbles[] = {'1', 'f', '0'};
  EXPECT_EQ(join(".", nibbles), "1.f.0");
  std::vector<StringPiece> parts = {"10", "0", "0", "127"};
  EXPECT_EQ(join(".", std::vector<StringPiece>(parts.rbegin(), parts.rend())), "127.0.0.10");
}

TEST(Utf8, EncodeDecode) {
  // The values sit where the encoded length changes: 0x7FF is the last of two bytes, 0x800 the
  // first of three, 0xFFFF the last of three. Past 0x10FFFF the result is empty.
  struct Enc {
    char32_t cp;
    std::string bytes;
  } encs[] = {{0x41, "A"},          {0x7FF, "\xDF\xBF"},        {0x800, "\xE0\xA0\x80"},
              {0xFFFF, "\xEF\xBF\xBF"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"}, {0x110000, ""},
              {0xD800, "\xEF\xBF\xBD"}, {0xDFFF, "\xEF\xBF\xBD"}};  // lone surrogates: U+FFFD
  for (const auto& e : encs) EXPECT_EQ(codePointToUtf8(e.cp), e.bytes) << std::uint32_t(e.cp);

  // One input for each kind of bad encoding: an overlong zero, a surrogate (0xD800 = 55296), a
  // value past the maximum, a stray continuation byte, a lead byte followed by a plain letter
  // (0x41 = 65), a cut-off sequence, a five-byte lead and no input.
  struct Dec {
    std::string bytes;
    const char* error;
  } decs[] = {{"\xC0\x80", "drosk::utf8ToCodePoint i=1 d=0"},
              {"\xED\xA0\x80", "drosk::utf8ToCodePoint i=2 d=55296"},
              {"\xF4\x90\x80\x80", "drosk::utf8ToCodePoint encoding exceeds max unicode code point"},
              {"\x80", "drosk::utf8ToCodePoint i=0 d=128"},
              {"\xC3\x41", "drosk::utf8ToCodePoint i=1 tmp=65"},
              {"\xE2\x82", "drosk::utf8ToCodePoint encoding length maxed out"},
              {"\xF8\x80\x80\x80\x80", "drosk::utf8ToCodePoint encoding length maxed out"},
              {"", "drosk::utf8ToCodePoint empty/invalid string"}};
  for (const auto& d : decs) {
    SCOPED_TRACE(d.error);
    const auto* b = reinterpret_cast<const unsigned char*>(d.bytes.data());
    const auto* e = b + d.bytes.size();
    const unsigned char* p = b;
    try {
      utf8ToCodePoint(p, e, false);
      FAIL();
    } catch (const std::runtime_error& ex) {
      EXPECT_STREQ(ex.what(), d.error);
    }
    // The decoder moves p, so it goes back to the start before the second try.
    p = b;
    EXPECT_EQ(std::uint32_t(utf8ToCodePoint(p, e, true)), 0xFFFDu);
    // In skip mode a bad sequence costs exactly one byte, which lets a caller resume at the next;
    // empty input moves nothing.
    EXPECT_EQ(p, b + (d.bytes.empty() ? 0 : 1));
  }
  // Every valid code point round-trips.
  for (char32_t cp = 0; cp <= 0x10FFFF; cp += (cp < 0x20000 ? 1 : 97)) {
    // Surrogates encode as U+FFFD and so could not come back as themselves.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string s = codePointToUtf8(cp);
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    // Below 0x20000 the loop takes each value, above it each 97th, to keep the run short. The end
    // pointer is computed before the call moves p.
    ASSERT_EQ(std::uint32_t(utf8ToCodePoint(p, p + s.size(), false)), std::uint32_t(cp));
  }
}

TEST(Bytes, MemrchrAndStrlcpy) {
  const char s[] = "a/b/c";
  // Length 5 leaves out the terminator; of the two slashes the later one is found.
  EXPECT_EQ(memrchr(s, '/', 5), s + 3);
  EXPECT_EQ(memrchr(s, 'z', 5), nullptr);
  EXPECT_EQ(memrchr(s, 'a', 0), nullptr);
  char buf[4];
  // The result is the source's length, not the three characters copied, so a result not below the
  // buffer size means the text was cut.
  EXPECT_EQ(strlcpy(buf, "hello", sizeof buf), 5u);
  EXPECT_STREQ(buf, "hel");
  char untouched = '#';
  EXPECT_EQ(strlcpy(&untouched, "hello", 0), 5u);
  EXPECT_EQ(untouched, '#');
}

}  // namespace
}  // namespace drosk
