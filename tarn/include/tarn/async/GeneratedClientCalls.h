// The call paths a generated service client shares between its methods:
// the request context of one call, the future forms (a promise completed
// by the reply callback, then the response interceptors), the synchronous
// send-and-wait, and the reply decoders of plain replies and of a stream's
// first response.
//
// The generated code names the method's argument writer, size estimate and
// element codec; everything else lives here.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <tuple>
#include <utility>

#include <drosk/ExceptionHolder.h>
#include <drosk/Try.h>
#include <drosk/Unit.h>
#include <drosk/executors/Executor.h>
#include <drosk/fibers/Baton.h>
#include <drosk/fibers/FiberScheduler.h>
#include <drosk/futures/Future.h>
#include <drosk/io/async/IoLoop.h>

#include <tarn/async/FutureRequest.h>
#include <tarn/async/GeneratedClient.h>
#include <tarn/async/RequestCallback.h>
#include <tarn/async/RequestChannel.h>

namespace tarn {

// The client of a service; the generator specialises it per service.
template <class Service>
class Client;

namespace detail::gc {

// The request context of one call: a shared header that carries the
// channel's protocol and the caller's write headers, and the context stack
// (null without handlers and interceptors, or when the method is bypassed).
struct CallContext {
  ContextStack::UniquePtr ctx;
  std::shared_ptr<transport::RpcHeader> header;
};

inline CallContext makeCallContext(GeneratedClientBase& client, const RpcOptions* options,
                                   std::string_view qualifiedMethodName) {
  CallContext call;
  call.header = std::make_shared<transport::RpcHeader>(1);
  call.header->setProtocolId(client.getChannel()->getProtocolId());
  if (options) {
    const auto& writeHeaders = options->getWriteHeaders();
    if (!writeHeaders.empty()) call.header->setHeaders(HeaderMap(writeHeaders));
  }
  call.ctx = ContextStack::createWithClientContext(client.getEventHandlersSharedPtr(), client.getClientInterceptors(),
                                                   client.getServiceName(), qualifiedMethodName, *call.header);
  return call;
}

// Runs the request interceptors on the call's arguments (a tuple of
// references); empty when there is no context or they all pass.
template <class... Args>
drosk::exception_holder interceptRequest(ContextStack* ctx, transport::RpcHeader& header, const RpcOptions& options,
                                         const std::tuple<Args...>& args) {
  if (!ctx) return {};
  return ctx->processClientInterceptorsOnRequest(TypeErasedRef::of(args), &header, options);
}

inline RequestChannel::FrameworkMetadataPtr frameworkMetadata(ContextStack* ctx, const RpcOptions& options) {
  return ctx ? ContextStackUnsafeAPI(*ctx).getInterceptorFrameworkMetadata(options) : nullptr;
}

template <class T>
drosk::BareFuture<T> failedBareFuture(drosk::exception_holder ew) {
  drosk::Promise<T> promise;
  drosk::BareFuture<T> future = promise.getBareFuture();
  promise.setException(std::move(ew));
  return future;
}

// The caller's view of a future reply: the value or the error, after the
// response interceptors have seen it. A promise broken without a reply
// stays that error.
template <class T>
drosk::BareFuture<T> extractResult(drosk::BareFuture<FutureCallbackResult<T>>&& future) {
  return std::move(future).defer([](drosk::Try<FutureCallbackResult<T>>&& result) -> drosk::Try<T> {
    if (result.hasException()) return drosk::Try<T>(std::move(result).exception());
    return FutureCallbackHelper<T>::processClientInterceptorsAndExtractResult(std::move(result).value());
  });
}

// The promise and the callback that completes it.
template <class T, class Callback>
struct FutureCall {
  drosk::BareFuture<FutureCallbackResult<T>> future;
  std::unique_ptr<Callback> callback;
};

template <class T, class Callback = BareFutureCallback<T>>
FutureCall<T, Callback> makeFutureCall(GeneratedClientBase& client, typename FutureCallback<T>::Processor processor) {
  drosk::Promise<FutureCallbackResult<T>> promise;
  FutureCall<T, Callback> call;
  call.future = promise.getBareFuture();
  call.callback = std::make_unique<Callback>(std::move(promise), client.getChannelShared(), processor);
  return call;
}

// The callback of a synchronous call: it moves the outcome into the
// caller's state and posts the baton the caller waits on (or notes it for
// a caller that drives the loop). Lives in the caller's frame.
class SyncReplyCallback final : public RequestClientCallback {
 public:
  explicit SyncReplyCallback(ClientReplyState* state) noexcept : state_(state) {}

  void onResponse(ClientReplyState&& state) noexcept override {
    *state_ = std::move(state);
    finish();
  }
  void onResponseError(drosk::exception_holder ew) noexcept override {
    *state_ = ClientReplyState::error(std::move(ew));
    finish();
  }
  bool isSync() const override { return true; }
  bool isInlineSafe() const override { return true; }

  bool done() const noexcept { return done_.load(std::memory_order_acquire); }
  void wait() { baton_.wait(); }

 private:
  void finish() noexcept {
    done_.store(true, std::memory_order_release);
    baton_.post();
  }
  ClientReplyState* state_;
  std::atomic<bool> done_{false};
  drosk::fibers::Baton baton_;
};

// Sends and waits. Without a loop, or on the loop's thread inside a fiber,
// or while another thread runs the loop, the caller waits on the baton;
// otherwise it drives the loop until the reply has come.
template <class Send>
void sendAndWait(RequestChannel& channel, SyncReplyCallback& callback, Send&& send) {
  drosk::IoLoop* loop = channel.getIoLoop();
  auto* fibers = drosk::fibers::FiberScheduler::getCurrentFiberScheduler();
  const bool onLoopThread = loop && loop->isInIoLoopThread();
  const bool drivenElsewhere = loop && !onLoopThread && loop->getLoopThreadId() >= 0;
  if (!loop || (onLoopThread && fibers) || drivenElsewhere) {
    send();
    callback.wait();
    return;
  }
  auto work = [&] {
    send();
    while (!callback.done()) loop->drive();
  };
  if (fibers) {
    fibers->runOnCallerStack(work);
  } else {
    work();
  }
}

// The reply's headers go to the caller's options.
inline void moveReadHeaders(RpcOptions& options, ClientReplyState& state) {
  if (transport::RpcHeader* header = state.header()) {
    if (!header->getHeaders().empty()) options.setReadHeaders(header->releaseHeaders());
  }
}

// The reply of a method without a result: an empty struct, every field
// skipped.
inline drosk::exception_holder recvVoid(ClientReplyState& state) noexcept {
  TarnPresult<true> result;
  return ac::processReply(state, result);
}

// A stream's first response: the empty struct, then the stream takes the
// consumer side of the bridge with the element decoder of the reply's
// protocol. An unknown protocol is the call's error.
template <class T, class TC>
drosk::exception_holder recvStream(ClientChunkStream<T>& stream, ClientReplyState& state) noexcept {
  if (state.isException()) return std::move(state).exception();
  if (!state.hasResponseBuffer()) {
    return drosk::exception_holder(RpcAppError(RpcAppError::UNKNOWN, "recv_ called without result"));
  }
  TarnPresult<true> first;
  if (state.protocolId() == kCompactProtocolId) {
    CompactWireReader reader;
    return ac::recv_wrapped_impl(reader, state, first, stream, &ap::decode_stream_element<CompactWireReader, T, TC>);
  }
  if (state.protocolId() == kBinaryProtocolId) {
    BinaryWireReader reader;
    return ac::recv_wrapped_impl(reader, state, first, stream, &ap::decode_stream_element<BinaryWireReader, T, TC>);
  }
  return drosk::exception_holder(RpcAppError(RpcAppError::UNKNOWN, "Could not find Protocol"));
}

// The synchronous tail: response interceptors, then the value or a throw.
template <class T>
T finishSync(ClientReplyState& state, drosk::exception_holder ew, T&& value) {
  drosk::Try<T> result = ew ? drosk::Try<T>(std::move(ew)) : drosk::Try<T>(std::move(value));
  if (ContextStack* stack = state.ctx()) {
    result = stack->processClientInterceptorsOnResponse(state.header(), std::move(result));
  }
  if (result.hasException()) std::move(result).exception().raise_exception();
  return std::move(result).value();
}

}  // namespace detail::gc
}  // namespace tarn
