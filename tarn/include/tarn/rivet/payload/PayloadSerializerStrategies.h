// The two payload serializer strategies beside the default one, and the
// serializer a connection may hold in place of the process-wide one.
//
// ChecksumPayloadSerializerStrategy: packing computes the checksum the
// request asks for (CRC-32C or XXH3-64, salted with a fresh random value)
// and sends it in the metadata; unpacking checks received data against the
// checksum it carries. CustomCompressionPayloadSerializerStrategy: data
// whose metadata names CUSTOM compression goes through the connection's
// negotiated compressor both ways. Under the default and custom strategies
// a requested checksum cannot be computed: it is sent as NONE, with one
// warning per process.
//
// Strategies are not changed once built; a serializer may be used from any
// thread, and its hooks and compressor run on the packing or unpacking
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "drosk/Function.h"
#include "drosk/Try.h"
#include "drosk/io/IoChunk.h"
#include "drosk/io/async/FdBundle.h"
#include "tarn/rivet/framing/Frames.h"
#include "tarn/rivet/payload/PayloadSerializer.h"
#include "tarn/rivet/payload/PayloadUnpack.h"
#include "tarn/rpc_metadata/RpcMetadata.h"

namespace drosk {
class IoTransport;
}

namespace tarn::rivet {

// Replaces a requested checksum by one with algorithm NONE (value and salt
// unset); the field itself stays set. Warns the first time in the process.
template <class Metadata>
void dropUnsupportedChecksum(Metadata& metadata);

class ChecksumPayloadSerializerStrategy {
 public:
  // mismatch, match and absent run on unpacking; computed when a checksum
  // has been computed for a sent payload.
  using Hooks = ChecksumHooks;

  ChecksumPayloadSerializerStrategy() = default;
  explicit ChecksumPayloadSerializerStrategy(Hooks hooks) : hooks_(std::make_shared<Hooks>(std::move(hooks))) {}

  // The checksum of the data for the requested one: nothing when none (or
  // NONE) is requested; RpcAppError CHECKSUM_MISMATCH "Unsupported checksum
  // algorithm" for an algorithm this side cannot compute.
  std::optional<Checksum> calculateChecksum(const drosk::IoChunk& data, const Checksum* requested) const;

  template <class Metadata>
  Payload packWithFds(Metadata* metadata, std::unique_ptr<drosk::IoChunk> data, drosk::FdBundle fds, bool useBinary,
                      drosk::IoTransport* transport, BufferAllocator* allocate) const;

  template <class M>
  drosk::Try<UnpackedPayload<M>> unpack(Payload&& payload, bool binaryMetadata) const;

 private:
  std::shared_ptr<Hooks> hooks_ = std::make_shared<Hooks>();
};

// A compressor negotiated with the server at setup. Either operation may
// throw.
class CustomCompressor {
 public:
  virtual ~CustomCompressor() = default;
  virtual std::unique_ptr<drosk::IoChunk> compressBuffer(const drosk::IoChunk& data) = 0;
  virtual std::unique_ptr<drosk::IoChunk> uncompressBuffer(const drosk::IoChunk& data) = 0;
};

class CustomCompressionPayloadSerializerStrategy {
 public:
  explicit CustomCompressionPayloadSerializerStrategy(std::shared_ptr<CustomCompressor> compressor)
      : compressor_(std::move(compressor)) {}

  template <class Metadata>
  Payload packWithFds(Metadata* metadata, std::unique_ptr<drosk::IoChunk> data, drosk::FdBundle fds, bool useBinary,
                      drosk::IoTransport* transport, BufferAllocator* allocate) const;

  // As the default unpack; data marked CUSTOM is then uncompressed by the
  // compressor (its failure is RpcAppError INVALID_TRANSFORM
  // "decompression failure: <reason>").
  template <class M>
  drosk::Try<UnpackedPayload<M>> unpack(Payload&& payload, bool binaryMetadata) const;

  const std::shared_ptr<CustomCompressor>& compressor() const noexcept { return compressor_; }

 private:
  std::shared_ptr<CustomCompressor> compressor_;
};

// One of the three strategies, by index: 0 default, 1 checksum, 2 custom
// compression.
class StrategyPayloadSerializer {
 public:
  StrategyPayloadSerializer() = default;
  explicit StrategyPayloadSerializer(ChecksumPayloadSerializerStrategy s) : strategy_(std::move(s)) {}
  explicit StrategyPayloadSerializer(CustomCompressionPayloadSerializerStrategy s) : strategy_(std::move(s)) {}

  std::size_t strategyIndex() const noexcept { return strategy_.index(); }

  // Metadata is RequestRpcMetadata or StreamPayloadMetadata. Throws what
  // the strategy throws.
  template <class Metadata>
  Payload packWithFds(Metadata* metadata, std::unique_ptr<drosk::IoChunk> data, drosk::FdBundle fds, bool useBinary,
                      drosk::IoTransport* transport, BufferAllocator* allocate) const;

  // M is ResponseRpcMetadata or StreamPayloadMetadata. Never throws.
  template <class M>
  drosk::Try<UnpackedPayload<M>> unpack(Payload&& payload, bool binaryMetadata) const noexcept;

 private:
  std::variant<DefaultPayloadSerializerStrategy, ChecksumPayloadSerializerStrategy,
               CustomCompressionPayloadSerializerStrategy>
      strategy_;
};

}  // namespace tarn::rivet
