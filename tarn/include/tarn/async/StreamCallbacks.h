// The two sides of a stream, a sink and a bidirectional channel as the
// transport drives them. Each client callback (the upper layer) holds a
// pointer to its server callback (the transport's side of the stream) and
// the other way round; the transport calls the client side with what the
// peer sent, the client side calls the server side for credits, cancels and
// the items it sends.
//
// Every call runs on the event loop of the connection that carries the
// stream. A call may end the stream and destroy the callee's partner: after
// a call that can end the stream a caller touches neither object again.
#pragma once

#include <cstdint>

#include <drosk/ExceptionHolder.h>
#include <drosk/io/async/IoLoop.h>

#include <tarn/async/StreamClientCallback.h>
#include <tarn/async/StreamPayloads.h>
#include <tarn/async/StreamReceiveBridge.h>

namespace tarn {

class TransportStreamClientCallback;

// The transport's side of a response stream.
class StreamServerCallback : public StreamServerCallbackBase {
 public:
  // Headers the client pushes to the server; false when refused. Accepted
  // and dropped unless the transport sends them.
  virtual bool onSinkHeaders(HeadersPayload&& headers) {
    (void)headers;
    return true;
  }
  virtual void resetClientCallback(TransportStreamClientCallback& client) = 0;
  virtual void pauseStream() {}
  virtual void resumeStream() {}
};

// The upper layer's side of a response stream, with the operations the
// transport adds to StreamClientCallback.
class TransportStreamClientCallback : public StreamClientCallback {
 public:
  // False when the callback has already ended the stream.
  virtual bool onFirstResponse(FirstResponsePayload&& payload, drosk::IoLoop* loop, StreamServerCallback* server) = 0;
  // False when the stream was ended during the call.
  virtual bool onStreamNext(StreamPayload&& payload) = 0;
  virtual void onStreamError(drosk::exception_holder ew) = 0;
  virtual void onStreamComplete() = 0;
  virtual bool onStreamHeaders(HeadersPayload&& /*headers*/) { return true; }
  virtual void resetServerCallback(StreamServerCallback& server) = 0;
};

class SinkClientCallback;
class BiDiClientCallback;

// The transport's side of a sink.
class SinkServerCallback {
 public:
  virtual ~SinkServerCallback() = default;
  virtual bool onSinkNext(StreamPayload&& payload) = 0;
  virtual void onSinkError(drosk::exception_holder ew) = 0;
  virtual bool onSinkComplete() = 0;
  virtual void resetClientCallback(SinkClientCallback& client) = 0;
};

// The upper layer's side of a sink.
class SinkClientCallback {
 public:
  virtual ~SinkClientCallback() = default;
  virtual bool onFirstResponse(FirstResponsePayload&& payload, drosk::IoLoop* loop, SinkServerCallback* server) = 0;
  virtual void onFirstResponseError(drosk::exception_holder ew) = 0;
  virtual void onFinalResponse(StreamPayload&& payload) = 0;
  virtual void onFinalResponseError(drosk::exception_holder ew) = 0;
  // Credits for n more sink items.
  virtual bool onSinkRequestN(std::int32_t n) = 0;
  virtual void resetServerCallback(SinkServerCallback& server) = 0;
};

// The transport's side of a bidirectional channel.
class BiDiServerCallback {
 public:
  virtual ~BiDiServerCallback() = default;
  virtual bool onStreamRequestN(std::int32_t n) = 0;
  virtual bool onStreamCancel() = 0;
  virtual bool onSinkNext(StreamPayload&& payload) = 0;
  virtual bool onSinkError(drosk::exception_holder ew) = 0;
  virtual bool onSinkComplete() = 0;
  virtual void resetClientCallback(BiDiClientCallback& client) = 0;
};

// The upper layer's side of a bidirectional channel.
class BiDiClientCallback {
 public:
  virtual ~BiDiClientCallback() = default;
  virtual bool onFirstResponse(FirstResponsePayload&& payload, drosk::IoLoop* loop, BiDiServerCallback* server) = 0;
  virtual void onFirstResponseError(drosk::exception_holder ew) = 0;
  virtual bool onStreamNext(StreamPayload&& payload) = 0;
  virtual bool onStreamError(drosk::exception_holder ew) = 0;
  virtual bool onStreamComplete() = 0;
  virtual bool onSinkRequestN(std::int32_t n) = 0;
  virtual bool onSinkCancel() = 0;
  virtual void resetServerCallback(BiDiServerCallback& server) = 0;
  // The sink side has ended because an item given to the server callback's
  // onSinkNext could not be sent (it could not be packed: its descriptors,
  // its compression, an allocation): the server has been told the sink's
  // error, and the stream side goes on while it is open. Called once, from
  // within that onSinkNext (which then returns false); by then the server
  // callback is gone when the stream side had already ended. The default
  // does nothing (the false return is then all the client sees).
  virtual void onSinkSendError(drosk::exception_holder /*ew*/) {}
};

// A stream bridge (the stream callback of ClientChunkStream) driven as a
// transport stream callback. It deletes itself once the stream has ended
// for the transport: after the first-response error, the stream error or
// the completion, or once the bridge has canceled through it. A bridge
// whose server queue is closed never calls its server callback again.
class BridgeStreamClientCallback final : public TransportStreamClientCallback, private StreamServerCallbackBase {
 public:
  explicit BridgeStreamClientCallback(detail::StreamReceiveBridge* bridge) noexcept : bridge_(bridge) {}

  bool onFirstResponse(FirstResponsePayload&& payload, drosk::IoLoop* loop, StreamServerCallback* server) override {
    server_ = server;
    return bridge_->onFirstResponse(std::move(payload), loop, this);
  }
  void onFirstResponseError(drosk::exception_holder ew) override {
    bridge_->onFirstResponseError(std::move(ew));
    delete this;
  }
  bool onStreamNext(StreamPayload&& payload) override { return bridge_->onStreamNext(std::move(payload)); }
  void onStreamError(drosk::exception_holder ew) override {
    bridge_->onStreamError(std::move(ew));
    delete this;
  }
  void onStreamComplete() override {
    bridge_->onStreamComplete();
    delete this;
  }
  bool onStreamHeaders(HeadersPayload&& headers) override { return bridge_->onStreamHeaders(std::move(headers)); }
  void resetServerCallback(StreamServerCallback& server) override { server_ = &server; }

 private:
  bool onStreamRequestN(std::int32_t n) override { return server_->onStreamRequestN(n); }
  void onStreamCancel() override {
    auto* server = server_;
    delete this;
    server->onStreamCancel();
  }

  detail::StreamReceiveBridge* bridge_;
  StreamServerCallback* server_ = nullptr;
};

}  // namespace tarn
