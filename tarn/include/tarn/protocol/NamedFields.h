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

// Size estimates the same way for every writer: a text protocol's field
// header depends on the name, and its struct framing and separators are
// not a stop marker.
//
// The bound of one field header.
template <class Writer>
constexpr std::uint32_t fieldHeaderSize(std::string_view name) {
  if constexpr (requires { Writer::serializedFieldSize(name); })
    return Writer::serializedFieldSize(name);
  else
    return Writer::serializedFieldSize();
}
// The bound of a struct's own framing (stop marker, braces).
template <class Writer>
constexpr std::uint32_t structFramingSize() {
  if constexpr (requires { Writer::serializedSizeStructFraming(); })
    return Writer::serializedSizeStructFraming();
  else
    return Writer::serializedSizeStop();
}
// What a struct or container that is an element, key or mapped value of a
// container writes in front of itself (a text protocol's separator); a
// field's value has it inside its header's bound.
template <class Writer>
constexpr std::uint32_t nestedSeparatorSize() {
  if constexpr (requires { Writer::serializedSizeNestedSeparator(); })
    return Writer::serializedSizeNestedSeparator();
  else
    return 0;
}
// What a number or boolean that is a map key adds (a text protocol's
// quotes).
template <class Writer>
constexpr std::uint32_t keyQuotesSize() {
  if constexpr (requires { Writer::serializedSizeKeyQuotes(); })
    return Writer::serializedSizeKeyQuotes();
  else
    return 0;
}
// A sum of estimates as the unsigned 32-bit count the callers get; one that
// does not fit is the size-limit error, never a wrapped (too small) bound.
inline std::uint32_t checkedSizeEstimate(std::uint64_t n) {
  if (n > 0xFFFFFFFFu) protocol::RpcProtocolError::throwExceededSizeLimit(n, 0xFFFFFFFFu);
  return std::uint32_t(n);
}

}  // namespace detail
}  // namespace tarn
