// The codecs of the protocol value model, for any protocol reader and
// writer. The Compact, Binary and SimpleJSON instances are compiled into
// the library; include this to instantiate them for another protocol.
#pragma once

#include <algorithm>
#include <limits>
#include <memory>

#include <tarn/GeneratedSupport.h>
#include <tarn/idl/detail/ProtocolValue.h>
#include <tarn/op/ContainerCodec.h>
#include <tarn/protocol/NamedFields.h>
#include <tarn/protocol/Protocol.h>

namespace tarn::protocol::detail::value_codec {

using protocol::FieldTypeCode;

// The wire type each alternative travels as; Stop for ids that are not one.
constexpr FieldTypeCode wireTypeOf(std::int16_t id) noexcept {
  // Strings and binaries share one wire type, so the id alone tells 8 from 9. Ids 10, 12 and 13
  // fall to Stop along with every other unlisted id. Value::readUncounted relies on that: it has
  // already handled a real Stop, so an unknown id can never equal the type it read and goes to the
  // skip branch.
  switch (id) {
    case 1: return FieldTypeCode::Bool;
    case 2: return FieldTypeCode::Byte;
    case 3: return FieldTypeCode::I16;
    case 4: return FieldTypeCode::I32;
    case 5: return FieldTypeCode::I64;
    case 6: return FieldTypeCode::Float;
    case 7: return FieldTypeCode::Double;
    case 8:
    case 9: return FieldTypeCode::String;
    case 11: return FieldTypeCode::Struct;
    case 14: return FieldTypeCode::List;
    case 15: return FieldTypeCode::Set;
    case 16: return FieldTypeCode::Map;
    default: return FieldTypeCode::Stop;
  }
}

// Narrows a container size to the 32-bit count the writers take. The limit is the largest signed
// 32-bit number: 2147483647 elements pass, 2147483648 raise the size-limit error instead of being
// cut down to a wrong count.
inline std::uint32_t checkedSize(std::size_t n) {
  constexpr std::size_t kMax = std::size_t(std::numeric_limits<std::int32_t>::max());
  if (n > kMax) RpcProtocolError::throwExceededSizeLimit(n, kMax);
  return std::uint32_t(n);
}

// Gives the container decoders a plain function to call for each element, key or mapped value.
// This is where reading recurses: a list inside a list comes back through here to
// Value::readUncounted.
template <class Reader>
void readValue(Reader& in, ValueWrapper& out) {
  out.readUncounted(in);
}

// The containers go through the shared list, set and map decoders: a body
// of other wire types is skipped and reads as empty, a count is trusted
// only as far as the input can hold it, and a repeated set element or map
// key keeps its first occurrence (its last in SimpleJSON).
template <class Reader>
std::unique_ptr<ValueList> readList(Reader& in) {
  auto list = std::make_unique<ValueList>();
  // Elements are expected as structs because each one is a complete Value with its own field
  // header and stop. writeList announces the same element type; the two must change together, or
  // written lists would read back as empty.
  op::detail::decodeList(in, *list, FieldTypeCode::Struct, readValue<Reader>);
  return list;
}

template <class Reader>
std::unique_ptr<ValueSet> readSet(Reader& in) {
  auto set = std::make_unique<ValueSet>();
  op::detail::decodeSet(in, *set, FieldTypeCode::Struct, readValue<Reader>);
  return set;
}

template <class Reader>
std::unique_ptr<ValueMap> readMap(Reader& in) {
  auto map = std::make_unique<ValueMap>();
  op::detail::decodeMap(in, *map, FieldTypeCode::Struct, FieldTypeCode::Struct, readValue<Reader>,
                        readValue<Reader>);
  return map;
}

// Reads an object's members: a map from 16-bit member ids to values. The key and value types match
// what Object::write puts in the map header.
template <class Reader>
std::unique_ptr<MemberMap> readMembers(Reader& in) {
  auto members = std::make_unique<MemberMap>();
  op::detail::decodeMap(
      in, *members, FieldTypeCode::I16, FieldTypeCode::Struct, [](Reader& r, std::int16_t& id) { r.readI16(id); },
      readValue<Reader>);
  return members;
}

template <class Writer>
std::uint32_t writeList(Writer& out, const ValueList& list) {
  // The size is checked while the arguments are evaluated, so an oversized list fails before its
  // header is written.
  std::uint32_t n = out.writeListBegin(FieldTypeCode::Struct, checkedSize(list.size()));
  for (const auto& e : list) n += e.write(out);
  return n + out.writeListEnd();
}

template <class Writer>
std::uint32_t writeSet(Writer& out, const ValueSet& set) {
  std::uint32_t n = out.writeSetBegin(FieldTypeCode::Struct, checkedSize(set.size()));
  // The entry array, oldest first: a set read and written back keeps its order.
  const ValueWrapper* entries = set.table().values();
  for (std::size_t i = 0; i < set.size(); ++i) n += entries[i].write(out);
  return n + out.writeSetEnd();
}

template <class Writer>
std::uint32_t writeMap(Writer& out, const ValueMap& map) {
  std::uint32_t n = out.writeMapBegin(FieldTypeCode::Struct, FieldTypeCode::Struct, checkedSize(map.size()));
  for (const auto& [k, v] : map) {
    n += k.write(out);
    n += v.write(out);
  }
  return n + out.writeMapEnd();
}

// Size estimates follow exactly what the writers above emit. A value that
// is an element, key or mapped value of a container, or an object's member,
// also counts the separator a text protocol writes in front of it, and an
// object's member id its quotes.
template <bool ZC, class Writer>
std::uint64_t sizeOf(const Writer& out, const detail::Value& v);

// For values nested in a container or an object. A value that stands alone goes to sizeOf directly
// and has no separator to count.
template <bool ZC, class Writer>
std::uint64_t elementSizeOf(const Writer& out, const detail::Value& v) {
  return sizeOf<ZC>(out, v) + tarn::detail::nestedSeparatorSize<Writer>();
}

template <bool ZC, class Writer>
std::uint64_t sizeOfObject(const Writer& out, const detail::Object& o) {
  using tarn::detail::fieldHeaderSize;
  const auto& members = o.get_members();
  // Both fields are counted unconditionally, because Object::write emits both even when the type
  // is an empty string or there are no members.
  std::uint64_t n = tarn::detail::structFramingSize<Writer>() + fieldHeaderSize<Writer>("type") +
                    out.serializedSizeString(o.type) + fieldHeaderSize<Writer>("members") +
                    out.serializedSizeMapBegin();
  // Called for its check alone, with the result dropped: the estimate then fails on the same
  // member counts that the writer would refuse.
  checkedSize(members.size());
  for (const auto& [id, v] : members)
    n += out.serializedSizeI16() + tarn::detail::keyQuotesSize<Writer>() + elementSizeOf<ZC>(out, v);
  return n;
}

// Adds up one value, recursing through elementSizeOf and sizeOfObject for nested ones. The sum is
// kept in 64 bits all the way down, and the range check happens once, in checkedEstimate, on the
// total.
template <bool ZC, class Writer>
std::uint64_t sizeOf(const Writer& out, const detail::Value& v) {
  using V = detail::Value;
  std::uint64_t n = tarn::detail::structFramingSize<Writer>();
  // An empty value is a struct with no field, so the framing is its whole size.
  if (v.getType() == V::__EMPTY__) return n;
  const auto id = std::int16_t(v.getType());
  // The name lookup takes a position, not an id, so the gaps in the ids are closed up: 1 to 9 stay
  // as they are, 11 becomes 10, and 14, 15 and 16 become 11, 12 and 13. A new alternative needs
  // this mapping, the one in Value::write and wireTypeOf to agree.
  n += tarn::detail::fieldHeaderSize<Writer>(V::__tarngen_get_field_name(id <= 9 ? id : id == 11 ? 10 : id - 3));
  switch (v.getType()) {
    case V::boolValue: n += out.serializedSizeBool(); break;
    case V::byteValue: n += out.serializedSizeByte(); break;
    case V::i16Value: n += out.serializedSizeI16(); break;
    case V::i32Value: n += out.serializedSizeI32(); break;
    case V::i64Value: n += out.serializedSizeI64(); break;
    case V::floatValue: n += out.serializedSizeFloat(); break;
    case V::doubleValue: n += out.serializedSizeDouble(); break;
    case V::stringValue: n += out.serializedSizeString(v.get_stringValue()); break;
    case V::binaryValue:
      // The one place where the two kinds of estimate differ. ZC is passed down through every
      // nested call so that a binary deep inside a container is counted the same way as one at the
      // top.
      n += ZC ? out.serializedSizeZCBinary(v.get_binaryValue()) : out.serializedSizeBinary(v.get_binaryValue());
      break;
    case V::objectValue: n += sizeOfObject<ZC>(out, v.get_objectValue()); break;
    case V::listValue: {
      const auto& list = v.get_listValue();
      n += out.serializedSizeListBegin();
      checkedSize(list.size());
      for (const auto& e : list) n += elementSizeOf<ZC>(out, e);
      break;
    }
    case V::setValue: {
      const auto& set = v.get_setValue();
      n += out.serializedSizeListBegin();
      checkedSize(set.size());
      for (const auto& e : set) n += elementSizeOf<ZC>(out, e);
      break;
    }
    case V::mapValue: {
      const auto& map = v.get_mapValue();
      n += out.serializedSizeMapBegin();
      checkedSize(map.size());
      for (const auto& [key, mapped] : map) n += elementSizeOf<ZC>(out, key) + elementSizeOf<ZC>(out, mapped);
      break;
    }
    default: break;
  }
  return n;
}

// The estimate as the unsigned 32-bit count the callers get; one that does
// not fit is the size-limit error.
inline std::uint32_t checkedEstimate(std::uint64_t n) {
  // 4294967295 is returned as it is; 4294967296 would wrap to 0 in the cast, so it raises the
  // error instead.
  if (n > 0xFFFFFFFFu) RpcProtocolError::throwExceededSizeLimit(n, 0xFFFFFFFFu);
  return std::uint32_t(n);
}

}  // namespace tarn::protocol::detail::value_codec

namespace tarn::protocol::detail::detail {

// Reads one union: a struct holding at most one field. The result is the distance the input cursor
// moved, from before the struct begin to after its end.
template <class Reader>
std::uint32_t Value::readUncounted(Reader& in) {
  using namespace value_codec;
  const std::size_t start = in.cursor().getCurrentPosition();
  std::string name;
  FieldTypeCode type;
  std::int16_t id;
  in.readStructBegin(name);
  tarn::detail::readFieldHeader<tarn::detail::RpcStructTraits<Value>>(in, name, type, id);
  // No field at all means the empty value, so whatever this object held is dropped.
  if (type == FieldTypeCode::Stop) {
    __tarngen_clear();
    in.readStructEnd();
    return std::uint32_t(in.cursor().getCurrentPosition() - start);
  }
  // The id and the wire type must both fit. An i32Value field (id 4) that arrives as I64, for
  // example, is not converted but skipped.
  if (wireTypeOf(id) == type) {
    // The alternative is selected first; its payload goes in once read whole.
    switch (id) {
      case boolValue: {
        // If the read below throws, the union is left holding this alternative with its default,
        // not its former value. The other cases follow the same pattern.
        set_boolValue(false);
        bool v;
        in.readBool(v);
        set_boolValue(v);
        break;
      }
      case byteValue: {
        set_byteValue(0);
        std::int8_t v;
        in.readByte(v);
        set_byteValue(v);
        break;
      }
      case i16Value: {
        set_i16Value(0);
        std::int16_t v;
        in.readI16(v);
        set_i16Value(v);
        break;
      }
      case i32Value: {
        set_i32Value(0);
        std::int32_t v;
        in.readI32(v);
        set_i32Value(v);
        break;
      }
      case i64Value: {
        set_i64Value(0);
        std::int64_t v;
        in.readI64(v);
        set_i64Value(v);
        break;
      }
      case floatValue: {
        set_floatValue(0);
        float v;
        in.readFloat(v);
        set_floatValue(v);
        break;
      }
      case doubleValue: {
        set_doubleValue(0);
        double v;
        in.readDouble(v);
        set_doubleValue(v);
        break;
      }
      case stringValue: {
        set_stringValue({});
        std::string v;
        // Read as binary to match writeBinary in Value::write. Both ends must use the same call,
        // since a protocol may encode strings and binaries differently.
        in.readBinary(v);
        mutable_stringValue().swap(v);
        break;
      }
      case binaryValue: {
        set_binaryValue({});
        drosk::IoChunk v;
        in.readBinary(v);
        mutable_binaryValue() = std::move(v);
        break;
      }
      case objectValue: {
        // An empty object stands in while the real one is read into a separate v, so a failure
        // halfway never exposes a partly filled object. The three container cases below do
        // likewise.
        set_objectValue(std::make_unique<ObjectWrapper>());
        auto v = std::make_unique<ObjectWrapper>();
        v->readUncounted(in);
        set_objectValue(std::move(v));
        break;
      }
      case listValue:
        set_listValue(std::make_unique<ValueList>());
        set_listValue(readList(in));
        break;
      case setValue:
        set_setValue(std::make_unique<ValueSet>());
        set_setValue(readSet(in));
        break;
      case mapValue:
        set_mapValue(std::make_unique<ValueMap>());
        set_mapValue(readMap(in));
        break;
      default: break;
    }
  } else {
    // The field is consumed without touching the union, which keeps what it held before the call.
    skip(in, type, 0);
  }
  in.readFieldEnd();
  tarn::detail::readFieldHeader<tarn::detail::RpcStructTraits<Value>>(in, name, type, id);
  // A second field is an error whatever its id. With an i32Value followed by a boolValue, the
  // i32Value is already stored when this throws.
  if (type != FieldTypeCode::Stop) RpcProtocolError::throwUnionMissingStop();
  in.readStructEnd();
  return std::uint32_t(in.cursor().getCurrentPosition() - start);
}

template <class Writer>
std::uint32_t Value::write(Writer& out) const {
  using namespace value_codec;
  std::uint32_t n = out.writeStructBegin("Value");
  if (type_ != __EMPTY__) {
    const std::int16_t id = std::int16_t(type_);
    // Same id-to-position mapping as in sizeOf; mapValue, id 16, is looked up at 13.
    n += out.writeFieldBegin(__tarngen_get_field_name(id <= 9 ? id : id == 11 ? 10 : id - 3).data(),
                             wireTypeOf(id), id);
    switch (type_) {
      case boolValue: n += out.writeBool(u_.b); break;
      case byteValue: n += out.writeByte(u_.i8); break;
      case i16Value: n += out.writeI16(u_.i16); break;
      case i32Value: n += out.writeI32(u_.i32); break;
      case i64Value: n += out.writeI64(u_.i64); break;
      case floatValue: n += out.writeFloat(u_.f); break;
      case doubleValue: n += out.writeDouble(u_.d); break;
      case stringValue: n += out.writeBinary(std::string_view(get_stringValue())); break;
      case binaryValue: n += out.writeBinary(get_binaryValue()); break;
      case objectValue: n += get_objectValue().write(out); break;
      case listValue: n += writeList(out, get_listValue()); break;
      case setValue: n += writeSet(out, get_setValue()); break;
      case mapValue: n += writeMap(out, get_mapValue()); break;
      default: break;
    }
    n += out.writeFieldEnd();
  }
  // Written for the empty value too, where it is the only thing between struct begin and end;
  // readUncounted turns that back into an empty value.
  n += out.writeFieldStop();
  return n + out.writeStructEnd();
}

template <class Writer>
std::uint32_t Value::serializedSize(const Writer& out) const {
  return value_codec::checkedEstimate(value_codec::sizeOf<false>(out, *this));
}
template <class Writer>
std::uint32_t Value::serializedSizeZC(const Writer& out) const {
  return value_codec::checkedEstimate(value_codec::sizeOf<true>(out, *this));
}

// Takes the fields in any order until Stop. Nothing is reset first, so a field missing from the
// input leaves the member as it was.
template <class Reader>
std::uint32_t Object::readUncounted(Reader& in) {
  using namespace value_codec;
  const std::size_t start = in.cursor().getCurrentPosition();
  std::string name;
  in.readStructBegin(name);
  for (;;) {
    FieldTypeCode fieldType;
    std::int16_t id;
    tarn::detail::readFieldHeader<tarn::detail::RpcStructTraits<Object>>(in, name, fieldType, id);
    if (fieldType == FieldTypeCode::Stop) break;
    if (id == 1 && fieldType == FieldTypeCode::String) {
      in.readString(this->type);
      __isset.type = true;
    } else if (id == 2 && fieldType == FieldTypeCode::Map) {
      // The new map is complete before it is assigned: a failure inside it leaves the old members
      // in place, and a repeated field replaces the earlier map instead of merging with it.
      members = readMembers(in);
    } else {
      // Reached for unknown ids and also for ids 1 and 2 with an unexpected wire type.
      skip(in, fieldType, 0);
    }
    in.readFieldEnd();
  }
  in.readStructEnd();
  return std::uint32_t(in.cursor().getCurrentPosition() - start);
}

// Writes both fields without looking at __isset. Field ids and types here must stay in step with
// the tests in readUncounted, and the names with those counted in sizeOfObject.
template <class Writer>
std::uint32_t Object::write(Writer& out) const {
  using namespace value_codec;
  const auto& m = get_members();
  std::uint32_t n = out.writeStructBegin("Object");
  n += out.writeFieldBegin("type", FieldTypeCode::String, 1);
  n += out.writeString(type);
  n += out.writeFieldEnd();
  n += out.writeFieldBegin("members", FieldTypeCode::Map, 2);
  n += out.writeMapBegin(FieldTypeCode::I16, FieldTypeCode::Struct, checkedSize(m.size()));
  for (const auto& [id, v] : m) {
    n += out.writeI16(id);
    n += v.write(out);
  }
  n += out.writeMapEnd();
  n += out.writeFieldEnd();
  n += out.writeFieldStop();
  return n + out.writeStructEnd();
}

template <class Writer>
std::uint32_t Object::serializedSize(const Writer& out) const {
  return value_codec::checkedEstimate(value_codec::sizeOfObject<false>(out, *this));
}
template <class Writer>
std::uint32_t Object::serializedSizeZC(const Writer& out) const {
  return value_codec::checkedEstimate(value_codec::sizeOfObject<true>(out, *this));
}

}  // namespace tarn::protocol::detail::detail
