// The text machinery of the JSON protocols: a stack of nesting contexts that
// decides where ',' and ':' go, JSON strings with their escapes (UTF-16
// surrogate pairs included), integers, booleans and floating-point numbers
// (quoted when they stand as object keys; the non-finite values always
// quoted as "NaN", "Infinity", "-Infinity"), and binaries as unpadded base64
// text. The struct, field and container operations come on top of this
// (SimpleJSONProtocol.h).
//
// Writers append to an IoChunkQueue (setOutput) and commit when destroyed;
// readers read a chain through a cursor (setInput). Every malformed input
// raises a protocol error of the invalid-data kind with the messages below;
// input that ends inside a token the reader must complete (a string, an
// escape, an expected separator) is the cursor's std::out_of_range
// "underflow". The readers apply no string or container size limit. Number
// text is read and written without consulting the locale.
//
// A reader or writer serves one pass over one input or output, on one
// thread; after an exception it is not reused.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <drosk/SsoString.h>
#include <drosk/io/Cursor.h>
#include <drosk/io/IoChunk.h>
#include <drosk/io/IoChunkQueue.h>

#include <tarn/protocol/Protocol.h>

namespace tarn {

// A double quote, the C-style escape of `text`, a double quote.
std::string quote(std::string_view text);

namespace detail::json {

// 256-entry membership tables: JSON whitespace (tab, line feed, carriage
// return, space) and the bytes that stop a string run ('"' and '\\').
extern const std::array<bool, 256> json_ws_scalar_needle;
extern const std::array<bool, 256> json_str_scalar_needle;

inline constexpr std::string_view kJSONTrue = "true";
inline constexpr std::string_view kJSONFalse = "false";

// The syntax errors, all of the invalid-data kind.
[[noreturn]] void throwUnrecognizableAsBoolean(std::string_view text);
[[noreturn]] void throwUnrecognizableAsIntegral(std::string_view text, std::string_view typeName);
[[noreturn]] void throwUnrecognizableAsFloatingPoint(std::string_view text);
[[noreturn]] void throwUnrecognizableAsAny(std::string_view text);
[[noreturn]] void throwInvalidFieldStart(char c);
[[noreturn]] void throwUnexpectedChar(char read, char expected);
[[noreturn]] void throwInvalidHexChar(char c);
[[noreturn]] void throwInvalidEscapeChar(char c);
[[noreturn]] void throwInvalidTrailingSurrogate(std::uint16_t unit);
[[noreturn]] void throwInvalidUtf16CodeUnit(std::uint16_t unit);

}  // namespace detail::json

// A nesting level of a reader or writer: an object (struct or map) or an
// array (list or set), with the number of separator decisions taken in it.
// In an object an even count stands before a key, an odd one before its
// value.
struct JSONContext {
  enum Kind : std::int32_t { OBJECT = 0, ARRAY = 1 };
  std::int32_t kind;
  std::int32_t count;
};

class JSONWireWriterCommon : public detail::ProtocolBase {
 public:
  using Context = JSONContext;

  // For each control byte below 0x20 the escape letter, or 0 for the
  // \u00XX form.
  static const char kJSONCharTable[32];

  JSONWireWriterCommon() noexcept : out_(nullptr, 0) {}
  JSONWireWriterCommon(const JSONWireWriterCommon&) = delete;
  JSONWireWriterCommon& operator=(const JSONWireWriterCommon&) = delete;

  void setOutput(drosk::IoChunkQueue* queue, std::size_t growth = 16320) { out_.reset(queue, growth, SIZE_MAX); }

  // The separator the current context asks for before the next value (none,
  // ',' or ':'); advances the context. Returns the bytes written (0 or 1).
  std::uint32_t writeContext();
  // Value texts without the separator; quoted when the value is an object
  // key (integers, booleans, finite numbers).
  std::uint32_t writeJSONIntInternal(std::int64_t v);
  std::uint32_t writeJSONBoolInternal(bool v);
  std::uint32_t writeJSONDouble(double v);
  std::uint32_t writeJSONDouble(float v);
  // The quoted base64 text of `bytes`, without '=' padding.
  std::uint32_t writeJSONBase64(std::string_view bytes);

  // Separator, then the value.
  std::uint32_t writeBool(bool v);
  std::uint32_t writeByte(std::int8_t v) { return writeInteger(v); }
  std::uint32_t writeI16(std::int16_t v) { return writeInteger(v); }
  std::uint32_t writeI32(std::int32_t v) { return writeInteger(v); }
  std::uint32_t writeI64(std::int64_t v) { return writeInteger(v); }
  std::uint32_t writeFloat(float v) { return writeContext() + writeJSONDouble(v); }
  std::uint32_t writeDouble(double v) { return writeContext() + writeJSONDouble(v); }
  // A JSON string: '"' and '\\' escaped with a backslash, control bytes as
  // \b \t \n \f \r or \u00xx, every other byte (UTF-8 included) as it is.
  std::uint32_t writeString(std::string_view s);
  // Base64 text; a chain is copied into one range first (the chain stays).
  std::uint32_t writeBinary(std::string_view bytes) { return writeContext() + writeJSONBase64(bytes); }
  std::uint32_t writeBinary(const drosk::IoChunk& chain);

 protected:
  // True after writeContext() when the next value is an object key.
  bool inKeyPosition() const noexcept {
    return !contexts_.empty() && contexts_.back().kind == Context::OBJECT && (contexts_.back().count & 1);
  }
  // Opens a level after its begin's writeContext(): writes '{' or '['.
  std::uint32_t pushContext(Context::Kind kind);
  // Closes the innermost level: writes '}' or ']'.
  std::uint32_t popContext();
  std::uint32_t writeByteRaw(char c) {
    out_.write<char>(c);
    return 1;
  }

 private:
  template <class T>
  std::uint32_t writeInteger(T v) {
    return writeContext() + writeJSONIntInternal(std::int64_t(v));
  }
  std::uint32_t writeJSONString(std::string_view s);
  std::uint32_t writeJSONStringLarge(std::string_view s);

  drosk::io::QueueAppender out_;
  std::vector<Context> contexts_;
};

class JSONWireReaderCommon : public detail::ProtocolBase {
 public:
  using Context = JSONContext;

  // The bytes the escape letters '"' '\\' '/' 'b' 'f' 'n' 'r' 't' stand for.
  static const std::uint8_t kEscapeCharVals[8];

  JSONWireReaderCommon() noexcept;
  JSONWireReaderCommon(const JSONWireReaderCommon&) = delete;
  JSONWireReaderCommon& operator=(const JSONWireReaderCommon&) = delete;

  void setInput(const drosk::IoChunk* chain) noexcept { in_ = drosk::io::Cursor(chain); }
  void setInput(const drosk::io::Cursor& cursor) noexcept { in_ = cursor; }
  drosk::io::Cursor& cursor() noexcept { return in_; }

  // Consumes the separator of the current context, then reads a T: in value
  // form (unquoted) normally, in key form (a JSON string holding the text)
  // when the value is an object key.
  template <class T>
  void readInContext(T& v);

  void readBool(bool& v) { readInContext(v); }
  void readByte(std::int8_t& v) { readInContext(v); }
  void readI16(std::int16_t& v) { readInContext(v); }
  void readI32(std::int32_t& v) { readInContext(v); }
  void readI64(std::int64_t& v) { readInContext(v); }
  void readFloat(float& v) { readInContext(v); }
  void readDouble(double& v) { readInContext(v); }
  void readString(std::string& s);
  // Base64 text. The string form replaces `s`; the chain forms replace what
  // the target held with one new buffer holding the bytes.
  void readBinary(std::string& s);
  void readBinary(std::unique_ptr<drosk::IoChunk>& out);
  void readBinary(drosk::IoChunk& out);

  // One JSON string, unescaped, into `s` (replacing it).
  void readJSONString(std::string& s);
  // One JSON string, base64-decoded. Trailing '=' are dropped; a character
  // outside the alphabet or a lone final character is invalid data.
  void readJSONBase64(std::string& s);
  void readJSONBase64(drosk::sso_string& s);
  // Skips whitespace and requires `expected` next; returns the bytes
  // consumed.
  std::uint32_t ensureChar(char expected);
  // After whitespace, the longest run of 'a'..'z' (possibly empty).
  void readJSONKeyword(std::string& out);
  // After whitespace, the longest run of 0-9 + - . E e (possibly empty).
  void readNumericalChars(std::string& out);
  // The whole text as a T (whitespace around it allowed), or the
  // unrecognizable-integral error naming T.
  template <class T>
  static T castIntegral(std::string_view text);

 protected:
  // The separator handling in front of a value (see readInContext).
  void consumeContext();
  void pushContext(Context::Kind kind) { contexts_.push_back(Context{kind, 0}); }
  // Closes the innermost level, requiring its '}' or ']'.
  void popContext();
  void skipWhitespace();
  // The next byte after whitespace, not consumed; -1 at the end.
  int peekAfterWhitespace();
  std::size_t openContexts() const noexcept { return contexts_.size(); }
  const Context& topContext() const noexcept { return contexts_.back(); }
  void setSeparatorConsumed(bool v) noexcept { separatorConsumed_ = v; }

  void readJSONVal(bool& v);
  void readJSONVal(float& v) { readFloating(v); }
  void readJSONVal(double& v) { readFloating(v); }

 private:
  template <class T>
  void readFloating(T& v);
  template <class T>
  void readJSONIntegral(T& v);
  template <class T>
  void readJSONKey(T& v);
  void readJSONKey(bool& v);
  std::uint16_t readHex4();
  void readEscape(std::string& s);
  template <class Pred>
  void readRun(std::string& out, Pred pred);

  drosk::io::Cursor in_;
  std::vector<Context> contexts_;
  bool keyPosition_ = false;
  bool separatorConsumed_ = false;
};

// ---- template definitions ------------------------------------------------

namespace detail::json {
template <class T>
constexpr const char* integralTypeName() noexcept {
  if constexpr (std::is_same_v<T, std::int8_t>) return "signed char";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "short";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "int";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "long long";
  else if constexpr (std::is_same_v<T, float>) return "float";
  else return "double";
}
// Whole-text conversions (whitespace around allowed); false on failure.
bool parseWhole(std::string_view text, std::int8_t& v) noexcept;
bool parseWhole(std::string_view text, std::int16_t& v) noexcept;
bool parseWhole(std::string_view text, std::int32_t& v) noexcept;
bool parseWhole(std::string_view text, std::int64_t& v) noexcept;
bool parseWhole(std::string_view text, float& v) noexcept;
bool parseWhole(std::string_view text, double& v) noexcept;
}  // namespace detail::json

template <class T>
T JSONWireReaderCommon::castIntegral(std::string_view text) {
  T v{};
  if (!detail::json::parseWhole(text, v))
    detail::json::throwUnrecognizableAsIntegral(text, detail::json::integralTypeName<T>());
  return v;
}

template <class T>
void JSONWireReaderCommon::readJSONIntegral(T& v) {
  std::string text;
  readNumericalChars(text);
  v = castIntegral<T>(text);
}

template <class T>
void JSONWireReaderCommon::readJSONKey(T& v) {
  std::string text;
  readJSONString(text);
  v = castIntegral<T>(text);
}

template <class T>
void JSONWireReaderCommon::readInContext(T& v) {
  consumeContext();
  if (keyPosition_) {
    readJSONKey(v);
  } else if constexpr (std::is_same_v<T, bool> || std::is_floating_point_v<T>) {
    readJSONVal(v);
  } else {
    readJSONIntegral(v);
  }
}

}  // namespace tarn
