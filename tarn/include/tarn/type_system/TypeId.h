// Type identifiers: one of the ten built-in primitive types, a user-defined
// type named by a string, or a list, set or map built from other
// identifiers. An identifier is a tree: container structures own their
// element, key and value identifiers through boxes that may be empty.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include <tarn/detail/Enum.h>

namespace tarn::type_system {

// Models a type identifier as a tree of values with equality, an order and a printable name.
// TypeIdUnion is the node, a variant whose index is the member id; its container members reach
// their child nodes through TypeIdBox, and keeping those children on the heap is what lets the
// type contain itself. Comparison runs from the variant into the boxes and back into the next
// union. TypeIdWrapper, known to callers as TypeId, wraps the root node and exposes it through
// toRecord. A moved-from node or box becomes empty, and toTypeidName throws when it meets an empty
// one.
class TypeIdUnion;

namespace detail {

// An owning box of one identifier: copies are deep, a move leaves the
// source empty.
class TypeIdBox {
 public:
  TypeIdBox() noexcept = default;
  // TypeIdUnion is still incomplete here, so the members that create, copy or destroy one are only
  // declared: unique_ptr needs the full type to delete it.
  explicit TypeIdBox(TypeIdUnion value);
  TypeIdBox(const TypeIdBox& o);
  TypeIdBox(TypeIdBox&& o) noexcept = default;
  TypeIdBox& operator=(const TypeIdBox& o);
  TypeIdBox& operator=(TypeIdBox&& o) noexcept = default;
  ~TypeIdBox();

  bool has_value() const noexcept { return p_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  // None of the access operators checks for a value. Test has_value first, since a box that was
  // default-made, reset or moved from holds a null pointer.
  const TypeIdUnion& operator*() const noexcept { return *p_; }
  TypeIdUnion& operator*() noexcept { return *p_; }
  const TypeIdUnion* operator->() const noexcept { return p_.get(); }
  void reset() noexcept;

 private:
  std::unique_ptr<TypeIdUnion> p_;
};

// Declared ahead of the container structs, whose inline operators compare boxes while TypeIdUnion
// is still incomplete.
bool boxEqual(const TypeIdBox& a, const TypeIdBox& b);
bool boxLess(const TypeIdBox& a, const TypeIdBox& b);

}  // namespace detail

// A primitive has no fields, so two values of one such struct are equal and neither is less.
// Different primitives are therefore told apart by the variant index alone. Its __tarngen_is_empty
// speaks of fields only: a union that holds one of these structs is not empty.
#define TARN_PRIMITIVE_TYPE_ID(Name, Interface)                                                            \
  struct Name {                                                                                            \
    static constexpr std::string_view __tarngen_get_class_name() noexcept { return Interface; }            \
    static constexpr std::string_view __tarngen_get_field_name(std::int16_t) noexcept { return {}; }       \
    void __tarngen_clear() noexcept {}                                                                     \
    static constexpr bool __tarngen_is_empty() noexcept { return true; }                                   \
    friend constexpr bool operator==(const Name&, const Name&) noexcept { return true; }                   \
    friend constexpr bool operator<(const Name&, const Name&) noexcept { return false; }                   \
  };
TARN_PRIMITIVE_TYPE_ID(BoolTypeIdStruct, "BoolTypeId")
TARN_PRIMITIVE_TYPE_ID(ByteTypeIdStruct, "ByteTypeId")
TARN_PRIMITIVE_TYPE_ID(I16TypeIdStruct, "I16TypeId")
TARN_PRIMITIVE_TYPE_ID(I32TypeIdStruct, "I32TypeId")
TARN_PRIMITIVE_TYPE_ID(I64TypeIdStruct, "I64TypeId")
TARN_PRIMITIVE_TYPE_ID(FloatTypeIdStruct, "FloatTypeId")
TARN_PRIMITIVE_TYPE_ID(DoubleTypeIdStruct, "DoubleTypeId")
TARN_PRIMITIVE_TYPE_ID(StringTypeIdStruct, "StringTypeId")
TARN_PRIMITIVE_TYPE_ID(BinaryTypeIdStruct, "BinaryTypeId")
TARN_PRIMITIVE_TYPE_ID(AnyTypeIdStruct, "AnyTypeId")
#undef TARN_PRIMITIVE_TYPE_ID

// List and set identifiers: field 1 `elementType`.
template <int Kind>
struct ElementTypeIdStruct {
  // Kind adds no data. It makes list and set two distinct types with the same layout, so that the
  // variant can hold both and pick the member from the argument's type.
  detail::TypeIdBox elementType;

  static constexpr std::string_view __tarngen_get_class_name() noexcept {
    // 12 and 13 repeat the values of listType and setType. A Kind other than 12 would be named as
    // a set, and the aliases below use just these two.
    return Kind == 12 ? "ListTypeId" : "SetTypeId";
  }
  static constexpr std::string_view __tarngen_get_field_name(std::int16_t ordinal) noexcept {
    return ordinal == 1 ? "elementType" : "";
  }
  void __tarngen_clear() noexcept { elementType.reset(); }
  bool __tarngen_is_empty() const noexcept { return !elementType; }
  friend bool operator==(const ElementTypeIdStruct& a, const ElementTypeIdStruct& b) {
    return detail::boxEqual(a.elementType, b.elementType);
  }
  friend bool operator<(const ElementTypeIdStruct& a, const ElementTypeIdStruct& b) {
    return detail::boxLess(a.elementType, b.elementType);
  }
};
using ListTypeIdStruct = ElementTypeIdStruct<12>;
using SetTypeIdStruct = ElementTypeIdStruct<13>;

// Either box can be empty by itself; the struct counts as empty only when both are.
struct MapTypeIdStruct {
  detail::TypeIdBox keyType;
  detail::TypeIdBox valueType;

  static constexpr std::string_view __tarngen_get_class_name() noexcept { return "MapTypeId"; }
  static constexpr std::string_view __tarngen_get_field_name(std::int16_t ordinal) noexcept {
    return ordinal == 1 ? "keyType" : ordinal == 2 ? "valueType" : "";
  }
  void __tarngen_clear() noexcept {
    keyType.reset();
    valueType.reset();
  }
  bool __tarngen_is_empty() const noexcept { return !keyType && !valueType; }
  friend bool operator==(const MapTypeIdStruct& a, const MapTypeIdStruct& b) {
    return detail::boxEqual(a.keyType, b.keyType) && detail::boxEqual(a.valueType, b.valueType);
  }
  // The key types first; when they are equal (or both empty), the values.
  friend bool operator<(const MapTypeIdStruct& a, const MapTypeIdStruct& b) {
    // For map<string, i32> and map<string, i64> the keys are equal, so the values decide: i32 has
    // id 4 and i64 has id 5, which puts the first map first. With unequal keys the values are not
    // looked at.
    if (!detail::boxEqual(a.keyType, b.keyType)) return detail::boxLess(a.keyType, b.keyType);
    return detail::boxLess(a.valueType, b.valueType);
  }
};

class TypeIdUnion {
 public:
  // These numbers must match the positions of the alternatives in Storage, because getType casts
  // the variant index straight to this enum. userDefinedType is 11, for example, and std::string
  // stands at index 11. A member inserted in one list only, or at different places in the two,
  // would make later ids name the wrong type.
  enum class Type : std::int32_t {
    __EMPTY__ = 0,
    boolType = 1,
    byteType,
    i16Type,
    i32Type,
    i64Type,
    floatType,
    doubleType,
    stringType,
    binaryType,
    anyType,
    userDefinedType,
    listType,
    setType,
    mapType,
  };
  using Storage = std::variant<std::monostate, BoolTypeIdStruct, ByteTypeIdStruct, I16TypeIdStruct,
                               I32TypeIdStruct, I64TypeIdStruct, FloatTypeIdStruct, DoubleTypeIdStruct,
                               StringTypeIdStruct, BinaryTypeIdStruct, AnyTypeIdStruct, std::string,
                               ListTypeIdStruct, SetTypeIdStruct, MapTypeIdStruct>;

  TypeIdUnion() noexcept = default;
  // The argument's type selects the member: a std::string becomes userDefinedType, a
  // MapTypeIdStruct becomes mapType. The constraint removes this constructor for arguments that
  // Storage cannot be built from.
  template <class T>
    requires std::is_constructible_v<Storage, T&&>
  explicit TypeIdUnion(T&& member) : value_(std::forward<T>(member)) {}
  TypeIdUnion(const TypeIdUnion&) = default;
  // A moved-from std::variant keeps its alternative, so the source would go on reporting, say,
  // userDefinedType with an unspecified string. Resetting it to index 0 makes it truly empty.
  TypeIdUnion(TypeIdUnion&& o) noexcept : value_(std::move(o.value_)) { o.value_.emplace<0>(); }
  TypeIdUnion& operator=(const TypeIdUnion&) = default;
  TypeIdUnion& operator=(TypeIdUnion&& o) noexcept {
    // Without this test a self-move would end with the reset below and lose the value.
    if (this != &o) {
      value_ = std::move(o.value_);
      o.value_.emplace<0>();
    }
    return *this;
  }

  Type getType() const noexcept { return Type(value_.index()); }
  const Storage& storage() const noexcept { return value_; }
  Storage& storage() noexcept { return value_; }

  void __tarngen_clear() noexcept { value_.emplace<0>(); }
  // Tells whether a member is set, not whether that member has content: a list whose element box
  // is empty still makes the union non-empty.
  bool __tarngen_is_empty() const noexcept { return value_.index() == 0; }
  static constexpr std::string_view __tarngen_get_class_name() noexcept { return "TypeId"; }
  static std::string_view __tarngen_get_field_name(std::int16_t ordinal) noexcept;
  void swap(TypeIdUnion& o) noexcept {
    // Each step empties its source, so tmp ends up empty. Swapping a union with itself also keeps
    // the value: the middle assignment does nothing and tmp is moved back.
    TypeIdUnion tmp(std::move(*this));
    *this = std::move(o);
    o = std::move(tmp);
  }

  // The indexes must match before the members are compared, and equal containers are walked down
  // to their leaves, so the cost grows with the tree. Under the order below, i64 (5) comes before
  // any user-defined name (11), and two user-defined names compare as strings.
  friend bool operator==(const TypeIdUnion& a, const TypeIdUnion& b) { return a.value_ == b.value_; }
  // The smaller member id first (empty first); the same member by value.
  friend bool operator<(const TypeIdUnion& a, const TypeIdUnion& b) { return a.value_ < b.value_; }

 private:
  Storage value_;
};

// The enumerator name of a member id (1 to 14), else empty.
std::string_view typeIdMemberName(TypeIdUnion::Type t) noexcept;

namespace detail {

// How code holds an identifier.
class TypeIdWrapper {
 public:
  // Makes an empty identifier, which can be compared and copied but has no name to print.
  TypeIdWrapper() noexcept = default;
  // Implicit, so a member struct can be passed where a TypeId is expected. std::string is excluded
  // to send it to the explicit constructor below; otherwise a string argument would silently turn
  // into a user-defined type.
  template <class P>
    requires(std::is_constructible_v<TypeIdUnion::Storage, P&&> && !std::is_same_v<std::decay_t<P>, std::string>)
  TypeIdWrapper(P&& member) : data_(std::forward<P>(member)) {}  // NOLINT: a member is an identifier
  explicit TypeIdWrapper(std::string userDefined) : data_(std::move(userDefined)) {}
  explicit TypeIdWrapper(TypeIdUnion data) noexcept : data_(std::move(data)) {}

  static TypeIdWrapper list(TypeIdWrapper element);
  static TypeIdWrapper set(TypeIdWrapper element);
  static TypeIdWrapper map(TypeIdWrapper key, TypeIdWrapper value);

  const TypeIdUnion& toRecord() const noexcept { return data_; }
  TypeIdUnion& toRecord() noexcept { return data_; }

  friend bool operator==(const TypeIdWrapper& a, const TypeIdWrapper& b) { return a.data_ == b.data_; }
  friend bool operator<(const TypeIdWrapper& a, const TypeIdWrapper& b) { return a.data_ < b.data_; }

 private:
  TypeIdUnion data_;
};

// The readable name: "i64", "list<map<string, i32>>", a user-defined name
// unchanged. Throws std::runtime_error for an empty identifier or a
// container whose box is empty; the first fault of the depth-first walk.
std::string toTypeidName(const TypeIdUnion& id);
inline std::string toTypeidName(const TypeIdWrapper& id) { return toTypeidName(id.toRecord()); }

[[noreturn]] void throwTypeIdAccessInactiveKind(std::string_view actual);
[[noreturn]] void throwListBadElementType();
[[noreturn]] void throwSetBadElementType();
[[noreturn]] void throwMapBadKeyType();
[[noreturn]] void throwMapBadValueType();

}  // namespace detail

using TypeId = detail::TypeIdWrapper;

// The constants can be copied freely but, being const, cannot be emptied by a move.
struct TypeIds {
  static inline const TypeId Bool{BoolTypeIdStruct{}};
  static inline const TypeId Byte{ByteTypeIdStruct{}};
  static inline const TypeId I16{I16TypeIdStruct{}};
  static inline const TypeId I32{I32TypeIdStruct{}};
  static inline const TypeId I64{I64TypeIdStruct{}};
  static inline const TypeId Float{FloatTypeIdStruct{}};
  static inline const TypeId Double{DoubleTypeIdStruct{}};
  static inline const TypeId String{StringTypeIdStruct{}};
  static inline const TypeId Binary{BinaryTypeIdStruct{}};
  static inline const TypeId Any{AnyTypeIdStruct{}};
};

// The module's schema accessors: it carries no schema bytes.
struct type_id_constants {
  static std::string_view _tarngen_schema_76421eb844756ce2() noexcept { return {}; }
  static const std::vector<std::string_view>& _tarngen_schema_76421eb844756ce2_includes() {
    return ::tarn::detail::empty_schema_bundle();
  }
  static const std::vector<std::string_view>& _tarngen_schema_76421eb844756ce2_uris() {
    return ::tarn::detail::empty_schema_bundle();
  }
};

}  // namespace tarn::type_system

namespace tarn::detail {
// The specialisations are written in tarn::detail because that is where their template lives.
// IsEnum is true only for the member id enum. List and set go in through their aliases, which name
// different types and so do not collide.
#define TARN_TYPE_ID_SCHEMA(Type, IsEnum)                                                                   \
  template <>                                                                                               \
  struct RpcSchemaAssociation<::tarn::type_system::Type, IsEnum> {                                          \
    static const std::vector<std::string_view>& bundle() {                                                  \
      return ::tarn::type_system::type_id_constants::_tarngen_schema_76421eb844756ce2_includes();           \
    }                                                                                                       \
  };
TARN_TYPE_ID_SCHEMA(TypeIdUnion, false)
TARN_TYPE_ID_SCHEMA(TypeIdUnion::Type, true)
TARN_TYPE_ID_SCHEMA(BoolTypeIdStruct, false)
TARN_TYPE_ID_SCHEMA(ByteTypeIdStruct, false)
TARN_TYPE_ID_SCHEMA(I16TypeIdStruct, false)
TARN_TYPE_ID_SCHEMA(I32TypeIdStruct, false)
TARN_TYPE_ID_SCHEMA(I64TypeIdStruct, false)
TARN_TYPE_ID_SCHEMA(FloatTypeIdStruct, false)
TARN_TYPE_ID_SCHEMA(DoubleTypeIdStruct, false)
TARN_TYPE_ID_SCHEMA(StringTypeIdStruct, false)
TARN_TYPE_ID_SCHEMA(BinaryTypeIdStruct, false)
TARN_TYPE_ID_SCHEMA(AnyTypeIdStruct, false)
TARN_TYPE_ID_SCHEMA(ListTypeIdStruct, false)
TARN_TYPE_ID_SCHEMA(SetTypeIdStruct, false)
TARN_TYPE_ID_SCHEMA(MapTypeIdStruct, false)
#undef TARN_TYPE_ID_SCHEMA
}  // namespace tarn::detail

// Inheriting the string_view formatter brings its format specs along, so "{:>8}" pads "i64" with
// five spaces on the left.
template <>
struct fmt::formatter<tarn::type_system::detail::TypeIdWrapper> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const tarn::type_system::detail::TypeIdWrapper& id, Context& ctx) const {
    // The name is a temporary string that lives until this call returns, so the view made from it
    // stays valid. An empty or incomplete identifier throws from here, in the middle of
    // formatting.
    return fmt::formatter<std::string_view>::format(tarn::type_system::detail::toTypeidName(id), ctx);
  }
};
