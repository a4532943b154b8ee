// A connection's descriptor bundles over a descriptor-passing socket pair:
// whatever becomes of one frame (refused before it is written, refused when
// its reply is read, answered after its request timed out), every later
// request and reply travels with its own descriptors, and none stays open.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../RecordTestUtil.h"
#include "RivetTestUtil.h"
#include "ScriptedPeer.h"
#include "drosk/io/async/IoFdSocket.h"
#include "drosk/io/async/IoLoop.h"
#include "drosk/system/File.h"
#include "tarn/RpcAppError.h"
#include "tarn/async/StreamCallbacks.h"
#include "tarn/protocol/CompactProtocol.h"
#include "tarn/rivet/FdSocket.h"
#include "tarn/rivet/client/SingleRequestCallbacks.h"
#include "tarn/rivet/payload/ChecksumPayloadSerializerStrategy.h"

namespace tarn::rivet {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using transport::RpcTransportError;

std::string frame(std::uint32_t id, std::uint16_t typeAndFlags, const std::string& body) {
  const std::size_t len = 6 + body.size();
  std::string out{char(len >> 16), char(len >> 8), char(len)};
  for (int shift : {24, 16, 8, 0}) out.push_back(char(id >> shift));
  out.push_back(char(typeAndFlags >> 8));
  out.push_back(char(typeAndFlags));
  return out + body;
}
std::string withMetadata(const std::string& md, const std::string& data) {
  const std::size_t n = md.size();
  return std::string{char(n >> 16), char(n >> 8), char(n)} + md + data;
}
constexpr std::uint16_t kReply = 0x2860, kReplyWithMetadata = 0x2960, kItemWithMetadata = 0x2920;

// The descriptors open in this process.
int openFdCount() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int n = 0;
  while (::readdir(dir)) ++n;
  ::closedir(dir);
  return n;
}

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
  void drainWithFds() {
    for (;;) {
      char buf[4096];
      iovec iov{buf, sizeof buf};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(peer.fd, &msg, MSG_CMSG_CLOEXEC);
      if (n <= 0) return;
      peer.received.append(buf, std::size_t(n));
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        for (std::size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          received.push_back(fd);
        }
      }
    }
  }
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
    for (int i = 0; i < count; ++i) fds.push_back(openDevNull());
    peer.sendWithFds(bytes, fds);
    for (int fd : fds) ::close(fd);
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

}  // namespace
}  // namespace tarn::rivet
