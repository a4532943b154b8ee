// drosk::dynamic: the library's dynamically typed value, the in-memory
// model of JSON: null, boolean, 64-bit integer, double, string, array and
// object. Values own their payload; arrays and objects own their elements.
//
// Objects are Chunked node maps keyed by dynamic (any type may be a key;
// JSON text only produces strings); text lookups hash the text directly and
// match only string keys. Integers and doubles of equal value compare and
// hash alike. Objects have no order (operator< throws TypeError).
//
// Errors: TypeError for an operation on the wrong type, std::out_of_range
// for a missing key or index in at(), the conversion errors of Conv.h from
// the as...() conversions. Lookups come throwing (at), null-returning
// (get_ptr) and defaulting (getDefault).
//
// Not thread-safe for writers; concurrent readers are fine.
#pragma once

#include "drosk/Expected.h"
#include "drosk/Range.h"
#include "drosk/container/Chunked.h"

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace drosk {

class dynamic;

namespace detail {

// Hash and equality of object keys; both also accept a string piece (equal
// only to a string key of the same bytes) and an integer (as the int64
// dynamic it converts to).
struct DynamicValueHash {
  using is_transparent = void;
  using is_avalanching = std::true_type;
  std::size_t operator()(const dynamic& d) const;
  std::size_t operator()(StringPiece s) const noexcept;
  std::size_t operator()(std::int64_t v) const noexcept;
};
struct DynamicValueEqual {
  using is_transparent = void;
  bool operator()(const dynamic& a, const dynamic& b) const;
  bool operator()(StringPiece a, const dynamic& b) const noexcept;
  bool operator()(const dynamic& a, StringPiece b) const noexcept { return (*this)(b, a); }
  bool operator()(std::int64_t a, const dynamic& b) const noexcept;
  bool operator()(const dynamic& a, std::int64_t b) const noexcept { return (*this)(b, a); }
};

}  // namespace detail

// A JSON pointer (RFC 6901): its tokens, unescaped.
class json_pointer {
 public:
  enum class parse_error : std::uint32_t { NO_LEADING_SLASH = 0, BAD_ESCAPE = 1 };
  class parse_exception : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  json_pointer() = default;
  static Expected<json_pointer, parse_error> try_parse(StringPiece text);
  // Throws parse_exception.
  static json_pointer parse(StringPiece text);
  // "~1" -> '/', "~0" -> '~'; false on any other '~'.
  static bool unescape(std::string& token);

  bool is_prefix_of(const json_pointer& other) const noexcept;
  const std::vector<std::string>& tokens() const noexcept { return tokens_; }

 private:
  std::vector<std::string> tokens_;
};

class dynamic {
 public:
  enum Type : std::int32_t {
    NULL_VALUE = 0,
    ARRAY = 1,
    BOOLEAN = 2,
    DOUBLE = 3,
    INT64 = 4,
    OBJECT = 5,
    STRING = 6,
    NULLT = NULL_VALUE,
    BOOL = BOOLEAN,
  };
  using Array = std::vector<dynamic>;
  using ObjectImpl = ChunkedNodeMap<dynamic, dynamic, detail::DynamicValueHash, detail::DynamicValueEqual>;
  using const_iterator = Array::const_iterator;
  using iterator = Array::iterator;
  using const_item_iterator = ObjectImpl::const_iterator;
  using item_iterator = ObjectImpl::iterator;

  // ---- construction ----
  dynamic() noexcept : type_(NULL_VALUE) { u_.integer = 0; }
  dynamic(std::nullptr_t) noexcept : dynamic() {}
  dynamic(bool b) noexcept : type_(BOOLEAN) { u_.boolean = b; }
  dynamic(double d) noexcept : type_(DOUBLE) { u_.dbl = d; }
  dynamic(float f) noexcept : dynamic(static_cast<double>(f)) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  dynamic(T v) : type_(INT64) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= 8) {
      if (v > static_cast<T>(INT64_MAX)) throwIntegerOutOfRange(static_cast<std::uint64_t>(v));
    }
    u_.integer = static_cast<std::int64_t>(v);
  }
  dynamic(const char* s) : type_(STRING) { new (&u_.string) std::string(s); }
  dynamic(std::string s) noexcept : type_(STRING) { new (&u_.string) std::string(std::move(s)); }
  dynamic(StringPiece s) : type_(STRING) { new (&u_.string) std::string(s.data(), s.size()); }
  dynamic(std::string_view s) : type_(STRING) { new (&u_.string) std::string(s); }
  dynamic(Array a) noexcept : type_(ARRAY) { new (&u_.array) Array(std::move(a)); }

  template <class... Ts>
  static dynamic array(Ts&&... elements) {
    Array a;
    a.reserve(sizeof...(Ts));
    (a.emplace_back(std::forward<Ts>(elements)), ...);
    return dynamic(std::move(a));
  }
  static dynamic object();
  static dynamic object(dynamic key, dynamic value);

  dynamic(const dynamic& o);
  dynamic(dynamic&& o) noexcept;
  dynamic& operator=(const dynamic& o);
  dynamic& operator=(dynamic&& o) noexcept;
  dynamic& operator=(std::nullptr_t) noexcept {
    destroy();
    return *this;
  }
  ~dynamic() { destroy(); }

  // ---- inspection ----
  Type type() const noexcept { return type_; }
  const char* typeName() const;
  static const char* typeName(Type t);
  bool isNull() const noexcept { return type_ == NULL_VALUE; }
  bool isArray() const noexcept { return type_ == ARRAY; }
  bool isBool() const noexcept { return type_ == BOOLEAN; }
  bool isDouble() const noexcept { return type_ == DOUBLE; }
  bool isInt() const noexcept { return type_ == INT64; }
  bool isNumber() const noexcept { return type_ == INT64 || type_ == DOUBLE; }
  bool isObject() const noexcept { return type_ == OBJECT; }
  bool isString() const noexcept { return type_ == STRING; }

  // Exact-type accessors: TypeError on another type.
  bool getBool() const;
  std::int64_t getInt() const;
  double getDouble() const;
  const std::string& getString() const;
  std::string& getString();
  const Array& getArray() const;
  const ObjectImpl& getObject() const;

  // Conversions (see the file comment).
  std::string asString() const;
  std::int64_t asInt() const;
  double asDouble() const;
  bool asBool() const;
  template <class T>
  T asImpl() const;

  std::size_t size() const;  // string length, entry or element count
  bool empty() const { return size() == 0; }
  std::size_t hash() const;
  void reserve(std::size_t n);

  // ---- arrays ----
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();
  void push_back(dynamic v);
  iterator erase(const_iterator first, const_iterator last);

  // ---- objects ----
  ObjectImpl::const_iterator items_begin() const;
  ObjectImpl::const_iterator items_end() const;
  // Inserts or replaces.
  void insert(dynamic key, dynamic value);
  std::size_t erase(const dynamic& key);
  const_item_iterator find(StringPiece key) const;
  const_item_iterator find(const dynamic& key) const;

  // ---- element access ----
  const dynamic& at(StringPiece key) const;
  const dynamic& at(const dynamic& key) const { return atImpl(key); }
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  const dynamic& at(I index) const {
    return atImpl(dynamic(static_cast<std::int64_t>(index)));
  }
  dynamic& at(StringPiece key) { return const_cast<dynamic&>(std::as_const(*this).at(key)); }
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  dynamic& at(I index) {
    return const_cast<dynamic&>(std::as_const(*this).at(index));
  }
  const dynamic& atImpl(const dynamic& key) const;

  dynamic& operator[](StringPiece key);
  dynamic& operator[](const char* key) { return (*this)[StringPiece(key)]; }
  dynamic& operator[](const std::string& key) { return (*this)[StringPiece(key)]; }
  dynamic& operator[](const dynamic& key);
  dynamic& operator[](std::size_t index) { return (*this)[dynamic(static_cast<std::int64_t>(index))]; }
  dynamic& operator[](int index) { return (*this)[dynamic(index)]; }

  const dynamic* get_ptr(StringPiece key) const;
  dynamic* get_ptr(StringPiece key) { return const_cast<dynamic*>(std::as_const(*this).get_ptr(key)); }
  const dynamic* get_ptr(const dynamic& key) const { return get_ptrImpl(key); }
  const dynamic* get_ptrImpl(const dynamic& key) const;
  // Null for a missing key, index, an append token or a pointer past it;
  // TypeError or std::invalid_argument for the other resolution errors.
  const dynamic* get_ptr(const json_pointer& ptr) const;

  dynamic getDefault(StringPiece key, const dynamic& def = dynamic()) const&;
  dynamic getDefault(StringPiece key, dynamic&& def) const&;
  dynamic getDefault(StringPiece key, const dynamic& def = dynamic()) &&;
  dynamic getDefault(StringPiece key, dynamic&& def) &&;

  // ---- JSON pointers ----
  enum class JsonPointerResolutionErrorCode : std::uint8_t {
    OTHER = 0,
    KEY_NOT_FOUND = 1,
    INDEX_OUT_OF_BOUNDS = 2,
    WANTS_APPEND = 3,
    INDEX_NOT_NUMERIC = 4,
    INDEX_LEADING_ZERO = 5,
    NOT_CONTAINER = 6,
    POINTER_PAST_END = 7,
  };
  struct json_pointer_resolved_value {
    const dynamic* parent = nullptr;
    const dynamic* value = nullptr;
    // The key of the last object step, pointing into that object's own
    // key (valid as long as the entry is), empty if none.
    StringPiece parentKey;
    std::uint64_t parentIndex = 0;
  };
  struct json_pointer_resolution_error {
    JsonPointerResolutionErrorCode code = JsonPointerResolutionErrorCode::OTHER;
    std::uint64_t tokenIndex = 0;
    const dynamic* context = nullptr;
  };
  Expected<json_pointer_resolved_value, json_pointer_resolution_error> try_get_ptr(
      const json_pointer& ptr) const;

  // ---- comparison ----
  friend bool operator==(const dynamic& a, const dynamic& b);
  friend bool operator!=(const dynamic& a, const dynamic& b) { return !(a == b); }
  friend bool operator<(const dynamic& a, const dynamic& b);
  friend bool operator>(const dynamic& a, const dynamic& b) { return b < a; }
  friend bool operator<=(const dynamic& a, const dynamic& b) { return !(b < a); }
  friend bool operator>=(const dynamic& a, const dynamic& b) { return !(a < b); }

  // The patch that turns `source` into `target`.
  static dynamic merge_diff(const dynamic& source, const dynamic& target);

  // The JSON text of the value with non-string keys and NaN/infinity
  // allowed, for diagnostics.
  void print_as_pseudo_json(std::ostream& out) const;

 private:
  [[noreturn]] static void throwIntegerOutOfRange(std::uint64_t v);
  void destroy() noexcept;
  void copyFrom(const dynamic& o);
  void moveFrom(dynamic&& o) noexcept;
  template <class T>
  T& payload();
  template <class T>
  const T& payload() const;

  Type type_;
  union Payload {
    Payload() {}
    ~Payload() {}
    bool boolean;
    std::int64_t integer;
    double dbl;
    std::string string;
    Array array;
    ObjectImpl object;
  } u_;
};

// An operation met a dynamic of the wrong type: "TypeError: expected
// dynamic type '<expected>', but had type '<actual>'".
class TypeError : public std::runtime_error {
 public:
  TypeError(const std::string& expected, dynamic::Type actual);
  TypeError(const std::string& expected, dynamic::Type actual1, dynamic::Type actual2);
};

// The merge-patch (RFC 7386) that turns `source` into `target`.
dynamic make_merge_patch(const dynamic& source, const dynamic& target);

template <>
bool dynamic::asImpl<bool>() const;
template <>
long long dynamic::asImpl<long long>() const;
template <>
double dynamic::asImpl<double>() const;
template <>
std::string dynamic::asImpl<std::string>() const;

inline std::string dynamic::asString() const { return asImpl<std::string>(); }
inline std::int64_t dynamic::asInt() const { return asImpl<long long>(); }
inline double dynamic::asDouble() const { return asImpl<double>(); }
inline bool dynamic::asBool() const { return asImpl<bool>(); }

// For gtest and other printers.
void PrintTo(const dynamic& d, std::ostream* out);
std::ostream& operator<<(std::ostream& out, const dynamic& d);

}  // namespace drosk

template <>
struct std::hash<drosk::dynamic> {
  std::size_t operator()(const drosk::dynamic& d) const { return d.hash(); }
};
