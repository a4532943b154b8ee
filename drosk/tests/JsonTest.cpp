// The JSON writer and reader: layouts, escaping, number rendering, error
// texts with their locations, the options and JSON5, the depth limits in
// both directions, the error snippet, and the comment stripper. Round trips
// through Python's json, jq and nlohmann run in drosk.data_oracle.
#include "drosk/json/json.h"

#include <gtest/gtest.h>

#include "MessageOf.h"

#include <cmath>
#include <limits>

namespace drosk {
namespace {

using json::serialization_opts;

using testing_support::messageOf;

// Returns the text of the parse error, or "<no exception>" when the input was accepted, so an
// unexpected success shows up as a mismatch.
std::string parseErrorOf(StringPiece text, const serialization_opts& o = serialization_opts()) {
  return messageOf<json::parse_error>([&] { parseJson(text, o); });
}

// Wraps the number 1 in that many arrays, so nested(2) is [[1]]. Moving the value at each step
// avoids copying the whole nest built so far.
dynamic nested(int depth) {
  dynamic d = 1;
  for (int i = 0; i < depth; ++i) d = dynamic::array(std::move(d));
  return d;
}

TEST(JsonWriter, Layouts) {
  EXPECT_EQ(toJson(dynamic::array()), "[]");
  EXPECT_EQ(toJson(dynamic::object()), "{}");
  EXPECT_EQ(toPrettyJson(dynamic::array()), "[]");
  EXPECT_EQ(toPrettyJson(dynamic::object()), "{}");
  // "b" goes in first, so the pretty output starting with "a" shows that this layout sorts keys
  // without being asked.
  dynamic obj = dynamic::object("b", 1);
  obj["a"] = dynamic::array(1, 2);
  EXPECT_EQ(toPrettyJson(obj), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1\n}");
  serialization_opts o;
  o.sorted_keys = true;
  EXPECT_EQ(json::serialize(obj, o), R"({"a":[1,2],"b":1})");
  // The comparison is reversed while sorted_keys is still set, so the output shows that the custom
  // order decides.
  o.key_order = [](const dynamic& a, const dynamic& b) { return b < a; };
  EXPECT_EQ(json::serialize(obj, o), R"({"b":1,"a":[1,2]})");
  o.pretty = true;
  o.indent_width = 1;
  EXPECT_EQ(json::serialize(dynamic::array(1), o), "[\n 1\n]");
}

TEST(JsonWriter, Scalars) {
  struct Case {
    dynamic value;
    const char* text;
  };
  // The rows pin down the edges: 1.0 loses its fraction, small numbers switch to an exponent
  // between 0.000001 and 1e-7, 0x1f is escaped but 0x7f is not, and multi-byte UTF-8 passes
  // through unchanged.
  const Case cases[] = {
      {dynamic(), "null"},         {true, "true"},          {false, "false"},
      {-42, "-42"},                {1.0, "1"},              {1e21, "1E21"},
      {1e-7, "1E-7"},              {0.000001, "0.000001"},  {0.5, "0.5"},
      {"a/b", "\"a/b\""},          {"\x01", "\"\\u0001\""}, {"\x1f", "\"\\u001f\""},
      {"\x7f", "\"\x7f\""},        {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {"\xc3\xa9", "\"\xc3\xa9\""},
  };
  for (const Case& c : cases) EXPECT_EQ(toJson(c.value), c.text);
}

TEST(JsonWriter, EscapingOptions) {
  serialization_opts o;
  json::buildExtraAsciiToEscapeBitmap("/\"\x01\xff", o.extra_escapes);
  EXPECT_EQ(json::serialize(dynamic("a/b"), o), "\"a\\u002fb\"");
  EXPECT_EQ(json::serialize(dynamic("\""), o), "\"\\u0022\"");
  serialization_opts ascii;
  ascii.escape_non_ascii = true;
  EXPECT_EQ(json::serialize(dynamic("\xc3\xa9"), ascii), "\"\\u00e9\"");
  // This code point, U+1F600, does not fit four hex digits and needs a surrogate pair: less
  // 0x10000 it is 0xF600, whose upper bits 0x3D give d83d and whose lower ten bits 0x200 give
  // de00.
  EXPECT_EQ(json::serialize(dynamic("\xf0\x9f\x98\x80"), ascii), "\"\\ud83d\\ude00\"");
  serialization_opts check;
  check.check_utf8 = true;
  // 0x80, or 128, is a continuation byte with no lead byte before it, and the message reports that
  // value.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { json::serialize(dynamic("\x80"), check); }),
            "drosk::utf8ToCodePoint i=0 d=128");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { json::serialize(dynamic("\xff"), check); }),
            "drosk::utf8ToCodePoint encoding length maxed out");
  EXPECT_EQ(json::serialize(dynamic("ok \xc3\xa9"), check), "\"ok \xc3\xa9\"");
  serialization_opts replace;
  replace.replace_invalid_utf8 = true;
  // Each bad byte becomes one U+FFFD, written as EF BF BD, and the valid characters around it are
  // kept.
  EXPECT_EQ(json::serialize(dynamic("a\x80z\xff"), replace), "\"a\xEF\xBF\xBDz\xEF\xBF\xBD\"");
}

TEST(JsonWriter, ErrorsNameTheirLocation) {
  const double nan = std::nan("");
  EXPECT_EQ(messageOf<json::print_error>([&] { toJson(dynamic(nan)); }),
            "drosk::toJson: JSON object value was a NaN when serializing <undefined location>");
  EXPECT_EQ(messageOf<json::print_error>(
                [&] { toJson(dynamic::object("a", dynamic::array(1, nan))); }),
            "drosk::toJson: JSON object value was a NaN when serializing value at \"a\"->1");
  EXPECT_EQ(messageOf<json::print_error>(
                [&] { toJson(dynamic(-std::numeric_limits<double>::infinity())); }),
            "drosk::toJson: JSON object value was an INF when serializing <undefined location>");
  EXPECT_EQ(messageOf<json::print_error>([&] { toJson(dynamic::object(1, 2)); }),
            "drosk::toJson: JSON object key 1 was not a string when serializing key at 1");
  serialization_opts ints;
  ints.int_keys_as_strings = true;
  EXPECT_EQ(json::serialize(dynamic::object(1, true), ints), R"({"1":true})");
  // The integer 1 and the string "1" are distinct keys here but would print the same. The writer
  // refuses rather than produce an object with a duplicate key.
  dynamic mixed = dynamic::object(1, true);
  mixed["1"] = false;
  EXPECT_EQ(messageOf<json::print_error>([&] { json::serialize(mixed, ints); }),
            "drosk::toJson: Source object has integer and string keys representing the same "
            "value: 1");
  EXPECT_EQ(messageOf<json::print_error>([&] { json::serialize(dynamic::object(2.5, 1), ints); }),
            "drosk::toJson: JSON object key 2.5 was not a string or integer when serializing key "
            "at 2.5");
  serialization_opts safe;
  safe.js_safe_integers = true;
  // This is 2^53 + 1, the first positive integer a double cannot represent; 2^53 itself, on the
  // next line, is still accepted.
  EXPECT_THROW(json::serialize(dynamic(std::int64_t{9007199254740993}), safe), CheckedCastError);
  EXPECT_EQ(json::serialize(dynamic(std::int64_t{9007199254740992}), safe), "9007199254740992");
}

TEST(JsonWriter, DiagnosticPrinters) {
  // Both the NaN and the integer key would make toJson throw. The diagnostic printers have to show
  // such values, since they serve to display whatever a dynamic holds.
  const dynamic d = dynamic::object(1, std::nan(""));
  std::ostringstream pseudo;
  d.print_as_pseudo_json(pseudo);
  EXPECT_EQ(pseudo.str(), "{1:NaN}");
  std::ostringstream pretty;
  PrintTo(d, &pretty);
  EXPECT_EQ(pretty.str(), "{\n  1: NaN\n}");
}

TEST(JsonWriter, DepthLimitGuardsTheStack) {
  // The limit counts containers, not the scalar inside: 100 arrays around the number pass and 101
  // do not.
  EXPECT_NO_THROW(toJson(nested(100)));
  EXPECT_THROW(toJson(nested(101)), json::print_error);
  // The writer stops at the limit instead of descending further.
  EXPECT_THROW(toJson(nested(5000)), json::print_error);
  serialization_opts o;
  o.depth_limit = 2;
  EXPECT_EQ(json::serialize(nested(2), o), "[[1]]");
  // Objects and arrays count alike, so object, object, array makes three levels against a limit of
  // 2.
  EXPECT_THROW(json::serialize(dynamic::object("a", dynamic::object("b", dynamic::array(1))), o),
               json::print_error);
}

TEST(JsonReader, DocumentsAndTrailingInput) {
  EXPECT_EQ(parseJson("[1,2]  "), dynamic::array(1, 2));
  // Line numbers in messages start at 0, and the whitespace before the offending text is skipped.
  EXPECT_EQ(parseErrorOf("[1,2] x"),
            "json parse error on line 0 near `x': parsing didn't consume all input");
  // A NUL byte does not end the document.
  EXPECT_EQ(parseErrorOf(StringPiece("[1,2] \0 junk", 12)),
            "json parse error on line 0 near `\\x00 junk': parsing didn't consume all input");
  EXPECT_EQ(parseErrorOf("\n\n  tru"), "json parse error on line 2 near `tru': expected json value");
  // A raw control byte inside a string is accepted on input, although the writer always escapes
  // it.
  EXPECT_EQ(parseJson(" \"\x01 raw\" ").getString(), "\x01 raw");
}

TEST(JsonReader, ErrorSnippetIsBoundedAndEscaped) {
  const std::string evil = "[1, \x1b[31mred\x1b[0m, and then a lot more text]";
  // The snippet covers 16 bytes of input, counted before escaping. Escape sequences are printed as
  // \x1b, so a hostile document cannot send control codes to a terminal through the message.
  EXPECT_EQ(parseErrorOf(evil),
            "json parse error on line 0 near `\\x1b[31mred\\x1b[0m, an': expected json value");
}

TEST(JsonReader, Errors) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The escape errors give the character as a number: 120 is 'x', and -1 means the input ended
  // right after the backslash. The surrogate rows cover a second half on its own, a first half
  // with no escape after it, and a first half followed by an ordinary character.
  const Case cases[] = {
      {"[1,]", "expected json value"},
      {"[,]", "expected json value"},
      {"-", "expected digits after `-`"},
      {"{\"a\" 1}", "expected ':'"},
      {"{1:2}", "expected string for object key"},
      {"\"abc", "unterminated string"},
      {"\"\\x\"", "unknown escape 120 in string"},
      {"\"\\", "unknown escape -1 in string"},
      {"\"\\u12zz\"", "invalid hex digit"},
      {"\"\\u1", "expected 4 hex digits"},
      {"\"\\ude00\"", "invalid unicode code point (in range [0xdc00,0xdfff])"},
      {"\"\\ud83dx\"", "expected another unicode escape for second half of surrogate pair"},
      {"\"\\ud83d\\u0041\"", "second character in surrogate pair is invalid"},
      {"[1 2]", "expected ']'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string m = parseErrorOf(c.text);
    // Only the end of the message is compared, since the start carries a line and snippet that
    // differ from row to row.
    EXPECT_EQ(m.substr(m.size() - std::strlen(c.message)), c.message) << m;
  }
  serialization_opts lenient;
  lenient.trailing_commas = true;
  EXPECT_EQ(parseJson("[1,]", lenient), dynamic::array(1));
  EXPECT_EQ(parseJson("{\"a\":1,}", lenient), dynamic::object("a", 1));
  // The option allows a comma after an element, not in place of one.
  EXPECT_NE(parseErrorOf("[,]", lenient), "<no exception>");
}

TEST(JsonReader, DuplicateKeysLastWinsOrFail) {
  EXPECT_EQ(parseJson(R"({"a":1,"a":2})"), dynamic::object("a", 2));
  serialization_opts strict;
  strict.reject_duplicate_keys = true;
  const std::string m = parseErrorOf(R"({"a":1,"a":2})", strict);
  EXPECT_NE(m.find("duplicate key inserted"), std::string::npos) << m;
}

TEST(JsonReader, DepthLimit) {
  EXPECT_EQ(parseJson(std::string(100, '[') + "1" + std::string(100, ']')), nested(100));
  const std::string m = parseErrorOf(std::string(101, '[') + "1" + std::string(101, ']'));
  EXPECT_NE(m.find("recursion limit exceeded"), std::string::npos);
  // A million open brackets must be refused at the limit. A reader that descended first and
  // checked later would exhaust the stack.
  EXPECT_NE(parseErrorOf(std::string(1000000, '[')).find("recursion limit exceeded"),
            std::string::npos);
  // Keys are values inside their object: a string key at the innermost level.
  serialization_opts two;
  two.depth_limit = 2;
  EXPECT_EQ(parseJson(R"([{"k":1}])", two), parseJson(R"([{"k":1}])"));
  EXPECT_NE(parseErrorOf(R"([[{"k":1}]])", two).find("recursion limit exceeded"), std::string::npos);
}

TEST(JsonReader, Numbers) {
  EXPECT_EQ(parseJson("-0"), 0);
  // The minus sign of "-0" is lost because the result is an integer, not the double -0.0.
  EXPECT_TRUE(parseJson("-0").isInt());
  // Leading zeros are accepted here and do not mean octal; in JSON5 mode the same text is an
  // error.
  EXPECT_EQ(parseJson("012"), 12);
  EXPECT_EQ(parseJson("-9223372036854775808"), INT64_MIN);
  EXPECT_THROW(parseJson("9223372036854775808"), CheckedCastError);
  serialization_opts big;
  // The option only affects values outside the 64-bit range: 9223372036854775807 still fits and
  // remains an integer, while one more becomes a double.
  big.big_ints_as_double = true;
  EXPECT_TRUE(parseJson("9223372036854775808", big).isDouble());
  EXPECT_TRUE(parseJson("9223372036854775807", big).isInt());
  EXPECT_TRUE(parseJson("-9223372036854775809", big).isDouble());
  EXPECT_EQ(parseJson("1.5e2"), 150.0);
  EXPECT_TRUE(std::isnan(parseJson("NaN").getDouble()));
  EXPECT_EQ(parseJson("Infinity").getDouble(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parseJson("-Infinity").getDouble(), -std::numeric_limits<double>::infinity());
  serialization_opts text;
  // Numbers keep their spelling, so the trailing zero of "1.50" survives.
  text.numbers_as_text = true;
  EXPECT_EQ(parseJson("[NaN, Infinity, -Infinity, 1.50, 12]", text),
            dynamic::array("NaN", "Infinity", "-Infinity", "1.50", "12"));
  serialization_opts ints;
  // The unquoted key 1 is turned into the string "1", so the result equals the quoted form. With
  // permit_non_string_keys below it stays an integer and is looked up as one.
  ints.int_keys_as_strings = true;
  ints.permit_non_string_keys = false;
  EXPECT_EQ(parseJson("{1: true}", ints), parseJson(R"({"1": true})"));
  serialization_opts any;
  any.permit_non_string_keys = true;
  EXPECT_EQ(parseJson("{1: true, null: 2}", any).at(1), true);
}

TEST(JsonReader, Json5) {
  // The line comment runs up to the newline in the literal; without that newline the member e
  // would be part of it.
  const dynamic d = parseJson5("{a: 'x', $b_1: 0x1F, c: +Infinity, d: .5, // note\n e: [1,],}");
  EXPECT_EQ(d.at(StringPiece("a")), "x");
  EXPECT_EQ(d.at(StringPiece("$b_1")), 31);
  EXPECT_EQ(d.at(StringPiece("c")).getDouble(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(d.at(StringPiece("d")), 0.5);
  EXPECT_EQ(d.at(StringPiece("e")), dynamic::array(1));
  serialization_opts o;
  o.json5 = true;
  EXPECT_NE(parseErrorOf("0x", o).find("expected hex digits after '0x'"), std::string::npos);
  EXPECT_NE(parseErrorOf("0xFFFFFFFFFFFFFFFF", o).find("hex literal out of range"), std::string::npos);
  // The magnitude 2^63 alone does not fit a signed 64-bit integer, so the sign has to be taken
  // into account before the range check.
  EXPECT_EQ(parseJson("-0x8000000000000000", o), INT64_MIN);
  o.big_ints_as_double = true;
  EXPECT_EQ(parseJson("0xFFFFFFFFFFFFFFFF", o), 18446744073709551615.0);
  // The same options object is used for the remaining checks, so the setting is switched back to
  // keep them independent of it.
  o.big_ints_as_double = false;
  EXPECT_NE(parseErrorOf("012", o).find("leading zeros in numbers are not allowed"), std::string::npos);
  EXPECT_NE(parseErrorOf("'a\nb'", o).find("unescaped newline in string"), std::string::npos);
  // A backslash before the line break makes it legal, and the newline stays in the value.
  EXPECT_EQ(parseJson("'a\\\nb'", o), "a\nb");
  EXPECT_NE(parseErrorOf("/* open", o).find("unterminated block comment"), std::string::npos);
}

TEST(JsonReader, UnicodeEscapes) {
  EXPECT_EQ(parseJson(R"("\ud83d\ude00")").getString(), "\xf0\x9f\x98\x80");
  EXPECT_EQ(parseJson(R"("\u00e9\/")").getString(), "\xc3\xa9/");
}

TEST(JsonReader, Metadata) {
  json::MetadataMap map;
  const dynamic d = parseJsonWithMetadata("{\n\"a\":\n  1,\n\"b\": [\n2]}", &map);
  // The map is keyed by the address of each value inside the document, so lookups work only while
  // that document stays in place and unmodified.
  const dynamic* a = d.get_ptr(StringPiece("a"));
  ASSERT_TRUE(map.count(a));
  EXPECT_EQ(map[a].key_line, 1U);
  EXPECT_EQ(map[a].value_line, 2U);
  const dynamic* two = &d.at(StringPiece("b")).at(0);
  ASSERT_TRUE(map.count(two));
  EXPECT_EQ(map[two].value_line, 4U);
}

TEST(JsonComments, StripKeepsLinesAndStrings) {
  // Newlines inside and after comments are kept, so line numbers in later parse errors still match
  // the original text. The slashes inside the string are left alone.
  EXPECT_EQ(json::stripComments("{/* a\nb */\"x\": \"//not\" // c\n}"), "{\n\"x\": \"//not\" \n}");
  EXPECT_EQ(json::stripComments("\"a\\\"/*\""), "\"a\\\"/*\"");
  // Input that ends right after a backslash in a string throws, whereas an unclosed block comment
  // simply drops the rest.
  EXPECT_THROW(json::stripComments("\"abc\\"), std::logic_error);
  EXPECT_EQ(json::stripComments("1 /* open"), "1 ");
}

TEST(Json, RoundTripOfAnObjectKeepsEveryMember) {
  dynamic d = dynamic::object();
  // Multiples of 0.25 are exact in binary, so no rounding is involved. Each fourth one is a whole
  // number, such as 1.0 for i = 4, which is written as "1", so equality must hold between 1 and
  // 1.0.
  for (int i = 0; i < 300; ++i) d[std::to_string(i)] = dynamic::array(i, std::to_string(i), i * 0.25);
  EXPECT_EQ(parseJson(toJson(d)), d);
  EXPECT_EQ(parseJson(toPrettyJson(d)), d);
}

}  // namespace
}  // namespace drosk
