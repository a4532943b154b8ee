// The brace-format engine: its documented texts as tables, and integer
// and string layouts checked against fmt::format on generated values.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>
#include <string>

#include <fmt/format.h>

#include "drosk/Format.h"

namespace drosk {
namespace {

// Runs table rows through the brace formatter and compares both the text and the kind of failure,
// then checks grouping and shared layouts against independently built strings and fmt::format. A
// row's call goes through run(), which folds a result or a caught exception into one Outcome, and
// check() compares that with the row. Errors are therefore tested by exact message as well as by
// type.
struct Outcome {
  std::string text;   // the result, or the error message
  std::string error;  // "" on success, else the exception's kind
};

// The call happens inside the try block, so a throwing row becomes data instead of ending the
// test. An exception of a kind not caught here escapes to GoogleTest and fails the test.
Outcome run(const std::function<std::string()>& f) {
  try {
    return {f(), ""};
  } catch (const FormatSpecError& e) {
    return {e.what(), "FormatSpecError"};
  } catch (const std::out_of_range& e) {
    return {e.what(), "out_of_range"};
  } catch (const CheckedCastError& e) {
    return {e.what(), "CheckedCastError"};
  }
}

// The call is stored as a function and not as a finished string, so that formatting happens inside
// run(). A direct call in the table would throw while the table was still being built. A
// successful row has an empty error field.
struct Case {
  const char* name;
  std::function<std::string()> call;
  const char* text;
  const char* error;
};

// EXPECT is used rather than ASSERT, so one failing row does not hide the rows after it, and the
// trace names the row that failed.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run(c.call);
    EXPECT_EQ(o.text, c.text);
    EXPECT_EQ(o.error, c.error);
  }
}

TEST(Format, DriverTexts) {
  // Errors tied to one field quote that field in the message, while errors in the brace structure
  // do not. In the out of range row, max=2 is the number of arguments, so the highest index
  // accepted there is 1. Default and numbered indexes cannot be mixed in one format string, even
  // when the number would name the next argument.
  check({
      {"braces", [] { return formatToString("a}}b{{c"); }, "a}b{c", ""},
      {"single close", [] { return formatToString("a}b"); },
       "drosk::format: single '}' in format string", "FormatSpecError"},
      {"close then field", [] { return formatToString("}{0}", 1); },
       "drosk::format: single '}' in format string", "FormatSpecError"},
      {"open at end", [] { return formatToString("a{"); },
       "drosk::format: '}' at end of format string", "FormatSpecError"},
      {"missing end", [] { return formatToString("{0", 1); }, "drosk::format: missing ending '}'",
       "FormatSpecError"},
      {"in order", [] { return formatToString("{} {}", 1, "b"); }, "1 b", ""},
      {"swapped", [] { return formatToString("{1} {0}", 1, "b"); }, "b 1", ""},
      {"both kinds", [] { return formatToString("{} {1}", 1, 2); },
       "drosk::format: may not have both default and explicit arg indexes", "FormatSpecError"},
      {"out of range", [] { return formatToString("{2}", 1, 2); },
       "invalid format argument {2}: argument index out of range, max=2", "FormatSpecError"},
      {"negative index", [] { return formatToString("{-1}", 1); },
       "invalid format argument {-1}: argument index must be non-negative", "FormatSpecError"},
      {"bad index", [] { return formatToString("{x}", 1); },
       "invalid format argument {x}: argument index must be integer", "FormatSpecError"},
      {"unmatched bracket", [] { return formatToString("{0]}", "abc"); },
       "invalid format argument {0]}: unmatched ']'", "FormatSpecError"},
      {"empty", [] { return formatToString(""); }, "", ""},
  });
}

// Padding and precision work as in centering "ab" in 5: three fill characters are left over, one
// goes left and two go right. A leading 0 in the width counts as '=' alignment, which is why {:05}
// is refused for a string and {:<05} reports a second alignment. In {:<<4} the first '<' is the
// fill and the second the alignment.
TEST(Format, FieldGrammarAndStrings) {
  // A '*' width consumes an argument before the value does: {:*} with 4 and "ab" takes 4 as the
  // width and gives "ab" plus two spaces. With explicit indexes, {1:*0} names value 1 and width 0,
  // and giving just one of the two indexes is an error. Failures here come in three kinds: a bad
  // character index is out_of_range, a width too large to convert is CheckedCastError, and the
  // rest are FormatSpecError. Index 3 of "abc" is refused although the literal has its terminator
  // there.
  check({
      {"right", [] { return formatToString("{:>5}", "ab"); }, "   ab", ""},
      {"center", [] { return formatToString("{:^5}", "ab"); }, " ab  ", ""},
      {"fill left", [] { return formatToString("{:*<4}", "ab"); }, "ab**", ""},
      {"precision", [] { return formatToString("{:.1}", std::string("ab")); }, "a", ""},
      {"zero on string", [] { return formatToString("{:05}", "ab"); },
       "invalid format argument {:05}: '='alignment only allowed on numbers", "FormatSpecError"},
      {"sign on string", [] { return formatToString("{:+}", "ab"); },
       "invalid format argument {:+}: sign specifier only allowed on numbers", "FormatSpecError"},
      {"index char", [] { return formatToString("{0[1]}", "abc"); }, "b", ""},
      {"index past", [] { return formatToString("{0[5]}", std::string("abc")); },
       "index out of range", "out_of_range"},
      {"index past const char*", [] { return formatToString("{0[3]}", "abc"); },
       "index out of range", "out_of_range"},
      {"index key", [] { return formatToString("{0[x]}", "abc"); },
       "invalid format argument {0[x]}: integer key required", "FormatSpecError"},
      {"index on int", [] { return formatToString("{0[1]}", 5); },
       "invalid format argument {0[1]}: index not allowed", "FormatSpecError"},
      {"dynamic width", [] { return formatToString("{:*}", 4, "ab"); }, "ab  ", ""},
      {"explicit dynamic", [] { return formatToString("{1:*0}", 4, "ab"); }, "ab  ", ""},
      {"value index no width index", [] { return formatToString("{0:*}", 4, "ab"); },
       "invalid format argument {0:*}: cannot provide value arg index without width arg index",
       "FormatSpecError"},
      {"width index no value index", [] { return formatToString("{:*1}", 4, "ab"); },
       "invalid format argument {:*1}: cannot provide width arg index without value arg index",
       "FormatSpecError"},
      {"non-integral width", [] { return formatToString("{:*}", "w", "ab"); },
       "invalid format argument {:*}: dynamic field width argument must be integral",
       "FormatSpecError"},
      {"huge width", [] { return formatToString("{:99999999999}", "ab"); },
       "Overflow during conversion: \"99999999999\"", "CheckedCastError"},
      {"fill is align char", [] { return formatToString("{:<<4}", "ab"); }, "ab<<", ""},
      {"width and type", [] { return formatToString("{:5x}", 255); }, "   ff", ""},
      {"extra characters", [] { return formatToString("{:5xy}", 255); },
       "invalid format argument {:5xy}: extra characters in format string", "FormatSpecError"},
      {"align twice", [] { return formatToString("{:<05}", 1); },
       "invalid format argument {:<05}: alignment specified twice", "FormatSpecError"},
      {"string type", [] { return formatToString("{:q}", "ab"); },
       "invalid format argument {:q}: invalid specifier 'q'", "FormatSpecError"},
      {"null", [] { return formatToString("{}", static_cast<const char*>(nullptr)); }, "(null)", ""},
      {"nullptr", [] { return formatToString("{:>7}", nullptr); }, " (null)", ""},
      {"sso", [] { return formatToString("<{:>4}>", sso_string("ab")); }, "<  ab>", ""},
      {"piece", [] { return formatToString("{}", StringPiece("pc")); }, "pc", ""},
      {"long padding", [] { return formatToString("{:300}|", "").size() == 301 ? std::string("ok") : std::string("bad"); }, "ok", ""},
  });
}

// Sign and base prefix count towards the width, and zero padding goes between them and the digits.
// For {:06} with -42 that is the sign, three zeros and two digits; for {:#08x} with 255 it is 0x,
// four zeros and ff. The minimum long long needs its own row because its magnitude does not fit in
// the signed type. With 'c', a negative value keeps its sign and prints the character of its
// magnitude, so -65 gives -A.
TEST(Format, IntegerPresentations) {
  check({
      {"hex", [] { return formatToString("{:x}", 255); }, "ff", ""},
      {"HEX prefix", [] { return formatToString("{:#X}", 255); }, "0XFF", ""},
      {"octal prefix 8", [] { return formatToString("{:#o}", 8); }, "010", ""},
      {"octal prefix 255", [] { return formatToString("{:#o}", 255); }, "0377", ""},
      {"binary", [] { return formatToString("{:b}", 5); }, "101", ""},
      {"binary prefix", [] { return formatToString("{:#b}", 255); }, "0b11111111", ""},
      {"zeros", [] { return formatToString("{:b}{:x}{:o}", 0, 0, 0); }, "000", ""},
      {"grouping", [] { return formatToString("{:,}", 1234567); }, "1,234,567", ""},
      {"grouping d", [] { return formatToString("{:,d}", -1234567890123LL); }, "-1,234,567,890,123", ""},
      {"grouping short", [] { return formatToString("{:,}", 123); }, "123", ""},
      {"plus", [] { return formatToString("{:+d}", 5); }, "+5", ""},
      {"space", [] { return formatToString("{: }", 5); }, " 5", ""},
      {"pad after sign", [] { return formatToString("{:=+6}", 5); }, "+    5", ""},
      {"zero pad", [] { return formatToString("{:06}", -42); }, "-00042", ""},
      {"zero pad prefix", [] { return formatToString("{:#08x}", 255); }, "0x0000ff", ""},
      {"min", [] { return formatToString("{}", std::numeric_limits<long long>::min()); },
       "-9223372036854775808", ""},
      {"char c", [] { return formatToString("{}", 'A'); }, "A", ""},
      {"negative c", [] { return formatToString("{:c}", -65); }, "-A", ""},
      {"n", [] { return formatToString("{:n}", 1234); }, "1234", ""},
      {"unsigned sign", [] { return formatToString("{:+}", 5u); },
       "invalid format argument {:+}: sign specifications not allowed for unsigned values",
       "FormatSpecError"},
      {"precision", [] { return formatToString("{:.2}", 5); },
       "invalid format argument {:.2}: precision not allowed on integers", "FormatSpecError"},
      {"q", [] { return formatToString("{:q}", 10); },
       "invalid format argument {:q}: invalid specifier 'q'", "FormatSpecError"},
      {"prefix d", [] { return formatToString("{:#d}", 10); },
       "invalid format argument {:#d}: base prefix not allowed with 'd' specifier", "FormatSpecError"},
      {"thousands x", [] { return formatToString("{:,x}", 10); },
       "invalid format argument {:,x}: thousands separator (',') not allowed with 'x' specifier",
       "FormatSpecError"},
      {"thousands n", [] { return formatToString("{:,n}", 10); },
       "invalid format argument {:,n}: cannot use ',' with the 'n' specifier", "FormatSpecError"},
      {"thousands c", [] { return formatToString("{:,c}", 65); },
       "invalid format argument {:,c}: thousands separator (',') not allowed with 'c' specifier",
       "FormatSpecError"},
  });
  std::string partial = "kept:";
  // The bad specifier is reported only when its field is reached, after the first field and the
  // space have been appended. Callers that need all or nothing must format into a temporary
  // string.
  EXPECT_THROW(Formatter<int>("{} {:q}", 1)(partial), FormatSpecError);
  EXPECT_EQ(partial, "kept:1 ");  // appended output stays in the target
}

TEST(Format, Doubles) {
  // The exponent is written without zero padding, so 12345.0 gives e+4 and not the e+04 of printf.
  // The product 1e300 * 1e10 overflows to infinity, which the upper-case specifier prints as INF.
  // For {:=+8.2f} with -1.5, the sign, three spaces and the four characters of 1.50 fill the eight
  // columns.
  check({
      {"default", [] { return formatToString("{}", 1.5); }, "1.5", ""},
      {"fixed", [] { return formatToString("{:.3f}", 3.14159); }, "3.142", ""},
      {"exp", [] { return formatToString("{:.2e}", 12345.0); }, "1.23e+4", ""},
      {"percent", [] { return formatToString("{:.1%}", 0.256); }, "25.6", ""},
      {"plus", [] { return formatToString("{:+}", 2.0); }, "+2", ""},
      {"nan no sign", [] { return formatToString("{:+}", std::nan("")); }, "nan", ""},
      {"upper", [] { return formatToString("{:E}", 1e300 * 1e10); }, "INF", ""},
      {"pad", [] { return formatToString("{:=+8.2f}", -1.5); }, "-   1.50", ""},
      {"hash", [] { return formatToString("{:#}", 1.0); },
       "invalid format argument {:#}: base prefix ('#') specifier only allowed on integers",
       "FormatSpecError"},
  });
}

TEST(Format, ThousandsGroupingInPlace) {
  for (int n = 1; n <= 20; ++n) {
    // The grouping happens inside this buffer, so it needs room for the commas: 20 digits take 6
    // commas and a terminator, 27 bytes in all.
    char buf[32];
    std::string digits;
    // The digits cycle through 1 to 9, so a digit moved to the wrong place changes the text.
    for (int i = 0; i < n; ++i) digits += char('1' + i % 9);
    std::memcpy(buf, digits.data(), digits.size());
    char* end = buf + n;
    // The end pointer is passed by address because the text grows. The digits were copied without
    // a terminator, so the check of *end below expects this call to write one.
    detail::insertThousandsGroupingUnsafe(buf, &end);
    std::string expected;
    for (int i = 0; i < n; ++i) {
      // A comma precedes digit i when the digits left are a multiple of three. For n = 4 that is i
      // = 1, giving 1,234; the test on i prevents a leading comma when n is 3 or 6.
      if (i && (n - i) % 3 == 0) expected += ',';
      expected += digits[std::size_t(i)];
    }
    EXPECT_EQ(std::string(buf, end), expected);
    EXPECT_EQ(*end, '\0');
  }
}

// Layouts the two engines share, on generated values.
TEST(FormatDifferential, IntegersAndStringsAgreeWithFmt) {
  const char* specs[] = {"{}",     "{:x}",   "{:X}",    "{:#x}", "{:o}",   "{:#o}",
                         "{:b}",   "{:#B}",  "{:+}",    "{: }",  "{:>12}", "{:<12}",
                         "{:^13}", "{:*^9}", "{:012}", "{:+08}", "{:#010x}"};
  std::mt19937_64 rng(3);
  for (int i = 0; i < 20000; ++i) {
    // The random shift of 0 to 63 bits spreads the values over all magnitudes; without it nearly
    // all would be close to 64 bits long.
    const long long v = static_cast<long long>(rng() >> (rng() % 64)) * (rng() % 2 ? 1 : -1);
    const std::uint64_t u = rng() >> (rng() % 64);
    for (const char* spec : specs) {
      const std::string f(spec);
      if (f == "{:#o}" && (v == 0 || u == 0)) continue;  // ours: "00" (prefix, then the digit)
      // The format text is not a compile-time constant, so fmt::runtime is needed to have fmt
      // parse it at run time.
      ASSERT_EQ(formatToString(spec, v), fmt::format(fmt::runtime(spec), v)) << spec << " " << v;
      // Sign specifiers are skipped for the unsigned value, because drosk rejects them there with
      // an error.
      if (f.find_first_of("+ ") == std::string::npos) {
        ASSERT_EQ(formatToString(spec, u), fmt::format(fmt::runtime(spec), u)) << spec << " " << u;
      }
    }
  }
  // In the last entry '-' is a fill because '^' follows it. The text is cut to two characters
  // first and then centred in ten, so "abc" becomes ----ab----.
  const char* textSpecs[] = {"{}", "{:>7}", "{:<7}", "{:^8}", "{:.3}", "{:-^10.2}"};
  for (int i = 0; i < 2000; ++i) {
    // Lengths run from 0 to 11, so some texts are empty, some need padding and some exceed the
    // widths or precisions above.
    std::string s(rng() % 12, 'a');
    for (auto& c : s) c = char('a' + rng() % 26);
    for (const char* spec : textSpecs)
      ASSERT_EQ(formatToString(spec, s), fmt::format(fmt::runtime(spec), s)) << spec << " " << s;
  }
}

}  // namespace
}  // namespace drosk
