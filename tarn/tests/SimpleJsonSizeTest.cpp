// The SimpleJSON size estimates: the writer's figure for each kind of value
// against the bytes the writer takes for its extreme values in every
// position (a field's value, a list element, a map key); and the estimates
// of the value model, masked data and the type and protocol descriptors
// against figures derived by hand (derivation beside each row) and against
// the bytes actually written.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tarn/idl/MaskedProtocolData.h>
#include <tarn/idl/ProtocolMask.h>
#include <tarn/idl/detail/ProtocolValue.h>
#include <tarn/protocol/BinaryProtocol.h>
#include <tarn/protocol/CompactProtocol.h>
#include <tarn/protocol/SimpleJSONProtocol.h>
#include <tarn/type/AnyRep.h>
#include <tarn/type/Protocol.h>
#include <tarn/type/Type.h>

#include "RecordTestUtil.h"
#include "WireTestUtil.h"

namespace tarn::testing {
namespace {

using Writer = SimpleJSONWireWriter;
using protocol::FieldTypeCode;
using protocol::RpcProtocolError;

template <class T>
std::string toJson(const T& v) {
  return encodeWith<Writer>([&](Writer& w) { v.write(w); });
}

// The bytes one write takes as a field's value, as a list element after
// the first and as a map key after the first entry.
struct Positions {
  std::uint32_t field, element, key;
};
Positions bytesIn(const std::function<std::uint32_t(Writer&)>& write) {
  Positions p{};
  encodeWith<Writer>([&](Writer& w) {
    w.writeStructBegin("S");
    w.writeFieldBegin("f", FieldTypeCode::Struct, 1);
    p.field = write(w);
    w.writeFieldBegin("g", FieldTypeCode::List, 2);
    w.writeListBegin(FieldTypeCode::Struct, 2);
    write(w);
    p.element = write(w);
    w.writeListEnd();
    w.writeFieldBegin("h", FieldTypeCode::Map, 3);
    w.writeMapBegin(FieldTypeCode::Struct, FieldTypeCode::Bool, 2);
    write(w);
    w.writeBool(true);
    p.key = write(w);
    w.writeBool(true);
    w.writeMapEnd();
    w.writeStructEnd();
  });
  return p;
}

TEST(SimpleJsonSizes, ScalarFiguresBoundTheirLongestTextsInEveryPosition) {
  struct Case {
    const char* what;
    std::uint32_t figure;  // the writer's estimate
    std::uint32_t want;    // the figure, derived by hand
    std::vector<std::function<std::uint32_t(Writer&)>> writes;
  };
  auto i = [](auto v) { return [v](Writer& w) { return w.writeI64(std::int64_t(v)); }; };
  auto f = [](float v) { return [v](Writer& w) { return w.writeFloat(v); }; };
  auto d = [](double v) { return [v](Writer& w) { return w.writeDouble(v); }; };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      // ':' and "false".
      {"bool",
       Writer::serializedSizeBool(),
       6,
       {[](Writer& w) { return w.writeBool(false); }, [](Writer& w) { return w.writeBool(true); }}},
      // ':' and "-128".
      {"byte",
       Writer::serializedSizeByte(),
       5,
       {[](Writer& w) { return w.writeByte(-128); }, [](Writer& w) { return w.writeByte(127); }}},
      // ':' and "-32768".
      {"i16", Writer::serializedSizeI16(), 7, {[](Writer& w) { return w.writeI16(-32768); }}},
      // ':' and "-2147483648" is 12.
      {"i32", Writer::serializedSizeI32(), 13, {[](Writer& w) {
         return w.writeI32(std::numeric_limits<std::int32_t>::min());
       }}},
      // ':' and "-9223372036854775808" is 21.
      {"i64", Writer::serializedSizeI64(), 25, {i(std::numeric_limits<std::int64_t>::min())}},
      // ':' and "-123456790000000000000" (22 bytes: the longest decimal
      // form) or "-0.0000012345679" (17).
      {"float",
       Writer::serializedSizeFloat(),
       23,
       {f(-1.23456789e20f), f(-1.23456789e-6f), f(-FLT_MAX), f(-FLT_TRUE_MIN), f(-FLT_MIN), f(-inf), f(std::nanf(""))}},
      // ':' and "-0.0000012345678901234567" (25 bytes).
      {"double",
       Writer::serializedSizeDouble(),
       26,
       {d(-1.2345678901234567e-6), d(-1.2345678901234567e20), d(-DBL_MAX), d(-DBL_MIN), d(-DBL_TRUE_MIN),
        d(-2.2250738585072014e-308), d(-double(inf))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.figure, c.want);
    std::uint32_t longest = 0;
    for (const auto& write : c.writes) {
      const Positions p = bytesIn(write);
      longest = std::max({longest, p.field, p.element});
      EXPECT_LE(p.field, c.figure);
      EXPECT_LE(p.element, c.figure);
      // A key is quoted.
      EXPECT_LE(p.key, c.figure + Writer::serializedSizeKeyQuotes());
    }
    // The figure is not far above the longest text (the named ones are the
    // record estimates' own).
    EXPECT_GE(longest + 4, c.figure);
  }
}

TEST(SimpleJsonSizes, StringsBinariesAndChains) {
  // A string of control bytes escapes each to six: the bound is exact.
  const std::string controls(40, '\x01');
  EXPECT_EQ(Writer::serializedSizeString(controls), 6u * 40 + 3);
  EXPECT_EQ(bytesIn([&](Writer& w) { return w.writeString(controls); }).element, 6u * 40 + 3);
  EXPECT_EQ(Writer::serializedSizeString(""), 3u);
  EXPECT_EQ(bytesIn([](Writer& w) { return w.writeString(""); }).field, 3u);  // :""
  // Base64 of bytes stays far below 6 x length + 3.
  for (std::size_t n : {0u, 1u, 2u, 3u, 100u}) {
    const std::string bytes(n, '\xff');
    EXPECT_LE(bytesIn([&](Writer& w) { return w.writeBinary(bytes); }).element, Writer::serializedSizeBinaryBytes(n));
  }
  // A chain: 36 x length + 21, and 13 for the zero-copy estimate at any
  // length.
  const auto chain = chainOf({"abc", "", "defg"});
  EXPECT_EQ(Writer::serializedSizeBinary(*chain), 36u * 7 + 21);
  EXPECT_EQ(Writer::serializedSizeZCBinary(*chain), 13u);
  EXPECT_LE(bytesIn([&](Writer& w) { return w.writeBinary(*chain); }).element, 36u * 7 + 21);
  const auto big = chainOf({std::string(5000, 'x')});
  EXPECT_EQ(Writer::serializedSizeZCBinary(*big), 13u);
  // Structs are framed by their braces and have no stop; containers count
  // both brackets; a field header is its name as a string.
  EXPECT_EQ(Writer::serializedSizeStructFraming(), 2u);
  EXPECT_EQ(Writer::serializedSizeStop(), 0u);
  EXPECT_EQ(Writer::serializedSizeListBegin(), 2u);
  EXPECT_EQ(Writer::serializedSizeMapBegin(), 2u);
  EXPECT_EQ(Writer::serializedFieldSize("wireType"), 6u * 8 + 3);
}

TEST(SimpleJsonSizes, EstimatesTooLargeForThirtyTwoBitsAreTheSizeLimitError) {
  auto limitError = [](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const RpcProtocolError& e) {
      EXPECT_EQ(e.getType(), RpcProtocolError::SIZE_LIMIT);
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(Writer::serializedSizeBinaryBytes(715827882), 4294967295u);
  EXPECT_EQ(limitError([] { Writer::serializedSizeBinaryBytes(715827883); }),
            "RpcProtocolError: 715827883 exceeds size limit 715827882");
  // A chain of 119304646 bytes is the longest whose 36 x length + 21 fits;
  // built from one buffer wrapped many times, so nothing that large is
  // allocated.
  static const std::string block(1 << 20, 'z');
  auto chainOfLength = [](std::size_t n) {
    auto head = drosk::IoChunk::create(0);
    for (; n > 0;) {
      const std::size_t take = std::min(n, block.size());
      head->appendToChain(drosk::IoChunk::wrapBuffer(block.data(), take));
      n -= take;
    }
    return head;
  };
  EXPECT_EQ(Writer::serializedSizeBinary(*chainOfLength(119304646)), 4294967277u);
  EXPECT_EQ(limitError([&] { Writer::serializedSizeBinary(*chainOfLength(119304647)); }),
            "RpcProtocolError: 119304647 exceeds size limit 119304646");
  // The zero-copy estimate does not look at the length.
  EXPECT_EQ(Writer::serializedSizeZCBinary(*chainOfLength(119304647)), 13u);
}

// ---- the value model -----------------------------------------------------

using protocol::detail::MemberMap;
using protocol::detail::ObjectWrapper;
using protocol::detail::ValueList;
using protocol::detail::ValueMap;
using protocol::detail::ValueSet;
using protocol::detail::ValueWrapper;

ValueWrapper make(const std::function<void(ValueWrapper&)>& f) {
  ValueWrapper w;
  f(w);
  return w;
}
ValueWrapper i32(std::int32_t v) {
  return make([&](ValueWrapper& w) { w.set_i32Value(v); });
}

// Each estimate is checked against the text written, whole and with the
// zero-copy estimate (the same, but for chains).
template <class T>
void checkBound(const T& v, std::uint32_t want, std::uint32_t wantZC) {
  Writer w;
  const std::string text = toJson(v);
  SCOPED_TRACE(text);
  EXPECT_EQ(v.serializedSize(w), want);
  EXPECT_EQ(v.serializedSizeZC(w), wantZC);
  EXPECT_GE(v.serializedSize(w), text.size());
}

TEST(SimpleJsonSizes, ValueModelFigures) {
  // A value: braces 2, the alternative's header 6 x name length + 3, the
  // payload. A value inside a container adds the separator in front of it,
  // a member id its quotes.
  struct Case {
    const char* what;
    std::function<ValueWrapper()> make;
    std::uint32_t size, sizeZC;
  };
  const Case cases[] = {
      {"empty", [] { return ValueWrapper(); }, 2, 2},
      // 2 + (6 x 9 + 3) + 6
      {"bool", [] { return make([](ValueWrapper& w) { w.set_boolValue(false); }); }, 65, 65},
      // 2 + 57 + 5
      {"byte", [] { return make([](ValueWrapper& w) { w.set_byteValue(-128); }); }, 64, 64},
      // 2 + (6 x 8 + 3) + 7
      {"i16", [] { return make([](ValueWrapper& w) { w.set_i16Value(-32768); }); }, 60, 60},
      // 2 + 51 + 13
      {"i32", [] { return i32(std::numeric_limits<std::int32_t>::min()); }, 66, 66},
      // 2 + 51 + 25
      {"i64", [] { return make([](ValueWrapper& w) { w.set_i64Value(-1); }); }, 78, 78},
      // 2 + (6 x 10 + 3) + 23
      {"float", [] { return make([](ValueWrapper& w) { w.set_floatValue(-1.23456789e20f); }); }, 88, 88},
      // 2 + (6 x 11 + 3) + 26
      {"double", [] { return make([](ValueWrapper& w) { w.set_doubleValue(-1.2345678901234567e-6); }); }, 97, 97},
      // 2 + 69 + (6 x 3 + 3)
      {"string of 3", [] { return make([](ValueWrapper& w) { w.set_stringValue("abc"); }); }, 92, 92},
      // 2 + 69 + (36 x 2 + 21); zero-copy 2 + 69 + 13
      {"binary of 2",
       [] {
         return make([](ValueWrapper& w) {
           w.set_binaryValue(drosk::IoChunk(*chainOf({std::string(1, '\0'), "\xff"})));
         });
       },
       164, 84},
      // 2 + (6 x 9 + 3) + 2 + (66 + 1) + (2 + 1)
      {"list [i32, empty]",
       [] { return make([](ValueWrapper& w) {
              w.set_listValue(ValueList{i32(1), ValueWrapper()});
            }); }, 131, 131},
      // 2 + 51 + 2 + 67 + 67
      {"set {i32, i32}",
       [] {
         ValueSet s;
         s.insert(i32(2));
         s.insert(i32(1));
         return make([&](ValueWrapper& w) { w.set_setValue(std::move(s)); });
       },
       189, 189},
      // 2 + 51 + 2 + key (66 + 1) + mapped (66 + 1)
      {"map {i32: i32}",
       [] {
         ValueMap m;
         m.try_emplace(i32(1), i32(2));
         return make([&](ValueWrapper& w) { w.set_mapValue(std::move(m)); });
       },
       189, 189},
      // 2 + 69 + object: 2 + "type" (27) + (6 + 3) + "members" (45) + 2 +
      // the member: i16 7 + quotes 2 + (66 + 1)
      {"object 'T' {-32768: i32}",
       [] {
         auto m = std::make_unique<MemberMap>();
         m->try_emplace(std::int16_t(-32768), i32(7));
         return make([&](ValueWrapper& w) { w.set_objectValue(ObjectWrapper("T", std::move(m))); });
       },
       232, 232},
      // 2 + 69 + 2 + 27 + 3 + 45 + 2
      {"empty object", [] { return make([](ValueWrapper& w) { w.set_objectValue(ObjectWrapper()); }); }, 150, 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    checkBound(c.make(), c.size, c.sizeZC);
  }
}

TEST(SimpleJsonSizes, ContainersOfEmptyValuesCountTheSeparators) {
  // {"listValue":[{},{},...]}: each empty value after the first takes 3
  // bytes, more than its braces; the estimate counts 3 for each.
  ValueList list(200);
  const ValueWrapper v = make([&](ValueWrapper& w) { w.set_listValue(std::move(list)); });
  Writer w;
  EXPECT_EQ(toJson(v).size(), 14u + 200 * 2 + 199 + 2);
  EXPECT_EQ(v.serializedSize(w), 2u + 57 + 2 + 200 * 3);
  // A map whose mapped values are empty (and one empty key).
  ValueMap map;
  map.try_emplace(ValueWrapper(), ValueWrapper());
  for (int k = 0; k < 100; ++k) map.try_emplace(i32(k), ValueWrapper());
  const ValueWrapper m = make([&](ValueWrapper& x) { x.set_mapValue(std::move(map)); });
  EXPECT_GE(m.serializedSize(w), toJson(m).size());
  // An object whose members are empty values under the longest ids.
  auto members = std::make_unique<MemberMap>();
  for (int id = -32768; id < -32768 + 300; ++id) members->try_emplace(std::int16_t(id), ValueWrapper());
  const ObjectWrapper o("", std::move(members));
  EXPECT_GE(o.serializedSize(w), toJson(o).size());
  EXPECT_EQ(o.serializedSize(w), 2u + 27 + 3 + 45 + 2 + 300 * (7 + 2 + 3));
}

// ---- masked data -----------------------------------------------------------

using protocol::EncodedValue;
using protocol::FieldMaskMap;
using protocol::MaskedData;
using protocol::MaskedProtocolData;
using protocol::ValueMaskMap;

MaskedData fullMask(std::int64_t id) {
  MaskedData m;
  m.set_full(type::ValueId(id));
  return m;
}

TEST(SimpleJsonSizes, MaskedDataFigures) {
  checkBound(MaskedData(), 2, 2);
  // 2 + "full" (6 x 4 + 3) + i64 25
  checkBound(fullMask(std::numeric_limits<std::int64_t>::min()), 54, 54);
  // 2 + "fields" (39) + 2 + per entry i16 7 + quotes 2 + the mask + 1:
  // full 54 + 10, empty 2 + 10.
  FieldMaskMap fields;
  fields.try_emplace(type::FieldId(-32768), fullMask(1));
  fields.try_emplace(type::FieldId(1), MaskedData());
  MaskedData f;
  f.set_fields(std::move(fields));
  checkBound(f, 2 + 39 + 2 + 64 + 12, 2 + 39 + 2 + 64 + 12);
  // 2 + "values" (39) + 2 + i64 25 + quotes 2 + 54 + 1
  ValueMaskMap values;
  values.try_emplace(type::ValueId(-5), fullMask(2));
  MaskedData v;
  v.set_values(std::move(values));
  checkBound(v, 2 + 39 + 2 + 82, 2 + 39 + 2 + 82);
  // Many empty masks under the longest field ids.
  FieldMaskMap many;
  for (int id = -32768; id < -32768 + 300; ++id) many.try_emplace(type::FieldId(id), MaskedData());
  MaskedData m;
  m.set_fields(std::move(many));
  checkBound(m, 2 + 39 + 2 + 300 * 12, 2 + 39 + 2 + 300 * 12);
}

TEST(SimpleJsonSizes, EncodedValueIs96Plus6n) {
  // 2 + "wireType" (51) + i32 13 + "data" (27) + the bytes as binary
  // (6n + 3); the zero-copy estimate counts 13 for the bytes.
  for (std::size_t n : {0u, 2u, 5000u}) {
    SCOPED_TRACE(n);
    const EncodedValue e(type::BaseType(-32768), drosk::IoChunk(*chainOf({std::string(n, '\xfe')})));
    checkBound(e, std::uint32_t(96 + 6 * n), 106);
  }
}

TEST(SimpleJsonSizes, MaskedProtocolDataFigures) {
  // 2 + "protocol" (51) + the empty protocol 2 + "data" (27) + the empty
  // mask 2 + "values" (39) + 2 + "keys" (27) + 2
  checkBound(MaskedProtocolData(), 154, 154);
  // One encoded value of 2 bytes (108, and 1 for its separator; 106 + 1
  // zero-copy) and one empty key (2 + 1).
  MaskedProtocolData d;
  d.values.emplace_back(type::BaseType(8), drosk::IoChunk(*chainOf({"hi"})));
  d.keys.emplace_back();
  checkBound(d, 154 + 109 + 3, 154 + 107 + 3);
}

// ---- type and protocol descriptors ---------------------------------------

using type::CompressedProtocolStruct;
using type::CompressionSpecStruct;
using type::ProtocolUnion;
using type::TypeName;
using type::TypeStruct;
using type::TypeUri;

template <class T>
void checkDescriptorBound(const T& v, std::uint32_t want) {
  const std::string text = toJson(v);
  SCOPED_TRACE(text);
  EXPECT_EQ(v.template serializedSize<Writer>(), want);
  EXPECT_EQ(v.template serializedSizeZC<Writer>(), want);
  EXPECT_GE(want, text.size());
}

TEST(SimpleJsonSizes, DescriptorFigures) {
  TypeStruct i32;
  i32.name.setVoid(TypeName::Type::i32Type);
  TypeStruct list;
  list.name.setVoid(TypeName::Type::listType);
  list.params.push_back(i32);
  // The element: 2 + "name" (27) + {i32Type: 2 + 45 + 13} + "params" (39) +
  // 2 = 130, and 1 for its separator. The list: 2 + 27 + {listType: 2 + 51
  // + 13} + 39 + 2 + 131.
  checkDescriptorBound(list, 267);
  EXPECT_EQ(toJson(list), R"({"name":{"listType":0},"params":[{"name":{"i32Type":0},"params":[]}]})");

  TypeUri uri;
  EXPECT_EQ(uri.serializedSize<Writer>(), 2u);
  uri.set_uri("a/b");
  // 2 + "uri" (21) + 21
  checkDescriptorBound(uri, 44);
  TypeUri key;
  key.set_definitionKey(drosk::sso_string(std::string_view("\x01\x02\x03\x04", 4)));
  // 2 + "definitionKey" (81) + 27
  checkDescriptorBound(key, 110);
  TypeName named;
  named.setNamed(TypeName::Type::structType, uri);
  // 2 + "structType" (63) + 44
  checkDescriptorBound(named, 109);
  // Parameters of the longest texts, many of them.
  TypeStruct wide;
  wide.name.setVoid(TypeName::Type::mapType, type::Void(std::numeric_limits<std::int32_t>::min()));
  for (int n = 0; n < 50; ++n) wide.params.push_back(TypeStruct());
  EXPECT_GE(wide.serializedSize<Writer>(), toJson(wide).size());
}

TEST(SimpleJsonSizes, ProtocolFigures) {
  ProtocolUnion standard;
  standard.set_standard(type::StandardProtocol::Compact);
  checkDescriptorBound(standard, 2 + 51 + 13);  // "standard"
  ProtocolUnion custom;
  custom.set_custom("x");
  checkDescriptorBound(custom, 2 + 39 + 9);  // "custom"
  ProtocolUnion id;
  id.set_id(std::numeric_limits<std::int64_t>::min());
  checkDescriptorBound(id, 2 + 15 + 25);  // "id"
  CompressionSpecStruct spec;
  spec.id = -128;
  // 2 + "id" (15) + 5
  checkDescriptorBound(spec, 22);
  spec.set_uncompressed_data_size_bytes(std::numeric_limits<std::int64_t>::min());
  spec.set_compression_parameters("ab");
  // + "uncompressed_data_size_bytes" (171) + 25 + "compression_parameters"
  // (135) + 15
  checkDescriptorBound(spec, 22 + 196 + 150);
  CompressedProtocolStruct compressed;
  compressed.compression.id = 1;
  ProtocolUnion c;
  c.set_compressed(compressed);
  // 2 + "compressed" (63) + {2 + "protocol" (51) + 2 + "compression" (69) +
  // 22}
  checkDescriptorBound(c, 2 + 63 + 146);
  EXPECT_EQ(type::Protocol::get<type::StandardProtocol::SimpleJson>().toRecord().serializedSize<Writer>(), 66u);
}

TEST(SimpleJsonSizes, AnyDataFigures) {
  const type::AnyStruct any(type::Type(), type::Protocol(type::StandardProtocol::SimpleJson),
                            drosk::IoChunk(*chainOf({"hi"})));
  // 2 + "type" (27) + the void descriptor {2 + "name" (27) + 2 + "params"
  // (39) + 2} + "protocol" (51) + {standard: 66} + "data" (27) + the chain
  // 36 x 2 + 21, or 13.
  const std::uint32_t fixed = 2 + 27 + 72 + 51 + 66 + 27;
  EXPECT_EQ(any.serializedSize<Writer>(), fixed + 93);
  EXPECT_EQ(any.serializedSizeZC<Writer>(), fixed + 13);
  EXPECT_GE(any.serializedSize<Writer>(), toJson(any).size());
}

// The chain's own bound fits 32 bits; with the framing around it, the
// bound does not, and is the size-limit error rather than a wrapped sum.
TEST(SimpleJsonSizes, EncodedValueAndAnyDataTooLargeForThirtyTwoBits) {
  // 93 + (6 x 715827882 + 3); the zero-copy bound stays 106.
  const EncodedValue e(type::BaseType(8), std::move(*longChain(715827882)));
  Writer w;
  EXPECT_EQ(sizeLimitError([&] { e.serializedSize(w); }),
            "RpcProtocolError: 4294967388 exceeds size limit 4294967295");
  EXPECT_EQ(e.serializedSizeZC(w), 106u);
  // Binary 15 + n and Compact 19 + n at their longest chains.
  const EncodedValue b(type::BaseType(8), std::move(*longChain(4294967291u)));
  BinaryWireWriter bw;
  EXPECT_EQ(sizeLimitError([&] { b.serializedSize(bw); }),
            "RpcProtocolError: 4294967306 exceeds size limit 4294967295");
  const EncodedValue c(type::BaseType(8), std::move(*longChain(4294967290u)));
  CompactWireWriter cw;
  EXPECT_EQ(sizeLimitError([&] { c.serializedSize(cw); }),
            "RpcProtocolError: 4294967309 exceeds size limit 4294967295");

  // Any data: 245 of framing and descriptors (AnyDataFigures) + 36 x
  // 119304646 + 21; the zero-copy bound 245 + 13.
  const type::AnyStruct any(type::Type(), type::Protocol(type::StandardProtocol::SimpleJson),
                            std::move(*longChain(119304646)));
  EXPECT_EQ(sizeLimitError([&] { any.serializedSize<Writer>(); }),
            "RpcProtocolError: 4294967522 exceeds size limit 4294967295");
  EXPECT_EQ(any.serializedSizeZC<Writer>(), 245u + 13);
}

}  // namespace
}  // namespace tarn::testing
