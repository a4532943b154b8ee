// The client against the Node.js stand-in of the device service over
// loopback TCP. The setup and request metadata are Compact bytes written out
// by hand here (minVersion 8 and maxVersion 10; protocol Compact, the method
// name, kind single request).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "RivetTestUtil.h"
#include "ScriptedPeer.h"
#include "drosk/SocketAddress.h"
#include "drosk/fibers/FiberScheduler.h"
#include "drosk/io/async/IoLoop.h"
#include "drosk/io/async/IoSocket.h"
#include "tarn/Flags.h"
#include "tarn/PluggableFunctions.h"
#include "tarn/rivet/client/RivetClient.h"
#include "tarn/rivet/client/RivetClientChannel.h"
#include "tarn/rivet/client/RivetStreamCallbacks.h"
#include "tarn/rivet/payload/PayloadSerializer.h"
#include "tarn/rivet/payload/PayloadUnpack.h"

// Each test starts a Node.js process, connects a client or a channel to it over loopback and
// checks what comes back from a real peer. Standin owns the process; its scenario text selects
// faults, echoes, streams and sinks, and the port it prints is where the test connects. The first
// tests use RivetClient directly, the later ones go through RivetClientChannel. Callbacks write
// into plain structs that the test polls with runUntil, so nothing happens unless the test drives
// the loop. Requests have shorter timeouts than the polls around them, so a lost reply normally
// shows as an error text.
extern char** environ;

namespace tarn::rivet {
namespace {

using namespace std::chrono_literals;
using testing::bytes;

// The stand-in, started on a free port (with a scenario when one is given,
// as JSON text); stopped with SIGTERM.
struct Standin {
  pid_t pid = -1;
  // Stays 0 when any step of the start fails. The constructor reports nothing else, which is why
  // each test first asserts that the port is positive.
  int port = 0;
  std::string scenarioFile;

  explicit Standin(const std::string& scenario = "") {
    if (!scenario.empty()) {
      char name[] = "/tmp/rivet-scenario-XXXXXX";
      const int fd = ::mkstemp(name);
      if (fd < 0) return;
      const bool ok = ::write(fd, scenario.data(), scenario.size()) == ssize_t(scenario.size());
      ::close(fd);
      if (!ok) return;
      scenarioFile = name;
    }
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's output goes into the pipe, its error output is discarded, and the read end is
    // closed in the child because only the parent reads.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Port 0 asks for a free port. Without a scenario the nullptr in the middle already ends the
    // argument list, so the entry after it is not seen.
    const char* argv[] = {QLIX_NODE_PATH, QLIX_STANDIN_JS, "--port", "0",
                          scenarioFile.empty() ? nullptr : "--scenario", scenarioFile.c_str(), nullptr};
    const int rc = posix_spawn(&pid, QLIX_NODE_PATH, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      // posix_spawn need not leave a usable value in pid on failure, and the destructor goes by
      // it.
      pid = -1;
      ::close(out[0]);
      return;
    }
    // The first line of output is the port, read byte by byte up to the newline. The parent has
    // closed its own write end, so a child that exits early gives end of file here and not an
    // endless wait. The line stays empty in that case and the port stays 0.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    port = line.empty() ? 0 : std::stoi(line);
  }
  ~Standin() {
    // The guard matters: kill() with pid -1 would signal every process this user may signal.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status;
      ::waitpid(pid, &status, 0);
    }
    // Removed only after the process has been waited for, so it cannot still be reading the file.
    if (!scenarioFile.empty()) std::remove(scenarioFile.c_str());
  }
};

struct Reply {
  bool done = false;
  std::string data;
  std::size_t metadataSize = 0;
  std::string error;
};

// Shares the Reply with the test, so it does not matter which of them lets go first. A failed
// request sets `done` as well, with the text in `error`, so waits on `done` end either way.
class ReplyCallback : public RivetClient::RequestResponseCallback {
 public:
  explicit ReplyCallback(std::shared_ptr<Reply> r) : r_(std::move(r)) {}
  void onWriteSuccess() noexcept override {}
  void onResponsePayload(drosk::IoTransport*, drosk::Try<Payload>&& p) noexcept override {
    r_->done = true;
    if (p.hasException()) {
      r_->error = p.exception().get_exception<std::exception>()->what();
      return;
    }
    r_->metadataSize = p->metadataSize();
    // The buffer holds the metadata followed by the data, and metadataSize() is where the data
    // starts: with 5 bytes of metadata in a 6-byte buffer, the data is the last byte.
    const std::string all = p->buffer().to<std::string>();
    r_->data = all.substr(p->metadataSize());
  }

 private:
  std::shared_ptr<Reply> r_;
};

// The name's length is written as a single byte, which holds only for names up to 127 characters,
// as longer ones need a second length byte. "heartbeat" gives 09 and "noSuchMethod" gives 0C.
std::string requestMetadata(const std::string& method) {
  return bytes("15 04 18") + char(method.size()) + method + bytes("15 00 00");
}

TEST(RivetStandinTest, HeartbeatRoundTripsAndAnUnknownMethodIsRefused) {
  Standin standin;
  ASSERT_GT(standin.port, 0);
  drosk::IoLoop loop;
  drosk::SocketAddress address;
  address.setFromIpPort("127.0.0.1", std::uint16_t(standin.port));
  auto socket = drosk::IoSocket::newSocket(&loop, address, 2000);
  // Made with new and ended with destroy(), which every path to the end of the test has to reach.
  auto* client = new RivetClient(loop, RivetClient::TransportPtr(socket.release()),
                                 drosk::IoChunk::copyBuffer(bytes("35 10 15 14 00")), false);
  // Returns at once with an empty Reply that the callback fills in later. The request's five
  // seconds are shorter than the ten of the polls below, so a missing reply is seen as an error
  // text.
  auto send = [&](const std::string& method) {
    auto r = std::make_shared<Reply>();
    client->sendRequestResponse(Payload::makeFromMetadataAndData(drosk::IoChunk::copyBuffer(requestMetadata(method)),
                                                                 drosk::IoChunk::copyBuffer(bytes("00"))),
                                5000ms, std::make_unique<ReplyCallback>(r));
    return r;
  };
  auto first = send("heartbeat");
  ASSERT_TRUE(testing::runUntil(loop, [&] { return first->done; }, 10s));
  EXPECT_EQ(first->error, "");
  EXPECT_GT(first->metadataSize, 0u);
  EXPECT_EQ(testing::hex(first->data), "00");  // the empty result struct

  // Both requests are under way at the same time, so each reply has to find its own callback.
  auto second = send("heartbeat");
  auto unknown = send("noSuchMethod");
  ASSERT_TRUE(testing::runUntil(loop, [&] { return second->done && unknown->done; }, 10s));
  EXPECT_EQ(testing::hex(second->data), "00");
  // Searching backwards from position 0 finds the text only at the very start, so this tests the
  // prefix. The rest of the message is the server's own.
  EXPECT_EQ(unknown->error.rfind("RivetException: REJECTED (", 0), 0u) << unknown->error;
  // Refusing one method ends that request and leaves the connection usable.
  EXPECT_TRUE(client->good());
  client->destroy();
}

TEST(RivetStandinTest, RecordsRoundTripWithTheStandin) {
  Standin standin;
  ASSERT_GT(standin.port, 0);
  drosk::IoLoop loop;
  drosk::SocketAddress address;
  address.setFromIpPort("127.0.0.1", std::uint16_t(standin.port));
  RequestSetupMetadata setup;
  setup.minVersion_ref() = 8;
  setup.maxVersion_ref() = 10;
  ClientMetadata client;
  client.agent_ref() = "tests";
  setup.clientMetadata_ref() = std::move(client);
  auto* conn = new RivetClient(loop, RivetClient::TransportPtr(drosk::IoSocket::newSocket(&loop, address, 2000).release()),
                               std::move(setup));
  RequestRpcMetadata md;
  md.protocol_ref() = ProtocolId::COMPACT;
  md.name_ref() = "heartbeat";
  md.kind_ref() = RpcKind::SINGLE_REQUEST_SINGLE_RESPONSE;
  drosk::Try<Payload> raw;
  // Writes through pointers to locals of the test, so the connection must be finished with the
  // callback before the test returns.
  struct Keep : RivetClient::RequestResponseCallback {
    drosk::Try<Payload>* out;
    bool* done;
    void onWriteSuccess() noexcept override {}
    void onResponsePayload(drosk::IoTransport*, drosk::Try<Payload>&& p) noexcept override {
      *out = std::move(p);
      *done = true;
    }
  };
  bool done = false;
  auto cb = std::make_unique<Keep>();
  cb->out = &raw;
  cb->done = &done;
  conn->sendRequestResponse(Payload::makeFromMetadataAndData(packCompact(md), drosk::IoChunk::copyBuffer(bytes("00"))),
                            5000ms, std::move(cb));
  // The reply and the server's version are separate events, so the wait covers both. The version
  // reads -1 until the server has announced one.
  ASSERT_TRUE(testing::runUntil(loop, [&] { return done && conn->serverVersion() != -1; }, 10s));
  ASSERT_TRUE(raw.hasValue());
  // The reply metadata says it is a reply; the data is the empty result.
  auto unpacked = unpackPayload<ResponseRpcMetadata>(std::move(*raw), false);
  // Unpacking took the payload out of `raw`, which must not be read after this point.
  EXPECT_EQ(testing::hex(unpacked.data->to<std::string>()), "00");
  EXPECT_NE(unpacked.metadata.get_payloadMetadata(), nullptr);
  // The highest version offered in the setup above, where the range was 8 to 10.
  EXPECT_EQ(conn->serverVersion(), 10);
  conn->destroy();
}

// A connection to the stand-in with the setup metadata record.
RivetClient* connect(drosk::IoLoop& loop, int port) {
  // The caller owns the returned client and ends it with destroy(). The loop has to outlive it.
  drosk::SocketAddress address;
  address.setFromIpPort("127.0.0.1", std::uint16_t(port));
  RequestSetupMetadata setup;
  setup.minVersion_ref() = 8;
  setup.maxVersion_ref() = 10;
  return new RivetClient(loop, RivetClient::TransportPtr(drosk::IoSocket::newSocket(&loop, address, 2000).release()),
                         std::move(setup));
}

// Metadata packed from the record, with one 00 byte, an empty struct, as the arguments. The kind
// has to match the send function used: streaming for sendRequestStream, SINK for sendRequestSink.
Payload callPayload(const std::string& method, RpcKind kind) {
  RequestRpcMetadata md;
  md.protocol_ref() = ProtocolId::COMPACT;
  md.name_ref() = method;
  md.kind_ref() = kind;
  return Payload::makeFromMetadataAndData(packCompact(md), drosk::IoChunk::copyBuffer(bytes("00")));
}

// `complete` and `error` are two separate ends of a stream, so waits have to look at both or a
// failure would run into the time limit.
struct StreamSeen {
  bool first = false;
  std::vector<std::string> items;
  bool complete = false;
  std::string error;
};

// Keeps the server side's callback while the stream is open, so the test can grant credits or
// cancel. The connection holds this object by address, so it has to stay alive until the stream
// has ended or been cancelled.
class CollectingStream : public TransportStreamClientCallback {
 public:
  explicit CollectingStream(StreamSeen& seen) : seen_(seen) {}
  StreamServerCallback* server = nullptr;
  bool onFirstResponse(FirstResponsePayload&&, drosk::IoLoop*, StreamServerCallback* s) override {
    server = s;
    seen_.first = true;
    return true;
  }
  void onFirstResponseError(drosk::exception_holder ew) override { seen_.error = ew.what(); }
  bool onStreamNext(StreamPayload&& p) override {
    // An item without a payload is stored as an empty string, so the number of items still equals
    // the number delivered.
    seen_.items.push_back(p.payload ? p.payload->to<std::string>() : "");
    return true;
  }
  // The server callback is gone once the stream has ended.
  void onStreamError(drosk::exception_holder ew) override {
    seen_.error = ew.what();
    server = nullptr;
  }
  void onStreamComplete() override {
    seen_.complete = true;
    server = nullptr;
  }
  // The server callback can be replaced during a stream. Without this, later credits would go to
  // the old object.
  void resetServerCallback(StreamServerCallback& s) override { server = &s; }

 private:
  StreamSeen& seen_;
};

// Five items are ready but only two credits are given at first. The stream must stop at two, then
// deliver the rest and complete after three more.
TEST(RivetStandinTest, AStreamDeliversItemsWithinTheCredits) {
  Standin standin(R"({"streams": {"subscribeToTrace": {"itemsHex": ["a1", "a2", "a3", "a4", "a5"]}}})");
  ASSERT_GT(standin.port, 0);
  drosk::IoLoop loop;
  auto* conn = connect(loop, standin.port);
  StreamSeen seen;
  CollectingStream stream(seen);
  conn->sendRequestStream(callPayload("subscribeToTrace", RpcKind::SINGLE_REQUEST_STREAMING_RESPONSE), 5000ms, 0ms, 2,
                          &stream);
  ASSERT_TRUE(testing::runUntil(loop, [&] { return seen.items.size() >= 2 || !seen.error.empty(); }, 10s));
  ASSERT_EQ(seen.error, "");
  EXPECT_TRUE(seen.first);
  // No more than the two credits.
  testing::runUntil(loop, [] { return false; }, 200ms);
  // The loop has been driven for another 200 ms by now, so a third item sent without credit would
  // have had time to arrive.
  EXPECT_EQ(seen.items.size(), 2u);
  EXPECT_FALSE(seen.complete);
  // Two and three make five, exactly the number of items, so the completion has to come without a
  // credit of its own.
  stream.server->onStreamRequestN(3);
  ASSERT_TRUE(testing::runUntil(loop, [&] { return seen.complete || !seen.error.empty(); }, 10s));
  ASSERT_EQ(seen.items.size(), 5u);
  // Each trace item is a Compact struct holding the item's bytes.
  for (std::size_t i = 0; i < seen.items.size(); ++i) {
    // The byte is searched for because the item is wrapped in a struct: item 0 must contain A1,
    // item 4 must contain A5.
    EXPECT_NE(seen.items[i].find(char(0xA1 + i)), std::string::npos) << i;
  }
  // A completed stream leaves no entry behind in the connection.
  EXPECT_EQ(conn->streamCount(), 0u);
  EXPECT_TRUE(conn->good());
  conn->destroy();
}

// Sends its items as the server grants credits, then completes.
class UploadingSink : public SinkClientCallback {
 public:
  // Filled by the test before the request is sent; the first grant starts emptying it.
  std::deque<std::string> toSend;
  std::vector<std::int32_t> grants;
  bool first = false;
  bool done = false;
  std::string final;
  std::string error;

  bool onFirstResponse(FirstResponsePayload&&, drosk::IoLoop*, SinkServerCallback* s) override {
    server_ = s;
    first = true;
    return true;
  }
  // Errors set `done` too, so the test's wait ends and the text can be checked.
  void onFirstResponseError(drosk::exception_holder ew) override {
    error = ew.what();
    done = true;
  }
  void onFinalResponse(StreamPayload&& p) override {
    final = p.payload ? p.payload->to<std::string>() : "";
    done = true;
  }
  void onFinalResponseError(drosk::exception_holder ew) override {
    error = ew.what();
    done = true;
  }
  // Sends at most n items and keeps the rest for the next grant. The completion goes out in the
  // same call as the last item, without waiting for a further grant.
  bool onSinkRequestN(std::int32_t n) override {
    grants.push_back(n);
    for (; n > 0 && !toSend.empty(); --n) {
      server_->onSinkNext(StreamPayload(drosk::IoChunk::copyBuffer(toSend.front()), StreamPayloadMetadata()));
      toSend.pop_front();
    }
    // A grant may still arrive when the queue is already empty; the flag keeps the completion from
    // being sent twice.
    if (toSend.empty() && !completed_) {
      completed_ = true;
      server_->onSinkComplete();
    }
    return true;
  }
  void resetServerCallback(SinkServerCallback& s) override { server_ = &s; }

 private:
  SinkServerCallback* server_ = nullptr;
  bool completed_ = false;
};

TEST(RivetStandinTest, ASinkSendsWithinTheGrantsAndGetsTheFinalResponse) {
  Standin standin(R"({"sinks": {"uploadChunks": {"credits": 2}}})");
  ASSERT_GT(standin.port, 0);
  drosk::IoLoop loop;
  auto* conn = connect(loop, standin.port);
  UploadingSink sink;
  sink.toSend = {"one;", "two;", "three;", "four;", "five"};
  conn->sendRequestSink(callPayload("uploadChunks", RpcKind::SINK), 5000ms, &sink, std::nullopt);
  ASSERT_TRUE(testing::runUntil(loop, [&] { return sink.done; }, 10s));
  EXPECT_EQ(sink.error, "");
  EXPECT_TRUE(sink.first);
  EXPECT_EQ(sink.final, "one;two;three;four;five");
  // Five items at two per grant: the first two grants send four items, and the third sends the
  // fifth and completes with one credit left over.
  EXPECT_EQ(sink.grants, (std::vector<std::int32_t>{2, 2, 2}));
  EXPECT_EQ(conn->streamCount(), 0u);
  EXPECT_TRUE(conn->good());
  conn->destroy();
}

// The generated client's road: a call through the channel, enveloped
// replies and a stream with its first response through the processor.
TEST(RivetStandinTest, TheChannelCallsHeartbeatAndOpensAStream) {
  Standin standin(R"({"streams": {"subscribeToTrace": {"itemsHex": ["b1", "b2"]}}})");
  ASSERT_GT(standin.port, 0);
  drosk::IoLoop loop;
  drosk::SocketAddress address;
  address.setFromIpPort("127.0.0.1", std::uint16_t(standin.port));
  auto channel = RivetClientChannel::newChannel(
      RivetClient::TransportPtr(drosk::IoSocket::newSocket(&loop, address, 2000).release()));
  // Points at locals of the test and deletes itself once the call has ended, so it must be created
  // with new. Either outcome sets `done`.
  struct Result : RequestClientCallback {
    bool* done;
    std::string* error;
    std::int32_t* kind;
    void onResponse(ClientReplyState&& state) noexcept override {
      *kind = state.messageType();
      *done = true;
      delete this;
    }
    void onResponseError(drosk::exception_holder ew) noexcept override {
      *error = ew.what();
      *done = true;
      delete this;
    }
  };
  // Static, so the address given to from_static stays valid for as long as the channel may use it.
  static const MethodMetadata::Data heartbeat("heartbeat", FunctionQualifier::Unspecified, "TessarineService",
                                              InteractionMethodPosition::None, "");
  bool done = false;
  std::string error;
  std::int32_t kind = 0;
  auto* result = new Result;
  result->done = &done;
  result->error = &error;
  result->kind = &kind;
  channel->sendRequestResponse(RpcOptions(), MethodMetadata::from_static(&heartbeat),
                               SerializedRequest{drosk::IoChunk::copyBuffer(bytes("00"))}, nullptr,
                               RequestClientCallback::Ptr(result), nullptr);
  ASSERT_TRUE(testing::runUntil(loop, [&] { return done; }, 10s));
  EXPECT_EQ(error, "");
  // Kind 2 is an ordinary reply, as in SingleRequestTest.
  EXPECT_EQ(kind, 2);

  StreamSeen seen;
  CollectingStream stream(seen);
  static const MethodMetadata::Data trace("subscribeToTrace", FunctionQualifier::Unspecified, "TessarineService",
                                          InteractionMethodPosition::None, "");
  RpcOptions options;
  channel->sendRequestStream(options, MethodMetadata::from_static(&trace),
                             SerializedRequest{drosk::IoChunk::copyBuffer(bytes("00"))}, nullptr, &stream, nullptr);
  // Waits for the first response or its error; the items may come later.
  ASSERT_TRUE(testing::runUntil(loop, [&] { return seen.first || !seen.error.empty(); }, 10s));
  ASSERT_EQ(seen.error, "");
  // Credits bring the items and the completion, unless the stream has
  // already ended with the first response.
  if (stream.server) stream.server->onStreamRequestN(5);
  ASSERT_TRUE(testing::runUntil(loop, [&] { return seen.complete || !seen.error.empty(); }, 10s));
  // Five credits were offered for two items: the stream ends when the items do, not when the
  // credits are used up.
  EXPECT_EQ(seen.items.size(), 2u);
  EXPECT_TRUE(channel->good());
}


// ---- the channel's own behaviour against the stand-in ----------------------------

RivetClientChannel::Ptr channelTo(drosk::IoLoop& loop, int port) {
  // Declare the loop before the returned pointer, so that the channel is destroyed first.
  drosk::SocketAddress address;
  address.setFromIpPort("127.0.0.1", std::uint16_t(port));
  return RivetClientChannel::newChannel(
      RivetClient::TransportPtr(drosk::IoSocket::newSocket(&loop, address, 2000).release()));
}

// What a call through the channel ended with.
struct CallOutcome {
  // Set for replies and errors alike. After an error `kind` keeps its 0, so a test should look at
  // `error` first.
  bool done = false;
  std::int32_t kind = 0;
  std::string error;
  HeaderMap headers;
};

// Deletes itself when the call ends; the outcome it refers to must live until then. `sync` is what
// the channel learns through isSync(), and it decides whether a call made on a fiber waits for its
// reply.
class OutcomeCallback : public RequestClientCallback {
 public:
  OutcomeCallback(CallOutcome& out, bool sync) : out_(out), sync_(sync) {}
  void onResponse(ClientReplyState&& state) noexcept override {
    out_.kind = state.messageType();
    if (auto* header = state.header()) out_.headers = header->getHeaders();
    out_.done = true;
    delete this;
  }
  void onResponseError(drosk::exception_holder ew) noexcept override {
    out_.error = ew.what();
    out_.done = true;
    delete this;
  }
  bool isSync() const override { return sync_; }

 private:
  CallOutcome& out_;
  bool sync_;
};

const MethodMetadata::Data kHeartbeat("heartbeat", FunctionQualifier::Unspecified, "TessarineService",
                                      InteractionMethodPosition::None, "");

// Only starts the call, unless it is made synchronously on a fiber, so `out` has to stay in place
// until `done` is set. Without `data` the argument is the empty struct, one 00 byte.
void callHeartbeat(RivetClientChannel& channel, CallOutcome& out, const RpcOptions& options = RpcOptions(),
                   RequestChannel::HeaderPtr header = nullptr, bool sync = false, std::unique_ptr<drosk::IoChunk> data = nullptr) {
  channel.sendRequestResponse(options, MethodMetadata::from_static(&kHeartbeat),
                              SerializedRequest{data ? std::move(data) : drosk::IoChunk::copyBuffer(bytes("00"))},
                              std::move(header), RequestClientCallback::Ptr(new OutcomeCallback(out, sync)), nullptr);
}

std::string headerOf(const CallOutcome& out, const std::string& key) {
  auto it = out.headers.find(key);
  return it == out.headers.end() ? std::string("<none>") : it->second;
}

// This process's host metadata, replaced before any channel is made.
ClientHostMetadata testHostMetadata() {
  // "site" exists only here and "shared" is also set by the caller in one case, so the test can
  // see both that the entries are merged and whose value wins.
  return {std::string("bench-7"), std::map<std::string, std::string>{{"site", "lab"}, {"shared", "host"}}};
}
// Initialised before main() runs, and so before any test can make a channel. The result is kept
// because nothing can be asserted at that point.
const bool kHostMetadataReplaced = tarn::detail::getClientHostMetadata.replace(&testHostMetadata);

// What SETUP offered, as the stand-in saw it: the versions, the agent, the
// host name (always the host's) and the host's entries under the caller's.
TEST(RivetStandinChannelTest, SetupOffersTheVersionsAndTheHostMetadata) {
  ASSERT_TRUE(kHostMetadataReplaced);
  Standin standin(R"({"echoSetup": true})");
  ASSERT_GT(standin.port, 0);
  auto& flag = TARN_FLAG_WRAPPER__rivet_client_max_version();
  // The flag can lower the offered maximum but not raise it: 9 gives "9", while 12 still gives
  // "10". The middle row also supplies the caller's own metadata.
  struct Case {
    std::int64_t maxVersionFlag;
    bool callerMetadata;
    const char *maxVersion, *agent, *shared, *mine;
  } cases[] = {
      {10, false, "10", "RivetClientChannel.cpp", "host", "<none>"},
      {12, true, "10", "caller-agent", "caller", "x"},
      {9, false, "9", "RivetClientChannel.cpp", "host", "<none>"},
  };
  for (const auto& c : cases) {
    // Set before the channel is built, because the channel's setup takes its version from the
    // flag.
    flag.setOverride(c.maxVersionFlag);
    RequestSetupMetadata setup;
    if (c.callerMetadata) {
      ClientMetadata client;
      client.agent_ref() = "caller-agent";
      // Expected not to reach the server: the host's own name, "bench-7", is sent in every case.
      client.hostname_ref() = "elsewhere";
      client.otherMetadata_ref() = HeaderMap{{"shared", "caller"}, {"mine", "x"}};
      setup.clientMetadata_ref() = std::move(client);
      // Below the supported range. The server must still see a minimum of 8.
      setup.minVersion_ref() = 3;
    }
    drosk::IoLoop loop;
    drosk::SocketAddress address;
    address.setFromIpPort("127.0.0.1", std::uint16_t(standin.port));
    // Constructed directly, as newChannel() in these tests is given no setup metadata.
    RivetClientChannel::Ptr channel(new RivetClientChannel(
        loop, RivetClient::TransportPtr(drosk::IoSocket::newSocket(&loop, address, 2000).release()),
        std::move(setup)));
    CallOutcome out;
    callHeartbeat(*channel, out);
    ASSERT_TRUE(testing::runUntil(loop, [&] { return out.done; }, 10s));
    ASSERT_EQ(out.error, "") << c.maxVersionFlag;
    EXPECT_EQ(headerOf(out, "setup-min-version"), "8");
    EXPECT_EQ(headerOf(out, "setup-max-version"), c.maxVersion);
    EXPECT_EQ(headerOf(out, "setup-agent"), c.agent);
    EXPECT_EQ(headerOf(out, "setup-hostname"), "bench-7");
    EXPECT_EQ(headerOf(out, "setup-other-site"), "lab");
    // The caller's "shared" replaces the host's, whereas "site" is present in every case.
    EXPECT_EQ(headerOf(out, "setup-other-shared"), c.shared);
    EXPECT_EQ(headerOf(out, "setup-other-mine"), c.mine);
  }
  // The override belongs to the process and would otherwise reach the channels of later tests.
  flag.clearOverride();
}

TEST(RivetStandinChannelTest, PersistentHeadersReachTheServerAndTheRequestsOwnValueWins) {
  Standin standin(R"({"echoHeaders": true})");
  ASSERT_GT(standin.port, 0);
  drosk::IoLoop loop;
  auto channel = channelTo(loop, standin.port);
  channel->setPersistentHeader("client-tag", "t39");
  channel->setPersistentHeader("shared", "from-channel");
  auto header = std::make_shared<transport::RpcHeader>();
  // The same key with two values, one on the channel and one on the request, so the reply shows
  // which of them was sent.
  header->setHeader("shared", "from-request");
  CallOutcome out;
  callHeartbeat(*channel, out, RpcOptions(), header);
  ASSERT_TRUE(testing::runUntil(loop, [&] { return out.done; }, 10s));
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(headerOf(out, "client-tag"), "t39");
  EXPECT_EQ(headerOf(out, "shared"), "from-request");

  // A later request without headers of its own still carries them.
  CallOutcome second;
  callHeartbeat(*channel, second);
  ASSERT_TRUE(testing::runUntil(loop, [&] { return second.done; }, 10s));
  EXPECT_EQ(headerOf(second, "client-tag"), "t39");
  // The first request's value applied to that request alone; the channel's own entry was not
  // overwritten.
  EXPECT_EQ(headerOf(second, "shared"), "from-channel");
}

// The stand-in checksums every reply; calls 2 and 3 get a wrong one. Only a
// request that asked for a checksum has its reply checked.
TEST(RivetStandinChannelTest, ARepliesChecksumIsCheckedWhenTheRequestAskedForOne) {
  Standin standin(R"({"replyChecksum": true,
                      "faults": [{"method": "heartbeat", "calls": [2, 3], "action": "badChecksum"}]})");
  ASSERT_GT(standin.port, 0);
  drosk::IoLoop loop;
  auto channel = channelTo(loop, standin.port);
  struct Case {
    std::uint8_t choice;
    const char* error;
  } cases[] = {{1, ""}, {1, "tarn::RpcAppError: Checksum mismatch"}, {0, ""}};
  for (const auto& c : cases) {
    CallOutcome out;
    RpcOptions options;
    options.setChecksum(c.choice);
    callHeartbeat(*channel, out, options);
    ASSERT_TRUE(testing::runUntil(loop, [&] { return out.done; }, 10s));
    EXPECT_EQ(out.error, c.error) << "choice " << int(c.choice);
    if (!*c.error) {
      EXPECT_EQ(out.kind, 2);
    }
  }
  // A mismatch fails the request, not the connection.
  EXPECT_TRUE(channel->good());
}

TEST(RivetStandinChannelTest, AStreamsFirstResponseWithABadChecksumEndsTheStream) {
  Standin standin(R"({"replyChecksum": true, "streams": {"subscribeToTrace": {"itemsHex": ["b1"]}},
                      "faults": [{"method": "subscribeToTrace", "call": 1, "action": "badChecksum"}]})");
  ASSERT_GT(standin.port, 0);
  drosk::IoLoop loop;
  auto channel = channelTo(loop, standin.port);
  static const MethodMetadata::Data trace("subscribeToTrace", FunctionQualifier::Unspecified, "TessarineService",
                                          InteractionMethodPosition::None, "");
  // The first stream meets the fault set for call 1 and must fail; the second, on the same
  // connection, must open normally.
  for (const char* expected : {"tarn::RpcAppError: Checksum mismatch", ""}) {
    StreamSeen seen;
    CollectingStream stream(seen);
    RpcOptions options;
    options.setChecksum(1);
    channel->sendRequestStream(options, MethodMetadata::from_static(&trace),
                               SerializedRequest{drosk::IoChunk::copyBuffer(bytes("00"))}, nullptr, &stream, nullptr);
    ASSERT_TRUE(testing::runUntil(loop, [&] { return seen.first || !seen.error.empty(); }, 10s));
    EXPECT_EQ(seen.error, expected);
    // The connection knows `stream` by address and the object ends with this round, so a stream
    // that is still open is cancelled first. After a failure there is no server callback to call.
    if (stream.server) stream.server->onStreamCancel();
    // Gives the loop 50 ms to send the cancellation before the next round or the final check.
    testing::runUntil(loop, [] { return false; }, 50ms);
  }
  EXPECT_TRUE(channel->good());
}

// Under the checksum strategy a request goes out with a checksum the server
// can verify; under the default one a requested checksum goes out as NONE.
TEST(RivetStandinChannelTest, TheChecksumStrategySendsAChecksumTheServerVerifies) {
  Standin standin;
  ASSERT_GT(standin.port, 0);
  drosk::IoLoop loop;
  auto channel = channelTo(loop, standin.port);
  RpcOptions options;
  options.setChecksum(1);
  CallOutcome plain;
  callHeartbeat(*channel, plain, options);
  ASSERT_TRUE(testing::runUntil(loop, [&] { return plain.done; }, 10s));
  EXPECT_EQ(plain.error, "");
  // The default strategy sent no checksum, so the server had nothing to compare and added no
  // header.
  EXPECT_EQ(headerOf(plain, "request-checksum"), "<none>");

  int computed = 0;
  ChecksumPayloadSerializerStrategyOptions hooks;
  // Counts how often the strategy computes a checksum; the count shows below that the request was
  // covered exactly once.
  hooks.computed = [&] { ++computed; };
  channel->setPayloadSerializer(std::make_unique<PayloadSerializer>(
      ChecksumPayloadSerializerStrategy<DefaultPayloadSerializerStrategy>(std::move(hooks))));
  // Arguments (a struct with one binary field) in three buffers, so the
  // checksum runs over a chain.
  auto data = drosk::IoChunk::copyBuffer(bytes("18 01"));
  // The buffers hold 2, 1 and 1 bytes. A checksum over the first buffer alone would not match what
  // the server receives.
  data->appendToChain(drosk::IoChunk::copyBuffer(bytes("78")));
  data->appendToChain(drosk::IoChunk::copyBuffer(bytes("00")));
  CallOutcome checked;
  callHeartbeat(*channel, checked, options, nullptr, false, std::move(data));
  ASSERT_TRUE(testing::runUntil(loop, [&] { return checked.done; }, 10s));
  EXPECT_EQ(checked.error, "");
  EXPECT_EQ(headerOf(checked, "request-checksum"), "match");
  // The earlier call does not count: the serializer was replaced only after it had finished.
  EXPECT_EQ(computed, 1);
}

// The stand-in reads nothing for a while; a request too large for the
// socket buffers cannot be written within the send timeout, which closes
// the connection.
TEST(RivetStandinChannelTest, TheSendTimeoutClosesAConnectionWhosePeerDoesNotRead) {
  // The pause is far longer than the 300 ms send timeout, so the write cannot finish just in time.
  Standin standin(R"({"pauseReadsMs": 4000})");
  ASSERT_GT(standin.port, 0);
  drosk::IoLoop loop;
  auto channel = channelTo(loop, standin.port);
  channel->setTimeout(300);
  EXPECT_EQ(channel->getTimeout(), 300u);
  // Setting the channel's timeout passes it on to the transport, whose timer is the one that has
  // to fire.
  EXPECT_EQ(channel->transport()->getSendTimeout(), 300u);
  CallOutcome out;
  // The request's own timeout is set well beyond the send timeout, so that
  // on a loaded machine it cannot end the request first.
  RpcOptions options;
  options.setTimeout(5000);
  // 48 << 20 is 50331648 bytes, so most of the request remains unwritten while the peer is not
  // reading.
  callHeartbeat(*channel, out, options, nullptr, false, drosk::IoChunk::copyBuffer(std::string(48 << 20, '\0')));
  ASSERT_TRUE(testing::runUntil(loop, [&] { return out.done; }, 10s));
  // The search is case-sensitive. The request's own timeout reads "Timed out", as the fiber test
  // shows, so the lower-case text points to the write.
  EXPECT_NE(out.error.find("timed out"), std::string::npos) << out.error;
  EXPECT_FALSE(channel->good());
}

TEST(RivetStandinChannelTest, TheChannelMovesBetweenLoopsOnlyWhileIdle) {
  // The second heartbeat is answered 300 ms late. The warm-up uses up the first, so the slow reply
  // falls on the call that has to keep the channel busy.
  Standin standin(R"({"faults": [{"method": "heartbeat", "call": 2, "action": "delay", "ms": 300}]})");
  ASSERT_GT(standin.port, 0);
  drosk::IoLoop first;
  auto channel = channelTo(first, standin.port);
  CallOutcome warmup;
  callHeartbeat(*channel, warmup);
  ASSERT_TRUE(testing::runUntil(first, [&] { return warmup.done; }, 10s));
  ASSERT_EQ(warmup.error, "");

  // Idle: detach from the first loop and carry on on a second one.
  ASSERT_TRUE(testing::runUntil(first, [&] { return channel->isDetachable(); }, 2s));
  channel->detachIoLoop();
  // A channel that is already detached still reports itself as detachable.
  EXPECT_TRUE(channel->isDetachable());
  drosk::IoLoop second;
  channel->attachIoLoop(second);
  int detachable = 0;
  channel->setOnDetachable([&] { ++detachable; });

  // Busy (a late reply is awaited): detaching is refused.
  CallOutcome late;
  callHeartbeat(*channel, late);
  // No loop turn has passed since the call: a pending request counts from the moment it is made.
  EXPECT_FALSE(channel->isDetachable());
  EXPECT_THROW(channel->detachIoLoop(), std::logic_error);
  // Waits for the notification as well as the reply, since the two need not come in the same turn.
  ASSERT_TRUE(testing::runUntil(second, [&] { return late.done && detachable > 0; }, 10s));
  EXPECT_EQ(late.error, "");
  EXPECT_TRUE(channel->isDetachable());
  EXPECT_TRUE(channel->good());

  // An interaction registered but never used keeps it attached.
  auto id = channel->registerInteraction("session", 7);
  EXPECT_FALSE(channel->isDetachable());
  // The refusal leaves the channel attached, so it can go on being used.
  EXPECT_THROW(channel->detachIoLoop(), std::logic_error);
  // The callback refers to the local `detachable`, which is destroyed before the channel. Dropping
  // it here keeps the channel from calling it later.
  channel->unsetOnDetachable();
  channel->terminateInteraction(std::move(id));
  EXPECT_TRUE(channel->isDetachable());
}

// Runs a fiber manager's ready fibers from the event loop.
class IoLoopFiberController final : public drosk::fibers::LoopController {
 public:
  explicit IoLoopFiberController(drosk::IoLoop& loop) : loop_(loop) {}
  void setFiberScheduler(drosk::fibers::FiberScheduler* manager) override { manager_ = manager; }
  void schedule() override {
    // Many requests to run become one loop callback: only the caller that turns the flag from
    // false to true posts it.
    if (scheduled_.exchange(true)) return;
    loop_.runInLoop([this] {
      // Cleared before the fibers run. If it were cleared afterwards, a schedule() made by a
      // running fiber would find the flag set and its wake-up could be lost.
      scheduled_ = false;
      manager_->loopUntilNoReady();
    });
  }
  void scheduleThreadSafe() override {
    // Moves to the loop's thread first, because schedule() uses runInLoop, which belongs to that
    // thread.
    loop_.runInIoLoopThread([this] { schedule(); });
  }
  bool isInLoopThread() const override { return loop_.isInIoLoopThread(); }
  // Fiber timeouts use the loop's own timer, so they fire on the thread that runs the fibers.
  drosk::TimerWheel* timer() override { return &loop_.timer(); }

 private:
  drosk::IoLoop& loop_;
  drosk::fibers::FiberScheduler* manager_ = nullptr;
  std::atomic<bool> scheduled_{false};
};

// A synchronous callback on a fiber: the call returns only once the reply
// has been delivered, and a late reply times out on the fiber.
TEST(RivetStandinChannelTest, SynchronousCallsRunInlineOnAFiber) {
  // Call 3 is `late` below, after `sync` and `forced`. The calls on the fiber must keep this
  // order, or the delay would hit another one.
  Standin standin(R"({"faults": [{"method": "heartbeat", "call": 3, "action": "delay", "ms": 2000}]})");
  ASSERT_GT(standin.port, 0);
  drosk::IoLoop loop;
  auto channel = channelTo(loop, standin.port);
  drosk::fibers::FiberScheduler manager(std::make_unique<IoLoopFiberController>(loop));

  CallOutcome sync, forced, late, fnf, async;
  // Filled right after each call returns, still on the fiber. This is what tells a waiting call
  // from an asynchronous one, as by the end of the test all five are done.
  std::vector<bool> doneOnReturn;
  bool finished = false;
  manager.addTask([&] {
    callHeartbeat(*channel, sync, RpcOptions(), nullptr, true);
    doneOnReturn.push_back(sync.done);
    RpcOptions force;
    force.setForceSyncOnFiber(true);
    // The callback says it is not synchronous; the option alone makes this call wait.
    callHeartbeat(*channel, forced, force);
    doneOnReturn.push_back(forced.done);
    RpcOptions shortTimeout;
    // A tenth of the 2000 ms delay, so the timeout ends the call and the fiber goes on without the
    // reply.
    shortTimeout.setTimeout(200);
    callHeartbeat(*channel, late, shortTimeout, nullptr, true);
    doneOnReturn.push_back(late.done);
    // There is no reply to wait for, so the synchronous form returns once the request has been
    // written.
    channel->sendRequestNoResponse(RpcOptions(), MethodMetadata::from_static(&kHeartbeat),
                                   SerializedRequest{drosk::IoChunk::copyBuffer(bytes("00"))}, nullptr,
                                   RequestClientCallback::Ptr(new OutcomeCallback(fnf, true)), nullptr);
    doneOnReturn.push_back(fnf.done);
    // Neither synchronous nor forced: asynchronous even on a fiber.
    callHeartbeat(*channel, async);
    doneOnReturn.push_back(async.done);
    finished = true;
  });
  // Both conditions are needed: the fiber's task finishes before the last, asynchronous reply has
  // arrived.
  ASSERT_TRUE(testing::runUntil(loop, [&] { return finished && async.done; }, 10s));
  EXPECT_EQ(doneOnReturn, (std::vector<bool>{true, true, true, true, false}));
  EXPECT_EQ(sync.error, "");
  EXPECT_EQ(sync.kind, 2);
  EXPECT_EQ(forced.error, "");
  EXPECT_NE(late.error.find("Timed out"), std::string::npos) << late.error;
  EXPECT_EQ(fnf.error, "");
  // Kind 1 is what a request without a response ends with, not a reply from the server.
  EXPECT_EQ(fnf.kind, 1);
  EXPECT_EQ(async.error, "");
  // The timed-out call ended alone; the connection it was sent on is still usable.
  EXPECT_TRUE(channel->good());
}

}  // namespace
}  // namespace tarn::rivet
