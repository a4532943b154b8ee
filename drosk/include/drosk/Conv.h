// Conversions between text and numbers, exact conversions between
// arithmetic types, and concatenation of mixed values into strings.
//
// Two levels: parse primitives (drosk::detail::text_to_*) read a value from
// the front of a string piece, advance the piece only on success and return
// an Expected holding the value or a CheckedCastCode, never throwing for bad
// input; the strict drosk::to<T>(text) accepts a whole text (blanks around
// it allowed) and throws CheckedCastError. drosk::to<std::string>(values...)
// concatenates the texts of its arguments into a string reserved once.
// Text is bytes: no locale is consulted; blanks are 0x09..0x0D and 0x20.
#pragma once

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "drosk/Exception.h"
#include "drosk/Expected.h"
#include "drosk/Range.h"
#include "drosk/SsoString.h"
#include "drosk/Unit.h"

namespace drosk {

// ---- outcome codes ----

enum class CheckedCastCode : std::uint8_t {
  SUCCESS = 0,
  EMPTY_INPUT = 1,
  NO_DIGITS = 2,
  BOOL_OVERFLOW = 3,
  BOOL_INVALID = 4,
  NON_DIGIT = 5,
  INVALID_LEADING = 6,
  POS_OVERFLOW = 7,
  NEG_OVERFLOW = 8,
  FLOAT_PARSE_FAILED = 9,
  TRAILING_NON_SPACE = 10,
  ARITH_POS_OVERFLOW = 11,
  ARITH_NEG_OVERFLOW = 12,
  ARITH_PRECISION_LOSS = 13,
  SPLIT_FIELD_COUNT = 14,
  CUSTOM_FAILED = 15,
};

struct CheckedCastMessage {
  const char* text;
  bool quoted;  // the offending text is quoted in the error
};
extern const std::array<CheckedCastMessage, 16> kCheckedCastMessages;

// A conversion error; carries its code.
class CheckedCastError : public CheckedCastErrorBase {
 public:
  CheckedCastError(CheckedCastCode code, const std::string& message)
      : CheckedCastErrorBase(message), code_(code) {}
  CheckedCastCode errorCode() const noexcept { return code_; }

 private:
  CheckedCastCode code_;
};

// The error for `code` and the offending text: the code's message, then
// ": " and the text (in double quotes when the code says so); "Empty input
// string" alone for an empty text with EMPTY_INPUT. A code above 15 ends the
// process with the fatal report.
CheckedCastError makeCheckedCastError(CheckedCastCode code, StringPiece input);

// A piece and a code; equal when the codes are and the pieces hold the same
// bytes.
struct SubstringCheckedCastCode {
  StringPiece piece;
  CheckedCastCode code;
  friend bool operator==(const SubstringCheckedCastCode& a,
                         const SubstringCheckedCastCode& b) noexcept {
    return a.code == b.code && a.piece == b.piece;
  }
};

// ---- integer to text ----

namespace detail {
template <unsigned Base, class T>
struct int_to_text_powers;
template <>
struct int_to_text_powers<10, unsigned long long> {
  static const unsigned long long data[20];
};
extern const char int_to_text_table[200];  // "00".."99"
}  // namespace detail

// Number of decimal digits of v (1..20).
inline std::size_t int_to_text_size(std::uint64_t v) noexcept {
  const auto& p = detail::int_to_text_powers<10, unsigned long long>::data;
  for (std::size_t i = 1; i < 20; ++i)
    if (v < p[i]) return i;
  return 20;
}

// Writes the decimal digits of v at the start of `out` (no sign, no NUL)
// and returns their count (1..20).
inline std::size_t int_to_text_with(char (&out)[20], std::uint64_t v) noexcept {
  const std::size_t n = int_to_text_size(v);
  char* p = out + n;
  while (v >= 100) {
    const auto pair = static_cast<std::size_t>(v % 100) * 2;
    v /= 100;
    p -= 2;
    p[0] = detail::int_to_text_table[pair];
    p[1] = detail::int_to_text_table[pair + 1];
  }
  if (v >= 10) {
    p -= 2;
    p[0] = detail::int_to_text_table[v * 2];
    p[1] = detail::int_to_text_table[v * 2 + 1];
  } else {
    *--p = char('0' + v);
  }
  return n;
}
// The same into [out, end); writes nothing and returns 0 when it does not fit.
inline std::size_t int_to_text_with(char* out, char* end, std::uint64_t v) noexcept {
  const std::size_t n = int_to_text_size(v);
  if (end < out || std::size_t(end - out) < n) return 0;
  char buf[20];
  int_to_text_with(buf, v);
  std::memcpy(out, buf, n);
  return n;
}

// ---- text to value: primitives ----

namespace detail {

constexpr bool isBlank(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

template <class T>
inline constexpr bool kIsParseableInt =
    std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
struct UnsignedOf {
  using type = std::make_unsigned_t<T>;
};
template <>
struct UnsignedOf<__int128> {
  using type = unsigned __int128;
};
template <>
struct UnsignedOf<unsigned __int128> {
  using type = unsigned __int128;
};

extern const std::uint16_t shift1000[256];
extern const std::uint16_t shift100[256];
extern const std::uint16_t shift10[256];
extern const std::uint16_t shift1[256];

template <class U>
constexpr std::size_t kMaxDigits = sizeof(U) == 1 ? 3 : sizeof(U) == 2 ? 5 : sizeof(U) == 4 ? 10
                                   : sizeof(U) == 8 ? 20 : 39;
template <class U>
constexpr const char* kMaxText = sizeof(U) == 1 ? "255" : sizeof(U) == 2 ? "65535"
                                 : sizeof(U) == 4 ? "4294967295"
                                 : sizeof(U) == 8 ? "18446744073709551615"
                                                  : "340282366920938463463374607431768211455";

// Reads all of [b, e) as an unsigned number of type U.
template <class U>
Expected<U, CheckedCastCode> parse_digits_unsigned(const char* b, const char* e) noexcept {
  static_assert(std::is_unsigned_v<U> || std::is_same_v<U, unsigned __int128>);
  std::size_t len = std::size_t(e - b);
  if (len == 0) return makeUnexpected(CheckedCastCode::NO_DIGITS);
  constexpr std::size_t d = kMaxDigits<U>;
  if (len >= d) {
    if (*b == '0') {
      while (b != e && *b == '0') ++b;
      if (b == e) return U(0);
      len = std::size_t(e - b);
    }
    if (len >= d && (len != d || std::memcmp(b, kMaxText<U>, d) > 0))
      return makeUnexpected(CheckedCastCode::POS_OVERFLOW);
  }
  U value = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(b);
  const auto* end = reinterpret_cast<const unsigned char*>(e);
  for (; end - p >= 4; p += 4) {
    const unsigned s = shift1000[p[0]] + shift100[p[1]] + shift10[p[2]] + shift1[p[3]];
    if (s > 9999) return makeUnexpected(CheckedCastCode::NON_DIGIT);
    if constexpr (sizeof(U) <= 2) {
      value = U(value * 10000u + s);  // d <= 5: at most one full step
    } else {
      value = U(value * 10000 + s);
    }
  }
  unsigned s = 0;
  switch (end - p) {
    case 3:
      s = shift100[p[0]] + shift10[p[1]] + shift1[p[2]];
      if (s > 9999) return makeUnexpected(CheckedCastCode::NON_DIGIT);
      value = U(value * 1000 + s);
      break;
    case 2:
      s = shift10[p[0]] + shift1[p[1]];
      if (s > 9999) return makeUnexpected(CheckedCastCode::NON_DIGIT);
      value = U(value * 100 + s);
      break;
    case 1:
      s = shift1[p[0]];
      if (s > 9999) return makeUnexpected(CheckedCastCode::NON_DIGIT);
      value = U(value * 10 + s);
      break;
    default: break;
  }
  return value;
}

// Reads all of [b, e) as a T; signed types accept one leading sign.
template <class T>
Expected<T, CheckedCastCode> parse_digits(const char* b, const char* e) noexcept {
  using U = typename UnsignedOf<T>::type;
  if constexpr (std::is_same_v<T, U>) {
    return parse_digits_unsigned<U>(b, e);
  } else {
    bool negative = false;
    if (b != e && (*b < '0' || *b > '9')) {
      if (*b != '-' && *b != '+') return makeUnexpected(CheckedCastCode::INVALID_LEADING);
      negative = *b == '-';
      ++b;
    }
    auto m = parse_digits_unsigned<U>(b, e);
    if (!m) {
      if (m.error() == CheckedCastCode::POS_OVERFLOW && negative)
        return makeUnexpected(CheckedCastCode::NEG_OVERFLOW);
      return makeUnexpected(m.error());
    }
    constexpr U kHalf = U(1) << (sizeof(U) * 8 - 1);
    if (negative) {
      if (*m > kHalf) return makeUnexpected(CheckedCastCode::NEG_OVERFLOW);
      return static_cast<T>(U(0) - *m);
    }
    if (*m > kHalf - 1) return makeUnexpected(CheckedCastCode::POS_OVERFLOW);
    return static_cast<T>(*m);
  }
}

// Reads an integer from the front of *src, skipping leading blanks; on
// success *src starts right after the last digit.
template <class T>
Expected<T, CheckedCastCode> text_to_integral(StringPiece* src) noexcept {
  static_assert(kIsParseableInt<T> || std::is_same_v<T, __int128> ||
                std::is_same_v<T, unsigned __int128>);
  using U = typename UnsignedOf<T>::type;
  const char* b = src->begin();
  const char* e = src->end();
  while (b != e && isBlank(*b)) ++b;
  if (b == e) return makeUnexpected(CheckedCastCode::EMPTY_INPUT);
  bool negative = false;
  constexpr bool kSigned = !std::is_same_v<T, U>;
  if (*b < '0' || *b > '9') {
    if constexpr (kSigned) {
      if (*b != '-' && *b != '+') return makeUnexpected(CheckedCastCode::INVALID_LEADING);
      negative = *b == '-';
      ++b;
      if (b == e) return makeUnexpected(CheckedCastCode::NO_DIGITS);
      if (*b < '0' || *b > '9') return makeUnexpected(CheckedCastCode::NON_DIGIT);
    } else {
      return makeUnexpected(CheckedCastCode::NON_DIGIT);
    }
  }
  const char* digitsEnd = b;
  while (digitsEnd != e && *digitsEnd >= '0' && *digitsEnd <= '9') ++digitsEnd;
  auto m = parse_digits_unsigned<U>(b, digitsEnd);
  if (!m) {
    if (m.error() == CheckedCastCode::POS_OVERFLOW && negative)
      return makeUnexpected(CheckedCastCode::NEG_OVERFLOW);
    return makeUnexpected(m.error());
  }
  T value;
  if constexpr (kSigned) {
    constexpr U kHalf = U(1) << (sizeof(U) * 8 - 1);
    if (negative) {
      if (*m > kHalf) return makeUnexpected(CheckedCastCode::NEG_OVERFLOW);
      value = static_cast<T>(U(0) - *m);
    } else {
      if (*m > kHalf - 1) return makeUnexpected(CheckedCastCode::POS_OVERFLOW);
      value = static_cast<T>(*m);
    }
  } else {
    value = *m;
  }
  src->reset(digitsEnd, e);
  return value;
}

// Reads a floating value from the front of *src (leading blanks skipped, a
// leading '+' allowed; "nan", "inf", "infinity" in any case). Values beyond
// the type's range are accepted as rounded (infinity or a signed zero).
Expected<float, CheckedCastCode> text_to_float(StringPiece* src) noexcept;
Expected<double, CheckedCastCode> text_to_double(StringPiece* src) noexcept;
template <class T>
Expected<T, CheckedCastCode> text_to_floating(StringPiece* src) noexcept {
  if constexpr (std::is_same_v<T, float>) return text_to_float(src);
  else return text_to_double(src);
}

// Reads a boolean: a run of 0/1 digits with at most one final 1, or one of
// true/t/yes/y/on and false/f/no/n/off in any case (a partial word counts as
// its first letter and leaves the rest).
Expected<bool, CheckedCastCode> text_to_bool(StringPiece* src) noexcept;

// Success when every byte of `rest` is blank.
inline Expected<Unit, CheckedCastCode> TrailingSpaceOnly(StringPiece rest) noexcept {
  for (char c : rest)
    if (!isBlank(c)) return makeUnexpected(CheckedCastCode::TRAILING_NON_SPACE);
  return unit;
}

template <class T>
Expected<T, CheckedCastCode> parseTo(StringPiece* src) noexcept {
  if constexpr (std::is_same_v<T, bool>) return text_to_bool(src);
  else if constexpr (std::is_floating_point_v<T>) return text_to_floating<T>(src);
  else return text_to_integral<T>(src);
}

template <class T>
inline constexpr bool kIsArith =
    std::is_arithmetic_v<T> || std::is_same_v<T, __int128> || std::is_same_v<T, unsigned __int128>;

}  // namespace detail

// Reads a whole text as a T (blanks around it allowed); no throw.
template <class T>
  requires detail::kIsArith<T>
Expected<T, CheckedCastCode> tryTo(StringPiece text) noexcept {
  return detail::parseTo<T>(&text).then([&text](const T& v) {
    return detail::TrailingSpaceOnly(text).then(
        [&v](const Unit&) -> Expected<T, CheckedCastCode> { return v; });
  });
}

// Reads a whole text as a T; throws CheckedCastError (quoting the whole
// text for a parse failure, the rest after the number for trailing text).
template <class T, class Src>
  requires(detail::kIsArith<T> && std::is_convertible_v<const Src&, StringPiece> &&
           !detail::kIsArith<std::decay_t<Src>>)
T to(const Src& src) {
  const StringPiece text(src);
  StringPiece rest = text;
  return detail::parseTo<T>(&rest).thenOrThrow(
      [&rest](const T& v) {
        if (!detail::TrailingSpaceOnly(rest))
          raise_exception(makeCheckedCastError(CheckedCastCode::TRAILING_NON_SPACE, rest));
        return v;
      },
      [&text](CheckedCastCode c) { raise_exception(makeCheckedCastError(c, text)); });
}

// Reads a double from the front of *src and advances it; no trailing check.
double to_double_advancing(StringPiece* src);
template <class T>
  requires std::is_same_v<T, double>
T to(StringPiece* src) {
  return to_double_advancing(src);
}

// ---- exact arithmetic conversions ----

namespace detail {

// The type's name as errors show it ("long long", "double", ...).
const char* arithTypeName(const std::type_info& t);
[[noreturn]] void throwArithPrecisionLoss(const char* target, double v);
[[noreturn]] void throwArithPrecisionLoss(const char* target, long long v);

template <class Tgt, class Src>
Expected<Tgt, CheckedCastCode> convertTo(const Src& v) noexcept {
  if constexpr (std::is_same_v<Src, bool>) {
    return Tgt(v ? 1 : 0);
  } else if constexpr (std::is_integral_v<Tgt> && std::is_floating_point_v<Src>) {
    constexpr int bits = std::numeric_limits<Tgt>::digits;  // value bits
    constexpr Src hi = Src(std::uint64_t(1) << (bits == 64 ? 63 : bits)) * (bits == 64 ? 2 : 1);
    constexpr Src lo = std::is_signed_v<Tgt> ? -hi : Src(0);
    if (!(v >= lo && v < hi)) return makeUnexpected(CheckedCastCode::ARITH_PRECISION_LOSS);
    const Tgt r = static_cast<Tgt>(v);
    if (static_cast<Src>(r) != v) return makeUnexpected(CheckedCastCode::ARITH_PRECISION_LOSS);
    return r;
  } else if constexpr (std::is_floating_point_v<Tgt> && std::is_integral_v<Src>) {
    const Tgt r = static_cast<Tgt>(v);
    constexpr int bits = std::numeric_limits<Src>::digits;
    constexpr Tgt hi = Tgt(std::uint64_t(1) << (bits == 64 ? 63 : bits)) * (bits == 64 ? 2 : 1);
    if (!(r < hi) || static_cast<Src>(r) != v)
      return makeUnexpected(CheckedCastCode::ARITH_PRECISION_LOSS);
    return r;
  } else {
    static_assert(std::is_same_v<Tgt, Src>, "no exact conversion between these types");
    return v;
  }
}

}  // namespace detail

// Exact conversion between a floating and an integer type (or from bool);
// throws CheckedCastError "Loss of precision during arithmetic conversion:
// (target) value" when the value cannot be held exactly.
template <class Tgt, class Src>
  requires(detail::kIsArith<Tgt> && detail::kIsArith<Src> && !std::is_same_v<Tgt, Src> &&
           (std::is_floating_point_v<Tgt> != std::is_floating_point_v<Src> ||
            std::is_same_v<Src, bool>))
Tgt to(const Src& v) {
  return detail::convertTo<Tgt>(v).thenOrThrow([](const Tgt& r) { return r; },
                                               [&v](CheckedCastCode) {
                                                 if constexpr (std::is_floating_point_v<Src>)
                                                   detail::throwArithPrecisionLoss(
                                                       detail::arithTypeName(typeid(Tgt)),
                                                       double(v));
                                                 else
                                                   detail::throwArithPrecisionLoss(
                                                       detail::arithTypeName(typeid(Tgt)),
                                                       static_cast<long long>(v));
                                               });
}

// ---- value to text ----

// A target string type: std::string, sso_string, or a caller's type that
// specialises this to true and offers append(const char*, size_t),
// push_back(char), size() and reserve(size_t).
template <class T>
struct IsStringLike : std::false_type {};
template <>
struct IsStringLike<std::string> : std::true_type {};
template <>
struct IsStringLike<sso_string> : std::true_type {};

enum class DoubleFormatMode : int { SHORTEST = 0, SHORTEST_SINGLE = 1, FIXED = 2, PRECISION = 3 };
// The flag bits of the floating-to-text converter, passed through.
using DoubleFormatFlags = int;

namespace detail {
// The text of v into buf; returns its length.
std::size_t formatDouble(double v, DoubleFormatMode mode, int numDigits, DoubleFormatFlags flags,
                         char (&buf)[256]);
}  // namespace detail

template <class Tgt>
  requires IsStringLike<Tgt>::value
void toAppend(double v, Tgt* out, DoubleFormatMode mode, int numDigits = 0,
              DoubleFormatFlags flags = 0) {
  char buf[256];
  out->append(buf, detail::formatDouble(v, mode, numDigits, flags, buf));
}

template <class Tgt, class T>
  requires IsStringLike<Tgt>::value
void toAppend(const T& v, Tgt* out) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, char>) {
    out->push_back(v);
  } else if constexpr (std::is_same_v<D, bool>) {
    out->push_back(v ? '1' : '0');
  } else if constexpr (std::is_array_v<T>) {
    out->append(v, strnlen(v, std::extent_v<T>));
  } else if constexpr (std::is_convertible_v<D, const char*>) {
    const char* s = v;
    if (s) out->append(s, std::strlen(s));
  } else if constexpr (std::is_enum_v<D>) {
    toAppend(static_cast<std::underlying_type_t<D>>(v), out);
  } else if constexpr (std::is_integral_v<D>) {
    char buf[20];
    if constexpr (std::is_signed_v<D>) {
      const auto u = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
      if (v < 0) {
        out->push_back('-');
        out->append(buf, int_to_text_with(buf, ~u + 1));
        return;
      }
      out->append(buf, int_to_text_with(buf, u));
    } else {
      out->append(buf, int_to_text_with(buf, static_cast<std::uint64_t>(v)));
    }
  } else if constexpr (std::is_floating_point_v<D>) {
    toAppend(double(v), out, DoubleFormatMode::SHORTEST, 0, 0);
  } else if constexpr (std::is_convertible_v<const D&, StringPiece>) {
    const StringPiece p(v);
    out->append(p.data(), p.size());
  } else {
    static_assert(std::is_same_v<D, void>, "no text form for this argument type");
  }
}

namespace detail {

template <class T>
std::size_t estimateSpaceNeeded(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, char> || std::is_same_v<D, bool>) {
    return 1;
  } else if constexpr (std::is_array_v<T>) {
    return std::extent_v<T>;
  } else if constexpr (std::is_convertible_v<D, const char*>) {
    const char* s = v;
    return s ? std::strlen(s) : 0;
  } else if constexpr (std::is_enum_v<D>) {
    return estimateSpaceNeeded(static_cast<std::underlying_type_t<D>>(v));
  } else if constexpr (std::is_integral_v<D>) {
    if constexpr (std::is_signed_v<D>) {
      const auto u = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
      return v < 0 ? 1 + int_to_text_size(~u + 1) : int_to_text_size(u);
    } else {
      return int_to_text_size(static_cast<std::uint64_t>(v));
    }
  } else if constexpr (std::is_floating_point_v<D>) {
    return v < 0 ? 25 : 24;
  } else if constexpr (std::is_pointer_v<D>) {
    return 0;  // the target pointer
  } else {
    return StringPiece(v).size();
  }
}

template <class Tuple, std::size_t... I>
void reserveThenAppendImpl(const Tuple& t, std::index_sequence<I...>) {
  auto* out = std::get<sizeof...(I)>(t);
  const std::size_t total = (std::size_t(0) + ... + estimateSpaceNeeded(std::get<I>(t)));
  out->reserve(total);
  (toAppend(std::get<I>(t), out), ...);
}

// The reservation step alone (a capacity equal to the summed estimate).
template <class... Ts>
void reserveInTarget(const Ts&... vs) {
  const auto t = std::forward_as_tuple(vs...);
  auto* out = std::get<sizeof...(Ts) - 1>(t);
  std::size_t total = 0;
  std::apply([&total](const auto&... a) { total = (std::size_t(0) + ... + estimateSpaceNeeded(a)); },
             t);
  out->reserve(total);
}

}  // namespace detail

// Appends the texts of the values, the last argument being a pointer to the
// target, after one reservation of the summed size estimate.
template <class... Ts>
  requires(sizeof...(Ts) >= 2)
void reserveThenAppend(const Ts&... vs) {
  detail::reserveThenAppendImpl(std::forward_as_tuple(vs...),
                                std::make_index_sequence<sizeof...(Ts) - 1>());
}

// Appends the texts of the values (last argument: the target pointer).
template <class... Ts>
  requires(sizeof...(Ts) >= 3)
void toAppend(const Ts&... vs) {
  const auto t = std::forward_as_tuple(vs...);
  auto* out = std::get<sizeof...(Ts) - 1>(t);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (toAppend(std::get<I>(t), out), ...);
  }(std::make_index_sequence<sizeof...(Ts) - 1>());
}

// A new string holding the texts of the values in order.
template <class Tgt, class... Ts>
  requires(IsStringLike<Tgt>::value && sizeof...(Ts) >= 1)
Tgt to(const Ts&... vs) {
  Tgt result;
  reserveThenAppend(vs..., &result);
  return result;
}

}  // namespace drosk
