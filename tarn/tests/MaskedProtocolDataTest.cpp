// Masked protocol data in the three protocols: byte and text vectors
// (derived by hand beside each) through every chain split, the field read
// rules, equality and order.
#include <gtest/gtest.h>

#include <functional>

#include <tarn/idl/MaskedProtocolData.h>
#include <tarn/protocol/BinaryProtocol.h>
#include <tarn/protocol/CompactProtocol.h>
#include <tarn/protocol/SimpleJSONProtocol.h>

#include "WireTestUtil.h"

namespace tarn::testing {
namespace {

using protocol::EncodedValue;
using protocol::MaskedData;
using protocol::MaskedProtocolData;
using protocol::detail::ValueWrapper;

template <class Writer>
std::string encodeMpd(const MaskedProtocolData& v) {
  return encodeWith<Writer>([&](Writer& w) { v.write(w); });
}

template <class Reader>
MaskedProtocolData decodeMpd(const std::vector<std::string>& pieces) {
  const auto chain = chainOf(pieces);
  Reader r;
  r.setInput(chain.get());
  MaskedProtocolData v;
  const std::uint32_t n = v.readUncounted(r);
  std::size_t total = 0;
  for (const auto& p : pieces) total += p.size();
  EXPECT_EQ(n, total);
  return v;
}

MaskedProtocolData sample() {
  MaskedData mask;
  mask.set_full(type::ValueId(1));
  ValueWrapper key;
  key.set_i32Value(5);
  return MaskedProtocolData(AllFieldsConstructor{}, type::Protocol(type::StandardProtocol::Compact), mask,
                            {EncodedValue(type::BaseType(8), drosk::IoChunk(drosk::IoChunk::COPY_BUFFER, "hi", 2))},
                            {key});
}

struct Vector {
  const char* what;
  std::function<MaskedProtocolData()> make;
  std::string compact;  // hex
  std::string binary;   // hex
  std::string json;
};

std::vector<Vector> vectors() {
  return {
      // Every field is written, even when empty: two empty structs (their
      // stops) and two empty lists of structs.
      {"default", [] { return MaskedProtocolData(); },
       // 1C = delta 1, struct; 19 = delta 1, list; 0C = no elements, struct.
       "1C 00 1C 00 19 0C 19 0C 00",
       "0C 0001 00  0C 0002 00  0F 0003 0C 00000000  0F 0004 0C 00000000  00",
       R"({"protocol":{},"data":{},"values":[],"keys":[]})"},
      {"sample", sample,
       // protocol: 15 = delta 1, i32; zigzag(2) = 04. data: 16 = delta 1, i64;
       // zigzag(1) = 02. values: 1C = one struct; 15 zigzag(8) = 10; 18 = delta 1,
       // binary; length 2, "hi". keys: Value 45 = delta 4, i32; zigzag(5) = 0A.
       "1C 15 04 00  1C 16 02 00  19 1C 15 10 18 02 6869 00  19 1C 45 0A 00  00",
       "0C 0001 08 0001 00000002 00  0C 0002 0A 0001 0000000000000001 00"
       "  0F 0003 0C 00000001 08 0001 00000008 0B 0002 00000002 6869 00"
       "  0F 0004 0C 00000001 08 0004 00000005 00  00",
       // "hi" = 68 69 -> base64 aGk.
       R"({"protocol":{"standard":2},"data":{"full":1},"values":[{"wireType":8,"data":"aGk"}],)"
       R"("keys":[{"i32Value":5}]})"},
  };
}

TEST(MaskedProtocolData, VectorsInEveryProtocolAndSplit) {
  for (const auto& c : vectors()) {
    SCOPED_TRACE(c.what);
    const MaskedProtocolData v = c.make();
    const std::string compact = bytesOfHex(c.compact), binary = bytesOfHex(c.binary);
    EXPECT_EQ(hexOf(encodeMpd<CompactWireWriter>(v)), hexOf(compact));
    EXPECT_EQ(hexOf(encodeMpd<BinaryWireWriter>(v)), hexOf(binary));
    EXPECT_EQ(encodeMpd<SimpleJSONWireWriter>(v), c.json);
    for (const auto& pieces : splitsOf(compact)) ASSERT_TRUE(decodeMpd<CompactWireReader>(pieces) == v);
    for (const auto& pieces : splitsOf(binary)) ASSERT_TRUE(decodeMpd<BinaryWireReader>(pieces) == v);
    for (const auto& pieces : splitsOf(c.json)) {
      SCOPED_TRACE(describe(pieces));
      const auto back = decodeMpd<SimpleJSONWireReader>(pieces);
      ASSERT_TRUE(back == v);
      EXPECT_TRUE(back.__isset.protocol && back.__isset.data && back.__isset.values && back.__isset.keys);
    }
  }
}

// Compact: protocol 10 (stop 1, field 4, i32 5), data 15 (stop, field, i64 10),
// values 6 + (19 + 2), keys 6 + 10 (an i32 Value), 4 fields x 4 + stop = 17.
TEST(MaskedProtocolData, SizeEstimates) {
  CompactWireWriter c;
  BinaryWireWriter b;
  const MaskedProtocolData v = sample();
  EXPECT_EQ(v.serializedSize(c), 10u + 15u + 27u + 16u + 17u);
  EXPECT_GE(v.serializedSize(b), encodeMpd<BinaryWireWriter>(v).size());
  EXPECT_GE(v.serializedSizeZC(c), encodeMpd<CompactWireWriter>(v).size());
  // Default: empty protocol and mask (1 each), two empty lists, 17.
  EXPECT_EQ(MaskedProtocolData().serializedSize(c), 1u + 1u + 6u + 6u + 17u);
}

TEST(MaskedProtocolData, ReadRules) {
  // Absent fields keep what they held; unknown ones are skipped.
  MaskedProtocolData v = sample();
  const auto chain = chainOf({R"({"zz":[1],"keys":[]})"});
  SimpleJSONWireReader r;
  r.setInput(chain.get());
  v.readUncounted(r);
  EXPECT_TRUE(v.keys.empty());
  EXPECT_EQ(v.values.size(), 1u);
  EXPECT_EQ(v.protocol, type::Protocol(type::StandardProtocol::Compact));
  // A Binary list of i32 where structs are expected is skipped and reads empty.
  const std::string bytes = bytesOfHex("0F 0003 08 00000002 00000001 00000002 00");
  MaskedProtocolData w = sample();
  const auto bin = chainOf({bytes});
  BinaryWireReader br;
  br.setInput(bin.get());
  EXPECT_EQ(w.readUncounted(br), bytes.size());
  EXPECT_TRUE(w.values.empty());
  EXPECT_TRUE(w.__isset.values);
}

TEST(MaskedProtocolData, EqualityOrderAndClear) {
  const MaskedProtocolData a = sample();
  MaskedProtocolData b = a;
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a < b || b < a);
  b.keys[0].set_i32Value(6);
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a < b);
  // The protocol decides first: Binary (1) before Compact (2).
  MaskedProtocolData c = b;
  c.protocol = type::Protocol(type::StandardProtocol::Binary);
  EXPECT_TRUE(c < a);
  c.__tarngen_clear();
  EXPECT_TRUE(c == MaskedProtocolData());
  EXPECT_FALSE(c.__isset.protocol);
  EXPECT_FALSE(MaskedProtocolData::__tarngen_is_empty());
  EXPECT_EQ(MaskedProtocolData::__tarngen_get_field_name(4), "keys");
  EXPECT_EQ(MaskedProtocolData::__tarngen_get_field_name(0), "");
  const auto moved = std::move(b).get_keys();
  EXPECT_EQ(moved.size(), 1u);
}

}  // namespace
}  // namespace tarn::testing
