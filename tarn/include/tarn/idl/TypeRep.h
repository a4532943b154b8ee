// The wire form of type descriptors: TypeUri (how a named type is named),
// TypeName (which kind of type) and TypeStruct (a name and, for
// containers, the parameter descriptors).
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <drosk/SsoString.h>

#include <tarn/GeneratedSupport.h>
#include <tarn/RpcAppError.h>
#include <tarn/op/Compare.h>
#include <tarn/protocol/NamedFields.h>
#include <tarn/protocol/Protocol.h>

namespace tarn::type {
// The trait specializations need these names ahead of the definitions. The classes then follow in
// the order they contain each other: TypeStruct holds a TypeName and a list of further
// TypeStructs, and TypeName holds a TypeUri. Writing, sizing, comparing and reading all descend
// along that chain.
class TypeUri;
class TypeName;
class TypeStruct;
}  // namespace tarn::type

namespace tarn::detail {
// The member names of the descriptors' SimpleJSON form: the id and wire
// type of a known name; an unknown name leaves both unchanged.
template <>
struct RpcStructTraits<type::TypeUri> {
  static void translateFieldName(std::string_view name, std::int16_t& id, protocol::FieldTypeCode& type);
};
template <>
struct RpcStructTraits<type::TypeName> {
  // The id has to be the wire id that readUncounted casts to Type, not the declaration ordinal:
  // typedefType is 17 here, although it is entry 11 of __tarngen_get_field_name.
  static void translateFieldName(std::string_view name, std::int16_t& id, protocol::FieldTypeCode& type);
};
template <>
struct RpcStructTraits<type::TypeStruct> {
  static void translateFieldName(std::string_view name, std::int16_t& id, protocol::FieldTypeCode& type);
};
}  // namespace tarn::detail

namespace tarn::type {

// The value of alternatives that carry no data, sent as an I32. A number other than 0 can come
// from the wire; it is stored, compared and written again as it is.
enum class Void : std::int32_t { Unused = 0 };

class TypeUri {
 public:
  // The enumerators, the positions in Storage and the field ids are the same numbers, and getType,
  // checked and write rely on that by casting between them. Storage lists std::string and
  // sso_string twice each, so an alternative can be reached only by index, not by type.
  enum class Type : std::int32_t { __EMPTY__ = 0, uri = 1, typeHashPrefixSha2_256 = 2, scopedName = 3, definitionKey = 4 };
  using Storage = std::variant<std::monostate, std::string, drosk::sso_string, std::string, drosk::sso_string>;

  Type getType() const noexcept { return Type(value_.index()); }
  const Storage& storage() const noexcept { return value_; }

  // The index passed to emplace alone tells the alternatives apart: a uri and a scopedName are
  // both std::string.
  void set_uri(std::string v) { value_.emplace<1>(std::move(v)); }
  void set_typeHashPrefixSha2_256(drosk::sso_string v) { value_.emplace<2>(std::move(v)); }
  void set_scopedName(std::string v) { value_.emplace<3>(std::move(v)); }
  void set_definitionKey(drosk::sso_string v) { value_.emplace<4>(std::move(v)); }
  const std::string& get_uri() const { return std::get<1>(checked(Type::uri)); }
  const drosk::sso_string& get_typeHashPrefixSha2_256() const {
    return std::get<2>(checked(Type::typeHashPrefixSha2_256));
  }
  const std::string& get_scopedName() const { return std::get<3>(checked(Type::scopedName)); }
  const drosk::sso_string& get_definitionKey() const { return std::get<4>(checked(Type::definitionKey)); }

  void __tarngen_clear() noexcept { value_.emplace<0>(); }
  bool __tarngen_is_empty() const noexcept { return value_.index() == 0; }
  static constexpr std::string_view __tarngen_get_class_name() noexcept { return "TypeUri"; }
  static constexpr std::string_view __tarngen_get_field_name(std::int16_t ordinal) noexcept {
    constexpr std::string_view kNames[] = {"", "uri", "typeHashPrefixSha2_256", "scopedName", "definitionKey"};
    return ordinal >= 0 && ordinal < 5 ? kNames[ordinal] : std::string_view();
  }

  // The bytes of the active alternative (empty when none).
  std::string_view bytes() const noexcept {
    // The view points into the active string, so it ends with the next set, clear or move of this
    // object.
    return std::visit(
        [](const auto& v) -> std::string_view {
          // A monostate has neither data nor size, so this has to be if constexpr; with a plain if
          // the other branch would not compile for it.
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) return {};
          else return std::string_view(v.data(), v.size());
        },
        value_);
  }

  friend bool operator==(const TypeUri& a, const TypeUri& b) noexcept {
    // The index is part of the identity: a uri "a" and a scopedName "a" have the same bytes but
    // are not equal.
    return a.value_.index() == b.value_.index() && a.bytes() == b.bytes();
  }
  friend std::weak_ordering compareThreeWay(const TypeUri& a, const TypeUri& b) noexcept {
    // The alternative is ranked before the bytes, so the uri "z" (1) sorts before the scopedName
    // "a" (3).
    if (a.value_.index() != b.value_.index())
      return a.value_.index() < b.value_.index() ? std::weak_ordering::less : std::weak_ordering::greater;
    return op::detail::compareBytes(a.bytes(), b.bytes());
  }
  friend bool operator<(const TypeUri& a, const TypeUri& b) noexcept { return compareThreeWay(a, b) < 0; }

  template <class Writer>
  std::uint32_t write(Writer& out) const {
    using protocol::FieldTypeCode;
    std::uint32_t n = out.writeStructBegin("TypeUri");
    if (!__tarngen_is_empty()) {
      const auto id = std::int16_t(value_.index());
      // data() can serve as a C string here because the names are views of whole string literals,
      // which end in a null byte.
      n += out.writeFieldBegin(__tarngen_get_field_name(id).data(), FieldTypeCode::String, id);
      // Ids 1 and 3 go out as text, 2 and 4 as raw bytes. readUncounted splits the ids the same
      // way, and the two have to agree because a protocol may encode text and bytes differently.
      n += (id == 1 || id == 3) ? out.writeString(bytes()) : out.writeBinary(bytes());
      n += out.writeFieldEnd();
    }
    n += out.writeFieldStop();
    return n + out.writeStructEnd();
  }

  // Upper bounds of what write produces with Writer.
  template <class Writer>
  std::uint32_t serializedSize() const {
    std::uint32_t n = tarn::detail::structFramingSize<Writer>();
    // With no alternative set, the struct framing is the whole size.
    if (!__tarngen_is_empty())
      n += tarn::detail::fieldHeaderSize<Writer>(__tarngen_get_field_name(std::int16_t(value_.index()))) +
           Writer::serializedSizeString(bytes());
    return n;
  }
  template <class Writer>
  std::uint32_t serializedSizeZC() const {
    return serializedSize<Writer>();
  }

  template <class Reader>
  void readUncounted(Reader& in) {
    using protocol::FieldTypeCode;
    std::string name;
    in.readStructBegin(name);
    FieldTypeCode ft;
    std::int16_t fid = 0;
    tarn::detail::readFieldHeader<tarn::detail::RpcStructTraits<TypeUri>>(in, name, ft, fid);
    // An empty struct in the input clears whatever the object held before.
    if (ft == FieldTypeCode::Stop) {
      __tarngen_clear();
    } else {
      // The range test lets the switch below treat its default as id 4.
      if (fid >= 1 && fid <= 4 && ft == FieldTypeCode::String) {
        std::string s;
        if (fid == 1 || fid == 3) in.readString(s);
        else in.readBinary(s);
        switch (fid) {
          case 1: set_uri(std::move(s)); break;
          // The string read is copied into an sso_string here, while ids 1 and 3 can take it over
          // by move.
          case 2: set_typeHashPrefixSha2_256(drosk::sso_string(s)); break;
          case 3: set_scopedName(std::move(s)); break;
          default: set_definitionKey(drosk::sso_string(s)); break;
        }
      } else {
        skip(in, ft, 0);
      }
      in.readFieldEnd();
      tarn::detail::readFieldHeader<tarn::detail::RpcStructTraits<TypeUri>>(in, name, ft, fid);
      // Only a Stop may follow the single field, so input that sets two alternatives is rejected.
      if (ft != FieldTypeCode::Stop) protocol::RpcProtocolError::throwUnionMissingStop();
    }
    in.readStructEnd();
  }

 private:
  const Storage& checked(Type t) const {
    if (getType() != t)
      tarn::detail::throw_on_bad_union_field_access("TypeUri", std::int16_t(t), std::int16_t(getType()));
    return value_;
  }
  // Copy and move are the implicit ones. A moved-from TypeUri therefore keeps its index, and
  // getType still names the old alternative until a set or clear.
  Storage value_;
};

// A union kept in plain members: type_ says whether void_ or uri_ counts, and each setter puts the
// other one back to its default. Comparison and output look only at the one selected.
class TypeName {
 public:
  // These values are the field ids on the wire, and isNamed, isKnown and memberName depend on them
  // too. A new kind has to be added to all of those.
  enum class Type : std::int32_t {
    __EMPTY__ = 0,
    boolType = 1,
    byteType = 2,
    i16Type = 3,
    i32Type = 4,
    i64Type = 5,
    floatType = 6,
    doubleType = 7,
    stringType = 8,
    binaryType = 9,
    enumType = 10,
    structType = 11,
    unionType = 12,
    exceptionType = 13,
    listType = 14,
    setType = 15,
    mapType = 16,
    typedefType = 17,
  };
  // Whether an alternative holds a TypeUri (the rest hold a Void).
  static constexpr bool isNamed(Type t) noexcept {
    // Relies on 10 to 13 being contiguous, with typedefType (17) tested by itself: structType (11)
    // is named, listType (14) is not.
    return (t >= Type::enumType && t <= Type::exceptionType) || t == Type::typedefType;
  }
  static constexpr bool isKnown(std::int32_t id) noexcept { return id >= 1 && id <= 17; }

  TypeName() noexcept = default;

  Type getType() const noexcept { return type_; }
  // Sets a data-less alternative (its value Void::Unused unless given).
  void setVoid(Type t, Void v = Void::Unused) noexcept {
    // The kind is not checked: t must be one without a TypeUri. Clearing uri_ also frees the
    // string of an earlier named kind.
    type_ = t;
    void_ = v;
    uri_.__tarngen_clear();
  }
  // Expects t to satisfy isNamed, which is likewise not checked. An empty uri is allowed and gives
  // a named kind without a name.
  void setNamed(Type t, TypeUri uri) noexcept {
    type_ = t;
    void_ = Void::Unused;
    uri_ = std::move(uri);
  }
  Void getVoid() const {
    // An empty TypeName is refused too. The error gives boolType as the wanted member for each
    // data-less kind, because the caller does not say which one it expects.
    if (type_ == Type::__EMPTY__ || isNamed(type_)) badAccess(Type::boolType);
    return void_;
  }
  const TypeUri& getUri() const {
    // Empty and data-less kinds fail here, with structType standing for the four other named kinds
    // as well.
    if (!isNamed(type_)) badAccess(Type::structType);
    return uri_;
  }

  void __tarngen_clear() noexcept { setVoid(Type::__EMPTY__); }
  bool __tarngen_is_empty() const noexcept { return type_ == Type::__EMPTY__; }
  static constexpr std::string_view __tarngen_get_class_name() noexcept { return "TypeName"; }
  // Declaration order: typedefType (17) comes right after enumType.
  static constexpr std::string_view __tarngen_get_field_name(std::int16_t ordinal) noexcept {
    constexpr std::string_view kNames[] = {"",          "boolType",    "byteType",   "i16Type",       "i32Type",
                                           "i64Type",   "floatType",   "doubleType", "stringType",    "binaryType",
                                           "enumType",  "typedefType", "structType", "unionType",     "exceptionType",
                                           "listType",  "setType",     "mapType"};
    return ordinal >= 0 && ordinal < 18 ? kNames[ordinal] : std::string_view();
  }
  static constexpr std::string_view memberName(Type t) noexcept {
    // Indexed by the wire id, unlike __tarngen_get_field_name above: 11 is structType here but
    // typedefType there, and 17 is typedefType here but mapType there. write and serializedSize
    // need this table, since they start from type_.
    constexpr std::string_view kNames[] = {"",          "boolType",  "byteType",  "i16Type",       "i32Type",
                                           "i64Type",   "floatType", "doubleType", "stringType",   "binaryType",
                                           "enumType",  "structType", "unionType", "exceptionType", "listType",
                                           "setType",   "mapType",   "typedefType"};
    const auto i = std::int32_t(t);
    return i >= 0 && i < 18 ? kNames[i] : std::string_view();
  }

  friend bool operator==(const TypeName& a, const TypeName& b) noexcept {
    if (a.type_ != b.type_) return false;
    // An empty TypeName takes the void_ path, where clearing has left Unused, so two cleared ones
    // are equal.
    return isNamed(a.type_) ? a.uri_ == b.uri_ : a.void_ == b.void_;
  }
  friend std::weak_ordering compareThreeWay(const TypeName& a, const TypeName& b) noexcept {
    // The wire id ranks first, so a typedef (17) sorts after a map (16) whatever its name is.
    if (a.type_ != b.type_) return a.type_ < b.type_ ? std::weak_ordering::less : std::weak_ordering::greater;
    if (isNamed(a.type_)) return compareThreeWay(a.uri_, b.uri_);
    return op::detail::DefaultCompareThreeWay(std::int32_t(a.void_), std::int32_t(b.void_));
  }
  friend bool operator<(const TypeName& a, const TypeName& b) noexcept { return compareThreeWay(a, b) < 0; }

  template <class Writer>
  std::uint32_t write(Writer& out) const {
    using protocol::FieldTypeCode;
    std::uint32_t n = out.writeStructBegin("TypeName");
    if (type_ != Type::__EMPTY__) {
      const auto id = std::int16_t(type_);
      // The kind fixes the wire type: Struct for a named one, I32 for the others. readUncounted
      // accepts just these pairs.
      if (isNamed(type_)) {
        n += out.writeFieldBegin(memberName(type_).data(), FieldTypeCode::Struct, id);
        n += uri_.write(out);
      } else {
        n += out.writeFieldBegin(memberName(type_).data(), FieldTypeCode::I32, id);
        n += out.writeI32(std::int32_t(void_));
      }
      n += out.writeFieldEnd();
    }
    n += out.writeFieldStop();
    return n + out.writeStructEnd();
  }

  template <class Writer>
  std::uint32_t serializedSize() const {
    std::uint32_t n = tarn::detail::structFramingSize<Writer>();
    if (type_ != Type::__EMPTY__)
      n += tarn::detail::fieldHeaderSize<Writer>(memberName(type_)) +
           (isNamed(type_) ? uri_.template serializedSize<Writer>() : Writer::serializedSizeI32());
    return n;
  }
  template <class Writer>
  std::uint32_t serializedSizeZC() const {
    return serializedSize<Writer>();
  }

  template <class Reader>
  void readUncounted(Reader& in) {
    using protocol::FieldTypeCode;
    std::string name;
    in.readStructBegin(name);
    FieldTypeCode ft;
    std::int16_t fid = 0;
    tarn::detail::readFieldHeader<tarn::detail::RpcStructTraits<TypeName>>(in, name, ft, fid);
    if (ft == FieldTypeCode::Stop) {
      __tarngen_clear();
    } else {
      // The cast comes before the range test but is well defined for any fid, since the enum has a
      // fixed underlying type; t is used only once isKnown has passed.
      const Type t = Type(fid);
      if (isKnown(fid) && isNamed(t) && ft == FieldTypeCode::Struct) {
        // Selects the kind with an empty uri first and then reads in place, so nothing of an
        // earlier uri remains. If the read throws, the new kind stays selected.
        setNamed(t, TypeUri());
        uri_.readUncounted(in);
      } else if (isKnown(fid) && !isNamed(t) && ft == FieldTypeCode::I32) {
        std::int32_t v;
        in.readI32(v);
        setVoid(t, Void(v));  // any value is kept
      } else {
        skip(in, ft, 0);
      }
      in.readFieldEnd();
      tarn::detail::readFieldHeader<tarn::detail::RpcStructTraits<TypeName>>(in, name, ft, fid);
      if (ft != FieldTypeCode::Stop) protocol::RpcProtocolError::throwUnionMissingStop();
    }
    in.readStructEnd();
  }

 private:
  [[noreturn]] void badAccess(Type wanted) const {
    tarn::detail::throw_on_bad_union_field_access("TypeName", std::int16_t(wanted), std::int16_t(type_));
  }
  Type type_ = Type::__EMPTY__;
  Void void_ = Void::Unused;
  TypeUri uri_;
};

// A tree of descriptors: list<i64> is a listType name with one parameter, whose own name is
// i64Type and whose params are empty. Nothing here checks that the number of parameters suits the
// kind.
class TypeStruct {
 public:
  TypeName name;
  // A vector may be declared with its own enclosing, still incomplete class as element type, which
  // lets the parameters nest without pointers.
  std::vector<TypeStruct> params;

  TypeStruct() = default;
  // Counts both fields as set, even with an empty parameter list. Assigning to the public members
  // later leaves the flags alone.
  TypeStruct(TypeName n, std::vector<TypeStruct> p)
      : name(std::move(n)), params(std::move(p)), nameSet_(true), paramsSet_(true) {}

  bool isset_name() const noexcept { return nameSet_; }
  bool isset_params() const noexcept { return paramsSet_; }

  void __tarngen_clear() noexcept {
    name.__tarngen_clear();
    // Destroys the parameters with everything nested in them but may keep the vector's storage for
    // the next use.
    params.clear();
    nameSet_ = paramsSet_ = false;
  }
  bool __tarngen_is_empty() const noexcept { return false; }
  static constexpr std::string_view __tarngen_get_class_name() noexcept { return "TypeStruct"; }
  static constexpr std::string_view __tarngen_get_field_name(std::int16_t ordinal) noexcept {
    return ordinal == 1 ? "name" : ordinal == 2 ? "params" : "";
  }
  void swap(TypeStruct& o) noexcept {
    std::swap(name, o.name);
    params.swap(o.params);
    std::swap(nameSet_, o.nameSet_);
    std::swap(paramsSet_, o.paramsSet_);
  }

  friend bool operator==(const TypeStruct& a, const TypeStruct& b) noexcept {
    // Descends through the parameters to the leaves. The set flags are left out, so a default
    // object equals one built from an empty name and an empty list.
    return a.name == b.name && a.params == b.params;
  }
  friend std::weak_ordering compareThreeWay(const TypeStruct& a, const TypeStruct& b) noexcept {
    // The name decides first, then the parameters from left to right. For list<i32> and list<i64>
    // the names tie, and i32Type (4) against i64Type (5) in the first parameter makes the first
    // one less.
    if (!(a.name == b.name)) return a.name < b.name ? std::weak_ordering::less : std::weak_ordering::greater;
    return op::detail::lexicographicalCompareThreeWay(
        a.params.begin(), a.params.end(), b.params.begin(), b.params.end(),
        [](const TypeStruct& x, const TypeStruct& y) { return compareThreeWay(x, y); });
  }
  friend bool operator<(const TypeStruct& a, const TypeStruct& b) noexcept { return compareThreeWay(a, b) < 0; }

  template <class Writer>
  std::uint32_t write(Writer& out) const {
    using protocol::FieldTypeCode;
    // Tested before the first byte goes out, so an oversized list leaves no partial struct behind
    // at this level, and the cast of the count to 32 bits below loses nothing.
    if (params.size() > 0x7fffffffu) protocol::RpcProtocolError::throwExceededSizeLimit(params.size(), 0x7fffffffu);
    std::uint32_t n = out.writeStructBegin("TypeStruct");
    // name and params are written whether or not they were set, so an object that has been written
    // and read back has both flags raised.
    n += out.writeFieldBegin("name", FieldTypeCode::Struct, 1);
    n += name.write(out);
    n += out.writeFieldEnd();
    n += out.writeFieldBegin("params", FieldTypeCode::List, 2);
    n += out.writeListBegin(FieldTypeCode::Struct, std::uint32_t(params.size()));
    // Each parameter is a complete TypeStruct, so one call writes the whole subtree, parents ahead
    // of their children.
    for (const auto& p : params) n += p.write(out);
    n += out.writeListEnd();
    n += out.writeFieldEnd();
    n += out.writeFieldStop();
    return n + out.writeStructEnd();
  }

  template <class Writer>
  std::uint32_t serializedSize() const {
    using tarn::detail::fieldHeaderSize;
    // Counts name and params without looking at the flags, just as write does.
    std::uint32_t n = tarn::detail::structFramingSize<Writer>() + fieldHeaderSize<Writer>("name") +
                      name.template serializedSize<Writer>() + fieldHeaderSize<Writer>("params") +
                      Writer::serializedSizeListBegin();
    // Each parameter is a struct in a list: it counts its separator too.
    for (const auto& p : params) n += p.template serializedSize<Writer>() + tarn::detail::nestedSeparatorSize<Writer>();
    return n;
  }
  template <class Writer>
  std::uint32_t serializedSizeZC() const {
    return serializedSize<Writer>();
  }

  template <class Reader>
  void readUncounted(Reader& in) {
    using protocol::FieldTypeCode;
    std::string fieldName;
    in.readStructBegin(fieldName);
    for (;;) {
      FieldTypeCode ft;
      // Starts from 0 in each round, an id that matches no field. Translating an unknown name
      // leaves the id unchanged, so a leftover from the previous field could otherwise be taken
      // for a match.
      std::int16_t fid = 0;
      tarn::detail::readFieldHeader<tarn::detail::RpcStructTraits<TypeStruct>>(in, fieldName, ft, fid);
      if (ft == FieldTypeCode::Stop) break;
      if (fid == 1 && ft == FieldTypeCode::Struct) {
        // A union read replaces an earlier name when it meets a known kind or an empty struct.
        name.readUncounted(in);
        nameSet_ = true;
      } else if (fid == 2 && ft == FieldTypeCode::List) {
        readParams(in);
        // Raised for an empty list as well, so isset_params tells an empty list from an absent
        // one.
        paramsSet_ = true;
      } else {
        skip(in, ft, 0);
      }
      in.readFieldEnd();
    }
    in.readStructEnd();
  }

 private:
  template <class Reader>
  void readParams(Reader& in) {
    using protocol::FieldTypeCode;
    // A params field replaces the old list instead of adding to it, also when the field is
    // repeated in the input.
    params.clear();
    FieldTypeCode elem;
    std::uint32_t size;
    in.readListBegin(elem, size);
    // Readers of named fields find the end of the list by peeking and do not use size, so the
    // count is neither checked nor reserved for them.
    if constexpr (tarn::detail::kReadsNamedFields<Reader>) {
      while (in.peekList()) params.emplace_back().readUncounted(in);
    } else if (elem == FieldTypeCode::Struct) {
      // At least one byte per element must be left; the up-front room is
      // capped, as a descriptor is far larger than its smallest encoding.
      tarn::detail::requireAvailable(in.cursor(), size);
      // The reservation only saves reallocations. A count above kMaxReserve is still read in full,
      // with the vector growing as elements arrive.
      params.reserve(std::min(size, tarn::detail::pm::kMaxReserve));
      // The element is added before it is read, so a read that throws leaves the parameters so
      // far, the unfinished one included, in params.
      for (std::uint32_t i = 0; i < size; ++i) params.emplace_back().readUncounted(in);
    } else {
      // Elements of another type still have to be consumed, so that readListEnd finds the end of
      // the list; params stays empty.
      skip_n(in, size, {elem}, 0);
    }
    in.readListEnd();
  }

  bool nameSet_ = false;
  bool paramsSet_ = false;
};

}  // namespace tarn::type
