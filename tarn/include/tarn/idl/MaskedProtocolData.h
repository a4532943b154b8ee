// Masked protocol data: a mask tree (MaskedData) with the protocol its
// encoded pieces use, the pieces themselves (`values`) and the map keys
// they are filed under (`keys`, as dynamic values). Carried, compared and
// serialized as data; nothing here builds or applies a mask.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tarn/GeneratedSupport.h>
#include <tarn/idl/ProtocolMask.h>
#include <tarn/idl/detail/ProtocolValue.h>
#include <tarn/type/Protocol.h>

namespace tarn::protocol {
class MaskedProtocolData;
}

namespace tarn::detail {
// The member names of the SimpleJSON form (see RpcStructTraits of Value).
template <>
struct RpcStructTraits<protocol::MaskedProtocolData> {
  static void translateFieldName(std::string_view name, std::int16_t& id, protocol::FieldTypeCode& type);
};
}  // namespace tarn::detail

namespace tarn::protocol {

class MaskedProtocolData {
 public:
  MaskedProtocolData() = default;
  MaskedProtocolData(AllFieldsConstructor, type::Protocol protocol_, MaskedData data_,
                     std::vector<EncodedValue> values_, std::vector<detail::ValueWrapper> keys_)
      : protocol(std::move(protocol_)),
        data(std::move(data_)),
        values(std::move(values_)),
        keys(std::move(keys_)) {
    __isset = {true, true, true, true};
  }
  MaskedProtocolData(const MaskedProtocolData&) = default;
  MaskedProtocolData(MaskedProtocolData&&) noexcept = default;
  MaskedProtocolData& operator=(const MaskedProtocolData& other) {
    MaskedProtocolData tmp(other);
    swap(tmp);
    return *this;
  }
  MaskedProtocolData& operator=(MaskedProtocolData&&) noexcept = default;

  type::Protocol protocol;
  MaskedData data;
  std::vector<EncodedValue> values;
  std::vector<detail::ValueWrapper> keys;
  struct {
    bool protocol = false;
    bool data = false;
    bool values = false;
    bool keys = false;
  } __isset;

  const MaskedData& get_data() const& noexcept { return data; }
  MaskedData get_data() && noexcept { return std::move(data); }
  const std::vector<EncodedValue>& get_values() const& noexcept { return values; }
  std::vector<EncodedValue> get_values() && noexcept { return std::move(values); }
  const std::vector<detail::ValueWrapper>& get_keys() const& noexcept { return keys; }
  std::vector<detail::ValueWrapper> get_keys() && noexcept { return std::move(keys); }

  void __tarngen_clear() noexcept {
    protocol.toRecord().__tarngen_clear();
    data.__tarngen_clear();
    values.clear();
    keys.clear();
    __isset = {};
  }
  static constexpr bool __tarngen_is_empty() noexcept { return false; }
  void swap(MaskedProtocolData& other) noexcept {
    std::swap(protocol, other.protocol);
    data.swap(other.data);
    values.swap(other.values);
    keys.swap(other.keys);
    std::swap(__isset, other.__isset);
  }

  // Field by field in id order; the isset flags play no part.
  friend bool operator==(const MaskedProtocolData& a, const MaskedProtocolData& b);
  friend bool operator<(const MaskedProtocolData& a, const MaskedProtocolData& b);

  template <class Reader>
  std::uint32_t readUncounted(Reader& in);
  template <class Writer>
  std::uint32_t write(Writer& out) const;
  // The protocol writer's own estimates for what write emits; the ZC form
  // counts binaries as the zero-copy estimate does.
  template <class Writer>
  std::uint32_t serializedSize(const Writer& out) const {
    return sizeOf<false>(out);
  }
  template <class Writer>
  std::uint32_t serializedSizeZC(const Writer& out) const {
    return sizeOf<true>(out);
  }

  static const char* __tarngen_get_class_name() noexcept { return "MaskedProtocolData"; }
  static std::string_view __tarngen_get_field_name(std::int16_t ordinal) noexcept {
    constexpr std::string_view kNames[] = {"", "protocol", "data", "values", "keys"};
    return ordinal >= 0 && ordinal < 5 ? kNames[ordinal] : std::string_view();
  }

 private:
  template <bool ZC, class Writer>
  std::uint32_t sizeOf(const Writer& out) const {
    using tarn::detail::fieldHeaderSize;
    // The list elements are structs: each counts its separator too.
    constexpr std::uint32_t kSeparator = tarn::detail::nestedSeparatorSize<Writer>();
    std::uint64_t n = tarn::detail::structFramingSize<Writer>() + fieldHeaderSize<Writer>("protocol") +
                      protocol.toRecord().template serializedSize<Writer>() + fieldHeaderSize<Writer>("data") +
                      data.serializedSize(out) + fieldHeaderSize<Writer>("values") + out.serializedSizeListBegin() +
                      fieldHeaderSize<Writer>("keys") + out.serializedSizeListBegin();
    for (const auto& v : values) n += (ZC ? v.serializedSizeZC(out) : v.serializedSize(out)) + kSeparator;
    for (const auto& k : keys) n += (ZC ? k.serializedSizeZC(out) : k.serializedSize(out)) + kSeparator;
    if (values.size() > 0x7fffffffu) RpcProtocolError::throwExceededSizeLimit(values.size(), 0x7fffffffu);
    if (keys.size() > 0x7fffffffu) RpcProtocolError::throwExceededSizeLimit(keys.size(), 0x7fffffffu);
    if (n > 0xFFFFFFFFu) RpcProtocolError::throwExceededSizeLimit(n, 0xFFFFFFFFu);
    return std::uint32_t(n);
  }
};

}  // namespace tarn::protocol
