// The member-name tables of the descriptors' and protocol descriptions'
// SimpleJSON form.
#include <array>
#include <string_view>

#include <tarn/GeneratedSupport.h>
#include <tarn/idl/ProtocolRep.h>
#include <tarn/idl/TypeRep.h>
#include "drosk/system/MakeAtLoad.h"

namespace tarn::detail {

using protocol::FieldTypeCode;

namespace {

// Three parallel arrays describing the members of one struct or union: position i in each gives
// the same member's name, id and type. A member has to be added at the same position in all three,
// and N raised with it. Too few initialisers would still compile, leaving empty or zero entries at
// the end.
template <std::size_t N>
struct NameTable {
  std::array<std::string_view, N> names;
  std::array<std::int16_t, N> ids;
  std::array<FieldTypeCode, N> types;

  // The view holds pointers into this object and copies nothing, so the table must outlive it. The
  // constexpr tables below have static storage and meet that.
  constexpr st::translate_field_name_table view() const { return {N, names.data(), ids.data(), types.data()}; }
};

// Read by column: "scopedName" is third, so its id is 3 and its type String.
constexpr NameTable<4> kTypeUri{{"uri", "typeHashPrefixSha2_256", "scopedName", "definitionKey"},
                                {1, 2, 3, 4},
                                {FieldTypeCode::String, FieldTypeCode::String, FieldTypeCode::String,
                                 FieldTypeCode::String}};

// A named kind carries a TypeUri, every other kind a Void (an i32).
constexpr NameTable<17> kTypeName = [] {
  NameTable<17> t{};
  // Ids start at 1 and array positions at 0, so id 5 is stored at position 4. The loop bound, the
  // table size and the number of kinds must change together, or some kinds would have no name
  // here.
  for (std::int16_t id = 1; id <= 17; ++id) {
    const auto kind = type::TypeName::Type(id);
    t.names[std::size_t(id - 1)] = type::TypeName::memberName(kind);
    t.ids[std::size_t(id - 1)] = id;
    t.types[std::size_t(id - 1)] = type::TypeName::isNamed(kind) ? FieldTypeCode::Struct : FieldTypeCode::I32;
  }
  return t;
}();

constexpr NameTable<2> kTypeStruct{{"name", "params"}, {1, 2}, {FieldTypeCode::Struct, FieldTypeCode::List}};

constexpr NameTable<3> kCompressionSpec{{"id", "uncompressed_data_size_bytes", "compression_parameters"},
                                        {1, 2, 3},
                                        {FieldTypeCode::Byte, FieldTypeCode::I64, FieldTypeCode::String}};

constexpr NameTable<2> kCompressedProtocol{
    {"protocol", "compression"}, {1, 2}, {FieldTypeCode::Struct, FieldTypeCode::Struct}};

// The members differ in type, so the type found with the name tells a reader how to parse the
// value: "standard" is an I32, "compressed" a nested struct.
constexpr NameTable<4> kProtocolUnion{{"standard", "custom", "id", "compressed"},
                                      {1, 2, 3, 4},
                                      {FieldTypeCode::I32, FieldTypeCode::String, FieldTypeCode::I64,
                                       FieldTypeCode::Struct}};

}  // namespace

// The id and type are output parameters, filled from the matching table entry: "definitionKey"
// gives 4 and String.
void RpcStructTraits<type::TypeUri>::translateFieldName(std::string_view name, std::int16_t& id,
                                                        FieldTypeCode& type) {
  st::translate_field_name(name, id, type, kTypeUri.view());
}

// With 17 members this is the largest table, and the one searched through a hash table instead of
// the plain arrays.
void RpcStructTraits<type::TypeName>::translateFieldName(std::string_view name, std::int16_t& id,
                                                         FieldTypeCode& type) {
  // Built on the first lookup (thread-safe static initialisation), freed at exit.
  static const st::translate_field_name_hash_table kHashed(kTypeName.view());
  st::translate_field_name(name, id, type, kHashed);
}
DROSK_MAKE_AT_LOAD([] { std::int16_t id = 0; FieldTypeCode type{}; RpcStructTraits<type::TypeName>::translateFieldName("", id, type); }());

void RpcStructTraits<type::TypeStruct>::translateFieldName(std::string_view name, std::int16_t& id,
                                                           FieldTypeCode& type) {
  st::translate_field_name(name, id, type, kTypeStruct.view());
}

void RpcStructTraits<type::CompressionSpecStruct>::translateFieldName(std::string_view name, std::int16_t& id,
                                                                      FieldTypeCode& type) {
  st::translate_field_name(name, id, type, kCompressionSpec.view());
}

void RpcStructTraits<type::CompressedProtocolStruct>::translateFieldName(std::string_view name, std::int16_t& id,
                                                                         FieldTypeCode& type) {
  st::translate_field_name(name, id, type, kCompressedProtocol.view());
}

void RpcStructTraits<type::ProtocolUnion>::translateFieldName(std::string_view name, std::int16_t& id,
                                                              FieldTypeCode& type) {
  st::translate_field_name(name, id, type, kProtocolUnion.view());
}

}  // namespace tarn::detail
