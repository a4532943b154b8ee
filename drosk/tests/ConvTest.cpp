// Text and number conversions: the code and message tables, the parse
// primitives, and differential runs against std::from_chars/std::to_chars
// on generated inputs.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "drosk/Conv.h"

namespace drosk {
namespace {

using C = CheckedCastCode;

// A call that doesn't throw yields the "<no error>" marker, so a missing failure shows up as a
// text mismatch. Other exception types pass through and fail the test.
std::string errorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const CheckedCastError& e) {
    return e.what();
  }
  return "<no error>";
}

// Whole-text conversions accept surrounding spaces but nothing else. For trailing characters the
// message quotes what was left unread, not the full input: "42x" reports "x", and "1.5 x" reports
// " x" with its space. "0x1p3" stops after the zero because hexadecimal isn't read.
TEST(Conv, StrictMessages) {
  struct Case {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[] { to<int>(""); }, "Empty input string"},
      {[] { to<int>("   "); }, "Empty input string: \"   \""},
      {[] { to<int>("42x"); }, "Non-whitespace character found after end of conversion: \"x\""},
      {[] { to<float>("1.5 x"); },
       "Non-whitespace character found after end of conversion: \" x\""},
      {[] { to<unsigned>("-1"); }, "Non-digit character found: \"-1\""},
      {[] { to<unsigned>("12x"); },
       "Non-whitespace character found after end of conversion: \"x\""},
      {[] { to<double>("0x1p3"); },
       "Non-whitespace character found after end of conversion: \"x1p3\""},
      {[] { to<long long>(1.5); }, "Loss of precision during arithmetic conversion: (long long) 1.5"},
      {[] { to<double>(9007199254740993LL); },
       "Loss of precision during arithmetic conversion: (double) 9007199254740993"},
      {[] { to<bool>("o"); }, "Invalid value for bool: \"o\""},
  };
  for (const auto& c : cases) EXPECT_EQ(errorText(c.call), c.message);
  EXPECT_EQ(to<int>(" 42 "), 42);
  EXPECT_EQ(to<unsigned>(" 12 "), 12u);
  try {
    to<int>("x1");
  } catch (const CheckedCastError& e) {
    EXPECT_EQ(e.errorCode(), C::INVALID_LEADING);
  }
}

// The texts are pinned by position, so an entry inserted before index 14 shifts the later ones and
// fails here.
TEST(Conv, MessageTableAndErrorBuilder) {
  EXPECT_STREQ(kCheckedCastMessages[3].text, "Integer overflow when parsing bool (must be 0 or 1)");
  EXPECT_STREQ(kCheckedCastMessages[14].text, "Unexpected number of fields resulting from a split");
  EXPECT_FALSE(kCheckedCastMessages[11].quoted);
  // This message shows its value bare, while the custom failure below shows even an empty value as
  // a pair of quotes.
  EXPECT_STREQ(makeCheckedCastError(C::ARITH_POS_OVERFLOW, "v").what(),
               "Overflow during arithmetic conversion: v");
  EXPECT_STREQ(makeCheckedCastError(C::CUSTOM_FAILED, "").what(), "Custom conversion failed: \"\"");
  // A code the builder doesn't accept must end the process, with the number in the report, rather
  // than return an error.
  EXPECT_DEATH(makeCheckedCastError(static_cast<C>(16), "x"), "Message: code=16");
  // Equality goes by text, since the two sides are built from different storage. The outer
  // parentheses keep the macro from splitting the braces at their commas.
  EXPECT_TRUE((SubstringCheckedCastCode{"ab", C::NO_DIGITS} ==
               SubstringCheckedCastCode{std::string("ab"), C::NO_DIGITS}));
}

// The code depends on where reading stops. A lone "+" has no digits, "-x" has a bad character
// after its sign, and "x1" fails on its first character. The int limits are 2147483647 and
// -2147483648, so the two ten-digit cases are each one step too far.
TEST(Conv, IntegerCodes) {
  struct Case {
    const char* text;
    C code;
  } intCases[] = {{"+", C::NO_DIGITS},          {"-x", C::NON_DIGIT},
                  {"x1", C::INVALID_LEADING},   {"2147483648", C::POS_OVERFLOW},
                  {"-2147483649", C::NEG_OVERFLOW}, {"", C::EMPTY_INPUT},
                  {"99999999999999999999999", C::POS_OVERFLOW},
                  {"-99999999999999999999999", C::NEG_OVERFLOW}};
  for (const auto& c : intCases) {
    SCOPED_TRACE(c.text);
    StringPiece p(c.text);
    auto r = detail::text_to_integral<int>(&p);
    // An assertion is used because error() below is meaningful only for a failed result.
    ASSERT_TRUE(r.hasError());
    EXPECT_EQ(r.error(), c.code);
    EXPECT_EQ(p.data(), c.text);  // not advanced on failure
  }
  EXPECT_EQ(to<int>("-2147483648"), std::numeric_limits<int>::min());
  // Leading zeros must not count towards the digit limit: the text is longer than ten characters,
  // yet its value is exactly the largest 32-bit unsigned number.
  EXPECT_EQ(to<unsigned>("0000000000004294967295"), 4294967295u);
  EXPECT_EQ(tryTo<unsigned>("4294967296").error(), C::POS_OVERFLOW);
  // For an unsigned target the minus is just a character that isn't a digit, so this is not
  // reported as negative overflow.
  EXPECT_EQ(tryTo<unsigned>("-1").error(), C::NON_DIGIT);
  EXPECT_EQ(tryTo<unsigned char>("255").value(), 255);
  EXPECT_EQ(tryTo<unsigned char>("256").error(), C::POS_OVERFLOW);
  EXPECT_EQ(tryTo<signed char>("-128").value(), -128);
  EXPECT_EQ(tryTo<int>("12 3").error(), C::TRAILING_NON_SPACE);
  // This is 2 to the power 128 minus 1, the largest value of the type; the next line adds one and
  // must overflow.
  EXPECT_TRUE(tryTo<unsigned __int128>("340282366920938463463374607431768211455").hasValue());
  EXPECT_EQ(tryTo<unsigned __int128>("340282366920938463463374607431768211456").error(),
            C::POS_OVERFLOW);
  // The primitive skips leading spaces, takes the digits and moves the piece to the first unread
  // character. Unlike to<int>, it treats what follows as the caller's business.
  StringPiece rest("  123abc");
  EXPECT_EQ(detail::text_to_integral<long>(&rest).value(), 123);
  EXPECT_EQ(rest, "abc");
  const StringPiece mixed("12a4"), empty(""), negative("-5");
  // parse_digits must use up its whole range, so "12a4" fails although it starts with a valid
  // number. An empty range gives NO_DIGITS here, while text_to_integral gives EMPTY_INPUT for
  // empty text.
  EXPECT_EQ((detail::parse_digits<int>(mixed.begin(), mixed.end()).error()), C::NON_DIGIT);
  EXPECT_EQ((detail::parse_digits<int>(empty.begin(), empty.end()).error()), C::NO_DIGITS);
  EXPECT_EQ((detail::parse_digits<int>(negative.begin(), negative.end()).value()), -5);
}

// A word may be cut to one letter: "tru" isn't the full word, so just the "t" is taken and "ru"
// stays. "o" alone fails because it could begin either "on" or "off". For numbers, leading zeros
// are passed over, so "01" is true, while "10" and "0002" exceed one.
TEST(Conv, BoolParsing) {
  struct Case {
    const char* text;
    bool ok;
    bool value;
    C code;
    const char* rest;
  } cases[] = {{"tru", true, true, C::SUCCESS, "ru"},   {"off", true, false, C::SUCCESS, ""},
               {"o", false, false, C::BOOL_INVALID, ""}, {"01", true, true, C::SUCCESS, ""},
               {"10", false, false, C::BOOL_OVERFLOW, ""}, {" YES", true, true, C::SUCCESS, ""},
               {"On", true, true, C::SUCCESS, ""},        {"0002", false, false, C::BOOL_OVERFLOW, ""},
               {"", false, false, C::EMPTY_INPUT, ""},    {"x", false, false, C::BOOL_INVALID, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    StringPiece p(c.text);
    auto r = detail::text_to_bool(&p);
    ASSERT_EQ(r.hasValue(), c.ok);
    // The rest column counts for successes and the code column for failures; the other one in a
    // row is filler.
    if (c.ok) {
      EXPECT_EQ(*r, c.value);
      EXPECT_EQ(p, c.rest);
    } else {
      EXPECT_EQ(r.error(), c.code);
    }
  }
}

TEST(Conv, FloatingWordsAndRange) {
  // Floating-point text out of range is not an error, unlike integer text. 1e400 is above the
  // largest double (about 1.8e308) and becomes infinity; 1e-400 is below the smallest subnormal
  // and becomes zero.
  EXPECT_EQ(to<double>("1e400"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(to<double>("1e-400"), 0.0);
  EXPECT_EQ(to<double>("-inf"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(to<double>("Infinity"), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(to<double>("NaN")));
  // The parenthesised part must be consumed with the word, or it would be refused as trailing
  // characters.
  EXPECT_TRUE(std::isnan(to<double>("nan(abc_12)")));
  // NaN compares unequal to everything, so its sign can be seen only through signbit.
  EXPECT_TRUE(std::signbit(to<double>("-nan")));
  EXPECT_EQ(to<double>("+2.5"), 2.5);
  EXPECT_EQ(to<double>(" +inf "), std::numeric_limits<double>::infinity());
  EXPECT_EQ(tryTo<double>("+-1").error(), C::FLOAT_PARSE_FAILED);
  EXPECT_EQ(tryTo<double>("  ").error(), C::EMPTY_INPUT);
  StringPiece p("3.25rest");
  // Passing a pointer selects the prefix form: it stops where the number ends and advances p
  // instead of rejecting the remainder.
  EXPECT_EQ(to<double>(&p), 3.25);
  EXPECT_EQ(p, "rest");
}

// Arithmetic conversions succeed only when the value survives unchanged. The double -2^63 is
// exactly the smallest long long, but +2^63 is one more than the largest, so it throws.
TEST(Conv, ExactArithmetic) {
  EXPECT_EQ(to<long long>(-9223372036854775808.0), std::numeric_limits<long long>::min());
  EXPECT_THROW(to<long long>(9223372036854775808.0), CheckedCastError);
  EXPECT_THROW(to<long long>(std::nan("")), CheckedCastError);
  EXPECT_THROW(to<long long>(-std::numeric_limits<double>::infinity()), CheckedCastError);
  // This is 2^53. The next integer, used in StrictMessages, has no exact double and is refused.
  EXPECT_EQ(to<double>(9007199254740992LL), 9007199254740992.0);
  EXPECT_EQ(to<long long>(true), 1);
  EXPECT_EQ(to<double>(false), 0.0);
  // The largest long long is 2^63 - 1, which a double would round up to 2^63.
  EXPECT_THROW(to<double>(std::numeric_limits<long long>::max()), CheckedCastError);
}

TEST(Conv, TextOutput) {
  // Twenty bytes hold the longest 64-bit unsigned number with no room for a terminator, hence the
  // explicit length when the string is built below.
  char buf[20];
  EXPECT_EQ(int_to_text_with(buf, 0), 1u);
  EXPECT_EQ(buf[0], '0');
  EXPECT_EQ(int_to_text_with(buf, ~0ULL), 20u);
  EXPECT_EQ(std::string(buf, 20), "18446744073709551615");
  char small[3];
  // A range that is too short gives 0: 1234 needs four characters and three are available. This
  // can't be confused with the number zero, which writes one character.
  EXPECT_EQ(int_to_text_with(small, small + 3, 1234), 0u);
  EXPECT_EQ(int_to_text_with(small, small + 3, 123), 3u);
  EXPECT_EQ(int_to_text_size(9), 1u);
  EXPECT_EQ(int_to_text_size(10), 2u);

  // The magnitude of this value doesn't fit in long long, so negating it as a signed number would
  // overflow.
  EXPECT_EQ(to<std::string>(std::numeric_limits<long long>::min()), "-9223372036854775808");
  EXPECT_EQ(to<std::string>("x", std::numeric_limits<int>::min()), "x-2147483648");
  EXPECT_EQ(to<std::string>("port ", 0u), "port 0");
  // A char is appended as a character, but an unsigned char as a number, and true as 1.
  EXPECT_EQ(to<std::string>(true, 'c', static_cast<unsigned char>(7), -1), "1c7-1");
  EXPECT_EQ(to<std::string>(0.1), "0.1");
  // Plain digits are used up to 1e20 and down to 0.000001; one power of ten beyond either end
  // switches to an exponent.
  EXPECT_EQ(to<std::string>(1e21), "1E21");
  EXPECT_EQ(to<std::string>(1e20), "100000000000000000000");
  EXPECT_EQ(to<std::string>(1e-7), "1E-7");
  EXPECT_EQ(to<std::string>(0.000001), "0.000001");
  EXPECT_EQ(to<std::string>(std::numeric_limits<double>::infinity()), "Infinity");
  // A character array is read as a C string, so it ends at the embedded null and "cd" is dropped.
  // A null pointer below adds nothing.
  const char embedded[] = "ab\0cd";
  EXPECT_EQ(to<std::string>(embedded, "|"), "ab|");
  EXPECT_EQ(to<std::string>(static_cast<const char*>(nullptr), "z"), "z");
  EXPECT_EQ(to<sso_string>(std::string("long enough to be medium, past 23")).toStdString(),
            "long enough to be medium, past 23");
  std::string s;
  // The number counts decimals in FIXED mode but significant digits in PRECISION mode, so 1234.5
  // with 2 becomes 1.2E3.
  toAppend(1.0 / 3, &s, DoubleFormatMode::FIXED, 3);
  toAppend(" ", &s);
  toAppend(1234.5, &s, DoubleFormatMode::PRECISION, 2);
  toAppend(" ", &s);
  toAppend(0.1, &s, DoubleFormatMode::SHORTEST_SINGLE);
  EXPECT_EQ(s, "0.333 1.2E3 0.1");
  std::string reserved = "abc";
  reserveThenAppend("def", 12, &reserved);
  EXPECT_EQ(reserved, "abcdef12");
}

// ---- differential runs ----

template <class T>
void compareIntegerParse(std::mt19937_64& rng, int rounds) {
  // Both parsers must agree on acceptance and value for texts that are mostly near or beyond the
  // edges of T.
  for (int i = 0; i < rounds; ++i) {
    std::string text;
    switch (rng() % 4) {
      case 0: text = std::to_string(static_cast<T>(rng())); break;
      case 1: text = std::to_string(rng() % 1000); break;
      case 2: {  // random digit runs, sometimes longer than the type
        // The length runs from 1 to 25 digits, while the largest 64-bit value has 20, so the
        // longer runs overflow unless they begin with zeros.
        const std::size_t n = 1 + rng() % 25;
        if (rng() % 3 == 0 && std::is_signed_v<T>) text += '-';
        for (std::size_t k = 0; k < n; ++k) text += char('0' + rng() % 10);
        break;
      }
      default: {  // leading zeros and the type's limits
        // For a signed minimum the zeros land before the minus, as in "00-128". Reading then stops
        // at the minus, so both sides must refuse the text unless the zero count is 0.
        text = std::string(rng() % 30, '0') +
               std::to_string(rng() % 2 ? std::numeric_limits<T>::max()
                                        : std::numeric_limits<T>::min());
        break;
      }
    }
    T expected{};
    const auto r = std::from_chars(text.data(), text.data() + text.size(), expected);
    const auto got = tryTo<T>(text);
    SCOPED_TRACE(text);
    // from_chars is content with a valid prefix, so the end pointer must be checked too before its
    // result can stand for a whole-text conversion.
    if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
      ASSERT_TRUE(got.hasValue());
      ASSERT_EQ(*got, expected);
    } else {
      ASSERT_TRUE(got.hasError());
      if (r.ec == std::errc::result_out_of_range) {
        ASSERT_TRUE(got.error() == C::POS_OVERFLOW || got.error() == C::NEG_OVERFLOW);
      }
    }
  }
}

TEST(ConvDifferential, IntegersAgreeWithFromChars) {
  // The fixed seed makes failures repeatable. The generator is shared by the calls below, so
  // changing one round count changes the inputs of the later types.
  std::mt19937_64 rng(99);
  compareIntegerParse<int>(rng, 20000);
  compareIntegerParse<unsigned>(rng, 20000);
  compareIntegerParse<long long>(rng, 20000);
  compareIntegerParse<unsigned long long>(rng, 20000);
  compareIntegerParse<short>(rng, 20000);
  compareIntegerParse<unsigned char>(rng, 20000);
}

TEST(ConvDifferential, IntegerTextAgreesWithToChars) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 50000; ++i) {
    // The random shift spreads the values over short and long numbers; without it nearly all would
    // have 18 to 20 digits.
    const long long v = static_cast<long long>(rng() >> (rng() % 64));
    const long long signedV = rng() % 2 ? v : -v;
    char expected[32];
    const auto r = std::to_chars(expected, expected + sizeof expected, signedV);
    ASSERT_EQ(to<std::string>(signedV), std::string(expected, r.ptr));
    const std::uint64_t u = rng() >> (rng() % 64);
    const auto ru = std::to_chars(expected, expected + sizeof expected, u);
    ASSERT_EQ(to<std::string>(u), std::string(expected, ru.ptr));
    ASSERT_EQ(int_to_text_size(u), std::size_t(ru.ptr - expected));
  }
}

TEST(ConvDifferential, DoublesRoundTripAndAgreeWithFromChars) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 50000; ++i) {
    // Random bit patterns reach very large, very small and subnormal values evenly by exponent.
    // Infinities and NaNs are left out, as NaN would fail the equality check even when parsed
    // correctly.
    std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    // Shortest text reads back to the same value.
    const std::string text = to<std::string>(v);
    ASSERT_EQ(to<double>(text), v) << text;
    // Parsing std::to_chars' shortest and scientific texts matches from_chars.
    char buf[64];
    for (auto fmt : {std::chars_format::general, std::chars_format::scientific}) {
      const auto r = std::to_chars(buf, buf + sizeof buf, v, fmt);
      double expected;
      std::from_chars(buf, r.ptr, expected);
      ASSERT_EQ(to<double>(StringPiece(buf, r.ptr)), expected);
    }
    const float f = static_cast<float>(v);
    // Doubles beyond the float range become infinity in the cast and are left out.
    if (std::isfinite(f)) {
      const auto rf = std::to_chars(buf, buf + sizeof buf, f);
      ASSERT_EQ(to<float>(StringPiece(buf, rf.ptr)), f);
    }
  }
}

}  // namespace
}  // namespace drosk
