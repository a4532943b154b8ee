// The packing strategy of a connection that agreed on a custom compressor
// at set-up: data marked CUSTOM is compressed with it before packing and
// uncompressed with it after unpacking; everything else is the default's.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <tarn/rivet/payload/CustomCompressor.h>
#include <tarn/rivet/payload/DefaultPayloadSerializerStrategy.h>
#include <tarn/transport/RpcTransportError.h>

namespace tarn::rivet {

struct CustomCompressionPayloadSerializerStrategyOptions {
  std::shared_ptr<CustomCompressor> compressor;
};

template <class Base>
class CustomCompressionPayloadSerializerStrategy : public Base {
 public:
  // std::invalid_argument without a compressor.
  explicit CustomCompressionPayloadSerializerStrategy(CustomCompressionPayloadSerializerStrategyOptions options)
      : compressor_(std::move(options.compressor)) {
    if (!compressor_) {
      throw std::invalid_argument("compressor cannot be null for CustomCompressionPayloadSerializerStrategy");
    }
  }

  const std::shared_ptr<CustomCompressor>& compressor() const noexcept { return compressor_; }

  template <class Metadata>
  Payload packWithFds(Metadata* metadata, std::unique_ptr<drosk::IoChunk> data, drosk::FdBundle fds, bool useBinary,
                      drosk::IoTransport* transport, BufferAllocator* allocate) const {
    if (isCustom(metadata->get_compression()) && data) data = compressor_->compressBuffer(std::move(data));
    return Base::packWithFds(metadata, std::move(data), std::move(fds), useBinary, transport, allocate);
  }

  // A compressor failure (a std::exception) is RpcTransportError UNKNOWN
  // "Failed to unpack payload with custom compression: <what>".
  template <class T>
  drosk::Try<T> unpack(Payload&& payload, bool useBinary) const {
    drosk::Try<T> result = Base::template unpack<T>(std::move(payload), useBinary);
    if (!result.hasValue() || !isCustom(result->metadata.get_compression())) return result;
    try {
      auto data = std::move(result->payload);
      result->payload = compressor_->uncompressBuffer(data ? std::move(data) : drosk::IoChunk::create(0));
    } catch (const std::exception& e) {
      return drosk::Try<T>(drosk::exception_holder(transport::RpcTransportError(
          transport::RpcTransportError::UNKNOWN,
          std::string("Failed to unpack payload with custom compression: ") + e.what())));
    }
    return result;
  }

 private:
  static bool isCustom(const CompressionAlgorithm* compression) noexcept {
    return compression && *compression == CompressionAlgorithm::CUSTOM;
  }

  std::shared_ptr<CustomCompressor> compressor_;
};

}  // namespace tarn::rivet
