// The runtime routines generated code calls: argument and result wrappers,
// name tables, erased argument tuples, the whole-value serializer and the
// error-classification header text.
#include <gtest/gtest.h>

#include <tarn/GeneratedSupport.h>
#include <tarn/protocol/BinaryProtocol.h>
#include <tarn/protocol/CompactProtocol.h>

#include "RecordTestUtil.h"
#include "gen_test.h"

namespace tarn::testing {
namespace {

using protocol::FieldTypeCode;
using VideoArgs = TarnPresult<false, FieldData<1, type_class::integral, std::int16_t>,
                              FieldData<2, type_class::integral, std::int16_t>,
                              FieldData<3, type_class::integral, std::int32_t>>;

// An empty argument list still has to be closed, so in both protocols it is the lone stop byte.
TEST(Wrappers, ArgumentsAreWrittenAsOneStruct) {
  EXPECT_EQ(hexOf(encodeRecord<CompactWireWriter>(TarnPresult<false>())), "00");
  EXPECT_EQ(hexOf(encodeRecord<BinaryWireWriter>(TarnPresult<false>())), "00");

  std::int16_t width = 640, height = 480;
  std::int32_t rate = 4000000;
  // The wrapper takes addresses rather than values, so the three variables have to outlive it.
  const VideoArgs args(&width, &height, &rate);
  // Binary: type 06, id 00 01, 02 80 (640); 06 00 02 01 e0 (480); 08 00 03
  // 00 3d 09 00 (4000000); stop.
  std::uint32_t n = 0;
  // bytesOfHex ignores the blanks that group the digits, and hexOf brings both sides to one
  // spelling, so a mismatch prints as readable hex.
  EXPECT_EQ(hexOf(encodeRecord<BinaryWireWriter>(args, &n)), hexOf(bytesOfHex("06000102 80 06000201e0 080003003d0900 00")));
  // Each i16 field is 3 header bytes and 2 value bytes, the i32 field is 3 + 4, and the stop byte
  // ends it: 5 + 5 + 7 + 1 = 18.
  EXPECT_EQ(n, 18u);
  // Compact: 14 and zigzag(640) = 1280 = varint 80 0a; 14 and zigzag(480) =
  // 960 = c0 07; 15 and zigzag(4000000) = 8000000 = 80 a4 e8 03; stop.
  EXPECT_EQ(hexOf(encodeRecord<CompactWireWriter>(args)), hexOf(bytesOfHex("14 800a 14 c007 15 80a4e803 00")));
  // hexOf gives two characters for a byte, hence the halving. The bytes are 1 + 2, 1 + 2, 1 + 4
  // and the stop: 12.
  EXPECT_EQ(hexOf(encodeRecord<CompactWireWriter>(args)).size() / 2, 12u);
}

TEST(Wrappers, ResultsFlagWhatTheyRead) {
  struct Case {
    const char* label;
    const char* compact;
    // False means that field 0 was not found with the declared type; the caller's variable must
    // then keep its preset text.
    bool isset;
    const char* value;
  } cases[] = {
      // Field 0 needs the long header: code 08 and zigzag(0) = 00.
      {"binary field 0", "08 00 03 616263 00", true, "abc"},
      {"field 0 as an i32 is skipped", "05 00 02 00", false, "kept"},
      {"another id is skipped", "18 01 7a 00", false, "kept"},
      {"nothing", "00", false, "kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& pieces : splitsOf(bytesOfHex(c.compact))) {
      std::string value = "kept";
      TarnPresult<true, FieldData<0, type_class::binary, std::string>> result(&value);
      auto chain = chainOf(pieces);
      CompactWireReader r;
      r.setInput(chain.get());
      // The returned count includes skipped fields and the stop byte: 05 00 02 00 stores nothing
      // but still returns 4.
      EXPECT_EQ(result.read(r), bytesOfHex(c.compact).size());
      EXPECT_EQ(result.getIsSet<0>(), c.isset);
      EXPECT_EQ(value, c.value);
    }
  }
  // A structure element is read by the struct's own reader.
  gentest::Point p;
  TarnPresult<true, FieldData<0, type_class::structure, gentest::Point>> element(&p);
  // 0c 00 is the long header of a struct in field 0, 15 02 and 15 04 are the i32 members 1 and 2,
  // the first 00 ends the Point and the second ends the result.
  auto chain = chainOf({bytesOfHex("0c 00 15 02 15 04 00 00")});
  CompactWireReader r;
  r.setInput(chain.get());
  element.read(r);
  EXPECT_TRUE(element.getIsSet<0>());
  EXPECT_EQ(p.get_x(), 1);
  EXPECT_EQ(p.get_y(), 2);
}

TEST(NameTables, LinearAndHashedLookups) {
  static constexpr std::string_view names[] = {"alpha", "beta", "alpha"};
  static constexpr std::int16_t ids[] = {1, 2, 3};
  static constexpr FieldTypeCode types[] = {FieldTypeCode::I32, FieldTypeCode::String, FieldTypeCode::Bool};
  const detail::st::translate_field_name_table linear{3, names, ids, types};
  const detail::st::translate_field_name_hash_table hashed(linear);
  // The arrays still hold three names, but the count of 0 decides, so even "alpha" must not be
  // found here.
  const detail::st::translate_field_name_hash_table empty({0, names, ids, types});
  struct Case {
    std::string_view name;
    std::int16_t id;
    FieldTypeCode type;
  } cases[] = {
      {"alpha", 1, FieldTypeCode::I32},  // the first of two equal names wins
      {"beta", 2, FieldTypeCode::String},
      {"bet", 99, FieldTypeCode::Void},  // unknown: unchanged
      {"betas", 99, FieldTypeCode::Void},
      {"", 99, FieldTypeCode::Void},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Form 0 goes through the linear table and form 1 through the hashed one; both must give the
    // same answer, also for duplicates and prefixes.
    for (int form = 0; form < 2; ++form) {
      // 99 and Void occur nowhere in the table, so they show whether a failed lookup left the
      // outputs alone.
      std::int16_t id = 99;
      FieldTypeCode type = FieldTypeCode::Void;
      if (form == 0) detail::st::translate_field_name(c.name, id, type, linear);
      else detail::st::translate_field_name(c.name, id, type, hashed);
      EXPECT_EQ(id, c.id);
      EXPECT_EQ(type, c.type);
    }
    std::int16_t id = 99;
    FieldTypeCode type = FieldTypeCode::Void;
    detail::st::translate_field_name(c.name, id, type, empty);
    EXPECT_EQ(id, 99);
  }
}

TEST(ErasedTuples, ElementsByIndex) {
  std::int16_t w = 640, h = 480;
  std::int32_t rate = 7;
  const std::tuple<std::int16_t&, std::int16_t&, std::int32_t&> video(w, h, rate);
  using Table = util::detail::ErasedTupleAccessTableImpl<std::int16_t&, std::int16_t&, std::int32_t&>;
  const auto& table = Table::instance();
  // There is one table for a given list of element types, so a reference to it can be kept.
  EXPECT_EQ(&table, &Table::instance());
  // The tuple holds references, so the address handed out is that of the variable h itself and not
  // of a slot inside the tuple.
  const auto e1 = table.get(1, &video);
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->address, &h);
  EXPECT_EQ(*e1->type, typeid(short));
  const auto e2 = table.get(2, &video);
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->address, &rate);
  EXPECT_EQ(*e2->type, typeid(int));
  // Index 3 is one past the last element and gives an empty result instead of an address.
  EXPECT_FALSE(table.get(3, &video));

  const std::string bytes = "payload";
  const std::tuple<const std::string&> trace(bytes);
  const auto s = util::detail::ErasedTupleAccessTableImpl<const std::string&>::instance().get(0, &trace);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->address, &bytes);
  // typeid ignores the reference and the const, so the element is reported as plain std::string.
  EXPECT_EQ(*s->type, typeid(std::string));
  const std::tuple<> none;
  EXPECT_FALSE(util::detail::ErasedTupleAccessTableImpl<>::instance().get(0, &none));
}

TEST(Serializer, WholeValuesBothWays) {
  gentest::Point p;
  p.set_x(1);
  p.set_y(2);
  // Compact 15 02 15 04 00 in padded base64.
  EXPECT_EQ(detail::serializeErrorClassification(p), "FQIVBAA=");
  // 15 is an id step of 1 with the i32 code 5, and 02 and 04 are the zigzag forms of 1 and 2.
  EXPECT_EQ(hexOf(CompactSerializer::serialize(p)), "1502150400");
  EXPECT_TRUE(CompactSerializer::deserialize<gentest::Point>(CompactSerializer::serialize(p)) == p);
  EXPECT_TRUE(BinarySerializer::deserialize<gentest::Point>(BinarySerializer::serialize(p)) == p);
  // Types with a counted read work the same way.
  const RpcAppError error(RpcAppError::TIMEOUT, "slow");
  const RpcAppError back = BinarySerializer::deserialize<RpcAppError>(BinarySerializer::serialize(error));
  EXPECT_EQ(back.getType(), RpcAppError::TIMEOUT);
  EXPECT_EQ(back.getMessage(), "slow");
  const std::string bytes = CompactSerializer::serialize(error);
  RpcAppError partial;
  // This form fills an existing object and returns the bytes it used, so a caller can find what
  // follows; the 8 bytes of "trailing" are not counted.
  EXPECT_EQ(CompactSerializer::deserialize(bytes + "trailing", partial), bytes.size());
}

TEST(GeneratedSupport, StringsBoxesAndAnnotations) {
  // Compact puts the length in a varint, here the single byte 03, while binary spends four
  // big-endian bytes on it.
  EXPECT_EQ(hexOf(encodeWith<CompactWireWriter>([](auto& w) { WireOps<std::string>::write(w, std::string("abc")); })),
            "03616263");
  EXPECT_EQ(hexOf(encodeWith<BinaryWireWriter>([](auto& w) { WireOps<std::string>::write(w, std::string("abc")); })),
            "00000003616263");

  heap_field_box<std::string> box;
  EXPECT_FALSE(box);
  box.emplace() = "x";
  // Copying a box copies the string it owns, so the write through copy must not show in box.
  heap_field_box<std::string> copy = box;
  *copy = "y";
  EXPECT_EQ(*box, "x");
  EXPECT_FALSE(copy == box);
  // Two empty boxes compare equal, which the comparison has to settle without dereferencing
  // either.
  EXPECT_TRUE(heap_field_box<std::string>() == heap_field_box<std::string>());

  using Transform = RpcEnumTraits<RpcTransform>;
  EXPECT_TRUE(Transform::annotations().empty());
  // Addresses are compared, not contents: the enum, its values and the support library all hand
  // out the same empty object.
  EXPECT_EQ(&Transform::annotations(), &Transform::enumValueAnnotations(RpcTransform::LZ4));
  EXPECT_EQ(&Transform::annotations(), &detail::empty_annotations());
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  EXPECT_TRUE((detail::RpcSchemaAssociation<RpcTransform, true>::bundle().empty()));
}

}  // namespace
}  // namespace tarn::testing
