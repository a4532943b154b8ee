/*
 * Provides field-name lookup, equality and ordering for MaskedProtocolData, and instantiates its
 * read and write templates for the compact, binary and SimpleJSON protocols. Equality and ordering
 * go through the same four members, and the ordering delegates to the compare functions of the
 * mask and value types.
 */
#include <tarn/idl/MaskedProtocolData-inl.h>

#include <algorithm>
#include <array>

#include <tarn/protocol/BinaryProtocol.h>
#include <tarn/protocol/CompactProtocol.h>
#include <tarn/protocol/SimpleJSONProtocol.h>

namespace tarn::detail {

void RpcStructTraits<protocol::MaskedProtocolData>::translateFieldName(std::string_view name, std::int16_t& id,
                                                                       protocol::FieldTypeCode& type) {
  using protocol::FieldTypeCode;
  // The three arrays are parallel: "values" is third, so it has id 3 and type List. The count
  // passed below must match their length.
  static constexpr std::array<std::string_view, 4> kNames = {"protocol", "data", "values", "keys"};
  static constexpr std::array<std::int16_t, 4> kIds = {1, 2, 3, 4};
  static constexpr std::array<FieldTypeCode, 4> kTypes = {FieldTypeCode::Struct, FieldTypeCode::Struct,
                                                          FieldTypeCode::List, FieldTypeCode::List};
  st::translate_field_name(name, id, type, st::translate_field_name_table{4, kNames.data(), kIds.data(), kTypes.data()});
}

}  // namespace tarn::detail

namespace tarn::protocol {

bool operator==(const MaskedProtocolData& a, const MaskedProtocolData& b) {
  return a.protocol == b.protocol && a.data == b.data && a.values == b.values && a.keys == b.keys;
}

// The first differing member decides, in the order protocol, data, values, keys. Within a list the
// first differing element decides, and a list that is a prefix of the other sorts first.
bool operator<(const MaskedProtocolData& a, const MaskedProtocolData& b) {
  if (!(a.protocol == b.protocol)) return a.protocol < b.protocol;
  if (const auto r = MaskedData::compare(a.data, b.data); r != 0) return r < 0;
  const auto v = std::lexicographical_compare_three_way(
      a.values.begin(), a.values.end(), b.values.begin(), b.values.end(),
      [](const EncodedValue& x, const EncodedValue& y) { return EncodedValue::compare(x, y); });
  if (v != 0) return v < 0;
  return std::lexicographical_compare_three_way(
             a.keys.begin(), a.keys.end(), b.keys.begin(), b.keys.end(),
             [](const detail::ValueWrapper& x, const detail::ValueWrapper& y) {
               return detail::detail::Value::compare(x, y);
             }) < 0;
}

// The template bodies come from the -inl header. Explicit instantiation emits them here for one
// reader and writer pair, so supporting another protocol this way takes another line below.
#define TARN_MASKED_PROTOCOL_DATA_CODECS(Reader, Writer)                       \
  template std::uint32_t MaskedProtocolData::readUncounted<Reader>(Reader&); \
  template std::uint32_t MaskedProtocolData::write<Writer>(Writer&) const

TARN_MASKED_PROTOCOL_DATA_CODECS(CompactWireReader, CompactWireWriter);
TARN_MASKED_PROTOCOL_DATA_CODECS(BinaryWireReader, BinaryWireWriter);
TARN_MASKED_PROTOCOL_DATA_CODECS(SimpleJSONWireReader, SimpleJSONWireWriter);

#undef TARN_MASKED_PROTOCOL_DATA_CODECS

}  // namespace tarn::protocol
