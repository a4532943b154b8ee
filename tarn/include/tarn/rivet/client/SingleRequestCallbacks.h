// The two single requests of a Rivet connection as the generated client
// sees them: a fire-and-forget request is done once its frame is written, a
// request-response request ends with its one response, an ERROR frame or a
// failure. Either way the caller's RequestClientCallback gets exactly one
// onResponse or onResponseError; a callback dropped without an outcome gets
// std::logic_error "Request callback detached".
//
// A response's metadata decides what the caller receives: a reply (message
// type 2) with the data as it came, a declared exception as a reply with its
// headers, and any other exception (and a decoded ERROR frame) as a
// serialized RpcAppError with message type 3. The response headers and load
// figures go into the reply header.
//
// A caller whose callback is synchronous (or whose options force it) and
// who runs on a fiber of the connection's loop thread waits on that fiber:
// the request is written and its answer processed inline, with no callback
// object on the heap.
//
// When the request asked for a checksum, the reply's data is checked
// against the checksum it carries; a mismatch is the reply's error.
// With the bidirectional-propagation flag on, the reply's headers (else its
// framework metadata) go to the framework-metadata hooks.
//
// Everything runs on the connection's event loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "tarn/RpcOptions.h"
#include "tarn/async/RequestCallback.h"
#include "tarn/rivet/client/RivetClient.h"

namespace tarn::rivet {

// The client type of the reply headers of this transport.
inline constexpr std::uint32_t kRivetClientType = 6;

class SingleRequestNoResponseCallback final : public RivetClient::RequestFnfCallback {
 public:
  explicit SingleRequestNoResponseCallback(RequestClientCallback::Ptr cb) : clientCallback_(std::move(cb)) {}
  ~SingleRequestNoResponseCallback() override;
  void onWrite(drosk::Try<drosk::Unit>&& written) noexcept override;

 private:
  RequestClientCallback::Ptr clientCallback_;
};

class SingleRequestSingleResponseCallback final : public RivetClient::RequestResponseCallback {
 public:
  // The figures of the request: its protocol and name (from its metadata),
  // its serialized size, the payload it went out in and its checksum
  // choice (RpcOptions).
  SingleRequestSingleResponseCallback(RequestClientCallback::Ptr cb, std::uint16_t protocolId, std::string methodName,
                                      std::uint64_t requestSerializedSize, const Payload& request,
                                      RivetClient& client, std::uint8_t requestChecksum = 0);
  ~SingleRequestSingleResponseCallback() override;

  void onWriteSuccess() noexcept override;
  void onResponsePayload(drosk::IoTransport* transport, drosk::Try<Payload>&& response) noexcept override;

  // Measured figures of the exchange, as the reply state reports them.
  struct Figures {
    std::uint32_t requestSerialized = 0, requestData = 0, requestMetadataAndData = 0;
    std::uint32_t responseSerialized = 0, responseData = 0, responseMetadataAndData = 0;
    std::chrono::steady_clock::duration writeLatency{}, responseLatency{};
  };
  const Figures& figures() const noexcept { return figures_; }

 private:
  // Hands the outcome to the caller, with the descriptors the metadata
  // announced (already taken off the socket).
  void deliver(ResponseRpcMetadata&& metadata, std::unique_ptr<drosk::IoChunk> data, std::int32_t messageType,
               drosk::FdBundle fds);
  void fail(drosk::exception_holder ex);

  RequestClientCallback::Ptr clientCallback_;
  std::uint16_t protocolId_;
  std::string methodName_;
  std::uint64_t requestSerializedSize_;
  std::uint64_t requestDataSize_;
  std::uint64_t requestTotalSize_;
  std::uint8_t requestChecksum_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point writeSuccess_{};
  bool binaryMetadata_;
  RivetClient& client_;
  std::optional<drosk::GuardedDestructionBase::DestructorGuard> clientGuard_;
  Figures figures_;
};

// Whether a single request is sent synchronously: the callback is
// synchronous or the options force it, and the caller runs on a fiber.
bool sendsSynchronously(const RequestClientCallback& callback, const RpcOptions& options);

// The sends of the two single requests. The request metadata must carry its
// protocol and name (else std::logic_error "protocol unset" or "name unset"
// before anything is sent). What the request holds (holdings, which the
// payload's descriptors join) goes back on every end that does not write
// it, that throw included.
void sendSingleRequestNoResponse(RivetClient& client, Payload&& payload, RequestClientCallback::Ptr callback,
                                 const RpcOptions& options = RpcOptions(), RequestHoldings holdings = {});
void sendSingleRequestSingleResponse(RivetClient& client, RequestRpcMetadata& metadata,
                                     std::chrono::milliseconds timeout, std::uint64_t requestSerializedSize,
                                     Payload&& payload, RequestClientCallback::Ptr callback,
                                     const RpcOptions& options = RpcOptions(), RequestHoldings holdings = {});

}  // namespace tarn::rivet
