/*
 * Runs client connections against a scripted peer at the other end of a socket, checking both the
 * frames that reach the peer and what the request, stream and sink callbacks are told. Client and
 * peer share one thread: a test queues work, then turns the loop with runUntil or spin until the
 * expected frames or callbacks appear, so requests queued between two turns can share a write.
 * Callbacks belong to the client and may be gone before the test looks, so they record into shared
 * objects the test keeps. Limits, overrides, hooks and log handlers are process-wide; tests that
 * change them set them before the step that reads them and put them back afterwards.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../RecordTestUtil.h"
#include "RivetTestUtil.h"
#include "RivetClientTestPeer.h"
#include "ScriptedPeer.h"
#include "support/PeerDescriptors.h"
#include "support/RivetFrames.h"
#include "drosk/io/async/IoFdSocket.h"
#include "drosk/io/async/IoLoop.h"
#include "drosk/logging/LogHandler.h"
#include "drosk/logging/LoggerRegistry.h"
#include "tarn/rivet/FdSocket.h"
#include "tarn/protocol/CompactProtocol.h"
#include "tarn/rivet/RivetFlags.h"
#include "tarn/async/StreamCallbacks.h"
#include "tarn/rivet/client/RivetClient.h"
#include "tarn/rivet/client/RivetStreamCallbacks.h"
#include "tarn/rivet/payload/CustomCompressor.h"
#include "tarn/PluggableFunctions.h"

namespace tarn::rivet {
namespace {

using testing::drainWithFds;
using testing::frame;

using namespace std::chrono_literals;
using testing::bytes;
using testing::hex;
using transport::RpcTransportError;

// The type sits in the upper six of these sixteen bits and the flags in the lower ten: 0x2860 >>
// 10 is 10, a PAYLOAD, and 0x2C00 >> 10 is 11, an ERROR. Both payload values share the next bit
// 0x20; they add 0x40 for complete or 0x80 for follows.
constexpr std::uint16_t kPayloadNextComplete = 0x2860;
constexpr std::uint16_t kPayloadNextFollows = 0x28A0;
constexpr std::uint16_t kError = 0x2C00;

// Reads four big-endian bytes, so "00 00 00 07" gives 7. The step through uint8_t matters because
// char may be signed, and a byte of 0x80 or more would otherwise spread its sign over the higher
// bits. The string must hold at least four bytes. It also serves to read the credit count of a
// REQUEST_N body.
std::uint32_t streamIdOf(const std::string& f) {
  return std::uint32_t(std::uint8_t(f[0])) << 24 | std::uint32_t(std::uint8_t(f[1])) << 16 |
         std::uint32_t(std::uint8_t(f[2])) << 8 | std::uint8_t(f[3]);
}
// Byte 4 holds the six type bits and the two highest flag bits, so the shift drops those flags:
// 0x29 and 0x28 both give 10.
int typeOf(const std::string& f) { return std::uint8_t(f[4]) >> 2; }
// An ERROR body is the code in four big-endian bytes followed by the text, with no length in
// between: the text runs to the end of the frame.
std::string errorBody(ErrorCode code, const std::string& data) {
  const auto c = std::uint32_t(code);
  return std::string{char(c >> 24), char(c >> 16), char(c >> 8), char(c)} + data;
}

// Empty metadata becomes a null chain instead of an empty one, so the frame carries no metadata
// section. The tests depend on this when they expect the data of a request right behind the six
// header bytes, at substr(6).
Payload payloadOf(const std::string& metadata, const std::string& data) {
  return Payload::makeFromMetadataAndData(metadata.empty() ? nullptr : drosk::IoChunk::copyBuffer(metadata),
                                          drosk::IoChunk::copyBuffer(data));
}

// What one request saw.
struct Outcome {
  // A counter instead of a flag, so that a write reported twice would show up as 2.
  int writeSuccesses = 0;
  bool done = false;
  std::string data;  // metadata and data of the response
  std::size_t buffers = 0;  // in the response's chain
  // Stays -1 when the request succeeds, and also when it fails with something other than an
  // RpcTransportError, such as the RivetException made from an ERROR frame. In that case only the
  // text below is filled.
  int errorType = -1;
  std::string error;
};

// Turns the callbacks of one request into an Outcome. The client owns this object through the
// unique_ptr it is given, so the result lives in the shared Outcome and not here.
class RecordingResponse : public RivetClient::RequestResponseCallback {
 public:
  explicit RecordingResponse(std::shared_ptr<Outcome> o) : o_(std::move(o)) {}
  void onWriteSuccess() noexcept override { ++o_->writeSuccesses; }
  void onResponsePayload(drosk::IoTransport*, drosk::Try<Payload>&& r) noexcept override {
    // Set for failures as well as replies, so a wait on done ends either way. The test has to look
    // at error and data to learn which it was.
    o_->done = true;
    if (r.hasValue()) {
      o_->data = r->buffer().to<std::string>();
      // Counted before the payload goes away; the fragment test uses it to check that joined data
      // did not stay in thousands of little buffers.
      o_->buffers = r->buffer().countChainElements();
      return;
    }
    o_->error = r.exception().get_exception<std::exception>()->what();
    if (auto* t = r.exception().get_exception<RpcTransportError>()) o_->errorType = t->getType();
  }

 private:
  std::shared_ptr<Outcome> o_;
};

// A fire-and-forget request gets no reply, so its single callback reports the write. Done with an
// empty error means the frame went out; a refusal or a failed write fills the error fields in the
// same way as for RecordingResponse.
class RecordingFnf : public RivetClient::RequestFnfCallback {
 public:
  explicit RecordingFnf(std::shared_ptr<Outcome> o) : o_(std::move(o)) {}
  void onWrite(drosk::Try<drosk::Unit>&& r) noexcept override {
    o_->done = true;
    if (r.hasException()) {
      o_->error = r.exception().get_exception<std::exception>()->what();
      if (auto* t = r.exception().get_exception<RpcTransportError>()) o_->errorType = t->getType();
    }
  }

 private:
  std::shared_ptr<Outcome> o_;
};

// One client and its peer on a loop that turns only when the test runs it. The members are
// destroyed in reverse order after the destructor body, so the client is told to end while the
// loop and the peer still exist.
struct ClientFixture {
  drosk::IoLoop loop;
  testing::ScriptedPeer peer;
  // Only for looking at the socket and injecting failures. The client owns it from construction on
  // through its TransportPtr, so this pointer must not be used once the client is gone.
  testing::CountingSocket* socket = nullptr;
  RivetClient* client = nullptr;

  // With the default of 0ms nothing is written at construction, and SETUP waits for the first
  // write. A positive interval makes the client send SETUP and a KEEPALIVE right away, which
  // shifts the frame counts a test has to wait for.
  explicit ClientFixture(std::chrono::milliseconds keepAlive = 0ms) {
    socket = peer.makeClientSocket(loop);
    client = new RivetClient(loop, RivetClient::TransportPtr(socket), drosk::IoChunk::copyBuffer(bytes("15 02 00")),
                             false, keepAlive);
  }
  ~ClientFixture() {
    // A test that ends the client itself sets the pointer to null, which keeps it from being
    // destroyed a second time here.
    if (client) client->destroy();
  }

  // Only queues the request: nothing is written until the loop runs. A client that cannot take it
  // fails it before this returns, so the Outcome of a refused request can be checked without a
  // turn of the loop.
  std::shared_ptr<Outcome> request(const std::string& data, std::chrono::milliseconds timeout = 0ms) {
    auto o = std::make_shared<Outcome>();
    client->sendRequestResponse(payloadOf("", data), timeout, std::make_unique<RecordingResponse>(o));
    return o;
  }
  std::shared_ptr<Outcome> fnf(const std::string& data) {
    auto o = std::make_shared<Outcome>();
    client->sendRequestFnf(payloadOf("", data), std::make_unique<RecordingFnf>(o));
    return o;
  }
  // The count covers the whole connection, SETUP included: after one request n is 2. A failed
  // ASSERT returns from this helper only and the test goes on, which is why tests check the size
  // again before they index frames exactly.
  void waitFrames(std::size_t n) {
    ASSERT_TRUE(testing::runUntil(loop, [&] { return peer.frames().size() >= n; })) << peer.frames().size();
  }
  // Returns a bool where waitFrames asserts, so the caller can put it in an ASSERT_TRUE that stops
  // the test itself. Failed requests count as done as well.
  bool waitDone(const std::vector<std::shared_ptr<Outcome>>& os) {
    return testing::runUntil(loop, [&] {
      for (auto& o : os)
        if (!o->done) return false;
      return true;
    });
  }
};

// The three requests are queued before the loop turns, so they form one batch with SETUP at its
// head: four frames in one write. Both kinds of request draw on the same id counter, hence 1, 3
// and 5.
TEST(RivetClientTest, SetupGoesInFrontOfTheFirstRequestAndIdsAreOddInOneWrite) {
  ClientFixture f;
  auto a = f.request("a");
  auto b = f.fnf("b");
  auto c = f.request("c");
  f.waitFrames(4);
  EXPECT_EQ(f.socket->writes, 1);
  auto frames = f.peer.frames();
  ASSERT_EQ(frames.size(), 4u);
  // SETUP: stream 0, type 1 with metadata, version 1.0, both intervals
  // 0x7FFFFFFF, the compact metadata MIME type, the payload MIME type, and
  // metadata made of the protocol key and the setup metadata.
  const std::string setup = frames[0];
  // The 18 bytes compared are 4 of stream id, 2 of type and flags, 4 of version and 4 for each of
  // the two intervals.
  EXPECT_EQ(hex(setup.substr(0, 18)), "00 00 00 00 05 00 00 01 00 00 7F FF FF FF 7F FF FF FF");
  const std::string mime = "application/x-rocket-metadata+compact";
  EXPECT_EQ(setup.substr(19, mime.size()), mime);
  // The tail reads as a three-byte metadata length of 7, then four bytes of protocol key and the
  // three setup bytes the fixture passed in: 4 + 3 = 7.
  EXPECT_EQ(hex(setup.substr(setup.size() - 10)), "00 00 07 F0 9F 9A 80 15 02 00");
  EXPECT_EQ(streamIdOf(frames[1]), 1u);
  EXPECT_EQ(typeOf(frames[1]), 4);
  EXPECT_EQ(streamIdOf(frames[2]), 3u);
  EXPECT_EQ(typeOf(frames[2]), 5);
  EXPECT_EQ(streamIdOf(frames[3]), 5u);
  EXPECT_EQ(frames[3].substr(6), "c");

  // The fire-and-forget request is done once written; the others wait.
  ASSERT_TRUE(f.waitDone({b}));
  EXPECT_TRUE(b->error.empty());
  EXPECT_FALSE(a->done);
  // The write has been reported, yet the request is not done: a written request-response stays in
  // flight until a reply, an error, a timeout or the close.
  EXPECT_EQ(a->writeSuccesses, 1);

  // A second batch carries no SETUP.
  auto d = f.request("d");
  f.waitFrames(5);
  EXPECT_EQ(f.socket->writes, 2);
  EXPECT_EQ(streamIdOf(f.peer.frames()[4]), 7u);
}

// The replies arrive in the opposite order to the requests, so they can only be matched by stream
// id. Stream 1 gets its data in two parts: the follows flag holds the first back until the frame
// without it completes the text.
TEST(RivetClientTest, ResponsesReachTheirRequestsAndFragmentsAreJoined) {
  ClientFixture f;
  auto a = f.request("a");
  auto b = f.request("b");
  f.waitFrames(3);
  f.peer.send(frame(3, kPayloadNextComplete, "B!"));
  f.peer.send(frame(1, kPayloadNextFollows, "first "));
  f.peer.send(frame(1, kPayloadNextComplete, "second"));
  ASSERT_TRUE(f.waitDone({a, b}));
  EXPECT_EQ(a->data, "first second");
  EXPECT_EQ(b->data, "B!");
  EXPECT_TRUE(f.client->good());
  // Both requests must have left the client's books as well, or the connection would never count
  // as idle.
  EXPECT_EQ(f.client->clientRequests(), 0u);
}

// An ERROR on the stream of a request ends that request alone. The connection stays good, unlike
// after most errors on stream 0.
TEST(RivetClientTest, AnErrorFrameAnswersItsRequest) {
  ClientFixture f;
  auto a = f.request("a");
  f.waitFrames(2);
  f.peer.send(frame(1, kError, errorBody(ErrorCode::REJECTED, "busy")));
  ASSERT_TRUE(f.waitDone({a}));
  EXPECT_EQ(a->error, "RivetException: REJECTED (busy)");
  EXPECT_TRUE(f.client->good());
}

// Saves the process-wide limit when constructed, so it has to be declared before the test stores
// its own value. Declared ahead of the fixture, it also puts the limit back only after the client
// has been destroyed.
struct FlagRestore {
  std::int64_t saved = flags::rivet_client_max_reassembled_payload_size().load();
  ~FlagRestore() { flags::rivet_client_max_reassembled_payload_size().store(saved); }
};

// The limit applies to the sum of the fragments: the first has 6 bytes and fits under 10, the
// second adds 5 and makes 11. Passing it closes the whole connection, so the unrelated request
// fails with the same text.
TEST(RivetClientTest, ReassemblyPastTheLimitClosesTheConnection) {
  FlagRestore restore;
  flags::rivet_client_max_reassembled_payload_size().store(10);
  ClientFixture f;
  auto a = f.request("a");
  auto other = f.request("other");
  f.waitFrames(3);
  f.peer.send(frame(1, kPayloadNextFollows, "123456"));
  f.peer.send(frame(1, kPayloadNextFollows, "7890X"));
  ASSERT_TRUE(f.waitDone({a, other}));
  EXPECT_EQ(a->errorType, RpcTransportError::INVALID_FRAME_SIZE);
  EXPECT_EQ(a->error, "Fragmented payload exceeds 10 bytes");
  EXPECT_EQ(other->error, a->error);
  EXPECT_EQ(f.client->connectionState(), RivetClient::ConnectionState::CLOSED);
}

// When a write breaks off, the byte count decides how a request is told. A frame that went out
// whole may have been acted on by the peer, so its request must not look unsent; a frame cut in
// the middle, or not begun, is reported as NOT_OPEN.
TEST(RivetClientTest, APartialWriteKeepsWhollyWrittenFramesSentUntilTheClose) {
  // The sizes of the frames of the first batch: SETUP, then three requests.
  std::vector<std::size_t> sizes;
  {
    ClientFixture probe;
    probe.request("first");
    probe.request("second");
    probe.request("third");
    probe.waitFrames(4);
    // frames() gives frames without their three-byte length prefix, so 3 is added to get the bytes
    // on the wire. The sizes carry over to the second connection because it queues the same
    // payloads under the same ids.
    for (auto& fr : probe.peer.frames()) sizes.push_back(fr.size() + 3);
  }
  ClientFixture f;
  auto first = f.request("first");
  auto second = f.request("second");
  auto third = f.request("third");
  // SETUP and the first request go out whole, and 2 bytes of the second follow: that is not even
  // its length prefix.
  const std::size_t written = sizes[0] + sizes[1] + 2;
  // Set after the requests are queued but before the loop turns, so it hits the write that carries
  // all four frames.
  f.socket->failNextWriteAfter = written;
  ASSERT_TRUE(f.waitDone({first, second, third}));
  const std::string text = "Failed to write to remote endpoint. Wrote " + std::to_string(written) +
                           " bytes. Socket error: Socket error: injected failure (kind Internal error)";
  EXPECT_EQ(second->errorType, RpcTransportError::NOT_OPEN);
  EXPECT_EQ(second->error, text);
  EXPECT_EQ(third->error, text);
  // The first frame was written: it fails with the connection's own error.
  EXPECT_EQ(first->errorType, RpcTransportError::UNKNOWN);
  EXPECT_EQ(first->error, text);
  // The socket never reported the write as successful, so no write success is passed on, even for
  // the frame that went out whole.
  EXPECT_EQ(first->writeSuccesses, 0);
  EXPECT_EQ(f.client->connectionState(), RivetClient::ConnectionState::CLOSED);
}

// Moves the bundle into the payload; the descriptors then travel with that request and the
// caller's bundle must not be used again.
Payload payloadWithFds(const std::string& data, drosk::FdBundle fds) {
  Payload p = payloadOf("", data);
  p.fds() = std::move(fds);
  return p;
}

// The client is built by hand because the fixture's socket cannot carry descriptors. Requests
// without any are placed on both sides to show that the descriptor neither reorders the frames nor
// attaches itself to a neighbour.
TEST(RivetClientTest, DescriptorsOfARequestTravelWithItsFrame) {
  drosk::IoLoop loop;
  testing::ScriptedPeer peer;
  drosk::IoFdSocket* socket = peer.makeClientFdSocket(loop);
  auto* client = new RivetClient(loop, RivetClient::TransportPtr(socket),
                                 drosk::IoChunk::copyBuffer(bytes("15 02 00")), false);
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  // The File takes over the write end, which is why the test later closes only the read end and
  // the copy the peer received.
  drosk::FdBundle fds(drosk::FdBundle::ToSendFds{std::make_shared<const drosk::File>(pipeFds[1], true)});
  // Has to come before the bundle is moved into the payload, and uses the transport that is going
  // to carry it.
  makeFdAnnouncement(fds, client->transport());

  auto before = std::make_shared<Outcome>();
  client->sendRequestResponse(payloadOf("", "before"), 0ms, std::make_unique<RecordingResponse>(before));
  auto carrying = std::make_shared<Outcome>();
  client->sendRequestResponse(payloadWithFds("carrying", std::move(fds)), 0ms,
                              std::make_unique<RecordingResponse>(carrying));
  auto after = std::make_shared<Outcome>();
  client->sendRequestResponse(payloadOf("", "after"), 0ms, std::make_unique<RecordingResponse>(after));

  std::vector<int> received;
  ASSERT_TRUE(testing::runUntil(loop, [&] {
    // Descriptors arrive as ancillary data of a read, so the bytes must be taken by a read that
    // collects them; a plain recv would lose them.
    drainWithFds(peer, received);
    return peer.frames().size() >= 4;
  }));
  auto frames = peer.frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[1].substr(6), "before");
  EXPECT_EQ(frames[2].substr(6), "carrying");
  EXPECT_EQ(frames[3].substr(6), "after");
  EXPECT_TRUE(testing::runUntil(loop, [&] { return carrying->writeSuccesses == 1 && after->writeSuccesses == 1; }));
  // Needs no wait of its own: this frame was queued ahead of the two whose write reports were just
  // awaited.
  EXPECT_EQ(before->writeSuccesses, 1);
  EXPECT_FALSE(carrying->done);  // written, waiting for its answer
  EXPECT_TRUE(client->good());

  // One descriptor arrived, and it is the write end of the pipe.
  ASSERT_EQ(received.size(), 1u);
  // Descriptor numbers differ between sender and receiver, so the test compares behaviour: a byte
  // written to the received descriptor must come out of the pipe's read end.
  ASSERT_EQ(::write(received[0], "x", 1), 1);
  char c = 0;
  EXPECT_EQ(::read(pipeFds[0], &c, 1), 1);
  EXPECT_EQ(c, 'x');
  for (int fd : received) ::close(fd);
  ::close(pipeFds[0]);
  client->destroy();
}

// The fixture's socket is not an IoFdSocket. Dropping the descriptors and sending the frame would
// leave the peer with an incomplete request, so the request has to fail, and it fails alone.
TEST(RivetClientTest, DescriptorsATransportCannotCarryFailTheirRequest) {
  ClientFixture f;
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  ::close(pipeFds[0]);
  auto before = f.request("before");
  auto carrying = std::make_shared<Outcome>();
  f.client->sendRequestFnf(
      payloadWithFds("carrying", drosk::FdBundle(drosk::FdBundle::ToSendFds{
                                     std::make_shared<const drosk::File>(pipeFds[1], true)})),
      std::make_unique<RecordingFnf>(carrying));
  auto after = f.request("after");
  ASSERT_TRUE(f.waitDone({carrying}));
  EXPECT_EQ(carrying->errorType, RpcTransportError::INVALID_STATE);
  EXPECT_EQ(carrying->error, "File descriptors cannot be sent: the socket is not an IoFdSocket");
  // Its frame never left; the requests around it did, and the connection
  // stays open.
  f.waitFrames(3);
  auto frames = f.peer.frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].substr(6), "before");
  EXPECT_EQ(frames[2].substr(6), "after");
  // The failed request had already drawn id 3, and ids are not given back, so the next one is 5.
  EXPECT_EQ(streamIdOf(frames[2]), 5u);
  EXPECT_TRUE(f.client->good());
  EXPECT_FALSE(before->done);
  EXPECT_FALSE(after->done);
}

// Follows one request that was written and one that was not through three closes. The unsent one
// fails inside close() itself, while the written one waits until closeNow() finishes the job. Both
// report "first": the errors passed later never replace it.
TEST(RivetClientTest, TheFirstCloseErrorWins) {
  ClientFixture f;
  auto sent = f.request("sent");
  f.waitFrames(2);
  // The loop does not turn between this request and close(), so its frame is still queued.
  auto unsent = f.request("unsent");
  f.client->close(drosk::exception_holder(RpcTransportError(RpcTransportError::TIMED_OUT, "first")));
  f.client->close(drosk::exception_holder(RpcTransportError(RpcTransportError::INTERRUPTED, "second")));
  EXPECT_EQ(f.client->connectionState(), RivetClient::ConnectionState::CLOSING);
  EXPECT_TRUE(unsent->done);
  EXPECT_EQ(unsent->errorType, RpcTransportError::NOT_OPEN);
  EXPECT_EQ(unsent->error, "Dropping unsent request. Connection closed after: tarn::transport::RpcTransportError: first");
  f.client->closeNow(RpcTransportError(RpcTransportError::INTERRUPTED, "third"));
  EXPECT_EQ(f.client->connectionState(), RivetClient::ConnectionState::CLOSED);
  ASSERT_TRUE(sent->done);
  EXPECT_EQ(sent->errorType, RpcTransportError::TIMED_OUT);
  EXPECT_EQ(sent->error, "first");
  // The peer sees the end of the stream, so the socket itself was closed and not just the client's
  // state changed.
  EXPECT_TRUE(testing::runUntil(f.loop, [&] { return f.peer.sawEof(); }));

  // No turn of the loop is needed: a closed client fails the request within the call.
  auto later = f.request("later");
  EXPECT_EQ(later->errorType, RpcTransportError::NOT_OPEN);
  EXPECT_EQ(later->error, "Write not scheduled on disconnected client");
}

// While detached the client has no loop to write on, so it fails the request at once. That must
// not disturb what comes later: the connection is usable again after attaching, and SETUP still
// goes first.
TEST(RivetClientTest, ADetachedClientRefusesRequests) {
  ClientFixture f;
  f.client->detachIoLoop();
  auto a = f.request("a");
  EXPECT_EQ(a->errorType, RpcTransportError::INVALID_STATE);
  EXPECT_EQ(a->error, "Cannot send requests on a detached client");
  f.client->attachIoLoop(f.loop);
  auto b = f.request("b");
  f.waitFrames(2);
  // The refused request left the SETUP frame to the first request written.
  auto frames = f.peer.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(streamIdOf(frames[0]), 0u);
  EXPECT_EQ(typeOf(frames[0]), 1);
  // Id 1 was used up by the refused request, so the first request on the wire carries 3.
  EXPECT_EQ(streamIdOf(frames[1]), 3u);
  EXPECT_EQ(frames[1].substr(6), "b");
}

struct ControlCase {
  ErrorCode code;
  std::string data;
  int type;
  std::string message;
};

// An ERROR on stream 0 speaks for the connection, so the request in flight fails with the error
// derived from it. The code selects the type and the opening of the text: INVALID_SETUP becomes a
// setup failure, the two other codes an end of file. Empty data still keeps its place, which
// leaves two spaces before the bracket.
TEST(RivetClientTest, ErrorFramesOnStreamZeroCloseWithTheirText) {
  const std::vector<ControlCase> cases = {
      {ErrorCode::REJECTED_SETUP, "busy", RpcTransportError::END_OF_FILE,
       "Unhandled error frame on control stream: busy [REJECTED_SETUP]"},
      {ErrorCode::INVALID_SETUP, "busy", RpcTransportError::INVALID_SETUP, "Connection setup failed: busy [INVALID_SETUP]"},
      // A frame's data part is its error data even when it holds no byte.
      {ErrorCode::CONNECTION_ERROR, "", RpcTransportError::END_OF_FILE,
       "Unhandled error frame on control stream:  [CONNECTION_ERROR]"},
      {ErrorCode::INVALID_SETUP, "", RpcTransportError::INVALID_SETUP, "Connection setup failed:  [INVALID_SETUP]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toString(c.code));
    ClientFixture f;
    auto a = f.request("a");
    f.waitFrames(2);
    f.peer.send(frame(0, kError, errorBody(c.code, c.data)));
    ASSERT_TRUE(f.waitDone({a}));
    EXPECT_EQ(a->errorType, c.type);
    EXPECT_EQ(a->error, c.message);
  }
}

// CONNECTION_CLOSE is the one stream-0 error here that does not fail what is in flight. The client
// moves to DRAINING, refuses new work, and closes by itself once the last request has its reply.
TEST(RivetClientTest, ConnectionCloseDrainsThenClosesWhenTheLastRequestEnds) {
  ClientFixture f;
  auto running = f.request("running");
  f.waitFrames(2);
  f.peer.send(frame(0, kError, errorBody(ErrorCode::CONNECTION_CLOSE, "")));
  ASSERT_TRUE(testing::runUntil(f.loop, [&] {
    return f.client->connectionState() == RivetClient::ConnectionState::DRAINING;
  }));
  auto refused = f.request("refused");
  EXPECT_EQ(refused->error, "Write not scheduled on disconnected client");
  // A second CONNECTION_CLOSE changes nothing.
  f.peer.send(frame(0, kError, errorBody(ErrorCode::CONNECTION_CLOSE, "")));
  // Gives the loop turns to read the second frame; checking at once would pass even if that frame
  // ended the request.
  testing::spin(f.loop);
  EXPECT_FALSE(running->done);
  f.peer.send(frame(1, kPayloadNextComplete, "ok"));
  ASSERT_TRUE(f.waitDone({running}));
  EXPECT_EQ(running->data, "ok");
  ASSERT_TRUE(testing::runUntil(f.loop, [&] {
    return f.client->connectionState() == RivetClient::ConnectionState::CLOSED;
  }));
  auto* e = f.client->closeError().get_exception<RpcTransportError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->getType(), RpcTransportError::END_OF_FILE);
  EXPECT_STREQ(e->what(), "Connection closed by server");
}

// The client sides of a response stream and a sink that keep what reached
// them and the server side they may call.
struct OpenStream : TransportStreamClientCallback {
  StreamServerCallback* server = nullptr;
  std::vector<std::string> items;
  // Shared by first-response errors and later stream errors; tests that care which one occurred
  // control it through the moment at which they close.
  std::string error;
  bool complete = false;
  bool onFirstResponse(FirstResponsePayload&&, drosk::IoLoop*, StreamServerCallback* s) override {
    server = s;
    return true;
  }
  void onFirstResponseError(drosk::exception_holder ew) override { error = ew.what(); }
  bool onStreamNext(StreamPayload&& p) override {
    // A payload with no buffer is recorded as an empty string, so the number of items still equals
    // the number of calls.
    items.push_back(p.payload ? p.payload->to<std::string>() : "");
    return true;
  }
  void onStreamError(drosk::exception_holder ew) override { error = ew.what(); }
  void onStreamComplete() override { complete = true; }
  void resetServerCallback(StreamServerCallback& s) override { server = &s; }
};
// The sink counterpart: the credits of successive grants are added up, and the two error callbacks
// share one string.
struct OpenSink : SinkClientCallback {
  SinkServerCallback* server = nullptr;
  std::int32_t credits = 0;
  std::string final, error;
  bool onFirstResponse(FirstResponsePayload&&, drosk::IoLoop*, SinkServerCallback* s) override {
    server = s;
    return true;
  }
  void onFirstResponseError(drosk::exception_holder ew) override { error = ew.what(); }
  // The marker keeps a final response without a buffer apart from one that has not arrived,
  // because tests wait for this string to become non-empty.
  void onFinalResponse(StreamPayload&& p) override { final = p.payload ? p.payload->to<std::string>() : "<none>"; }
  void onFinalResponseError(drosk::exception_holder ew) override { error = ew.what(); }
  bool onSinkRequestN(std::int32_t n) override {
    credits += n;
    return true;
  }
  void resetServerCallback(SinkServerCallback& s) override { server = &s; }
};

// While the server drains the connection only new requests are refused: a
// written request still gets its answer, and the frames of open streams
// (one more credit, a cancel, a sink's item and completion) still go out
// without closing the connection. It closes once the last of them ends.
TEST(RivetClientTest, ADrainRefusesOnlyNewRequestsAndOpenStreamsGoOn) {
  ClientFixture f;
  auto running = f.request("running");
  OpenStream more, cancelled;
  OpenSink sink;
  // The ids follow the order of the calls: running has 1, and the three below take 3, 5 and 7. The
  // frames further down address them by these numbers.
  f.client->sendRequestStream(payloadOf("", "more"), 0ms, 0ms, 1, &more);
  f.client->sendRequestStream(payloadOf("", "cancelled"), 0ms, 0ms, 1, &cancelled);
  f.client->sendRequestSink(payloadOf("", "sink"), 0ms, &sink, std::nullopt);
  f.waitFrames(5);
  const std::string credit2{0, 0, 0, 2};
  // 0x2820 is a payload with next but not complete, so these first responses leave the streams
  // open. 0x2000 is REQUEST_N, whose four-byte body grants the sink 2 credits; without them it
  // could not send its item.
  f.peer.send(frame(3, 0x2820, "a") + frame(5, 0x2820, "b") + frame(7, 0x2820, "s") + frame(7, 0x2000, credit2));
  ASSERT_TRUE(testing::runUntil(f.loop, [&] {
    return more.server && cancelled.server && sink.server && sink.credits > 0;
  }));

  f.peer.send(frame(0, kError, errorBody(ErrorCode::CONNECTION_CLOSE, "")));
  ASSERT_TRUE(testing::runUntil(f.loop, [&] {
    return f.client->connectionState() == RivetClient::ConnectionState::DRAINING;
  }));
  auto refused = f.request("refused");
  // Checked without turning the loop, since a draining client refuses within the call.
  EXPECT_EQ(refused->error, "Write not scheduled on disconnected client");
  OpenStream late;
  f.client->sendRequestStream(payloadOf("", "late"), 0ms, 0ms, 1, &late);
  EXPECT_NE(late.error.find("Write not scheduled on disconnected client"), std::string::npos) << late.error;
  // A sink and a bidirectional channel refused as new end alone too.
  OpenSink lateSink;
  f.client->sendRequestSink(payloadOf("", "late sink"), 0ms, &lateSink, std::nullopt);
  EXPECT_NE(lateSink.error.find("Write not scheduled on disconnected client"), std::string::npos) << lateSink.error;
  // The two refused streams and the refused sink left nothing behind. A leftover entry would keep
  // the drain from ever finishing, because the close waits for the count to reach zero.
  EXPECT_EQ(f.client->streamCount(), 3u);

  // Marks where the frames sent before the drain end, so the comparison below sees only what went
  // out during it.
  const std::size_t before = f.peer.frames().size();
  EXPECT_TRUE(more.server->onStreamRequestN(1));
  cancelled.server->onStreamCancel();
  EXPECT_TRUE(sink.server->onSinkNext(StreamPayload(drosk::IoChunk::copyBuffer(std::string("item")), {})));
  EXPECT_TRUE(sink.server->onSinkComplete());
  // Nothing goes out for the refused streams (the server never saw them).
  std::vector<std::pair<std::uint32_t, int>> sent;
  ASSERT_TRUE(testing::runUntil(f.loop, [&] {
    sent.clear();
    auto frames = f.peer.frames();
    for (std::size_t i = before; i < frames.size(); ++i) sent.emplace_back(streamIdOf(frames[i]), typeOf(frames[i]));
    return sent.size() >= 4;
  }));
  // The wait ends at the fourth frame. These extra turns and the second collection are there to
  // catch a fifth, such as a CANCEL for a refused stream.
  testing::spin(f.loop);
  sent.clear();
  for (std::size_t i = before; i < f.peer.frames().size(); ++i) {
    sent.emplace_back(streamIdOf(f.peer.frames()[i]), typeOf(f.peer.frames()[i]));
  }
  // REQUEST_N on 3, CANCEL on 5, the item and the completion (PAYLOAD) on 7.
  EXPECT_EQ(sent, (std::vector<std::pair<std::uint32_t, int>>{{3, 8}, {5, 9}, {7, 10}, {7, 10}}));
  EXPECT_EQ(f.client->connectionState(), RivetClient::ConnectionState::DRAINING);
  EXPECT_FALSE(running->done);

  // Ends the three things still open: the reply to 1, an item and a bare completion (0x2840, no
  // next flag) on 3, and the final response on 7. Stream 5 needs nothing, as its cancel already
  // ended it.
  f.peer.send(frame(1, kPayloadNextComplete, "ok") + frame(3, 0x2820, "x") + frame(3, 0x2840, "") +
              frame(7, kPayloadNextComplete, "final"));
  ASSERT_TRUE(f.waitDone({running}));
  EXPECT_EQ(running->error, "");
  EXPECT_EQ(running->data, "ok");
  ASSERT_TRUE(testing::runUntil(f.loop, [&] { return more.complete && !sink.final.empty(); }));
  // The "a" sent earlier is not listed because it came as the first response, which OpenStream
  // does not record as an item.
  EXPECT_EQ(more.items, std::vector<std::string>{"x"});
  EXPECT_EQ(more.error + cancelled.error + sink.error, "");
  EXPECT_EQ(sink.final, "final");
  ASSERT_TRUE(testing::runUntil(f.loop, [&] {
    return f.client->connectionState() == RivetClient::ConnectionState::CLOSED;
  }));
  auto* e = f.client->closeError().get_exception<RpcTransportError>();
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->what(), "Connection closed by server");
  EXPECT_TRUE(f.peer.sawEof());
}

// Frames a single-response request cannot make sense of. Ending only the request would leave the
// two sides with different ideas of the stream, so the client closes the connection and the
// request gets that error.
TEST(RivetClientTest, BadFramesForARequestCloseTheConnection) {
  struct Case {
    std::uint16_t typeAndFlags;
    std::string body;
    int type;
    std::string message;
  };
  const std::vector<Case> cases = {
      {0x2800, "x", RpcTransportError::STREAMING_CONTRACT_VIOLATION,
       "Client received single response payload without next or complete flag"},
      // KEEPALIVE without a watcher goes to the request.
      {0x0C00, bytes("00 00 00 00 00 00 00 00"), RpcTransportError::NETWORK_ERROR,
       "Client attempting to handle unhandleable frame type: 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ClientFixture f;
    auto a = f.request("a");
    f.waitFrames(2);
    f.peer.send(frame(1, c.typeAndFlags, c.body));
    ASSERT_TRUE(f.waitDone({a}));
    EXPECT_EQ(a->errorType, c.type);
    EXPECT_EQ(a->error, c.message);
  }
}

// The first fragment promised more of a payload. An ERROR in its place breaks that promise, so the
// request reports the contract violation and not the error the peer sent.
TEST(RivetClientTest, AnErrorAfterAPartialResponseIsAContractViolation) {
  ClientFixture f;
  auto a = f.request("a");
  f.waitFrames(2);
  f.peer.send(frame(1, kPayloadNextFollows, "part"));
  f.peer.send(frame(1, kError, errorBody(ErrorCode::APPLICATION_ERROR, "x")));
  ASSERT_TRUE(f.waitDone({a}));
  EXPECT_EQ(a->errorType, RpcTransportError::STREAMING_CONTRACT_VIOLATION);
  EXPECT_EQ(a->error, "Partial payload has arrived before an error frame.");
}

// Stream 9 was never opened. The two frames arrive in order, so the reply on 1 shows both that the
// stray one was passed over and that reading went on after it.
TEST(RivetClientTest, FramesForUnknownStreamsAreDropped) {
  ClientFixture f;
  auto a = f.request("a");
  f.waitFrames(2);
  f.peer.send(frame(9, kPayloadNextComplete, "stray"));
  f.peer.send(frame(1, kPayloadNextComplete, "mine"));
  ASSERT_TRUE(f.waitDone({a}));
  EXPECT_EQ(a->data, "mine");
  EXPECT_TRUE(f.client->good());
}

// The peer never answers, so the request ends by its own timeout with its write already reported.
// The timeout ends the request and not the connection.
TEST(RivetClientTest, AResponseTimeoutCountsFromTheWrite) {
  ClientFixture f;
  auto a = f.request("a", 30ms);
  ASSERT_TRUE(f.waitDone({a}));
  EXPECT_EQ(a->errorType, RpcTransportError::TIMED_OUT);
  EXPECT_EQ(a->error, "RpcTransportError: Timed out");
  EXPECT_EQ(a->writeSuccesses, 1);
  // A late answer finds no request and is dropped.
  f.peer.send(frame(1, kPayloadNextComplete, "late"));
  testing::spin(f.loop);
  EXPECT_TRUE(f.client->good());
  // The timed-out request must be gone from the queue too, or its id would count as taken and the
  // client would never be idle.
  EXPECT_EQ(RivetClientTestPeer(*f.client).queue().requestResponseCount(), 0u);
}

TEST(RivetClientTest, KeepAliveSendsSetupAtConstruction) {
  // The interval is much longer than the test should take, so no second KEEPALIVE gets in among
  // the counted frames.
  ClientFixture f(10'000ms);
  f.waitFrames(2);
  auto frames = f.peer.frames();
  EXPECT_EQ(typeOf(frames[0]), 1);
  EXPECT_EQ(typeOf(frames[1]), 3);
  auto a = f.request("a");
  f.waitFrames(3);
  EXPECT_EQ(typeOf(f.peer.frames()[2]), 4);
  // SETUP and KEEPALIVE belong to stream 0 and draw no id, so the first request still gets 1.
  EXPECT_EQ(streamIdOf(f.peer.frames()[2]), 1u);
}

TEST(RivetClientTest, ProtocolKeyFlags) {
  // The overrides on the flag wrappers reach the SETUP a connection makes.
  struct KeyRestore {
    // Runs when the test leaves early through a failed ASSERT as well, so the overrides cannot
    // leak into other tests in the process.
    ~KeyRestore() {
      TARN_FLAG_WRAPPER__rivet_client_new_protocol_key().clearOverride();
      TARN_FLAG_WRAPPER__rivet_client_rivet_skip_protocol_key().clearOverride();
    }
  } restore;
  // Serialises a SETUP frame without a connection; the flags are read during this call, so an
  // override set just before it takes effect.
  auto metadataOf = [](bool binary) {
    Serializer out;
    RivetClient::makeSetupFrame(drosk::IoChunk::copyBuffer(std::string("M")), binary).serialize(out);
    return out.move()->to<std::string>();
  };
  TARN_FLAG_WRAPPER__rivet_client_new_protocol_key().setOverride(false);
  // The tail is the metadata length 5, a four-byte key of value 1, and 4D, the "M" passed in. With
  // the key skipped, below, the length drops to 1 and "M" stands alone.
  EXPECT_EQ(hex(metadataOf(false).substr(metadataOf(false).size() - 8)), "00 00 05 00 00 00 01 4D");
  TARN_FLAG_WRAPPER__rivet_client_rivet_skip_protocol_key().setOverride(true);
  const std::string binary = metadataOf(true);
  EXPECT_EQ(hex(binary.substr(binary.size() - 4)), "00 00 01 4D");
  EXPECT_NE(binary.find("application/x-rocket-metadata+binary"), std::string::npos);

  // A connection whose setup metadata leaves the encoding open takes it from
  // the wrapper.
  TARN_FLAG_WRAPPER__rivet_client_binary_rpc_metadata_encoding().setOverride(true);
  EXPECT_TRUE(RivetClient::setupMetadataUsesBinary(RequestSetupMetadata()));
  drosk::IoLoop loop;
  testing::ScriptedPeer peer;
  auto* client = new RivetClient(loop, RivetClient::TransportPtr(peer.makeClientSocket(loop)), RequestSetupMetadata());
  TARN_FLAG_WRAPPER__rivet_client_binary_rpc_metadata_encoding().clearOverride();
  EXPECT_TRUE(client->encodeMetadataUsingBinary());
  EXPECT_FALSE(RivetClient::setupMetadataUsesBinary(RequestSetupMetadata()));
  client->destroy();
}

// Once a frame makes the connection decide to close, the frames after it
// in the same read reach nobody: a reply's last fragment after the fragment
// that was refused is no success, and neither another request's reply nor
// another stream's item arrives ahead of the close's error. One row per way
// a frame closes the connection, each followed in the same write by a
// reply to another request and an item of an open stream.
TEST(RivetClientTest, NoFrameAfterTheOneThatClosesTheConnectionIsDispatched) {
  // The bound to lower for the row, or null when the frames close the connection whatever the
  // limits are.
  struct Case {
    const char* what;
    std::string frames;
    std::atomic<std::int64_t>* flag = nullptr;
  };
  // Built with a count, and the bodies below with an explicit length, because a plain literal
  // would end at its first zero byte.
  const std::string eightZeros(8, '\0');
  const std::vector<Case> cases = {
      {"a reply past the payload bound, then its last fragment",
       frame(1, kPayloadNextFollows, "12345678901") + frame(1, kPayloadNextComplete, "Y"),
       &flags::rivet_client_max_reassembled_payload_size()},
      {"a reply past the gathered bound, then its last fragment",
       frame(1, kPayloadNextFollows, "12345678901") + frame(1, kPayloadNextComplete, "Y"),
       &flags::rivet_client_max_gathered_payload_bytes()},
      {"a reply without next or complete", frame(1, 0x2800, "x")},
      {"a frame type a request cannot take", frame(1, 0x0C00, eightZeros)},
      {"an error frame after part of a reply",
       frame(1, kPayloadNextFollows, "part") + frame(1, kError, errorBody(ErrorCode::APPLICATION_ERROR, "x"))},
      {"a frame type a stream cannot take", frame(5, 0x1000, "x")},
      {"an item past the payload bound, then its last fragment",
       frame(5, kPayloadNextFollows, "12345678901") + frame(5, 0x2820, "Y"),
       &flags::rivet_client_max_reassembled_payload_size()},
      {"credits before a stream's first response", frame(7, 0x2000, std::string("\0\0\0\1", 4))},
      {"an extension frame without its ignore flag", frame(5, 0xFC00, std::string("\0\0\0\1", 4))},
      {"an error frame on stream 0", frame(0, kError, errorBody(ErrorCode::REJECTED_SETUP, "x"))},
      {"a metadata push that does not read", frame(0, 0x3100, bytes("FF FF FF"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The row's bound is 10 bytes while its connection lives.
    struct Bound {
      std::atomic<std::int64_t>* flag;
      std::int64_t saved;
      // Declared ahead of the fixture in the loop body, so the bound comes back only after the
      // row's client has been destroyed. exchange(10) stores the new bound and returns the old one
      // in a single step; the 11-byte fragments are one byte over it.
      ~Bound() {
        if (flag) flag->store(saved);
      }
    } bound{c.flag, c.flag ? c.flag->exchange(10) : 0};
    ClientFixture f;
    auto a = f.request("a");  // 1
    auto b = f.request("b");  // 3
    OpenStream open, awaiting;
    f.client->sendRequestStream(payloadOf("", "open"), 0ms, 0ms, 5, &open);          // 5
    f.client->sendRequestStream(payloadOf("", "awaiting"), 0ms, 0ms, 5, &awaiting);  // 7
    f.waitFrames(5);
    // Puts stream 5 past its first response while 7 is still waiting for one. The rows need both
    // states, and "after" on 5 would then count as an item.
    f.peer.send(frame(5, 0x2820, "first"));
    ASSERT_TRUE(testing::runUntil(f.loop, [&] { return open.server != nullptr; }));

    // Sent as one string so that the closing frame and those behind it can land in the same read.
    // With separate sends the socket might already be closed before the later frames were looked
    // at, and the test would prove nothing.
    f.peer.send(c.frames + frame(3, kPayloadNextComplete, "after") + frame(5, 0x2820, "after"));
    ASSERT_TRUE(f.waitDone({a, b}));
    ASSERT_TRUE(testing::runUntil(f.loop, [&] { return !open.error.empty() && !awaiting.error.empty(); }));
    EXPECT_FALSE(f.client->good());
    const auto* closeError = f.client->closeError().get_exception<std::exception>();
    ASSERT_NE(closeError, nullptr);
    // Only checked for being set, since request 1 may be the one the bad frame belongs to. Request
    // 3 had no part in it, so it must carry exactly the connection's close error.
    EXPECT_NE(a->error, "") << "delivered: " << a->data;
    EXPECT_EQ(b->error, closeError->what()) << "delivered: " << b->data;
    EXPECT_EQ(b->data, "");
    // "first" went to the first-response callback, so any entry here would be the item sent after
    // the closing frame.
    EXPECT_EQ(open.items, std::vector<std::string>{});
  }
}

// A stream's server side that records what reaches it.
struct StreamLog {
  std::vector<std::string> events;
  std::vector<std::size_t> buffers;  // in each payload's chain
};
// Stands where the client's own stream classes would, registered directly with the client. It
// records the calls in order, which lets tests check which kind of error a stream got and that it
// was destroyed after it.
class RecordingStream : public RivetClient::ServerCallback {
 public:
  RecordingStream(RivetClient& c, StreamId id, std::shared_ptr<StreamLog> log)
      : ServerCallback(id, Kind::STREAM), client_(c), log_(std::move(log)) {}
  ~RecordingStream() override { log_->events.push_back("destroyed"); }
  void onInitialError(drosk::exception_holder ex) override {
    log_->events.push_back(std::string("initial: ") + ex.get_exception<std::exception>()->what());
    // A stream that failed before it started takes itself out of the client. This can destroy the
    // object, so the event is logged first and nothing may follow the call.
    client_.freeStream(streamId());
  }
  void onNotStarted(drosk::exception_holder ex) override {
    log_->events.push_back(std::string("not started: ") + ex.get_exception<std::exception>()->what());
  }
  void onConnectionClosed(drosk::exception_holder ex) override {
    log_->events.push_back(std::string("closed: ") + ex.get_exception<std::exception>()->what());
  }
  void handleFrame(FrameType type, std::unique_ptr<drosk::IoChunk> frame) override {
    if (type != FrameType::PAYLOAD) {
      log_->events.push_back("frame " + std::to_string(int(type)));
      return;
    }
    // Done for any payload frame, even a first fragment. From here on a close is reported through
    // onConnectionClosed instead of onInitialError.
    client_.markFirstResponseReceived(streamId());
    // Returns nothing while fragments are still to come, so a payload split in two gives one event
    // with the joined text. A payload that grows past the limit closes the connection from inside
    // this call.
    auto full = client_.bufferOrGetFullPayload(PayloadFrame(std::move(frame)));
    if (full) {
      log_->events.push_back("payload " + full->buffer().to<std::string>());
      log_->buffers.push_back(full->buffer().countChainElements());
    }
  }

 private:
  RivetClient& client_;
  std::shared_ptr<StreamLog> log_;
};

// Registers a stream under an id the test picks, without sending a request for it. The peer can
// address it straight away, and no SETUP or other frame is produced. With 0ms the stream can wait
// for its first response without being timed out.
std::shared_ptr<StreamLog> openStream(RivetClient& c, std::uint32_t id, std::chrono::milliseconds firstResponse = 0ms) {
  auto log = std::make_shared<StreamLog>();
  c.addStream(std::make_unique<RecordingStream>(c, StreamId(id), log));
  c.maybeScheduleFirstResponseTimeout(StreamId(id), firstResponse);
  return log;
}

// After 0x7FFFFFFF the counter starts over at 1, where ids may still be taken. 1 belongs to a
// request and 5 to a stream, so the free ones are 3 and then 7: both kinds of holder have to be
// looked up.
TEST(RivetClientTest, AfterTheWrapIdsInUseAreSkipped) {
  ClientFixture f;
  auto a = f.request("a");                       // 1, waits for its response
  auto stream = openStream(*f.client, 5);        // 5, an open stream
  RivetClientTestPeer(*f.client).setNextStreamId(0x7FFFFFFD);
  EXPECT_EQ(f.client->makeStreamId().value(), 0x7FFFFFFDu);
  EXPECT_EQ(f.client->makeStreamId().value(), 0x7FFFFFFFu);
  // 1 is a request in flight and 5 an open stream.
  EXPECT_EQ(f.client->makeStreamId().value(), 3u);
  EXPECT_EQ(f.client->makeStreamId().value(), 7u);
}

TEST(RivetClientTest, StreamFramesAreRoutedAndFragmentsReassembled) {
  ClientFixture f;
  auto log = openStream(*f.client, 7);
  f.peer.send(frame(7, kPayloadNextFollows, "ab"));
  f.peer.send(frame(7, kPayloadNextComplete, "cd"));
  f.peer.send(frame(7, kPayloadNextComplete, "e"));
  f.peer.send(frame(7, 0x2000, bytes("00 00 00 05")));  // REQUEST_N
  ASSERT_TRUE(testing::runUntil(f.loop, [&] { return log->events.size() >= 3; }));
  // Four frames give three events: "ab" waits for "cd". The complete flag does not take the stream
  // away here, since RecordingStream never frees itself on it, so "e" and the REQUEST_N still
  // reach it.
  EXPECT_EQ(log->events, (std::vector<std::string>{"payload abcd", "payload e", "frame 8"}));
  // A frame type a stream cannot take closes the connection.
  f.peer.send(frame(7, 0x1000, "x"));
  // 0x1000 is type 4, a request, which a stream cannot receive. The stream is past its first
  // response, so it hears "closed" and not "initial".
  ASSERT_TRUE(testing::runUntil(f.loop, [&] { return log->events.size() >= 5; }));
  EXPECT_EQ(log->events[3], "closed: Client attempting to handle unhandleable frame type: 4");
  EXPECT_EQ(log->events[4], "destroyed");
}

// A reply and a stream item in thousands of fragments of about 2 KB (each
// uses most of the read block it came in, so none is copied for its size)
// arrive whole in a short chain: whoever reads them crosses few buffer ends.
TEST(RivetClientTest, PayloadsInManySmallFragmentsArriveInAShortChain) {
  constexpr int kFragments = 3000;
  constexpr std::size_t kFragment = 2100;
  ClientFixture f;
  auto a = f.request("a");
  auto log = openStream(*f.client, 7);
  f.waitFrames(2);
  std::string frames, expected;
  for (int i = 0; i < kFragments; ++i) {
    const std::string piece(kFragment, char('a' + i % 26));
    // The reply and the stream item are interleaved fragment by fragment, so two payloads are
    // being joined at the same time and must not mix.
    const bool last = i + 1 == kFragments;
    frames += frame(1, last ? kPayloadNextComplete : kPayloadNextFollows, piece);
    frames += frame(7, last ? kPayloadNextComplete : kPayloadNextFollows, piece);
    expected += piece;
  }
  // More than a socket buffer holds: sent while the client's loop runs.
  std::size_t sent = 0;
  ASSERT_TRUE(testing::runUntil(
      f.loop,
      [&] {
        // Writes until the socket is full and then returns to the loop so that the client can
        // read. Both ends run on this thread, so a blocking send would wait forever; MSG_DONTWAIT
        // prevents that.
        while (sent < frames.size()) {
          const ssize_t n =
              ::send(f.peer.fd, frames.data() + sent, frames.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n <= 0) break;
          sent += std::size_t(n);
        }
        return a->done && !log->events.empty();
      },
      300s));
  // 3000 fragments of 2100 bytes make 6,300,000 bytes. Divided by 32 KB that is 192, plus 16 spare
  // gives 208 buffers, against 3000 if each fragment kept its own.
  const std::size_t most = expected.size() / (32 * 1024) + 16;
  EXPECT_EQ(a->error, "");
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of six megabytes.
  EXPECT_TRUE(a->data == expected);
  EXPECT_LE(a->buffers, most);
  ASSERT_EQ(log->buffers.size(), 1u);
  EXPECT_TRUE(log->events[0] == "payload " + expected);
  EXPECT_LE(log->buffers[0], most);
}

// "abc" fits under the limit of 4 and "de" makes 5. The stream hears the close as a connection
// error because its first fragment already counted as a first response.
TEST(RivetClientTest, StreamReassemblyIsCappedToo) {
  FlagRestore restore;
  flags::rivet_client_max_reassembled_payload_size().store(4);
  ClientFixture f;
  auto log = openStream(*f.client, 7);
  f.peer.send(frame(7, kPayloadNextFollows, "abc"));
  f.peer.send(frame(7, kPayloadNextFollows, "de"));
  ASSERT_TRUE(testing::runUntil(f.loop, [&] { return log->events.size() >= 2; }));
  EXPECT_EQ(log->events[0], "closed: Fragmented payload exceeds 4 bytes");
}

// The timeout belongs to one stream: the one with 20ms is told and freed, while its neighbour,
// opened without one, stays registered.
TEST(RivetClientTest, FirstResponseTimeoutEndsOnlyItsStream) {
  ClientFixture f;
  auto slow = openStream(*f.client, 7, 20ms);
  auto other = openStream(*f.client, 9);
  ASSERT_TRUE(testing::runUntil(f.loop, [&] { return slow->events.size() >= 2; }));
  EXPECT_EQ(slow->events, (std::vector<std::string>{"initial: RpcTransportError: Timed out", "destroyed"}));
  EXPECT_EQ(f.client->streamCount(), 1u);
  // At the close a stream still awaiting its first response gets the
  // initial error, one past it the connection error.
  auto answered = openStream(*f.client, 11);
  f.peer.send(frame(11, kPayloadNextComplete, "first"));
  ASSERT_TRUE(testing::runUntil(f.loop, [&] { return answered->events.size() >= 1; }));
  // closeNow() tells the streams before it returns, so the logs can be compared without turning
  // the loop.
  f.client->closeNow(RpcTransportError(RpcTransportError::INTERRUPTED, "bye"));
  EXPECT_EQ(other->events, (std::vector<std::string>{"initial: bye", "destroyed"}));
  EXPECT_EQ(answered->events, (std::vector<std::string>{"payload first", "closed: bye", "destroyed"}));
}

// The CANCEL cannot be written on a detached client, but the caller asked for the stream to be
// freed and will not ask again. The stream therefore goes in any case, with no error callback,
// just its destruction.
TEST(RivetClientTest, CancelWithFreeDropsTheStreamEvenWhenRefused) {
  ClientFixture f;
  auto log = openStream(*f.client, 7);
  f.client->detachIoLoop();
  f.client->cancelStream(StreamId(7), true);
  EXPECT_EQ(f.client->streamCount(), 0u);
  EXPECT_EQ(log->events, (std::vector<std::string>{"destroyed"}));
  // The refusal closed the connection.
  EXPECT_EQ(f.client->connectionState(), RivetClient::ConnectionState::CLOSING);
  // The fixture destroys the client when it ends, so the client gets its loop back first.
  f.client->attachIoLoop(f.loop);
}

// Compares each control frame byte by byte. In 29 40 the type is 10, with the metadata bit 0x100
// and the complete bit 0x40; 00 00 01 is the length of its one metadata byte. The ERROR body is
// the code 00 00 02 03 followed by "stop".
TEST(RivetClientTest, StreamControlFramesOnTheWire) {
  ClientFixture f;
  auto log = openStream(*f.client, 7);
  // A grant of zero reports success but puts nothing on the wire. Otherwise the wait below would
  // count six frames, not five.
  EXPECT_TRUE(f.client->sendRequestN(StreamId(7), 0));  // nothing to send
  EXPECT_TRUE(f.client->sendRequestN(StreamId(7), 5));
  EXPECT_TRUE(f.client->sendComplete(StreamId(7), false));
  f.client->cancelStream(StreamId(7), false);
  EXPECT_TRUE(f.client->sendError(StreamId(7), RivetException(ErrorCode::CANCELED, "stop"), true));
  // Whatever the connection writes first, SETUP goes in front of it (this
  // stream was registered without a request of its own).
  f.waitFrames(5);
  auto frames = f.peer.frames();
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(streamIdOf(frames[0]), 0u);
  EXPECT_EQ(typeOf(frames[0]), 1);
  EXPECT_EQ(hex(frames[1]), "00 00 00 07 20 00 00 00 00 05");
  EXPECT_EQ(hex(frames[2]), "00 00 00 07 29 40 00 00 01 00");
  EXPECT_EQ(hex(frames[3]), "00 00 00 07 24 00");
  EXPECT_EQ(hex(frames[4]), "00 00 00 07 2C 00 00 00 02 03 73 74 6F 70");
  // The calls before passed false and left the stream registered; the true given to sendError is
  // what frees it.
  EXPECT_EQ(f.client->streamCount(), 0u);
  EXPECT_TRUE(f.client->good());
}

// Both ends of the socket pair at their smallest buffers: a peer that does
// not read stops the client's writes after a few frames.
void shrinkSocketBuffers(testing::ScriptedPeer& peer) {
  // The kernel raises such a value to its own minimum, so 1 just asks for the smallest buffer
  // there is.
  int small = 1;
  ::setsockopt(peer.clientFd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(peer.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
}

// Frames the connection still holds for the peer: scheduled, or handed to
// the transport and not reported written.
std::size_t framesHeld(RivetClient& c) {
  RivetClientTestPeer p(c);
  return p.queue().scheduledCount() + p.queue().sendingCount();
}

// A peer that keeps a stream flowing but does not read makes the consumer
// grant credits again and again: what the connection holds for it stays one
// grant per stream (their sum, at most 0x7FFFFFFF), not a frame for each,
// and a cancel takes its stream's grant with it. Once the peer reads, every
// credit granted has reached it. Before, each grant was a frame of its own
// (about 1.2 KB held for 13 bytes counted by the write-backlog bound).
TEST(RivetClientTest, CreditsForAPeerThatDoesNotReadAreHeldAsOneGrantPerStream) {
  constexpr int kGrants = 20000;
  ClientFixture f;
  shrinkSocketBuffers(f.peer);
  auto a = openStream(*f.client, 7);
  auto b = openStream(*f.client, 9);
  auto saturated = openStream(*f.client, 11);
  auto cancelled = openStream(*f.client, 13);
  std::size_t mostHeld = 0;
  for (int i = 0; i < kGrants; ++i) {
    // Stream 7 is granted one credit in every round, 20000 in total. Stream 9 gets 3 in every
    // second round, which is 10000 times 3, or 30000.
    ASSERT_TRUE(f.client->sendRequestN(StreamId(7), 1)) << i;
    if (i % 2 == 0) {
      ASSERT_TRUE(f.client->sendRequestN(StreamId(9), 3)) << i;
    }
    // Turns the loop after each round so the client can write whatever the socket takes. Without
    // this all grants would merge before the first write, and the backlog would never be put to
    // the test.
    testing::spin(f.loop, 1);
    mostHeld = std::max(mostHeld, framesHeld(*f.client));
  }
  // The peer has read nothing: the transport still holds a write.
  ASSERT_GT(RivetClientTestPeer(*f.client).queue().sendingCount(), 0u);
  // Two maximal grants for one stream: their sum does not fit a REQUEST_N, so the merged grant
  // must stop at 0x7FFFFFFF. The write still pending keeps both of them in the client, where they
  // can merge.
  EXPECT_TRUE(f.client->sendRequestN(StreamId(11), 0x7FFFFFFF));
  EXPECT_TRUE(f.client->sendRequestN(StreamId(11), 0x7FFFFFFF));
  // Granted and cancelled without a turn of the loop between, so the grant is still queued when
  // the CANCEL comes.
  EXPECT_TRUE(f.client->sendRequestN(StreamId(13), 4));
  f.client->cancelStream(StreamId(13), true);
  testing::spin(f.loop, 5);
  mostHeld = std::max(mostHeld, framesHeld(*f.client));
  EXPECT_LE(mostHeld, 8u) << "frames held for a peer that does not read";
  EXPECT_TRUE(f.client->good());

  // The peer reads: the credits it was granted add up.
  std::map<std::uint32_t, std::uint64_t> credits;
  std::map<std::uint32_t, int> grantFrames;
  bool cancelSeen = false, grantAfterCancel = false;
  // Works out the totals afresh on every call, because frames() returns everything since the start
  // and adding to the old totals would count frames twice.
  auto tally = [&] {
    credits.clear();
    grantFrames.clear();
    cancelSeen = grantAfterCancel = false;
    for (const std::string& fr : f.peer.frames()) {
      // Ten bytes are 4 of stream id, 2 of type and flags, and 4 of credit count; streamIdOf reads
      // that count too, as both are big-endian.
      if (fr.size() == 10 && typeOf(fr) == 8) {
        const std::uint32_t id = streamIdOf(fr);
        credits[id] += streamIdOf(fr.substr(6));
        ++grantFrames[id];
        // Frames are walked in the order they arrived, so this finds a grant for 13 that follows
        // its CANCEL. A grant ahead of the CANCEL would be allowed.
        if (id == 13 && cancelSeen) grantAfterCancel = true;
      }
      if (typeOf(fr) == 9 && streamIdOf(fr) == 13) cancelSeen = true;
    }
    return credits[7] == kGrants && credits[9] == 3u * (kGrants / 2) && credits[11] > 0 && cancelSeen;
  };
  ASSERT_TRUE(testing::runUntil(f.loop, tally, 30s))
      << credits[7] << " credits for 7, " << credits[9] << " for 9, " << credits[11] << " for 11";
  // A second frame for stream 11 would bring the sum above 0x7FFFFFFF, so this checks the limit
  // and the line after it checks the merging.
  EXPECT_EQ(credits[11], 0x7FFFFFFFu);
  EXPECT_EQ(grantFrames[11], 1);
  EXPECT_FALSE(grantAfterCancel);
  // The exact number depends on how fast the socket filled. Fewer than 2000 frames for 20000
  // grants still rules out a frame for each.
  EXPECT_LT(grantFrames[7], kGrants / 10);
  EXPECT_TRUE(f.client->good());
}

// A connection destroyed while its peer does not read ends in bounded time
// (rivet_client_destroy_grace_ms; 0: at once): the transport's unreported
// write fails, the socket closes (the peer sees it hang up) and what the
// connection held goes with it. A peer that reads within the grace gets
// every frame written before the socket closes. Before, the destruction
// waited for a write report that never came, and the descriptor and every
// queued frame stayed for as long as the peer kept its end open.
TEST(RivetClientTest, ADestroyedConnectionEndsWithinItsGrace) {
  struct Case {
    const char* name;
    std::int64_t graceMs;
    bool peerReads;
  };
  const std::int64_t saved = flags::rivet_client_destroy_grace_ms().load();
  for (const Case c : {Case{"peer does not read", 200, false}, Case{"peer does not read, no grace", 0, false},
                       Case{"peer reads", 60000, true}}) {
    SCOPED_TRACE(c.name);
    // Stored before the row's fixture is built. The old value comes back after the last row.
    flags::rivet_client_destroy_grace_ms().store(c.graceMs);
    ClientFixture f;
    shrinkSocketBuffers(f.peer);
    auto log = openStream(*f.client, 7);
    std::vector<std::shared_ptr<Outcome>> fnfs;
    const std::string big(4096, 'x');
    // Queues 4 KB requests until the socket still holds one unreported. The cap of 64 ends the
    // loop if the socket keeps taking data, and the ASSERT after it then stops the test.
    for (int i = 0; i < 64 && RivetClientTestPeer(*f.client).queue().sendingCount() == 0; ++i) {
      fnfs.push_back(f.fnf(big));
      testing::spin(f.loop, 2);
    }
    ASSERT_GT(RivetClientTestPeer(*f.client).queue().sendingCount(), 0u) << "the peer's buffer never filled";
    f.client->destroy();
    // Keeps the fixture from destroying the client again. The client may live on in the loop until
    // its grace is over.
    f.client = nullptr;
    auto hungUp = [&] {
      // Reading would empty the socket and let the client finish its writes, so a peer that is
      // meant not to read only polls. POLLRDHUP reports the hang-up while unread data is still
      // waiting.
      if (c.peerReads) f.peer.drain();
      pollfd p{f.peer.fd, POLLRDHUP, 0};
      return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP)) != 0;
    };
    // The row whose peer reads has a grace of 60000 ms, longer than this wait of 30 s. The socket
    // can therefore only close in time because the writes finished, not because the grace ran out.
    ASSERT_TRUE(testing::runUntil(f.loop, hungUp, 30s)) << "the client's socket is still open";
    // Requests on a destroyed client must still get their callback, whether written or failed; one
    // left without would make this wait fail.
    ASSERT_TRUE(f.waitDone(fnfs));
    EXPECT_EQ(log->events.back(), "destroyed");
    if (c.peerReads) {
      for (const auto& o : fnfs) EXPECT_EQ(o->error, "");
      std::size_t bigFrames = 0;
      // A request frame has 6 + 4096 bytes and so is longer than the data alone, which SETUP is
      // not. The count is thus that of the requests that arrived.
      for (const std::string& fr : f.peer.frames()) bigFrames += fr.size() > big.size();
      EXPECT_EQ(bigFrames, fnfs.size());
    } else {
      // The last request is the one whose write was still pending when the client was destroyed.
      // Earlier ones may have gone out, so nothing is claimed about them.
      EXPECT_NE(fnfs.back()->error, "");
    }
  }
  flags::rivet_client_destroy_grace_ms().store(saved);
}

// The callback fires when the last request or stream ends, once for each time the client becomes
// idle. While something is in flight it must stay silent, or an owner could move the client to
// another loop in the middle of a request.
TEST(RivetClientTest, DetachableOnlyWhenNothingIsInFlight) {
  ClientFixture f;
  int calls = 0;
  f.client->setOnDetachable([&] { ++calls; });
  auto a = f.request("a");
  f.waitFrames(2);
  testing::spin(f.loop);
  EXPECT_EQ(calls, 0);
  f.peer.send(frame(1, kPayloadNextComplete, "ok"));
  ASSERT_TRUE(f.waitDone({a}));
  ASSERT_TRUE(testing::runUntil(f.loop, [&] { return calls == 1; }));
  auto log = openStream(*f.client, 3);
  // Makes the client look again whether it is idle. Stream 3 is still open, so the answer stays
  // no.
  f.client->freeStream(StreamId(99));  // unknown: checks again
  testing::spin(f.loop);
  EXPECT_EQ(calls, 1);
  f.client->freeStream(StreamId(3));
  ASSERT_TRUE(testing::runUntil(f.loop, [&] { return calls == 2; }));
  // Extra turns to show that one idle spell gives one call and not a repeated one.
  testing::spin(f.loop);
  EXPECT_EQ(calls, 2);
}

// The client adds one to the number the caller asks for: 10 is sent as 11, 00 00 00 0B. At
// 0x7FFFFFFF the sum would overflow the signed 32-bit field, so it stays where it is.
TEST(RivetClientTest, StreamRequestsCarryTheInitialRequestNPlusOne) {
  struct Case {
    bool channel;
    std::int32_t n;
    std::string requestN;
  };
  const std::vector<Case> cases = {
      {false, 10, "00 00 00 0B"}, {true, 1, "00 00 00 02"}, {true, 0x7FFFFFFF, "7F FF FF FF"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requestN);
    ClientFixture f;
    auto log = std::make_shared<StreamLog>();
    // The id is drawn first because both the callback and the request need the same one.
    const StreamId id = f.client->makeStreamId();
    f.client->sendRequestStreamChannel(id, payloadOf("", "go"), 0ms, c.n,
                                       std::make_unique<RecordingStream>(*f.client, id, log), c.channel);
    f.waitFrames(2);
    const std::string req = f.peer.frames()[1];
    EXPECT_EQ(typeOf(req), c.channel ? 7 : 6);
    EXPECT_EQ(hex(req.substr(6, 4)), c.requestN);
    // In these requests the four-byte count comes ahead of the data, so the data starts at 10 and
    // not at 6.
    EXPECT_EQ(req.substr(10), "go");
    EXPECT_TRUE(f.client->awaitsFirstResponse(id));
    EXPECT_EQ(f.client->streamCount(), 1u);
  }
}

TEST(RivetClientTest, AStreamRequestThatCannotGoOutEndsItsStream) {
  ClientFixture f;
  auto log = std::make_shared<StreamLog>();
  // A negative count is a caller's mistake and throws. The stream must not stay registered after
  // that, and its callback is destroyed.
  EXPECT_THROW(f.client->sendRequestStreamChannel(StreamId(1), payloadOf("", "x"), 0ms, -1,
                                                  std::make_unique<RecordingStream>(*f.client, StreamId(1), log), false),
               std::logic_error);
  EXPECT_EQ(f.client->streamCount(), 0u);
  f.client->detachIoLoop();
  f.client->sendRequestStreamChannel(StreamId(3), payloadOf("", "x"), 0ms, 1,
                                     std::make_unique<RecordingStream>(*f.client, StreamId(3), log), false);
  EXPECT_EQ(f.client->streamCount(), 0u);
  ASSERT_GE(log->events.size(), 3u);
  // Both attempts write into the same log. The destroyed callback of the first one accounts for
  // entry 0, so the second attempt's error is entry 1.
  EXPECT_EQ(log->events[1], "initial: Cannot send requests on a detached client");
  f.client->attachIoLoop(f.loop);
  // A stream request written but never answered in time.
  auto slow = std::make_shared<StreamLog>();
  // The third way to fail: the request does go out, but no first response comes within 20ms.
  f.client->sendRequestStreamChannel(StreamId(5), payloadOf("", "x"), 20ms, 1,
                                     std::make_unique<RecordingStream>(*f.client, StreamId(5), slow), true);
  ASSERT_TRUE(testing::runUntil(f.loop, [&] { return slow->events.size() >= 2; }));
  EXPECT_EQ(slow->events[0], "initial: RpcTransportError: Timed out");
}

// A stream opened under an id another open stream holds never starts: its
// client hears why, once, nothing goes out for it, and the stream that
// holds the id goes on untouched (still registered, its answer still
// reaches it). For every kind of stream the connection makes.
TEST(RivetClientTest, AStreamUnderAnIdInUseFailsAloneAndLeavesTheOtherStream) {
  ClientFixture f;
  // The rightful holder of id 1. Its log must stay empty through the three attempts below, and
  // afterwards its answer must still reach it.
  auto log = std::make_shared<StreamLog>();
  f.client->sendRequestStreamChannel(StreamId(1), payloadOf("", "first"), 0ms, 1,
                                     std::make_unique<RecordingStream>(*f.client, StreamId(1), log), false);
  f.waitFrames(2);
  RivetClientTestPeer peer(*f.client);
  OpenStream stream;
  OpenSink sink;
  // Only the first-response error is recorded; the other methods exist because the interface
  // demands them. The counter shows that the failure was reported once and not repeated.
  struct BiDi : BiDiClientCallback {
    std::string error;
    int calls = 0;
    bool onFirstResponse(FirstResponsePayload&&, drosk::IoLoop*, BiDiServerCallback*) override { return true; }
    void onFirstResponseError(drosk::exception_holder ew) override {
      ++calls;
      error = ew.what();
    }
    bool onStreamNext(StreamPayload&&) override { return true; }
    bool onStreamError(drosk::exception_holder) override { return true; }
    bool onStreamComplete() override { return true; }
    bool onSinkRequestN(std::int32_t) override { return true; }
    bool onSinkCancel() override { return true; }
    void resetServerCallback(BiDiServerCallback&) override {}
  } bidi;
  const StreamId taken(1);
  // The three attempts use the client's real stream, sink and bidirectional classes, since each
  // has its own way to pass the failure on to its caller.
  f.client->sendRequestStreamChannel(
      taken, payloadOf("", "again"), 0ms, 1,
      std::make_unique<RivetStreamServerCallback>(peer.streamConnection(), stream, taken, 1), false);
  f.client->sendRequestStreamChannel(
      taken, payloadOf("", "again"), 0ms, 1,
      std::make_unique<RivetSinkServerCallback>(peer.streamConnection(), sink, taken, std::nullopt), true);
  f.client->sendRequestStreamChannel(
      taken, payloadOf("", "again"), 0ms, 1,
      std::make_unique<RivetBiDiServerCallback>(peer.streamConnection(), bidi, taken, std::nullopt, 1), true);
  for (const std::string& error : {stream.error, sink.error, bidi.error}) {
    EXPECT_NE(error.find("Stream id 1 is already in use"), std::string::npos) << error;
  }
  EXPECT_EQ(bidi.calls, 1);
  EXPECT_TRUE(log->events.empty()) << log->events.front();
  // Still one, and still waiting for its first response: the failed attempts neither replaced the
  // entry of the holder nor freed it under the shared id.
  EXPECT_EQ(f.client->streamCount(), 1u);
  EXPECT_TRUE(f.client->awaitsFirstResponse(taken));
  testing::spin(f.loop);
  // SETUP and the first request. A frame for a refused attempt would reach the peer on the
  // holder's stream and be taken as part of it.
  EXPECT_EQ(f.peer.frames().size(), 2u);

  f.peer.send(frame(1, 0x2820, "x"));
  ASSERT_TRUE(testing::runUntil(f.loop, [&] { return !log->events.empty(); }));
  EXPECT_EQ(log->events[0], "payload x");
  EXPECT_TRUE(f.client->good());
}

// An empty holder means the client can take a request. One request and one stream make 2, which
// reaches a limit of 2; neither kind alone would.
TEST(RivetClientTest, CanHandleRequestCountsStreamsAndClientRequests) {
  ClientFixture f;
  EXPECT_FALSE(f.client->canHandleRequest(2));
  auto a = f.request("a");
  auto log = openStream(*f.client, 9);
  auto tooMany = f.client->canHandleRequest(2);
  ASSERT_TRUE(tooMany);
  auto* e = tooMany.get_exception<RpcTransportError>();
  EXPECT_EQ(e->getType(), RpcTransportError::NETWORK_ERROR);
  EXPECT_STREQ(e->what(), "Too many active requests on connection");
  EXPECT_EQ(e->getOptions(), 1u);
  f.client->closeNow(RpcTransportError(RpcTransportError::UNKNOWN, "gone"));
  // The limit is far from reached here, so the refusal comes from the connection being closed, and
  // its text carries the close error.
  auto closed = f.client->canHandleRequest(100);
  EXPECT_STREQ(closed.get_exception<RpcTransportError>()->what(),
               "Connection not open: tarn::transport::RpcTransportError: gone");
}

TEST(RivetClientTest, DestroyingTheLoopClosesTheConnection) {
  // Held by a pointer so that the loop can be destroyed before the client, the reverse of the
  // fixture's order.
  auto loop = std::make_unique<drosk::IoLoop>();
  testing::ScriptedPeer peer;
  auto* client = new RivetClient(*loop, RivetClient::TransportPtr(peer.makeClientSocket(*loop)),
                                 drosk::IoChunk::copyBuffer(std::string("M")), false);
  auto o = std::make_shared<Outcome>();
  client->sendRequestResponse(payloadOf("", "a"), 0ms, std::make_unique<RecordingResponse>(o));
  ASSERT_TRUE(testing::runUntil(*loop, [&] { return peer.frames().size() >= 2; }));
  // The client is told while the loop goes down and fails its request then, so the checks need no
  // further turns; there would be no loop to turn.
  loop.reset();
  EXPECT_TRUE(o->done);
  EXPECT_EQ(o->error, "Destroying IoLoop");
  EXPECT_EQ(client->connectionState(), RivetClient::ConnectionState::CLOSED);
  // The loop is gone by now, so destroying a closed client must not need it.
  client->destroy();
}

// Builds what a server pushes: type 12 on stream 0 with the metadata bit 0x100. The record takes
// up the whole body, with no length in front of it.
std::string pushFrame(const ServerPushMetadata& push) {
  return frame(0, 0x3100, tarn::testing::encodeRecord<CompactWireWriter>(push));
}

TEST(RivetClientTest, TheSetupMetadataRecordIsEncodedIntoSetup) {
  RequestSetupMetadata md;
  md.minVersion_ref() = 8;
  md.maxVersion_ref() = 10;
  EXPECT_FALSE(RivetClient::setupMetadataUsesBinary(md));
  // The compact encoding stores integers zigzagged, so 8 appears as 10 and 10 as 14 in hex, each
  // behind its field header; 00 ends the record.
  EXPECT_EQ(hex(RivetClient::serializeSetupMetadata(md, false)->to<std::string>()), "35 10 15 14 00");
  md.encodeMetadataUsingBinary_ref() = true;
  EXPECT_TRUE(RivetClient::setupMetadataUsesBinary(md));
  drosk::IoLoop loop;
  testing::ScriptedPeer peer;
  auto* client = new RivetClient(loop, RivetClient::TransportPtr(peer.makeClientSocket(loop)), std::move(md));
  EXPECT_TRUE(client->encodeMetadataUsingBinary());
  auto o = std::make_shared<Outcome>();
  client->sendRequestResponse(payloadOf("", "a"), 0ms, std::make_unique<RecordingResponse>(o));
  ASSERT_TRUE(testing::runUntil(loop, [&] { return peer.frames().size() >= 2; }));
  EXPECT_NE(peer.frames()[0].find("application/x-rocket-metadata+binary"), std::string::npos);
  client->destroy();
}

// The stored version is 16 bits wide and -1 until a setup response has come. 40000 does not fit
// and becomes 32767, the largest value, instead of wrapping to a negative one. A response without
// a version gives 0, which tells it apart from no response at all.
TEST(RivetClientTest, SetupResponsesSetTheServerVersion) {
  struct Case {
    std::optional<std::int32_t> version;
    std::int16_t stored;
  };
  for (const auto& c : std::vector<Case>{{40000, 32767}, {std::nullopt, 0}, {9, 9}}) {
    ClientFixture f;
    EXPECT_EQ(f.client->serverVersion(), -1);
    ServerPushMetadata push;
    SetupResponse response;
    if (c.version) response.version_ref() = *c.version;
    response.briskSupported_ref() = true;
    push.set_setupResponse(std::move(response));
    f.peer.send(pushFrame(push));
    ASSERT_TRUE(testing::runUntil(f.loop, [&] { return f.client->serverVersion() != -1; }));
    EXPECT_EQ(f.client->serverVersion(), c.stored);
    EXPECT_TRUE(f.client->serverBriskSupported());
    EXPECT_TRUE(f.client->good());
  }
}

// Pushes the client cannot accept or that tell it to stop. In each row the request in flight fails
// with the close error, which shows that the connection was closed and the push not just ignored.
TEST(RivetClientTest, PushMetadataThatClosesTheConnection) {
  struct Case {
    std::string frame;
    std::string closeText;
  };
  ServerPushMetadata custom;
  {
    SetupResponse response;
    CompressionSetupResponse compression;
    CustomCompressionSetupResponse offer;
    offer.compressorName_ref() = "squash";
    compression.set_custom(std::move(offer));
    response.compressionSetupResponse_ref() = std::move(compression);
    custom.set_setupResponse(std::move(response));
  }
  ServerPushMetadata notCustom;
  {
    SetupResponse response;
    // A compression response is present but names no kind, so it is not the custom kind the client
    // takes.
    response.compressionSetupResponse_ref() = CompressionSetupResponse();
    notCustom.set_setupResponse(std::move(response));
  }
  ServerPushMetadata drain;
  {
    DrainCompletePush d;
    d.drainCompleteCode_ref() = DrainCompleteCode::EXCEEDED_INGRESS_MEM_LIMIT;
    drain.set_drainCompletePush(std::move(d));
  }
  const std::vector<Case> cases = {
      {frame(0, 0x3100, bytes("FF FF FF")), "Failed to deserialize metadata push frame"},
      {pushFrame(custom), "Custom compressor squash is not supported on client."},
      {pushFrame(notCustom), "Only 'custom' compressor setup response is supported on client."},
      {pushFrame(drain), "RivetException: REJECTED ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.closeText);
    ClientFixture f;
    auto a = f.request("a");
    f.waitFrames(2);
    f.peer.send(c.frame);
    ASSERT_TRUE(f.waitDone({a}));
    // Only the beginning is compared: for the drain notice the rest of the text is an encoded
    // record, which is checked field by field below.
    EXPECT_EQ(a->error.substr(0, c.closeText.size()), c.closeText);
  }
  // The drain notice carries a Compact ResponseRpcError.
  ClientFixture f;
  f.peer.send(pushFrame(drain));
  ASSERT_TRUE(testing::runUntil(f.loop, [&] { return !f.client->good(); }));
  auto* e = f.client->closeError().get_exception<RivetException>();
  ASSERT_NE(e, nullptr);
  // The error data is itself a compact record, so it is decoded instead of compared as text.
  auto error = tarn::testing::decodeRecord<CompactWireReader, ResponseRpcError>({e->getErrorData()->to<std::string>()});
  EXPECT_EQ(*error.get_name_utf8(), "OVERLOAD");
  EXPECT_EQ(*error.get_what_utf8(), "Exceeded ingress memory limit");
  EXPECT_EQ(*error.get_category(), ResponseRpcErrorCategory::LOADSHEDDING);
  EXPECT_EQ(*error.get_code(), ResponseRpcErrorCode::OVERLOAD);
}

class HeadersStream : public RecordingStream {
 public:
  using RecordingStream::RecordingStream;
  void onStreamHeaders(HeadersPayloadContent&& content) override {
    const auto* m = content.get_otherMetadata();
    // Distinguishes three cases: -1 for never called, 0 for headers without other metadata, and
    // otherwise the number of entries.
    headers = m ? int(m->size()) : 0;
  }
  int headers = -1;
};

TEST(RivetClientTest, HeadersPushReachesOnlyResponseStreams) {
  ClientFixture f;
  auto log = std::make_shared<StreamLog>();
  auto stream = std::make_unique<HeadersStream>(*f.client, StreamId(7), log);
  // The client owns the stream after addStream, so the test keeps a plain pointer. It is valid
  // while the stream stays open, which it does until the fixture ends.
  auto* seen = stream.get();
  f.client->addStream(std::move(stream));
  ServerPushMetadata push;
  StreamHeadersPush headers;
  headers.streamId_ref() = 7;
  HeadersPayloadContent content;
  drosk::ChunkedNodeMap<std::string, std::string> m;
  m.emplace("k", "v");
  content.otherMetadata_ref() = std::move(m);
  headers.headersPayloadContent_ref() = std::move(content);
  push.set_streamHeadersPush(std::move(headers));
  f.peer.send(pushFrame(push));
  // An empty drain notice and a push for an unknown stream change nothing.
  ServerPushMetadata emptyDrain;
  emptyDrain.set_drainCompletePush(DrainCompletePush());
  f.peer.send(pushFrame(emptyDrain));
  ServerPushMetadata other = push;
  // Same content for stream 9, which does not exist; such a push must be dropped and not close the
  // connection.
  other.mutable_streamHeadersPush().streamId_ref() = 9;
  f.peer.send(pushFrame(other));
  ASSERT_TRUE(testing::runUntil(f.loop, [&] { return seen->headers != -1; }));
  EXPECT_EQ(seen->headers, 1);
  // The wait above can end with the first push. These turns let the other two be read before the
  // connection is checked.
  testing::spin(f.loop);
  EXPECT_TRUE(f.client->good());
}

// Before anything was written the server knows of no interaction, so ending one just lowers the
// count at once. Later the server has to be told: the count drops only when the push naming the
// interaction has been written.
TEST(RivetClientTest, InteractionsEndQuietlyBeforeTheFirstFrameAndWithAPushAfter) {
  ClientFixture f;
  f.client->addInteraction();
  f.client->addInteraction();
  f.client->terminateInteraction(42);  // nothing went out yet
  EXPECT_EQ(f.client->interactions(), 1u);
  auto a = f.request("a");
  f.waitFrames(2);
  f.client->terminateInteraction(43);
  EXPECT_EQ(f.client->interactions(), 1u);  // until the push is written
  f.waitFrames(3);
  // Index 2 comes after SETUP and the request; a push for interaction 42 would have shifted it.
  auto push = f.peer.frames()[2];
  EXPECT_EQ(hex(push.substr(0, 6)), "00 00 00 00 31 00");
  ClientPushMetadata decoded = tarn::testing::decodeRecord<CompactWireReader, ClientPushMetadata>({push.substr(6)});
  EXPECT_EQ(decoded.get_interactionTerminate().get_interactionId(), 43);
  ASSERT_TRUE(testing::runUntil(f.loop, [&] { return f.client->interactions() == 0; }));

  HeadersPayloadContent content;
  EXPECT_TRUE(f.client->sendHeadersPush(StreamId(1), std::move(content)));
  f.waitFrames(4);
  decoded = tarn::testing::decodeRecord<CompactWireReader, ClientPushMetadata>({f.peer.frames()[3].substr(6)});
  // The frame itself goes to stream 0, so the stream the headers belong to can only be read from
  // the record.
  EXPECT_EQ(*decoded.get_streamHeadersPush().get_streamId(), 1);
}

// ---- the setup response's transport push and custom compression ----------

// The transport metadata hook of this test binary: a push naming the
// transport while `gTransportPushOn` is set, nothing otherwise. It is
// selected before main runs, so every connection here calls it.
std::atomic<bool> gTransportPushOn{false};
// Counts calls for the whole process, including those of other tests, so tests compare against a
// value taken beforehand.
std::atomic<int> gTransportPushCalls{0};
std::optional<TransportMetadataPush> testTransportMetadataPush(drosk::IoTransport* transport) {
  ++gTransportPushCalls;
  // Returning nothing means no push is sent, which keeps the frame counts of the other tests
  // unchanged.
  if (!gTransportPushOn.load()) return std::nullopt;
  TransportMetadataPush push;
  drosk::ChunkedNodeMap<std::string, std::string> m;
  m.emplace("transport", transport ? "yes" : "no");
  push.transportMetadata_ref() = std::move(m);
  return push;
}
// The initialiser is there for its side effect, the call to replace(). The tests that need the
// hook assert on the result, so a hook that was not taken shows up there and not as a puzzling
// frame count.
const bool gTransportHookSelected = tarn::detail::getTransportMetadataPush.replace(&testTransportMetadataPush);

// A setup response that selects a custom compressor by name. What the client does with it depends
// on what it asked for at setup and on the factories registered.
ServerPushMetadata setupResponseOffering(const std::string& compressor) {
  ServerPushMetadata push;
  SetupResponse response;
  response.version_ref() = 9;
  CompressionSetupResponse compression;
  CustomCompressionSetupResponse offer;
  offer.compressorName_ref() = compressor;
  compression.set_custom(std::move(offer));
  response.compressionSetupResponse_ref() = std::move(compression);
  push.set_setupResponse(std::move(response));
  return push;
}

// The setup response triggers the hook once, and what the hook returns goes out as a push on
// stream 0. The request sent first makes sure SETUP is already out, so the push is the third
// frame.
TEST(RivetClientTest, TheTransportMetadataPushFollowsTheSetupResponse) {
  ASSERT_TRUE(gTransportHookSelected);
  gTransportPushOn = true;
  ClientFixture f;
  auto a = f.request("a");
  f.waitFrames(2);  // SETUP and the request
  const int callsBefore = gTransportPushCalls.load();
  ServerPushMetadata push;
  push.set_setupResponse(SetupResponse());
  f.peer.send(pushFrame(push));
  f.waitFrames(3);
  // Switched off as soon as the push is seen, before the checks that could end the test early.
  gTransportPushOn = false;
  EXPECT_EQ(gTransportPushCalls.load(), callsBefore + 1);
  ASSERT_EQ(f.peer.frames().size(), 3u);
  const std::string sent = f.peer.frames()[2];
  EXPECT_EQ(streamIdOf(sent), 0u);
  EXPECT_EQ(typeOf(sent), 12);
  auto decoded = tarn::testing::decodeRecord<CompactWireReader, ClientPushMetadata>({sent.substr(6)});
  ASSERT_EQ(decoded.getType(), ClientPushMetadata::Type::transportMetadataPush);
  EXPECT_EQ(decoded.get_transportMetadataPush().get_transportMetadata()->at("transport"), "yes");
  EXPECT_TRUE(f.client->good());
  EXPECT_EQ(f.client->serverVersion(), 0);
}

// Keeps the error lines the process logs while it lives.
class ErrorLines : public drosk::LogHandler {
 public:
  explicit ErrorLines(drosk::LogLevel least = drosk::LogLevel::ERR)
      : least_(least), root_(drosk::LoggerRegistry::get().getCategory("")), before_(root_->getHandlers()) {}
  ~ErrorLines() override = default;
  void install(std::shared_ptr<ErrorLines> self) { root_->addHandler(std::move(self)); }
  // Clearing takes out every handler, not just this one, so those found at construction are added
  // back. The logger holds this object through a shared_ptr until then.
  void uninstall() {
    root_->clearHandlers();
    for (const auto& h : before_) root_->addHandler(h);
  }
  void handleMessage(const drosk::LogMessage& m, const drosk::LogCategory*) override {
    if (m.getLevel() < least_) return;
    // Messages may be logged from threads other than the test's, so the list is locked both when
    // adding and when reading.
    std::lock_guard lock(mutex_);
    lines_.push_back(m.getMessage());
  }
  void flush() override {}
  drosk::LogHandlerConfig getConfig() const override { return drosk::LogHandlerConfig("record"); }
  std::vector<std::string> starting(std::string_view prefix) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    // Searching backwards from position 0 matches only at the very start, so this is a starts-with
    // test.
    for (const auto& l : lines_)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }

 private:
  drosk::LogLevel least_;
  drosk::LogCategory* root_;
  // Filled from root_, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  std::vector<std::shared_ptr<drosk::LogHandler>> before_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A transport push the connection cannot send (here: it is draining) is
// not a reason to close: each refusal is logged, at most once a second,
// and the connection goes on serving what is in flight.
TEST(RivetClientTest, AnUnsentTransportPushIsLoggedAtMostOnceASecondAndKeepsTheConnection) {
  ASSERT_TRUE(gTransportHookSelected);
  auto lines = std::make_shared<ErrorLines>();
  lines->install(lines);
  struct Restore {
    ErrorLines& lines;
    // Declared ahead of the fixture, so the handler goes after the client has been destroyed and
    // lines logged during its destruction still land in it.
    ~Restore() {
      gTransportPushOn = false;
      lines.uninstall();
    }
  } restore{*lines};
  ClientFixture f;
  auto running = f.request("running");
  f.waitFrames(2);
  f.peer.send(frame(0, kError, errorBody(ErrorCode::CONNECTION_CLOSE, "")));
  ASSERT_TRUE(testing::runUntil(f.loop, [&] {
    return f.client->connectionState() == RivetClient::ConnectionState::DRAINING;
  }));
  // Switched on only now, when the connection is already draining, so every push it leads to is
  // refused.
  gTransportPushOn = true;
  const int callsBefore = gTransportPushCalls.load();
  constexpr int kPushes = 20;
  ServerPushMetadata push;
  push.set_setupResponse(SetupResponse());
  const auto start = std::chrono::steady_clock::now();
  std::string pushes;
  // Sent as one string, so the twenty refusals come close together and a limit of one line a
  // second has something to suppress.
  for (int i = 0; i < kPushes; ++i) pushes += pushFrame(push);
  f.peer.send(pushes);
  // Twenty calls show that the attempts were all made: the few log lines come from the logging
  // limit and not from pushes that were skipped.
  ASSERT_TRUE(testing::runUntil(f.loop, [&] { return gTransportPushCalls.load() == callsBefore + kPushes; }));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  gTransportPushOn = false;

  const auto logged = lines->starting("sendTransportMetadataPush failed: ");
  ASSERT_GE(logged.size(), 1u);
  EXPECT_EQ(logged[0], "sendTransportMetadataPush failed: Write not scheduled on disconnected client");
  // However slow this machine, no more lines than seconds begun.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(elapsed).count();
  // An elapsed 0.3 s rounds up to 1 and allows 2 lines: one at the start and one for each second
  // begun.
  EXPECT_LE(logged.size(), std::size_t(1 + seconds)) << "over " << seconds << " s";

  EXPECT_EQ(f.client->connectionState(), RivetClient::ConnectionState::DRAINING);
  EXPECT_FALSE(running->done);
  // SETUP and the running request.
  EXPECT_EQ(f.peer.frames().size(), 2u);  // nothing more was written
  f.peer.send(frame(1, kPayloadNextComplete, "ok"));
  ASSERT_TRUE(f.waitDone({running}));
  EXPECT_EQ(running->data, "ok");
  ASSERT_TRUE(testing::runUntil(f.loop, [&] {
    return f.client->connectionState() == RivetClient::ConnectionState::CLOSED;
  }));
  EXPECT_STREQ(f.client->closeError().get_exception<std::exception>()->what(), "Connection closed by server");
}

// Frames of stream ids nobody holds whose metadata cannot be read are
// dropped; the peer chooses how many, so they are logged at most once a
// second, and the connection goes on.
TEST(RivetClientTest, UnreadableLateFramesAreLoggedAtMostOnceASecond) {
  auto lines = std::make_shared<ErrorLines>(drosk::LogLevel::WARN);
  lines->install(lines);
  // Puts the handlers back also when an ASSERT ends the test early; the next test would otherwise
  // log into this list.
  struct Restore {
    ErrorLines& lines;
    ~Restore() { lines.uninstall(); }
  } restore{*lines};
  ClientFixture f;
  auto a = f.request("a");
  f.waitFrames(2);
  // Spread over 1000 odd ids from 1001 to 2999, none of which the client has used, so each frame
  // takes the path for unknown streams.
  constexpr int kFrames = 5000;
  std::string late;
  // A metadata length of 4096 in a frame with nothing after it.
  for (int i = 0; i < kFrames; ++i) late += frame(1001 + 2 * std::uint32_t(i % 1000), 0x2920, std::string("\0\x10\0", 3));
  const auto start = std::chrono::steady_clock::now();
  // The reply comes last, so once it is delivered all the frames ahead of it have been dealt with.
  f.peer.send(late + frame(1, kPayloadNextComplete, "after"));
  ASSERT_TRUE(f.waitDone({a}));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(a->data, "after");
  EXPECT_TRUE(f.client->good());
  const auto logged = lines->starting("Dropped a frame of an unknown stream without reading its metadata");
  EXPECT_GE(logged.size(), 1u);
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(elapsed).count();
  EXPECT_LE(logged.size(), std::size_t(1 + seconds)) << "over " << seconds << " s";
}

// The client's socket, keeping the flags of every write.
class FlagRecordingSocket : public testing::CountingSocket {
 public:
  using CountingSocket::CountingSocket;
  void writeChain(WriteCallback* callback, std::unique_ptr<drosk::IoChunk>&& buf,
                  drosk::WriteFlags flags = drosk::WriteFlags::NONE) override {
    // Noted before the write is passed on, so the flags are kept even if the write fails.
    flags_.push_back(flags);
    CountingSocket::writeChain(callback, std::move(buf), flags);
  }
  std::vector<drosk::WriteFlags> flags_;

 protected:
  // Protected as in the base, so the socket cannot be deleted directly; the client ends it through
  // its TransportPtr.
  ~FlagRecordingSocket() override = default;
};

// Overrides of the connection's process flags reach a connection made
// after them: its writes carry end-of-record, and its parser is the
// allocating one with the overridden first block size.
TEST(RivetClientTest, FlagOverridesReachANewConnection) {
  auto& eor = TARN_FLAG_WRAPPER__rivet_client_set_eor_flag();
  auto& parserMode = TARN_FLAG_WRAPPER__rivet_frame_parser();
  auto& minBuffer = TARN_FLAG_WRAPPER__rivet_allocating_parser_min_buffer_size();
  struct Restore {
    ~Restore() {
      TARN_FLAG_WRAPPER__rivet_client_set_eor_flag().clearOverride();
      TARN_FLAG_WRAPPER__rivet_frame_parser().clearOverride();
      TARN_FLAG_WRAPPER__rivet_allocating_parser_min_buffer_size().clearOverride();
    }
  } restore;
  // The overrides must be in place before the client is constructed, as that is when the parser is
  // chosen and its first block sized.
  eor.setOverride(true);
  parserMode.setOverride("allocating");
  minBuffer.setOverride(40);

  drosk::IoLoop loop;
  testing::ScriptedPeer peer;
  auto* socket = new FlagRecordingSocket(&loop, drosk::NetworkSocket(peer.clientFd));
  auto* client = new RivetClient(loop, RivetClient::TransportPtr(socket), drosk::IoChunk::copyBuffer(bytes("15 02 00")),
                                 false, 0ms);
  void* buffer = nullptr;
  std::size_t length = 0;
  // Asks the parser for its read buffer the way the socket does. The length offered is the
  // overridden 40, which shows that both the parser choice and its size took effect.
  RivetClientTestPeer(*client).readCallback().getReadBuffer(&buffer, &length);
  EXPECT_EQ(length, 40u);

  auto o = std::make_shared<Outcome>();
  client->sendRequestResponse(payloadOf("", "a"), 0ms, std::make_unique<RecordingResponse>(o));
  ASSERT_TRUE(testing::runUntil(loop, [&] { return peer.frames().size() >= 2; }));
  // A response longer than the first block still arrives whole.
  const std::string reply(100, 'r');
  peer.send(frame(1, kPayloadNextComplete, reply));
  ASSERT_TRUE(testing::runUntil(loop, [&] { return o->done; }));
  EXPECT_EQ(o->data, reply);
  // Without this check the loop below would pass on a socket that had never written.
  ASSERT_FALSE(socket->flags_.empty());
  for (auto flags : socket->flags_) EXPECT_TRUE(drosk::isSet(flags, drosk::WriteFlags::EOR));
  client->destroy();
}

// A compressor that marks what it packs and unpacks.
class MarkingCompressor : public CustomCompressor {
 public:
  std::unique_ptr<drosk::IoChunk> compressBuffer(std::unique_ptr<drosk::IoChunk> data) override {
    return drosk::IoChunk::copyBuffer("z:" + data->to<std::string>());
  }
  std::unique_ptr<drosk::IoChunk> uncompressBuffer(std::unique_ptr<drosk::IoChunk> data) override {
    return drosk::IoChunk::copyBuffer("u:" + data->to<std::string>());
  }
};

// Plays the three ways a factory can behave: return a compressor, throw, or return null. The last
// two must close the connection with an INVALID_SETUP error and not let the exception escape into
// the loop.
class TestFactory : public CustomCompressorFactory {
 public:
  enum class Mode { MAKE, THROW, NONE };
  explicit TestFactory(Mode mode) : mode_(mode) {}
  std::shared_ptr<CustomCompressor> make(const CustomCompressionSetupRequest& request,
                                         const CustomCompressionSetupResponse& response) override {
    // Records both names, so the test can see that the client handed over its own request together
    // with the server's response.
    seen = request.get_compressorName() + "/" + response.get_compressorName();
    if (mode_ == Mode::THROW) throw std::runtime_error("no room");
    if (mode_ == Mode::NONE) return nullptr;
    return std::make_shared<MarkingCompressor>();
  }
  std::string seen;

 private:
  Mode mode_;
};

// The caller owns the returned client and has to destroy it before the loop and the peer go out of
// scope.
RivetClient* clientAskingFor(drosk::IoLoop& loop, testing::ScriptedPeer& peer, const std::string& compressor) {
  RequestSetupMetadata md;
  CompressionSetupRequest request;
  CustomCompressionSetupRequest custom;
  custom.compressorName_ref() = compressor;
  request.set_custom(std::move(custom));
  md.compressionSetupRequest_ref() = std::move(request);
  return new RivetClient(loop, RivetClient::TransportPtr(peer.makeClientSocket(loop)), std::move(md));
}

TEST(RivetClientTest, CustomCompressionIsMadeByTheRegisteredFactory) {
  struct Case {
    TestFactory::Mode mode;
    int type;  // -1: the connection stays open
    std::string closeText;
  };
  const std::vector<Case> cases = {
      {TestFactory::Mode::MAKE, -1, ""},
      {TestFactory::Mode::THROW, RpcTransportError::INVALID_SETUP,
       "Failed to make custom compressor on client due to: no room"},
      {TestFactory::Mode::NONE, RpcTransportError::INVALID_SETUP, "Failed to make custom compressor on client."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.closeText);
    auto factory = std::make_shared<TestFactory>(c.mode);
    CustomCompressorRegistry::registerFactory("zap", factory);
    drosk::IoLoop loop;
    testing::ScriptedPeer peer;
    // Asks under a name different from the one the factory is registered under. The factory is
    // found all the same, so it is the name in the server's response that selects it.
    RivetClient* client = clientAskingFor(loop, peer, "zap-request");
    auto o = std::make_shared<Outcome>();
    client->sendRequestResponse(payloadOf("", "a"), 0ms, std::make_unique<RecordingResponse>(o));
    ASSERT_TRUE(testing::runUntil(loop, [&] { return peer.frames().size() >= 2; }));
    peer.send(pushFrame(setupResponseOffering("zap")));
    // The version is set in the failing rows too, so this wait works for all three; the turns
    // after it let a close finish.
    ASSERT_TRUE(testing::runUntil(loop, [&] { return client->serverVersion() != -1; }));
    testing::spin(loop);
    EXPECT_EQ(factory->seen, "zap-request/zap");
    if (c.type < 0) {
      EXPECT_TRUE(client->good());
      ASSERT_NE(client->customCompressor(), nullptr);
      // A client with a custom compressor needs a serializer of its own, since one shared between
      // connections could not know the compressor.
      ASSERT_TRUE(client->hasOwnPayloadSerializer());
      EXPECT_EQ(client->payloadSerializer()->strategyIndex(), 2u);
      // Received data marked CUSTOM goes through the compressor.
      ResponseRpcMetadata md;
      // The metadata of a response says how its data was packed. CUSTOM sends it to the compressor
      // negotiated above, whose "u:" mark then shows on the text.
      md.compression_ref() = CompressionAlgorithm::CUSTOM;
      auto unpacked = client->unpackPayload<FirstResponsePayload>(
          Payload::makeFromMetadataAndData(drosk::IoChunk::copyBuffer(tarn::testing::encodeRecord<CompactWireWriter>(md)),
                                           drosk::IoChunk::copyBuffer("body")),
          false);
      ASSERT_TRUE(unpacked.hasValue());
      EXPECT_EQ(unpacked->payload->to<std::string>(), "u:body");
    } else {
      ASSERT_TRUE(testing::runUntil(loop, [&] { return o->done; }));
      EXPECT_EQ(o->errorType, c.type);
      EXPECT_EQ(o->error, c.closeText);
      // After a failure no compressor may be left behind, or later data could be handed to it.
      EXPECT_EQ(client->customCompressor(), nullptr);
    }
    client->destroy();
  }

  // A connection that asked for no custom compression cannot take one.
  CustomCompressorRegistry::registerFactory("zap", std::make_shared<TestFactory>(TestFactory::Mode::MAKE));
  // The fixture's setup metadata contains no compression request, though a factory named "zap" is
  // registered. The lookup therefore succeeds, and the close comes from the absent request, with a
  // text different from that for an unknown compressor.
  ClientFixture f;
  auto a = f.request("a");
  f.waitFrames(2);
  f.peer.send(pushFrame(setupResponseOffering("zap")));
  ASSERT_TRUE(f.waitDone({a}));
  EXPECT_EQ(a->errorType, RpcTransportError::INTERNAL_ERROR);
  EXPECT_EQ(a->error,
            "Trying to setup custom compression on client without a valid request. Maybe it has already been moved "
            "out? Did we somehow invoke handleSetupResponseCustomCompression more than once?");
  // The registry is process-wide; this takes the place of the test's factory so that it does not
  // stay in use afterwards.
  CustomCompressorRegistry::registerFactory("zap", nullptr);
}

}  // namespace
}  // namespace tarn::rivet
