/*
 * Builds nested type identifiers, compares the boxes that hold them and renders them as text. A
 * container keeps its element, key or value type in a heap-allocated box, which lets the union
 * hold values of its own type. Boxes own their contents, and copying one copies what it holds. An
 * empty box can be copied and compared, but naming a container that has one throws.
 */
#include <tarn/type_system/TypeId.h>

#include <stdexcept>

namespace tarn::type_system {

namespace detail {

TypeIdBox::TypeIdBox(TypeIdUnion value) : p_(std::make_unique<TypeIdUnion>(std::move(value))) {}
TypeIdBox::TypeIdBox(const TypeIdBox& o) : p_(o.p_ ? std::make_unique<TypeIdUnion>(*o.p_) : nullptr) {}
TypeIdBox& TypeIdBox::operator=(const TypeIdBox& o) {
  // The new value is built before the old one is released, so a copy that throws leaves this box
  // unchanged, and assigning from a box nested inside this one works.
  if (this != &o) p_ = o.p_ ? std::make_unique<TypeIdUnion>(*o.p_) : nullptr;
  return *this;
}
// Deleting the union needs its complete type, and the union in turn holds structs with boxes, so
// destruction is defined out of line.
TypeIdBox::~TypeIdBox() = default;
void TypeIdBox::reset() noexcept { p_.reset(); }

bool boxEqual(const TypeIdBox& a, const TypeIdBox& b) {
  // Two empty boxes are equal, and an empty one never equals a full one. Past this line both can
  // be dereferenced.
  if (!a || !b) return !a && !b;
  return *a == *b;
}

// Empty before present; both present: the union order.
bool boxLess(const TypeIdBox& a, const TypeIdBox& b) {
  // Testing b first makes two empty boxes "not less" in both directions, as a strict ordering
  // requires.
  if (!b) return false;
  if (!a) return true;
  return !(*a == *b) && *a < *b;
}

// The element is taken by value and moved into the box, so the new list owns it independently of
// the caller's object.
TypeIdWrapper TypeIdWrapper::list(TypeIdWrapper element) {
  ListTypeIdStruct s;
  s.elementType = TypeIdBox(std::move(element.data_));
  return TypeIdWrapper(std::move(s));
}
TypeIdWrapper TypeIdWrapper::set(TypeIdWrapper element) {
  SetTypeIdStruct s;
  s.elementType = TypeIdBox(std::move(element.data_));
  return TypeIdWrapper(std::move(s));
}
TypeIdWrapper TypeIdWrapper::map(TypeIdWrapper key, TypeIdWrapper value) {
  MapTypeIdStruct s;
  s.keyType = TypeIdBox(std::move(key.data_));
  s.valueType = TypeIdBox(std::move(value.data_));
  return TypeIdWrapper(std::move(s));
}

namespace {

void appendName(std::string& out, const TypeIdUnion& id);

// The callback must not return, because the box is dereferenced right after it. Each one passed
// below throws and names the part that is absent.
void appendBoxed(std::string& out, const TypeIdBox& box, void (*missing)()) {
  if (!box) missing();
  appendName(out, *box);
}

void appendName(std::string& out, const TypeIdUnion& id) {
  // Indexed by the position of the active alternative in the storage, so both orders must agree: 1
  // is "bool" and 10 is "any". Positions 11 to 14 have their own cases above the default.
  static constexpr std::string_view kPrimitive[] = {"",       "bool",   "byte",   "i16",
                                                    "i32",    "i64",    "float",  "double",
                                                    "string", "binary", "any"};
  const auto& s = id.storage();
  switch (id.getType()) {
    case TypeIdUnion::Type::__EMPTY__: throw std::runtime_error("tried to access empty TypeId");
    case TypeIdUnion::Type::userDefinedType: out += std::get<11>(s); return;
    case TypeIdUnion::Type::listType:
      out += "list<";
      appendBoxed(out, std::get<12>(s).elementType, throwListBadElementType);
      out += '>';
      return;
    case TypeIdUnion::Type::setType:
      out += "set<";
      appendBoxed(out, std::get<13>(s).elementType, throwSetBadElementType);
      out += '>';
      return;
    case TypeIdUnion::Type::mapType:
      out += "map<";
      appendBoxed(out, std::get<14>(s).keyType, throwMapBadKeyType);
      out += ", ";
      appendBoxed(out, std::get<14>(s).valueType, throwMapBadValueType);
      out += '>';
      return;
    default: out += kPrimitive[s.index()]; return;
  }
}

}  // namespace

// A map from string to a list of i64 gives "map<string, list<i64>>". If a nested type is missing,
// the partial text is dropped with the local string.
std::string toTypeidName(const TypeIdUnion& id) {
  std::string out;
  appendName(out, id);
  return out;
}

void throwTypeIdAccessInactiveKind(std::string_view actual) {
  throw std::runtime_error(fmt::format("tried to access TypeId with inactive kind, actual kind was: {}", actual));
}
void throwListBadElementType() {
  throw std::runtime_error(
      "TypeId::List does not contain an element type. This indicates invalid schema information.");
}
void throwSetBadElementType() {
  throw std::runtime_error(
      "TypeId::Set does not contain an element type. This indicates invalid schema information.");
}
void throwMapBadKeyType() {
  throw std::runtime_error("TypeId::Map does not contain a key type. This indicates invalid schema information.");
}
void throwMapBadValueType() {
  throw std::runtime_error("TypeId::Map does not contain a value type. This indicates invalid schema information.");
}

}  // namespace detail

std::string_view typeIdMemberName(TypeIdUnion::Type t) noexcept {
  static constexpr std::string_view kNames[] = {
      "",          "boolType",   "byteType",   "i16Type",         "i32Type",  "i64Type", "floatType", "doubleType",
      "stringType", "binaryType", "anyType",   "userDefinedType", "listType", "setType", "mapType"};
  // Zero, negative and too large values give an empty view with null data; 11 gives
  // "userDefinedType". The bound 15 is the table's length and must change with it.
  const auto i = std::int32_t(t);
  return i > 0 && i < 15 ? kNames[i] : std::string_view();
}

// Any ordinal may be passed, since the range is checked after the cast.
std::string_view TypeIdUnion::__tarngen_get_field_name(std::int16_t ordinal) noexcept {
  return typeIdMemberName(Type(ordinal));
}

}  // namespace tarn::type_system
