// Packing of an outgoing payload: the data compressed as its metadata says,
// the descriptors announced in the metadata, and the metadata serialized in
// front of the data. When the data is one unshared buffer with room enough
// in front, the metadata goes into that room and no buffer is allocated;
// otherwise the metadata gets a buffer of its own with the data linked
// behind it. Either way 16 bytes stay free in front for the frame header.
//
// Metadata is RequestRpcMetadata or StreamPayloadMetadata. Any thread;
// nothing is shared.
//
// Unpacking a received payload into a first response or a stream item:
// the metadata decoded from the front, cut off in place, and the data
// uncompressed as the metadata says (CUSTOM data is left as it came).
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>

#include <drosk/ExceptionHolder.h>
#include <drosk/Try.h>
#include <drosk/io/IoChunk.h>
#include <drosk/io/IoChunkQueue.h>
#include <drosk/io/async/FdBundle.h>

#include <tarn/async/StreamPayloads.h>
#include <tarn/rivet/framing/Frames.h>
#include <tarn/rivet/payload/PayloadUnpack.h>
#include <tarn/rpc_metadata/RpcMetadata.h>

namespace drosk {
class IoTransport;
}

namespace tarn::rivet {

// Free bytes kept in front of a packed payload for the frame header.
inline constexpr std::size_t kPayloadFrameHeadroom = 16;
// The smallest buffer made for metadata that does not fit in front of the data.
inline constexpr std::size_t kMinMetadataBuffer = 1024;

// The metadata record of a received first response or stream item.
template <class T>
using ReceivedMetadataOf =
    std::conditional_t<std::is_same_v<T, FirstResponsePayload>, ResponseRpcMetadata, StreamPayloadMetadata>;

// The first response or stream item made of an unpacked payload, without
// descriptors (the caller attaches those it receives).
template <class T>
T makeReceivedPayload(UnpackedPayload<ReceivedMetadataOf<T>>&& unpacked) {
  if constexpr (std::is_same_v<T, FirstResponsePayload>) {
    return FirstResponsePayload(std::move(unpacked.data), std::move(unpacked.metadata));
  } else {
    return StreamPayload(std::move(unpacked.data), std::move(unpacked.metadata), false);
  }
}

class DefaultPayloadSerializerStrategy {
 public:
  // T is FirstResponsePayload or StreamPayload; every failure is the Try's
  // exception.
  template <class T>
  static drosk::Try<T> unpack(Payload&& payload, bool useBinary) noexcept {
    auto unpacked = tryUnpackPayload<ReceivedMetadataOf<T>>(std::move(payload), useBinary);
    if (unpacked.hasException()) return drosk::Try<T>(std::move(unpacked).exception());
    return drosk::Try<T>(makeReceivedPayload<T>(std::move(unpacked).value()));
  }
  // The records that travel on their own (error data, pushes).
  template <class M>
  static std::size_t unpackCompact(M& out, const drosk::IoChunk* chain) {
    return rivet::unpackCompact(out, chain);
  }
  template <class M>
  static std::unique_ptr<drosk::IoChunk> packCompact(const M& value) {
    return rivet::packCompact(value);
  }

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
