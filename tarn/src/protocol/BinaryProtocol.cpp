/*
 * Writes and reads values in a fixed-width big-endian layout, with lengths and container sizes as
 * four-byte signed integers ahead of their contents. The writing methods append to out_ and return
 * the number of bytes they produced, so that callers can sum them. The reading methods take values
 * off in_ in the same order and check a declared string or container size before handing it on.
 * Floating-point values travel as the integer with the same bits.
 */
#include <tarn/protocol/BinaryProtocol.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "protocol/Endian.h"
#include "protocol/WireCommon.h"

namespace tarn {

using protocol::FieldTypeCode;
using protocol::RpcProtocolError;

namespace {

// Swapping is its own inverse, so bigEndian, which the writer uses to produce wire order, also
// turns wire order back into native order.
template <class U>
U readBE(drosk::io::Cursor& in) {
  return detail::bigEndian(detail::readRaw<U>(in));
}

}  // namespace

// ---- writer -----------------------------------------------------------

std::uint32_t BinaryWireWriter::writeMessageBegin(std::string_view name, MessageType kind, std::int32_t seqid) {
  // writeBinary checks the length as well, but by then the version word would already be in the
  // output.
  detail::checkWriteLength(name.size());
  // The version word has its top bit set, which makes it negative as a signed integer;
  // readMessageBegin uses that to tell it from a bare name length. Kind 1 gives 80 01 00 01, and a
  // four-letter name makes the whole header 4 + 8 + 4 = 16 bytes.
  std::uint32_t n = writeI32(std::int32_t(0x80010000u | std::uint32_t(kind)));
  n += writeBinary(name);
  return n + writeI32(seqid);
}

std::uint32_t BinaryWireWriter::writeFieldBegin(const char*, FieldTypeCode type, std::int16_t id) {
  writeU8(std::uint8_t(type));
  return 1 + writeI16(id);
}

std::uint32_t BinaryWireWriter::writeMapBegin(FieldTypeCode key, FieldTypeCode val, std::uint32_t size) {
  descend();
  writeU8(std::uint8_t(key));
  writeU8(std::uint8_t(val));
  return 2 + writeI32(std::int32_t(size));
}

// The header is five bytes, the element type and a four-byte count, so a list of three ends its
// header with 00 00 00 03.
std::uint32_t BinaryWireWriter::writeListBegin(FieldTypeCode elem, std::uint32_t size) {
  descend();
  writeU8(std::uint8_t(elem));
  return 1 + writeI32(std::int32_t(size));
}

std::uint32_t BinaryWireWriter::writeBool(bool v) {
  std::uint8_t b;
  // Copies the byte behind the bool, because the compiler may assume that a bool holds 0 or 1 and
  // drop a direct test. Another value goes to corruptBool() instead of onto the wire.
  std::memcpy(&b, &v, 1);
  if (b > 1) [[unlikely]] detail::corruptBool();
  return writeU8(b);
}

std::uint32_t BinaryWireWriter::writeI16(std::int16_t v) {
  out_.write<std::uint16_t>(detail::bigEndian(std::uint16_t(v)));
  return 2;
}
std::uint32_t BinaryWireWriter::writeI32(std::int32_t v) {
  out_.write<std::uint32_t>(detail::bigEndian(std::uint32_t(v)));
  return 4;
}
std::uint32_t BinaryWireWriter::writeI64(std::int64_t v) {
  out_.write<std::uint64_t>(detail::bigEndian(std::uint64_t(v)));
  return 8;
}
std::uint32_t BinaryWireWriter::writeDouble(double v) { return writeI64(std::bit_cast<std::int64_t>(v)); }
std::uint32_t BinaryWireWriter::writeFloat(float v) { return writeI32(std::bit_cast<std::int32_t>(v)); }

std::uint32_t BinaryWireWriter::writeBinary(std::string_view s) {
  detail::checkWriteLength(s.size());
  writeI32(std::int32_t(s.size()));
  out_.push(s.data(), s.size());
  return 4 + std::uint32_t(s.size());
}

std::uint32_t BinaryWireWriter::writeBinary(const drosk::IoChunk& chain) {
  // The prefix has to hold the length of the whole chain, so the chain is measured before a byte
  // is written.
  const std::size_t len = chain.computeChainDataLength();
  detail::checkWriteLength(len);
  writeI32(std::int32_t(len));
  detail::appendBinary(out_, chain, len, sharing_);
  return 4 + std::uint32_t(len);
}

std::uint32_t BinaryWireWriter::serializedSizeBinary(const drosk::IoChunk& chain) {
  const std::size_t len = chain.computeChainDataLength();
  // 4294967291 is the largest length that still fits in 32 bits together with its prefix:
  // 4294967291 + 4 = 4294967295.
  if (len > 4294967291u) RpcProtocolError::throwExceededSizeLimit(len, 4294967291u);
  return std::uint32_t(4 + len);
}
std::uint32_t BinaryWireWriter::serializedSizeZCBinary(const drosk::IoChunk& chain) noexcept {
  const std::size_t len = chain.computeChainDataLength();
  // Payloads above 4096 bytes count as their prefix alone: 4096 bytes give 4100, 4097 give 4.
  return len <= 4096 ? std::uint32_t(4 + len) : 4;
}

// ---- reader -----------------------------------------------------------

BinaryWireReader::BinaryWireReader(ExternalBufferSharing sharing) noexcept
    : stringLimit_(flags::tarn_protocol_reader_string_limit().get()),
      containerLimit_(flags::tarn_protocol_reader_container_limit().get()),
      sharing_(sharing),
      in_(&detail::noInput()) {}

// Reads the length of strings, binaries and the name of a versioned message. A length with its top
// bit set turns negative and is refused; a stringLimit_ of zero or less turns the limit check off.
std::int32_t BinaryWireReader::readLength() {
  const std::int32_t n = std::int32_t(readBE<std::uint32_t>(in_));
  if (n < 0) RpcProtocolError::throwNegativeSize();
  if (stringLimit_ > 0 && n > stringLimit_)
    RpcProtocolError::throwExceededSizeLimit(std::uint32_t(n), std::uint32_t(stringLimit_));
  return n;
}

void BinaryWireReader::readMessageBegin(std::string& name, MessageType& kind, std::int32_t& seqid) {
  const std::int32_t word = std::int32_t(readBE<std::uint32_t>(in_));
  // A negative word is a version word: its upper 16 bits must match, its low byte is the kind, and
  // bits 8 to 15 are ignored. 80 01 00 02 therefore reads as kind 2.
  if (word < 0) {
    if ((std::uint32_t(word) & 0xffff0000u) != 0x80010000u)
      throw RpcProtocolError(RpcProtocolError::BAD_VERSION, fmt::format("Unexpected version word; size={}", word));
    kind = MessageType(std::uint32_t(word) & 0xff);
    detail::readStringBody(name, in_, std::uint32_t(readLength()));
    seqid = std::int32_t(readBE<std::uint32_t>(in_));
    return;
  }
  // A word that is not negative is the name length of the form without a version, in which the
  // kind is a single byte after the name. Strict reading refuses that form.
  if (strictRead_)
    throw RpcProtocolError(RpcProtocolError::BAD_VERSION,
                           fmt::format("Missing version word while strict reading is on; size={}", word));
  // The length is already consumed, so readLength cannot be used and its limit check is repeated
  // here.
  if (stringLimit_ > 0 && word > stringLimit_)
    RpcProtocolError::throwExceededSizeLimit(std::uint32_t(word), std::uint32_t(stringLimit_));
  detail::readStringBody(name, in_, std::uint32_t(word));
  kind = MessageType(tarn::detail::readRaw<std::uint8_t>(in_));
  seqid = std::int32_t(readBE<std::uint32_t>(in_));
}

void BinaryWireReader::readFieldBegin(std::string&, FieldTypeCode& type, std::int16_t& id) {
  type = FieldTypeCode(tarn::detail::readRaw<std::uint8_t>(in_));
  // A stop byte has no id after it, so id keeps the value the caller passed in.
  if (type == FieldTypeCode::Stop) return;
  id = std::int16_t(readBE<std::uint16_t>(in_));
}

void BinaryWireReader::StructReadState::readFieldBeginNoInline(BinaryWireReader& in) {
  std::string unused;
  in.readFieldBegin(unused, fieldType, fieldId);
}

void BinaryWireReader::readMapBegin(FieldTypeCode& key, FieldTypeCode& val, std::uint32_t& size) {
  descend();
  key = FieldTypeCode(tarn::detail::readRaw<std::uint8_t>(in_));
  val = FieldTypeCode(tarn::detail::readRaw<std::uint8_t>(in_));
  const std::int32_t n = std::int32_t(readBE<std::uint32_t>(in_));
  if (n < 0) RpcProtocolError::throwNegativeSize();
  if (containerLimit_ != 0 && n > containerLimit_)
    RpcProtocolError::throwExceededSizeLimit(std::uint32_t(n), std::uint32_t(containerLimit_));
  // entriesRead_ adds up the sizes of maps and lists alike. Comparing with the remainder avoids a
  // sum that could wrap, and the total grows after the check, so it stays within entryBudget_.
  // With 10 of 100 used, a map of 91 is refused.
  if (std::uint64_t(n) > entryBudget_ - entriesRead_)
    RpcProtocolError::throwExceededSizeLimit(entriesRead_ + std::uint64_t(n), entryBudget_);
  entriesRead_ += std::uint64_t(n);
  size = std::uint32_t(n);
}

void BinaryWireReader::readListBegin(FieldTypeCode& elem, std::uint32_t& size) {
  descend();
  elem = FieldTypeCode(tarn::detail::readRaw<std::uint8_t>(in_));
  const std::int32_t n = std::int32_t(readBE<std::uint32_t>(in_));
  if (n < 0) RpcProtocolError::throwNegativeSize();
  if (containerLimit_ != 0 && n > containerLimit_)
    RpcProtocolError::throwExceededSizeLimit(std::uint32_t(n), std::uint32_t(containerLimit_));
  // Lists draw on the same budget as maps, so many small containers are bounded together as well
  // as one large one.
  if (std::uint64_t(n) > entryBudget_ - entriesRead_)
    RpcProtocolError::throwExceededSizeLimit(entriesRead_ + std::uint64_t(n), entryBudget_);
  entriesRead_ += std::uint64_t(n);
  size = std::uint32_t(n);
}

void BinaryWireReader::readBool(bool& v) {
  const std::uint8_t b = tarn::detail::readRaw<std::uint8_t>(in_);
  // Bytes above 1 are rejected rather than taken as true.
  if (b > 1) RpcProtocolError::throwBoolValueOutOfRange(b);
  v = b == 1;
}

void BinaryWireReader::readI16(std::int16_t& v) { v = std::int16_t(readBE<std::uint16_t>(in_)); }
void BinaryWireReader::readI32(std::int32_t& v) { v = std::int32_t(readBE<std::uint32_t>(in_)); }
void BinaryWireReader::readI64(std::int64_t& v) { v = std::int64_t(readBE<std::uint64_t>(in_)); }
void BinaryWireReader::readDouble(double& v) { v = std::bit_cast<double>(readBE<std::uint64_t>(in_)); }
void BinaryWireReader::readFloat(float& v) { v = std::bit_cast<float>(readBE<std::uint32_t>(in_)); }

void BinaryWireReader::readString(std::string& s) {
  detail::readStringBody(s, in_, std::uint32_t(readLength()));
}

void BinaryWireReader::readBinary(drosk::IoChunk& out) {
  const std::size_t n = std::size_t(readLength());
  detail::cloneBinary(in_, out, n, sharing_);
}

bool BinaryWireReader::skipScalar(FieldTypeCode type) {
  // A nonzero fixedSize means that the width alone is enough to step over the value, with no need
  // to decode it.
  if (const std::uint32_t n = fixedSize(type)) {
    in_.skip(n);
    return true;
  }
  switch (type) {
    case FieldTypeCode::U64: in_.skip(8); return true;
    case FieldTypeCode::String:
    case FieldTypeCode::Utf8:
    case FieldTypeCode::Utf16: {
      const std::uint32_t n = readBE<std::uint32_t>(in_);
      detail::requireAvailable(in_, n);
      in_.skip(n);
      return true;
    }
    // False means that nothing was consumed and the type is not a scalar this method can step
    // over.
    default: return false;
  }
}

}  // namespace tarn
