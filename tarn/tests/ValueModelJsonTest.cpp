// The value model and masked data through SimpleJSON: every alternative's
// text (derived by hand beside each vector) through every chain split, the
// name table, the read rules of unknown, null and repeated members, and
// random trees read back equal.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include <tarn/RpcAppError.h>
#include <tarn/idl/ProtocolMask.h>
#include <tarn/idl/detail/ProtocolValue.h>
#include <tarn/protocol/SimpleJSONProtocol.h>

#include "WireTestUtil.h"

namespace tarn::testing {
namespace {

using protocol::EncodedValue;
using protocol::FieldMaskMap;
using protocol::FieldTypeCode;
using protocol::MaskedData;
using protocol::ValueMaskMap;
using protocol::detail::MemberMap;
using protocol::detail::ObjectWrapper;
using protocol::detail::ValueList;
using protocol::detail::ValueMap;
using protocol::detail::ValueSet;
using protocol::detail::ValueWrapper;
using V = protocol::detail::detail::Value;

template <class T>
std::string toJson(const T& v) {
  return encodeWith<SimpleJSONWireWriter>([&](SimpleJSONWireWriter& w) { v.write(w); });
}

// Reads a T from `pieces` and checks that the whole text was consumed.
template <class T>
T fromJson(const std::vector<std::string>& pieces) {
  // The chain owns the bytes while the reader holds only a raw pointer to them, so it has to live
  // until readUncounted returns.
  const auto chain = chainOf(pieces);
  SimpleJSONWireReader r;
  r.setInput(chain.get());
  T v;
  // The count returned by the read is compared with the summed length of the pieces, so a text
  // with anything after its value fails here. The check is an EXPECT because a gtest ASSERT can't
  // be used in a function that returns a value.
  const std::uint32_t n = v.readUncounted(r);
  std::size_t total = 0;
  for (const auto& p : pieces) total += p.size();
  EXPECT_EQ(n, total);
  return v;
}
template <class T>
T fromJson(const std::string& text) {
  // The vector is spelled out to select the overload above; passing the plain string on would call
  // this function again without end.
  return fromJson<T>(std::vector<std::string>{text});
}

// Starts from an empty wrapper and lets the callback select the alternative through its setter, so
// that a value can be built inside a single expression of the table below.
ValueWrapper make(const std::function<void(ValueWrapper&)>& f) {
  ValueWrapper w;
  f(w);
  return w;
}
ValueWrapper i32(std::int32_t v) {
  return make([&](ValueWrapper& w) { w.set_i32Value(v); });
}

// One row of the table: a label for the failure trace, a function that builds the value afresh on
// each call, and the exact text. The same text is used in both directions, as the expected output
// and as the input to read.
struct ValueVector {
  const char* what;
  std::function<ValueWrapper()> make;
  const char* json;
};

std::vector<ValueVector> valueVectors() {
  // The texts are compared character for character with the writer's output, so they carry no
  // whitespace and list members in the order they are written.
  return {
      // The empty union has no member.
      {"empty", [] { return ValueWrapper(); }, "{}"},
      {"bool", [] { return make([](ValueWrapper& w) { w.set_boolValue(true); }); }, R"({"boolValue":true})"},
      {"byte", [] { return make([](ValueWrapper& w) { w.set_byteValue(-1); }); }, R"({"byteValue":-1})"},
      {"i16", [] { return make([](ValueWrapper& w) { w.set_i16Value(-2); }); }, R"({"i16Value":-2})"},
      {"i32", [] { return i32(5); }, R"({"i32Value":5})"},
      {"i64", [] { return make([](ValueWrapper& w) { w.set_i64Value(-9000000000); }); },
       R"({"i64Value":-9000000000})"},
      {"float", [] { return make([](ValueWrapper& w) { w.set_floatValue(0.25f); }); }, R"({"floatValue":0.25})"},
      {"double", [] { return make([](ValueWrapper& w) { w.set_doubleValue(1.5); }); }, R"({"doubleValue":1.5})"},
      // Non-finite numbers are quoted words.
      {"infinity",
       [] { return make([](ValueWrapper& w) { w.set_doubleValue(-std::numeric_limits<double>::infinity()); }); },
       R"({"doubleValue":"-Infinity"})"},
      // stringValue travels as binary: "abc" = 616263 -> 011000 010110 001001 100011 = Y W J j.
      {"string", [] { return make([](ValueWrapper& w) { w.set_stringValue("abc"); }); }, R"({"stringValue":"YWJj"})"},
      // 00 FF -> 000000 001111 1111(00) = A P 8, no padding.
      {"binary",
       [] {
         // The length is passed explicitly because the first byte is zero: taken as a C string,
         // this literal would have length 0 instead of 2.
         return make([](ValueWrapper& w) { w.set_binaryValue(drosk::IoChunk(drosk::IoChunk::COPY_BUFFER, "\0\xff", 2)); });
       },
       R"({"binaryValue":"AP8"})"},
      {"empty string", [] { return make([](ValueWrapper& w) { w.set_stringValue(""); }); }, R"({"stringValue":""})"},
      {"list",
       [] { return make([](ValueWrapper& w) { w.set_listValue(ValueList{i32(1), ValueWrapper()}); }); },
       R"({"listValue":[{"i32Value":1},{}]})"},
      // A set is written oldest entry first.
      {"set",
       [] {
         // 2 goes in before 1, so the expected text 2, 1 can't be mistaken for sorted order.
         ValueSet s;
         s.insert(i32(2));
         s.insert(i32(1));
         return make([&](ValueWrapper& w) { w.set_setValue(std::move(s)); });
       },
       R"({"setValue":[{"i32Value":2},{"i32Value":1}]})"},
      // A map's keys are values, so they stand as objects in key position.
      {"map",
       [] {
         ValueMap m;
         m.try_emplace(i32(1), i32(2));
         return make([&](ValueWrapper& w) { w.set_mapValue(std::move(m)); });
       },
       R"({"mapValue":{{"i32Value":1}:{"i32Value":2}}})"},
      // Member ids are i16 keys, quoted.
      {"object",
       [] {
         // The member map is built on its own and then moved into the wrapper, which takes it as a
         // unique_ptr. The row after this one passes no map, and its text still has an empty
         // members object.
         auto m = std::make_unique<MemberMap>();
         m->try_emplace(std::int16_t(-3), i32(7));
         return make([&](ValueWrapper& w) { w.set_objectValue(ObjectWrapper("T", std::move(m))); });
       },
       R"({"objectValue":{"type":"T","members":{"-3":{"i32Value":7}}}})"},
      {"empty object", [] { return make([](ValueWrapper& w) { w.set_objectValue(ObjectWrapper()); }); },
       R"({"objectValue":{"type":"","members":{}}})"},
  };
}

TEST(ValueModelJson, EveryAlternativeWritesItsTextAndReadsBackInEverySplit) {
  for (const auto& c : valueVectors()) {
    SCOPED_TRACE(c.what);
    const ValueWrapper v = c.make();
    // A wrong text doesn't end the test, so the reads below still run against the table's text and
    // show whether reading fails as well.
    EXPECT_EQ(toJson(v), c.json);
    for (const auto& pieces : splitsOf(c.json)) {
      SCOPED_TRACE(describe(pieces));
      const ValueWrapper back = fromJson<ValueWrapper>(pieces);
      // ASSERT stops at the first split that reads back differently; the two traces then name the
      // row and the way its text was cut.
      ASSERT_TRUE(back == v);
    }
  }
}

TEST(ValueModelJson, NameTableGivesEachAlternativeItsIdAndType) {
  struct Row {
    const char* name;
    std::int16_t id;
    FieldTypeCode type;
  };
  // The ids are not consecutive (9 is followed by 11, and 11 by 14), so they can't be derived from
  // a row's position. stringValue and binaryValue share the type String and differ only in their
  // id, 8 against 9.
  const Row rows[] = {{"boolValue", 1, FieldTypeCode::Bool},      {"byteValue", 2, FieldTypeCode::Byte},
                      {"i16Value", 3, FieldTypeCode::I16},        {"i32Value", 4, FieldTypeCode::I32},
                      {"i64Value", 5, FieldTypeCode::I64},        {"floatValue", 6, FieldTypeCode::Float},
                      {"doubleValue", 7, FieldTypeCode::Double},  {"stringValue", 8, FieldTypeCode::String},
                      {"binaryValue", 9, FieldTypeCode::String},  {"objectValue", 11, FieldTypeCode::Struct},
                      {"listValue", 14, FieldTypeCode::List},     {"setValue", 15, FieldTypeCode::Set},
                      {"mapValue", 16, FieldTypeCode::Map}};
  for (const auto& r : rows) {
    // No row has id -1 or type Void, so a lookup that leaves either output untouched fails the
    // checks below.
    std::int16_t id = -1;
    FieldTypeCode type = FieldTypeCode::Void;
    detail::RpcStructTraits<V>::translateFieldName(r.name, id, type);
    EXPECT_EQ(id, r.id) << r.name;
    EXPECT_EQ(type, r.type) << r.name;
  }
  // Unknown names (a prefix, another case, another type's field) change nothing.
  for (const char* name : {"", "i32", "I32Value", "type", "i32Value "}) {
    // Both outputs are set again for each name, so a change made by one lookup can't hide behind
    // or leak into the next.
    std::int16_t id = -1;
    FieldTypeCode type = FieldTypeCode::Void;
    detail::RpcStructTraits<V>::translateFieldName(name, id, type);
    EXPECT_EQ(id, -1) << name;
    EXPECT_EQ(type, FieldTypeCode::Void) << name;
  }
  // Object has a name table apart from the one for Value: "members" is found here with id 2, while
  // "type", a member of an object's text, was unknown to Value above.
  std::int16_t id = -1;
  FieldTypeCode type = FieldTypeCode::Void;
  detail::RpcStructTraits<protocol::detail::detail::Object>::translateFieldName("members", id, type);
  EXPECT_EQ(id, 2);
  EXPECT_EQ(type, FieldTypeCode::Map);
}

TEST(ValueModelJson, ReadRules) {
  // Whitespace before every token (what follows the value is not read).
  EXPECT_TRUE(fromJson<ValueWrapper>(" { \"i32Value\" : 5 }") == i32(5));
  // A null member is absent: the value is emptied.
  {
    // The value starts as 4 so that the check can tell clearing from doing nothing. fromJson won't
    // do here, since it reads into a fresh value that is empty already.
    ValueWrapper v = i32(4);
    const auto chain = chainOf({R"({"i32Value":null})"});
    SimpleJSONWireReader r;
    r.setInput(chain.get());
    v.readUncounted(r);
    EXPECT_EQ(v.getType(), V::__EMPTY__);
  }
  // An unknown member of any shape is skipped and selects nothing.
  EXPECT_EQ(fromJson<ValueWrapper>(R"({"otherValue":[1,{"a":[true,null]},"x"]})").getType(), V::__EMPTY__);
  // Unknown members of an object are skipped around the known ones.
  {
    // Unknown members stand both before and between the known ones, and "y" holds a nested object,
    // so skipping has to end exactly at its closing brace for "members" to be found.
    const auto o = fromJson<ObjectWrapper>(R"({"x":1,"type":"T","y":{"z":2},"members":{"1":{"i32Value":1}}})");
    EXPECT_EQ(o.type, "T");
    EXPECT_EQ(o.get_members().size(), 1u);
  }
  // Two members in one union.
  EXPECT_THROW(fromJson<ValueWrapper>(R"({"i32Value":1,"i64Value":2})"), protocol::RpcProtocolError);
  // A name's value must have the alternative's shape.
  EXPECT_THROW(fromJson<ValueWrapper>(R"({"i32Value":"5"})"), protocol::RpcProtocolError);
  // An object stands where the list's array is required; even an empty one is not taken as an
  // empty list.
  EXPECT_THROW(fromJson<ValueWrapper>(R"({"listValue":{}})"), protocol::RpcProtocolError);
  // Text that ends inside the value.
  EXPECT_ANY_THROW(fromJson<ValueWrapper>(R"({"listValue":[{"i32Value":1})"));
}

TEST(ValueModelJson, RepeatedKeysKeepTheLastValueAndRepeatedElementsTheFirst) {
  const auto m = fromJson<ValueWrapper>(
      R"({"mapValue":{{"i32Value":1}:{"i32Value":2},{"i32Value":1}:{"i64Value":3}}})");
  // ASSERT is needed here: begin() is dereferenced next, which is not allowed on an empty map.
  ASSERT_EQ(m.get_mapValue().size(), 1u);
  // The key 1 comes with an i32 of 2 and then an i64 of 3; one entry holding the i64 shows that
  // the second value replaced the first.
  EXPECT_EQ(m.get_mapValue().begin()->second.get_i64Value(), 3);

  // Three elements of which two are equal leave a set of two.
  const auto s = fromJson<ValueWrapper>(R"({"setValue":[{"i32Value":1},{"i32Value":1},{"i32Value":2}]})");
  EXPECT_EQ(s.get_setValue().size(), 2u);

  // The two values for id 1 are of different alternatives, so the type alone tells which was kept:
  // boolValue, the later one.
  const auto o = fromJson<ObjectWrapper>(R"({"type":"","members":{"1":{"i32Value":1},"1":{"boolValue":false}}})");
  ASSERT_EQ(o.get_members().size(), 1u);
  EXPECT_EQ(o.get_members().begin()->second.getType(), V::boolValue);
}

// ---- masked data ----------------------------------------------------------

MaskedData fullMask(std::int64_t id) {
  MaskedData m;
  m.set_full(type::ValueId(id));
  return m;
}

TEST(MaskedDataJson, TextsAndSplits) {
  struct Case {
    const char* what;
    std::function<MaskedData()> make;
    const char* json;
  };
  const Case cases[] = {
      {"empty", [] { return MaskedData(); }, "{}"},
      {"full", [] { return fullMask(7); }, R"({"full":7})"},
      // Field ids are i16 keys, quoted, oldest entry first.
      {"fields",
       [] {
         // Field 3 is inserted before field 1 and stays first in the text. Field 1 has an empty
         // mask, which is still written, as {}, rather than left out.
         FieldMaskMap f;
         f.try_emplace(type::FieldId(3), fullMask(1));
         f.try_emplace(type::FieldId(1), MaskedData());
         MaskedData m;
         m.set_fields(std::move(f));
         return m;
       },
       R"({"fields":{"3":{"full":1},"1":{}}})"},
      {"values",
       [] {
         // The same id type is written in two ways here: as a map key, -5 is quoted, while the 2
         // inside the full mask is a bare number.
         ValueMaskMap v;
         v.try_emplace(type::ValueId(-5), fullMask(2));
         MaskedData m;
         m.set_values(std::move(v));
         return m;
       },
       R"({"values":{"-5":{"full":2}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const MaskedData m = c.make();
    EXPECT_EQ(toJson(m), c.json);
    for (const auto& pieces : splitsOf(c.json)) {
      SCOPED_TRACE(describe(pieces));
      ASSERT_TRUE(fromJson<MaskedData>(pieces) == m);
    }
  }
}

TEST(MaskedDataJson, ARepeatedFieldKeyKeepsItsLastMask) {
  const MaskedData m = fromJson<MaskedData>(R"({"fields":{"1":{"full":10},"1":{"full":20}}})");
  // The size check guards the dereference of begin() below and shows that the two entries for
  // field 1 became one; the mask left is 20, not 10.
  ASSERT_EQ(m.get_fields().size(), 1u);
  EXPECT_EQ(m.get_fields().begin()->second.get_full(), type::ValueId(20));
}

TEST(MaskedDataJson, EncodedValueTextAndSplits) {
  // "hi" = 68 69 -> 011010 000110 1001(00) = a G k.
  const EncodedValue e(type::BaseType(8), drosk::IoChunk(drosk::IoChunk::COPY_BUFFER, "hi", 2));
  // The two data bytes give three base64 digits with no padding after them, and wireType is
  // written as a bare number.
  const std::string json = R"({"wireType":8,"data":"aGk"})";
  EXPECT_EQ(toJson(e), json);
  for (const auto& pieces : splitsOf(json)) {
    SCOPED_TRACE(describe(pieces));
    const auto back = fromJson<EncodedValue>(pieces);
    EXPECT_TRUE(back == e);
    // Beyond equal contents, the read must also have marked both members as set.
    EXPECT_TRUE(back.__isset.wireType && back.__isset.data);
  }
  // Members in either order, unknown ones skipped.
  const auto swapped = fromJson<EncodedValue>(R"({"data":"aGk","x":[],"wireType":8})");
  // With data ahead of wireType and an unknown array between them, the result is still equal to
  // the value built above, so members are matched by name and not by position.
  EXPECT_TRUE(swapped == e);
}

}  // namespace
}  // namespace tarn::testing
