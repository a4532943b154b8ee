// The SimpleJSON instances of the value model's and masked data's codecs,
// and the field-name tables their readers translate names with.
#include <array>
#include <string_view>

#include <tarn/GeneratedSupport.h>
#include <tarn/idl/ProtocolMask-inl.h>
#include <tarn/idl/detail/ProtocolValue-inl.h>
#include <tarn/protocol/SimpleJSONProtocol.h>
#include "drosk/system/MakeAtLoad.h"

namespace tarn::detail {

using protocol::FieldTypeCode;

namespace {

// Parallel to kValueIds and kValueTypes: index i describes one field in all three. Index 9 reads
// "objectValue", id 11, Struct. A new field needs an entry at the same position in each array and
// a larger size. An initialiser list shorter than the declared size still compiles and fills the
// tail with empty or zero entries.
constexpr std::array<std::string_view, 13> kValueNames = {
    "boolValue",   "byteValue",   "i16Value",    "i32Value",  "i64Value", "floatValue", "doubleValue",
    "stringValue", "binaryValue", "objectValue", "listValue", "setValue", "mapValue"};
// Field ids are not consecutive (9 is followed by 11, then 14), so an id cannot be worked out from
// its position in the array.
constexpr std::array<std::int16_t, 13> kValueIds = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 14, 15, 16};
// "stringValue" and "binaryValue" both map to String here; just the name and the id, 8 or 9, tell
// them apart.
constexpr std::array<FieldTypeCode, 13> kValueTypes = {
    FieldTypeCode::Bool,   FieldTypeCode::Byte,   FieldTypeCode::I16,    FieldTypeCode::I32, FieldTypeCode::I64,
    FieldTypeCode::Float,  FieldTypeCode::Double, FieldTypeCode::String, FieldTypeCode::String,
    FieldTypeCode::Struct, FieldTypeCode::List,   FieldTypeCode::Set,    FieldTypeCode::Map};

constexpr std::array<std::string_view, 2> kObjectNames = {"type", "members"};
constexpr std::array<std::int16_t, 2> kObjectIds = {1, 2};
constexpr std::array<FieldTypeCode, 2> kObjectTypes = {FieldTypeCode::String, FieldTypeCode::Map};

constexpr std::array<std::string_view, 3> kMaskedDataNames = {"full", "fields", "values"};
constexpr std::array<std::int16_t, 3> kMaskedDataIds = {1, 2, 3};
constexpr std::array<FieldTypeCode, 3> kMaskedDataTypes = {FieldTypeCode::I64, FieldTypeCode::Map,
                                                           FieldTypeCode::Map};

constexpr std::array<std::string_view, 2> kEncodedValueNames = {"wireType", "data"};
constexpr std::array<std::int16_t, 2> kEncodedValueIds = {1, 2};
constexpr std::array<FieldTypeCode, 2> kEncodedValueTypes = {FieldTypeCode::I32, FieldTypeCode::String};

// The shared N makes the compiler reject three arrays of different lengths. The table holds bare
// pointers into the arrays and copies nothing, so the arrays must outlive it; the namespace-scope
// constants passed below do.
template <std::size_t N>
constexpr st::translate_field_name_table tableOf(const std::array<std::string_view, N>& names,
                                                 const std::array<std::int16_t, N>& ids,
                                                 const std::array<FieldTypeCode, N>& types) {
  return {N, names.data(), ids.data(), types.data()};
}

}  // namespace

// Unlike the three smaller structs below, which pass their plain table on each call, this one
// looks names up in a hash table over its 13 fields.
void RpcStructTraits<protocol::detail::detail::Value>::translateFieldName(std::string_view name, std::int16_t& id,
                                                                          FieldTypeCode& type) {
  // Built on the first lookup (thread-safe static initialisation), freed at exit.
  static const st::translate_field_name_hash_table kHashed(tableOf(kValueNames, kValueIds, kValueTypes));
  st::translate_field_name(name, id, type, kHashed);
}
// id and type are throwaway locals. What lasts from this call is the construction of the static
// hash table inside translateFieldName, which later lookups then find already built.
DROSK_MAKE_AT_LOAD([] { std::int16_t id = 0; FieldTypeCode type{}; RpcStructTraits<protocol::detail::detail::Value>::translateFieldName("", id, type); }());

// Builds a small table of pointers on each call and keeps no static state. The arrays pair
// "members" with id 2 and type Map.
void RpcStructTraits<protocol::detail::detail::Object>::translateFieldName(std::string_view name, std::int16_t& id,
                                                                           FieldTypeCode& type) {
  st::translate_field_name(name, id, type, tableOf(kObjectNames, kObjectIds, kObjectTypes));
}

void RpcStructTraits<protocol::MaskedData>::translateFieldName(std::string_view name, std::int16_t& id,
                                                               FieldTypeCode& type) {
  st::translate_field_name(name, id, type, tableOf(kMaskedDataNames, kMaskedDataIds, kMaskedDataTypes));
}

// The wire type travels as an I32 and the payload as a String field, so "data" resolves to id 2
// and String.
void RpcStructTraits<protocol::EncodedValue>::translateFieldName(std::string_view name, std::int16_t& id,
                                                                 FieldTypeCode& type) {
  st::translate_field_name(name, id, type, tableOf(kEncodedValueNames, kEncodedValueIds, kEncodedValueTypes));
}

}  // namespace tarn::detail

namespace tarn::protocol::detail::detail {
// The member templates are defined in the included -inl.h headers. These explicit instantiations
// emit their SimpleJSON code in this object file, so code that sees just the declarations can link
// to it. They stand in the namespace that declares Value and Object, as the language requires for
// unqualified names.
template std::uint32_t Value::readUncounted<SimpleJSONWireReader>(SimpleJSONWireReader&);
template std::uint32_t Value::write<SimpleJSONWireWriter>(SimpleJSONWireWriter&) const;
template std::uint32_t Object::readUncounted<SimpleJSONWireReader>(SimpleJSONWireReader&);
template std::uint32_t Object::write<SimpleJSONWireWriter>(SimpleJSONWireWriter&) const;
// An explicit instantiation covers just the member it names, so the size functions need lines of
// their own beside read and write.
template std::uint32_t Value::serializedSize<SimpleJSONWireWriter>(const SimpleJSONWireWriter&) const;
template std::uint32_t Value::serializedSizeZC<SimpleJSONWireWriter>(const SimpleJSONWireWriter&) const;
template std::uint32_t Object::serializedSize<SimpleJSONWireWriter>(const SimpleJSONWireWriter&) const;
template std::uint32_t Object::serializedSizeZC<SimpleJSONWireWriter>(const SimpleJSONWireWriter&) const;
}  // namespace tarn::protocol::detail::detail

namespace tarn::protocol {
// MaskedData and EncodedValue are declared one level up from Value and Object, hence this second
// namespace block.
template std::uint32_t MaskedData::readUncounted<SimpleJSONWireReader>(SimpleJSONWireReader&);
template std::uint32_t MaskedData::write<SimpleJSONWireWriter>(SimpleJSONWireWriter&) const;
template std::uint32_t EncodedValue::readUncounted<SimpleJSONWireReader>(SimpleJSONWireReader&);
template std::uint32_t EncodedValue::write<SimpleJSONWireWriter>(SimpleJSONWireWriter&) const;
template std::uint32_t MaskedData::serializedSize<SimpleJSONWireWriter>(const SimpleJSONWireWriter&) const;
template std::uint32_t EncodedValue::serializedSize<SimpleJSONWireWriter>(const SimpleJSONWireWriter&) const;
template std::uint32_t EncodedValue::serializedSizeZC<SimpleJSONWireWriter>(const SimpleJSONWireWriter&) const;
}  // namespace tarn::protocol
