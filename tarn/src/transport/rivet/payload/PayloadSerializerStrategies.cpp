// The checksum and custom-compression serializer strategies.
#include "tarn/rivet/payload/PayloadSerializerStrategies.h"

#include <atomic>
#include <exception>
#include <string>

#include "drosk/logging/LogStreamProcessor.h"
#include "drosk/system/Random.h"
#include "tarn/RpcAppError.h"
#include "tarn/rivet/payload/PayloadCodec.h"

namespace tarn::rivet {

namespace {
// Lets the packing code below dereference its buffer without a null check.
std::unique_ptr<drosk::IoChunk> orEmpty(std::unique_ptr<drosk::IoChunk> data) {
  return data ? std::move(data) : drosk::IoChunk::create(0);
}
}  // namespace

// Replaces a requested checksum with NONE, so that the metadata does not promise a value nobody
// computed. The warned flag belongs to each instantiation, so request metadata and stream metadata
// can each log the warning once.
template <class Metadata>
void dropUnsupportedChecksum(Metadata& metadata) {
  const Checksum* checksum = metadata.get_checksum();
  if (!checksum || checksum->get_algorithm() == ChecksumAlgorithm::NONE) return;
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) {
    DROSK_LOG(WARNING) << "Checksum is not supported, but checksum was set";
  }
  Checksum none;
  none.algorithm_ref() = ChecksumAlgorithm::NONE;
  metadata.checksum_ref() = std::move(none);
}

// ---- checksum ----------------------------------------------------------------

std::optional<Checksum> ChecksumPayloadSerializerStrategy::calculateChecksum(const drosk::IoChunk& data,
                                                                             const Checksum* requested) const {
  // Empty means no checksum was asked for, and the caller then leaves the metadata alone.
  if (!requested || requested->get_algorithm() == ChecksumAlgorithm::NONE) return std::nullopt;
  auto& random = drosk::xoshiro256pp::threadLocal();
  // Two 32-bit draws form one 64-bit salt. The casts keep the low half from spilling into the high
  // one: draws of 1 and 2 give (1 << 32) | 2 = 4294967298. The generator is per thread, so no lock
  // is needed.
  const std::uint64_t high = std::uint32_t(random());
  const std::uint64_t low = std::uint32_t(random());
  const std::int64_t salt = std::int64_t((high << 32) | low);
  std::uint64_t value = 0;
  switch (requested->get_algorithm()) {
    case ChecksumAlgorithm::CRC32: value = detail::CRC32Logic::crc32c(data, salt); break;
    case ChecksumAlgorithm::XXH3_64: value = detail::XXH3Logic::xxh3(data, salt); break;
    default:
      DROSK_LOG(ERR) << "calculateChecksum|Unsupported checksum algorithm";
      // Packing does not catch this, so the exception reaches whoever called packWithFds.
      throw RpcAppError(RpcAppError::CHECKSUM_MISMATCH, "Unsupported checksum algorithm");
  }
  if (hooks_->computed) hooks_->computed();
  Checksum out;
  out.algorithm_ref() = requested->get_algorithm();
  // The metadata field is signed, so a value with the top bit set is stored as a negative number
  // with the same bits: all ones becomes -1. The receiver needs the salt as well to repeat the
  // calculation.
  out.checksum_ref() = std::int64_t(value);
  out.salt_ref() = salt;
  return out;
}

template <class Metadata>
Payload ChecksumPayloadSerializerStrategy::packWithFds(Metadata* metadata, std::unique_ptr<drosk::IoChunk> data,
                                                       drosk::FdBundle fds, bool useBinary,
                                                       drosk::IoTransport* transport,
                                                       BufferAllocator* allocate) const {
  if (data) {
    // Has to happen before the default packing, which takes the metadata together with the data.
    // The stored copy keeps the requested algorithm and adds the value and salt.
    if (auto checksum = calculateChecksum(*data, metadata->get_checksum())) metadata->checksum_ref() = *checksum;
  }
  return DefaultPayloadSerializerStrategy::packWithFds(metadata, orEmpty(std::move(data)), std::move(fds), useBinary,
                                                       transport, allocate);
}

template <class M>
drosk::Try<UnpackedPayload<M>> ChecksumPayloadSerializerStrategy::unpack(Payload&& payload,
                                                                         bool binaryMetadata) const {
  return tryUnpackPayloadWithChecksum<M>(std::move(payload), binaryMetadata, *hooks_);
}

// ---- custom compression ----------------------------------------------------------

template <class Metadata>
Payload CustomCompressionPayloadSerializerStrategy::packWithFds(Metadata* metadata,
                                                                std::unique_ptr<drosk::IoChunk> data,
                                                                drosk::FdBundle fds, bool useBinary,
                                                                drosk::IoTransport* transport,
                                                                BufferAllocator* allocate) const {
  // This strategy computes no checksum, so a request for one is cleared before the metadata is
  // packed.
  dropUnsupportedChecksum(*metadata);
  data = orEmpty(std::move(data));
  if (const CompressionAlgorithm* compression = metadata->get_compression();
      compression && *compression == CompressionAlgorithm::CUSTOM) {
    // Only CUSTOM is handled here; other algorithms go on to the default packing untouched. The
    // field keeps its CUSTOM value, which is what unpack looks for to decide whether to run the
    // compressor in reverse.
    data = orEmpty(compressor_->compressBuffer(*data));
  }
  return DefaultPayloadSerializerStrategy::packWithFds(metadata, std::move(data), std::move(fds), useBinary, transport,
                                                       allocate);
}

template <class M>
drosk::Try<UnpackedPayload<M>> CustomCompressionPayloadSerializerStrategy::unpack(Payload&& payload,
                                                                                  bool binaryMetadata) const {
  // The ordinary unpacking comes first because the compression field is known only once the
  // metadata is decoded. Its failures are returned as they are, and so are payloads not marked
  // CUSTOM.
  auto result = tryUnpackPayload<M>(std::move(payload), binaryMetadata);
  if (result.hasException()) return result;
  const CompressionAlgorithm* compression = result->metadata.get_compression();
  if (!compression || *compression != CompressionAlgorithm::CUSTOM) return result;
  try {
    // The buffer moved out of the result lives in a temporary until the end of this statement, so
    // the reference given to the compressor stays valid while it works. A null output becomes an
    // empty buffer.
    result->data = orEmpty(compressor_->uncompressBuffer(*orEmpty(std::move(result->data))));
  } catch (const std::exception& e) {
    // Reports a decompression failure as INVALID_TRANSFORM with the compressor's own text.
    // Anything thrown that is not a std::exception passes through to the catch in
    // StrategyPayloadSerializer::unpack.
    return drosk::Try<UnpackedPayload<M>>(drosk::exception_holder(
        RpcAppError(RpcAppError::INVALID_TRANSFORM, std::string("decompression failure: ") + e.what())));
  }
  return result;
}

// ---- the serializer --------------------------------------------------------------

template <class Metadata>
Payload StrategyPayloadSerializer::packWithFds(Metadata* metadata, std::unique_ptr<drosk::IoChunk> data,
                                               drosk::FdBundle fds, bool useBinary, drosk::IoTransport* transport,
                                               BufferAllocator* allocate) const {
  // Dispatches on the strategy held in the variant. The default one has its checksum cleared and
  // null data replaced here, since its packing is called directly; the other strategies see to
  // both matters in their own way. Exceptions from packing reach the caller.
  return std::visit(
      [&](const auto& strategy) -> Payload {
        using S = std::decay_t<decltype(strategy)>;
        if constexpr (std::is_same_v<S, DefaultPayloadSerializerStrategy>) {
          dropUnsupportedChecksum(*metadata);
          return DefaultPayloadSerializerStrategy::packWithFds(metadata, orEmpty(std::move(data)), std::move(fds),
                                                               useBinary, transport, allocate);
        } else {
          return strategy.packWithFds(metadata, std::move(data), std::move(fds), useBinary, transport, allocate);
        }
      },
      strategy_);
}

template <class M>
drosk::Try<UnpackedPayload<M>> StrategyPayloadSerializer::unpack(Payload&& payload,
                                                                 bool binaryMetadata) const noexcept {
  // The method is noexcept, so an exception that got out would end the process. Whatever a
  // strategy throws is returned inside the Try instead, and callers have one place to look for
  // errors.
  try {
    return std::visit(
        [&](const auto& strategy) -> drosk::Try<UnpackedPayload<M>> {
          using S = std::decay_t<decltype(strategy)>;
          if constexpr (std::is_same_v<S, DefaultPayloadSerializerStrategy>) {
            return tryUnpackPayload<M>(std::move(payload), binaryMetadata);
          } else {
            return strategy.template unpack<M>(std::move(payload), binaryMetadata);
          }
        },
        strategy_);
  } catch (...) {
    return drosk::Try<UnpackedPayload<M>>(drosk::exception_holder(std::current_exception()));
  }
}

// The template bodies live in this source file, so code elsewhere can link only to the
// instantiations listed here. Packing covers request and stream metadata, unpacking covers
// response and stream metadata; a new metadata type needs its own line.
template void dropUnsupportedChecksum<RequestRpcMetadata>(RequestRpcMetadata&);
template void dropUnsupportedChecksum<StreamPayloadMetadata>(StreamPayloadMetadata&);
template Payload StrategyPayloadSerializer::packWithFds<RequestRpcMetadata>(RequestRpcMetadata*,
                                                                            std::unique_ptr<drosk::IoChunk>,
                                                                            drosk::FdBundle, bool,
                                                                            drosk::IoTransport*,
                                                                            BufferAllocator*) const;
template Payload StrategyPayloadSerializer::packWithFds<StreamPayloadMetadata>(StreamPayloadMetadata*,
                                                                               std::unique_ptr<drosk::IoChunk>,
                                                                               drosk::FdBundle, bool,
                                                                               drosk::IoTransport*,
                                                                               BufferAllocator*) const;
template drosk::Try<UnpackedPayload<ResponseRpcMetadata>> StrategyPayloadSerializer::unpack<ResponseRpcMetadata>(
    Payload&&, bool) const noexcept;
template drosk::Try<UnpackedPayload<StreamPayloadMetadata>>
StrategyPayloadSerializer::unpack<StreamPayloadMetadata>(Payload&&, bool) const noexcept;

}  // namespace tarn::rivet
