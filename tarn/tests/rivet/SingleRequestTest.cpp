// The single-request callbacks over a connection to a scripted peer: what
// the caller's RequestClientCallback receives for each kind of response.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "../RecordTestUtil.h"
#include "RivetTestUtil.h"
#include "ScriptedPeer.h"
#include "support/RivetFrames.h"
#include "drosk/io/async/IoLoop.h"
#include "tarn/Flags.h"
#include "tarn/PluggableFunctions.h"
#include "tarn/RpcAppError.h"
#include "tarn/protocol/CompactProtocol.h"
#include "tarn/rivet/client/SingleRequestCallbacks.h"

namespace tarn::rivet {
namespace {

using testing::frame;
using testing::withMetadata;

using namespace std::chrono_literals;
using testing::bytes;
using transport::RpcTransportError;

// Each test sends a request through the single-request functions, lets the scripted peer answer
// with hand-made frames and checks what the caller's callback was told. Fixture owns the loop, the
// peer and the client; Recorder copies the outcome into a Seen, which outlives it. The usual order
// is call(), then answer(), which waits for the client's frames before replying and then for the
// callback. Every Fixture starts a fresh connection, so the first request on it can be answered on
// stream 1. Error codes are put into frames big-endian: 0x202 becomes 00 00 02 02.
std::string u32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
// kReplyWithMetadata is kReply with the bit 0x0100 added. It goes with bodies built by
// withMetadata; a plain kReply body is data alone.
constexpr std::uint16_t kReply = 0x2860, kReplyWithMetadata = 0x2960, kError = 0x2C00;

// The defaults mean "not reported": messageType stays 0 unless onResponse ran, and errorType stays
// -1 unless the error was an RpcTransportError. A test can so tell a failure from an error
// delivered as a response.
struct Seen {
  bool done = false;
  std::string error;
  int errorType = -1;
  std::uint16_t protocolId = 0;
  std::int32_t messageType = 0;
  std::string data;
  bool hasBuffer = false;
  std::uint32_t clientType = 0;
  HeaderMap headers;
  std::size_t fds = 0;
};

// Lives on the heap and deletes itself in whichever of the two calls ends the request, so it must
// be made with new and must not be called again. The Seen it refers to has to outlive the request.
class Recorder : public RequestClientCallback {
 public:
  explicit Recorder(Seen& s) : seen_(s) {}
  void onResponse(ClientReplyState&& state) noexcept override {
    seen_.done = true;
    seen_.protocolId = state.protocolId();
    seen_.messageType = state.messageType();
    seen_.hasBuffer = state.hasResponseBuffer();
    // A response may come without a buffer or a header; the matching fields then keep their
    // defaults.
    if (state.buffer()) seen_.data = state.buffer()->to<std::string>();
    if (state.header()) {
      seen_.clientType = state.header()->getClientType();
      seen_.headers = state.header()->getHeaders();
      seen_.fds = state.header()->fds().size();
    }
    delete this;
  }
  void onResponseError(drosk::exception_holder ew) noexcept override {
    seen_.done = true;
    // Relies on the held exception deriving from std::exception; the pointer is used without a
    // check.
    seen_.error = ew.get_exception<std::exception>()->what();
    if (auto* t = ew.get_exception<RpcTransportError>()) seen_.errorType = t->getType();
    delete this;
  }

 private:
  Seen& seen_;
};

struct Fixture {
  drosk::IoLoop loop;
  testing::ScriptedPeer peer;
  RivetClient* client;
  explicit Fixture(bool fdSocket = false) {
    // The two arms have unrelated pointer types, so one is cast to the base class to give the
    // conditional a common type.
    drosk::IoTransport* socket = fdSocket ? static_cast<drosk::IoTransport*>(peer.makeClientFdSocket(loop))
                                          : peer.makeClientSocket(loop);
    client = new RivetClient(loop, RivetClient::TransportPtr(socket), drosk::IoChunk::copyBuffer(bytes("15 02 00")),
                             false);
  }
  // Runs before the members are destroyed, so the client is told to go while its loop and the peer
  // still exist.
  ~Fixture() { client->destroy(); }

  // Starts a request and returns without driving the loop; the outcome reaches `seen` later, from
  // answer() or runUntil(). The method name has to be set, because a request without one throws,
  // as ADroppedCallbackReportsDetachedOnce checks.
  void call(Seen& seen, std::chrono::milliseconds timeout = 0ms) {
    RequestRpcMetadata md;
    md.protocol_ref() = ProtocolId::COMPACT;
    md.name_ref() = "heartbeat";
    // The argument is one zero byte. Its length is given explicitly, since a string made from the
    // literal alone would be empty.
    sendSingleRequestSingleResponse(*client, md, timeout, 1,
                                    Payload::makeFromData(drosk::IoChunk::copyBuffer(std::string("\0", 1))),
                                    RequestClientCallback::Ptr(new Recorder(seen)));
  }
  // Waits for two frames, the setup and the request, so that the reply cannot come before the
  // request it answers. frames() parses everything received so far, so the count is cumulative. A
  // failing ASSERT leaves only this function; the caller goes on to its own checks, with seen.done
  // possibly still false.
  void answer(const std::string& f, Seen& seen) {
    ASSERT_TRUE(testing::runUntil(loop, [&] { return peer.frames().size() >= 2; }));
    peer.send(f);
    ASSERT_TRUE(testing::runUntil(loop, [&] { return seen.done; }));
  }
};

// Wraps one kind of exception in response metadata with a fixed name and text. The tests look for
// these two strings again in the headers or the serialized error.
ResponseRpcMetadata exceptionMetadata(PayloadExceptionMetadata kind) {
  PayloadExceptionMetadataBase base;
  base.name_utf8_ref() = "MyError";
  base.what_utf8_ref() = "it broke";
  base.metadata_ref() = std::move(kind);
  PayloadMetadata pm;
  pm.set_exceptionMetadata(std::move(base));
  ResponseRpcMetadata md;
  md.payloadMetadata_ref() = std::move(pm);
  return md;
}

// The marker keeps a missing header apart from one that is present but empty.
std::string header(const Seen& s, const std::string& key) {
  auto it = s.headers.find(key);
  return it == s.headers.end() ? "<none>" : it->second;
}

// The peer sends nothing here, so the first completion can come only from the write. It arrives as
// a response without a buffer, not as an error.
TEST(RivetSingleRequestTest, FireAndForgetIsDoneWhenWritten) {
  Fixture f;
  Seen written;
  sendSingleRequestNoResponse(*f.client, Payload::makeFromData(drosk::IoChunk::copyBuffer(std::string("x"))),
                              RequestClientCallback::Ptr(new Recorder(written)));
  ASSERT_TRUE(testing::runUntil(f.loop, [&] { return written.done; }));
  EXPECT_EQ(written.error, "");
  EXPECT_EQ(written.protocolId, 0xFFFF);
  EXPECT_EQ(written.messageType, 1);
  EXPECT_FALSE(written.hasBuffer);
  f.client->detachIoLoop();
  Seen refused;
  sendSingleRequestNoResponse(*f.client, Payload(), RequestClientCallback::Ptr(new Recorder(refused)));
  // No loop turn has passed since the call: a detached client refuses inside the send itself.
  EXPECT_TRUE(refused.done);
  EXPECT_EQ(refused.error, "Cannot send requests on a detached client");
  // Attached again so that the Fixture destroys the client on its loop.
  f.client->attachIoLoop(f.loop);
}

// Three replies on three connections. Plain data and a declared exception both arrive as kind 2
// with the data untouched, while an undeclared exception becomes kind 3 and its frame data is
// replaced.
TEST(RivetSingleRequestTest, RepliesAndExceptionsByTheirMetadata) {
  {
    Fixture f;
    Seen seen;
    f.call(seen);
    f.answer(frame(1, kReply, "result"), seen);
    EXPECT_EQ(seen.error, "");
    EXPECT_EQ(seen.messageType, 2);
    EXPECT_EQ(seen.protocolId, 2);
    EXPECT_EQ(seen.data, "result");  // no envelope
    EXPECT_EQ(seen.clientType, 6u);
  }
  {
    // A declared exception is a reply with its name and text as headers.
    Fixture f;
    Seen seen;
    f.call(seen);
    PayloadExceptionMetadata declared;
    declared.set_declaredException(PayloadDeclaredExceptionMetadata());
    auto md = tarn::testing::encodeRecord<CompactWireWriter>(exceptionMetadata(declared));
    // The body is passed on as it came; only the metadata makes this an exception.
    f.answer(frame(1, kReplyWithMetadata, withMetadata(md, "declared-struct")), seen);
    EXPECT_EQ(seen.messageType, 2);
    EXPECT_EQ(seen.data, "declared-struct");
    EXPECT_EQ(header(seen, "uex"), "MyError");
    EXPECT_EQ(header(seen, "uexw"), "it broke");
  }
  {
    // Any other exception: a serialized application error, kind 3.
    Fixture f;
    Seen seen;
    f.call(seen);
    PayloadExceptionMetadata unknown;
    unknown.set_appUnknownException(PayloadAppUnknownExceptionMetadata());
    auto md = tarn::testing::encodeRecord<CompactWireWriter>(exceptionMetadata(unknown));
    f.answer(frame(1, kReplyWithMetadata, withMetadata(md, "ignored")), seen);
    EXPECT_EQ(seen.messageType, 3);
    // The error text comes from the metadata. The frame's own data, "ignored", is not what the
    // caller is given.
    EXPECT_NE(seen.data.find("it broke"), std::string::npos);
    EXPECT_EQ(header(seen, "uex"), "MyError");
  }
}

// The same kind of request ends in four ways, and two channels of reporting must be kept apart: an
// overload is still a response with an empty error, while the other three go through
// onResponseError.
TEST(RivetSingleRequestTest, ErrorFramesFailuresAndTimeouts) {
  {
    // REJECTED with an overload code: a response, kind 3, "ex" 1.
    Fixture f;
    Seen seen;
    f.call(seen);
    ResponseRpcError error;
    error.what_utf8_ref() = "busy";
    error.code_ref() = ResponseRpcErrorCode::OVERLOAD;
    // An error frame's body is the four-byte code followed by a Compact record with the text and
    // the finer code.
    f.answer(frame(1, kError, u32(0x202) + tarn::testing::encodeRecord<CompactWireWriter>(error)), seen);
    EXPECT_EQ(seen.error, "");
    EXPECT_EQ(seen.messageType, 3);
    EXPECT_EQ(header(seen, "ex"), "1");
    EXPECT_NE(seen.data.find("busy"), std::string::npos);
  }
  {
    // An error code that is no answer to a request fails it.
    Fixture f;
    Seen seen;
    f.call(seen);
    // The code differs from the case above only in its last byte, 01 for 02, and no record follows
    // it.
    f.answer(frame(1, kError, u32(0x201) + "x"), seen);
    EXPECT_NE(seen.error, "");
    // Still the default, so onResponse was not called.
    EXPECT_EQ(seen.messageType, 0);
  }
  {
    // Metadata that does not decode fails the request.
    Fixture f;
    Seen seen;
    f.call(seen);
    // A single 00 is already a whole empty struct. Two of them leave one byte of the announced
    // metadata unread, 1 of 2, and that is the mismatch.
    f.answer(frame(1, kReplyWithMetadata, withMetadata(bytes("00 00"), "d")), seen);
    EXPECT_EQ(seen.error, "metadata size mismatch");
  }
  {
    Fixture f;
    Seen seen;
    // The peer stays silent, so only the 30 ms timer can end this request, well inside runUntil's
    // three seconds.
    f.call(seen, 30ms);
    ASSERT_TRUE(testing::runUntil(f.loop, [&] { return seen.done; }));
    EXPECT_EQ(seen.errorType, RpcTransportError::TIMED_OUT);
  }
}

// A reply's announced descriptors come off the socket into its header;
// another count or sequence number, or a socket that carries none, fails
// the request.
TEST(RivetSingleRequestTest, AnnouncedDescriptorsMustBeTheOnesReceived) {
  // One row per reply: what the metadata announces, how many descriptors travel with the bytes,
  // and the result. An empty optional leaves its field unset, and an empty error means the reply
  // is delivered. In the expected texts an unset sequence number shows as -1, and a count of -1
  // shows as 18446744073709551615 because it is converted to an unsigned 64-bit number.
  struct Case {
    bool fdSocket;
    std::optional<std::int32_t> numFds;
    std::optional<std::int64_t> seqNum;
    std::size_t fdsSent;
    const char* error;
    std::size_t fdsDelivered;
  } cases[] = {
      {true, 1, 0, 1, "", 1},
      {true, 2, 0, 2, "", 2},
      {true, std::nullopt, std::nullopt, 0, "", 0},  // announced as none
      {true, 2, 0, 1, "`popReceivedFdsFromSocket` got 1 FDs with seq num 0, but expected 2 / 0", 0},
      {true, 1, 5, 1, "`popReceivedFdsFromSocket` got 1 FDs with seq num 0, but expected 1 / 5", 0},
      {true, 1, std::nullopt, 1, "`popReceivedFdsFromSocket` got 1 FDs with seq num 0, but expected 1 / -1", 0},
      {true, -1, 0, 1, "`popReceivedFdsFromSocket` got 1 FDs with seq num 0, but expected 18446744073709551615 / 0",
       0},
      {false, 1, 0, 0, "`populatePayloadReceivedFds` called when the underlying socket was not a `IoFdSocket`", 0},
  };
  for (const auto& c : cases) {
    Fixture f(c.fdSocket);
    Seen seen;
    f.call(seen);
    ASSERT_TRUE(testing::runUntil(f.loop, [&] { return f.peer.frames().size() >= 2; }));
    ResponseRpcMetadata md;
    // The record is made present even when both of its fields stay unset; the third row depends on
    // that.
    FdMetadata& announced = md.fdMetadata_ref().emplace();
    if (c.numFds) announced.numFds_ref() = *c.numFds;
    if (c.seqNum) announced.fdSeqNum_ref() = *c.seqNum;
    const std::string reply =
        frame(1, kReplyWithMetadata, withMetadata(tarn::testing::encodeRecord<CompactWireWriter>(md), "r"));
    std::vector<int> fds;
    // Only the number of descriptors is checked, so any file that opens will do.
    for (std::size_t i = 0; i < c.fdsSent; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (fds.empty()) f.peer.send(reply);
    else f.peer.sendWithFds(reply, fds);
    // Descriptors sent over a Unix socket are duplicated for the receiver, so closing the test's
    // own copies does not affect those in flight.
    for (int fd : fds) ::close(fd);
    ASSERT_TRUE(testing::runUntil(f.loop, [&] { return seen.done; }));
    // The socket's refusal, as an INVALID error.
    EXPECT_EQ(seen.error, *c.error ? "RivetException: INVALID (" + std::string(c.error) + ")" : "") << c.fdsSent;
    // On failure the count is 0 even where descriptors did arrive: the caller gets an error and no
    // header.
    EXPECT_EQ(seen.fds, c.fdsDelivered);
    if (!*c.error) {
      EXPECT_EQ(seen.data, "r");
    }
  }
}

// A callback destroyed without an answer must still tell the caller, or the request would never
// end. The inner scopes destroy each one at once, with no frame exchanged. A second report would
// reach a Recorder that has already deleted itself.
TEST(RivetSingleRequestTest, ADroppedCallbackReportsDetachedOnce) {
  Fixture f;
  Seen seen;
  {
    SingleRequestSingleResponseCallback cb(RequestClientCallback::Ptr(new Recorder(seen)), 2, "m", 0, Payload(),
                                           *f.client);
  }
  EXPECT_EQ(seen.error, "Request callback detached");
  Seen fnf;
  { SingleRequestNoResponseCallback cb(RequestClientCallback::Ptr(new Recorder(fnf))); }
  EXPECT_EQ(fnf.error, "Request callback detached");
  RequestRpcMetadata noName;
  noName.protocol_ref() = ProtocolId::COMPACT;
  Seen unused;
  // The missing method name is found while the request is being prepared, so the exception reaches
  // the caller directly and not through the callback.
  EXPECT_THROW(sendSingleRequestSingleResponse(*f.client, noName, 0ms, 0, Payload(),
                                               RequestClientCallback::Ptr(new Recorder(unused))),
               bad_optional_field_access);
}


// The framework-metadata hooks, replaced here by recorders (nothing else in
// this process calls them: they run only with the propagation flag on).
struct HookCalls {
  // Static because the hooks are plain functions with no argument through which a test could pass
  // its own state.
  static inline int header = 0, framework = 0;
  static inline bool headerTakesIt = false;
  static inline std::string lastFramework;
};
// Says "taken" only when the test asks for it and the "fw" header is really there, so a hook
// called with the wrong headers would show up as an extra framework call.
bool recordHeaderHook(HeaderMap& headers) {
  ++HookCalls::header;
  return HookCalls::headerTakesIt && headers.count("fw");
}
void recordFrameworkHook(std::unique_ptr<drosk::IoChunk>&& framework) {
  ++HookCalls::framework;
  HookCalls::lastFramework = framework ? framework->to<std::string>() : "";
}

TEST(RivetSingleRequestTest, FrameworkMetadataHooksRunOnlyWithPropagationOn) {
  ASSERT_TRUE(tarn::detail::ingestFrameworkMetadataOnResponseHeader.replace(&recordHeaderHook));
  ASSERT_TRUE(tarn::detail::ingestFrameworkMetadataOnResponse.replace(&recordFrameworkHook));
  ResponseRpcMetadata md;
  md.otherMetadata_ref() = HeaderMap{{"fw", "1"}};
  md.frameworkMetadata_ref() = drosk::IoChunk::copyBuffer(std::string("FM"));
  // Built once for all cases: each case opens a new connection, on which the request has stream 1
  // again.
  const std::string reply = frame(1, kReplyWithMetadata,
                                  withMetadata(tarn::testing::encodeRecord<CompactWireWriter>(md), "r"));
  auto& flag = TARN_FLAG_WRAPPER__rivet_client_enable_bidirectional_propagation();
  // With the flag off neither hook runs. With it on the header hook runs first, and the framework
  // hook only if the header hook did not take the metadata: {true, true} gives 1 and 0 calls.
  struct Case {
    bool flagOn, headerTakesIt;
    int headerCalls, frameworkCalls;
  } cases[] = {{false, false, 0, 0}, {true, false, 1, 1}, {true, true, 1, 0}};
  for (const auto& c : cases) {
    // The counters are shared by the whole process and would otherwise add up over the cases.
    HookCalls::header = HookCalls::framework = 0;
    HookCalls::headerTakesIt = c.headerTakesIt;
    HookCalls::lastFramework.clear();
    if (c.flagOn) flag.setOverride(true);
    else flag.clearOverride();
    Fixture f;
    Seen seen;
    f.call(seen);
    f.answer(reply, seen);
    EXPECT_EQ(seen.error, "");
    EXPECT_EQ(HookCalls::header, c.headerCalls) << c.flagOn << c.headerTakesIt;
    EXPECT_EQ(HookCalls::framework, c.frameworkCalls) << c.flagOn << c.headerTakesIt;
    if (c.frameworkCalls) {
      EXPECT_EQ(HookCalls::lastFramework, "FM");
    }
    // The headers still reach the caller.
    EXPECT_EQ(header(seen, "fw"), "1");
  }
  // The override is process-wide, so it is dropped before other tests run.
  flag.clearOverride();
}

}  // namespace
}  // namespace tarn::rivet
