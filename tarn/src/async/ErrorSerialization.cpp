/*
 * Turns an RpcAppError into bytes in the client's protocol, either as a bare struct or inside a
 * message envelope with method name and sequence id. serializeErrorStruct() picks the writer from
 * a protocol id, while serializeErrorProtocol() takes it as a template argument. The
 * LegacyEnvelopedReply constructors build on these to wrap a finished response or an error. Code
 * that takes a protocol id accepts Compact and Binary; for another id it logs and produces no
 * bytes.
 */
#include <tarn/async/ErrorSerialization.h>

#include <algorithm>

#include <drosk/io/IoChunkQueue.h>
#include <drosk/logging/LogStreamProcessor.h>

#include <tarn/protocol/BinaryProtocol.h>
#include <tarn/protocol/CompactProtocol.h>
#include <tarn/transport/EnvelopeCodec.h>

namespace tarn {

namespace {

// Caps the growth size handed to a writer, not the message: the error is still written in full.
constexpr std::size_t kMaxGrowth = 16320;

// Bytes the writer adds around the message text: Compact 19, Binary 15 for
// the struct; 15 and 12 more for an envelope around it, with the name.
template <class Writer>
constexpr std::size_t structOverhead() {
  return std::is_same_v<Writer, CompactWireWriter> ? 19 : 15;
}
template <class Writer>
constexpr std::size_t envelopeOverhead() {
  return std::is_same_v<Writer, CompactWireWriter> ? 15 : 12;
}

template <class Writer>
std::unique_ptr<drosk::IoChunk> writeStruct(const RpcAppError& error) {
  drosk::IoChunkQueue q(drosk::IoChunkQueue::cacheChainLength());
  {
    Writer w(ExternalBufferSharing::SHARE);
    // A 100-byte message asks for 119 bytes in Compact and 115 in Binary; a 20000-byte one is held
    // to 16320.
    w.setOutput(&q, std::min(error.getMessage().size() + structOverhead<Writer>(), kMaxGrowth));
    error.write(w);
  }
  return q.move();
}

}  // namespace

// Returns null for an unknown protocol id, so callers must check before using the chain.
std::unique_ptr<drosk::IoChunk> serializeErrorStruct(std::uint16_t protocolId, const RpcAppError& error) {
  if (protocolId == kCompactProtocolId) return writeStruct<CompactWireWriter>(error);
  if (protocolId == kBinaryProtocolId) return writeStruct<BinaryWireWriter>(error);
  DROSK_LOG(ERR) << "Invalid protocol from client";
  return nullptr;
}

template <class Writer>
std::unique_ptr<drosk::IoChunk> serializeErrorProtocol(const RpcAppError& error, std::string_view methodName,
                                                       std::int32_t seqid) {
  drosk::IoChunkQueue q(drosk::IoChunkQueue::cacheChainLength());
  {
    Writer w(ExternalBufferSharing::SHARE);
    // With a 100-byte message and a 4-byte method name, Compact asks for 100 + 19 + 4 + 15 = 138
    // bytes.
    w.setOutput(&q, std::min(error.getMessage().size() + structOverhead<Writer>() + methodName.size() +
                                 envelopeOverhead<Writer>(),
                             kMaxGrowth));
    w.writeMessageBegin(methodName, MESSAGE_EXCEPTION, seqid);
    error.write(w);
    w.writeMessageEnd();
  }
  return q.move();
}

// The template body is in this source file, so each writer used elsewhere needs an explicit
// instantiation here.
template std::unique_ptr<drosk::IoChunk> serializeErrorProtocol<CompactWireWriter>(const RpcAppError&,
                                                                                  std::string_view, std::int32_t);
template std::unique_ptr<drosk::IoChunk> serializeErrorProtocol<BinaryWireWriter>(const RpcAppError&,
                                                                                 std::string_view, std::int32_t);

LegacyEnvelopedReply::LegacyEnvelopedReply(std::uint16_t protocolId, std::string_view methodName,
                                           SerializedResponse&& response) {
  if (protocolId != kCompactProtocolId && protocolId != kBinaryProtocolId) {
    DROSK_LOG(ERR) << "Invalid protocol from client";
    return;
  }
  // This reply form takes no sequence id from the caller and writes 0; the error form below passes
  // its own through.
  buffer = addEnvelope(protocolId, MESSAGE_REPLY, 0, methodName, std::move(response.buffer));
}

LegacyEnvelopedReply::LegacyEnvelopedReply(std::uint16_t protocolId, std::int32_t seqid, std::string_view methodName,
                                           const RpcAppError& error) {
  if (protocolId == kCompactProtocolId) {
    buffer = serializeErrorProtocol<CompactWireWriter>(error, methodName, seqid);
  } else if (protocolId == kBinaryProtocolId) {
    buffer = serializeErrorProtocol<BinaryWireWriter>(error, methodName, seqid);
  } else {
    DROSK_LOG(ERR) << "Invalid protocol from client";
  }
}

}  // namespace tarn
