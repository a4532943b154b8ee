// An application error as bytes for the peer (a bare error struct, or an
// exception reply with its envelope), the legacy reply record that holds a
// whole enveloped reply, and the server-side failures that carry one of the
// framework's error codes.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <drosk/io/IoChunk.h>

#include <tarn/RpcAppError.h>
#include <tarn/async/RequestCallback.h>
#include <tarn/async/ResponseErrorMapping.h>

namespace tarn {

// The error struct alone, in protocol 0 (Binary) or 2 (Compact). Any other
// protocol logs "Invalid protocol from client" and gives null.
std::unique_ptr<drosk::IoChunk> serializeErrorStruct(std::uint16_t protocolId, const RpcAppError& error);

// An exception reply (message type 3) in the writer's protocol.
template <class Writer>
std::unique_ptr<drosk::IoChunk> serializeErrorProtocol(const RpcAppError& error, std::string_view methodName,
                                                       std::int32_t seqid);

class LegacyEnvelopedReply {
 public:
  // The reply body behind a reply envelope (sequence id 0).
  LegacyEnvelopedReply(std::uint16_t protocolId, std::string_view methodName, SerializedResponse&& response);
  // An exception reply.
  LegacyEnvelopedReply(std::uint16_t protocolId, std::int32_t seqid, std::string_view methodName,
                       const RpcAppError& error);
  LegacyEnvelopedReply(std::uint16_t protocolId, std::string_view methodName, const RpcAppError& error)
      : LegacyEnvelopedReply(protocolId, 0, methodName, error) {}

  // Null for a protocol other than 0 or 2.
  std::unique_ptr<drosk::IoChunk> buffer;
};

// The first-response handler of the client channel: a reply body gets its
// reply envelope back, and an exception becomes an exception reply, both in
// the request's protocol and under its method name (null buffers for a
// protocol other than 0 or 2).
class LegacyResponseSerializationHandler {
 public:
  LegacyResponseSerializationHandler(std::uint16_t protocolId, std::string_view methodName)
      : protocolId_(protocolId), methodName_(methodName) {}

  std::unique_ptr<drosk::IoChunk> handleReply(std::unique_ptr<drosk::IoChunk> payload) {
    return LegacyEnvelopedReply(protocolId_, methodName_, SerializedResponse{std::move(payload)}).buffer;
  }
  std::unique_ptr<drosk::IoChunk> handleException(const RpcAppError& error) {
    return LegacyEnvelopedReply(protocolId_, methodName_, error).buffer;
  }

 private:
  std::uint16_t protocolId_;
  std::string_view methodName_;
};

class TrustedServerException : public std::runtime_error {
 public:
  static TrustedServerException requestParsingError(const char* message) {
    return TrustedServerException(RpcAppError::PROTOCOL_ERROR, message, kRequestParsingErrorCode);
  }
  static TrustedServerException unimplementedMethodError(const char* message) {
    return TrustedServerException(RpcAppError::UNKNOWN_METHOD, message, kUnimplementedMethodErrorCode);
  }
  static TrustedServerException appOverloadError(const std::string& message) {
    return TrustedServerException(RpcAppError::LOADSHEDDING, message, kAppOverloadedErrorCode);
  }
  static TrustedServerException badInteractionState(const std::string& message) {
    return TrustedServerException(RpcAppError::UNKNOWN, message, kUnknownErrorCode);
  }

  std::int32_t appErrorType() const noexcept { return type_; }
  std::string_view errorCode() const noexcept { return errorCode_; }
  RpcAppError toApplicationError() const { return RpcAppError(type_, what()); }

 private:
  TrustedServerException(std::int32_t type, const std::string& message, std::string_view code)
      : std::runtime_error(message), type_(type), errorCode_(code) {}

  std::int32_t type_;
  std::string_view errorCode_;
};

}  // namespace tarn
