/*
 * Writes and reads a compact layout in which lengths are varints and field headers hold the
 * distance from the previous field id. Both sides keep lastFieldId_ and a stack of saved ids, so
 * struct begin and end calls have to be paired. A bool field has no byte of its own: the writer
 * holds the header back until writeBool supplies the value, and the reader keeps the value from
 * the header until readBool asks for it. Container sizes from the input are checked against a
 * limit and a running entry budget before they are returned.
 */
#include <tarn/protocol/CompactProtocol.h>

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

namespace util::detail {

namespace {
// Emits seven bits at a time, lowest first, with the top bit set while more follow: 300 gives AC
// 02. U must be unsigned, as a negative value would leave the loop at once, and p needs room for
// the longest encoding.
template <class U>
std::uint32_t encodeVarint(std::uint8_t* p, U v) noexcept {
  std::uint32_t n = 0;
  while (v >= 0x80) {
    p[n++] = std::uint8_t(v | 0x80);
    v >>= 7;
  }
  p[n++] = std::uint8_t(v);
  return n;
}
}  // namespace

std::uint32_t writeVarintSlow(drosk::io::QueueAppender& out, std::uint32_t v) {
  // Five groups of seven bits cover 32 bits, so encodeVarint writes at most five bytes here.
  out.ensure(5);
  const std::uint32_t n = encodeVarint(out.writableData(), v);
  out.append(n);
  return n;
}
// Goes through the unsigned type, so -1 becomes FF FF FF FF 0F.
std::uint32_t writeVarintSlow(drosk::io::QueueAppender& out, std::int32_t v) {
  return writeVarintSlow(out, std::uint32_t(v));
}
std::uint32_t writeVarintSlow(drosk::io::QueueAppender& out, std::uint64_t v) {
  // Ten bytes are needed because nine groups of seven hold just 63 bits.
  out.ensure(10);
  const std::uint32_t n = encodeVarint(out.writableData(), v);
  out.append(n);
  return n;
}

// Takes one byte at a time through the cursor, for varints that start too close to the end of the
// directly readable bytes. A fifth byte that still has its top bit set is an error, as no 32-bit
// value needs a sixth.
std::uint32_t readVarint32Slow(drosk::io::Cursor& in) {
  std::uint32_t v = 0;
  for (int i = 0; i < 5; ++i) {
    const std::uint8_t b = tarn::detail::readRaw<std::uint8_t>(in);
    v |= std::uint32_t(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return v;
  }
  throwInvalidVarint();
}
std::uint64_t readVarint64Slow(drosk::io::Cursor& in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    const std::uint8_t b = tarn::detail::readRaw<std::uint8_t>(in);
    v |= std::uint64_t(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return v;
  }
  throwInvalidVarint();
}

}  // namespace util::detail

namespace detail::compact {

// Code 2 is missing because a bool has two codes: 1 stands for the type and for true, 2 for false.
// Types without a code throw.
std::uint8_t codeOf(FieldTypeCode type) {
  switch (type) {
    case FieldTypeCode::Stop: return 0;
    case FieldTypeCode::Bool: return 1;
    case FieldTypeCode::Byte: return 3;
    case FieldTypeCode::I16: return 4;
    case FieldTypeCode::I32: return 5;
    case FieldTypeCode::I64: return 6;
    case FieldTypeCode::Double: return 7;
    case FieldTypeCode::String: return 8;
    case FieldTypeCode::List: return 9;
    case FieldTypeCode::Set: return 10;
    case FieldTypeCode::Map: return 11;
    case FieldTypeCode::Struct: return 12;
    case FieldTypeCode::Float: return 13;
    default:
      throw RpcProtocolError(RpcProtocolError::NOT_IMPLEMENTED,
                             fmt::format("type {} has no compact encoding", unsigned(type)));
  }
}

// Inverse of codeOf, except that 1 and 2 both give Bool. Codes 14 and 15 fit in four bits but have
// no type, so they are rejected before the table is indexed.
FieldTypeCode typeOf(std::uint8_t code) {
  static constexpr FieldTypeCode kTypes[14] = {
      FieldTypeCode::Stop,   FieldTypeCode::Bool, FieldTypeCode::Bool, FieldTypeCode::Byte, FieldTypeCode::I16,
      FieldTypeCode::I32,    FieldTypeCode::I64,  FieldTypeCode::Double, FieldTypeCode::String,
      FieldTypeCode::List,   FieldTypeCode::Set,  FieldTypeCode::Map,  FieldTypeCode::Struct, FieldTypeCode::Float,
  };
  if (code > 13) throw RpcProtocolError(RpcProtocolError::UNKNOWN, fmt::format("don't know what type: {}", code));
  return kTypes[code];
}

}  // namespace detail::compact

namespace {

// Returns the stored byte of the bool, which writeBool needs in order to detect a value other than
// 0 and 1.
std::uint8_t boolByte(bool v) noexcept {
  std::uint8_t b;
  std::memcpy(&b, &v, 1);
  return b;
}

}  // namespace

// ---- writer -----------------------------------------------------------

std::uint32_t CompactWireWriter::writeVarint32(std::uint32_t v) {
  // A value below 0x80 is its own varint, so it can go out as a plain byte.
  if (v < 0x80) return writeByteRaw(std::uint8_t(v));
  return util::detail::writeVarintSlow(out_, v);
}
std::uint32_t CompactWireWriter::writeVarint64(std::uint64_t v) {
  if (v < 0x80) return writeByteRaw(std::uint8_t(v));
  return util::detail::writeVarintSlow(out_, v);
}

std::uint32_t CompactWireWriter::writeMessageBegin(std::string_view name, MessageType kind, std::int32_t seqid) {
  detail::checkWriteLength(name.size());
  std::uint32_t n = writeByteRaw(0x82);
  // The kind takes the upper three bits and the version, 2, the lower five: kind 1 gives 0x22. A
  // kind above 7 would lose its upper bits in the cast.
  n += writeByteRaw(std::uint8_t((std::uint32_t(kind) << 5) | 2));
  // The sequence number comes before the name here, and as a plain varint, so a negative one takes
  // five bytes.
  n += writeVarint32(std::uint32_t(seqid));
  n += writeBinary(name);
  return n;
}

std::uint32_t CompactWireWriter::writeStructBegin(const char*) {
  descend();
  // Field ids in the nested struct are measured from 0 again, so the outer position is put aside
  // until writeStructEnd.
  lastFieldIds_.push_back(lastFieldId_);
  lastFieldId_ = 0;
  return 0;
}

std::uint32_t CompactWireWriter::writeStructEnd() {
  if (!lastFieldIds_.empty()) {
    lastFieldId_ = lastFieldIds_.back();
    lastFieldIds_.pop_back();
  }
  ascend();
  return 0;
}

std::uint32_t CompactWireWriter::writeFieldBegin(const char* name, FieldTypeCode type, std::int16_t id) {
  // The header of a bool field also encodes its value, so nothing is written yet and 0 is
  // returned; writeBool emits the header. The pending name doubles as the flag, which is why a
  // null name becomes an empty string.
  if (type == FieldTypeCode::Bool) {
    pendingBoolName_ = name ? name : "";
    pendingBoolType_ = type;
    pendingBoolId_ = id;
    return 0;
  }
  return writeFieldBeginInternal(type, id, -1, lastFieldId_);
}

std::uint32_t CompactWireWriter::writeFieldBeginInternal(FieldTypeCode type, std::int16_t id, int overrideCode,
                                                         std::int16_t previousId) {
  // overrideCode is negative except for bools, where it is the 1 or 2 that carries the value.
  const std::uint8_t code = overrideCode >= 0 ? std::uint8_t(overrideCode) : detail::compact::codeOf(type);
  // codeOf accepts Stop as 0, so it has to be refused here: such a header would read back as the
  // end of the struct.
  if (type == FieldTypeCode::Stop) {
    throw RpcProtocolError(RpcProtocolError::NOT_IMPLEMENTED, "a field cannot have the stop type");
  }
  std::uint32_t n;
  // Computed in 32 bits because the difference of two 16-bit ids can overflow 16.
  const std::int32_t delta = std::int32_t(id) - std::int32_t(previousId);
  // A step of 1 to 15 shares the byte with the type: I32 field 4 after field 1 is 0x35. Larger
  // steps, repeated ids and ids that go down leave the upper four bits zero, which tells the
  // reader that the full id follows.
  if (delta > 0 && delta <= 15) {
    n = writeByteRaw(std::uint8_t((delta << 4) | code));
  } else {
    n = writeByteRaw(code);
    n += writeI32(id);
  }
  lastFieldId_ = id;
  return n;
}

std::uint32_t CompactWireWriter::writeFieldStop() { return writeByteRaw(0); }

std::uint32_t CompactWireWriter::writeMapBegin(FieldTypeCode key, FieldTypeCode val, std::uint32_t size) {
  // The codes are looked up first, so that an unsupported type throws before the depth or the
  // output changes.
  const std::uint8_t k = detail::compact::codeOf(key), v = detail::compact::codeOf(val);
  descend();
  // An empty map is a single zero byte and loses its types; readMapBegin reports Stop for both.
  if (size == 0) return writeByteRaw(0);
  // The size comes first, then both types in one byte: two entries from I32 to String give 02 58.
  std::uint32_t n = writeVarint32(size);
  return n + writeByteRaw(std::uint8_t((k << 4) | v));
}

std::uint32_t CompactWireWriter::writeListBegin(FieldTypeCode elem, std::uint32_t size) {
  const std::uint8_t code = detail::compact::codeOf(elem);
  descend();
  // Sizes up to 14 share the byte with the element type, and 15 in the upper bits announces a
  // varint. Three I32 elements give 35, twenty strings give F8 14.
  if (size <= 14) return writeByteRaw(std::uint8_t((size << 4) | code));
  std::uint32_t n = writeByteRaw(std::uint8_t(0xf0 | code));
  return n + writeVarint32(size);
}

std::uint32_t CompactWireWriter::writeBool(bool value) {
  const std::uint8_t b = boolByte(value);
  if (b > 1) [[unlikely]] detail::corruptBool();
  // A pending field takes the value into its header: true in field 3 after field 1 is 0x21, false
  // is 0x22. The flag is then cleared, or the next bool would be written as a field too. With no
  // field pending, as for list elements, the value is a byte of its own, again 1 or 2.
  if (pendingBoolName_) {
    const std::uint32_t n = writeFieldBeginInternal(pendingBoolType_, pendingBoolId_, b ? 1 : 2, lastFieldId_);
    pendingBoolName_ = nullptr;
    return n;
  }
  return writeByteRaw(b ? 1 : 2);
}

std::uint32_t CompactWireWriter::writeByte(std::int8_t v) { return writeByteRaw(std::uint8_t(v)); }

std::uint32_t CompactWireWriter::writeDouble(double v) {
  out_.write<std::uint64_t>(detail::bigEndian(std::bit_cast<std::uint64_t>(v)));
  return 8;
}
std::uint32_t CompactWireWriter::writeFloat(float v) {
  out_.write<std::uint32_t>(detail::bigEndian(std::bit_cast<std::uint32_t>(v)));
  return 4;
}

std::uint32_t CompactWireWriter::writeBinary(std::string_view s) {
  detail::checkWriteLength(s.size());
  const std::uint32_t n = writeVarint32(std::uint32_t(s.size()));
  out_.push(s.data(), s.size());
  return n + std::uint32_t(s.size());
}

std::uint32_t CompactWireWriter::writeBinary(const drosk::IoChunk& chain) {
  const std::size_t len = chain.computeChainDataLength();
  detail::checkWriteLength(len);
  const std::uint32_t n = writeVarint32(std::uint32_t(len));
  detail::appendBinary(out_, chain, len, sharing_);
  return n + std::uint32_t(len);
}

// Assumes the longest length prefix, five bytes, so the result is an upper bound: a 10-byte chain
// counts 15 while writeBinary reports 11. The limit keeps 5 + len within 32 bits.
std::uint32_t CompactWireWriter::serializedSizeBinary(const drosk::IoChunk& chain) {
  const std::size_t len = chain.computeChainDataLength();
  if (len > 4294967290u) RpcProtocolError::throwExceededSizeLimit(len, 4294967290u);
  return std::uint32_t(5 + len);
}
std::uint32_t CompactWireWriter::serializedSizeZCBinary(const drosk::IoChunk& chain) noexcept {
  const std::size_t len = chain.computeChainDataLength();
  // A chain above 4096 bytes counts as its prefix alone, so 4096 bytes give 4101 and 4097 give 5.
  return len <= 4096 ? std::uint32_t(5 + len) : 5;
}

// ---- reader -----------------------------------------------------------

CompactWireReader::CompactWireReader(ExternalBufferSharing sharing) noexcept
    : in_(&detail::noInput()),
      stringLimit_(flags::tarn_protocol_reader_string_limit().get()),
      containerLimit_(flags::tarn_protocol_reader_container_limit().get()),
      sharing_(sharing) {}

std::uint32_t CompactWireReader::readVarint32() {
  // With five bytes at hand the loop can index them without testing for the end, since a 32-bit
  // varint is no longer than that. The cursor moves once the last byte is found, by exactly the
  // bytes used. A shorter remainder goes to the bytewise version.
  if (in_.length() >= 5) [[likely]] {
    const std::uint8_t* p = in_.data();
    std::uint32_t v = 0;
    for (int i = 0; i < 5; ++i) {
      v |= std::uint32_t(p[i] & 0x7f) << (7 * i);
      if (!(p[i] & 0x80)) {
        in_.skip(std::size_t(i) + 1);
        return v;
      }
    }
    util::detail::throwInvalidVarint();
  }
  return util::detail::readVarint32Slow(in_);
}

std::uint64_t CompactWireReader::readVarint64() {
  // The same scheme with ten bytes, the longest 64-bit varint.
  if (in_.length() >= 10) [[likely]] {
    const std::uint8_t* p = in_.data();
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      v |= std::uint64_t(p[i] & 0x7f) << (7 * i);
      if (!(p[i] & 0x80)) {
        in_.skip(std::size_t(i) + 1);
        return v;
      }
    }
    util::detail::throwInvalidVarint();
  }
  return util::detail::readVarint64Slow(in_);
}

void CompactWireReader::readMessageBegin(std::string& name, MessageType& kind, std::int32_t& seqid) {
  const std::uint8_t id = tarn::detail::readRaw<std::uint8_t>(in_);
  if (id != 0x82) throw RpcProtocolError(RpcProtocolError::BAD_VERSION, "Bad protocol identifier");
  const std::uint8_t vk = tarn::detail::readRaw<std::uint8_t>(in_);
  // Undoes the packing of writeMessageBegin: 0x22 passes the version test and gives kind 1.
  if ((vk & 0x1f) != 2) throw RpcProtocolError(RpcProtocolError::BAD_VERSION, "Bad protocol version");
  kind = MessageType(vk >> 5);
  seqid = std::int32_t(readVarint32());
  readString(name);
}

void CompactWireReader::readStructBegin(std::string&) {
  descend();
  // Deltas in the nested struct count from 0 again; readStructEnd brings the outer id back, so
  // that the next outer delta is added to the right base.
  lastFieldIds_.push_back(lastFieldId_);
  lastFieldId_ = 0;
}

void CompactWireReader::readStructEnd() {
  if (!lastFieldIds_.empty()) {
    lastFieldId_ = lastFieldIds_.back();
    lastFieldIds_.pop_back();
  }
  ascend();
}

void CompactWireReader::readFieldBegin(std::string&, FieldTypeCode& type, std::int16_t& id) {
  const std::uint8_t b = tarn::detail::readRaw<std::uint8_t>(in_);
  const std::uint8_t code = b & 0x0f;
  if (code == 0) {
    type = FieldTypeCode::Stop;
    id = 0;
    return;
  }
  const std::uint8_t delta = b >> 4;
  // A zero delta means that the id itself follows as a zigzag varint, in which small negative ids
  // stay short: the byte 1 stands for -1.
  id = delta ? std::int16_t(lastFieldId_ + delta) : std::int16_t(util::detail::unzigzag32(readVarint32()));
  type = detail::compact::typeOf(code);
  // The code already gave the value, so it is kept for the next readBool, which would otherwise
  // take a byte of the following field.
  if (type == FieldTypeCode::Bool) {
    boolPending_ = true;
    boolValue_ = code == 1;
  }
  lastFieldId_ = id;
}

// Works like readFieldBegin but adds deltas to previousId and leaves lastFieldId_ alone, so the
// running id lives in the state. A zero byte ends the struct and leaves state.fieldId as it was.
void CompactWireReader::fillStateFromHeader(StructReadState& state, std::uint8_t b, std::int16_t previousId) {
  const std::uint8_t code = b & 0x0f;
  if (b == 0) {
    state.fieldType = FieldTypeCode::Stop;
    return;
  }
  const std::uint8_t delta = b >> 4;
  state.fieldId =
      delta ? std::int16_t(previousId + delta) : std::int16_t(util::detail::unzigzag32(readVarint32()));
  if (code == 0) {
    state.fieldType = FieldTypeCode::Stop;
    return;
  }
  state.fieldType = detail::compact::typeOf(code);
  if (state.fieldType == FieldTypeCode::Bool) {
    boolPending_ = true;
    boolValue_ = code == 1;
  }
}

// The previous id is the one still in the state; it is passed by value, so overwriting
// state.fieldId does not disturb it.
void CompactWireReader::readFieldBeginWithState(StructReadState& state) {
  fillStateFromHeader(state, tarn::detail::readRaw<std::uint8_t>(in_), state.fieldId);
}

// The previous id is an argument here, so state.fieldId does not have to hold it.
void CompactWireReader::readFieldBeginWithStateMediumSlow(StructReadState& state, std::int16_t previousId) {
  if (in_.length() == 0) throw std::out_of_range("underflow");
  const std::uint8_t b = *in_.data();
  in_.skip(1);
  fillStateFromHeader(state, b, previousId);
}

// Callers rule out negative sizes first, as the 64-bit cast would turn one into a huge count. A
// containerLimit_ of zero turns the first check off. The second compares with what is left of the
// budget, which avoids a sum that could wrap, and the size is charged just after both checks pass.
void CompactWireReader::checkContainerSize(std::int32_t size) {
  if (containerLimit_ != 0 && size > containerLimit_)
    RpcProtocolError::throwExceededSizeLimit(std::uint32_t(size), std::uint32_t(containerLimit_));
  if (std::uint64_t(size) > entryBudget_ - entriesRead_)
    RpcProtocolError::throwExceededSizeLimit(entriesRead_ + std::uint64_t(size), entryBudget_);
  entriesRead_ += std::uint64_t(size);
}

void CompactWireReader::readMapBegin(FieldTypeCode& key, FieldTypeCode& val, std::uint32_t& size) {
  descend();
  const std::int32_t n = std::int32_t(readVarint32());
  // No type byte follows an empty map, so returning here leaves the first byte of the next value
  // unread.
  if (n == 0) {
    key = val = FieldTypeCode::Stop;
    checkContainerSize(0);
    size = 0;
    return;
  }
  const std::uint8_t kv = tarn::detail::readRaw<std::uint8_t>(in_);
  if (n < 0) RpcProtocolError::throwNegativeSize();
  checkContainerSize(n);
  key = detail::compact::typeOf(kv >> 4);
  val = detail::compact::typeOf(kv & 0x0f);
  size = std::uint32_t(n);
}

void CompactWireReader::readListBegin(FieldTypeCode& elem, std::uint32_t& size) {
  descend();
  const std::uint8_t h = tarn::detail::readRaw<std::uint8_t>(in_);
  std::int32_t n = h >> 4;
  // 15 marks a size stored as a varint, which may come out negative; 0 to 14 are the size itself
  // and cannot.
  if (n == 15) {
    n = std::int32_t(readVarint32());
    if (n < 0) RpcProtocolError::throwNegativeSize();
  }
  checkContainerSize(n);
  elem = detail::compact::typeOf(h & 0x0f);
  size = std::uint32_t(n);
}

void CompactWireReader::readBool(bool& v) {
  // The value of a field came with its header and consumes no input here; the flag is cleared so
  // that it serves one call. A list element has a byte of its own.
  if (boolPending_) {
    boolPending_ = false;
    v = boolValue_;
    return;
  }
  v = tarn::detail::readRaw<std::uint8_t>(in_) == 1;
}

void CompactWireReader::readDouble(double& v) {
  v = std::bit_cast<double>(detail::bigEndian(tarn::detail::readRaw<std::uint64_t>(in_)));
}
void CompactWireReader::readFloat(float& v) {
  v = std::bit_cast<float>(detail::bigEndian(tarn::detail::readRaw<std::uint32_t>(in_)));
}

// A size of 2147483648 or more turns negative in the cast and is refused. A stringLimit_ of zero
// or less disables the limit check.
void CompactWireReader::readStringSize(std::int32_t& size) {
  const std::int32_t n = std::int32_t(readVarint32());
  if (n < 0) RpcProtocolError::throwNegativeSize();
  if (stringLimit_ > 0 && n > stringLimit_)
    RpcProtocolError::throwExceededSizeLimit(std::uint32_t(n), std::uint32_t(stringLimit_));
  size = n;
}

void CompactWireReader::readString(std::string& s) {
  std::int32_t n;
  readStringSize(n);
  detail::readStringBody(s, in_, std::uint32_t(n));
}

void CompactWireReader::readBinary(drosk::IoChunk& out) {
  std::int32_t n;
  readStringSize(n);
  detail::cloneBinary(in_, out, std::size_t(n), sharing_);
}

bool CompactWireReader::skipScalar(FieldTypeCode type) {
  switch (type) {
    // Has to go through readBool: for a field it clears boolPending_ without consuming input, and
    // a value left pending would be returned by the next readBool.
    case FieldTypeCode::Bool: {
      bool v;
      readBool(v);
      return true;
    }
    case FieldTypeCode::Byte: in_.skip(1); return true;
    case FieldTypeCode::Double: in_.skip(8); return true;
    case FieldTypeCode::Float: in_.skip(4); return true;
    case FieldTypeCode::I16:
    // A varint does not announce its length, so it is decoded and dropped to find its end.
    case FieldTypeCode::I32: readVarint32(); return true;
    case FieldTypeCode::U64:
    case FieldTypeCode::I64: readVarint64(); return true;
    case FieldTypeCode::String:
    case FieldTypeCode::Utf8:
    case FieldTypeCode::Utf16: {
      std::int32_t n;
      readStringSize(n);
      detail::requireAvailable(in_, std::uint32_t(n));
      in_.skip(std::uint32_t(n));
      return true;
    }
    default: return false;
  }
}

}  // namespace tarn
