// The Binary protocol: fixed-width big-endian values, 3-byte field headers
// and 4-byte lengths and sizes. Used when a peer negotiates protocol id 0.
//
// Output and input are set as for the Compact protocol (setOutput,
// setInput); the writer commits its bytes when destroyed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <drosk/io/Cursor.h>
#include <drosk/io/IoChunk.h>
#include <drosk/io/IoChunkQueue.h>

#include <tarn/protocol/Protocol.h>

namespace tarn {

// Turns a value's begin, value and end calls into fixed-width bytes, and the same sequence of
// calls on the reader turns them back. Methods that put something on the wire return its byte
// count, so callers can add the results up; calls that only mark structure return 0. Struct and
// container ends emit nothing but still give back a nesting level, so begins and ends must stay
// paired on both sides. Field ids are stored whole, so unlike the Compact pair neither class keeps
// a stack of previous ids. The writer needs setOutput and the reader setInput before anything
// else.
class BinaryWireWriter : public detail::ProtocolBase {
 public:
  explicit BinaryWireWriter(ExternalBufferSharing sharing = ExternalBufferSharing::COPY) noexcept
      : out_(nullptr, 0), sharing_(sharing) {}
  BinaryWireWriter(const BinaryWireWriter&) = delete;
  BinaryWireWriter& operator=(const BinaryWireWriter&) = delete;

  void setOutput(drosk::IoChunkQueue* queue, std::size_t growth = 16320) { out_.reset(queue, growth, SIZE_MAX); }

  std::uint32_t writeMessageBegin(std::string_view name, MessageType kind, std::int32_t seqid);
  std::uint32_t writeMessageEnd() noexcept { return 0; }
  std::uint32_t writeStructBegin(const char*) {
    // No byte marks the start of a struct; only the depth count changes, and writeStructEnd must
    // undo it.
    descend();
    return 0;
  }
  std::uint32_t writeStructEnd() noexcept {
    ascend();
    return 0;
  }
  std::uint32_t writeFieldBegin(const char* name, protocol::FieldTypeCode type, std::int16_t id);
  std::uint32_t writeFieldEnd() noexcept { return 0; }
  // A lone zero type byte with no id after it, so it takes 1 byte and not the 3 of a field header.
  std::uint32_t writeFieldStop() { return writeU8(0); }
  std::uint32_t writeMapBegin(protocol::FieldTypeCode key, protocol::FieldTypeCode val, std::uint32_t size);
  std::uint32_t writeMapEnd() noexcept {
    ascend();
    return 0;
  }
  std::uint32_t writeListBegin(protocol::FieldTypeCode elem, std::uint32_t size);
  std::uint32_t writeListEnd() noexcept {
    ascend();
    return 0;
  }
  // Sets share the list header, so serializedSizeListBegin holds for them too.
  std::uint32_t writeSetBegin(protocol::FieldTypeCode elem, std::uint32_t size) { return writeListBegin(elem, size); }
  std::uint32_t writeSetEnd() noexcept {
    ascend();
    return 0;
  }
  std::uint32_t writeBool(bool v);
  // The cast keeps the bit pattern: -1 goes out as 0xFF, and readByte casts it back to -1.
  std::uint32_t writeByte(std::int8_t v) { return writeU8(std::uint8_t(v)); }
  std::uint32_t writeI16(std::int16_t v);
  std::uint32_t writeI32(std::int32_t v);
  std::uint32_t writeI64(std::int64_t v);
  std::uint32_t writeDouble(double v);
  std::uint32_t writeFloat(float v);
  // Strings and binaries take the same path, so the bytes do not tell which of the two was
  // written.
  std::uint32_t writeString(std::string_view s) { return writeBinary(s); }
  std::uint32_t writeBinary(std::string_view s);
  std::uint32_t writeBinary(const drosk::IoChunk& chain);

  // One type byte and a two-byte id. Sizes of fixed-width values here are exact whatever the
  // value, where the Compact ones are upper bounds: an I32 takes 4 bytes for 1 as for 2000000000.
  static constexpr std::uint32_t serializedFieldSize() noexcept { return 3; }
  static constexpr std::uint32_t serializedSizeStop() noexcept { return 1; }
  static constexpr std::uint32_t serializedSizeBool() noexcept { return 1; }
  static constexpr std::uint32_t serializedSizeByte() noexcept { return 1; }
  static constexpr std::uint32_t serializedSizeI16() noexcept { return 2; }
  static constexpr std::uint32_t serializedSizeI32() noexcept { return 4; }
  static constexpr std::uint32_t serializedSizeI64() noexcept { return 8; }
  static constexpr std::uint32_t serializedSizeFloat() noexcept { return 4; }
  static constexpr std::uint32_t serializedSizeDouble() noexcept { return 8; }
  // One element type byte and a 4-byte count; a map header has a second type byte, hence 6.
  static constexpr std::uint32_t serializedSizeListBegin() noexcept { return 5; }
  static constexpr std::uint32_t serializedSizeMapBegin() noexcept { return 6; }
  // The length prefix plus the bytes: "abc" takes 4 + 3 = 7.
  static std::uint32_t serializedSizeString(std::string_view s) noexcept { return std::uint32_t(4 + s.size()); }
  static std::uint32_t serializedSizeBinary(const drosk::IoChunk& chain);
  static std::uint32_t serializedSizeZCBinary(const drosk::IoChunk& chain) noexcept;

 private:
  std::uint32_t writeU8(std::uint8_t b) {
    out_.write<std::uint8_t>(b);
    return 1;
  }

  drosk::io::QueueAppender out_;
  ExternalBufferSharing sharing_;
};

class BinaryWireReader : public detail::ProtocolBase {
 public:
  explicit BinaryWireReader(ExternalBufferSharing sharing = ExternalBufferSharing::COPY) noexcept;
  BinaryWireReader(const BinaryWireReader&) = delete;
  BinaryWireReader& operator=(const BinaryWireReader&) = delete;

  // Replaces only the cursor. The entry count and nesting depth carry on, so a reader given a
  // second input still charges it to the same budget.
  void setInput(const drosk::IoChunk* chain) noexcept { in_ = drosk::io::Cursor(chain); }
  // The reader advances its own copy; the caller's cursor stays put, and the new position has to
  // be taken from cursor().
  void setInput(const drosk::io::Cursor& cursor) noexcept { in_ = cursor; }
  // Bounds the entries of all the containers this reader reads together
  // (map entries, list and set elements), on top of the per-container
  // limit: a record of many tiny entries costs far more held than read.
  // Passing it throws the size-limit RpcProtocolError (the entries so far
  // against the budget).
  void setEntryBudget(std::uint64_t entries) noexcept { entryBudget_ = entries; }
  // A live reference: moving this cursor moves the point where the next read starts.
  drosk::io::Cursor& cursor() noexcept { return in_; }
  // Strict reading (on unless turned off) refuses the old header form.
  void setStrictRead(bool strict) noexcept { strictRead_ = strict; }

  void readMessageBegin(std::string& name, MessageType& kind, std::int32_t& seqid);
  void readMessageEnd() noexcept {}
  // The name argument is left as it was, since struct names are not on the wire.
  void readStructBegin(std::string&) { descend(); }
  void readStructEnd() noexcept { ascend(); }
  void readFieldBegin(std::string& name, protocol::FieldTypeCode& type, std::int16_t& id);
  void readFieldEnd() noexcept {}
  void readMapBegin(protocol::FieldTypeCode& key, protocol::FieldTypeCode& val, std::uint32_t& size);
  void readMapEnd() noexcept { ascend(); }
  void readListBegin(protocol::FieldTypeCode& elem, std::uint32_t& size);
  void readListEnd() noexcept { ascend(); }
  void readSetBegin(protocol::FieldTypeCode& elem, std::uint32_t& size) { readListBegin(elem, size); }
  void readSetEnd() noexcept { ascend(); }
  void readBool(bool& v);
  void readByte(std::int8_t& v) { v = std::int8_t(in_.read<std::uint8_t>()); }
  void readI16(std::int16_t& v);
  void readI32(std::int32_t& v);
  void readI64(std::int64_t& v);
  void readDouble(double& v);
  void readFloat(float& v);
  void readString(std::string& s);
  void readBinary(std::string& s) { readString(s); }
  void readBinary(drosk::IoChunk& out);

  // With a nonzero size a run of values can be measured without reading it: 1000 I64 elements take
  // 8000 bytes. Integers count as fixed here but not in CompactWireReader, where they are varints.
  static constexpr std::uint32_t fixedSize(protocol::FieldTypeCode t) noexcept {
    using protocol::FieldTypeCode;
    switch (t) {
      case FieldTypeCode::Bool:
      case FieldTypeCode::Byte: return 1;
      case FieldTypeCode::I16: return 2;
      case FieldTypeCode::I32:
      case FieldTypeCode::Float: return 4;
      case FieldTypeCode::I64:
      case FieldTypeCode::Double: return 8;
      // Zero means no fixed size, not an empty value. Strings, structs and containers land here,
      // but so do Stop and unknown codes, so zero does not show that a type is valid.
      default: return 0;
    }
  }
  bool skipScalar(protocol::FieldTypeCode type);
  // The fewest bytes one string takes (a 4-byte length): bounds a peer's count.
  static constexpr std::size_t kMinStringSize = 4;
  // Skips one value (see tarn::skip).
  void skip(protocol::FieldTypeCode type, std::uint32_t depth = 0) { tarn::skip(*this, type, depth); }

  // One field header as held by a field loop. It starts out as Stop with id 0, so fieldType means
  // nothing until a header has been read into it.
  struct StructReadState {
    std::int16_t fieldId = 0;
    protocol::FieldTypeCode fieldType = protocol::FieldTypeCode::Stop;
    void readFieldBeginNoInline(BinaryWireReader& in);
  };

 private:
  std::int32_t readLength();

  std::int32_t stringLimit_;
  std::int32_t containerLimit_;
  // The default leaves the total effectively unbounded until setEntryBudget is called.
  std::uint64_t entryBudget_ = UINT64_MAX;
  // A running total over the reader's whole life. It is 64 bits wide because container counts are
  // 32-bit and many of them are summed: two of 3000000000 would already wrap a 32-bit total.
  std::uint64_t entriesRead_ = 0;
  ExternalBufferSharing sharing_;
  bool strictRead_ = true;
  drosk::io::Cursor in_;
};

}  // namespace tarn
