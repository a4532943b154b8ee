// The conformance registry: C++ types of generated structures tied to
// their universal names, the SHA2-256 hashes of those names, and one
// serializer per protocol. No two registered names are equal and no two
// registered hashes share their first 8 bytes (names of one type are not
// compared with each other).
//
// Filled during static initialisation and read afterwards; no lock.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include <drosk/Hash.h>
#include <drosk/SsoString.h>
#include <drosk/container/Chunked.h>
#include <drosk/io/Cursor.h>

#include <tarn/FieldView.h>
#include <tarn/detail/Enum.h>
#include <tarn/idl/ProtocolRep.h>
#include <tarn/op/Compare.h>
#include <tarn/protocol/Protocol.h>
#include <tarn/type/UniversalName.h>

namespace tarn::conformance {

using type::StandardProtocol;

// The protocol of a serializer: a standard one, or a custom universal name.
struct Protocol {
  StandardProtocol standard = StandardProtocol::Custom;
  std::string custom;

  // `custom` when not empty, else the standard name, else empty.
  std::string_view name() const noexcept;

  friend bool operator==(const Protocol& a, const Protocol& b) noexcept {
    return a.standard == b.standard && a.custom == b.custom;
  }
  // The standard value as a signed number, then the custom name bytewise.
  friend bool operator<(const Protocol& a, const Protocol& b) noexcept;
};

// Agrees with Protocol's equality: the standard value and the custom name.
struct ProtocolHash {
  std::uint64_t operator()(const Protocol& p) const noexcept {
    return drosk::hash::hash_128_to_64(std::uint64_t(std::int64_t(std::int32_t(p.standard))),
                                       drosk::hash::textHash(p.custom.data(), p.custom.size()));
  }
};

// A type's description: its primary universal name, its alternative names
// and the length of the hash prefix that stands for it.
struct TarnTypeInfo {
  std::string uri;
  std::set<std::string> altUris;

  TarnTypeInfo() = default;
  TarnTypeInfo(AllFieldsConstructor, std::string uri_, std::set<std::string> altUris_, std::int8_t typeHashBytes)
      : uri(std::move(uri_)), altUris(std::move(altUris_)), typeHashBytes_(typeHashBytes), typeHashBytesSet_(true) {}

  const std::set<std::string>& get_altUris() const& noexcept { return altUris; }
  std::set<std::string> get_altUris() && noexcept { return std::move(altUris); }

  const std::int8_t* get_typeHashBytes() const noexcept { return typeHashBytesSet_ ? &typeHashBytes_ : nullptr; }
  void set_typeHashBytes(std::int8_t v) noexcept {
    typeHashBytes_ = v;
    typeHashBytesSet_ = true;
  }

  void __tarngen_clear() { *this = TarnTypeInfo(); }
  bool __tarngen_is_empty() const noexcept { return false; }
  static constexpr std::string_view __tarngen_get_class_name() noexcept { return "TarnTypeInfo"; }
  static constexpr std::string_view __tarngen_get_field_name(std::int16_t ordinal) noexcept {
    return ordinal == 1 ? "uri" : ordinal == 2 ? "altUris" : ordinal == 3 ? "typeHashBytes" : "";
  }

  friend bool operator==(const TarnTypeInfo& a, const TarnTypeInfo& b) {
    return a.uri == b.uri && a.altUris == b.altUris &&
           op::detail::optionalEqual(a.typeHashBytesSet_, a.typeHashBytes_, b.typeHashBytesSet_, b.typeHashBytes_);
  }
  friend std::weak_ordering compareThreeWay(const TarnTypeInfo& a, const TarnTypeInfo& b) {
    auto bytes = [](const std::string& x, const std::string& y) { return op::detail::compareBytes(x, y); };
    if (auto r = bytes(a.uri, b.uri); r != 0) return r;
    if (auto r = op::detail::lexicographicalCompareThreeWay(a.altUris.begin(), a.altUris.end(), b.altUris.begin(),
                                                            b.altUris.end(), bytes);
        r != 0)
      return r;
    return op::detail::optionalCompare(a.typeHashBytesSet_, a.typeHashBytes_, b.typeHashBytesSet_, b.typeHashBytes_,
                                       [](auto x, auto y) { return op::detail::DefaultCompareThreeWay(x, y); });
  }
  friend bool operator<(const TarnTypeInfo& a, const TarnTypeInfo& b) { return compareThreeWay(a, b) < 0; }

  template <class Writer>
  std::uint32_t write(Writer& out) const {
    using protocol::FieldTypeCode;
    if (altUris.size() > 0x7fffffffu) protocol::RpcProtocolError::throwExceededSizeLimit(altUris.size(), 0x7fffffffu);
    std::uint32_t n = out.writeStructBegin("TarnTypeInfo");
    n += out.writeFieldBegin("uri", FieldTypeCode::String, 1);
    n += out.writeString(uri);
    n += out.writeFieldEnd();
    n += out.writeFieldBegin("altUris", FieldTypeCode::Set, 2);
    n += out.writeSetBegin(FieldTypeCode::String, std::uint32_t(altUris.size()));
    for (const auto& a : altUris) n += out.writeString(a);
    n += out.writeSetEnd();
    n += out.writeFieldEnd();
    if (typeHashBytesSet_) {
      n += out.writeFieldBegin("typeHashBytes", FieldTypeCode::Byte, 3);
      n += out.writeByte(typeHashBytes_);
      n += out.writeFieldEnd();
    }
    n += out.writeFieldStop();
    return n + out.writeStructEnd();
  }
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
      if (fid == 1 && ft == FieldTypeCode::String) {
        in.readString(uri);
      } else if (fid == 2 && ft == FieldTypeCode::Set) {
        altUris.clear();
        FieldTypeCode elem;
        std::uint32_t count;
        in.readSetBegin(elem, count);
        if (elem == FieldTypeCode::String) {
          tarn::detail::requireAvailable(in.cursor(), std::size_t(count) * Reader::kMinStringSize);
          for (std::uint32_t i = 0; i < count; ++i) {
            std::string a;
            in.readString(a);
            altUris.insert(std::move(a));
          }
        } else {
          skip_n(in, count, {elem}, 0);
        }
        in.readSetEnd();
      } else if (fid == 3 && ft == FieldTypeCode::Byte) {
        in.readByte(typeHashBytes_);
        typeHashBytesSet_ = true;
      } else {
        skip(in, ft, 0);
      }
      in.readFieldEnd();
    }
    in.readStructEnd();
  }

 private:
  std::int8_t typeHashBytes_ = 0;
  bool typeHashBytesSet_ = false;
};

// Throws std::invalid_argument "At least one name must be provided.".
// The type module's schema accessors: it carries no schema bytes.
struct type_constants {
  static std::string_view _tarngen_schema_4c9fdc92d836c8c9() noexcept { return {}; }
  static const std::vector<std::string_view>& _tarngen_schema_4c9fdc92d836c8c9_includes() {
    return ::tarn::detail::empty_schema_bundle();
  }
  static const std::vector<std::string_view>& _tarngen_schema_4c9fdc92d836c8c9_uris() {
    return ::tarn::detail::empty_schema_bundle();
  }
};

TarnTypeInfo createTarnTypeInfo(std::initializer_list<std::string_view> names,
                                std::int8_t hashBytes = type::kTypeHashBytesUnset);
// The names are universal names, the alternatives do not repeat the uri,
// and a stated hash length is 0 or at least 8; else std::invalid_argument.
void validateTarnTypeInfo(const TarnTypeInfo& info);
// A custom protocol name must be a universal name.
void validateProtocol(const Protocol& protocol);

struct any_ref;

// Writes and reads values of one C++ type in one protocol.
class AnySerializer {
 public:
  virtual ~AnySerializer() = default;
  virtual const Protocol& getProtocol() const = 0;
  virtual void encode(any_ref value, drosk::io::QueueAppender&& out) const = 0;
  virtual void decode(const std::type_info& type, drosk::io::Cursor& in, any_ref value) const = 0;

  // std::bad_any_cast unless both denote the same type.
  static void checkType(const std::type_info& actual, const std::type_info& expected);
};

class AnyRegistry {
 public:
  struct TypeEntry {
    std::type_index cppType;
    drosk::sso_string hashPrefix;
    TarnTypeInfo info;
    // One serializer per protocol; listed in Protocol order where shown.
    drosk::ChunkedFastMap<Protocol, const AnySerializer*, ProtocolHash> serializersByProtocol;
  };

  // Null when a name or an 8-byte hash prefix is taken or the type is
  // registered already (nothing changes then). Throws std::invalid_argument
  // for an invalid description.
  TypeEntry* registerTypeImpl(const std::type_info& type, TarnTypeInfo info);
  // False for a null serializer or a protocol that has one already.
  bool registerSerializerImpl(const AnySerializer* serializer, TypeEntry* entry);
  // Whether `name` may be added; if so its full hash is appended to `hashes`.
  bool genTypeHashsAndCheckForConflicts(std::string_view name, std::vector<drosk::sso_string>* hashes) const noexcept;

  // "AnyRegistry[\n" then one line per registered name, in hash order, with
  // the entry's uri, the name's hash in hex and its protocols; then "]".
  std::string debugString() const;

  const TypeEntry* findByType(const std::type_info& type) const;
  const TypeEntry* findByName(std::string_view name) const;
  std::size_t size() const noexcept { return entriesByType_.size(); }

 private:
  // Entries never move once added: the other two indexes point at them
  // and the names are views of the names inside them.
  drosk::ChunkedNodeMap<std::type_index, TypeEntry> entriesByType_;
  drosk::ChunkedFastMap<std::string_view, TypeEntry*> entriesByName_;
  std::map<drosk::sso_string, TypeEntry*> entriesByHash_;
};

namespace detail {
AnyRegistry& getGeneratedAnyRegistry();
}  // namespace detail

}  // namespace tarn::conformance

namespace tarn::detail {
template <>
struct RpcSchemaAssociation<::tarn::conformance::TarnTypeInfo, false> {
  static const std::vector<std::string_view>& bundle() {
    return ::tarn::conformance::type_constants::_tarngen_schema_4c9fdc92d836c8c9_includes();
  }
};
}  // namespace tarn::detail
