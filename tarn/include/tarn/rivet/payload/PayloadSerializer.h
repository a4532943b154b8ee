// Packing of an outgoing payload: the data compressed as its metadata says,
// the descriptors announced in the metadata, and the metadata serialized in
// front of the data. When the data is one unshared buffer with room enough
// in front, the metadata goes into that room and no buffer is allocated;
// otherwise the metadata gets a buffer of its own with the data linked
// behind it. Either way 16 bytes stay free in front for the frame header.
//
// Metadata is RequestRpcMetadata or StreamPayloadMetadata. Any thread;
// nothing is shared.
#pragma once

#include <cstdint>
#include <memory>

#include <drosk/ExceptionHolder.h>
#include <drosk/io/IoChunk.h>
#include <drosk/io/IoChunkQueue.h>
#include <drosk/io/async/FdBundle.h>

#include <tarn/rivet/framing/Frames.h>
#include <tarn/rpc_metadata/RpcMetadata.h>

namespace drosk {
class IoTransport;
}

namespace tarn::rivet {

// Free bytes kept in front of a packed payload for the frame header.
inline constexpr std::size_t kPayloadFrameHeadroom = 16;
// The smallest buffer made for metadata that does not fit in front of the data.
inline constexpr std::size_t kMinMetadataBuffer = 1024;

class DefaultPayloadSerializerStrategy {
 public:
  // Compresses the data when the metadata's compression names an algorithm
  // that compresses, announces the descriptors in the metadata (throwing
  // RpcTransportError when they cannot be sent) and finalizes.
  template <class Metadata>
  static Payload packWithFds(Metadata* metadata, std::unique_ptr<drosk::IoChunk> data, drosk::FdBundle fds,
                             bool useBinary, drosk::IoTransport* transport, BufferAllocator* allocate);

  // The metadata in front of the data, and the descriptors (when any) with
  // the payload.
  template <class Metadata>
  static Payload finalizePayload(std::unique_ptr<drosk::IoChunk> data, const Metadata* metadata, drosk::FdBundle fds,
                                 bool useBinary, BufferAllocator* allocate);

  template <class Writer, class Metadata>
  static Payload makePayload(const Metadata& metadata, std::unique_ptr<drosk::IoChunk> data,
                             BufferAllocator* allocate);

  // Whether the metadata, bounded by sizeBound bytes, can be written into
  // the data's own headroom.
  static bool canUseHeadroom(const drosk::IoChunk* data, std::size_t sizeBound) noexcept;

  template <class Writer, class Metadata>
  static Payload makePayloadWithHeadroom(Writer& writer, const Metadata& metadata,
                                         std::unique_ptr<drosk::IoChunk> data, BufferAllocator* allocate);
  template <class Writer, class Metadata>
  static Payload makePayloadWithoutHeadroom(std::size_t sizeBound, Writer& writer, const Metadata& metadata,
                                            std::unique_ptr<drosk::IoChunk> data, BufferAllocator* allocate);
};

// Marks a stream item for compression by the configuration: when its codec
// is set and the item is larger than the configuration's threshold (the
// one threshold rule of the payload codec).
void setCompressionCodec(const CompressionConfig& config, StreamPayloadMetadata& metadata,
                         std::uint64_t payloadSize);

// The check of a reply's (or a stream item's) data against the checksum in
// its metadata, run whenever the request asked for a checksum (choice 1 or
// 2, or the forced CRC32C), whatever serializer strategy is installed. An
// empty holder when the data passes: no checksum sent back, algorithm
// NONE, or compressed data (checked before compression by the sender).
// Otherwise RpcAppError type 14 "Checksum mismatch", or "Unsupported
// checksum algorithm" for an algorithm the client does not know.
drosk::exception_holder verifyReplyChecksum(std::uint8_t requestChecksumChoice, const Checksum* checksum,
                                            const CompressionAlgorithm* compression, const drosk::IoChunk* data);

extern template Payload DefaultPayloadSerializerStrategy::packWithFds<RequestRpcMetadata>(
    RequestRpcMetadata*, std::unique_ptr<drosk::IoChunk>, drosk::FdBundle, bool, drosk::IoTransport*,
    BufferAllocator*);
extern template Payload DefaultPayloadSerializerStrategy::packWithFds<StreamPayloadMetadata>(
    StreamPayloadMetadata*, std::unique_ptr<drosk::IoChunk>, drosk::FdBundle, bool, drosk::IoTransport*,
    BufferAllocator*);
extern template Payload DefaultPayloadSerializerStrategy::finalizePayload<RequestRpcMetadata>(
    std::unique_ptr<drosk::IoChunk>, const RequestRpcMetadata*, drosk::FdBundle, bool, BufferAllocator*);
extern template Payload DefaultPayloadSerializerStrategy::finalizePayload<StreamPayloadMetadata>(
    std::unique_ptr<drosk::IoChunk>, const StreamPayloadMetadata*, drosk::FdBundle, bool, BufferAllocator*);

}  // namespace tarn::rivet
