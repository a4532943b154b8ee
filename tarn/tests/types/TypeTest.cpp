/*
 * Pins down how type descriptors are built, checked for completeness, printed, hashed, ordered and
 * put on the wire. Small helpers assemble TypeStruct records by hand, and the tests pass these to
 * Type or Type::isFull, so malformed descriptors are tried beside the ones that Type::get and
 * Type::makeNamed produce. Wire cases go through bytesOf and readFrom, with literal hex where the
 * exact encoding or a broken input is the point.
 */
#include <tarn/type/Type.h>

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <tarn/protocol/BinaryProtocol.h>
#include <tarn/protocol/CompactProtocol.h>
#include <tarn/op/Hash.h>

#include "TypesTestUtil.h"

namespace {

using namespace tarn;
using namespace tarn::type;
using tarn::testing::bytesOf;
using tarn::testing::hexText;
using tarn::testing::readFrom;
using tarn::testing::unhex;
using K = TypeName::Type;

// Accepts container kinds as well: prim(K::listType) is a list that lacks its element type, which
// several tests rely on.
TypeStruct prim(K kind) {
  TypeStruct t;
  t.name.setVoid(kind);
  return t;
}
TypeStruct named(K kind, TypeUri uri) {
  TypeStruct t;
  t.name.setNamed(kind, std::move(uri));
  return t;
}
TypeUri uriOf(std::string s) {
  TypeUri u;
  u.set_uri(std::move(s));
  return u;
}
TypeUri scoped(std::string s) {
  TypeUri u;
  u.set_scopedName(std::move(s));
  return u;
}
TypeStruct container(K kind, std::vector<TypeStruct> params) {
  TypeStruct t = prim(kind);
  t.params = std::move(params);
  return t;
}

// Turns the outcome into one string so that a table can hold results and failures alike. Building
// the Type is inside the try too, so the text doesn't tell whether the constructor or debugString
// threw. An exception of another kind escapes and fails the test.
std::string debugError(const TypeStruct& t) {
  try {
    return "ok: " + Type(t).debugString();
  } catch (const std::out_of_range& e) {
    return std::string("out_of_range: ") + e.what();
  } catch (const std::runtime_error& e) {
    return std::string("runtime_error: ") + e.what();
  }
}

TEST(TypeDescriptor, PrimitiveTagsAndVoid) {
  EXPECT_EQ(Type::get<i32_t>().toRecord(), prim(K::i32Type));
  EXPECT_EQ(Type::get<binary_t>().toRecord(), prim(K::binaryType));
  EXPECT_FALSE(Type::get<string_t>() == Type::get<binary_t>());
  // Comparing addresses shows that get hands out one shared object per type, not a fresh one for
  // each call.
  EXPECT_EQ(&Type::get<bool_t>(), &Type::get<bool_t>());
  // Void has no tag of its own: it is the descriptor whose name union is empty, equal to a
  // default-built Type.
  EXPECT_EQ(Type::get<void_t>(), Type());
  EXPECT_TRUE(Type::get<void_t>().toRecord().name.__tarngen_is_empty());
}

TEST(TypeDescriptor, MakeNamed) {
  const TypeStruct e = Type::makeNamed<exception_c>("one.two/path/Boom");
  EXPECT_EQ(e.name.getType(), K::exceptionType);
  EXPECT_EQ(e.name.getUri().get_uri(), "one.two/path/Boom");
  EXPECT_TRUE(e.params.empty());
  EXPECT_THROW(Type::makeNamed<exception_c>("noslash"), std::invalid_argument);
  try {
    Type::makeNamed<exception_c>("one/path/Boom");
    FAIL();
  } catch (const std::invalid_argument& err) {
    EXPECT_STREQ(err.what(),
                 "Not a valid Tarn URI: \"one/path/Boom\" (Not enough domain components: expected at least 2, got 1)");
  }
}

TEST(TypeDescriptor, IsFull) {
  // The struct sits inside a list, so the check has to descend into parameters. A scoped name is
  // not enough for a full type, while a URI is.
  EXPECT_FALSE(Type::isFull(container(K::listType, {named(K::structType, scoped("a.B"))}), false, false));
  EXPECT_TRUE(Type::isFull(container(K::listType, {named(K::structType, uriOf("a.b/c/D"))}), false, false));
  TypeUri prefix;
  prefix.set_typeHashPrefixSha2_256(drosk::sso_string("12345678"));
  // The same hash prefix is accepted for a typedef and refused for a struct, so the kind decides
  // which forms of name count as full.
  EXPECT_TRUE(Type::isFull(named(K::typedefType, prefix), false, false));
  EXPECT_FALSE(Type::isFull(named(K::structType, prefix), false, false));
  // The first flag turns on the check of the parameter count: a map with one parameter fails with
  // it and passes without it.
  const TypeStruct mapOne = container(K::mapType, {prim(K::i32Type)});
  EXPECT_FALSE(Type::isFull(mapOne, true, false));
  EXPECT_TRUE(Type::isFull(mapOne, false, false));
  EXPECT_TRUE(Type::isFull(prim(K::listType), false, false));
  // The second flag turns on the check of the URI's form. Without it any URI text that isn't
  // empty, such as "noslash", is taken as it is.
  EXPECT_FALSE(Type::isFull(named(K::structType, uriOf("noslash")), false, true));
  EXPECT_TRUE(Type::isFull(named(K::structType, uriOf("noslash")), false, false));
  EXPECT_FALSE(Type().isFull());
}

TEST(TypeDescriptor, DebugString) {
  TypeUri key;
  key.set_definitionKey(drosk::sso_string("k"));
  // A URI prints what follows its last slash, so "a.b/c/" gives an empty name, and a scoped name
  // prints what follows its last dot. Without such a separator, or with only a definition key, the
  // name prints as "?". A surplus list parameter is left out of the text. A URI set to "" still
  // prints, whereas a union with no member set throws. The text "vector" matches what libc++
  // reports from vector::at; other standard libraries word it differently.
  const std::vector<std::pair<TypeStruct, std::string>> cases = {
      {container(K::mapType, {prim(K::i32Type), named(K::structType, uriOf("a.b/c/Point"))}),
       "ok: map<i32, struct<Point>>"},
      {container(K::setType, {named(K::enumType, key)}), "ok: set<enum<?>>"},
      {named(K::structType, uriOf("a.b/c/")), "ok: struct<>"},
      {named(K::unionType, scoped("x.y.U")), "ok: union<U>"},
      {named(K::unionType, scoped("nodot")), "ok: union<?>"},
      {named(K::typedefType, uriOf("")), "ok: typedef<?>"},
      {container(K::listType, {prim(K::stringType), prim(K::i64Type)}), "ok: list<string>"},
      {prim(K::listType), "out_of_range: vector"},
      {container(K::mapType, {prim(K::i32Type)}), "out_of_range: vector"},
      {TypeStruct(), "runtime_error: Invalid type."},
      {named(K::structType, TypeUri()), "runtime_error: Invalid type."},
      {container(K::listType, {TypeStruct()}), "runtime_error: Invalid type."},
  };
  for (const auto& [t, expected] : cases) EXPECT_EQ(debugError(t), expected);
}

TEST(TypeDescriptor, HashAgreesWithEquality) {
  TypeStruct a = container(K::listType, {prim(K::i32Type)});
  TypeStruct b(a.name, a.params);  // the same with both isset flags set
  EXPECT_TRUE(b.isset_name());
  EXPECT_EQ(a, b);
  // Equality ignores the isset flags, so the hash must ignore them too, or equal types would land
  // in different buckets.
  EXPECT_EQ(Type(a).hash(), Type(b).hash());
  EXPECT_NE(Type(a).hash(), Type(container(K::setType, {prim(K::i32Type)})).hash());
  EXPECT_EQ(Type().hash(), 0u);
  // Pinned to an exact value, so a change in the way hashes are mixed shows up here.
  EXPECT_EQ(Type(prim(K::boolType)).hash(), op::pairMix64(1, 0));
}

TEST(TypeDescriptor, Order) {
  // The name decides first, with the empty one lowest. For equal names the descriptor without
  // parameters precedes the one with them, and URIs of the same kind compare by their text.
  EXPECT_TRUE(Type(prim(K::boolType)) < Type(prim(K::i32Type)));
  EXPECT_TRUE(Type() < Type(prim(K::boolType)));
  EXPECT_TRUE(Type(prim(K::listType)) < Type(container(K::listType, {prim(K::boolType)})));
  EXPECT_TRUE(Type(named(K::structType, uriOf("a.b/c/A"))) < Type(named(K::structType, uriOf("a.b/c/B"))));
}

TEST(TypeDescriptor, ListOfI32Bytes) {
  const TypeStruct t = container(K::listType, {prim(K::i32Type)});
  const std::string compact = bytesOf<CompactWireWriter>(t);
  // 1C opens field 1, the name; E5 is field 14 as i32, the list tag, with value 00, and the next
  // 00 ends the name. 19 1C opens field 2 as a list of one struct. Inside it, 1C 45 00 00 is the
  // name with field 4, the i32 tag, and 19 0C an empty parameter list. The last two zeros end the
  // inner and the outer struct.
  EXPECT_EQ(hexText(compact), "1C E5 00 00 19 1C 1C 45 00 00 19 0C 00 00");
  std::size_t consumed = 0;
  EXPECT_EQ((readFrom<CompactWireReader, TypeStruct>(compact, &consumed)), t);
  EXPECT_EQ(consumed, 14u);
  EXPECT_EQ((readFrom<BinaryWireReader, TypeStruct>(bytesOf<BinaryWireWriter>(t))), t);
  const TypeStruct n = container(K::mapType, {named(K::structType, uriOf("a.b/c/P")), prim(K::stringType)});
  EXPECT_EQ((readFrom<CompactWireReader, TypeStruct>(bytesOf<CompactWireWriter>(n))), n);
  EXPECT_EQ((readFrom<BinaryWireReader, TypeStruct>(bytesOf<BinaryWireWriter>(n))), n);
}

TEST(TypeDescriptor, UnionReadRules) {
  // 15 00 sets field 1 and the next 15 00 sets field 2: a union with two members is refused.
  EXPECT_THROW((readFrom<CompactWireReader, TypeName>(unhex("15 00 15 00 00"))), protocol::RpcProtocolError);
  // 16 announces an i64 where field 1 is an i32. The value is skipped, which leaves the union
  // empty instead of raising an error.
  EXPECT_TRUE((readFrom<CompactWireReader, TypeName>(unhex("16 00 00"))).__tarngen_is_empty());
  // 0E is 14, the zigzag form of 7. The value is kept as read, not forced to 0.
  EXPECT_EQ((readFrom<CompactWireReader, TypeName>(unhex("15 0E 00"))).getVoid(), Void(7));
}

TEST(TypeDescriptor, ForgedParameterCountsAllocateNothing) {
  // params: a list header announcing 2^31-1 structs with 2 bytes left.
  const std::string bytes = unhex("29 FC FF FF FF 07 00 00");
  EXPECT_THROW((readFrom<CompactWireReader, TypeStruct>(bytes)), protocol::RpcProtocolError);
  // A list of i32 where structs belong is skipped and leaves no params.
  const auto t = readFrom<CompactWireReader, TypeStruct>(unhex("29 25 02 04 00"));
  // In the input, 25 announces two i32 elements and 02 04 are their values 1 and 2. The field
  // still counts as set although nothing was stored.
  EXPECT_TRUE(t.params.empty());
  EXPECT_TRUE(t.isset_params());
}

}  // namespace

namespace {

// The transport builds the descriptor of an exception named by a response;
// a malformed name must throw (the transport then ignores the exception).
TEST(TypeDescriptor, ExceptionPathNames) {
  struct Case {
    const char* name;
    bool ok;
  };
  // The rejected rows cover too few parts, a domain of one component, capitals in domain or path,
  // an empty type name, a space and an empty path segment. Underscores and digits are fine in path
  // and type.
  const Case cases[] = {
      {"qlix.dev/tarn/errors/Timeout", true},
      {"a.b/c/d_e/Err_2", true},
      {"", false},
      {"Timeout", false},
      {"qlix.dev/Timeout", false},
      {"qlix/errors/Timeout", false},
      {"Qlix.dev/errors/Timeout", false},
      {"qlix.dev/Errors/Timeout", false},
      {"qlix.dev/errors/", false},
      {"qlix.dev/errors/Time out", false},
      {"qlix.dev//Timeout", false},
  };
  for (const auto& c : cases) {
    // An accepted name is stored unchanged and makes a full type with no parameters.
    if (c.ok) {
      const TypeStruct t = Type::makeNamed<exception_c>(c.name);
      EXPECT_EQ(t.name.getType(), K::exceptionType) << c.name;
      EXPECT_EQ(t.name.getUri().get_uri(), c.name);
      EXPECT_TRUE(t.params.empty());
      EXPECT_TRUE(Type(t).isFull());
    } else {
      EXPECT_THROW(Type::makeNamed<exception_c>(c.name), std::invalid_argument) << c.name;
    }
  }
}

}  // namespace
