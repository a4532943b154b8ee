/*
 * Provides text helpers: printf-style formatting, numbers with unit suffixes, hex dumps, error
 * text, case folding, escaping, trimming, splitting, UTF-8 conversion and small byte routines.
 * Most are independent of each other, and many append to a string the caller supplies or return
 * views into the caller's text, which must then outlive the result. Formatting and parsing of
 * units share one set of suffix tables whose order matters. The character splitter chooses between
 * a vector and a scalar loop at run time, and both deliver the same pieces in the same order.
 */
#include "drosk/String.h"

#include <immintrin.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "drosk/Conv.h"
#include "drosk/Diagnostics.h"
#include "drosk/SystemError.h"
#include "drosk/system/MakeAtLoad.h"

// The C library's standard (XSI) strerror_r, which the GNU declaration hides.
extern "C" int __xpg_strerror_r(int errnum, char* buf, std::size_t buflen) noexcept;

namespace drosk {

// ---- system errors ----

namespace detail {

std::system_error makeSystemErrorWithMessage(int err, const std::string& message) {
  std::system_error e(err, std::system_category(), message);
  if (err == 0) {
    // The description is the message alone; the code stays 0.
    static_cast<std::runtime_error&>(e) = std::runtime_error(message);
  }
  return e;
}

}  // namespace detail

// ---- printf-style ----

std::string* appendVPrintf(std::string* out, const char* format, va_list ap) {
  char stackBuf[128];
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(stackBuf, sizeof stackBuf, format, copy);
  va_end(copy);
  if (n < 0)
    detail::raise_exception_<std::runtime_error>(
        std::string("Invalid format string; snprintf returned negative with format string: ") +
        format);
  // vsnprintf reports the length without the terminator, so 127 characters still fit the 128-byte
  // buffer and 128 do not.
  if (std::size_t(n) < sizeof stackBuf) {
    out->append(stackBuf, std::size_t(n));
    return out;
  }
  const std::size_t oldSize = out->size();
  // The extra byte gives vsnprintf room for its terminator; the resize after the second pass cuts
  // it off again.
  out->resize(oldSize + std::size_t(n) + 1);
  va_copy(copy, ap);
  const int m = std::vsnprintf(&(*out)[oldSize], std::size_t(n) + 1, format, copy);
  va_end(copy);
  DROSK_SAFE_CHECK(m >= 0 && m <= n, "Check failed: bytes_used >= final_bytes_used ");
  out->resize(oldSize + std::size_t(m));
  return out;
}

namespace {
// Ends a va_list on every way out, exceptions included.
struct VaListEnd {
  // Held by reference so that va_end is applied to the caller's list itself.
  va_list& ap;
  ~VaListEnd() { va_end(ap); }
};
}  // namespace

std::string* appendPrintf(std::string* out, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  VaListEnd end{ap};
  return appendVPrintf(out, format, ap);
}

std::string vprintfToString(const char* format, va_list ap) {
  std::string s;
  appendVPrintf(&s, format, ap);
  return s;
}

std::string printfToString(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  VaListEnd end{ap};
  return vprintfToString(format, ap);
}

void vprintfToString(std::string* out, const char* format, va_list ap) {
  out->clear();
  appendVPrintf(out, format, ap);
}

void printfToString(std::string* out, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  VaListEnd end{ap};
  vprintfToString(out, format, ap);
}

// ---- numbers with units ----

namespace {

// One unit in a table. Entries run from the largest threshold down, because formatting takes the
// first one the value reaches; the entry with threshold 0 catches whatever is left.
struct Suffix {
  const char* suffix;  // null ends the table
  double threshold;
};

constexpr double k2p10 = 1024.0;
constexpr double k2p20 = k2p10 * 1024;
constexpr double k2p30 = k2p20 * 1024;
constexpr double k2p40 = k2p30 * 1024;
constexpr double k2p50 = k2p40 * 1024;
constexpr double k2p60 = k2p50 * 1024;

constexpr Suffix kTime[] = {{"s ", 1}, {"ms", 1e-3}, {"us", 1e-6}, {"ns", 1e-9},
                            {"ps", 1e-12}, {"s ", 0}, {nullptr, 0}};
constexpr Suffix kTimeHms[] = {{"h ", 3600}, {"m ", 60}, {"s ", 1}, {"ms", 1e-3}, {"us", 1e-6},
                               {"ns", 1e-9}, {"ps", 1e-12}, {"s ", 0}, {nullptr, 0}};
constexpr Suffix kBytesMetric[] = {{"EB", 1e18}, {"PB", 1e15}, {"TB", 1e12}, {"GB", 1e9},
                                   {"MB", 1e6}, {"kB", 1e3}, {"B ", 0}, {nullptr, 0}};
constexpr Suffix kBytesBinary[] = {{"EB", k2p60}, {"PB", k2p50}, {"TB", k2p40}, {"GB", k2p30},
                                   {"MB", k2p20}, {"kB", k2p10}, {"B ", 0}, {nullptr, 0}};
constexpr Suffix kBytesBinaryIec[] = {{"EiB", k2p60}, {"PiB", k2p50}, {"TiB", k2p40},
                                      {"GiB", k2p30}, {"MiB", k2p20}, {"KiB", k2p10},
                                      {"B  ", 0}, {nullptr, 0}};
constexpr Suffix kUnitsMetric[] = {{"qntl", 1e18}, {"qdrl", 1e15}, {"tril", 1e12}, {"bil", 1e9},
                                   {"M", 1e6}, {"k", 1e3}, {" ", 0}, {nullptr, 0}};
constexpr Suffix kUnitsBinary[] = {{"E", k2p60}, {"P", k2p50}, {"T", k2p40}, {"G", k2p30},
                                   {"M", k2p20}, {"k", k2p10}, {" ", 0}, {nullptr, 0}};
constexpr Suffix kUnitsBinaryIec[] = {{"Ei", k2p60}, {"Pi", k2p50}, {"Ti", k2p40}, {"Gi", k2p30},
                                      {"Mi", k2p20}, {"Ki", k2p10}, {"  ", 0}, {nullptr, 0}};
constexpr Suffix kSi[] = {{"Y", 1e24}, {"Z", 1e21}, {"E", 1e18}, {"P", 1e15}, {"T", 1e12},
                          {"G", 1e9}, {"M", 1e6}, {"k", 1e3}, {"h", 100}, {"da", 10},
                          {"d", 0.1}, {"c", 0.01}, {"m", 1e-3}, {"u", 1e-6}, {"n", 1e-9},
                          {"p", 1e-12}, {"f", 1e-15}, {"a", 1e-18}, {"z", 1e-21}, {"y", 1e-24},
                          {" ", 0}, {nullptr, 0}};
constexpr Suffix kBitsMetric[] = {{"Eb", 1e18}, {"Pb", 1e15}, {"Tb", 1e12}, {"Gb", 1e9},
                                  {"Mb", 1e6}, {"kb", 1e3}, {"b ", 0}, {nullptr, 0}};

// Indexed by the numeric value of UnitStyle, so the order here must match the order of the
// enumerators.
constexpr const Suffix* kHumanSuffixes[] = {kTime, kTimeHms, kBytesMetric, kBytesBinary,
                                            kBytesBinaryIec, kUnitsMetric, kUnitsBinary,
                                            kUnitsBinaryIec, kSi, kBitsMetric};

const Suffix* tableOf(UnitStyle style) {
  const auto i = static_cast<std::size_t>(style);
  if (i >= std::size(kHumanSuffixes))
    detail::raise_exception_<std::invalid_argument>("unknown unit style");
  return kHumanSuffixes[i];
}

bool isSpace(char c) noexcept { return detail::isBlank(c); }

}  // namespace

// Picks the unit by magnitude, so negative values scale like positive ones: -1536 with
// kBytesBinary passes 1024 and becomes "-1.5 kB" with a space requested. Rounding to four digits
// happens after the choice, so 1048575 prints as "1024 kB" and not as 1 MB.
std::string formatWithUnits(double value, UnitStyle style, bool addSpace) {
  char buf[100];
  const double magnitude = std::fabs(value);
  for (const Suffix* s = tableOf(style); s->suffix; ++s) {
    if (magnitude >= s->threshold) {
      const double scaled = s->threshold == 0 ? value : value / s->threshold;
      std::snprintf(buf, sizeof buf, "%.4g%s%s", scaled, addSpace ? " " : "", s->suffix);
      return buf;
    }
  }
  // Reached by NaN, which fails every comparison, including the one against 0; it is printed
  // without a unit.
  std::snprintf(buf, sizeof buf, "%.4g", value);
  return buf;
}

// Reads a number and its unit from the front of *src and advances past both, leaving the rest for
// the caller. "1.5kB" with kBytesBinary yields 1536. A number without a unit is accepted just in
// styles whose table has a blank suffix; elsewhere it raises invalid_argument.
double parseWithUnits(StringPiece* src, UnitStyle style) {
  const double value = to<double>(src);
  while (!src->empty() && isSpace(src->front())) src->pop_front();
  const Suffix* best = nullptr;
  std::size_t bestLen = 0;
  for (const Suffix* s = tableOf(style); s->suffix; ++s) {
    const StringPiece suffix(s->suffix);
    if (suffix[0] == ' ') {
      // A blank suffix stands for "no suffix": only when nothing matched.
      if (!best) best = s;
      continue;
    }
    // The longest suffix the rest starts with; the first of equals stays.
    if (src->startsWith(suffix) && suffix.size() > bestLen) {
      best = s;
      bestLen = suffix.size();
    }
  }
  if (!best)
    detail::raise_exception_<std::invalid_argument>(
        to<std::string>("Unable to parse suffix \"", *src, "\""));
  // In the kSi table "3da" matches both "da" and "d"; the longer one wins, so the value is 30 and
  // two characters are consumed.
  src->advance(bestLen);
  return best->threshold == 0 ? value : value * best->threshold;
}

// The whole text must be used up: after the unit only blanks may remain, and anything else raises
// a conversion error.
double parseWithUnits(StringPiece text, UnitStyle style) {
  StringPiece rest = text;
  const double v = parseWithUnits(&rest, style);
  if (!detail::TrailingSpaceOnly(rest))
    raise_exception(makeCheckedCastError(CheckedCastCode::TRAILING_NON_SPACE, rest));
  return v;
}

// ---- hex ----

namespace {
constexpr char kHexLower[] = "0123456789abcdef";
}  // namespace

// Formats up to 16 bytes starting at offset and returns how many it took, which hexDump uses to
// step forward. Expects offset <= size, as the unsigned difference would wrap otherwise. The
// previous content of line is replaced.
std::size_t hexDumpLine(const void* data, std::size_t offset, std::size_t size,
                        std::string& line) {
  const auto* p = static_cast<const unsigned char*>(data) + offset;
  line.clear();
  line.reserve(79);
  // The offset column has eight digits, so offsets from 4 GiB on show their low 32 bits.
  const auto o = static_cast<std::uint32_t>(offset);
  for (int shift = 28; shift >= 0; shift -= 4) line.push_back(kHexLower[(o >> shift) & 15]);
  line.push_back(' ');
  const std::size_t k = std::min<std::size_t>(size - offset, 16);
  for (std::size_t i = 0; i < k; ++i) {
    if (i == 8) line.push_back(' ');
    line.push_back(' ');
    line.push_back(kHexLower[p[i] >> 4]);
    line.push_back(kHexLower[p[i] & 15]);
  }
  // Pads a short line so the text column lines up. Each absent byte takes three characters, and
  // the gap before the ninth byte is missing too when k <= 8. With k = 3 that makes 39 + 1 spaces,
  // bringing the line to the same 58 characters as a full one.
  line.append(3 * (16 - k) + (k <= 8 ? 1 : 0), ' ');
  line.append("  |");
  for (std::size_t i = 0; i < k; ++i)
    line.push_back(p[i] >= 0x20 && p[i] <= 0x7E ? char(p[i]) : '.');
  line.append(16 - k, ' ');
  line.push_back('|');
  return k;
}

std::string hexDump(const void* data, std::size_t size) {
  std::string out;
  std::string line;
  for (std::size_t offset = 0; offset < size;) {
    offset += hexDumpLine(data, offset, size, line);
    out += line;
    out += '\n';
  }
  return out;
}

// Writes two lowercase digits for each byte, high half first, so byte 0xAF becomes "af". Without
// append the old content is dropped. The result is true in all cases.
bool hexlify(StringPiece bytes, std::string& out, bool append) {
  if (!append) out.clear();
  const std::size_t base = out.size();
  out.resize(base + 2 * bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A plain char may be negative, and shifting it would give an index outside the digit table.
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[base + 2 * i] = kHexLower[b >> 4];
    out[base + 2 * i + 1] = kHexLower[b & 15];
  }
  return true;
}

// ---- errno, case, escapes, trims, margins ----

std::string errnoStr(int err) {
  // The calls below may change errno. Restoring it at the end lets a caller ask for the text and
  // still read the original error.
  const int saved = errno;
  char buf[1024];
  buf[0] = '\0';
  // The standard form, which reports an unknown number as a failure.
  const int r = __xpg_strerror_r(err, buf, sizeof buf);
  std::string result;
  if (r == 0) {
    result = buf;
  } else {
    // Some implementations return the error number, others return -1 and put it in errno; both are
    // handled.
    const int failure = r > 0 ? r : errno;
    result = "Unknown error " + std::to_string(err) + " (strerror_r failed with error " + std::to_string(failure) + ")";
  }
  errno = saved;
  return result;
}

namespace detail {

void toLowerAsciiBytewise(char* str, std::size_t length) noexcept {
  for (std::size_t i = 0; i < length; ++i)
    if (str[i] >= 'A' && str[i] <= 'Z') str[i] = char(str[i] + 0x20);
}

}  // namespace detail

namespace {

template <class Word>
Word toLowerWord(Word c) noexcept {
  // Dividing an all-ones word by 0xFF gives 0x01 in each byte, so the product repeats the constant
  // in each byte. Clearing the top bits before each addition keeps sums below 0x100, so no carry
  // reaches the next byte.
  constexpr Word k7f = Word(~Word(0)) / 0xFF * 0x7F;
  constexpr Word k25 = Word(~Word(0)) / 0xFF * 0x25;
  constexpr Word k1a = Word(~Word(0)) / 0xFF * 0x1A;
  constexpr Word k20 = Word(~Word(0)) / 0xFF * 0x20;
  Word r = Word((c & k7f) + k25) & k7f;
  // Masking with ~c drops the flag for bytes that had their top bit set, so non-ASCII bytes such
  // as those of UTF-8 text pass unchanged.
  r = Word(r + k1a) & Word(~c);
  return Word(c + ((r >> 2) & k20));
}

}  // namespace

// Goes bytewise to a 4-byte boundary, takes at most one 4-byte step to reach an 8-byte boundary,
// then works in 8-byte words. For an address 3 past such a boundary and length 20, the steps are
// 1, 4, 8, 4 and 3 bytes. Only ASCII letters change.
void toLowerAscii(char* str, std::size_t length) noexcept {
  auto addr = reinterpret_cast<std::uintptr_t>(str);
  std::size_t i = 0;
  while (i < length && (addr + i) % 4 != 0) {
    detail::toLowerAsciiBytewise(str + i, 1);
    ++i;
  }
  if (i + 4 <= length && (addr + i) % 8 != 0) {
    std::uint32_t w;
    // memcpy moves the bytes in and out of the word without breaking the aliasing rules a pointer
    // cast would violate.
    std::memcpy(&w, str + i, 4);
    w = toLowerWord(w);
    std::memcpy(str + i, &w, 4);
    i += 4;
  }
  for (; i + 8 <= length; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, str + i, 8);
    w = toLowerWord(w);
    std::memcpy(str + i, &w, 8);
  }
  for (; i + 4 <= length; i += 4) {
    std::uint32_t w;
    std::memcpy(&w, str + i, 4);
    w = toLowerWord(w);
    std::memcpy(str + i, &w, 4);
  }
  detail::toLowerAsciiBytewise(str + i, length - i);
}

namespace {

// Maps each byte to its treatment: 'P' copies it as is, 'O' writes it in octal, and any other
// value is the character to put after a backslash. The markers must stay distinct from those
// characters. A single quote counts as printable, so the output suits a string literal rather than
// a character literal.
struct EscapeTable {
  char data[256];
  constexpr EscapeTable() : data() {
    for (int i = 0; i < 256; ++i) data[i] = (i < 0x20 || i >= 0x7F) ? 'O' : 'P';
    data[static_cast<unsigned char>('\t')] = 't';
    data[static_cast<unsigned char>('\n')] = 'n';
    data[static_cast<unsigned char>('\r')] = 'r';
    data[static_cast<unsigned char>('"')] = '"';
    data[static_cast<unsigned char>('?')] = '?';
    data[static_cast<unsigned char>('\\')] = '\\';
  }
};
constexpr EscapeTable kEscape;

}  // namespace

// Appends the escaped form of text to out. Stretches that need no escaping are copied in one
// piece, with run marking the start of the stretch not yet written.
void escapeCString(StringPiece text, std::string& out) {
  std::size_t want;
  if (__builtin_add_overflow(out.size(), text.size(), &want) || want > out.max_size())
    detail::raise_exception_<std::length_error>("max_size exceeded");
  // Reserving just the needed size on each call could reallocate every time when many pieces are
  // appended to one string; asking for double the current size avoids that. Escapes may still grow
  // the string past this estimate.
  out.reserve(std::max(want, std::min(out.max_size(), 2 * out.size())));
  const char* p = text.begin();
  const char* run = p;
  for (; p != text.end(); ++p) {
    const char e = kEscape.data[static_cast<unsigned char>(*p)];
    if (e == 'P') continue;
    out.append(run, p);
    out.push_back('\\');
    if (e == 'O') {
      const auto b = static_cast<unsigned char>(*p);
      // Three octal digits are written even for small values, because an octal escape reads up to
      // three. Byte 1 followed by the text "2" gives \0012, which reads back as the same two
      // characters.
      out.push_back(char('0' + (b >> 6)));
      out.push_back(char('0' + ((b >> 3) & 7)));
      out.push_back(char('0' + (b & 7)));
    } else {
      out.push_back(e);
    }
    run = p + 1;
  }
  out.append(run, p);
}

namespace {
// Vertical tab and form feed are not in this set, so the trims leave them in place.
bool isTrimmed(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

StringPiece ltrimWhitespace(StringPiece s) noexcept {
  while (!s.empty() && isTrimmed(s.front())) s.pop_front();
  return s;
}

StringPiece rtrimWhitespace(StringPiece s) noexcept {
  while (!s.empty() && isTrimmed(s.back())) s.pop_back();
  return s;
}

// Removes the indentation shared by the lines that hold text. A first line of blanks is dropped,
// while a last one is emptied, which keeps the final newline. The lines "", "  a", "    b", "  "
// have margin 2 and give "a", "  b" and an empty last line. Tabs and spaces each count as one
// character.
std::string dedentText(StringPiece s) {
  std::vector<StringPiece> lines;
  detail::internalSplit('\n', s, lines, false);
  auto blankOnly = [](StringPiece l) {
    return std::all_of(l.begin(), l.end(), [](char c) { return c == ' ' || c == '\t'; });
  };
  if (!lines.empty() && blankOnly(lines.back())) lines.back() = StringPiece();
  if (!lines.empty() && blankOnly(lines.front())) lines.erase(lines.begin());
  std::size_t margin = std::string::npos;
  std::size_t longest = 0;
  for (StringPiece l : lines) {
    longest = std::max(longest, l.size());
    std::size_t lead = 0;
    while (lead < l.size() && (l[lead] == ' ' || l[lead] == '\t')) ++lead;
    if (lead < l.size()) margin = std::min(margin, lead);
  }
  // No line has text, so the margin becomes the longest length and every line ends up empty.
  if (margin == std::string::npos) margin = longest;
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    // A line shorter than the margin can hold only blanks, since lines with text took part in the
    // minimum; it comes out empty.
    if (lines[i].size() >= margin) out.append(lines[i].data() + margin, lines[i].size() - margin);
  }
  return out;
}

// ---- splitting ----

namespace detail {

namespace {
template <class Out>
void splitInto(char delim, StringPiece text, Out& out, bool ignoreEmpty) {
  if (text.empty()) {
    if (!ignoreEmpty) out.emplace_back();
    return;
  }
  const char* b = text.begin();
  const char* e = text.end();
  const char* start = b;
  for (const char* p = b; p != e; ++p) {
    if (*p != delim) continue;
    if (!ignoreEmpty || p != start) out.emplace_back(start, std::size_t(p - start));
    start = p + 1;
  }
  if (!ignoreEmpty || start != e) out.emplace_back(start, std::size_t(e - start));
}
}  // namespace

void internalSplit(char delim, StringPiece text, std::vector<std::string>& out, bool ignoreEmpty) {
  splitInto(delim, text, out, ignoreEmpty);
}
// The pieces are views into text and hold no copy, so they are valid just as long as its
// characters are.
void internalSplit(char delim, StringPiece text, std::vector<StringPiece>& out, bool ignoreEmpty) {
  splitInto(delim, text, out, ignoreEmpty);
}

// Calls emit once per delimiter and once for the rest, so n delimiters give n + 1 pieces, empty
// ones included. ctx is handed through untouched.
void splitOnCharScalar(char delim, const char* begin, const char* end,
                       void (*emit)(void*, StringPiece), void* ctx) {
  const char* start = begin;
  for (const char* p = begin; p != end; ++p) {
    if (*p == delim) {
      emit(ctx, StringPiece(start, p));
      start = p + 1;
    }
  }
  emit(ctx, StringPiece(start, end));
}

namespace {

// 32 bytes per compare. Only whole blocks inside [begin, end) are loaded
// (unaligned loads); the head and tail are scanned byte by byte, so no
// byte outside the range is ever read.
[[gnu::target("avx2,bmi")]] void splitOnCharAvx2(char delim, const char* begin, const char* end,
                                                void (*emit)(void*, StringPiece), void* ctx) {
  const char* start = begin;
  const char* p = begin;
  const __m256i needle = _mm256_set1_epi8(delim);
  for (; end - p >= 32; p += 32) {
    const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    // Bit i of the mask is set if byte i of the block equals the delimiter.
    auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(block, needle)));
    while (mask) {
      // The lowest set bit is the next hit, and mask &= mask - 1 clears it, so pieces come out in
      // text order. Bits 2 and 5 give hits at p + 2 and p + 5. start lives outside the block loop,
      // which lets a piece span several blocks.
      const char* hit = p + __builtin_ctz(mask);
      emit(ctx, StringPiece(start, hit));
      start = hit + 1;
      mask &= mask - 1;
    }
  }
  for (; p != end; ++p) {
    if (*p == delim) {
      emit(ctx, StringPiece(start, p));
      start = p + 1;
    }
  }
  emit(ctx, StringPiece(start, end));
}

bool hasAvx2() noexcept {
  static const bool has = [] {
    // Must come before the query, because this can run before the runtime's own constructor has
    // filled in the CPU data.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}
DROSK_MAKE_AT_LOAD(hasAvx2());

}  // namespace

void splitOnCharSimd(char delim, const char* begin, const char* end,
                     void (*emit)(void*, StringPiece), void* ctx) {
  // The vector version contains instructions that fault on a processor without AVX2, so it may be
  // entered only after this test.
  if (hasAvx2()) splitOnCharAvx2(delim, begin, end, emit, ctx);
  else splitOnCharScalar(delim, begin, end, emit, ctx);
}

// Follows the same rules as splitInto, so the count equals the number of pieces a split with the
// same arguments would produce, including 1 for empty text when empties are kept.
std::size_t countDelimitedTokens(char delim, StringPiece text, bool ignoreEmpty) noexcept {
  std::size_t count = 0;
  const char* start = text.begin();
  for (const char* p = text.begin(); p != text.end(); ++p) {
    if (*p != delim) continue;
    if (!ignoreEmpty || p != start) ++count;
    start = p + 1;
  }
  if (!ignoreEmpty || start != text.end()) ++count;
  return count;
}

// Matches are taken from left to right and do not overlap: "aaa" with delimiter "aa" has one match
// and a trailing "a", giving 2 pieces, or 1 with ignoreEmpty. An empty delimiter treats the text
// as a single piece.
std::size_t countDelimitedTokens(StringPiece delim, StringPiece text, bool ignoreEmpty) noexcept {
  if (delim.empty() || text.size() < delim.size())
    return (!ignoreEmpty || !text.empty()) ? 1 : 0;
  std::size_t count = 0;
  const char* start = text.begin();
  const char* p = text.begin();
  while (std::size_t(text.end() - p) >= delim.size()) {
    if (std::memcmp(p, delim.data(), delim.size()) == 0) {
      if (!ignoreEmpty || p != start) ++count;
      p += delim.size();
      start = p;
    } else {
      ++p;
    }
  }
  if (!ignoreEmpty || start != text.end()) ++count;
  return count;
}

}  // namespace detail

// Does not check the number of pieces: text without a slash gives one, and several slashes give
// more than two, so the caller has to look at the size. The pieces point into text.
small_vector<StringPiece, 2> splitIpSlashCidr(StringPiece text) {
  small_vector<StringPiece, 2> out;
  splitOnCharSimd('/', text, out);
  return out;
}

// ---- UTF-8 ----

Utf8Bytes unicode_code_point_to_utf8(char32_t cp) noexcept {
  Utf8Bytes r{{0, 0, 0, 0}, 0};
  // Surrogates have no valid UTF-8 form and are replaced by U+FFFD.
  if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    r.bytes[0] = char(cp);
    r.size = 1;
  } else if (cp < 0x800) {
    r.bytes[0] = char(0xC0 | (cp >> 6));
    r.bytes[1] = char(0x80 | (cp & 0x3F));
    r.size = 2;
  } else if (cp <= 0xFFFF) {
    r.bytes[0] = char(0xE0 | (cp >> 12));
    r.bytes[1] = char(0x80 | ((cp >> 6) & 0x3F));
    r.bytes[2] = char(0x80 | (cp & 0x3F));
    r.size = 3;
  } else if (cp <= 0x10FFFF) {
    r.bytes[0] = char(0xF0 | (cp >> 18));
    r.bytes[1] = char(0x80 | ((cp >> 12) & 0x3F));
    r.bytes[2] = char(0x80 | ((cp >> 6) & 0x3F));
    r.bytes[3] = char(0x80 | (cp & 0x3F));
    r.size = 4;
  }
  return r;
}

std::string codePointToUtf8(char32_t cp) {
  const Utf8Bytes b = unicode_code_point_to_utf8(cp);
  return std::string(b.bytes, b.size);
}

void appendCodePointToUtf8(char32_t cp, std::string& out) {
  const Utf8Bytes b = unicode_code_point_to_utf8(cp);
  out.append(b.bytes, b.size);
}

// Decodes one code point and moves p past it. On bad input it either raises with p unchanged, or
// with skipOnError steps over one byte and returns U+FFFD. At the end of input that step is not
// taken, so a loop must test p < e itself.
char32_t utf8ToCodePoint(const unsigned char*& p, const unsigned char* e, bool skipOnError) {
  auto fail = [&](const std::string& message) -> char32_t {
    if (skipOnError) {
      if (p < e) ++p;
      return 0xFFFD;
    }
    detail::raise_exception_<std::runtime_error>(message);
  };
  if (p >= e) return fail("drosk::utf8ToCodePoint empty/invalid string");
  const unsigned char first = *p;
  if (first < 0x80) {
    ++p;
    return first;
  }
  // Bytes 0x80 to 0xBF are continuation bytes and cannot start a sequence.
  if (first < 0xC0) return fail(to<std::string>("drosk::utf8ToCodePoint i=0 d=", unsigned(first)));
  static constexpr std::uint32_t kMask[] = {0x7F, 0x7FF, 0xFFFF, 0x1FFFFF};
  std::uint32_t fst = first;
  std::uint32_t d = first;
  for (std::size_t i = 1; i <= 3 && p + i < e; ++i) {
    const unsigned char tmp = p[i];
    if ((tmp & 0xC0) != 0x80)
      return fail(to<std::string>("drosk::utf8ToCodePoint i=", i, " tmp=", unsigned(tmp)));
    d = (d << 6) | (tmp & 0x3F);
    fst <<= 1;
    // Each shift brings the next length bit of the first byte to position 0x40, and a zero there
    // ends the sequence. For E2 82 AC it is still 1 after one continuation byte and 0 after two,
    // so three bytes are used and the mask leaves 0x20AC.
    if ((fst & 0x40) == 0) {
      d &= kMask[i];
      // If the value would also fit the next shorter form, the encoding is overlong: C0 80 decodes
      // to 0 and is rejected. Surrogates can only appear in the three-byte form, hence the test
      // for i == 2.
      if ((d & ~kMask[i - 1]) == 0 || (i == 2 && d >= 0xD800 && d <= 0xDFFF))
        return fail(to<std::string>("drosk::utf8ToCodePoint i=", i, " d=", d));
      if (d > 0x10FFFF) return fail("drosk::utf8ToCodePoint encoding exceeds max unicode code point");
      p += i + 1;
      return d;
    }
  }
  // Reached when the input ends inside a sequence or the first byte announces more than four
  // bytes.
  return fail("drosk::utf8ToCodePoint encoding length maxed out");
}

// ---- bytes ----

namespace detail {
// Scans from the end, so the first match found is the last occurrence. c is compared as an
// unsigned char, like in memchr, and n == 0 returns null without reading.
const void* memrchr_fallback(const void* s, int c, std::size_t n) noexcept {
  const auto* p = static_cast<const unsigned char*>(s);
  while (n) {
    if (p[--n] == static_cast<unsigned char>(c)) return p + n;
  }
  return nullptr;
}
}  // namespace detail

const void* memrchr(const void* s, int c, std::size_t n) noexcept {
  return detail::memrchr_fallback(s, c, n);
}

// Copies at most size - 1 characters and terminates the result, unless size is 0, when dest is not
// touched. The return value is the full length of src, so a result >= size tells the caller the
// text was cut: "hello" with size 4 stores "hel" and returns 5.
std::size_t strlcpy(char* dest, const char* src, std::size_t size) noexcept {
  const std::size_t len = std::strlen(src);
  if (size) {
    const std::size_t n = std::min(size - 1, len);
    std::memcpy(dest, src, n);
    dest[n] = '\0';
  }
  return len;
}

}  // namespace drosk
