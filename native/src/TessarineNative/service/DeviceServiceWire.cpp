#include "TessarineNative/service/DeviceServiceWire.h"

#include <algorithm>
#include <cstring>

#include "drosk/io/Cursor.h"
#include "drosk/io/IoChunkQueue.h"
#include "tarn/async/ClientExceptions.h"
#include "tarn/protocol/BinaryProtocol.h"
#include "tarn/protocol/CompactProtocol.h"
#include "tarn/protocol/Flags.h"
#include "tarn/protocol/Protocol.h"

namespace tessarine {

using tarn::protocol::FieldTypeCode;

bool operator<(const VideoPacket& a, const VideoPacket& b) noexcept {
  if (a.timestampInNanoseconds_ != b.timestampInNanoseconds_) {
    return a.timestampInNanoseconds_ < b.timestampInNanoseconds_;
  }
  const std::size_t n = std::min(a.data_.size(), b.data_.size());
  const int order = n == 0 ? 0 : std::memcmp(a.data_.data(), b.data_.data(), n);
  if (order != 0) return order < 0;
  return a.data_.size() < b.data_.size();
}

template <class Writer>
std::uint32_t VideoPacket::write(Writer& out) const {
  std::uint32_t n = out.writeStructBegin("VideoPacket");
  n += out.writeFieldBegin("timestampInNanoseconds", FieldTypeCode::I64, 1);
  n += out.writeI64(timestampInNanoseconds_);
  n += out.writeFieldEnd();
  n += out.writeFieldBegin("data", FieldTypeCode::String, 2);
  n += out.writeBinary(data_);
  n += out.writeFieldEnd();
  n += out.writeFieldStop();
  n += out.writeStructEnd();
  return n;
}

namespace {

// The string limit the readers apply (0 or less: none).
bool lengthAllowed(std::uint64_t length) {
  const std::int32_t limit = tarn::flags::tarn_protocol_reader_string_limit().get();
  return length <= 0x7FFFFFFF && (limit <= 0 || length <= std::uint64_t(limit));
}

bool readVarint(drosk::io::Cursor& in, std::uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    std::uint8_t byte = 0;
    if (!in.tryRead(byte)) return false;
    value |= std::uint64_t(byte & 0x7F) << shift;
    if (!(byte & 0x80)) return true;
  }
  return false;
}

bool pullData(drosk::io::Cursor& in, std::uint64_t length, std::string& data) {
  if (!lengthAllowed(length) || in.totalLength() < length) return false;
  data.resize(std::size_t(length));
  if (length) in.pull(data.data(), std::size_t(length));
  return true;
}

// The short in-order form: 16 <zigzag ts> 18 <length> <bytes> 00.
bool readCompactFast(drosk::io::Cursor& in, std::int64_t& timestamp, std::string& data) {
  std::uint8_t byte = 0;
  std::uint64_t v = 0;
  if (!in.tryRead(byte) || byte != 0x16 || !readVarint(in, v)) return false;
  timestamp = std::int64_t(v >> 1) ^ -std::int64_t(v & 1);
  if (!in.tryRead(byte) || byte != 0x18 || !readVarint(in, v) || !pullData(in, v, data)) return false;
  return in.tryRead(byte) && byte == 0x00;
}

// 0A 00 01 <8 bytes> 0B 00 02 <4-byte length> <bytes> 00.
bool readBinaryFast(drosk::io::Cursor& in, std::int64_t& timestamp, std::string& data) {
  std::uint8_t header[3];
  if (in.pullAtMost(header, 3) != 3 || header[0] != 0x0A || header[1] != 0 || header[2] != 1) return false;
  std::uint8_t value[8];
  if (in.pullAtMost(value, 8) != 8) return false;
  std::uint64_t t = 0;
  for (std::uint8_t b : value) t = (t << 8) | b;
  timestamp = std::int64_t(t);
  if (in.pullAtMost(header, 3) != 3 || header[0] != 0x0B || header[1] != 0 || header[2] != 2) return false;
  std::uint8_t size[4];
  if (in.pullAtMost(size, 4) != 4) return false;
  const std::uint32_t length = std::uint32_t(size[0]) << 24 | std::uint32_t(size[1]) << 16 |
                               std::uint32_t(size[2]) << 8 | size[3];
  if (!pullData(in, length, data)) return false;
  std::uint8_t stop = 0xFF;
  return in.tryRead(stop) && stop == 0x00;
}

bool readFast(tarn::CompactWireReader& in, std::int64_t& t, std::string& d) {
  drosk::io::Cursor cursor = in.cursor();
  if (!readCompactFast(cursor, t, d)) return false;
  in.cursor() = cursor;
  return true;
}
bool readFast(tarn::BinaryWireReader& in, std::int64_t& t, std::string& d) {
  drosk::io::Cursor cursor = in.cursor();
  if (!readBinaryFast(cursor, t, d)) return false;
  in.cursor() = cursor;
  return true;
}

}  // namespace

template <class Reader>
void VideoPacket::read(Reader& in) {
  // The fast path reads the whole struct, its begin and end included, or
  // nothing.
  std::int64_t timestamp;
  std::string data;
  if (readFast(in, timestamp, data)) {
    timestampInNanoseconds_ = timestamp;
    data_ = std::move(data);
    isset_ = kTimestampSet | kDataSet;
    return;
  }
  readFieldLoop(in);
}

template <class Reader>
void VideoPacket::readFieldLoop(Reader& in) {
  std::string name;
  in.readStructBegin(name);
  for (;;) {
    FieldTypeCode type;
    std::int16_t id;
    in.readFieldBegin(name, type, id);
    if (type == FieldTypeCode::Stop) break;
    if (id == 1 && type == FieldTypeCode::I64) {
      in.readI64(timestampInNanoseconds_);
      isset_ |= kTimestampSet;
    } else if (id == 2 && type == FieldTypeCode::String) {
      in.readBinary(data_);
      isset_ |= kDataSet;
    } else {
      tarn::skip(in, type);
    }
    in.readFieldEnd();
  }
  in.readStructEnd();
}

namespace {

[[noreturn]] void noSuchProtocol() { tarn::detail::ac::throw_app_exn("Could not find Protocol"); }

template <class Fn>
std::unique_ptr<drosk::IoChunk> writeWith(std::uint16_t protocol, std::size_t estimate, Fn&& fn) {
  drosk::IoChunkQueue queue;
  if (protocol == kCompactProtocol) {
    tarn::CompactWireWriter writer;
    writer.setOutput(&queue, std::max<std::size_t>(estimate, 64));
    fn(writer);
  } else if (protocol == kBinaryProtocol) {
    tarn::BinaryWireWriter writer;
    writer.setOutput(&queue, std::max<std::size_t>(estimate, 64));
    fn(writer);
  } else {
    noSuchProtocol();
  }
  auto chain = queue.move();
  return chain ? std::move(chain) : drosk::IoChunk::create(0);
}

template <class Fn>
decltype(auto) readWith(std::uint16_t protocol, const drosk::IoChunk* bytes, Fn&& fn) {
  static const std::unique_ptr<drosk::IoChunk> kEmpty = drosk::IoChunk::create(0);
  const drosk::IoChunk* input = bytes ? bytes : kEmpty.get();
  if (protocol == kCompactProtocol) {
    tarn::CompactWireReader reader;
    reader.setInput(input);
    return fn(reader);
  }
  if (protocol == kBinaryProtocol) {
    tarn::BinaryWireReader reader;
    reader.setInput(input);
    return fn(reader);
  }
  noSuchProtocol();
}

// Reads an element result struct: field 0 of `wanted` type goes to
// readElement, everything else is skipped.
template <class Reader, class ReadElement>
void readElementStruct(Reader& in, FieldTypeCode wanted, ReadElement&& readElement) {
  std::string name;
  in.readStructBegin(name);
  for (;;) {
    FieldTypeCode type;
    std::int16_t id;
    in.readFieldBegin(name, type, id);
    if (type == FieldTypeCode::Stop) break;
    if (id == 0 && type == wanted) {
      readElement(in);
    } else {
      tarn::skip(in, type);
    }
    in.readFieldEnd();
  }
  in.readStructEnd();
}

std::string chainToString(std::unique_ptr<drosk::IoChunk> chain) { return chain->to<std::string>(); }

}  // namespace

std::string encodeVideoPacket(std::uint16_t protocol, const VideoPacket& packet) {
  return chainToString(
      writeWith(protocol, packet.serializedSize(protocol), [&](auto& writer) { packet.write(writer); }));
}

VideoPacket decodeVideoPacket(std::uint16_t protocol, const drosk::IoChunk& bytes) {
  return readWith(protocol, &bytes, [](auto& reader) {
    VideoPacket packet;
    packet.read(reader);
    return packet;
  });
}

std::unique_ptr<drosk::IoChunk> encodeHeartbeatArguments(std::uint16_t protocol) {
  return writeWith(protocol, 1, [](auto& writer) {
    writer.writeStructBegin("TessarineService_heartbeat_pargs");
    writer.writeFieldStop();
    writer.writeStructEnd();
  });
}

std::unique_ptr<drosk::IoChunk> encodeTraceArguments(std::uint16_t protocol, const std::string& traceConfig) {
  const std::size_t estimate = traceConfig.size() + (protocol == kBinaryProtocol ? 8 : 10);
  return writeWith(protocol, estimate, [&](auto& writer) {
    writer.writeStructBegin("TessarineService_subscribeToTrace_pargs");
    writer.writeFieldBegin("traceConfig", FieldTypeCode::String, 1);
    writer.writeBinary(traceConfig);
    writer.writeFieldEnd();
    writer.writeFieldStop();
    writer.writeStructEnd();
  });
}

std::unique_ptr<drosk::IoChunk> encodeVideoArguments(std::uint16_t protocol, std::int16_t width, std::int16_t height,
                                                     std::int32_t bitRate) {
  return writeWith(protocol, protocol == kBinaryProtocol ? 18 : 24, [&](auto& writer) {
    writer.writeStructBegin("TessarineService_subscribeToVideo_pargs");
    writer.writeFieldBegin("width", FieldTypeCode::I16, 1);
    writer.writeI16(width);
    writer.writeFieldEnd();
    writer.writeFieldBegin("height", FieldTypeCode::I16, 2);
    writer.writeI16(height);
    writer.writeFieldEnd();
    writer.writeFieldBegin("bitRate", FieldTypeCode::I32, 3);
    writer.writeI32(bitRate);
    writer.writeFieldEnd();
    writer.writeFieldStop();
    writer.writeStructEnd();
  });
}

void readEmptyResult(std::uint16_t protocol, const drosk::IoChunk* bytes) {
  readWith(protocol, bytes, [](auto& reader) { tarn::skip(reader, FieldTypeCode::Struct); });
}

std::string decodeTraceElement(std::uint16_t protocol, const drosk::IoChunk* bytes) {
  return readWith(protocol, bytes, [](auto& reader) {
    std::string chunk;
    readElementStruct(reader, FieldTypeCode::String, [&](auto& in) { in.readBinary(chunk); });
    return chunk;
  });
}

VideoPacket decodeVideoElement(std::uint16_t protocol, const drosk::IoChunk* bytes) {
  return readWith(protocol, bytes, [](auto& reader) {
    VideoPacket packet;
    readElementStruct(reader, FieldTypeCode::Struct, [&](auto& in) { packet.read(in); });
    return packet;
  });
}

std::string encodeTraceElement(std::uint16_t protocol, const std::string& chunk) {
  return chainToString(writeWith(protocol, chunk.size() + 16, [&](auto& writer) {
    writer.writeStructBegin("");
    writer.writeFieldBegin("", FieldTypeCode::String, 0);
    writer.writeBinary(chunk);
    writer.writeFieldEnd();
    writer.writeFieldStop();
    writer.writeStructEnd();
  }));
}

std::string encodeVideoElement(std::uint16_t protocol, const VideoPacket& packet) {
  return chainToString(writeWith(protocol, packet.serializedSize(protocol) + 8, [&](auto& writer) {
    writer.writeStructBegin("");
    writer.writeFieldBegin("", FieldTypeCode::Struct, 0);
    packet.write(writer);
    writer.writeFieldEnd();
    writer.writeFieldStop();
    writer.writeStructEnd();
  }));
}

template std::uint32_t VideoPacket::write(tarn::CompactWireWriter&) const;
template std::uint32_t VideoPacket::write(tarn::BinaryWireWriter&) const;
template void VideoPacket::read(tarn::CompactWireReader&);
template void VideoPacket::read(tarn::BinaryWireReader&);

}  // namespace tessarine
