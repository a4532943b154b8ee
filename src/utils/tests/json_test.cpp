/*
 * Feeds literal texts to the strict JSON readers and compares values, error texts and printed
 * output exactly. A reader's result tests as true or false and holds a document or an error, so a
 * test asserts on it before it dereferences the document or asks for the message. Much of the
 * input runs through both the sorted and the insertion-ordered document kind, and the
 * number-keeping readers are checked by printing their documents back through the matching writer.
 */
#include "utils/json.h"

#include <gtest/gtest.h>

#include <string>

namespace qlix_lib::utils {
namespace {

TEST(JsonTest, ParsesDocuments) {
  auto v = parse_json_strict(R"( {"b": [1, 2.5, "x", null, true], "a": {"c": {}}} )");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ((*v)["b"][0], 1);
  EXPECT_EQ((*v)["b"][1], 2.5);
  EXPECT_EQ((*v)["b"][2], "x");
  EXPECT_TRUE((*v)["b"][3].is_null());
  EXPECT_EQ((*v)["b"][4], true);
  EXPECT_TRUE((*v)["a"]["c"].is_object());
  // nlohmann::json keeps members in a sorted map, so "a" comes out ahead of "b" although the text
  // has them the other way round.
  EXPECT_EQ(v->dump(), R"({"a":{"c":{}},"b":[1,2.5,"x",null,true]})");

  auto ordered = parse_ordered_json_strict(R"({"z": 1, "a": {"y": 2, "b": 3}, "m": [{"q": 1, "p": 2}]})");
  ASSERT_TRUE(ordered) << ordered.error().message();
  // This kind keeps insertion order, at the top, in nested objects and in objects inside arrays.
  EXPECT_EQ(ordered->dump(), R"({"z":1,"a":{"y":2,"b":3},"m":[{"q":1,"p":2}]})");

  for (const char* scalar : {"0", "\"s\"", "null", "false", "-1.5e3", "[]", "{}"}) {
    SCOPED_TRACE(scalar);
    EXPECT_TRUE(parse_json_strict(scalar));
    EXPECT_TRUE(parse_ordered_json_strict(scalar));
  }
}

TEST(JsonTest, RejectsDuplicateMembersAtAnyDepth) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The column is that of the closing quote of the repeated name, because the name is known only
  // once its string has been read. In the first text the second "a" fills columns 8 to 10, so the
  // error says 10.
  const Case cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
      {R"({"x": {"k": 1, "k": 2}})", "duplicate field `k` at line 1 column 18"},
      {"[{}, [{\"ok\": 1}, {\"d\": 1,\n  \"d\": []}]]", "duplicate field `d` at line 2 column 5"},
      {R"({"a": {"a": {"a": 1, "b": {"a": 2, "a": 3}}}})", "duplicate field `a` at line 1 column 38"},
      // Escapes are compared after decoding.
      {R"({"é":1,"\u00e9":2})", "duplicate field `é` at line 1 column 16"},  // columns count bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_json_strict(c.text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), c.error);
    auto o = parse_ordered_json_strict(c.text);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().message(), c.error);
  }
  // The same name in sibling or nested objects is fine.
  EXPECT_TRUE(parse_json_strict(R"({"a": {"a": 1}, "b": {"a": 2}, "c": [{"a": 1}, {"a": 2}]})"));
}

TEST(JsonTest, SyntaxErrorsCarryLineAndColumn) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"{\"a\": 1} x", "trailing characters at line 1 column 10"},
      {"[1]\n\n  ]", "trailing characters at line 3 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"", "unexpected end of input; expected '[', '{', or a literal at line 1 column 1"},
      {"[1,]", "unexpected ']'; expected '[', '{', or a literal at line 1 column 4"},
      {"{\n  \"a\": tru\n}", "invalid literal at line 2 column 11"},
      {"[1,\n", "unexpected end of input; expected '[', '{', or a literal at line 2 column 1"},
      {"{\"a\" 1}", "unexpected number literal; expected ':' at line 1 column 6"},
      {"\"\xFF\"", "invalid string: ill-formed UTF-8 byte at line 1 column 2"},
      {"[1e400]", "number out of range at line 1 column 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    auto v = parse_json_strict(c.text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), c.error);
  }
}

TEST(JsonTest, UnicodeEscapesAndBigNumbers) {
  auto v = parse_json_strict(R"(["\u00e9", "\ud83d\ude00", "\n\t\"\\\/", 18446744073709551615,
      -9223372036854775808, 123456789012345678901234567890, 1.7976931348623157e308, 5e-324])");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ((*v)[0], "\xC3\xA9");
  EXPECT_EQ((*v)[1], "\xF0\x9F\x98\x80");
  EXPECT_EQ((*v)[2], "\n\t\"\\/");
  EXPECT_TRUE((*v)[3].is_number_unsigned());
  // The largest unsigned 64-bit value; a detour through a double would round it up to 2^64.
  EXPECT_EQ((*v)[3].get<uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE((*v)[4].is_number_integer());
  EXPECT_EQ((*v)[4].get<int64_t>(), INT64_MIN);
  EXPECT_TRUE((*v)[5].is_number_float());  // beyond 64 bits: a floating-point value
  EXPECT_DOUBLE_EQ((*v)[6].get<double>(), 1.7976931348623157e308);
  EXPECT_GT((*v)[7].get<double>(), 0.0);

  // A high surrogate needs a low one right after it. Column 8 holds the closing quote instead, and
  // the error points there.
  auto lone = parse_json_strict(R"("\ud800")");
  ASSERT_FALSE(lone);
  EXPECT_NE(lone.error().message().find("at line 1 column 8"), std::string::npos) << lone.error().message();
}

TEST(JsonTest, TypeNamesAndInvalidTypeTexts) {
  struct Case {
    nlohmann::json value;
    const char* name;
    const char* invalid;
  };
  // The two texts use different words for numbers: 1.5 has the type name "number" but is described
  // as "floating point". 2.0 keeps its fraction, which tells it from the integer 2. Arrays and
  // objects are named without their content.
  const Case cases[] = {
      {nullptr, "null", "invalid type: null, expected a string"},
      {true, "boolean", "invalid type: boolean true, expected a string"},
      {false, "boolean", "invalid type: boolean false, expected a string"},
      {5, "integer", "invalid type: integer 5, expected a string"},
      {-7, "integer", "invalid type: integer -7, expected a string"},
      {18446744073709551615ull, "integer", "invalid type: integer 18446744073709551615, expected a string"},
      {1.5, "number", "invalid type: floating point 1.5, expected a string"},
      {2.0, "number", "invalid type: floating point 2.0, expected a string"},
      {"x", "string", "invalid type: string \"x\", expected a string"},
      {"a\"b\\c\n", "string", "invalid type: string \"a\\\"b\\\\c\\n\", expected a string"},
      {nlohmann::json::array({1}), "sequence", "invalid type: sequence, expected a string"},
      {nlohmann::json::object(), "map", "invalid type: map, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(json_type_name(c.value), c.name);
    EXPECT_EQ(json_invalid_type(c.value, "a string"), c.invalid);
  }
}

TEST(JsonTest, PrettyOutput) {
  nlohmann::ordered_json o = {{"b", 1}, {"a", {1, 2}}};
  EXPECT_EQ(to_pretty(o), "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2\n  ]\n}");
  EXPECT_EQ(to_pretty(nlohmann::json::array()), "[]");
  // Invalid UTF-8 in a string is replaced rather than thrown.
  EXPECT_EQ(to_pretty(nlohmann::json("a\xFF")), "\"a\xEF\xBF\xBD\"");
}

// Files of other programs keep their numbers as written: the document model
// alone rounds big integers through doubles and prints -0 as 0.
TEST(JsonTest, KeepingNumbersWritesEachNumberBackAsItsText) {
  struct Case {
    const char* number;
    bool held_as_number;  // printed the same by the model, so kept as a number
  };
  // A number stays a number only if the model prints the same characters. 1.50 would come back as
  // 1.5, and the long 0.1000... shares its double with 0.1, so both must carry their text. -0.0
  // can stay because a double keeps the sign of zero.
  const Case cases[] = {
      {"0", true},
      {"-7", true},
      {"18446744073709551615", true},
      {"2.5", true},
      {"-0", false},
      {"123456789012345678901234567890", false},
      {"-9223372036854775809", false},
      {"1e3", false},
      {"1.50", false},
      {"-0.0", true},
      {"6.02214076E+23", false},
      {"0.1000000000000000055511151231257827", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    // Member names in byte order, so both document kinds keep the text.
    const std::string text = std::string("{\n  \"a\": ") + c.number + ",\n  \"b\": [\n    " + c.number + "\n  ]\n}";
    auto plain = parse_json_keeping_numbers(text);
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(to_pretty_keeping_numbers(*plain), text);
    EXPECT_EQ((*plain)["a"].is_number(), c.held_as_number);
    auto ordered = parse_ordered_json_keeping_numbers(text);
    ASSERT_TRUE(ordered) << ordered.error().message();
    EXPECT_EQ(to_pretty_keeping_numbers(*ordered), text);
    // At the top level and at the end of the text, with no byte after it.
    auto bare = parse_json_keeping_numbers(c.number);
    ASSERT_TRUE(bare) << bare.error().message();
    EXPECT_EQ(to_pretty_keeping_numbers(*bare), c.number);
  }
  // Strings keep their escapes, and the reader stays strict.
  auto strings = parse_json_keeping_numbers(R"({"s": "1e3 \"quoted\"", "n": 1E3})");
  ASSERT_TRUE(strings);
  // The sorted kind puts "n" first. The string that merely contains 1e3 stays quoted and escaped
  // while n is printed as the bare text 1E3, so the writer has to tell a kept number from a
  // string.
  EXPECT_EQ(to_pretty_keeping_numbers(*strings), "{\n  \"n\": 1E3,\n  \"s\": \"1e3 \\\"quoted\\\"\"\n}");
  EXPECT_FALSE(parse_json_keeping_numbers(R"({"a": 1, "a": 2})"));
}

}  // namespace
}  // namespace qlix_lib::utils
