// The Rivet client channel over a scripted peer: its setup metadata, the
// request metadata and payload of a call, the refusals of a closed or full
// connection, a stream's first response through its processor, and the
// first-request processors' handling of an error before the first response.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../RecordTestUtil.h"
#include "RivetTestUtil.h"
#include "ScriptedPeer.h"
#include "support/RivetFrames.h"
#include "drosk/io/async/IoLoop.h"
#include "tarn/Flags.h"
#include "tarn/PluggableFunctions.h"
#include "tarn/protocol/CompactProtocol.h"
#include "tarn/rivet/client/FirstRequestProcessors.h"
#include "tarn/rivet/client/RivetClientChannel.h"
#include "tarn/rivet/payload/PayloadCodec.h"
#include "tarn/rivet/payload/PayloadSerializer.h"
#include "tarn/rivet/payload/PayloadUnpack.h"

namespace tarn {
namespace {

using rivet::testing::frame;

using namespace std::chrono_literals;
using rivet::testing::bytes;
using transport::RpcTransportError;


// The outcome of one call. Recorder writes into it by reference, so it has to live until the call
// has ended; tests that leave a call unanswered declare it before the Fixture, whose destructor
// then still finds it alive.
struct Seen {
  bool done = false;
  std::string error;
  std::int32_t messageType = 0;
  std::string data;
};

// A one-shot callback: either ending fills the Seen and then deletes the object. It must therefore
// be made with new, and nothing may touch it after its first ending.
class Recorder : public RequestClientCallback {
 public:
  explicit Recorder(Seen& s) : seen_(s) {}
  void onResponse(ClientReplyState&& state) noexcept override {
    seen_.done = true;
    seen_.messageType = state.messageType();
    // A reply without a buffer leaves data empty, so a test that must tell the two apart has to
    // check done as well.
    if (state.buffer()) seen_.data = state.buffer()->to<std::string>();
    delete this;
  }
  void onResponseError(drosk::exception_holder ew) noexcept override {
    seen_.done = true;
    // The pointer is used unchecked: an error that does not derive from std::exception would crash
    // the test here.
    seen_.error = ew.get_exception<std::exception>()->what();
    delete this;
  }

 private:
  Seen& seen_;
};

const MethodMetadata::Data kHeartbeat("heartbeat", FunctionQualifier::Unspecified, "TessarineService",
                                      InteractionMethodPosition::None, "");

// One channel connected to a scripted peer, both driven by the same loop on the test's thread.
// Nothing is written or read until a test runs the loop, which lets tests look at the state
// between a send and its frame.
struct Fixture {
  drosk::IoLoop loop;
  rivet::testing::ScriptedPeer peer;
  RivetClientChannel* channel;
  explicit Fixture(RequestSetupMetadata setup = {}) {
    channel = new RivetClientChannel(loop, rivet::RivetClient::TransportPtr(peer.makeClientSocket(loop)),
                                     std::move(setup));
  }
  // The body runs before the members go, so the channel ends while its loop and peer still exist.
  // Calls left unanswered get their error at this point.
  ~Fixture() { channel->destroy(); }
  // Sends a one-byte heartbeat request without running the loop. A refusal or a packing failure is
  // already in seen on return, while a reply needs runUntil.
  Seen& call(Seen& seen, RpcOptions options = {}) {
    // The explicit length matters: built from the literal alone, the string would stop at the zero
    // byte and be empty.
    SerializedRequest request{drosk::IoChunk::copyBuffer(std::string("\0", 1))};
    channel->sendRequestResponse(options, MethodMetadata::from_static(&kHeartbeat), std::move(request), nullptr,
                                 RequestClientCallback::Ptr(new Recorder(seen)), nullptr);
    return seen;
  }
};

// The metadata and data of a received request frame (after the 6-byte
// header and any request-n).
RequestRpcMetadata requestMetadataOf(const std::string& f, std::size_t skip, std::string* data = nullptr) {
  // The metadata length is 3 bytes, high byte first, at skip: 6 for a plain request, 10 where a
  // 4-byte request-n follows the header. The uint8_t casts keep bytes of 0x80 and above from
  // widening as negative numbers. With skip 6 and length 32, the metadata is bytes 9 to 40 and the
  // data starts at 41.
  const std::size_t len = std::size_t(std::uint8_t(f[skip])) << 16 | std::size_t(std::uint8_t(f[skip + 1])) << 8 |
                          std::uint8_t(f[skip + 2]);
  auto chain = drosk::IoChunk::copyBuffer(f.substr(skip + 3, len));
  RequestRpcMetadata md;
  rivet::unpackCompact(md, chain.get());
  // The data has no length of its own; it is whatever remains of the frame.
  if (data) *data = f.substr(skip + 3 + len);
  return md;
}

TEST(RivetClientChannelTest, SetupMetadataNamesVersionsHostAndAgent) {
  auto setup = RivetClientChannel::populateSetupMetadata(RequestSetupMetadata(), "agent.cpp");
  EXPECT_EQ(*setup.get_minVersion(), 8);
  EXPECT_EQ(*setup.get_maxVersion(), 10);
  ASSERT_NE(setup.get_clientMetadata(), nullptr);
  EXPECT_EQ(*setup.get_clientMetadata()->get_agent(), "agent.cpp");
  // The array starts zeroed and its last byte is never offered to gethostname, so the name is
  // terminated even if it had to be cut.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(*setup.get_clientMetadata()->get_hostname(), host);
  // A caller's agent stays; its host name does not.
  RequestSetupMetadata mine;
  ClientMetadata client;
  client.agent_ref() = "mine";
  client.hostname_ref() = "elsewhere";
  mine.clientMetadata_ref() = client;
  // A version that differs from the offered 10 shows below that the caller's value is overwritten,
  // not kept.
  mine.maxVersion_ref() = 3;
  auto kept = RivetClientChannel::populateSetupMetadata(std::move(mine), "agent.cpp");
  EXPECT_EQ(*kept.get_clientMetadata()->get_agent(), "mine");
  EXPECT_EQ(*kept.get_clientMetadata()->get_hostname(), host);
  EXPECT_EQ(*kept.get_maxVersion(), 10);
}

TEST(RivetClientChannelTest, ACallGoesOutWithItsMetadataBehindSetup) {
  Fixture f;
  Seen seen;
  f.call(seen);
  // Two frames, because the first request also brings out SETUP ahead of it.
  ASSERT_TRUE(rivet::testing::runUntil(f.loop, [&] { return f.peer.frames().size() >= 2; }));
  auto frames = f.peer.frames();
  // A received frame comes without its length prefix: bytes 0 to 3 are the stream id and the top 6
  // bits of byte 4 are the type, hence the shift by 2.
  EXPECT_EQ(std::uint8_t(frames[0][4]) >> 2, 1);  // SETUP
  // Here the channel names its own source file as the agent, since the fixture's setup metadata
  // names none.
  EXPECT_NE(frames[0].find("RivetClientChannel.cpp"), std::string::npos);
  EXPECT_EQ(std::uint8_t(frames[1][4]) >> 2, 4);  // REQUEST_RESPONSE, stream 1
  EXPECT_EQ(frames[1][3], 1);
  std::string data;
  auto md = requestMetadataOf(frames[1], 6, &data);
  EXPECT_EQ(std::string(md.get_name()->view()), "heartbeat");
  EXPECT_EQ(*md.get_kind(), RpcKind::SINGLE_REQUEST_SINGLE_RESPONSE);
  EXPECT_EQ(*md.get_protocol(), ProtocolId::COMPACT);
  EXPECT_EQ(*md.get_clientTimeoutMs(), 60000);  // the default timeout
  EXPECT_EQ(rivet::testing::hex(data), "00");
  // 0x2860 joins the bits of 0x2820, which carries an item, and 0x2840, which ends the stream, so
  // this one frame is the whole reply.
  f.peer.send(frame(1, 0x2860, "ok"));
  ASSERT_TRUE(rivet::testing::runUntil(f.loop, [&] { return seen.done; }));
  EXPECT_EQ(seen.error, "");
  EXPECT_EQ(seen.messageType, 2);
  EXPECT_EQ(seen.data, "ok");
}

// A request's buffer allocator becomes the connection's: its frames, and
// the frames after it, come from it until a request brings another (or none).
TEST(RivetClientChannelTest, ARequestsBufferAllocatorServesTheConnectionsFrames) {
  Fixture f;
  std::size_t asked = 0;
  // The counter tells whether a frame was built from this allocator; the buffers themselves are
  // ordinary ones.
  auto allocator = std::make_shared<RequestBufferAllocator>([&](std::size_t n) {
    ++asked;
    return drosk::IoChunk::create(n);
  });
  Seen first;
  SerializedRequest request{drosk::IoChunk::copyBuffer(std::string("\0", 1)), allocator};
  f.channel->sendRequestResponse(RpcOptions(), MethodMetadata::from_static(&kHeartbeat), std::move(request), nullptr,
                                 RequestClientCallback::Ptr(new Recorder(first)), nullptr);
  // The switch happens in the send itself: the loop has not run yet.
  EXPECT_EQ(f.channel->bufferAllocator(), allocator.get());
  ASSERT_TRUE(rivet::testing::runUntil(f.loop, [&] { return f.peer.frames().size() >= 2; }));
  EXPECT_GT(asked, 0u);
  std::string data;
  EXPECT_EQ(std::string(requestMetadataOf(f.peer.frames()[1], 6, &data).get_name()->view()), "heartbeat");
  EXPECT_EQ(rivet::testing::hex(data), "00");
  f.peer.send(frame(1, 0x2860, "ok"));
  ASSERT_TRUE(rivet::testing::runUntil(f.loop, [&] { return first.done; }));
  EXPECT_EQ(first.data, "ok");

  // A request without one puts plain buffers back.
  const std::size_t before = asked;
  Seen second;
  f.call(second);
  EXPECT_EQ(f.channel->bufferAllocator(), nullptr);
  ASSERT_TRUE(rivet::testing::runUntil(f.loop, [&] { return f.peer.frames().size() >= 3; }));
  EXPECT_EQ(asked, before);
  // The connection's second request uses stream 3: its stream ids are odd and go up by 2.
  f.peer.send(frame(3, 0x2860, "ok"));
  ASSERT_TRUE(rivet::testing::runUntil(f.loop, [&] { return second.done; }));
  EXPECT_EQ(second.error, "");
}

// Under a negative size limit every request is compressed, an empty one
// too, and one whose body is no buffer at all goes out like an empty one.
TEST(RivetClientChannelTest, ANegativeSizeLimitCompressesEmptyRequests) {
  Seen empty, none;  // still unanswered when the connection goes
  Fixture f;
  CompressionConfig config;
  CodecConfig codec;
  codec.set_zlibConfig(ZlibCompressionCodecConfig());
  config.codecConfig_ref() = std::move(codec);
  config.compressionSizeLimit_ref() = -1;
  f.channel->setDesiredCompressionConfig(config);
  f.channel->sendRequestResponse(RpcOptions(), MethodMetadata::from_static(&kHeartbeat),
                                 SerializedRequest{drosk::IoChunk::create(0)}, nullptr,
                                 RequestClientCallback::Ptr(new Recorder(empty)), nullptr);
  f.channel->sendRequestResponse(RpcOptions(), MethodMetadata::from_static(&kHeartbeat), SerializedRequest{}, nullptr,
                                 RequestClientCallback::Ptr(new Recorder(none)), nullptr);
  // A missing body must not be refused on the spot; the frame check below covers what goes out
  // instead.
  EXPECT_EQ(none.error, "");
  ASSERT_TRUE(rivet::testing::runUntil(f.loop, [&] { return f.peer.frames().size() >= 3; }));
  // Frame 0 is SETUP, so the two requests are frames 1 and 2.
  for (std::size_t i : {1u, 2u}) {
    SCOPED_TRACE(i);
    std::string data;
    auto md = requestMetadataOf(f.peer.frames()[i], 6, &data);
    ASSERT_NE(md.get_compression(), nullptr);
    EXPECT_EQ(*md.get_compression(), CompressionAlgorithm::ZLIB);
    EXPECT_EQ(*md.get_compressionConfig()->get_compressionSizeLimit(), -1);
    auto compressed = drosk::IoChunk::copyBuffer(data);
    // Decompressing gives 0 bytes without an error, so the data really is the compressed form of
    // an empty body and agrees with the algorithm named in the metadata.
    EXPECT_EQ(rivet::uncompressBuffer(std::move(compressed), std::int32_t(CompressionAlgorithm::ZLIB))->computeChainDataLength(),
              0u);
  }
}

TEST(RivetClientChannelTest, AFullOrClosedConnectionRefusesCalls) {
  Fixture f;
  // With a limit of 1 the unanswered first call fills the connection, and the second is refused
  // within its own send. The status pair then reads 1 in flight out of 1.
  f.channel->setMaxInFlightRequests(1);
  Seen first, second;
  f.call(first);
  f.call(second);
  EXPECT_TRUE(second.done);
  EXPECT_EQ(second.error, "Too many active requests on connection");
  EXPECT_EQ(f.channel->getSaturationStatus(), (std::pair<std::uint32_t, std::uint32_t>{1, 1}));
  // The loop has not run, so the first request is still waiting to be written when the connection
  // closes.
  f.channel->closeNow();
  EXPECT_TRUE(first.done);
  // Not yet written: dropped with the close error.
  EXPECT_EQ(first.error.rfind("Dropping unsent request.", 0), 0u) << first.error;
  EXPECT_NE(first.error.find("Client shutdown."), std::string::npos);
  Seen late;
  // The channel object outlives its connection until the fixture destroys it, and a call on it
  // still gets an ordinary error that repeats why the connection closed.
  f.call(late);
  EXPECT_EQ(late.error.rfind("Connection not open: ", 0), 0u) << late.error;
  EXPECT_NE(late.error.find("Client shutdown."), std::string::npos);
}

// Records a stream as the client sees it. Errors before and after the first response land in the
// same field, and the server side is kept so that a test can ask for more items.
struct StreamSeen : TransportStreamClientCallback {
  std::string first;
  std::string error;
  std::vector<std::string> items;
  bool complete = false;
  StreamServerCallback* server = nullptr;
  bool onFirstResponse(FirstResponsePayload&& p, drosk::IoLoop*, StreamServerCallback* s) override {
    server = s;
    // A first response may come without a payload, which is recorded as an empty string.
    first = p.payload ? p.payload->to<std::string>() : "";
    return true;
  }
  void onFirstResponseError(drosk::exception_holder ew) override { error = ew.get_exception<std::exception>()->what(); }
  bool onStreamNext(StreamPayload&& p) override {
    items.push_back(p.payload ? p.payload->to<std::string>() : "");
    return true;
  }
  void onStreamError(drosk::exception_holder ew) override { error = ew.get_exception<std::exception>()->what(); }
  void onStreamComplete() override { complete = true; }
  void resetServerCallback(StreamServerCallback&) override {}
};

TEST(RivetClientChannelTest, AStreamsFirstResponseIsEnvelopedForTheClient) {
  Fixture f;
  StreamSeen stream;
  RpcOptions options;
  const MethodMetadata::Data method("subscribeToTrace", FunctionQualifier::Unspecified, "TessarineService",
                                    InteractionMethodPosition::None, "");
  f.channel->sendRequestStream(options, MethodMetadata::from_static(&method),
                               SerializedRequest{drosk::IoChunk::copyBuffer(std::string("\0", 1))}, nullptr, &stream,
                               nullptr);
  ASSERT_TRUE(rivet::testing::runUntil(f.loop, [&] { return f.peer.frames().size() >= 2; }));
  auto frames = f.peer.frames();
  EXPECT_EQ(std::uint8_t(frames[1][4]) >> 2, 6);  // REQUEST_STREAM
  // A stream request carries its initial request-n between header and metadata, so the metadata
  // length is at 10 and not at 6.
  auto md = requestMetadataOf(frames[1], 10);
  EXPECT_EQ(*md.get_kind(), RpcKind::SINGLE_REQUEST_STREAMING_RESPONSE);
  // First response with reply metadata: the client reads a reply envelope
  // that names the method.
  ResponseRpcMetadata reply;
  PayloadMetadata pm;
  pm.set_responseMetadata(PayloadResponseMetadata());
  reply.payloadMetadata_ref() = std::move(pm);
  // The reply metadata is encoded by hand because the peer sends raw frames. 0x2920 is the item
  // word with the metadata bit 0x100 added: 3 length bytes and the metadata come before the data,
  // here a single zero byte.
  const std::string encoded = tarn::testing::encodeRecord<CompactWireWriter>(reply);
  const std::size_t n = encoded.size();
  f.peer.send(frame(1, 0x2920, std::string{char(n >> 16), char(n >> 8), char(n)} + encoded + std::string("\0", 1)));
  f.peer.send(frame(1, 0x2820, "item"));
  f.peer.send(frame(1, 0x2840, ""));
  // Waiting for an error as well as for completion lets a failure show up in the check below
  // instead of as a timeout.
  ASSERT_TRUE(rivet::testing::runUntil(f.loop, [&] { return stream.complete || !stream.error.empty(); }));
  EXPECT_EQ(stream.error, "");
  EXPECT_NE(stream.first.find("subscribeToTrace"), std::string::npos);
  EXPECT_EQ(stream.items, std::vector<std::string>{"item"});
  // An ERROR frame before the first response reaches the client as an
  // application error.
  StreamSeen refused;
  f.channel->sendRequestStream(options, MethodMetadata::from_static(&method),
                               SerializedRequest{drosk::IoChunk::copyBuffer(std::string("\0", 1))}, nullptr, &refused,
                               nullptr);
  ASSERT_TRUE(rivet::testing::runUntil(f.loop, [&] { return f.peer.frames().size() >= 3; }));
  // The 4 bytes are the error code, high byte first: 2 * 256 + 1 = 513, the number quoted in the
  // message below. The second stream has id 3.
  f.peer.send(frame(3, 0x2C00, std::string{0, 0, 2, 1} + "x"));
  ASSERT_TRUE(rivet::testing::runUntil(f.loop, [&] { return !refused.error.empty(); }));
  EXPECT_EQ(refused.error, "Unexpected error frame type: 513");
}

// The connection shares a request's allocator with the client that made it:
// a second client sends one request with its own allocator and goes away;
// the first client's open stream then asks for one more item, and the
// request-n frame still comes from that allocator, alive.
TEST(RivetClientChannelTest, TheConnectionKeepsARequestsAllocatorAfterItsClientIsGone) {
  Fixture f;
  StreamSeen stream;
  const MethodMetadata::Data method("subscribeToTrace", FunctionQualifier::Unspecified, "TessarineService",
                                    InteractionMethodPosition::None, "");
  f.channel->sendRequestStream(RpcOptions(), MethodMetadata::from_static(&method),
                               SerializedRequest{drosk::IoChunk::copyBuffer(std::string("\0", 1))}, nullptr, &stream,
                               nullptr);
  ASSERT_TRUE(rivet::testing::runUntil(f.loop, [&] { return f.peer.frames().size() >= 2; }));
  f.peer.send(frame(1, 0x2820, "first"));
  // The first response hands over the server side that is used for the request-n below.
  ASSERT_TRUE(rivet::testing::runUntil(f.loop, [&] { return stream.server != nullptr; }));

  // Shared and captured by value, because the connection may hold the allocator until the fixture
  // is destroyed. This local is declared after the fixture and goes before it, so a captured
  // reference could dangle.
  auto asked = std::make_shared<int>(0);
  Seen second;
  {
    // The second client: it owns its allocator, and is gone after one call.
    auto allocator = std::make_shared<RequestBufferAllocator>([asked](std::size_t n) {
      ++*asked;
      return drosk::IoChunk::create(n);
    });
    f.channel->sendRequestResponse(RpcOptions(), MethodMetadata::from_static(&kHeartbeat),
                                   SerializedRequest{drosk::IoChunk::copyBuffer(std::string("\0", 1)), allocator},
                                   nullptr, RequestClientCallback::Ptr(new Recorder(second)), nullptr);
  }
  // The frames so far are SETUP, the stream request and this call, which makes the request-n below
  // frame 3.
  ASSERT_TRUE(rivet::testing::runUntil(f.loop, [&] { return f.peer.frames().size() >= 3; }));
  f.peer.send(frame(3, 0x2860, "ok"));
  ASSERT_TRUE(rivet::testing::runUntil(f.loop, [&] { return second.done; }));
  EXPECT_EQ(second.data, "ok");

  // The count is taken when the second client's own pointer is gone and its call is over, so an
  // increase can come only from the request-n frame.
  const int before = *asked;
  EXPECT_TRUE(stream.server->onStreamRequestN(1));
  ASSERT_TRUE(rivet::testing::runUntil(f.loop, [&] { return f.peer.frames().size() >= 4; }));
  const std::string requestN = f.peer.frames()[3];
  EXPECT_EQ(std::uint8_t(requestN[4]) >> 2, 8);  // REQUEST_N on stream 1
  EXPECT_EQ(requestN[3], 1);
  EXPECT_GT(*asked, before);
  // The stream has to end inside the test: its callback object is declared after the fixture and
  // would be gone when the fixture closes the channel.
  f.peer.send(frame(1, 0x2840, ""));
  ASSERT_TRUE(rivet::testing::runUntil(f.loop, [&] { return stream.complete; }));
  EXPECT_EQ(stream.error, "");
  EXPECT_TRUE(f.channel->good());
}

// Writes each callback into one list, so that tests can check the order of events as well as their
// content.
struct SinkSeen : SinkClientCallback {
  std::vector<std::string> events;
  SinkServerCallback* server = nullptr;
  bool onFirstResponse(FirstResponsePayload&& p, drosk::IoLoop*, SinkServerCallback* s) override {
    server = s;
    // Only the length is kept, since the payload may be an encoded envelope and not readable text.
    events.push_back("first " + std::to_string(p.payload ? p.payload->computeChainDataLength() : 0));
    return true;
  }
  void onFirstResponseError(drosk::exception_holder ew) override {
    events.push_back(std::string("first-error ") + ew.get_exception<std::exception>()->what());
  }
  // Unlike the first response, a final response is expected to have a payload; a null one would
  // crash here.
  void onFinalResponse(StreamPayload&& p) override { events.push_back("final " + p.payload->to<std::string>()); }
  void onFinalResponseError(drosk::exception_holder ew) override {
    events.push_back(std::string("final-error ") + ew.get_exception<std::exception>()->what());
  }
  bool onSinkRequestN(std::int32_t n) override {
    events.push_back("credits " + std::to_string(n));
    return true;
  }
  // The object behind a sink may be swapped while it is open, so later calls must go through the
  // new one.
  void resetServerCallback(SinkServerCallback& s) override { server = &s; }
};

// In its first response it asks the server side for credits, sends an
// item and ends both sides.
struct BiDiSeen : BiDiClientCallback {
  std::vector<std::string> events;
  // The answer given to the first response. With false the client is finished, and neither
  // sink-cancel nor complete may follow.
  bool acceptFirst = true;
  // The answer given to a sink cancel. With false the stream's completion must not be delivered
  // any more.
  bool acceptSinkCancel = true;
  bool onFirstResponse(FirstResponsePayload&& p, drosk::IoLoop*, BiDiServerCallback* server) override {
    // A refusal arrives as a reply that holds the exception, so it is recognized by the text
    // "busy" that the tests put into it.
    events.push_back(p.payload && p.payload->to<std::string>().find("busy") != std::string::npos ? "first exception"
                                                                                                 : "first");
    // These calls run from inside the callback, before the server side knows whether the first
    // response is accepted. It has to bear all four at that moment, also when it stands for a
    // request that was already refused.
    server->onStreamRequestN(3);
    server->onSinkNext(StreamPayload(drosk::IoChunk::copyBuffer("x"), StreamPayloadMetadata(), false));
    server->onStreamCancel();
    server->onSinkComplete();
    return acceptFirst;
  }
  void onFirstResponseError(drosk::exception_holder ew) override {
    events.push_back(std::string("first-error ") + ew.get_exception<std::exception>()->what());
  }
  bool onStreamNext(StreamPayload&&) override { return true; }
  bool onStreamError(drosk::exception_holder) override { return true; }
  bool onStreamComplete() override {
    events.push_back("complete");
    return true;
  }
  bool onSinkRequestN(std::int32_t) override { return true; }
  bool onSinkCancel() override {
    events.push_back("sink-cancel");
    return acceptSinkCancel;
  }
  void resetServerCallback(BiDiServerCallback&) override {}
};

TEST(RivetClientChannelTest, SinksAndBidirectionalChannelsThroughTheChannel) {
  Fixture f;
  SinkSeen sink;
  const MethodMetadata::Data method("upload", FunctionQualifier::Unspecified, "S", InteractionMethodPosition::None, "");
  f.channel->sendRequestSink(RpcOptions(), MethodMetadata::from_static(&method),
                             SerializedRequest{drosk::IoChunk::copyBuffer(std::string("\0", 1))}, nullptr, &sink,
                             nullptr);
  ASSERT_TRUE(rivet::testing::runUntil(f.loop, [&] { return f.peer.frames().size() >= 2; }));
  // A sink request has a request-n like a stream request, so its metadata starts at 10 too.
  auto md = requestMetadataOf(f.peer.frames()[1], 10);
  EXPECT_EQ(*md.get_kind(), RpcKind::SINK);
  f.peer.send(frame(1, 0x2820, "first"));
  // 0x2000 shifted right by 10 is 8, a request-n frame; its body is the number 4 in 4 bytes, high
  // byte first.
  f.peer.send(frame(1, 0x2000, std::string{0, 0, 0, 4}));
  ASSERT_TRUE(rivet::testing::runUntil(f.loop, [&] { return sink.events.size() >= 2; }));
  // Without payload metadata the first response passes as it came.
  EXPECT_EQ(sink.events, (std::vector<std::string>{"first 5", "credits 4"}));
  ASSERT_NE(sink.server, nullptr);
  // The client ends its side before the peer sends the final response. That response also ends the
  // peer's side, which lets the stream leave the table checked at the end.
  sink.server->onSinkComplete();
  f.peer.send(frame(1, 0x2860, "done"));
  ASSERT_TRUE(rivet::testing::runUntil(f.loop, [&] { return sink.events.size() >= 3; }));
  EXPECT_EQ(sink.events.back(), "final done");

  // A bidirectional channel refused with a decodable error: a first
  // response holding the exception, then both sides end.
  BiDiSeen bidi;
  f.channel->sendRequestBiDi(RpcOptions(), MethodMetadata::from_static(&method),
                             SerializedRequest{drosk::IoChunk::copyBuffer(std::string("\0", 1))}, nullptr, &bidi,
                             nullptr);
  // Before this request came SETUP, the sink request and the sink's completion, so it is frame 3.
  ASSERT_TRUE(rivet::testing::runUntil(f.loop, [&] { return f.peer.frames().size() >= 4; }));
  EXPECT_EQ(*requestMetadataOf(f.peer.frames()[3], 10).get_kind(), RpcKind::BIDIRECTIONAL_STREAM);
  ResponseRpcError error;
  error.what_utf8_ref() = "busy";
  error.code_ref() = ResponseRpcErrorCode::OVERLOAD;
  // The code is 514 this time, and an encoded error record follows it. This pair can be decoded,
  // so the client gets a reply and not a bare first-response error as with 513.
  f.peer.send(frame(3, 0x2C00, std::string{0, 0, 2, 2} + tarn::testing::encodeRecord<CompactWireWriter>(error)));
  ASSERT_TRUE(rivet::testing::runUntil(f.loop, [&] { return bidi.events.size() >= 3; }));
  EXPECT_EQ(bidi.events, (std::vector<std::string>{"first exception", "sink-cancel", "complete"}));
  // Neither the finished sink nor the refused channel may leave an entry behind.
  EXPECT_EQ(f.channel->getRivetClientImpl().streamCount(), 0u);
}

// Builds the exception that a received ERROR frame turns into, so that the processors can be
// tested without a peer. Leaving out data stands for a frame with no error record.
drosk::exception_holder errorFrame(rivet::ErrorCode code, std::unique_ptr<drosk::IoChunk> data = nullptr) {
  return drosk::exception_holder(rivet::RivetException(code, std::move(data)));
}

// A refusal that can be decoded: the record says "busy", the text BiDiSeen looks for. Each call
// builds a new one, as the processors consume the holder passed to them.
drosk::exception_holder overloaded() {
  ResponseRpcError error;
  error.what_utf8_ref() = "busy";
  error.code_ref() = ResponseRpcErrorCode::OVERLOAD;
  return errorFrame(rivet::ErrorCode::REJECTED, rivet::packCompact(error));
}

TEST(RivetClientChannelTest, TheBidiGateTurnsAnErrorBeforeTheFirstResponseIntoWhatTheClientReads) {
  struct Case {
    std::string name;
    // A function and not a value, so that the exception is made when its case runs.
    std::function<drosk::exception_holder()> error;
    bool acceptFirst;
    bool acceptSinkCancel;
    std::vector<std::string> expected;  // prefixes
  };
  const std::vector<Case> cases = {
      {"not a frame error", [] { return drosk::exception_holder(std::runtime_error("socket gone")); }, true, true,
       {"first-error socket gone"}},
      {"unexpected frame code", [] { return errorFrame(rivet::ErrorCode::APPLICATION_ERROR); }, true, true,
       {"first-error Unexpected error frame type: 513"}},
      {"undecodable error", [] { return errorFrame(rivet::ErrorCode::INVALID, drosk::IoChunk::copyBuffer("\xFF")); },
       true, true, {"first-error Error parsing error frame: "}},
      // A decoded refusal: an exception reply (meanwhile the client uses
      // the gate as its server side), then both sides end.
      {"refused", overloaded, true, true, {"first exception", "sink-cancel", "complete"}},
      {"refused, first response declined", overloaded, false, true, {"first exception"}},
      {"refused, sink cancel declined", overloaded, true, false, {"first exception", "sink-cancel"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    rivet::RivetClient& connection = f.channel->getRivetClientImpl();
    // The connection may hold guards of its own, so the test compares with this count and not with
    // 0.
    const std::uint32_t guards = connection.getDestructorGuardCount();
    BiDiSeen client;
    client.acceptFirst = c.acceptFirst;
    client.acceptSinkCancel = c.acceptSinkCancel;
    // Made with new and never deleted here. The guard it takes keeps the connection from being
    // destroyed while the gate is waiting.
    auto* gate = new rivet::BidiFirstResponseGate(2, "chat", client, &f.loop, connection);
    EXPECT_EQ(connection.getDestructorGuardCount(), guards + 1);
    // The pointer is dead after this call. The guard count back at its old value shows that the
    // gate let go of the connection in every case, also when the client declined.
    gate->onFirstResponseError(c.error());  // the gate frees itself
    EXPECT_EQ(connection.getDestructorGuardCount(), guards);
    // An exact count comes first: it catches events sent after the client declined, and it keeps
    // the indexing below in range.
    ASSERT_EQ(client.events.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(client.events[i].rfind(c.expected[i], 0), 0u);
  }
}

TEST(RivetClientChannelTest, EachFirstRequestProcessorEndsWithTheClientCallbackItWasResetTo) {
  Fixture f;
  rivet::RivetClient& connection = f.channel->getRivetClientImpl();
  // Not a frame error, so each processor passes it straight on as a first-response error.
  const auto refused = [] { return drosk::exception_holder(std::runtime_error("refused")); };
  {
    StreamSeen first, replacement;
    auto* p = new rivet::FirstRequestProcessorStream(2, "watch", first, &f.loop, connection);
    // The swap comes before any response, so the error must reach the new callback and leave the
    // first one untouched.
    p->resetClientCallback(replacement);
    p->onFirstResponseError(refused());
    EXPECT_EQ(first.error, "");
    EXPECT_EQ(replacement.error, "refused");
  }
  {
    SinkSeen first, replacement, later;
    auto* p = new rivet::FirstRequestProcessorSink(2, "upload", first, &f.loop, connection);
    p->resetClientCallback(replacement);
    p->onFirstResponseError(refused());
    EXPECT_EQ(replacement.events, std::vector<std::string>{"first-error refused"});
    // A refusal decoded into a first response, then the sink's end.
    p = new rivet::FirstRequestProcessorSink(2, "upload", first, &f.loop, connection);
    p->resetClientCallback(later);
    p->onFirstResponseError(overloaded());
    // The first event holds the length of the encoded exception reply, which depends on the
    // encoding, so only its presence is checked.
    ASSERT_EQ(later.events.size(), 2u);
    // After a first response a sink client still waits for a final one. The refusal therefore
    // needs this second event to end the sink.
    EXPECT_EQ(later.events[1], "final-error Initial response error");
    // The same callback was given to both sink processors, so this one check covers both.
    EXPECT_EQ(first.events, std::vector<std::string>{});
  }
  {
    BiDiSeen first, replacement;
    auto* p = new rivet::BidiFirstResponseGate(2, "chat", first, &f.loop, connection);
    p->resetClientCallback(replacement);
    p->onFirstResponseError(overloaded());
    EXPECT_EQ(first.events, std::vector<std::string>{});
    EXPECT_EQ(replacement.events, (std::vector<std::string>{"first exception", "sink-cancel", "complete"}));
  }
}

TEST(RivetClientChannelTest, AnInteractionIsCreatedByItsFirstRequestOnly) {
  Seen a, b;  // unanswered: they hear of the close when the fixture goes
  Fixture f;
  auto id = f.channel->registerInteraction("Session", 41);
  EXPECT_EQ(f.channel->interactions(), 1u);
  RpcOptions options;
  // Both calls use the same options and id; what differs in their metadata comes from the channel
  // remembering that the interaction was created.
  options.setInteractionId(id.value());
  f.call(a, options);
  f.call(b, options);
  ASSERT_TRUE(rivet::testing::runUntil(f.loop, [&] { return f.peer.frames().size() >= 3; }));
  auto frames = f.peer.frames();
  auto first = requestMetadataOf(frames[1], 6);
  auto second = requestMetadataOf(frames[2], 6);
  // The creation carries id and name, and the plain id field stays unset; the second request has
  // it the other way round. Exactly one of the two is present in each.
  ASSERT_NE(first.get_interactionCreate(), nullptr);
  EXPECT_EQ(first.get_interactionCreate()->get_interactionId(), 41);
  EXPECT_EQ(std::string(first.get_interactionCreate()->get_interactionName().view()), "Session");
  EXPECT_EQ(first.get_interactionId(), nullptr);
  EXPECT_EQ(second.get_interactionCreate(), nullptr);
  ASSERT_NE(second.get_interactionId(), nullptr);
  EXPECT_EQ(*second.get_interactionId(), 41);
  // Ending it now tells the server; one never used ends quietly, and the
  // count is back at 0 either way.
  auto unused = f.channel->registerInteraction("Other", 42);
  // No request ever carried the creation of this interaction, so the server knows nothing of it
  // and no frame may go out.
  f.channel->terminateInteraction(std::move(unused));
  f.channel->terminateInteraction(std::move(id));
  ASSERT_TRUE(rivet::testing::runUntil(f.loop, [&] { return f.peer.frames().size() >= 4; }));
  EXPECT_EQ(std::uint8_t(f.peer.frames()[3][4]) >> 2, 12);  // METADATA_PUSH
  // Further turns of the loop give a stray frame the chance to arrive; without them the count of 4
  // could simply have been read too early.
  rivet::testing::spin(f.loop);
  EXPECT_EQ(f.peer.frames().size(), 4u);
  EXPECT_EQ(f.channel->interactions(), 0u);
}

TEST(RivetClientChannelTest, TheMaxVersionFlagIsCappedAtTen) {
  auto& flag = TARN_FLAG_WRAPPER__rivet_client_max_version();
  // Above the cap, 12 becomes 10; 10 stays as it is; below the cap, 9 is offered unchanged.
  for (auto [value, offered] : {std::pair<std::int64_t, std::int32_t>{12, 10}, {10, 10}, {9, 9}}) {
    flag.setOverride(value);
    auto setup = RivetClientChannel::populateSetupMetadata(RequestSetupMetadata(), "agent.cpp");
    EXPECT_EQ(*setup.get_maxVersion(), offered) << value;
    EXPECT_EQ(*setup.get_minVersion(), 8);
  }
  // The flag belongs to the whole process. Left at its last value of 9, it would change the
  // version that later tests expect.
  flag.clearOverride();
}

// The request's timeout is the call's own, else the channel's default, else
// none; streams follow the same rule.
TEST(RivetClientChannelTest, TimeoutsComeFromTheCallThenTheChannel) {
  // One row per combination. For example, {100, 0, 100} falls back to the channel's timeout, {0,
  // 250, 250} shows that a call's own timeout works without a channel default, and {0, 0, 0} sends
  // none.
  struct Case {
    std::int64_t channelTimeout;  // < 0: left at its default
    std::int64_t callTimeout;
    std::int32_t carried;  // 0: none
  } cases[] = {{-1, 0, 60000}, {-1, 250, 250}, {100, 0, 100}, {0, 0, 0}, {0, 250, 250}};
  const MethodMetadata::Data trace("subscribeToTrace", FunctionQualifier::Unspecified, "TessarineService",
                                   InteractionMethodPosition::None, "");
  for (const auto& c : cases) {
    Seen seen;  // unanswered: they hear of the close when the fixture goes
    StreamSeen stream;
    Fixture f;
    // A row with -1 skips the setter, so that the built-in default of 60000 is what gets tested.
    if (c.channelTimeout >= 0) f.channel->setTimeout(std::uint32_t(c.channelTimeout));
    RpcOptions options;
    if (c.callTimeout) options.setTimeout(std::uint32_t(c.callTimeout));
    f.call(seen, options);
    f.channel->sendRequestStream(options, MethodMetadata::from_static(&trace),
                                 SerializedRequest{drosk::IoChunk::copyBuffer(std::string("\0", 1))}, nullptr,
                                 &stream, nullptr);
    ASSERT_TRUE(rivet::testing::runUntil(f.loop, [&] { return f.peer.frames().size() >= 3; }));
    const auto frames = f.peer.frames();
    // The request's metadata starts at 6 and the stream's at 10; both must carry the same timeout.
    for (const auto& md : {requestMetadataOf(frames[1], 6), requestMetadataOf(frames[2], 10)}) {
      const auto* carried = md.get_clientTimeoutMs();
      // The field is optional, and an absent one is counted as 0 to match the table.
      EXPECT_EQ(carried ? *carried : 0, c.carried) << c.channelTimeout << " " << c.callTimeout;
    }
  }
}

class CountingClose final : public CloseCallback {
 public:
  void channelClosed() override { ++closed; }
  int closed = 0;
};

TEST(RivetClientChannelTest, TheLatestCloseCallbackIsToldOnceWhenTheConnectionCloses) {
  {
    Fixture f;
    CountingClose replaced, latest;
    // The calls go through the base class, the way callers that do not know the concrete channel
    // would make them.
    ClientChannel& channel = *f.channel;
    channel.setCloseCallback(&replaced);
    channel.setCloseCallback(&latest);
    EXPECT_TRUE(channel.good());
    channel.closeNow();
    EXPECT_FALSE(channel.good());
    EXPECT_EQ(channel.getTransport(), nullptr);
    // A second close must do nothing: the count below stays at 1.
    channel.closeNow();
    EXPECT_EQ(replaced.closed, 0);
    EXPECT_EQ(latest.closed, 1);
  }
  {
    // A null callback tells nobody.
    Fixture f;
    CountingClose cleared;
    f.channel->setCloseCallback(&cleared);
    f.channel->setCloseCallback(nullptr);
    // The close comes while the callback object still exists, so a wrongly kept pointer would show
    // as a count of 1.
    f.channel->closeNow();
    EXPECT_EQ(cleared.closed, 0);
  }
}

TEST(RivetClientChannelTest, AttachingToNoLoopIsRefused) {
  Fixture f;
  ClientChannel& channel = *f.channel;
  // The refusal must come before the channel changes anything, so the old loop is still in place
  // afterwards.
  EXPECT_THROW(channel.attachIoLoop(nullptr), std::invalid_argument);
  EXPECT_EQ(channel.getIoLoop(), &f.loop);
  EXPECT_EQ(channel.getClientType(), 6u);
}

TEST(RivetClientChannelTest, EveryKindIsRefusedOnceTheConnectionHasClosed) {
  Fixture f;
  // Closed before the loop ever ran, so not even SETUP has been written; the frame count of 0 at
  // the end relies on this.
  f.channel->closeNow();
  const MethodMetadata::Data method("m", FunctionQualifier::Unspecified, "S", InteractionMethodPosition::None, "");
  // Every send consumes its request and metadata, so each one gets fresh objects from these
  // functions.
  auto request = [] { return SerializedRequest{drosk::IoChunk::copyBuffer(std::string("\0", 1))}; };
  auto metadata = [&] { return MethodMetadata::from_static(&method); };
  // A request without a response has nobody waiting for a reply, but its failure to go out is
  // still reported.
  Seen fnf, single;
  f.channel->sendRequestNoResponse(RpcOptions(), metadata(), request(), nullptr,
                                   RequestClientCallback::Ptr(new Recorder(fnf)), nullptr);
  f.channel->sendRequestResponse(RpcOptions(), metadata(), request(), nullptr,
                                 RequestClientCallback::Ptr(new Recorder(single)), nullptr);
  StreamSeen stream;
  f.channel->sendRequestStream(RpcOptions(), metadata(), request(), nullptr, &stream, nullptr);
  SinkSeen sink;
  f.channel->sendRequestSink(RpcOptions(), metadata(), request(), nullptr, &sink, nullptr);
  BiDiSeen bidi;
  f.channel->sendRequestBiDi(RpcOptions(), metadata(), request(), nullptr, &bidi, nullptr);
  const std::string refused = "Connection not open: ";
  struct Row {
    const char* kind;
    std::string error;
  } rows[] = {{"fnf", fnf.error},
              {"single", single.error},
              {"stream", stream.error},
              {"sink", sink.events.empty() ? "" : sink.events[0].substr(12)},
              {"bidi", bidi.events.empty() ? "" : bidi.events[0].substr(12)}};
  for (const auto& row : rows) {
    EXPECT_EQ(row.error.rfind(refused, 0), 0u) << row.kind << ": " << row.error;
    EXPECT_NE(row.error.find("Client shutdown."), std::string::npos) << row.kind;
  }
  // A refused request gets its error and nothing more, in particular no final error or completion.
  EXPECT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(bidi.events.size(), 1u);
  rivet::testing::spin(f.loop);
  EXPECT_EQ(f.peer.frames().size(), 0u);
}

// Open streams count towards the in-flight limit as well as requests.
TEST(RivetClientChannelTest, AnOpenStreamCountsTowardsTheLimit) {
  StreamSeen stream;
  Seen first, refused;
  Fixture f;
  f.channel->setMaxInFlightRequests(2);
  const MethodMetadata::Data trace("subscribeToTrace", FunctionQualifier::Unspecified, "TessarineService",
                                   InteractionMethodPosition::None, "");
  f.channel->sendRequestStream(RpcOptions(), MethodMetadata::from_static(&trace),
                               SerializedRequest{drosk::IoChunk::copyBuffer(std::string("\0", 1))}, nullptr, &stream,
                               nullptr);
  // The stream counts from the moment it is sent: the loop does not run in this test, so nothing
  // has been written yet.
  EXPECT_EQ(f.channel->getSaturationStatus(), (std::pair<std::uint32_t, std::uint32_t>{1, 2}));
  f.call(first);
  f.call(refused);
  // The refused call took no place: the stream and the first call make 2, and the count stays
  // there.
  EXPECT_EQ(f.channel->getSaturationStatus(), (std::pair<std::uint32_t, std::uint32_t>{2, 2}));
  EXPECT_FALSE(first.done);
  EXPECT_EQ(refused.error, "Too many active requests on connection");
}

// A request its serializer cannot pack fails alone; the connection stays.
TEST(RivetClientChannelTest, APackingFailureFailsTheCallOnly) {
  Seen failed, plain;
  Fixture f;
  rivet::ChecksumPayloadSerializerStrategyOptions hooks;
  // The hook throws while the checksum is being computed, which makes packing fail for requests
  // that ask for one. A call without a checksum passes through the same serializer unharmed.
  hooks.computed = [] { throw std::runtime_error("no room for the checksum"); };
  f.channel->setPayloadSerializer(std::make_unique<rivet::PayloadSerializer>(
      rivet::ChecksumPayloadSerializerStrategy<rivet::DefaultPayloadSerializerStrategy>(std::move(hooks))));
  RpcOptions options;
  options.setChecksum(1);
  f.call(failed, options);
  // The error is there without running the loop, as packing happens during the send.
  EXPECT_EQ(failed.error, "Failed to pack request payload: no room for the checksum");
  f.call(plain);
  ASSERT_TRUE(rivet::testing::runUntil(f.loop, [&] { return f.peer.frames().size() >= 2; }));
  EXPECT_TRUE(f.channel->good());
  EXPECT_EQ(f.peer.frames().size(), 2u);  // SETUP and the second call
}


// A request that fails before it goes out does not use up its interaction's
// creation: the next request of the interaction carries it, and only that one.
TEST(RivetClientChannelTest, AnUnsentRequestLeavesTheInteractionsCreationToTheNext) {
  Seen failed, second, third;  // the last two unanswered: they hear of the close
  Fixture f;
  rivet::ChecksumPayloadSerializerStrategyOptions hooks;
  hooks.computed = [] { throw std::runtime_error("no room for the checksum"); };
  f.channel->setPayloadSerializer(std::make_unique<rivet::PayloadSerializer>(
      rivet::ChecksumPayloadSerializerStrategy<rivet::DefaultPayloadSerializerStrategy>(std::move(hooks))));
  auto id = f.channel->registerInteraction("Session", 41);
  RpcOptions options;
  options.setInteractionId(id.value());
  options.setChecksum(1);
  // This would have been the request that creates the interaction, but it fails before a frame is
  // made.
  f.call(failed, options);
  EXPECT_EQ(failed.error, "Failed to pack request payload: no room for the checksum");
  RpcOptions plain;
  plain.setInteractionId(id.value());
  f.call(second, plain);
  ASSERT_TRUE(rivet::testing::runUntil(f.loop, [&] { return f.peer.frames().size() >= 2; }));
  // Frame 1 is the second call, since the failed one left no frame. It must carry the full
  // creation; a bare id would name an interaction the server has never heard of.
  auto md = requestMetadataOf(f.peer.frames()[1], 6);
  ASSERT_NE(md.get_interactionCreate(), nullptr);
  EXPECT_EQ(md.get_interactionCreate()->get_interactionId(), 41);
  EXPECT_EQ(std::string(md.get_interactionCreate()->get_interactionName().view()), "Session");
  EXPECT_EQ(md.get_interactionId(), nullptr);
  f.call(third, plain);
  ASSERT_TRUE(rivet::testing::runUntil(f.loop, [&] { return f.peer.frames().size() >= 3; }));
  auto later = requestMetadataOf(f.peer.frames()[2], 6);
  // Once a request with the creation has gone out, the id alone is enough.
  EXPECT_EQ(later.get_interactionCreate(), nullptr);
  ASSERT_NE(later.get_interactionId(), nullptr);
  EXPECT_EQ(*later.get_interactionId(), 41);
  f.channel->terminateInteraction(std::move(id));
}

// The client-transport hook, replaced before any channel of this process
// is made: it sees each channel's transport once, at construction.
std::vector<drosk::IoTransport*>& hookedTransports() {
  // A static inside the function is built on first use, so the list exists however early the hook
  // is called.
  static std::vector<drosk::IoTransport*> seen;
  return seen;
}
void recordTransport(drosk::IoTransport* t) { hookedTransports().push_back(t); }
// This initializer runs during static initialization, ahead of the tests; the result is kept so
// that the test can confirm the replacement took effect.
const bool kTransportHookInstalled = tarn::detail::hookForClientTransport.replace(&recordTransport);

TEST(RivetClientChannelTest, TheClientTransportHookSeesEachNewTransport) {
  ASSERT_TRUE(kTransportHookInstalled);
  // The hook is installed for the whole process, so channels of earlier tests are in the list as
  // well.
  hookedTransports().clear();
  Fixture f;
  ASSERT_EQ(hookedTransports().size(), 1u);
  // Compares addresses: the hook got the very transport the channel goes on to use.
  EXPECT_EQ(hookedTransports()[0], f.channel->transport());
}

// The default timeout is also the transport's send timeout, once set.
TEST(RivetClientChannelTest, SetTimeoutSetsTheSendTimeoutToo) {
  Fixture f;
  EXPECT_EQ(f.channel->getTimeout(), 60000u);
  // The default of 60000 is not passed to the transport; its send timeout stays 0 until setTimeout
  // is called.
  EXPECT_EQ(f.channel->transport()->getSendTimeout(), 0u);
  f.channel->setTimeout(250);
  EXPECT_EQ(f.channel->transport()->getSendTimeout(), 250u);
  // Zero has to reach the transport too, or the earlier 250 would remain as its send timeout.
  f.channel->setTimeout(0);
  EXPECT_EQ(f.channel->getTimeout(), 0u);
  EXPECT_EQ(f.channel->transport()->getSendTimeout(), 0u);
}

}  // namespace
}  // namespace tarn
