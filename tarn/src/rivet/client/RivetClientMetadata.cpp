// The parts of the connection that speak the RPC metadata records: the
// setup metadata in SETUP, and the server's push metadata (setup response,
// stream headers, drain notice).
#include <algorithm>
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

bool RivetClient::setupMetadataUsesBinary(const RequestSetupMetadata& setupMetadata) {
  if (const bool* binary = setupMetadata.get_encodeMetadataUsingBinary()) return *binary;
  return TARN_FLAG_WRAPPER__rivet_client_binary_rpc_metadata_encoding().get();
}

std::unique_ptr<drosk::IoChunk> RivetClient::serializeSetupMetadata(const RequestSetupMetadata& setupMetadata,
                                                                    bool binary) {
  return binary ? serializeWith<BinaryWireWriter>(setupMetadata) : serializeWith<CompactWireWriter>(setupMetadata);
}

RivetClient::RivetClient(drosk::IoLoop& loop, TransportPtr transport, RequestSetupMetadata&& setupMetadata,
                         std::chrono::milliseconds keepAliveTimeout, std::shared_ptr<std::pmr::memory_resource> allocator)
    : RivetClient(loop, std::move(transport),
                  serializeSetupMetadata(setupMetadata, setupMetadataUsesBinary(setupMetadata)),
                  setupMetadataUsesBinary(setupMetadata), keepAliveTimeout, std::move(allocator)) {
  if (const auto* request = setupMetadata.get_compressionSetupRequest();
      request && request->getType() == CompressionSetupRequest::Type::custom) {
    customCompressionSetupRequest_ = request->get_custom();
  }
}

void RivetClient::handleMetadataPush(std::unique_ptr<drosk::IoChunk> frame) {
  MetadataPushFrame pushFrame(std::move(frame));
  if (pushFrame.metadata().computeChainDataLength() == 0) return;
  ServerPushMetadata push;
  try {
    CompactWireReader reader;
    reader.setInput(&pushFrame.metadata());
    push.readUncounted(reader);
  } catch (...) {
    close(drosk::exception_holder(
        RpcTransportError(RpcTransportError::CORRUPTED_DATA, "Failed to deserialize metadata push frame")));
    return;
  }
  switch (push.getType()) {
    case ServerPushMetadata::Type::setupResponse: handleSetupResponse(push); return;
    case ServerPushMetadata::Type::streamHeadersPush: {
      auto& headers = push.mutable_streamHeadersPush();
      const std::int32_t* id = headers.get_streamId();
      auto it = streams_.find(id ? std::uint32_t(*id) : 0);
      if (it == streams_.end()) return;
      const auto kind = it->second->kind();
      if (kind != ServerCallback::Kind::STREAM && kind != ServerCallback::Kind::STREAM_WITH_CHUNK_TIMEOUT) return;
      HeadersPayloadContent* content = headers.get_headersPayloadContent();
      it->second->onStreamHeaders(content ? std::move(*content) : HeadersPayloadContent());
      return;
    }
    case ServerPushMetadata::Type::drainCompletePush: {
      const DrainCompleteCode* code = push.get_drainCompletePush().get_drainCompleteCode();
      if (!code || *code != DrainCompleteCode::EXCEEDED_INGRESS_MEM_LIMIT) return;
      ResponseRpcError error;
      error.name_utf8_ref() = "OVERLOAD";
      error.what_utf8_ref() = "Exceeded ingress memory limit";
      error.set_category(ResponseRpcErrorCategory::LOADSHEDDING);
      error.set_code(ResponseRpcErrorCode::OVERLOAD);
      close(drosk::exception_holder(RivetException(ErrorCode::REJECTED, serializeWith<CompactWireWriter>(error))));
      return;
    }
    default: return;
  }
}

void RivetClient::handleSetupResponse(ServerPushMetadata& push) {
  sendTransportMetadataPush();
  const SetupResponse& response = push.get_setupResponse();
  const std::int32_t* version = response.get_version();
  serverVersion_ = version ? std::int16_t(std::min<std::int32_t>(*version, 0x7FFF)) : std::int16_t(0);
  const bool* brisk = response.get_briskSupported();
  serverBriskSupported_ = brisk ? *brisk : false;
  if (const CompressionSetupResponse* compression = response.get_compressionSetupResponse()) {
    if (auto error = handleSetupResponseCustomCompression(*compression)) close(std::move(error));
  }
}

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
  if (!customCompressionSetupRequest_) {
    return drosk::exception_holder(RpcTransportError(
        RpcTransportError::INTERNAL_ERROR,
        "Trying to setup custom compression on client without a valid request. Maybe it has already been moved out? "
        "Did we somehow invoke handleSetupResponseCustomCompression more than once?"));
  }
  std::shared_ptr<CustomCompressor> compressor;
  try {
    const CustomCompressionSetupRequest request = *customCompressionSetupRequest_;
    compressor = factory->make(request, custom);
  } catch (const std::exception& e) {
    return drosk::exception_holder(RpcTransportError(
        RpcTransportError::INVALID_SETUP, std::string("Failed to make custom compressor on client due to: ") + e.what()));
  }
  if (!compressor) {
    return drosk::exception_holder(
        RpcTransportError(RpcTransportError::INVALID_SETUP, "Failed to make custom compressor on client."));
  }
  setPayloadSerializer(std::make_unique<PayloadSerializer>(
      PayloadSerializer::Strategy(std::in_place_index<2>, CustomCompressionPayloadSerializerStrategyOptions{compressor})));
  customCompressor_ = std::move(compressor);
  return {};
}

}  // namespace tarn::rivet

namespace tarn::rivet {

bool RivetClient::sendHeadersPush(StreamId id, HeadersPayloadContent&& headers) {
  ClientPushMetadata push;
  StreamHeadersPush streamHeaders;
  streamHeaders.streamId_ref() = std::int32_t(id.value());
  streamHeaders.headersPayloadContent_ref() = std::move(headers);
  push.set_streamHeadersPush(std::move(streamHeaders));
  auto bytes = MetadataPushFrame::makeFromMetadata(serializeWith<CompactWireWriter>(push)).serialize(bufferAllocator_);
  return sendFrame(std::make_unique<RequestContext>(queue_, StreamId(0), FrameType::METADATA_PUSH, std::move(bytes)),
                   "sendHeadersPush failed, closing now: ");
}

void RivetClient::releaseInteraction() {
  if (interactions_ > 0 && --interactions_ == 0) notifyIfDetachable();
}

void RivetClient::terminateInteraction(std::int64_t interactionId) {
  if (setupFrame_) {
    releaseInteraction();
    return;
  }
  // Holds the connection and its interaction count until the push is
  // written or has failed.
  class Context : public drosk::fibers::Baton::Waiter {
   public:
    Context(RivetClient& c, std::unique_ptr<RequestContext> ctx) : client_(c), guard_(&c), ctx_(std::move(ctx)) {}
    ~Context() override { client_.releaseInteraction(); }
    void post() override {
      auto result = ctx_->waitForWriteToCompleteResult();
      if (result.hasException()) fail(result.exception());
      delete this;
    }
    void fail(const drosk::exception_holder& ex) {
      if (ex.get_exception<RpcTransportError>()) {
        client_.close(ex);
      } else {
        client_.close(drosk::exception_holder(RpcTransportError(RpcTransportError::UNKNOWN, std::string(ex.what()))));
      }
    }
    RequestContext& requestContext() { return *ctx_; }

   private:
    RivetClient& client_;
    drosk::GuardedDestructionBase::DestructorGuard guard_;
    std::unique_ptr<RequestContext> ctx_;
  };

  ClientPushMetadata push;
  InteractionTerminate terminate;
  terminate.interactionId_ref() = interactionId;
  push.set_interactionTerminate(std::move(terminate));
  auto bytes = MetadataPushFrame::makeFromMetadata(serializeWith<CompactWireWriter>(push)).serialize(bufferAllocator_);
  auto* context = new Context(
      *this, std::make_unique<RequestContext>(queue_, StreamId(0), FrameType::METADATA_PUSH, std::move(bytes)));
  if (auto refused = scheduleWrite(context->requestContext())) {
    drosk::GuardedDestructionBase::DestructorGuard guard(this);
    context->fail(refused);
    delete context;
    return;
  }
  context->requestContext().waitForWriteToCompleteSchedule(context);
}

}  // namespace tarn::rivet
