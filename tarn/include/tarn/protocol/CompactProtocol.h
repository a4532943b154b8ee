// The Compact protocol: field ids as deltas, zigzag varints, bools carried
// in field headers and short container sizes folded into type bytes. It is
// the encoding of every payload exchanged with the on-device service.
//
// The writer appends to an IoChunkQueue through a QueueAppender set with
// setOutput(); the bytes are committed when the writer is destroyed. The
// reader reads a chain through a cursor set with setInput(); the bytes it
// consumed are cursor().getCurrentPosition().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <drosk/SmallVector.h>
#include <drosk/io/Cursor.h>
#include <drosk/io/IoChunk.h>
#include <drosk/io/IoChunkQueue.h>

#include <tarn/protocol/Protocol.h>

namespace tarn {

namespace util::detail {
// Varints onto an appender; callers write values up to 127 themselves.
// Each returns the byte count.
std::uint32_t writeVarintSlow(drosk::io::QueueAppender& out, std::uint32_t v);
std::uint32_t writeVarintSlow(drosk::io::QueueAppender& out, std::int32_t v);
std::uint32_t writeVarintSlow(drosk::io::QueueAppender& out, std::uint64_t v);
// Byte-at-a-time varints across buffer boundaries; a fifth (tenth) byte with
// its top bit set throws "invalid varint read".
std::uint32_t readVarint32Slow(drosk::io::Cursor& in);
std::uint64_t readVarint64Slow(drosk::io::Cursor& in);

constexpr std::uint32_t zigzag32(std::int32_t n) noexcept {
  return (std::uint32_t(n) << 1) ^ std::uint32_t(n >> 31);
}
constexpr std::uint64_t zigzag64(std::int64_t n) noexcept {
  return (std::uint64_t(n) << 1) ^ std::uint64_t(n >> 63);
}
constexpr std::int32_t unzigzag32(std::uint32_t u) noexcept { return std::int32_t((u >> 1) ^ (0u - (u & 1))); }
constexpr std::int64_t unzigzag64(std::uint64_t u) noexcept {
  return std::int64_t((u >> 1) ^ (std::uint64_t{0} - (u & 1)));
}
}  // namespace util::detail

namespace detail::compact {
// The 4-bit code for a wire type. Types the protocol cannot carry (void,
// u64, utf8, utf16, stream, unassigned codes) throw the not-implemented
// protocol error rather than writing a code that reads back as a stop.
std::uint8_t codeOf(protocol::FieldTypeCode type);
// The wire type of a 4-bit code; 14 and 15 throw "don't know what type: ".
protocol::FieldTypeCode typeOf(std::uint8_t code);
}  // namespace detail::compact

class CompactWireWriter : public detail::ProtocolBase {
 public:
  explicit CompactWireWriter(ExternalBufferSharing sharing = ExternalBufferSharing::COPY) noexcept
      : out_(nullptr, 0), sharing_(sharing) {}
  CompactWireWriter(const CompactWireWriter&) = delete;
  CompactWireWriter& operator=(const CompactWireWriter&) = delete;

  // Points the writer at the tail of `queue`, growing it by `growth` bytes.
  void setOutput(drosk::IoChunkQueue* queue, std::size_t growth = 16320) { out_.reset(queue, growth, SIZE_MAX); }

  std::uint32_t writeMessageBegin(std::string_view name, MessageType kind, std::int32_t seqid);
  std::uint32_t writeMessageEnd() noexcept { return 0; }
  std::uint32_t writeStructBegin(const char* name);
  std::uint32_t writeStructEnd();
  std::uint32_t writeFieldBegin(const char* name, protocol::FieldTypeCode type, std::int16_t id);
  std::uint32_t writeFieldEnd() noexcept { return 0; }
  std::uint32_t writeFieldStop();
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
  std::uint32_t writeSetBegin(protocol::FieldTypeCode elem, std::uint32_t size) { return writeListBegin(elem, size); }
  std::uint32_t writeSetEnd() noexcept {
    ascend();
    return 0;
  }
  std::uint32_t writeBool(bool value);
  std::uint32_t writeByte(std::int8_t v);
  std::uint32_t writeI16(std::int16_t v) { return writeVarint32(util::detail::zigzag32(v)); }
  std::uint32_t writeI32(std::int32_t v) { return writeVarint32(util::detail::zigzag32(v)); }
  std::uint32_t writeI64(std::int64_t v) { return writeVarint64(util::detail::zigzag64(v)); }
  std::uint32_t writeDouble(double v);
  std::uint32_t writeFloat(float v);
  std::uint32_t writeString(std::string_view s) { return writeBinary(s); }
  std::uint32_t writeBinary(std::string_view s);
  // A chain is appended without copying unless sharing is COPY and some
  // buffer of it is externally owned.
  std::uint32_t writeBinary(const drosk::IoChunk& chain);

  // Size estimates: upper bounds of what the matching write produces.
  static constexpr std::uint32_t serializedFieldSize() noexcept { return 4; }
  static constexpr std::uint32_t serializedSizeStop() noexcept { return 1; }
  static constexpr std::uint32_t serializedSizeBool() noexcept { return 1; }
  static constexpr std::uint32_t serializedSizeByte() noexcept { return 1; }
  static constexpr std::uint32_t serializedSizeI16() noexcept { return 3; }
  static constexpr std::uint32_t serializedSizeI32() noexcept { return 5; }
  static constexpr std::uint32_t serializedSizeI64() noexcept { return 10; }
  static constexpr std::uint32_t serializedSizeFloat() noexcept { return 4; }
  static constexpr std::uint32_t serializedSizeDouble() noexcept { return 8; }
  static constexpr std::uint32_t serializedSizeListBegin() noexcept { return 6; }
  static constexpr std::uint32_t serializedSizeMapBegin() noexcept { return 7; }
  static std::uint32_t serializedSizeString(std::string_view s) noexcept { return std::uint32_t(5 + s.size()); }
  static std::uint32_t serializedSizeBinary(const drosk::IoChunk& chain);
  static std::uint32_t serializedSizeZCBinary(const drosk::IoChunk& chain) noexcept;

 private:
  std::uint32_t writeFieldBeginInternal(protocol::FieldTypeCode type, std::int16_t id, int overrideCode,
                                        std::int16_t previousId);
  std::uint32_t writeVarint32(std::uint32_t v);
  std::uint32_t writeVarint64(std::uint64_t v);
  std::uint32_t writeByteRaw(std::uint8_t b) {
    out_.write<std::uint8_t>(b);
    return 1;
  }

  drosk::io::QueueAppender out_;
  ExternalBufferSharing sharing_;
  const char* pendingBoolName_ = nullptr;
  protocol::FieldTypeCode pendingBoolType_ = protocol::FieldTypeCode::Bool;
  std::int16_t pendingBoolId_ = 0;
  drosk::small_vector<std::int16_t, 10> lastFieldIds_;
  std::int16_t lastFieldId_ = -1;
};

class CompactWireReader : public detail::ProtocolBase {
 public:
  explicit CompactWireReader(ExternalBufferSharing sharing = ExternalBufferSharing::COPY) noexcept;
  CompactWireReader(const CompactWireReader&) = delete;
  CompactWireReader& operator=(const CompactWireReader&) = delete;

  void setInput(const drosk::IoChunk* chain) noexcept { in_ = drosk::io::Cursor(chain); }
  void setInput(const drosk::io::Cursor& cursor) noexcept { in_ = cursor; }
  // Bounds the entries of all the containers this reader reads together
  // (map entries, list and set elements), on top of the per-container
  // limit: a record of many tiny entries costs far more held than read.
  // Passing it throws the size-limit RpcProtocolError (the entries so far
  // against the budget).
  void setEntryBudget(std::uint64_t entries) noexcept { entryBudget_ = entries; }
  drosk::io::Cursor& cursor() noexcept { return in_; }

  void readMessageBegin(std::string& name, MessageType& kind, std::int32_t& seqid);
  void readMessageEnd() noexcept {}
  void readStructBegin(std::string& name);
  void readStructEnd();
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
  void readI16(std::int16_t& v) { v = std::int16_t(util::detail::unzigzag32(readVarint32())); }
  void readI32(std::int32_t& v) { v = util::detail::unzigzag32(readVarint32()); }
  void readI64(std::int64_t& v) { v = util::detail::unzigzag64(readVarint64()); }
  void readDouble(double& v);
  void readFloat(float& v);
  void readStringSize(std::int32_t& size);
  void readString(std::string& s);
  void readBinary(std::string& s) { readString(s); }
  void readBinary(drosk::IoChunk& out);

  // For skip: the fixed encoded size of a type (0 when it varies), and the
  // skipping of one scalar (false for a type that cannot be skipped).
  static constexpr std::uint32_t fixedSize(protocol::FieldTypeCode t) noexcept {
    using protocol::FieldTypeCode;
    switch (t) {
      case FieldTypeCode::Bool:
      case FieldTypeCode::Byte: return 1;
      case FieldTypeCode::Double: return 8;
      case FieldTypeCode::Float: return 4;
      default: return 0;
    }
  }
  bool skipScalar(protocol::FieldTypeCode type);
  // The fewest bytes one string takes (a varint length): bounds a peer's count.
  static constexpr std::size_t kMinStringSize = 1;

  // The per-struct state of generated readers' fast field loop.
  struct StructReadState {
    std::int16_t fieldId = 0;
    protocol::FieldTypeCode fieldType = protocol::FieldTypeCode::Stop;
    void readFieldBeginNoInline(CompactWireReader& in) { in.readFieldBeginWithState(*this); }
  };
  // Reads a field header (crossing buffers) with the state's id as the
  // previous id; the reader's own last id and stack are left alone.
  void readFieldBeginWithState(StructReadState& state);
  // As above, from a header byte known to be in the current buffer.
  void readFieldBeginWithStateMediumSlow(StructReadState& state, std::int16_t previousId);

  std::uint32_t readVarint32();
  std::uint64_t readVarint64();

 private:
  void fillStateFromHeader(StructReadState& state, std::uint8_t byte, std::int16_t previousId);
  void checkContainerSize(std::int32_t size);

  drosk::io::Cursor in_;
  std::int32_t stringLimit_;
  std::int32_t containerLimit_;
  std::uint64_t entryBudget_ = UINT64_MAX;
  std::uint64_t entriesRead_ = 0;
  ExternalBufferSharing sharing_;
  drosk::small_vector<std::int16_t, 10> lastFieldIds_;
  std::int16_t lastFieldId_ = -1;
  bool boolPending_ = false;
  bool boolValue_ = false;
};

}  // namespace tarn
