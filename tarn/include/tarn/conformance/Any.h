// The conformance layer's wire structures: a protocol (standard, or a
// custom name) and Any, a value described by its type's universal name or
// a prefix of its hash, its protocol and the encoded bytes.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <drosk/SsoString.h>
#include <drosk/io/IoChunk.h>

#include <tarn/conformance/AnyRegistry.h>
#include <tarn/op/Compare.h>
#include <tarn/protocol/Protocol.h>

namespace tarn::conformance {

namespace detail {
// Holds two wire structures with a shared shape: optional fields are kept as a value plus a flag,
// and the getters, comparisons and write() go by that flag. write() emits fields in ascending id
// order and ends with a stop mark; readUncounted() loops over fields until that mark and fills the
// object through the same setters or flags. Comparison goes field by field and stops at the first
// difference. The schema accessors and the specialisations at the end connect both types to an
// empty schema bundle.
template <class T>
struct OptionalField {
  T value{};
  bool set = false;
  // The pointer refers to storage inside this object, so it must not outlive it; a later assign()
  // changes what it points at. A field set to an empty string gives a non-null pointer, an unset
  // one gives null.
  const T* get() const noexcept { return set ? &value : nullptr; }
  void assign(T v) {
    value = std::move(v);
    set = true;
  }
  friend bool operator==(const OptionalField& a, const OptionalField& b) {
    return op::detail::optionalEqual(a.set, a.value, b.set, b.value);
  }
};

inline std::weak_ordering compareText(std::string_view a, std::string_view b) noexcept {
  return op::detail::compareBytes(a, b);
}
template <class T>
std::weak_ordering compareOptional(const OptionalField<T>& a, const OptionalField<T>& b) {
  // Anything convertible to string_view, here std::string and sso_string, is compared by bytes;
  // other types go to the default three-way comparison. The flags are passed along with the
  // values, so the helper can tell an unset field from one set to a default value.
  return op::detail::optionalCompare(a.set, a.value, b.set, b.value, [](const T& x, const T& y) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) return compareText(x, y);
    else return op::detail::DefaultCompareThreeWay(x, y);
  });
}
}  // namespace detail

// The protocol and any modules' schema accessors: they carry no schema bytes.
struct protocol_constants {
  static std::string_view _tarngen_schema_021bc595930e4ff5() noexcept { return {}; }
  static const std::vector<std::string_view>& _tarngen_schema_021bc595930e4ff5_includes() {
    return ::tarn::detail::empty_schema_bundle();
  }
  static const std::vector<std::string_view>& _tarngen_schema_021bc595930e4ff5_uris() {
    return ::tarn::detail::empty_schema_bundle();
  }
};
struct any_constants {
  static std::string_view _tarngen_schema_290e353728eeffd() noexcept { return {}; }
  static const std::vector<std::string_view>& _tarngen_schema_290e353728eeffd_includes() {
    return ::tarn::detail::empty_schema_bundle();
  }
  static const std::vector<std::string_view>& _tarngen_schema_290e353728eeffd_uris() {
    return ::tarn::detail::empty_schema_bundle();
  }
};

class ProtocolStruct {
 public:
  ProtocolStruct() = default;
  // Marks the custom name as set even when an empty string is passed, so get_custom() is then
  // non-null and write() emits field 2.
  ProtocolStruct(AllFieldsConstructor, StandardProtocol standard, std::string custom)
      : standard_(standard), standardSet_(true) {
    custom_.assign(std::move(custom));
  }

  StandardProtocol get_standard() const noexcept { return standard_; }
  void set_standard(StandardProtocol v) noexcept {
    standard_ = v;
    standardSet_ = true;
  }
  const std::string* get_custom() const noexcept { return custom_.get(); }
  void set_custom(std::string v) { custom_.assign(std::move(v)); }

  void __tarngen_clear() { *this = ProtocolStruct(); }
  // Agrees with write(), which emits the standard field for a default-constructed value too.
  bool __tarngen_is_empty() const noexcept { return false; }
  static constexpr std::string_view __tarngen_get_class_name() noexcept { return "ProtocolStruct"; }
  static constexpr std::string_view __tarngen_get_field_name(std::int16_t ordinal) noexcept {
    return ordinal == 1 ? "standard" : ordinal == 2 ? "custom" : "";
  }

  friend bool operator==(const ProtocolStruct& a, const ProtocolStruct& b) {
    return a.standard_ == b.standard_ && a.custom_ == b.custom_;
  }
  // The standard protocol decides first, as a signed 32-bit number, so negative values sort before
  // positive ones; the custom name is looked at only when those are equal.
  friend std::weak_ordering compareThreeWay(const ProtocolStruct& a, const ProtocolStruct& b) {
    if (auto r = op::detail::DefaultCompareThreeWay(std::int32_t(a.standard_), std::int32_t(b.standard_)); r != 0)
      return r;
    return detail::compareOptional(a.custom_, b.custom_);
  }
  friend bool operator<(const ProtocolStruct& a, const ProtocolStruct& b) { return compareThreeWay(a, b) < 0; }

  template <class Writer>
  std::uint32_t write(Writer& out) const {
    using protocol::FieldTypeCode;
    std::uint32_t n = out.writeStructBegin("ProtocolStruct");
    n += out.writeFieldBegin("standard", FieldTypeCode::I32, 1);
    n += out.writeI32(std::int32_t(standard_));
    n += out.writeFieldEnd();
    // Tests the flag, not the length: a custom name that is set but empty is still written, and a
    // reader gets it back as set.
    if (custom_.set) {
      n += out.writeFieldBegin("custom", FieldTypeCode::String, 2);
      n += out.writeString(custom_.value);
      n += out.writeFieldEnd();
    }
    n += out.writeFieldStop();
    return n + out.writeStructEnd();
  }
  // Does not clear the object first: a field missing from the input keeps its earlier value, and
  // of a repeated field the last one wins. Call __tarngen_clear() before reusing an object when
  // old values must not show through.
  template <class Reader>
  void readUncounted(Reader& in) {
    using protocol::FieldTypeCode;
    std::string name;
    in.readStructBegin(name);
    for (;;) {
      FieldTypeCode ft;
      std::int16_t fid = 0;
      in.readFieldBegin(name, ft, fid);
      if (ft == FieldTypeCode::Stop) break;
      // Both id and wire type must match. Field 1 arriving as a String, for example, falls through
      // to the skip below and leaves the standard protocol untouched.
      if (fid == 1 && ft == FieldTypeCode::I32) {
        std::int32_t v;
        in.readI32(v);
        set_standard(StandardProtocol(v));
      } else if (fid == 2 && ft == FieldTypeCode::String) {
        in.readString(custom_.value);
        // Set after the read, so if readString() throws, a field that was unset still counts as
        // unset.
        custom_.set = true;
      } else {
        // The value must be consumed even though it is not wanted, or the next readFieldBegin()
        // would start in the middle of it.
        skip(in, ft, 0);
      }
      in.readFieldEnd();
    }
    in.readStructEnd();
  }

 private:
  StandardProtocol standard_ = StandardProtocol::Custom;
  bool standardSet_ = false;
  detail::OptionalField<std::string> custom_;
};

class Any {
 public:
  // Public, so it can be assigned directly, but that leaves isset_data() unchanged; set_data()
  // updates both.
  drosk::IoChunk data;

  Any() = default;
  Any(AllFieldsConstructor, std::string type, drosk::sso_string typeHashPrefixSha2_256, StandardProtocol protocol,
      std::string customProtocol, drosk::IoChunk data_)
      : data(std::move(data_)), dataSet_(true) {
    type_.assign(std::move(type));
    hashPrefix_.assign(std::move(typeHashPrefixSha2_256));
    protocol_.assign(protocol);
    customProtocol_.assign(std::move(customProtocol));
  }

  const std::string* get_type() const noexcept { return type_.get(); }
  void set_type(std::string v) { type_.assign(std::move(v)); }
  const drosk::sso_string* get_typeHashPrefixSha2_256() const noexcept { return hashPrefix_.get(); }
  void set_typeHashPrefixSha2_256(drosk::sso_string v) { hashPrefix_.assign(std::move(v)); }
  const StandardProtocol* get_protocol() const noexcept { return protocol_.get(); }
  void set_protocol(StandardProtocol v) { protocol_.assign(v); }
  const std::string* get_customProtocol() const noexcept { return customProtocol_.get(); }
  void set_customProtocol(std::string v) { customProtocol_.assign(std::move(v)); }
  bool isset_data() const noexcept { return dataSet_; }
  void set_data(drosk::IoChunk d) {
    data = std::move(d);
    dataSet_ = true;
  }

  void __tarngen_clear() { *this = Any(); }
  bool __tarngen_is_empty() const noexcept { return false; }
  static constexpr std::string_view __tarngen_get_class_name() noexcept { return "Any"; }
  static constexpr std::string_view __tarngen_get_field_name(std::int16_t ordinal) noexcept {
    // The empty entry at index 0 lines the array up with the field ids: ordinal 5 gives "data",
    // while 0, 6 and negative ordinals give an empty name.
    constexpr std::string_view kNames[] = {"", "type", "typeHashPrefixSha2_256", "protocol", "customProtocol", "data"};
    return ordinal >= 0 && ordinal < 6 ? kNames[ordinal] : std::string_view();
  }

  // `data` by its bytes whatever its chain or flag.
  friend bool operator==(const Any& a, const Any& b) {
    // The address test skips the byte comparison when an object is compared with itself. Content
    // held as "ab" in one piece equals "a" followed by "b" in two.
    return a.type_ == b.type_ && a.hashPrefix_ == b.hashPrefix_ && a.protocol_ == b.protocol_ &&
           a.customProtocol_ == b.customProtocol_ && (&a.data == &b.data || drosk::IoChunkCompare()(a.data, b.data) == 0);
  }
  friend std::weak_ordering compareThreeWay(const Any& a, const Any& b) {
    if (auto r = detail::compareOptional(a.type_, b.type_); r != 0) return r;
    if (auto r = detail::compareOptional(a.hashPrefix_, b.hashPrefix_); r != 0) return r;
    // Does not go through compareOptional(), since the enum is first cast to its signed 32-bit
    // number; this gives the same order as ProtocolStruct uses for its standard protocol.
    if (auto r = op::detail::optionalCompare(a.protocol_.set, std::int32_t(a.protocol_.value), b.protocol_.set,
                                             std::int32_t(b.protocol_.value),
                                             [](auto x, auto y) { return op::detail::DefaultCompareThreeWay(x, y); });
        r != 0)
      return r;
    if (auto r = detail::compareOptional(a.customProtocol_, b.customProtocol_); r != 0) return r;
    if (&a.data == &b.data) return std::weak_ordering::equivalent;
    const int c = drosk::IoChunkCompare()(a.data, b.data);
    return c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
  }
  friend bool operator<(const Any& a, const Any& b) { return compareThreeWay(a, b) < 0; }

  template <class Writer>
  std::uint32_t write(Writer& out) const {
    using protocol::FieldTypeCode;
    std::uint32_t n = out.writeStructBegin("Any");
    // Shared by the three string-like fields, which have the same wire type. The binary flag picks
    // writeBinary() for the hash prefix, which is raw bytes and not text; readUncounted() makes
    // the matching choice for id 2.
    auto text = [&](const char* name, std::int16_t id, std::string_view v, bool binary) {
      n += out.writeFieldBegin(name, FieldTypeCode::String, id);
      n += binary ? out.writeBinary(v) : out.writeString(v);
      n += out.writeFieldEnd();
    };
    if (type_.set) text("type", 1, type_.value, false);
    if (hashPrefix_.set) text("typeHashPrefixSha2_256", 2, hashPrefix_.value, true);
    if (protocol_.set) {
      n += out.writeFieldBegin("protocol", FieldTypeCode::I32, 3);
      n += out.writeI32(std::int32_t(protocol_.value));
      n += out.writeFieldEnd();
    }
    if (customProtocol_.set) text("customProtocol", 4, customProtocol_.value, false);
    // Written whether or not the flag is set. A default Any therefore has isset_data() false, but
    // after write() and readUncounted() it is true; the two still compare equal because comparison
    // ignores the flag.
    n += out.writeFieldBegin("data", FieldTypeCode::String, 5);
    n += out.writeBinary(data);
    n += out.writeFieldEnd();
    n += out.writeFieldStop();
    return n + out.writeStructEnd();
  }
  // As in ProtocolStruct, nothing is cleared beforehand and fields absent from the input keep
  // their values.
  template <class Reader>
  void readUncounted(Reader& in) {
    using protocol::FieldTypeCode;
    std::string name;
    in.readStructBegin(name);
    for (;;) {
      FieldTypeCode ft;
      std::int16_t fid = 0;
      in.readFieldBegin(name, ft, fid);
      if (ft == FieldTypeCode::Stop) break;
      // Ids 1, 2 and 4 share one branch: the value is read into a local string first, so a read
      // that throws leaves the field as it was, and the id then selects the setter.
      if (ft == FieldTypeCode::String && (fid == 1 || fid == 2 || fid == 4)) {
        std::string v;
        if (fid == 2) in.readBinary(v);
        else in.readString(v);
        if (fid == 1) set_type(std::move(v));
        else if (fid == 2) set_typeHashPrefixSha2_256(drosk::sso_string(v));
        else set_customProtocol(std::move(v));
      } else if (fid == 3 && ft == FieldTypeCode::I32) {
        std::int32_t v;
        in.readI32(v);
        set_protocol(StandardProtocol(v));
      } else if (fid == 5 && ft == FieldTypeCode::String) {
        in.readBinary(data);
        dataSet_ = true;
      } else {
        skip(in, ft, 0);
      }
      in.readFieldEnd();
    }
    in.readStructEnd();
  }

 private:
  detail::OptionalField<std::string> type_;
  detail::OptionalField<drosk::sso_string> hashPrefix_;
  detail::OptionalField<StandardProtocol> protocol_;
  detail::OptionalField<std::string> customProtocol_;
  // Reported by isset_data() only; write() and the comparisons do not consult it.
  bool dataSet_ = false;
};

}  // namespace tarn::conformance

namespace tarn::detail {
// As an explicit specialisation it must be declared before anything would instantiate the primary
// template for this type. bundle() forwards to the module's includes accessor, which returns the
// shared empty bundle.
template <>
struct RpcSchemaAssociation<::tarn::conformance::ProtocolStruct, false> {
  static const std::vector<std::string_view>& bundle() {
    return ::tarn::conformance::protocol_constants::_tarngen_schema_021bc595930e4ff5_includes();
  }
};
// Any takes its bundle from its own module's accessor, not from the protocol module's, though both
// lead to the same empty bundle.
template <>
struct RpcSchemaAssociation<::tarn::conformance::Any, false> {
  static const std::vector<std::string_view>& bundle() {
    return ::tarn::conformance::any_constants::_tarngen_schema_290e353728eeffd_includes();
  }
};
}  // namespace tarn::detail
