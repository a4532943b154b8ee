// The JSON text machinery and the SimpleJSON protocol: texts derived by hand
// from the rules (the derivation beside each), checked in both directions
// and through every way of cutting the input into a chain; the errors with
// their messages; the nesting limits; and the output parsed by an
// independent JSON parser.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include <tarn/protocol/SimpleJSONProtocol.h>

#include "JsonValueCodec.h"

namespace tarn::testing {
namespace {

using Writer = SimpleJSONWireWriter;
using Reader = SimpleJSONWireReader;

Json parse(const std::string& s) { return Json::parse(s); }

// A struct value from (name, id, value) triples.
Json field(const char* name, int id, Json v) { return Json{{"id", id}, {"name", name}, {"v", std::move(v)}}; }
// The tag t travels with the value because JSON text does not tell an i32 from a double or a
// string from a binary.
Json scalar(const char* t, Json v) { return Json{{"t", t}, {"v", std::move(v)}}; }
// Bytes are kept as hex so that control bytes and bytes that are not UTF-8 can sit in a Json value
// and still compare exactly.
Json str(std::string_view bytes) { return scalar("string", hexOf(bytes)); }
Json bin(std::string_view bytes) { return scalar("binary", hexOf(bytes)); }
// Fields are an array, so their order is part of the comparison: a text with b before a must
// decode to b before a.
Json structOf(std::vector<Json> fields) { return Json{{"t", "struct"}, {"fields", Json(std::move(fields))}}; }

// One entry serves both directions: value must encode to exactly text, and text must decode to
// exactly value.
struct TextVector {
  std::string what;
  Json value;
  std::string text;
  bool jsonText = true;  // the text is JSON (container keys are not)
};

// Container values name their element types even when empty, because the schema for decoding is
// taken from the value and an empty list has no element to take it from. Floats are stored widened
// to double, so 0.1f appears as double(0.1f) and compares equal only if the reader rounds to float
// first.
std::vector<TextVector> textVectors() {
  const Json ab = structOf({field("a", 1, scalar("i32", 5)), field("b", 2, str("x"))});
  return {
      {"struct of an i32 and a string", ab, R"({"a":5,"b":"x"})"},
      {"empty struct", structOf({}), "{}"},
      {"list of two empty structs",
       Json{{"t", "list"}, {"elem", "struct"}, {"v", Json::array({structOf({}), structOf({})})}}, "[{},{}]"},
      // Keys that are integers are quoted; a map is an object.
      {"map {1: true}",
       Json{{"t", "map"}, {"key", "i32"}, {"val", "bool"},
            {"v", Json::array({Json::array({scalar("i32", 1), scalar("bool", true)})})}},
       R"({"1":true})"},
      {"map {7: false} of i16 keys",
       Json{{"t", "map"}, {"key", "i16"}, {"val", "bool"},
            {"v", Json::array({Json::array({scalar("i16", 7), scalar("bool", false)})})}},
       R"({"7":false})"},
      {"list [1, 2]", Json{{"t", "list"}, {"elem", "i32"}, {"v", Json::array({scalar("i32", 1), scalar("i32", 2)})}},
       "[1,2]"},
      {"set of bytes, extremes",
       Json{{"t", "set"}, {"elem", "byte"}, {"v", Json::array({scalar("byte", -128), scalar("byte", 127)})}},
       "[-128,127]"},
      {"i64 minimum", scalar("i64", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {"bool true", scalar("bool", true), "true"},
      // a, 0x01 (no letter: \u0001), backslash doubled, '/' as it is, 0x0A as \n.
      {"escapes", str("a\x01\\/\n"), R"("a\u0001\\/\n")"},
      {"double quote, 0x1f, 0x7f and UTF-8 bytes", str("\"\x1f\x7f\xc3\xa9"), "\"\\\"\\u001f\x7f\xc3\xa9\""},
      {"the control bytes with letters", str("\b\t\n\f\r\x0b"), R"("\b\t\n\f\r\u000b")"},
      // Shortest round-trip text, 'E', plain from 1e-6 up to (not including) 1e21.
      {"double 1.0", scalar("double", 1.0), "1"},
      {"double 0.5", scalar("double", 0.5), "0.5"},
      {"double 1e-7", scalar("double", 1e-7), "1E-7"},
      {"double 1e-6", scalar("double", 1e-6), "0.000001"},
      {"double 1e20", scalar("double", 1e20), "100000000000000000000"},
      {"double 1e21", scalar("double", 1e21), "1E21"},
      {"double -0", scalar("double", -0.0), "-0"},
      {"double 0.1", scalar("double", 0.1), "0.1"},
      // The smallest subnormal: 4.9406564584124654E-324, shortest digit 5.
      {"double 5e-324", scalar("double", 5e-324), "5E-324"},
      {"double -2.5e300", scalar("double", -2.5e300), "-2.5E300"},
      {"double NaN", scalar("double", "nan"), R"("NaN")"},
      {"double +infinity", scalar("double", "inf"), R"("Infinity")"},
      {"double -infinity", scalar("double", "-inf"), R"("-Infinity")"},
      // 0.1f is 0.100000001490116..., whose shortest float text is 0.1.
      {"float 0.1", scalar("float", double(0.1f)), "0.1"},
      // The largest float, 340282346638528859811704183484516925440: shortest
      // digits 34028235, decimal exponent 38 (written with E).
      {"float maximum", scalar("float", double(std::numeric_limits<float>::max())), "3.4028235E38"},
      {"float -infinity", scalar("float", "-inf"), R"("-Infinity")"},
      // 0xFF 0xEE = 111111 111110 1110(00): '/', '+', '4'; no padding.
      {"binary ff ee", bin("\xff\xee"), R"("/+4")"},
      {"binary empty", bin(""), R"("")"},
      // "a" = 011000 01(0000): Y Q; "abc" = 011000 010110 001001 100011: Y W J j.
      {"binary a", bin("a"), R"("YQ")"},
      {"binary abcd", bin("abcd"), R"("YWJjZA")"},
      // Integer, boolean and finite floating keys are quoted; non-finite ones
      // are quoted anyway; string and binary keys are strings.
      {"map of bool keys",
       Json{{"t", "map"}, {"key", "bool"}, {"val", "byte"},
            {"v", Json::array({Json::array({scalar("bool", true), scalar("byte", 1)}),
                               Json::array({scalar("bool", false), scalar("byte", 2)})})}},
       R"({"true":1,"false":2})"},
      {"map of double keys",
       Json{{"t", "map"}, {"key", "double"}, {"val", "string"},
            {"v", Json::array({Json::array({scalar("double", 1.5), str("x")}),
                               Json::array({scalar("double", "nan"), str("")}),
                               Json::array({scalar("double", "-inf"), str("y")}),
                               Json::array({scalar("double", 1e-7), str("z")})})}},
       R"({"1.5":"x","NaN":"","-Infinity":"y","1E-7":"z"})"},
      {"map of float keys",
       Json{{"t", "map"}, {"key", "float"}, {"val", "i64"},
            {"v", Json::array({Json::array({scalar("float", double(0.1f)), scalar("i64", -1)})})}},
       R"({"0.1":-1})"},
      {"map of binary keys to lists",
       Json{{"t", "map"}, {"key", "binary"}, {"val", "list"},
            {"v", Json::array({Json::array({bin("\xff\xee"),
                                             Json{{"t", "list"}, {"elem", "i64"}, {"v", Json::array({scalar("i64", 3)})}}}),
                               Json::array({bin(""), Json{{"t", "list"}, {"elem", "i64"}, {"v", Json::array()}}})})}},
       R"({"/+4":[3],"":[]})"},
      {"empty map", Json{{"t", "map"}, {"key", "string"}, {"val", "i32"}, {"v", Json::array()}}, "{}"},
      {"nested struct, a field named with escapes",
       structOf({field("in\"ner", 3, structOf({field("x", 1, scalar("bool", false))})),
                 field("l", 4, Json{{"t", "list"}, {"elem", "double"}, {"v", Json::array({scalar("double", 2.0)})}})}),
       R"({"in\"ner":{"x":false},"l":[2]})"},
      // A struct key is written as it comes (not JSON, but it reads back).
      {"map with struct keys",
       Json{{"t", "map"}, {"key", "struct"}, {"val", "i32"},
            {"v", Json::array({Json::array({structOf({field("k", 1, scalar("i32", 1))}), scalar("i32", 2)})})}},
       R"({{"k":1}:2})", false},
  };
}

TEST(JsonText, EncodesAndDecodesEveryVectorThroughEveryChainSplit) {
  for (const auto& c : textVectors()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(encodeJsonValue<Writer>(c.value), c.text);
    // A struct used as a map key gives {{"k":1}:2}, which a JSON parser rejects, so that entry is
    // checked against our own reader alone.
    if (c.jsonText) {
      EXPECT_NO_THROW(parse(c.text)) << c.text;
    }
    // The text carries no types, so the decoder has to be told them: 1 could be an i32, an i64 or
    // the double 1.0.
    const Json schema = schemaOf(c.value);
    // A token may straddle two pieces of the chain, for example an escape cut after its backslash,
    // and the result must not depend on where the cuts fall.
    for (const auto& pieces : splitsOf(c.text)) {
      SCOPED_TRACE(describe(pieces));
      auto chain = chainOf(pieces);
      std::size_t consumed = 0;
      EXPECT_EQ(decodeJsonValue<Reader>(*chain, schema, consumed), c.value);
      EXPECT_EQ(consumed, c.text.size());
      // Skipping consumes what reading consumes.
      Reader r;
      r.setInput(chain.get());
      // The same type code is passed for numbers, strings and lists too, so skip has to go by the
      // text it meets and not by the code.
      r.skip(FieldTypeCode::Struct);
      EXPECT_EQ(r.cursor().getCurrentPosition(), c.text.size());
    }
  }
}

TEST(JsonText, WriteCountsAreTheBytesWritten) {
  drosk::IoChunkQueue q;
  std::uint32_t n = 0;
  {
    // The inner block destroys the writer before the queue is read, so the test does not depend on
    // when the writer hands over its last bytes.
    Writer w;
    w.setOutput(&q, 64);
    // The map is announced with double keys and string values, yet the second entry has a float
    // key and a binary value; the announced types leave no trace in the text.
    n += w.writeMapBegin(FieldTypeCode::Double, FieldTypeCode::String, 2);
    n += w.writeDouble(std::numeric_limits<double>::quiet_NaN());
    // The control byte grows to six characters, so this call counts 1 + 6 and two quotes, plus the
    // separator that belongs to the entry.
    n += w.writeString("a\x01");
    n += w.writeFloat(-std::numeric_limits<float>::infinity());
    n += w.writeBinary(std::string_view("\xff\xee"));
    n += w.writeMapEnd();
  }
  std::string out;
  q.appendToString(out);
  EXPECT_EQ(out, R"({"NaN":"a\u0001","-Infinity":"/+4"})");
  // Separators and quotes are counted by the calls that write them, so the sum is the whole text:
  // 1 + 5 + 1 + 9 + 1 + 11 + 1 + 5 + 1 = 35.
  EXPECT_EQ(n, out.size());
}

// Texts only read (whitespace, other field orders, escapes the writer
// does not produce, members to pass over).
struct ReadVector {
  std::string what;
  std::string text;
  // The schema is given separately because the expected value may lack members the text mentions:
  // with only null members the value is an empty struct, from which a and b could not be derived.
  Json schema;
  Json value;
};

// Only a and b are known names here. A member called anything else takes the path for unknown
// members, which the tables below use for skipping and for its errors.
Json abSchema() {
  return parse(R"({"t":"struct","fields":[{"name":"a","id":1,"type":{"t":"i32"}},
                                          {"name":"b","id":2,"type":{"t":"string"}}]})");
}

// Expected fields stand in the order of the text, not of the ids. The string with U+0000 is built
// with an explicit length of 4, since a plain literal would end at its zero byte. The surrogate
// pair works out as 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
std::vector<ReadVector> readVectors() {
  const Json a5 = field("a", 1, scalar("i32", 5));
  const Json bx = field("b", 2, str("x"));
  return {
      {"whitespace everywhere, other order", " { \"b\" : \"x\" ,\t\"a\"\n:\r5 } ", abSchema(), structOf({bx, a5})},
      {"pretty-printed, indentation longer than 16 bytes",
       "{\n                        \"a\" : 5,\n \t\r                         \"b\":\n\"x\"\n}\n", abSchema(),
       structOf({a5, bx})},
      {"a null member is absent", R"({"a":null,"b":"x"})", abSchema(), structOf({bx})},
      {"only null members", R"({"a":null , "b" : null})", abSchema(), structOf({})},
      {"an unknown member is skipped whole", R"({"zzz":[1,{"q":[true,null]}],"a":5})", abSchema(), structOf({a5})},
      {"unknown members of every shape",
       R"({"s":"\"}","n":-1.5e3,"t":true,"f":false,"z":null,"o":{"k":{}, "1":[[]]},"a":5})", abSchema(),
       structOf({a5})},
      // U+00E9 is C3 A9 in UTF-8.
      {"a \\u escape", R"("\u00e9")", Json{{"t", "string"}}, str("\xc3\xa9")},
      // U+1F600 = 0x10000 + (0xD83D - 0xD800) * 0x400 + (0xDE00 - 0xDC00): F0 9F 98 80.
      {"a surrogate pair", R"("\ud83d\ude00")", Json{{"t", "string"}}, str("\xf0\x9f\x98\x80")},
      {"upper-case hex, U+FFFF and U+0000", R"("\uFFFF\u0000")", Json{{"t", "string"}}, str(std::string("\xef\xbf\xbf\0", 4))},
      {"every short escape", R"("\"\\\/\b\f\n\r\t")", Json{{"t", "string"}}, str("\"\\/\b\f\n\r\t")},
      {"control bytes are taken as they are", "\"\x01\t\x7f\"", Json{{"t", "string"}}, str("\x01\t\x7f")},
      {"base64 with padding", R"("/+4=")", Json{{"t", "binary"}}, bin("\xff\xee")},
      {"base64 with more padding than needed", R"("YQ====")", Json{{"t", "binary"}}, bin("a")},
      {"-NaN", R"("-NaN")", Json{{"t", "double"}}, scalar("double", "nan")},
      {"double with exponent and plus", "+1.25e+2", Json{{"t", "double"}}, scalar("double", 125.0)},
      {"float from a long text", "0.100000001490116119384765625", Json{{"t", "float"}}, scalar("float", double(0.1f))},
      {"i32 maximum", "2147483647", Json{{"t", "i32"}}, scalar("i32", 2147483647)},
      {"quoted key with blanks around the number", R"({" 7 ":true})",
       parse(R"({"t":"map","key":{"t":"i32"},"val":{"t":"bool"}})"),
       Json{{"t", "map"}, {"key", "i32"}, {"val", "bool"},
            {"v", Json::array({Json::array({scalar("i32", 7), scalar("bool", true)})})}}},
      {"whitespace in lists", "[ 1 , 2 ]", parse(R"({"t":"list","elem":{"t":"i32"}})"),
       Json{{"t", "list"}, {"elem", "i32"}, {"v", Json::array({scalar("i32", 1), scalar("i32", 2)})}}},
  };
}

TEST(JsonText, ReadsWhatItDoesNotWriteThroughEveryChainSplit) {
  for (const auto& c : readVectors()) {
    SCOPED_TRACE(c.what);
    const std::string text = c.text;
    for (const auto& pieces : splitsOf(text)) {
      SCOPED_TRACE(describe(pieces));
      auto chain = chainOf(pieces);
      std::size_t consumed = 0;
      // The consumed count is not compared, because some of these texts go on with whitespace
      // after the value.
      EXPECT_EQ(decodeJsonValue<Reader>(*chain, c.schema, consumed), c.value);
    }
  }
}

// Each malformed input fails with the same error however it is cut.
struct BadText {
  std::string what;
  std::string text;
  Json schema;
  std::string error;  // what()
};

// A number or keyword is first gathered as a run of characters and then judged whole, so the
// message quotes the run: 1.0 read as an int is reported as "1.0" and not as a stray point. A
// quote ends the run before it starts, so "1" in value position is reported as an empty int.
std::vector<BadText> badTexts() {
  const Json s{{"t", "string"}};
  // An int read at the very end of the input is an empty run and a data error, whereas a struct or
  // string that runs out reports underflow.
  const Json i32{{"t", "i32"}};
  return {
      {"lead surrogate then x", R"("\ud83dx")", s, R"(expected '\' (hex 0x5c), read 'x' (hex 0x78))"},
      {"lead surrogate then \\x", R"("\ud83d\x")", s, "expected 'u' (hex 0x75), read 'x' (hex 0x78)"},
      {"a lone trailing surrogate", R"("\ude00")", s, "expected utf16 code unit, got 'de00'."},
      {"lead surrogate then no trail", R"("\ud83d\u0041")", s, "expected utf16 trailing surrogate, got '0041'."},
      {"unknown escape", R"("\q")", s, "Expected control char, got 'q'."},
      {"bad hex digit", R"("\u12g4")", s, "Expected hex val ([0-9a-f]); got 'g'."},
      {"bad hex digit, a control byte", "\"\\u\x01\"", s, "Expected hex val ([0-9a-f]); got '\\001'."},
      {"not a bool", "tru", Json{{"t", "bool"}}, R"("tru" is not a valid bool)"},
      {"a quoted bool in value position", R"("true")", Json{{"t", "bool"}}, R"("" is not a valid bool)"},
      {"a quoted int in value position", R"("1")", i32, R"("" is not a valid int)"},
      {"an int with a fraction", "1.0", i32, R"("1.0" is not a valid int)"},
      {"an int with an exponent", "1e3", i32, R"("1e3" is not a valid int)"},
      {"a byte out of range", "128", Json{{"t", "byte"}}, R"("128" is not a valid signed char)"},
      {"an i16 out of range", "-32769", Json{{"t", "i16"}}, R"("-32769" is not a valid short)"},
      {"an i64 out of range", "9223372036854775808", Json{{"t", "i64"}},
       R"("9223372036854775808" is not a valid long long)"},
      {"an empty int at the end", "", i32, R"("" is not a valid int)"},
      {"a quoted finite double", R"("1.5")", Json{{"t", "double"}}, R"("1.5" is not a valid float/double)"},
      {"a lower-case nan", R"("nan")", Json{{"t", "float"}}, R"("nan" is not a valid float/double)"},
      {"a double that is no number", "1.5.5", Json{{"t", "double"}}, R"("1.5.5" is not a valid float/double)"},
      {"an unquoted map key", R"({7:false})", parse(R"({"t":"map","key":{"t":"i32"},"val":{"t":"bool"}})"),
       R"(expected '"' (hex 0x22), read '7' (hex 0x37))"},
      {"a map key that is no number", R"({"x":false})", parse(R"({"t":"map","key":{"t":"i32"},"val":{"t":"bool"}})"),
       R"("x" is not a valid int)"},
      {"a float key that is no number", R"({"1.5x":1})", parse(R"({"t":"map","key":{"t":"float"},"val":{"t":"i32"}})"),
       R"("1.5x" is not a valid float)"},
      {"a null that is not", R"({"a":nul})", abSchema(), R"("nul" is not valid JSON)"},
      {"a comma before the end", R"({"a":5,})", abSchema(), R"(expected '"' (hex 0x22), read '}' (hex 0x7d))"},
      {"a missing colon", R"({"a" 5})", abSchema(), "expected ':' (hex 0x3a), read '5' (hex 0x35)"},
      {"a missing comma", R"({"a":5 "b":"x"})", abSchema(), R"(expected ',' (hex 0x2c), read '"' (hex 0x22))"},
      {"a missing comma in a list", "[1 2]", parse(R"({"t":"list","elem":{"t":"i32"}})"),
       "expected ',' (hex 0x2c), read '2' (hex 0x32)"},
      {"an unknown member of no JSON shape", R"({"zz":x})", abSchema(), R"("x" is not a valid start to a JSON field)"},
      {"an unknown member with a bad keyword", R"({"zz":nan})", abSchema(), R"("nan" is not valid JSON)"},
      {"an unknown member that is a bad number", R"({"zz":1-})", abSchema(), R"("1-" is not a valid float/double)"},
      {"an unknown member without its value in an object", R"({"zz":{"k"}})", abSchema(),
       "expected ':' (hex 0x3a), read '}' (hex 0x7d)"},
      {"an unknown member running out", R"({"zz":)", abSchema(), R"("\000" is not a valid start to a JSON field)"},
      // A byte above 0x7f is shown with its own hex, not a sign-extended one.
      {"a high byte where a brace belongs", "\xc3", abSchema(), "expected '{' (hex 0x7b), read '\xc3' (hex 0xc3)"},
      {"a field name that is no string", "{5:1}", abSchema(), "expected '\"' (hex 0x22), read '5' (hex 0x35)"},
      {"base64 with a character outside the alphabet", R"("ab*d")", Json{{"t", "binary"}}, "invalid base64 character"},
      {"base64 with padding inside", R"("YQ==YQ")", Json{{"t", "binary"}}, "invalid base64 character"},
      {"base64 with a lone final character", R"("YWJjZ")", Json{{"t", "binary"}},
       "truncated base64 text: a lone final character"},
      {"a string that ends early", R"("abc)", s, "underflow"},
      {"an escape that ends early", R"("\u00)", s, "underflow"},
      {"a struct that ends early", R"({"a":5)", abSchema(), "underflow"},
      {"nothing at all", "", abSchema(), "underflow"},
  };
}

TEST(JsonText, MalformedInputFailsWithItsMessageThroughEveryChainSplit) {
  for (const auto& c : badTexts()) {
    SCOPED_TRACE(c.what);
    for (const auto& pieces : splitsOf(c.text)) {
      SCOPED_TRACE(describe(pieces));
      auto chain = chainOf(pieces);
      // Left unset on purpose of the path taken: the decoder is expected to throw, and nothing
      // reads it afterwards.
      std::size_t consumed;
      try {
        decodeJsonValue<Reader>(*chain, c.schema, consumed);
        // Reached only when the malformed text was accepted.
        ADD_FAILURE() << "decoded";
      } catch (const protocol::RpcProtocolError& e) {
        // Both the type and the full message are compared, since the message quotes input bytes
        // that may have come from different pieces.
        EXPECT_EQ(e.getType(), protocol::RpcProtocolError::INVALID_DATA);
        EXPECT_EQ(std::string(e.what()), c.error);
      } catch (const std::out_of_range& e) {
        // Running out of input surfaces as out_of_range and not as a protocol error, so it has its
        // own handler; an exception of another type leaves the test and fails it.
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
}

// A NaN is unequal to itself, so the results are compared as bit patterns. These also show the
// sign: "-NaN" differs from "NaN" only in the top bit, 0xFFF8 against 0x7FF8 in the leading bytes.
TEST(JsonText, NonFiniteValuesReadBackWithTheirBits) {
  struct Case {
    const char* text;
    std::uint64_t doubleBits;
    std::uint32_t floatBits;
  };
  for (const Case& c : {Case{R"("NaN")", 0x7FF8000000000000u, 0x7FC00000u},
                        Case{R"("-NaN")", 0xFFF8000000000000u, 0xFFC00000u},
                        Case{R"("Infinity")", 0x7FF0000000000000u, 0x7F800000u},
                        Case{R"("-Infinity")", 0xFFF0000000000000u, 0xFF800000u}}) {
    SCOPED_TRACE(c.text);
    auto chain = chainOf({c.text});
    Reader r;
    r.setInput(chain.get());
    double d;
    r.readDouble(d);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(d), c.doubleBits);
    // A second reader starts again at the front of the same chain; reading does not use the chain
    // up.
    Reader rf;
    rf.setInput(chain.get());
    float f;
    rf.readFloat(f);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(f), c.floatBits);
  }
  // Either NaN is written as the one spelling.
  EXPECT_EQ(encodeJsonValue<Writer>(scalar("double", "nan")), R"("NaN")");
  // The sign of a NaN has no place in the Json test values, so this one is written directly.
  EXPECT_EQ(encodeWith<Writer>([](Writer& w) { w.writeDouble(-std::numeric_limits<double>::quiet_NaN()); }),
            R"("NaN")");
}

// The generated-reader loop: the field name is translated by a table, and
// the value is read only when the translated type is the expected one.
struct AbTraits {
  // An unknown name leaves id and type as the reader set them, and the caller's skip relies on
  // that. The comma operator keeps both assignments under the one if.
  static void translateFieldName(std::string_view name, std::int16_t& id, FieldTypeCode& type) {
    if (name == "a") id = 1, type = FieldTypeCode::I32;
    else if (name == "b") id = 2, type = FieldTypeCode::String;
  }
};

// Optionals tell an absent member from one that was read as 0 or as an empty string.
struct Ab {
  std::optional<std::int32_t> a;
  std::optional<std::string> b;
};

Ab readAb(const std::string& text) {
  auto chain = chainOf({text});
  Reader in;
  in.setInput(chain.get());
  detail::WireReaderStructReadState<Reader> state;
  Ab out;
  state.readStructBegin(in);
  state.readFieldBegin(in);
  while (state.fieldType != FieldTypeCode::Stop) {
    // JSON text gives a name but no field id, so the translation has to run before the comparisons
    // below; without it neither a nor b would be recognised.
    state.fillFieldTraitsFromName<AbTraits>();
    // The type is compared along with the id, so a field whose type differs falls through to skip.
    // emplace makes the value first and the reader then fills it in place.
    if (state.fieldId == 1 && state.fieldType == FieldTypeCode::I32) in.readI32(out.a.emplace());
    else if (state.fieldId == 2 && state.fieldType == FieldTypeCode::String) in.readString(out.b.emplace());
    else in.skip(state.fieldType);
    // Each field is ended before the next one is begun, also after a skip, so that the reader's
    // state moves on by one member at a time.
    in.readFieldEnd();
    state.readFieldBegin(in);
  }
  state.readStructEnd(in);
  // The closing brace must be the last byte consumed, which fails if a skip stops short or runs
  // over.
  EXPECT_TRUE(in.cursor().isAtEnd());
  return out;
}

TEST(SimpleJson, ReadStateTranslatesNamesAndSkipsTheRest) {
  // The unknown member comes first and contains nested containers, so reading a correctly shows
  // that the skip ended exactly at its comma.
  Ab v = readAb(R"({"zzz":[1,{"q":[true,null]}],"a":5})");
  EXPECT_EQ(v.a, 5);
  EXPECT_FALSE(v.b);
  // Names are matched whole: a2 is not a, and the a inside its object must not overwrite the -7
  // already read.
  v = readAb(R"({ "b" : "x" , "a" : -7, "a2": {"a": 1}})");
  EXPECT_EQ(v.a, -7);
  EXPECT_EQ(v.b, "x");
  // A null member counts as absent, so the branch that would emplace a is not taken.
  v = readAb(R"({"a":null,"b":"x"})");
  EXPECT_FALSE(v.a);
  EXPECT_EQ(v.b, "x");
}

TEST(SimpleJson, BinaryIntoAChainReplacesWhatItHeld) {
  auto chain = chainOf({R"(["/+4","YQ"])"});
  Reader r;
  r.setInput(chain.get());
  FieldTypeCode e;
  std::uint32_t n;
  r.readListBegin(e, n);
  // The length of a JSON list is unknown until its end, so the reader reports kNoSize and the
  // caller has to ask peekList for more elements.
  EXPECT_EQ(n, Reader::kNoSize);
  // The target starts with 3 bytes of content, so appending instead of replacing would give a
  // length of 5 rather than 2.
  drosk::IoChunk target(drosk::IoChunk::CREATE, 8);
  std::memcpy(target.writableData(), "old", 3);
  target.append(3);
  r.readBinary(target);
  std::string got;
  // insert makes got 8 zero bytes long before its address is taken, so the pull has room; only the
  // first 2 bytes are meaningful.
  drosk::io::Cursor(&target).pullAtMost(got.insert(0, 8, '\0').data(), 8);
  EXPECT_EQ(target.computeChainDataLength(), 2u);
  EXPECT_EQ(got.substr(0, 2), "\xff\xee");
  std::unique_ptr<drosk::IoChunk> owned = drosk::IoChunk::copyBuffer("zzz", 3);
  // The owned form is given a chunk that already has content too, and must end up as a single
  // chunk holding just the decoded byte.
  r.readBinary(owned);
  ASSERT_TRUE(owned);
  EXPECT_FALSE(owned->isChained());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(owned->data()), owned->length()), "a");
  // Both elements are used up, so the next byte is the closing bracket. The check comes before
  // readListEnd, which consumes it.
  EXPECT_FALSE(r.peekList());
  r.readListEnd();
  // The small-string form of the base64 reader.
  auto text = chainOf({R"("YWJjZA==")"});
  Reader rs;
  rs.setInput(text.get());
  drosk::sso_string small("previous");
  // The decoded text is shorter than the old content, 4 characters against 8, so a leftover tail
  // would show.
  rs.readJSONBase64(small);
  EXPECT_EQ(std::string_view(small.data(), small.size()), "abcd");
}

TEST(SimpleJson, ChainedBinaryIsWrittenAsOneRange) {
  auto chain = chainOf({"\xff", "", "\xee"});
  drosk::IoChunkQueue q;
  {
    Writer w;
    w.setOutput(&q, 64);
    // Base64 groups bits across chunk borders, so the chain has to be encoded as if it were
    // contiguous. Chunk by chunk, ff and ee would give /w and 7g; together they give /+4, which
    // with two quotes makes 5 bytes.
    EXPECT_EQ(w.writeBinary(*chain), 5u);
  }
  std::string out;
  q.appendToString(out);
  EXPECT_EQ(out, R"("/+4")");
  // Writing must leave the caller's chain with all its data.
  EXPECT_EQ(chain->computeChainDataLength(), 2u);
}

// ---- nesting limits ----------------------------------------------------

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  // Some texts below repeat their unit a million times, so the space is taken once in advance.
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Passes only for the depth error itself. An underflow or another exception type is not caught
// here and fails the test, so hitting the end of the input cannot pass for hitting the limit.
void expectDepthError(const std::function<void()>& f) {
  try {
    f();
    ADD_FAILURE() << "no error";
  } catch (const protocol::RpcProtocolError& e) {
    EXPECT_EQ(e.getType(), protocol::RpcProtocolError::DEPTH_LIMIT);
    // This error carries its type name in front, unlike the data errors above, whose messages
    // stand alone.
    EXPECT_STREQ(e.what(), "RpcProtocolError: Exceeded depth limit");
  }
}

TEST(SimpleJsonDepth, WriterAllowsTheDepthFlagOfNestedStructs) {
  // The two sizes straddle the default of the depth flag, 12000: the first is the deepest nesting
  // allowed and the second is one too many. A changed default would need new numbers here.
  for (const std::size_t n : {12000u, 12001u}) {
    SCOPED_TRACE(n);
    drosk::IoChunkQueue q;
    Writer w;
    w.setOutput(&q, 4096);
    // The nesting is a lambda so that the same calls can run bare or under expectDepthError.
    auto nest = [&] {
      for (std::size_t i = 0; i < n; ++i) w.writeStructBegin("");
    };
    if (n == 12000) {
      nest();
      // The allowed case is also unwound, so that every level that was opened is closed again.
      for (std::size_t i = 0; i < n; ++i) w.writeStructEnd();
    } else {
      expectDepthError(nest);
    }
  }
}

TEST(SimpleJsonDepth, ReaderAllowsTheDepthFlagOfNestedContainers) {
  for (const std::size_t n : {12000u, 12001u}) {
    SCOPED_TRACE(n);
    // With n = 2 this is [[]]: each list has the next as its sole element and the innermost is
    // empty, so readListBegin can be called repeatedly without reading anything in between.
    const std::string text = repeat("[", n) + repeat("]", n);
    auto chain = chainOf({text});
    Reader r;
    r.setInput(chain.get());
    FieldTypeCode e;
    std::uint32_t size;
    auto nest = [&] {
      for (std::size_t i = 0; i < n; ++i) r.readListBegin(e, size);
    };
    if (n == 12000) {
      nest();
      for (std::size_t i = 0; i < n; ++i) r.readListEnd();
      // As many ends as begins must use up the text exactly.
      EXPECT_TRUE(r.cursor().isAtEnd());
    } else {
      expectDepthError(nest);
    }
  }
}

// The text is one level deeper than the flag allows, so the begin of the last struct is the call
// that must throw.
TEST(SimpleJsonDepth, StructsCountOnTheReader) {
  const std::string deep = repeat(R"({"a":)", 12001) + "5" + repeat("}", 12001);
  auto chain = chainOf({deep});
  Reader r;
  r.setInput(chain.get());
  std::string name;
  FieldTypeCode t;
  std::int16_t id;
  expectDepthError([&] {
    for (int i = 0; i < 12001; ++i) {
      r.readStructBegin(name);
      // Reading the member's name is what brings the reader to the next opening brace; two struct
      // begins in a row would not match the text.
      r.readFieldBegin(name, t, id);
    }
  });
}

// The skip limit is checked from both sides, at the top level and inside a struct being read, and
// then with nesting so deep that recursing without a limit would exhaust the stack.
TEST(SimpleJsonDepth, SkipStopsAtTheLimitWithoutDeepRecursion) {
  struct Case {
    const char* what;
    std::string text;
    // True reads a struct and its first member by hand and skips just the member's value, so the
    // skip starts with one level already taken.
    bool inStruct;
    bool ok;
  };
  auto arrays = [](std::size_t n) { return repeat("[", n) + repeat("]", n); };
  // objects(2) is {"k":{"k":1}}. Unlike the innermost array, the innermost object has content,
  // which needs one more level and makes its limit one lower.
  auto objects = [](std::size_t n) { return repeat(R"({"k":)", n) + "1" + repeat("}", n); };
  const Case cases[] = {
      // Opening 12000 arrays leaves an allowance of 1; the innermost has no
      // element to skip at depth 12000.
      {"12000 arrays at the top", arrays(12000), false, true},
      {"12001 arrays at the top", arrays(12001), false, false},
      // The n-th object opens at depth n - 1, so its member's key and value
      // are skipped at depth n: at 12000 that is the depth flag.
      {"11999 objects at the top", objects(11999), false, true},
      {"12000 objects at the top", objects(12000), false, false},
      // The struct itself takes one level of the allowance.
      {"11999 arrays in a struct member", R"({"zzz":)" + arrays(11999) + "}", true, true},
      {"12000 arrays in a struct member", R"({"zzz":)" + arrays(12000) + "}", true, false},
      {"a million open arrays", repeat("[", 1000000), false, false},
      {"a million open objects", repeat(R"({"":)", 1000000), true, false},
  };
  // The million-level texts are never closed, so the limit has to strike before the input runs
  // out; otherwise the error would be an underflow.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto chain = chainOf({c.text});
    Reader r;
    r.setInput(chain.get());
    auto run = [&] {
      if (c.inStruct) {
        std::string name;
        FieldTypeCode t;
        std::int16_t id;
        r.readStructBegin(name);
        r.readFieldBegin(name, t, id);
        // The type comes straight from readFieldBegin, as the text gives no other hint for an
        // unknown member.
        r.skip(t);
        // After the skip the reader must stand at the closing brace and report Stop, which shows
        // that the skip took neither too little nor too much.
        r.readFieldBegin(name, t, id);
        EXPECT_EQ(t, FieldTypeCode::Stop);
        r.readStructEnd();
      } else {
        // The list code is passed for the object texts as well; the opening byte decides the
        // shape.
        r.skip(FieldTypeCode::List);
      }
    };
    if (c.ok) {
      run();
      EXPECT_TRUE(r.cursor().isAtEnd());
    } else {
      expectDepthError(run);
    }
  }
}

TEST(SimpleJsonDepth, SkipHonoursALowerDepthFlag) {
  flags::ScopedFlag depth(flags::tarn_protocol_max_depth(), 3);
  // With the flag at 3, three nested arrays fit when the innermost is empty. A 1 inside it would
  // be skipped at depth 3 and fails, as does a fourth array. Only the first entry spells out the
  // pair type; the braced ones take it over.
  for (const auto& [text, ok] : {std::pair<std::string, bool>{"[[[]]]", true}, {"[[[1]]]", false}, {"[[[[]]]]", false}}) {
    SCOPED_TRACE(text);
    auto chain = chainOf({text});
    Reader r;
    r.setInput(chain.get());
    if (ok) r.skip(FieldTypeCode::List);
    else expectDepthError([&] { r.skip(FieldTypeCode::List); });
  }
}

// ---- an independent parser reads what we write ----------------------------

TEST(JsonText, LongStringsEscapeAsShortOnes) {
  // Lengths around the switch to piecewise escaping, with every byte that
  // needs an escape; an independent JSON parser gives the bytes back.
  std::mt19937 rng(36);
  for (const std::size_t n : {0u, 1u, 2719u, 2720u, 2721u, 5000u, 70000u}) {
    SCOPED_TRACE(n);
    std::string s(n, ' ');
    for (auto& c : s) {
      const unsigned r = rng() % 40;
      // Of 40 equally likely draws, 32 give the control bytes 0 to 31, 2 a quote, 2 a backslash
      // and 4 the letters a to d, so nearly every byte needs an escape and plain runs stay short.
      c = r < 32 ? char(r) : r < 34 ? '"' : r < 36 ? '\\' : char('a' + (r - 36));
    }
    drosk::IoChunkQueue q;
    std::uint32_t written;
    {
      Writer w;
      // The longer strings far exceed this growth size, and a control byte can take six
      // characters, so one string has to spread over several buffers.
      w.setOutput(&q, 512);
      written = w.writeString(s);
    }
    std::string out;
    q.appendToString(out);
    // The count must hold for the escaped text, whichever way of escaping the length selects.
    EXPECT_EQ(written, out.size());
    // Checked with the other parser before our own reader, so an error shared by our writer and
    // reader cannot cancel itself out.
    EXPECT_EQ(Json::parse(out).get<std::string>(), s);
    auto chain = chainOf({out});
    Reader r;
    r.setInput(chain.get());
    std::string back;
    r.readString(back);
    EXPECT_EQ(back, s);
  }
}

TEST(JsonText, AStopByteIsFoundAtEveryPositionOfABlock) {
  // These are the two bytes that interrupt a run of plain characters when a string is read back: a
  // quote ends it and a backslash starts an escape.
  for (const char stop : {'"', '\\'}) {
    // 48 positions put the stop byte at each offset of a 16-byte block three times over, including
    // the first and last byte.
    for (std::size_t i = 0; i < 48; ++i) {
      SCOPED_TRACE(i);
      std::string s(48, 'x');
      s[i] = stop;
      const std::string text = encodeWith<Writer>([&](Writer& w) { w.writeString(s); });
      // 48 characters, one backslash before the stop byte and two quotes make 51, wherever the
      // stop byte is.
      EXPECT_EQ(text.size(), 51u);
      auto chain = chainOf({text});
      Reader r;
      r.setInput(chain.get());
      std::string back;
      r.readString(back);
      EXPECT_EQ(back, s);
    }
  }
}

TEST(JsonText, RandomStructsAreJsonAnIndependentParserReadsAlike) {
  // The fixed seed repeats the same generator sequence on each run, so a failing case can be
  // reproduced.
  std::mt19937 rng(7);
  // Gives 0 to n - 1, so n must be positive.
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  // A std::function is used because the generator calls itself for map values and struct fields,
  // which a lambda held in auto could not do by name.
  std::function<Json(int)> value = [&](int depth) -> Json {
    // Beyond depth 2 only cases 0 to 4 can be drawn, and none of them recurses, so a value nests
    // at most three levels before it ends in a leaf.
    switch (depth > 2 ? pick(5) : pick(8)) {
      // A 32-bit draw times 99991 stays below 4.3e14, so it goes well past 32 bits without
      // overflowing an i64.
      case 0: return scalar("i64", std::int64_t(rng()) * (pick(2) ? 1 : -1) * 99991);
      case 1: return scalar("bool", pick(2) == 1);
      case 2: {
        std::uniform_real_distribution<double> d(-1e6, 1e6);
        // The factor runs from 1e-20 to 1e19, so both the plain and the E form of the text come
        // up.
        return scalar("double", d(rng) * std::pow(10.0, pick(40) - 20));
      }
      case 3: {
        std::string s;
        // Bytes stop at 0x7e because random high bytes would seldom be valid UTF-8, which the
        // independent parser insists on.
        for (int i = pick(12); i > 0; --i) s.push_back(char(pick(0x7f)));  // ASCII, controls too
        return str(s);
      }
      // Any byte value is allowed here, since binary is written as base64 and the text stays
      // ASCII.
      case 4: return bin(std::string(std::size_t(pick(7)), char(pick(256))));
      case 5: {
        Json items = Json::array();
        for (int i = pick(4); i > 0; --i) items.push_back(scalar("i32", pick(1000) - 500));
        return Json{{"t", "list"}, {"elem", "i32"}, {"v", items}};
      }
      case 6: {
        Json items = Json::array();
        // Keys are drawn independently and may repeat. That is harmless for the comparison, as
        // entries are kept as a list of pairs and not as an object.
        for (int i = pick(4); i > 0; --i) items.push_back(Json::array({scalar("i16", pick(100)), value(depth + 1)}));
        // One value type per map: take the first entry's.
        if (!items.empty())
          for (auto& kv : items) kv[1] = items[0][1];
        // An empty map has no entry to take the value type from, so bool stands in; the text is {}
        // whatever the type.
        return Json{{"t", "map"}, {"key", "i16"}, {"val", items.empty() ? Json("bool") : items[0][1].at("t")},
                    {"v", items}};
      }
      default: {
        std::vector<Json> fields;
        // The names f1, f2 and so on are distinct, and counting down puts the ids in falling
        // order, so nothing may rely on ascending ids. The temporary name lives until the call
        // returns, by which time field has copied it.
        for (int i = pick(5); i > 0; --i)
          fields.push_back(field(("f" + std::to_string(i)).c_str(), i, value(depth + 1)));
        return structOf(fields);
      }
    }
  };
  for (int i = 0; i < 300; ++i) {
    // A struct is always the outermost value, so the text is an object even when both inner values
    // are scalars.
    const Json v = structOf({field("top", 1, value(0)), field("x", 2, value(0))});
    const std::string text = encodeJsonValue<Writer>(v);
    SCOPED_TRACE(text);
    const auto parsed = nlohmann::json::parse(text);  // throws if not JSON
    ASSERT_TRUE(parsed.is_object());
    // Only the top level is counted; a nested map with repeated keys would have fewer members in
    // the parser's object than in the text.
    EXPECT_EQ(parsed.size(), 2u);
    // Our reader gives the value back.
    auto chain = chainOf({text});
    std::size_t consumed = 0;
    EXPECT_EQ(decodeJsonValue<Reader>(*chain, schemaOf(v), consumed), v);
    EXPECT_EQ(consumed, text.size());
  }
}

// A process locale with a decimal comma: an installed one, or one built
// into a scratch folder when the machine has the locale sources.
bool setCommaLocale() {
  // A failed setlocale returns null and leaves the locale alone, so the names can be tried in
  // turn. On success the locale stays changed for the whole process, and the caller has to set it
  // back.
  for (const char* l : {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE", "fr_FR"})
    if (std::setlocale(LC_ALL, l)) return true;
  const std::string dir = ::testing::TempDir() + "tarn_json_locale";
  // The output is discarded because a missing localedef or missing sources are an expected
  // outcome, reported through the exit status.
  const std::string cmd = "mkdir -p '" + dir + "' && localedef -i de_DE -f UTF-8 '" + dir +
                          "/de_DE.UTF-8' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return false;
  ::setenv("LOCPATH", dir.c_str(), 1);
  // LOCPATH has to be set before this call, because it tells the C library to look for the freshly
  // built locale in the scratch folder.
  return std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
}

TEST(JsonText, NumbersIgnoreTheLocale) {
  if (!setCommaLocale()) GTEST_SKIP() << "no locale with a decimal comma on this machine";
  char probe[16];
  // snprintf follows the process locale, so this text proves that the comma is really in use;
  // without it the test could pass under a locale with a point.
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  const std::string localText = probe;
  // A float as key and a double as value take the formatting through both its quoted and its
  // unquoted form.
  const std::string text = encodeJsonValue<Writer>(
      Json{{"t", "map"}, {"key", "float"}, {"val", "double"},
           {"v", Json::array({Json::array({scalar("float", 1.5), scalar("double", -2.25)})})}});
  // The blanks inside the quoted key and the exponent in the value are there so that number
  // parsing is tried under the locale in these forms too.
  auto chain = chainOf({R"({"1.5":2.25, " 0.5 ":1E-7})"});
  std::size_t consumed;
  const Json got = decodeJsonValue<Reader>(*chain, parse(R"({"t":"map","key":{"t":"double"},"val":{"t":"double"}})"),
                                           consumed);
  // The locale is restored before the first check, because ASSERT_EQ leaves the function on
  // failure and the later tests would then run with a decimal comma. All results are therefore
  // gathered beforehand.
  std::setlocale(LC_ALL, "C");
  ASSERT_EQ(localText, "1,5");  // the locale is in force
  EXPECT_EQ(text, R"({"1.5":-2.25})");
  // 1.5, 2.25 and 0.5 are exact in binary, so equality is the right test; a parser that stopped at
  // the point would give 1, 2 and 0.
  EXPECT_EQ(got.at("v").at(0).at(0).at("v"), 1.5);
  EXPECT_EQ(got.at("v").at(0).at(1).at("v"), 2.25);
  EXPECT_EQ(got.at("v").at(1).at(0).at("v"), 0.5);
  EXPECT_EQ(got.at("v").at(1).at(1).at("v"), 1e-7);
}

TEST(JsonText, QuoteEscapesLikeC) {
  EXPECT_EQ(quote("a\"b\n\x01"), "\"a\\\"b\\n\\001\"");
}

}  // namespace
}  // namespace tarn::testing
