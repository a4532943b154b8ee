// The hand-over of one response stream between the transport, which runs on
// the connection's event loop, and the consumer, which runs on an executor
// of its own. Two single-word queues carry the messages: items, errors and
// the completion towards the consumer; credits and the cancel towards the
// transport. Credits are always processed on the event loop.
//
// The payload records are a parameter (Payloads) so that the bridge does not
// depend on how their metadata is declared. Payloads provides:
//   using First   = ...;  // the first response
//   using Stream  = ...;  // a stream item; has a `payload` member (an owning
//                         // drosk::IoChunk chain, null for a header)
//   using Headers = ...;  // a stream header push
//   static Stream headersToStream(Headers&&);
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <variant>

#include <drosk/ExceptionHolder.h>
#include <drosk/Try.h>
#include <drosk/concurrency/AtomicQueue.h>
#include <drosk/executors/Executor.h>
#include <drosk/io/async/IoLoop.h>

#include <tarn/async/StreamClientCallback.h>

namespace tarn {

// What the transport offers a stream's consumer side: credits and cancel.
class StreamServerCallbackBase {
 public:
  virtual ~StreamServerCallbackBase() = default;
  // More items may be sent; n is in [1, 2^31 - 1]. The result is ignored.
  virtual bool onStreamRequestN(std::int32_t n) = 0;
  virtual void onStreamCancel() = 0;
};

namespace detail {

// Credits travel as a signed 32-bit count that must be positive. A wanted
// count is clamped into [0, 2^31 - 1]; 0 means "send nothing".
constexpr std::int32_t clampCredits(std::int64_t n) noexcept {
  if (n <= 0) return 0;
  return std::int32_t(std::min<std::int64_t>(n, std::numeric_limits<std::int32_t>::max()));
}

// Whoever waits on the consumer-side queue.
class QueueConsumer {
 public:
  virtual ~QueueConsumer() = default;
  // Messages arrived while waiting.
  virtual void consume() = 0;
  // The queue was closed while waiting.
  virtual void canceled() = 0;
};

namespace stream_message {
template <class StreamPayload>
struct PayloadOrError {
  drosk::Try<StreamPayload> payload;
};
struct Complete {};
struct RequestN {
  std::int32_t n;
};
struct Cancel {};
}  // namespace stream_message

template <class Payloads>
class StreamReceiveBridgeT;

// The consumer of a stream's first response.
template <class Payloads>
class FirstResponseClientCallback {
 public:
  struct ClientDeleter {
    void operator()(StreamReceiveBridgeT<Payloads>* bridge) const noexcept;
  };
  using BridgePtr = std::unique_ptr<StreamReceiveBridgeT<Payloads>, ClientDeleter>;

  virtual ~FirstResponseClientCallback() = default;
  virtual void onFirstResponse(typename Payloads::First&& payload, BridgePtr bridge) = 0;
  virtual void onFirstResponseError(drosk::exception_holder ew) = 0;
};

template <class Payloads>
class StreamReceiveBridgeT final : public QueueConsumer, public StreamClientCallback {
  using StreamPayload = typename Payloads::Stream;

 public:
  using ClientMessage = std::variant<stream_message::PayloadOrError<StreamPayload>, stream_message::Complete>;
  using ServerMessage = std::variant<stream_message::RequestN, stream_message::Cancel>;
  using ClientQueue = drosk::channels::detail::Queue<ClientMessage>;
  using FirstResponseCallback = FirstResponseClientCallback<Payloads>;
  using ClientDeleter = typename FirstResponseCallback::ClientDeleter;
  using Ptr = typename FirstResponseCallback::BridgePtr;

  static StreamReceiveBridgeT* create(FirstResponseCallback* callback) { return new StreamReceiveBridgeT(callback); }

  // ---- transport side: the connection's event-loop thread ----

  bool onFirstResponse(typename Payloads::First&& payload, drosk::IoLoop* loop, StreamServerCallbackBase* server) {
    auto* first = firstResponseCallback_;
    firstResponseCallback_ = nullptr;
    loop_ = drosk::getKeepAliveToken(loop);
    serverCallback_ = server;
    const bool registered = serverQueue_.wait(this);
    (void)registered;
    refCount_.fetch_add(1, std::memory_order_relaxed);
    first->onFirstResponse(std::move(payload), Ptr(this));
    return true;
  }

  void onFirstResponseError(drosk::exception_holder ew) override {
    auto* first = firstResponseCallback_;
    firstResponseCallback_ = nullptr;
    first->onFirstResponseError(std::move(ew));
    serverCallback_ = nullptr;
    loop_.reset();
    decRef();
  }

  bool onStreamNext(StreamPayload&& payload) {
    clientQueue_.push(stream_message::PayloadOrError<StreamPayload>{drosk::Try<StreamPayload>(std::move(payload))});
    return true;
  }

  void onStreamError(drosk::exception_holder ew) {
    clientQueue_.push(stream_message::PayloadOrError<StreamPayload>{drosk::Try<StreamPayload>(std::move(ew))});
    serverQueue_.close();
  }

  void onStreamComplete() {
    clientQueue_.push(stream_message::Complete{});
    serverQueue_.close();
  }

  bool onStreamHeaders(typename Payloads::Headers&& headers) {
    return onStreamNext(Payloads::headersToStream(std::move(headers)));
  }

  void resetServerCallback(StreamServerCallbackBase& server) { serverCallback_ = &server; }

  // ---- consumer side: one thread at a time ----

  // True: the consumer is registered (or was told it was canceled); false:
  // messages are pending, take them with getMessages.
  bool wait(QueueConsumer* consumer) { return clientQueue_.wait(consumer); }
  ClientQueue getMessages() { return clientQueue_.getMessages(); }

  // Asks for n more items. Counts below 1 send nothing; counts above
  // 2^31 - 1 are clamped to it.
  void requestN(std::int64_t n) {
    const std::int32_t credits = clampCredits(n);
    if (credits > 0) serverQueue_.push(stream_message::RequestN{credits});
  }

  void cancel() {
    serverQueue_.push(stream_message::Cancel{});
    clientQueue_.close();
  }

  bool isCanceled() const noexcept { return clientQueue_.isClosed(); }

  // ---- the bridge as consumer of its own server queue ----

  void consume() override {
    drosk::IoLoop* loop = loop_.get();
    loop->runInIoLoopThread([this] { processCredits(); });
  }
  void canceled() override { serverCleanup(); }

  // The reference the consumer side holds.
  void dropClientReference() noexcept { decRef(); }

 private:
  explicit StreamReceiveBridgeT(FirstResponseCallback* callback) noexcept : firstResponseCallback_(callback) {}
  ~StreamReceiveBridgeT() override = default;

  void processCredits() {
    if (serverQueue_.isClosed()) {
      serverCleanup();
      return;
    }
    std::int64_t credits = 0;
    for (;;) {
      if (serverQueue_.wait(this)) break;
      // A queue closed in between has already been cleaned up through
      // canceled().
      if (serverQueue_.isClosed()) return;
      for (auto messages = serverQueue_.getMessages(); !messages.empty(); messages.pop()) {
        if (auto* more = std::get_if<stream_message::RequestN>(&messages.front())) {
          credits += more->n;
        } else {
          serverCallback_->onStreamCancel();
          serverCleanup();
          return;
        }
      }
    }
    const std::int32_t n = clampCredits(credits);
    if (n > 0) serverCallback_->onStreamRequestN(n);
  }

  void serverCleanup() {
    serverCallback_ = nullptr;
    loop_.reset();
    decRef();
  }

  void decRef() noexcept {
    if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  drosk::channels::detail::AtomicQueue<QueueConsumer, ClientMessage> clientQueue_;
  drosk::channels::detail::AtomicQueue<QueueConsumer, ServerMessage> serverQueue_;
  std::atomic<std::int8_t> refCount_{1};
  FirstResponseCallback* firstResponseCallback_ = nullptr;
  StreamServerCallbackBase* serverCallback_ = nullptr;
  drosk::ExecutorKeepAlive<drosk::IoLoop> loop_;
};

template <class Payloads>
void FirstResponseClientCallback<Payloads>::ClientDeleter::operator()(
    StreamReceiveBridgeT<Payloads>* bridge) const noexcept {
  bridge->cancel();
  bridge->dropClientReference();
}

}  // namespace detail
}  // namespace tarn
