/*
 * Checks the in-memory model of type identifiers: how they are turned into text, which errors
 * incomplete ones raise, and how they compare, copy and move. Containers hold their parameters in
 * boxes that may be missing, so rendering walks down recursively and has to deal with a gap at any
 * level. The last test confirms that the types of this module share a single empty schema bundle.
 */
#include <tarn/type_system/TypeId.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace tarn::type_system;
using tarn::type_system::detail::toTypeidName;

// Returns the message of the error raised while rendering. Only runtime_error and its subclasses
// are caught, so an exception of another kind escapes and fails the test.
std::string nameError(const TypeId& id) {
  try {
    toTypeidName(id);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(TypeId, Names) {
  EXPECT_EQ(toTypeidName(TypeIds::I64), "i64");
  EXPECT_EQ(toTypeidName(TypeIds::Any), "any");
  EXPECT_EQ(toTypeidName(TypeIds::Binary), "binary");
  // A user-defined type is rendered as its bare URI, also inside a container.
  EXPECT_EQ(toTypeidName(TypeId::set(TypeId(std::string("a.b/C")))), "set<a.b/C>");
  EXPECT_EQ(toTypeidName(TypeId::map(TypeIds::String, TypeId::list(TypeIds::Bool))), "map<string, list<bool>>");
  const auto nested = TypeId::list(TypeId::map(TypeIds::String, TypeIds::I32));
  EXPECT_EQ(toTypeidName(nested), "list<map<string, i32>>");
  // Formatting through fmt must give the same text as the direct call.
  EXPECT_EQ(fmt::format("{}", nested), toTypeidName(nested));
  EXPECT_EQ(toTypeidName(TypeId(std::string())), "");
}

TEST(TypeId, Errors) {
  EXPECT_EQ(nameError(TypeId()), "tried to access empty TypeId");
  // Key and value are both missing, and the key is reported: it is checked first.
  EXPECT_EQ(nameError(TypeId(MapTypeIdStruct{})),
            "TypeId::Map does not contain a key type. This indicates invalid schema information.");
  MapTypeIdStruct keyOnly;
  keyOnly.keyType = detail::TypeIdBox(TypeIds::I32.toRecord());
  EXPECT_EQ(nameError(TypeId(keyOnly)),
            "TypeId::Map does not contain a value type. This indicates invalid schema information.");
  MapTypeIdStruct badKey;
  // The key is present but is itself a list without an element. This map has no value type either,
  // yet the error comes from inside the key, so the key is rendered before the value is looked
  // for.
  badKey.keyType = detail::TypeIdBox(TypeIdUnion(ListTypeIdStruct{}));
  EXPECT_EQ(nameError(TypeId(badKey)),
            "TypeId::List does not contain an element type. This indicates invalid schema information.");
  EXPECT_EQ(nameError(TypeId(SetTypeIdStruct{})),
            "TypeId::Set does not contain an element type. This indicates invalid schema information.");
  ListTypeIdStruct emptyInside;
  // The box exists but holds an empty union. That differs from a missing box and gives the error
  // for an empty id, not the one about a missing element type.
  emptyInside.elementType = detail::TypeIdBox(TypeIdUnion());
  EXPECT_EQ(nameError(TypeId(emptyInside)), "tried to access empty TypeId");
  try {
    detail::throwTypeIdAccessInactiveKind("listType");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "tried to access TypeId with inactive kind, actual kind was: listType");
  }
}

TEST(TypeId, FieldNamesAndClear) {
  EXPECT_EQ(TypeIdUnion::__tarngen_get_field_name(11), "userDefinedType");
  EXPECT_EQ(TypeIdUnion::__tarngen_get_field_name(0), "");
  EXPECT_EQ(MapTypeIdStruct::__tarngen_get_field_name(2), "valueType");
  EXPECT_EQ(ListTypeIdStruct::__tarngen_get_class_name(), "ListTypeId");
  EXPECT_EQ(BoolTypeIdStruct::__tarngen_get_field_name(1), "");
  auto m = TypeId::map(TypeIds::String, TypeIds::I32);
  // A reference into m's own storage, so clearing it below changes m itself.
  auto& s = std::get<MapTypeIdStruct>(m.toRecord().storage());
  EXPECT_FALSE(s.__tarngen_is_empty());
  s.__tarngen_clear();
  EXPECT_TRUE(s.__tarngen_is_empty());
  EXPECT_EQ(s, MapTypeIdStruct{});
}

TEST(TypeId, EqualityAndOrder) {
  EXPECT_EQ(ListTypeIdStruct{}, ListTypeIdStruct{});
  ListTypeIdStruct present;
  present.elementType = detail::TypeIdBox(TypeIds::Bool.toRecord());
  // A missing element sorts before any present one.
  EXPECT_TRUE(ListTypeIdStruct{} < present);
  EXPECT_FALSE(present < ListTypeIdStruct{});
  EXPECT_TRUE(TypeIds::Bool < TypeIds::Byte);
  EXPECT_TRUE(TypeId() < TypeIds::Bool);
  EXPECT_FALSE(TypeIds::Bool < TypeIds::Bool);
  EXPECT_TRUE(TypeId(std::string("a")) < TypeId(std::string("b")));
  // The key decides first: Bool comes before Byte, although the value I64 comes after Bool. The
  // next line has equal keys, so there the values decide.
  EXPECT_TRUE(TypeId::map(TypeIds::Bool, TypeIds::I64) < TypeId::map(TypeIds::Byte, TypeIds::Bool));
  EXPECT_TRUE(TypeId::map(TypeIds::Bool, TypeIds::Bool) < TypeId::map(TypeIds::Bool, TypeIds::I64));
  // A copy is deep; a move leaves the source empty.
  auto a = TypeId::list(TypeIds::I32);
  auto b = a;
  // Replaces the element inside b only. If the copy shared its box with a, then a would now render
  // as list<i64>.
  std::get<ListTypeIdStruct>(b.toRecord().storage()).elementType = detail::TypeIdBox(TypeIds::I64.toRecord());
  EXPECT_EQ(toTypeidName(a), "list<i32>");
  auto c = std::move(b);
  EXPECT_TRUE(b.toRecord().__tarngen_is_empty());
  EXPECT_EQ(toTypeidName(c), "list<i64>");
}

// The module carries no schema; every type of it points at its empty bundle.
TEST(TypeId, TheModuleCarriesNoSchema) {
  EXPECT_TRUE(type_id_constants::_tarngen_schema_76421eb844756ce2().empty());
  // The address is kept because the loop at the end compares identity: each type must point at
  // this very vector, not merely at some empty one.
  const auto* includes = &type_id_constants::_tarngen_schema_76421eb844756ce2_includes();
  EXPECT_TRUE(includes->empty());
  EXPECT_TRUE(type_id_constants::_tarngen_schema_76421eb844756ce2_uris().empty());
  using tarn::detail::RpcSchemaAssociation;
  const std::vector<const std::vector<std::string_view>*> bundles = {
      &RpcSchemaAssociation<TypeIdUnion, false>::bundle(),
      &RpcSchemaAssociation<TypeIdUnion::Type, true>::bundle(),
      &RpcSchemaAssociation<BoolTypeIdStruct, false>::bundle(),
      &RpcSchemaAssociation<ByteTypeIdStruct, false>::bundle(),
      &RpcSchemaAssociation<I16TypeIdStruct, false>::bundle(),
      &RpcSchemaAssociation<I32TypeIdStruct, false>::bundle(),
      &RpcSchemaAssociation<I64TypeIdStruct, false>::bundle(),
      &RpcSchemaAssociation<FloatTypeIdStruct, false>::bundle(),
      &RpcSchemaAssociation<DoubleTypeIdStruct, false>::bundle(),
      &RpcSchemaAssociation<StringTypeIdStruct, false>::bundle(),
      &RpcSchemaAssociation<BinaryTypeIdStruct, false>::bundle(),
      &RpcSchemaAssociation<AnyTypeIdStruct, false>::bundle(),
      &RpcSchemaAssociation<ListTypeIdStruct, false>::bundle(),
      &RpcSchemaAssociation<SetTypeIdStruct, false>::bundle(),
      &RpcSchemaAssociation<MapTypeIdStruct, false>::bundle(),
  };
  for (const auto* bundle : bundles) EXPECT_EQ(bundle, includes);
}

}  // namespace
