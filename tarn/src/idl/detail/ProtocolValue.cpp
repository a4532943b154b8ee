/*
 * Implements a tagged union, Value, and a typed member map, Object, with equality, ordering,
 * hashing and conversion to a dynamic document. A Value keeps scalars in its payload word and
 * strings, binaries and containers in heap boxes it owns; type_ says which member is live, and
 * setters and assignments replace both through install. Comparison, hashing and conversion switch
 * on the type and recurse into containers. Equality and hashing must change together, since equal
 * values have to hash alike. Ordering sorts unordered containers first, under a total order that
 * also places NaNs.
 */
#include <tarn/idl/detail/ProtocolValue.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <stdexcept>

#include <fmt/format.h>
#include <xxhash.h>

#include <tarn/RpcAppError.h>
#include <tarn/detail/PairMix64.h>

namespace tarn::protocol::detail {

namespace detail {

// ---- construction, copy, move -------------------------------------------

void Value::throwWrongAlternative() { tarn::detail::throw_on_bad_union_field_access(); }
void Value::throwNoBox() { tarn::detail::throw_on_nullptr_dereferencing(); }

// Frees the box that type_ names and zeroes the word, but leaves type_ as it was. A caller that
// goes on using the object must set type_ afterwards, as install does.
void Value::__tarngen_destruct() noexcept {
  switch (type_) {
    case stringValue: delete u_.str; break;
    case binaryValue: delete u_.bin; break;
    case objectValue: delete u_.obj; break;
    case listValue: delete u_.list; break;
    case setValue: delete u_.set; break;
    case mapValue: delete u_.map; break;
    default: break;
  }
  u_.i64 = 0;
}

// The order matters: the old box is freed while type_ still describes it, then the new word is
// written, and type_ changes last. setWord runs after the old payload is gone, so it must not read
// from that payload, and it must not throw because install is noexcept. Callers therefore allocate
// any new box beforehand.
template <class U>
void Value::install(Type t, U&& setWord) noexcept {
  __tarngen_destruct();
  setWord(u_);
  type_ = t;
}

namespace {
// A deep copy of `from`'s payload word (scalars as they are, boxes anew).
template <class Payload>
Payload copyPayload(Value::Type t, const Payload& from, const Value& source) {
  // At most one box is allocated directly here, so a throwing copy leaves nothing half built to
  // release. The getters read from source, which must therefore hold alternative t.
  Payload p;
  p.i64 = 0;
  switch (t) {
    case Value::stringValue: p.str = new std::string(source.get_stringValue()); break;
    case Value::binaryValue: p.bin = new drosk::IoChunk(source.get_binaryValue()); break;
    case Value::objectValue: p.obj = new ObjectWrapper(source.get_objectValue()); break;
    case Value::listValue: p.list = new ValueList(source.get_listValue()); break;
    case Value::setValue: p.set = new ValueSet(source.get_setValue()); break;
    case Value::mapValue: p.map = new ValueMap(source.get_mapValue()); break;
    // Scalars and the empty state own nothing, so the whole word is copied.
    default: p = from; break;
  }
  return p;
}
}  // namespace

// type_ is set before the payload is copied. If the copy throws, the constructor has not finished
// and the destructor does not run, so the mismatched pair is never freed.
Value::Value(const Value& other) : type_(other.type_) { u_ = copyPayload(other.type_, other.u_, other); }

// Takes over the box pointer. Resetting other to empty keeps its destructor from deleting the same
// box.
Value::Value(Value&& other) noexcept : u_(other.u_), type_(other.type_) {
  other.u_.i64 = 0;
  other.type_ = __EMPTY__;
}

Value& Value::operator=(const Value& other) {
  if (this == &other) return *this;
  // The copy is complete before the old payload goes.
  Payload copy = copyPayload(other.type_, other.u_, other);
  // Nothing can throw from here on, so a failed copy leaves this value unchanged. Assigning a
  // value from inside its own list also works, as the copy no longer depends on the list that
  // install frees.
  install(other.type_, [&](Payload& u) { u = copy; });
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  // The payload is lifted out and other is emptied before install runs, because other may sit
  // inside this value's own box. With v = std::move(element of v's list), install deletes that
  // list and other with it; emptying other afterwards would touch freed memory, and leaving it
  // full would free the stolen box.
  const Payload p = other.u_;
  const Type t = other.type_;
  other.u_.i64 = 0;
  other.type_ = __EMPTY__;
  install(t, [&](Payload& u) { u = p; });
  return *this;
}

// ---- setters ----------------------------------------------------------

Value& Value::set_boolValue(bool v) noexcept {
  // The scalar setters share this form: install drops whatever was held before, and the lambda
  // writes the one member that matches the new type.
  install(boolValue, [&](Payload& u) { u.b = v; });
  return *this;
}
Value& Value::set_byteValue(std::int8_t v) noexcept {
  install(byteValue, [&](Payload& u) { u.i8 = v; });
  return *this;
}
Value& Value::set_i16Value(std::int16_t v) noexcept {
  install(i16Value, [&](Payload& u) { u.i16 = v; });
  return *this;
}
Value& Value::set_i32Value(std::int32_t v) noexcept {
  install(i32Value, [&](Payload& u) { u.i32 = v; });
  return *this;
}
Value& Value::set_i64Value(std::int64_t v) noexcept {
  install(i64Value, [&](Payload& u) { u.i64 = v; });
  return *this;
}
Value& Value::set_floatValue(float v) noexcept {
  install(floatValue, [&](Payload& u) { u.f = v; });
  return *this;
}
Value& Value::set_doubleValue(double v) noexcept {
  install(doubleValue, [&](Payload& u) { u.d = v; });
  return *this;
}
// The box is allocated before install, so if allocation throws, the previous value is still in
// place.
Value& Value::set_stringValue(std::string v) {
  auto* box = new std::string(std::move(v));
  install(stringValue, [&](Payload& u) { u.str = box; });
  return *this;
}
Value& Value::set_binaryValue(drosk::IoChunk v) {
  auto* box = new drosk::IoChunk(std::move(v));
  install(binaryValue, [&](Payload& u) { u.bin = box; });
  return *this;
}
// The copying and moving overloads box their argument first and then hand it to the unique_ptr
// overload. That makes it valid to pass a reference into this value's current payload, since the
// payload is freed after the new box exists. The list, set and map setters follow the same scheme.
Value& Value::set_objectValue(const ObjectWrapper& v) { return set_objectValue(std::make_unique<ObjectWrapper>(v)); }
Value& Value::set_objectValue(ObjectWrapper&& v) {
  return set_objectValue(std::make_unique<ObjectWrapper>(std::move(v)));
}
// Ownership passes to the value at release(). A null pointer is accepted and leaves the type as
// objectValue with no box behind it.
Value& Value::set_objectValue(std::unique_ptr<ObjectWrapper> v) noexcept {
  install(objectValue, [&](Payload& u) { u.obj = v.release(); });
  return *this;
}
Value& Value::set_listValue(const ValueList& v) { return set_listValue(std::make_unique<ValueList>(v)); }
Value& Value::set_listValue(ValueList&& v) { return set_listValue(std::make_unique<ValueList>(std::move(v))); }
Value& Value::set_listValue(std::unique_ptr<ValueList> v) noexcept {
  install(listValue, [&](Payload& u) { u.list = v.release(); });
  return *this;
}
Value& Value::set_setValue(const ValueSet& v) { return set_setValue(std::make_unique<ValueSet>(v)); }
Value& Value::set_setValue(ValueSet&& v) { return set_setValue(std::make_unique<ValueSet>(std::move(v))); }
Value& Value::set_setValue(std::unique_ptr<ValueSet> v) noexcept {
  install(setValue, [&](Payload& u) { u.set = v.release(); });
  return *this;
}
Value& Value::set_mapValue(const ValueMap& v) { return set_mapValue(std::make_unique<ValueMap>(v)); }
Value& Value::set_mapValue(ValueMap&& v) { return set_mapValue(std::make_unique<ValueMap>(std::move(v))); }
Value& Value::set_mapValue(std::unique_ptr<ValueMap> v) noexcept {
  install(mapValue, [&](Payload& u) { u.map = v.release(); });
  return *this;
}

// Takes a 1-based position, not a field id: ordinal 10 is objectValue, whose id in the JSON name
// table is 11. Ordinal 0, negative numbers and anything from 14 up give an empty name; the sign is
// tested before the cast to an unsigned index.
std::string_view Value::__tarngen_get_field_name(std::int16_t ordinal) noexcept {
  static constexpr std::array<std::string_view, 14> kNames = {
      std::string_view(), "boolValue",  "byteValue",   "i16Value",    "i32Value",  "i64Value", "floatValue",
      "doubleValue",      "stringValue", "binaryValue", "objectValue", "listValue", "setValue", "mapValue"};
  return ordinal >= 0 && std::size_t(ordinal) < kNames.size() ? kNames[std::size_t(ordinal)] : std::string_view();
}

// ---- Object -------------------------------------------------------------

Object::Object() : members(std::make_unique<MemberMap>()) {}
// A null map is replaced by an empty one, so a freshly constructed Object has a box. The type
// counts as set even when t is an empty string.
Object::Object(std::string t, std::unique_ptr<MemberMap> m) : type(std::move(t)), members(std::move(m)) {
  if (!members) members = std::make_unique<MemberMap>();
  __isset.type = true;
}
// Reads the source through get_members, so the source must still have its box; copying a
// moved-from Object raises the null-dereference error instead.
Object::Object(const Object& other)
    : type(other.type), members(std::make_unique<MemberMap>(other.get_members())), __isset(other.__isset) {}
Object::Object(Object&& other) noexcept
    : type(std::move(other.type)), members(std::move(other.members)), __isset(other.__isset) {
  // A moved-from std::string has unspecified contents, so it is cleared explicitly. The source is
  // left with an empty type and no member box.
  other.type.clear();
}
Object& Object::operator=(const Object& other) {
  if (this != &other) {
    // The copy, which can throw, is made into a temporary; the swap that follows cannot, so *this
    // changes completely or not at all.
    Object tmp(other);
    swap(tmp);
  }
  return *this;
}
Object& Object::operator=(Object&& other) noexcept {
  if (this != &other) {
    type = std::move(other.type);
    other.type.clear();
    members = std::move(other.members);
    __isset = other.__isset;
  }
  return *this;
}
Object::~Object() = default;

// The box is null after a move, so both accessors check it before handing out a reference.
const MemberMap& Object::get_members() const {
  if (!members) tarn::detail::throw_on_nullptr_dereferencing();
  return *members;
}
MemberMap& Object::mutable_members() {
  if (!members) tarn::detail::throw_on_nullptr_dereferencing();
  return *members;
}
// Makes a new empty map rather than clearing the old one, so a moved-from Object becomes usable
// again. References obtained earlier from get_members are left dangling.
void Object::__tarngen_clear() {
  type.clear();
  members = std::make_unique<MemberMap>();
  __isset.type = false;
}
void Object::swap(Object& other) noexcept {
  type.swap(other.type);
  members.swap(other.members);
  std::swap(__isset, other.__isset);
}
std::string_view Object::__tarngen_get_field_name(std::int16_t ordinal) noexcept {
  switch (ordinal) {
    case 1: return "type";
    case 2: return "members";
    default: return {};
  }
}

// ---- equality and order -------------------------------------------------

bool operator==(const Value& a, const Value& b) {
  // Values of different alternatives are never equal, even when the numbers match: i32 5 differs
  // from i64 5.
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case Value::__EMPTY__: return true;
    case Value::boolValue: return a.u_.b == b.u_.b;
    case Value::byteValue: return a.u_.i8 == b.u_.i8;
    case Value::i16Value: return a.u_.i16 == b.u_.i16;
    case Value::i32Value: return a.u_.i32 == b.u_.i32;
    case Value::i64Value: return a.u_.i64 == b.u_.i64;
    // IEEE comparison: 0.0 equals -0.0, and NaN equals nothing, so a Value holding NaN is not
    // equal to itself. hash_value folds the two zeros together to match.
    case Value::floatValue: return a.u_.f == b.u_.f;
    case Value::doubleValue: return a.u_.d == b.u_.d;
    case Value::stringValue: return a.get_stringValue() == b.get_stringValue();
    case Value::binaryValue: return drosk::IoChunkCompare()(a.get_binaryValue(), b.get_binaryValue()) == 0;
    case Value::objectValue: return a.get_objectValue() == b.get_objectValue();
    case Value::listValue: return a.get_listValue() == b.get_listValue();
    case Value::setValue: {
      const auto& x = a.get_setValue();
      const auto& y = b.get_setValue();
      // With equal sizes and no duplicates within a set, finding each element of x in y proves
      // equality without looking the other way or relying on iteration order.
      if (x.size() != y.size()) return false;
      for (const auto& e : x)
        if (!y.contains(e)) return false;
      return true;
    }
    case Value::mapValue: {
      const auto& x = a.get_mapValue();
      const auto& y = b.get_mapValue();
      if (x.size() != y.size()) return false;
      for (const auto& [k, v] : x) {
        auto it = y.find(k);
        if (it == y.end() || !(it->second == v)) return false;
      }
      return true;
    }
  }
  return false;
}

// Compares the type and the members by id, independent of iteration order. The __isset flag plays
// no part, so an unset type equals one set to the same text.
bool operator==(const Object& a, const Object& b) {
  if (a.type != b.type) return false;
  // An empty box (moved from, or reset) equals only another empty box.
  if (!a.members || !b.members) return !a.members && !b.members;
  const auto& x = a.get_members();
  const auto& y = b.get_members();
  if (x.size() != y.size()) return false;
  for (const auto& [id, v] : x) {
    auto it = y.find(id);
    if (it == y.end() || !(it->second == v)) return false;
  }
  return true;
}

}  // namespace detail

// Strips the wrappers and uses Value's equality, so it treats NaN and the two zeros as described
// there.
bool ValueEqualTo::operator()(const ValueWrapper& a, const ValueWrapper& b) const { return a.inner() == b.inner(); }

namespace {

using detail::Value;

// How two payloads compare: by IEEE rules (Partial) or with NaNs placed
// after everything and ordered by bits (Total, for sorting).
enum class Order { Partial, Total };

// Both operands arrive as double, while the bit patterns are passed separately in their original
// width because converting a float NaN can alter its bits. In Total order NaN against 1.0 gives
// greater, and two NaNs are ranked by their bits. Without this, NaN would break the strict weak
// ordering that std::sort requires.
std::partial_ordering orderFloat(double a, double b, Order order, std::uint64_t aBits, std::uint64_t bBits) {
  if (order == Order::Total) {
    const bool an = a != a, bn = b != b;
    if (an || bn) {
      if (an != bn) return an ? std::partial_ordering::greater : std::partial_ordering::less;
      return aBits <=> bBits;
    }
  }
  return a <=> b;
}

// Declared ahead because the functions are mutually recursive: comparing sets sorts them, and
// sorting compares their elements.
std::partial_ordering compareValues(const Value& a, const Value& b, Order order);

// Lexicographic comparison of two sequences of pointers.
template <class P, class Cmp>
std::partial_ordering lexicographic(const std::vector<P>& x, const std::vector<P>& y, Cmp cmp) {
  const std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = cmp(x[i], y[i]);
    // An unordered result also satisfies c != 0, so the first pair that involves an unplaced NaN
    // ends the walk and makes the whole comparison unordered.
    if (c != 0) return c;
  }
  // With a common prefix the shorter sequence comes first: {1, 2} is less than {1, 2, 0}.
  return x.size() <=> y.size();
}

bool sortLess(const Value& a, const Value& b) { return compareValues(a, b, Order::Total) < 0; }

// Gives pointers into s in a canonical order, so that two equal sets line up whatever their
// iteration order. The pointers hold while s is alive and unmodified.
std::vector<const ValueWrapper*> sortedElements(const ValueSet& s) {
  std::vector<const ValueWrapper*> out;
  out.reserve(s.size());
  for (const auto& e : s) out.push_back(&e);
  std::sort(out.begin(), out.end(), [](auto* x, auto* y) { return sortLess(*x, *y); });
  return out;
}

template <class Map>
std::vector<const typename Map::value_type*> sortedEntries(const Map& m) {
  std::vector<const typename Map::value_type*> out;
  out.reserve(m.size());
  for (const auto& e : m) out.push_back(&e);
  std::sort(out.begin(), out.end(), [](auto* x, auto* y) {
    // Object members have integer ids, which compare directly; map keys are values themselves and
    // need the total order. Keys are unique, so values never have to break a tie.
    if constexpr (std::is_integral_v<std::remove_cvref_t<decltype(x->first)>>)
      return x->first < y->first;
    else
      return sortLess(x->first, y->first);
  });
  return out;
}

// Orders by type name, then by members sorted by id, each pair comparing id before value. Members
// {1, 3} come before {2}: 1 against 2 decides, and the count matters just when one list is a
// prefix of the other.
std::partial_ordering compareObjects(const detail::Object& a, const detail::Object& b, Order order) {
  if (auto c = a.type <=> b.type; c != 0) return c;
  // An empty box orders before any present map, even an empty one.
  if (!a.members || !b.members) return bool(a.members) <=> bool(b.members);
  const auto x = sortedEntries(a.get_members());
  const auto y = sortedEntries(b.get_members());
  return lexicographic(x, y, [&](auto* p, auto* q) -> std::partial_ordering {
    if (auto c = p->first <=> q->first; c != 0) return c;
    return compareValues(p->second, q->second, order);
  });
}

std::partial_ordering compareValues(const Value& a, const Value& b, Order order) {
  // Across alternatives the enum number alone decides, and the payloads are not looked at.
  if (a.getType() != b.getType()) return std::int32_t(a.getType()) <=> std::int32_t(b.getType());
  switch (a.getType()) {
    case Value::__EMPTY__: return std::partial_ordering::equivalent;
    case Value::boolValue: return a.get_boolValue() <=> b.get_boolValue();
    case Value::byteValue: return a.get_byteValue() <=> b.get_byteValue();
    case Value::i16Value: return a.get_i16Value() <=> b.get_i16Value();
    case Value::i32Value: return a.get_i32Value() <=> b.get_i32Value();
    case Value::i64Value: return a.get_i64Value() <=> b.get_i64Value();
    case Value::floatValue: {
      const float x = a.get_floatValue(), y = b.get_floatValue();
      return orderFloat(x, y, order, std::bit_cast<std::uint32_t>(x), std::bit_cast<std::uint32_t>(y));
    }
    case Value::doubleValue: {
      const double x = a.get_doubleValue(), y = b.get_doubleValue();
      return orderFloat(x, y, order, std::bit_cast<std::uint64_t>(x), std::bit_cast<std::uint64_t>(y));
    }
    // compare returns an int of any size, and <=> 0 turns its sign into an ordering.
    case Value::stringValue: return a.get_stringValue().compare(b.get_stringValue()) <=> 0;
    case Value::binaryValue: return drosk::IoChunkCompare()(a.get_binaryValue(), b.get_binaryValue()) <=> 0;
    case Value::objectValue: return compareObjects(a.get_objectValue(), b.get_objectValue(), order);
    case Value::listValue: {
      const auto& x = a.get_listValue();
      const auto& y = b.get_listValue();
      const std::size_t n = std::min(x.size(), y.size());
      for (std::size_t i = 0; i < n; ++i)
        if (auto c = compareValues(x[i], y[i], order); c != 0) return c;
      return x.size() <=> y.size();
    }
    case Value::setValue: {
      // Sorting always uses the total order, while the walk uses the order the caller asked for.
      // Sets {3, 1} and {2, 1} become 1, 3 and 1, 2, so 3 against 2 gives greater. Under Partial,
      // reaching a NaN in the walk gives unordered.
      const auto x = sortedElements(a.get_setValue());
      const auto y = sortedElements(b.get_setValue());
      return lexicographic(x, y, [&](auto* p, auto* q) { return compareValues(*p, *q, order); });
    }
    case Value::mapValue: {
      const auto x = sortedEntries(a.get_mapValue());
      const auto y = sortedEntries(b.get_mapValue());
      return lexicographic(x, y, [&](auto* p, auto* q) {
        if (auto c = compareValues(p->first, q->first, order); c != 0) return c;
        return compareValues(p->second, q->second, order);
      });
    }
  }
  // Reached when the type matches none of the enumerators; operator== answers false for the same
  // case.
  return std::partial_ordering::unordered;
}

}  // namespace

// The public comparison follows IEEE rules, so NaN payloads can make it unordered. Code that sorts
// values needs totalLess instead.
std::partial_ordering detail::Value::compare(const Value& a, const Value& b) {
  return compareValues(a, b, Order::Partial);
}
std::partial_ordering detail::Object::compare(const Object& a, const Object& b) {
  return compareObjects(a, b, Order::Partial);
}

bool totalLess(const detail::Value& a, const detail::Value& b) { return sortLess(a, b); }

// ---- hashing ------------------------------------------------------------

namespace {

// Mixing in the type number gives i32 5 and i64 5 different inputs, in line with equality, which
// keeps them apart.
std::uint64_t scalarHash(Value::Type t, std::uint64_t w) { return tarn::detail::pairMix64(std::uint64_t(t), w); }

// std::hash is guaranteed to be stable just within one run of a program, so hashes built on it
// must not be stored or sent elsewhere.
std::uint64_t stringHash(const std::string& s) { return std::uint64_t(std::hash<std::string>()(s)); }

std::uint64_t wordsHash(const std::vector<std::uint64_t>& words) {
  return XXH3_64bits(words.data(), words.size() * sizeof(std::uint64_t));
}

}  // namespace

// Rule to keep: values that operator== calls equal must give the same hash. Containers collect one
// word per part, with a leading number for the kind, and hash the array; parts whose order
// equality ignores are sorted first.
std::uint64_t hash_value(const ValueWrapper& value) {
  using T = Value;
  switch (value.getType()) {
    case T::__EMPTY__: return 0;
    case T::boolValue: return scalarHash(T::boolValue, value.get_boolValue() ? 1 : 0);
    // Negative numbers are sign-extended: -1 becomes a word of all ones, the same as for i64 -1,
    // and the type number separates the two.
    case T::byteValue: return scalarHash(T::byteValue, std::uint64_t(std::int64_t(value.get_byteValue())));
    case T::i16Value: return scalarHash(T::i16Value, std::uint64_t(std::int64_t(value.get_i16Value())));
    case T::i32Value: return scalarHash(T::i32Value, std::uint64_t(std::int64_t(value.get_i32Value())));
    case T::i64Value: return scalarHash(T::i64Value, std::uint64_t(value.get_i64Value()));
    case T::floatValue: {
      const float f = value.get_floatValue();
      // f == 0 holds for -0.0 as well, so both zeros hash as 0. NaNs hash by their bits, which
      // breaks no rule since they equal nothing.
      return scalarHash(T::floatValue, f == 0 ? 0 : std::uint64_t(std::bit_cast<std::uint32_t>(f)));
    }
    case T::doubleValue: {
      const double d = value.get_doubleValue();
      return scalarHash(T::doubleValue, d == 0 ? 0 : std::bit_cast<std::uint64_t>(d));
    }
    case T::stringValue: return scalarHash(T::stringValue, stringHash(value.get_stringValue()));
    case T::binaryValue:
      return scalarHash(T::binaryValue, std::uint64_t(drosk::IoChunkHash()(value.get_binaryValue())));
    case T::objectValue: {
      const auto& obj = value.get_objectValue();
      const auto& members = obj.get_members();
      // Layout: kind, type hash, then n ids, then n value hashes; two members make six words. An
      // Object without a member box does not get this far, because get_members raises.
      std::vector<std::uint64_t> words(2 * members.size() + 2, 0);
      words[0] = 11;
      words[1] = stringHash(obj.type);
      std::size_t i = 0;
      for (const auto& [id, v] : members) {
        words[2 + i] = std::uint64_t(std::int64_t(id));
        words[2 + members.size() + i] = hash_value(v);
        ++i;
      }
      // Ids and value hashes are sorted as two separate runs, which removes iteration order but
      // also the pairing: {1: a, 2: b} and {1: b, 2: a} share a hash, and equality has to tell
      // them apart.
      std::sort(words.begin() + 2, words.begin() + 2 + std::ptrdiff_t(members.size()));
      std::sort(words.begin() + 2 + std::ptrdiff_t(members.size()), words.end());
      return wordsHash(words);
    }
    case T::listValue: {
      const auto& list = value.get_listValue();
      std::vector<std::uint64_t> words;
      // List elements stay in sequence because their order counts for equality. The leading number
      // keeps an empty list's input distinct from an empty set's.
      words.push_back(14);
      for (const auto& e : list) words.push_back(hash_value(e));
      return wordsHash(words);
    }
    case T::setValue: {
      const auto& set = value.get_setValue();
      std::vector<std::uint64_t> words(set.size() + 1, 0);
      words[0] = 15;
      std::size_t i = 1;
      for (const auto& e : set) words[i++] = hash_value(e);
      // Sorting starts at index 1 so that the kind stays in front.
      std::sort(words.begin() + 1, words.end());
      return wordsHash(words);
    }
    case T::mapValue: {
      const auto& map = value.get_mapValue();
      const std::size_t n = map.size();
      // Laid out like an object without the type hash: kind, n key hashes, n value hashes, with
      // both runs sorted on their own.
      std::vector<std::uint64_t> words(2 * n + 1, 0);
      words[0] = 16;
      std::size_t i = 0;
      for (const auto& [k, v] : map) {
        words[1 + i] = hash_value(k);
        words[1 + n + i] = hash_value(v);
        ++i;
      }
      std::sort(words.begin() + 1, words.begin() + 1 + std::ptrdiff_t(n));
      std::sort(words.begin() + 1 + std::ptrdiff_t(n), words.end());
      return wordsHash(words);
    }
  }
  return 0;
}

// ---- conversion to a dynamic document -----------------------------------

namespace {

[[noreturn]] void throwNotImplemented() { throw std::runtime_error("Not Implemented."); }

std::string chainBytes(const drosk::IoChunk& chain) {
  std::string s;
  chain.appendTo(s);
  return s;
}

// Turns a map key into text, since the document's objects are keyed by strings here. Different
// keys can give the same text: bool true, i32 1 and string "1" all become "1", so the document
// cannot keep them apart.
std::string keyText(const Value& key) {
  switch (key.getType()) {
    case Value::boolValue: return key.get_boolValue() ? "1" : "0";
    case Value::byteValue: return std::to_string(key.get_byteValue());
    case Value::i16Value: return std::to_string(key.get_i16Value());
    case Value::i32Value: return std::to_string(key.get_i32Value());
    case Value::i64Value: return std::to_string(key.get_i64Value());
    // Fixed with six decimals, whatever locale the host process set.
    case Value::floatValue: return fmt::format("{:.6f}", double(key.get_floatValue()));
    // Small differences vanish in this form: 0.0000001 gives "0.000000", the same text as zero.
    case Value::doubleValue: return fmt::format("{:.6f}", key.get_doubleValue());
    case Value::stringValue: return key.get_stringValue();
    case Value::binaryValue: return chainBytes(key.get_binaryValue());
    case Value::__EMPTY__:
    case Value::objectValue:
    case Value::listValue:
    case Value::setValue:
    case Value::mapValue:
      // One such key anywhere in a nested map makes the whole conversion throw. For a list key the
      // message reads "str(listValue) is not implemented."
      throw std::runtime_error("str(" + util::enumNameSafe(key.getType()) + ") is not implemented.");
  }
  throwNotImplemented();
}

// Member ids become decimal text, so a member with id 1 appears under "1". The object's type name
// is not carried into the document.
drosk::dynamic objectToDynamic(const detail::Object& obj) {
  drosk::dynamic out = drosk::dynamic::object();
  for (const auto& [id, v] : obj.get_members()) out[std::to_string(id)] = v.toDynamicImpl();
  return out;
}

}  // namespace

// The conversion loses type information: all integer widths become int64, float widens to double,
// and binary becomes a string just like stringValue. The original Value cannot be rebuilt from the
// result alone.
drosk::dynamic ValueWrapper::toDynamicImpl() const {
  switch (getType()) {
    case __EMPTY__: return drosk::dynamic(nullptr);
    case boolValue: return drosk::dynamic(get_boolValue());
    case byteValue: return drosk::dynamic(std::int64_t(get_byteValue()));
    case i16Value: return drosk::dynamic(std::int64_t(get_i16Value()));
    case i32Value: return drosk::dynamic(std::int64_t(get_i32Value()));
    case i64Value: return drosk::dynamic(get_i64Value());
    case floatValue: return drosk::dynamic(double(get_floatValue()));
    case doubleValue: return drosk::dynamic(get_doubleValue());
    case stringValue: return drosk::dynamic(get_stringValue());
    case binaryValue: return drosk::dynamic(chainBytes(get_binaryValue()));
    case objectValue: return objectToDynamic(get_objectValue());
    case listValue: {
      const auto& list = get_listValue();
      drosk::dynamic out = drosk::dynamic::array();
      out.reserve(list.size());
      for (const auto& e : list) out.push_back(e.toDynamicImpl());
      return out;
    }
    case setValue: {
      // A set becomes an array in the set's own iteration order, unsorted, so two equal sets may
      // give arrays in different order.
      drosk::dynamic out = drosk::dynamic::array();
      for (const auto& e : get_setValue()) out.push_back(e.toDynamicImpl());
      return out;
    }
    case mapValue: {
      drosk::dynamic out = drosk::dynamic::object();
      for (const auto& [k, v] : get_mapValue()) out[keyText(k)] = v.toDynamicImpl();
      return out;
    }
  }
  throwNotImplemented();
}

drosk::dynamic ObjectWrapper::toDynamicImpl() const { return objectToDynamic(*this); }

}  // namespace tarn::protocol::detail

// ---- enumeration names ----------------------------------------------------

namespace tarn {

namespace {
using ValueType = protocol::detail::detail::Value::Type;
// Index i must match ordinal i + 1 of Value::__tarngen_get_field_name, since both lookups below
// rely on it: index 9, objectValue, pairs with ordinal 10. __EMPTY__ is absent, so it has no name
// here.
constexpr std::array<ValueType, 13> kTypeValues = {
    ValueType::boolValue,   ValueType::byteValue,   ValueType::i16Value,    ValueType::i32Value, ValueType::i64Value,
    ValueType::floatValue,  ValueType::doubleValue, ValueType::stringValue, ValueType::binaryValue,
    ValueType::objectValue, ValueType::listValue,   ValueType::setValue,    ValueType::mapValue};
}  // namespace

// On a miss it returns false and leaves *out untouched, so the caller must check the result before
// reading it.
bool RpcEnumTraits<ValueType>::findName(Type v, std::string_view* out) noexcept {
  for (std::size_t i = 0; i < kTypeValues.size(); ++i)
    if (kTypeValues[i] == v) {
      *out = protocol::detail::detail::Value::__tarngen_get_field_name(std::int16_t(i + 1));
      return true;
    }
  return false;
}

// The inverse search over the same pairs. The name must match exactly, including case, and *out is
// written just on success.
bool RpcEnumTraits<ValueType>::findValue(std::string_view name, Type* out) noexcept {
  for (std::size_t i = 0; i < kTypeValues.size(); ++i)
    if (protocol::detail::detail::Value::__tarngen_get_field_name(std::int16_t(i + 1)) == name) {
      *out = kTypeValues[i];
      return true;
    }
  return false;
}

// Falls back to the decimal number for a type without a name, __EMPTY__ included, so error
// messages can use it for any value.
std::string util::enumNameSafe(ValueType v) {
  std::string_view name;
  if (RpcEnumTraits<ValueType>::findName(v, &name)) return std::string(name);
  return std::to_string(std::int32_t(v));
}

}  // namespace tarn
