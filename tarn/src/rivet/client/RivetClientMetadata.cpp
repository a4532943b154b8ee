// The set-up of the connection and the server's push metadata: the SETUP
// frame with its metadata record, the server's answer to it (version,
// brisk, custom compression) and its other pushes (stream headers, drain
// notice).
#include <algorithm>
#include <cstring>
#include <string>

#include "drosk/io/IoChunkQueue.h"
#include "tarn/protocol/BinaryProtocol.h"
#include "tarn/protocol/CompactProtocol.h"
#include "tarn/rivet/RivetFlags.h"
#include "tarn/rivet/client/RivetClient.h"

namespace tarn::rivet {

using transport::RpcTransportError;

namespace {
constexpr std::size_t kGrowth = 16320;

// The inner scope ends the writer before the queue's chain is moved out. If nothing was written
// the chain is null and an empty chunk takes its place, so callers can use the result without a
// null check.
template <class Writer, class T>
std::unique_ptr<drosk::IoChunk> serializeWith(const T& value) {
  drosk::IoChunkQueue queue;
  {
    Writer w;
    w.setOutput(&queue, kGrowth);
    value.write(w);
  }
  auto chain = queue.move();
  return chain ? std::move(chain) : drosk::IoChunk::create(0);
}
}  // namespace

// Lays the set-up metadata out as a 4-byte protocol key followed by the serialized record. With 10
// bytes of record, 14 are used, or 10 when the flag skips the key; a null record leaves just the
// key.
SetupFrame RivetClient::makeSetupFrame(std::unique_ptr<drosk::IoChunk> serializedSetupMetadata,
                                       bool encodeMetadataUsingBinary) {
  const std::size_t size = serializedSetupMetadata ? serializedSetupMetadata->computeChainDataLength() : 0;
  // Sized for the key and the whole chain at once, since the copies below write straight into the
  // tail and do not grow the buffer.
  auto buffer = drosk::IoChunk::create(size + 4);
  if (!TARN_FLAG_WRAPPER__rivet_client_rivet_skip_protocol_key().get()) {
    static constexpr std::uint8_t kNewKey[4] = {0xF0, 0x9F, 0x9A, 0x80};
    static constexpr std::uint8_t kOldKey[4] = {0x00, 0x00, 0x00, 0x01};
    const bool newKey = TARN_FLAG_WRAPPER__rivet_client_new_protocol_key().get();
    std::memcpy(buffer->writableTail(), newKey ? kNewKey : kOldKey, 4);
    // memcpy does not move the tail. Without this step the record would be written over the key.
    buffer->append(4);
  }
  if (serializedSetupMetadata) {
    // The record may lie in several linked chunks; they are joined here into the one buffer.
    for (auto range : *serializedSetupMetadata) {
      std::memcpy(buffer->writableTail(), range.data(), range.size());
      buffer->append(range.size());
    }
  }
  return SetupFrame(Flags::none(), std::string(), Payload::makeFromMetadataAndData(std::move(buffer), nullptr), true,
                    encodeMetadataUsingBinary);
}

bool RivetClient::nothingSentYet() const noexcept {
  // Both conditions are needed: the set-up bytes are still held here, and no write has been
  // scheduled. terminateInteraction relies on this to skip its push.
  return setup_.setupBytes_ && !writes_.queue_.hasScheduledWrites();
}

RivetClient::Setup RivetClient::makeSetup(std::unique_ptr<drosk::IoChunk> serializedSetupMetadata,
                                          bool encodeMetadataUsingBinary) {
  Setup setup;
  setup.setupFrame_ = std::make_unique<SetupFrame>(makeSetupFrame(std::move(serializedSetupMetadata), encodeMetadataUsingBinary));
  // Recorded next to the frame that announces it, so that later metadata, such as sendComplete's,
  // is packed in the encoding the server was told about.
  setup.encodeMetadataUsingBinary_ = encodeMetadataUsingBinary;
  return setup;
}

bool RivetClient::setupMetadataUsesBinary(const RequestSetupMetadata& setupMetadata) {
  // The pointer tells whether the field was set, so an explicit false wins over the flag, which
  // decides just when the field is absent.
  if (const bool* binary = setupMetadata.get_encodeMetadataUsingBinary()) return *binary;
  return TARN_FLAG_WRAPPER__rivet_client_binary_rpc_metadata_encoding().get();
}

std::unique_ptr<drosk::IoChunk> RivetClient::serializeSetupMetadata(const RequestSetupMetadata& setupMetadata,
                                                                    bool binary) {
  return binary ? serializeWith<BinaryWireWriter>(setupMetadata) : serializeWith<CompactWireWriter>(setupMetadata);
}

// Despite the rvalue reference, the delegated call just reads setupMetadata, which is why the body
// can still look at it afterwards.
RivetClient::RivetClient(drosk::IoLoop& loop, TransportPtr transport, RequestSetupMetadata&& setupMetadata,
                         std::chrono::milliseconds keepAliveTimeout, std::shared_ptr<std::pmr::memory_resource> allocator)
    : RivetClient(loop, std::move(transport),
                  serializeSetupMetadata(setupMetadata, setupMetadataUsesBinary(setupMetadata)),
                  setupMetadataUsesBinary(setupMetadata), keepAliveTimeout, std::move(allocator)) {
  if (const auto* request = setupMetadata.get_compressionSetupRequest();
      request && request->getType() == CompressionSetupRequest::Type::custom) {
    // Kept until the server answers: handleSetupResponseCustomCompression needs the request to
    // make the compressor. Requests of other types are not kept.
    setup_.customCompressionSetupRequest_ = request->get_custom();
  }
}

bool RivetClient::encodeMetadataUsingBinary() const noexcept { return setup_.encodeMetadataUsingBinary_; }

PayloadSerializer::Ptr RivetClient::payloadSerializer() const {
  // Until a serializer of its own is set, the connection uses the shared instance. A custom
  // compressor accepted at set-up changes this.
  return setup_.ownSerializer_ ? setup_.ownSerializer_->get() : PayloadSerializer::getInstance();
}

void RivetClient::setPayloadSerializer(std::unique_ptr<PayloadSerializer> serializer) {
  // The holder is made once; later calls replace the serializer inside it.
  if (!setup_.ownSerializer_) setup_.ownSerializer_ = std::make_unique<PayloadSerializerHolder>();
  setup_.ownSerializer_->reset(std::move(serializer));
}

void RivetClient::handleMetadataPush(std::unique_ptr<drosk::IoChunk> frame) {
  MetadataPushFrame pushFrame(std::move(frame));
  // An empty push is ignored, not treated as corrupt.
  if (pushFrame.metadata().computeChainDataLength() == 0) return;
  ServerPushMetadata push;
  try {
    // Pushes are read as compact, whichever encoding was chosen for request metadata.
    CompactWireReader reader;
    reader.setInput(&pushFrame.metadata());
    // Has to come before the read, because it applies to what this reader parses next.
    flags::boundMetadataEntries(reader);
    push.readUncounted(reader);
  } catch (...) {
    // Whatever the parse throws closes the connection with this one error; the exception's own
    // text is not passed on.
    close(drosk::exception_holder(
        RpcTransportError(RpcTransportError::CORRUPTED_DATA, "Failed to deserialize metadata push frame")));
    return;
  }
  switch (push.getType()) {
    case ServerPushMetadata::Type::setupResponse: handleSetupResponse(push); return;
    case ServerPushMetadata::Type::streamHeadersPush: {
      auto& headers = push.mutable_streamHeadersPush();
      const std::int32_t* id = headers.get_streamId();
      // A push without an id is looked up as stream 0. If no stream is found, for instance because
      // it has already ended, the headers are dropped and the connection goes on.
      ServerCallback* stream = streams_.find(StreamId(id ? std::uint32_t(*id) : 0));
      if (!stream) return;
      const auto kind = stream->kind();
      // Headers reach just the two stream kinds; other callbacks registered under the id are left
      // alone.
      if (kind != ServerCallback::Kind::STREAM && kind != ServerCallback::Kind::STREAM_WITH_CHUNK_TIMEOUT) return;
      HeadersPayloadContent* content = headers.get_headersPayloadContent();
      // Missing content is passed on as an empty record, so the stream still hears that headers
      // came.
      stream->onStreamHeaders(content ? std::move(*content) : HeadersPayloadContent());
      return;
    }
    case ServerPushMetadata::Type::drainCompletePush: {
      const DrainCompleteCode* code = push.get_drainCompletePush().get_drainCompleteCode();
      // A drain notice without a code, or with another one, has no effect here; just the memory
      // limit closes the connection.
      if (!code || *code != DrainCompleteCode::EXCEEDED_INGRESS_MEM_LIMIT) return;
      ResponseRpcError error;
      error.name_utf8_ref() = "OVERLOAD";
      error.what_utf8_ref() = "Exceeded ingress memory limit";
      error.set_category(ResponseRpcErrorCategory::LOADSHEDDING);
      error.set_code(ResponseRpcErrorCode::OVERLOAD);
      // Here the reason for closing is a RivetException, with the overload error serialized as its
      // body, not an RpcTransportError.
      close(drosk::exception_holder(RivetException(ErrorCode::REJECTED, serializeWith<CompactWireWriter>(error))));
      return;
    }
    default: return;
  }
}

void RivetClient::handleSetupResponse(ServerPushMetadata& push) {
  // The client's own push goes out before the response is applied, so it is sent even if the
  // compression answer below closes the connection.
  sendTransportMetadataPush();
  const SetupResponse& response = push.get_setupResponse();
  const std::int32_t* version = response.get_version();
  // Capped because the field is set from 16 bits: a version of 10 stays 10, 40000 is stored as
  // 32767, and a missing one as 0.
  setup_.serverVersion_ = version ? std::int16_t(std::min<std::int32_t>(*version, 0x7FFF)) : std::int16_t(0);
  const bool* brisk = response.get_briskSupported();
  setup_.serverBriskSupported_ = brisk ? *brisk : false;
  if (const CompressionSetupResponse* compression = response.get_compressionSetupResponse()) {
    // An empty holder means the compressor was set up; an error means the two sides do not agree
    // on compression, and the connection closes.
    if (auto error = handleSetupResponseCustomCompression(*compression)) close(std::move(error));
  }
}

// Reports failure by its return value and leaves closing to the caller. The setup_ fields change
// at the very end, after the checks have passed, so a failed answer leaves the old serializer in
// use.
drosk::exception_holder RivetClient::handleSetupResponseCustomCompression(const CompressionSetupResponse& response) {
  if (response.getType() != CompressionSetupResponse::Type::custom) {
    return drosk::exception_holder(RpcTransportError(
        RpcTransportError::NOT_SUPPORTED, "Only 'custom' compressor setup response is supported on client."));
  }
  const CustomCompressionSetupResponse& custom = response.get_custom();
  auto factory = CustomCompressorRegistry::get(custom.get_compressorName());
  if (!factory) {
    return drosk::exception_holder(RpcTransportError(
        RpcTransportError::NOT_SUPPORTED, "Custom compressor " + custom.get_compressorName() + " is not supported on client."));
  }
  if (!setup_.customCompressionSetupRequest_) {
    return drosk::exception_holder(RpcTransportError(
        RpcTransportError::INTERNAL_ERROR,
        "Trying to setup custom compression on client without a valid request. Maybe it has already been moved out? "
        "Did we somehow invoke handleSetupResponseCustomCompression more than once?"));
  }
  std::shared_ptr<CustomCompressor> compressor;
  try {
    // Works on a copy, so the kept request is still there if the factory throws.
    const CustomCompressionSetupRequest request = *setup_.customCompressionSetupRequest_;
    compressor = factory->make(request, custom);
  } catch (const std::exception& e) {
    return drosk::exception_holder(RpcTransportError(
        RpcTransportError::INVALID_SETUP, std::string("Failed to make custom compressor on client due to: ") + e.what()));
  }
  if (!compressor) {
    return drosk::exception_holder(
        RpcTransportError(RpcTransportError::INVALID_SETUP, "Failed to make custom compressor on client."));
  }
  // Index 2 picks the third strategy, the one with a custom compressor. The options take a shared
  // copy of the pointer, so this has to come before the move into setup_ below.
  setPayloadSerializer(std::make_unique<PayloadSerializer>(
      PayloadSerializer::Strategy(std::in_place_index<2>, CustomCompressionPayloadSerializerStrategyOptions{compressor})));
  setup_.customCompressor_ = std::move(compressor);
  return {};
}

}  // namespace tarn::rivet
