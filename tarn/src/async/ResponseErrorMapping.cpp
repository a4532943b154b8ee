/*
 * Translates numeric error codes of a response into the pair a client reports, an error code
 * string and an exception type, and checks which error frame codes may carry such a response
 * error.
 */
#include "tarn/async/ResponseErrorMapping.h"

#include <string>

namespace tarn {

ErrorFrameMapping mapResponseRpcErrorCode(std::optional<std::int32_t> code) noexcept {
  using T = RpcAppError;
  // A response without a code is treated like one with an unlisted code.
  if (!code) return {kUnknownErrorCode, T::UNKNOWN};
  switch (*code) {
    case 1: return {kOverloadedErrorCode, T::LOADSHEDDING};
    case 2: return {kTaskExpiredErrorCode, T::TIMEOUT};
    // Codes 3 and 4 share one result, so the caller can't tell them apart afterwards.
    case 3:
    case 4: return {kQueueOverloadedErrorCode, T::LOADSHEDDING};
    case 5: return {kInjectedFailureErrorCode, T::INJECTED_FAILURE};
    case 6: return {kRequestParsingErrorCode, T::UNSUPPORTED_CLIENT_TYPE};
    case 7: return {kServerQueueTimeoutErrorCode, T::TIMEOUT};
    case 8: return {kResponseTooBigErrorCode, T::INTERNAL_ERROR};
    case 9: return {kRpcKindMismatchCode, T::UNKNOWN_METHOD};
    case 10: return {kMethodUnknownErrorCode, T::UNKNOWN_METHOD};
    // The exception type alone shows the checksum failure, as the string is the general unknown
    // one.
    case 11: return {kUnknownErrorCode, T::CHECKSUM_MISMATCH};
    // The only code without a string; callers must handle the empty optional.
    case 12: return {std::nullopt, T::INTERRUPTION};
    case 13: return {kAppOverloadedErrorCode, T::LOADSHEDDING};
    case 14: return {kInteractionIdUnknownErrorCode, T::UNKNOWN};
    case 15: return {kInteractionConstructorErrorErrorCode, T::UNKNOWN};
    case 16: return {kUnimplementedMethodErrorCode, T::UNKNOWN_METHOD};
    case 17: return {kTenantQuotaExceededErrorCode, T::LOADSHEDDING};
    case 19: return {kInteractionLoadsheddedErrorCode, T::LOADSHEDDING};
    case 20: return {kInteractionLoadsheddedOverloadErrorCode, T::LOADSHEDDING};
    case 21: return {kInteractionLoadsheddedAppOverloadErrorCode, T::LOADSHEDDING};
    case 22: return {kInteractionLoadsheddedQueueTimeoutErrorCode, T::LOADSHEDDING};
    // Values outside the cases above, such as 0, 18 or 23, land here, so a newer peer's code still
    // yields a usable error.
    default: return {kUnknownErrorCode, T::UNKNOWN};
  }
}

// An empty result means that the frame code is one of the three accepted ones and decoding can go
// on; otherwise the returned error names the code in decimal.
std::optional<RpcAppError> checkErrorFrameCode(rivet::ErrorCode code) {
  switch (code) {
    case rivet::ErrorCode::REJECTED:
    case rivet::ErrorCode::CANCELED:
    case rivet::ErrorCode::INVALID: return std::nullopt;
    default:
      return RpcAppError(RpcAppError::UNKNOWN,
                         "Unexpected error frame type: " + std::to_string(std::uint32_t(code)));
  }
}

}  // namespace tarn
