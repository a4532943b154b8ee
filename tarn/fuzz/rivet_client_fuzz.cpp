// A client connection fed arbitrary bytes from its server: with requests, a
// response stream (with and without a chunk timer), a sink and a
// bidirectional channel waiting, whatever the bytes, the connection never
// crashes, every request and every stream ends exactly once by the time the
// connection has closed, and a closed connection stays closed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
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

// Counts the ends of one stream of each kind.
struct Stream : tarn::TransportStreamClientCallback {
  int ends = 0;
  bool onFirstResponse(tarn::FirstResponsePayload&&, drosk::IoLoop*, tarn::StreamServerCallback*) override { return true; }
  void onFirstResponseError(drosk::exception_holder) override { ++ends; }
  bool onStreamNext(tarn::StreamPayload&&) override { return true; }
  void onStreamError(drosk::exception_holder) override { ++ends; }
  void onStreamComplete() override { ++ends; }
  void resetServerCallback(tarn::StreamServerCallback&) override {}
};
struct Sink : tarn::SinkClientCallback {
  int ends = 0;
  bool onFirstResponse(tarn::FirstResponsePayload&&, drosk::IoLoop*, tarn::SinkServerCallback*) override { return true; }
  void onFirstResponseError(drosk::exception_holder) override { ++ends; }
  void onFinalResponse(tarn::StreamPayload&&) override { ++ends; }
  void onFinalResponseError(drosk::exception_holder) override { ++ends; }
  bool onSinkRequestN(std::int32_t) override { return true; }
  void resetServerCallback(tarn::SinkServerCallback&) override {}
};
// Each side ends exactly once: the stream side by the server or the close,
// the sink side, which this client never ends itself, canceled by the
// server, a violation or the close. A failed first response ends both.
struct BiDi : tarn::BiDiClientCallback {
  int firstErrors = 0, streamEnds = 0, sinkCancels = 0;
  bool onFirstResponse(tarn::FirstResponsePayload&&, drosk::IoLoop*, tarn::BiDiServerCallback*) override { return true; }
  void onFirstResponseError(drosk::exception_holder) override { ++firstErrors; }
  bool onStreamNext(tarn::StreamPayload&&) override { return true; }
  bool onStreamError(drosk::exception_holder) override { return ++streamEnds > 0; }
  bool onStreamComplete() override { return ++streamEnds > 0; }
  bool onSinkRequestN(std::int32_t) override { return true; }
  bool onSinkCancel() override { return ++sinkCancels > 0; }
  void resetServerCallback(tarn::BiDiServerCallback&) override {}
  bool endedOnce() const {
    return firstErrors == 1 ? streamEnds == 0 && sinkCancels == 0 : firstErrors == 0 && streamEnds == 1 && sinkCancels == 1;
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
