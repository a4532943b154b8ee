/*
 * Builds outgoing payloads from metadata, data and file descriptors, and keeps the process-wide
 * serializer and compressor registry. packWithFds compresses the data, announces descriptors in
 * the metadata and calls finalizePayload, which picks the wire format; makePayload then writes the
 * metadata into the data buffer's headroom or into a new buffer in front. The order matters,
 * because the metadata must be complete before it is serialized. Checksum and codec helpers fill
 * or check metadata fields around these steps. Shared objects are replaced whole, while readers
 * may still hold the old one.
 */
#include <tarn/rivet/payload/PayloadSerializer.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <drosk/concurrency/Random.h>
#include <drosk/logging/LogStreamProcessor.h>

#include <tarn/RpcAppError.h>
#include <tarn/protocol/BinaryProtocol.h>
#include <tarn/protocol/CompactProtocol.h>
#include <tarn/rivet/FdSocket.h>
#include <tarn/rivet/payload/CompressionConfig.h>
#include <tarn/rivet/payload/PayloadCodec.h>
#include "drosk/system/MakeAtLoad.h"

namespace tarn::rivet {

namespace {
constexpr std::size_t kWriterGrowth = 16320;
}  // namespace

// ---- the serializer and its holders ----------------------------------------------

PayloadSerializer::PayloadSerializerHolder::~PayloadSerializerHolder() { reset(nullptr); }

// Returns the serializer with a hazard pointer held in the Ptr, so it stays alive for the caller
// even if reset() replaces it meanwhile. Each pass returns what is installed, or tries to install
// a default and goes round again, since the new one also has to be protected before it is used.
PayloadSerializer::Ptr PayloadSerializer::PayloadSerializerHolder::get() {
  for (;;) {
    drosk::HazardPointer protection = drosk::make_hazard_pointer(*domain_);
    if (PayloadSerializer* current = protection.protect(serializer_)) return Ptr(current, std::move(protection));
    // None yet: install one with the default strategy, unless another
    // thread gets there first; either way take what is installed then.
    auto fresh = std::make_unique<PayloadSerializer>(Strategy(DefaultPayloadSerializerStrategy()));
    PayloadSerializer* expected = nullptr;
    if (serializer_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
      // The holder owns the object from here, so the unique_ptr must let go of it. A thread that
      // loses the exchange keeps ownership, and its spare object is freed at the end of the pass.
      fresh.release();
    }
  }
}

// Null empties the holder, and the next get() installs a default. The old serializer is retired,
// not deleted, because a Ptr from get() may still protect it. The exchange hands each old pointer
// to just one caller, so none is retired twice.
void PayloadSerializer::PayloadSerializerHolder::reset(std::unique_ptr<PayloadSerializer> serializer) {
  PayloadSerializer* old = serializer_.exchange(serializer.release(), std::memory_order_acq_rel);
  if (old) old->retire(*domain_);
}

PayloadSerializer::PayloadSerializerHolder& PayloadSerializer::instanceHolder() {
  // Never destroyed: a thread still packing at exit keeps a valid serializer.
  static auto* holder = new PayloadSerializerHolder();
  return *holder;
}
// Builds the holder at load, so the static inside the function already exists when threads first
// ask for it.
DROSK_MAKE_AT_LOAD(PayloadSerializer::instanceHolder());

// Replaces the whole struct, not only the algorithm, so a sum or salt set earlier does not stay
// behind. The exchange returns false to the first thread only, which keeps the warning to one per
// process.
void dropUnsupportedChecksum(Checksum& checksum) {
  if (checksum.get_algorithm() == ChecksumAlgorithm::NONE) return;
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true, std::memory_order_relaxed)) {
    DROSK_LOG(WARNING) << "Checksum is not supported, but checksum was set";
  }
  Checksum none;
  none.set_algorithm(ChecksumAlgorithm::NONE);
  checksum = std::move(none);
}

// An absent field or NONE gives no checksum. The field is only read for its algorithm; the result
// is a new Checksum with a fresh random salt, stored beside the sum so that the receiver can
// repeat the calculation.
std::optional<Checksum> calculatePayloadChecksum(const drosk::IoChunk& data, const Checksum* field) {
  if (!field || field->get_algorithm() == ChecksumAlgorithm::NONE) return std::nullopt;
  const ChecksumAlgorithm algorithm = field->get_algorithm();
  if (algorithm != ChecksumAlgorithm::CRC32 && algorithm != ChecksumAlgorithm::XXH3_64) {
    DROSK_LOG(ERR) << "calculateChecksum|Unsupported checksum algorithm";
    throw RpcAppError(RpcAppError::CHECKSUM_MISMATCH, "Unsupported checksum algorithm");
  }
  auto& random = drosk::xoshiro256pp::threadLocal();
  // Each draw is cut to 32 bits and the two are joined: high 1 and low 2 give the salt
  // 0x0000000100000002.
  const std::uint64_t high = std::uint32_t(random());
  const std::uint64_t low = std::uint32_t(random());
  const auto salt = std::int64_t((high << 32) | low);
  Checksum checksum;
  checksum.set_algorithm(algorithm);
  checksum.set_checksum(std::int64_t(algorithm == ChecksumAlgorithm::CRC32 ? detail::CRC32Logic::crc32c(data, salt)
                                                                            : detail::XXH3Logic::xxh3(data, salt)));
  checksum.set_salt(salt);
  return checksum;
}

// There is one slot, so only the name registered last is found; other names give null. The loaded
// entry is held by a shared pointer, so a registration on another thread cannot free it during the
// comparison.
std::shared_ptr<CustomCompressorFactory> CustomCompressorRegistry::get(std::string_view name) {
  const std::shared_ptr<const Entry> entry = slot().load();
  if (entry && entry->name == name) return entry->factory;
  return nullptr;
}

// Name and factory are published together in one immutable entry, so a reader cannot pair a new
// name with an old factory. A null factory clears the slot, whatever the name is.
void CustomCompressorRegistry::registerFactory(std::string name, std::shared_ptr<CustomCompressorFactory> factory) {
  std::shared_ptr<const Entry> entry;
  if (factory) entry = std::make_shared<const Entry>(Entry{std::move(name), std::move(factory)});
  slot().store(std::move(entry));
}

// The slot is allocated once and never freed, so lookups still find it while the process exits.
drosk::ForkAwareSharedPtrSlot<const CustomCompressorRegistry::Entry>& CustomCompressorRegistry::slot() {
  static auto* entry = new drosk::ForkAwareSharedPtrSlot<const Entry>();
  return *entry;
}
// The result is dropped; the call is here to build the slot at load.
DROSK_MAKE_AT_LOAD(CustomCompressorRegistry::get(""));

template <class Metadata>
Payload DefaultPayloadSerializerStrategy::packWithFds(Metadata* metadata, std::unique_ptr<drosk::IoChunk> data,
                                                      drosk::FdBundle fds, bool useBinary,
                                                      drosk::IoTransport* transport, BufferAllocator* allocate) {
  if (const CompressionAlgorithm* compression = metadata->get_compression()) {
    if (compressesData(std::int32_t(*compression))) {
      // No buffer is no data: it compresses like an empty one.
      if (!data) data = drosk::IoChunk::create(0);
      data = compressBuffer(std::move(data), std::int32_t(*compression));
    }
  }
  // Without descriptors no sequence number is taken and the metadata gets no descriptor fields.
  if (fds.empty()) return finalizePayload(std::move(data), metadata, std::move(fds), useBinary, allocate);
  const FdAnnouncement announced = makeFdAnnouncement(fds, transport);
  // The number is in the metadata before the payload is built; building
  // can still throw (a caller's allocator), and then the number goes back
  // to the socket, or every later bundle would be out of sequence.
  try {
    FdMetadata& fdMetadata = metadata->fdMetadata_ref() ? *metadata->fdMetadata_ref() : metadata->fdMetadata_ref().emplace();
    fdMetadata.fdSeqNum_ref() = announced.fdSeqNum;
    fdMetadata.numFds_ref() = announced.numFds;
    // An empty bundle is passed and the real one is attached afterwards, so fds is still whole for
    // the catch block if building throws.
    Payload payload = finalizePayload(std::move(data), metadata, drosk::FdBundle(), useBinary, allocate);
    payload.fds() = std::move(fds);
    return payload;
  } catch (...) {
    returnUnsentFdSeqNum(transport, fds);
    throw;
  }
}

// The flag decides only how the metadata is encoded; the data bytes go on unchanged. Null data is
// accepted and gives a payload of metadata alone.
template <class Metadata>
Payload DefaultPayloadSerializerStrategy::finalizePayload(std::unique_ptr<drosk::IoChunk> data,
                                                          const Metadata* metadata, drosk::FdBundle fds,
                                                          bool useBinary, BufferAllocator* allocate) {
  Payload payload = useBinary ? makePayload<BinaryWireWriter>(*metadata, std::move(data), allocate)
                              : makePayload<CompactWireWriter>(*metadata, std::move(data), allocate);
  if (fds.size() > 0) payload.fds() = std::move(fds);
  return payload;
}

// Writing in front of the data needs a single buffer that nobody else shares and whose memory the
// chunk manages itself. The headroom must hold the size bound plus kPayloadFrameHeadroom, so a
// bound of 40 needs 40 bytes beyond that reserve. Null data is ruled out first, before anything is
// read from it.
bool DefaultPayloadSerializerStrategy::canUseHeadroom(const drosk::IoChunk* data, std::size_t sizeBound) noexcept {
  return data && !data->isChained() && data->isManagedOne() && !data->isSharedOne() &&
         data->headroom() >= sizeBound + kPayloadFrameHeadroom;
}

template <class Writer, class Metadata>
Payload DefaultPayloadSerializerStrategy::makePayload(const Metadata& metadata, std::unique_ptr<drosk::IoChunk> data,
                                                      BufferAllocator* allocate) {
  // Copying writer: nothing of the metadata is linked by reference, so what
  // it writes is bounded by the full size bound and stays in one buffer.
  Writer writer(ExternalBufferSharing::COPY);
  // This bound decides about the headroom, where an overrun makes packing fail. The
  // serializedSizeZC value below only sizes a first buffer, and the queue can add more if that is
  // too small.
  const std::size_t fullBound = metadata.serializedSize(writer);
  if (canUseHeadroom(data.get(), fullBound)) {
    return makePayloadWithHeadroom(writer, metadata, std::move(data), allocate);
  }
  return makePayloadWithoutHeadroom(std::size_t(metadata.serializedSizeZC(writer)), writer, metadata, std::move(data),
                                    allocate);
}

// Writes the metadata at the start of the data's own buffer and then slides it up against the
// data, which saves a buffer and leaves the data in place. Take capacity 200, headroom 100, 20
// bytes of data and 30 of metadata: the last 100 bytes are hidden while writing, the metadata
// moves from offset 0 to 70, and the payload covers bytes 70 to 119.
template <class Writer, class Metadata>
Payload DefaultPayloadSerializerStrategy::makePayloadWithHeadroom(Writer& writer, const Metadata& metadata,
                                                                  std::unique_ptr<drosk::IoChunk> data,
                                                                  BufferAllocator* allocate) {
  // Both values are read before clear(), which moves the start to the front of the buffer and sets
  // the length to 0.
  const std::size_t dataOffset = data->headroom();
  const std::size_t dataLength = data->length();
  drosk::IoChunk* buffer = data.get();
  buffer->clear();
  // Only the headroom is writable: the data bytes behind it stay as they are.
  const std::size_t hidden = buffer->capacity() - dataOffset;
  buffer->trimWritableTail(hidden);

  drosk::IoChunkQueue queue;
  if (allocate) queue.setAllocateFn(allocate);
  queue.append(std::move(data));
  std::size_t written = 0;
  {
    writer.setOutput(&queue, kWriterGrowth);
    written = metadata.write(writer);
    // The writer belongs to the caller and outlives the local queue, so it is detached before the
    // chain is taken.
    writer.setOutput(nullptr, kWriterGrowth);
  }
  // Metadata that outgrows the room shows as another buffer in the chain, or as a length that
  // differs from the count written.
  std::unique_ptr<drosk::IoChunk> chain = queue.move();
  if (!chain || chain.get() != buffer || chain->isChained() || chain->length() != written ||
      written + kPayloadFrameHeadroom > dataOffset) {
    // The size bound is an upper bound of what is written; a record whose
    // bound is wrong must not overwrite the data.
    throw std::logic_error("metadata exceeded its serialized size bound");
  }
  // Has to come before the append below, which extends the length over the data bytes again.
  buffer->trimWritableTail(std::size_t(0) - hidden);  // gives the data area back
  std::uint8_t* base = buffer->writableBuffer();
  // The two ranges can overlap, hence memmove: 60 bytes written with 100 bytes of headroom go from
  // 0-59 to 40-99.
  std::memmove(base + dataOffset - written, base, written);
  // The start goes back to the front, the length is extended to the end of the data, and the
  // unused front is cut off. No data byte is copied.
  buffer->clear();
  buffer->append(dataOffset + dataLength);
  buffer->trimStart(dataOffset - written);
  return Payload(std::move(chain), written);
}

// The metadata gets a buffer of its own and the data is linked behind it, so the data may be null,
// shared or chained.
template <class Writer, class Metadata>
Payload DefaultPayloadSerializerStrategy::makePayloadWithoutHeadroom(std::size_t sizeBound, Writer& writer,
                                                                     const Metadata& metadata,
                                                                     std::unique_ptr<drosk::IoChunk> data,
                                                                     BufferAllocator* allocate) {
  // The size counts the reserve as well, so at least sizeBound bytes remain for the metadata once
  // the reserve is set aside.
  const std::size_t size = std::max(sizeBound + kPayloadFrameHeadroom, kMinMetadataBuffer);
  std::unique_ptr<drosk::IoChunk> first = allocate ? (*allocate)(size) : drosk::IoChunk::create(size);
  first->reserve(kPayloadFrameHeadroom, 0);
  drosk::IoChunkQueue queue;
  if (allocate) queue.setAllocateFn(allocate);
  queue.append(std::move(first));
  std::size_t written = 0;
  {
    writer.setOutput(&queue, kWriterGrowth);
    written = metadata.write(writer);
    writer.setOutput(nullptr, kWriterGrowth);
  }
  if (data) queue.append(std::move(data), false, false);
  std::unique_ptr<drosk::IoChunk> chain = queue.move();
  if (!chain) chain = drosk::IoChunk::create(0);
  return Payload(std::move(chain), written);
}

// Only records the choice; packWithFds compresses later by the field set here. Without a codec, or
// when shouldCompress declines, the field stays as it was. An unknown codec type or preset
// therefore throws only for a payload that is to be compressed.
void setCompressionCodec(const CompressionConfig& config, StreamPayloadMetadata& metadata,
                         std::uint64_t payloadSize) {
  const CodecConfig* codec = config.get_codecConfig();
  if (!codec) return;
  const std::int64_t* limit = config.get_compressionSizeLimit();
  // Clamped because the size is handled as a signed number: 2^63 cast directly would become
  // negative and look smaller than any real payload.
  const std::int64_t size = payloadSize > std::uint64_t(INT64_MAX) ? INT64_MAX : std::int64_t(payloadSize);
  if (!shouldCompress(size, limit ? std::optional<std::int64_t>(*limit) : std::nullopt)) return;
  metadata.compression_ref() = compressionAlgorithmFromCodecConfig(*codec);
}

// An empty holder means that the reply passed or that there was nothing to check; a mismatch or an
// unsupported algorithm is returned in the holder, not thrown. Data marked as compressed is not
// checked here.
drosk::exception_holder verifyReplyChecksum(std::uint8_t requestChecksumChoice, const Checksum* checksum,
                                            const CompressionAlgorithm* compression, const drosk::IoChunk* data) {
  // Only the choices 1, 2 and 3 ask for a check.
  if (requestChecksumChoice == 0 || requestChecksumChoice > 3) return {};
  if (!checksum) return {};
  if (compression && *compression != CompressionAlgorithm::NONE) return {};
  const ChecksumAlgorithm algorithm = checksum->get_algorithm();
  if (algorithm == ChecksumAlgorithm::NONE) return {};
  const std::int64_t salt = checksum->get_salt();
  const std::int64_t expected = checksum->get_checksum();
  // Null data is summed like an empty chain, so with CRC32 and salt 7 the expected checksum is 7.
  const auto empty = drosk::IoChunk::create(0);
  const drosk::IoChunk& chain = data ? *data : *empty;
  std::uint64_t computed = 0;
  switch (algorithm) {
    case ChecksumAlgorithm::CRC32:
      computed = detail::CRC32Logic::crc32c(chain, salt);
      break;
    case ChecksumAlgorithm::XXH3_64:
      computed = detail::XXH3Logic::xxh3(chain, salt);
      break;
    default:
      DROSK_LOG(ERR) << "validateChecksum|Unsupported checksum algorithm";
      return drosk::exception_holder(RpcAppError(RpcAppError::CHECKSUM_MISMATCH, "Unsupported checksum algorithm"));
  }
  if (computed == std::uint64_t(expected)) return {};
  return drosk::exception_holder(RpcAppError(RpcAppError::CHECKSUM_MISMATCH, "Checksum mismatch"));
}

// The template bodies live in this source, so other translation units can link only the
// combinations listed here. A new metadata type needs its own lines for both packing functions and
// for makePayload with each writer.
template Payload DefaultPayloadSerializerStrategy::packWithFds<RequestRpcMetadata>(
    RequestRpcMetadata*, std::unique_ptr<drosk::IoChunk>, drosk::FdBundle, bool, drosk::IoTransport*,
    BufferAllocator*);
template Payload DefaultPayloadSerializerStrategy::packWithFds<StreamPayloadMetadata>(
    StreamPayloadMetadata*, std::unique_ptr<drosk::IoChunk>, drosk::FdBundle, bool, drosk::IoTransport*,
    BufferAllocator*);
template Payload DefaultPayloadSerializerStrategy::finalizePayload<RequestRpcMetadata>(
    std::unique_ptr<drosk::IoChunk>, const RequestRpcMetadata*, drosk::FdBundle, bool, BufferAllocator*);
template Payload DefaultPayloadSerializerStrategy::finalizePayload<StreamPayloadMetadata>(
    std::unique_ptr<drosk::IoChunk>, const StreamPayloadMetadata*, drosk::FdBundle, bool, BufferAllocator*);
template Payload DefaultPayloadSerializerStrategy::makePayload<CompactWireWriter, RequestRpcMetadata>(
    const RequestRpcMetadata&, std::unique_ptr<drosk::IoChunk>, BufferAllocator*);
template Payload DefaultPayloadSerializerStrategy::makePayload<BinaryWireWriter, RequestRpcMetadata>(
    const RequestRpcMetadata&, std::unique_ptr<drosk::IoChunk>, BufferAllocator*);
template Payload DefaultPayloadSerializerStrategy::makePayload<CompactWireWriter, StreamPayloadMetadata>(
    const StreamPayloadMetadata&, std::unique_ptr<drosk::IoChunk>, BufferAllocator*);
template Payload DefaultPayloadSerializerStrategy::makePayload<BinaryWireWriter, StreamPayloadMetadata>(
    const StreamPayloadMetadata&, std::unique_ptr<drosk::IoChunk>, BufferAllocator*);

}  // namespace tarn::rivet
