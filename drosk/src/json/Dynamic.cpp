/*
 * Implements a tagged JSON-like value: its payload lifetime, typed access, conversions, hashing,
 * comparison, merge patches and JSON pointer lookup. The type tag decides which union member is
 * alive, so the methods switch on it or check it before touching the payload. Copying, moving and
 * assignment all go through copyFrom, moveFrom and destroy, which keep tag and payload in step.
 * Hashing and equality work together to support object keys, including lookups by plain string or
 * integer. A JSON pointer is first parsed into tokens, which try_get_ptr then follows one
 * container at a time.
 */
#include "drosk/json/dynamic.h"

#include "drosk/Conv.h"
#include "drosk/Diagnostics.h"
#include "drosk/hash/SpookyHashV2.h"

#include <cmath>
#include <cstring>

namespace drosk {

namespace {

constexpr std::uint64_t kMul = 0x9ddfea08eb382d69ULL;

// Shared by INT64 values, whole-number doubles and the plain integer lookup hash, so all three
// agree for the same number. The arithmetic is unsigned and wraps on overflow by design of the
// type.
std::uint64_t integerMix(std::uint64_t v) noexcept {
  std::uint64_t x = (v << 21) + ~v;
  x ^= x >> 24;
  x *= 265;
  x ^= x >> 14;
  x *= 21;
  x ^= x >> 28;
  x *= 0x80000001ULL;
  return x;
}

// STRING values and StringPiece lookups both hash through here; they must keep giving the same
// result for the same bytes, or a lookup by text would miss its key.
std::uint64_t textHash(StringPiece s) noexcept {
  return hash::SpookyHashV2::Hash64(s.data(), s.size(), 0);
}

// A double that holds an int64 value exactly, as that integer.
bool integralDouble(double d, std::int64_t* out) noexcept {
  // The negated test also rejects NaN, for which both comparisons are false. The upper bound is
  // exclusive because 2^63 does not fit in an int64, and casting it would be undefined.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
  const auto i = static_cast<std::int64_t>(d);
  // The round trip detects a fraction: 2.5 becomes 2, and 2.0 differs from 2.5, while 3.0 comes
  // back unchanged.
  if (static_cast<double>(i) != d) return false;
  *out = i;
  return true;
}

[[noreturn]] void badType(int t) { DROSK_SAFE_FATAL("Check failed: 0 Bad type ", t); }

}  // namespace

// ---- errors ----

TypeError::TypeError(const std::string& expected, dynamic::Type actual)
    : std::runtime_error("TypeError: expected dynamic type '" + expected + "', but had type '" +
                         dynamic::typeName(actual) + "'") {}
TypeError::TypeError(const std::string& expected, dynamic::Type actual1, dynamic::Type actual2)
    : std::runtime_error("TypeError: expected dynamic types '" + expected + "', but had types '" +
                         dynamic::typeName(actual1) + "' and '" + dynamic::typeName(actual2) +
                         "'") {}

void dynamic::throwIntegerOutOfRange(std::uint64_t v) {
  detail::raise_exception_<CheckedCastError>(
      CheckedCastCode::ARITH_POS_OVERFLOW,
      "Overflow during arithmetic conversion: (long long) " + std::to_string(v));
}

// ---- hashing and key equality ----

namespace detail {

std::size_t DynamicValueHash::operator()(const dynamic& d) const { return d.hash(); }
std::size_t DynamicValueHash::operator()(StringPiece s) const noexcept { return textHash(s); }
std::size_t DynamicValueHash::operator()(std::int64_t v) const noexcept {
  return integerMix(static_cast<std::uint64_t>(v));
}
bool DynamicValueEqual::operator()(const dynamic& a, const dynamic& b) const { return a == b; }
bool DynamicValueEqual::operator()(StringPiece a, const dynamic& b) const noexcept {
  if (!b.isString()) return false;
  const std::string& s = b.getString();
  // The sizes are compared first so that memcmp stays within both buffers, and an empty piece
  // skips it because its data pointer may be null.
  return s.size() == a.size() && (a.empty() || std::memcmp(s.data(), a.data(), a.size()) == 0);
}
bool DynamicValueEqual::operator()(std::int64_t a, const dynamic& b) const noexcept {
  // Going through the general comparison lets the integer 1 match a key stored as the double 1.0.
  return b == dynamic(a);
}

}  // namespace detail

// ---- lifetime ----

template <class T>
T& dynamic::payload() {
  // Does not look at type_; the caller must already know that the member for T is the live one.
  if constexpr (std::is_same_v<T, std::string>) return u_.string;
  else if constexpr (std::is_same_v<T, Array>) return u_.array;
  else return u_.object;
}
template <class T>
const T& dynamic::payload() const {
  return const_cast<dynamic*>(this)->payload<T>();
}

// Leaves a valid null behind, so a second call does nothing harmful and a new payload can be
// constructed in the same storage.
void dynamic::destroy() noexcept {
  switch (type_) {
    case STRING: u_.string.~basic_string(); break;
    case ARRAY: u_.array.~Array(); break;
    case OBJECT: u_.object.~ObjectImpl(); break;
    default: break;
  }
  type_ = NULL_VALUE;
  u_.integer = 0;
}

// Expects this value to hold no live payload, since the new one is built by placement new over raw
// storage. The tag is written last, so a throwing copy never leaves a tag that claims an unbuilt
// payload.
void dynamic::copyFrom(const dynamic& o) {
  switch (o.type_) {
    case STRING: new (&u_.string) std::string(o.u_.string); break;
    case ARRAY: new (&u_.array) Array(o.u_.array); break;
    case OBJECT: new (&u_.object) ObjectImpl(o.u_.object); break;
    case NULL_VALUE: u_.integer = 0; break;
    case BOOLEAN: u_.boolean = o.u_.boolean; break;
    case DOUBLE: u_.dbl = o.u_.dbl; break;
    case INT64: u_.integer = o.u_.integer; break;
    default: badType(o.type_);
  }
  type_ = o.type_;
}

// The source keeps its type with an emptied payload.
void dynamic::moveFrom(dynamic&& o) noexcept {
  // As with copyFrom, any old payload must already be gone. The source's emptied string or
  // container still needs its destructor, which is why its tag has to stay.
  switch (o.type_) {
    case STRING: new (&u_.string) std::string(std::move(o.u_.string)); break;
    case ARRAY: new (&u_.array) Array(std::move(o.u_.array)); break;
    case OBJECT: new (&u_.object) ObjectImpl(std::move(o.u_.object)); break;
    case NULL_VALUE: u_.integer = 0; break;
    case BOOLEAN: u_.boolean = o.u_.boolean; break;
    case DOUBLE: u_.dbl = o.u_.dbl; break;
    case INT64: u_.integer = o.u_.integer; break;
    default: badType(o.type_);
  }
  type_ = o.type_;
}

dynamic::dynamic(const dynamic& o) : type_(NULL_VALUE) { copyFrom(o); }
dynamic::dynamic(dynamic&& o) noexcept : type_(NULL_VALUE) { moveFrom(std::move(o)); }

dynamic& dynamic::operator=(const dynamic& o) {
  if (this == &o) return *this;
  // The source may live inside this value (an element or a member), so
  // containers are copied out before the old payload goes.
  if (type_ == o.type_) {
    switch (type_) {
      // A string cannot contain another dynamic, so direct assignment is enough here and can reuse
      // the existing buffer.
      case STRING: u_.string = o.u_.string; return *this;
      case ARRAY: {
        Array copy(o.u_.array);
        u_.array = std::move(copy);
        return *this;
      }
      case OBJECT: {
        ObjectImpl copy(o.u_.object);
        u_.object = std::move(copy);
        return *this;
      }
      // Scalars of the same type, and all assignments between different types, go on to the
      // general path below.
      default: break;
    }
  }
  // Build the copy first: if it throws, this value is unchanged. A source
  // inside this value (an element or member) stays alive until copied.
  dynamic copy(o);
  destroy();
  moveFrom(std::move(copy));
  return *this;
}

dynamic& dynamic::operator=(dynamic&& o) noexcept {
  if (this == &o) return *this;
  if (type_ == o.type_) {
    switch (type_) {
      case STRING: u_.string = std::move(o.u_.string); return *this;
      case ARRAY: {
        // For v = std::move(v[0]) with an array inside an array, the source is an element of the
        // target. Taking its contents into a local first keeps them alive while the old elements
        // are destroyed.
        Array taken(std::move(o.u_.array));
        u_.array = std::move(taken);
        return *this;
      }
      case OBJECT: {
        ObjectImpl taken(std::move(o.u_.object));
        u_.object = std::move(taken);
        return *this;
      }
      default: break;
    }
  }
  // destroy() may free o itself when it lives inside this value, so nothing may read o after this
  // line.
  dynamic taken(std::move(o));
  destroy();
  moveFrom(std::move(taken));
  return *this;
}

dynamic dynamic::object() {
  dynamic d;
  new (&d.u_.object) ObjectImpl();
  // Tagged only once the payload exists, so that d's destructor never runs on an object that was
  // not built.
  d.type_ = OBJECT;
  return d;
}
dynamic dynamic::object(dynamic key, dynamic value) {
  dynamic d = object();
  d.u_.object.try_emplace(std::move(key), std::move(value));
  return d;
}

// ---- inspection ----

const char* dynamic::typeName(Type t) {
  switch (t) {
    case NULL_VALUE: return "null";
    case ARRAY: return "array";
    case BOOLEAN: return "boolean";
    case DOUBLE: return "double";
    case INT64: return "int64";
    case OBJECT: return "object";
    case STRING: return "string";
  }
  // Reached only for a tag outside the enum; the switch has no default, which lets compilers warn
  // when a new type is not handled.
  badType(t);
}
const char* dynamic::typeName() const { return typeName(type_); }

// The get accessors are strict and never convert: an INT64 1 raises TypeError here, whereas
// asImpl<bool>() turns it into true.
bool dynamic::getBool() const {
  if (type_ != BOOLEAN) detail::raise_exception_<TypeError>("boolean", type_);
  return u_.boolean;
}
std::int64_t dynamic::getInt() const {
  if (type_ != INT64) detail::raise_exception_<TypeError>("int64", type_);
  return u_.integer;
}
double dynamic::getDouble() const {
  if (type_ != DOUBLE) detail::raise_exception_<TypeError>("double", type_);
  return u_.dbl;
}
const std::string& dynamic::getString() const {
  if (type_ != STRING) detail::raise_exception_<TypeError>("string", type_);
  return u_.string;
}
std::string& dynamic::getString() {
  if (type_ != STRING) detail::raise_exception_<TypeError>("string", type_);
  return u_.string;
}
const dynamic::Array& dynamic::getArray() const {
  if (type_ != ARRAY) detail::raise_exception_<TypeError>("array", type_);
  return u_.array;
}
const dynamic::ObjectImpl& dynamic::getObject() const {
  if (type_ != OBJECT) detail::raise_exception_<TypeError>("object", type_);
  return u_.object;
}

std::size_t dynamic::size() const {
  switch (type_) {
    // Counts bytes, not characters; null, booleans and numbers have no size and raise.
    case STRING: return u_.string.size();
    case ARRAY: return u_.array.size();
    case OBJECT: return u_.object.size();
    default: detail::raise_exception_<TypeError>("array/object/string", type_);
  }
}

void dynamic::reserve(std::size_t n) {
  switch (type_) {
    case STRING: u_.string.reserve(n); break;
    case ARRAY: u_.array.reserve(n); break;
    case OBJECT: u_.object.reserve(n); break;
    default: detail::raise_exception_<TypeError>("array/object/string", type_);
  }
}

std::size_t dynamic::hash() const {
  switch (type_) {
    case NULL_VALUE: return 0xBAAAAAAD;
    case BOOLEAN: return u_.boolean ? ~std::size_t{0} : 0;
    case INT64: return integerMix(static_cast<std::uint64_t>(u_.integer));
    case DOUBLE: {
      std::int64_t i;
      // operator== treats 3 and 3.0 as equal, so 3.0 must hash as the integer 3. Negative zero
      // also takes this path and hashes as 0.
      if (integralDouble(u_.dbl, &i)) return integerMix(static_cast<std::uint64_t>(i));
      // Other doubles, such as 2.5 or NaN, are hashed by their bit pattern; memcpy reads it
      // without breaking aliasing rules.
      std::uint64_t bits;
      std::memcpy(&bits, &u_.dbl, 8);
      return integerMix(bits);
    }
    case STRING: return textHash(u_.string);
    case ARRAY:
      return hash::hash_range(u_.array.begin(), u_.array.end(), 0,
                              [](const dynamic& e) { return e.hash(); });
    case OBJECT: {
      // The mixed entry hashes are added up, and addition does not depend on order. Objects with
      // the same members therefore hash alike whatever order they are iterated in.
      std::uint64_t sum = 728775;
      for (const auto& [k, v] : u_.object) {
        const std::uint64_t kh = k.hash(), vh = v.hash();
        // Key and value are mixed together, then the key is folded in again, so that swapping a
        // key with its value changes the result's input to the second step.
        const std::uint64_t a = (kh ^ vh) * kMul;
        const std::uint64_t b = (kh ^ a ^ (a >> 47)) * kMul;
        sum += (b ^ (b >> 47)) * kMul;
      }
      return sum;
    }
  }
  badType(type_);
}

// ---- arrays ----

dynamic::const_iterator dynamic::begin() const { return getArray().begin(); }
dynamic::const_iterator dynamic::end() const { return getArray().end(); }
dynamic::iterator dynamic::begin() {
  if (type_ != ARRAY) detail::raise_exception_<TypeError>("array", type_);
  return u_.array.begin();
}
dynamic::iterator dynamic::end() {
  if (type_ != ARRAY) detail::raise_exception_<TypeError>("array", type_);
  return u_.array.end();
}
// Taking v by value makes a.push_back(a[0]) work: the element is copied before the array can
// reallocate.
void dynamic::push_back(dynamic v) {
  if (type_ != ARRAY) detail::raise_exception_<TypeError>("array", type_);
  u_.array.push_back(std::move(v));
}
dynamic::iterator dynamic::erase(const_iterator first, const_iterator last) {
  if (type_ != ARRAY) detail::raise_exception_<TypeError>("array", type_);
  return u_.array.erase(first, last);
}

// ---- objects ----

dynamic::ObjectImpl::const_iterator dynamic::items_begin() const { return getObject().begin(); }
dynamic::ObjectImpl::const_iterator dynamic::items_end() const { return getObject().end(); }

void dynamic::insert(dynamic key, dynamic value) {
  if (type_ != OBJECT) detail::raise_exception_<TypeError>("object", type_);
  auto [it, inserted] = u_.object.try_emplace(std::move(key), std::move(value));
  // An existing key is overwritten. This relies on try_emplace leaving value unmoved when it
  // inserts nothing.
  if (!inserted) it->second = std::move(value);
}
std::size_t dynamic::erase(const dynamic& key) {
  if (type_ != OBJECT) detail::raise_exception_<TypeError>("object", type_);
  return u_.object.erase(key);
}
dynamic::const_item_iterator dynamic::find(StringPiece key) const { return getObject().find(key); }
dynamic::const_item_iterator dynamic::find(const dynamic& key) const {
  return getObject().find(key);
}

// ---- element access ----

const dynamic& dynamic::at(StringPiece key) const {
  // A value that is not an object raises TypeError before the key is looked up.
  const ObjectImpl& obj = getObject();
  auto it = obj.find(key);
  if (it == obj.end()) {
    detail::raise_exception_<std::out_of_range>("couldn't find key " + std::string(key.data(), key.size()) +
                                                " in dynamic object");
  }
  return it->second;
}

// The container decides what key means: a member key for an object, a zero-based position for an
// array.
const dynamic& dynamic::atImpl(const dynamic& key) const {
  if (type_ == OBJECT) {
    auto it = u_.object.find(key);
    if (it == u_.object.end()) {
      detail::raise_exception_<std::out_of_range>("couldn't find key " + key.asString() +
                                                  " in dynamic object");
    }
    return it->second;
  }
  if (type_ == ARRAY) {
    if (!key.isInt()) detail::raise_exception_<TypeError>("int64", key.type());
    const std::int64_t i = key.u_.integer;
    // The sign is tested before the cast, since a negative index would turn into a huge unsigned
    // one. An array of 3 accepts 0 to 2.
    if (i < 0 || static_cast<std::uint64_t>(i) >= u_.array.size()) {
      detail::raise_exception_<std::out_of_range>("out of range in dynamic array");
    }
    return u_.array[static_cast<std::size_t>(i)];
  }
  detail::raise_exception_<TypeError>("object/array", type_);
}

dynamic& dynamic::operator[](StringPiece key) {
  if (type_ != OBJECT) detail::raise_exception_<TypeError>("object", type_);
  auto it = u_.object.find(key);
  if (it != u_.object.end()) return it->second;
  // A missing key is added with a null value, so even reading through this operator can grow the
  // object. The dynamic key is built only on this path.
  return u_.object.try_emplace(dynamic(key), nullptr).first->second;
}

dynamic& dynamic::operator[](const dynamic& key) {
  if (type_ == OBJECT) return u_.object.try_emplace(key, nullptr).first->second;
  // Arrays do not grow: an index out of range raises. Dropping const is valid because this object
  // is itself not const here.
  if (type_ == ARRAY) return const_cast<dynamic&>(atImpl(key));
  detail::raise_exception_<TypeError>("object/array", type_);
}

const dynamic* dynamic::get_ptr(StringPiece key) const {
  const ObjectImpl& obj = getObject();
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &it->second;
}

const dynamic* dynamic::get_ptrImpl(const dynamic& key) const {
  if (type_ == OBJECT) {
    auto it = u_.object.find(key);
    return it == u_.object.end() ? nullptr : &it->second;
  }
  if (type_ == ARRAY) {
    // Only a missing key or an index out of range gives null; a key of the wrong type for an array
    // is still an error.
    if (!key.isInt()) detail::raise_exception_<TypeError>("int64", key.type());
    const std::int64_t i = key.u_.integer;
    if (i < 0 || static_cast<std::uint64_t>(i) >= u_.array.size()) return nullptr;
    return &u_.array[static_cast<std::size_t>(i)];
  }
  detail::raise_exception_<TypeError>("object/array", type_);
}

// (No conditional operator here: mixing a const and a moved operand would
// copy both.)
dynamic dynamic::getDefault(StringPiece key, const dynamic& def) const& {
  // The default stands in for an absent key only; a key that is present with a null value returns
  // that null.
  if (const dynamic* p = get_ptr(key)) return *p;
  return def;
}
dynamic dynamic::getDefault(StringPiece key, dynamic&& def) const& {
  if (const dynamic* p = get_ptr(key)) return *p;
  return std::move(def);
}
dynamic dynamic::getDefault(StringPiece key, const dynamic& def) && {
  // On an expiring object the member is moved out rather than copied; its key stays, with an
  // emptied payload behind it.
  if (dynamic* p = get_ptr(key)) return std::move(*p);
  return def;
}
dynamic dynamic::getDefault(StringPiece key, dynamic&& def) && {
  if (dynamic* p = get_ptr(key)) return std::move(*p);
  // def is a named parameter, so it is moved explicitly to avoid relying on the language version
  // for an implicit move.
  return std::move(def);
}

// ---- conversions ----

template <>
bool dynamic::asImpl<bool>() const {
  // Null, arrays and objects have no conversion and raise, as in the other asImpl versions.
  // Numbers are true unless zero; strings go through to<bool>().
  switch (type_) {
    case BOOLEAN: return u_.boolean;
    case DOUBLE: return u_.dbl != 0;  // NaN gives true
    case INT64: return u_.integer != 0;
    case STRING: return to<bool>(u_.string);
    default: detail::raise_exception_<TypeError>("int/double/bool/string", type_);
  }
}

// Doubles and strings are handed to to<long long>() rather than cast, so its checks decide which
// of them convert.
template <>
long long dynamic::asImpl<long long>() const {
  switch (type_) {
    case BOOLEAN: return u_.boolean ? 1 : 0;
    case DOUBLE: return to<long long>(u_.dbl);
    case INT64: return u_.integer;
    case STRING: return to<long long>(u_.string);
    default: detail::raise_exception_<TypeError>("int/double/bool/string", type_);
  }
}

template <>
double dynamic::asImpl<double>() const {
  switch (type_) {
    case BOOLEAN: return u_.boolean ? 1.0 : 0.0;
    case DOUBLE: return u_.dbl;
    case INT64: return to<double>(static_cast<long long>(u_.integer));
    case STRING: return to<double>(u_.string);
    default: detail::raise_exception_<TypeError>("int/double/bool/string", type_);
  }
}

template <>
std::string dynamic::asImpl<std::string>() const {
  switch (type_) {
    // Booleans become "1" and "0", not "true" and "false".
    case BOOLEAN: return u_.boolean ? "1" : "0";
    case DOUBLE: {
      std::string s;
      toAppend(u_.dbl, &s, DoubleFormatMode::SHORTEST);
      return s;
    }
    case INT64: return std::to_string(u_.integer);
    case STRING: return u_.string;
    default: detail::raise_exception_<TypeError>("int/double/bool/string", type_);
  }
}

// ---- comparison ----

bool operator==(const dynamic& a, const dynamic& b) {
  // Only integers and doubles compare across types: 1 equals 1.0, but true does not equal 1 and
  // "1" does not equal 1.
  if (a.type_ != b.type_) {
    if (a.type_ == dynamic::INT64 && b.type_ == dynamic::DOUBLE)
      return static_cast<double>(a.u_.integer) == b.u_.dbl;
    if (a.type_ == dynamic::DOUBLE && b.type_ == dynamic::INT64)
      return a.u_.dbl == static_cast<double>(b.u_.integer);
    return false;
  }
  switch (a.type_) {
    case dynamic::NULL_VALUE: return true;
    case dynamic::BOOLEAN: return a.u_.boolean == b.u_.boolean;
    case dynamic::INT64: return a.u_.integer == b.u_.integer;
    // Follows floating-point rules, so NaN is not equal to itself and 0.0 equals -0.0.
    case dynamic::DOUBLE: return a.u_.dbl == b.u_.dbl;
    case dynamic::STRING: return a.u_.string == b.u_.string;
    case dynamic::ARRAY: return a.u_.array == b.u_.array;
    case dynamic::OBJECT: return a.u_.object == b.u_.object;
  }
  badType(a.type_);
}

// Objects have no order, so one on either side raises TypeError, even when both are objects.
bool operator<(const dynamic& a, const dynamic& b) {
  if (a.type_ == dynamic::OBJECT) detail::raise_exception_<TypeError>("object", b.type_);
  if (b.type_ == dynamic::OBJECT) detail::raise_exception_<TypeError>("object", a.type_);
  if (a.type_ != b.type_) {
    if (a.type_ == dynamic::INT64 && b.type_ == dynamic::DOUBLE)
      return static_cast<double>(a.u_.integer) < b.u_.dbl;
    if (a.type_ == dynamic::DOUBLE && b.type_ == dynamic::INT64)
      return a.u_.dbl < static_cast<double>(b.u_.integer);
    // Other mixed types are ordered by their enum values, so reordering the Type enum would change
    // how mixed arrays sort.
    return a.type_ < b.type_;
  }
  switch (a.type_) {
    case dynamic::NULL_VALUE: return false;
    case dynamic::BOOLEAN: return a.u_.boolean < b.u_.boolean;
    case dynamic::INT64: return a.u_.integer < b.u_.integer;
    case dynamic::DOUBLE: return a.u_.dbl < b.u_.dbl;
    case dynamic::STRING: return a.u_.string < b.u_.string;
    case dynamic::ARRAY: {
      const auto& x = a.u_.array;
      const auto& y = b.u_.array;
      // Lexicographic: the first differing element decides, and a shorter array that is a prefix
      // sorts first. [1, 2] comes before [1, 2, 0], while [1, 3] comes after it.
      for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (x[i] < y[i]) return true;
        if (y[i] < x[i]) return false;
      }
      return x.size() < y.size();
    }
    default: break;
  }
  badType(a.type_);
}

// ---- merge patch ----

dynamic dynamic::merge_diff(const dynamic& source, const dynamic& target) {
  // Anything but a pair of objects is replaced as a whole, so the patch is the target itself.
  if (!source.isObject() || !target.isObject()) return target;
  dynamic diff = object();
  // From {"a":1,"b":2,"c":{"x":1}} to {"a":1,"c":{"x":2}}, this loop skips a and adds {"x":2}
  // under c; the loop after it adds b as null.
  for (const auto& [key, t] : target.u_.object) {
    auto it = source.u_.object.find(key);
    if (it == source.u_.object.end()) {
      diff.insert(key, t);
      continue;
    }
    const dynamic& s = it->second;
    if (s.isObject() && t.isObject()) {
      dynamic d = merge_diff(s, t);
      // Equal nested objects give an empty diff, which is left out so that unchanged members do
      // not appear in the patch.
      if (!d.empty()) diff.insert(key, std::move(d));
    } else if (s != t) {
      // At least one side is not an object here, so the call returns t unchanged.
      diff.insert(key, merge_diff(s, t));
    }
  }
  for (const auto& [key, s] : source.u_.object) {
    // In a merge patch, null marks a member for removal.
    if (target.u_.object.find(key) == target.u_.object.end()) diff.insert(key, nullptr);
  }
  return diff;
}

dynamic make_merge_patch(const dynamic& source, const dynamic& target) {
  return dynamic::merge_diff(source, target);
}

// ---- JSON pointers ----

bool json_pointer::unescape(std::string& token) {
  // Rewrites the token in place; out never passes i, because each escape shrinks two characters to
  // one. A single pass turns "~01" into "~1" and does not decode that again. On failure the token
  // may be partly rewritten.
  std::size_t out = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    char c = token[i];
    if (c == '~') {
      if (i + 1 >= token.size()) return false;
      const char n = token[++i];
      if (n == '0') c = '~';
      else if (n == '1') c = '/';
      else return false;
    }
    token[out++] = c;
  }
  token.resize(out);
  return true;
}

Expected<json_pointer, json_pointer::parse_error> json_pointer::try_parse(StringPiece text) {
  json_pointer p;
  // Empty text is the pointer to the whole document, with no tokens, while "/" has one token, the
  // empty key.
  if (text.empty()) return p;
  if (text[0] != '/') return makeUnexpected(parse_error::NO_LEADING_SLASH);
  const char* b = text.begin() + 1;
  const char* e = text.end();
  for (;;) {
    const char* slash = static_cast<const char*>(std::memchr(b, '/', std::size_t(e - b)));
    const char* stop = slash ? slash : e;
    std::string token(b, stop);
    // Unescaping comes after splitting, so a "~1" yields a slash within the token instead of a
    // separator. "/a//b" gives "a", "" and "b".
    if (!unescape(token)) return makeUnexpected(parse_error::BAD_ESCAPE);
    p.tokens_.push_back(std::move(token));
    if (!slash) break;
    b = slash + 1;
  }
  return p;
}

json_pointer json_pointer::parse(StringPiece text) {
  auto r = try_parse(text);
  if (r.hasValue()) return std::move(r).value();
  if (r.error() == parse_error::NO_LEADING_SLASH) {
    detail::raise_exception_<parse_exception>("non-empty JSON pointer string does not start with '/'");
  }
  detail::raise_exception_<parse_exception>("Invalid escape sequence in JSON pointer string");
}

bool json_pointer::is_prefix_of(const json_pointer& other) const noexcept {
  // Equal pointers count as prefixes of each other, and a pointer without tokens is a prefix of
  // every pointer.
  if (tokens_.size() > other.tokens_.size()) return false;
  for (std::size_t i = 0; i < tokens_.size(); ++i) {
    if (tokens_[i] != other.tokens_[i]) return false;
  }
  return true;
}

Expected<dynamic::json_pointer_resolved_value, dynamic::json_pointer_resolution_error>
dynamic::try_get_ptr(const json_pointer& ptr) const {
  using Code = JsonPointerResolutionErrorCode;
  json_pointer_resolved_value r;
  r.value = this;
  const auto& tokens = ptr.tokens();
  const dynamic* cur = this;
  const dynamic* parent = nullptr;
  // i is the position of the token that failed and ctx the value it was applied to, so callers can
  // report where the walk stopped.
  const auto fail = [&](Code code, std::size_t i, const dynamic* ctx) {
    return makeUnexpected(json_pointer_resolution_error{code, i, ctx});
  };
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    // cur is null only after a "-" that was not the last token; the error then carries the array,
    // held in parent.
    if (!cur) return fail(Code::POINTER_PAST_END, i, parent);
    if (cur->isObject()) {
      auto it = cur->u_.object.find(StringPiece(token));
      if (it == cur->u_.object.end()) return fail(Code::KEY_NOT_FOUND, i, cur);
      // Views the key stored in the object, not the token, so it stays usable after ptr is gone,
      // as long as the document is unchanged.
      r.parentKey = StringPiece(it->first.getString());
      parent = cur;
      cur = &it->second;
    } else if (cur->isArray()) {
      if (token == "-") {
        // "-" names the position after the last element. As the final token it is reported
        // separately, so a caller can tell an append from a bad index.
        if (i + 1 == tokens.size()) return fail(Code::WANTS_APPEND, i, cur);
        parent = cur;
        cur = nullptr;
        continue;
      }
      // "0" is a valid index but "01" is not, which leaves one spelling for each position.
      if (token.size() >= 2 && token[0] == '0') return fail(Code::INDEX_LEADING_ZERO, i, cur);
      // Signs are refused before the conversion, so "+1" and "-1" are reported as not numeric.
      if (token.find_first_of("+-") != std::string::npos) return fail(Code::INDEX_NOT_NUMERIC, i, cur);
      auto index = tryTo<std::uint64_t>(StringPiece(token));
      if (!index) return fail(Code::INDEX_NOT_NUMERIC, i, cur);
      if (*index >= cur->u_.array.size()) return fail(Code::INDEX_OUT_OF_BOUNDS, i, cur);
      r.parentIndex = *index;
      parent = cur;
      cur = &cur->u_.array[static_cast<std::size_t>(*index)];
    } else {
      return fail(Code::NOT_CONTAINER, i, cur);
    }
  }
  // An empty pointer skips the loop, leaving parent null and value at this. parentKey and
  // parentIndex can both be set, as for "/a/0"; the type of parent tells which one belongs to the
  // last step.
  r.parent = parent;
  r.value = cur;
  return r;
}

const dynamic* dynamic::get_ptr(const json_pointer& ptr) const {
  using Code = JsonPointerResolutionErrorCode;
  auto r = try_get_ptr(ptr);
  if (r.hasValue()) return r.value().value;
  switch (r.error().code) {
    case Code::NOT_CONTAINER:
      // The context is checked before its type is read, with null as the fallback type.
      detail::raise_exception_<TypeError>("object/array",
                                          r.error().context ? r.error().context->type() : NULL_VALUE);
    case Code::INDEX_LEADING_ZERO:
      detail::raise_exception_<std::invalid_argument>("leading zero not allowed when indexing arrays");
    case Code::INDEX_NOT_NUMERIC:
      detail::raise_exception_<std::invalid_argument>("array index is not numeric");
    // A missing key, an index past the end and both "-" cases count as not found and give null;
    // only misuse of the pointer raises.
    default: return nullptr;
  }
}

}  // namespace drosk
