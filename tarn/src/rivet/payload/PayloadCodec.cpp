/*
 * Maps algorithm numbers to codecs, runs payload data through them, and computes salted checksums
 * over buffer chains. Compression and decompression share codecTypeAndLevel and so choose the same
 * codec for one algorithm. Decompression is held to a process-wide limit that can be changed at
 * run time. Both checksums walk the chain through forEachBuffer, so how the bytes are split into
 * buffers does not change the result.
 */
#include <tarn/rivet/payload/PayloadCodec.h>

#include <xxhash.h>

#include <atomic>
#include <exception>
#include <stdexcept>

#include <drosk/compression/CodecFactory.h>
#include <drosk/hash/Checksum.h>
#include <fmt/format.h>

#include <tarn/RpcAppError.h>

namespace tarn::rivet {

namespace {

namespace ca = compression_algorithm;
using drosk::compression::CodecType;

// Relaxed access is enough: the number stands alone and no other data is published through it.
std::atomic<std::uint64_t> gMaxUncompressed{drosk::compression::kDefaultUncompressedLimit};

// The chain is circular, so the walk ends when it is back at the head; testing at the end lets a
// lone buffer be visited once. Empty buffers are skipped.
template <class F>
void forEachBuffer(const drosk::IoChunk& chain, F&& f) {
  const drosk::IoChunk* p = &chain;
  do {
    if (p->length() != 0) f(p->data(), p->length());
    p = p->next();
  } while (p != &chain);
}

struct Xxh3StateDeleter {
  void operator()(XXH3_state_t* s) const noexcept { XXH3_freeState(s); }
};

}  // namespace

std::pair<std::int32_t, std::int32_t> codecTypeAndLevel(std::int32_t algorithm) {
  using drosk::compression::kBestLevel;
  using drosk::compression::kDefaultLevel;
  using drosk::compression::kFastestLevel;
  const auto type = [](CodecType t) { return std::int32_t(t); };
  switch (algorithm) {
    case ca::kNone:
    case ca::kCustom: return {type(CodecType::NoCompression), kDefaultLevel};
    case ca::kZlib: return {type(CodecType::Zlib), kDefaultLevel};
    case ca::kBrisk: return {type(CodecType::Brisk), kDefaultLevel};
    case ca::kLz4: return {5, kDefaultLevel};
    case ca::kZlibLess: return {type(CodecType::Zlib), kFastestLevel};
    case ca::kBriskLess: return {type(CodecType::BriskFast), 7};
    case ca::kLz4Less: return {5, kFastestLevel};
    case ca::kZlibMore: return {type(CodecType::Zlib), kBestLevel};
    case ca::kBriskMore: return {type(CodecType::Brisk), kBestLevel};
    case ca::kLz4More: return {5, kBestLevel};
    default:
      throw RpcAppError(RpcAppError::PROTOCOL_ERROR,
                        fmt::format("Unknown {} enum value: {}", "CompressionAlgorithm", algorithm));
  }
}

std::unique_ptr<drosk::IoChunk> compressBuffer(std::unique_ptr<drosk::IoChunk> data, std::int32_t algorithm) {
  const auto [type, level] = codecTypeAndLevel(algorithm);
  auto codec = drosk::compression::getCodec(CodecType(type), level);
  return codec->compress(data.get());
}

// The algorithm lookup stays outside the try, so an unknown number is reported as PROTOCOL_ERROR,
// while a failure in the codec becomes INVALID_TRANSFORM. The limit is read on each call, so a
// change holds from the next payload on.
std::unique_ptr<drosk::IoChunk> uncompressBuffer(std::unique_ptr<drosk::IoChunk> data, std::int32_t algorithm) {
  const auto [type, level] = codecTypeAndLevel(algorithm);
  try {
    auto codec = drosk::compression::getCodec(CodecType(type), level);
    codec->setUncompressedLimit(maxUncompressedPayloadBytes());
    return codec->uncompress(data.get());
  } catch (const std::exception& e) {
    throw RpcAppError(RpcAppError::INVALID_TRANSFORM, fmt::format("decompression failure: {}", e.what()));
  }
}

std::uint64_t maxUncompressedPayloadBytes() noexcept { return gMaxUncompressed.load(std::memory_order_relaxed); }
void setMaxUncompressedPayloadBytes(std::uint64_t limit) noexcept {
  gMaxUncompressed.store(limit, std::memory_order_relaxed);
}

namespace detail {

// The state is kept per thread to save an allocation for each call; the reset makes the salt the
// seed and drops whatever an earlier call left.
std::uint64_t XXH3Logic::xxh3(const drosk::IoChunk& buffer, std::int64_t salt) {
  thread_local std::unique_ptr<XXH3_state_t, Xxh3StateDeleter> state(XXH3_createState());
  if (!state || XXH3_64bits_reset_withSeed(state.get(), XXH64_hash_t(salt)) == XXH_ERROR) {
    throw std::runtime_error("XXH64_reset failed");
  }
  forEachBuffer(buffer, [&](const std::uint8_t* p, std::size_t n) {
    if (XXH3_64bits_update(state.get(), p, n) == XXH_ERROR) throw std::runtime_error("XXH64_update failed");
  });
  return XXH3_64bits_digest(state.get());
}

// The salt seeds the CRC, but only its low 32 bits enter: with bytes to sum, the salts 0x100000002
// and 2 give the same result. Without bytes the whole 64-bit salt comes back.
std::uint64_t CRC32Logic::crc32c(const drosk::IoChunk& buffer, std::int64_t salt) {
  std::uint64_t result = std::uint64_t(salt);
  forEachBuffer(buffer, [&](const std::uint8_t* p, std::size_t n) {
    result = drosk::crc32c(p, n, std::uint32_t(result));
  });
  return result;
}

}  // namespace detail
}  // namespace tarn::rivet
