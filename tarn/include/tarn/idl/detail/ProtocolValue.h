// The protocol value model: a schema-less, in-memory form of any value the
// serialization protocols can express.
//
// `Value` is a union of the protocols' base types, a nested structure
// (`Object`: a type name and members keyed by field id) and the three
// container kinds. Non-scalar payloads live in a box the value owns, so a
// value is one payload word and a discriminator. Where one type nests in
// the other it is held through its wrapper (`ValueWrapper`,
// `ObjectWrapper`), which adds the hash and the conversion to a dynamic
// document. Sets and maps of values hash with `hash_value` and compare with
// value equality; both keep their entries in one array, in insertion order,
// and iterate from the newest entry to the oldest.
//
// On the wire a value is a structure holding at most its active
// alternative under the alternative's field id, then the stop.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <drosk/container/Chunked.h>
#include <drosk/io/IoChunk.h>
#include <drosk/json/dynamic.h>

#include <tarn/detail/Enum.h>
#include <tarn/protocol/Protocol.h>

namespace tarn::protocol::detail {

class ValueWrapper;
class ObjectWrapper;

// The hash of a value; equal values hash alike.
std::uint64_t hash_value(const ValueWrapper& value);

struct ValueHasher {
  std::size_t operator()(const ValueWrapper& v) const { return std::size_t(hash_value(v)); }
};
struct ValueEqualTo {
  bool operator()(const ValueWrapper& a, const ValueWrapper& b) const;
};

using ValueList = std::vector<ValueWrapper>;
using ValueSet = drosk::ChunkedVectorSet<ValueWrapper, ValueHasher, ValueEqualTo>;
// A map entry (two values) takes the entry-array layout of ChunkedFastMap;
// named directly so that it can be declared while the value is incomplete.
using ValueMap = drosk::chunked_hash::detail::ChunkedContainer<
    drosk::chunked_hash::detail::VectorContainerPolicy<ValueWrapper, ValueWrapper, ValueHasher, ValueEqualTo, void,
                                                       true>>;
using MemberMap = drosk::ChunkedNodeMap<std::int16_t, ValueWrapper>;

namespace detail {

class Object;

class Value {
 public:
  enum Type : std::int32_t {
    __EMPTY__ = 0,
    boolValue = 1,
    byteValue = 2,
    i16Value = 3,
    i32Value = 4,
    i64Value = 5,
    floatValue = 6,
    doubleValue = 7,
    stringValue = 8,
    binaryValue = 9,
    objectValue = 11,
    listValue = 14,
    setValue = 15,
    mapValue = 16,
  };

  Value() noexcept { u_.i64 = 0; }
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() { __tarngen_destruct(); }

  Type getType() const noexcept { return type_; }

  Value& set_boolValue(bool v) noexcept;
  Value& set_byteValue(std::int8_t v) noexcept;
  Value& set_i16Value(std::int16_t v) noexcept;
  Value& set_i32Value(std::int32_t v) noexcept;
  Value& set_i64Value(std::int64_t v) noexcept;
  Value& set_floatValue(float v) noexcept;
  Value& set_doubleValue(double v) noexcept;
  Value& set_stringValue(std::string v);
  Value& set_binaryValue(drosk::IoChunk v);
  Value& set_objectValue(const ObjectWrapper& v);
  Value& set_objectValue(ObjectWrapper&& v);
  Value& set_objectValue(std::unique_ptr<ObjectWrapper> v) noexcept;
  Value& set_listValue(const ValueList& v);
  Value& set_listValue(ValueList&& v);
  Value& set_listValue(std::unique_ptr<ValueList> v) noexcept;
  Value& set_setValue(const ValueSet& v);
  Value& set_setValue(ValueSet&& v);
  Value& set_setValue(std::unique_ptr<ValueSet> v) noexcept;
  Value& set_mapValue(const ValueMap& v);
  Value& set_mapValue(ValueMap&& v);
  Value& set_mapValue(std::unique_ptr<ValueMap> v) noexcept;

  // The payload of the active alternative; another alternative throws
  // bad_union_field_access, an absent box the null-payload logic_error.
  bool get_boolValue() const { return check(boolValue), u_.b; }
  std::int8_t get_byteValue() const { return check(byteValue), u_.i8; }
  std::int16_t get_i16Value() const { return check(i16Value), u_.i16; }
  std::int32_t get_i32Value() const { return check(i32Value), u_.i32; }
  std::int64_t get_i64Value() const { return check(i64Value), u_.i64; }
  float get_floatValue() const { return check(floatValue), u_.f; }
  double get_doubleValue() const { return check(doubleValue), u_.d; }
  const std::string& get_stringValue() const { return *box(stringValue, u_.str); }
  const drosk::IoChunk& get_binaryValue() const { return *box(binaryValue, u_.bin); }
  const ObjectWrapper& get_objectValue() const { return *box(objectValue, u_.obj); }
  const ValueList& get_listValue() const { return *box(listValue, u_.list); }
  const ValueSet& get_setValue() const { return *box(setValue, u_.set); }
  const ValueMap& get_mapValue() const { return *box(mapValue, u_.map); }
  std::string& mutable_stringValue() { return *box(stringValue, u_.str); }
  drosk::IoChunk& mutable_binaryValue() { return *box(binaryValue, u_.bin); }
  ObjectWrapper& mutable_objectValue() { return *box(objectValue, u_.obj); }
  ValueList& mutable_listValue() { return *box(listValue, u_.list); }
  ValueSet& mutable_setValue() { return *box(setValue, u_.set); }
  ValueMap& mutable_mapValue() { return *box(mapValue, u_.map); }

  // Releases the payload; the discriminator stays.
  void __tarngen_destruct() noexcept;
  void __tarngen_clear() noexcept {
    __tarngen_destruct();
    type_ = __EMPTY__;
    u_.i64 = 0;
  }
  bool __tarngen_is_empty() const noexcept { return type_ == __EMPTY__; }
  void swap(Value& other) noexcept {
    Value tmp(std::move(other));
    other = std::move(*this);
    *this = std::move(tmp);
  }

  friend bool operator==(const Value& a, const Value& b);
  friend bool operator<(const Value& a, const Value& b) { return compare(a, b) < 0; }
  // Three-way: the discriminator first, then the payload. Floats compare
  // by IEEE rules, so a NaN is unordered against everything.
  static std::partial_ordering compare(const Value& a, const Value& b);

  template <class Reader>
  std::uint32_t readUncounted(Reader& in);
  template <class Writer>
  std::uint32_t write(Writer& out) const;
  template <class Writer>
  std::uint32_t serializedSize(const Writer& out) const;
  template <class Writer>
  std::uint32_t serializedSizeZC(const Writer& out) const;

  static const char* __tarngen_get_class_name() noexcept { return "Value"; }
  // The alternative's name by ordinal 1..13; ordinal 0 gives an empty view.
  static std::string_view __tarngen_get_field_name(std::int16_t ordinal) noexcept;

 private:
  void check(Type t) const {
    if (type_ != t) throwWrongAlternative();
  }
  template <class T>
  T* box(Type t, T* p) const {
    check(t);
    if (p == nullptr) throwNoBox();
    return p;
  }
  [[noreturn]] static void throwWrongAlternative();
  [[noreturn]] static void throwNoBox();
  // Installs `t` with the payload word prepared in `u` (ownership passes).
  template <class U>
  void install(Type t, U&& setWord) noexcept;

  union Payload {
    bool b;
    std::int8_t i8;
    std::int16_t i16;
    std::int32_t i32;
    std::int64_t i64;
    float f;
    double d;
    std::string* str;
    drosk::IoChunk* bin;
    ObjectWrapper* obj;
    ValueList* list;
    ValueSet* set;
    ValueMap* map;
  } u_;
  Type type_ = __EMPTY__;
};

class Object {
 public:
  Object();
  Object(std::string type, std::unique_ptr<MemberMap> members);
  Object(const Object& other);
  Object(Object&& other) noexcept;
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;
  ~Object();

  std::string type;
  // Never null, except in an object that was the source of a move.
  std::unique_ptr<MemberMap> members;
  struct {
    bool type = false;
  } __isset;

  const MemberMap& get_members() const;
  MemberMap& mutable_members();

  void __tarngen_clear();
  static constexpr bool __tarngen_is_empty() noexcept { return false; }
  void swap(Object& other) noexcept;

  friend bool operator==(const Object& a, const Object& b);
  friend bool operator<(const Object& a, const Object& b) { return compare(a, b) < 0; }
  static std::partial_ordering compare(const Object& a, const Object& b);

  template <class Reader>
  std::uint32_t readUncounted(Reader& in);
  template <class Writer>
  std::uint32_t write(Writer& out) const;
  template <class Writer>
  std::uint32_t serializedSize(const Writer& out) const;
  template <class Writer>
  std::uint32_t serializedSizeZC(const Writer& out) const;

  static const char* __tarngen_get_class_name() noexcept { return "Object"; }
  static std::string_view __tarngen_get_field_name(std::int16_t ordinal) noexcept;
};

}  // namespace detail

class ValueWrapper : public detail::Value {
 public:
  using detail::Value::Value;
  ValueWrapper() noexcept = default;
  ValueWrapper(const detail::Value& v) : detail::Value(v) {}
  ValueWrapper(detail::Value&& v) noexcept : detail::Value(std::move(v)) {}

  ValueList& emplace_list(std::unique_ptr<ValueList> list) noexcept {
    set_listValue(std::move(list));
    return mutable_listValue();
  }
  ValueList& emplace_list(const ValueList& list) {
    set_listValue(list);
    return mutable_listValue();
  }
  ValueList& emplace_list(ValueList&& list) {
    set_listValue(std::move(list));
    return mutable_listValue();
  }

  // The value as a dynamic document: containers become arrays and objects,
  // map keys their text.
  drosk::dynamic toDynamicImpl() const;

  detail::Value& inner() noexcept { return *this; }
  const detail::Value& inner() const noexcept { return *this; }
};

class ObjectWrapper : public detail::Object {
 public:
  using detail::Object::Object;
  ObjectWrapper() = default;
  ObjectWrapper(const detail::Object& o) : detail::Object(o) {}
  ObjectWrapper(detail::Object&& o) noexcept : detail::Object(std::move(o)) {}

  // Empty when the object has no members (the type name does not count).
  bool __tarngen_is_empty() const noexcept { return !members || members->empty(); }
  drosk::dynamic toDynamicImpl() const;

  detail::Object& inner() noexcept { return *this; }
  const detail::Object& inner() const noexcept { return *this; }
};

inline detail::Value* into_inner_value(ValueWrapper* v) noexcept { return v; }
inline detail::Object* into_inner_object(ObjectWrapper* o) noexcept { return o; }

static_assert(std::is_same_v<ValueMap, drosk::ChunkedFastMap<ValueWrapper, ValueWrapper, ValueHasher, ValueEqualTo>>);
static_assert(sizeof(ValueWrapper) == 16);

// The strict weak order that sorting uses: the value order, made total by
// placing NaNs after every other float and double and ordering them by bit
// pattern. On values without NaNs it is the value order.
bool totalLess(const detail::Value& a, const detail::Value& b);

}  // namespace tarn::protocol::detail

namespace tarn {

namespace detail {
template <class T>
struct RpcStructTraits;

// The field names SimpleJSON readers meet: the id and wire type of a known
// name; an unknown name leaves both unchanged.
template <>
struct RpcStructTraits<protocol::detail::detail::Value> {
  static void translateFieldName(std::string_view name, std::int16_t& id, protocol::FieldTypeCode& type);
};
template <>
struct RpcStructTraits<protocol::detail::detail::Object> {
  static void translateFieldName(std::string_view name, std::int16_t& id, protocol::FieldTypeCode& type);
};
}  // namespace detail

template <>
struct RpcEnumTraits<protocol::detail::detail::Value::Type> {
  using Type = protocol::detail::detail::Value::Type;
  static bool findName(Type v, std::string_view* out) noexcept;
  static bool findValue(std::string_view name, Type* out) noexcept;
};

namespace util {
// The enumerator's name, or the decimal number when it has none.
std::string enumNameSafe(protocol::detail::detail::Value::Type v);
}  // namespace util

}  // namespace tarn
