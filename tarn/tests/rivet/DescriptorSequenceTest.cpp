// A connection's descriptor bundles over a descriptor-passing socket pair:
// whatever becomes of one frame (refused before it is written, refused when
// its reply is read, answered after its request timed out), every later
// request and reply travels with its own descriptors, and none stays open.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <algorithm>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../RecordTestUtil.h"
#include "RivetTestUtil.h"
#include "ScriptedPeer.h"
#include "support/PeerDescriptors.h"
#include "support/RivetFrames.h"
#include "drosk/io/async/IoFdSocket.h"
#include "drosk/io/async/IoLoop.h"
#include "drosk/system/File.h"
#include "tarn/RpcAppError.h"
#include "tarn/async/StreamCallbacks.h"
#include "tarn/async/StreamPayloads.h"
#include "drosk/compression/CodecFactory.h"
#include "tarn/protocol/CompactProtocol.h"
#include "tarn/rivet/FdSocket.h"
#include "tarn/rivet/RivetFlags.h"
#include "tarn/rivet/client/SingleRequestCallbacks.h"
#include "tarn/rivet/client/detail/UnfinishedPayloads.h"
#include "RivetClientTestPeer.h"
#include "tarn/protocol/CompactProtocol.h"
#include "tarn/rivet/client/RivetStreamCallbacks.h"
#include "tarn/rivet/payload/ChecksumPayloadSerializerStrategy.h"
#include "tarn/rivet/payload/CustomCompressionPayloadSerializerStrategy.h"
#include "tarn/rivet/payload/PayloadCodec.h"

namespace tarn::rivet {
namespace {

using testing::frame;
using testing::withMetadata;
using testing::openFdCount;

using namespace std::chrono_literals;
using testing::bytes;
using transport::RpcTransportError;

constexpr std::uint16_t kReply = 0x2860, kReplyWithMetadata = 0x2960, kItemWithMetadata = 0x2920;
// A first fragment with metadata (next, follows), and a last one without.
constexpr std::uint16_t kFirstFragment = 0x29A0, kLastFragmentNoMetadata = 0x2860;


int openDevNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

struct Seen {
  bool done = false;
  std::string error;
  int errorType = -1;
  std::string data;
  std::size_t fds = 0;
};

class Recorder : public RequestClientCallback {
 public:
  explicit Recorder(Seen& s) : seen_(s) {}
  void onResponse(ClientReplyState&& state) noexcept override {
    seen_.done = true;
    if (state.buffer()) seen_.data = state.buffer()->to<std::string>();
    if (state.header()) seen_.fds = state.header()->fds().size();
    delete this;
  }
  void onResponseError(drosk::exception_holder ew) noexcept override {
    seen_.done = true;
    seen_.error = ew.get_exception<std::exception>()->what();
    if (auto* t = ew.get_exception<RpcTransportError>()) seen_.errorType = t->getType();
    delete this;
  }

 private:
  Seen& seen_;
};

// A stream's server side that only has to exist.
class IdleStream : public RivetClient::ServerCallback {
 public:
  IdleStream(RivetClient& c, StreamId id) : ServerCallback(id, Kind::STREAM), client_(c) {}
  void onInitialError(drosk::exception_holder) override { client_.freeStream(streamId()); }
  void onNotStarted(drosk::exception_holder) override {}
  void onConnectionClosed(drosk::exception_holder) override {}
  void handleFrame(FrameType, std::unique_ptr<drosk::IoChunk>) override {}

 private:
  RivetClient& client_;
};

// A pipe whose write end travels with one request; the peer writes into
// whatever descriptor arrives, and the read end tells which request it was.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
    r = p[0];
    w = p[1];
  }
  ~Pipe() {
    ::close(r);
    if (w >= 0) ::close(w);
  }
  std::string read() {
    char buf[16];
    const ssize_t n = ::read(r, buf, sizeof buf);
    return n > 0 ? std::string(buf, std::size_t(n)) : std::string();
  }
};

struct Fixture {
  drosk::IoLoop loop;
  testing::ScriptedPeer peer;
  RivetClient* client;
  std::vector<int> received;  // descriptors the peer got

  Fixture() {
    client = new RivetClient(loop, RivetClient::TransportPtr(peer.makeClientFdSocket(loop)),
                             drosk::IoChunk::copyBuffer(bytes("15 02 00")), false);
  }
  ~Fixture() {
    client->destroy();
    for (int fd : received) ::close(fd);
    for (int fd : keptFds) ::close(fd);
  }

  // The request payload, carrying the pipe's write end numbered for this
  // socket as packing numbers it.
  Payload payload(const std::string& data, Pipe* pipe = nullptr) {
    Payload p = Payload::makeFromData(drosk::IoChunk::copyBuffer(data));
    if (pipe) {
      drosk::FdBundle::ToSendFds list;
      list.push_back(std::make_shared<const drosk::File>(pipe->w, true));
      pipe->w = -1;
      drosk::FdBundle fds(std::move(list));
      makeFdAnnouncement(fds, client->transport());
      p.fds() = std::move(fds);
    }
    return p;
  }
  void call(Seen& seen, Payload&& p, std::chrono::milliseconds timeout = 0ms) {
    RequestRpcMetadata md;
    md.protocol_ref() = ProtocolId::COMPACT;
    md.name_ref() = "heartbeat";
    sendSingleRequestSingleResponse(*client, md, timeout, 1, std::move(p),
                                    RequestClientCallback::Ptr(new Recorder(seen)));
  }

  // Reads what the client wrote, keeping the descriptors beside the bytes.
  void drainWithFds() { testing::drainWithFds(peer, received); }
  std::size_t framesWritten() {
    drainWithFds();
    return peer.frames().size();
  }
  bool waitFrames(std::size_t n) {
    return testing::runUntil(loop, [&] { return framesWritten() >= n; }, 30s);
  }
  bool waitDone(std::initializer_list<const Seen*> seen) {
    return testing::runUntil(
        loop,
        [&] {
          for (const Seen* s : seen)
            if (!s->done) return false;
          return true;
        },
        30s);
  }

  // A reply whose metadata announces `count` descriptors numbered from
  // `seqNum`, sent in one message with that many descriptors.
  template <class Metadata>
  void reply(std::uint32_t id, Metadata md, std::int64_t seqNum, int count, const std::string& data = "r",
             std::uint16_t typeAndFlags = kReplyWithMetadata) {
    FdMetadata& announced = md.fdMetadata_ref().emplace();
    announced.fdSeqNum_ref() = seqNum;
    announced.numFds_ref() = count;
    const std::string bytes =
        frame(id, typeAndFlags, withMetadata(tarn::testing::encodeRecord<CompactWireWriter>(md), data));
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) fds.push_back(newFd());
    peer.sendWithFds(bytes, fds);
    for (int fd : fds) sent(fd);
  }
  // The descriptors the peer sends: opened ahead when the test must not
  // need a free slot for them, and then kept open until the end (as a peer
  // in another process would), so that they free none either.
  std::vector<int> spareFds, keptFds;
  bool keepSent = false;
  void sent(int fd) {
    if (keepSent) keptFds.push_back(fd);
    else ::close(fd);
  }
  int newFd() {
    if (spareFds.empty()) return openDevNull();
    const int fd = spareFds.back();
    spareFds.pop_back();
    return fd;
  }

  // Sends the bytes in one message with `count` copies of one descriptor
  // (each arrives as a descriptor of its own).
  void sendWithCopies(const std::string& bytes, int count, int copied = -1) {
    const int fd = copied >= 0 ? copied : openDevNull();
    peer.sendWithFds(bytes, std::vector<int>(std::size_t(count), fd));
    if (fd != copied) ::close(fd);
  }
  // The descriptors the client's socket holds that no payload has taken.
  std::size_t unclaimedFds() { return findFdSocket(client->transport())->receivedFdCount(); }
  // The first fragment of a payload whose metadata is cut short: it may
  // still claim a bundle that came before it.
  static std::string unfinishedMetadata(std::uint32_t id) {
    ResponseRpcMetadata md;
    // About 100 bytes of it arrive.
    drosk::ChunkedNodeMap<std::string, std::string> padding;
    padding["padding"] = std::string(200, 'p');
    md.otherMetadata_ref() = std::move(padding);
    FdMetadata& announced = md.fdMetadata_ref().emplace();
    announced.fdSeqNum_ref() = 0;
    announced.numFds_ref() = 1;
    const std::string encoded = tarn::testing::encodeRecord<CompactWireWriter>(md);
    return frame(id, kFirstFragment, withMetadata(encoded.substr(0, encoded.size() / 2), ""));
  }

  // The same payload in two fragments, cut inside its data or inside its
  // metadata; the first goes out with the descriptors, the second is
  // returned for the test to send when it wants.
  enum class Cut { IN_DATA, IN_METADATA };
  template <class Metadata>
  std::string firstFragment(std::uint32_t id, Metadata md, std::int64_t seqNum, int count, Cut cut,
                            const std::string& data = "fragmented") {
    FdMetadata& announced = md.fdMetadata_ref().emplace();
    announced.fdSeqNum_ref() = seqNum;
    announced.numFds_ref() = count;
    const std::string encoded = tarn::testing::encodeRecord<CompactWireWriter>(md);
    std::string first, second;
    if (cut == Cut::IN_DATA) {
      first = frame(id, kFirstFragment, withMetadata(encoded, data.substr(0, 1)));
      second = frame(id, kLastFragmentNoMetadata, data.substr(1));
    } else {
      const std::size_t half = encoded.size() / 2;
      first = frame(id, kFirstFragment, withMetadata(encoded.substr(0, half), ""));
      second = frame(id, kReplyWithMetadata, withMetadata(encoded.substr(half), data));
    }
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) fds.push_back(newFd());
    peer.sendWithFds(first, fds);
    for (int fd : fds) sent(fd);
    return second;
  }

  // Good descriptor replies after whatever came before: one whole, one in
  // fragments, each with its own bundle, numbered from `seqNum` (the
  // socket numbers each received descriptor).
  void expectGoodReplies(std::int64_t seqNum) {
    Seen whole, fragmented;
    const std::size_t before = framesWritten();
    call(whole, payload("whole"));
    call(fragmented, payload("fragmented"));
    // The requests' frames, whatever else the client writes meanwhile.
    auto idOf = [&](const std::string& data) -> std::optional<std::uint32_t> {
      const auto frames = peer.frames();
      for (std::size_t i = before; i < frames.size(); ++i) {
        const std::string& f = frames[i];
        if (f.size() < 6 + data.size() || f.compare(f.size() - data.size(), data.size(), data) != 0) continue;
        return std::uint32_t(std::uint8_t(f[0])) << 24 | std::uint32_t(std::uint8_t(f[1])) << 16 |
               std::uint32_t(std::uint8_t(f[2])) << 8 | std::uint8_t(f[3]);
      }
      return std::nullopt;
    };
    ASSERT_TRUE(testing::runUntil(
        loop, [&] { return (drainWithFds(), idOf("whole") && idOf("fragmented")); }, 30s));
    const std::uint32_t wholeId = *idOf("whole"), fragmentedId = *idOf("fragmented");
    reply(wholeId, ResponseRpcMetadata(), seqNum, 1, "whole");
    peer.send(firstFragment(fragmentedId, ResponseRpcMetadata(), seqNum + 1, 2, Cut::IN_METADATA));
    ASSERT_TRUE(waitDone({&whole, &fragmented}));
    EXPECT_EQ(whole.error, "");
    EXPECT_EQ(whole.data, "whole");
    EXPECT_EQ(whole.fds, 1u);
    EXPECT_EQ(fragmented.error, "");
    EXPECT_EQ(fragmented.data, "fragmented");
    EXPECT_EQ(fragmented.fds, 2u);
    EXPECT_TRUE(client->good());
    EXPECT_EQ(RivetClientTestPeer(*client).unfinishedPayloads(), 0u);
  }
};

ResponseRpcMetadata exceptionWithoutItsKind() {
  PayloadExceptionMetadataBase base;
  base.name_utf8_ref() = "MyError";
  base.what_utf8_ref() = "it broke";
  PayloadMetadata pm;
  pm.set_exceptionMetadata(std::move(base));
  ResponseRpcMetadata md;
  md.payloadMetadata_ref() = std::move(pm);
  return md;
}

// Requests refused after their descriptors were numbered (while detached,
// for a refused initial request-n, without a method name) give the numbers
// back: the requests after them, with and without descriptors and batched
// in one write, all go out, each with its own descriptor.
TEST(RivetDescriptorSequenceTest, RequestsRefusedAfterPackingLeaveTheSequenceWhole) {
  const int baseline = openFdCount();
  {
    Fixture f;
    Pipe detachedPipe, streamPipe, namelessPipe, firstPipe, secondPipe;

    f.client->detachIoLoop();
    Seen detached;
    f.call(detached, f.payload("detached", &detachedPipe));
    EXPECT_EQ(detached.error, "Cannot send requests on a detached client");
    f.client->attachIoLoop(f.loop);

    EXPECT_THROW(f.client->sendRequestStreamChannel(StreamId(1001), f.payload("stream", &streamPipe), 0ms, -1,
                                                    std::make_unique<IdleStream>(*f.client, StreamId(1001)), false),
                 std::logic_error);

    RequestRpcMetadata nameless;
    nameless.protocol_ref() = ProtocolId::COMPACT;
    Seen unused;
    EXPECT_THROW(sendSingleRequestSingleResponse(*f.client, nameless, 0ms, 1, f.payload("nameless", &namelessPipe),
                                                 RequestClientCallback::Ptr(new Recorder(unused))),
                 bad_optional_field_access);
    RequestRpcMetadata protocolless;
    protocolless.name_ref() = "heartbeat";
    EXPECT_THROW(sendSingleRequestSingleResponse(*f.client, protocolless, 0ms, 1, f.payload("protocolless"),
                                                 RequestClientCallback::Ptr(new Recorder(unused))),
                 bad_optional_field_access);

    // One loop iteration: plain, with a descriptor, plain, and a
    // fire-and-forget request with a descriptor.
    Seen plain1, carrying, plain2, fnf;
    f.call(plain1, f.payload("plain1"));
    f.call(carrying, f.payload("carrying", &firstPipe));
    f.call(plain2, f.payload("plain2"));
    sendSingleRequestNoResponse(*f.client, f.payload("fnf", &secondPipe),
                                RequestClientCallback::Ptr(new Recorder(fnf)));

    // The request refused while detached left the SETUP frame to the first
    // request written.
    ASSERT_TRUE(f.waitFrames(5)) << f.framesWritten();
    ASSERT_TRUE(f.waitDone({&fnf}));
    EXPECT_EQ(fnf.error, "");
    EXPECT_TRUE(f.client->good());
    auto frames = f.peer.frames();
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0].substr(0, 6), std::string("\0\0\0\0\x05\0", 6));
    EXPECT_EQ(frames[1].substr(6), "plain1");
    EXPECT_EQ(frames[2].substr(6), "carrying");
    EXPECT_EQ(frames[3].substr(6), "plain2");
    EXPECT_EQ(frames[4].substr(6), "fnf");

    // Each descriptor is its own request's pipe.
    ASSERT_EQ(f.received.size(), 2u);
    ASSERT_EQ(::write(f.received[0], "1", 1), 1);
    ASSERT_EQ(::write(f.received[1], "2", 1), 1);
    EXPECT_EQ(firstPipe.read(), "1");
    EXPECT_EQ(secondPipe.read(), "2");

    // The refused request took stream id 1; the others answer normally.
    f.peer.send(frame(3, kReply, "ok1") + frame(5, kReply, "ok2") + frame(7, kReply, "ok3"));
    ASSERT_TRUE(f.waitDone({&plain1, &carrying, &plain2}));
    EXPECT_EQ(plain1.data, "ok1");
    EXPECT_EQ(carrying.data, "ok2");
    EXPECT_EQ(plain2.data, "ok3");
    EXPECT_EQ(plain1.error + carrying.error + plain2.error, "");
  }
  EXPECT_EQ(openFdCount(), baseline);
}

// A reply refused for its payload metadata still takes its descriptors off
// the socket and closes them; the replies after it get their own.
TEST(RivetDescriptorSequenceTest, ARefusedReplyTakesItsOwnDescriptors) {
  const int baseline = openFdCount();
  {
    Fixture f;
    Seen missingKind, invalidType, one, two;
    for (Seen* s : {&missingKind, &invalidType, &one, &two}) f.call(*s, f.payload("q"));
    ASSERT_TRUE(f.waitFrames(5));

    ResponseRpcMetadata emptyUnion;
    emptyUnion.payloadMetadata_ref() = PayloadMetadata();
    f.reply(1, exceptionWithoutItsKind(), 0, 1);
    f.reply(3, emptyUnion, 1, 2);
    f.reply(5, ResponseRpcMetadata(), 3, 1, "one");
    f.reply(7, ResponseRpcMetadata(), 4, 2, "two");
    ASSERT_TRUE(f.waitDone({&missingKind, &invalidType, &one, &two}));

    EXPECT_EQ(missingKind.error, "Missing payload exception metadata");
    EXPECT_EQ(invalidType.error, "Invalid payload metadata type");
    EXPECT_EQ(one.error, "");
    EXPECT_EQ(one.data, "one");
    EXPECT_EQ(one.fds, 1u);
    EXPECT_EQ(two.error, "");
    EXPECT_EQ(two.data, "two");
    EXPECT_EQ(two.fds, 2u);
    EXPECT_TRUE(f.client->good());
  }
  EXPECT_EQ(openFdCount(), baseline);
}

// A reply that comes after its request timed out, and an item for a stream
// that is not open, are dropped with the descriptors they announce; the
// replies after them get their own.
TEST(RivetDescriptorSequenceTest, LateFramesTakeTheirDescriptorsWithThem) {
  const int baseline = openFdCount();
  {
    Fixture f;
    Seen late;
    f.call(late, f.payload("late"), 1ms);
    ASSERT_TRUE(f.waitDone({&late}));
    EXPECT_EQ(late.errorType, RpcTransportError::TIMED_OUT);

    f.reply(1, ResponseRpcMetadata(), 0, 1);
    f.reply(99, StreamPayloadMetadata(), 1, 2);
    Seen one, two;
    f.call(one, f.payload("one"));
    f.call(two, f.payload("two"));
    ASSERT_TRUE(f.waitFrames(4));
    f.reply(3, ResponseRpcMetadata(), 3, 1, "one");
    f.reply(5, ResponseRpcMetadata(), 4, 2, "two");
    ASSERT_TRUE(f.waitDone({&one, &two}));
    EXPECT_EQ(one.error, "");
    EXPECT_EQ(one.fds, 1u);
    EXPECT_EQ(two.error, "");
    EXPECT_EQ(two.fds, 2u);
    EXPECT_TRUE(f.client->good());
  }
  EXPECT_EQ(openFdCount(), baseline);
}

// A stream's client side that keeps what reached it.
class StreamSeen : public TransportStreamClientCallback {
 public:
  std::string error;
  bool first = false;
  bool onFirstResponse(FirstResponsePayload&&, drosk::IoLoop*, StreamServerCallback*) override {
    first = true;
    return true;
  }
  void onFirstResponseError(drosk::exception_holder ew) override { error = ew.what(); }
  bool onStreamNext(StreamPayload&&) override { return true; }
  void onStreamError(drosk::exception_holder ew) override { error = ew.what(); }
  void onStreamComplete() override {}
  void resetServerCallback(StreamServerCallback&) override {}
};

// A stream's first response refused for its checksum takes its descriptors
// off the socket and closes them; the replies after it get their own.
TEST(RivetDescriptorSequenceTest, AStreamsRefusedFirstResponseTakesItsOwnDescriptors) {
  const int baseline = openFdCount();
  {
    Fixture f;
    StreamSeen stream;
    f.client->sendRequestStream(f.payload("stream"), 0ms, 0ms, 1, &stream, 1);
    Seen one, two;
    f.call(one, f.payload("one"));
    f.call(two, f.payload("two"));
    ASSERT_TRUE(f.waitFrames(4));

    ResponseRpcMetadata wrongSum;
    wrongSum.checksum_ref() = Checksum(AllFieldsConstructor{}, ChecksumAlgorithm::CRC32, 12345, 7);
    f.reply(1, wrongSum, 0, 2, "first");
    f.reply(3, ResponseRpcMetadata(), 2, 1, "one");
    f.reply(5, ResponseRpcMetadata(), 3, 2, "two");
    ASSERT_TRUE(f.waitDone({&one, &two}));
    EXPECT_FALSE(stream.first);
    EXPECT_NE(stream.error.find("Checksum mismatch"), std::string::npos) << stream.error;
    EXPECT_EQ(one.error, "");
    EXPECT_EQ(one.data, "one");
    EXPECT_EQ(one.fds, 1u);
    EXPECT_EQ(two.error, "");
    EXPECT_EQ(two.data, "two");
    EXPECT_EQ(two.fds, 2u);
    EXPECT_TRUE(f.client->good());
  }
  EXPECT_EQ(openFdCount(), baseline);
}

// With the checksum strategy a reply and a stream item are refused by the
// unpack itself, as is a reply whose data does not decompress; the descriptors their metadata announces still come off
// the socket and close, and the frames after them get their own.
TEST(RivetDescriptorSequenceTest, PayloadsTheChecksumStrategyRefusesTakeTheirDescriptors) {
  const int baseline = openFdCount();
  {
    Fixture f;
    f.client->setPayloadSerializer(std::make_unique<PayloadSerializer>(
        ChecksumPayloadSerializerStrategy<DefaultPayloadSerializerStrategy>()));
    const Checksum wrong(AllFieldsConstructor{}, ChecksumAlgorithm::CRC32, 12345, 7);
    StreamSeen stream;
    f.client->sendRequestStream(f.payload("stream"), 0ms, 0ms, 5, &stream);
    Seen refused, undecompressed, one, two;
    for (Seen* s : {&refused, &undecompressed, &one, &two}) f.call(*s, f.payload("q"));
    ASSERT_TRUE(f.waitFrames(6));

    // The stream opens, then an item with a wrong checksum ends it.
    f.peer.send(frame(1, 0x2820, "first"));
    ASSERT_TRUE(testing::runUntil(f.loop, [&] { return stream.first; }, 30s));
    StreamPayloadMetadata item;
    item.checksum_ref() = wrong;
    f.reply(1, item, 0, 2, "item", kItemWithMetadata);
    ResponseRpcMetadata reply;
    reply.checksum_ref() = wrong;
    f.reply(3, reply, 2, 1, "refused");
    // Data that claims a compression it does not have fails in the unpack
    // too.
    ResponseRpcMetadata compressed;
    compressed.set_compression(CompressionAlgorithm::ZLIB);
    f.reply(5, compressed, 3, 1, "not zlib");
    f.reply(7, ResponseRpcMetadata(), 4, 1, "one");
    f.reply(9, ResponseRpcMetadata(), 5, 2, "two");
    ASSERT_TRUE(f.waitDone({&refused, &undecompressed, &one, &two}));
    EXPECT_NE(stream.error.find("Checksum mismatch"), std::string::npos) << stream.error;
    EXPECT_NE(refused.error.find("Checksum mismatch"), std::string::npos) << refused.error;
    EXPECT_NE(undecompressed.error.find("decompression failure"), std::string::npos) << undecompressed.error;
    EXPECT_EQ(one.error, "");
    EXPECT_EQ(one.data, "one");
    EXPECT_EQ(one.fds, 1u);
    EXPECT_EQ(two.error, "");
    EXPECT_EQ(two.data, "two");
    EXPECT_EQ(two.fds, 2u);
    EXPECT_TRUE(f.client->good());
  }
  EXPECT_EQ(openFdCount(), baseline);
}

// The stream id of the last frame the client wrote.
std::uint32_t lastFrameId(Fixture& f) {
  const auto frames = f.peer.frames();
  const std::string& last = frames.back();
  return std::uint32_t(std::uint8_t(last[0])) << 24 | std::uint32_t(std::uint8_t(last[1])) << 16 |
         std::uint32_t(std::uint8_t(last[2])) << 8 | std::uint8_t(last[3]);
}

// A reply whose request timed out between its fragments, and a reply in
// fragments that comes only after its request timed out, cut in its data
// or in its metadata: each is dropped with the descriptors its metadata
// announces, and the replies after it get their own.
TEST(RivetDescriptorSequenceTest, RepliesEndedBetweenTheirFragmentsTakeTheirDescriptors) {
  const int baseline = openFdCount();
  {
    Fixture f;
    std::int64_t seq = 0;
    for (auto cut : {Fixture::Cut::IN_DATA, Fixture::Cut::IN_METADATA}) {
      for (bool timedOutFirst : {false, true}) {
        SCOPED_TRACE(std::string(cut == Fixture::Cut::IN_DATA ? "cut in the data" : "cut in the metadata") +
                     (timedOutFirst ? ", timed out before the first fragment" : ", timed out between them"));
        Seen late;
        const std::size_t before = f.framesWritten();
        // Between the fragments: the time-out comes while the test waits
        // for it after the first fragment (on a slow machine it may come
        // before; either way the payload is dropped whole).
        f.call(late, f.payload("late"), timedOutFirst ? 1ms : 300ms);
        ASSERT_TRUE(f.waitFrames(before + 1));
        const std::uint32_t id = lastFrameId(f);
        if (timedOutFirst) {
          ASSERT_TRUE(f.waitDone({&late}));
        }
        const std::string rest = f.firstFragment(id, ResponseRpcMetadata(), seq, 2, cut);
        seq += 2;
        ASSERT_TRUE(f.waitDone({&late}));
        EXPECT_EQ(late.errorType, RpcTransportError::TIMED_OUT);
        f.peer.send(rest);
        f.expectGoodReplies(seq);
        seq += 3;
      }
    }
  }
  EXPECT_EQ(openFdCount(), baseline);
}

// A stream's client side that counts its items and their descriptors.
class ItemStream : public TransportStreamClientCallback {
 public:
  StreamServerCallback* server = nullptr;
  bool first = false;
  bool ended = false;
  std::string error;
  int items = 0;
  std::size_t fds = 0;
  bool onFirstResponse(FirstResponsePayload&&, drosk::IoLoop*, StreamServerCallback* s) override {
    server = s;
    first = true;
    return true;
  }
  void onFirstResponseError(drosk::exception_holder ew) override {
    error = ew.what();
    ended = true;
  }
  bool onStreamNext(StreamPayload&& item) override {
    ++items;
    fds += item.fds.size();
    return true;
  }
  void onStreamError(drosk::exception_holder ew) override {
    error = ew.what();
    ended = true;
  }
  void onStreamComplete() override { ended = true; }
  void resetServerCallback(StreamServerCallback&) override {}
};

// A stream canceled, or timed out waiting for its next item, while an
// item's fragments are buffered: the item is dropped with the descriptors
// its metadata announces, and the replies after it get their own.
TEST(RivetDescriptorSequenceTest, StreamsEndedBetweenAnItemsFragmentsTakeItsDescriptors) {
  const int baseline = openFdCount();
  {
    Fixture f;
    std::int64_t seq = 0;
    struct Case {
      Fixture::Cut cut;
      bool chunkTimeout;
    };
    for (const Case c : {Case{Fixture::Cut::IN_DATA, false}, Case{Fixture::Cut::IN_METADATA, false},
                         Case{Fixture::Cut::IN_DATA, true}, Case{Fixture::Cut::IN_METADATA, true}}) {
      SCOPED_TRACE(std::string(c.cut == Fixture::Cut::IN_DATA ? "cut in the data" : "cut in the metadata") +
                   (c.chunkTimeout ? ", chunk timeout" : ", canceled"));
      ItemStream stream;
      const std::size_t before = f.framesWritten();
      f.client->sendRequestStream(f.payload("stream"), 0ms, c.chunkTimeout ? 100ms : 0ms, 5, &stream);
      ASSERT_TRUE(f.waitFrames(before + 1));
      const std::uint32_t id = lastFrameId(f);
      f.peer.send(frame(id, 0x2820, "first"));
      ASSERT_TRUE(testing::runUntil(f.loop, [&] { return stream.first; }, 30s));
      const std::string rest = f.firstFragment(id, StreamPayloadMetadata(), seq, 2, c.cut);
      seq += 2;
      testing::spin(f.loop);  // the first fragment is read and buffered
      if (c.chunkTimeout) {
        ASSERT_TRUE(testing::runUntil(f.loop, [&] { return stream.ended; }, 30s));
        EXPECT_NE(stream.error.find("stream chunk timeout"), std::string::npos) << stream.error;
      } else {
        stream.server->onStreamCancel();
      }
      f.peer.send(rest);
      f.expectGoodReplies(seq);
      seq += 3;
      EXPECT_EQ(stream.items, 0);
      EXPECT_EQ(f.client->streamCount(), 0u);
    }
  }
  EXPECT_EQ(openFdCount(), baseline);
}

// A sink's client side that keeps its final response.
class SinkSeen : public SinkClientCallback {
 public:
  SinkServerCallback* server = nullptr;
  bool first = false;
  bool done = false;
  std::string error;
  std::string data;
  std::size_t fds = 0;
  bool onFirstResponse(FirstResponsePayload&&, drosk::IoLoop*, SinkServerCallback* s) override {
    server = s;
    first = true;
    return true;
  }
  void onFirstResponseError(drosk::exception_holder ew) override {
    error = ew.what();
    done = true;
  }
  void onFinalResponse(StreamPayload&& payload) override {
    if (payload.payload) data = payload.payload->to<std::string>();
    fds = payload.fds.size();
    done = true;
  }
  void onFinalResponseError(drosk::exception_holder ew) override {
    error = ew.what();
    done = true;
  }
  bool onSinkRequestN(std::int32_t) override { return true; }
  void resetServerCallback(SinkServerCallback&) override {}
};

// A bidirectional channel's client side that counts its items and their
// descriptors.
class BiDiSeen : public BiDiClientCallback {
 public:
  BiDiServerCallback* server = nullptr;
  bool first = false;
  bool complete = false;
  std::string error;
  int items = 0;
  std::size_t fds = 0;
  bool onFirstResponse(FirstResponsePayload&&, drosk::IoLoop*, BiDiServerCallback* s) override {
    server = s;
    first = true;
    return true;
  }
  void onFirstResponseError(drosk::exception_holder ew) override { error = ew.what(); }
  bool onStreamNext(StreamPayload&& item) override {
    ++items;
    fds += item.fds.size();
    return true;
  }
  bool onStreamError(drosk::exception_holder ew) override {
    error = ew.what();
    return true;
  }
  bool onStreamComplete() override {
    complete = true;
    return true;
  }
  bool onSinkRequestN(std::int32_t) override { return true; }
  bool onSinkCancel() override { return true; }
  void resetServerCallback(BiDiServerCallback&) override {}
};

// A sink's final response and a bidirectional channel's items that carry
// descriptors deliver them with the payload; the replies after them get
// their own.
TEST(RivetDescriptorSequenceTest, SinkAndBidirectionalRepliesDeliverTheirDescriptors) {
  const int baseline = openFdCount();
  {
    Fixture f;
    SinkSeen sink;
    f.client->sendRequestSink(f.payload("sink"), 0ms, &sink, std::nullopt);
    ASSERT_TRUE(f.waitFrames(2));
    const std::uint32_t sinkId = lastFrameId(f);
    f.peer.send(frame(sinkId, 0x2820, "first"));
    ASSERT_TRUE(testing::runUntil(f.loop, [&] { return sink.first; }, 30s));
    f.reply(sinkId, StreamPayloadMetadata(), 0, 2, "final");
    ASSERT_TRUE(testing::runUntil(f.loop, [&] { return sink.done; }, 30s));
    EXPECT_EQ(sink.error, "");
    EXPECT_EQ(sink.data, "final");
    EXPECT_EQ(sink.fds, 2u);

    BiDiSeen bidi;
    f.client->sendRequestBiDi(f.payload("bidi"), 0ms, 3, &bidi, std::nullopt);
    ASSERT_TRUE(f.waitFrames(3));
    const std::uint32_t bidiId = lastFrameId(f);
    f.peer.send(frame(bidiId, 0x2820, "first"));
    ASSERT_TRUE(testing::runUntil(f.loop, [&] { return bidi.first; }, 30s));
    f.reply(bidiId, StreamPayloadMetadata(), 2, 1, "item", kItemWithMetadata);
    f.reply(bidiId, StreamPayloadMetadata(), 3, 2, "last", kReplyWithMetadata);
    ASSERT_TRUE(testing::runUntil(f.loop, [&] { return bidi.complete; }, 30s));
    EXPECT_EQ(bidi.error, "");
    EXPECT_EQ(bidi.items, 2);
    EXPECT_EQ(bidi.fds, 3u);
    EXPECT_TRUE(bidi.server->onSinkComplete() == false);  // both sides ended

    f.expectGoodReplies(5);
  }
  EXPECT_EQ(openFdCount(), baseline);
}

// An item whose metadata announces more descriptors than came with it ends
// its stream, sink or channel with the socket's own error, whatever the
// kind: a failure of this side, never dressed as an error the peer encoded
// (which would lose its text); the connection closes.
TEST(RivetDescriptorSequenceTest, AnItemsMissingDescriptorsReachTheClientAsTheSocketsOwnError) {
  const int baseline = openFdCount();
  enum class Opened { STREAM, SINK, BIDI };
  const struct {
    const char* name;
    Opened kind;
    std::uint16_t item;  // a stream item, a sink's final response
  } rows[] = {
      {"stream", Opened::STREAM, kItemWithMetadata},
      {"sink", Opened::SINK, kReplyWithMetadata},
      {"bidirectional", Opened::BIDI, kItemWithMetadata},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Fixture f;
    ItemStream stream;
    SinkSeen sink;
    BiDiSeen bidi;
    bool* first = nullptr;
    std::string* error = nullptr;
    switch (r.kind) {
      case Opened::STREAM:
        f.client->sendRequestStream(f.payload("open"), 0ms, 0ms, 5, &stream);
        first = &stream.first;
        error = &stream.error;
        break;
      case Opened::SINK:
        f.client->sendRequestSink(f.payload("open"), 0ms, &sink, std::nullopt);
        first = &sink.first;
        error = &sink.error;
        break;
      case Opened::BIDI:
        f.client->sendRequestBiDi(f.payload("open"), 0ms, 3, &bidi, std::nullopt);
        first = &bidi.first;
        error = &bidi.error;
        break;
    }
    ASSERT_TRUE(f.waitFrames(2));
    const std::uint32_t id = lastFrameId(f);
    f.peer.send(frame(id, 0x2820, "first"));
    ASSERT_TRUE(testing::runUntil(f.loop, [&] { return *first; }, 30s));

    StreamPayloadMetadata md;
    FdMetadata& announced = md.fdMetadata_ref().emplace();
    announced.fdSeqNum_ref() = 0;
    announced.numFds_ref() = 2;
    const int fd = openDevNull();
    f.peer.sendWithFds(frame(id, r.item, withMetadata(tarn::testing::encodeRecord<CompactWireWriter>(md), "item")),
                       {fd});
    ::close(fd);
    ASSERT_TRUE(testing::runUntil(f.loop, [&] { return !error->empty(); }, 30s));
    EXPECT_EQ(*error,
              "tarn::rivet::RivetException: RivetException: INVALID "
              "(`popReceivedFdsFromSocket` got 1 FDs with seq num 0, but expected 2 / 0)");
    EXPECT_EQ(stream.items + bidi.items, 0);
    EXPECT_EQ(sink.data, "");
    EXPECT_EQ(f.client->streamCount(), 0u);
    EXPECT_FALSE(f.client->good());
  }
  EXPECT_EQ(openFdCount(), baseline);
}

// A compressor that marks what it packs.
class MarkingCompressor : public CustomCompressor {
 public:
  std::unique_ptr<drosk::IoChunk> compressBuffer(std::unique_ptr<drosk::IoChunk> data) override {
    return drosk::IoChunk::copyBuffer("z:" + data->to<std::string>());
  }
  std::unique_ptr<drosk::IoChunk> uncompressBuffer(std::unique_ptr<drosk::IoChunk> data) override {
    return drosk::IoChunk::copyBuffer("u:" + data->to<std::string>());
  }
};

// An item's metadata and data as the peer received them.
struct ReceivedItem {
  StreamPayloadMetadata metadata;
  std::string data;
};
ReceivedItem receivedItem(const std::string& frameBody) {
  // Stream id, type and flags, then the metadata length.
  const std::size_t n = std::size_t(std::uint8_t(frameBody[6])) << 16 | std::size_t(std::uint8_t(frameBody[7])) << 8 |
                        std::uint8_t(frameBody[8]);
  ReceivedItem item;
  item.metadata = tarn::testing::decodeRecord<CompactWireReader, StreamPayloadMetadata>({frameBody.substr(9, n)});
  item.data = frameBody.substr(9 + n);
  return item;
}

// Sink and bidirectional items are packed by the connection's serializer:
// their descriptors travel with them and keep the socket's sequence for the
// requests after them, the checksum strategy stamps them, and the agreed
// compressor packs the data they mark CUSTOM.
TEST(RivetDescriptorSequenceTest, SinkItemsGoThroughTheConnectionsSerializer) {
  const int baseline = openFdCount();
  {
    // The client sides outlive the connection, which ends what is open.
    SinkSeen sink;
    BiDiSeen bidi;
    Fixture f;
    f.client->sendRequestSink(f.payload("sink"), 0ms, &sink, std::nullopt);
    f.client->sendRequestBiDi(f.payload("bidi"), 0ms, 3, &bidi, std::nullopt);
    ASSERT_TRUE(f.waitFrames(3));
    f.peer.send(frame(1, 0x2820, "first") + frame(3, 0x2820, "first"));
    ASSERT_TRUE(testing::runUntil(f.loop, [&] { return sink.first && bidi.first; }, 30s));

    // Descriptors: a sink item, a bidirectional item, then a request.
    Pipe sinkPipe, bidiPipe, requestPipe;
    auto withFd = [](const std::string& data, Pipe& pipe) {
      StreamPayload item(drosk::IoChunk::copyBuffer(data), StreamPayloadMetadata());
      drosk::FdBundle::ToSendFds list;
      list.push_back(std::make_shared<const drosk::File>(pipe.w, true));
      pipe.w = -1;
      item.fds = drosk::FdBundle(std::move(list));
      return item;
    };
    EXPECT_TRUE(sink.server->onSinkNext(withFd("s", sinkPipe)));
    EXPECT_TRUE(bidi.server->onSinkNext(withFd("b", bidiPipe)));
    Seen carrying;
    f.call(carrying, f.payload("carrying", &requestPipe));
    ASSERT_TRUE(f.waitFrames(6));
    auto frames = f.peer.frames();
    for (std::size_t i : {3u, 4u}) {
      auto item = receivedItem(frames[i]);
      const FdMetadata* announced = item.metadata.fdMetadata_ref().get();
      ASSERT_NE(announced, nullptr);
      EXPECT_EQ(*announced->get_numFds(), 1);
      EXPECT_EQ(*announced->get_fdSeqNum(), std::int64_t(i - 3));
    }
    ASSERT_EQ(f.received.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) ASSERT_EQ(::write(f.received[i], &"123"[i], 1), 1);
    EXPECT_EQ(sinkPipe.read(), "1");
    EXPECT_EQ(bidiPipe.read(), "2");
    EXPECT_EQ(requestPipe.read(), "3");

    // The checksum strategy stamps a sink item that asks for a checksum
    // with one the receiving side's check accepts.
    f.client->setPayloadSerializer(
        std::make_unique<PayloadSerializer>(ChecksumPayloadSerializerStrategy<DefaultPayloadSerializerStrategy>()));
    StreamPayloadMetadata asks;
    Checksum crc;
    crc.set_algorithm(ChecksumAlgorithm::CRC32);
    asks.checksum_ref() = crc;
    EXPECT_TRUE(sink.server->onSinkNext(StreamPayload(drosk::IoChunk::copyBuffer(std::string("summed")), asks)));
    ASSERT_TRUE(f.waitFrames(7));
    {
      const auto item = receivedItem(f.peer.frames().back());
      EXPECT_EQ(item.data, "summed");
      ASSERT_NE(item.metadata.get_checksum(), nullptr);
      EXPECT_NE(item.metadata.get_checksum()->get_checksum(), 0);
      auto data = drosk::IoChunk::copyBuffer(item.data);
      EXPECT_FALSE(verifyReplyChecksum(1, item.metadata.get_checksum(), nullptr, data.get()));
    }

    // The agreed compressor packs the items marked CUSTOM.
    f.client->setPayloadSerializer(std::make_unique<PayloadSerializer>(
        CustomCompressionPayloadSerializerStrategy<DefaultPayloadSerializerStrategy>({std::make_shared<MarkingCompressor>()})));
    StreamPayloadMetadata custom;
    custom.compression_ref() = CompressionAlgorithm::CUSTOM;
    EXPECT_TRUE(bidi.server->onSinkNext(StreamPayload(drosk::IoChunk::copyBuffer(std::string("packed")), custom)));
    ASSERT_TRUE(f.waitFrames(8));
    EXPECT_EQ(receivedItem(f.peer.frames().back()).data, "z:packed");
    f.client->setPayloadSerializer(nullptr);

    f.peer.send(frame(5, kReply, "ok"));
    ASSERT_TRUE(f.waitDone({&carrying}));
    EXPECT_EQ(carrying.data, "ok");
    f.expectGoodReplies(0);
  }
  EXPECT_EQ(openFdCount(), baseline);
}


// A reply's or an item's client side that writes its tag into every
// descriptor it receives: the peer's pipe then tells which one each
// descriptor reached.
void tagReceived(drosk::FdBundle& fds, const std::string& tag) {
  if (fds.empty()) return;
  for (const drosk::File& f : fds.releaseReceived()) (void)!::write(f.fd(), tag.data(), tag.size());
}

class TaggingRecorder : public RequestClientCallback {
 public:
  TaggingRecorder(Seen& s, std::string tag) : seen_(s), tag_(std::move(tag)) {}
  void onResponse(ClientReplyState&& state) noexcept override {
    seen_.done = true;
    if (state.buffer()) seen_.data = state.buffer()->to<std::string>();
    if (state.header()) {
      seen_.fds = state.header()->fds().size();
      tagReceived(state.header()->fds(), tag_);
    }
    delete this;
  }
  void onResponseError(drosk::exception_holder ew) noexcept override {
    seen_.done = true;
    seen_.error = ew.get_exception<std::exception>()->what();
    delete this;
  }

 private:
  Seen& seen_;
  std::string tag_;
};

class TaggingStream : public TransportStreamClientCallback {
 public:
  explicit TaggingStream(std::string tag) : tag_(std::move(tag)) {}
  StreamServerCallback* server = nullptr;
  bool first = false;
  std::string error;
  std::string data;
  std::size_t fds = 0;
  bool onFirstResponse(FirstResponsePayload&&, drosk::IoLoop*, StreamServerCallback* s) override {
    server = s;
    first = true;
    return true;
  }
  void onFirstResponseError(drosk::exception_holder ew) override { error = ew.what(); }
  bool onStreamNext(StreamPayload&& item) override {
    if (item.payload) data = item.payload->to<std::string>();
    fds = item.fds.size();
    tagReceived(item.fds, tag_);
    return true;
  }
  void onStreamError(drosk::exception_holder ew) override { error = ew.what(); }
  void onStreamComplete() override {}
  void resetServerCallback(StreamServerCallback&) override {}

 private:
  std::string tag_;
};

// The socket hands bundles out in the order their announcing metadata
// arrived, not the order the payloads complete: a payload's first fragment
// announcing descriptors, then another payload with descriptors that is
// whole before the first one's last fragment. Each gets exactly its own
// (the peer's pipes tell), and the replies after them get theirs.
TEST(RivetDescriptorSequenceTest, BundlesFollowTheMetadataThatAnnouncesThem) {
  struct Case {
    const char* name;
    bool streamItemFirst;  // the fragmented payload is a stream item
    bool secondFragmented;  // the payload in between is fragmented too
  };
  for (const Case c : {Case{"two interleaved fragmented replies", false, true},
                       Case{"a whole reply between a reply's fragments", false, false},
                       Case{"a whole reply between a stream item's fragments", true, false},
                       Case{"a fragmented reply inside a stream item's fragments", true, true}}) {
    SCOPED_TRACE(c.name);
    const int baseline = openFdCount();
    {
      // What the client sides record outlives the connection.
      Seen first, second;
      TaggingStream stream("A");
      std::vector<std::unique_ptr<Pipe>> firstPipes, secondPipes;
      Fixture f;
      // Sends the frame with fresh pipes' write ends; the read ends stay.
      auto sendWithPipes = [&](const std::string& bytes, int count, std::vector<std::unique_ptr<Pipe>>& keep) {
        std::vector<int> fds;
        for (int i = 0; i < count; ++i) {
          keep.push_back(std::make_unique<Pipe>());
          fds.push_back(keep.back()->w);
        }
        f.peer.sendWithFds(bytes, fds);
        for (auto& p : keep) {
          if (p->w >= 0) ::close(p->w);
          p->w = -1;
        }
      };
      auto announcing = [](auto md, std::int64_t seqNum, int count) {
        FdMetadata& announced = md.fdMetadata_ref().emplace();
        announced.fdSeqNum_ref() = seqNum;
        announced.numFds_ref() = count;
        return tarn::testing::encodeRecord<CompactWireWriter>(md);
      };

      auto callTagged = [&](Seen& seen, const std::string& data, const char* tag) {
        RequestRpcMetadata md;
        md.protocol_ref() = ProtocolId::COMPACT;
        md.name_ref() = "heartbeat";
        sendSingleRequestSingleResponse(*f.client, md, 0ms, 1, f.payload(data),
                                        RequestClientCallback::Ptr(new TaggingRecorder(seen, tag)));
      };

      // The first request (or stream), then the second; SETUP goes first.
      if (c.streamItemFirst) {
        f.client->sendRequestStream(f.payload("stream"), 0ms, 0ms, 5, &stream);
      } else {
        callTagged(first, "q1", "A");
      }
      ASSERT_TRUE(f.waitFrames(2));
      const std::uint32_t firstId = lastFrameId(f);
      if (c.streamItemFirst) {
        f.peer.send(frame(firstId, 0x2820, "first"));
        ASSERT_TRUE(testing::runUntil(f.loop, [&] { return stream.first; }, 30s));
      }
      callTagged(second, "q2", "B");
      ASSERT_TRUE(f.waitFrames(3));
      const std::uint32_t secondId = lastFrameId(f);

      const std::string firstMd =
          c.streamItemFirst ? announcing(StreamPayloadMetadata(), 0, 1) : announcing(ResponseRpcMetadata(), 0, 1);
      const std::string secondMd = announcing(ResponseRpcMetadata(), 1, 2);
      // The first payload's first fragment, with its descriptor; the
      // second payload, with two; then the first one's last fragment (an
      // item's without the complete flag).
      sendWithPipes(frame(firstId, kFirstFragment, withMetadata(firstMd, "o")), 1, firstPipes);
      testing::spin(f.loop);
      if (c.secondFragmented) {
        sendWithPipes(frame(secondId, kFirstFragment, withMetadata(secondMd, "t")), 2, secondPipes);
        testing::spin(f.loop);
        f.peer.send(frame(secondId, kLastFragmentNoMetadata, "wo"));
      } else {
        sendWithPipes(frame(secondId, kReplyWithMetadata, withMetadata(secondMd, "two")), 2, secondPipes);
      }
      ASSERT_TRUE(f.waitDone({&second}));
      f.peer.send(frame(firstId, c.streamItemFirst ? 0x2820 : kLastFragmentNoMetadata, "ne"));
      if (c.streamItemFirst) {
        ASSERT_TRUE(testing::runUntil(f.loop, [&] { return !stream.data.empty() || !stream.error.empty(); }, 30s));
        EXPECT_EQ(stream.error, "");
        EXPECT_EQ(stream.data, "one");
        EXPECT_EQ(stream.fds, 1u);
      } else {
        ASSERT_TRUE(f.waitDone({&first}));
        EXPECT_EQ(first.error, "");
        EXPECT_EQ(first.data, "one");
        EXPECT_EQ(first.fds, 1u);
      }
      EXPECT_EQ(second.error, "");
      EXPECT_EQ(second.data, "two");
      EXPECT_EQ(second.fds, 2u);
      // Each descriptor reached the payload that announced it.
      for (auto& p : firstPipes) EXPECT_EQ(p->read(), "A");
      for (auto& p : secondPipes) EXPECT_EQ(p->read(), "B");
      EXPECT_TRUE(f.client->good());
      f.expectGoodReplies(3);
      if (c.streamItemFirst) {
        f.peer.send(frame(firstId, 0x2840, ""));
        ASSERT_TRUE(testing::runUntil(f.loop, [&] { return f.client->streamCount() == 0; }, 30s));
      }
    }
    EXPECT_EQ(openFdCount(), baseline);
  }
}

// A sink's and a bidirectional channel's client sides that write their tag
// into the descriptors of the final response or of an item.
class TaggingSink : public SinkSeen {
 public:
  explicit TaggingSink(std::string tag) : tag_(std::move(tag)) {}
  void onFinalResponse(StreamPayload&& payload) override {
    if (payload.payload) data = payload.payload->to<std::string>();
    fds = payload.fds.size();
    tagReceived(payload.fds, tag_);
    done = true;
  }

 private:
  std::string tag_;
};

class TaggingBiDi : public BiDiSeen {
 public:
  explicit TaggingBiDi(std::string tag) : tag_(std::move(tag)) {}
  std::string data;
  bool onStreamNext(StreamPayload&& item) override {
    ++items;
    if (item.payload) data = item.payload->to<std::string>();
    fds += item.fds.size();
    tagReceived(item.fds, tag_);
    return true;
  }

 private:
  std::string tag_;
};

// Metadata split over two fragments is whole only with the second, and
// another payload with descriptors that comes between the two may be whole
// first. Each payload takes the bundle that came with its own (first)
// frame, whatever order the metadata becomes whole in, whatever kind each
// payload is and however either one's request or stream ends meanwhile
// (timed out before its reply or between its fragments, canceled, the
// connection closed before the last fragment): every
// descriptor reaches its own payload or is closed (the peer's pipes tell),
// the replies after them get theirs, and none stays open.
TEST(RivetDescriptorSequenceTest, SplitMetadataTakesTheBundleThatCameWithItsFirstFragment) {
  // A single request's reply, a stream's item, a sink's final response, a
  // bidirectional channel's item.
  enum class Kind { REPLY, ITEM, SINK, BIDI };
  enum class End { NONE, TIMED_OUT_FIRST, TIMED_OUT_BETWEEN, CANCELED, CONNECTION_CLOSED };
  struct Side {
    Kind kind;
    bool split;  // metadata cut in two fragments
    int fds;
    End end;
  };
  struct Case {
    const char* name;
    Side a, b;
    // 'a' / 'b': the payload's first (or only) frame; 'A' / 'B': its last.
    const char* order;
  };
  const Case cases[] = {
      {"a whole reply between a reply's fragments", {Kind::REPLY, true, 1, End::NONE},
       {Kind::REPLY, false, 2, End::NONE}, "abA"},
      {"a whole item between a reply's fragments", {Kind::REPLY, true, 1, End::NONE},
       {Kind::ITEM, false, 2, End::NONE}, "abA"},
      {"a whole reply between an item's fragments", {Kind::ITEM, true, 2, End::NONE},
       {Kind::REPLY, false, 1, End::NONE}, "abA"},
      {"two split replies, interleaved", {Kind::REPLY, true, 1, End::NONE}, {Kind::REPLY, true, 2, End::NONE},
       "abAB"},
      {"a split item inside a split reply", {Kind::REPLY, true, 1, End::NONE}, {Kind::ITEM, true, 2, End::NONE},
       "abBA"},
      {"a reply without descriptors between", {Kind::REPLY, true, 2, End::NONE},
       {Kind::REPLY, false, 0, End::NONE}, "abA"},
      {"split metadata without descriptors around a reply with them", {Kind::REPLY, true, 0, End::NONE},
       {Kind::REPLY, false, 2, End::NONE}, "abA"},
      {"a late whole reply between", {Kind::REPLY, true, 1, End::NONE},
       {Kind::REPLY, false, 2, End::TIMED_OUT_FIRST}, "abA"},
      {"a late split reply interleaved", {Kind::REPLY, true, 1, End::NONE},
       {Kind::REPLY, true, 2, End::TIMED_OUT_FIRST}, "abAB"},
      {"the reply between times out between its fragments", {Kind::REPLY, true, 1, End::NONE},
       {Kind::REPLY, true, 2, End::TIMED_OUT_BETWEEN}, "abAB"},
      {"the stream between is canceled between its item's fragments", {Kind::REPLY, true, 1, End::NONE},
       {Kind::ITEM, true, 2, End::CANCELED}, "abAB"},
      {"the split reply times out before the reply between", {Kind::REPLY, true, 1, End::TIMED_OUT_BETWEEN},
       {Kind::REPLY, false, 2, End::NONE}, "abA"},
      {"the split item's stream is canceled before the reply between", {Kind::ITEM, true, 1, End::CANCELED},
       {Kind::REPLY, false, 2, End::NONE}, "abA"},
      {"a whole sink final response between a reply's fragments", {Kind::REPLY, true, 1, End::NONE},
       {Kind::SINK, false, 2, End::NONE}, "abA"},
      {"a sink's split final response around a bidirectional item", {Kind::SINK, true, 2, End::NONE},
       {Kind::BIDI, false, 1, End::NONE}, "abA"},
      {"a bidirectional item's split metadata around a whole reply", {Kind::BIDI, true, 1, End::NONE},
       {Kind::REPLY, false, 2, End::NONE}, "abA"},
      {"the connection closes before a split reply's last fragment", {Kind::REPLY, true, 1, End::CONNECTION_CLOSED},
       {Kind::REPLY, false, 2, End::NONE}, "ab"},
      {"the connection closes before a split item's last fragment", {Kind::ITEM, true, 2, End::CONNECTION_CLOSED},
       {Kind::ITEM, false, 1, End::NONE}, "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int baseline = openFdCount();
    {
      struct Party {
        Side side;
        std::string tag;
        Seen seen;
        std::unique_ptr<TaggingStream> stream;
        std::unique_ptr<TaggingSink> sink;
        std::unique_ptr<TaggingBiDi> bidi;
        std::uint32_t id = 0;
        std::vector<std::unique_ptr<Pipe>> pipes;
        std::string first, last;
      };
      // What the client sides record outlives the connection.
      Party parties[2];
      parties[0].side = c.a;
      parties[0].tag = "A";
      parties[1].side = c.b;
      parties[1].tag = "B";
      Fixture f;

      for (Party& p : parties) {
        const std::size_t before = f.framesWritten();
        if (p.side.kind == Kind::REPLY) {
          const auto timeout = p.side.end == End::TIMED_OUT_FIRST     ? 1ms
                               : p.side.end == End::TIMED_OUT_BETWEEN ? 300ms
                                                                      : 0ms;
          RequestRpcMetadata md;
          md.protocol_ref() = ProtocolId::COMPACT;
          md.name_ref() = "heartbeat";
          sendSingleRequestSingleResponse(*f.client, md, timeout, 1, f.payload("q" + p.tag),
                                          RequestClientCallback::Ptr(new TaggingRecorder(p.seen, p.tag)));
        } else if (p.side.kind == Kind::ITEM) {
          p.stream = std::make_unique<TaggingStream>(p.tag);
          f.client->sendRequestStream(f.payload("s" + p.tag), 0ms, 0ms, 5, p.stream.get());
        } else if (p.side.kind == Kind::SINK) {
          p.sink = std::make_unique<TaggingSink>(p.tag);
          f.client->sendRequestSink(f.payload("k" + p.tag), 0ms, p.sink.get(), std::nullopt);
        } else {
          p.bidi = std::make_unique<TaggingBiDi>(p.tag);
          f.client->sendRequestBiDi(f.payload("d" + p.tag), 0ms, 3, p.bidi.get(), std::nullopt);
        }
        ASSERT_TRUE(f.waitFrames(before + 1));
        p.id = lastFrameId(f);
        if (p.side.kind != Kind::REPLY) {
          f.peer.send(frame(p.id, 0x2820, "first"));
          ASSERT_TRUE(testing::runUntil(
              f.loop, [&] { return p.stream ? p.stream->first : p.sink ? p.sink->first : p.bidi->first; }, 30s));
        }
        if (p.side.end == End::TIMED_OUT_FIRST) {
          ASSERT_TRUE(f.waitDone({&p.seen}));
        }
      }

      // Numbered in the order the payloads' first frames go out.
      std::int64_t seq = 0;
      for (const char* o = c.order; *o; ++o) {
        if (*o != 'a' && *o != 'b') continue;
        Party& p = parties[*o == 'a' ? 0 : 1];
        std::string md;
        if (p.side.kind == Kind::REPLY) {
          ResponseRpcMetadata m;
          if (p.side.fds) {
            m.fdMetadata_ref().emplace().fdSeqNum_ref() = seq;
            m.fdMetadata_ref()->numFds_ref() = p.side.fds;
          }
          md = tarn::testing::encodeRecord<CompactWireWriter>(m);
        } else {
          StreamPayloadMetadata m;
          if (p.side.fds) {
            m.fdMetadata_ref().emplace().fdSeqNum_ref() = seq;
            m.fdMetadata_ref()->numFds_ref() = p.side.fds;
          }
          md = tarn::testing::encodeRecord<CompactWireWriter>(m);
        }
        seq += p.side.fds;
        // A reply and a sink's final response complete their stream.
        const std::uint16_t whole =
            p.side.kind == Kind::REPLY || p.side.kind == Kind::SINK ? kReplyWithMetadata : kItemWithMetadata;
        const std::string data = "payload " + p.tag;
        if (p.side.split) {
          const std::size_t half = md.size() / 2;
          p.first = frame(p.id, kFirstFragment, withMetadata(md.substr(0, half), ""));
          p.last = frame(p.id, whole, withMetadata(md.substr(half), data));
        } else {
          p.first = frame(p.id, whole, withMetadata(md, data));
        }
      }

      for (const char* o = c.order; *o; ++o) {
        Party& p = parties[(*o == 'a' || *o == 'A') ? 0 : 1];
        if (*o == 'A' || *o == 'B') {
          f.peer.send(p.last);
          testing::spin(f.loop);
          continue;
        }
        std::vector<int> fds;
        for (int i = 0; i < p.side.fds; ++i) {
          p.pipes.push_back(std::make_unique<Pipe>());
          fds.push_back(p.pipes.back()->w);
        }
        if (fds.empty()) f.peer.send(p.first);
        else f.peer.sendWithFds(p.first, fds);
        for (auto& pipe : p.pipes) {
          if (pipe->w >= 0) ::close(pipe->w);
          pipe->w = -1;
        }
        testing::spin(f.loop);
        if (p.side.end == End::TIMED_OUT_BETWEEN) {
          ASSERT_TRUE(f.waitDone({&p.seen}));
        }
        if (p.side.end == End::CANCELED) p.stream->server->onStreamCancel();
      }

      const bool closes = c.a.end == End::CONNECTION_CLOSED;
      if (closes) {
        // What came whole before the close is delivered first.
        ASSERT_TRUE(testing::runUntil(
            f.loop, [&] { return parties[1].seen.done || (parties[1].stream && !parties[1].stream->data.empty()); },
            30s));
        f.client->closeNow(RpcTransportError(RpcTransportError::UNKNOWN, "closed by the test"));
      }
      for (Party& p : parties) {
        SCOPED_TRACE("payload " + p.tag);
        if (p.side.end != End::NONE) {
          // Ended: an error for a request, nothing for a canceled stream;
          // its descriptors went to nobody.
          if (p.side.kind == Kind::REPLY) {
            ASSERT_TRUE(f.waitDone({&p.seen}));
            EXPECT_NE(p.seen.error, "");
          } else {
            EXPECT_EQ(p.stream->data, "");
            if (p.side.end == End::CONNECTION_CLOSED) {
              EXPECT_NE(p.stream->error, "");
            }
          }
          for (auto& pipe : p.pipes) EXPECT_EQ(pipe->read(), "");
          continue;
        }
        std::size_t fdsGot = 0;
        if (p.side.kind == Kind::REPLY) {
          ASSERT_TRUE(f.waitDone({&p.seen}));
          EXPECT_EQ(p.seen.error, "");
          EXPECT_EQ(p.seen.data, "payload " + p.tag);
          fdsGot = p.seen.fds;
        } else if (p.sink) {
          ASSERT_TRUE(testing::runUntil(f.loop, [&] { return p.sink->done; }, 30s));
          EXPECT_EQ(p.sink->error, "");
          EXPECT_EQ(p.sink->data, "payload " + p.tag);
          fdsGot = p.sink->fds;
        } else if (p.bidi) {
          ASSERT_TRUE(testing::runUntil(f.loop, [&] { return p.bidi->items > 0 || !p.bidi->error.empty(); }, 30s));
          EXPECT_EQ(p.bidi->error, "");
          EXPECT_EQ(p.bidi->data, "payload " + p.tag);
          fdsGot = p.bidi->fds;
        } else {
          ASSERT_TRUE(testing::runUntil(
              f.loop, [&] { return !p.stream->data.empty() || !p.stream->error.empty(); }, 30s));
          // The close ends the open stream after its item.
          if (!closes) {
            EXPECT_EQ(p.stream->error, "");
          }
          EXPECT_EQ(p.stream->data, "payload " + p.tag);
          fdsGot = p.stream->fds;
        }
        EXPECT_EQ(fdsGot, std::size_t(p.side.fds));
        for (auto& pipe : p.pipes) EXPECT_EQ(pipe->read(), p.tag);
      }
      if (closes) {
        EXPECT_FALSE(f.client->good());
      } else {
        EXPECT_TRUE(f.client->good());
        f.expectGoodReplies(seq);
        for (Party& p : parties) {
          if ((p.stream || p.bidi) && p.side.end == End::NONE) f.peer.send(frame(p.id, 0x2840, ""));
          if (p.bidi) {
            ASSERT_TRUE(testing::runUntil(f.loop, [&] { return p.bidi->complete; }, 30s));
            p.bidi->server->onSinkComplete();
          }
        }
      }
      ASSERT_TRUE(testing::runUntil(f.loop, [&] { return f.client->streamCount() == 0; }, 30s));
    }
    // The connection's descriptors close as it goes.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (openFdCount() != baseline && std::chrono::steady_clock::now() < deadline) ::usleep(1000);
    EXPECT_EQ(openFdCount(), baseline);
  }
}

// Sets a flag for one test and puts it back.
struct FlagSetting {
  std::atomic<std::int64_t>& flag;
  std::int64_t saved;
  FlagSetting(std::atomic<std::int64_t>& f, std::int64_t value) : flag(f), saved(f.load()) { f.store(value); }
  ~FlagSetting() { flag.store(saved); }
};

// Descriptors on frames that announce none (a keep-alive, a reply without
// descriptor metadata, an ERROR frame for a request or for a stream id
// nobody holds) are closed while the connection lasts: each as soon as the
// next bundle has come and every frame that could still claim it has
// settled, and the last one once a later-numbered bundle is claimed. The
// connection stays good and later replies get exactly their descriptors.
TEST(RivetDescriptorSequenceTest, BundlesNoFrameCanClaimCloseWhileTheConnectionLasts) {
  enum class Kind { KEEPALIVE, REPLY_WITHOUT_FD_METADATA, ERROR_FOR_A_REQUEST, ERROR_FOR_NOBODY };
  for (Kind kind : {Kind::KEEPALIVE, Kind::REPLY_WITHOUT_FD_METADATA, Kind::ERROR_FOR_A_REQUEST,
                    Kind::ERROR_FOR_NOBODY}) {
    SCOPED_TRACE(int(kind));
    const int baseline = openFdCount();
    {
      Fixture f;
      Seen first;
      f.call(first, f.payload("first"));
      ASSERT_TRUE(f.waitFrames(1));
      const int inConnection = openFdCount();
      constexpr int kCopies = 250;
      std::vector<Seen> requests(3);
      for (int i = 0; i < 3; ++i) {
        std::string message;
        switch (kind) {
          case Kind::KEEPALIVE: message = frame(0, 0x0C00, std::string(8, '\0')); break;
          case Kind::ERROR_FOR_NOBODY:
            message = frame(1001 + 2 * std::uint32_t(i), 0x2C00, bytes("00 00 02 01") + "no");
            break;
          case Kind::REPLY_WITHOUT_FD_METADATA:
          case Kind::ERROR_FOR_A_REQUEST: {
            const std::size_t before = f.framesWritten();
            f.call(requests[std::size_t(i)], f.payload("r"));
            ASSERT_TRUE(f.waitFrames(before + 1));
            const std::uint32_t id = lastFrameId(f);
            message = kind == Kind::ERROR_FOR_A_REQUEST
                        ? frame(id, 0x2C00, bytes("00 00 02 01") + "no")
                        : frame(id, kReplyWithMetadata,
                                withMetadata(tarn::testing::encodeRecord<CompactWireWriter>(ResponseRpcMetadata()), "r"));
            break;
          }
        }
        f.sendWithCopies(message, kCopies);
        // Measured while the connection lasts: at most the newest bundle is
        // still held (a frame of the same write might yet claim it).
        EXPECT_TRUE(testing::runUntil(
            f.loop, [&] { return f.unclaimedFds() <= std::size_t(kCopies) && openFdCount() <= inConnection + kCopies; },
            10s))
            << "open " << openFdCount() << ", " << inConnection << " in the connection";
      }
      EXPECT_TRUE(f.client->good());
      // A later-numbered bundle claimed: the last one goes too.
      f.reply(1, ResponseRpcMetadata(), 3 * kCopies, 1, "first");
      ASSERT_TRUE(f.waitDone({&first}));
      EXPECT_EQ(first.error, "");
      EXPECT_EQ(first.fds, 1u);
      EXPECT_EQ(f.unclaimedFds(), 0u);
      f.expectGoodReplies(3 * kCopies + 1);
      EXPECT_EQ(openFdCount(), inConnection);
      EXPECT_TRUE(f.client->good());
    }
    EXPECT_EQ(openFdCount(), baseline);
  }
}

// A peer that keeps bundles claimable (each followed by a payload whose
// metadata never becomes whole) is closed once the descriptors held
// unclaimed would pass rivet_client_max_unclaimed_fds, with an error that
// names it, and what it sent is closed.
TEST(RivetDescriptorSequenceTest, DescriptorsHeldUnclaimedPastTheBoundCloseTheConnection) {
  const int baseline = openFdCount();
  {
    Fixture f;
    EXPECT_EQ(RivetClientTestPeer(*f.client).budget().maxUnclaimedFds, 512u);
    Seen waiting;
    f.call(waiting, f.payload("waiting"));
    ASSERT_TRUE(f.waitFrames(1));
    const int inConnection = openFdCount();
    for (std::uint32_t i = 0; i < 10 && f.client->good(); ++i) {
      f.sendWithCopies(frame(0, 0x0C00, std::string(8, '\0')), 250);
      f.peer.send(Fixture::unfinishedMetadata(1001 + 2 * i));
      testing::runUntil(f.loop, [&] { return !f.client->good() || f.unclaimedFds() == 250 * (i + 1); }, 30s);
      if (f.client->good()) {
        EXPECT_LE(f.unclaimedFds(), 512u);
      }
    }
    ASSERT_TRUE(f.waitDone({&waiting}));
    EXPECT_FALSE(f.client->good());
    EXPECT_NE(waiting.error.find("rivet_client_max_unclaimed_fds"), std::string::npos) << waiting.error;
    EXPECT_LE(openFdCount(), inConnection);
  }
  EXPECT_EQ(openFdCount(), baseline);
}

// One process, two connections: a peer that passes descriptors one message
// after another on the first, for as long as the process has a free slot,
// gets its own connection closed; the second connection's descriptor
// replies still arrive whole, and the process can still open descriptors.
TEST(RivetDescriptorSequenceTest, AHostilePeerCannotMakeAnotherConnectionFail) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Put back however the test ends.
  struct Restore {
    const rlimit& saved;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  } restore{saved};
  {
    Fixture hostile, sound;
    Seen waiting;
    hostile.call(waiting, hostile.payload("waiting"));
    ASSERT_TRUE(hostile.waitFrames(1));
    // The sound peer's descriptors are open already.
    for (int i = 0; i < 3; ++i) sound.spareFds.push_back(openDevNull());
    sound.keepSent = true;
    // The table's size: what is open now and 1,100 more.
    const int limit = openFdCount() + 1100;
    rlimit lowered = saved;
    lowered.rlim_cur = rlim_t(limit);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // Every round parks as many descriptors as fit, until no slot is free,
    // each kept claimable by a payload that never ends.
    const int copied = openDevNull();
    std::size_t sent = 0;
    for (std::uint32_t i = 0; i < 2000 && hostile.client->good(); ++i) {
      // The listing counts ".", ".." and its own descriptor.
      const int open = openFdCount() - 3;
      if (open < 0) break;
      const int n = std::min(limit - open, 250);
      if (n <= 0) break;
      hostile.sendWithCopies(frame(0, 0x0C00, std::string(8, '\0')), n, copied);
      hostile.peer.send(Fixture::unfinishedMetadata(1001 + 2 * i));
      sent += std::size_t(n);
      testing::runUntil(hostile.loop, [&] { return !hostile.client->good() || hostile.unclaimedFds() == sent; }, 10s);
    }
    sound.expectGoodReplies(0);
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0) << std::strerror(errno);
    if (pair[0] >= 0) ::close(pair[0]), ::close(pair[1]);
    ::close(copied);
    ASSERT_TRUE(hostile.waitDone({&waiting}));
    EXPECT_FALSE(hostile.client->good());
    EXPECT_NE(waiting.error.find("rivet_client_max_unclaimed_fds"), std::string::npos) << waiting.error;
  }
}

// Fragments for stream ids nobody holds are kept only while their metadata
// is not whole (a bundle may still be owed to them): a first fragment
// without metadata keeps nothing, whatever the number of ids. Those kept
// are bounded in number and in bytes, and the fragments of every payload
// together; passing a bound closes the connection with an error that names
// it.
TEST(RivetDescriptorSequenceTest, LateFragmentsAreKeptOnlyWhileABundleMayBeOwedAndWithinBounds) {
  {
    Fixture f;
    std::string many;
    for (std::uint32_t i = 0; i < 2000; ++i) many += frame(1001 + 2 * i, 0x28A0, "ten bytes!");
    f.peer.send(many);
    Seen one;
    f.call(one, f.payload("one"));
    ASSERT_TRUE(f.waitFrames(1));
    f.reply(1, ResponseRpcMetadata(), 0, 1, "one");
    ASSERT_TRUE(f.waitDone({&one}));
    EXPECT_EQ(RivetClientTestPeer(*f.client).unfinishedPayloads(), 0u);
    EXPECT_EQ(RivetClientTestPeer(*f.client).gatheredBytes(), 0u);
    EXPECT_TRUE(f.client->good());
    // Their last fragments go by too.
    many.clear();
    for (std::uint32_t i = 0; i < 2000; ++i) many += frame(1001 + 2 * i, 0x2860, "end");
    f.peer.send(many);
    f.expectGoodReplies(1);
  }
  struct Case {
    const char* name;
    std::atomic<std::int64_t>& (*flag)();
    std::int64_t value;
    bool requests;  // the fragments are replies' own, not late ones
  };
  const Case cases[] = {
      {"rivet_client_max_late_payloads", flags::rivet_client_max_late_payloads, 20, false},
      {"rivet_client_max_late_payload_bytes", flags::rivet_client_max_late_payload_bytes, 400, false},
      {"rivet_client_max_gathered_payload_bytes", flags::rivet_client_max_gathered_payload_bytes, 400, false},
      {"rivet_client_max_gathered_payload_bytes", flags::rivet_client_max_gathered_payload_bytes, 400, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.requests ? " (replies)" : " (late)"));
    const int baseline = openFdCount();
    {
      FlagSetting setting(c.flag(), c.value);
      Fixture f;
      Seen waiting;
      f.call(waiting, f.payload("waiting"));
      ASSERT_TRUE(f.waitFrames(1));
      std::vector<Seen> replies(40);
      for (std::uint32_t i = 0; i < 40 && f.client->good(); ++i) {
        std::uint32_t id = 1001 + 2 * i;
        if (c.requests) {
          const std::size_t before = f.framesWritten();
          f.call(replies[i], f.payload("r"));
          ASSERT_TRUE(f.waitFrames(before + 1));
          id = lastFrameId(f);
        }
        // About 30 bytes each, metadata never whole.
        f.peer.send(Fixture::unfinishedMetadata(id));
        testing::runUntil(
            f.loop,
            [&] {
              const RivetClientTestPeer peer(*f.client);
              return !f.client->good() ||
                     (c.requests ? peer.gatheredBytes() : peer.lateBytes()) >= (i + 1) * 100;
            },
            5s);
        const RivetClientTestPeer peer(*f.client);
        EXPECT_LE(peer.gatheredBytes(), peer.budget().maxGatheredBytes);
        EXPECT_LE(peer.lateBytes(), peer.budget().maxLateBytes);
        EXPECT_LE(peer.unfinishedPayloads(), peer.budget().maxLatePayloads);
      }
      ASSERT_TRUE(f.waitDone({&waiting}));
      EXPECT_FALSE(f.client->good());
      EXPECT_NE(waiting.error.find(c.name), std::string::npos) << waiting.error;
      EXPECT_EQ(RivetClientTestPeer(*f.client).gatheredBytes(), 0u);
    }
    EXPECT_EQ(openFdCount(), baseline);
  }
}

// Sends while the client's loop runs, so that a full socket buffer waits
// for the client to read.
void pump(Fixture& f, const std::string& bytes) {
  std::size_t off = 0;
  testing::runUntil(
      f.loop,
      [&] {
        while (off < bytes.size()) {
          const ssize_t n =
              ::send(f.peer.fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n <= 0) break;
          off += std::size_t(n);
        }
        return off >= bytes.size() || !f.client->good();
      },
      300s);
}

// The late payloads' ids are the peer's. Under a hash it can compute (the
// ids as they are, mixed by the table's fixed step) it can pick a thousand
// that share one probe sequence and one tag, so that each of its frames
// walks all of them. The peer sends those ids, and the connection's own
// table spreads them: under its hash they fall into small groups, and no
// chunk of it spills more than a few entries into the next.
TEST(RivetDescriptorSequenceTest, LatePayloadIdsThePeerPicksDoNotShareAProbeSequence) {
  using drosk::chunked_hash::detail::splitHash;
  constexpr std::size_t kIds = 1000;
  constexpr std::size_t kIndexMask = 4095;  // more than 1,024 entries' table uses
  auto fixedSplit = [](std::uint32_t id) { return splitHash<false>(std::hash<std::uint32_t>()(id)); };
  const auto first = fixedSplit(100001);
  std::vector<std::uint32_t> ids;
  for (std::uint32_t id = 100001; ids.size() < kIds; id += 2) {
    const auto hp = fixedSplit(id);
    if ((hp.first & kIndexMask) == (first.first & kIndexMask) && hp.second == first.second) ids.push_back(id);
  }
  auto largestGroup = [&](auto split) {
    std::map<std::pair<std::size_t, std::size_t>, std::size_t> groups;
    std::size_t largest = 0;
    for (std::uint32_t id : ids) {
      const auto hp = split(id);
      largest = std::max(largest, ++groups[{hp.first & kIndexMask, hp.second}]);
    }
    return largest;
  };
  ASSERT_EQ(largestGroup(fixedSplit), kIds);

  Fixture f;
  std::string late;
  for (std::uint32_t id : ids) late += Fixture::unfinishedMetadata(id);
  pump(f, late);
  const RivetClientTestPeer peer(*f.client);
  ASSERT_TRUE(testing::runUntil(f.loop, [&] { return !f.client->good() || peer.unfinishedPayloads() == kIds; }, 60s));
  ASSERT_TRUE(f.client->good());
  const auto& table = peer.latePayloadTable();
  for (std::uint32_t id : ids) EXPECT_EQ(table.count(id), 1u) << id;
  const std::size_t keyed = largestGroup([&](std::uint32_t id) { return table.prehash(id).hp; });
  EXPECT_LE(keyed, 8u) << "the ids share probe sequences under the table's hash";
  // How the entries lie: the most that one chunk's entries spill into the
  // chunks after it (all but a chunk's worth of the thousand under the
  // fixed hash, counted up to 254).
  unsigned spilled = 0;
  for (std::size_t i = 0; i < table.table().chunkCount(); ++i)
    spilled = std::max(spilled, table.table().chunk(i).outboundOverflowCount());
  std::printf("%zu late ids: largest group under the table's hash %zu, most spilled from one chunk %u\n", kIds,
              keyed, spilled);
  EXPECT_LE(spilled, 16u);
}

// A late payload refused past a bound closes the connection; a reply in the
// same read after it reaches its request as the close's error, not as a
// reply (every other way a frame closes the connection: RivetClientTest's
// NoFrameAfterTheOneThatClosesTheConnectionIsDispatched).
TEST(RivetDescriptorSequenceTest, NoReplyAfterARefusedLatePayloadIsDispatched) {
  for (const auto flag : {flags::rivet_client_max_reassembled_payload_size, flags::rivet_client_max_late_payload_bytes}) {
    FlagSetting setting(flag(), 50);
    Fixture f;
    Seen waiting;
    f.call(waiting, f.payload("waiting"));
    ASSERT_TRUE(f.waitFrames(1));
    f.peer.send(Fixture::unfinishedMetadata(1001) + frame(lastFrameId(f), kReply, "after"));
    ASSERT_TRUE(f.waitDone({&waiting}));
    EXPECT_EQ(waiting.data, "");
    EXPECT_NE(waiting.error, "");
    EXPECT_FALSE(f.client->good());
  }
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DESCRIPTOR_TEST_ASAN 1
#endif
#endif

// The process's resident memory (freed memory the address sanitizer keeps
// back counts too, so tests compare it only without that sanitizer).
long residentKb() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  char line[256];
  long kb = -1;
  while (status && std::fgets(line, sizeof line, status))
    if (std::strncmp(line, "VmRSS:", 6) == 0) kb = std::atol(line + 6);
  if (status) std::fclose(status);
  return kb;
}

// The process's peak resident memory since it was last reset to what it
// held then (resetPeakResident; false where that cannot be done).
bool resetPeakResident() {
  std::FILE* refs = std::fopen("/proc/self/clear_refs", "w");
  if (!refs) return false;
  const bool written = std::fputs("5", refs) >= 0;
  return std::fclose(refs) == 0 && written;
}
long peakResidentKb() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  char line[256];
  long kb = -1;
  while (status && std::fgets(line, sizeof line, status))
    if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::atol(line + 6);
  if (status) std::fclose(status);
  return kb;
}

// A reply whose metadata (about 30 KB, announcing a bundle) arrives one byte
// a frame is read for its bundle a few times, not once per fragment: it
// completes with its bundle while the connection serves on.
TEST(RivetDescriptorSequenceTest, MetadataInOneByteFragmentsIsNotReadAgainForEachFragment) {
  Fixture f;
  Seen waiting;
  f.call(waiting, f.payload("waiting"));
  ASSERT_TRUE(f.waitFrames(1));
  const std::uint32_t id = lastFrameId(f);
  ResponseRpcMetadata md;
  drosk::ChunkedNodeMap<std::string, std::string> padding;
  for (int i = 0; i < 3000; ++i) padding["k" + std::to_string(100000 + i)] = "v";
  md.otherMetadata_ref() = std::move(padding);
  FdMetadata& announced = md.fdMetadata_ref().emplace();
  announced.fdSeqNum_ref() = 0;
  announced.numFds_ref() = 1;
  const std::string encoded = tarn::testing::encodeRecord<CompactWireWriter>(md);
  ASSERT_GT(encoded.size(), 30000u);
  const int fd = openDevNull();
  f.peer.sendWithFds(frame(id, kFirstFragment, withMetadata(encoded.substr(0, 1), "")), {fd});
  ::close(fd);
  std::string rest;
  for (std::size_t i = 1; i < encoded.size(); ++i)
    rest += frame(id, kFirstFragment, withMetadata(encoded.substr(i, 1), ""));
  rest += frame(id, kLastFragmentNoMetadata, "done");
  const auto start = std::chrono::steady_clock::now();
  pump(f, rest);
  // Read again per fragment, this took minutes; the bound is only generous.
  ASSERT_TRUE(testing::runUntil(f.loop, [&] { return waiting.done; }, 120s));
  std::printf("%zu one-byte metadata fragments handled in %.2f s\n", encoded.size(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  EXPECT_EQ(waiting.error, "");
  EXPECT_EQ(waiting.data, "done");
  EXPECT_EQ(waiting.fds, 1u);
  EXPECT_TRUE(f.client->good());
  f.expectGoodReplies(1);
}

// Each byte of a reply's fragments a peer makes the client keep holds about
// a byte, not the read block it came in: a peer that follows every one-byte
// fragment with a filler frame the client drops (so that each fragment sits
// in a block of its own) makes the process hold about what the gathered
// bound counts.
TEST(RivetDescriptorSequenceTest, KeptFragmentsHoldAboutWhatTheGatheredBoundCounts) {
  FlagSetting setting(flags::rivet_client_max_gathered_payload_bytes(), 65536);
  constexpr int kRounds = 20000;
  const std::string filler = frame(999'999, 0x2880, std::string(4100, 'x'));
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "late payload" : "reply");
    // Before the fixture: the request still waits when the connection ends.
    Seen waiting;
    Fixture f;
    f.call(waiting, f.payload("waiting"));
    ASSERT_TRUE(f.waitFrames(1));
    const std::uint32_t id = late ? 1001 : lastFrameId(f);
    // A late payload is kept while its metadata is not whole.
    if (late) f.peer.send(Fixture::unfinishedMetadata(id));
    const long before = residentKb();
    std::string batch;
    for (int i = 0; i < kRounds && f.client->good(); ++i) {
      batch += late ? frame(id, kFirstFragment, withMetadata("p", "")) : frame(id, 0x28A0, "d");
      batch += filler;
      if (batch.size() > (1u << 20)) {
        pump(f, batch);
        batch.clear();
      }
    }
    pump(f, batch);
    const RivetClientTestPeer peer(*f.client);
    ASSERT_TRUE(testing::runUntil(
        f.loop, [&] { return !f.client->good() || RivetClientTestPeer(*f.client).gatheredBytes() >= kRounds; },
        60s));
    const long growth = residentKb() - before;
    std::printf("%d fragments kept: %zu bytes gathered, resident +%ld kB\n", kRounds, peer.gatheredBytes(), growth);
    EXPECT_TRUE(f.client->good());
#if !defined(__SANITIZE_ADDRESS__) && !defined(DESCRIPTOR_TEST_ASAN)
    // Each pinned block was about 4 KiB, some 80 MiB in all; the bound is
    // generous above the 20 KB kept.
    EXPECT_LT(growth, 24 * 1024) << "the kept fragments hold far more than they count";
#endif
  }
}


// The frames of one type the client has written, from the first on.
std::size_t framesOfType(Fixture& f, FrameType type) {
  std::size_t n = 0;
  for (const std::string& written : f.peer.frames())
    if (written.size() >= 6 && FrameType(std::uint8_t(written[4]) >> 2) == type) ++n;
  return n;
}

// A peer that answers a stream and then pushes items without waiting for
// credits gets the first one past what was asked for (the request's own
// credits and the REQUEST_N frames since) refused: the stream ends with the
// violation and the connection closes, so what it sends unasked is never
// queued for the consumer nor paid back with more credits. A new
// connection then serves as usual.
TEST(RivetDescriptorSequenceTest, StreamItemsBeyondTheCreditsGrantedAreRefused) {
  struct Case {
    const char* name;
    bool chunkTimeout;
    std::int32_t more;  // credits granted after the first response
  };
  for (const Case c : {Case{"asked 5", false, 0}, Case{"asked 5, then 3 more", false, 3},
                       Case{"chunk timeout, asked 5", true, 0}, Case{"chunk timeout, asked 5, then 3 more", true, 3}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ItemStream stream;
    f.client->sendRequestStream(f.payload("stream"), 0ms, c.chunkTimeout ? 600s : 0ms, 5, &stream);
    ASSERT_TRUE(f.waitFrames(1));
    const std::uint32_t id = lastFrameId(f);
    f.peer.send(frame(id, 0x2820, "first"));
    ASSERT_TRUE(testing::runUntil(f.loop, [&] { return stream.first; }, 30s));
    if (c.more > 0) {
      const std::size_t before = f.framesWritten();
      EXPECT_TRUE(stream.server->onStreamRequestN(c.more));
      ASSERT_TRUE(f.waitFrames(before + 1));
    }
    std::string flood;
    for (int i = 0; i < 5 + c.more + 1000; ++i) flood += frame(id, 0x2820, "item");
    pump(f, flood);
    ASSERT_TRUE(testing::runUntil(f.loop, [&] { return stream.ended && !f.client->good(); }, 30s))
        << stream.items << " items delivered, the connection " << (f.client->good() ? "good" : "closed");
    EXPECT_EQ(stream.items, 5 + c.more);
    EXPECT_NE(stream.error.find("Received stream payload beyond the credits granted"), std::string::npos)
        << stream.error;
    EXPECT_EQ(framesOfType(f, FrameType::REQUEST_N), c.more > 0 ? 1u : 0u);
    EXPECT_EQ(f.client->streamCount(), 0u);
  }
  Fixture f;
  f.expectGoodReplies(0);
}

// A stream's client side that takes each item at once and grants a credit
// for it, as a consumer does.
class CreditingStream : public ItemStream {
 public:
  bool onStreamNext(StreamPayload&& item) override {
    ItemStream::onStreamNext(std::move(item));
    return server->onStreamRequestN(1);
  }
};

// The stream ids of the requests the peer has read, in order.
std::vector<std::uint32_t> requestIds(Fixture& f) {
  std::vector<std::uint32_t> ids;
  for (const std::string& written : f.peer.frames()) {
    if (written.size() < 6 || FrameType(std::uint8_t(written[4]) >> 2) != FrameType::REQUEST_RESPONSE) continue;
    ids.push_back(std::uint32_t(std::uint8_t(written[0])) << 24 | std::uint32_t(std::uint8_t(written[1])) << 16 |
                  std::uint32_t(std::uint8_t(written[2])) << 8 | std::uint8_t(written[3]));
  }
  return ids;
}

// What the caller sends is not the peer's doing: a burst of requests far
// larger than rivet_client_max_write_backlog_bytes, handed to the socket in
// one loop turn, waits for a peer that reads it, and the request after it
// (while most of the burst is still unwritten) goes out too. Every one of
// them is answered.
TEST(RivetDescriptorSequenceTest, APeerThatReadsIsNotClosedBehindTheCallersOwnBurst) {
  FlagSetting setting(flags::rivet_client_max_write_backlog_bytes(), 1 << 20);
  Fixture f;
  std::vector<Seen> seen(9);
  const std::string big(256 * 1024, 'b');
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) f.call(seen[i], f.payload(big));
  // One turn hands the burst to the socket, which writes what the kernel
  // takes; the peer reads that at once, and the next request comes while
  // the rest is still waiting.
  testing::spin(f.loop, 1);
  f.drainWithFds();
  f.call(seen.back(), f.payload("small"));
  ASSERT_TRUE(testing::runUntil(
      f.loop, [&] { return (f.drainWithFds(), requestIds(f).size() == seen.size() || !f.client->good()); }, 60s));
  ASSERT_TRUE(f.client->good())
      << requestIds(f).size() << " requests read; " << seen.back().error;
  for (std::uint32_t id : requestIds(f)) f.peer.send(frame(id, kReply, "r"));
  ASSERT_TRUE(testing::runUntil(
      f.loop, [&] { return std::all_of(seen.begin(), seen.end(), [](const Seen& s) { return s.done; }); }, 30s));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].error, "") << i;
    EXPECT_EQ(seen[i].data, "r") << i;
  }
  EXPECT_TRUE(f.client->good());
}

// A peer that stops reading, and goes on sending stream items, cannot make
// the connection hold the credits it grants for them: while its writes wait,
// the grants of one stream are held as one, so what the connection holds of
// its own stays under rivet_client_max_write_backlog_bytes however many items
// come, and every item is taken. The caller's own requests waiting in front
// of them, far more than the bound, do not count either. A new connection
// then serves as usual.
TEST(RivetDescriptorSequenceTest, APeerThatStopsReadingCannotMakeTheConnectionHoldItsCreditGrants) {
  constexpr std::int64_t kBound = 1 << 20;
  FlagSetting setting(flags::rivet_client_max_write_backlog_bytes(), kBound);
  {
    std::vector<Seen> seen(16);
    CreditingStream stream;
    Fixture f;
    f.client->sendRequestStream(f.payload("stream"), 0ms, 0ms, 100, &stream);
    ASSERT_TRUE(f.waitFrames(1));
    const std::uint32_t id = lastFrameId(f);
    f.peer.send(frame(id, 0x2820, "first"));
    ASSERT_TRUE(testing::runUntil(f.loop, [&] { return stream.first; }, 30s));
    // From here the peer reads nothing.
    const std::string big(256 * 1024, 'b');
    for (Seen& s : seen) {
      f.call(s, f.payload(big));
      testing::spin(f.loop, 5);
    }
    EXPECT_TRUE(f.client->good()) << seen[0].error;
    RivetClientTestPeer peer(*f.client);
    // Each item is paid for with a credit; more items than the bound could
    // hold the credit frames of.
    const std::size_t items = std::size_t(kBound) / RequestContextQueue::kHeldFrameOverhead * 4;
    std::string flood;
    for (std::size_t i = 0; i < items; ++i) flood += frame(id, 0x2820, "item");
    pump(f, flood);
    ASSERT_TRUE(testing::runUntil(f.loop, [&] { return std::size_t(stream.items) >= items; }, 60s))
        << stream.items << " items taken, " << peer.queue().ownBytesHeld()
        << " bytes of the connection's own frames held";
    EXPECT_TRUE(f.client->good()) << stream.error;
    EXPECT_LE(peer.queue().ownBytesHeld(), std::size_t(kBound));
    EXPECT_LE(peer.queue().ownFramesHeld(), std::size_t(1));
  }
  Fixture f;
  f.expectGoodReplies(0);
}

// The Compact bytes of reply metadata announcing one descriptor whose
// otherMetadata holds `entries` distinct 3-byte keys with empty values
// (5 bytes each on the wire).
std::string metadataWithTinyEntries(std::uint32_t entries) {
  ResponseRpcMetadata md;
  drosk::ChunkedNodeMap<std::string, std::string> one;
  one[std::string(3, '\0')] = "";
  md.otherMetadata_ref() = std::move(one);
  FdMetadata& announced = md.fdMetadata_ref().emplace();
  announced.fdSeqNum_ref() = 0;
  announced.numFds_ref() = 1;
  const std::string encoded = tarn::testing::encodeRecord<CompactWireWriter>(md);
  // Field 3, a map of 1 string-to-string entry, then that entry.
  const std::string head = bytes("3B 01 88 03 00 00 00 00");
  if (encoded.compare(0, head.size(), head) != 0) return std::string();
  std::string out = "\x3B";
  for (std::uint32_t n = entries; ; n >>= 7) {
    if (n < 0x80) {
      out += char(n);
      break;
    }
    out += char((n & 0x7F) | 0x80);
  }
  out += "\x88";
  out.reserve(out.size() + 5 * std::size_t(entries) + encoded.size());
  for (std::uint32_t i = 0; i < entries; ++i) {
    out += '\x03';
    out += char(i >> 16);
    out += char(i >> 8);
    out += char(i);
    out += '\0';
  }
  return out + encoded.substr(head.size());
}

// Metadata of many tiny entries is bounded by what its entries would cost
// held, not by its bytes: a reply whose metadata passes
// rivet_client_max_metadata_entries fails as undecodable metadata does
// (the size-limit protocol error), its descriptor closed, while the
// connection serves on; one at the bound is delivered. Three million
// entries (15 MB) made the client hold some hundreds of MB before.
TEST(RivetDescriptorSequenceTest, MetadataEntriesAreBoundedByWhatTheyCostHeld) {
  struct Case {
    const char* name;
    std::int64_t bound;  // 0: the default
    std::uint32_t entries;
    const char* error;
  };
  const int baseline = openFdCount();
  for (const Case c : {Case{"at the bound", 1000, 1000, ""},
                       Case{"one past the bound", 1000, 1001, "RpcProtocolError: 1001 exceeds size limit 1000"},
                       Case{"three million, default bound", 0, 3'000'000,
                            "RpcProtocolError: 3000000 exceeds size limit 65536"}}) {
    SCOPED_TRACE(c.name);
    std::optional<FlagSetting> setting;
    if (c.bound > 0) setting.emplace(flags::rivet_client_max_metadata_entries(), c.bound);
    {
      Fixture f;
      Seen seen;
      f.call(seen, f.payload("many entries"));
      ASSERT_TRUE(f.waitFrames(1));
      const std::uint32_t id = lastFrameId(f);
      const std::string md = metadataWithTinyEntries(c.entries);
      ASSERT_FALSE(md.empty());
      const std::string reply = frame(id, kReplyWithMetadata, withMetadata(md, "r"));
      const bool peakReset = resetPeakResident();
      const long before = residentKb();
      const int fd = openDevNull();
      std::size_t off = std::min<std::size_t>(reply.size(), 4096);
      f.peer.sendWithFds(reply.substr(0, off), {fd});
      ::close(fd);
      pump(f, reply.substr(off));
      ASSERT_TRUE(f.waitDone({&seen}));
      // The peak while the reply was handled, where it can be measured.
      const long growth = (peakReset ? peakResidentKb() : residentKb()) - before;
      std::printf("%u metadata entries (%zu bytes): %s resident +%ld kB\n", c.entries, md.size(),
                  peakReset ? "peak" : "", growth);
      EXPECT_EQ(seen.error, c.error);
      EXPECT_EQ(seen.fds, c.error[0] ? 0u : 1u);
#if !defined(__SANITIZE_ADDRESS__) && !defined(DESCRIPTOR_TEST_ASAN)
      // The reply's own 15 MB are read and held once; its entries decoded
      // would be some 300 MB.
      EXPECT_LT(growth, 96 * 1024) << "the metadata's entries were held";
#endif
      EXPECT_TRUE(f.client->good());
      f.expectGoodReplies(1);
    }
    EXPECT_EQ(openFdCount(), baseline);
  }
}


// ---- what a response stream queues for its consumer ---------------------------

// The first response of a stream consumed as the generated client consumes
// one: through the stream bridge, whose queue the consumer reads.
struct BridgeFirst : tarn::detail::FirstResponseClientCallback<RpcStreamPayloads> {
  BridgePtr bridge;
  bool got = false;
  std::string error;
  void onFirstResponse(FirstResponsePayload&&, BridgePtr b) override {
    bridge = std::move(b);
    got = true;
  }
  void onFirstResponseError(drosk::exception_holder ew) override { error = ew.what().toStdString(); }
};

// A stream opened on the fixture's connection with `credits` asked for,
// answered, and its bridge ready to be consumed (or left unread).
struct BridgedStream {
  BridgeFirst first;
  std::uint32_t id = 0;
  BridgedStream(Fixture& f, std::int32_t credits) {
    auto* bridge = tarn::detail::StreamReceiveBridge::create(&first);
    const std::size_t before = f.framesWritten();
    f.client->sendRequestStream(f.payload("stream"), 0ms, 0ms, credits, new BridgeStreamClientCallback(bridge));
    if (!f.waitFrames(before + 1)) return;
    id = lastFrameId(f);
    f.peer.send(frame(id, 0x2820, "first"));
    testing::runUntil(f.loop, [&] { return first.got; }, 30s);
  }
};

// What a consumer of a bridged stream saw.
struct Consumed {
  int items = 0;
  std::string error;
  bool ended = false;
};

drosk::Try<std::string> decodeTestItem(drosk::Try<StreamPayload>&& p) {
  if (p.hasException()) return drosk::Try<std::string>(p.exception());
  std::string s = p.value().payload ? p.value().payload->to<std::string>() : std::string();
  if (s == "bad") return drosk::Try<std::string>(drosk::exception_holder(std::runtime_error("undecodable")));
  return drosk::Try<std::string>(std::move(s));
}

// Consumes the stream on the loop; the item "bad" does not decode.
ClientChunkStream<std::string>::Subscription consume(Fixture& f, BridgedStream& stream, std::int32_t chunk,
                                                     Consumed& out) {
  ClientChunkStream<std::string> typed(std::move(stream.first.bridge), &decodeTestItem, BufferOptions{chunk, 0});
  return std::move(typed).subscribeWithTryCallback(&f.loop, [&out](drosk::Try<std::string>&& v) {
    if (v.hasValue()) {
      ++out.items;
      return;
    }
    out.ended = true;
    if (v.hasException()) out.error = v.exception().what().toStdString();
  });
}

// An item that announces and carries `count` descriptors (copies of one).
void sendItemWithFds(Fixture& f, std::uint32_t id, std::int64_t seqNum, int count) {
  StreamPayloadMetadata md;
  FdMetadata& announced = md.fdMetadata_ref().emplace();
  announced.fdSeqNum_ref() = seqNum;
  announced.numFds_ref() = count;
  f.sendWithCopies(frame(id, kItemWithMetadata, withMetadata(tarn::testing::encodeRecord<CompactWireWriter>(md), "item")),
                   count);
}

// A stream header push for stream `id` (METADATA_PUSH on stream 0).
std::string headerPush(std::uint32_t id) {
  ServerPushMetadata push;
  StreamHeadersPush headers;
  headers.streamId_ref() = std::int32_t(id);
  push.set_streamHeadersPush(std::move(headers));
  return frame(0, 0x3100, tarn::testing::encodeRecord<CompactWireWriter>(push));
}

// An item whose data is `inflated` zero bytes, zlib-compressed.
std::string compressedItem(std::uint32_t id, std::size_t inflated) {
  auto codec = drosk::compression::getCodec(drosk::compression::CodecType::Zlib);
  const std::string zeros(inflated, '\0');
  const std::string data = codec->compress(drosk::StringPiece(zeros));
  StreamPayloadMetadata md;
  md.compression_ref() = CompressionAlgorithm::ZLIB;
  return frame(id, kItemWithMetadata, withMetadata(tarn::testing::encodeRecord<CompactWireWriter>(md), data));
}

// An item without data whose metadata holds `entries` headers of about 60
// bytes each (a hundred or so held).
std::string itemWithHeaders(std::uint32_t id, int entries) {
  StreamPayloadMetadata md;
  md.otherMetadata_ref() = drosk::ChunkedNodeMap<std::string, std::string>();
  auto& headers = *md.get_otherMetadata();
  for (int i = 0; i < entries; ++i) headers["header-" + std::to_string(100000000 + i)] = std::string(40, 'v');
  return frame(id, kItemWithMetadata, withMetadata(tarn::testing::encodeRecord<CompactWireWriter>(md), ""));
}

// An item that does not decode ends its consumer and cancels the stream at
// once: the peer gets a CANCEL, and what it still sends within the credits
// it was granted (items, each with descriptors) is not queued unread for as
// long as the connection lasts. Measured in the process's open descriptors
// while the connection lasts, and in what the connection counts queued.
TEST(RivetDescriptorSequenceTest, AnItemThatDoesNotDecodeCancelsItsStreamAndKeepsNothingBehindIt) {
  const int baseline = openFdCount();
  {
    Fixture f;
    BridgedStream stream(f, 50);
    ASSERT_TRUE(stream.first.got) << stream.first.error;
    Consumed seen;
    auto subscription = consume(f, stream, 50, seen);
    testing::spin(f.loop, 5);
    const int inConnection = openFdCount();
    const std::size_t cancelsBefore = framesOfType(f, FrameType::CANCEL);
    f.peer.send(frame(stream.id, 0x2820, "bad"));
    ASSERT_TRUE(testing::runUntil(f.loop, [&] { return seen.ended; }, 30s));
    EXPECT_NE(seen.error.find("undecodable"), std::string::npos) << seen.error;
    constexpr int kItems = 40, kFdsPerItem = 16;
    for (int i = 0; i < kItems; ++i) {
      sendItemWithFds(f, stream.id, std::int64_t(i) * kFdsPerItem, kFdsPerItem);
      testing::spin(f.loop, 2);
    }
    EXPECT_TRUE(testing::runUntil(
        f.loop, [&] { return framesOfType(f, FrameType::CANCEL) > cancelsBefore && openFdCount() <= inConnection; },
        30s))
        << "open " << openFdCount() << ", " << inConnection << " in the connection; "
        << framesOfType(f, FrameType::CANCEL) - cancelsBefore << " CANCEL frames";
    EXPECT_EQ(f.client->queuedStreams().held(), 0u);
    EXPECT_EQ(seen.items, 0);
    EXPECT_TRUE(f.client->good());
    subscription.detach();
    f.expectGoodReplies(kItems * kFdsPerItem);
  }
  EXPECT_EQ(openFdCount(), baseline);
}

// What a stream queues for a consumer that does not read counts against the
// connection's rivet_client_max_queued_stream_bytes where it is taken: an
// item's data as inflated (and inflated only into the room left, so one
// item cannot grow past the bound before it is counted), a header push
// (which takes no credit) at what it holds. The item or push that would pass
// it ends the stream alone, with an error that names the bound; the peer
// gets a CANCEL, the connection goes on, and what was queued goes once the
// consumer has read it.
TEST(RivetDescriptorSequenceTest, WhatAStreamQueuesIsBoundedByTheConnectionsAccount) {
  constexpr std::size_t kBound = std::size_t(4) << 20;
  FlagSetting bound(flags::rivet_client_max_queued_stream_bytes(), std::int64_t(kBound));
  constexpr std::size_t kFdBound = 300;
  FlagSetting fdBound(flags::rivet_client_max_unclaimed_fds(), std::int64_t(kFdBound));
  struct Case {
    const char* name;
    std::function<std::string(std::uint32_t id, int i)> next;  // the i-th frame the peer sends
    int frames;
    int fdsPerItem = 0;  // items carrying descriptors instead (next unused)
    const char* bound = "rivet_client_max_queued_stream_bytes";
  };
  for (const Case& c : {
           Case{"1 MiB items from 1 KiB frames", [](std::uint32_t id, int) { return compressedItem(id, 1 << 20); }, 40},
           Case{"an item that inflates past the room left",
                [](std::uint32_t id, int) { return compressedItem(id, std::size_t(60) << 20); }, 1},
           Case{"header pushes", [](std::uint32_t id, int) { return headerPush(id); }, 40000},
           Case{"items whose metadata holds 2,000 headers",
                [](std::uint32_t id, int) { return itemWithHeaders(id, 2000); }, 99},
           Case{"items carrying 40 descriptors each", nullptr, 30, 40, "rivet_client_max_unclaimed_fds"},
       }) {
    SCOPED_TRACE(c.name);
    Fixture f;
    EXPECT_EQ(f.client->queuedStreams().limit(), kBound);
    BridgedStream stream(f, 100);
    ASSERT_TRUE(stream.first.got) << stream.first.error;
    testing::spin(f.loop, 5);
    const int inConnection = openFdCount();
    std::size_t most = 0;
    int mostFds = 0;
    std::string batch;
    for (int i = 0; i < c.frames; ++i) {
      if (c.fdsPerItem > 0) {
        sendItemWithFds(f, stream.id, std::int64_t(i) * c.fdsPerItem, c.fdsPerItem);
        testing::spin(f.loop, 3);
      } else {
        batch += c.next(stream.id, i);
        if (batch.size() < 64 * 1024 && i + 1 < c.frames) continue;
        pump(f, batch);
        batch.clear();
        testing::spin(f.loop, 2);
      }
      most = std::max(most, f.client->queuedStreams().held());
      mostFds = std::max(mostFds, openFdCount() - inConnection);
    }
    testing::spin(f.loop, 10);
    EXPECT_LE(most, kBound);
    // The descriptors of what the stream holds queued, and of one message
    // on its way, at most.
    EXPECT_LE(mostFds, int(kFdBound) + 2 * c.fdsPerItem);
    EXPECT_LE(f.client->queuedStreams().heldFds(), kFdBound);
    EXPECT_TRUE(testing::runUntil(f.loop, [&] { return framesOfType(f, FrameType::CANCEL) >= 1; }, 30s));
    EXPECT_TRUE(f.client->good());
    EXPECT_EQ(f.client->streamCount(), 0u);
    // The consumer reads what was queued, then the error.
    Consumed seen;
    auto subscription = consume(f, stream, 100, seen);
    ASSERT_TRUE(testing::runUntil(f.loop, [&] { return seen.ended; }, 30s));
    EXPECT_NE(seen.error.find(c.bound), std::string::npos) << seen.error;
    EXPECT_EQ(f.client->queuedStreams().held(), 0u);
    EXPECT_EQ(f.client->queuedStreams().heldFds(), 0u);
    EXPECT_LE(openFdCount(), inConnection);
    subscription.detach();
    f.expectGoodReplies(std::int64_t(c.fdsPerItem) * c.frames);
  }
}


// A channel's client side that keeps its stream-side items (as a consumer
// that queues them does) until the test lets them go.
class BiDiKeeping : public BiDiSeen {
 public:
  std::vector<StreamPayload> kept;
  bool onStreamNext(StreamPayload&& item) override {
    BiDiSeen::onStreamNext(StreamPayload(nullptr, StreamPayloadMetadata()));
    fds += item.fds.size();
    kept.push_back(std::move(item));
    return true;
  }
};

// A sink's client side that keeps its final response.
class SinkKeeping : public SinkSeen {
 public:
  std::optional<StreamPayload> kept;
  void onFinalResponse(StreamPayload&& payload) override {
    fds = payload.fds.size();
    kept.emplace(std::move(payload));
    done = true;
  }
};

// An item carrying `sent` descriptors whose metadata announces `announced`.
void sendMiscountedItem(Fixture& f, std::uint32_t id, std::int64_t seqNum, int announced, int sent) {
  StreamPayloadMetadata md;
  FdMetadata& fdMd = md.fdMetadata_ref().emplace();
  fdMd.fdSeqNum_ref() = seqNum;
  fdMd.numFds_ref() = announced;
  f.sendWithCopies(frame(id, kItemWithMetadata, withMetadata(tarn::testing::encodeRecord<CompactWireWriter>(md), "item")),
                   sent);
}

// A bidirectional channel's stream side is held to what response streams
// are: an item past the credits the client granted is a contract violation
// that names it (the connection closes); what the client keeps of its items
// (their data as inflated, their headers, their descriptors) counts against
// the connection's account, and the item that would pass it ends the stream
// side alone with an error that names the bound, a CANCEL to the peer, the
// sink side going on; and an item arriving after the stream side has ended
// is dropped as it came, unread, whatever it holds.
TEST(RivetDescriptorSequenceTest, ABidirectionalStreamSideIsBoundedAsAResponseStreamIs) {
  constexpr std::size_t kBound = std::size_t(4) << 20;
  FlagSetting bound(flags::rivet_client_max_queued_stream_bytes(), std::int64_t(kBound));
  constexpr std::size_t kFdBound = 300;
  FlagSetting fdBound(flags::rivet_client_max_unclaimed_fds(), std::int64_t(kFdBound));
  enum class Kind { BEYOND_CREDITS, INFLATED_ITEMS, DESCRIPTORS, AFTER_THE_END };
  for (const Kind kind : {Kind::BEYOND_CREDITS, Kind::INFLATED_ITEMS, Kind::DESCRIPTORS, Kind::AFTER_THE_END}) {
    SCOPED_TRACE(int(kind));
    const int baseline = openFdCount();
    {
      Fixture f;
      BiDiKeeping bidi;
      const std::int32_t credits = kind == Kind::BEYOND_CREDITS ? 5 : 100;
      f.client->sendRequestBiDi(f.payload("bidi"), 0ms, credits, &bidi, std::nullopt);
      ASSERT_TRUE(f.waitFrames(1));
      const std::uint32_t id = lastFrameId(f);
      f.peer.send(frame(id, 0x2820, "first"));
      ASSERT_TRUE(testing::runUntil(f.loop, [&] { return bidi.first; }, 30s));
      testing::spin(f.loop, 5);
      const int inConnection = openFdCount();
      std::size_t most = 0;
      switch (kind) {
        case Kind::BEYOND_CREDITS: {
          std::string flood;
          for (int i = 0; i < credits + 1000; ++i) flood += frame(id, 0x2820, "item");
          pump(f, flood);
          ASSERT_TRUE(testing::runUntil(f.loop, [&] { return !bidi.error.empty() && !f.client->good(); }, 30s))
              << bidi.items << " items";
          EXPECT_EQ(bidi.items, credits);
          EXPECT_NE(bidi.error.find("Received stream payload beyond the credits granted"), std::string::npos)
              << bidi.error;
          EXPECT_EQ(f.client->streamCount(), 0u);
          continue;
        }
        case Kind::INFLATED_ITEMS:
          for (int i = 0; i < 40 && bidi.error.empty(); ++i) {
            pump(f, compressedItem(id, 1 << 20));
            testing::spin(f.loop, 2);
            most = std::max(most, f.client->queuedStreams().held());
          }
          break;
        case Kind::DESCRIPTORS:
          for (int i = 0; i < 30 && bidi.error.empty(); ++i) {
            sendItemWithFds(f, id, std::int64_t(i) * 40, 40);
            testing::spin(f.loop, 3);
          }
          break;
        case Kind::AFTER_THE_END: {
          // The client ends its stream side; the peer goes on sending
          // items that would pass the bound, and items whose descriptors
          // are not the ones they announce.
          EXPECT_TRUE(bidi.server->onStreamCancel());
          for (int i = 0; i < 10; ++i) {
            pump(f, compressedItem(id, std::size_t(60) << 20));
            sendMiscountedItem(f, id, i, 3, 1);
            testing::spin(f.loop, 3);
          }
          testing::spin(f.loop, 10);
          EXPECT_TRUE(f.client->good()) << "an item after the end was read";
          EXPECT_EQ(bidi.items, 0);
          EXPECT_EQ(bidi.error, "");
          EXPECT_EQ(f.client->queuedStreams().held(), 0u);
          EXPECT_LE(openFdCount(), inConnection);
          ASSERT_EQ(f.client->streamCount(), 1u);  // the sink side is open
          EXPECT_FALSE(bidi.server->onSinkComplete());
          EXPECT_EQ(f.client->streamCount(), 0u);
          f.expectGoodReplies(10);
          continue;
        }
      }
      ASSERT_TRUE(testing::runUntil(f.loop, [&] { return !bidi.error.empty(); }, 30s)) << bidi.items << " items";
      EXPECT_LE(most, kBound);
      EXPECT_LE(f.client->queuedStreams().heldFds(), kFdBound);
      EXPECT_NE(bidi.error.find(kind == Kind::DESCRIPTORS ? "rivet_client_max_unclaimed_fds"
                                                          : "rivet_client_max_queued_stream_bytes"),
                std::string::npos)
          << bidi.error;
      EXPECT_GT(bidi.kept.size(), 0u);
      EXPECT_TRUE(testing::runUntil(f.loop, [&] { return framesOfType(f, FrameType::CANCEL) >= 1; }, 30s));
      EXPECT_TRUE(f.client->good());
      // What the client kept is counted until it lets it go.
      EXPECT_GT(f.client->queuedStreams().held(), 0u);
      bidi.kept.clear();
      EXPECT_EQ(f.client->queuedStreams().held(), 0u);
      EXPECT_EQ(f.client->queuedStreams().heldFds(), 0u);
      EXPECT_LE(openFdCount(), inConnection);
      // The sink side goes on until the client ends it.
      ASSERT_EQ(f.client->streamCount(), 1u);
      EXPECT_FALSE(bidi.server->onSinkComplete());
      EXPECT_EQ(f.client->streamCount(), 0u);
      f.expectGoodReplies(kind == Kind::DESCRIPTORS ? std::int64_t(bidi.fds) + 40 : 0);
    }
    EXPECT_EQ(openFdCount(), baseline);
  }
}

// A sink's final response is held for the client as a stream item is: its
// data inflates only into the room the connection's account has left, its
// descriptors count against the bound on descriptors (beside those another
// sink's final response still holds), and what it holds is counted until
// the client lets it go. One that would pass either ends the sink with an
// error that names the bound; the connection goes on.
TEST(RivetDescriptorSequenceTest, ASinksFinalResponseIsBoundedAsAStreamItemIs) {
  constexpr std::size_t kBound = std::size_t(4) << 20;
  FlagSetting bound(flags::rivet_client_max_queued_stream_bytes(), std::int64_t(kBound));
  constexpr std::size_t kFdBound = 30;
  FlagSetting fdBound(flags::rivet_client_max_unclaimed_fds(), std::int64_t(kFdBound));
  struct Case {
    const char* name;
    std::size_t inflated;
    int fds;
    const char* error;  // nullptr: delivered
  };
  for (const Case& c : {Case{"1 MiB", std::size_t(1) << 20, 0, nullptr},
                        Case{"inflating past the room", std::size_t(60) << 20, 0, "rivet_client_max_queued_stream_bytes"},
                        Case{"20 descriptors beside 20 held", 16, 20, "rivet_client_max_unclaimed_fds"}}) {
    SCOPED_TRACE(c.name);
    const int baseline = openFdCount();
    {
      Fixture f;
      std::int64_t seqNum = 0;
      // Opens a sink and sends its final response.
      auto finish = [&](SinkKeeping& sink, std::size_t inflated, int fds) {
        const std::size_t before = f.framesWritten();
        f.client->sendRequestSink(f.payload("sink"), 0ms, &sink, std::nullopt);
        ASSERT_TRUE(f.waitFrames(before + 1));
        const std::uint32_t id = lastFrameId(f);
        f.peer.send(frame(id, 0x2820, "first"));
        ASSERT_TRUE(testing::runUntil(f.loop, [&] { return sink.first; }, 30s));
        auto codec = drosk::compression::getCodec(drosk::compression::CodecType::Zlib);
        const std::string data = codec->compress(drosk::StringPiece(std::string(inflated, '\0')));
        StreamPayloadMetadata md;
        md.compression_ref() = CompressionAlgorithm::ZLIB;
        if (fds > 0) {
          FdMetadata& announced = md.fdMetadata_ref().emplace();
          announced.fdSeqNum_ref() = seqNum;
          announced.numFds_ref() = fds;
          seqNum += fds;
        }
        const std::string final =
            frame(id, kReplyWithMetadata, withMetadata(tarn::testing::encodeRecord<CompactWireWriter>(md), data));
        if (fds > 0) f.sendWithCopies(final, fds);
        else f.peer.send(final);
        ASSERT_TRUE(testing::runUntil(f.loop, [&] { return sink.done; }, 30s));
      };
      testing::spin(f.loop, 5);
      const int inConnection = openFdCount();
      SinkKeeping earlier;
      if (c.fds > 0) {
        finish(earlier, 16, c.fds);
        ASSERT_EQ(earlier.error, "");
        EXPECT_EQ(f.client->queuedStreams().heldFds(), std::size_t(c.fds));
      }
      SinkKeeping sink;
      finish(sink, c.inflated, c.fds);
      if (c.error) {
        EXPECT_NE(sink.error.find(c.error), std::string::npos) << sink.error;
        EXPECT_FALSE(sink.kept);
      } else {
        EXPECT_EQ(sink.error, "");
        ASSERT_TRUE(sink.kept);
        EXPECT_GE(f.client->queuedStreams().held(), c.inflated);
        sink.kept.reset();
      }
      earlier.kept.reset();
      EXPECT_EQ(f.client->queuedStreams().held(), 0u);
      EXPECT_EQ(f.client->queuedStreams().heldFds(), 0u);
      EXPECT_LE(openFdCount(), inConnection);
      EXPECT_TRUE(f.client->good());
      EXPECT_EQ(f.client->streamCount(), 0u);
      f.expectGoodReplies(seqNum);
    }
    EXPECT_EQ(openFdCount(), baseline);
  }
}

// One process, two connections on one loop: the peer of the first answers a
// stream with an item that does not decode and then sends what it was
// granted, items carrying as many descriptors as the process has slots
// (to a consumer that ended or to one that does not read yet), or
// compressed items or items with many headers for a consumer that does not
// read. Its stream ends
// (cancelled, or past the connection's queued bound); the second
// connection's descriptor replies still arrive whole, and the process can
// still open descriptors.
TEST(RivetDescriptorSequenceTest, AHostileStreamCannotMakeAnotherConnectionFail) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Restore {
    const rlimit& saved;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  } restore{saved};
  FlagSetting bound(flags::rivet_client_max_queued_stream_bytes(), std::int64_t(16) << 20);
  enum class Kind {
    DESCRIPTORS_AFTER_AN_UNDECODABLE_ITEM,
    DESCRIPTORS_UNREAD,
    COMPRESSED_ITEMS_UNREAD,
    HEADERS_ON_ITEMS_UNREAD
  };
  for (Kind kind : {Kind::DESCRIPTORS_AFTER_AN_UNDECODABLE_ITEM, Kind::DESCRIPTORS_UNREAD,
                    Kind::COMPRESSED_ITEMS_UNREAD, Kind::HEADERS_ON_ITEMS_UNREAD}) {
    SCOPED_TRACE(int(kind));
    Fixture hostile, sound;
    for (int i = 0; i < 3; ++i) sound.spareFds.push_back(openDevNull());
    sound.keepSent = true;
    BridgedStream stream(hostile, 100);
    ASSERT_TRUE(stream.first.got) << stream.first.error;
    Consumed seen;
    std::optional<ClientChunkStream<std::string>::Subscription> subscription;
    if (kind == Kind::DESCRIPTORS_AFTER_AN_UNDECODABLE_ITEM || kind == Kind::DESCRIPTORS_UNREAD) {
      if (kind == Kind::DESCRIPTORS_AFTER_AN_UNDECODABLE_ITEM) {
        subscription.emplace(consume(hostile, stream, 100, seen));
        hostile.peer.send(frame(stream.id, 0x2820, "bad"));
        ASSERT_TRUE(testing::runUntil(hostile.loop, [&] { return seen.ended; }, 30s));
      }
      const int limit = openFdCount() + 1100;
      rlimit lowered = saved;
      lowered.rlim_cur = rlim_t(limit);
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
      // Every item parks as many descriptors as fit while the table has room.
      std::int64_t seqNum = 0;
      for (int i = 0; i < 99; ++i) {
        const int open = openFdCount() - 3;
        const int n = std::min(limit - open, 250);
        if (n <= 0) break;
        sendItemWithFds(hostile, stream.id, seqNum, n);
        seqNum += n;
        testing::spin(hostile.loop, 3);
      }
    } else {
      for (int i = 0; i < 99; ++i) {
        if (kind == Kind::COMPRESSED_ITEMS_UNREAD && i >= 20) break;
        pump(hostile, kind == Kind::COMPRESSED_ITEMS_UNREAD ? compressedItem(stream.id, std::size_t(16) << 20)
                                                            : itemWithHeaders(stream.id, 5000));
        testing::spin(hostile.loop, 2);
      }
      EXPECT_LE(hostile.client->queuedStreams().held(), std::size_t(16) << 20);
    }
    EXPECT_TRUE(testing::runUntil(hostile.loop, [&] { return hostile.client->streamCount() == 0; }, 30s));
    sound.expectGoodReplies(0);
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0) << std::strerror(errno);
    if (pair[0] >= 0) ::close(pair[0]), ::close(pair[1]);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    if (subscription) subscription->detach();
  }
}

}  // namespace
}  // namespace tarn::rivet
