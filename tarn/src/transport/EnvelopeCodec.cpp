/*
 * Strips and adds the message envelope (method name, message kind and sequence id) around a
 * serialized body, in the binary or compact wire format. Unwrapping picks the reader from the
 * first payload byte, parses the header, then cuts exactly the bytes the reader consumed. Wrapping
 * writes the header to a scratch queue and puts it in front of the body, while errors are written
 * whole as an exception message. The sequence id is read but not handed back by unwrapping.
 */
#include <tarn/transport/EnvelopeCodec.h>

#include <stdexcept>

#include <drosk/io/IoChunkQueue.h>
#include <fmt/format.h>

#include <tarn/Log.h>
#include <tarn/protocol/BinaryProtocol.h>
#include <tarn/protocol/CompactProtocol.h>

namespace tarn {

namespace {

template <class Reader>
std::size_t readHeader(const drosk::IoChunk& chain, EnvelopeHeader& header, bool strict) {
  Reader r(ExternalBufferSharing::COPY);
  if constexpr (std::is_same_v<Reader, BinaryWireReader>) r.setStrictRead(strict);
  r.setInput(&chain);
  std::int32_t seqid;
  r.readMessageBegin(header.methodName, header.kind, seqid);
  return r.cursor().getCurrentPosition();
}

// Removes the first n bytes of the chain: whole buffers first, then the
// start of the next one.
std::unique_ptr<drosk::IoChunk> trimFront(std::unique_ptr<drosk::IoChunk> chain, std::size_t n) {
  // With buffers of 10 and 30 bytes and n = 14, the first buffer is dropped, n becomes 4, and 26
  // bytes of the second remain. A buffer that is used up exactly is dropped too, so the trim below
  // stays inside the buffer it cuts.
  while (chain && n > 0 && chain->length() <= n) {
    n -= chain->length();
    chain = chain->isChained() ? chain->pop() : nullptr;
  }
  if (chain) chain->trimStart(n);
  // A message with no body yields an empty buffer, so the result is not null.
  if (!chain) chain = drosk::IoChunk::create(0);
  return chain;
}

template <class Writer>
void writeHeader(drosk::IoChunkQueue& q, MessageType kind, std::int32_t seqid, std::string_view name) {
  Writer w(ExternalBufferSharing::SHARE);
  w.setOutput(&q, 16320);
  w.writeMessageBegin(name, kind, seqid);
}

}  // namespace

std::optional<std::pair<EnvelopeHeader, std::unique_ptr<drosk::IoChunk>>> EnvelopeCodec::unwrapEnvelope(
    std::unique_ptr<drosk::IoChunk> payload) {
  while (payload && payload->length() == 0) payload = payload->isChained() ? payload->pop() : nullptr;
  if (!payload) {
    log::error("Payload is empty");
    return std::nullopt;
  }
  EnvelopeHeader header;
  std::size_t used = 0;
  // Leading empty buffers were dropped above, so there is a first byte to read.
  const std::uint8_t first = payload->data()[0];
  try {
    if (first == 0x82) {
      header.protocolId = kCompactProtocolId;
      used = readHeader<CompactWireReader>(*payload, header, true);
    } else if (first == 0x80) {
      header.protocolId = kBinaryProtocolId;
      used = readHeader<BinaryWireReader>(*payload, header, true);
    } else {
      // The byte is the peer's: written as hex, never raw into the log.
      log::error(fmt::format("Unknown protocol: 0x{:02x}", first));
      return std::nullopt;
    }
  } catch (const std::exception& e) {
    log::error(fmt::format("Invalid envelope: {}", e.what()));
    return std::nullopt;
  }
  return std::make_pair(std::move(header), trimFront(std::move(payload), used));
}

std::unique_ptr<drosk::IoChunk> addEnvelope(std::uint16_t protocolId, MessageType kind, std::int32_t seqid,
                                            std::string_view methodName, std::unique_ptr<drosk::IoChunk> body) {
  // An upper bound on the header size, needed because both copies below write without a check. For
  // compact and the name "ping" it is 4 + 15 = 19 bytes.
  std::size_t room;
  if (protocolId == kCompactProtocolId) room = methodName.size() + 15;
  else if (protocolId == kBinaryProtocolId) room = methodName.size() + 12;
  else throw std::invalid_argument(fmt::format("Unsupported protocolId: {}", protocolId));

  drosk::IoChunkQueue header;
  if (protocolId == kCompactProtocolId) writeHeader<CompactWireWriter>(header, kind, seqid, methodName);
  else writeHeader<BinaryWireWriter>(header, kind, seqid, methodName);
  std::string bytes;
  header.appendToString(bytes);

  // Writing in place needs a single, managed, unshared buffer: the headroom of a shared one may be
  // in use by another owner. Otherwise the header gets its own buffer and the body, if there is
  // one, is chained behind it.
  if (body && !body->isChained() && body->isManagedOne() && !body->isSharedOne() && body->headroom() >= room) {
    body->prepend(bytes.size());
    std::memcpy(body->writableData(), bytes.data(), bytes.size());
    return body;
  }
  auto out = drosk::IoChunk::create(room);
  std::memcpy(out->writableData(), bytes.data(), bytes.size());
  out->append(bytes.size());
  if (body) out->appendToChain(std::move(body));
  return out;
}

std::unique_ptr<drosk::IoChunk> serializeError(std::uint16_t protocolId, const RpcAppError& error,
                                               std::string_view methodName, std::int32_t seqid) {
  drosk::IoChunkQueue q(drosk::IoChunkQueue::cacheChainLength());
  auto write = [&](auto& w) {
    w.setOutput(&q, 16320);
    w.writeMessageBegin(methodName, MESSAGE_EXCEPTION, seqid);
    error.write(w);
    w.writeMessageEnd();
  };
  if (protocolId == kCompactProtocolId) {
    CompactWireWriter w(ExternalBufferSharing::SHARE);
    write(w);
  } else if (protocolId == kBinaryProtocolId) {
    BinaryWireWriter w(ExternalBufferSharing::SHARE);
    write(w);
  } else {
    // Unlike addEnvelope, which throws, an unknown protocol gives null here, so callers must check
    // the result.
    log::error("Invalid protocol from client");
    return nullptr;
  }
  return q.move();
}

}  // namespace tarn
