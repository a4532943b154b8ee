// The protocol value model: every alternative's bytes in both protocols
// (derived by hand beside each vector) through every chain split, the read
// rules, size estimates, copies, equality, order, hashing and conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include <tarn/RpcAppError.h>
#include <tarn/detail/PairMix64.h>
#include <tarn/idl/detail/ProtocolValue.h>
#include <tarn/protocol/BinaryProtocol.h>
#include <tarn/protocol/CompactProtocol.h>
#include <tarn/protocol/SimpleJSONProtocol.h>

#include "WireTestUtil.h"

namespace tarn::testing {
namespace {

using protocol::RpcProtocolError;
using protocol::detail::ObjectWrapper;
using protocol::detail::ValueList;
using protocol::detail::ValueMap;
using protocol::detail::ValueSet;
using protocol::detail::ValueWrapper;
using protocol::detail::hash_value;
using tarn::detail::pairMix64;
using V = protocol::detail::detail::Value;

ValueWrapper i32(std::int32_t v) {
  ValueWrapper w;
  w.set_i32Value(v);
  return w;
}
ValueWrapper str(std::string s) {
  ValueWrapper w;
  w.set_stringValue(std::move(s));
  return w;
}
ValueWrapper dbl(double d) {
  ValueWrapper w;
  w.set_doubleValue(d);
  return w;
}
ValueWrapper flt(float f) {
  ValueWrapper w;
  w.set_floatValue(f);
  return w;
}
ValueWrapper boolean(bool b) {
  ValueWrapper w;
  w.set_boolValue(b);
  return w;
}
ValueWrapper listOf(ValueList l) {
  ValueWrapper w;
  w.set_listValue(std::move(l));
  return w;
}
ValueWrapper setOf(const std::vector<ValueWrapper>& elems) {
  ValueSet s;
  for (const auto& e : elems) s.insert(e);
  ValueWrapper w;
  w.set_setValue(std::move(s));
  return w;
}
ValueWrapper mapOf(const std::vector<std::pair<ValueWrapper, ValueWrapper>>& entries) {
  ValueMap m;
  for (const auto& [k, v] : entries) m.try_emplace(k, v);
  ValueWrapper w;
  w.set_mapValue(std::move(m));
  return w;
}
ValueWrapper objectOf(std::string type, const std::vector<std::pair<std::int16_t, ValueWrapper>>& members) {
  auto m = std::make_unique<protocol::detail::MemberMap>();
  for (const auto& [id, v] : members) m->try_emplace(id, v);
  ValueWrapper w;
  w.set_objectValue(ObjectWrapper(std::move(type), std::move(m)));
  return w;
}
ValueWrapper binary(const std::string& bytes) {
  ValueWrapper w;
  w.set_binaryValue(drosk::IoChunk(drosk::IoChunk::COPY_BUFFER, bytes.data(), bytes.size()));
  return w;
}

template <class Writer, class T>
std::string encode(const T& v) {
  return encodeWith<Writer>([&](Writer& w) { v.write(w); });
}

template <class Reader>
ValueWrapper decode(const drosk::IoChunk& chain, std::size_t* consumed = nullptr) {
  Reader r;
  r.setInput(&chain);
  ValueWrapper v;
  const std::uint32_t n = v.readUncounted(r);
  EXPECT_EQ(n, r.cursor().getCurrentPosition());
  if (consumed) *consumed = n;
  return v;
}

template <class Reader>
ValueWrapper decodeHex(const std::string& hex) {
  return decode<Reader>(*chainOf({bytesOfHex(hex)}));
}

struct Vector {
  const char* what;
  std::function<ValueWrapper()> make;
  std::string compact;  // hex
  std::string binary;   // hex
};

std::vector<Vector> vectors() {
  return {
      // No field: the stop alone.
      {"empty", [] { return ValueWrapper(); }, "00", "00"},
      // Compact: delta 1, the bool in the type nibble (1 true, 2 false).
      {"bool true", [] { return boolean(true); }, "11 00", "02 0001 01 00"},
      {"bool false", [] { return boolean(false); }, "12 00", "02 0001 00 00"},
      {"byte -1", [] {
         ValueWrapper w;
         w.set_byteValue(-1);
         return w;
       }, "23 ff 00", "03 0002 ff 00"},
      // zigzag(-2) = 3
      {"i16 -2", [] {
         ValueWrapper w;
         w.set_i16Value(-2);
         return w;
       }, "34 03 00", "06 0003 fffe 00"},
      // zigzag(5) = 10
      {"i32 5", [] { return i32(5); }, "45 0a 00", "08 0004 00000005 00"},
      {"i64 1", [] {
         ValueWrapper w;
         w.set_i64Value(1);
         return w;
       }, "56 02 00", "0a 0005 0000000000000001 00"},
      // Compact type code 13 for float; IEEE bits of 1.5 = 0x3fc00000.
      {"float 1.5", [] { return flt(1.5f); }, "6d 3fc00000 00", "13 0006 3fc00000 00"},
      {"double 1.0", [] { return dbl(1.0); }, "77 3ff0000000000000 00", "04 0007 3ff0000000000000 00"},
      // Binary type 11 for both byte strings; length then the raw bytes.
      {"string ab", [] { return str("ab"); }, "88 02 6162 00", "0b 0008 00000002 6162 00"},
      {"binary 00 ff", [] { return binary(std::string("\x00\xff", 2)); }, "98 02 00ff 00",
       "0b 0009 00000002 00ff 00"},
      // Id 11 after 0: delta 11, struct 12 -> 0xbc. The object: 0x18 type
      // (len 1, 'T'), 0x1b members: one entry, i16 (4) -> struct (12) = 0x4c,
      // key zigzag(3) = 6, then the value i16 -5 (zigzag 9), stops.
      {"object T {3: i16 -5}", [] {
         ValueWrapper m;
         m.set_i16Value(-5);
         return objectOf("T", {{3, m}});
       },
       "bc 18 01 54 1b 01 4c 06 34 09 00 00 00",
       "0c 000b 0b 0001 00000001 54 0d 0002 06 0c 00000001 0003 06 0003 fffb 00 00 00"},
      // Delta 14, list 9 -> 0xe9; size 2 of struct = 0x2c.
      {"list [i32 1, empty]", [] { return listOf({i32(1), ValueWrapper()}); }, "e9 2c 45 02 00 00 00",
       "0f 000e 0c 00000002 08 0004 00000001 00 00 00"},
      {"empty list", [] { return listOf({}); }, "e9 0c 00", "0f 000e 0c 00000000 00"},
      // Delta 15, set 10 -> 0xfa.
      {"set [true]", [] { return setOf({boolean(true)}); }, "fa 1c 11 00 00",
       "0e 000f 0c 00000001 02 0001 01 00 00"},
      // Delta 16 does not fit a nibble: type byte 0x0b, then zigzag(16) = 0x20;
      // one entry of struct -> struct (0xcc).
      {"map {i32 1: string x}", [] { return mapOf({{i32(1), str("x")}}); }, "0b 20 01 cc 45 02 00 88 01 78 00 00",
       "0d 0010 0c 0c 00000001 08 0004 00000001 00 0b 0008 00000001 78 00 00"},
      // An empty Compact map is the single size byte 0.
      {"empty map", [] { return mapOf({}); }, "0b 20 00 00", "0d 0010 0c 0c 00000000 00"},
  };
}

template <class Writer, class Reader>
void checkVectors(std::string Vector::*bytes) {
  for (const auto& c : vectors()) {
    SCOPED_TRACE(c.what);
    const ValueWrapper v = c.make();
    const std::string expected = bytesOfHex(c.*bytes);
    EXPECT_EQ(hexOf(encode<Writer>(v)), hexOf(expected));
    for (const auto& pieces : splitsOf(expected)) {
      SCOPED_TRACE(describe(pieces));
      std::size_t consumed = 0;
      const ValueWrapper back = decode<Reader>(*chainOf(pieces), &consumed);
      ASSERT_EQ(consumed, expected.size());
      EXPECT_TRUE(back == v);
      EXPECT_EQ(encode<Writer>(back), expected);
    }
    // The estimates bound what is written.
    Writer w;
    EXPECT_GE(v.serializedSize(w), expected.size());
    EXPECT_GE(v.serializedSizeZC(w), expected.size());
  }
}

TEST(ValueModel, CompactVectorsInEverySplit) { checkVectors<CompactWireWriter, CompactWireReader>(&Vector::compact); }
TEST(ValueModel, BinaryVectorsInEverySplit) { checkVectors<BinaryWireWriter, BinaryWireReader>(&Vector::binary); }

TEST(ValueModel, CompactAndBinaryCarryTheSameValue) {
  ValueWrapper nested = objectOf("outer", {{1, listOf({i32(7), str("s"), setOf({dbl(2.5)})})},
                                           {-4, mapOf({{str("k"), binary("\x01\x02")}})}});
  const auto viaCompact = decode<CompactWireReader>(*chainOf({encode<CompactWireWriter>(nested)}));
  const auto viaBinary = decode<BinaryWireReader>(*chainOf({encode<BinaryWireWriter>(viaCompact)}));
  EXPECT_TRUE(viaBinary == nested);
  EXPECT_EQ(util::enumNameSafe(viaBinary.getType()), "objectValue");
}

TEST(ValueModel, ASecondFieldIsTheMissingStopErrorAfterTheFirstIsStored) {
  CompactWireReader r;
  auto chain = chainOf({bytesOfHex("45 0a 16 02 00")});
  r.setInput(chain.get());
  ValueWrapper v;
  try {
    v.readUncounted(r);
    FAIL() << "no error";
  } catch (const RpcProtocolError& e) {
    EXPECT_EQ(e.getType(), RpcProtocolError::INVALID_DATA) << e.what();
  }
  EXPECT_EQ(v.get_i32Value(), 5);
}

TEST(ValueModel, ReadRulesOfBothProtocols) {
  struct Case {
    const char* what;
    std::string compact;
    std::function<ValueWrapper()> expected;
  };
  const std::vector<Case> cases = {
      // Field 4 with wire type i64 (delta 4, code 6), then the stop.
      {"known id with another wire type", "46 02 00", [] { return ValueWrapper(); }},
      // Field 12 is no alternative: delta 12, i32.
      {"unknown id", "c5 0a 00", [] { return ValueWrapper(); }},
      // List of two i32 (size 2, code 5): not values, read as an empty list.
      {"list of i32", "e9 25 02 04 00", [] { return listOf({}); }},
      {"repeated set element", "fa 2c 45 02 00 45 02 00 00", [] { return setOf({i32(1)}); }},
      // {1: 1, 1: 2}: the first mapped value stays.
      {"repeated map key", "0b 20 02 cc 45 02 00 45 02 00 45 02 00 45 04 00 00",
       [] { return mapOf({{i32(1), i32(1)}}); }},
      // Object with members of key type i32 (0x5c): skipped, empty members.
      {"object members with i32 keys", "bc 18 00 1b 01 5c 02 00 00 00", [] { return objectOf("", {}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& pieces : splitsOf(bytesOfHex(c.compact))) {
      const auto v = decode<CompactWireReader>(*chainOf(pieces));
      EXPECT_TRUE(v == c.expected());
    }
  }
}

TEST(ValueModel, SetKeepsItsOrderAndMapComesBackReversed) {
  // Set of i32 1, 2, 3 as read: written back in the same order.
  const std::string set = bytesOfHex("fa 3c 45 02 00 45 04 00 45 06 00 00");
  EXPECT_EQ(hexOf(encode<CompactWireWriter>(decode<CompactWireReader>(*chainOf({set})))), hexOf(set));
  // Map {1: 1, 2: 2} comes out as 2, then 1.
  const std::string map = bytesOfHex("0b 20 02 cc 45 02 00 45 02 00 45 04 00 45 04 00 00");
  EXPECT_EQ(hexOf(encode<CompactWireWriter>(decode<CompactWireReader>(*chainOf({map})))),
            hexOf(bytesOfHex("0b 20 02 cc 45 04 00 45 04 00 45 02 00 45 02 00 00")));
}

TEST(ValueModel, ForgedCountsFailBeforeAnyReservation) {
  // Compact counts of 2^31 - 1 with a few bytes behind them: lists, sets,
  // maps and object members; Binary the same for a list.
  for (const char* hex : {"e9 fc ff ff ff ff 07 00", "fa fc ff ff ff ff 07 00", "0b 20 ff ff ff ff 07 cc 00",
                          "bc 2b ff ff ff ff 07 4c 00"}) {
    SCOPED_TRACE(hex);
    EXPECT_THROW(decodeHex<CompactWireReader>(hex), RpcProtocolError);
  }
  EXPECT_THROW(decodeHex<BinaryWireReader>("0f 000e 0c 7fffffff 00"), RpcProtocolError);
}

TEST(ValueModel, NestingCountsTowardTheDepthLimit) {
  ValueWrapper v = i32(1);
  for (int i = 0; i < 40; ++i) v = (i % 2) ? listOf({v}) : objectOf("", {{1, v}});
  const std::string compact = encode<CompactWireWriter>(v);
  const std::string binary = encode<BinaryWireWriter>(v);
  flags::ScopedFlag depth(flags::tarn_protocol_max_depth(), 20);
  for (auto* bytes : {&compact, &binary}) {
    try {
      if (bytes == &compact) decode<CompactWireReader>(*chainOf({*bytes}));
      else decode<BinaryWireReader>(*chainOf({*bytes}));
      FAIL() << "no depth error";
    } catch (const RpcProtocolError& e) {
      EXPECT_EQ(e.getType(), RpcProtocolError::DEPTH_LIMIT);
    }
  }
  EXPECT_THROW(encode<CompactWireWriter>(v), RpcProtocolError);
}

TEST(ValueModel, BinaryBoolAboveOneIsAnError) {
  EXPECT_THROW(decodeHex<BinaryWireReader>("02 0001 02 00"), RpcProtocolError);
}

TEST(ValueModel, TruncatedPayloadsFail) {
  for (const char* hex : {"45", "88 05 61 62", "77 3f f0", "e9 2c 45 02 00"}) {
    SCOPED_TRACE(hex);
    EXPECT_ANY_THROW(decodeHex<CompactWireReader>(hex));
  }
}

TEST(ValueModel, SizeEstimates) {
  struct Case {
    const char* what;
    std::function<ValueWrapper()> make;
    std::uint32_t binary, compact;
  };
  ValueWrapper member;
  member.set_i16Value(1);
  const std::vector<Case> cases = {
      {"empty", [] { return ValueWrapper(); }, 1, 1},
      {"bool", [] { return boolean(true); }, 5, 6},
      {"i16", [] {
         ValueWrapper w;
         w.set_i16Value(1);
         return w;
       }, 6, 8},
      {"i32", [] { return i32(1); }, 8, 10},
      {"i64", [] {
         ValueWrapper w;
         w.set_i64Value(1);
         return w;
       }, 12, 15},
      {"float", [] { return flt(1); }, 8, 9},
      {"double", [] { return dbl(1); }, 12, 13},
      {"string of 3", [] { return str("abc"); }, 11, 13},
      {"binary of 3", [] { return binary("abc"); }, 11, 13},
      // 9 (11) plus the element sizes.
      {"list of two empties", [] { return listOf({ValueWrapper(), ValueWrapper()}); }, 11, 13},
      // 10 (12) plus key and mapped value.
      {"map empty -> empty", [] { return mapOf({{ValueWrapper(), ValueWrapper()}}); }, 12, 14},
      // 21 + n (26 + n) plus 2 (3) + the member's size per member.
      {"object 'ab' {1: i16}", [&] { return objectOf("ab", {{1, member}}); }, 21 + 2 + 2 + 6, 26 + 2 + 3 + 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BinaryWireWriter b;
    CompactWireWriter w;
    EXPECT_EQ(c.make().serializedSize(b), c.binary);
    EXPECT_EQ(c.make().serializedSize(w), c.compact);
  }
  // Above 4096 bytes a chain's payload is not counted by the zero-copy estimate.
  const auto big = binary(std::string(5000, 'x'));
  CompactWireWriter w;
  EXPECT_EQ(big.serializedSize(w), 10u + 5000u);
  EXPECT_EQ(big.serializedSizeZC(w), 10u);
}

TEST(ValueModel, CopiesAreDeepAndMovesEmptyTheSource) {
  ValueWrapper a = listOf({str("x"), objectOf("T", {{1, i32(2)}})});
  ValueWrapper b = a;
  b.mutable_listValue()[0].mutable_stringValue() = "changed";
  EXPECT_EQ(a.get_listValue()[0].get_stringValue(), "x");
  ValueWrapper c = std::move(b);
  EXPECT_TRUE(b.__tarngen_is_empty());
  EXPECT_EQ(c.get_listValue()[0].get_stringValue(), "changed");
  ValueWrapper& self = c;
  c = self;  // self-assignment keeps the value
  EXPECT_EQ(c.get_listValue().size(), 2u);
  c = a;
  EXPECT_TRUE(c == a);
  a.swap(c);
  EXPECT_TRUE(a == c);
  c.__tarngen_clear();
  EXPECT_TRUE(c.__tarngen_is_empty());
  EXPECT_THROW(c.get_i32Value(), bad_union_field_access);

  // An owning setter given null leaves an absent box: reaching it is the
  // null-payload error, not a crash.
  ValueWrapper broken;
  broken.set_listValue(std::unique_ptr<ValueList>());
  EXPECT_THROW(broken.get_listValue(), std::logic_error);
  EXPECT_THROW(hash_value(broken), std::logic_error);
  EXPECT_THROW(broken.toDynamicImpl(), std::logic_error);
  EXPECT_THROW((void)(broken == broken), std::logic_error);
}

TEST(ValueModel, ObjectMembers) {
  ObjectWrapper o;
  EXPECT_TRUE(o.__tarngen_is_empty());
  EXPECT_FALSE(o.inner().__tarngen_is_empty());
  o.type = "Named";
  EXPECT_TRUE(o.__tarngen_is_empty());  // the name does not count
  o.mutable_members().try_emplace(std::int16_t(1), i32(1));
  EXPECT_FALSE(o.__tarngen_is_empty());
  ObjectWrapper moved(std::move(o));
  EXPECT_EQ(moved.type, "Named");
  EXPECT_EQ(o.type, "");
  moved.__tarngen_clear();
  EXPECT_TRUE(moved.get_members().empty());
  EXPECT_FALSE(moved.__isset.type);
}

// An Object whose members box is empty (moved from, or reset) compares
// without dereferencing it: two empty boxes are equal, and an empty box is
// unequal to, and orders before, a present map even when that map is empty.
TEST(ValueModel, AnObjectWithAnEmptyMembersBoxStillCompares) {
  using Object = protocol::detail::detail::Object;
  Object present;  // an empty map in the box
  Object source;
  Object taken(std::move(source));
  ASSERT_EQ(source.members, nullptr);
  Object reset;
  reset.members.reset();
  EXPECT_TRUE(source == reset);
  EXPECT_FALSE(source == present);
  EXPECT_FALSE(present == source);
  EXPECT_TRUE(source < present);
  EXPECT_FALSE(present < source);
  EXPECT_FALSE(source < reset);
  EXPECT_EQ(Object::compare(source, reset), std::partial_ordering::equivalent);
  // The type still comes first.
  reset.type = "a";
  EXPECT_TRUE(present < reset);
  EXPECT_FALSE(reset == source);
  // Inside values, and in the total order that sorts set elements.
  ValueWrapper emptyBox;
  emptyBox.set_objectValue(ObjectWrapper(std::string(), nullptr));
  emptyBox.mutable_objectValue().members.reset();
  EXPECT_FALSE(emptyBox == objectOf("", {}));
  EXPECT_TRUE(emptyBox < objectOf("", {}));
  EXPECT_TRUE(protocol::detail::totalLess(emptyBox, objectOf("", {})));
  EXPECT_TRUE(emptyBox == emptyBox);
  // Given members again, the object compares by them.
  source.members = std::make_unique<protocol::detail::MemberMap>();
  EXPECT_TRUE(source == present);
}

TEST(ValueModel, Metadata) {
  EXPECT_STREQ(V::__tarngen_get_class_name(), "Value");
  EXPECT_EQ(V::__tarngen_get_field_name(10), "objectValue");
  EXPECT_EQ(V::__tarngen_get_field_name(13), "mapValue");
  EXPECT_EQ(V::__tarngen_get_field_name(0).data(), nullptr);
  EXPECT_EQ(protocol::detail::detail::Object::__tarngen_get_field_name(2), "members");
  std::string_view name;
  using Traits = RpcEnumTraits<V::Type>;
  EXPECT_TRUE(Traits::findName(V::setValue, &name));
  EXPECT_EQ(name, "setValue");
  for (int t : {0, 10, 12, 13, 17, -1}) EXPECT_FALSE(Traits::findName(V::Type(t), &name)) << t;
  V::Type t{};
  EXPECT_TRUE(Traits::findValue("binaryValue", &t));
  EXPECT_EQ(t, V::binaryValue);
  EXPECT_FALSE(Traits::findValue("nothing", &t));
  EXPECT_EQ(util::enumNameSafe(V::__EMPTY__), "0");
  EXPECT_EQ(util::enumNameSafe(V::Type(12)), "12");
}

TEST(ValueModel, EqualityAndOrder) {
  EXPECT_TRUE(flt(-0.0f) == flt(0.0f));
  const auto nan = dbl(std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(nan == nan);
  EXPECT_FALSE(nan < nan);
  EXPECT_TRUE(setOf({i32(1), i32(2), i32(3)}) == setOf({i32(3), i32(1), i32(2)}));
  EXPECT_FALSE(setOf({i32(1)}) == setOf({i32(1), i32(2)}));
  // Same keys and mapped values, paired differently.
  const auto m1 = mapOf({{i32(1), i32(3)}, {i32(2), i32(4)}});
  const auto m2 = mapOf({{i32(1), i32(4)}, {i32(2), i32(3)}});
  EXPECT_FALSE(m1 == m2);
  EXPECT_TRUE(m1 < m2);
  EXPECT_TRUE(binary("ab") == binary("ab"));

  // Discriminator first, whatever the payload.
  const std::vector<ValueWrapper> ascending = {
      ValueWrapper(), boolean(true), i32(-100), dbl(-5), str(""), binary(""), objectOf("", {}), listOf({}),
      setOf({}),      mapOf({})};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_TRUE(ascending[i] < ascending[i + 1]) << i;
    EXPECT_FALSE(ascending[i + 1] < ascending[i]) << i;
  }
  EXPECT_TRUE(boolean(false) < boolean(true));
  EXPECT_TRUE(str("ab") < str("abc"));
  EXPECT_TRUE(str("\x7f") < str("\x80"));  // unsigned bytes
  EXPECT_TRUE(listOf({i32(1)}) < listOf({i32(1), i32(0)}));
  EXPECT_TRUE(setOf({i32(3), i32(1)}) < setOf({i32(2), i32(3)}));  // sorted: [1,3] < [2,3]
  EXPECT_TRUE(objectOf("a", {{5, i32(1)}}) < objectOf("b", {}));
  EXPECT_TRUE(objectOf("a", {{1, i32(9)}}) < objectOf("a", {{2, i32(0)}}));
}

TEST(ValueModel, SortingValuesWithNaNsIsATotalOrder) {
  std::mt19937 rng(7);
  std::vector<ValueWrapper> values;
  for (int i = 0; i < 2000; ++i) {
    switch (rng() % 4) {
      case 0: values.push_back(dbl(std::numeric_limits<double>::quiet_NaN())); break;
      case 1: values.push_back(dbl(double(rng() % 50) - 25)); break;
      case 2: values.push_back(flt(-std::numeric_limits<float>::quiet_NaN())); break;
      default: values.push_back(setOf({dbl(std::nan("1")), dbl(double(rng() % 5))})); break;
    }
  }
  std::sort(values.begin(), values.end(), protocol::detail::totalLess);
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end(), protocol::detail::totalLess));
  // Ordering sets that hold NaNs sorts their elements the same way.
  for (std::size_t i = 0; i + 1 < values.size(); ++i) (void)(values[i] < values[i + 1]);
}

// Random trees of every alternative (no NaNs, so a value equals itself).
ValueWrapper randomValue(std::mt19937& rng, int depth) {
  const int kinds = depth > 0 ? 14 : 10;
  ValueWrapper v;
  switch (rng() % kinds) {
    case 0: break;
    case 1: v.set_boolValue(rng() & 1); break;
    case 2: v.set_byteValue(std::int8_t(rng())); break;
    case 3: v.set_i16Value(std::int16_t(rng())); break;
    case 4: v.set_i32Value(std::int32_t(rng())); break;
    case 5: v.set_i64Value(std::int64_t(std::uint64_t(rng()) << 32 | rng())); break;
    case 6: v.set_floatValue(float(std::int32_t(rng() % 2000) - 1000) / 8); break;
    case 7: v.set_doubleValue(double(std::int32_t(rng())) / 3); break;
    case 8: v.set_stringValue(std::string(rng() % 20, char('a' + rng() % 26))); break;
    case 9: {
      std::vector<std::string> pieces(1 + rng() % 3);
      for (auto& p : pieces) p = std::string(rng() % 5, char(rng()));
      v.set_binaryValue(drosk::IoChunk(*chainOf(pieces)));
      break;
    }
    case 10: {
      auto members = std::make_unique<protocol::detail::MemberMap>();
      for (unsigned i = rng() % 4; i > 0; --i) members->try_emplace(std::int16_t(rng()), randomValue(rng, depth - 1));
      v.set_objectValue(ObjectWrapper(std::string(rng() % 4, 'T'), std::move(members)));
      break;
    }
    case 11: {
      ValueList list;
      for (unsigned i = rng() % 4; i > 0; --i) list.push_back(randomValue(rng, depth - 1));
      v.set_listValue(std::move(list));
      break;
    }
    case 12: {
      ValueSet set;
      for (unsigned i = rng() % 4; i > 0; --i) set.insert(randomValue(rng, depth - 1));
      v.set_setValue(std::move(set));
      break;
    }
    default: {
      ValueMap map;
      for (unsigned i = rng() % 4; i > 0; --i) map.try_emplace(randomValue(rng, depth - 1), randomValue(rng, depth - 1));
      v.set_mapValue(std::move(map));
      break;
    }
  }
  return v;
}

TEST(ValueModel, RandomTreesSurviveBothProtocolsAndKeepTheirHash) {
  std::mt19937 rng(20261219);
  for (int i = 0; i < 400; ++i) {
    const ValueWrapper v = randomValue(rng, 3);
    SCOPED_TRACE(i);
    const std::string compact = encode<CompactWireWriter>(v);
    const std::string binary = encode<BinaryWireWriter>(v);
    CompactWireWriter cw;
    BinaryWireWriter bw;
    EXPECT_GE(v.serializedSize(cw), compact.size());
    EXPECT_GE(v.serializedSize(bw), binary.size());
    // Cut at a random byte, with an empty element between.
    const std::size_t cut = rng() % (compact.size() + 1);
    const auto fromCompact =
        decode<CompactWireReader>(*chainOf({compact.substr(0, cut), "", compact.substr(cut)}));
    const auto fromBinary = decode<BinaryWireReader>(*chainOf({encode<BinaryWireWriter>(fromCompact)}));
    ASSERT_TRUE(fromBinary == v);
    ASSERT_FALSE(fromBinary < v || v < fromBinary);
    EXPECT_EQ(hash_value(fromBinary), hash_value(v));
    const ValueWrapper copy = v;
    EXPECT_TRUE(copy == v);
    EXPECT_EQ(hash_value(copy), hash_value(v));
  }
}

// SimpleJSON keeps every tree of randomValue: its doubles and floats have
// short exact texts, and binaries travel as base64.
TEST(ValueModel, RandomTreesSurviveSimpleJsonAndKeepTheirHash) {
  std::mt19937 rng(20261220);
  for (int i = 0; i < 400; ++i) {
    const ValueWrapper v = randomValue(rng, 3);
    SCOPED_TRACE(i);
    const std::string json = encode<SimpleJSONWireWriter>(v);
    SimpleJSONWireWriter jw;
    EXPECT_GE(v.serializedSize(jw), json.size());
    const std::size_t cut = rng() % (json.size() + 1);
    const auto fromJson = decode<SimpleJSONWireReader>(*chainOf({json.substr(0, cut), "", json.substr(cut)}));
    ASSERT_TRUE(fromJson == v) << json;
    EXPECT_EQ(hash_value(fromJson), hash_value(v));
    // And on through the binary protocols.
    const auto fromCompact = decode<CompactWireReader>(*chainOf({encode<CompactWireWriter>(fromJson)}));
    ASSERT_TRUE(fromCompact == v);
    EXPECT_EQ(encode<SimpleJSONWireWriter>(fromCompact), json);
  }
}

// ---- hashing -----------------------------------------------------------

// pairMix64(1, 1): a = (1 ^ 1) * K = 0; b = (1 ^ 0) * K = K;
// b ^= b >> 47; result b * K (mod 2^64), K = 0x9DDFEA08EB382D69.
constexpr std::uint64_t kMixBoolTrue = 0x29edbe24f43dfbc6ull;
// pairMix64(2, 1) and pairMix64(6, 0), by the same steps.
constexpr std::uint64_t kMixByteOne = 0x86668a560ec835a1ull;
constexpr std::uint64_t kMixFloatZero = 0xddc8ff20ecf5aa64ull;
// XXH3-64 (seed 0) of the little-endian word 16, of the words
// [14, kMixBoolTrue] and of [15], from the xxhash package's Python module.
constexpr std::uint64_t kEmptyMapHash = 0x063ba5bbe53fa086ull;
constexpr std::uint64_t kListOfTrueHash = 0x06a75496140d8f29ull;
constexpr std::uint64_t kEmptySetHash = 0xe5ce56c10171f463ull;
// [15, pairMix64(4,1..3) sorted] and [16, sorted pairMix64(4,1..2),
// sorted pairMix64(4,3..4)], the same way.
constexpr std::uint64_t kSetOf123Hash = 0x1fac10d63789d77dull;
constexpr std::uint64_t kMap13_24Hash = 0x6bb74926cc2aca69ull;

TEST(ValueHash, KnownWords) {
  static_assert(pairMix64(0, 0) == 0);
  static_assert(pairMix64(1, 1) == kMixBoolTrue);
  EXPECT_EQ(hash_value(ValueWrapper()), 0u);
  EXPECT_EQ(hash_value(boolean(true)), kMixBoolTrue);
  ValueWrapper byte1;
  byte1.set_byteValue(1);
  EXPECT_EQ(hash_value(byte1), kMixByteOne);
  EXPECT_EQ(hash_value(flt(0.0f)), kMixFloatZero);
  EXPECT_EQ(hash_value(flt(-0.0f)), kMixFloatZero);
  ValueWrapper minusOne;
  minusOne.set_i16Value(-1);
  EXPECT_EQ(hash_value(minusOne), pairMix64(3, ~std::uint64_t{0}));  // sign-extended
  EXPECT_EQ(hash_value(flt(1.5f)), pairMix64(6, 0x3fc00000u));       // 32 bits, zero-extended
  EXPECT_EQ(hash_value(str("ab")), pairMix64(8, std::hash<std::string>()("ab")));
  EXPECT_EQ(hash_value(mapOf({})), kEmptyMapHash);
  EXPECT_EQ(hash_value(setOf({})), kEmptySetHash);
  EXPECT_EQ(hash_value(listOf({boolean(true)})), kListOfTrueHash);
  EXPECT_EQ(hash_value(setOf({i32(3), i32(1), i32(2)})), kSetOf123Hash);
  EXPECT_EQ(hash_value(mapOf({{i32(2), i32(4)}, {i32(1), i32(3)}})), kMap13_24Hash);
}

TEST(ValueHash, EqualValuesHashAlikeAndPairingIsNotSeen) {
  EXPECT_EQ(hash_value(setOf({i32(1), i32(2), i32(3)})), hash_value(setOf({i32(3), i32(2), i32(1)})));
  EXPECT_EQ(hash_value(mapOf({{i32(1), i32(3)}, {i32(2), i32(4)}})),
            hash_value(mapOf({{i32(1), i32(4)}, {i32(2), i32(3)}})));
  EXPECT_NE(hash_value(boolean(true)), hash_value(ValueWrapper(V().set_byteValue(1))));
  // The same bytes split differently hash alike.
  ValueWrapper split;
  auto chain = chainOf({"a", "", "bc"});
  split.set_binaryValue(drosk::IoChunk(*chain));
  EXPECT_TRUE(split == binary("abc"));
  EXPECT_EQ(hash_value(split), hash_value(binary("abc")));
  EXPECT_EQ(hash_value(objectOf("T", {{1, i32(1)}, {-1, str("x")}})),
            hash_value(objectOf("T", {{-1, str("x")}, {1, i32(1)}})));
}

// ---- conversion to dynamic documents ---------------------------------

TEST(ValueDynamic, Conversions) {
  EXPECT_TRUE(ValueWrapper().toDynamicImpl().isNull());
  ValueWrapper member;
  member.set_i16Value(-5);
  const drosk::dynamic obj = objectOf("Named", {{3, member}}).toDynamicImpl();
  ASSERT_TRUE(obj.isObject());
  EXPECT_EQ(obj.size(), 1u);
  EXPECT_EQ(obj.get_ptr(drosk::dynamic("3"))->asInt(), -5);
  EXPECT_EQ(mapOf({{flt(1.5f), i32(1)}}).toDynamicImpl().get_ptr(drosk::dynamic("1.500000"))->asInt(), 1);
  EXPECT_EQ(mapOf({{boolean(true), i32(1)}}).toDynamicImpl().get_ptr(drosk::dynamic("1"))->asInt(), 1);
  const drosk::dynamic raw = binary(std::string("\x00\xff", 2)).toDynamicImpl();
  EXPECT_EQ(raw.getString(), std::string("\x00\xff", 2));
  try {
    mapOf({{listOf({}), i32(1)}}).toDynamicImpl();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "str(listValue) is not implemented.");
  }
  try {
    mapOf({{ValueWrapper(), i32(1)}}).toDynamicImpl();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "str(0) is not implemented.");
  }
}

TEST(ValueDynamic, IterationOrders) {
  // A set read with a, b, c converts to c, b, a.
  auto set = decodeHex<CompactWireReader>("fa 3c 45 02 00 45 04 00 45 06 00 00").toDynamicImpl();
  ASSERT_EQ(set.size(), 3u);
  EXPECT_EQ(set[0].asInt(), 3);
  EXPECT_EQ(set[2].asInt(), 1);
  // Keys i32 1 and string "1" share a text: the later entry in iteration
  // order (the first inserted) wins.
  const auto clash = mapOf({{i32(1), str("int")}, {str("1"), str("string")}}).toDynamicImpl();
  EXPECT_EQ(clash.size(), 1u);
  EXPECT_EQ(clash.get_ptr(drosk::dynamic("1"))->getString(), "int");
}

}  // namespace
}  // namespace tarn::testing
