// The ways a request sent through the channel can end without being
// written (refused while detached, refused at the request-n check, a throw
// from the request's own allocator), over a descriptor-passing socket pair.
// After each, the connection is whole: the next request written starts with
// SETUP when nothing went before it, the interaction's creation goes with
// the next request of the interaction, and later requests carrying
// descriptors each reach the peer with their own, each reply with its own,
// and the process has the descriptors it had before.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "../RecordTestUtil.h"
#include "RivetClientTestPeer.h"
#include "RivetTestUtil.h"
#include "ScriptedPeer.h"
#include "support/PeerDescriptors.h"
#include "support/RivetFrames.h"
#include "drosk/io/async/IoFdSocket.h"
#include "drosk/io/async/IoLoop.h"
#include "drosk/system/File.h"
#include "tarn/async/StreamCallbacks.h"
#include "tarn/async/StreamRequestCancel.h"
#include "tarn/protocol/CompactProtocol.h"
#include "tarn/rivet/client/RivetClientChannel.h"
#include "tarn/rivet/payload/PayloadCodec.h"

// A namespace of its own: the test batches put this file beside others
// with helpers of the same names.
namespace tarn::request_ends_test {
namespace {

using rivet::testing::frame;
using rivet::testing::openFdCount;

using namespace std::chrono_literals;
using transport::RpcTransportError;

// The descriptors of a connection that was just destroyed may still be
// closing on its loop: waits (boundedly) for the count to come back.
bool fdCountComesBackTo(int baseline) {
  for (int i = 0; i < 1000 && openFdCount() != baseline; ++i) std::this_thread::sleep_for(5ms);
  return openFdCount() == baseline;
}

constexpr std::uint16_t kReplyWithMetadata = 0x2960;

std::uint32_t streamIdOf(const std::string& f) {
  return std::uint32_t(std::uint8_t(f[0])) << 24 | std::uint32_t(std::uint8_t(f[1])) << 16 |
         std::uint32_t(std::uint8_t(f[2])) << 8 | std::uint8_t(f[3]);
}
int typeOf(const std::string& f) { return std::uint8_t(f[4]) >> 2; }

// The request metadata of a received request frame (skip: the frame
// header, and the request-n of a stream or channel request).
RequestRpcMetadata requestMetadataOf(const std::string& f) {
  const std::size_t skip = typeOf(f) == 4 || typeOf(f) == 5 ? 6 : 10;
  const std::size_t len = std::size_t(std::uint8_t(f[skip])) << 16 | std::size_t(std::uint8_t(f[skip + 1])) << 8 |
                          std::uint8_t(f[skip + 2]);
  auto chain = drosk::IoChunk::copyBuffer(f.substr(skip + 3, len));
  RequestRpcMetadata md;
  rivet::unpackCompact(md, chain.get());
  return md;
}

// A pipe whose write end travels with one request; the peer writes into
// the descriptor it received, and the read end tells whose it was.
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
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  // Hands the write end to a request (this process keeps no copy).
  drosk::FdBundle::ToSendFds give() {
    drosk::FdBundle::ToSendFds fds;
    fds.push_back(std::make_shared<const drosk::File>(w, true));
    w = -1;
    return fds;
  }
  std::string read() {
    char buf[16];
    const ssize_t n = ::read(r, buf, sizeof buf);
    return n > 0 ? std::string(buf, std::size_t(n)) : std::string();
  }
  // The write end has been closed everywhere.
  bool writeEndClosed() {
    char c;
    return ::read(r, &c, 1) == 0;
  }
};

struct Seen {
  int calls = 0;
  std::string error;
  std::string data;
  std::size_t fds = 0;
};

class Recorder : public RequestClientCallback {
 public:
  explicit Recorder(Seen& s) : seen_(s) {}
  void onResponse(ClientReplyState&& state) noexcept override {
    ++seen_.calls;
    if (state.buffer()) seen_.data = state.buffer()->to<std::string>();
    if (state.header()) seen_.fds = state.header()->fds().size();
    delete this;
  }
  void onResponseError(drosk::exception_holder ew) noexcept override {
    ++seen_.calls;
    seen_.error = ew.get_exception<std::exception>()->what();
    delete this;
  }

 private:
  Seen& seen_;
};

struct StreamSeen : TransportStreamClientCallback {
  int calls = 0;
  std::string error;
  bool onFirstResponse(FirstResponsePayload&&, drosk::IoLoop*, StreamServerCallback*) override {
    ++calls;
    return true;
  }
  void onFirstResponseError(drosk::exception_holder ew) override {
    ++calls;
    error = ew.get_exception<std::exception>()->what();
  }
  bool onStreamNext(StreamPayload&&) override { return true; }
  void onStreamError(drosk::exception_holder ew) override {
    ++calls;
    error = ew.get_exception<std::exception>()->what();
  }
  void onStreamComplete() override { ++calls; }
  void resetServerCallback(StreamServerCallback&) override {}
};

struct SinkSeen : SinkClientCallback {
  int calls = 0;
  std::string error;
  bool onFirstResponse(FirstResponsePayload&&, drosk::IoLoop*, SinkServerCallback*) override {
    ++calls;
    return true;
  }
  void onFirstResponseError(drosk::exception_holder ew) override {
    ++calls;
    error = ew.get_exception<std::exception>()->what();
  }
  void onFinalResponse(StreamPayload&&) override { ++calls; }
  void onFinalResponseError(drosk::exception_holder) override { ++calls; }
  bool onSinkRequestN(std::int32_t) override { return true; }
  void resetServerCallback(SinkServerCallback&) override {}
};

struct BiDiSeen : BiDiClientCallback {
  int calls = 0;
  std::string error;
  bool onFirstResponse(FirstResponsePayload&&, drosk::IoLoop*, BiDiServerCallback*) override {
    ++calls;
    return true;
  }
  void onFirstResponseError(drosk::exception_holder ew) override {
    ++calls;
    error = ew.get_exception<std::exception>()->what();
  }
  bool onStreamNext(StreamPayload&&) override { return true; }
  bool onStreamError(drosk::exception_holder) override { return true; }
  bool onStreamComplete() override { return true; }
  bool onSinkRequestN(std::int32_t) override { return true; }
  bool onSinkCancel() override { return true; }
  void resetServerCallback(BiDiServerCallback&) override {}
};

const MethodMetadata::Data kMethod("m", FunctionQualifier::Unspecified, "S", InteractionMethodPosition::None, "");

struct Fixture {
  drosk::IoLoop loop;
  rivet::testing::ScriptedPeer peer;
  RivetClientChannel* channel = nullptr;
  std::vector<int> received;   // descriptors the peer got, in order
  std::int64_t replySeqNum = 0;  // the number of the next bundle the peer sends
  bool closed = false;

  struct CloseSeen : CloseCallback {
    explicit CloseSeen(bool& c) : closed(c) {}
    bool& closed;
    void channelClosed() override { closed = true; }
  } closeSeen{closed};

  Fixture() {
    channel = new RivetClientChannel(loop, rivet::RivetClient::TransportPtr(peer.makeClientFdSocket(loop)),
                                     RequestSetupMetadata());
    channel->setCloseCallback(&closeSeen);
  }
  ~Fixture() {
    if (channel) channel->destroy();
    for (int fd : received) ::close(fd);
  }

  static SerializedRequest request(std::shared_ptr<RequestBufferAllocator> allocator = nullptr) {
    return SerializedRequest{drosk::IoChunk::copyBuffer(std::string("\0", 1)), std::move(allocator)};
  }
  void call(Seen& seen, RpcOptions options = {}, std::shared_ptr<RequestBufferAllocator> allocator = nullptr) {
    channel->sendRequestResponse(options, MethodMetadata::from_static(&kMethod), request(std::move(allocator)), nullptr,
                                 RequestClientCallback::Ptr(new Recorder(seen)), nullptr);
  }

  void drainWithFds() { rivet::testing::drainWithFds(peer, received); }
  std::vector<std::string> frames() {
    drainWithFds();
    return peer.frames();
  }
  bool waitFrames(std::size_t n) {
    return rivet::testing::runUntil(loop, [&] { return frames().size() >= n; }, 30s);
  }
  bool waitFor(const std::function<bool()>& pred) { return rivet::testing::runUntil(loop, pred, 30s); }

  // A reply to `id` announcing one descriptor, sent with one.
  void replyWithOneFd(std::uint32_t id, const std::string& data) {
    ResponseRpcMetadata md;
    FdMetadata& announced = md.fdMetadata_ref().emplace();
    announced.fdSeqNum_ref() = replySeqNum++;
    announced.numFds_ref() = 1;
    const std::string md_bytes = tarn::testing::encodeRecord<CompactWireWriter>(md);
    const std::size_t n = md_bytes.size();
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    peer.sendWithFds(frame(id, kReplyWithMetadata, std::string{char(n >> 16), char(n >> 8), char(n)} + md_bytes + data),
                     {fd});
    ::close(fd);
  }

  // Three requests, each carrying its own pipe: the peer gets each one's
  // own descriptor (in order, nothing else in between), and each reply's
  // descriptor reaches its own request. `framesBefore` frames came first.
  void expectDescriptorRequestsGetTheirOwn(std::size_t framesBefore) {
    SCOPED_TRACE("good descriptor requests after it");
    const std::size_t fdsBefore = received.size();
    Pipe pipes[3];
    Seen seen[3];
    for (int i = 0; i < 3; ++i) {
      RpcOptions options;
      options.setFdsToSend(pipes[i].give());
      call(seen[i], options);
    }
    ASSERT_TRUE(waitFrames(framesBefore + 3)) << frames().size();
    ASSERT_TRUE(waitFor([&] { drainWithFds(); return received.size() >= fdsBefore + 3; }));
    ASSERT_EQ(received.size(), fdsBefore + 3);
    auto all = frames();
    for (int i = 0; i < 3; ++i) {
      const std::string mark(1, char('a' + i));
      ASSERT_EQ(::write(received[fdsBefore + std::size_t(i)], mark.data(), 1), 1);
      EXPECT_EQ(pipes[i].read(), mark) << "request " << i;
      replyWithOneFd(streamIdOf(all[framesBefore + std::size_t(i)]), "reply" + mark);
    }
    ASSERT_TRUE(waitFor([&] { return seen[0].calls && seen[1].calls && seen[2].calls; }));
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(seen[i].calls, 1);
      EXPECT_EQ(seen[i].error, "") << "request " << i;
      EXPECT_EQ(seen[i].data, "reply" + std::string(1, char('a' + i)));
      EXPECT_EQ(seen[i].fds, 1u);
    }
    EXPECT_TRUE(channel->good());
  }
};

// Every kind of request refused while the channel is detached fails alone,
// once, and takes nothing with it: its descriptor closes and its number goes
// back, the SETUP frame goes in front of the first request written after
// the attach, the interaction's creation goes with the next request of the
// interaction, no frame is sent for a stream the server never saw, and the
// connection serves the requests after it.
TEST(RivetRequestEndsTest, ARequestRefusedWhileDetachedFailsAloneAndTakesNothing) {
  const std::string refusedText = "Cannot send requests on a detached client";
  enum class Kind { SINGLE, NO_RESPONSE, STREAM, SINK, BIDI };
  const std::pair<Kind, const char*> cases[] = {{Kind::SINGLE, "single"},
                                                {Kind::NO_RESPONSE, "no response"},
                                                {Kind::STREAM, "stream"},
                                                {Kind::SINK, "sink"},
                                                {Kind::BIDI, "bidirectional"}};
  for (const auto& [kind, name] : cases) {
    SCOPED_TRACE(name);
    const int baseline = openFdCount();
    Seen single;
    StreamSeen stream;
    SinkSeen sink;
    BiDiSeen bidi;
    {
      Fixture f;
      f.channel->detachIoLoop();
      // Registered while detached: no request has created it yet.
      auto interaction = f.channel->registerInteraction("Session", 41);
      Pipe refusedPipe;
      RpcOptions options;
      options.setInteractionId(interaction.value());
      options.setFdsToSend(refusedPipe.give());

      std::string error;
      int calls = 0;
      const auto method = [] { return MethodMetadata::from_static(&kMethod); };
      switch (kind) {
        case Kind::SINGLE:
          f.call(single, options);
          error = single.error, calls = single.calls;
          break;
        case Kind::NO_RESPONSE:
          f.channel->sendRequestNoResponse(options, method(), Fixture::request(), nullptr,
                                           RequestClientCallback::Ptr(new Recorder(single)), nullptr);
          error = single.error, calls = single.calls;
          break;
        case Kind::STREAM:
          f.channel->sendRequestStream(options, method(), Fixture::request(), nullptr, &stream, nullptr);
          error = stream.error, calls = stream.calls;
          break;
        case Kind::SINK:
          f.channel->sendRequestSink(options, method(), Fixture::request(), nullptr, &sink, nullptr);
          error = sink.error, calls = sink.calls;
          break;
        case Kind::BIDI:
          f.channel->sendRequestBiDi(RpcOptions(options), method(), Fixture::request(), nullptr, &bidi, nullptr);
          error = bidi.error, calls = bidi.calls;
          break;
      }
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(error, refusedText);
      options = RpcOptions();  // the options' own copy of the descriptor
      EXPECT_TRUE(refusedPipe.writeEndClosed());
      f.channel->attachIoLoop(f.loop);
      rivet::testing::spin(f.loop);
      EXPECT_TRUE(f.channel->good());
      EXPECT_FALSE(f.closed);

      // The next request of the interaction: first on the wire, behind
      // SETUP, with the creation.
      Seen next;
      RpcOptions again;
      again.setInteractionId(interaction.value());
      f.call(next, again);
      ASSERT_TRUE(f.waitFrames(2));
      auto frames = f.frames();
      ASSERT_EQ(frames.size(), 2u);
      EXPECT_EQ(typeOf(frames[0]), 1);  // SETUP
      EXPECT_EQ(typeOf(frames[1]), 4);  // the request, and nothing for the refused one
      auto md = requestMetadataOf(frames[1]);
      ASSERT_NE(md.get_interactionCreate(), nullptr);
      EXPECT_EQ(md.get_interactionCreate()->get_interactionId(), 41);
      EXPECT_EQ(md.get_interactionId(), nullptr);
      f.replyWithOneFd(streamIdOf(frames[1]), "next");
      ASSERT_TRUE(f.waitFor([&] { return next.calls > 0; }));
      EXPECT_EQ(next.error, "");

      f.expectDescriptorRequestsGetTheirOwn(2);
      f.channel->terminateInteraction(std::move(interaction));
    }
    EXPECT_TRUE(fdCountComesBackTo(baseline)) << openFdCount() << " open, " << baseline << " before";
  }
}

// A close asked for while the channel is detached finishes once it is
// attached: the close callback runs and the peer sees the end of the stream.
TEST(RivetRequestEndsTest, ACloseAskedForWhileDetachedFinishesOnceAttached) {
  Fixture f;
  f.channel->detachIoLoop();
  f.channel->close(drosk::exception_holder(RpcTransportError(RpcTransportError::INTERRUPTED, "going")));
  EXPECT_FALSE(f.channel->good());
  f.channel->attachIoLoop(f.loop);
  ASSERT_TRUE(f.waitFor([&] {
    f.drainWithFds();
    return f.closed && f.peer.sawEof();
  }));
  EXPECT_EQ(f.channel->connectionState(), rivet::RivetClient::ConnectionState::CLOSED);
  Seen later;
  f.call(later);
  EXPECT_EQ(later.calls, 1);
  EXPECT_NE(later.error.find("going"), std::string::npos) << later.error;
}

// A stream or bidirectional channel whose chunk buffer size gives no
// request-n (-1 gives 0) fails through its callback, once; nothing is
// thrown across the send, nothing is taken from the interaction or the
// descriptor sequence, nothing stays behind (the sanitizer tree checks for
// leaks), and the channel serves the next requests and closes cleanly.
TEST(RivetRequestEndsTest, AStreamWithNoRequestNFailsThroughItsCallback) {
  for (const bool bidi : {false, true}) {
    SCOPED_TRACE(bidi ? "bidirectional" : "stream");
    const int baseline = openFdCount();
    {
      Fixture f;
      auto interaction = f.channel->registerInteraction("Session", 7);
      Pipe pipe;
      RpcOptions options;
      options.setChunkBufferSize(-1);
      options.setInteractionId(interaction.value());
      options.setFdsToSend(pipe.give());
      std::string error;
      int calls = 0;
      StreamSeen stream;
      BiDiSeen channel;
      if (bidi) {
        EXPECT_NO_THROW(f.channel->sendRequestBiDi(RpcOptions(options), MethodMetadata::from_static(&kMethod),
                                                   Fixture::request(), nullptr, &channel, nullptr));
        error = channel.error;
        calls = channel.calls;
      } else {
        EXPECT_NO_THROW(f.channel->sendRequestStream(options, MethodMetadata::from_static(&kMethod),
                                                     Fixture::request(), nullptr, &stream, nullptr));
        error = stream.error;
        calls = stream.calls;
      }
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(error, bidi ? "RequestChannelFrame's initialRequestN MUST be > 0"
                            : "RequestStreamFrame's initialRequestN MUST be > 0");
      options = RpcOptions();  // the options' own copy of the descriptor
      EXPECT_TRUE(pipe.writeEndClosed());
      EXPECT_EQ(f.channel->getRivetClientImpl().streamCount(), 0u);

      Seen next;
      RpcOptions again;
      again.setInteractionId(interaction.value());
      f.call(next, again);
      ASSERT_TRUE(f.waitFrames(2));
      auto md = requestMetadataOf(f.frames()[1]);
      ASSERT_NE(md.get_interactionCreate(), nullptr);
      EXPECT_EQ(md.get_interactionCreate()->get_interactionId(), 7);
      f.replyWithOneFd(streamIdOf(f.frames()[1]), "next");
      ASSERT_TRUE(f.waitFor([&] { return next.calls > 0; }));

      f.expectDescriptorRequestsGetTheirOwn(2);
      f.channel->terminateInteraction(std::move(interaction));
      f.channel->destroy();
      f.channel = nullptr;
      ASSERT_TRUE(f.waitFor([&] {
        f.drainWithFds();
        return f.peer.sawEof();
      }));
    }
    EXPECT_TRUE(fdCountComesBackTo(baseline)) << openFdCount() << " open, " << baseline << " before";
  }
}

// A request whose own allocator throws, while the metadata is written
// (after the descriptors were numbered) or while the frame is built after
// packing, fails alone and gives everything back: the descriptor sequence
// stays whole and the interaction's creation goes with the next request.
TEST(RivetRequestEndsTest, ARequestWhoseAllocatorThrowsGivesEverythingBack) {
  // How many allocations a request makes before the first that throws.
  for (const int allowed : {0, 1, 2, 3}) {
    SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
    const int baseline = openFdCount();
    {
      Fixture f;
      auto interaction = f.channel->registerInteraction("Session", 9);
      int left = allowed;
      bool threw = false;
      auto throwing = std::make_shared<RequestBufferAllocator>([&](std::size_t n) -> std::unique_ptr<drosk::IoChunk> {
        if (left-- <= 0) {
          threw = true;
          throw std::bad_alloc();
        }
        return drosk::IoChunk::create(n);
      });
      Pipe pipe;
      RpcOptions options;
      options.setInteractionId(interaction.value());
      options.setFdsToSend(pipe.give());
      Seen failed;
      f.call(failed, options, throwing);
      std::size_t written = 0;
      if (threw) {
        EXPECT_EQ(failed.calls, 1);
        EXPECT_NE(failed.error.find("bad_alloc"), std::string::npos) << failed.error;
        options = RpcOptions();  // the options' own copy of the descriptor
        EXPECT_TRUE(pipe.writeEndClosed());
      } else {
        // Enough allocations for the whole request: it goes out with its
        // descriptor (and the case checks nothing more of it).
        ASSERT_TRUE(f.waitFrames(2));
        written = 1;
        f.replyWithOneFd(streamIdOf(f.frames()[1]), "sent");
        ASSERT_TRUE(f.waitFor([&] { return failed.calls > 0; }));
      }

      Seen next;
      RpcOptions again;
      again.setInteractionId(interaction.value());
      f.call(next, again);
      ASSERT_TRUE(f.waitFrames(2 + written));
      auto md = requestMetadataOf(f.frames()[1 + written]);
      EXPECT_EQ(md.get_interactionCreate() != nullptr, !written);
      f.replyWithOneFd(streamIdOf(f.frames()[1 + written]), "next");
      ASSERT_TRUE(f.waitFor([&] { return next.calls > 0; }));
      EXPECT_EQ(next.error, "");

      f.expectDescriptorRequestsGetTheirOwn(2 + written);
      f.channel->terminateInteraction(std::move(interaction));
    }
    EXPECT_TRUE(fdCountComesBackTo(baseline)) << openFdCount() << " open, " << baseline << " before";
  }
}

// An allocation that fails at any step of a send, each step in turn, for
// every kind of request (carrying a descriptor and its interaction's
// creation): nothing is thrown across the send, the callback hears the
// failure once, the descriptor closes and its number goes back, nothing
// reaches the peer and no stream or request stays behind. The next request
// of the interaction is then the first on the wire, behind SETUP, with the
// creation; later descriptor requests each get their own; and the process
// has the descriptors it had before. The steps run out when the send goes
// through whole.
TEST(RivetRequestEndsTest, AnAllocationFailingAtAnyStepOfASendEndsTheRequestAlone) {
  enum class Kind { SINGLE, NO_RESPONSE, STREAM, SINK, BIDI };
  const std::pair<Kind, const char*> cases[] = {{Kind::SINGLE, "single"},
                                                {Kind::NO_RESPONSE, "no response"},
                                                {Kind::STREAM, "stream"},
                                                {Kind::SINK, "sink"},
                                                {Kind::BIDI, "bidirectional"}};
  for (const auto& [kind, name] : cases) {
    std::uint32_t step = 1;
    for (bool fired = true; fired; ++step) {
      SCOPED_TRACE(std::string(name) + ", failing step " + std::to_string(step));
      const int baseline = openFdCount();
      Seen single;
      StreamSeen stream;
      SinkSeen sink;
      BiDiSeen bidi;
      {
        Fixture f;
        rivet::RivetClientTestPeer peer(f.channel->getRivetClientImpl());
        auto interaction = f.channel->registerInteraction("Session", 11);
        Pipe pipe;
        RpcOptions options;
        options.setInteractionId(interaction.value());
        options.setFdsToSend(pipe.give());
        const auto method = [] { return MethodMetadata::from_static(&kMethod); };
        peer.failSendStepAt(step);
        switch (kind) {
          case Kind::SINGLE:
            EXPECT_NO_THROW(f.call(single, options));
            break;
          case Kind::NO_RESPONSE:
            EXPECT_NO_THROW(f.channel->sendRequestNoResponse(options, method(), Fixture::request(), nullptr,
                                                             RequestClientCallback::Ptr(new Recorder(single)),
                                                             nullptr));
            break;
          case Kind::STREAM:
            EXPECT_NO_THROW(
                f.channel->sendRequestStream(options, method(), Fixture::request(), nullptr, &stream, nullptr));
            break;
          case Kind::SINK:
            EXPECT_NO_THROW(
                f.channel->sendRequestSink(options, method(), Fixture::request(), nullptr, &sink, nullptr));
            break;
          case Kind::BIDI:
            EXPECT_NO_THROW(f.channel->sendRequestBiDi(RpcOptions(options), method(), Fixture::request(), nullptr,
                                                       &bidi, nullptr));
            break;
        }
        fired = peer.sendStepFailed();
        peer.failSendStepAt(0);
        const int calls = single.calls + stream.calls + sink.calls + bidi.calls;
        const std::string error = single.error + stream.error + sink.error + bidi.error;
        if (!fired) {
          // Every step went through: the request is written whole (the
          // cases above check nothing more of it).
          EXPECT_GT(step, 5u) << "the sends count fewer steps than they make";
          ASSERT_TRUE(f.waitFrames(2));
          if (kind == Kind::NO_RESPONSE) {
            ASSERT_TRUE(f.waitFor([&] { return single.calls > 0; }));
            EXPECT_EQ(single.calls, 1);
          } else {
            EXPECT_EQ(calls, 0);
          }
          EXPECT_EQ(single.error + stream.error + sink.error + bidi.error, "");
          f.channel->terminateInteraction(std::move(interaction));
          f.channel->closeNow();
          continue;
        }
        EXPECT_EQ(calls, 1);
        EXPECT_NE(error.find("bad_alloc"), std::string::npos) << error;
        options = RpcOptions();  // the options' own copy of the descriptor
        EXPECT_TRUE(pipe.writeEndClosed());
        auto& connection = f.channel->getRivetClientImpl();
        EXPECT_EQ(connection.streamCount(), 0u);
        EXPECT_EQ(connection.clientRequests(), 0u);
        rivet::testing::spin(f.loop);
        EXPECT_TRUE(f.frames().empty()) << "a frame went out for the failed request";
        EXPECT_TRUE(f.channel->good());

        Seen next;
        RpcOptions again;
        again.setInteractionId(interaction.value());
        f.call(next, again);
        ASSERT_TRUE(f.waitFrames(2));
        auto frames = f.frames();
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(typeOf(frames[0]), 1);  // SETUP
        auto md = requestMetadataOf(frames[1]);
        ASSERT_NE(md.get_interactionCreate(), nullptr);
        EXPECT_EQ(md.get_interactionCreate()->get_interactionId(), 11);
        f.replyWithOneFd(streamIdOf(frames[1]), "next");
        ASSERT_TRUE(f.waitFor([&] { return next.calls > 0; }));
        EXPECT_EQ(next.error, "");

        f.expectDescriptorRequestsGetTheirOwn(2);
        f.channel->terminateInteraction(std::move(interaction));
        EXPECT_EQ(single.calls + stream.calls + sink.calls + bidi.calls, 1) << "the failed request heard twice";
      }
      EXPECT_TRUE(fdCountComesBackTo(baseline)) << openFdCount() << " open, " << baseline << " before";
    }
  }
}

// The client's side of each kind of open stream, keeping the server
// callback it gets with the first response and counting every call.
struct OpenStream : TransportStreamClientCallback {
  int calls = 0;
  std::string error;
  StreamServerCallback* server = nullptr;
  bool onFirstResponse(FirstResponsePayload&&, drosk::IoLoop*, StreamServerCallback* s) override {
    ++calls;
    server = s;
    return true;
  }
  void onFirstResponseError(drosk::exception_holder ew) override { ++calls, error = ew.what(); }
  bool onStreamNext(StreamPayload&&) override { return true; }
  void onStreamError(drosk::exception_holder ew) override { ++calls, error = ew.what(); }
  void onStreamComplete() override { ++calls; }
  void resetServerCallback(StreamServerCallback& s) override { server = &s; }
};
struct OpenSink : SinkClientCallback {
  int calls = 0;
  std::string error;
  SinkServerCallback* server = nullptr;
  bool onFirstResponse(FirstResponsePayload&&, drosk::IoLoop*, SinkServerCallback* s) override {
    ++calls;
    server = s;
    return true;
  }
  void onFirstResponseError(drosk::exception_holder ew) override { ++calls, error = ew.what(); }
  void onFinalResponse(StreamPayload&&) override { ++calls; }
  void onFinalResponseError(drosk::exception_holder ew) override { ++calls, error = ew.what(); }
  bool onSinkRequestN(std::int32_t) override { return true; }
  void resetServerCallback(SinkServerCallback& s) override { server = &s; }
};
struct OpenBiDi : BiDiClientCallback {
  int calls = 0;
  std::string error;
  BiDiServerCallback* server = nullptr;
  bool onFirstResponse(FirstResponsePayload&&, drosk::IoLoop*, BiDiServerCallback* s) override {
    ++calls;
    server = s;
    return true;
  }
  void onFirstResponseError(drosk::exception_holder ew) override { ++calls, error = ew.what(); }
  bool onStreamNext(StreamPayload&&) override { return true; }
  bool onStreamError(drosk::exception_holder ew) override {
    ++calls, error = ew.what();
    return true;
  }
  bool onStreamComplete() override { return ++calls, true; }
  bool onSinkRequestN(std::int32_t) override { return true; }
  bool onSinkCancel() override { return ++calls, true; }
  void onSinkSendError(drosk::exception_holder ew) override { ++calls, error = ew.what(); }
  void resetServerCallback(BiDiServerCallback& s) override { server = &s; }
};

// A frame of an open stream that cannot be made (an allocation fails while
// a request-n, a cancel, a sink or bidirectional item, or an interaction's
// end is built) is not thrown across the call: it fails as a refused write
// of it does, closing the connection, and each stream hears the close once;
// an item's descriptor closes, and the process has the descriptors it had
// before.
TEST(RivetRequestEndsTest, AFrameOfAnOpenStreamThatCannotBeMadeClosesTheConnection) {
  enum class Kind { REQUEST_N, CANCEL, SINK_ITEM, BIDI_ITEM, INTERACTION_END };
  const std::pair<Kind, const char*> cases[] = {{Kind::REQUEST_N, "request-n"},
                                                {Kind::CANCEL, "cancel"},
                                                {Kind::SINK_ITEM, "sink item"},
                                                {Kind::BIDI_ITEM, "bidirectional item"},
                                                {Kind::INTERACTION_END, "interaction end"}};
  for (const auto& [kind, name] : cases) {
    SCOPED_TRACE(name);
    const int baseline = openFdCount();
    OpenStream stream;
    OpenSink sink;
    OpenBiDi bidi;
    {
      Fixture f;
      rivet::RivetClientTestPeer peer(f.channel->getRivetClientImpl());
      const auto method = [] { return MethodMetadata::from_static(&kMethod); };
      auto interaction = f.channel->registerInteraction("Session", 3);
      RpcOptions options;
      options.setInteractionId(interaction.value());
      f.channel->sendRequestStream(options, method(), Fixture::request(), nullptr, &stream, nullptr);
      f.channel->sendRequestSink(RpcOptions(), method(), Fixture::request(), nullptr, &sink, nullptr);
      f.channel->sendRequestBiDi(RpcOptions(), method(), Fixture::request(), nullptr, &bidi, nullptr);
      ASSERT_TRUE(f.waitFrames(4));
      for (std::uint32_t id : {1u, 3u, 5u}) f.peer.send(frame(id, 0x2820, "first"));
      ASSERT_TRUE(f.waitFor([&] { return stream.server && sink.server && bidi.server; }));

      Pipe pipe;
      const auto item = [&] {
        StreamPayload p(drosk::IoChunk::copyBuffer(std::string("item")), StreamPayloadMetadata());
        p.fds = drosk::FdBundle(pipe.give());
        return p;
      };
      peer.failSendStepAt(1);
      switch (kind) {
        case Kind::REQUEST_N:
          EXPECT_NO_THROW(EXPECT_FALSE(stream.server->onStreamRequestN(1)));
          break;
        case Kind::CANCEL:
          EXPECT_NO_THROW(stream.server->onStreamCancel());
          break;
        case Kind::SINK_ITEM:
          EXPECT_NO_THROW(EXPECT_FALSE(sink.server->onSinkNext(item())));
          break;
        case Kind::BIDI_ITEM:
          EXPECT_NO_THROW(EXPECT_FALSE(bidi.server->onSinkNext(item())));
          break;
        case Kind::INTERACTION_END:
          EXPECT_NO_THROW(f.channel->terminateInteraction(std::move(interaction)));
          break;
      }
      EXPECT_TRUE(peer.sendStepFailed());
      peer.failSendStepAt(0);
      ASSERT_TRUE(f.waitFor([&] {
        f.drainWithFds();
        return f.closed && f.peer.sawEof();
      }));
      if (kind == Kind::SINK_ITEM || kind == Kind::BIDI_ITEM) {
        EXPECT_TRUE(pipe.writeEndClosed());
      }
      EXPECT_TRUE(f.received.empty());
      // The first response, then the close (a canceled stream hears
      // nothing more); the bidirectional channel's two sides each end once.
      EXPECT_EQ(stream.calls, kind == Kind::CANCEL ? 1 : 2) << stream.error;
      EXPECT_EQ(sink.calls, 2) << sink.error;
      EXPECT_EQ(bidi.calls, 3) << bidi.error;
      EXPECT_EQ(f.channel->getRivetClientImpl().interactions(), kind == Kind::INTERACTION_END ? 0u : 1u);
      if (kind != Kind::INTERACTION_END) f.channel->terminateInteraction(std::move(interaction));
    }
    EXPECT_TRUE(fdCountComesBackTo(baseline)) << openFdCount() << " open, " << baseline << " before";
  }
}

// While the server drains the connection, a request of every kind made
// anew through the channel is refused and fails alone: nothing goes out for it (the server never
// saw it, so no cancel and no error for its stream), its descriptor closes,
// its interaction's creation is not spent, and the request written before
// the drain still gets its reply with its own descriptor. The connection
// then closes once that request ends, and the process has the descriptors
// it had before.
TEST(RivetRequestEndsTest, RequestsRefusedDuringADrainSendNothingAndTakeNothing) {
  const int baseline = openFdCount();
  {
    Fixture f;
    auto interaction = f.channel->registerInteraction("Session", 5);
    Pipe runningPipe;
    RpcOptions runningOptions;
    runningOptions.setFdsToSend(runningPipe.give());
    Seen running;
    f.call(running, runningOptions);
    ASSERT_TRUE(f.waitFrames(2));
    ASSERT_TRUE(f.waitFor([&] { f.drainWithFds(); return f.received.size() == 1; }));
    const std::uint32_t runningId = streamIdOf(f.frames()[1]);

    const std::string closeBody{0, 0, 1, 2};
    f.peer.send(frame(0, 0x2C00, closeBody));
    ASSERT_TRUE(f.waitFor([&] {
      return f.channel->getRivetClientImpl().connectionState() == rivet::RivetClient::ConnectionState::DRAINING;
    }));

    const auto method = [] { return MethodMetadata::from_static(&kMethod); };
    const auto refusedOptions = [&](Pipe& pipe) {
      RpcOptions options;
      options.setInteractionId(interaction.value());
      options.setFdsToSend(pipe.give());
      return options;
    };
    // The channel refuses them before packing, as on any connection that
    // is not good.
    const std::string refused = "Connection not open: ";
    Pipe pipes[4];
    Seen single;
    StreamSeen stream;
    SinkSeen sink;
    BiDiSeen bidi;
    {
      RpcOptions o = refusedOptions(pipes[0]);
      f.call(single, o);
    }
    {
      RpcOptions o = refusedOptions(pipes[1]);
      f.channel->sendRequestStream(o, method(), Fixture::request(), nullptr, &stream, nullptr);
    }
    {
      RpcOptions o = refusedOptions(pipes[2]);
      f.channel->sendRequestSink(o, method(), Fixture::request(), nullptr, &sink, nullptr);
    }
    f.channel->sendRequestBiDi(refusedOptions(pipes[3]), method(), Fixture::request(), nullptr, &bidi, nullptr);
    EXPECT_EQ(single.calls, 1);
    EXPECT_EQ(single.error, refused);
    EXPECT_EQ(stream.calls, 1);
    EXPECT_EQ(stream.error, refused);
    EXPECT_EQ(sink.calls, 1);
    EXPECT_EQ(sink.error, refused);
    EXPECT_EQ(bidi.calls, 1);
    EXPECT_EQ(bidi.error, refused);
    for (auto& pipe : pipes) EXPECT_TRUE(pipe.writeEndClosed());
    EXPECT_EQ(f.channel->getRivetClientImpl().streamCount(), 0u);

    rivet::testing::spin(f.loop);
    auto frames = f.frames();
    ASSERT_EQ(frames.size(), 2u) << "a frame went out for a refused request: stream " << streamIdOf(frames.back())
                                 << " type " << typeOf(frames.back());
    EXPECT_EQ(f.channel->getRivetClientImpl().connectionState(), rivet::RivetClient::ConnectionState::DRAINING);

    f.replyWithOneFd(runningId, "ran");
    ASSERT_TRUE(f.waitFor([&] { return running.calls > 0; }));
    EXPECT_EQ(running.error, "");
    EXPECT_EQ(running.data, "ran");
    EXPECT_EQ(running.fds, 1u);
    ASSERT_EQ(f.received.size(), 1u);
    ASSERT_EQ(::write(f.received[0], "r", 1), 1);
    EXPECT_EQ(runningPipe.read(), "r");
    ASSERT_TRUE(f.waitFor([&] {
      f.drainWithFds();
      return f.closed && f.peer.sawEof();
    }));
    EXPECT_EQ(f.frames().size(), 2u);
    f.channel->terminateInteraction(std::move(interaction));
  }
  EXPECT_TRUE(fdCountComesBackTo(baseline)) << openFdCount() << " open, " << baseline << " before";
}

// Requests waiting for the write loop when the connection ends (closed by
// its owner, or by a peer that has shut its socket down) are
// each failed once and give their descriptors back: nothing reaches the
// peer, and the process has the descriptors it had before.
TEST(RivetRequestEndsTest, RequestsWaitingToBeWrittenWhenTheConnectionEndsTakeNothing) {
  for (const bool byPeer : {false, true}) {
    SCOPED_TRACE(byPeer ? "the peer shut down" : "closeNow");
    const int baseline = openFdCount();
    {
      Fixture f;
      Seen seen[3];
      StreamSeen stream;
      Pipe pipes[4];
      for (int i = 0; i < 3; ++i) {
        RpcOptions options;
        options.setFdsToSend(pipes[i].give());
        f.call(seen[i], options);
      }
      {
        RpcOptions options;
        options.setFdsToSend(pipes[3].give());
        f.channel->sendRequestStream(options, MethodMetadata::from_static(&kMethod), Fixture::request(), nullptr,
                                     &stream, nullptr);
      }
      if (byPeer) {
        // The writes fail, or the end of the stream is read first.
        ::shutdown(f.peer.fd, SHUT_RDWR);
      } else {
        f.channel->closeNow();
      }
      ASSERT_TRUE(f.waitFor([&] { return seen[0].calls && seen[1].calls && seen[2].calls && stream.calls; }));
      for (auto& s : seen) {
        EXPECT_EQ(s.calls, 1);
        EXPECT_NE(s.error, "");
      }
      EXPECT_EQ(stream.calls, 1);
      EXPECT_NE(stream.error, "");
      for (auto& pipe : pipes) EXPECT_TRUE(pipe.writeEndClosed());
      f.drainWithFds();
      EXPECT_TRUE(f.received.empty());
    }
    EXPECT_TRUE(fdCountComesBackTo(baseline)) << openFdCount() << " open, " << baseline << " before";
  }
}

// A stream request the peer never answers, cancelled through its handle
// before any first response (on the loop, from another thread while the
// loop runs, or before it was even sent), leaves the connection at once:
// the stream table is empty again, the peer gets a CANCEL for the stream
// it was sent (nothing at all for one never sent), the caller hears
// INTERRUPTED once, a first response arriving afterwards is dropped, and
// the same connection serves the next request.
TEST(RivetRequestEndsTest, AStreamRequestCancelledBeforeItsFirstResponseLeavesTheConnection) {
  enum class When { ON_THE_LOOP, FROM_ANOTHER_THREAD, BEFORE_IT_IS_SENT };
  for (const When when : {When::ON_THE_LOOP, When::FROM_ANOTHER_THREAD, When::BEFORE_IT_IS_SENT}) {
    SCOPED_TRACE(int(when));
    Fixture f;
    auto cancel = StreamRequestCancel::make();
    if (when == When::BEFORE_IT_IS_SENT) cancel->cancel();
    RpcOptions options;
    options.setChunkBufferSize(4);
    options.setStreamRequestCancel(cancel);
    Seen stream;
    f.channel->sendRequestStream(options, MethodMetadata::from_static(&kMethod), Fixture::request(), nullptr,
                                 createStreamClientCallback(RequestClientCallback::Ptr(new Recorder(stream)),
                                                            BufferOptions{4, 0}),
                                 nullptr);
    std::uint32_t id = 0;
    if (when != When::BEFORE_IT_IS_SENT) {
      ASSERT_TRUE(f.waitFrames(2));
      ASSERT_EQ(typeOf(f.frames()[1]), 6);  // REQUEST_STREAM
      id = streamIdOf(f.frames()[1]);
      // The peer takes the request and says nothing.
      f.loop.loopOnce(EVLOOP_NONBLOCK);
      EXPECT_EQ(f.channel->getRivetClientImpl().streamCount(), 1u);
      EXPECT_EQ(stream.calls, 0);
      if (when == When::ON_THE_LOOP) {
        cancel->cancel();
      } else {
        std::thread other([&] { cancel->cancel(); });
        other.join();
      }
    }
    ASSERT_TRUE(f.waitFor([&] { return stream.calls > 0; }));
    EXPECT_EQ(stream.calls, 1);
    EXPECT_EQ(stream.error, "Stream request cancelled before its first response");
    EXPECT_EQ(f.channel->getRivetClientImpl().streamCount(), 0u);
    cancel->cancel();  // again: nothing more
    if (when != When::BEFORE_IT_IS_SENT) {
      ASSERT_TRUE(f.waitFrames(3));
      EXPECT_EQ(typeOf(f.frames()[2]), 9);  // CANCEL
      EXPECT_EQ(streamIdOf(f.frames()[2]), id);
      // The first response the peer sends late is a frame for nobody.
      const std::string md = tarn::testing::encodeRecord<CompactWireWriter>(ResponseRpcMetadata());
      const std::size_t n = md.size();
      f.peer.send(frame(id, 0x2920, std::string{char(n >> 16), char(n >> 8), char(n)} + md + "late"));
    }
    // SETUP goes in front of the first request written.
    const std::size_t before = std::max<std::size_t>(f.frames().size(), 1);
    Seen next;
    f.call(next);
    ASSERT_TRUE(f.waitFrames(before + 1));
    f.replyWithOneFd(streamIdOf(f.frames()[before]), "next");
    ASSERT_TRUE(f.waitFor([&] { return next.calls > 0; }));
    EXPECT_EQ(next.error, "");
    EXPECT_EQ(next.data, "next");
    EXPECT_EQ(stream.calls, 1);
    EXPECT_TRUE(f.channel->good());
    EXPECT_EQ(f.channel->getRivetClientImpl().streamCount(), 0u);
    EXPECT_FALSE(f.closed);
  }
}

}  // namespace
}  // namespace tarn::request_ends_test
