// Response streams, sinks and bidirectional channels over a connection to a
// scripted peer: what the client callbacks see for each frame the peer
// sends, what the client's credits, cancels and items put on the wire, and
// the contract violations that close the connection.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../RecordTestUtil.h"
#include "RivetTestUtil.h"
#include "ScriptedPeer.h"
#include "support/RivetFrames.h"
#include "drosk/io/async/IoLoop.h"
#include "drosk/system/File.h"
#include "tarn/protocol/CompactProtocol.h"
#include "tarn/rivet/client/RivetClient.h"
#include "tarn/rivet/client/RivetStreamCallbacks.h"
#include "tarn/rivet/payload/PayloadSerializer.h"
#include "tarn/rivet/payload/PayloadUnpack.h"

namespace tarn::rivet {
namespace {

using testing::frame;
using testing::withMetadata;

using namespace std::chrono_literals;
using testing::bytes;
using testing::hex;
using transport::RpcTransportError;

constexpr std::uint16_t kPayload = 0x2800, kNext = 0x20, kComplete = 0x40, kFollows = 0x80, kMetadata = 0x100;
constexpr std::uint16_t kRequestN = 0x2000, kCancel = 0x2400, kError = 0x2C00, kExt = 0xFC00, kIgnore = 0x200;

std::string u32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
// A stream item whose metadata says it is an exception.
std::string exceptionItem(const std::string& what) {
  StreamPayloadMetadata md;
  PayloadExceptionMetadataBase base;
  base.what_utf8_ref() = what;
  PayloadMetadata pm;
  pm.set_exceptionMetadata(std::move(base));
  md.payloadMetadata_ref() = std::move(pm);
  return withMetadata(tarn::testing::encodeRecord<CompactWireWriter>(md), "ex");
}

std::string describe(const drosk::exception_holder& ex) {
  if (auto* e = ex.get_exception<tarn::detail::EncodedStreamRpcError>()) {
    return "rpc-error " + e->encoded->to<std::string>();
  }
  if (auto* e = ex.get_exception<tarn::detail::EncodedStreamError>()) return std::string("encoded ") + e->what();
  if (auto* e = ex.get_exception<RpcTransportError>()) return std::to_string(e->getType()) + " " + e->what();
  return ex.get_exception<std::exception>()->what();
}

std::string data(const std::unique_ptr<drosk::IoChunk>& p) { return p ? p->to<std::string>() : "<null>"; }

struct Log {
  std::vector<std::string> events;
  bool nextResult = true;
  bool markerSeen = false;
  std::size_t fds = 0;  // descriptors delivered with first responses and items
  void add(std::string e) { events.push_back(std::move(e)); }
};

class StreamRecorder : public TransportStreamClientCallback {
 public:
  explicit StreamRecorder(Log& log) : log_(log) {}
  StreamServerCallback* server = nullptr;
  std::function<void()> onError;  // runs after an error is logged
  bool onFirstResponse(FirstResponsePayload&& p, drosk::IoLoop*, StreamServerCallback* s) override {
    server = s;
    log_.fds += p.fds.size();
    log_.add("first " + data(p.payload));
    return true;
  }
  void onFirstResponseError(drosk::exception_holder ew) override { log_.add("first-error " + describe(ew)); }
  bool onStreamNext(StreamPayload&& p) override {
    log_.markerSeen = p.isOrderedHeader;
    log_.fds += p.fds.size();
    log_.add("next " + data(p.payload));
    return log_.nextResult;
  }
  void onStreamError(drosk::exception_holder ew) override {
    log_.add("error " + describe(ew));
    if (onError) onError();
  }
  void onStreamComplete() override { log_.add("complete"); }
  void resetServerCallback(StreamServerCallback& s) override { server = &s; }

 private:
  Log& log_;
};

class SinkRecorder : public SinkClientCallback {
 public:
  explicit SinkRecorder(Log& log) : log_(log) {}
  SinkServerCallback* server = nullptr;
  bool onFirstResponse(FirstResponsePayload&& p, drosk::IoLoop*, SinkServerCallback* s) override {
    server = s;
    log_.add("first " + data(p.payload));
    return true;
  }
  void onFirstResponseError(drosk::exception_holder ew) override { log_.add("first-error " + describe(ew)); }
  void onFinalResponse(StreamPayload&& p) override { log_.add("final " + data(p.payload)); }
  void onFinalResponseError(drosk::exception_holder ew) override { log_.add("final-error " + describe(ew)); }
  bool onSinkRequestN(std::int32_t n) override {
    log_.add("credits " + std::to_string(n));
    return true;
  }
  void resetServerCallback(SinkServerCallback& s) override { server = &s; }

 private:
  Log& log_;
};

class BiDiRecorder : public BiDiClientCallback {
 public:
  explicit BiDiRecorder(Log& log) : log_(log) {}
  BiDiServerCallback* server = nullptr;
  // Runs after each event is logged, with the event: a client that calls
  // back into the server side from inside a call.
  std::function<void(const std::string&)> react;
  bool onFirstResponse(FirstResponsePayload&& p, drosk::IoLoop*, BiDiServerCallback* s) override {
    server = s;
    add("first " + data(p.payload));
    return true;
  }
  void onFirstResponseError(drosk::exception_holder ew) override { add("first-error " + describe(ew)); }
  bool onStreamNext(StreamPayload&& p) override {
    add("next " + data(p.payload));
    return log_.nextResult;
  }
  bool onStreamError(drosk::exception_holder ew) override {
    add("error " + describe(ew));
    return true;
  }
  bool onStreamComplete() override {
    add("complete");
    return true;
  }
  bool onSinkRequestN(std::int32_t n) override {
    add("credits " + std::to_string(n));
    return true;
  }
  bool onSinkCancel() override {
    add("sink-cancel");
    return true;
  }
  void onSinkSendError(drosk::exception_holder ew) override { add("sink-send-error " + describe(ew)); }
  void resetServerCallback(BiDiServerCallback& s) override { server = &s; }

 private:
  void add(std::string e) {
    log_.add(e);
    if (react) react(e);
  }
  Log& log_;
};

struct Fixture {
  drosk::IoLoop loop;
  testing::ScriptedPeer peer;
  RivetClient* client;
  Log log;
  std::size_t framesSeen = 0;

  explicit Fixture(bool fdSocket = false) {
    drosk::IoTransport* socket = fdSocket ? static_cast<drosk::IoTransport*>(peer.makeClientFdSocket(loop))
                                          : peer.makeClientSocket(loop);
    client = new RivetClient(loop, RivetClient::TransportPtr(socket), drosk::IoChunk::copyBuffer(bytes("15 02 00")),
                             false);
  }
  ~Fixture() { client->destroy(); }

  // Sends the frames and waits until the log has grown by `events` entries
  // (or, for 0, runs a few loop turns).
  void peerSends(const std::vector<std::string>& frames, std::size_t events) {
    const std::size_t want = log.events.size() + events;
    for (const auto& f : frames) peer.send(f);
    if (events == 0) testing::spin(loop, 40);
    else ASSERT_TRUE(testing::runUntil(loop, [&] { return log.events.size() >= want; })) << joined();
  }
  // The frames the client wrote since the last call (SETUP excluded).
  std::vector<std::string> written(std::size_t atLeast) {
    testing::runUntil(loop, [&] { return peer.frames().size() >= framesSeen + atLeast; });
    auto all = peer.frames();
    std::vector<std::string> out;
    for (std::size_t i = framesSeen; i < all.size(); ++i) {
      if (std::uint8_t(all[i][4]) >> 2 != 1) out.push_back(hex(all[i]));
    }
    framesSeen = all.size();
    return out;
  }
  std::string joined() const {
    std::string s;
    for (const auto& e : log.events) s += e + " | ";
    return s;
  }
  bool closedWith(const std::string& text) {
    testing::spin(loop, 5);
    return !client->good() && std::string(client->closeError().what()).find(text) != std::string::npos;
  }
};

using Events = std::vector<std::string>;

TEST(RivetStreamTest, ItemsCompletionAndCreditsOfAResponseStream) {
  Fixture f;
  StreamRecorder rec(f.log);
  f.client->sendRequestStream(Payload::makeFromData(drosk::IoChunk::copyBuffer(std::string("go"))), 0ms, 0ms, 2, &rec);
  EXPECT_EQ(f.written(1), Events{"00 00 00 01 18 00 00 00 00 03 67 6F"});
  f.peerSends({frame(1, kPayload | kNext, "hello")}, 1);
  // A fragment produces nothing until the last piece.
  f.peerSends({frame(1, kPayload | kNext | kFollows, "ab")}, 0);
  EXPECT_EQ(f.log.events.size(), 1u);
  f.peerSends({frame(1, kPayload | kNext, "cd")}, 1);
  EXPECT_TRUE(f.log.markerSeen);
  ASSERT_NE(rec.server, nullptr);
  EXPECT_TRUE(rec.server->onStreamRequestN(5));
  EXPECT_EQ(f.written(1), Events{"00 00 00 01 20 00 00 00 00 05"});
  f.peerSends({frame(1, kPayload | kNext | kComplete, "last")}, 2);
  EXPECT_EQ(f.log.events, (Events{"first hello", "next abcd", "next last", "complete"}));
  EXPECT_EQ(f.client->streamCount(), 0u);
  EXPECT_TRUE(f.client->good());
}

TEST(RivetStreamTest, ItemsGoThroughTheConnectionsOwnSerializer) {
  // A stand-in compressor: CUSTOM data is the reversed bytes behind a "C".
  struct Reversing : CustomCompressor {
    std::unique_ptr<drosk::IoChunk> compressBuffer(std::unique_ptr<drosk::IoChunk> d) override {
      std::string s = d->to<std::string>();
      return drosk::IoChunk::copyBuffer("C" + std::string(s.rbegin(), s.rend()));
    }
    std::unique_ptr<drosk::IoChunk> uncompressBuffer(std::unique_ptr<drosk::IoChunk> d) override {
      std::string s = d->to<std::string>();
      if (s.empty() || s[0] != 'C') throw std::runtime_error("no tag");
      return drosk::IoChunk::copyBuffer(std::string(s.rbegin(), s.rend() - 1));
    }
  };
  Fixture f;
  f.client->setPayloadSerializer(std::make_unique<PayloadSerializer>(
      CustomCompressionPayloadSerializerStrategy<DefaultPayloadSerializerStrategy>({std::make_shared<Reversing>()})));
  StreamRecorder rec(f.log);
  f.client->sendRequestStream(Payload::makeFromData(drosk::IoChunk::copyBuffer(std::string("go"))), 0ms, 0ms, 5, &rec);
  f.written(1);
  StreamPayloadMetadata custom;
  custom.compression_ref() = CompressionAlgorithm::CUSTOM;
  const std::string md = tarn::testing::encodeRecord<CompactWireWriter>(custom);
  const std::string withMd = std::string{char(0), char(0), char(md.size())} + md;
  f.peerSends({frame(1, kPayload | kNext, "hello"), frame(1, kPayload | kNext | kMetadata, withMd + "Ccba"),
               frame(1, kPayload | kComplete, "")},
              3);
  EXPECT_EQ(f.log.events, (Events{"first hello", "next abc", "complete"}));
  EXPECT_TRUE(f.client->good());
}

TEST(RivetStreamTest, TheEndsOfAResponseStream) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;  // after the first response
    Events events;                    // after "first x"
    bool nextResult = true;
  };
  const std::vector<Case> cases = {
      {"completion without item", {frame(1, kPayload | kComplete, "")}, {"complete"}},
      {"error frame with data", {frame(1, kError, u32(0x201) + "enc")}, {"error rpc-error enc"}},
      {"error frame without data", {frame(1, kError, u32(0x203))}, {"error RivetException: CANCELED"}},
      {"final exception item", {frame(1, kPayload | kNext | kComplete | kMetadata, exceptionItem("boom"))},
       {"error encoded boom"}},
      {"final item refused", {frame(1, kPayload | kNext | kComplete, "z")}, {"next z"}, false},
      {"metadata shorter than its length", {frame(1, kPayload | kNext | kMetadata, bytes("00 00 02 00 00"))},
       {"error metadata size mismatch"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.log.nextResult = c.nextResult;
    StreamRecorder rec(f.log);
    f.client->sendRequestStream(Payload(), 0ms, 0ms, 1, &rec);
    f.peerSends({frame(1, kPayload | kNext, "x")}, 1);
    f.peerSends(c.frames, c.events.size());
    testing::spin(f.loop);
    Events expected{"first x"};
    expected.insert(expected.end(), c.events.begin(), c.events.end());
    EXPECT_EQ(f.log.events, expected);
    EXPECT_EQ(f.client->streamCount(), 0u);
    EXPECT_TRUE(f.client->good());
  }
}

TEST(RivetStreamTest, FirstResponseFailuresCancelTheStreamAndKeepTheConnection) {
  Fixture f;
  StreamRecorder rec(f.log);
  f.client->sendRequestStream(Payload(), 0ms, 0ms, 1, &rec);
  f.written(1);
  f.peerSends({frame(1, kError, u32(0x202) + "no")}, 1);
  EXPECT_EQ(f.log.events, Events{"first-error RivetException: REJECTED (no)"});
  EXPECT_EQ(f.written(1), Events{"00 00 00 01 24 00"});
  EXPECT_TRUE(f.client->good());
  // A first response that also completes ends the stream at once.
  StreamRecorder second(f.log);
  f.client->sendRequestStream(Payload(), 0ms, 0ms, 1, &second);
  f.peerSends({frame(3, kPayload | kNext | kComplete, "only")}, 2);
  EXPECT_EQ(f.log.events[1], "first only");
  EXPECT_EQ(f.log.events[2], "complete");
  EXPECT_EQ(f.client->streamCount(), 0u);
}

TEST(RivetStreamTest, ContractViolationsReachTheStreamThenCloseTheConnection) {
  struct Case {
    bool afterFirst;
    std::string frame;
    std::string streamSees;
    std::string text;
  };
  const std::string first = "first-error 17 ", open = "error 17 ";
  const std::vector<Case> cases = {
      {false, frame(1, kPayload | kComplete, ""), first, "Received payload frame but missing initial response"},
      {false, frame(1, kRequestN, u32(3)), first, "Received RequestN frame but missing initial response"},
      {false, frame(1, kCancel, ""), first, "Received Cancel frame but missing initial response"},
      {false, frame(1, kExt | kIgnore, u32(0x1234)), first, "Received Ext frame but missing initial response"},
      {true, frame(1, kRequestN, u32(3)), open, "Received RequestN frame for stream"},
      {true, frame(1, kCancel, ""), open, "Received Cancel frame"},
      {true, frame(1, kPayload, "x"), open, "Received stream payload frame with both next and complete flags not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Fixture f;
    StreamRecorder rec(f.log);
    f.client->sendRequestStream(Payload(), 0ms, 0ms, 1, &rec);
    if (c.afterFirst) f.peerSends({frame(1, kPayload | kNext, "x")}, 1);
    f.peerSends({c.frame}, 1);
    EXPECT_EQ(f.log.events.back(), c.streamSees + c.text);
    EXPECT_TRUE(f.closedWith("Streaming contract violation: " + c.text + ". Closing the connection."))
        << f.client->closeError().what();
    EXPECT_EQ(f.client->streamCount(), 0u);
  }
}

// A first response or an item announcing descriptors gets them from the
// socket; a batch that is not the announced one breaks the contract.
TEST(RivetStreamTest, AnnouncedDescriptorsComeWithTheFirstResponseAndItems) {
  struct Case {
    bool inItem;
    std::int32_t numFds;
    std::int64_t seqNum;
    std::size_t fdsSent;
    std::string refusal;  // empty: delivered
  };
  const std::vector<Case> cases = {
      {false, 1, 0, 1, ""},
      {false, 2, 0, 1, "got 1 FDs with seq num 0, but expected 2 / 0"},
      {true, 2, 0, 2, ""},
      {true, 1, 3, 1, "got 1 FDs with seq num 0, but expected 1 / 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.inItem) + " " + c.refusal);
    Fixture f(true);
    StreamRecorder rec(f.log);
    f.client->sendRequestStream(Payload(), 0ms, 0ms, 1, &rec);
    f.written(1);
    FdMetadata announced;
    announced.numFds_ref() = c.numFds;
    announced.fdSeqNum_ref() = c.seqNum;
    std::string md;
    if (c.inItem) {
      f.peerSends({frame(1, kPayload | kNext, "x")}, 1);
      StreamPayloadMetadata item;
      item.fdMetadata_ref() = tarn::heap_field_box<FdMetadata>(std::make_unique<FdMetadata>(announced));
      md = tarn::testing::encodeRecord<CompactWireWriter>(item);
    } else {
      ResponseRpcMetadata first;
      first.fdMetadata_ref() = tarn::heap_field_box<FdMetadata>(std::make_unique<FdMetadata>(announced));
      md = tarn::testing::encodeRecord<CompactWireWriter>(first);
    }
    std::vector<int> fds;
    for (std::size_t i = 0; i < c.fdsSent; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    f.peer.sendWithFds(frame(1, kPayload | kNext | kMetadata, withMetadata(md, "y")), fds);
    for (int fd : fds) ::close(fd);
    ASSERT_TRUE(testing::runUntil(f.loop, [&] { return f.log.events.size() >= (c.inItem ? 2u : 1u); }));
    if (c.refusal.empty()) {
      EXPECT_EQ(f.log.events.back(), c.inItem ? "next y" : "first y");
      EXPECT_EQ(f.log.fds, c.fdsSent);
      EXPECT_TRUE(f.client->good());
      // The stream ends before the recorder goes out of scope.
      f.peerSends({frame(1, kPayload | kComplete, "")}, 1);
      EXPECT_EQ(f.log.events.back(), "complete");
      EXPECT_EQ(f.client->streamCount(), 0u);
      continue;
    }
    const std::string error = "RivetException: INVALID (`popReceivedFdsFromSocket` " + c.refusal + ")";
    // The socket's error itself, before the first response and on an open
    // stream alike (not a new contract-violation error carrying its text).
    EXPECT_EQ(f.log.events.back(), (c.inItem ? "error " : "first-error ") + error);
    EXPECT_EQ(f.log.fds, 0u);
    EXPECT_TRUE(f.closedWith("Streaming contract violation: " + error + ". Closing the connection."))
        << f.client->closeError().what();
    EXPECT_EQ(f.client->streamCount(), 0u);
  }
}

TEST(RivetStreamTest, ExtFramesOnAnOpenStream) {
  Fixture f;
  StreamRecorder rec(f.log);
  f.client->sendRequestStream(Payload(), 0ms, 0ms, 1, &rec);
  f.peerSends({frame(1, kPayload | kNext, "x")}, 1);
  f.peerSends({frame(1, kExt | kIgnore, u32(0x1234))}, 0);
  EXPECT_TRUE(f.client->good());
  EXPECT_EQ(f.client->streamCount(), 1u);
  f.peerSends({frame(1, kExt, u32(0x1234))}, 1);
  EXPECT_EQ(f.log.events.back(), "error 9 Received unhandleable ext frame type (0) without ignore flag");
  EXPECT_FALSE(f.client->good());
  // Frames for an id that is not open are ignored.
  Fixture g;
  g.peerSends({frame(9, kPayload | kNext, "x")}, 0);
  EXPECT_TRUE(g.client->good());
}

TEST(RivetStreamTest, ChunkTimeoutRunsOnlyWhileItemsAreOutstanding) {
  Fixture f;
  StreamRecorder rec(f.log);
  f.client->sendRequestStream(Payload(), 0ms, 60ms, 1, &rec);
  f.written(1);
  // The first response starts the timer and the item on the one credit
  // stops it; they arrive in one read, so no slowness of the machine can
  // let the timer fire between them.
  f.peerSends({frame(1, kPayload | kNext, "x") + frame(1, kPayload | kNext, "a")}, 2);
  auto* timed = static_cast<RivetStreamServerCallbackWithChunkTimeout*>(
      static_cast<RivetStreamServerCallback*>(rec.server));
  EXPECT_EQ(timed->outstandingCredits(), 0u);
  testing::runUntil(f.loop, [] { return false; }, 150ms);
  EXPECT_EQ(f.log.events.size(), 2u);
  rec.server->onStreamRequestN(1);
  ASSERT_TRUE(testing::runUntil(f.loop, [&] { return f.log.events.size() >= 3; }, 30s));
  EXPECT_EQ(f.log.events.back(), "error 3 stream chunk timeout after 60 ms.");
  EXPECT_EQ(f.written(2), (Events{"00 00 00 01 20 00 00 00 00 01", "00 00 00 01 24 00"}));
  EXPECT_EQ(f.client->streamCount(), 0u);
}

// A client that cancels from inside the timeout's error has ended the
// stream itself: the stream is gone, and only its one CANCEL goes out.
TEST(RivetStreamTest, ACancelFromInsideTheChunkTimeoutsError) {
  Fixture f;
  StreamRecorder rec(f.log);
  rec.onError = [&] { rec.server->onStreamCancel(); };
  f.client->sendRequestStream(Payload(), 0ms, 60ms, 1, &rec);
  f.written(1);
  f.peerSends({frame(1, kPayload | kNext, "x")}, 1);
  ASSERT_TRUE(testing::runUntil(f.loop, [&] { return f.log.events.size() >= 2; }, 30s));
  EXPECT_EQ(f.log.events.back(), "error 3 stream chunk timeout after 60 ms.");
  EXPECT_EQ(f.written(1), Events{"00 00 00 01 24 00"});
  testing::spin(f.loop);
  EXPECT_EQ(f.written(0), Events{});
  EXPECT_EQ(f.client->streamCount(), 0u);
  EXPECT_TRUE(f.client->good());
}

TEST(RivetStreamTest, ConnectionCloseReachesEveryKind) {
  Fixture f;
  StreamRecorder stream(f.log);
  SinkRecorder sink(f.log);
  BiDiRecorder bidi(f.log);
  StreamRecorder waiting(f.log);
  f.client->sendRequestStream(Payload(), 0ms, 0ms, 1, &stream);
  f.client->sendRequestSink(Payload(), 0ms, &sink, std::nullopt);
  f.client->sendRequestBiDi(Payload(), 0ms, 1, &bidi, std::nullopt);
  f.client->sendRequestStream(Payload(), 0ms, 0ms, 1, &waiting);
  f.peerSends({frame(1, kPayload | kNext, "s"), frame(3, kPayload | kNext, "k"), frame(5, kPayload | kNext, "b")}, 3);
  f.log.events.clear();
  f.client->closeNow(RpcTransportError(RpcTransportError::INTERRUPTED, "bye"));
  std::sort(f.log.events.begin(), f.log.events.end());
  EXPECT_EQ(f.log.events, (Events{"error 5 bye", "error 5 bye", "final-error 5 bye", "first-error 5 bye",
                                  "sink-cancel"}));
}

// ---- sinks ----------------------------------------------------------------------

TEST(RivetSinkTest, ItemsCreditsAndTheFinalResponse) {
  Fixture f;
  SinkRecorder rec(f.log);
  f.client->sendRequestSink(Payload::makeFromData(drosk::IoChunk::copyBuffer(std::string("up"))), 0ms, &rec,
                            std::nullopt);
  // A sink asks for 1 item, which the wire counts as 2.
  EXPECT_EQ(f.written(1), Events{"00 00 00 01 1C 00 00 00 00 02 75 70"});
  f.peerSends({frame(1, kPayload | kNext, "ok"), frame(1, kRequestN, u32(2))}, 2);
  EXPECT_EQ(f.log.events, (Events{"first ok", "credits 2"}));
  ASSERT_NE(rec.server, nullptr);
  EXPECT_TRUE(rec.server->onSinkNext(StreamPayload(drosk::IoChunk::copyBuffer(std::string("i1")), {})));
  EXPECT_TRUE(rec.server->onSinkComplete());
  // Item: next with metadata (the empty record is one stop byte); then the
  // completion.
  EXPECT_EQ(f.written(2), (Events{"00 00 00 01 29 20 00 00 01 00 69 31", "00 00 00 01 29 40 00 00 01 00"}));
  f.peerSends({frame(1, kRequestN, u32(7))}, 0);  // after the completion: not passed on
  f.peerSends({frame(1, kPayload | kNext | kComplete, "done")}, 1);
  EXPECT_EQ(f.log.events, (Events{"first ok", "credits 2", "final done"}));
  EXPECT_EQ(f.client->streamCount(), 0u);
  EXPECT_TRUE(f.client->good());
}

TEST(RivetSinkTest, FramesThatEndOrBreakASink) {
  struct Case {
    std::string frame;
    std::string event;
    bool closes;
  };
  const std::vector<Case> cases = {
      {frame(1, kPayload | kNext, "x"),
       "final-error 17 Received sink payload frame with next flag set but complete flag not set", true},
      {frame(1, kPayload | kComplete, ""),
       "final-error 17 Received sink payload frame with complete flag set but next flag not set", true},
      {frame(1, kPayload, ""), "final-error 17 Received sink payload frame with both next and complete flags not set",
       true},
      {frame(1, kCancel, ""), "final-error 17 Received Cancel frame", true},
      {frame(1, kError, u32(0x201) + "e"), "final-error rpc-error e", false},
      {frame(1, kPayload | kNext | kMetadata, exceptionItem("bad")), "final-error encoded bad", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    Fixture f;
    SinkRecorder rec(f.log);
    f.client->sendRequestSink(Payload(), 0ms, &rec, std::nullopt);
    f.peerSends({frame(1, kPayload | kNext, "ok")}, 1);
    f.peerSends({c.frame}, 1);
    EXPECT_EQ(f.log.events.back(), c.event);
    EXPECT_EQ(f.client->streamCount(), 0u);
    testing::spin(f.loop);
    EXPECT_EQ(f.client->good(), !c.closes);
  }
}

TEST(RivetSinkTest, ClientErrorsAndAFirstResponseThatCompletes) {
  Fixture f;
  SinkRecorder rec(f.log);
  f.client->sendRequestSink(Payload(), 0ms, &rec, std::nullopt);
  f.written(1);
  f.peerSends({frame(1, kPayload | kNext, "ok")}, 1);
  rec.server->onSinkError(drosk::exception_holder(std::runtime_error("broke")));
  EXPECT_EQ(f.client->streamCount(), 0u);
  EXPECT_EQ(f.written(1), Events{"00 00 00 01 2C 00 00 00 02 01 62 72 6F 6B 65"});
  // A first response with next and complete is also the final response.
  SinkRecorder second(f.log);
  f.client->sendRequestSink(Payload(), 0ms, &second, std::nullopt);
  f.peerSends({frame(3, kPayload | kNext | kComplete, "both")}, 2);
  EXPECT_EQ(f.log.events[1], "first both");
  EXPECT_EQ(f.log.events[2], "final <null>");
  // A refused first response answers with ERROR CANCELED.
  SinkRecorder third(f.log);
  f.client->sendRequestSink(Payload(), 0ms, &third, std::nullopt);
  f.peerSends({frame(5, kError, u32(0x202))}, 1);
  EXPECT_EQ(f.written(3).back(), "00 00 00 05 2C 00 00 00 02 03");
}

// An item that cannot be packed (descriptors over a socket that cannot
// carry them) is refused, never sent without them: a sink ends, its client
// hearing why as the final response and the server as an APPLICATION_ERROR;
// a bidirectional channel ends only its sink side that way.
TEST(RivetSinkTest, AnItemThatCannotBePackedEndsTheSinkSide) {
  auto withFd = [] {
    StreamPayload item(drosk::IoChunk::copyBuffer(std::string("fd")), StreamPayloadMetadata());
    drosk::FdBundle::ToSendFds list;
    list.push_back(std::make_shared<const drosk::File>(::open("/dev/null", O_RDONLY | O_CLOEXEC), true));
    item.fds = drosk::FdBundle(std::move(list));
    return item;
  };
  const std::string why = "Failed to pack sink payload: File descriptors cannot be sent: the socket is not an IoFdSocket";
  Fixture f;
  SinkRecorder sink(f.log);
  f.client->sendRequestSink(Payload(), 0ms, &sink, std::nullopt);
  f.written(1);
  f.peerSends({frame(1, kPayload | kNext, "ok")}, 1);
  EXPECT_FALSE(sink.server->onSinkNext(withFd()));
  ASSERT_EQ(f.log.events.size(), 2u);
  EXPECT_NE(f.log.events[1].find("final-error"), std::string::npos) << f.log.events[1];
  EXPECT_NE(f.log.events[1].find(why), std::string::npos) << f.log.events[1];
  const auto sent = f.written(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].substr(0, 29), "00 00 00 01 2C 00 00 00 02 01");  // ERROR APPLICATION_ERROR
  EXPECT_EQ(f.client->streamCount(), 0u);
  EXPECT_TRUE(f.client->good());

  BiDiRecorder bidi(f.log);
  f.client->sendRequestBiDi(Payload(), 0ms, 3, &bidi, std::nullopt);
  f.written(1);
  f.peerSends({frame(3, kPayload | kNext, "hi")}, 1);
  EXPECT_FALSE(bidi.server->onSinkNext(withFd()));
  EXPECT_EQ(f.written(1).at(0).substr(0, 29), "00 00 00 03 2C 00 00 00 02 01");
  EXPECT_EQ(static_cast<RivetBiDiServerCallback*>(bidi.server)->state(), BidirectionalStreamState::OnlyStreamOpen);
  EXPECT_EQ(f.client->streamCount(), 1u);
  EXPECT_TRUE(f.client->good());
  // The channel still open ends while its client side exists.
  f.client->closeNow(RpcTransportError(RpcTransportError::INTERRUPTED, "bye"));
}

TEST(RivetSinkTest, CompressionFollowsTheConfiguredSizeLimit) {
  StreamPayloadMetadata md;
  CompressionConfig config;
  setCompressionCodec(config, md, 100);  // no codec: unchanged
  EXPECT_EQ(md.get_compression(), nullptr);
  CodecConfig codec;
  codec.set_zlibConfig(ZlibCompressionCodecConfig());
  config.codecConfig_ref() = codec;
  setCompressionCodec(config, md, 0);  // no limit, empty data
  EXPECT_EQ(md.get_compression(), nullptr);
  config.compressionSizeLimit_ref() = 10;
  setCompressionCodec(config, md, 10);
  EXPECT_EQ(md.get_compression(), nullptr);
  setCompressionCodec(config, md, 11);
  ASSERT_NE(md.get_compression(), nullptr);
  EXPECT_EQ(*md.get_compression(), CompressionAlgorithm::ZLIB);
  // The packed item carries the algorithm and compressed data that unpacks
  // to the original.
  const std::string original(4000, 'q');
  auto packed = packStreamPayload(StreamPayload(drosk::IoChunk::copyBuffer(original), md),
                                  *PayloadSerializer::getInstance(), false, nullptr);
  EXPECT_LT(packed.dataSize(), original.size());
  auto back = unpackPayload<StreamPayloadMetadata>(std::move(packed), false);
  EXPECT_EQ(back.data->to<std::string>(), original);
}

// ---- bidirectional channels ----------------------------------------------------------

struct BiDiFixture : Fixture {
  BiDiRecorder rec{log};
  RivetBiDiServerCallback* server() { return static_cast<RivetBiDiServerCallback*>(rec.server); }
  BiDiFixture() {
    client->sendRequestBiDi(Payload(), 0ms, 3, &rec, std::nullopt);
    written(1);
    peerSends({frame(1, kPayload | kNext, "hi")}, 1);
  }
};

// A bidirectional item that cannot be packed (descriptors over a socket
// that cannot carry them) ends the sink side with that error: the server
// gets ERROR APPLICATION_ERROR with the reason, the client callback hears
// the reason once (onSinkSendError), and the stream side goes on; with the
// stream side already ended, or canceled by the client from inside the
// call, the channel is freed. The connection then serves the next channel.
TEST(RivetBiDiTest, AnItemThatCannotBePackedIsToldToTheClientOnce) {
  const std::string why = "Failed to pack sink payload: File descriptors cannot be sent: the socket is not an IoFdSocket";
  const std::string errorFrame = hex(std::string("\0\0\0\1\x2C\0\0\0\2\1", 10) + why);
  struct Case {
    const char* name;
    bool streamEndedFirst;
    bool cancelFromInside;
  };
  for (const Case& c : {Case{"both sides open", false, false}, Case{"stream side ended first", true, false},
                        Case{"stream canceled from inside", false, true}}) {
    SCOPED_TRACE(c.name);
    BiDiFixture f;
    if (c.streamEndedFirst) f.peerSends({frame(1, kPayload | kComplete, "")}, 1);
    if (c.cancelFromInside) {
      f.rec.react = [&](const std::string& e) {
        if (e.rfind("sink-send-error", 0) == 0) {
          EXPECT_FALSE(f.rec.server->onStreamCancel());
        }
      };
    }
    StreamPayload item(drosk::IoChunk::copyBuffer(std::string("fd")), StreamPayloadMetadata());
    drosk::FdBundle::ToSendFds list;
    list.push_back(std::make_shared<const drosk::File>(::open("/dev/null", O_RDONLY | O_CLOEXEC), true));
    item.fds = drosk::FdBundle(std::move(list));
    const std::size_t before = f.log.events.size();
    EXPECT_FALSE(f.rec.server->onSinkNext(std::move(item)));
    ASSERT_EQ(f.log.events.size(), before + 1) << f.joined();
    EXPECT_EQ(f.log.events.back().rfind("sink-send-error", 0), 0u) << f.log.events.back();
    EXPECT_NE(f.log.events.back().find(why), std::string::npos) << f.log.events.back();
    f.rec.react = nullptr;

    const auto sent = f.written(c.cancelFromInside ? 2 : 1);
    ASSERT_EQ(sent.size(), c.cancelFromInside ? 2u : 1u);
    EXPECT_EQ(sent[0], errorFrame);
    if (c.cancelFromInside) {
      EXPECT_EQ(sent[1], "00 00 00 01 24 00");  // CANCEL
    }
    if (c.streamEndedFirst || c.cancelFromInside) {
      EXPECT_EQ(f.client->streamCount(), 0u);
    } else {
      EXPECT_EQ(f.server()->state(), BidirectionalStreamState::OnlyStreamOpen);
      f.peerSends({frame(1, kPayload | kNext, "a"), frame(1, kPayload | kComplete, "")}, 2);
      EXPECT_EQ(f.log.events[f.log.events.size() - 2], "next a");
      EXPECT_EQ(f.log.events.back(), "complete");
      EXPECT_EQ(f.client->streamCount(), 0u);
    }
    EXPECT_TRUE(f.client->good());

    // The next channel on the connection sends its items.
    BiDiRecorder next(f.log);
    f.client->sendRequestBiDi(Payload(), 0ms, 3, &next, std::nullopt);
    f.written(1);
    f.peerSends({frame(3, kPayload | kNext, "again")}, 1);
    EXPECT_TRUE(next.server->onSinkNext(StreamPayload(drosk::IoChunk::copyBuffer(std::string("up")), {})));
    EXPECT_EQ(f.written(1), Events{"00 00 00 03 29 20 00 00 01 00 75 70"});
    EXPECT_EQ(std::count(f.log.events.begin(), f.log.events.end(), f.log.events[before]), 1) << f.joined();
    // The open channel ends while its client side exists.
    f.client->closeNow(RpcTransportError(RpcTransportError::INTERRUPTED, "bye"));
  }
}

TEST(RivetBiDiTest, SinkEndsFirstThenTheStream) {
  BiDiFixture f;
  EXPECT_EQ(f.server()->state(), BidirectionalStreamState::StreamAndSinkOpen);
  EXPECT_TRUE(f.rec.server->onSinkNext(StreamPayload(drosk::IoChunk::copyBuffer(std::string("up")), {})));
  EXPECT_TRUE(f.rec.server->onSinkComplete());
  EXPECT_EQ(f.server()->state(), BidirectionalStreamState::OnlyStreamOpen);
  EXPECT_EQ(f.written(2), (Events{"00 00 00 01 29 20 00 00 01 00 75 70", "00 00 00 01 29 40 00 00 01 00"}));
  f.peerSends({frame(1, kRequestN, u32(4))}, 0);  // sink side closed: ignored
  f.peerSends({frame(1, kPayload | kNext, "a"), frame(1, kPayload | kNext | kComplete, "z")}, 3);
  EXPECT_EQ(f.log.events, (Events{"first hi", "next a", "next z", "complete"}));
  EXPECT_EQ(f.client->streamCount(), 0u);
}

TEST(RivetBiDiTest, StreamEndsFirstThenTheSinkIsCanceled) {
  BiDiFixture f;
  f.peerSends({frame(1, kPayload | kComplete, "")}, 1);
  EXPECT_EQ(f.server()->state(), BidirectionalStreamState::OnlySinkOpen);
  EXPECT_EQ(f.client->streamCount(), 1u);
  // Items on the closed stream side are dropped; credits still reach the
  // sink side.
  f.peerSends({frame(1, kPayload | kNext, "late"), frame(1, kRequestN, u32(2))}, 1);
  f.peerSends({frame(1, kCancel, "")}, 1);
  EXPECT_EQ(f.log.events, (Events{"first hi", "complete", "credits 2", "sink-cancel"}));
  EXPECT_EQ(f.client->streamCount(), 0u);
  EXPECT_TRUE(f.client->good());
}

TEST(RivetBiDiTest, AnErrorFrameEndsOnlyTheStreamSide) {
  BiDiFixture f;
  f.peerSends({frame(1, kError, u32(0x201))}, 1);
  EXPECT_EQ(f.log.events.back(), "error RivetException: APPLICATION_ERROR");
  EXPECT_EQ(f.server()->state(), BidirectionalStreamState::OnlySinkOpen);
  EXPECT_EQ(f.client->streamCount(), 1u);
  // The client's error on the sink side then ends the channel.
  EXPECT_FALSE(f.rec.server->onSinkError(drosk::exception_holder(RivetException(ErrorCode::CANCELED))));
  EXPECT_EQ(f.client->streamCount(), 0u);
  EXPECT_EQ(f.written(1), Events{"00 00 00 01 2C 00 00 00 02 03"});
}

TEST(RivetBiDiTest, CancelOfTheStreamSideAndConnectionClose) {
  BiDiFixture f;
  EXPECT_TRUE(f.rec.server->onStreamCancel());  // the sink side stays
  EXPECT_EQ(f.client->streamCount(), 1u);
  EXPECT_EQ(f.written(1), Events{"00 00 00 01 24 00"});
  f.client->closeNow(RpcTransportError(RpcTransportError::INTERRUPTED, "bye"));
  EXPECT_EQ(f.log.events, (Events{"first hi", "sink-cancel"}));

  BiDiFixture g;
  g.client->closeNow(RpcTransportError(RpcTransportError::INTERRUPTED, "bye"));
  EXPECT_EQ(g.log.events, (Events{"first hi", "error 5 bye", "sink-cancel"}));
}

// A violation frees the channel at once, so both sides end there, the sink
// side canceled as at a close (its caller must not send on a freed channel).
TEST(RivetBiDiTest, AViolationOnTheStreamSideClosesTheConnection) {
  BiDiFixture f;
  f.peerSends({frame(1, kPayload, "x")}, 2);
  EXPECT_EQ(f.log.events,
            (Events{"first hi", "error 17 Received stream payload frame with both next and complete flags not set",
                    "sink-cancel"}));
  EXPECT_TRUE(f.closedWith("Streaming contract violation: Received stream payload frame"));
  EXPECT_EQ(f.client->streamCount(), 0u);
}

// Once the stream side has ended (completed, or by an error frame), nothing
// more reaches it: later errors, final items and exception items from the
// server are dropped, and the sink side goes on as it was.
TEST(RivetBiDiTest, TheStreamSideEndsOnce) {
  const std::vector<std::pair<std::string, std::string>> ends = {
      {frame(1, kPayload | kComplete, ""), "complete"},
      {frame(1, kError, u32(0x201)), "error RivetException: APPLICATION_ERROR"},
  };
  const std::vector<std::string> later = {
      frame(1, kError, u32(0x201)),
      frame(1, kError, u32(0x201) + "enc"),
      frame(1, kPayload | kNext | kComplete, "z"),
      frame(1, kPayload | kNext | kComplete | kMetadata, exceptionItem("boom")),
      frame(1, kPayload | kNext | kMetadata, exceptionItem("boom")),
      frame(1, kPayload | kNext | kMetadata, bytes("00 00 02 00 00")),
  };
  for (const auto& [end, seen] : ends) {
    for (std::size_t i = 0; i < later.size(); ++i) {
      SCOPED_TRACE(seen + ", then frame " + std::to_string(i));
      BiDiFixture f;
      f.peerSends({end}, 1);
      f.peerSends({later[i], frame(1, kRequestN, u32(2))}, 1);
      EXPECT_EQ(f.log.events, (Events{"first hi", seen, "credits 2"}));
      EXPECT_EQ(f.server()->state(), BidirectionalStreamState::OnlySinkOpen);
      EXPECT_TRUE(f.client->good());
      // The sink side still ends the channel.
      EXPECT_FALSE(f.rec.server->onSinkComplete());
      EXPECT_EQ(f.client->streamCount(), 0u);
    }
    // A violation after the end cancels only the sink side.
    BiDiFixture f;
    f.peerSends({end}, 1);
    f.peerSends({frame(1, kPayload, "x")}, 1);
    EXPECT_EQ(f.log.events, (Events{"first hi", seen, "sink-cancel"}));
    EXPECT_TRUE(f.closedWith("Streaming contract violation: Received stream payload frame"));
    EXPECT_EQ(f.client->streamCount(), 0u);
  }
}

// A client may end a side from inside any call it gets. Ending the sink
// side while the server's last item is delivered leaves both sides ended:
// the channel is freed. Canceling the stream side there ends the channel
// at once.
TEST(RivetBiDiTest, ASideEndedFromInsideTheLastItem) {
  struct Case {
    const char* name;
    bool sinkCompletedBefore;
    std::function<void(BiDiServerCallback&)> act;
    bool nextResult;
    Events events;
  };
  const std::vector<Case> cases = {
      {"sink completed", false, [](BiDiServerCallback& s) { s.onSinkComplete(); }, true,
       {"first hi", "next z", "complete"}},
      {"sink error", false,
       [](BiDiServerCallback& s) { s.onSinkError(drosk::exception_holder(RivetException(ErrorCode::CANCELED))); },
       true, {"first hi", "next z", "complete"}},
      {"stream canceled after the sink completed", true, [](BiDiServerCallback& s) { s.onStreamCancel(); }, false,
       {"first hi", "next z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BiDiFixture f;
    if (c.sinkCompletedBefore) {
      EXPECT_TRUE(f.rec.server->onSinkComplete());
    }
    f.log.nextResult = c.nextResult;
    f.rec.react = [&](const std::string& e) {
      if (e == "next z") c.act(*f.rec.server);
    };
    f.peerSends({frame(1, kPayload | kNext | kComplete, "z")}, c.events.size() - 1);
    testing::spin(f.loop);
    EXPECT_EQ(f.log.events, c.events);
    EXPECT_EQ(f.client->streamCount(), 0u);
    EXPECT_TRUE(f.client->good());
  }
}

// A client that ends its sink side from inside the end of the stream side
// has ended the channel itself: it is freed, and no sink cancel follows.
// The end is a violation's error, or the completion a first response
// carried.
TEST(RivetBiDiTest, TheSinkSideEndedFromInsideTheStreamSidesEnd) {
  {
    BiDiFixture f;
    f.rec.react = [&](const std::string& e) {
      if (e.rfind("error 17", 0) == 0) f.rec.server->onSinkComplete();
    };
    f.peerSends({frame(1, kPayload, "x")}, 1);
    testing::spin(f.loop);
    EXPECT_EQ(f.log.events,
              (Events{"first hi", "error 17 Received stream payload frame with both next and complete flags not set"}));
    EXPECT_TRUE(f.closedWith("Streaming contract violation: Received stream payload frame"));
    EXPECT_EQ(f.client->streamCount(), 0u);
  }
  Fixture f;
  BiDiRecorder rec(f.log);
  rec.react = [&](const std::string& e) {
    if (e == "complete") rec.server->onSinkComplete();
  };
  f.client->sendRequestBiDi(Payload(), 0ms, 3, &rec, std::nullopt);
  f.written(1);
  f.peerSends({frame(1, kPayload | kNext | kComplete, "hi")}, 2);
  testing::spin(f.loop);
  EXPECT_EQ(f.log.events, (Events{"first hi", "complete"}));
  EXPECT_EQ(f.written(1), Events{"00 00 00 01 29 40 00 00 01 00"});
  EXPECT_EQ(f.client->streamCount(), 0u);
  EXPECT_TRUE(f.client->good());
}

}  // namespace
}  // namespace tarn::rivet
