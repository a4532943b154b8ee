// Small helpers of the RPC client: raising the application error from a
// plain message, rebuilding an exception that a server sent type-erased in
// the "anyext" (universal type name) and "anyex" (Compact value, base64)
// response headers, and the CRC-32C register of a buffer chain.
//
// All three are reentrant and lock-free.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "drosk/ExceptionHolder.h"
#include "drosk/io/IoChunk.h"

namespace tarn::detail::ac {

// Throws RpcAppError UNKNOWN with a copy of the message.
[[noreturn]] void throw_app_exn(const char* message);

// The exception named by "anyext" and carried in "anyex", or an empty
// holder when either header is missing or anything about them is wrong (a
// malformed name, bad base64, an unregistered type, undecodable data).
drosk::exception_holder try_extract_any_exception(const std::unordered_map<std::string, std::string>& headers) noexcept;

}  // namespace tarn::detail::ac

namespace tarn::checksum {

// The CRC-32C (Castagnoli) register over the chain's bytes after the first
// `skip`, started from 0xFFFFFFFF and not inverted at the end: the bitwise
// complement of the standard CRC-32C. 0xFFFFFFFF for no bytes. Independent
// of how the bytes are split between buffers.
std::uint32_t crc32c(const drosk::IoChunk& chain, std::uint64_t skip = 0) noexcept;

}  // namespace tarn::checksum
