// The hand-over of a sink (items the client sends to the server) between
// the client, which pushes on its own thread, and the transport, which
// takes the items on its executor. One single-word queue carries items,
// errors and the completion towards the transport.
//
// Nothing in this system opens a sink, so the bridge has only what a
// client's handle needs to end one (its deleter and cancel) and the
// transport's processing of what was pushed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <variant>

#include <drosk/Diagnostics.h>
#include <drosk/ExceptionHolder.h>
#include <drosk/Try.h>
#include <drosk/concurrency/AtomicQueue.h>
#include <drosk/executors/Executor.h>

#include <tarn/RpcAppError.h>
#include <tarn/async/StreamCallbacks.h>
#include <tarn/async/StreamPayloads.h>

namespace tarn {

namespace detail {

struct SinkSendBridgeTestAccess;

class SinkSendBridge final : public QueueConsumer {
 public:
  using Message = std::variant<stream_message::PayloadOrError<StreamPayload>, stream_message::Complete>;

  // The client's handle: dropping it unused ends the sink with
  // RpcAppError type 15 "never called sink object".
  struct ClientDeleter {
    void operator()(SinkSendBridge* bridge) const noexcept {
      bridge->cancel(drosk::Try<StreamPayload>(
          drosk::exception_holder(RpcAppError(RpcAppError::INTERRUPTION, "never called sink object"))));
      bridge->decRef();
    }
  };
  using Ptr = std::unique_ptr<SinkSendBridge, ClientDeleter>;

  // Ends the sink with the error in `payload`, which must hold one.
  void cancel(drosk::Try<StreamPayload> payload) {
    DROSK_SAFE_CHECK(payload.hasException(), "Check failed: payload.hasException() ");
    queue_.push(stream_message::PayloadOrError<StreamPayload>{std::move(payload)});
    executor_.reset();
  }

  // ---- transport side: its executor ----

  // Hands everything pushed since the last run to the server callback, in
  // order, until a message ends the sink; then waits for more.
  void processServerMessages() {
    if (!serverCallback_) return;
    for (;;) {
      auto messages = queue_.getMessages();
      if (queue_.isClosed()) return;
      for (; !messages.empty(); messages.pop()) {
        if (handle(messages.front())) return;
      }
      if (queue_.wait(this)) return;
      if (queue_.isClosed()) return;
    }
  }

 private:
  friend struct SinkSendBridgeTestAccess;

  SinkSendBridge(SinkServerCallback* server, drosk::Executor* executor)
      : serverCallback_(server), executor_(drosk::getKeepAliveToken(executor)) {}
  ~SinkSendBridge() override = default;

  // Whether the message ends the sink.
  bool handle(Message& message) {
    if (auto* item = std::get_if<stream_message::PayloadOrError<StreamPayload>>(&message)) {
      if (item->payload.hasValue()) return !serverCallback_->onSinkNext(std::move(item->payload).value());
      if (item->payload.hasException()) {
        serverCallback_->onSinkError(std::move(item->payload).exception());
        queue_.close();
        serverCallback_ = nullptr;
        decRef();
        return true;
      }
    }
    return !serverCallback_->onSinkComplete();
  }

  // Messages arrived while the transport waited: process them on its
  // executor, holding a reference until that has run.
  void consume() override {
    drosk::Executor::KeepAlive executor = executor_;
    if (!executor) return;  // the client has let go; the transport ends the sink
    refCount_.fetch_add(1, std::memory_order_relaxed);
    executor->add([this] {
      processServerMessages();
      decRef();
    });
  }
  // Only the transport closes the queue, and never while it waits.
  void canceled() override {}

  void decRef() noexcept {
    if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  drosk::channels::detail::AtomicQueue<QueueConsumer, Message> queue_;
  std::atomic<std::int8_t> refCount_{1};
  SinkServerCallback* serverCallback_ = nullptr;
  drosk::Executor::KeepAlive executor_;
};

}  // namespace detail
}  // namespace tarn
