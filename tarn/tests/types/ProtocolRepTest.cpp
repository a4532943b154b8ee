/*
 * Checks how protocol identifiers are stored, sent, ordered and named. Most codec tests write a
 * value with the compact or binary writer, compare the bytes with expected hex, and read them back
 * through the matching reader to see that nothing changed. Others hand crafted bytes straight to
 * the reader, to fix which error it raises or what state the target is left in. The remaining
 * tests stay in memory and cover ownership of the boxed alternative, access to inactive
 * alternatives, ordering, and lookup between enumerators and their names.
 */
#include <tarn/type/Protocol.h>

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <tarn/protocol/BinaryProtocol.h>
#include <tarn/protocol/CompactProtocol.h>

#include "TypesTestUtil.h"

namespace {

using namespace tarn;
using namespace tarn::type;
using tarn::testing::bytesOf;
using tarn::testing::hexText;
using tarn::testing::readFrom;
using tarn::testing::unhex;

CompressionSpecStruct spec(std::int8_t id) {
  CompressionSpecStruct s;
  s.id = id;
  return s;
}

TEST(CompressionSpec, Bytes) {
  CompressionSpecStruct s = spec(1);
  s.set_uncompressed_data_size_bytes(100);
  // 0x13 opens field 1 as a byte, 0x16 moves one id on to an i64, C8 01 is the varint of 200,
  // which is 100 in zigzag form, and 00 ends the struct.
  EXPECT_EQ(hexText(bytesOf<CompactWireWriter>(s)), "13 01 16 C8 01 00");
  EXPECT_EQ(hexText(bytesOf<BinaryWireWriter>(s)), "03 00 01 01 0A 00 02 00 00 00 00 00 00 00 64 00");
  EXPECT_EQ((readFrom<CompactWireReader, CompressionSpecStruct>(bytesOf<CompactWireWriter>(s))), s);
  EXPECT_EQ((readFrom<BinaryWireReader, CompressionSpecStruct>(bytesOf<BinaryWireWriter>(s))), s);

  CompressionSpecStruct p = spec(1);
  p.set_compression_parameters("xy");
  // 0x28 moves two ids on from field 1, so the string is field 3. The unset field 2 leaves no
  // trace in the bytes, and after reading its getter yields a null pointer.
  EXPECT_EQ(hexText(bytesOf<CompactWireWriter>(p)), "13 01 28 02 78 79 00");
  const auto back = readFrom<CompactWireReader, CompressionSpecStruct>(bytesOf<CompactWireWriter>(p));
  EXPECT_EQ(back, p);
  EXPECT_EQ(back.get_uncompressed_data_size_bytes(), nullptr);
}

TEST(CompressionSpec, OptionalFieldsCompareByFlags) {
  CompressionSpecStruct unset = spec(1), zero = spec(1), other = spec(1);
  zero.set_uncompressed_data_size_bytes(0);
  other.set_uncompressed_data_size_bytes(5);
  // Setting and then unsetting must equal never having set the field, so a leftover 5 may not take
  // part in the comparison.
  other.unset_uncompressed_data_size_bytes();
  EXPECT_FALSE(unset == zero);
  EXPECT_TRUE(unset == other);
  EXPECT_TRUE(unset < zero);
  EXPECT_FALSE(zero < unset);
}

TEST(ProtocolUnionCodec, EveryAlternativeRoundTrips) {
  // Element 0 is left untouched so that the empty union makes the round trip along with the four
  // alternatives.
  std::vector<ProtocolUnion> values(5);
  values[1].set_standard(StandardProtocol::Compact);
  values[2].set_custom("a.b/c/P");
  values[3].set_id(-7);
  CompressedProtocolStruct c(values[1], spec(3));
  values[4].set_compressed(c);
  for (const auto& v : values) {
    EXPECT_EQ((readFrom<CompactWireReader, ProtocolUnion>(bytesOf<CompactWireWriter>(v))), v);
    EXPECT_EQ((readFrom<BinaryWireReader, ProtocolUnion>(bytesOf<BinaryWireWriter>(v))), v);
  }
  EXPECT_EQ(hexText(bytesOf<CompactWireWriter>(values[0])), "00");
  // 0x15 is field 1 as an i32, and 04 is the zigzag form of 2.
  EXPECT_EQ(hexText(bytesOf<CompactWireWriter>(values[1])), "15 04 00");
}

TEST(ProtocolUnionCodec, UnionRules) {
  // standard, then a second field: the union needs its stop.
  EXPECT_THROW((readFrom<CompactWireReader, ProtocolUnion>(unhex("15 04 15 02 00"))), protocol::RpcProtocolError);
  // standard carried as i64 is skipped and leaves the union empty.
  const auto skipped = readFrom<CompactWireReader, ProtocolUnion>(unhex("16 04 00"));
  EXPECT_TRUE(skipped.__tarngen_is_empty());
}

TEST(ProtocolUnionCodec, NestingIsBoundedByTheDepthLimit) {
  // compressed -> protocol -> compressed -> ... without ever closing: each
  // level is 2 bytes (field 4 struct in the union, field 1 struct in the
  // compressed struct). The reader must refuse, not overflow the stack.
  std::string deep;
  for (int i = 0; i < 1000000; ++i) deep += unhex("4C 1C");
  try {
    (void)readFrom<CompactWireReader, ProtocolUnion>(deep);
    FAIL();
  } catch (const protocol::RpcProtocolError& e) {
    // The kind is checked because the input also ends without any stop bytes: an error about
    // truncation would not prove that the depth limit was what stopped the reader.
    EXPECT_EQ(e.getType(), protocol::RpcProtocolError::DEPTH_LIMIT);
  }
}

TEST(ProtocolUnionCodec, FailedCompressedReadLeavesADefaultBox) {
  ProtocolUnion u;
  std::string bytes = unhex("4C 1C 15");  // truncated inside the nested union
  auto chain = drosk::IoChunk::copyBuffer(bytes.data(), bytes.size());
  CompactWireReader r;
  r.setInput(chain.get());
  EXPECT_ANY_THROW(u.readUncounted(r));
  // ASSERT rather than EXPECT, because the last check dereferences the box and the test has to end
  // here if there is none.
  ASSERT_EQ(u.getType(), ProtocolUnion::Type::compressed);
  ASSERT_TRUE(u.get_compressed());
  EXPECT_EQ(*u.get_compressed(), CompressedProtocolStruct());
}

TEST(ProtocolUnion, CopiesOwnTheirBox) {
  ProtocolUnion a;
  a.set_compressed(CompressedProtocolStruct(ProtocolUnion(), spec(1)));
  ProtocolUnion b = a;
  // Changing the copy must not reach the original: a keeps id 1 while b gets 2, which shows that
  // the box was copied and not shared.
  b.mutable_compressed()->compression.id = 2;
  EXPECT_EQ(a.get_compressed()->compression.id, 1);
  EXPECT_FALSE(a == b);
  ProtocolUnion moved = std::move(b);
  EXPECT_TRUE(b.__tarngen_is_empty());
  EXPECT_EQ(moved.get_compressed()->compression.id, 2);
  // Resetting the box leaves the union marked as compressed with nothing behind it. Comparison
  // reports that state with a logic_error instead of dereferencing null.
  moved.mutable_compressed().reset();
  EXPECT_THROW((void)(moved == a), std::logic_error);
}

TEST(ProtocolUnion, GettersOfInactiveAlternativesThrow) {
  ProtocolUnion u;
  u.set_id(3);
  EXPECT_THROW(u.get_custom(), bad_union_field_access);
  EXPECT_EQ(u.get_id(), 3);
}

TEST(Protocol, Names) {
  EXPECT_EQ(Protocol(StandardProtocol::Custom).name(), "Custom");
  EXPECT_TRUE(Protocol(StandardProtocol::Custom).empty());
  EXPECT_EQ(Protocol(StandardProtocol::Custom), kNoProtocol);
  EXPECT_EQ(Protocol::get<StandardProtocol::SimpleJson>().name(), "SimpleJson");
  // Addresses are compared, not values: repeated calls hand out the same object, so callers may
  // keep the reference.
  EXPECT_EQ(&Protocol::get<StandardProtocol::Compact>(), &Protocol::get<StandardProtocol::Compact>());
  ProtocolUnion u;
  u.set_custom("");
  EXPECT_EQ(Protocol(u).name(), "Custom");
  u.set_custom("a.b/c/P");
  EXPECT_EQ(Protocol(u).name(), "a.b/c/P");
  u.set_standard(StandardProtocol(9));
  EXPECT_EQ(Protocol(u).name(), "");
  u.set_id(7);
  EXPECT_EQ(Protocol(u).name(), "Custom");
}

TEST(Protocol, Order) {
  auto custom = [](std::string s) {
    ProtocolUnion u;
    u.set_custom(std::move(s));
    return Protocol(u);
  };
  auto id = [](std::int64_t v) {
    ProtocolUnion u;
    u.set_id(v);
    return Protocol(u);
  };
  const Protocol& binary = Protocol::get<StandardProtocol::Binary>();
  EXPECT_TRUE(binary < Protocol::get<StandardProtocol::Compact>());
  // A name that is a prefix of another sorts first, as in ordinary string order.
  EXPECT_TRUE(custom("ab") < custom("abc"));
  EXPECT_FALSE(custom("abc") < custom("ab"));
  EXPECT_FALSE(id(1) < id(2));
  EXPECT_FALSE(id(2) < id(1));
  EXPECT_FALSE(id(1) == id(2));  // equivalent in order, yet distinct
  EXPECT_TRUE(kNoProtocol < binary);
}

}  // namespace

#include <tarn/type/EnumTraits.h>

namespace {

template <class E>
std::string nameOf(E v) {
  std::string_view out;
  return tarn::RpcEnumTraits<E>::findName(v, &out) ? std::string(out) : "<none>";
}
// E appears only in the body, so callers must name it. The result is -1 when the name is unknown,
// which works as long as no tested enumerator has that value.
template <class E>
int valueOf(std::string_view name) {
  E v{};
  return tarn::RpcEnumTraits<E>::findValue(name, &v) ? int(v) : -1;
}

TEST(EnumTraits, NamesBothWays) {
  using tarn::type::StandardProtocol;
  using tarn::type::TypeName;
  EXPECT_EQ(nameOf(StandardProtocol::SimpleJson), "SimpleJson");
  EXPECT_EQ(nameOf(StandardProtocol(5)), "<none>");
  EXPECT_EQ(valueOf<StandardProtocol>("Json"), 3);
  // The lookup is case-sensitive: "Json" gives 3, "json" gives nothing.
  EXPECT_EQ(valueOf<StandardProtocol>("json"), -1);
  EXPECT_EQ(nameOf(TypeName::Type::typedefType), "typedefType");
  EXPECT_EQ(nameOf(TypeName::Type::__EMPTY__), "<none>");
  EXPECT_EQ(valueOf<TypeName::Type>("exceptionType"), 13);
  EXPECT_EQ(nameOf(tarn::type::TypeUri::Type::definitionKey), "definitionKey");
  EXPECT_EQ(nameOf(tarn::type::ProtocolUnion::Type::compressed), "compressed");
  EXPECT_EQ(nameOf(tarn::type::Void::Unused), "Unused");
  EXPECT_EQ(valueOf<tarn::type_system::TypeIdUnion::Type>("userDefinedType"), 11);
  // This enum shares its name with the one in tarn::type but is a separate type, so it needs
  // traits of its own.
  EXPECT_EQ(nameOf(tarn::conformance::StandardProtocol::Binary), "Binary");
}

}  // namespace
