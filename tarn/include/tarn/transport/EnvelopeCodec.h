// The legacy message envelope: a Compact or Binary message header in front
// of a serialized body. Stripping never throws on bad input (it logs one
// line and returns nothing); adding puts the header into the body's own
// headroom when the body buffer allows it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <drosk/io/IoChunk.h>

#include <tarn/RpcAppError.h>
#include <tarn/protocol/Protocol.h>

namespace tarn {

// Protocol ids as peers announce them.
inline constexpr std::uint16_t kBinaryProtocolId = 0;
inline constexpr std::uint16_t kCompactProtocolId = 2;

struct EnvelopeHeader {
  std::uint16_t protocolId = 0;
  MessageType kind = MESSAGE_CALL;
  std::string methodName;
};

class EnvelopeCodec {
 public:
  // Strips the header off `payload` (leading empty buffers are dropped
  // first). On an empty payload, an unknown protocol byte or a header that
  // does not read, logs "Payload is empty", "Unknown protocol: 0x.." or
  // "Invalid envelope: <what>" and returns nothing.
  static std::optional<std::pair<EnvelopeHeader, std::unique_ptr<drosk::IoChunk>>> unwrapEnvelope(
      std::unique_ptr<drosk::IoChunk> payload);
};

// Header then body. Throws std::invalid_argument for a protocol id other
// than 0 or 2.
std::unique_ptr<drosk::IoChunk> addEnvelope(std::uint16_t protocolId, MessageType kind, std::int32_t seqid,
                                            std::string_view methodName, std::unique_ptr<drosk::IoChunk> body);

// An exception reply: a message header of kind 3, then the error struct.
// Logs "Invalid protocol from client" and returns null for another id.
std::unique_ptr<drosk::IoChunk> serializeError(std::uint16_t protocolId, const RpcAppError& error,
                                               std::string_view methodName, std::int32_t seqid);

}  // namespace tarn
