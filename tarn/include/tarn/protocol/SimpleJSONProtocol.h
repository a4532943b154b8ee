// The SimpleJSON protocol: a struct is a JSON object keyed by field names, a
// list or set a JSON array, a map a JSON object (integer, boolean and
// floating-point keys quoted), scalars plain JSON values. No struct names,
// field ids, types or sizes are written, and no whitespace; the reader takes
// whitespace before every token.
//
// Readers get no sizes: container begins report 4294967295 and the caller
// reads while peekList()/peekMap() say another element follows. A field
// arrives by name; the caller translates it (WireReaderStructReadState) and
// skips values it does not know. A member whose value is `null` counts as
// absent. Every struct, list, set and map begin counts against the nesting
// allowance on both sides, and skip() stops at the depth flag; skip() keeps
// its nesting on the heap, so the limits, not the thread's stack, bound it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <tarn/protocol/JSONProtocolCommon.h>

namespace tarn {

class SimpleJSONWireWriter : public JSONWireWriterCommon {
 public:
  // Struct names, field ids, types and sizes are not written.
  std::uint32_t writeStructBegin(const char*) { return beginLevel(Context::OBJECT); }
  std::uint32_t writeStructEnd() { return endLevel(); }
  // The field name as a JSON string; the value's own separator writes ':'.
  std::uint32_t writeFieldBegin(std::string_view name, protocol::FieldTypeCode, std::int16_t) {
    return writeString(name);
  }
  std::uint32_t writeFieldEnd() noexcept { return 0; }
  std::uint32_t writeFieldStop() noexcept { return 0; }
  std::uint32_t writeMapBegin(protocol::FieldTypeCode, protocol::FieldTypeCode, std::uint32_t, bool = false) {
    return beginLevel(Context::OBJECT);
  }
  std::uint32_t writeMapEnd() { return endLevel(); }
  std::uint32_t writeListBegin(protocol::FieldTypeCode, std::uint32_t) { return beginLevel(Context::ARRAY); }
  std::uint32_t writeListEnd() { return endLevel(); }
  std::uint32_t writeSetBegin(protocol::FieldTypeCode, std::uint32_t) { return beginLevel(Context::ARRAY); }
  std::uint32_t writeSetEnd() { return endLevel(); }

  // Size estimates: upper bounds of what the matching write produces, each
  // with the ',' or ':' written in front of it. A string may grow to six
  // bytes a byte when escaped, a field header is its name as a string, a
  // struct is framed by its braces (there is no stop), and a container
  // begin stands for both of its brackets. Numbers are counted in value
  // form: the shortest text of a double is at most 25 bytes, of a float 22.
  static constexpr std::uint32_t serializedFieldSize(std::string_view name) noexcept {
    return std::uint32_t(6 * name.size() + 3);
  }
  static constexpr std::uint32_t serializedSizeStructFraming() noexcept { return 2; }
  static constexpr std::uint32_t serializedSizeStop() noexcept { return 0; }
  static constexpr std::uint32_t serializedSizeBool() noexcept { return 6; }
  static constexpr std::uint32_t serializedSizeByte() noexcept { return 5; }
  static constexpr std::uint32_t serializedSizeI16() noexcept { return 7; }
  static constexpr std::uint32_t serializedSizeI32() noexcept { return 13; }
  static constexpr std::uint32_t serializedSizeI64() noexcept { return 25; }
  static constexpr std::uint32_t serializedSizeFloat() noexcept { return 23; }
  static constexpr std::uint32_t serializedSizeDouble() noexcept { return 26; }
  static constexpr std::uint32_t serializedSizeListBegin() noexcept { return 2; }
  static constexpr std::uint32_t serializedSizeMapBegin() noexcept { return 2; }
  // What the figures above leave out where a value is not a field's (whose
  // header's bound has room for it): the separator in front of a struct or
  // container that is an element, key or mapped value, and the quotes of a
  // number or boolean that is an object key.
  static constexpr std::uint32_t serializedSizeNestedSeparator() noexcept { return 1; }
  static constexpr std::uint32_t serializedSizeKeyQuotes() noexcept { return 2; }
  static std::uint32_t serializedSizeString(std::string_view s);
  static std::uint32_t serializedSizeBinaryBytes(std::size_t length);
  // A binary held as a chain: 36 x chain length + 21, the size-limit error
  // for a chain too long for that to fit 32 bits. The zero-copy estimate
  // counts 13 whatever the length.
  static std::uint32_t serializedSizeBinary(const drosk::IoChunk& chain);
  static constexpr std::uint32_t serializedSizeZCBinary(const drosk::IoChunk&) noexcept { return 13; }

  // The longest inputs the estimates above can express.
  static constexpr std::size_t kMaxEstimatedString = (0xFFFFFFFFu - 3) / 6;
  static constexpr std::size_t kMaxEstimatedChain = (0xFFFFFFFFu - 21) / 36;

 private:
  std::uint32_t beginLevel(Context::Kind kind) {
    descend();
    const std::uint32_t n = writeContext();
    return n + pushContext(kind);
  }
  std::uint32_t endLevel() {
    const std::uint32_t n = popContext();
    ascend();
    return n;
  }
};

class SimpleJSONWireReader : public JSONWireReaderCommon {
 public:
  // The size a container begin reports: none is transmitted.
  static constexpr std::uint32_t kNoSize = 0xFFFFFFFFu;

  void readStructBegin(std::string&) { beginLevel(Context::OBJECT, '{'); }
  void readStructEnd() { endLevel(); }
  // The next member's key into `name`, with id -32768 and type void for the
  // caller to translate; type stop (id 0) at the object's end. Members
  // whose value is null are passed over.
  void readFieldBegin(std::string& name, protocol::FieldTypeCode& type, std::int16_t& id);
  void readFieldEnd() noexcept {}
  // Types are left as they are; the size is kNoSize.
  void readMapBegin(protocol::FieldTypeCode&, protocol::FieldTypeCode&, std::uint32_t& size) {
    beginLevel(Context::OBJECT, '{');
    size = kNoSize;
  }
  void readMapEnd() { endLevel(); }
  void readListBegin(protocol::FieldTypeCode&, std::uint32_t& size) {
    descend();
    size = kNoSize;
    consumeContext();
    pushContext(Context::ARRAY);
    ensureChar('[');
  }
  void readListEnd() { endLevel(); }
  void readSetBegin(protocol::FieldTypeCode& elem, std::uint32_t& size) { readListBegin(elem, size); }
  void readSetEnd() { endLevel(); }
  // Whether another entry or element follows (true at the end of input, so
  // the next read reports the truncation).
  bool peekMap() { return peekAfterWhitespace() != '}'; }
  bool peekList() { return peekAfterWhitespace() != ']'; }

  // Skips one JSON value of any shape; the type is not used. Fails with the
  // depth-limit error at `depth` >= the depth flag or when the nesting
  // allowance runs out.
  void skip(protocol::FieldTypeCode type, std::uint32_t depth = 0);

 private:
  void beginLevel(Context::Kind kind, char open) {
    descend();
    consumeContext();
    pushContext(kind);
    ensureChar(open);
  }
  void endLevel() {
    popContext();
    ascend();
  }
  // Skips one scalar (the byte at the front is `c`); false for '[' and '{'.
  bool skipScalar(int c);
};

// Generic code skips through the reader's own skip.
inline void skip(SimpleJSONWireReader& in, protocol::FieldTypeCode type, std::uint32_t depth = 0) {
  in.skip(type, depth);
}

namespace detail {

template <class Reader>
struct WireReaderStructReadState;

// The field loop state of a generated SimpleJSON struct reader:
//   state.readStructBegin(in); state.readFieldBegin(in);
//   while (state.fieldType != Stop) {
//     state.fillFieldTraitsFromName<Traits>();
//     ... read the field by id if its type is the expected one, else
//     in.skip(state.fieldType) ...; state.readFieldBegin(in);
//   }
//   state.readStructEnd(in);
template <>
struct WireReaderStructReadState<SimpleJSONWireReader> {
  static constexpr std::int16_t kUntranslated = -32768;

  std::string fieldName;
  std::int16_t fieldId = kUntranslated;
  protocol::FieldTypeCode fieldType = protocol::FieldTypeCode::Void;

  void readStructBegin(SimpleJSONWireReader& in) { in.readStructBegin(fieldName); }
  void readFieldBegin(SimpleJSONWireReader& in) { in.readFieldBegin(fieldName, fieldType, fieldId); }
  void readStructEnd(SimpleJSONWireReader& in) { in.readStructEnd(); }
  // Translates the name through Traits::translateFieldName(name, id, type),
  // which leaves both alone for a name the struct does not have (so the
  // loop skips the value).
  template <class Traits>
  void fillFieldTraitsFromName() {
    Traits::translateFieldName(std::string_view(fieldName), fieldId, fieldType);
  }
};

}  // namespace detail

}  // namespace tarn
