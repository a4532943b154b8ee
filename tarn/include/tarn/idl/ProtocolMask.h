// Masked protocol data: which parts of a value are present (a mask tree)
// and the encoded pieces themselves.
//
// A `MaskedData` position is empty, a whole value named by a value
// identifier (`full`), a structure given field by field (`fields`) or a map
// given entry by entry, each entry named by a value identifier (`values`).
// An `EncodedValue` is one value already serialized, with its wire type.
// The maps keep their entries in insertion order and are written oldest
// first, so a mask read and written back keeps its order.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <string_view>

#include <drosk/container/Chunked.h>
#include <drosk/io/IoChunk.h>

#include <tarn/detail/Enum.h>
#include <tarn/protocol/Protocol.h>
#include <tarn/type/Ids.h>

namespace tarn::protocol {

class MaskedData;

using FieldMaskMap = drosk::ChunkedVectorMap<type::FieldId, MaskedData>;
using ValueMaskMap = drosk::ChunkedVectorMap<type::ValueId, MaskedData>;

class MaskedData {
 public:
  enum Type : std::int32_t { __EMPTY__ = 0, full = 1, fields = 2, values = 3 };

  MaskedData() noexcept { u_.full = type::ValueId{}; }
  MaskedData(const MaskedData& other);
  MaskedData(MaskedData&& other) noexcept;
  MaskedData& operator=(const MaskedData& other);
  MaskedData& operator=(MaskedData&& other) noexcept;
  ~MaskedData() { __tarngen_destruct(); }

  Type getType() const noexcept { return type_; }

  MaskedData& set_full(type::ValueId id) noexcept;
  MaskedData& set_fields(const FieldMaskMap& m);
  MaskedData& set_fields(FieldMaskMap&& m);
  MaskedData& set_fields(std::unique_ptr<FieldMaskMap> m) noexcept;
  MaskedData& set_values(const ValueMaskMap& m);
  MaskedData& set_values(ValueMaskMap&& m);
  MaskedData& set_values(std::unique_ptr<ValueMaskMap> m) noexcept;

  type::ValueId get_full() const;
  const FieldMaskMap& get_fields() const;
  const ValueMaskMap& get_values() const;
  FieldMaskMap& mutable_fields();
  ValueMaskMap& mutable_values();

  void __tarngen_destruct() noexcept;
  void __tarngen_clear() noexcept {
    __tarngen_destruct();
    type_ = __EMPTY__;
  }
  bool __tarngen_is_empty() const noexcept { return type_ == __EMPTY__; }
  void swap(MaskedData& other) noexcept {
    MaskedData tmp(std::move(other));
    other = std::move(*this);
    *this = std::move(tmp);
  }

  friend bool operator==(const MaskedData& a, const MaskedData& b);
  friend bool operator<(const MaskedData& a, const MaskedData& b) { return compare(a, b) < 0; }
  static std::strong_ordering compare(const MaskedData& a, const MaskedData& b);

  template <class Reader>
  std::uint32_t readUncounted(Reader& in);
  template <class Writer>
  std::uint32_t write(Writer& out) const;
  template <class Writer>
  std::uint32_t serializedSize(const Writer& out) const;
  template <class Writer>
  std::uint32_t serializedSizeZC(const Writer& out) const {
    return serializedSize(out);
  }

  static const char* __tarngen_get_class_name() noexcept { return "MaskedData"; }
  static std::string_view __tarngen_get_field_name(std::int16_t ordinal) noexcept;

 private:
  union Payload {
    type::ValueId full;
    FieldMaskMap* fields;
    ValueMaskMap* values;
  } u_;
  Type type_ = __EMPTY__;
};

class EncodedValue {
 public:
  EncodedValue() = default;
  EncodedValue(type::BaseType wireType, drosk::IoChunk data);
  EncodedValue(const EncodedValue& other) = default;
  EncodedValue(EncodedValue&& other) noexcept = default;
  EncodedValue& operator=(const EncodedValue& other) {
    EncodedValue tmp(other);
    swap(tmp);
    return *this;
  }
  EncodedValue& operator=(EncodedValue&& other) noexcept = default;

  type::BaseType wireType{};
  drosk::IoChunk data;
  struct {
    bool wireType = false;
    bool data = false;
  } __isset;

  void __tarngen_clear() noexcept;
  static constexpr bool __tarngen_is_empty() noexcept { return false; }
  void swap(EncodedValue& other) noexcept {
    std::swap(wireType, other.wireType);
    std::swap(data, other.data);
    std::swap(__isset, other.__isset);
  }

  friend bool operator==(const EncodedValue& a, const EncodedValue& b);
  friend bool operator<(const EncodedValue& a, const EncodedValue& b) { return compare(a, b) < 0; }
  static std::strong_ordering compare(const EncodedValue& a, const EncodedValue& b);

  template <class Reader>
  std::uint32_t readUncounted(Reader& in);
  template <class Writer>
  std::uint32_t write(Writer& out) const;
  template <class Writer>
  std::uint32_t serializedSize(const Writer& out) const;
  template <class Writer>
  std::uint32_t serializedSizeZC(const Writer& out) const;

  static const char* __tarngen_get_class_name() noexcept { return "EncodedValue"; }
  static std::string_view __tarngen_get_field_name(std::int16_t ordinal) noexcept;
};

}  // namespace tarn::protocol

namespace tarn {
namespace detail {
template <class T>
struct RpcStructTraits;

// The field names SimpleJSON readers meet (see RpcStructTraits of Value).
template <>
struct RpcStructTraits<protocol::MaskedData> {
  static void translateFieldName(std::string_view name, std::int16_t& id, protocol::FieldTypeCode& type);
};
template <>
struct RpcStructTraits<protocol::EncodedValue> {
  static void translateFieldName(std::string_view name, std::int16_t& id, protocol::FieldTypeCode& type);
};
}  // namespace detail

template <>
struct RpcEnumTraits<protocol::MaskedData::Type> {
  using Type = protocol::MaskedData::Type;
  static bool findName(Type v, std::string_view* out) noexcept;
  static bool findValue(std::string_view name, Type* out) noexcept;
};
}  // namespace tarn
