/*
 * Writes and reads the elements of JSON text and reports malformed text by throwing. Writer and
 * reader each keep a stack of open objects and arrays with a running count, from which they derive
 * the comma or colon due next and whether the element is an object key, which JSON requires to be
 * a string. The scanning loops of the reader work on the contiguous pieces the cursor offers and
 * carry on across their borders. Binary data passes through the base64 group functions on its way
 * out and base64Decode on its way in.
 */
#include <tarn/protocol/JSONProtocolCommon.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include <drosk/Conv.h>
#include <drosk/String.h>

#include <tarn/protocol/Base64Codec.h>

namespace tarn {

using protocol::RpcProtocolError;

std::string quote(std::string_view text) {
  std::string escaped;
  drosk::escapeCString(drosk::StringPiece(text), escaped);
  return fmt::format("\"{}\"", escaped);
}

namespace detail::json {

namespace {

// Builds a lookup table over the 256 byte values. The cast matters because char may be signed, and
// a negative index would miss the table.
constexpr std::array<bool, 256> membership(std::string_view bytes) {
  std::array<bool, 256> t{};
  for (char c : bytes) t[std::uint8_t(c)] = true;
  return t;
}

// The named throw helpers of this namespace end here, so they share the INVALID_DATA kind and
// differ in their text.
[[noreturn]] void throwInvalid(std::string message) {
  throw RpcProtocolError(RpcProtocolError::INVALID_DATA, std::move(message));
}

std::string escapedByte(char c) {
  std::string out;
  drosk::escapeCString(drosk::StringPiece(&c, 1), out);
  return out;
}

// Leaves v untouched when the conversion fails, so that the caller can choose which error to
// raise.
template <class T>
bool parseWholeImpl(std::string_view text, T& v) noexcept {
  const auto r = drosk::tryTo<T>(drosk::StringPiece(text));
  if (!r) return false;
  v = *r;
  return true;
}

}  // namespace

const std::array<bool, 256> json_ws_scalar_needle = membership("\t\n\r ");
const std::array<bool, 256> json_str_scalar_needle = membership("\"\\");

void throwUnrecognizableAsBoolean(std::string_view text) { throwInvalid(quote(text) + " is not a valid bool"); }
void throwUnrecognizableAsIntegral(std::string_view text, std::string_view typeName) {
  throwInvalid(quote(text) + " is not a valid " + std::string(typeName));
}
void throwUnrecognizableAsFloatingPoint(std::string_view text) {
  throwInvalid(quote(text) + " is not a valid float/double");
}
void throwUnrecognizableAsAny(std::string_view text) { throwInvalid(quote(text) + " is not valid JSON"); }
void throwInvalidFieldStart(char c) {
  throwInvalid(quote(std::string_view(&c, 1)) + " is not a valid start to a JSON field");
}
void throwUnexpectedChar(char read, char expected) {
  // The hex is of the byte, not of a sign-extended char.
  throwInvalid(fmt::format("expected '{}' (hex {:#02x}), read '{}' (hex {:#02x})", expected,
                           unsigned(std::uint8_t(expected)), read, unsigned(std::uint8_t(read))));
}
void throwInvalidHexChar(char c) { throwInvalid("Expected hex val ([0-9a-f]); got '" + escapedByte(c) + "'."); }
void throwInvalidEscapeChar(char c) { throwInvalid("Expected control char, got '" + escapedByte(c) + "'."); }
void throwInvalidTrailingSurrogate(std::uint16_t unit) {
  throwInvalid(fmt::format("expected utf16 trailing surrogate, got '{:04x}'.", unit));
}
void throwInvalidUtf16CodeUnit(std::uint16_t unit) {
  throwInvalid(fmt::format("expected utf16 code unit, got '{:04x}'.", unit));
}

bool parseWhole(std::string_view text, std::int8_t& v) noexcept { return parseWholeImpl(text, v); }
bool parseWhole(std::string_view text, std::int16_t& v) noexcept { return parseWholeImpl(text, v); }
bool parseWhole(std::string_view text, std::int32_t& v) noexcept { return parseWholeImpl(text, v); }
bool parseWhole(std::string_view text, std::int64_t& v) noexcept { return parseWholeImpl(text, v); }
bool parseWhole(std::string_view text, float& v) noexcept { return parseWholeImpl(text, v); }
bool parseWhole(std::string_view text, double& v) noexcept { return parseWholeImpl(text, v); }

}  // namespace detail::json

// ---- writer -----------------------------------------------------------

const char JSONWireWriterCommon::kJSONCharTable[32] = {
    0, 0, 0, 0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f', 'r', 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0,   0,   0,   0, 0,   0,   0, 0,
};

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Escapes n input bytes into `out`, which has room for 6 * n bytes;
// returns the bytes written.
std::size_t escapeInto(const std::uint8_t* in, std::size_t n, char* out) noexcept {
  char* o = out;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = in[i];
    if (b == '"' || b == '\\') {
      *o++ = '\\';
      *o++ = char(b);
    } else if (b < 0x20) {
      *o++ = '\\';
      if (const char letter = JSONWireWriterCommon::kJSONCharTable[b]) {
        *o++ = letter;
      } else {
        *o++ = 'u';
        *o++ = '0';
        *o++ = '0';
        *o++ = kHexDigits[b >> 4];
        *o++ = kHexDigits[b & 15];
      }
    } else {
      *o++ = char(b);
    }
  }
  return std::size_t(o - out);
}

// Strings from this length on are escaped in pieces rather than into one
// reservation of six times their length.
constexpr std::size_t kLargeString = 2720;

}  // namespace

// Meant to run once for each key or value, ahead of its text. In an object the count covers keys
// and values alike, so an odd count puts a colon and an even one a comma: two pairs ask for
// nothing, ':', ',' and ':' in turn. Outside a container no separator is due.
std::uint32_t JSONWireWriterCommon::writeContext() {
  if (contexts_.empty()) return 0;
  Context& top = contexts_.back();
  const std::int32_t c = top.count++;
  if (top.kind == Context::ARRAY) return c > 0 ? writeByteRaw(',') : 0;
  if (c == 0) return 0;
  return writeByteRaw(c & 1 ? ':' : ',');
}

// The new container starts at count 0, so its first element gets no separator. The separator that
// the container itself needs in its parent is not written here.
std::uint32_t JSONWireWriterCommon::pushContext(Context::Kind kind) {
  contexts_.push_back(Context{kind, 0});
  return writeByteRaw(kind == Context::OBJECT ? '{' : '[');
}

// Needs an open container, as back() on an empty stack is undefined. The kind is copied first
// because the pop destroys the entry.
std::uint32_t JSONWireWriterCommon::popContext() {
  const auto kind = contexts_.back().kind;
  contexts_.pop_back();
  return writeByteRaw(kind == Context::OBJECT ? '}' : ']');
}

std::uint32_t JSONWireWriterCommon::writeJSONIntInternal(std::int64_t v) {
  // Room for the longest case: 20 characters for the lowest 64-bit value and two quotes make 22.
  char buf[24];
  // A number in key position has to be a string, so 7 is written as "7" with its quotes.
  const bool key = inKeyPosition();
  char* p = buf;
  if (key) *p++ = '"';
  p = std::to_chars(p, buf + sizeof buf, v).ptr;
  if (key) *p++ = '"';
  out_.push(buf, std::size_t(p - buf));
  return std::uint32_t(p - buf);
}

std::uint32_t JSONWireWriterCommon::writeJSONBoolInternal(bool v) {
  const std::string_view text = v ? detail::json::kJSONTrue : detail::json::kJSONFalse;
  // Away from a key position the bare word goes out directly, with no string to build.
  if (!inKeyPosition()) {
    out_.push(text.data(), text.size());
    return std::uint32_t(text.size());
  }
  const std::string quoted = "\"" + std::string(text) + "\"";
  out_.push(quoted.data(), quoted.size());
  return std::uint32_t(quoted.size());
}

namespace {
// The quoted spelling of a non-finite value, or empty for a finite one.
std::string_view nonFinite(double v) noexcept {
  if (std::isnan(v)) return "\"NaN\"";
  if (std::isinf(v)) return v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  return {};
}
}  // namespace

std::uint32_t JSONWireWriterCommon::writeJSONDouble(double v) {
  // JSON has no number for NaN and the infinities, so they are written as strings. Their quotes
  // are part of the constant, which makes them fit for key position without further work.
  if (const auto special = nonFinite(v); !special.empty()) {
    out_.push(special.data(), special.size());
    return std::uint32_t(special.size());
  }
  const bool key = inKeyPosition();
  std::string text;
  if (key) text.push_back('"');
  drosk::toAppend(v, &text, drosk::DoubleFormatMode::SHORTEST);
  if (key) text.push_back('"');
  out_.push(text.data(), text.size());
  return std::uint32_t(text.size());
}

std::uint32_t JSONWireWriterCommon::writeJSONDouble(float v) {
  if (const auto special = nonFinite(double(v)); !special.empty()) {
    out_.push(special.data(), special.size());
    return std::uint32_t(special.size());
  }
  const bool key = inKeyPosition();
  std::string text;
  if (key) text.push_back('"');
  // Widening 0.1f to double gives 0.10000000149011612, so the mode has to tell the formatter that
  // the digits are those of a float.
  drosk::toAppend(double(v), &text, drosk::DoubleFormatMode::SHORTEST_SINGLE);
  if (key) text.push_back('"');
  out_.push(text.data(), text.size());
  return std::uint32_t(text.size());
}

std::uint32_t JSONWireWriterCommon::writeBool(bool v) {
  return writeContext() + writeJSONBoolInternal(v);
}

std::uint32_t JSONWireWriterCommon::writeString(std::string_view s) { return writeContext() + writeJSONString(s); }

std::uint32_t JSONWireWriterCommon::writeJSONString(std::string_view s) {
  if (s.size() >= kLargeString) return writeJSONStringLarge(s);
  // Reserves the worst case, six characters for each byte and two quotes, so that escapeInto can
  // run without bounds checks; a 10-byte string reserves 62. The append below commits the part
  // really used.
  out_.ensure(6 * s.size() + 2);
  char* start = reinterpret_cast<char*>(out_.writableData());
  char* o = start;
  *o++ = '"';
  o += escapeInto(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), o);
  *o++ = '"';
  const std::size_t n = std::size_t(o - start);
  out_.append(n);
  return std::uint32_t(n);
}

// Cuts the text at arbitrary bytes. That works because escapeInto treats each byte on its own and
// copies those from 0x80 up unchanged, so a UTF-8 sequence split between two pieces still comes
// out whole.
std::uint32_t JSONWireWriterCommon::writeJSONStringLarge(std::string_view s) {
  std::size_t total = writeByteRaw('"');
  const auto* in = reinterpret_cast<const std::uint8_t*>(s.data());
  std::size_t left = s.size();
  while (left > 0) {
    // Each input byte can grow to six: take what the free space holds.
    out_.ensure(std::min(std::max<std::size_t>(out_.growth(), 6), 2 * left + 6));
    // ensure asked for at least six bytes, so take is at least 1 and each round makes progress.
    const std::size_t take = std::min(left, out_.length() / 6);
    const std::size_t n = escapeInto(in, take, reinterpret_cast<char*>(out_.writableData()));
    out_.append(n);
    total += n;
    in += take;
    left -= take;
  }
  total += writeByteRaw('"');
  return std::uint32_t(total);
}

std::uint32_t JSONWireWriterCommon::writeJSONBase64(std::string_view bytes) {
  const std::size_t n = bytes.size();
  // No padding is written: a remainder of 1 or 2 bytes gives 2 or 3 characters, so 4 bytes give 4
  // + 2 = 6 characters, or 8 with the quotes. base64Decode takes text with or without '='.
  const std::size_t textLen = n / 3 * 4 + (n % 3 ? n % 3 + 1 : 0);
  out_.ensure(textLen + 2);
  char* o = reinterpret_cast<char*>(out_.writableData());
  *o++ = '"';
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  for (std::size_t i = 0; i < n; i += 3) {
    const std::size_t len = std::min<std::size_t>(3, n - i);
    protocol::base64_encode(p + i, len, o);
    // Matches the len + 1 characters base64_encode writes, so the closing quote lands right behind
    // a short last group.
    o += len + 1;
  }
  *o = '"';
  out_.append(textLen + 2);
  return std::uint32_t(textLen + 2);
}

std::uint32_t JSONWireWriterCommon::writeBinary(const drosk::IoChunk& chain) {
  // A group of three bytes can cross the border between two chunks, so the chain is flattened
  // before it is encoded.
  std::string bytes(chain.computeChainDataLength(), '\0');
  drosk::io::Cursor(&chain).pull(bytes.data(), bytes.size());
  return writeBinary(bytes);
}

// ---- reader -----------------------------------------------------------

const std::uint8_t JSONWireReaderCommon::kEscapeCharVals[8] = {0x22, 0x5C, 0x2F, 0x08, 0x0C, 0x0A, 0x0D, 0x09};

namespace {
// Runs parallel to kEscapeCharVals: the letter at an index stands for the byte at the same index
// there, so the two must change together.
constexpr char kEscapeLetters[8] = {'"', '\\', '/', 'b', 'f', 'n', 'r', 't'};

// Selects characters, not well-formed numbers: 1-2 is collected whole and left for the conversion
// to judge.
bool isNumericalChar(std::uint8_t c) noexcept {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e';
}
bool isKeywordChar(std::uint8_t c) noexcept { return c >= 'a' && c <= 'z'; }

[[noreturn]] void throwUnderflow() { throw std::out_of_range("underflow"); }

// The length of the leading run of [p, p + n) that holds no '"' or '\\';
// 16 bytes at a time where the processor allows, with the same result as
// the table.
std::size_t stringRun(const std::uint8_t* p, std::size_t n) noexcept {
  std::size_t k = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // The bound keeps each 16-byte load inside the range; the table loop takes the bytes that
  // remain.
  for (; k + 16 <= n; k += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
    // Bit i is set when byte i is a stop, so the lowest set bit marks the first one: stops at 5
    // and 9 give 0x220, which has five trailing zeros.
    const int stops = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (stops) return k + std::size_t(__builtin_ctz(unsigned(stops)));
  }
#endif
  while (k < n && !detail::json::json_str_scalar_needle[p[k]]) ++k;
  return k;
}

// The length of the leading whitespace of [p, p + n). Indentation (a line
// feed followed by more than 16 bytes) is scanned 16 bytes at a time.
std::size_t whitespaceRun(const std::uint8_t* p, std::size_t n) noexcept {
  std::size_t k = 0;
#if defined(__SSE2__)
  if (n > 16 && p[0] == '\n') {
    const __m128i sp = _mm_set1_epi8(' '), tab = _mm_set1_epi8('\t');
    const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
    for (; k + 16 <= n; k += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
      const __m128i ws = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, sp), _mm_cmpeq_epi8(v, tab)),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)));
      // Just 16 bits are meaningful. Without the 0xFFFF the inverted upper bits would be set, and
      // a block of pure whitespace would look like the end of the run.
      const unsigned other = ~unsigned(_mm_movemask_epi8(ws)) & 0xFFFFu;
      if (other) return k + std::size_t(__builtin_ctz(other));
    }
  }
#endif
  while (k < n && detail::json::json_ws_scalar_needle[p[k]]) ++k;
  return k;
}

void appendUtf8(std::string& s, char32_t cp) {
  const drosk::Utf8Bytes u = drosk::unicode_code_point_to_utf8(cp);
  s.append(u.bytes, u.size);
}
}  // namespace

JSONWireReaderCommon::JSONWireReaderCommon() noexcept : in_(&detail::noInput()) {}

// Counterpart of writeContext: it requires the separator instead of writing it, by the same odd
// and even rule, and records in keyPosition_ whether an object key comes next.
void JSONWireReaderCommon::consumeContext() {
  // The separator of this element was taken earlier, so neither the input nor the count may
  // advance again. The flag holds for a single call.
  if (separatorConsumed_) {
    separatorConsumed_ = false;
    return;
  }
  keyPosition_ = false;
  if (contexts_.empty()) return;
  Context& top = contexts_.back();
  const std::int32_t c = top.count++;
  if (top.kind == Context::ARRAY) {
    if (c > 0) ensureChar(',');
    return;
  }
  if (c & 1) {
    ensureChar(':');
  } else {
    if (c > 0) ensureChar(',');
    keyPosition_ = true;
  }
}

// Needs an open container. Input that goes on with a further element, or closes with the other
// bracket, fails in ensureChar.
void JSONWireReaderCommon::popContext() {
  const auto kind = contexts_.back().kind;
  contexts_.pop_back();
  ensureChar(kind == Context::OBJECT ? '}' : ']');
}

// Goes round again when a piece is whitespace to its end, since the run may continue in the next
// one. Reaching the end of the input is not an error here.
void JSONWireReaderCommon::skipWhitespace() {
  for (;;) {
    const auto r = in_.peekBytes();
    if (r.empty()) return;
    const std::size_t k = whitespaceRun(r.begin(), r.size());
    in_.skip(k);
    if (k < r.size()) return;
  }
}

// Looks at the next byte without consuming it. The byte comes back as 0 to 255, so -1 for the end
// of the input cannot be mistaken for one.
int JSONWireReaderCommon::peekAfterWhitespace() {
  skipWhitespace();
  const auto r = in_.peekBytes();
  return r.empty() ? -1 : int(r[0]);
}

// Returns the number of bytes consumed, leading whitespace included. On a mismatch the unexpected
// character has been consumed as well.
std::uint32_t JSONWireReaderCommon::ensureChar(char expected) {
  const std::size_t start = in_.getCurrentPosition();
  skipWhitespace();
  const char c = char(in_.read<std::uint8_t>());
  if (c != expected) detail::json::throwUnexpectedChar(c, expected);
  return std::uint32_t(in_.getCurrentPosition() - start);
}

// Collects the leading run of accepted characters, across pieces, and leaves the first other one
// unread. The end of the input simply ends the run, and the result may be empty, so callers have
// to judge the text.
template <class Pred>
void JSONWireReaderCommon::readRun(std::string& out, Pred pred) {
  skipWhitespace();
  out.clear();
  for (;;) {
    const auto r = in_.peekBytes();
    if (r.empty()) return;
    std::size_t k = 0;
    while (k < r.size() && pred(r[k])) ++k;
    out.append(reinterpret_cast<const char*>(r.begin()), k);
    in_.skip(k);
    if (k < r.size()) return;
  }
}

void JSONWireReaderCommon::readJSONKeyword(std::string& out) { readRun(out, isKeywordChar); }
void JSONWireReaderCommon::readNumericalChars(std::string& out) { readRun(out, isNumericalChar); }

// Accepts digits of either case, highest first: 00e9 gives 0x00E9.
std::uint16_t JSONWireReaderCommon::readHex4() {
  std::uint16_t u = 0;
  for (int i = 0; i < 4; ++i) {
    const std::uint8_t b = in_.read<std::uint8_t>();
    unsigned v;
    if (b >= '0' && b <= '9') v = b - '0';
    else if (b >= 'a' && b <= 'f') v = b - 'a' + 10;
    else if (b >= 'A' && b <= 'F') v = b - 'A' + 10;
    else detail::json::throwInvalidHexChar(char(b));
    u = std::uint16_t(u << 4 | v);
  }
  return u;
}

void JSONWireReaderCommon::readEscape(std::string& s) {
  const char e = char(in_.read<std::uint8_t>());
  if (e == 'u') {
    const std::uint16_t u = readHex4();
    // A unit outside the surrogate range is a code point by itself.
    if (u < 0xD800 || u > 0xDFFF) {
      appendUtf8(s, u);
      return;
    }
    if (u > 0xDBFF) detail::json::throwInvalidUtf16CodeUnit(u);
    for (const char want : {'\\', 'u'}) {
      const char c = char(in_.read<std::uint8_t>());
      if (c != want) detail::json::throwUnexpectedChar(c, want);
    }
    const std::uint16_t u2 = readHex4();
    if (u2 < 0xDC00 || u2 > 0xDFFF) detail::json::throwInvalidTrailingSurrogate(u2);
    // Each half supplies ten bits, counted from 0x10000: D83D and DE00 give 0x3D * 0x400 + 0x200 +
    // 0x10000 = 0x1F600.
    appendUtf8(s, char32_t((u - 0xD800) * 0x400 + (u2 - 0xDC00) + 0x10000));
    return;
  }
  for (int i = 0; i < 8; ++i) {
    if (e == kEscapeLetters[i]) {
      s.push_back(char(kEscapeCharVals[i]));
      return;
    }
  }
  detail::json::throwInvalidEscapeChar(e);
}

// Copies plain stretches in bulk and stops for quotes and backslashes. Other bytes, raw control
// characters among them, are taken as they are. Running out of input before the closing quote is
// an error, and s may then hold the part read so far.
void JSONWireReaderCommon::readJSONString(std::string& s) {
  ensureChar('"');
  s.clear();
  for (;;) {
    const auto r = in_.peekBytes();
    if (r.empty()) throwUnderflow();
    const std::size_t k = stringRun(r.begin(), r.size());
    s.append(reinterpret_cast<const char*>(r.begin()), k);
    if (k == r.size()) {
      in_.skip(k);
      continue;
    }
    const std::uint8_t stop = r[k];
    // Steps over the stop as well, so that readEscape starts at the character after the backslash.
    in_.skip(k + 1);
    if (stop == '"') return;
    readEscape(s);
  }
}

void JSONWireReaderCommon::readJSONBase64(std::string& s) {
  std::string text;
  readJSONString(text);
  const auto bytes = protocol::base64Decode(text);
  s.assign(reinterpret_cast<const char*>(bytes->data()), bytes->length());
}

void JSONWireReaderCommon::readJSONBase64(drosk::sso_string& s) {
  std::string text;
  readJSONString(text);
  const auto bytes = protocol::base64Decode(text);
  s = std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->length());
}

void JSONWireReaderCommon::readString(std::string& s) {
  consumeContext();
  readJSONString(s);
}

void JSONWireReaderCommon::readBinary(std::string& s) {
  consumeContext();
  readJSONBase64(s);
}

// Hands the decoded chunk over as it is, without the copy that the string version makes.
void JSONWireReaderCommon::readBinary(std::unique_ptr<drosk::IoChunk>& out) {
  consumeContext();
  std::string text;
  readJSONString(text);
  out = protocol::base64Decode(text);
}

void JSONWireReaderCommon::readBinary(drosk::IoChunk& out) {
  consumeContext();
  std::string text;
  readJSONString(text);
  out = std::move(*protocol::base64Decode(text));
}

// Reads a bare word. If the next character is not a lowercase letter the word is empty, matches
// neither spelling and is reported.
void JSONWireReaderCommon::readJSONVal(bool& v) {
  std::string word;
  readJSONKeyword(word);
  if (word == detail::json::kJSONTrue) v = true;
  else if (word == detail::json::kJSONFalse) v = false;
  else detail::json::throwUnrecognizableAsBoolean(word);
}

// A key is a JSON string, so the word is expected in quotes here.
void JSONWireReaderCommon::readJSONKey(bool& v) {
  std::string word;
  readJSONString(word);
  if (word == detail::json::kJSONTrue) v = true;
  else if (word == detail::json::kJSONFalse) v = false;
  else detail::json::throwUnrecognizableAsBoolean(word);
}

template <class T>
void JSONWireReaderCommon::readFloating(T& v) {
  std::string text;
  // A quote announces one of the spellings of a non-finite value. The writer emits three of them,
  // and -NaN is accepted as well; other quoted text is refused.
  if (peekAfterWhitespace() == '"') {
    readJSONString(text);
    if (text == "NaN") v = std::numeric_limits<T>::quiet_NaN();
    else if (text == "-NaN") v = std::copysign(std::numeric_limits<T>::quiet_NaN(), T(-1));
    else if (text == "Infinity") v = std::numeric_limits<T>::infinity();
    else if (text == "-Infinity") v = -std::numeric_limits<T>::infinity();
    else detail::json::throwUnrecognizableAsFloatingPoint(text);
    return;
  }
  readNumericalChars(text);
  if (!detail::json::parseWhole(text, v)) detail::json::throwUnrecognizableAsFloatingPoint(text);
}

// The template body lives here, so the float and double versions are instantiated for callers that
// see just the declaration.
template void JSONWireReaderCommon::readFloating(float&);
template void JSONWireReaderCommon::readFloating(double&);

}  // namespace tarn
