// The codecs of masked protocol data, for any protocol reader and writer.
// The Compact, Binary and SimpleJSON instances are compiled into the
// library.
#pragma once

#include <algorithm>
#include <limits>
#include <string>

#include <tarn/GeneratedSupport.h>
#include <tarn/idl/ProtocolMask.h>
#include <tarn/op/ContainerCodec.h>
#include <tarn/protocol/NamedFields.h>
#include <tarn/protocol/Protocol.h>

namespace tarn::protocol::mask_codec {

// Encodes, decodes and sizes the mask tree and the encoded pieces that go with it. MaskedData is a
// union whose map arms hold further MaskedData, so its methods recurse through the entries until
// they meet a full arm, an empty map or an empty union. EncodedValue is a flat struct of a wire
// type and a byte chain. The size methods count the same fields that write emits, so a change to
// one needs the same change in the other. Map counts above 2147483647 throw instead of being
// truncated.
inline std::uint32_t checkedSize(std::size_t n) {
  constexpr std::size_t kMax = std::size_t(std::numeric_limits<std::int32_t>::max());
  if (n > kMax) RpcProtocolError::throwExceededSizeLimit(n, kMax);
  return std::uint32_t(n);
}

// The estimate as the unsigned 32-bit count the callers get; one that does
// not fit is the size-limit error.
inline std::uint32_t checkedEstimate(std::uint64_t n) {
  if (n > 0xFFFFFFFFu) RpcProtocolError::throwExceededSizeLimit(n, 0xFFFFFFFFu);
  return std::uint32_t(n);
}

// An encoded value's framing, both field headers and its wire type.
template <class Writer>
std::uint32_t fixedEncodedValueSize(const Writer& out) {
  using tarn::detail::fieldHeaderSize;
  return tarn::detail::structFramingSize<Writer>() + fieldHeaderSize<Writer>("wireType") + out.serializedSizeI32() +
         fieldHeaderSize<Writer>("data");
}
// The encoded bytes: the writer's chain estimate, except in a text
// protocol, where they are base64 text bounded like any binary held as
// bytes.
template <class Writer>
std::uint32_t encodedDataSize(const Writer& out, const drosk::IoChunk& data) {
  if constexpr (requires { Writer::serializedSizeBinaryBytes(std::size_t{}); })
    return Writer::serializedSizeBinaryBytes(data.computeChainDataLength());
  else
    return out.serializedSizeBinary(data);
}

template <class Reader, class Key>
void readKey(Reader& in, Key& key) {
  // The integer width follows the C++ key type, so it must agree with the keyType the caller gives
  // readMaskMap and writeMaskMap: I16 for FieldId, I64 for ValueId.
  if constexpr (std::is_same_v<Key, type::FieldId>) {
    std::int16_t v;
    in.readI16(v);
    key = type::FieldId(v);
  } else {
    std::int64_t v;
    in.readI64(v);
    key = type::ValueId(v);
  }
}

// Through the shared map decoder: see readMap of the value model.
template <class Reader, class Map>
std::unique_ptr<Map> readMaskMap(Reader& in, FieldTypeCode keyType) {
  // Decoding fills a separate map that the caller installs afterwards; if an entry throws, the
  // partial map is freed here and never reaches the union.
  auto map = std::make_unique<Map>();
  op::detail::decodeMap(
      in, *map, keyType, FieldTypeCode::Struct, [](Reader& r, typename Map::key_type& key) { readKey(r, key); },
      [](Reader& r, MaskedData& nested) { nested.readUncounted(r); });
  return map;
}

template <class Writer, class Map>
std::uint32_t writeMaskMap(Writer& out, const Map& map, FieldTypeCode keyType) {
  std::uint32_t n = out.writeMapBegin(keyType, FieldTypeCode::Struct, checkedSize(map.size()));
  // The entry array, oldest first.
  const auto* entries = map.table().values();
  // Indexing relies on the entries being packed at positions 0 to size - 1. It fixes the output
  // order, which serializedSize can ignore because it only adds the entries up.
  for (std::size_t i = 0; i < map.size(); ++i) {
    if constexpr (std::is_same_v<typename Map::key_type, type::FieldId>)
      n += out.writeI16(std::int16_t(entries[i].first));
    else
      n += out.writeI64(std::int64_t(entries[i].first));
    n += entries[i].second.write(out);
  }
  return n + out.writeMapEnd();
}

}  // namespace tarn::protocol::mask_codec

namespace tarn::protocol {

template <class Reader>
std::uint32_t MaskedData::readUncounted(Reader& in) {
  const std::size_t start = in.cursor().getCurrentPosition();
  std::string name;
  FieldTypeCode type;
  std::int16_t id;
  in.readStructBegin(name);
  tarn::detail::readFieldHeader<tarn::detail::RpcStructTraits<MaskedData>>(in, name, type, id);
  // A struct with no field is the empty union, so whatever the object held before is dropped.
  if (type == FieldTypeCode::Stop) {
    __tarngen_clear();
    in.readStructEnd();
    return std::uint32_t(in.cursor().getCurrentPosition() - start);
  }
  // The arm tags are compared with the wire id directly, so full, fields and values must stay
  // equal to the ids 1, 2 and 3 that write emits.
  if (id == full && type == FieldTypeCode::I64) {
    // The arm is switched to a default value before the payload is read. If the read throws, the
    // object is left with the new arm and that default, not with its old contents. The map arms do
    // the same with an empty map.
    set_full(type::ValueId{});
    std::int64_t v;
    in.readI64(v);
    set_full(type::ValueId(v));
  } else if (id == fields && type == FieldTypeCode::Map) {
    set_fields(std::make_unique<FieldMaskMap>());
    set_fields(mask_codec::readMaskMap<Reader, FieldMaskMap>(in, FieldTypeCode::I16));
  } else if (id == values && type == FieldTypeCode::Map) {
    set_values(std::make_unique<ValueMaskMap>());
    set_values(mask_codec::readMaskMap<Reader, ValueMaskMap>(in, FieldTypeCode::I64));
  } else {
    skip(in, type, 0);
  }
  in.readFieldEnd();
  tarn::detail::readFieldHeader<tarn::detail::RpcStructTraits<MaskedData>>(in, name, type, id);
  // A union carries at most one field, so after the first one, even a skipped one, the next header
  // has to be Stop.
  if (type != FieldTypeCode::Stop) RpcProtocolError::throwUnionMissingStop();
  in.readStructEnd();
  return std::uint32_t(in.cursor().getCurrentPosition() - start);
}

template <class Writer>
std::uint32_t MaskedData::write(Writer& out) const {
  std::uint32_t n = out.writeStructBegin("MaskedData");
  switch (type_) {
    case full:
      n += out.writeFieldBegin("full", FieldTypeCode::I64, 1);
      n += out.writeI64(std::int64_t(u_.full));
      n += out.writeFieldEnd();
      break;
    case fields:
      n += out.writeFieldBegin("fields", FieldTypeCode::Map, 2);
      n += mask_codec::writeMaskMap(out, get_fields(), FieldTypeCode::I16);
      n += out.writeFieldEnd();
      break;
    case values:
      n += out.writeFieldBegin("values", FieldTypeCode::Map, 3);
      n += mask_codec::writeMaskMap(out, get_values(), FieldTypeCode::I64);
      n += out.writeFieldEnd();
      break;
    // An empty union writes no field, only the struct framing and the stop, which readUncounted
    // turns back into a cleared mask.
    default: break;
  }
  n += out.writeFieldStop();
  return n + out.writeStructEnd();
}

template <class Writer>
std::uint32_t MaskedData::serializedSize(const Writer& out) const {
  using tarn::detail::fieldHeaderSize;
  // Per entry: the key with its quotes, the nested mask with the separator
  // in front of it.
  constexpr std::uint32_t kEntryExtra = tarn::detail::keyQuotesSize<Writer>() +
                                        tarn::detail::nestedSeparatorSize<Writer>();
  // The total is kept in 64 bits so that the final check sees the true sum. Two entries estimated
  // at 3000000000 bytes each pass 4294967295 and throw, where a 32-bit total would have wrapped to
  // about 1705032704.
  std::uint64_t n = tarn::detail::structFramingSize<Writer>();
  switch (type_) {
    case full: n += fieldHeaderSize<Writer>("full") + out.serializedSizeI64(); break;
    case fields:
      n += fieldHeaderSize<Writer>("fields") + out.serializedSizeMapBegin();
      for (const auto& [k, v] : get_fields()) n += out.serializedSizeI16() + v.serializedSize(out) + kEntryExtra;
      // Called only for its throw: a map that writeMaskMap would refuse for its count is refused
      // by the estimate too.
      mask_codec::checkedSize(get_fields().size());
      break;
    case values:
      n += fieldHeaderSize<Writer>("values") + out.serializedSizeMapBegin();
      for (const auto& [k, v] : get_values()) n += out.serializedSizeI64() + v.serializedSize(out) + kEntryExtra;
      mask_codec::checkedSize(get_values().size());
      break;
    default: break;
  }
  return mask_codec::checkedEstimate(n);
}

template <class Reader>
std::uint32_t EncodedValue::readUncounted(Reader& in) {
  const std::size_t start = in.cursor().getCurrentPosition();
  std::string name;
  in.readStructBegin(name);
  // Fields may come in either order and may repeat, the last one winning. A field that is absent
  // leaves its member and flag as they were.
  for (;;) {
    FieldTypeCode type;
    std::int16_t id;
    tarn::detail::readFieldHeader<tarn::detail::RpcStructTraits<EncodedValue>>(in, name, type, id);
    if (type == FieldTypeCode::Stop) break;
    if (id == 1 && type == FieldTypeCode::I32) {
      std::int32_t v;
      in.readI32(v);
      // For example, 65537 becomes 1 and 65535 becomes -1.
      wireType = type::BaseType(std::int16_t(std::uint16_t(std::uint32_t(v))));  // the low 16 bits
      __isset.wireType = true;
    } else if (id == 2 && type == FieldTypeCode::String) {
      // The bytes go into a local chain first, so a failed read leaves data unchanged.
      drosk::IoChunk chain;
      in.readBinary(chain);
      data = std::move(chain);
      __isset.data = true;
    } else {
      skip(in, type, 0);
    }
    in.readFieldEnd();
  }
  in.readStructEnd();
  return std::uint32_t(in.cursor().getCurrentPosition() - start);
}

template <class Writer>
std::uint32_t EncodedValue::write(Writer& out) const {
  // The length is checked before the struct is begun, so an oversized chain throws without leaving
  // a half-written EncodedValue in the output.
  const std::size_t length = data.computeChainDataLength();
  constexpr std::size_t kMax = std::size_t(std::numeric_limits<std::int32_t>::max());
  if (length > kMax) RpcProtocolError::throwExceededSizeLimit(length, kMax);
  std::uint32_t n = out.writeStructBegin("EncodedValue");
  n += out.writeFieldBegin("wireType", FieldTypeCode::I32, 1);
  n += out.writeI32(std::int32_t(wireType));
  n += out.writeFieldEnd();
  n += out.writeFieldBegin("data", FieldTypeCode::String, 2);
  n += out.writeBinary(data);
  n += out.writeFieldEnd();
  n += out.writeFieldStop();
  return n + out.writeStructEnd();
}

template <class Writer>
std::uint32_t EncodedValue::serializedSize(const Writer& out) const {
  // Widening the first term makes the addition 64-bit, so the sum cannot wrap before it is
  // checked.
  return tarn::detail::checkedSizeEstimate(std::uint64_t{mask_codec::fixedEncodedValueSize<Writer>(out)} +
                                           mask_codec::encodedDataSize(out, data));
}
template <class Writer>
std::uint32_t EncodedValue::serializedSizeZC(const Writer& out) const {
  // Only the data term differs from serializedSize: it comes from the writer's zero-copy estimate.
  return mask_codec::fixedEncodedValueSize<Writer>(out) + out.serializedSizeZCBinary(data);
}

}  // namespace tarn::protocol
