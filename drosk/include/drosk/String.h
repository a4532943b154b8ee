// Free string functions of the library: printf-style formatting, numbers
// with unit suffixes, hex dumps, errno texts, ASCII lower-casing, C-style
// escaping, trimming, margin stripping, splitting and joining, hex
// encoding, UTF-8 code points, and two byte helpers.
//
// All of them work on bytes and never consult the locale; "blank" means the
// six ASCII characters 0x09..0x0D and 0x20.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "drosk/Range.h"
#include "drosk/SmallVector.h"

namespace drosk {

// ---- printf-style ----

// Throw std::runtime_error "Invalid format string; snprintf returned
// negative with format string: " + format when the C library rejects it
// (the target keeps what it had).
std::string printfToString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string vprintfToString(const char* format, va_list ap);
std::string* appendPrintf(std::string* out, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
std::string* appendVPrintf(std::string* out, const char* format, va_list ap);
// Clears *out, then appends.
void printfToString(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void vprintfToString(std::string* out, const char* format, va_list ap);

// ---- numbers with units ----

enum class UnitStyle : int {
  TIME = 0,
  TIME_HMS = 1,
  BYTES_METRIC = 2,
  BYTES_BINARY = 3,
  BYTES_BINARY_IEC = 4,
  UNITS_METRIC = 5,
  UNITS_BINARY = 6,
  UNITS_BINARY_IEC = 7,
  SI = 8,
  BITS_METRIC = 9,
};

// "%.4g" of value / threshold of the first row at most |value|, an
// optional blank, and the row's suffix (suffixes carry their own blanks).
std::string formatWithUnits(double value, UnitStyle style, bool addSpace = false);
// Reads a number and a suffix from the front of *src (advancing it); throws
// CheckedCastError for a bad number and std::invalid_argument "Unable to
// parse suffix \"...\"" for an unknown suffix.
double parseWithUnits(StringPiece* src, UnitStyle style);
// The same for a whole text (trailing blanks allowed).
double parseWithUnits(StringPiece text, UnitStyle style);

// ---- hex ----

// One line of 16 bytes from `offset`: offset, hex bytes and the printable
// characters, 78 characters. Returns the bytes consumed.
std::size_t hexDumpLine(const void* data, std::size_t offset, std::size_t size, std::string& line);
// The lines of the dump, each ending in a line feed.
std::string hexDump(const void* data, std::size_t size);
template <class OutIt>
void hexDump(const void* data, std::size_t size, OutIt out) {
  std::string line;
  for (std::size_t offset = 0; offset < size;) {
    offset += hexDumpLine(data, offset, size, line);
    *out++ = StringPiece(line);
  }
}
// Two lower-case hex digits per byte; the output is emptied first unless
// `append`. Returns true.
bool hexlify(StringPiece bytes, std::string& out, bool append = false);

// ---- errno, case, escapes, trims, margins ----

// The system's text of `err`; errno is left unchanged.
std::string errnoStr(int err);
// 'A'..'Z' become 'a'..'z' in place; all other bytes stay. Word-at-a-time.
void toLowerAscii(char* str, std::size_t length) noexcept;
namespace detail {
void toLowerAsciiBytewise(char* str, std::size_t length) noexcept;
}  // namespace detail
// Appends `text` escaped as in C (\t \n \r \" \? \\ and three octal digits
// for other control bytes and bytes 0x7F..0xFF). Throws std::length_error
// "max_size exceeded" when the target would become too large.
void escapeCString(StringPiece text, std::string& out);
// Drop leading / trailing ' ', '\t', '\n', '\r'.
StringPiece ltrimWhitespace(StringPiece s) noexcept;
StringPiece rtrimWhitespace(StringPiece s) noexcept;
// Removes the common margin of blanks and tabs from every line.
std::string dedentText(StringPiece s);

// ---- splitting and joining ----

namespace detail {
void internalSplit(char delim, StringPiece text, std::vector<std::string>& out, bool ignoreEmpty);
void internalSplit(char delim, StringPiece text, std::vector<StringPiece>& out, bool ignoreEmpty);
// Every piece of [begin, end) between `delim` bytes, empty pieces kept,
// through emit(ctx, piece); 32 bytes per step with AVX2 when the processor
// has it.
void splitOnCharSimd(char delim, const char* begin, const char* end,
                     void (*emit)(void*, StringPiece), void* ctx);
// The same, byte by byte.
void splitOnCharScalar(char delim, const char* begin, const char* end,
                       void (*emit)(void*, StringPiece), void* ctx);
std::size_t countDelimitedTokens(char delim, StringPiece text, bool ignoreEmpty) noexcept;
std::size_t countDelimitedTokens(StringPiece delim, StringPiece text, bool ignoreEmpty) noexcept;
}  // namespace detail

// Splits `text` at `delim` into `out` (appending).
template <class Out>
void split(char delim, StringPiece text, Out& out, bool ignoreEmpty = false) {
  detail::internalSplit(delim, text, out, ignoreEmpty);
}
// Appends the pieces of `text` between `delim` bytes to `out` (any
// container of StringPiece with push_back), empty pieces kept.
template <class Out>
void splitOnCharSimd(char delim, StringPiece text, Out& out) {
  detail::splitOnCharSimd(
      delim, text.begin(), text.end(),
      [](void* ctx, StringPiece p) { static_cast<Out*>(ctx)->push_back(p); }, &out);
}
// "address/prefix" split at '/'.
small_vector<StringPiece, 2> splitIpSlashCidr(StringPiece text);

// The items separated by `delim`.
template <class Range>
std::string join(StringPiece delim, const Range& items) {
  std::string out;
  auto it = std::begin(items);
  const auto end = std::end(items);
  if (it == end) return out;
  if constexpr (requires { StringPiece(*it).size(); }) {
    std::size_t total = 0, count = 0;
    for (auto j = it; j != end; ++j, ++count) total += StringPiece(*j).size();
    out.reserve(total + delim.size() * (count - 1));
  }
  auto appendItem = [&out](const auto& item) {
    if constexpr (std::is_same_v<std::decay_t<decltype(item)>, char>) out.push_back(item);
    else out.append(StringPiece(item).data(), StringPiece(item).size());
  };
  appendItem(*it);
  for (++it; it != end; ++it) {
    if (delim.size() == 1) out.push_back(delim[0]);
    else out.append(delim.data(), delim.size());
    appendItem(*it);
  }
  return out;
}

// ---- UTF-8 ----

struct Utf8Bytes {
  char bytes[4];
  std::size_t size;
};
// The UTF-8 bytes of `cp`: none above U+10FFFF; a lone surrogate
// (U+D800..U+DFFF) gives the bytes of U+FFFD, since a surrogate has no
// UTF-8 form.
Utf8Bytes unicode_code_point_to_utf8(char32_t cp) noexcept;
std::string codePointToUtf8(char32_t cp);
void appendCodePointToUtf8(char32_t cp, std::string& out);
// Decodes one code point at p and advances p past it. Errors (bad,
// overlong, surrogate or too-large sequences) throw std::runtime_error, or
// with skipOnError advance p by one byte and give U+FFFD. At the end of the
// input p is left there.
char32_t utf8ToCodePoint(const unsigned char*& p, const unsigned char* e, bool skipOnError);

// ---- bytes ----

// The last occurrence of c in [s, s + n), or null.
const void* memrchr(const void* s, int c, std::size_t n) noexcept;
namespace detail {
const void* memrchr_fallback(const void* s, int c, std::size_t n) noexcept;
}  // namespace detail
// Copies min(size - 1, strlen(src)) bytes and a NUL when size > 0; returns
// strlen(src).
std::size_t strlcpy(char* dest, const char* src, std::size_t size) noexcept;

}  // namespace drosk
