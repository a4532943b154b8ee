// What the client makes of a server's error answers: the response header
// keys that carry exception details, the error-code strings of the "ex"
// header, and how the code of an ERROR frame's ResponseRpcError maps to the
// "ex" header and the RpcAppError type the caller sees.
//
// Pure functions and constants; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tarn/RpcAppError.h"
#include "tarn/rivet/framing/Frames.h"

namespace tarn::detail {

// Response header keys; the proxied key replaces the plain one when the
// response's proxied payload metadata is set ("exm" has no proxied form).
inline constexpr std::string_view kHeaderEx = "ex";
inline constexpr std::string_view kHeaderProxiedEx = "pex";
inline constexpr std::string_view kHeaderUex = "uex";
inline constexpr std::string_view kHeaderProxiedUex = "puex";
inline constexpr std::string_view kHeaderUexw = "uexw";
inline constexpr std::string_view kHeaderProxiedUexw = "puexw";
inline constexpr std::string_view kHeaderExMeta = "exm";
inline constexpr std::string_view kHeaderAnyex = "anyex";
inline constexpr std::string_view kHeaderProxiedAnyex = "panyex";
inline constexpr std::string_view kHeaderAnyexType = "anyext";
inline constexpr std::string_view kHeaderProxiedAnyexType = "panyext";

}  // namespace tarn::detail

namespace tarn {

inline constexpr std::string_view kUnknownErrorCode = "0";
inline constexpr std::string_view kOverloadedErrorCode = "1";
inline constexpr std::string_view kTaskExpiredErrorCode = "2";
inline constexpr std::string_view kQueueOverloadedErrorCode = "5";
inline constexpr std::string_view kInjectedFailureErrorCode = "14";
inline constexpr std::string_view kServerQueueTimeoutErrorCode = "15";
inline constexpr std::string_view kResponseTooBigErrorCode = "17";
inline constexpr std::string_view kRpcKindMismatchCode = "21";
inline constexpr std::string_view kAppOverloadedErrorCode = "22";
inline constexpr std::string_view kAppClientErrorCode = "23";
inline constexpr std::string_view kMethodUnknownErrorCode = "25";
inline constexpr std::string_view kInteractionIdUnknownErrorCode = "26";
inline constexpr std::string_view kInteractionConstructorErrorErrorCode = "27";
inline constexpr std::string_view kRequestParsingErrorCode = "28";
inline constexpr std::string_view kUnimplementedMethodErrorCode = "31";
inline constexpr std::string_view kTenantQuotaExceededErrorCode = "32";
inline constexpr std::string_view kInteractionLoadsheddedErrorCode = "34";
inline constexpr std::string_view kInteractionLoadsheddedQueueTimeoutErrorCode = "35";
inline constexpr std::string_view kInteractionLoadsheddedOverloadErrorCode = "36";
inline constexpr std::string_view kInteractionLoadsheddedAppOverloadErrorCode = "37";

struct ErrorFrameMapping {
  // The "ex" header's value; none for an interruption.
  std::optional<std::string_view> exHeader;
  std::int32_t exceptionType;
};

// The mapping of a ResponseRpcError's code (none when the code is not set).
ErrorFrameMapping mapResponseRpcErrorCode(std::optional<std::int32_t> code) noexcept;

// Only REJECTED, CANCELED and INVALID ERROR frames carry a ResponseRpcError;
// any other code gives the RpcAppError (type 0)
// "Unexpected error frame type: N" (N in unsigned decimal).
std::optional<RpcAppError> checkErrorFrameCode(rivet::ErrorCode code);

}  // namespace tarn
