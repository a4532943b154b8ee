/*
 * Builds the text of transport errors from a numeric type and an optional message. A message given
 * by the caller wins; an empty one is kept empty for known types, and what() then falls back to a
 * fixed text, so no string has to be built for them. Types above the last known one get a text
 * holding the number at construction.
 */
#include "tarn/transport/RpcTransportError.h"

#include <cstring>

namespace tarn::transport {

namespace {
// A new type above this value needs both this limit raised and a case in defaultText. Otherwise an
// empty message is replaced by the invalid-type text before defaultText is consulted.
constexpr std::int32_t kLastKnownType = 20;
}  // namespace

// Type 21 with no message gives "(Invalid exception type '21')" after the class prefix; type 20
// with no message stays empty.
std::string RpcTransportError::getDefaultMessage(std::int32_t type, std::string message) {
  if (!message.empty() || type <= kLastKnownType) return message;
  return "RpcTransportError: (Invalid exception type '" + std::to_string(type) + "')";
}

RpcTransportError::RpcTransportError(std::int32_t type, std::string message)
    : RpcLibraryError(getDefaultMessage(type, std::move(message))), type_(type) {}

const char* RpcTransportError::what() const noexcept {
  return message_.empty() ? defaultText(type_) : message_.c_str();
}

// Takes a saved errno because later calls may overwrite the real one. Zero means no system error,
// so nothing is appended.
std::string RpcTransportError::getMessage(const std::string& message, int errnoCopy) {
  if (errnoCopy == 0) return message;
  char buf[256];
  // The GNU form returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnoCopy, buf, sizeof buf);
  return message + ": " + text;
}

// Returns string literals, so the pointer outlives the exception and what() can stay noexcept.
const char* RpcTransportError::defaultText(std::int32_t type) noexcept {
  switch (type) {
    case UNKNOWN: return "RpcTransportError: Unknown transport exception";
    case NOT_OPEN: return "RpcTransportError: Transport not open";
    case ALREADY_OPEN: return "RpcTransportError: Transport already open";
    case TIMED_OUT: return "RpcTransportError: Timed out";
    case END_OF_FILE: return "RpcTransportError: End of file";
    case INTERRUPTED: return "RpcTransportError: Interrupted";
    case BAD_ARGS: return "RpcTransportError: Invalid arguments";
    case CORRUPTED_DATA: return "RpcTransportError: Corrupted Data";
    case INTERNAL_ERROR: return "RpcTransportError: Internal error";
    case NOT_SUPPORTED: return "RpcTransportError: Not supported";
    case INVALID_STATE: return "RpcTransportError: Invalid state";
    case INVALID_FRAME_SIZE: return "RpcTransportError: Invalid frame size";
    case SSL_ERROR: return "RpcTransportError: SSL error";
    case COULD_NOT_BIND: return "RpcTransportError: Could not bind";
    case NETWORK_ERROR: return "RpcTransportError: Network Error";
    case EARLY_DATA_REJECTED: return "RpcTransportError: Early data rejected";
    case STREAMING_CONTRACT_VIOLATION: return "RpcTransportError: Streaming contract violation";
    case INVALID_SETUP: return "RpcTransportError: Setup Frame rejected";
    case MISSING_SECURITY_POLICY: return "RpcTransportError: Security policy missing";
    case SECURITY_POLICY_REJECTED: return "RpcTransportError: Connection terminated due to server security policy";
    default: return "RpcTransportError: (Invalid exception type)";
  }
}

}  // namespace tarn::transport
