// The Rivet client channel: setup metadata, and each request from the
// generated client's call to the connection.
#include "tarn/rivet/client/RivetClientChannel.h"

#include <fmt/format.h>

#include <utility>

#include "drosk/logging/LogStreamProcessor.h"
#include "tarn/Flags.h"
#include "tarn/PluggableFunctions.h"
#include "tarn/RequestMetadata.h"
#include "tarn/rivet/client/FirstRequestProcessors.h"
#include "tarn/rivet/client/SingleRequestCallbacks.h"
#include "tarn/rivet/payload/PayloadCodec.h"
#include "tarn/rivet/payload/PayloadSerializer.h"
#include "tarn/rivet/payload/PayloadUnpack.h"
#include "drosk/synchronization/MadeOnce.h"

namespace tarn {

using rivet::Payload;
using transport::RpcTransportError;
using Guard = drosk::GuardedDestructionBase::DestructorGuard;

namespace {

// Goes into the setup metadata only when the caller's own names no agent, as populateSetupMetadata
// keeps one already set.
constexpr std::string_view kAgent = "RivetClientChannel.cpp";

// The process's host metadata, taken once (through a hook the program may
// set before its first use).
drosk::MadeOnce<const ClientHostMetadata> gHostMetadata;
// The lambda runs only to make the single instance; later calls return a reference to that same
// object, so callers copy out of it and never change it.
const ClientHostMetadata& hostMetadata() {
  return gHostMetadata.get([] { return new ClientHostMetadata(tarn::detail::getClientHostMetadata()); });
}

}  // namespace

// Fills in what the caller's setup metadata leaves open, with a different rule for each part: the
// versions and the hostname are overwritten, the other host entries fill gaps, and the agent is
// kept if set. The highest version offered is the flag's value capped at 10, so a flag of 12 gives
// 10 and a flag of 9 gives 9.
RequestSetupMetadata RivetClientChannel::populateSetupMetadata(RequestSetupMetadata&& setup, std::string_view agent) {
  const std::int64_t maxVersion = TARN_FLAG_WRAPPER__rivet_client_max_version().get();
  setup.maxVersion_ref() = std::int32_t(maxVersion < 10 ? maxVersion : 10);
  setup.minVersion_ref() = 8;
  if (!setup.get_clientMetadata()) setup.clientMetadata_ref() = ClientMetadata();
  ClientMetadata& client = *setup.get_clientMetadata();
  const ClientHostMetadata& host = hostMetadata();
  // Unlike the entries below, a hostname given by the caller does not survive: it is replaced by
  // the process's, or cleared when the host has none.
  if (host.hostname) client.hostname_ref() = *host.hostname;
  else client.hostname_ref().reset();
  if (host.otherMetadata) {
    if (auto* other = client.get_otherMetadata()) {
      // The caller's entries win.
      for (const auto& [key, value] : *host.otherMetadata) other->try_emplace(key, value);
    } else {
      // With no map from the caller there is nothing to merge into, so one is built whole and then
      // set on the client metadata.
      HeaderMap created;
      for (const auto& [key, value] : *host.otherMetadata) created.try_emplace(key, value);
      client.otherMetadata_ref() = std::move(created);
    }
  }
  if (!client.get_agent()) client.agent_ref() = std::string(agent);
  return std::move(setup);
}

// The transport must be non-null and already on a loop, since both pointers are dereferenced here.
// The loop is read out in a statement of its own because the transport is moved away in the
// constructor call.
RivetClientChannel::Ptr RivetClientChannel::newChannel(TransportPtr transport) {
  drosk::IoLoop* loop = transport->getIoLoop();
  return Ptr(new RivetClientChannel(*loop, std::move(transport), RequestSetupMetadata()));
}

// The setup metadata is completed before the base is constructed, when no member of this class
// exists yet, so populateSetupMetadata must not depend on channel state. The channel keeps its own
// loop pointer beside the base's, and attachIoLoop and detachIoLoop must change the two together.
RivetClientChannel::RivetClientChannel(drosk::IoLoop& loop, TransportPtr transport,
                                       RequestSetupMetadata&& setupMetadata, std::chrono::milliseconds keepAliveTimeout,
                                       std::shared_ptr<std::pmr::memory_resource> allocator)
    : rivet::RivetClient(loop, std::move(transport), populateSetupMetadata(std::move(setupMetadata), kAgent),
                         keepAliveTimeout, std::move(allocator)),
      ioLoop_(&loop) {
  // The parameter has been moved from by now, so the hook is given the transport the base holds.
  tarn::detail::hookForClientTransport(rivet::RivetClient::transport());
}

bool RivetClientChannel::hasCustomCompressor() const noexcept {
  return hasOwnPayloadSerializer() && payloadSerializer()->strategyIndex() == 2;
}

// The close is made here and not left to the base destructor, which would also close: requests
// that end during it can call creationReturned, which needs pendingInteractions_, and that member
// is gone once the base destructor runs. The detachable callback is unset first because its
// wrapper uses this object.
RivetClientChannel::~RivetClientChannel() {
  unsetOnDetachable();
  closeNow();
}

// Sets two things at once: the transport's send timeout, if there still is a transport, and the
// default that prepare gives to requests whose options carry no timeout. Requests already prepared
// keep theirs, and 0 means no default.
void RivetClientChannel::setTimeout(std::uint32_t ms) {
  if (auto* t = rivet::RivetClient::transport()) t->setSendTimeout(ms);
  defaultTimeout_ = std::chrono::milliseconds(ms);
}

// Without a transport or a loop there is nothing to move, so the answer is yes even with
// interactions registered. Otherwise an interaction whose creation has not been written holds the
// channel to its loop, on top of everything the base checks.
bool RivetClientChannel::isDetachable() const {
  if (!rivet::RivetClient::transport() || !ioLoop_) return true;
  return rivet::RivetClient::isDetachable() && pendingInteractions_.empty();
}

// Attaching again to the current loop is allowed, but moving to another needs detachIoLoop first,
// which clears ioLoop_. Once the transport is gone only the pointer is recorded.
void RivetClientChannel::attachIoLoop(drosk::IoLoop& loop) {
  if (ioLoop_ && ioLoop_ != &loop) throw std::logic_error("Channel is attached to another event loop");
  if (rivet::RivetClient::transport()) rivet::RivetClient::attachIoLoop(loop);
  ioLoop_ = &loop;
}

void RivetClientChannel::attachIoLoop(drosk::IoLoop* loop) {
  if (!loop) throw std::invalid_argument("attachIoLoop needs an event loop");
  attachIoLoop(*loop);
}

// Only the raw pointer is captured, so the callback object must live until the close has been
// reported or until this is called with null. The base moves the function out before running it,
// so it is told at most once.
void RivetClientChannel::setCloseCallback(CloseCallback* callback) {
  if (!callback) {
    rivet::RivetClient::setCloseCallback(nullptr);
    return;
  }
  rivet::RivetClient::setCloseCallback([callback] { callback->channelClosed(); });
}

// The check comes before any change, so a refused detach leaves the channel attached as it was.
void RivetClientChannel::detachIoLoop() {
  if (!isDetachable()) throw std::logic_error("Channel is not detachable");
  if (rivet::RivetClient::transport()) rivet::RivetClient::detachIoLoop();
  ioLoop_ = nullptr;
}

// The caller's function is kept here and the base gets a wrapper around it, which asks the
// channel's isDetachable again because that also counts interactions still waiting for their
// creation to be sent. An empty function clears the base's as well, so the base stops scheduling
// the notification.
void RivetClientChannel::setOnDetachable(drosk::Function<void()> callback) {
  onDetachableCallback_ = std::move(callback);
  if (!onDetachableCallback_) {
    rivet::RivetClient::setOnDetachable(nullptr);
    return;
  }
  rivet::RivetClient::setOnDetachable([this] {
    if (isDetachable() && onDetachableCallback_) onDetachableCallback_();
  });
}

// Nothing is sent here: the name is stored, and the first request using the id carries the
// creation. An empty name or an id of 0 or less aborts the process; prepare reads an id of 0 as a
// request outside any interaction.
InteractionId RivetClientChannel::registerInteraction(ManagedStringView name, std::int64_t id) {
  if (name.empty() || id <= 0) {
    DROSK_LOG(FATAL) << (name.empty() ? "Check failed: !name.view().empty() " : "Check failed: id > 0 ");
    std::abort();
  }
  pendingInteractions_.try_emplace(id, PendingInteraction{std::move(name), false});
  addInteraction();
  return createInteractionId(id);
}

// The entry in pendingInteractions_ decides what the server must hear. Present and not lent, no
// request carries the creation and the server is told nothing. Present and lent, a request holds
// the creation. Absent, creationSent has already removed it. The last two both need a termination
// sent.
void RivetClientChannel::terminateInteraction(InteractionId id) {
  auto it = pendingInteractions_.find(id.value());
  if (it != pendingInteractions_.end() && !it->second.lent) {
    // The server never heard of it: only the count goes down.
    pendingInteractions_.erase(it);
    // The entry is already erased, so an isDetachable asked once the count drops no longer sees
    // this interaction.
    releaseInteraction();
  } else {
    // Created, or a request carrying its creation waits to be written (the
    // termination then goes out behind it).
    if (it != pendingInteractions_.end()) pendingInteractions_.erase(it);
    rivet::RivetClient::terminateInteraction(id.value());
  }
  // Both branches read the id's value, so it is given up only after them.
  releaseInteractionId(std::move(id));
}

// The first number is open streams plus client requests, the second the limit that prepare hands
// to canHandleRequest.
std::pair<std::uint32_t, std::uint32_t> RivetClientChannel::getSaturationStatus() const {
  return {std::uint32_t(streamCount()) + clientRequests(), maxInFlightRequests_};
}

// The request that held the creation ended without its frame being written, so the next one may
// carry it. For interaction 7, a first request sets lent to true; if it fails before the write,
// lent is false again and the following request sends the creation. An interaction terminated in
// between has no entry, and nothing happens.
void RivetClientChannel::creationReturned(std::int64_t interactionId) noexcept {
  if (auto it = pendingInteractions_.find(interactionId); it != pendingInteractions_.end()) it->second.lent = false;
}

// From here on prepare finds no entry and sends the bare id, and terminateInteraction goes to the
// server.
void RivetClientChannel::creationSent(std::int64_t interactionId) noexcept {
  if (auto it = pendingInteractions_.find(interactionId); it != pendingInteractions_.end()) pendingInteractions_.erase(it);
}

// Common front half of the five send methods: it admits the request, builds its metadata and packs
// the payload. An empty result means fail has already been called, once, so the caller must only
// return. The results the caller needs later come back through the reference parameters, and
// holdings records what has to be given back if the request does not go out.
template <class Fail>
std::optional<Payload> RivetClientChannel::prepare(const RpcOptions& options, RpcKind kind, MethodMetadata&& method,
                                                   SerializedRequest&& request, HeaderPtr& header,
                                                   FrameworkMetadataPtr frameworkMetadata, RequestRpcMetadata& metadata,
                                                   std::optional<std::int64_t>& timeout, std::uint64_t& dataLength,
                                                   rivet::RequestHoldings& holdings, Fail&& fail,
                                                   std::optional<CompressionConfig>* itemCompression) {
  // A refusal tells the callback; whatever fails after it (an allocation,
  // the caller's allocator or serializer) gives back what the request took,
  // then tells the callback.
  drosk::exception_holder failure;
  // Kept apart from the main try because nothing has been taken yet, so there is nothing to give
  // back. In both places fail runs outside the try, so an exception from it is not caught and
  // reported a second time.
  try {
    failure = canHandleRequest(maxInFlightRequests_);
  } catch (...) {
    failure = drosk::exception_holder(std::current_exception());
  }
  if (failure) {
    fail(std::move(failure));
    return std::nullopt;
  }
  try {
    sendSteps().step();
    if (!header) header = std::make_shared<transport::RpcHeader>();
    preprocessHeader(*header);
    // Copied out now because the header is released once the payload is packed, while sinks and
    // bidirectional streams need the setting for later items.
    if (itemCompression) *itemCompression = header->getDesiredCompressionConfig();
    // The request's own timeout wins over the channel's: 500 with a default of 2000 gives 500, and
    // 0 with that default gives 2000. With neither, the optional stays empty and the callers that
    // pass a timeout on pass 0.
    if (options.getTimeout() > 0) timeout = std::int64_t(options.getTimeout());
    else if (defaultTimeout_.count() > 0) timeout = defaultTimeout_.count();
    auto data = std::move(request.buffer);
    // The request's allocator serves this request's frames and every later
    // frame of the connection, until a request brings another.
    setBufferAllocator(std::move(request.allocator));
    // Measured before packing takes the buffer; a request without a buffer counts as 0 bytes.
    dataLength = data ? data->computeChainDataLength() : 0;
    detail::InteractionHandle handle;
    // The first request of an interaction carries its creation; the request
    // holds it until its frame is written, and gives it back to the next
    // request of the interaction on every other end.
    const std::int64_t interactionId = options.getInteractionId();
    if (interactionId != 0) {
      auto it = pendingInteractions_.find(interactionId);
      if (it != pendingInteractions_.end() && !it->second.lent) {
        InteractionCreate create;
        create.interactionId_ref() = interactionId;
        // The name is copied, not moved, because the entry must still have it if the creation is
        // returned and has to be built again.
        create.interactionName_ref() = ConvertibleManagedStringView(ManagedStringView(it->second.name));
        handle = std::move(create);
        it->second.lent = true;
        holdings.holdCreation(*this, interactionId);
      } else {
        // The creation is with an earlier request or already written, so the id alone is enough.
        handle = interactionId;
      }
    }
    sendSteps().step();
    metadata = detail::makeRequestRpcMetadata(options, kind, std::move(method), timeout, std::move(handle),
                                              serverBriskSupported(), std::int64_t(dataLength), *header,
                                              std::move(frameworkMetadata), hasCustomCompressor());
    // A standard exception from packing becomes a transport error that keeps its text; anything
    // else passes unchanged to the outer handler. Either way the request is given back and failed
    // below.
    try {
      sendSteps().step();
      Payload payload = payloadSerializer()->packWithFds(&metadata, std::move(data), options.copyFdBundleToSend(),
                                                         encodeMetadataUsingBinary(), rivet::RivetClient::transport(),
                                                         bufferAllocator());
      // The descriptors move from the payload to the holdings, which from here on answer for them
      // along with any creation.
      holdings.holdFds(std::move(payload.fds()));
      payload.setDataAlignment(options.getFrameRelativeDataAlignment());
      if (const ProtocolId* protocol = metadata.get_protocol()) payload.setDataProtocol(std::uint16_t(*protocol));
      header.reset();
      return payload;
    } catch (const std::exception& e) {
      throw RpcTransportError(RpcTransportError::UNKNOWN, fmt::format("Failed to pack request payload: {}", e.what()));
    }
  } catch (...) {
    failure = drosk::exception_holder(std::current_exception());
  }
  // Given back before the callback is told, so that a new request made from inside the callback
  // already finds the interaction's creation available.
  holdings.giveBack();
  fail(std::move(failure));
  return std::nullopt;
}

// Needs the metadata that prepare filled in, for the protocol and the method name; the protocol
// falls back to COMPACT and the name to an empty string. A null result means the holdings were
// given back and the client told, so the caller just returns. Otherwise the raw pointer is handed
// on to the connection's send call.
template <class Processor, class Client>
Processor* RivetClientChannel::makeProcessor(const RequestRpcMetadata& metadata, Client& client,
                                             rivet::RequestHoldings& holdings) {
  try {
    sendSteps().step();
    const auto* name = metadata.get_name();
    return new Processor(std::uint16_t(metadata.get_protocol() ? *metadata.get_protocol() : ProtocolId::COMPACT),
                         name ? std::string(name->view()) : std::string(), client, getIoLoop(), *this);
  } catch (...) {
    auto failed = drosk::exception_holder(std::current_exception());
    holdings.giveBack();
    client.onFirstResponseError(std::move(failed));
    return nullptr;
  }
}

void RivetClientChannel::sendRequestResponse(const RpcOptions& options, MethodMetadata&& method,
                                             SerializedRequest&& request, HeaderPtr header,
                                             RequestClientCallback::Ptr callback,
                                             FrameworkMetadataPtr frameworkMetadata) {
  // A callback may run before this method returns and let go of the channel; the guard puts off
  // the deletion until the method is done.
  Guard guard(this);
  RequestRpcMetadata metadata;
  std::optional<std::int64_t> timeout;
  std::uint64_t dataLength = 0;
  rivet::RequestHoldings holdings(holdingsConnection());
  // The callback is released only if prepare fails, just before it hears the error; on success it
  // is still owned here and is moved into the send below.
  auto payload = prepare(options, RpcKind::SINGLE_REQUEST_SINGLE_RESPONSE, std::move(method), std::move(request),
                         header, std::move(frameworkMetadata), metadata, timeout, dataLength, holdings,
                         [&](drosk::exception_holder ex) { callback.release()->onResponseError(std::move(ex)); });
  if (!payload) return;
  rivet::sendSingleRequestSingleResponse(*this, metadata, std::chrono::milliseconds(timeout.value_or(0)), dataLength,
                                         std::move(*payload), std::move(callback), options, std::move(holdings));
}

void RivetClientChannel::sendRequestNoResponse(const RpcOptions& options, MethodMetadata&& method,
                                               SerializedRequest&& request, HeaderPtr header,
                                               RequestClientCallback::Ptr callback,
                                               FrameworkMetadataPtr frameworkMetadata) {
  Guard guard(this);
  RequestRpcMetadata metadata;
  std::optional<std::int64_t> timeout;
  std::uint64_t dataLength = 0;
  rivet::RequestHoldings holdings(holdingsConnection());
  // The timeout and data length are worked out as for other requests, but they serve only the
  // metadata: with no response to wait for, the send takes neither.
  auto payload = prepare(options, RpcKind::SINGLE_REQUEST_NO_RESPONSE, std::move(method), std::move(request), header,
                         std::move(frameworkMetadata), metadata, timeout, dataLength, holdings,
                         [&](drosk::exception_holder ex) { callback.release()->onResponseError(std::move(ex)); });
  if (!payload) return;
  rivet::sendSingleRequestNoResponse(*this, std::move(*payload), std::move(callback), options, std::move(holdings));
}

// Accepts two kinds of callback: one that can take a transport stream directly, and a receive
// bridge, which is wrapped in an adapter. Any other kind is refused with an error before a request
// is prepared.
void RivetClientChannel::sendRequestStream(const RpcOptions& options, MethodMetadata&& method,
                                           SerializedRequest&& request, HeaderPtr header,
                                           StreamClientCallback* callback, FrameworkMetadataPtr frameworkMetadata) {
  Guard guard(this);
  auto* client = dynamic_cast<TransportStreamClientCallback*>(callback);
  if (!client) {
    if (auto* bridge = dynamic_cast<detail::StreamReceiveBridge*>(callback)) {
      try {
        sendSteps().step();
        // Once wrapped, later errors are reported through the adapter and no longer through the
        // bridge itself.
        client = new BridgeStreamClientCallback(bridge);
      } catch (...) {
        callback->onFirstResponseError(drosk::exception_holder(std::current_exception()));
        return;
      }
    } else {
      callback->onFirstResponseError(
          drosk::exception_holder(std::logic_error("This stream callback cannot take a Rivet stream")));
      return;
    }
  }
  // A chunk buffer size that gives no request-n fails the stream here,
  // before anything is taken or made for it.
  if (!initialRequestNOnWire(options.getChunkBufferSize())) {
    client->onFirstResponseError(
        drosk::exception_holder(std::logic_error("RequestStreamFrame's initialRequestN MUST be > 0")));
    return;
  }
  RequestRpcMetadata metadata;
  std::optional<std::int64_t> timeout;
  std::uint64_t dataLength = 0;
  rivet::RequestHoldings holdings(holdingsConnection());
  auto payload = prepare(options, RpcKind::SINGLE_REQUEST_STREAMING_RESPONSE, std::move(method), std::move(request),
                         header, std::move(frameworkMetadata), metadata, timeout, dataLength, holdings,
                         [&](drosk::exception_holder ex) { client->onFirstResponseError(std::move(ex)); });
  if (!payload) return;
  auto* processor = makeProcessor<rivet::FirstRequestProcessorStream>(metadata, *client, holdings);
  if (!processor) return;
  // The two timeouts are separate: the first is the request's, after the channel default has been
  // applied, and the second is the chunk timeout, taken straight from the options.
  rivet::RivetClient::sendRequestStream(std::move(*payload), std::chrono::milliseconds(timeout.value_or(0)),
                                        std::chrono::milliseconds(options.getChunkTimeout()),
                                        options.getChunkBufferSize(), processor, options.getChecksum(),
                                        std::move(holdings), options.getStreamRequestCancel());
}

void RivetClientChannel::sendRequestSink(const RpcOptions& options, MethodMetadata&& method,
                                         SerializedRequest&& request, HeaderPtr header, SinkClientCallback* callback,
                                         FrameworkMetadataPtr frameworkMetadata) {
  Guard guard(this);
  // Filled by prepare from the header and then passed to the connection, since the header itself
  // does not outlive the packing.
  std::optional<CompressionConfig> compression;
  RequestRpcMetadata metadata;
  std::optional<std::int64_t> timeout;
  std::uint64_t dataLength = 0;
  rivet::RequestHoldings holdings(holdingsConnection());
  auto payload = prepare(
      options, RpcKind::SINK, std::move(method), std::move(request), header, std::move(frameworkMetadata), metadata,
      timeout, dataLength, holdings,
      [&](drosk::exception_holder ex) { callback->onFirstResponseError(std::move(ex)); }, &compression);
  if (!payload) return;
  auto* processor = makeProcessor<rivet::FirstRequestProcessorSink>(metadata, *callback, holdings);
  if (!processor) return;
  rivet::RivetClient::sendRequestSink(std::move(*payload), std::chrono::milliseconds(timeout.value_or(0)), processor,
                                      std::move(compression), options.getChecksum(), std::move(holdings));
}

void RivetClientChannel::sendRequestBiDi(RpcOptions&& options, MethodMetadata&& method, SerializedRequest&& request,
                                         HeaderPtr header, BiDiClientCallback* callback,
                                         FrameworkMetadataPtr frameworkMetadata) {
  Guard guard(this);
  // Tested before prepare, so a refused call neither borrows an interaction's creation nor touches
  // the request's buffer, and the callback can be told directly.
  if (!initialRequestNOnWire(options.getChunkBufferSize())) {
    callback->onFirstResponseError(
        drosk::exception_holder(std::logic_error("RequestChannelFrame's initialRequestN MUST be > 0")));
    return;
  }
  std::optional<CompressionConfig> compression;
  RequestRpcMetadata metadata;
  std::optional<std::int64_t> timeout;
  std::uint64_t dataLength = 0;
  rivet::RequestHoldings holdings(holdingsConnection());
  // The options are an rvalue parameter but are only read here, not moved from, because the buffer
  // size and checksum are still needed for the send.
  auto payload = prepare(
      options, RpcKind::BIDIRECTIONAL_STREAM, std::move(method), std::move(request), header,
      std::move(frameworkMetadata), metadata, timeout, dataLength, holdings,
      [&](drosk::exception_holder ex) { callback->onFirstResponseError(std::move(ex)); }, &compression);
  if (!payload) return;
  auto* gate = makeProcessor<rivet::BidiFirstResponseGate>(metadata, *callback, holdings);
  if (!gate) return;
  rivet::RivetClient::sendRequestBiDi(std::move(*payload), std::chrono::milliseconds(timeout.value_or(0)),
                                      options.getChunkBufferSize(), gate, std::move(compression),
                                      options.getChecksum(), std::move(holdings));
}

}  // namespace tarn
