// The type system in SimpleJSON: the standard serializers' texts for the
// primitive tags, and the SimpleJSON form of descriptors and protocol
// descriptions, read back from every two-piece split of their text.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tarn/op/BuiltinSerializer.h>
#include <tarn/protocol/SimpleJSONProtocol.h>
#include <tarn/type/Protocol.h>
#include <tarn/type/Type.h>
#include <tarn/type/TypeRegistry.h>

#include "TypesTestUtil.h"

namespace {

using namespace tarn;
using namespace tarn::type;
using tarn::testing::bytesOf;
using SP = StandardProtocol;
using K = TypeName::Type;

// Each Tag used below gets its own serializer object, shared by encoded and decoded.
template <class Tag>
const op::BuiltinSerializer<Tag, SP::SimpleJson> kJson;

// Tag is spelled out by the caller because T does not determine it: a std::string "abc" is written
// as "abc" under string_t but as "YWJj" under binary_t.
template <class Tag, class T>
std::string encoded(const T& v) {
  drosk::IoChunkQueue q;
  // The appender is a temporary that ends with this statement, before q is read.
  kJson<Tag>.encode(ConstRef::to<Tag>(v), drosk::io::QueueAppender(&q, 64));
  std::string out;
  q.appendToString(out);
  return out;
}

// T appears only as the return type, so callers name both template arguments. The resulting comma
// is why the calls sit in double parentheses inside the EXPECT macros.
template <class Tag, class T>
T decoded(const std::string& text, std::size_t* consumed = nullptr) {
  auto chain = drosk::IoChunk::copyBuffer(text.data(), text.size());
  drosk::io::Cursor in(chain.get());
  T v{};
  kJson<Tag>.decode(in, Ref::to<Tag>(v));
  // The position counts from the start of the text and so includes leading blanks.
  if (consumed) *consumed = in.getCurrentPosition();
  return v;
}

TEST(SimpleJsonSerializer, TopLevelTexts) {
  EXPECT_EQ(encoded<bool_t>(true), "true");
  EXPECT_EQ(encoded<bool_t>(false), "false");
  EXPECT_EQ(encoded<byte_t>(std::int8_t(-128)), "-128");
  EXPECT_EQ(encoded<i16_t>(std::int16_t(300)), "300");
  EXPECT_EQ(encoded<i32_t>(std::int32_t(-5)), "-5");
  // The lowest i64 is written digit for digit; passing through a double could not keep every such
  // value exact.
  EXPECT_EQ(encoded<i64_t>(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(encoded<type::double_t>(0.5), "0.5");
  // JSON has no number for infinity or NaN, so these are written as quoted strings.
  EXPECT_EQ(encoded<type::double_t>(std::numeric_limits<double>::infinity()), "\"Infinity\"");
  EXPECT_EQ(encoded<type::double_t>(std::nan("")), "\"NaN\"");
  EXPECT_EQ(encoded<type::float_t>(-std::numeric_limits<float>::infinity()), "\"-Infinity\"");
  // Escapes: the quote and a control byte.
  EXPECT_EQ(encoded<string_t>(std::string("abc")), "\"abc\"");
  EXPECT_EQ(encoded<string_t>(std::string("a\"\n")), "\"a\\\"\\n\"");
  // Base64 without padding: 00 FF -> A P 8; "abc" -> Y W J j.
  EXPECT_EQ(encoded<binary_t>(std::string("\0\xff", 2)), "\"AP8\"");
  EXPECT_EQ(encoded<binary_t>(std::string("abc")), "\"YWJj\"");
}

TEST(SimpleJsonSerializer, DecodesTheTextsAndMovesTheCursorPastTheValue) {
  std::size_t consumed = 0;
  // The comma is there to show that reading stops at the end of the value: 4 of the 5 characters
  // are consumed.
  EXPECT_TRUE((decoded<bool_t, bool>("true,", &consumed)));
  EXPECT_EQ(consumed, 4u);
  // The blank before the number is skipped but counted, giving 3.
  EXPECT_EQ((decoded<i32_t, std::int32_t>(" -5", &consumed)), -5);
  EXPECT_EQ(consumed, 3u);
  EXPECT_EQ((decoded<string_t, std::string>("\"a\\u0041\"")), "aA");
  EXPECT_EQ((decoded<binary_t, std::string>("\"AP8\"")), std::string("\0\xff", 2));
  EXPECT_TRUE(std::isinf((decoded<type::double_t, double>("\"-Infinity\""))));
  EXPECT_EQ((decoded<type::double_t, double>("1E-7")), 1e-7);
  // A failed read leaves the caller's cursor where it was.
  const std::string bad = "tru";
  auto chain = drosk::IoChunk::copyBuffer(bad.data(), bad.size());
  // The cursor is built by hand instead of through decoded, because its position has to be checked
  // after the throw.
  drosk::io::Cursor in(chain.get());
  bool v = false;
  EXPECT_ANY_THROW(kJson<bool_t>.decode(in, Ref::to<bool_t>(v)));
  EXPECT_EQ(in.getCurrentPosition(), 0u);
  // 40000 is above the i16 maximum of 32767 and must be refused; a plain cast would wrap it to
  // -25536.
  EXPECT_THROW((decoded<i16_t, std::int16_t>("40000")), protocol::RpcProtocolError);
}

TEST(SimpleJsonSerializer, EveryPrimitiveHasOneAtLoad) {
  const TypeRegistry& registry = type::detail::getGeneratedTypeRegistry();
  for (const Type* t : {&Type::get<bool_t>(), &Type::get<i64_t>(), &Type::get<binary_t>()}) {
    // Addresses are compared, so the registered serializer must refer to the one shared Protocol
    // object and not to an equal copy.
    const auto& s = registry.getEntry(*t).getSerializer(Protocol::get<SP::SimpleJson>());
    EXPECT_EQ(&s.getProtocol(), &Protocol::get<SP::SimpleJson>()) << t->debugString();
  }
}

// Reads a T from every split of `text` into two pieces (with an empty piece
// between) and checks each equals `want` and consumed all of the text.
template <class T>
void readsBackInEverySplit(const std::string& text, const T& want) {
  // Both ends are included, so the first or the last piece can be empty, and a text of n
  // characters is read n + 1 times. The cuts land inside names, numbers and strings, where a
  // reader that assumes contiguous input would fail.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    auto chain = drosk::IoChunk::copyBuffer(text.data(), cut);
    // The zero-length piece checks that the reader steps over a chunk with no data instead of
    // taking it for the end.
    chain->appendToChain(drosk::IoChunk::create(0));
    chain->appendToChain(drosk::IoChunk::copyBuffer(text.data() + cut, text.size() - cut));
    // Reader and target are new for each cut, so nothing carries over from an earlier pass.
    SimpleJSONWireReader r;
    r.setInput(chain.get());
    T got;
    got.readUncounted(r);
    EXPECT_TRUE(got == want) << "cut " << cut;
    // Equality alone would not notice an unread tail such as the last closing brace.
    EXPECT_EQ(r.cursor().getCurrentPosition(), text.size()) << "cut " << cut;
  }
}

TypeStruct prim(K k) {
  TypeStruct s;
  // A kind without a payload; in the JSON it appears as its name with the value 0, as in
  // {"i32Type":0}.
  s.name.setVoid(k);
  return s;
}
// For containers, params holds the element type, or the key type followed by the value type for a
// map.
TypeStruct container(K k, std::vector<TypeStruct> params) {
  TypeStruct s = prim(k);
  s.params = std::move(params);
  return s;
}

TEST(SimpleJsonDescriptors, TextsAndReadBack) {
  struct Case {
    const char* what;
    TypeStruct value;
    std::string json;
  };
  TypeUri uri;
  uri.set_uri("qlix.dev/a/B");
  TypeStruct named;
  named.name.setNamed(K::structType, uri);
  TypeUri hashed;
  // The explicit length 2 is needed because the first byte is 00, which would end a C string at
  // once.
  hashed.set_typeHashPrefixSha2_256(drosk::sso_string(std::string("\0\xff", 2)));
  TypeStruct byHash;
  byHash.name.setNamed(K::typedefType, hashed);
  // The expected texts are exact, including what a default leaves behind: params is written as []
  // when empty, and a descriptor without a type still writes its name as {}.
  const std::vector<Case> cases = {
      {"list<i32>", container(K::listType, {prim(K::i32Type)}),
       R"({"name":{"listType":0},"params":[{"name":{"i32Type":0},"params":[]}]})"},
      {"struct by uri", named, R"({"name":{"structType":{"uri":"qlix.dev/a/B"}},"params":[]})"},
      // A hash prefix is binary: base64 of 00 FF.
      {"typedef by hash", byHash, R"({"name":{"typedefType":{"typeHashPrefixSha2_256":"AP8"}},"params":[]})"},
      {"map<string, set<bool>>",
       container(K::mapType, {prim(K::stringType), container(K::setType, {prim(K::boolType)})}),
       R"({"name":{"mapType":0},"params":[{"name":{"stringType":0},"params":[]},)"
       R"({"name":{"setType":0},"params":[{"name":{"boolType":0},"params":[]}]}]})"},
      {"no type", TypeStruct(), R"({"name":{},"params":[]})"},
  };
  for (const auto& c : cases) {
    // Adds the case name to failures, including those raised inside readsBackInEverySplit.
    SCOPED_TRACE(c.what);
    // The same text serves both ways: the writer must produce it exactly and the reader must
    // rebuild the value from it.
    EXPECT_EQ(bytesOf<SimpleJSONWireWriter>(c.value), c.json);
    readsBackInEverySplit(c.json, c.value);
  }
}

TEST(SimpleJsonDescriptors, ReadRules) {
  // Unknown members are skipped, members may come in any order, null is absent.
  const auto t = tarn::testing::readFrom<SimpleJSONWireReader, TypeStruct>(
      R"({"params":[{"name":{"i32Type":0}}],"extra":{"x":[1]},"name":{"listType":0,"zz":null}})");
  // The inner descriptor gives no params at all, yet it equals prim(K::i32Type), whose list is
  // empty.
  EXPECT_TRUE(t == container(K::listType, {prim(K::i32Type)}));
  // The two outer fields also count as set, although the text gave params before name.
  EXPECT_TRUE(t.isset_name() && t.isset_params());
  // An unknown kind name selects nothing.
  const auto u = tarn::testing::readFrom<SimpleJSONWireReader, TypeName>(R"({"fooType":0})");
  // The member is skipped like other unknown ones, leaving the union empty rather than raising an
  // error. Two known kinds, as below, are refused.
  EXPECT_TRUE(u.__tarngen_is_empty());
  // Two kinds in one name.
  EXPECT_THROW((tarn::testing::readFrom<SimpleJSONWireReader, TypeName>(R"({"i32Type":0,"i64Type":0})")),
               protocol::RpcProtocolError);
}

TEST(SimpleJsonProtocols, TextsAndReadBack) {
  struct Case {
    const char* what;
    ProtocolUnion value;
    std::string json;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", ProtocolUnion(), "{}"});
  ProtocolUnion standard;
  // Written as the number of the enum value, 4, and not as its name.
  standard.set_standard(SP::SimpleJson);
  cases.push_back({"standard", standard, R"({"standard":4})"});
  ProtocolUnion custom;
  custom.set_custom("x/y");
  cases.push_back({"custom", custom, R"({"custom":"x/y"})"});
  ProtocolUnion id;
  id.set_id(-7);
  cases.push_back({"id", id, R"({"id":-7})"});
  ProtocolUnion inner;
  inner.set_standard(SP::Compact);
  // "abc" -> YWJj; the optional size is a plain number.
  ProtocolUnion compressed;
  // The arguments are id 1, size 10 and the parameters "abc"; the parameters are binary, so they
  // come out in base64 while the other two are plain numbers.
  compressed.set_compressed(CompressedProtocolStruct(inner, CompressionSpecStruct(1, 10, "abc")));
  cases.push_back({"compressed", std::move(compressed),
                   R"({"compressed":{"protocol":{"standard":2},"compression":)"
                   R"({"id":1,"uncompressed_data_size_bytes":10,"compression_parameters":"YWJj"}}})"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(bytesOf<SimpleJSONWireWriter>(c.value), c.json);
    readsBackInEverySplit(c.json, c.value);
  }
  // A spec without its optional fields writes the id alone and reads back unset.
  const CompressionSpecStruct bare;
  // The id is written even when it is 0, whereas the two optional fields disappear when unset.
  EXPECT_EQ(bytesOf<SimpleJSONWireWriter>(bare), R"({"id":0})");
  const auto back = tarn::testing::readFrom<SimpleJSONWireReader, CompressionSpecStruct>(R"({"id":0})");
  // The getter returns a pointer, so null means unset and stays distinct from a stored size of 0.
  EXPECT_EQ(back.get_uncompressed_data_size_bytes(), nullptr);
  EXPECT_TRUE(back == bare);
  // The protocol wrapper reads and writes its union.
  EXPECT_EQ(bytesOf<SimpleJSONWireWriter>(Protocol::get<SP::Binary>()), R"({"standard":1})");
}

}  // namespace
