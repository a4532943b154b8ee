#include "TessarineNative/service/DeviceServiceWire.h"

#include "drosk/io/IoChunkQueue.h"
#include "tarn/async/GeneratedClient.h"

namespace tessarine {

namespace {

using VideoTC = tarn::type_class::structure;
using TraceTC = tarn::type_class::binary;

// The reader of the protocol, as withWriterFor picks writers.
template <class F>
decltype(auto) withReader(std::uint16_t protocol, F&& f) {
  if (protocol == kCompactProtocol) {
    tarn::CompactWireReader reader;
    return f(reader);
  }
  if (protocol == kBinaryProtocol) {
    tarn::BinaryWireReader reader;
    return f(reader);
  }
  tarn::detail::throwProtocolNotFound();
}

template <class Write>
std::string written(std::uint16_t protocol, Write&& write) {
  drosk::IoChunkQueue queue;
  tarn::withWriterFor(protocol, [&](auto& writer) {
    writer.setOutput(&queue);
    write(writer);
    writer.setOutput(nullptr);
  });
  std::string out;
  queue.appendToString(out);
  return out;
}

template <class T, class TC>
T decodeElement(std::uint16_t protocol, const drosk::IoChunk* bytes) {
  return withReader(protocol, [&](auto& reader) {
    using Reader = std::remove_cvref_t<decltype(reader)>;
    return tarn::detail::ap::decode_stream_payload_impl<Reader, T, TC>(bytes);
  });
}

template <class T, class TC>
std::string encodeElement(std::uint16_t protocol, const T& value) {
  tarn::detail::ap::StreamItemResult<T, TC> result(const_cast<T*>(&value));
  return written(protocol, [&](auto& writer) { result.write(writer); });
}

}  // namespace

std::string encodeVideoPacket(std::uint16_t protocol, const VideoPacket& packet) {
  return written(protocol, [&](auto& writer) { packet.write(writer); });
}

VideoPacket decodeVideoPacket(std::uint16_t protocol, const drosk::IoChunk& bytes) {
  return withReader(protocol, [&](auto& reader) {
    VideoPacket packet;
    reader.setInput(&bytes);
    packet.read(reader);
    return packet;
  });
}

std::size_t videoPacketSizeEstimate(std::uint16_t protocol, const VideoPacket& packet) {
  return tarn::withWriterFor(protocol, [&](auto& writer) { return std::size_t(packet.serializedSize(writer)); });
}

void readEmptyResult(std::uint16_t protocol, const drosk::IoChunk* bytes) {
  withReader(protocol, [&](auto& reader) {
    tarn::TarnPresult<true> result;
    reader.setInput(tarn::detail::ap::orEmpty(bytes));
    result.read(reader);
  });
}

std::string decodeTraceElement(std::uint16_t protocol, const drosk::IoChunk* bytes) {
  return decodeElement<std::string, TraceTC>(protocol, bytes);
}

VideoPacket decodeVideoElement(std::uint16_t protocol, const drosk::IoChunk* bytes) {
  return decodeElement<VideoPacket, VideoTC>(protocol, bytes);
}

std::string encodeTraceElement(std::uint16_t protocol, const std::string& chunk) {
  return encodeElement<std::string, TraceTC>(protocol, chunk);
}

std::string encodeVideoElement(std::uint16_t protocol, const VideoPacket& packet) {
  return encodeElement<VideoPacket, VideoTC>(protocol, packet);
}

}  // namespace tessarine
