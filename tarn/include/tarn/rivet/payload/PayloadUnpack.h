// Turning a received Rivet payload into its metadata record and its data:
// the metadata (Compact, or Binary when the connection encodes metadata in
// Binary) is decoded from the front of the chain and must take exactly the
// payload's metadata size; the metadata bytes are then cut off the chain in
// place (no data byte is copied); data the metadata names as compressed is
// uncompressed, never to more than the codec's uncompressed limit.
//
// Also the checksum check of received data and the Compact codec of the
// records that travel on their own (error data, push metadata).
//
// Reentrant; the hooks run on the unpacking thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "drosk/FunctionRef.h"
#include "drosk/Function.h"
#include "drosk/Try.h"
#include "tarn/RpcAppError.h"
#include "drosk/io/IoChunk.h"
#include "drosk/io/IoChunkQueue.h"
#include "tarn/protocol/BinaryProtocol.h"
#include "tarn/protocol/CompactProtocol.h"
#include "tarn/rivet/RivetFlags.h"
#include "tarn/rivet/framing/Frames.h"
#include "tarn/rpc_metadata/RpcMetadata.h"

namespace tarn::rivet {

// Reads M from the start of the chain with a Compact reader; returns the
// bytes consumed. std::runtime_error "Underflow" for a null chain.
template <class M>
std::size_t unpackCompact(M& out, const drosk::IoChunk* chain) {
  if (!chain) throw std::runtime_error("Underflow");
  CompactWireReader reader;
  reader.setInput(chain);
  flags::boundMetadataEntries(reader);
  out.readUncounted(reader);
  return reader.cursor().getCurrentPosition();
}

// The Compact bytes of a record.
template <class M>
std::unique_ptr<drosk::IoChunk> packCompact(const M& value) {
  drosk::IoChunkQueue queue;
  {
    CompactWireWriter writer;
    writer.setOutput(&queue, 16320);
    value.write(writer);
  }
  auto chain = queue.move();
  return chain ? std::move(chain) : drosk::IoChunk::create(0);
}

// The data of compression algorithm `algorithm`, uncompressed. NONE and
// CUSTOM come back as they are. A failure, an unknown algorithm or output
// past the codec's limit throws RpcAppError INVALID_TRANSFORM
// "decompression failure: <reason>".
std::unique_ptr<drosk::IoChunk> uncompressPayloadData(std::unique_ptr<drosk::IoChunk> data,
                                                      CompressionAlgorithm algorithm);

// While it lives, uncompressPayloadData on this thread produces at most
// `limit` bytes (when that is below the codec's own limit): what a
// connection still has room for when it unpacks a payload that it will hold
// for a consumer, checked while the data inflates rather than after. Past
// it the data fails as INVALID_TRANSFORM "decompression failure: <why>",
// the text `why` makes (only then; it must outlive the scope). Scopes nest;
// the innermost one counts.
class UncompressedBoundScope {
 public:
  UncompressedBoundScope(std::uint64_t limit, drosk::FunctionRef<std::string()> why) noexcept;
  ~UncompressedBoundScope();
  UncompressedBoundScope(const UncompressedBoundScope&) = delete;
  UncompressedBoundScope& operator=(const UncompressedBoundScope&) = delete;

  static const UncompressedBoundScope* current() noexcept;
  std::uint64_t limit() const noexcept { return limit_; }
  std::string why() const { return why_(); }
  // Whether a payload failed for passing this scope's limit.
  bool tripped() const noexcept { return tripped_; }
  void trip() const noexcept { tripped_ = true; }

 private:
  std::uint64_t limit_;
  drosk::FunctionRef<std::string()> why_;
  mutable bool tripped_ = false;
  const UncompressedBoundScope* outer_;
};

// The payload's chain with its first n bytes cut off in place: whole front
// buffers are freed, the next one is trimmed (and may be left empty).
std::unique_ptr<drosk::IoChunk> cutMetadata(std::unique_ptr<drosk::IoChunk> chain, std::size_t n);

template <class M>
struct UnpackedPayload {
  M metadata;
  std::unique_ptr<drosk::IoChunk> data;
};

// Decodes the metadata (std::out_of_range "metadata size mismatch" when the
// record takes another number of bytes than the metadata size), cuts it
// off, and uncompresses the data as the metadata's `compression` says. M is
// ResponseRpcMetadata or StreamPayloadMetadata. Throws on failure.
template <class M>
UnpackedPayload<M> unpackPayload(Payload&& payload, bool binaryMetadata) {
  UnpackedPayload<M> out;
  const std::size_t metadataSize = payload.metadataSize();
  if (metadataSize != 0) {
    std::size_t consumed;
    if (binaryMetadata) {
      BinaryWireReader reader;
      reader.setInput(&payload.buffer());
      flags::boundMetadataEntries(reader);
      out.metadata.readUncounted(reader);
      consumed = reader.cursor().getCurrentPosition();
    } else {
      consumed = unpackCompact(out.metadata, &payload.buffer());
    }
    if (consumed != metadataSize) throw std::out_of_range("metadata size mismatch");
  }
  out.data = cutMetadata(payload.moveBuffer(), metadataSize);
  if (const CompressionAlgorithm* algorithm = out.metadata.get_compression()) {
    out.data = uncompressPayloadData(std::move(out.data), *algorithm);
  }
  return out;
}

// The checksum check of received data. The hooks may be empty.
struct ChecksumHooks {
  drosk::Function<void()> mismatch;
  drosk::Function<void()> match;
  drosk::Function<void()> computed;
  drosk::Function<void()> absent;
};
// The checksum of the data under the algorithm, continued from the salt:
// CRC-32C (register started from the salt's low 32 bits) or XXH3-64 seeded
// with the salt. RpcAppError CHECKSUM_MISMATCH "Unsupported checksum
// algorithm" for any other algorithm.
std::int64_t computeChecksum(const drosk::IoChunk& data, ChecksumAlgorithm algorithm, std::int64_t salt);
// True when the data passes: no checksum, algorithm NONE, or a matching
// value.
bool validateChecksum(const drosk::IoChunk& data, const Checksum* checksum, ChecksumHooks& hooks);

// Warns (at most once a second) about a received checksum whose value is 0:
// the other side most likely does not compute checksums.
void validateInvalidChecksum(const Checksum& checksum);
// The error record of a failed checked unpack.
void logChecksumUnpackFailure(const std::exception_ptr& e, std::size_t metadataSize, std::size_t dataSize);

// unpackPayload with every failure as the Try's exception.
template <class M>
drosk::Try<UnpackedPayload<M>> tryUnpackPayload(Payload&& payload, bool binaryMetadata) noexcept {
  try {
    return drosk::Try<UnpackedPayload<M>>(unpackPayload<M>(std::move(payload), binaryMetadata));
  } catch (...) {
    return drosk::Try<UnpackedPayload<M>>(drosk::exception_holder(std::current_exception()));
  }
}

// The unpack of the checksum strategy: as tryUnpackPayload, then, for
// uncompressed data, the checksum check; a mismatch is RpcAppError
// CHECKSUM_MISMATCH "Checksum mismatch". Failures are logged.
template <class M>
drosk::Try<UnpackedPayload<M>> tryUnpackPayloadWithChecksum(Payload&& payload, bool binaryMetadata,
                                                            ChecksumHooks& hooks) noexcept {
  const std::size_t metadataSize = payload.metadataSize();
  if (metadataSize == 0) return tryUnpackPayload<M>(std::move(payload), binaryMetadata);
  const std::size_t dataSize = payload.dataSize();
  auto result = tryUnpackPayload<M>(std::move(payload), binaryMetadata);
  try {
    if (result.hasException()) std::rethrow_exception(result.exception().to_exception_ptr());
    const CompressionAlgorithm* compression = result->metadata.get_compression();
    if (compression && *compression != CompressionAlgorithm::NONE) return result;
    const Checksum* checksum = result->metadata.get_checksum();
    if (validateChecksum(*result->data, checksum, hooks)) return result;
    if (checksum) validateInvalidChecksum(*checksum);
    return drosk::Try<UnpackedPayload<M>>(
        drosk::exception_holder(RpcAppError(RpcAppError::CHECKSUM_MISMATCH, "Checksum mismatch")));
  } catch (...) {
    logChecksumUnpackFailure(std::current_exception(), metadataSize, dataSize);
    return drosk::Try<UnpackedPayload<M>>(drosk::exception_holder(std::current_exception()));
  }
}

}  // namespace tarn::rivet
