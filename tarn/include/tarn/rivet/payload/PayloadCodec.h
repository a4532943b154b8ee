// What happens to a payload's data bytes between the caller and the frame:
// compression by algorithm number, the rule that decides whether data is
// compressed at all, and the two salted payload checksums.
//
// Algorithm numbers are those the metadata carries: NONE 0, ZLIB 1, BRISK 2,
// LZ4 3, CUSTOM 1000, ZLIB_LESS 100000, BRISK_LESS 100001, LZ4_LESS 100002,
// ZLIB_MORE 200000, BRISK_MORE 200001, LZ4_MORE 200002.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <drosk/io/IoChunk.h>

namespace tarn::rivet {

namespace compression_algorithm {
inline constexpr std::int32_t kNone = 0;
inline constexpr std::int32_t kZlib = 1;
inline constexpr std::int32_t kBrisk = 2;
inline constexpr std::int32_t kLz4 = 3;
inline constexpr std::int32_t kCustom = 1000;
inline constexpr std::int32_t kZlibLess = 100000;
inline constexpr std::int32_t kBriskLess = 100001;
inline constexpr std::int32_t kLz4Less = 100002;
inline constexpr std::int32_t kZlibMore = 200000;
inline constexpr std::int32_t kBriskMore = 200001;
inline constexpr std::int32_t kLz4More = 200002;
}  // namespace compression_algorithm

// The codec type and level of the compression layer for an algorithm.
// An unknown algorithm throws RpcAppError type 7 "Unknown
// CompressionAlgorithm enum value: N".
std::pair<std::int32_t, std::int32_t> codecTypeAndLevel(std::int32_t algorithm);

// Whether data is compressed by this packer: NONE and CUSTOM are not.
constexpr bool compressesData(std::int32_t algorithm) noexcept {
  return algorithm != compression_algorithm::kNone && algorithm != compression_algorithm::kCustom;
}

// The rule for the payloads a stream or sink sends after its request: data
// is compressed when its size is above the limit. A negative size or limit
// counts as 0, an unset limit is 0, and empty data is never compressed. (A
// request's own payload follows the request metadata's rule instead.)
constexpr bool shouldCompress(std::int64_t payloadSize, std::optional<std::int64_t> sizeLimit) noexcept {
  const std::int64_t size = payloadSize < 0 ? 0 : payloadSize;
  const std::int64_t limit = sizeLimit && *sizeLimit > 0 ? *sizeLimit : 0;
  return size > 0 && size > limit;
}

// Compresses the chain; the codec layer's errors pass unchanged.
std::unique_ptr<drosk::IoChunk> compressBuffer(std::unique_ptr<drosk::IoChunk> data, std::int32_t algorithm);

// Uncompresses the chain, producing at most maxUncompressedPayloadBytes().
// Every failure of the codec (including output past the cap) is RpcAppError
// type 8 "decompression failure: <reason>"; an unknown algorithm is the
// type-7 error of codecTypeAndLevel.
std::unique_ptr<drosk::IoChunk> uncompressBuffer(std::unique_ptr<drosk::IoChunk> data, std::int32_t algorithm);

// The most bytes one received payload may uncompress to; 64 MiB unless set.
std::uint64_t maxUncompressedPayloadBytes() noexcept;
void setMaxUncompressedPayloadBytes(std::uint64_t limit) noexcept;

namespace detail {

struct XXH3Logic {
  // Seeded XXH3-64 of the chain's bytes.
  static std::uint64_t xxh3(const drosk::IoChunk& buffer, std::int64_t salt);
};

struct CRC32Logic {
  // CRC-32C of the chain's bytes, with the register started from the low
  // 32 bits of the salt. A chain without bytes gives the salt unchanged.
  static std::uint64_t crc32c(const drosk::IoChunk& buffer, std::int64_t salt);
};

}  // namespace detail
}  // namespace tarn::rivet
