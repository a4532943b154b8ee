// The request channel over one Rivet connection, which it is: generated
// clients send through it. Each call becomes request metadata and a packed
// payload, is checked against the connection's state and in-flight limit,
// and goes to the connection with the object that processes its answer.
//
// The channel announces itself in the setup metadata: versions 8 to 10, the
// host name and the agent "RivetClientChannel.cpp".
//
// Every request's header is completed by the channel's persistent headers,
// compression and logging context (HeaderChannel) before it is packed.
// Requests are packed by the connection's own payload serializer when it
// has one, else by the default strategy (a requested checksum then goes out
// as NONE).
//
// Threading: sends run on the channel's event loop (the *Async forms of
// RequestChannel move them there). Destroy with destroy(), never delete.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tarn/async/ClientChannel.h"
#include "tarn/async/StreamCallbacks.h"
#include "tarn/rivet/client/RivetClient.h"

namespace tarn {

class RivetClientChannel : public ClientChannel,
                           public rivet::RivetClient,
                           private rivet::RequestHoldings::Creations {
 public:
  struct Destroyer {
    void operator()(RivetClientChannel* c) const noexcept { c->destroy(); }
  };
  using Ptr = std::unique_ptr<RivetClientChannel, Destroyer>;

  // A channel on the transport's loop, without keep-alive.
  static Ptr newChannel(TransportPtr transport);
  // allocator feeds the connection's frame parser (null: its default).
  RivetClientChannel(drosk::IoLoop& loop, TransportPtr transport, RequestSetupMetadata&& setupMetadata,
                     std::chrono::milliseconds keepAliveTimeout = std::chrono::milliseconds(0),
                     std::shared_ptr<std::pmr::memory_resource> allocator = nullptr);

  // The setup metadata as the channel sends it: versions 8 to 10 (the upper
  // bound from the max-version flag, at most 10), the host's name and
  // metadata (the caller's metadata entries win), and the agent when unset.
  static RequestSetupMetadata populateSetupMetadata(RequestSetupMetadata&& setup, std::string_view agent);

  // The forms with moved options are the base's: they reach these.
  using RequestChannel::sendRequestNoResponse;
  using RequestChannel::sendRequestResponse;
  using RequestChannel::sendRequestSink;
  using RequestChannel::sendRequestStream;
  void sendRequestResponse(const RpcOptions& options, MethodMetadata&& method, SerializedRequest&& request,
                           HeaderPtr header, RequestClientCallback::Ptr callback,
                           FrameworkMetadataPtr frameworkMetadata) override;
  void sendRequestNoResponse(const RpcOptions& options, MethodMetadata&& method, SerializedRequest&& request,
                             HeaderPtr header, RequestClientCallback::Ptr callback,
                             FrameworkMetadataPtr frameworkMetadata) override;
  // The callback is a TransportStreamClientCallback or the stream bridge of
  // a ClientChunkStream.
  void sendRequestStream(const RpcOptions& options, MethodMetadata&& method, SerializedRequest&& request,
                         HeaderPtr header, StreamClientCallback* callback,
                         FrameworkMetadataPtr frameworkMetadata) override;
  // Sink and bidirectional items are compressed as the request header's
  // compression configuration (the channel's unless the call set its own)
  // asks.
  void sendRequestSink(const RpcOptions& options, MethodMetadata&& method, SerializedRequest&& request,
                       HeaderPtr header, SinkClientCallback* callback, FrameworkMetadataPtr frameworkMetadata) override;
  void sendRequestBiDi(RpcOptions&& options, MethodMetadata&& method, SerializedRequest&& request, HeaderPtr header,
                       BiDiClientCallback* callback, FrameworkMetadataPtr frameworkMetadata) override;

  // Told (once) when the connection closes; null: nobody. A later call
  // replaces the earlier callback.
  void setCloseCallback(CloseCallback* callback) override;

  // An interaction registered here is created on the server by its first
  // request (which carries the creation, once); ending it before any
  // request used it sends nothing.
  InteractionId registerInteraction(ManagedStringView name, std::int64_t id) override;
  void terminateInteraction(InteractionId id) override;

  drosk::IoLoop* getIoLoop() const override { return rivet::RivetClient::getIoLoop(); }
  std::uint16_t getProtocolId() override { return protocolId_; }
  drosk::IoTransport* getTransport() override { return rivet::RivetClient::transport(); }
  bool good() const override { return rivet::RivetClient::good(); }
  std::uint32_t getTimeout() const override { return std::uint32_t(defaultTimeout_.count()); }
  // The default request timeout, which is also the transport's send
  // timeout (a write that cannot finish in that time closes the
  // connection); 0 turns both off.
  void setTimeout(std::uint32_t ms) override;

  // Moving the channel between event loops, while nothing is in flight:
  // detachIoLoop throws std::logic_error "Channel is not detachable" while
  // isDetachable() is false (requests, streams, interactions or a pending
  // write), and attachIoLoop while it is attached to another loop.
  void attachIoLoop(drosk::IoLoop& loop);
  // Null is refused with std::invalid_argument.
  void attachIoLoop(drosk::IoLoop* loop) override;
  void detachIoLoop() override;
  bool isDetachable() const override;
  // Called (on the loop) whenever the channel becomes detachable; replaces
  // the previous callback. Empty: none.
  void setOnDetachable(drosk::Function<void()> callback) override;
  void unsetOnDetachable() override { setOnDetachable(nullptr); }
  void setMaxInFlightRequests(std::uint32_t n) noexcept { maxInFlightRequests_ = n; }
  std::uint32_t getClientType() const override { return 6; }
  // Streams plus client requests in flight, and the limit.
  std::pair<std::uint32_t, std::uint32_t> getSaturationStatus() const override;
  using rivet::RivetClient::closeNow;
  void closeNow() override {
    closeNow(transport::RpcTransportError(transport::RpcTransportError::INTERRUPTED, "Client shutdown."));
  }
  rivet::RivetClient& getRivetClientImpl() noexcept { return *this; }
  // The connection packs with a negotiated custom compressor.
  bool hasCustomCompressor() const noexcept;

 protected:
  ~RivetClientChannel() override;

 private:
  enum class Kind { RESPONSE, NO_RESPONSE, STREAM, SINK };
  // The packed request, or nothing when the callback has been told why not
  // (what the request took into holdings has then gone back). holdings
  // takes the interaction's creation and the numbered descriptors.
  template <class Fail>
  std::optional<rivet::Payload> prepare(const RpcOptions& options, RpcKind kind, MethodMetadata&& method,
                                        SerializedRequest&& request, HeaderPtr& header,
                                        FrameworkMetadataPtr frameworkMetadata, RequestRpcMetadata& metadata,
                                        std::optional<std::int64_t>& timeout, std::uint64_t& dataLength,
                                        rivet::RequestHoldings& holdings, Fail&& fail,
                                        std::optional<CompressionConfig>* itemCompression = nullptr);
  // The first-request processor of a stream, sink or channel, or null when
  // it could not be made: what the request holds has then gone back and
  // the client callback has heard why.
  template <class Processor, class Client>
  Processor* makeProcessor(const RequestRpcMetadata& metadata, Client& client, rivet::RequestHoldings& holdings);
  // RequestHoldings::Creations: an interaction registered here stays
  // pending until a request that carries its creation is written; while
  // one is on its way (lent) the others carry only its id.
  void creationReturned(std::int64_t interactionId) noexcept override;
  void creationSent(std::int64_t interactionId) noexcept override;
  struct PendingInteraction {
    ManagedStringView name;
    bool lent = false;
  };

  std::uint16_t protocolId_ = 2;
  std::chrono::milliseconds defaultTimeout_{60000};
  std::uint32_t maxInFlightRequests_ = 0xffffffff;
  drosk::ChunkedFastMap<std::int64_t, PendingInteraction> pendingInteractions_;
  drosk::IoLoop* ioLoop_ = nullptr;
  drosk::Function<void()> onDetachableCallback_;
};

}  // namespace tarn
