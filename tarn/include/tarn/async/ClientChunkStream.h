// The typed response stream a generated client returns: it owns the
// consumer side of a stream bridge and, once subscribed, runs a consumer on
// the caller's executor that decodes each item, hands it to the caller's
// callback and grants credits in batches.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

#include <drosk/Function.h>
#include <drosk/Try.h>
#include <drosk/Unit.h>
#include <drosk/executors/Executor.h>
#include <drosk/futures/Future.h>
#include <drosk/logging/LogStreamProcessor.h>

#include <tarn/RpcOptions.h>
#include <tarn/async/StreamReceiveBridge.h>

namespace tarn {

namespace detail {
// Credits are granted once half a chunk was consumed or once this many bytes
// of item data arrived since the last grant, whichever comes first.
inline constexpr std::uint64_t kStreamCreditByteTrigger = 16384;

// At most one "header dropped" warning per second per process.
bool shouldLogDroppedStreamHeader() noexcept;
}  // namespace detail

template <class T, class Payloads>
class ClientChunkStreamT {
  using Bridge = detail::StreamReceiveBridgeT<Payloads>;
  using StreamPayload = typename Payloads::Stream;

 public:
  using BridgePtr = typename Bridge::Ptr;
  using DecodeFn = drosk::Function<drosk::Try<T>(drosk::Try<StreamPayload>&&)>;
  using Callback = drosk::Function<void(drosk::Try<T>&&)>;

  class Subscription;

  ClientChunkStreamT() = default;
  ClientChunkStreamT(BridgePtr bridge, DecodeFn decode, BufferOptions bufferOptions)
      : bridge_(std::move(bridge)), decode_(std::move(decode)), bufferOptions_(bufferOptions) {}
  ClientChunkStreamT(ClientChunkStreamT&&) noexcept = default;
  ClientChunkStreamT& operator=(ClientChunkStreamT&&) noexcept = default;
  ~ClientChunkStreamT() {
    holder_.reset();
    bridge_.reset();
  }

  bool hasBridge() const noexcept { return bridge_ != nullptr; }
  const BufferOptions& getBufferOptions() const noexcept { return bufferOptions_; }

  // Starts consuming on `executor`; every item, then the error or the end
  // (an empty Try), reaches `callback` there.
  Subscription subscribeWithTryCallback(drosk::Executor* executor, Callback callback) &&;

 private:
  struct SharedState {
    explicit SharedState(Bridge* b) : bridge(b) {}
    ~SharedState() {
      if (bridge) bridge->dropClientReference();
    }
    drosk::Promise<drosk::Unit> promise;
    Bridge* bridge;
  };

  class Continuation;

  BridgePtr bridge_;
  DecodeFn decode_;
  BufferOptions bufferOptions_;
  std::shared_ptr<void> holder_;
};

template <class T, class Payloads>
class ClientChunkStreamT<T, Payloads>::Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::shared_ptr<SharedState> state) : state_(std::move(state)) {}
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& o) noexcept {
    check();
    state_ = std::move(o.state_);
    return *this;
  }
  ~Subscription() { check(); }

  // Ends the stream: the consumer stops and the transport is told on its
  // own thread.
  void cancel() {
    if (state_) state_->bridge->cancel();
  }
  // Lets the consumer run on without this handle.
  void detach() { state_.reset(); }
  // Whether the consumer has ended (after its last callback).
  bool finished() const { return !state_ || state_->promise.isFulfilled(); }

 private:
  void check() const {
    // A subscription dropped without detach would leave its consumer
    // unowned; cancel it rather than end the process.
    if (state_) {
      DROSK_LOG(ERR) << "Subscription has to be joined/detached";
      state_->bridge->cancel();
    }
  }
  std::shared_ptr<SharedState> state_;
};

template <class T, class Payloads>
class ClientChunkStreamT<T, Payloads>::Continuation final : public detail::QueueConsumer {
  // Who owns the next step: the running consumer, the queue it waits on, a
  // resumption that is due, or a cancellation that came while it ran.
  enum State : int { RUNNING, WAITING, RESUME, CANCEL_PENDING };

 public:
  Continuation(drosk::Executor::KeepAlive executor, Callback callback, DecodeFn decode, std::int32_t chunkSize,
               std::shared_ptr<SharedState> state)
      : executor_(std::move(executor)),
        callback_(std::move(callback)),
        decode_(std::move(decode)),
        chunkSize_(chunkSize),
        outstanding_(chunkSize),
        state_(std::move(state)) {}

  ~Continuation() override {
    auto state = std::move(state_);
    if (!state->promise.isFulfilled()) state->promise.setValue();
  }

  static void schedule(Continuation* self) {
    drosk::Executor* e = self->executor_.get();
    e->add([self] { self->run(); });
  }

  void consume() override {
    if (phase_.exchange(RESUME, std::memory_order_acq_rel) == WAITING) schedule(this);
  }
  void canceled() override {
    if (phase_.exchange(CANCEL_PENDING, std::memory_order_acq_rel) == WAITING) delete this;
  }

 private:
  void run() {
    phase_.store(RUNNING, std::memory_order_relaxed);
    Bridge* bridge = state_->bridge;
    while (!bridge->isCanceled()) {
      if (messages_.empty()) {
        if (bridge->wait(this)) {
          // Registered: from here on consume() or canceled() owns us.
          switch (phase_.exchange(WAITING, std::memory_order_acq_rel)) {
            case RUNNING:
              return;
            case RESUME:
              phase_.store(RUNNING, std::memory_order_relaxed);
              continue;
            default:
              delete this;
              return;
          }
        }
        if (phase_.load(std::memory_order_acquire) == CANCEL_PENDING) break;
        messages_ = bridge->getMessages();
        if (messages_.empty()) break;
      }
      if (handleOne(messages_.front())) break;
    }
    delete this;
  }

  // Handles the oldest message; true when it ended the stream.
  bool handleOne(typename Bridge::ClientMessage& message) {
    bool terminal = false;
    if (auto* item = std::get_if<detail::stream_message::PayloadOrError<StreamPayload>>(&message)) {
      if (item->payload.hasValue() && !item->payload.value().payload) {
        if (detail::shouldLogDroppedStreamHeader()) {
          DROSK_LOG(WARN) << "Dropping unhandled stream header frame";
        }
        // A header push is not an item the server was granted.
        messages_.pop();
        return false;
      } else {
        if (item->payload.hasValue()) bytes_ += item->payload.value().payload->computeChainDataLength();
        const bool isError = item->payload.hasException();
        drosk::Try<T> decoded = decode_(std::move(item->payload));
        terminal = isError || decoded.hasException();
        // An item that does not decode ends the consumer while the stream
        // is still open: cancel it, so that the peer stops and what is
        // queued behind it (items, their descriptors) goes at once rather
        // than with the connection.
        if (terminal && !isError) state_->bridge->cancel();
        callback_(std::move(decoded));
      }
    } else {
      callback_(drosk::Try<T>());
      terminal = true;
    }
    messages_.pop();
    if (terminal) return true;
    // Credits go back only for items that were asked for: the transport
    // refuses any beyond them, and none is paid for twice.
    if (outstanding_ > 0) --outstanding_;
    if (outstanding_ > chunkSize_ / 2 && bytes_ < detail::kStreamCreditByteTrigger) return false;
    state_->bridge->requestN(std::int64_t(chunkSize_) - outstanding_);
    outstanding_ = chunkSize_;
    bytes_ = 0;
    return false;
  }

  drosk::Executor::KeepAlive executor_;
  Callback callback_;
  DecodeFn decode_;
  std::int32_t chunkSize_;
  std::int32_t outstanding_;
  std::uint64_t bytes_ = 0;
  std::shared_ptr<SharedState> state_;
  typename Bridge::ClientQueue messages_;
  std::atomic<int> phase_{RUNNING};
};

template <class T, class Payloads>
typename ClientChunkStreamT<T, Payloads>::Subscription ClientChunkStreamT<T, Payloads>::subscribeWithTryCallback(
    drosk::Executor* executor, Callback callback) && {
  if (bufferOptions_.memSize != 0) {
    // A memory budget needs a consumer that measures items; this one counts
    // them. Refuse it through the callback rather than ending the process.
    DROSK_LOG(ERR) << "MemoryBufferSize only supported by AsyncGenerator subscription";
    callback(drosk::Try<T>(drosk::exception_holder(
        std::invalid_argument("MemoryBufferSize only supported by AsyncGenerator subscription"))));
    bridge_.reset();
    return Subscription();
  }
  std::int32_t chunk = bufferOptions_.chunkSize;
  if (chunk <= 0) {
    bridge_->requestN(1);
    chunk = 1;
  }
  auto state = std::make_shared<SharedState>(bridge_.release());
  auto* continuation =
      new Continuation(drosk::getKeepAliveToken(executor), std::move(callback), std::move(decode_), chunk, state);
  Continuation::schedule(continuation);
  return Subscription(std::move(state));
}

}  // namespace tarn
