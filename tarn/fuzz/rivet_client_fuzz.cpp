// A client connection fed arbitrary bytes from its server: with requests, a
// response stream (with and without a chunk timer), a sink and a
// bidirectional channel waiting, whatever the bytes, the connection never
// crashes, every request and every stream ends exactly once by the time the
// connection has closed, and a closed connection stays closed.
//
// The input's last byte also picks how the stream clients call back into
// their server side from inside the calls they get (credits, items, their
// own ends): an end the client makes itself counts as that side's one end,
// and nothing reaches a side after its end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "../tests/rivet/RivetClientTestPeer.h"
#include "../tests/rivet/ScriptedPeer.h"
#include "drosk/io/async/IoLoop.h"
#include "drosk/logging/LoggerRegistry.h"
#include "tarn/rivet/client/RivetClient.h"
#include "tarn/rivet/client/RivetStreamCallbacks.h"

using namespace tarn::rivet;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "rivet client fuzz: %s\n", what);
  std::abort();
}

struct Counted : RivetClient::RequestResponseCallback {
  int* outcomes;
  explicit Counted(int* o) : outcomes(o) {}
  void onWriteSuccess() noexcept override {}
  void onResponsePayload(drosk::IoTransport*, drosk::Try<Payload>&&) noexcept override { ++*outcomes; }
};

tarn::StreamPayload item() { return tarn::StreamPayload(drosk::IoChunk::copyBuffer(std::string("i")), {}); }

// Counts the ends of one stream of each kind. With `cancelInItem`, a
// response stream cancels from inside its first item, and a sink completes
// from inside its first credits (its final response still ends it).
struct Stream : tarn::TransportStreamClientCallback {
  bool cancelInItem = false;
  int ends = 0;
  bool open = false;
  tarn::StreamServerCallback* server = nullptr;
  bool onFirstResponse(tarn::FirstResponsePayload&&, drosk::IoLoop*, tarn::StreamServerCallback* s) override {
    server = s;
    open = true;
    return true;
  }
  void onFirstResponseError(drosk::exception_holder) override { ++ends; }
  bool onStreamNext(tarn::StreamPayload&&) override {
    if (!open) fail("an item after the stream's end");
    if (!cancelInItem) return true;
    end();
    server->onStreamCancel();
    return false;
  }
  void onStreamError(drosk::exception_holder) override { end(); }
  void onStreamComplete() override { end(); }
  void resetServerCallback(tarn::StreamServerCallback& s) override { server = &s; }
  void end() {
    open = false;
    ++ends;
  }
};
struct Sink : tarn::SinkClientCallback {
  bool completeInCredits = false;
  int ends = 0;
  tarn::SinkServerCallback* server = nullptr;
  bool completed = false;
  bool onFirstResponse(tarn::FirstResponsePayload&&, drosk::IoLoop*, tarn::SinkServerCallback* s) override {
    server = s;
    return true;
  }
  void onFirstResponseError(drosk::exception_holder) override { ++ends; }
  void onFinalResponse(tarn::StreamPayload&&) override { ++ends; }
  void onFinalResponseError(drosk::exception_holder) override { ++ends; }
  bool onSinkRequestN(std::int32_t) override {
    if (completed) fail("credits after the sink's completion");
    if (completeInCredits && ends == 0) {
      server->onSinkNext(item());
      completed = true;
      server->onSinkComplete();
    }
    return true;
  }
  void resetServerCallback(tarn::SinkServerCallback& s) override { server = &s; }
};
// Each side ends exactly once: by the server, a violation or the close, or
// by this client itself (`script` picks what it does from inside which
// call; 0 is a client that never calls back). A failed first response ends
// both. Nothing reaches a side after its end.
struct BiDi : tarn::BiDiClientCallback {
  std::uint8_t script = 0;
  int firstErrors = 0, streamEnds = 0, sinkEnds = 0;
  bool streamOpen = false, sinkOpen = false;
  tarn::BiDiServerCallback* server = nullptr;
  bool onFirstResponse(tarn::FirstResponsePayload&&, drosk::IoLoop*, tarn::BiDiServerCallback* s) override {
    server = s;
    streamOpen = sinkOpen = true;
    return true;
  }
  void onFirstResponseError(drosk::exception_holder) override { ++firstErrors; }
  bool onStreamNext(tarn::StreamPayload&&) override {
    if (!streamOpen) fail("an item after the stream side's end");
    switch (script & 3) {
      case 1: completeSink(); break;
      case 2: return !cancelStream();
      case 3: errorSink(); break;
    }
    return true;
  }
  bool onStreamError(drosk::exception_holder) override { return streamEnded(); }
  bool onStreamComplete() override { return streamEnded(); }
  bool onSinkRequestN(std::int32_t) override {
    if (!sinkOpen) fail("credits after the sink side's end");
    switch ((script >> 4) & 3) {
      case 1: server->onSinkNext(item()); break;
      case 2: completeSink(); break;
      case 3: cancelStream(); break;
    }
    return true;
  }
  bool onSinkCancel() override {
    if (!sinkOpen) fail("the sink side ended twice");
    sinkOpen = false;
    ++sinkEnds;
    if (script & 0x40) cancelStream();
    return true;
  }
  void resetServerCallback(tarn::BiDiServerCallback& s) override { server = &s; }

  bool streamEnded() {
    if (!streamOpen) fail("the stream side ended twice");
    streamOpen = false;
    ++streamEnds;
    switch ((script >> 2) & 3) {
      case 1: completeSink(); break;
      case 2: errorSink(); break;
      case 3:
        if (sinkOpen) server->onSinkNext(item());
        break;
    }
    return true;
  }
  bool cancelStream() {
    if (!streamOpen) return false;
    streamOpen = false;
    ++streamEnds;
    server->onStreamCancel();
    return true;
  }
  void completeSink() {
    if (!sinkOpen) return;
    sinkOpen = false;
    ++sinkEnds;
    server->onSinkComplete();
  }
  void errorSink() {
    if (!sinkOpen) return;
    sinkOpen = false;
    ++sinkEnds;
    server->onSinkError(drosk::exception_holder(std::runtime_error("client gave up")));
  }
  bool endedOnce() const {
    return firstErrors == 1 ? streamEnds == 0 && sinkEnds == 0 : firstErrors == 0 && streamEnds == 1 && sinkEnds == 1;
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  drosk::LoggerRegistry::get().setLevel("", drosk::LogLevel::CRITICAL);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  drosk::IoLoop loop;
  tarn::rivet::testing::ScriptedPeer peer;
  auto* client = new RivetClient(loop, RivetClient::TransportPtr(peer.makeClientSocket(loop)),
                                 drosk::IoChunk::copyBuffer(std::string("M")), false);
  int outcomes = 0;
  for (int i = 0; i < 3; ++i) {
    client->sendRequestResponse(Payload::makeFromData(drosk::IoChunk::copyBuffer(std::string("r"))),
                                std::chrono::milliseconds(0), std::make_unique<Counted>(&outcomes));
  }
  // Streams 7 and 9 (with a chunk timer), sink 11, bidirectional 13.
  Stream stream, timed;
  Sink sink;
  BiDi bidi;
  const std::uint8_t script = size ? data[size - 1] : 0;
  bidi.script = script;
  stream.cancelInItem = timed.cancelInItem = sink.completeInCredits = (script & 0x80) != 0;
  client->sendRequestStream(Payload(), std::chrono::milliseconds(0), std::chrono::milliseconds(0), 2, &stream);
  client->sendRequestStream(Payload(), std::chrono::milliseconds(0), std::chrono::milliseconds(100000), 2, &timed);
  client->sendRequestSink(Payload(), std::chrono::milliseconds(0), &sink, std::nullopt);
  client->sendRequestBiDi(Payload(), std::chrono::milliseconds(0), 2, &bidi, std::nullopt);
  tarn::rivet::testing::runUntil(loop, [&] { return peer.frames().size() >= 8; });
  // The bytes go to the parser directly, in two reads.
  const std::size_t half = size / 2;
  for (auto [at, n] : {std::pair{std::size_t(0), half}, std::pair{half, size - half}}) {
    if (!client->transport()) break;
    void* buf;
    std::size_t len;
    std::size_t done = 0;
    while (done < n && client->transport()) {
      tarn::rivet::RivetClientTestPeer(*client).readCallback().getReadBuffer(&buf, &len);
      const std::size_t take = std::min(len, n - done);
      std::memcpy(buf, data + at + done, take);
      tarn::rivet::RivetClientTestPeer(*client).readCallback().readDataAvailable(take);
      done += take;
    }
  }
  client->closeNow(tarn::transport::RpcTransportError(tarn::transport::RpcTransportError::UNKNOWN, "done"));
  if (outcomes != 3) fail("a request did not get exactly one outcome");
  if (stream.ends != 1 || timed.ends != 1) fail("a stream did not end exactly once");
  if (sink.ends != 1) fail("the sink did not end exactly once");
  if (!bidi.endedOnce()) fail("the bidirectional channel did not end as it should");
  if (client->connectionState() != RivetClient::ConnectionState::CLOSED) fail("not closed");
  client->destroy();
  return 0;
}
