// The codecs of masked protocol data, for any protocol reader and writer.
// The Compact, Binary and SimpleJSON instances are compiled into the library.
#pragma once

#include <tarn/idl/MaskedProtocolData.h>
#include <tarn/idl/ProtocolMask-inl.h>
#include <tarn/idl/detail/ProtocolValue-inl.h>
#include <tarn/op/ContainerCodec.h>
#include <tarn/protocol/NamedFields.h>

namespace tarn::protocol {

// Reads and writes MaskedProtocolData as a struct of four fields, handing the protocol, the mask
// and each list element to that type's own codec and the list framing to the shared container
// helpers. Reading fills the object without clearing it first, so a field missing from the input
// keeps its earlier value and flag. Both directions return a 32-bit byte count: the cursor
// distance when reading, the sum of the writer's results when writing.
template <class Reader>
std::uint32_t MaskedProtocolData::readUncounted(Reader& in) {
  const std::size_t start = in.cursor().getCurrentPosition();
  auto readItem = [](Reader& r, auto& item) { item.readUncounted(r); };
  std::string name;
  in.readStructBegin(name);
  for (;;) {
    FieldTypeCode type;
    std::int16_t id;
    tarn::detail::readFieldHeader<tarn::detail::RpcStructTraits<MaskedProtocolData>>(in, name, type, id);
    if (type == FieldTypeCode::Stop) break;
    if (id == 1 && type == FieldTypeCode::Struct) {
      protocol.readUncounted(in);
      __isset.protocol = true;
    } else if (id == 2 && type == FieldTypeCode::Struct) {
      data.readUncounted(in);
      __isset.data = true;
    } else if (id == 3 && type == FieldTypeCode::List) {
      op::detail::decodeList(in, values, FieldTypeCode::Struct, readItem);
      __isset.values = true;
    } else if (id == 4 && type == FieldTypeCode::List) {
      op::detail::decodeList(in, keys, FieldTypeCode::Struct, readItem);
      __isset.keys = true;
    } else {
      // Also reached by a known id with an unexpected type, such as id 3 arriving as a map;
      // skipping the value leaves the cursor where the next field can be read.
      skip(in, type, 0);
    }
    in.readFieldEnd();
  }
  in.readStructEnd();
  return std::uint32_t(in.cursor().getCurrentPosition() - start);
}

template <class Writer>
std::uint32_t MaskedProtocolData::write(Writer& out) const {
  auto writeItem = [](Writer& w, const auto& item) { return item.write(w); };
  // The __isset flags are not consulted: all four fields go out, even when both lists are empty.
  std::uint32_t n = out.writeStructBegin("MaskedProtocolData");
  n += out.writeFieldBegin("protocol", FieldTypeCode::Struct, 1);
  n += protocol.write(out);
  n += out.writeFieldEnd();
  n += out.writeFieldBegin("data", FieldTypeCode::Struct, 2);
  n += data.write(out);
  n += out.writeFieldEnd();
  n += out.writeFieldBegin("values", FieldTypeCode::List, 3);
  n += op::detail::ListEncode(out, values, FieldTypeCode::Struct, writeItem);
  n += out.writeFieldEnd();
  n += out.writeFieldBegin("keys", FieldTypeCode::List, 4);
  n += op::detail::ListEncode(out, keys, FieldTypeCode::Struct, writeItem);
  n += out.writeFieldEnd();
  n += out.writeFieldStop();
  return n + out.writeStructEnd();
}

}  // namespace tarn::protocol
