// A response stream's callback driven alone, through a fake of the narrow
// interface it holds in place of the connection: which frames it asks the
// connection to send, when it frees itself, and when it closes the whole
// connection. No transport, loop or parser takes part.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "tarn/rivet/client/RivetStreamCallbacks.h"
#include "tarn/rivet/client/StreamConnection.h"
#include "tarn/rivet/payload/PayloadSerializer.h"
#include "tarn/transport/RpcTransportError.h"

namespace tarn::rivet {
namespace {

using transport::RpcTransportError;
using Events = std::vector<std::string>;

constexpr std::uint16_t kPayload = 0x2800, kNext = 0x20, kComplete = 0x40, kFollows = 0x80;
constexpr std::uint16_t kRequestN = 0x2000, kCancel = 0x2400, kError = 0x2C00, kExt = 0xFC00;
constexpr std::uint16_t kLease = 0x0800;

// A frame as the parser hands it on: stream id, type and flags, body.
std::unique_ptr<drosk::IoChunk> frame(std::uint32_t id, std::uint16_t typeAndFlags, const std::string& body) {
  std::string out;
  for (int shift : {24, 16, 8, 0}) out.push_back(char(id >> shift));
  out.push_back(char(typeAndFlags >> 8));
  out.push_back(char(typeAndFlags));
  return drosk::IoChunk::copyBuffer(out + body);
}
std::string u32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

std::string describe(const drosk::exception_holder& ex) {
  if (auto* e = ex.get_exception<RpcTransportError>()) return std::to_string(e->getType()) + " " + e->what();
  if (auto* e = ex.get_exception<std::exception>()) return e->what();
  return "?";
}
std::string data(const std::unique_ptr<drosk::IoChunk>& p) { return p ? p->to<std::string>() : "<null>"; }

// The connection side: a stream table of its own and a log of every call
// that sends or closes. Fragment reassembly is left out (a fragment is
// dropped), so each test frame is whole.
class FakeConnection final : public StreamConnection {
 public:
  Events calls;
  bool closed = false;

  ServerCallback* add(ServerCallbackUniquePtr cb) {
    const StreamId id = cb->streamId();
    awaiting_.insert(id.value());
    return (streams_[id.value()] = std::move(cb)).get();
  }
  bool registered(StreamId id) const { return streams_.count(id.value()) != 0; }

  drosk::GuardedDestructionBase* destructionGuardTarget() noexcept override { return nullptr; }
  void close(drosk::exception_holder ex) noexcept override {
    closed = true;
    calls.push_back("close " + describe(ex));
  }
  ServerCallback* findStream(StreamId id) override {
    auto it = streams_.find(id.value());
    return it == streams_.end() ? nullptr : it->second.get();
  }
  void freeStream(StreamId id) override {
    calls.push_back("free " + std::to_string(id.value()));
    awaiting_.erase(id.value());
    // The table's entry goes first, then the callback: it may look itself up
    // while being destroyed.
    auto it = streams_.find(id.value());
    if (it == streams_.end()) return;
    auto cb = std::move(it->second);
    streams_.erase(it);
  }
  bool awaitsFirstResponse(StreamId id) const override { return awaiting_.count(id.value()) != 0; }
  void markFirstResponseReceived(StreamId id) override { awaiting_.erase(id.value()); }
  std::optional<Payload> bufferOrGetFullPayload(PayloadFrame&& f) override {
    if (f.flags().follows()) return std::nullopt;
    return std::move(f.payload());
  }
  drosk::IoTransport* transport() const noexcept override { return nullptr; }
  drosk::IoLoop* eventLoop() const noexcept override { return nullptr; }
  bool encodeMetadataUsingBinary() const noexcept override { return false; }
  PayloadSerializer::Ptr payloadSerializer() const override { return PayloadSerializer::getInstance(); }
  void scheduleTimeout(drosk::TimerWheel::Callback*, std::chrono::milliseconds) override {
    calls.push_back("timer");
  }
  bool sendRequestN(StreamId id, std::int32_t n) override {
    calls.push_back("request-n " + std::to_string(id.value()) + " " + std::to_string(n));
    return !closed;
  }
  void cancelStream(StreamId id, bool free) override {
    calls.push_back("cancel " + std::to_string(id.value()));
    if (free) freeStream(id);
  }
  bool sendPayloadFrame(StreamId id, Payload&&, Flags) override {
    calls.push_back("payload " + std::to_string(id.value()));
    return !closed;
  }
  bool sendError(StreamId id, RivetException&&, bool free) override {
    calls.push_back("error " + std::to_string(id.value()));
    if (free) freeStream(id);
    return !closed;
  }
  bool sendComplete(StreamId id, bool free) override {
    calls.push_back("complete " + std::to_string(id.value()));
    if (free) freeStream(id);
    return !closed;
  }
  bool sendSinkError(StreamId id, Payload&&, bool free) override {
    calls.push_back("sink-error " + std::to_string(id.value()));
    if (free) freeStream(id);
    return !closed;
  }
  bool sendHeadersPush(StreamId id, HeadersPayloadContent&&) override {
    calls.push_back("headers " + std::to_string(id.value()));
    return !closed;
  }

 private:
  std::map<std::uint32_t, ServerCallbackUniquePtr> streams_;
  std::set<std::uint32_t> awaiting_;
};

class StreamRecorder : public TransportStreamClientCallback {
 public:
  Events events;
  StreamServerCallback* server = nullptr;
  bool onFirstResponse(FirstResponsePayload&& p, drosk::IoLoop*, StreamServerCallback* s) override {
    server = s;
    events.push_back("first " + data(p.payload));
    return true;
  }
  void onFirstResponseError(drosk::exception_holder ew) override {
    events.push_back("first-error " + describe(ew));
  }
  bool onStreamNext(StreamPayload&& p) override {
    events.push_back("next " + data(p.payload));
    return true;
  }
  void onStreamError(drosk::exception_holder ew) override { events.push_back("error " + describe(ew)); }
  void onStreamComplete() override { events.push_back("complete"); }
  void resetServerCallback(StreamServerCallback& s) override { server = &s; }
};

struct Fixture {
  FakeConnection connection;
  StreamRecorder recorder;
  ServerCallback* stream =
      connection.add(std::make_unique<RivetStreamServerCallback>(connection, recorder, StreamId(1), 1));
  void receive(std::uint16_t typeAndFlags, const std::string& body) {
    connection.findStream(StreamId(1))->handleFrame(FrameType(typeAndFlags >> 10), frame(1, typeAndFlags, body));
  }
};

TEST(StreamCallbackAloneTest, ItemsCreditsAndCompletionGoThroughTheNarrowInterface) {
  Fixture f;
  f.receive(kPayload | kNext, "hello");
  ASSERT_NE(f.recorder.server, nullptr);
  EXPECT_FALSE(f.connection.awaitsFirstResponse(StreamId(1)));
  f.receive(kPayload | kNext | kFollows, "dropped");
  f.receive(kPayload | kNext, "item");
  EXPECT_TRUE(f.recorder.server->onStreamRequestN(5));
  f.receive(kPayload | kNext | kComplete, "last");
  EXPECT_EQ(f.recorder.events, (Events{"first hello", "next item", "next last", "complete"}));
  EXPECT_EQ(f.connection.calls, (Events{"request-n 1 5", "free 1"}));
  EXPECT_FALSE(f.connection.registered(StreamId(1)));
}

TEST(StreamCallbackAloneTest, ACancelFromTheClientFreesTheStream) {
  Fixture f;
  f.receive(kPayload | kNext, "hello");
  f.recorder.server->onStreamCancel();
  EXPECT_EQ(f.connection.calls, (Events{"cancel 1", "free 1"}));
  EXPECT_FALSE(f.connection.registered(StreamId(1)));
  EXPECT_FALSE(f.connection.closed);
}

// Before the first response only PAYLOAD with next and ERROR are allowed:
// anything else fails the stream, frees it, then closes the connection. A
// failed first response cancels and frees the stream itself; the second
// free of the same id finds nothing.
TEST(StreamCallbackAloneTest, FramesBeforeTheFirstResponse) {
  struct Case {
    const char* name;
    std::uint16_t typeAndFlags;
    std::string body;
    Events events;
    Events calls;
  };
  const std::string close17 = "close 17 Streaming contract violation: ";
  const Case cases[] = {
      {"request-n", kRequestN, u32(3),
       {"first-error 17 Received RequestN frame but missing initial response"},
       {"cancel 1", "free 1", "free 1", close17 + "Received RequestN frame but missing initial response. Closing the connection."}},
      {"cancel", kCancel, "",
       {"first-error 17 Received Cancel frame but missing initial response"},
       {"cancel 1", "free 1", "free 1", close17 + "Received Cancel frame but missing initial response. Closing the connection."}},
      {"ext", kExt, u32(7),
       {"first-error 17 Received Ext frame but missing initial response"},
       {"cancel 1", "free 1", "free 1", close17 + "Received Ext frame but missing initial response. Closing the connection."}},
      {"payload without next", kPayload | kComplete, "x",
       {"first-error 17 Received payload frame but missing initial response"},
       {"cancel 1", "free 1", "free 1", close17 + "Received payload frame but missing initial response. Closing the connection."}},
      // A refusal by the server ends only the stream.
      {"error", kError, u32(0x201) + "no", {"first-error RivetException: APPLICATION_ERROR (no)"},
       {"cancel 1", "free 1", "free 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.receive(c.typeAndFlags, c.body);
    EXPECT_EQ(f.recorder.events, c.events);
    EXPECT_EQ(f.connection.calls, c.calls);
    EXPECT_FALSE(f.connection.registered(StreamId(1)));
  }
}

// A frame type no stream handles closes the connection and leaves the
// stream to the connection's close.
TEST(StreamCallbackAloneTest, AnUnhandleableFrameTypeClosesTheConnection) {
  Fixture f;
  f.receive(kPayload | kNext, "hello");
  f.receive(kLease, u32(1) + u32(1));
  ASSERT_EQ(f.connection.calls.size(), 1u);
  EXPECT_EQ(f.connection.calls[0].rfind("close ", 0), 0u) << f.connection.calls[0];
  EXPECT_NE(f.connection.calls[0].find("Client attempting to handle unhandleable frame type: 2"), std::string::npos)
      << f.connection.calls[0];
  EXPECT_TRUE(f.connection.registered(StreamId(1)));
}

}  // namespace
}  // namespace tarn::rivet
