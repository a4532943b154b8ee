// How a request's outcome comes back: the callback interface a channel
// completes exactly once, the receive state that carries a reply, and the
// callback family that restores the caller's request context around the
// completion.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <drosk/ExceptionHolder.h>
#include <drosk/Function.h>
#include <drosk/executors/Executor.h>
#include <drosk/fibers/Baton.h>
#include <drosk/io/IoChunk.h>
#include <drosk/io/async/RequestContext.h>

#include <tarn/RpcOptions.h>
#include <tarn/async/SinkSendBridge.h>
#include <tarn/async/StreamPayloads.h>
#include <tarn/core/ContextStack.h>
#include <tarn/transport/RpcHeader.h>

namespace tarn {

inline constexpr std::uint16_t kUnsetProtocolId = 65535;

// The reply body, without its envelope.
struct SerializedResponse {
  std::unique_ptr<drosk::IoChunk> buffer;
};

// Sizes and durations of one exchange, filled by the channel.
struct TransportStats {
  std::uint64_t requestMetadataBytes = 0;
  std::uint64_t requestDataBytes = 0;
  std::uint64_t responseMetadataBytes = 0;
  std::uint64_t responseDataBytes = 0;
};

class ClientReplyState {
 public:
  ClientReplyState() = default;
  // The reply as the channel received it: `response` is enveloped, and the
  // envelope gives the protocol and the message type.
  ClientReplyState(std::uint16_t protocolId, std::unique_ptr<drosk::IoChunk> response,
                   std::unique_ptr<transport::RpcHeader> header, ContextStack::UniquePtr contextStack,
                   const BufferOptions& bufferOptions);
  ClientReplyState(std::uint16_t protocolId, std::unique_ptr<drosk::IoChunk> response,
                   std::unique_ptr<transport::RpcHeader> header, ContextStack::UniquePtr contextStack,
                   detail::StreamReceiveBridge::Ptr streamBridge, const BufferOptions& bufferOptions);
  static ClientReplyState create(std::unique_ptr<drosk::IoChunk> response,
                                 std::unique_ptr<transport::RpcHeader> header, BufferOptions bufferOptions,
                                 std::uint16_t protocolId) {
    return ClientReplyState(protocolId, std::move(response), std::move(header), nullptr, bufferOptions);
  }
  // The first response of a stream, with the consumer side of its bridge.
  static ClientReplyState create(std::unique_ptr<drosk::IoChunk> response,
                                 std::unique_ptr<transport::RpcHeader> header,
                                 detail::StreamReceiveBridge::Ptr streamBridge, BufferOptions bufferOptions,
                                 std::uint16_t protocolId) {
    return ClientReplyState(protocolId, std::move(response), std::move(header), nullptr, std::move(streamBridge),
                            bufferOptions);
  }
  // The state of a failed request.
  static ClientReplyState error(drosk::exception_holder ew, ContextStack::UniquePtr contextStack = nullptr);
  // A reply that travels without an envelope (a Rivet response): its
  // protocol and message type come with it.
  static ClientReplyState fromUnenveloped(std::uint16_t protocolId, std::int32_t messageType,
                                          std::unique_ptr<drosk::IoChunk> response,
                                          std::unique_ptr<transport::RpcHeader> header) {
    ClientReplyState state;
    state.protocolId_ = protocolId;
    state.messageType_ = messageType;
    state.response_.buffer = std::move(response);
    state.header_ = std::move(header);
    return state;
  }

  ClientReplyState(ClientReplyState&&) noexcept = default;
  ClientReplyState& operator=(ClientReplyState&& o) noexcept;
  ClientReplyState(const ClientReplyState&) = delete;
  ClientReplyState& operator=(const ClientReplyState&) = delete;

  bool isException() const noexcept { return bool(exception_); }
  bool hasResponseBuffer() const noexcept { return response_.buffer != nullptr; }
  std::uint16_t protocolId() const noexcept { return protocolId_; }
  void setProtocolId(std::uint16_t id) noexcept { protocolId_ = id; }
  std::int32_t messageType() const noexcept { return messageType_; }
  const drosk::IoChunk* buffer() const noexcept { return response_.buffer.get(); }
  transport::RpcHeader* header() const noexcept { return header_.get(); }
  ContextStack* ctx() const noexcept { return contextStack_.get(); }
  ContextStack::UniquePtr resetCtx(ContextStack::UniquePtr ctx = nullptr) noexcept {
    return std::exchange(contextStack_, std::move(ctx));
  }
  drosk::exception_holder exception() && noexcept { return std::move(exception_); }
  const drosk::exception_holder& exceptionRef() const noexcept { return exception_; }
  bool hasStreamBridge() const noexcept { return streamBridge_ != nullptr; }
  detail::StreamReceiveBridge::Ptr extractStreamBridge() noexcept { return std::move(streamBridge_); }
  // The sending side of a sink; no request of this client opens one, so it
  // stays null, but it moves with the state like every other field.
  bool hasSinkBridge() const noexcept { return sinkBridge_ != nullptr; }
  detail::SinkSendBridge::Ptr extractSinkBridge() noexcept { return std::move(sinkBridge_); }
  const BufferOptions& bufferOptions() const noexcept { return bufferOptions_; }
  TransportStats& stats() noexcept { return stats_; }

  // Strips the envelope off `buffer` into this state; a reply that does not
  // parse becomes a serialized "Invalid message envelope!" exception reply.
  void initFromLegacyFormat(std::unique_ptr<drosk::IoChunk> buffer);

 private:
  std::uint16_t protocolId_ = kUnsetProtocolId;
  std::int32_t messageType_ = 1;
  ContextStack::UniquePtr contextStack_;
  SerializedResponse response_;
  std::unique_ptr<transport::RpcHeader> header_;
  drosk::exception_holder exception_;
  detail::StreamReceiveBridge::Ptr streamBridge_;
  detail::SinkSendBridge::Ptr sinkBridge_;
  BufferOptions bufferOptions_;
  TransportStats stats_;
};

class RequestClientCallback {
 public:
  // Owns a callback on its way to the transport; dropping it unconsumed
  // completes the callback with "Request callback detached".
  struct RequestClientCallbackDeleter {
    void operator()(RequestClientCallback* callback) const noexcept;
  };
  using Ptr = std::unique_ptr<RequestClientCallback, RequestClientCallbackDeleter>;

  virtual ~RequestClientCallback() = default;
  virtual void onResponse(ClientReplyState&& state) noexcept = 0;
  virtual void onResponseError(drosk::exception_holder ew) noexcept = 0;
  virtual bool isSync() const { return false; }
  virtual bool isInlineSafe() const { return false; }
  virtual drosk::Executor::KeepAlive getExecutor() const { return {}; }
};

class RequestCallback : public RequestClientCallback {
 public:
  struct Context {
    bool oneWay = false;
    std::uint16_t protocolId = 2;
    ContextStack::UniquePtr ctx;
  };

  void setContext(Context context);
  void setDeleteSelf(bool on) noexcept { deleteSelf_ = on; }

  void onResponse(ClientReplyState&& state) noexcept override;
  void onResponseError(drosk::exception_holder ew) noexcept override;

  virtual void requestSent() = 0;
  virtual void replyReceived(ClientReplyState&& state) = 0;
  virtual void requestError(ClientReplyState&& state) = 0;

 protected:
  void requestSentHelper() noexcept;

 private:
  void checkContext() const noexcept;
  void finish() noexcept;

  std::shared_ptr<drosk::RequestContext> savedContext_;
  bool deleteSelf_ = false;
  std::optional<Context> tarnContext_;
};

// Hands the state, reply or error, to a function.
class FunctionReplyCallback : public RequestCallback {
 public:
  explicit FunctionReplyCallback(drosk::Function<void(ClientReplyState&&)> fn) : fn_(std::move(fn)) {}
  void requestSent() override {}
  void replyReceived(ClientReplyState&& state) override { fn_(std::move(state)); }
  void requestError(ClientReplyState&& state) override;

 private:
  drosk::Function<void(ClientReplyState&&)> fn_;
};

// The callback of a synchronous caller: it lives in the caller's frame,
// moves the outcome into the caller's state and posts the baton the caller
// waits on. It never frees itself.
class ClientBatonCallback final : public RequestClientCallback {
 public:
  ClientBatonCallback(ClientReplyState* state, drosk::Executor* executor = nullptr) noexcept
      : state_(state), executor_(executor) {}

  void onResponse(ClientReplyState&& state) noexcept override {
    *state_ = std::move(state);
    baton_.post();
  }
  void onResponseError(drosk::exception_holder ew) noexcept override {
    *state_ = ClientReplyState::error(std::move(ew));
    baton_.post();
  }
  bool isSync() const override { return true; }
  bool isInlineSafe() const override { return true; }
  drosk::Executor::KeepAlive getExecutor() const override {
    return executor_ ? drosk::getKeepAliveToken(executor_) : drosk::Executor::KeepAlive();
  }

  void waitUntilDone() { baton_.wait(); }

 private:
  ClientReplyState* state_;
  drosk::fibers::Baton baton_;
  drosk::Executor* executor_;
};

// A callback that expects a plain reply, in front of a stream's first
// response: the first response becomes the reply state (with the consumer
// side of the bridge in it). Frees itself once it has passed the outcome on.
class RequestClientCallbackWrapper final : public detail::FirstResponseClientCallback<RpcStreamPayloads> {
 public:
  RequestClientCallbackWrapper(RequestClientCallback::Ptr callback, const BufferOptions& bufferOptions)
      : callback_(std::move(callback)), bufferOptions_(bufferOptions) {}

  void onFirstResponse(FirstResponsePayload&& payload, BridgePtr bridge) override;
  void onFirstResponseError(drosk::exception_holder ew) override;

 private:
  RequestClientCallback::Ptr callback_;
  BufferOptions bufferOptions_;
};

// What a streaming send passes to the channel for a callback that expects a
// plain reply.
StreamClientCallback* createStreamClientCallback(RequestClientCallback::Ptr callback,
                                                 const BufferOptions& bufferOptions);

}  // namespace tarn
