// A client connection fed arbitrary bytes from its server: with requests and
// a stream waiting, whatever the bytes, the connection never crashes, every
// request gets exactly one outcome once the connection ends, and a closed
// connection stays closed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "../tests/rivet/ScriptedPeer.h"
#include "drosk/io/async/IoLoop.h"
#include "drosk/logging/LoggerRegistry.h"
#include "tarn/rivet/client/RivetClient.h"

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

struct Stream : RivetClient::ServerCallback {
  RivetClient& client;
  Stream(RivetClient& c, StreamId id) : ServerCallback(id, Kind::STREAM), client(c) {}
  void onInitialError(drosk::exception_holder) override { client.freeStream(streamId()); }
  void onConnectionClosed(drosk::exception_holder) override {}
  void handleFrame(FrameType type, std::unique_ptr<drosk::IoChunk> frame) override {
    if (type == FrameType::PAYLOAD) client.bufferOrGetFullPayload(PayloadFrame(std::move(frame)));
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
  client->addStream(std::make_unique<Stream>(*client, StreamId(7)));
  client->maybeScheduleFirstResponseTimeout(StreamId(7), std::chrono::milliseconds(0));
  tarn::rivet::testing::runUntil(loop, [&] { return peer.frames().size() >= 4; });
  // The bytes go to the parser directly, in two reads.
  const std::size_t half = size / 2;
  for (auto [at, n] : {std::pair{std::size_t(0), half}, std::pair{half, size - half}}) {
    if (!client->transport()) break;
    void* buf;
    std::size_t len;
    std::size_t done = 0;
    while (done < n && client->transport()) {
      client->readCallback().getReadBuffer(&buf, &len);
      const std::size_t take = std::min(len, n - done);
      std::memcpy(buf, data + at + done, take);
      client->readCallback().readDataAvailable(take);
      done += take;
    }
  }
  client->closeNow(tarn::transport::RpcTransportError(tarn::transport::RpcTransportError::UNKNOWN, "done"));
  if (outcomes != 3) fail("a request did not get exactly one outcome");
  if (client->connectionState() != RivetClient::ConnectionState::CLOSED) fail("not closed");
  client->destroy();
  return 0;
}
