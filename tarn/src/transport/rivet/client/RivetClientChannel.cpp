// The Rivet client channel: setup metadata, and each request from the
// generated client's call to the connection.
#include "tarn/rivet/client/RivetClientChannel.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <utility>

#include "drosk/logging/LogStreamProcessor.h"
#include "tarn/Flags.h"
#include "tarn/RequestMetadata.h"
#include "tarn/protocol/BinaryProtocol.h"
#include "tarn/rivet/client/FirstRequestProcessors.h"
#include "tarn/rivet/client/SingleRequestCallbacks.h"
#include "tarn/rivet/payload/PayloadCodec.h"
#include "tarn/rivet/payload/PayloadUnpack.h"

namespace tarn {

using rivet::Payload;
using transport::RpcTransportError;
using Guard = drosk::GuardedDestructionBase::DestructorGuard;

namespace {

constexpr std::string_view kAgent = "RivetClientChannel.cpp";

// The host's name, read once per process.
const std::optional<std::string>& hostName() {
  // A failed lookup is cached as well, so it is not tried again.
  static const std::optional<std::string> name = []() -> std::optional<std::string> {
    char buf[256];
    if (::gethostname(buf, sizeof buf) != 0) return std::nullopt;
    // A name that was cut to fit may come back without a terminator.
    buf[sizeof buf - 1] = '\0';
    return std::string(buf);
  }();
  return name;
}

std::unique_ptr<drosk::IoChunk> packMetadata(const RequestRpcMetadata& md, bool binary) {
  if (!binary) return rivet::packCompact(md);
  drosk::IoChunkQueue queue;
  {
    // The inner scope ends the writer's life before the queue it writes to is moved out.
    BinaryWireWriter writer;
    writer.setOutput(&queue, 16320);
    md.write(writer);
  }
  auto chain = queue.move();
  return chain ? std::move(chain) : drosk::IoChunk::create(0);
}

// The default packing: no checksum (a requested one is dropped with a
// warning, once), data compressed as the metadata says.
Payload packRequest(RequestRpcMetadata& md, std::unique_ptr<drosk::IoChunk> data, bool binary) {
  if (const Checksum* checksum = md.get_checksum(); checksum && checksum->get_algorithm() != ChecksumAlgorithm::NONE) {
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
      DROSK_LOG(WARNING) << "Checksum is not supported, but checksum was set";
    }
    // The request is overwritten with NONE so that the metadata sent does not announce a checksum
    // that was never computed.
    Checksum none;
    none.algorithm_ref() = ChecksumAlgorithm::NONE;
    md.checksum_ref() = none;
  }
  // Gives the compressor and the payload a buffer even when the request has no body.
  if (!data) data = drosk::IoChunk::create(0);
  if (const CompressionAlgorithm* algorithm = md.get_compression()) {
    // The compression field stays in the metadata, which is packed after this step, so the
    // receiver can tell how the data was treated. An algorithm that compressesData turns down
    // leaves the data as it is.
    if (rivet::compressesData(std::int32_t(*algorithm))) data = rivet::compressBuffer(std::move(data), std::int32_t(*algorithm));
  }
  return Payload::makeFromMetadataAndData(packMetadata(md, binary), std::move(data));
}

}  // namespace

// Fills in the setup fields the channel decides itself. Versions and host name replace whatever
// the caller set, and an unknown host name clears the field; an agent set by the caller is kept,
// with the argument only as a fallback.
RequestSetupMetadata RivetClientChannel::populateSetupMetadata(RequestSetupMetadata&& setup, std::string_view agent) {
  const std::int64_t maxVersion = TARN_FLAG_WRAPPER__rivet_client_max_version().get();
  // The flag can lower the top version but not raise it past 10: a flag of 12 gives 10, a flag of
  // 9 gives 9.
  setup.maxVersion_ref() = std::int32_t(maxVersion < 10 ? maxVersion : 10);
  setup.minVersion_ref() = 8;
  if (!setup.get_clientMetadata()) setup.clientMetadata_ref() = ClientMetadata();
  ClientMetadata& client = *setup.get_clientMetadata();
  if (const auto& name = hostName()) client.hostname_ref() = *name;
  else client.hostname_ref().reset();
  if (!client.get_agent()) client.agent_ref() = std::string(agent);
  return std::move(setup);
}

RivetClientChannel::Ptr RivetClientChannel::newChannel(TransportPtr transport) {
  // Read before the transport is moved into the constructor call, after which the pointer would be
  // empty.
  drosk::IoLoop* loop = transport->getIoLoop();
  return Ptr(new RivetClientChannel(*loop, std::move(transport), RequestSetupMetadata()));
}

RivetClientChannel::RivetClientChannel(drosk::IoLoop& loop, TransportPtr transport,
                                       RequestSetupMetadata&& setupMetadata, std::chrono::milliseconds keepAliveTimeout)
    : rivet::RivetClient(loop, std::move(transport), populateSetupMetadata(std::move(setupMetadata), kAgent),
                         keepAliveTimeout) {}

RivetClientChannel::~RivetClientChannel() {
  // Cleared before closing, so that closeNow cannot call back to an owner about a channel that is
  // being destroyed.
  setOnDetachable(nullptr);
  closeNow();
}

// Records the name locally and sends nothing. The server learns of the interaction from the first
// request that carries its id, when prepare moves the entry into the metadata. An empty name or an
// id below 1 is a programming error and ends the process.
InteractionId RivetClientChannel::registerInteraction(std::string name, std::int64_t id) {
  if (name.empty() || id <= 0) {
    DROSK_LOG(FATAL) << (name.empty() ? "Check failed: !name.view().empty() " : "Check failed: id > 0 ");
    std::abort();
  }
  pendingInteractions_.try_emplace(id, std::move(name));
  addInteraction();
  return createInteractionId(id);
}

// Presence in pendingInteractions_ tells whether a request has carried the interaction yet. Once
// prepare has taken the entry, the base client has to handle the termination. The id is released
// on both paths.
void RivetClientChannel::terminateInteraction(InteractionId id) {
  if (auto it = pendingInteractions_.find(id.value()); it != pendingInteractions_.end()) {
    // The server never heard of it: only the count goes down.
    pendingInteractions_.erase(it);
    releaseInteraction();
  } else {
    rivet::RivetClient::terminateInteraction(id.value());
  }
  releaseInteractionId(std::move(id));
}

// Returns current load first, then the limit that prepare also passes to canHandleRequest.
std::pair<std::uint32_t, std::uint32_t> RivetClientChannel::getSaturationStatus() const {
  return {std::uint32_t(streamCount()) + clientRequests(), maxInFlightRequests_};
}

// The part shared by all send methods: admission, timeout, interaction, metadata, then packing. An
// empty result means that fail has already been called, once, so the caller must return without
// touching its callback again. On success, metadata, timeout and dataLength are filled in for the
// caller to use when sending.
template <class Fail>
std::optional<Payload> RivetClientChannel::prepare(const RpcOptions& options, RpcKind kind, MethodMetadata&& method,
                                                   SerializedRequest&& request, HeaderPtr& header,
                                                   FrameworkMetadataPtr frameworkMetadata, RequestRpcMetadata& metadata,
                                                   std::optional<std::int64_t>& timeout, std::uint64_t& dataLength,
                                                   Fail&& fail) {
  // Checked before anything is taken from the request, so a refused call leaves a pending
  // interaction in place for the next one.
  if (auto refused = canHandleRequest(maxInFlightRequests_)) {
    fail(std::move(refused));
    return std::nullopt;
  }
  // A positive per-call timeout wins, then a positive channel default. With 0 in the options and a
  // default of 500 the result is 500; with neither, timeout stays empty and the senders that pass
  // one on use 0.
  if (options.getTimeout() > 0) timeout = std::int64_t(options.getTimeout());
  else if (defaultTimeout_.count() > 0) timeout = defaultTimeout_.count();
  auto data = std::move(request.buffer);
  // Measured across the whole chain before packRequest may compress it, so both the metadata and
  // the response path see the uncompressed size.
  dataLength = data ? data->computeChainDataLength() : 0;
  detail::InteractionHandle handle;
  // The first request of an interaction carries its id and name, later ones the id alone. If 7 is
  // pending, this call sends a create for 7 and erases the entry; the next call with 7 sends just
  // the number. An id of 0 means no interaction.
  if (const std::int64_t id = options.getInteractionId(); id != 0) {
    if (auto it = pendingInteractions_.find(id); it != pendingInteractions_.end()) {
      InteractionCreate create;
      create.interactionId_ref() = id;
      create.interactionName_ref() = it->second;
      pendingInteractions_.erase(it);
      handle = std::move(create);
    } else {
      handle = id;
    }
  }
  // The metadata builder takes the header by reference, so a missing one is replaced by an empty
  // one.
  if (!header) header = std::make_shared<transport::RpcHeader>();
  try {
    metadata = detail::makeRequestRpcMetadata(options, kind, std::move(method), timeout, std::move(handle),
                                              serverBriskSupported(), std::int64_t(dataLength), *header,
                                              std::move(frameworkMetadata), false);
  } catch (...) {
    // Passes the original exception on unchanged, while packing failures below are wrapped in a
    // transport error.
    fail(drosk::exception_holder(std::current_exception()));
    return std::nullopt;
  }
  try {
    Payload payload = packRequest(metadata, std::move(data), encodeMetadataUsingBinary());
    payload.setDataAlignment(options.getFrameRelativeDataAlignment());
    if (const ProtocolId* protocol = metadata.get_protocol()) payload.setDataProtocol(std::uint16_t(*protocol));
    // The metadata is packed by now, so this share of the header is dropped before the send rather
    // than held through it.
    header.reset();
    return payload;
  } catch (const std::exception& e) {
    fail(drosk::exception_holder(
        RpcTransportError(RpcTransportError::UNKNOWN, fmt::format("Failed to pack request payload: {}", e.what()))));
    return std::nullopt;
  }
}

void RivetClientChannel::sendRequestResponse(const RpcOptions& options, MethodMetadata&& method,
                                             SerializedRequest&& request, HeaderPtr header,
                                             RequestClientCallback::Ptr callback,
                                             FrameworkMetadataPtr frameworkMetadata) {
  // The callback may run inside this call and let go of the channel; the guard puts off
  // destruction until the method returns.
  Guard guard(this);
  RequestRpcMetadata metadata;
  std::optional<std::int64_t> timeout;
  std::uint64_t dataLength = 0;
  auto payload = prepare(options, RpcKind::SINGLE_REQUEST_SINGLE_RESPONSE, std::move(method), std::move(request),
                         header, std::move(frameworkMetadata), metadata, timeout, dataLength,
                         [&](drosk::exception_holder ex) { callback.release()->onResponseError(std::move(ex)); });
  if (!payload) return;
  rivet::sendSingleRequestSingleResponse(*this, metadata, std::chrono::milliseconds(timeout.value_or(0)), dataLength,
                                         std::move(*payload), std::move(callback));
}

void RivetClientChannel::sendRequestNoResponse(const RpcOptions& options, MethodMetadata&& method,
                                               SerializedRequest&& request, HeaderPtr header,
                                               RequestClientCallback::Ptr callback,
                                               FrameworkMetadataPtr frameworkMetadata) {
  Guard guard(this);
  RequestRpcMetadata metadata;
  std::optional<std::int64_t> timeout;
  std::uint64_t dataLength = 0;
  // The timeout reaches the metadata through prepare; with no response to wait for, neither it nor
  // the data length is passed to the send.
  auto payload = prepare(options, RpcKind::SINGLE_REQUEST_NO_RESPONSE, std::move(method), std::move(request), header,
                         std::move(frameworkMetadata), metadata, timeout, dataLength,
                         [&](drosk::exception_holder ex) { callback.release()->onResponseError(std::move(ex)); });
  if (!payload) return;
  rivet::sendSingleRequestNoResponse(*this, std::move(*payload), std::move(callback));
}

void RivetClientChannel::sendRequestStream(const RpcOptions& options, MethodMetadata&& method,
                                           SerializedRequest&& request, HeaderPtr header,
                                           StreamClientCallback* callback, FrameworkMetadataPtr frameworkMetadata) {
  Guard guard(this);
  // Settled before prepare, because its failure handler reports through client. A callback that
  // already speaks the transport interface is used directly and a receive bridge is wrapped. Other
  // kinds are refused through their own error method, before any request state is touched.
  auto* client = dynamic_cast<TransportStreamClientCallback*>(callback);
  if (!client) {
    if (auto* bridge = dynamic_cast<detail::StreamReceiveBridge*>(callback)) {
      client = new BridgeStreamClientCallback(bridge);
    } else {
      callback->onFirstResponseError(
          drosk::exception_holder(std::logic_error("This stream callback cannot take a Rivet stream")));
      return;
    }
  }
  RequestRpcMetadata metadata;
  std::optional<std::int64_t> timeout;
  std::uint64_t dataLength = 0;
  auto payload = prepare(options, RpcKind::SINGLE_REQUEST_STREAMING_RESPONSE, std::move(method), std::move(request),
                         header, std::move(frameworkMetadata), metadata, timeout, dataLength,
                         [&](drosk::exception_holder ex) { client->onFirstResponseError(std::move(ex)); });
  if (!payload) return;
  const auto* name = metadata.get_name();
  // The name is copied into a string because the view points into metadata, which dies with this
  // call while the processor waits for the first response. A missing protocol is treated as
  // compact, and a missing name as empty.
  auto* processor = new rivet::FirstRequestProcessorStream(
      std::uint16_t(metadata.get_protocol() ? *metadata.get_protocol() : ProtocolId::COMPACT),
      name ? std::string(name->view()) : std::string(), *client, getIoLoop(), *this);
  // Besides the overall timeout, a stream takes a timeout and a buffer size for its chunks.
  rivet::RivetClient::sendRequestStream(std::move(*payload), std::chrono::milliseconds(timeout.value_or(0)),
                                        std::chrono::milliseconds(options.getChunkTimeout()),
                                        options.getChunkBufferSize(), processor);
}

void RivetClientChannel::sendRequestSink(const RpcOptions& options, MethodMetadata&& method,
                                         SerializedRequest&& request, HeaderPtr header, SinkClientCallback* callback,
                                         FrameworkMetadataPtr frameworkMetadata,
                                         std::optional<CompressionConfig> compression) {
  Guard guard(this);
  RequestRpcMetadata metadata;
  std::optional<std::int64_t> timeout;
  std::uint64_t dataLength = 0;
  auto payload = prepare(options, RpcKind::SINK, std::move(method), std::move(request), header,
                         std::move(frameworkMetadata), metadata, timeout, dataLength,
                         [&](drosk::exception_holder ex) { callback->onFirstResponseError(std::move(ex)); });
  if (!payload) return;
  const auto* name = metadata.get_name();
  auto* processor = new rivet::FirstRequestProcessorSink(
      std::uint16_t(metadata.get_protocol() ? *metadata.get_protocol() : ProtocolId::COMPACT),
      name ? std::string(name->view()) : std::string(), *callback, getIoLoop(), *this);
  // A sink passes on no chunk settings from the options, only the overall timeout and the optional
  // compression.
  rivet::RivetClient::sendRequestSink(std::move(*payload), std::chrono::milliseconds(timeout.value_or(0)), processor,
                                      std::move(compression));
}

void RivetClientChannel::sendRequestBiDi(const RpcOptions& options, MethodMetadata&& method,
                                         SerializedRequest&& request, HeaderPtr header, BiDiClientCallback* callback,
                                         FrameworkMetadataPtr frameworkMetadata,
                                         std::optional<CompressionConfig> compression) {
  Guard guard(this);
  RequestRpcMetadata metadata;
  std::optional<std::int64_t> timeout;
  std::uint64_t dataLength = 0;
  auto payload = prepare(options, RpcKind::BIDIRECTIONAL_STREAM, std::move(method), std::move(request), header,
                         std::move(frameworkMetadata), metadata, timeout, dataLength,
                         [&](drosk::exception_holder ex) { callback->onFirstResponseError(std::move(ex)); });
  if (!payload) return;
  const auto* name = metadata.get_name();
  // Stands between the connection and the caller's callback for the first response, and like the
  // processors above gets its own copy of the name.
  auto* gate = new rivet::BidiFirstResponseGate(
      std::uint16_t(metadata.get_protocol() ? *metadata.get_protocol() : ProtocolId::COMPACT),
      name ? std::string(name->view()) : std::string(), *callback, getIoLoop(), *this);
  rivet::RivetClient::sendRequestBiDi(std::move(*payload), std::chrono::milliseconds(timeout.value_or(0)),
                                      options.getChunkBufferSize(), gate, std::move(compression));
}

}  // namespace tarn
