/*
 * Parses format strings whose arguments look like '{key:spec}' and renders text, characters,
 * integers and doubles into a std::string. runFormatDriver copies the literal text, builds a
 * FormatSpec for what stands between two braces, picks the argument and calls its function from a
 * table. That spec carries the state from step to step: initSlow fills it, splitKey takes the
 * argument index off its key, and the formatters check it and adjust it as they go. Numbers pass
 * through formatNumber, which deals with sign and prefix, and then like text through formatString,
 * which cuts and pads. Output appended before an error is raised stays in the string.
 */
#include "drosk/Format.h"

#include <double-conversion/double-conversion.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <stdexcept>

namespace drosk {

namespace {

using Align = FormatSpec::Align;
using Sign = FormatSpec::Sign;

// INVALID doubles as the answer "this is not an alignment character", which initSlow relies on to
// probe characters that may belong to a later part of the spec.
constexpr Align alignOf(char c) noexcept {
  switch (c) {
    case '<': return Align::LEFT;
    case '>': return Align::RIGHT;
    case '=': return Align::PAD_AFTER_SIGN;
    case '^': return Align::CENTER;
    default: return Align::INVALID;
  }
}
constexpr Sign signOf(char c) noexcept {
  switch (c) {
    case '+': return Sign::PLUS_OR_MINUS;
    case '-': return Sign::MINUS;
    case ' ': return Sign::SPACE_OR_MINUS;
    default: return Sign::INVALID;
  }
}
constexpr bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Raises an error with the bare message; FormatSpec::throwError also quotes the argument text in
// braces.
[[noreturn]] void formatError(const char* message) {
  detail::raise_exception_<FormatSpecError>(message);
}

// Ready-made digit strings, built at compile time, so that the integer code copies a whole byte's
// digits (or nine bits' worth for octal) per step instead of one digit. Entries are zero-padded to
// full width and not NUL-terminated, so callers strip leading zeros and copy by count.
struct DigitTables {
  char hexLower[256][2];
  char hexUpper[256][2];
  char octal[512][3];
  char binary[256][8];
  constexpr DigitTables() : hexLower(), hexUpper(), octal(), binary() {
    constexpr char lo[] = "0123456789abcdef";
    constexpr char up[] = "0123456789ABCDEF";
    for (int i = 0; i < 256; ++i) {
      hexLower[i][0] = lo[i >> 4];
      hexLower[i][1] = lo[i & 15];
      hexUpper[i][0] = up[i >> 4];
      hexUpper[i][1] = up[i & 15];
      // The highest bit goes first: 5 becomes "00000101".
      for (int b = 0; b < 8; ++b) binary[i][b] = char('0' + ((i >> (7 - b)) & 1));
    }
    // An octal digit covers three bits, so 512 entries of three digits cover nine bits: 8 becomes
    // "010".
    for (int i = 0; i < 512; ++i) {
      octal[i][0] = char('0' + ((i >> 6) & 7));
      octal[i][1] = char('0' + ((i >> 3) & 7));
      octal[i][2] = char('0' + (i & 7));
    }
  }
};
constexpr DigitTables kDigits;

}  // namespace

// ---- FormatSpec ----

void FormatSpec::throwError(const std::string& detail) const {
  std::string message = "invalid format argument {";
  message.append(fullArgString.data(), fullArgString.size());
  message += "}: ";
  message += detail;
  detail::raise_exception_<FormatSpecError>(message);
}

// Splits the argument text at the first ':' into key and spec, then reads the spec strictly left
// to right: fill and align, sign, '#', '0', width, ',', precision, presentation. A part that is
// absent keeps its default. Since p is dereferenced at the start of the next part, a step that
// moves p has to test for the end first.
void FormatSpec::initSlow() {
  const char* b = fullArgString.begin();
  const char* end = fullArgString.end();
  // Without a ':' the whole text is the key, and the layout fields stay at their defaults.
  const char* p = static_cast<const char*>(std::memchr(b, ':', std::size_t(end - b)));
  if (!p) {
    key = StringPiece(b, end);
    return;
  }
  key = StringPiece(b, p);
  if (++p == end) return;

  // With one character left there is no p[1] to look at, so this case is kept apart from the fill
  // test below.
  if (p + 1 == end) {
    if (alignOf(*p) != Align::INVALID) {
      align = alignOf(*p);
      return;
    }
  } else if (alignOf(p[1]) != Align::INVALID) {
    fill = p[0];
    align = alignOf(p[1]);
    p += 2;
    if (p == end) return;
  } else if (alignOf(*p) != Align::INVALID) {
    align = alignOf(*p);
    if (++p == end) return;
  }

  if (signOf(*p) != Sign::INVALID) {
    sign = signOf(*p);
    if (++p == end) return;
  }
  if (*p == '#') {
    basePrefix = true;
    if (++p == end) return;
  }
  // A leading '0' is shorthand for fill '0' with padding after the sign, not part of the width:
  // "08" gives that alignment and then width 8. It conflicts with an explicit alignment.
  if (*p == '0') {
    if (align != Align::DEFAULT) error("alignment specified twice");
    fill = '0';
    align = Align::PAD_AFTER_SIGN;
    if (++p == end) return;
  }
  auto readInt = [&p, end] {
    const char* start = p;
    while (p != end && isDigit(*p)) ++p;
    return to<int>(StringPiece(start, p));
  };
  // '*' takes the width from another argument. Digits after it name that argument, so "*3" sets
  // widthIndex to 3; runFormatDriver later replaces the marker with the real width.
  if (*p == '*') {
    width = kDynamicWidth;
    ++p;
    if (p == end) return;
    if (isDigit(*p)) widthIndex = readInt();
    if (p == end) return;
  } else if (isDigit(*p)) {
    width = readInt();
    if (p == end) return;
  }
  if (*p == ',') {
    thousandsSeparator = true;
    if (++p == end) return;
  }
  // The dot has two uses. ".3" sets the precision, ".3." sets it and also asks for a trailing
  // decimal point, and a dot with no digits after it asks for the trailing point alone.
  if (*p == '.') {
    ++p;
    if (p != end && isDigit(*p)) {
      precision = readInt();
      if (p != end && *p == '.') {
        trailingDot = true;
        ++p;
      }
    } else {
      trailingDot = true;
    }
    if (p == end) return;
  }
  // Whatever single character remains is taken as the presentation unchecked; the formatters
  // reject the ones they don't support.
  presentation = *p++;
  if (p != end) error("extra characters in format string");
}

void FormatSpec::validate(Type type) const {
  // The key must be used up by now. Formatters that accept an index have to call splitKey or
  // splitIntKey before validate, as formatIndexedChar does.
  if (!keyEmpty()) error("index not allowed");
  switch (type) {
    case Type::INTEGRAL:
      if (precision != kDefaultPrecision) error("precision not allowed on integers");
      break;
    case Type::FLOATING:
      if (basePrefix) error("base prefix ('#') specifier only allowed on integers");
      if (thousandsSeparator) error("thousands separator (',') only allowed on integers");
      break;
    case Type::NON_NUMERIC:
      if (align == Align::PAD_AFTER_SIGN) error("'='alignment only allowed on numbers");
      if (sign != Sign::DEFAULT) error("sign specifier only allowed on numbers");
      if (basePrefix) error("base prefix ('#') specifier only allowed on integers");
      if (thousandsSeparator) error("thousands separator (',') only allowed on integers");
      break;
  }
}

// Takes the first component off the key and leaves the rest for the next call. "a.b.c" returns "a"
// and leaves "b.c"; "x[0]" returns "x" and leaves "0"; a plain "x" leaves an empty key. An empty
// key returns an empty piece, which runFormatDriver reads as "use the next argument".
StringPiece FormatSpec::splitKey() {
  // A component stored in nextKey is handed out once, ahead of the key text.
  if (nextKeyMode == KeyMode::STRING) {
    nextKeyMode = KeyMode::NONE;
    return nextKey;
  }
  if (nextKeyMode == KeyMode::INT) error("integer key expected");
  const char* b = key.begin();
  const char* e = key.end();
  if (b == e) return StringPiece(b, b);
  if (e[-1] == ']') {
    const char* open = static_cast<const char*>(std::memchr(b, '[', std::size_t(e - b)));
    if (!open) error("unmatched ']'");
    key = StringPiece(open + 1, e - 1);
    return StringPiece(b, open);
  }
  const char* dot = static_cast<const char*>(std::memchr(b, '.', std::size_t(e - b)));
  if (dot) {
    key = StringPiece(dot + 1, e);
    return StringPiece(b, dot);
  }
  key = StringPiece(e, e);
  return StringPiece(b, e);
}

int FormatSpec::splitIntKey() {
  // An integer stored in nextIntKey must be taken here, because splitKey raises an error in INT
  // mode.
  if (nextKeyMode == KeyMode::INT) {
    nextKeyMode = KeyMode::NONE;
    return nextIntKey;
  }
  const StringPiece component = splitKey();
  auto r = tryTo<int>(component);
  if (!r) error("integer key required");
  return *r;
}

// ---- layout ----

namespace format_value {

// The last step for text and numbers alike. Precision is the maximum number of bytes kept and
// width the minimum number written, so precision 3 and width 5 turn "abcdef" into "abc" plus two
// fill bytes.
void formatString(StringPiece text, const FormatSpec& spec, std::string& out) {
  // Values below the default markers are refused before the casts to size_t, where a negative
  // number would become a huge count.
  if (spec.width < FormatSpec::kDefaultWidth) formatError("drosk::format: invalid width");
  if (spec.precision < FormatSpec::kDefaultPrecision)
    formatError("drosk::format: invalid precision");
  if (spec.precision != FormatSpec::kDefaultPrecision && std::size_t(spec.precision) < text.size())
    text = StringPiece(text.data(), std::size_t(spec.precision));
  if (spec.width == FormatSpec::kDefaultWidth || text.size() >= std::size_t(spec.width)) {
    out.append(text.data(), text.size());
    return;
  }
  const std::size_t padding = std::size_t(spec.width) - text.size();
  // Padding is written in blocks of up to 128 bytes, so a large width needs no buffer of its own.
  char pad[128];
  std::memset(pad, spec.fill ? spec.fill : ' ', sizeof pad);
  auto writePadding = [&](std::size_t n) {
    while (n) {
      const std::size_t k = std::min(n, sizeof pad);
      out.append(pad, k);
      n -= k;
    }
  };
  switch (spec.align) {
    case Align::RIGHT:
    // Without a sign or prefix to step over, padding after the sign is the same as right
    // alignment; formatNumber has already written the prefix if there was one.
    case Align::PAD_AFTER_SIGN:
      writePadding(padding);
      out.append(text.data(), text.size());
      break;
    case Align::CENTER:
      // An odd byte goes to the right: padding 5 is split into 2 and 3.
      writePadding(padding / 2);
      out.append(text.data(), text.size());
      writePadding(padding - padding / 2);
      break;
    default:
      out.append(text.data(), text.size());
      writePadding(padding);
      break;
  }
}

// prefixLen counts the leading sign and base prefix characters of text. With PAD_AFTER_SIGN they
// are written first and taken off the width: "-42" with fill '0' and width 6 writes "-", then pads
// "42" to width 5, giving "-00042". The spec is changed on the way.
void formatNumber(StringPiece text, int prefixLen, FormatSpec& spec, std::string& out) {
  // Numbers have already applied their precision; left in place, formatString would cut digits
  // off.
  spec.precision = FormatSpec::kDefaultPrecision;
  if (spec.align == Align::DEFAULT) spec.align = Align::RIGHT;
  else if (spec.align == Align::PAD_AFTER_SIGN && prefixLen > 0) {
    out.append(text.data(), std::size_t(prefixLen));
    text.advance(std::size_t(prefixLen));
    // A width smaller than the prefix stops at 0, since a negative one could be taken for a marker
    // or refused as invalid.
    if (spec.width != FormatSpec::kDefaultWidth) spec.width = std::max(0, spec.width - prefixLen);
  }
  formatString(text, spec, out);
}

}  // namespace format_value

namespace detail {

// Inserts the commas in place, working from the right so that no digit is overwritten before it
// has been moved. The caller must provide room for the separators and a closing NUL, and *end is
// moved to the new end. "1234567" has (7 - 1) / 3 = 2 separators and becomes "1,234,567".
void insertThousandsGroupingUnsafe(char* start, char** end) noexcept {
  const std::size_t n = std::size_t(*end - start);
  const std::size_t separators = n ? (n - 1) / 3 : 0;
  if (separators == 0) {
    **end = '\0';
    return;
  }
  char* src = *end - 1;
  char* dst = *end - 1 + separators;
  *end += separators;
  **end = '\0';
  std::size_t inGroup = 0;
  // Once dst meets src the separators are used up and the leading group is already in place.
  while (src >= start && dst > src) {
    *dst-- = *src--;
    if (++inGroup == 3 && src >= start) {
      *dst-- = ',';
      inGroup = 0;
    }
  }
}

// Writes the digits at the end of the buffer and returns the index of the first one. For 520 the
// low nine bits give "010" and the remaining 1 gives "1", so the result is "1010".
std::size_t uintToOctal(char* buffer, std::size_t len, std::uint64_t v) noexcept {
  std::size_t pos = len;
  while (v >= 512) {
    pos -= 3;
    std::memcpy(buffer + pos, kDigits.octal[v & 511], 3);
    v >>= 9;
  }
  // The last group drops its leading zeros but keeps one digit, so zero prints as "0".
  const std::size_t digits = v < 8 ? 1 : v < 64 ? 2 : 3;
  pos -= digits;
  std::memcpy(buffer + pos, kDigits.octal[v] + (3 - digits), digits);
  return pos;
}

// Takes the magnitude and the sign apart, so the most negative 64-bit value needs no special case.
// The presentation picks the digits; prefix and then sign are put in front, and formatNumber does
// the layout.
void formatInteger(std::uint64_t mag, bool negative, bool isSigned, char defaultPresentation,
                   FormatSpec& spec, std::string& out) {
  const char presentation = spec.presentation ? spec.presentation : defaultPresentation;
  char sign = 0;
  if (negative) {
    sign = '-';
  } else if (!isSigned) {
    if (spec.sign != Sign::DEFAULT) spec.error("sign specifications not allowed for unsigned values");
  } else if (spec.sign == Sign::PLUS_OR_MINUS) {
    sign = '+';
  } else if (spec.sign == Sign::SPACE_OR_MINUS) {
    sign = ' ';
  }

  // Digits are built right to left; 67 bytes hold 64 binary digits, a
  // two-character prefix and the sign (the grouped decimal form needs 27).
  char buf[67];
  char* const end = buf + sizeof buf;
  char* start = end;
  const char* prefix = "";
  auto noBasePrefix = [&] {
    if (spec.basePrefix) spec.error("base prefix not allowed with '", presentation, "' specifier");
  };
  auto noThousands = [&] {
    if (spec.thousandsSeparator)
      spec.error("thousands separator (',') not allowed with '", presentation, "' specifier");
  };
  switch (presentation) {
    case 'd': {
      noBasePrefix();
      char digits[20];
      const std::size_t n = int_to_text_with(digits, mag);
      if (spec.thousandsSeparator) {
        // Twenty digits take six separators and a NUL, 27 bytes in total.
        char grouped[28];
        std::memcpy(grouped, digits, n);
        char* gEnd = grouped + n;
        insertThousandsGroupingUnsafe(grouped, &gEnd);
        start = end - (gEnd - grouped);
        std::memcpy(start, grouped, std::size_t(gEnd - grouped));
      } else {
        start = end - n;
        std::memcpy(start, digits, n);
      }
      break;
    }
    case 'n': {
      noBasePrefix();
      if (spec.thousandsSeparator) spec.error("cannot use ',' with the '", presentation, "' specifier");
      char text[66];
      const int n = std::snprintf(text, sizeof text, "%ju", static_cast<std::uintmax_t>(mag));
      start = end - n;
      std::memcpy(start, text, std::size_t(n));
      break;
    }
    case 'c': {
      noBasePrefix();
      if (spec.thousandsSeparator)
        spec.error("thousands separator (',') not allowed with '", presentation, "' specifier");
      *--start = static_cast<char>(mag & 0xFF);
      break;
    }
    case 'o':
    case 'O':
      noThousands();
      start = buf + uintToOctal(buf, sizeof buf, mag);
      if (spec.basePrefix) prefix = "0";
      break;
    case 'x':
    case 'X': {
      noThousands();
      const auto& table = presentation == 'x' ? kDigits.hexLower : kDigits.hexUpper;
      std::uint64_t v = mag;
      // Running the body at least once makes zero yield digits. Bytes come out as pairs, so at
      // most one leading zero has to go: 0xABC is built as "0abc".
      do {
        start -= 2;
        std::memcpy(start, table[v & 0xFF], 2);
        v >>= 8;
      } while (v);
      if (*start == '0' && start + 1 != end) ++start;
      if (spec.basePrefix) prefix = presentation == 'x' ? "0x" : "0X";
      break;
    }
    case 'b':
    case 'B': {
      noThousands();
      std::uint64_t v = mag;
      do {
        start -= 8;
        std::memcpy(start, kDigits.binary[v & 0xFF], 8);
        v >>= 8;
      } while (v);
      while (*start == '0' && start + 1 != end) ++start;
      if (spec.basePrefix) prefix = presentation == 'b' ? "0b" : "0B";
      break;
    }
    default: spec.error("invalid specifier '", presentation, "'");
  }
  const std::size_t prefixLen = std::strlen(prefix);
  start -= prefixLen;
  std::memcpy(start, prefix, prefixLen);
  // Sign and base prefix count together, so zero padding lands behind both: -31 as '#x' with fill
  // '0' and width 7 becomes "-0x001f".
  int fullPrefix = int(prefixLen);
  if (sign) {
    *--start = sign;
    ++fullPrefix;
  }
  format_value::formatNumber(StringPiece(start, end), fullPrefix, spec, out);
}

void formatText(StringPiece text, FormatSpec& spec, std::string& out) {
  spec.validate(FormatSpec::Type::NON_NUMERIC);
  if (spec.presentation && spec.presentation != 's')
    spec.error("invalid specifier '", spec.presentation, "'");
  format_value::formatString(text, spec, out);
}

// Formats one character of a string argument, chosen by the next key component. With no
// presentation given it prints as a character; 'd' or 'x' show its numeric value.
void formatIndexedChar(StringPiece text, FormatSpec& spec, std::string& out) {
  // Must come before validate, which refuses a spec whose key is not used up.
  const int index = spec.splitIntKey();
  if (index < 0 || std::size_t(index) >= text.size())
    raise_exception_<std::out_of_range>("index out of range");
  const char c = text[std::size_t(index)];
  spec.validate(FormatSpec::Type::INTEGRAL);
  const bool negative = c < 0;
  const std::uint64_t mag = negative ? std::uint64_t(-static_cast<int>(c)) : std::uint64_t(c);
  formatInteger(mag, negative, true, 'c', spec, out);
}

// Returns the digits with their sign and reports in prefixLen whether one sign character leads
// them, as formatNumber needs to know. The spec's presentation and precision are overwritten with
// the values in effect.
sso_string formatDoubleHelper(double v, FormatSpec& spec, int& prefixLen) {
  spec.validate(FormatSpec::Type::FLOATING);
  if (!spec.presentation) spec.presentation = 'g';
  if (spec.precision == FormatSpec::kDefaultPrecision) spec.precision = 6;
  const bool upper = std::isupper(static_cast<unsigned char>(spec.presentation)) != 0;
  using double_conversion::DoubleToStringConverter;
  int flags = DoubleToStringConverter::EMIT_POSITIVE_EXPONENT_SIGN;
  if (spec.trailingDot) flags |= DoubleToStringConverter::EMIT_TRAILING_DECIMAL_POINT;
  char buf[164];
  // The converter writes from the second byte on; the first is reserved for a '+' or space put in
  // front afterwards.
  double_conversion::StringBuilder builder(buf + 1, sizeof buf - 1);
  const DoubleToStringConverter conv(flags, upper ? "INF" : "inf", upper ? "NAN" : "nan",
                                     upper ? 'E' : 'e', -4, spec.precision, 0, 0, 0);
  char p = spec.presentation;
  if (p == '%') {
    // Scaled here and then printed as fixed: 0.25 gives "25.000000" at the default precision.
    v *= 100;
    p = 'f';
  }
  switch (p) {
    case 'f':
    case 'F':
      // The library refuses more than 100 fixed or 120 exponential decimals, so larger requests
      // are lowered instead of failing.
      spec.precision = std::min(spec.precision, 100);
      if (!conv.ToFixed(v, spec.precision, &builder)) spec.error("fixed double conversion failed");
      break;
    case 'e':
    case 'E':
      spec.precision = std::min(spec.precision, 120);
      if (!conv.ToExponential(v, spec.precision, &builder)) spec.error("");
      break;
    case 'g':
    case 'G':
    case 'n': {
      spec.precision = std::clamp(spec.precision, 1, 120);
      // ToShortest emits the shortest digits that read back as the same double, so the precision
      // doesn't round here; it sets where exponent form begins. At precision 6, 123456 stays
      // decimal while 1234567 becomes 1.234567e+6.
      const DoubleToStringConverter shortest(flags, upper ? "INF" : "inf", upper ? "NAN" : "nan",
                                             upper ? 'E' : 'e', -4, spec.precision, 0, 0, 0);
      if (!shortest.ToShortest(v, &builder)) spec.error("");
      break;
    }
    default: spec.error("invalid specifier '", spec.presentation, "'");
  }
  // The position must be read before Finalize, which ends the builder's use.
  const int n = builder.position();
  builder.Finalize();
  char* text = buf + 1;
  int len = n;
  prefixLen = 0;
  if (spec.sign == Sign::PLUS_OR_MINUS || spec.sign == Sign::SPACE_OR_MINUS) {
    if (*text == '-') {
      prefixLen = 1;
    } else if (*text == 'n' || *text == 'N') {
      prefixLen = 0;
    } else {
      *--text = spec.sign == Sign::PLUS_OR_MINUS ? '+' : ' ';
      ++len;
      prefixLen = 1;
    }
  } else if (*text == '-') {
    prefixLen = 1;
  }
  return sso_string(text, std::size_t(len));
}

// ---- driver ----

namespace {

// Copies literal text, turning "}}" into '}' and rejecting a lone '}'. The driver hands it pieces
// that contain no '{'.
void appendLiteral(std::string& out, const char* b, const char* e) {
  while (b != e) {
    const char* close = static_cast<const char*>(std::memchr(b, '}', std::size_t(e - b)));
    if (!close) break;
    out.append(b, close);
    if (close + 1 == e || close[1] != '}') formatError("drosk::format: single '}' in format string");
    out.push_back('}');
    b = close + 2;
  }
  out.append(b, e);
}

}  // namespace

// fns, args and widths run in parallel, argCount entries long. A negative entry in widths marks an
// argument that cannot serve as a width.
void runFormatDriver(std::string& out, StringPiece fmt, int argCount, const int* widths,
                     const FormatFn* fns, const void* const* args) {
  const char* p = fmt.begin();
  const char* const end = fmt.end();
  // These two live outside the loop because the ban on mixing the styles covers the whole string:
  // "{} {0}" is refused at the second argument.
  bool hasDefaultIndex = false;
  bool hasExplicitIndex = false;
  int nextArg = 0;
  while (p != end) {
    const char* open = static_cast<const char*>(std::memchr(p, '{', std::size_t(end - p)));
    if (!open) {
      appendLiteral(out, p, end);
      return;
    }
    appendLiteral(out, p, open);
    p = open + 1;
    if (p == end) formatError("drosk::format: '}' at end of format string");
    if (*p == '{') {
      out.push_back('{');
      ++p;
      continue;
    }
    const char* close = static_cast<const char*>(std::memchr(p, '}', std::size_t(end - p)));
    if (!close) formatError("drosk::format: missing ending '}'");
    FormatSpec spec(StringPiece(p, close));
    p = close + 1;
    if (!spec.fullArgString.empty()) spec.initSlow();

    // Takes just the argument index; in "{0.name}" the rest, "name", stays in the spec for the
    // argument's own formatter.
    const StringPiece component = spec.splitKey();
    auto widthOf = [&](int index) {
      if (index >= argCount) spec.error("argument index out of range, max=", argCount);
      const int w = widths[index];
      if (w < 0) spec.error("dynamic field width argument must be integral");
      return w;
    };
    int argIndex;
    if (component.empty()) {
      if (spec.width == FormatSpec::kDynamicWidth) {
        if (spec.widthIndex != FormatSpec::kNoIndex)
          spec.error("cannot provide width arg index without value arg index");
        // The width argument comes before the value, so "{:*}" with the arguments 5 and "ab"
        // prints "ab" in width 5. Swapping these two increments would swap their roles.
        spec.width = widthOf(nextArg++);
      }
      argIndex = nextArg++;
      hasDefaultIndex = true;
    } else {
      if (spec.width == FormatSpec::kDynamicWidth) {
        if (spec.widthIndex == FormatSpec::kNoIndex)
          spec.error("cannot provide value arg index without width arg index");
        // With explicit indexes both must be named: "{1:*0}" prints argument 1 in the width given
        // by argument 0.
        spec.width = widthOf(spec.widthIndex);
      }
      auto index = tryTo<int>(component);
      if (!index) spec.error("argument index must be integer");
      if (*index < 0) spec.error("argument index must be non-negative");
      argIndex = *index;
      hasExplicitIndex = true;
    }
    if (hasDefaultIndex && hasExplicitIndex)
      formatError("drosk::format: may not have both default and explicit arg indexes");
    if (argIndex >= argCount) spec.error("argument index out of range, max=", argCount);
    fns[argIndex](args[argIndex], spec, out);
  }
}

}  // namespace detail
}  // namespace drosk
