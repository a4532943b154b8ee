// Masked protocol data: the mask union and encoded values in both
// protocols (bytes derived by hand beside each vector) through every chain
// split, the read rules, sizes, equality and order.
#include <gtest/gtest.h>

#include <functional>

#include <tarn/RpcAppError.h>
#include <tarn/idl/ProtocolMask.h>
#include <tarn/protocol/BinaryProtocol.h>
#include <tarn/protocol/CompactProtocol.h>

#include "WireTestUtil.h"

namespace tarn::testing {
namespace {

using protocol::EncodedValue;
using protocol::FieldMaskMap;
using protocol::MaskedData;
using protocol::RpcProtocolError;
using protocol::ValueMaskMap;

MaskedData fullMask(std::int64_t id) {
  MaskedData m;
  m.set_full(type::ValueId(id));
  return m;
}
MaskedData fieldsMask(const std::vector<std::pair<std::int16_t, MaskedData>>& entries) {
  FieldMaskMap map;
  for (const auto& [k, v] : entries) map.try_emplace(type::FieldId(k), v);
  MaskedData m;
  m.set_fields(std::move(map));
  return m;
}
MaskedData valuesMask(const std::vector<std::pair<std::int64_t, MaskedData>>& entries) {
  ValueMaskMap map;
  for (const auto& [k, v] : entries) map.try_emplace(type::ValueId(k), v);
  MaskedData m;
  m.set_values(std::move(map));
  return m;
}
EncodedValue encoded(std::int16_t type, const std::vector<std::string>& pieces) {
  return EncodedValue(type::BaseType(type), drosk::IoChunk(*chainOf(pieces)));
}

template <class Writer, class T>
std::string encode(const T& v) {
  return encodeWith<Writer>([&](Writer& w) { v.write(w); });
}
template <class Reader, class T>
T decode(const std::vector<std::string>& pieces, std::size_t* consumed = nullptr) {
  auto chain = chainOf(pieces);
  Reader r;
  r.setInput(chain.get());
  T v;
  const std::uint32_t n = v.readUncounted(r);
  if (consumed) *consumed = n;
  return v;
}

MaskedData compactMask(const char* hex) { return decode<CompactWireReader, MaskedData>({bytesOfHex(hex)}); }
EncodedValue compactEncoded(const char* hex) { return decode<CompactWireReader, EncodedValue>({bytesOfHex(hex)}); }

struct MaskVector {
  const char* what;
  std::function<MaskedData()> make;
  std::string compact, binary;
};

TEST(MaskedData, VectorsInEverySplit) {
  const std::vector<MaskVector> vectors = {
      {"empty", [] { return MaskedData(); }, "00", "00"},
      // Delta 1, i64 (6); zigzag(5) = 10.
      {"full 5", [] { return fullMask(5); }, "16 0a 00", "0a 0001 0000000000000005 00"},
      // Delta 2, map (11); one entry i16 (4) -> struct (12); key zigzag(3) = 6;
      // the nested mask full 1 (zigzag 2).
      {"fields {3: full 1}", [] { return fieldsMask({{3, fullMask(1)}}); }, "2b 01 4c 06 16 02 00 00",
       "0d 0002 06 0c 00000001 0003 0a 0001 0000000000000001 00 00"},
      // Delta 3, map; i64 (6) -> struct; keys oldest first: 7 then -1.
      {"values {7: empty, -1: full 0}", [] { return valuesMask({{7, MaskedData()}, {-1, fullMask(0)}}); },
       "3b 02 6c 0e 00 01 16 00 00 00",
       "0d 0003 0a 0c 00000002 0000000000000007 00 ffffffffffffffff 0a 0001 0000000000000000 00 00"},
  };
  for (const auto& c : vectors) {
    SCOPED_TRACE(c.what);
    const MaskedData m = c.make();
    for (auto [bytesHex, isCompact] : {std::pair{c.compact, true}, std::pair{c.binary, false}}) {
      const std::string bytes = bytesOfHex(bytesHex);
      EXPECT_EQ(hexOf(isCompact ? encode<CompactWireWriter>(m) : encode<BinaryWireWriter>(m)), hexOf(bytes));
      for (const auto& pieces : splitsOf(bytes)) {
        std::size_t consumed = 0;
        const MaskedData back = isCompact ? decode<CompactWireReader, MaskedData>(pieces, &consumed)
                                          : decode<BinaryWireReader, MaskedData>(pieces, &consumed);
        EXPECT_EQ(consumed, bytes.size());
        EXPECT_TRUE(back == m) << describe(pieces);
      }
    }
  }
}

TEST(MaskedData, ReadRules) {
  // A second field: the missing-stop error, after the first was stored.
  auto chain = chainOf({bytesOfHex("16 0a 16 02 00")});
  CompactWireReader r;
  r.setInput(chain.get());
  MaskedData m;
  EXPECT_THROW(m.readUncounted(r), RpcProtocolError);
  EXPECT_EQ(std::int64_t(m.get_full()), 5);
  // Field 1 as i32, and an unknown field 9: skipped, the mask stays empty.
  EXPECT_TRUE(compactMask("15 0a 00").__tarngen_is_empty());
  EXPECT_TRUE(compactMask("95 0a 00").__tarngen_is_empty());
  // `fields` with i32 keys (0x5c): skipped whole, read as an empty map.
  const auto skipped = compactMask("2b 01 5c 02 00 00");
  EXPECT_TRUE(skipped.get_fields().empty());
  // A repeated key keeps its first nested mask.
  const auto repeated = compactMask("2b 02 4c 06 16 02 00 06 16 04 00 00");
  EXPECT_TRUE(repeated == fieldsMask({{3, fullMask(1)}}));
  // An empty structure clears what was there.
  auto chain2 = chainOf({bytesOfHex("00")});
  CompactWireReader r2;
  r2.setInput(chain2.get());
  MaskedData cleared = fullMask(3);
  cleared.readUncounted(r2);
  EXPECT_TRUE(cleared.__tarngen_is_empty());
  // A forged entry count with nothing behind it.
  EXPECT_THROW((void)(compactMask("2b ff ff ff ff 07 4c 00")), RpcProtocolError);
}

TEST(MaskedData, MaskReadAndWrittenBackKeepsItsOrder) {
  const std::string bytes = bytesOfHex("2b 03 4c 0a 00 02 00 06 00 00");  // keys 5, 1, 3
  EXPECT_EQ(hexOf(encode<CompactWireWriter>(decode<CompactWireReader, MaskedData>({bytes}))), hexOf(bytes));
}

TEST(MaskedData, SizesEqualityOrderAndCopies) {
  BinaryWireWriter b;
  CompactWireWriter c;
  EXPECT_EQ(MaskedData().serializedSize(b), 1u);
  EXPECT_EQ(MaskedData().serializedSize(c), 1u);
  EXPECT_EQ(fullMask(1).serializedSize(b), 12u);
  EXPECT_EQ(fullMask(1).serializedSize(c), 15u);
  // A map 10 (12) plus per entry the key 2 or 8 (3 or 10) and the nested mask.
  EXPECT_EQ(fieldsMask({{1, MaskedData()}}).serializedSize(b), 10u + 2 + 1);
  EXPECT_EQ(valuesMask({{1, fullMask(2)}}).serializedSize(c), 12u + 10 + 15);

  EXPECT_TRUE(fieldsMask({{1, fullMask(1)}, {2, MaskedData()}}) == fieldsMask({{2, MaskedData()}, {1, fullMask(1)}}));
  EXPECT_FALSE(fieldsMask({{1, fullMask(1)}}) == valuesMask({{1, fullMask(1)}}));
  EXPECT_TRUE(MaskedData() < fullMask(-100));
  EXPECT_TRUE(fullMask(-1) < fullMask(0));  // signed
  EXPECT_TRUE(fullMask(100) < fieldsMask({}));
  EXPECT_TRUE(fieldsMask({{2, MaskedData()}, {1, fullMask(9)}}) < fieldsMask({{1, fullMask(10)}}));

  MaskedData a = fieldsMask({{1, fieldsMask({{2, fullMask(3)}})}});
  MaskedData copy = a;
  copy.mutable_fields().begin()->second = MaskedData();
  EXPECT_TRUE(a == fieldsMask({{1, fieldsMask({{2, fullMask(3)}})}}));
  MaskedData moved = std::move(a);
  EXPECT_TRUE(a.__tarngen_is_empty());
  EXPECT_FALSE(moved.__tarngen_is_empty());
  EXPECT_THROW(moved.get_full(), bad_union_field_access);

  std::string_view name;
  using Traits = RpcEnumTraits<MaskedData::Type>;
  EXPECT_TRUE(Traits::findName(MaskedData::fields, &name));
  EXPECT_EQ(name, "fields");
  EXPECT_FALSE(Traits::findName(MaskedData::Type(0), &name));
  EXPECT_FALSE(Traits::findName(MaskedData::Type(4), &name));
  MaskedData::Type t{};
  EXPECT_TRUE(Traits::findValue("values", &t));
  EXPECT_EQ(t, MaskedData::values);
  EXPECT_STREQ(MaskedData::__tarngen_get_class_name(), "MaskedData");
}

TEST(EncodedValue, BytesAndReadRules) {
  // Both fields always: 0x15 i32 0, 0x18 binary of length 0, stop.
  EXPECT_EQ(hexOf(encode<CompactWireWriter>(EncodedValue())), hexOf(bytesOfHex("15 00 18 00 00")));
  EXPECT_EQ(hexOf(encode<BinaryWireWriter>(EncodedValue())), hexOf(bytesOfHex("08 0001 00000000 0b 0002 00000000 00")));
  // wireType -2 (zigzag 3) and the bytes 'ab' cut in two.
  const auto v = encoded(-2, {"a", "", "b"});
  EXPECT_EQ(hexOf(encode<CompactWireWriter>(v)), hexOf(bytesOfHex("15 03 18 02 6162 00")));
  EXPECT_EQ(hexOf(encode<BinaryWireWriter>(v)), hexOf(bytesOfHex("08 0001 fffffffe 0b 0002 00000002 6162 00")));
  for (const auto& pieces : splitsOf(bytesOfHex("15 03 18 02 6162 00"))) {
    const auto back = decode<CompactWireReader, EncodedValue>(pieces);
    EXPECT_TRUE(back == v) << describe(pieces);
    EXPECT_TRUE(back.__isset.wireType && back.__isset.data);
  }
  // 65537 keeps its low 16 bits: 1. zigzag(65537) = 131074 = 82 80 08.
  const auto wide = compactEncoded("15 82 80 08 00");
  EXPECT_EQ(std::int16_t(wide.wireType), 1);
  EXPECT_FALSE(wide.__isset.data);
  // Fields in reverse order and an unknown field 7 are accepted (id 1
  // after 7 takes the long header: type byte 5, zigzag(1) = 2).
  const auto reordered = compactEncoded("28 01 78 55 06 05 02 06 00");
  EXPECT_EQ(std::int16_t(reordered.wireType), 3);
  std::string data;
  reordered.data.appendTo(data);
  EXPECT_EQ(data, "x");
}

TEST(EncodedValue, SizesEqualityAndOrder) {
  const auto v = encoded(1, {"abc"});
  BinaryWireWriter b;
  CompactWireWriter c;
  EXPECT_EQ(v.serializedSize(b), 15u + 3);
  EXPECT_EQ(v.serializedSize(c), 19u + 3);
  EXPECT_EQ(encoded(1, {std::string(5000, 'z')}).serializedSizeZC(c), 19u);
  EXPECT_TRUE(encoded(4, {"ab", "c"}) == encoded(4, {"a", "bc"}));
  EXPECT_FALSE(encoded(4, {"ab"}) == encoded(5, {"ab"}));
  EXPECT_TRUE(encoded(-1, {"zz"}) < encoded(0, {""}));  // the code first, signed
  EXPECT_TRUE(encoded(0, {"a"}) < encoded(0, {"ab"}));
  EncodedValue copy = v;
  EXPECT_TRUE(copy == v);
  copy.__tarngen_clear();
  EXPECT_TRUE(copy == EncodedValue());
  EXPECT_FALSE(copy.__isset.data);
  EXPECT_FALSE(EncodedValue::__tarngen_is_empty());
}

}  // namespace
}  // namespace tarn::testing
