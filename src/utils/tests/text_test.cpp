/*
 * Pins the results of the text helpers with tables of inputs and expected outputs. The table tests
 * open a SCOPED_TRACE for each row, so a failure names the input that broke. The UTF-8 tests also
 * hold the helpers against each other: what lossy_utf8 returns must pass is_valid_utf8, and so
 * must a string that append_utf8 has extended.
 */
#include "utils/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qlix_lib::utils {
namespace {

// A std::string and not a bare literal, so that the rows below can join copies with +.
const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

TEST(TextTest, SplitWhitespaceKeepsInvalidBytesInWords) {
  // The tab, U+2003 (E2 80 83) and the space after "b" form one run, so no empty word appears
  // between "b" and "c".
  EXPECT_EQ(split_whitespace("  a\xff b\t\xe2\x80\x83 c "), (std::vector<std::string_view>{"a\xff", "b", "c"}));
  EXPECT_TRUE(split_whitespace(" \r\n").empty());
}

TEST(TextTest, RandomHexHasTheLengthAskedAndDiffersEachTime) {
  // The generator makes eight digits per draw: 0 needs no draw, 5 ends in the middle of one, and
  // 32 takes four whole ones.
  for (size_t digits : {0u, 5u, 32u}) {
    const std::string hex = random_hex(digits);
    EXPECT_EQ(hex.size(), digits);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  }
  // At 128 bits a chance match is negligible; with few digits this check would fail now and then.
  EXPECT_NE(random_hex(32), random_hex(32));
}

TEST(TextTest, ParseUnsignedTakesDigitsWithinRangeOnly) {
  struct Case {
    std::string in;
    std::optional<std::uint64_t> u64;
    std::optional<std::uint32_t> u32;
    std::optional<std::uint8_t> u8;
  };
  // The large rows sit on both sides of each type's maximum. For "256" as uint8_t, the value is 25
  // when the digit 6 arrives; (255 - 6) / 10 is 24, so it is refused before the multiplication
  // could wrap.
  const Case cases[] = {
      {"0", 0, 0, 0},
      {"+42", 42, 42, 42},
      {"007", 7, 7, 7},
      {"255", 255, 255, 255},
      {"256", 256, 256, std::nullopt},
      {"4294967295", 4294967295u, 4294967295u, std::nullopt},
      {"4294967296", 4294967296u, std::nullopt, std::nullopt},
      {"18446744073709551615", UINT64_MAX, std::nullopt, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt, std::nullopt},
      {"\xd9\xa3", std::nullopt, std::nullopt, std::nullopt},  // a digit of another script
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse_u64(c.in), c.u64);
    EXPECT_EQ(parse_u32(c.in), c.u32);
    // uint8_t has no named wrapper, so the template is called directly.
    EXPECT_EQ(parse_unsigned<std::uint8_t>(c.in), c.u8);
  }
}

TEST(TextTest, LossyUtf8ReplacesMaximalSubparts) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The number of replacements depends on where a sequence stops being possible. E2 82 could still
  // become a character, so both bytes share one. E0 needs A0..BF next, so in E0 80 AF the lead
  // stands alone and the two stray continuation bytes add one each.
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98", kR},  // truncated 4-byte sequence: one
      {"a\xF0\x9F\x98z", "a" + kR + "z"},
      {"\xC0\xAF", kR + kR},                    // overlong lead: each byte
      {"\xE0\x80\xAF", kR + kR + kR},           // overlong 3-byte
      {"\xED\xA0\x80", kR + kR + kR},           // surrogate
      {"\xF4\x90\x80\x80", kR + kR + kR + kR},  // above U+10FFFF
      {"\xF5\x80", kR + kR},
      {"\x80\xBF", kR + kR},  // lone continuations
      {"\xE2\x82", kR},       // truncated euro sign
      {"\xE2\x82\xAC\xE2\x82", "\xE2\x82\xAC" + kR},
      {"\xE2\x28\xA1", kR + "(" + kR},  // bad second byte ends the subpart
      {"\xC3", kR},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xFF\xFE", kR + kR},
      // Unicode's own sample: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + kR + kR + kR + "b" + kR + "c" + kR + kR + "d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(lossy_utf8(c.in), c.out);
    // Repair changes nothing exactly when the input is well formed, so comparing the two columns
    // gives the expected verdict.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.in)));
  }
}

TEST(TextTest, ValidUtf8Boundaries) {
  // Characters at the edges of the allowed ranges: ED 9F BF is U+D7FF and EE 80 80 is U+E000, the
  // neighbours of the surrogate block.
  const std::string valid[] = {"\x7F",         "\xC2\x80",     "\xDF\xBF",         "\xE0\xA0\x80",    "\xED\x9F\xBF",
                               "\xEE\x80\x80", "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF"};
  for (const std::string& s : valid) {
    SCOPED_TRACE(testing::PrintToString(s));
    EXPECT_TRUE(is_valid_utf8(s));
    EXPECT_EQ(lossy_utf8(s), s);
    EXPECT_EQ(char_count(s), 1u);
  }
}

TEST(TextTest, AppendUtf8EncodesScalarValuesOnly) {
  struct Case {
    char32_t cp;
    const char* bytes;  // nullptr: refused
  } cases[] = {
      {0x24, "\x24"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xD800, nullptr},
      {0xDFFF, nullptr},
      {0xE000, "\xEE\x80\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x110000, nullptr},
  };
  for (const Case& c : cases) {
    // The cast makes the trace show a number, in decimal: 0xD800 appears as 55296.
    SCOPED_TRACE(static_cast<unsigned>(c.cp));
    // Starting with a character shows that the bytes are added after existing text, and that a
    // refused value leaves the string as it was.
    std::string out = "x";
    EXPECT_EQ(append_utf8(out, c.cp), c.bytes != nullptr);
    EXPECT_EQ(out, std::string("x") + (c.bytes ? c.bytes : ""));
    if (c.bytes) {
      EXPECT_TRUE(is_valid_utf8(out));
    }
  }
}

TEST(TextTest, SplitLines) {
  struct Case {
    std::string in;
    std::vector<std::string> out;
  };
  // A line feed ends a line and does not open another, so "\n\n" gives two empty lines, not three.
  // In "a\r\r\n" the end steps back over one carriage return only, which leaves "a\r".
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\nb\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"\n", {""}},
      {"\n\n", {"", ""}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\r\n", {"a\r"}},  // only one CR goes
      {"a\rb", {"a\rb"}},    // a CR alone does not split
      {"a\r", {"a\r"}},      // nor is it removed without a line feed
      {"\r\n", {""}},
      {"x\n\ny", {"x", "", "y"}},
  };
  for (const Case& c : cases) {
    // PrintToString escapes control characters, so line ends stay readable in a failure message.
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(split_lines(c.in), c.out);
  }
}

TEST(TextTest, ShellQuote) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A quote cannot be escaped inside single quotes, so it closes the word, adds \' and opens it
  // again: it's becomes 'it'\''s'. The dollar sign, backticks and backslash need nothing, since
  // single quotes already make them literal.
  const Case cases[] = {
      {"", "''"},
      {"abc", "'abc'"},
      {"it's", "'it'\\''s'"},
      {"'", "''\\'''"},
      {"$HOME `x` \"y\" \\ ; rm -rf /", "'$HOME `x` \"y\" \\ ; rm -rf /'"},
      {"a\nb", "'a\nb'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(shell_quote(c.in), c.out);
  }
}

TEST(TextTest, Trim) {
  struct Case {
    std::string in;
    std::string out;
  };
  // C2 A0 is a no-break space: trim leaves it, while split_whitespace would split there.
  const Case cases[] = {
      {"", ""},     {"   ", ""},
      {" a ", "a"}, {"\t\r\n\v\fa b\f\v\n\r\t", "a b"},
      {"a", "a"},   {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // non-ASCII space stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(trim(c.in), c.out);
  }
}

TEST(TextTest, CharCount) {
  struct Case {
    std::string in;
    size_t count;
  };
  // F0 9F 98 counts three here although lossy_utf8 turns it into a single U+FFFD. The literal in
  // the last row is split because "\xFFb" would read b as one more hex digit.
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"caf\xC3\xA9", 4},
      {"\xF0\x9F\x98\x80!", 2},
      {"\xF0\x9F\x98", 3},  // invalid bytes count one each
      {"a\xFF"
       "b",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(char_count(c.in), c.count);
  }
}

}  // namespace
}  // namespace qlix_lib::utils
