// The library's brace-format engine: formatToString("{} has {:>5}", a, b).
//
// Fields are {[key][:spec]}; the spec grammar is
//   [[fill] align] [sign] ['#'] ['0'] [width | '*' [width index]] [',']
//   ['.' [precision] ['.']] [presentation]
// with align one of < > = ^ and sign one of + - space. "{{" and "}}" are
// literal braces. A field's key selects the argument ("{1}", or automatic
// numbering with "{}", never both in one string) and may index into a
// string argument ("{0[2]}"). Every error is a FormatSpecError (an
// std::invalid_argument) except the std::out_of_range "index out of range"
// of string indexing and the CheckedCastError of a width or precision too
// large for int. Formatters are local to one call; any thread may format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "drosk/Conv.h"
#include "drosk/Exception.h"
#include "drosk/Range.h"
#include "drosk/SsoString.h"

namespace drosk {

struct FormatSpec {
  enum class Align : std::uint8_t {
    DEFAULT = 0, LEFT = 1, RIGHT = 2, PAD_AFTER_SIGN = 3, CENTER = 4, INVALID = 5 };
  enum class Sign : std::uint8_t { DEFAULT = 0, PLUS_OR_MINUS = 1, MINUS = 2, SPACE_OR_MINUS = 3, INVALID = 4 };
  enum class Type : std::uint8_t { INTEGRAL = 0, FLOATING = 1, NON_NUMERIC = 2 };
  enum class KeyMode : std::uint8_t { NONE = 0, INT = 1, STRING = 2 };
  static constexpr int kDefaultWidth = -1;
  static constexpr int kDynamicWidth = -2;
  static constexpr int kNoIndex = -1;
  static constexpr int kDefaultPrecision = -1;

  explicit FormatSpec(StringPiece field) : fullArgString(field) {}

  StringPiece fullArgString;
  char fill = 0;
  Align align = Align::DEFAULT;
  Sign sign = Sign::DEFAULT;
  bool basePrefix = false;
  bool thousandsSeparator = false;
  bool trailingDot = false;
  int width = kDefaultWidth;
  int widthIndex = kNoIndex;
  int precision = kDefaultPrecision;
  char presentation = 0;
  StringPiece key;
  int nextIntKey = 0;
  StringPiece nextKey;
  KeyMode nextKeyMode = KeyMode::NONE;

  // Parses the field text (key, then the spec after ':').
  void initSlow();
  // Throws when the spec does not fit an argument of this kind.
  void validate(Type type) const;
  bool keyEmpty() const noexcept { return nextKeyMode == KeyMode::NONE && key.empty(); }
  // The next key component; the rest stays in `key`.
  StringPiece splitKey();
  // The next key component as an integer ("integer key required").
  int splitIntKey();

  // Throws FormatSpecError "invalid format argument {FIELD}: " + parts.
  template <class... Parts>
  [[noreturn]] void error(const Parts&... parts) const {
    throwError(to<std::string>(parts...));
  }
  [[noreturn]] void throwError(const std::string& detail) const;
};

namespace format_value {
// Lays `text` out by the spec (precision as maximum length, fill,
// alignment, width) and appends it.
void formatString(StringPiece text, const FormatSpec& spec, std::string& out);
// The same for a number whose first prefixLen bytes are its sign and base
// prefix ('=' alignment pads between them and the digits).
void formatNumber(StringPiece text, int prefixLen, FormatSpec& spec, std::string& out);
}  // namespace format_value

namespace detail {

// Inserts ',' between groups of three digits counted from the right of
// [start, *end), moving *end and writing a NUL there; the buffer must have
// room for (n - 1) / 3 more bytes and the NUL.
void insertThousandsGroupingUnsafe(char* start, char** end) noexcept;

// Writes the octal digits of v so that they end at buffer + len and
// returns the position of the first one.
std::size_t uintToOctal(char* buffer, std::size_t len, std::uint64_t v) noexcept;

void formatInteger(std::uint64_t magnitude, bool negative, bool isSigned, char defaultPresentation,
                   FormatSpec& spec, std::string& out);
// The character at the key's index (std::out_of_range past the text).
void formatIndexedChar(StringPiece text, FormatSpec& spec, std::string& out);
void formatText(StringPiece text, FormatSpec& spec, std::string& out);
// The text of a double laid out by the spec, and its prefix length.
sso_string formatDoubleHelper(double v, FormatSpec& spec, int& prefixLen);

using FormatFn = void (*)(const void* arg, FormatSpec& spec, std::string& out);

// The format-string driver: literal text and "{{"/"}}", field parsing,
// argument selection, then fns[i](args[i], spec, out).
void runFormatDriver(std::string& out, StringPiece fmt, int argCount, const int* widths,
                     const FormatFn* fns, const void* const* args);

}  // namespace detail

// The formatter of one argument type.
template <class T, class Enable = void>
struct FormatValue;

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct FormatValue<T> {
  static void format(const T& v, FormatSpec& spec, std::string& out) {
    spec.validate(FormatSpec::Type::INTEGRAL);
    const bool negative = std::is_signed_v<T> && v < 0;
    std::uint64_t mag = static_cast<std::uint64_t>(static_cast<std::conditional_t<
        std::is_signed_v<T>, std::int64_t, std::uint64_t>>(v));
    if (negative) mag = ~mag + 1;
    detail::formatInteger(mag, negative, std::is_signed_v<T>,
                          std::is_same_v<T, char> ? 'c' : 'd', spec, out);
  }
};

template <class T>
  requires(std::is_same_v<T, std::string> || std::is_same_v<T, sso_string> ||
           std::is_same_v<T, StringPiece> || std::is_same_v<T, std::string_view>)
struct FormatValue<T> {
  static void format(const T& v, FormatSpec& spec, std::string& out) {
    const StringPiece text(v.data(), v.size());
    if (spec.keyEmpty()) detail::formatText(text, spec, out);
    else detail::formatIndexedChar(text, spec, out);
  }
};

template <>
struct FormatValue<const char*> {
  static void format(const char* v, FormatSpec& spec, std::string& out) {
    if (!v) {
      detail::formatText("(null)", spec, out);
      return;
    }
    // With a key: the character at that index, bounded by the text's length.
    if (spec.keyEmpty()) detail::formatText(StringPiece(v), spec, out);
    else detail::formatIndexedChar(StringPiece(v), spec, out);
  }
};

template <>
struct FormatValue<std::nullptr_t> {
  static void format(std::nullptr_t, FormatSpec& spec, std::string& out) {
    detail::formatText("(null)", spec, out);
  }
};

template <>
struct FormatValue<double> {
  static void format(double v, FormatSpec& spec, std::string& out) {
    int prefixLen = 0;
    const sso_string text = detail::formatDoubleHelper(v, spec, prefixLen);
    format_value::formatNumber(StringPiece(text), prefixLen, spec, out);
  }
};

namespace detail {

template <class T>
using FormatArgType = std::conditional_t<
    std::is_array_v<std::remove_reference_t<T>> ||
        std::is_same_v<std::decay_t<T>, char*>,
    const char*, std::decay_t<T>>;

template <class A>
void formatArg(const void* arg, FormatSpec& spec, std::string& out) {
  using D = FormatArgType<A>;
  if constexpr (std::is_same_v<D, const char*>) {
    FormatValue<const char*>::format(*static_cast<const char* const*>(arg), spec, out);
  } else {
    FormatValue<D>::format(*static_cast<const D*>(arg), spec, out);
  }
}

template <class A>
int widthValue(const A& a) {
  using D = std::decay_t<A>;
  if constexpr (std::is_integral_v<D> && !std::is_same_v<D, bool> && !std::is_same_v<D, char>)
    return static_cast<int>(a);
  else
    return -1;
}

}  // namespace detail

// The formatter of one argument list, for one call.
template <class... Args>
class Formatter {
 public:
  Formatter(StringPiece fmt, const Args&... args) : fmt_(fmt), args_(args...) {}

  // Appends the formatted text to out; on error what was appended so far
  // stays in out.
  void operator()(std::string& out) const {
    std::apply(
        [&](const auto&... a) {
          if constexpr (sizeof...(Args) == 0) {
            detail::runFormatDriver(out, fmt_, 0, nullptr, nullptr, nullptr);
          } else {
            const int widths[] = {detail::widthValue(a)...};
            const detail::FormatFn fns[] = {&detail::formatArg<Args>...};
            const void* ptrs[] = {argPointer(a)...};
            detail::runFormatDriver(out, fmt_, int(sizeof...(Args)), widths, fns, ptrs);
          }
        },
        args_);
  }
  std::string str() const {
    std::string out;
    (*this)(out);
    return out;
  }

 private:
  template <class A>
  static const void* argPointer(const A& a) {
    return static_cast<const void*>(&a);
  }

  StringPiece fmt_;
  // Text and values by reference; pointers (decayed arrays) by value.
  std::tuple<std::conditional_t<std::is_pointer_v<Args> || std::is_null_pointer_v<Args>, Args,
                                const Args&>...>
      args_;
};

template <class... Args>
std::string formatToString(StringPiece fmt, const Args&... args) {
  return Formatter<detail::FormatArgType<const Args&>...>(fmt, args...).str();
}

}  // namespace drosk
