// Reading fields and containers the same way from every protocol: the
// binary protocols give each field its id and wire type and each container
// its size, while SimpleJSON gives a field by name (looked up in the
// record's name table) and a container without a size (read up to its
// closing bracket).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <tarn/protocol/Protocol.h>

namespace tarn {

class SimpleJSONWireReader;

namespace detail {

// Whether the reader names fields instead of numbering them and sends no
// container sizes.
template <class Reader>
inline constexpr bool kReadsNamedFields = std::is_same_v<Reader, SimpleJSONWireReader>;

// The next field header; from a naming reader the name is looked up with
// Traits::translateFieldName, which leaves an unknown name with a type that
// matches nothing, so the caller skips its value.
template <class Traits, class Reader>
void readFieldHeader(Reader& in, std::string& name, protocol::FieldTypeCode& type, std::int16_t& id) {
  in.readFieldBegin(name, type, id);
  if constexpr (kReadsNamedFields<Reader>) {
    if (type != protocol::FieldTypeCode::Stop) Traits::translateFieldName(std::string_view(name), id, type);
  }
}

}  // namespace detail
}  // namespace tarn
